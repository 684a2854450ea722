// Oracles for the payload reassemblers' tests against real senders: the
// sender's elementary stream read back as access units with libavformat,
// Annex B byte streams cut into NAL units, and a libavcodec decoder that
// counts what it made of each sample. Senders run as children of the test
// (tests/peers/rtp_senders.h) on 127.0.0.1.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "tests/peers/rtp_senders.h"

namespace oracle {

using Bytes = std::vector<uint8_t>;

// The packets (access units) of the first stream of a file, in order, and
// the stream's decoder configuration when the file carries one.
inline std::vector<Bytes> ReadAccessUnits(const std::string& path, Bytes* extradata = nullptr) {
  std::vector<Bytes> out;
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  if (avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0) {
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    if (extradata) extradata->assign(par->extradata, par->extradata + par->extradata_size);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == 0) out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fmt);
  return out;
}

// The NAL units of an Annex B byte stream: start codes and the zero bytes
// before them removed.
inline std::vector<Bytes> AnnexBUnits(const Bytes& s) {
  std::vector<Bytes> out;
  size_t i = 0, start = SIZE_MAX;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && s[end - 1] == 0) --end;
    out.emplace_back(s.begin() + long(start), s.begin() + long(end));
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(s.size());
  return out;
}

// The NAL units of a sample of 4-byte length-prefixed units; empty with
// ok false when the lengths do not add up.
inline std::vector<Bytes> LengthPrefixedUnits(const std::string& s, bool* ok) {
  std::vector<Bytes> out;
  size_t at = 0;
  *ok = true;
  while (at < s.size()) {
    if (s.size() - at < 4) {
      *ok = false;
      break;
    }
    const uint32_t n = (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
                       (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
    at += 4;
    if (n > s.size() - at) {
      *ok = false;
      break;
    }
    out.emplace_back(s.begin() + long(at), s.begin() + long(at + n));
    at += n;
  }
  return out;
}

// The contents of the first extension atom of a type after a description's
// fixed part.
inline Bytes Extension(const std::string& description, size_t fixed, uint32_t type) {
  size_t at = fixed;
  while (at + 8 <= description.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(description.data() + at);
    const uint32_t size = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    const uint32_t t = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    if (size < 8 || size > description.size() - at) break;
    if (t == type) return Bytes(p + 8, p + size);
    at += size;
  }
  return {};
}

// A decoder: one thread, the given configuration. Decode answers false
// when libavcodec refused the packet or a frame it made.
class Decoder {
 public:
  Decoder(AVCodecID id, const Bytes& extradata) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return;
    c_ = avcodec_alloc_context3(codec);
    c_->thread_count = 1;
    c_->err_recognition = AV_EF_EXPLODE;
    if (!extradata.empty()) {
      c_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(c_->extradata, extradata.data(), extradata.size());
      c_->extradata_size = int(extradata.size());
    }
    if (avcodec_open2(c_, codec, nullptr) < 0) avcodec_free_context(&c_);
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    avcodec_free_context(&c_);
  }
  bool ok() const { return c_ != nullptr; }
  // Decodes one packet; each picture's planes (MD5) or sound samples
  // (interleaved as they come, bytes) are appended.
  bool Decode(const uint8_t* data, size_t size) {
    if (c_ == nullptr) return false;
    Bytes padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (size) std::memcpy(padded.data(), data, size);
    AVPacket* pkt = av_packet_alloc();
    pkt->data = padded.data();
    pkt->size = int(size);
    const bool good = avcodec_send_packet(c_, pkt) >= 0;
    av_packet_free(&pkt);
    return Receive() && good;
  }
  // The frames still held (reordering delay).
  bool Flush() {
    if (c_ == nullptr) return false;
    avcodec_send_packet(c_, nullptr);
    return Receive();
  }
  bool Decode(const Bytes& b) { return Decode(b.data(), b.size()); }
  bool Decode(const std::string& b) { return Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

  std::vector<std::string> pictures;
  uint64_t soundFrames = 0;
  uint64_t samples = 0;
  Bytes sound;
  int width() const { return c_ ? c_->width : 0; }
  int height() const { return c_ ? c_->height : 0; }
  int sampleRate() const { return c_ ? c_->sample_rate : 0; }
  int channels() const { return c_ ? c_->ch_layout.nb_channels : 0; }

 private:
  bool Receive() {
    bool good = true;
    int r;
    while ((r = avcodec_receive_frame(c_, frame_)) >= 0) {
      if (frame_->decode_error_flags) good = false;
      if (c_->codec_type == AVMEDIA_TYPE_VIDEO) {
        pictures.push_back(PlanesMD5());
      } else {
        ++soundFrames;
        samples += uint64_t(frame_->nb_samples);
        const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame_->format));
        if (av_sample_fmt_is_planar(AVSampleFormat(frame_->format))) {
          for (int ch = 0; ch < frame_->ch_layout.nb_channels; ++ch)
            sound.insert(sound.end(), frame_->extended_data[ch], frame_->extended_data[ch] + frame_->nb_samples * bytes);
        } else {  // packed: one plane of interleaved samples
          sound.insert(sound.end(), frame_->data[0],
                       frame_->data[0] + frame_->nb_samples * frame_->ch_layout.nb_channels * bytes);
        }
      }
      av_frame_unref(frame_);
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) good = false;
    return good;
  }
  std::string PlanesMD5() {
    const AVPixelFormat fmt = AVPixelFormat(frame_->format);
    const int n = av_image_get_buffer_size(fmt, frame_->width, frame_->height, 1);
    Bytes packed(size_t(n > 0 ? n : 0));
    av_image_copy_to_buffer(packed.data(), n, frame_->data, frame_->linesize, fmt, frame_->width, frame_->height, 1);
    uint8_t md5[16];
    av_md5_sum(md5, packed.data(), n);
    return std::string(reinterpret_cast<char*>(md5), 16);
  }
  AVCodecContext* c_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Runs a sender to completion, sending to a capture socket; {PORT} and
// {REF} in the arguments become the capture port and the reference path.
struct SenderRun {
  std::vector<std::vector<uint8_t>> datagrams;
  std::string log;
  bool ok = false;
};
inline SenderRun RunSender(std::vector<std::string> argv, const std::string& reference, const std::string& logPath,
                           int timeoutMs = 60000) {
  peers::UdpCapture capture;
  for (auto& a : argv) {
    for (size_t at; (at = a.find("{PORT}")) != std::string::npos;) a.replace(at, 6, std::to_string(capture.port()));
    for (size_t at; (at = a.find("{REF}")) != std::string::npos;) a.replace(at, 5, reference);
  }
  SenderRun run;
  run.ok = peers::RunToCompletion(argv, logPath, timeoutMs);
  run.datagrams = capture.Take();
  run.log = peers::ReadText(logPath);
  return run;
}

// gst-launch-1.0 with a pipeline description given as one text.
inline std::vector<std::string> GstLaunch(const std::string& pipeline) {
  std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
  size_t at = 0;
  while (at < pipeline.size()) {
    const size_t space = pipeline.find(' ', at);
    const size_t end = space == std::string::npos ? pipeline.size() : space;
    if (end > at) argv.push_back(pipeline.substr(at, end - at));
    at = end + 1;
  }
  return argv;
}

inline uint32_t RtpTimestamp(const std::vector<uint8_t>& p) {
  return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}

}  // namespace oracle
