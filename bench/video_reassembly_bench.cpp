// Video payload reassembly of real streams, recorded once on 127.0.0.1 when
// the benchmark starts and replayed over and over (sequence numbers and
// timestamps carried on) through the real reassemblers and base into a
// null stream handler:
//  - JPEG at 1280x720 from GStreamer's jpegenc and rtpjpegpay, whole;
//  - JPEG at 1280x720 with a restart marker after every MCU row (ffmpeg's
//    encoder, packetized one restart interval per packet), whole and with
//    one packet in a hundred dropped: the repair path;
//  - H.263 at CIF from ffmpeg's RTP muxer in RFC 4629, whole (after the
//    first picture, the base's copy) and with one packet in twenty
//    dropped (the rebuild);
//  - H.263 at CIF from GStreamer's rtph263pay in RFC 2190;
//  - MPEG-4 video at 1280x720 from ffmpeg's RTP muxer, the configuration
//    in band (the leading headers of intra pictures left out).
// The baseline in the same run is a bare copy of the same bytes: each
// packet's RTP header parsed and its payload copied into a frame buffer.
// Items are packets; counters give samples (frames) per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/reassembly_bench_support.h"
#include "core/memory.h"
#include "core/payload_lookup.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/peers/rtp_senders.h"
#include "tests/rtp/reassemblers/jpeg_test_util.h"

namespace {

using lmsbench::rssm::gSamples;
using lmsbench::rssm::Packets;
using lmsbench::rssm::Replay;

bool Start() { return lmsbench::rssm::StartWithNullHandlers(); }

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t space = text.find(' ', at);
    const size_t end = space == std::string::npos ? text.size() : space;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string TempDir() {
  char dir[] = "/tmp/lmsbench-video-XXXXXX";
  return mkdtemp(dir) ? std::string(dir) : std::string();
}

// A sender run once ("{PORT}" is the capture's): its datagrams in arrival
// order.
Packets Record(const std::string& command) {
  peers::UdpCapture capture;
  std::string text = command;
  for (size_t at; (at = text.find("{PORT}")) != std::string::npos;) text.replace(at, 6, std::to_string(capture.port()));
  const std::string dir = TempDir();
  if (dir.empty() || !peers::RunToCompletion(Words(text), dir + "/sender.log", 120000)) return {};
  return capture.Take();
}

const Packets& JpegPackets() {
  static const Packets p = Record(
      "/usr/bin/gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=smpte horizontal-speed=4 ! "
      "video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! jpegenc quality=85 ! rtpjpegpay ! "
      "udpsink host=127.0.0.1 port={PORT} sync=false");
  return p;
}

// ffmpeg's JPEGs with a restart marker after every MCU row, one restart
// interval per packet.
const Packets& JpegRestartPackets() {
  static const Packets p = [] {
    Packets out;
    const std::string dir = TempDir();
    if (dir.empty() ||
        !peers::RunToCompletion(Words("/usr/bin/ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "
                                      "testsrc2=size=1280x720:rate=30 -frames:v 30 -c:v mjpeg -huffman default "
                                      "-pix_fmt yuvj420p -q:v 4 -slices 45 -f image2 " +
                                      dir + "/f_%02d.jpg"),
                                dir + "/ffmpeg.log", 120000))
      return out;
    uint16_t seq = 1;
    for (int i = 1; i <= 30; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f_%02d.jpg", i);
      jpegtest::JpegFile f;
      if (!jpegtest::Parse(peers::ReadBytes(dir + name), &f)) return Packets{};
      jpegtest::Options o;
      o.restart = true;
      o.tables = 1;
      const auto payloads = jpegtest::Packetize(f, o);
      for (size_t k = 0; k < payloads.size(); ++k) {
        std::vector<uint8_t> packet = {0x80, uint8_t((k + 1 == payloads.size() ? 0x80 : 0) | 26), uint8_t(seq >> 8),
                                       uint8_t(seq)};
        ++seq;
        const uint32_t ts = uint32_t(3000 * i);
        for (int s = 24; s >= 0; s -= 8) packet.push_back(uint8_t(ts >> s));
        packet.insert(packet.end(), {1, 2, 3, 4});
        packet.insert(packet.end(), payloads[k].begin(), payloads[k].end());
        out.push_back(packet);
      }
    }
    return out;
  }();
  return p;
}

const Packets& H263PlusPackets() {
  static const Packets p = Record(
      "/usr/bin/ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=352x288:rate=30 -frames:v 60 "
      "-c:v h263 -g 30 -b:v 1000k -ps 1000 -f rtp rtp://127.0.0.1:{PORT}");
  return p;
}

const Packets& H263Packets() {
  static const Packets p = Record(
      "/usr/bin/gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=smpte horizontal-speed=4 ! "
      "video/x-raw,width=352,height=288,framerate=30/1 ! avenc_h263 ps=1000 bitrate=1000000 ! rtph263pay ! "
      "udpsink host=127.0.0.1 port={PORT} sync=false");
  return p;
}

const Packets& Mp4vPackets() {
  static const Packets p = Record(
      "/usr/bin/ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 60 "
      "-c:v mpeg4 -g 30 -b:v 3000k -f rtp rtp://127.0.0.1:{PORT}");
  return p;
}

void Run(benchmark::State& state, const Packets& packets, FourCC subtype, uint8_t pt, const char* name,
         uint32_t dropEvery = 0) {
  if (!Start() || packets.empty()) {
    state.SkipWithError("no library, or the sender sent nothing");
    return;
  }
  ComponentInstance map = 0, rssm = 0;
  HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map);
  PayloadMapInitialize(map, 0);
  if (pt >= 96) PayloadMapAddMapping(map, pt, name, 90000, 0, nullptr);
  HostOpenDefaultComponent(kReassemblerType, subtype, &rssm);
  lmsbench::SinkLink link;
  if (!link.Link(rssm)) {
    state.SkipWithError("no link");
    return;
  }
  HostTimeBase tb = HostTimeBaseCreate();
  RTPRssmStreamInfo info{1, pt, 0, tb, 600, map};
  LMSSendControlToPeer(link.sinkEndpoint, kRssmMsgInitialize, reinterpret_cast<uintptr_t>(&info), sizeof info);
  LMSSendControlToPeer(link.sinkEndpoint, kRssmMsgFirstSequence, 1, 4);
  Replay replay(packets, dropEvery);
  gSamples = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    LMSSendToPeer(link.sinkEndpoint, replay.Next());
    ++sent;
  }
  state.SetItemsProcessed(int64_t(sent));
  state.counters["samples"] = benchmark::Counter(double(gSamples), benchmark::Counter::kIsRate);
  HostTimeBaseDispose(tb);
  HostCloseComponent(map);
}

