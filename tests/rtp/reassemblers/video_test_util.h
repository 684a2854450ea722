// Test support for the video reassemblers: real senders (ffmpeg,
// GStreamer) run to completion towards a capture socket with their
// encoder's output written beside the stream, streams made by ffmpeg and
// cut into pictures, a libavcodec decoder that keeps each picture's planes
// and counts what it complained about, macroblock comparison, and a
// packetizer that splits an H.263 picture the way RFC 4629 senders do (at
// GOB start codes with P set, inside a GOB with P clear).
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "tests/peers/rtp_senders.h"

namespace videotest {

using Bytes = std::vector<uint8_t>;

inline const std::string kFfmpeg = "/usr/bin/ffmpeg";
inline const std::string kGstLaunch = "/usr/bin/gst-launch-1.0";

// A sender run to its end towards a capture socket on 127.0.0.1: "{PORT}"
// and "{REF}" in its arguments become the port and the path of the
// reference file the sender writes its encoder's output to. gst-launch
// pipelines are given as one text and split at spaces.
struct SenderRun {
  std::vector<std::vector<uint8_t>> datagrams;
  Bytes reference;
  std::string log;
  bool ok = false;
};
// The words of a text, split at spaces.
inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    const size_t end = space == std::string::npos ? text.size() : space;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
inline std::vector<std::string> GstLaunch(const std::string& pipeline) {
  std::vector<std::string> argv = {kGstLaunch, "-q"};
  for (const std::string& w : Words(pipeline)) argv.push_back(w);
  return argv;
}
// ffmpeg encoding a lavfi source with the options (one text), its output
// sent as RTP and written to the reference file in the given format.
inline std::vector<std::string> FfmpegRtp(const std::string& source, const std::string& options,
                                          const std::string& referenceFormat) {
  std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "error",
                                   "-f",    "lavfi",        "-i",       source,     "-map",     "0:v"};
  for (const std::string& w : Words(options)) argv.push_back(w);
  argv.insert(argv.end(), {"-f", "tee", "[f=rtp]rtp://127.0.0.1:{PORT}|[f=" + referenceFormat + "]{REF}"});
  return argv;
}
inline SenderRun RunSender(std::vector<std::string> argv, const std::string& dir) {
  peers::UdpCapture capture;
  const std::string reference = dir + "/reference";
  for (auto& a : argv) {
    for (size_t at; (at = a.find("{PORT}")) != std::string::npos;) a.replace(at, 6, std::to_string(capture.port()));
    for (size_t at; (at = a.find("{REF}")) != std::string::npos;) a.replace(at, 5, reference);
  }
  SenderRun run;
  run.ok = peers::RunToCompletion(argv, dir + "/sender.log", 120000);
  run.datagrams = capture.Take();
  run.reference = peers::ReadBytes(reference);
  run.log = peers::ReadText(dir + "/sender.log");
  return run;
}

inline uint32_t RtpTimestamp(const std::vector<uint8_t>& p) {
  return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}
inline uint16_t RtpSequence(const std::vector<uint8_t>& p) { return uint16_t(p[2] << 8 | p[3]); }
inline bool RtpMarker(const std::vector<uint8_t>& p) { return (p[1] & 0x80) != 0; }
inline size_t RtpHeaderLength(const std::vector<uint8_t>& p) {
  size_t n = 12 + 4 * size_t(p[0] & 0x0F);
  if ((p[0] & 0x10) && p.size() >= n + 4) n += 4 + 4 * size_t(p[n + 2] << 8 | p[n + 3]);
  return n;
}
// The RTP packets of one payload type (RTCP and others left out), in
// arrival order, grouped into frames by timestamp.
inline std::vector<std::vector<std::vector<uint8_t>>> Frames(const std::vector<std::vector<uint8_t>>& datagrams,
                                                            uint8_t pt) {
  std::vector<std::vector<std::vector<uint8_t>>> frames;
  for (const auto& d : datagrams) {
    if (d.size() < 12 || (d[1] & 0x7F) != pt) continue;
    if (frames.empty() || RtpTimestamp(frames.back().back()) != RtpTimestamp(d)) frames.emplace_back();
    frames.back().push_back(d);
  }
  return frames;
}

// Runs ffmpeg with a lavfi source into out; true when it made the file.
inline bool Encode(const std::string& dir, const std::string& source, const std::vector<std::string>& options,
                   const std::string& out) {
  std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                   "-f",    "lavfi",        "-i",       source};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(out);
  return peers::RunToCompletion(argv, dir + "/ffmpeg.log", 120000);
}

