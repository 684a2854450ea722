// Cache file objects and cache groups in one process: shared objects, the
// opening ladder (reuse, delete and reopen, temporary files), writing and
// reading back, properties, and the table-of-contents walks.
#include "inet/inet_file_cache.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

#include "core/host_calls.h"
#include "core/prefs.h"
#include "inet/cache_freshness.h"
#include "inet/cache_helper.h"
#include "inet/cache_toc.h"
#include "tests/inet/cache_test_support.h"
#include "tests/support/host_env.h"

namespace {

using namespace cachetest;

constexpr FourCC kHttp = FCC("http");

class FileCache : public ::testing::Test {
 protected:
  void TearDown() override {
    for (LMSInetFileCache* o : open_) LMSInetFileCache_Release(o);
  }
  LMSInetFileCache* Open(const std::string& url, bool create = true, bool temporary = false, FourCC kind = kHttp) {
    LMSInetFileCache* object = nullptr;
    const int32_t err =
        LMSInetFileCache_Open(nullptr, url.data(), uint32_t(url.size()), kind, create, temporary, &object);
    EXPECT_EQ(err, 0) << url;
    if (object) open_.insert(object);
    return object;
  }
  void Release(LMSInetFileCache* object) {
    if (auto it = open_.find(object); it != open_.end()) open_.erase(it);
    LMSInetFileCache_Release(object);
  }
  static int32_t SetLength(LMSInetFileCache* o, uint64_t length) {
    return LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("clen"), 8, &length);
  }
  static int32_t SetHeaders(LMSInetFileCache* o, const PNRef& data) {
    PNDataRef d = data.get();
    return LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("hedr"), sizeof d, &d);
  }
  // Writes content [from, from + count) of the pattern in 64 KiB blocks.
  static void WritePattern(LMSInetFileCache* o, uint64_t from, uint64_t count, uint8_t salt = 0) {
    for (uint64_t at = from; at < from + count;) {
      const size_t n = size_t(std::min<uint64_t>(65536, from + count - at));
      const std::vector<uint8_t> block = Pattern(at, n, salt);
      ASSERT_EQ(LMSInetFileCache_WriteData(o, &at, uint32_t(n), block.data()), 0);
      at += n;
    }
  }
  static uint64_t Available(LMSInetFileCache* o) {
    uint64_t available = 0;
    EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("avlb"), 8, &available, nullptr), 0);
    return available;
  }
  static bool Done(LMSInetFileCache* o) {
    uint8_t done = 0;
    EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("done"), 1, &done, nullptr), 0);
    return done != 0;
  }
  static bool Persistent(LMSInetFileCache* o) {
    uint8_t pers = 0;
    EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("cach"), FCC("pers"), 1, &pers, nullptr), 0);
    return pers != 0;
  }
  // Every log line written so far to the "cach" logs.
  std::string CacheLogs() {
    std::string text;
    const std::string folder = Posix("C:\\LMSLogs");
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "cach", 4) == 0) text += ReadAll(std::string("C:\\LMSLogs\\") + e->d_name);
      closedir(d);
    }
    return text;
  }

  lmstest::HostEnvironment env_;
  std::multiset<LMSInetFileCache*> open_;  // one per reference held
};

TEST_F(FileCache, OneObjectPerResourceAndKind) {
  LMSInetFileCache* a = Open("HTTP://Example.COM/Movie.mov");
  LMSInetFileCache* b = Open("http://example.com/Movie.mov");
  EXPECT_EQ(a, b) << "scheme and host ignore case";
  EXPECT_EQ(a->refCount.load(), 2u);
  LMSInetFileCache* c = Open("http://example.com/movie.mov");
  EXPECT_NE(c, a) << "the path does not: another resource";
  EXPECT_FALSE(Persistent(c)) << "it shares the file name and a file has one writer: a temporary file";
  LMSInetFileCache* d = Open("http://example.com/Movie.mov", true, false, FCC("ftp "));
  EXPECT_NE(d, a);
  LMSInetFileCache* none = nullptr;
  EXPECT_EQ(LMSInetFileCache_Open(nullptr, "http://x/y", 10, kHttp, false, false, &none), kLMSCacheErrNoObject);
  EXPECT_EQ(none, nullptr);
  LMSInetCacheGroup* group = nullptr;
  ASSERT_EQ(LMSInetCacheGroup_GetDefault(&group), 0);
  EXPECT_EQ(group->objectCount, 3u);
  EXPECT_EQ(LMSInetCacheGroup_Count(), 1u);
}

