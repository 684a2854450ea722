// Clips the media benchmarks decode: made once per run by ffmpeg from its
// own test sources into a temporary folder, read back packet by packet
// with libavformat.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lmsbench::media {

using Bytes = std::vector<uint8_t>;

struct Clip {
  AVCodecID codec = AV_CODEC_ID_NONE;
  Bytes extradata;
  std::vector<Bytes> packets;
  std::vector<bool> key;
  int width = 0, height = 0, rate = 0;
  bool ok = false;
};

// A temporary folder for the clips, removed when the run ends.
struct ClipFolder {
  ClipFolder() {
    char pattern[] = "/tmp/lmsbench-media-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~ClipFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

inline const std::string& Folder() {
  static const ClipFolder folder;
  return folder.path;
}

// ffmpeg's lavfi source encoded with the options into the folder's file
// of that name; its first stream's packets.
inline Clip MakeClip(const std::string& name, const std::string& source, const std::string& options) {
  Clip clip;
  const std::string path = Folder() + "/" + name;
  const std::string cmd = "/usr/bin/ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i " + source + " " +
                          options + " " + path + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return clip;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return clip;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    const AVCodecParameters* p = fmt->streams[0]->codecpar;
    clip.codec = p->codec_id;
    clip.extradata.assign(p->extradata, p->extradata + p->extradata_size);
    clip.width = p->width;
    clip.height = p->height;
    clip.rate = p->sample_rate;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == 0) {
        clip.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        clip.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fmt);
  clip.ok = !clip.packets.empty();
  return clip;
}

// Every packet padded once, as a decoder's input buffer is.
inline std::vector<Bytes> Padded(const Clip& clip) {
  std::vector<Bytes> out;
  for (const Bytes& p : clip.packets) {
    Bytes b(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(b.data(), p.data(), p.size());
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace lmsbench::media
