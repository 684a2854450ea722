// Presentations: the record, the list, creation from typed data, the
// choice of importer or conductor, the Initialize call and disposal.
#include "core/presentation.h"

#include <cstring>

#include "control/pres_description.h"
#include "core/atom_helpers.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/packet_log.h"
#include "core/pres_notify.h"
#include "core/presenter.h"
#include "core/string_utils.h"
#include "core/view_status.h"
#include "core/wait_policy.h"

namespace {

// ---- list ---------------------------------------------------------------------

LMSPresentationRecord*& Head() { return *LMSGetPresentationList(); }

void Link(LMSPresentationRecord* p) {
  // New records go to the front, so walks over the list meet the newest first.
  p->next = Head();
  Head() = p;
}

// Takes p out of the list; the pool trims itself when the list empties.
void Unlink(LMSPresentationRecord* p) {
  // at points to the link that leads to a record, not to the record, so the head and a later entry
  // are taken out in the same way.
  for (LMSPresentationRecord** at = &Head(); *at != nullptr; at = &(*at)->next) {
    if (*at == p) {
      *at = p->next;
      p->next = nullptr;
      // Holders learn of the disposal from this flag, and LMSPresHold::Reset frees a record only
      // when it is set.
      p->unlinked = 1;
      if (Head() == nullptr) LMSMemPoolTrim(LMSGetMemPool(), true);
      return;
    }
  }
  // A record that was not in the list is marked too, so its last hold still frees it.
  p->unlinked = 1;
}

// ---- record ---------------------------------------------------------------------

void DetachView(LMSPresentationRecord* p) {
  if (p->view == 0) return;
  const uint32_t view = p->view;
  const bool owned = p->viewOwned != 0;
  // The fields are cleared before the view is called. If the view answers through LinkSetView with
  // 0, that call finds nothing to change, and the view cannot be disposed twice.
  p->view = 0;
  p->viewOwned = 0;
  LMSPresenterDetachPresentation(view, p->id);
  if (owned) LMSDisposePresenter(view);
}

// Releases everything the record owns and frees it.
void FreeRecord(LMSPresentationRecord* p) {
  // The conductor goes first, because OpenAndInitialise gave it the time base, the media
  // parameters, the edit list and the wait-time record that are released below.
  if (p->conductor != 0) HostCloseComponent(p->conductor);
  p->conductor = 0;
  LMSPresReleasePacketLog(p);
  DetachView(p);
  // The callback was made on the time base, so it has to go before the time base does.
  LMSPresDropDuration(p);
  if (p->timeBase != nullptr) HostTimeBaseDispose(p->timeBase);
  DynArray_Dispose(&p->streams);
  MediaParams_Dispose(&p->params);
  if (p->editList != nullptr) HostFreeHandle(p->editList);
  if (p->description != nullptr) HostFreeHandle(p->description);
  if (p->waitTime != nullptr) WaitTimeRecord_Release(p->waitTime);
  if (p->drawTargetRetained) HostReleaseClientReference(p->drawTarget);
  LMSDisposePtr(reinterpret_cast<Ptr>(p));
}

// Unlinks the record and frees it now, or when its last holder lets go.
void Retire(LMSPresentationRecord* p) {
  // LMSNewPresentation calls this while it has a hold of its own, so there the memory goes when
  // that hold ends and not in this call.
  Unlink(p);
  if (p->holds == 0) FreeRecord(p);
}

// ---- component choice -------------------------------------------------------------

FourCC ConductorTypeFor(const LMSPresentationRecord* p) {
  // Send wins when both direction flags are set.
  return (p->flags & kPresFlagSend) != 0 ? kSendConductorType : kReceiveConductorType;
}

Component FindComponent(FourCC type, FourCC subType) {
  ComponentDescription d{};
  d.componentType = type;
  d.componentSubType = subType;
  // The search starts from 0, for the first match; an answer of 0 means there is none.
  return HostFindNextComponent(0, &d);
}

// ---- creation -------------------------------------------------------------------------

struct Creation {
  LMSPresentationRecord* p;
  int depth;  // descriptions handed on so far
};

// Declared ahead because typed data, files, importers and containers lead back to one another.
// Creation travels along so that the depth is counted over the whole chain.
LMSErr CreateFromTypedData(Creation& c, FourCC type, void* data, const LMSPresDataInfo& info);

LMSErr OpenAndInitialise(Creation& c, Component comp, FourCC type, void* data, const LMSPresDataInfo& info) {
  LMSPresentationRecord* p = c.p;
  // A record takes one conductor in its life. A second would overwrite the first instance, which
  // could then not be closed.
  if (p->conductor != 0) return kErrParam;
  ComponentInstance ci = 0;
  LMSErr err = HostOpenComponent(comp, &ci);
  if (err != kErrNone) return err;
  // Stored before the client is told, so that the client can already use the conductor and a
  // disposal from its proc finds it to tear down and close.
  p->conductor = ci;
  LMSPresNotifyClient(p, 0, kPresNoteNew, reinterpret_cast<void*>(uintptr_t(p->id)));
  if (p->unlinked) return kErrParam;  // the client disposed it from 'nprs'
  ConductorInitParams init{};
  init.dataType = type;
  init.data = data;
  init.dataSize = info.size;
  init.dataInfo2 = info.second;
  // The edit list, time base, media parameters and wait-time record are the presentation's own,
  // not copies. They stay valid until FreeRecord, which closes the conductor before it releases
  // them.
  init.editList = p->editList;
  init.flags = p->flags;
  init.reserved6 = 0;
  init.timeBase = reinterpret_cast<ConductorTimeBase>(p->timeBase);
  init.timeScale = p->timeScale;
  init.mediaParams = &p->params;
  init.waitTime = p->waitTime;
  init.proc = &LMSPresConductorNotify;
  init.refcon = p->id;  // looked up on every notification
  const ComponentResult r = ConductorInitialize(ci, &init);
  // Initialize can send notifications, and the client may dispose the presentation from one of
  // them. Creation must then fail even though the conductor reports success.
  if (r == 0 && p->unlinked) return kErrParam;
  return LMSErr(r);
}

LMSErr ImportAndCreate(Creation& c, FourCC type, void* data, const LMSPresDataInfo& info);
LMSErr CreateFromContainer(Creation& c, HostAtomContainer container, HostAtom parent);

// 'simp' of that subtype, else the conductor of that subtype, else -5403.
LMSErr CreateFromOtherType(Creation& c, FourCC type, void* data, const LMSPresDataInfo& info) {
  // An importer is preferred to a conductor of the same subtype. Its container then goes through
  // the same steps as one the caller supplies.
  if (FindComponent(kPresImporterType, type) != 0) return ImportAndCreate(c, type, data, info);
  const Component conductor = FindComponent(ConductorTypeFor(c.p), type);
  if (conductor != 0) return OpenAndInitialise(c, conductor, type, data, info);
  return kErrStreamNoComponent;
}

LMSErr ImportAndCreate(Creation& c, FourCC type, void* data, const LMSPresDataInfo& info) {
  ComponentInstance importer = 0;
  LMSErr err = HostOpenDefaultComponent(kPresImporterType, type, &importer);
  if (err != kErrNone) return err;
  // The importer is told only the direction; the other presentation flags stay here.
  const uint32_t importFlags = c.p->flags & (kPresFlagReceive | kPresFlagSend);
  HostAtomContainer container = nullptr;
  err = LMSErr(CallComponentSelector(importer, kPresImporterImportDataSelect, type, data, info.size, importFlags,
                                     &container));
  HostCloseComponent(importer);
  // An importer that reports success but gives no container counts as bad data.
  if (err == kErrNone && container == nullptr) err = kErrStreamBadData;
  if (err == kErrNone) err = CreateFromContainer(c, container, 0);
  // Disposed on failure too. This can be done at once because CreateFromContainer works on a
  // duplicate.
  if (container != nullptr) HostDisposeAtomContainer(container);
  return err;
}

bool HasTypeHandler(const LMSPresentationRecord* p, FourCC type) {
  return type != 0 && (FindComponent(kPresImporterType, type) != 0 || FindComponent(ConductorTypeFor(p), type) != 0);
}

// A description file is read whole, so it is held to the size of a
// message body.
constexpr uint32_t kPresFileLimit = 16 * 1024 * 1024;

// Typed by the name's extension when that type has a handler, else by the
// host's file information; the whole file is the data (-5402 past the
// limit).
LMSErr CreateFromFile(Creation& c, const HostFileSpec* spec) {
  if (spec == nullptr) return kErrParam;
  FourCC type = 0;
  // An extension counts only if an importer or conductor exists for its type. Otherwise the host's
  // file information decides, even though the name gave a type.
  if (FileNameExtensionType(spec, &type) != kErrNone || !HasTypeHandler(c.p, type)) {
    if (FileSpecType(spec, &type) != kErrNone || type == 0) return kErrStreamBadData;
  }
  Ptr bytes = nullptr;
  uint32_t size = 0;
  const LMSErr err = ReadFileToPtr(spec, &bytes, &size, kPresFileLimit);
  if (err != kErrNone) return err;
  const LMSErr result = CreateFromTypedData(c, type, bytes, LMSPresDataInfo{size, 0});
  // The bytes live only during creation, so nothing made from them may go on pointing into them.
  LMSDisposePtr(bytes);
  return result;
}

// This is the layout of the header atom's data, which is copied over it byte for byte. Moving or
// resizing a field would misread existing descriptions.
struct PresHeader {
  uint32_t flags;
  FourCC format;
  FourCC dataAtomType;
};

// Whether a description's child atom can stand for data of that type. The
// presentation's own kinds carry handles or pointers, which atom bytes
// cannot: a container or an alias only as a handle copy, a file record
// only in place and whole, a container atom record never.
bool ChildDataFitsType(FourCC type, bool asHandle, int32_t size) {
  switch (type) {
    case kPresDataContainer:
    case kPresDataAlias:
      return asHandle;
    case kPresDataFileSpec:
      return !asHandle && size >= int32_t(sizeof(HostFileSpec));
    case kPresDataContainerAtom:
      return false;
    default:
      return true;
  }
}

LMSErr CreateFromPresAtom(Creation& c, HostAtomContainer container, HostAtom pres) {
  int32_t size = 0;
  Ptr hdr = FindChildData(container, pres, kPresHeaderAtom, 1, &size);
  // The size is checked before the copy, so a short atom is never read past its end.
  if (hdr == nullptr || size < int32_t(sizeof(PresHeader))) return kErrStreamBadData;
  PresHeader h;
  std::memcpy(&h, hdr, sizeof h);
  LMSPresentationRecord* p = c.p;
  if ((h.flags & kPresHeaderDataInChild) != 0) {
    // A description can hold data that is itself a description. The limit stops endless nesting:
    // the first hand-on happens at depth 0, and one at depth kPresMaxNesting is refused.
    if (c.depth >= kPresMaxNesting) return kErrStreamBadData;
    int32_t dataSize = 0;
    Ptr data = FindChildData(container, pres, h.dataAtomType, 1, &dataSize);
    if (data == nullptr) return kErrStreamBadData;
    const bool asHandle = (h.flags & kPresHeaderDataAsHandle) != 0;
    if (!ChildDataFitsType(h.format, asHandle, dataSize)) return kErrStreamBadData;
    ++c.depth;
    LMSErr err;
    if (asHandle) {
      // Types that expect a handle get a temporary one made from the atom's bytes. It is freed
      // after the nested creation, whatever the result.
      Handle copy = HostHandleFromBytes(data, size_t(dataSize));
      if (copy == nullptr) return kErrMemFull;
      err = CreateFromTypedData(c, h.format, copy, LMSPresDataInfo{uint32_t(dataSize), 0});
      HostFreeHandle(copy);
    } else if (h.format == kPresDataFileSpec) {
      HostFileSpec spec;  // atom data need not be aligned for the record
      std::memcpy(&spec, data, sizeof spec);
      err = CreateFromTypedData(c, h.format, &spec, LMSPresDataInfo{uint32_t(dataSize), 0});
    } else {
      err = CreateFromTypedData(c, h.format, data, LMSPresDataInfo{uint32_t(dataSize), 0});
    }
    --c.depth;
    return err;
  }
  // Here the format names the conductor itself, and no importer is tried.
  const Component conductor = FindComponent(ConductorTypeFor(p), h.format);
  if (conductor == 0) return kErrStreamNoComponent;
  p->dataType = h.format;
  if (h.dataAtomType == kPresDataIsContainer) {
    // The record's own copy outlives the caller's container.
    ConductorAtomData atoms{p->description != nullptr ? p->description : container, pres};
    // This conductor gets the container and the atom to read from, not the bytes of one child. The
    // atoms pair is on the stack, so a conductor may keep the two values but not the pointer to
    // the pair.
    return OpenAndInitialise(c, conductor, kPresDataIsContainer, &atoms,
                             LMSPresDataInfo{uint32_t(sizeof atoms), 0});
  }
  int32_t dataSize = 0;
  Ptr data = FindChildData(container, pres, h.dataAtomType, 1, &dataSize);
  return OpenAndInitialise(c, conductor, h.dataAtomType, data, LMSPresDataInfo{uint32_t(dataSize), 0});
}

// The record keeps a copy of the innermost description reached: a
// description nested in this one replaces the copy, which is freed here
// once nothing reads it any more.
LMSErr CreateFromContainer(Creation& c, HostAtomContainer container, HostAtom parent) {
  if (container == nullptr) return kErrParam;
  // The atom is found in the given container but used with the copy below, which works because the
  // copy has the same contents.
  const HostAtom pres = HostAtomFindChildByIndex(container, parent, kPresAtom, 1, nullptr);
  if (pres == 0) return kErrStreamBadData;
  Handle copy = nullptr;
  LMSErr err = HostDuplicateHandle(container, &copy);
  if (err != kErrNone) return err;
  // Only the outermost level frees an earlier copy. At a deeper level that copy is still being
  // read by the call further up.
  if (c.depth == 0 && c.p->description != nullptr) HostFreeHandle(c.p->description);
  // Take description A with B nested in it: the inner call stores B's copy here, and when control
  // returns to A's call, description no longer equals copy, so A's copy is freed. Without a nested
  // one the copy stays until FreeRecord.
  c.p->description = copy;
  // Work on the record's copy: it stays as long as the presentation.
  HostAtomLockContainer(copy);
  err = CreateFromPresAtom(c, copy, pres);
  HostAtomUnlockContainer(copy);
  if (c.p->description != copy) HostFreeHandle(copy);
  return err;
}

LMSErr CreateFromTypedData(Creation& c, FourCC type, void* data, const LMSPresDataInfo& info) {
  switch (type) {
    case kPresDataFileSpec:
      return CreateFromFile(c, static_cast<const HostFileSpec*>(data));
    case kPresDataAlias: {
      HostFileSpec spec{};
      const LMSErr err = HostResolveFileAlias(static_cast<Handle>(data), &spec);
      if (err != kErrNone) return err;
      // From here an alias is treated as the file it leads to, so the type is chosen from that
      // file's name or information.
      return CreateFromFile(c, &spec);
    }
    case kPresDataContainer:
      return CreateFromContainer(c, static_cast<HostAtomContainer>(data), 0);
    case kPresDataContainerAtom: {
      if (data == nullptr) return kErrParam;
      const auto* atoms = static_cast<const ConductorAtomData*>(data);
      return CreateFromContainer(c, atoms->container, atoms->parent);
    }
    default:
      // A type that is none of the presentation's own kinds is used as a component subtype.
      return CreateFromOtherType(c, type, data, info);
  }
}

// The own view, then the typed data.
LMSErr CreateFromData(LMSPresentationRecord* p, FourCC type, void* data, const LMSPresDataInfo& info) {
  if (p->view == 0 && (p->flags & kPresFlagNoView) == 0) {
    // Set before LMSPresSetView, which pushes the display settings only when the mirror is on.
    p->mirror = 1;
    uint32_t view = 0;
    // The view is given the id and not the record, so the record must already be in the list.
    const LMSErr err = LMSNewPresenterWithPresentation(p->id, p->editList, 0, &view);
    if (err != kErrNone) return err;
    // This marks the view as owned even if it has already linked itself through LinkSetView, which
    // records it as not owned. DetachView disposes only owned views.
    LMSPresSetView(p, view, true);
  }
  Creation c{p, 0};
  return CreateFromTypedData(c, type, data, info);
}

// ---- the views' side of the link ------------------------------------------------------------

void LinkSetView(uint32_t id, uint32_t view) {
  LMSPresentationRecord* p = LMSPresFind(id);
  // An unchanged view ends the call here, which also stops the view and the presentation from
  // calling each other in circles.
  if (p == nullptr || p->view == view) return;
  if (view == 0) {  // the view let go of the presentation itself
    // The fields are simply cleared. DetachView would call back into the view that is just letting
    // go.
    p->view = 0;
    p->viewOwned = 0;
    return;
  }
  LMSPresSetView(p, view, false);
}

void LinkSetTakesParams(uint32_t id, bool takes) { LMSPresSetMirror(id, takes); }

Handle LinkCopyEditList(uint32_t id) {
  LMSPresentationRecord* p = LMSPresFind(id);
  Handle copy = nullptr;
  // The caller owns the copy. Null means that there is no edit list or that the copy failed.
  if (p != nullptr && p->editList != nullptr && HostDuplicateHandle(p->editList, &copy) != kErrNone) copy = nullptr;
  return copy;
}

bool LinkHasVisual(uint32_t id) {
  // The hold keeps the record while the conductor is asked, since that call may lead to a
  // disposal.
  LMSPresHold p(LMSPresFind(id));
  if (!p || p->conductor == 0) return false;
  uint8_t has = 0;
  return ConductorHasCharacteristic(p->conductor, 0, FCC("eyes"), &has) == 0 && has != 0;
}

bool LinkIsRunning(uint32_t id) {
  LMSPresentationRecord* p = LMSPresFind(id);
  // A rate of 0 or a negative one counts as not running.
  return p != nullptr && p->timeBase != nullptr && HostTimeBaseGetRate(p->timeBase) > 0;
}

void InstallViewLink() {
  // The table is static because the views' side gets its address. Each new presentation installs
  // the same table again.
  static const LMSPresentationLink link{&LinkSetView, &LinkSetTakesParams, &LinkCopyEditList, &LinkHasVisual,
                                        &LinkIsRunning};
  LMSPresenterSetPresentationLink(&link);
}

// A new record, cleared, with its id, stream list and time base.
LMSErr MakeRecord(LMSPresentationRecord** out) {
  LMSErr err = kErrNone;
  // The memory must come cleared: FreeRecord tells what a half-built record owns by its fields
  // that are not 0.
  auto* p = reinterpret_cast<LMSPresentationRecord*>(LMSNewPtr(sizeof(LMSPresentationRecord), kLMSAllocClear, &err));
  if (p == nullptr) return kErrMemFull;
  p->id = LMSNewUniqueID();
  p->timeScale = kPresTimeScale;
  err = DynArray_Init(&p->streams, sizeof(LMSPresStreamPair), 0);
  LMSInitMediaParams(&p->params);
  p->timeBase = HostTimeBaseCreate();
  if (err == kErrNone && p->timeBase == nullptr) err = kErrMemFull;
  if (err != kErrNone) {
    // The record is in no list and has no holds yet, so it is freed directly and not through
    // Retire.
    FreeRecord(p);
    return err;
  }
  HostTimeBaseSetTimeValue(p->timeBase, 0, HostTimeScale(p->timeScale));
  p->rate = kFixed1;
  p->enabled = 1;
  p->presenting = 1;
  *out = p;
  return kErrNone;
}

}  // namespace

