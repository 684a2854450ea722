// Payload reassembly of the speech, music and private video formats: AMR
// from GStreamer's amrnbenc and rtpamrpay (recorded once on 127.0.0.1 when
// the benchmark starts), QCELP interleave groups, QDM2 groups and SVQ3
// frames from crafted packets, and SVQ1 frames from ffmpeg's encoder cut
// into one slice per plane (every macroblock walked by the transcoder),
// replayed over and over (sequence numbers and timestamps carried on)
// through the real reassemblers and base into a null stream handler. The
// baseline in the same run is a bare copy of the same bytes: each packet's
// RTP header parsed and its payload copied into a buffer. Items are
// packets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "rtp/reassemblers/amr_reassembler.h"
#include "rtp/reassemblers/qcelp_reassembler.h"
#include "rtp/reassemblers/qdm2_reassembler.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "rtp/reassemblers/sv2_reassembler.h"
#include "rtp/reassemblers/sv3_reassembler.h"
#include "rtp/reassemblers/svq1_transcoder.h"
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

const Packets& AmrPackets() {
  static const Packets p = Record(
      "audiotestsrc num-buffers=300 samplesperbuffer=160 wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! "
      "amrnbenc band-mode=MR122 ! rtpamrpay pt=96 ! udpsink host=127.0.0.1 port={PORT} sync=false");
  return p;
}

std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts, const std::string& payload) {
  const uint8_t header[12] = {0x80,
                              96,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(ts >> 24),
                              uint8_t(ts >> 16),
                              uint8_t(ts >> 8),
                              uint8_t(ts),
                              1,
                              2,
                              3,
                              4};
  std::vector<uint8_t> b(sizeof header + payload.size());
  std::memcpy(b.data(), header, sizeof header);
  if (!payload.empty()) std::memcpy(b.data() + sizeof header, payload.data(), payload.size());
  return b;
}

// Groups of three packets of five full-rate frames each.
const Packets& QcelpPackets() {
  static const Packets p = [] {
    Packets out;
    for (uint16_t n = 0; n < 300; ++n) {
      std::string payload(1, char(2 << 3 | n % 3));
      for (int f = 0; f < 5; ++f) {
        std::string frame(35, char('a' + (n + f) % 26));
        frame[0] = 4;
        payload += frame;
      }
      out.push_back(Rtp(n, uint32_t(n / 3) * 2400 + (n % 3) * 160, payload));
    }
    return out;
  }();
  return p;
}

// Groups of four: a header packet, then three packets of sub-packets for
// 16 superblocks of 300 bytes.
const Packets& Qdm2Packets() {
  static const Packets p = [] {
    // 0xFF, then atoms {length, type, data}: group length 4, the seven
    // codec parameters (big-endian words), the end.
    std::string header = "\xFF";
    header.append({'\x03', '\x02', '\x04', '\x1E', '\x04'});
    for (uint32_t v : {1u, 1u, 22050u, 24000u, 1024u, 256u, 300u})
      for (int shift = 24; shift >= 0; shift -= 8) header.push_back(char(v >> shift));
    header.append({'\x02', '\x00'});
    Packets out;
    for (uint16_t n = 0; n < 400; ++n) {
      const uint32_t ts = uint32_t(n / 4) * 16 * 1024;
      if (n % 4 == 0) {
        out.push_back(Rtp(n, ts, header));
        continue;
      }
      std::string payload;
      for (int k = 0; k < 16; ++k) payload += std::string{char(k), char(20 + n % 4), char(60)} + std::string(60, 'q');
      out.push_back(Rtp(n, ts, payload));
    }
    return out;
  }();
  return p;
}

// Frames of three packets: a sequence header, then one slice unit of two
// packets (about 2 KB a frame).
const Packets& Sv3Packets() {
  static const Packets p = [] {
    Packets out;
    const std::string header = std::string("\x70\x07\xC0\0\0\0", 6);
    for (uint16_t n = 0; n < 300; ++n) {
      const uint32_t ts = uint32_t(n / 3) * 3000;
      std::string payload;
      if (n % 3 == 0) payload = header;
      if (n % 3 == 1) payload = std::string("\x20\x07\x41\x07\xD0\x40", 6) + std::string(1000, 'v');
      if (n % 3 == 2) payload = std::string("\x10\x07", 2) + std::string(1000, 'w');
      std::vector<uint8_t> b = Rtp(n, ts, payload);
      if (n % 3 == 2) b[1] |= 0x80;  // the frame's marker
      out.push_back(b);
    }
    return out;
  }();
  return p;
}

