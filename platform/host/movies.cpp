// The host's small movie model: a movie is a looping sequence of still
// frames played on its own time base, drawn into a graphics world through
// the movie's matrix and display clip.
//
// Movie bytes (all numbers big-endian), reached through a data reference
// of type 'hndl' (a handle holding the Handle of the bytes):
//
//   offset  size
//        0     4  'lmov'
//        4     2  version, 1
//        6     2  width in pixels, 1..1024
//        8     2  height in pixels, 1..1024
//       10     4  time scale (units per second), > 0
//       14     4  preferred rate, 16.16, > 0
//       18     2  palette size P, 1..256
//       20     2  frame count F, 1..256
//       22   4xP  palette: 0x00RRGGBB per entry
//        .        F frames, each: u32 duration (> 0, in time-scale units),
//                 then width x height u8 palette indices, rows top first
//
// Nothing may follow the last frame, every index must lie in the palette
// and the total duration must fit in 31 bits; anything else is refused
// with kErrBadMovieData, so hostile bytes never reach the drawing code.
//
// The movie's time base runs from 0 to the total duration. HostMovieTask
// draws the frame shown at the time base's current time when it differs
// from the frame drawn last (or the movie was invalidated), then calls the
// draw-complete procedure. Drawing needs a graphics world and a non-empty
// box; a movie given a visual context instead draws nothing itself but
// still reports each new frame through the procedure. Every movie the host
// hands out is kept in a registry, so a disposed or foreign one is refused.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/host/host_internal.h"

namespace {

constexpr FourCC kMovieTag = FCC("lmov");
constexpr FourCC kPictureTag = FCC("lpic");
constexpr uint16_t kMaxSide = 1024;
constexpr uint16_t kMaxFrames = 256;
constexpr size_t kHeaderBytes = 22;

struct Frame {
  int32_t start = 0;
  int32_t duration = 0;
  HostGWorld world = nullptr;  // the frame's pixels, bounds {0, 0, height, width}
};

}  // namespace

struct HostMovieRec {
  int16_t width = 0, height = 0;
  HostTimeScale scale = 600;
  Fixed preferredRate = kFixed1;
  Fixed prerolledRate = 0;
  int32_t duration = 0;
  std::vector<Frame> frames;
  HostTimeBase timeBase = nullptr;
  HostMatrix matrix{};
  HostPort port = nullptr;
  HostDevice device = nullptr;
  HostVisualContext visual = nullptr;
  HostRgnHandle clip = nullptr;     // own copy, null = none
  HostRgnHandle pending = nullptr;  // invalidated and not yet drawn, null = none
  int32_t lastFrame = -1;           // frame drawn last, -1 = none
  int16_t volume = 0x100;
  uint32_t hints = 0;
  HostMovieDrawCompleteProc drawProc = nullptr;
  uintptr_t drawRefCon = 0;
};

