// The presentation API: lookups, keep-and-mirror for stream 0, forwards to
// the conductor, the play-state calls and Stop.
#include "core/pres_api.h"

#include "core/library.h"
#include "core/pres_notify.h"
#include "core/presenter.h"
#include "core/view_status.h"
#include "core/wait_policy.h"

namespace {

constexpr FourCC kInfoEditList = FCC("elst");
constexpr FourCC kInfoWaitPolicy = FCC("smod");
constexpr FourCC kInfoDescription = FCC("iatm");
constexpr FourCC kInfoStatusText = FCC("sttx");
constexpr FourCC kStatusSetOne = FCC("set1");
// Bit 22, 0x400000. LMSPresSetStreamFlags also applies it to the view's kPresenterFlvd flag.
constexpr uint32_t kStreamFlagNoView = 1u << 22;

// A lookup's result: the held record, or the error.
struct Found {
  // Stays empty when err is set, so err has to be checked before -> is used.
  LMSPresHold hold;
  LMSErr err = kErrNone;
  LMSPresentationRecord* operator->() const { return hold.get(); }
};

// find (p), optionally with the conductor required.
void Find(Found& f, uint32_t id, bool conductorRequired) {
  // An unknown id gives kErrParam, while a known presentation without a conductor gives
  // kErrStreamState, so callers can tell the two apart.
  LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) {
    f.err = kErrParam;
    return;
  }
  if (conductorRequired && p->conductor == 0) {
    f.err = kErrStreamState;
    return;
  }
  f.hold.Reset(p);
}

// resolve (p, s).
void Resolve(Found& f, uint32_t id, uint32_t stream) {
  // With id 0 the stream alone picks the presentation, and no conductor is demanded at this point;
  // CallConductor makes that check later. With a nonzero id the conductor is required at once.
  if (id == 0) {
    LMSPresentationRecord* p = LMSPresFindByStream(stream);
    if (p == nullptr) {
      f.err = kErrParam;
      return;
    }
    f.hold.Reset(p);
    return;
  }
  Find(f, id, true);
  // Stream 0 stands for the whole presentation and needs no membership check. Another stream must
  // be in this presentation's list, where index 0 means not found; otherwise the hold is dropped
  // again, so an error never comes with a record.
  if (f.err == kErrNone && stream != 0 && LMSPresStreamIndex(f.hold.get(), stream) == 0) {
    f.hold.Reset();
    f.err = kErrParam;
  }
}

// Passes the call to the presentation's conductor. A presentation found
// by its stream may have none: the call then answers -5401.
template <class Call>
LMSErr CallConductor(const LMSPresentationRecord* p, Call&& call) {
  if (p->conductor == 0) return kErrStreamState;
  return LMSErr(call(p->conductor));
}

template <class Call>
LMSErr Forward(uint32_t id, uint32_t stream, Call&& call) {
  // f lives until the return, so the record stays held while the conductor runs.
  Found f;
  Resolve(f, id, stream);
  if (f.err != kErrNone) return f.err;
  return CallConductor(f.hold.get(), call);
}

// Keep and mirror: keep(p) stores the value, mirror(view) gives it to the
// view, then the call is forwarded (also for stream 0).
template <class Keep, class Mirror, class Call>
LMSErr KeepMirrorForward(uint32_t id, uint32_t stream, Keep&& keep, Mirror&& mirror, Call&& call) {
  Found f;
  Resolve(f, id, stream);
  if (f.err != kErrNone) return f.err;
  if (stream == 0) {
    // A failed keep ends the call before the view or the conductor hears of the value, so neither
    // takes a setting the record could not store. Once kept, the value stays in the record even if
    // the conductor then refuses it; the caller still gets the conductor's error.
    const LMSErr err = keep(f.hold.get());
    if (err != kErrNone) return err;
    if (f->view != 0 && f->mirror) mirror(f->view);
  }
  // The keep and mirror steps call out of this file, and the presentation may be gone afterwards.
  // The record is not touched again in that case, and the call counts as done.
  if (!f.hold.alive()) return kErrNone;
  return CallConductor(f.hold.get(), call);
}

// Keep: stream 0 answers from the presentation; other streams forward.
template <class Answer, class Call>
LMSErr KeepOrForward(uint32_t id, uint32_t stream, Answer&& answer, Call&& call) {
  Found f;
  Resolve(f, id, stream);
  if (f.err != kErrNone) return f.err;
  // The answer for stream 0 is the value last kept in the record, without asking the conductor. It
  // can therefore differ from what the conductor uses if that refused the value.
  if (stream == 0) {
    answer(f.hold.get());
    return kErrNone;
  }
  return CallConductor(f.hold.get(), call);
}

