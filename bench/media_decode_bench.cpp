// Decoding through the host's stand-ins beside libavcodec directly, on the
// same frames in the same run: a decompression sequence (decode, colour
// conversion into its image buffer, drawing into the port) against a bare
// decode and against a decode with the same colour conversion; and the
// sound converter (AAC through the fill procedure to 16-bit samples)
// against a bare decode with the same resampling. The stand-in's own cost
// is the ratio of the rates. Clips are made by ffmpeg when the run starts.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/media_clip_support.h"
#include "core/host_calls.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

using lmsbench::media::Bytes;
using lmsbench::media::Clip;
using lmsbench::media::Padded;
Clip Make(const std::string& name, const std::string& source, const std::string& options) {
  return lmsbench::media::MakeClip(name, source, options);
}

// The static locals make each clip once per process, and the first call makes both, whichever one
// it asks for. Index 0 gives the 320x240 clip and any other index the 1280x720 one. At 25 frames a
// second, 50 frames are two seconds. The baseline profile has no B-frames, so pictures leave the
// decoder in packet order.
const Clip& H264(int which) {
  static const Clip small = Make("small.mp4", "testsrc2=size=320x240:rate=25",
                                 "-frames:v 50 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -tune zerolatency -g 50");
  static const Clip hd = Make("hd.mp4", "testsrc2=size=1280x720:rate=25",
                              "-frames:v 50 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -tune zerolatency -g 50");
  return which == 0 ? small : hd;
}

// Ten seconds of stereo at 44100 Hz. The two channels must agree with the channel count fixed in
// OpenDirect and in both sound benchmarks.
const Clip& Aac() {
  static const Clip clip = Make("tone.m4a", "sine=frequency=1000:sample_rate=44100:duration=10",
                                "-ac 2 -c:a aac -b:a 128k");
  return clip;
}

// Returns an opened decoder that the caller releases with avcodec_free_context, which frees the
// extradata too.
AVCodecContext* OpenDirect(const Clip& clip) {
  const AVCodec* codec = avcodec_find_decoder(clip.codec);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  // One thread keeps decoding on the thread being timed and avoids the delay that frame threading
  // adds.
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (!clip.extradata.empty()) {
    // libavcodec needs zeroed padding after the extradata and frees the block with its own
    // allocator, hence av_mallocz and the extra bytes. The padding stays out of extradata_size.
    c->extradata = static_cast<uint8_t*>(av_mallocz(clip.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, clip.extradata.data(), clip.extradata.size());
    c->extradata_size = int(clip.extradata.size());
  }
  // Only clips with a sample rate get audio parameters. They must be in place before
  // avcodec_open2.
  if (clip.rate > 0) {
    c->sample_rate = clip.rate;
    av_channel_layout_default(&c->ch_layout, 2);
  }
  avcodec_open2(c, codec, nullptr);
  return c;
}


// ---- video ----------------------------------------------------------------------

void DecodeDirect(benchmark::State& state, bool convert) {
  const Clip& clip = H264(int(state.range(0)));
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  AVCodecContext* c = OpenDirect(clip);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const std::vector<Bytes> padded = Padded(clip);
  // Widening to size_t first keeps the product out of int arithmetic. For the larger clip it is
  // 1280 * 720 * 4 = 3686400 bytes.
  Bytes argb(size_t(clip.width) * clip.height * 4);
  SwsContext* sws = nullptr;
  int64_t frames = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      pkt->data = const_cast<uint8_t*>(padded[i].data());
      // The size comes from the clip's own packet, so that padding in the copy is not decoded as
      // data.
      pkt->size = int(clip.packets[i].size());
      avcodec_send_packet(c, pkt);
      while (avcodec_receive_frame(c, frame) >= 0) {
        if (convert) {
          // The context is built at the first picture and reused while size and format stay the
          // same, so setup is not paid for each frame.
          sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                     frame->height, AV_PIX_FMT_ARGB,
                                     SWS_BILINEAR | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
          uint8_t* planes[1] = {argb.data()};
          const int strides[1] = {frame->width * 4};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
        }
        benchmark::DoNotOptimize(frame->data[0]);
        ++frames;
        av_frame_unref(frame);
      }
    }
  }
  state.SetItemsProcessed(frames);
  // Without conversion sws is still null here, which sws_freeContext accepts.
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
}

void BM_VideoDecodeDirect(benchmark::State& state) { DecodeDirect(state, false); }
void BM_VideoDecodeConvertDirect(benchmark::State& state) { DecodeDirect(state, true); }