// ---- hold ---------------------------------------------------------------------------------------

LMSPresHold::LMSPresHold(LMSPresentationRecord* p) : p_(p) {
  if (p_ != nullptr) ++p_->holds;
}

LMSPresHold::~LMSPresHold() { Reset(); }

void LMSPresHold::Reset(LMSPresentationRecord* p) {
  // The new record is counted before the old one is let go. Resetting a hold to the record it
  // already has therefore cannot drop the count to 0 in between and free it.
  if (p != nullptr) ++p->holds;
  LMSPresentationRecord* old = p_;
  p_ = p;
  // A listed record stays when its count reaches 0, as the list keeps it alive. Only one that is
  // also unlinked is freed, by whichever hold ends last.
  if (old != nullptr && --old->holds == 0 && old->unlinked) FreeRecord(old);
}

// ---- lookups --------------------------------------------------------------------------------------

LMSPresentationRecord* LMSPresFind(uint32_t id) {
  // The result is a bare pointer. Wrap it in an LMSPresHold before any call that can reach the
  // client or the conductor, since either may dispose the presentation.
  if (id == 0) return nullptr;
  for (LMSPresentationRecord* p = Head(); p != nullptr; p = p->next)
    if (p->id == id) return p;
  return nullptr;
}

uint32_t LMSPresStreamIndex(const LMSPresentationRecord* p, uint32_t stream) {
  if (p == nullptr || stream == 0) return 0;
  // Positions start at 1, which leaves 0 free to mean not found.
  for (uint32_t i = 1; i <= p->streams.count; ++i) {
    LMSPresStreamPair pair{};
    if (DynArray_GetElement(&p->streams, i, &pair) && pair.streamId == stream) return i;
  }
  return 0;
}

