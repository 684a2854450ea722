/*
 * Builds, edits and reads channel-guide items held as atom containers, and wraps the named mutex
 * that guards the guide. An item is a container plus a parent atom, so the same helpers work on a
 * whole item and on a program nested inside it. Setters find or make their atom, copy its bytes
 * out, change the copy and write it back whole, which leaves the neighbouring fields alone. The
 * item functions do not take the mutex themselves; a caller that changes the guide brackets its
 * work with the lock and unlock calls. Password removal is a separate pass over finished location
 * records, since the location setters store what they are given.
 */
#include "inet/channel_guide_items.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/url_text.h"
#include "platform/host/host_data_handler.h"

namespace {

// Follows the 8-byte head and the 262-byte body that CGSetPictureField writes: 8 + 262 = 270.
constexpr size_t kPictureKindOffset = 270;
// The kind takes bytes 20 to 23 of a program location record, so a record needs at least 24 bytes
// to hold it.
constexpr size_t kProgramKindOffset = 20;

// The bytes of a handle the caller gave (none for a null handle). A handle
// the host does not know answers its memory error.
LMSErr HandleBytes(Handle h, std::vector<uint8_t>* out) {
  out->clear();
  if (h == nullptr) return kErrNone;
  const size_t size = HostHandleSize(h);
  // The size alone cannot tell an empty handle from a bad one, so the memory error must be read
  // right after it, before another host call replaces it.
  if (const LMSErr err = HostLastMemoryError(); err != kErrNone) return err;
  // Callers cast the byte count to int32_t for the atom calls; this limit keeps that cast from
  // turning negative.
  if (size > uint32_t(INT32_MAX)) return kErrParam;
  const auto* p = reinterpret_cast<const uint8_t*>(*h);
  out->assign(p, p + size);
  return kErrNone;
}

// A copy of an atom's data.
LMSErr AtomBytes(const CGAtomRef& atom, std::vector<uint8_t>* out) {
  int32_t size = 0;
  Ptr data = nullptr;
  if (const LMSErr err = HostAtomGetDataPointer(atom.container, atom.atom, &size, &data); err != kErrNone)
    return err;
  // The bytes are copied because the pointer leads into the container, and a later write to the
  // container may move them.
  out->assign(data, data + std::max<int32_t>(size, 0));
  return kErrNone;
}

// Writes length bytes at offset into the index-1 atom of the type (made
// with newSize cleared bytes when absent, and zero-extended when it is
// too short for the field).
LMSErr WriteField(const CGItemRef* item, FourCC type, int32_t newSize, size_t offset, const void* value,
                  size_t length) {
  if (value == nullptr) return kErrParam;
  CGAtomRef atom{};
  if (const LMSErr err = CGEnsureAtom(item, 1, type, newSize, &atom); err != kErrNone) return err;
  std::vector<uint8_t> bytes;
  if (const LMSErr err = AtomBytes(atom, &bytes); err != kErrNone) return err;
  // Grows the record but never shortens it. With offset 20 and length 4, a 10-byte atom becomes 24
  // bytes, bytes 10 to 19 being zero; a 300-byte atom stays at 300.
  if (bytes.size() < offset + length) bytes.resize(offset + length, 0);
  std::memcpy(bytes.data() + offset, value, length);
  return HostAtomSetData(atom.container, atom.atom, int32_t(bytes.size()), bytes.data());
}

// The first child of the type under parent whose data is at least
// minimum bytes long, or 0.
HostAtom FirstAtomOfSize(HostAtomContainer container, HostAtom parent, FourCC type, int32_t minimum) {
  // Looks at index 1 alone: when that atom is too short the answer is 0, even if a later one of
  // the type would be long enough.
  const HostAtom atom = HostAtomFindChildByIndex(container, parent, type, 1, nullptr);
  if (atom == 0) return 0;
  int32_t size = 0;
  Ptr data = nullptr;
  if (HostAtomGetDataPointer(container, atom, &size, &data) != kErrNone || size < minimum) return 0;
  return atom;
}

// The location data of a location record (header bytes, kind at
// kindOffset) written again without a password when its kind is 'url '.
LMSErr StripPasswordAt(HostAtomContainer c, HostAtom atom, size_t header, size_t kindOffset) {
  int32_t size = 0;
  Ptr data = nullptr;
  // A record that is unreadable or shorter than its header counts as nothing to strip, so one bad
  // record does not stop the pass. The header must cover kindOffset + 4, as this is the only check
  // before the kind is read.
  if (HostAtomGetDataPointer(c, atom, &size, &data) != kErrNone || size < 0 || size_t(size) < header)
    return kErrNone;
  FourCC kind = 0;
  std::memcpy(&kind, data + kindOffset, sizeof kind);
  if (kind != kCGLocationKindURL) return kErrNone;
  const std::string url(data + header, size_t(size) - header);
  const std::string stripped = URLWithoutPassword(url);
  // An unchanged URL is not written back, so the container is touched only when there was a
  // password to remove.
  if (stripped == url) return kErrNone;
  // The header goes back byte for byte, and both parts are already copies when the atom they came
  // from is replaced.
  std::string bytes(data, header);
  bytes += stripped;
  return HostAtomSetData(c, atom, int32_t(bytes.size()), bytes.data());
}

// Every record of the type under parent, through fn(atom); stops at an error.
template <class Fn>
LMSErr ForEachOfType(HostAtomContainer c, HostAtom parent, FourCC type, Fn&& fn) {
  // The count is taken once, so fn may rewrite an atom's data but must not add or remove atoms of
  // this type.
  const int32_t n = HostAtomCountChildrenOfType(c, parent, type);
  // The index parameter is 16 bits wide; without the upper limit, 65536 would wrap to index 0.
  for (int32_t i = 1; i <= n && i <= UINT16_MAX; ++i) {
    const HostAtom atom = HostAtomFindChildByIndex(c, parent, type, uint16_t(i), nullptr);
    if (atom == 0) break;
    if (const LMSErr err = fn(atom); err != kErrNone) return err;
  }
  return kErrNone;
}

LMSErr SetText(const CGItemRef* item, FourCC type, const char* text) {
  CGAtomRef atom{};
  if (const LMSErr err = CGEnsureAtom(item, 1, type, 0, &atom); err != kErrNone) return err;
  // The text is stored without its terminating NUL, which CGGetText adds again on reading. Null
  // text leaves an atom of length 0 rather than removing it.
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length > uint32_t(INT32_MAX)) return kErrParam;
  return HostAtomSetData(atom.container, atom.atom, int32_t(length), text);
}

}  // namespace

