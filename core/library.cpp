/*
 * Keeps one process-wide record and serves the module's start-up, unique ids, keyed values and
 * resources from it. Loading the library records the module handle; the file alias is derived from
 * that handle and is what later opens the module's resource file. LMSLibInit makes the alias and,
 * on its first success, seeds the id counter and sets up the memory pool. LMSInstallTraps is a
 * separate entry that installs the routine table in the host, publishes version values and
 * registers components. The record is changed here without locking.
 */
#include "core/library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/network_thread.h"
#include "core/res_chain.h"
#include "inet/inet_cache_group.h"

namespace {

LMSLibraryGlobals gLibrary;  // zero at load
// Constant-initialized, so no later static initializer can overwrite what the load-time
// constructor stores. Stays null if the module cannot be found.
HMODULE gModuleHandle = nullptr;

constexpr int16_t kStartupStrings = -18212;
constexpr int16_t kModuleResourceID = -18235;

// The library's own module handle: the loaded object that holds this code.
HMODULE FindOwnModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LMSInstallTraps), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  // RTLD_NOLOAD yields a handle only for an object already in memory, so this never loads a second
  // copy.
  return static_cast<HMODULE>(dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD));
}

// Process attach and detach: only the module handle is recorded at load;
// at unload the disk cache's groups are released and the network thread,
// whose code is about to go, leaves its loop (waited for at most 1 s).
__attribute__((constructor)) void LibraryAttach() { gModuleHandle = FindOwnModule(); }
__attribute__((destructor)) void LibraryDetach() {
  LMSInetCacheGroup_ReleaseAll();
  LMSNetworkThreadStop(1000);
}

// Seeds the counter so that the first id handed out is 32769, because LMSNewUniqueID increments
// before it returns.
void LMSLibFirstInit() {
  gLibrary.uniqueID = 32768;
  LMSMemPool_Setup();
}

// The count is not stored but follows from the handle's size, so resizing the handle is what adds
// or removes a pair.
size_t PairCount() {
  return gLibrary.keyedValues ? HostHandleSize(gLibrary.keyedValues) / sizeof(LMSKeyValuePair) : 0;
}

// Needs a non-null keyedValues. The handle is dereferenced afresh on each call because a resize
// may move the block; do not keep the pointer across HostResizeHandle.
LMSKeyValuePair* Pairs() { return reinterpret_cast<LMSKeyValuePair*>(*gLibrary.keyedValues); }

long FindPair(uint32_t key) {
  const size_t n = PairCount();
  for (size_t i = 0; i < n; ++i)
    if (Pairs()[i].key == key) return long(i);
  return -1;
}

// Runs fn with the library's resource file current; false when it cannot
// be opened.
template <class Fn>
bool WithModuleResourceFile(Fn fn) {
  // The alias is made on demand, so resources can be read before LMSLibInit has run.
  if (!gLibrary.aliasMade && LMSMakeModuleAlias() != 0) return false;
  HostFileSpec spec{};
  if (HostResolveFileAlias(gLibrary.moduleAlias, &spec) != 0) return false;
  // Remembered so that the caller's current resource file is back in place after fn. fn must
  // return normally, since nothing restores it on an exception.
  const HostResRef saved = HostCurrentResourceFile();
  const HostResRef file = HostOpenResourceFileInFolder(spec.vRefNum, spec.parID, spec.name, 1);
  if (file == -1) return false;
  HostSetCurrentResourceFile(file);
  fn();
  HostCloseResourceFile(file);
  HostSetCurrentResourceFile(saved);
  return true;
}

// Appends one length-prefixed string to another, cutting at the 255 bytes a length byte can
// express. With 250 bytes in place and 10 to add, room is 5, so 5 are copied and the length
// becomes 255. The target needs a 256-byte buffer.
void AppendPString(unsigned char* to, const unsigned char* from) {
  const unsigned room = 255u - to[0];
  const unsigned n = from[0] < room ? from[0] : room;
  std::memcpy(to + 1 + to[0], from + 1, n);
  to[0] = static_cast<unsigned char>(to[0] + n);
}

