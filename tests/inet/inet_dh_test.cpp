// The internet data handler as the host uses it: data references, reads
// scheduled out of order while the download runs (against nginx, pyftpdlib
// and vsftpd, each result byte for byte), shared downloads and closing
// instances, blocking calls and their timeouts on the host clock, idle
// requests, request bodies, and the constants it answers.
#include "inet/inet_dh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/transport_settings.h"
#include "inet/auth.h"
#include "inet/cache_dh.h"
#include "inet/inet_scheduler.h"
#include "tests/inet/inet_test_support.h"
#include "tests/peers/ftp_peer.h"
#include "tests/peers/http_peer.h"

namespace {

using inettest::DispatchMessages;

// One read the test scheduled, and what its completion said.
struct Read {
  // The order of these fields matters: the tests write Read{offset, size, {}}.
  uint32_t offset = 0, size = 0;
  std::string buffer;
  bool done = false;
  // Starts at 1, which is not the success value, so a read that never completed cannot pass for a
  // good one.
  int32_t result = 1;
  int completions = 0;
};

// The refcon is the address of the Read, so that object must stay where it is until its completion
// has come. Counting the calls lets a test catch a completion that is delivered twice or not at
// all.
void ReadDone(Ptr, uintptr_t refcon, LMSErr err) {
  auto* r = reinterpret_cast<Read*>(refcon);
  r->done = true;
  r->result = err;
  ++r->completions;
}

// Builds the URL, its zero byte and then the atoms. The length is passed explicitly because atoms
// hold zero bytes of their own. The caller frees the handle.
Handle URLRef(const std::string& url, const std::string& atoms = "") {
  std::string bytes = url;
  bytes.push_back('\0');
  bytes += atoms;
  return HostHandleFromBytes(bytes.data(), bytes.size());
}

std::string Atom(const char* type, const std::string& payload) {
  // The size field counts its own four bytes and the four of the type: a four-byte payload gives
  // 12.
  const uint32_t size = uint32_t(payload.size() + 8);
  std::string a;
  for (int shift = 24; shift >= 0; shift -= 8) a.push_back(char(size >> shift));
  a.append(type, 4);
  return a + payload;
}

// Highest byte first: 5000 is 0x1388 and becomes 00 00 13 88.
std::string BE32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
  return s;
}

class InetDHTest : public inettest::LibraryTest {
 protected:
  // Closes what the test left open before counting, so a count other than zero means an instance
  // that was not opened through Open or was not released. The debug keys and the clock belong to
  // the host, not to the fixture, and would otherwise carry over into the next test.
  void TearDown() override {
    for (ComponentInstance ci : open_) HostCloseComponent(ci);
    lmstest::Host().SetDebugKey("lms_use_http_dhlr", nullptr);
    lmstest::Host().SetDebugKey("lms_use_ftp_dhlr", nullptr);
    lmstest::Host().SetManualClock(false, 0);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
  }
  // Several data handlers read 'url ' references; this one by its name.
  static Component Handler() {
    for (int32_t i = 0, n = lmstest::Host().ComponentCount(); i < n; ++i) {
      LumaroComponentInfo info{};
      if (lmstest::Host().ComponentAt(i, &info) && info.desc.componentType == kDataHandlerComponent &&
          std::string(info.name) == "Internet data handler")
        return info.component;
    }
    return 0;
  }
  // Each instance is noted in open_, so TearDown closes it even when an assertion ends the test
  // early.
  ComponentInstance Open() {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenComponent(Handler(), &ci), 0);
    open_.push_back(ci);
    return ci;
  }
  void Close(ComponentInstance ci) {
    // Taken off the list first, or TearDown would close the same instance again.
    std::erase(open_, ci);
    HostCloseComponent(ci);
  }
  ComponentInstance OpenFor(const std::string& url) {
    ComponentInstance ci = Open();
    Handle ref = URLRef(url);
    EXPECT_EQ(DataHSetDataRef(ci, ref), 0) << url;
    // The reference is freed as soon as it is set, so the handler must not depend on the caller's
    // handle afterwards.
    LMSDisposeHandle(ref);
    return ci;
  }
  static ComponentResult Schedule(ComponentInstance ci, Read* r, Fixed priority = kInetDHDefaultPriority) {
    // Sizes the buffer before its address is handed over. After this the string must not be
    // resized or moved until the read has completed.
    r->buffer.assign(r->size, '\0');
    // The record is a local variable, so the handler has to take what it needs from it before the
    // call returns.
    DataHScheduleRecord schedule{};
    schedule.extendedID = kDHScheduleExtended;
    schedule.priority = priority;
    return DataHScheduleData(ci, r->buffer.data(), int32_t(r->offset), int32_t(r->size), reinterpret_cast<uintptr_t>(r),
                             &schedule, &ReadDone);
  }
  // The host's run loop: messages, then the handler's task.
  template <class Done>
  bool Run(ComponentInstance ci, Done done, int seconds = 60) {
    // Nothing here runs in the background on the instance's behalf: the task selector is called
    // over and over until the condition holds or the time is up. The result is false on a
    // time-out, so callers that need completion must check it.
    return inettest::RunUntil(done, [&] { CallComponentSelector(ci, kDHTaskSelect); },
                              std::chrono::milliseconds(seconds * 1000));
  }
  int32_t AvailableSize(ComponentInstance ci) {
    // Starts at -1 so that a call which wrote nothing cannot be taken for an empty file.
    int32_t size = -1;
    EXPECT_EQ(CallComponentSelector(ci, kDHGetAvailableFileSizeSelect, &size), 0);
    return size;
  }

  std::vector<ComponentInstance> open_;
  lmstest::TempDir dir_;
};

// ---- reads out of order while the download runs ----------------------------------------

struct ServerRow {
  const char* name;
  // Starts a server, gives the URL of its file and stores the server in the shared pointer, which
  // keeps it running for as long as the test holds it. False means that it is not installed or did
  // not come up.
  std::function<bool(lmstest::TempDir&, std::string*, std::shared_ptr<void>*)> start;
  // What the server saw: restarts where it can resume, none where it cannot.
  std::function<void(void* server)> check;
};

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  // Each line adds 0 or 1, so this counts lines, not occurrences within them.
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

