// The streaming media handler.
#include "control/stream_media.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/conductor.h"
#include "control/pres_description.h"
#include "control/stream_media_actions.h"
#include "control/stream_media_info.h"
#include "core/component_frame.h"
#include "core/dyn_array.h"
#include "core/library.h"
#include "core/media_params.h"
#include "core/memory.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "core/presenter.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"
#include "core/time_arith.h"
#include "core/time_map.h"
#include "core/view_status.h"
#include "core/wait_policy.h"

namespace {

// Stands for a duration without an end, both in the edits handed to the presentation and in
// presDuration. The host's own 32-bit kHostIndefiniteDuration is translated to it in
// BuildEditList.
constexpr int64_t kIndefinite64 = INT64_MAX;
constexpr uint32_t kTextMax = 255;
// Reconnection runs on HostTicks: a lost stream is tried again 120 ticks after the error, at most
// kMaxReconnects times in a row. The count goes back to zero once playback has lasted until 1800
// ticks after the last planned attempt.
constexpr uint32_t kReconnectDelayTicks = 120;
constexpr uint32_t kReconnectResetTicks = 1800;
constexpr uint32_t kInactiveTicks = 3600;
// Compared with differences of HostTimeCounter, not of HostTicks like the constants above, so the
// two kinds must not be mixed.
constexpr uint32_t kStatusAgeing = 300;
constexpr int32_t kMaxReconnects = 3;
// The limit keeps a side representable as a 16.16 Fixed: 16384 << 16 is 0x40000000, while 32768 <<
// 16 would no longer fit a signed 32-bit value.
constexpr int32_t kMaxSide = 16384;
constexpr FourCC kUserDataFast = FourCC(0xA9656439);
constexpr FourCC kIomd = FCC("iomd");

#pragma pack(push, 1)
// The fields are byte arrays because entries follow a 4-byte count without padding. In the
// finished handle the first entry's duration is at offset 4, its media start at 12 and its rate at
// 20, and OnDuration reads the media start by that offset.
struct EditEntry {  // one edit of an EditList, 20 bytes
  uint8_t duration[8];
  uint8_t mediaStart[8];
  uint8_t rate[4];
};
#pragma pack(pop)
static_assert(sizeof(EditEntry) == 20);

// Copies the bytes because the edit fields sit at offsets such as 12, which are not aligned for a
// 64-bit load.
int64_t ReadI64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A stream the presentation has reported. The count holds creations begun but not yet announced,
// and the stream is complete when it falls back to zero.
struct StreamRecord {
  uint32_t streamId;
  ComponentInstance handler;
  uint8_t linked;
  int32_t count;
};

// The state of one handler instance. OpenDerivedRecord allocates it by size and no constructor
// runs, so the vectors are held by pointer and created and deleted by hand. SM_Open sets few
// fields; the rest of the code relies on the others starting as zero.
struct SMGlobals {
  ComponentRecordHeader h;
  HostMovie movie;
  HostMedia media;
  HostTrack track;
  HostTimeScale movieScale, mediaScale;
  HostTimeBase timeBase;
  HostTimeValue trackDuration, mediaDuration;
  // The last error the host took through an action. SM_GetError hands it out once and clears it,
  // whereas lastError also records errors that were never shown and ends ModalWait.
  int32_t reportedError;
  bool finite, visual, audible;
  int32_t lastError;
  uint32_t stoppedSince;
  bool stoppedArmed;
  uint32_t hints;
  int64_t rangeStart, rangeDuration;
  // Owned by the handler: SM_TrackEdited frees the old handle when it puts a different list in
  // place, and SM_Close frees the last one.
  Handle editList;
  // True while OnDuration cuts the track, so that a track-edited call caused by that cut refreshes
  // the durations but does not rebuild the list or send it to the presentation.
  bool ownEdit;
  // Sticky: once a creation or attachment has failed, Gate and DoStart return this error again and
  // DoPreroll does nothing, so the failing creation is not repeated.
  int32_t creationError;
  // Asks the next idle pass to dispose of the presentation. RecordError often runs inside one of
  // the presentation's own notifications, and the flag moves the disposal out of that call.
  bool teardown;
  uint32_t presentation;
  uint32_t playState;
  bool library, streamsFlag, dimensionsFlag;
  uint32_t view;
  // The track has no sample data yet. Creation is then not a failure, and SM_Idle repeats the
  // preroll or start until data arrives or another error ends it.
  bool deferred;
  bool durationFlag;
  int64_t presDuration;
  bool active;
  MediaParams params;
  bool paramsReady;
  Fixed rate;
  bool callbackArmed;
  HostTimeCallback callback;
  bool jumped;
  // In media time units, as MovieMediaTime returns them, so it can go to PrePreroll without
  // conversion.
  int64_t jumpPosition;
  int16_t volume, balance;
  // Bits for actions the movie has still to run. Notifications and idle passes only set them;
  // SM_DoIdleActions runs the actions and clears the whole set.
  uint32_t pending;
  bool hostStatus, hostError;
  int32_t statusCode;
  char statusText[kTextMax + 1];
  int32_t secondValue;
  char secondText[kTextMax + 1];
  uint32_t statusTime;
  bool statusAged;
  bool errorEvent;
  int32_t errorCode;
  char errorText[kTextMax + 1];
  uint32_t reconnectPosition;
  uint32_t reconnectTick, lastReconnectTick;
  bool reconnectArmed;
  int32_t reconnectCount;
  // The second flag is true while PrePreroll is on the stack. A failure in that time becomes
  // PrePreroll's return value instead of a call to the completion routine.
  bool prePreroll, beginFlag;
  int32_t prePrerollResult;
  HostPrePrerollCompleteProc completion;
  uintptr_t completionRefcon;
  uint32_t prerollTime;
  Fixed prerollRate;
  char* url;
  uint32_t urlLength;
  bool urlFlag, actionsFlag;
  uint32_t handlerFlags;
  HostIdleManager idleManager;
  bool scrubAllowed, scrubPending, scrubPreroll;
  bool countdownFlag;
  int32_t countdown, countdownLimit;
  WaitTimeRecord* waitTime;
  // The stream whose note supplied the clock. A note that withdraws a clock counts only when it
  // comes from this stream.
  uint32_t clockOwner;
  uintptr_t clock;
  uintptr_t dataProc, dataRefcon;
  std::vector<StreamRecord>* streams;
  std::vector<ComponentInstance>* links;
  bool initialised;
  StreamMediaInfo* info;
};

// What the information and object-model answers need of the handler.
StreamMediaFacts Facts(const SMGlobals* g) {
  // A snapshot taken by value and filled by position, so the order must match the members of
  // StreamMediaFacts. Callers build a new one for each request, because the presentation and the
  // play state change between calls.
  return StreamMediaFacts{g->h.self,     g->h.delegate, g->movie,   g->track,   g->presentation,
                          g->playState,  g->streamsFlag, g->finite,  g->visual,  g->audible,
                          g->durationFlag, g->presDuration, g->actionsFlag};
}

// The null test matters because the wait record does not exist until SM_Initialize has created it.
bool InstantOn(const SMGlobals* g) { return g->waitTime != nullptr && g->waitTime->kind == kWaitKindInstantOn; }

// Reads the movie's time base in the media's scale, the unit in which the presentation is given
// its times here.
int64_t MovieMediaTime(const SMGlobals* g) {
  HostTimeRecord r{};
  HostTimeBaseGetTime(g->timeBase, g->mediaScale, &r);
  return r.value;
}

// The destination must hold kTextMax + 1 bytes. A null source gives an empty string, and longer
// text is cut after 255 bytes, so the terminator always fits.
void CopyText(char* to, const char* from) {
  size_t n = 0;
  if (from != nullptr)
    while (n < kTextMax && from[n] != 0) ++n;
  if (n) std::memcpy(to, from, n);
  to[n] = 0;
}

// ---- idle scheduling and status (instance, initialisation, lifecycle) --------
void ScheduleIdle(SMGlobals* g, bool force) {
  // There is no manager until SM_SetIdleManager stores one. That call schedules again, so nothing
  // asked for earlier is lost.
  if (g->idleManager == nullptr) return;
  // A second status text that has not had its turn yet needs idle time, since the change to it is
  // found by SM_Idle and not by a timer.
  const bool secondFresh = g->secondText[0] != 0 && !g->statusAged;
  if (g->active && (g->rate != 0 || g->prePreroll || g->deferred || g->teardown || secondFresh ||
                    g->countdownFlag || force)) {
    HostIdleManagerIdleNow(g->idleManager);
  } else {
    HostIdleManagerIdleLater(g->idleManager, 10, 10);
  }
}

// Stores a pair of texts shown one after the other. With code 16, text "A" and second text "B",
// the next actions pass announces A; once more than kStatusAgeing counts have passed, SM_Idle
// marks the status aged and B is announced. A new status restarts that clock.
void SetStatus(SMGlobals* g, int32_t code, const char* text, int32_t value, const char* text2) {
  g->pending |= kSMPendingStatus;
  g->statusCode = code;
  g->statusTime = HostTimeCounter();
  g->statusAged = false;
  CopyText(g->statusText, text);
  g->secondValue = value;
  CopyText(g->secondText, text2);
  ScheduleIdle(g, false);
}

void SetIomd(SMGlobals* g, bool on) {
  uint8_t b = on ? 1 : 0;
  if (g->view != 0) LMSPresenterSetInfo(g->view, kIomd, &b);
}

// The id is taken out of the globals before anything is disposed of, so a notification arriving
// during the disposal finds no presentation to call. The view lets go of the presentation first,
// while it still exists.
void TearDown(SMGlobals* g, bool closing) {
  if (g->presentation == 0) return;
  const uint32_t p = g->presentation;
  g->presentation = 0;
  g->playState = kSMStateTearingDown;
  if (g->view != 0) LMSPresenterRemovePresentation(g->view, p);
  LMSDisposePresentation(p, 0);
  g->playState = kSMStateIdle;
  // A clock came from a stream of this presentation and cannot outlive it. The fields are cleared
  // before the host is called, and on closing the host is not called at all.
  const bool hadClock = g->clock != 0;
  g->clockOwner = 0;
  g->clock = 0;
  if (!closing && hadClock) HostCall_20269(g->movie, 0);
  g->streamsFlag = false;
  g->teardown = false;
  if (g->streams != nullptr) g->streams->clear();
  ScheduleIdle(g, false);
}

// ---- the edit list (display, sound, edits) --------------------------------------
// A new edit list of the track, or null with the error.
Handle BuildEditList(SMGlobals* g, LMSErr* outErr) {
  // The first four bytes are reserved for the count, which is known only after the walk. Two edits
  // make 4 + 2 * 20 = 44 bytes.
  std::vector<uint8_t> bytes(4, 0);
  uint32_t count = 0;
  int64_t from = 0;
  LMSErr err = kErrNone;
  while (true) {
    HostTimeValue start = 0, duration = 0;
    err = HostTrackFindNextTime(g->track, kFindNextEditFlags, HostTimeValue(from), 0x10000, &start, &duration);
    if (err != kErrNone || duration == 0) break;
    // A track with more edits than the limit fails as a whole; a list cut short would play the
    // wrong parts.
    if (count >= kStreamMediaMaxEdits) {
      err = kErrStreamBadData;
      break;
    }
    const int64_t mediaStart = HostTrackTimeToMediaTime(g->track, start);
    const bool indefinite = duration == kHostIndefiniteDuration;
    // Edit durations are in the movie's scale and the presentation wants the media's: 1200 units
    // at 600 per second become 88200 at 44100 per second. An indefinite duration must skip the
    // conversion, as it is a marker and not a length.
    const int64_t d = indefinite ? kIndefinite64
                                 : int64_t(ConvertTimeValue64(uint64_t(duration), uint32_t(g->movieScale),
                                                              uint32_t(g->mediaScale)));
    // A negative media start marks an empty edit, which shows no media. It is stored as -1 with
    // rate 1.0 (0x10000), and the track is not asked for a rate there.
    const int64_t ms = mediaStart < 0 ? -1 : int64_t(uint32_t(mediaStart));
    const Fixed rate = mediaStart < 0 ? 0x10000 : HostTrackGetEditRate(g->track, start);
    EditEntry e{};
    std::memcpy(e.duration, &d, 8);
    std::memcpy(e.mediaStart, &ms, 8);
    std::memcpy(e.rate, &rate, 4);
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    bytes.insert(bytes.end(), p, p + sizeof e);
    ++count;
    if (indefinite) break;  // nothing follows an indefinite edit
    // Added in 64 bits so that a late start plus a long duration cannot overflow. An end that does
    // not advance would loop for ever and counts as bad data; an end at or past the indefinite
    // value finishes the list normally.
    const int64_t next = int64_t(start) + duration;
    if (next <= from || next >= kHostIndefiniteDuration) {
      if (next <= from) err = kErrStreamBadData;
      break;
    }
    from = next;
  }
  if (err != kErrNone) {
    *outErr = err;
    return nullptr;
  }
  std::memcpy(bytes.data(), &count, 4);
  // The list is never shorter than the count and one entry, 4 + 20 bytes. A track without edits
  // therefore gives a count of 0 followed by a zeroed entry.
  if (bytes.size() < 24) bytes.resize(24, 0);
  Handle h = HostHandleFromBytes(bytes.data(), bytes.size());
  *outErr = h == nullptr ? kErrMemFull : kErrNone;
  return h;
}

// A missing list, or one too short to hold its count, counts as having no edits.
uint32_t EditCount(Handle list) {
  if (list == nullptr || HostHandleSize(list) < 4) return 0;
  uint32_t n;
  std::memcpy(&n, *list, 4);
  return n;
}

// Comparing raw bytes is enough because the entries are packed and contain no padding. Both
// handles must be non-null.
bool SameEditList(Handle a, Handle b) {
  const size_t sa = HostHandleSize(a), sb = HostHandleSize(b);
  return sa == sb && std::memcmp(*a, *b, sa) == 0;
}

// Rereads the durations, rebuilds the edit list and passes it on only if its bytes changed, so an
// edit that leaves the list alike does not disturb a playing presentation. Without a presentation
// the list is just kept; CreatePresentation hands it over later.
ComponentResult SM_TrackEdited(SMGlobals* g) {
  g->mediaDuration = HostMediaGetDuration(g->media);
  g->trackDuration = HostTrackGetDuration(g->track);
  g->finite = g->trackDuration != kHostIndefiniteDuration;
  if (g->ownEdit) return 0;
  LMSErr err = kErrNone;
  Handle fresh = BuildEditList(g, &err);
  if (fresh == nullptr) return err;
  if (g->editList != nullptr && SameEditList(g->editList, fresh)) {
    HostFreeHandle(fresh);
    return 0;
  }
  if (g->editList != nullptr) HostFreeHandle(g->editList);
  g->editList = fresh;
  if (g->presentation == 0) return 0;
  err = LMSPresSetInfo(g->presentation, 0, FCC("elst"), g->editList);
  // A presentation that refuses the new edits would play by the old ones, so it is marked for
  // disposal, and a movie beyond the idle state is told to stop.
  if (err != kErrNone) {
    g->teardown = true;
    ScheduleIdle(g, false);
    if (g->playState > kSMStateIdle) g->pending |= kSMPendingStop;
  }
  return err;
}

// Leaves an unchanged size alone, so the movie gets no track-changed action for nothing.
void SetTrackSize(SMGlobals* g, Fixed w, Fixed h, Fixed curW, Fixed curH) {
  if (w == curW && h == curH) return;
  HostTrackSetDimensions(g->track, w, h);
  g->pending |= kSMPendingTrackChanged;
}

// Makes the track as large as its content, if the hints ask for it and StreamComplete has run.
// Visual streams give their rectangle; otherwise the size is zero when the host took the last
// status itself, or else the size the presentation answers for 'mstd'.
void FollowSize(SMGlobals* g) {
  if ((g->hints & kMHHintFollowDisplaySize) == 0 || !g->dimensionsFlag || g->presentation == 0) return;
  Fixed curW = 0, curH = 0;
  HostTrackGetDimensions(g->track, &curW, &curH);
  bool visual = false;
  StreamMediaAnyStreamHas(g->presentation, FCC("eyes"), &visual);
  HostMovieBracketChanges(FCC("dbcs"), g->movie, 1);
  if (visual) {
    int16_t r[4] = {};  // top, left, bottom, right
    if (LMSPresGetInfo(g->presentation, 0, FCC("orct"), r) == kErrNone) {
      // Widened before subtracting: a left of -30000 and a right of 30000 give 60000, which a
      // 16-bit result could not hold. A width of 320 then becomes 0x01400000 as a Fixed.
      const int32_t w = int32_t(r[3]) - r[1], h = int32_t(r[2]) - r[0];
      if (w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide) SetTrackSize(g, Fixed(w << 16), Fixed(h << 16), curW, curH);
    }
  } else if (g->hostStatus) {
    SetTrackSize(g, 0, 0, curW, curH);
  } else {
    // These two values are already Fixed, so they are shifted down by 16 for the comparison with
    // kMaxSide and passed on unshifted.
    Fixed wh[2] = {};
    if (LMSPresGetInfo(g->presentation, 0, FCC("mstd"), wh) == kErrNone && wh[0] > 0 && wh[1] > 0 &&
        (wh[0] >> 16) <= kMaxSide && (wh[1] >> 16) <= kMaxSide)
      SetTrackSize(g, wh[0], wh[1], curW, curH);
  }
  HostMovieBracketChanges(FCC("dbcs"), g->movie, 0);
}

// Learns the real length of the presentation and, if the track was made with an indefinite
// duration, deletes its tail so that the movie ends where the media does.
void OnDuration(SMGlobals* g, const ConductorDurationNote* d) {
  if (d == nullptr) return;
  g->durationFlag = true;
  g->pending |= kSMPendingTrackChanged;
  // No end, or no scale to convert with: the presentation is treated as endless and the track is
  // not cut.
  if (d->duration == kIndefinite64 || d->timeScale == 0) {
    g->presDuration = kIndefinite64;
    return;
  }
  const int64_t movieDuration =
      int64_t(ConvertTimeValue64(uint64_t(std::max<int64_t>(d->duration, 0)), d->timeScale, uint32_t(g->movieScale)));
  g->presDuration = movieDuration;
  int64_t mediaStart = 0;
  bool cut = g->trackDuration == kHostIndefiniteDuration;
  if (!cut && EditCount(g->editList) == 1 && HostHandleSize(g->editList) >= 24) {
    mediaStart = int64_t(uint32_t(ReadI64(reinterpret_cast<const uint8_t*>(*g->editList) + 12)));
    cut = int64_t(g->trackDuration) + mediaStart == kHostIndefiniteDuration;
  }
  // Host time values are 32 bits wide, so a longer duration is remembered in presDuration but
  // cannot be used as a cut position.
  if (!cut || movieDuration > INT32_MAX) return;
  // For an indefinite track and a duration of 6000 movie units the media start is 0, so the cut
  // begins at 6000 and takes the track's duration minus 6000, which leaves 6000 units.
  const int64_t start = movieDuration - mediaStart;
  const int64_t length = mediaStart - movieDuration + g->trackDuration;
  if (start < 0 || length <= 0) return;  // the cut would start before the track
  g->ownEdit = true;
  HostMovieBracketChanges(FCC("dbcs"), g->movie, 1);
  HostTrackDeleteSegment(g->track, HostTimeValue(start), HostTimeValue(length));
  HostMovieBracketChanges(FCC("dbcs"), g->movie, 0);
  g->ownEdit = false;
  // The cut changed the track, so the cached duration and the finite flag are read again.
  g->trackDuration = HostTrackGetDuration(g->track);
  g->finite = g->trackDuration != kHostIndefiniteDuration;
}

// ---- creating and attaching the presentation -----------------------------------
LMSErr MakeDescription(Handle sample, Handle description, HostAtomContainer* out) {
  *out = nullptr;
  // Wraps the media sample in the container a presentation is created from: a presentation atom
  // holding a header and the sample bytes, the latter under an atom whose type is the sample's
  // format. On failure the container is disposed of and the caller gets null.
  const size_t dsize = HostHandleSize(description);
  if (dsize < 8) return kErrStreamBadData;
  FourCC format;
  std::memcpy(&format, *description + 4, 4);
  // The word at offset 24 is optional. A description shorter than 28 bytes leaves it zero, which
  // selects header flags 0x100 instead of 0x300.
  uint32_t word24 = 0;
  if (dsize >= 28) std::memcpy(&word24, *description + 24, 4);
  const size_t ssize = HostHandleSize(sample);
  if (ssize > kStreamMediaMaxSample) return kErrStreamBadData;
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  HostAtom pres = 0;
  if (err == kErrNone) err = HostAtomInsertChild(c, kHostAtomRoot, kPresAtom, 0, 0, 0, nullptr, &pres);
  if (err == kErrNone) {
    const uint32_t phdr[3] = {(word24 & 1) != 0 ? 0x300u : 0x100u, format, format};
    err = HostAtomInsertChild(c, pres, kPresHeaderAtom, 0, 0, sizeof phdr, phdr, nullptr);
  }
  if (err == kErrNone) err = HostAtomInsertChild(c, pres, format, 0, 0, int32_t(ssize), *sample, nullptr);
  if (err != kErrNone && c != nullptr) {
    HostDisposeAtomContainer(c);
    c = nullptr;
  }
  *out = c;
  return err;
}

int32_t NotificationProc(int32_t error, FourCC code, void* param, uintptr_t refcon);

// Reads the track's first sample, wraps it with MakeDescription and opens a presentation on it.
// The caller must test the presentation as well as the result: success with a presentation of 0
// means that the sample has not arrived yet.
LMSErr CreatePresentation(SMGlobals* g) {
  HostTimeValue first = 0, ignored = 0;
  HostTrackFindNextTime(g->track, kFindFirstSampleFlags, 0, 0x10000, &first, &ignored);
  const HostTimeValue sampleTime = HostTrackTimeToMediaSampleTime(g->track, first, 1);
  Handle data = HostAllocateHandle(0), description = HostAllocateHandle(0);
  LMSErr err = data != nullptr && description != nullptr ? kErrNone : kErrMemFull;
  if (err == kErrNone) err = HostMediaGetSample(g->media, sampleTime, data, description, nullptr, nullptr);
  HostAtomContainer c = nullptr;
  if (err == kErrNone) err = MakeDescription(data, description, &c);
  if (data != nullptr) HostFreeHandle(data);
  if (description != nullptr) HostFreeHandle(description);
  // Missing sample data is a reason to wait. The waiting texts are set on the first attempt only,
  // since the deferred flag is still false then; setting them on each idle retry would restart
  // their ageing.
  if (err == kErrNoSampleData) {
    if (!g->deferred && g->view != 0) {
      char t1[256] = {}, t2[256] = {};
      LMSPresenterStatusStrings s{16, t1, 16, t2};
      if (LMSPresenterGetInfo(g->view, FCC("ssng"), &s) == kErrNone) SetStatus(g, 16, t1, 16, t2);
    }
    g->deferred = true;
    return kErrNone;
  }
  g->deferred = false;
  if (err == kErrNone) {
    LMSNewPresentationParams p{};
    p.version = 2;
    p.editList = g->editList;
    p.flags = 0x20009;
    p.timeScale = uint32_t(g->mediaScale);
    p.params = &g->params;
    p.proc = &NotificationProc;
    p.refcon = reinterpret_cast<uintptr_t>(g);
    p.waitTime = g->waitTime;
    // The presence of this file changes the flags and creates the presentation without the edit
    // list.
    if (ExtensionsFolderFileExists("lms_send_media_hack")) {
      p.flags = 0x10009;
      p.editList = nullptr;
    }
    const LMSPresDataInfo info{uint32_t(sizeof(void*)), 0};
    uint32_t id = 0;
    err = LMSNewPresentation(kPresDataContainer, c, &info, &p, &id);
    if (err == kErrNone) g->presentation = id;
  }
  g->creationError = err;
  if (err != kErrNone) {
    g->presentation = 0;
    if (g->view != 0) LMSPresenterSetError(g->view, err, nullptr);
  }
  // The container stays the handler's to dispose of, whether or not the presentation was created
  // from it.
  if (c != nullptr) HostDisposeAtomContainer(c);
  return err;
}

// Ties a new presentation to the movie. Its time base is slaved to the movie's, it joins the view,
// and it then receives the hints and the time range that were stored while there was none. The
// current movie time is set last. The first error skips the remaining steps.
LMSErr Attach(SMGlobals* g) {
  HostTimeBase ptb = nullptr;
  LMSErr err = LMSPresGetTimeBase(g->presentation, &ptb);
  if (err == kErrNone) err = HostTimeBaseSetMaster(ptb, g->timeBase, 0);
  if (err == kErrNone && g->view != 0) err = LMSPresenterAddPresentation(g->view, g->presentation);
  if (err == kErrNone) err = LMSPresSetStreamFlags(g->presentation, 0, g->hints, 0xFFFFFFFF);
  if (err == kErrNone) err = LMSPresSetStreamTimePair(g->presentation, 0, &g->rangeStart, &g->rangeDuration);
  if (err == kErrNone) {
    const int64_t now = MovieMediaTime(g);
    err = LMSPresSetTime(g->presentation, &now);
  }
  if (err == kErrNone && g->waitTime != nullptr) SetIomd(g, InstantOn(g));
  return err;
}

// Every preroll and start passes through here to make sure of a presentation. An existing one is
// kept; otherwise one is created and attached. Waiting for data returns no error and leaves the
// presentation at 0, while a real failure is remembered in creationError.
LMSErr Gate(SMGlobals* g) {
  if (g->creationError != 0) {
    g->deferred = false;
    return LMSErr(g->creationError);
  }
  if (g->presentation != 0) return kErrNone;
  LMSErr err = CreatePresentation(g);
  if (err == kErrNone && g->presentation != 0) err = Attach(g);
  if (err != kErrNone) {
    g->creationError = err;
    g->deferred = false;
  }
  return err;
}

// ---- errors -----------------------------------------------------------------------
bool ReconnectAllowed() {
  // Reads the user's preference, where the first of four bytes decides. A missing or malformed
  // value counts as yes and is written back as 1, so the next call finds a well-formed atom.
  HostAtomContainer c = nullptr;
  if (HostGetPreference(kStreamMediaReconnectPref, &c) == kErrNone && c != nullptr) {
    HostAtom a = HostAtomFindChildByID(c, kHostAtomRoot, kStreamMediaReconnectPref, 1, nullptr);
    uint8_t v[4] = {};
    int32_t got = 0;
    if (a != 0 && HostAtomCopyData(c, a, 4, v, &got) == kErrNone && got == 4) {
      HostDisposeAtomContainer(c);
      return v[0] != 0;
    }
    // Repair in place: the id-1 atom holds the value 1.
    const uint32_t one = 1;
    if (a != 0) {
      HostAtomSetData(c, a, 4, &one);
    } else {
      HostAtomInsertChild(c, kHostAtomRoot, kStreamMediaReconnectPref, 1, 0, 4, &one, nullptr);
    }
  } else {
    c = nullptr;
    if (HostNewAtomContainer(&c) != kErrNone) return true;
    const uint32_t one = 1;
    HostAtomInsertChild(c, kHostAtomRoot, kStreamMediaReconnectPref, 1, 0, 4, &one, nullptr);
  }
  HostSetPreference(kStreamMediaReconnectPref, c);
  HostDisposeAtomContainer(c);
  return true;
}

// Without show the error is only remembered, which is enough to end a modal wait. With show the
// error is also queued for the host, the presentation is marked for disposal and a reconnection
// may be armed.
void RecordError(SMGlobals* g, int32_t error, bool show, const char* text) {
  g->lastError = error;
  if (!show) return;
  g->pending |= kSMPendingError;
  g->teardown = true;
  g->errorCode = error;
  g->errorEvent = true;
  if (text != nullptr) {
    CopyText(g->statusText, text);
  } else {
    char buf[kTextMax + 1] = {};
    LMSGetErrorText(error, int32_t(sizeof buf), buf);
    CopyText(g->statusText, buf);
  }
  // A separate copy, because a later status note can overwrite statusText before the error is
  // announced.
  CopyText(g->errorText, g->statusText);
  g->secondText[0] = 0;
  SetIomd(g, false);
  // Only a stream that was playing is reconnected. OnPrerolled and OnStarted set the idle state
  // before they record a failure, so a server that never started playing is not tried again by
  // this path.
  if (g->playState == kSMStatePlaying &&
      (error == kStreamErrTransport || error == kStreamErrNoMedia || error == kStreamErrServerClosed) &&
      ReconnectAllowed()) {
    // The position is saved now for the restart action, which runs some idle passes later.
    g->reconnectPosition = uint32_t(MovieMediaTime(g));
    g->reconnectTick = HostTicks() + kReconnectDelayTicks;
    g->reconnectArmed = true;
  }
  ScheduleIdle(g, true);
  if (g->presentation != 0) {
    // The teardown requested above will dispose of the presentation, so its network object, if it
    // has one, is handed to the movie first.
    uintptr_t object = 0;
    if (LMSPresGetProperty(g->presentation, 0, FCC("netw"), FCC("ntdg"), sizeof object, &object, nullptr) ==
            kErrNone &&
        object != 0)
      HostMovieSetProperty(g->movie, FCC("netw"), FCC("ntdg"), sizeof object, &object);
  }
}

// ---- play control --------------------------------------------------------------
void NoteStopped(SMGlobals* g) {
  // Starts the inactivity period after which SM_Idle disposes of a presentation that is merely
  // stopped. Prerolling or starting disarms it.
  g->stoppedSince = HostTicks();
  g->stoppedArmed = true;
}

// Ends an asynchronous preroll exactly once, as the flag is cleared first. While PrePreroll is
// still running, an error goes back as its result; success, or an error that comes later, goes to
// the completion routine.
void CompletePrePreroll(SMGlobals* g, int32_t error) {
  if (!g->prePreroll) return;
  g->prePreroll = false;
  if (g->beginFlag && error != 0) {
    g->prePrerollResult = error;
  } else if (g->completion != nullptr) {
    // The routine is taken out of the globals before it is called, so it may begin another
    // pre-preroll without its new registration being wiped afterwards.
    HostPrePrerollCompleteProc proc = g->completion;
    const uintptr_t refcon = g->completionRefcon;
    g->completion = nullptr;
    g->completionRefcon = 0;
    proc(g->h.self, LMSErr(error), refcon);
  }
  ScheduleIdle(g, false);
}

// Stopping is usually asynchronous: the state stays at stopping until the stopped note sets it to
// idle. Without a presentation, or when the stop call fails, no note is waited for and the state
// becomes idle here.
LMSErr Stop(SMGlobals* g) {
  g->scrubPreroll = false;
  if (g->playState == kSMStateNone) return kErrStreamState;
  g->deferred = false;
  LMSErr err = kErrNone;
  if (g->presentation == 0) {
    g->playState = kSMStateIdle;
  } else {
    // Set before the call, so that a stopped note delivered during the call is not overwritten.
    g->playState = kSMStateStopping;
    err = LMSPresStop(g->presentation, 0, 0);
    if (err != kErrNone) {
      g->playState = kSMStateIdle;
      NoteStopped(g);
    }
  }
  ScheduleIdle(g, false);
  return err;
}

ComponentResult SM_Idle(SMGlobals* g, HostTimeValue, uint32_t flagsIn, uint32_t* flagsOut, HostTimeValue);

// The modal wait: idle passes with the thread's messages pumped, until the
// preroll ends, an error, or the user cancels.
LMSErr ModalWait(SMGlobals* g) {
  Handle cursor = HostGetCursorResource(4);
  HostSetCursor(cursor);
  bool cancelled = false;
  // Progress comes from the SM_Idle calls in the loop, which drive the presentation whose note
  // changes the state. An old lastError would end the wait at once, so the caller clears it first.
  while (g->playState != kSMStatePrerolled && g->lastError == 0) {
    if (IsKeyDown(0x37) && IsKeyDown(0x2F)) {
      cancelled = true;
      break;
    }
    uint32_t out = 0;
    SM_Idle(g, 0, 0, &out, 0);
    HostYield();
  }
  HostShowArrowCursor();
  if (cursor != nullptr) HostFreeHandle(cursor);
  // Cancelling is not an error: the state returns to idle and the result stays 0 as long as no
  // error was recorded.
  if (cancelled) {
    if (g->presentation != 0) LMSPresStop(g->presentation, 0, 0);
    g->playState = kSMStateIdle;
  }
  return LMSErr(g->lastError);
}

// Prerolls only for an instant-on movie or a pre-preroll; in the other cases it succeeds without
// doing anything and the work is left to DoStart. A pre-preroll returns at once and reports later,
// whereas a plain preroll blocks in ModalWait.
LMSErr DoPreroll(SMGlobals* g, uint32_t time, Fixed rate) {
  if (g->creationError != 0 || (!InstantOn(g) && !g->prePreroll)) return kErrNone;
  if (g->playState == kSMStatePrerolled) return kErrNone;
  if (g->playState != kSMStateIdle) return kErrStreamState;
  LMSErr err = Gate(g);
  g->stoppedArmed = false;
  if (err == kErrNone && g->presentation != 0) {
    // The state is set before the call because the acknowledgement can arrive inside it.
    // OnPrerolled ignores acknowledgements in other states, and the test after the call skips the
    // wait when the preroll has already ended.
    g->playState = kSMStatePrerolling;
    g->lastError = 0;  // a stale error must not end this preroll's wait
    err = LMSPresPreroll32(g->presentation, 0, time, rate, 0);
    if (err == kErrNone && g->playState == kSMStatePrerolling && !g->prePreroll) err = ModalWait(g);
  }
  if (err != kErrNone && g->prePreroll) CompletePrePreroll(g, err);
  ScheduleIdle(g, false);
  return err;
}

LMSErr DoStart(SMGlobals* g, Fixed rate) {
  if (g->creationError != 0) return LMSErr(g->creationError);
  if (g->playState == kSMStateStarting) return kErrNone;
  g->countdownFlag = false;
  // Kept for the case that creation is deferred, where SM_Idle repeats the start with this rate.
  g->prerollRate = rate;
  LMSErr err = Gate(g);
  g->stoppedArmed = false;
  if (err == kErrNone && g->presentation != 0) {
    // The movie's time moved by a jump since the presentation last learned it, so the position is
    // set again before the rate and the start.
    if (g->jumped) {
      g->jumped = false;
      const int64_t now = MovieMediaTime(g);
      err = LMSPresSetTime(g->presentation, &now);
    }
    if (err == kErrNone) err = LMSPresSetRate(g->presentation, rate, 0);
    if (err == kErrNone) {
      g->playState = kSMStateStarting;
      err = LMSPresStart(g->presentation, 0, 0);
    }
  }
  // Back to idle before the stop, so a start acknowledgement that still arrives is ignored by
  // OnStarted.
  if (err != kErrNone) {
    g->playState = kSMStateIdle;
    if (g->presentation != 0) LMSPresStop(g->presentation, 0, 0);
  }
  ScheduleIdle(g, false);
  return err;
}

ComponentResult SM_Preroll(SMGlobals* g, HostTimeValue time, Fixed rate) {
  return DoPreroll(g, ConvertTimeValue(uint32_t(time), uint32_t(g->movieScale), uint32_t(g->mediaScale)), rate);
}

// Rate zero stops, a new rate during playback is passed straight to the presentation, and in the
// remaining states the movie is started. The rate is stored first because ScheduleIdle reads it to
// decide how soon to idle.
ComponentResult SM_SetRate(SMGlobals* g, Fixed rate) {
  if (rate == g->rate) return 0;
  g->rate = rate;
  LMSErr err = kErrNone;
  if (rate == 0) {
    err = Stop(g);
  } else if (g->playState == kSMStatePlaying) {
    if (g->presentation != 0) err = LMSPresSetRate(g->presentation, rate, 0);
  } else {
    err = DoStart(g, rate);
  }
  ScheduleIdle(g, false);
  return err;
}

ComponentResult SM_SetActive(SMGlobals* g, bool active) {
  g->active = active;
  LMSErr err = kErrNone;
  // Deactivation gives up the presentation entirely and ends a waiting pre-preroll without an
  // error, so its caller is not left waiting. Stop comes first, while there is still a
  // presentation to stop.
  if (!active) {
    Stop(g);
    TearDown(g, false);
    CompletePrePreroll(g, 0);
  } else if (g->rate > 0) {
    err = DoStart(g, g->rate);
  }
  if (g->presentation != 0) err = LMSPresSetEnable(g->presentation, 0, active ? 1 : 0);
  ScheduleIdle(g, false);
  return err;
}

void AnnounceClearedStatus(SMGlobals* g);

// Starts a preroll that reports through proc. It needs a movie at rest, and time is in media
// units. If the sample has not arrived, the stored time and rate let SM_Idle begin the preroll
// later.
LMSErr PrePreroll(SMGlobals* g, uint32_t time, Fixed rate, HostPrePrerollCompleteProc proc, uintptr_t refcon) {
  if (g->rate != 0) return kErrStreamState;
  g->countdownFlag = false;
  if (!g->scrubPreroll && g->presentation != 0) LMSPresStop(g->presentation, 0, 0);
  AnnounceClearedStatus(g);
  g->prerollTime = time;
  g->prerollRate = rate;
  g->prePrerollResult = 0;
  g->beginFlag = true;
  LMSErr err = Gate(g);
  StreamMediaInfo_SendBandwidthRecord(g->info, g->presentation);
  if (err == kErrNone) {
    // Set after Gate succeeded but before DoPreroll, which refuses to work for a movie that is not
    // instant-on unless this flag is set.
    g->prePreroll = true;
    g->completion = proc;
    g->completionRefcon = refcon;
    if (g->presentation != 0) {
      if (g->playState == kSMStateStopping) g->playState = kSMStateIdle;
      err = DoPreroll(g, time, rate);
    }
    // A failure reported while the preroll call was running did not reach the completion routine;
    // it was left here and becomes the return value.
    if (err == kErrNone) err = LMSErr(g->prePrerollResult);
  }
  g->prePrerollResult = 0;
  g->beginFlag = false;
  ScheduleIdle(g, false);
  return err;
}

ComponentResult SM_BeginPrePreroll(SMGlobals* g, HostTimeValue time, Fixed rate, HostPrePrerollCompleteProc proc,
                                   uintptr_t refcon) {
  const uint32_t mediaTime = ConvertTimeValue(uint32_t(time), uint32_t(g->movieScale), uint32_t(g->mediaScale));
  // The same position is already being prerolled, so the running work is kept and only the routine
  // to notify is replaced. Clearing scrubPreroll keeps EndAck from stopping a preroll that now
  // belongs to the caller.
  if (g->prePreroll && mediaTime == g->prerollTime) {
    g->completion = proc;
    g->completionRefcon = refcon;
    g->scrubPreroll = false;
    return 0;
  }
  if (g->prePreroll) Stop(g);
  return PrePreroll(g, mediaTime, rate, proc, refcon);
}

// The completion routine is dropped without being called: whoever cancels gets no further notice.
ComponentResult SM_CancelPrePreroll(SMGlobals* g) {
  if (g->prePreroll) {
    g->prePreroll = false;
    g->completion = nullptr;
    g->completionRefcon = 0;
    g->prePrerollResult = 0;
    if (g->presentation != 0) {
      LMSPresStop(g->presentation, 0, 0);
      g->playState = kSMStateIdle;
    }
  }
  ScheduleIdle(g, false);
  return 0;
}

// ---- notifications ------------------------------------------------------------
StreamRecord* FindStream(SMGlobals* g, uint32_t id) {
  // The pointer leads into the vector and is good only until a stream is added or removed. An
  // unknown id gives null, and the callers then ignore the note.
  for (StreamRecord& r : *g->streams)
    if (r.streamId == id) return &r;
  return nullptr;
}

// Sent again whenever a stream is announced or gets its handler, since streams appear after the
// callback was registered and each needs to learn of it.
void SendDataCallback(SMGlobals* g) {
  if (g->dataProc == 0 || g->presentation == 0) return;
  const uintptr_t pair[2] = {g->dataProc, g->dataRefcon};
  LMSPresSetProperty(g->presentation, 0, FCC("strm"), FCC("ddcb"), sizeof pair, pair);
}

void StreamComplete(SMGlobals* g) {
  g->streamsFlag = true;
  g->dimensionsFlag = true;
  // During or before the preroll the size is left alone here; OnPrerolled follows it when the
  // preroll ends.
  if (g->playState > kSMStatePrerolling) FollowSize(g);
  uint8_t has = 0;
  if (LMSPresHasCharacteristic(g->presentation, 0, FCC("actn"), &has) == kErrNone && (has != 0) != g->actionsFlag)
    g->actionsFlag = has != 0;
  g->pending |= kSMPendingTrackChanged;
}

// Shared end of preroll and start acknowledgements. A preroll made for scrubbing serves only to
// reach the new position, so the presentation is stopped again afterwards.
void EndAck(SMGlobals* g, int32_t error) {
  if (g->prePreroll) CompletePrePreroll(g, error);
  if (g->scrubPreroll) Stop(g);
}

void OnPrerolled(SMGlobals* g, int32_t error) {
  // A late or repeated acknowledgement, for example after a stop, finds another state and must not
  // change it.
  if (g->playState != kSMStatePrerolling) return;
  if (error != 0) {
    g->playState = kSMStateIdle;
    RecordError(g, error, true, nullptr);
  } else {
    g->playState = kSMStatePrerolled;
    FollowSize(g);
    // Code 13 without text clears the status display; AnnounceStatus treats it that way.
    SetStatus(g, 13, nullptr, 0, nullptr);
  }
  EndAck(g, error);
}

void OnStarted(SMGlobals* g, int32_t error) {
  if (g->playState != kSMStateStarting) return;
  if (error == 0) {
    // The start took time to be acknowledged, so the presentation gets the movie's present time
    // before it counts as playing.
    const int64_t now = MovieMediaTime(g);
    if (g->presentation != 0) LMSPresSetTime(g->presentation, &now);
    g->playState = kSMStatePlaying;
  } else {
    g->playState = kSMStateIdle;
    RecordError(g, error, true, nullptr);
  }
  EndAck(g, error);
}

// The presentation reports its events here, with the globals as refcon. The client hears of each
// note before the handler acts on it. Actions on the movie are not run from here: the cases set
// pending bits, and the movie runs them in SM_DoIdleActions.
int32_t NotificationProc(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  auto* g = reinterpret_cast<SMGlobals*>(refcon);
  if (g == nullptr) return 0;
  StreamMediaInfo_NotifyClient(g->info, error, code, param);
  switch (code) {
    case kConductorNoteMeta:
      if (StreamMediaInfo_CopyMetaData(Facts(g))) g->pending |= kSMPendingTrackChanged;
      break;
    case kStreamMediaBandwidthNote:
      StreamMediaInfo_BandwidthResult(g->info, param);
      break;
    case kConductorNoteStatus:
    case kConductorNoteStatusText:
      if (param != nullptr) {
        const auto* s = static_cast<const ConductorStatusNote*>(param);
        if (error != 0) RecordError(g, error, false, nullptr);
        SetStatus(g, s->kind, s->text, s->value, s->text2);
      }
      break;
    case kConductorNoteDuration:
      OnDuration(g, static_cast<const ConductorDurationNote*>(param));
      break;
    case kConductorNoteClock:
      if (param != nullptr) {
        const auto* c = static_cast<const ConductorClockNote*>(param);
        if (g->presentation != 0) {
          HostTimeBase ptb = nullptr;
          // Puts the presentation back under the movie's time base if it has acquired another
          // master.
          if (LMSPresGetTimeBase(g->presentation, &ptb) == kErrNone && HostTimeBaseGetMaster(ptb) != g->timeBase)
            HostTimeBaseSetMaster(ptb, g->timeBase, 0);
        }
        // A stream's clock is of use only while the movie's time base has no master of its own.
        // The first clock offered is kept, and later offers are ignored until its owner withdraws
        // it.
        if (HostTimeBaseGetMaster(g->timeBase) == nullptr) {
          if (c->clock != 0 && g->clock == 0) {
            g->clock = c->clock;
            g->clockOwner = c->streamId;
            HostCall_20269(g->movie, 0);
          } else if (c->clock == 0 && g->clock != 0 && g->clockOwner == c->streamId) {
            g->clock = 0;
            g->clockOwner = 0;
            HostCall_20269(g->movie, 0);
          }
        }
      }
      break;
    case kConductorNoteError: {
      const auto* e = static_cast<const ConductorErrorNote*>(param);
      // An error that is not fatal, or has no details, is remembered but neither shown nor allowed
      // to stop the presentation.
      if (e == nullptr || (e->fatal & 1) == 0) {
        RecordError(g, error, false, nullptr);
        break;
      }
      // A fatal error during a preroll or start takes the path of a failed acknowledgement, so a
      // waiting completion routine is told as well. In other states it is recorded with the reason
      // from the note.
      if (g->playState == kSMStatePrerolling) {
        OnPrerolled(g, error);
      } else if (g->playState == kSMStateStarting) {
        OnStarted(g, error);
      } else {
        RecordError(g, error, true, e->reason);
      }
      if (g->presentation != 0) LMSPresStop(g->presentation, 0, 0);
      break;
    }
    case kPresNoteNew:
      // The id can arrive here before LMSNewPresentation returns, which lets notes sent during the
      // creation already use it.
      g->presentation = uint32_t(reinterpret_cast<uintptr_t>(param));
      break;
    case kConductorNotePrerolled:
      OnPrerolled(g, error);
      break;
    case kConductorNoteStarted:
      OnStarted(g, error);
      break;
    case kConductorNoteStopped:
      g->playState = kSMStateIdle;
      NoteStopped(g);
      break;
    case kConductorNoteStreamNew:
      if (param != nullptr && g->streams->size() < 4096)
        g->streams->push_back(StreamRecord{static_cast<const ConductorStreamNote*>(param)->streamId, 0, 0, 0});
      break;
    case kConductorNoteStreamCreating:
      if (StreamRecord* r = FindStream(g, ConductorParamStreamId(param))) ++r->count;
      break;
    case kConductorNoteStreamAnnounced:
      if (StreamRecord* r = FindStream(g, ConductorParamStreamId(param))) {
        // Two creation notes raise the count to 2; the first announcement lowers it to 1 and the
        // second to 0, and only then is the stream complete. An announcement without a creation
        // note changes nothing.
        if (r->count > 0 && --r->count == 0) StreamComplete(g);
        SendDataCallback(g);
      }
      break;
    case kConductorNoteStreamHandler:
      if (param != nullptr) {
        const auto* n = static_cast<const ConductorHandlerNote*>(param);
        if (StreamRecord* r = FindStream(g, n->streamId)) {
          // The link mark belonged to the old handler, so it is cleared when another one takes
          // over.
          if (r->handler != n->handler) {
            r->handler = n->handler;
            r->linked = 0;
          }
          if (r->count == 0) StreamComplete(g);
          SendDataCallback(g);
        }
      }
      break;
    case kConductorNoteStreamGone:
      if (param != nullptr) {
        const uint32_t id = static_cast<const ConductorStreamNote*>(param)->streamId;
        auto& v = *g->streams;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const StreamRecord& r) { return r.streamId == id; }), v.end());
      }
      break;
    case kConductorNoteURL:
      if (g->urlFlag && param != nullptr) {
        const char* text = reinterpret_cast<const char*>(static_cast<const ConductorURLNote*>(param)->word1);
        if (text == nullptr) break;
        size_t n = 0;
        while (n < kStreamMediaMaxURL && text[n] != 0) ++n;
        // The text belongs to the sender, so it is copied, cut at kStreamMediaMaxURL bytes. The
        // old address is freed only once the copy exists; if memory runs out it stays in force.
        char* copy = static_cast<char*>(LMSNewPtr(uint32_t(n + 1), 0, nullptr));
        if (copy == nullptr) break;
        std::memcpy(copy, text, n);
        copy[n] = 0;
        if (g->url != nullptr) LMSDisposePtr(g->url);
        g->url = copy;
        g->urlLength = uint32_t(n);
        g->pending |= kSMPendingURL;
      }
      break;
    default:
      break;
  }
  return 0;
}

