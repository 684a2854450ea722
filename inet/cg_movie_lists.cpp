/*
 * Turns channel-guide items into named registry strings and replaces the two movie lists with them
 * as a whole. An item is first reduced to a title, a data string and a choice of list; the
 * replacement then deletes both list keys, makes them anew and adds the entries one by one.
 * Nothing is merged with old values, so the caller must pass the complete set each time.
 */
#include "inet/cg_movie_lists.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/url_text.h"
#include "inet/channel_guide.h"

namespace {

constexpr REGSAM kListAccess = KEY_READ | KEY_WRITE;

// Deletes the key and everything below it.
void DeleteKeyTree(HKEY parent, const char* name) {
  // A key that cannot be opened, a missing one included, is passed over. Children go before the
  // key itself because RegDeleteKeyA does not delete a key that has subkeys.
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (;;) {
    char child[256];
    DWORD size = sizeof child;
    // Index 0 is asked for each time, since deleting a child moves the next one into its place.
    if (RegEnumKeyExA(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DeleteKeyTree(key, child);
    // A child that stays (it could not be deleted) would be found again.
    HKEY still = nullptr;
    if (RegOpenKeyExA(key, child, 0, KEY_READ, &still) == ERROR_SUCCESS) {
      RegCloseKey(still);
      break;
    }
  }
  RegCloseKey(key);
  RegDeleteKeyA(parent, name);
}

bool NameIsFree(HKEY list, const std::string& name) {
  DWORD size = 0;
  // A value of size 0 counts as free. AddValue writes at least the terminator, so its own values
  // read as taken.
  return RegQueryValueExA(list, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0;
}

void AddValue(HKEY list, const CGMovieListEntry& entry) {
  std::string name = entry.name;
  // With "News" and "News 1" taken, the loop tries both and settles on "News 2". The number is
  // added to the entry's own name, not to the last attempt.
  for (int n = 1; !NameIsFree(list, name); ++n) {
    if (n > kCGMaxDuplicateTitles) return;
    name = entry.name + " " + std::to_string(n);
  }
  RegSetValueExA(list, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.data.c_str()),
                 DWORD(entry.data.size() + 1));
}

}  // namespace

bool CGMovieListEntryForItem(const CGItemRef* item, CGMovieListEntry* out) {
  char category[kCGCategoryLimit + 1];
  char title[kCGTitleLimit + 1];
  if (CGGetText(item, kCGCategoryAtom, category, sizeof category) != kErrNone) return false;
  if (CGGetTitle(item, title, sizeof title) != kErrNone || title[0] == '\0') return false;
  Handle location = nullptr;
  FourCC kind = 0;
  if (CGGetLocation(item, &location, &kind) != kErrNone) return false;
  const size_t size = HostHandleSize(location);
  // The bytes are copied because the handle is disposed of before they are used.
  const std::string bytes(*location, size);
  LMSDisposeHandle(location);
  std::string data;
  if (kind == kCGLocationKindURL) {
    // The URL ends at its first NUL; without one, find() gives npos and substr() takes all the
    // bytes.
    const std::string url = URLWithoutPassword(bytes.substr(0, bytes.find('\0')));
    if (!url.empty()) data = "1," + url;
  } else if (kind == kCGLocationKindAlias) {
    Handle alias = HostHandleFromBytes(bytes.data(), bytes.size());
    HostFileSpec spec{};
    // Only a spec with volume and directory 0 is taken, as its name alone then has to serve as the
    // path. The name's first byte is its length.
    if (alias != nullptr && HostResolveFileAlias(alias, &spec) == kErrNone && spec.vRefNum == 0 && spec.parID == 0)
      data = "2," + std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
    if (alias != nullptr) HostFreeHandle(alias);
  }
  if (data.empty()) return false;
  const size_t categoryLength = std::strlen(category);
  // The lengths must agree before the letters are compared, so a category that merely begins like
  // the recent one goes to the favourites.
  out->recent = categoryLength == sizeof kCGRecentCategory - 1 &&
                EqualCharsCI(category, kCGRecentCategory, categoryLength);
  out->name = title;
  out->data = std::move(data);
  return true;
}

void CGReplaceMovieLists(const std::vector<CGMovieListEntry>& entries) {
  HKEY base = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCGRegistryKey, 0, kListAccess, &base) != ERROR_SUCCESS) return;
  DeleteKeyTree(base, kCGFavoritesKey);
  DeleteKeyTree(base, kCGRecentKey);
  HKEY favorites = nullptr, recent = nullptr;
  // If the first key fails the second is not tried, and its handle stays null for the checks
  // below.
  const bool made =
      RegCreateKeyExA(base, kCGFavoritesKey, 0, nullptr, 0, kListAccess, nullptr, &favorites, nullptr) ==
          ERROR_SUCCESS &&
      RegCreateKeyExA(base, kCGRecentKey, 0, nullptr, 0, kListAccess, nullptr, &recent, nullptr) == ERROR_SUCCESS;
  if (made)
    for (const CGMovieListEntry& entry : entries) AddValue(entry.recent ? recent : favorites, entry);
  if (favorites != nullptr) RegCloseKey(favorites);
  if (recent != nullptr) RegCloseKey(recent);
  RegCloseKey(base);
}
