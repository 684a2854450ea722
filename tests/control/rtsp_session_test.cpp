// The RTSP session against scripted servers on 127.0.0.1, over the real
// engine and TCP components, with a recording media conductor: the
// request and target states and what goes on the wire for each, the
// replies that move them (and those that must not), failures that drop
// back to "connected", reply deadlines, keep-alive, the media-start
// timeout, redirects and the reason texts that reach the client.
#include "control/rtsp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/rtsp_session_internal.h"
#include "core/prefs.h"
#include "core/transport_settings.h"
#include "platform/win32/win32.h"
#include "tests/control/rtsp_session_support.h"

namespace {

using namespace sessiontest;

// The harness is made with the fixture, before SetUp runs, so SetUp can already change host keys.
// TearDown drops the harness first and switches the manual clock off afterwards, so that disposal
// still runs on the clock the session was using.
class RTSPSessionTest : public ::testing::Test {
 protected:
  // The value "0" turns dynamic transport configuration off. A failure then reaches the client as
  // an error instead of leading to an attempt with another protocol or port.
  void SetUp() override { lmstest::Host().SetDebugKey("lms_dynamic_config", "0"); }
  void TearDown() override {
    h_.reset();
    lmstest::Host().SetManualClock(false, 0);
  }
  // The time is in units of 1/600 s, so 600 asks for a start at one second. The rate is normal
  // speed.
  void Preroll(int64_t time = 0) { ASSERT_EQ(RTSPSession_Preroll(s(), 0, &time, kFixed1), kErrNone); }
  RTSPSession* s() { return h_->session; }
  // A new harness for the next case (the old one unregisters everything).
  void Fresh() {
    // The order matters: the old harness unregisters every component in its destructor. Built
    // before that, the new harness would lose the components it had just registered.
    h_.reset();
    h_ = std::make_unique<SessionHarness>();
    lmstest::Host().SetDebugKey("lms_dynamic_config", "0");  // the new root has no keys yet
  }

  std::unique_ptr<SessionHarness> h_ = std::make_unique<SessionHarness>();
};

TEST_F(RTSPSessionTest, PrerollDescribesSetsUpEveryStreamAndPlays) {
  ScriptedRTSP server([](const Request& r) { return ScriptedRTSP::Standard(r, 2); });
  ASSERT_EQ(h_->Open(server.URL("two")), kErrNone);
  RTSPSession_SetUserAgent(s(), "TestAgent/1.0");
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
  // One SETUP per stream, and a single PLAY for the whole presentation once both are answered.
  EXPECT_EQ(server.Methods(), (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP", "PLAY"}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].Header("Accept"), "application/sdp");
  EXPECT_EQ(requests[0].Header("User-Agent"), "TestAgent/1.0");
  // There is no session identifier yet; it arrives with the first SETUP reply, so the second SETUP
  // is the first request that can carry it.
  EXPECT_EQ(requests[0].Header("Session"), "");
  // The relative control stream=0 resolved against the Content-Base, which ends in a slash. The
  // PLAY below goes to the request URL without that slash.
  EXPECT_EQ(requests[1].url, server.URL("two") + "/stream=0");
  EXPECT_EQ(requests[2].url, server.URL("two") + "/stream=1");
  EXPECT_EQ(requests[2].Header("Session"), "12345678");
  EXPECT_EQ(requests[3].url, server.URL("two"));
  EXPECT_EQ(requests[3].Header("Session"), "12345678");
  EXPECT_EQ(requests[3].Header("Range"), "npt=0.000000-");
  EXPECT_EQ(requests[3].Header("x-prebuffer"), "maxtime=2.000000");
  EXPECT_EQ(requests[3].Header("User-Agent"), "TestAgent/1.0");
  // Progress in order, then one preroll acknowledgement.
  std::vector<std::string> seen;
  for (const auto& n : h_->notes)
    if (n.code == kConductorNoteStatus || n.code == kConductorNotePrerolled) seen.push_back(n.Summary());
  EXPECT_EQ(seen, (std::vector<std::string>{"stat 2,3", "stat 5,6", "stat 5,7", "stat 5,8", "stat 5,9", "stat 5,10",
                                            "stat 5,11", "pack"}));
  EXPECT_EQ(World().baseURL, server.URL("two") + "/");
  EXPECT_EQ(World().playReplies.size(), 1u);
  EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
  // Start after the preroll: acknowledged at once, nothing on the wire.
  ASSERT_EQ(RTSPSession_Start(s(), 0), kErrNone);
  // No Idle() is needed in between: the acknowledgement arrives during the Start call itself,
  // because the stream was already playing from the preroll.
  EXPECT_EQ(h_->notes.back().code, kConductorNoteStarted);
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace

namespace {

// A server whose PLAY answer names a CSeq the client did not send.
TEST_F(RTSPSessionTest, APlayAnswerForAnotherCSeqIsIgnored) {
  // The PLAY reply is a well-formed 200 whose CSeq is 7 too high. If the session went by arrival
  // order instead of by number, it would take this as the answer and acknowledge the preroll.
  ScriptedRTSP server([](const Request& r) {
    if (r.method != "PLAY") return ScriptedRTSP::Standard(r);
    Request other = r;
    other.cseq = r.cseq + 7;
    return Answer(Reply(other));
  });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePlaySent));
  // Leaves time for the odd reply to arrive and be read. Checked straight away, the state would
  // still be "PLAY sent" whether or not the reply is ignored.
  h_->Drive([] { return false; }, 200ms);
  EXPECT_EQ(s()->requestState, kRTSPStatePlaySent);
  EXPECT_EQ(h_->Find(kConductorNotePrerolled), nullptr);
  EXPECT_TRUE(World().playReplies.empty());
}

TEST_F(RTSPSessionTest, StopSendsPauseOnlyWhilePlaying) {
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  ASSERT_EQ(RTSPSession_Start(s(), 0), kErrNone);
  // A stop with the flag 1 is refused and leaves the playing state alone, which is why the plain
  // stop after it still has a PAUSE to send.
  EXPECT_EQ(RTSPSession_Stop(s(), 1), kErrStreamNotImplemented);
  ASSERT_EQ(RTSPSession_Stop(s(), 0), kErrNone);
  // The state changes within the Stop call; the reply to the PAUSE then moves it on to "set up".
  EXPECT_EQ(s()->requestState, kRTSPStatePauseSent);
  ASSERT_TRUE(h_->DriveToState(kRTSPStateSetUp));
  EXPECT_EQ(server.Methods().back(), "PAUSE");
  EXPECT_EQ(server.requests().back().Header("Session"), "12345678");
  // In request state 10 nothing more goes out.
  ASSERT_EQ(RTSPSession_Stop(s(), 0), kErrNone);
  h_->Drive([] { return false; }, 100ms);
  EXPECT_EQ(server.Methods(), (std::vector<std::string>{"DESCRIBE", "SETUP", "PLAY", "PAUSE"}));
  // Playing again from the pause: PLAY, then the preroll acknowledgement.
  Preroll(600);
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
  // The preroll time of 600 units is one second. The second PLAY goes out on the same session,
  // with no new DESCRIBE or SETUP.
  EXPECT_EQ(server.requests().back().Header("Range"), "npt=1.000000-");
  EXPECT_EQ(h_->All(kConductorNotePrerolled).size(), 2u);
}

// An edit places the media later in the presentation. The session prepares everything up to SETUP
// and acknowledges the preroll, but holds the PLAY back until the presentation time reaches the
// start of the edit.
TEST_F(RTSPSessionTest, APrerollBeforeTheEditWaitsSetUpAndPlaysWhenTheEditBegins) {
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  TimeMapSegment edit{6000, 12000, 0, 6000, kFixed1, 0};  // 10 s to 20 s at 600
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoEdit, &edit), kErrNone);
  Preroll(0);
  ASSERT_TRUE(h_->DriveToState(kRTSPStateSetUp));
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNotePrerolled) != nullptr; }));
  h_->Drive([] { return false; }, 100ms);
  EXPECT_EQ(server.Methods(), (std::vector<std::string>{"DESCRIBE", "SETUP"}));
  ASSERT_EQ(RTSPSession_Start(s(), 0), kErrNone);  // still before the edit
  // Five seconds into the presentation and five before the edit, so a started session must still
  // keep quiet.
  h_->presentationTime = 3000;
  h_->Drive([] { return false; }, 100ms);
  EXPECT_EQ(server.Methods().size(), 2u);
  h_->presentationTime = 6000;  // the edit begins
  ASSERT_TRUE(h_->DriveToState(kRTSPStateStarted)) << h_->Summaries();
  EXPECT_EQ(server.Methods().back(), "PLAY");
  // The range is in media time, not presentation time: the edit maps 6000..12000 onto media
  // 0..6000, and 6000 / 600 gives the end at 10 seconds.
  EXPECT_EQ(server.requests().back().Header("Range"), "npt=0.000000-10.000000");
}