namespace {

std::recursive_mutex& Mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::set<HostMovieRec*>& Live() {
  static auto* s = new std::set<HostMovieRec*>;
  return *s;
}

thread_local LMSErr tMovieError = kErrNone;

LMSErr Fail(LMSErr err) {
  tMovieError = err;
  return err;
}

HostMovieRec* LiveMovie(HostMovie movie) { return Live().count(movie) != 0 ? movie : nullptr; }

uint32_t ReadBE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

HostRect NaturalBox(const HostMovieRec& m) { return HostRect{0, 0, m.height, m.width}; }

void FreeMovie(HostMovieRec* m) {
  for (Frame& f : m->frames)
    if (f.world != nullptr) lumaro::HostFreeOffscreen(f.world);
  if (m->timeBase != nullptr) lumaro::HostTimeBaseDispose(m->timeBase);
  if (m->clip != nullptr) lumaro::HostFreeRegion(m->clip);
  if (m->pending != nullptr) lumaro::HostFreeRegion(m->pending);
  delete m;
}

// Fills one frame's world from its palette indices.
bool MakeFrame(const uint8_t* indices, const std::vector<uint32_t>& palette, HostMovieRec& m, Frame* f) {
  const HostRect bounds = NaturalBox(m);
  if (lumaro::HostNewImageOffscreen(&f->world, 32, &bounds, nullptr, nullptr, 0) != kErrNone) return false;
  HostPixMap& pm = **lumaro::HostGetOffscreenPixMap(f->world);
  for (int y = 0; y < m.height; ++y) {
    auto* row = reinterpret_cast<uint8_t*>(pm.baseAddr) + size_t(y) * size_t(pm.rowBytes);
    for (int x = 0; x < m.width; ++x) {
      const uint32_t c = palette[indices[size_t(y) * size_t(m.width) + size_t(x)]];
      row[x * 4] = 0xFF;
      row[x * 4 + 1] = uint8_t(c >> 16);
      row[x * 4 + 2] = uint8_t(c >> 8);
      row[x * 4 + 3] = uint8_t(c);
    }
  }
  return true;
}

// Parses the movie bytes into m; kErrNone or the reason for refusing.
LMSErr ParseMovie(const uint8_t* p, size_t size, HostMovieRec& m) {
  if (p == nullptr || size < kHeaderBytes || ReadBE(p, 4) != kMovieTag || ReadBE(p + 4, 2) != 1)
    return kErrBadMovieData;
  const uint32_t width = ReadBE(p + 6, 2), height = ReadBE(p + 8, 2);
  const uint32_t scale = ReadBE(p + 10, 4), rate = ReadBE(p + 14, 4);
  const uint32_t paletteSize = ReadBE(p + 18, 2), frameCount = ReadBE(p + 20, 2);
  if (width == 0 || width > kMaxSide || height == 0 || height > kMaxSide || scale == 0 || scale > INT32_MAX ||
      rate == 0 || rate > INT32_MAX || paletteSize == 0 || paletteSize > 256 || frameCount == 0 ||
      frameCount > kMaxFrames)
    return kErrBadMovieData;
  const size_t pixels = size_t(width) * height;
  const size_t expected = kHeaderBytes + 4 * size_t(paletteSize) + size_t(frameCount) * (4 + pixels);
  if (size != expected) return kErrBadMovieData;

  std::vector<uint32_t> palette(paletteSize);
  const uint8_t* at = p + kHeaderBytes;
  for (uint32_t i = 0; i < paletteSize; ++i, at += 4) palette[i] = ReadBE(at, 4) & 0xFFFFFFu;

  m.width = int16_t(width);
  m.height = int16_t(height);
  m.scale = HostTimeScale(scale);
  m.preferredRate = Fixed(rate);
  int64_t total = 0;
  for (uint32_t i = 0; i < frameCount; ++i) {
    const uint32_t duration = ReadBE(at, 4);
    const uint8_t* indices = at + 4;
    at += 4 + pixels;
    if (duration == 0 || total + int64_t(duration) > INT32_MAX) return kErrBadMovieData;
    for (size_t k = 0; k < pixels; ++k)
      if (indices[k] >= paletteSize) return kErrBadMovieData;
    Frame f;
    f.start = int32_t(total);
    f.duration = int32_t(duration);
    total += duration;
    m.frames.push_back(f);
    if (!MakeFrame(indices, palette, m, &m.frames.back())) return kErrMemFull;
  }
  m.duration = int32_t(total);
  return kErrNone;
}

// The bytes a 'hndl' data reference names.
LMSErr DataOf(const HostMovieDataLocation& loc, const uint8_t** bytes, size_t* size) {
  if (loc.dataRefType != FCC("hndl") || !lumaro::IsHostHandle(loc.dataRef) ||
      lumaro::HostHandleSize(loc.dataRef) < sizeof(Handle))
    return kErrBadDataReference;
  Handle inner = nullptr;
  std::memcpy(&inner, *loc.dataRef, sizeof(inner));
  if (!lumaro::IsHostHandle(inner)) return kErrBadDataReference;
  *bytes = reinterpret_cast<const uint8_t*>(*inner);
  *size = lumaro::HostHandleSize(inner);
  return kErrNone;
}

int32_t FrameAt(const HostMovieRec& m, int64_t time) {
  if (time < 0) time = 0;
  for (size_t i = 0; i < m.frames.size(); ++i)
    if (time < int64_t(m.frames[i].start) + m.frames[i].duration) return int32_t(i);
  return int32_t(m.frames.size()) - 1;
}

int32_t CurrentFrame(const HostMovieRec& m) {
  return FrameAt(m, lumaro::HostTimeBaseGetTime(m.timeBase, m.scale, nullptr));
}

HostRect MovieBox(const HostMovieRec& m) {
  HostRect box = NaturalBox(m);
  lumaro::HostTransformRect(&m.matrix, &box);
  return box;
}

// Draws frame index into the movie's world, inside its box, its display
// clip and limit (null: no limit). False when there is nowhere to draw.
bool DrawFrame(const HostMovieRec& m, int32_t index, HostRgnHandle limit) {
  const HostRect box = MovieBox(m);
  if (m.port == nullptr || lumaro::HostRectIsEmpty(&box) || !lumaro::HostIsColorPort(m.port)) return false;
  HostRgnHandle area = lumaro::HostNewRegion();
  if (area == nullptr) return false;
  lumaro::HostRectRegion(area, &box);
  if (m.clip != nullptr) lumaro::HostIntersectRegion(area, m.clip, area);
  if (limit != nullptr) lumaro::HostIntersectRegion(area, limit, area);
  HostPort savedPort = nullptr;
  HostDevice savedDevice = nullptr;
  lumaro::HostGetGWorld(&savedPort, &savedDevice);
  lumaro::HostSetGWorld(m.port, m.device);
  const HostRect natural = NaturalBox(m);
  lumaro::HostDrawPixMapTransformed(lumaro::HostGetOffscreenPixMap(m.frames[size_t(index)].world), &natural,
                                    &m.matrix, kModeSrcCopy, area, nullptr, nullptr, 0);
  lumaro::HostSetGWorld(savedPort, savedDevice);
  lumaro::HostFreeRegion(area);
  return true;
}

bool CanShow(const HostMovieRec& m) { return !m.frames.empty() && (m.port != nullptr || m.visual != nullptr); }

// Draws what is pending (the invalidated part, and with frames the frame
// when it changed); true when something was shown.
bool DrawPending(HostMovieRec& m, bool frames) {
  if (!CanShow(m)) return false;
  const int32_t current = CurrentFrame(m);
  bool drew = false;
  if (frames && current != m.lastFrame) {
    drew = m.port == nullptr || DrawFrame(m, current, nullptr);
    if (drew) m.lastFrame = current;
  } else if (m.pending != nullptr) {
    drew = m.port == nullptr || DrawFrame(m, current, m.pending);
  }
  if (drew && m.pending != nullptr) {
    lumaro::HostFreeRegion(m.pending);
    m.pending = nullptr;
  }
  return drew;
}

template <class F>
LMSErr WithMovie(HostMovie movie, F&& f) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  HostMovieRec* m = LiveMovie(movie);
  if (m == nullptr) return Fail(kErrInvalidMovie);
  tMovieError = kErrNone;
  return f(*m);
}

