// Host-free helpers shared by the payload formats: the tokenizer of SDP
// format parameters, a byte writer with a fixed capacity that can also
// only count (so one routine both sizes and writes a chunk), bounded
// hexadecimal decoding, and a bit reader that reports running out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

// The next parameter of an fmtp text ("name=value;name=value..."), from
// *cursor, looking at most remaining bytes ahead:
//  1. spaces and ';' are skipped; at the end of the text or at a zero byte
//     the answer is false;
//  2. the parameter ends at the next ';' or at the end of the text, its
//     name at the first '=' inside it or at its end;
//  3. the value is what follows the '=' (empty without one); the cursor
//     moves past the ';' that ended the parameter.
// Callers loop while it answers true, passing the text's end minus the
// cursor as remaining.
bool RTPFmtpNextParameter(uint32_t remaining, const char** cursor, const char** name, uint32_t* nameLength,
                          const char** value, uint32_t* valueLength);

// A parameter as the tokenizer gives it.
struct FmtpParameter {
  const char* name;
  uint32_t nameLength;
  const char* value;
  uint32_t valueLength;
};
// True when the parameter's name is the text (ASCII case ignored, same
// length).
bool FmtpNameIs(const FmtpParameter& p, const char* name);
// The value as a decimal number; false when it is not one (whole value).
bool FmtpDecimal(const FmtpParameter& p, int32_t* out);

// Walks every parameter of an fmtp text of length bytes.
class FmtpReader {
 public:
  FmtpReader(const char* text, uint32_t length) : cursor_(text), end_(text ? text + length : text) {}
  bool Next(FmtpParameter* out) {
    if (cursor_ == nullptr) return false;
    return RTPFmtpNextParameter(uint32_t(end_ - cursor_), &cursor_, &out->name, &out->nameLength, &out->value,
                                &out->valueLength);
  }

 private:
  const char* cursor_;
  const char* end_;
};

// Writes into a buffer of a fixed capacity, or only counts when it has no
// buffer. A write that does not fit writes nothing and marks the writer
// failed; once failed it stays so.
class ByteWriter {
 public:
  // A counting writer.
  ByteWriter() = default;
  ByteWriter(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  bool Put(const uint8_t* bytes, size_t n);
  bool PutByte(uint8_t b) { return Put(&b, 1); }
  bool PutBE16(uint16_t v);
  bool PutBE32(uint32_t v);
  size_t size() const { return size_; }
  bool failed() const { return failed_; }
  bool counting() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = SIZE_MAX;
  size_t size_ = 0;
  bool failed_ = false;
};

// Pairs of hexadecimal digits from text (at most length characters),
// stopping at the end, a zero byte or a space. 0 with the byte count;
// -5402 for a character that is not a digit or an odd digit count, or
// when more bytes would come than capacity.
LMSErr DecodeHexPairs(const char* text, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* outCount);

// Big-endian reads of wire bytes.
inline uint16_t PayloadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t PayloadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads bits most significant first. Reading past the end gives 0 bits
// and marks the reader exhausted, so a caller checks once at the end.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
  uint32_t Read(unsigned count);  // count <= 32
  void Skip(size_t count);
  bool exhausted() const { return exhausted_; }
  size_t position() const { return at_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t at_ = 0;
  bool exhausted_ = false;
};