void Bare(benchmark::State& state, const Packets& packets) { lmsbench::rssm::BareCopy(state, packets, 4 << 20); }

void BM_Jpeg720Bare(benchmark::State& state) { Bare(state, JpegPackets()); }
void BM_Jpeg720(benchmark::State& state) { Run(state, JpegPackets(), FCC("jpeg"), 26, "JPEG"); }
void BM_Jpeg720RestartBare(benchmark::State& state) { Bare(state, JpegRestartPackets()); }
void BM_Jpeg720Restart(benchmark::State& state) { Run(state, JpegRestartPackets(), FCC("jpeg"), 26, "JPEG"); }
void BM_Jpeg720RestartLoss1(benchmark::State& state) {
  Run(state, JpegRestartPackets(), FCC("jpeg"), 26, "JPEG", 100);
}
void BM_H263PlusCifBare(benchmark::State& state) { Bare(state, H263PlusPackets()); }
void BM_H263PlusCif(benchmark::State& state) { Run(state, H263PlusPackets(), FCC("h26p"), 96, "H263-2000"); }
void BM_H263PlusCifLoss5(benchmark::State& state) {
  Run(state, H263PlusPackets(), FCC("h26p"), 96, "H263-2000", 20);
}
void BM_H263CifBare(benchmark::State& state) { Bare(state, H263Packets()); }
void BM_H263Cif(benchmark::State& state) { Run(state, H263Packets(), FCC("h263"), 34, "H263"); }
void BM_Mp4v720Bare(benchmark::State& state) { Bare(state, Mp4vPackets()); }
void BM_Mp4v720(benchmark::State& state) { Run(state, Mp4vPackets(), FCC("mp4v"), 96, "MP4V-ES"); }

BENCHMARK(BM_Jpeg720Bare);
BENCHMARK(BM_Jpeg720);
BENCHMARK(BM_Jpeg720RestartBare);
BENCHMARK(BM_Jpeg720Restart);
BENCHMARK(BM_Jpeg720RestartLoss1);
BENCHMARK(BM_H263PlusCifBare);
BENCHMARK(BM_H263PlusCif);
BENCHMARK(BM_H263PlusCifLoss5);
BENCHMARK(BM_H263CifBare);
BENCHMARK(BM_H263Cif);
BENCHMARK(BM_Mp4v720Bare);
BENCHMARK(BM_Mp4v720);

}  // namespace

BENCHMARK_MAIN();
