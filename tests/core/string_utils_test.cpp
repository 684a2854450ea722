/*
 * Checks the helpers of core/string_utils.h on small literal inputs: string copies and searches,
 * number parsing, linked lists, handles, regions and file reads. Pure functions run as plain
 * tests; those that allocate or touch files share a fixture that keeps a host environment alive
 * for the length of each test. Table-driven tests loop over their cases with a trace naming the
 * input, so a failure points at its row. Bounds are proved by filling buffers with a marker and
 * looking at the byte just past the result, and output variables often start with a wrong value so
 * that a skipped write shows.
 */
#include "core/string_utils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/memory.h"
#include "tests/support/exact_range.h"
#include "tests/support/host_env.h"

namespace {

using lmstest::ExactRange;

// A length-prefixed string in a 256-byte buffer.
struct PStr {
  // Byte 0 is the length, so 256 bytes hold at most 255 characters. The constructor does not check
  // this: its argument must be no longer than 255.
  unsigned char b[256];
  explicit PStr(const std::string& s = "") {
    std::memset(b, 0xEE, sizeof b);
    b[0] = (unsigned char)s.size();
    std::memcpy(b + 1, s.data(), s.size());
  }
  std::string str() const { return std::string(reinterpret_cast<const char*>(b + 1), b[0]); }
};

TEST(StringUtils, LengthPrefixedCopiesStayInBounds) {
  const PStr hello("hello");
  PStr d;
  PStrCopy(d.b, hello.b);
  EXPECT_EQ(d.str(), "hello");
  // The bound counts the length byte, so 4 leaves room for three characters. After "hello", byte 4
  // holds the first 'l' pair's second letter, and it must survive.
  PStrCopyBounded(d.b, PStr("abcdefgh").b, 4);
  EXPECT_EQ(d.str(), "abc");
  EXPECT_EQ(d.b[4], 'l');  // the old byte: nothing written past the three characters

  PStr full(std::string(250, 'x'));
  // 250 + 10 would be 260, which a length byte cannot hold, so only five of the digits fit.
  PStrAppend(full.b, PStr("0123456789").b);
  EXPECT_EQ(full.b[0], 255);
  EXPECT_EQ(full.str(), std::string(250, 'x') + "01234");
  PStr bounded("ab");
  // A bound of 5 allows four characters in total: "ab" takes two, so "cd" is added. The next
  // append finds no room and changes nothing.
  PStrAppendBounded(bounded.b, PStr("cdef").b, 5);
  EXPECT_EQ(bounded.str(), "abcd");
  PStrAppendBounded(bounded.b, PStr("z").b, 5);
  EXPECT_EQ(bounded.str(), "abcd");

  PStr p;
  CToPString(std::string(300, 'q').c_str(), p.b);
  EXPECT_EQ(p.str(), std::string(255, 'q'));
  // A null source gives an empty string rather than leaving the old 255 characters.
  CToPString(nullptr, p.b);
  EXPECT_EQ(p.str(), "");

  char c[8];
  std::memset(c, 'z', sizeof c);
  // Here the limit counts characters without the terminator: five letters fill c[0] to c[4], the
  // NUL goes to c[5], and c[6] keeps its marker.
  PToCStringMax(PStr("abcdefgh").b, c, 5);
  EXPECT_STREQ(c, "abcde");
  EXPECT_EQ(c[6], 'z');
  char big[256];
  // The longest possible source needs 255 characters plus a NUL, exactly the size of the target.
  PToCString(PStr(std::string(255, 'r')).b, big);
  EXPECT_EQ(std::string(big), std::string(255, 'r'));
}

TEST(StringUtils, ReplaceParams) {
  struct Case {
    const char* tmpl;
    const char* p0;
    const char* p1;
    uint32_t n;
    std::string expected;
  };
  // A null parameter is replaced by nothing, while "^4" and a caret without a digit stay as they
  // are. n includes the length byte, so 6 keeps five characters of the last result.
  const Case cases[] = {
      {"^1 then ^0", "zero", "one", 256, "one then zero"},
      {"^0^0", "ab", nullptr, 256, "abab"},
      {"a^1b^2c^3", nullptr, nullptr, 256, "abc"},
      {"[^0]", "^1", "ONE", 256, "[^1]"},  // a substituted text is not scanned again
      {"^4 ^ ^", "x", nullptr, 256, "^4 ^ ^"},
      {"^0!", "0123456789", nullptr, 6, "01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    PStr s(c.tmpl);
    const PStr p0(c.p0 ? c.p0 : "");
    const PStr p1(c.p1 ? c.p1 : "");
    EXPECT_EQ(ReplaceParams(s.b, c.n, c.p0 ? p0.b : nullptr, c.p1 ? p1.b : nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s.str(), c.expected);
  }
  // A result over 255 characters keeps 255.
  PStr s("^0^0");
  const PStr p(std::string(200, 'a'));
  // Two copies of 200 characters make 400, yet the call still reports 0 after cutting the result.
  ASSERT_EQ(ReplaceParams(s.b, 256, p.b, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.str(), std::string(255, 'a'));
  // n of 0 leaves the string alone.
  PStr t("^0");
  ReplaceParams(t.b, 0, p.b, nullptr, nullptr, nullptr);
  EXPECT_EQ(t.str(), "^0");
}

TEST(StringUtils, BoundedCTextCopies) {
  char d[12];
  std::memset(d, 'z', sizeof d);
  // The limit is a character count, and the NUL comes on top: limit 4 writes d[0] to d[4] and
  // leaves d[5] alone.
  StrCopyBounded(d, "abcdefghij", 4);
  EXPECT_STREQ(d, "abcd");
  EXPECT_EQ(d[5], 'z');
  StrCopyBounded(d, "ab", 4);
  EXPECT_STREQ(d, "ab");

  // 250 + 10 with n = 255 appends 5 and a NUL.
  std::vector<char> buf(257, 'z');
  std::memset(buf.data(), 'x', 250);
  buf[250] = '\0';
  StrCatBounded(buf.data(), "0123456789", 255);
  EXPECT_EQ(std::string(buf.data()), std::string(250, 'x') + "01234");
  EXPECT_EQ(buf[256], 'z');
  // The text already has 255 characters, so a further append adds none.
  StrCatBounded(buf.data(), "more", 255);
  EXPECT_EQ(std::strlen(buf.data()), 255u);

  char arr[6] = "ab";
  // Without a count, the size comes from the array type: six bytes hold five characters and the
  // NUL, so "ab" takes only "cde".
  StrCatBounded(arr, "cdefgh");
  EXPECT_STREQ(arr, "abcde");
  StrCopyBounded(arr, "123456789");
  EXPECT_STREQ(arr, "12345");

  char t[6] = "abc";
  // The size argument is the whole buffer with its NUL. Five characters fill six bytes, so the
  // third append is refused and the text stays intact.
  EXPECT_TRUE(StrAppendChar(t, 'd', sizeof t));
  EXPECT_TRUE(StrAppendChar(t, 'e', sizeof t));
  EXPECT_FALSE(StrAppendChar(t, 'f', sizeof t));
  EXPECT_STREQ(t, "abcde");
  char num[12] = "";
  // The lowest 32-bit value needs 11 characters and a NUL, exactly the 12 bytes of num. It is
  // written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_TRUE(StrAppendDecimal(num, -2147483647 - 1, sizeof num));
  EXPECT_STREQ(num, "-2147483648");
  char small[4] = "x";
  // "x1234" would need six bytes of the four. The number is added whole or not at all, so no
  // leading digits are left behind; "x12" with its NUL just fits.
  EXPECT_FALSE(StrAppendDecimal(small, 1234, sizeof small));
  EXPECT_STREQ(small, "x");
  EXPECT_TRUE(StrAppendDecimal(small, 12, sizeof small));
  EXPECT_STREQ(small, "x12");

  char low[] = "ABC\0DEF";
  LowercaseN(low, 2);
  EXPECT_STREQ(low, "abC");
  LowercaseN(low, 100);
  EXPECT_EQ(low[4], 'D');  // stopped at the NUL
}

TEST(StringUtils, CaseInsensitiveSearches) {
  const ExactRange text{"Content-Type: TEXT/plain"};
  // The first match in either case wins: 't' is found at index 3, before the capital T at 8.
  EXPECT_EQ(MemChrCI(text.data(), 't', text.size()), text.data() + 3);
  EXPECT_EQ(MemChrCI(text.data(), 'x', text.size()), text.data() + 16);
  EXPECT_EQ(MemChrCI(text.data(), 'q', text.size()), nullptr);
  EXPECT_TRUE(HasPrefixCI(text.data(), text.size(), "content-", 8));
  // An empty prefix does not match, and neither does an empty search text further down. Callers
  // cannot treat a zero length as matching everything.
  EXPECT_FALSE(HasPrefixCI(text.data(), text.size(), "", 0));
  EXPECT_FALSE(HasPrefixCI(text.data(), 3, "cont", 4));
  EXPECT_TRUE(HasSuffixCI(text.data(), text.size(), "PLAIN", 5));
  EXPECT_FALSE(HasSuffixCI(text.data(), text.size(), "plai", 4));
  EXPECT_EQ(FindSubstringCI(text.data(), text.size(), "text/", 5), text.data() + 14);
  EXPECT_EQ(FindSubstringCI(text.data(), text.size(), "plainx", 6), nullptr);
  EXPECT_EQ(FindSubstringCI(text.data(), text.size(), "x", 0), nullptr);
  EXPECT_TRUE(StrContainsCI("Transport: RTP/AVP", "rtp/avp"));
  EXPECT_FALSE(StrContainsCI("Transport", "transports"));
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  // A byte above 0x7F is returned unchanged, whatever letter it may be in some character set.
  EXPECT_EQ(ToLowerASCII('\xC9'), '\xC9');
  // Only ASCII letters fold; a NUL compares like any byte, and only n count.
  EXPECT_TRUE(EqualCharsCI("CSeq: 1", "cseq: 9", 6));
  EXPECT_FALSE(EqualCharsCI("CSeq: 1", "cseq: 9", 7));
  EXPECT_FALSE(EqualCharsCI("\xC9t\xE9", "\xE9t\xE9", 3));
  EXPECT_FALSE(EqualCharsCI("a\0b", "a\0c", 3));
  // Comparing zero characters counts as equal, unlike the empty prefix above.
  EXPECT_TRUE(EqualCharsCI("x", "y", 0));
}

TEST(StringUtils, Comparisons) {
  EXPECT_TRUE(EqualBuffers("ABC", "abc", 3, 3));
  EXPECT_FALSE(EqualBuffers("abc", "abcd", 3, 4));
  // Two empty buffers are not equal, and identical buffers that begin with a NUL are not either. A
  // true result therefore means there was some text to match.
  EXPECT_FALSE(EqualBuffers("", "", 0, 0));
  EXPECT_FALSE(EqualBuffers("\0a", "\0a", 2, 2));
  EXPECT_TRUE(EqualCStrings("Hello", "hELLO"));
  EXPECT_FALSE(EqualCStrings("", ""));
  EXPECT_FALSE(EqualCStrings(nullptr, "a"));

  // Zero means equal. This comparison ignores accents as well as case, so byte 0xE9 matches E and
  // 0xFF matches Y, which EqualCharsCI would keep apart.
  EXPECT_EQ(CompareCStringsAsPascal("Caf\xE9", "CAFE"), 0);
  EXPECT_EQ(CompareCStringsAsPascal("\xC5ngstr\xF6m", "angstrom"), 0);
  EXPECT_EQ(CompareCStringsAsPascal("\xFF", "Y"), 0);
  EXPECT_NE(CompareCStringsAsPascal("abc", "abd"), 0);
  EXPECT_NE(CompareCStringsAsPascal("abc", "ab"), 0);
  // Only the first 255 characters count.
  EXPECT_EQ(CompareCStringsAsPascal((std::string(255, 'a') + "x").c_str(), (std::string(255, 'a') + "y").c_str()),
            0);

  // Five characters cover "RTSP/"; the sixth brings in the differing digits 1 and 2.
  EXPECT_EQ(CompareCStringsN("RTSP/1.0", "rtsp/2.0", 5), 0);
  EXPECT_NE(CompareCStringsN("RTSP/1.0", "rtsp/2.0", 6), 0);
  // The shorter string ends inside the count, so its NUL is compared with 'c' and the strings
  // differ.
  EXPECT_NE(CompareCStringsN("ab", "abc", 3), 0);
}

TEST(StringUtils, MakeFourCharCode) {
  bool nonEmpty = false;
  // The first character goes into the highest byte: 'm' is 0x6d, 'p' is 0x70, and spaces (0x20)
  // fill the rest. With kFourCharCodeNoPad the rest is zero, and characters after the fourth are
  // dropped.
  EXPECT_EQ(MakeFourCharCode("mp", 2, 0, &nonEmpty), FourCC(0x6d702020));
  EXPECT_TRUE(nonEmpty);
  EXPECT_EQ(MakeFourCharCode("mp", 2, kFourCharCodeNoPad, nullptr), FourCC(0x6d700000));
  EXPECT_EQ(MakeFourCharCode("mpeg4", 5, 0, nullptr), FourCC(0x6d706567));
  // Empty input still gives a code of four spaces, so only the flag tells it from real text.
  EXPECT_EQ(MakeFourCharCode("", 0, 0, &nonEmpty), FourCC(0x20202020));
  EXPECT_FALSE(nonEmpty);
}

TEST(StringUtils, ParseDecimal) {
  struct Case {
    const char* text;
    uint32_t options;
    int32_t value;
    bool valid;
  };
  // Without kParseWholeField, parsing stops at the first character after the digits. With it, only
  // spaces may surround the number, unless an option forbids them too. Range is judged by value
  // and not by digit count: 23 digits with leading zeros give 123, while 2147483648 fails. A
  // rejected text yields 0.
  const Case cases[] = {
      {" 42abc", 0, 42, true},
      {" 42abc", kParseWholeField, 0, false},
      {"-12x", kParseWholeField, 0, false},
      {"-12 x", kParseWholeField, 0, false},
      {"-12x", 0, -12, true},
      {"-12 ", kParseWholeField, -12, true},
      {" 42", kParseWholeField | kParseNoLeadingSpace | kParseNoTrailingSpace, 0, false},
      {"42 ", kParseWholeField, 42, true},
      {"42 ", kParseWholeField | kParseNoTrailingSpace, 0, false},
      {"-17", 0, -17, true},
      {"-17", kParseNoSign, 0, false},
      {"-0", 0, 0, true},
      {"-", 0, 0, false},
      {"", 0, 0, false},
      {"   ", 0, 0, false},
      {"2147483647", 0, 2147483647, true},
      {"-2147483648", 0, -2147483647 - 1, true},
      {"2147483648", 0, 0, false},
      {"99999999999", 0, 0, false},
      {"-99999999999999999999999", 0, 0, false},
      {"00000000000000000000123", 0, 123, true},
      {"5004", kParseWholeField | kParseNoSign | kParseNoLeadingSpace, 5004, true},
      {"+5", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' options " + std::to_string(c.options));
    const ExactRange r{c.text};
    // Starts as the opposite of the expected flag, so the check fails if the parser never sets it.
    bool valid = !c.valid;
    EXPECT_EQ(ParseDecimal(r.data(), r.size(), c.options, &valid), c.value);
    EXPECT_EQ(valid, c.valid);
  }
  // Bounded by the length even when digits follow.
  EXPECT_EQ(ParseDecimal("12345", 2, 0, nullptr), 12);
}

TEST(StringUtils, TextToLongWrapsLikeA32BitConversion) {
  struct Case {
    std::string text;
    uint32_t bits;
  };
  // Values wrap modulo 2^32, so 4294967296 gives 0. The 256 ones are different: an odd number
  // cannot wrap to 0, so that result comes from the length of the text.
  const Case cases[] = {
      {"1234", 1234u},         {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0u}, {"-1", 0xFFFFFFFFu},
      {"+7", 7u},              {"12x9", 12u},               {"", 0u},           {std::string(256, '1'), 0u},
      {"99999999999999999999", 1661992959u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    const ExactRange r{c.text};
    // A preset other than 0 shows that empty text also stores a result.
    int32_t v = 99;
    TextToLong(r.data(), r.size(), &v);
    EXPECT_EQ(uint32_t(v), c.bits);
  }
}

TEST(StringUtils, ParseFixedTextIsBoundedAndLocaleFree) {
  struct Case {
    const char* text;
    bool ok;
    Fixed value;
  };
  // Fixed values carry 16 fraction bits, so 60.5 is 60 * 65536 + 32768. Text after the number is
  // ignored, numbers out of range are clamped to the nearest limit and still count as valid, and
  // words such as "nan" are refused.
  const Case cases[] = {
      {"60", true, 60 << 16},
      {"60.5", true, (60 << 16) + 0x8000},
      {"  -1", true, -(1 << 16)},
      {"+2.25;timeout", true, (2 << 16) + 0x4000},
      {"1e9", true, INT32_MAX},
      {"-1e9", true, INT32_MIN},
      {".5", true, 0x8000},
      {"nan", false, 0},
      {"inf", false, 0},
      {"-infinity", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"+-1", false, 0},
  };
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that the first one returned.
  const std::string savedLocale = saved ? saved : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // a decimal comma, where that locale is installed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ExactRange r{c.text};
    bool ok = !c.ok;
    EXPECT_EQ(ParseFixedText(r.data(), r.size(), 0, &ok), c.value);
    EXPECT_EQ(ok, c.ok);
  }
  // The locale belongs to the whole process, so it is put back before other tests run.
  std::setlocale(LC_NUMERIC, savedLocale.c_str());
  // Digits beyond the range are not read.
  bool ok = false;
  EXPECT_EQ(ParseFixedText("12.75", 2, 0, &ok), 12 << 16);
  // A long range is read from its first 63 characters.
  const ExactRange longRange{std::string(100, '1')};
  // 63 ones are still far beyond the largest Fixed, so the value is clamped and reported as valid.
  EXPECT_EQ(ParseFixedText(longRange.data(), longRange.size(), 0, &ok), INT32_MAX);
  EXPECT_TRUE(ok);
}

TEST(StringUtils, RatioAndHexDigits) {
  EXPECT_EQ(RatioToFixed(1, 2), 0x8000);
  // A zero denominator gives 0 instead of a division fault.
  EXPECT_EQ(RatioToFixed(3, 0), 0);
  // The numerator scaled by 65536 exceeds 32 bits, so a 32-bit product would not give 1.0 here.
  EXPECT_EQ(RatioToFixed(0xFFFFFFFF, 0xFFFFFFFF), 0x10000);
  EXPECT_EQ(RatioToFixed(65536, 1), 0x7FFFFFFF);
  EXPECT_EQ(RatioToFixed(0xFFFFFFFF, 1), 0x7FFFFFFF);
  const std::string hex = "09AFaf";
  const uint8_t values[] = {0, 9, 10, 15, 10, 15};
  for (size_t i = 0; i < hex.size(); ++i) EXPECT_EQ(HexDigitValue(hex[i]), values[i]);
  // These characters sit just outside the digit and letter ranges, such as '/' before '0' and '@'
  // before 'A'. They give 0, the same as the digit '0', so callers must check validity themselves.
  for (char c : std::string("gG:/@` \xFF")) EXPECT_EQ(HexDigitValue(c), 0);
}

TEST(StringUtils, AppendToLinkedList) {
  struct Node {
    int value;
    Node* next;
  };
  // b starts out pointing at a. If the append kept that link, the list would run a, b, a and the
  // loop below would never end.
  Node a{1, nullptr}, b{2, &a}, c{3, nullptr};
  Node* head = nullptr;
  AppendToLinkedList(&head, &a, &Node::next);
  AppendToLinkedList(&head, &b, &Node::next);  // a stale link is cleared
  AppendToLinkedList(&head, &c, &Node::next);
  std::vector<int> order;
  for (Node* n = head; n; n = n->next) order.push_back(n->value);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

class StringUtilsHostTest : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

TEST_F(StringUtilsHostTest, Allocations) {
  char* copy = reinterpret_cast<char*>(1);
  ASSERT_EQ(StrDup("text", &copy), 0);
  EXPECT_STREQ(copy, "text");
  // Four characters and the NUL.
  EXPECT_EQ(HostPointerSize(copy), 5u);
  LMSDisposePtr(copy);
  // The byte count decides the length, so the NUL inside the source is copied as data and a
  // terminator is added as a sixth byte.
  ASSERT_EQ(NewCStringFromBytes("ab\0cd", 5, &copy), 0);
  EXPECT_EQ(std::memcmp(copy, "ab\0cd\0", 6), 0);
  LMSDisposePtr(copy);
  EXPECT_EQ(StrDup(nullptr, &copy), kErrParam);
  EXPECT_EQ(copy, nullptr);

  Handle none = reinterpret_cast<Handle>(1);
  // Cloning a null handle succeeds and gives a null handle, so callers must not take 0 as proof of
  // a block.
  EXPECT_EQ(CloneHandle(nullptr, &none), 0);
  EXPECT_EQ(none, nullptr);
  Handle h = HostHandleFromBytes("abcdef", 6);
  ASSERT_NE(h, nullptr);
  Handle clone = nullptr;
  ASSERT_EQ(CloneHandle(h, &clone), 0);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(*clone, *h);
  EXPECT_EQ(HostHandleSize(clone), 6u);
  EXPECT_EQ(std::memcmp(*clone, "abcdef", 6), 0);
  HostFreeHandle(clone);
  HostFreeHandle(h);
}

TEST_F(StringUtilsHostTest, GetIndexedPStringStaysInsideTheHandle) {
  // count 3, then "one", "two" and a third whose length byte runs past the end
  std::vector<unsigned char> bytes;
  const int16_t count = 3;
  bytes.resize(2);
  std::memcpy(bytes.data(), &count, 2);
  for (const char* s : {"one", "two"}) {
    bytes.push_back((unsigned char)std::strlen(s));
    bytes.insert(bytes.end(), s, s + std::strlen(s));
  }
  bytes.push_back(200);
  bytes.push_back('x');
  Handle h = HostHandleFromBytes(bytes.data(), bytes.size());
  ASSERT_NE(h, nullptr);
  struct Case {
    int16_t index;
    const char* expected;
  };
  // Indexes start at 1. The data is 12 bytes long and the third string claims 200 characters with
  // one present, so it comes back empty, as do indexes outside 1 to 3.
  for (const Case& c : {Case{1, "one"}, Case{2, "two"}, Case{3, ""}, Case{4, ""}, Case{0, ""}, Case{-1, ""}}) {
    SCOPED_TRACE(c.index);
    PStr d("junk");
    GetIndexedPString(h, c.index, d.b);
    EXPECT_EQ(d.str(), c.expected);
  }
  HostFreeHandle(h);
}

TEST_F(StringUtilsHostTest, AssignRegionCopy) {
  HostRgnHandle source = HostNewRegion();
  ASSERT_NE(source, nullptr);
  const HostRect r{10, 20, 30, 40};
  HostRectRegion(source, &r);
  HostRgnHandle dest = nullptr;
  ASSERT_EQ(AssignRegionCopy(source, &dest), 0);
  ASSERT_NE(dest, nullptr);
  EXPECT_NE(dest, source);
  HostRect bounds{};
  HostRegionBounds(dest, &bounds);
  EXPECT_EQ(std::memcmp(&bounds, &r, sizeof r), 0);
  HostFreeRegion(source);  // the copy is independent
  EXPECT_FALSE(HostRegionIsEmpty(dest));
  ASSERT_EQ(AssignRegionCopy(nullptr, &dest), 0);
  EXPECT_EQ(dest, nullptr);
}

// Puts the whole path into the name field and leaves the other fields zero. CToPString keeps 255
// characters, so a longer path would be cut.
HostFileSpec SpecFor(const std::string& windowsPath) {
  HostFileSpec spec{};
  CToPString(windowsPath.c_str(), spec.name);
  return spec;
}

TEST_F(StringUtilsHostTest, ReadFileToPtr) {
  const std::string path = env_.root() + "/movie.bin";
  // The explicit length keeps the NUL inside the text. The total of 70007 bytes does not fit in 16
  // bits, so a size cut to that width would be noticed.
  const std::string content = std::string("abc\0def", 7) + std::string(70000, 'z');
  // The temporary stream closes at the end of the statement, which puts the content on disk before
  // the read.
  std::ofstream(path, std::ios::binary) << content;
  std::ofstream(env_.root() + "/empty.bin", std::ios::binary);

  HostFileSpec spec = SpecFor(lmstest::WindowsPath(path));
  Ptr block = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(ReadFileToPtr(&spec, &block, &size), 0);
  ASSERT_EQ(size, content.size());
  EXPECT_EQ(std::string(block, size), content);
  LMSDisposePtr(block);

  spec = SpecFor(lmstest::WindowsPath(env_.root() + "/empty.bin"));
  ASSERT_EQ(ReadFileToPtr(&spec, &block, &size), 0);
  EXPECT_EQ(size, 0u);
  LMSDisposePtr(block);

  spec = SpecFor(lmstest::WindowsPath(env_.root() + "/missing.bin"));
  // Non-null and non-zero presets show that a failed read clears both outputs.
  block = reinterpret_cast<Ptr>(1);
  size = 9;
  EXPECT_EQ(ReadFileToPtr(&spec, &block, &size), kErrFileNotFound);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0u);

  spec.vRefNum = -1;
  EXPECT_EQ(ReadFileToPtr(&spec, &block, &size), kErrParam);
}

TEST(StringUtils, FileNameExtensionType) {
  struct Case {
    const char* name;
    LMSErr err;
    FourCC code;
  };
  // The text after the last dot becomes the code, padded with spaces: "mov" ends in 0x20. Five
  // characters are too many, a dot in a directory name does not count, and a final dot gives four
  // spaces.
  const Case cases[] = {
      {"movie.mov", 0, 0x6d6f7620},      {"clip.mpeg", 0, 0x6d706567}, {"a.b.sdp", 0, 0x73647020},
      {"clip.mpeg4", kErrParam, 0},      {"noext", kErrParam, 0},      {"", kErrParam, 0},
      {"C:\\dir.x\\file", kErrParam, 0}, {"C:\\a.b\\cd", kErrParam, 0}, {"trailing.", 0, 0x20202020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostFileSpec spec = SpecFor(c.name);
    FourCC code = 1;
    EXPECT_EQ(FileNameExtensionType(&spec, &code), c.err);
    EXPECT_EQ(code, c.code);
  }
}

}  // namespace

namespace {

TEST(IsKeyDown, ReadsTheHostKeyMap) {
  lmstest::HostEnvironment env;
  const auto& host = lmstest::Host();
  EXPECT_FALSE(IsKeyDown(0x37));
  host.SetKeyDown(0x37, true);
  host.SetKeyDown(7 * 8 + 2, true);  // byte 7, bit 2
  EXPECT_TRUE(IsKeyDown(0x37));
  // Code 58 is byte 7, bit 2, since 7 * 8 + 2 = 58. The neighbour 0x36 must stay up, and 128 is
  // the first code past the end.
  EXPECT_TRUE(IsKeyDown(58));
  EXPECT_FALSE(IsKeyDown(0x36));
  EXPECT_FALSE(IsKeyDown(-1));
  EXPECT_FALSE(IsKeyDown(128));
  host.SetKeyDown(200, true);  // outside the map: ignored
  host.SetKeyDown(0x37, false);
  host.SetKeyDown(58, false);
  EXPECT_FALSE(IsKeyDown(0x37));
}

}  // namespace
