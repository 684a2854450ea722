// The emulated Windows environment. It is seeded, on first use, from the
// real process environment: every variable is copied as it is, except PATH,
// which is converted to Windows form ("/usr/bin:/bin" -> "Z:\usr\bin;Z:\bin",
// relative entries dropped), and TMP and TEMP, which are left out so that
// temporary files stay under the stand-in root. Names compare ignoring case,
// as on Windows. The real process environment is never written.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/internal.h"

extern char** environ;

namespace lmswin {
namespace {

std::mutex gEnvMutex;
bool gSeeded = false;
std::map<std::string, std::string, LessNoCase> gTable;

std::string WindowsPathList(std::string_view posixList) {
  std::string out;
  size_t pos = 0;
  while (pos <= posixList.size()) {
    size_t end = posixList.find(':', pos);
    if (end == std::string_view::npos) end = posixList.size();
    std::string_view entry = posixList.substr(pos, end - pos);
    if (!entry.empty() && entry[0] == '/') {
      if (auto win = UnmapPath(entry)) {
        if (!out.empty()) out += ';';
        out += *win;
      }
    }
    pos = end + 1;
  }
  return out;
}

void SeedLocked() {
  if (gSeeded) return;
  gSeeded = true;
  gTable.clear();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string_view value = entry.substr(eq + 1);
    if (EqualNoCase(name, "TMP") || EqualNoCase(name, "TEMP")) continue;
    if (EqualNoCase(name, "PATH")) {
      gTable[name] = WindowsPathList(value);
    } else {
      gTable[name] = std::string(value);
    }
  }
}

bool ValidName(const char* name) { return name && name[0] && !std::strchr(name, '='); }

}  // namespace

std::optional<std::string> EnvironmentValue(const std::string& name) {
  std::lock_guard lock(gEnvMutex);
  SeedLocked();
  auto it = gTable.find(name);
  if (it == gTable.end()) return std::nullopt;
  return it->second;
}

void ResetEnvironmentTable() {
  std::lock_guard lock(gEnvMutex);
  gSeeded = false;
  gTable.clear();
}

}  // namespace lmswin

using namespace lmswin;

LMSWIN_API DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) {
  if (!ValidName(name)) return Fail(ERROR_ENVVAR_NOT_FOUND, 0u);
  auto value = EnvironmentValue(name);
  if (!value) return Fail(ERROR_ENVVAR_NOT_FOUND, 0u);
  SetLastError(ERROR_SUCCESS);
  return CopyOut(*value, buffer, size);
}

LMSWIN_API BOOL SetEnvironmentVariableA(const char* name, const char* value) {
  if (!ValidName(name)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard lock(gEnvMutex);
  SeedLocked();
  if (value) {
    gTable[name] = value;
  } else {
    gTable.erase(name);
  }
  return TRUE;
}

// As the Windows C run-time: "NAME=value" sets, "NAME=" removes; 0 on
// success, -1 for text without a name or without "=".
LMSWIN_API int _putenv(const char* assignment) {
  if (!assignment) return -1;
  const char* eq = std::strchr(assignment, '=');
  if (!eq || eq == assignment) return -1;
  std::string name(assignment, eq);
  return SetEnvironmentVariableA(name.c_str(), eq[1] ? eq + 1 : nullptr) ? 0 : -1;
}

LMSWIN_API void LMSWin_ResetEnvironment(void) { ResetEnvironmentTable(); }
