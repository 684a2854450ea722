// What the payload reassembly benchmarks share: recorded packets replayed
// as one endless stream, a null stream handler that takes every sample,
// the library started with it in front of the real handlers, a sender run
// once, and the baseline of a bare copy of the same bytes.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/peers/rtp_senders.h"

namespace lmsbench::rssm {

using Packets = std::vector<std::vector<uint8_t>>;

// Whole samples the null handler took (lost chunks are not counted).
inline uint64_t gSamples = 0;

struct NullRecord {
  ComponentRecordHeader h;
};
inline ComponentResult Null_Open(NullRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(NullRecord), &r);
}
inline ComponentResult Null_Close(NullRecord* r) { return CloseRecord(&r->h); }
inline ComponentResult Null_Queue(NullRecord*, SampleRecord* s, uint32_t*) {
  if (!(s->flags & kSampleLostChunk)) ++gSamples;
  if (s->release) s->release(s->releaseRefcon, 0);
  return 0;
}
template <FourCC kMedia>
ComponentResult Null_ToNative(NullRecord*, Handle h) {
  return SHUtil_DescriptionToNative(kMedia, h);
}
template <FourCC kMedia>
ComponentResult NullDispatch(ComponentParameters* p, void* s) {
  static constexpr auto kTable = MakeSelectorTable<6>([] {
    return std::array{
        SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Null_Open, 0x3F0)},
        SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Null_Close, 0xF0)},
        SelectorRow{kSHQueueSampleSelect, LMS_ROUTINE(Null_Queue, 0xFF0)},
        SelectorRow{kSHDescriptionToNativeSelect, LMS_ROUTINE(Null_ToNative<kMedia>, 0x3F0)},
        SelectorRow{kSHInitializeSelect, AcceptedEntry()},
        SelectorRow{kSHSetEnableSelect, AcceptedEntry()},
        SelectorRow{kSHSetTimeInfoSelect, AcceptedEntry()},
    };
  });
  return ComponentDispatch(kTable.view(), ComponentKind::Base, p, s);
}