// ---- actions ----------------------------------------------------------------------
LMSErr ExecuteAction(SMGlobals* g, uint32_t number, const void* p1, int32_t s1, const void* p2, int32_t s2) {
  // Builds an action container and has the movie run it. The parameters carry the ids 1 and 2,
  // which tell them apart, and a null one is left out. The container is disposed of whatever the
  // result.
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  HostAtom actn = 0;
  if (err == kErrNone) err = HostAtomInsertChild(c, kHostAtomRoot, kActionAtom, 0, 0, 0, nullptr, &actn);
  const uint8_t which[4] = {uint8_t(number >> 24), uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number)};
  if (err == kErrNone) err = HostAtomInsertChild(c, actn, kActionWhichAtom, 0, 0, 4, which, nullptr);
  if (err == kErrNone && p1 != nullptr) err = HostAtomInsertChild(c, actn, kActionParamAtom, 1, 0, s1, p1, nullptr);
  if (err == kErrNone && p2 != nullptr) err = HostAtomInsertChild(c, actn, kActionParamAtom, 2, 0, s2, p2, nullptr);
  if (err == kErrNone) err = HostMovieExecuteActions(g->movie, 0, c);
  if (c != nullptr) HostDisposeAtomContainer(c);
  return err;
}

// Action numbers and parameters are stored with the high byte first on any host: 0x10000 becomes
// the bytes 00 01 00 00.
void BE32(uint32_t v, uint8_t* out) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

