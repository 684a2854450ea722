// Binding to the host library and the Host* trampolines.
//
// Every host routine is one trampoline: run the bind hook while it is
// installed, fill the routine's typed frame and hand (selector, frame) to
// the dispatcher entry. HostCallComponent goes through the dispatcher like
// every other routine; the _CallComponent entry is resolved (all three
// entries must be present) but not needed for it.

#include "core/host_binding.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/host_calls.h"
#include "platform/win32/win32.h"

namespace {

// FindHostFolder cuts this name off the loaded module's path by its length, so it has to stay a
// bare file name with no folder in front.
constexpr const char kHostLibraryName[] = "Lumaro.lms";
constexpr const char kHostKey[] = "Software\\Norwell Computer, Inc.\\Lumaro";
constexpr const char kSupportKey[] = "Software\\Norwell Inc.\\Norwell Application Support";
constexpr const char kSupportKeyOld[] = "Software\\Norwell Inc.\\Norwell Software Support";
constexpr size_t kMaxPathChars = 260;
constexpr size_t kMaxEnvironment = 32767;

int32_t HostNotBound(uint32_t, void*) { return kErrHostNotBound; }
ComponentResult HostNotBoundCall(ComponentInstance, ComponentParameters*) { return kErrHostNotBound; }
ComponentResult HostNotBoundWithStorage(void*, ComponentParameters*, ComponentFunction) {
  return kErrHostNotBound;
}

// The live binding. Entries are atomics: host calls may come from the
// network thread and the pool's users while the host thread binds.
struct BindingState {
  std::atomic<void*> hostModule{nullptr};
  // Stays true until all three entry points are resolved. A failed attempt leaves it set, and that
  // is what makes the next host call try again.
  std::atomic<bool> hookInstalled{true};
  std::atomic<HostDispatcherProc> dispatcher{&HostNotBound};
  std::atomic<HostCallComponentProc> callComponent{&HostNotBoundCall};
  std::atomic<HostCallWithStorageProc> callWithStorage{&HostNotBoundWithStorage};
  // This flag and the answer below it are plain bools, so they are read and written only while
  // hookMutex is held.
  bool versionTested = false;
  bool is702OrLater = false;
  // Recursive because HostBindHook holds it while calling HostIsVersion702OrLater, which takes it
  // again on the same thread.
  std::recursive_mutex hookMutex;
};

BindingState& State() {
  static BindingState* s = new BindingState;  // never destroyed: used until the process ends
  return *s;
}

int32_t BindThenDispatch(uint32_t selector, void* frame);

// The entry every trampoline calls: BindThenDispatch while the bind hook is
// installed, the host's dispatcher once bound. One load per host call; a
// plain atomic, so it is ready before any constructor runs and never
// destroyed.
constinit std::atomic<HostDispatcherProc> gEntry{&BindThenDispatch};

// A host call before binding: runs the bind hook, then the dispatcher the
// binding now holds (the stand-in answering -2095 while unbound).
int32_t BindThenDispatch(uint32_t selector, void* frame) {
  BindingState& s = State();
  // A thread that loaded gEntry just before another one finished binding still lands here. It then
  // finds the hook gone and goes straight to the resolved dispatcher.
  if (s.hookInstalled.load(std::memory_order_acquire)) HostBindHook();
  return s.dispatcher.load(std::memory_order_acquire)(selector, frame);
}

// GetPlinthConstantAddress hands out the address of this word when the host is too old or cannot
// be loaded, so it has to stay zero.
uint32_t gZeroWord = 0;

bool EndsWithSeparator(const std::string& s) {
  return !s.empty() && (s.back() == '\\' || s.back() == '/');
}

bool FolderExists(const std::string& path) {
  DWORD attrs = GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Reads a string value of an open key; empty when missing.
std::string QueryString(HKEY key, const char* value, DWORD maxBytes) {
  // The extra byte stays zero whatever the registry call writes, because size limits that call to
  // maxBytes. The text is therefore terminated even if the stored value is not.
  std::string buf(maxBytes + 1, '\0');
  DWORD type = 0;
  DWORD size = maxBytes;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return {};
  // Cuts at the first null within the bytes returned, which drops the terminator that registry
  // strings normally count in their size.
  buf.resize(strnlen(buf.c_str(), size));
  return buf;
}

// Opens a key for reading under the local machine, else the current user.
bool RegOpenKeyMachineOrUser(const char* path, HKEY* out) {
  // On success the caller owns the opened key and must close it. The current user's key is tried
  // only when the machine's cannot be opened.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, out) == ERROR_SUCCESS) return true;
  return RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, out) == ERROR_SUCCESS;
}

// A folder value of the host's local-machine key, with a separator
// appended; empty when missing or when the folder does not exist.
std::string RegReadFolderValue(const char* value, bool mustExist) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHostKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  std::string folder = QueryString(key, value, kMaxPathChars);
  RegCloseKey(key);
  if (folder.empty()) return {};
  if (!EndsWithSeparator(folder)) folder += '\\';
  // Only a caller that passes mustExist has the folder checked on disk. Otherwise the stored text
  // is returned as it is, plus the separator.
  if (mustExist && !FolderExists(folder)) return {};
  return folder;
}

