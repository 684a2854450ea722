// Resource modules and dialogs.
//
// The library's dialogs may be translated. Translations live in
// resource-only modules in a folder beside the library, one per language.
// At start-up the library opens, for its own module, a chain of such
// modules: the localized module for the user's language (falling back to
// English), then the non-localized resource module, then the library module
// itself, then the end entry 0. A dialog is looked for in each module of
// the chain in turn.
//
// Resource modules are always loaded as data files: nothing in them runs.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

constexpr uint32_t kResChainSlots = 4;

// One per module that opened a chain; a process-wide list, newest first.
struct ResModuleChain {
  HMODULE module;                   // the module the chain belongs to
  uint32_t count;                   // entries, the module itself and the end entry 0 included
  uint32_t loaded;                  // 1 once the chain is open
  uint32_t mainProgram;             // 1 when the module is the process's executable
  HMODULE modules[kResChainSlots];  // loaded resource modules, the module, 0; the rest 0
  ResModuleChain* next;
};

// Open flags that take effect.
constexpr uint32_t kResChainOpenLocalized = 0x10;
constexpr uint32_t kResChainOpenNotLocalized = 0x4;

// Extension kinds and location kinds of BuildResourceModulePath.
constexpr FourCC kResModuleDll = FCC("dll ");   // ".dll"
constexpr FourCC kResModuleLmr = FCC("lmr ");   // ".lmr"
constexpr FourCC kResLocalized = FCC("sloc");   // <stem>.Resources\<lang>.lproj\<name>Localized<ext>
constexpr FourCC kResNotLocalized = FCC("nloc");  // <stem>.Resources\<name><ext>

// Longest language tag taken from the user's locale; a tag that is longer
// or holds anything but ASCII letters and "_" is replaced by "en".
constexpr size_t kResMaxLanguageLength = 16;

// Opens the chain of the module. 0 when it was open already, otherwise 1
// (also when the module's path cannot be read and the chain stays closed).
int32_t LMSOpenResourceChain(HMODULE module, uint32_t flags, uint32_t reserved);
// Frees the chain's resource modules and forgets the chain. Always 0.
int32_t LMSCloseResourceChain(HMODULE module);
// Runs the dialog from the first module of the module's chain that holds
// the template, falling back to the module itself; the result as
// DialogBoxParamA gives it (-1 when no module holds the template).
INT_PTR ResChainDialogBoxParam(HMODULE module, const char* templateName, HWND parent, DLGPROC dialogProc,
                               LPARAM param);

// Builds the path of a resource module beside modulePath and checks that a
// file exists there. 0 (buffer holds the path), -43 when no such file
// exists (a localized module is looked for in the user's language, then in
// "en"), -2110 when the path does not fit in bufferSize bytes, -1 for an
// unknown extension or location kind, -50 for a null path or buffer.
LMSErr BuildResourceModulePath(const char* modulePath, char* buffer, uint16_t bufferSize, FourCC extensionKind,
                               FourCC locationKind, bool defaultLanguage);

// The language folder name for the user's locale (zh -> zh_CN or zh_TW,
// pt -> pt or pt_PT, nn and no -> nb), or "en" when defaultLanguage is set
// or the locale gives no usable tag. Writes at most size bytes, terminated.
void ResChainUserLanguage(bool defaultLanguage, char* out, size_t size);

// Accessors of a module's chain.
bool ResChainIsOpen(HMODULE module);
uint32_t ResChainCount(HMODULE module);               // 0 when closed
HMODULE ResChainEntry(HMODULE module, uint32_t index);  // 0 out of range or when closed