// The play-state calls: allowed states, the state set, the call, and the
// failure path that reports through the view and the client.
template <class Call>
LMSErr PlayStateCall(uint32_t id, uint32_t stream, uint32_t state, FourCC note, Call&& call) {
  // Uses LMSPresFind rather than Find because a missing conductor must not return early here: it
  // has to go through the failure path below, so that the view and the client hear of it.
  LMSPresHold p(LMSPresFind(id));
  if (!p) return kErrParam;
  const uint32_t before = p->playState;
  LMSErr err = kErrNone;
  // Idle and prerolled accept each of the three calls. A running preview can be replaced by a
  // preroll or a start, but not by another preview: a second preview gives kErrStreamState, leaves
  // the state at previewing and reaches the client as a failed note.
  const bool allowed = before == kPresIdle || before == kPresPrerolled ||
                       (before == kPresPreviewing && state != kPresPreviewing);
  if (p->conductor == 0 || !allowed) {
    err = kErrStreamState;
  } else {
    if (state == kPresStartRequested) LMSPresArmDuration(p.get());
    // The new state is set before the conductor is called, so code that runs during the call
    // already sees it. The old value in before is what the failure path puts back.
    p->playState = state;
    if (state != kPresPreviewing && p->view != 0) LMSPresenterPrepareWaitMovie(p->view);
    err = LMSErr(call(p->conductor));
  }
  if (!p.alive()) return kErrNone;
  if (err != kErrNone) {
    // Only an unknown id is returned as an error. Once the presentation is found, a failure goes
    // to the view and to the client's notification, and the caller gets kErrNone, so callers must
    // watch the notification to learn the outcome.
    p->playState = before;
    if (p->view != 0) LMSPresenterSetError(p->view, err, nullptr);
    LMSPresNotifyClient(p.get(), err, note, ConductorStreamIdParam(stream));
    return kErrNone;
  }
  // Starts the instant-on wait only after the conductor has accepted the preroll. The clock
  // reading marks the start of the wait, and waitFinished is cleared so that an earlier wait does
  // not count for this one.
  if (state == kPresPrerolling && p->waitTime != nullptr && p->waitTime->kind == kWaitKindInstantOn) {
    p->waitStart = HostMicrosecondClock();
    p->waiting = 1;
    p->capArmed = 1;
    p->waitFinished = 0;
  }
  return kErrNone;
}

}  // namespace

ComponentInstance LMSPresGetConductor(uint32_t p) {
  const LMSPresentationRecord* r = LMSPresFind(p);
  return r != nullptr ? r->conductor : 0;
}

uint32_t LMSPresFindByConductor(ComponentInstance conductor) {
  // Presentations without a conductor hold 0, so searching for 0 would match the first of those
  // instead of finding nothing.
  if (conductor == 0) return 0;
  for (const LMSPresentationRecord* r = *LMSGetPresentationList(); r != nullptr; r = r->next)
    if (r->conductor == conductor) return r->id;
  return 0;
}

LMSErr LMSPresInvalidate(uint32_t id, HostRgnHandle region) {
  Found f;
  Find(f, id, false);
  if (f.err != kErrNone) return f.err;
  ComponentResult r = 0;
  // The conductor is optional here, as a presentation may have only a view. The view is
  // invalidated even when the conductor reports an error, and only the conductor's result is
  // returned.
  if (f->conductor != 0) r = ConductorMapFanOutResult(ConductorInvalidate(f->conductor, region));
  if (f.hold.alive() && f->view != 0) LMSPresenterInvalidate(f->view, region);
  return LMSErr(r);
}

LMSErr LMSPresSetFlags(uint32_t id, uint32_t value, uint32_t mask) {
  Found f;
  Find(f, id, true);
  if (f.err != kErrNone) return f.err;
  // Changes only the bits in mask. With flags 0110, value 0001 and mask 0011, the upper two bits
  // stay 01 and the lower two become 01, giving 0101. The conductor is told after the store, so it
  // can read the new flags.
  f->flags = (f->flags & ~mask) | (value & mask);
  ConductorFlagsChanged(f->conductor, 0);
  return kErrNone;
}

