// Payload component look-ups over public resources of components
// registered by the test, with their records given as bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/payload_lookup.h"
#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

struct Prop {
  FourCC key;
  int32_t value;
};

// One 'rsmi' record (and the tail of a 'pcki' one).
Bytes Rsmi(std::vector<Prop> props, uint32_t flags, uint8_t pt, const std::string& name) {
  Bytes b;
  Put32(b, uint32_t(props.size()));
  for (const Prop& p : props) {
    Put32(b, p.key);
    Put32(b, uint32_t(p.value));
  }
  Put32(b, flags);
  b.push_back(pt);
  b.insert(b.end(), 3, 0);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  return b;
}

Bytes Pcki(uint32_t ident1, uint32_t ident2, uint32_t trackFlags, uint8_t matrixLimit, std::vector<Prop> props,
           uint32_t flags, uint8_t pt, const std::string& name) {
  Bytes b;
  Put32(b, ident1);
  Put32(b, ident2);
  Put32(b, 0);
  Put32(b, trackFlags);
  b.push_back(matrixLimit);
  b.insert(b.end(), 3, 0);
  const Bytes tail = Rsmi(props, flags, pt, name);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes Join(std::vector<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Packetizers answer CanPacketize by the format they were given: 'good'
// is accepted.
struct PkRecord {
  ComponentRecordHeader h;
};
ComponentResult Pk_Open(PkRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(PkRecord), &r);
}
ComponentResult Pk_Close(PkRecord* r) { return CloseRecord(&r->h); }
ComponentResult Pk_CanPacketize(PkRecord*, uint32_t format, Handle) { return format == FCC("good") ? 0 : -50; }
constexpr auto kPkRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Pk_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Pk_Close, 0xF0)},
      SelectorRow{kPacketizerCanPacketizeSelect, LMS_ROUTINE(Pk_CanPacketize, 0xFF0)},
  };
};
constexpr auto kPkTable = MakeSelectorTable<6>(kPkRows);
ComponentResult PkDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kPkTable.view(), ComponentKind::Base, p, s);
}

class PayloadLookupTest : public ::testing::Test {
 protected:
  Component Register(FourCC type, FourCC resource, const Bytes& records) {
    ComponentDescription d{type, next_++, 0, 0, 0};
    const Component c = lmstest::Host().RegisterComponent(&d, &PkDispatch, "lookup test", 1);
    EXPECT_TRUE(lmstest::Host().SetPublicResource(c, resource, 1, records.data(), int32_t(records.size())));
    return c;
  }
  Component Reassembler(const Bytes& records) { return Register(kReassemblerType, FCC("rsmi"), records); }
  Component Packetizer(const Bytes& records) { return Register(kPacketizerType, FCC("pcki"), records); }

  // The ids of the result's atoms of that type, in order.
  static std::vector<uint32_t> Ids(HostAtomContainer c, FourCC type) {
    std::vector<uint32_t> ids;
    const int32_t n = HostAtomCountChildrenOfType(c, 0, type);
    for (int32_t i = 1; i <= n; ++i) {
      uint32_t id = 0;
      HostAtomFindChildByIndex(c, 0, type, uint16_t(i), &id);
      ids.push_back(id);
    }
    return ids;
  }
  std::vector<uint32_t> ByName(const char* name, const LMSPayloadCriteria* crit) {
    HostAtomContainer c = nullptr;
    EXPECT_EQ(LMSFindReassemblerForEncodingName(name, crit, &c), 0);
    std::vector<uint32_t> ids = Ids(c, kReassemblerType);
    HostDisposeAtomContainer(c);
    return ids;
  }

  lmstest::HostEnvironment env_;
  uint32_t next_ = 0x20202020;
};

