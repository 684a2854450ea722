// From datagram to sample record through the whole receive path: pool
// message blocks enter the RTP component through its network endpoint (a
// network component of the benchmark's own hands them on, as the UDP
// component does), pass the session, the receive stream and its sequencer,
// reach a reassembler over the real base (found through the real payload
// map) and leave as sample records at (a) a counting null stream handler or
// (b) the base stream handler, drained by Idle. Per-packet mode (160 and
// 1200 bytes, zero copy) and frame mode (8 packets of 1200 bytes per
// frame, one copy), in order, with 1 % loss and reordered (each window of 4
// packets arrives shuffled); beside a bare receiver in the same binary that
// does the same work without components, pool or host: the datagram copied
// into a slot, the header parsed, the order restored through a ring, and
// per packet (or per frame, after one copy) a sample handed to a counter.
//
// Virtual time: the host clock is manual and moves on 1/60 s every 8
// packets, so a gap is given up as in a live stream (buffer 500 ms).
// Counters: component dispatches, pool allocations and samples per packet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/rtp_messages.h"

namespace {

constexpr FourCC kNullHandler = FCC("bnul");
constexpr FourCC kPassThrough = FCC("bpas");
constexpr FourCC kBenchNet = FCC("bnet");
// Media ticks per second. A frame moves the timestamp on by 3000 ticks, so the stream runs at 30
// frames a second by its own timestamps.
constexpr uint32_t kScale = 90000;
constexpr int kPacketsPerTick = 8;
constexpr uint64_t kMicrosPerTick = 16667;
constexpr uint32_t kBufferTime = 45000;  // 500 ms

enum class Arrival { InOrder, Loss1, Reordered };

// Shared by both receivers: Null_Queue and CountSample add to it, and RunPath and RunBare reset it
// before their timed loop, so one run's figures never reach the next.
struct Counts {
  uint64_t samples = 0;
  uint64_t lost = 0;
};
Counts gCounts;

// Looked up by name in Start, which fails if any of the three is missing. RunPath can therefore
// call them unchecked, but only after Start has returned true.
decltype(&LumaroHost_ComponentCallCount) gCallCount = nullptr;
decltype(&LumaroHost_AdvanceClock) gAdvance = nullptr;
decltype(&LumaroHost_SetManualClock) gManual = nullptr;

// ---------------------------------------------------------------------------
// (a) The null handler: counts every sample and gives its data back at once.
// ---------------------------------------------------------------------------
struct NullRecord {
  ComponentRecordHeader h;
};
ComponentResult Null_Open(NullRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(NullRecord), &r);
}
ComponentResult Null_Close(NullRecord* r) { return CloseRecord(&r->h); }
// A lost chunk is counted apart, so samples_per_packet covers only samples without that flag. The
// release call, where the sample has one, comes last because the record must not be used once its
// data has gone back.
ComponentResult Null_Queue(NullRecord*, SampleRecord* s, uint32_t*) {
  if (s->flags & kSampleLostChunk) ++gCounts.lost;
  else ++gCounts.samples;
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
        SelectorRow{kSHFlushSelect, AcceptedEntry()},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
}

// ---------------------------------------------------------------------------
// The payload reassembler over the real base: Initialize only.
// ---------------------------------------------------------------------------
uint32_t gCapabilities = kRssmPerPacket;
// Like gCapabilities, read by Pass_Initialize when the reassembler is set up. RunPath must
// therefore assign both before the session is created and the first packet is sent.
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
// Sets the mode and asks the base, reached through the delegate, for the stream handler under
// test. Both choices come from globals, because the RTP component opens this instance and the
// benchmark has no call of its own into it.
ComponentResult Pass_Initialize(PassRecord* r, const RTPRssmInitRecord*) {
  RssmSetCapabilities(r->h.delegate, gCapabilities, 0xFFFFFFFF);
  // The first four bytes hold the big-endian size 16, equal to the length passed: 4 + 10 + 2
  // bytes. The literal is split because a hex escape takes in every hex digit after it, and the b
  // and e of the text would otherwise join \x10.
  Handle d = HostHandleFromBytes("\0\0\0\x10" "benchxxxxx\0\1", 16);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, gHandlerType, d, kScale, nullptr);
  // The error is kept in err and returned afterwards, so the handle is freed on success and
  // failure alike.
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

