/*
 * Implements a derived receive conductor that plays an RTSP presentation by fanning each call out
 * to a list of sessions, one for the whole presentation or one for each non-empty edit, and
 * passing on to a base conductor what the sessions do not settle. Calls enter through the selector
 * table at the end, and sessions answer through RTSPConductor_SessionNotification. Both sides meet
 * in the record's state word, which decides whether an acknowledgement counts, is dropped or
 * completes a preroll or start. Initialize has to come first because it builds the sessions;
 * Preroll and Start are accepted only when the conductor is idle or prerolled.
 */
#include "control/rtsp_conductor.h"

#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/string_utils.h"
#include "core/time_map.h"
#include "core/url_text.h"
#include "core/user_agent.h"

namespace {

// Same four characters as the atom type below, used differently: this one is compared with the
// data type of an Initialize block, the other names the child atom that holds the URL.
constexpr FourCC kDataTypeRTSP = FCC("rtsp");
constexpr FourCC kRtspURLAtom = FCC("rtsp");
// In bytes. Longer text is cut at this length before the end of the URL is looked for.
constexpr uint32_t kURLMax = 4096;

using Globals = RTSPConductorGlobals;

// The base conductor that calls are forwarded to; it is also the instance that notifications to
// the client name.
ComponentInstance Base(const Globals* g) { return g->h.delegate; }

void NotifyClient(Globals* g, int32_t error, FourCC code, void* param) {
  ConductorNotify(Base(g), g->proc, g->refcon, error, code, param);
}

// Takes a snapshot of the list, so a loop that calls into sessions does not depend on their next
// links staying put while callbacks run. The vector holds plain pointers and owns no session.
std::vector<RTSPSession*> Sessions(const Globals* g) {
  std::vector<RTSPSession*> list;
  for (RTSPSession* s = g->sessions; s; s = s->next) list.push_back(s);
  return list;
}

// Keeps the first failure of a fan-out.
void Keep(ComponentResult* held, ComponentResult r) {
  // Later failures are dropped, but the loop that calls this still goes on to the remaining
  // sessions.
  if (*held == 0 && r != 0) *held = r;
}

// Compares for equality, not for "at least": a session already acknowledged as started does not
// count as prerolled. An empty list gives true, so a preroll without sessions completes at once.
bool AllAcknowledged(const Globals* g, uint32_t ackState) {
  for (const RTSPSession* s = g->sessions; s; s = s->next)
    if (s->ackState != ackState) return false;
  return true;
}

// Stops every session and its media conductor even after a failure, and returns the first error.
// It sends no stopped notice itself; Cond_Stop adds that.
ComponentResult StopSessions(Globals* g) {
  // Set before the loop, so that preroll or start acknowledgements sent while the sessions stop
  // are dropped by the notification routine.
  g->state = kRTSPConductorIdle;
  g->prerollTimeStored = 0;
  g->prerollTime = 0;
  ComponentResult result = 0;
  for (RTSPSession* s : Sessions(g)) {
    Keep(&result, RTSPSession_Stop(s, 0));
    if (s->mediaConductor) {
      s->mediaState = kRTSPMediaFailed;
      Keep(&result, ConductorStop(s->mediaConductor, 0, 0));
    }
  }
  return result;
}

// Called both at the end of Cond_Preroll and for each later acknowledgement; whichever call finds
// the last session prerolled tells the client.
void PrerollCheck(Globals* g) {
  if (g->state != kRTSPConductorAwaitingPrerolls || !AllAcknowledged(g, kRTSPAckPrerolled)) return;
  // Changed before the client is told: a client that calls Start from inside the notice then
  // passes the state test in Cond_Start, and a further acknowledgement cannot report the preroll
  // twice.
  g->state = kRTSPConductorPrerolled;
  NotifyClient(g, 0, kConductorNotePrerolled, nullptr);
}

// The URL of an Initialize block, up to its first CR, LF or NUL.
LMSErr URLOfData(const ConductorInitParams* p, std::string* out) {
  const char* text = nullptr;
  size_t length = 0;
  if (p->dataType == kConductorDataAtoms) {
    const auto* atoms = static_cast<const ConductorAtomData*>(p->data);
    if (atoms == nullptr) return kErrStreamBadData;
    // Takes the first child atom of that type below the given parent; the index counts from 1.
    const HostAtom atom = HostAtomFindChildByIndex(atoms->container, atoms->parent, kRtspURLAtom, 1, nullptr);
    int32_t size = 0;
    Ptr data = nullptr;
    if (atom == 0 || HostAtomGetDataPointer(atoms->container, atom, &size, &data) != kErrNone || size <= 0)
      return kErrStreamBadData;
    text = data;
    length = size_t(size);
  } else if (p->dataType == kDataTypeRTSP) {
    if (p->data == nullptr) return kErrStreamBadData;
    text = static_cast<const char*>(p->data);
    length = p->dataSize;
  } else {
    return kErrStreamNoComponent;
  }
  length = std::min<size_t>(length, kURLMax);
  size_t end = 0;
  while (end < length && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
  // Copies the text, so the URL does not depend on the atom container or the caller's block
  // afterwards. A block that begins with a line end yields an empty string and is refused as bad
  // data.
  out->assign(text, end);
  return out->empty() ? LMSErr(kErrStreamBadData) : kErrNone;
}

// Creates one session, configures it fully and only then links it into the list. A null edit means
// the session covers the whole presentation. When creation fails nothing is linked, and sessions
// made earlier stay on the list for Cond_Close to dispose.
LMSErr MakeSession(Globals* g, const ConductorInitParams* p, const std::string& url, const char* userAgent,
                   const TimeMapSegment* edit) {
  RTSPSession* s = nullptr;
  if (LMSErr e = RTSPSession_New(url.c_str(), uint32_t(url.size()), p->flags, g->h.self, &s)) return e;
  if (userAgent) RTSPSession_SetUserAgent(s, userAgent);
  // The record itself is the refcon, so it has to outlive the session; Cond_Close therefore
  // disposes the sessions before it closes the record.
  RTSPSession_SetNotificationProc(s, &RTSPConductor_SessionNotification, reinterpret_cast<uintptr_t>(g));
  RTSPSession_SetTimeBase(s, reinterpret_cast<HostTimeBase>(p->timeBase));
  // A scale of 0 counts as not given, and the session keeps the one it has.
  if (p->timeScale) RTSPSession_SetTimeScale(s, p->timeScale);
  RTSPSession_SetInfo(s, 0, kRTSPInfoEdit, const_cast<TimeMapSegment*>(edit));
  if (p->waitTime) {
    WaitTimeRecord* record = p->waitTime;
    // Passes the address of a local that holds the pointer, not the record pointer itself.
    RTSPSession_SetInfo(s, 0, kRTSPInfoWaitTime, &record);
  }
  s->ownerRecord = g;
  // Pushed at the front, so the list runs from newest to oldest and its head is the session of the
  // last non-empty edit. SetEditList depends on this order.
  s->next = g->sessions;
  g->sessions = s;
  return kErrNone;
}

// The segment of the last non-empty edit of a list, and its index.
bool LastSegment(Handle list, TimeMapSegment* out) {
  const uint32_t count = list && *list && HostHandleSize(list) >= 4 ? *reinterpret_cast<uint32_t*>(*list) : 0;
  // The list is a 4-byte count followed by that many entries of kEditBytes each; one too short for
  // its own count is refused before any entry is read.
  if (HostHandleSize(list) < 4 + size_t(count) * kEditBytes) return false;
  int64_t start = 0;
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* edit = reinterpret_cast<unsigned char*>(*list) + 4 + size_t(i) * kEditBytes;
    if (!TimeMap_IsEditEmpty(list, int32_t(i))) {
      TimeMap_FillSegment(edit, &start, out);
      found = true;
    }
    int64_t duration = 0;
    // Copied rather than read through a pointer, because entries start 4 bytes into the handle and
    // an 8-byte value there may be misaligned.
    std::memcpy(&duration, edit, sizeof duration);
    // Empty edits add their duration too, since they still take up time. With durations 100, 50
    // (empty) and 200 the last segment starts at 150.
    start += duration;
  }
  return found;
}

// Accepts a new edit list only if it does nothing but move the end of the last non-empty segment,
// as when a presentation grows. Any other difference is answered with "not implemented", and the
// list in use stays.
ComponentResult SetEditList(Globals* g, Handle list) {
  if (g->editList == nullptr || list == nullptr || g->sessions == nullptr) return kErrStreamNotImplemented;
  const size_t oldSize = HostHandleSize(g->editList);
  const size_t newSize = HostHandleSize(list);
  if (oldSize < 4 || newSize < 4) return kErrStreamNotImplemented;
  const uint32_t count = *reinterpret_cast<uint32_t*>(*list);
  if (count != *reinterpret_cast<uint32_t*>(*g->editList) || newSize < 4 + size_t(count) * kEditBytes ||
      oldSize < 4 + size_t(count) * kEditBytes)
    return kErrStreamNotImplemented;
  // All entries but the last have to match byte for byte: with a count of 3, the first two are
  // compared.
  if (count > 1 && std::memcmp(*list + 4, *g->editList + 4, (count - 1) * kEditBytes) != 0)
    return kErrStreamNotImplemented;
  TimeMapSegment segment{};
  if (!LastSegment(list, &segment)) return kErrStreamNotImplemented;
  RTSPSession* head = g->sessions;  // the last edit's session
  // The start has to stay where it is on both time lines; only the two end values may differ from
  // what the session holds.
  if (!head->hasEdit || segment.start != head->edit.start || segment.mediaStart != head->edit.mediaStart)
    return kErrStreamNotImplemented;
  if (segment.end == head->edit.end && segment.mediaEnd == head->edit.mediaEnd) return 0;
  if (LMSErr e = RTSPSession_SetInfo(head, 0, kRTSPInfoEdit, &segment)) return e;
  Handle copy = nullptr;
  if (LMSErr e = CloneHandle(list, &copy)) return e;
  // Freed only once the copy exists, so a failed copy leaves g->editList pointing at a valid
  // handle. The caller keeps its own list.
  HostFreeHandle(g->editList);
  g->editList = copy;
  return 0;
}

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------
ComponentResult Cond_Open(Globals*, ComponentInstance self) {
  void* storage = nullptr;
  if (ComponentResult e = OpenDerivedRecord(self, kReceiveConductorType, sizeof(Globals), &storage)) return e;
  static_cast<Globals*>(storage)->state = kRTSPConductorIdle;
  return 0;
}

// The media conductors are closed without leaving the base's children: the
// base is closed next, and its Close calls none of them.
ComponentResult Cond_Close(Globals* g) {
  if (g == nullptr) return 0;
  while (RTSPSession* s = g->sessions) {
    // Unlinked before it is disposed, so a notification raised during disposal walks a list that
    // no longer contains this session.
    g->sessions = s->next;
    RTSPSession_CloseMediaConductorComponent(s);
    RTSPSession_Dispose(s);
  }
  if (g->editList) HostFreeHandle(g->editList);
  g->editList = nullptr;
  return CloseRecord(&g->h);
}

ComponentResult Cond_Version(Globals*) { return kConductorVersion; }
ComponentResult Cond_Target(Globals* g, ComponentInstance target) { return Target_StoreAndForward(&g->h, target); }

// Initializes the base first, then keeps the client's settings, copies the edit list, extracts the
// URL and builds the sessions. An error returns at once and leaves whatever was set up so far for
// Cond_Close.
ComponentResult Cond_Initialize(Globals* g, ConductorInitParams* p) {
  if (p == nullptr) return kErrParam;
  ConductorInitParams base = *p;
  // Set on a copy, so the child-mode flag reaches the base alone; the sessions are created with
  // the caller's flags.
  base.flags |= kConductorFlagChildMode;
  if (ComponentResult e = ConductorInitialize(Base(g), &base)) return e;
  g->timeBase = p->timeBase;
  g->timeScale = p->timeScale;
  g->proc = p->proc;
  g->refcon = p->refcon;
  if (g->editList) HostFreeHandle(g->editList);
  g->editList = nullptr;
  if (p->editList) {
    if (LMSErr e = TimeMap_CheckRates(p->editList)) return e;
    if (LMSErr e = CloneHandle(p->editList, &g->editList)) return e;
  }
  std::string url;
  if (LMSErr e = URLOfData(p, &url)) return e;
  if (LMSErr e = CheckRTSPScheme(url.c_str(), uint32_t(url.size()))) return e;
  uint16_t port = 0;
  // The base is told only when the URL yields a non-zero port. The result is ignored, so a base
  // that does not take this key does not fail the set-up.
  if (SplitURL(url.c_str(), uint32_t(url.size()), nullptr, nullptr, &port, nullptr) && port != 0)
    ConductorSetInfo(Base(g), 0, kRTSPConductorURLHasPort, nullptr);
  // Stays null if no user agent is obtained, and MakeSession then leaves the session's own. The
  // string is released after the last session is made, on success and failure alike.
  char* userAgent = nullptr;
  LMSGetUserAgent(0, &userAgent);
  LMSErr err = kErrNone;
  if (g->editList == nullptr) {
    err = MakeSession(g, p, url, userAgent, nullptr);
  } else {
    const uint32_t count = *reinterpret_cast<uint32_t*>(*g->editList);
    int64_t start = 0;
    // One session for each non-empty edit, stopping at the first failure. With durations 600, 300
    // (empty) and 600, two sessions are made, starting at 0 and 900.
    for (uint32_t i = 0; i < count && err == kErrNone; ++i) {
      const unsigned char* edit = reinterpret_cast<unsigned char*>(*g->editList) + 4 + size_t(i) * kEditBytes;
      if (!TimeMap_IsEditEmpty(g->editList, int32_t(i))) {
        TimeMapSegment segment{};
        TimeMap_FillSegment(edit, &start, &segment);
        err = MakeSession(g, p, url, userAgent, &segment);
      }
      int64_t duration = 0;
      std::memcpy(&duration, edit, sizeof duration);
      start += duration;
    }
  }
  if (userAgent) LMSDisposePtr(userAgent);
  if (err == kErrNone) g->state = kRTSPConductorIdle;
  return err;
}

ComponentResult Cond_SetNotificationProc(Globals* g, ConductorNotificationProc proc, uintptr_t refcon) {
  // Kept here as well as in the base, because NotifyClient calls the client with this copy.
  g->proc = proc;
  g->refcon = refcon;
  return ConductorSetNotificationProc(Base(g), proc, refcon);
}

// Prerolls all sessions together. Only stream 0, meaning the whole presentation, and normal rate
// are supported. Success means the requests went out; completion comes as a notice, possibly
// before this returns.
ComponentResult Cond_Preroll(Globals* g, uint32_t stream, const int64_t* time, Fixed rate, uint32_t flags) {
  if (stream != 0 || rate != kConductorRateOne) {
    g->state = kRTSPConductorIdle;
    return kErrStreamNotImplemented;
  }
  if (time == nullptr) return kErrParam;
  // Refuses a second preroll while one is under way, and a preroll while starting or started;
  // those need a Stop first.
  if (g->state != kRTSPConductorIdle && g->state != kRTSPConductorPrerolled) return kErrStreamState;
  if (g->state == kRTSPConductorPrerolled) {
    // Prerolled at another time already: the host seeks by Stop, then Preroll.
    if (g->prerollTimeStored && *time != g->prerollTime) {
      NotifyClient(g, 0, kConductorNotePrerolled, nullptr);
      return 0;
    }
    // Runs before the new state and time are stored, because it resets both.
    StopSessions(g);
  }
  // While this state holds, the notification routine ignores preroll acknowledgements, so the
  // client is not told before every session has been asked.
  g->state = kRTSPConductorPrerolling;
  g->prerollTimeStored = 1;
  g->prerollTime = *time;
  ComponentResult result = 0;
  for (RTSPSession* s : Sessions(g)) {
    Keep(&result, RTSPSession_Preroll(s, 0, time, kConductorRateOne));
    if (s->mediaConductor) {
      s->mediaState = kRTSPMediaPrerollSent;
      Keep(&result, ConductorPreroll(s->mediaConductor, 0, time, kConductorRateOne, flags));
    }
  }
  if (result != 0) {
    g->state = kRTSPConductorIdle;
    return result;
  }
  // Acknowledgements that came during the loop were not counted; this is.
  g->state = kRTSPConductorAwaitingPrerolls;
  // Needed when all sessions acknowledged inside the loop: no further event would come, and the
  // client would wait for ever.
  PrerollCheck(g);
  return 0;
}

// Starting from idle is allowed, so a preroll is not required.
ComponentResult Cond_Start(Globals* g, uint32_t stream, uint32_t flags) {
  if (stream != 0) return kErrStreamNotImplemented;
  if (g->state != kRTSPConductorIdle && g->state != kRTSPConductorPrerolled) return kErrStreamState;
  const uint32_t previous = g->state;
  // Unlike in Cond_Preroll, acknowledgements count from here on. If the last one arrives inside
  // the loop, the state is already "started" when the loop ends, so success must not write the
  // state again.
  g->state = kRTSPConductorStarting;
  ComponentResult result = 0;
  for (RTSPSession* s : Sessions(g)) {
    Keep(&result, RTSPSession_Start(s, 0));
    // A media conductor still marked as sent a preroll is not started here; only its session is.
    if (s->mediaConductor && s->mediaState != kRTSPMediaPrerollSent) {
      s->mediaState = kRTSPMediaStartSent;
      Keep(&result, ConductorStart(s->mediaConductor, 0, flags));
    }
  }
  if (result != 0) g->state = previous;
  return result;
}

// Stops everything whatever the stream number; the number is only handed back in the notice. The
// client is notified on failure too, with the first error.
ComponentResult Cond_Stop(Globals* g, uint32_t stream, uint32_t) {
  const ComponentResult result = StopSessions(g);
  NotifyClient(g, int32_t(result), kConductorNoteStopped, ConductorStreamIdParam(stream));
  return result;
}

ComponentResult Cond_Idle(Globals* g, uint32_t stream, const int64_t* time, uint32_t idleFlags, uint32_t* outFlags) {
  if (stream != 0) return kErrStreamNotImplemented;
  uint32_t flags = 0;
  for (RTSPSession* s : Sessions(g)) {
    uint32_t sessionFlags = 0;
    // Session results are ignored and the caller's idle flags go to the base alone. The output
    // flags of all sessions and the base are combined, so a flag raised by any of them reaches the
    // caller.
    RTSPSession_Idle(s, 0, time, 0, &sessionFlags);
    flags |= sessionFlags;
  }
  uint32_t baseFlags = 0;
  const ComponentResult result = ConductorIdle(Base(g), 0, time, idleFlags, &baseFlags);
  if (outFlags) *outFlags = flags | baseFlags;
  return result;
}

// Only checks the rate; nothing is stored, and the getter reports normal rate.
ComponentResult Cond_SetPreferredRate(Globals*, Fixed rate, uint32_t) { return ConductorCheckPreferredRate(rate); }

ComponentResult Cond_GetPreferredRate(Globals*, Fixed* outRate) {
  if (outRate) *outRate = kConductorRateOne;
  return 0;
}

ComponentResult Cond_SetTimeBase(Globals* g, ConductorTimeBase timeBase) {
  g->timeBase = timeBase;
  for (RTSPSession* s : Sessions(g)) RTSPSession_SetTimeBase(s, reinterpret_cast<HostTimeBase>(timeBase));
  return ConductorSetTimeBase(Base(g), timeBase);
}

ComponentResult Cond_SetTimeScale(Globals* g, uint32_t scale) {
  g->timeScale = scale;
  for (RTSPSession* s : Sessions(g)) RTSPSession_SetTimeScale(s, scale);
  return ConductorSetTimeScale(Base(g), scale);
}

ComponentResult Cond_SetFlags(Globals* g, uint32_t value, uint32_t mask) {
  for (RTSPSession* s : Sessions(g)) RTSPSession_SetFlags(s, value, mask);
  return ConductorSetFlags(Base(g), value, mask);
}

ComponentResult Cond_SetInfo(Globals* g, uint32_t stream, FourCC key, void* value) {
  if (key == kRTSPConductorEditList) return SetEditList(g, static_cast<Handle>(value));
  bool taken = false;
  // The compound "or" does not short-circuit, so every session is offered the value even after one
  // has taken it. The base is asked only if none did.
  for (RTSPSession* s : Sessions(g)) taken |= RTSPSession_SetInfo(s, stream, key, value) == kErrNone;
  return taken ? 0 : ConductorSetInfo(Base(g), stream, key, value);
}

ComponentResult Cond_GetInfo(Globals* g, uint32_t stream, FourCC key, void* value) {
  switch (key) {
    // Both keys return a single byte, 1 or 0, computed from the sessions at the time of the call.
    case kRTSPConductorAllPrerolled:
    case kRTSPConductorAllStarted:
      if (value == nullptr) return kErrParam;
      *static_cast<uint8_t*>(value) =
          AllAcknowledged(g, key == kRTSPConductorAllPrerolled ? kRTSPAckPrerolled : kRTSPAckStarted) ? 1 : 0;
      return 0;
    case kRTSPInfoRequestURL:
      // Only the head session, the one created last, is asked.
      if (g->sessions) RTSPSession_GetInfo(g->sessions, stream, key, value);
      return 0;
    default: {
      bool answered = false;
      // All sessions write into the same value, so when several answer, the one latest in the
      // list, hence the oldest, has the final word.
      for (RTSPSession* s : Sessions(g)) answered |= RTSPSession_GetInfo(s, stream, key, value) == kErrNone;
      return answered ? 0 : ConductorGetInfo(Base(g), stream, key, value);
    }
  }
}

ComponentResult Cond_FlagsChanged(Globals*, uint32_t) { return 0; }

ComponentResult Cond_Teardown(Globals* g, uint32_t flags) {
  for (RTSPSession* s : Sessions(g)) RTSPSession_Teardown(s);
  return ConductorTeardown(Base(g), flags);
}

ComponentResult Cond_SetStreamFlags(Globals* g, uint32_t stream, uint32_t value, uint32_t mask) {
  for (RTSPSession* s : Sessions(g)) RTSPSession_SetStreamFlags(s, stream, value, mask);
  return ConductorSetStreamFlags(Base(g), stream, value, mask);
}

ComponentResult Cond_GetPropertyInfo(Globals* g, uint32_t stream, FourCC propClass, FourCC propId, FourCC* outType,
                                     uint32_t* outSize, uint32_t* outFlags) {
  // The first session that knows the property ends the search. The stream number is not passed to
  // sessions, only to the base.
  for (RTSPSession* s : Sessions(g))
    if (RTSPSession_GetPropertyInfo(s, propClass, propId, outType, outSize, outFlags) == 0) return 0;
  return ConductorGetPropertyInfo(Base(g), stream, propClass, propId, outType, outSize, outFlags);
}

ComponentResult Cond_GetProperty(Globals* g, uint32_t stream, FourCC propClass, FourCC propId, uint32_t size,
                                 void* outValue, uint32_t* outSize) {
  for (RTSPSession* s : Sessions(g))
    if (RTSPSession_GetProperty(s, propClass, propId, size, outValue, outSize) == 0) return 0;
  return ConductorGetProperty(Base(g), stream, propClass, propId, size, outValue, outSize);
}

ComponentResult Cond_SetProperty(Globals* g, uint32_t stream, FourCC propClass, FourCC propId, uint32_t size,
                                 const void* value) {
  bool taken = false;
  // Setting differs from getting: every session is offered the value, with no stop at the first
  // success, so they stay alike.
  for (RTSPSession* s : Sessions(g)) taken |= RTSPSession_SetProperty(s, propClass, propId, size, value) == 0;
  return taken ? 0 : ConductorSetProperty(Base(g), stream, propClass, propId, size, value);
}

// Pairs each selector with its routine. A new routine is reachable only once it has a row here,
// and its parameters have to agree with the selector's.
constexpr auto kRTSPConductorRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Cond_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Cond_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Cond_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Cond_Target, 0x3F0)},
      SelectorRow{kConductorInitializeSelect, LMS_ROUTINE(Cond_Initialize, 0x3F0)},
      SelectorRow{kConductorSetNotificationProcSelect, LMS_ROUTINE(Cond_SetNotificationProc, 0xFF0)},
      SelectorRow{kConductorPrerollSelect, LMS_ROUTINE(Cond_Preroll, 0xFFF0)},
      SelectorRow{kConductorStartSelect, LMS_ROUTINE(Cond_Start, 0xFF0)},
      SelectorRow{kConductorStopSelect, LMS_ROUTINE(Cond_Stop, 0xFF0)},
      SelectorRow{kConductorIdleSelect, LMS_ROUTINE(Cond_Idle, 0xFFF0)},
      SelectorRow{kConductorSetPreferredRateSelect, LMS_ROUTINE(Cond_SetPreferredRate, 0xFF0)},
      SelectorRow{kConductorGetPreferredRateSelect, LMS_ROUTINE(Cond_GetPreferredRate, 0x3F0)},
      SelectorRow{kConductorSetTimeBaseSelect, LMS_ROUTINE(Cond_SetTimeBase, 0x3F0)},
      SelectorRow{kConductorSetTimeScaleSelect, LMS_ROUTINE(Cond_SetTimeScale, 0x3F0)},
      SelectorRow{kConductorSetFlagsSelect, LMS_ROUTINE(Cond_SetFlags, 0xFF0)},
      SelectorRow{kConductorSetInfoSelect, LMS_ROUTINE(Cond_SetInfo, 0x3FF0)},
      SelectorRow{kConductorGetInfoSelect, LMS_ROUTINE(Cond_GetInfo, 0x3FF0)},
      SelectorRow{kConductorFlagsChangedSelect, LMS_ROUTINE(Cond_FlagsChanged, 0x3F0)},
      SelectorRow{kConductorTeardownSelect, LMS_ROUTINE(Cond_Teardown, 0x3F0)},
      SelectorRow{kConductorSetStreamFlagsSelect, LMS_ROUTINE(Cond_SetStreamFlags, 0x3FF0)},
      SelectorRow{kConductorGetPropertyInfoSelect, LMS_ROUTINE(Cond_GetPropertyInfo, 0xFFFF0)},
      SelectorRow{kConductorGetPropertySelect, LMS_ROUTINE(Cond_GetProperty, 0xFFFF0)},
      SelectorRow{kConductorSetPropertySelect, LMS_ROUTINE(Cond_SetProperty, 0x3FFF0)},
  };
};
constexpr auto kRTSPConductorTable = MakeSelectorTable<6>(kRTSPConductorRows);

}  // namespace