TEST_F(PayloadLookupTest, RankingByTheFirstCriterion) {
  const Component five = Reassembler(Rsmi({{kPayloadRankLoss, 5}}, kPayloadMatchName, 0, "X-RANK"));
  const Component none = Reassembler(Rsmi({{FCC("othr"), 1}}, kPayloadMatchName, 0, "x-rank"));
  const Component two = Reassembler(Rsmi({{FCC("othr"), 9}, {kPayloadRankLoss, 2}}, kPayloadMatchName, 0, "X-Rank"));
  const Component none2 = Reassembler(Rsmi({}, kPayloadMatchName, 0, "X-RANK"));
  struct Case {
    const char* name;
    LMSPayloadCriteria criteria;
    std::vector<uint32_t> order;
  };
  const std::vector<Case> cases = {
      {"ascending", {1, {{kPayloadRankLoss, 1}}}, {two, five, none, none2}},
      {"descending with 0", {1, {{kPayloadRankLoss, 0}}}, {five, two, none, none2}},
      {"descending as the payload map asks", {1, {{kPayloadRankLoss, -1}}}, {five, two, none, none2}},
      {"no criteria: list order", {0, {}}, {five, none, two, none2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByName("x-RANK", &c.criteria), c.order);
  }
  EXPECT_EQ(ByName("X-RANK", nullptr), (std::vector<uint32_t>{five, none, two, none2}));
}

TEST_F(PayloadLookupTest, MatchingByNumberAndByName) {
  const Component num = Reassembler(Rsmi({}, kPayloadMatchNumber, 121, "X-NUM"));
  const Component both = Reassembler(Join({Rsmi({}, kPayloadMatchName, 121, "X-OTHER"),
                                           Rsmi({}, kPayloadMatchNumber | kPayloadMatchName, 121, "X-NUM")}));
  // Two records of one component that both match: one atom, no error.
  const Component twice = Reassembler(Join({Rsmi({{kPayloadRankLoss, 1}}, kPayloadMatchNumber, 122, ""),
                                            Rsmi({{kPayloadRankLoss, 2}}, kPayloadMatchNumber, 122, "")}));
  const LMSPayloadCriteria crit{1, {{kPayloadRankLoss, -1}}};
  HostAtomContainer c = nullptr;
  ASSERT_EQ(LMSFindReassemblerForPayloadNumber(121, &crit, &c), 0);
  EXPECT_EQ(Ids(c, kReassemblerType), (std::vector<uint32_t>{num, both}));
  HostDisposeAtomContainer(c);
  ASSERT_EQ(LMSFindReassemblerForPayloadNumber(122, &crit, &c), 0);
  EXPECT_EQ(Ids(c, kReassemblerType), (std::vector<uint32_t>{twice}));
  // The result holds the first matching record, in native order.
  int32_t size = 0;
  Ptr data = nullptr;
  ASSERT_EQ(HostAtomGetDataPointer(c, HostAtomFindChildByID(c, 0, kReassemblerType, twice, nullptr), &size, &data), 0);
  ASSERT_GE(size, 16);
  uint32_t words[4];
  std::memcpy(words, data, sizeof words);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], kPayloadRankLoss);
  EXPECT_EQ(words[2], 1u);
  EXPECT_EQ(words[3], kPayloadMatchNumber);
  HostDisposeAtomContainer(c);
  // Names: ignoring case; the name flag is needed; nothing matches nothing.
  EXPECT_EQ(ByName("x-num", nullptr), (std::vector<uint32_t>{both}));
  EXPECT_TRUE(ByName("X-NONE", nullptr).empty());
  EXPECT_TRUE(ByName(std::string(300, 'A').c_str(), nullptr).empty());
  EXPECT_EQ(LMSFindReassemblerForEncodingName(nullptr, nullptr, &c), kErrParam);
  EXPECT_EQ(c, nullptr);
}

