// The bytes of a cache data file, its freshness rules, the size
// preference and the table of contents, each read as hostile input.
#include "inet/cache_file_format.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/prefs.h"
#include "inet/cache_freshness.h"
#include "inet/cache_naming.h"
#include "inet/cache_toc.h"
#include "inet/cstr_helpers.h"
#include "inet/plinth_ref.h"
#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CacheFormat : public ::testing::Test {
 protected:
  std::string Posix(const std::string& windowsPath) {
    char out[4096];
    EXPECT_TRUE(LMSWin_MapPath(windowsPath.c_str(), out, sizeof out));
    return out;
  }
  void WriteBytes(const char* path, const Bytes& bytes) {
    std::ofstream(Posix(path), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Reads the header of a file holding the bytes.
  int32_t HeaderOf(const Bytes& bytes, LMSCacheFileHeader* header) {
    WriteBytes("C:\\h.lmch", bytes);
    LMSFileRecord file;
    EXPECT_EQ(LMSFileRecord_Init(&file), 0);
    EXPECT_EQ(LMSFileRecord_Open(&file, "C:\\h.lmch", kLMSFileRead, false), 0);
    const int32_t err = LMSCacheFileHeader_Read(&file, false, header);
    LMSFileRecord_Dispose(&file);
    return err;
  }
  lmstest::HostEnvironment env_;
};

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, uint32_t(v >> 32));
  Put32(b, at + 4, uint32_t(v));
}

// A well-formed file image: header, a metadata block of `meta` bytes, and
// `content` content bytes.
Bytes Image(uint32_t meta = 40, uint32_t content = 10) {
  Bytes b(80 + meta + content, 0);
  Put32(b, 0, 80);
  Put32(b, 4, FCC("lmch"));
  Put32(b, 8, 3);
  Put32(b, 12, 3);
  Put32(b, 20, FCC("http"));
  Put64(b, 24, 80);
  Put64(b, 32, meta);
  Put64(b, 40, 80 + meta);
  Put64(b, 48, content);
  return b;
}

TEST_F(CacheFormat, TheHeaderHasItsFixedBytes) {
  LMSCacheFileHeader header;
  LMSCacheFileHeader_Init(FCC("http"), &header);
  EXPECT_NEAR(header.creationTime, HostPNAbsoluteTimeGetCurrent(), 5.0);
  header.creationTime = 123.5;
  header.expiryTime = -1.0;
  header.contentLength = 0x0102030405060708ull;
  uint8_t bytes[80];
  LMSCacheFileHeader_Encode(&header, bytes);
  const uint8_t expected[80] = {
      0, 0, 0, 80, 'l', 'm', 'c', 'h', 0, 0, 0, 3, 0, 0, 0, 3,            // size, magic, versions
      0, 0, 0, 0, 'h', 't', 't', 'p',                                      // reserved, kind
      0, 0, 0, 0, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0,                     // metadata offset and length
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8,  // data offset, content length
      0, 0, 0, 0, 0, 0xE0, 0x5E, 0x40,                                     // 123.5, little-endian
      0, 0, 0, 0, 0, 0, 0xF0, 0xBF,                                        // -1.0, little-endian
      0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes, bytes + 80), Bytes(expected, expected + 80));
  LMSCacheFileHeader back;
  LMSCacheFileHeader_Decode(bytes, &back);
  EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);
  EXPECT_EQ(LMSCacheFileHeader_Check(&back, 80), 0) << "nothing placed yet";

  // Written and read through a file.
  LMSFileRecord file;
  ASSERT_EQ(LMSFileRecord_Init(&file), 0);
  ASSERT_EQ(LMSFileRecord_Open(&file, "C:\\w.lmch", kLMSFileReadWrite, false), 0);
  const uint64_t zero = 0;
  ASSERT_EQ(LMSCacheFileHeader_Write(&file, &zero, &header), 0);
  LMSCacheFileHeader read;
  ASSERT_EQ(LMSCacheFileHeader_Read(&file, false, &read), 0);
  EXPECT_EQ(read.contentLength, header.contentLength);
  EXPECT_TRUE(LMSCacheFileHeader_IsExpired(&read));
  read.expiryTime = 0.0;
  EXPECT_FALSE(LMSCacheFileHeader_IsExpired(&read));
  read.expiryTime = HostPNAbsoluteTimeGetCurrent() + 100;
  EXPECT_FALSE(LMSCacheFileHeader_IsExpired(&read));
  lmstest::Host().SetManualWallClock(true, read.expiryTime + 1);
  EXPECT_TRUE(LMSCacheFileHeader_IsExpired(&read));
  lmstest::Host().SetManualWallClock(false, 0);
  LMSFileRecord_Dispose(&file);
}

