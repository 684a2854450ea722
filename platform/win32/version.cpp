// File version information, the OS version record and the user's locale.
//
// The version of a file is read from a sidecar text file beside it,
// "<file>.version", holding "a.b.c.d" (one to four decimal numbers, each at
// most 65535; missing parts are 0). A file without a readable sidecar has
// no version information. The block GetFileVersionInfoA fills is our own:
// a tag followed by the fixed-file-info record that VerQueryValueA("\")
// answers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

// Answers three kinds of query from small local sources: file versions from a text file, the OS
// version from a replaceable record, and the locale from an override or the process environment.
// Both file-version calls parse the sidecar afresh, and VerQueryValueA then works purely on the
// block the caller got from GetFileVersionInfoA, checking the tag and size written there. Locale
// queries go through CurrentLocale, so an override set by LMSWin_SetUserLocale applies from the
// next call. The OS record and the override each have their own mutex and are handed out as
// copies.
constexpr DWORD kBlockTag = 0x564D534Cu;  // "LSMV"

// The tag and size must stay the first two fields, because VerQueryValueA copies just those eight
// bytes before it accepts a block.
struct VersionBlock {
  DWORD tag;
  DWORD size;
  VS_FIXEDFILEINFO fixed;
};

std::optional<VS_FIXEDFILEINFO> ReadSidecar(const char* fileName) {
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER, std::nullopt);
  auto path = MapPath(fileName);
  if (!path) return std::nullopt;
  // The file itself is checked first, so a missing file and a file without version information
  // give different errors.
  if (access(path->c_str(), F_OK) != 0) return Fail(ERROR_FILE_NOT_FOUND, std::nullopt);
  int fd = open((*path + ".version").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, std::nullopt);
  // One byte is held back so that the text always ends in NUL, which stops the scans below.
  char text[64] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, std::nullopt);
  uint32_t parts[4] = {};
  int count = 0;
  const char* p = text;
  while (count < 4) {
    // Each part needs at least one digit, so an empty text, "1..2" and "1." are all refused.
    if (*p < '0' || *p > '9') return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, std::nullopt);
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p++ - '0');
      // Checking after every digit also keeps the multiplication from overflowing, since value is
      // at most 65535 before it.
      if (value > 0xFFFF) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, std::nullopt);
    }
    parts[count++] = value;
    if (*p != '.') break;
    ++p;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  // Only trailing white space may follow the number; "1.2 beta" is refused.
  if (*p) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, std::nullopt);
  VS_FIXEDFILEINFO info{};
  info.dwSignature = 0xFEEF04BDu;
  info.dwStrucVersion = 0x00010000u;
  // Two 16-bit parts share each DWORD: "5.1.2600.2180" gives 0x00050001 here and 0x0A280884 in the
  // low half.
  info.dwFileVersionMS = (parts[0] << 16) | parts[1];
  info.dwFileVersionLS = (parts[2] << 16) | parts[3];
  info.dwProductVersionMS = info.dwFileVersionMS;
  info.dwProductVersionLS = info.dwFileVersionLS;
  info.dwFileOS = 0x00040004u;  // NT, 32-bit Windows
  info.dwFileType = 2;          // a library
  return info;
}

std::mutex gVersionMutex;
// The size field is part of the record, so copying it whole leaves the caller's
// dwOSVersionInfoSize correct.
OSVERSIONINFOA gVersion = {sizeof(OSVERSIONINFOA), 5, 1, 2600, VER_PLATFORM_WIN32_NT, {}};

// ---- locale ------------------------------------------------------------------
struct LocaleRow {
  const char* language;
  const char* region;  // "" = the language's default
  LCID lcid;
  const char* country;
};

