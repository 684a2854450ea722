/*
 * Keeps the channel guide as 'subs' resources in one preference file and offers them through a
 * component that adds, finds, iterates, edits and removes items. A new item comes from an opened
 * item source, whose callback stores it while the guide file is held open; edits read a detached
 * copy, change it and write it back. Storing or removing an item raises a seed in the file, by
 * which other instances notice the change. Writers hold the guide mutex, then open the file
 * through a scope object that restores the previous current resource file. Initialising and adding
 * also rewrite the registry movie lists.
 */
#include "inet/channel_guide.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/win_helpers.h"
#include "inet/cg_movie_lists.h"
#include "platform/host/host_data_handler.h"

namespace {

// The state of one component instance. The seed and count are its last view of a guide file that
// other instances may change too.
struct LMCGGlobals {
  ComponentRecordHeader h;
  CGItemRef oldForm;  // the old preference form to migrate from, when a client set one
  CGDataProc dataProc;
  bool libraryInitialized;
  bool disabled;
  // The iterator handed out last and not yet ended; LMCG_RemoveItem corrects its position.
  CGIterator* active;
  HostFileSpec guideFile;  // name length 0 until located
  // Set by LMCG_Initialize and LMCG_HasChanged only, so this instance's own writes are reported as
  // a change as well.
  uint32_t lastSeed;
  uint32_t itemCount;
  HostResRef guideRef;  // -1 while closed
  // Opens can nest: WriteItem opens the file again while AddThroughSource holds it.
  int32_t guideOpens;
};

// What the guide hands an item source as the callback's reference: the
// guide and the resource id the item goes to. The guide owns it.
struct SourceBlock {
  LMCGGlobals* guide;
  int16_t resourceID;
  bool used;      // a callback came
  LMSErr result;  // what storing the item (or the source) answered
};

// An item id has its kind in the high 16 bits and its resource id in the low 16: 0x00010080 is
// kind 1, resource 128.
uint16_t KindOf(CGItemID id) { return uint16_t(id >> 16); }
// Resource ids are signed, so low halves from 0x8000 up come out negative: 0xFFFF gives -1.
int16_t ResourceOf(CGItemID id) { return int16_t(id & 0xFFFF); }

// ---- the guide mutex and the guide file -------------------------------------------

class GuideLock {
 public:
  // Locks nest on one thread: LMCG_Initialize and LMCG_AddSubscription still hold theirs when
  // LMCG_SaveMovieLists takes another. The mutex must therefore let its owner in again.
  GuideLock() : mutex_(CGLockGuide(kCGGuideMutexName)) {}
  ~GuideLock() { CGUnlockGuide(mutex_); }
  GuideLock(const GuideLock&) = delete;
  GuideLock& operator=(const GuideLock&) = delete;

 private:
  HANDLE mutex_;
};

// Makes the missing guide file: an empty file (this user's, default
// permissions), then an empty resource file in it. An existing file is
// never overwritten.
LMSErr CreateGuideFile(const HostFileSpec& spec) {
  // The spec's name carries the whole path. Its length byte allows 255 characters, so 256 bytes
  // hold it with the terminator.
  char path[256];
  PToCString(spec.name, path);
  // CREATE_NEW fails on an existing file and leaves its contents alone. That failure is not an
  // error here; the answer of HostCreateResourceFile decides.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return HostCreateResourceFile(&spec, kCGGuideFileCreator, kCGGuideFileType, -1);
}

// Each success must be matched by one CloseGuide. With create set, a failed open is tried once
// more after the file has been made.
LMSErr OpenGuide(LMCGGlobals* g, int8_t permission, bool create) {
  if (g->guideFile.name[0] == 0) return kErrFileNotFound;
  HostResRef ref = HostOpenResourceFileSpec(&g->guideFile, permission);
  if (ref == -1 && create && CreateGuideFile(g->guideFile) == kErrNone)
    ref = HostOpenResourceFileSpec(&g->guideFile, permission);
  if (ref == -1) {
    const LMSErr err = HostResError();
    // A failed open never answers kErrNone, even when the resource error is clear; GuideFile takes
    // kErrNone to mean that the file is open.
    return err != kErrNone ? err : LMSErr(kErrFileNotFound);
  }
  g->guideRef = ref;
  ++g->guideOpens;
  return kErrNone;
}

// Undoes one OpenGuide and does nothing when none is outstanding. The ref is forgotten only with
// the last close.
void CloseGuide(LMCGGlobals* g) {
  if (g->guideOpens <= 0) return;
  HostCloseResourceFile(g->guideRef);
  if (--g->guideOpens == 0) g->guideRef = -1;
}

// The guide file open (and current) for the life of the object; the
// previous current resource file is current again afterwards.
class GuideFile {
 public:
  // The previous file must be noted before OpenGuide can change the current one. Members are
  // initialised in the order of their declaration, so previous_ has to stay declared ahead of
  // error_.
  GuideFile(LMCGGlobals* g, int8_t permission, bool create)
      : g_(g), previous_(HostCurrentResourceFile()), error_(OpenGuide(g, permission, create)) {
    if (error_ == kErrNone) HostSetCurrentResourceFile(g_->guideRef);
  }
  ~GuideFile() {
    // The guide is closed first, then the earlier file made current. A failed open skips the close
    // but still restores.
    if (error_ == kErrNone) CloseGuide(g_);
    if (previous_ != -1) HostSetCurrentResourceFile(previous_);
  }
  GuideFile(const GuideFile&) = delete;
  GuideFile& operator=(const GuideFile&) = delete;
  bool ok() const { return error_ == kErrNone; }
  LMSErr error() const { return error_; }
  HostResRef ref() const { return g_->guideRef; }

