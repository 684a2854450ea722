// The HTTP connection over the real TCP component, against scripted HTTP
// servers in the test and Debian's tinyproxy, all on 127.0.0.1.
#include "net/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoints.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/text_buf.h"
#include "core/transport_settings.h"
#include "net/base_stream.h"
#include "net/tcp_network.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"

using namespace std::chrono_literals;

namespace {

struct Event {
  int32_t error;
  FourCC event;
  uint32_t whole;
  std::string bytes;
  uint32_t status;
};

std::vector<unsigned char> PStr(const std::string& s) {
  std::vector<unsigned char> p(s.size() + 1);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

class HTTPConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register(kStreamComponentType, kGenericSubType, &BaseStream_ComponentDispatch);
    Register(kNetworkComponentType, kNetTypeTCP, &TCPNetwork_ComponentDispatch);
    ASSERT_EQ(HTTPConnection_Init(&c_, nullptr), kErrNone);
    HTTPConnection_SetNotifyProc(&c_, &Record, reinterpret_cast<uintptr_t>(this));
  }
  void TearDown() override {
    HTTPConnection_Dispose(&c_);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
    lmstest::Host().UnregisterAll();
  }
  static void Register(FourCC type, FourCC subtype, ComponentResult (*dispatch)(ComponentParameters*, void*)) {
    ComponentDescription d{type, subtype, FCC("nrwl"), 0, 0};
    ASSERT_NE(lmstest::Host().RegisterComponent(&d, dispatch, "transport", 0x10009), 0u);
  }
  static int32_t Record(int32_t error, FourCC event, void* data, uintptr_t refcon) {
    auto* self = reinterpret_cast<HTTPConnectionTest*>(refcon);
    Event e{error, event, 0, {}, 0};
    if (event == kHTTPEventData) {
      auto* d = static_cast<HTTPDataEvent*>(data);
      e.whole = d->whole;
      e.bytes.assign(d->bytes, d->length);
    } else if (event == kHTTPEventHead) {
      auto* h = static_cast<HTTPResponseHead*>(data);
      e.status = h->statusLine.statusCode;
      e.bytes.assign(h->messageStart, h->headLength);
      if (h->statusLine.reasonStart) self->reason_.assign(h->statusLine.reasonStart, h->statusLine.reasonLength);
    } else if (event == kHTTPEventRawHead) {
      auto* r = static_cast<HTTPRawHeadEvent*>(data);
      e.bytes.assign(r->text, r->length);
      if (self->onRawHead_) self->onRawHead_(r);
    }
    self->events_.push_back(e);
    if (self->onEvent_) self->onEvent_(e);
    return 0;
  }
  // Pumps and idles until the predicate holds (bounded).
  template <typename Pred>
  bool Drive(Pred done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Step();
    }
    return true;
  }
  // One pump and idle; notes the most bytes the connection held.
  void Step() {
    if (c_.endpoint) LMSSendControlToPeer(c_.endpoint, kNetRequestPump, 0, 0);
    NetHolder_Idle(&c_.holder);
    maxBuffered_ = std::max(maxBuffered_, TextBuf_GetLength(&c_.buffer));
    std::this_thread::sleep_for(1ms);
  }
  bool Has(FourCC event) const {
    for (const auto& e : events_)
      if (e.event == event) return true;
    return false;
  }
  const Event* Find(FourCC event) const {
    for (const auto& e : events_)
      if (e.event == event) return &e;
    return nullptr;
  }
  std::vector<Event> DataEvents() const {
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.event == kHTTPEventData) out.push_back(e);
    return out;
  }
  void ConnectTo(uint16_t port, uint32_t flags = 0) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, url.c_str(), flags), kErrNone);
    ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
    ASSERT_EQ(Find(kHTTPEventConnectDone)->error, 0);
    ASSERT_EQ(c_.state, kHTTPStateConnected);
  }
  LMSErr Get(const std::string& url, uint32_t options = 0, const std::string& extra = "") {
    HTTPRequestSpec rq{kHTTPMethodGET, url.c_str(), extra.c_str(), uint32_t(extra.size()), nullptr, 0, options};
    return HTTPConnection_SendRequest(&c_, &rq);
  }

  lmstest::HostEnvironment env_;
  HTTPConnection c_{};
  std::vector<Event> events_;
  std::function<void(const Event&)> onEvent_;
  std::function<void(HTTPRawHeadEvent*)> onRawHead_;
  std::string reason_;
  uint32_t maxBuffered_ = 0;
};

