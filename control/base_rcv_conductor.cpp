/*
 * Implements a conductor component that runs in one of two modes, chosen from the flags at
 * initialization: it either forwards calls to child conductors or drives stream handlers through a
 * list of per-stream records. Notifications from below create records, attach handlers to them and
 * remove them. Play state, rate, time scale, range, flags and packet log are kept in the shared
 * globals, so a handler attached late is brought up to the current state. Because a call out may
 * change the record list, walks such as the play-mode one gather stream ids and handlers first and
 * look each record up again before changing it. The selector table at the end routes component
 * calls to these routines.
 */
#include "control/base_rcv_conductor.h"

#include <cstring>
#include <vector>

#include "control/base_rcv_display.h"
#include "control/sh_calls.h"
#include "core/host_calls.h"
#include "core/memory.h"

namespace {

using G = BaseRcvConductorGlobals;
using R = BaseRcvStreamRecord;

// A packet log with this tag is not passed on to newly attached handlers.
constexpr FourCC kPacketLogNone = FCC("stop");

// ---- the handler's notification procedure ---------------------------------------

LMSErr HandlerNotify(uint32_t code, uintptr_t param, uintptr_t refcon);

// {conductor instance, stream id}: looked up again at every call.
uintptr_t HandlerRefcon(const G* g, uint32_t streamId) {
  // The instance goes in the upper 32 bits and the stream id in the lower 32, so instance 3 with
  // stream 5 gives 0x0000000300000005. HandlerNotify splits it the same way, and this needs a
  // 64-bit uintptr_t.
  return (uintptr_t(g->h.self) << 32) | streamId;
}

void InstallProc(G* g, R* r) {
  const SHNotificationRecord note{&HandlerNotify, HandlerRefcon(g, r->streamId)};
  shcall::SetNotificationProc(r->handler, &note);
  // RemoveProc goes by this mark, so it must be set whenever the procedure has been put on the
  // handler.
  r->procInstalled = 1;
}

// Takes our procedure off the record's handler, so that it never calls
// into a record that is gone or no longer its own.
void RemoveProc(R* r) {
  // Nothing to take off without a handler or an installed procedure, so a repeated call does
  // nothing.
  if (r->handler == 0 || r->procInstalled == 0) return;
  const SHNotificationRecord none{nullptr, 0};
  shcall::SetNotificationProc(r->handler, &none);
  r->procInstalled = 0;
}

// A clock the record reported is withdrawn before its handler leaves it.
void WithdrawClock(G* g, R* r) {
  if (r->clock != 0) BaseRcvDisplay_ReportClock(g, r, 0);
}

void NotifyClient(G* g, int32_t error, FourCC code, void* param) {
  // Without a client procedure the notification is dropped. Errors travel as an argument and
  // nothing comes back from the client.
  if (g->proc != nullptr) g->proc(error, code, param, g->refcon);
}

// ---- records ----------------------------------------------------------------------

void AddRecord(G* g, uint32_t streamId) {
  LMSErr err = 0;
  // The block is asked for cleared, so handler, clock, visual and play mode start at zero and only
  // the other defaults are set below.
  auto* r = reinterpret_cast<R*>(LMSNewPtr(sizeof(R), kLMSAllocClear, &err));
  // A failed allocation leaves the stream without a record. Later lookups by its id then find
  // nothing.
  if (r == nullptr) return;
  r->owner = g;
  r->streamId = streamId;
  HostSetIdentityMatrix(&r->matrix);
  HostSetIdentityMatrix(&r->displayMatrix);
  r->opaque = 1;
  // New records go to the front, so the list runs from newest to oldest. Base_GetIndStream numbers
  // the streams in that order.
  r->next = g->streams;
  g->streams = r;
  ++g->streamCount;
}

void RemoveRecord(G* g, uint32_t streamId) {
  // link points at the pointer that leads to the record, so the head and a record further down are
  // unlinked by the same assignment.
  R** link = &g->streams;
  while (*link != nullptr && (*link)->streamId != streamId) link = &(*link)->next;
  R* r = *link;
  if (r == nullptr) return;
  *link = r->next;
  // The record is already off the list before the calls out below, so a notification that arrives
  // during them no longer finds this stream.
  --g->streamCount;
  // Read now because the record is freed before the layout is redone. The layout must run after
  // the unlinking so that it leaves this stream out.
  const bool visual = r->visual != 0;
  RemoveProc(r);
  WithdrawClock(g, r);
  LMSDisposePtr(reinterpret_cast<Ptr>(r));
  if (visual) BaseRcvDisplay_Relayout(g);
}

void FreeRecords(G* g) {
  // Each record leaves the list before its handler is called, so a lookup from within that call
  // cannot return a record about to be freed.
  while (R* r = g->streams) {
    g->streams = r->next;
    RemoveProc(r);
    LMSDisposePtr(reinterpret_cast<Ptr>(r));
  }
  g->streamCount = 0;
}

// ---- attaching a handler ---------------------------------------------------------------

void SetPlayMode(R* r, uint32_t mode, const SHPlayModeRecord* record) {
  // The record carries the start time and rate and is passed for preroll only; the other callers
  // give null.
  StreamHandlerSetPlayMode(r->handler, mode, record);
  // The handler's result is not looked at, so playMode holds the last mode asked for, not one the
  // handler confirmed.
  r->playMode = mode;
}

// Steps of attaching that also run again for the same handler: display and
// sound, the play state, the rate.
ComponentResult Reattach(G* g, R* r) {
  // A record may exist before its handler is known. There is nothing to bring up to date then, and
  // that counts as success.
  if (r->handler == 0) return 0;
  // A configuration error ends the work here, before the play mode and rate are sent.
  if (ComponentResult err = BaseRcvDisplay_Configure(g, r); err != 0) return err;
  if (r->handler == 0) return 0;  // gone while being configured
  // Brings the handler to the conductor's own play state. Comparing with playMode keeps a repeat
  // from sending the mode twice: a handler attached during playback goes from stopped to playing,
  // and a later description change then sends only the rate.
  switch (g->playState) {
    case kBaseRcvPrerollAsked:
    case kBaseRcvPrerolled:
      if (r->playMode != kSHPlayPreroll) {
        // Uses the time and rate saved by the last preroll of the whole conductor, so a late
        // handler prerolls at the same point as the others.
        const SHPlayModeRecord at{g->prerollTime, g->prerollRate};
        SetPlayMode(r, kSHPlayPreroll, &at);
      }
      break;
    case kBaseRcvStartAsked:
    case kBaseRcvPlaying:
      if (r->playMode != kSHPlayPlaying) SetPlayMode(r, kSHPlayPlaying, nullptr);
      break;
    default:
      break;
  }
  // The rate is sent on each pass, whatever the play state, and its result becomes the result of
  // attaching.
  return StreamHandlerSetRate(r->handler, g->rate);
}

// A new handler gets the one-time set-up first and then the steps in Reattach. When the handler is
// the one already held, only Reattach runs.
ComponentResult Attach(G* g, R* r, ComponentInstance handler) {
  if (handler != r->handler) {
    // These two run while the record still names the old handler, since RemoveProc needs it to
    // take the procedure off.
    RemoveProc(r);
    WithdrawClock(g, r);
    r->handler = handler;
    // The new handler has not been given any mode yet. Keeping the old handler's value could make
    // Reattach take the new one for already playing and skip it.
    r->playMode = kSHPlayStopped;
    // A zero handler detaches the stream. The record stays on the list, ready for another handler,
    // but no longer counts as visual.
    if (handler == 0) {
      r->visual = 0;
      return 0;
    }
    // Installed ahead of the settings below, so that notifications they cause already reach
    // HandlerNotify.
    InstallProc(g, r);
    SHTimeInfo info{};
    // Reads the handler's time information and writes it back with only the presentation scale
    // changed. If the read fails, the handler keeps what it has.
    if (StreamHandlerGetTimeInfo(handler, &info) == 0) {
      info.presentationScale = g->timeScale;
      StreamHandlerSetTimeInfo(handler, &info);
    }
    // The full mask makes the handler take over each bit of the stored stream flags, cleared ones
    // included.
    StreamHandlerSetOptionFlags(handler, g->streamFlags, 0xFFFFFFFFu);
    shcall::SetTimeRange(handler, &g->rangeFirst, &g->rangeSecond);
    if (g->hasPacketLog && g->packetLog.tag != kPacketLogNone) {
      // Stamps the stream id on a copy, so the shared log reference stays free of any one stream's
      // id.
      LogRef copy = g->packetLog;
      copy.streamId = r->streamId;
      StreamHandlerSetInfo(handler, shcall::kInfoPacketLog, &copy);
    }
  }
  return Reattach(g, r);
}

void AttachFromNote(G* g, const ConductorHandlerNote* note) {
  R* r = BaseRcv_FindRecord(g, note->streamId);
  if (r == nullptr) return;
  // Attaching handler 0 clears visual, so the earlier value is needed to see that a picture has
  // left. A visual stream that loses its handler ends with visual 0 and wasVisual true, and the
  // layout is still redone.
  const bool wasVisual = r->visual != 0;
  Attach(g, r, note->handler);
  // The record may be gone after calls out.
  r = BaseRcv_FindRecord(g, note->streamId);
  if (r != nullptr && (r->visual || wasVisual)) BaseRcvDisplay_Relayout(g);
}

// Receives notifications from the stream handlers. The refcon carries ids and not pointers, so the
// instance and the record are looked up on each call and a late call for a removed stream ends in
// kErrParam.
LMSErr HandlerNotify(uint32_t code, uintptr_t param, uintptr_t refcon) {
  const auto ci = ComponentInstance(refcon >> 32);
  const auto streamId = uint32_t(refcon);
  auto* g = static_cast<G*>(HostGetInstanceStorage(ci));
  // The storage must exist and must name this very instance as its own, and the conductor must be
  // in handler mode, before any record is touched.
  if (g == nullptr || g->h.self != ci || !g->handlerMode) return kErrParam;
  R* r = BaseRcv_FindRecord(g, streamId);
  if (r == nullptr || r->handler == 0) return kErrParam;
  switch (code) {
    case kSHNotifyStreamChanged:
    case kSHNotifyDescriptionChanged: {
      // Kept aside because Reattach calls out and the record may be gone afterwards. The client is
      // still told which handler reported the change.
      const ComponentInstance handler = r->handler;
      Reattach(g, r);
      r = BaseRcv_FindRecord(g, streamId);
      if (r != nullptr && r->visual) BaseRcvDisplay_Relayout(g);
      // The note lives in this stack frame, so the client can use the pointer only while its
      // procedure runs.
      ConductorHandlerNote note{streamId, handler};
      NotifyClient(g, 0, kConductorNoteStreamHandler, &note);
      return 0;
    }
    case kSHNotifyClockChanged:
      BaseRcvDisplay_ReportClock(g, r, param);
      return 0;
    case kSHNotifyVideoChange: {
      // Another stream is about to change its video, so the remaining visual handlers are asked to
      // finish pending drawing. They are gathered first so that no call is made while walking the
      // list.
      std::vector<BaseRcvHandlerRef> others;
      for (R* o = g->streams; o; o = o->next)
        if (o != r && o->visual && o->handler != 0) others.push_back({o->streamId, o->handler});
      ComponentResult result = 0;
      // An error does not stop the loop. When several handlers fail, the last error is the one
      // returned.
      for (const auto& o : others)
        if (ComponentResult e = shcall::FinishPendingDraw(o.handler); e != 0) result = e;
      return LMSErr(result);
    }
    case kSHNotifyURL: {
      // param is the address of two words that are handed on to the client. A null address or a
      // zero first word means there is nothing to report, and that is not an error.
      const auto* words = reinterpret_cast<const uintptr_t*>(param);
      if (words == nullptr || words[0] == 0) return 0;
      ConductorURLNote note{words[0], words[1]};
      NotifyClient(g, 0, kConductorNoteURL, &note);
      return 0;
    }
    default:
      return kErrStreamUnsupported;
  }
}

// ---- standard selectors ---------------------------------------------------------------

ComponentResult Base_Open(G*, ComponentInstance self) {
  void* storage = nullptr;
  // The storage comes from the component core with the size of the globals. Nothing below may run
  // unless this succeeds.
  ComponentResult err = OpenBaseRecord(self, sizeof(G), &storage);
  if (err != 0) return err;
  G* g = static_cast<G*>(storage);
  if (LMSErr e = LMSInitMediaParams(&g->media)) return e;
  // Streams are enabled and presented unless the client says otherwise.
  g->enable = 1;
  g->presenting = 1;
  // Attach passes this range to each new handler, so these defaults reach handlers even when the
  // client sets no range.
  g->rangeFirst = -1;
  g->rangeSecond = 0;
  g->rate = 0;
  // children holds the instances that Base_AddChild appends. The element size given here must
  // match what the append and get calls copy.
  if (LMSErr e = DynArray_Init(&g->children, sizeof(ComponentInstance), 0)) return e;
  if (LMSErr e = DynArray_Init(&g->layers, sizeof(LayerEntry), 0)) return e;
  return 0;
}

ComponentResult Base_Close(G* g) {
  // Without storage there is nothing to release, so closing succeeds.
  if (g == nullptr) return 0;
  // hasDrawTarget, not the pointer, says whether a client reference is held. It is cleared at once
  // so that the reference is released only once.
  if (g->hasDrawTarget) HostReleaseClientReference(g->drawTarget);
  g->hasDrawTarget = 0;
  g->drawTarget = nullptr;
  // Takes our procedure off the handlers while the globals still exist. Display state, media
  // parameters and arrays follow, and the storage itself goes last because they all hang from it.
  FreeRecords(g);
  BaseRcvDisplay_Dispose(g);
  MediaParams_Dispose(&g->media);
  DynArray_Dispose(&g->children);
  DynArray_Dispose(&g->layers);
  return CloseRecord(&g->h);
}

ComponentResult Base_Version(G*) { return kConductorVersion; }
ComponentResult Base_Target(G* g, ComponentInstance target) { return Target_StoreOnly(&g->h, target); }

ComponentResult Base_GetPropertyInfo(G* g, FourCC propClass, FourCC id, FourCC* type, uint32_t* size,
                                     uint32_t* flags) {
  // The component-level property calls become conductor property calls for stream 0 and go to the
  // stored target, which can be a component other than this one.
  return ConductorGetPropertyInfo(g->h.target, 0, propClass, id, type, size, flags);
}
ComponentResult Base_GetProperty(G* g, FourCC propClass, FourCC id, uint32_t size, void* value, uint32_t* outSize) {
  return ConductorGetProperty(g->h.target, 0, propClass, id, size, value, outSize);
}
ComponentResult Base_SetProperty(G* g, FourCC propClass, FourCC id, uint32_t size, const void* value) {
  return ConductorSetProperty(g->h.target, 0, propClass, id, size, value);
}

// ---- children -------------------------------------------------------------------------

ComponentResult Base_ChildNotification(G* g, int32_t error, FourCC code, void* param, uint32_t flags) {
  // A notification without the after-delivery flag updates the play state and the records. One
  // with the flag matters only when it reports that playback started.
  if ((flags & kConductorNotifyAfterDelivery) == 0) {
    // A failed preroll returns the conductor to stopped, so handlers attached afterwards are not
    // prerolled.
    if (code == kConductorNotePrerolled) g->playState = error == 0 ? kBaseRcvPrerolled : kBaseRcvStopped;
    // Records exist only in handler mode, and the stream notes below are read through param, so
    // both are checked first.
    if (g->handlerMode && param != nullptr) {
      switch (code) {
        case kConductorNoteStreamNew:
          AddRecord(g, static_cast<const ConductorStreamNote*>(param)->streamId);
          break;
        case kConductorNoteStreamGone:
          RemoveRecord(g, static_cast<const ConductorStreamNote*>(param)->streamId);
          break;
        case kConductorNoteStreamHandler: {
          ConductorHandlerNote note;
          // The note is copied because AttachFromNote reads the stream id again after calling out.
          // Copying bytes also puts no demand on the alignment of param.
          std::memcpy(&note, param, sizeof note);
          AttachFromNote(g, &note);
          break;
        }
        default:
          break;
      }
    }
    return 0;
  }
  if (code == kConductorNoteStarted) {
    if (error != 0) {
      // A failed start leaves the conductor stopped, so Reattach sends no play mode to handlers
      // that arrive later.
      g->playState = kBaseRcvStopped;
    } else {
      g->playState = kBaseRcvPlaying;
      g->backgroundValid = 0;
      // Collects handlers not yet told to play. With three attached streams and a start for stream
      // 2 alone, the started note finds the other two here and starts them as well.
      std::vector<BaseRcvHandlerRef> late;
      for (R* r = g->streams; r; r = r->next)
        if (r->handler != 0 && r->playMode != kSHPlayPlaying) late.push_back({r->streamId, r->handler});
      for (const auto& l : late) {
        R* r = BaseRcv_FindRecord(g, l.streamId);
        // Starting one handler may remove, replace or start another, so the stream must still have
        // the same handler and still not be playing.
        if (r != nullptr && r->handler == l.handler && r->playMode != kSHPlayPlaying)
          SetPlayMode(r, kSHPlayPlaying, nullptr);
      }
    }
  }
  return 0;
}

ComponentResult Base_AddChild(G* g, ComponentInstance child) {
  if (LMSErr e = DynArray_Append(&g->children, &child)) return e;
  // A zero entry takes its place in the array but has nothing to configure.
  if (child == 0) return 0;
  // Hands the child the settings made so far. Their results are not checked, so the child stays
  // added even when it refuses one of them.
  ConductorSetTimeBase(child, g->timeBase);
  ConductorSetTimeScale(child, g->timeScale);
  ConductorSetInfo(child, 0, kBaseRcvInfoMedia, &g->media);
  ConductorSetStreamFlags(child, 0, g->streamFlags, 0xFFFFFFFFu);
  return 0;
}

ComponentResult Base_RemoveChild(G* g, ComponentInstance child) {
  // Array positions count from 1. Only the first entry that matches is removed.
  for (uint32_t i = 1; i <= g->children.count; ++i) {
    ComponentInstance c = 0;
    DynArray_GetElement(&g->children, i, &c);
    // Returning at once matters, since the removal changes the array this loop is walking.
    if (c == child) return DynArray_Remove(&g->children, i);
  }
  return kErrParam;
}

ComponentResult Base_GetIndChild(G* g, uint32_t index, ComponentInstance* out) {
  if (out == nullptr) return kErrParam;
  // Valid positions run from 1 to count; with two children, 0 and 3 are both refused.
  if (index == 0 || index > g->children.count) return kErrParam;
  DynArray_GetElement(&g->children, index, out);
  return 0;
}

// ---- conductor-wide selectors ------------------------------------------------------------

ComponentResult Base_Initialize(G* g, ConductorInitParams* p) {
  if (p == nullptr) return kErrParam;
  g->timeBase = p->timeBase;
  g->timeScale = p->timeScale;
  g->backgroundValid = 1;
  g->proc = p->proc;
  g->refcon = p->refcon;
  g->flags = p->flags;
  // Handler mode is the default and child mode has to be asked for by flag. Most routines below
  // branch on this value.
  g->handlerMode = (p->flags & kConductorFlagChildMode) == 0 ? 1 : 0;
  // Initializing again drops a draw target set earlier, giving back the client reference that came
  // with it.
  if (g->hasDrawTarget) HostReleaseClientReference(g->drawTarget);
  g->drawTarget = nullptr;
  g->hasDrawTarget = 0;
  // Without media parameters the ones already held stay in force. A failed copy is reported, but
  // the other settings have been taken over by then.
  if (p->mediaParams != nullptr) return MediaParams_Copy(p->mediaParams, &g->media);
  return 0;
}

ComponentResult Base_SetNotificationProc(G* g, ConductorNotificationProc proc, uintptr_t refcon) {
  g->proc = proc;
  g->refcon = refcon;
  // Children get the client's procedure and refcon as well, in both modes. Their results do not
  // affect the answer.
  BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetNotificationProc(c, proc, refcon); });
  return 0;
}