// ---------------------------------------------------------------------------
// The network component: links to the RTP component's network side and
// hands it the benchmark's datagrams; drops what the component sends.
// ---------------------------------------------------------------------------
uint32_t gNetEndpoint = 0;
struct NetRecord {
  ComponentRecordHeader h;
};
ComponentResult Net_Open(NetRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(NetRecord), &r);
}
ComponentResult Net_Close(NetRecord* r) { return CloseRecord(&r->h); }
// Zero means that no endpoint has been recorded yet. Later attachments leave the first id in
// place, so RunPath has to clear it before each run or packets would go to the endpoint of an
// earlier session.
ComponentResult Net_Attach(NetRecord*, uint32_t id, uint32_t, uintptr_t* refcon) {
  if (gNetEndpoint == 0) gNetEndpoint = id;  // the RTP half's, linked first
  if (refcon) *refcon = 0;
  return 0;
}
// The chain belongs to the receiver here, so it is freed even though its content is ignored;
// otherwise the pool would lose blocks with each packet the RTP component sends.
ComponentResult Net_Data(NetRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
ComponentResult Net_Control(NetRecord*, LMSEndpointInfo*, uint32_t, uintptr_t, uint32_t) {
  return kErrStreamUnsupported;
}
ComponentResult NetDispatch(ComponentParameters* p, void* s) {
  static constexpr auto kTable = MakeSelectorTable<6>([] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Net_Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Net_Close, 0xF0)},
        SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(Net_Attach, 0x3FF0)},
        SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Net_Data, 0xFF0)},
        SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Net_Control, 0xFFF0)},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
}

// ---------------------------------------------------------------------------
// The conductor's side (the sink): answers the source's arrival with
// prepare and play, as the receive conductor does.
// ---------------------------------------------------------------------------
uint32_t gClientEndpoint = 0;
// Set from the connection result in Client_Control and polled by RunPath, which sends nothing
// until it is true.
bool gOpened = false;
// The handler the RTP component reports once a stream exists. It stays zero until then, so send
// tests it before idling and RunPath gives up if the warm-up has not filled it.
ComponentInstance gHandler = 0;

