// Modules over the dynamic loader. A module handle is the dlopen handle
// (the loader's record of the object); GetModuleHandleA(NULL) is the handle
// of the executable. A module loaded as a data file is not run: its handle
// is a small record holding the file's path, tagged with the low bit so that
// it can never be taken for a loader handle.
//
// LoadLibraryExA takes a Windows path with a drive, or a bare file name
// that is looked for in the folders of the emulated PATH only (never in the
// current directory). A bare name of a module already loaded answers that
// module, as on Windows.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

struct DataModule {
  std::string posixPath;
  int references = 1;
};

std::mutex gDataMutex;
std::unordered_map<uintptr_t, std::unique_ptr<DataModule>> gDataModules;

bool IsDataHandle(HMODULE module) { return (reinterpret_cast<uintptr_t>(module) & 1u) != 0; }

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsRegularFile(const std::string& posixPath) {
  struct stat st;
  return stat(posixPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The loaded objects: their loader records and file paths (the
// executable's path filled in).
struct LoadedObject {
  const void* record;
  std::string path;
};

std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> out;
  void* self = dlopen(nullptr, RTLD_NOW);
  link_map* map = nullptr;
  if (self && dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) {
    while (map && map->l_prev) map = map->l_prev;
    for (; map; map = map->l_next) {
      std::string path = map->l_name ? map->l_name : "";
      if (path.empty() && out.empty()) path = ExecutablePath();
      if (path.empty()) continue;  // the vDSO and similar
      out.push_back({map, path});
    }
  }
  if (self) dlclose(self);
  return out;
}

// The loaded object whose file base name (or full path, for a name with a
// folder) equals the name, ignoring case.
std::optional<LoadedObject> FindLoaded(std::string_view name) {
  bool byPath = name.find_first_of("/\\") != std::string_view::npos;
  std::string wanted;
  if (byPath) {
    auto mapped = HasDrive(name) ? MapPath(name) : std::nullopt;
    if (!mapped) return std::nullopt;
    char resolved[PATH_MAX];
    wanted = realpath(mapped->c_str(), resolved) ? resolved : *mapped;
  }
  for (auto& object : LoadedObjects()) {
    if (byPath) {
      char resolved[PATH_MAX];
      std::string path = realpath(object.path.c_str(), resolved) ? resolved : object.path;
      if (path == wanted) return object;
    } else if (EqualNoCase(BaseName(object.path), name)) {
      return object;
    }
  }
  return std::nullopt;
}

// A loader handle for a loaded object. An object the loader brought in as
// a dependency is not yet usable as a handle; opening it once (without
// loading anything) makes it so. The reference taken is given back: the
// handle stays valid while the object stays loaded.
void* HandleOf(const LoadedObject& object, bool isExecutable) {
  void* handle = isExecutable ? dlopen(nullptr, RTLD_NOW) : dlopen(object.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle;
}

// The loaded object of a module handle, and whether it is the executable.
std::optional<std::pair<LoadedObject, bool>> FindByHandle(HMODULE module) {
  auto objects = LoadedObjects();
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i].record == module) return std::make_pair(objects[i], i == 0);
  return std::nullopt;
}

// The file a module name refers to: a Windows path with a drive is mapped;
// a bare name is looked for in the emulated PATH's folders.
std::optional<std::string> ResolveModuleFile(std::string_view name) {
  if (HasDrive(name)) {
    auto mapped = MapPath(name);
    if (!mapped) return std::nullopt;
    if (!IsRegularFile(*mapped)) return Fail(ERROR_MOD_NOT_FOUND, std::nullopt);
    return mapped;
  }
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos)
    return Fail(ERROR_PATH_NOT_FOUND, std::nullopt);  // relative paths are refused
  std::string path = EnvironmentValue("PATH").value_or("");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(';', pos);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(pos, end - pos);
    pos = end + 1;
    if (!HasDrive(folder)) continue;
    SetLastError(ERROR_SUCCESS);
    auto mapped = MapPath(folder);
    if (!mapped) continue;
    std::string candidate = *mapped + "/" + std::string(name);
    if (IsRegularFile(candidate)) return candidate;
  }
  return Fail(ERROR_MOD_NOT_FOUND, std::nullopt);
}

HMODULE LoadDataModule(const std::string& posixPath) {
  auto record = std::make_unique<DataModule>();
  record->posixPath = posixPath;
  uintptr_t handle = reinterpret_cast<uintptr_t>(record.get()) | 1u;
  std::lock_guard lock(gDataMutex);
  gDataModules.emplace(handle, std::move(record));
  return reinterpret_cast<HMODULE>(handle);
}