ComponentResult Base_GetNotificationProc(G* g, ConductorNotificationProc* proc, uintptr_t* refcon) {
  if (proc != nullptr) *proc = g->proc;
  if (refcon != nullptr) *refcon = g->refcon;
  return 0;
}

ComponentResult Base_Preview(G* g, uint32_t, const int64_t*, Fixed, uint32_t) {
  // There is no preview work here: the client is told at once, with no error, that it is done.
  NotifyClient(g, 0, kConductorNotePreviewed, nullptr);
  return 0;
}

ComponentResult Base_Preroll(G* g, uint32_t stream, const int64_t* time, Fixed rate, uint32_t flags) {
  if (!g->handlerMode) {
    BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorPreroll(c, stream, time, rate, flags); });
    return 0;
  }
  // A missing time means preroll from 0.
  const int64_t at = time != nullptr ? *time : 0;
  // Only a preroll of the whole conductor is remembered for later handlers. A preroll of one
  // stream leaves the shared state as it was.
  if (stream == 0) {
    g->playState = kBaseRcvPrerollAsked;
    g->prerollTime = at;
    g->prerollRate = rate;
  }
  // The targets are listed before any call is made, because flushing or changing a mode may alter
  // the record list.
  std::vector<BaseRcvHandlerRef> refs;
  for (R* r = g->streams; r; r = r->next) {
    if (stream != 0 && r->streamId != stream) continue;
    if (r->handler != 0) refs.push_back({r->streamId, r->handler});
    if (stream != 0) break;
  }
  const SHPlayModeRecord record{at, rate};
  for (const auto& ref : refs) {
    // Queued data is dropped before the mode changes, so that media from the old position does not
    // run into the preroll.
    StreamHandlerFlush(ref.handler, kSHFlushDropQueued);
    R* r = BaseRcv_FindRecord(g, ref.streamId);
    // The flush was a call out, so the record is looked up again. It must still hold the same
    // handler before its mode is changed.
    if (r != nullptr && r->handler == ref.handler && r->playMode != kSHPlayPreroll)
      SetPlayMode(r, kSHPlayPreroll, &record);
  }
  return 0;
}