// One field of a live movie; the field's zero for a disposed or foreign one
// (the movie error tells which).
template <class T>
T FieldOf(HostMovie movie, T HostMovieRec::*field) {
  T value{};
  WithMovie(movie, [&](HostMovieRec& m) {
    value = m.*field;
    return kErrNone;
  });
  return value;
}

// Runs a drawing step, then the draw-complete procedure outside the lock
// (it may call the host again).
template <class F>
LMSErr DrawThenNotify(HostMovie movie, F&& step) {
  HostMovieDrawCompleteProc proc = nullptr;
  uintptr_t refCon = 0;
  const LMSErr err = WithMovie(movie, [&](HostMovieRec& m) {
    if (step(m) && m.drawProc != nullptr) {
      proc = m.drawProc;
      refCon = m.drawRefCon;
    }
    return kErrNone;
  });
  if (proc != nullptr) proc(movie, refCon);
  return err;
}

}  // namespace

namespace lumaro {

LMSErr HostMovieCreateFromProperties(int32_t count, HostMovieProperty* properties, HostMovie* outMovie) {
  if (outMovie == nullptr) return Fail(kErrParam);
  *outMovie = nullptr;
  if (count < 0 || (count > 0 && properties == nullptr)) return Fail(kErrParam);
  HostMovieDataLocation location{nullptr, 0};
  bool haveLocation = false;
  HostMovieGWorld world{nullptr, nullptr};
  HostVisualContext visual = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    HostMovieProperty& p = properties[i];
    p.status = kErrNone;
    if (p.propClass == FCC("dloc") && p.propID == FCC("dref") && p.size == sizeof(location) && p.value) {
      std::memcpy(&location, p.value, sizeof(location));
      haveLocation = true;
    } else if (p.propClass == FCC("ctxt") && p.propID == FCC("gwld") && p.size == sizeof(world) && p.value) {
      std::memcpy(&world, p.value, sizeof(world));
    } else if (p.propClass == FCC("ctxt") && p.propID == FCC("visu") && p.size == sizeof(visual) && p.value) {
      std::memcpy(&visual, p.value, sizeof(visual));
    } else {
      p.status = kErrParam;
    }
  }
  if (!haveLocation) return Fail(kErrBadDataReference);
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (const LMSErr err = DataOf(location, &bytes, &size); err != kErrNone) return Fail(err);

