/*
 * Implements a component that turns one bookmark into an item in an atom container and hands it to
 * a callback. Initialize supplies the location and callback, SetBookmark the descriptive fields,
 * and Send builds a new container from both and reports either the data or an error. The state
 * lives in one record per instance. The location is our own copy, but the title configuration,
 * icon and picture remain the caller's and must stay valid until the last Send that uses them.
 */
#include "inet/cg_bookmark.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/string_utils.h"

namespace {

struct CGBookmarkGlobals {
  ComponentRecordHeader h;
  Str255 title;
  Handle titleConfig;  // the caller's
  Str255 category;
  Handle icon;         // the caller's
  Handle picture;      // the caller's PNG picture
  int32_t position;
  Handle location;     // our own copy
  FourCC locationKind;
  CGDataProc dataProc;
  void* dataRefCon;
  bool libraryInitialized;
};

ComponentResult CGBookmark_Open(CGBookmarkGlobals*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(CGBookmarkGlobals), &rec);
}

ComponentResult CGBookmark_Close(CGBookmarkGlobals* g) {
  // There may be no record to clean up. Otherwise the record goes last, because the location
  // handle and the library flag are read from it first.
  if (g == nullptr) return 0;
  if (g->location != nullptr) HostFreeHandle(g->location);
  if (g->libraryInitialized) LMSLibRelease();
  return CloseRecord(&g->h);
}

ComponentResult CGBookmark_Version(CGBookmarkGlobals*) { return kCGBookmarkVersion; }

ComponentResult CGBookmark_Initialize(CGBookmarkGlobals* g, const CGSubscriptionInit* record) {
  if (record == nullptr) return kErrParam;
  // The flag limits each instance to one library initialization, however often this routine is
  // called, and lets Close balance it with exactly one release.
  if (!g->libraryInitialized) {
    if (const LMSErr err = LMSLibInit(); err != kErrNone) return err;
    g->libraryInitialized = true;
  }
  g->dataProc = record->dataProc;
  g->dataRefCon = record->dataRefCon;
  g->locationKind = record->locationKind;
  // The old copy is freed and cleared first, so a failed duplication leaves no dangling handle.
  // The callback and location kind have already been replaced by then.
  if (g->location != nullptr) {
    HostFreeHandle(g->location);
    g->location = nullptr;
  }
  // A null location is accepted and leaves the bookmark without one.
  if (record->location == nullptr) return kErrNone;
  Handle copy = nullptr;
  const LMSErr err = HostDuplicateHandle(record->location, &copy);
  if (err != kErrNone) return err;
  g->location = copy;
  return kErrNone;
}

ComponentResult CGBookmark_SetBookmark(CGBookmarkGlobals* g, FourCC kind, const CGBookmarkRecord* r) {
  if (kind != kCGSourceKindBookmark || r == nullptr) return kErrParam;
  PStrCopy(g->title, r->title != nullptr ? r->title : reinterpret_cast<const unsigned char*>(""));
  g->titleConfig = r->titleConfig;
  g->icon = r->icon;
  // The record's size tells which fields the caller's version has. Fields beyond it are not read
  // but set to defaults, so values from an earlier, longer record do not survive.
  if (r->size <= kCGBookmarkRecordShort) {
    g->category[0] = 0;
    g->picture = nullptr;
  } else {
    PStrCopy(g->category, r->category != nullptr ? r->category : reinterpret_cast<const unsigned char*>(""));
    g->picture = r->picture;
  }
  // The position needs a still longer record than the category and picture do; -1 stands for none
  // given.
  g->position = r->size > kCGBookmarkRecordMiddle ? r->position : -1;
  return 0;
}

// A picture atom of the type: the handle's bytes after the header, and
// the picture kind.
LMSErr AddPicture(const CGItemRef* item, FourCC type, Handle picture) {
  const size_t size = HostHandleSize(picture);
  // The size call reports failure through the memory error, which must be read before another host
  // call can change it.
  if (const LMSErr err = HostLastMemoryError(); err != kErrNone) return err;
  // The atom call takes a signed 32-bit length, so a larger size would turn negative in the cast.
  if (size > uint32_t(INT32_MAX)) return kErrParam;
  CGAtomRef atom{};
  if (const LMSErr err = CGEnsureAtom(item, 1, type, kCGPictureNewSize, &atom); err != kErrNone) return err;
  if (const LMSErr err = CGSetAtomTail(&atom, *picture, int32_t(size), kCGPictureHeaderSize); err != kErrNone)
    return err;
  const FourCC kind = kCGPictureKindPicture;
  return CGSetPictureField(item, type, &kind, kCGPictureFieldKind);
}