// Item index of 'STR#' list -18212 of the current resource file.
void CurrentFileString(int16_t index, unsigned char* out) {
  out[0] = 0;
  Handle h = HostGetResource(FCC("STR#"), kStartupStrings);
  if (h == nullptr || *h == nullptr) return;
  LMSStringListItem(reinterpret_cast<const uint8_t*>(*h), HostHandleSize(h), index, out);
  HostReleaseResource(h);
}

// Joins string 1, the common lead, with string e, the specific reason, and shows them. It hands e
// back so that a start-up step can report and return in one statement.
int16_t StartupErrorExit(int16_t e) {
  unsigned char text[256] = {0};
  unsigned char second[256] = {0};
  CurrentFileString(1, text);
  CurrentFileString(e, second);
  AppendPString(text, second);
  std::string message(reinterpret_cast<const char*>(text + 1), text[0]);
  if (message.empty()) {
    // Without the host or its resource file there are no texts to show.
    message = "The streaming extension could not start (" + std::to_string(e) + ").";
  }
  MessageBoxA(nullptr, message.c_str(), "Lumaro", MB_ICONEXCLAMATION | MB_OK);
  return e;
}

// Assembles the bytes by shifts, so the result depends on neither the machine's byte order nor
// alignment: 07 10 80 00 gives 0x07108000.
uint32_t ReadBE32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

}  // namespace

// The 'lmsd' routine table and its install and removal records.
const LMSRoutineEntry* LMSGetRoutineTable(uint32_t* count);

LMSLibraryGlobals& LMSGetLibraryGlobals() { return gLibrary; }
LMSPresentationRecord** LMSGetPresentationList() { return &gLibrary.presentations; }
LMSPresenterRecord** LMSGetPresenterList() { return &gLibrary.presenters; }
HMODULE LMSGetModuleHandle() { return gModuleHandle; }

// Walks a big-endian 16-bit count followed by length-prefixed items, checking bounds before each
// read. For 00 02 03 'a' 'b' 'c' 01 'x' and index 2, pos goes from 2 to 6, the item ends at 8, the
// data size, and 01 'x' is copied. On failure out is an empty string; it must hold 256 bytes.
bool LMSStringListItem(const uint8_t* data, size_t size, int16_t index, unsigned char* out) {
  out[0] = 0;
  if (data == nullptr || size < 2 || index < 1) return false;
  const unsigned count = (unsigned(data[0]) << 8) | data[1];
  if (unsigned(index) > count) return false;
  size_t pos = 2;
  for (int i = 1; i < index; ++i) {
    if (pos >= size) return false;
    pos += 1 + size_t(data[pos]);
  }
  if (pos >= size || pos + 1 + data[pos] > size) return false;
  std::memcpy(out, data + pos, 1 + size_t(data[pos]));
  return true;
}

LMSErr LMSMakeModuleAlias() {
  char path[256] = {};
  const DWORD n = GetModuleFileNameA(gModuleHandle, path, 255);
  if (n == 0) return kErrStreamState;
  HostFileSpec spec{};
  // A path that fills the 255-byte limit may have been truncated, so it is refused. This also
  // guarantees that n fits the length byte of the name.
  if (n >= 255 || std::strlen(path) >= 255) return kErrParam;
  spec.name[0] = static_cast<unsigned char>(n);
  std::memcpy(spec.name + 1, path, n);
  Handle alias = nullptr;
  const LMSErr err = HostNewFileAlias(nullptr, &spec, &alias);
  if (err != 0) return err;
  gLibrary.moduleAlias = alias;
  gLibrary.aliasMade = true;
  return 0;
}

// The alias comes first: if it fails, the count stays unchanged and the next call still performs
// the first-time setup.
LMSErr LMSLibInit() {
  if (!gLibrary.aliasMade) {
    const LMSErr err = LMSMakeModuleAlias();
    if (err != 0) return err;
  }
  if (++gLibrary.initCount == 1) LMSLibFirstInit();
  return 0;
}

LMSErr LMSLibRelease() { return 0; }

