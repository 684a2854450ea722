// The transport ladder of the RTSP session against real servers on the
// fixed ports it tries (554, 7070, 80): inside a private network namespace
// of the test's own, where those ports are free, with nftables dropping
// UDP (or a TCP port) to stage each rung. The GStreamer RTSP server serves
// RTSP and its tunnel, VLC's RTSP server answers a tunnel with 404, Python's
// HTTP server is a peer that does not speak RTSP. The connection log, the
// transport remembered afterwards and the RTP packets that arrived are the
// oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "control/rtsp_session.h"
#include "core/transport_settings.h"
#include "tests/control/rtsp_session_support.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/support/private_network.h"

namespace {

using namespace sessiontest;

// These are absolute paths, so nothing here depends on PATH for them. kNft is pasted into shell
// command lines, while kVLC and kSetpriv are passed as separate arguments to a daemon.
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kVLC = "/usr/bin/cvlc";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// True only when the shell could be started and the command ended with status 0. The string is
// parsed by a shell, so braces, semicolons and blanks that belong to one argument need quoting, as
// in the chain definition below.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The namespace's own firewall table, removed again by the test.
class Firewall {
 public:
  // The table has to exist before its chain, and the && stops at the first failure. The chain
  // hooks incoming packets and accepts by default, so until Drop adds a rule nothing is lost.
  Firewall() {
    ok_ = Run(std::string(kNft) + " add table inet lmstest") &&
          Run(std::string(kNft) + " 'add chain inet lmstest in { type filter hook input priority 0; policy accept; }'");
  }
  // Deleting the table takes its chain and rules with it. The table name is fixed, so two Firewall
  // objects alive at once would share it and the first to go would remove the rules of both.
  ~Firewall() { Run(std::string(kNft) + " delete table inet lmstest 2>/dev/null"); }
  // The match is pasted between the chain and the verdict: "udp dport 6970-65535" becomes "add
  // rule inet lmstest in udp dport 6970-65535 drop". Dropping is silent, so the peer sees no
  // refusal, just missing packets. Returns false without running nft when the constructor failed.
  bool Drop(const std::string& match) { return ok_ && Run(std::string(kNft) + " add rule inet lmstest in " + match + " drop"); }

 private:
  bool ok_ = false;
};

// Python's HTTP server on a port: a peer that answers RTSP with HTTP.
class HTTPPeer {
 public:
  // The directory is both what the server publishes and where its log goes; the port in the log
  // name keeps two peers in one directory apart.
  HTTPPeer(const std::string& dir, uint16_t port) {
    up_ = daemon_.Start({peers::RTSPServer::kPython, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                         "--directory", dir},
                        dir + "/http_" + std::to_string(port) + ".log", port);
  }
  bool up() const { return up_; }

 private:
  peers::Daemon daemon_;
  bool up_ = false;
};

// VLC's RTSP server (UDP only), run as nobody, on a clip made by ffmpeg.
class VLCPeer {
 public:
  // Makes a 30 second clip, then streams it in a loop. When ffmpeg fails the constructor returns
  // early and up() stays false, so callers must check up() before they use the peer.
  VLCPeer(const std::string& dir, uint16_t port) {
    const std::string media = dir + "/vlc";
    ::mkdir(media.c_str(), 0755);
    const std::string clip = media + "/clip.mp4";
    if (!Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=30 -f lavfi -i "
             "testsrc=size=160x120:rate=10:duration=30 -c:a aac -c:v libx264 -pix_fmt yuv420p " +
             clip))
      return;
    ::chmod(clip.c_str(), 0644);
    ::chmod(dir.c_str(), 0755);
    // VLC runs under another user than the test, which is why the clip was made readable and the
    // directories above it searchable first. Without those modes it could not open the file.
    up_ = daemon_.Start({kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env",
                         "HOME=" + media, kVLC, "-I", "dummy", "--no-audio", "--no-video", clip, "--sout",
                         "#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(port) + "/test}", "--sout-keep", "--loop"},
                        dir + "/vlc.log", port);
  }
  static bool Available() { return peers::FindProgram(kVLC) && peers::FindProgram(kSetpriv); }
  bool up() const { return up_; }

 private:
  peers::Daemon daemon_;
  bool up_ = false;
};

