// The format-parameter tokenizer over the fmtp texts real senders write
// (GStreamer's RTSP server, ffmpeg's SDP files) and over the awkward
// forms; the capped writer; hexadecimal pairs; the bit reader.

#include "rtp/reassemblers/payload_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "name=value" per parameter, "|" between them.
std::string Tokens(const std::string& text) {
  std::string out;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  const char* name = nullptr;
  const char* value = nullptr;
  uint32_t nameLength = 0, valueLength = 0;
  int guard = 0;
  // The remaining length is computed again from the cursor before each call, because the tokenizer
  // moves the cursor past what it consumed. A false return means no parameter is left.
  while (RTPFmtpNextParameter(uint32_t(end - cursor), &cursor, &name, &nameLength, &value, &valueLength)) {
    if (!out.empty()) out += "|";
    out += std::string(name, nameLength) + "=" + std::string(value, valueLength);
    // A cursor beyond the end would make the next end - cursor negative, and the cast to uint32_t
    // would turn that into a huge length.
    EXPECT_LE(cursor, end);
    // A tokenizer that returned true without moving the cursor would loop forever here. The cap
    // ends the loop, and the overlong result then fails the comparison.
    if (++guard > 100) break;
  }
  return out;
}

TEST(FmtpTokenizer, RealSendersAndAwkwardForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The texts with a zero byte pass an explicit length, since building a std::string from a plain
  // literal would stop at that byte. The position of the byte decides its effect: in "a=1;\0b=2"
  // it stands where a name would begin and ends the list, while in "a=1\0x;b=2" it is inside a
  // value and is kept as data. An empty parameter between two ';' is skipped, but "a=" is reported
  // with an empty value.
  const std::vector<Case> cases = {
      {"GStreamer H.264", "packetization-mode=1;sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,aM48gA==;"
                          "profile-level-id=42c00d;level-asymmetry-allowed=1",
       "packetization-mode=1|sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,aM48gA==|"
       "profile-level-id=42c00d|level-asymmetry-allowed=1"},
      {"GStreamer AAC-hbr",
       "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3",
       "streamtype=5|profile-level-id=2|mode=AAC-hbr|config=1210|sizelength=13|indexlength=3|indexdeltalength=3"},
      {"GStreamer LATM", "cpresent=0;config=40002420", "cpresent=0|config=40002420"},
      {"ffmpeg H.264 live", "packetization-mode=1", "packetization-mode=1"},
      {"ffmpeg H.264 with global header: a space after each ';'",
       "packetization-mode=1; sprop-parameter-sets=Z2QADKzZQUH7ARAAAAMAEAAAAwHg8UKZYA==,aOvjyyLA; "
       "profile-level-id=64000C",
       "packetization-mode=1|sprop-parameter-sets=Z2QADKzZQUH7ARAAAAMAEAAAAwHg8UKZYA==,aOvjyyLA|"
       "profile-level-id=64000C"},
      {"ffmpeg AAC-hbr", "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=121056E500",
       "profile-level-id=1|mode=AAC-hbr|sizelength=13|indexlength=3|indexdeltalength=3|config=121056E500"},
      {"ffmpeg LATM", "profile-level-id=41;cpresent=0;config=400024203fc0",
       "profile-level-id=41|cpresent=0|config=400024203fc0"},
      {"a bare name and spaces", "a=1; b=2;c", "a=1|b=2|c="},
      {"a trailing ';' and empty values", "a=;;b=;", "a=|b="},
      {"only separators", " ; ;; ", ""},
      {"empty", "", ""},
      {"a zero byte ends the text", std::string("a=1;\0b=2", 8), "a=1"},
      {"a zero byte inside a value stays in it", std::string("a=1\0x;b=2", 9), std::string("a=1\0x|b=2", 9)},
      {"'=' in a value", "config=a=b;x=y", "config=a=b|x=y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokens(c.text), c.expected);
  }
}

TEST(FmtpTokenizer, NeverReadsPastTheGivenLength) {
  // The text is not terminated: an exact-size copy, so reading past it
  // would be caught.
  const std::string text = "mode=AAC-hbr;config=1210";
  // Each prefix is tried, the empty and the complete one included, so the text ends once inside a
  // name, at the '=', inside a value and right after the ';'.
  for (size_t n = 0; n <= text.size(); ++n) {
    std::vector<char> exact(text.begin(), text.begin() + long(n));
    std::string got;
    FmtpReader reader(exact.data(), uint32_t(n));
    FmtpParameter p{};
    while (reader.Next(&p)) got += std::string(p.name, p.nameLength) + "=" + std::string(p.value, p.valueLength) + "|";
    // A single character is already a bare name: "m" gives "m=|". Only the empty prefix may
    // therefore yield nothing.
    EXPECT_EQ(got.empty(), n == 0);
  }
  // A null text yields no parameter even when the length claims ten bytes.
  FmtpReader none(nullptr, 10);
  FmtpParameter p{};
  EXPECT_FALSE(none.Next(&p));
}

TEST(FmtpTokenizer, NamesAndNumbers) {
  // 36 is the exact length of the literal without its terminator: 14 for the first parameter with
  // its ';', 18 for the second, 4 for the last.
  FmtpReader reader("SizeLength=13; IndexLength = 3 ;x=1a", 36);
  FmtpParameter p{};
  int32_t v = 0;
  ASSERT_TRUE(reader.Next(&p));
  // Names match regardless of case, as senders differ in how they capitalise them.
  EXPECT_TRUE(FmtpNameIs(p, "sizelength"));
  // The whole name has to match; a candidate one letter short is refused, not taken as a prefix.
  EXPECT_FALSE(FmtpNameIs(p, "sizelengt"));
  EXPECT_TRUE(FmtpDecimal(p, &v));
  EXPECT_EQ(v, 13);
  ASSERT_TRUE(reader.Next(&p));
  EXPECT_FALSE(FmtpNameIs(p, "indexlength")) << "the name keeps its trailing space";
  EXPECT_TRUE(FmtpDecimal(p, &v)) << "spaces around a number";
  EXPECT_EQ(v, 3);
  ASSERT_TRUE(reader.Next(&p));
  EXPECT_FALSE(FmtpDecimal(p, &v)) << "not a whole number";
}

TEST(ByteWriterAndHex, CountingMatchesWritingAndOverflowFails) {
  // Without a buffer the writer only adds up sizes, so one writing routine can serve first to
  // measure and then to fill. Here 4 bytes for the integer and 3 for the text give 7, the exact
  // size of the buffer below.
  ByteWriter count;
  count.PutBE32(7);
  count.Put(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(count.size(), 7u);
  EXPECT_TRUE(count.counting());
  uint8_t buf[7] = {};
  ByteWriter w(buf, sizeof buf);
  EXPECT_TRUE(w.PutBE32(7));
  EXPECT_TRUE(w.Put(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), std::string("\0\0\0\7abc", 7));
  // The eighth byte does not fit in seven. The refusal is remembered by failed(), and size() stays
  // at what was really written.
  EXPECT_FALSE(w.PutByte(1)) << "full";
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.size(), 7u);

  struct Case {
    const char* text;
    LMSErr result;
    std::vector<uint8_t> bytes;
  };
  // Decoding stops without error at the space in "1210 ff", so only the first two bytes come out.
  // An odd digit count, a character that is no hex digit and a result larger than the output are
  // errors.
  const std::vector<Case> cases = {
      {"121056E500", kErrNone, {0x12, 0x10, 0x56, 0xE5, 0x00}},
      {"1210 ff", kErrNone, {0x12, 0x10}},
      {"", kErrNone, {}},
      {"121", kErrStreamBadData, {}},
      {"12g0", kErrStreamBadData, {}},
      {"010203040506", kErrStreamBadData, {}},  // more than the room of 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[5] = {};
    // Starts at a value no case expects, so the empty text passes only if the call itself stores
    // 0.
    uint32_t n = 99;
    const uint32_t length = uint32_t(std::string(c.text).size());
    EXPECT_EQ(DecodeHexPairs(c.text, length, out, sizeof out, &n), c.result);
    // The output is compared only on success; after an error the test asks nothing of its
    // contents.
    if (c.result == kErrNone) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
    }
  }
}

TEST(BitReaderTest, ReadsAcrossBytesAndReportsRunningOut) {
  const uint8_t bytes[] = {0x40, 0x00, 0x24, 0x20};  // a stream mux config
  BitReader r(bytes, sizeof bytes);
  // After 15 bits the next 16 are the last bit of the second byte, all of 0x24 and the top seven
  // bits of 0x20: 0 00100100 0010000, which is 0x1210.
  r.Skip(15);
  EXPECT_EQ(r.Read(16), 0x1210u);
  EXPECT_FALSE(r.exhausted());
  EXPECT_EQ(r.Read(1), 0u);
  // All 32 bits are now consumed, yet taking the last one is not running out. Only a read that
  // asks for more sets the flag, and that read returns 0.
  EXPECT_FALSE(r.exhausted());
  EXPECT_EQ(r.Read(8), 0u);
  EXPECT_TRUE(r.exhausted());
}

}  // namespace