inline ComponentResult Sink_Data(SinkRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
inline ComponentResult Sink_Control(SinkRecord*, LMSEndpointInfo*, uint32_t, uintptr_t, uint32_t) { return 0; }

// The library with the sink, and the null handler registered for video
// and sound before the library's own.
inline bool StartWithNullHandlers() {
  static const bool ok = [] {
    if (!StartLibraryWithSink<&Sink_Data, &Sink_Control>()) return false;
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto first = reinterpret_cast<decltype(&LumaroHost_RegisterComponentFirst)>(
        dlsym(host, "LumaroHost_RegisterComponentFirst"));
    if (first == nullptr) return false;
    const ComponentDescription video{kStreamHandlerType, FCC("vide"), 0, 0, 0};
    const ComponentDescription sound{kStreamHandlerType, FCC("soun"), 0, 0, 0};
    return first(&video, &NullDispatch<FCC("vide")>, "null handler", 1) != 0 &&
           first(&sound, &NullDispatch<FCC("soun")>, "null handler", 1) != 0;
  }();
  return ok;
}

// A gst-launch pipeline run once ({PORT}: the capture's port): its
// datagrams in arrival order.
inline Packets RecordGstPipeline(const std::string& pipeline) {
  peers::UdpCapture capture;
  std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
  std::string text = pipeline;
  for (size_t at; (at = text.find("{PORT}")) != std::string::npos;) text.replace(at, 6, std::to_string(capture.port()));
  for (size_t at = 0; at < text.size();) {
    const size_t space = text.find(' ', at);
    const size_t end = space == std::string::npos ? text.size() : space;
    if (end > at) argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  char dir[] = "/tmp/lmsbench-send-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  if (!peers::RunToCompletion(argv, std::string(dir) + "/sender.log", 120000)) return {};
  return capture.Take();
}

inline uint32_t Timestamp(const uint8_t* p) {
  return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

// The recording as one endless stream: the sequence numbers go on and
// every pass moves the timestamps on by the recording's span; with
// dropEvery, every dropEvery-th packet is left out.
class Replay {
 public:
  explicit Replay(const Packets& p, uint32_t dropEvery = 0) : packets_(p), dropEvery_(dropEvery) {
    if (!p.empty()) {
      first_ = Timestamp(p.front().data());
      span_ = Timestamp(p.back().data()) - first_ + 3000;
    }
  }
  // The next packet in a new pool block, its time word set.
  MsgBlock* Next() {
    if (dropEvery_ && ++count_ % dropEvery_ == 0) Advance();
    const std::vector<uint8_t>& p = packets_[at_];
    MsgBlock* b = MsgBlock_New(uint32_t(p.size()));
    std::memcpy(b->wptr, p.data(), p.size());
    const uint32_t ts = Timestamp(p.data()) - first_ + pass_ * span_;
    b->wptr[2] = uint8_t(sequence_ >> 8);
    b->wptr[3] = uint8_t(sequence_);
    b->wptr += p.size();
    MsgBlock_SetRtpTime(b, ts);
    Advance();
    return b;
  }

 private:
  void Advance() {
    ++sequence_;
    if (++at_ == packets_.size()) {
      at_ = 0;
      ++pass_;
    }
  }
  const Packets& packets_;
  uint32_t dropEvery_;
  uint64_t count_ = 0;
  size_t at_ = 0;
  uint32_t pass_ = 0;
  uint16_t sequence_ = 1;
  uint32_t first_ = 0, span_ = 0;
};

// The same bytes without components: each packet's header parsed and its
// payload copied into a frame buffer of frameBytes; a frame ends at the
// marker.
inline void BareCopy(benchmark::State& state, const Packets& packets, size_t frameBytes) {
  if (!StartWithNullHandlers() || packets.empty()) {
    state.SkipWithError("no library, or the sender sent nothing");
    return;
  }
  Replay replay(packets);
  std::vector<uint8_t> frame(frameBytes);
  size_t at = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    MsgBlock* b = replay.Next();
    const uint8_t* p = b->rptr;
    const size_t length = size_t(b->wptr - b->rptr);
    size_t header = 12 + 4 * size_t(p[0] & 15);
    if (p[0] & 0x10) header += 4 + 4 * size_t(p[header + 2] << 8 | p[header + 3]);
    if (at + length - header > frame.size()) at = 0;
    std::memcpy(frame.data() + at, p + header, length - header);
    at += length - header;
    if (p[1] & 0x80) {
      benchmark::DoNotOptimize(frame.data());
      at = 0;
      ++frames;
    }
    MsgBlock_FreeChain(b);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["samples"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// The recording through the reassembler of subtype (payload type 96
// mapped to name, clock, channels and fmtp) and the base into the null
// handler. Items are packets; counters give samples and packets per sample.
inline void RunThroughReassembler(benchmark::State& state, const Packets& packets, FourCC subtype, const char* name,
                                  uint32_t clock, uint32_t channels, const char* fmtp) {
  if (!StartWithNullHandlers() || packets.empty()) {
    state.SkipWithError("no library, or the sender sent nothing");
    return;
  }
  ComponentInstance map = 0, rssm = 0;
  HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map);
  PayloadMapInitialize(map, 0);
  PayloadMapAddMapping(map, 96, name, clock, channels, fmtp);
  HostOpenDefaultComponent(kReassemblerType, subtype, &rssm);
  SinkLink link;
  if (!link.Link(rssm)) {
    state.SkipWithError("no link");
    return;
  }
  HostTimeBase tb = HostTimeBaseCreate();
  RTPRssmStreamInfo info{1, 96, 0, tb, 600, map};
  LMSSendControlToPeer(link.sinkEndpoint, kRssmMsgInitialize, reinterpret_cast<uintptr_t>(&info), sizeof info);
  LMSSendControlToPeer(link.sinkEndpoint, kRssmMsgFirstSequence, 1, 4);
  Replay replay(packets);
  gSamples = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    LMSSendToPeer(link.sinkEndpoint, replay.Next());
    ++sent;
  }
  state.SetItemsProcessed(int64_t(sent));
  state.counters["samples"] = benchmark::Counter(double(gSamples), benchmark::Counter::kIsRate);
  state.counters["packets_per_sample"] = gSamples ? double(sent) / double(gSamples) : 0;
  HostTimeBaseDispose(tb);
  HostCloseComponent(map);
}

}  // namespace lmsbench::rssm