// Drives the RTSP session directly through the harness. The network namespace is entered once for
// the suite, and an empty skipReason_ means that it worked; SetUp then prepares a new harness for
// each test.
class RTSPLadder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skipReason_ = new std::string(lmstest::EnterPrivateNetwork(false)); }
  static void TearDownTestSuite() {
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so h_ is still null when a test is skipped. TearDown
    // runs even then, and resetting a null pointer does nothing.
    if (!skipReason_->empty()) GTEST_SKIP() << "no private network namespace here (" << *skipReason_ << ")";
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    if (!peers::FindProgram(kNft)) GTEST_SKIP() << "nftables is not installed";
    h_ = std::make_unique<SessionHarness>();
    auto& host = lmstest::Host();
    host.SetDebugKey("lms_dynamic_config", "1");
    // The tests compare lines of the connection log, so it has to be switched on here.
    host.SetDebugKey("lms_log_connection", "1");
    // The fallback test looks for "(120 ticks)" in the log, so this value and that expectation
    // have to change together.
    host.SetDebugKey("dynamic_config_packet_timeout", "120");
    host.SetDebugKey("dynamic_config_packet_status_delay", "30");
    host.SetDebugKey("lms_rtsp_describe_deadline", "120");
  }
  void TearDown() override { h_.reset(); }

  // A GStreamer server on a fixed port, kept for the test.
  bool Server(uint16_t port, const std::string& protocols = "") {
    peers::RTSPServer::Options options;
    options.port = port;
    options.protocols = protocols;
    auto dir = std::make_unique<lmstest::TempDir>();
    auto server = std::make_unique<peers::RTSPServer>(dir->path(), options);
    // Read before the move below, after which the local pointer is null.
    const bool up = server->up();
    servers_.push_back(std::move(server));
    dirs_.push_back(std::move(dir));
    return up;
  }
  // Sets the preferences from which the next Open starts, so a test can begin on a rung other than
  // UDP on 554. A failed ASSERT leaves only this helper; the calling test goes on.
  void Save(FourCC protocol, uint16_t port) {
    ASSERT_EQ(LMSSetTransport(protocol, port, 0, 0), kErrNone);
    ASSERT_EQ(LMSSetCurrentTransport(protocol, port, kSetCurrentAlsoPort), kErrNone);
  }
  std::string Saved() {
    LMSTransportEntry e{};
    LMSGetTransport(0, &e);
    // The port is the low 16 bits of the field. The code for UDP is four characters with a
    // trailing blank, so with the separator the result has two blanks, "udp  554", against one in
    // "http 80".
    return Code(e.protocol) + " " + std::to_string(e.port & 0xFFFF);
  }

  // Opens the URL, prerolls, and idles until 20 packets arrived or an
  // error came. Then the session goes and its connection log is read.
  struct Outcome {
    // Holds copies, because Open disposes of the session and empties the harness and packet store
    // before it returns.
    bool played = false;
    std::vector<Note> notes;
    std::vector<MediaPacket> packets;
    uint32_t tunnel = 0;
    uint32_t state = 0;  // the request state at the end
    std::string log;
  };
  Outcome Open(const std::string& url = "rtsp://127.0.0.1/l16") {
    Outcome o;
    EXPECT_EQ(h_->Open(url), kErrNone);
    // Without a session there is nothing to drive or close; the caller gets an empty Outcome with
    // played false.
    if (h_->session == nullptr) return o;
    const int64_t zero = 0;
    EXPECT_EQ(RTSPSession_Preroll(h_->session, 0, &zero, kFixed1), kErrNone);
    // The wait ends on packets, on an error or after 40 seconds. The packet count is tested again
    // so that an end by error does not count as played.
    o.played = h_->Drive([&] {
      return World().PacketCount() >= 20 || h_->Find(kConductorNoteError) != nullptr;
    }, 40000ms) && World().PacketCount() >= 20;
    // The predicate is never true, so this idles for the full 200 ms. Late notes get a chance to
    // arrive before the copies are taken, which the tests that expect exactly one error note need.
    h_->Drive([] { return false; }, 200ms);
    o.notes = h_->notes;
    o.packets = World().Packets();
    // Both fields have to be read before the session is disposed of below.
    o.tunnel = h_->session->tunnel;
    o.state = h_->session->requestState;
    RTSPSession_CloseMediaConductor(h_->session);
    RTSPSession_Dispose(h_->session);
    h_->session = nullptr;
    // The paths are gathered first and the files removed in a second loop, so the directory is not
    // changed while it is being walked.
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(h_->env.root()))
      if (entry.path().filename().string().rfind("lmsconnect", 0) == 0) logs.push_back(entry.path());
    for (const auto& path : logs) {
      o.log += peers::ReadFile(path);
      std::filesystem::remove(path);  // each run reads only its own lines
    }
    // The next run starts afresh, with the same preferences.
    h_->notes.clear();
    // The lock is held because packets may be added from elsewhere. Without the clearing, the
    // first run's packets would already meet the 20 packet limit of a second Open in the same
    // test.
    std::lock_guard<std::mutex> l(World().m);
    World().packets.clear();
    return o;
  }
  // The configuration lines of the connection log, without their time stamps.
  static std::vector<std::string> Lines(const std::string& log, const std::string& containing = " ----- ") {
    std::vector<std::string> out;
    size_t start = 0;
    // Takes only lines that end in a newline; an unfinished last line is ignored.
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = log.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Cuts through the first colon followed by a blank, which ends the time stamp. The later one
      // in "protocol: 'udp '" stays. A line without a stamp would lose its text up to "protocol:
      // ".
      if (const size_t colon = line.find(": "); colon != std::string::npos) line = line.substr(colon + 2);
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static size_t Count(const std::vector<Note>& notes, FourCC code) {
    size_t n = 0;
    for (const auto& note : notes) n += note.code == code;
    return n;
  }
  // The pointer goes into the vector passed in, or is null when there is no error note. Use it
  // only while that vector, normally Outcome::notes, is alive and unchanged.
  static const Note* Error(const std::vector<Note>& notes) {
    for (const auto& note : notes)
      if (note.code == kConductorNoteError) return &note;
    return nullptr;
  }

  static std::string* skipReason_;
  lmstest::TempDir dir_;
  std::unique_ptr<SessionHarness> h_;
  // Declared before servers_, so the servers are destroyed first and their directories after them.
  std::vector<std::unique_ptr<lmstest::TempDir>> dirs_;
  std::vector<std::unique_ptr<peers::RTSPServer>> servers_;
};
std::string* RTSPLadder::skipReason_ = nullptr;