TEST_F(RTSPSessionTest, ANewURLIsTakenOnlyBeforeDescribing) {
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL("one")), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  const std::string other = server.URL("two");
  // The selector takes the address of a char pointer, not the text itself, hence the extra
  // variable.
  const char* text = other.c_str();
  EXPECT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoURL, &text), kErrStreamState);
  Handle url = nullptr;
  // The URL comes back in a handle which the caller has to free. It must still be the first one,
  // which shows that the refused change left nothing behind.
  ASSERT_EQ(RTSPSession_GetInfo(s(), 0, kRTSPInfoRequestURL, &url), kErrNone);
  EXPECT_STREQ(*url, server.URL("one").c_str());
  HostFreeHandle(url);
  // An unknown selector has an error of its own, different from the state error for a known
  // selector that comes too late. A time scale of zero is a bad parameter.
  EXPECT_EQ(RTSPSession_SetInfo(s(), 0, FCC("zzzz"), nullptr), kErrStreamUnsupported);
  EXPECT_EQ(RTSPSession_SetTimeScale(s(), 0), kErrParam);
}

// Every failed DESCRIBE leaves the session connected and without a media
// conductor; a later preroll describes again.
TEST_F(RTSPSessionTest, DescribeFailuresAreFatalAndLeaveTheSessionConnected) {
  struct Case {
    const char* name;
    std::string status;
    std::string headers;
    std::string body;
    int32_t error;
  };
  // The columns describe the reply to the first DESCRIBE. A status other than success is reported
  // as the error itself, such as 404, while a 200 that cannot be used gives the bad-data error.
  // The case without a body has no Content-Length either, because Reply leaves it out.
  const std::vector<Case> cases = {
      {"not found", "404 Not Found", "", "", 404},
      {"no body", "200 OK", "Content-Type: application/sdp\r\n", "", kErrStreamBadData},
      {"no streams", "200 OK", "Content-Type: application/sdp\r\n", "v=0\r\ns=x\r\n", kErrStreamBadData},
      {"no content type", "200 OK", "", SDP(1), kErrStreamBadData},
      {"another content type", "200 OK", "Content-Type: text/plain\r\n", SDP(1), kErrStreamBadData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Counted on the server's thread. It is declared before the server so that it outlives the
    // threads that use it.
    int describes = 0;
    ScriptedRTSP server([&](const Request& r) {
      if (r.method != "DESCRIBE") return ScriptedRTSP::Standard(r);
      // The first DESCRIBE gets the bad reply and later ones the usual answer, so the same server
      // can show that the session recovers.
      return Answer(++describes == 1 ? Reply(r, c.status, c.headers, c.body) : ScriptedRTSP::Standard(r).bytes);
    });
    ASSERT_EQ(h_->Open(server.URL()), kErrNone);
    Preroll();
    ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; })) << h_->Summaries();
    const Note* err = h_->Find(kConductorNoteError);
    EXPECT_EQ(err->error, c.error);
    EXPECT_EQ(err->fatal, 1u);
    EXPECT_EQ(s()->requestState, kRTSPStateConnected);
    EXPECT_EQ(s()->mediaConductor, 0u);
    // The host stops, then prerolls again.
    ASSERT_EQ(RTSPSession_Stop(s(), 0), kErrNone);
    Preroll();
    ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
    EXPECT_EQ(describes, 2);
  }
}

TEST_F(RTSPSessionTest, ContentTypeParametersAndTheBaseURLChoice) {
  struct Case {
    const char* name;
    std::string sessionControl;  // "" for none
    std::string headers;
    std::string base;  // expected; "request" for the request URL
  };
  // The order of choice shown here is an absolute session control, then Content-Base, then
  // Content-Location, then the request URL. A control of "*" names no URL and leaves the choice to
  // the headers, and the scheme of an absolute control may be in capitals.
  const std::vector<Case> cases = {
      {"absolute control in capitals", "RTSP://127.0.0.1:1/elsewhere", "Content-Base: rtsp://x/base/\r\n",
       "RTSP://127.0.0.1:1/elsewhere"},
      {"star", "*", "Content-Base: rtsp://x/base/\r\n", "rtsp://x/base/"},
      {"location when no base", "*", "Content-Location: rtsp://x/location/\r\n", "rtsp://x/location/"},
      {"neither", "", "", "request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ScriptedRTSP server([&](const Request& r) {
      // Refusing the SETUP ends each case early. By then the media conductor has been given its
      // base URL, which is all this test looks at.
      if (r.method != "DESCRIBE") return Answer(Reply(r, "500 Stop Here"));
      // The charset parameter after the content type must not keep the description from being
      // recognised as SDP.
      return Answer(Reply(r, "200 OK", "Content-Type: application/sdp; charset=utf-8\r\n" + c.headers,
                          SDP(1, c.sessionControl)));
    });
    ASSERT_EQ(h_->Open(server.URL()), kErrNone);
    Preroll();
    ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; })) << h_->Summaries();
    // The word "request" stands in the table because the port, and with it the URL, is known only
    // once the server is running.
    EXPECT_EQ(World().baseURL, c.base == "request" ? server.URL() : c.base);
  }
}

TEST_F(RTSPSessionTest, ReasonTextsReachTheClientBoundedAndWithoutControlBytes) {
  // The literal is split after \x01 because a hexadecimal escape takes as many digits as follow:
  // the F of "Found" would be read as part of the number, giving the byte 0x1F. The whole text is
  // 410 characters, more than the limit checked below.
  const std::string reason = "Not\x01" "Found " + std::string(400, 'x');
  ScriptedRTSP server([&](const Request& r) { return Answer(Reply(r, "404 " + reason)); });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; }));
  const Note* err = h_->Find(kConductorNoteError);
  EXPECT_EQ(err->error, 404);
  ASSERT_EQ(err->reason.size(), kRTSPReasonMax);
  // The control byte is replaced by a question mark and not dropped, so the text after it keeps
  // its position.
  EXPECT_EQ(err->reason.substr(0, 10), "Not?Found ");
}

