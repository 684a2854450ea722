// The bandwidth cache against the host's foundation library and a real
// cache file in a temporary stand-in root.
#include "core/bandwidth_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/library.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace {

// Handed out by TestInterfaces. SetUp resets it to one interface; tests then replace or extend it.
// The first field of an entry is 1 for an interface that is up and 0 for one that is down.
std::vector<LMSBandwidthInterface> gInterfaces;

// Stands in for the system's interface list. It fills out with no more than capacity entries and
// sets count to the number copied; entries beyond that are dropped without an error.
LMSErr TestInterfaces(LMSBandwidthInterface* out, size_t capacity, size_t* count) {
  *count = 0;
  for (const auto& i : gInterfaces)
    if (*count < capacity) out[(*count)++] = i;
  return 0;
}

constexpr uint32_t Addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// An ISO date n seconds from now.
std::string DateFromNow(double seconds) {
  // The fraction is cut off before the addition, and a negative argument gives a date in the past.
  const time_t t = time(nullptr) + time_t(seconds);
  struct tm tm{};
  // The date is broken down in UTC because the format below ends in Z; local time would shift
  // every age by the zone's offset.
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One cache entry as property-list XML. age is in seconds before now, so 60 is a minute old and
// -30 lies half a minute ahead. The texts go in unescaped and must not contain XML markup
// characters.
std::string Entry(const std::string& network, int bandwidth, double age, const std::string& server = "s") {
  return "<dict><key>server</key><string>" + server +
         "</string><key>location</key><string>Automatic</string><key>device</key><string>Unknown</string>"
         "<key>network</key><string>" + network + "</string><key>bandwidth</key><integer>" + std::to_string(bandwidth) +
         "</integer><key>timestamp</key><date>" + DateFromNow(-age) + "</date></dict>";
}

// Gives each test a host environment of its own, a fixed interface list and the path of the cache
// file. The cache keeps its state outside the fixture, so both SetUp and TearDown release it.
class BandwidthCache : public ::testing::Test {
 protected:
  void SetUp() override {
    LMSBandwidthCache_Release();  // the file URL of an earlier root
    gInterfaces = {{1, Addr(10, 0, 0, 5), Addr(255, 255, 255, 0)}};
    LMSBandwidthCache_SetInterfaceSource(TestInterfaces);
    int16_t v = 0;
    int32_t dir = 0;
    char path[256];
    ASSERT_EQ(HostFindSpecialFolder(kHostSystemVolume, FCC("sdat"), 1, &v, &dir, path), 0);
    char mapped[1024];
    // The host names the folder in its own path form. The mapped path is the one that the plain
    // file calls in these tests can open.
    ASSERT_TRUE(LMSWin_MapPath((std::string(path) + "LMSBandwidthCache").c_str(), mapped, sizeof mapped));
    file_ = mapped;
  }
  void TearDown() override {
    // Released while the fixture's environment still exists, so that neither cached entries nor
    // the file's location reach the next test.
    LMSBandwidthCache_Release();
    // A null source puts the system's own interface list back in use.
    LMSBandwidthCache_SetInterfaceSource(nullptr);
  }
  // Replaces the cache file behind the cache's back, as another process would. dictBody holds the
  // keys and arrays inside the outermost dictionary.
  void WriteFile(const std::string& dictBody) {
    const std::string tmp = file_ + ".t";
    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // on disk before the rename puts it in place in one step.
    std::ofstream(tmp) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << dictBody << "</dict></plist>";
    ASSERT_EQ(rename(tmp.c_str(), file_.c_str()), 0);
    // A later modification date than any write of this second.
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  }
  // The file as a tree.
  PNPropertyListRef ReadFile() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    PNDataRef d = HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), PNIndex(text.size()));
    // The caller owns the returned tree and releases it. Tests check it for null before they use
    // it, since a missing or malformed file is not reported here.
    PNPropertyListRef list = HostPNPropertyListCreateFromData(nullptr, d, 0, nullptr);
    HostPNRelease(d);
    return list;
  }
  // The result starts at -1, which tells a lookup that wrote nothing from one that answered 0, the
  // value for an unknown server.
  int32_t Lookup(const char* server, LMSErr expected = 0) {
    int32_t bw = -1;
    EXPECT_EQ(LMSBandwidthCache_Lookup(server, &bw), expected) << server;
    return bw;
  }
  static int32_t BandwidthOf(PNTypeRef entry) {
    int32_t v = -1;
    HostPNNumberGetValue(HostPNDictionaryGetValue(entry, HostPNMakeConstantString("bandwidth")), kPNNumberSInt32, &v);
    return v;
  }
  static std::string StringOf(PNTypeRef entry, const char* key) {
    // The marker stays in the buffer if no text is written, so a failed comparison shows it.
    char buf[64] = "<none>";
    HostPNStringGetCString(HostPNDictionaryGetValue(entry, HostPNMakeConstantString(key)), buf, sizeof buf,
                           kPNStringEncodingUTF8);
    return buf;
  }

  lmstest::HostEnvironment env_;
  std::string file_;
};

