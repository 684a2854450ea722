// The resource text compiler and the lmsrescomp tool.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_env.h"
#include "tools/rescomp/resfile.h"

namespace {

using lmsres::ResourceFile;

// Compiles resource text in memory and through the lmsrescomp program, then checks the resulting
// records. Compile turns text into a ResourceFile, Find picks a resource by type and id, and
// FirstWord reads the packed version at the head of a 'vers' record. Tables of bad input check
// that an error names its source and line and that a failed source adds nothing. The last test
// uses RunTool on real files and looks at exit status, messages and the written file.
const lmsres::Resource* Find(const ResourceFile& f, FourCC type, int16_t id) {
  for (const auto& r : f.resources) {
    if (r.type == type && r.id == id) return &r;
  }
  return nullptr;
}

// A failed compile is recorded but does not stop the test, so callers check the resource count or
// the result of Find before using the data.
ResourceFile Compile(const std::string& text) {
  ResourceFile f;
  std::string error;
  EXPECT_TRUE(lmsres::CompileResourceText(text, "t.rtxt", &f, &error)) << error;
  return f;
}

// The bytes are big-endian. Data shorter than four bytes gives 0, which matches none of the
// versions expected in these tests, so it shows up as a mismatch.
uint32_t FirstWord(const lmsres::Resource& r) {
  if (r.data.size() < 4) return 0;
  return (uint32_t(r.data[0]) << 24) | (uint32_t(r.data[1]) << 16) | (uint32_t(r.data[2]) << 8) | r.data[3];
}

TEST(ResourceTextTest, EveryFormCompiles) {
  // In a raw string the backslashes reach the resource compiler untouched, so the escapes below
  // are its to decode, not those of C++.
  ResourceFile f = Compile(R"(# a comment line
vers 1 major=7 minor=0 bugfix=2 stage=final prerelease=0 short="7.0.2" long="7.0.2, streaming"  # trailing
STR# -18212 resname="msgs" { "one" "t\"w\\o"
   # comments inside a block
   "\n\t\x41\xff" ""
}
thng 128 type='netw' subtype='tcp ' manufacturer='nrwl' flags=0 mask=0 version=0x10009 entry="TCPNetwork_ComponentDispatch" name="TCP" info="Network"
thng 129 {
  type='rtpr' subtype='jpeg' manufacturer='nrwl' flags=-1
  entry="Jpeg_Dispatch" public='rsmi' 1 public='mime' -18275
}
data 'stmd' -18235 { be32 0x12345678 be16 7 u8 1 str "ab" cstr "cd" pstr "ef" hex "00 ff" be32 'sumi'
  be16 -1 u8 255 u8 9 align 4 }
data 'BTIM' -18331 {}
)");
  ASSERT_EQ(6u, f.resources.size());
  EXPECT_EQ(FCC("vers"), f.resources[0].type);  // file order is source order
  EXPECT_EQ(FCC("BTIM"), f.resources[5].type);

  const auto* vers = Find(f, FCC("vers"), 1);
  ASSERT_NE(nullptr, vers);
  const std::string longText = "7.0.2, streaming";
  // The bytes are major 7, minor 0 and bugfix 2 sharing one byte, stage 0x80 for final, prerelease
  // 0 and a two-byte region. Two strings follow, each with a length byte in front.
  std::vector<uint8_t> expected = {0x07, 0x02, 0x80, 0x00, 0, 0, 5, '7', '.', '0', '.', '2', uint8_t(longText.size())};
  expected.insert(expected.end(), longText.begin(), longText.end());
  EXPECT_EQ(expected, vers->data);

  const auto* strs = Find(f, FCC("STR#"), -18212);
  ASSERT_NE(nullptr, strs);
  EXPECT_EQ("msgs", strs->name);
  std::vector<std::string> items;
  ASSERT_TRUE(lmsres::DecodeStringList(strs->data.data(), strs->data.size(), &items));
  // \x41 becomes the letter A and \xff a single byte; the closing empty string counts as an item
  // of its own.
  EXPECT_EQ((std::vector<std::string>{"one", "t\"w\\o", "\n\tA\xff", ""}), items);

