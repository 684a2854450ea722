// The preference store, the shared container, debug keys and special
// folders, each test under its own stand-in root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the snapshot outlives later edits and the disposal of the container.
Bytes ContentOf(HostAtomContainer c) { return Bytes(*c, *c + via::HostHandleSize(c)); }

// Permission bits of the path itself; lstat does not follow a symbolic link. A missing path gives
// 0, so a comparison with 0600 or 0700 also proves that the file or folder exists.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a fresh root and checks that it disposes of the containers it made. The live
// count is compared with its value at SetUp, not with zero, so containers alive before the test do
// not matter.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = LumaroHost_LiveAtomContainerCount(); }
  void TearDown() override { EXPECT_EQ(LumaroHost_LiveAtomContainerCount(), live_) << "a container leaked"; }
  std::string Prefs() const { return root_.path() + "/prefs"; }

  // A container {type id 1: record}.
  HostAtomContainer Record(FourCC type, const std::string& record) {
    HostAtomContainer c = nullptr;
    EXPECT_EQ(via::HostNewAtomContainer(&c), 0);
    // The length is passed on its own, so a record may hold zero bytes. The caller owns the
    // returned container and must dispose of it, or TearDown reports a leak.
    EXPECT_EQ(via::HostAtomInsertChild(c, 0, type, 0, 1, int32_t(record.size()), record.data(), nullptr), 0);
    return c;
  }

  lmstest::StandInRoot root_{false};
  int32_t live_ = 0;
};

