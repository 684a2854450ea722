// Fixed-point and 64-bit arithmetic, bit setting, and the script queries of
// the host. The host's system script is single-byte (Latin-1): every byte
// is a character of its own and double-byte characters are not kept.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

namespace {

constexpr int16_t kScriptDoubleByteKept = 36;
constexpr int16_t kByteSingle = 0;

Fixed SaturateFixed(__int128 v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<Fixed>(v);
}

// Rounds x / d to the nearest integer, halves away from zero (d > 0).
__int128 DivRound(__int128 x, __int128 d) {
  return x >= 0 ? (x + d / 2) / d : -((-x + d / 2) / d);
}

}  // namespace

namespace lumaro {

Fixed HostFixedMultiply(Fixed a, Fixed b) {
  return SaturateFixed(DivRound(static_cast<__int128>(a) * b, 0x10000));
}

// Division by 0 saturates in the direction of the dividend.
Fixed HostFixedDivide(Fixed a, Fixed b) {
  if (b == 0) return a >= 0 ? INT32_MAX : INT32_MIN;
  __int128 n = static_cast<__int128>(a) * 0x10000;
  __int128 d = b;
  if (d < 0) {
    n = -n;
    d = -d;
  }
  return SaturateFixed(DivRound(n, d));
}

int16_t HostFixedRound(Fixed a) {
  const int64_t r = (static_cast<int64_t>(a) + 0x8000) >> 16;
  if (r > INT16_MAX) return INT16_MAX;
  if (r < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(r);
}

int64_t HostMultiply64(int64_t a, int64_t b) {
  const __int128 p = static_cast<__int128>(a) * b;
  if (p > INT64_MAX) return INT64_MAX;
  if (p < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(p);
}

// Truncating division; a divisor of 0 gives 0.
int64_t HostDivide64(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (a == INT64_MIN && b == -1) return INT64_MAX;
  return a / b;
}

// Bit k is 0x80 >> (k mod 8) of byte k / 8. Negative bit numbers are ignored.
void HostSetBit(void* bytes, int32_t bit) {
  if (bytes == nullptr || bit < 0) return;
  static_cast<uint8_t*>(bytes)[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
}

int16_t HostCharacterByteType(const char*, int16_t) { return kByteSingle; }

int32_t HostQueryScriptSetting(int16_t selector) {
  if (selector == kScriptDoubleByteKept) return 0;
  return 0;
}

// Length-prefixed strings, equal as a whole. Without case sensitivity
// ASCII letters fold; the single-byte script has no diacritics to fold.
bool HostEqualStrings(const unsigned char* a, const unsigned char* b, bool caseSensitive, bool) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a[0] != b[0]) return false;
  for (unsigned i = 1; i <= a[0]; ++i) {
    unsigned char x = a[i], y = b[i];
    if (!caseSensitive) {
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

// The user's language as a tag ("en", "de", ...), from the user locale.
LMSErr HostCurrentLanguage(char* outTag, int32_t size) {
  if (outTag == nullptr || size <= 0) return kErrParam;
  outTag[0] = '\0';
  char tag[16] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, tag, static_cast<int>(sizeof tag)) <= 0 ||
      tag[0] == '\0')
    return kErrResNotFound;
  if (std::strlen(tag) + 1 > static_cast<size_t>(size)) return kErrParam;
  std::memcpy(outTag, tag, std::strlen(tag) + 1);
  return kErrNone;
}

// Script 0 is the Roman script; the stand-in's texts are UTF-8 otherwise.
PNStringEncoding HostCall_28002d(int32_t scriptCode) {
  return scriptCode == 0 ? kPNStringEncodingMacRoman : kPNStringEncodingUTF8;
}

// The system's 8-bit text is the Roman script's (read as Latin-1 by this
// host, so every byte is a character).
PNStringEncoding HostSystemTextEncoding() { return kPNStringEncodingMacRoman; }

void HostStringToNumber(const unsigned char* text, int32_t* outNumber) {
  if (outNumber == nullptr) return;
  *outNumber = 0;
  if (text == nullptr) return;
  const unsigned n = text[0];
  unsigned i = 1;
  bool negative = false;
  if (i <= n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i <= n && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t(INT32_MAX) + 1);
  v = negative ? -v : std::min<int64_t>(v, INT32_MAX);
  *outNumber = int32_t(v);
}

}  // namespace lumaro
