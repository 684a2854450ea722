/*
 * Finds MPEG-4 video start codes, reads the layer header behind one, and writes a stream
 * descriptor around a configuration. Mp4v_FindStartCode locates the place and Bits reads on from
 * there, while Writer produces the output. Both classes keep counting past the end of their buffer
 * without touching memory there, so the code using them needs no check at each step; out() or
 * size() tells the outcome at the end.
 */
#include "rtp/reassemblers/mp4v_payload.h"

#include <cstring>

namespace {

// Reads bits most significant first; past the end it gives 0 and
// remembers that it ran out.
class Bits {
 public:
  Bits(const uint8_t* d, size_t n) : d_(d), bits_(n * 8) {}
  uint32_t Read(unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      v <<= 1;
      if (at_ < bits_) {
        v |= (d_[at_ >> 3] >> (7 - (at_ & 7))) & 1;
      } else {
        out_ = true;
      }
      ++at_;
    }
    return v;
  }
  void Skip(unsigned count) {
    at_ += count;
    if (at_ > bits_) out_ = true;
  }
  bool out() const { return out_; }

 private:
  const uint8_t* d_;
  size_t bits_;
  size_t at_ = 0;
  bool out_ = false;
};

// Bytes the expandable size form takes for a size.
size_t SizeBytes(size_t size) {
  size_t n = 1;
  while (size >= (size_t(1) << (7 * n))) ++n;
  return n;
}

class Writer {
 public:
  Writer(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  // at_ also counts bytes that were not stored, so size() is the full length needed and a null out
  // only measures. Callers must compare the result with their capacity.
  void Byte(uint8_t b) {
    if (out_ && at_ < capacity_) out_[at_] = b;
    ++at_;
  }
  void Put(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) Byte(b[i]);
  }
  void Descriptor(uint8_t tag, size_t size) {
    Byte(tag);
    // The highest seven bits go first, and the top bit is set on each byte but the last: 300
    // becomes 0x82 0x2C.
    for (size_t i = SizeBytes(size); i-- > 0;) Byte(uint8_t(((size >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
  }
  size_t size() const { return at_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t at_ = 0;
};

}  // namespace

LMSErr Mp4v_FindStartCode(const uint8_t* d, size_t n, uint8_t low, uint8_t high, size_t* offset) {
  for (size_t i = 0; d != nullptr && i + 4 <= n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] >= low && d[i + 3] <= high) {
      *offset = i;
      return kErrNone;
    }
  }
  return kErrStreamBadData;
}

size_t Mp4v_ConfigLength(const uint8_t* config, size_t n) {
  size_t at = 0;
  return Mp4v_FindStartCode(config, n, kMp4vPicture, kMp4vPicture, &at) == kErrNone ? at : n;
}

LMSErr Mp4v_ReadLayer(const uint8_t* config, size_t n, Mp4vLayer* out) {
  size_t at = 0;
  if (Mp4v_FindStartCode(config, n, kMp4vLayerFirst, kMp4vLayerLast, &at)) return kErrStreamBadData;
  Bits b(config + at, n - at);
  b.Skip(32 + 1);  // the start code, random_accessible_vol
  Mp4vLayer l{};
  l.objectType = uint8_t(b.Read(8));
  uint32_t version = 1;
  if (b.Read(1)) {  // is_object_layer_identifier
    version = b.Read(4);
    b.Skip(3);  // priority
  }
  if (b.Read(4) == 15) b.Skip(16);  // extended pixel aspect ratio
  if (b.Read(1)) {                  // vol_control_parameters
    b.Skip(2 + 1);                  // chroma format, low delay
    if (b.Read(1)) b.Skip(79);      // VBV parameters
  }
  const uint32_t shape = b.Read(2);
  if (shape == 3 && version != 1) b.Skip(4);
  b.Skip(1);  // marker
  l.timeResolution = uint16_t(b.Read(16));
  b.Skip(1);      // marker
  if (b.Read(1)) {  // fixed_vop_rate: the increment in as many bits as resolution - 1 needs
    // A resolution of 30 gives 29, which takes 5 bits. A resolution of 0 wraps to a huge value;
    // the limit of 16 ends the loop and the zero check below refuses it.
    unsigned bits = 1;
    while (bits < 16 && (uint32_t(l.timeResolution - 1) >> bits) != 0) ++bits;
    b.Skip(bits);
  }
  b.Skip(1);
  l.width = uint16_t(b.Read(13));
  b.Skip(1);
  l.height = uint16_t(b.Read(13));
  // Tested before the values, since bits past the end read as 0 and could pass for real fields.
  if (b.out()) return kErrStreamBadData;
  if (l.objectType != kMp4vSimpleObject || shape != 0) return kErrStreamNotImplemented;
  if (l.timeResolution == 0 || l.width == 0 || l.height == 0) return kErrStreamBadData;
  *out = l;
  return kErrNone;
}

size_t Mp4v_WriteEsds(const uint8_t* config, size_t n, uint8_t* out, size_t capacity) {
  if (config == nullptr || n == 0 || n > kMp4vMaxConfigBytes) return 0;
  const size_t specific = n;
  // Sizes are worked out from the inside outwards because each descriptor's size precedes its
  // content. For n = 30 this is 13 + 1 + 1 + 30 = 45, then es is 3 + 1 + 1 + 45 + 3 = 53.
  const size_t decoderConfig = 13 + 1 + SizeBytes(specific) + specific;
  const size_t es = 3 + 1 + SizeBytes(decoderConfig) + decoderConfig + 3;
  Writer w(out, capacity);
  const uint8_t versionFlags[4] = {0, 0, 0, 0};
  w.Put(versionFlags, 4);
  w.Descriptor(0x03, es);
  const uint8_t esHead[3] = {0xFA, 0xCE, 0x1F};  // ES ID, flags and stream priority 31
  w.Put(esHead, 3);
  w.Descriptor(0x04, decoderConfig);
  const uint8_t config13[13] = {0x20, 0x11, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00};
  w.Put(config13, sizeof config13);
  w.Descriptor(0x05, specific);
  w.Put(config, n);
  const uint8_t sl[3] = {0x06, 0x01, 0x02};
  w.Put(sl, 3);
  return w.size();
}

Mp4vPacketStart Mp4v_PacketStart(const uint8_t* payload, size_t n) {
  Mp4vPacketStart s{};
  if (payload == nullptr || n < 4 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return s;
  s.startCode = true;
  s.code = payload[3];
  if (s.code == kMp4vPicture) return s;
  size_t at = 0;
  // A packet that opens with another start code gets the distance to its first picture, say 40
  // after 40 bytes of headers; without a picture trimBytes stays 0.
  if (Mp4v_FindStartCode(payload, n, kMp4vPicture, kMp4vPicture, &at) == kErrNone) s.trimBytes = uint32_t(at);
  return s;
}