LMSErr FillItem(const CGBookmarkGlobals* g, const CGItemRef* item) {
  // Holds the longest Pascal string, 255 characters, plus the terminating zero. It serves the
  // title first and the category later.
  char text[256];
  // The first failing step ends the filling and leaves a partial item, which Send disposes without
  // passing it on. The same location is stored twice, here for the item and at the end for its
  // program.
  if (const LMSErr err = CGSetLocation(item, g->locationKind, g->location); err != kErrNone) return err;
  const FourCC source = kCGSourceKindBookmark;
  if (const LMSErr err = CGSetLocationField(item, &source, kCGLocationFieldSource); err != kErrNone) return err;
  PToCString(g->title, text);
  if (const LMSErr err = CGSetTitle(item, text); err != kErrNone) return err;
  if (const LMSErr err = CGSetTitleConfig(item, g->titleConfig); err != kErrNone) return err;
  if (g->icon != nullptr) {
    if (const LMSErr err = AddPicture(item, kCGIconAtom, g->icon); err != kErrNone) return err;
  }
  if (g->picture != nullptr) {
    if (const LMSErr err = AddPicture(item, kCGPNGAtom, g->picture); err != kErrNone) return err;
  }
  PToCString(g->category, text);
  if (const LMSErr err = CGSetCategory(item, text); err != kErrNone) return err;
  if (const LMSErr err = CGSetPosition(item, g->position); err != kErrNone) return err;
  CGItemRef program{};
  uint16_t programIndex = 0, locationIndex = 0;
  if (const LMSErr err = CGAddProgram(item, &program, &programIndex); err != kErrNone) return err;
  // The index given back here selects the program location that the last call fills.
  if (const LMSErr err = CGAddProgramLocation(&program, &locationIndex); err != kErrNone) return err;
  return CGSetProgramLocation(&program, locationIndex, g->locationKind, g->location);
}

ComponentResult CGBookmark_Send(CGBookmarkGlobals* g) {
  CGItemRef item{};
  LMSErr err = CGNewItem(&item);
  if (err == kErrNone) err = FillItem(g, &item);
  // Without a callback the item is still built and thrown away, so the caller learns just the
  // result code.
  if (g->dataProc != nullptr) {
    if (err == kErrNone) {
      // The callback receives the container's root, not the item inside it.
      CGItemRef data{item.container, kHostAtomRoot};
      g->dataProc(kCGDataCodeData, &data, g->dataRefCon);
    } else {
      CGErrorRecord failure{err, 0};
      g->dataProc(kCGDataCodeError, &failure, g->dataRefCon);
    }
  }
  // The container lives only until the callback returns, so a receiver must copy whatever it wants
  // to keep.
  if (item.container != nullptr) HostDisposeAtomContainer(item.container);
  return err;
}

ComponentResult CGBookmark_SetCallback(CGBookmarkGlobals* g, CGDataProc proc, void* refCon) {
  // Replaces the pair given to Initialize; a null routine turns delivery off.
  g->dataProc = proc;
  g->dataRefCon = refCon;
  return 0;
}

ComponentResult CGBookmark_GetCallback(CGBookmarkGlobals* g, CGDataProc* proc, void** refCon) {
  if (proc == nullptr || refCon == nullptr) return kErrParam;
  *proc = g->dataProc;
  *refCon = g->dataRefCon;
  return 0;
}

ComponentResult CGBookmark_Target(CGBookmarkGlobals* g, ComponentInstance target) {
  return Target_StoreAndForwardIfDelegate(g ? &g->h : nullptr, target);
}

// A routine can be reached from outside only through its row here, so a new request needs both.
constexpr auto kCGBookmarkRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(CGBookmark_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(CGBookmark_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(CGBookmark_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(CGBookmark_Target, 0x3F0)},
      SelectorRow{kSubscriptionInitializeSelect, LMS_ROUTINE(CGBookmark_Initialize, 0x3F0)},
      SelectorRow{kSubscriptionSendSelect, LMS_ROUTINE(CGBookmark_Send, 0xF0)},
      SelectorRow{kSubscriptionOp02Select, AcceptedEntry()},
      SelectorRow{kSubscriptionSetBookmarkSelect, LMS_ROUTINE(CGBookmark_SetBookmark, 0xFF0)},
      SelectorRow{0x4, NotImplementedEntry()},
      SelectorRow{0x5, NotImplementedEntry()},
      SelectorRow{0x6, NotImplementedEntry()},
      SelectorRow{kSubscriptionSetCallbackSelect, LMS_ROUTINE(CGBookmark_SetCallback, 0xFF0)},
      SelectorRow{kSubscriptionGetCallbackSelect, LMS_ROUTINE(CGBookmark_GetCallback, 0xFF0)},
  };
};
constexpr auto kCGBookmarkTable = MakeSelectorTable<6>(kCGBookmarkRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult CGBookmark_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kCGBookmarkTable.view(), ComponentKind::Base, params, storage);
}
