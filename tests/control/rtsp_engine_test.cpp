// The RTSP message engine over the real base stream and TCP components,
// against scripted servers on 127.0.0.1: request framing and CSeq, the
// cutting of the received stream into replies, frames and server
// requests (split at every byte), the limits and the resynchronisation on
// hostile input, the connect order, and calls back into the engine from
// its own events.
#include "control/rtsp_engine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/control/rtsp_test_support.h"
#include "tests/peers/peers.h"

namespace {

using rtsptest::Block;
using rtsptest::Event;

// Accepts connections and keeps every byte it receives; sends what the
// test queues.
class Sink {
 public:
  Sink()
      : server_([this](int fd, peers::ScriptedServer& s) {
          while (!s.stopping()) {
            {
              std::lock_guard<std::mutex> l(m_);
              if (!outgoing_.empty()) {
                peers::SendAll(fd, outgoing_);
                outgoing_.clear();
              }
            }
            if (!peers::WaitReadable(fd, 5)) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> l(m_);
            received_.append(buf, size_t(n));
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  std::string URL(const std::string& path = "a") const {
    return "rtsp://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  std::string received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }
  void Send(const std::string& bytes) {
    std::lock_guard<std::mutex> l(m_);
    outgoing_ += bytes;
  }
  int connections() const { return server_.connections(); }

 private:
  std::mutex m_;
  std::string received_;
  std::string outgoing_;
  peers::ScriptedServer server_;
};

class RTSPEngineTest : public ::testing::Test {
 protected:
  // A connected engine with `count` OPTIONS requests outstanding (CSeq 1..count).
  void ConnectWithPending(int count) {
    ASSERT_EQ(h_->Connect(sink_.URL()), 0);
    for (int i = 0; i < count; ++i) h_->Send(kRTSPMethodOptions, sink_.URL());
    h_->events.clear();
  }
  bool SinkHas(const std::string& text) {
    return h_->Drive([&] { return sink_.received().find(text) != std::string::npos; }, std::chrono::milliseconds(5000));
  }

  lmstest::HostEnvironment env_;
  Sink sink_;
  std::unique_ptr<rtsptest::EngineHarness> h_ = std::make_unique<rtsptest::EngineHarness>();
};

std::string Reply(uint32_t cseq, const std::string& status = "200 OK", const std::string& body = "",
                  const std::string& extra = "") {
  std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string Frame(uint8_t channel, const std::string& payload) {
  std::string f = "$";
  f += char(channel);
  f += char(payload.size() >> 8);
  f += char(payload.size() & 0xFF);
  return f + payload;
}

TEST_F(RTSPEngineTest, RequestsOnTheWire) {
  // Not connected: the send fails, its CSeq is used up, no entry is kept.
  EXPECT_EQ(h_->Send(kRTSPMethodOptions, sink_.URL(), "", "", false, kErrStreamBadData), 1u);
  ASSERT_EQ(h_->Connect(sink_.URL()), 0);
  EXPECT_EQ(h_->engine->networkType, kNetTypeTCP);
  EXPECT_EQ(h_->Send(kRTSPMethodDescribe, "rtsp://user:secret@127.0.0.1/a", "Accept: application/sdp\r\n"), 2u);
  EXPECT_EQ(h_->Send(kRTSPMethodSetParameter, sink_.URL(), "", "0123456789"), 3u);
  const std::string expected =
      "DESCRIBE rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"
      "SET_PARAMETER " + sink_.URL() + " RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 10\r\n\r\n0123456789";
  ASSERT_TRUE(SinkHas("0123456789"));
  EXPECT_EQ(sink_.received(), expected);
  EXPECT_EQ(h_->engine->pending.count, 2u);

  // Refused before anything is sent or numbered.
  struct Bad {
    FourCC method;
    std::string url, headers;
    LMSErr error;
  } bad[] = {
      {FCC("xxxx"), sink_.URL(), "", kErrStreamNoComponent},
      {kRTSPMethodPlay, "rtsp://h/a b", "", kErrStreamBadData},
      {kRTSPMethodPlay, "rtsp://h/a\r\nX: 1", "", kErrStreamBadData},
      {kRTSPMethodPlay, sink_.URL(), "Session: 1", kErrStreamBadData},
      {kRTSPMethodPlay, sink_.URL(), "Session: 1\r\n\r\nPLAY x RTSP/1.0\r\n", kErrStreamBadData},
      {kRTSPMethodPlay, sink_.URL(), "X: 1\nY: 2\r\n", kErrStreamBadData},
  };
  for (const auto& b : bad) {
    RTSPRequestInfo rq{};
    rq.url = b.url.c_str();
    rq.headers = b.headers.c_str();
    rq.headersLength = uint32_t(b.headers.size());
    EXPECT_EQ(RTSPEngine_SendRequest(h_->engine, b.method, &rq), b.error) << b.url << " " << b.headers;
  }
  EXPECT_EQ(h_->Send(kRTSPMethodTeardown, sink_.URL()), 4u);
  EXPECT_EQ(h_->engine->pending.count, 3u);
}

TEST_F(RTSPEngineTest, RepliesAreMatchedByCSeqAndTimed) {
  ConnectWithPending(4);
  // Two replies in one block, out of order; a reply to nothing asked.
  h_->Feed(Reply(2) + Reply(99) + Reply(1, "404 Not Found"), 5000000);
  ASSERT_EQ(h_->events.size(), 2u);
  EXPECT_EQ(h_->events[0].cseq, 2u);
  EXPECT_EQ(h_->events[0].method, kRTSPMethodOptions);
  EXPECT_EQ(h_->events[1].status, 404u);
  EXPECT_EQ(h_->events[1].reason, "Not Found");
  EXPECT_EQ(h_->events[0].transfer, 0u);
  // A reply in three blocks: the time from the first block to the last.
  const std::string r = Reply(3, "200 OK", "v=0\r\n", "Cseq-Note: x\r\n");
  h_->Feed(r.substr(0, 5), 1000000);
  h_->Feed(r.substr(5, 20), 1040000);
  EXPECT_EQ(h_->events.size(), 2u);
  h_->Feed(r.substr(25), 1250000);
  ASSERT_EQ(h_->events.size(), 3u);
  EXPECT_EQ(h_->events[2].transfer, 250u);
  EXPECT_EQ(h_->events[2].body, "v=0\r\n");
  EXPECT_EQ(h_->events[2].headers, "CSeq: 3\r\nCseq-Note: x\r\nContent-Length: 5\r\n\r\n");
  // VLC spells it "Cseq"; a zero stamp means no time.
  h_->Feed("RTSP/1.0 200 OK\r\nCseq: 4\r\nContent-Length: 0\r\n\r\n", 0);
  ASSERT_EQ(h_->events.size(), 4u);
  EXPECT_EQ(h_->events[3].cseq, 4u);
  EXPECT_EQ(h_->engine->pending.count, 0u);
}

// The same bytes split anywhere give the same events as whole.
TEST_F(RTSPEngineTest, EveryCutGivesTheSameEvents) {
  std::string big(40000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  const std::string stream = Reply(1, "200 OK", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n") + Frame(0, "") + Frame(1, "ab") +
                             "\r\n" + Reply(2, "401 Unauthorized", "0123456789ABCDEFGHIJ",
                                            "WWW-Authenticate: Basic realm=\"x\"\r\n") +
                             "GET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 3\r\n\r\nabc" +
                             Reply(3, "404 Not Found") + Frame(2, big) + "HTTP/1.1 400 Bad Request\r\n\r\n" +
                             Reply(4) + Frame(3, "z") + Frame(4, "");
  auto Run = [&](const std::vector<size_t>& cuts) {
    rtsptest::EngineHarness h(false);
    // Pending entries without a server: put them in directly.
    for (uint32_t cseq = 1; cseq <= 4; ++cseq) {
      RTSPPendingRequest entry{cseq, kRTSPMethodDescribe, nullptr, 0};
      DynArray_Append(&h.engine->pending, &entry);
    }
    size_t from = 0;
    for (size_t cut : cuts) {
      h.Feed(stream.substr(from, cut - from));
      from = cut;
    }
    h.Feed(stream.substr(from));
    std::vector<std::string> out;
    for (const auto& e : h.events) out.push_back(e.Summary());
    // The last zero-length frame waits for one more byte.
    EXPECT_EQ(TextBuf_TextLength(&h.engine->receive), 4u);
    return out;
  };
  const std::vector<std::string> whole = Run({});
  ASSERT_EQ(whole.size(), 10u);  // 4 replies, 4 frames, two 'err ' -111 episodes
  EXPECT_EQ(whole[0].substr(0, 4), "rsps");
  EXPECT_EQ(whole[3], "err  e=-111 p=0");  // the stray CR LF
  for (size_t cut = 1; cut < stream.size(); cut += (cut < 400 || cut > stream.size() - 400) ? 1 : 997)
    ASSERT_EQ(Run({cut}), whole) << "cut at " << cut;
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 1 + rng() % 1600; at < stream.size(); at += 1 + rng() % 1600) cuts.push_back(at);
    ASSERT_EQ(Run(cuts), whole) << "round " << round;
  }
}

TEST_F(RTSPEngineTest, FramesAndTheirCompleteness) {
  ConnectWithPending(0);
  std::string payload(40000, '\x7f');
  payload.back() = '!';
  const std::string frame = Frame(200, payload);
  // A zero-length frame needs one more byte behind it.
  h_->Feed(Frame(5, ""));
  EXPECT_TRUE(h_->events.empty());
  h_->Feed(frame.substr(0, 1));
  ASSERT_EQ(h_->events.size(), 1u);
  EXPECT_EQ(h_->events[0].channel, 5);
  EXPECT_EQ(h_->events[0].data, "");
  // A 40000-byte frame is complete at its 40004th byte, and its last
  // payload byte is the real one (never the buffer's NUL).
  h_->Feed(frame.substr(1, frame.size() - 2));
  EXPECT_EQ(h_->events.size(), 1u);
  h_->Feed(frame.substr(frame.size() - 1));
  ASSERT_EQ(h_->events.size(), 2u);
  EXPECT_EQ(h_->events[1].channel, 200);
  EXPECT_EQ(h_->events[1].data, payload);
  EXPECT_EQ(TextBuf_TextLength(&h_->engine->receive), 0u);
  // A status line whose line feed has not come yet: nothing.
  h_->Feed("RTSP/1.0 200 OK\r");
  EXPECT_EQ(h_->events.size(), 2u);
}

TEST_F(RTSPEngineTest, ServerRequestsAre501WithTheirCSeq) {
  const std::string requests =
      "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n"
      "GET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 8\r\nSession: x\r\n\r\n"
      "SET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 10\r\n\r\nCSeq: 99\r\n"
      "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCseq: 10\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n"
      "FOO rtsp://h/a RTSP/1.0\r\nCSeq: 11\r\n\r\n"
      "REDIRECT rtsp://h/a RTSP/1.0\r\nCSeq: " + std::string(300, '1') + "\r\n\r\n"
      "TEARDOWN rtsp://h/a RTSP/1.0\r\n\r\n";
  ASSERT_EQ(h_->Connect(sink_.URL()), 0);
  const uint32_t cseq = h_->Send(kRTSPMethodOptions, sink_.URL());
  sink_.Send(requests + Reply(cseq, "200 OK", "", "Public: OPTIONS\r\n"));
  ASSERT_TRUE(h_->Drive([&] { return h_->Reply(cseq) != nullptr; }));
  auto Answers = [&] {
    size_t n = 0;
    const std::string got = sink_.received();
    for (size_t at = 0; (at = got.find("RTSP/1.0 501", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(h_->Drive([&] { return Answers() >= 7; }));
  std::string got = sink_.received();
  got = got.substr(got.find("\r\n\r\n") + 4);  // after our OPTIONS
  std::vector<std::string> answers;
  for (size_t at = 0; at < got.size();) {
    const size_t end = got.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    answers.push_back(got.substr(at, end + 4 - at));
    at = end + 4;
  }
  ASSERT_EQ(answers.size(), 7u);
  const std::string cseqs[] = {"7", "8", "9", "10", "11", std::string(255, '1'), ""};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].rfind("RTSP/1.0 501 ", 0), 0u) << answers[i];
    const std::string line = answers[i].substr(0, answers[i].find("\r\n") + 2);
    const std::string expected = line + (cseqs[i].empty() ? "" : "CSeq: " + cseqs[i] + "\r\n") + "\r\n";
    EXPECT_EQ(answers[i], expected);
  }
  EXPECT_TRUE(h_->All(kRTSPEventError).empty());
}

TEST_F(RTSPEngineTest, GarbageResynchronisesAndLimitsDisconnect) {
  ConnectWithPending(6);
  // A stray CR LF, then a reply: one 'err ' -111, then the reply.
  h_->Feed("\r\n\r\n" + Reply(1));
  ASSERT_EQ(h_->events.size(), 2u);
  EXPECT_EQ(h_->events[0].code, kRTSPEventError);
  EXPECT_EQ(h_->events[0].error, kRTSPErrNotRTSP);
  EXPECT_EQ(h_->events[1].cseq, 1u);
  // An HTTP answer on the RTSP connection, then binary with NULs: one
  // episode; a reply whose status is not three digits counts too.
  h_->Feed("HTTP/1.0 404 Not found\r\nContent-Type: text/html\r\n\r\n<html>\0\0\0</html>\r\n" +
           std::string("RTSP/1.0 2x0 OK\r\nCSeq: 2\r\n\r\n") + Reply(3));
  ASSERT_EQ(h_->events.size(), 4u);
  EXPECT_EQ(h_->events[2].error, kRTSPErrNotRTSP);
  EXPECT_EQ(h_->events[3].cseq, 3u);
  // A 4xx with a body stays in step.
  h_->Feed(Reply(4, "454 Session Not Found", "0123456789ABCDEFGHIJ") + Reply(5));
  ASSERT_EQ(h_->events.size(), 6u);
  EXPECT_EQ(h_->events[4].body, "0123456789ABCDEFGHIJ");
  EXPECT_EQ(h_->events[5].cseq, 5u);

  // A huge Content-Length is refused at once, with no huge buffer.
  h_->Feed("RTSP/1.0 200 OK\r\nCSeq: 6\r\nContent-Length: 4294967290\r\n\r\nxx");
  ASSERT_EQ(h_->events.size(), 7u);
  EXPECT_EQ(h_->events[6].code, kRTSPEventError);
  EXPECT_EQ(h_->events[6].error, kErrStreamBadData);
  EXPECT_EQ(TextBuf_TextLength(&h_->engine->receive), 0u);
  EXPECT_EQ(h_->engine->connected, 0);
}

TEST_F(RTSPEngineTest, HeadWithoutEndIsCutAtTheLimit) {
  struct Case {
    std::string prefix;
    uint32_t chunk;
  } cases[] = {
      {"", 1600},                                  // no LF at all
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 1600},   // a head that never ends
      {"PLAY rtsp://h/a RTSP/1.0\r\n", 4096},      // a request that never ends
  };
  for (const auto& c : cases) {
    rtsptest::EngineHarness h(false);
    RTSPPendingRequest entry{1, kRTSPMethodDescribe, nullptr, 0};
    DynArray_Append(&h.engine->pending, &entry);
    h.Feed(c.prefix);
    size_t fed = c.prefix.size();
    while (h.events.empty() && fed < 2 * kRTSPHeadLimit) {
      h.Feed(std::string(c.chunk, 'x'));
      fed += c.chunk;
      EXPECT_LE(TextBuf_TextLength(&h.engine->receive), kRTSPHeadLimit + c.chunk);
    }
    ASSERT_EQ(h.events.size(), 1u) << c.prefix;
    EXPECT_EQ(h.events[0].error, kErrStreamBadData);
    EXPECT_GT(fed, size_t(kRTSPHeadLimit));
    EXPECT_LE(fed, size_t(kRTSPHeadLimit) + c.chunk + c.prefix.size());
  }
  // A whole message past 4 MiB is refused as soon as its head is known.
  rtsptest::EngineHarness h(false);
  RTSPPendingRequest entry{1, kRTSPMethodDescribe, nullptr, 0};
  DynArray_Append(&h.engine->pending, &entry);
  h.Feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + std::to_string(kRTSPMessageLimit) + "\r\n\r\n");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].error, kErrStreamBadData);
}

TEST_F(RTSPEngineTest, PendingListIsBounded) {
  ConnectWithPending(kRTSPPendingLimit + 6);
  EXPECT_EQ(h_->engine->pending.count, kRTSPPendingLimit);
  std::string replies;
  for (uint32_t cseq = 1; cseq <= kRTSPPendingLimit + 6; ++cseq) replies += Reply(cseq);
  h_->Feed(replies);
  ASSERT_EQ(h_->events.size(), size_t(kRTSPPendingLimit));
  EXPECT_EQ(h_->events.front().cseq, 7u);  // the six oldest were forgotten
}

TEST_F(RTSPEngineTest, HandlersGetTheirRepliesAndMayDisposeTheEngine) {
  ASSERT_EQ(h_->Connect(sink_.URL()), 0);
  const uint32_t viaHandler = h_->Send(kRTSPMethodDescribe, sink_.URL(), "", "", true);
  const uint32_t viaProc = h_->Send(kRTSPMethodOptions, sink_.URL());
  h_->events.clear();
  int calls = 0;
  h_->onEvent = [&](const Event& e) {
    ++calls;
    if (e.viaHandler) {
      // Sending from inside an event works; then the owner goes.
      EXPECT_EQ(h_->Send(kRTSPMethodTeardown, sink_.URL()), viaProc + 1);
      RTSPEngine_Dispose(h_->engine);
    }
  };
  h_->Feed(Reply(viaProc) + Reply(viaHandler) + Reply(viaProc + 1) + Frame(0, "late"));
  ASSERT_EQ(calls, 2);  // nothing after the dispose
  EXPECT_TRUE(h_->events[1].viaHandler);
  EXPECT_EQ(h_->events[1].method, kRTSPMethodDescribe);
  h_->engine = nullptr;  // freed when the feed returned
  ASSERT_TRUE(SinkHas("TEARDOWN"));
}

TEST_F(RTSPEngineTest, DataArrivingInsideAnEventWaitsItsTurn) {
  ConnectWithPending(3);
  bool fedInside = false;
  h_->onEvent = [&](const Event& e) {
    if (e.cseq == 1 && !fedInside) {
      fedInside = true;
      h_->Feed(Reply(3));  // arrives while the first block is still being cut
    }
  };
  h_->Feed(Reply(1) + Reply(2));
  ASSERT_EQ(h_->events.size(), 3u);
  EXPECT_EQ(h_->events[0].cseq, 1u);
  EXPECT_EQ(h_->events[1].cseq, 2u);
  EXPECT_EQ(h_->events[2].cseq, 3u);
}

TEST_F(RTSPEngineTest, ConnectDoneOnlyAfterBothMessages) {
  // A descriptor no component serves, or no descriptor at all.
  lmstest::Host().UnregisterAll();
  rtsptest::RegisterComponent(kStreamComponentType, kGenericSubType, FCC("nrwl"), &BaseStream_ComponentDispatch);
  EXPECT_EQ(RTSPEngine_Connect(h_->engine, sink_.URL().c_str(), 0), kErrBadComponentSelector);
  EXPECT_EQ(RTSPEngine_Connect(h_->engine, "rtsp:///nohost", 0), kErrStreamBadData);
  rtsptest::RegisterComponent(kNetworkComponentType, kNetTypeTCP, FCC("nrwl"), &TCPNetwork_ComponentDispatch);
  // A refused port: 'cdon' with 10061 at a later idle, never inside Connect.
  lmstest::LoopbackListener closed;
  const uint16_t refusedPort = closed.port();
  ::close(closed.fd());
  const std::string refused = "rtsp://127.0.0.1:" + std::to_string(refusedPort) + "/a";
  ASSERT_EQ(RTSPEngine_Connect(h_->engine, refused.c_str(), 0), kErrNone);
  EXPECT_EQ(h_->Find(kRTSPEventConnectDone), nullptr);
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kRTSPEventConnectDone) != nullptr; }));
  EXPECT_EQ(intptr_t(h_->Find(kRTSPEventConnectDone)->parameter), 10061);
  // A listening port: 41 comes inside the call, 'cdon' 0 only with 43.
  h_->events.clear();
  ASSERT_EQ(RTSPEngine_Connect(h_->engine, sink_.URL().c_str(), 0), kErrNone);
  EXPECT_EQ(h_->engine->opened, 1);
  EXPECT_EQ(h_->Find(kRTSPEventConnectDone), nullptr);
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kRTSPEventConnectDone) != nullptr; }));
  EXPECT_EQ(h_->Find(kRTSPEventConnectDone)->parameter, 0u);
  EXPECT_EQ(h_->engine->direct, 1u);
  // Info goes to the component: the remote address as text.
  Handle text = nullptr;
  ASSERT_EQ(RTSPEngine_GetNetInfo(h_->engine, kNetInfoRemoteAddressText, reinterpret_cast<uintptr_t>(&text)), kErrNone);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(*text, HostHandleSize(text)).find("127.0.0.1"), std::string::npos);
  LMSDisposeHandle(text);
}