TEST_F(FileCache, ContentWrittenAndReadBackAndReusedWhenComplete) {
  const std::string url = "http://user:secret@example.com/movie.mov";
  LMSInetFileCache* o = Open(url);
  ASSERT_TRUE(Persistent(o));
  EXPECT_FALSE(Done(o));
  uint64_t length = 0;
  EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("clen"), 8, &length, nullptr), kLMSCacheErrNoItem);
  ASSERT_EQ(SetLength(o, 300000), 0);
  ASSERT_EQ(SetHeaders(o, HeaderData({{"Cache-Control", "max-age=3600"}})), 0);
  ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("mime"), 9, "video/mp4"), 0);
  WritePattern(o, 0, 200000);
  EXPECT_EQ(Available(o), 200000u);
  EXPECT_FALSE(Done(o));
  WritePattern(o, 200000, 100000);
  EXPECT_TRUE(Done(o));
  // Read back, and a read past the end is short and says so.
  std::vector<uint8_t> back(300000);
  const uint64_t zero = 0;
  ASSERT_EQ(LMSInetFileCache_ReadData(o, &zero, uint32_t(back.size()), back.data()), 0);
  EXPECT_EQ(back, Pattern(0, 300000));
  const uint64_t near = 299990;
  EXPECT_EQ(LMSInetFileCache_ReadData(o, &near, 20, back.data()), kLMSCacheErrNotThere);
  Release(o);

  // On disk: the header, the metadata without the password, the content.
  const std::string disk = ReadAll(CachePath("http://user:***@example.com/movie.mov"));
  ASSERT_GT(disk.size(), 300080u);
  EXPECT_EQ(disk.substr(4, 4), "lmch");
  EXPECT_EQ(disk.find("secret"), std::string::npos);
  EXPECT_NE(disk.find("http://user:***@example.com/movie.mov"), std::string::npos);

  // Opened again: complete, read-only, its metadata kept.
  o = Open(url);
  EXPECT_TRUE(Done(o));
  EXPECT_TRUE(o->state.complete);
  EXPECT_FALSE(o->state.openForWriting);
  char* mime = nullptr;
  ASSERT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("mime"), sizeof mime, &mime, nullptr), 0);
  EXPECT_STREQ(mime, "video/mp4");
  CStr_Free(mime);
  PNDataRef headers = nullptr;
  ASSERT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("hedr"), sizeof headers, &headers, nullptr), 0);
  double expiry = 0;
  EXPECT_TRUE(LMSCacheExpiry_FromHeaderData(headers, 0, &expiry));
  HostPNRelease(headers);
  // Writing to a file that is not open for writing succeeds without writing.
  const std::vector<uint8_t> junk(100, 0xEE);
  ASSERT_EQ(LMSInetFileCache_WriteData(o, &zero, 100, junk.data()), 0);
  ASSERT_EQ(LMSInetFileCache_ReadData(o, &zero, 100, back.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 100), Pattern(0, 100));
  // A chain is written from its first block and always freed.
  EXPECT_EQ(LMSInetFileCache_WriteChain(o, &zero, nullptr), kErrParam);
}

TEST_F(FileCache, APartialFileStartsOverWhenReopenedForWriting) {
  const std::string url = "http://example.com/partial.mov";
  LMSInetFileCache* o = Open(url);
  ASSERT_EQ(SetLength(o, 2 << 20), 0);
  ASSERT_EQ(SetHeaders(o, HeaderData({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}})), 0);
  WritePattern(o, 0, 1 << 20);
  Release(o);
  o = Open(url);
  EXPECT_TRUE(o->state.openForWriting);
  EXPECT_EQ(Available(o), 0u) << "the old bytes are not served";
  // A larger header block than before still fits: the file is new.
  ASSERT_EQ(SetHeaders(o, HeaderData({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                      {"Cache-Control", std::string(2000, 'x')},
                                      {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}})),
            0);
  WritePattern(o, 0, 4096, 7);
  std::vector<uint8_t> buf(16);
  const uint64_t middle = 512 * 1024;
  EXPECT_EQ(LMSInetFileCache_ReadData(o, &middle, 16, buf.data()), kLMSCacheErrNotThere);
  const uint64_t zero = 0;
  ASSERT_EQ(LMSInetFileCache_ReadData(o, &zero, 16, buf.data()), 0);
  EXPECT_EQ(buf, Pattern(0, 16, 7));
}