TEST_F(CacheFormat, DamagedHeadersAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t result;
  };
  auto with = [](auto edit) {
    Bytes b = Image();
    edit(b);
    return b;
  };
  const Case cases[] = {
      {"well formed", Image(), 0},
      {"empty file", Bytes(), kLMSCacheErrEmpty},
      {"79 bytes", Bytes(79, 0), kLMSCacheErrBadFormat},
      {"bad magic", with([](Bytes& b) { b[4] = 'X'; }), kLMSCacheErrBadFormat},
      {"header size 79", with([](Bytes& b) { Put32(b, 0, 79); }), kLMSCacheErrBadFormat},
      {"header size beyond the file", with([](Bytes& b) { Put32(b, 0, 4000); }), kLMSCacheErrBadFormat},
      {"version 2", with([](Bytes& b) { Put32(b, 8, 2); }), kLMSCacheErrBadFormat},
      {"compatible version 4", with([](Bytes& b) { Put32(b, 12, 4); }), kLMSCacheErrBadFormat},
      {"version 4, compatible 3", with([](Bytes& b) { Put32(b, 8, 4); }), 0},
      {"metadata length 7", with([](Bytes& b) { Put64(b, 32, 7); }), kLMSCacheErrBadFormat},
      {"metadata past the end", with([](Bytes& b) { Put64(b, 32, 4000); Put64(b, 40, 4080); }), kLMSCacheErrBadFormat},
      {"metadata inside the header", with([](Bytes& b) { Put64(b, 24, 40); }), kLMSCacheErrBadFormat},
      {"metadata offset wraps", with([](Bytes& b) { Put64(b, 24, ~uint64_t(0) - 8); }), kLMSCacheErrBadFormat},
      {"data before the metadata's end", with([](Bytes& b) { Put64(b, 40, 100); }), kLMSCacheErrBadFormat},
      {"data past the end", with([](Bytes& b) { Put64(b, 40, 4000); }), kLMSCacheErrBadFormat},
      {"data unplaced with metadata", with([](Bytes& b) { Put64(b, 40, ~uint64_t(0)); }), kLMSCacheErrBadFormat},
      {"data placed without metadata", with([](Bytes& b) { Put64(b, 32, 0); }), kLMSCacheErrBadFormat},
      {"creation time not a number",
       with([](Bytes& b) { const double nan = std::nan(""); std::memcpy(b.data() + 56, &nan, 8); }),
       kLMSCacheErrBadFormat},
      {"expiry infinite",
       with([](Bytes& b) { const double inf = INFINITY; std::memcpy(b.data() + 64, &inf, 8); }),
       kLMSCacheErrBadFormat},
  };
  for (const Case& c : cases) {
    LMSCacheFileHeader header;
    EXPECT_EQ(HeaderOf(c.bytes, &header), c.result) << c.what;
  }
  // The header is copied out on failure only when asked.
  WriteBytes("C:\\h.lmch", with([](Bytes& b) { Put32(b, 8, 2); }));
  LMSFileRecord file;
  ASSERT_EQ(LMSFileRecord_Init(&file), 0);
  ASSERT_EQ(LMSFileRecord_Open(&file, "C:\\h.lmch", kLMSFileRead, false), 0);
  LMSCacheFileHeader header{};
  EXPECT_EQ(LMSCacheFileHeader_Read(&file, false, &header), kLMSCacheErrBadFormat);
  EXPECT_EQ(header.version, 0u);
  EXPECT_EQ(LMSCacheFileHeader_Read(&file, true, &header), kLMSCacheErrBadFormat);
  EXPECT_EQ(header.version, 2u);
  LMSFileRecord_Dispose(&file);
}

