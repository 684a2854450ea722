// The HTTP data handler as a host drives it, against nginx and a scripted
// server on 127.0.0.1: reads served while the bytes arrive, shared
// downloads, the queues, the waits and their errors, the references and
// their extensions, MIME types, idle time and properties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/inet/http_test_support.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/peers.h"
#include "platform/win32/win32.h"

namespace {

using namespace httptest;
using namespace std::chrono_literals;

// The directory belongs to the fixture, while each test holds its server in a local variable. The
// server is therefore destroyed first, and its files and logs are there for as long as it runs.
class HTTPDataHandler : public HandlerTest {
 protected:
  // Starts a server whose pattern file has the given size. A failed start is recorded together
  // with the server's error log, but the object is returned all the same, so callers check up()
  // themselves before they go on.
  std::unique_ptr<peers::Nginx> StartNginx(size_t patternBytes = 1 << 20) {
    peers::Nginx::Options options;
    options.patternBytes = patternBytes;
    auto nginx = std::make_unique<peers::Nginx>(nginxDir_.path(), options);
    if (!nginx->up()) ADD_FAILURE() << peers::ReadFile(nginxDir_.path() + "/error.log");
    return nginx;
  }
  lmstest::TempDir nginxDir_;
};

// A reply sent in two parts: the head and the first bytes, then (after
// the test opens the gate) the rest.
peers::ScriptedServer::Script GatedReply(std::string head, std::string first, std::string rest) {
  // The texts are captured by value because the server runs the script after this function has
  // returned.
  return [=](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, head + first);
    // A wait that returns false ends the script without the rest of the reply, which lets the
    // server stop even if the test never opened the gate.
    if (!self.gate().Wait(1, self.stopping())) return;
    peers::SendAll(fd, rest);
  };
}

TEST_F(HTTPDataHandler, ReadsWhileTheBytesArriveAndSharesOneDownload) {
  auto nginx = StartNginx(700000);
  ASSERT_TRUE(nginx->up());
  const std::string url = nginx->url("/slow/pattern.bin");
  ComponentInstance a = OpenURL(url);
  ComponentInstance b = OpenURL(url);
  // The count covers all live downloads, so it equals 1 only if the second instance joined the
  // first one's transfer.
  EXPECT_EQ(LMSInetDownload_Count(), 1u);  // one download for both
  uint64_t length = 0;
  SetTimeout(a, 20000);
  ASSERT_EQ(DataHGetFileSize64(a, &length), 0);
  EXPECT_EQ(length, 700000u);
  // The first bytes are served long before the paced body has arrived.
  uint64_t available = 0;
  ASSERT_EQ(DataHGetAvailableFileSize64(a, &available), 0);
  EXPECT_LT(available, length);
  const std::string got = ReadAlong(a, length);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 700000 bytes twice.
  EXPECT_TRUE(got == peers::Nginx::Pattern(0, length)) << "the bytes differ";
  // The second reader gets the same bytes from the same download.
  std::string tail(1000, '\0');
  // The tail starts at 699000. The first reader has just read to the end, so these bytes are
  // already there.
  const uint64_t at = length - 1000;
  ASSERT_EQ(DataHScheduleData64(b, tail.data(), &at, 1000, 0, nullptr, nullptr), 0);
  EXPECT_EQ(tail, peers::Nginx::Pattern(at, 1000));
  // The server's own log is the real proof of sharing: two readers, one request.
  EXPECT_EQ(nginx->WaitRequestsFor("/slow/pattern.bin", 1).size(), 1u) << nginx->LogText();
}

TEST_F(HTTPDataHandler, ReadsThroughTheConfiguredProxy) {
  if (!peers::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  auto nginx = StartNginx(500000);
  ASSERT_TRUE(nginx->up());
  lmstest::TempDir proxyDir;
  peers::Tinyproxy proxy(proxyDir.path());
  ASSERT_TRUE(proxy.up());
  // The proxy settings must be in the registry before OpenURL, because the transfer picks them up
  // from there.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD enable = 1;
  // The "http=" prefix names the proxy for that one protocol.
  const std::string server = "http=127.0.0.1:" + std::to_string(proxy.port());
  RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
  // The size of a REG_SZ value includes its terminating NUL, hence the added one.
  RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()), DWORD(server.size() + 1));
  RegCloseKey(key);
  ComponentInstance ci = OpenURL(nginx->url("/pattern.bin"));
  uint64_t length = 0;
  SetTimeout(ci, 10000);
  ASSERT_EQ(DataHGetFileSize64(ci, &length), 0);
  EXPECT_TRUE(ReadAlong(ci, length) == peers::Nginx::Pattern(0, 500000));
  // The body would be the same without a proxy. Only the proxy's log shows which way the request
  // went.
  EXPECT_NE(peers::ReadFile(proxyDir.path() + "/tinyproxy.log").find("/pattern.bin"), std::string::npos);
}