TEST_F(FileCache, DamagedExpiredAndForeignFilesAreMadeAfresh) {
  lmstest::Host().SetDebugKey("lms_cache_log", "1");
  lmstest::Host().SetDebugKey("lms_cache_log_open", "1");
  const std::string url = "http://example.com/damaged.mov";
  LMSInetFileCache* o = Open(url);
  ASSERT_EQ(SetLength(o, 1000), 0);
  WritePattern(o, 0, 1000);
  Release(o);
  const std::string path = CachePath(url);
  {
    std::fstream f(Posix(path), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.write("XXXX", 4);  // the magic
  }
  o = Open(url);
  EXPECT_TRUE(o->state.openForWriting);
  EXPECT_EQ(Available(o), 0u);
  EXPECT_TRUE(Persistent(o));
  Release(o);
  EXPECT_NE(CacheLogs().find("invalid file format problem opening the file - deleting and reopening"),
            std::string::npos);
  EXPECT_FALSE(Exists(path)) << "written without content: deleted at release";

  // Expiry -1: never reused.
  for (int round = 0; round < 2; ++round) {
    o = Open(url);
    EXPECT_EQ(Available(o), 0u) << round;
    ASSERT_EQ(SetLength(o, 100), 0);
    ASSERT_EQ(SetHeaders(o, HeaderData({{"Cache-Control", "no-cache"}})), 0);
    WritePattern(o, 0, 100);
    EXPECT_TRUE(Done(o));
    Release(o);
  }
  EXPECT_NE(CacheLogs().find("cache file has expired - deleting and reopening"), std::string::npos);
  EXPECT_NE(CacheLogs().find("cache file has already expired"), std::string::npos);

  // A time in the past is expired once the wall clock passes it.
  o = Open(url);
  ASSERT_EQ(SetLength(o, 100), 0);
  ASSERT_EQ(SetHeaders(o, HeaderData({{"Cache-Control", "max-age=60"}})), 0);
  WritePattern(o, 0, 100);
  Release(o);
  o = Open(url);
  EXPECT_TRUE(o->state.complete) << "fresh";
  Release(o);
  lmstest::Host().SetManualWallClock(true, HostPNAbsoluteTimeGetCurrent() + 120);
  o = Open(url);
  EXPECT_EQ(Available(o), 0u) << "expired";
  Release(o);
  lmstest::Host().SetManualWallClock(false, 0);

  // The same file opened by a user of another kind.
  o = Open(url);
  ASSERT_EQ(SetLength(o, 10), 0);
  WritePattern(o, 0, 10);
  Release(o);
  o = Open(url, true, false, FCC("ftp "));
  EXPECT_EQ(Available(o), 0u);
  EXPECT_TRUE(Persistent(o));
}

TEST_F(FileCache, TemporaryFilesWhenTheCacheCannotBeUsed) {
  // Disabled by preference: a file in "tmp" that goes with the object.
  const LMSCacheSizePrefs off{100, 1, {0, 0, 0}};
  ASSERT_EQ(WritePreferenceRecord(kLMSCacheSizePrefType, &off, sizeof off), 0);
  LMSInetFileCache* o = Open("http://example.com/a.mov");
  EXPECT_FALSE(Persistent(o));
  EXPECT_TRUE(o->state.inTempFolder);
  const std::string temp = o->state.path;
  EXPECT_NE(temp.find("\\downloads\\tmp\\LM"), std::string::npos) << temp;
  WritePattern(o, 0, 5000);
  Release(o);
  EXPECT_FALSE(Exists(temp));
  lmstest::Host().ClearPreferences();

  // A temporary object, and one made temporary afterwards.
  o = Open("http://example.com/b.mov", true, true);
  EXPECT_FALSE(Persistent(o));
  Release(o);
  o = Open("http://example.com/c.mov");
  ASSERT_TRUE(Persistent(o));
  WritePattern(o, 0, 100);
  const uint8_t no = 0;
  ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("cach"), FCC("pers"), 1, &no), 0);
  EXPECT_FALSE(Persistent(o));
  const std::string path = o->state.path;
  Release(o);
  EXPECT_FALSE(Exists(path)) << "deleted with the object";
}