LMSPresentationRecord* LMSPresFindByStream(uint32_t stream) {
  for (LMSPresentationRecord* p = Head(); p != nullptr; p = p->next)
    if (LMSPresStreamIndex(p, stream) != 0) return p;
  return nullptr;
}

uint32_t LMSPresListCount() {
  uint32_t n = 0;
  for (LMSPresentationRecord* p = Head(); p != nullptr; p = p->next) ++n;
  return n;
}

uint32_t LMSPresListIDs(uint32_t* out, uint32_t capacity) {
  uint32_t n = 0;
  // The capacity is checked at each step, so a list that has grown since it was counted is cut
  // short and not written past the end of out.
  for (LMSPresentationRecord* p = Head(); p != nullptr && n < capacity; p = p->next) out[n++] = p->id;
  return n;
}

bool LMSPresComponentRegistered(FourCC type, FourCC subType) { return FindComponent(type, subType) != 0; }

void LMSPresNotifyClient(LMSPresentationRecord* p, int32_t error, FourCC code, void* param) {
  // The proc may dispose p. Callers therefore need a hold and have to check the record before they
  // go on using it.
  if (p != nullptr && p->proc != nullptr) p->proc(error, code, param, p->refcon);
}

// ---- streams ----------------------------------------------------------------------------------------

