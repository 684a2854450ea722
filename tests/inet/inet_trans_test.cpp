// The internet transport on the network thread against nginx, tinyproxy
// and a scripted server on 127.0.0.1: the events its owner gets for each
// kind of body and failure, credentials, redirects, addresses and rates,
// the bandwidth cache, the rate limiter, restarts and release.
#include "inet/inet_trans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/bandwidth_cache.h"
#include "core/msgblock.h"
#include "inet/cstr_helpers.h"
#include "platform/wininet/wininet.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the owner saw, on the network thread.
struct Owner {
  // Guards the plain fields below, which the callback fills on the network thread while the test
  // body reads them on its own. The two atomics at the end stand outside it, because Event checks
  // them before it takes the lock.
  std::mutex m;
  std::condition_variable cv;
  int headers = 0;
  int lengths = 0;
  // Starts at -1 so that a reported length of 0, as for an empty close-delimited body, can be told
  // from no report.
  int64_t length = -1;
  int errors = 0;
  int32_t error = 0;
  std::string bytes;
  // One entry for each data event, with its time and byte count. The rate test computes its
  // throughput from these.
  std::vector<std::pair<Clock::time_point, size_t>> arrivals;
  std::vector<std::string> redirects;
  std::atomic<int> afterRelease{0};
  // Set by Release once LMSInetTrans_Release has returned. An event that still comes in after that
  // is counted in afterRelease, which the tests expect to stay 0.
  std::atomic<bool> released{false};

  // The refcon is the Owner's address, so the Owner has to outlive the transport's last event.
  // Every event is answered with 0, whatever it was.
  static int32_t Event(int32_t error, FourCC event, void* data, void* refcon) {
    auto* o = static_cast<Owner*>(refcon);
    if (o->released) o->afterRelease++;
    std::lock_guard guard(o->m);
    switch (event) {
      case kLMSInetEventHeaders:
        ++o->headers;
        o->bytes.clear();  // a restart begins again
        break;
      case kLMSInetEventData: {
        // The data argument is the address of a block pointer, and the callback is the one that
        // frees the chain. Bytes and length are therefore taken before MsgBlock_FreeChain, since
        // the block can't be read afterwards.
        MsgBlock* block = *static_cast<MsgBlock**>(data);
        o->bytes.append(reinterpret_cast<const char*>(block->rptr), MsgBlock_Length(block));
        o->arrivals.emplace_back(Clock::now(), MsgBlock_Length(block));
        MsgBlock_FreeChain(block);
        break;
      }
      case kLMSInetEventLength:
        ++o->lengths;
        o->length = *static_cast<int64_t*>(data);
        break;
      case kLMSInetEventError:
        ++o->errors;
        o->error = error;
        break;
      // The URL is copied into a string of the Owner's, so the test can compare it long after the
      // callback has returned.
      case kLMSInetEventRedirect: o->redirects.emplace_back(static_cast<LMSInetRedirect*>(data)->url); break;
      default: break;
    }
    // Wakes a test that waits for a condition on the fields, as the restart test does for its
    // first 50000 bytes. The lock is still held here, so the waiter sees the finished update.
    o->cv.notify_all();
    return 0;
  }
};

class InetTrans : public ::testing::Test {
 protected:
  // The responder belongs to the platform layer and not to one transport, so it is cleared before
  // and after each test. Otherwise a pointer to a dead Answers object could be called by the next
  // one.
  void SetUp() override { LMSWin_SetCredentialsResponder(nullptr, nullptr); }
  void TearDown() override {
    LMSWin_SetCredentialsResponder(nullptr, nullptr);
    // Every request a test opened must be closed by now, which makes a leaked request fail the
    // test that leaked it.
    EXPECT_EQ(LMSWin_OpenInternetRequestCount(), 0u);
  }