LMSErr ExecuteStatus(SMGlobals* g, const char* text, uint32_t value) {
  uint8_t v[4];
  BE32(value, v);
  // An action always gets a text, so a missing one is sent as a single zero byte. The size
  // includes the terminator: "ok" is sent as 3 bytes.
  const char zero = 0;
  const char* t = text != nullptr && text[0] != 0 ? text : &zero;
  return ExecuteAction(g, kActionStatus, t, int32_t(std::strlen(t) + 1), v, 4);
}

// Tells the view whether the host displays the status itself. The view is called only when the
// answer changes, while hostStatus is kept for FollowSize too.
void HostStatusFlag(SMGlobals* g, bool took) {
  if (took && !g->hostStatus && g->view != 0) LMSPresenterSetFlags(g->view, 1, 1);
  if (!took && g->hostStatus && g->view != 0) LMSPresenterSetFlags(g->view, 0, 1);
  g->hostStatus = took;
}

void AnnounceClearedStatus(SMGlobals* g) {
  HostStatusFlag(g, ExecuteStatus(g, nullptr, kActionStatusKind) != kErrNobodyTookAction);
}

void AnnounceStatus(SMGlobals* g) {
  LMSErr r;
  if (g->statusCode == 13) {
    r = ExecuteStatus(g, nullptr, kActionStatusKind);
  } else {
    // The code goes into the upper half of the value and the kind into the lower: code 16 gives
    // 0x00100000 combined with kActionStatusKind. Once aged, the second text goes out with its own
    // value.
    const int32_t code = g->statusAged ? g->secondValue : g->statusCode;
    r = ExecuteStatus(g, g->statusAged ? g->secondText : g->statusText,
                      (uint32_t(code) << 16) | kActionStatusKind);
  }
  HostStatusFlag(g, r != kErrNobodyTookAction);
}