LMSErr LMSPresMakeStream(LMSPresentationRecord* p, FourCC dataType, void* data, uint32_t size,
                         ComponentInstance conductor, uint32_t flags, uint32_t* outStream) {
  if (outStream != nullptr) *outStream = 0;
  if (p == nullptr) return kErrParam;
  // ConductorNewStream can set off notifications in which the client disposes the presentation,
  // and the stream list is still needed afterwards.
  LMSPresHold hold(p);
  const LMSPresStreamPair pair{LMSNewUniqueID(), 0};
  // Added before the conductor hears of the stream, so that notes about it sent during
  // ConductorNewStream, such as its handler, already find the entry.
  LMSErr err = DynArray_Append(&p->streams, &pair);
  if (err != kErrNone) return err;
  // A request from a conductor may name the instance that is to take the stream; 0 means the
  // presentation's own.
  const ComponentInstance target = conductor != 0 ? conductor : p->conductor;
  err = target != 0 ? LMSErr(ConductorNewStream(target, pair.streamId, dataType, data, size, flags))
                    : LMSErr(kErrStreamState);
  if (err != kErrNone) {
    // The position is looked up again because notifications during the call may have changed the
    // list or already removed the stream.
    if (const uint32_t at = LMSPresStreamIndex(p, pair.streamId)) DynArray_Remove(&p->streams, at);
    return err;
  }
  if (outStream != nullptr) *outStream = pair.streamId;
  return kErrNone;
}

