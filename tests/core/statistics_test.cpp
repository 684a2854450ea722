// Statistics: the writers conductors and handlers use, the per-type value
// texts, the bit-rate units, and the helper that walks a presentation's
// statistics container for a client.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/presentation.h"
#include "tests/core/fixtures/test_conductor.h"
#include "core/statistics.h"
#include "tests/support/host_env.h"

namespace {

// The presentation a helper asks for 'stat' in these tests: whatever the
// current test installs.
std::function<LMSErr(uint32_t, uint32_t, FourCC, LMSStatRequest*)> gAnswer;
// Has the signature that LMSStatHelperUpdateWith calls, and passes each request to gAnswer. A test
// must set gAnswer before it updates, because calling an empty std::function throws.
LMSErr FakeGetInfo(uint32_t presentation, uint32_t stream, FourCC selector, void* value) {
  return gAnswer(presentation, stream, selector, static_cast<LMSStatRequest*>(value));
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  // Copies the bytes, so a case table can own its data after the source has gone.
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}
template <class T>
std::vector<uint8_t> BytesOf(const T& v) {
  // Takes the value as it lies in memory, in the byte order of the machine. This is meant for
  // plain values without pointers.
  return Bytes(&v, sizeof v);
}

// One item's buffers.
struct Item {
  char name[64] = {};
  char value[64] = {};
  char units[64] = {};
  LMSStatItem item{};
  explicit Item(uint32_t flags = 0, uint32_t nameSize = 64, uint32_t valueSize = 64, uint32_t unitsSize = 64) {
    // The item points into this object's own arrays, so an Item has to stay where it was built: a
    // copy would still point at the original's buffers. The sizes may be set below 64 to test
    // cutting, while the real arrays keep 64 bytes for checks behind the stated end.
    item = {flags, 0, 0, nameSize, name, valueSize, value, unitsSize, units};
  }
};

// Gives each test a helper whose container starts without statistics. Most tests write into that
// container directly and then walk it, without asking a presentation. The container is fetched
// from the helper, so a test that replaces helper_ must fetch c_ again as well.
class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LMSStatHelper(7, 0, FCC("all "), 0, &helper_), kErrNone);
    c_ = LMSStatHelperContainer(helper_);
  }
  void TearDown() override {
    LMSDisposeStatHelper(helper_);
    // The installed answer may be a lambda that refers to local variables of the finished test, so
    // it must not survive it.
    gAnswer = nullptr;
  }

  // A statistic with raw children (empty vectors: no such child).
  HostAtom AddRaw(HostAtom parent, FourCC tag, FourCC format, const std::vector<uint8_t>& data) {
    // Inserts the atoms directly instead of going through LMSStatSetValue, which lets a test build
    // statistics with a missing format or with data too short for it. A format of 0 leaves out the
    // 'frmt' child.
    HostAtom s = 0;
    EXPECT_EQ(HostAtomInsertChild(c_, parent, tag, 0, 0, 0, nullptr, &s), 0);
    if (format != 0) {
      EXPECT_EQ(HostAtomInsertChild(c_, s, FCC("frmt"), 1, 0, 4, &format, nullptr), 0);
    }
    EXPECT_EQ(HostAtomInsertChild(c_, s, FCC("data"), 1, 0, int32_t(data.size()), data.data(), nullptr), 0);
    return s;
  }
  HostAtom Stream(uint32_t id) {
    HostAtom a = 0;
    // The returned atom serves as the parent for the statistics of this stream; parent 0 stands
    // for the root, which holds those of the presentation as a whole.
    EXPECT_EQ(LMSStatFindOrAddStreamAtom(c_, id, &a), 0);
    return a;
  }
  std::string ChildText(HostAtom parent, FourCC tag, FourCC child) {
    const HostAtom s = HostAtomFindChildByIndex(c_, parent, tag, 1, nullptr);
    const HostAtom k = s ? HostAtomFindChildByIndex(c_, s, child, 1, nullptr) : 0;
    if (k == 0) return "<none>";
    char buf[256];
    int32_t n = 0;
    HostAtomCopyData(c_, k, sizeof buf, buf, &n);
    // Built with the copied length because the bytes are raw data: they may contain zeros and
    // carry no terminator.
    return std::string(buf, size_t(n));
  }

  lmstest::HostEnvironment env_;
  LMSStatHelperRef helper_ = nullptr;
  HostAtomContainer c_ = nullptr;
};