ComponentResult PlayModeWalk(G* g, uint32_t stream, uint32_t mode) {
  // Shared by start and stop. Handlers already in the wanted mode are left out, and an unknown
  // stream gives an empty list and therefore success.
  std::vector<BaseRcvHandlerRef> refs;
  for (R* r = g->streams; r; r = r->next) {
    if (stream != 0 && r->streamId != stream) continue;
    if (r->handler != 0 && r->playMode != mode) refs.push_back({r->streamId, r->handler});
    if (stream != 0) break;
  }
  for (const auto& ref : refs) {
    R* r = BaseRcv_FindRecord(g, ref.streamId);
    // An earlier call in this loop may have detached this handler or changed its mode, hence the
    // second check.
    if (r != nullptr && r->handler == ref.handler && r->playMode != mode) SetPlayMode(r, mode, nullptr);
  }
  return 0;
}

ComponentResult Base_Start(G* g, uint32_t stream, uint32_t flags) {
  if (!g->handlerMode) {
    // Child results are dropped here, so starting reports success in child mode whatever the
    // children answer.
    BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorStart(c, stream, flags); });
    return 0;
  }
  // Set before the walk, so a handler attached while it runs is started by Reattach. Starting a
  // single stream does not change the shared state.
  if (stream == 0) g->playState = kBaseRcvStartAsked;
  return PlayModeWalk(g, stream, kSHPlayPlaying);
}