TEST_F(RTSPEngineTest, PeerCloseAndNetworkErrors) {
  peers::ScriptedServer closer([](int fd, peers::ScriptedServer& s) {
    s.ReadRequest(fd);
    ::shutdown(fd, SHUT_RDWR);
  });
  ASSERT_EQ(h_->Connect("rtsp://127.0.0.1:" + std::to_string(closer.port()) + "/a"), 0);
  h_->Send(kRTSPMethodOptions, "rtsp://127.0.0.1/a");
  ASSERT_TRUE(h_->Drive([&] { return h_->Find(kRTSPEventTerminated) != nullptr; }));
  // -100 (from the tunnel) becomes 'err ' with its reason.
  NetErrorReason reason{"Not Found", 1};
  NetErrorMessage m{404, &reason};
  EXPECT_EQ(RTSPEngine_NetworkMessage(h_->engine, kNetMsgError, &m), kErrNone);
  ASSERT_NE(h_->Find(kRTSPEventError), nullptr);
  EXPECT_EQ(h_->Find(kRTSPEventError)->error, 404);
  EXPECT_EQ(h_->Find(kRTSPEventError)->errorText, "Not Found");
  EXPECT_EQ(RTSPEngine_NetworkMessage(h_->engine, 53, nullptr), kErrStreamUnsupported);
}