TEST_F(StatisticsTest, ValueTextsPerType) {
  const FourCC vide = FCC("vide");
  const FourCC dotted = 0x61620064;  // 'a', 'b', 0, 'd'
  // The text swaps the two numbers of each corner: stored as 10,20,110,220, it reads
  // 20,10,220,110. A point, in contrast, is written in its stored order.
  const int16_t rect[4] = {10, 20, 110, 220};
  const int16_t point[2] = {-3, 7};
  struct Case {
    FourCC format;
    std::vector<uint8_t> data;
    const char* text;
    LMSErr err;
  };
  // Fixed values are divided by 65536 and rounded to two places. 0x18000 is 98304, giving 1.50,
  // and 0xFFFFFFFF is just under 65536, giving 65536.00. The 'ufix' value 0x80008000 has its top
  // bit set and must still read 32768.50, not a negative number. In 'ostp' texts a zero byte
  // appears as a dot.
  const Case cases[] = {
      {FCC("si16"), BytesOf(int16_t(-5)), "-5", 0},
      {FCC("ui16"), BytesOf(uint16_t(65535)), "65535", 0},
      {FCC("si32"), BytesOf(int32_t(-70000)), "-70000", 0},
      {FCC("ui32"), BytesOf(uint32_t(4000000000u)), "4000000000", 0},
      {FCC("fixd"), BytesOf(int32_t(0x18000)), "1.50", 0},
      {FCC("fixd"), BytesOf(int32_t(-0x18000)), "-1.50", 0},
      {FCC("ufix"), BytesOf(uint32_t(0x7FFF8000)), "32767.50", 0},
      {FCC("ufix"), BytesOf(uint32_t(0x80008000)), "32768.50", 0},
      {FCC("ufix"), BytesOf(uint32_t(0xFFFFFFFF)), "65536.00", 0},
      {FCC("pont"), Bytes(point, sizeof point), "-3,7", 0},
      {FCC("rect"), Bytes(rect, sizeof rect), "20,10,220,110", 0},
      {FCC("ostp"), BytesOf(vide), "vide", 0},
      {FCC("ostp"), BytesOf(dotted), "ab.d", 0},
      {FCC("ostp"), Bytes("x\0", 2), "x.", 0},
      {FCC("strg"), Bytes("rtsp://a", 8), "rtsp://a", 0},
      {FCC("strg"), {}, "", 0},
      // Data shorter than its type is refused, not read past its end.
      {FCC("si16"), Bytes("\1", 1), "", kErrStreamBadData},
      {FCC("si32"), BytesOf(int16_t(5)), "", kErrStreamBadData},
      {FCC("fixd"), Bytes("\1\2\3", 3), "", kErrStreamBadData},
      {FCC("pont"), BytesOf(int16_t(5)), "", kErrStreamBadData},
      {FCC("rect"), Bytes(rect, 6), "", kErrStreamBadData},
      {FCC("wxyz"), BytesOf(uint32_t(1)), "", kErrStreamBadData},
  };
  for (const Case& t : cases) {
    // The junk must be gone after a refused value too: an error leaves an empty text and not the
    // old contents.
    char text[64] = "junk";
    EXPECT_EQ(LMSStatFormatValue(t.format, t.data.data(), int32_t(t.data.size()), text, sizeof text), t.err)
        << t.text;
    EXPECT_STREQ(text, t.text);
  }
}

