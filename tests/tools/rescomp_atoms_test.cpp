// Atom-container resources of the resource text compiler: the bytes must be
// the host's flat container form, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/rescomp/resfile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compiles "atoms" statements and compares the result with bytes assembled here by hand. The
// helpers work from the inside out: Put32 appends a big-endian word, Atom puts a header before its
// content, Cat joins siblings, and Root wraps them as the outermost atom, so each size field takes
// in what is nested below it. The other tests check that malformed text is refused with the right
// line and leaves the output alone, and that the child count stays within 16 bits.
void Put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

// One atom of the flat form: {size, type, id, 0, children, 0} then content.
Bytes Atom(const char (&type)[5], uint32_t id, uint16_t children, const Bytes& content) {
  Bytes b;
  // The size includes the 20 header bytes: an empty atom says 20, one with 9 bytes of content says
  // 29.
  Put32(b, uint32_t(20 + content.size()));
  Put32(b, FCC(type));
  Put32(b, id);
  b.push_back(0);
  b.push_back(0);
  // The count lands at offsets 14 and 15 of the header, after two zero bytes.
  b.push_back(uint8_t(children >> 8));
  b.push_back(uint8_t(children));
  Put32(b, 0);
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The count covers direct children only: the first test passes 3 although six atoms lie below the
// root.
Bytes Root(uint16_t children, const Bytes& content) { return Atom("lmac", 1, children, content); }

TEST(AtomResourceTest, CompilesTheHostFlatForm) {
  lmsres::ResourceFile f;
  std::string error;
  ASSERT_TRUE(lmsres::CompileResourceText(R"(atoms 'ERRC' -18235 resname="texts" {
  atom 'ERRC' -5400 { cstr "ab" }   # negative ids are two's complement
  atom 'grp ' 0xFFFFFFFE {
    # a comment between atoms
    atom 'leaf' 7 { be16 1 u8 2 align 4 hex "ff" be32 'abcd' }
    atom 'leaf' 8 {}
    atom 'none' 7 {
    }
  }
  atom 'ERRC' 2147483647 { pstr "x" str "yz" }
}
atoms 'RLTM' 5 {}
data 'keep' 1 { u8 9 }
)",
                                          "t.rtxt", &f, &error))
      << error;
  ASSERT_EQ(3u, f.resources.size());

  // The fields be16 and u8 fill three bytes, so align 4 adds one zero. Alignment counts from the
  // start of the atom's content: that content begins at offset 83 of the resource, where aligning
  // the absolute offset 86 would have taken two zeros.
  const Bytes leaf = {0x00, 0x01, 0x02, 0x00, 0xff, 'a', 'b', 'c', 'd'};
  const Bytes group = Cat({Atom("leaf", 7, 0, leaf), Atom("leaf", 8, 0, {}), Atom("none", 7, 0, {})});
  // The id -5400 is stored as 0x100000000 - 0x1518 = 0xFFFFEAE8.
  const Bytes expected = Root(3, Cat({Atom("ERRC", 0xFFFFEAE8, 0, {'a', 'b', 0}), Atom("grp ", 0xFFFFFFFE, 3, group),
                                      Atom("ERRC", 0x7FFFFFFF, 0, {1, 'x', 'y', 'z'})}));
  const lmsres::Resource& errc = f.resources[0];
  EXPECT_EQ(FCC("ERRC"), errc.type);
  EXPECT_EQ(-18235, errc.id);
  EXPECT_EQ("texts", errc.name);
  EXPECT_EQ(expected, errc.data);

  // An empty container is the root alone.
  EXPECT_EQ(FCC("RLTM"), f.resources[1].type);
  EXPECT_EQ(Root(0, {}), f.resources[1].data);
  // The data statement after the containers shows that parsing returns to the top level once a
  // container closes.
  EXPECT_EQ(Bytes{9}, f.resources[2].data);
}