std::string GetEnv(const char* name, bool* isSet = nullptr) {
  std::string buf(kMaxEnvironment + 1, '\0');
  // The API returns 0 both for a missing variable and for an empty one, and only the last error
  // tells them apart. Clearing it first keeps an older error from being mistaken for this call's.
  SetLastError(0);
  DWORD n = GetEnvironmentVariableA(name, buf.data(), DWORD(buf.size()));
  if (isSet) *isSet = n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  // When the buffer is too small the API returns the size it needs, so a count that reaches the
  // buffer size means no usable text.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return buf;
}

std::string SystemFolder() {
  char buf[kMaxPathChars + 1] = {};
  UINT n = GetSystemDirectoryA(buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

std::string ModulePath(HMODULE module, size_t maxChars) {
  std::string buf(maxChars + 1, '\0');
  DWORD n = GetModuleFileNameA(module, buf.data(), DWORD(maxChars));
  // A path that does not fit is cut off and reported as maxChars long, so that length is treated
  // as a failure and a truncated path is never returned.
  if (n == 0 || n >= maxChars) return {};
  buf.resize(n);
  return buf;
}

// The size counts the terminating null: a 9-character string needs a 10-byte buffer. When it does
// not fit, nothing is written.
bool CopyOut(const std::string& s, char* buffer, size_t size) {
  if (buffer == nullptr || s.size() + 1 > size) return false;
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

bool LMSHostIsBound() { return !State().hookInstalled.load(); }
void* LMSHostModule() { return State().hostModule.load(); }

namespace {

// Removes one backslash at most and returns a view into the caller's text, so that text must
// outlive the result.
std::string_view WithoutTrailingBackslash(std::string_view folder) {
  if (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  return folder;
}

// Whether one of PATH's entries (separated by ';') names the folder, one
// trailing backslash aside on either side. Whole entries are compared: a
// longer folder that begins with this one is another folder.
bool PathHasFolder(std::string_view path, std::string_view folder) {
  const std::string_view wanted = WithoutTrailingBackslash(folder);
  // Without this test an empty folder would match the empty entry that two adjacent semicolons
  // leave in PATH.
  if (wanted.empty()) return false;
  while (true) {
    const size_t end = path.find(';');
    if (WithoutTrailingBackslash(path.substr(0, end)) == wanted) return true;
    if (end == std::string_view::npos) return false;
    path.remove_prefix(end + 1);
  }
}

}  // namespace

void PrependToPath(const char* folder) {
  if (folder == nullptr) return;
  std::string old = GetEnv("PATH");
  // The 7 covers the five characters of "PATH=", one semicolon and the terminating null. If the
  // result would be too long, PATH is left as it was.
  if (old.size() + std::strlen(folder) + 7 > kMaxEnvironment) return;
  std::string entry = "PATH=";
  entry += folder;
  if (!old.empty()) entry += ';';
  entry += old;
  // _putenv updates the process environment as well as the C runtime's copy, so a later GetEnv,
  // which asks Windows directly, sees the new value.
  _putenv(entry.c_str());
}

void AddHostGlueFolderToPath() {
  // If the library is already in the process, the search path no longer matters for finding it.
  if (GetModuleHandleA("LMPN.dll") != nullptr) return;
  HKEY key = nullptr;
  if (!RegOpenKeyMachineOrUser(kHostKey, &key)) return;
  std::string folder = QueryString(key, "LMSysDir", kMaxPathChars);
  RegCloseKey(key);
  if (folder.empty()) return;
  if (PathHasFolder(GetEnv("PATH"), folder)) return;
  PrependToPath(folder.c_str());
}

namespace {

std::string FindSupportFolder() {
  constexpr size_t kBuffer = kMaxPathChars;
  bool set = false;
  std::string sdk = GetEnv("NorwellApplicationSupportSDK", &set);
  // The suffix adds four characters, so a value under 256 keeps the result under 260. An unset or
  // longer value falls through to the registry.
  if (set && sdk.size() < kBuffer - 4) return sdk + "\\bin";
  HKEY key = nullptr;
  // The order is the current key under machine then user, followed by the older key under machine
  // then user. The first key that opens decides, even if it holds no InstallDir value.
  if (!RegOpenKeyMachineOrUser(kSupportKey, &key) && !RegOpenKeyMachineOrUser(kSupportKeyOld, &key)) return {};
  std::string folder = QueryString(key, "InstallDir", kBuffer);
  RegCloseKey(key);
  return folder;
}

}  // namespace

void AddPlinthFolderToPath() {
  if (GetModuleHandleA("Plinth.dll") != nullptr) return;
  std::string folder = FindSupportFolder();
  if (!folder.empty()) PrependToPath(folder.c_str());
}

void PrepareHostSearchPath() {
  // Each step puts its folder at the front of PATH, so when both add one, the second step's folder
  // is searched first.
  AddHostGlueFolderToPath();
  AddPlinthFolderToPath();
}

// Tries the folder of an already loaded host library, then two registry values, then the system
// folder, and takes the first that yields something. The result ends with a separator, so a file
// name can be appended directly. On false the buffer is untouched.
bool FindHostFolder(char* buffer, size_t size) {
  std::string folder;
  if (HMODULE loaded = GetModuleHandleA(kHostLibraryName)) {
    std::string path = ModulePath(loaded, kMaxPathChars);
    const size_t nameLen = std::strlen(kHostLibraryName);
    if (path.size() > nameLen) folder = path.substr(0, path.size() - nameLen);
    // A loaded module's folder that does not fit the buffer is dropped here, which lets the
    // registry values be tried instead of failing at once.
    if (folder.size() + 1 > size) folder.clear();
  }
  if (folder.empty()) folder = RegReadFolderValue("LMSysDir", true);
  if (folder.empty()) folder = RegReadFolderValue("Lumaro.lms folder", true);
  if (folder.empty()) {
    std::string sys = SystemFolder();
    if (!sys.empty() && FolderExists(sys)) folder = sys;
  }
  if (folder.empty()) return false;
  if (!EndsWithSeparator(folder)) folder += '\\';
  return CopyOut(folder, buffer, size);
}

// Returns the length without the terminating null, or 0 on failure. The registry value wins and is
// not checked on disk; without it the host folder is used, with a subfolder added only when that
// is the system folder.
size_t FindHostExtensionsFolder(char* buffer, size_t size) {
  std::string folder = RegReadFolderValue("LMExtDir", false);
  if (folder.empty()) {
    const std::string sub = "Lumaro\\";
    if (size <= sub.size()) return 0;
    char host[kMaxPathChars + 1] = {};
    std::string sys = SystemFolder();
    // The host folder gets a buffer smaller by the subfolder's 7 characters, so the subfolder
    // still fits if it is added: a size of 260 leaves 253 for the folder and its null.
    if (!FindHostFolder(host, std::min(sizeof host, size - sub.size()))) return 0;
    folder = host;
    if (folder.empty()) return 0;
    if (!sys.empty() && folder == sys + "\\") folder += sub;
  }
  return CopyOut(folder, buffer, size) ? folder.size() : 0;
}

void* LoadHostLibrary(const char* fileName) {
  const size_t nameLen = std::strlen(fileName);
  if (nameLen >= kMaxPathChars) return nullptr;
  char folder[kMaxPathChars + 1] = {};
  // The folder may use only what the name leaves over. A 10-character name leaves 250 bytes, so at
  // most 249 folder characters plus 10 plus the null make 260.
  if (!FindHostFolder(folder, kMaxPathChars - nameLen)) return nullptr;
  std::string path = std::string(folder) + fileName;
  // With this flag and a full path, Windows looks for the library's own dependencies in the
  // library's folder first, not in the program's.
  if (HMODULE h = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return h;
  char ext[kMaxPathChars + 1] = {};
  if (FindHostExtensionsFolder(ext, kMaxPathChars - nameLen) == 0) return nullptr;
  path = std::string(ext) + fileName;
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

LMSErr ResolveHostEntryPoints() {
  BindingState& s = State();
  HMODULE module = static_cast<HMODULE>(s.hostModule.load());
  auto withStorage = reinterpret_cast<HostCallWithStorageProc>(
      reinterpret_cast<void*>(GetProcAddress(module, "_CallComponentFunctionWithStorage")));
  if (withStorage == nullptr) return kErrHostEntryMissing;
  s.callWithStorage.store(withStorage);
  auto callComponent = reinterpret_cast<HostCallComponentProc>(
      reinterpret_cast<void*>(GetProcAddress(module, "_CallComponent")));
  if (callComponent == nullptr) return kErrHostEntryMissing;
  s.callComponent.store(callComponent);
  auto dispatcher = reinterpret_cast<HostDispatcherProc>(
      reinterpret_cast<void*>(GetProcAddress(module, "theLumaroDispatcher")));
  if (dispatcher == nullptr) return kErrHostEntryMissing;
  s.dispatcher.store(dispatcher);
  return kErrNone;
}

// Keeps the low byte of each 16-bit part, so versions compare as plain integers. For example, ms
// 0x00070000 and ls 0x00020000 give 7, 0, 2, 0 and pack to 0x07000200.
uint32_t PackFileVersion(uint32_t ms, uint32_t ls) {
  const uint32_t major = (ms >> 16) & 0xFF, minor = ms & 0xFF;
  const uint32_t build = (ls >> 16) & 0xFF, revision = ls & 0xFF;
  return (major << 24) | (minor << 16) | (build << 8) | revision;
}

void ReadFileVersion(const char* path, uint32_t* ms, uint32_t* ls) {
  *ms = 0;
  *ls = 0;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  // A file without version data leaves both outputs at zero, which packs to 0 and so counts as
  // older than any real version.
  if (size == 0) return;
  std::string data(size, '\0');
  if (!GetFileVersionInfoA(path, 0, size, data.data())) return;
  void* fixed = nullptr;
  UINT fixedLen = 0;
  if (!VerQueryValueA(data.data(), "\\", &fixed, &fixedLen) || fixed == nullptr ||
      fixedLen < sizeof(VS_FIXEDFILEINFO))
    return;
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, fixed, sizeof info);
  *ms = info.dwFileVersionMS;
  *ls = info.dwFileVersionLS;
}

bool HostIsVersion702OrLater() {
  BindingState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.hookMutex);
  // The answer is kept after the first successful look at the module, even when it is false. A
  // failed load below is not remembered, so a later call tries again.
  if (s.versionTested) return s.is702OrLater;
  HMODULE module = static_cast<HMODULE>(s.hostModule.load());
  bool loadedForTest = false;
  // Before binding, the library is loaded just to read its version and released again below.
  // hostModule is left alone, so this test never counts as binding.
  if (module == nullptr) {
    PrepareHostSearchPath();
    module = static_cast<HMODULE>(LoadHostLibrary(kHostLibraryName));
    if (module == nullptr) return false;
    loadedForTest = true;
  }
  std::string path = ModulePath(module, kMaxPathChars + 1);
  uint32_t ms = 0, ls = 0;
  if (!path.empty()) ReadFileVersion(path.c_str(), &ms, &ls);
  const bool answer = PackFileVersion(ms, ls) >= 0x07000200;
  if (loadedForTest) FreeLibrary(module);
  s.versionTested = true;
  s.is702OrLater = answer;
  return answer;
}

void HostBindHook() {
  BindingState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.hookMutex);
  // Tested again under the lock, because another thread may have finished binding while this one
  // waited.
  if (!s.hookInstalled.load()) return;
  bool loadedNow = false;
  if (s.hostModule.load() == nullptr) {
    PrepareHostSearchPath();
    void* module = LoadHostLibrary(kHostLibraryName);
    if (module == nullptr) return;  // stays unbound: the next host call tries again
    // Stored before the entries are resolved, since ResolveHostEntryPoints reads the module from
    // the state. If resolving fails, the next attempt finds it here and does not load it a second
    // time.
    s.hostModule.store(module);
    loadedNow = true;
  }
  if (ResolveHostEntryPoints() != kErrNone) return;  // loaded; the next call resolves again
  s.hookInstalled.store(false);
  // From here on the trampolines reach the dispatcher directly and skip BindThenDispatch. The
  // release store pairs with the acquire load in HostInvoker::Call.
  gEntry.store(s.dispatcher.load(), std::memory_order_release);
  if (!loadedNow) return;
  if (!HostIsVersion702OrLater()) return;
  if (HostCall_1d0059()) {
    FreeLibrary(static_cast<HMODULE>(s.hostModule.load()));
    s.hostModule.store(nullptr);
  }
}

const void* GetPlinthConstantAddress(const char* name) {
  // Does not go through gEntry, so it has to run the hook itself. If binding fails, the version
  // test below still decides what is returned.
  if (State().hookInstalled.load()) HostBindHook();
  if (!HostIsVersion702OrLater()) return &gZeroWord;
  return HostPNGetConstantAddress(name);
}

void LMSResetHostBindingForTesting() {
  BindingState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.hookMutex);
  s.hostModule.store(nullptr);
  s.hookInstalled.store(true);
  gEntry.store(&BindThenDispatch, std::memory_order_release);
  s.dispatcher.store(&HostNotBound);
  s.callComponent.store(&HostNotBoundCall);
  s.callWithStorage.store(&HostNotBoundWithStorage);
  s.versionTested = false;
  s.is702OrLater = false;
}

ComponentResult CallComponentFunctionWithStorageThunk(void* storage, ComponentParameters* params,
                                                      ComponentFunction routine) {
  BindingState& s = State();
  if (s.hookInstalled.load(std::memory_order_acquire)) HostBindHook();
  return s.callWithStorage.load(std::memory_order_acquire)(storage, params, routine);
}

// ---------------------------------------------------------------------------
// Trampolines
// ---------------------------------------------------------------------------
namespace {

// Declared without a body so that only function types match, through the specialization below,
// which splits the signature into result and arguments.
template <class F, uint32_t Sel>
struct HostInvoker;

template <class R, class... A, uint32_t Sel>
struct HostInvoker<R(A...), Sel> {
  static R Call(A... a) {
    using FrameT = lmshost::FrameOf<R(A...)>;
    const HostDispatcherProc entry = gEntry.load(std::memory_order_acquire);
    if constexpr (std::is_void_v<R>) {
      // A routine without a result has nowhere to report an error, so the dispatcher's status is
      // dropped.
      FrameT frame{typename lmshost::FnTraits<R(A...)>::Args(a...)};
      entry(Sel, &frame);
    } else {
      // The result starts out as the not-bound error, so a dispatcher that returns without writing
      // it does not leave the caller with an indeterminate value.
      FrameT frame{lmshost::ErrorResult<R>(kErrHostNotBound), typename lmshost::FnTraits<R(A...)>::Args(a...)};
      const int32_t status = entry(Sel, &frame);
      // Only these two statuses replace the result. With any other status the caller gets whatever
      // the frame holds, and the status itself is not passed on.
      if (status == kErrHostNoSuchRoutine) [[unlikely]] return lmshost::ErrorResult<R>(kErrHostNoSuchRoutine);
      if (status == kErrHostNotBound) [[unlikely]] return lmshost::ErrorResult<R>(kErrHostNotBound);
      return frame.result;
    }
  }
};

}  // namespace

// Each row of the included list becomes one global function. Both params and args carry their own
// parentheses, so args directly forms the call's argument list; returning a void call is valid
// C++, so one form serves every result type.
#define LMS_HOST_ROUTINE(sel, name, R, params, args) \
  R name params { return HostInvoker<HostFn_##name, sel>::Call args; }
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE
