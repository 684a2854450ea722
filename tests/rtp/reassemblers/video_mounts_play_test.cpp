// End to end: the GStreamer RTSP server's JPEG, H.263 (RFC 2190), H.263+
// and MPEG-4 video mounts, played by lmsplay as a user runs it, through
// the session, the receive path, the reassemblers and the video handler
// into the view. What arrived is the view's last picture: of the mount's
// size, and showing the test source's white ball on black.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"

namespace {

struct Snapshot {
  int width = 0, height = 0;
  int dark = 0, bright = 0;  // pixels near black and near white
};

// The PNG decoded with libavcodec, its pixels counted.
Snapshot ReadSnapshot(const std::string& path) {
  Snapshot s;
  const std::string bytes = peers::ReadFile(path);
  if (bytes.empty()) return s;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> padded(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  pkt->data = padded.data();
  pkt->size = int(bytes.size());
  if (avcodec_open2(c, codec, nullptr) == 0 && avcodec_send_packet(c, pkt) == 0 &&
      avcodec_receive_frame(c, frame) == 0 && (frame->format == AV_PIX_FMT_RGB24 || frame->format == AV_PIX_FMT_RGBA)) {
    const int step = frame->format == AV_PIX_FMT_RGB24 ? 3 : 4;
    s.width = frame->width;
    s.height = frame->height;
    for (int y = 0; y < frame->height; ++y) {
      const uint8_t* row = frame->data[0] + y * frame->linesize[0];
      for (int x = 0; x < frame->width; ++x) {
        const int sum = row[x * step] + row[x * step + 1] + row[x * step + 2];
        if (sum < 3 * 40) ++s.dark;
        if (sum > 3 * 210) ++s.bright;
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return s;
}

int RunCommand(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + key.size() + 4);
}

TEST(VideoMounts, PlayThroughLmsplay) {
  if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server is not installed";
  lmstest::TempDir dir;
  peers::RTSPServer server(dir.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const struct {
    const char* mount;
    int width, height;
    int minimumPictures;  // the mp4v mount's encoder gives a few pictures a second only
  } mounts[] = {
      {"jpeg", 320, 240, 10},
      {"h263", 176, 144, 10},
      {"h263p", 176, 144, 10},
      {"mp4v", 320, 240, 3},
  };
  for (const auto& m : mounts) {
    SCOPED_TRACE(m.mount);
    const std::string base = dir.path() + "/" + m.mount;
    std::string out;
    const int status = RunCommand(lmstest::StageDir() + "/lmsplay --root " + dir.path() + "/root --seconds 3 --snapshot " +
                               base + ".png --stats-json " + base + ".json " + server.URL(m.mount),
                                  &out);
    ASSERT_EQ(status, 0) << out;
    const std::string stats = peers::ReadFile(base + ".json");
    EXPECT_EQ(JsonNumber(stats, "last_error"), 0) << stats;
    EXPECT_GE(JsonNumber(stats, "pictures_drawn"), m.minimumPictures) << stats;
    const Snapshot s = ReadSnapshot(base + ".png");
    EXPECT_EQ(s.width, m.width);
    EXPECT_EQ(s.height, m.height);
    const int area = m.width * m.height;
    EXPECT_GT(s.dark, area / 2) << "the black background";
    EXPECT_GT(s.bright, area / 200) << "the white ball";
  }
}

}  // namespace