std::optional<std::string> DataModulePath(HMODULE module) {
  std::lock_guard lock(gDataMutex);
  auto it = gDataModules.find(reinterpret_cast<uintptr_t>(module));
  if (it == gDataModules.end()) return std::nullopt;
  return it->second->posixPath;
}

// The POSIX path of a module handle: a data module, or a loaded object
// named by its loader record.
std::optional<std::string> ModulePath(HMODULE module) {
  if (!module) return ExecutablePath();
  if (IsDataHandle(module)) return DataModulePath(module);
  if (auto found = FindByHandle(module)) return found->first.path;
  return std::nullopt;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API HMODULE LoadLibraryExA(const char* fileName, HANDLE reserved, DWORD flags) {
  if (!fileName || reserved) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  std::string_view name(fileName);
  if (!(flags & LOAD_LIBRARY_AS_DATAFILE) && !HasDrive(name) && name.find_first_of("/\\") == std::string_view::npos) {
    if (auto loaded = FindLoaded(name)) {
      if (void* handle = dlopen(loaded->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return handle;
    }
  }
  auto file = ResolveModuleFile(name);
  if (!file) return nullptr;
  if (flags & LOAD_LIBRARY_AS_DATAFILE) return LoadDataModule(*file);
  void* handle = dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(ERROR_BAD_EXE_FORMAT, nullptr);
  return handle;
}

LMSWIN_API HMODULE LoadLibraryA(const char* fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

LMSWIN_API BOOL FreeLibrary(HMODULE module) {
  if (!module) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (IsDataHandle(module)) {
    std::lock_guard lock(gDataMutex);
    auto it = gDataModules.find(reinterpret_cast<uintptr_t>(module));
    if (it == gDataModules.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    gDataModules.erase(it);
    return TRUE;
  }
  // Only handles of objects actually loaded reach the loader.
  if (!ModulePath(module)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (dlclose(module) != 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

LMSWIN_API FARPROC GetProcAddress(HMODULE module, const char* procName) {
  if (!procName || reinterpret_cast<uintptr_t>(procName) <= 0xFFFF) return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  if (IsDataHandle(module)) return Fail(ERROR_PROC_NOT_FOUND, nullptr);  // data files run nothing
  void* handle = nullptr;
  if (!module) {
    handle = dlopen(nullptr, RTLD_NOW);
  } else if (auto found = FindByHandle(module)) {
    handle = found->second ? dlopen(nullptr, RTLD_NOW)
                           : dlopen(found->first.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  } else {
    return Fail(ERROR_INVALID_HANDLE, nullptr);
  }
  dlerror();
  void* symbol = handle ? dlsym(handle, procName) : nullptr;
  // As on Windows only the module's own exports count, not those of the
  // objects it depends on.
  Dl_info info;
  link_map* owner = nullptr;
  if (symbol && (!dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) ||
                 static_cast<void*>(owner) != handle))
    symbol = nullptr;
  if (handle) dlclose(handle);
  if (!symbol) return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  return reinterpret_cast<FARPROC>(symbol);
}

LMSWIN_API HMODULE GetModuleHandleA(const char* moduleName) {
  if (!moduleName) {
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self) dlclose(self);  // the executable's record outlives every reference
    return self;
  }
  auto loaded = FindLoaded(moduleName);
  void* handle = loaded ? HandleOf(*loaded, loaded->record == LoadedObjects().front().record) : nullptr;
  if (!handle) return Fail(ERROR_MOD_NOT_FOUND, nullptr);
  return handle;
}

LMSWIN_API DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size) {
  auto path = ModulePath(module);
  if (!path || path->empty()) return Fail(ERROR_MOD_NOT_FOUND, 0u);
  auto windows = UnmapPath(*path);
  if (!windows) return 0;
  if (!fileName || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
  if (windows->size() >= size) {
    // Truncated to the buffer, terminated, and the buffer size answered.
    std::memcpy(fileName, windows->data(), size - 1);
    fileName[size - 1] = 0;
    return Fail(ERROR_INSUFFICIENT_BUFFER, size);
  }
  std::memcpy(fileName, windows->c_str(), windows->size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(windows->size());
}

LMSWIN_API UINT GetSystemDirectoryA(char* buffer, UINT size) {
  static const std::string kSystem = "C:\\Windows\\System32";
  auto mapped = MapPath(kSystem);
  if (!mapped || !MakeFolders(*mapped)) return Fail(ERROR_PATH_NOT_FOUND, 0u);
  return CopyOut(kSystem, buffer, size);
}