TEST_F(RTSPSessionTest, TeardownGoesOutAtDisposalAndAClosedConnectionAfterItIsNoError) {
  ScriptedRTSP server([](const Request& r) {
    Answer a = ScriptedRTSP::Standard(r);
    // Closing directly after the TEARDOWN reply is ordinary server behaviour. At any other moment
    // the same close is a fatal error, as the next test shows.
    a.close = r.method == "TEARDOWN";
    return a;
  });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  ASSERT_EQ(RTSPSession_Teardown(s()), kErrNone);
  EXPECT_EQ(s()->requestState, kRTSPStateTeardownSent);
  EXPECT_EQ(s()->targetState, kRTSPStateConnected);
  ASSERT_TRUE(h_->DriveToState(kRTSPStateConnected));
  // Gives the closed connection time to be noticed; an error that came late would otherwise go
  // unseen.
  h_->Drive([] { return false; }, 200ms);
  EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
  EXPECT_EQ(server.Methods().back(), "TEARDOWN");
  EXPECT_EQ(server.requests().back().Header("Session"), "12345678");

  // At disposal the TEARDOWN is on the wire before the connection closes.
  auto second = std::make_unique<ScriptedRTSP>();
  Fresh();
  ASSERT_EQ(h_->Open(second->URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  // The same order as in the harness destructor, done by hand so that the server can be watched
  // afterwards. The null pointer keeps the harness from disposing of the session again.
  RTSPSession_CloseMediaConductor(s());
  RTSPSession_Dispose(s());
  h_->session = nullptr;
  // No session is left to drive, so this simply polls the server's record on the real clock, for
  // five seconds at most.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (second->Requests("TEARDOWN").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(second->Requests("TEARDOWN").size(), 1u);
  EXPECT_EQ(second->Requests("TEARDOWN")[0].Header("Session"), "12345678");
}

TEST_F(RTSPSessionTest, AServerThatClosesMidStreamGivesOneFatalError) {
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  // Swapped in while the stream is playing, so it takes effect with the next request on the open
  // connection. That request is the PAUSE.
  server.SetHandler([](const Request& r) {
    Answer a{Reply(r)};
    a.close = true;
    return a;
  });
  ASSERT_EQ(RTSPSession_Stop(s(), 0), kErrNone);  // PAUSE, answered, then the server goes
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; })) << h_->Summaries();
  // The first error ends the wait above. These extra rounds are there to catch a second one for
  // the same closed connection.
  h_->Drive([] { return false; }, 200ms);
  const auto errors = h_->All(kConductorNoteError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, kRTSPErrServerClosed);
  EXPECT_EQ(errors[0].fatal, 1u);
}

// ---------------------------------------------------------------------------
// Time-driven behaviour on the host's manual clock
// ---------------------------------------------------------------------------
class RTSPSessionClockTest : public RTSPSessionTest {
 protected:
  // The base SetUp turns dynamic configuration off as usual. The clock counts microseconds and
  // starts well above zero, and from here on it moves only when a test advances it.
  void SetUp() override {
    RTSPSessionTest::SetUp();
    lmstest::Host().SetManualClock(true, 1000000000ull);
  }
  // One tick is 1/60 s. The division cuts the fraction off, so 1 is added to keep the step from
  // falling short: one tick advances 16667 microseconds and not 16666.
  void Ticks(uint32_t n) { lmstest::Host().AdvanceClock(uint64_t(n) * 1000000 / 60 + 1); }
};

TEST_F(RTSPSessionClockTest, AServerThatNeverAnswersDescribeMeetsTheDeadline) {
  ScriptedRTSP server([](const Request& r) {
    if (r.method == "DESCRIBE") return Answer::Silent();
    return ScriptedRTSP::Standard(r);
  });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStateDescribeSent));
  // Stops one second before the deadline. Together with the 61 ticks below, the clock ends just
  // past it, so the error must fall between the two checks.
  Ticks(kRTSPDescribeDeadlineTicks - 60);
  h_->Drive([] { return false; }, 50ms);
  EXPECT_EQ(h_->Find(kConductorNoteError), nullptr);
  Ticks(61);
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; }));
  EXPECT_EQ(h_->Find(kConductorNoteError)->error, kRTSPErrNoMedia);
  EXPECT_EQ(h_->Find(kConductorNoteError)->fatal, 1u);
  EXPECT_EQ(s()->requestState, kRTSPStateConnected);
  // Ten further deadlines pass without another report: the request is given up along with its
  // deadline, so the error is not repeated.
  Ticks(10 * kRTSPDescribeDeadlineTicks);
  h_->Drive([] { return false; }, 50ms);
  EXPECT_EQ(h_->All(kConductorNoteError).size(), 1u);
}

TEST_F(RTSPSessionClockTest, KeepAliveFollowsTheSessionTimeoutAlsoWhilePaused) {
  struct Case {
    uint32_t timeoutMs;
    uint32_t period;
  };
  // At 60 ticks a second these are 45 s for a timeout of 60 s, 7 s for 10 s and 1.5 s for 3 s. The
  // period stays below the timeout so that the request arrives in time, and a timeout of 0 yields
  // a period of 0.
  for (const Case c : {Case{60000, 2700}, Case{10000, 420}, Case{3000, 90}, Case{0, 0}})
    EXPECT_EQ(rtspsession::KeepAlivePeriod(c.timeoutMs), c.period) << c.timeoutMs;

  ScriptedRTSP server([](const Request& r) { return ScriptedRTSP::Standard(r, 1, 10); });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  EXPECT_EQ(s()->keepAlivePeriod, 420u);
  auto options = [&] { return server.Requests("OPTIONS").size(); };
  // 400 ticks is still short of the period of 420, so nothing may be sent. The next 30 bring the
  // total to 430, and one OPTIONS goes out.
  Ticks(400);
  h_->Drive([] { return false; }, 50ms);
  EXPECT_EQ(options(), 0u);
  Ticks(30);
  ASSERT_TRUE(h_->Drive([&] { return options() == 1; }));
  EXPECT_EQ(server.Requests("OPTIONS")[0].Header("Session"), "12345678");
  ASSERT_EQ(RTSPSession_Stop(s(), 0), kErrNone);
  ASSERT_TRUE(h_->DriveToState(kRTSPStateSetUp));
  // The session is paused now, and a full period passes again. The server would drop a silent
  // session while paused as well, so the keep-alive has to go on.
  Ticks(430);
  ASSERT_TRUE(h_->Drive([&] { return options() == 2; }));
  EXPECT_TRUE(h_->All(kConductorNoteError).empty()) << h_->Summaries();
}

TEST_F(RTSPSessionClockTest, AMediaConductorThatNeverGetsGoingIsReportedOnce) {
  // The harness constructor sets this flag to true, so it has to be cleared after that and before
  // the preroll. The next harness puts it back.
  World().acknowledgePreroll = false;
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  // The server has accepted the PLAY, but without the media conductor's acknowledgement the
  // session goes no further than this state.
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePlayAcknowledged));
  // Ends 10 ticks short of the timeout, and the 20 ticks below go 10 beyond it. The session may
  // report the failure only in the second step.
  Ticks(kRTSPMediaStartTimeoutTicks - 10);
  h_->Drive([] { return false; }, 50ms);
  EXPECT_EQ(h_->Find(kConductorNoteError), nullptr);
  Ticks(20);
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kConductorNoteError) != nullptr; }));
  // Idles well past the timeout several times. A check that did not remember having reported would
  // add an error in each round.
  for (int i = 0; i < 5; ++i) {
    Ticks(100);
    h_->Idle();
  }
  const auto errors = h_->All(kConductorNoteError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, kRTSPErrNoMedia);
  EXPECT_EQ(errors[0].fatal, 1u);
}