const std::string kOK = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Replies with `reply` to one request and closes.
peers::ScriptedServer::Script ReplyWith(std::string reply) {
  return [reply](int fd, peers::ScriptedServer& s) {
    if (!s.ReadRequest(fd).empty()) peers::SendAll(fd, reply);
  };
}

TEST_F(HTTPConnectionTest, RequestBytesAreHTTP10WithTheFixedLayout) {
  struct Case {
    FourCC method;
    std::string path;
    std::string body;
    std::string expected;
  } cases[] = {
      {kHTTPMethodGET, "/a/b", "", "GET /a/b HTTP/1.0\r\nUser-Agent: Tester/1.0\r\nX-A: 1\r\n\r\n"},
      {kHTTPMethodGET, "", "", "GET / HTTP/1.0\r\nUser-Agent: Tester/1.0\r\nX-A: 1\r\n\r\n"},
      {kHTTPMethodGET, "/a b%41", "", "GET /a%20b%41 HTTP/1.0\r\nUser-Agent: Tester/1.0\r\nX-A: 1\r\n\r\n"},
      {kHTTPMethodPOST, "/p", "0123456789",
       "POST /p HTTP/1.0\r\nUser-Agent: Tester/1.0\r\nContent-Length: 10\r\nX-A: 1\r\n\r\n0123456789"},
      {kHTTPMethodHEAD, "/h", "", "HEAD /h HTTP/1.0\r\nUser-Agent: Tester/1.0\r\nX-A: 1\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    peers::ScriptedServer server(ReplyWith(kOK));
    events_.clear();
    ASSERT_EQ(HTTPConnection_SetUserAgent(&c_, "Tester/1.0", 10), kErrNone);
    ConnectTo(server.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + k.path;
    const std::string extra = "X-A: 1\r\n";
    HTTPRequestSpec rq{k.method, url.c_str(), extra.c_str(), uint32_t(extra.size()),
                       k.body.data(), uint32_t(k.body.size()), 0};
    ASSERT_EQ(HTTPConnection_SendRequest(&c_, &rq), kErrNone);
    ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], k.expected);
    HTTPConnection_Dispose(&c_);
    HTTPConnection_Init(&c_, nullptr);
    HTTPConnection_SetNotifyProc(&c_, &Record, reinterpret_cast<uintptr_t>(this));
  }
}

TEST_F(HTTPConnectionTest, HeadAndBodyInOneBlockThenCloseEndsTheConnection) {
  peers::ScriptedServer server(ReplyWith("HTTP/1.0 200 OK\r\nServer: t\r\n\r\nfirst body bytes"));
  ConnectTo(server.port());
  ASSERT_EQ(Get("/x"), kErrNone);
  // A second request while one is outstanding is refused.
  EXPECT_EQ(Get("/y"), kErrStreamState);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  std::vector<FourCC> order;
  for (const auto& e : events_) order.push_back(e.event);
  ASSERT_EQ(order, (std::vector<FourCC>{kHTTPEventConnectDone, kHTTPEventHead, kHTTPEventData, kHTTPEventTerminated}));
  EXPECT_EQ(Find(kHTTPEventHead)->status, 200u);
  EXPECT_EQ(Find(kHTTPEventData)->bytes, "first body bytes");
  EXPECT_EQ(Find(kHTTPEventData)->whole, 0u);
  EXPECT_EQ(Find(kHTTPEventTerminated)->error, kHTTPErrConnectionClosed);
  EXPECT_EQ(c_.state, kHTTPStateIdle);
}

