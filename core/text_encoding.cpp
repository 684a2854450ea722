// Base64 and the host text / UTF-8 conversions.
#include "core/text_encoding.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/string_utils.h"

namespace {

// The position in this string is the 6-bit value, so the order must mirror Base64Value: 26 is 'a'
// here and 'a' gives 26 there.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int16_t kScriptDoubleByteKept = 36;
constexpr uint32_t kReplacement = 0xFFFD;
// Lies above the last code point 0x10FFFF, so a decoded character can never be mistaken for it.
constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// The 6-bit value of c, -1 for '=', -2 for anything else.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return c == '=' ? -1 : -2;
}

// A handle holding exactly size bytes of data.
LMSErr HandleOf(const void* data, size_t size, Handle* outHandle) {
  Handle h = HostAllocateHandle(size);
  // The fallback to kErrMemFull ensures that a null handle is never reported together with
  // kErrNone. The output is written only on success, so callers clear it beforehand.
  if (h == nullptr) {
    const LMSErr err = HostLastMemoryError();
    return err != kErrNone ? err : LMSErr(kErrMemFull);
  }
  if (size > 0) std::memcpy(*h, data, size);
  *outHandle = h;
  return kErrNone;
}

// Performs no range check: callers must pass at most 0x10FFFF and replace surrogates first. Each
// continuation byte carries six bits, the lead byte the rest: 0xE9 becomes C3 A9.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence of p[0..n) (n > 0). Returns the bytes taken:
// the whole sequence when valid, else the longest start of one that could
// still have been valid (at least 1), with *cp = kInvalid.
size_t DecodeUTF8(const unsigned char* p, size_t n, uint32_t* cp) {
  const unsigned char lead = p[0];
  *cp = kInvalid;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  // Counts the bytes after the lead, so a valid sequence takes need + 1 bytes.
  size_t need;
  uint32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above 0x10FFFF
  } else {
    return 1;  // a lone continuation byte, C0, C1 or F5-FF
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= n) return i;  // cut off by the end
    const unsigned char c = p[i];
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // The offending byte is not taken, so the next call reads it as a lead. For E2 41 the answer
    // is 1 and the 'A' survives.
    if (c < min || c > max) return i;
    value = (value << 6) | (c & 0x3F);
  }
  *cp = value;
  return need + 1;
}

// Appends the low 16 bits in the machine's native byte order, since the value is copied as it lies
// in memory.
void AppendHost16(std::string* out, uint32_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  char b[2];
  std::memcpy(b, &v, 2);
  out->append(b, 2);
}

}  // namespace

// ---- base64 -------------------------------------------------------------------

uint32_t LMSBase64EncodedSize(uint32_t n) {
  // Every started group of 3 bytes takes 4 characters, and 12 more are added as slack: 4 bytes
  // give 8 + 12 = 20. The 64-bit sum cannot wrap; a size beyond 32 bits is answered as UINT32_MAX.
  const uint64_t size = (uint64_t(n) + 2) / 3 * 4 + 12;
  return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

// ioCapacity brings in the room and takes out the characters written. No NUL is added and no line
// breaks are inserted.
LMSErr LMSBase64Encode(const void* bytes, uint32_t count, char* out, uint32_t* ioCapacity) {
  if (ioCapacity == nullptr || (bytes == nullptr && count > 0)) return kErrParam;
  const uint32_t capacity = *ioCapacity;
  *ioCapacity = 0;
  if (out == nullptr && count > 0) return kErrParam;
  const auto* in = static_cast<const unsigned char*>(bytes);
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; i += 3) {
    // written never exceeds capacity, so the subtraction cannot wrap. When room runs out, the
    // whole groups already written stay in place and are counted, though the answer is an error.
    if (capacity - written < 4) {
      *ioCapacity = written;
      return kErrParam;
    }
    const uint32_t left = count - i;
    // Missing bytes of the last group count as zero bits. The two bytes 4D 61 form 0x4D6100, whose
    // indices 19, 22 and 4 give "TWE", and '=' fills the fourth place.
    const uint32_t group = (uint32_t(in[i]) << 16) | (left > 1 ? uint32_t(in[i + 1]) << 8 : 0) |
                           (left > 2 ? uint32_t(in[i + 2]) : 0);
    out[written] = kAlphabet[(group >> 18) & 63];
    out[written + 1] = kAlphabet[(group >> 12) & 63];
    out[written + 2] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out[written + 3] = left > 2 ? kAlphabet[group & 63] : '=';
    written += 4;
  }
  *ioCapacity = written;
  return kErrNone;
}

