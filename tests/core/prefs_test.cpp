// Debug keys, switch files and the structured-preference pattern, through
// the bound host under a fresh stand-in root per test.
#include "core/prefs.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

// RTLD_NOLOAD hands back a handle just when the library is already mapped, so the lookup reaches
// the image the test environment loaded and never brings in a second one with its own state. The
// result is null when the library is not loaded or the symbol is missing. F is the exact pointer
// type, which callers take with decltype from the declared function.
template <class F>
F HostEntry(const char* name) {
  void* module = dlopen((lmstest::StageDir() + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  return module ? reinterpret_cast<F>(dlsym(module, name)) : nullptr;
}

// The environment is a member, so it exists before SetUp looks for the host library and outlives
// the check in TearDown.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setKey_ = HostEntry<decltype(&LumaroHost_SetDebugKey)>("LumaroHost_SetDebugKey");
    liveCount_ = HostEntry<decltype(&LumaroHost_LiveAtomContainerCount)>("LumaroHost_LiveAtomContainerCount");
    ASSERT_NE(setKey_, nullptr);
    ASSERT_NE(liveCount_, nullptr);
    // The baseline is read after the environment is up, so containers that existed by then do not
    // count as leaks of the test.
    live_ = liveCount_();
  }
  void TearDown() override { EXPECT_EQ(liveCount_(), live_) << "a preference container leaked"; }
  std::string Extensions() const { return env_.root() + "/drive_c/Lumaro/Extensions"; }

  lmstest::HostEnvironment env_;
  decltype(&LumaroHost_SetDebugKey) setKey_ = nullptr;
  decltype(&LumaroHost_LiveAtomContainerCount) liveCount_ = nullptr;
  int32_t live_ = 0;
};