TEST_F(HTTPConnectionTest, SplitRepliesAreReassembled) {
  // The head split inside the status line and inside the blank line, the
  // body in pieces; each piece waits until the previous was seen.
  const std::vector<std::string> pieces = {"HTTP/1.0 2", "00 OK\r\nContent-Length: 100\r\n\r", "\n" + std::string(60, 'a'),
                                           std::string(40, 'b')};
  peers::ScriptedServer server([&](int fd, peers::ScriptedServer& s) {
    if (s.ReadRequest(fd).empty()) return;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (!peers::SendAll(fd, pieces[i]) || !s.gate().Wait(int(i) + 1, s.stopping())) return;
    }
    s.gate().Wait(100, s.stopping());
  });
  ConnectTo(server.port());
  ASSERT_EQ(Get("/c", kHTTPRequestCollectBody), kErrNone);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The piece has arrived once the TCP component stops delivering; give
    // it a bounded number of idles, then open the gate for the next.
    for (int k = 0; k < 50; ++k) {
      LMSSendControlToPeer(c_.endpoint, kNetRequestPump, 0, 0);
      NetHolder_Idle(&c_.holder);
      std::this_thread::sleep_for(1ms);
    }
    if (i + 1 < pieces.size()) {
      EXPECT_TRUE(DataEvents().empty()) << "delivered early after piece " << i;
    }
    server.gate().Open();
  }
  ASSERT_TRUE(Drive([&] { return !DataEvents().empty(); }));
  auto data = DataEvents();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].whole, 1u);
  EXPECT_EQ(data[0].bytes, std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Find(kHTTPEventHead)->status, 200u);
  server.gate().Open();
  server.gate().Open();
}

TEST_F(HTTPConnectionTest, CollectedBodyEndingAtCloseIsDeliveredWhole) {
  const std::string body(3000, 'z');
  peers::ScriptedServer server(ReplyWith("HTTP/1.0 200 OK\r\n\r\n" + body));
  ConnectTo(server.port());
  ASSERT_EQ(Get("/c", kHTTPRequestCollectBody), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  auto data = DataEvents();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].whole, 1u);
  EXPECT_EQ(data[0].bytes, body);
}

TEST_F(HTTPConnectionTest, ShortCollectedBodyIsNotDeliveredAtClose) {
  peers::ScriptedServer server(ReplyWith("HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nshort"));
  ConnectTo(server.port());
  ASSERT_EQ(Get("/c", kHTTPRequestCollectBody), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  EXPECT_TRUE(DataEvents().empty());
}

TEST_F(HTTPConnectionTest, CollectedBodyIsDeliveredOnceAtItsAnnouncedLength) {
  const std::string flood(2 * 1024 * 1024, 'y');
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> bodies;  // the whole 'data' events, in order
    int32_t endError;                 // of 'ctrm'
  } cases[] = {
      {"exact", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", {"hello"}, kHTTPErrConnectionClosed},
      {"spaces around the number", "HTTP/1.0 200 OK\r\nContent-Length:  5 \r\n\r\nhello", {"hello"},
       kHTTPErrConnectionClosed},
      {"zero: complete with the head", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", {""},
       kHTTPErrConnectionClosed},
      {"more than announced: the rest is dropped", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx" + flood, {"x"},
       kHTTPErrConnectionClosed},
      {"unreadable length", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\nhello", {}, kErrStreamBadData},
      {"signed length", "HTTP/1.0 200 OK\r\nContent-Length: -12\r\n\r\nhello", {}, kErrStreamBadData},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    maxBuffered_ = 0;
    peers::ScriptedServer server(ReplyWith(k.reply));
    ConnectTo(server.port());
    ASSERT_EQ(Get("/c", kHTTPRequestCollectBody), kErrNone);
    ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }, 20000ms));
    std::vector<std::string> bodies;
    for (const auto& e : DataEvents()) {
      EXPECT_EQ(e.whole, 1u);
      bodies.push_back(e.bytes);
    }
    EXPECT_EQ(bodies, k.bodies);
    EXPECT_EQ(Find(kHTTPEventTerminated)->error, k.endError);
    EXPECT_LE(maxBuffered_, 64u * 1024) << "bytes past the announced length were kept";
  }
}

