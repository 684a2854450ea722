/*
 * Takes URLs apart, joins and percent-encodes them, derives file names from them, reads and writes
 * dotted IPv4 text, and keeps reference-counted URL lists in a host atom container. Parsing rests
 * on two steps: finding "://", then finding the '/' that ends the host part; splitting, resolving
 * and file naming build on these. Most inputs come as pointer and length, while resolving and
 * in-place decoding need NUL-terminated text. Functions that return new text allocate it with
 * LMSNewPtr and hand the block to the caller. A URL list shares its state through a count, and its
 * last release frees the container with the list.
 */
#include "core/url_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "net/net_records.h"

namespace {

constexpr char kSchemeSeparator[] = "://";

// Compares against ASCII ranges, so the result depends neither on the locale nor on whether char
// is signed.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 0 to 15 for a hexadecimal digit, -1 for any other byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The mask lets URLEncode pass a whole byte for the low digit: 0x2F gives 'F'.
char HexDigitUpper(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

bool StartsWithCI(const char* text, uint32_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // The length is checked first, so text that is shorter than the prefix and has no NUL is not
  // read past its end.
  return length >= n && EqualCharsCI(text, prefix, n);
}

// A new NUL-terminated block holding the concatenation of up to three
// ranges, or null.
char* NewJoined(const char* a, size_t aLen, const char* b, size_t bLen, const char* c, size_t cLen) {
  // Summed in 64 bits so that long ranges cannot wrap to a small allocation. Null therefore means
  // either too long or no memory, and ResolveRelativeURL reports both as kErrMemFull.
  const uint64_t total = uint64_t(aLen) + bLen + cLen + 1;
  if (total > UINT32_MAX) return nullptr;
  char* out = LMSNewPtr(uint32_t(total), 0, nullptr);
  if (out == nullptr) return nullptr;
  char* w = out;
  // The length tests matter because callers pass a null pointer for a range they don't use, with
  // length 0.
  if (aLen) std::memcpy(w, a, aLen), w += aLen;
  if (bLen) std::memcpy(w, b, bLen), w += bLen;
  if (cLen) std::memcpy(w, c, cLen), w += cLen;
  *w = '\0';
  return out;
}

// True when the reference begins with a scheme: a letter, then letters,
// digits, '+', '-' or '.', then ':'.
bool HasScheme(const char* ref) {
  // No "//" is required, so "mailto:x" has a scheme. "a/b:c" has none, because the '/' stops the
  // scan before the colon.
  if (!IsAlpha(ref[0])) return false;
  for (const char* p = ref + 1; *p; ++p) {
    if (*p == ':') return true;
    if (!(IsAlpha(*p) || IsDigit(*p) || *p == '+' || *p == '-' || *p == '.')) return false;
  }
  return false;
}

// Bytes a file name never receives from an escape.
bool UnsafeInFileName(unsigned char byte) { return byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\'; }

// PercentDecode, but escapes of bytes a file name must not hold stay as
// they are.
void DecodeFileName(char* text) {
  // Works in place: an escape shrinks from three bytes to one, so the write position never passes
  // the read position. "a%2Fb%20c" becomes "a%2Fb c".
  char* w = text;
  for (const char* r = text; *r;) {
    if (r[0] == '%') {
      const int hi = HexValue(r[1]);
      const int lo = hi < 0 ? -1 : HexValue(r[2]);
      if (lo >= 0 && !UnsafeInFileName((unsigned char)(hi << 4 | lo))) {
        *w++ = char(hi << 4 | lo);
        r += 3;
        continue;
      }
    }
    *w++ = *r++;
  }
  *w = '\0';
}

// Matches exactly "." and "..", which name directories; URLFileName refuses them after decoding.
bool IsDotName(const char* name) {
  return (name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0');
}

}  // namespace

// ---------------------------------------------------------------------------
// Taking URLs apart
// ---------------------------------------------------------------------------
const char* SkipSchemeSeparator(const char* url, uint32_t length) {
  // Returns the position after the first "://" found anywhere in the text, or null when there is
  // none. The part before it is not checked to be a valid scheme.
  if (url == nullptr || length < 3) return nullptr;
  for (uint32_t i = 0; i + 3 <= length; ++i)
    if (std::memcmp(url + i, kSchemeSeparator, 3) == 0) return url + i + 3;
  return nullptr;
}

// Has three outcomes that callers tell apart: url itself when there is no "://" (the whole text is
// a path), the end when a URL has no '/' after its host, otherwise that '/'. ResolveRelativeURL
// relies on a result equal to url to recognise a plain path.
const char* URLPathStart(const char* url, uint32_t length) {
  const char* host = SkipSchemeSeparator(url, length);
  if (host == nullptr) return url;
  const char* end = url + length;
  const void* slash = std::memchr(host, '/', size_t(end - host));
  return slash ? static_cast<const char*>(slash) : end;
}

bool SplitURL(const char* url, uint32_t length, const char** outHostStart, uint32_t* outHostLength,
              uint16_t* outPort, uint32_t* outReserved) {
  // The outs are cleared first and filled only after the port has been checked, so a false answer
  // leaves them null and 0. Any of them may be null.
  if (outHostStart) *outHostStart = nullptr;
  if (outHostLength) *outHostLength = 0;
  if (outPort) *outPort = 0;
  if (outReserved) *outReserved = 0;
  const char* start = SkipSchemeSeparator(url, length);
  if (start == nullptr) return false;
  const char* end = URLPathStart(url, length);

  // User information runs to the last '@' of the host part.
  for (const char* p = end; p > start; --p)
    if (p[-1] == '@') {
      start = p;
      break;
    }

  const void* colon = std::memchr(start, ':', size_t(end - start));
  const char* hostEnd = colon ? static_cast<const char*>(colon) : end;
  uint32_t port = 0;
  if (colon) {
    const char* digits = hostEnd + 1;
    // Five digits at most keep the sum well inside 32 bits, so the 65535 test below is reliable:
    // 65536 is refused, not wrapped to 0. "h:" with no digits passes with port 0, the same as no
    // port.
    if (end - digits > 5) return false;
    for (const char* p = digits; p < end; ++p) {
      if (!IsDigit(*p)) return false;
      port = port * 10 + uint32_t(*p - '0');
    }
    if (port > 65535) return false;
  }
  if (outHostStart) *outHostStart = start;
  if (outHostLength) *outHostLength = uint32_t(hostEnd - start);
  if (outPort) *outPort = uint16_t(port);
  return true;
}

FourCC URLScheme(const char* url, uint32_t length) {
  if (url == nullptr) return 0;
  if (StartsWithCI(url, length, "http://")) return kURLSchemeHTTP;
  if (StartsWithCI(url, length, "https://")) return kURLSchemeHTTPS;
  if (StartsWithCI(url, length, "rtsp://")) return kURLSchemeRTSP;
  return 0;
}

// ---------------------------------------------------------------------------
// Putting URLs together
// ---------------------------------------------------------------------------
char* BuildURL(const char* scheme, uint32_t schemeLength, const char* user, uint32_t userLength,
               const char* password, uint32_t passwordLength, const char* host, uint32_t hostLength,
               uint16_t port, const char* path, uint32_t pathLength) {
  // A null pointer counts as an empty part whatever length comes with it. A password is used only
  // together with a user name.
  if (scheme == nullptr) schemeLength = 0;
  if (host == nullptr) hostLength = 0;
  if (path == nullptr) pathLength = 0;
  const bool withUser = user != nullptr && userLength > 0;
  const bool withPassword = withUser && password != nullptr && passwordLength > 0;
  char portText[8];
  size_t portLength = 0;
  if (port != 0) portLength = size_t(std::to_chars(portText, portText + sizeof portText, port).ptr - portText);

  uint64_t size = uint64_t(schemeLength) + hostLength + pathLength + 5;
  if (withUser) size += uint64_t(userLength) + 2;
  if (withPassword) size += passwordLength;
  if (portLength) size += 1 + portLength;
  if (size > UINT32_MAX) return nullptr;
  char* out = LMSNewPtr(uint32_t(size), 0, nullptr);
  if (out == nullptr) return nullptr;

  char* w = out;
  auto put = [&w](const char* bytes, size_t n) {
    if (n) std::memcpy(w, bytes, n);
    w += n;
  };
  put(scheme, schemeLength);
  put("://", 3);
  if (withUser) {
    put(user, userLength);
    // Written even when there is no password, as the size above assumes.
    put(":", 1);
    if (withPassword) put(password, passwordLength);
    put("@", 1);
  }
  put(host, hostLength);
  if (portLength) {
    put(":", 1);
    put(portText, portLength);
  }
  // The '/' is always added, so the path is passed without its leading one; "/a" would come out as
  // "//a".
  put("/", 1);
  put(path, pathLength);
  *w = '\0';
  return out;
}

// Picks one of four joins by the form of the reference and the base. The reference is appended
// unchanged: "../x" segments are not collapsed. On success the caller owns *outURL; on failure it
// is null.
LMSErr ResolveRelativeURL(const char* base, const char* reference, uint32_t flags, char** outURL) {
  if (outURL == nullptr) return kErrParam;
  *outURL = nullptr;
  if (base == nullptr || reference == nullptr) return kErrParam;
  const size_t baseLength = std::strlen(base);
  const size_t refLength = std::strlen(reference);
  if (baseLength > UINT32_MAX || refLength > UINT32_MAX) return kErrParam;

  char* out = nullptr;
  // An empty base is dealt with here, which lets the directory case below read base[baseLength -
  // 1].
  if (baseLength == 0 || HasScheme(reference)) {
    out = NewJoined(reference, refLength, nullptr, 0, nullptr, 0);
  } else if (reference[0] == '/') {
    const char* pathStart = URLPathStart(base, uint32_t(baseLength));
    out = NewJoined(base, size_t(pathStart - base), reference, refLength, nullptr, 0);
  } else if (flags & kResolveBaseIsDirectory) {
    const bool slash = base[baseLength - 1] == '/';
    out = NewJoined(base, baseLength, "/", slash ? 0 : 1, reference, refLength);
  } else {
    const char* pathStart = URLPathStart(base, uint32_t(baseLength));
    const bool isURL = pathStart != base;
    if (isURL && pathStart == base + baseLength) {
      // A URL without a path: the reference goes under its root.
      out = NewJoined(base, baseLength, "/", 1, reference, refLength);
    } else {
      const char* last = std::strrchr(base, '/');
      if (last == nullptr || (!isURL && last == base)) return kErrParam;
      out = NewJoined(base, size_t(last - base) + 1, reference, refLength, nullptr, 0);
    }
  }
  if (out == nullptr) return kErrMemFull;
  *outURL = out;
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Percent-encoding
// ---------------------------------------------------------------------------
bool IsURLSafeByte(uint8_t byte) {
  const char c = char(byte);
  if (IsAlpha(c) || IsDigit(c)) return true;
  // The zero test is needed because strchr also finds the terminating NUL of the set. '%' and '#'
  // are not in the set, so URLEncode escapes them unless its options say otherwise.
  return byte != 0 && std::strchr("$&*+-./:;=?@_", c) != nullptr;
}

std::string URLWithoutPassword(std::string_view url) {
  const size_t marker = url.find("://");
  if (marker == std::string_view::npos) return std::string(url);
  const size_t start = marker + 3;
  const size_t authorityEnd = std::min(url.find('/', start), url.size());
  const size_t at = url.substr(start, authorityEnd - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userInfo = url.substr(start, at);
  const size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  if (colon > 0) {
    out.append(userInfo.substr(0, colon));
    out += '@';
  }
  out.append(url.substr(start + at + 1));
  return out;
}

LMSErr URLEncode(const char* text, uint32_t length, uint32_t options, char** outText) {
  if (outText == nullptr) return kErrParam;
  *outText = nullptr;
  if (text == nullptr) return kErrParam;
  const char* end = text + length;

  uint32_t kept = 0;  // bytes copied unchanged at the start
  if (options & kURLEncodePathOnly) {
    const void* firstSlash = std::memchr(text, '/', length);
    if (firstSlash == nullptr) return kErrStreamBadData;
    const char* afterSlash = static_cast<const char*>(firstSlash) + 1;
    if (afterSlash >= end || *afterSlash != '/') return kErrStreamBadData;
    const char* hostStart = afterSlash + 1;
    const void* pathSlash = std::memchr(hostStart, '/', size_t(end - hostStart));
    if (pathSlash) kept = uint32_t(static_cast<const char*>(pathSlash) - text);
  }

  // Whether the byte at p stays as it is, and how many bytes it covers.
  auto unchanged = [&](const char* p) -> uint32_t {
    // The remaining length is checked before the two digits are read, since the text need not end
    // in a NUL. An incomplete escape is encoded itself: "%4" at the end becomes "%254".
    if ((options & kURLEncodeKeepEscapes) && *p == '%' && end - p >= 3 && HexValue(p[1]) >= 0 &&
        HexValue(p[2]) >= 0)
      return 3;
    if ((options & kURLEncodeKeepHash) && *p == '#') return 1;
    return IsURLSafeByte(uint8_t(*p)) ? 1 : 0;
  };

  // This first pass only measures. It and the writing pass use the same test and must advance
  // alike, or the block would not fit the output.
  uint64_t size = uint64_t(kept) + 1;
  for (const char* p = text + kept; p < end;) {
    const uint32_t n = unchanged(p);
    size += n ? n : 3;
    p += n ? n : 1;
  }
  if (size > UINT32_MAX) return kErrMemFull;
  LMSErr err = kErrNone;
  char* out = LMSNewPtr(uint32_t(size), 0, &err);
  // Falls back to kErrMemFull when the allocator gives no block but leaves the error at 0, so a
  // null block is not reported as success.
  if (out == nullptr) return err ? err : LMSErr(kErrMemFull);

  char* w = out;
  if (kept) std::memcpy(w, text, kept), w += kept;
  for (const char* p = text + kept; p < end;) {
    const uint32_t n = unchanged(p);
    if (n) {
      std::memcpy(w, p, n);
      w += n;
      p += n;
    } else {
      const auto byte = uint8_t(*p++);
      *w++ = '%';
      *w++ = HexDigitUpper(byte >> 4);
      *w++ = HexDigitUpper(byte);
    }
  }
  *w = '\0';
  *outText = out;
  return kErrNone;
}

void PercentDecode(char* text) {
  if (text == nullptr) return;
  // Decodes in place in a single pass, so decoded output is not decoded again: "%2541" becomes
  // "%41". A '%' without two hexadecimal digits stays as it is.
  char* w = text;
  for (const char* r = text; *r;) {
    if (r[0] == '%') {
      const int hi = HexValue(r[1]);
      const int lo = hi < 0 ? -1 : HexValue(r[2]);  // r[2] exists: r[1] is no NUL
      if (lo >= 0) {
        *w++ = char(hi << 4 | lo);
        r += 3;
        continue;
      }
    }
    *w++ = *r++;
  }
  *w = '\0';
}

// Takes the last path component, or the host when there is no path. With a buffer the name is
// written there, *outName stays null, and the buffer needs maxLength + 1 bytes; without one,
// *outName receives a new block the caller owns. A path ending in '/' gives an empty name and
// success.
LMSErr URLFileName(const char* url, uint32_t length, uint32_t maxLength, char* buffer, char** outName) {
  if (buffer == nullptr && outName == nullptr) return kErrParam;
  if (buffer) buffer[0] = '\0';
  if (outName) *outName = nullptr;
  if (url == nullptr) return kErrParam;
  if (const void* nul = std::memchr(url, '\0', length)) length = uint32_t(static_cast<const char*>(nul) - url);
  const char* urlEnd = url + length;

  const char* pathStart = URLPathStart(url, length);
  const char* name;
  const char* nameEnd;
  bool decode = true;
  // With nothing after the host, or just "/", the host names the file; SplitURL drops user
  // information and port. The host is copied without decoding, so a separator or control byte in
  // it is refused outright.
  if (pathStart == urlEnd || (urlEnd - pathStart == 1 && *pathStart == '/')) {
    uint32_t hostLength = 0;
    if (SkipSchemeSeparator(url, length) == nullptr) {
      name = url;
      hostLength = length;
    } else if (!SplitURL(url, length, &name, &hostLength, nullptr, nullptr)) {
      return kErrParam;
    }
    nameEnd = name + hostLength;
    for (const char* p = name; p < nameEnd; ++p)
      if (UnsafeInFileName((unsigned char)*p)) return kErrParam;
    decode = false;
  } else {
    const char* end = urlEnd;
    // Drops the closing bracket of a URL written as "<...>", which would otherwise end up in the
    // name.
    if (length >= 2 && url[0] == '<' && urlEnd[-1] == '>') --end;
    for (const char* p = pathStart; p < end; ++p)
      if (*p == ';' || *p == '?' || *p == '\r' || *p == '\n') {
        end = p;
        break;
      }
    name = end;
    while (name > pathStart && name[-1] != '/' && name[-1] != '\\') --name;
    nameEnd = end;
  }

  uint32_t n = uint32_t(nameEnd - name);
  char* out = buffer;
  if (buffer) {
    // The limit applies to the text before decoding, and decoding can only shorten it. An escape
    // cut in two stays as text: "a%20b" limited to 3 gives "a%2".
    if (n > maxLength) n = maxLength;
  } else {
    LMSErr err = kErrNone;
    out = LMSNewPtr(n + 1, 0, &err);
    if (out == nullptr) return err ? err : LMSErr(kErrMemFull);
  }
  if (n) std::memcpy(out, name, n);
  out[n] = '\0';
  if (decode) DecodeFileName(out);
  // Tested after decoding, because "%2E%2E" turns into ".." only there. The refusal clears the
  // caller's buffer or frees the new block.
  if (IsDotName(out)) {
    if (buffer) {
      buffer[0] = '\0';
    } else {
      LMSDisposePtr(out);
    }
    return kErrParam;
  }
  if (!buffer) *outName = out;
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Dotted IPv4 addresses
// ---------------------------------------------------------------------------
void FormatIPv4(uint32_t address, uint16_t port, char (&buffer)[kIPv4TextSize]) {
  char* w = buffer;
  // Leaves the last byte of the buffer for the NUL.
  char* const end = buffer + kIPv4TextSize - 1;
  for (int shift = 24; shift >= 0; shift -= 8) {
    w = std::to_chars(w, end, (address >> shift) & 0xFF).ptr;
    if (shift) *w++ = '.';
  }
  if (port != 0) {
    *w++ = ':';
    w = std::to_chars(w, end, port).ptr;
  }
  *w = '\0';
}

bool ParseIPv4(const char* text, uint32_t length, uint32_t* outAddress) {
  if (outAddress) *outAddress = 0;
  if (text == nullptr) return false;
  const char* p = text;
  const char* const end = text + length;
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    uint32_t value = 0;
    int digits = 0;
    while (p < end && IsDigit(*p)) {
      ++digits;
      value = value * 10 + uint32_t(*p++ - '0');
      // Checked at each digit, so a long run of digits fails before the value can overflow.
      // Leading zeros are allowed and read as decimal.
      if (value > 255) return false;
    }
    if (digits == 0 || value > 255) return false;
    address = address << 8 | value;
    if (part < 3) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  if (p != end) return false;
  if (outAddress) *outAddress = address;
  return true;
}

bool IsMulticastTarget(FourCC networkType, uint8_t family, uint32_t address, const char* name,
                       uint32_t nameLength) {
  if (networkType != kNetTypeTCP && networkType != kNetTypeUDP) return false;
  if (family != 4) return false;
  if (address != 0) return (address >> 28) == 0xE;
  if (name == nullptr) return false;
  uint32_t value = 0;
  int digits = 0;
  for (uint32_t i = 0; i < nameLength && name[i] != '\0'; ++i) {
    if (name[i] == '.') return digits > 0 && value >= 224 && value <= 239;
    if (!IsDigit(name[i])) return false;
    ++digits;
    value = value * 10 + uint32_t(name[i] - '0');
    if (value > 255) return false;
  }
  return false;  // no '.'
}

// ---------------------------------------------------------------------------
// URL lists
// ---------------------------------------------------------------------------
URLList* URLList_New(LMSErr* outErr) {
  void* block = LMSNewPtr(sizeof(URLList), 0, outErr);
  if (block == nullptr) return nullptr;
  // The list is constructed in a raw block, which is why URLList_Release calls the destructor
  // itself before freeing. The caller starts with the one reference; the container is made by the
  // first URLList_Add.
  auto* list = new (block) URLList;
  list->referenceCount.store(1);
  list->urlCount = 0;
  list->container = nullptr;
  return list;
}

LMSErr URLList_Add(URLList* list, const char* url, uint32_t length) {
  // Nothing to add counts as success. Duplicates are not looked for here; URLList_Contains answers
  // that question.
  if (list == nullptr || url == nullptr || length == 0) return kErrNone;
  // The atom call takes a signed 32-bit size, so a longer text would turn negative.
  if (length > INT32_MAX) return kErrParam;
  if (list->container == nullptr) {
    HostAtomContainer container = nullptr;
    if (LMSErr err = HostNewAtomContainer(&container); err != kErrNone) return err;
    list->container = container;
  }
  if (LMSErr err = HostAtomInsertChild(list->container, kHostAtomRoot, kURLListAtomType, 0, 0, int32_t(length),
                                       url, nullptr);
      err != kErrNone)
    return err;
  // Counted only after the insert succeeded. If it failed, a container made above stays with the
  // list and is freed by its release.
  ++list->urlCount;
  return kErrNone;
}

bool URLList_Contains(const URLList* list, const char* url, uint32_t length) {
  if (list == nullptr || list->container == nullptr || url == nullptr) return false;
  const int32_t count = HostAtomCountChildrenOfType(list->container, kHostAtomRoot, kURLListAtomType);
  // Indexes start at 1 and are passed as 16 bits; the upper bound keeps the cast from wrapping
  // round to 0.
  for (int32_t i = 1; i <= count && i <= 0xFFFF; ++i) {
    const HostAtom atom = HostAtomFindChildByIndex(list->container, kHostAtomRoot, kURLListAtomType, uint16_t(i),
                                                   nullptr);
    int32_t size = 0;
    Ptr data = nullptr;
    if (atom == 0 || HostAtomGetDataPointer(list->container, atom, &size, &data) != kErrNone) continue;
    // URLs are stored with their length and no added NUL, so sizes must agree before the bytes are
    // compared. The match ignores case over the whole URL, path included.
    if (size < 0 || uint32_t(size) != length) continue;
    if (EqualCharsCI(data, url, length)) return true;
  }
  return false;
}

void URLList_Release(URLList* list) {
  if (list == nullptr) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Other callers leave without touching the list again.
  if (list->referenceCount.fetch_sub(1) != 1) return;
  if (list->container) HostDisposeAtomContainer(list->container);
  list->~URLList();
  LMSDisposePtr(reinterpret_cast<Ptr>(list));
}

bool IsMulticastConnection(const NetInitInfo* request) {
  if (request == nullptr) return false;
  NetInitInfoHead head;
  std::memcpy(&head, request, sizeof head);
  // The block must reach at least to the remote name, which ensures the address head copied below
  // lies within its stated size.
  if (head.totalSize < kNetInitInfoRemoteNameOffset) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(request);
  NetAddress remote{};
  std::memcpy(&remote, bytes + kNetInitInfoRemoteOffset, kNetAddressHeadSize);
  uint32_t ipv4 = 0;
  std::memcpy(&ipv4, remote.address, sizeof ipv4);  // the first word, host order
  // The name length stated in the address is limited to the bytes left in the block. The name is
  // read from the request itself, since only the head of the address was copied.
  const uint32_t room = head.totalSize - uint32_t(kNetInitInfoRemoteNameOffset);
  const uint32_t nameLength = std::min<uint32_t>(remote.nameLength, room);
  return IsMulticastTarget(head.type, remote.family, ipv4,
                           reinterpret_cast<const char*>(bytes + kNetInitInfoRemoteNameOffset), nameLength);
}