TEST_F(PrefsTest, StoredPreferencesSurviveInPrivateFiles) {
  // A non-null marker, so that the null check below proves a failed lookup clears the output.
  HostAtomContainer out = reinterpret_cast<HostAtomContainer>(1);
  EXPECT_EQ(via::HostGetPreference(FCC("arct"), &out), kErrFileNotFound);
  EXPECT_EQ(out, nullptr);

  // The length of 4 is needed: taken as a plain C string, the literal would end after its first
  // byte.
  HostAtomContainer c = Record(FCC("arct"), std::string("\1\0\0\0", 4));
  ASSERT_EQ(via::HostSetPreference(FCC("arct"), c), 0);
  // Snapshot before the edit on the next line. Reading the preference back must match this, which
  // shows that storing wrote the bytes at the time of the call and kept no tie to the container.
  const Bytes stored = ContentOf(c);
  ASSERT_EQ(via::HostAtomSetData(c, via::HostAtomFindChildByID(c, 0, FCC("arct"), 1, nullptr), 1, "x"), 0);
  EXPECT_EQ(via::HostDisposeAtomContainer(c), 0) << "the caller keeps its container";

  EXPECT_EQ(ModeOf(Prefs()), 0700u);
  EXPECT_EQ(ModeOf(Prefs() + "/arct.pref"), 0600u);

  ASSERT_EQ(via::HostGetPreference(FCC("arct"), &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ContentOf(out), stored) << "the stored bytes, not the later edit";
  via::HostDisposeAtomContainer(out);

  // A type that is no plain text still gets a safe file name.
  HostAtomContainer odd = Record(FCC("a/.."), "z");
  ASSERT_EQ(via::HostSetPreference(FCC("a/.."), odd), 0);
  via::HostDisposeAtomContainer(odd);
  // The name is x followed by the type's four bytes in hex: 'a' is 61, '/' is 2f and each '.' is
  // 2e. The slash and dots thus never reach the file system as path characters.
  EXPECT_EQ(ModeOf(Prefs() + "/x612f2e2e.pref"), 0600u);
  ASSERT_EQ(via::HostGetPreference(FCC("a/.."), &out), 0);
  via::HostDisposeAtomContainer(out);

  LumaroHost_ClearPreferences();
  EXPECT_EQ(via::HostGetPreference(FCC("arct"), &out), kErrFileNotFound);
}

TEST_F(PrefsTest, DamagedPreferenceFilesAndContainersAreRefused) {
  // Nothing has been stored yet in this root, so the test makes the folder itself before it plants
  // a file there.
  ASSERT_EQ(::mkdir(Prefs().c_str(), 0700), 0);
  WriteFile(Prefs() + "/chsz.pref", std::string("\0\0\0\x30lmac\0\0\0\1", 12));
  HostAtomContainer out = nullptr;
  EXPECT_EQ(via::HostGetPreference(FCC("chsz"), &out), kErrAtomBadContainer);
  EXPECT_EQ(out, nullptr);

  // A real host handle with the wrong contents: the refusal must come from checking the bytes,
  // unlike the null handle below, which has its own error.
  Handle junk = via::HostHandleFromBytes("not a container at all", 22);
  EXPECT_EQ(via::HostSetPreference(FCC("chsz"), junk), kErrAtomBadContainer);
  EXPECT_EQ(via::HostSetPreference(FCC("chsz"), nullptr), kErrNilHandle);
  // A refused store leaves the handle with the caller.
  via::HostFreeHandle(junk);
}

TEST_F(PrefsTest, SharedContainerNestsSavesAndDiscards) {
  // Saves are counted from here, so the checks hold whatever the counter was at the start.
  const int32_t saves = LumaroHost_SharedPrefsSaveCount();
  HostAtomContainer outer = nullptr, inner = nullptr;
  ASSERT_EQ(via::HostPrefsOpenContainer(&outer), 0);
  EXPECT_EQ(via::HostAtomCountChildren(outer, 0), 0) << "no file yet: empty";
  ASSERT_EQ(via::HostAtomInsertChild(outer, 0, FCC("strp"), 0, 1, 0, nullptr, nullptr), 0);

  ASSERT_EQ(via::HostPrefsOpenContainer(&inner), 0);
  EXPECT_EQ(inner, outer) << "opens nest";
  // Closing with 1 writes the container at once, even though the outer opening remains. The 'strp'
  // atom added through outer is saved with it, as both names are the same container.
  EXPECT_EQ(via::HostPrefsCloseContainer(inner, 1), 0);
  EXPECT_EQ(LumaroHost_SharedPrefsSaveCount(), saves + 1);
  EXPECT_EQ(ModeOf(Prefs() + "/shared.prefs"), 0600u);

  // Added after the save, so it exists only in memory until the final close drops it.
  ASSERT_EQ(via::HostAtomInsertChild(outer, 0, FCC("kpcg"), 0, 1, 3, "abc", nullptr), 0);
  // An address that is not the open container is refused, and the refusal doesn't use up an
  // opening: the next close still succeeds.
  EXPECT_EQ(via::HostPrefsCloseContainer(reinterpret_cast<HostAtomContainer>(&inner), 0), kErrParam);
  EXPECT_EQ(via::HostPrefsCloseContainer(outer, 0), 0) << "discard the 'kpcg' edit";
  EXPECT_EQ(LumaroHost_SharedPrefsSaveCount(), saves + 1);
  EXPECT_EQ(via::HostPrefsCloseContainer(outer, 0), kErrParam) << "not open any more";

  // The container was fully closed, so this opening reads the file again: 'strp' from the saving
  // close is there, 'kpcg' is not.
  ASSERT_EQ(via::HostPrefsOpenContainer(&outer), 0);
  EXPECT_NE(via::HostAtomFindChildByID(outer, 0, FCC("strp"), 1, nullptr), 0);
  EXPECT_EQ(via::HostAtomCountChildrenOfType(outer, 0, FCC("kpcg")), 0);
  EXPECT_EQ(via::HostPrefsCloseContainer(outer, 0), 0);
}

// What both lookups should give for one key. flag and number count only when the matching found
// field is true; otherwise the caller's variable must keep its old value.
struct KeyRow {
  const char* key;
  bool boolFound;
  uint8_t flag;
  bool numberFound;
  int32_t number;
};

TEST_F(PrefsTest, DebugKeysFromTheKeyFile) {
  ASSERT_EQ(::mkdir(Prefs().c_str(), 0700), 0);
  // The lines cover spaces around names and values, a CR LF ending, a key without a value, a
  // comment and a repeated key.
  WriteFile(Prefs() + "/debug_keys.txt",
            "# comment line\n"
            "lms_zero = 0\n"
            "lms_one=1\r\n"
            "  lms_bare  \n"
            "lms_neg = -42\n"
            "lms_hex = 0xffffffff\n"
            "lms_off = Off\n"
            "lms_text = hello\n"
            "lms_big = 2147483648\n"
            "lms_twice = 1\n"
            "lms_twice = 7\n"
            "lms_plus = +5\n"
            "lms_signs = +-5\n");
  // The same text is read in two ways. As a flag, 0 and Off are false and other values true, even
  // hello or a bare key. As a number, the whole text must parse and fit: 0xffffffff is taken as a
  // 32-bit pattern and gives -1, 2147483648 is one above the int32_t maximum and is refused, and
  // so is +-5. For a repeated key the last line wins, so lms_twice is 7.
  const KeyRow rows[] = {
      {"lms_zero", true, 0, true, 0},       {"lms_one", true, 1, true, 1},
      {"lms_bare", true, 1, false, 0},      {"lms_neg", true, 1, true, -42},
      {"lms_hex", true, 1, true, -1},       {"lms_off", true, 0, false, 0},
      {"lms_text", true, 1, false, 0},      {"lms_big", true, 1, false, 0},
      {"lms_twice", true, 1, true, 7},      {"lms_absent", false, 0, false, 0},
      {"lms_plus", true, 1, true, 5},       {"lms_signs", true, 1, false, 0},
      {"# comment line", false, 0, false, 0},
  };
  for (const KeyRow& r : rows) {
    SCOPED_TRACE(r.key);
    // 0xEE here and 12345 below are markers that no row expects, so an output touched by a failed
    // lookup shows up.
    uint8_t flag = 0xEE;
    EXPECT_EQ(via::HostGetDebugKeyBool(r.key, &flag, 0, 0, kDebugKeyGuard), r.boolFound);
    EXPECT_EQ(flag, r.boolFound ? r.flag : 0xEE);
    int32_t n = 12345;
    EXPECT_EQ(via::HostGetDebugKeyNumber(r.key, &n, 0, 0, kDebugKeyGuard), r.numberFound);
    EXPECT_EQ(n, r.numberFound ? r.number : 12345);
  }
  uint8_t flag = 0;
  int32_t n = 0;
  // A guard word that differs in a single bit is enough to refuse the lookup, though the key
  // exists.
  EXPECT_FALSE(via::HostGetDebugKeyBool("lms_one", &flag, 0, 0, kDebugKeyGuard ^ 1)) << "the guard word is checked";
  EXPECT_FALSE(via::HostGetDebugKeyNumber("lms_one", &n, 0, 0, 0));
  EXPECT_FALSE(via::HostGetDebugKeyBool(nullptr, &flag, 0, 0, kDebugKeyGuard));
  EXPECT_FALSE(via::HostGetDebugKeyBool("lms_one", nullptr, 0, 0, kDebugKeyGuard));
}

TEST_F(PrefsTest, TestControlAndEnvironmentSetKeys) {
  uint8_t flag = 9;
  int32_t n = 0;
  LumaroHost_SetDebugKey("lms_wait_time", "30");
  LumaroHost_SetDebugKey("lms_retransmit", "0");
  ASSERT_TRUE(via::HostGetDebugKeyNumber("lms_wait_time", &n, 0, 0, kDebugKeyGuard));
  EXPECT_EQ(n, 30);
  // The same key again must replace the old entry; 45 comes back, not 30.
  LumaroHost_SetDebugKey("lms_wait_time", "45");
  ASSERT_TRUE(via::HostGetDebugKeyNumber("lms_wait_time", &n, 0, 0, kDebugKeyGuard));
  EXPECT_EQ(n, 45) << "setting again replaces";
  ASSERT_TRUE(via::HostGetDebugKeyBool("lms_retransmit", &flag, 0, 0, kDebugKeyGuard));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ModeOf(Prefs() + "/debug_keys.txt"), 0600u);

  ::setenv("LMS_DEBUG_lms_retransmit", "yes", 1);
  ::setenv("LMS_DEBUG_lms_instant_on", "", 1);
  // The file still says 0 for this key, so a flag of 1 can only come from the environment
  // variable, whose name is LMS_DEBUG_ plus the key.
  EXPECT_TRUE(via::HostGetDebugKeyBool("lms_retransmit", &flag, 0, 0, kDebugKeyGuard));
  EXPECT_EQ(flag, 1) << "the environment overrides the file";
  EXPECT_TRUE(via::HostGetDebugKeyBool("lms_instant_on", &flag, 0, 0, kDebugKeyGuard));
  ::unsetenv("LMS_DEBUG_lms_retransmit");
  ::unsetenv("LMS_DEBUG_lms_instant_on");

  // A null value removes the key. The environment variables have to be gone by now, or the lookup
  // below would still find one.
  LumaroHost_SetDebugKey("lms_retransmit", nullptr);
  EXPECT_FALSE(via::HostGetDebugKeyBool("lms_retransmit", &flag, 0, 0, kDebugKeyGuard));
  // The key file holds one key to a line, so a line break in a name or a value would add a line of
  // its own. Both calls must be dropped whole: neither lms_injected nor lms_x may appear, and
  // lms_wait_time must still be readable afterwards.
  LumaroHost_SetDebugKey("bad\nkey", "1");
  LumaroHost_SetDebugKey("lms_x", "1\nlms_injected = 1");
  EXPECT_FALSE(via::HostGetDebugKeyBool("lms_injected", &flag, 0, 0, kDebugKeyGuard));
  EXPECT_FALSE(via::HostGetDebugKeyBool("lms_x", &flag, 0, 0, kDebugKeyGuard));
  ASSERT_TRUE(via::HostGetDebugKeyNumber("lms_wait_time", &n, 0, 0, kDebugKeyGuard));
}