  // Creates a transport and starts it, with the callback set before the start so that no event is
  // missed. The transport is returned even when the start is refused as expected, and the caller
  // must Release it either way. Null comes back only when creation gave no object.
  LMSInetTrans* Start(Owner* owner, const std::string& url, int32_t expectStart = 0) {
    LMSInetTrans* t = nullptr;
    EXPECT_EQ(LMSInetTrans_New(&t), 0);
    if (t == nullptr) return nullptr;
    LMSInetTrans_SetCallback(t, &Owner::Event, owner);
    EXPECT_EQ(LMSInetTrans_SetURL(t, url.data(), uint32_t(url.size())), 0);
    // A second URL is refused with kErrStreamState even before the start, so a transport takes its
    // URL once.
    EXPECT_EQ(LMSInetTrans_SetURL(t, url.data(), uint32_t(url.size())), kErrStreamState);
    EXPECT_EQ(LMSInetTrans_Start(t), expectStart);
    return t;
  }
  // Waits until the transfer is done or failed.
  static bool WaitEnd(LMSInetTrans* t, std::chrono::milliseconds bound = 20s) {
    // Polls the transport's done flag every 5 ms. A false result means the bound passed first,
    // which the callers treat as a stall.
    const auto end = Clock::now() + bound;
    while (!t->done.load()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);  // the last events
    return true;
  }
  static void Release(Owner* owner, LMSInetTrans* t) {
    // Cleared while the release call runs, so events delivered during it are not held against the
    // transport. Only those after its return count.
    owner->released = false;
    LMSInetTrans_Release(t);
    owner->released = true;
  }
  // Serves a pattern file of patternBytes bytes from this fixture's directory. When the server
  // doesn't come up, its error log goes into the failure text and the object is still returned, so
  // callers check up() themselves.
  std::unique_ptr<peers::Nginx> StartNginx(size_t patternBytes, bool tls = false) {
    peers::Nginx::Options options;
    options.patternBytes = patternBytes;
    options.tls = tls;
    auto nginx = std::make_unique<peers::Nginx>(nginxDir_.path(), options);
    if (!nginx->up()) ADD_FAILURE() << peers::ReadFile(nginxDir_.path() + "/error.log");
    return nginx;
  }
  // Reads a text property that the transport hands out as an allocated string, copies it and frees
  // it with CStr_Free. A property that gives no text reads as an empty string, and err tells the
  // two cases apart.
  static std::string Text(LMSInetTrans* t, FourCC id, int32_t* err = nullptr) {
    char* text = nullptr;
    const int32_t e = LMSInetTrans_GetProperty(t, FCC("inet"), id, sizeof text, &text, nullptr);
    if (err) *err = e;
    std::string out = text ? text : "";
    CStr_Free(text);
    return out;
  }

  // Declared first, so it is built before the server directory and destroyed after it.
  lmstest::HostEnvironment env_;
  lmstest::TempDir nginxDir_;
};

// The reply is captured by value because the script runs after this function has returned. A
// connection that closes without sending a request gets nothing.
peers::ScriptedServer::Script Reply(std::string bytes) {
  return [bytes](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, bytes);
  };
}

