// Base64 counting rules and the host text / UTF-8 conversions.
#include "core/text_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

std::string Take(Handle h) {
  std::string s(*h, HostHandleSize(h));
  HostFreeHandle(h);
  return s;
}

// The input in an exact-size heap block, so ASan sees any read past it.
std::unique_ptr<char[]> Exact(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() ? s.size() : 1);
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

TEST(Base64, EncodesTheStandardVectors) {
  lmstest::Host();
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : cases) {
    const uint32_t n = uint32_t(std::strlen(plain));
    Handle h = nullptr;
    ASSERT_EQ(LMSBase64EncodeToHandle(plain, n, &h), kErrNone);
    EXPECT_EQ(Take(h), text);
    ASSERT_EQ(LMSBase64DecodeToHandle(text, uint32_t(std::strlen(text)), &h), kErrNone);
    EXPECT_EQ(Take(h), plain);
    EXPECT_GE(LMSBase64EncodedSize(n), std::strlen(text) + 12);
  }
  EXPECT_EQ(LMSBase64EncodedSize(UINT32_MAX), UINT32_MAX) << "no wrap";
  EXPECT_EQ(LMSBase64DecodedSize(77), 77u);
}

TEST(Base64, EncodeCapacityIsExact) {
  char out[8];
  uint32_t cap = 8;
  EXPECT_EQ(LMSBase64Encode("foobar", 6, out, &cap), kErrNone);
  EXPECT_EQ(cap, 8u);
  EXPECT_EQ(std::string(out, 8), "Zm9vYmFy");
  cap = 7;
  EXPECT_EQ(LMSBase64Encode("foobar", 6, out, &cap), kErrParam);
  EXPECT_EQ(cap, 4u) << "the group that fitted is reported";
  EXPECT_EQ(LMSBase64Encode("f", 1, out, nullptr), kErrParam);
}

struct DecodeCase {
  const char* text;
  uint32_t capacity;
  const char* bytes;
  uint32_t consumed;
};

TEST(Base64, DecodeSkipsConsumesAndStopsAtCapacity) {
  const DecodeCase cases[] = {
      {"Zm9v\r\nYmFy", 64, "foobar", 10},  // line breaks between groups
      {"Zm 9v Ym Fy", 64, "foobar", 11},   // blanks inside groups
      {"  Zm9v", 64, "foo", 6},            // leading junk counts as consumed
      {"Zm9vYmF", 64, "foo", 4},           // a trailing 3-character group stays unconsumed
      {"Zm9v  Ym", 64, "foo", 6},          // junk before an incomplete group is consumed
      {"Zm9vYmFy", 5, "foo", 4},           // stops before a group that does not fit
      {"Zm9vYmFy", 6, "foobar", 8},
      {"Zg==Zm8=", 64, "ffo", 8},          // padded groups back to back
      {"====", 64, "", 4},                 // all padding: a group of no bytes
      {"Z===", 64, "d", 4},                // pad in the second position: one byte
      {"\x80\xff!", 64, "", 3},            // nothing from the alphabet
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    auto in = Exact(text);
    std::vector<char> out(c.capacity);
    uint32_t length = uint32_t(text.size()), cap = c.capacity;
    ASSERT_EQ(LMSBase64Decode(in.get(), &length, out.data(), &cap), kErrNone);
    EXPECT_EQ(std::string(out.data(), cap), std::string(c.bytes));
    EXPECT_EQ(length, c.consumed);
  }
  uint32_t length = 4, cap = 4;
  EXPECT_EQ(LMSBase64Decode(nullptr, &length, nullptr, &cap), kErrParam);
  EXPECT_EQ(LMSBase64Decode("Zm9v", nullptr, nullptr, &cap), kErrParam);
}