 private:
  LMCGGlobals* g_;
  HostResRef previous_;
  LMSErr error_;
};

// The change seed of the current (guide) file; 0 without one.
uint32_t ReadSeed() {
  Handle h = HostGetResource(kCGSeedResource, kCGSeedResourceID);
  if (h == nullptr) return 0;
  uint32_t seed = 0;
  // A seed resource shorter than four bytes reads as 0, like a missing one.
  if (HostHandleSize(h) >= sizeof seed) std::memcpy(&seed, *h, sizeof seed);
  HostReleaseResource(h);
  return seed;
}

// Adds 1 to the seed of the current (guide) file, made with 1 when absent,
// and writes the file.
LMSErr RaiseSeed(HostResRef file) {
  // This start value also serves a resource too short to hold a seed. A stored 41 becomes 42; the
  // largest value wraps to 0.
  uint32_t seed = 1;
  Handle h = HostGetResource(kCGSeedResource, kCGSeedResourceID);
  if (h == nullptr) {
    LMSErr err = kErrNone;
    h = LMSNewHandle(sizeof seed, 0, &err);
    if (h == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
    std::memcpy(*h, &seed, sizeof seed);
    HostAddResource(h, kCGSeedResource, kCGSeedResourceID, nullptr);
    if (const LMSErr added = HostResError(); added != kErrNone) {
      // Until it has been added to the file the handle is still ours to dispose of; afterwards it
      // belongs to the file.
      LMSDisposeHandle(h);
      return added;
    }
  } else {
    if (HostHandleSize(h) >= sizeof seed) {
      std::memcpy(&seed, *h, sizeof seed);
      ++seed;
    }
    // Brings a resource of another length to exactly four bytes before the seed is copied in.
    if (const LMSErr err = HostResizeHandle(h, sizeof seed); err != kErrNone) return err;
    std::memcpy(*h, &seed, sizeof seed);
    HostChangedResource(h);
  }
  HostWriteResource(h);
  HostUpdateResourceFile(file);
  return HostResError();
}

int32_t CountItems() { return HostCountResources(kCGItemAtom); }

// Seed and count as the guide file holds them now (0 and 0 without a file).
void ReadSeedAndCount(LMCGGlobals* g, uint32_t* seed, uint32_t* count) {
  *seed = 0;
  *count = 0;
  GuideFile file(g, kHostPermRead, false);
  if (!file.ok()) return;
  *seed = ReadSeed();
  *count = uint32_t(CountItems());
}

// True when the bytes are one well-formed container.
bool IsContainer(HostAtomContainer c) {
  // A container is itself a handle. Asking for the type of its root atom is the test, and null is
  // ruled out first.
  FourCC type = 0;
  return c != nullptr && HostAtomGetTypeAndID(c, kHostAtomRoot, &type, nullptr) == kErrNone;
}

// The 'subs' resource of the current file as a container the caller owns.
LMSErr TakeItem(Handle h, HostAtomContainer* out) {
  *out = nullptr;
  if (h == nullptr) return kCGErrNoSuchItem;
  // Detaching makes the handle independent of the file, so it survives the file's closing and can
  // be freed like an ordinary one. The handle is used up either way: handed out or freed.
  HostDetachResource(h);
  if (!IsContainer(h)) {
    HostFreeHandle(h);
    return kErrAtomBadContainer;
  }
  *out = h;
  return kErrNone;
}

// A copy of the item with that id (kind 1), detached from the guide file.
LMSErr ReadItem(LMCGGlobals* g, CGItemID id, HostAtomContainer* out) {
  *out = nullptr;
  // Resource id 0 never names an item. A guide file that will not open also gives "no such item".
  if (KindOf(id) != kCGItemKindGuide || ResourceOf(id) == 0) return kCGErrNoSuchItem;
  GuideFile file(g, kHostPermRead, false);
  if (!file.ok()) return kCGErrNoSuchItem;
  // The item is detached before the destructor of file closes the guide, so the caller's container
  // stays valid.
  return TakeItem(HostGetResource(kCGItemAtom, ResourceOf(id)), out);
}

// Stores the container as the 'subs' resource with that id (added when
// new, else replaced) in the open, current guide file. The caller keeps
// the container.
LMSErr StoreItem(HostResRef file, int16_t resourceID, HostAtomContainer container) {
  const size_t size = HostHandleSize(container);
  // A size alone cannot show that the handle was bad, so the memory error is checked before the
  // size is used.
  if (const LMSErr err = HostLastMemoryError(); err != kErrNone) return err;
  Handle existing = HostGetResource(kCGItemAtom, resourceID);
  if (existing == nullptr) {
    // For a new id the caller's own handle becomes the resource for a while. It is detached again
    // after writing, or closing the file would take the container from the caller.
    HostAddResource(container, kCGItemAtom, resourceID, nullptr);
    if (const LMSErr err = HostResError(); err != kErrNone) return err;
    HostWriteResource(container);
    HostUpdateResourceFile(file);
    // The error is read before the detach, which could replace it.
    const LMSErr err = HostResError();
    HostDetachResource(container);
    return err;
  }
  // For an existing id only the bytes are copied, so the caller's container is not tied to the
  // file.
  if (const LMSErr err = HostResizeHandle(existing, size); err != kErrNone) return err;
  std::memcpy(*existing, *container, size);
  HostChangedResource(existing);
  HostWriteResource(existing);
  HostUpdateResourceFile(file);
  return HostResError();
}

// Writing an item: checked, without passwords, stored, the seed raised
// and the items counted again.
LMSErr WriteItem(LMCGGlobals* g, int16_t resourceID, HostAtomContainer container) {
  if (!IsContainer(container)) return kErrAtomBadContainer;
  const CGItemRef item{container, kHostAtomRoot};
  // Passwords are removed in the caller's container itself, before anything reaches the file.
  if (const LMSErr err = CGStripLocationPasswords(&item); err != kErrNone) return err;
  GuideFile file(g, kHostPermReadWrite, true);
  // Whatever kept the file from opening, the caller sees kErrMemFull.
  if (!file.ok()) return kErrMemFull;
  if (const LMSErr err = StoreItem(file.ref(), resourceID, container); err != kErrNone) return err;
  const LMSErr err = RaiseSeed(file.ref());
  // Counted while the guide is still current, and even if raising the seed failed, since the item
  // is stored by then.
  g->itemCount = uint32_t(CountItems());
  return err;
}

// Walks the items in file order on its own (a client's iteration is never
// touched): fn(id, item container) answers whether to go on. Items that
// cannot be read are passed over. The containers are the walk's. False
// when a guide file is there but cannot be read (no guide file at all is
// a guide without items).
template <class Fn>
bool WalkItems(LMCGGlobals* g, Fn&& fn) {
  GuideFile file(g, kHostPermRead, false);
  // A missing file counts as a successful walk over nothing, so LMCG_SaveMovieLists then empties
  // the lists; other open errors keep it from touching them.
  if (!file.ok()) return file.error() == kErrResFileNotFound || file.error() == kErrFileNotFound;
  const int32_t n = CountItems();
  for (int32_t i = 1; i <= n; ++i) {
    // Resource indexes start at 1.
    Handle h = HostGetIndexedResource(kCGItemAtom, int16_t(i));
    int16_t resourceID = 0;
    if (h == nullptr || HostGetResourceInfo(h, &resourceID, nullptr) != kErrNone) continue;
    HostAtomContainer item = nullptr;
    if (TakeItem(h, &item) != kErrNone) continue;
    const bool more = fn(CGMakeItemID(kCGItemKindGuide, resourceID), item);
    HostDisposeAtomContainer(item);
    // Stopping early is not a failure: the walk still answers true.
    if (!more) break;
  }
  return true;
}

// The position (from 1) of the 'subs' resource with that id in the
// current file, or 0.
int32_t PositionOf(int16_t resourceID) {
  // This is the same numbering LMCG_NextItem iterates by, which lets LMCG_RemoveItem compare the
  // result with an iterator's index.
  const int32_t n = CountItems();
  for (int32_t i = 1; i <= n; ++i) {
    Handle h = HostGetIndexedResource(kCGItemAtom, int16_t(i));
    int16_t id = 0;
    const bool match = h != nullptr && HostGetResourceInfo(h, &id, nullptr) == kErrNone && id == resourceID;
    if (h != nullptr) HostReleaseResource(h);
    if (match) return i;
  }
  return 0;
}

// ---- the data callback --------------------------------------------------------------

LMSErr DefaultDataProc(FourCC code, void* data, void* refCon) {
  auto* block = static_cast<SourceBlock*>(refCon);
  if (block == nullptr || block->used) return kErrNone;  // one item per source
  // Set before storing, so that any further call is ignored. AddThroughSource also reads it to
  // tell whether an item came at all.
  block->used = true;
  if (code == kCGDataCodeData) {
    const auto* item = static_cast<const CGItemRef*>(data);
    // The whole container is stored; the parent in the reference is not looked at.
    block->result =
        item != nullptr ? WriteItem(block->guide, block->resourceID, item->container) : LMSErr(kErrParam);
  } else {
    const auto* failure = static_cast<const CGErrorRecord*>(data);
    // Any code but 'data' is taken as a failure. An error record holding 0, or none at all,
    // becomes kErrParam so that it cannot pass for success.
    block->result = failure != nullptr && failure->error != 0 ? LMSErr(failure->error) : LMSErr(kErrParam);
  }
  return block->result;
}

// ---- migration ----------------------------------------------------------------------

// A new container holding copies of every child of the item but those of
// the skipped type.
LMSErr CopyItemWithout(const CGItemRef& item, FourCC skipped, HostAtomContainer* out) {
  *out = nullptr;
  HostAtomContainer copy = nullptr;
  if (const LMSErr err = HostNewAtomContainer(&copy); err != kErrNone) return err;
  HostAtom child = 0;
  for (;;) {
    // Starting from child 0 gives the first child, and 0 comes back after the last one.
    LMSErr err = HostAtomNextChildAnyType(item.container, item.parent, child, &child);
    if (err == kErrNone && child == 0) break;
    FourCC type = 0;
    if (err == kErrNone) err = HostAtomGetTypeAndID(item.container, child, &type, nullptr);
    if (err == kErrNone && type != skipped) {
      HostAtom made = 0;
      // The atom is first made empty with the right type, then replaced by the source atom.
      err = HostAtomInsertChild(copy, kHostAtomRoot, type, 0, 0, 0, nullptr, &made);
      if (err == kErrNone) err = HostAtomReplace(copy, made, item.container, child);
    }
    if (err != kErrNone) {
      // A partly filled copy is not handed out.
      HostDisposeAtomContainer(copy);
      return err;
    }
  }
  *out = copy;
  return kErrNone;
}

// Rebuilds a missing guide file from the old preference form.
void Migrate(LMCGGlobals* g) {
  // A form set by a client is used as it is and stays open; only one opened here is closed at the
  // end.
  CGItemRef old = g->oldForm;
  bool opened = false;
  if (old.container == nullptr) {
    bool created = false;
    if (CGOpenOldPrefs(&old, &created) != kErrNone) return;
    opened = true;
  }
  bool removed = false;
  CGAtomRef version{};
  const std::vector<uint8_t> zeros(kCGOldPrefsVersionSize, 0);
  if (CGEnsureAtom(&old, 1, kCGOldPrefsVersionAtom, kCGOldPrefsVersionSize, &version) == kErrNone)
    HostAtomSetData(version.container, version.atom, kCGOldPrefsVersionSize, zeros.data());
  {
    // The inner block closes the guide file before the old preferences are closed.
    GuideFile file(g, kHostPermReadWrite, true);
    if (file.ok()) {
      int16_t nextID = kCGFirstItemID;
      // The index moves on only past an item that was copied. With A, a dropped item and B, index
      // 1 stores A, index 2 removes the dropped item, and index 2 again finds B, which gets the id
      // after A's.
      for (uint16_t i = 1;;) {
        const HostAtom subs = HostAtomFindChildByIndex(old.container, old.parent, kCGItemAtom, i, nullptr);
        if (subs == 0) break;
        const CGItemRef item{old.container, subs};
        char category[kCGCategoryLimit + 1];
        // Any failure ends the loop, but items stored so far stay in the guide.
        if (CGGetText(&item, kCGCategoryAtom, category, sizeof category) != kErrNone) break;
        if (std::strcmp(category, kCGMigrationDroppedCategory) == 0) {
          if (HostAtomRemove(old.container, subs) != kErrNone) break;
          removed = true;
          continue;
        }
        HostAtomContainer copy = nullptr;
        // Icons are left behind. The passwords are then stripped from this copy, so the old form
        // keeps its locations unchanged.
        if (CopyItemWithout(item, kCGIconAtom, &copy) != kErrNone) break;
        const CGItemRef copied{copy, kHostAtomRoot};
        LMSErr err = CGStripLocationPasswords(&copied);
        if (err == kErrNone) err = StoreItem(file.ref(), nextID, copy);
        HostDisposeAtomContainer(copy);
        if (err != kErrNone) break;
        ++nextID;
        ++i;
      }
      // Raised once for the whole migration, which also gives a guide without items its seed
      // resource.
      RaiseSeed(file.ref());
    }
  }
  if (opened) HostPrefsCloseContainer(old.container, removed ? 1 : 0);
}

// ---- locating the guide file ----------------------------------------------------

void LocateGuide(LMCGGlobals* g) {
  // Cleared first, so every early return leaves a name of length 0, which OpenGuide answers with
  // "file not found".
  std::memset(&g->guideFile, 0, sizeof g->guideFile);
  int16_t volume = 0;
  int32_t directory = 0;
  char folder[kHostFolderPathSize] = {};
  if (HostFindSpecialFolder(kHostSystemVolume, FCC("pref"), 0, &volume, &directory, folder) != kErrNone) return;
  Str255 name = {};
  // The file's name comes from the component's own string list.
  if (HostGetComponentString(HostComponentOfInstance(g->h.self), kCGStringList, kCGGuideFileNameIndex, name) !=
          kErrNone ||
      name[0] == 0)
    return;
  char fileName[256];
  PToCString(name, fileName);
  // No separator is put between the two parts, so the folder text must already end in one.
  const std::string path = std::string(folder) + fileName;
  MakeFileSpecFromCString(path.c_str(), &g->guideFile);
}

// True when the guide file can be opened and holds at least one byte.
bool GuideFileHasBytes(const HostFileSpec& spec) {
  char path[256];
  PToCString(spec.name, path);
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  CloseHandle(file);
  // GetFileSize gives the low and high halves of the size. A file of 0 bytes fails the test and
  // one of 1 byte passes; a nonzero high half passes whatever the low half is.
  return high != 0 || (low != INVALID_FILE_SIZE && low >= 1);
}

// ---- the component ----------------------------------------------------------------

ComponentResult LMCG_Open(LMCGGlobals*, ComponentInstance self) {
  void* rec = nullptr;
  const ComponentResult err = OpenBaseRecord(self, sizeof(LMCGGlobals), &rec);
  // A zeroed ref would not read as closed, so it is set here. The other fields are relied on to
  // start as zero.
  if (err == 0) static_cast<LMCGGlobals*>(rec)->guideRef = -1;
  return err;
}

// Undoes what the instance still holds: open guide files, an iterator never ended and its library
// reference. The record goes last because the earlier steps read it.
ComponentResult LMCG_Close(LMCGGlobals* g) {
  if (g == nullptr) return 0;
  while (g->guideOpens > 0) CloseGuide(g);
  if (g->active != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(g->active));
  if (g->libraryInitialized) LMSLibRelease();
  return CloseRecord(&g->h);
}

ComponentResult LMCG_Version(LMCGGlobals*) { return kChannelGuideVersion; }

ComponentResult LMCG_Target(LMCGGlobals* g, ComponentInstance target) {
  return Target_StoreAndForwardIfDelegate(g ? &g->h : nullptr, target);
}

// Collects all entries first and touches the registry only after the walk has closed the guide
// file. It answers 0 whatever happens, so callers cannot learn of a failure here.
ComponentResult LMCG_SaveMovieLists(LMCGGlobals* g) {
  if (g->disabled) return 0;  // a disabled instance sees no items: it leaves the lists alone
  GuideLock lock;
  std::vector<CGMovieListEntry> entries;
  const bool read = WalkItems(g, [&](CGItemID, HostAtomContainer container) {
    const CGItemRef item{container, kHostAtomRoot};
    CGMovieListEntry entry;
    if (CGMovieListEntryForItem(&item, &entry)) entries.push_back(std::move(entry));
    return true;
  });
  if (read) CGReplaceMovieLists(entries);  // a guide file that cannot be read leaves the lists as they are
  return 0;
}

// May be called again: the library is initialised only once per instance, and a data proc already
// set is kept.
ComponentResult LMCG_Initialize(LMCGGlobals* g, const CGInitializeRecord* record) {
  GuideLock lock;
  if (!g->libraryInitialized) {
    if (const LMSErr err = LMSLibInit(); err != kErrNone) return err;
    g->libraryInitialized = true;
  }
  // A null record is no error: it disables the instance, which still locates the guide file.
  if (record == nullptr) {
    g->disabled = true;
  } else if (record->size != kCGInitializeRecordSize) {
    return kErrParam;
  } else {
    g->disabled = false;
  }
  if (g->dataProc == nullptr) g->dataProc = &DefaultDataProc;
  LocateGuide(g);
  // A missing file also counts as one without bytes, so a first run goes through Migrate too.
  if (g->guideFile.name[0] != 0 && !GuideFileHasBytes(g->guideFile)) {
    HostDeleteFileRef(&g->guideFile);
    Migrate(g);
  }
  // Read after the migration, so that LMCG_HasChanged does not report it as a change.
  ReadSeedAndCount(g, &g->lastSeed, &g->itemCount);
  return LMCG_SaveMovieLists(g);
}

// Writes only 1, never 0, so the caller must clear the flag beforehand. A change is reported once:
// with 7 remembered and 8 in the file it sets the flag, and the next call finds 8 equal to 8.
ComponentResult LMCG_HasChanged(LMCGGlobals* g, uint32_t* outChanged) {
  if (g->disabled) return 0;
  uint32_t seed = 0, count = 0;
  ReadSeedAndCount(g, &seed, &count);
  if (seed != g->lastSeed || count != g->itemCount) {
    g->lastSeed = seed;
    g->itemCount = count;
    if (outChanged != nullptr) *outChanged = 1;
  }
  return 0;
}

// Has the source build one item and takes the outcome from the block that the callback fills. The
// caller must hold the guide mutex, or another instance could take the same free resource id
// before the item is stored.
LMSErr AddThroughSource(LMCGGlobals* g, ComponentInstance source, FourCC subType, Handle location, FourCC kind,
                        const CGBookmarkRecord* record, CGItemID* outID) {
  // Kept open and current throughout, since the free id is looked up in the current file.
  GuideFile file(g, kHostPermReadWrite, true);
  if (!file.ok()) return kErrMemFull;
  const int16_t resourceID = HostUniqueResourceID(kCGItemAtom);
  if (resourceID == 0) return kErrMemFull;
  LMSErr err = kErrNone;
  auto* block = reinterpret_cast<SourceBlock*>(LMSNewPtr(sizeof(SourceBlock), kLMSAllocClear, &err));
  if (block == nullptr) return kErrMemFull;
  block->guide = g;
  block->resourceID = resourceID;
  CGSubscriptionInit init{};
  init.locationKind = kind;
  init.location = location;
  init.dataProc = g->dataProc;
  init.dataRefCon = block;
  // The order is fixed: location and callback, then the bookmark record, then Send. The first
  // error skips the rest.
  err = LMSErr(SubscriptionInitialize(source, &init));
  if (err == kErrNone) err = LMSErr(SubscriptionSetBookmark(source, subType, record));
  if (err == kErrNone) err = LMSErr(SubscriptionSend(source));
  // A source may answer success without ever calling back, which counts as no item. Otherwise the
  // result of storing is the answer.
  if (err == kErrNone) err = block->used ? block->result : kCGErrNoSuchItem;  // no item came
  // The source was given this pointer, so it must not call back after Send has returned.
  LMSDisposePtr(reinterpret_cast<Ptr>(block));
  if (err == kErrNone) *outID = CGMakeItemID(kCGItemKindGuide, resourceID);
  return err;
}

// Leaves 0 in outID unless an item was stored. The movie lists are rewritten even after a failed
// add, but not on a disabled instance.
ComponentResult LMCG_AddSubscription(LMCGGlobals* g, FourCC subType, Handle location, FourCC kind,
                                     const CGBookmarkRecord* record, CGItemID* outID) {
  GuideLock lock;
  CGItemID id = 0;
  if (outID != nullptr) *outID = 0;
  if (g->disabled) return kErrParam;
  LMSErr err = kErrNone;
  if (record != nullptr && record->size != kCGBookmarkRecordFull) {
    err = kErrParam;
  } else {
    ComponentInstance source = 0;
    err = HostOpenDefaultComponent(kCGSourceType, subType, &source);
    if (err == kErrNone) {
      // A null record is refused only after the source has opened, so an unknown subtype gives its
      // own error first.
      err = record == nullptr ? LMSErr(kErrParam) : AddThroughSource(g, source, subType, location, kind, record, &id);
      HostCloseComponent(source);
    }
  }
  if (outID != nullptr) *outID = id;
  LMCG_SaveMovieLists(g);
  return err;
}

// An id of kind 0 answers "busy", while any other kind than the guide's is a bad parameter.
ComponentResult LMCG_RemoveItem(LMCGGlobals* g, CGItemID id) {
  if (KindOf(id) == 0) return kCGErrBusy;
  if (KindOf(id) != kCGItemKindGuide || ResourceOf(id) == 0) return kErrParam;
  GuideLock lock;
  GuideFile file(g, kHostPermReadWrite, false);
  if (!file.ok()) return file.error();
  // The position has to be found before the removal, after which the item has none.
  const int32_t position = PositionOf(ResourceOf(id));
  Handle h = HostGetResource(kCGItemAtom, ResourceOf(id));
  if (position == 0 || h == nullptr) return kCGErrNoSuchItem;
  HostRemoveResource(h);
  if (const LMSErr err = HostResError(); err != kErrNone) return err;
  // Once removed from the file, the handle is no longer the file's and must be freed here.
  HostFreeHandle(h);
  HostUpdateResourceFile(file.ref());
  if (const LMSErr err = HostResError(); err != kErrNone) return err;
  const LMSErr err = RaiseSeed(file.ref());
  g->itemCount = uint32_t(CountItems());
  if (g->active != nullptr) {
    if (g->active->count > 0) --g->active->count;
    // The index is the next position to hand out. With index 4 of 5, removing item 2 leaves index
    // 3 of 4, the same next item; without this step one would be skipped. Removing item 4 leaves
    // the index alone, as the old item 5 moves into that place.
    if (uint32_t(position) < g->active->index && g->active->index > 1) --g->active->index;
  }
  return err;
}

// Looks for the first uncategorised item with an equal location. No match, or no handler for the
// reference, is a success with id 0.
ComponentResult LMCG_FindItemForDataRef(LMCGGlobals* g, Handle dataRef, FourCC type, CGItemID* outID) {
  if (outID != nullptr) *outID = 0;
  if (g->disabled) return 0;  // a disabled instance sees no items
  const ComponentInstance handler = CGFindDataHandler(dataRef, type);
  if (handler == 0) return 0;
  LMSErr result = LMSErr(CallComponentSelector(handler, kDataHSetDataRefSelect, dataRef));
  // A handler that refuses a URL reference with kErrParam cannot compare it, so the texts are
  // compared directly instead.
  const bool compareText = result == kErrParam && type == kCGLocationKindURL;
  if (compareText) result = kErrNone;
  std::string referenceText;
  if (compareText && dataRef != nullptr) {
    referenceText.assign(*dataRef, HostHandleSize(dataRef));
    // Cuts the reference at its first NUL.
    referenceText.resize(std::strlen(referenceText.c_str()));
  }
  if (result == kErrNone) {
    WalkItems(g, [&](CGItemID id, HostAtomContainer container) {
      const CGItemRef item{container, kHostAtomRoot};
      char category[kCGCategoryLimit + 1];
      if (CGGetText(&item, kCGCategoryAtom, category, sizeof category) != kErrNone || category[0] != '\0')
        return true;  // only uncategorised items are looked at
      Handle location = nullptr;
      FourCC kind = 0;
      if (CGGetLocation(&item, &location, &kind) != kErrNone) return true;
      uint8_t equal = 0;
      // Locations of another kind never match, and the handler is not asked about them.
      if (kind == type) {
        if (compareText) {
          const std::string text(*location, HostHandleSize(location));
          equal = EqualBuffers(text.data(), referenceText.data(), uint32_t(text.size()),
                               uint32_t(referenceText.size()));
        } else {
          result = LMSErr(CallComponentSelector(handler, kDataHCompareDataRefSelect, location, &equal));
        }
      }
      LMSDisposeHandle(location);
      // A failed comparison ends the search and becomes the answer.
      if (result != kErrNone) return false;
      if (equal && outID != nullptr) *outID = id;
      return !equal;
    });
  }
  HostCloseComponent(handler);
  return result;
}

// Answers the remembered count without opening the file; changes by others show after
// LMCG_HasChanged or LMCG_BeginIteration has read it again.
ComponentResult LMCG_GetItemCount(LMCGGlobals* g, uint32_t* outCount) {
  if (outCount == nullptr) return kErrParam;
  *outCount = g->disabled ? 0 : g->itemCount;
  return 0;
}

// The container is a detached copy that the caller gives back through LMCG_DisposeItem. Editing it
// does not change the guide.
ComponentResult LMCG_GetItem(LMCGGlobals* g, CGItemID id, CGItemRef* outItem) {
  if (outItem == nullptr) return kErrParam;
  *outItem = {};
  return ReadItem(g, id, &outItem->container);
}

// Clears the reference, so disposing of the same one twice does no harm.
ComponentResult LMCG_DisposeItem(LMCGGlobals*, CGItemRef* item) {
  if (item == nullptr) return kErrParam;
  if (item->container != nullptr) HostDisposeAtomContainer(item->container);
  *item = {};
  return 0;
}

// An enabled instance allows one iteration at a time; the next begin is "busy" until
// LMCG_EndIteration.
ComponentResult LMCG_BeginIteration(LMCGGlobals* g, CGIterator** outIterator) {
  if (outIterator == nullptr) return kErrParam;
  *outIterator = nullptr;
  if (g->active != nullptr) return kCGErrBusy;
  LMSErr err = kErrNone;
  auto* it = reinterpret_cast<CGIterator*>(LMSNewPtr(sizeof(CGIterator), kLMSAllocClear, &err));
  if (it == nullptr) return kErrMemFull;
  it->index = 1;
  it->kind = kCGItemKindGuide;
  if (!g->disabled) {  // a disabled instance hands out an iterator over nothing, not the active one
    uint32_t seed = 0;
    // The seed read here is dropped, so a change is still reported by LMCG_HasChanged.
    ReadSeedAndCount(g, &seed, &g->itemCount);
    // The count is fixed at the start and only lowered by LMCG_RemoveItem, so the iteration does
    // not grow with items added meanwhile.
    it->count = g->itemCount;
    g->active = it;
  }
  *outIterator = it;
  return 0;
}

ComponentResult LMCG_NextItem(LMCGGlobals* g, CGIterator* it, CGItemID* outID) {
  if (it == nullptr || outID == nullptr) return kErrParam;
  *outID = 0;
  if (g->disabled) return kCGErrNoMoreItems;
  // Advances even when the call then fails, so a repeated call does not return to the same
  // position.
  const uint32_t index = it->index++;
  // The upper limit keeps the cast to int16_t below from turning negative.
  if (index > it->count || index > uint32_t(INT16_MAX)) return kCGErrNoMoreItems;
  GuideFile file(g, kHostPermRead, false);
  if (!file.ok()) return kCGErrNoMoreItems;
  Handle h = HostGetIndexedResource(kCGItemAtom, int16_t(index));
  int16_t resourceID = 0;
  const bool found = h != nullptr && HostGetResourceInfo(h, &resourceID, nullptr) == kErrNone;
  if (h != nullptr) HostReleaseResource(h);
  if (!found) return kCGErrNoMoreItems;
  *outID = CGMakeItemID(kCGItemKindGuide, resourceID);
  return 0;
}

// Frees the iterator, which must not be used again. One from a disabled instance was never the
// active one and is simply freed.
ComponentResult LMCG_EndIteration(LMCGGlobals* g, CGIterator* it) {
  if (it == nullptr) return kErrParam;
  if (it == g->active) g->active = nullptr;
  LMSDisposePtr(reinterpret_cast<Ptr>(it));
  return 0;
}

// Reads the item, lets change() edit it and writes it back, under the
// guide mutex.
template <class Change>
LMSErr EditItem(LMCGGlobals* g, CGItemID id, Change&& change) {
  if (KindOf(id) == 0) return kCGErrBusy;
  if (KindOf(id) != kCGItemKindGuide || ResourceOf(id) == 0) return kErrParam;
  // Held across both the read and the write, so no other holder of the mutex can change the item
  // in between.
  GuideLock lock;
  HostAtomContainer container = nullptr;
  if (const LMSErr err = ReadItem(g, id, &container); err != kErrNone) return err;
  const CGItemRef item{container, kHostAtomRoot};
  LMSErr err = change(&item);
  // When change() fails nothing is written, and the guide keeps the old item.
  if (err == kErrNone) err = WriteItem(g, ResourceOf(id), container);
  HostDisposeAtomContainer(container);
  return err;
}

// The title is length-prefixed, at most 255 characters, so the buffer holds it with its
// terminator.
ComponentResult LMCG_SetTitle(LMCGGlobals* g, CGItemID id, const unsigned char* title) {
  if (title == nullptr) return kErrParam;
  char text[256];
  PToCString(title, text);
  return EditItem(g, id, [&](const CGItemRef* item) { return CGSetTitle(item, text); });
}

// Passwords in the new location do not reach the file, because WriteItem strips them.
ComponentResult LMCG_SetLocation(LMCGGlobals* g, CGItemID id, Handle location, FourCC kind) {
  return EditItem(g, id, [&](const CGItemRef* item) { return CGSetLocation(item, kind, location); });
}

ComponentResult LMCG_SetPosition(LMCGGlobals* g, CGItemID id, int32_t position) {
  return EditItem(g, id, [&](const CGItemRef* item) { return CGSetPosition(item, position); });
}

// Ties each selector to its routine; a new method needs a row here to be reachable. Rows with
// AcceptedEntry name no routine of their own.
constexpr auto kLMCGRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(LMCG_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(LMCG_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(LMCG_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(LMCG_Target, 0x3F0)},
      SelectorRow{kChannelGuideInitializeSelect, LMS_ROUTINE(LMCG_Initialize, 0x3F0)},
      SelectorRow{kChannelGuideHasChangedSelect, LMS_ROUTINE(LMCG_HasChanged, 0x3F0)},
      SelectorRow{kChannelGuideAddSubscriptionSelect, LMS_ROUTINE(LMCG_AddSubscription, 0x3FFF0)},
      SelectorRow{kChannelGuideRemoveItemSelect, LMS_ROUTINE(LMCG_RemoveItem, 0x3F0)},
      SelectorRow{0x4, AcceptedEntry()},
      SelectorRow{kChannelGuideFindItemForDataRefSelect, LMS_ROUTINE(LMCG_FindItemForDataRef, 0x3FF0)},
      SelectorRow{0x6, AcceptedEntry()},
      SelectorRow{kChannelGuideGetItemCountSelect, LMS_ROUTINE(LMCG_GetItemCount, 0x3F0)},
      SelectorRow{kChannelGuideGetItemSelect, LMS_ROUTINE(LMCG_GetItem, 0xFF0)},
      SelectorRow{kChannelGuideDisposeItemSelect, LMS_ROUTINE(LMCG_DisposeItem, 0x3F0)},
      SelectorRow{kChannelGuideBeginIterationSelect, LMS_ROUTINE(LMCG_BeginIteration, 0x3F0)},
      SelectorRow{kChannelGuideNextItemSelect, LMS_ROUTINE(LMCG_NextItem, 0xFF0)},
      SelectorRow{kChannelGuideEndIterationSelect, LMS_ROUTINE(LMCG_EndIteration, 0x3F0)},
      SelectorRow{0xd, AcceptedEntry()},
      SelectorRow{kChannelGuideSetTitleSelect, LMS_ROUTINE(LMCG_SetTitle, 0xFF0)},
      SelectorRow{kChannelGuideSetLocationSelect, LMS_ROUTINE(LMCG_SetLocation, 0x3FF0)},
      SelectorRow{0x10, AcceptedEntry()},
      SelectorRow{0x11, AcceptedEntry()},
      SelectorRow{0x12, AcceptedEntry()},
      SelectorRow{kChannelGuideSaveMovieListsSelect, LMS_ROUTINE(LMCG_SaveMovieLists, 0xF0)},
      SelectorRow{0x14, AcceptedEntry()},
      SelectorRow{kChannelGuideSetPositionSelect, LMS_ROUTINE(LMCG_SetPosition, 0xFF0)},
  };
};
constexpr auto kLMCGTable = MakeSelectorTable<6>(kLMCGRows);

}  // namespace

// The exported entry point: each call to the component arrives here and is matched against the
// table by its selector.
extern "C" __attribute__((visibility("default"))) ComponentResult LMCG_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kLMCGTable.view(), ComponentKind::Base, params, storage);
}
