// The presentation's notification handler, status texts, the instant-on
// wait, the duration callback, clock following and the presentation idle.
#include "core/pres_notify.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/presenter.h"
#include "core/string_utils.h"
#include "core/view_status.h"
#include "core/wait_policy.h"

namespace {

constexpr FourCC kIomd = FCC("iomd");
constexpr FourCC kBtms = FCC("btms");

bool InstantOn(const LMSPresentationRecord* p) {
  return p->waitTime != nullptr && p->waitTime->kind == kWaitKindInstantOn;
}

// The default text of a status code, cut to a record buffer.
void DefaultText(uint32_t code, char (&buffer)[kPresStatusTextSize]) {
  Str255 s;
  LMSPresenterStatusText(code, s);
  // The last byte of the buffer is kept for the closing NUL.
  PToCStringMax(s, buffer, kPresStatusTextSize - 1);
}

// ---- status -------------------------------------------------------------------------

bool HandleStatus(LMSPresentationRecord* p, LMSPresStatusRecord* s) {
  // Code 12 ends the wait altogether. The other codes from 5 to 49 only disarm the cap, so IdleOne
  // goes on measuring against waitTimeMs alone.
  if (s->code == 12) {
    p->waiting = 0;
    p->capArmed = 0;
  } else if (s->code >= 5 && s->code <= 49) {
    p->capArmed = 0;
  }
  // While an instant-on wait is unfinished the client is not told. The codes listed at the end get
  // through all the same.
  bool pass = !(p->waitFinished == 0 && InstantOn(p));
  if (p->view != 0) {
    const bool empty1 = s->text1 == nullptr || s->text1[0] == '\0';
    const bool empty2 = s->text2 == nullptr || s->text2[0] == '\0';
    // The default texts live in the record's buffers, not on the stack, because the pointers in s
    // are read again by the client after this routine returns.
    if (empty1) {
      DefaultText(uint32_t(s->code), p->statusText1);
      s->text1 = p->statusText1;
    }
    if (empty2) {
      DefaultText(uint32_t(s->value), p->statusText2);
      s->text2 = p->statusText2;
    }
    char formatted[kPresStatusTextSize];
    // Code 52 carries a progress number: 0x00328000 / 65536 is 50.5, which is put into the text as
    // "50.5". The result goes through a local buffer because s->text1 may already point at
    // p->statusText1.
    if (s->code == 52 && s->text1 != nullptr) {
      LMSPresFormatProgress(s->text1, double(s->progress) / 65536.0, formatted, sizeof formatted);
      StrCopyBounded(p->statusText1, formatted);
      s->text1 = p->statusText1;
      if (s->text2 != nullptr) {
        StrCopyBounded(p->statusText2, formatted);
        s->text2 = p->statusText2;
      }
    }
    if (InstantOn(p)) {
      pass = false;
    } else if (s->code == 12 && p->conductor != 0) {
      uint32_t btms = 0;
      if (ConductorGetInfo(p->conductor, 0, kBtms, &btms) == 0) {
        DefaultText(17, p->statusText1);
        if (s->text2 != nullptr) DefaultText(uint32_t(s->value), p->statusText2);
        // (v div 1000) / 1000 as a 16.16 ratio.
        const int64_t ratio = (int64_t(btms / 1000) << 16) / 1000;
        LMSPresFormatProgress(p->statusText1, double(ratio) / 65536.0, formatted, sizeof formatted);
        StrCopyBounded(p->statusText1, formatted);
        s->text1 = p->statusText1;
        if (s->text2 != nullptr) {
          StrCopyBounded(p->statusText2, formatted);
          s->text2 = p->statusText2;
        }
      }
    }
    // The presentation may have been disposed during the conductor call above; the view and the
    // client are then left alone.
    if (p->unlinked) return false;
    LMSPresenterSetStatus(p->view, uint32_t(s->code), s->text1, uint32_t(s->value), s->text2);
  }
  if (s->code == 0 || s->code == 50 || s->code == 52 || s->code == 53) return true;
  return pass;
}

// ---- duration ---------------------------------------------------------------------------

void DurationFired(HostTimeCallback, uintptr_t refcon) {
  // refcon carries the id and not a pointer, so a callback that fires after the disposal finds no
  // record and does nothing.
  LMSPresHold p(LMSPresFind(uint32_t(refcon)));
  if (!p) return;
  // Cleared before the client is told, so that LMSPresArmDuration can arm the callback again from
  // inside the client's proc.
  p->durationArmed = 0;
  LMSPresNotifyClient(p.get(), 0, kPresNoteDone, nullptr);
}

void ScheduleDuration(LMSPresentationRecord* p) {
  // A new duration replaces a pending one: the old schedule is cancelled, while the callback
  // itself is made once and used again.
  if (p->durationArmed) HostTimeCallbackCancel(p->durationCallback);
  p->durationArmed = 0;
  if (p->durationCallback == nullptr) p->durationCallback = HostTimeBaseNewCallback(p->timeBase, 1);
  if (p->durationCallback == nullptr) return;
  // The host schedules in 32-bit time values: the duration's low word.
  const HostTimeValue at = HostTimeValue(uint32_t(uint64_t(p->duration.duration)));
  // The armed flag is set only when the host accepts the schedule, so after a failure
  // LMSPresArmDuration can try again.
  if (HostTimeCallbackSchedule(p->durationCallback, &DurationFired, p->id, 1, at,
                               HostTimeScale(p->duration.timeScale)) == kErrNone)
    p->durationArmed = 1;
}

void HandleDuration(LMSPresentationRecord* p, const void* param) {
  if (param == nullptr) return;
  LMSPresDurationRecord d;
  std::memcpy(&d, param, sizeof d);
  // An indefinite duration has no end to report. An earlier known duration and its callback stay
  // as they were.
  if (d.duration == kConductorDurationIndefinite) return;
  p->duration = d;
  p->durationKnown = 1;
  ScheduleDuration(p);
}

// ---- clock ------------------------------------------------------------------------------------

void HandleClock(LMSPresentationRecord* p, const void* param) {
  if (param == nullptr || p->timeBase == nullptr) return;
  // A time base that runs under a master time base already has its timing, so stream clocks are
  // ignored.
  if (HostTimeBaseGetMaster(p->timeBase) != nullptr) return;
  ConductorClockNote note;
  std::memcpy(&note, param, sizeof note);
  if (note.clock != 0) {
    // The first clock offered wins. Others are ignored until its owner withdraws it.
    if (p->clockOwner != 0 || p->masterClock != 0) return;
    HostTimeBaseSetMasterClock(p->timeBase, note.clock, 0);
    p->clockOwner = note.streamId;
    p->masterClock = note.clock;
  } else if (p->masterClock != 0 && note.streamId == p->clockOwner) {
    // Only the stream that gave the clock can take it back: with clockOwner 7, a withdrawal from
    // stream 9 changes nothing.
    HostTimeBaseSetMasterClock(p->timeBase, 0, 0);
    p->clockOwner = 0;
    p->masterClock = 0;
  }
}

// ---- streams ------------------------------------------------------------------------------------

void SetStreamHandler(LMSPresentationRecord* p, const void* param) {
  if (param == nullptr) return;
  ConductorHandlerNote note;
  std::memcpy(&note, param, sizeof note);
  if (const uint32_t at = LMSPresStreamIndex(p, note.streamId)) {
    auto* pair = static_cast<LMSPresStreamPair*>(DynArray_ElementPtr(&p->streams, at));
    if (pair != nullptr) pair->handler = note.handler;
  }
  if (p->view != 0) LMSPresenterUpdateVisual(p->view);
}

void RemoveStream(LMSPresentationRecord* p, const void* param) {
  if (param == nullptr) return;
  ConductorStreamNote note;
  std::memcpy(&note, param, sizeof note);
  if (const uint32_t at = LMSPresStreamIndex(p, note.streamId)) DynArray_Remove(&p->streams, at);
}

void BeginPlaying(LMSPresentationRecord* p) {
  // The state changes first, so that whatever the calls below set off already finds the
  // presentation playing.
  p->playState = kPresPlaying;
  if (p->view != 0) LMSPresenterNotePlaying(p->view);
  HostTimeBaseSetRate(p->timeBase, kFixed1);
  if (p->conductor != 0 && !p->unlinked) ConductorSetRate(p->conductor, kFixed1);
}

// The action for one code; answers whether the client is called.
bool RunAction(LMSPresentationRecord* p, int32_t error, FourCC code, void* param) {
  switch (code) {
    case kConductorNoteNewStreamRequest: {
      auto* req = static_cast<ConductorNewStreamRequest*>(param);
      if (req != nullptr) {
        uint32_t id = 0;
        // The result is not looked at, because LMSPresMakeStream leaves id at 0 on failure and
        // that 0 is the answer the conductor reads from the request.
        LMSPresMakeStream(p, req->dataType, req->data, req->dataSize, req->conductor, req->flags, &id);
        req->streamId = id;
      }
      return true;
    }
    case kConductorNoteError: {
      const char* text = nullptr;
      if (param != nullptr) text = static_cast<const ConductorErrorNote*>(param)->reason;
      if (p->view != 0) LMSPresenterSetError(p->view, error, text);
      return true;
    }
    case kConductorNoteDuration:
      HandleDuration(p, param);
      return true;
    case kConductorNoteBufferRaised:
      // With both limits at 0, a running wait ends at the first idle that measures at least 1 ms.
      p->waitTimeMs = 0;
      p->waitCapMs = 0;
      return true;
    case kConductorNotePrerolled:
      // The check of the state drops late answers: if the presentation has left kPresPrerolling
      // meanwhile, the note changes nothing. The started note below is guarded the same way.
      if (p->playState == kPresPrerolling) p->playState = error == 0 ? kPresPrerolled : kPresIdle;
      return true;
    case kConductorNoteStarted:
      if (p->playState == kPresStartRequested) {
        if (error == 0)
          BeginPlaying(p);
        else
          p->playState = kPresIdle;
      }
      return true;
    case kConductorNoteSessionDescription:
      LMSPresTellWaitMode(p, false);
      return true;
    case kConductorNoteStatus: {
      if (param == nullptr) return true;
      LMSPresStatusRecord s{};
      // The shorter note has the layout of the record's first four fields, so it is copied in,
      // completed by HandleStatus and copied back. The client thus sees the filled-in texts, and
      // progress stays 0.
      std::memcpy(&s, param, sizeof(ConductorStatusNote));
      s.fromStat = 1;
      const bool pass = HandleStatus(p, &s);
      std::memcpy(param, &s, sizeof(ConductorStatusNote));
      return pass;
    }
    case kConductorNoteStatusText:
      if (param == nullptr) return true;
      // This note already has the full layout, so HandleStatus changes the sender's record in
      // place.
      return HandleStatus(p, static_cast<LMSPresStatusRecord*>(param));
    case kConductorNoteStreamHandler:
      SetStreamHandler(p, param);
      return true;
    case kConductorNoteStreamGone:
      RemoveStream(p, param);
      return true;
    default:
      return true;
  }
}

// Idles one presentation; answers its result flags.
uint32_t IdleOne(LMSPresentationRecord* p, LMSPresIdleRecord* given) {
  LMSPresIdleRecord own{};
  LMSPresIdleRecord* r = given;
  if (r == nullptr) {
    // Without a record from the caller, the current time is read from the time base in the
    // presentation's own scale.
    HostTimeRecord now{};
    HostTimeBaseGetTime(p->timeBase, HostTimeScale(p->timeScale), &now);
    own.time = now.value;
    r = &own;
  }
  if (p->view != 0) {
    LMSPresenterIdleRequest req{r->stream, r->time, r->idleFlags, 0};
    LMSPresenterIdle(p->view, &req);
    r->resultFlags |= req.result;
  }
  if (p->conductor != 0 && !p->unlinked) {
    uint32_t flags = 0;
    ConductorIdle(p->conductor, r->stream, &r->time, r->idleFlags, &flags);
    r->resultFlags |= flags;
  }
  // Looked at only now, because the idle calls above can dispose the presentation or end the wait.
  if (p->unlinked || !p->waiting) return r->resultFlags;
  const int64_t elapsed = int64_t(HostMicrosecondClock() - p->waitStart) / 1000;
  // A limit must be exceeded, not just reached: with waitTimeMs 1000 the wait goes on at 1000 ms
  // and ends at 1001. A negative time, from a clock behind waitStart, never ends it.
  const bool over = elapsed >= 0 && ((p->capArmed && elapsed > int64_t(p->waitCapMs)) ||
                                     elapsed > int64_t(p->waitTimeMs));
  if (!over) return r->resultFlags;
  p->waiting = 0;
  p->capArmed = 0;
  p->waitFinished = 1;
  if (p->view != 0) {
    LMSPresTellWaitMode(p, true);
    p->statusText1[0] = '\0';
    p->statusText2[0] = '\0';
    // The view's texts, cut to the record's buffers.
    std::vector<char> t1(256), t2(256);
    LMSPresenterStatusStrings now{0, t1.data(), 0, t2.data()};
    LMSPresenterGetStatus(p->view, &now);
    StrCopyBounded(p->statusText1, t1.data());
    StrCopyBounded(p->statusText2, t2.data());
    ConductorStatusNote stat{int32_t(now.code1), p->statusText1, int32_t(now.code2), p->statusText2};
    // The held-back status goes straight to the client. HandleStatus would hold it back again for
    // an instant-on presentation with a view.
    LMSPresNotifyClient(p, 0, kConductorNoteStatus, &stat);
  }
  return r->resultFlags;
}

}  // namespace

