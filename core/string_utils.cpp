/*
 * Handles length-prefixed and NUL-terminated text, parses numbers and four-character codes, and
 * copies handles, regions and whole files into memory. The functions keep no state between calls.
 * Case-blind ordering goes through CompareTextCI, except CompareCStringsAsPascal, which also folds
 * accents; text that may lack a terminator is measured with BoundedLength. Two size conventions
 * exist side by side: PStrCopyBounded, PStrAppendBounded, ReplaceParams and the StrAppend pair
 * take the size of the whole buffer, while PToCStringMax, StrCopyBounded and StrCatBounded take
 * the longest text and need one byte more for the NUL. Functions that allocate clear their output
 * first and fill it only on success, and the caller then owns the result.
 */
#include "core/string_utils.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"
#include "platform/win32/win32.h"

namespace {

// ReadFileToPtr's answer when opening, sizing or reading fails for a reason other than a missing
// file or path.
constexpr LMSErr kErrIO = -36;
// The largest count one length byte can hold, so a full string buffer is kPStrMax + 1 bytes.
constexpr uint32_t kPStrMax = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Latin-1 letters with diacritics fold to their base letter, then ASCII case
// folds; other bytes stay.
unsigned char FoldForCompare(unsigned char c) {
  // Indexed by c - 0xC0: 64 entries for 0xC0 to 0xFF, plus the NUL. The literals are split after
  // \xC6 and \xE6 because a hex escape swallows every hex digit that follows, and the next letter,
  // C or c, is one. Example: 0xE9 gives index 41, 'e'.
  static constexpr char kLatin1Base[65] =
      "AAAAAA\xC6" "CEEEEIIIIDNOOOOO\xD7OUUUUY\xDE\xDF"
      "aaaaaa\xE6" "ceeeeiiiidnooooo\xF7ouuuuy\xFEy";
  if (c >= 0xC0) c = (unsigned char)kLatin1Base[c - 0xC0];
  return (unsigned char)ToLowerASCII(char(c));
}

// The host's text comparison: equal ranges ignoring ASCII case give 0.
int32_t CompareTextCI(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB) {
  // Only the shared length is compared byte by byte; if that part matches, the shorter range sorts
  // first. Bytes compare as unsigned, so those from 0x80 up sort after ASCII.
  const uint32_t n = lengthA < lengthB ? lengthA : lengthB;
  for (uint32_t i = 0; i < n; ++i) {
    const auto x = (unsigned char)ToLowerASCII(a[i]);
    const auto y = (unsigned char)ToLowerASCII(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

// Length of text that may have no NUL within n bytes; the answer is then n itself.
uint32_t BoundedLength(const char* text, uint32_t n) {
  const void* nul = std::memchr(text, '\0', n);
  return nul ? uint32_t(static_cast<const char*>(nul) - text) : n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Length-prefixed strings
// ---------------------------------------------------------------------------
void PStrCopy(unsigned char* destination, const unsigned char* source) {
  if (destination == nullptr) return;
  if (source == nullptr) {
    destination[0] = 0;
    return;
  }
  // The length byte travels with the text, so the destination needs source[0] + 1 bytes. memmove
  // allows the two strings to overlap.
  std::memmove(destination, source, size_t(source[0]) + 1);
}

// n is the whole buffer, length byte included: n = 32 keeps at most 31 characters and n = 1 leaves
// an empty string. A null source also gives an empty string.
void PStrCopyBounded(unsigned char* destination, const unsigned char* source, uint32_t n) {
  if (destination == nullptr || n == 0) return;
  uint32_t length = source ? source[0] : 0;
  if (length > n - 1) length = n - 1;
  if (length) std::memmove(destination + 1, source + 1, length);
  destination[0] = (unsigned char)length;
}

void PStrAppend(unsigned char* destination, const unsigned char* source) {
  PStrAppendBounded(destination, source, kPStrMax + 1);
}

// Appends as much as fits and cuts the rest silently. With n = 32 the limit is 31, so a
// 30-character string takes only one more character. The unbounded form above passes 256, which
// makes the limit 255.
void PStrAppendBounded(unsigned char* destination, const unsigned char* source, uint32_t n) {
  if (destination == nullptr || source == nullptr || n == 0) return;
  const uint32_t limit = n - 1 < kPStrMax ? n - 1 : kPStrMax;
  const uint32_t have = destination[0];
  // Must come before limit - have below, which would wrap around if the string were already longer
  // than the limit.
  if (have >= limit) return;
  uint32_t add = source[0];
  if (add > limit - have) add = limit - have;
  std::memmove(destination + 1 + have, source + 1, add);
  destination[0] = (unsigned char)(have + add);
}

// Text past 255 characters is cut. The length is measured before anything moves and memmove is
// used, so a buffer can be converted in place.
void CToPString(const char* text, unsigned char* destination) {
  if (destination == nullptr) return;
  const uint32_t length = text ? BoundedLength(text, kPStrMax) : 0;
  if (length) std::memmove(destination + 1, text, length);
  destination[0] = (unsigned char)length;
}

// The destination must have room for 256 bytes: 255 characters and the NUL.
void PToCString(const unsigned char* string, char* destination) { PToCStringMax(string, destination, kPStrMax); }

// n counts characters without the NUL, so the destination needs n + 1 bytes.
void PToCStringMax(const unsigned char* string, char* destination, uint32_t n) {
  if (destination == nullptr) return;
  uint32_t length = string ? string[0] : 0;
  if (length > n) length = n;
  if (length) std::memmove(destination, string + 1, length);
  destination[length] = '\0';
}

// The list is a 16-bit count in native byte order, then the strings packed end to end. The index
// starts at 1. An index out of range or a list that ends too early leaves the destination empty.
void GetIndexedPString(Handle list, int16_t index, unsigned char* destination) {
  if (destination == nullptr) return;
  destination[0] = 0;
  if (list == nullptr || *list == nullptr || index < 1) return;
  const size_t size = HostHandleSize(list);
  if (size < 2) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(*list);
  int16_t count;
  std::memcpy(&count, bytes, 2);
  if (index > count) return;
  size_t at = 2;
  // Strings vary in length, so each earlier one must be stepped over. If the first string has 3
  // characters, it starts at 2 and the second at 2 + 3 + 1 = 6.
  for (int16_t i = 1; i < index; ++i) {
    if (at >= size) return;
    at += size_t(bytes[at]) + 1;
  }
  // The length byte and the text it announces must both lie inside the handle before they are
  // copied.
  if (at >= size || at + bytes[at] + 1 > size) return;
  std::memcpy(destination, bytes + at, size_t(bytes[at]) + 1);
}

// Replaces ^0 to ^3 with the matching parameter: "^0 of ^1" with "3" and "10" becomes "3 of 10". A
// null parameter removes its marker, and a '^' followed by anything else stays as text. The result
// is cut to n - 1 characters, at most 255.
LMSErr ReplaceParams(unsigned char* string, uint32_t n, const unsigned char* p0, const unsigned char* p1,
                     const unsigned char* p2, const unsigned char* p3) {
  if (string == nullptr || n == 0) return kErrNone;
  const unsigned char* params[4] = {p0, p1, p2, p3};
  const uint32_t limit = n - 1 < kPStrMax ? n - 1 : kPStrMax;
  // Built apart from the template, which is still being read, so a parameter may even point at the
  // string itself. Inserted text is not scanned again for markers.
  unsigned char result[kPStrMax + 1];
  uint32_t length = 0;
  auto put = [&](const unsigned char* bytes, uint32_t count) {
    if (count > limit - length) count = limit - length;
    std::memcpy(result + 1 + length, bytes, count);
    length += count;
  };
  const uint32_t templateLength = string[0];
  for (uint32_t i = 1; i <= templateLength && length < limit;) {
    if (string[i] == '^' && i < templateLength && string[i + 1] >= '0' && string[i + 1] <= '3') {
      const unsigned char* param = params[string[i + 1] - '0'];
      if (param) put(param + 1, param[0]);
      i += 2;
    } else {
      put(string + i, 1);
      ++i;
    }
  }
  result[0] = (unsigned char)length;
  std::memcpy(string, result, size_t(length) + 1);
  return kErrNone;
}

// ---------------------------------------------------------------------------
// NUL-terminated text and ranges
// ---------------------------------------------------------------------------
uint32_t StrLen(const char* text) { return text ? uint32_t(std::strlen(text)) : 0; }

// n is the longest text, not the buffer size: the destination needs n + 1 bytes. A null source
// gives an empty string.
void StrCopyBounded(char* destination, const char* source, uint32_t n) {
  if (destination == nullptr) return;
  const uint32_t length = source ? BoundedLength(source, n) : 0;
  if (length) std::memmove(destination, source, length);
  destination[length] = '\0';
}

// n limits the combined text, so the destination needs n + 1 bytes. Text already n or more long is
// cut at n.
void StrCatBounded(char* destination, const char* source, uint32_t n) {
  if (destination == nullptr) return;
  const uint32_t have = BoundedLength(destination, n);
  if (source != nullptr && have < n) {
    const uint32_t add = BoundedLength(source, n - have);
    std::memmove(destination + have, source, add);
    destination[have + add] = '\0';
  } else {
    destination[have] = '\0';
  }
}

LMSErr StrDup(const char* text, char** outCopy) {
  if (outCopy == nullptr) return kErrParam;
  *outCopy = nullptr;
  if (text == nullptr) return kErrParam;
  return NewCStringFromBytes(text, StrLen(text), outCopy);
}

// Copies exactly length bytes, NULs among them included, and adds a terminator. Null bytes are
// accepted only with length 0, which gives an empty string.
LMSErr NewCStringFromBytes(const void* bytes, uint32_t length, char** outCopy) {
  if (outCopy == nullptr) return kErrParam;
  *outCopy = nullptr;
  if (bytes == nullptr && length != 0) return kErrParam;
  // length + 1 would wrap to 0 here and allocate far too little.
  if (length == UINT32_MAX) return kErrMemFull;
  LMSErr err = kErrNone;
  char* copy = LMSNewPtr(length + 1, 0, &err);
  if (copy == nullptr) return err ? err : LMSErr(kErrMemFull);
  if (length) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  *outCopy = copy;
  return kErrNone;
}

// capacity is the whole buffer, NUL included. With capacity 4, "ab" takes one more character, but
// "abc" is left as it is and the answer is false.
bool StrAppendChar(char* text, char character, uint32_t capacity) {
  if (text == nullptr || capacity == 0) return false;
  const uint32_t have = BoundedLength(text, capacity - 1);
  if (have + 2 > capacity) {
    text[have] = '\0';
    return false;
  }
  text[have] = character;
  text[have + 1] = '\0';
  return true;
}

// All or nothing: a number that does not fit whole is not appended, so no shortened number is left
// behind.
bool StrAppendDecimal(char* text, int32_t number, uint32_t capacity) {
  if (text == nullptr || capacity == 0) return false;
  // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room. It
  // writes no NUL, hence the explicit count.
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  const uint32_t count = uint32_t(end - digits);
  const uint32_t have = BoundedLength(text, capacity - 1);
  if (have + count + 1 > capacity) {
    text[have] = '\0';
    return false;
  }
  std::memcpy(text + have, digits, count);
  text[have + count] = '\0';
  return true;
}

void LowercaseN(char* text, uint32_t n) {
  if (text == nullptr) return;
  for (uint32_t i = 0; i < n && text[i] != '\0'; ++i) text[i] = ToLowerASCII(text[i]);
}

// Searches the full length and does not stop at a NUL.
const char* MemChrCI(const char* p, char byte, uint32_t length) {
  if (p == nullptr) return nullptr;
  const char want = ToLowerASCII(byte);
  for (uint32_t i = 0; i < length; ++i)
    if (ToLowerASCII(p[i]) == want) return p + i;
  return nullptr;
}

// Null or empty text equals nothing, not even other empty text; EqualCStrings inherits this. Use
// CompareCStringsN where two empty strings must match.
bool EqualBuffers(const char* a, const char* b, uint32_t lengthA, uint32_t lengthB) {
  if (a == nullptr || b == nullptr || lengthA == 0 || lengthB == 0 || a[0] == '\0' || b[0] == '\0') return false;
  return CompareTextCI(a, lengthA, b, lengthB) == 0;
}

bool EqualCStrings(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  return EqualBuffers(a, b, StrLen(a), StrLen(b));
}

// Only the first 255 characters count, since both texts go through CToPString; null compares as
// empty. Accents are ignored, so Latin-1 e-acute equals a plain E.
int32_t CompareCStringsAsPascal(const char* a, const char* b) {
  unsigned char pa[kPStrMax + 1];
  unsigned char pb[kPStrMax + 1];
  CToPString(a, pa);
  CToPString(b, pb);
  const uint32_t n = pa[0] < pb[0] ? pa[0] : pb[0];
  for (uint32_t i = 1; i <= n; ++i) {
    const unsigned char x = FoldForCompare(pa[i]);
    const unsigned char y = FoldForCompare(pb[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return pa[0] == pb[0] ? 0 : (pa[0] < pb[0] ? -1 : 1);
}

int32_t CompareCStringsN(const char* a, const char* b, uint32_t n) {
  const uint32_t la = a ? BoundedLength(a, n) : 0;
  const uint32_t lb = b ? BoundedLength(b, n) : 0;
  return CompareTextCI(a, la, b, lb);
}

// An empty prefix does not match, and the same holds for an empty suffix or search pattern below.
bool HasPrefixCI(const char* text, uint32_t length, const char* prefix, uint32_t prefixLength) {
  if (text == nullptr || prefix == nullptr || length == 0 || prefixLength == 0 || prefixLength > length)
    return false;
  return EqualCharsCI(text, prefix, prefixLength);
}

bool HasSuffixCI(const char* text, uint32_t length, const char* suffix, uint32_t suffixLength) {
  if (text == nullptr || suffix == nullptr || length == 0 || suffixLength == 0 || suffixLength > length)
    return false;
  // The length test above keeps this subtraction from going below zero.
  return EqualCharsCI(text + (length - suffixLength), suffix, suffixLength);
}

const char* FindSubstringCI(const char* text, uint32_t length, const char* pattern, uint32_t patternLength) {
  if (text == nullptr || pattern == nullptr || patternLength == 0 || patternLength > length) return nullptr;
  for (uint32_t i = 0; i + patternLength <= length; ++i)
    if (EqualCharsCI(text + i, pattern, patternLength)) return text + i;
  return nullptr;
}

bool StrContainsCI(const char* text, const char* part) {
  if (text == nullptr || part == nullptr) return false;
  return FindSubstringCI(text, StrLen(text), part, StrLen(part)) != nullptr;
}

// The first character lands in the top byte. Shorter text is padded with spaces, or with zero
// bytes under kFourCharCodeNoPad: "ab" gives 0x61622020. Characters after the fourth are ignored.
FourCC MakeFourCharCode(const char* characters, uint32_t count, uint32_t flags, bool* outNonEmpty) {
  if (outNonEmpty) *outNonEmpty = count > 0;
  if (characters == nullptr) count = 0;
  const unsigned char pad = (flags & kFourCharCodeNoPad) ? 0 : ' ';
  FourCC code = 0;
  for (uint32_t i = 0; i < 4; ++i) code = code << 8 | (i < count ? (unsigned char)characters[i] : pad);
  return code;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
int32_t ParseDecimal(const char* p, uint32_t length, uint32_t options, bool* outValid) {
  // Reads optional spaces, an optional '-', then digits. A leading '+' is not accepted. Without
  // kParseWholeField, parsing ends at the first non-digit, so "12abc" gives a valid 12.
  if (outValid) *outValid = false;
  if (p == nullptr) return 0;
  uint32_t i = 0;
  if (!(options & kParseNoLeadingSpace))
    while (i < length && p[i] == ' ') ++i;
  bool negative = false;
  if (i < length && p[i] == '-') {
    if (options & kParseNoSign) return 0;
    negative = true;
    ++i;
  }
  uint64_t value = 0;
  uint32_t digits = 0;
  bool overflow = false;
  for (; i < length && IsDigit(p[i]); ++i, ++digits) {
    value = value * 10 + uint64_t(p[i] - '0');
    // Clamping at 2^31 keeps the 64-bit product small however many digits follow, and the flag
    // remembers that the true value was larger.
    if (value > 0x80000000u) {
      overflow = true;
      value = 0x80000000u;
    }
  }
  // 2^31 is allowed only with a minus sign: -2147483648 is valid, 2147483648 is not.
  if (!negative && value > 0x7FFFFFFFu) overflow = true;
  bool valid = digits > 0 && !overflow;
  // The check that nothing follows the number runs only if the caller passed outValid.
  if ((options & kParseWholeField) && outValid) {
    if (!(options & kParseNoTrailingSpace))
      while (i < length && p[i] == ' ') ++i;
    if (i != length) valid = false;
  }
  if (outValid) *outValid = valid;
  // An invalid field answers 0, never its digits without their sign.
  if (!valid || overflow) return 0;
  return negative ? int32_t(-int64_t(value)) : int32_t(value);
}

// More lenient than ParseDecimal: a '+' is accepted, leading spaces are not skipped, and a value
// too large wraps instead of failing, so "4294967297" gives 1. Text of 256 bytes or more gives 0.
void TextToLong(const char* p, uint32_t length, int32_t* outValue) {
  if (outValue == nullptr) return;
  *outValue = 0;
  if (p == nullptr || length == 0 || length >= 256) return;
  uint32_t i = 0;
  bool negative = false;
  if (p[0] == '-' || p[0] == '+') {
    negative = p[0] == '-';
    i = 1;
  }
  uint32_t value = 0;  // wraps modulo 2^32
  for (; i < length && IsDigit(p[i]); ++i) value = value * 10u + uint32_t(p[i] - '0');
  if (negative) value = 0u - value;
  *outValue = int32_t(value);
}

// Parses a decimal number into 16.16 fixed point: "1.5" gives 98304. Only the first 63 characters
// are looked at, and text after the number is ignored.
Fixed ParseFixedText(const char* p, uint32_t length, uint32_t unused, bool* outOK) {
  (void)unused;
  if (outOK) *outOK = false;
  if (p == nullptr) return 0;
  char text[64];
  const uint32_t n = BoundedLength(p, length < 63 ? length : 63);
  std::memcpy(text, p, n);
  // The terminator stops the whitespace loop below when the text is blank.
  text[n] = '\0';
  const char* s = text;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  // from_chars does not accept a plus sign, so one is skipped here, but not before a second sign:
  // "+-1" must stay invalid.
  if (*s == '+' && s[1] != '-' && s[1] != '+') ++s;
  double value = 0;
  const auto [end, ec] = std::from_chars(s, text + n, value, std::chars_format::general);
  // The general format also accepts "inf" and "nan", which have no fixed-point form.
  if (ec != std::errc() || end == s || std::isnan(value) || std::isinf(value)) return 0;
  const double scaled = std::nearbyint(value * 65536.0);
  if (outOK) *outOK = true;
  // Values out of range are pinned to the limits and still count as OK. This must come before the
  // cast, which is undefined for a double that does not fit.
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return Fixed(scaled);
}

// a / b in 16.16, rounded down: 1 / 3 gives 21845. The widening to 64 bits keeps the shift from
// losing high bits, and results past the largest Fixed are pinned to it. A zero divisor gives 0.
Fixed RatioToFixed(uint32_t a, uint32_t b) {
  if (b == 0) return 0;
  const uint64_t q = (uint64_t(a) << 16) / b;
  return q > 0x7FFFFFFFu ? Fixed(0x7FFFFFFF) : Fixed(q);
}

// A character that is not a hex digit gives 0, the same as '0', so callers that care must check
// first.
uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return 0;
}

// ---------------------------------------------------------------------------
// Memory, regions, files
// ---------------------------------------------------------------------------
void ZeroMem(void* p, size_t n) {
  if (p && n) std::memset(p, 0, n);
}

// A null handle is not an error: the copy is null too and the answer is success.
LMSErr CloneHandle(Handle h, Handle* outCopy) {
  if (outCopy == nullptr) return kErrParam;
  *outCopy = nullptr;
  if (h == nullptr) return kErrNone;
  Handle copy = nullptr;
  const LMSErr err = HostDuplicateHandle(h, &copy);
  if (err != kErrNone || copy == nullptr) {
    if (copy) HostFreeHandle(copy);
    return err != kErrNone ? err : LMSErr(kErrMemFull);
  }
  *outCopy = copy;
  return kErrNone;
}

// The destination owns its region: an existing one is reused, a missing one is created, and a null
// source frees it and leaves null.
LMSErr AssignRegionCopy(HostRgnHandle source, HostRgnHandle* destination) {
  if (destination == nullptr) return kErrParam;
  if (source == nullptr) {
    if (*destination) HostFreeRegion(*destination);
    *destination = nullptr;
    return kErrNone;
  }
  if (*destination == nullptr) {
    *destination = HostNewRegion();
    if (*destination == nullptr) return kErrMemFull;
  }
  HostCopyRegion(source, *destination);
  return kErrNone;
}

// The most a whole file read into one block may have.
constexpr uint32_t kWholeFileMax = UINT32_MAX - 1;

LMSErr ReadFileToPtr(const HostFileSpec* spec, Ptr* outBlock, uint32_t* outSize) {
  return ReadFileToPtr(spec, outBlock, outSize, kWholeFileMax);
}

// On success the caller owns the block. On failure the outputs stay null and 0.
LMSErr ReadFileToPtr(const HostFileSpec* spec, Ptr* outBlock, uint32_t* outSize, uint32_t maxSize) {
  if (outBlock) *outBlock = nullptr;
  if (outSize) *outSize = 0;
  if (spec == nullptr || outBlock == nullptr || outSize == nullptr) return kErrParam;
  // The name alone must hold the path, because nothing else of the spec reaches CreateFileA.
  if (spec->vRefNum != 0 || spec->parID != 0 || spec->name[0] == 0) return kErrParam;
  char path[kPStrMax + 1];
  PToCString(spec->name, path);

  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    return (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) ? LMSErr(kErrFileNotFound) : kErrIO;
  }
  LMSErr err = kErrNone;
  Ptr block = nullptr;
  DWORD high = 0;
  const DWORD size = GetFileSize(file, &high);
  // The low half of a real size can equal INVALID_FILE_SIZE, so only the last error tells a
  // failure from such a file.
  if (size == INVALID_FILE_SIZE && GetLastError() != 0) {
    err = kErrIO;
  } else if (high != 0 || size > maxSize) {
    // Past what one block holds (-108), or past the caller's limit.
    err = maxSize >= kWholeFileMax ? LMSErr(kErrMemFull) : LMSErr(kErrStreamBadData);
  } else if ((block = LMSNewPtr(size ? size : 1, 0, &err)) == nullptr) {
    if (err == kErrNone) err = kErrMemFull;
  } else {
    DWORD done = 0;
    // ReadFile may deliver less than asked, so reading goes on until the block is full. Zero bytes
    // before that means the file ended early, which counts as an I/O error. An empty file skips
    // the loop and yields a 1-byte block with size 0.
    while (done < size) {
      DWORD got = 0;
      if (!ReadFile(file, block + done, size - done, &got, nullptr) || got == 0) {
        err = kErrIO;
        break;
      }
      done += got;
    }
  }
  // Success and failure after the open both pass here, so the file is closed exactly once.
  CloseHandle(file);
  if (err != kErrNone) {
    LMSDisposePtr(block);
    return err;
  }
  *outBlock = block;
  *outSize = size;
  return kErrNone;
}

// Turns the extension into a space-padded code with its case kept: "clip.mp4" gives 'mp4 '. No
// dot, or more than four characters after the last one, is a parameter error; a name ending in a
// dot gives four spaces.
LMSErr FileNameExtensionType(const HostFileSpec* spec, FourCC* outCode) {
  if (outCode) *outCode = 0;
  if (spec == nullptr || outCode == nullptr) return kErrParam;
  const char* name = reinterpret_cast<const char*>(spec->name + 1);
  uint32_t length = spec->name[0];
  // The directory part is dropped first, so a dot in a folder name is not taken for the extension.
  const char* start = name;
  for (uint32_t i = 0; i < length; ++i)
    if (name[i] == '\\' || name[i] == '/') start = name + i + 1;
  length = uint32_t(name + length - start);
  if (length == 0) return kErrParam;
  const char* dot = nullptr;
  for (uint32_t i = 0; i < length; ++i)
    if (start[i] == '.') dot = start + i;
  if (dot == nullptr) return kErrParam;
  const uint32_t after = uint32_t(start + length - dot - 1);
  if (after > 4) return kErrParam;
  *outCode = MakeFourCharCode(dot + 1, after, 0, nullptr);
  return kErrNone;
}

LMSErr FileSpecType(const HostFileSpec* spec, FourCC* outType) {
  if (outType) *outType = 0;
  if (spec == nullptr || outType == nullptr) return kErrParam;
  HostFileSpecInfo info{};
  const LMSErr err = HostGetFileSpecInfo(spec, &info);
  if (err == kErrNone) *outType = info.fileType;
  return err;
}

bool IsKeyDown(int32_t keyCode) {
  if (keyCode < 0 || keyCode >= 128) return false;
  uint8_t keys[16] = {};
  HostGetKeyMap(keys);
  // The key map holds one bit per key, lowest bit first: key 55 is bit 7 of byte 6. The range test
  // above keeps the index within the 16 bytes.
  return (keys[keyCode / 8] >> (keyCode % 8)) & 1;
}