// The starting rung works, so the log has a single configuration line: nothing is tried, skipped
// or saved, and the preference stays as it was.
TEST_F(RTSPLadder, UDPOn554Plays) {
  ASSERT_TRUE(Server(554));
  const Outcome o = Open();
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_EQ(Lines(o.log), (std::vector<std::string>{"config from prefs ----- protocol: 'udp ', port 554"}));
  // The spelling has to match the text in the log; correcting it here alone would make the search
  // fail.
  EXPECT_NE(o.log.find("sucessfully received media packets"), std::string::npos);
  EXPECT_EQ(o.tunnel, 0u);
  EXPECT_EQ(Saved(), "udp  554");
}

// Nothing listens on 554, so the connection is refused. The ladder is then walked from its top,
// which is why 554 shows up again as skipped before 7070 is tried.
TEST_F(RTSPLadder, A554RefusedMovesTo7070WhichIsRememberedForNextTime) {
  ASSERT_TRUE(Server(7070));
  const Outcome first = Open();
  ASSERT_TRUE(first.played) << first.log;
  EXPECT_EQ(Lines(first.log), (std::vector<std::string>{
                                  "config from prefs ----- protocol: 'udp ', port 554",
                                  "skipping config (the one we started with)  ----- protocol: 'udp ', port 554",
                                  "trying config ----- protocol: 'udp ', port 7070",
                                  "saving config ----- protocol: 'udp ', port 7070",
                              }));
  // Changing rungs is reported to the client as a status note.
  EXPECT_EQ(Count(first.notes, kConductorNoteStatus) > 0, true);
  EXPECT_EQ(Saved(), "udp  7070");
  // The next session starts where this one ended, tries nothing, saves nothing.
  const Outcome second = Open();
  ASSERT_TRUE(second.played) << second.log;
  EXPECT_EQ(Lines(second.log), (std::vector<std::string>{"config from prefs ----- protocol: 'udp ', port 7070"}));
}