ComponentResult Base_Stop(G* g, uint32_t stream, uint32_t flags) {
  if (!g->handlerMode) {
    BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorStop(c, stream, flags); });
    return 0;
  }
  // Stopping the whole conductor also keeps later handlers stopped, because Reattach sends no mode
  // in this state.
  if (stream == 0) g->playState = kBaseRcvStopped;
  return PlayModeWalk(g, stream, kSHPlayStopped);
}

ComponentResult Base_Idle(G* g, uint32_t stream, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  uint32_t out = 0;
  ComponentResult result = 0;
  if (g->handlerMode) {
    // Stream 0 idles through the display code, which works on the conductor as a whole. For a
    // single stream its handler is called directly, and a missing record or handler is passed
    // over.
    if (stream == 0) {
      result = BaseRcvDisplay_Idle(g, time, idleFlags, &out);
    } else if (R* r = BaseRcv_FindRecord(g, stream); r != nullptr && r->handler != 0) {
      StreamHandlerIdle(r->handler, time, idleFlags, &out);
    }
  }
  // Children are idled in handler mode too, and their flags are merged into the handlers' flags.
  // Their results are ignored.
  for (ComponentInstance c : BaseRcv_Children(g)) {
    // Starts at zero for each child, so a child that writes nothing adds no flags and cannot
    // repeat those of the one before.
    uint32_t local = 0;
    ConductorIdle(c, stream, time, idleFlags, &local);
    out |= local;
  }
  if (outFlags != nullptr) *outFlags = out;
  // The fan-out mapping decides only whether an error counts as success. An error that does count
  // is returned in its original form.
  return ConductorMapFanOutResult(result) == 0 ? 0 : result;
}

ComponentResult Base_SetRate(G* g, Fixed rate) {
  // Stored first, since Reattach reads it for handlers that are attached or reconfigured later.
  g->rate = rate;
  if (!g->handlerMode) return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetRate(c, rate); });
  // Child mode returns the children's result, while handler mode reports success even if a handler
  // refuses the rate.
  BaseRcv_SetHandlers(g, 0, [&](ComponentInstance h) { return StreamHandlerSetRate(h, rate); });
  return 0;
}