TEST_F(FileCache, PropertiesAnswerByTheirTable) {
  LMSInetFileCache* o = Open("http://example.com/p.mov");
  struct Row {
    FourCC cls, id, type;
    uint32_t size, flags;
  } rows[] = {
      {FCC("inet"), FCC("done"), FCC("bool"), 1, 8},
      {FCC("inet"), FCC("avlb"), FCC("comp"), 8, 8},
      {FCC("inet"), FCC("clen"), FCC("comp"), 8, 8},
      {FCC("inet"), FCC("hedr"), FCC("pndt"), sizeof(void*), 8},
      {FCC("inet"), FCC("mdti"), 0, sizeof(LMSCacheMetaItemValue), 8},
      {FCC("cach"), FCC("pers"), FCC("bool"), 1, 8},
      {FCC("cach"), FCC("data"), FCC("pndr"), sizeof(void*), 8},
      {FCC("cach"), FCC("clea"), FCC("pndr"), sizeof(void*), 2},
      {FCC("cach"), FCC("savc"), FCC("pnst"), sizeof(void*), 2},
  };
  for (const Row& r : rows) {
    FourCC type = 1;
    uint32_t size = 0, flags = 0;
    ASSERT_EQ(LMSInetFileCache_GetPropertyInfo(o, r.cls, r.id, &type, &size, &flags), 0) << r.id;
    EXPECT_EQ(type, r.type) << r.id;
    EXPECT_EQ(size, r.size) << r.id;
    EXPECT_EQ(flags, r.flags) << r.id;
  }
  FourCC type = 0;
  EXPECT_EQ(LMSInetFileCache_GetPropertyInfo(o, FCC("inet"), FCC("mime"), &type, nullptr, nullptr),
            kLMSCacheErrUnknownProperty);
  EXPECT_EQ(LMSInetFileCache_GetPropertyInfo(o, FCC("what"), FCC("done"), &type, nullptr, nullptr),
            kLMSCacheErrUnknownProperty);
  uint64_t value = 0;
  EXPECT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("avlb"), 8, &value), kLMSCacheErrUnknownProperty);
  EXPECT_EQ(LMSInetFileCache_SetProperty(o, FCC("cach"), FCC("data"), 8, &value), kLMSCacheErrUnknownProperty);
  EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("cach"), FCC("savc"), 8, &value, nullptr), kLMSCacheErrUnknownProperty);
  EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("avlb"), 4, &value, nullptr), kLMSCacheErrWrongSize);
  EXPECT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("clen"), 4, &value), kLMSCacheErrWrongSize);
  EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("mime"), 8, &value, nullptr), kLMSCacheErrNoItem);

  // Items of any type.
  PNRef bytes(HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>("thumb"), 5));
  LMSCacheMetaItemValue item{FCC("thmb"), bytes.get()};
  ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("mdti"), sizeof item, &item), 0);
  LMSCacheMetaItemValue got{FCC("thmb"), nullptr};
  ASSERT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("mdti"), sizeof got, &got, nullptr), 0);
  ASSERT_NE(got.data, nullptr);
  EXPECT_EQ(HostPNDataGetLength(got.data), 5);
  HostPNRelease(got.data);
  got.type = FCC("none");
  EXPECT_EQ(LMSInetFileCache_GetProperty(o, FCC("inet"), FCC("mdti"), sizeof got, &got, nullptr), kLMSCacheErrNoItem);

  // The content length: the first one before any data waits for the data,
  // a later one goes to the file at once.
  ASSERT_EQ(SetLength(o, 10), 0);
  EXPECT_TRUE(o->state.headerDirty);
  ASSERT_EQ(SetLength(o, 12), 0);
  EXPECT_FALSE(o->state.headerDirty);
  WritePattern(o, 0, 12);
  EXPECT_TRUE(Done(o));
}