TEST_F(HTTPConnectionTest, EmptyCollectedBodyIsDeliveredWithoutWaitingForTheClose) {
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    if (s.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n");
    s.gate().Wait(1, s.stopping());
  });
  ConnectTo(server.port());
  ASSERT_EQ(Get("/c", kHTTPRequestCollectBody), kErrNone);
  ASSERT_TRUE(Drive([&] { return !DataEvents().empty(); }));
  EXPECT_EQ(DataEvents()[0].whole, 1u);
  EXPECT_EQ(DataEvents()[0].bytes, "");
  EXPECT_FALSE(Has(kHTTPEventTerminated));
  server.gate().Open();
}

TEST_F(HTTPConnectionTest, ThroughAProxyTheTargetLeavesOutTheUserInformation) {
  peers::ScriptedServer capture(ReplyWith(kOK));
  NetInitInfo* d = nullptr;
  ASSERT_EQ(NetInitInfo_NewTCP("127.0.0.1", 9, capture.port(), 89, &d), kErrNone);
  ASSERT_EQ(HTTPConnection_SetProxy(&c_, d), kErrNone);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  const std::string origin = "127.0.0.1:8554";
  struct Case {
    std::string url, target;
  } cases[] = {
      {"http://alice:s3cret@" + origin + "/a", "http://" + origin + "/a"},
      {"HTTP://bob@" + origin + "/b?q=1", "HTTP://" + origin + "/b?q=1"},
      {"http://carol:pw@" + origin, "http://" + origin + "/"},
      {"rtsp://dave:pw@" + origin + "/c", "http://" + origin + "/c"},
      {"http://" + origin + "/d@e", "http://" + origin + "/d@e"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    events_.clear();
    ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, k.url.c_str(), 0), kErrNone);
    ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
    const size_t before = capture.requests().size();
    ASSERT_EQ(Get(k.url), kErrNone);
    ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
    ASSERT_EQ(capture.requests().size(), before + 1);
    EXPECT_EQ(capture.requests().back(), "GET " + k.target + " HTTP/1.0\r\n\r\n");
  }
}

TEST_F(HTTPConnectionTest, RawHeadGoesToTheOwnerWhoTellsWhereItEnds) {
  HTTPConnection_Dispose(&c_);
  const uint32_t options = kHTTPOptionRawHead;
  ASSERT_EQ(HTTPConnection_Init(&c_, &options), kErrNone);
  HTTPConnection_SetNotifyProc(&c_, &Record, reinterpret_cast<uintptr_t>(this));
  // The owner takes a head that ends at the first blank line, whatever its
  // first line says (a SHOUTcast reply, say).
  onRawHead_ = [](HTTPRawHeadEvent* r) {
    const std::string text(r->text, r->length);
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return;
    r->headComplete = 1;
    r->head = HTTPResponseHead{};
    r->head.messageStart = r->text;
    r->head.headLength = uint32_t(end + 4);
  };
  const std::vector<std::string> pieces = {"ICY 200 OK\r\nicy-na", "me: x\r\n\r\nstream bytes"};
  peers::ScriptedServer server([&](int fd, peers::ScriptedServer& s) {
    if (s.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, pieces[0]);
    if (!s.gate().Wait(1, s.stopping())) return;
    peers::SendAll(fd, pieces[1]);
    s.gate().Wait(2, s.stopping());
  });
  ConnectTo(server.port());
  ASSERT_EQ(Get("/stream"), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventRawHead); }));
  server.gate().Open();
  ASSERT_TRUE(Drive([&] { return !DataEvents().empty(); }));
  std::vector<std::string> raw;
  for (const auto& e : events_)
    if (e.event == kHTTPEventRawHead) raw.push_back(e.bytes);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.front(), pieces[0]);
  EXPECT_EQ(raw.back(), pieces[0] + pieces[1]);
  EXPECT_FALSE(Has(kHTTPEventHead));
  EXPECT_EQ(DataEvents()[0].bytes, "stream bytes");
  EXPECT_EQ(c_.state, kHTTPStateHeadReceived);
  server.gate().Open();
}

