// The binary resource file and the 'thng' / 'STR#' record encodings.
#include "tools/rescomp/resfile.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/host_env.h"

namespace {

using lmsres::ParseResourceFile;
using lmsres::Resource;
using lmsres::ResourceFile;

// Checks the binary resource file and the two record encodings stored in it, 'thng' and 'STR#'.
// SampleFile and SampleThng supply valid input, which the tests encode, decode and compare, then
// cut short or damage to see it refused. ParseExact, PutU32At and PutU16At do the damage tests'
// work on raw bytes, while ExpectSame compares two files entry by entry. Encoders report refusal
// with an empty vector, the parsing and decoding functions with false.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The entries mix named and unnamed, empty data and the lowest 16-bit id. CorruptTablesAreRejected
// relies on this order: it needs entry 0 to have no name and entries 1 and 3 to have one.
ResourceFile SampleFile() {
  ResourceFile f;
  f.resources.push_back({FCC("vers"), 1, "", Bytes("\x07\x02\x80\x00")});
  // The explicit length keeps the leading zero byte; a plain literal would end there and leave the
  // data empty.
  f.resources.push_back({FCC("STR#"), -18212, "messages", Bytes(std::string("\x00\x01\x02hi", 5))});
  f.resources.push_back({FCC("thng"), 128, "", {}});
  f.resources.push_back({FCC("stmd"), -32768, "x", Bytes("12345678")});
  return f;
}

void ExpectSame(const ResourceFile& a, const ResourceFile& b) {
  // The fatal check leaves this helper when the counts differ, so the loop does not index past the
  // end of b.
  ASSERT_EQ(a.resources.size(), b.resources.size());
  for (size_t i = 0; i < a.resources.size(); ++i) {
    const Resource& x = a.resources[i];
    const Resource& y = b.resources[i];
    EXPECT_EQ(x.type, y.type) << i;
    EXPECT_EQ(x.id, y.id) << i;
    EXPECT_EQ(x.name, y.name) << i;
    EXPECT_EQ(x.data, y.data) << i;
  }
}

// Parses from a heap copy of exactly n bytes so that any read past the end
// is an overrun the address sanitizer reports.
bool ParseExact(const std::vector<uint8_t>& bytes, size_t n, ResourceFile* out, std::string* error) {
  // n must not exceed bytes.size(), since the range is copied unchecked.
  std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + n);
  return ParseResourceFile(copy.data(), copy.size(), out, error);
}

// Overwrites four bytes big-endian, the byte order of the file. The vector does not grow, so at +
// 4 has to lie within it.
void PutU32At(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
void PutU16At(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}

TEST(ResourceFileTest, SerializeParseRoundTripKeepsOrderNamesAndData) {
  ResourceFile f = SampleFile();
  std::vector<uint8_t> bytes = lmsres::SerializeResourceFile(f);
  ASSERT_FALSE(bytes.empty());
  // The file opens with the magic letters, then format version 1 and a count of 4 as big-endian
  // words.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "LMRS\0\0\0\1\0\0\0\4", 12));
  ResourceFile back;
  std::string error;
  ASSERT_TRUE(ParseResourceFile(bytes.data(), bytes.size(), &back, &error)) << error;
  ExpectSame(f, back);

  // A file without resources is the 16-byte header alone. back still holds four entries from the
  // parse above, so finding it empty afterwards shows that parsing replaces the contents.
  ResourceFile empty;
  bytes = lmsres::SerializeResourceFile(empty);
  ASSERT_EQ(16u, bytes.size());
  ASSERT_TRUE(ParseResourceFile(bytes.data(), bytes.size(), &back, &error)) << error;
  EXPECT_TRUE(back.resources.empty());
}

TEST(ResourceFileTest, EveryTruncationIsRejected) {
  std::vector<uint8_t> bytes = lmsres::SerializeResourceFile(SampleFile());
  // n stops one short of the full size, so each proper prefix is tried, from no bytes up to all
  // but the last.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ResourceFile out;
    std::string error;
    EXPECT_FALSE(ParseExact(bytes, n, &out, &error)) << "length " << n;
    EXPECT_FALSE(error.empty()) << "length " << n;
  }
}

