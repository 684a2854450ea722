// From RTP packet to sample record: pool message blocks enter the base
// reassembler through its endpoint (as the RTP receive stream hands them
// on) and leave as sample records at (a) a counting null stream handler or
// (b) the base stream handler, drained by Idle. Per-packet mode (160 and
// 1200 bytes, zero copy) and frame mode (8 packets of 1200 bytes per
// frame, one copy), in order and with 1 % loss; beside a bare baseline
// that does the same work without components (parse the header, copy the
// frame's payloads). Counters: pool allocations per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/reassemblers/reassembler_hooks.h"

namespace {

constexpr FourCC kNullHandler = FCC("bnul");
constexpr FourCC kPassThrough = FCC("bpas");

uint64_t gQueued = 0;

// (a) The null handler: takes every sample and gives its data back at once.
struct NullRecord {
  ComponentRecordHeader h;
};
ComponentResult Null_Open(NullRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(NullRecord), &r);
}
ComponentResult Null_Close(NullRecord* r) { return CloseRecord(&r->h); }
ComponentResult Null_Queue(NullRecord*, SampleRecord* s, uint32_t*) {
  ++gQueued;
  if (s->release) s->release(s->releaseRefcon, 0);
  return 0;
}
ComponentResult NullDispatch(ComponentParameters* p, void* s) {
  static constexpr auto kTable = MakeSelectorTable<6>([] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Null_Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Null_Close, 0xF0)},
        SelectorRow{kSHQueueSampleSelect, LMS_ROUTINE(Null_Queue, 0xFF0)},
        SelectorRow{kSHInitializeSelect, AcceptedEntry()},
        SelectorRow{kSHSetEnableSelect, AcceptedEntry()},
        SelectorRow{kSHSetTimeInfoSelect, AcceptedEntry()},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
}

// The payload reassembler over the real base: only Initialize.
uint32_t gCapabilities = kRssmPerPacket;
FourCC gHandlerType = kNullHandler;
struct PassRecord {
  ComponentRecordHeader h;
};
ComponentResult Pass_Open(PassRecord*, ComponentInstance self) {
  void* s = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(PassRecord), &s);
}
ComponentResult Pass_Close(PassRecord* r) { return CloseRecord(&r->h); }
ComponentResult Pass_Target(PassRecord* r, ComponentInstance t) { return Target_StoreAndForward(&r->h, t); }
ComponentResult Pass_Initialize(PassRecord* r, const RTPRssmInitRecord*) {
  RssmSetCapabilities(r->h.delegate, gCapabilities, 0xFFFFFFFF);
  Handle d = HostHandleFromBytes("\0\0\0\x10" "benchxxxxx\0\1", 16);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, gHandlerType, d, 90000, nullptr);
  HostFreeHandle(d);
  return err;
}
ComponentResult PassDispatch(ComponentParameters* p, void* s) {
  static constexpr auto kTable = MakeSelectorTable<6>([] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Pass_Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Pass_Close, 0xF0)},
        SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Pass_Target, 0x3F0)},
        SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Pass_Initialize, 0x3F0)},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Derived, p, s);
}