// Each way a body can end must produce one header event, the exact bytes and the matching final
// state. The pass count guards against busy reading: fewer than 64 passes for 1048576 bytes means
// more than 16384 bytes a pass on average.
TEST_F(InetTrans, EveryBodyEndsOnceAndNeverSpins) {
  const std::string mib = peers::Nginx::Pattern(0, 1 << 20);
  struct Row {
    const char* name;
    std::string reply;
    std::string body;
    // A length event is expected only where the reply declares no length and the size is known at
    // the end. The chunked row, for example, reports 5 for "hello".
    int lengths;  // 'clen' events
    int errors;
    int32_t state;
  };
  // The first row's declared 1048576 is exactly the size of mib. The cut row declares 5000 bytes
  // and sends 3000: those 3000 must still reach the owner, and the missing 2000 must turn the end
  // into one error.
  const Row rows[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + mib, mib, 0, 0, kLMSTransComplete},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + mib, mib, 1, 0, kLMSTransClosed},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", 1, 0,
       kLMSTransClosed},
      {"content-length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 0, 0, kLMSTransComplete},
      {"empty close-delimited", "HTTP/1.0 200 OK\r\n\r\n", "", 1, 0, kLMSTransClosed},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + mib.substr(0, 3000), mib.substr(0, 3000), 0, 1,
       kLMSTransFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peers::ScriptedServer server(Reply(row.reply));
    Owner owner;
    LMSInetTrans* t = Start(&owner, "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
    ASSERT_TRUE(WaitEnd(t));
    {
      std::lock_guard guard(owner.m);
      EXPECT_EQ(owner.headers, 1);
      EXPECT_TRUE(owner.bytes == row.body) << owner.bytes.size();
      EXPECT_EQ(owner.lengths, row.lengths);
      if (row.lengths) {
        EXPECT_EQ(owner.length, int64_t(row.body.size()));
      }
      EXPECT_EQ(owner.errors, row.errors);
      if (row.errors) {
        EXPECT_EQ(owner.error, ERROR_INTERNET_CONNECTION_ABORTED);
      }
    }
    // The connection's end may be reported after the body's.
    const int32_t state = t->state.load();
    if (row.state == kLMSTransFailed) {
      EXPECT_EQ(state, kLMSTransFailed);
    } else if (row.state == kLMSTransClosed) {
      // Both values are accepted because the final step from closing to closed may still be under
      // way when the state is read.
      EXPECT_TRUE(state == kLMSTransClosed || state == kLMSTransClosing) << state;
    } else {
      EXPECT_TRUE(state == kLMSTransComplete || state == kLMSTransClosed || state == kLMSTransClosing) << state;
    }
    // A pass reads up to ten buffers: a megabyte needs a handful, not thousands.
    EXPECT_LT(t->passes.load(), 64u);
    Release(&owner, t);
    EXPECT_EQ(owner.afterRelease.load(), 0);
  }
}

TEST_F(InetTrans, FailuresReachTheOwnerInEveryState) {
  // TLS is switched on only where this nginx supports it, and the certificate row below is added
  // under the same condition.
  auto nginx = StartNginx(4096, peers::Nginx::TLSAvailable());
  ASSERT_TRUE(nginx->up());
  // Promises 100000 bytes and sends 1000, so the connection fails in the middle of the body
  // instead of before the headers.
  peers::ScriptedServer reset([](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
    // Lingering on with a timeout of zero makes close() send a reset rather than the normal end of
    // stream.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // closed with a reset
  });
  struct Row {
    std::string url;
    // What LMSInetTrans_Start itself must return. When it isn't 0 nothing was started, and the
    // error column is not looked at.
    int32_t start;
    int32_t error;
  };
  // The rows fail at successive stages: connecting to a port with no listener, resolving a name in
  // the reserved .invalid domain, an HTTP status (404 is passed on as the error code), parsing the
  // URL, and reading the body.
  std::vector<Row> rows = {
      {"http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/x", 0, ERROR_INTERNET_CANNOT_CONNECT},
      {"http://no-such-host.invalid/x", 0, ERROR_INTERNET_NAME_NOT_RESOLVED},
      {nginx->url("/notfound"), 0, 404},
      {"http://127.0.0.1/a b", ERROR_INTERNET_INVALID_URL, 0},
      {"http://127.0.0.1:" + std::to_string(reset.port()) + "/x", 0, ERROR_INTERNET_CONNECTION_ABORTED},
  };
  // The server's certificate must be rejected with an authority error, so no body is delivered
  // over that connection.
  if (peers::Nginx::TLSAvailable()) rows.push_back({nginx->tlsURL("/pattern.bin"), 0, ERROR_INTERNET_INVALID_CA});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    Owner owner;
    // The wait allows 10 seconds but the failure must come within 5, so a slow failure and a hang
    // give different messages.
    const auto began = Clock::now();
    LMSInetTrans* t = Start(&owner, row.url, row.start);
    if (row.start == 0) {
      ASSERT_TRUE(WaitEnd(t, 10s));
      EXPECT_LT(Clock::now() - began, 5s);
      std::lock_guard guard(owner.m);
      EXPECT_EQ(owner.errors, 1);
      EXPECT_EQ(owner.error, row.error);
      EXPECT_EQ(t->state.load(), kLMSTransFailed);
    }
    Release(&owner, t);
  }
}

