/*
 * Checks RTCP building and parsing, NTP time conversion, the report interval and the jitter
 * estimate against fixed bytes and hand-worked numbers. Packets are written as hex text or made by
 * the builders, joined into compounds, and passed to RtcpWalk, which reports each packet to a
 * visitor. The Recorder visitor keeps a trail of the callbacks and the parsed values, so a test
 * can check both the order of packets and that a rejected compound caused no callback. Time and
 * random draws are mostly passed in, which keeps the expected values exact.
 */
#include "rtp/rtcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/rtp/rtp_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns hex digits into bytes and skips every other character, so spaces can group the words. A
// digit left without a partner at the end is dropped.
Bytes Hex(const std::string& text) {
  Bytes out;
  // Holds the high half of the byte being read, or -1 when the next digit starts a new byte.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The buffer starts at the full block size and shrinks to the length the builder returns. A
// builder that refuses returns 0, which gives an empty vector.
Bytes Sdes(const char* cname, const char* name, const char* tool, uint32_t ssrc = 0x0A0B0C0D) {
  Bytes out(kRtcpSdesBlockSize);
  out.resize(RtcpBuildSdes(out.data(), out.size(), ssrc, cname, name, tool));
  return out;
}

TEST(RtcpBuild, GoldenBytes) {
  uint8_t buf[400];
  struct Row {
    const char* name;
    Bytes built;
    Bytes golden;
  };
  // The loss fraction and the 24-bit loss count share one word: 0x40 and 0x000102 become 40000102
  // in the expected bytes.
  RtcpReportBlock block{0x05060708, 0x40, 0x000102, 0x00010005, 7, 0x11223344, 0x00018000};
  RtcpSenderInfo sr{0x01020304, 0xE0000001, 0x80000000, 0x00ABCDEF, 10, 1000};
  uint8_t bitmap[40] = {0x80, 0x40};
  // Setting the first and last bytes shows that the whole 40-byte map is copied: 80400000, then 32
  // zero bytes, then 00000001.
  bitmap[39] = 0x01;
  RtcpLmssWriter lmss(0x01020304, 0x05060708);
  // The four items take 8 + 6 + 4 + 8 = 26 bytes, each with a 4-byte head and no padding between
  // them. Two zero bytes fill the area to 28, hence the area length of 7 words. With 20 bytes in
  // front the packet has 48 bytes, or 12 words, and its length field says 11.
  lmss.AddU32(ItemName('r', 'r'), 0x11223344);
  lmss.AddU16(ItemName('d', 'l'), 0x5566);
  lmss.AddFlag(ItemName(':', ')'));
  lmss.AddU32(ItemName('p', 'r'), 7);
  size_t lmssLength = 0;
  const uint8_t* lmssBytes = lmss.Finish(&lmssLength);
  RtcpLmssWriter bare(1, 2);
  size_t bareLength = 0;
  const uint8_t* bareBytes = bare.Finish(&bareLength);

  // Most rows build into the same buf. Each copies its bytes out before the next row overwrites
  // them, since a braced list is evaluated in order. In the SDES rows the item list always ends
  // with at least one zero byte: 8 + 32 = 40 bytes is already aligned and still gets four, while 8
  // + 30 = 38 gets two.
  const Row rows[] = {
      {"RR without block", Bytes(buf, buf + RtcpBuildReceiverReport(buf, sizeof buf, 0x01020304, nullptr)),
       Hex("80C90001 01020304")},
      {"RR with block", Bytes(buf, buf + RtcpBuildReceiverReport(buf, sizeof buf, 0x01020304, &block)),
       Hex("81C90007 01020304 05060708 40000102 00010005 00000007 11223344 00018000")},
      {"SR", Bytes(buf, buf + RtcpBuildSenderReport(buf, sizeof buf, sr)),
       Hex("80C80006 01020304 E0000001 80000000 00ABCDEF 0000000A 000003E8")},
      {"SDES texts 26: four zero bytes", Sdes("abcdefghij", "0123456789", "ABCDEF"),
       Cat({Hex("81CA000A 0A0B0C0D 010A"), Text("abcdefghij"), Hex("020A"), Text("0123456789"), Hex("0606"),
            Text("ABCDEF"), Hex("00000000")})},
      {"SDES texts 24: two zero bytes", Sdes("abcdefgh", "01234567", "ABCDEFGH"),
       Cat({Hex("81CA0009 0A0B0C0D 0108"), Text("abcdefgh"), Hex("0208"), Text("01234567"), Hex("0608"),
            Text("ABCDEFGH"), Hex("0000")})},
      {"ack single", Bytes(buf, buf + RtcpBuildAck(buf, sizeof buf, 0x01020304, 0x05060708, 0xFFFE, nullptr, 0)),
       Cat({Hex("80CC0004 01020304"), Text("ack "), Hex("05060708 0000FFFE")})},
      {"ack with 320-bit map", Bytes(buf, buf + RtcpBuildAck(buf, sizeof buf, 1, 2, 3, bitmap, 10)),
       Cat({Hex("80CC000E 00000001"), Text("ack "), Hex("00000002 00000003 80400000"), Bytes(32, 0),
            Hex("00000001")})},
      {"LMSS with items", Bytes(lmssBytes, lmssBytes + lmssLength),
       Cat({Hex("80CC000B 01020304"), Text("LMSS"), Hex("05060708 00000007"), Text("rr"), Hex("0004 11223344"),
            Text("dl"), Hex("0002 5566"), Text(":)"), Hex("0000"), Text("pr"), Hex("0004 00000007 0000")})},
      {"LMSS without items", Bytes(bareBytes, bareBytes + bareLength),
       Cat({Hex("80CC0004 00000001"), Text("LMSS"), Hex("00000002 00000000")})},
  };
  for (const Row& r : rows) EXPECT_EQ(r.built, r.golden) << r.name;
}

TEST(RtcpBuild, SdesCutsTextsAndFitsItsBlock) {
  // One character more than the 63 the builder keeps of each text.
  const std::string long64(64, 'x');
  const Bytes sdes = Sdes(long64.c_str(), long64.c_str(), long64.c_str());
  EXPECT_EQ(sdes.size(), 204u);  // 14 + 3 x 63, then one zero byte
  // Byte 9 is the length of the first item, after 4 header bytes, 4 SSRC bytes and the item type.
  EXPECT_EQ(sdes[9], 63);
  EXPECT_EQ(sdes.back(), 0);
  EXPECT_LE(sdes.size(), kRtcpSdesBlockSize);
  uint8_t small[16];
  // Even these one-letter texts need 8 + 9 bytes and a closing zero, so 16 bytes are too few and
  // the builder returns 0.
  EXPECT_EQ(RtcpBuildSdes(small, sizeof small, 1, "a", "b", "c"), 0u);
}

// RFC 3550's validity check for a compound, written apart from the parser:
// version 2 everywhere, the first packet an SR or RR, padding only on the
// last packet, and the lengths adding up to the datagram.
bool ReferenceValid(const Bytes& c) {
  size_t pos = 0;
  bool first = true;
  while (pos < c.size()) {
    // The 4-byte check comes first, because the type and length bytes are read right after it.
    if (c.size() - pos < 4 || (c[pos] >> 6) != 2) return false;
    if (first && c[pos + 1] != 200 && c[pos + 1] != 201) return false;
    // The length field counts 32-bit words less one, so a value of 6 means 28 bytes.
    const size_t size = (size_t(c[pos + 2] << 8 | c[pos + 3]) + 1) * 4;
    if (pos + size > c.size()) return false;
    // Bit 0x20 marks padding, which is allowed only when this packet ends the datagram.
    if ((c[pos] & 0x20) && pos + size != c.size()) return false;
    pos += size;
    first = false;
  }
  // An empty input also gets here and counts as valid, unlike in RtcpWalk, which rejects it.
  return pos == c.size();
}

// Writes one word per callback to the trail and keeps the last values parsed. The two fields that
// start at 0xFFFFFFFF still hold that value when no matching item was found.
struct Recorder : RtcpVisitor {
  std::string trail;
  RtcpSenderInfo sr{};
  RtcpSdesInfo sdes{};
  std::vector<uint32_t> bye;
  uint32_t ackTimeout = 0xFFFFFFFF;
  uint32_t viewers = 0xFFFFFFFF;
  bool OnSenderReport(const RtcpPacket&, const RtcpSenderInfo& info) override {
    trail += "SR ";
    sr = info;
    return true;
  }
  bool OnReceiverReport(const RtcpPacket&, uint32_t) override {
    trail += "RR ";
    return true;
  }
  bool OnSdes(const RtcpPacket& p) override {
    trail += "SDES ";
    EXPECT_TRUE(RtcpParseSdesFirstChunk(p, &sdes));
    return true;
  }
  bool OnBye(const RtcpPacket& p) override {
    trail += "BYE ";
    // Reading count entries relies on the walk having rejected a BYE whose count exceeds its
    // length before any callback.
    for (uint32_t i = 0; i < p.count; ++i) bye.push_back(RtcpByeSsrcAt(p, i));
    return true;
  }
  bool OnApp(const RtcpPacket& p, uint32_t, uint32_t) override {
    trail += "APP ";
    // Both parsers run on every APP packet, whatever its name. Each must leave its output alone
    // when the packet is not its own or has no usable item.
    RtcpParseLmsiAckTimeout(p, &ackTimeout);
    RtcpParseLmssViewers(p, &viewers);
    return true;
  }
  bool OnOther(const RtcpPacket& p) override {
    trail += std::to_string(p.type) + " ";
    return true;
  }
};

// A sender report without blocks is always 28 bytes: 8 of header and SSRC, then 20 of sender
// information.
Bytes SenderReport(uint32_t ssrc = 0x01020304) {
  uint8_t buf[28];
  RtcpBuildSenderReport(buf, sizeof buf, RtcpSenderInfo{ssrc, 0x00012345, 0x6789ABCD, 90000, 1, 2});
  return Bytes(buf, buf + 28);
}

// The caller gives the area length separately from the items, so a test can announce more words
// than the packet holds.
Bytes Lmsi(const Bytes& items, uint16_t areaWords) {
  Bytes p = Cat({Hex("80CC0000 01020304"), Text("lmsi"), Hex("01020304 0000"),
                 Bytes{uint8_t(areaWords >> 8), uint8_t(areaWords)}, items});
  while (p.size() % 4) p.push_back(0);
  // The length is patched in once the size is known. One 8-byte item after the 20 fixed bytes
  // gives 28 bytes, so the field becomes 6. Only the low byte is set, which suits packets of up to
  // 256 words.
  p[3] = uint8_t(p.size() / 4 - 1);
  return p;
}

TEST(RtcpWalk, BuiltCompoundsParseBack) {
  const Bytes compound = Cat({SenderReport(), Sdes("server@example", "srv", "tool"),
                              Lmsi(Cat({Text("at"), Hex("0004 000001F4")}), 2), Hex("81CB0001 0A0B0C0D")});
  // Agreement with the separate check shows that the input is a proper compound before the parser
  // is judged on it.
  ASSERT_TRUE(ReferenceValid(compound));
  Recorder r;
  ASSERT_EQ(RtcpWalk(compound.data(), compound.size(), r), kErrNone);
  EXPECT_EQ(r.trail, "SR SDES APP BYE ");
  EXPECT_EQ(r.sr.ssrc, 0x01020304u);
  // The middle 32 bits are the low half of the seconds, 0x2345, and the high half of the fraction,
  // 0x6789.
  EXPECT_EQ(RtcpSenderReportMiddle(r.sr), 0x23456789u);
  EXPECT_EQ(r.sr.rtpTimestamp, 90000u);
  EXPECT_STREQ(r.sdes.cname, "server@example");
  EXPECT_STREQ(r.sdes.name, "srv");
  EXPECT_STREQ(r.sdes.tool, "tool");
  EXPECT_EQ(r.sdes.ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(r.ackTimeout, 500u);
  EXPECT_EQ(r.bye, (std::vector<uint32_t>{0x0A0B0C0D}));

  // Exactly the size of a receiver report with one block: 8 + 24 bytes.
  uint8_t rr[32];
  RtcpReportBlock block{9, 1, 2, 3, 4, 5, 6};
  Bytes withBlock(rr, rr + RtcpBuildReceiverReport(rr, sizeof rr, 1, &block));
  const Bytes report = Cat({withBlock, Sdes("me", "", "")});
  ASSERT_TRUE(ReferenceValid(report));
  // Overrides a single callback, so the SDES packet that follows goes to the base visitor's
  // default, which must let the walk go on.
  struct Blocks : RtcpVisitor {
    RtcpReportBlock got{};
    bool OnReceiverReport(const RtcpPacket& p, uint32_t) override {
      got = RtcpReportBlockAt(p, 0);
      return true;
    }
  } blocks;
  ASSERT_EQ(RtcpWalk(report.data(), report.size(), blocks), kErrNone);
  EXPECT_EQ(blocks.got.ssrc, 9u);
  EXPECT_EQ(blocks.got.extendedMax, 3u);
  EXPECT_EQ(blocks.got.dlsr, 6u);
}

// Types without a callback of their own reach OnOther, and their length field alone leads to the
// next packet. The SDES at the end of the trail shows that both were stepped over exactly.
TEST(RtcpWalk, UnknownTypesAreSteppedOverByLength) {
  const Bytes xr = Hex("80CF0002 01020304 05000000");  // type 207 with one word of content
  const Bytes fb = Hex("81CD0002 01020304 05060708");  // type 205
  const Bytes compound = Cat({SenderReport(), xr, fb, Sdes("server", "", "")});
  Recorder r;
  ASSERT_EQ(RtcpWalk(compound.data(), compound.size(), r), kErrNone);
  EXPECT_EQ(r.trail, "SR 207 205 SDES ");
}

TEST(RtcpWalk, MalformedCompoundsAreDroppedWhole) {
  const Bytes sr = SenderReport();
  // Takes the packet by value, so each edited row starts from an unchanged sr.
  auto edit = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // Each row breaks one rule. For example, length 7 announces 32 bytes where 28 exist, and count 1
  // in a 28-byte sender report asks for a 24-byte block that has no room. In the padding rows the
  // packet's last byte is the pad count, 0 or 9 in a packet of 8 bytes.
  struct Row {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"empty", Bytes{}},
      {"three bytes", Hex("80C800")},
      {"version 1", edit(sr, 0, 0x40)},
      {"length past the datagram", edit(sr, 3, 7)},
      {"SR shorter than 28", Hex("80C80001 01020304")},
      {"SR count beyond its length", edit(sr, 0, 0x81)},
      {"RR count beyond its length", Hex("81C90001 01020304")},
      {"RR 31 blocks in 8 bytes", Hex("9FC90001 01020304")},
      {"SDES item past the packet", Hex("81CA0002 01020304 01FF6162")},
      {"SDES item length 255 in 10 bytes", Hex("81CA0002 01020304 01FF0000")},
      {"SDES chunk without its SSRC", Hex("82CA0002 01020304 01000000")},
      {"BYE count 31 in 8 bytes", Hex("9FCB0001 01020304")},
      {"BYE reason past the end", Hex("81CB0002 01020304 09616263")},
      {"APP of 8 bytes", Hex("80CC0001 01020304")},
      {"padding count 0", Hex("A0C90001 01020300")},
      {"padding beyond the packet", Hex("A0C90001 01020309")},
      {"good then truncated", Cat({sr, Hex("80C90001 0102")})},
      {"good then garbage", Cat({sr, Hex("00000000")})},
  };
  for (const Row& r : rows) {
    Recorder rec;
    // An exact-size copy so that AddressSanitizer reports any overread.
    std::vector<uint8_t> exact(r.bytes);
    EXPECT_EQ(RtcpWalk(exact.empty() ? nullptr : exact.data(), exact.size(), rec), kErrStreamBadData) << r.name;
    // The trail must stay empty even in the rows that begin with a good sender report, so the
    // whole compound has to be checked before the first callback.
    EXPECT_EQ(rec.trail, "") << r.name;
  }
}

TEST(RtcpWalk, TruncationAtEveryByteIsCaught) {
  const Bytes compound = Cat({SenderReport(), Sdes("server@example", "n", "t"),
                              Lmsi(Cat({Text("at"), Hex("0004 00000064")}), 2)});
  std::vector<size_t> boundaries;
  for (size_t pos = 0; pos < compound.size();) {
    // Steps by the length field, as the parser must, and notes where each packet ends.
    pos += (size_t(compound[pos + 2] << 8 | compound[pos + 3]) + 1) * 4;
    boundaries.push_back(pos);
  }
  for (size_t n = 1; n < compound.size(); ++n) {
    std::vector<uint8_t> cut(compound.begin(), compound.begin() + n);
    Recorder rec;
    const LMSErr err = RtcpWalk(cut.data(), n, rec);
    // A cut right after a packet leaves a shorter but complete compound, such as the 28-byte
    // sender report alone. Any other cut must fail.
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(err, boundary ? kErrNone : kErrStreamBadData) << n;
  }
}

// In the last row the first item takes 4 + 2 = 6 bytes and the next begins right there, unaligned.
// The two take 14 bytes, which fit the announced 4 words.
TEST(RtcpApp, ItemsAreCheckedAgainstTheirArea) {
  struct Row {
    const char* name;
    Bytes packet;
    bool found;
    uint32_t ms;
  } rows[] = {
      {"at 4 bytes", Lmsi(Cat({Text("at"), Hex("0004 000003E8")}), 2), true, 1000},
      {"at with length 1 is skipped", Lmsi(Cat({Text("at"), Hex("0001 07")}), 2), false, 0},
      {"item area past the packet", Lmsi(Cat({Text("at"), Hex("0004 000003E8")}), 9), false, 0},
      {"item longer than the area", Lmsi(Cat({Text("at"), Hex("0010 000003E8")}), 2), false, 0},
      {"out of range timeout", Lmsi(Cat({Text("at"), Hex("0004 7FFFFFFF")}), 2), false, 0},
      {"other item then at", Lmsi(Cat({Text("zz"), Hex("0002 0102"), Text("at"), Hex("0004 00000010")}), 4), true,
       16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder rec;
    // Bad items do not make the compound malformed: the walk succeeds and only the timeout stays
    // unset. The walk also accepts an APP packet with no report before it, which ReferenceValid
    // would refuse.
    ASSERT_EQ(RtcpWalk(r.packet.data(), r.packet.size(), rec), kErrNone);
    EXPECT_EQ(rec.ackTimeout != 0xFFFFFFFF, r.found);
    if (r.found) {
      EXPECT_EQ(rec.ackTimeout, r.ms);
    }
  }
  RtcpLmssWriter viewers(1, 2);
  viewers.AddU32(ItemName('e', 'y'), 5);
  size_t n;
  const uint8_t* bytes = viewers.Finish(&n);
  Recorder rec;
  ASSERT_EQ(RtcpWalk(bytes, n, rec), kErrNone);
  // The item carries 5 and the parser reports 4, one less than the value sent.
  EXPECT_EQ(rec.viewers, 4u);
}

TEST(RtcpSdes, FirstChunkItemsAndLongCname) {
  // The builder would cut this name to 63 characters, so the packet is put together by hand to
  // show that the parser takes longer ones.
  const std::string cname(200, 'c');
  // After the name come an email item, an item of type 9 that has to be passed over, and the zero
  // byte that ends the list.
  Bytes p = Cat({Hex("81CA0000 01020304"), Bytes{1, 200}, Text(cname), Bytes{3, 3}, Text("a@b"), Bytes{9, 2},
                 Text("zz"), Bytes{0}});
  while (p.size() % 4) p.push_back(0);
  p[3] = uint8_t(p.size() / 4 - 1);
  Recorder rec;
  ASSERT_EQ(RtcpWalk(p.data(), p.size(), rec), kErrNone);
  EXPECT_TRUE(rec.sdes.hasCname);
  EXPECT_EQ(rec.sdes.cnameLength, 200);
  EXPECT_EQ(std::string(rec.sdes.cname), cname);
  EXPECT_STREQ(rec.sdes.email, "a@b");
}

// NTP counts from 1900, which is 2208988800 seconds before the Unix epoch. Half a second before
// 1970 must round down to second 2208988799 with a fraction of one half. In the last row the sum
// is exactly 2^32, so the seconds wrap to 0.
TEST(Ntp, FromOneUtcReading) {
  struct Row {
    int64_t unixNanos;
    uint32_t seconds, fraction;
  } rows[] = {
      {0, 2208988800u, 0},
      {1'500'000'000, 2208988801u, 0x80000000u},
      {-500'000'000, 2208988799u, 0x80000000u},
      {int64_t(2085978496) * 1'000'000'000 + 250'000'000, 0, 0x40000000u},  // NTP era rollover in 2036
  };
  for (const Row& r : rows) {
    const NtpTime t = NtpFromUnixNanoseconds(r.unixNanos);
    EXPECT_EQ(t.seconds, r.seconds) << r.unixNanos;
    EXPECT_EQ(t.fraction, r.fraction) << r.unixNanos;
  }
  EXPECT_EQ(NtpMiddle32(NtpTime{0x00012345, 0x6789ABCD}), 0x23456789u);

  rtptest::ManualClock clock;
  // One nanosecond before the next second, so a rounding slip or a second reading of the clock for
  // the fraction would show.
  clock.wallNanos = 1'700'000'000'999'999'999;
  const NtpTime t = NtpNow(&clock);
  EXPECT_EQ(t.seconds, uint32_t(1'700'000'000 + 2208988800u));
  EXPECT_GT(t.fraction, 0xFFFFF000u);  // the fraction belongs to the same second

  // The real clock: UTC, and readings never go back.
  const auto now = std::chrono::system_clock::now();
  const NtpTime a = NtpNow(nullptr);
  const NtpTime b = NtpNow(nullptr);
  const int64_t expected = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The clock was read before NtpNow, so a second may have passed in between, and a difference of
  // one is accepted.
  EXPECT_LE(std::llabs(int64_t(a.seconds) - int64_t(uint32_t(expected + 2208988800u))), 1);
  // Seconds and fraction are joined into one 64-bit number, because the fraction alone drops back
  // whenever a second begins.
  EXPECT_GE((uint64_t(b.seconds) << 32 | b.fraction), (uint64_t(a.seconds) << 32 | a.fraction));
}

TEST(Ntp, DelayUnits) {
  // Inputs are microseconds and the result is in units of 1/65536 s: 1.5 s x 65536 = 98304. An end
  // before the start gives 0, and a delay too large for 32 bits stops at the maximum.
  EXPECT_EQ(RtcpDelayUnits(1'000'000, 2'500'000), 98304u);
  EXPECT_EQ(RtcpDelayUnits(5, 5), 0u);
  EXPECT_EQ(RtcpDelayUnits(10, 5), 0u);
  EXPECT_EQ(RtcpDelayUnits(0, uint64_t(1) << 62), 0xFFFFFFFFu);
  uint32_t low, high;
  // The low halves 0xFFFFFFFF and 1 add up to 0 with a carry, so the high half is 1 + 2 + 1 = 4.
  RtcpAdd64(0xFFFFFFFF, 1, 1, 2, &low, &high);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(high, 4u);
}

TEST(RtcpInterval, ExamplesAndAverage) {
  struct Row {
    uint32_t members, senders;
    bool weSent;
    // In the first row the 9 receivers share three quarters of the bandwidth: 120 x 9 / 150 = 7.2
    // s. The second gives 120 x 2 / 200 = 1.2 s and is raised to the 5 s minimum, while the third
    // exceeds the 10 s maximum and is cut to it.
    double seconds;
  } rows[] = {{10, 1, false, 7.2}, {2, 1, false, 5.0}, {100, 0, false, 10.0}, {10, 1, true, 5.0}, {8, 4, false, 5.0}};
  for (const Row& r : rows) {
    int32_t average = 120;
    const double t = RtcpInterval({r.members, r.senders, 200.0, r.weSent, 120, false, false}, &average, 0.5);
    EXPECT_DOUBLE_EQ(t, r.seconds) << r.members << "/" << r.senders;
    // A packet of exactly the average size leaves the average unchanged.
    EXPECT_EQ(average, 120);
  }
  int32_t average = 0;
  // The initial call halves the 5 s minimum to 2.5 s and sets the average to 120, whatever it held
  // before.
  EXPECT_DOUBLE_EQ(RtcpInterval({0, 0, 10000.0, false, 0, true, false}, &average, 0.5), 2.5);
  EXPECT_EQ(average, 120);
  struct Avg {
    int32_t size, after;
  } avgs[] = {{100, 119}, {150, 121}, {135, 120}, {105, 120}, {0, 113}};
  // The average moves by a sixteenth of the difference, truncated towards zero. Size 100 gives -20
  // / 16 = -1 and so 119, size 150 gives 30 / 16 = 1 and so 121, and a difference of 15 either way
  // changes nothing.
  for (const Avg& a : avgs) {
    int32_t avg = 120;
    RtcpInterval({1, 0, 200.0, false, a.size, false, false}, &avg, 0.5);
    EXPECT_EQ(avg, a.after) << a.size;
  }
  int32_t zero = 120;
  // With no bandwidth and no members the formula would divide zero by zero; the result must be the
  // maximum instead.
  EXPECT_DOUBLE_EQ(RtcpInterval({0, 0, 0.0, false, 120, false, false}, &zero, 0.5), 10.0);
}

TEST(RtcpInterval, MulticastIsRandomisedAndUncapped) {
  const double base = 120.0 * 100 / 200.0;  // 60 s
  for (double u : {0.0, 0.25, 0.999}) {
    int32_t average = 120;
    const double t = RtcpInterval({100, 0, 200.0, false, 120, false, true}, &average, u);
    // The draw u scales the interval by 0.5 + u, and the division by 1.21828 follows. For u = 0.25
    // this is 60 x 0.75 / 1.21828, about 36.9 s, well over the 10 s limit that applies without
    // multicast.
    EXPECT_NEAR(t, base * (0.5 + u) / (2.71828 - 1.5), 1e-9);
  }
  // The draws are random here, so only the bounds can be checked, about 24.6 s to 73.9 s.
  for (int i = 0; i < 200; ++i) {
    int32_t average = 120;
    const double t = RtcpIntervalRandomised({100, 0, 200.0, false, 120, false, true}, &average);
    EXPECT_GE(t, base * 0.5 / 1.21828 - 1e-9);
    EXPECT_LE(t, base * 1.5 / 1.21828 + 1e-9);
  }
  int32_t average = 120;
  // Without the multicast flag no random factor is applied, so the minimum comes out exactly.
  EXPECT_DOUBLE_EQ(RtcpIntervalRandomised({2, 1, 200.0, false, 120, false, false}, &average), 5.0);
}

TEST(Jitter, FollowsTheRunningEstimate) {
  RtpJitter steady{};
  // The timestamps wrap past 2^32 after two packets and the arrivals do not, so the differences
  // have to be taken modulo 2^32. The first packet may only set the baseline, or its large offset
  // would still show after 50 packets.
  for (uint32_t i = 0; i < 50; ++i) RtpJitter_Update(&steady, 1000 + i * 3000, 0xFFFFF000u + i * 3000);
  EXPECT_EQ(RtpJitter_Value(&steady), 0u);

  RtpJitter alternating{};
  // Arrivals are 45 units early and late in turn, so successive packets differ by 90, the value
  // the estimate settles at.
  for (uint32_t i = 0; i < 400; ++i) RtpJitter_Update(&alternating, i * 3000 + (i % 2 ? 90 : 0) - 45, i * 3000);
  EXPECT_NEAR(double(RtpJitter_Value(&alternating)), 90.0, 1.0);

  RtpJitter one{};
  RtpJitter_Update(&one, 0, 0);
  // The second packet is 160 units late, and one step adds a sixteenth of that: 160 / 16 = 10.
  RtpJitter_Update(&one, 3000 + 160, 3000);
  EXPECT_EQ(RtpJitter_Value(&one), 10u);
}

}  // namespace