// ---- view -----------------------------------------------------------------------------------------------

void LMSPresPushDisplaySettings(LMSPresentationRecord* p) {
  // With the mirror off, the view keeps settings of its own and must not be overwritten.
  if (p == nullptr || p->view == 0 || !p->mirror) return;
  const uint32_t v = p->view;
  const MediaParams& m = p->params;
  LMSPresenterSetGraphicsPort(v, m.port, m.device);
  LMSPresenterSetClip(v, m.clip);
  LMSPresenterSetGraphicsMode(v, int16_t(m.graphicsMode), &m.opColor);
  LMSPresenterSetMatrix(v, &m.matrix);
  LMSPresenterSetDimensions(v, m.width, m.height);
  LMSPresenterSetVolumes(v, m.leftLevel, m.rightLevel);
}

void LMSPresSetView(LMSPresentationRecord* p, uint32_t view, bool owned) {
  if (p == nullptr) return;
  // Another view replaces the old one, which is disposed if the presentation owned it. For the
  // same view only the ownership changes.
  if (p->view != view) DetachView(p);
  p->view = view;
  p->viewOwned = owned ? 1 : 0;
  if (view != 0 && p->mirror) LMSPresPushDisplaySettings(p);
}

void LMSPresSetMirror(uint32_t id, bool on) {
  LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return;
  const bool was = p->mirror != 0;
  p->mirror = on ? 1 : 0;
  // Only the change from off to on pushes the settings; turning on a mirror that is already on
  // leaves the view alone.
  if (!was && on && p->view != 0) LMSPresPushDisplaySettings(p);
}