TEST_F(StatisticsTest, BitRatesAtTheUnitThresholds) {
  // The unit is chosen from the exact rate, before rounding. 2047 stays in bps, while 2048 / 1024
  // gives 2.0 Kbps. 1048575 is still below the Mbps limit and so reads 1024.0 Kbps, and one more
  // gives 1.0 Mbps. 40000000 / 1048576 is about 38.15, shown as 38.1.
  struct Case {
    uint32_t bps;
    const char* text;
    // The number returned by the formatter; it goes with the unit, 3 for bps, 4 for Kbps and 5 for
    // Mbps.
    int16_t entry;
    const char* units;
  };
  // 33554432 and above would wrap in a 16.16 ratio.
  const Case cases[] = {
      {0, "0", 3, "bps"},
      {2047, "2047", 3, "bps"},
      {2048, "2.0", 4, "Kbps"},
      {2099, "2.0", 4, "Kbps"},
      {1048575, "1024.0", 4, "Kbps"},
      {1048576, "1.0", 5, "Mbps"},
      {40000000, "38.1", 5, "Mbps"},
      {33554432, "32.0", 5, "Mbps"},
      {0xFFFFFFFFu, "4096.0", 5, "Mbps"},
  };
  for (const Case& t : cases) {
    char text[32];
    EXPECT_EQ(LMSStatFormatBitRate(t.bps, text, sizeof text), t.entry) << t.bps;
    EXPECT_STREQ(text, t.text) << t.bps;
  }
  // Through the helper: value and units together, for both integer types
  // (a negative si32 counts as unsigned), from the library's units texts.
  for (const Case& t : cases) {
    // A fresh helper for each rate, because the old container still holds the previous statistics,
    // and the walk would meet those.
    LMSDisposeStatHelper(helper_);
    ASSERT_EQ(LMSStatHelper(7, 0, 0, 0, &helper_), 0);
    c_ = LMSStatHelperContainer(helper_);
    ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("drtt"), &t.bps, 4, FCC("ui32"), 0), 0);
    // The same four bytes under the signed type. For 0xFFFFFFFF they would read as -1, yet the
    // text must be 4096.0 like that of its unsigned twin.
    ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("drti"), &t.bps, 4, FCC("si32"), 0), 0);
    for (FourCC tag : {FCC("drtt"), FCC("drti")}) ASSERT_EQ(LMSStatSetUnits(c_, 0, tag, FCC("bps "), nullptr, 0), 0);
    // Both items must show the same texts, so the order in which the walk delivers them does not
    // matter.
    for (int i = 0; i < 2; ++i) {
      Item it;
      ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
      EXPECT_STREQ(it.value, t.text) << t.bps;
      EXPECT_STREQ(it.units, t.units) << t.bps;
    }
  }
}

TEST_F(StatisticsTest, UnitsTexts) {
  // Scaled as a bit rate, 5000 / 1024 is 4.88 and shows as 4.9 Kbps. Read as 'fixd', the same
  // bytes mean 5000 / 65536, about 0.08, and keep the plain bps unit.
  const uint32_t v = 5000;
  struct Case {
    FourCC units;
    FourCC format;
    bool valueBuffer;
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {FCC("pcnt"), FCC("ui32"), true, "5000", "%"},
      {FCC("fps "), FCC("ui32"), true, "5000", "fps"},
      {FCC("bps "), FCC("ui32"), true, "4.9", "Kbps"},
      // 'bps ' scales only integers of 32 bits, and only with a value buffer.
      {FCC("bps "), FCC("fixd"), true, "0.08", "bps"},
      {FCC("bps "), FCC("ui32"), false, "", "bps"},
      {FCC("xyz "), FCC("ui32"), true, "5000", ""},
  };
  for (const Case& t : cases) {
    LMSDisposeStatHelper(helper_);
    ASSERT_EQ(LMSStatHelper(7, 0, 0, 0, &helper_), 0);
    c_ = LMSStatHelperContainer(helper_);
    ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("stat"), &v, 4, t.format, 0), 0);
    ASSERT_EQ(LMSStatSetUnits(c_, 0, FCC("stat"), t.units, nullptr, 0), 0);
    // A size of 0 is enough to switch the value off, although the pointer is still set. The array
    // then keeps its initial empty text.
    Item it(0, 64, t.valueBuffer ? 64 : 0);
    ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
    EXPECT_STREQ(it.value, t.value);
    EXPECT_STREQ(it.units, t.text);
  }
  // A units name is shown in place of the code.
  ASSERT_EQ(LMSStatSetUnits(c_, 0, FCC("stat"), FCC("pcnt"), "pkts", 4), 0);
  // The last pass of the loop has already consumed the only item, so the walk must go back to the
  // start to show it again. The name wins even though the unknown code 'xyz ' was stored first.
  ASSERT_EQ(LMSStatHelperReset(helper_), 0);
  Item it;
  ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
  EXPECT_STREQ(it.units, "pkts");
}