TEST_F(CacheFormat, MetadataBlocksAreBoundedAndCheckedBeforeUse) {
  HostAtomContainer meta = nullptr;
  const char* url = "http://user:***@Example.com:8080/Path/File.mov?Q=1";
  ASSERT_EQ(LMSCacheFileMeta_New(url, uint32_t(strlen(url)), &meta), 0);
  ASSERT_EQ(LMSCacheFileMeta_SetItem(meta, FCC("mime"), 9, "video/mp4"), 0);
  ASSERT_EQ(LMSCacheFileMeta_SetItem(meta, FCC("mime"), 10, "video/mpeg"), 0) << "replaced";
  struct Case {
    const char* url;
    bool match;
  } cases[] = {
      {"http://user:***@Example.com:8080/Path/File.mov?Q=1", true},
      {"HTTP://user:***@EXAMPLE.COM:8080/Path/File.mov?Q=1", true},  // scheme and host ignore case
      {"http://user:***@example.com:8080/path/file.mov?q=1", false},  // the rest does not
      {"http://USER:***@example.com:8080/Path/File.mov?Q=1", false},
      {"http://user:***@Example.com:8080/Path/File.mov?Q=2", false},
      {"http://user:***@Example.com:8080/Path/File.mov", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LMSCacheFileMeta_MatchesURL(meta, c.url, uint32_t(strlen(c.url))), c.match) << c.url;

  LMSFileRecord file;
  ASSERT_EQ(LMSFileRecord_Init(&file), 0);
  ASSERT_EQ(LMSFileRecord_Open(&file, "C:\\m.lmch", kLMSFileReadWrite, false), 0);
  const uint64_t offset = 80;
  const uint64_t small = 20;
  uint64_t written = 0;
  EXPECT_EQ(LMSCacheFileMeta_Write(&file, &offset, &small, &written, meta), kLMSCacheErrNoRoom);
  ASSERT_EQ(LMSCacheFileMeta_Write(&file, &offset, nullptr, &written, meta), 0);
  EXPECT_EQ(written, HostHandleSize(meta) + 8);
  HostAtomContainer back = nullptr;
  ASSERT_EQ(LMSCacheFileMeta_Read(&file, &offset, &written, &back), 0);
  EXPECT_TRUE(LMSCacheFileMeta_MatchesURL(back, url, uint32_t(strlen(url))));
  char* mime = nullptr;
  ASSERT_EQ(LMSCacheFileMeta_CopyItemCString(back, FCC("mime"), &mime), 0);
  EXPECT_STREQ(mime, "video/mpeg");
  CStr_Free(mime);
  PNDataRef data = nullptr;
  ASSERT_EQ(LMSCacheFileMeta_CopyItemData(back, FCC("vers"), &data), 0);
  EXPECT_EQ(HostPNDataGetLength(data), 4);
  HostPNRelease(data);
  EXPECT_EQ(LMSCacheFileMeta_CopyItemData(back, FCC("hedr"), &data), kLMSCacheErrNoItem);
  EXPECT_EQ(LMSCacheFileMeta_CopyItemCString(back, FCC("hedr"), &mime), kLMSCacheErrNoItem);
  HostDisposeAtomContainer(back);
  // A limit below the block is refused.
  const uint64_t tight = written - 1;
  EXPECT_EQ(LMSCacheFileMeta_Read(&file, &offset, &tight, &back), kLMSCacheErrBadFormat);
  LMSFileRecord_Dispose(&file);

  // Block heads: type, a length below 8 (its payload would underflow), a
  // length past the file or the limit.
  struct Head {
    const char* what;
    uint32_t length;
    FourCC type;
    uint64_t fileSize;
    uint64_t limit;
    int32_t result;
  } heads[] = {
      {"fits", 100, FCC("meta"), 180, 0, 0},
      {"wrong type", 100, FCC("mets"), 180, 0, kLMSCacheErrBadFormat},
      {"length 7", 7, FCC("meta"), 180, 0, kLMSCacheErrBadFormat},
      {"length 0", 0, FCC("meta"), 180, 0, kLMSCacheErrBadFormat},
      {"past the file", 101, FCC("meta"), 180, 0, kLMSCacheErrBadFormat},
      {"past the limit", 100, FCC("meta"), 1000, 99, kLMSCacheErrBadFormat},
      {"offset past the file", 8, FCC("meta"), 40, 0, kLMSCacheErrBadFormat},
  };
  for (const Head& h : heads) {
    Bytes head(8);
    Put32(head, 0, h.length);
    Put32(head, 4, h.type);
    uint32_t payload = 0;
    EXPECT_EQ(LMSCacheFileMeta_CheckHead(head.data(), 80, h.fileSize, &h.limit, &payload), h.result) << h.what;
  }
  // Payload bytes that are no container, and a 'url ' of no bytes.
  HostAtomContainer bad = nullptr;
  const Bytes junk(40, 0x41);
  EXPECT_EQ(LMSCacheFileMeta_FromBytes(junk.data(), junk.size(), &bad), kLMSCacheErrBadFormat);
  EXPECT_EQ(bad, nullptr);
  HostAtomContainer empty = nullptr;
  ASSERT_EQ(HostNewAtomContainer(&empty), 0);
  ASSERT_EQ(HostAtomInsertChild(empty, 0, FCC("url "), 0, 1, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(LMSCacheFileMeta_MatchesURL(empty, "", 0));
  HostDisposeAtomContainer(empty);
  HostDisposeAtomContainer(meta);
}

TEST_F(CacheFormat, ContentReadsReportShortReadsAndRefuseWrappingPlaces) {
  LMSFileRecord file;
  ASSERT_EQ(LMSFileRecord_Init(&file), 0);
  ASSERT_EQ(LMSFileRecord_Open(&file, "C:\\d.lmch", kLMSFileReadWrite, false), 0);
  LMSCacheFileHeader header;
  LMSCacheFileHeader_Init(FCC("http"), &header);
  char buf[16];
  uint32_t got = 9;
  uint64_t position = 0;
  EXPECT_EQ(LMSCacheFile_ReadData(&file, &header, &position, 4, buf, &got), kLMSCacheErrNotThere) << "nothing placed";
  header.dataOffset = 120;
  ASSERT_EQ(LMSCacheFile_WriteData(&file, &header, &position, 10, "0123456789"), 0);
  position = 6;
  EXPECT_EQ(LMSCacheFile_ReadData(&file, &header, &position, 4, buf, &got), 0);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(LMSCacheFile_ReadData(&file, &header, &position, 8, buf, &got), kLMSCacheErrNotThere);
  EXPECT_EQ(got, 4u) << "short, and said so";
  position = ~uint64_t(0) - 50;
  EXPECT_EQ(LMSCacheFile_ReadData(&file, &header, &position, 4, buf, &got), kErrParam);
  EXPECT_EQ(LMSCacheFile_WriteData(&file, &header, &position, 4, "abcd"), kErrParam);
  LMSFileRecord_Dispose(&file);
}

// The six-key dictionary the transport hands on, built from given texts.
PNRef Headers(std::initializer_list<std::pair<const char*, std::string>> given) {
  PNRef headers(PNNewMutableDictionary());
  for (const char* key : {"Pragma", "Cache-Control", "Expires", "Last-Modified", "Date", "Age"}) {
    std::string text;
    for (const auto& [k, v] : given)
      if (std::strcmp(k, key) == 0) text = v;
    PNRef value(HostPNStringCreateWithCString(nullptr, text.c_str(), kPNStringEncodingASCII));
    HostPNDictionaryAddValue(headers.mut(), HostPNMakeConstantString(key), value.get());
  }
  return headers;
}

// An HTTP date for an absolute time.
std::string Date(double at) {
  const time_t t = time_t(at + 978307200.0);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST_F(CacheFormat, FreshnessFromTheCachingHeaders) {
  const double now = 700000000;  // a whole second
  struct Case {
    const char* what;
    PNRef headers;
    bool result;
    double expiry;
  };
  Case cases[] = {
      {"no freshness headers at all", Headers({}), false, 0.0},
      {"blank headers count as absent", Headers({{"Expires", "  "}, {"Date", " "}, {"Cache-Control", ""}}), false, 0.0},
      {"Pragma no-cache", Headers({{"Pragma", "No-Cache"}, {"Expires", Date(now + 3600)}}), true, -1.0},
      {"no-store", Headers({{"Cache-Control", "private, no-store"}}), true, -1.0},
      {"max-age 0", Headers({{"Cache-Control", "max-age=0"}}), true, -1.0},
      {"max-age not a number", Headers({{"Cache-Control", "max-age=soon"}}), true, -1.0},
      {"max-age from Date", Headers({{"Cache-Control", "private, max-age=60"}, {"Date", Date(now - 10)}}), true,
       now - 10 + 60},
      {"max-age without Date", Headers({{"Cache-Control", "max-age=60"}}), true, now + 60},
      {"max-age and Age", Headers({{"Cache-Control", "max-age=60"}, {"Age", "30"}}), true, now - 30 + 60},
      {"negative Age", Headers({{"Cache-Control", "max-age=60"}, {"Age", "-30"}}), true, now + 60},
      {"Date in the future", Headers({{"Cache-Control", "max-age=60"}, {"Date", Date(now + 500)}}), true, now + 60},
      {"Date not a date", Headers({{"Cache-Control", "max-age=60"}, {"Date", "yesterday"}}), true, now + 60},
      {"max-age wins over Expires", Headers({{"Cache-Control", "max-age=60"}, {"Expires", Date(now + 3600)}}), true,
       now + 60},
      {"Expires ahead", Headers({{"Expires", Date(now + 3600)}}), true, now + 3600},
      {"Expires past", Headers({{"Expires", Date(now - 3600)}}), true, -1.0},
      {"Expires not a date", Headers({{"Expires", "0"}}), true, -1.0},
      {"only Last-Modified", Headers({{"Last-Modified", Date(now - 10 * 86400)}}), true, now + 86400},
      {"Last-Modified in the future", Headers({{"Last-Modified", Date(now + 100)}}), true, -1.0},
      {"Last-Modified not a date", Headers({{"Last-Modified", "long ago"}}), false, 0.0},
  };
  for (Case& c : cases) {
    double expiry = 12345;
    EXPECT_EQ(LMSCacheExpiry_FromHeaders(c.headers.get(), now, &expiry), c.result) << c.what;
    EXPECT_EQ(expiry, c.result ? c.expiry : 12345) << c.what;
  }
  // From the property-list data the transport stores.
  PNRef xml(HostPNPropertyListCreateXMLData(nullptr, cases[7].headers.get()));
  double expiry = 0;
  EXPECT_TRUE(LMSCacheExpiry_FromHeaderData(xml.get(), now, &expiry));
  EXPECT_EQ(expiry, now + 60);
  const char junk[] = "not a property list";
  PNRef bad(HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(junk), sizeof junk));
  expiry = 5;
  EXPECT_FALSE(LMSCacheExpiry_FromHeaderData(bad.get(), now, &expiry));
  EXPECT_EQ(expiry, 0.0);
}

TEST_F(CacheFormat, TheSizePreferenceIn64Bits) {
  lmstest::Host().ClearPreferences();
  uint64_t max = 7;
  EXPECT_TRUE(LMSCacheSizePrefs_Get(false, &max));
  EXPECT_EQ(max, 7u) << "missing: left alone";
  EXPECT_FALSE(LMSCacheSizePrefs_IsCacheDisabled());
  EXPECT_TRUE(LMSCacheSizePrefs_Get(true, &max));
  EXPECT_EQ(max, kLMSCacheDefaultBytes);
  LMSCacheSizePrefs stored{};
  int32_t size = 0;
  ASSERT_TRUE(ReadPreferenceRecord(kLMSCacheSizePrefType, &stored, sizeof stored, &size));
  EXPECT_EQ(size, 8);
  EXPECT_EQ(stored.maxDiskSpaceMiB, 100u);
  EXPECT_EQ(stored.flags, 0);

  struct Case {
    uint32_t mib;
    uint8_t flags;
    int32_t size;
    bool enabled;
    uint64_t max;
    bool disabled;
  } cases[] = {
      {4096, 0, 8, true, uint64_t(4096) << 20, false},  // not 0: the product is 64-bit
      {50, 1, 8, false, uint64_t(50) << 20, true},
      {0, 0, 8, true, 0, true},
      {70, 1, 4, true, uint64_t(70) << 20, false},  // no flags byte
      {70, 1, 3, true, 99, false},                  // too short: absent
  };
  for (const Case& c : cases) {
    const LMSCacheSizePrefs prefs{c.mib, c.flags, {0, 0, 0}};
    ASSERT_EQ(WritePreferenceRecord(kLMSCacheSizePrefType, &prefs, c.size), 0);
    max = 99;
    EXPECT_EQ(LMSCacheSizePrefs_Get(false, &max), c.enabled) << c.mib << "/" << c.size;
    EXPECT_EQ(max, c.max) << c.mib << "/" << c.size;
    EXPECT_EQ(LMSCacheSizePrefs_IsCacheDisabled(), c.disabled) << c.mib << "/" << c.size;
  }
}

std::string Entry(PNDictionaryRef table, const char* key) {
  PNTypeRef value = HostPNDictionaryGetValue(table, HostPNMakeConstantString(key));
  if (!PNIsString(value)) return "<none>";
  char* text = nullptr;
  CStr_NewFromPNString(value, &text);
  std::string out = text ? text : "<not ascii>";
  CStr_Free(text);
  return out;
}

TEST_F(CacheFormat, TableOfContentsUpdates) {
  PNRef table(LMSInetCacheTOC_Copy());
  ASSERT_TRUE(table);
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 0) << "no table yet";
  LMSInetCacheTOC_SetValue("http://a/1", "http://a/1");
  LMSInetCacheTOC_SetValue("http://a/2", "http://a/1");
  LMSInetCacheTOC_SetValue("http://b/3", "http://b/3");
  LMSInetCacheTOC_SetValue("http://u:secret@c/4", "http://u:secret@c/4");
  LMSInetCacheTOC_SetValue("-http://x", "http://x");  // the disposed marker is not a key
  LMSInetCacheTOC_SetValue(nullptr, "http://x");
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 4);
  EXPECT_EQ(Entry(table.get(), "http://u:***@c/4"), "http://u:***@c/4") << "no password on disk";

  LMSInetCacheTOC_MarkDisposed("http://b/3");
  LMSInetCacheTOC_SetValue("http://b/3", "http://b/new");
  LMSInetCacheTOC_MarkDisposed("http://b/3");  // its disposed form exists: the key stays
  LMSInetCacheTOC_MarkDisposed("http://none");
  LMSInetCacheTOC_MarkDisposed(nullptr);
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(Entry(table.get(), "-http://b/3"), "http://b/3");
  EXPECT_EQ(Entry(table.get(), "http://b/3"), "http://b/new");

  // Removal by key and, when asked, by value; a shrinking table reads back.
  LMSInetCacheTOC_Remove("http://a/1", true);
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(Entry(table.get(), "http://a/1"), "<none>");
  EXPECT_EQ(Entry(table.get(), "http://a/2"), "<none>") << "its value was the key";
  PNRef keys(PNNewMutableArray());
  for (const char* k : {"http://b/3", "http://u:secret@c/4"}) {
    PNRef s(HostPNStringCreateWithCString(nullptr, k, kPNStringEncodingASCII));
    HostPNArrayAppendValue(keys.mut(), s.get());
  }
  LMSInetCacheTOC_RemoveKeys(keys.get(), false);
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1);
  EXPECT_EQ(Entry(table.get(), "-http://b/3"), "http://b/3");
  LMSInetCacheTOC_Clear();
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 0);

  // No password ever reached the folder.
  char folder[kLMSPathSize];
  ASSERT_EQ(LMSCacheFolderPath(false, folder), 0);
  std::ifstream in(Posix(std::string(folder) + "\\TOC.plist"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("secret"), std::string::npos);
}