uint32_t LMSNewUniqueID() {
  // Zero is skipped when the counter wraps: after 0xFFFFFFFF the next id is 1.
  if (++gLibrary.uniqueID == 0) ++gLibrary.uniqueID;
  return gLibrary.uniqueID;
}

void LMSSetUniqueIDCounterForTesting(uint32_t value) { gLibrary.uniqueID = value; }

// Tells an empty store (kErrMemFull) from a store that lacks the key (kErrParam). A null value
// pointer just tests for presence.
LMSErr LMSGetKeyedValue(uint32_t key, uintptr_t* value) {
  if (gLibrary.keyedValues == nullptr) return kErrMemFull;
  const long i = FindPair(key);
  if (i < 0) return kErrParam;
  if (value) *value = Pairs()[i].value;
  return 0;
}

// A value of 0 means removal, so a stored pair is never zero and removing an absent key succeeds.
// Existing keys are overwritten in place, which keeps keys unique.
LMSErr LMSSetKeyedValue(uint32_t key, uintptr_t value) {
  if (value != 0) {
    if (gLibrary.keyedValues == nullptr) {
      LMSErr err = 0;
      Handle h = LMSNewHandle(sizeof(LMSKeyValuePair), 0, &err);
      if (h == nullptr) return err ? err : LMSErr(kErrMemFull);
      gLibrary.keyedValues = h;
      Pairs()[0] = {key, 0, value};
      return HostLastMemoryError();
    }
    const long i = FindPair(key);
    if (i >= 0) {
      Pairs()[i].value = value;
      return 0;
    }
    const size_t n = PairCount();
    const LMSErr err = HostResizeHandle(gLibrary.keyedValues, (n + 1) * sizeof(LMSKeyValuePair));
    if (err != 0) return err;
    Pairs()[n] = {key, 0, value};
    return HostLastMemoryError();
  }
  if (gLibrary.keyedValues == nullptr) return 0;
  const long i = FindPair(key);
  if (i < 0) return 0;
  const size_t n = PairCount();
  // Removing the last pair disposes of the handle, because a null handle is how the other routines
  // recognize an empty store.
  if (n == 1) {
    LMSDisposeHandle(gLibrary.keyedValues);
    gLibrary.keyedValues = nullptr;
    return 0;
  }
  // Closes the gap before shrinking, or the resize would cut off the last pair. With n = 4 and i =
  // 1, the two pairs at 2 and 3 move down to 1 and 2.
  std::memmove(Pairs() + i, Pairs() + i + 1, (n - size_t(i) - 1) * sizeof(LMSKeyValuePair));
  return HostResizeHandle(gLibrary.keyedValues, (n - 1) * sizeof(LMSKeyValuePair));
}

LMSErr LMSStub155(uint32_t* out, uint32_t) {
  if (out) *out = 0;
  return kErrStreamNotImplemented;
}

LMSErr LMSStub156(uint32_t, uint32_t* out) {
  if (out) *out = 1;
  return 0;
}

void LMSGetModuleIndString(unsigned char* buffer, int16_t listID, int16_t index) {
  if (buffer == nullptr) return;
  buffer[0] = 0;
  WithModuleResourceFile([&] {
    Handle h = HostGetResource(FCC("STR#"), listID);
    if (h == nullptr || *h == nullptr) return;
    LMSStringListItem(reinterpret_cast<const uint8_t*>(*h), HostHandleSize(h), index, buffer);
    HostReleaseResource(h);
  });
}

Handle LMSGetModuleResource(FourCC type, int16_t id) {
  Handle result = nullptr;
  WithModuleResourceFile([&] {
    result = HostGetResource(type, id);
    // Detached while the file is still open, so that the handle outlives the closing of the file.
    if (result) HostDetachResource(result);
  });
  return result;
}

Handle LMSGetLanguageResource() {
  // Only a successful load is cached; after a failure the next call tries again. The handle
  // returned is the cached one, so callers must not dispose of it.
  if (gLibrary.languageResource == nullptr)
    gLibrary.languageResource = LMSGetModuleResource(FCC("RLTM"), kModuleResourceID);
  return gLibrary.languageResource;
}

