// The shipped library exports exactly its entry points: the start-up and
// shut-down entries and the dispatch entry of every component its resource
// file registers. Read from the file itself (its dynamic symbol table and
// its 'thng' resources), without loading it.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/host_env.h"
#include "tools/rescomp/resfile.h"

namespace {

std::vector<char> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

// The names of the defined, visible global symbols of an ELF64 shared
// object's dynamic symbol table; empty when the file is not one.
std::set<std::string> ExportedSymbols(const std::vector<char>& file) {
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (std::string(reinterpret_cast<const char*>(eh->e_ident), SELFMAG) != ELFMAG ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr) ||
      eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) > file.size())
    return names;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& sym = sections[i];
    if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& str = sections[sym.sh_link];
    if (sym.sh_offset + sym.sh_size > file.size() || str.sh_offset + str.sh_size > file.size()) return {};
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sym.sh_offset);
    for (size_t k = 0; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& s = symbols[k];
      const unsigned bind = ELF64_ST_BIND(s.st_info);
      if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT && ELF64_ST_VISIBILITY(s.st_other) != STV_PROTECTED)
        continue;
      names.insert(file.data() + str.sh_offset + s.st_name);
    }
  }
  return names;
}

TEST(LibraryExports, OnlyTheStartupEntriesAndTheRegisteredDispatchEntries) {
  std::set<std::string> expected = {"LMSInstallTraps", "LMSUninstallTraps", "TINI_Proc"};
  lmsres::ResourceFile resources;
  std::string error;
  ASSERT_TRUE(lmsres::LoadResourceFile(lmstest::StageDir() + "/LMStreaming.lmres", &resources, &error)) << error;
  size_t components = 0;
  for (const auto& r : resources.resources) {
    if (r.type != FCC("thng")) continue;
    lmsres::ThngRecord thng;
    ASSERT_TRUE(lmsres::DecodeThng(r.data.data(), r.data.size(), &thng)) << r.id;
    expected.insert(thng.entryName);
    ++components;
  }
  ASSERT_GT(components, 0u);

  const std::set<std::string> exported = ExportedSymbols(ReadWhole(lmstest::ShippedLibraryPath()));
  ASSERT_FALSE(exported.empty()) << lmstest::ShippedLibraryPath();
  EXPECT_EQ(exported, expected);
  // The internal build the tests link is the same code with its inside
  // visible.
  const std::set<std::string> internal = ExportedSymbols(ReadWhole(lmstest::LibraryPath()));
  for (const auto& name : expected) EXPECT_EQ(internal.count(name), 1u) << name;
  EXPECT_TRUE(std::any_of(internal.begin(), internal.end(),
                          [](const std::string& n) { return n.find("LMSNewPtr") != std::string::npos; }));
}

}  // namespace