void AnnounceError(SMGlobals* g) {
  // An error is announced once, even if its pending bit is set again.
  if (!g->errorEvent) return;
  g->errorEvent = false;
  const bool took = ExecuteStatus(g, g->errorText, (uint32_t(g->errorCode) << 16) | kActionErrorKind) !=
                    kErrNobodyTookAction;
  if (took != g->hostError && g->view != 0) LMSPresenterSetFlags(g->view, took ? 2 : 0, 2);
  // Every error the host takes is handed out by 0x508, the second as well.
  if (took) g->reportedError = g->errorCode;
  g->hostError = took;
}

// Runs the collected work from the host's side, where movie actions may be executed. The restart
// passes the saved position and rate 1.0 as big-endian values.
ComponentResult SM_DoIdleActions(SMGlobals* g) {
  const uint32_t p = g->pending;
  if (p & kSMPendingTrackChanged) ExecuteAction(g, kActionTrackChanged, nullptr, 0, nullptr, 0);
  if ((p & kSMPendingURL) && g->url != nullptr)
    ExecuteAction(g, kActionOpenURL, g->url, int32_t(g->urlLength + 1), nullptr, 0);
  if (p & kSMPendingStop) {
    const uint8_t zero[4] = {};
    ExecuteAction(g, kActionStopMovie, zero, 4, nullptr, 0);
  }
  if (p & kSMPendingRestart) {
    uint8_t pos[4], rate[4];
    BE32(g->reconnectPosition, pos);
    BE32(0x10000, rate);
    ExecuteAction(g, kActionRestartMovie, pos, 4, rate, 4);
  }
  // An error takes precedence over a status waiting in the same pass, so the status cannot replace
  // it on the host's display.
  if ((p & kSMPendingStatus) && !(p & kSMPendingError)) AnnounceStatus(g);
  if (p & kSMPendingError) AnnounceError(g);
  g->pending = 0;
  return 0;
}