TEST_F(StatisticsTest, IteratesRootThenEachStreamWithItsID) {
  const uint32_t one = 1;
  ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("aaaa"), &one, 4, FCC("ui32"), 0), 0);
  // This stream is added between two root statistics. If the walk simply followed the order of
  // insertion, 'cccc' would come before 'bbbb'.
  const HostAtom s1 = Stream(32770);
  ASSERT_EQ(LMSStatSetValue(c_, s1, FCC("cccc"), &one, 4, FCC("ui32"), 0), 0);
  ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("bbbb"), &one, 4, FCC("ui32"), 0), 0);
  const HostAtom s2 = Stream(32771);
  ASSERT_EQ(LMSStatSetValue(c_, s2, FCC("dddd"), &one, 4, FCC("ui32"), 0), 0);
  ASSERT_EQ(LMSStatSetValue(c_, s2, FCC("eeee"), &one, 4, FCC("ui32"), 0), 0);
  Stream(32772);  // a stream without statistics

  // Counts statistics only: the three stream atoms add nothing, nor does the stream that has none.
  // Counting must not move the walk either, as the first pass below still sees all five.
  EXPECT_EQ(LMSStatGetItemCount(helper_), 5u);
  const std::vector<std::pair<FourCC, uint32_t>> expected = {
      {FCC("aaaa"), 0}, {FCC("bbbb"), 0}, {FCC("cccc"), 32770}, {FCC("dddd"), 32771}, {FCC("eeee"), 32771}};
  // The second pass shows that a reset after the end starts the whole walk again.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::pair<FourCC, uint32_t>> seen;
    Item it;
    while (LMSStatHelperNextItem(helper_, &it.item)) seen.emplace_back(it.item.tag, it.item.stream);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(LMSStatHelperNextItem(helper_, &it.item)) << "stays at the end";
    ASSERT_EQ(LMSStatHelperReset(helper_), 0);
  }

  // An update that removes the stream being walked ends the walk cleanly.
  Item it;
  // Four steps stop the walk at 'dddd', inside stream 32771, with 'eeee' still to come.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
  // Plays a presentation that drops the stream during an update, and with it the atom at which the
  // walk stands.
  gAnswer = [](uint32_t, uint32_t, FourCC, LMSStatRequest* r) {
    return HostAtomRemove(r->container, HostAtomFindChildByID(r->container, 0, FCC("strm"), 32771, nullptr));
  };
  ASSERT_EQ(LMSStatHelperUpdateWith(helper_, FakeGetInfo), 0);
  EXPECT_FALSE(LMSStatHelperNextItem(helper_, &it.item));
  // What remains is 'aaaa' and 'bbbb' at the root and 'cccc' in stream 32770.
  EXPECT_EQ(LMSStatGetItemCount(helper_), 3u);
}

TEST_F(StatisticsTest, NamesAndTextForms) {
  const uint32_t v = 42;
  ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("tprp"), &v, 4, FCC("ui32"), 0), 0);
  ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("trcp"), &v, 4, FCC("ui32"), 0), 0);
  // Only 'trcp' gets a name, so 'tprp' falls back to its tag as the name text.
  ASSERT_EQ(LMSStatSetName(c_, 0, FCC("trcp"), "Packets received", 16), 0);

  struct Case {
    uint32_t flags;
    uint32_t nameSize;
    std::string unnamed;  // the name text of 'tprp'
    std::string named;    // of 'trcp'
  };
  // The size includes the terminator or the length byte, so 5 bytes leave room for four
  // characters. With 4 bytes a real name is cut to three, but a tag is shown whole or not at all
  // and gives an empty text. The escape \20 is octal for 16, the length of "Packets received".
  const Case cases[] = {
      {0, 64, "tprp", "Packets received"},
      {0, 5, "tprp", "Pack"},
      {0, 4, "", "Pac"},
      {kStatItemPascalStrings, 64, "\4tprp", "\20Packets received"},
      {kStatItemPascalStrings, 5, "\4tprp", "\4Pack"},
      {kStatItemPascalStrings, 4, std::string(1, '\0'), "\3Pac"},
  };
  for (const Case& t : cases) {
    ASSERT_EQ(LMSStatHelperReset(helper_), 0);
    std::string names[2];
    std::string values[2];
    for (int i = 0; i < 2; ++i) {
      Item it(t.flags, t.nameSize);
      // Fills the whole array, so that a byte written beyond the stated size would replace an X.
      std::memset(it.name, 'X', sizeof it.name);
      ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
      const bool pascal = t.flags & kStatItemPascalStrings;
      // For a Pascal text the length byte is compared too, hence the + 1. The byte is read as
      // unsigned, so that a length above 127 would not turn negative.
      names[i] = pascal ? std::string(it.name, size_t(uint8_t(it.name[0])) + 1) : std::string(it.name);
      values[i] = pascal ? std::string(it.value, size_t(uint8_t(it.value[0])) + 1) : std::string(it.value);
      if (t.nameSize < sizeof it.name) {
        EXPECT_EQ(it.name[t.nameSize], 'X') << "nothing written past the buffer";
      }
    }
    EXPECT_EQ(names[0], t.unnamed) << t.nameSize;
    EXPECT_EQ(names[1], t.named) << t.nameSize;
    // An octal escape ends after three digits, so "\00242" is the length byte 2 followed by the
    // characters 4 and 2.
    EXPECT_EQ(values[0], (t.flags & kStatItemPascalStrings) ? "\00242" : "42");
  }

  // Null and empty buffers are skipped; the tag and stream are still given.
  ASSERT_EQ(LMSStatHelperReset(helper_), 0);
  // The 99 stands in the stream field, so the 0 expected below proves that the call fills it in
  // even when there is no buffer at all.
  LMSStatItem bare{0, 0, 99, 0, nullptr, 0, nullptr, 0, nullptr};
  ASSERT_TRUE(LMSStatHelperNextItem(helper_, &bare));
  EXPECT_EQ(bare.tag, FCC("tprp"));
  EXPECT_EQ(bare.stream, 0u);
}