TEST_F(HTTPConnectionTest, StatusLineEndingAtALoneCRWithTheLenientOption) {
  HTTPConnection_Dispose(&c_);
  const uint32_t options = kHTTPOptionLenientStatusLine;
  ASSERT_EQ(HTTPConnection_Init(&c_, &options), kErrNone);
  HTTPConnection_SetNotifyProc(&c_, &Record, reinterpret_cast<uintptr_t>(this));
  peers::ScriptedServer server(ReplyWith("HTTP/1.0 200 Fine\rServer: old\r\n\r\nbody"));
  ConnectTo(server.port());
  ASSERT_EQ(Get("/x"), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  ASSERT_NE(Find(kHTTPEventHead), nullptr);
  EXPECT_EQ(Find(kHTTPEventHead)->status, 200u);
  EXPECT_EQ(reason_, "Fine");
  ASSERT_EQ(DataEvents().size(), 1u);
  EXPECT_EQ(DataEvents()[0].bytes, "body");
}

MsgBlock* Chain(const std::string& bytes) {
  MsgBlock* b = MsgBlock_New(uint32_t(bytes.size()));
  std::memcpy(b->wptr, bytes.data(), bytes.size());
  b->wptr += bytes.size();
  return b;
}

TEST_F(HTTPConnectionTest, MoreBodyDataFollowsAPostOnlyWhileItIsOutstanding) {
  const std::string expected = "POST /post HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd" "efghij";
  peers::ScriptedServer server([&](int fd, peers::ScriptedServer& s) {
    s.Record(s.ReadExactly(fd, expected.size()));
    peers::SendAll(fd, kOK);
  });
  ConnectTo(server.port());
  // Not while no request is outstanding.
  EXPECT_EQ(HTTPConnection_SendMoreDataSB(&c_, Chain("early")), kErrStreamState);
  const std::string body = "abcd";
  HTTPRequestSpec rq{kHTTPMethodPOST, "/post", nullptr, 0, body.data(), 4, 0};
  ASSERT_EQ(HTTPConnection_SendRequest(&c_, &rq), kErrNone);
  MsgBlock* more = Chain("ef");
  more->cont = Chain("ghij");
  ASSERT_EQ(HTTPConnection_SendMoreDataSB(&c_, more), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], expected);
  // Nor after the reply, nor for a GET; the chain is taken every time.
  EXPECT_EQ(HTTPConnection_SendMoreDataSB(&c_, Chain("late")), kErrStreamState);
  EXPECT_EQ(HTTPConnection_SendMoreDataSB(nullptr, Chain("none")), kErrParam);
}

TEST_F(HTTPConnectionTest, PausedReadingHoldsTheBodyUntilResumed) {
  HTTPConnection_SetReadPaused(&c_, 1);  // no endpoint yet: nothing happens
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    if (s.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    if (!s.gate().Wait(1, s.stopping())) return;
    peers::SendAll(fd, "after the pause");
    s.Record("sent");
    s.gate().Wait(2, s.stopping());
  });
  ConnectTo(server.port());
  ASSERT_EQ(Get("/p"), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventHead); }));
  HTTPConnection_SetReadPaused(&c_, 1);
  server.gate().Open();
  // Once the server has sent them, the bytes wait in our socket (loopback);
  // a paused connection reads none of them however often it is idled.
  ASSERT_TRUE(Drive([&] { return server.requests().size() == 2; }));
  for (int i = 0; i < 50; ++i) Step();
  EXPECT_TRUE(DataEvents().empty());
  HTTPConnection_SetReadPaused(&c_, 0);
  ASSERT_TRUE(Drive([&] { return !DataEvents().empty(); }));
  EXPECT_EQ(DataEvents()[0].bytes, "after the pause");
  server.gate().Open();
}