TEST_F(CacheFormat, TablesStayReadableWhateverTheyHold) {
  char folder[kLMSPathSize];
  ASSERT_EQ(LMSCacheFolderPath(true, folder), 0);
  const std::string toc = Posix(std::string(folder) + "\\TOC.plist");
  // Text that is no dictionary is replaced by an empty table at the next update.
  std::ofstream(toc) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
  LMSInetCacheTOC_SetValue("http://a/1", "http://a/1");
  PNRef table(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1);
  // A table too large to read is left as it is: the update is dropped.
  { std::ofstream big(toc); big << std::string(kLMSCacheTOCMaxRead + 1, ' '); }
  LMSInetCacheTOC_SetValue("http://a/2", "http://a/2");
  struct stat st;
  ASSERT_EQ(stat(toc.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kLMSCacheTOCMaxRead + 1);
  EXPECT_EQ(LMSInetCacheTOC_Copy(), nullptr);

  // A table over its budget loses its oldest saved entries, not all of them,
  // and keeps its disposed ones.
  PNRef many(PNNewMutableDictionary());
  LMSCacheTOCDict_SetValue(many.mut(), "http://old/0", "http://old/0");
  LMSCacheTOCDict_MarkDisposed(many.mut(), "http://old/0");
  for (int i = 0; i < 2000; ++i) {
    const std::string url = "http://example.com/entry/" + std::to_string(i);
    LMSCacheTOCDict_SetValue(many.mut(), url.c_str(), url.c_str());
  }
  LMSCacheTOCDict_SetValue(many.mut(), "http://example.com/entry/0", "http://example.com/entry/0");  // saved again
  PNRef full(LMSCacheTOCDict_Serialize(many.mut(), SIZE_MAX));
  const size_t budget = size_t(HostPNDataGetLength(full.get())) / 2;
  PNRef data(LMSCacheTOCDict_Serialize(many.mut(), budget));
  ASSERT_TRUE(data);
  EXPECT_LE(size_t(HostPNDataGetLength(data.get())), budget);
  PNRef pruned(LMSCacheTOCDict_Parse(HostPNDataGetBytePtr(data.get()), size_t(HostPNDataGetLength(data.get()))));
  const PNIndex kept = HostPNDictionaryGetCount(pruned.get());
  EXPECT_GT(kept, 900);
  EXPECT_LT(kept, 1100);
  EXPECT_EQ(Entry(pruned.get(), "-http://old/0"), "http://old/0");
  EXPECT_EQ(Entry(pruned.get(), "http://example.com/entry/0"), "http://example.com/entry/0") << "newest";
  EXPECT_EQ(Entry(pruned.get(), "http://example.com/entry/1"), "<none>") << "oldest";
  EXPECT_EQ(Entry(pruned.get(), "http://example.com/entry/1999"), "http://example.com/entry/1999");
}

}  // namespace
