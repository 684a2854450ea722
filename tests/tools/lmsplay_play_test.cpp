// lmsplay plays real streams end to end: what it wrote (the PNG snapshot,
// the WAV file, the statistics) is compared with what libavcodec decodes
// from the same server (ffmpeg reading the same mount in the same run).

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"
#include "tests/tools/lmsplay_run.h"

namespace {

using lmstest::RunLmsplay;
using lmstest::RunResult;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Picture ReadPNG(const std::string& path) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return p;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) == 0) return p;
  p.width = int(image.width);
  p.height = int(image.height);
  p.rgb = std::move(out);
  return p;
}

struct Sound {
  int rate = 0, channels = 0, bits = 0;
  std::vector<int16_t> samples;  // interleaved
  double Seconds() const { return rate && channels ? double(samples.size()) / channels / rate : 0; }
};

uint32_t LE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

Sound ReadWAV(const std::string& path) {
  Sound w;
  const std::string d = peers::ReadFile(path);
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) return w;
  for (size_t at = 12; at + 8 <= d.size();) {
    const std::string id = d.substr(at, 4);
    const size_t size = std::min<size_t>(LE32(d, at + 4), d.size() - at - 8);
    if (id == "fmt " && size >= 16) {
      w.channels = uint8_t(d[at + 10]) | uint8_t(d[at + 11]) << 8;
      w.rate = int(LE32(d, at + 12));
      w.bits = uint8_t(d[at + 22]) | uint8_t(d[at + 23]) << 8;
    } else if (id == "data") {
      w.samples.resize(size / 2);
      std::memcpy(w.samples.data(), d.data() + at + 8, w.samples.size() * 2);
    }
    at += 8 + size + (size & 1);
  }
  return w;
}

// What ffmpeg decodes from the mount: every video frame as RGB and the
// sound as 16-bit stereo at 44.1 kHz.
struct Reference {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;
  Sound sound;
};

Reference DecodeWithFFmpeg(const std::string& url, const std::string& dir, int width, int height, double seconds) {
  Reference r;
  const std::string video = dir + "/ref.rgb", audio = dir + "/ref.pcm";
  const std::string t = std::to_string(seconds);
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -rtsp_transport tcp -i '" + url + "' -map 0:v -t " + t +
                          " -f rawvideo -pix_fmt rgb24 '" + video + "' -map 0:a -t " + t +
                          " -f s16le -ac 2 -ar 44100 '" + audio + "' > '" + dir + "/ffmpeg.log' 2>&1";
  if (std::system(cmd.c_str()) != 0) return r;
  const std::string v = peers::ReadFile(video);
  const size_t frameBytes = size_t(width) * size_t(height) * 3;
  r.width = width;
  r.height = height;
  for (size_t at = 0; at + frameBytes <= v.size(); at += frameBytes)
    r.frames.emplace_back(v.begin() + long(at), v.begin() + long(at + frameBytes));
  const std::string a = peers::ReadFile(audio);
  r.sound = Sound{44100, 2, 16, std::vector<int16_t>(a.size() / 2)};
  std::memcpy(r.sound.samples.data(), a.data(), r.sound.samples.size() * 2);
  return r;
}

// The mean absolute difference per colour value between the picture and
// the closest reference frame; its index goes to *index.
double ClosestFrame(const Picture& p, const Reference& r, size_t* index) {
  double best = 1e9;
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const std::vector<uint8_t>& f = r.frames[i];
    if (f.size() != p.rgb.size()) continue;
    uint64_t sum = 0;
    for (size_t k = 0; k < f.size(); ++k) sum += uint64_t(std::abs(int(f[k]) - int(p.rgb[k])));
    const double mean = double(sum) / double(f.size());
    if (mean < best) {
      best = mean;
      *index = i;
    }
  }
  return best;
}

// Tone figures of the left channel from second `from` to `to`: the
// frequency by rising zero crossings and the RMS level.
struct Tone {
  double hz = 0, rms = 0;
};
Tone ToneOf(const Sound& s, double from, double to) {
  Tone t;
  if (s.rate == 0 || s.channels == 0) return t;
  const size_t frames = s.samples.size() / size_t(s.channels);
  const size_t a = std::min(frames, size_t(from * s.rate)), b = std::min(frames, size_t(to * s.rate));
  if (b <= a + 1) return t;
  int crossings = 0;
  double energy = 0;
  for (size_t i = a; i < b; ++i) {
    const int v = s.samples[i * size_t(s.channels)];
    energy += double(v) * v;
    if (i > a && s.samples[(i - 1) * size_t(s.channels)] < 0 && v >= 0) ++crossings;
  }
  t.hz = crossings / (double(b - a) / s.rate);
  t.rms = std::sqrt(energy / double(b - a));
  return t;
}

