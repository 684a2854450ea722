// Resource modules and dialogs: resource module paths for the user's
// locale, the chain of modules opened for a module, and the order in which
// a dialog template is looked for.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/res_chain.h"
#include "tests/support/host_env.h"

namespace {

// Checks against files on disk how a resource module's path is built, which modules a chain holds,
// and which of them are asked for a dialog template. A path test lays out empty files in a fresh
// folder, sets the user's language, and compares the Windows form of the expected path with what
// comes back. A lookup sees the disk as it is at that moment, so the order of Make and Build calls
// matters. Locale, version and dialog responder outlast a test, which is why the fixture resets
// them.
void MakeFile(const std::string& posixPath) {
  // Starts at 1 so that the leading slash does not yield an empty folder name; /t/a/b.dll makes /t
  // and then /t/a. The result of mkdir is ignored because a folder may exist already; a real
  // failure shows at fopen.
  for (size_t i = 1; i < posixPath.size(); ++i)
    if (posixPath[i] == '/') mkdir(posixPath.substr(0, i).c_str(), 0700);
  FILE* f = std::fopen(posixPath.c_str(), "w");
  ASSERT_NE(f, nullptr) << posixPath;
  std::fclose(f);
}

// Gives an empty string when the module has no file name, which the chain test uses to tell that a
// handle has been freed.
std::string Path(HMODULE m) {
  char buf[1024] = {};
  return GetModuleFileNameA(m, buf, sizeof buf) > 0 ? std::string(buf) : std::string();
}

class ResChain : public ::testing::Test {
 protected:
  // The responder's context points to a local of the test, so it must not stay installed once the
  // test is over. The version goes back to 5.1 because the chain test lowers it to 5.0.
  void TearDown() override {
    LMSWin_SetUserLocale(0, nullptr);
    LMSWin_SetDialogResponder(nullptr, nullptr);
    LMSWin_SetVersionInfo(5, 1, 2600, VER_PLATFORM_WIN32_NT, "");
  }
  // A fresh folder holding "Lib.dll"; returns the module path (Windows form).
  std::string NewLibrary(const std::string& fileName = "Lib.dll") {
    // Each call switches folder_ to a new directory, so Win and Make refer to the latest library
    // only. The earlier directories stay alive until the fixture goes.
    dirs_.emplace_back();
    folder_ = dirs_.back().path();
    MakeFile(folder_ + "/" + fileName);
    return lmstest::WindowsPath(folder_ + "/" + fileName);
  }
  std::string Win(const std::string& rel) const { return lmstest::WindowsPath(folder_ + "/" + rel); }
  void Make(const std::string& rel) { MakeFile(folder_ + "/" + rel); }

  // Returns what the buffer holds even when err reports a failure, because some checks look at the
  // path that was tried. The buffer starts zeroed, and size must not exceed its 1024 bytes.
  std::string Build(const std::string& module, FourCC location, bool defaultLanguage, LMSErr* err,
                    FourCC ext = kResModuleDll, uint16_t size = 1024) {
    char buf[1024] = {};
    *err = BuildResourceModulePath(module.c_str(), buf, size, ext, location, defaultLanguage);
    return buf;
  }

