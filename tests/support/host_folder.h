// Points the registry of the current stand-in root at the folder the host
// library lives in, as an installed host does. Plain calls (no test
// framework), so the benchmarks use it too.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace lmstest {

inline constexpr char kHostRegistryKey[] = "Software\\Norwell Computer, Inc.\\Lumaro";

// Writes the machine value LMSysDir: the folder in Windows form with a
// trailing backslash. False when the folder has no Windows form or the
// value cannot be written.
inline bool PointRegistryAtHostFolder(const std::string& posixFolder) {
  char windows[4096] = {};
  if (!LMSWin_UnmapPath(posixFolder.c_str(), windows, sizeof windows)) return false;
  const std::string value = std::string(windows) + "\\";
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHostRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const LONG err = RegSetValueExA(key, "LMSysDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  DWORD(value.size() + 1));
  RegCloseKey(key);
  return err == ERROR_SUCCESS;
}

}  // namespace lmstest