Handle LMSGetErrorTextResource() {
  if (gLibrary.errorTextResource == nullptr)
    gLibrary.errorTextResource = LMSGetModuleResource(FCC("ERRC"), kModuleResourceID);
  return gLibrary.errorTextResource;
}

void LMSSetCachedUserAgent(char* text) {
  // Passing the pointer already cached must not free it, hence the comparison. Null clears the
  // cache.
  if (gLibrary.cachedUserAgent && gLibrary.cachedUserAgent != text) LMSDisposePtr(gLibrary.cachedUserAgent);
  gLibrary.cachedUserAgent = text;
}

const char* LMSGetCachedUserAgent() { return gLibrary.cachedUserAgent; }

namespace {

LMSTrapInstallRecord gInstallRecord{FCC("lmsd"), 0, 0, 0, 0, nullptr, nullptr};
LMSTrapInstallRecord gRemoveRecord{FCC("lmsd"), 0, 0, 0, 0, nullptr, nullptr};

}  // namespace

// Returns 0 on success, 3 when the host version cannot be read, and 4 when the streaming version
// or the table installation fails.
int16_t LMSInstallTraps() {
  // 1. The localized resource modules of this module.
  LMSOpenResourceChain(gModuleHandle, 23, 0);

  // 2, 3. The host's version; this first host call binds the host.
  int32_t hostVersion = 0;
  if (HostGetSystemValue(FCC("lmim"), &hostVersion) != 0) return StartupErrorExit(3);
  // Too old a host does not stop the start-up: the table is still installed and only component
  // registration is skipped, with 0 returned.
  const bool hostTooOld = hostVersion < 0x07000000;

  // 4. The streaming version.
  Handle vers = HostGetResource(FCC("vers"), 1);
  if (vers == nullptr || *vers == nullptr || HostHandleSize(vers) < 4) return StartupErrorExit(4);
  const int32_t streamingVersion = int32_t(ReadBE32(*vers));

  // 5, 6. Install the streaming API table.
  char windowsPath[261] = {};
  char hostPath[1025] = {};
  GetModuleFileNameA(gModuleHandle, windowsPath, 260);
  // Points at one of two local buffers, falling back to the unconverted path when conversion
  // fails.
  const char* modulePath = windowsPath;
  if (HostConvertPath(windowsPath, hostPath, sizeof hostPath) == 0) modulePath = hostPath;
  uint32_t count = 0;
  gInstallRecord.entries = LMSGetRoutineTable(&count);
  gInstallRecord.count = count;
  gInstallRecord.modulePath = modulePath;
  gInstallRecord.flags |= 1;
  const LMSErr installErr = HostInstallTrapTable(FCC("disp"), &gInstallRecord);
  gInstallRecord.modulePath = nullptr;  // the path was needed only while installing
  // This one result ends the start-up without a message box; other errors are shown first.
  if (installErr == -1) return 4;
  if (installErr != 0) return StartupErrorExit(4);

  // 7. Publish the streaming version.
  if (HostPublishSystemValue(FCC("lmst"), streamingVersion) == 0) HostPublishSystemValue(FCC("lmsf"), 0);

  // 8, 9. Register the components.
  if (hostTooOld) return 0;
  HostRegisterComponentResourceFile(HostCurrentResourceFile());
  const int16_t n = HostCountResources(FCC("thng"));
  // Resource indexes are 1-based, and an entry that cannot be fetched is skipped without ending
  // the loop.
  for (int16_t i = 1; i <= n; ++i) {
    Handle h = HostGetIndexedResource(FCC("thng"), i);
    if (h == nullptr) continue;
    HostRegisterComponentResource(h, 1);
    HostReleaseResource(h);
  }
  return 0;
}

int16_t LMSUninstallTraps() { return HostInstallTrapTable(FCC("udsp"), &gRemoveRecord); }

// Closes the resource chain that LMSInstallTraps opened for the same module handle.
int16_t TINI_Proc() {
  LMSCloseResourceChain(gModuleHandle);
  return 0;
}