  auto* m = new (std::nothrow) HostMovieRec;
  if (m == nullptr) return Fail(kErrMemFull);
  HostSetIdentityMatrix(&m->matrix);
  LMSErr err = ParseMovie(bytes, size, *m);
  if (err == kErrNone) {
    m->timeBase = HostTimeBaseCreate();
    if (m->timeBase == nullptr) err = kErrMemFull;
  }
  if (err != kErrNone) {
    FreeMovie(m);
    return Fail(err);
  }
  HostTimeBaseSetTimeValue(m->timeBase, 0, m->scale);
  const HostTimeRecord start{0, m->scale, m->timeBase}, stop{m->duration, m->scale, m->timeBase};
  HostTimeBaseSetStartTime(m->timeBase, &start);
  HostTimeBaseSetStopTime(m->timeBase, &stop);
  if (visual != nullptr) {
    m->visual = visual;
  } else {
    m->port = world.port;
    m->device = world.device;
  }
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  Live().insert(m);
  *outMovie = m;
  tMovieError = kErrNone;
  return kErrNone;
}

// An empty movie: no frames of its own, tracks added by the movie model
// (movie_model.cpp).
HostMovie HostMovieCreateEmpty(uint32_t) {
  auto* m = new (std::nothrow) HostMovieRec;
  if (m == nullptr) {
    Fail(kErrMemFull);
    return nullptr;
  }
  HostSetIdentityMatrix(&m->matrix);
  m->timeBase = HostTimeBaseCreate();
  if (m->timeBase == nullptr) {
    FreeMovie(m);
    Fail(kErrMemFull);
    return nullptr;
  }
  HostTimeBaseSetTimeValue(m->timeBase, 0, m->scale);
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  Live().insert(m);
  tMovieError = kErrNone;
  return m;
}

void HostMovieDispose(HostMovie movie) {
  {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    HostMovieRec* m = LiveMovie(movie);
    if (m == nullptr) return;
    Live().erase(m);
  }
  ForgetMovieModel(movie);
  FreeMovie(movie);
}

bool IsLiveMovie(HostMovie movie) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  return LiveMovie(movie) != nullptr;
}