TEST_F(HTTPConnectionTest, HostileRepliesEndTheConnectionWithAnError) {
  struct Case {
    const char* name;
    std::string reply;
    uint32_t options;
  } cases[] = {
      {"head over the cap", "HTTP/1.0 200 OK\r\n" + std::string(70 * 1024, 'h'), 0},
      {"announced body over the collect cap", "HTTP/1.0 200 OK\r\nContent-Length: 4000000000\r\n\r\ntrickle",
       kHTTPRequestCollectBody},
      {"unannounced body over the collect cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(kHTTPCollectLimit + 4096, 'b'),
       kHTTPRequestCollectBody},
      {"head that is not a response", "garbage\r\n\r\nmore", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    peers::ScriptedServer server([&](int fd, peers::ScriptedServer& s) {
      if (s.ReadRequest(fd).empty()) return;
      peers::SendAll(fd, k.reply);
      s.gate().Wait(1, s.stopping());  // held open: only the cap can end it
    });
    ConnectTo(server.port());
    ASSERT_EQ(Get("/h", k.options), kErrNone);
    ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }, 20000ms));
    EXPECT_EQ(Find(kHTTPEventTerminated)->error, kErrStreamBadData);
    EXPECT_TRUE(DataEvents().empty());
    EXPECT_LE(TextBuf_GetLength(&c_.buffer), kHTTPCollectLimit + 65536);
    server.gate().Open();
  }
}

TEST_F(HTTPConnectionTest, LineBreaksInTargetsAndHeadValuesAreRefusedAndNothingIsSent) {
  peers::ScriptedServer server(ReplyWith(kOK));
  EXPECT_EQ(HTTPConnection_SetUserAgent(&c_, "UA\r\nX: y", 8), kErrParam);
  ConnectTo(server.port());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(Get(base + "/a\r\nX: y"), kErrStreamBadData);
  EXPECT_EQ(Get(base + "/a\nGET /b"), kErrStreamBadData);
  EXPECT_EQ(Get(base + "/a", 0, "X-A: 1\r\n\r\nGET /smuggled HTTP/1.0\r\n"), kErrStreamBadData);
  EXPECT_EQ(Get(base + "/a", 0, "X-A: 1\nX-B: 2\r\n"), kErrStreamBadData);
  EXPECT_EQ(Get(base + "/a", 0, "X-A: 1"), kErrStreamBadData);
  EXPECT_EQ(c_.method, kHTTPMethodNone);
  EXPECT_EQ(c_.state, kHTTPStateConnected);
  // The connection is still usable, and nothing of the refused requests
  // reached the server.
  ASSERT_EQ(Get(base + "/ok"), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /ok HTTP/1.0\r\n\r\n");
}

TEST_F(HTTPConnectionTest, RefusedConnectionGivesConnectDoneWithTheError) {
  const uint16_t port = peers::FreePort();
  ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 0),
            kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
  EXPECT_EQ(Find(kHTTPEventConnectDone)->error, 10061);
  EXPECT_EQ(c_.state, kHTTPStateIdle);
  EXPECT_EQ(Get("/x"), kErrStreamState);
}

TEST_F(HTTPConnectionTest, SentHeadsAreLoggedWithoutCredentialsOrCookies) {
  peers::ScriptedServer server(ReplyWith(kOK));
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("httptest", kLMSLogNoAutoWrite, &log), kErrNone);
  HTTPConnection_SetLog(&c_, log, kHTTPLogCalls | kHTTPLogSentBuffers | kHTTPLogSentData);
  ConnectTo(server.port());
  const std::string extra = "Authorization: Basic c2VjcmV0OnB3\r\nCookie: session=tok3n\r\n";
  ASSERT_EQ(Get("http://user:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/x", 0, extra), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  // The server got the credentials; the log did not.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("c2VjcmV0OnB3"), std::string::npos);
  TextBuf_Lock(&log->text);
  const std::string logged(TextBuf_Data(&log->text), TextBuf_GetLength(&log->text));
  TextBuf_Unlock(&log->text);
  EXPECT_NE(logged.find("HTTPConnection_SendBuffer"), std::string::npos);
  EXPECT_NE(logged.find("GET /x HTTP/1.0"), std::string::npos);
  EXPECT_EQ(logged.find("c2VjcmV0OnB3"), std::string::npos);
  EXPECT_EQ(logged.find("tok3n"), std::string::npos);
  EXPECT_EQ(logged.find("pa55word"), std::string::npos);
  HTTPConnection_SetLog(&c_, nullptr, 0);
  LMSReleaseLog(log);
}