  lmsres::ThngRecord tcp, jpeg;
  const auto* t1 = Find(f, FCC("thng"), 128);
  const auto* t2 = Find(f, FCC("thng"), 129);
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(lmsres::DecodeThng(t1->data.data(), t1->data.size(), &tcp));
  ASSERT_TRUE(lmsres::DecodeThng(t2->data.data(), t2->data.size(), &jpeg));
  EXPECT_EQ(FCC("netw"), tcp.type);
  EXPECT_EQ(FCC("tcp "), tcp.subType);
  EXPECT_EQ(FCC("nrwl"), tcp.manufacturer);
  EXPECT_EQ(0x10009u, tcp.version);
  EXPECT_EQ("TCPNetwork_ComponentDispatch", tcp.entryName);
  EXPECT_EQ("TCP", tcp.name);
  EXPECT_EQ("Network", tcp.info);
  EXPECT_TRUE(tcp.publicResources.empty());
  // flags=-1 is accepted and stored with all 32 bits set.
  EXPECT_EQ(0xffffffffu, jpeg.flags);
  // Public resources keep their source order, and their ids are signed.
  EXPECT_EQ((std::vector<lmsres::ThngPublicResource>{{FCC("rsmi"), 1}, {FCC("mime"), -18275}}),
            jpeg.publicResources);

  const auto* stmd = Find(f, FCC("stmd"), -18235);
  ASSERT_NE(nullptr, stmd);
  // A cstr ends with a zero, a pstr starts with its length, and a str has neither. The fields come
  // to 25 bytes, so align 4 adds three zeros to reach 28.
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0, 7, 1, 'a', 'b', 'c', 'd', 0, 2, 'e', 'f', 0x00, 0xff,
                                  's', 'u', 'm', 'i', 0xff, 0xff, 0xff, 9, 0, 0, 0}),
            stmd->data);
  EXPECT_TRUE(Find(f, FCC("BTIM"), -18331)->data.empty());
}

TEST(ResourceTextTest, PackedVersionValues) {
  struct Case {
    const char* text;
    uint32_t packed;
  };
  // Major and prerelease are stored as two decimal digits each, so 12 becomes 0x12 and 99 becomes
  // 0x99; minor and bugfix take one digit each. The third byte is the stage: development 0x20,
  // alpha 0x40, beta 0x60, final 0x80. A missing stage means final, and stage also takes a plain
  // number.
  const Case cases[] = {
      {"vers 1 major=7 minor=0 bugfix=2 stage=final prerelease=0", 0x07028000},
      {"vers 1 \"7.0.2\"", 0x07028000},
      {"vers 1 major=7 minor=1", 0x07108000},
      {"vers 1 major=7 minor=0 bugfix=2 stage=beta prerelease=12", 0x07026012},
      {"vers 1 major=10 stage=0", 0x10000000},
      {"vers 1 major=99 minor=9 bugfix=9 stage=development prerelease=99", 0x99992099},
      {"vers 1 \"6.5\" stage=alpha prerelease=3", 0x06504003},
      {"vers 1 {\n major=1\n stage=0x60\n}", 0x01006000},
  };
  for (const Case& c : cases) {
    ResourceFile f = Compile(c.text);
    ASSERT_EQ(1u, f.resources.size()) << c.text;
    EXPECT_EQ(c.packed, FirstWord(f.resources[0])) << c.text;
  }
  // The version text alone gives the short and long strings.
  ResourceFile f = Compile("vers 2 \"7.0.2\" region=0x1234");
  // The region fills bytes 4 and 5, and the one version text then appears twice, as the short and
  // the long string.
  EXPECT_EQ((std::vector<uint8_t>{7, 2, 0x80, 0, 0x12, 0x34, 5, '7', '.', '0', '.', '2', 5, '7', '.', '0', '.', '2'}),
            f.resources[0].data);
}

