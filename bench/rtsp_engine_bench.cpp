// Interleaved media through the RTSP message engine's receive side, beside
// a bare frame splitter over the same deliveries in the same run.
//
// The stream is '$' frames of 1400-byte RTP packets (a reply among them
// now and then), delivered in three shapes: 1600-byte blocks as the TCP
// component reads them (frames cross block ends), 64 KiB chunks as the
// tunnel may hand them on (about 45 frames each), and 1-byte trickles.
// Both sides get each delivery as a message block and copy every frame's
// payload into a new block, as the session does before routing it to the
// media conductor. The baseline keeps a byte vector with a read offset and
// knows nothing but '$' frames. Figures: frames per second, and the
// engine's time per frame over the baseline's (the ratio).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "control/rtsp_engine.h"
#include "core/msgblock.h"

namespace {

constexpr size_t kPayload = 1400;
constexpr size_t kFrames = 2000;

std::string MakeStream() {
  std::string s;
  std::string packet(kPayload, 'p');
  packet[0] = char(0x80);
  packet[1] = 96;
  for (size_t i = 0; i < kFrames; ++i) {
    s += '$';
    s += char(i % 4 == 0 ? 2 : 0);
    s += char(kPayload >> 8);
    s += char(kPayload & 0xFF);
    s += packet;
    if (i % 500 == 499) s += "RTSP/1.0 200 OK\r\nCSeq: 99\r\nSession: 1\r\n\r\n";  // matches nothing
  }
  return s;
}

const std::string& Stream() {
  static const std::string s = MakeStream();
  return s;
}

MsgBlock* Block(const char* p, size_t n) {
  MsgBlock* b = MsgBlock_New(uint32_t(n));
  std::memcpy(b->wptr, p, n);
  b->wptr += n;
  return b;
}

uint64_t gFrames = 0;

// The copy the session makes of each frame.
void TakeFrame(const uint8_t* data, uint32_t length) {
  MsgBlock* copy = MsgBlock_New(length ? length : 1);
  std::memcpy(copy->wptr, data, length);
  copy->wptr += length;
  MsgBlock_FreeChain(copy);
  ++gFrames;
}

int32_t OnEvent(int32_t, FourCC code, uintptr_t parameter, uintptr_t) {
  if (code == kRTSPEventInterleaved) {
    const auto* f = reinterpret_cast<const RTSPInterleavedInfo*>(parameter);
    TakeFrame(f->data, f->length);
  }
  return 0;
}

// Only '$' frames, a read offset, one compaction per delivery.
struct BareSplitter {
  std::vector<uint8_t> buffer;
  size_t offset = 0;
  void Receive(MsgBlock* chain) {
    for (MsgBlock* b = chain; b; b = b->cont) buffer.insert(buffer.end(), b->rptr, b->wptr);
    MsgBlock_FreeChain(chain);
    for (;;) {
      const size_t n = buffer.size() - offset;
      const uint8_t* p = buffer.data() + offset;
      if (n < 5) break;
      if (p[0] != '$') {
        // Skip a text reply by its blank line.
        const uint8_t* end = static_cast<const uint8_t*>(memmem(p, n, "\r\n\r\n", 4));
        if (end == nullptr) break;
        offset += size_t(end + 4 - p);
        continue;
      }
      const size_t total = 4 + (size_t(p[2]) << 8 | p[3]);
      if (n < total) break;
      TakeFrame(p + 4, uint32_t(total - 4));
      offset += total;
    }
    buffer.erase(buffer.begin(), buffer.begin() + long(offset));
    offset = 0;
  }
};

template <class Deliver>
void Run(benchmark::State& state, size_t blockSize, Deliver deliver) {
  const std::string& s = Stream();
  gFrames = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < s.size(); at += blockSize) deliver(Block(s.data() + at, std::min(blockSize, s.size() - at)));
  }
  state.SetItemsProcessed(int64_t(gFrames));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

void BM_Engine(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) {
    state.SkipWithError("the library did not start");
    return;
  }
  RTSPEngine* engine = nullptr;
  RTSPEngine_New(&engine);
  RTSPEngine_SetEventProc(engine, &OnEvent, 0);
  Run(state, size_t(state.range(0)), [&](MsgBlock* b) { RTSPEngine_ReceiveData(engine, b); });
  RTSPEngine_Dispose(engine);
}

void BM_Baseline(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) {
    state.SkipWithError("the library did not start");
    return;
  }
  BareSplitter splitter;
  Run(state, size_t(state.range(0)), [&](MsgBlock* b) { splitter.Receive(b); });
}

}  // namespace

BENCHMARK(BM_Baseline)->Arg(1600)->Arg(65536)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine)->Arg(1600)->Arg(65536)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
