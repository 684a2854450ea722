// Resource files of the host.
//
// A resource file is named by a Windows path. Opening a module file
// ("X.so", or any "X.ext") opens the resource file "X.lmres" beside it;
// naming "X.lmres" itself opens it too, but then no module is known for
// its component registrations. Files are read whole when opened.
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
//
// Files made at run time (HostCreateResourceFile) are opened by their own
// name (HostOpenResourceFileSpec) and may be changed when some opening
// asked for write permission: resources are added, removed, marked changed
// and written into the file's contents, and HostUpdateResourceFile (or the
// last close) writes the whole file to a temporary name and renames it
// into place, so a reader in another process sees the old file or the new
// one, never half of either. These files are written 0600 and read only
// when they are at most kMaxWritableFileBytes long.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
constexpr LMSErr kErrIO = -36;
constexpr LMSErr kErrWritePermission = -61;  // the file was not opened for writing
constexpr LMSErr kErrAddResource = -194;     // no such handle, or the type and id are taken
constexpr LMSErr kErrRemoveResource = -196;  // the handle is not a resource of the current file
constexpr int16_t kMaxRefNum = 32767;
// Ids handed out by HostUniqueResourceID start here (lower ids are the
// system's by convention).
constexpr int16_t kFirstUniqueID = 128;
// A run-time resource file larger than this is refused rather than read
// into memory.
constexpr off_t kMaxWritableFileBytes = off_t(64) << 20;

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
  std::vector<bool> changed;    // per resource: its handle's bytes are newer than the contents
  bool writable = false;        // some opening asked for write permission
  bool dirty = false;           // the contents differ from the file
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
      const size_t i = size_t(it - f->handles.begin());
      if (f->changed[i]) {  // what was marked changed stays in the file's contents
        const LMSErr saved = lumaro::HostLastMemoryError();
        const size_t size = lumaro::HostHandleSize(h);
        lumaro::HostSetMemoryError(saved);
        const auto* p = reinterpret_cast<const uint8_t*>(*h);
        f->contents->resources[i].data.assign(p, p + size);
        f->changed[i] = false;
        f->dirty = true;
      }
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

}  // namespace lumaro

