// Payload reassembly of real streams: H.264 at 1280x720 (FU-A, from
// GStreamer's x264enc and rtph264pay), AAC (mpeg4-generic AAC-hbr from
// rtpmp4gpay) and, in the framework's own generic payload format (which
// no sender here speaks), the same H.264 stream's payloads carried as
// frames over several packets with the description in band on the first
// one, recorded once on 127.0.0.1 when the benchmark starts, then
// replayed over and over (sequence numbers and timestamps carried on)
// through the real reassemblers and base into a null stream handler. The
// baseline in the same run is a bare copy of the same bytes: each packet's
// RTP header parsed and its payload copied into a frame buffer. Items are
// packets; counters give frames and the cost per frame.
#include <benchmark/benchmark.h>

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
#include "rtp/reassemblers/h264_reassembler.h"
#include "rtp/reassemblers/lumaro_reassembler.h"
#include "rtp/reassemblers/mp4a_reassembler.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/peers/rtp_senders.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

uint64_t gSamples = 0;

// The null stream handler: takes every sample and gives its data back.
struct NullRecord {
  ComponentRecordHeader h;
};
ComponentResult Null_Open(NullRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(NullRecord), &r);
}
ComponentResult Null_Close(NullRecord* r) { return CloseRecord(&r->h); }
ComponentResult Null_Queue(NullRecord*, SampleRecord* s, uint32_t*) {
  ++gSamples;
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

ComponentResult Sink_Data(lmsbench::SinkRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
ComponentResult Sink_Control(lmsbench::SinkRecord*, LMSEndpointInfo*, uint32_t, uintptr_t, uint32_t) { return 0; }

bool Start() {
  static const bool ok = [] {
    if (!lmsbench::StartLibraryWithSink<&Sink_Data, &Sink_Control>()) return false;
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

// A sender run once: its datagrams in arrival order.
Packets Record(const std::string& pipeline) {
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

const Packets& H264Packets() {
  static const Packets p = Record(
      "videotestsrc num-buffers=60 pattern=smpte horizontal-speed=4 ! "
      "video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=3000 threads=1 ! "
      "video/x-h264,stream-format=byte-stream ! rtph264pay config-interval=-1 pt=96 ! "
      "udpsink host=127.0.0.1 port={PORT} sync=false");
  return p;
}

const Packets& AacPackets() {
  static const Packets p = Record(
      "audiotestsrc num-buffers=200 wave=sine freq=440 ! audio/x-raw,rate=44100,channels=2 ! "
      "voaacenc bitrate=64000 ! rtpmp4gpay pt=96 ! udpsink host=127.0.0.1 port={PORT} sync=false");
  return p;
}

std::string BE16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string TLV(const char* type, const std::string& data) { return BE16(uint32_t(data.size())) + type + data; }

// A 'vide' description for the generic payload format: media type, time
// scale and a big-endian 'avc1' image description of 1280x720.
std::string GenericVideoDescription() {
  std::string name(32, '\0');
  const std::string image = BE32(86) + "avc1" + std::string(6, '\0') + BE16(0) + BE16(0) + BE16(0) + BE32(0) + BE32(0) +
                            BE32(512) + BE16(1280) + BE16(720) + BE32(72 << 16) + BE32(72 << 16) + BE32(0) + BE16(1) +
                            name + BE16(24) + BE16(0xFFFF);
  return BE32(FCC("vide")) + BE32(90000) + TLV("sd", image);
}

// The H.264 stream's packets with their payloads in the generic format:
// one sample over several packets (ending at the marker), the description
// section on the first packet.
const Packets& GenericPackets() {
  static const Packets p = [] {
    Packets out;
    const std::string description = GenericVideoDescription();
    for (const auto& h : H264Packets()) {
      if (h.size() <= 12) continue;
      const bool first = out.empty();
      std::string header;
      header += char((first ? 1 : 0) | (3 << 2));
      header += '\0';
      header += BE16(0x8001);
      if (first) {
        std::string section = std::string(1, char(0x30)) + '\0' + BE16(uint32_t(description.size() + 4)) + description;
        section.resize((section.size() + 3) & ~size_t(3), '\0');
        header += section;
      }
      std::vector<uint8_t> packet(h.begin(), h.begin() + 12);
      packet.insert(packet.end(), header.begin(), header.end());
      packet.insert(packet.end(), h.begin() + 12, h.end());
      out.push_back(std::move(packet));
    }
    return out;
  }();
  return p;
}

uint32_t Timestamp(const uint8_t* p) { return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]; }

// The recording as one endless stream: the sequence numbers go on and
// every pass moves the timestamps on by the recording's span.
class Replay {
 public:
  explicit Replay(const Packets& p) : packets_(p) {
    if (!p.empty()) {
      first_ = Timestamp(p.front().data());
      span_ = Timestamp(p.back().data()) - first_ + 3000;
    }
  }
  // The next packet in a new pool block, its time word set.
  MsgBlock* Next() {
    const std::vector<uint8_t>& p = packets_[at_];
    MsgBlock* b = MsgBlock_New(uint32_t(p.size()));
    std::memcpy(b->wptr, p.data(), p.size());
    const uint32_t ts = Timestamp(p.data()) - first_ + pass_ * span_;
    b->wptr[2] = uint8_t(sequence_ >> 8);
    b->wptr[3] = uint8_t(sequence_);
    b->wptr += p.size();
    MsgBlock_SetRtpTime(b, ts);
    ++sequence_;
    if (++at_ == packets_.size()) {
      at_ = 0;
      ++pass_;
    }
    return b;
  }
 private:
  const Packets& packets_;
  size_t at_ = 0;
  uint32_t pass_ = 0;
  uint16_t sequence_ = 1;
  uint32_t first_ = 0, span_ = 0;
};

void Run(benchmark::State& state, const Packets& packets, FourCC subtype, const char* name, uint32_t clock,
         const char* fmtp) {
  if (!Start() || packets.empty()) {
    state.SkipWithError("no library, or the sender sent nothing");
    return;
  }
  ComponentInstance map = 0, rssm = 0;
  HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map);
  PayloadMapInitialize(map, 0);
  PayloadMapAddMapping(map, 96, name, clock, 2, fmtp);
  HostOpenDefaultComponent(kReassemblerType, subtype, &rssm);
  lmsbench::SinkLink link;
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

// The same bytes without components: each packet's header parsed and its
// payload copied into a frame buffer; a frame ends at the marker.
void Bare(benchmark::State& state, const Packets& packets) {
  if (packets.empty()) {
    state.SkipWithError("the sender sent nothing");
    return;
  }
  Replay replay(packets);
  std::vector<uint8_t> frame(1 << 20);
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

void BM_H264Bare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, H264Packets());
}
void BM_H264Reassembly(benchmark::State& state) {
  Run(state, H264Packets(), kH264RssmSubType, "H264", 90000, "packetization-mode=1");
}
void BM_AacBare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, AacPackets());
}
void BM_AacReassembly(benchmark::State& state) {
  Run(state, AacPackets(), kMp4aRssmSubType, "mpeg4-generic", 44100,
      "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3");
}
void BM_GenericBare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, GenericPackets());
}
void BM_GenericReassembly(benchmark::State& state) {
  Run(state, GenericPackets(), kLumaroRssmSubType, "X-LUMARO", 90000, nullptr);
}

BENCHMARK(BM_H264Bare);
BENCHMARK(BM_H264Reassembly);
BENCHMARK(BM_AacBare);
BENCHMARK(BM_AacReassembly);
BENCHMARK(BM_GenericBare);
BENCHMARK(BM_GenericReassembly);

}  // namespace

BENCHMARK_MAIN();
