// Component information dictionaries: property-description atoms to
// dictionary entries, merging property-info lists with a component's own,
// and the cached interface dictionary, over the real host and its
// foundation library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/atom_helpers.h"
#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

// A component that can do Open, Close, CanDo and GetProperty, and lists
// two property-info entries (plus a cut-off third) as its ('pnfo',
// 'list') property.
const PropertyInfoEntry kListed[] = {
    {FCC("strm"), FCC("stat"), 1, 4, 0},
    {FCC("time"), FCC("drat"), 2, 4, 0},
};
// Answers by the selector in params->what, with the arguments read from the parameter slots. For a
// property request, slots 0 and 1 hold the class and id, and slot 3 the address that receives the
// data.
ComponentResult ListingComponent(ComponentParameters* params, void*) {
  const uintptr_t* slots = ComponentParamSlots(params);
  switch (params->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
      return 0;
    case kComponentCanDoSelect: {
      // The selector is narrowed to 16 bits with its sign, so that negative selectors compare
      // equal to the constants.
      const auto selector = int16_t(slots[0]);
      return selector == kComponentOpenSelect || selector == kComponentCloseSelect ||
             selector == kComponentCanDoSelect || selector == kComponentGetPropertySelect;
    }
    case kComponentGetPropertySelect: {
      if (FourCC(slots[0]) != FCC("pnfo") || FourCC(slots[1]) != FCC("list")) return kErrComponentInfoMissing;
      // The 8 bytes after the listed entries are too few for a third one. Their 0xAB filling would
      // show if they were taken for an entry.
      std::vector<uint8_t> bytes(sizeof kListed + 8, 0xAB);
      std::memcpy(bytes.data(), kListed, sizeof kListed);
      *reinterpret_cast<PNDataRef*>(slots[3]) = HostPNDataCreate(nullptr, bytes.data(), PNIndex(bytes.size()));
      return 0;
    }
    default:
      // A selector outside the four above fails, in agreement with what the component says in
      // CanDo.
      return -1;
  }
}

// Opens an instance of ListingComponent and an empty atom container for each test. The component
// is registered anew each time because the host's registry outlives a single test.
class ComponentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what earlier tests registered, so that only the listing component is present.
    lmstest::Host().UnregisterAll();
    ComponentDescription d{FCC("test"), FCC("pnfo"), FCC("nrwl"), 0, 0};
    comp_ = lmstest::Host().RegisterComponent(&d, ListingComponent, "listing", 1);
    ASSERT_NE(comp_, 0u);
    ASSERT_EQ(HostOpenComponent(comp_, &ci_), 0);
    ASSERT_EQ(HostNewAtomContainer(&c_), 0);
  }
  void TearDown() override {
    HostDisposeAtomContainer(c_);
    // The instance is closed while its component is still registered.
    HostCloseComponent(ci_);
    lmstest::Host().UnregisterAll();
  }

  // Adds a child under parent, where 0 stands for the container's top level, and returns the new
  // atom for use as a parent in turn. A failure is recorded without stopping the test.
  HostAtom Insert(HostAtom parent, FourCC type, const void* data = nullptr, size_t size = 0) {
    HostAtom a = 0;
    EXPECT_EQ(HostAtomInsertChild(c_, parent, type, 0, 0, int32_t(size), data, &a), 0);
    return a;
  }
  // A property-description atom; empty texts leave that child out.
  void Property(FourCC type, const std::string& name, FourCC format, const std::vector<uint8_t>& data,
                FourCC unit = 0) {
    const HostAtom p = Insert(0, type);
    // The name is written without a closing zero, so its length comes from the atom's size alone.
    if (!name.empty()) Insert(p, FCC("name"), name.data(), name.size());
    if (format != 0) Insert(p, FCC("frmt"), &format, 4);
    // Written even for entries meant to be skipped, so the data child is there in every property
    // made by this helper.
    Insert(p, FCC("data"), data.data(), data.size());
    if (unit != 0) Insert(p, FCC("unit"), &unit, 4);
  }

  lmstest::HostEnvironment env_;
  Component comp_ = 0;
  ComponentInstance ci_ = 0;
  HostAtomContainer c_ = nullptr;
};

template <class T>
std::vector<uint8_t> BytesOf(T v, size_t n = sizeof(T)) {
  // The value's bytes in the machine's own order. n must not exceed the size of T, since the copy
  // reads n bytes from v.
  std::vector<uint8_t> b(n);
  std::memcpy(b.data(), &v, n);
  return b;
}

// For texts of up to 63 characters, as the buffer needs room for the closing zero.
std::string Text(PNTypeRef s) {
  char buffer[64] = {};
  EXPECT_TRUE(HostPNStringGetCString(s, buffer, sizeof buffer, kPNStringEncodingMacRoman));
  return buffer;
}

// Finds the entry under key, and within it the value under inner if one is given. A missing key
// gives null instead of a lookup in nothing. The result still belongs to the dictionary and must
// not be released.
const void* Entry(PNDictionaryRef d, const char* key, const char* inner) {
  PNStringRef k = HostPNStringCreateWithCString(nullptr, key, kPNStringEncodingMacRoman);
  const void* entry = HostPNDictionaryGetValue(d, k);
  HostPNRelease(k);
  if (entry == nullptr || inner == nullptr) return entry;
  return HostPNDictionaryGetValue(entry, HostPNMakeConstantString(inner));
}

