// The payload map component, over stream atoms built here and reassembler
// components registered by the test with their public payload records.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/payload_lookup.h"
#include "rtp/payload_map.h"
#include "tests/support/host_env.h"

namespace {

// Checks how the payload map turns payload numbers into reassembler components, names and media
// types. The fixture registers two components whose records, packed by Rsmi(), claim a name and
// the number 33, and then opens a map. Mappings enter it through MergeStream(), with atoms from
// MakeStream(), or through PayloadMapAddMapping(), and the lookups read them back. The map has no
// entries container until it is initialised or given a mapping, and two tests look at that state
// first.
std::vector<uint8_t> Rsmi(uint32_t flags, uint8_t pt, const std::string& name) {
  // Twelve fixed bytes: the low byte of the flags at offset 7, the payload number at 8, the name
  // from 12.
  std::vector<uint8_t> b = {0, 0, 0, 0, 0, 0, 0, uint8_t(flags), pt, 0, 0, 0};
  for (char c : name) b.push_back(uint8_t(c));
  // The name ends in a zero and the record is padded to a multiple of four: "x-test26" gives 12 +
  // 8 + 1 = 21, padded to 24.
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Refuses every selector. That is enough here, because the tests compare component ids and open no
// instance of these two.
ComponentResult NullDispatch(ComponentParameters*, void*) { return kComponentSelectorNotImplemented; }

// A 'mstr' atom as the presentation description carries it.
struct Stream {
  struct Entry {
    // Becomes the ID of the entry's atom, so it must be unique within one stream.
    uint32_t pt;
    std::string name;
    uint32_t rate;
  };
  std::vector<Entry> entries;
  std::string mdes;  // written with its zero byte unless empty
  // Tells a stream without an 'mdes' atom from one whose text is empty. The bytes of mdes are
  // written as they stand, so a zero has to be part of the string.
  bool hasMdes = false;
};

// The caller must dispose of the returned container. outParent is the 'mstr' atom, looked up after
// the last insertion.
HostAtomContainer MakeStream(const Stream& s, HostAtom* outParent) {
  HostAtomContainer c = nullptr;
  EXPECT_EQ(HostNewAtomContainer(&c), 0);
  HostAtom mstr = 0;
  EXPECT_EQ(HostAtomInsertChild(c, 0, FCC("mstr"), 1, 0, 0, nullptr, &mstr), 0);
  for (const auto& e : s.entries) {
    HostAtom d = 0;
    EXPECT_EQ(HostAtomInsertChild(c, mstr, kDynamicPayloadAtom, e.pt, 0, 0, nullptr, &d), 0);
    EXPECT_EQ(HostAtomInsertChild(c, d, kPayloadNameAtom, 1, 0, int32_t(e.name.size()), e.name.data(), nullptr), 0);
    // Inserting into a container can move its atoms, so positions held from before are stale. Both
    // the parent and the entry are found again by ID after each insertion that matters.
    d = HostAtomFindChildByID(c, HostAtomFindChildByID(c, 0, FCC("mstr"), 1, nullptr), kDynamicPayloadAtom, e.pt,
                              nullptr);
    EXPECT_EQ(HostAtomInsertChild(c, d, kPayloadClockRateAtom, 1, 0, 4, &e.rate, nullptr), 0);
    mstr = HostAtomFindChildByID(c, 0, FCC("mstr"), 1, nullptr);
  }
  if (s.hasMdes) {
    EXPECT_EQ(HostAtomInsertChild(c, mstr, kMediaDescriptionAtom, 1, 0, int32_t(s.mdes.size()), s.mdes.data(),
                                  nullptr),
              0);
  }
  *outParent = HostAtomFindChildByID(c, 0, FCC("mstr"), 1, nullptr);
  return c;
}

class PayloadMapTest : public ::testing::Test {
 protected:
  // The library has to be loaded before the map can be opened, since it supplies that component.
  // Both test components and their records are in place by then as well.
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    ComponentDescription d{kReassemblerType, FCC("th26"), 0, 0, 0};
    byName_ = lmstest::Host().RegisterComponent(&d, &NullDispatch, "by name", 1);
    // A name no reassembler of the library claims.
    auto r = Rsmi(kPayloadMatchName, 0, "x-test26");
    lmstest::Host().SetPublicResource(byName_, FCC("rsmi"), 1, r.data(), int32_t(r.size()));
    d.componentSubType = FCC("tnum");
    byNumber_ = lmstest::Host().RegisterComponent(&d, &NullDispatch, "by number", 1);
    r = Rsmi(kPayloadMatchNumber, 33, "");
    lmstest::Host().SetPublicResource(byNumber_, FCC("rsmi"), 1, r.data(), int32_t(r.size()));
    ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map_), 0);
  }
  // Runs before env_ is destroyed, so the map is closed while its host still exists.
  void TearDown() override { HostCloseComponent(map_); }

  // The container is disposed of right after the merge, so later lookups cannot lean on the
  // caller's atoms.
  void MergeStream(const Stream& s) {
    HostAtom parent = 0;
    HostAtomContainer c = MakeStream(s, &parent);
    EXPECT_EQ(PayloadMapMerge(map_, c, parent), 0);
    HostDisposeAtomContainer(c);
  }
  FourCC MediaType() {
    // Starts at a value no test expects, so an answer that was never written fails.
    uint32_t t = 0xDEADBEEF;
    EXPECT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoMediaType, &t), 0);
    return t;
  }

  lmstest::HostEnvironment env_;
  Component byName_ = 0, byNumber_ = 0;
  ComponentInstance map_ = 0;
};