// ---- the idle pass --------------------------------------------------------------
void DrawPicture(SMGlobals* g, Handle picture) {
  // The rectangle is in the order top, left, bottom, right, and the movie's matrix is applied to
  // it. The picture is freed here, so the caller must not use it again.
  HostRect r{0, 0, HostFixedRound(g->params.height), HostFixedRound(g->params.width)};
  HostTransformRect(&g->params.matrix, &r);
  HostDrawPicture(picture, &r);
  HostFreePicture(picture);
}

ComponentResult SM_Idle(SMGlobals* g, HostTimeValue, uint32_t flagsIn, uint32_t* flagsOut, HostTimeValue) {
  uint32_t out = 0;
  LMSErr result = kErrNone;
  // A picture request is answered alone: none of the pacing, creation or teardown below happens in
  // such a pass.
  if (flagsIn & kMHIdlePictureRequest) {
    Handle picture = nullptr;
    if (g->presentation != 0) {
      result = LMSPresGetStreamPicture(g->presentation, 0, &picture);
    } else if (g->view != 0) {
      result = LMSPresenterGetWaitMoviePicture(g->view, &picture);
    } else {
      result = kErrParam;
    }
    if (picture != nullptr) DrawPicture(g, picture);
  } else {
    // Read once so that all steps agree, and compared by difference so that a wrap does no harm.
    // With a planned tick of 0x68 and now at 0xFFFFFFF5 the signed difference is negative, so the
    // reconnection still waits.
    const uint32_t now = HostTicks();
    // 1. reconnection pacing
    if (g->playState == kSMStateIdle && g->reconnectArmed && int32_t(now - g->reconnectTick) >= 0 &&
        g->reconnectCount < kMaxReconnects) {
      // Only the request is made here. The movie restarts when it runs the action, and the flag is
      // disarmed so that one error leads to one attempt.
      g->pending |= kSMPendingRestart;
      g->lastReconnectTick = g->reconnectTick;
      g->reconnectArmed = false;
      ++g->reconnectCount;
    } else if (g->playState == kSMStatePlaying && g->reconnectCount > 0 &&
               now - g->lastReconnectTick >= kReconnectResetTicks) {
      g->reconnectCount = 0;
    }
    // 2. deferred creation
    if (g->deferred) {
      // Repeats whichever operation was waiting for the sample, with the values it was called
      // with. While the data is still missing this succeeds and the flag stays set for the next
      // pass.
      const LMSErr err = g->prePreroll ? DoPreroll(g, g->prerollTime, g->prerollRate) : DoStart(g, g->prerollRate);
      if (err != kErrNone) {
        g->deferred = false;
        ScheduleIdle(g, false);
        if (!g->prePreroll) RecordError(g, err, true, nullptr);
      }
    }
    // 3. teardown
    if (g->teardown) TearDown(g, false);
    // 4. the presentation or the view
    if (g->active && g->mediaDuration != 0) {
      if (g->presentation != 0 && g->stoppedArmed &&
          (g->playState <= kSMStateIdle || g->playState >= kSMStateStopping) &&
          now - g->stoppedSince > kInactiveTicks) {
        // A presentation stopped for more than kInactiveTicks is disposed of to give up its
        // resources. The next preroll or start creates a new one through Gate.
        g->stoppedArmed = false;
        TearDown(g, false);
      }
      const int64_t time = MovieMediaTime(g);
      if (g->presentation != 0) {
        LMSPresIdleRecord r{0, time, flagsIn, 0};
        LMSPresIdle(g->presentation, &r);
        out |= r.resultFlags;
      } else if (g->view != 0) {
        LMSPresenterIdleRequest r{0, time, flagsIn, 0};
        LMSPresenterIdle(g->view, &r);
        out |= r.result;
      }
    }
    // 5. status ageing
    if (g->secondText[0] != 0 && !g->statusAged && HostTimeCounter() - g->statusTime > kStatusAgeing) {
      // The same status is announced a second time, now with the second text, because
      // AnnounceStatus looks at statusAged.
      g->pending |= kSMPendingStatus;
      g->statusAged = true;
    }
    // 6. scrubbing
    if (g->scrubAllowed && ((g->hints & 1) == 0 || g->playState == kSMStateIdle || g->playState == kSMStateStopping) &&
        g->rate == 0 && g->scrubPending && g->scrubPreroll) {
      if (g->playState != kSMStateIdle && g->playState != kSMStateStopping) {
        Stop(g);
        // Stop clears this flag, and EndAck needs it to stop the presentation again when the scrub
        // preroll is done.
        g->scrubPreroll = true;
      }
      g->scrubPending = false;
      // Called directly because jumpPosition is already media time; SM_BeginPrePreroll would
      // convert it as movie time. No routine is passed, since nobody waits for a scrub.
      PrePreroll(g, uint32_t(g->jumpPosition), 0x10000, nullptr, 0);
    }
    // 7. instant-on countdown
    if (g->countdownFlag && ++g->countdown > g->countdownLimit) {
      // With a limit of 5 the sixth idle pass gets here. The waiting display is ended and the host
      // is asked for a picture request.
      SetIomd(g, false);
      g->countdownFlag = false;
      out |= kMHIdlePictureRequest;
    }
  }
  if ((flagsIn & kMHIdleNoActions) == 0 && g->pending != 0) out |= kMHIdleActionsPending;
  if (flagsOut != nullptr) *flagsOut = out;
  ScheduleIdle(g, false);
  return result;
}

