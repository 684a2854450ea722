// lmsplay plays real streams end to end: what it wrote (the PNG snapshot,
// the WAV file, the statistics) is compared with what libavcodec decodes
// from the same server (ffmpeg reading the same mount in the same run).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"
#include "tests/support/private_network.h"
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

size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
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
  // The TCP run goes to a server that offers no UDP: the media must come
  // inside the connection.
  const std::string tcpDir = dir_.path() + "/tcp-only";
  ASSERT_EQ(::mkdir(tcpDir.c_str(), 0700), 0);
  peers::RTSPServer::Options tcpOnly;
  tcpOnly.protocols = "tcp";
  peers::RTSPServer tcpServer(tcpDir, tcpOnly);
  ASSERT_TRUE(tcpServer.up()) << tcpServer.ServerLog();
  const std::string url = server.URL("av");
  const std::vector<std::string> transports{"udp", "tcp", "http"};
  std::vector<std::future<RunResult>> runs;
  for (const std::string& t : transports) {
    const std::string base = dir_.path() + "/" + t;
    const std::string target = t == "tcp" ? tcpServer.URL("av") : url;
    runs.push_back(std::async(std::launch::async, [=] {
      return RunLmsplay("--root " + base + "-root --transport " + t + " --seconds 5 --snapshot " + base +
                        ".png --wav " + base + ".wav --stats-json " + base + ".json " + target);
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
  const std::vector<std::string> log = server.RequestLog();
  const size_t plays = Count(log, "REQUEST PLAY"), teardowns = Count(log, "REQUEST TEARDOWN");
  EXPECT_EQ(plays, transports.size());
  EXPECT_EQ(teardowns, plays);
  const std::vector<std::string> tcpLog = tcpServer.RequestLog();
  // One connection, no second rung of the transport ladder.
  EXPECT_EQ(Count(tcpLog, "CONNECT"), 1u);
  EXPECT_EQ(Count(tcpLog, "REQUEST DESCRIBE"), 1u);
  EXPECT_EQ(Count(tcpLog, "REQUEST PLAY"), 1u);
  EXPECT_EQ(Count(tcpLog, "REQUEST TEARDOWN"), 1u);
}

// lmsplay started in the background (its own process, so that a test can
// signal it by its process id).
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& logPath) : log_(logPath) {
    std::vector<std::string> argv{lmstest::StageDir() + "/lmsplay"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = peers::SpawnPeer(argv, logPath);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status, or -1 when it did not exit in time.
  int Wait(int ms) {
    for (int waited = 0; pid_ > 0 && waited <= ms; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Output() const { return peers::ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

bool WaitForFileText(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (peers::ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The password dialog is answered for the URL's host; a refused password
// ends the run with status 3 and the server's answer.
TEST_F(LmsplayPlays, AnswersThePasswordDialogAndReportsARefusal) {
  peers::RTSPServer::Options o;
  o.auth = "digest";
  o.user = "viewer";
  o.password = "peer-secret-2";
  peers::RTSPServer server(dir_.path(), o);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const struct {
    const char* password;
    int status;
    const char* text;
  } cases[] = {{"peer-secret-2", 0, "snapshot: "}, {"wrong-secret", 3, "lmsplay: error 401: the server answered 401"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string base = dir_.path() + "/" + std::to_string(&c - cases);
    const RunResult r = RunLmsplay("--root " + base + " --seconds 2 --user viewer --password " + c.password +
                                   " --snapshot " + base + ".png " + server.URL("secure/av"));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.password), std::string::npos) << "the password was printed: " << r.out;
  }
  // Without credentials nothing is answered.
  EXPECT_EQ(RunLmsplay("--root " + dir_.path() + "/none --seconds 2 " + server.URL("secure/av")).status, 3);
}

// Two UDP ports in a row that were free a moment ago (RTP and RTCP).
uint16_t FreeUDPPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = peers::BindLoopback(SOCK_DGRAM);
    const uint16_t port = peers::BoundPort(a);
    const int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in next{};
    next.sin_family = AF_INET;
    next.sin_port = htons(uint16_t(port + 1));
    next.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = port % 2 == 0 && port < 65000 && ::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    ::close(a);
    ::close(b);
    if (ok) return port;
  }
  return 0;
}

// An .sdp file that ffmpeg writes as it sends H.264 and AAC: no RTSP at
// all. The snapshot is one of the source's own frames.
TEST_F(LmsplayPlays, AnSDPFileFromAnRTPSender) {
  const uint16_t video = FreeUDPPair();
  uint16_t audio = FreeUDPPair();
  for (int i = 0; i < 10 && (audio == video || audio == 0); ++i) audio = FreeUDPPair();
  ASSERT_NE(video, 0);
  ASSERT_NE(audio, video);
  const std::string sdp = dir_.path() + "/sender.sdp";
  const std::string source = "testsrc=size=320x240:rate=15";
  peers::Daemon sender;
  ASSERT_TRUE(sender.StartProgram(
      {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-t", "14", "-f", "lavfi", "-i", source, "-re", "-t",
       "14", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-map", "0:v", "-c:v", "libx264",
       "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "rtp",
       "rtp://127.0.0.1:" + std::to_string(video), "-map", "1:a", "-c:a", "aac", "-ac", "2", "-b:a", "64k", "-f",
       "rtp", "rtp://127.0.0.1:" + std::to_string(audio), "-sdp_file", sdp},
      dir_.path() + "/sender.log"));
  ASSERT_TRUE(WaitForFileText(sdp, "m=audio", 5000)) << peers::ReadFile(dir_.path() + "/sender.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the whole file
  const std::string base = dir_.path() + "/sdp";
  const RunResult r = RunLmsplay("--root " + base + "-root --seconds 4 --snapshot " + base + ".png --wav " + base +
                                 ".wav --stats-json " + base + ".json " + sdp);
  EXPECT_EQ(r.status, 0) << r.out;

  // The source's frames as they were before encoding.
  const std::string raw = dir_.path() + "/source.rgb";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source +
                         " -t 14 -f rawvideo -pix_fmt rgb24 '" + raw + "'").c_str()),
            0);
  Reference ref;
  const std::string v = peers::ReadFile(raw);
  for (size_t at = 0; at + 320 * 240 * 3 <= v.size(); at += 320 * 240 * 3)
    ref.frames.emplace_back(v.begin() + long(at), v.begin() + long(at + 320 * 240 * 3));
  const Picture shot = ReadPNG(base + ".png");
  ASSERT_EQ(shot.width, 320);
  size_t index = 0;
  EXPECT_LT(ClosestFrame(shot, ref, &index), 6.0) << "closest source frame " << index;

  const Sound wav = ReadWAV(base + ".wav");
  EXPECT_NEAR(wav.Seconds(), 4.0, 0.6);
  EXPECT_NEAR(ToneOf(wav, 1, 3).hz, 440, 5);
}

// A URL file opens its URL; files that are no movie are refused with
// status 3 and one line, never a crash.
TEST_F(LmsplayPlays, AURLFileAndHostileFiles) {
  static const char kBinary[] = "v=0\r\n\0\xff\xfe m=video 0 RTP/AVP 96\r\n";
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const struct {
    const char* name;
    std::string text;
    int status;
  } cases[] = {
      {"clip.rtsp", server.URL("av") + "\nwidth=320\nheight=240\n", 0},
      {"binary.sdp", std::string(kBinary, sizeof kBinary - 1), 3},
      {"empty.sdp", "", 3},
      {"huge.rtsp", std::string(2 << 20, 'a') + "\nrtsp://127.0.0.1/x\n", 3},
      {"nothing.pls", "[playlist]\nFile1=file:///etc/passwd\n", 3},
      {"other.rtsp", "http://127.0.0.1/not-a-stream\n", 3},
      {"unknown.xyz", "rtsp://127.0.0.1/x\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.text;
    const RunResult r = RunLmsplay("--root " + dir_.path() + "/root --seconds 2 --wav " + path + ".wav --frames " +
                                   path + ".frames " + path);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 0) {
      EXPECT_NEAR(ToneOf(ReadWAV(path + ".wav"), 0.5, 1.5).hz, 440, 5);
      // Every drawn frame, in order: the first and the twentieth are
      // pictures of the stream, and they differ (the ball moves).
      const Picture first = ReadPNG(path + ".frames/frame-000000.png");
      const Picture later = ReadPNG(path + ".frames/frame-000019.png");
      EXPECT_EQ(first.width, 320);
      EXPECT_EQ(later.width, 320);
      EXPECT_NE(first.rgb, later.rgb);
    } else {
      EXPECT_NE(r.out.find("lmsplay: "), std::string::npos) << r.out;
    }
  }
}

// Ctrl-C while the stream is still being prepared (the server answers and
// never sends media): the session is torn down before lmsplay exits.
TEST_F(LmsplayPlays, CtrlCDuringPrerollSendsTeardown) {
  const std::string log = dir_.path() + "/silent.log";
  peers::Daemon silent;
  std::string ready;
  ASSERT_TRUE(silent.StartWithReadyLine({peers::RTSPServer::kPython,
                                         std::string(LMS_SOURCE_DIR) + "/tests/peers/silent_rtsp_server.py", "--log",
                                         log},
                                        dir_.path() + "/silent.out", "READY port=", &ready));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(std::strtol(ready.c_str() + 11, nullptr, 10)) + "/x";
  Background play({"--root", dir_.path() + "/root", "--seconds", "5", url}, dir_.path() + "/play.log");
  ASSERT_TRUE(WaitForFileText(log, "REQUEST PLAY", 10000)) << play.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  play.Signal(SIGINT);
  EXPECT_EQ(play.Wait(10000), 0) << play.Output();
  EXPECT_NE(peers::ReadFile(log).find("REQUEST TEARDOWN"), std::string::npos) << peers::ReadFile(log);
}

// The server goes away while playing and comes back on the same port
// (inside a private network, where the port is ours): with reconnection
// lmsplay plays on through a new session; without it, it stops with the
// error.
TEST_F(LmsplayPlays, AServerKilledMidStreamWithAndWithoutReconnection) {
  const std::string why = lmstest::EnterPrivateNetwork(false);
  if (!why.empty()) GTEST_SKIP() << why;
  constexpr int kPort = 8554;
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "reconnection on" : "reconnection off");
    const std::string base = dir_.path() + (reconnect ? "/on" : "/off");
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    peers::RTSPServer::Options o;
    o.port = kPort;
    auto first = std::make_unique<peers::RTSPServer>(base, o);
    ASSERT_TRUE(first->up()) << first->ServerLog();
    std::vector<std::string> args{"--root", base + "/root", "--seconds", "10", "--stats-json", base + "/stats.json"};
    if (!reconnect) args.push_back("--no-reconnect");
    args.push_back(first->URL("av"));
    Background play(args, base + "/play.log");
    ASSERT_TRUE(first->WaitForLogLine("REQUEST PLAY", 10000));
    std::this_thread::sleep_for(std::chrono::seconds(4));  // playing by then
    first->Stop();
    first.reset();
    const std::string second = base + "/second";
    ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
    peers::RTSPServer again(second, o);
    ASSERT_TRUE(again.up()) << again.ServerLog();
    const int status = play.Wait(40000);
    const std::string stats = peers::ReadFile(base + "/stats.json");
    if (reconnect) {
      EXPECT_EQ(status, 0) << play.Output();
      EXPECT_EQ(Count(again.RequestLog(), "REQUEST PLAY"), 1u);
      EXPECT_EQ(stats.find("\"restarts\": 0,"), std::string::npos) << stats;
    } else {
      EXPECT_EQ(status, 3) << play.Output();
      EXPECT_NE(play.Output().find("lmsplay: error -3285"), std::string::npos) << play.Output();
      EXPECT_EQ(Count(again.RequestLog(), "REQUEST"), 0u);
      EXPECT_NE(stats.find("\"restarts\": 0,"), std::string::npos) << stats;
    }
  }
}

}  // namespace