// Receives the sessions' notices and merges them, so the client hears of one preroll or start
// instead of one for each session. A session has to update its ackState before it notifies, since
// the count reads that field.
int32_t RTSPConductor_SessionNotification(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  auto* g = reinterpret_cast<Globals*>(refcon);
  if (g == nullptr) return 0;
  switch (code) {
    case kConductorNotePrerolled:
      if (g->state != kRTSPConductorAwaitingPrerolls) return 0;  // counted after the preroll loop
      if (error == 0) {
        PrerollCheck(g);
      } else {
        // Idle before anything else: if several sessions fail, the first error is reported and
        // later ones no longer match the awaited state. The client gets this error but no separate
        // stopped notice.
        g->state = kRTSPConductorIdle;
        NotifyClient(g, error, code, nullptr);
        StopSessions(g);
      }
      return 0;
    case kConductorNoteStarted:
      if (g->state != kRTSPConductorStarting) return 0;
      if (error == 0) {
        // With three sessions, the first two acknowledgements leave the state at "starting", and
        // the third completes the start.
        if (AllAcknowledged(g, kRTSPAckStarted)) {
          g->state = kRTSPConductorStarted;
          NotifyClient(g, 0, code, nullptr);
        }
      } else {
        g->state = kRTSPConductorIdle;
        NotifyClient(g, error, code, nullptr);
        StopSessions(g);
      }
      return 0;
    // Other notices go to the client unmerged, with their error and parameter, so with several
    // sessions the same code can arrive several times.
    default: NotifyClient(g, error, code, param); return 0;
  }
}

// The exported entry point with C linkage; storage is the record made by Cond_Open, and the table
// picks the routine.
extern "C" __attribute__((visibility("default"))) ComponentResult RTSPConductor_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kRTSPConductorTable.view(), ComponentKind::Derived, p, storage);
}