TEST_F(BandwidthCache, StoresUnderEachParentDomainAndMostSpecificLevelWins) {
  ASSERT_EQ(LMSBandwidthCache_Store("a.b.c", "10.0.0.5", 100), 0);
  ASSERT_EQ(LMSBandwidthCache_Store("192.168.1.1", "10.0.0.5", 55), 0);
  PNPropertyListRef file = ReadFile();
  ASSERT_NE(file, nullptr) << "written at once";
  // Three keys come from a.b.c, one for each level, and one from the numeric address, which is not
  // split at its dots.
  EXPECT_EQ(HostPNDictionaryGetCount(file), 4);
  // Domain keys end in a dot, while the address is stored as given.
  for (const char* key : {"a.b.c.", "b.c.", "c.", "192.168.1.1"}) {
    PNArrayRef list = HostPNDictionaryGetValue(file, HostPNMakeConstantString(key));
    ASSERT_EQ(HostPNArrayGetCount(list), 1) << key;
    PNTypeRef e = HostPNArrayGetValueAtIndex(list, 0);
    EXPECT_EQ(StringOf(e, "network"), "10.0.0.0");
    EXPECT_EQ(StringOf(e, "location"), "Automatic");
    EXPECT_EQ(StringOf(e, "device"), "Unknown");
    EXPECT_EQ(BandwidthOf(e), std::string(key) == "192.168.1.1" ? 55 : 100);
  }
  HostPNRelease(file);

  // Nothing is stored under x.b.c., so the search moves up to b.c. and stops there.
  EXPECT_EQ(Lookup("x.b.c"), 100) << "found at the second level";
  ASSERT_EQ(LMSBandwidthCache_Store("z.c", "10.0.0.5", 900), 0);  // c. now holds 900
  EXPECT_EQ(Lookup("a.b.c"), 100) << "the specific level wins over a larger broad one";
  EXPECT_EQ(Lookup("q.c"), 900);
  // Neither other.org. nor org. has an entry; that is an answer of 0, not an error.
  EXPECT_EQ(Lookup("other.org"), 0);
  EXPECT_EQ(Lookup("192.168.1.2"), 0) << "an address has no parent domains";

  // A restart reads the same answers from the file.
  LMSBandwidthCache_Release();
  EXPECT_EQ(Lookup("x.b.c"), 100) << "z.c updated only c.";
  EXPECT_EQ(Lookup("q.c"), 900);
}

TEST_F(BandwidthCache, TheSystemInterfaceListCarriesTheLoopback) {
  // The real list from the interface-list request: loopback is always up.
  LMSBandwidthCache_SetInterfaceSource(nullptr);
  ASSERT_EQ(LMSBandwidthCache_Store("media.example", "127.0.0.1", 4321), 0);
  EXPECT_EQ(Lookup("media.example"), 4321);
  PNPropertyListRef file = ReadFile();
  ASSERT_NE(file, nullptr);
  PNArrayRef list = HostPNDictionaryGetValue(file, HostPNMakeConstantString("media.example."));
  ASSERT_EQ(HostPNArrayGetCount(list), 1);
  EXPECT_EQ(StringOf(HostPNArrayGetValueAtIndex(list, 0), "network"), "127.0.0.0");
  HostPNRelease(file);
}

