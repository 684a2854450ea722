// libFuzzer target: the QCELP interleave groups. The input is a run of
// packets {u8 sequence step, u8 length, bytes}; each is given to the
// stream as an own copy. Every sample is whole 35-byte slots, every copy
// is released exactly once, and none is left after the stream is cleared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/reassemblers/qcelp_payload.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

struct Sink {
  std::vector<uint8_t> sample;
  bool open = false;
  long live = 0;
};
Sink gSink;

uint8_t* Begin(void*, uint32_t size, int64_t) {
  Check(!gSink.open && size > 0 && size % kQcelpSlotBytes == 0);
  gSink.sample.assign(size, 0);
  gSink.open = true;
  return gSink.sample.data();
}
LMSErr End(void*) {
  Check(gSink.open);
  for (size_t at = 0; at < gSink.sample.size(); at += kQcelpSlotBytes) Check(Qcelp_FrameBytes(gSink.sample[at]) != 0);
  gSink.open = false;
  return kErrNone;
}
void Release(void* owner) {
  delete static_cast<std::vector<uint8_t>*>(owner);
  --gSink.live;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QcelpSink sink{nullptr, &Begin, &End, &Release};
  static QcelpStream stream;
  QcelpStream_Init(&stream);
  uint16_t sequence = 0;
  size_t at = 0;
  while (size - at >= 2) {
    sequence = uint16_t(sequence + int8_t(data[at]));
    const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    at += 2;
    auto* copy = new std::vector<uint8_t>(data + at, data + at + n);
    ++gSink.live;
    at += n;
    QcelpStream_Add(&stream, sink, copy, copy->data(), copy->size(), sequence, int64_t(sequence) * 160);
  }
  QcelpStream_Clear(&stream, sink);
  Check(gSink.live == 0 && !gSink.open);
  return 0;
}