TEST_F(PayloadMapTest, ComponentsByNameBeforeNumber) {
  // Starts nonzero to show that a failed search clears it.
  Component found = 1;
  EXPECT_EQ(PayloadMapFindComponent(map_, 0, 33, &found), kErrPayloadMapNoEntry) << "no entries container yet";
  EXPECT_EQ(found, 0u);
  ASSERT_EQ(PayloadMapInitialize(map_, 0), 0);
  // 33 is given the name byName_ claims, while byNumber_ claims the number itself, so the two
  // rules compete.
  MergeStream({{{96, "X-TEST26", 90000}, {97, "NOPE", 8000}, {33, "x-test26", 8000}}, "", false});
  struct Case {
    const char* name;
    uint8_t pt;
    ComponentResult result;
    Component component;
  };
  // 96 matches by name regardless of case. "NOPE" matches nobody, and neither does the number 97.
  // 3 has no mapping, which leaves only its number to search by.
  const std::vector<Case> cases = {
      {"a mapped name, other letter case", 96, 0, byName_},
      {"a name nobody claims falls back to the number", 97, kErrStreamBadData, 0},
      {"the name wins over the number", 33, 0, byName_},
      {"a static number nobody claims", 3, kErrStreamBadData, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    found = 1;
    EXPECT_EQ(PayloadMapFindComponent(map_, 0, c.pt, &found), c.result);
    EXPECT_EQ(found, c.component);
  }
  // Replaces the merged name of 33 with one that no component claims, so the search goes on to the
  // number.
  ASSERT_EQ(PayloadMapAddMapping(map_, 33, "X-NONAME", 90000, 1, nullptr), 0);
  EXPECT_EQ(PayloadMapFindComponent(map_, 0, 33, &found), 0);
  EXPECT_EQ(found, byNumber_) << "no component claims the name: the number decides";
  // The same 96 that was found above fails when a packetizer is asked for.
  EXPECT_EQ(PayloadMapFindComponent(map_, kPayloadMapFindPacketizer, 96, &found), kErrStreamBadData);
}

TEST_F(PayloadMapTest, InfoAndMappings) {
  uint32_t free = 0;
  EXPECT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoFreeDynamic, &free), 0);
  EXPECT_EQ(free, 96u) << "no entries container";
  ASSERT_EQ(PayloadMapAddMapping(map_, 96, "H264", 90000, 0, "packetization-mode=1"), 0);
  ASSERT_EQ(PayloadMapAddMapping(map_, 96, "JPEG", 90000, 0, nullptr), 0);  // replaces
  ASSERT_EQ(PayloadMapAddMapping(map_, 97, "L16", 44100, 2, ""), 0);
  EXPECT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoFreeDynamic, &free), 0);
  // 96 was mapped twice but is one entry; with 97 also taken, 98 is the lowest left.
  EXPECT_EQ(free, 98u);

  RTPPayloadMapInfoRequest q{};
  // 0x160 & 0xFF is 0x60, which is 96.
  q.payloadNumber = 0x160;  // the low byte counts
  ASSERT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoEncodingName, &q), 0);
  ASSERT_EQ(q.flags, kPayloadMapInfoAnswered);
  EXPECT_STREQ(q.encodingName, "JPEG");
  // The name is an allocation handed to the caller, who frees it.
  LMSDisposePtr(q.encodingName);
  q = {};
  q.payloadNumber = 100;
  // A number without a mapping still returns 0; only the flags and the null name tell that nothing
  // was found.
  ASSERT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoEncodingName, &q), 0);
  EXPECT_EQ(q.flags, 0u);
  EXPECT_EQ(q.encodingName, nullptr);

  struct NameCase {
    const char* name;
    ComponentResult result;
    uint16_t number;
  };
  // Names match without regard to case but over their whole length: "L1" is only a prefix of
  // "L16", and "L160" runs past it.
  for (const NameCase& c : std::vector<NameCase>{{"l16", 0, 97}, {"L1", kErrPayloadMapNoEntry, 0},
                                                 {"L160", kErrPayloadMapNoEntry, 0}}) {
    SCOPED_TRACE(c.name);
    q = {};
    q.name = c.name;
    EXPECT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoPayloadNumber, &q), c.result);
    EXPECT_EQ(q.foundNumber, c.number);
  }
  EXPECT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoPayloadNumber, nullptr), kErrParam);
  EXPECT_EQ(PayloadMapGetInfo(map_, FCC("what"), &q), kErrStreamUnsupported);

  // With 96 and 97 this fills everything up to 126.
  for (uint32_t pt = 98; pt <= 126; ++pt) ASSERT_EQ(PayloadMapAddMapping(map_, pt, "X", 0, 0, nullptr), 0);
  EXPECT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoFreeDynamic, &free), kErrStreamState) << "127 is never given";

  // The replaced entry has only the new children.
  HostAtomContainer c = nullptr;
  ASSERT_EQ(PayloadMapCopyEntry(map_, 96, &c), 0);
  const HostAtom d = HostAtomFindChildByID(c, 0, kDynamicPayloadAtom, 96, nullptr);
  // The name and the clock rate. H264's format parameters, given for the same number, would show
  // up as a third child.
  EXPECT_EQ(HostAtomCountChildren(c, d), 2);
  EXPECT_EQ(HostAtomCountChildrenOfType(c, 0, kDynamicPayloadAtom), 1);
  HostDisposeAtomContainer(c);
  EXPECT_EQ(PayloadMapCopyEntry(map_, 5, &c), kErrPayloadMapNoEntry);
}