ComponentResult Client_Data(lmsbench::SinkRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
// Runs inside the library's calls, during session setup and while packets are sent. It records the
// two results RunPath waits for and starts each new source, replying through gClientEndpoint,
// which must be set before the session is created.
ComponentResult Client_Control(lmsbench::SinkRecord*, LMSEndpointInfo*, uint32_t code, uintptr_t data, uint32_t) {
  if (code == kRTPMsgConnectionsOpened) gOpened = reinterpret_cast<const RTPConnectionResult*>(data)->result == 0;
  if (code == kRTPMsgStreamHandler) gHandler = reinterpret_cast<const RTPStreamHandlerRecord*>(data)->handler;
  if (code == kRTPMsgSourceAttached) {
    const auto* a = reinterpret_cast<const RTPSourceAttachedRecord*>(data);
    // Prepare goes out before play for the same stream id, both with the same buffer time. The two
    // records live on this stack frame, so they are valid only during the send call.
    RTPPrepareRecord prepare{a->streamId, kBufferTime};
    LMSSendControlToPeer(gClientEndpoint, kRTPMsgPrepare, reinterpret_cast<uintptr_t>(&prepare), sizeof prepare);
    // Value-initialised, so the fields not assigned below are zero.
    RTPPlayRecord play{};
    play.streamId = a->streamId;
    play.syncKind = 3;
    play.bufferTime = kBufferTime;
    LMSSendControlToPeer(gClientEndpoint, kRTPMsgPlay, reinterpret_cast<uintptr_t>(&play), sizeof play);
  }
  return 0;
}

Component gPass = 0;

// The static local runs the setup once per process and keeps its result. The benchmark library may
// call a benchmark function several times, and registering the components again each time would
// pile up duplicates. A failure is kept too, so later runs are skipped with the same error.
bool Start() {
  static const bool ok = [] {
    if (!lmsbench::StartLibraryWithSink<&Client_Data, &Client_Control>()) return false;
    // RTLD_NOLOAD gives a handle only to a library that is already loaded, so the library has to
    // be started first. The functions found then act on that same running instance and not on a
    // second copy.
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto reg = reinterpret_cast<decltype(&LumaroHost_RegisterComponent)>(dlsym(host, "LumaroHost_RegisterComponent"));
    auto pub = reinterpret_cast<decltype(&LumaroHost_SetPublicResource)>(dlsym(host, "LumaroHost_SetPublicResource"));
    gCallCount = reinterpret_cast<decltype(gCallCount)>(dlsym(host, "LumaroHost_ComponentCallCount"));
    gAdvance = reinterpret_cast<decltype(gAdvance)>(dlsym(host, "LumaroHost_AdvanceClock"));
    gManual = reinterpret_cast<decltype(gManual)>(dlsym(host, "LumaroHost_SetManualClock"));
    if (!reg || !pub || !gCallCount || !gAdvance || !gManual) return false;
    const ComponentDescription n{kStreamHandlerType, kNullHandler, 0, 0, 0};
    const ComponentDescription p{kReassemblerType, kPassThrough, 0, 0, 0};
    const ComponentDescription net{kBenchNet, kBenchNet, 0, 0, 0};
    if (!reg(&n, &NullDispatch, "null handler", 1) || !reg(&net, &NetDispatch, "bench network", 1)) return false;
    // Kept because the resource below is attached to this registered component. The name in it has
    // to match the one RunPath maps to payload type 96, or the pass-through would not be chosen
    // for the stream.
    gPass = reg(&p, &PassDispatch, "pass-through", 1);
    // What it serves: the encoding name "BNCH" {1 property ('loss' 1),
    // match by name, number 0, the name}.
    const uint8_t rsmi[28] = {0, 0, 0, 1, 'l', 'o', 's', 's', 0, 0, 0, 1, 0, 0, 0, 2,
                              0, 0, 0, 0, 'B', 'N', 'C', 'H', 0, 0, 0, 0};
    return gPass != 0 && pub(gPass, kReassemblerInfoResource, 1, rsmi, int32_t(sizeof rsmi));
  }();
  return ok;
}

// The counters only grow over the life of the process, so a single reading says little. RunPath
// takes one before and one after the timed loop and reports the difference.
uint64_t PoolAllocations() {
  uint64_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->allocations;
  return n;
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------
std::vector<uint8_t> Template(size_t payload) {
  // A 12-byte RTP header and a payload of constant filler. Byte 0 says version 2 with no padding,
  // extension or contributing sources, and byte 1 is payload type 96. The source id in bytes 8 to
  // 11 becomes 0x11225A5A, its last two bytes being filler, and stays the same for all packets, so
  // they form one stream.
  std::vector<uint8_t> p(12 + payload, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  p[8] = 0x11;
  p[9] = 0x22;
  return p;
}

// Rewrites bytes 1 to 7 in network order and leaves the version byte, source id and payload alone,
// so one buffer serves for every packet. With the marker, byte 1 becomes 0x80 | 96 = 0xE0.
void Stamp(uint8_t* p, uint16_t seq, uint32_t ts, bool marker) {
  p[1] = uint8_t((marker ? 0x80 : 0) | 96);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
}


// One lap of arrivals: packet numbers in arrival order.
std::vector<uint32_t> Schedule(size_t count, Arrival arrival) {
  // The fixed seed gives the same order on every call, so the component path and the bare receiver
  // meet the same losses and the same shuffles.
  std::vector<uint32_t> order;
  std::mt19937 rng(7);
  std::bernoulli_distribution drop(0.01);
  for (uint32_t i = 0; i < count; ++i) {
    // Packet 0 is never dropped: it opens the stream, and the bare receiver starts out expecting
    // number 0. A dropped packet is simply missing from the order, so its number shows up as a
    // gap.
    if (arrival == Arrival::Loss1 && i > 0 && drop(rng)) continue;
    order.push_back(i);
  }
  if (arrival == Arrival::Reordered) {
    // Windows are 4 to 7, 8 to 11 and so on, and the first four packets stay in order. A packet
    // never leaves its window, so it moves by at most three places.
    for (size_t i = 4; i + 4 <= order.size(); i += 4) std::shuffle(order.begin() + long(i), order.begin() + long(i + 4), rng);
  }
  return order;
}

// Exactly the 16-bit sequence space, so the number after 65535 is 0 and a new lap continues the
// old one without a jump. It is also a multiple of 8, so no frame is split between laps.
constexpr size_t kLap = 1 << 16;

// ---------------------------------------------------------------------------
// The path through the components
// ---------------------------------------------------------------------------
void RunPath(benchmark::State& state, bool baseHandler, Arrival arrival) {
  if (!Start()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const size_t payload = size_t(state.range(0));
  const uint32_t perFrame = uint32_t(state.range(1));
  // One packet per frame selects per-packet mode; otherwise the reassembler works in frame mode
  // and reports losses.
  gCapabilities = perFrame == 1 ? kRssmPerPacket : kRssmReportLoss;
  gHandlerType = baseHandler ? kStreamHandlerBaseSubtype : kNullHandler;
  gManual(true, 1'000'000'000);
  gNetEndpoint = 0;
  gOpened = false;
  gHandler = 0;

  ComponentInstance net = 0, rtp = 0, map = 0;
  HostOpenDefaultComponent(kBenchNet, kBenchNet, &net);
  HostOpenDefaultComponent(FCC("rtp "), FCC("rtp "), &rtp);
  HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map);
  PayloadMapInitialize(map, 0);
  PayloadMapAddMapping(map, 96, "BNCH", kScale, 1, nullptr);
  lmsbench::SinkLink link;
  if (!net || !rtp || !map || !link.Link(rtp)) {
    state.SkipWithError("components did not open");
    return;
  }
  // Set before the create message is sent, since Client_Control replies through it.
  gClientEndpoint = link.sinkEndpoint;
  HostTimeBase tb = HostTimeBaseCreate();
  HostTimeBaseSetTimeValue(tb, 0, HostTimeScale(kScale));
  // Rate 0 keeps the time base still. It moves only when send sets it to a packet's timestamp, so
  // real time has no part in the result.
  HostTimeBaseSetRate(tb, 0);
  // Hands the benchmark's own network component to the session as its transport. The create record
  // only points to this one, so comp has to outlive the create call.
  RTPCompTransport comp{};
  comp.type = kRTPCompTransportType;
  comp.totalSize = sizeof comp;
  comp.flags = 1;
  comp.instance = net;
  RTPCreateSessionRecord create{};
  create.transport = &comp;
  create.newContext = 1;
  create.flags = kRTPSessionBind | kRTPSessionReceiver;
  create.timeBase = tb;
  create.timeScale = kScale;
  create.payloadMap = map;
  create.bufferTime = kBufferTime;
  LMSSendControlToPeer(link.sinkEndpoint, kRTPMsgCreateSession, reinterpret_cast<uintptr_t>(&create), sizeof create);
  // Opening need not be finished when the create call returns, so the graph is run until
  // Client_Control sees the result, at most ten times so that a failed session cannot hang the
  // benchmark.
  for (int i = 0; i < 10 && !gOpened; ++i) LMSNotifyEndpointGraph(link.sink);
  if (!gOpened || gNetEndpoint == 0) {
    state.SkipWithError("the session did not open");
    return;
  }

  const std::vector<uint32_t> order = Schedule(kLap, arrival);
  std::vector<uint8_t> packet = Template(payload);
  uint32_t lap = 0;
  size_t at = 0;
  uint64_t packets = 0;
  auto send = [&](uint32_t index) {
    // Laps follow each other in numbering and time, as one long stream.
    const uint64_t n = uint64_t(lap) * kLap + index;
    // With 8 packets per frame, n = 17 gives frame 2 and timestamp 6000, and n = 23 is the last of
    // that frame and carries the marker. With one packet per frame every packet is marked. The
    // product wraps at 32 bits, as RTP timestamps do.
    const uint32_t ts = uint32_t(n / perFrame) * 3000;
    const bool marker = n % perFrame + 1 == perFrame;
    Stamp(packet.data(), uint16_t(n), ts, marker);
    // Each packet gets a new block, so this allocation is part of pool_allocs_per_packet. After
    // LMSSendToPeer the block belongs to the receiving side and is not touched here again.
    MsgBlock* b = MsgBlock_New(uint32_t(packet.size()));
    std::memcpy(b->wptr, packet.data(), packet.size());
    b->wptr += packet.size();
    LMSSendToPeer(gNetEndpoint, b);
    // Virtual time moves only here. The 500 ms buffer is used up after about 30 ticks, or 240
    // packets, and that is the scale on which a missing packet is waited for. The graph is run
    // after the clock has moved, so that it sees the new time.
    if (++packets % kPacketsPerTick == 0) {
      gAdvance(kMicrosPerTick);
      LMSNotifyEndpointGraph(link.sink);
      if (baseHandler && gHandler) {
        // The time base and the idle call get the same time, the timestamp of the packet just
        // sent, so the handler's clock keeps up with what has been queued.
        HostTimeBaseSetTimeValue(tb, int64_t(ts), HostTimeScale(kScale));
        const int64_t t = int64_t(ts);
        uint32_t out = 0;
        StreamHandlerIdle(gHandler, &t, 0, &out);
      }
    }
  };
  // The first packets set the stream up (link, handler); not timed.
  for (; at < 64; ++at) send(order[at]);
  // The handler appears only as a result of the packets sent above, so this is the earliest point
  // at which it can be checked and, for the base handler, set playing.
  if (gHandler == 0) {
    state.SkipWithError("no stream handler");
    return;
  }
  if (baseHandler) {
    CallComponentSelector(gHandler, kSHSetOptionsSelect, kSHOptionScheduling, uint32_t(0x1F));
    StreamHandlerSetRate(gHandler, kFixed1);
    StreamHandlerSetPlayMode(gHandler, kSHPlayPlaying, nullptr);
  }
  gCounts = Counts{};
  const uint64_t poolBefore = PoolAllocations();
  const uint64_t callsBefore = gCallCount();
  // The 64 warm-up packets are a whole number of ticks, so starting again from zero leaves the
  // tick rhythm as it was.
  packets = 0;
  for (auto _ : state) {
    send(order[at]);
    // The order is shorter than kLap when packets are dropped, so its own size ends the lap. The
    // numbering still moves on by a full kLap, which keeps the gaps where they were.
    if (++at == order.size()) {
      at = 0;
      ++lap;
    }
  }
  // Counts packets actually sent, so dropped ones are not in the divisor. The fallback to 1 avoids
  // dividing by zero.
  const double n = double(packets ? packets : 1);
  state.SetItemsProcessed(int64_t(packets));
  state.counters["dispatches_per_packet"] = double(gCallCount() - callsBefore) / n;
  state.counters["pool_allocs_per_packet"] = double(PoolAllocations() - poolBefore) / n;
  state.counters["samples_per_packet"] = double(gCounts.samples) / n;
  state.counters["lost_per_packet"] = double(gCounts.lost) / n;
  // The link to the RTP component goes first, while the map, network component and time base that
  // the session was given still exist.
  LMSDisposeEndpoint(link.sinkEndpoint, 0);
  link.sinkEndpoint = 0;
  link.component = 0;
  HostCloseComponent(map);
  HostCloseComponent(net);
  HostTimeBaseDispose(tb);
  // Gives the host its own clock back, as the manual setting is shared by the whole process.
  gManual(false, 0);
}

// ---------------------------------------------------------------------------
// The bare receiver
// ---------------------------------------------------------------------------
struct BareSample {
  // Points into the ring slot or the frame buffer, both of which are used again, so it is valid
  // only during the sink call. Null with size 0 when the sample is lost.
  const uint8_t* data;
  size_t size;
  int64_t time;
  bool lost;
};
using BareSink = void (*)(const BareSample&);
// Kept out of line and called through a volatile pointer in RunBare, so each sample costs a real
// indirect call that the optimiser cannot fold into the loop.
[[gnu::noinline]] void CountSample(const BareSample& s) {
  benchmark::DoNotOptimize(s.data);
  if (s.lost) ++gCounts.lost;
  else ++gCounts.samples;
}

void RunBare(benchmark::State& state, Arrival arrival) {
  // Divides 65536 evenly, so slots stay consecutive when the sequence number wraps: 65535 uses
  // slot 1023 and 0 uses slot 0.
  constexpr size_t kSlots = 1024;
  const size_t payload = size_t(state.range(0));
  const uint32_t perFrame = uint32_t(state.range(1));
  std::vector<uint8_t> packet = Template(payload);
  const size_t bytes = packet.size();
  std::vector<uint8_t> ring(kSlots * bytes);
  // One flag per slot, set while a packet waits there and cleared just before it is taken, so no
  // packet is delivered twice.
  std::vector<uint8_t> present(kSlots, 0);
  std::vector<uint8_t> frame(payload * perFrame);
  const std::vector<uint32_t> order = Schedule(kLap, arrival);
  volatile BareSink sink = &CountSample;
  uint32_t lap = 0;
  size_t at = 0;
  uint16_t next = 0;
  uint32_t lastTs = 0;
  size_t frameBytes = 0;
  bool frameBroken = false;
  uint64_t packets = 0, sinceTick = 0;
  gCounts = Counts{};
  // Gets packets in sequence order only. It passes each one on where it lies, or gathers payloads
  // until the marker.
  auto take = [&](const uint8_t* p) {
    const size_t header = 12 + 4 * size_t(p[0] & 15);
    const uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    if (perFrame == 1) {
      sink(BareSample{p + header, bytes - header, int64_t(ts), false});
      return;
    }
    // Bytes left over under another timestamp mean the last frame's marker never came. That frame
    // is reported as lost and the buffer starts again, so it never holds more than perFrame
    // payloads and the copy below stays within frame.
    if (ts != lastTs && frameBytes) {
      sink(BareSample{nullptr, 0, int64_t(lastTs), true});  // a frame without its marker
      frameBytes = 0;
    }
    lastTs = ts;
    std::memcpy(frame.data() + frameBytes, p + header, bytes - header);
    frameBytes += bytes - header;
    // The marker closes the frame. A whole one goes out with its bytes, 9600 for 8 packets of
    // 1200, and a broken one as a lost sample without data.
    if (p[1] & 0x80) {
      sink(BareSample{frameBroken ? nullptr : frame.data(), frameBroken ? 0 : frameBytes, int64_t(ts), frameBroken});
      frameBytes = 0;
      frameBroken = false;
    }
  };
  for (auto _ : state) {
    const uint64_t n = uint64_t(lap) * kLap + order[at];
    Stamp(packet.data(), uint16_t(n), uint32_t(n / perFrame) * 3000, n % perFrame + 1 == perFrame);
    const uint16_t seq = uint16_t(n);
    uint8_t* slot = &ring[(seq % kSlots) * bytes];
    std::memcpy(slot, packet.data(), bytes);  // the datagram read
    if ((slot[0] & 0xC0) == 0x80) {
      // The signed 16-bit difference keeps order across the wrap: with next at 65534, number 1
      // gives 3 and is kept, while 65534 arriving when next is 1 gives -3 and is ignored as late.
      if (int16_t(seq - next) >= 0) present[seq % kSlots] = 1;
      // Delivers everything that is now in sequence. If 4 is expected and 6, 4, 5, 7 arrive, then
      // 6 waits, 4 goes out alone, 5 releases 6 as well, and 7 follows at once.
      while (present[next % kSlots]) {
        present[next % kSlots] = 0;
        take(&ring[(next % kSlots) * bytes]);
        ++next;
      }
    }
    // A gap given up after a tick's worth of later packets.
    if (++sinceTick == 64 && !present[next % kSlots]) {
      // Skips to the nearest waiting packet among the next 63, and stays put if there is none. The
      // check falls on every 64th arrival, which is the end of a shuffle window, so reordering
      // alone never makes it give up a packet.
      for (uint16_t k = 1; k < 64; ++k) {
        if (present[uint16_t(next + k) % kSlots]) {
          next = uint16_t(next + k);
          frameBroken = true;
          // One lost sample stands for the whole gap, however many packets it spans. In frame mode
          // the loss is reported by take instead, through frameBroken.
          if (perFrame == 1) sink(BareSample{nullptr, 0, 0, true});
          break;
        }
      }
      while (present[next % kSlots]) {
        present[next % kSlots] = 0;
        take(&ring[(next % kSlots) * bytes]);
        ++next;
      }
    }
    // The count starts again whether or not a gap was found, so the checks come at a fixed spacing
    // and do not depend on when a gap began.
    if (sinceTick == 64) sinceTick = 0;
    ++packets;
    if (++at == order.size()) {
      at = 0;
      ++lap;
    }
    // Makes the writes to the ring and the frame count as observable, so the copies cannot be
    // optimised away.
    benchmark::ClobberMemory();
  }
  const double d = double(packets ? packets : 1);
  state.SetItemsProcessed(int64_t(packets));
  state.counters["samples_per_packet"] = double(gCounts.samples) / d;
  state.counters["lost_per_packet"] = double(gCounts.lost) / d;
}

void BM_Bare(benchmark::State& s) { RunBare(s, Arrival::InOrder); }
void BM_BareLoss1(benchmark::State& s) { RunBare(s, Arrival::Loss1); }
void BM_BareReordered(benchmark::State& s) { RunBare(s, Arrival::Reordered); }
void BM_ToNullHandler(benchmark::State& s) { RunPath(s, false, Arrival::InOrder); }
void BM_ToNullHandlerLoss1(benchmark::State& s) { RunPath(s, false, Arrival::Loss1); }
void BM_ToNullHandlerReordered(benchmark::State& s) { RunPath(s, false, Arrival::Reordered); }
void BM_ToBaseHandler(benchmark::State& s) { RunPath(s, true, Arrival::InOrder); }
void BM_ToBaseHandlerLoss1(benchmark::State& s) { RunPath(s, true, Arrival::Loss1); }
void BM_ToBaseHandlerReordered(benchmark::State& s) { RunPath(s, true, Arrival::Reordered); }

// Arguments: payload bytes, packets per frame (1: per-packet mode).
#define LMS_RECEIVE_ARGS ->Args({160, 1})->Args({1200, 1})->Args({1200, 8})
// Grouped by arrival pattern with the bare receiver first, so each group's output shows the
// baseline next to the two component paths under the same conditions.
BENCHMARK(BM_Bare) LMS_RECEIVE_ARGS;
BENCHMARK(BM_ToNullHandler) LMS_RECEIVE_ARGS;
BENCHMARK(BM_ToBaseHandler) LMS_RECEIVE_ARGS;
BENCHMARK(BM_BareLoss1) LMS_RECEIVE_ARGS;
BENCHMARK(BM_ToNullHandlerLoss1) LMS_RECEIVE_ARGS;
BENCHMARK(BM_ToBaseHandlerLoss1) LMS_RECEIVE_ARGS;
BENCHMARK(BM_BareReordered) LMS_RECEIVE_ARGS;
BENCHMARK(BM_ToNullHandlerReordered) LMS_RECEIVE_ARGS;
BENCHMARK(BM_ToBaseHandlerReordered) LMS_RECEIVE_ARGS;

}  // namespace

BENCHMARK_MAIN();
