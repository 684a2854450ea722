// The shared download: events as the transport raises them (injected, over
// a real cache file in the test's stand-in root), its properties, its
// list, and, against nginx, a resource served from the cache without a
// request and a restart that begins again.
#include "inet/inet_download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/msgblock.h"
#include "inet/cache_toc.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"

namespace {

using namespace std::chrono_literals;

constexpr FourCC kInet = FCC("inet");

// Fixture for tests that mostly play the transport themselves: they pass event codes such as dhdr,
// data and clen straight to LMSInetDownload_HandleEvent, then read the outcome through properties,
// atomics on the object and LMSInetDownload_Read. Only the last two tests start a real transfer,
// and those must call LMSInetDownload_Service in a loop until the download reports done.
class InetDownload : public ::testing::Test {
 protected:
  // Every reference a test takes must be released by its end, or the shared list is not empty
  // here. TearDown runs before env_ is destroyed, so the count is read while the host environment
  // still stands.
  void TearDown() override { EXPECT_EQ(LMSInetDownload_Count(), 0u); }

  // Each call yields a reference the caller must release, even when the URL already has a
  // download. A failure is only recorded, so the result may then be null.
  static LMSInetDownload* New(const std::string& url) {
    LMSInetDownload* d = nullptr;
    EXPECT_EQ(LMSInetDownload_FindOrNew(&d, url.data(), uint32_t(url.size()), 0), 0);
    return d;
  }
  // Delivers bytes as one data event. The write pointer is moved past the copied bytes so the
  // block's length shows, and the handler gets the address of the block pointer; nothing is freed
  // here afterwards. A failed ASSERT leaves only this helper, not the calling test.
  static void Data(LMSInetDownload* d, const std::string& bytes) {
    MsgBlock* block = nullptr;
    ASSERT_EQ(MsgBlock_Alloc(uint32_t(bytes.size()), 0, &block), 0);
    std::memcpy(block->wptr, bytes.data(), bytes.size());
    block->wptr += bytes.size();
    LMSInetDownload_HandleEvent(0, FCC("data"), &block, d);
  }
  static uint64_t Get64(LMSInetDownload* d, FourCC id) {
    uint64_t v = 0;
    EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, id, 8, &v, nullptr), 0);
    return v;
  }
  static bool Done(LMSInetDownload* d) {
    // Starting from 9 makes a call that succeeds without writing read as done, which the
    // EXPECT_FALSE checks would expose.
    uint8_t done = 9;
    EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, FCC("done"), 1, &done, nullptr), 0);
    return done != 0;
  }
  static int32_t Error(LMSInetDownload* d) {
    int32_t e = 0;
    EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, FCC("eror"), 4, &e, nullptr), 0);
    return e;
  }

  lmstest::HostEnvironment env_;
};

TEST_F(InetDownload, EventsWriteTheCacheAndSetTheStatus) {
  LMSInetDownload* d = New("http://media.example/events.mov");
  LMSInetDownload_HandleEvent(0, FCC("dhdr"), nullptr, d);
  EXPECT_EQ(d->status.load(), kLMSDownloadHeaders);
  const std::string body = peers::Nginx::Pattern(0, 30000);
  // Two blocks of unequal size, 10000 and 20000 bytes, must land end to end: the 30000 read back
  // from offset 0 match the body only if the second was written after the first.
  Data(d, body.substr(0, 10000));
  Data(d, body.substr(10000, 20000));
  EXPECT_EQ(Get64(d, FCC("avlb")), 30000u);
  std::string back(30000, '\0');
  const uint64_t zero = 0;
  EXPECT_EQ(LMSInetDownload_Read(d, &zero, 30000, back.data()), 0);
  EXPECT_EQ(back, body);
  EXPECT_FALSE(Done(d));
  // All the bytes are stored, yet the download is not done until its length is known. Here clen
  // gives 30000, equal to avlb, and that completes it and marks a save as pending.
  int64_t length = 30000;
  LMSInetDownload_HandleEvent(0, FCC("clen"), &length, d);
  EXPECT_TRUE(Done(d));
  EXPECT_EQ(d->savePending.load(), 1);
  // Credentials asked for: the entry is not kept.
  LMSInetDownload_HandleEvent(0, FCC("auth"), nullptr, d);
  LMSInetDownload_Service(d);
  // Starts at 1 so that the expected 0 has to be written by the call.
  uint8_t persistent = 1;
  EXPECT_EQ(LMSInetDownload_GetProperty(d, FCC("cach"), FCC("pers"), 1, &persistent, nullptr), 0);
  EXPECT_EQ(persistent, 0);
  // A failure: status 500, its error, and the transport to be dropped.
  LMSInetDownload_HandleEvent(12029, FCC("erro"), nullptr, d);
  EXPECT_EQ(d->status.load(), kLMSDownloadFailed);
  EXPECT_EQ(Error(d), 12029);
  EXPECT_EQ(d->stop.load(), 1);
  LMSInetDownload_Release(d);
}