LMSErr HostMovieGetError() { return tMovieError; }

LMSErr HostMovieSetDrawCompleteProc(HostMovie movie, HostMovieDrawCompleteProc proc, uintptr_t refCon) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    m.drawProc = proc;
    m.drawRefCon = refCon;
    return kErrNone;
  });
}

LMSErr HostMovieGetBox(HostMovie movie, HostRect* outBox) {
  if (outBox == nullptr) return Fail(kErrParam);
  return WithMovie(movie, [&](HostMovieRec& m) {
    *outBox = MovieBox(m);
    return kErrNone;
  });
}

// The matrix becomes the one that maps the movie's own box onto box; an
// empty box collapses the movie (nothing is drawn).
LMSErr HostMovieSetBox(HostMovie movie, const HostRect* box) {
  if (box == nullptr) return Fail(kErrParam);
  return WithMovie(movie, [&](HostMovieRec& m) {
    const HostRect natural = NaturalBox(m);
    HostRectMatrix(&m.matrix, &natural, box);
    if (HostRectIsEmpty(box)) std::memset(&m.matrix.matrix[0], 0, 2 * sizeof(m.matrix.matrix[0]));
    m.lastFrame = -1;
    return kErrNone;
  });
}

LMSErr HostMovieGetMatrix(HostMovie movie, HostMatrix* outMatrix) {
  if (outMatrix == nullptr) return Fail(kErrParam);
  return WithMovie(movie, [&](HostMovieRec& m) {
    *outMatrix = m.matrix;
    return kErrNone;
  });
}

LMSErr HostMovieSetMatrix(HostMovie movie, const HostMatrix* matrix) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    if (matrix != nullptr) m.matrix = *matrix;
    else HostSetIdentityMatrix(&m.matrix);
    m.lastFrame = -1;
    return kErrNone;
  });
}

// A graphics world replaces a visual context.
LMSErr HostMovieSetGWorld(HostMovie movie, HostPort port, HostDevice device) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    if (port != m.port) m.lastFrame = -1;
    m.port = port;
    m.device = device;
    if (port != nullptr) m.visual = nullptr;
    return kErrNone;
  });
}

LMSErr HostMovieSetDisplayClip(HostMovie movie, HostRgnHandle clip) {
  return WithMovie(movie, [&](HostMovieRec& m) -> LMSErr {
    HostRgnHandle copy = nullptr;
    if (clip != nullptr) {
      copy = HostNewRegion();
      if (copy == nullptr) return Fail(kErrMemFull);
      HostCopyRegion(clip, copy);
    }
    if (m.clip != nullptr) HostFreeRegion(m.clip);
    m.clip = copy;
    m.lastFrame = -1;
    return kErrNone;
  });
}

LMSErr HostMovieSetVolume(HostMovie movie, int16_t volume) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    m.volume = volume;
    return kErrNone;
  });
}

int16_t HostMovieGetVolume(HostMovie movie) {
  return FieldOf(movie, &HostMovieRec::volume);
}

LMSErr HostMovieSetPlayHints(HostMovie movie, uint32_t hints, uint32_t mask) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    m.hints = (m.hints & ~mask) | (hints & mask);
    return kErrNone;
  });
}

uint32_t HostMovieGetPlayHints(HostMovie movie) {
  return FieldOf(movie, &HostMovieRec::hints);
}

HostTimeBase HostMovieGetTimeBase(HostMovie movie) {
  return FieldOf(movie, &HostMovieRec::timeBase);
}

HostTimeValue HostMovieGetDuration(HostMovie movie) {
  return FieldOf(movie, &HostMovieRec::duration);
}

// Moves the movie to time and keeps rate for the next start.
LMSErr HostMoviePreroll(HostMovie movie, HostTimeValue time, Fixed rate) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    HostTimeBaseSetTimeValue(m.timeBase, time, m.scale);
    m.prerolledRate = rate;
    return kErrNone;
  });
}