// Parts of the sound (20 ms windows) far quieter than the tone: gaps.
double QuietFraction(const Sound& s, double from, double level) {
  if (s.rate == 0) return 1;
  const size_t window = size_t(s.rate / 50) * size_t(s.channels);
  size_t quiet = 0, windows = 0;
  for (size_t at = size_t(from * s.rate) * size_t(s.channels); at + window <= s.samples.size(); at += window) {
    double e = 0;
    for (size_t i = at; i < at + window; ++i) e += double(s.samples[i]) * s.samples[i];
    ++windows;
    if (std::sqrt(e / double(window)) < level) ++quiet;
  }
  return windows ? double(quiet) / double(windows) : 1;
}

class LmsplayPlays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server is not installed";
    if (!peers::FindProgram("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  lmstest::TempDir dir_;
};

// One run per transport, all against one server at once, beside ffmpeg's
// decode of the same mount.
TEST_F(LmsplayPlays, TheH264AndAACMountOverEachTransportIntoPNGAndWAV) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const std::string url = server.URL("av");
  const std::vector<std::string> transports{"udp", "tcp", "http"};
  std::vector<std::future<RunResult>> runs;
  for (const std::string& t : transports) {
    const std::string base = dir_.path() + "/" + t;
    runs.push_back(std::async(std::launch::async, [=] {
      return RunLmsplay("--root " + base + "-root --transport " + t + " --seconds 5 --snapshot " + base +
                        ".png --wav " + base + ".wav --stats-json " + base + ".json " + url);
    }));
  }
  const Reference ref = DecodeWithFFmpeg(url, dir_.path(), 320, 240, 9);
  ASSERT_GT(ref.frames.size(), 60u) << peers::ReadFile(dir_.path() + "/ffmpeg.log");
  const Tone refTone = ToneOf(ref.sound, 1, 4);
  ASSERT_NEAR(refTone.hz, 440, 5);

  for (size_t i = 0; i < transports.size(); ++i) {
    SCOPED_TRACE(transports[i]);
    const std::string base = dir_.path() + "/" + transports[i];
    const RunResult r = runs[i].get();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("snapshot: " + base + ".png"), std::string::npos) << r.out;

    const Picture shot = ReadPNG(base + ".png");
    ASSERT_EQ(shot.width, 320);
    ASSERT_EQ(shot.height, 240);
    size_t index = 0;
    const double diff = ClosestFrame(shot, ref, &index);
    EXPECT_LT(diff, 1.5) << "closest reference frame " << index;
    // ... and it is the frame of about five seconds in (15 frames a second).
    EXPECT_GE(index, 50u);
    EXPECT_LE(index, 105u);
    // The ball is there: the frame is not one colour.
    size_t bright = 0;
    for (uint8_t v : shot.rgb) bright += v > 200;
    EXPECT_GT(bright, shot.rgb.size() / 200);

    const Sound wav = ReadWAV(base + ".wav");
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_NEAR(wav.Seconds(), 5.0, 0.6);
    const Tone tone = ToneOf(wav, 1, 4);
    EXPECT_NEAR(tone.hz, 440, 5);
    EXPECT_NEAR(tone.rms, refTone.rms, refTone.rms * 0.05);
    EXPECT_LT(QuietFraction(wav, 0.5, refTone.rms * 0.3), 0.05);

    const std::string stats = peers::ReadFile(base + ".json");
    EXPECT_NE(stats.find("\"started\": true"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"rate\": 44100, \"channels\": 2"), std::string::npos) << stats;
  }
  // Every session that played said goodbye (ffmpeg's among them).
  size_t plays = 0, teardowns = 0;
  for (const std::string& line : server.RequestLog()) {
    plays += line.rfind("REQUEST PLAY", 0) == 0;
    teardowns += line.rfind("REQUEST TEARDOWN", 0) == 0;
  }
  EXPECT_EQ(plays, transports.size() + 1);
  EXPECT_EQ(teardowns, plays);
}

}  // namespace