// Waits without a time limit and returns the held mutex, or null when it could not be made or
// acquired. The result must go to CGUnlockGuide on the same thread, because a Windows mutex
// belongs to the thread that waited for it.
HANDLE CGLockGuide(const char* mutexName) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName);
  if (mutex == nullptr) return nullptr;
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  // WAIT_ABANDONED also grants ownership: the previous holder ended without releasing. Treating it
  // as a failure would close the handle while this thread still owned the mutex.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

void CGUnlockGuide(HANDLE mutex) {
  if (mutex == nullptr) return;
  // Release comes before close, since closing a handle does not give up ownership.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// The new item's parent is the container's root, so its atoms lie at the top level. The caller
// owns the container.
LMSErr CGNewItem(CGItemRef* outItem) {
  if (outItem == nullptr) return kErrParam;
  outItem->container = nullptr;
  outItem->parent = kHostAtomRoot;
  return HostNewAtomContainer(&outItem->container);
}

// The size applies only to an atom made here; an existing one is returned as it is, however short,
// so callers must check or extend its data themselves.
LMSErr CGEnsureAtom(const CGItemRef* item, uint16_t index, FourCC type, int32_t size, CGAtomRef* outAtom) {
  if (item == nullptr || outAtom == nullptr || size < 0) return kErrParam;
  outAtom->container = item->container;
  outAtom->atom = HostAtomFindChildByIndex(item->container, item->parent, type, index, nullptr);
  if (outAtom->atom != 0) return kErrNone;
  std::vector<uint8_t> cleared(size_t(size), 0);
  return HostAtomInsertChild(item->container, item->parent, type, 0, index, size, cleared.data(), &outAtom->atom);
}

// Keeps the first keep bytes and replaces all that follows. With keep 4 and 3 new bytes, a 10-byte
// atom becomes 7 bytes; a 2-byte atom also becomes 7, with two zero bytes filling the gap.
LMSErr CGSetAtomTail(const CGAtomRef* atom, const void* data, int32_t length, int32_t keep) {
  if (atom == nullptr || length < 0 || keep < 0 || (length > 0 && data == nullptr)) return kErrParam;
  if (int64_t(length) + keep > INT32_MAX) return kErrParam;
  std::vector<uint8_t> bytes;
  if (const LMSErr err = AtomBytes(*atom, &bytes); err != kErrNone) return err;
  bytes.resize(size_t(keep), 0);
  const auto* p = static_cast<const uint8_t*>(data);
  if (length > 0) bytes.insert(bytes.end(), p, p + length);
  return HostAtomSetData(atom->container, atom->atom, int32_t(bytes.size()), bytes.data());
}

LMSErr CGSetCategory(const CGItemRef* item, const char* text) { return SetText(item, kCGCategoryAtom, text); }

LMSErr CGSetTitle(const CGItemRef* item, const char* text) { return SetText(item, kCGTitleAtom, text); }

LMSErr CGSetTitleConfig(const CGItemRef* item, Handle config) {
  // A null config leaves any stored one in place and still succeeds.
  if (config == nullptr) return kErrNone;
  std::vector<uint8_t> bytes;
  // The handle is read before the atom is made, so a bad handle does not leave an empty atom
  // behind.
  if (const LMSErr err = HandleBytes(config, &bytes); err != kErrNone) return err;
  CGAtomRef atom{};
  if (const LMSErr err = CGEnsureAtom(item, 1, kCGTitleConfigAtom, 0, &atom); err != kErrNone) return err;
  return CGSetAtomTail(&atom, bytes.data(), int32_t(bytes.size()), 0);
}

LMSErr CGSetPosition(const CGItemRef* item, int32_t position) {
  CGAtomRef atom{};
  if (const LMSErr err = CGEnsureAtom(item, 1, kCGPositionAtom, sizeof position, &atom); err != kErrNone)
    return err;
  return HostAtomSetData(atom.container, atom.atom, sizeof position, &position);
}

// A null location changes the kind and keeps the stored data. Otherwise the data after the header
// is replaced first, and the kind is then written into the header that was kept.
LMSErr CGSetLocation(const CGItemRef* item, FourCC kind, Handle location) {
  CGAtomRef atom{};
  if (const LMSErr err = CGEnsureAtom(item, 1, kCGLocationAtom, kCGLocationNewSize, &atom); err != kErrNone)
    return err;
  if (location != nullptr) {
    std::vector<uint8_t> bytes;
    if (const LMSErr err = HandleBytes(location, &bytes); err != kErrNone) return err;
    if (const LMSErr err = CGSetAtomTail(&atom, bytes.data(), int32_t(bytes.size()), kCGLocationHeaderSize);
        err != kErrNone)
      return err;
  }
  return CGSetLocationField(item, &kind, kCGLocationFieldKind);
}

LMSErr CGSetLocationField(const CGItemRef* item, const void* value, int16_t field) {
  size_t offset;
  switch (field) {
    case kCGLocationFieldKind: offset = kCGLocationKindOffset; break;
    case kCGLocationFieldSource: offset = kCGLocationSourceOffset; break;
    default: return kErrParam;
  }
  return WriteField(item, kCGLocationAtom, kCGLocationNewSize, offset, value, 4);
}

LMSErr CGSetPictureField(const CGItemRef* item, FourCC type, const void* value, int16_t field) {
  if (type != kCGIconAtom && type != kCGPNGAtom) return kErrParam;
  switch (field) {
    case kCGPictureFieldKind: return WriteField(item, type, kCGPictureNewSize, kPictureKindOffset, value, 4);
    case kCGPictureFieldHead: return WriteField(item, type, kCGPictureNewSize, 0, value, 8);
    // Covers bytes 8 to 269, ending just where the kind begins.
    case kCGPictureFieldBody: return WriteField(item, type, kCGPictureNewSize, 8, value, 262);
    default: return kErrParam;
  }
}

// Hands back the new program atom as an item of its own, to be passed to the program functions
// below.
LMSErr CGAddProgram(const CGItemRef* item, CGItemRef* outProgram, uint16_t* outIndex) {
  if (item == nullptr || outProgram == nullptr || outIndex == nullptr) return kErrParam;
  *outIndex = 0;
  outProgram->container = item->container;
  outProgram->parent = 0;
  // The new atom goes in last, so its index is the earlier count plus one: with two programs
  // present, the third gets index 3.
  const int32_t before = HostAtomCountChildrenOfType(item->container, item->parent, kCGProgramAtom);
  if (const LMSErr err =
          HostAtomInsertChild(item->container, item->parent, kCGProgramAtom, 0, 0, 0, nullptr, &outProgram->parent);
      err != kErrNone)
    return err;
  *outIndex = uint16_t(before + 1);
  return kErrNone;
}

LMSErr CGAddProgramLocation(const CGItemRef* program, uint16_t* outIndex) {
  if (program == nullptr || outIndex == nullptr) return kErrParam;
  *outIndex = 0;
  const int32_t before = HostAtomCountChildrenOfType(program->container, program->parent, kCGProgramLocationAtom);
  const std::vector<uint8_t> cleared(kCGProgramLocationNewSize, 0);
  HostAtom atom = 0;
  if (const LMSErr err = HostAtomInsertChild(program->container, program->parent, kCGProgramLocationAtom, 0, 0,
                                             kCGProgramLocationNewSize, cleared.data(), &atom);
      err != kErrNone)
    return err;
  *outIndex = uint16_t(before + 1);
  return kErrNone;
}

// Unlike CGSetLocation this does not make a missing record; CGAddProgramLocation must have
// supplied the index.
LMSErr CGSetProgramLocation(const CGItemRef* program, uint16_t index, FourCC kind, Handle location) {
  if (program == nullptr) return kErrParam;
  CGAtomRef atom{program->container,
                 HostAtomFindChildByIndex(program->container, program->parent, kCGProgramLocationAtom, index, nullptr)};
  if (atom.atom == 0) return kErrAtomNotFound;
  std::vector<uint8_t> bytes;
  if (const LMSErr err = AtomBytes(atom, &bytes); err != kErrNone) return err;
  std::vector<uint8_t> data;
  if (location != nullptr) {
    if (const LMSErr err = HandleBytes(location, &data); err != kErrNone) return err;
    // Header fields survive while the old location data is cut off before the new data is
    // appended.
    bytes.resize(kCGProgramLocationHeaderSize, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
  } else if (bytes.size() < kProgramKindOffset + 4) {
    bytes.resize(kProgramKindOffset + 4, 0);
  }
  std::memcpy(bytes.data() + kProgramKindOffset, &kind, sizeof kind);
  if (bytes.size() > uint32_t(INT32_MAX)) return kErrParam;
  return HostAtomSetData(atom.container, atom.atom, int32_t(bytes.size()), bytes.data());
}

// The four fields fill bytes 0 to 23 without gaps. They go to the program's first location record,
// whatever index was last added.
LMSErr CGSetProgramField(const CGItemRef* program, const void* value, int16_t field) {
  size_t offset, length;
  switch (field) {
    case kCGProgramFieldFirst: offset = 0, length = 8; break;
    case kCGProgramFieldSecond: offset = 8, length = 8; break;
    case kCGProgramFieldWord: offset = 16, length = 4; break;
    case kCGProgramFieldKind: offset = kProgramKindOffset, length = 4; break;
    default: return kErrParam;
  }
  return WriteField(program, kCGProgramLocationAtom, kCGProgramLocationNewSize, offset, value, length);
}

LMSErr CGGetLocation(const CGItemRef* item, Handle* outLocation, FourCC* outKind) {
  // Outputs are cleared before the parameter check, so a caller finds null and 0 after a failure.
  if (outLocation != nullptr) *outLocation = nullptr;
  if (outKind != nullptr) *outKind = 0;
  if (item == nullptr || outLocation == nullptr || outKind == nullptr) return kErrParam;
  HostAtom atom = FirstAtomOfSize(item->container, item->parent, kCGLocationAtom, kCGLocationHeaderSize);
  // The older atom type serves as a fallback when the current one is absent or shorter than the
  // header.
  if (atom == 0) atom = FirstAtomOfSize(item->container, item->parent, kCGOldLocationAtom, kCGLocationHeaderSize);
  if (atom == 0) return kErrAtomNotFound;
  std::vector<uint8_t> bytes;
  if (const LMSErr err = AtomBytes({item->container, atom}, &bytes); err != kErrNone) return err;
  std::memcpy(outKind, bytes.data() + kCGLocationKindOffset, sizeof *outKind);
  // Cannot underflow, as FirstAtomOfSize accepted only atoms at least as long as the header. A
  // length of 0 still yields a handle, which the caller owns.
  const size_t length = bytes.size() - size_t(kCGLocationHeaderSize);
  LMSErr err = kErrNone;
  Handle copy = LMSNewHandle(uint32_t(length), 0, &err);
  if (copy == nullptr) {
    *outKind = 0;
    return err != kErrNone ? err : LMSErr(kErrMemFull);
  }
  if (length > 0) std::memcpy(*copy, bytes.data() + kCGLocationHeaderSize, length);
  *outLocation = copy;
  return kErrNone;
}

LMSErr CGGetText(const CGItemRef* item, FourCC type, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return kErrParam;
  buffer[0] = '\0';
  if (item == nullptr) return kErrParam;
  const HostAtom atom = HostAtomFindChildByIndex(item->container, item->parent, type, 1, nullptr);
  // A missing atom reads as an empty string with success, so callers cannot tell it from empty
  // text.
  if (atom == 0) return kErrNone;
  int32_t length = 0;
  Ptr data = nullptr;
  if (const LMSErr err = HostAtomGetDataPointer(item->container, atom, &length, &data); err != kErrNone) return err;
  // One byte is reserved for the NUL: with a 4-byte buffer, "Movie" comes back as "Mov".
  // Truncation is by bytes and is not reported.
  size_t n = std::min(size_t(std::max<int32_t>(length, 0)), size - 1);
  // Stored text may contain a NUL of its own; the copy ends there.
  if (const void* nul = std::memchr(data, 0, n)) n = size_t(static_cast<const char*>(nul) - data);
  std::memcpy(buffer, data, n);
  buffer[n] = '\0';
  return kErrNone;
}

// On success the preferences container stays open inside outOldForm, and the caller must close it.
// outCreated tells a freshly made, empty atom from one that was already there.
LMSErr CGOpenOldPrefs(CGItemRef* outOldForm, bool* outCreated) {
  if (outOldForm == nullptr || outCreated == nullptr) return kErrParam;
  *outOldForm = {};
  *outCreated = false;
  HostAtomContainer prefs = nullptr;
  if (const LMSErr err = HostPrefsOpenContainer(&prefs); err != kErrNone) return err;
  HostAtom atom = HostAtomFindChildByIndex(prefs, kHostAtomRoot, kCGOldPrefsAtom, 1, nullptr);
  if (atom == 0) {
    if (const LMSErr err = HostAtomInsertChild(prefs, kHostAtomRoot, kCGOldPrefsAtom, 0, 0, 0, nullptr, &atom);
        err != kErrNone) {
      // The caller gets no container on this path, so it has to be closed here.
      HostPrefsCloseContainer(prefs, 0);
      return err;
    }
    *outCreated = true;
  }
  *outOldForm = {prefs, atom};
  return kErrNone;
}

LMSErr CGStripLocationPasswords(const CGItemRef* item) {
  if (item == nullptr) return kErrParam;
  HostAtomContainer c = item->container;
  const auto location = [c](HostAtom atom) {
    return StripPasswordAt(c, atom, kCGLocationHeaderSize, kCGLocationKindOffset);
  };
  if (const LMSErr err = ForEachOfType(c, item->parent, kCGLocationAtom, location); err != kErrNone) return err;
  if (const LMSErr err = ForEachOfType(c, item->parent, kCGOldLocationAtom, location); err != kErrNone) return err;
  // Programs nest one level deeper, so each is walked for its own location records, which have a
  // different header size and kind offset.
  return ForEachOfType(c, item->parent, kCGProgramAtom, [c](HostAtom program) {
    return ForEachOfType(c, program, kCGProgramLocationAtom, [c](HostAtom atom) {
      return StripPasswordAt(c, atom, kCGProgramLocationHeaderSize, kProgramKindOffset);
    });
  });
}

// Returns an open instance that the caller must close, or 0 both when no handler can read the
// reference and when opening it fails.
ComponentInstance CGFindDataHandler(Handle dataRef, FourCC type) {
  const Component comp = HostFindDataHandlerForDataRef(dataRef, type, kDataHCanRead);
  if (comp == 0) return 0;
  ComponentInstance ci = 0;
  return HostOpenComponent(comp, &ci) == kErrNone ? ci : 0;
}
