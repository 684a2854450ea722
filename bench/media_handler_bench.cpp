// The video and sound stream handlers with the host's media stand-ins,
// beside libavcodec decoding the same frames directly in the same run.
//
// Video: H.264 frames go through a sample feed into the video handler,
// which decodes them ahead with their frame times; the host's manual clock
// is moved from frame to frame and the host's task draws each one into a
// port at its due time. The baseline decodes the same packets with
// libavcodec and converts each picture to the port's pixel form as the
// host does. CPU per frame through the handler over the baseline's is the
// handler's (and its stand-in's) overhead.
//
// Sound: AAC samples go through a sample feed into the sound handler,
// which decodes them through the host's converter and plays them on a
// sound channel into a null sink, the manual clock moved in 20 ms steps.
// The baseline decodes and converts the same packets directly. The figure
// is the calling thread's time per second of audio, with the cost of the
// benchmark's own idles and clock steps measured apart (nothing queued)
// and taken off; a second figure counts only the thread time inside the
// handler's idle calls.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/media_clip_support.h"
#include "platform/codec/video_decoder.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/sound_handler.h"
#include "rtp/handlers/video_handler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

using lmsbench::media::Bytes;
using lmsbench::media::Clip;
using lmsbench::media::Padded;
Clip Make(const std::string& name, const std::string& source, const std::string& options) {
  return lmsbench::media::MakeClip(name, source, options);
}

const Clip& H264(int which) {
  static const Clip small = Make("small.mp4", "testsrc2=size=320x240:rate=25",
                                 "-frames:v 100 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -tune zerolatency -g 25");
  static const Clip hd = Make("hd.mp4", "testsrc2=size=1280x720:rate=25",
                              "-frames:v 100 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -tune zerolatency -g 25");
  return which == 0 ? small : hd;
}

const Clip& Aac() {
  static const Clip clip =
      Make("tone.m4a", "sine=frequency=1000:sample_rate=44100:duration=10", "-ac 2 -c:a aac -b:a 128k");
  return clip;
}

// The host's control entries this benchmark needs.
struct Control {
  decltype(&LumaroHost_SetManualClock) SetManualClock = nullptr;
  decltype(&LumaroHost_AdvanceClock) AdvanceClock = nullptr;
  decltype(&LumaroHost_SoundSettle) SoundSettle = nullptr;
  decltype(&LumaroHost_SetSoundOutput) SetSoundOutput = nullptr;
  decltype(&LumaroHost_LastSoundChannelStats) LastSoundChannelStats = nullptr;
  bool ok = false;
};

// The library started and loaded into the host with its components.
const Control& Started() {
  static const Control c = [] {
    Control c;
    if (!lmsbench::InitLibraryInStandInRoot()) return c;
    int32_t version = 0;
    HostGetSystemValue(FCC("lmim"), &version);
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!host) return c;
    auto load = reinterpret_cast<decltype(&LumaroHost_LoadExtension)>(dlsym(host, "LumaroHost_LoadExtension"));
    c.SetManualClock = reinterpret_cast<decltype(c.SetManualClock)>(dlsym(host, "LumaroHost_SetManualClock"));
    c.AdvanceClock = reinterpret_cast<decltype(c.AdvanceClock)>(dlsym(host, "LumaroHost_AdvanceClock"));
    c.SoundSettle = reinterpret_cast<decltype(c.SoundSettle)>(dlsym(host, "LumaroHost_SoundSettle"));
    c.SetSoundOutput = reinterpret_cast<decltype(c.SetSoundOutput)>(dlsym(host, "LumaroHost_SetSoundOutput"));
    c.LastSoundChannelStats =
        reinterpret_cast<decltype(c.LastSoundChannelStats)>(dlsym(host, "LumaroHost_LastSoundChannelStats"));
    int16_t result = -1;
    c.ok = load && c.SetManualClock && c.AdvanceClock && c.SoundSettle && c.SetSoundOutput && c.LastSoundChannelStats &&
           load(LMS_LIBRARY_PATH, &result) == 0 && result == 0;
    return c;
  }();
  return c;
}

