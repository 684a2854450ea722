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
#include "bench/reassembly_bench_support.h"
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

using lmsbench::rssm::gSamples;
using lmsbench::rssm::Packets;
using lmsbench::rssm::Replay;

bool Start() { return lmsbench::rssm::StartWithNullHandlers(); }

Packets Record(const std::string& pipeline) { return lmsbench::rssm::RecordGstPipeline(pipeline); }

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

void Run(benchmark::State& state, const Packets& packets, FourCC subtype, const char* name, uint32_t clock,
         const char* fmtp) {
  lmsbench::rssm::RunThroughReassembler(state, packets, subtype, name, clock, 2, fmtp);
}

void Bare(benchmark::State& state, const Packets& packets) { lmsbench::rssm::BareCopy(state, packets, 1 << 20); }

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