// Four characters give at most three bytes, so the text length is always room enough.
uint32_t LMSBase64DecodedSize(uint32_t n) { return n; }

// Can be fed piecewise: on return ioLength holds the characters used up and ioCapacity the bytes
// written. The caller presents the unused tail again, followed by more text. Running out of room
// also answers kErrNone, so only the consumed count shows that text remains.
LMSErr LMSBase64Decode(const char* text, uint32_t* ioLength, void* out, uint32_t* ioCapacity) {
  if (ioLength == nullptr || ioCapacity == nullptr) return kErrParam;
  const uint32_t length = *ioLength, capacity = *ioCapacity;
  if ((text == nullptr && length > 0) || (out == nullptr && capacity > 0)) return kErrParam;
  auto* dst = static_cast<unsigned char*>(out);
  uint32_t consumed = 0, written = 0;
  uint32_t values[4] = {0, 0, 0, 0};
  // taken is the number of places filled in the current group of four; firstPad is the place of
  // its first '=', or -1.
  int taken = 0, firstPad = -1;
  for (uint32_t i = 0; i < length; ++i) {
    const int v = Base64Value(static_cast<unsigned char>(text[i]));
    if (v == -2) {
      // Ignored characters are used up at once only between groups. Inside a group, consumed must
      // stay at its start, because the values gathered so far are lost on return. "QUJD", a line
      // feed and "QU" give 3 bytes and 5 characters consumed.
      if (taken == 0) consumed = i + 1;
      continue;
    }
    if (v == -1 && firstPad < 0) firstPad = taken;
    values[taken++] = v < 0 ? 0 : uint32_t(v);
    if (taken < 4) continue;
    // A group without '=' gives 3 bytes; otherwise the place of the first '=' decides. "TQ==" has
    // it at place 2 and gives 1 byte, "TWE=" at place 3 and gives 2.
    const uint32_t bytes = firstPad < 0 ? 3 : firstPad == 0 ? 0 : firstPad <= 2 ? 1 : 2;
    // Leaves before consumed moves past this group, so a further call with more room decodes it
    // again from its first character.
    if (capacity - written < bytes) break;
    const uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    for (uint32_t k = 0; k < bytes; ++k) dst[written + k] = static_cast<unsigned char>(group >> (16 - 8 * k));
    written += bytes;
    consumed = i + 1;
    // Starting afresh after padding lets decoding continue, so several padded texts in a row are
    // all decoded.
    taken = 0;
    firstPad = -1;
  }
  *ioLength = consumed;
  *ioCapacity = written;
  return kErrNone;
}

LMSErr LMSBase64EncodeToHandle(const void* bytes, uint32_t count, Handle* outHandle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  std::string text(LMSBase64EncodedSize(count), '\0');
  // Goes in as the capacity and comes back as the characters written, so the handle holds the
  // exact text without the slack.
  uint32_t size = uint32_t(text.size());
  const LMSErr err = LMSBase64Encode(bytes, count, text.data(), &size);
  if (err != kErrNone) return err;
  return HandleOf(text.data(), size, outHandle);
}

LMSErr LMSBase64DecodeToHandle(const char* text, uint32_t length, Handle* outHandle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  std::string bytes(LMSBase64DecodedSize(length), '\0');
  // The consumed count is not passed on: an incomplete last group is dropped without an error, so
  // "QUJDRA" gives just the 3 bytes of "QUJD".
  uint32_t consumed = length, size = uint32_t(bytes.size());
  const LMSErr err = LMSBase64Decode(text, &consumed, bytes.data(), &size);
  if (err != kErrNone) return err;
  return HandleOf(bytes.data(), size, outHandle);
}

// ---- host text and UTF-8 ------------------------------------------------------

