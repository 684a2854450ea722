// The cache component: its selectors, instances sharing one cache file
// object, clearing, properties, and the streaming API's cache flush.
#include "inet/cache_component.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "core/transport_settings.h"
#include "inet/cache_toc.h"
#include "inet/inet_file_cache.h"
#include "tests/inet/cache_test_support.h"
#include "tests/support/host_env.h"

namespace {

using namespace cachetest;

// Drives the cache component through the host's component calls and checks the answers against the
// files on disk and the cache table. Each test starts with an empty registry and puts the
// component in it, either through Register or by loading the library, before OpenOne can find it.
// Instances opened that way are kept in open_, so that TearDown can close the leftovers and then
// demand that the host counts none open. ObjectOf looks behind the selectors to show when two
// instances share one cache object.
class CacheComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
  }
  // Unregistering comes last, after the instances are closed. The count must then be 0, so an
  // instance that was opened without going through open_ and left open fails the test too.
  void TearDown() override {
    for (ComponentInstance ci : open_) EXPECT_EQ(HostCloseComponent(ci), 0);
    EXPECT_EQ(host_->OpenInstanceCount(), 0);
    host_->UnregisterAll();
  }
  void Register() {
    ComponentDescription d{kCacheComponentType, kCacheComponentSubType, FCC("nrwl"), 0, 0};
    ASSERT_NE(host_->RegisterComponent(&d, &LMCacheComponent_ComponentDispatch, "HTTP cache", 0x10003), 0u);
  }
  // The instance enters open_ before its URL is set, so it is still closed at the end when SetURL
  // fails. A null url leaves it without one, which some tests need.
  ComponentInstance OpenOne(const char* url = nullptr) {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kCacheComponentType, kCacheComponentSubType, &ci), 0);
    open_.insert(ci);
    if (url) {
      EXPECT_EQ(SetURL(ci, url), 0);
    }
    return ci;
  }
  // Leaves open_ first; otherwise TearDown would close the same instance again.
  void Close(ComponentInstance ci) {
    open_.erase(ci);
    EXPECT_EQ(HostCloseComponent(ci), 0);
  }
  // The size passed includes the terminating NUL, which the component requires: a 24-character URL
  // goes in as 25 bytes.
  static ComponentResult SetURL(ComponentInstance ci, const char* url) {
    return CallComponentSelector(ci, kComponentSetPropertySelect, FCC("inet"), FCC("url "),
                                 uint32_t(std::strlen(url) + 1), url);
  }
  // The offset is passed by address, here that of the by-value parameter, so the caller's own
  // value cannot change.
  static ComponentResult Write(ComponentInstance ci, uint64_t at, const std::string& bytes) {
    return CacheComponentWriteData(ci, &at, uint32_t(bytes.size()), bytes.data());
  }
  static ComponentResult Info(ComponentInstance ci, FourCC cls, FourCC id, FourCC* type, uint32_t* size,
                              uint32_t* flags) {
    return CallComponentSelector(ci, kComponentGetPropertyInfoSelect, cls, id, type, size, flags);
  }
  static LMSInetFileCache* ObjectOf(ComponentInstance ci) {
    // Mirrors the start of the component's instance storage. Order and types of the fields must
    // match the component's own record, or object is read from the wrong place.
    struct Record {
      ComponentRecordHeader h;
      FourCC kind;
      char* url;
      LMSInetFileCache* object;
      uint8_t saved;
    };
    return static_cast<Record*>(HostGetInstanceStorage(ci))->object;
  }

  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
  std::set<ComponentInstance> open_;
};

TEST_F(CacheComponent, SelectorsCanDoAndVersion) {
  Register();
  ComponentInstance ci = OpenOne();
  EXPECT_EQ(ComponentVersion(ci), kCacheComponentVersion);
  for (int16_t s : {-1, -2, -3, -4, -11, -12, -13, 0x100, 0x101, 0x102}) EXPECT_EQ(ComponentCanDo(ci, s), 1) << s;
  for (int16_t s : {-5, -7, 0x103, 0x1502, 0x200}) EXPECT_EQ(ComponentCanDo(ci, s), 0) << s;
  // Calling a selector must agree with what ComponentCanDo says of it: 0x103, just past the
  // supported 0x100 to 0x102, is denied above and fails here.
  EXPECT_EQ(CallComponentSelector(ci, 0x103), ComponentResult(0x80008002));
  // Without a URL there is nothing to read or write.
  uint64_t zero = 0;
  char buf[4];
  EXPECT_EQ(CacheComponentReadData(ci, &zero, 4, buf), -5401);
  EXPECT_EQ(CacheComponentWriteData(ci, &zero, 4, "abcd"), -5401);
  // No URL is given and the instance has none to fall back on, so this is a parameter error. Once
  // a URL is set but the object is gone, the same call gives -5401 instead.
  EXPECT_EQ(CacheComponentClear(ci, 0, nullptr), kErrParam);
}