namespace {

// Opens (or opens once more) the resource file at posix; see the header.
HostResRef OpenLoaded(const std::string& resourcePath, const std::string& posix, const std::string& modulePath,
                      bool writable, off_t maxBytes) {
  Chain& c = C();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& f : c.files) {
      if (f->posixPath == posix) {
        ++f->opens;
        if (f->modulePath.empty()) f->modulePath = modulePath;
        f->writable = f->writable || writable;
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
  if ((maxBytes > 0 && st.st_size > maxBytes) || !lmsres::LoadResourceFile(posix, contents.get(), &error)) {
    tResError = kErrMapRead;
    return -1;
  }
  auto file = std::make_unique<OpenFile>();
  file->opens = 1;
  file->resourcePath = resourcePath;
  file->posixPath = posix;
  file->modulePath = modulePath;
  file->handles.assign(contents->resources.size(), nullptr);
  file->changed.assign(contents->resources.size(), false);
  file->contents = std::move(contents);
  file->writable = writable;
  std::lock_guard<std::mutex> lock(c.mutex);
  file->ref = NewRefLocked();
  const HostResRef ref = file->ref;
  c.files.push_back(std::move(file));
  c.current = ref;
  tResError = kErrNone;
  return ref;
}

// Copies the bytes of every changed resource's handle into the contents.
void TakeChangedBytesLocked(OpenFile& f) {
  for (size_t i = 0; i < f.handles.size(); ++i) {
    if (!f.changed[i] || f.handles[i] == nullptr) continue;
    const LMSErr saved = lumaro::HostLastMemoryError();
    const size_t size = lumaro::HostHandleSize(f.handles[i]);
    lumaro::HostSetMemoryError(saved);
    const auto* p = reinterpret_cast<const uint8_t*>(*f.handles[i]);
    f.contents->resources[i].data.assign(p, p + size);
    f.changed[i] = false;
    f.dirty = true;
  }
}

// Writes a changed writable file (the lock held); 0 or -36.
LMSErr UpdateLocked(OpenFile& f) {
  if (!f.writable) return kErrWritePermission;
  TakeChangedBytesLocked(f);
  if (!f.dirty) return kErrNone;
  std::string error;
  if (!lmsres::SaveResourceFile(f.posixPath, *f.contents, &error, 0600)) return kErrIO;
  f.dirty = false;
  return kErrNone;
}

// The resource index of h in f, or -1.
ptrdiff_t IndexOf(const OpenFile& f, Handle h) {
  if (h == nullptr) return -1;
  auto it = std::find(f.handles.begin(), f.handles.end(), h);
  return it == f.handles.end() ? -1 : it - f.handles.begin();
}

// The open file whose map holds h, and its index there; null when none.
OpenFile* FileHoldingLocked(Handle h, size_t* index) {
  for (auto& f : C().files) {
    const ptrdiff_t i = IndexOf(*f, h);
    if (i >= 0) {
      *index = size_t(i);
      return f.get();
    }
  }
  return nullptr;
}

}  // namespace

namespace lumaro {

HostResRef OpenResourceFileByPath(const char* windowsPath) {
  std::string resourcePath, modulePath, posix;
  ResourcePathFor(windowsPath ? windowsPath : "", &resourcePath, &modulePath);
  if (windowsPath == nullptr || !MapWindowsPath(resourcePath.c_str(), &posix)) {
    tResError = kErrParam;
    return -1;
  }
  return OpenLoaded(resourcePath, posix, modulePath, false, 0);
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
    if ((*it)->writable) tResError = UpdateLocked(**it);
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

// ---- run-time resource files ---------------------------------------------------

LMSErr HostCreateResourceFile(const HostFileSpec* spec, FourCC creator, FourCC fileType, int16_t script) {
  (void)creator;  // this host keeps no file types or creators
  (void)fileType;
  (void)script;
  std::string path, posix;
  if (!FileRecordPath(spec, &path) || !MapWindowsPath(path.c_str(), &posix)) return tResError = kErrParam;
  struct stat st{};
  if (::stat(posix.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0))
    return tResError = kErrDuplicateFile;  // never overwrites what a file holds
  std::string error;
  if (!lmsres::SaveResourceFile(posix, lmsres::ResourceFile{}, &error, 0600))
    return tResError = (errno == ENOENT ? LMSErr(kErrFileNotFound) : kErrIO);
  return tResError = kErrNone;
}

HostResRef HostOpenResourceFileSpec(const HostFileSpec* spec, int8_t permission) {
  std::string path, posix;
  if (!FileRecordPath(spec, &path) || !MapWindowsPath(path.c_str(), &posix)) {
    tResError = kErrParam;
    return -1;
  }
  const bool writable = permission == kHostPermCurrent || (permission & kHostPermWrite) != 0;
  return OpenLoaded(path, posix, std::string(), writable, kMaxWritableFileBytes);
}

int16_t HostUniqueResourceID(FourCC type) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  const OpenFile* f = CurrentLocked();
  if (f == nullptr) return 0;
  std::vector<bool> used(size_t(kMaxRefNum) + 1, false);
  for (const auto& r : f->contents->resources)
    if (r.type == type && r.id >= 0) used[size_t(r.id)] = true;
  for (int32_t id = kFirstUniqueID; id <= kMaxRefNum; ++id) {
    if (!used[size_t(id)]) {
      tResError = kErrNone;
      return int16_t(id);
    }
  }
  tResError = kErrAddResource;
  return 0;
}

void HostAddResource(Handle data, FourCC type, int16_t id, const unsigned char* name) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  OpenFile* f = CurrentLocked();
  if (f == nullptr) return;
  size_t ignored = 0;
  if (!f->writable) {
    tResError = kErrWritePermission;
  } else if (!IsHostHandle(data) || FileHoldingLocked(data, &ignored) != nullptr ||
             FindResourceData(*f->contents, type, id) != nullptr) {
    tResError = kErrAddResource;
  } else {
    lmsres::Resource r;
    r.type = type;
    r.id = id;
    if (name != nullptr) r.name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
    f->contents->resources.push_back(std::move(r));
    f->handles.push_back(data);  // the map owns the handle now
    f->changed.push_back(true);
    f->dirty = true;
    tResError = kErrNone;
  }
}

void HostRemoveResource(Handle h) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  OpenFile* f = CurrentLocked();
  if (f == nullptr) return;
  const ptrdiff_t i = IndexOf(*f, h);
  if (i < 0) {
    tResError = kErrRemoveResource;
  } else if (!f->writable) {
    tResError = kErrWritePermission;
  } else {  // the handle is the caller's now
    f->contents->resources.erase(f->contents->resources.begin() + i);
    f->handles.erase(f->handles.begin() + i);
    f->changed.erase(f->changed.begin() + i);
    f->dirty = true;
    tResError = kErrNone;
  }
}

void HostChangedResource(Handle h) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  size_t i = 0;
  OpenFile* f = FileHoldingLocked(h, &i);
  if (f == nullptr) {
    tResError = kErrResNotFound;
  } else if (!f->writable) {
    tResError = kErrWritePermission;
  } else {
    f->changed[i] = true;
    tResError = kErrNone;
  }
}

void HostWriteResource(Handle h) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  size_t i = 0;
  OpenFile* f = FileHoldingLocked(h, &i);
  if (f == nullptr) {
    tResError = kErrResNotFound;
  } else if (!f->writable) {
    tResError = kErrWritePermission;
  } else {
    if (f->changed[i]) TakeChangedBytesLocked(*f);
    tResError = kErrNone;
  }
}

void HostUpdateResourceFile(HostResRef file) {
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  OpenFile* f = FindLocked(file);
  tResError = f == nullptr ? LMSErr(kErrResFileNotFound) : UpdateLocked(*f);
}

LMSErr HostGetResourceInfo(Handle h, int16_t* outID, FourCC* outType) {
  if (outID != nullptr) *outID = 0;
  if (outType != nullptr) *outType = 0;
  Chain& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  size_t i = 0;
  const OpenFile* f = FileHoldingLocked(h, &i);
  if (f == nullptr) return tResError = kErrResNotFound;
  if (outID != nullptr) *outID = f->contents->resources[i].id;
  if (outType != nullptr) *outType = f->contents->resources[i].type;
  return tResError = kErrNone;
}

}  // namespace lumaro