// Answers the credentials dialog; counts the calls.
struct Answers {
  // Handed to the dialog when answer is true. With answer false the responder returns IDCANCEL and
  // leaves both buffers untouched.
  std::string user, password;
  bool answer = true;
  std::atomic<int> calls{0};
  static int Respond(void* context, BOOL, const char*, const char*, DWORD, char* user, char* password,
                     size_t capacity) {
    auto* a = static_cast<Answers*>(context);
    ++a->calls;
    if (!a->answer) return IDCANCEL;
    // Bounded by the caller's capacity: a longer name or password would be cut short, still ending
    // in a NUL.
    snprintf(user, capacity, "%s", a->user.c_str());
    snprintf(password, capacity, "%s", a->password.c_str());
    return IDOK;
  }
};

TEST_F(InetTrans, CredentialsAreAskedForAtMostThreeTimesAndGoWhereTheyWereAsked) {
  auto nginx = StartNginx(5000);
  ASSERT_TRUE(nginx->up());
  struct Row {
    const char* name;
    std::string path;
    std::string password;
    bool answer;
    int dialogs;
    int32_t error;
  };
  // A wrong password is asked for three times before the 401 reaches the owner, while a cancelled
  // dialog gives up after the first. The last row starts at /cross and is redirected, and its
  // password is the one that the second origin accepts.
  const Row rows[] = {
      {"right", "/auth/pattern.bin", "peer-secret", true, 1, 0},
      {"wrong", "/auth/small.txt", "wrong", true, 3, 401},
      {"cancelled", "/auth/clip.mov", "", false, 1, 401},
      {"after a redirect to another origin", "/cross", "peer-secret-2", true, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answers answers;
    answers.user = "peer";
    answers.password = row.password;
    answers.answer = row.answer;
    LMSWin_SetCredentialsResponder(&Answers::Respond, &answers);
    Owner owner;
    LMSInetTrans* t = Start(&owner, nginx->url(row.path));
    ASSERT_TRUE(WaitEnd(t));
    EXPECT_EQ(answers.calls.load(), row.dialogs);
    std::lock_guard guard(owner.m);
    EXPECT_EQ(owner.error, row.error);
    if (row.error == 0) {
      // All 5000 bytes must match, so the bodies of the earlier 401 replies must not be mixed into
      // the data.
      EXPECT_EQ(owner.bytes, peers::Nginx::Pattern(0, 5000));
    }
    Release(&owner, t);
  }
  // Without credentials, then (after the dialog) the request that draws
  // the challenge the credentials answer, then with them.
  const auto lines = nginx->WaitRequestsFor("/auth/pattern.bin", 3);
  ASSERT_EQ(lines.size(), 3u) << nginx->LogText();
  EXPECT_EQ(lines[0], "401 /auth/pattern.bin - absent");
  EXPECT_EQ(lines[1], "401 /auth/pattern.bin - absent");
  EXPECT_EQ(lines[2], "200 /auth/pattern.bin peer present");
  // The server that redirects must not see the credentials that were entered for the redirect's
  // target.
  for (const std::string& line : nginx->RequestsFor("/cross")) EXPECT_NE(line.find(" absent"), std::string::npos);
}

TEST_F(InetTrans, DigestAnswersAStrictServer) {
  struct Row {
    // Also picks the expected scheme: a name containing "digest" requires Digest in the server
    // log, and others require Basic. Keep that in mind when renaming or adding a row.
    const char* name;
    std::vector<std::string> options;
  };
  const Row rows[] = {
      {"digest with qop", {"--mode", "digest", "--qop", "auth", "--opaque", "5ccc069c"}},
      {"digest without qop", {"--mode", "digest"}},
      {"basic and digest offered: digest taken", {"--mode", "both-lines", "--qop", "auth"}},
      {"basic", {"--mode", "basic"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lmstest::TempDir dir;
    const uint16_t port = peers::FreePort();
    // The user and password given to the server here have to equal those in Answers below, or each
    // row would end in repeated dialogs.
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(LMS_SOURCE_DIR) + "/tests/peers/digest_server.py",
                                     "--port", std::to_string(port), "--user", "tester", "--password",
                                     "c0rrect horse", "--any-cnonce"};
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    peers::Daemon server;
    ASSERT_TRUE(server.Start(argv, dir.path() + "/server.log", port));
    Answers answers;
    answers.user = "tester";
    answers.password = "c0rrect horse";
    LMSWin_SetCredentialsResponder(&Answers::Respond, &answers);
    Owner owner;
    LMSInetTrans* t = Start(&owner, "http://127.0.0.1:" + std::to_string(port) + "/secure/x");
    ASSERT_TRUE(WaitEnd(t));
    EXPECT_EQ(answers.calls.load(), 1);
    {
      std::lock_guard guard(owner.m);
      EXPECT_EQ(owner.errors, 0) << owner.error;
    }
    Release(&owner, t);
    const std::string log = peers::ReadFile(dir.path() + "/server.log");
    const bool digest = std::string(row.name).find("digest") != std::string::npos;
    // The scheme is read from the server's own log, so a transfer that succeeded with the weaker
    // scheme where both were offered would still fail the test.
    EXPECT_NE(log.find(digest ? "\"scheme\": \"Digest\"" : "\"scheme\": \"Basic\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"verdict\": \"ok\""), std::string::npos) << log;
  }
}

TEST_F(InetTrans, RedirectsAddressesAndRates) {
  auto nginx = StartNginx(300000);
  ASSERT_TRUE(nginx->up());
  Owner owner;
  LMSInetTrans* t = nullptr;
  // Set up by hand instead of through Start, because the properties have to be read before a URL
  // is set.
  ASSERT_EQ(LMSInetTrans_New(&t), 0);
  LMSInetTrans_SetCallback(t, &Owner::Event, &owner);
  uint64_t value = 0;
  // Before any transfer these two properties have no value and fail with -2200, whereas the rate
  // below already answers, with 0.
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("inet"), FCC("rrms"), 8, &value, nullptr), -2200);
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("inet"), FCC("rrln"), 8, &value, nullptr), -2200);
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("netw"), FCC("drat"), 8, &value, nullptr), 0);
  EXPECT_EQ(value, 0u);
  const std::string url = nginx->url("/redirect");
  ASSERT_EQ(LMSInetTrans_SetURL(t, url.data(), uint32_t(url.size())), 0);
  ASSERT_EQ(LMSInetTrans_Start(t), 0);
  ASSERT_TRUE(WaitEnd(t));
  {
    std::lock_guard guard(owner.m);
    // One redirect is reported, with the full target URL, and the bytes collected are those of the
    // target alone.
    ASSERT_EQ(owner.redirects.size(), 1u);
    EXPECT_EQ(owner.redirects[0], nginx->url("/pattern.bin"));
    EXPECT_TRUE(owner.bytes == peers::Nginx::Pattern(0, 300000));
  }
  EXPECT_EQ(Text(t, FCC("ilna")), "127.0.0.1");
  EXPECT_EQ(Text(t, FCC("irna")), "127.0.0.1");
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("inet"), FCC("rrln"), 8, &value, nullptr), 0);
  EXPECT_EQ(value, 300000u);
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("netw"), FCC("drat"), 8, &value, nullptr), 0);
  EXPECT_EQ(value, 0u) << "only while reading";
  int64_t length = 0;
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("inet"), FCC("clen"), 8, &length, nullptr), 0);
  EXPECT_EQ(length, 300000);
  EXPECT_EQ(Text(t, FCC("mime")), "application/octet-stream");
  // This id is refused with -2195, a different code from the -2200 given above for values that
  // don't exist yet.
  EXPECT_EQ(LMSInetTrans_GetProperty(t, FCC("netw"), FCC("ntdg"), 8, &value, nullptr), -2195);
  Release(&owner, t);
}