void LMSPresFormatProgress(const char* text, double number, char* out, size_t outSize) {
  // With a size of 0, outSize - 1 would wrap round to a huge limit.
  if (outSize == 0) return;
  char num[32];
  std::snprintf(num, sizeof num, "%2.1lf", number);
  Str255 templ, value;
  // The text "Loaded ^0" with 50.5 becomes "Loaded 50.5". Going through Pascal strings limits the
  // text to 255 characters.
  CToPString(text, templ);
  CToPString(num, value);
  ReplaceParams(templ, sizeof templ, value, nullptr, nullptr, nullptr);
  PToCStringMax(templ, out, uint32_t(outSize - 1));
}

void LMSPresTellWaitMode(LMSPresentationRecord* p, bool off) {
  // Without a view or a wait-time record nothing is touched, not even the wait state.
  if (p == nullptr || p->view == 0 || p->waitTime == nullptr) return;
  uint8_t on = (!off && InstantOn(p)) ? 1 : 0;
  LMSPresenterSetInfo(p->view, kIomd, &on);
  p->waiting = 0;
  p->capArmed = 0;
  p->waitFinished = 1;
}

void LMSPresArmDuration(LMSPresentationRecord* p) {
  if (p != nullptr && p->durationKnown && !p->durationArmed) ScheduleDuration(p);
}

