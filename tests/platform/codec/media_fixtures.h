// Media made at test time: ffmpeg (or GStreamer) encodes a test pattern or
// a tone into a temporary folder, libavformat reads the packets back, and
// libavcodec decodes them directly as the reference the host's stand-ins
// must match. Also builders for the host's sample descriptions and the
// big-endian atoms that ride on them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libswresample/swresample.h>
}

#include "tests/platform/host/host_test_calls.h"

// Builds media test inputs and reference results. Encode runs an external program that writes a
// file, ReadClip splits its first stream into packets and parameters, and OpenReference takes
// those parameters to set up a decoder that DecodeWith feeds one packet at a time. The frames then
// go to PlanesMD5 for pictures or ReferenceSound for audio, giving values to compare with. A
// separate group of helpers builds big-endian atoms and descriptors as byte vectors and wraps them
// in host handles, which the caller must free.
extern char** environ;

namespace mediatest {

using Bytes = std::vector<uint8_t>;

// Runs a program with its output discarded; true when it exits with 0.
inline bool Run(const std::vector<std::string>& args) {
  // The pointers borrow the strings in args, which outlive the child's start. args must hold at
  // least the program, since argv[0] is used as its path, and the closing null ends the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so only EINTR repeats it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool HaveProgram(const char* path) { return ::access(path, X_OK) == 0; }

// Full paths are needed because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";

// ffmpeg with a lavfi source and the given output options.
inline bool Encode(const std::string& source, const std::vector<std::string>& options, const std::string& out) {
  // Options placed after the input apply to the output file. The -y flag overwrites an existing
  // file without asking.
  std::vector<std::string> args = {kFfmpeg, "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", source};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  return Run(args);
}

// Returns an empty vector both for an empty file and for one that can't be opened.
inline Bytes ReadAll(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// The first stream of a file: its packets in order and its parameters.
struct Clip {
  AVCodecID codec = AV_CODEC_ID_NONE;
  Bytes extradata;
  std::vector<Bytes> packets;
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  // Some audio decoders, ADPCM ones for example, need these two from the container because the
  // packets alone don't give them.
  int blockAlign = 0;
  int bitsPerCodedSample = 0;
};

// Packets are appended, so pass a fresh Clip. A file whose first stream yields no packets returns
// false, even though the parameters have been filled in.
inline bool ReadClip(const std::string& path, Clip* clip) {
  // This level applies to the whole process, not just this call.
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0;
  if (ok) {
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    clip->codec = par->codec_id;
    clip->extradata.assign(par->extradata, par->extradata + par->extradata_size);
    clip->width = par->width;
    clip->height = par->height;
    clip->sampleRate = par->sample_rate;
    clip->channels = par->ch_layout.nb_channels;
    clip->blockAlign = par->block_align;
    clip->bitsPerCodedSample = par->bits_per_coded_sample;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      // The bytes are copied because the unref below releases the packet's data.
      if (pkt->stream_index == 0) clip->packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fmt);
  return ok && !clip->packets.empty();
}

// A decoder as the reference: one thread, low delay, the clip's
// configuration.
inline AVCodecContext* OpenReference(AVCodecID id, const Bytes& extradata, int sampleRate = 0, int channels = 0,
                                     int blockAlign = 0, int bitsPerCodedSample = 0) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (!extradata.empty()) {
    // The context takes ownership and frees this buffer itself, so it must come from libavutil's
    // allocator. Decoders may read past the end, hence the zeroed padding.
    c->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, extradata.data(), extradata.size());
    c->extradata_size = int(extradata.size());
  }
  if (sampleRate > 0) c->sample_rate = sampleRate;
  if (channels > 0) av_channel_layout_default(&c->ch_layout, channels);
  c->block_align = blockAlign;
  c->bits_per_coded_sample = bitsPerCodedSample;
  // Freeing also sets c to null, so a failed open returns nullptr. On success the caller owns the
  // context.
  if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
  return c;
}

// Decodes one packet; calls f for every frame it gives.
template <class F>
void DecodeWith(AVCodecContext* c, const Bytes& packet, F&& f) {
  // The decoder may read beyond the packet's end, so it gets a zero-padded copy that lives until
  // the packet is freed.
  Bytes padded(packet.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), packet.data(), packet.size());
  AVPacket* pkt = av_packet_alloc();
  pkt->data = padded.data();
  pkt->size = int(packet.size());
  AVFrame* frame = av_frame_alloc();
  // One packet may give no frame or several, and a rejected packet gives none. Each frame is
  // unreferenced after f returns, so f must copy whatever it wants to keep.
  if (avcodec_send_packet(c, pkt) >= 0)
    while (avcodec_receive_frame(c, frame) >= 0) {
      f(frame);
      av_frame_unref(frame);
    }
  av_frame_free(&frame);
  av_packet_free(&pkt);
}