// ---- open, close, initialise ------------------------------------------------------
void TimeJumped(HostTimeCallback cb, uintptr_t refcon) {
  // The host calls this when the movie's time jumps. The callback is scheduled again each time so
  // that the next jump is seen too. The preroll for a scrub is only requested here and begins in
  // SM_Idle.
  auto* g = reinterpret_cast<SMGlobals*>(refcon);
  g->jumpPosition = MovieMediaTime(g);
  g->jumped = true;
  g->callbackArmed = HostTimeCallbackSchedule(cb, &TimeJumped, refcon, 0, 0, g->movieScale) == kErrNone;
  if (g->presentation != 0 && InstantOn(g) && g->scrubAllowed &&
      (g->playState == kSMStateIdle || g->playState == kSMStateStopping) && g->rate == 0 && g->jumpPosition >= 0) {
    g->scrubPending = true;
    g->scrubPreroll = true;
  }
}

// A failure after the record exists leaves a partly built instance behind, which SM_Close can take
// apart because it tests the pieces it disposes of itself.
ComponentResult SM_Open(SMGlobals*, ComponentInstance self) {
  void* rec = nullptr;
  ComponentResult r = OpenDerivedRecord(self, kMediaHandlerType, sizeof(SMGlobals), &rec);
  auto* g = static_cast<SMGlobals*>(rec);
  if (g == nullptr) return r;
  LMSInitMediaParams(&g->params);
  g->paramsReady = true;
  g->rangeStart = -1;
  g->streams = new (std::nothrow) std::vector<StreamRecord>;
  g->links = new (std::nothrow) std::vector<ComponentInstance>;
  if (r == 0 && (g->streams == nullptr || g->links == nullptr)) r = kErrMemFull;
  if (r == 0) r = StreamMediaInfo_New(&g->info);
  return r;
}

// The presentation goes first, since it was given pointers to the media parameters, the wait
// record and the edit list, all of which are freed further down. The library is released after
// everything that uses it.
ComponentResult SM_Close(SMGlobals* g) {
  if (g == nullptr) return 0;
  TearDown(g, true);
  if (g->url != nullptr) LMSDisposePtr(g->url);
  if (g->view != 0) LMSDisposePresenter(g->view);
  if (g->callback != nullptr) {
    if (g->callbackArmed) HostTimeCallbackCancel(g->callback);
    HostTimeCallbackDispose(g->callback);
  }
  delete g->streams;
  delete g->links;
  StreamMediaInfo_Dispose(g->info);
  if (g->editList != nullptr) HostFreeHandle(g->editList);
  if (g->paramsReady) MediaParams_Dispose(&g->params);
  if (g->waitTime != nullptr) WaitTimeRecord_Release(g->waitTime);
  if (g->library) LMSLibRelease();
  return CloseRecord(&g->h);
}