// ---------------------------------------------------------------------------
// Redirects
// ---------------------------------------------------------------------------
TEST_F(RTSPSessionTest, RedirectsAreFollowedWithTheirCookieAndBounded) {
  struct Case {
    const char* name;
    int redirects;             // 3xx answers before the 200 (-1: always)
    std::string status;
    std::string location;      // "" for none; "next" for the numbered path
    int32_t error;             // 0: plays
  };
  // Eleven redirects are followed and the twelfth is refused. A 305 and a redirect without a
  // Location are reported with their own status code, whereas a location with a space or a foreign
  // scheme counts as bad data.
  const std::vector<Case> cases = {
      {"one with a cookie", 1, "302 Moved", "next", 0},
      {"relative", 1, "301 Moved", "/relative", 0},
      {"eleven", 11, "302 Moved", "next", 0},
      {"twelve", -1, "302 Moved", "next", kRTSPErrTooManyRedirects},
      {"use proxy", 1, "305 Use Proxy", "next", 305},
      {"no location", 1, "302 Moved", "", 302},
      {"space in location", 1, "302 Moved", "rtsp://127.0.0.1/a b", kErrStreamBadData},
      {"another scheme", 1, "302 Moved", "http://127.0.0.1/x", kErrStreamBadData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    int count = 0;
    ScriptedRTSP server([&](const Request& r) {
      if (r.method != "DESCRIBE" || (c.redirects >= 0 && count >= c.redirects)) return ScriptedRTSP::Standard(r);
      ++count;
      std::string location = c.location == "next" ? "rtsp://127.0.0.1:" + r.url.substr(17, r.url.find('/', 17) - 17) +
                                                        "/hop" + std::to_string(count)
                                                  : c.location;
      // Each hop sets the same cookie name to a new value, so the next request must carry the
      // latest value alone, without the Path and Expires attributes.
      std::string extra = "Set-Cookie: hop=" + std::to_string(count) + "; Path=/; Expires=never\r\n";
      if (!location.empty()) extra += "Location: " + location + "\r\n";
      // The connection closes behind the redirect, so the session has to connect again for the
      // next hop and must not take the close for a failure.
      return Answer::Closing(Reply(r, c.status, extra));
    });
    ASSERT_EQ(h_->Open(server.URL()), kErrNone);
    Preroll();
    ASSERT_TRUE(h_->Drive([&] {
      // Either outcome ends the wait, so a case that goes wrong fails at the checks below with its
      // notes at hand and not by timing out.
      return h_->Find(kConductorNoteError) != nullptr || s()->requestState == kRTSPStatePrerolledPlaying;
    })) << h_->Summaries();
    const auto describes = server.Requests("DESCRIBE");
    if (c.error == 0) {
      EXPECT_EQ(s()->requestState, kRTSPStatePrerolledPlaying);
      // One DESCRIBE for each redirect plus the one that succeeds: eleven redirects make twelve
      // requests, and the last of them carries hop=11.
      ASSERT_EQ(int(describes.size()), c.redirects + 1);
      EXPECT_EQ(describes.back().Header("Cookie"), "hop=" + std::to_string(c.redirects));
      // The cookie from the redirects is not just for DESCRIBE; the SETUP composed by the media
      // conductor has to carry it as well.
      EXPECT_EQ(server.Requests("SETUP")[0].Header("Cookie"), "hop=" + std::to_string(c.redirects));
      EXPECT_EQ(describes.back().url.substr(describes.back().url.rfind('/')),
                c.location == "next" ? "/hop" + std::to_string(c.redirects) : c.location);
    } else {
      EXPECT_EQ(h_->Find(kConductorNoteError)->error, c.error);
      EXPECT_EQ(h_->Find(kConductorNoteError)->fatal, 1u);
      if (c.redirects < 0) {
        // The original request and eleven followed redirects make twelve. The twelfth answer is
        // one redirect too many and is not followed.
        EXPECT_EQ(describes.size(), 12u);
      }
      EXPECT_EQ(s()->mediaConductor, 0u);
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The transport ladder's choices, one table: which configurations are
// tried after which failures, and what is remembered.
// ---------------------------------------------------------------------------
struct Config {
  FourCC protocol;
  uint16_t port;
  // Needed to compare whole vectors of configurations; the stream operator below makes a mismatch
  // readable.
  bool operator==(const Config& o) const { return protocol == o.protocol && port == o.port; }
};
std::ostream& operator<<(std::ostream& os, const Config& c) { return os << Code(c.protocol) << c.port; }

constexpr FourCC kUDP = FCC("udp ");
constexpr FourCC kHTTP = FCC("http");

TEST(RTSPSessionLadder, ConfigurationsTriedAndRemembered) {
  struct Case {
    const char* name;
    Config saved;        // protocol 0: nothing saved
    bool urlPort;        // the URL names port 8554
    // Each pair is passed to ConfigResult in turn. The run ends early as soon as a result is not
    // taken as a reason to try another configuration, which is how the rows with an empty tried
    // list come about.
    std::vector<std::pair<int32_t, uint32_t>> failures;  // result, kind; -1234 also marks UDP as failed
    std::vector<Config> tried;
    bool playsLast;      // the last configuration tried gets its media
    Config remembered;   // after that; protocol 0: what was saved before
  };
  const int32_t refused = 10061;
  // From the default, UDP on 554, refusals lead to UDP on 7070, then to the tunnel on 80, and then
  // nowhere. A saved choice goes first and is not tried twice: a tunnel saved on 80 ends after
  // both UDP ports, while one saved on 8080 still gets to try port 80. With a port in the URL only
  // the protocol changes, and 8554 itself is not remembered.
  const std::vector<Case> cases = {
      {"default, refused thrice", {0, 0}, false, {{refused, 0}, {refused, 0}, {refused, 0}},
       {{kUDP, 7070}, {kHTTP, 80}}, false, {0, 0}},
      {"554 refused, 7070 plays", {0, 0}, false, {{refused, 0}}, {{kUDP, 7070}}, true, {kUDP, 7070}},
      {"media timeout skips the other UDP rung", {0, 0}, false, {{-1234, 2}}, {{kHTTP, 80}}, true, {kHTTP, 80}},
      {"timeouts, blackholes and unreachable hosts move on", {0, 0}, false, {{10060, 0}, {-5420, 0}},
       {{kUDP, 7070}, {kHTTP, 80}}, false, {0, 0}},
      {"saved tunnel first", {kHTTP, 80}, false, {{refused, 0}, {refused, 0}, {refused, 0}},
       {{kUDP, 554}, {kUDP, 7070}}, false, {0, 0}},
      {"saved tunnel on 8080", {kHTTP, 8080}, false, {{refused, 0}, {refused, 0}, {refused, 0}},
       {{kUDP, 554}, {kUDP, 7070}, {kHTTP, 80}}, true, {kHTTP, 80}},
      {"tunnel 404 moves on", {kHTTP, 80}, false, {{404, 0}}, {{kUDP, 554}}, true, {kUDP, 554}},
      {"404 over UDP is a reply", {0, 0}, false, {{404, 0}}, {}, false, {0, 0}},
      {"404 not at connecting", {kHTTP, 80}, false, {{404, 2}}, {}, false, {0, 0}},
      {"other errors are the session's", {0, 0}, false, {{-5402, 0}, {10053, 0}}, {}, false, {0, 0}},
      {"URL port: one step", {0, 0}, true, {{refused, 0}, {refused, 0}}, {{kHTTP, 8554}}, false, {0, 0}},
      {"URL port: protocol only is remembered", {0, 0}, true, {{-1234, 2}}, {{kHTTP, 8554}}, true, {kHTTP, 554}},
      {"URL port from the tunnel", {kHTTP, 80}, true, {{404, 0}}, {{kUDP, 8554}}, true, {kUDP, 554}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row, so that a transport remembered by one case cannot become the
    // saved one of the next.
    lmstest::HostEnvironment env;
    lmstest::Host().SetDebugKey("lms_dynamic_config", "1");
    if (c.saved.protocol) {
      ASSERT_EQ(LMSSetTransport(c.saved.protocol, c.saved.port, 0, 0), kErrNone);
      ASSERT_EQ(LMSSetCurrentTransport(c.saved.protocol, c.saved.port, kSetCurrentAlsoPort), kErrNone);
    }
    const std::string url = c.urlPort ? "rtsp://127.0.0.1:8554/x" : "rtsp://127.0.0.1/x";
    RTSPSession* s = nullptr;
    ASSERT_EQ(RTSPSession_New(url.c_str(), uint32_t(url.size()), 0, 0, &s), kErrNone);
    ASSERT_EQ(s->dynamicOff, 0);
    const Config start{s->startConfig.protocol, s->startConfig.port};
    // The starting port is the saved one or 554 even when the URL names 8554; the URL's port shows
    // up only in the configurations tried after it.
    EXPECT_EQ(start, (c.saved.protocol ? c.saved : Config{kUDP, 554}));
    std::vector<Config> tried;
    for (const auto& [result, kind] : c.failures) {
      // Plays through a media timeout by hand: the PLAY has gone out, the failure is charged to
      // UDP if that was the protocol, and the attempt starts over. With failedUDP set, the second
      // UDP port is skipped and the tunnel comes next.
      if (result == -1234) {
        rtspsession::ConfigResult(s, 0, rtspsession::kConfigPlaySent);
        s->failedUDP = s->currentConfig.protocol == kUDP;
        s->attempt = 0;
      }
      // A zero result means that no other configuration follows. Nothing is recorded for it, so
      // three refusals from the default give two entries in tried.
      if (!rtspsession::ConfigResult(s, result, kind)) break;
      tried.push_back({s->currentConfig.protocol, s->currentConfig.port});
      s->attempt = 3;  // as if the new engine connected
    }
    EXPECT_EQ(tried, c.tried);
    LMSTransportEntry before{};
    LMSGetTransport(0, &before);
    if (c.playsLast) {
      // A configuration is remembered once media have arrived on it, not when it merely connects.
      // The two results are reported in the order they have in a real session, PLAY first.
      rtspsession::ConfigResult(s, 0, rtspsession::kConfigPlaySent);
      rtspsession::ConfigResult(s, 0, rtspsession::kConfigMediaReceived);
      EXPECT_EQ(s->phase, 2);
    }
    LMSTransportEntry after{};
    ASSERT_EQ(LMSGetTransport(0, &after), kErrNone);
    const Config expected = c.remembered.protocol ? c.remembered : Config{before.protocol, uint16_t(before.port)};
    EXPECT_EQ((Config{after.protocol, uint16_t(after.port)}), expected);
    RTSPSession_Dispose(s);
  }
}

TEST(RTSPSessionLadder, DynamicConfigurationFollowsThePreferenceAndTheKey) {
  lmstest::HostEnvironment env;
  const std::string url = "rtsp://127.0.0.1/x";
  // The choice is read off a newly made session each time, so that it reflects the preference and
  // key as they are at that moment. The value -1 stands for a session that could not be made and
  // matches neither expectation.
  auto dynamicOff = [&] {
    RTSPSession* s = nullptr;
    EXPECT_EQ(RTSPSession_New(url.c_str(), uint32_t(url.size()), 0, 0, &s), kErrNone);
    const int off = s ? s->dynamicOff : -1;
    RTSPSession_Dispose(s);
    return off;
  };
  EXPECT_EQ(dynamicOff(), 0);
  // The value 4 in the 'stpl' record switches dynamic configuration off.
  const uint8_t noDynamic = 4;
  ASSERT_EQ(WritePreferenceRecord(FCC("stpl"), &noDynamic, 1), kErrNone);
  EXPECT_EQ(dynamicOff(), 1);
  // The debug key outranks the preference: with "1" dynamic configuration is on although the
  // record still says off.
  lmstest::Host().SetDebugKey("lms_dynamic_config", "1");
  EXPECT_EQ(dynamicOff(), 0);
  lmstest::Host().SetDebugKey("lms_dynamic_config", "0");
  EXPECT_EQ(dynamicOff(), 1);
}

TEST(RTSPSessionLadder, TheTunnelSchemeStartsAtTheTunnel) {
  lmstest::HostEnvironment env;
  lmstest::Host().SetDebugKey("lms_dynamic_config", "1");
  const std::string url = "rtsphttp://127.0.0.1/x";
  RTSPSession* s = nullptr;
  ASSERT_EQ(RTSPSession_New(url.c_str(), uint32_t(url.size()), 0, 0, &s), kErrNone);
  // Nothing is saved here, so it is the scheme that moves the start from UDP on 554 to the tunnel
  // on 80. The request URL is given the RTSP scheme, since the tunnel scheme means nothing to the
  // server.
  EXPECT_EQ((Config{s->startConfig.protocol, s->startConfig.port}), (Config{kHTTP, 80}));
  EXPECT_EQ(std::string(s->requestURL), "RTSP://127.0.0.1/x");
  RTSPSession_Dispose(s);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The bandwidth probe against a server that paces its padded replies
// ---------------------------------------------------------------------------
struct ProbeTable {
  // The table's own structure has room for one entry, and the array behind it continues the list
  // in memory, for eight entries in all. The two members must stay in this order with nothing
  // between them, because the session reads them as one run.
  RTSPBandwidthProbeTable head;
  RTSPBandwidthProbeEntry more[7];
};

// Each pair is a reply size in bytes and the shortest transfer, in milliseconds, that counts as a
// measurement. At most eight pairs fit, and the function does not check this.
ProbeTable MakeProbe(int64_t budgetMs, std::vector<std::pair<uint32_t, int64_t>> entries) {
  ProbeTable t{};
  t.head.budgetMs = budgetMs;
  t.head.count = uint32_t(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entry 0 lives in the head and entry i in more[i - 1], so the third pair ends up in more[1].
    RTSPBandwidthProbeEntry* e = i == 0 ? &t.head.entries[0] : &t.more[i - 1];
    *e = RTSPBandwidthProbeEntry{entries[i].first, 0, entries[i].second};
  }
  return t;
}

// OPTIONS with x-Random-Data-Size gets that many bytes, in ten chunks over
// `paceMs`; other requests the standard answers.
ScriptedRTSP::Handler ProbeServer(int paceMs, const std::string& status = "200 OK") {
  // Captures by value, because the handler is kept by the server long after the arguments of this
  // function are gone.
  return [=](const Request& r) {
    const std::string size = r.Header("x-Random-Data-Size");
    // An OPTIONS without the size header is no probe and gets the standard answer, like the other
    // methods.
    if (r.method != "OPTIONS" || size.empty()) return ScriptedRTSP::Standard(r);
    if (status != "200 OK") return Answer(Reply(r, status, "Unsupported: x-Random-Data-Size\r\n"));
    const size_t n = std::stoul(size);
    std::string whole = Reply(r, status, "", std::string(n, 'r'));
    Answer a;
    // Rounded up so that there are at most ten pieces: a reply of 100 bytes is cut into nine
    // pieces of 11 and one of 1. With plain division, a remainder would make an eleventh piece and
    // stretch the transfer.
    const size_t piece = whole.size() / 10 + 1;
    for (size_t at = 0; at < whole.size(); at += piece) a.chunks.push_back(whole.substr(at, piece));
    a.pace = std::chrono::milliseconds(paceMs / 10);
    return a;
  };
}

TEST_F(RTSPSessionTest, TheProbeMeasuresAPacedReplyAndDescribeCarriesTheRate) {
  ScriptedRTSP server(ProbeServer(1000));
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  // The reply is paced over a second and therefore passes the 500 ms that this entry demands, so
  // the first probe already gives a rate.
  ProbeTable table = MakeProbe(10000, {{100000, 500}});
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoProbeTable, &table), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
  const Note* bw = h_->Find(kRTSPNoteBandwidth);
  ASSERT_NE(bw, nullptr);
  // The head of the reply counts too, so the length comes out above the 100000 bytes asked for.
  EXPECT_GT(bw->bandwidth.replyLength, 100000u);
  // Ten pieces have nine gaps of 100 ms between them, about 900 ms in all; the bound leaves some
  // room for timing.
  EXPECT_GE(bw->bandwidth.transferMs, 800u);
  EXPECT_FALSE(bw->local.empty());
  EXPECT_EQ(bw->remote, "127.0.0.1");
  // About 100 kB over 0.9 s: 800 to 1000 kbit/s.
  EXPECT_GT(s()->measuredBandwidth, 700000u);
  EXPECT_LT(s()->measuredBandwidth, 1100000u);
  const auto options = server.Requests("OPTIONS");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].Header("Require"), "x-Random-Data-Size");
  // The header carries the measured rate in bits per second, digit for digit.
  EXPECT_EQ(server.Requests("DESCRIBE")[0].Header("Bandwidth"), std::to_string(s()->measuredBandwidth));
}

TEST_F(RTSPSessionTest, TheProbeEndsWithoutAMeasurement) {
  struct Case {
    const char* name;
    int paceMs;
    std::string status;
    int64_t budget;
    std::vector<std::pair<uint32_t, int64_t>> entries;
    size_t probes;
  };
  // In the first case all three sizes are tried, since none of the replies takes the 5 seconds
  // demanded. A refusal ends the probing after one request. In the last case each reply takes
  // about 300 ms, so the second uses up the budget of 400 ms and the third, though its own demand
  // is low, is not sent.
  const std::vector<Case> cases = {
      {"every reply too fast", 0, "200 OK", 100000, {{1000, 5000}, {2000, 5000}, {4000, 5000}}, 3},
      {"refused", 0, "551 Option not supported", 100000, {{1000, 5000}, {2000, 5000}}, 1},
      {"the budget runs out", 300, "200 OK", 400, {{20000, 5000}, {40000, 5000}, {4000000, 300}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ScriptedRTSP server(ProbeServer(c.paceMs, c.status));
    // The user's chosen connection speed, in units of 10 bit/s.
    const uint8_t manualSpeed[4] = {0, 0, 0, 0};
    const int32_t speed = 11200;
    // Both records are needed: the first says that the speed is chosen by hand, the second holds
    // that speed. The value 11200 in units of 10 bit/s gives the 112000 expected in the header.
    ASSERT_EQ(WritePreferenceRecord(FCC("acsd"), manualSpeed, 4), kErrNone);
    ASSERT_EQ(WritePreferenceRecord(FCC("cspd"), &speed, 4), kErrNone);
    ASSERT_EQ(h_->Open(server.URL()), kErrNone);
    ProbeTable table = MakeProbe(c.budget, c.entries);
    ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoProbeTable, &table), kErrNone);
    Preroll();
    ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
    EXPECT_EQ(server.Requests("OPTIONS").size(), c.probes);
    // Probing without a result is not an error: no bandwidth note is sent, and the session goes on
    // to play.
    EXPECT_EQ(h_->Find(kRTSPNoteBandwidth), nullptr);
    EXPECT_EQ(s()->measuredBandwidth, 0u);
    // DESCRIBE falls back to the connection speed (in bits per second).
    EXPECT_EQ(server.Requests("DESCRIBE")[0].Header("Bandwidth"), "112000");
  }
}

TEST_F(RTSPSessionTest, AProbeTableIsCheckedAndCanBeRemoved) {
  ScriptedRTSP server(ProbeServer(0));
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  ProbeTable table = MakeProbe(1000, {{1000, 0}});
  // The product is 0x180000000, which cut to 32 bits would be 0x80000000. The count has to be
  // refused before a size is worked out from it, and long before that many entries are read from
  // this small table.
  table.head.count = 0x20000000;  // 12 x count would overflow 32 bits
  EXPECT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoProbeTable, &table), kErrParam);
  table.head.count = 1;
  // An oversized request is lowered to the message limit and not refused; a larger reply could not
  // be taken in as one message.
  table.head.entries[0].dataSize = 0xFFFFFFFF;
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoProbeTable, &table), kErrNone);
  EXPECT_LE(s()->probe->entries[0].dataSize, kRTSPMessageLimit);
  // A null pointer removes the table, and the preroll then goes straight to DESCRIBE without a
  // probe.
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoProbeTable, nullptr), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  EXPECT_TRUE(server.Requests("OPTIONS").empty());
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The pairing with the media conductor
// ---------------------------------------------------------------------------
TEST_F(RTSPSessionTest, SetupCarriesTheSessionsOwnHeaders) {
  // Set before the session is opened, so that both the DESCRIBE and the later SETUP can pick the
  // language up. It is cleared again as soon as the requests are recorded, because the setting is
  // not part of the harness.
  LMSWin_SetUserLocale(0x0407, "de");
  ScriptedRTSP server([](const Request& r) {
    if (r.method != "DESCRIBE") return ScriptedRTSP::Standard(r);
    // The missing cookie marks the first DESCRIBE. It is redirected to a longer path and handed a
    // cookie, and the repeated request carries that cookie, so the redirect happens just once.
    if (r.Header("Cookie").empty())
      return Answer::Closing(Reply(r, "302 Moved", "Location: " + r.url + "x\r\nSet-Cookie: id=1; Path=/\r\n"));
    return ScriptedRTSP::Standard(r);
  });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
  LMSWin_SetUserLocale(0, nullptr);
  const auto setups = server.Requests("SETUP");
  ASSERT_EQ(setups.size(), 1u);
  // The media conductor composes the SETUP, yet the cookie and the language belong to the session.
  // The Transport header checked below is the media conductor's part, so the request holds the
  // work of both.
  EXPECT_EQ(setups[0].Header("Cookie"), "id=1");
  EXPECT_EQ(setups[0].Header("Accept-Language"), "de");
  EXPECT_EQ(server.Requests("DESCRIBE").back().Header("Accept-Language"), "de");
  EXPECT_EQ(setups[0].Header("Pragma"), "");  // no tunnel
  EXPECT_NE(setups[0].Header("Transport").find("client_port="), std::string::npos);  // the media conductor's
}