LMSErr LMSPresGetFlags(uint32_t id, uint32_t* outFlags) {
  Found f;
  Find(f, id, true);
  // The output is written only on success; after an error the caller's variable keeps its old
  // value. The time base, time scale and rate getters work the same way.
  if (f.err == kErrNone && outFlags != nullptr) *outFlags = f->flags;
  return f.err;
}

LMSErr LMSPresGetTimeBase(uint32_t id, HostTimeBase* outTimeBase) {
  Found f;
  Find(f, id, true);
  if (f.err == kErrNone && outTimeBase != nullptr) *outTimeBase = f->timeBase;
  return f.err;
}

LMSErr LMSPresGetTimeScale(uint32_t id, uint32_t* outScale) {
  Found f;
  Find(f, id, true);
  if (f.err == kErrNone && outScale != nullptr) *outScale = f->timeScale;
  return f.err;
}

LMSErr LMSPresSetInfo(uint32_t id, uint32_t s, FourCC selector, void* value) {
  Found f;
  Resolve(f, id, s);
  if (f.err != kErrNone) return f.err;
  // The duplicate is made before the old list is freed, so a failed copy leaves the record as it
  // was. A null value clears the list. The caller keeps its own handle, and the view is given the
  // record's copy.
  if (selector == kInfoEditList) {
    Handle copy = nullptr;
    if (value != nullptr) {
      const LMSErr err = HostDuplicateHandle(static_cast<Handle>(value), &copy);
      if (err != kErrNone) return err;
    }
    if (f->editList != nullptr) HostFreeHandle(f->editList);
    f->editList = copy;
    if (f->view != 0) LMSPresenterSetEditList(f->view, copy);
  } else if (selector == kInfoWaitPolicy && value != nullptr) {
    // value points to a variable that holds the record pointer. A null pointer in that variable
    // clears the policy, whereas a null value skips this branch and is only forwarded. The new
    // record is retained before the old one is released, and setting the same record again changes
    // no counts.
    WaitTimeRecord* given = *static_cast<WaitTimeRecord**>(value);
    if (given != f->waitTime) {
      if (given != nullptr) WaitTimeRecord_Retain(given);
      if (f->waitTime != nullptr) WaitTimeRecord_Release(f->waitTime);
      f->waitTime = given;
    }
  }
  if (!f.hold.alive()) return kErrNone;
  return CallConductor(f.hold.get(), [&](ComponentInstance c) { return ConductorSetInfo(c, s, selector, value); });
}

LMSErr LMSPresGetInfo(uint32_t id, uint32_t s, FourCC selector, void* out) {
  Found f;
  Resolve(f, id, s);
  if (f.err != kErrNone) return f.err;
  if (selector == kInfoDescription) {
    if (out == nullptr) return kErrParam;
    // The caller receives a duplicate of its own, or null with kErrNone when the presentation has
    // no description. The answer is the same for each stream, since s is not looked at here.
    Handle copy = nullptr;
    if (f->description != nullptr) {
      const LMSErr err = HostDuplicateHandle(f->description, &copy);
      if (err != kErrNone) return err;
    }
    *static_cast<Handle*>(out) = copy;
    return kErrNone;
  }
  // Unlike the description, this hands out the record's own handle. The next edit list set through
  // LMSPresSetInfo frees it, so a caller must neither dispose it nor keep it.
  if (selector == kInfoEditList) {
    if (s != 0 || out == nullptr) return kErrParam;
    *static_cast<Handle*>(out) = f->editList;
    return kErrNone;
  }
  // These two selectors are answered by the view alone, so without a view they are unsupported
  // even when a conductor exists.
  if (selector == FCC("mstd") || selector == FCC("nstd")) {
    if (f->view == 0) return kErrStreamUnsupported;
    return LMSPresenterGetInfo(f->view, selector, out);
  }
  return CallConductor(f.hold.get(), [&](ComponentInstance c) { return ConductorGetInfo(c, s, selector, out); });
}

LMSErr LMSPresHasCharacteristic(uint32_t id, uint32_t s, FourCC characteristic, uint8_t* outHas) {
  Found f;
  Find(f, id, true);
  if (f.err != kErrNone) return f.err;
  // Goes through Find, not Resolve, so s is passed on as given and the conductor judges it.
  return LMSErr(ConductorHasCharacteristic(f->conductor, s, characteristic, outHas));
}