ComponentResult Sink_Data(lmsbench::SinkRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
ComponentResult Sink_Control(lmsbench::SinkRecord*, LMSEndpointInfo*, uint32_t, uintptr_t, uint32_t) { return 0; }

bool Start() {
  static const bool ok = [] {
    if (!lmsbench::StartLibraryWithSink<&Sink_Data, &Sink_Control>()) return false;
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto reg = reinterpret_cast<decltype(&LumaroHost_RegisterComponent)>(dlsym(host, "LumaroHost_RegisterComponent"));
    const ComponentDescription n{kStreamHandlerType, kNullHandler, 0, 0, 0};
    const ComponentDescription p{kReassemblerType, kPassThrough, 0, 0, 0};
    return reg(&n, &NullDispatch, "null handler", 1) && reg(&p, &PassDispatch, "pass-through", 1);
  }();
  return ok;
}

uint64_t PoolAllocations() {
  uint64_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->allocations;
  return n;
}

std::vector<uint8_t> Template(size_t payload) {
  std::vector<uint8_t> p(12 + payload, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  p[8] = 0x11;
  return p;
}

void Stamp(uint8_t* p, uint16_t seq, uint32_t ts, bool marker) {
  p[1] = uint8_t((marker ? 0x80 : 0) | 96);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
}

// Runs packets of `payload` bytes, `perFrame` to a frame (1: per-packet
// mode), through a reassembler whose handler is the null one or the base
// stream handler (drained by an idle every 8 packets).
void RunPath(benchmark::State& state, bool baseHandler, double loss) {
  if (!Start()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const size_t payload = size_t(state.range(0));
  const uint32_t perFrame = uint32_t(state.range(1));
  gCapabilities = perFrame == 1 ? kRssmPerPacket : kRssmReportLoss;
  gHandlerType = baseHandler ? kStreamHandlerBaseSubtype : kNullHandler;
  ComponentInstance rssm = 0;
  HostOpenDefaultComponent(kReassemblerType, kPassThrough, &rssm);
  lmsbench::SinkLink link;
  if (!link.Link(rssm)) {
    state.SkipWithError("no link");
    return;
  }
  HostTimeBase tb = HostTimeBaseCreate();
  HostTimeBaseSetRate(tb, kFixed1);
  RTPRssmStreamInfo info{1, 96, 0, tb, 90000, 0};
  LMSSendControlToPeer(link.sinkEndpoint, kRssmMsgInitialize, reinterpret_cast<uintptr_t>(&info), sizeof info);
  LMSSendControlToPeer(link.sinkEndpoint, kRssmMsgFirstSequence, 1, 4);
  ComponentInstance handler = 0;
  CallComponentSelector(rssm, kRssmGetStreamHandlerSelect, &handler);
  if (baseHandler) {
    CallComponentSelector(handler, kSHSetOptionsSelect, kSHOptionScheduling, uint32_t(0x1F));
    StreamHandlerSetRate(handler, kFixed1);
    StreamHandlerSetPlayMode(handler, kSHPlayPlaying, nullptr);
  }
  std::vector<uint8_t> packet = Template(payload);
  std::mt19937 rng(7);
  std::bernoulli_distribution drop(loss);
  uint16_t seq = 1;
  uint32_t ts = 0;
  uint64_t packets = 0;
  const uint64_t poolBefore = PoolAllocations();
  gQueued = 0;
  for (auto _ : state) {
    const uint32_t inFrame = uint32_t(packets % perFrame);
    if (inFrame == 0) ts += 3000;
    const bool marker = inFrame + 1 == perFrame;
    Stamp(packet.data(), seq++, ts, marker);
    ++packets;
    if (loss > 0 && drop(rng)) continue;
    MsgBlock* b = MsgBlock_New(uint32_t(packet.size()));
    std::memcpy(b->wptr, packet.data(), packet.size());
    b->wptr += packet.size();
    MsgBlock_SetRtpTime(b, ts);
    LMSSendToPeer(link.sinkEndpoint, b);
    if (baseHandler && (packets & 7) == 0) {
      const int64_t t = int64_t(ts);
      uint32_t out = 0;
      StreamHandlerIdle(handler, &t, kSHIdleOffscreenTime, &out);
    }
  }
  state.SetItemsProcessed(int64_t(packets));
  state.counters["pool_allocs_per_packet"] = double(PoolAllocations() - poolBefore) / double(packets ? packets : 1);
  HostTimeBaseDispose(tb);
}

void BM_ReassemblyToNullHandler(benchmark::State& state) { RunPath(state, false, 0); }
void BM_ReassemblyToBaseHandler(benchmark::State& state) { RunPath(state, true, 0); }
void BM_ReassemblyToNullHandlerLoss1(benchmark::State& state) { RunPath(state, false, 0.01); }

// The baseline: the same packets parsed and, per frame, their payloads
// copied into one buffer and handed to a counter.
void BM_BareBaseline(benchmark::State& state) {
  const size_t payload = size_t(state.range(0));
  const uint32_t perFrame = uint32_t(state.range(1));
  std::vector<uint8_t> packet = Template(payload);
  std::vector<uint8_t> frame(payload * perFrame);
  uint16_t seq = 1;
  uint64_t packets = 0, frames = 0;
  size_t at = 0;
  for (auto _ : state) {
    Stamp(packet.data(), seq++, 0, false);
    const uint8_t* p = packet.data();
    const size_t header = 12 + 4 * size_t(p[0] & 15);
    benchmark::DoNotOptimize(uint16_t(p[2] << 8 | p[3]));
    if (perFrame == 1) {
      benchmark::DoNotOptimize(p + header);  // zero copy: the sample points into the packet
      ++frames;
    } else {
      std::memcpy(frame.data() + at, p + header, packet.size() - header);
      at += packet.size() - header;
      if (++packets % perFrame == 0) {
        benchmark::DoNotOptimize(frame.data());
        at = 0;
        ++frames;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(frames);
}

// Arguments: payload bytes, packets per frame (1: per-packet mode).
BENCHMARK(BM_BareBaseline)->Args({160, 1})->Args({1200, 1})->Args({1200, 8});
BENCHMARK(BM_ReassemblyToNullHandler)->Args({160, 1})->Args({1200, 1})->Args({1200, 8});
BENCHMARK(BM_ReassemblyToBaseHandler)->Args({160, 1})->Args({1200, 1})->Args({1200, 8});
BENCHMARK(BM_ReassemblyToNullHandlerLoss1)->Args({1200, 8});

}  // namespace

BENCHMARK_MAIN();