void LMSPresDropDuration(LMSPresentationRecord* p) {
  if (p == nullptr || p->durationCallback == nullptr) return;
  HostTimeCallbackCancel(p->durationCallback);
  HostTimeCallbackDispose(p->durationCallback);
  p->durationCallback = nullptr;
  p->durationArmed = 0;
}

int32_t LMSPresConductorNotify(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  LMSPresHold p(LMSPresFind(uint32_t(refcon)));
  if (!p) return 0;
  // The presentation acts first and the client hears of it afterwards. Either step can end in a
  // disposal, so each later step asks alive() again.
  const bool pass = RunAction(p.get(), error, code, param);
  // RunAction has already shown kConductorNoteError with its reason; setting it again here with no
  // text would lose that.
  if (error != 0 && code != kConductorNoteError && p.alive() && p->view != 0)
    LMSPresenterSetError(p->view, error, nullptr);
  if (pass && p.alive()) LMSPresNotifyClient(p.get(), error, code, param);
  // The clock is handled after the client's proc, so a master time base set in that proc is
  // respected.
  if (code == kConductorNoteClock && p.alive()) HandleClock(p.get(), param);
  return 0;
}

LMSErr LMSPresIdle(uint32_t id, LMSPresIdleRecord* record) {
  HostTimeBaseTask();
  if (id != 0) {
    LMSPresHold p(LMSPresFind(id));
    if (p) IdleOne(p.get(), record);
  } else {
    // Ids are collected instead of pointers because idling one presentation may dispose another;
    // an id that is no longer found is skipped.
    std::vector<uint32_t> ids(LMSPresListCount());
    ids.resize(LMSPresListIDs(ids.data(), uint32_t(ids.size())));
    uint32_t all = 0;
    for (uint32_t each : ids) {
      LMSPresHold p(LMSPresFind(each));
      if (!p) continue;
      // One record serves all the presentations in turn, so its flags are cleared for each and
      // gathered in all.
      if (record != nullptr) record->resultFlags = 0;
      all |= IdleOne(p.get(), record);
    }
    if (record != nullptr) record->resultFlags = all;
  }
  LMSMemPoolTrim(LMSGetMemPool(), false);
  return kErrNone;
}
