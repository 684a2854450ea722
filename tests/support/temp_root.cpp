/*
 * Gives each test a disposable folder and makes it the root of the win32 layer. StandInRoot
 * creates its folder first, switches the root to it, and only then writes the registry value, so
 * the order of those steps matters. The folder is deleted recursively when its owner goes away.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/win32/win32.h"
#include "tests/support/host_env.h"
#include "tests/support/host_folder.h"

namespace lmstest {

namespace {

void RemoveTree(const std::string& path) {
  // lstat does not follow links, so a symbolic link is unlinked itself and its target is left
  // alone.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    // rmdir removes only empty folders, hence the children go first.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

std::string StageDir() { return LMS_STAGE_DIR; }
std::string LibraryPath() { return LMS_LIBRARY_PATH; }
std::string ShippedLibraryPath() { return LMS_SHIPPED_LIBRARY_PATH; }

std::string WindowsPath(const std::string& posixPath) {
  char out[4096] = {};
  // A path with no Windows form gives an empty string.
  if (!LMSWin_UnmapPath(posixPath.c_str(), out, sizeof out)) return {};
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lmstest-XXXXXX";
  // mkdtemp replaces the X characters in place, so path_ is copied afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

void SetRegistryString(bool machine, const std::string& key, const std::string& name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &k, nullptr),
            LONG(ERROR_SUCCESS));
  // The size includes the terminating NUL. A failed ASSERT leaves only this function; the caller
  // carries on.
  ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD(value.size() + 1)),
            LONG(ERROR_SUCCESS));
  RegCloseKey(k);
}

StandInRoot::StandInRoot(bool pointAtHost) {
  LMSWin_SetRoot(dir_.path().c_str());
  if (pointAtHost) {
    EXPECT_TRUE(PointRegistryAtHostFolder(StageDir())) << "cannot point the registry at " << StageDir();
  }
}

StandInRoot::~StandInRoot() = default;

}  // namespace lmstest
