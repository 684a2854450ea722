// Playing a movie the way the host does: opening it from a URL or a file,
// then driving the media handlers of its streaming tracks (initialise,
// idle manager, port, pre-preroll, preroll, rate, idle, actions, stop).
//
// Whatever a handler asks of the movie from inside one of its calls (the
// pre-preroll completion, 'ramv', 'stmv', 'ctrk') is queued and run after
// that call has returned: the host never calls a handler re-entrantly.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

namespace {

using namespace lumaro;

constexpr FourCC kStreamMediaSubType = FCC("strm");
// A tick is a sixtieth of a second, rounded up to whole microseconds, so 2 ticks come to 33334.
constexpr uint64_t kMicrosPerTick = 16667;
// Upper bound of the wait that LumaroHost_PlayerStep reports; a deadline 3 ticks away (50001) is
// already cut to it.
constexpr uint64_t kLongestWaitMicros = 50000;

// Packs the arguments into one slot each, in the order written, and sends the block to the
// component. Nothing checks count or types against the selector, so each call site must pass
// exactly what that selector expects. The block lives on the stack and is gone once the call
// returns.
template <class... A>
ComponentResult Call(ComponentInstance ci, int16_t selector, A... args) {
  ComponentParamBlock<sizeof...(A)> block{};
  block.head.what = selector;
  block.head.paramSize = uint8_t(sizeof...(A) * kComponentSlotBytes);
  // The comma fold runs left to right, so the first argument lands in slots[0].
  size_t i = 0;
  ((block.slots[i++] = [](auto v) {
     // Pointers, function pointers such as &Completion included, need reinterpret_cast; numbers
     // convert by value, and a negative signed one is sign-extended to the slot's width.
     if constexpr (std::is_pointer_v<decltype(v)>) {
       return reinterpret_cast<uintptr_t>(v);
     } else {
       return uintptr_t(v);
     }
   }(args)),
   ...);
  (void)i;
  return HostCallComponent(ci, &block.head);
}

// What the player holds for one track: the open component, its idle manager and its port, all
// released in LumaroHost_DisposePlayer. The size is the one last told to the handler, in 16.16,
// and RunCommand compares against it to notice a change.
struct Handler {
  HostTrack track = nullptr;
  HostMedia media = nullptr;
  ComponentInstance ci = 0;
  HostIdleManager idle = nullptr;
  HostGWorld port = nullptr;
  Fixed width = 0, height = 0;
  // Flags collected for the next idle call, which takes them and resets this to 0.
  uint32_t nextFlagsIn = 0;
};

enum class Command { PrerollAndStart, Stop, Restart, TrackChanged };
struct Queued {
  Command what;
  HostTimeValue time;
  Fixed rate;
};

// Callers make sure that 4 bytes are there before they read.
uint32_t ReadBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// Its address is the refcon of both Listener and Completion, so a player must stay where it was
// allocated until it is disposed.
struct LumaroPlayer {
  HostMovie movie = nullptr;
  uint32_t hints = 0;
  LumaroPlayerEvents events{};
  std::vector<Handler> handlers;
  std::deque<Queued> queue;
  LumaroPlayerState state{};
  HostTimeValue prerollTime = 0;
  Fixed prerollRate = 0x10000;
};

namespace {

// Called by a handler once its pre-preroll is over, possibly while BeginPrePreroll is still inside
// the call. On an error nothing is queued, so this completion leads to no start.
void Completion(ComponentInstance, LMSErr error, uintptr_t refcon) {
  auto* p = reinterpret_cast<LumaroPlayer*>(refcon);
  p->state.completionError = error;
  if (error == kErrNone) {
    p->state.prerolled = true;
    p->queue.push_back(Queued{Command::PrerollAndStart, p->prerollTime, p->prerollRate});
  }
}

// Asks the handlers in turn and stops at the first that answers with an error; the ones after it
// are not asked.
LMSErr BeginPrePreroll(LumaroPlayer* p, HostTimeValue time, Fixed rate) {
  // Stored before the first call, because a handler may complete inside it and Completion takes
  // the time and rate from here.
  p->prerollTime = time;
  p->prerollRate = rate;
  for (Handler& h : p->handlers) {
    const ComponentResult r = Call(h.ci, kMHBeginPrePrerollSelect, time, rate, &Completion, p);
    if (r != 0) {
      // An answer other than 0 is the completion.
      p->state.completionError = LMSErr(r);
      return LMSErr(r);
    }
  }
  return kErrNone;
}

// The time base already has the new rate when the handlers hear of it. A rate of 0 stops the
// movie.
void SetRate(LumaroPlayer* p, Fixed rate) {
  HostTimeBaseSetRate(HostMovieGetTimeBase(p->movie), rate);
  for (Handler& h : p->handlers) Call(h.ci, kMHSetRateSelect, rate);
}

// A port for the track's size (none for an empty size); the handler is
// told of it.
void MakePort(Handler& h) {
  if (h.port != nullptr) {
    HostFreeOffscreen(h.port);
    h.port = nullptr;
  }
  // Whole pixels of the 16.16 size, capped for the port alone: 0x01408000 (320.5) gives 320 and
  // 0x27100000 (10000) gives 8192, while the handler is still told the full size below.
  const int16_t w = int16_t(std::min<Fixed>(h.width >> 16, 8192)), hh = int16_t(std::min<Fixed>(h.height >> 16, 8192));
  if (w > 0 && hh > 0) {
    const HostRect bounds{0, 0, hh, w};
    if (HostNewImageOffscreen(&h.port, 32, &bounds, nullptr, nullptr, 0) != kErrNone) h.port = nullptr;
  }
  // Sent even when the port is null: the old port was freed above, so the handler has to let go of
  // it.
  Call(h.ci, kMHSetGWorldSelect, h.port, static_cast<HostDevice>(nullptr));
  Call(h.ci, kMHSetDimensionsSelect, h.width, h.height);
  // A new port holds no picture yet, so the next idle call asks for a full redraw.
  h.nextFlagsIn |= kMHIdleRedrawAll;
}

// Runs from the loop in LumaroHost_PlayerStep, outside any handler call, which is why it may call
// the handlers itself. What they queue meanwhile goes to the back of the queue and runs in the
// same step.
void RunCommand(LumaroPlayer* p, const Queued& q) {
  switch (q.what) {
    case Command::PrerollAndStart:
      // Every handler is prerolled before SetRate starts the clock.
      for (Handler& h : p->handlers) Call(h.ci, kMHPrerollSelect, q.time, q.rate);
      SetRate(p, q.rate);
      p->state.started = true;
      break;
    case Command::Stop:
      SetRate(p, 0);
      break;
    case Command::Restart: {
      // The handler keeps its rate: setting 0 first makes the new start
      // count as a change.
      SetRate(p, 0);
      p->state.prerolled = false;
      p->state.started = false;
      // Moved while the rate is 0 and before the pre-preroll, so the handlers prepare with the
      // clock already at the new position.
      HostTimeBaseSetTimeValue(HostMovieGetTimeBase(p->movie), q.time, 600);
      ++p->state.restarts;
      // Play resumes when Completion queues PrerollAndStart, not here.
      BeginPrePreroll(p, q.time, q.rate);
      break;
    }
    case Command::TrackChanged:
      ++p->state.trackChanges;
      for (Handler& h : p->handlers) {
        Fixed w = 0, hh = 0;
        HostTrackGetDimensions(h.track, &w, &hh);
        // An unchanged size keeps its port, and with it the picture already drawn.
        if (w == h.width && hh == h.height) continue;
        h.width = w;
        h.height = hh;
        MakePort(h);
      }
      break;
  }
}

// Turns an action into a queued command or an event callback. kErrNone means the action was taken;
// unknown numbers and parameters that are too few or too short answer kErrNobodyTookAction.
LMSErr Listener(HostMovie, const HostAction* a, uintptr_t refcon) {
  auto* p = reinterpret_cast<LumaroPlayer*>(refcon);
  switch (a->number) {
    case kActionStatus: {
      if (a->paramCount < 2 || a->paramSizes[1] < 4) return kErrNobodyTookAction;
      // Copied by its stated size and then cut at the first zero byte, so the text need not be
      // terminated: 7 bytes holding "abcd", a zero and "xy" become "abcd".
      std::string text(reinterpret_cast<const char*>(a->params[0]), size_t(a->paramSizes[0]));
      text.resize(std::strlen(text.c_str()));
      const uint32_t value = ReadBE32(a->params[1]);
      // The low half is the kind and the high half a signed error code: a high half of 0xFFCE is
      // stored as -50.
      if ((value & 0xFFFF) == kActionErrorKind) {
        p->state.lastError = LMSErr(int16_t(value >> 16));
        p->state.errorTick = HostTicks();
      }
      return p->events.status != nullptr ? p->events.status(text.c_str(), value, p->events.refcon)
                                         : kErrNobodyTookAction;
    }
    case kActionOpenURL: {
      if (a->paramCount >= 1 && p->events.url != nullptr) {
        std::string text(reinterpret_cast<const char*>(a->params[0]), size_t(a->paramSizes[0]));
        text.resize(std::strlen(text.c_str()));
        p->events.url(text.c_str(), p->events.refcon);
      }
      return kErrNobodyTookAction;  // never opened here
    }
    case kActionTrackChanged:
      p->queue.push_back(Queued{Command::TrackChanged, 0, 0});
      return kErrNone;
    case kActionStopMovie:
      ++p->state.stops;
      p->queue.push_back(Queued{Command::Stop, 0, 0});
      return kErrNone;
    case kActionRestartMovie: {
      if (a->paramCount < 2 || a->paramSizes[0] < 4 || a->paramSizes[1] < 4) return kErrNobodyTookAction;
      // Read as signed 32 bits, then widened so that multiplying by 600 cannot overflow.
      const int64_t position = int32_t(ReadBE32(a->params[0]));
      const Fixed rate = Fixed(ReadBE32(a->params[1]));
      const HostTimeScale scale = p->handlers.empty() ? 600 : HostMediaGetTimeScale(p->handlers[0].media);
      // From the first handler's media scale to 600 units per second: position 180000 at scale
      // 90000 becomes 1200, two seconds. Without a usable scale the position is taken as it is.
      const HostTimeValue movieTime = HostTimeValue(scale > 0 ? position * 600 / scale : position);
      p->queue.push_back(Queued{Command::Restart, movieTime, rate});
      return kErrNone;
    }
    default:
      return kErrNobodyTookAction;
  }
}

// The signed difference keeps the test right when the tick counter wraps: now 5 against deadline
// 0xFFFFFFFE gives 7, so it is due.
bool Due(const Handler& h, uint32_t now) {
  uint32_t deadline = 0;
  const int state = LumaroHost_IdleManagerState(h.idle, &deadline);
  return state == kLumaroIdleNow || (state == kLumaroIdleLater && int32_t(now - deadline) >= 0);
}

// A Windows path for a file record: at most 255 characters.
bool FileSpecFor(const char* posixPath, HostFileSpec* spec) {
  char windows[4096] = {};
  if (!LMSWin_UnmapPath(posixPath, windows, sizeof windows)) return false;
  const size_t n = std::strlen(windows);
  // The name is a length byte followed by the characters, so 255 is the most it can state;
  // "C:\a.sdp" is stored as 8 and its 8 characters.
  if (n == 0 || n > 255) return false;
  std::memset(spec, 0, sizeof *spec);
  spec->name[0] = uint8_t(n);
  std::memcpy(spec->name + 1, windows, n);
  return true;
}

// The extension in lower case, padded with spaces to four characters: "/a/Clip.SDP" gives 'sdp '.
// A missing, empty or longer extension gives 0, which callers treat as having no importer.
FourCC ExtensionSubType(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // The search starts at the last slash, so a dot in a folder name does not count: "/v1.2/clip"
  // has no extension.
  const char* dot = std::strrchr(slash != nullptr ? slash : path, '.');
  if (dot == nullptr || dot[1] == 0 || std::strlen(dot + 1) > 4) return 0;
  char code[4] = {' ', ' ', ' ', ' '};
  for (size_t i = 0; dot[1 + i] != 0; ++i) {
    char c = dot[1 + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    code[i] = c;
  }
  return FourCC(uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
                uint8_t(code[3]));
}

// A movie imported from a URL's bytes, read through the data handler that
// takes the URL, by the importer registered for the extension of the URL's
// path (an .sdp file, a URL file, a play list on a web server).
LMSErr ImportFromURL(const char* url, Handle ref, HostMovie* outMovie) {
  const std::string text(url);
  const size_t scheme = text.find("://");
  const size_t pathStart = scheme == std::string::npos ? std::string::npos : text.find('/', scheme + 3);
  // A URL without a path after its host names no file to import.
  if (pathStart == std::string::npos) return kErrCantOpenComponent;
  const std::string path = text.substr(pathStart, text.find_first_of("?#", pathStart) - pathStart);
  const FourCC subType = ExtensionSubType(path.c_str());
  ComponentInstance importer = 0;
  if (subType == 0 || HostOpenDefaultComponent(kMovieImporterType, subType, &importer) != kErrNone)
    return kErrCantOpenComponent;
  HostMovie movie = HostMovieCreateEmpty(0);
  if (movie == nullptr) {
    HostCloseComponent(importer);
    return kErrMemFull;
  }
  HostTrack track = nullptr;
  HostTimeValue added = 0;
  uint32_t outFlags = 0;
  const ComponentResult r = Call(importer, kMovieImportDataRefSelect, ref, kDataRefTypeURL, movie,
                                 static_cast<HostTrack>(nullptr), &track, HostTimeValue(0), &added, uint32_t(0),
                                 &outFlags);
  HostCloseComponent(importer);
  // An importer that succeeds but adds no track counts as failed too; the empty movie is disposed
  // either way.
  if (r != 0 || HostMovieGetTrackCount(movie) == 0) {
    HostMovieDispose(movie);
    return r != 0 ? LMSErr(r) : kErrStreamBadData;
  }
  *outMovie = movie;
  return kErrNone;
}

}  // namespace

// Asks each data handler for URLs in turn until one makes a movie, and falls back to an importer.
// On success the caller owns the movie and disposes it.
LUMARO_EXPORT LMSErr LumaroHost_OpenMovieURL(const char* url, HostMovie* outMovie) {
  if (outMovie == nullptr) return kErrParam;
  *outMovie = nullptr;
  if (url == nullptr || url[0] == 0) return kErrParam;
  Handle ref = HostHandleFromBytes(url, std::strlen(url) + 1);
  if (ref == nullptr) return kErrMemFull;
  const ComponentDescription looking{kDataHandlerType, kDataRefTypeURL, 0, 0, 0};
  // Also serves as a marker: while it keeps this value, the import below is still tried.
  LMSErr err = kErrCannotUseDataRef;
  for (Component c = HostFindNextComponent(0, &looking); c != 0; c = HostFindNextComponent(c, &looking)) {
    ComponentInstance ci = 0;
    if (HostOpenComponent(c, &ci) != kErrNone) continue;
    uint32_t flags = 0;
    // The order matters: a handler is given the reference only after it has said that it can read
    // it, and is asked for a movie only after it took the reference.
    if (Call(ci, kDataHCanUseDataRefSelect, ref, &flags) == 0 && (flags & kDataHCanRead) != 0 &&
        Call(ci, kDataHSetDataRefSelect, ref) == 0) {
      HostMovie movie = nullptr;
      int16_t resID = 0;
      const ComponentResult r = Call(ci, kDataHGetMovieSelect, &movie, &resID);
      if (r == 0 && movie != nullptr) {
        HostCloseComponent(ci);
        *outMovie = movie;
        err = kErrNone;
        break;
      }
      // A handler that doesn't implement the call leaves err alone. Another handler's success
      // still replaces an error kept here.
      if (r != kComponentSelectorNotImplemented) err = LMSErr(r);
    }
    HostCloseComponent(ci);
  }
  // No handler makes a movie of the URL itself (none failed trying): import
  // the file it names.
  if (err == kErrCannotUseDataRef) {
    const LMSErr imported = ImportFromURL(url, ref, outMovie);
    // When no importer fits, the earlier error is the one reported.
    if (imported != kErrCantOpenComponent) err = imported;
  }
  HostFreeHandle(ref);
  return err;
}

LUMARO_EXPORT LMSErr LumaroHost_OpenMovieFile(const char* posixPath, HostMovie* outMovie) {
  if (outMovie == nullptr) return kErrParam;
  *outMovie = nullptr;
  HostFileSpec spec{};
  if (posixPath == nullptr) return kErrParam;
  // With a null buffer realpath allocates the result, which is freed once FileSpecFor has copied
  // from it.
  char* absolute = realpath(posixPath, nullptr);
  if (absolute == nullptr) return kErrFileNotFound;
  const bool named = FileSpecFor(absolute, &spec);
  std::free(absolute);
  if (!named) return kErrParam;
  // Taken from the path as given, not the resolved one, so a link's own extension picks the
  // importer.
  const FourCC subType = ExtensionSubType(posixPath);
  ComponentInstance importer = 0;
  if (subType == 0 || HostOpenDefaultComponent(kMovieImporterType, subType, &importer) != kErrNone)
    return kErrCantOpenComponent;
  HostMovie movie = HostMovieCreateEmpty(0);
  if (movie == nullptr) {
    HostCloseComponent(importer);
    return kErrMemFull;
  }
  HostTrack track = nullptr;
  HostTimeValue added = 0;
  uint32_t outFlags = 0;
  const ComponentResult r = Call(importer, kMovieImportFileSelect, &spec, movie, static_cast<HostTrack>(nullptr),
                                 &track, HostTimeValue(0), &added, uint32_t(0), &outFlags);
  HostCloseComponent(importer);
  if (r != 0 || HostMovieGetTrackCount(movie) == 0) {
    HostMovieDispose(movie);
    return r != 0 ? LMSErr(r) : kErrStreamBadData;
  }
  *outMovie = movie;
  return kErrNone;
}

// Opens and prepares one handler per track that qualifies, but starts nothing. The movie stays the
// caller's and must outlive the player.
LUMARO_EXPORT LMSErr LumaroHost_NewPlayer(HostMovie movie, uint32_t hints, const LumaroPlayerEvents* events,
                                          LumaroPlayer** outPlayer) {
  if (outPlayer == nullptr) return kErrParam;
  *outPlayer = nullptr;
  auto* p = new (std::nothrow) LumaroPlayer;
  if (p == nullptr) return kErrMemFull;
  p->movie = movie;
  p->hints = hints;
  if (events != nullptr) p->events = *events;
  // Set before any handler is initialised, so actions raised during the setup already reach the
  // player.
  LumaroHost_SetActionListener(movie, &Listener, reinterpret_cast<uintptr_t>(p));
  LMSErr err = kErrNone;
  const int32_t count = HostMovieGetTrackCount(movie);
  for (int32_t i = 1; i <= count && err == kErrNone; ++i) {
    Handler h;
    h.track = HostMovieGetIndTrack(movie, i);
    h.media = HostTrackGetMedia(h.track);
    // A track without media, or whose media belongs to another track, gets no handler.
    if (h.media == nullptr || HostMediaGetTrack(h.media) != h.track) continue;
    err = HostOpenDefaultComponent(kMediaHandlerType, kStreamMediaSubType, &h.ci);
    if (err != kErrNone) break;
    LumaroHost_SetMediaHandler(h.media, h.ci);
    HostTrackGetDimensions(h.track, &h.width, &h.height);
    HostMediaInitBlock init{};
    init.movie = movie;
    init.track = h.track;
    init.media = h.media;
    init.movieScale = 600;
    init.mediaScale = HostMediaGetTimeScale(h.media);
    init.trackDuration = HostTrackGetDuration(h.track);
    init.mediaDuration = HostMediaGetDuration(h.media);
    init.timeBase = HostMovieGetTimeBase(movie);
    init.volume = HostTrackGetVolume(h.track);
    init.width = h.width;
    init.height = h.height;
    HostSetIdentityMatrix(&init.matrix);
    h.idle = LumaroHost_NewIdleManager();
    // Stored before the initialise call, so that on failure LumaroHost_DisposePlayer finds the
    // component and idle manager. From here on the stored copy is used, since MakePort writes the
    // port and flags into it.
    p->handlers.push_back(h);
    Handler& added = p->handlers.back();
    if (const ComponentResult r = Call(added.ci, kMHInitializeSelect, &init); r != 0) {
      err = LMSErr(r);
      break;
    }
    Call(added.ci, kMHSetIdleManagerSelect, added.idle);
    MakePort(added);
    Call(added.ci, kMHSetMatrixSelect, &init.matrix);
    Call(added.ci, kMHSetSoundVolumeSelect, init.volume);
    Call(added.ci, kMHSetHintsSelect, hints);
    Call(added.ci, kMHSetActiveSelect, true);
  }
  if (err == kErrNone && p->handlers.empty()) err = kErrStreamNoComponent;
  if (err != kErrNone) {
    LumaroHost_DisposePlayer(p);
    return err;
  }
  *outPlayer = p;
  return kErrNone;
}

// The listener goes first, as it holds the player's address. Each component is detached from its
// media and closed before the port and idle manager it was given are freed.
LUMARO_EXPORT void LumaroHost_DisposePlayer(LumaroPlayer* p) {
  if (p == nullptr) return;
  LumaroHost_SetActionListener(p->movie, nullptr, 0);
  for (Handler& h : p->handlers) {
    if (h.ci != 0) {
      LumaroHost_SetMediaHandler(h.media, 0);
      HostCloseComponent(h.ci);
    }
    if (h.port != nullptr) HostFreeOffscreen(h.port);
    LumaroHost_DisposeIdleManager(h.idle);
  }
  delete p;
}

// Returns before anything plays: the start follows from a later LumaroHost_PlayerStep, after
// Completion has queued it.
LUMARO_EXPORT LMSErr LumaroHost_PlayerStart(LumaroPlayer* p, HostTimeValue time, Fixed rate) {
  if (p == nullptr) return kErrParam;
  HostTimeBaseSetTimeValue(HostMovieGetTimeBase(p->movie), time, 600);
  return BeginPrePreroll(p, time, rate);
}

// One turn of the player, to be called repeatedly: idles the handlers that are due, runs the queue
// until it is empty, then works out how long the caller may wait.
LUMARO_EXPORT LMSErr LumaroHost_PlayerStep(LumaroPlayer* p, uint64_t* outWaitMicros) {
  if (p == nullptr) return kErrParam;
  HostTimeBaseTask();
  const uint32_t now = HostTicks();
  for (Handler& h : p->handlers) {
    if (!Due(h, now)) continue;
    // Cleared before the idle call, so that a deadline the handler sets during it survives.
    LumaroHost_ClearIdleManager(h.idle);
    uint32_t flagsOut = 0;
    const uint32_t flagsIn = h.nextFlagsIn;
    h.nextFlagsIn = 0;
    Call(h.ci, kMHIdleSelect, HostTimeValue(0), flagsIn, &flagsOut, LumaroHost_PlayerMovieTime(p));
    if ((flagsOut & kMHIdleDrew) != 0) ++p->state.draws;
    if ((flagsOut & kMHIdlePictureRequest) != 0) h.nextFlagsIn |= kMHIdleRedrawAll;
    if ((flagsOut & kMHIdleActionsPending) != 0) Call(h.ci, kMHDoIdleActionsSelect);
  }
  while (!p->queue.empty()) {
    const Queued q = p->queue.front();
    // Copied and removed before it runs, since running it may add to the queue.
    p->queue.pop_front();
    RunCommand(p, q);
  }
  if (outWaitMicros != nullptr) {
    // Worked out after the commands, which may have changed the deadlines. The nearest one wins: 2
    // ticks ahead gives 33334, one already past gives 0.
    uint64_t wait = kLongestWaitMicros;
    const uint32_t t = HostTicks();
    for (const Handler& h : p->handlers) {
      uint32_t deadline = 0;
      const int state = LumaroHost_IdleManagerState(h.idle, &deadline);
      if (state == kLumaroIdleNow) wait = 0;
      if (state == kLumaroIdleLater) {
        const int32_t ticks = int32_t(deadline - t);
        wait = std::min<uint64_t>(wait, ticks <= 0 ? 0 : uint64_t(ticks) * kMicrosPerTick);
      }
    }
    *outWaitMicros = wait;
  }
  return kErrNone;
}

LUMARO_EXPORT void LumaroHost_PlayerStop(LumaroPlayer* p) {
  if (p == nullptr) return;
  SetRate(p, 0);
  for (Handler& h : p->handlers) Call(h.ci, kMHSetActiveSelect, false);
  // Cleared last, so a start queued earlier or during the calls above cannot set the movie going
  // again.
  p->queue.clear();
}

LUMARO_EXPORT void LumaroHost_PlayerGetState(const LumaroPlayer* p, LumaroPlayerState* out) {
  if (p != nullptr && out != nullptr) *out = p->state;
}

LUMARO_EXPORT HostTimeValue LumaroHost_PlayerMovieTime(const LumaroPlayer* p) {
  return p == nullptr ? 0 : HostTimeBaseGetTime(HostMovieGetTimeBase(p->movie), 600, nullptr);
}

// The port still belongs to the player, and MakePort replaces it when the track's size changes, so
// fetch it again after each step.
LUMARO_EXPORT HostPort LumaroHost_PlayerPort(const LumaroPlayer* p) {
  if (p == nullptr) return nullptr;
  for (const Handler& h : p->handlers)
    if (h.port != nullptr) return h.port;
  return nullptr;
}

LUMARO_EXPORT ComponentInstance LumaroHost_PlayerHandler(const LumaroPlayer* p) {
  return p == nullptr || p->handlers.empty() ? 0 : p->handlers[0].ci;
}

// Stores a preference of one atom (type, id 1) holding the bytes.
LUMARO_EXPORT LMSErr LumaroHost_SetPreferenceAtom(FourCC prefType, FourCC atomType, const void* data, int32_t size) {
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  if (err == kErrNone) err = HostAtomInsertChild(c, kHostAtomRoot, atomType, 1, 0, size, data, nullptr);
  if (err == kErrNone) err = HostSetPreference(prefType, c);
  // Disposed whether or not the steps before it succeeded.
  if (c != nullptr) HostDisposeAtomContainer(c);
  return err;
}

LUMARO_EXPORT HostPixMapHandle LumaroHost_PortPixMap(HostPort port) { return HostGetPortPixMap(port); }
LUMARO_EXPORT uint32_t LumaroHost_Ticks() { return HostTicks(); }
// Dispose a player of this movie first, since LumaroHost_DisposePlayer still uses the movie and
// its media.
LUMARO_EXPORT void LumaroHost_DisposeMovie(HostMovie movie) { HostMovieDispose(movie); }