TEST_F(RTSPSessionTest, WhatTheMediaConductorReportsAndWhatReachesTheClient) {
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying));
  // Calls the session's handler directly, in the place of the media conductor, and tells whether a
  // note reached the client during that call. It compares counts, so it works for codes that had
  // been reported before.
  auto notify = [&](FourCC code, void* param, int32_t error = 0) {
    const size_t before = h_->notes.size();
    RTSPSession_HandleMediaNotification(error, code, param, reinterpret_cast<uintptr_t>(s()));
    return h_->notes.size() > before;
  };
  // 'stat' 12 passes (and counts as media), other statuses do not.
  ConductorStatusNote arriving{12, nullptr, 0, nullptr};
  ConductorStatusNote other{2, nullptr, 0, nullptr};
  EXPECT_TRUE(notify(kConductorNoteStatus, &arriving));
  EXPECT_FALSE(notify(kConductorNoteStatus, &other));
  EXPECT_FALSE(notify(kConductorNoteStopped, nullptr));
  // A code the session has no use for itself is handed on to the client.
  EXPECT_TRUE(notify(FCC("meta"), nullptr));
  // 'dura': an indefinite one changes nothing; a known one closes the open edit.
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoEdit, nullptr), kErrNone);
  // The fields are a start, a time scale and a duration. The client is told about an indefinite
  // duration too, but no edit can be made from it.
  ConductorDurationNote indefinite{0, 600, kConductorDurationIndefinite};
  EXPECT_TRUE(notify(kConductorNoteDuration, &indefinite));
  EXPECT_EQ(s()->hasEdit, 0);
  // 30000 units at 1000 per second are 30 s, and the session keeps its edit at 600 per second: 30
  // x 600 gives the 18000 expected for both ends.
  ConductorDurationNote known{0, 1000, 30000};  // 30 s
  EXPECT_TRUE(notify(kConductorNoteDuration, &known));
  EXPECT_EQ(s()->hasEdit, 1);
  EXPECT_EQ(s()->edit.end, 18000);
  EXPECT_EQ(s()->edit.mediaEnd, 18000);
  // An edit with an open end is closed in the same way: 36000 units at 600 per second are one
  // minute, and the end becomes 36000 without any conversion.
  TimeMapSegment open{0, INT64_MAX, 0, INT64_MAX, kFixed1, 0};
  ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoEdit, &open), kErrNone);
  ConductorDurationNote minute{0, 600, 36000};
  notify(kConductorNoteDuration, &minute);
  EXPECT_EQ(s()->edit.end, 36000);
  // 'rsdt': an interleaved frame on the connection (TCP here).
  MsgBlock* chain = rtsptest::Block("\x80\x60\x00\x01rtcp-ish");
  RTSPInterleavedPacket packet{3, chain};
  EXPECT_FALSE(notify(kRTSPMediaNoteClientPacket, &packet));
  // The session takes the chain over and clears the pointer, so the sender must not free it or use
  // it again.
  EXPECT_EQ(packet.chain, nullptr);  // taken
  // Through the tunnel the client sends no media: the chain is freed (the
  // leak checker would see it otherwise).
  const FourCC type = s()->engine->networkType;
  // Makes the engine look like the tunnel for a single call. The real type is put back directly
  // afterwards, because the connection underneath is still TCP and the rest of the test goes on
  // using it.
  s()->engine->networkType = kNetTypeHTTP;
  RTSPInterleavedPacket tunnelled{3, rtsptest::Block("\x80\xc8rtcp")};
  EXPECT_FALSE(notify(kRTSPMediaNoteClientPacket, &tunnelled));
  s()->engine->networkType = type;
  // A failed set-up is fatal and drops the session to "connected"; the media
  // conductor goes once its call has returned.
  EXPECT_TRUE(notify(kRTSPMediaNoteSetUp, nullptr, -50));
  EXPECT_EQ(h_->notes.back().fatal, 1u);
  EXPECT_EQ(s()->requestState, kRTSPStateConnected);
  // One idle round later the deferred close has happened, and the counter shows that the media
  // conductor was closed exactly once.
  h_->Idle();
  EXPECT_EQ(s()->mediaConductor, 0u);
  EXPECT_EQ(World().closed, 1);
}