// Through the host's trampolines, as the video handler decodes: a
// sequence into a port of the picture's size at normal accuracy (the
// handler's default), each frame decoded and drawn at once.
void BM_VideoDecodeThroughSequence(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  const Clip& clip = H264(int(state.range(0)));
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  Handle h = HostAllocateClearedHandle(sizeof(HostImageDescription));
  // d points into the handle's block. It is not used after the extension is added, so a block that
  // moves as it grows leaves no stale pointer in use.
  auto* d = reinterpret_cast<HostImageDescription*>(*h);
  d->idSize = kImageDescriptionFixedSize;
  d->cType = FCC("avc1");
  d->width = int16_t(clip.width);
  d->height = int16_t(clip.height);
  d->depth = 24;
  auto desc = reinterpret_cast<HostImageDescriptionHandle>(h);
  Handle avcC = HostAllocateHandle(clip.extradata.size());
  std::memcpy(*avcC, clip.extradata.data(), clip.extradata.size());
  HostAddImageDescriptionExtension(desc, avcC, FCC("avcC"));
  HostGWorld port = nullptr;
  // The rectangle's order is top, left, bottom, right, so height comes before width.
  const HostRect bounds{0, 0, int16_t(clip.height), int16_t(clip.width)};
  HostNewImageOffscreen(&port, 32, &bounds, nullptr, nullptr, 0);
  HostDecompSequence seq = nullptr;
  if (HostBeginDecompressionSequence(&seq, desc, port, nullptr, nullptr, nullptr, kModeDitherCopy, nullptr, 1, 512,
                                     -1) != kErrNone)
    return state.SkipWithError("no sequence");
  // Tallies drawn pictures through the completion callback, with refcon carrying the counter. The
  // counter is a local that the sequence's frames point to, so it has to outlive the sequence,
  // which is ended below before the function returns.
  struct Count {
    int64_t drawn = 0;
    static void Done(LMSErr err, int16_t flags, void* refcon) {
      // A completion with an error, or without the drawn bit, adds nothing, so the reported rate
      // is of pictures that reached the port.
      if (err == kErrNone && (flags & kCompletionDrawn) != 0) ++static_cast<Count*>(refcon)->drawn;
    }
  } count;
  const HostDecompCompletion done{&Count::Done, &count};
  for (auto _ : state) {
    for (const Bytes& p : clip.packets) {
      uint16_t out = 0;
      HostDecompressSequenceFrame(seq, reinterpret_cast<Ptr>(const_cast<uint8_t*>(p.data())), int32_t(p.size()),
                                  kDecodeUseImageBuffer, &out, &done, nullptr);
    }
  }
  state.SetItemsProcessed(count.drawn);
  HostEndDecompressionSequence(seq);
  HostFreeOffscreen(port);
  HostFreeHandle(avcC);
  HostFreeHandle(h);
}

// ---- sound ----------------------------------------------------------------------

void BM_SoundDecodeDirect(benchmark::State& state) {
  const Clip& clip = Aac();
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  AVCodecContext* c = OpenDirect(clip);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const std::vector<Bytes> padded = Padded(clip);
  SwrContext* swr = nullptr;
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  // Input and output rates are equal, so swresample only turns planar float into interleaved
  // 16-bit samples and does not change the rate.
  swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, clip.rate, &stereo, AV_SAMPLE_FMT_FLTP, clip.rate, 0, nullptr);
  swr_init(swr);
  // Room for 8192 samples in each of two channels. An AAC-LC frame has 1024, so a decoded frame
  // fits in one conversion.
  std::vector<int16_t> out(8192 * 2);
  int64_t samples = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      pkt->data = const_cast<uint8_t*>(padded[i].data());
      pkt->size = int(clip.packets[i].size());
      avcodec_send_packet(c, pkt);
      while (avcodec_receive_frame(c, frame) >= 0) {
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
        // swr_convert returns samples per channel, so 44100 of them are one second of audio, not
        // half a second.
        samples += swr_convert(swr, &dst, 8192, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        av_frame_unref(frame);
      }
    }
  }
  // Seconds of audio decoded per second of benchmark time: 441000 samples / 44100 = 10 seconds of
  // audio, divided by the time taken.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(double(samples) / clip.rate, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(samples);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
}