TEST_F(CacheComponent, InstancesShareTheObjectAndClearTheirOwnURL) {
  Register();
  const char* url = "http://example.com/shared.mov";
  ComponentInstance a = OpenOne(url);
  // Scheme and host differ from the first URL only in case, and still lead to the same object; its
  // count of 2 is one for each instance.
  ComponentInstance b = OpenOne("HTTP://EXAMPLE.COM/shared.mov");
  ASSERT_NE(ObjectOf(a), nullptr);
  EXPECT_EQ(ObjectOf(a), ObjectOf(b));
  EXPECT_EQ(ObjectOf(a)->refCount.load(), 2u);
  ASSERT_EQ(Write(a, 0, "hello cache"), 0);
  char buf[16] = {};
  uint64_t at = 6;
  ASSERT_EQ(CacheComponentReadData(b, &at, 5, buf), 0);
  EXPECT_STREQ(buf, "cache");
  // Ten bytes from offset 6 would end at 16, but only 11 were written, so the read is refused
  // rather than shortened.
  EXPECT_EQ(CacheComponentReadData(b, &at, 10, buf), kLMSCacheErrNotThere);
  PNRef table(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 1) << "recorded after the first write";
  // Taking the entry out by hand prepares the count near the end: if a later write by this
  // instance recorded the URL again, the table would not be empty there.
  LMSInetCacheTOC_Remove(url, true);

  // Another URL is cleared without touching this instance's object.
  EXPECT_EQ(CacheComponentClear(a, 0, "http://example.com/other.mov"), -43);
  // The own URL: the object goes; the file stays while the other instance
  // holds it.
  EXPECT_EQ(CacheComponentClear(a, 0, nullptr), -47);
  EXPECT_EQ(ObjectOf(a), nullptr);
  EXPECT_TRUE(Exists(CachePath(url)));
  EXPECT_EQ(CacheComponentClear(a, 0, nullptr), -5401) << "no object now";
  // Must come before the next clear. While b holds the old file, clearing gives -47 and leaves it
  // on disk; with b gone, the clear below can return 0 and delete it.
  Close(b);
  // No SetURL is needed, since clearing took the object but left the instance its URL.
  ASSERT_EQ(Write(a, 0, "again"), 0);  // a new object and file
  ASSERT_EQ(CacheComponentClear(a, 0, url), 0);
  EXPECT_FALSE(Exists(CachePath(url)));
  ASSERT_EQ(Write(a, 0, "third"), 0);
  EXPECT_TRUE(Exists(CachePath(url)));
  table.reset(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 0) << "this instance recorded its entry once";

  // The whole cache, but never together with a URL.
  EXPECT_EQ(CacheComponentClear(a, kCacheComponentClearAll, url), kErrParam);
  // The file from the third write is still there, so the refused call deleted nothing.
  EXPECT_TRUE(Exists(CachePath(url)));
}