// With only port 80 served, both UDP rungs are refused at connect. A refusal says nothing about
// UDP itself, so 7070 is still tried, unlike after a media timeout.
TEST_F(RTSPLadder, BothUDPRungsRefusedTheTunnelOn80Plays) {
  ASSERT_TRUE(Server(80));
  const Outcome o = Open();
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_EQ(o.tunnel, 1u);
  EXPECT_EQ(Lines(o.log, "trying config"),
            (std::vector<std::string>{"trying config ----- protocol: 'udp ', port 7070",
                                      "trying config ----- protocol: 'http', port 80"}));
  EXPECT_EQ(Saved(), "http 80");
  // What came through the tunnel: interleaved RTP, in order.
  ASSERT_GE(o.packets.size(), 20u);
  for (size_t i = 1; i < o.packets.size(); ++i) {
    if (o.packets[i].channel == o.packets[0].channel) {
      // The cast makes the expected number wrap as 16 bit sequence numbers do: after 65535 comes
      // 0, not 65536.
      EXPECT_EQ(o.packets[i].sequence, uint16_t(o.packets[i - 1].sequence + 1));
    }
  }
}

// RTSP runs over TCP and still gets through to 554, so this rung fails by silence and not by
// refusal. Since UDP media is what failed, 7070 is skipped without a connection and the tunnel is
// next.
TEST_F(RTSPLadder, BlockedUDPFallsBackToTheTunnelAfterTheCountdown) {
  Firewall nft;
  ASSERT_TRUE(nft.Drop("udp dport 6970-65535"));
  ASSERT_TRUE(Server(554));
  ASSERT_TRUE(Server(80));
  const Outcome o = Open();
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_EQ(o.tunnel, 1u);
  EXPECT_NE(o.log.find("timed out while waiting for media packets to arrive (120 ticks)"), std::string::npos);
  EXPECT_EQ(Lines(o.log), (std::vector<std::string>{
                              "config from prefs ----- protocol: 'udp ', port 554",
                              "skipping config (the one we started with)  ----- protocol: 'udp ', port 554",
                              "skipping config (already failed UDP)  ----- protocol: 'udp ', port 7070",
                              "trying config ----- protocol: 'http', port 80",
                              "saving config ----- protocol: 'http', port 80",
                          }));
  EXPECT_GE(Count(o.notes, kConductorNoteStatusText), 2u);  // the countdown
  // The preroll acknowledged on the first rung holds on the second.
  EXPECT_EQ(o.state, kRTSPStatePrerolledPlaying);
  // The client must see one preroll acknowledgement, although the session connected twice.
  EXPECT_EQ(Count(o.notes, kConductorNotePrerolled), 1u);
  EXPECT_EQ(Error(o.notes), nullptr);
  EXPECT_EQ(Saved(), "http 80");
}

// UDP times out on 554 and nothing listens on 80. The error reported is the refused connection of
// the tunnel, Winsock's 10061, and not the earlier media timeout.
TEST_F(RTSPLadder, BlockedUDPWithoutATunnelEndsWithTheLastRungsOwnError) {
  Firewall nft;
  ASSERT_TRUE(nft.Drop("udp dport 6970-65535"));
  ASSERT_TRUE(Server(554));
  const Outcome o = Open();
  EXPECT_FALSE(o.played);
  const Note* err = Error(o.notes);
  ASSERT_NE(err, nullptr) << o.log;
  EXPECT_EQ(err->error, 10061);
  EXPECT_EQ(err->fatal, 1u);
  EXPECT_EQ(Count(o.notes, kConductorNoteError), 1u);
  EXPECT_NE(o.log.find("stopping because there are no more configs"), std::string::npos);
  // A ladder that runs out saves nothing, so the preference is still the one it started with.
  EXPECT_EQ(Saved(), "udp  554");
}

