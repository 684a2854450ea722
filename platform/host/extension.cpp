// Loading an extension library the way the framework does at start-up.
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

namespace {

using InstallTrapsProc = int16_t (*)();

// The Windows form of a library path: POSIX paths are turned into the
// stand-in's Windows form; Windows paths are taken as they are. Either
// must map back to a file the stand-in accepts.
bool WindowsPathOf(const char* libraryPath, std::string* out) {
  if (libraryPath == nullptr || libraryPath[0] == '\0') return false;
  if (libraryPath[0] == '/') {
    std::vector<char> buffer(4096);
    if (!LMSWin_UnmapPath(libraryPath, buffer.data(), buffer.size())) return false;
    buffer.back() = '\0';
    out->assign(buffer.data());
  } else {
    out->assign(libraryPath);
  }
  std::string posix;
  return lumaro::MapWindowsPath(out->c_str(), &posix);
}

}  // namespace

// The library's resource file ("<path without extension>.lmres") is
// opened and made current first; when there is none, the current file
// stays as it was and the library's own start-up reports the missing
// resources. The library stays loaded.
LUMARO_EXPORT LMSErr LumaroHost_LoadExtension(const char* libraryPath, int16_t* outInstallResult) {
  try {
    if (outInstallResult != nullptr) *outInstallResult = 0;
    std::string windowsPath;
    if (!WindowsPathOf(libraryPath, &windowsPath)) return kErrParam;
    lumaro::OpenResourceFileByPath(windowsPath.c_str());
    HMODULE module = LoadLibraryExA(windowsPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return kErrFileNotFound;
    auto install = reinterpret_cast<InstallTrapsProc>(
        reinterpret_cast<HostProcPtr>(GetProcAddress(module, "LMSInstallTraps")));
    if (install == nullptr) return kErrHostEntryMissing;
    const int16_t result = install();
    if (outInstallResult != nullptr) *outInstallResult = result;
    return kErrNone;
  } catch (const std::bad_alloc&) {
    return kErrMemFull;
  } catch (...) {
    return kErrParam;
  }
}