TEST_F(PrefsTest, SpecialFoldersAndFileInformation) {
  char path[kHostFolderPathSize];
  // Fill the outputs with junk, so that the empty path after the failure and the zeros after the
  // success are known to be written by the call.
  std::memset(path, 'x', sizeof path);
  int16_t vol = 5;
  int32_t dir = 5;
  // With 0 as the third argument a missing folder is only reported; with 1, below, it is created.
  EXPECT_EQ(via::HostFindSpecialFolder(kHostSystemVolume, FCC("lmex"), 0, &vol, &dir, path), kErrFileNotFound);
  EXPECT_STREQ(path, "");
  ASSERT_EQ(via::HostFindSpecialFolder(kHostSystemVolume, FCC("lmex"), 1, &vol, &dir, path), 0);
  EXPECT_STREQ(path, "C:\\Lumaro\\Extensions\\");
  EXPECT_EQ(vol, 0);
  EXPECT_EQ(dir, 0);
  // Drive C: lives in drive_c under the root, with backslashes turned into slashes.
  const std::string posix = root_.path() + "/drive_c/Lumaro/Extensions";
  EXPECT_EQ(ModeOf(posix), 0700u);
  // The folder exists now, so it is found without asking for creation. The volume and directory
  // outputs may be null.
  EXPECT_EQ(via::HostFindSpecialFolder(0, FCC("lmex"), 0, nullptr, nullptr, path), 0);
  for (FourCC type : {FCC("pref"), FCC("sdat"), FCC("cach")})
    EXPECT_EQ(via::HostFindSpecialFolder(0, type, 1, nullptr, nullptr, path), 0) << std::hex << type;
  // An unknown folder type is an error even when creation is asked for.
  EXPECT_EQ(via::HostFindSpecialFolder(0, FCC("what"), 1, nullptr, nullptr, path), kErrParam);

  WriteFile(posix + "/lms_send_media_hack", "");
  HostFileSpec spec{};
  auto name = hosttest::PascalName("C:\\Lumaro\\Extensions\\lms_send_media_hack");
  // Copies the full 256-byte name field: a length byte and room for 255 characters.
  std::memcpy(spec.name, name.data(), 256);
  HostFileSpecInfo info{};
  EXPECT_EQ(via::HostGetFileSpecInfo(&spec, &info), 0);
  EXPECT_EQ(info.flags, 0);
  name = hosttest::PascalName("C:\\Lumaro\\Extensions\\lms_send_video_to_other_track");
  std::memcpy(spec.name, name.data(), 256);
  EXPECT_EQ(via::HostGetFileSpecInfo(&spec, &info), kErrFileNotFound);
  name = hosttest::PascalName("C:\\Lumaro\\Extensions");
  std::memcpy(spec.name, name.data(), 256);
  EXPECT_EQ(via::HostGetFileSpecInfo(&spec, &info), 0);
  // flags is 1 for a folder and was 0 for the plain file above.
  EXPECT_EQ(info.flags, 1);
  EXPECT_EQ(via::HostGetFileSpecInfo(nullptr, &info), kErrParam);
}

}  // namespace