template <class Change>
void ChangeTimeInfo(G* g, Change&& change) {
  BaseRcv_SetHandlers(g, 0, [&](ComponentInstance h) {
    // Reading the whole structure before writing it back keeps the fields the caller does not
    // change. When the read fails, nothing is written, so no zeroed fields reach the handler.
    SHTimeInfo info{};
    const ComponentResult r = StreamHandlerGetTimeInfo(h, &info);
    if (r != 0) return r;
    change(&info);
    return StreamHandlerSetTimeInfo(h, &info);
  });
}

ComponentResult Base_SetTimeBase(G* g, ConductorTimeBase tb) {
  g->timeBase = tb;
  if (!g->handlerMode) return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetTimeBase(c, tb); });
  // Changes the time base only; the handler keeps its presentation scale.
  ChangeTimeInfo(g, [&](SHTimeInfo* i) { i->timeBase = reinterpret_cast<HostTimeBase>(tb); });
  return 0;
}
ComponentResult Base_GetTimeBase(G* g, ConductorTimeBase* out) {
  if (out != nullptr) *out = g->timeBase;
  return 0;
}
ComponentResult Base_SetTimeScale(G* g, uint32_t scale) {
  // Kept for children added later and for Attach, which writes it into each new handler's time
  // information.
  g->timeScale = scale;
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetTimeScale(c, scale); });
  ChangeTimeInfo(g, [&](SHTimeInfo* i) { i->presentationScale = scale; });
  return 0;
}
ComponentResult Base_GetTimeScale(G* g, uint32_t* out) {
  if (out != nullptr) *out = g->timeScale;
  return 0;
}

ComponentResult Base_NewStream(G* g, uint32_t id, FourCC type, void* data, uint32_t size, uint32_t flags) {
  // Only passes the request to the children. A record is made when kConductorNoteStreamNew comes
  // back through Base_ChildNotification.
  return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorNewStream(c, id, type, data, size, flags); });
}
ComponentResult Base_DisposeStream(G* g, uint32_t id, uint32_t flags) {
  // As with new streams, the record is removed by the note that reports the stream gone, not by
  // this call.
  return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorDisposeStream(c, id, flags); });
}
ComponentResult Base_SetFlags(G* g, uint32_t value, uint32_t mask) {
  // Bits inside the mask come from value and the others stay. Flags 1100 with value 0011 and mask
  // 0110 become 1010 in binary. The mode was worked out in Base_Initialize and does not change
  // here.
  g->flags = (g->flags & ~mask) | (value & mask);
  return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetFlags(c, value, mask); });
}
ComponentResult Base_GetFlags(G* g, uint32_t* out) {
  if (out != nullptr) *out = g->flags;
  return 0;
}

// ---- information -----------------------------------------------------------------------

ComponentResult Base_SetInfo(G* g, uint32_t stream, FourCC type, void* info) {
  // Media parameters for the whole conductor are copied into the globals in both modes and are not
  // forwarded. A null pointer changes nothing and still succeeds.
  if (stream == 0 && type == kBaseRcvInfoMedia) {
    if (info != nullptr) return MediaParams_Copy(static_cast<const MediaParams*>(info), &g->media);
    return 0;
  }
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetInfo(c, stream, type, info); });
  if (stream == 0 && type == kBaseRcvInfoPacketLog) {
    if (info == nullptr) return kErrParam;
    std::memcpy(&g->packetLog, info, sizeof g->packetLog);
    // From now on Attach gives the log to new handlers too, unless its tag says there is none.
    g->hasPacketLog = 1;
    BaseRcv_SetHandlers(g, 0, [&](ComponentInstance h) {
      LogRef copy = g->packetLog;
      // The callback receives only the handler, so the list is searched for the record that owns
      // it to find the stream id for the copy.
      for (R* r = g->streams; r; r = r->next)
        if (r->handler == h) copy.streamId = r->streamId;
      return StreamHandlerSetInfo(h, type, &copy);
    });
    return 0;
  }
  // An unknown stream is an error. A known one that has no handler yet is accepted, and the
  // information is not kept for later.
  if (stream != 0) {
    R* r = BaseRcv_FindRecord(g, stream);
    if (r == nullptr) return kErrParam;
    if (r->handler == 0) return 0;
  }
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return StreamHandlerSetInfo(h, type, info); });
}

ComponentResult Base_GetInfo(G* g, uint32_t stream, FourCC type, void* info) {
  if (!g->handlerMode) {
    // In child mode one answer is enough for success. Children that do not support the request are
    // passed over, while any other error ends the search even after an earlier answer.
    bool answered = false;
    for (ComponentInstance c : BaseRcv_Children(g)) {
      const ComponentResult r = ConductorGetInfo(c, stream, type, info);
      if (r == 0) {
        answered = true;
        // A single stream needs one answer. For stream 0 the remaining children are asked too, and
        // each may write over the same buffer.
        if (stream != 0) break;
      } else if (!ConductorIsUnsupportedResult(r)) {
        return r;
      }
    }
    return answered ? 0 : kErrStreamUnsupported;
  }
  if (stream == 0 && type == kBaseRcvInfoBounds) {
    // With no streams this succeeds and leaves info untouched, so a caller should set its bounds
    // beforehand.
    if (g->streams == nullptr) return 0;
    if (!g->boundsValid || info == nullptr) return kErrStreamUnsupported;
    std::memcpy(info, &g->bounds, sizeof g->bounds);
    return 0;
  }
  if (stream == 0 && type == kBaseRcvInfoComposite)
    return BaseRcvDisplay_CompositePicture(g, static_cast<OffscreenState**>(info));
  // Other requests go to the handlers in list order, and the first one that succeeds supplies the
  // answer.
  std::vector<BaseRcvHandlerRef> refs;
  ComponentResult result = 0;
  if (!BaseRcv_SelectHandlers(g, stream, &refs, &result)) return kErrStreamUnsupported;
  for (const auto& r : refs)
    if (StreamHandlerGetInfo(r.handler, type, info) == 0) return 0;
  return kErrStreamUnsupported;
}