TEST(Base64, RoundTripsEveryByteValue) {
  lmstest::Host();
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
  for (size_t n : {size_t(254), size_t(255), size_t(256)}) {
    Handle h = nullptr;
    ASSERT_EQ(LMSBase64EncodeToHandle(bytes.data(), uint32_t(n), &h), kErrNone);
    const std::string text = Take(h);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    ASSERT_EQ(LMSBase64DecodeToHandle(text.data(), uint32_t(text.size()), &h), kErrNone);
    EXPECT_EQ(Take(h), bytes.substr(0, n));
  }
}

// ---- host text and UTF-8 -----------------------------------------------------

int16_t SingleByte(const char*, int16_t) { return 0; }

// A double-byte script in which 0x81-0x9F start a two-byte character.
int16_t DoubleByte(const char* text, int16_t offset) {
  const unsigned char first = static_cast<unsigned char>(text[0]);
  const bool lead = first >= 0x81 && first <= 0x9F;
  if (!lead) return 0;
  return offset == 0 ? -1 : 1;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(HostTextToUTF8, SingleAndDoubleByteWithSurrogates) {
  EXPECT_EQ(Hex(lmstext::HostTextToUTF8("A\xE9", 2, SingleByte)), "41 C3 A9");
  // 0x82 0xAC is the double-byte character 0x82AC; a lead byte cut off at
  // the end gives nothing.
  EXPECT_EQ(Hex(lmstext::HostTextToUTF8("\x82\xAC" "a\x82", 4, DoubleByte)), "E8 8A AC 61");
  // Double-byte values in the surrogate ranges pair up; unpaired ones give
  // the replacement character.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {std::string("\xD8\x3D\xDE\x00", 4), "F0 9F 98 80"},   // U+1F600
      {std::string("\xDE\x00", 2), "EF BF BD"},              // lone low surrogate
      {"\xD8\x3D" "A", "EF BF BD 41"},       // high surrogate then a plain byte
      {"\xD8\x3D", "EF BF BD"},              // high surrogate at the end
  };
  auto pairs = [](const char* text, int16_t offset) -> int16_t {
    const unsigned char b = static_cast<unsigned char>(text[0]);
    if (b < 0xD8) return 0;
    return offset == 0 ? -1 : 1;
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(lmstext::HostTextToUTF8(c.in.data(), c.in.size(), pairs)), c.out);
}

struct Utf8Case {
  std::string in;
  const char* singleByte;  // output without 16-bit characters
  const char* doubleByte;  // output with them (16-bit values little-endian)
};

TEST(UTF8ToHostText, StrictAndBoundedOnMalformedInput) {
  const Utf8Case cases[] = {
      {"a\xC3\xA9", "61 E9", "61 E9"},
      {"\xE2\x82\xAC", "", "AC 20"},                       // U+20AC
      {"\xEF\xBC\xA1", "21", "21"},                        // U+FF21 becomes its low byte
      {"\xF0\x9F\x98\x80", "", "3D D8 00 DE"},             // astral: a surrogate pair, or nothing
      {"\xC0\xAF", "", "FD FF FD FF"},                     // overlong '/'
      {"\xC0\x80", "", "FD FF FD FF"},                     // overlong NUL
      {"\xE0\x80\xAF", "", "FD FF FD FF FD FF"},           // overlong three-byte form
      {"\xED\xA0\x80", "", "FD FF FD FF FD FF"},           // a surrogate code point
      {"\xF4\x90\x80\x80", "", "FD FF FD FF FD FF FD FF"}, // above 0x10FFFF
      {"\xF8\x88\x80\x80\x80", "", "FD FF FD FF FD FF FD FF FD FF"},  // five-byte form
      {"\x80" "a", "61", "FD FF 61"},                      // lone continuation
      {"\xC3" "a", "61", "FD FF 61"},                      // missing continuation
      {"\xE2\x82", "", "FD FF"},                           // cut off by the end
      {"\xF0\x9F\x98", "", "FD FF"},
      {"\xF0", "", "FD FF"},
      {"\xFF", "", "FD FF"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    auto in = Exact(c.in);
    EXPECT_EQ(Hex(lmstext::UTF8ToHostText(in.get(), c.in.size(), false)), c.singleByte);
    EXPECT_EQ(Hex(lmstext::UTF8ToHostText(in.get(), c.in.size(), true)), c.doubleByte);
  }
}

TEST(UTF8ToHostText, HostRoutinesRoundTripLatin1) {
  lmstest::Host();
  std::string latin;
  for (int i = 1; i < 256; ++i) latin.push_back(char(i));
  Handle h = nullptr;
  ASSERT_EQ(LMSHostTextToUTF8(latin.data(), uint32_t(latin.size()), &h), kErrNone);
  const std::string utf8 = Take(h);
  EXPECT_EQ(utf8.size(), 127u + 2 * 128u);
  ASSERT_EQ(LMSUTF8ToHostText(utf8.data(), uint32_t(utf8.size()), &h), kErrNone);
  EXPECT_EQ(Take(h), latin);
  EXPECT_EQ(LMSUTF8ToHostText(nullptr, 3, &h), kErrParam);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(LMSHostTextToUTF8("a", 1, nullptr), kErrParam);
}

}  // namespace

