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
#include "bench/reassembly_bench_support.h"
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

using lmsbench::rssm::Packets;
using lmsbench::rssm::Replay;

bool Start() { return lmsbench::rssm::StartWithNullHandlers(); }
Packets Record(const std::string& pipeline) { return lmsbench::rssm::RecordGstPipeline(pipeline); }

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

void Run(benchmark::State& state, const Packets& packets, FourCC subtype, const char* name, uint32_t clock,
         const char* fmtp, uint32_t channels = 1) {
  lmsbench::rssm::RunThroughReassembler(state, packets, subtype, name, clock, channels, fmtp);
}

void Bare(benchmark::State& state, const Packets& packets) { lmsbench::rssm::BareCopy(state, packets, 1 << 20); }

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