// Starting from the tunnel on 80, which is refused, makes UDP on 554 the last rung really tried:
// 7070 is skipped because UDP failed, and 80 because the run began there. The media timeout is
// therefore the error to report.
TEST_F(RTSPLadder, AMediaTimeoutOnTheLastRungIsReportedOnce) {
  Save(FCC("http"), 80);
  Firewall nft;
  ASSERT_TRUE(nft.Drop("udp dport 6970-65535"));
  ASSERT_TRUE(Server(554));
  const Outcome o = Open();
  EXPECT_FALSE(o.played);
  ASSERT_NE(Error(o.notes), nullptr) << o.log;
  EXPECT_EQ(Error(o.notes)->error, kRTSPErrNoMedia);
  EXPECT_EQ(Count(o.notes, kConductorNoteError), 1u);
  EXPECT_EQ(Lines(o.log), (std::vector<std::string>{
                                        "config from prefs ----- protocol: 'http', port 80",
                                        "trying config ----- protocol: 'udp ', port 554",
                                        "skipping config (already failed UDP)  ----- protocol: 'udp ', port 7070",
                                        "skipping config (the one we started with)  ----- protocol: 'http', port 80",
                                    }));
}

// The servers offer TCP transport only, so 554 answers but turns UDP down. That does not count as
// failed UDP: 7070 is still tried, finds no listener, and the tunnel follows.
TEST_F(RTSPLadder, AServerThatRefusesUDPMediaIsLeftForTheTunnel) {
  ASSERT_TRUE(Server(554, "tcp"));
  ASSERT_TRUE(Server(80, "tcp"));
  const Outcome o = Open();
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_EQ(o.tunnel, 1u);
  EXPECT_EQ(Error(o.notes), nullptr);
  EXPECT_EQ(Lines(o.log, "trying config"),
            (std::vector<std::string>{"trying config ----- protocol: 'udp ', port 7070",
                                      "trying config ----- protocol: 'http', port 80"}));
  EXPECT_EQ(Saved(), "http 80");
}

// Dropping the TCP packets leaves the connect without any reply, where a closed port would refuse
// at once. Only the deadline can end this rung, and the move to 7070 shows that it did.
TEST_F(RTSPLadder, ABlackholed554MeetsTheConnectDeadline) {
  Firewall nft;
  ASSERT_TRUE(nft.Drop("tcp dport 554"));
  ASSERT_TRUE(Server(7070));
  const Outcome o = Open();
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_NE(o.log.find("no answer in request state 2"), std::string::npos);
  EXPECT_NE(o.log.find("trying config ----- protocol: 'udp ', port 7070"), std::string::npos);
  EXPECT_EQ(Saved(), "udp  7070");
}

// The connection to 7070 succeeds here, so the rung has to be given up because of what the peer
// answers, not because of a failed connect.
TEST_F(RTSPLadder, APeerThatSpeaksHTTPOn7070IsPassedOver) {
  HTTPPeer http(dir_.path(), 7070);
  ASSERT_TRUE(http.up());
  ASSERT_TRUE(Server(80));
  const Outcome o = Open();
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_EQ(o.tunnel, 1u);
  EXPECT_EQ(Lines(o.log, "trying config"),
            (std::vector<std::string>{"trying config ----- protocol: 'udp ', port 7070",
                                      "trying config ----- protocol: 'http', port 80"}));
  EXPECT_EQ(Saved(), "http 80");
}

// The URL names a port, so the tunnel is tried on 8554 instead of the saved 80. After the 404, UDP
// is tried on that same port.
TEST_F(RTSPLadder, VLCsTunnel404MovesOnAndOnlyTheProtocolIsRemembered) {
  if (!VLCPeer::Available()) GTEST_SKIP() << "VLC is not installed";
  Save(FCC("http"), 80);
  VLCPeer vlc(dir_.path(), 8554);
  ASSERT_TRUE(vlc.up());
  const Outcome o = Open("rtsp://127.0.0.1:8554/test");
  ASSERT_TRUE(o.played) << o.log;
  EXPECT_EQ(o.tunnel, 0u);
  EXPECT_NE(o.log.find("result = 404"), std::string::npos);
  EXPECT_EQ(Lines(o.log), (std::vector<std::string>{
                              "config from prefs ----- protocol: 'http', port 80",
                              "trying config ----- protocol: 'udp ', port 8554",
                              "saving transport ----- protocol: 'udp '",
                          }));
  EXPECT_NE(o.log.find("port specified in URL - switching transport"), std::string::npos);
  // Just the first four characters are compared, since the port from the URL is not saved with the
  // protocol.
  EXPECT_EQ(Saved().substr(0, 4), "udp ");
}