TEST_F(PrefsTest, KeyReadersTellPresenceFromValue) {
  setKey_("lms_key_zero", "0");
  setKey_("lms_key_one", "1");
  setKey_("lms_key_count", "250");
  struct Row {
    const char* key;
    bool has;
    bool orFalse;
    bool isFalse;
    bool getBoolean;
    uint8_t flag;  // after GetBooleanPref from 0x55
    bool getInteger;
    int32_t number;  // after GetIntegerPref from -7
  };
  // Each row follows one key through all the readers. With "250" the key is present, reads as true
  // with the flag normalised to 1, and gives the number 250. The absent key fails both getters and
  // leaves the seeds 0x55 and -7 in place.
  const Row rows[] = {
      {"lms_key_zero", true, false, true, true, 0, true, 0},
      {"lms_key_one", true, true, false, true, 1, true, 1},
      {"lms_key_count", true, true, false, true, 1, true, 250},
      {"lms_key_absent", false, false, false, false, 0x55, false, -7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(HasBooleanPref(r.key), r.has);
    EXPECT_EQ(GetBooleanPrefOrFalse(r.key), r.orFalse);
    EXPECT_EQ(IsBooleanPrefFalse(r.key), r.isFalse);
    // The seeds are set again for each row, so an output that was not written cannot pass with the
    // value of the row before.
    uint8_t flag = 0x55;
    EXPECT_EQ(GetBooleanPref(r.key, &flag), r.getBoolean);
    EXPECT_EQ(flag, r.flag);
    int32_t number = -7;
    EXPECT_EQ(GetIntegerPref(r.key, &number), r.getInteger);
    EXPECT_EQ(number, r.number);
  }
  // A key that is set but holds no number: present as a Boolean only.
  setKey_("lms_log_sep_files", "");
  int32_t number = -7;
  EXPECT_TRUE(HasBooleanPref("lms_log_sep_files"));
  EXPECT_FALSE(GetIntegerPref("lms_log_sep_files", &number));
  EXPECT_EQ(number, -7);
  EXPECT_FALSE(HasBooleanPref(nullptr));
}

TEST_F(PrefsTest, SwitchFilesInTheExtensionsFolder) {
  EXPECT_FALSE(ExtensionsFolderFileExists("lms_send_media_hack")) << "no extensions folder: every switch off";
  char path[kHostFolderPathSize];
  // This call has to precede the first file written below, because an ofstream creates a file but
  // not its folder.
  ASSERT_EQ(HostFindSpecialFolder(kHostSystemVolume, FCC("lmex"), 1, nullptr, nullptr, path), 0);
  const std::string folder = path;
  EXPECT_FALSE(ExtensionsFolderFileExists("lms_send_media_hack"));
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next check.
  std::ofstream(Extensions() + "/lms_send_media_hack").put('\n');
  EXPECT_TRUE(ExtensionsFolderFileExists("lms_send_media_hack"));
  EXPECT_FALSE(ExtensionsFolderFileExists("lms_send_video_to_other_track"));

  // Folder and name together are cut at 255 characters; the cut name is
  // what gets tested.
  const std::string longName(300, 'n');
  EXPECT_FALSE(ExtensionsFolderFileExists(longName.c_str()));
  // With a folder text of 40 characters, 215 of the 300 letters remain, and the file is created
  // under that shortened name.
  std::ofstream(Extensions() + "/" + longName.substr(0, 255 - folder.size())).put('\n');
  EXPECT_TRUE(ExtensionsFolderFileExists(longName.c_str()));

  // The subfolder and its file really exist, so the false answer below comes from the separator in
  // the name and not from a missing file.
  ASSERT_EQ(::mkdir((Extensions() + "/sub").c_str(), 0700), 0);
  std::ofstream(Extensions() + "/sub/x").put('\n');
  EXPECT_FALSE(ExtensionsFolderFileExists("sub/x")) << "a switch name is no path";
  EXPECT_FALSE(ExtensionsFolderFileExists("..\\Extensions\\lms_send_media_hack"));
  EXPECT_FALSE(ExtensionsFolderFileExists(""));
  EXPECT_FALSE(ExtensionsFolderFileExists(nullptr));
}

TEST_F(PrefsTest, AbsentDefaultWrittenWithIdZeroIsReadBackAsIdOne) {
  uint8_t record[4] = {9, 9, 9, 9};
  int32_t size = -1;
  // The size goes from -1 to 0, so it is written even when the read fails.
  EXPECT_FALSE(ReadPreferenceRecord(FCC("arct"), record, 4, &size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(record[0], 9) << "no preference: the record stays as it was";

  const uint8_t allow[4] = {1, 0, 0, 0};
  ASSERT_EQ(WritePreferenceRecord(FCC("arct"), allow, 4), 0);
  ASSERT_TRUE(ReadPreferenceRecord(FCC("arct"), record, 4, &size));
  EXPECT_EQ(size, 4);
  // Both strings are built with an explicit length, since a plain C string would end at the first
  // zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 4), std::string("\1\0\0\0", 4));

  // A shorter buffer takes what fits and still learns the whole size.
  uint8_t first = 0;
  ASSERT_TRUE(ReadPreferenceRecord(FCC("arct"), &first, 1, &size));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(size, 4);

  // A container without the preference's root atom reads as absent.
  HostAtomContainer other = nullptr;
  ASSERT_EQ(HostNewAtomContainer(&other), 0);
  ASSERT_EQ(HostAtomInsertChild(other, 0, FCC("zzzz"), 0, 1, 1, "z", nullptr), 0);
  ASSERT_EQ(HostSetPreference(FCC("pklg"), other), 0);
  // The caller still owns its container after setting the preference, and TearDown would count it
  // if it stayed.
  HostDisposeAtomContainer(other);
  EXPECT_FALSE(ReadPreferenceRecord(FCC("pklg"), record, 4, &size));

  // A damaged file reads as absent.
  std::ofstream(env_.root() + "/prefs/inon.pref") << "garbage";
  EXPECT_FALSE(ReadPreferenceRecord(FCC("inon"), record, 4, &size));
}

}  // namespace
