// libFuzzer target: pictures of RFC 4629 packets through the H.263+
// reassembler's rebuild. The first input byte gives the state carried from
// earlier pictures (source format, picture type, TR, primed); then packets
// follow as {u8 flags (bit 0 a lost packet before it), u16 length,
// payload}. Every chunk must be asked for, sent or released once, never be
// written past its size, and the flow must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/h263plus_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class Output final : public H263PlusOutput {
 public:
  LMSErr GetChunk(uint32_t size, int64_t, uint8_t** data) override {
    Check(!open_);
    if (size > (1u << 24)) return kErrMemFull;
    buffer_.assign(size_t(size) + 8, 0xA5);
    size_ = size;
    open_ = true;
    *data = buffer_.data();
    return kErrNone;
  }
  LMSErr SendChunk(uint32_t length) override {
    Check(open_ && length <= size_);
    Guard();
    open_ = false;
    return kErrNone;
  }
  void ReleaseChunk() override {
    Check(open_);
    Guard();
    open_ = false;
  }
  LMSErr SendLost(int64_t) override { return kErrNone; }
  void FormatChanged(uint8_t format) override { Check(format >= 1 && format <= 5); }
  bool open() const { return open_; }

 private:
  void Guard() {
    for (size_t i = size_; i < buffer_.size(); ++i) Check(buffer_[i] == 0xA5);
  }
  std::vector<uint8_t> buffer_;
  uint32_t size_ = 0;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  H263PlusState s{};
  H263Plus_Init(&s);
  s.rebuild.format = uint8_t(1 + data[0] % 5);
  s.rebuild.inter = (data[0] & 0x20) != 0;
  s.rebuild.temporalRef = data[0];
  s.primed = (data[0] & 0x40) != 0;
  std::vector<H263PlusPacket> packets;
  uint16_t seq = 0;
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = size_t(data[at + 1] << 8 | data[at + 2]) % 2048;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    H263PlusPacket p{};
    uint32_t header = 0;
    if (H263Plus_ReadPacket(data + at, uint32_t(n), &p, &header) == kErrNone) {
      Check(header + p.plen + p.bitsLength == n && p.bitsLength >= 1);
      seq = uint16_t(seq + ((flags & 1) ? 2 : 1));
      p.seq = seq;
      packets.push_back(p);
    }
    at += n;
  }
  Output out;
  H263Plus_Rebuild(&s, packets.data(), packets.size(), 0, &out);
  Check(!out.open());
  return 0;
}
