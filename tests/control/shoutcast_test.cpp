// SHOUTcast audio end to end: a play list naming a server, opened and
// played by lmsplay into a WAV whose tone is checked; the scripted server
// for the head dialects and faults; the head reader and metadata stripper
// as tables.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control/icy_head.h"
#include "tests/peers/icy_peer.h"
#include "tests/support/host_env.h"

namespace {

constexpr int kToneHz = 1000;

struct RunResult {
  int status;
  std::string out;
};

RunResult Lmsplay(const std::string& args) {
  const std::string cmd = lmstest::StageDir() + "/lmsplay " + args + " 2>&1";
  RunResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string WritePlayList(const std::string& dir, const std::string& url) {
  const std::string path = dir + "/radio.pls";
  std::ofstream(path) << "[playlist]\nNumberOfEntries=1\nFile1=" << url << "\nTitle1=Test\nLength1=-1\nVersion=2\n";
  return path;
}

// What the WAV holds: seconds of sound (louder than near silence), and how
// much of that sound's energy lies at the tone (Goertzel over the left
// channel, per 100 ms block, against the block's whole energy; the first
// and last sounding blocks, where the sound begins and ends, left out).
struct ToneCheck {
  double soundSeconds = 0;
  double purity = 0;  // the worst block's share, 0..1
};

ToneCheck CheckTone(const std::string& wavPath, int hz) {
  ToneCheck t;
  const std::string bytes = peers::ReadFile(wavPath);
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return t;
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::memcpy(&channels, bytes.data() + 22, 2);
  std::memcpy(&rate, bytes.data() + 24, 4);
  if (channels == 0 || rate == 0) return t;
  const size_t frames = (bytes.size() - 44) / (2 * channels);
  const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data() + 44);
  const size_t block = rate / 10;
  std::vector<double> shares;
  for (size_t start = 0; start + block <= frames; start += block) {
    double energy = 0;
    for (size_t i = 0; i < block; ++i) energy += double(pcm[(start + i) * channels]) * pcm[(start + i) * channels];
    if (energy / block < 100.0 * 100.0) continue;  // quiet: before the start or a gap
    const double w = 2 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < block; ++i) {
      const double s0 = pcm[(start + i) * channels] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    shares.push_back(2 * power / (block * energy));
  }
  t.soundSeconds = double(shares.size()) / 10.0;
  if (shares.size() > 2) t.purity = *std::min_element(shares.begin() + 1, shares.end() - 1);
  return t;
}

class ShoutCast : public ::testing::Test {
 protected:
  void SetUp() override {
    tone_ = dir_.path() + "/tone.mp3";
    if (!peers::MakeToneMP3(tone_, kToneHz, 20)) GTEST_SKIP() << "ffmpeg cannot make an MP3 here";
  }
  RunResult Play(const std::string& url, int seconds, const std::string& extra = "") {
    const std::string list = WritePlayList(dir_.path(), url);
    return Lmsplay("--root " + root_.path() + " --no-reconnect --seconds " + std::to_string(seconds) + " --wav " +
                   wav() + " " + extra + " " + list);
  }
  std::string wav() const { return dir_.path() + "/out.wav"; }