LMSErr LMSPresSetNotificationProc(uint32_t id, LMSPresNotificationProc proc, uintptr_t refcon) {
  // No conductor is needed, so a client can register before one exists. The procedure and its
  // refcon are replaced together.
  LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return kErrParam;
  p->proc = proc;
  p->refcon = refcon;
  return kErrNone;
}

LMSErr LMSPresGetNotificationProc(uint32_t id, LMSPresNotificationProc* outProc, uintptr_t* outRefcon) {
  const LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return kErrParam;
  if (outProc != nullptr) *outProc = p->proc;
  if (outRefcon != nullptr) *outRefcon = p->refcon;
  return kErrNone;
}

LMSErr LMSPresPreview(uint32_t p, uint32_t s, const int64_t* time, Fixed rate, uint32_t flags) {
  return PlayStateCall(p, s, kPresPreviewing, kConductorNotePreviewed,
                       [&](ComponentInstance c) { return ConductorPreview(c, s, time, rate, flags); });
}

LMSErr LMSPresPreroll(uint32_t p, uint32_t s, const int64_t* time, Fixed rate, uint32_t flags) {
  return PlayStateCall(p, s, kPresPrerolling, kConductorNotePrerolled,
                       [&](ComponentInstance c) { return ConductorPreroll(c, s, time, rate, flags); });
}

LMSErr LMSPresPreroll32(uint32_t p, uint32_t s, uint32_t time, Fixed rate, uint32_t flags) {
  // The time is widened as unsigned: 0xFFFFFFFF becomes 4294967295, not -1. The pointer to the
  // local is good only during the call.
  const int64_t wide = int64_t(uint64_t(time));
  return LMSPresPreroll(p, s, &wide, rate, flags);
}

LMSErr LMSPresStart(uint32_t p, uint32_t s, uint32_t flags) {
  return PlayStateCall(p, s, kPresStartRequested, kConductorNoteStarted,
                       [&](ComponentInstance c) { return ConductorStart(c, s, flags); });
}

LMSErr LMSPresSetTime(uint32_t id, const int64_t* time) {
  Found f;
  Find(f, id, true);
  if (f.err != kErrNone) return f.err;
  if (time == nullptr) return kErrParam;
  // The time is counted in the presentation's own time scale: at scale 600, a value of 1200 means
  // two seconds.
  const HostTimeRecord t{*time, HostTimeScale(f->timeScale), f->timeBase};
  // A time before zero first moves the start of the time base to the same point, and only then is
  // the time set. A value of -300 therefore becomes both the start and the current time.
  if (*time < 0) HostTimeBaseSetStartTime(f->timeBase, &t);
  HostTimeBaseSetTime(f->timeBase, &t);
  return kErrNone;
}

LMSErr LMSPresSetTime32(uint32_t p, uint32_t time) {
  // Widened as unsigned, so this variant never reaches the negative-time branch of LMSPresSetTime.
  const int64_t wide = int64_t(uint64_t(time));
  return LMSPresSetTime(p, &wide);
}

LMSErr LMSPresStop(uint32_t id, uint32_t s, uint32_t flags) {
  Found f;
  Find(f, id, true);
  if (f.err != kErrNone) return f.err;
  if (s == 0) {
    f->playState = kPresIdle;
    // The rate is zeroed before the conductor's stop, except when kPresFlagSend is set and bit 0
    // of flags is clear. With kPresFlagSend set, flags 0 leaves the time base running into the
    // stop, while flags 1 halts it first.
    if (!((f->flags & kPresFlagSend) != 0 && (flags & 1) == 0)) HostTimeBaseSetRate(f->timeBase, 0);
  }
  const LMSErr result = LMSErr(ConductorStop(f->conductor, s, flags));
  // Stopping a single stream leaves the play state and rate alone. For the whole presentation the
  // conductor's rate is zeroed even if its stop reported an error. The hold is asked again after
  // each conductor call, since either may end the presentation. The caller gets the result of the
  // stop itself.
  if (s == 0 && f.hold.alive()) {
    ConductorSetRate(f->conductor, 0);
    if (f.hold.alive() && f->view != 0) LMSPresenterNoteStopped(f->view);
  }
  return result;
}

LMSErr LMSPresNewStream(uint32_t id, FourCC dataType, void* data, uint32_t size, uint32_t flags,
                        uint32_t* outStream) {
  // Cleared first, so that an unknown id leaves 0 rather than a stale stream number.
  if (outStream != nullptr) *outStream = 0;
  LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return kErrParam;
  return LMSPresMakeStream(p, dataType, data, size, 0, flags, outStream);
}