TEST_F(BandwidthCache, StoreForAnUnknownInterfaceStoresNothing) {
  EXPECT_EQ(LMSBandwidthCache_Store(nullptr, "10.0.0.5", 1), kErrParam);
  EXPECT_EQ(LMSBandwidthCache_Store("a.b", nullptr, 1), kErrParam);
  EXPECT_EQ(LMSBandwidthCache_Lookup(nullptr, nullptr), kErrParam);
  gInterfaces.push_back({0, Addr(10, 1, 0, 5), Addr(255, 255, 0, 0)});  // down
  // The address belongs to an interface that is down. Like the address below that no interface
  // has, it counts as success with nothing to store, so only the missing file shows that the store
  // was skipped.
  EXPECT_EQ(LMSBandwidthCache_Store("a.b", "10.1.0.5", 1), 0);
  EXPECT_EQ(LMSBandwidthCache_Store("a.b", "10.9.9.9", 1), 0);
  EXPECT_EQ(access(file_.c_str(), F_OK), -1) << "nothing written";
}

TEST_F(BandwidthCache, LargerBandwidthOverTwoNetworksAndStaleOrMalformedEntriesIgnored) {
  gInterfaces = {{1, Addr(10, 0, 0, 5), Addr(255, 255, 255, 0)},
                 {1, Addr(192, 168, 7, 2), Addr(255, 255, 0, 0)},
                 {0, Addr(172, 16, 0, 1), Addr(255, 255, 0, 0)}};
  // Three good places under b.c., one entry of 31 days, which is a day past the limit, then an
  // array with an incomplete entry and a bare string, and last a key whose value is no array.
  WriteFile("<key>b.c.</key><array>" + Entry("10.0.0.0", 300, 60) + Entry("192.168.0.0", 700, 60) +
            Entry("172.16.0.0", 9999, 60) + "</array>"
            "<key>old.c.</key><array>" + Entry("10.0.0.0", 5, 31 * 86400.0) + "</array>"
            "<key>junk.c.</key><array><dict><key>network</key><string>10.0.0.0</string></dict><string>x</string></array>"
            "<key>text.c.</key><string>not a list</string>");
  // The places in reach hold 300 and 700, and the larger is taken; the 9999 belongs to the
  // interface that is down.
  EXPECT_EQ(Lookup("b.c"), 700);
  EXPECT_EQ(Lookup("old.c"), 0) << "30 days old";
  // Both elements are passed over without failing the lookup, and the file has no c. key to fall
  // back on.
  EXPECT_EQ(Lookup("junk.c"), 0);

  // The next save drops the stale entry and never writes the malformed ones.
  ASSERT_EQ(LMSBandwidthCache_Store("new.c", "10.0.0.5", 1), 0);
  PNPropertyListRef file = ReadFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(HostPNDictionaryGetValue(file, HostPNMakeConstantString("old.c.")), nullptr);
  EXPECT_EQ(HostPNDictionaryGetValue(file, HostPNMakeConstantString("junk.c.")), nullptr);
  EXPECT_EQ(HostPNDictionaryGetValue(file, HostPNMakeConstantString("text.c.")), nullptr);
  // All three places survive, even the one whose interface is down: a save drops entries for their
  // age, not for being out of reach.
  EXPECT_EQ(HostPNArrayGetCount(HostPNDictionaryGetValue(file, HostPNMakeConstantString("b.c."))), 3);
  HostPNRelease(file);
}

TEST_F(BandwidthCache, AnOversizedFileIsReadOnlyUpToItsBounds) {
  // 70 other places under one key, then this network's place, and 5000
  // keys: only the first 64 places and the first 4096 keys are read.
  std::string many = "<key>wide.c.</key><array>";
  for (int i = 0; i < 70; ++i)
    many += Entry("11." + std::to_string(i) + ".0.0", 10, 60, "w");
  many += Entry("10.0.0.0", 77, 30, "w") + "</array>";
  for (int i = 0; i < 5000; ++i) many += "<key>k" + std::to_string(i) + ".c.</key><array>" + Entry("10.0.0.0", i, 60) + "</array>";
  WriteFile(many);
  EXPECT_EQ(Lookup("wide.c"), 0) << "the matching place lies past the first 64";
  // wide.c. takes the first of the 4096 keys, so k0.c. to k4094.c. take the other 4095 and
  // k4094.c. is the last one read.
  EXPECT_EQ(Lookup("k4094.c"), 4094);
  EXPECT_EQ(Lookup("k4095.c"), 0) << "past the first 4096 keys";
}

