// Resource files of the host.
//
// A resource file is named by a Windows path. Opening a module file
// ("X.so", or any "X.ext") opens the resource file "X.lmres" beside it;
// naming "X.lmres" itself opens it too, but then no module is known for
// its component registrations. Files are read whole when opened and never
// written.
//
// Open files form a chain in opening order, with a current file. Opening
// a file makes it current; opening one that is already open counts one
// more opening of the same reference and makes it current, and it is
// closed when every opening has been closed. Reference numbers are small
// positive numbers; -1 means failure. Closing the current file makes the
// most recently opened remaining file current (-1 when none is left).
//
// HostGetResource, HostCountResources and HostGetIndexedResource (1-based,
// file order) look at the current file only: a module reads its own
// resources and never picks up another module's by accident. A resource handle belongs to the file's
// map: getting the same resource again answers the same handle,
// HostReleaseResource frees it, HostDetachResource hands it to the caller,
// and closing the file frees the handles not detached. HostResError is
// the calling thread's result of the last resource call.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"
#include "tools/rescomp/resfile.h"

namespace {

constexpr LMSErr kErrMapRead = -199;  // the file is not a readable resource file
constexpr int16_t kMaxRefNum = 32767;

struct OpenFile {
  HostResRef ref = -1;
  int opens = 0;
  std::string resourcePath;  // Windows path of the ".lmres" file
  std::string posixPath;
  std::string modulePath;    // Windows path of the module, or empty
  void* module = nullptr;
  bool moduleLoaded = false;
  std::shared_ptr<lmsres::ResourceFile> contents;
  std::vector<Handle> handles;  // one per resource, null until loaded
};

struct Chain {
  std::mutex mutex;
  std::vector<std::unique_ptr<OpenFile>> files;  // opening order
  HostResRef current = -1;
  HostResRef nextRef = 1;
};

Chain& C() {
  static auto* c = new Chain;  // lives until exit
  return *c;
}

thread_local LMSErr tResError = kErrNone;

OpenFile* FindLocked(HostResRef ref) {
  for (auto& f : C().files)
    if (f->ref == ref) return f.get();
  return nullptr;
}

HostResRef NewRefLocked() {
  Chain& c = C();
  for (;;) {
    HostResRef ref = c.nextRef;
    c.nextRef = HostResRef(c.nextRef >= kMaxRefNum ? 1 : c.nextRef + 1);
    if (FindLocked(ref) == nullptr) return ref;
  }
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "dir\X.so" -> "dir\X.lmres" (and the module path "dir\X.so").
void ResourcePathFor(const std::string& path, std::string* resourcePath, std::string* modulePath) {
  size_t nameStart = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (IsSeparator(path[i])) nameStart = i + 1;
  const size_t dot = path.find_last_of('.');
  const bool hasExtension = dot != std::string::npos && dot > nameStart;
  const std::string stem = hasExtension ? path.substr(0, dot) : path;
  const std::string ext = hasExtension ? path.substr(dot) : std::string();
  *resourcePath = stem + ".lmres";
  *modulePath = lumaro::EqualsIgnoringCase(ext, ".lmres") ? std::string() : path;
}

// The resource map's handle of resource i of f, made on first use.
Handle HandleOfLocked(OpenFile& f, size_t i) {
  if (f.handles[i] == nullptr) {
    const auto& data = f.contents->resources[i].data;
    f.handles[i] = lumaro::NewHandleFromBytes(data.data(), data.size());
  }
  return f.handles[i];
}

// The current file (the lock held), or null with kErrResFileNotFound.
OpenFile* CurrentLocked() {
  OpenFile* f = FindLocked(C().current);
  if (f == nullptr) tResError = kErrResFileNotFound;
  return f;
}

// The map handle of the first resource of the current file that match
// accepts (called in file order).
template <class Match>
Handle FirstInCurrentFile(Match&& match) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  OpenFile* f = CurrentLocked();
  if (f == nullptr) return nullptr;
  const auto& rs = f->contents->resources;
  for (size_t i = 0; i < rs.size(); ++i) {
    if (!match(rs[i])) continue;
    Handle h = HandleOfLocked(*f, i);
    tResError = h ? kErrNone : kErrMemFull;
    return h;
  }
  tResError = kErrResNotFound;
  return nullptr;
}

// Takes h out of the map of the file holding it and answers it; null with
// kErrResNotFound when no open file's map holds it.
Handle TakeFromMap(Handle h) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (h != nullptr) {
    for (auto& f : c.files) {
      auto it = std::find(f->handles.begin(), f->handles.end(), h);
      if (it == f->handles.end()) continue;
      *it = nullptr;
      tResError = kErrNone;
      return h;
    }
  }
  tResError = kErrResNotFound;
  return nullptr;
}

}  // namespace