LMSErr LMSPresDisposeStream(uint32_t s, uint32_t flags) {
  // The stream alone leads to its presentation, which is held for the length of the call so that
  // the record outlasts the removal of the stream.
  LMSPresHold p(LMSPresFindByStream(s));
  if (!p) return kErrParam;
  return CallConductor(p.get(), [&](ComponentInstance c) { return ConductorDisposeStream(c, s, flags); });
}

uint32_t LMSPresGetStreamCount(uint32_t id) {
  const LMSPresentationRecord* p = LMSPresFind(id);
  return p != nullptr ? p->streams.count : 0;
}

uint32_t LMSPresGetIndexedStream(uint32_t id, uint32_t index) {
  const LMSPresentationRecord* p = LMSPresFind(id);
  LMSPresStreamPair pair{};
  // Indexes start at 1: with three streams, 1 to 3 are valid, while 0 and 4 answer 0. An unknown
  // presentation also answers 0.
  if (p == nullptr || index == 0 || index > p->streams.count || !DynArray_GetElement(&p->streams, index, &pair))
    return 0;
  return pair.streamId;
}

uint32_t LMSPresGetStreamPresentation(uint32_t s) {
  const LMSPresentationRecord* p = LMSPresFindByStream(s);
  return p != nullptr ? p->id : 0;
}

ComponentInstance LMSPresGetStreamHandler(uint32_t s) {
  const LMSPresentationRecord* p = LMSPresFindByStream(s);
  LMSPresStreamPair pair{};
  // The stream's index in the list leads to its pair, which carries the handler. An unknown stream
  // or a failed element read gives 0.
  if (p == nullptr || !DynArray_GetElement(&p->streams, LMSPresStreamIndex(p, s), &pair)) return 0;
  return pair.handler;
}

LMSErr LMSPresSetEnable(uint32_t p, uint32_t s, uint8_t enable) {
  // The mirror step is empty: the enable state is kept in the record and sent to the conductor,
  // but not passed to the view.
  return KeepMirrorForward(
      p, s, [&](LMSPresentationRecord* r) { r->enabled = enable; return LMSErr(kErrNone); }, [](uint32_t) {},
      [&](ComponentInstance c) { return ConductorSetEnable(c, s, enable); });
}

LMSErr LMSPresGetEnable(uint32_t p, uint32_t s, uint8_t* out) {
  return KeepOrForward(
      p, s, [&](LMSPresentationRecord* r) { if (out != nullptr) *out = r->enabled; },
      [&](ComponentInstance c) { return ConductorGetEnable(c, s, out); });
}

LMSErr LMSPresSetPresenting(uint32_t p, uint32_t s, uint8_t presenting) {
  return KeepMirrorForward(
      p, s, [&](LMSPresentationRecord* r) { r->presenting = presenting; return LMSErr(kErrNone); }, [](uint32_t) {},
      [&](ComponentInstance c) { return ConductorSetPresenting(c, s, presenting); });
}

LMSErr LMSPresGetPresenting(uint32_t p, uint32_t s, uint8_t* out) {
  return KeepOrForward(
      p, s, [&](LMSPresentationRecord* r) { if (out != nullptr) *out = r->presenting; },
      [&](ComponentInstance c) { return ConductorGetPresenting(c, s, out); });
}

LMSErr LMSPresSetGraphicsPort(uint32_t p, uint32_t s, HostPort port, HostDevice device) {
  return KeepMirrorForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        r->params.port = port;
        r->params.device = device;
        // Choosing a port ends the use of a draw target. The reference is released only if the
        // record retained it, and both fields are cleared so that it cannot be released twice.
        if (r->drawTargetRetained) HostReleaseClientReference(r->drawTarget);
        r->drawTarget = nullptr;
        r->drawTargetRetained = 0;
        return LMSErr(kErrNone);
      },
      [&](uint32_t v) { LMSPresenterSetGraphicsPort(v, port, device); },
      [&](ComponentInstance c) { return ConductorSetPort(c, s, port, device); });
}

LMSErr LMSPresGetGraphicsPort(uint32_t p, uint32_t s, HostPort* outPort, HostDevice* outDevice) {
  return KeepOrForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        if (outPort != nullptr) *outPort = r->params.port;
        if (outDevice != nullptr) *outDevice = r->params.device;
      },
      [&](ComponentInstance c) { return ConductorGetPort(c, s, outPort, outDevice); });
}