AVCodecContext* OpenDirect(const Clip& clip, int channels = 0) {
  const AVCodec* codec = avcodec_find_decoder(clip.codec);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (!clip.extradata.empty()) {
    c->extradata = static_cast<uint8_t*>(av_mallocz(clip.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, clip.extradata.data(), clip.extradata.size());
    c->extradata_size = int(clip.extradata.size());
  }
  if (channels > 0) {
    c->sample_rate = clip.rate;
    av_channel_layout_default(&c->ch_layout, channels);
  }
  avcodec_open2(c, codec, nullptr);
  return c;
}


Handle HandleWith(const Bytes& b) {
  Handle h = HostAllocateHandle(b.size());
  if (h && !b.empty()) std::memcpy(*h, b.data(), b.size());
  return h;
}

int32_t Submit(SampleFeed* feed, int64_t time, uint32_t flags, const Bytes& data) {
  SampleRecord* r = SampleRecord_New(feed, uint32_t(data.size()), nullptr);
  if (r == nullptr) return kErrMemFull;
  std::memcpy(r->data, data.data(), data.size());
  r->time = time;
  r->flags = flags;
  const int32_t result = SampleFeed_Submit(feed, r, nullptr);
  if (result != 0 && result != kErrStreamHandlerBusy) SampleRecord_Release(r);
  return result;
}

// ---- video ----------------------------------------------------------------------

// libavcodec's decode, with (or without) the host's own conversion of
// each picture to the port's pixel form at the handler's accuracy.
void VideoDirect(benchmark::State& state, bool convert) {
  const Clip& clip = H264(int(state.range(0)));
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  AVCodecContext* c = OpenDirect(clip);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const std::vector<Bytes> padded = Padded(clip);
  Bytes argb(size_t(clip.width) * clip.height * 4);
  lmscodec::PictureConverter converter;
  int64_t frames = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      pkt->data = const_cast<uint8_t*>(padded[i].data());
      pkt->size = int(clip.packets[i].size());
      avcodec_send_packet(c, pkt);
      while (avcodec_receive_frame(c, frame) >= 0) {
        if (convert) converter.ToArgb(frame, argb.data(), frame->width * 4, 512);
        benchmark::DoNotOptimize(argb.data());
        ++frames;
        av_frame_unref(frame);
      }
    }
  }
  state.SetItemsProcessed(frames);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
}

void BM_VideoDecodeDirect(benchmark::State& state) { VideoDirect(state, false); }
void BM_VideoDecodeConvertDirect(benchmark::State& state) { VideoDirect(state, true); }