namespace lumaro {

const std::vector<uint8_t>* FindResourceData(const lmsres::ResourceFile& file, FourCC type, int16_t id) {
  for (const auto& r : file.resources)
    if (r.type == type && r.id == id) return &r.data;
  return nullptr;
}

HostResRef OpenResourceFileByPath(const char* windowsPath) {
  std::string resourcePath, modulePath, posix;
  ResourcePathFor(windowsPath ? windowsPath : "", &resourcePath, &modulePath);
  if (windowsPath == nullptr || !MapWindowsPath(resourcePath.c_str(), &posix)) {
    tResError = kErrParam;
    return -1;
  }
  Chain& c = C();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& f : c.files) {
      if (f->posixPath == posix) {
        ++f->opens;
        if (f->modulePath.empty()) f->modulePath = modulePath;
        c.current = f->ref;
        tResError = kErrNone;
        return f->ref;
      }
    }
  }
  struct stat st{};
  if (::stat(posix.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    tResError = kErrResFileNotFound;
    return -1;
  }
  auto contents = std::make_shared<lmsres::ResourceFile>();
  std::string error;
  if (!lmsres::LoadResourceFile(posix, contents.get(), &error)) {
    tResError = kErrMapRead;
    return -1;
  }
  auto file = std::make_unique<OpenFile>();
  file->opens = 1;
  file->resourcePath = resourcePath;
  file->posixPath = posix;
  file->modulePath = modulePath;
  file->handles.assign(contents->resources.size(), nullptr);
  file->contents = std::move(contents);
  std::lock_guard<std::mutex> lock(c.mutex);
  file->ref = NewRefLocked();
  const HostResRef ref = file->ref;
  c.files.push_back(std::move(file));
  c.current = ref;
  tResError = kErrNone;
  return ref;
}

bool ResourceFileOrigin(HostResRef ref, ComponentResourceOrigin* out) {
  Chain& c = C();
  std::string modulePath;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    OpenFile* f = FindLocked(ref);
    if (f == nullptr) return false;
    out->windowsPath = f->resourcePath;
    out->contents = f->contents;
    if (f->moduleLoaded || f->modulePath.empty()) {
      out->module = f->module;
      return true;
    }
    modulePath = f->modulePath;
  }
  // Loading runs outside the lock: a module being loaded may call the
  // host. A module that is loaded already is only referenced once more.
  void* module = LoadLibraryExA(modulePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  std::lock_guard<std::mutex> lock(c.mutex);
  if (OpenFile* f = FindLocked(ref)) {
    if (!f->moduleLoaded && module != nullptr) {
      f->module = module;
      f->moduleLoaded = true;
    }
    out->module = f->module;
  } else {
    out->module = module;
  }
  return true;
}

HostResRef HostCurrentResourceFile() {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  tResError = kErrNone;
  return c.current;
}

void HostSetCurrentResourceFile(HostResRef file) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (FindLocked(file) == nullptr) {
    tResError = kErrResFileNotFound;
    return;
  }
  c.current = file;
  tResError = kErrNone;
}

// Volume 0 and directory 0: the name is a whole Windows path. Other
// volumes and directories do not exist on this host.
HostResRef HostOpenResourceFileInFolder(int16_t vRefNum, int32_t dirID, const unsigned char* name,
                                        int8_t permission) {
  (void)permission;  // files are only read
  std::string path;
  if (!NamePath(name, &path)) {
    tResError = kErrParam;
    return -1;
  }
  if (vRefNum != 0 || dirID != 0) {
    tResError = kErrFileNotFound;
    return -1;
  }
  return OpenResourceFileByPath(path.c_str());
}

void HostCloseResourceFile(HostResRef file) {
  std::vector<Handle> toFree;
  {
    Chain& c = C();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = std::find_if(c.files.begin(), c.files.end(), [file](const auto& f) { return f->ref == file; });
    if (it == c.files.end()) {
      tResError = kErrResFileNotFound;
      return;
    }
    tResError = kErrNone;
    if (--(*it)->opens > 0) return;
    for (Handle h : (*it)->handles)
      if (h != nullptr) toFree.push_back(h);
    c.files.erase(it);
    if (c.current == file) c.current = c.files.empty() ? HostResRef(-1) : c.files.back()->ref;
  }
  const LMSErr saved = HostLastMemoryError();
  for (Handle h : toFree) HostFreeHandle(h);
  HostSetMemoryError(saved);
}

Handle HostGetResource(FourCC type, int16_t id) {
  return FirstInCurrentFile([type, id](const lmsres::Resource& r) { return r.type == type && r.id == id; });
}

int16_t HostCountResources(FourCC type) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  const OpenFile* f = CurrentLocked();
  if (f == nullptr) return 0;
  const auto n = std::count_if(f->contents->resources.begin(), f->contents->resources.end(),
                               [type](const auto& r) { return r.type == type; });
  tResError = kErrNone;
  return int16_t(std::min<long>(n, 32767));
}

Handle HostGetIndexedResource(FourCC type, int16_t index) {
  int16_t seen = 0;
  return FirstInCurrentFile(
      [type, index, &seen](const lmsres::Resource& r) { return index > 0 && r.type == type && ++seen == index; });
}

void HostReleaseResource(Handle h) {
  Handle toFree = TakeFromMap(h);
  if (toFree == nullptr) return;
  const LMSErr saved = HostLastMemoryError();
  HostFreeHandle(toFree);
  HostSetMemoryError(saved);
}

void HostDetachResource(Handle h) { TakeFromMap(h); }  // the caller owns it now

LMSErr HostResError() { return tResError; }

}  // namespace lumaro