// Runs the time base at the prerolled rate (the preferred rate without one).
LMSErr HostMovieStart(HostMovie movie) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    HostTimeBaseSetRate(m.timeBase, m.prerolledRate != 0 ? m.prerolledRate : m.preferredRate);
    return kErrNone;
  });
}

LMSErr HostMovieStop(HostMovie movie) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    HostTimeBaseSetRate(m.timeBase, 0);
    return kErrNone;
  });
}

// One idle step: draws what changed, then tells the draw-complete procedure.
LMSErr HostMovieTask(HostMovie movie, int32_t) {
  return DrawThenNotify(movie, [](HostMovieRec& m) { return DrawPending(m, true); });
}

// Draws the invalidated part now.
LMSErr HostMovieUpdate(HostMovie movie) {
  return DrawThenNotify(movie, [](HostMovieRec& m) { return DrawPending(m, false); });
}

// Adds region (port coordinates; null: the whole box) to what the next
// task or update draws.
LMSErr HostMovieInvalidateRegion(HostMovie movie, HostRgnHandle region) {
  return WithMovie(movie, [&](HostMovieRec& m) -> LMSErr {
    HostRgnHandle add = HostNewRegion();
    if (add == nullptr) return Fail(kErrMemFull);
    if (region != nullptr) {
      HostCopyRegion(region, add);
    } else {
      const HostRect box = MovieBox(m);
      HostRectRegion(add, &box);
    }
    if (m.pending == nullptr) {
      m.pending = add;
    } else {
      HostUnionRegion(m.pending, add, m.pending);
      HostFreeRegion(add);
    }
    return kErrNone;
  });
}

// A picture of the frame shown at time (movie units), framed by the movie's
// box (its own box when that is empty).
HostPicHandle HostCall_2001d(HostMovie movie, HostTimeValue time) {
  HostPicHandle picture = nullptr;
  WithMovie(movie, [&](HostMovieRec& m) -> LMSErr {
    HostMovieRec view = m;  // the same geometry, drawn into a world of the picture's own
    view.clip = nullptr;
    HostRect frame = MovieBox(m);
    if (HostRectIsEmpty(&frame)) {
      frame = NaturalBox(m);
      HostSetIdentityMatrix(&view.matrix);
    }
    HostGWorld world = nullptr;
    if (HostNewImageOffscreen(&world, 32, &frame, nullptr, nullptr, 0) != kErrNone) return Fail(kErrMemFull);
    view.port = world;
    view.device = nullptr;
    DrawFrame(view, FrameAt(m, time), nullptr);
    const HostPixMap& pm = **HostGetOffscreenPixMap(world);
    const size_t width = size_t(frame.right - frame.left), height = size_t(frame.bottom - frame.top);
    picture = HostAllocateHandle(sizeof(HostPictureHeader) + width * height * 4);
    if (picture != nullptr) {
      const HostPictureHeader header{kPictureTag, frame, 0};
      std::memcpy(*picture, &header, sizeof(header));
      for (size_t y = 0; y < height; ++y)
        std::memcpy(*picture + sizeof(header) + y * width * 4, pm.baseAddr + y * size_t(pm.rowBytes), width * 4);
    }
    HostFreeOffscreen(world);
    return picture != nullptr ? LMSErr(kErrNone) : Fail(kErrMemFull);
  });
  return picture;
}

HostTimeScale HostCall_20029(HostMovie movie) {
  return FieldOf(movie, &HostMovieRec::scale);
}

// Sets the movie's time (movie units).
LMSErr HostCall_2002a(HostMovie movie, HostTimeValue time) {
  return WithMovie(movie, [&](HostMovieRec& m) {
    HostTimeBaseSetTimeValue(m.timeBase, time, m.scale);
    return kErrNone;
  });
}

// The rate the movie prefers to play at.
Fixed HostCall_200f3(HostMovie movie) {
  return FieldOf(movie, &HostMovieRec::preferredRate);
}

}  // namespace lumaro