// The host setting decides whether saved entries reach the table.
TEST_F(FileCache, SavedEntriesFollowTheHostSetting) {
  LMSInetFileCache* o = Open("http://example.com/s.mov");
  auto save = [&](const char* key) {
    PNRef text(HostPNStringCreateWithCString(nullptr, key, kPNStringEncodingASCII));
    PNStringRef k = text.get();
    return LMSInetFileCache_SetProperty(o, FCC("cach"), FCC("savc"), sizeof k, &k);
  };
  lmstest::Host().SetSetting(FCC("kges"), FCC("sprv"), "0");
  ASSERT_EQ(save("http://example.com/page-a"), 0);
  PNRef table(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 0);
  lmstest::Host().SetSetting(FCC("kges"), FCC("sprv"), "1");
  ASSERT_EQ(save("http://example.com/page-a"), 0);
  PNDictionaryRef data = nullptr;
  ASSERT_EQ(LMSInetFileCache_GetProperty(o, FCC("cach"), FCC("data"), sizeof data, &data, nullptr), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(HostPNDictionaryGetCount(data), 1);
  HostPNRelease(data);
}

// Saves a complete file for url, listed under key.
void SaveComplete(FileCache* test, LMSInetFileCache* o, const char* key) {
  uint64_t length = 10;
  ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("inet"), FCC("clen"), 8, &length), 0);
  const std::vector<uint8_t> bytes = Pattern(0, 10);
  const uint64_t zero = 0;
  ASSERT_EQ(LMSInetFileCache_WriteData(o, &zero, 10, bytes.data()), 0);
  PNRef text(HostPNStringCreateWithCString(nullptr, key, kPNStringEncodingASCII));
  PNStringRef k = text.get();
  ASSERT_EQ(LMSInetFileCache_SetProperty(o, FCC("cach"), FCC("savc"), sizeof k, &k), 0);
  (void)test;
}

TEST_F(FileCache, ClearingByHostCutoffAndWithFilesInUse) {
  const char* urls[] = {"http://keep.example/1", "http://Gone.example/2", "http://gone.example/3",
                        "http://gone.example/busy"};
  for (const char* url : urls) {
    LMSInetFileCache* o = Open(url);
    SaveComplete(this, o, url);
    if (std::strstr(url, "busy") == nullptr) Release(o);
  }
  PNRef options(PNNewMutableDictionary());
  PNRef host(HostPNStringCreateWithCString(nullptr, "GONE.example", kPNStringEncodingASCII));
  HostPNDictionaryAddValue(options.mut(), HostPNMakeConstantString("HOSTNAME"), host.get());
  LMSInetFileCache* any = Open("http://other.example/x");
  PNDictionaryRef o = options.get();
  EXPECT_EQ(LMSInetFileCache_SetProperty(any, FCC("cach"), FCC("clea"), sizeof o, &o), int32_t(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(Exists(CachePath(urls[0])));
  EXPECT_FALSE(Exists(CachePath(urls[1])));
  EXPECT_FALSE(Exists(CachePath(urls[2])));
  EXPECT_TRUE(Exists(CachePath(urls[3])));
  PNRef table(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 2);
  EXPECT_NE(HostPNDictionaryGetValue(table.get(), HostPNMakeConstantString("-http://gone.example/busy")), nullptr)
      << "the busy file's entry is disposed, not lost";
  // Once the file is free, a later walk removes it.
  for (LMSInetFileCache* obj : std::set<LMSInetFileCache*>(open_.begin(), open_.end()))
    if (std::strcmp(obj->url, urls[3]) == 0) Release(obj);
  PNDictionaryRef data = nullptr;
  ASSERT_EQ(LMSInetFileCache_GetProperty(any, FCC("cach"), FCC("data"), sizeof data, &data, nullptr), 0);
  EXPECT_EQ(HostPNDictionaryGetCount(data), 1) << "the working table leaves disposed entries out";
  HostPNRelease(data);
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 2) << "a walk without deleting changes nothing";
  LMSInetFileCache_PurgeDisposed();
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1);
  EXPECT_FALSE(Exists(CachePath(urls[3])));

  // A cutoff keeps what was made before it.
  LMSInetFileCache* late = Open("http://late.example/1");
  lmstest::Host().SetManualWallClock(true, HostPNAbsoluteTimeGetCurrent() + 1000);
  PNRef headers = HeaderData({});
  PNDataRef h = headers.get();
  ASSERT_EQ(LMSInetFileCache_SetProperty(late, FCC("inet"), FCC("hedr"), sizeof h, &h), 0);  // made "now"
  SaveComplete(this, late, "http://late.example/1");
  Release(late);
  lmstest::Host().SetManualWallClock(false, 0);
  const double cutoff = HostPNAbsoluteTimeGetCurrent() + 500;
  EXPECT_EQ(LMSInetFileCache_Find(any, &cutoff, nullptr, nullptr, true), 0);
  EXPECT_FALSE(Exists(CachePath("http://late.example/1"))) << "made after the cutoff: cleared";
  EXPECT_TRUE(Exists(CachePath(urls[0]))) << "made before: kept";
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1);
}