namespace lmstext {

std::string HostTextToUTF8(const char* text, size_t length, ByteTypeQuery byteType) {
  std::string out;
  size_t charStart = 0;     // the byte type is asked relative to the character's start
  int firstByte = -1;       // remembered first byte of a double-byte character
  uint32_t highSurrogate = 0;
  // Takes 16-bit units and joins surrogate pairs, keeping a high one in highSurrogate until the
  // next call. D83D then DE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600. A high unit followed
  // by anything else becomes U+FFFD, and the new unit is then handled by itself.
  auto emit = [&](uint32_t unit) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (highSurrogate != 0 && low) {
      AppendUTF8(&out, 0x10000 + (highSurrogate - 0xD800) * 1024 + (unit - 0xDC00));
      highSurrogate = 0;
      return;
    }
    if (highSurrogate != 0) AppendUTF8(&out, kReplacement);  // unpaired
    highSurrogate = 0;
    if (high) {
      highSurrogate = unit;
    } else {
      AppendUTF8(&out, low ? kReplacement : unit);
    }
  };
  for (size_t i = 0; i < length; ++i) {
    // While a first byte is pending the start stays on it; otherwise it moves up to i. Offsets are
    // thus counted from the character, not from the start of a text that may be longer than 16
    // bits can express.
    if (firstByte < 0) charStart = i;
    const int16_t type = byteType(text + charStart, static_cast<int16_t>(i - charStart));
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (type == -1) {
      firstByte = b;
    } else if ((type == 1 || type == 2) && firstByte >= 0) {
      emit(uint32_t(firstByte) * 256 + b);
      // Type 2 keeps the first byte, so the following byte can be combined with it too; type 1
      // ends the character.
      if (type == 1) firstByte = -1;
    } else {
      // Also reached by types 1 and 2 when no first byte is pending. The byte's value is used
      // directly as the code point, so E9 becomes U+00E9.
      firstByte = -1;
      emit(b);
    }
  }
  // A high surrogate that ends the text has no later call to emit to report it.
  if (highSurrogate != 0) AppendUTF8(&out, kReplacement);
  return out;
}

std::string UTF8ToHostText(const char* text, size_t length, bool keepsDoubleByte) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    uint32_t cp;
    // At least one byte is taken even for invalid input, so the loop always ends.
    i += DecodeUTF8(p + i, length - i, &cp);
    if (cp == kInvalid) {
      // One replacement stands for each invalid stretch; a single-byte host gets nothing for it.
      if (keepsDoubleByte) AppendHost16(&out, kReplacement);
      continue;
    }
    if (cp >= 0xFF00 && cp <= 0xFFFF) cp &= 0xFF;
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp >= 0x10000) {
      if (!keepsDoubleByte) continue;  // a single-byte host cannot show it
      // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xF600, giving D83D
      // and DE00.
      const uint32_t v = cp - 0x10000;
      AppendHost16(&out, 0xD800 + (v >> 10));
      AppendHost16(&out, 0xDC00 + (v & 0x3FF));
    } else if ((cp >> 8) == 0) {
      // 0x80 to 0xFF go out as one byte in both modes. Larger values need two bytes and are left
      // out on a single-byte host.
      out.push_back(char(cp));
    } else if (keepsDoubleByte) {
      AppendHost16(&out, cp);
    }
  }
  return out;
}

}  // namespace lmstext

LMSErr LMSHostTextToUTF8(const char* text, uint32_t length, Handle* outHandle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  if (text == nullptr && length > 0) return kErrParam;
  const std::string utf8 = lmstext::HostTextToUTF8(text, length, &HostCharacterByteType);
  return HandleOf(utf8.data(), utf8.size(), outHandle);
}

LMSErr LMSUTF8ToHostText(const char* text, uint32_t length, Handle* outHandle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  if (text == nullptr && length > 0) return kErrParam;
  const bool keeps = HostQueryScriptSetting(kScriptDoubleByteKept) != 0;
  const std::string host = lmstext::UTF8ToHostText(text, length, keeps);
  return HandleOf(host.data(), host.size(), outHandle);
}

// ---- error texts and languages -------------------------------------------------