TEST_F(StatisticsTest, MalformedStatisticsGiveEmptyTexts) {
  // No 'frmt': empty value, still an item. Unknown or short: false.
  AddRaw(0, FCC("nofm"), 0, BytesOf(uint32_t(5)));
  AddRaw(0, FCC("unkn"), FCC("wxyz"), BytesOf(uint32_t(5)));
  AddRaw(0, FCC("shrt"), FCC("si32"), BytesOf(int16_t(5)));
  // Two bytes where 'ui32' needs four. The unit set next sends this one through bit-rate scaling,
  // which must refuse short data as well.
  AddRaw(0, FCC("bpss"), FCC("ui32"), BytesOf(int16_t(5)));
  ASSERT_EQ(LMSStatSetUnits(c_, 0, FCC("bpss"), FCC("bps "), nullptr, 0), 0);
  AddRaw(0, FCC("good"), FCC("ui16"), BytesOf(uint16_t(9)));
  // A false answer here marks a statistic that cannot be shown, not the end. The walk moves past
  // it, which is why the fifth call reaches 'good'. A caller that stops at the first false would
  // miss it.
  const bool results[] = {true, false, false, false, true};
  const char* values[] = {"", "", "", "", "9"};
  for (int i = 0; i < 5; ++i) {
    Item it;
    // An empty value afterwards must come from the helper, not from an untouched buffer.
    std::strcpy(it.value, "junk");
    EXPECT_EQ(LMSStatHelperNextItem(helper_, &it.item), results[i]) << i;
    EXPECT_STREQ(it.value, values[i]) << i;
  }
  // A strg is cut to the value buffer.
  const std::string long_text(100, 'q');
  ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("nids"), long_text.data(), int32_t(long_text.size()), FCC("strg"), 0), 0);
  // Ten bytes hold nine characters and the terminator. The new statistic was added behind the five
  // already walked, so the next step arrives at it without a reset.
  Item it(0, 64, 10);
  ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
  EXPECT_STREQ(it.value, "qqqqqqqqq");
}

// Runs the flag combinations with and without an earlier statistic. The value tells whether the
// data was written, and the number of atoms tells whether the statistic itself was created.
TEST_F(StatisticsTest, SetValueFlags) {
  const uint32_t first = 1, second = 2;
  struct Case {
    uint32_t flags;
    bool exists;          // the statistic exists before the call
    std::string after;    // its 'data' afterwards
  };
  const std::string one = std::string(reinterpret_cast<const char*>(&first), 4);
  const std::string two = std::string(reinterpret_cast<const char*>(&second), 4);
  // kStatOnlyExisting refuses to create a statistic but still updates one. kStatNoValue creates
  // the atom without data and leaves existing data alone, so the first value 1 remains.
  // kStatOverride cancels both, and the value 2 is then written in either case.
  const Case cases[] = {
      {0, false, two},
      {0, true, two},
      {kStatOnlyExisting, false, "<none>"},
      {kStatOnlyExisting, true, two},
      {kStatNoValue, false, "<none>"},
      {kStatNoValue, true, one},
      {kStatOnlyExisting | kStatNoValue | kStatOverride, false, two},
      {kStatNoValue | kStatOverride, true, two},
  };
  for (const Case& t : cases) {
    LMSDisposeStatHelper(helper_);
    ASSERT_EQ(LMSStatHelper(7, 0, 0, 0, &helper_), 0);
    c_ = LMSStatHelperContainer(helper_);
    if (t.exists) {
      ASSERT_EQ(LMSStatSetValue(c_, 0, FCC("tlsp"), &first, 4, FCC("ui32"), 0), 0);
    }
    // Written as 'si32' although an existing statistic is 'ui32', so that the stored format shows
    // which of the two calls set it.
    EXPECT_EQ(LMSStatSetValue(c_, 0, FCC("tlsp"), &second, 4, FCC("si32"), t.flags), 0);
    EXPECT_EQ(ChildText(0, FCC("tlsp"), FCC("data")), t.after) << t.flags;
    // An atom is missing only when there was none before and kStatOnlyExisting applied without the
    // override. kStatNoValue alone still leaves an empty one.
    const bool atom = t.exists || !(t.flags & kStatOnlyExisting) || (t.flags & kStatOverride);
    EXPECT_EQ(HostAtomCountChildrenOfType(c_, 0, FCC("tlsp")), atom ? 1 : 0) << t.flags;
    if (t.after != "<none>") {
      // The codes read backwards because the first character is the highest byte of the number,
      // and a little-endian machine stores that byte last: 'ui32' lies in memory as "23iu".
      EXPECT_EQ(ChildText(0, FCC("tlsp"), FCC("frmt")), t.exists ? "23iu" : "23is") << "the format is written once";
    }
  }
  EXPECT_EQ(LMSStatSetValue(nullptr, 0, FCC("tlsp"), &first, 4, FCC("ui32"), 0), kErrParam);
  EXPECT_EQ(LMSStatSetValue(c_, 0, FCC("tlsp"), nullptr, 4, FCC("ui32"), 0), kErrParam);
}