// MD5 of a picture's planes packed without padding.
inline std::string PlanesMD5(const AVFrame* f) {
  const AVPixelFormat fmt = AVPixelFormat(f->format);
  // Alignment 1 leaves out row padding, so the hash doesn't depend on linesize. A 64x48 yuv420p
  // picture packs into 64 * 48 * 3 / 2 = 4608 bytes.
  const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  Bytes packed(static_cast<size_t>(size));
  av_image_copy_to_buffer(packed.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
  uint8_t md5[16];
  av_md5_sum(md5, packed.data(), size);
  // These are 16 raw bytes, not hex text. The explicit length keeps any zero bytes.
  return std::string(reinterpret_cast<char*>(md5), 16);
}

// Decoded sound as 16-bit interleaved samples at rate and channels, the
// way libswresample converts it with its default settings.
class ReferenceSound {
 public:
  ReferenceSound(int rate, int channels) : rate_(rate), channels_(channels) {}
  ~ReferenceSound() { swr_free(&swr_); }
  // Drops the first skip samples of each channel, then converts the rest and appends them to
  // samples.
  void Add(const AVFrame* f, int skip = 0) {
    // The first frame fixes the input layout, format and rate, so later frames must match it.
    if (swr_ == nullptr) {
      AVChannelLayout in, out;
      av_channel_layout_default(&in, f->ch_layout.nb_channels);
      av_channel_layout_default(&out, channels_);
      swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, rate_, &in, AVSampleFormat(f->format), f->sample_rate, 0,
                          nullptr);
      swr_init(swr_);
    }
    const AVSampleFormat fmt = AVSampleFormat(f->format);
    const int bytes = av_get_bytes_per_sample(fmt);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    // Planar sound has one plane per channel, interleaved sound just one. Skipping 100 stereo
    // float samples moves each planar pointer 100 * 4 = 400 bytes, but the single interleaved
    // pointer 800. The array limits planar input to eight channels.
    const uint8_t* planes[8] = {};
    for (int i = 0; i < (planar ? f->ch_layout.nb_channels : 1); ++i)
      planes[i] = f->extended_data[i] + size_t(skip) * bytes * (planar ? 1 : f->ch_layout.nb_channels);
    // An upper bound per channel that also counts samples the converter still holds from earlier
    // calls.
    const int cap = swr_get_out_samples(swr_, f->nb_samples - skip);
    std::vector<int16_t> out(size_t(cap) * channels_);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
    const int made = swr_convert(swr_, &dst, cap, planes, f->nb_samples - skip);
    // The result counts samples per channel, hence the multiplication. A negative error code
    // appends nothing.
    samples.insert(samples.end(), out.begin(), out.begin() + std::max(0, made) * channels_);
  }
  std::vector<int16_t> samples;

 private:
  int rate_, channels_;
  SwrContext* swr_ = nullptr;
};

// ---- atoms and descriptions -----------------------------------------------------