namespace {

constexpr FourCC kErrorTextType = FCC("ERRC");
constexpr FourCC kLanguageType = FCC("RLTM");

bool IsASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

namespace lmstext {

LanguageMatch MatchLanguage(const char* entry, size_t entryLength, const char* wanted, size_t wantedLength) {
  // The lengths are tested first because either range may be empty, and the first characters are
  // read here.
  if (entryLength == 0 || wantedLength == 0 || ToLowerASCII(entry[0]) != ToLowerASCII(wanted[0]))
    return LanguageMatch::kNone;
  const size_t shorter = entryLength < wantedLength ? entryLength : wantedLength;
  size_t i = 0;
  while (i < shorter && ToLowerASCII(entry[i]) == ToLowerASCII(wanted[i])) ++i;
  // One tag is the start of the other, in either direction. "en" and "en-US" match partially
  // because a hyphen follows the shared part; "en" and "eng" do not match.
  if (i == shorter) {
    if (entryLength == wantedLength) return LanguageMatch::kExact;
    const char* longer = entryLength > wantedLength ? entry : wanted;
    return longer[shorter] == '-' ? LanguageMatch::kPartial : LanguageMatch::kNone;
  }
  // The tags agree on a single letter and its hyphen, then differ: "a-b" against "a-c" is partial.
  // With wanted tags starting with lower-case x or i this is no match.
  if (i == 2 && IsASCIILetter(wanted[0]) && wanted[1] == '-') {
    return wanted[0] == 'x' || wanted[0] == 'i' ? LanguageMatch::kNone : LanguageMatch::kPartial;
  }
  return LanguageMatch::kNone;
}

LMSErr FindBestLanguage(HostAtomContainer table, const char* tag, int16_t* outEntry) {
  if (outEntry == nullptr || tag == nullptr) return kErrParam;
  *outEntry = 0;
  if (table == nullptr) return kErrStreamState;
  // The data pointers read below point into the container, so it stays locked until the search is
  // over.
  HostAtomLockContainer(table);
  const size_t wantedLength = std::strlen(tag);
  int16_t best = 0;
  const int32_t count = HostAtomCountChildrenOfType(table, kHostAtomRoot, kLanguageType);
  // The index is passed on as 16 bits, so the bound keeps it from wrapping round to entries
  // already seen.
  for (int32_t index = 1; index <= count && index <= UINT16_MAX; ++index) {
    uint32_t id = 0;
    const HostAtom atom = HostAtomFindChildByIndex(table, kHostAtomRoot, kLanguageType, uint16_t(index), &id);
    int32_t size = 0;
    Ptr data = nullptr;
    if (atom == 0 || HostAtomGetDataPointer(table, atom, &size, &data) != kErrNone || data == nullptr) continue;
    // The tag ends at its NUL or at the end of the atom, whichever is first.
    const void* nul = std::memchr(data, 0, size_t(size));
    const size_t length = nul != nullptr ? size_t(static_cast<const char*>(nul) - data) : size_t(size);
    const LanguageMatch m = MatchLanguage(data, length, tag, wantedLength);
    if (m == LanguageMatch::kExact) {
      best = int16_t(id);
      // Leaves the loop rather than the function, so that the container is still unlocked.
      break;
    }
    // The search goes on for an exact match, and a later partial match replaces an earlier one.
    // With no match at all the entry stays 0 and the answer is still kErrNone.
    if (m == LanguageMatch::kPartial) best = int16_t(id);
  }
  HostAtomUnlockContainer(table);
  *outEntry = best;
  return kErrNone;
}

}  // namespace lmstext

int32_t LMSGetErrorText(int32_t code, int32_t maxLength, char* buffer) {
  if (buffer == nullptr || maxLength <= 0) return kErrorTextMissing;
  buffer[0] = '\0';
  HostAtomContainer texts = LMSGetErrorTextResource();
  if (texts == nullptr) return kErrorTextMissing;
  const HostAtom atom = HostAtomFindChildByID(texts, kHostAtomRoot, kErrorTextType, uint32_t(code), nullptr);
  int32_t copied = 0;
  // One byte of maxLength is held back for the NUL. The buffer is emptied again on failure, so no
  // partly copied text is left in it.
  if (atom == 0 || HostAtomCopyData(texts, atom, maxLength - 1, buffer, &copied) != kErrNone) {
    buffer[0] = '\0';
    return kErrorTextMissing;
  }
  buffer[copied] = '\0';
  return 1;
}

LMSErr LMSGetLanguageTable(int16_t id, Handle* outHandle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  HostAtomContainer table = LMSGetLanguageResource();
  if (table == nullptr) return kErrStreamState;
  // Going through uint16_t prevents sign extension: an id of 0x8001, negative as int16_t, is
  // looked up as 0x8001 and not 0xFFFF8001. This matches the narrowing in FindBestLanguage, whose
  // result can be passed here.
  const HostAtom atom = HostAtomFindChildByID(table, kHostAtomRoot, kLanguageType, uint32_t(uint16_t(id)), nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  if (atom == 0 || HostAtomGetDataPointer(table, atom, &size, &data) != kErrNone) return kErrStreamBadData;
  return HandleOf(data, size_t(size), outHandle);
}

LMSErr LMSFindBestLanguage(const char* tag, int16_t* outEntry, uint32_t) {
  if (outEntry == nullptr || tag == nullptr) return kErrParam;
  *outEntry = 0;
  HostAtomContainer table = LMSGetLanguageResource();
  if (table == nullptr) return kErrStreamState;
  return lmstext::FindBestLanguage(table, tag, outEntry);
}