TEST_F(InetDownload, AnEmptyResourceCompletes) {
  LMSInetDownload* d = New("http://media.example/empty.bin");
  LMSInetDownload_HandleEvent(0, FCC("dhdr"), nullptr, d);
  // No data event comes at all: a length of 0 against 0 stored bytes must count as complete, not
  // as still waiting.
  int64_t length = 0;
  LMSInetDownload_HandleEvent(0, FCC("clen"), &length, d);
  EXPECT_TRUE(Done(d));
  EXPECT_EQ(Get64(d, FCC("clen")), 0u);
  LMSInetDownload_Release(d);
}

TEST_F(InetDownload, AFailedCacheWriteFailsTheDownload) {
  LMSInetDownload* d = New("http://media.example/full.mov");
  LMSInetDownload_HandleEvent(0, FCC("dhdr"), nullptr, d);
  Data(d, std::string(1000, 'a'));
  // A disk that takes no more: writes beyond the size limit fail.
  struct sigaction ignore {}, old{};
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write fails with an error the download can handle.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. The 1000 bytes
  // already stored fit under 4096, while the next 100000 would end at 101000.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  Data(d, std::string(100000, 'b'));
  // The limit holds for the whole process, so it is restored before any expectation might write
  // output, and before the signal's old action returns.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(d->status.load(), kLMSDownloadFailed);
  EXPECT_NE(Error(d), 0);
  // Part of the block may fit in the file below the limit, but the available count must stay at
  // 1000.
  EXPECT_EQ(Get64(d, FCC("avlb")), 1000u) << "nothing past the failure counts as stored";
  LMSInetDownload_Release(d);
}

TEST_F(InetDownload, RedirectsFollowTheCacheAndAskThePolicy) {
  const std::string url = "http://media.example/first.mov";
  LMSInetDownload* d = New(url);
  HostSecurityPolicy policy = lmstest::Host().NewSecurityPolicy("denied.example");
  ASSERT_EQ(LMSInetDownload_SetProperty(d, kInet, FCC("secp"), sizeof policy, &policy), 0);
  // One reference is the test's own and the other is held by the download. The release at the end
  // brings the count back to 1.
  EXPECT_EQ(lmstest::Host().SecurityPolicyReferences(policy), 2);
  // Allowed: the new URL's cache object, and the URL finds this download.
  const std::string next = "http://Media.Example/Second.mov";
  LMSInetRedirect record{next.c_str(), 0, 0, 0};
  LMSInetDownload_HandleEvent(0, FCC("redr"), &record, d);
  EXPECT_EQ(record.refused, 0);
  EXPECT_EQ(lmstest::Host().SecurityPolicyQueries(policy), 1);
  Data(d, "redirected");
  LMSInetDownload* again = nullptr;
  const std::string lower = "http://media.example/second.mov";  // the list ignores case
  EXPECT_TRUE(LMSInetDownload_Find(&again, lower.data(), uint32_t(lower.size())));
  EXPECT_EQ(again, d);
  // A successful find adds a reference, which must be given back.
  LMSInetDownload_Release(again);
  LMSInetDownload* other = nullptr;
  const std::string upper = "HTTP://MEDIA.EXAMPLE/FIRST.MOV";  // the download's own URL does not
  EXPECT_FALSE(LMSInetDownload_Find(&other, upper.data(), uint32_t(upper.size())));
  // Refused: failed, no cache object, reads refused.
  const std::string bad = "http://denied.example/x.mov";
  LMSInetRedirect refused{bad.c_str(), 0, 0, 0};
  LMSInetDownload_HandleEvent(0, FCC("redr"), &refused, d);
  EXPECT_EQ(refused.refused, 1);
  EXPECT_EQ(refused.stop, 1);
  EXPECT_EQ(d->status.load(), kLMSDownloadFailed);
  EXPECT_FALSE(Done(d));
  char byte;
  const uint64_t zero = 0;
  EXPECT_EQ(LMSInetDownload_Read(d, &zero, 1, &byte), -2195);
  EXPECT_EQ(Error(d), 0) << "the stored error is left as it was";
  LMSInetDownload_Release(d);
  EXPECT_EQ(lmstest::Host().SecurityPolicyReferences(policy), 1);
  HostSecurityPolicyRelease(policy);
}