class HTTPProxyTest : public HTTPConnectionTest {
 protected:
  void SetUp() override {
    if (!peers::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    HTTPConnectionTest::SetUp();
  }
  void UseProxy(uint16_t port) {
    ASSERT_EQ(LMSSetProxy(FCC("http"), port, kProxyEnabled, 0, PStr("127.0.0.1").data()), kErrNone);
  }
  lmstest::TempDir dir_;
};

TEST_F(HTTPProxyTest, ThroughTinyproxyTheTargetIsTheAbsoluteURL) {
  peers::ScriptedServer origin(ReplyWith("HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nproxied"));
  peers::Tinyproxy proxy(dir_.path());
  ASSERT_TRUE(proxy.up()) << peers::ReadFile(dir_.path() + "/tinyproxy.out");
  UseProxy(proxy.port());
  // A capturing stand-in for the proxy shows the request line itself.
  peers::ScriptedServer capture(ReplyWith(kOK));
  NetInitInfo* d = nullptr;
  ASSERT_EQ(NetInitInfo_NewTCP("127.0.0.1", 9, capture.port(), 89, &d), kErrNone);
  ASSERT_EQ(HTTPConnection_SetProxy(&c_, d), kErrNone);
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a/b";
  ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, url.c_str(), 0), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
  ASSERT_EQ(Get(url), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  ASSERT_EQ(capture.requests().size(), 1u);
  EXPECT_EQ(capture.requests()[0], "GET " + url + " HTTP/1.0\r\n\r\n");

  // The real proxy, found from the settings, relays it to the origin.
  HTTPConnection_SetProxy(&c_, nullptr);
  events_.clear();
  ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, url.c_str(), kHTTPConnectUseProxySettings), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
  ASSERT_EQ(Find(kHTTPEventConnectDone)->error, 0);
  ASSERT_EQ(Get(url, kHTTPRequestCollectBody), kErrNone);
  ASSERT_TRUE(Drive([&] { return !DataEvents().empty(); }));
  EXPECT_EQ(Find(kHTTPEventHead)->status, 200u);
  EXPECT_EQ(DataEvents()[0].bytes, "proxied");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].rfind("GET /a/b HTTP/1.0\r\n", 0), 0u);
}

TEST_F(HTTPProxyTest, ProxyWithBasicAuthenticationAnswers407) {
  peers::ScriptedServer origin(ReplyWith(kOK));
  peers::Tinyproxy proxy(dir_.path(), "tuser", "tpass");
  ASSERT_TRUE(proxy.up()) << peers::ReadFile(dir_.path() + "/tinyproxy.out");
  UseProxy(proxy.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/secret";
  ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, url.c_str(), kHTTPConnectUseProxySettings), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
  ASSERT_EQ(Get(url), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventHead); }));
  EXPECT_EQ(Find(kHTTPEventHead)->status, 407u);
  EXPECT_EQ(origin.connections(), 0);

  // With the credentials the request goes through.
  events_.clear();
  ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, url.c_str(), 0), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
  ASSERT_EQ(Get(url, 0, "Proxy-Authorization: Basic dHVzZXI6dHBhc3M=\r\n"), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventHead); }));
  EXPECT_EQ(Find(kHTTPEventHead)->status, 200u);
}

TEST_F(HTTPProxyTest, HostInTheNoProxyListConnectsDirectly) {
  peers::ScriptedServer origin(ReplyWith(kOK));
  UseProxy(peers::FreePort());  // nothing listens there
  ASSERT_EQ(LMSSetNoProxyList("127.0.0.1", 0, 0), kErrNone);
  NetInitInfo* d = nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/direct";
  EXPECT_EQ(HTTP_GetProxyNetworkInitInfo(url.c_str(), 80, &d, nullptr, 0), kErrStreamState);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(HTTPConnection_ConnectUsingURL(&c_, url.c_str(), kHTTPConnectUseProxySettings), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventConnectDone); }));
  ASSERT_EQ(Find(kHTTPEventConnectDone)->error, 0);
  ASSERT_EQ(Get(url), kErrNone);
  ASSERT_TRUE(Drive([&] { return Has(kHTTPEventTerminated); }));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0], "GET /direct HTTP/1.0\r\n\r\n");
}

}  // namespace