TEST(ResourceTextTest, ErrorsNameSourceAndLine) {
  struct Case {
    const char* text;
    int line;
    const char* message;  // part of the message
  };
  // The table keeps only the c_str() pointer, so this string has to live as long as the cases. Its
  // 256 characters are one more than a length byte can express.
  const std::string tooLong = "STR# 1 {\n\"" + std::string(256, 'x') + "\" }";
  // An unterminated string is reported on the line where it opens, and a missing brace on the line
  // where the text ends. For a duplicate, the line is that of the second statement. Numbers are
  // checked against the width of their field, so u8 takes 255 but not 256.
  const Case cases[] = {
      {"\n\nSTR# 1 { \"open\n}", 3, "unterminated"},
      {"thng 1 type='tcp' subtype='tcp ' manufacturer='nrwl' entry=\"E\"", 1, "exactly 4"},
      {"data 'abcde' 1 {}", 1, "exactly 4"},
      {"vers 40000 \"7.0\"", 1, "out of range"},
      {"vers -32769 \"7.0\"", 1, "out of range"},
      {tooLong.c_str(), 2, "longer than 255"},
      {"# c\nicon 1 {}", 2, "unknown resource kind"},
      {"STR# 1 {\n \"a\"\n", 3, "missing '}'"},
      {"vers 1 \"7.0\"\n\nvers 1 \"7.1\"", 3, "duplicate resource"},
      {"thng 1 type='netw' subtype='tcp ' manufacturer='nrwl'", 1, "entry"},
      {"thng 1 type='netw' subtype='tcp ' manufacturer='nrwl' entry=\"a b\"", 1, "identifier"},
      {"thng 1 type='netw' type='netw'", 1, "twice"},
      {"thng 1 colour='blue'", 1, "unknown thng key"},
      {"STR# 1 { \"\\q\" }", 1, "escape"},
      {"STR# 1 { \"\\x4\" }", 1, "two hex digits"},
      {"data 'abcd' 1 {\n hex \"0f0\" }", 2, "odd number"},
      {"data 'abcd' 1 {\n\n hex \"zz\" }", 3, "non-hex"},
      {"data 'abcd' 1 { u8 256 }", 1, "out of range"},
      {"data 'abcd' 1 { be16 65536 }", 1, "out of range"},
      {"data 'abcd' 1 { be32 0x100000000 }", 1, "out of range"},
      {"data 'abcd' 1 { be32 12x }", 1, "expected a number"},
      {"data 'abcd' 1 { cstr \"a\\x00b\" }", 1, "NUL"},
      {"data 'abcd' 1 { float 1 }", 1, "unknown data field"},
      {"vers 1 major=100", 1, "out of range"},
      {"vers 1 minor=10", 1, "out of range"},
      {"vers 1 stage=gamma", 1, "stage"},
      {"vers 1 \"7.x\"", 1, "M.m"},
      {"vers 1 \"7.0\" extra", 1, "expected '='"},
      {"STR# 1 { \"a\" } \"b\"", 1, "unexpected text"},
      {"STR# 1 \"a\"", 1, "'{'"},
  };
  for (const Case& c : cases) {
    ResourceFile f;
    // The entry put in beforehand shows that a failure neither adds to the output nor clears it.
    f.resources.push_back({FCC("keep"), 1, "", {1}});
    std::string error;
    EXPECT_FALSE(lmsres::CompileResourceText(c.text, "src/x.rtxt", &f, &error)) << c.text;
    const std::string prefix = "src/x.rtxt:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(prefix, error.substr(0, prefix.size())) << c.text << " -> " << error;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.text << " -> " << error;
    ASSERT_EQ(1u, f.resources.size()) << c.text << ": a failed source must add nothing";
  }
}

TEST(ResourceTextTest, SourcesAccumulateAndCollideAcrossFiles) {
  ResourceFile f;
  std::string error;
  // Empty and comment-only sources succeed and add nothing.
  ASSERT_TRUE(lmsres::CompileResourceText("", "empty.rtxt", &f, &error)) << error;
  ASSERT_TRUE(lmsres::CompileResourceText("# only a comment\n\n", "c.rtxt", &f, &error)) << error;
  EXPECT_TRUE(f.resources.empty());
  ASSERT_TRUE(lmsres::CompileResourceText("STR# 5 { \"a\" }\n", "a.rtxt", &f, &error)) << error;
  // Lines may end in CR LF. The generic data statement can also produce an 'STR#' resource, whose
  // id 7 does not clash with the others.
  ASSERT_TRUE(lmsres::CompileResourceText("STR# 6 { \"b\" }\r\ndata 'STR#' 7 { be16 0 }\r\n", "b.rtxt", &f, &error))
      << error;
  EXPECT_EQ(3u, f.resources.size());
  EXPECT_FALSE(lmsres::CompileResourceText("\nSTR# 5 { \"again\" }", "c.rtxt", &f, &error));
  EXPECT_EQ(0u, error.find("c.rtxt:2: duplicate resource"));
}