TEST_F(PayloadMapTest, MediaDescriptionsAndCopies) {
  ASSERT_EQ(PayloadMapInitialize(map_, 0), 0);
  MergeStream({{{96, "A", 1}}, "", false});
  EXPECT_EQ(MediaType(), 0u) << "no 'mdes' keeps the type";
  struct Case {
    std::string text;
    FourCC type;
  };
  // The first four letters make the type, in lower case and padded with spaces: "x" becomes 'x   '
  // and "application" becomes 'appl'. "AUDIO" becomes 'soun', not its own letters. The explicit
  // lengths keep the zero byte in the string.
  for (const Case& c : std::vector<Case>{{std::string("Video\0", 6), FCC("vide")},
                                         {std::string("AUDIO\0", 6), FCC("soun")},
                                         {std::string("x\0", 2), FCC("x   ")},
                                         {"text", FCC("text")},  // written without its zero
                                         {std::string("application\0", 12), FCC("appl")}}) {
    SCOPED_TRACE(c.text);
    // No entries, just a description: each merge replaces the media type left by the one before.
    MergeStream({{}, c.text, true});
    EXPECT_EQ(MediaType(), c.type);
  }
  MergeStream({{{97, "B", 2}}, std::string("audio\0", 6), true});
  HostAtomContainer all = nullptr;
  ASSERT_EQ(PayloadMapCopyEntry(map_, kPayloadMapAllEntries, &all), 0);
  EXPECT_EQ(HostAtomCountChildrenOfType(all, 0, kDynamicPayloadAtom), 2);
  int32_t size = 0;
  Ptr data = nullptr;
  ASSERT_EQ(HostAtomGetDataPointer(all, HostAtomFindChildByIndex(all, 0, kMediaDescriptionAtom, 1, nullptr), &size,
                                   &data),
            0);
  EXPECT_EQ(std::string(data, size_t(size)), std::string("audio\0", 6));
  HostDisposeAtomContainer(all);
  // A pt merged twice stops that merge with the host's error; what came
  // before stays.
  HostAtom parent = 0;
  HostAtomContainer again = MakeStream({{{98, "C", 3}, {96, "A", 1}}, "", false}, &parent);
  // Unlike PayloadMapAddMapping(), a merge does not replace a number that is already mapped.
  EXPECT_EQ(PayloadMapMerge(map_, again, parent), kErrAtomDuplicateID);
  HostDisposeAtomContainer(again);
  RTPPayloadMapInfoRequest q{};
  q.payloadNumber = 98;
  ASSERT_EQ(PayloadMapGetInfo(map_, kPayloadMapInfoEncodingName, &q), 0);
  EXPECT_STREQ(q.encodingName, "C");
  LMSDisposePtr(q.encodingName);
  EXPECT_EQ(CallComponentSelector(map_, kPayloadMapOp506Select), kErrStreamUnsupported);
  EXPECT_EQ(ComponentVersion(map_), kPayloadMapVersion);
}

}  // namespace
