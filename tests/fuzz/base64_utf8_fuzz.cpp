// libFuzzer target: base64 and the host text / UTF-8 conversions over
// arbitrary bytes. Output buffers are exact-size heap blocks, so writing
// one byte beyond the capacity given is caught by AddressSanitizer.
// Encoding decodes back to the input; decoding keeps to its capacity and
// reports consumed counts that decode the same again; converted host text
// is always well-formed UTF-8, and malformed UTF-8 never passes through as
// a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/text_encoding.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Bytes = std::vector<uint8_t>;

// memcmp that accepts null for an empty range.
bool Same(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict UTF-8 as RFC 3629 defines it: shortest forms only, no surrogate
// code points, nothing above 0x10FFFF.
bool IsWellFormedUTF8(const std::string& s, bool* asciiOnly) {
  *asciiOnly = true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    *asciiOnly = false;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Two byte-type rules of double-byte hosts: a lead-byte range as the
// common scripts have, and one from the byte values that also gives
// middle bytes and lead bytes in odd places.
int16_t LeadRangeByteType(const char* text, int16_t offset) {
  if (offset == 1) return 1;
  if (offset != 0) return 0;
  const auto b = static_cast<unsigned char>(text[0]);
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? -1 : 0;
}
int16_t ByValueByteType(const char* text, int16_t offset) {
  const auto b = static_cast<unsigned char>(text[offset]);
  return int16_t(int(b & 3) - 1);
}
int16_t SingleByteType(const char*, int16_t) { return 0; }

std::string HandleText(Handle h) {
  std::string s(*h, HostHandleSize(h));
  HostFreeHandle(h);
  return s;
}

void CheckEncode(const uint8_t* data, uint32_t n, uint32_t capacityHint) {
  const uint32_t full = (n + 2) / 3 * 4;
  Check(LMSBase64EncodedSize(n) >= full);
  std::vector<char> text(LMSBase64EncodedSize(n));
  uint32_t written = uint32_t(text.size());
  Check(LMSBase64Encode(data, n, text.data(), &written) == kErrNone && written == full);
  for (uint32_t i = 0; i < written; ++i) Check(IsBase64Char(text[i]) || (text[i] == '=' && i + 2 >= written));

  // Decodes back, consuming everything.
  Bytes back(LMSBase64DecodedSize(written) + 1);
  uint32_t consumed = written, room = uint32_t(back.size());
  Check(LMSBase64Decode(text.data(), &consumed, back.data(), &room) == kErrNone);
  Check(consumed == written && room == n && Same(back.data(), data, n));

  // A smaller room: whole groups that fit, the rest refused.
  const uint32_t capacity = capacityHint % (full + 5);
  std::unique_ptr<char[]> small(new char[capacity ? capacity : 1]);
  uint32_t got = capacity;
  const LMSErr err = LMSBase64Encode(data, n, small.get(), &got);
  Check((err == kErrNone) == (capacity >= full));
  Check(got % 4 == 0 && got <= capacity && (err != kErrNone || got == full));
  Check(Same(small.get(), text.data(), got));

  Handle h = nullptr;
  if (LMSBase64EncodeToHandle(data, n, &h) == kErrNone) Check(HandleText(h) == std::string(text.data(), full));
  else Check(h == nullptr);
}

void CheckDecode(const char* text, uint32_t n, uint32_t capacityHint) {
  Bytes whole(LMSBase64DecodedSize(n));
  uint32_t consumed = n, written = uint32_t(whole.size());
  Check(LMSBase64Decode(text, &consumed, whole.empty() ? nullptr : whole.data(), &written) == kErrNone);
  Check(consumed <= n && written <= whole.size() && written <= consumed);
  whole.resize(written);

  // Decoding what was consumed gives the same bytes and consumes it all.
  Bytes again(written + 1);
  uint32_t c2 = consumed, w2 = uint32_t(again.size());
  Check(LMSBase64Decode(text, &c2, again.data(), &w2) == kErrNone);
  Check(c2 == consumed && w2 == written && Same(again.data(), whole.data(), written));

  // Less room: a prefix of the same bytes, never beyond the room.
  const uint32_t capacity = capacityHint % (written + 3);
  std::unique_ptr<uint8_t[]> small(new uint8_t[capacity ? capacity : 1]);
  uint32_t c3 = n, w3 = capacity;
  Check(LMSBase64Decode(text, &c3, capacity ? small.get() : nullptr, &w3) == kErrNone);
  Check(w3 <= capacity && c3 <= consumed && Same(small.get(), whole.data(), w3));
  Check(w3 == written || capacity - w3 < 3);  // stopped only for want of room

  Handle h = nullptr;
  if (LMSBase64DecodeToHandle(text, n, &h) == kErrNone)
    Check(HandleText(h) == std::string(whole.begin(), whole.end()));
  else
    Check(h == nullptr);
}

void CheckHostText(const char* text, uint32_t n) {
  // Single-byte host text goes to UTF-8 and back unchanged.
  const std::string utf8 = lmstext::HostTextToUTF8(text, n, &SingleByteType);
  bool ascii = false;
  Check(IsWellFormedUTF8(utf8, &ascii));
  Check(lmstext::UTF8ToHostText(utf8.data(), utf8.size(), false) == std::string(text, n));
  for (lmstext::ByteTypeQuery query : {&LeadRangeByteType, &ByValueByteType})
    Check(IsWellFormedUTF8(lmstext::HostTextToUTF8(text, n, query), &ascii));

  Handle h = nullptr;
  if (LMSHostTextToUTF8(text, n, &h) == kErrNone)
    Check(HandleText(h) == lmstext::HostTextToUTF8(text, n, &HostCharacterByteType));
  else
    Check(h == nullptr);
}

void CheckUTF8(const char* text, uint32_t n) {
  const std::string single = lmstext::UTF8ToHostText(text, n, false);
  const std::string wide = lmstext::UTF8ToHostText(text, n, true);
  Check(single.size() <= n && wide.size() <= 2 * size_t(n));
  bool ascii = false;
  const bool valid = IsWellFormedUTF8(std::string(text, n), &ascii);
  if (valid && ascii) Check(single == std::string(text, n) && wide == single);
  if (!valid) {
    // Something could not be shown: a double-byte host gets 0xFFFD for it.
    const uint16_t replacement = 0xFFFD;
    char unit[2];
    std::memcpy(unit, &replacement, 2);
    Check(wide.find(std::string(unit, 2)) != std::string::npos);
  }
  Handle h = nullptr;
  if (LMSUTF8ToHostText(text, n, &h) == kErrNone)
    Check(HandleText(h) == (HostQueryScriptSetting(36) != 0 ? wide : single));
  else
    Check(h == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const auto n = uint32_t(size);
  // An exact-size copy, so that one byte past the end is outside the block.
  std::vector<char> exact(data, data + size);
  const char* text = exact.empty() ? nullptr : exact.data();
  const uint32_t hint = size >= 2 ? uint32_t(data[0]) * 256 + data[size - 1] : n;
  CheckEncode(reinterpret_cast<const uint8_t*>(text), n, hint);
  CheckDecode(text, n, hint);
  CheckHostText(text, n);
  CheckUTF8(text, n);
  return 0;
}
