// The small routines of the HTTP data handler: alias records to relative
// URLs, MIME types by extension from the registry, and extension atoms of
// data references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "inet/alias_url.h"
#include "inet/dataref_extensions.h"
#include "inet/mime_from_extension.h"
#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

namespace {

// An alias record: the two level counts, then the tagged items.
struct Item {
  uint16_t tag;
  std::string data;
};
std::vector<uint8_t> Alias(int16_t from, int16_t to, const std::vector<Item>& items, size_t padTo = 0) {
  std::vector<uint8_t> r(150, 0);
  r[130] = uint8_t(uint16_t(from) >> 8);
  r[131] = uint8_t(from);
  r[132] = uint8_t(uint16_t(to) >> 8);
  r[133] = uint8_t(to);
  for (const Item& item : items) {
    r.push_back(uint8_t(item.tag >> 8));
    r.push_back(uint8_t(item.tag));
    r.push_back(uint8_t(item.data.size() >> 8));
    r.push_back(uint8_t(item.data.size()));
    r.insert(r.end(), item.data.begin(), item.data.end());
    if (item.data.size() % 2) r.push_back(0);
  }
  r.push_back(0xFF);
  r.push_back(0xFF);
  r.push_back(0);
  r.push_back(0);
  if (r.size() < padTo) r.resize(padTo, 0);
  return r;
}

class HTTPDHSupport : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST_F(HTTPDHSupport, AliasRecordsBecomeURLsRelativeToTheMovie) {
  const std::string base = "http://h/a/b/m.mov";
  const std::string path = "Disk:Movies:Clips:a b.mov";
  struct Row {
    const char* name;
    std::vector<uint8_t> record;
    LMSErr result;
    std::string url;
  };
  std::vector<Item> many;
  for (int i = 0; i < 10; ++i) many.push_back({7, "x"});
  many.push_back({2, path});
  const Row rows[] = {
      {"two levels", Alias(1, 2, {{2, path}}), 0, "http://h/a/b/Clips/a%20b.mov"},
      {"three levels up", Alias(3, 2, {{2, path}}), 0, "http://h/a/b/../../Clips/a%20b.mov"},
      {"after an odd item", Alias(1, 1, {{9, "odd"}, {2, path}}), 0, "http://h/a/b/a%20b.mov"},
      {"escapes", Alias(1, 1, {{2, "D:f%\x80+@_*-.9"}}), 0, "http://h/a/b/f%25%80+@_*-.9"},
      {"the end tag first", Alias(1, 1, {}), kErrParam, ""},
      {"the path as the 11th item", Alias(1, 1, many), kErrParam, ""},
      {"levels to below 0", Alias(1, -1, {{2, path}}), -43, ""},
      {"levels from below 1", Alias(0, 1, {{2, path}}), kErrParam, ""},
      {"levels to of 0", Alias(1, 0, {{2, path}}), kErrParam, ""},
      {"more levels than the path has", Alias(1, 5, {{2, path}}), kErrParam, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> record = row.record;
    if (record.size() < 156) record.resize(156, 0);
    Handle h = HostHandleFromBytes(record.data(), record.size());
    char* url = nullptr;
    EXPECT_EQ(AliasToRelativeURL(&url, h, base.c_str()), row.result);
    if (row.result == 0) {
      ASSERT_NE(url, nullptr);
      EXPECT_EQ(std::string(url), row.url);
    } else {
      EXPECT_EQ(url, nullptr);
    }
    HostFreePointer(url);
    HostFreeHandle(h);
  }
  // Too short a record; an item whose length runs past the end.
  std::vector<uint8_t> shortRecord(155, 0);
  Handle h = HostHandleFromBytes(shortRecord.data(), shortRecord.size());
  char* url = nullptr;
  EXPECT_EQ(AliasToRelativeURL(&url, h, base.c_str()), kErrParam);
  HostFreeHandle(h);
  std::vector<uint8_t> cut = Alias(1, 1, {{2, path}});
  cut.resize(150 + 4 + path.size() - 3);
  uint32_t length = 9;
  EXPECT_EQ(AliasFindTaggedData(2, cut.data(), uint32_t(cut.size()), &length), nullptr);
  EXPECT_EQ(length, 0u);
  FourCC type = 0;
  SetUnknownFileType(&type);
  EXPECT_EQ(type, FCC("????"));
}

TEST_F(HTTPDHSupport, MIMETypesComeFromTheRegistryByExtension) {
  auto set = [](const std::string& key, const std::string& value, DWORD type = REG_SZ) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Content Type", 0, type, reinterpret_cast<const BYTE*>(value.data()),
                             DWORD(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  };
  set(".", std::string("dot/type") + '\0');
  set(".long", std::string(254, 'a') + '\0');  // 255 bytes
  set(".full", std::string(256, 'b'));
  set(".bin", std::string("bin/x\0junk", 10), REG_BINARY);
  HKEY k = nullptr;
  RegCreateKeyExA(HKEY_CLASSES_ROOT, ".novalue", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  RegCloseKey(k);
  set(".y", std::string("should/not") + '\0');
  struct Row {
    const char* name;
    std::string expected;
  };
  const Row rows[] = {
      {"a.b.mov", "video/quicktime"},  // the last extension, from the root's seed
      {"CLIP.MOV", "video/quicktime"},  // keys ignore case
      {"movie", ""},
      {"movie.", "dot/type"},
      {"x.novalue", ""},
      {"x.long", std::string(254, 'a')},
      {"x.full", ""},  // 256 bytes do not fit
      {"x.bin", "bin/x"},
      {".x\\..\\y", ""},  // never another key
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char type[kInetDHMIMESize];
    std::memset(type, 'z', sizeof type);
    InetDHMIMEFromExtension(row.name, type);
    EXPECT_EQ(std::string(type), row.expected);
  }
}

TEST_F(HTTPDHSupport, ExtensionAtomsAreReadOnlyWithinTheirBytes) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto atom = [&](const char* type, const std::string& payload) {
    return be32(uint32_t(8 + payload.size())) + std::string(type, 4) + payload;
  };
  const std::string all = atom("cach", be32(1)) + atom("chok", be32(2) + be32(5000)) + atom("mime", "\x03" "a/b");
  DataRefExtensions e;
  ParseDataRefExtensions(reinterpret_cast<const uint8_t*>(all.data()), all.size(), 0, &e);
  EXPECT_TRUE(e.notPersistent);
  EXPECT_TRUE(e.chokeSet);
  EXPECT_EQ(e.chokeRate, 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.mime + 1), e.mime[0]), "a/b");
  // Only one type.
  ParseDataRefExtensions(reinterpret_cast<const uint8_t*>(all.data()), all.size(), FCC("mime"), &e);
  EXPECT_FALSE(e.notPersistent);
  EXPECT_FALSE(e.chokeSet);
  EXPECT_TRUE(e.mimeSet);
  // Every cut of the bytes is read without going past them (ASan checks).
  for (size_t n = 0; n <= all.size(); ++n) {
    std::vector<uint8_t> exact(all.begin(), all.begin() + long(n));
    ParseDataRefExtensions(exact.data(), exact.size(), 0, &e);
  }
  ParseDataRefExtensions(nullptr, 0, 0, &e);
  EXPECT_FALSE(e.mimeSet);
}

}  // namespace