// Hands the converter one packet per arming. The caller sets next and pending; Fill clears pending
// as it delivers, and returns false on further calls until it is set again.
struct Feed {
  const Clip* clip = nullptr;
  size_t next = 0;
  bool pending = false;
  int32_t frameSize = 0;
  HostExtendedSoundComponentData record{};
  static bool Fill(HostSoundComponentData** out, void* refcon) {
    auto* f = static_cast<Feed*>(refcon);
    if (!f->pending) return false;
    f->pending = false;
    const Bytes& p = f->clip->packets[f->next];
    f->record.desc.flags = kSoundDataExtended;
    f->record.desc.format = FCC("mp4a");
    f->record.desc.buffer = reinterpret_cast<Ptr>(const_cast<uint8_t*>(p.data()));
    f->record.recordSize = int32_t(sizeof(f->record));
    f->record.extendedFlags = kExtendedSoundBufferSizeValid | kExtendedSoundFrameSizesValid | 1;
    f->record.bufferSize = int32_t(p.size());
    // The size is kept in the struct, not in a local, because frameSizesArray points to it and the
    // converter reads it after Fill has returned. The record is a member for the same reason.
    f->frameSize = int32_t(p.size());
    f->record.frameCount = 1;
    f->record.frameSizesArray = &f->frameSize;
    *out = &f->record.desc;
    return true;
  }
};

// Wraps the decoder's setup bytes in nested MPEG-4 descriptors, innermost first, since each length
// covers what it encloses. With a two-byte asc, tag 5 takes 4 bytes, tag 4 takes 2 + 13 + 4 = 19,
// tag 3 takes 2 + 3 + 19 = 24, and the atom 8 + 4 + 24 = 36.
Bytes EsdsWave(const Bytes& asc) {
  auto descriptor = [](uint8_t tag, const Bytes& body) {
    // The length is a single byte. Bodies must stay below 128 bytes, because the top bit of a
    // descriptor length marks a continuation.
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
  Bytes atom = {0, 0, 0, uint8_t(esds.size() + 8), 'e', 's', 'd', 's'};
  atom.insert(atom.end(), esds.begin(), esds.end());
  return atom;
}

// Through the host's trampolines, as the sound handler converts: one call
// per sample, further calls while output waits.
void BM_SoundDecodeThroughConverter(benchmark::State& state) {
  if (!lmsbench::InitLibraryInStandInRoot()) return state.SkipWithError("library did not start");
  const Clip& clip = Aac();
  if (!clip.ok) return state.SkipWithError("ffmpeg made no clip");
  HostSoundComponentData in{}, out{};
  in.format = FCC("mp4a");
  in.numChannels = out.numChannels = 2;
  in.sampleSize = out.sampleSize = 16;
  // The rate is 16.16 fixed point. 44100 << 16 is 2890137600, which is more than a signed 32-bit
  // integer holds, so the cast comes before the shift.
  in.sampleRate = out.sampleRate = uint32_t(clip.rate) << 16;
  out.format = FCC("sowt");
  HostSoundConverter conv = nullptr;
  if (HostOpenSoundConverter(&in, &out, &conv) != kErrNone) return state.SkipWithError("no converter");
  const Bytes wave = EsdsWave(clip.extradata);
  // The AAC setup goes in before conversion begins, so the converter has it when the first packet
  // arrives.
  HostSetSoundConverterInfo(conv, FCC("wave"), wave.data(), int32_t(wave.size()));
  HostBeginSoundConversion(conv);
  Feed feed;
  feed.clip = &clip;
  // At 4 bytes per stereo sample pair this holds 4096 pairs, four AAC frames' worth. Each call
  // overwrites it.
  Bytes buffer(16384);
  int64_t samples = 0;
  for (auto _ : state) {
    // The loop counter is the feed's own index, so Fill picks up the current packet without being
    // told separately.
    for (feed.next = 0; feed.next < clip.packets.size(); ++feed.next) {
      feed.pending = true;
      uint32_t frames = 0, bytes = 0, flags = 0;
      // At least one call is made per packet. While the flag reports output left over, the
      // repeated calls find pending already cleared, so they drain that output and take in no new
      // packet.
      do {
        HostConvertSoundBuffer(conv, &Feed::Fill, &feed, buffer.data(), uint32_t(buffer.size()), &frames, &bytes,
                               &flags);
        samples += frames;
      } while ((flags & kSoundConverterHasLeftOverData) != 0);
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(double(samples) / clip.rate, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(samples);
  HostCloseSoundConverter(conv);
}

// On a shared machine the fastest repetition is the steadiest figure:
// run with --benchmark_repetitions=N and read the "min" rows.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Arguments 0 and 1 are the clip index passed to H264. The three video benchmarks share them, so
// rows with the same argument can be compared.
BENCHMARK(BM_VideoDecodeDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_VideoDecodeConvertDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_VideoDecodeThroughSequence)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
// The sound benchmarks take no argument, as both use the one AAC clip.
BENCHMARK(BM_SoundDecodeDirect)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SoundDecodeThroughConverter)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