LMSErr LMSPresSetClip(uint32_t p, uint32_t s, HostRgnHandle region) {
  return KeepMirrorForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        HostRgnHandle copy = nullptr;
        if (region != nullptr) {
          // The record keeps a copy, so the caller's region stays its own. The copy is made before
          // the old clip is freed, which means that running out of memory leaves the old clip in
          // force. A null region removes the clip.
          copy = HostNewRegion();
          if (copy == nullptr) return LMSErr(kErrMemFull);
          HostCopyRegion(region, copy);
        }
        if (r->params.clip != nullptr) HostFreeRegion(r->params.clip);
        r->params.clip = copy;
        return LMSErr(kErrNone);
      },
      [&](uint32_t v) { LMSPresenterSetClip(v, region); },
      [&](ComponentInstance c) { return ConductorSetClip(c, s, region); });
}

LMSErr LMSPresGetClip(uint32_t p, uint32_t s, HostRgnHandle region) {
  Found f;
  Resolve(f, p, s);
  if (f.err != kErrNone) return f.err;
  if (s == 0) {
    if (region == nullptr) return kErrParam;
    if (f->params.clip != nullptr) {
      HostCopyRegion(f->params.clip, region);
    } else {
      // A presentation with no clip answers with an empty region, so the caller cannot tell it
      // from a clip that is itself empty.
      const HostRect empty{};
      HostRectRegion(region, &empty);
    }
    return kErrNone;
  }
  // For a single stream the conductor hands back a region that must be freed here, whether or not
  // the caller gave one to copy it into.
  HostRgnHandle got = nullptr;
  const LMSErr err = CallConductor(f.hold.get(), [&](ComponentInstance c) { return ConductorGetClip(c, s, &got); });
  if (got != nullptr) {
    if (region != nullptr) HostCopyRegion(got, region);
    HostFreeRegion(got);
  }
  return err;
}

LMSErr LMSPresSetMatrix(uint32_t p, uint32_t s, const HostMatrix* matrix) {
  // Checked before the lookup because the keep step reads through the pointer.
  if (matrix == nullptr) return kErrParam;
  return KeepMirrorForward(
      p, s, [&](LMSPresentationRecord* r) { r->params.matrix = *matrix; return LMSErr(kErrNone); },
      [&](uint32_t v) { LMSPresenterSetMatrix(v, matrix); },
      [&](ComponentInstance c) { return ConductorSetMatrix(c, s, matrix); });
}

LMSErr LMSPresGetMatrix(uint32_t p, uint32_t s, HostMatrix* out) {
  return KeepOrForward(
      p, s, [&](LMSPresentationRecord* r) { if (out != nullptr) *out = r->params.matrix; },
      [&](ComponentInstance c) { return ConductorGetMatrix(c, s, out); });
}

LMSErr LMSPresSetDimensions(uint32_t p, uint32_t s, Fixed width, Fixed height) {
  return KeepMirrorForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        r->params.width = width;
        r->params.height = height;
        return LMSErr(kErrNone);
      },
      [&](uint32_t v) { LMSPresenterSetDimensions(v, width, height); },
      [&](ComponentInstance c) { return ConductorSetDimensions(c, s, width, height); });
}

LMSErr LMSPresGetDimensions(uint32_t p, uint32_t s, Fixed* outWidth, Fixed* outHeight) {
  return KeepOrForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        if (outWidth != nullptr) *outWidth = r->params.width;
        if (outHeight != nullptr) *outHeight = r->params.height;
      },
      [&](ComponentInstance c) { return ConductorGetDimensions(c, s, outWidth, outHeight); });
}

LMSErr LMSPresSetGraphicsMode(uint32_t p, uint32_t s, uint16_t mode, const HostRGBColor* color) {
  return KeepMirrorForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        r->params.graphicsMode = mode;
        // A null color changes the mode alone and leaves the kept opColor in place; the view and
        // the conductor are passed the null as it is.
        if (color != nullptr) r->params.opColor = *color;
        return LMSErr(kErrNone);
      },
      [&](uint32_t v) { LMSPresenterSetGraphicsMode(v, int16_t(mode), color); },
      [&](ComponentInstance c) { return ConductorSetGraphicsMode(c, s, mode, color); });
}