constexpr uint64_t kFileSize = 3 << 20;
// Servers that resume are paced so that reading on to the far read costs
// far more than a restart (whatever the login's latency); the others a
// little faster, since they send everything up to it anyway.
constexpr uint32_t kResumingRate = 512 * 1024;
// At this rate the 3 MiB file takes two seconds, against six at kResumingRate.
constexpr uint32_t kRate = 1536 * 1024;
// The number also stands as text in the log checks below, in "bytes=2900000-" and "REST 2900000";
// a change here must be made there as well. A 64 KiB read from this offset still ends inside the
// file.
constexpr uint32_t kFarRead = 2900000;

// The directories get mode 0755, so accounts other than the owner can enter and read them. The
// file holds the pattern that PatternBytes can produce again for any offset, which is what the
// reads are compared with.
std::string Served(lmstest::TempDir& dir) {
  const std::string served = dir.path() + "/srv";
  ::mkdir(served.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  peers::WritePatternFile(served + "/pattern.bin", kFileSize);
  return served;
}

std::vector<ServerRow> Servers() {
  return {
      {"nginx ranges",
       [](lmstest::TempDir& dir, std::string* url, std::shared_ptr<void>* keep) {
         if (!peers::Nginx::Available()) return false;
         auto n = std::make_shared<peers::Nginx>(dir.path(), peers::NginxOptions{kFileSize, "512k", "u", "p"});
         *url = n->URL("/slow/pattern.bin");
         *keep = n;
         // The server is already stored in the shared pointer at this point, so it is released
         // properly even when it did not come up.
         return n->up();
       },
       [](void* server) {
         const auto log = static_cast<peers::Nginx*>(server)->AccessLog();
         // The range has no end, so one request starts at the far read and may run on to the end
         // of the file. Exactly one such request means that the transfer was not started there
         // twice.
         EXPECT_EQ(CountContaining(log, "\"bytes=2900000-\" \"-\" 206"), 1) << "no ranged start at the far read";
         // One partial reply is the far read; at least one more is needed to come back for the
         // earlier offsets.
         EXPECT_GE(CountContaining(log, " 206 "), 2) << "no ranged restart";
       }},
      {"nginx without ranges",
       [](lmstest::TempDir& dir, std::string* url, std::shared_ptr<void>* keep) {
         if (!peers::Nginx::Available()) return false;
         auto n = std::make_shared<peers::Nginx>(dir.path(), peers::NginxOptions{kFileSize, "1536k", "u", "p"});
         *url = n->URL("/slow-norange/pattern.bin");
         *keep = n;
         return n->up();
       },
       [](void* server) {
         // Every reply starts at 0; what was fetched twice stays bounded.
         const auto log = static_cast<peers::Nginx*>(server)->AccessLog();
         EXPECT_EQ(CountContaining(log, " 206 "), 0);
         int64_t sent = 0;
         // The last field of a log line is the number of bytes sent. The sum may reach three times
         // the file, 9437184 bytes, since a server without ranges starts each reply at the
         // beginning.
         for (const auto& l : log) sent += std::stoll(l.substr(l.rfind(' ') + 1));
         EXPECT_LE(sent, int64_t(3 * kFileSize));
       }},
      {"pyftpdlib with REST",
       [](lmstest::TempDir& dir, std::string* url, std::shared_ptr<void>* keep) {
         if (!peers::PyFTP::Available()) return false;
         auto f = std::make_shared<peers::PyFTP>(dir.path(), Served(dir),
                                                 peers::PyFTPOptions{true, "", "", false, "", 0, kResumingRate});
         *url = f->URL("/pattern.bin");
         *keep = f;
         return f->up();
       },
       [](void* server) {
         // A single REST at the far offset shows that the download jumped there instead of reading
         // on from the start.
         EXPECT_EQ(CountContaining(static_cast<peers::PyFTP*>(server)->Commands(), "REST 2900000"), 1);
       }},
      {"pyftpdlib without REST",
       [](lmstest::TempDir& dir, std::string* url, std::shared_ptr<void>* keep) {
         if (!peers::PyFTP::Available()) return false;
         // The fourth option and the faster rate are what set this row apart from the one before.
         auto f = std::make_shared<peers::PyFTP>(dir.path(), Served(dir),
                                                 peers::PyFTPOptions{true, "", "", true, "", 0, kRate});
         *url = f->URL("/pattern.bin");
         *keep = f;
         return f->up();
       },
       [](void* server) { EXPECT_LE(CountContaining(static_cast<peers::PyFTP*>(server)->Commands(), "REST "), 1); }},
      {"vsftpd",
       [](lmstest::TempDir& dir, std::string* url, std::shared_ptr<void>* keep) {
         // This row has no check of the server's side, so the comparison of the bytes is its whole
         // test.
         if (!peers::Vsftpd::Available()) return false;
         auto f = std::make_shared<peers::Vsftpd>(dir.path(), Served(dir), true, kResumingRate);
         *url = f->URL("/pattern.bin");
         *keep = f;
         return f->up();
       },
       nullptr},
  };
}

TEST_F(InetDHTest, ReadsOutOfOrderWhileDownloadingAreByteExact) {
  // Without this setting the handler turns http URLs down, as WhichURLsAreAccepted shows, and the
  // nginx rows could not run.
  lmstest::Host().SetDebugKey("lms_use_http_dhlr", "0");
  for (const ServerRow& row : Servers()) {
    lmstest::TempDir dir;
    std::string url;
    std::shared_ptr<void> server;
    if (!row.start(dir, &url, &server)) {
      // A missing server counts as a failure here, not as a skip, and the loop still goes on to
      // the other rows.
      ADD_FAILURE() << row.name << ": the server did not start (or is not installed)";
      continue;
    }
    const ComponentInstance ci = OpenFor(url);
    // Far ahead (wanted first), back to the start, between, at the very end.
    const uint32_t k = 64 * 1024;
    // Sized once and not grown afterwards, because the handler holds the address of each element
    // and of its buffer.
    std::vector<Read> reads(8);
    // 2 << 19 is the same offset as 1 << 20, so two reads ask for the same bytes and both must be
    // filled. The fifth read ends exactly at the end of the file.
    const uint32_t offsets[] = {kFarRead, 256 * 1024, 1 << 20, 0, 3 * (1 << 20) - k, 2 << 19, 100000, 2 << 20};
    for (size_t i = 0; i < reads.size(); ++i) {
      reads[i].offset = offsets[i];
      reads[i].size = std::min<uint32_t>(k, uint32_t(kFileSize - offsets[i]));
      // The first read gets priority 200 in 16.16 fixed point and the others the default, so the
      // far offset is wanted before the start of the file.
      ASSERT_EQ(Schedule(ci, &reads[i], i == 0 ? Fixed(200 << 16) : kInetDHDefaultPriority), 0) << row.name;
    }
    const bool finished = Run(ci, [&] {
      for (const Read& r : reads)
        if (!r.done) return false;
      return true;
    });
    EXPECT_TRUE(finished) << row.name;
    for (const Read& r : reads) {
      EXPECT_EQ(r.result, 0) << row.name << " @" << r.offset;
      EXPECT_EQ(r.completions, 1) << row.name << " @" << r.offset;
      // Compared with == inside EXPECT_TRUE so that a mismatch does not print two blocks of 64
      // KiB.
      EXPECT_TRUE(r.buffer == peers::PatternBytes(r.offset, r.size)) << row.name << " @" << r.offset;
    }
    // The rest follows, and the whole file reads back as it is.
    EXPECT_TRUE(Run(ci, [&] { return AvailableSize(ci) == int32_t(kFileSize); })) << row.name;
    Handle all = LMSNewHandle(uint32_t(kFileSize), 0, nullptr);
    EXPECT_EQ(CallComponentSelector(ci, kDHGetDataSelect, all, int32_t(0), int32_t(0), int32_t(kFileSize)), 0)
        << row.name;
    EXPECT_TRUE(std::string(*all, kFileSize) == peers::PatternBytes(0, kFileSize)) << row.name;
    LMSDisposeHandle(all);
    int32_t size = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size), 0);
    EXPECT_EQ(size, int32_t(kFileSize)) << row.name;
    Close(ci);
    // The shared pointer still holds the server, so its log can be read after the instance is
    // closed.
    if (row.check) row.check(server.get());
  }
}