  lmstest::TempDir dir_, root_;
  std::string tone_;
};

TEST_F(ShoutCast, PlaysAnIcecastStreamFromAPlayList) {
  if (!peers::Icecast::Available()) GTEST_SKIP() << "icecast2 is not installed";
  peers::Icecast icecast(dir_.path(), tone_);
  ASSERT_TRUE(icecast.up()) << peers::ReadFile(dir_.path() + "/icecast.out");
  const RunResult r = Play(icecast.URL(), 8);
  ASSERT_EQ(r.status, 0) << r.out;
  const ToneCheck t = CheckTone(wav(), kToneHz);
  EXPECT_GE(t.soundSeconds, 4.0) << r.out;
  EXPECT_GT(t.purity, 0.9);
}

// Each dialect plays the tone cleanly: any status word, a lone CR, the
// NUL head end, no head at all, a start in the middle of a frame (and at
// the file's ID3 tag), and metadata blocks nobody asked for.
TEST_F(ShoutCast, ScriptedServerDialectsPlayTheTone) {
  struct Case {
    const char* name;
    peers::IcyServerOptions o;
  };
  std::vector<Case> cases;
  cases.push_back({"ICY 200 OK, CR LF, from the ID3 tag", {}});
  {
    peers::IcyServerOptions o;
    o.eol = "cr";
    o.startOffset = 1001;
    cases.push_back({"lone CR, mid-frame start", o});
  }
  {
    peers::IcyServerOptions o;
    o.eol = "nul";
    o.status = "HTTP/1.0 200 OK";
    cases.push_back({"NUL head end", o});
  }
  {
    peers::IcyServerOptions o;
    o.noHead = true;
    o.startOffset = 5000;
    cases.push_back({"no head at all", o});
  }
  {
    peers::IcyServerOptions o;
    o.metaint = 8192;
    o.startOffset = 333;
    cases.push_back({"unrequested icy-metaint", o});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::IcyServer server(dir_.path(), tone_, c.o);
    ASSERT_TRUE(server.up());
    std::remove(wav().c_str());
    const RunResult r = Play(server.URL("/live"), 6);
    ASSERT_EQ(r.status, 0) << r.out;
    const ToneCheck t = CheckTone(wav(), kToneHz);
    EXPECT_GE(t.soundSeconds, 2.5) << r.out;
    EXPECT_GT(t.purity, 0.9);
    const std::string requests = server.Requests();
    EXPECT_NE(requests.find("GET /live HTTP/1.0"), std::string::npos) << requests;
    EXPECT_NE(requests.find("User-Agent: Lumaro/6.0"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("Icy-MetaData"), std::string::npos) << requests;
  }
}

// Every failure ends the presentation with its error, none hangs.
TEST_F(ShoutCast, ScriptedFaultsEndInTheirErrors) {
  const std::string ogg = dir_.path() + "/tone.ogg";
  const bool haveOgg = ::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:duration=5 "
                                 "-c:a libvorbis '" + ogg + "' </dev/null").c_str()) == 0;
  struct Case {
    const char* name;
    peers::IcyServerOptions o;
    std::string file;
    const char* error;
  };
  std::vector<Case> cases;
  {
    peers::IcyServerOptions o;
    o.status = "HTTP/1.0 404 Not Found";
    o.body = "<html><body>no such mount</body></html>";
    cases.push_back({"not found", o, tone_, "error -5402"});
  }
  {
    peers::IcyServerOptions o;
    o.closeAfter = 0;
    cases.push_back({"closed before any audio", o, tone_, "error -3285"});
  }
  {
    peers::IcyServerOptions o;
    o.metaint = 1 << 30;
    cases.push_back({"an icy-metaint out of range", o, tone_, "error -5402"});
  }
  if (haveOgg) cases.push_back({"not MP3", {}, ogg, "error -5402"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::IcyServer server(dir_.path(), c.file, c.o);
    ASSERT_TRUE(server.up());
    const RunResult r = Play(server.URL("/live"), 15);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

// A server that closes after a few seconds of audio: what arrived plays
// out, then the close is reported once.
TEST_F(ShoutCast, AServerCloseIsReportedWhenTheAudioRanOut) {
  peers::IcyServerOptions o;
  o.closeAfter = 16000 * 5;  // 5 s at 128 kbit/s
  o.rate = 64000;            // sent faster than it plays
  peers::IcyServer server(dir_.path(), tone_, o);
  ASSERT_TRUE(server.up());
  const RunResult r = Play(server.URL("/live"), 30);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("error -3285"), std::string::npos) << r.out;
  const ToneCheck t = CheckTone(wav(), kToneHz);
  EXPECT_GE(t.soundSeconds, 4.0) << r.out;
  EXPECT_GT(t.purity, 0.9);
}

// ---- the head reader and the metadata stripper ------------------------------------------------

TEST(IcyHead, HeadEndsAndStatusWords) {
  struct Case {
    std::string text;
    bool complete;
    uint32_t headLength;
    uint32_t status;
    uint32_t metaint;
    bool badInterval;
  };
  const std::string longBody(5000, '\xAB');
  const Case cases[] = {
      {"ICY 200 OK\r\nicy-name:x\r\n\r\nAUDIO", true, 26, 200, 0, false},
      {"HTTP/1.0 200 OK\r\nicy-metaint:16000\r\n\r\n", true, 38, 200, 16000, false},
      {std::string("ICY 200 OK\r\nicy-name:x\r\n\0\r\nAUDIO", 32), true, 27, 200, 0, false},
      {std::string("ICY 200 OK\ricy-name:x\r\0\rA", 25), true, 24, 200, 0, false},
      {"ICY 200 OK\r\nicy-name:x\r\n", false, 0, 0, 0, false},
      {"ICY 404 Not Found\r\n\r\n", true, 21, 404, 0, false},
      {"ICY 200 OK\r\nicy-metaint: 0\r\n\r\n", true, 30, 200, 0, true},
      {"ICY 200 OK\r\nicy-metaint:12x\r\n\r\n", true, 31, 200, 0, true},
      {"ICY 200 OK\r\nicy-metaint:99999999999999999999\r\n\r\n", true, 48, 200, 0, true},
      {longBody, true, 0, 200, 0, false},
      {longBody.substr(0, 4096), false, 0, 0, 0, false},
      {std::string("\0\r\n", 3), false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    IcyHead h{};
    EXPECT_EQ(IcyReadHead(c.text.data(), uint32_t(c.text.size()), &h), c.complete);
    if (!c.complete) continue;
    EXPECT_EQ(h.head.headLength, c.headLength);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.metaInterval, c.metaint);
    EXPECT_EQ(h.badInterval != 0, c.badInterval);
  }
}

TEST(IcyHead, MetadataIsStrippedAcrossAnyChunking) {
  // Audio bytes 0..N with a block after every 100: lengths 0, 1 and 2.
  std::string wire, audio;
  int blocks = 0;
  for (int i = 0; i < 1000; ++i) {
    audio.push_back(char(i % 251));
    wire.push_back(char(i % 251));
    if (i % 100 == 99) {
      const int n = blocks++ % 3;
      wire.push_back(char(n));
      wire.append(size_t(n) * 16, 'M');
    }
  }
  for (size_t chunk : {size_t(1), size_t(7), size_t(100), size_t(101), size_t(4096)}) {
    SCOPED_TRACE(chunk);
    IcyMetaStripper s;
    IcyMetaStripper_Init(&s, 100);
    std::string out;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      std::string piece = wire.substr(at, chunk);
      const size_t n = IcyMetaStripper_Strip(&s, reinterpret_cast<uint8_t*>(piece.data()), piece.size());
      out.append(piece.data(), n);
    }
    EXPECT_EQ(out, audio);
  }
  IcyMetaStripper none;
  IcyMetaStripper_Init(&none, 0);
  uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(IcyMetaStripper_Strip(&none, bytes, 3), 3u);
}

}  // namespace