TEST_F(BandwidthCache, ASaveMergesAnotherProcessesRewriteKeepingTheNewerEntry) {
  ASSERT_EQ(LMSBandwidthCache_Store("mine.org", "10.0.0.5", 10), 0);
  ASSERT_EQ(LMSBandwidthCache_Store("shared.net", "10.0.0.5", 20), 0);
  // Another process rewrites the file: a newer entry for shared.net., an
  // older one for mine.org., and a key of its own.
  WriteFile("<key>shared.net.</key><array>" + Entry("10.0.0.0", 99, -30) + "</array>"
            "<key>mine.org.</key><array>" + Entry("10.0.0.0", 1, 3600) + "</array>"
            "<key>theirs.io.</key><array>" + Entry("10.0.0.0", 77, 10) + "</array>");
  ASSERT_EQ(LMSBandwidthCache_Store("extra.io", "10.0.0.5", 5), 0);  // stores and saves
  // Drops the entries in memory, so the lookups below show what the merge wrote to the file.
  LMSBandwidthCache_Release();
  EXPECT_EQ(Lookup("shared.net"), 99) << "theirs is newer";
  EXPECT_EQ(Lookup("mine.org"), 10) << "ours is newer";
  EXPECT_EQ(Lookup("theirs.io"), 77);
  EXPECT_EQ(Lookup("extra.io"), 5);
}

TEST_F(BandwidthCache, UnreadableOrMissingFileAndClear) {
  int32_t bw = 42;
  EXPECT_EQ(LMSBandwidthCache_Lookup("a.b", &bw), kErrFileNotFound);
  EXPECT_EQ(bw, 42) << "untouched";
  // Cut off in the middle of the dictionary, so the file exists but does not parse. That gives an
  // error different from the one for a missing file.
  std::ofstream(file_) << "<plist><dict><key>a.</key>";
  EXPECT_EQ(LMSBandwidthCache_Lookup("a.b", &bw), -2158);
  // A store over an unreadable file starts afresh and replaces it.
  ASSERT_EQ(LMSBandwidthCache_Store("a.b", "10.0.0.5", 8), 0);
  EXPECT_EQ(Lookup("a.b"), 8);
  EXPECT_EQ(LMSBandwidthCache_Save(), 0);
  // Clear removes the file and the entries in memory alike: the last lookup reports a missing file
  // again instead of answering 8.
  EXPECT_EQ(LMSBandwidthCache_Clear(), 0);
  EXPECT_EQ(access(file_.c_str(), F_OK), -1);
  EXPECT_EQ(LMSBandwidthCache_Lookup("a.b", &bw), kErrFileNotFound);
}

TEST_F(BandwidthCache, NamesLongerThanADNSNameAreRefused) {
  std::string longest;  // 127 labels in 253 bytes
  // 127 letters and 126 dots make 253 bytes, the longest name that is accepted.
  for (int i = 0; i < 127; ++i) longest += i ? ".a" : "a";
  ASSERT_EQ(longest.size(), 253u);
  const std::string huge(12003, 'x');
  std::string manyLabels;  // 6000 labels
  for (int i = 0; i < 6000; ++i) manyLabels += "b.";
  // The two names of 254 bytes grow the last and the first label of the longest one. The others
  // are far too long, one as a single label and one as many short ones.
  struct Case {
    std::string name;
    LMSErr expected;
  } cases[] = {
      {longest, kErrNone}, {longest + "a", kErrParam}, {"x" + longest, kErrParam}, {huge, kErrParam},
      {manyLabels, kErrParam},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name.size());
    EXPECT_EQ(LMSBandwidthCache_Store(k.name.c_str(), "10.0.0.5", 70), k.expected);
    int32_t bw = -1;
    EXPECT_EQ(LMSBandwidthCache_Lookup(k.name.c_str(), &bw), k.expected);
    if (k.expected == kErrNone) {
      EXPECT_EQ(bw, 70);
    }
  }
  PNPropertyListRef file = ReadFile();
  ASSERT_NE(file, nullptr);
  // One key for each level of the 127 labels, from the full name down to a. alone.
  EXPECT_EQ(HostPNDictionaryGetCount(file), 127) << "only the name that fits was stored";
  HostPNRelease(file);
  struct stat st{};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // Had the name of 6000 labels been stored under every parent, its keys alone would take 2 + 4 +
  // ... + 12000 bytes, about 36 million.
  EXPECT_LT(st.st_size, 200 * 1024);
}