ComponentResult SM_SetGWorld(SMGlobals* g, HostPort port, HostDevice device);
ComponentResult SM_SetDimensions(SMGlobals* g, Fixed w, Fixed h);
ComponentResult SM_SetMatrix(SMGlobals* g, const HostMatrix* m);
ComponentResult SM_SetVolume(SMGlobals* g, int16_t v);

// Takes over the movie's data once, then creates the wait record and the view. The setters are
// called after that, so that the view receives the port, size, matrix and volume as well as the
// stored parameters.
ComponentResult SM_Initialize(SMGlobals* g, const HostMediaInitBlock* b) {
  if (b == nullptr) return kErrParam;
  if (g->initialised) return kErrStreamState;
  g->movie = b->movie;
  g->media = b->media;
  g->track = b->track;
  // A missing scale falls back to 600 units per second, which keeps the time conversions from
  // working with a scale of zero.
  g->mediaScale = b->mediaScale > 0 ? b->mediaScale : 600;
  g->timeBase = b->timeBase;
  g->params.port = b->port;
  g->params.device = b->device;
  g->params.width = b->width;
  g->params.height = b->height;
  g->volume = b->volume;
  g->mediaDuration = b->mediaDuration;
  g->trackDuration = b->trackDuration;
  g->movieScale = b->movieScale > 0 ? b->movieScale : 600;
  g->visual = b->width > 0 && b->height > 0;
  g->audible = b->volume > 0;
  g->urlFlag = true;
  if (LMSErr err = LMSLibInit(); err != kErrNone) return err;
  // Remembered so that SM_Close releases the library only if it was really initialised.
  g->library = true;
  if (LMSErr err = WaitTimeRecord_New(&g->waitTime); err != kErrNone) return err;
  ChooseWaitPolicy(g->waitTime, 0);
  if (HostUserData ud = HostMovieGetUserData(g->movie)) {
    Handle text = HostAllocateHandle(0);
    if (text != nullptr) {
      // A movie can ask for instant-on through its user data: the text must be exactly four bytes
      // and match "fast".
      if (HostUserDataGetText(ud, text, kUserDataFast, 1, 0) == kErrNone && HostHandleSize(text) == 4 &&
          HostCompareText(*text, "fast", 4))
        InitInstantOnRecord(g->waitTime, 0);
      HostFreeHandle(text);
    }
  }
  if (InstantOn(g)) {
    g->countdownFlag = true;
    g->countdownLimit = 5;
    g->scrubAllowed = true;
    uint8_t flag = 1;
    // Scrubbing is on for instant-on movies unless the preference exists and is false; a missing
    // preference changes nothing.
    if (GetBooleanPref("lms_allow_scrubbing", &flag) && !flag) g->scrubAllowed = false;
  }
  if (LMSErr err = LMSNewPresenter(InstantOn(g) ? 0x10000000 : 0, &g->view); err != kErrNone) return err;
  if (InstantOn(g)) SetIomd(g, true);
  SM_SetGWorld(g, b->port, b->device);
  SM_SetDimensions(g, b->width, b->height);
  SM_SetMatrix(g, &b->matrix);
  SM_SetVolume(g, b->volume);
  g->handlerFlags = kStreamMediaHandlerFlags;
  if (ExtensionsFolderFileExists("lms_send_video_to_other_track")) g->handlerFlags &= ~kStreamMediaFlagNoOtherTracks;
  CallComponentSelector(g->h.delegate, kMHSetHandlerFlagsSelect, g->handlerFlags, g->handlerFlags);
  g->callback = HostTimeBaseNewCallback(g->timeBase, kTimeCallbackJumped);
  if (g->callback == nullptr) return kErrMemFull;
  const LMSErr sched = HostTimeCallbackSchedule(g->callback, &TimeJumped, reinterpret_cast<uintptr_t>(g), 0, 0,
                                                g->movieScale);
  g->callbackArmed = sched == kErrNone;
  if (sched != kErrNone) return sched;
  if (InstantOn(g)) ScheduleIdle(g, true);
  g->finite = g->trackDuration != kHostIndefiniteDuration;
  g->playState = kSMStateIdle;
  g->initialised = true;
  LMSErr err = kErrNone;
  g->editList = BuildEditList(g, &err);
  return err;
}

ComponentResult SM_GetIdleManager(SMGlobals* g, HostIdleManager* out) {
  if (out == nullptr) return kErrParam;
  *out = g->idleManager;
  return 0;
}

ComponentResult SM_SetIdleManager(SMGlobals* g, HostIdleManager m) {
  g->idleManager = m;
  ScheduleIdle(g, false);
  return 0;
}

// ---- display and sound ---------------------------------------------------------------
ComponentResult SM_SetGWorld(SMGlobals* g, HostPort port, HostDevice device) {
  // Stored first, because CreatePresentation passes these parameters to a presentation made later.
  // The value then goes to the presentation if there is one, otherwise to the view. The other
  // display and sound setters follow the same pattern.
  g->params.port = port;
  g->params.device = device;
  if (g->presentation != 0) return LMSPresSetGraphicsPort(g->presentation, 0, port, device);
  return g->view != 0 ? LMSPresenterSetGraphicsPort(g->view, port, device) : 0;
}

ComponentResult SM_SetDimensions(SMGlobals* g, Fixed w, Fixed h) {
  g->params.width = w;
  g->params.height = h;
  if (g->presentation != 0) return LMSPresSetDimensions(g->presentation, 0, w, h);
  return g->view != 0 ? LMSPresenterSetDimensions(g->view, w, h) : 0;
}

ComponentResult SM_SetClip(SMGlobals* g, HostRgnHandle clip) {
  // The previous region is freed unless the same handle is set again, in which case freeing it
  // would destroy the region about to be used.
  if (g->params.clip != nullptr && g->params.clip != clip) HostFreeRegion(g->params.clip);
  g->params.clip = clip;  // the handler's from now on
  if (g->presentation != 0) return LMSPresSetClip(g->presentation, 0, clip);
  return g->view != 0 ? LMSPresenterSetClip(g->view, clip) : 0;
}

ComponentResult SM_SetMatrix(SMGlobals* g, const HostMatrix* m) {
  if (m == nullptr) return kErrParam;
  g->params.matrix = *m;
  if (g->presentation != 0) return LMSPresSetMatrix(g->presentation, 0, m);
  return g->view != 0 ? LMSPresenterSetMatrix(g->view, m) : 0;
}

ComponentResult SM_SetGraphicsMode(SMGlobals* g, int16_t mode, const HostRGBColor* color) {
  g->params.graphicsMode = uint16_t(mode);
  // Without a colour the previous one stays stored.
  if (color != nullptr) g->params.opColor = *color;
  LMSErr own = kErrNone;
  if (g->presentation != 0) {
    own = LMSPresSetGraphicsMode(g->presentation, 0, uint16_t(mode), color);
  } else if (g->view != 0) {
    own = LMSPresenterSetGraphicsMode(g->view, mode, color);
  }
  const ComponentResult d = CallComponentSelector(g->h.delegate, kMHSetGraphicsModeSelect, mode, color);
  // The delegate is told even if the handler's own call failed, and the handler's error has
  // precedence in the result.
  return own != kErrNone ? own : d;
}

// Volume and balance arrive separately but take effect as one left and right pair, so either
// change recomputes both levels from the two stored values.
ComponentResult ForwardLevels(SMGlobals* g) {
  int16_t l = 0, r = 0;
  VolumeBalanceToLeftRight(g->volume, g->balance, &l, &r);
  g->params.leftLevel = l;
  g->params.rightLevel = r;
  if (g->presentation != 0) return LMSPresSetVolumes(g->presentation, 0, l, r);
  return g->view != 0 ? LMSPresenterSetVolumes(g->view, l, r) : 0;
}

ComponentResult SM_SetVolume(SMGlobals* g, int16_t v) {
  g->volume = v;
  return ForwardLevels(g);
}

ComponentResult SM_SetBalance(SMGlobals* g, int16_t b) {
  g->balance = b;
  const ComponentResult own = ForwardLevels(g);
  const ComponentResult d = CallComponentSelector(g->h.delegate, kMHSetSoundBalanceSelect, b);
  return own != 0 ? own : d;
}

ComponentResult SM_Invalidate(SMGlobals* g, HostRgnHandle region) {
  if (g->presentation != 0) return LMSPresInvalidate(g->presentation, region);
  return g->view != 0 ? LMSPresenterInvalidate(g->view, region) : 0;
}

ComponentResult SM_SetMediaScale(SMGlobals* g, HostTimeScale s) {
  // Zero or a negative scale is not stored, since later conversions use it, but the delegate still
  // receives it as it came.
  if (s > 0) g->mediaScale = s;
  return CallComponentSelector(g->h.delegate, kMHSetMediaTimeScaleSelect, s);
}

ComponentResult SM_SetMovieScale(SMGlobals* g, HostTimeScale s) {
  if (s > 0) g->movieScale = s;
  return CallComponentSelector(g->h.delegate, kMHSetMovieTimeScaleSelect, s);
}

ComponentResult SM_SetHints(SMGlobals* g, uint32_t hints) {
  g->hints = hints;
  return g->presentation != 0 ? LMSPresSetStreamFlags(g->presentation, 0, hints, 0xFFFFFFFF) : 0;
}

ComponentResult SM_SetTimeRange(SMGlobals* g, int32_t start, int32_t duration) {
  g->rangeStart = start;
  g->rangeDuration = duration;
  return g->presentation != 0 ? LMSPresSetStreamTimePair(g->presentation, 0, &g->rangeStart, &g->rangeDuration) : 0;
}

// No track of these movies takes another's output: the delegate learns
// that no other track does.
ComponentResult SM_TrackReferencesChanged(SMGlobals* g) {
  // Rebuilds the list of handlers whose tracks refer to this one with an 'ssrc' reference. Tracks
  // and references are numbered from 1.
  g->links->clear();
  const int32_t tracks = HostMovieGetTrackCount(g->movie);
  for (int32_t i = 1; i <= tracks; ++i) {
    HostTrack t = HostMovieGetIndTrack(g->movie, i);
    const int32_t refs = HostTrackCountReferences(t, FCC("ssrc"));
    for (int32_t k = 1; k <= refs; ++k)
      if (HostTrackGetIndReference(t, FCC("ssrc"), k) == g->track)
        if (ComponentInstance h = HostMediaGetHandler(HostTrackGetMedia(t))) g->links->push_back(h);
  }
  const uint32_t want = g->links->empty() ? kStreamMediaFlagNoOtherTracks : 0;
  // The delegate is called only when the flag changes, and with a mask that leaves its other flags
  // untouched.
  if ((g->handlerFlags & kStreamMediaFlagNoOtherTracks) != want) {
    g->handlerFlags = (g->handlerFlags & ~kStreamMediaFlagNoOtherTracks) | want;
    CallComponentSelector(g->h.delegate, kMHSetHandlerFlagsSelect, want, kStreamMediaFlagNoOtherTracks);
  }
  return CallComponentSelector(g->h.delegate, kMHTrackReferencesChangedSelect);
}