LMSErr LMSPresGetGraphicsMode(uint32_t p, uint32_t s, uint16_t* outMode, HostRGBColor* outColor) {
  return KeepOrForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        if (outMode != nullptr) *outMode = r->params.graphicsMode;
        if (outColor != nullptr) *outColor = r->params.opColor;
      },
      [&](ComponentInstance c) { return ConductorGetGraphicsMode(c, s, outMode, outColor); });
}

LMSErr LMSPresGetStreamPicture(uint32_t p, uint32_t s, Handle* out) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorGetPicture(c, s, out); });
}

LMSErr LMSPresSetVolumes(uint32_t p, uint32_t s, int16_t left, int16_t right) {
  return KeepMirrorForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        r->params.leftLevel = left;
        r->params.rightLevel = right;
        return LMSErr(kErrNone);
      },
      [&](uint32_t v) { LMSPresenterSetVolumes(v, left, right); },
      [&](ComponentInstance c) { return ConductorSetVolumes(c, s, uint16_t(left), uint16_t(right)); });
}

LMSErr LMSPresGetVolumes(uint32_t p, uint32_t s, int16_t* outLeft, int16_t* outRight) {
  return KeepOrForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        if (outLeft != nullptr) *outLeft = r->params.leftLevel;
        if (outRight != nullptr) *outRight = r->params.rightLevel;
      },
      [&](ComponentInstance c) {
        // The conductor writes its unsigned levels straight into the caller's signed variables, so
        // 65535 reads back as -1.
        return ConductorGetVolumes(c, s, reinterpret_cast<uint16_t*>(outLeft), reinterpret_cast<uint16_t*>(outRight));
      });
}

LMSErr LMSPresOp904(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
  return Forward(p, s, [&](ComponentInstance ci) { return ConductorOp904(ci, s, a, b, c, d, e); });
}

LMSErr LMSPresOp904Short(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b, uintptr_t c) {
  return LMSPresOp904(p, s, a, b, c, 0, 0);
}

LMSErr LMSPresOp905(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorOp905(c, s, a, b); });
}

LMSErr LMSPresGetDescription(uint32_t p, uint32_t s, Handle* out, uint32_t flags) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorGetDescription(c, s, out, flags); });
}

LMSErr LMSPresOp900(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorOp900(c, s, a, b); });
}

LMSErr LMSPresOp901(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorOp901(c, s, a, b); });
}

LMSErr LMSPresOp902(uint32_t p, uint32_t s) {
  Found f;
  Resolve(f, p, s);
  // A failed lookup or a missing conductor counts as success here, unlike in the neighbouring
  // calls, where it is an error.
  if (f.err != kErrNone || f->conductor == 0) return kErrNone;
  return LMSErr(ConductorOp902(f->conductor, s));
}

LMSErr LMSPresOp903(uint32_t p, uint32_t s, uintptr_t a, uintptr_t b) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorOp903(c, s, a, b); });
}

LMSErr LMSPresGetPresenter(uint32_t id, uint32_t* outView) {
  const LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return kErrParam;
  if (outView != nullptr) *outView = p->view;
  return kErrNone;
}

LMSErr LMSPresSetRate(uint32_t id, Fixed rate, uint32_t flags) {
  Found f;
  Find(f, id, true);
  if (f.err != kErrNone) return f.err;
  const LMSErr err = LMSErr(ConductorSetPreferredRate(f->conductor, rate, flags));
  // The rate is kept only after the conductor has accepted it, the reverse of the keep-and-mirror
  // setters. LMSPresGetRate therefore never reports a rate that was refused here.
  if (err == kErrNone) f->rate = rate;
  return err;
}

LMSErr LMSPresGetRate(uint32_t id, Fixed* outRate) {
  Found f;
  Find(f, id, true);
  if (f.err == kErrNone && outRate != nullptr) *outRate = f->rate;
  return f.err;
}

LMSErr LMSPresSetPresenterFlags(uint32_t id, uint32_t value, uint32_t mask) {
  const LMSPresentationRecord* p = LMSPresFind(id);
  if (p == nullptr) return kErrParam;
  // Having no view is not an error: the flags are dropped, not saved for a view made later.
  return p->view != 0 ? LMSPresenterSetFlags(p->view, value, mask) : LMSErr(kErrNone);
}