// ---- data references and what the handler answers without a download ---------------

TEST_F(InetDHTest, WhichURLsAreAccepted) {
  // The two keys work in opposite directions: http is taken only when its key is "0", ftp unless
  // its key is "1". https and rtsp are refused with either setting, and the case of the scheme
  // does not matter.
  struct Row {
    const char* http;  // lms_use_http_dhlr (null: absent)
    const char* ftp;   // lms_use_ftp_dhlr
    const char* url;
    bool accepted;
  } rows[] = {
      {nullptr, nullptr, "ftp://h/a.mov", true},    {nullptr, nullptr, "http://h/a.mov", false},
      {"0", nullptr, "http://h/a.mov", true},       {"1", nullptr, "http://h/a.mov", false},
      {nullptr, "1", "ftp://h/a.mov", false},       {"0", nullptr, "https://h/a.mov", false},
      {"0", nullptr, "rtsp://h/a.mov", false},      {nullptr, nullptr, "FTP://h/a.mov", true},
  };
  for (const Row& row : rows) {
    lmstest::Host().SetDebugKey("lms_use_http_dhlr", row.http);
    lmstest::Host().SetDebugKey("lms_use_ftp_dhlr", row.ftp);
    const ComponentInstance ci = Open();
    Handle ref = URLRef(row.url);
    // Starts at 7 so that a refusal has to clear the flags actively.
    uint32_t flags = 7;
    EXPECT_EQ(CallComponentSelector(ci, kDHCanUseDataRefSelect, ref, &flags), 0);
    EXPECT_EQ(flags, row.accepted ? kDHCanRead : 0u) << row.url << " " << (row.http ? row.http : "-");
    // Asking whether a reference can be used and setting it must come to the same answer.
    EXPECT_EQ(DataHSetDataRef(ci, ref), row.accepted ? 0 : kErrInetDHNotAccepted) << row.url;
    LMSDisposeHandle(ref);
    Close(ci);
  }
  // Bytes without a NUL are no reference.
  const ComponentInstance ci = Open();
  // The length 13 covers the URL's characters and leaves out the literal's own terminator.
  Handle bare = HostHandleFromBytes("ftp://h/a.mov", 13);
  uint32_t flags = 7;
  EXPECT_EQ(CallComponentSelector(ci, kDHCanUseDataRefSelect, bare, &flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(DataHSetDataRef(ci, bare), kErrInetDHNotAccepted);
  LMSDisposeHandle(bare);
}

TEST_F(InetDHTest, ExtensionAtoms) {
  lmstest::Host().SetDebugKey("lms_use_http_dhlr", "0");
  // The first word of a choke atom selects its meaning: 1 sets the plain choke, 2 takes a rate
  // from the next word, and 7 sets neither. A 2 without that second word is ignored. The atom past
  // the end claims 0x1000 bytes where 12 are present, so its content must not be used. Other atoms
  // in front of the choke atom are stepped over.
  struct Row {
    const char* name;
    std::string atoms;
    uint8_t choke;
    uint32_t chokeRate;
  } rows[] = {
      {"choke flag", Atom("chok", BE32(1)), 1, 0},
      {"choke rate", Atom("chok", BE32(2) + BE32(5000)), 0, 5000},
      {"other flags", Atom("chok", BE32(7) + BE32(5000)), 0, 0},
      {"rate without its parameter", Atom("chok", BE32(2)), 0, 0},
      {"an atom of 7 bytes ends the walk", std::string("\0\0\0\x07chok", 8) + Atom("chok", BE32(1)), 0, 0},
      {"an atom past the end", std::string("\0\0\x10\0chok\0\0\0\x01", 12), 0, 0},
      {"mime, then choke", Atom("mime", std::string("\x09video/mp4")) + Atom("chok", BE32(1)), 1, 0},
  };
  for (const Row& row : rows) {
    // Each row gets a new instance, so the choke of one row cannot show up in the next.
    const ComponentInstance ci = Open();
    Handle ref = URLRef("ftp://h/a.mov", row.atoms);
    ASSERT_EQ(DataHSetDataRef(ci, ref), 0) << row.name;
    LMSDisposeHandle(ref);
    InetDHTestState state{};
    ASSERT_EQ(CallComponentSelector(ci, kInetDHGetTestStateSelect, &state), 0);
    EXPECT_EQ(state.choke, row.choke) << row.name;
    EXPECT_EQ(state.chokeRate, row.chokeRate) << row.name;
    Close(ci);
  }
  // Setting an extension twice keeps the second; setting it to nothing
  // removes it and clears what it said.
  const ComponentInstance ci = OpenFor("http://127.0.0.1:9/a.mov");
  Handle first = HostHandleFromBytes("\x05first", 6);
  Handle second = HostHandleFromBytes("\x0avideo/x-it", 11);
  EXPECT_EQ(CallComponentSelector(ci, kDHSetDataRefExtensionSelect, first, FCC("mime")), 0);
  EXPECT_EQ(CallComponentSelector(ci, kDHSetDataRefExtensionSelect, second, FCC("mime")), 0);
  Handle got = nullptr;
  EXPECT_EQ(CallComponentSelector(ci, kDHGetDataRefExtensionSelect, &got, FCC("mime")), 0);
  ASSERT_NE(got, nullptr);
  // The extension comes back byte for byte, with its leading length byte: 0x0a for the ten
  // characters of video/x-it. The returned handle is the caller's to free.
  EXPECT_EQ(std::string(*got, HostHandleSize(got)), std::string("\x0avideo/x-it", 11));
  LMSDisposeHandle(got);
  // The override is the MIME type of an HTTP download.
  Str255 mime = {};
  EXPECT_EQ(CallComponentSelector(ci, kDHGetMIMETypeSelect, mime), 0);
  // A Str255 keeps its length in the first byte, so the text begins at mime + 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mime + 1), mime[0]), "video/x-it");
  Handle choke = HostHandleFromBytes("\0\0\0\x01", 4);
  EXPECT_EQ(CallComponentSelector(ci, kDHSetDataRefExtensionSelect, choke, FCC("chok")), 0);
  // The cast keeps the argument's type a Handle; this null handle is what removes the extension.
  EXPECT_EQ(CallComponentSelector(ci, kDHSetDataRefExtensionSelect, Handle(nullptr), FCC("chok")), 0);
  EXPECT_EQ(CallComponentSelector(ci, kDHGetDataRefExtensionSelect, &got, FCC("chok")), kErrInetDHNoExtension);
  // Type 0 names no extension and is refused, even with valid data.
  EXPECT_EQ(CallComponentSelector(ci, kDHSetDataRefExtensionSelect, choke, uint32_t(0)), kErrParam);
  // Setting an extension leaves the handle with the caller, so all three are still freed here.
  for (Handle h : {first, second, choke}) LMSDisposeHandle(h);
}

TEST_F(InetDHTest, ConstantsAndFileNames) {
  const ComponentInstance ci = Open();
  int32_t ahead = 0;
  uint32_t flags = 0;
  EXPECT_EQ(CallComponentSelector(ci, kDHGetScheduleAheadTimeSelect, &ahead), 0);
  EXPECT_EQ(ahead, kInetDHScheduleAheadTime);
  EXPECT_EQ(CallComponentSelector(ci, kDHGetInfoFlagsSelect, &flags), 0);
  EXPECT_EQ(flags, kInetDHInfoFlags);
  EXPECT_EQ(ComponentVersion(ci), kInetDHVersion);
  Handle order = nullptr;
  EXPECT_EQ(CallComponentSelector(ci, kDHGetFileTypeOrderingSelect, &order), 0);
  // Three four-byte codes make 12 bytes. Their order is part of the answer: MIME type first, then
  // file extension, then file type.
  ASSERT_EQ(HostHandleSize(order), 12u);
  const FourCC expected[3] = {FCC("mime"), FCC("fext"), FCC("ftyp")};
  EXPECT_EQ(std::memcmp(*order, expected, 12), 0);
  LMSDisposeHandle(order);
  uint32_t value = 7;
  EXPECT_EQ(CallComponentSelector(ci, kDHGetInfoSelect, FCC("sync"), &value), 0);
  // No blocking call has been made on this instance, so the value is 0; the time-out test below
  // sees it rise.
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(CallComponentSelector(ci, kDHGetInfoSelect, FCC("what"), &value), kErrInetDHBadInfo);
  EXPECT_EQ(CallComponentSelector(ci, 0x77), kComponentSelectorNotImplemented);
  Handle none = nullptr;
  // No reference has been set since Open, so both this call and the open that follows have nothing
  // to work on.
  EXPECT_EQ(CallComponentSelector(ci, kDHGetDataRefSelect, &none), kErrInetDHNoDataRef);
  EXPECT_EQ(CallComponentSelector(ci, kDHOpenForReadSelect), kErrInetDHNoDataRef);
  Close(ci);

  // The name is the last part of the path, decoded only when the result can serve as one name: %20
  // becomes a space, but a name with %2F or %00 stays as written. Two dots are refused whether
  // written plainly or as %2E%2E, and so is an empty name.
  struct Row {
    const char* url;
    int32_t result;
    const char* name;
  } rows[] = {
      {"ftp://h/d/movie.mov", 0, "movie.mov"},      {"ftp://h/d/a%2Fb.mov", 0, "a%2Fb.mov"},
      {"ftp://h/d/a%20b.mov", 0, "a b.mov"},        {"ftp://h/d/..", kErrParam, ""},
      {"ftp://h/d/%2E%2E", kErrParam, ""},          {"ftp://h/d/a%00b.mov", 0, "a%00b.mov"},
      {"ftp://h/d/", kErrParam, ""},
  };
  for (const Row& row : rows) {
    const ComponentInstance c = OpenFor(row.url);
    Str255 name = {};
    EXPECT_EQ(CallComponentSelector(c, kDHGetFileNameSelect, name), row.result) << row.url;
    // On a refusal the expected name is empty, so the length byte must still be zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), row.name) << row.url;
    FourCC type = 0;
    EXPECT_EQ(CallComponentSelector(c, kDHGetVelOSFileTypeSelect, &type), kErrParam);
    Close(c);
  }
}

TEST_F(InetDHTest, TheMIMETypeOfAnFTPFileComesFromItsExtension) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".mov", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
  const char type[] = "video/quicktime";
  // The size includes the terminator, as REG_SZ data is expected to.
  RegSetValueExA(key, "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type);
  RegCloseKey(key);
  // Two dots in the name: the type must come from .mov, the part after the last one.
  const ComponentInstance ci = OpenFor("ftp://127.0.0.1:9/d/a.b.mov");
  Str255 mime = {};
  EXPECT_EQ(CallComponentSelector(ci, kDHGetMIMETypeSelect, mime), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mime + 1), mime[0]), "video/quicktime");
  // Without an extension there is nothing to look up, and the call fails instead of guessing.
  const ComponentInstance other = OpenFor("ftp://127.0.0.1:9/d/movie");
  EXPECT_EQ(CallComponentSelector(other, kDHGetMIMETypeSelect, mime), kErrParam);
}