TEST_F(InetDownload, PropertiesKeepTheirAcceptanceRules) {
  LMSInetDownload* d = New("http://media.example/props.mov");
  int32_t count = 1, zeroCount = 0;
  LMSInetHuthRecord first{7, &count, 0, 0}, second{8, &count, 0, 0};
  EXPECT_EQ(LMSInetDownload_SetProperty(d, kInet, FCC("huth"), kLMSInetHuthRecordSize, &first), 0);
  EXPECT_EQ(LMSInetDownload_SetProperty(d, kInet, FCC("huth"), kLMSInetHuthRecordSize, &second), 0);
  LMSInetHuthRecord got{};
  EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, FCC("huth"), kLMSInetHuthRecordSize, &got, nullptr), 0);
  EXPECT_EQ(got.first, 7u) << "a record held is kept";
  LMSInetDownload* e = New("http://media.example/props2.mov");
  LMSInetHuthRecord none{9, &zeroCount, 0, 0};
  EXPECT_EQ(LMSInetDownload_SetProperty(e, kInet, FCC("huth"), kLMSInetHuthRecordSize, &none), 0);
  // The record still holds 7 from the earlier read, so a 0 here shows the property was really
  // written.
  EXPECT_EQ(LMSInetDownload_GetProperty(e, kInet, FCC("huth"), kLMSInetHuthRecordSize, &got, nullptr), 0);
  EXPECT_EQ(got.first, 0u) << "a count below 1 is ignored";
  // 'secp' read into the wrong size writes nothing and succeeds.
  uint32_t small = 0xABCD;
  EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, FCC("secp"), 4, &small, nullptr), 0);
  EXPECT_EQ(small, 0xABCDu);
  // Without a transport: no rate, and the transport's own values are not there yet.
  uint64_t rate = 7;
  EXPECT_EQ(LMSInetDownload_GetProperty(d, FCC("netw"), FCC("drat"), 8, &rate, nullptr), 0);
  EXPECT_EQ(rate, 0u);
  EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, FCC("rrms"), 8, &rate, nullptr), -2200);
  // The getter hands out a string the caller owns and must free with CStr_Free.
  char* url = nullptr;
  EXPECT_EQ(LMSInetDownload_GetProperty(d, kInet, FCC("url "), sizeof url, &url, nullptr), 0);
  EXPECT_STREQ(url, "http://media.example/props.mov");
  CStr_Free(url);
  EXPECT_EQ(LMSInetDownload_SetProperty(d, kInet, FCC("url "), 4, "x"), -2195);
  LMSInetDownload_Release(e);
  LMSInetDownload_Release(d);
}

TEST_F(InetDownload, SharedByURLAndSavedOnceAtTheLastRelease) {
  const std::string url = "http://media.example/shared.mov";
  LMSInetDownload* a = New(url);
  LMSInetDownload* b = New(url);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refCount.load(), 2);
  LMSInetDownload_HandleEvent(0, FCC("dhdr"), nullptr, a);
  Data(a, "0123456789");
  int64_t length = 10;
  LMSInetDownload_HandleEvent(0, FCC("clen"), &length, a);
  EXPECT_EQ(a->savePending.load(), 1);
  // The count goes from 2 to 1, so the save happens while another holder still uses the download.
  LMSInetDownload_Release(b);  // saves once, before the count falls
  EXPECT_EQ(a->savePending.load(), 0);
  PNRef table(LMSInetCacheTOC_Copy());
  ASSERT_TRUE(table);
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1);
  LMSInetDownload_Release(a);
}

