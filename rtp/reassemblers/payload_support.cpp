/*
 * Splits format parameter text, decodes numbers and hex digits, and writes bytes or reads bits
 * within fixed bounds. The text functions return pointers into the caller's text without copying,
 * so results last only as long as that text. The writer and the bit reader each keep a position
 * and a failure flag that stays set, so a caller can run a sequence of calls and test once at the
 * end.
 */
#include "rtp/reassemblers/payload_support.h"

#include <cstring>

#include "core/string_utils.h"

bool RTPFmtpNextParameter(uint32_t remaining, const char** cursor, const char** name, uint32_t* nameLength,
                          const char** value, uint32_t* valueLength) {
  if (cursor == nullptr || *cursor == nullptr) return false;
  const char* p = *cursor;
  const char* end = p + remaining;
  while (p < end && (*p == ' ' || *p == ';')) ++p;
  if (p >= end || *p == 0) {
    *cursor = p;
    return false;
  }
  const char* stop = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
  const char* parameterEnd = stop ? stop : end;
  // The search stops at this parameter's end, so in "a;b=1" the first parameter is "a" with an
  // empty value and does not borrow the '=' of b.
  const char* equals = static_cast<const char*>(std::memchr(p, '=', size_t(parameterEnd - p)));
  const char* nameEnd = equals ? equals : parameterEnd;
  if (name) *name = p;
  if (nameLength) *nameLength = uint32_t(nameEnd - p);
  const char* v = equals ? equals + 1 : parameterEnd;
  if (value) *value = v;
  if (valueLength) *valueLength = uint32_t(parameterEnd - v);
  *cursor = stop ? stop + 1 : end;
  return true;
}

bool FmtpNameIs(const FmtpParameter& p, const char* name) {
  const size_t n = std::strlen(name);
  return p.nameLength == n && EqualCharsCI(p.name, name, n);
}

bool FmtpDecimal(const FmtpParameter& p, int32_t* out) {
  // Spaces around it, an optional '-', at least one digit, nothing else.
  const char* c = p.value;
  const char* end = p.value + p.valueLength;
  while (c < end && *c == ' ') ++c;
  const bool negative = c < end && *c == '-';
  if (negative) ++c;
  int64_t v = 0;
  const char* digits = c;
  while (c < end && *c >= '0' && *c <= '9') {
    v = v * 10 + (*c++ - '0');
    // One above INT32_MAX passes here because -2147483648 needs it; testing after each digit also
    // keeps v far from int64 overflow.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (c == digits) return false;
  while (c < end && *c == ' ') ++c;
  if (c != end) return false;
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  if (out) *out = int32_t(v);
  return true;
}

bool ByteWriter::Put(const uint8_t* bytes, size_t n) {
  // size_ never exceeds capacity_, so this subtraction cannot wrap, whereas size_ + n could.
  if (failed_ || n > capacity_ - size_) {
    failed_ = true;
    return false;
  }
  if (data_ && n) std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

bool ByteWriter::PutBE16(uint16_t v) {
  const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  return Put(b, 2);
}

bool ByteWriter::PutBE32(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return Put(b, 4);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

LMSErr DecodeHexPairs(const char* text, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* outCount) {
  uint32_t count = 0;
  uint32_t i = 0;
  while (text && i < length && text[i] != 0 && text[i] != ' ') {
    if (i + 1 >= length || text[i + 1] == 0 || text[i + 1] == ' ') return kErrStreamBadData;  // an odd digit
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    // Bytes decoded before a failure stay in out, but outCount is left untouched.
    if (hi < 0 || lo < 0 || count >= capacity) return kErrStreamBadData;
    out[count++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  if (outCount) *outCount = count;
  return kErrNone;
}

uint32_t BitReader::Read(unsigned count) {
  uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i) {
    uint32_t bit = 0;
    if (at_ < bits_) {
      // Bit 10, for example, lies in byte 1 (10 >> 3) and is shifted right by 5 (7 - 2).
      bit = (data_[at_ >> 3] >> (7 - (at_ & 7))) & 1;
      ++at_;
    } else {
      exhausted_ = true;
    }
    v = (v << 1) | bit;
  }
  return v;
}

void BitReader::Skip(size_t count) {
  // Comparing with the bits left avoids an overflow of at_ + count; skipping exactly to the end
  // does not mark the reader exhausted.
  if (count > bits_ - at_) {
    at_ = bits_;
    exhausted_ = true;
  } else {
    at_ += count;
  }
}