// ---- sharing, closing, waiting ------------------------------------------------------

class InetDHNginxTest : public InetDHTest {
 protected:
  void SetUp() override {
    InetDHTest::SetUp();
    lmstest::Host().SetDebugKey("lms_use_http_dhlr", "0");
    // A skip inside SetUp keeps the test body from running, but TearDown still runs, so the debug
    // key set above is cleared.
    if (!peers::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<peers::Nginx>(dir_.path(), peers::NginxOptions{1 << 20, "1m", "u", "p"});
    ASSERT_TRUE(nginx_->up());
  }
  // Destroyed with the fixture, after TearDown, so the server is still there while the remaining
  // instances close.
  std::unique_ptr<peers::Nginx> nginx_;
};

// Used to compare downloads by address and to look at their state. The zeroed state gives null if
// the call does not fill it in. Hold the pointer no longer than an instance that uses the download
// stays open.
InetDHDownload* DownloadOf(ComponentInstance ci) {
  InetDHTestState state{};
  CallComponentSelector(ci, kInetDHGetTestStateSelect, &state);
  return state.download;
}

TEST_F(InetDHNginxTest, InstancesShareADownloadAndTakeTheirRequestsWithThem) {
  const std::string url = nginx_->URL("/slow/pattern.bin");
  // The same URL three times leads to one shared download, not three transfers.
  const ComponentInstance a = OpenFor(url), b = OpenFor(url), c = OpenFor(url);
  ASSERT_NE(DownloadOf(a), nullptr);
  EXPECT_EQ(DownloadOf(a), DownloadOf(b));
  EXPECT_EQ(DownloadOf(b), DownloadOf(c));
  // The same reference again changes nothing.
  Handle same = URLRef(url);
  EXPECT_EQ(DataHSetDataRef(b, same), 0);
  LMSDisposeHandle(same);
  EXPECT_EQ(DownloadOf(b), DownloadOf(c));
  Read ra{900000, 1000, {}}, rb1{0, 1000, {}}, rb2{500000, 1000, {}}, rc{700000, 1000, {}};
  ASSERT_EQ(Schedule(a, &ra), 0);
  ASSERT_EQ(Schedule(b, &rb1), 0);
  ASSERT_EQ(Schedule(b, &rb2), 0);
  ASSERT_EQ(Schedule(c, &rc), 0);
  Close(a);  // its read goes with it
  // A null pointer stands for all reads of this instance. The read of c is on the same download
  // and must be left alone.
  EXPECT_EQ(CallComponentSelector(b, kDHFinishDataSelect, Ptr(nullptr), true), 0);  // b's own reads only
  // Only c's task is called from here on; the download has to go on although the instance that
  // opened it first is closed.
  EXPECT_TRUE(Run(c, [&] { return rc.done; }));
  EXPECT_EQ(rc.result, 0);
  EXPECT_TRUE(rc.buffer == peers::PatternBytes(rc.offset, rc.size));
  // Reads that were dropped by closing or by cancelling get no completion call at all, not even
  // one with an error.
  EXPECT_EQ(ra.completions + rb1.completions + rb2.completions, 0);
  // A pointer that names no read of the instance.
  EXPECT_EQ(CallComponentSelector(b, kDHFinishDataSelect, rc.buffer.data(), false), kErrParam);
  uint32_t delivered = 0;
  EXPECT_EQ(CallComponentSelector(b, kDHPollReadSelect, rc.buffer.data(), &delivered), kErrParam);
}

TEST_F(InetDHNginxTest, APollReadDeliversWhatHasComeAndCompletesOnceWhole) {
  const ComponentInstance ci = OpenFor(nginx_->URL("/slow/pattern.bin"));
  Read r{0, 300000, {}};
  // This read does not go through Schedule, so its buffer has to be sized here.
  r.buffer.assign(r.size, '\0');
  int64_t offset = 0;
  ASSERT_EQ(CallComponentSelector(ci, kDHReadAsyncSelect, r.buffer.data(), int32_t(r.size), &offset, &ReadDone,
                                  reinterpret_cast<uintptr_t>(&r)),
            0);
  uint32_t delivered = 0, lastDelivered = 0;
  bool partial = false;
  EXPECT_TRUE(inettest::RunUntil([&] { return r.done; },
                                 [&] {
                                   uint32_t got = 0;
                                   // Once the read has completed it can no longer be polled, so a
                                   // failing poll is passed over and not counted as an error.
                                   if (CallComponentSelector(ci, kDHPollReadSelect, r.buffer.data(), &got) == 0) {
                                     if (got > 0 && got < r.size) partial = true;
                                     // The count covers bytes from the start of the read and may
                                     // only grow from one poll to the next.
                                     EXPECT_GE(got, lastDelivered);
                                     lastDelivered = delivered = got;
                                   }
                                   CallComponentSelector(ci, kDHTaskSelect);
                                 }));
  (void)partial;
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.completions, 1);
  // delivered is the count of the last successful poll, which came before the task call that
  // completed the read, so it can be smaller than the whole size.
  EXPECT_TRUE(r.buffer.substr(0, delivered) == peers::PatternBytes(0, delivered));
}