// Every language needs a row with an empty region, the fallback for regions not listed. Where an
// id occurs twice, LocaleForId answers the first row, so 1044 gives "nb" and not "no".
const LocaleRow kLocales[] = {
    {"en", "", 1033, "US"},    {"en", "US", 1033, "US"},  {"en", "GB", 2057, "GB"},  {"en", "AU", 3081, "AU"},
    {"en", "CA", 4105, "CA"},  {"de", "", 1031, "DE"},    {"de", "AT", 3079, "AT"},  {"de", "CH", 2055, "CH"},
    {"fr", "", 1036, "FR"},    {"fr", "BE", 2060, "BE"},  {"fr", "CA", 3084, "CA"},  {"fr", "CH", 4108, "CH"},
    {"it", "", 1040, "IT"},    {"es", "", 3082, "ES"},    {"es", "MX", 2058, "MX"},  {"nl", "", 1043, "NL"},
    {"nl", "BE", 2067, "BE"},  {"sv", "", 1053, "SE"},    {"da", "", 1030, "DK"},    {"fi", "", 1035, "FI"},
    {"nb", "", 1044, "NO"},    {"no", "", 1044, "NO"},    {"nn", "", 2068, "NO"},    {"pt", "", 2070, "PT"},
    {"pt", "PT", 2070, "PT"},  {"pt", "BR", 1046, "BR"},  {"ja", "", 1041, "JP"},    {"ko", "", 1042, "KR"},
    {"zh", "", 2052, "CN"},    {"zh", "CN", 2052, "CN"},  {"zh", "TW", 1028, "TW"},  {"zh", "HK", 3076, "HK"},
    {"zh", "SG", 4100, "SG"},  {"zh", "MO", 5124, "MO"},  {"ru", "", 1049, "RU"},    {"pl", "", 1045, "PL"},
    {"cs", "", 1029, "CZ"},    {"hu", "", 1038, "HU"},    {"tr", "", 1055, "TR"},    {"el", "", 1032, "GR"},
    {"he", "", 1037, "IL"},    {"ar", "", 1025, "SA"},
};

// Given to a well-formed language that the table lacks; no row uses this id.
constexpr LCID kCustomUnspecified = 0x1000;

struct UserLocale {
  LCID lcid;
  std::string language;
  std::string country;
};

std::mutex gLocaleMutex;
std::optional<UserLocale> gLocaleOverride;

bool IsLetters(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// "de_AT.UTF-8@euro" -> de / AT; "C", "POSIX" and anything unreadable -> en.
UserLocale LocaleFromName(std::string_view name) {
  UserLocale english{1033, "en", "US"};
  size_t cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  size_t underscore = name.find('_');
  std::string language = Lower(name.substr(0, underscore));
  std::string region;
  if (underscore != std::string_view::npos) {
    for (char c : name.substr(underscore + 1)) region += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  // "C" is too short and "POSIX" too long to be a language code, so both end here.
  if (!IsLetters(language, 2, 3)) return english;
  const LocaleRow* fallback = nullptr;
  for (const auto& row : kLocales) {
    if (language != row.language) continue;
    if (region == row.region) return {row.lcid, language, row.country};
    // Only remembered, not returned, because the exact region may stand in a later row.
    if (!*row.region && !fallback) fallback = &row;
  }
  if (fallback) return {fallback->lcid, language, fallback->country};
  return {kCustomUnspecified, language, IsLetters(region, 2, 2) ? region : std::string()};
}

UserLocale CurrentLocale() {
  {
    std::lock_guard lock(gLocaleMutex);
    if (gLocaleOverride) return *gLocaleOverride;
  }
  // The first variable that is set and not empty decides, even when its value is unreadable and
  // yields English.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return LocaleFromName(value);
  }
  return LocaleFromName("C");
}

std::optional<UserLocale> LocaleForId(LCID lcid) {
  UserLocale user = CurrentLocale();
  // Keeps the language identifier in the low 16 bits and drops the sort order above it.
  lcid &= 0xFFFF;
  // The user's own id is tried before the table, so an overridden language or a custom locale is
  // answered as it was set.
  if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == user.lcid) return user;
  for (const auto& row : kLocales)
    if (row.lcid == lcid) return UserLocale{row.lcid, row.language, row.country};
  return std::nullopt;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle) {
  // Cleared before the sidecar is read, so it is 0 on failure too.
  if (handle) *handle = 0;
  if (!ReadSidecar(fileName)) return 0;
  SetLastError(ERROR_SUCCESS);
  return sizeof(VersionBlock);
}