TEST_F(StatisticsTest, NamesAndUnitsAreWrittenOnce) {
  ASSERT_EQ(LMSStatSetName(c_, 0, FCC("trcp"), "Received", 8), 0);
  // Writing a second name succeeds but changes nothing. A caller cannot tell from the result
  // whether its own text was kept.
  ASSERT_EQ(LMSStatSetName(c_, 0, FCC("trcp"), "Other", 5), 0);
  EXPECT_EQ(ChildText(0, FCC("trcp"), FCC("name")), "Received");

  // No value was set for 'rate' before: setting the units creates the statistic by itself.
  ASSERT_EQ(LMSStatSetUnits(c_, 0, FCC("rate"), FCC("bps "), "bits", 4), 0);
  ASSERT_EQ(LMSStatSetUnits(c_, 0, FCC("rate"), FCC("fps "), "frames", 6), 0);
  EXPECT_EQ(ChildText(0, FCC("rate"), FCC("unin")), "bits");
  const FourCC bps = FCC("bps ");
  EXPECT_EQ(ChildText(0, FCC("rate"), FCC("unit")), std::string(reinterpret_cast<const char*>(&bps), 4));
  // The two children are the unit code and its name. A second pair from the later call would raise
  // the count to four.
  const HostAtom rate = HostAtomFindChildByIndex(c_, 0, FCC("rate"), 1, nullptr);
  EXPECT_EQ(HostAtomCountChildren(c_, rate), 2);
  EXPECT_EQ(HostAtomCountChildrenOfType(c_, 0, FCC("rate")), 1);

  // A stream's atom is found again, never doubled; stream 0 has none.
  HostAtom a = 0, b = 0;
  ASSERT_EQ(LMSStatFindOrAddStreamAtom(c_, 5, &a), 0);
  ASSERT_EQ(LMSStatFindOrAddStreamAtom(c_, 5, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(HostAtomCountChildrenOfType(c_, 0, FCC("strm")), 1);
  EXPECT_EQ(LMSStatFindOrAddStreamAtom(c_, 0, &a), kErrParam);
  // On failure the result is cleared; it still held the atom of stream 5 before the call.
  EXPECT_EQ(a, 0);
}

TEST_F(StatisticsTest, WriteEntryNamesFromTextOrComponentStrings) {
  // The library's own components, whose string lists lie in its resource
  // file: the UDP component names its statistics from list 6969.
  lmstest::Host().UnregisterAll();
  // The -1 shows that the load really delivered its result; the components of the library must be
  // registered before the search below can find one.
  int16_t loaded = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &loaded), 0);
  ASSERT_EQ(loaded, 0);
  const ComponentDescription plain{FCC("netw"), FCC("udp "), FCC("nrwl"), 0, 0};
  ComponentInstance udp = 0;
  ASSERT_EQ(HostOpenComponent(HostFindNextComponent(0, &plain), &udp), 0);
  const uint16_t port = 554;
  const uint32_t rate = 9000;
  const HostAtom s = Stream(3);
  struct Case {
    FourCC tag;
    uint32_t flags;
    const char* name;
    ComponentInstance component;
    FourCC units;
    const char* nameAfter;
    bool unitAfter;
  };
  // kStatWriteName and kStatWriteUnits each allow one part, kStatOverride allows both, and with 0
  // only the value is written. A name given as text wins over the component's string, as "Far
  // port" shows. With neither a text nor a component, no name is stored and the call still
  // succeeds.
  const Case cases[] = {
      {FCC("lprt"), kStatWriteName, nullptr, udp, 0, "Local port", false},
      {FCC("rprt"), kStatWriteName, "Far port", udp, 0, "Far port", false},
      {FCC("drtt"), kStatOverride, nullptr, udp, FCC("bps "), "Total data rate", true},
      {FCC("drti"), kStatWriteUnits, nullptr, udp, FCC("bps "), "<none>", true},
      {FCC("drto"), 0, nullptr, udp, FCC("bps "), "<none>", false},
      {FCC("none"), kStatWriteName, nullptr, 0, 0, "<none>", false},
  };
  // Runs parallel to the cases: the position of each name in the string list. Entry 6 is "Local
  // port" and entry 1 is "Total data rate", so a new case needs its index here too.
  const int16_t indexes[] = {6, 7, 1, 2, 3, 1};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& t = cases[i];
    // The ports are 16-bit values and the rates 32-bit ones. Pointer, size and format below all
    // follow this choice and have to agree.
    const bool small = t.tag == FCC("lprt") || t.tag == FCC("rprt");
    LMSStatEntrySpec e{c_, s, t.tag, small ? static_cast<const void*>(&port) : &rate, small ? 2 : 4,
                       small ? FCC("ui16") : FCC("ui32"), t.units, t.flags, t.name,
                       t.name ? int32_t(std::strlen(t.name)) : 0, t.component, 6969, indexes[i]};
    ASSERT_EQ(LMSStatWriteEntry(&e), 0) << i;
    EXPECT_EQ(ChildText(s, t.tag, FCC("name")), t.nameAfter) << i;
    EXPECT_EQ(ChildText(s, t.tag, FCC("unit")) != "<none>", t.unitAfter) << i;
  }
  EXPECT_EQ(LMSStatWriteEntry(nullptr), kErrParam);

  // What the helper shows of them.
  Item it;
  // The first statistic written, 'lprt', is also the first one shown, with the name that came from
  // the component's string list.
  ASSERT_TRUE(LMSStatHelperNextItem(helper_, &it.item));
  EXPECT_STREQ(it.name, "Local port");
  EXPECT_STREQ(it.value, "554");
  EXPECT_EQ(it.item.stream, 3u);
  // The instance is closed while its component is still registered; only then are the table and
  // the registrations removed.
  HostCloseComponent(udp);
  LMSUninstallTraps();
  lmstest::Host().UnregisterAll();
}