inline Bytes Atom(const char (&type)[5], const Bytes& contents) {
  // The size field counts its own 8-byte header, so 3 bytes of contents give 00 00 00 0B.
  Bytes b(contents.size() + 8);
  const uint32_t size = uint32_t(b.size());
  for (int i = 0; i < 4; ++i) {
    b[size_t(i)] = uint8_t(size >> (24 - 8 * i));
    b[size_t(4 + i)] = uint8_t(type[i]);
  }
  if (!contents.empty()) std::memcpy(b.data() + 8, contents.data(), contents.size());
  return b;
}

// Writes the tag, the body length in groups of 7 bits with the highest first, then the body. The
// top bit marks that another length byte follows: 200 splits into 0x48 and 0x01 and is written as
// 81 48. An empty body still gets one zero length byte. Four groups limit the body to 2^28 - 1
// bytes.
inline void PutDescriptor(Bytes& b, uint8_t tag, const Bytes& body) {
  b.push_back(tag);
  size_t n = body.size();
  uint8_t len[4];
  int count = 0;
  do {
    len[count++] = uint8_t(n & 0x7F);
    n >>= 7;
  } while (n > 0);
  for (int i = count - 1; i >= 0; --i) b.push_back(uint8_t(len[i] | (i > 0 ? 0x80 : 0)));
  b.insert(b.end(), body.begin(), body.end());
}

// The contents of an 'esds' atom around a decoder configuration.
inline Bytes EsdsContents(uint8_t objectType, uint8_t streamType, const Bytes& specificInfo) {
  // The stream type sits in the upper six bits and the lowest bit is reserved as 1, so type 5
  // gives 0x15. The eleven zeros are the buffer size and the two bit rates.
  Bytes config = {objectType, uint8_t(streamType << 2 | 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutDescriptor(config, 0x05, specificInfo);
  // Descriptors are built from the inside out, because each length must be known before its body
  // is written. These bytes are a 16-bit stream id of 1 and zero flags.
  Bytes es = {0, 1, 0};
  PutDescriptor(es, 0x04, config);
  PutDescriptor(es, 0x06, Bytes{2});
  // Four bytes of version and flags come before the outer descriptor.
  Bytes out = {0, 0, 0, 0};
  PutDescriptor(out, 0x03, es);
  return out;
}

// The caller frees the handle. A failed allocation returns null.
inline Handle NewHandleWith(const Bytes& b) {
  Handle h = via::HostAllocateHandle(b.size());
  if (h != nullptr && !b.empty()) std::memcpy(*h, b.data(), b.size());
  return h;
}

// An 86-byte image description with its extensions added through the host.
inline HostImageDescriptionHandle ImageDescription(FourCC type, int width, int height,
                                                   const std::vector<std::pair<FourCC, Bytes>>& extensions = {}) {
  // Cleared memory leaves every field not set below at zero.
  Handle h = via::HostAllocateClearedHandle(sizeof(HostImageDescription));
  auto* d = reinterpret_cast<HostImageDescription*>(*h);
  d->idSize = kImageDescriptionFixedSize;
  d->cType = type;
  d->version = 1;
  d->revisionLevel = 1;
  d->width = int16_t(width);
  d->height = int16_t(height);
  // 72 dots per inch as a fixed-point number.
  d->hRes = d->vRes = 72 * kFixed1;
  d->frameCount = 1;
  d->depth = 24;
  d->clutID = -1;
  auto desc = reinterpret_cast<HostImageDescriptionHandle>(h);
  for (const auto& [t, bytes] : extensions) {
    // This handle belongs to the loop, which frees it whether or not the add succeeds. A failed
    // add marks the test as failed but the remaining extensions are still tried.
    Handle e = NewHandleWith(bytes);
    EXPECT_EQ(via::HostAddImageDescriptionExtension(desc, e, t), kErrNone);
    via::HostFreeHandle(e);
  }
  return desc;
}

inline void FreeDescription(HostImageDescriptionHandle d) { via::HostFreeHandle(reinterpret_cast<Handle>(d)); }

}  // namespace mediatest