TEST_F(ComponentInfoTest, PropertyAtomsBecomeValueAndUnitsEntries) {
  // A fixed-point value with 16 fraction bits: 0x18000 is 98304, and 98304 / 65536 = 1.5.
  Property(FCC("rate"), "Rate", FCC("fixd"), BytesOf(int32_t(0x18000)), FCC("kbps"));
  // With no name child, the atom's type serves as the key, here with its trailing space.
  Property(FCC("cnt "), "", FCC("si32"), BytesOf(int32_t(-7)));
  Property(FCC("tiny"), "Tiny", FCC("si16"), BytesOf(int16_t(-2)));
  // Above the signed 32-bit range. It is read back below as a signed number with the same bits.
  Property(FCC("big "), "Big", FCC("ui32"), BytesOf(uint32_t(0x80000001)));
  Property(FCC("kind"), "Kind", FCC("ostp"), BytesOf(FCC("soun")));
  Property(FCC("text"), "Title", FCC("strg"), {'a', 'b', 'c'});
  // Skipped: an unknown format, data too short, no format, a short unit.
  Property(FCC("unkn"), "Unknown", FCC("zzzz"), BytesOf(int32_t(1)));
  Property(FCC("shrt"), "Short", FCC("fixd"), {1, 2});
  Property(FCC("nofm"), "NoFormat", 0, BytesOf(int32_t(1)));
  // Built by hand because Property can only write units of four bytes. Format and data are good
  // here, so the one-byte unit is the sole reason for the skip.
  const HostAtom odd = Insert(0, FCC("oddu"));
  const FourCC si32 = FCC("si32");
  Insert(odd, FCC("frmt"), &si32, 4);
  Insert(odd, FCC("data"), "\1\0\0\0", 4);
  Insert(odd, FCC("unit"), "k", 1);

  // Made with the type callbacks, so that the dictionary holds references to its keys and values;
  // the retain counts at the end depend on that.
  PNMutableDictionaryRef d = HostPNDictionaryCreateMutable(
      nullptr, 0, static_cast<const PNContainerCallBacks*>(HostPNGetConstantAddress("kPNTypeDictionaryKeyCallBacks")),
      static_cast<const PNContainerCallBacks*>(HostPNGetConstantAddress("kPNTypeDictionaryValueCallBacks")));
  ASSERT_NE(d, nullptr);
  // The call succeeds although four of the ten atoms are unusable: such an atom is left out and
  // the rest go on, which leaves six entries.
  ASSERT_EQ(PropertyAtomsToDictionary(c_, 0, d), 0);
  EXPECT_EQ(HostPNDictionaryGetCount(d), 6);

  float f = 0;
  ASSERT_TRUE(HostPNNumberGetValue(Entry(d, "Rate", "Value"), kPNNumberFloat32, &f));
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(Text(Entry(d, "Rate", "Units")), "kbps");
  // Value and Units. An atom without a unit child gets Value alone, as the next check shows.
  EXPECT_EQ(HostPNDictionaryGetCount(Entry(d, "Rate", nullptr)), 2);
  EXPECT_EQ(HostPNDictionaryGetCount(Entry(d, "cnt ", nullptr)), 1);  // the atom type as key
  struct IntCase {
    const char* key;
    int32_t value;
  };
  for (const IntCase& c : {IntCase{"cnt ", -7}, IntCase{"Tiny", -2}, IntCase{"Big", int32_t(0x80000001)}}) {
    int32_t v = 0;
    ASSERT_TRUE(HostPNNumberGetValue(Entry(d, c.key, "Value"), kPNNumberSInt32, &v)) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  EXPECT_EQ(Text(Entry(d, "Kind", "Value")), "soun");
  EXPECT_EQ(Text(Entry(d, "Title", "Value")), "abc");
  for (const char* skipped : {"Unknown", "Short", "NoFormat", "oddu"}) EXPECT_EQ(Entry(d, skipped, nullptr), nullptr);
  // Only the dictionary holds what was made for it.
  EXPECT_EQ(HostPNGetRetainCount(Entry(d, "Rate", nullptr)), 1);
  EXPECT_EQ(HostPNGetRetainCount(Entry(d, "Rate", "Value")), 1);
  HostPNRelease(d);
}

TEST_F(ComponentInfoTest, MergeReplacesByClassAndIdAndAppendsTheRest) {
  const PropertyInfoEntry mine[] = {
      {FCC("time"), FCC("drat"), 9, 8, 1},  // replaces the component's entry in place
      {FCC("intf"), FCC("imsg"), 3, 8, 0},  // new
  };
  // Receives a new data object on success, which the caller releases.
  PNDataRef merged = nullptr;
  ASSERT_EQ(MergePropertyInfoList(ci_, mine, 2, &merged), 0);
  ASSERT_EQ(HostPNDataGetLength(merged), PNIndex(3 * sizeof(PropertyInfoEntry)));  // the cut-off entry dropped
  const auto* e = reinterpret_cast<const PropertyInfoEntry*>(HostPNDataGetBytePtr(merged));
  // The component's entries keep their places: the first is untouched, the second holds the
  // caller's version, and the caller's unmatched entry follows at the end.
  EXPECT_EQ(std::memcmp(&e[0], &kListed[0], sizeof e[0]), 0);
  EXPECT_EQ(std::memcmp(&e[1], &mine[0], sizeof e[1]), 0);
  EXPECT_EQ(std::memcmp(&e[2], &mine[1], sizeof e[2]), 0);
  HostPNRelease(merged);

  // Without a component: a copy of the caller's entries.
  ASSERT_EQ(MergePropertyInfoList(0, mine, 2, &merged), 0);
  ASSERT_EQ(HostPNDataGetLength(merged), PNIndex(sizeof mine));
  EXPECT_EQ(std::memcmp(HostPNDataGetBytePtr(merged), mine, sizeof mine), 0);
  HostPNRelease(merged);

  // A value other than null, so the check below shows that the call clears its result when it
  // refuses the arguments.
  merged = reinterpret_cast<PNDataRef>(1);
  EXPECT_EQ(MergePropertyInfoList(ci_, nullptr, 0, &merged), kErrParam);
  EXPECT_EQ(merged, nullptr);
  EXPECT_EQ(MergePropertyInfoList(ci_, mine, 2, nullptr), kErrParam);
}

TEST_F(ComponentInfoTest, InfoDictionaryIsCachedAndServedBySelector) {
  // Starts out null, which makes the first call ask the host. Later calls pass the same variable
  // and are served from it.
  PNDictionaryRef cache = nullptr;
  PNTypeRef all = nullptr;
  ASSERT_EQ(GetComponentInfoDictionary(ci_, 0, &cache, FCC("iall"), &all), 0);
  ASSERT_NE(cache, nullptr);
  // The selector for everything returns the cached dictionary itself with one more reference, not
  // a copy.
  EXPECT_EQ(all, cache);
  EXPECT_EQ(HostPNGetRetainCount(cache), 2);  // the cache's and the caller's
  PNTypeRef again = nullptr;
  const PNDictionaryRef first = cache;
  ASSERT_EQ(GetComponentInfoDictionary(ci_, 0, &cache, FCC("iall"), &again), 0);
  EXPECT_EQ(cache, first);  // the host was not asked again
  EXPECT_EQ(again, all);
  // One reference for the cache and one each for all and again. Each result must be released on
  // its own, apart from the cache.
  EXPECT_EQ(HostPNGetRetainCount(cache), 3);
  HostPNRelease(again);
  HostPNRelease(all);

  PNTypeRef messages = nullptr;
  ASSERT_EQ(GetComponentInfoDictionary(ci_, 0, &cache, FCC("imsg"), &messages), 0);
  std::vector<int32_t> selectors;
  for (PNIndex i = 0; i < HostPNArrayGetCount(messages); ++i) {
    int32_t v = 0;
    ASSERT_TRUE(HostPNNumberGetValue(HostPNArrayGetValueAtIndex(messages, i), kPNNumberSInt32, &v));
    selectors.push_back(v);
  }
  // One number for each of the four selectors to which ListingComponent answers yes in CanDo.
  EXPECT_EQ(selectors, (std::vector<int32_t>{-1, -2, -3, -12}));
  HostPNRelease(messages);
  PNTypeRef properties = nullptr;
  ASSERT_EQ(GetComponentInfoDictionary(ci_, 0, &cache, FCC("iprp"), &properties), 0);
  HostPNRelease(properties);

  for (FourCC missing : {FCC("inti"), FCC("xxxx")}) {
    // Not null beforehand, so that the check after the call proves the result was cleared.
    PNTypeRef r = reinterpret_cast<PNTypeRef>(1);
    EXPECT_EQ(GetComponentInfoDictionary(ci_, 0, &cache, missing, &r), kErrComponentInfoMissing);
    EXPECT_EQ(r, nullptr);
  }
  PNTypeRef r = nullptr;
  EXPECT_EQ(GetComponentInfoDictionary(0, 0, &cache, FCC("iall"), &r), kErrParam);
  EXPECT_EQ(GetComponentInfoDictionary(ci_, 0, nullptr, FCC("iall"), &r), kErrParam);
  EXPECT_EQ(GetComponentInfoDictionary(ci_, 0, &cache, FCC("iall"), nullptr), kErrParam);
  // Only the cache's reference is left: every result handed out has been released, and the failed
  // calls took none.
  EXPECT_EQ(HostPNGetRetainCount(cache), 1);
  HostPNRelease(cache);

  // No instance behind the id: the host has no dictionary for it.
  PNDictionaryRef none = nullptr;
  // Uses a fresh variable, since a filled cache would be served without asking the host. It stays
  // null after the failure, so nothing needs releasing.
  EXPECT_EQ(GetComponentInfoDictionary(0x7fff0001, 0, &none, FCC("iall"), &r), kErrComponentInfoMissing);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