TEST_F(StatisticsTest, UpdateAsksThePresentationAndKeepsTheRequestValue) {
  LMSStatHelperRef streamHelper = nullptr;
  ASSERT_EQ(LMSStatHelper(12, 40, FCC("shrt"), 0, &streamHelper), 0);
  HostAtomContainer sc = LMSStatHelperContainer(streamHelper);
  // The atom of stream 40 is there before any update: creating a helper for a single stream adds
  // it, and requests name it as their parent.
  const HostAtom streamAtom = HostAtomFindChildByID(sc, 0, FCC("strm"), 40, nullptr);
  ASSERT_NE(streamAtom, 0);

  // Keeps copies of the requests, so each one can be examined after its update has returned.
  std::vector<LMSStatRequest> asked;
  LMSErr answer = 0;
  uint32_t writes = 0;
  gAnswer = [&](uint32_t p, uint32_t s, FourCC selector, LMSStatRequest* r) {
    EXPECT_EQ(p, 12u);
    EXPECT_EQ(s, 40u);
    EXPECT_EQ(selector, FCC("stat"));
    asked.push_back(*r);
    if (answer == 0) {
      ++writes;
      // Stores under the parent and with the flags of the request, just as a provider would. The
      // value is the number of writes so far, which makes the last one recognisable.
      return LMSStatSetValue(r->container, r->parent, FCC("cnt "), &writes, 4, FCC("ui32"), r->flags);
    }
    return answer;
  };
  struct Step {
    // What the presentation answers, what the update returns for it, and the request value it must
    // have been sent.
    LMSErr answer;
    LMSErr result;
    uint32_t requestValue;
  };
  // Unimplemented and unsupported leave the first request value in place.
  const Step steps[] = {{-32766, 0, 9}, {kErrStreamUnsupported, 0, 9}, {kErrParam, kErrParam, 9},
                        {0, 0, 9},      {-32766, 0, 0x10000},          {0, 0, 0x10000}};
  // The request value is 9 until one update has succeeded and 0x10000 from then on. The fourth
  // step is that success and still carries 9; the fifth already carries 0x10000. The answers
  // -32766 and kErrStreamUnsupported are turned into 0, whereas kErrParam is passed on to the
  // caller.
  for (const Step& step : steps) {
    answer = step.answer;
    EXPECT_EQ(LMSStatHelperUpdateWith(streamHelper, FakeGetInfo), step.result);
    ASSERT_FALSE(asked.empty());
    const LMSStatRequest& r = asked.back();
    EXPECT_EQ(r.key, FCC("shrt"));
    EXPECT_EQ(r.container, sc);
    EXPECT_EQ(r.parent, streamAtom);
    EXPECT_EQ(r.flags, step.requestValue);
  }
  // Only the fourth and the last step answered 0. The second write replaced the first, so the walk
  // finds one item with the value 2.
  EXPECT_EQ(writes, 2u);
  Item it;
  ASSERT_TRUE(LMSStatHelperNextItem(streamHelper, &it.item));
  EXPECT_EQ(it.item.stream, 40u);
  EXPECT_STREQ(it.value, "2");
  EXPECT_FALSE(LMSStatHelperNextItem(streamHelper, &it.item));
  LMSDisposeStatHelper(streamHelper);

  // A null helper is an error for the update and the reset, gives no items and a count of 0, and
  // may be disposed of without an error.
  EXPECT_EQ(LMSStatHelperUpdateWith(nullptr, FakeGetInfo), kErrParam);
  EXPECT_EQ(LMSStatHelperReset(nullptr), kErrParam);
  EXPECT_FALSE(LMSStatHelperNextItem(nullptr, &it.item));
  EXPECT_EQ(LMSStatGetItemCount(nullptr), 0u);
  EXPECT_EQ(LMSDisposeStatHelper(nullptr), 0);
  EXPECT_EQ(LMSStatHelper(1, 0, 0, 0, nullptr), kErrParam);
}

