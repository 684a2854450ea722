// What importing a description and answering a challenge cost.
//
// The SDP rows import a GStreamer DESCRIBE body and a generated
// description near the importer's limits; beside each, the baseline walks
// the same text line by line and copies every line, which is all the work
// that does not go into the presentation description's atoms. The ratio
// shows what the host's atom container costs per line.
//
// The Digest row builds one authorization line; its baseline is the three
// MD5 digests every Digest line needs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "control/sdp_importer.h"
#include "core/host_calls.h"
#include "core/text_protocol.h"
#include "inet/auth_challenge.h"

namespace {

const char kGStreamerBody[] =
    "v=0\r\no=- 2675757007608915069 1 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\ni=rtsp-server\r\n"
    "t=0 0\r\na=tool:GStreamer\r\na=type:broadcast\r\na=control:*\r\na=range:npt=now-\r\nm=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\nb=AS:2097\r\na=rtpmap:96 H264/90000\r\na=framerate:15\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFdkBQfsBagwMDUoAAAMAAgAAAwA9HixckA==,aMuMsg==;"
    "profile-level-id=42c015;level-asymmetry-allowed=1\r\na=control:stream=0\r\na=ts-refclk:local\r\n"
    "a=mediaclk:sender\r\na=ssrc:1743315284 cname:user1285043198@host-c65f94c5\r\nm=audio 0 RTP/AVP 97\r\n"
    "c=IN IP4 0.0.0.0\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1208;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\na=control:stream=1\r\na=ts-refclk:local\r\na=mediaclk:sender\r\n"
    "a=ssrc:2906743562 cname:user1285043198@host-c65f94c5\r\n";

// kSDPMaxStreams streams of (argument) attribute lines each; 11 comes close
// to the importer's line limit.
std::string LargeDescription(int attributesPerStream) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=large\r\nt=0 0\r\na=control:rtsp://127.0.0.1/large\r\n";
  for (int i = 0; i < kSDPMaxStreams; ++i) {
    s += "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=control:trackID=" +
         std::to_string(i) + "\r\n";
    for (int k = 0; k < attributesPerStream; ++k) s += "a=x-note-" + std::to_string(k) + ":some value text\r\n";
  }
  return s;
}

void Import(benchmark::State& state, const std::string& text) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  size_t containerBytes = 0;
  for (auto _ : state) {
    HostAtomContainer c = nullptr;
    HostNewAtomContainer(&c);
    if (SDPImporter_ParseText(text.data(), text.size(), kSDPImportFromRTSP, c, kHostAtomRoot) != 0)
      state.SkipWithError("import failed");
    containerBytes = HostHandleSize(c);
    HostDisposeAtomContainer(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  // The description's size beside the text's: what an import keeps.
  state.counters["text_bytes"] = double(text.size());
  state.counters["description_bytes"] = double(containerBytes);
}

void Lines(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::vector<std::string> lines;
    const char* p = text.data();
    const char* end = p + text.size();
    const char* lineEnd = nullptr;
    while (const char* line = NextTextLine(p, end, kTextLineTrimSpaces, &lineEnd)) {
      lines.emplace_back(line, lineEnd);
      p = lineEnd;
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_SDPImportGStreamer(benchmark::State& state) { Import(state, kGStreamerBody); }
void BM_SDPLinesGStreamer(benchmark::State& state) { Lines(state, kGStreamerBody); }
void BM_SDPImportLarge(benchmark::State& state) { Import(state, LargeDescription(int(state.range(0)))); }
void BM_SDPLinesLarge(benchmark::State& state) { Lines(state, LargeDescription(int(state.range(0)))); }

void BM_DigestLine(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  AuthChallenge c;
  AuthParseChallenge("WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d\"",
                     &c);
  const AuthDigestInput in{"Mufasa", "Circle Of Life", "DESCRIBE", "rtsp://127.0.0.1:8554/secure", "0a4f113b", 1};
  std::string line;
  for (auto _ : state) {
    AuthBuildDigestLine(c, in, &line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ThreeMD5(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  for (auto _ : state) {
    benchmark::DoNotOptimize(AuthMD5Hex("Mufasa:testrealm@host.com:Circle Of Life"));
    benchmark::DoNotOptimize(AuthMD5Hex("DESCRIBE:rtsp://127.0.0.1:8554/secure"));
    benchmark::DoNotOptimize(AuthMD5Hex(
        "939e7578ed9e3c518a452acee763bce9:dcd98b7102dd2f0e8b11d:00000001:0a4f113b:auth:"
        "39aff3a2bab6126f332b942af96d3366"));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SDPImportGStreamer);
BENCHMARK(BM_SDPLinesGStreamer);
BENCHMARK(BM_SDPImportLarge)->Arg(2)->Arg(8)->Arg(11);
BENCHMARK(BM_SDPLinesLarge)->Arg(2)->Arg(8)->Arg(11);
BENCHMARK(BM_DigestLine);
BENCHMARK(BM_ThreeMD5);

}  // namespace

BENCHMARK_MAIN();