TEST(AtomResourceTest, MalformedStatementsAreRejectedWithTheirLine) {
  struct Case {
    std::string text;
    int line;
    const char* message;  // part of the message
  };
  std::string deep = "atoms 'deep' 1 {\n";
  for (int i = 0; i < 65; ++i) deep += "atom 'nest' 1 {\n";
  const Case cases[] = {
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { cstr \"x\" }\n", 3, "missing '}'"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { cstr \"x\"\n", 3, "missing '}'"},
      {"atoms 'ERRC' 1", 1, "'{'"},
      {"atoms 'ERRC' {}", 1, "resource id"},
      {"atoms 'ERR' 1 {}", 1, "exactly 4"},
      {"atoms 'ERRC' 40000 {}", 1, "out of range"},
      {"atoms 'ERRC' 1 {} extra", 1, "unexpected text"},
      {"atoms 'ERRC' 1 {\n u8 1 }", 2, "atom statement"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' {} }", 2, "atom id"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 cstr \"x\" }", 2, "'{'"},
      {"atoms 'ERRC' 1 {\n atom ERRC 1 {} }", 2, "four-char code"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 0 {} }", 2, "id 0"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 0x100000000 {} }", 2, "out of range"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' -2147483649 {} }", 2, "out of range"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 5 {}\n atom 'ERRC' 5 {} }", 3, "duplicate atom"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' -1 {}\n atom 'ERRC' 0xFFFFFFFF {} }", 3, "duplicate atom"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { u8 1\n atom 'a   ' 1 {} } }", 3, "either atoms or data"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { atom 'a   ' 1 {}\n u8 1 } }", 3, "either atoms or data"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { float 1 } }", 2, "unknown data field"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { cstr \"a\\x00b\" } }", 2, "NUL"},
      {"atoms 'ERRC' 1 {\n atom 'ERRC' 1 { u8 300 } }", 2, "out of range"},
      {"data 'ERRC' 1 {}\natoms 'ERRC' 1 {}", 2, "duplicate resource"},
      {deep, 66, "nested deeper"},
  };
  for (const Case& c : cases) {
    lmsres::ResourceFile f;
    // With one resource already present, the final count of 1 shows that nothing was added and the
    // earlier entry was not dropped.
    f.resources.push_back({FCC("keep"), 1, "", {1}});
    std::string error;
    EXPECT_FALSE(lmsres::CompileResourceText(c.text, "x.rtxt", &f, &error)) << c.text;
    const std::string prefix = "x.rtxt:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(prefix, error.substr(0, prefix.size())) << c.text << " -> " << error;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.text << " -> " << error;
    EXPECT_EQ(1u, f.resources.size()) << c.text << ": a failed source must add nothing";
  }
}

// The child count is a 16-bit field: the 65535th atom fits, one more does not.
TEST(AtomResourceTest, ChildCountStaysWithinItsField) {
  auto source = [](int count) {
    std::string s = "atoms 'many' 1 {\n";
    for (int i = 1; i <= count; ++i) s += "atom 'item' " + std::to_string(i) + " {}\n";
    return s + "}\n";
  };
  lmsres::ResourceFile f;
  std::string error;
  ASSERT_TRUE(lmsres::CompileResourceText(source(65535), "x.rtxt", &f, &error)) << error;
  ASSERT_EQ(1u, f.resources.size());
  const Bytes& data = f.resources[0].data;
  ASSERT_EQ(20u + 65535u * 20u, data.size());
  // These two bytes are the root's child count, 65535 being 0xFFFF.
  EXPECT_EQ(0xff, data[14]);
  EXPECT_EQ(0xff, data[15]);

  lmsres::ResourceFile g;
  EXPECT_FALSE(lmsres::CompileResourceText(source(65536), "x.rtxt", &g, &error));
  EXPECT_NE(std::string::npos, error.find("x.rtxt:65537: more than 65535 atoms")) << error;
}

}  // namespace