// Nothing listens on 8554. A port in the URL rules out 7070 and 80, which leaves one alternative,
// the tunnel on the same port, before the session gives up.
TEST_F(RTSPLadder, AURLPortRefusedTriesTheOtherProtocolOnlyAndFails) {
  const Outcome o = Open("rtsp://127.0.0.1:8554/l16");
  EXPECT_FALSE(o.played);
  ASSERT_NE(Error(o.notes), nullptr) << o.log;
  EXPECT_EQ(Error(o.notes)->error, 10061);
  EXPECT_EQ(Lines(o.log, "trying config"),
            (std::vector<std::string>{"trying config ----- protocol: 'http', port 8554"}));
  EXPECT_NE(o.log.find("port specified in URL - no more configs to try"), std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------------------
// The same rungs with everything the library has: the presentation, the
// RTSP conductor, the RTP media and receive conductors and the reassembly
// to recording stream handlers. Media arriving is what the receive
// conductor reports, and what the ladder waits for.
// ---------------------------------------------------------------------------
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "platform/win32/win32.h"
#include "tests/control/recording_media.h"

namespace {

// Plays through the public presentation calls and judges by recorded video frames and the saved
// transport, without reading the connection log. Play leaves the presentation open, so the test or
// TearDown has to dispose of it.
class RTSPLadderPlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skipReason_ = new std::string(lmstest::EnterPrivateNetwork(false)); }
  static void TearDownTestSuite() {
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_->empty()) GTEST_SKIP() << "no private network namespace here (" << *skipReason_ << ")";
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    if (!peers::FindProgram(kNft)) GTEST_SKIP() << "nftables is not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    recmedia::RegisterRecordingMedia(recmedia::ClaimName("H264"));
    auto& host = lmstest::Host();
    host.SetDebugKey("lms_dynamic_config", "1");
    host.SetDebugKey("dynamic_config_packet_timeout", "180");
  }
  void TearDown() override {
    // Covers tests that stop at a failed ASSERT. A test that disposes of the presentation itself
    // sets presentation_ to 0, or it would be disposed of twice.
    if (presentation_) LMSDisposePresentation(presentation_, 0);
  }
  // A plain callback with no object of its own: refcon carries the fixture pointer set in Play.
  // The presentation must be gone before the fixture is.
  static int32_t Proc(int32_t error, FourCC code, void*, uintptr_t refcon) {
    reinterpret_cast<RTSPLadderPlay*>(refcon)->notes_.emplace_back(code, error);
    return 0;
  }
  // Looks at all notes since the last clearing, so an old error would end the next Play at once.
  bool Errored() const {
    return std::any_of(notes_.begin(), notes_.end(), [](const auto& n) { return n.first == FCC("err "); });
  }
  // Plays the URL until `frames` video frames arrived (or an error).
  bool Play(const std::string& url, size_t frames) {
    LMSNewPresentationParams params{};
    params.version = 1;
    params.flags = kPresFlagReceive | kPresFlagNoView | 0x1;  // bit 0: any source (see rtsp_play_test)
    params.timeScale = 600;
    params.proc = &Proc;
    params.refcon = reinterpret_cast<uintptr_t>(this);
    LMSPresDataInfo info{uint32_t(url.size()), 0};
    if (LMSNewPresentation(FCC("rtsp"), const_cast<char*>(url.c_str()), &info, &params, &presentation_) != 0)
      return false;
    const int64_t zero = 0;
    LMSPresPreroll(presentation_, 0, &zero, kFixed1, 0);
    bool started = false;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && !Errored()) {
      // Takes waiting window messages off the queue without blocking, then gives the presentation
      // its idle time. Both have to go on throughout, since this loop is what drives playback on
      // this thread.
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      LMSPresIdle(presentation_, nullptr);
      const bool prerolled =
          std::any_of(notes_.begin(), notes_.end(), [](const auto& n) { return n.first == FCC("pack"); });
      // Start waits for the preroll note. If the call returns an error, started stays false and
      // the next round tries again.
      if (!started && prerolled) started = LMSPresStart(presentation_, 0, 0) == 0;
      if (recmedia::Recorded()[recmedia::kVideo].size() >= frames) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  static std::string* skipReason_;
  lmstest::HostEnvironment env_;
  std::vector<std::pair<FourCC, int32_t>> notes_;
  uint32_t presentation_ = 0;
};
std::string* RTSPLadderPlay::skipReason_ = nullptr;

TEST_F(RTSPLadderPlay, BlockedUDPPlaysThroughTheTunnelFrameByFrame) {
  Firewall nft;
  ASSERT_TRUE(nft.Drop("udp dport 6970-65535"));
  // Declared before the servers, so that these are destroyed while their directories still exist.
  lmstest::TempDir a, b;
  peers::RTSPServer::Options options;
  options.port = 554;
  peers::RTSPServer on554(a.path(), options);
  options.port = 80;
  peers::RTSPServer on80(b.path(), options);
  ASSERT_TRUE(on554.up() && on80.up());
  ASSERT_TRUE(Play("rtsp://127.0.0.1/h264", 30)) << ::testing::PrintToString(notes_);
  const auto& video = recmedia::Recorded()[recmedia::kVideo];
  // Neighbouring frames must lie exactly 6000 time units apart. One lost frame would show as
  // 12000, a repeated one as 0.
  for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].time - video[i - 1].time, 6000) << i;
  // The receive conductor's first-packet report saved the rung that worked.
  LMSDisposePresentation(presentation_, 0);
  presentation_ = 0;
  LMSTransportEntry e{};
  ASSERT_EQ(LMSGetTransport(0, &e), kErrNone);
  EXPECT_EQ(e.protocol, FCC("http"));
  EXPECT_EQ(e.port & 0xFFFF, 80u);
  // Confirms from the server's side that PLAY was requested on port 80, not just that the
  // preference says so.
  EXPECT_TRUE(on80.WaitForLogLine("REQUEST PLAY"));
}

}  // namespace