TEST_F(RTSPSessionTest, AServerFrameReachesTheMediaConductorAsACopy) {
  ScriptedRTSP server([](const Request& r) {
    // The frames are appended to the PLAY reply itself, so reply and media can arrive in a single
    // read and the session has to find where one ends and the next begins.
    Answer a = ScriptedRTSP::Standard(r);
    if (r.method == "PLAY") {
      // Two RTP packets as interleaved frames right behind the reply.
      for (uint16_t seq : {7, 8}) {
        // A 12-byte RTP header and three bytes of payload: version 2, payload type 96, the
        // sequence number high byte first, timestamp 9 and source 1.
        std::string rtp = {'\x80', '\x60', char(seq >> 8), char(seq), 0, 0, 0, 9, 0, 0, 0, 1, 'p', 'a', 'y'};
        // An interleaved frame is a dollar sign, the channel and a 16-bit length, high byte first;
        // here channel 0 and 15 bytes. The zeros are appended as single characters because a
        // string literal would end at the first of them.
        a.bytes += std::string("$") + char(0) + char(0) + char(rtp.size()) + rtp;
      }
    }
    return a;
  });
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  Preroll();
  ASSERT_TRUE(h_->Drive([] { return World().PacketCount() >= 2; })) << h_->Summaries();
  const auto packets = World().Packets();
  EXPECT_EQ(packets[0].channel, 0u);
  EXPECT_EQ(packets[0].sequence, 7);
  EXPECT_EQ(packets[1].sequence, 8);
  EXPECT_EQ(packets[1].timestamp, 9u);
}

}  // namespace