TEST_F(CacheComponent, PropertiesOfTheInstanceAndOfItsObject) {
  Register();
  ComponentInstance ci = OpenOne();
  FourCC type = 0;
  uint32_t size = 9, flags = 0;
  ASSERT_EQ(Info(ci, FCC("cach"), FCC("pers"), &type, &size, &flags), 0);
  EXPECT_EQ(type, FCC("bool"));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(flags, 6u);
  ASSERT_EQ(Info(ci, FCC("inet"), FCC("url "), &type, &size, &flags), 0);
  EXPECT_EQ(type, FCC("cstr"));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(flags, 2u);
  // Unknown for now because the instance has no object to ask; the same query succeeds below once
  // the URL is set.
  EXPECT_EQ(Info(ci, FCC("inet"), FCC("avlb"), &type, &size, &flags), kLMSCacheErrUnknownProperty);
  uint8_t pers = 0;
  EXPECT_EQ(CallComponentSelector(ci, kComponentGetPropertySelect, FCC("cach"), FCC("pers"), 1u, &pers, nullptr), 0);
  EXPECT_EQ(pers, 1);
  // The URL must end within the given size.
  const char unterminated[4] = {'h', 't', 't', 'p'};
  EXPECT_EQ(CallComponentSelector(ci, kComponentSetPropertySelect, FCC("inet"), FCC("url "), 4u, unterminated), kErrParam);
  // Also shows that the refused text above did not count as the one permitted setting.
  ASSERT_EQ(SetURL(ci, "http://example.com/p.mov"), 0);
  EXPECT_EQ(SetURL(ci, "http://example.com/q.mov"), -5401) << "set once";
  ASSERT_EQ(Info(ci, FCC("inet"), FCC("url "), &type, &size, &flags), 0);
  EXPECT_EQ(size, 24u);
  // The flags follow the state: 2 while the URL can still be set, 8 once it is fixed and can be
  // read.
  EXPECT_EQ(flags, 8u);
  char text[64] = {};
  uint32_t got = 0;
  EXPECT_EQ(CallComponentSelector(ci, kComponentGetPropertySelect, FCC("inet"), FCC("url "), 64u, text, &got), 0);
  // The text is built from the returned length, 24, which leaves out the NUL that SetURL had to
  // count.
  EXPECT_EQ(std::string(text, got), "http://example.com/p.mov");
  ASSERT_EQ(Info(ci, FCC("cach"), FCC("pers"), &type, &size, &flags), 0);
  EXPECT_EQ(flags, 10u);
  // Everything else is the object's.
  ASSERT_EQ(Info(ci, FCC("inet"), FCC("avlb"), &type, &size, &flags), 0);
  EXPECT_EQ(type, FCC("comp"));
  ASSERT_EQ(Write(ci, 0, "12345"), 0);
  uint64_t available = 0;
  EXPECT_EQ(CallComponentSelector(ci, kComponentGetPropertySelect, FCC("inet"), FCC("avlb"), 8u, &available, nullptr), 0);
  EXPECT_EQ(available, 5u);
  const uint8_t no = 0;
  EXPECT_EQ(CallComponentSelector(ci, kComponentSetPropertySelect, FCC("cach"), FCC("pers"), 1u, &no), 0);
  EXPECT_EQ(CallComponentSelector(ci, kComponentGetPropertySelect, FCC("cach"), FCC("pers"), 1u, &pers, nullptr), 0);
  EXPECT_EQ(pers, 0);
}

TEST_F(CacheComponent, RegisteredAndFlushedThroughTheStreamingAPI) {
  int16_t result = -1;
  // Register is not called here: loading the library must itself register the component, and
  // OpenOne below depends on that. The return value reports the load, result what the extension
  // answered.
  ASSERT_EQ(host_->LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  ASSERT_EQ(result, 0);
  bool listed = false;
  for (int32_t i = 0; i < host_->ComponentCount(); ++i) {
    LumaroComponentInfo c{};
    ASSERT_TRUE(host_->ComponentAt(i, &c));
    if (c.desc.componentType != kCacheComponentType || c.desc.componentSubType != kCacheComponentSubType) continue;
    listed = true;
    EXPECT_EQ(c.version, 0x10003u);
    EXPECT_EQ(std::string(c.entryName), "LMCacheComponent_ComponentDispatch");
  }
  EXPECT_TRUE(listed);
  for (const char* url : {"http://a.example/1", "http://b.example/2", "http://c.example/3"}) {
    ComponentInstance ci = OpenOne(url);
    ASSERT_EQ(Write(ci, 0, std::string(1000, 'x')), 0);
    // Closed before the flush, so no instance of this test still holds a file.
    Close(ci);
  }
  // Proves that the file outlives its instance; without this, the checks after the flush could
  // pass with nothing ever cached.
  EXPECT_TRUE(Exists(CachePath("http://b.example/2")));
  ASSERT_EQ(LMSFlushHTTPCache(kFlushHTTPDiskCache), 0);
  for (const char* url : {"http://a.example/1", "http://b.example/2", "http://c.example/3"})
    EXPECT_FALSE(Exists(CachePath(url))) << url;
  PNRef table(LMSInetCacheTOC_Copy());
  EXPECT_EQ(HostPNDictionaryGetCount(table.get()), 0);
  EXPECT_EQ(LMSUninstallTraps(), 0);
}

}  // namespace