TEST_F(PayloadLookupTest, DamagedRecordsEndTheirWalkOnly) {
  const Bytes good = Rsmi({}, kPayloadMatchName, 0, "X-DAMAGE");
  struct Case {
    const char* name;
    Bytes records;
  };
  Bytes hugeCount = Rsmi({}, kPayloadMatchName, 0, "X-DAMAGE");
  hugeCount[0] = 0x7F;
  Bytes noNul = Rsmi({}, kPayloadMatchName, 0, "X-DAMAGE");
  noNul.resize(noNul.size() - 4);
  noNul.push_back('E');
  const std::vector<Case> cases = {
      {"property count past the end", Join({hugeCount, good})},
      {"name without its end", noNul},
      {"cut inside the fixed part", Bytes(good.begin(), good.begin() + 6)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t offset = 0;
    PayloadRecordView r{};
    int records = 0;
    while (PayloadRecord_Next(c.records.data(), c.records.size(), false, &offset, &r)) ++records;
    EXPECT_EQ(records, 0);
  }
  // A damaged component does not hide a good one.
  Reassembler(hugeCount);
  const Component ok = Reassembler(Join({good, good}));
  EXPECT_EQ(ByName("X-DAMAGE", nullptr), (std::vector<uint32_t>{ok}));
  // Padding cut off by the end of the resource still reads the record.
  Bytes tight = Rsmi({}, kPayloadMatchName, 0, "X-T");
  while (tight.back() == 0 && tight[tight.size() - 2] == 0) tight.pop_back();
  size_t offset = 0;
  PayloadRecordView r{};
  ASSERT_TRUE(PayloadRecord_Next(tight.data(), tight.size(), false, &offset, &r));
  EXPECT_EQ(std::string(r.name, r.nameLength), "X-T");
}

TEST_F(PayloadLookupTest, PacketizersByTrackDescriptionAndConf) {
  const Component volumeOnly = Packetizer(Pcki(FCC("soun"), 0, kTrackFlagVolume, 3, {{kPayloadSelectConf, 7}}, 0, 0, ""));
  const Component anything = Packetizer(Pcki(0, 0, 0xFF, 6, {{FCC("rank"), 1}}, kPayloadMatchName, 0, "X-PK"));
  struct Case {
    const char* name;
    LMSPacketizerTrackInfo info;
    std::vector<uint32_t> found;
  };
  PacketizerTrackFacts quiet{};
  quiet.audible = true;
  quiet.volume = 0x80;
  PacketizerTrackFacts full = quiet;
  full.volume = 0x100;
  PacketizerTrackFacts balanced = full;
  balanced.balance = 10;
  const std::vector<Case> cases = {
      {"full volume", {{FCC("soun"), FCC("twos")}, PacketizerTrackFlags(full), 0}, {volumeOnly, anything}},
      {"volume changed", {{FCC("soun"), FCC("twos")}, PacketizerTrackFlags(quiet), 0}, {volumeOnly, anything}},
      {"balance is not supported", {{FCC("soun"), FCC("twos")}, PacketizerTrackFlags(balanced), 0}, {anything}},
      {"another media type", {{FCC("vide"), FCC("twos")}, 0, 0}, {anything}},
      {"a matrix beyond the limit", {{FCC("soun"), 0}, 0, 4}, {anything}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostAtomContainer r = nullptr;
    ASSERT_EQ(LMSFindPacketizers(&c.info, nullptr, nullptr, &r), 0);
    EXPECT_EQ(Ids(r, kPacketizerType), c.found);
    HostDisposeAtomContainer(r);
  }
  // 'conf' selects, the second pair ranks; CanPacketize filters.
  const LMSPacketizerTrackInfo info{{FCC("soun"), 0}, 0, 0};
  const LMSPayloadCriteria conf{2, {{kPayloadSelectConf, 7}, {FCC("rank"), 1}}};
  HostAtomContainer r = nullptr;
  ASSERT_EQ(LMSFindPacketizers(&info, nullptr, &conf, &r), 0);
  EXPECT_EQ(Ids(r, kPacketizerType), (std::vector<uint32_t>{volumeOnly}));
  HostDisposeAtomContainer(r);
  for (const FourCC format : {FCC("good"), FCC("bad ")}) {
    Handle desc = HostAllocateClearedHandle(16);
    std::memcpy(*desc + 4, &format, 4);
    ASSERT_EQ(LMSFindPacketizers(&info, desc, nullptr, &r), 0);
    EXPECT_EQ(Ids(r, kPacketizerType).size(), format == FCC("good") ? 2u : 0u);
    HostDisposeAtomContainer(r);
    HostFreeHandle(desc);
  }
  ASSERT_EQ(LMSFindPacketizerForEncodingName("x-pk", nullptr, &r), 0);
  EXPECT_EQ(Ids(r, kPacketizerType), (std::vector<uint32_t>{anything}));
  HostDisposeAtomContainer(r);
  EXPECT_EQ(LMSFindPacketizersForTrack(0, 0, nullptr, &r), kErrParam);
  EXPECT_EQ(r, nullptr);
}

TEST(PacketizerTrackFlags, EditRatesAndTrackSettings) {
  struct Case {
    const char* name;
    std::vector<Fixed> rates;
    PacketizerTrackFacts facts;
    uint32_t flags;
  };
  PacketizerTrackFacts visual{};
  visual.visual = true;
  PacketizerTrackFacts sound{};
  sound.audible = true;
  sound.volume = 0x100;
  auto with = [](PacketizerTrackFacts f, auto change) {
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"rate 0x20 above 1.0 is normal", {0x10020}, visual, 0},
      {"rate 0x21 above 1.0 is not", {0x10021}, visual, kTrackFlagRate},
      {"rate 0x21 below 1.0 is not", {0xFFDF}, visual, kTrackFlagRate},
      {"an empty edit after the start", {}, with(visual, [](auto& f) { f.emptyEditAfterStart = true; }),
       kTrackFlagEmptyEdit},
      {"graphics modes 0 and 0x40 are plain", {}, with(visual, [](auto& f) { f.graphicsMode = 0x40; }), 0},
      {"another graphics mode", {}, with(visual, [](auto& f) { f.graphicsMode = 36; }), kTrackFlagGraphicsMode},
      {"overlap", {}, with(visual, [](auto& f) { f.overlapsOtherLayer = true; }), kTrackFlagOverlap},
      {"volume 0xFF is full", {}, with(sound, [](auto& f) { f.volume = 0xFF; }), 0},
      {"volume 0x80", {}, with(sound, [](auto& f) { f.volume = 0x80; }), kTrackFlagVolume},
      {"balance", {}, with(sound, [](auto& f) { f.balance = -3; }), kTrackFlagBalance},
      {"sound settings of a silent visual track", {}, with(visual, [](auto& f) { f.volume = 3; }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketizerTrackFacts f = c.facts;
    f.editRates = c.rates.data();
    f.editCount = uint32_t(c.rates.size());
    EXPECT_EQ(PacketizerTrackFlags(f), c.flags);
  }
}

}  // namespace