namespace {

// The countdown while media are awaited, on the manual clock: nothing for
// the status delay, then 'stax' every 15 ticks, and one 'stat' (0, 0) when
// media arrive. Debug values of 0 or less keep the defaults.
TEST_F(RTSPSessionClockTest, WaitingForMediaCountsDownThenReportsTheArrival) {
  // The countdown belongs to dynamic configuration, which the fixture had turned off. The keys
  // must be set before Open(), as the session already holds the resulting values when it returns.
  lmstest::Host().SetDebugKey("lms_dynamic_config", "1");
  lmstest::Host().SetDebugKey("dynamic_config_packet_timeout", "0");
  lmstest::Host().SetDebugKey("dynamic_config_packet_status_delay", "-5");
  ScriptedRTSP server;
  ASSERT_EQ(h_->Open(server.URL()), kErrNone);
  // The defaults in ticks: 10 s until the wait for media is given up and 1 s before the client is
  // told about it. The 0 and -5 set above are not used.
  EXPECT_EQ(s()->mediaTimeout, 600u);
  EXPECT_EQ(s()->statusDelay, 60u);
  Preroll();
  ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
  // Attempt 4 is the stage in which media are awaited; their arrival turns it into 5 further down.
  ASSERT_EQ(s()->attempt, 4);
  auto countdowns = [&] { return h_->All(kConductorNoteStatusText).size(); };
  // The steps add up to 55, 65, 75 and 85 ticks. At 55 the delay of 60 has not passed, at 65 the
  // first countdown is sent, at 75 only 10 ticks have gone by since, and at 85 the interval of 15
  // is exceeded and the second one follows.
  Ticks(55);
  h_->Idle();
  EXPECT_EQ(countdowns(), 0u);
  Ticks(10);
  h_->Idle();
  ASSERT_EQ(countdowns(), 1u);
  // About 535 ticks, about 8.9 s, are left.
  EXPECT_NEAR(h_->All(kConductorNoteStatusText)[0].secondsLeft / 65536.0, 535.0 / 60, 0.1);
  Ticks(10);
  h_->Idle();
  EXPECT_EQ(countdowns(), 1u);
  Ticks(10);
  h_->Idle();
  EXPECT_EQ(countdowns(), 2u);
  ConductorStatusNote arriving{12, nullptr, 0, nullptr};
  RTSPSession_HandleMediaNotification(0, kConductorNoteStatus, &arriving, reinterpret_cast<uintptr_t>(s()));
  EXPECT_TRUE(h_->HasStatus(0, 0));
  EXPECT_EQ(s()->attempt, 5);
  // Once media have arrived the countdown stays quiet, however much time passes.
  Ticks(100);
  h_->Idle();
  EXPECT_EQ(countdowns(), 2u);
  EXPECT_TRUE(h_->All(kConductorNoteError).empty());
}

// Instant-on: a server without dynamic rate turns the wait into a fixed
// one; with it, PLAY asks for a late tolerance.
TEST_F(RTSPSessionTest, InstantOnFollowsTheServersDynamicRate) {
  for (const bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic rate" : "no dynamic rate");
    Fresh();
    ScriptedRTSP server([&](const Request& r) {
      Answer a = ScriptedRTSP::Standard(r);
      // The header is inserted right after the status line, at the first line end plus two, which
      // leaves the rest of the standard reply as it was.
      if (r.method == "DESCRIBE" && dynamic)
        a.bytes.insert(a.bytes.find("\r\n") + 2, "x-Accept-Dynamic-Rate: 1\r\n");
      return a;
    });
    WaitTimeRecord* wait = nullptr;
    ASSERT_EQ(WaitTimeRecord_New(&wait), kErrNone);
    ASSERT_EQ(InitInstantOnRecord(wait, 500), kErrNone);
    ASSERT_EQ(h_->Open(server.URL()), kErrNone);
    ASSERT_EQ(RTSPSession_SetInfo(s(), 0, kRTSPInfoWaitTime, &wait), kErrNone);
    WaitTimeRecord_Release(wait);  // the session holds it now
    Preroll();
    ASSERT_TRUE(h_->DriveToState(kRTSPStatePrerolledPlaying)) << h_->Summaries();
    WaitTimeRecord* held = nullptr;
    ASSERT_EQ(RTSPSession_GetInfo(s(), 0, kRTSPInfoWaitTime, &held), kErrNone);
    // The session changes the caller's record in place and does not replace it, so the kind and
    // the flags below are read from the very record made above.
    ASSERT_EQ(held, wait);
    // With dynamic rate the record stays instant-on and gains the flag 4, and the PLAY asks for
    // the tolerance. Without it the record becomes a wall-clock wait with a reason, and the client
    // receives the session description instead.
    if (dynamic) {
      EXPECT_EQ(held->kind, kWaitKindInstantOn);
      EXPECT_EQ(held->flags & 4u, 4u);
      EXPECT_EQ(h_->Find(kConductorNoteSessionDescription), nullptr);
      EXPECT_EQ(server.Requests("PLAY")[0].Header("x-transport-options"), "late-tolerance=10");
    } else {
      EXPECT_EQ(held->kind, kWaitKindWall);
      EXPECT_EQ(held->reason, FCC("dynr"));
      EXPECT_NE(h_->Find(kConductorNoteSessionDescription), nullptr);
      EXPECT_EQ(server.Requests("PLAY")[0].Header("x-transport-options"), "");
    }
  }
}

}  // namespace