namespace {

// Runs the whole ladder once per case, with servers only on the listed ports. They are destroyed
// at the end of each round, so in the second case 554 refuses again.
TEST_F(RTSPLadderPlay, EveryRungPlaysFrameByFrame) {
  struct Case {
    const char* name;
    std::vector<uint16_t> servers;
    std::string saved;  // the transport remembered afterwards
  };
  const std::vector<Case> cases = {
      {"UDP on 554", {554}, "udp  554"},
      {"UDP on 7070", {7070}, "udp  7070"},
      {"the tunnel on 80", {80}, "http 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each success changes the saved transport. Without this reset the third case would start on
    // 7070, where the second one ended, and not at the top of the ladder.
    ASSERT_EQ(LMSSetCurrentTransport(FCC("udp "), 554, kSetCurrentAlsoPort), kErrNone);
    std::vector<std::unique_ptr<lmstest::TempDir>> dirs;
    std::vector<std::unique_ptr<peers::RTSPServer>> servers;
    for (uint16_t port : c.servers) {
      peers::RTSPServer::Options options;
      options.port = port;
      dirs.push_back(std::make_unique<lmstest::TempDir>());
      servers.push_back(std::make_unique<peers::RTSPServer>(dirs.back()->path(), options));
      ASSERT_TRUE(servers.back()->up());
    }
    recmedia::Recorded().clear();
    // Left over notes would mislead Play: an old "pack" would start the presentation before its
    // own preroll, and old frames in the recording would count towards the 20.
    notes_.clear();
    ASSERT_TRUE(Play("rtsp://127.0.0.1/h264", 20)) << ::testing::PrintToString(notes_);
    const auto& video = recmedia::Recorded()[recmedia::kVideo];
    for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].time - video[i - 1].time, 6000) << i;
    LMSDisposePresentation(presentation_, 0);
    presentation_ = 0;
    LMSTransportEntry e{};
    ASSERT_EQ(LMSGetTransport(0, &e), kErrNone);
    EXPECT_EQ(Code(e.protocol) + " " + std::to_string(e.port & 0xFFFF), c.saved);
  }
}

}  // namespace