// The pictures of a raw H.263 stream: cut before each byte-aligned
// picture start code (00 00 8x).
inline std::vector<Bytes> Pictures(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && (s[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
  }
  return out;
}

inline std::vector<Bytes> EncodePictures(const std::string& dir, const std::string& source,
                                         const std::vector<std::string>& options) {
  const std::string path = dir + "/stream.h263";
  std::vector<std::string> all = {"-c:v", "h263"};
  all.insert(all.end(), options.begin(), options.end());
  all.insert(all.end(), {"-f", "h263"});
  if (!Encode(dir, source, all, path)) return {};
  return Pictures(peers::ReadBytes(path));
}

struct Picture {
  int width = 0, height = 0;
  Bytes planes[3];
  int stride[3] = {0, 0, 0};
  bool operator==(const Picture& o) const {
    return width == o.width && height == o.height && planes[0] == o.planes[0] && planes[1] == o.planes[1] &&
           planes[2] == o.planes[2];
  }
};

// libavcodec's complaints while decoding (errors and warnings), counted.
inline int& Complaints() {
  static int n = 0;
  return n;
}
inline void CountComplaints(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_WARNING) ++Complaints();
}

class Decoder {
 public:
  // width and height as a description gives them (0: from the stream).
  explicit Decoder(AVCodecID id = AV_CODEC_ID_H263, int width = 0, int height = 0, const Bytes& extradata = {}) {
    av_log_set_callback(&CountComplaints);
    const AVCodec* codec = avcodec_find_decoder(id);
    c_ = avcodec_alloc_context3(codec);
    c_->thread_count = 1;
    c_->width = width;
    c_->height = height;
    if (!extradata.empty()) {
      c_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(c_->extradata, extradata.data(), extradata.size());
      c_->extradata_size = int(extradata.size());
    }
    c_->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
    if (avcodec_open2(c_, codec, nullptr) < 0) avcodec_free_context(&c_);
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    avcodec_free_context(&c_);
  }
  // Decodes one picture; false when libavcodec refused it, made no
  // picture, or complained.
  bool Decode(const uint8_t* data, size_t size, Picture* out) {
    if (c_ == nullptr) return false;
    const int before = Complaints();
    Bytes padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (size) std::memcpy(padded.data(), data, size);
    AVPacket* pkt = av_packet_alloc();
    pkt->data = padded.data();
    pkt->size = int(size);
    bool ok = avcodec_send_packet(c_, pkt) >= 0;
    av_packet_free(&pkt);
    bool got = false;
    while (avcodec_receive_frame(c_, frame_) >= 0) {
      got = true;
      if (frame_->decode_error_flags) ok = false;
      if (out) Keep(out);
      av_frame_unref(frame_);
    }
    return ok && got && Complaints() == before;
  }
  bool Decode(const Bytes& b, Picture* out = nullptr) { return Decode(b.data(), b.size(), out); }
  bool Decode(const std::string& b, Picture* out = nullptr) {
    return Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out);
  }

 private:
  void Keep(Picture* p) {
    p->width = frame_->width;
    p->height = frame_->height;
    int sx = 1, sy = 1;
    av_pix_fmt_get_chroma_sub_sample(AVPixelFormat(frame_->format), &sx, &sy);
    for (int i = 0; i < 3; ++i) {
      const int h = i == 0 ? frame_->height : -((-frame_->height) >> sy);
      const int w = i == 0 ? frame_->width : -((-frame_->width) >> sx);
      p->stride[i] = w;
      p->planes[i].resize(size_t(w) * size_t(h));
      for (int y = 0; y < h; ++y)
        std::memcpy(p->planes[i].data() + size_t(y) * size_t(w), frame_->data[i] + y * frame_->linesize[i],
                    size_t(w));
    }
  }
  AVCodecContext* c_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Whether macroblock (x, y) of two pictures has the same pixels.
inline bool SameMacroblock(const Picture& a, const Picture& b, int x, int y) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int i = 0; i < 3; ++i) {
    const int n = i == 0 ? 16 : 8;
    for (int row = 0; row < n; ++row) {
      const size_t at = size_t(y * n + row) * size_t(a.stride[i]) + size_t(x * n);
      if (std::memcmp(a.planes[i].data() + at, b.planes[i].data() + at, size_t(n)) != 0) return false;
    }
  }
  return true;
}

// RFC 4629 payloads of one picture (which begins with its start code):
// a packet at every GOB start code (00 00 followed by a byte with its top
// bit set), P set and the two zero bytes left out; longer stretches cut
// every `mtu` bytes with P clear.
inline std::vector<Bytes> Packetize(const Bytes& picture, size_t mtu) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < picture.size(); ++i)
    if (picture[i] == 0 && picture[i + 1] == 0 && (picture[i + 2] & 0x80)) starts.push_back(i);
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : picture.size();
    size_t at = starts[k] + 2;
    bool p = true;
    while (at < end) {
      const size_t n = std::min(mtu, end - at);
      Bytes payload = {uint8_t(p ? 0x04 : 0x00), 0x00};
      payload.insert(payload.end(), picture.begin() + long(at), picture.begin() + long(at + n));
      out.push_back(payload);
      at += n;
      p = false;
    }
  }
  return out;
}

}  // namespace videotest
