// The process-wide library record, the library open routine that every
// component calls from its Open selector, unique ids, keyed values and
// access to the library's own resource file.
#pragma once

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

#define LMS_EXPORT extern "C" __attribute__((visibility("default")))

struct LMSPresentationRecord;
struct LMSPresenterRecord;

struct LMSLibraryGlobals {
  uint32_t initCount;            // LMSLibInit calls that succeeded; never decremented
  uint32_t uniqueID;             // the unique-id counter
  Handle languageResource;       // cached 'RLTM' -18235 (0 until first asked)
  Handle errorTextResource;      // cached 'ERRC' -18235 (0 until first asked)
  char* cachedUserAgent;         // owned; replacing it frees the old one
  Handle keyedValues;            // LMSKeyValuePair array, 0 when empty
  LMSPresentationRecord* presentations;  // head of the presentation list
  LMSPresenterRecord* presenters;        // head of the view list
  Handle moduleAlias;            // host file alias of the library's own module file
  bool aliasMade;
};

// One keyed pair. The value is pointer-size: callers keep handles in it.
struct LMSKeyValuePair {
  uint32_t key;
  uint32_t reserved;
  uintptr_t value;
};

LMSLibraryGlobals& LMSGetLibraryGlobals();
LMSPresentationRecord** LMSGetPresentationList();
LMSPresenterRecord** LMSGetPresenterList();

// The module handle recorded when the library was loaded.
HMODULE LMSGetModuleHandle();

LMSErr LMSLibInit();                       // lmsd 1
LMSErr LMSLibRelease();                    // lmsd 2, 94, 157
uint32_t LMSNewUniqueID();                 // lmsd 181
LMSErr LMSGetKeyedValue(uint32_t key, uintptr_t* value);  // lmsd 165
LMSErr LMSSetKeyedValue(uint32_t key, uintptr_t value);   // lmsd 164
LMSErr LMSStub155(uint32_t* out, uint32_t unused);        // lmsd 155
LMSErr LMSStub156(uint32_t unused, uint32_t* out);        // lmsd 156

LMSErr LMSMakeModuleAlias();
// String index of 'STR#' list listID of the library's resource file, as a
// length-prefixed string; empty on any failure.
void LMSGetModuleIndString(unsigned char* buffer, int16_t listID, int16_t index);
// A resource of the library's resource file, detached: the caller owns it.
Handle LMSGetModuleResource(FourCC type, int16_t id);
Handle LMSGetLanguageResource();
Handle LMSGetErrorTextResource();

// The cached user agent (owned by the library record).
void LMSSetCachedUserAgent(char* text);
const char* LMSGetCachedUserAgent();

// Reads item index (1-based) of 'STR#' data into a length-prefixed
// string; false when the data is malformed or the item is missing.
bool LMSStringListItem(const uint8_t* data, size_t size, int16_t index, unsigned char* out);

// Exported start-up and shut-down entries.
LMS_EXPORT int16_t LMSInstallTraps();
LMS_EXPORT int16_t LMSUninstallTraps();
LMS_EXPORT int16_t TINI_Proc();

// Sets the unique-id counter (tests reach the wrap this way).
void LMSSetUniqueIDCounterForTesting(uint32_t value);