TEST_F(RTSPEngineTest, InterleavedSend) {
  // Without a connection the chain is released and 0 answered.
  EXPECT_EQ(RTSPEngine_SendInterleaved(h_->engine, 1, Block("x")), kErrNone);
  ASSERT_EQ(h_->Connect(sink_.URL()), 0);
  MsgBlock* two = Block("ab");
  two->cont = Block("cde");
  EXPECT_EQ(RTSPEngine_SendInterleaved(h_->engine, 3, two), kErrNone);
  EXPECT_EQ(RTSPEngine_SendInterleaved(h_->engine, 4, Block(std::string(65536, 'y'))), kErrStreamBadData);
  EXPECT_EQ(RTSPEngine_SendInterleaved(h_->engine, 5, Block(std::string(65535, 'z'))), kErrNone);
  ASSERT_TRUE(h_->Drive([&] { return sink_.received().size() >= 9 + 4 + 65535; }));
  const std::string got = sink_.received();
  EXPECT_EQ(got.substr(0, 9), std::string("$\x03\x00\x05" "abcde", 9));
  EXPECT_EQ(got.substr(9, 4), std::string("$\x05\xff\xff", 4));
  EXPECT_EQ(got.size(), 9u + 4 + 65535);
}

// A network component that refuses request 42 at once, without a message:
// only the result of the send says so.
struct RefusingRecord {
  ComponentRecordHeader h;
};
ComponentResult Refusing_Open(RefusingRecord*, ComponentInstance self) {
  void* storage = nullptr;
  return OpenBaseRecord(self, sizeof(RefusingRecord), &storage);
}
ComponentResult Refusing_Close(RefusingRecord* r) { return r ? CloseRecord(&r->h) : 0; }
ComponentResult Refusing_RcvControl(RefusingRecord*, LMSEndpointInfo*, uint32_t code, uintptr_t, uint32_t) {
  return code == kNetRequestOpen ? kErrStreamBadData : 0;
}
ComponentResult Refusing_GetInfo(RefusingRecord*, uint32_t key, uintptr_t value) {
  if (key == kNetInfoIsProxy) *reinterpret_cast<uint8_t*>(value) = 0;
  return key == kNetInfoServesDescriptor || key == kNetInfoIsProxy ? 0 : kErrStreamUnsupported;
}
constexpr auto kRefusingRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, RoutineEntry<&Refusing_Open>(RoutineLayout<&Refusing_Open>())},
      SelectorRow{kComponentCloseSelect, RoutineEntry<&Refusing_Close>(RoutineLayout<&Refusing_Close>())},
      SelectorRow{kStreamRcvControlSelect, RoutineEntry<&Refusing_RcvControl>(RoutineLayout<&Refusing_RcvControl>())},
      SelectorRow{kStreamGetInfoSelect, RoutineEntry<&Refusing_GetInfo>(RoutineLayout<&Refusing_GetInfo>())},
  };
};
constexpr auto kRefusingTable = MakeSelectorTable<6>(kRefusingRows);
ComponentResult Refusing_Dispatch(ComponentParameters* p, void* storage) {
  return ComponentDispatch(kRefusingTable.view(), ComponentKind::Base, p, storage);
}

TEST_F(RTSPEngineTest, AnOpenRefusedAtOnceIsAnswered) {
  lmstest::Host().UnregisterAll();
  rtsptest::RegisterComponent(kStreamComponentType, kGenericSubType, FCC("nrwl"), &BaseStream_ComponentDispatch);
  rtsptest::RegisterComponent(kNetworkComponentType, kNetTypeTCP, FCC("test"), &Refusing_Dispatch);
  EXPECT_EQ(RTSPEngine_Connect(h_->engine, sink_.URL().c_str(), 0), kErrStreamBadData);
  h_->Drive([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(h_->Find(kRTSPEventConnectDone), nullptr);
  EXPECT_EQ(h_->engine->opened, 0);
}

}  // namespace