namespace {

// Odd and hostile answers: the session neither crashes nor hangs; it plays
// or ends with an error.
TEST_F(RTSPSessionTest, HostileAnswersEndCleanly) {
  struct Case {
    const char* name;
    std::string method;  // the request the odd answer replaces
    std::string status;
    std::string headers;
    bool plays;
  };
  const std::string huge(20000, 'x');
  // The rows marked as playing have odd values in headers the session can do without, so they must
  // not stop it. The others refuse a request or lead nowhere, and each has to end in a fatal
  // error.
  const std::vector<Case> cases = {
      {"prebuffer NaN", "PLAY", "200 OK", "Session: 12345678\r\nx-prebuffer: time=nan\r\n", true},
      {"prebuffer huge", "PLAY", "200 OK", "Session: 12345678\r\nx-prebuffer: time=1e300;maxtime=-4\r\n", true},
      {"prebuffer negative", "PLAY", "200 OK", "x-prebuffer: time=-1\r\n", true},
      {"empty session", "SETUP", "200 OK", "Session: \r\nTransport: RTP/AVP;unicast;client_port=1-2\r\n", true},
      {"session without timeout value", "SETUP", "200 OK", "Session: abc;timeout=\r\n", true},
      {"long location", "DESCRIBE", "302 Moved", "Location: rtsp://127.0.0.1/" + huge + "\r\nSet-Cookie: ;;\r\n", false},
      {"empty challenge", "DESCRIBE", "401 Unauthorized", "WWW-Authenticate: \r\n", false},
      {"no challenge", "DESCRIBE", "401 Unauthorized", "", false},
      {"setup refused", "SETUP", "461 Unsupported Transport", "", false},
      {"play refused", "PLAY", "454 Session Not Found", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Just the first matching request gets the odd answer; repeated ones get the standard reply.
    bool once = false;
    ScriptedRTSP server([&](const Request& r) {
      if (r.method != c.method || once) return ScriptedRTSP::Standard(r);
      once = true;
      // The refusals also close the connection, so the error status and the loss of the connection
      // reach the session almost together.
      return c.plays ? Answer(Reply(r, c.status, c.headers)) : Answer::Closing(Reply(r, c.status, c.headers));
    });
    ASSERT_EQ(h_->Open(server.URL()), kErrNone);
    Preroll();
    // A hang would show here, because neither condition would be met before the time limit.
    ASSERT_TRUE(h_->Drive([&] {
      return s()->requestState == kRTSPStatePrerolledPlaying || h_->Find(kConductorNoteError) != nullptr;
    })) << h_->Summaries();
    if (c.plays) {
      EXPECT_EQ(s()->requestState, kRTSPStatePrerolledPlaying) << h_->Summaries();
    } else {
      ASSERT_NE(h_->Find(kConductorNoteError), nullptr);
      EXPECT_EQ(h_->Find(kConductorNoteError)->fatal, 1u);
      // A failed session must not be left in a state that looks like playing; it has to be
      // somewhere before the accepted PLAY.
      EXPECT_LT(s()->requestState, kRTSPStatePlayAcknowledged);
    }
  }
}

}  // namespace
