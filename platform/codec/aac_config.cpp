/*
 * Turns an AudioSpecificConfig into the rate, channel count and frame length of the decoded sound,
 * and wraps such a config in the nested descriptors of an 'esds'. Reading goes field by field
 * through one Bits cursor whose failure flag sticks, so ReadAacConfig can test it once after the
 * last field. Writing goes from the innermost descriptor outwards, because each header needs the
 * finished length of its body.
 */
#include "platform/codec/aac_config.h"

namespace lmscodec {

namespace {

constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kObjectSBR = 5;
constexpr uint32_t kObjectPS = 29;
constexpr uint8_t kTagES = 0x03, kTagDecoderConfig = 0x04, kTagSpecificInfo = 0x05, kTagSLConfig = 0x06;
constexpr uint8_t kObjectTypeAudio = 0x40;
constexpr uint8_t kStreamTypeAudio = 0x05;

class Bits {
 public:
  Bits(const uint8_t* d, size_t n) : d_(d), n_(n * 8) {}
  uint32_t U(unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (at_ >= n_) {
        bad_ = true;
        return 0;
      }
      v = (v << 1) | ((d_[at_ >> 3] >> (7 - (at_ & 7))) & 1);
      ++at_;
    }
    return v;
  }
  bool bad() const { return bad_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
  bool bad_ = false;
};

uint32_t ObjectType(Bits& b) {
  const uint32_t t = b.U(5);
  return t == 31 ? 32 + b.U(6) : t;
}

uint32_t Rate(Bits& b) {
  const uint32_t index = b.U(4);
  if (index == 15) return b.U(24);
  // Indexes 13 and 14 give 0, which ReadAacConfig refuses as a base rate and ignores as an
  // extension rate.
  return index < 13 ? kRates[index] : 0;
}

// Types whose GASpecificConfig starts with frameLengthFlag.
bool HasGASpecificConfig(uint32_t t) {
  return (t >= 1 && t <= 4) || t == 6 || t == 7 || t == 17 || (t >= 19 && t <= 23);
}

void PutDescriptor(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body) {
  out.push_back(tag);
  // The expandable size in four bytes: any length up to 2^28 - 1.
  const size_t n = body.size();
  // Seven bits a byte, highest group first, the top bit set on all but the last: 300 becomes 0x80
  // 0x80 0x82 0x2C.
  out.push_back(uint8_t(0x80 | ((n >> 21) & 0x7F)));
  out.push_back(uint8_t(0x80 | ((n >> 14) & 0x7F)));
  out.push_back(uint8_t(0x80 | ((n >> 7) & 0x7F)));
  out.push_back(uint8_t(n & 0x7F));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

bool ReadAacConfig(const uint8_t* data, size_t size, AacConfig* out) {
  if (data == nullptr || size < 2) return false;
  Bits b(data, size);
  AacConfig c;
  c.objectType = ObjectType(b);
  c.sampleRate = Rate(b);
  const uint32_t channelConfig = b.U(4);
  bool sbr = false;
  // With SBR or PS signalled up front, a second rate and the core's own object type follow. The
  // second rate is the decoded one, so 24000 then 48000 yields 48000 and, with 1024-sample core
  // frames, 2048 samples a frame.
  if (c.objectType == kObjectSBR || c.objectType == kObjectPS) {
    sbr = true;
    const uint32_t extensionRate = Rate(b);
    if (extensionRate) c.sampleRate = extensionRate;
    c.objectType = ObjectType(b);
  }
  uint32_t frame = 1024;
  if (HasGASpecificConfig(c.objectType) && b.U(1)) frame = 960;
  if (b.bad() || c.sampleRate == 0 || channelConfig == 0 || channelConfig > 7) return false;
  c.channels = channelConfig == 7 ? 8 : channelConfig;
  c.samplesPerFrame = sbr ? frame * 2 : frame;
  *out = c;
  return true;
}

std::vector<uint8_t> AudioEsdsContents(const uint8_t* config, size_t size) {
  std::vector<uint8_t> specific(config, config + size);
  std::vector<uint8_t> decoder = {kObjectTypeAudio, uint8_t(kStreamTypeAudio << 2 | 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0};
  // A 2-byte config makes a 7-byte descriptor here, a 20-byte decoder body, a 34-byte ES body and
  // 43 bytes in all.
  PutDescriptor(decoder, kTagSpecificInfo, specific);
  std::vector<uint8_t> es = {0, 0, 0};  // ES id, flags
  PutDescriptor(es, kTagDecoderConfig, decoder);
  PutDescriptor(es, kTagSLConfig, std::vector<uint8_t>{2});
  std::vector<uint8_t> out = {0, 0, 0, 0};  // version and flags
  PutDescriptor(out, kTagES, es);
  return out;
}

}  // namespace lmscodec