TEST(ResourceTextTest, LibrarySourceHoldsTheStartUpResources) {
  // This reads the library's own resource text from the source tree, so an edit there that drops
  // or changes these resources fails here.
  std::ifstream in(std::string(LMS_SOURCE_DIR) + "/resources/lmstreaming.rtxt");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  ResourceFile f = Compile(text.str());
  const auto* vers = Find(f, FCC("vers"), 1);
  ASSERT_NE(nullptr, vers);
  EXPECT_EQ(0x07028000u, FirstWord(*vers));
  const auto* strs = Find(f, FCC("STR#"), -18212);
  ASSERT_NE(nullptr, strs);
  std::vector<std::string> items;
  ASSERT_TRUE(lmsres::DecodeStringList(strs->data.data(), strs->data.size(), &items));
  // The loop below reads indexes 2 and 3, so fewer than four items must stop the test here.
  ASSERT_GE(items.size(), 4u);
  for (size_t second : {2, 3}) {
    EXPECT_FALSE(items[second].empty());
    // The start-up message joins item 1 with item 3 or 4 in one
    // length-prefixed string.
    EXPECT_LE(items[0].size() + items[second].size(), 255u);
  }
}

// Runs the tool; returns its exit status and collects standard error.
int RunTool(const std::string& args, std::string* errors) {
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is discarded. The other way round, both would go to /dev/null and no errors
  // would be collected.
  std::string command = std::string(LMS_TOOLS_DIR) + "/lmsrescomp " + args + " 2>&1 >/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  // Clearing first lets a test pass the same string to several runs without finding old messages
  // in it.
  errors->clear();
  while (size_t n = fread(buf, 1, sizeof buf, p)) errors->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The temporary stream is closed at the end of the statement, so the text is written out before
// the tool starts.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ResourceCompilerToolTest, CompilesSourcesAndReportsErrors) {
  lmstest::TempDir dir;
  const std::string a = dir.path() + "/a.rtxt", b = dir.path() + "/b.rtxt", bad = dir.path() + "/bad.rtxt";
  const std::string out = dir.path() + "/out.lmres";
  WriteText(a, "vers 1 \"7.0.2\"\n");
  WriteText(b, "STR# -18212 { \"x\" }\n");
  // Two good lines come before the bad one, so the expected line number is 3.
  WriteText(bad, "# ok\nSTR# 3 { \"x\" }\nthng 1 type='ab'\n");
  std::string errors;

  ASSERT_EQ(0, RunTool("-o " + out + " " + a + " " + b, &errors)) << errors;
  ResourceFile f;
  ASSERT_TRUE(lmsres::LoadResourceFile(out, &f, &errors)) << errors;
  ASSERT_EQ(2u, f.resources.size());
  // Resources appear in the order of the sources on the command line.
  EXPECT_EQ(FCC("vers"), f.resources[0].type);
  EXPECT_EQ(FCC("STR#"), f.resources[1].type);

  const std::string out2 = dir.path() + "/out2.lmres";
  EXPECT_EQ(1, RunTool("-o " + out2 + " " + a + " " + bad, &errors));
  EXPECT_EQ(0u, errors.find(bad + ":3: ")) << errors;
  // One bad source means no output file at all, even though the first source compiled.
  EXPECT_FALSE(std::ifstream(out2).good());

  // Naming a source twice makes it collide with itself, reported at the line of its repeated
  // resource.
  EXPECT_EQ(1, RunTool("-o " + out2 + " " + a + " " + a, &errors));
  EXPECT_EQ(0u, errors.find(a + ":1: duplicate resource")) << errors;
  EXPECT_EQ(1, RunTool("-o " + out2 + " " + dir.path() + "/none.rtxt", &errors));
  // Status 2 marks a wrong command line, here no -o and next no sources; status 1 is for sources
  // that cannot be read or compiled.
  EXPECT_EQ(2, RunTool(a, &errors));
  EXPECT_EQ(2, RunTool("-o " + out2, &errors));
}

}  // namespace
