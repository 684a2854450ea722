/*
 * Keeps, for each module, a chain of handles in which its resources are looked up. Opening a chain
 * builds the paths of the resource modules beside the module, loads those that exist as data and
 * puts them in front of the module itself. Lookups work on a copy of the record taken under
 * gChainMutex, so the lock is not held while a dialog runs. Closing unlinks the record and frees
 * the handles that opening loaded.
 */
#include "core/res_chain.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/string_utils.h"

namespace {

constexpr LMSErr kErrPathDoesNotFit = -2110;
constexpr LMSErr kErrBadKind = -1;
constexpr DWORD kModulePathMax = 255;     // characters of the module's own path
constexpr uint16_t kResPathSize = MAX_PATH;  // room for a resource module's path
constexpr const char* kDefaultLanguage = "en";

// Locale ids that pick a country variant.
constexpr LCID kLcidChineseChina = 2052;
constexpr LCID kLcidChineseSingapore = 4100;
constexpr LCID kLcidPortuguesePortugal = 2070;

// Guards gChains and the records linked from it.
std::mutex gChainMutex;
ResModuleChain* gChains = nullptr;

// Caller holds gChainMutex.
ResModuleChain* FindChainLocked(HMODULE module) {
  for (ResModuleChain* c = gChains; c != nullptr; c = c->next)
    if (c->module == module) return c;
  return nullptr;
}

// A copy of the module's chain record (count 0 when it is not open).
ResModuleChain ChainCopy(HMODULE module) {
  std::lock_guard lock(gChainMutex);
  const ResModuleChain* c = FindChainLocked(module);
  // A record can be in the list and still be closed (loaded 0); it then reads the same as no
  // record.
  if (c == nullptr || c->loaded == 0) return ResModuleChain{};
  return *c;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  return a.size() == n && EqualCharsCI(a.data(), b, n);
}

// A language tag that may become part of a path: ASCII letters and "_"
// only, not empty, at most kResMaxLanguageLength characters.
bool UsableLanguageTag(const std::string& tag) {
  if (tag.empty() || tag.size() > kResMaxLanguageLength) return false;
  for (const char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

std::string UserLanguage() {
  char name[kResMaxLanguageLength + 1] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, name, int(sizeof name)) <= 0) return kDefaultLanguage;
  name[sizeof name - 1] = 0;
  std::string lang(name);
  if (!UsableLanguageTag(lang)) return kDefaultLanguage;
  // A bare "zh" does not tell the variants apart, so the locale id decides: 2052 and 4100 give
  // "zh_CN", any other "zh_TW". Portuguese stays "pt" except for 2070, which gives "pt_PT"; "nn"
  // and "no" both share "nb".
  if (EqualsIgnoringCase(lang, "zh")) {
    const LCID lcid = GetUserDefaultLCID();
    lang += (lcid == kLcidChineseChina || lcid == kLcidChineseSingapore) ? "_CN" : "_TW";
  } else if (EqualsIgnoringCase(lang, "pt")) {
    if (GetUserDefaultLCID() == kLcidPortuguesePortugal) lang += "_PT";
  } else if (EqualsIgnoringCase(lang, "nn") || EqualsIgnoringCase(lang, "no")) {
    lang = "nb";
  }
  return lang;
}

size_t LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

// The module path without its extension. The extension goes when it lies
// in the file name and is shorter than 6 characters counting the ".";
// a path without any separator loses everything from its last ".".
std::string Stem(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return path;
  const size_t sep = LastSeparator(path);
  if (sep == std::string::npos) return path.substr(0, dot);
  // "C:\app\foo.dll" has 4 characters from the dot on and becomes "C:\app\foo"; in "C:\a.b\foo"
  // the dot lies before the last separator, so the path stays whole.
  if (dot > sep && path.size() - dot < 6) return path.substr(0, dot);
  return path;
}

std::string FileNamePart(const std::string& stem) {
  const size_t sep = LastSeparator(stem);
  return sep == std::string::npos ? stem : stem.substr(sep + 1);
}

bool IsFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Loads the resource module of that location kind beside the module path
// (as data only); null when there is none or it does not load.
HMODULE LoadResourceModule(const char* modulePath, FourCC locationKind) {
  char path[kResPathSize];
  if (BuildResourceModulePath(modulePath, path, sizeof path, kResModuleDll, locationKind, false) != kErrNone)
    return nullptr;
  // Mapped as data, the module's code does not run; the handle still has to go back through
  // FreeLibrary.
  return LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

}  // namespace

void ResChainUserLanguage(bool defaultLanguage, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const std::string lang = defaultLanguage ? std::string(kDefaultLanguage) : UserLanguage();
  // Cuts a tag that does not fit, leaving room for the terminator: "zh_CN" with size 3 gives "zh".
  const size_t n = lang.size() < size ? lang.size() : size - 1;
  std::memcpy(out, lang.data(), n);
  out[n] = 0;
}

// Tries the user's language first and then "en", so a localized search takes at most two passes.
// For "C:\app\foo.dll" and "de" the first candidate is
// "C:\app\foo.Resources\de.lproj\fooLocalized.dll".
LMSErr BuildResourceModulePath(const char* modulePath, char* buffer, uint16_t bufferSize, FourCC extensionKind,
                               FourCC locationKind, bool defaultLanguage) {
  const char* ext = extensionKind == kResModuleDll ? ".dll" : extensionKind == kResModuleLmr ? ".lmr" : nullptr;
  const bool localized = locationKind == kResLocalized;
  if (ext == nullptr || (!localized && locationKind != kResNotLocalized)) return kErrBadKind;
  if (modulePath == nullptr || buffer == nullptr) return kErrParam;

  std::string lang = localized ? (defaultLanguage ? std::string(kDefaultLanguage) : UserLanguage()) : std::string();
  for (;;) {
    const std::string stem = Stem(modulePath);
    const std::string name = FileNamePart(stem);
    // 11 is the length of ".Resources\", 16 that of ".lproj\" plus "Localized", 4 the extension
    // and 1 the terminator. "C:\app\foo" with "de" needs 10 + 11 + 18 + 3 + 4 + 1 = 47 bytes. A
    // change to the pieces joined below must change this sum too, since the copy relies on it.
    const size_t needed = stem.size() + 11 + (localized ? lang.size() + 16 : 0) + name.size() + 4 + 1;
    if (needed > bufferSize) return kErrPathDoesNotFit;
    std::string path = stem + ".Resources\\";
    if (localized) path += lang + ".lproj\\" + name + "Localized";
    else path += name;
    path += ext;
    // Copied before the file check, so after kErrFileNotFound the buffer holds the last path
    // tried.
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    if (IsFile(path)) return kErrNone;
    if (!localized || lang == kDefaultLanguage) return kErrFileNotFound;
    lang = kDefaultLanguage;
  }
}

// Answers 0 when the module already has an open chain, whatever flags are passed, and 1 otherwise.
// Opens are not counted: a single close ends the chain.
int32_t LMSOpenResourceChain(HMODULE module, uint32_t flags, uint32_t /*reserved*/) {
  {
    std::lock_guard lock(gChainMutex);
    if (const ResModuleChain* c = FindChainLocked(module); c != nullptr && c->loaded != 0) return 0;
  }
  char path[kModulePathMax + 1] = {};
  const DWORD n = GetModuleFileNameA(module, path, sizeof path);
  // A result equal to the buffer size means the path was cut, and a cut path must not be used to
  // build others.
  const bool havePath = n > 0 && n < sizeof path;

  ResModuleChain chain{};
  chain.module = module;
  if (havePath) {
    uint32_t k = 0;
    // The localized module goes in first so that its resources are found before the unlocalized
    // ones and the module's own.
    if ((flags & kResChainOpenLocalized) != 0)
      if (HMODULE m = LoadResourceModule(path, kResLocalized)) chain.modules[k++] = m;
    if ((flags & kResChainOpenNotLocalized) != 0)
      if (HMODULE m = LoadResourceModule(path, kResNotLocalized)) chain.modules[k++] = m;
    chain.modules[k] = module;
    chain.modules[k + 1] = nullptr;
    // Counts the module itself and the closing null: 4 when both resource modules loaded, 2 when
    // neither did.
    chain.count = k + 2;
    chain.loaded = 1;
    chain.mainProgram = GetModuleHandleA(nullptr) == module ? 1 : 0;
  }

  std::lock_guard lock(gChainMutex);
  // The lock was released while the modules loaded, so the list has to be searched again.
  ResModuleChain* c = FindChainLocked(module);
  if (c != nullptr && c->loaded != 0) {
    // Opened meanwhile by another thread: keep that one.
    for (uint32_t i = 0; i + 2 < chain.count; ++i) FreeLibrary(chain.modules[i]);
    return 0;
  }
  if (c == nullptr) {
    // A record that stays closed is kept (and reused by the next open).
    c = new (std::nothrow) ResModuleChain{};
    if (c == nullptr) {
      for (uint32_t i = 0; i + 2 < chain.count; ++i) FreeLibrary(chain.modules[i]);
      return 1;
    }
    c->next = gChains;
    gChains = c;
  }
  // The assignment overwrites the whole record, so its link is saved and put back or the rest of
  // the list would be lost.
  ResModuleChain* next = c->next;
  *c = chain;
  c->next = next;
  return 1;
}

int32_t LMSCloseResourceChain(HMODULE module) {
  ResModuleChain* c = nullptr;
  {
    std::lock_guard lock(gChainMutex);
    // Walks the links rather than the records, so unlinking the first record needs no special
    // case. Once unlinked, the record can be freed without the lock.
    for (ResModuleChain** p = &gChains; *p != nullptr; p = &(*p)->next) {
      if ((*p)->module == module) {
        c = *p;
        *p = c->next;
        break;
      }
    }
  }
  if (c == nullptr) return 0;
  if (c->loaded != 0)
    for (uint32_t i = 0; i + 2 < c->count; ++i) FreeLibrary(c->modules[i]);
  delete c;
  return 0;
}

INT_PTR ResChainDialogBoxParam(HMODULE module, const char* templateName, HWND parent, DLGPROC dialogProc,
                               LPARAM param) {
  // Works on a copy because the dialog runs its own message loop: a dialog procedure that used the
  // chain would otherwise lock gChainMutex a second time on the same thread.
  const ResModuleChain chain = module != nullptr ? ChainCopy(module) : ResModuleChain{};
  if (chain.loaded != 0) {
    for (uint32_t i = 0; i < chain.count && i < kResChainSlots; ++i) {
      const INT_PTR r = DialogBoxParamA(chain.modules[i], templateName, parent, dialogProc, param);
      // -1 is how DialogBoxParamA reports failure, such as a template missing from this module, so
      // the next entry gets its turn.
      if (r != -1) return r;
    }
  }
  return DialogBoxParamA(module, templateName, parent, dialogProc, param);
}

bool ResChainIsOpen(HMODULE module) { return ChainCopy(module).loaded != 0; }

// Includes the closing null entry; 0 when the chain is not open.
uint32_t ResChainCount(HMODULE module) { return ChainCopy(module).count; }

HMODULE ResChainEntry(HMODULE module, uint32_t index) {
  const ResModuleChain chain = ChainCopy(module);
  // Null also stands for the closing entry, so a null result alone does not tell a bad index from
  // the end of the chain.
  return (chain.loaded != 0 && index < chain.count && index < kResChainSlots) ? chain.modules[index] : nullptr;
}