TEST_F(InetDHNginxTest, AnHTTPDownloadGoesThroughTheConfiguredProxyUnlessItsHostIsExcluded) {
  if (!peers::Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  lmstest::TempDir proxyDir;
  peers::Tinyproxy proxy(proxyDir.path());
  ASSERT_TRUE(proxy.up());
  // The literal is split because a hex escape takes in all hex digits that follow it; written in
  // one piece, \x09 would swallow the 127. Nine is the length of the address.
  const unsigned char host[] = "\x09" "127.0.0.1";
  ASSERT_EQ(LMSSetProxy(FCC("http"), proxy.port(), kProxyEnabled, 0, host), kErrNone);
  const ComponentInstance ci = OpenFor(nginx_->URL("/pattern.bin"));
  std::string bytes(1000, '\0');
  // With no completion routine the call blocks, so the bytes can be compared as soon as it
  // returns.
  EXPECT_EQ(DataHScheduleData(ci, bytes.data(), 2000, 1000, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(bytes == peers::PatternBytes(2000, 1000));
  Close(ci);
  const std::string log = peers::ReadFile(proxyDir.path() + "/tinyproxy.log");
  EXPECT_NE(log.find("pattern.bin"), std::string::npos) << log;
  // The no-proxy list sends the same host directly.
  ASSERT_EQ(LMSSetNoProxyList("127.0.0.1", 0, 0), kErrNone);
  // Remembers how long the log is now, so the search at the end covers only what the second
  // download added.
  const size_t before = peers::ReadFile(proxyDir.path() + "/tinyproxy.log").size();
  // The path differs from the first one, which lets the log tell the two requests apart.
  const ComponentInstance direct = OpenFor(nginx_->URL("/norange/pattern.bin"));
  EXPECT_EQ(DataHScheduleData(direct, bytes.data(), 3000, 1000, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(bytes == peers::PatternBytes(3000, 1000));
  Close(direct);
  EXPECT_EQ(peers::ReadFile(proxyDir.path() + "/tinyproxy.log").find("norange", before), std::string::npos);
}

TEST_F(InetDHNginxTest, IdleRequestsFollowWhatIsLeftToDo) {
  lmstest::Host().SetManualClock(true, 1000000);
  const ComponentInstance ci = OpenFor(nginx_->URL("/pattern.bin"));
  const HostIdleManager m = inettest::Idle().New();
  LumaroIdleManagerCalls s{};
  EXPECT_EQ(CallComponentSelector(ci, kDHSetIdleManagerSelect, m), 0);
  ASSERT_TRUE(inettest::Idle().Calls(m, &s));
  // With a transfer to be done, setting the manager must at once lead to a request for idle time.
  EXPECT_EQ(s.lastCall, kLumaroIdleNow);
  EXPECT_TRUE(Run(ci, [&] { return AvailableSize(ci) == 1 << 20; }));
  // Everything is here; the kept connection is worth another look later.
  EXPECT_TRUE(Run(ci, [&] { return inettest::Idle().Calls(m, &s) && s.lastCall == kLumaroIdleLater; }));
  EXPECT_EQ(s.maxTicks - s.minTicks, 500u);
  // The clock counts in microseconds, so this is 61 seconds, or 3660 ticks. After that a single
  // task call must give up the kept connection and stop asking for idle time.
  lmstest::Host().AdvanceClock(61 * 1000000ull);
  CallComponentSelector(ci, kDHTaskSelect);
  ASSERT_TRUE(inettest::Idle().Calls(m, &s));
  EXPECT_EQ(s.lastCall, kLumaroIdleStopped);
  Close(ci);
  // Disposed only after the instance that was told to use it is closed.
  inettest::Idle().Dispose(m);
}

TEST_F(InetDHNginxTest, AHintedRangeStopsTheTransferOnceItIsCached) {
  const ComponentInstance ci = OpenFor(nginx_->URL("/slow/pattern.bin"));
  EXPECT_EQ(CallComponentSelector(ci, kDHPlaybackHintsSelect, uint32_t(0), uint32_t(0), uint32_t(99999), int32_t(0)), 0);
  // A range that starts and ends at 9 is empty and refused.
  EXPECT_EQ(CallComponentSelector(ci, kDHPlaybackHintsSelect, uint32_t(0), uint32_t(9), uint32_t(9), int32_t(0)),
            kErrParam);
  // The hint ends at 99999, so 100000 bytes from the start must be there before the transfer may
  // stop.
  EXPECT_TRUE(Run(ci, [&] { return AvailableSize(ci) >= 100000; }));
  EXPECT_TRUE(Run(ci, [&] { return !DownloadOf(ci)->getting; }));
  // The server writes its log line when the request is over, which can be a little after the
  // handler stopped, so the test waits for the line.
  EXPECT_TRUE(inettest::RunUntil([&] { return !nginx_->AccessLog().empty(); }, [] {}));
  const std::string line = nginx_->AccessLog()[0];
  const long sent = std::stol(line.substr(line.rfind(' ') + 1));
  // Fewer bytes sent than the file's 1048576 shows that the transfer was really cut short, not
  // merely hidden from the caller.
  EXPECT_LT(sent, 1 << 20) << line;
  EXPECT_LT(AvailableSize(ci), 1 << 20);
}

TEST_F(InetDHNginxTest, AChokeRateLimitsEachWindow) {
  // The clock stands still unless the test moves it, so all task calls up to the advance fall into
  // one window.
  lmstest::Host().SetManualClock(true, 1000000);
  const ComponentInstance ci = Open();
  Handle ref = URLRef(nginx_->URL("/pattern.bin"), Atom("chok", BE32(2) + BE32(4000)));
  ASSERT_EQ(DataHSetDataRef(ci, ref), 0);
  LMSDisposeHandle(ref);
  // The atom asks for 4000 and the download works with a tenth more, 4400.
  ASSERT_EQ(DownloadOf(ci)->summary.throughput, 4400u);
  // However often the task runs, a window brings at most 5 x 4400 bytes.
  inettest::RunUntil([] { return false; }, [&] { CallComponentSelector(ci, kDHTaskSelect); }, std::chrono::milliseconds(300));
  const int32_t first = AvailableSize(ci);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 22000);
  lmstest::Host().AdvanceClock(5 * 1000000ull);  // 300 ticks
  inettest::RunUntil([] { return false; }, [&] { CallComponentSelector(ci, kDHTaskSelect); }, std::chrono::milliseconds(300));
  EXPECT_GT(AvailableSize(ci), first);
  // Two windows of 5 x 4400 bytes make 44000.
  EXPECT_LE(AvailableSize(ci), 44000);
}

// A server that takes the request and then says nothing.
peers::ScriptedServer::Script Silent() {
  return [](int fd, peers::ScriptedServer& s) {
    s.ReadRequest(fd);
    // Holds the connection open without a reply until the test opens the gate or the server is
    // stopped.
    s.gate().Wait(1, s.stopping());
  };
}

TEST_F(InetDHTest, AnswersThatNeverComeTimeOutOnTheHostClock) {
  lmstest::Host().SetDebugKey("lms_use_http_dhlr", "0");
  peers::ScriptedServer server(Silent());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.mov";
  {
    lmstest::Host().SetManualClock(true, 1000000);
    const ComponentInstance ci = OpenFor(url);
    int64_t size = -1;
    Read done;
    EXPECT_EQ(CallComponentSelector(ci, kDHGetFileSizeAsyncSelect, &size, &ReadDone, reinterpret_cast<uintptr_t>(&done)),
              0);
    // Without a completion routine the size call cannot wait: the manual clock does not move, so a
    // wait for a time-out on it would never end. It must fail at once, and leave the request made
    // above pending.
    EXPECT_EQ(CallComponentSelector(ci, kDHGetFileSizeAsyncSelect, &size, DataHCompletionProc(nullptr), uintptr_t(0)),
              kErrInetDHTooLate);
    // Its result is ignored on purpose: a second of real time is expected to pass without an
    // answer, as the next line checks.
    Run(ci, [&] { return done.done; }, 1);
    EXPECT_FALSE(done.done);
    // 61 seconds of host time, just over a minute, bring the time-out without a real wait.
    lmstest::Host().AdvanceClock(61 * 1000000ull);
    EXPECT_TRUE(Run(ci, [&] { return done.done; }, 5));
    EXPECT_EQ(done.result, kErrInetDHTooLate);
    Close(ci);
    lmstest::Host().SetManualClock(false, 0);
  }
  {
    // The blocking call below keeps this thread busy, so the clock has to be moved from elsewhere.
    // At this speed a minute of host time takes 1.2 seconds.
    inettest::ClockRunner clock(50000);  // 50 ms of host time each millisecond
    const ComponentInstance ci = OpenFor(url);
    char byte = 0;
    EXPECT_EQ(DataHScheduleData(ci, &byte, 0, 1, 0, nullptr, nullptr), kErrInetDHTooLate);
    uint32_t sync = 0;
    EXPECT_EQ(CallComponentSelector(ci, kDHGetInfoSelect, FCC("sync"), &sync), 0);
    // The blocking call has been counted here even though it failed.
    EXPECT_GT(sync, 0u);
    Close(ci);
  }
  // Lets the waiting script return before the server is destroyed.
  server.gate().Open();
}

TEST_F(InetDHTest, ARequestBodyGoesOutWithPOST) {
  lmstest::Host().SetDebugKey("lms_use_http_dhlr", "0");
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    // A connection that closes without a request gets no reply.
    if (s.ReadRequest(fd).empty()) return;
    peers::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  });
  const ComponentInstance ci = OpenFor("http://127.0.0.1:" + std::to_string(server.port()) + "/post");
  // The body is passed by pointer, so the string must stay unchanged until the completion has
  // come.
  std::string body = "0123456789";
  Read done;
  // A body can only start at offset 0. The refused call must send nothing, which the count of one
  // request further down confirms.
  int64_t offset = 10;
  EXPECT_EQ(CallComponentSelector(ci, kDHWrite64Select, body.data(), &offset, int32_t(body.size()), &ReadDone,
                                  reinterpret_cast<uintptr_t>(&done)),
            kErrParam);
  offset = 0;
  EXPECT_EQ(CallComponentSelector(ci, kDHWrite64Select, body.data(), &offset, int32_t(body.size()), &ReadDone,
                                  reinterpret_cast<uintptr_t>(&done)),
            0);
  EXPECT_TRUE(Run(ci, [&] { return done.done; }));
  EXPECT_EQ(done.result, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string rq = server.requests()[0];
  // rfind with position 0 tests only the very start of the request, that is, its first line.
  EXPECT_EQ(rq.rfind("POST /post HTTP/1.1\r\n", 0), 0u) << rq;
  // Content-Length is expected as the last header, directly followed by the blank line and the ten
  // bytes of the body.
  EXPECT_NE(rq.find("\r\nContent-Length: 10\r\n\r\n0123456789"), std::string::npos) << rq;
  Str255 mime = {};
  EXPECT_EQ(CallComponentSelector(ci, kDHGetMIMETypeSelect, mime), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mime + 1), mime[0]), "text/plain");
}

TEST_F(InetDHTest, AFailedTransferFailsTheQueueAndHoldsOffNewStartsForAMinute) {
  lmstest::Host().SetDebugKey("lms_use_http_dhlr", "0");
  lmstest::Host().SetManualClock(true, 1000000);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  peers::ScriptedServer server([head](int fd, peers::ScriptedServer& s) {
    if (s.ReadRequest(fd).empty()) return;
    // The first chunk is sound: 3e8 is 1000 in hex, and 1000 bytes follow. The next size line, zz,
    // is no hex number and breaks the transfer.
    peers::SendAll(fd, head + "3e8\r\n" + peers::PatternBytes(0, 1000) + "\r\nzz\r\n");
  });
  const ComponentInstance ci = OpenFor("http://127.0.0.1:" + std::to_string(server.port()) + "/f.mov");
  // The first read lies inside the 1000 good bytes. The other two ask for offsets that never
  // arrive and must fail with the transfer's error.
  Read early{0, 500, {}}, late{5000, 100, {}}, later{6000, 100, {}};
  for (Read* r : {&early, &late, &later}) ASSERT_EQ(Schedule(ci, r), 0);
  EXPECT_TRUE(Run(ci, [&] { return early.done && late.done && later.done; }));
  // Data that came before the error is still delivered as a success.
  EXPECT_EQ(early.result, 0);
  EXPECT_TRUE(early.buffer == peers::PatternBytes(0, 500));
  EXPECT_EQ(late.result, kErrHTTPProtocol);
  EXPECT_EQ(later.result, kErrHTTPProtocol);
  // The error holds off the task's own starts for 3600 ticks.
  for (int i = 0; i < 50; ++i) CallComponentSelector(ci, kDHTaskSelect);
  EXPECT_EQ(server.connections(), 1);
  // 61 seconds are 3660 ticks, just past the 3600 of the hold. The queue is empty by now, so the
  // second connection is a start the task makes by itself.
  lmstest::Host().AdvanceClock(61 * 1000000ull);
  EXPECT_TRUE(Run(ci, [&] { return server.connections() == 2; }, 5));
  Close(ci);  // before the server goes: its script ends with the connection
}

// Answers the password dialog for an ftp URL (the authentication
// component's URL dialog), or cancels it.
struct PasswordScript {
  bool cancel = false;
  std::string password;
  // Counts the password dialogs that came up, which lets a test prove that a call did not ask.
  int count = 0;
  static INT_PTR Respond(void* context, HMODULE, const char*, const char* name, DLGPROC proc, LPARAM param) {
    auto* self = static_cast<PasswordScript*>(context);
    // Other dialogs are not answered here: -1 is returned and they do not count.
    if (std::string(name) != kAuthURLPasswordDialog) return -1;
    ++self->count;
    std::vector<LMSWinDialogItem> items = {{kAuthDialogPasswordItem, ""}, {kAuthDialogPromptItem, "Password for ^0"}};
    // The script is passed along as context, so Drive sees the current values of cancel and
    // password when the dialog opens.
    return LMSWin_RunDialog(proc, param, items.data(), items.size(), &Drive, self);
  }
  static void Drive(void* context, HWND dialog) {
    auto* self = static_cast<PasswordScript*>(context);
    if (self->cancel) {
      LMSWin_DialogPress(dialog, IDCANCEL);
      return;
    }
    // The text has to be in the field before OK is pressed, since that is when the dialog can read
    // it.
    SetDlgItemTextA(dialog, kAuthDialogPasswordItem, self->password.c_str());
    LMSWin_DialogPress(dialog, IDOK);
  }
};

TEST_F(InetDHTest, AnFTPPasswordIsAskedForAndACancelIsRemembered) {
  if (!peers::PyFTP::Available()) GTEST_SKIP() << "pyftpdlib is not installed";
  const std::string served = Served(dir_);
  peers::PyFTP ftp(dir_.path(), served, peers::PyFTPOptions{false, "tester", "s3cret", false, "", 0, 0});
  ASSERT_TRUE(ftp.up());
  // A password remembered from an earlier test would make the login succeed without a dialog.
  AuthClearCredentialCache();
  PasswordScript script;
  LMSWin_SetDialogResponder(&PasswordScript::Respond, &script);
  lmstest::Host().SetMayPromptUser(true);
  // The URL names the user but no password, which is what leads to the question.
  const std::string url = ftp.URL("/pattern.bin", "tester");
  {
    script.cancel = true;
    const ComponentInstance ci = OpenFor(url);
    int32_t size = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size), kErrUserCanceled);
    char byte = 0;
    // After the cancel a read is refused without a new dialog; the count of 2 at the end depends
    // on that.
    EXPECT_EQ(DataHScheduleData(ci, &byte, 0, 1, 0, nullptr, nullptr), kErrInetDHNotAccepted);
    // The remembered cancel is reported by this call and is then used up, so the next size request
    // may ask again.
    EXPECT_EQ(DataHGetFileSize(ci, &size), kErrUserCanceled);  // the cancel, once more
    script.cancel = false;
    script.password = "s3cret";
    EXPECT_EQ(DataHGetFileSize(ci, &size), 0);  // asked again
    EXPECT_EQ(size, int32_t(kFileSize));
    // The password given for the size must also serve for the read, as no further dialog is
    // expected.
    std::string bytes(1000, '\0');
    EXPECT_EQ(DataHScheduleData(ci, bytes.data(), 5000, 1000, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(bytes == peers::PatternBytes(5000, 1000));
    Close(ci);
  }
  // One dialog was cancelled and one answered; the calls in between did not ask.
  EXPECT_EQ(script.count, 2);
  // The responder holds the address of the local script, so it is removed before that goes out of
  // scope. The prompt setting and the credential cache are put back for the tests that follow.
  LMSWin_SetDialogResponder(nullptr, nullptr);
  lmstest::Host().SetMayPromptUser(false);
  AuthClearCredentialCache();
}

}  // namespace