// Each iteration plays the whole clip from a new handler: frames queued,
// decoded ahead, drawn at their due times as the clock moves on.
void BM_VideoThroughHandler(benchmark::State& state) {
  const Control& host = Started();
  if (!host.ok) return state.SkipWithError("library did not start");
  const Clip& clip = H264(int(state.range(0)));
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  host.SetManualClock(true, 1'000'000'000);
  HostGWorld port = nullptr;
  const HostRect bounds{0, 0, int16_t(clip.height), int16_t(clip.width)};
  HostNewImageOffscreen(&port, 32, &bounds, nullptr, nullptr, 0);
  int64_t frames = 0;
  constexpr int64_t kFrame = 3600;
  for (auto _ : state) {
    state.PauseTiming();
    ComponentInstance h = 0;
    HostOpenDefaultComponent(kStreamHandlerType, kSHVideoSubtype, &h);
    HostTimeBase tb = HostTimeBaseCreate();
    HostTimeBaseSetTimeValue(tb, 0, 600);
    HostTimeBaseSetRate(tb, kFixed1);
    StreamHandlerInitialize(h, nullptr);
    StreamHandlerSetEnable(h, 1);
    const SHTimeInfo info{tb, 600, 90000};
    StreamHandlerSetTimeInfo(h, &info);
    CallComponentSelector(h, kSHSetPortSelect, port, static_cast<HostDevice>(nullptr));
    CallComponentSelector(h, kSHSetDimensionsSelect, Fixed(clip.width << 16), Fixed(clip.height << 16));
    SampleFeed feed{};
    SampleFeed_Init(&feed);
    feed.handler = h;
    Handle d = HostAllocateClearedHandle(sizeof(HostImageDescription));
    auto* desc = reinterpret_cast<HostImageDescription*>(*d);
    desc->idSize = kImageDescriptionFixedSize;
    desc->cType = FCC("avc1");
    desc->width = int16_t(clip.width);
    desc->height = int16_t(clip.height);
    desc->depth = 24;
    Handle avcC = HandleWith(clip.extradata);
    HostAddImageDescriptionExtension(reinterpret_cast<HostImageDescriptionHandle>(d), avcC, FCC("avcC"));
    HostFreeHandle(avcC);
    SampleFeed_SetDescription(&feed, d);
    HostFreeHandle(d);
    state.ResumeTiming();
    for (size_t i = 0; i < clip.packets.size(); ++i)
      Submit(&feed, int64_t(i) * kFrame, clip.key[i] ? kSampleKey : 0, clip.packets[i]);
    StreamHandlerSetRate(h, kFixed1);
    StreamHandlerSetPlayMode(h, kSHPlayPlaying, nullptr);
    for (size_t i = 0; i <= clip.packets.size(); ++i) {
      const int64_t t = HostTimeBaseGetTime(tb, 600, nullptr);
      uint32_t out = 0;
      StreamHandlerIdle(h, &t, 0, &out);
      host.AdvanceClock(40000);
      HostTimeBaseTask();
    }
    SHVideoCounters k{};
    StreamHandlerGetInfo(h, kSHInfoVideoCounters, &k);
    frames += k.framesDisplayed;
    state.PauseTiming();
    SampleFeed_FlushAll(&feed);
    HostCloseComponent(h);
    HostTimeBaseDispose(tb);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  HostFreeOffscreen(port);
  host.SetManualClock(false, 0);
}

// ---- sound ----------------------------------------------------------------------

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_SoundDecodeDirect(benchmark::State& state) {
  const Clip& clip = Aac();
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  AVCodecContext* c = OpenDirect(clip, 2);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const std::vector<Bytes> padded = Padded(clip);
  SwrContext* swr = nullptr;
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, clip.rate, &stereo, AV_SAMPLE_FMT_FLTP, clip.rate, 0, nullptr);
  swr_init(swr);
  std::vector<int16_t> out(8192 * 2);
  int64_t samples = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      pkt->data = const_cast<uint8_t*>(padded[i].data());
      pkt->size = int(clip.packets[i].size());
      avcodec_send_packet(c, pkt);
      while (avcodec_receive_frame(c, frame) >= 0) {
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
        samples += swr_convert(swr, &dst, 8192, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        av_frame_unref(frame);
      }
    }
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(double(samples) / clip.rate, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(samples);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
}

Bytes Atom(const char* type, const Bytes& contents) {
  const uint32_t n = uint32_t(contents.size() + 8);
  Bytes b(n);
  for (int i = 0; i < 4; ++i) {
    b[size_t(i)] = uint8_t(n >> (24 - 8 * i));
    b[size_t(4 + i)] = uint8_t(type[i]);
  }
  if (!contents.empty()) std::memcpy(b.data() + 8, contents.data(), contents.size());
  return b;
}

Bytes EsdsContents(const Bytes& asc) {
  auto descriptor = [](uint8_t tag, const Bytes& body) {
    Bytes b = {tag, uint8_t(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  Bytes config = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes info = descriptor(5, asc);
  config.insert(config.end(), info.begin(), info.end());
  Bytes es = {0, 1, 0};
  const Bytes dc = descriptor(4, config);
  es.insert(es.end(), dc.begin(), dc.end());
  Bytes esds = {0, 0, 0, 0};
  const Bytes e = descriptor(3, es);
  esds.insert(esds.end(), e.begin(), e.end());
  return esds;
}

// Each iteration plays the whole clip from a new handler on a channel
// into a null sink (argument 1), or runs the same idles and clock steps
// with nothing queued (argument 0: what the harness itself costs). The
// time is the calling thread's: the decoding runs there, at the idles.
void BM_SoundThroughHandler(benchmark::State& state) {
  // Idles 20 ms apart: the channel writes at most two hardware periods
  // (46 ms) ahead of its clock, so a longer step is an underrun.
  constexpr int64_t kStepMs = 20;
  const bool withSound = state.range(0) != 0;
  const Control& host = Started();
  if (!host.ok) return state.SkipWithError("library did not start");
  const Clip& clip = Aac();
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  host.SetManualClock(true, 1'000'000'000);
  host.SetSoundOutput(nullptr);
  Bytes wave = Atom("frma", Bytes{'m', 'p', '4', 'a'});
  const Bytes esds = Atom("esds", EsdsContents(clip.extradata));
  wave.insert(wave.end(), esds.begin(), esds.end());
  wave.insert(wave.end(), 8, 0);
  const Bytes waveAtom = Atom("wave", wave);
  int64_t samples = 0;
  double idleCpu = 0;  // thread time inside the handler's idle calls
  const int64_t duration = int64_t(clip.packets.size()) * 1024;
  for (auto _ : state) {
    state.PauseTiming();
    ComponentInstance h = 0;
    HostOpenDefaultComponent(kStreamHandlerType, kSHSoundSubtype, &h);
    HostTimeBase tb = HostTimeBaseCreate();
    HostTimeBaseSetTimeValue(tb, 0, 600);
    HostTimeBaseSetRate(tb, kFixed1);
    StreamHandlerInitialize(h, nullptr);
    StreamHandlerSetEnable(h, 1);
    const SHTimeInfo info{tb, 600, uint32_t(clip.rate)};
    StreamHandlerSetTimeInfo(h, &info);
    HostClock clock = nullptr;
    StreamHandlerGetClock(h, &clock);
    HostTimeBaseSetMasterClock(tb, reinterpret_cast<uintptr_t>(clock), 0);
    SampleFeed feed{};
    SampleFeed_Init(&feed);
    feed.handler = h;
    HostSoundDescriptionV1 d{};
    d.desc.dataFormat = FCC("mp4a");
    d.desc.version = 1;
    d.desc.numChannels = 2;
    d.desc.sampleSize = 16;
    d.desc.compressionID = kSoundVariableCompression;
    d.desc.sampleRate = uint32_t(clip.rate) << 16;
    d.desc.descSize = int32_t(sizeof d + waveAtom.size());
    Bytes all(sizeof d);
    std::memcpy(all.data(), &d, sizeof d);
    all.insert(all.end(), waveAtom.begin(), waveAtom.end());
    Handle dh = HandleWith(all);
    SampleFeed_SetDescription(&feed, dh);
    HostFreeHandle(dh);
    state.ResumeTiming();
    if (withSound)
      for (size_t i = 0; i < clip.packets.size(); ++i) Submit(&feed, int64_t(i) * 1024, 0, clip.packets[i]);
    StreamHandlerSetRate(h, kFixed1);
    StreamHandlerSetPlayMode(h, kSHPlayPlaying, nullptr);
    for (int64_t t = 0; t < duration + clip.rate / 5; t += clip.rate * kStepMs / 1000) {
      const int64_t now = HostTimeBaseGetTime(tb, 600, nullptr);
      uint32_t out = 0;
      const double before = ThreadCpuSeconds();
      StreamHandlerIdle(h, &now, 0, &out);
      idleCpu += ThreadCpuSeconds() - before;
      host.SoundSettle(10000);
      host.AdvanceClock(kStepMs * 1000);
      host.SoundSettle(10000);
    }
    if (withSound) samples += duration;
    state.PauseTiming();
    // The figure counts only if the whole clip was played without a gap.
    LumaroSoundStats played{};
    if (withSound && (!host.LastSoundChannelStats(&played) || played.framesWritten - played.idleFrames < duration ||
                      played.idleSpans > 1)) {
      state.SkipWithError("the clip was not played whole");
      break;
    }
    SampleFeed_FlushAll(&feed);
    HostCloseComponent(h);
    HostTimeBaseDispose(tb);
    state.ResumeTiming();
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(double(samples) / clip.rate, benchmark::Counter::kIsRate);
  // Audio seconds per second of thread time spent in the idle calls alone
  // (decoding, joining, queueing), without the harness's steps and waits.
  if (withSound && idleCpu > 0) state.counters["idle_audio_s_per_s"] = double(samples) / clip.rate / idleCpu;
  state.SetItemsProcessed(samples);
  host.SetManualClock(false, 0);
}

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_VideoDecodeDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_VideoDecodeConvertDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_VideoThroughHandler)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SoundDecodeDirect)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SoundThroughHandler)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