ComponentResult Base_HasCharacteristic(G* g, uint32_t stream, FourCC characteristic, uint8_t* out) {
  // Written first, so the answer is no on each path that does not find the characteristic.
  if (out != nullptr) *out = 0;
  if (!g->handlerMode) {
    for (ComponentInstance c : BaseRcv_Children(g)) {
      uint8_t has = 0;
      // A child that fails counts as not having it. The search ends at the first yes.
      if (ConductorHasCharacteristic(c, stream, characteristic, &has) == 0 && has != 0) {
        if (out != nullptr) *out = 1;
        break;
      }
    }
    return 0;
  }
  std::vector<BaseRcvHandlerRef> refs;
  ComponentResult result = 0;
  // A stream without a handler is reported as kBaseRcvErrNoPicture here; an unknown stream keeps
  // its own error.
  if (!BaseRcv_SelectHandlers(g, stream, &refs, &result))
    return result == kBaseRcvErrNoHandler ? kBaseRcvErrNoPicture : result;
  for (const auto& r : refs) {
    if (shcall::Has(r.handler, characteristic)) {
      if (out != nullptr) *out = 1;
      break;
    }
  }
  return 0;
}

ComponentResult Base_Teardown(G* g, uint32_t flags) {
  if (!g->handlerMode) return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorTeardown(c, flags); });
  // In handler mode teardown asks each handler to give up its clock. Their answers do not affect
  // the result.
  BaseRcv_SetHandlers(g, 0, [&](ComponentInstance h) {
    return StreamHandlerSetInfo(h, shcall::kInfoGiveUpClock, nullptr);
  });
  return 0;
}

// ---- per-stream values -------------------------------------------------------------------

template <class Value, class SetCall>
ComponentResult SetByte(G* g, uint32_t stream, uint8_t value, Value* stored, SetCall&& set) {
  // set serves both modes, and its flag tells it whether it holds a child conductor or a stream
  // handler, which take different calls.
  if (!g->handlerMode) return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return set(c, true); });
  // Only the value for the whole conductor is stored. A value for one stream lives in its handler.
  if (stream == 0) *stored = value;
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return set(h, false); });
}

ComponentResult Base_SetEnable(G* g, uint32_t stream, uint8_t enable) {
  return SetByte(g, stream, enable, &g->enable, [&](ComponentInstance ci, bool child) {
    return child ? ConductorSetEnable(ci, stream, enable) : StreamHandlerSetEnable(ci, enable);
  });
}
ComponentResult Base_GetEnable(G* g, uint32_t stream, uint8_t* out) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetEnable(c, stream, out); });
  // Supplies two ways to answer: from the stored value, or by asking a handler.
  return BaseRcv_GetPattern(
      g, stream, [&] { if (out) *out = g->enable; }, [&](ComponentInstance h) { return shcall::GetEnable(h, out); });
}
ComponentResult Base_SetPresenting(G* g, uint32_t stream, uint8_t presenting) {
  return SetByte(g, stream, presenting, &g->presenting, [&](ComponentInstance ci, bool child) {
    return child ? ConductorSetPresenting(ci, stream, presenting) : shcall::SetPresenting(ci, presenting);
  });
}
ComponentResult Base_GetPresenting(G* g, uint32_t stream, uint8_t* out) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetPresenting(c, stream, out); });
  return BaseRcv_GetPattern(
      g, stream, [&] { if (out) *out = g->presenting; },
      [&](ComponentInstance h) { return shcall::GetPresenting(h, out); });
}

ComponentResult Base_GetStreamCount(G* g, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  // Our own records win. Children are counted only when there are none.
  if (g->streamCount != 0) {
    *out = g->streamCount;
    return 0;
  }
  uint32_t sum = 0;
  ComponentResult result = 0;
  for (ComponentInstance c : BaseRcv_Children(g)) {
    uint32_t n = 0;
    result = ConductorGetStreamCount(c, &n);
    // A child that fails to answer adds nothing to the sum.
    if (result == 0) sum += n;
  }
  *out = sum;
  return result;
}

ComponentResult Base_GetIndStream(G* g, uint32_t index, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  // Positions count from 1, newest first. After streams 10 and then 20 are added, position 1 gives
  // 20.
  if (g->streams != nullptr) {
    uint32_t i = 1;
    for (R* r = g->streams; r; r = r->next, ++i) {
      if (i == index) {
        *out = r->streamId;
        return 0;
      }
    }
    return kErrStreamBadData;
  }
  // Turns a position across all children into one within a single child. With children of 2 and 3
  // streams, position 4 leaves 2 after the first child and becomes position 2 of the second.
  uint32_t remaining = index;
  for (ComponentInstance c : BaseRcv_Children(g)) {
    uint32_t n = 0;
    if (ConductorGetStreamCount(c, &n) != 0) continue;
    if (remaining >= 1 && remaining <= n) return ConductorGetIndStream(c, remaining, out);
    // Subtracts at most what is left, so the unsigned value cannot wrap. Position 0 stays 0,
    // matches no child and ends in kErrStreamBadData.
    remaining -= n < remaining ? n : remaining;
  }
  return kErrStreamBadData;
}

ComponentResult Base_GetStreamHandler(G* g, uint32_t stream, ComponentInstance* out) {
  if (out == nullptr) return kErrParam;
  if (g->handlerMode) {
    // A stream known here but without a handler yet succeeds with 0. Only a stream with no record
    // is looked for among the children.
    if (R* r = BaseRcv_FindRecord(g, stream)) {
      *out = r->handler;
      return 0;
    }
  }
  return BaseRcv_GetChildren(g, kErrStreamBadData,
                             [&](ComponentInstance c) { return ConductorGetStreamHandler(c, stream, out); }) == 0
             ? 0
             : kErrStreamBadData;
}

ComponentResult Base_SetStreamFlags(G* g, uint32_t stream, uint32_t value, uint32_t mask) {
  // Merged before anything is forwarded, so handlers and children added later start from the new
  // flags.
  g->streamFlags = (g->streamFlags & ~mask) | (value & mask);
  const ComponentResult childResult =
      BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetStreamFlags(c, stream, value, mask); });
  if (!g->handlerMode) return childResult;
  std::vector<BaseRcvHandlerRef> refs;
  ComponentResult result = childResult;
  // When no handler can be selected, the selection error takes the place of the children's result.
  if (!BaseRcv_SelectHandlers(g, stream, &refs, &result)) return result;
  for (const auto& r : refs) StreamHandlerSetOptionFlags(r.handler, value, mask);
  return childResult;
}

ComponentResult Base_GetStreamFlags(G* g, uint32_t stream, uint32_t* out) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, kErrParam, [&](ComponentInstance c) { return ConductorGetStreamFlags(c, stream, out); });
  return BaseRcv_GetPattern(
      g, stream, [&] { if (out) *out = g->streamFlags; },
      [&](ComponentInstance h) { return shcall::GetOptionFlags(h, out); });
}