LMSWIN_API BOOL GetFileVersionInfoA(const char* fileName, DWORD, DWORD size, void* data) {
  if (!data) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto info = ReadSidecar(fileName);
  if (!info) return FALSE;
  // The size needed is the same for every file, so a buffer sized by GetFileVersionInfoSizeA still
  // fits if the sidecar changes between the calls.
  if (size < sizeof(VersionBlock)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  VersionBlock block{kBlockTag, sizeof(VersionBlock), *info};
  std::memcpy(data, &block, sizeof block);
  return TRUE;
}

LMSWIN_API BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* length) {
  if (!block || !subBlock || !buffer || !length) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  VersionBlock header;
  std::memcpy(&header, block, sizeof(DWORD) * 2);
  if (header.tag != kBlockTag || header.size != sizeof(VersionBlock)) return Fail(ERROR_INVALID_DATA, FALSE);
  if (std::strcmp(subBlock, "\\") != 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, FALSE);
  // The answer points into the caller's block, so it is valid only as long as that block is.
  auto* base = static_cast<unsigned char*>(const_cast<void*>(block));
  *buffer = base + offsetof(VersionBlock, fixed);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

LMSWIN_API BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::lock_guard lock(gVersionMutex);
  *info = gVersion;
  return TRUE;
}

LMSWIN_API void LMSWin_SetVersionInfo(DWORD major, DWORD minor, DWORD build, DWORD platformId,
                                      const char* servicePack) {
  std::lock_guard lock(gVersionMutex);
  gVersion = OSVERSIONINFOA{sizeof(OSVERSIONINFOA), major, minor, build, platformId, {}};
  // The record was just zeroed and the last byte is never written, so a longer text is cut to 127
  // characters and stays terminated.
  if (servicePack) std::strncpy(gVersion.szCSDVersion, servicePack, sizeof gVersion.szCSDVersion - 1);
}

LMSWIN_API LCID GetUserDefaultLCID(void) { return CurrentLocale().lcid; }

LMSWIN_API int GetLocaleInfoA(LCID locale, LCTYPE type, char* data, int size) {
  if (size < 0 || (size > 0 && !data)) return Fail(ERROR_INVALID_PARAMETER, 0);
  auto loc = LocaleForId(locale);
  if (!loc) return Fail(ERROR_INVALID_PARAMETER, 0);
  std::string text;
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_SISO639LANGNAME: text = loc->language; break;
    case LOCALE_SISO3166CTRYNAME: text = loc->country; break;
    default: return Fail(ERROR_INVALID_FLAGS, 0);
  }
  int needed = static_cast<int>(text.size()) + 1;
  // Size 0 asks for the length with the terminator, and data may then be null: "de" answers 3.
  if (size == 0) return needed;
  if (size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(data, text.c_str(), text.size() + 1);
  return needed;
}

LMSWIN_API void LMSWin_SetUserLocale(uint32_t lcid, const char* iso639) {
  std::lock_guard lock(gLocaleMutex);
  // Both must be absent to drop the override; an id of 0 with a language still sets one.
  if (lcid == 0 && !iso639) {
    gLocaleOverride.reset();
    return;
  }
  // Stays empty for an id outside the table, and GetLocaleInfoA then answers an empty country.
  std::string country;
  for (const auto& row : kLocales)
    if (row.lcid == lcid) country = row.country;
  gLocaleOverride = UserLocale{lcid, iso639 ? iso639 : "", country};
}