// ---- two processes ---------------------------------------------------------------

constexpr int kPerWriter = 15;

// Run in a fresh process: stores kPerWriter servers of its own, each
// store reading the file the other writer may be replacing.
void WriterChild(const char* root, const char* who) {
  // Points this process at the parent's root before the host and the library start, so that both
  // writers share one cache file.
  LMSWin_SetRoot(root);
  lmstest::Host();
  ASSERT_EQ(LMSLibInit(), 0);
  gInterfaces = {{1, Addr(10, 0, 0, 5), Addr(255, 255, 255, 0)}};
  LMSBandwidthCache_SetInterfaceSource(TestInterfaces);
  for (int i = 0; i < kPerWriter; ++i) {
    const std::string server = std::string(who) + std::to_string(i) + ".example";
    ASSERT_EQ(LMSBandwidthCache_Store(server.c_str(), "10.0.0.5", 1000 + i), 0);
    LMSBandwidthCache_Release();  // read the file again at the next store
  }
}

// The writer exists as a test only in the processes started as writers,
// so test discovery never lists it.
class WriterChildTest : public ::testing::Test {
 public:
  // Both variables are set whenever this test is registered, so neither pointer is null here.
  void TestBody() override { WriterChild(getenv("LMS_BWC_ROOT"), getenv("LMS_BWC_WHO")); }
};
// Initialised before main runs, which puts the registration ahead of the test run. The value
// itself has no use.
[[maybe_unused]] const bool kWriterRegistered = [] {
  if (getenv("LMS_BWC_ROOT") && getenv("LMS_BWC_WHO"))
    ::testing::RegisterTest("BandwidthCacheWriter", "Child", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new WriterChildTest; });
  return true;
}();

TEST_F(BandwidthCache, TwoProcessesWritingLoseNothing) {
  std::vector<pid_t> children;
  for (const char* who : {"p", "q"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set after the fork, so the variables exist only in the child and the parent never
      // registers the writer test.
      setenv("LMS_BWC_ROOT", env_.root().c_str(), 1);
      setenv("LMS_BWC_WHO", who, 1);
      // Starts this same program afresh, so the writer inherits no loaded host or cache state. The
      // filter limits it to the one test registered through the variables.
      execl("/proc/self/exe", "bandwidth_cache_child", "--gtest_filter=BandwidthCacheWriter.Child", nullptr);
      // Reached only if the program could not be started. _exit leaves without running the
      // parent's exit handlers in the child, and the status makes the check below fail.
      _exit(127);
    }
    children.push_back(pid);
  }
  // Both writers must have ended before the lookups, or the parent could read the file between two
  // stores.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed assertion in the writer makes its test program exit with a nonzero status, which is
    // how it reaches this test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const char* who : {"p", "q"})
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string server = std::string(who) + std::to_string(i) + ".example";
      // All 30 servers must be there. A writer that replaced the file without merging the other's
      // entries would lose some of them.
      EXPECT_EQ(Lookup(server.c_str()), 1000 + i) << server;
    }
  EXPECT_EQ(Lookup("zz.elsewhere"), 0);
  EXPECT_EQ(Lookup("example"), 1014) << "the shared parent domain holds the newest: either writer's last";
}

}  // namespace