TEST_F(FileCache, DeletingEntriesAndTheWholeCache) {
  LMSInetCacheGroup* other = nullptr;
  ASSERT_EQ(LMSInetCacheGroup_New("C:\\OtherCache", &other), 0);
  EXPECT_EQ(LMSInetCacheGroup_DeleteEntry(other, "http://a/b", 10, true), -5405);
  LMSInetCacheGroup_Release(other);

  LMSInetFileCache* busy = Open("http://example.com/busy");
  SaveComplete(this, busy, "http://example.com/busy");
  for (const char* url : {"http://example.com/1", "http://example.com/2"}) {
    LMSInetFileCache* o = Open(url);
    SaveComplete(this, o, url);
    Release(o);
  }
  LMSInetCacheGroup* group = nullptr;
  ASSERT_EQ(LMSInetCacheGroup_GetDefault(&group), 0);
  // An empty URL is a URL, never the whole folder.
  EXPECT_NE(LMSInetCacheGroup_DeleteEntry(group, "", 0, true), 0);
  EXPECT_TRUE(Exists(CachePath("http://example.com/1")));
  // The whole cache: the busy file stays, the rest goes, the first error is told.
  EXPECT_EQ(LMSInetFileCache_DeleteAll(nullptr), int32_t(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(Exists(CachePath("http://example.com/1")));
  EXPECT_FALSE(Exists(CachePath("http://example.com/2")));
  EXPECT_TRUE(Exists(CachePath("http://example.com/busy")));
  PNRef table(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1) << "only the entry whose file is still there";
  Release(busy);
  EXPECT_EQ(LMSInetFileCache_DeleteAll(nullptr), 0);
  // What is left is the table, emptied, and its lock.
  std::set<std::string> left;
  if (DIR* d = opendir(Posix(CacheFolder()).c_str())) {
    while (dirent* e = readdir(d)) left.insert(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(left, (std::set<std::string>{".", "..", "TOC.plist", "TOC.plist.lock"}));
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 0);
  // And the cache works again afterwards.
  LMSInetFileCache* again = Open("http://example.com/1");
  EXPECT_TRUE(Persistent(again));
}

// Temporary files left behind by earlier processes go when a group is made.
TEST_F(FileCache, AGroupSweepsLeftoverTemporaryFiles) {
  char temp[kLMSPathSize];
  const std::string folder = CacheFolder();
  ASSERT_EQ(LMSCacheTempFolderPath(folder.c_str(), true, temp), 0);
  const std::string left = std::string(temp) + "\\LM1-1-00000000-left";
  const std::string held = std::string(temp) + "\\LM1-1-00000000-held";
  for (const std::string& p : {left, held}) ASSERT_EQ(LMSCreatePathItem(p.c_str(), kLMSMakeFile), 0);
  LMSFileRecord keep;
  ASSERT_EQ(LMSFileRecord_Init(&keep), 0);
  ASSERT_EQ(LMSFileRecord_Open(&keep, held.c_str(), kLMSFileRead, false), 0);
  Open("http://example.com/first");  // makes the default group
  EXPECT_FALSE(Exists(left));
  EXPECT_TRUE(Exists(held));
  LMSFileRecord_Dispose(&keep);
}

}  // namespace