  lmstest::StandInRoot root_{false};
  std::deque<lmstest::TempDir> dirs_;  // never moved
  std::string folder_;
};

// The folder depends on the locale number and not just on the tag: 1046 and 2070 both carry pt,
// yet give pt and pt_PT.
TEST_F(ResChain, LocalizedFolderFollowsTheUserLocale) {
  struct Case {
    uint32_t lcid;
    const char* iso639;
    const char* folder;
    const char* decoy = nullptr;  // where the tag would lead if it were used
  } cases[] = {
      {3076, "zh", "zh_TW"},  // Hong Kong
      {1028, "zh", "zh_TW"},
      {4100, "zh", "zh_CN"},  // Singapore
      {2052, "zh", "zh_CN"},
      {2068, "nn", "nb"},
      {1044, "no", "nb"},
      {1046, "pt", "pt"},
      {2070, "pt", "pt_PT"},
      {1031, "de", "de"},
      // Tags that must never steer the path fall back to English.
      {0x1000, "..\\..\\evil", "en"},
      {0x1000, "e/n", "en", "Lib.Resources/e/n.lproj/LibLocalized.dll"},
      {0x1000, "e\\n", "en", "Lib.Resources/e/n.lproj/LibLocalized.dll"},
      {0x1000, "abcdefghijklmnopq", "en"},
      {0x1000, "", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso639);
    LMSWin_SetUserLocale(c.lcid, c.iso639);
    const std::string module = NewLibrary();
    const std::string rel = std::string("Lib.Resources/") + c.folder + ".lproj/LibLocalized.dll";
    Make(rel);
    // Without the decoy, a path built from the raw tag would find no file and fall back to
    // English, and the test would pass by accident. The backslash row shares the slash row's decoy
    // because both characters separate folders in a Windows path.
    if (c.decoy) Make(c.decoy);
    LMSErr err = 0;
    EXPECT_EQ(Build(module, kResLocalized, false, &err), Win(rel));
    EXPECT_EQ(err, 0);
    char lang[32];
    ResChainUserLanguage(false, lang, sizeof lang);
    EXPECT_STREQ(lang, c.folder);
  }
}

TEST_F(ResChain, ResourceModulePaths) {
  LMSWin_SetUserLocale(1031, "de");
  const std::string module = NewLibrary();
  LMSErr err = 0;

  Build(module, kResLocalized, false, &err);
  EXPECT_EQ(err, kErrFileNotFound) << "neither the user's language nor English";
  // English is added before German so that each step of the fallback is seen by itself.
  Make("Lib.Resources/en.lproj/LibLocalized.dll");
  const std::string en = Win("Lib.Resources/en.lproj/LibLocalized.dll");
  EXPECT_EQ(Build(module, kResLocalized, false, &err), en) << "English when the user's language is missing";
  EXPECT_EQ(err, 0);
  Make("Lib.Resources/de.lproj/LibLocalized.dll");
  EXPECT_EQ(Build(module, kResLocalized, false, &err), Win("Lib.Resources/de.lproj/LibLocalized.dll"));
  EXPECT_EQ(Build(module, kResLocalized, true, &err), en) << "the default language asked for";
  EXPECT_EQ(BuildResourceModulePath(module.c_str(), nullptr, 100, kResModuleDll, kResLocalized, false), kErrParam);

  Build(module, kResNotLocalized, false, &err);
  EXPECT_EQ(err, kErrFileNotFound);
  Make("Lib.Resources/Lib.dll");
  Make("Lib.Resources/Lib.lmr");
  EXPECT_EQ(Build(module, kResNotLocalized, false, &err), Win("Lib.Resources/Lib.dll"));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Build(module, kResNotLocalized, false, &err, kResModuleLmr), Win("Lib.Resources/Lib.lmr"));
  EXPECT_EQ(err, 0);
  Make("Dir.Resources/Dir.dll/inside");  // a folder where a module is looked for is not a module
  Build(Win("Dir.dll"), kResNotLocalized, false, &err);
  EXPECT_EQ(err, kErrFileNotFound);

  Build(module, FCC("xloc"), false, &err);
  EXPECT_EQ(err, -1);
  Build(module, kResLocalized, false, &err, FCC("exe "));
  EXPECT_EQ(err, -1);

  // The room: exactly the path and its terminator.
  const uint16_t room = uint16_t(en.size() + 1);
  EXPECT_EQ(Build(module, kResLocalized, true, &err, kResModuleDll, room), en);
  EXPECT_EQ(err, 0);
  Build(module, kResLocalized, true, &err, kResModuleDll, uint16_t(room - 1));
  EXPECT_EQ(err, -2110);
  const std::string longModule = "Z:\\" + std::string(600, 'a') + "\\Lib.dll";
  // The module path alone has 3 + 600 + 8 = 611 characters, far beyond the 260 of MAX_PATH.
  Build(longModule, kResNotLocalized, false, &err, kResModuleDll, MAX_PATH);
  EXPECT_EQ(err, -2110) << "a module path too long for the buffer";
}