// The loopback interface as the only network, so measurements towards
// 127.0.0.1 are kept.
LMSErr LoopbackOnly(LMSBandwidthInterface* out, size_t capacity, size_t* count) {
  *count = 0;
  // With no room for an entry the answer is success and a count of 0, and out is not touched.
  if (capacity == 0) return 0;
  out[0] = {1, 0x7F000001, 0xFF000000};
  *count = 1;
  return 0;
}

TEST_F(InetTrans, FinishedUnlimitedTransfersFeedTheBandwidthCache) {
  // 8 MiB, so that the unlimited transfer is long enough to give a measurement, unlike the small
  // file in the first row.
  auto nginx = StartNginx(8 << 20);
  ASSERT_TRUE(nginx->up());
  LMSBandwidthCache_SetInterfaceSource(LoopbackOnly);
  struct Row {
    const char* name;
    std::string path;
    // Set on the transport only when it isn't 0. The limited row uses 52428800, and its result
    // must be kept out of the cache even though the same file is stored without a limit.
    uint32_t chok;
    bool stored;
  };
  const Row rows[] = {
      {"too small", "/small.txt", 0, false},
      {"limited", "/pattern.bin", 50 << 20, false},
      {"fast and unlimited", "/pattern.bin", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, or a value stored by one would be found by the next.
    LMSBandwidthCache_Clear();
    Owner owner;
    LMSInetTrans* t = nullptr;
    ASSERT_EQ(LMSInetTrans_New(&t), 0);
    LMSInetTrans_SetCallback(t, &Owner::Event, &owner);
    if (row.chok) LMSInetTrans_SetProperty(t, FCC("inet"), FCC("chok"), 4, &row.chok);
    const std::string url = nginx->url(row.path);
    ASSERT_EQ(LMSInetTrans_SetURL(t, url.data(), uint32_t(url.size())), 0);
    ASSERT_EQ(LMSInetTrans_Start(t), 0);
    ASSERT_TRUE(WaitEnd(t));
    int32_t kbps = 0;
    const bool found = LMSBandwidthCache_Lookup("127.0.0.1", &kbps) == 0 && kbps > 0;
    EXPECT_EQ(found, row.stored) << kbps;
    Release(&owner, t);
  }
  LMSBandwidthCache_Clear();
  // Takes the loopback source out again, because the setting would otherwise outlive this test.
  LMSBandwidthCache_SetInterfaceSource(nullptr);
}

TEST_F(InetTrans, ALimitedTransferHoldsItsRateAndWakesItself) {
  auto nginx = StartNginx(700000);
  ASSERT_TRUE(nginx->up());
  Owner owner;
  LMSInetTrans* t = nullptr;
  ASSERT_EQ(LMSInetTrans_New(&t), 0);
  LMSInetTrans_SetCallback(t, &Owner::Event, &owner);
  const uint32_t chok = 100000;
  ASSERT_EQ(LMSInetTrans_SetProperty(t, FCC("inet"), FCC("chok"), 4, &chok), 0);
  // The limiter allows 15 percent more than was asked for: 100000 becomes 115000. The allowance
  // starts at the same figure, so the first 115000 bytes may arrive at once.
  EXPECT_EQ(t->limiter.rate.load(), 115000u);
  EXPECT_EQ(t->limiter.allowance.load(), 115000u);
  const std::string url = nginx->url("/pattern.bin");
  ASSERT_EQ(LMSInetTrans_SetURL(t, url.data(), uint32_t(url.size())), 0);
  ASSERT_EQ(LMSInetTrans_Start(t), 0);
  // At 115000 bytes a second, 700000 bytes take about 6 seconds, so reaching the 20 second bound
  // means the transfer didn't wake up after a pause.
  ASSERT_TRUE(WaitEnd(t, 20s)) << "the limited transfer stalled";
  std::lock_guard guard(owner.m);
  EXPECT_TRUE(owner.bytes == peers::Nginx::Pattern(0, 700000));
  // After the first interval: about 115000 bytes a second.
  ASSERT_FALSE(owner.arrivals.empty());
  // The first second holds the initial burst and is left out on both sides: its bytes aren't
  // summed, and 1.0 is taken off the time.
  const auto first = owner.arrivals.front().first;
  size_t later = 0;
  for (const auto& [when, n] : owner.arrivals)
    if (when - first >= 1s) later += n;
  const double seconds = std::chrono::duration<double>(owner.arrivals.back().first - first).count() - 1.0;
  ASSERT_GT(seconds, 2.0);
  const double rate = double(later) / seconds;
  // The accepted range is 92000 to 155250 bytes a second, wide enough for data that arrives in
  // bursts at the edges of the window.
  EXPECT_GT(rate, 115000 * 0.8);
  EXPECT_LT(rate, 115000 * 1.35);
  Release(&owner, t);
}

TEST_F(InetTrans, ARestartClosesTheOldRequestAndBeginsAgain) {
  const std::string body = peers::Nginx::Pattern(0, 200000);
  // Captures body by reference, which works because body is declared before the server and so
  // outlives it.
  peers::ScriptedServer server([&](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 50000));
    if (self.connections() == 1) {
      // Holds the rest until the client goes away.
      char c;
      // Ends when recv returns 0 or an error after the client closes, or when nothing can be read
      // for 10 seconds.
      while (peers::WaitReadable(fd, 10000) && ::recv(fd, &c, 1, 0) > 0) {
      }
      return;
    }
    peers::SendAll(fd, body.substr(50000));
  });
  Owner owner;
  LMSInetTrans* t = Start(&owner, "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  {
    std::unique_lock lock(owner.m);
    // Restarting only after the first 50000 bytes have arrived makes sure there is old data to
    // discard.
    ASSERT_TRUE(owner.cv.wait_for(lock, 10s, [&] { return owner.bytes.size() >= 50000; }));
  }
  ASSERT_EQ(LMSInetTrans_Restart(t), 0);
  ASSERT_TRUE(WaitEnd(t));
  {
    std::lock_guard guard(owner.m);
    // One header event for each attempt. The second one clears the collected bytes, so the result
    // is 200000 bytes and not 250000, and closing the first request must not show up as an error.
    EXPECT_EQ(owner.headers, 2);
    EXPECT_TRUE(owner.bytes == body) << owner.bytes.size();
    EXPECT_EQ(owner.errors, 0);
  }
  EXPECT_EQ(server.connections(), 2);
  Release(&owner, t);
}

TEST_F(InetTrans, ReleaseMidTransferEndsEveryEvent) {
  auto nginx = StartNginx(2 << 20);
  ASSERT_TRUE(nginx->up());
  for (int round = 0; round < 5; ++round) {
    Owner owner;
    LMSInetTrans* t = Start(&owner, nginx->url("/slow/pattern.bin"));
    // The pauses of 0, 50, 100, 150 and 200 ms make the release fall at different moments, the
    // first directly after the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    // Read before the release, because t must not be used after it.
    HWND window = t->window;
    Release(&owner, t);
    // Gives a late event time to show itself and the network thread time to destroy the window.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner.afterRelease.load(), 0);
    EXPECT_FALSE(IsWindow(window)) << "destroyed on the network thread";
  }
}

}  // namespace