LMSErr LMSPresSetStreamFlags(uint32_t p, uint32_t s, uint32_t value, uint32_t mask) {
  Found f;
  Resolve(f, p, s);
  if (f.err != kErrNone) return f.err;
  // The view belongs to the whole presentation, so its flag changes even when s names a single
  // stream. Setting the bit in both mask and value turns the view flag on; setting it in mask
  // alone turns it off. f->id is used because p may be 0 when the stream did the lookup.
  if ((mask & kStreamFlagNoView) != 0)
    LMSPresSetPresenterFlags(f->id, (value & kStreamFlagNoView) != 0 ? kPresenterFlvd : 0, kPresenterFlvd);
  return CallConductor(f.hold.get(),
                       [&](ComponentInstance c) { return ConductorSetStreamFlags(c, s, value, mask); });
}

LMSErr LMSPresGetStreamFlags(uint32_t p, uint32_t s, uint32_t* out) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorGetStreamFlags(c, s, out); });
}

LMSErr LMSPresSetStreamTimePair(uint32_t p, uint32_t s, const int64_t* a, const int64_t* b) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorSetTimeRange(c, s, a, b); });
}

LMSErr LMSPresGetStreamTimePair(uint32_t p, uint32_t s, int64_t* a, int64_t* b) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorGetTimeRange(c, s, a, b); });
}

LMSErr LMSPresNotImplemented(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return kErrStreamNotImplemented; }

LMSErr LMSPresGetStatusText(uint32_t p, uint32_t s, uintptr_t a, FourCC set, uintptr_t* outResult, uintptr_t c,
                            uintptr_t d) {
  // A set of 0 selects 'set1'. The request lives on the stack, so it is valid only while the
  // conductor's call runs.
  LMSPresStatusTextRequest req{a, set != 0 ? set : kStatusSetOne, 0, c, d};
  const LMSErr err = Forward(p, s, [&](ComponentInstance ci) { return ConductorGetInfo(ci, s, kInfoStatusText, &req); });
  // Written whatever the error, so the caller must check the returned error before using the
  // result.
  if (outResult != nullptr) *outResult = req.result;
  return err;
}

LMSErr LMSPresGetPropertyInfo(uint32_t p, uint32_t s, FourCC propClass, FourCC propId, FourCC* outType,
                              uint32_t* outSize, uint32_t* outFlags) {
  return Forward(p, s, [&](ComponentInstance c) {
    return ConductorGetPropertyInfo(c, s, propClass, propId, outType, outSize, outFlags);
  });
}

LMSErr LMSPresGetProperty(uint32_t p, uint32_t s, FourCC propClass, FourCC propId, uint32_t size, void* value,
                          uint32_t* outSize) {
  return Forward(p, s,
                 [&](ComponentInstance c) { return ConductorGetProperty(c, s, propClass, propId, size, value, outSize); });
}

LMSErr LMSPresSetProperty(uint32_t p, uint32_t s, FourCC propClass, FourCC propId, uint32_t size,
                          const void* value) {
  return Forward(p, s, [&](ComponentInstance c) { return ConductorSetProperty(c, s, propClass, propId, size, value); });
}

LMSErr LMSPresSetDrawTarget(uint32_t p, uint32_t s, HostVisualContext target) {
  return KeepMirrorForward(
      p, s,
      [&](LMSPresentationRecord* r) {
        // Setting the same target again must not change its reference count. For a new target the
        // old reference is released first, and drawTargetRetained records that one is owned now,
        // which is what LMSPresSetGraphicsPort relies on when it drops the target.
        if (r->drawTarget != target) {
          if (r->drawTargetRetained) HostReleaseClientReference(r->drawTarget);
          r->drawTarget = target;
          r->drawTargetRetained = target != nullptr ? 1 : 0;
          if (target != nullptr) HostRetainClientReference(target);
        }
        return LMSErr(kErrNone);
      },
      [&](uint32_t v) { LMSPresenterSetDrawTarget(v, target); },
      [&](ComponentInstance c) { return ConductorSetDrawTarget(c, s, const_cast<void*>(target)); });
}

LMSErr LMSPresGetDrawTarget(uint32_t p, uint32_t s, HostVisualContext* out) {
  return KeepOrForward(
      p, s, [&](LMSPresentationRecord* r) { if (out != nullptr) *out = r->drawTarget; },
      [&](ComponentInstance c) {
        // Starts as null, so if the conductor fills in nothing the caller receives null instead of
        // an undefined pointer.
        void* got = nullptr;
        const ComponentResult r = ConductorGetDrawTarget(c, s, &got);
        if (out != nullptr) *out = got;
        return r;
      });
}