TEST_F(HTTPDataHandler, QueuedReadsCompleteByEndOffsetAndFinishDataCancelsOrCompletes) {
  const std::string body = peers::Nginx::Pattern(0, 2000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
  // Each mode ends the same two waiting reads in another way: by giving the handler time, by
  // cancelling, or by having DataHFinishData complete them.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode == 0 ? "task" : mode == 1 ? "cancel" : "complete");
    peers::ScriptedServer server(GatedReply(head, body.substr(0, 400), body.substr(400)));
    ComponentInstance ci = OpenURL("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
    std::string big(1000, '\0'), small(500, '\0');
    Completion first, second;
    std::vector<int> order;
    const uint64_t zero = 0;
    // Both reads start at 0, but this one ends at 1000 and the next at 500. The read queued second
    // can therefore be served first.
    ASSERT_EQ(DataHReadAsync(ci, big.data(), 1000, &zero, &Completion::Proc, reinterpret_cast<uintptr_t>(&first)), 0);
    ASSERT_EQ(DataHReadAsync(ci, small.data(), 500, &zero, &Completion::Proc, reinterpret_cast<uintptr_t>(&second)),
              0);
    // 400 bytes in: neither can complete.
    Pump(ci, [&] { return false; }, 200ms);
    EXPECT_EQ(first.calls + second.calls, 0);
    if (mode == 1) {
      EXPECT_EQ(DataHFinishData(ci, nullptr, true), 0);
      // The remaining bytes are let through after the cancel on purpose: data that arrives later
      // must not revive a cancelled read.
      server.gate().Open();
      Pump(ci, [&] { return false; }, 300ms);
      EXPECT_EQ(first.calls + second.calls, 0) << "cancelled reads are never completed";
    } else {
      server.gate().Open();
      if (mode == 2) {
        // With false the call returns only after the reads are complete, so no pumping follows and
        // the counts are checked straight away.
        EXPECT_EQ(DataHFinishData(ci, nullptr, false), 0);
      } else {
        // Waiting for the longer read is enough. Its end offset is the higher one, so by then the
        // shorter read must have completed too.
        ASSERT_TRUE(Pump(ci, [&] { return first.calls > 0; }));
      }
      EXPECT_EQ(second.calls, 1);
      EXPECT_EQ(first.calls, 1);
      EXPECT_EQ(first.result, 0);
      EXPECT_EQ(big, body.substr(0, 1000));
      EXPECT_EQ(small, body.substr(0, 500));
    }
    // The instance is closed while the buffers and completion records it was given are still in
    // scope.
    Close(ci);
  }
}

TEST_F(HTTPDataHandler, SynchronousCallsEndWithAnErrorNeverAHang) {
  auto nginx = StartNginx(4096);
  ASSERT_TRUE(nginx->up());
  // With neither a length nor chunks, the body lasts until the connection closes, so its size
  // stays unknown while the gate is shut.
  peers::ScriptedServer stalled(GatedReply("HTTP/1.1 200 OK\r\n\r\n", "abc", ""));
  peers::ScriptedServer chunked([](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    std::this_thread::sleep_for(200ms);
    peers::SendAll(fd, "4\r\ndefg\r\n0\r\n\r\n");
  });
  // 5368709120 is 5 GiB. Cut to 32 bits it would read as 1073741824, a believable size, which is
  // why the clamp needs its own check.
  peers::ScriptedServer huge(GatedReply("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n", "abcd", ""));
  // Unknown length, stalled: the size wait times out.
  ComponentInstance ci = OpenURL("http://127.0.0.1:" + std::to_string(stalled.port()) + "/x");
  SetTimeout(ci, 250);
  uint32_t ms = 0, size = 0;
  // Reading the property back shows that the time-out really reached the handler before the wait
  // is measured.
  ASSERT_EQ(DataHGetProperty(ci, FCC("netw"), FCC("srto"), 4, &ms, &size), 0);
  EXPECT_EQ(ms, 250u);
  uint64_t length = 0;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(DataHGetFileSize64(ci, &length), kErrDataNotInTime);
  // The bound leaves plenty of slack over 250 ms for a busy machine, yet still tells a time-out
  // from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  stalled.gate().Open();
  // Chunked: the size is the total once the transfer ends.
  ci = OpenURL("http://127.0.0.1:" + std::to_string(chunked.port()) + "/y");
  SetTimeout(ci, 5000);
  EXPECT_EQ(DataHGetFileSize64(ci, &length), 0);
  // Chunks of 3 and 4 bytes. The pause between them means the call has to wait for the last chunk
  // and cannot answer with the 3 bytes it has at first.
  EXPECT_EQ(length, 7u);
  // Above 4 GiB the 32-bit size is clamped.
  ci = OpenURL("http://127.0.0.1:" + std::to_string(huge.port()) + "/z");
  int32_t small = 0;
  EXPECT_EQ(DataHGetFileSize(ci, &small), 0);
  EXPECT_EQ(small, 0x7FFFFFFF);
  huge.gate().Open();
  // A 404: the synchronous read answers the status, a queued read
  // completes with it, and later size requests too.
  ci = OpenURL(nginx->url("/notfound"));
  std::string buffer(10, '\0');
  const uint64_t zero = 0;
  Completion queued;
  // Queued before the status is known, so the call itself succeeds and the 404 comes through the
  // completion.
  ASSERT_EQ(DataHReadAsync(ci, buffer.data(), 10, &zero, &Completion::Proc, reinterpret_cast<uintptr_t>(&queued)), 0);
  EXPECT_EQ(DataHScheduleData64(ci, buffer.data(), &zero, 10, 0, nullptr, nullptr), 404);
  ASSERT_TRUE(Pump(ci, [&] { return queued.calls > 0; }, 5s));
  EXPECT_EQ(queued.result, 404);
  // Once the download has failed, the asynchronous request returns the status directly and needs
  // no completion, so null is passed.
  EXPECT_EQ(DataHGetFileSizeAsync(ci, &length, nullptr, 0), 404);
}

TEST_F(HTTPDataHandler, ReadsPastTheEndOfACompleteDownloadAnswerAtOnce) {
  auto nginx = StartNginx(5000);
  ASSERT_TRUE(nginx->up());
  ComponentInstance ci = OpenURL(nginx->url("/pattern.bin"));
  uint64_t length = 0;
  SetTimeout(ci, 5000);
  ASSERT_EQ(DataHGetFileSize64(ci, &length), 0);
  std::string all(5000, '\0');
  const uint64_t zero = 0;
  // Reading the whole file first makes sure that the download is complete, which is the condition
  // for the quick answers below.
  ASSERT_EQ(DataHScheduleData64(ci, all.data(), &zero, 5000, 0, nullptr, nullptr), 0);
  std::string beyond(100, '\0');
  const uint64_t near = 4950;
  const auto began = std::chrono::steady_clock::now();
  // 4950 + 100 is 5050, which is 50 bytes past the end. The read fails, but the 50 bytes that
  // exist are still delivered.
  EXPECT_EQ(DataHScheduleData64(ci, beyond.data(), &near, 100, 0, nullptr, nullptr), kErrDataNotInTime);
  // The limit lies well under the 5 s time-out, so an answer that waited it out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "answered at once";
  EXPECT_EQ(beyond.substr(0, 50), peers::Nginx::Pattern(4950, 50));
  Completion queued;
  ASSERT_EQ(DataHReadAsync(ci, beyond.data(), 100, &near, &Completion::Proc, reinterpret_cast<uintptr_t>(&queued)), 0);
  // A single call must do: nothing more can arrive, so there is no reason to keep the read queued.
  DataHTask(ci);
  EXPECT_EQ(queued.calls, 1);
  EXPECT_EQ(queued.result, kErrDataNotInTime);
}

TEST_F(HTTPDataHandler, ReferencesAreAcceptedByTheirSchemeAndBoundedByTheirHandle) {
  struct Row {
    std::string url;
    int32_t setResult;
    uint32_t canUse;  // with any HTTP allowed
  };
  const Row rows[] = {
      {"HTTP1://127.0.0.1/x", 0, 1}, {"https1://127.0.0.1/x", 0, 1}, {"http://127.0.0.1/x", 0, 1},
      {"Https://127.0.0.1/x", 0, 1}, {"ftp://127.0.0.1/x", kErrDataRefNotAccepted, 0},
      {"rtsp://127.0.0.1/x", kErrDataRefNotAccepted, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    ComponentInstance ci = Open();
    Handle ref = DataRef(row.url);
    // The 9 here and the 1 in changed are values no row expects, so the calls have to write their
    // results.
    uint32_t flags = 9;
    EXPECT_EQ(DataHCanUseDataRef(ci, ref, &flags), 0);
    EXPECT_EQ(flags, row.canUse);
    uint8_t changed = 1;
    EXPECT_EQ(DataHResolveDataRef(ci, ref, &changed), row.setResult == 0 ? 0 : kErrDataRefNotAccepted);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(DataHSetDataRef(ci, ref), row.setResult);
    // The caller's handle is freed before the reference is asked for again, so the handler must
    // have kept its own copy.
    HostFreeHandle(ref);
    Handle back = nullptr;
    // After a refused reference the handler has none, and back stays null.
    EXPECT_EQ(DataHGetDataRef(ci, &back), row.setResult == 0 ? 0 : kErrNoDataRef);
    if (back != nullptr) {
      EXPECT_STREQ(*back, row.url.c_str());  // the reference as given
      HostFreeHandle(back);
    }
    Close(ci);
  }
  // The transfer URL: "http1://" reads as http, so both share a download.
  ComponentInstance a = OpenURL("HTTP1://127.0.0.1:1/movie.mov");
  ComponentInstance b = OpenURL("http://127.0.0.1:1/movie.mov");
  EXPECT_EQ(LMSInetDownload_Count(), 1u);
  Close(a);
  Close(b);
  // A reference without its NUL inside the handle is refused.
  ComponentInstance ci = Open();
  const std::string text = "http://127.0.0.1/no-terminator";
  // The handle holds exactly the characters of the URL, so a scan for the end would run out of its
  // memory.
  Handle unterminated = HostHandleFromBytes(text.data(), text.size());
  EXPECT_EQ(DataHSetDataRef(ci, unterminated), kErrDataRefNotAccepted);
  HostFreeHandle(unterminated);
  // With the host setting that restricts plain http, only http1 is taken.
  Close(ci);
  // The setting is made before a new instance is opened, so the instance has it from the start.
  host_->SetSetting(FCC("kges"), FCC("htra"), "1");
  ci = Open();
  for (const auto& [url, flags] : std::vector<std::pair<std::string, uint32_t>>{{"http://h/x", 0}, {"http1://h/x", 1}}) {
    Handle ref = DataRef(url);
    uint32_t got = 9;
    EXPECT_EQ(DataHCanUseDataRef(ci, ref, &got), 0);
    EXPECT_EQ(got, flags) << url;
    HostFreeHandle(ref);
  }
  host_->SetSetting(FCC("kges"), FCC("htra"), nullptr);
}

TEST_F(HTTPDataHandler, ExtensionsAreReadWithinTheirAtoms) {
  struct Row {
    const char* name;
    std::string extensions;
    bool persistent;
    uint32_t chok;
    std::string mime;
  };
  // Flag 2 is followed by an explicit rate. With the 8-byte header that makes the 16 bytes of the
  // first choke row; the row after it has only the flag and so 12 bytes.
  const std::string rate = BE32(2) + BE32(64000);
  // A MIME atom holds a length byte and then the text: 0x0a for the ten characters of
  // "video/mpeg". A length of 255 with three bytes left is cut to those three. Size 7 is less than
  // the header itself, so the walk cannot go on from it. "\xff" stands apart from "abc" because a
  // hex escape would swallow those letters as digits.
  const Row rows[] = {
      {"cache bit 0", Atom("cach", BE32(1)), false, 0, ""},
      {"cache bit clear", Atom("cach", BE32(0)), true, 0, ""},
      {"choke rate in 16 bytes", Atom("chok", rate), true, 64000, ""},
      {"choke rate in 12 bytes sets nothing", Atom("chok", BE32(2)), true, 0, ""},
      {"mime", Atom("mime", std::string("\x0a") + "video/mpeg"), true, 0, "video/mpeg"},
      {"mime whose length overruns its atom", Atom("mime", std::string("\xff") + "abc"), true, 0, "abc"},
      {"size 7 ends the walk", BE32(7) + "cach" + BE32(1), true, 0, ""},
      {"size past the end ends the walk", BE32(200) + "cach" + BE32(1), true, 0, ""},
      {"unknown atoms are skipped", Atom("zzzz", "1234") + Atom("cach", BE32(1)), false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ComponentInstance ci = OpenURL("http://127.0.0.1:1/" + std::string(row.name).substr(0, 4) + ".mov", row.extensions);
    // Starts at neither 0 nor 1, so a getter that writes nothing cannot go unnoticed in the size
    // or value checks of a row expecting false.
    uint8_t persistent = 9;
    uint32_t size = 0;
    EXPECT_EQ(DataHGetProperty(ci, FCC("cach"), FCC("pers"), 1, &persistent, &size), 0);
    EXPECT_EQ(persistent != 0, row.persistent);
    uint32_t chok = 1;
    EXPECT_EQ(DataHGetProperty(ci, FCC("inet"), FCC("chok"), 4, &chok, &size), 0);
    EXPECT_EQ(chok, row.chok);
    unsigned char mime[256] = {};
    EXPECT_EQ(DataHGetMIMEType(ci, mime), 0);
    // Without a type in the atoms the answer comes from another source, such as the .mov
    // extension, and says nothing about the atom walk.
    if (!row.mime.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(mime + 1), mime[0]), row.mime);
    }
    Close(ci);
  }
}

// A 'chok' atom with flag 1 limits the download to the playback hint's
// rate and a tenth more.
TEST_F(HTTPDataHandler, AHintedChokeIsTheHintsRateAndATenth) {
  struct Row {
    int32_t bytesPerSecond;
    uint32_t chok;
  };
  // The tenth is a whole-number division: 64000 + 6400 is 70400, and 19 + 1 is 20. For 0x7FFFFFFF
  // the sum would no longer fit a signed 32-bit value, so the rate stays at that maximum.
  const Row rows[] = {{64000, 70400}, {19, 20}, {0x7FFFFFFF, 0x7FFFFFFF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytesPerSecond);
    ComponentInstance ci = OpenURL("http://127.0.0.1:1/hint.mov");
    const uint64_t minimum = 0, maximum = 1000;
    // The hint has to come first, because the atom below carries no rate and flag 1 takes it from
    // the hint.
    EXPECT_EQ(DataHPlaybackHints64(ci, 0, &minimum, &maximum, row.bytesPerSecond), 0);
    const std::string atom = Atom("chok", BE32(1));
    Handle extension = HostHandleFromBytes(atom.data(), atom.size());
    EXPECT_EQ(DataHSetDataRefExtension(ci, extension, FCC("chok")), 0);
    HostFreeHandle(extension);
    uint32_t chok = 0, size = 0;
    EXPECT_EQ(DataHGetProperty(ci, FCC("inet"), FCC("chok"), 4, &chok, &size), 0);
    EXPECT_EQ(chok, row.chok);
    Close(ci);
  }
}

TEST_F(HTTPDataHandler, MIMETypeComesFromTheReferenceThenTheServerThenTheExtension) {
  auto nginx = StartNginx(4096);
  ASSERT_TRUE(nginx->up());
  // Returns the type as a string. The buffer is a length byte followed by up to 255 characters,
  // which is where the cut further down comes from.
  auto mimeOf = [&](ComponentInstance ci) {
    unsigned char mime[256] = {};
    EXPECT_EQ(DataHGetMIMEType(ci, mime), 0);
    return std::string(reinterpret_cast<char*>(mime + 1), mime[0]);
  };
  // No download started: the extension's registered type.
  ComponentInstance ci = OpenURL(nginx->url("/clip.mov"));
  EXPECT_EQ(mimeOf(ci), "video/quicktime");
  EXPECT_TRUE(nginx->RequestsFor("/clip.mov").empty()) << "the call starts nothing";
  // The server's type once the reply is in, cut to 255 characters.
  peers::ScriptedServer longType([](int fd, peers::ScriptedServer& self) {
    if (self.ReadRequest(fd).empty()) return;
    // "x/" and 300 letters make 302 characters, more than one length byte can express.
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: x/" + std::string(300, 'a') + "\r\nContent-Length: 1\r\n\r\nz");
  });
  ComponentInstance served = OpenURL("http://127.0.0.1:" + std::to_string(longType.port()) + "/a.mov");
  SetTimeout(served, 5000);
  uint64_t length = 0;
  // Waiting for the size ensures that the reply's head has been read, and with it the server's
  // type.
  ASSERT_EQ(DataHGetFileSize64(served, &length), 0);
  const std::string type = mimeOf(served);
  EXPECT_EQ(type.size(), 255u);
  EXPECT_EQ(type.substr(0, 4), "x/aa");
  // The reference's own type first of all.
  ComponentInstance named = OpenURL(nginx->url("/clip.mov"), Atom("mime", std::string("\x09") + "video/abc"));
  EXPECT_EQ(mimeOf(named), "video/abc");
}

TEST_F(HTTPDataHandler, IdleTimeFollowsTheQueueAndTheDownload) {
  auto nginx = StartNginx(8192);
  ASSERT_TRUE(nginx->up());
  HostIdleManager manager = host_->NewIdleManager();
  LumaroIdleManagerCalls state{};
  ComponentInstance ci = Open();
  // The manager is set before any reference, so each later change of its state can be tied to one
  // call.
  EXPECT_EQ(DataHSetIdleManager(ci, manager), 0);
  ASSERT_TRUE(host_->IdleManagerCalls(manager, &state));
  EXPECT_EQ(state.lastCall, kLumaroIdleNow);  // asked for time at once
  Handle ref = DataRef(nginx->url("/slow/pattern.bin"));
  ASSERT_EQ(DataHSetDataRef(ci, ref), 0);
  HostFreeHandle(ref);
  host_->IdleManagerCalls(manager, &state);
  // A download without queued reads needs only occasional time, so the handler asks for it within
  // 500 to 1000 ticks.
  EXPECT_EQ(state.lastCall, kLumaroIdleLater);
  EXPECT_EQ(state.minTicks, 500);
  EXPECT_EQ(state.maxTicks, 1000);
  std::string buffer(100, '\0');
  const uint64_t zero = 0;
  Completion queued;
  ASSERT_EQ(DataHReadAsync(ci, buffer.data(), 100, &zero, &Completion::Proc, reinterpret_cast<uintptr_t>(&queued)), 0);
  host_->IdleManagerCalls(manager, &state);
  // Queuing a read changes the request to time at once, without waiting for the earlier interval
  // to pass.
  EXPECT_EQ(state.lastCall, kLumaroIdleNow);
  // The state is fetched again after each turn. The handler asks for no more time only when the
  // queue is empty and the download has ended, so the read must have completed by then.
  ASSERT_TRUE(Pump(ci, [&] {
    host_->IdleManagerCalls(manager, &state);
    return state.lastCall == kLumaroIdleStopped;
  }));
  EXPECT_EQ(queued.calls, 1);
  // The instance goes before the manager it was given, so it cannot call one that has been
  // disposed.
  Close(ci);
  host_->DisposeIdleManager(manager);
}

TEST_F(HTTPDataHandler, PropertiesAnswerTheirOwnRules) {
  ComponentInstance ci = Open();
  uint32_t size = 0;
  uint8_t flag = 0;
  // Before a download exists: the handler's own, and -2200 for the rest.
  EXPECT_EQ(DataHGetProperty(ci, FCC("cach"), FCC("pers"), 1, &flag, &size), 0);
  // Persistence is on by default, even before there is a download to apply it to.
  EXPECT_EQ(flag, 1);
  uint32_t chok = 0;
  EXPECT_EQ(DataHGetProperty(ci, FCC("inet"), FCC("chok"), 4, &chok, &size), -2200);
  // 'srto' round trip and the sizes checked.
  uint32_t ms = 5000;
  EXPECT_EQ(DataHSetProperty(ci, FCC("netw"), FCC("srto"), 4, &ms), 0);
  ms = 0;
  EXPECT_EQ(DataHGetProperty(ci, FCC("netw"), FCC("srto"), 4, &ms, &size), 0);
  EXPECT_EQ(ms, 5000u);
  // The value is four bytes wide. Any other size is refused in both directions, so a short buffer
  // is never partly read or written.
  EXPECT_EQ(DataHSetProperty(ci, FCC("netw"), FCC("srto"), 2, &ms), -210);
  EXPECT_EQ(DataHGetProperty(ci, FCC("netw"), FCC("srto"), 2, &ms, &size), -210);
  // A huge time-out does not wrap.
  ms = 0xFFFFFFFF;
  EXPECT_EQ(DataHSetProperty(ci, FCC("netw"), FCC("srto"), 4, &ms), 0);
  EXPECT_EQ(DataHGetProperty(ci, FCC("netw"), FCC("srto"), 4, &ms, &size), 0);
  // Only a lower bound is checked, which leaves room for rounding in the stored time. A wrapped
  // value would come back small.
  EXPECT_GT(ms, 0xFFFF0000u);
  // Work contexts are retained for the handler and for each reader.
  HostWorkContext context = nullptr;
  const uint8_t identity[16] = {1, 2, 3};
  ASSERT_EQ(HostWorkContextCreate(identity, &context), 0);
  // Counted while the test still holds its own reference, so the context is one of those alive.
  const int32_t live = host_->LiveWorkContextCount();
  EXPECT_EQ(DataHSetProperty(ci, FCC("ctxt"), FCC("work"), sizeof context, &context), 0);
  // From here on only the handler's reference keeps the context alive; the getter below still has
  // to find it.
  HostWorkContextRelease(context);
  HostWorkContext got = nullptr;
  EXPECT_EQ(DataHGetProperty(ci, FCC("ctxt"), FCC("work"), sizeof got, &got, &size), 0);
  EXPECT_EQ(got, context);
  // Each successful get hands out a reference that the caller releases. The handler's own remains,
  // so the count does not change.
  HostWorkContextRelease(got);
  EXPECT_EQ(host_->LiveWorkContextCount(), live);
  // The download's properties once it exists; 'url ' is not settable.
  Handle ref = DataRef("http://127.0.0.1:1/p.mov");
  ASSERT_EQ(DataHSetDataRef(ci, ref), 0);
  HostFreeHandle(ref);
  chok = 100000;
  EXPECT_EQ(DataHSetProperty(ci, FCC("inet"), FCC("chok"), 4, &chok), 0);
  chok = 0;
  EXPECT_EQ(DataHGetProperty(ci, FCC("inet"), FCC("chok"), 4, &chok, &size), 0);
  EXPECT_EQ(chok, 100000u);
  flag = 0;
  EXPECT_EQ(DataHSetProperty(ci, FCC("cach"), FCC("pers"), 1, &flag), 0);
  const char* text = "x";
  EXPECT_EQ(DataHSetProperty(ci, FCC("inet"), FCC("url "), uint32_t(std::strlen("http://127.0.0.1:1/p.mov") + 1),
                             text),
            -2191);
  Close(ci);
  // Closing the instance drops the last reference, and the context goes with it.
  EXPECT_EQ(host_->LiveWorkContextCount(), live - 1);
}

TEST_F(HTTPDataHandler, ASecondReferenceOpensItsOwnDownloadUnlessReadsWait) {
  auto nginx = StartNginx(10000);
  ASSERT_TRUE(nginx->up());
  ComponentInstance ci = OpenURL(nginx->url("/pattern.bin"));
  Handle other = DataRef(nginx->url("/small.txt"));
  // No read is queued, so the new reference is taken and replaces the first one's download.
  ASSERT_EQ(DataHSetDataRef(ci, other), 0);
  SetTimeout(ci, 5000);
  // Eighteen bytes is the exact length of the small file, newline included.
  std::string text(18, '\0');
  const uint64_t zero = 0;
  ASSERT_EQ(DataHScheduleData64(ci, text.data(), &zero, 18, 0, nullptr, nullptr), 0);
  EXPECT_EQ(text, "hello, small file\n");
  // A queued read keeps the download it was made for.
  peers::ScriptedServer stalled(GatedReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "", "0123456789"));
  Handle slow = DataRef("http://127.0.0.1:" + std::to_string(stalled.port()) + "/slow");
  ASSERT_EQ(DataHSetDataRef(ci, slow), 0);
  Completion queued;
  ASSERT_EQ(DataHReadAsync(ci, text.data(), 5, &zero, &Completion::Proc, reinterpret_cast<uintptr_t>(&queued)), 0);
  // Refused as long as a read waits, since switching would fill its buffer from a different file.
  EXPECT_EQ(DataHSetDataRef(ci, other), kErrStreamState);
  stalled.gate().Open();
  ASSERT_TRUE(Pump(ci, [&] { return queued.calls > 0; }));
  // The buffer still began with "hello" from the small file, so these digits prove that the read
  // was served by the download it was queued on.
  EXPECT_EQ(text.substr(0, 5), "01234");
  // This handle was used for two calls, the refused one included, and stays the caller's to free
  // after both.
  HostFreeHandle(other);
  HostFreeHandle(slow);
}

}  // namespace