// ---- creation and disposal ----------------------------------------------------------------------------

LMSErr LMSNewPresentation(FourCC dataType, void* data, const LMSPresDataInfo* info,
                          const LMSNewPresentationParams* params, uint32_t* outID) {
  HostCall_20001();
  // Cleared at the start and set only at the very end, so each failure leaves 0 in *outID.
  if (outID != nullptr) *outID = 0;
  if (params == nullptr || outID == nullptr) return kErrParam;
  // At least one direction is required, because the conductor's type follows from it.
  if ((params->flags & (kPresFlagReceive | kPresFlagSend)) == 0) return kErrParam;
  InstallViewLink();
  LMSPresentationRecord* p = nullptr;
  LMSErr err = MakeRecord(&p);
  if (err != kErrNone) return err;
  p->proc = params->proc;
  p->refcon = params->refcon;
  // The record gets its own copies of the edit list and the parameters, so the caller keeps and
  // frees its own.
  if (params->editList != nullptr) err = HostDuplicateHandle(params->editList, &p->editList);
  if (err == kErrNone && params->params != nullptr) err = MediaParams_Copy(params->params, &p->params);
  if (err != kErrNone) {
    FreeRecord(p);
    return err;
  }
  // Linked before anything is created, because the view and the conductor's notifications reach
  // the record by its id.
  Link(p);
  // Without this hold, a disposal by the client during creation would free the record while the
  // lines below still use it.
  LMSPresHold hold(p);
  if (params->timeScale != 0) p->timeScale = params->timeScale;
  p->flags = params->flags;
  // The limit in milliseconds for any wait, unless an instant-on record replaces it below.
  p->waitTimeMs = 1000;
  // The waitTime field is read only from version 2 on, so a version 1 caller need not set it.
  if (params->version >= 2 && params->waitTime != nullptr) {
    // The caller's record is shared, not copied. FreeRecord gives back the reference taken here.
    WaitTimeRecord_Retain(params->waitTime);
    p->waitTime = params->waitTime;
    if (p->waitTime->kind == kWaitKindInstantOn) {
      p->waitTimeMs = uint32_t(p->waitTime->waitMs);
      p->waitCapMs = uint32_t(p->waitTime->uiTimeoutMs);
    }
  }
  // A receiving presentation always needs a wait-time record, so one is made and its policy chosen
  // when the caller gave none.
  if ((p->flags & kPresFlagReceive) != 0 && p->waitTime == nullptr) {
    err = WaitTimeRecord_New(&p->waitTime);
    if (err == kErrNone) ChooseWaitPolicy(p->waitTime, 0);
  }
  if (err == kErrNone) err = LMSErr(CreateFromData(p, dataType, data, info != nullptr ? *info : LMSPresDataInfo{}));
  if (err == kErrNone && p->unlinked) err = kErrParam;  // disposed by its client meanwhile
  if (err != kErrNone) {
    Retire(p);
    return err;
  }
  // Comes after creation because it needs both the view and the wait-time record, and does nothing
  // without them.
  LMSPresTellWaitMode(p, false);
  (void)LMSPresSetUpPacketLog(p);  // the presentation stands whatever it answers
  *outID = p->id;
  return kErrNone;
}

