// The SHOUTcast conductor's own work beside a baseline in the same run:
// the format probe (an empty movie, the host's MP3 importer over a
// 10240-byte probe buffer, the movie disposed of) against libavcodec's MP3
// parser splitting the same bytes into frames; and the metadata stripper
// over a body with a block every 16000 bytes against a plain copy of the
// same bytes. The ratio of the rates is the cost. The MP3 is made by
// ffmpeg when the run starts.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "control/icy_head.h"
#include "control/movie_importers.h"
#include "core/host_calls.h"
#include "platform/host/host_movie_model.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kProbeBytes = 10240;

// 20 s of a 1 kHz tone, 128 kbit/s stereo MP3 (empty when ffmpeg failed).
const Bytes& ToneMP3() {
  static const Bytes bytes = [] {
    char pattern[] = "/tmp/lmsbench-icy-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Bytes{};
    const std::string dir = pattern, path = dir + "/tone.mp3";
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:duration=20 "
                            "-c:a libmp3lame -b:a 128k -ar 44100 -ac 2 '" + path + "' </dev/null";
    Bytes out;
    if (::system(cmd.c_str()) == 0) {
      std::ifstream f(path, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return out;
  }();
  return bytes;
}

void BM_ProbeThroughImporter(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  const Bytes& mp3 = ToneMP3();
  if (mp3.size() < kProbeBytes + 5000) return state.SkipWithError("ffmpeg made no MP3");
  // From the middle of a frame, as a live stream is joined.
  Handle data = HostHandleFromBytes(mp3.data() + 5000, kProbeBytes);
  for (auto _ : state) {
    HostMovie movie = HostMovieCreateEmpty(0);
    ComponentInstance importer = 0;
    HostOpenDefaultComponent(kMovieImporterType, FCC("Mp3 "), &importer);
    const uint8_t fixed = 1;
    CallComponentSelector(importer, kComponentSetPropertySelect, FCC("eat "), FCC("pfc "), uint32_t(1), &fixed);
    HostTrack track = nullptr;
    HostTimeValue duration = 0;
    uint32_t flags = 0;
    const ComponentResult r = MovieImporterImportHandle(importer, data, movie, nullptr, &track, 0, &duration, 0, &flags);
    if (r != 0) state.SkipWithError("the import failed");
    HostCloseComponent(importer);
    HostMovieDispose(movie);
  }
  HostFreeHandle(data);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kProbeBytes));
}

void BM_ProbeBaselineParser(benchmark::State& state) {
  const Bytes& mp3 = ToneMP3();
  if (mp3.size() < kProbeBytes + 5000) return state.SkipWithError("ffmpeg made no MP3");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  for (auto _ : state) {
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    const uint8_t* p = mp3.data() + 5000;
    int left = int(kProbeBytes);
    int frames = 0;
    while (left > 0) {
      uint8_t* out = nullptr;
      int outSize = 0;
      const int used = av_parser_parse2(parser, c, &out, &outSize, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used <= 0) break;
      p += used;
      left -= used;
      frames += outSize > 0;
    }
    benchmark::DoNotOptimize(frames);
    av_parser_close(parser);
    avcodec_free_context(&c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kProbeBytes));
}

// A body of 1 MiB of audio with a metadata block after every 16000 bytes.
const Bytes& MetaBody() {
  static const Bytes body = [] {
    Bytes b;
    const std::string title = "StreamTitle='Benchmark Song';";
    const size_t blocks = (title.size() + 15) / 16;
    for (size_t audio = 0; audio < (1u << 20);) {
      const size_t n = std::min<size_t>(16000, (1u << 20) - audio);
      for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(audio + i));
      audio += n;
      b.push_back(uint8_t(blocks));
      Bytes meta(blocks * 16, 0);
      std::memcpy(meta.data(), title.data(), title.size());
      b.insert(b.end(), meta.begin(), meta.end());
    }
    return b;
  }();
  return body;
}

void BM_MetadataStrip(benchmark::State& state) {
  const Bytes& body = MetaBody();
  Bytes work(body.size());
  const size_t chunk = size_t(state.range(0));
  for (auto _ : state) {
    IcyMetaStripper s;
    IcyMetaStripper_Init(&s, 16000);
    size_t audio = 0;
    for (size_t at = 0; at < body.size(); at += chunk) {
      const size_t n = std::min(chunk, body.size() - at);
      std::memcpy(work.data() + at, body.data() + at, n);  // the event's own copy
      audio += IcyMetaStripper_Strip(&s, work.data() + at, n);
    }
    benchmark::DoNotOptimize(audio);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_MetadataBaselineCopy(benchmark::State& state) {
  const Bytes& body = MetaBody();
  Bytes work(body.size());
  const size_t chunk = size_t(state.range(0));
  for (auto _ : state) {
    for (size_t at = 0; at < body.size(); at += chunk)
      std::memcpy(work.data() + at, body.data() + at, std::min(chunk, body.size() - at));
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ProbeThroughImporter)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ProbeBaselineParser)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_MetadataStrip)->Arg(1460)->Arg(16384)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_MetadataBaselineCopy)->Arg(1460)->Arg(16384)->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