ComponentResult Base_SetTimeRange(G* g, uint32_t stream, const int64_t* first, const int64_t* second) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(g, [&](ComponentInstance c) { return ConductorSetTimeRange(c, stream, first, second); });
  if (stream == 0) {
    // A null end leaves the stored one as it is, so either end can be changed alone. Attach sends
    // both to new handlers.
    if (first != nullptr) g->rangeFirst = *first;
    if (second != nullptr) g->rangeSecond = *second;
  }
  return BaseRcv_SetHandlers(g, stream, [&](ComponentInstance h) { return shcall::SetTimeRange(h, first, second); });
}

ComponentResult Base_GetTimeRange(G* g, uint32_t stream, int64_t* first, int64_t* second) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) { return ConductorGetTimeRange(c, stream, first, second); });
  return BaseRcv_GetPattern(
      g, stream,
      [&] {
        if (first) *first = g->rangeFirst;
        if (second) *second = g->rangeSecond;
      },
      [](ComponentInstance) { return ComponentResult(0); });
}

ComponentResult Base_ConductorGetPropertyInfo(G* g, uint32_t stream, FourCC propClass, FourCC id, FourCC* type,
                                              uint32_t* size, uint32_t* flags) {
  if (g->handlerMode) {
    // A stream with a record is answered by its handler alone. Without a record the children are
    // asked, even in handler mode.
    if (R* r = BaseRcv_FindRecord(g, stream)) {
      if (r->handler == 0) return kBaseRcvErrNoPropertyInfo;
      return shcall::GetPropertyInfo(r->handler, propClass, id, type, size, flags);
    }
  }
  return BaseRcv_GetChildren(g, kBaseRcvErrNoPropertyInfo, [&](ComponentInstance c) {
    return ConductorGetPropertyInfo(c, stream, propClass, id, type, size, flags);
  });
}

ComponentResult Base_ConductorGetProperty(G* g, uint32_t stream, FourCC propClass, FourCC id, uint32_t size,
                                          void* value, uint32_t* outSize) {
  if (!g->handlerMode)
    return BaseRcv_GetChildren(g, 0, [&](ComponentInstance c) {
      return ConductorGetProperty(c, stream, propClass, id, size, value, outSize);
    });
  R* r = BaseRcv_FindRecord(g, stream);
  // Reading a property needs one particular handler, so an unknown stream and a stream still
  // without a handler are both refused.
  if (r == nullptr || r->handler == 0) return kErrParam;
  return shcall::GetProperty(r->handler, propClass, id, size, value, outSize);
}

ComponentResult Base_ConductorSetProperty(G* g, uint32_t stream, FourCC propClass, FourCC id, uint32_t size,
                                          const void* value) {
  if (!g->handlerMode)
    return BaseRcv_SetChildren(
        g, [&](ComponentInstance c) { return ConductorSetProperty(c, stream, propClass, id, size, value); });
  return BaseRcv_SetHandlers(
      g, stream, [&](ComponentInstance h) { return shcall::SetProperty(h, propClass, id, size, value); });
}

// ---- the table ---------------------------------------------------------------------------