TEST_F(InetDownload, ACompleteCacheEntryIsServedWithoutARequest) {
  lmstest::TempDir dir;
  peers::Nginx::Options options;
  options.patternBytes = 200000;
  peers::Nginx nginx(dir.path(), options);
  ASSERT_TRUE(nginx.up());
  const std::string url = nginx.url("/pattern.bin");
  LMSInetDownload* d = New(url);
  ASSERT_EQ(LMSInetDownload_StartIfNeeded(d), 0);
  // Waits about 10 seconds at most, 2000 rounds of 5 ms.
  for (int i = 0; i < 2000 && !(Done(d)); ++i) {
    LMSInetDownload_Service(d);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Done(d));
  // Dropping the last reference removes the object, so the next New has to rely on the saved cache
  // entry.
  LMSInetDownload_Release(d);
  ASSERT_EQ(nginx.WaitRequestsFor("/pattern.bin", 1).size(), 1u);
  // Another download object on the URL: complete at once, no request.
  d = New(url);
  ASSERT_EQ(LMSInetDownload_StartIfNeeded(d), 0);
  EXPECT_EQ(d->status.load(), kLMSDownloadComplete);
  EXPECT_EQ(d->transport.load(), nullptr);
  std::string back(200000, '\0');
  const uint64_t zero = 0;
  EXPECT_EQ(LMSInetDownload_Read(d, &zero, 200000, back.data()), 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 bytes.
  EXPECT_TRUE(back == peers::Nginx::Pattern(0, 200000));
  LMSInetDownload_Release(d);
  // Gives a stray request time to reach the server's log before the count is taken.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(nginx.RequestsFor("/pattern.bin").size(), 1u) << nginx.LogText();
}

TEST_F(InetDownload, ARestartWritesFromTheFirstByteAgain) {
  const std::string body = peers::Nginx::Pattern(0, 100000);
  // The handler refers to body, which is declared first and so outlives the server.
  peers::ScriptedServer server([&](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    // The first answer carries other bytes, then holds.
    const std::string first = self.connections() == 1 ? std::string(30000, 'X') : body.substr(0, 30000);
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + first);
    if (self.connections() == 1) {
      char c;
      // Holds the first connection open with 70000 promised bytes unsent, until the client closes
      // it or 10 seconds pass without input.
      while (peers::WaitReadable(fd, 10000) && ::recv(fd, &c, 1, 0) > 0) {
      }
      return;
    }
    peers::SendAll(fd, body.substr(30000));
  });
  LMSInetDownload* d = New("http://127.0.0.1:" + std::to_string(server.port()) + "/r");
  ASSERT_EQ(LMSInetDownload_StartIfNeeded(d), 0);
  // The restart must not begin before the 30000 X bytes are stored, or there would be nothing to
  // write over.
  for (int i = 0; i < 2000 && Get64(d, FCC("avlb")) < 30000; ++i) std::this_thread::sleep_for(5ms);
  // The ceru event asks for the restart, and the Service calls that follow carry it out on a
  // second connection.
  LMSInetDownload_HandleEvent(0, FCC("ceru"), nullptr, d);
  LMSInetDownload_Service(d);
  for (int i = 0; i < 4000 && !Done(d); ++i) {
    LMSInetDownload_Service(d);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Done(d));
  std::string back(100000, '\0');
  const uint64_t zero = 0;
  EXPECT_EQ(LMSInetDownload_Read(d, &zero, 100000, back.data()), 0);
  EXPECT_TRUE(back == body) << "the first answer's bytes were written over";
  // One connection for each attempt: the restart neither reused the first nor needed a third.
  EXPECT_EQ(server.connections(), 2);
  LMSInetDownload_Release(d);
}

}  // namespace