TEST(ResourceFileTest, EveryFlippedByteParsesWithinBounds) {
  // Whatever a damaged byte does, the parser stays inside the buffer and
  // nothing it accepts is larger than the file.
  std::vector<uint8_t> bytes = lmsres::SerializeResourceFile(SampleFile());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and the whole byte, giving both small and
    // large changes to lengths and offsets.
    for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> damaged = bytes;
      damaged[i] ^= mask;
      ResourceFile out;
      std::string error;
      // Either outcome is allowed, as a flipped byte inside a resource's data is still a valid
      // file; only accepted results are checked for size.
      if (ParseExact(damaged, damaged.size(), &out, &error)) {
        for (const Resource& r : out.resources) EXPECT_LE(r.data.size() + r.name.size(), damaged.size());
      }
    }
  }
}

TEST(ResourceFileTest, CorruptTablesAreRejected) {
  // Layout of the sample: header 16, four entries of 20 from offset 16.
  const std::vector<uint8_t> good = lmsres::SerializeResourceFile(SampleFile());
  // Entry i starts at 16 + 20 * i. Within an entry the type is at 0, the id at 4, the name length
  // at 6, the data offset at 8, the data size at 12 and the name offset at 16.
  const size_t e0 = 16, e1 = 36, e3 = 76;
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures; the offsets above are
    // constants, so the lambdas can use them without capturing.
    void (*damage)(std::vector<uint8_t>&);
  };
  // In the header the format version is at 4, the count at 8 and the name table offset at 12. The
  // four entries end at 96, so the offset 20 used for the name table and for data points back into
  // them.
  const Case cases[] = {
      {"magic", [](std::vector<uint8_t>& v) { v[0] = 'X'; }},
      {"format version", [](std::vector<uint8_t>& v) { PutU32At(v, 4, 2); }},
      {"huge count", [](std::vector<uint8_t>& v) { PutU32At(v, 8, 0xffffffff); }},
      {"count one past the table", [](std::vector<uint8_t>& v) { PutU32At(v, 8, 5); }},
      {"name table inside the entry table", [](std::vector<uint8_t>& v) { PutU32At(v, 12, 20); }},
      {"name table past the end", [](std::vector<uint8_t>& v) { PutU32At(v, 12, uint32_t(v.size() + 1)); }},
      {"offset plus size wraps", [](std::vector<uint8_t>& v) {
         // In 32 bits 0xfffffff0 + 0x20 wraps to 0x10, which looks like a small valid end, so the
         // bounds check must not depend on that sum.
         PutU32At(v, e0 + 8, 0xfffffff0);
         PutU32At(v, e0 + 12, 0x20);
       }},
      {"size past the end", [](std::vector<uint8_t>& v) { PutU32At(v, e0 + 12, uint32_t(v.size())); }},
      {"data inside the entry table", [](std::vector<uint8_t>& v) { PutU32At(v, e0 + 8, 20); }},
      {"name longer than 255", [](std::vector<uint8_t>& v) { PutU16At(v, e1 + 6, 256); }},
      {"name before the name table", [](std::vector<uint8_t>& v) { PutU32At(v, e1 + 16, 100); }},
      {"name past the end", [](std::vector<uint8_t>& v) { PutU32At(v, e3 + 16, uint32_t(v.size())); }},
      {"no name with an offset", [](std::vector<uint8_t>& v) { PutU32At(v, e0 + 16, 100); }},
      {"names but no name table", [](std::vector<uint8_t>& v) { PutU32At(v, 12, 0); }},
      {"duplicate type and id", [](std::vector<uint8_t>& v) {
         // Six bytes cover the type and the id; the rest of entry 0 stays as it was.
         std::copy(v.begin() + e1, v.begin() + e1 + 6, v.begin() + e0);  // entry 0 becomes 'STR#' -18212
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    ResourceFile out;
    // This entry must survive: a failed parse may not touch the caller's file.
    out.resources.push_back({FCC("keep"), 7, "", {}});
    std::string error;
    EXPECT_FALSE(ParseExact(bytes, bytes.size(), &out, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    ASSERT_EQ(1u, out.resources.size()) << c.what << ": output changed on failure";
  }
}

TEST(ResourceFileTest, UnwritableFilesAreRefused) {
  ResourceFile dup = SampleFile();
  // A type and id pair must be unique in a file, and 'vers' 1 is already in the sample, so the
  // different data does not help.
  dup.resources.push_back({FCC("vers"), 1, "", {}});
  ResourceFile longName = SampleFile();
  longName.resources[0].name = std::string(256, 'n');
  for (const ResourceFile* f : {&dup, &longName}) {
    std::string error;
    EXPECT_FALSE(lmsres::ValidateResourceFile(*f, &error));
    EXPECT_FALSE(error.empty());
    // The serializer refuses the same files as the validator and returns no bytes.
    EXPECT_TRUE(lmsres::SerializeResourceFile(*f).empty());
  }
  // 255 characters is the longest name allowed. The error pointer may be null here, as the file is
  // accepted.
  longName.resources[0].name.resize(255);
  EXPECT_TRUE(lmsres::ValidateResourceFile(longName, nullptr));
}

// Names come in the order readdir gives, so a comparison is only dependable with a single entry. A
// folder that cannot be opened gives an empty list, which the callers' comparisons reject.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

TEST(ResourceFileTest, SaveAndLoadThroughTheFileSystem) {
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/res.lmres";
  std::string error;
  ResourceFile f = SampleFile();
  ASSERT_TRUE(lmsres::SaveResourceFile(path, f, &error)) << error;
  // The second save writes one resource fewer, so the load below can tell the new file from the
  // old one.
  f.resources.pop_back();
  ASSERT_TRUE(lmsres::SaveResourceFile(path, f, &error)) << error;  // replaces the old file
  // A single entry in the folder shows that saving leaves no temporary file behind.
  EXPECT_EQ(std::vector<std::string>{"res.lmres"}, FolderEntries(dir.path()));

  ResourceFile back;
  ASSERT_TRUE(lmsres::LoadResourceFile(path, &back, &error)) << error;
  ExpectSame(f, back);

  // A refused save leaves the existing file as it was and no temporary.
  ResourceFile dup = f;
  // Repeating the first resource makes the file invalid, so the save is refused for its contents,
  // not for its path.
  dup.resources.push_back(f.resources[0]);
  EXPECT_FALSE(lmsres::SaveResourceFile(path, dup, &error));
  ASSERT_TRUE(lmsres::LoadResourceFile(path, &back, &error)) << error;
  ExpectSame(f, back);
  EXPECT_EQ(std::vector<std::string>{"res.lmres"}, FolderEntries(dir.path()));

  EXPECT_FALSE(lmsres::SaveResourceFile(dir.path() + "/missing/res.lmres", f, &error));
  EXPECT_FALSE(lmsres::LoadResourceFile(dir.path() + "/absent.lmres", &back, &error));
  // The message has to name the file that could not be loaded.
  EXPECT_NE(std::string::npos, error.find("absent.lmres"));
  EXPECT_FALSE(lmsres::LoadResourceFile(dir.path(), &back, &error));  // a folder, not a file

  // Streaming a literal stops at its first zero, so the file holds just the four magic letters,
  // well short of a header.
  std::ofstream(dir.path() + "/junk.lmres") << "LMRS\0\0";
  EXPECT_FALSE(lmsres::LoadResourceFile(dir.path() + "/junk.lmres", &back, &error));
}

lmsres::ThngRecord SampleThng() {
  lmsres::ThngRecord r;
  r.type = FCC("netw");
  r.subType = FCC("tcp ");
  r.manufacturer = FCC("nrwl");
  // The top bit is set here and in the mask, so a signed conversion along the way would be
  // noticed.
  r.flags = 0x80000001;
  r.flagsMask = 0xfffffffe;
  r.version = 0x10009;
  r.entryName = "TCPNetwork_ComponentDispatch";
  r.name = "TCP network";
  // The length 4 cuts the literal before its zero, so info is plain "info", which the encoder
  // accepts.
  r.info = std::string("info\0with nul?", 4);
  r.publicResources = {{FCC("rsmi"), 1}, {FCC("mime"), -18275}};
  return r;
}

TEST(ThngTest, EncodeDecodeRoundTrip) {
  lmsres::ThngRecord r = SampleThng();
  std::vector<uint8_t> bytes = lmsres::EncodeThng(r);
  ASSERT_FALSE(bytes.empty());
  // Fixed fields first, big-endian.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "netwtcp nrwl\x80\0\0\x01\xff\xff\xff\xfe\0\x01\0\x09\x1c", 25));
  lmsres::ThngRecord back;
  ASSERT_TRUE(lmsres::DecodeThng(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(r.type, back.type);
  EXPECT_EQ(r.subType, back.subType);
  EXPECT_EQ(r.manufacturer, back.manufacturer);
  EXPECT_EQ(r.flags, back.flags);
  EXPECT_EQ(r.flagsMask, back.flagsMask);
  EXPECT_EQ(r.version, back.version);
  EXPECT_EQ(r.entryName, back.entryName);
  EXPECT_EQ(r.name, back.name);
  EXPECT_EQ(r.info, back.info);
  EXPECT_EQ(r.publicResources, back.publicResources);
}

TEST(ThngTest, TruncatedOrPaddedDataIsRejected) {
  std::vector<uint8_t> bytes = lmsres::EncodeThng(SampleThng());
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    lmsres::ThngRecord out;
    EXPECT_FALSE(lmsres::DecodeThng(cut.data(), cut.size(), &out)) << "length " << n;
  }
  // One extra byte is refused too: the record has to use up its data exactly.
  bytes.push_back(0);
  lmsres::ThngRecord out;
  EXPECT_FALSE(lmsres::DecodeThng(bytes.data(), bytes.size(), &out));
}

TEST(ThngTest, UnsafeStringsAreNeitherEncodedNorDecoded) {
  // The entry name is looked up as a symbol: it must be a plain identifier.
  for (const std::string& entry : {std::string(""), std::string("9start"), std::string("a b"),
                                   std::string("Dispatch\0x", 10), std::string("../lib"),
                                   std::string(256, 'a')}) {
    lmsres::ThngRecord r = SampleThng();
    r.entryName = entry;
    EXPECT_TRUE(lmsres::EncodeThng(r).empty()) << entry;
    // The same record made by hand is refused by the decoder.
    lmsres::ThngRecord ok = SampleThng();
    // With a one-letter name, byte 24 holds the length 1 and byte 25 the letter, so the name can
    // be swapped by position.
    ok.entryName.assign(1, 'X');
    std::vector<uint8_t> bytes = lmsres::EncodeThng(ok);
    // 256 does not fit in the length byte, so such a record cannot be made by hand and only the
    // encoder is tested with it.
    if (entry.size() <= 255) {
      // The letter is removed, the length set and the bad name put in its place. For the empty
      // name the length is 0 and nothing is inserted, leaving the rest of the record well formed.
      bytes.erase(bytes.begin() + 25, bytes.begin() + 26);
      bytes[24] = uint8_t(entry.size());
      bytes.insert(bytes.begin() + 25, entry.begin(), entry.end());
      lmsres::ThngRecord out;
      EXPECT_FALSE(lmsres::DecodeThng(bytes.data(), bytes.size(), &out)) << entry;
    }
  }
  lmsres::ThngRecord r = SampleThng();
  // The display name has the same limit of 255 bytes, and below a zero byte inside it is refused
  // as well.
  r.name = std::string(256, 'n');
  EXPECT_TRUE(lmsres::EncodeThng(r).empty());
  r.name = std::string("a\0b", 3);
  EXPECT_TRUE(lmsres::EncodeThng(r).empty());
}

TEST(StringListTest, RoundTripAndLimits) {
  const std::vector<std::string> items = {"", "one", std::string(255, 'x'), std::string("\0\xff", 2)};
  std::vector<uint8_t> bytes = lmsres::EncodeStringList(items);
  // Two bytes of count, then each string with its length byte: 1 + 4 + 256 + 3, for 266 in all.
  // Unlike the strings of a 'thng' record, these may contain zero bytes.
  ASSERT_EQ(2u + 1 + 4 + 256 + 3, bytes.size());
  EXPECT_EQ(0, bytes[0]);
  EXPECT_EQ(4, bytes[1]);
  std::vector<std::string> back;
  ASSERT_TRUE(lmsres::DecodeStringList(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(items, back);

  // A string of 256 bytes makes the whole list fail. The empty vector cannot be mistaken for an
  // empty list, which encodes as two zero bytes.
  EXPECT_TRUE(lmsres::EncodeStringList({std::string(256, 'x')}).empty());
  EXPECT_EQ((std::vector<uint8_t>{0, 0}), lmsres::EncodeStringList({}));
}

TEST(StringListTest, MalformedListsAreRejected) {
  std::vector<uint8_t> bytes = lmsres::EncodeStringList({"ab", "cde"});
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    std::vector<std::string> out{"keep"};
    EXPECT_FALSE(lmsres::DecodeStringList(cut.data(), cut.size(), &out)) << "length " << n;
    // A list that breaks off midway must not leave the strings decoded so far in the caller's
    // vector.
    EXPECT_EQ(std::vector<std::string>{"keep"}, out);
  }
  const std::vector<std::vector<uint8_t>> bad = {
      {0xff, 0xff, 0},         // count far beyond the data
      {0, 1, 5, 'a', 'b'},     // string longer than what is left
      {0, 1, 1, 'a', 'z'},     // trailing byte
  };
  for (const auto& b : bad) {
    std::vector<std::string> out;
    EXPECT_FALSE(lmsres::DecodeStringList(b.data(), b.size(), &out));
  }
}

}  // namespace