uint32_t Timestamp(const uint8_t* p) {
  return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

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
         const char* fmtp, uint32_t channels = 1) {
  if (!Start() || packets.empty()) {
    state.SkipWithError("no library, or the sender sent nothing");
    return;
  }
  ComponentInstance map = 0, rssm = 0;
  HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map);
  PayloadMapInitialize(map, 0);
  PayloadMapAddMapping(map, 96, name, clock, channels, fmtp);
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

// 320 x 240 SVQ1 frames (one key frame in five), each as three slice
// packets: plane 0 with the frame header, then each chroma plane.
const Packets& Svq1Packets() {
  static const Packets p = [] {
    Packets out;
    char dir[] = "/tmp/svq1_bench_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return out;
    const std::string cmd = std::string("/usr/bin/ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                                        "testsrc=size=320x240:rate=15:duration=2 -c:v svq1 -pix_fmt yuv410p -g 5 "
                                        "-f image2 ") + dir + "/f_%03d.bin >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      uint16_t n = 0;
      for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f_%03d.bin", i);
        std::ifstream in(dir + std::string(name), std::ios::binary);
        if (!in) break;
        const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t end = 0;
        uint32_t type = 0;
        std::vector<size_t> starts;
        if (Svq1_WalkFrame(f.data(), f.size(), 320, 240, &end, &type, &starts) != Svq1Result::kOk) break;
        const size_t planeStart[4] = {0, starts[300], starts[320], end};  // 300 + 20 + 20 macroblocks
        for (int plane = 0; plane < 3; ++plane) {
          const size_t from = planeStart[plane], to = planeStart[plane + 1];
          const size_t firstByte = from / 8, lastByte = (to + 7) / 8;
          // type 0, picture type, size code 6, offset, padding, plane, column 0, row 0, no code group, no
          // checksum, no string, no display, no trailing bytes: 37 bits, then 3 bits of padding.
          const uint64_t h = (uint64_t(type) << 32) | (uint64_t(6) << 29) | (uint64_t(from % 8) << 26) |
                             (uint64_t(lastByte * 8 - to) << 23) | (uint64_t(plane) << 21);
          std::string payload;
          for (int b = 4; b >= 0; --b) payload += char(uint8_t((h << 3) >> (8 * b)));
          payload.append(reinterpret_cast<const char*>(f.data()) + firstByte, lastByte - firstByte);
          std::vector<uint8_t> b = Rtp(n++, uint32_t(i) * 6000, payload);
          if (plane == 2) b[1] |= 0x80;
          out.push_back(b);
        }
      }
    }
    std::filesystem::remove_all(dir);
    return out;
  }();
  return p;
}

void BM_AmrBare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, AmrPackets());
}
void BM_AmrReassembly(benchmark::State& state) {
  Run(state, AmrPackets(), kAmrRssmSubType, "AMR", 8000, "octet-align=1");
}
void BM_QcelpBare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, QcelpPackets());
}
void BM_QcelpReassembly(benchmark::State& state) {
  Run(state, QcelpPackets(), kQcelpRssmSubType, "QCELP", 8000, nullptr);
}
void BM_Qdm2Bare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, Qdm2Packets());
}
void BM_Qdm2Reassembly(benchmark::State& state) {
  Run(state, Qdm2Packets(), kQdm2RssmSubType, "X-QDM2", 22050, nullptr);
}

void BM_Sv3Bare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, Sv3Packets());
}
void BM_Sv3Reassembly(benchmark::State& state) { Run(state, Sv3Packets(), kSv3RssmSubType, "X-SV3V", 90000, nullptr); }

void BM_Svq1Bare(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("no library");
  Bare(state, Svq1Packets());
}
void BM_Svq1Reassembly(benchmark::State& state) {
  Run(state, Svq1Packets(), kSv2RssmSubType, "X-SV2V", 90000, nullptr);
}

BENCHMARK(BM_AmrBare);
BENCHMARK(BM_AmrReassembly);
BENCHMARK(BM_QcelpBare);
BENCHMARK(BM_QcelpReassembly);
BENCHMARK(BM_Qdm2Bare);
BENCHMARK(BM_Qdm2Reassembly);
BENCHMARK(BM_Sv3Bare);
BENCHMARK(BM_Sv3Reassembly);
BENCHMARK(BM_Svq1Bare);
BENCHMARK(BM_Svq1Reassembly);

}  // namespace

BENCHMARK_MAIN();