constexpr auto kBaseRows = [] {
  // Each row ties a selector to the routine that serves it. A routine added above is reached
  // through dispatch only once it has a row here.
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Base_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Base_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Base_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Base_Target, 0x3F0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(Base_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(Base_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentSetPropertySelect, LMS_ROUTINE(Base_SetProperty, 0xFFF0)},
      SelectorRow{kConductorChildNotificationSelect, LMS_ROUTINE(Base_ChildNotification, 0xFFF0)},
      SelectorRow{kConductorAddChildSelect, LMS_ROUTINE(Base_AddChild, 0x3F0)},
      SelectorRow{kConductorRemoveChildSelect, LMS_ROUTINE(Base_RemoveChild, 0x3F0)},
      SelectorRow{kConductorGetIndChildSelect, LMS_ROUTINE(Base_GetIndChild, 0xFF0)},
      SelectorRow{kConductorInitializeSelect, LMS_ROUTINE(Base_Initialize, 0x3F0)},
      SelectorRow{kConductorSetNotificationProcSelect, LMS_ROUTINE(Base_SetNotificationProc, 0xFF0)},
      SelectorRow{kConductorGetNotificationProcSelect, LMS_ROUTINE(Base_GetNotificationProc, 0xFF0)},
      SelectorRow{kConductorPreviewSelect, LMS_ROUTINE(Base_Preview, 0xFFF0)},
      SelectorRow{kConductorPrerollSelect, LMS_ROUTINE(Base_Preroll, 0xFFF0)},
      SelectorRow{kConductorStartSelect, LMS_ROUTINE(Base_Start, 0xFF0)},
      SelectorRow{kConductorStopSelect, LMS_ROUTINE(Base_Stop, 0xFF0)},
      SelectorRow{kConductorIdleSelect, LMS_ROUTINE(Base_Idle, 0xFFF0)},
      SelectorRow{kConductorSetRateSelect, LMS_ROUTINE(Base_SetRate, 0x3F0)},
      SelectorRow{kConductorSetTimeBaseSelect, LMS_ROUTINE(Base_SetTimeBase, 0x3F0)},
      SelectorRow{kConductorGetTimeBaseSelect, LMS_ROUTINE(Base_GetTimeBase, 0x3F0)},
      SelectorRow{kConductorSetTimeScaleSelect, LMS_ROUTINE(Base_SetTimeScale, 0x3F0)},
      SelectorRow{kConductorGetTimeScaleSelect, LMS_ROUTINE(Base_GetTimeScale, 0x3F0)},
      SelectorRow{kConductorNewStreamSelect, LMS_ROUTINE(Base_NewStream, 0x3FFF0)},
      SelectorRow{kConductorDisposeStreamSelect, LMS_ROUTINE(Base_DisposeStream, 0xFF0)},
      SelectorRow{kConductorSetFlagsSelect, LMS_ROUTINE(Base_SetFlags, 0xFF0)},
      SelectorRow{kConductorGetFlagsSelect, LMS_ROUTINE(Base_GetFlags, 0x3F0)},
      SelectorRow{kConductorSetInfoSelect, LMS_ROUTINE(Base_SetInfo, 0x3FF0)},
      SelectorRow{kConductorGetInfoSelect, LMS_ROUTINE(Base_GetInfo, 0x3FF0)},
      SelectorRow{kConductorHasCharacteristicSelect, LMS_ROUTINE(Base_HasCharacteristic, 0x3FF0)},
      SelectorRow{kConductorTeardownSelect, LMS_ROUTINE(Base_Teardown, 0x3F0)},
      SelectorRow{kConductorInvalidateSelect, LMS_ROUTINE(BaseRcv_Invalidate, 0x3F0)},
      SelectorRow{kConductorGetPictureSelect, LMS_ROUTINE(BaseRcv_GetPicture, 0xFF0)},
      SelectorRow{kConductorSetEnableSelect, LMS_ROUTINE(Base_SetEnable, 0x7F0)},
      SelectorRow{kConductorGetEnableSelect, LMS_ROUTINE(Base_GetEnable, 0xFF0)},
      SelectorRow{kConductorSetPresentingSelect, LMS_ROUTINE(Base_SetPresenting, 0x7F0)},
      SelectorRow{kConductorGetPresentingSelect, LMS_ROUTINE(Base_GetPresenting, 0xFF0)},
      SelectorRow{kConductorGetStreamCountSelect, LMS_ROUTINE(Base_GetStreamCount, 0x3F0)},
      SelectorRow{kConductorGetIndStreamSelect, LMS_ROUTINE(Base_GetIndStream, 0xFF0)},
      SelectorRow{kConductorGetStreamHandlerSelect, LMS_ROUTINE(Base_GetStreamHandler, 0xFF0)},
      SelectorRow{kConductorSetStreamFlagsSelect, LMS_ROUTINE(Base_SetStreamFlags, 0x3FF0)},
      SelectorRow{kConductorGetStreamFlagsSelect, LMS_ROUTINE(Base_GetStreamFlags, 0xFF0)},
      SelectorRow{kConductorSetTimeRangeSelect, LMS_ROUTINE(Base_SetTimeRange, 0x3FF0)},
      SelectorRow{kConductorGetTimeRangeSelect, LMS_ROUTINE(Base_GetTimeRange, 0x3FF0)},
      SelectorRow{kConductorGetPropertyInfoSelect, LMS_ROUTINE(Base_ConductorGetPropertyInfo, 0xFFFF0)},
      SelectorRow{kConductorGetPropertySelect, LMS_ROUTINE(Base_ConductorGetProperty, 0xFFFF0)},
      SelectorRow{kConductorSetPropertySelect, LMS_ROUTINE(Base_ConductorSetProperty, 0x3FFF0)},
      SelectorRow{kConductorSetPortSelect, LMS_ROUTINE(BaseRcv_SetPort, 0x3FF0)},
      SelectorRow{kConductorGetPortSelect, LMS_ROUTINE(BaseRcv_GetPort, 0x3FF0)},
      SelectorRow{kConductorSetClipSelect, LMS_ROUTINE(BaseRcv_SetClip, 0xFF0)},
      SelectorRow{kConductorGetClipSelect, LMS_ROUTINE(BaseRcv_GetClip, 0xFF0)},
      SelectorRow{kConductorSetMatrixSelect, LMS_ROUTINE(BaseRcv_SetMatrix, 0xFF0)},
      SelectorRow{kConductorGetMatrixSelect, LMS_ROUTINE(BaseRcv_GetMatrix, 0xFF0)},
      SelectorRow{kConductorSetDimensionsSelect, LMS_ROUTINE(BaseRcv_SetDimensions, 0x3FF0)},
      SelectorRow{kConductorGetDimensionsSelect, LMS_ROUTINE(BaseRcv_GetDimensions, 0x3FF0)},
      SelectorRow{kConductorSetGraphicsModeSelect, LMS_ROUTINE(BaseRcv_SetGraphicsMode, 0x3BF0)},
      SelectorRow{kConductorGetGraphicsModeSelect, LMS_ROUTINE(BaseRcv_GetGraphicsMode, 0x3FF0)},
      SelectorRow{kConductorSetDrawTargetSelect, LMS_ROUTINE(BaseRcv_SetDrawTarget, 0xFF0)},
      SelectorRow{kConductorGetDrawTargetSelect, LMS_ROUTINE(BaseRcv_GetDrawTarget, 0xFF0)},
      SelectorRow{kConductorSetVolumesSelect, LMS_ROUTINE(BaseRcv_SetVolumes, 0x2BF0)},
      SelectorRow{kConductorGetVolumesSelect, LMS_ROUTINE(BaseRcv_GetVolumes, 0x3FF0)},
  };
};
// constexpr makes this table at compile time, so it needs no set-up before the first call.
constexpr auto kBaseTable = MakeSelectorTable<13>(kBaseRows);

}  // namespace

BaseRcvStreamRecord* BaseRcv_FindRecord(BaseRcvConductorGlobals* g, uint32_t streamId) {
  // Accepts null globals and then finds nothing. The pointer returned is good only until a call
  // out, which may free the record.
  for (BaseRcvStreamRecord* r = g ? g->streams : nullptr; r; r = r->next)
    if (r->streamId == streamId) return r;
  return nullptr;
}

bool BaseRcv_SelectHandlers(BaseRcvConductorGlobals* g, uint32_t stream, std::vector<BaseRcvHandlerRef>* out,
                            ComponentResult* result) {
  // Old entries are dropped first, so after a failure the list is empty. result is written only on
  // failure, and callers set it beforehand.
  out->clear();
  // Stream 0 stands for each record that has a handler. An empty list is still a success here,
  // unlike a single stream that cannot be found.
  if (stream == 0) {
    for (BaseRcvStreamRecord* r = g->streams; r; r = r->next)
      if (r->handler != 0) out->push_back({r->streamId, r->handler});
    return true;
  }
  BaseRcvStreamRecord* r = BaseRcv_FindRecord(g, stream);
  if (r == nullptr) {
    *result = kErrParam;
    return false;
  }
  // Kept apart from the unknown stream above, because callers such as Base_HasCharacteristic treat
  // the two differently.
  if (r->handler == 0) {
    *result = kBaseRcvErrNoHandler;
    return false;
  }
  out->push_back({r->streamId, r->handler});
  return true;
}

std::vector<ComponentInstance> BaseRcv_Children(const BaseRcvConductorGlobals* g) {
  // Returns a copy, so callers can go on looping when a child call adds or removes children. An
  // instance in it may have left the array by the time it is used.
  std::vector<ComponentInstance> out;
  for (uint32_t i = 1; i <= g->children.count; ++i) {
    ComponentInstance c = 0;
    if (DynArray_GetElement(&g->children, i, &c)) out.push_back(c);
  }
  return out;
}

// Exported under its plain C name so that it can be found by symbol. It only joins the table to
// the shared dispatcher, which receives the parameters and the instance storage.
extern "C" __attribute__((visibility("default"))) ComponentResult BaseRcvConductor_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kBaseTable.view(), ComponentKind::Base, p, storage);
}