// Takes the full route through a real presentation and its conductor, where the other tests supply
// the answer themselves.
TEST_F(StatisticsTest, UpdateReachesThePresentationsConductor) {
  namespace tc = testconductor;
  lmstest::Host().UnregisterAll();
  tc::Register();
  LMSNewPresentationParams params{};
  params.version = 1;
  params.flags = kPresFlagReceive | kPresFlagNoView;
  uint32_t id = 0;
  ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &params, &id), 0);

  LMSStatHelperRef h = nullptr;
  ASSERT_EQ(LMSStatHelper(id, 0, FCC("all "), 0, &h), 0);
  // Reads the most recent call the test conductor recorded: slot 0 is the stream, slot 1 the
  // selector and slot 2 the request.
  auto lastRequest = [] {
    const tc::Call* call = tc::LastCall(kConductorGetInfoSelect);
    EXPECT_NE(call, nullptr);
    EXPECT_EQ(call->slots.at(0), 0u);
    EXPECT_EQ(FourCC(call->slots.at(1)), FCC("stat"));
    return *reinterpret_cast<const LMSStatRequest*>(call->slots.at(2));
  };
  // A conductor without statistics: success, nothing changes.
  tc::S().answer[kConductorGetInfoSelect] = ComponentResult(0x80008002);
  // The low 16 bits of the conductor's answer, 0x8002, are -32766 as a signed number, the same
  // "not implemented" answer that the update treats as success.
  EXPECT_EQ(LMSStatHelperUpdate(h), 0);
  LMSStatRequest r = lastRequest();
  EXPECT_EQ(r.key, FCC("all "));
  EXPECT_EQ(r.container, LMSStatHelperContainer(h));
  EXPECT_EQ(r.parent, 0);
  EXPECT_EQ(r.flags, kStatFirstRequest);
  // From here the conductor succeeds. The first such update still sends the first request value,
  // because the change takes effect only after a success; the next one sends the later value.
  tc::S().answer[kConductorGetInfoSelect] = 0;
  EXPECT_EQ(LMSStatHelperUpdate(h), 0);
  EXPECT_EQ(lastRequest().flags, kStatFirstRequest);
  EXPECT_EQ(LMSStatHelperUpdate(h), 0);
  EXPECT_EQ(lastRequest().flags, kStatLaterRequest);
  LMSDisposeStatHelper(h);

  // A presentation that is not listed.
  ASSERT_EQ(LMSStatHelper(id + 1000, 0, 0, 0, &h), 0);
  // Creating the helper does not check the presentation number. An unknown one is noticed only
  // here, when the update looks for it.
  EXPECT_EQ(LMSStatHelperUpdate(h), kErrParam);
  LMSDisposeStatHelper(h);
  // The presentation goes first, while the conductor component it uses is still registered.
  LMSDisposePresentation(id, 0);
  lmstest::Host().UnregisterAll();
}

}  // namespace