ComponentResult SM_GetClock(SMGlobals* g, uintptr_t* out) {
  if (out != nullptr) *out = g->clock;
  return 0;
}

ComponentResult SM_SetDataCallback(SMGlobals* g, uintptr_t proc, uintptr_t refcon) {
  g->dataProc = proc;
  g->dataRefcon = refcon;
  CallComponentSelector(g->h.delegate, kMHSetDataCallbackSelect, proc, refcon);
  // Reaches the streams that already exist; later ones get the stored pair when they are
  // announced.
  SendDataCallback(g);
  return 0;
}

ComponentResult SM_GetError(SMGlobals* g, int32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = g->reportedError;
  // Cleared by reading, so the host receives each reported error once.
  g->reportedError = 0;
  return 0;
}

ComponentResult SM_AnnounceCleared(SMGlobals* g, uintptr_t, uintptr_t) {
  AnnounceClearedStatus(g);
  return 0;
}

ComponentResult SM_FalseOut(SMGlobals*, uint8_t* out, uintptr_t, uintptr_t) {
  if (out == nullptr) return kErrParam;
  *out = 0;
  return 0;
}

ComponentResult SM_Answer42(SMGlobals*, uintptr_t, uintptr_t, int32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = 42;
  return 0;
}

ComponentResult SM_AnswerOne(SMGlobals*, uintptr_t, uintptr_t, uintptr_t, uint8_t* out) {
  if (out == nullptr) return kErrParam;
  *out = 1;
  return 0;
}

ComponentResult SM_Accept2(SMGlobals*, uintptr_t, uintptr_t) { return 0; }

// ---- information, properties and the object model --------------------------------
ComponentResult SM_SetInfo(SMGlobals* g, FourCC selector, void* value) {
  return StreamMediaInfo_Set(g->info, Facts(g), selector, value);
}
ComponentResult SM_GetInfo(SMGlobals* g, FourCC selector, void* value) {
  return StreamMediaInfo_Get(g->info, Facts(g), selector, value);
}
ComponentResult SM_SetStreamInfo(SMGlobals* g, uint32_t index, FourCC selector, void* value) {
  return StreamMediaInfo_SetStream(Facts(g), index, selector, value);
}
ComponentResult SM_GetStreamInfo(SMGlobals* g, uint32_t index, FourCC selector, void* value) {
  return StreamMediaInfo_GetStream(Facts(g), index, selector, value);
}
ComponentResult SM_FrameRate(SMGlobals* g) { return StreamMediaInfo_FrameRate(Facts(g)); }
ComponentResult SM_GetName(SMGlobals* g, unsigned char* name, uint32_t, int32_t* number) {
  return StreamMediaInfo_Name(Facts(g), name, number);
}
ComponentResult SM_HasCharacteristic(SMGlobals* g, FourCC c, uint8_t* out) {
  return StreamMediaInfo_HasCharacteristic(Facts(g), c, out);
}
ComponentResult SM_GetPropertyInfo(SMGlobals* g, FourCC propClass, FourCC id, FourCC* type, uint32_t* size,
                                   uint32_t* flags) {
  return StreamMediaInfo_GetPropertyInfo(Facts(g), propClass, id, type, size, flags);
}
ComponentResult SM_GetProperty(SMGlobals* g, FourCC propClass, FourCC id, uint32_t size, void* value,
                               uint32_t* outSize) {
  return StreamMediaInfo_GetProperty(g->info, Facts(g), propClass, id, size, value, outSize);
}
ComponentResult SM_SetProperty(SMGlobals* g, FourCC propClass, FourCC id, uint32_t size, const void* value) {
  return StreamMediaInfo_SetProperty(Facts(g), propClass, id, size, value);
}
ComponentResult SM_EventActions(SMGlobals* g, const HostMediaEvent* event, uintptr_t, HostAtomContainer* actions,
                                HostAtom* eventAtom) {
  return StreamMediaActions_ForEvent(Facts(g), event, actions, eventAtom);
}
ComponentResult SM_LinkInfo(SMGlobals* g, uint32_t where, Handle* link) {
  return StreamMediaActions_LinkInfo(Facts(g), where, link);
}
ComponentResult SM_ObjectRequest(SMGlobals* g, HostMessage message, uintptr_t word) {
  return StreamMediaActions_ObjectRequest(g->info, Facts(g), message, word);
}

ComponentResult SM_Version(SMGlobals*) { return kStreamMediaVersion; }
ComponentResult SM_Target(SMGlobals* g, ComponentInstance t) { return Target_StoreAndForward(&g->h, t); }

// Takes both the entry and the parameter layout from the function itself. Changing a routine's
// parameter types therefore changes how its call is unpacked, and they must keep matching what the
// callers of that selector pass.
#define ROUTINE(fn) RoutineEntry<&fn>(RoutineLayout<&fn>())

constexpr auto kRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, ROUTINE(SM_Open)},
      SelectorRow{kComponentCloseSelect, ROUTINE(SM_Close)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, ROUTINE(SM_Version)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, ROUTINE(SM_Target)},
      SelectorRow{kComponentGetPropertyInfoSelect, ROUTINE(SM_GetPropertyInfo)},
      SelectorRow{kComponentGetPropertySelect, ROUTINE(SM_GetProperty)},
      SelectorRow{kComponentSetPropertySelect, ROUTINE(SM_SetProperty)},
      SelectorRow{kComponentObjectRequestSelect, ROUTINE(SM_ObjectRequest)},
      SelectorRow{kMHSetInfoSelect, ROUTINE(SM_SetInfo)},
      SelectorRow{kMHGetInfoSelect, ROUTINE(SM_GetInfo)},
      SelectorRow{kMHSetStreamInfoSelect, ROUTINE(SM_SetStreamInfo)},
      SelectorRow{kMHGetStreamInfoSelect, ROUTINE(SM_GetStreamInfo)},
      SelectorRow{kMHGetFrameRateSelect, ROUTINE(SM_FrameRate)},
      SelectorRow{kMHInitializeSelect, ROUTINE(SM_Initialize)},
      SelectorRow{kMHIdleSelect, ROUTINE(SM_Idle)},
      SelectorRow{kMHSetActiveSelect, ROUTINE(SM_SetActive)},
      SelectorRow{kMHSetRateSelect, ROUTINE(SM_SetRate)},
      SelectorRow{kMHGetErrorSelect, ROUTINE(SM_GetError)},
      SelectorRow{kMHTrackEditedSelect, ROUTINE(SM_TrackEdited)},
      SelectorRow{kMHSetMediaTimeScaleSelect, ROUTINE(SM_SetMediaScale)},
      SelectorRow{kMHSetMovieTimeScaleSelect, ROUTINE(SM_SetMovieScale)},
      SelectorRow{kMHSetGWorldSelect, ROUTINE(SM_SetGWorld)},
      SelectorRow{kMHSetDimensionsSelect, ROUTINE(SM_SetDimensions)},
      SelectorRow{kMHSetClipSelect, ROUTINE(SM_SetClip)},
      SelectorRow{kMHSetMatrixSelect, ROUTINE(SM_SetMatrix)},
      SelectorRow{kMHSetGraphicsModeSelect, ROUTINE(SM_SetGraphicsMode)},
      SelectorRow{kMHSetSoundVolumeSelect, ROUTINE(SM_SetVolume)},
      SelectorRow{kMHSetSoundBalanceSelect, ROUTINE(SM_SetBalance)},
      SelectorRow{kMHPrerollSelect, ROUTINE(SM_Preroll)},
      SelectorRow{kMHHasCharacteristicSelect, ROUTINE(SM_HasCharacteristic)},
      SelectorRow{kMHGetNameSelect, ROUTINE(SM_GetName)},
      SelectorRow{kMHSetHintsSelect, ROUTINE(SM_SetHints)},
      SelectorRow{kMHSetTimeRangeSelect, ROUTINE(SM_SetTimeRange)},
      SelectorRow{kMHInvalidateSelect, ROUTINE(SM_Invalidate)},
      SelectorRow{kMHTrackReferencesChangedSelect, ROUTINE(SM_TrackReferencesChanged)},
      SelectorRow{int16_t(0x52d), ROUTINE(SM_FalseOut)},
      SelectorRow{kMHGetLinkInfoSelect, ROUTINE(SM_LinkInfo)},
      SelectorRow{kMHGetClockSelect, ROUTINE(SM_GetClock)},
      SelectorRow{int16_t(0x546), ROUTINE(SM_Answer42)},
      SelectorRow{int16_t(0x547), ROUTINE(SM_AnswerOne)},
      SelectorRow{kMHGetEventActionsSelect, ROUTINE(SM_EventActions)},
      SelectorRow{int16_t(0x54b), ROUTINE(SM_Accept2)},
      SelectorRow{kMHBeginPrePrerollSelect, ROUTINE(SM_BeginPrePreroll)},
      SelectorRow{kMHCancelPrePrerollSelect, ROUTINE(SM_CancelPrePreroll)},
      SelectorRow{int16_t(0x558), ROUTINE(SM_AnnounceCleared)},
      SelectorRow{kMHDoIdleActionsSelect, ROUTINE(SM_DoIdleActions)},
      SelectorRow{kMHGetIdleManagerSelect, ROUTINE(SM_GetIdleManager)},
      SelectorRow{kMHSetIdleManagerSelect, ROUTINE(SM_SetIdleManager)},
      SelectorRow{kMHSetDataCallbackSelect, ROUTINE(SM_SetDataCallback)},
  };
};
// Built at compile time from the rows, so a new selector needs only a row above and no
// registration at run time.
constexpr auto kTable = MakeSelectorTable<16>(kRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult StreamMedia_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kTable.view(), ComponentKind::Derived, params, storage);
}