TEST_F(ResChain, ExtensionOfTheModuleName) {
  struct Case {
    const char* file;
    const char* resources;  // the resource folder and module name it gives
  } cases[] = {
      {"Lib.dll", "Lib.Resources/Lib.dll"},
      {"Lib.abcd", "Lib.Resources/Lib.dll"},  // 5 characters counting the "."
      {"Lib.abcde", "Lib.abcde.Resources/Lib.abcde.dll"},  // 6: kept
      {"Lib.component", "Lib.component.Resources/Lib.component.dll"},
      {"Lib", "Lib.Resources/Lib.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string module = NewLibrary(c.file);
    Make(c.resources);
    LMSErr err = 0;
    EXPECT_EQ(Build(module, kResNotLocalized, false, &err), Win(c.resources));
    EXPECT_EQ(err, 0);
  }
  // A dot in a folder name is not an extension; forward slashes separate too.
  LMSErr err = 0;
  EXPECT_EQ(Build("Z:\\a.b\\Lib", kResNotLocalized, false, &err), "Z:\\a.b\\Lib.Resources\\Lib.dll");
  EXPECT_EQ(Build("Z:/x.y/Lib", kResNotLocalized, false, &err), "Z:/x.y/Lib.Resources\\Lib.dll");
  // Without any separator everything from the last "." goes.
  EXPECT_EQ(Build("abc.def.component", kResNotLocalized, false, &err), "abc.def.Resources\\abc.def.dll");
  EXPECT_EQ(err, kErrFileNotFound);
}

// Takes the place of the dialog box: it is installed with its own address as context, notes each
// module it is asked about, and returns the caller's param when that module is listed in holders.
// -1 means the template is not there and makes the search go on.
struct Responder {
  std::vector<std::string> holders;  // module paths that hold the template
  std::vector<std::string> asked;    // module paths asked, in order
  static INT_PTR Answer(void* context, HMODULE, const char* modulePath, const char*, DLGPROC, LPARAM param) {
    auto* self = static_cast<Responder*>(context);
    self->asked.push_back(modulePath);
    for (const auto& h : self->holders)
      if (h == modulePath) return INT_PTR(param);
    return -1;
  }
};

TEST_F(ResChain, ChainOrderAndDialogLookup) {
  LMSWin_SetUserLocale(1033, "en");
  // An old system: resource modules still load as data, never as code
  // (these files are not loadable code).
  LMSWin_SetVersionInfo(5, 0, 2195, VER_PLATFORM_WIN32_NT, "");
  const std::string libPath = NewLibrary();
  Make("Lib.Resources/en.lproj/LibLocalized.dll");
  Make("Lib.Resources/Lib.dll");
  HMODULE lib = LoadLibraryExA(libPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(lib, nullptr);

  // 23 is 16 + 4 + 2 + 1. The loop at the end of the test shows 0x10 bringing the localized module
  // and 0x4 the plain one, while 1 and 2 add nothing here.
  EXPECT_EQ(LMSOpenResourceChain(lib, 23, 0), 1);
  EXPECT_EQ(LMSOpenResourceChain(lib, 23, 0), 0) << "open already";
  ASSERT_TRUE(ResChainIsOpen(lib));
  // Two resource modules, the library itself and a null end entry. An index past the end gives
  // null as well, so only the count tells the two apart.
  ASSERT_EQ(ResChainCount(lib), 4u);
  const std::string localized = Win("Lib.Resources/en.lproj/LibLocalized.dll");
  const std::string plain = Win("Lib.Resources/Lib.dll");
  HMODULE first = ResChainEntry(lib, 0);
  EXPECT_EQ(Path(first), localized);
  EXPECT_EQ(Path(ResChainEntry(lib, 1)), plain);
  EXPECT_EQ(ResChainEntry(lib, 2), lib);
  EXPECT_EQ(ResChainEntry(lib, 3), nullptr);
  EXPECT_EQ(ResChainEntry(lib, 4), nullptr);

  const std::string exe = Path(nullptr);
  struct Case {
    const char* what;
    std::vector<std::string> holders;
    INT_PTR result;
    std::vector<std::string> asked;
  } cases[] = {
      {"in the localized module", {localized, libPath}, 7, {localized}},
      {"only in the library module", {libPath}, 7, {localized, plain, libPath}},
      {"only in the executable, through the end entry", {exe}, 7, {localized, plain, libPath, exe}},
      {"nowhere: the library module is asked once more", {}, -1, {localized, plain, libPath, exe, libPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Responder r{c.holders, {}};
    LMSWin_SetDialogResponder(&Responder::Answer, &r);
    EXPECT_EQ(ResChainDialogBoxParam(lib, "URLPASSWORDDIALOG", nullptr, nullptr, 7), c.result);
    EXPECT_EQ(r.asked, c.asked);
  }

  // Closing frees the modules that the chain opened but leaves lib loaded, since the test uses
  // that handle until FreeLibrary.
  LMSCloseResourceChain(lib);
  EXPECT_FALSE(ResChainIsOpen(lib));
  EXPECT_EQ(ResChainCount(lib), 0u);
  EXPECT_EQ(Path(first), "") << "the resource modules are freed";

  // Without a chain the module alone is asked.
  Responder r{{}, {}};
  // The last responder's context was a local of the loop above and is gone, so a new one must be
  // installed before the next dialog call.
  LMSWin_SetDialogResponder(&Responder::Answer, &r);
  EXPECT_EQ(ResChainDialogBoxParam(lib, "URLPASSWORDDIALOG", nullptr, nullptr, 7), -1);
  EXPECT_EQ(r.asked, (std::vector<std::string>{libPath}));

  // Only the flags asked for; a missing module is skipped.
  struct Open {
    uint32_t flags;
    std::vector<std::string> entries;
  } opens[] = {
      {0x4, {plain, libPath}},
      {0x10, {localized, libPath}},
      {0x1 | 0x2 | 0x8, {libPath}},
  };
  for (const Open& o : opens) {
    SCOPED_TRACE(o.flags);
    EXPECT_EQ(LMSOpenResourceChain(lib, o.flags, 0), 1);
    ASSERT_EQ(ResChainCount(lib), o.entries.size() + 1);
    for (size_t i = 0; i < o.entries.size(); ++i) EXPECT_EQ(Path(ResChainEntry(lib, uint32_t(i))), o.entries[i]);
    // Needed in each turn: with the chain still open, the next open would answer 0.
    LMSCloseResourceChain(lib);
  }
  FreeLibrary(lib);
}

TEST_F(ResChain, AModuleWithoutAPathGetsNoChain) {
  HMODULE bogus = reinterpret_cast<HMODULE>(uintptr_t(0x12345));
  // 1 is also the answer when no chain could be made, so it does not prove that one is open;
  // ResChainIsOpen does.
  EXPECT_EQ(LMSOpenResourceChain(bogus, 23, 0), 1);
  EXPECT_EQ(LMSOpenResourceChain(bogus, 23, 0), 1) << "still not open";
  EXPECT_FALSE(ResChainIsOpen(bogus));
  EXPECT_EQ(ResChainEntry(bogus, 0), nullptr);
  LMSCloseResourceChain(bogus);
}

}  // namespace