namespace {

// A container of 'RLTM' atoms {id, tag bytes}.
HostAtomContainer LanguageTable(const std::vector<std::pair<uint32_t, std::string>>& entries) {
  HostAtomContainer c = nullptr;
  EXPECT_EQ(HostNewAtomContainer(&c), kErrNone);
  for (const auto& [id, tag] : entries)
    EXPECT_EQ(HostAtomInsertChild(c, kHostAtomRoot, FCC("RLTM"), id, 0, int32_t(tag.size()), tag.data(), nullptr),
              kErrNone);
  return c;
}

TEST(Languages, BestEntryForATag) {
  lmstest::Host();
  HostAtomContainer table = LanguageTable({{1, std::string("en\0", 3)}, {2, std::string("en-US\0", 6)},
                                           {3, std::string("fr\0", 3)}, {4, "x-a"}, {5, "i-b"}, {6, "z-a"}});
  struct Case {
    const char* tag;
    int16_t entry;
  } cases[] = {{"en-US", 2}, {"EN-GB", 1}, {"en", 1}, {"FR", 3}, {"de", 0}, {"e", 0}, {"", 0},
               {"x-a", 4},   {"x-b", 0},   {"i-c", 0}, {"z-b", 6}};  // a one-letter prefix matches partly
  for (const Case c : cases) {
    int16_t entry = -1;
    EXPECT_EQ(lmstext::FindBestLanguage(table, c.tag, &entry), kErrNone);
    EXPECT_EQ(entry, c.entry) << c.tag;
  }
  int16_t entry = -1;
  EXPECT_EQ(lmstext::FindBestLanguage(nullptr, "en", &entry), kErrStreamState);
  HostDisposeAtomContainer(table);

  // The last partial match in table order wins.
  table = LanguageTable({{7, "de-AT"}, {8, "de-CH"}, {9, "de"}});
  EXPECT_EQ(lmstext::FindBestLanguage(table, "de-DE-x", &entry), kErrNone);
  EXPECT_EQ(entry, 9);
  HostDisposeAtomContainer(table);
  table = LanguageTable({{9, "de"}, {7, "de-AT"}});
  EXPECT_EQ(lmstext::FindBestLanguage(table, "de-AT-x", &entry), kErrNone);
  EXPECT_EQ(entry, 7);
  HostDisposeAtomContainer(table);
}

TEST(ErrorText, MissingTextIsAFalseLowByte) {
  lmstest::Host();
  char buffer[8] = "xxxxxxx";
  const int32_t r = LMSGetErrorText(12345, sizeof buffer, buffer);
  EXPECT_EQ(r, kErrorTextMissing);
  EXPECT_FALSE(LMSErrorTextFound(r));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(LMSGetErrorText(1, 0, buffer), kErrorTextMissing);
}

}  // namespace