LMSErr LMSNewPresentationFromFile(const HostFileSpec* file, const LMSNewPresentationParams* params,
                                  uint32_t* outID) {
  const LMSPresDataInfo info{262, 0};
  // The cast only fits the general data pointer; CreateFromFile takes the record as const again.
  return LMSNewPresentation(kPresDataFileSpec, const_cast<HostFileSpec*>(file), &info, params, outID);
}

LMSErr LMSNewPresentationFromDataRef(Handle dataRef, FourCC dataRefType, const LMSNewPresentationParams* params,
                                     uint32_t* outID) {
  LMSPresDataRef ref{dataRefType, dataRef};
  const LMSPresDataInfo info{uint32_t(sizeof ref), 0};
  // CreateFromTypedData has no case of its own for this type, so an importer or conductor
  // registered for it must take the data. The ref is on the stack and lives only for this call.
  return LMSNewPresentation(kPresDataDataRef, &ref, &info, params, outID);
}

LMSErr LMSNewPresentationFromRecord(const LMSNewPresentationRecordParams* record, uint32_t* outID) {
  if (outID != nullptr) *outID = 0;
  if (record == nullptr) return kErrParam;
  LMSNewPresentationParams params{};
  // With version 1 no wait-time record can be passed along, so a receiving presentation made this
  // way gets the chosen policy.
  params.version = 1;
  params.editList = record->editList;
  params.flags = record->flags;
  params.timeScale = record->timeScale;
  params.params = record->params;
  params.proc = record->proc;
  params.refcon = record->refcon;
  const LMSPresDataInfo info{record->size, 0};
  return LMSNewPresentation(record->dataType, record->data, &info, &params, outID);
}

LMSErr LMSDisposePresentation(uint32_t id, uint32_t flags) {
  // Disposing id 0 is allowed and does nothing, unlike an id that is not listed, which is an
  // error.
  if (id == 0) return kErrNone;
  LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return kErrParam;
  {
    LMSPresHold hold(p);
    // Teardown runs while the presentation is still listed, so the notifications it sends can find
    // the record by id and reach the client.
    if (p->conductor != 0) ConductorTeardown(p->conductor, flags);
    if (p->unlinked) return kErrNone;  // disposed from inside Teardown
    Unlink(p);
  }  // the hold frees it unless a caller further up still holds it
  return kErrNone;
}
