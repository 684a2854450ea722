// The movie model: the tracks, media, samples and user data of movies
// that importers build, the idle managers that schedule media handlers,
// the action containers media handlers execute on their movies, and the
// generic media handler that media handlers delegate to.
//
// A track is an edit list of segments {track start, duration in movie
// time, media time or -1 for an empty segment, rate}; its duration is the
// end of its last segment (kHostIndefiniteDuration or more: indefinite).
// A media is a table of samples {media time, duration, data offset, size,
// description} read through its data reference. Every object is kept in
// a registry, so a disposed or foreign one is refused without being read.
// All of it runs on the host's calling thread; one lock keeps the
// registry whole when a test thread looks in.
#include <algorithm>
#include <iterator>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/host/builtin_components.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

namespace {

// A duration at or above this mark means open-ended. Tests use >= and helpers answer the mark
// itself, so no code adds a start time to an open-ended duration.
constexpr int64_t kIndefinite = kHostIndefiniteDuration;
constexpr uint32_t kMaxSampleBytes = 16u << 20;  // a sample larger than this is not read
constexpr size_t kMaxSegments = 65536;
constexpr size_t kMaxSamples = 1u << 20;
constexpr size_t kMaxUserDataItems = 4096;

// A track's segments are contiguous and in time order: each one begins where the one before it
// ends. Gaps are stored as empty segments, and only the last segment may be indefinite. TrackEnd,
// SplitAt and the insert and delete calls depend on this.
struct Segment {
  int64_t start;      // movie time
  int64_t duration;   // movie time, >= kIndefinite: indefinite
  int64_t mediaTime;  // -1: empty
  // 16.16 fixed point, 0x10000 being normal speed. It is above zero for every segment, since
  // HostTrackInsertMedia refuses other values and gaps are given 0x10000; durations are divided by
  // it.
  Fixed rate;
};

// Samples lie end to end from media time 0 in the order they were added, so the end of the last
// one is the media's duration.
struct Sample {
  int64_t time;      // media time
  int64_t duration;  // media time
  int64_t offset;
  uint32_t size;
  uint32_t description;  // index into the media's descriptions
};

// Items of different types share one list in the order they were added. An item's index is not
// stored: it is the item's 1-based place among those of its own type.
struct UserItem {
  FourCC type;
  std::string bytes;
};

// Declared ahead because HostTrackRec points back to its movie, while the full definition further
// down holds tracks and needs HostTrackRec first.
struct ModelMovie;

}  // namespace

// Owned by its track, and destroyed with it. The track pointer is a plain back link.
struct HostMediaRec {
  HostTrackRec* track = nullptr;
  FourCC type = 0;
  HostTimeScale scale = 600;
  FourCC dataRefType = 0;
  std::string dataRef;  // a copy of the reference's bytes
  std::vector<Sample> samples;
  // Distinct description bytes. Entries are never removed or reordered, so the index kept in a
  // Sample stays right for the life of the media.
  std::vector<std::string> descriptions;
  // Set through LumaroHost_SetMediaHandler, 0 for none. HostTrackDeleteSegment calls it after an
  // edit.
  ComponentInstance handler = 0;
  std::string inputMap;  // flattened atom container, empty for none
};

// Owned by its ModelMovie through a unique_ptr, so its address, which clients hold as the
// HostTrack, does not change when other tracks come or go.
struct HostTrackRec {
  ModelMovie* movie = nullptr;
  HostMovie owner = nullptr;
  Fixed width = 0, height = 0;
  int16_t volume = 0;
  std::vector<Segment> edits;
  std::unique_ptr<HostMediaRec> media;
  // Plain pointers that own nothing. HostTrackDispose takes a disposed track out of the lists of
  // its movie's tracks.
  std::map<FourCC, std::vector<HostTrackRec*>> references;
  uint32_t changes = 0;  // dimension changes since the host last looked
};

struct HostUserDataRec {
  std::vector<UserItem> items;
};

struct HostIdleManagerRec {
  int state = 0;  // LumaroIdleState
  // Tick count written by HostIdleManagerIdleLater alone; in other states it still holds the last
  // value asked for.
  uint32_t deadline = 0;
  LumaroIdleManagerCalls calls{};
};

namespace {

// Made the first time a call that may create it names a live movie, and kept until
// ForgetMovieModel. Movies that were never touched have no model, and the reading calls answer 0,
// null or -1 for them.
struct ModelMovie {
  HostMovie movie = nullptr;
  std::vector<std::unique_ptr<HostTrackRec>> tracks;
  HostUserDataRec userData;
  std::string defaultDataRef;
  FourCC defaultDataRefType = 0;
  bool active = false;
  int32_t bracketDepth = 0;
  std::map<std::pair<FourCC, FourCC>, std::string> properties;
  HostActionListener listener = nullptr;
  uintptr_t listenerRefcon = 0;
  int32_t clockChanges = 0;
};

// State shared by all the calls below and guarded by the mutex. The sets list valid pointers and
// own nothing; tracks and media belong to their movies. The mutex is recursive, so a thread that
// already holds it may enter another of these calls.
struct Registry {
  std::recursive_mutex mutex;
  // Held by unique_ptr so that a model keeps its address when the map changes; tracks store that
  // address.
  std::map<HostMovie, std::unique_ptr<ModelMovie>> movies;
  std::set<HostTrackRec*> tracks;
  std::set<HostMediaRec*> media;
  std::set<HostUserDataRec*> userData;
  std::set<HostIdleManagerRec*> idleManagers;
  HostActionListener defaultListener = nullptr;
  uintptr_t defaultListenerRefcon = 0;
  int32_t missingSampleData = 0;  // the next n sample fetches answer -2149
  int32_t cursorSets = 0;
};

Registry& Reg() {
  static auto* r = new Registry;  // lives until exit
  return *r;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Records the request as it was made, even when it leaves the state alone: a later request after a
// pending now request shows as the last call while the state stays at now. The caller holds the
// lock and has checked the manager.
void RecordIdleCall(HostIdleManager manager, int32_t call, int32_t minTicks, int32_t maxTicks) {
  LumaroIdleManagerCalls& c = manager->calls;
  c.lastCall = call;
  c.minTicks = minTicks;
  c.maxTicks = maxTicks;
  ++c.calls;
  if (call == kLumaroIdleNow) ++c.nowCalls;
  else if (call == kLumaroIdleLater) ++c.laterCalls;
  else ++c.stopCalls;
}

// The caller holds the registry lock. A model that already exists is answered without asking
// whether the movie is still live, so ForgetMovieModel is what ends it. Without create, a movie
// that has no model gives null.
ModelMovie* Movie(HostMovie movie, bool create) {
  auto& movies = Reg().movies;
  auto it = movies.find(movie);
  if (it != movies.end()) return it->second.get();
  if (!create || !lumaro::IsLiveMovie(movie)) return nullptr;
  auto m = std::make_unique<ModelMovie>();
  m->movie = movie;
  ModelMovie* raw = m.get();
  movies.emplace(movie, std::move(m));
  return raw;
}

// The pointer is looked up by value before anything is read through it; null is never in the set
// and so gives null. The caller holds the lock, and the answer stays valid only while it does.
HostTrackRec* Track(HostTrack t) { return Reg().tracks.count(t) != 0 ? t : nullptr; }
HostMediaRec* Media(HostMedia m) { return Reg().media.count(m) != 0 ? m : nullptr; }

// Movie time is fixed at 600 units a second for every track, so track times and media times must
// be converted whenever the media's scale differs.
HostTimeScale MovieScale(const HostTrackRec&) { return 600; }

// Converts v from one time scale to another, rounding down. The product is taken in 128 bits so it
// cannot overflow, and the result is clamped to 64 bits. A scale of zero or less leaves v
// unchanged instead of dividing by it.
int64_t Rescale(int64_t v, int64_t from, int64_t to) {
  if (from <= 0 || to <= 0 || from == to) return v;
  const __int128 n = __int128(v) * to;
  __int128 q = n / from;
  // Integer division rounds toward zero, so a negative result with a remainder is moved down by
  // one: -1 from scale 600 to 1000 is -1000 / 600, which gives -1 and then becomes -2.
  if (n % from != 0 && n < 0) --q;
  return int64_t(std::clamp<__int128>(q, INT64_MIN, INT64_MAX));
}

// Saturates where a plain cast would wrap, so a time beyond the 32-bit range stays the largest
// value and does not turn negative.
HostTimeValue Clamp32(int64_t v) { return HostTimeValue(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The last segment is enough because segments are contiguous. An indefinite one gives the mark
// itself, without its start added.
int64_t TrackEnd(const HostTrackRec& t) {
  if (t.edits.empty()) return 0;
  const Segment& last = t.edits.back();
  return last.duration >= kIndefinite ? kIndefinite : last.start + last.duration;
}

bool Indefinite(const Segment& s) { return s.duration >= kIndefinite; }
// Half-open: a segment from 0 lasting 600 holds 599 but not 600, so a time on a boundary belongs
// to the later segment.
bool Contains(const Segment& s, int64_t t) { return t >= s.start && (Indefinite(s) || t < s.start + s.duration); }

// Also the media time at which the next added sample will begin, as samples have no gaps between
// them.
int64_t MediaDuration(const HostMediaRec& m) {
  if (m.samples.empty()) return 0;
  const Sample& last = m.samples.back();
  return last.duration >= kIndefinite ? kIndefinite : last.time + last.duration;
}

// Splits the segment holding t so that a segment begins at t; the index of
// the segment that now begins at t (or the count when t is at the end).
size_t SplitAt(HostTrackRec& t, int64_t time, HostTimeScale mediaScale, HostTimeScale movieScale) {
  for (size_t i = 0; i < t.edits.size(); ++i) {
    Segment& s = t.edits[i];
    // A boundary is already there, so nothing is split and repeated calls with the same time do
    // not add segments.
    if (s.start == time) return i;
    if (!Contains(s, time)) continue;
    Segment tail = s;
    const int64_t head = time - s.start;
    tail.start = time;
    // Cutting an indefinite segment makes the head finite while the tail stays indefinite and
    // last.
    if (!Indefinite(s)) tail.duration = s.duration - head;
    // The tail must go on where the head stops, so its media time advances by the head's length at
    // the segment's rate. A head of 300 with media scale 1000 and rate 0x8000 is 500 media units,
    // halved to 250. An empty segment keeps -1.
    if (s.mediaTime >= 0)
      tail.mediaTime = s.mediaTime + Rescale(head, movieScale, mediaScale) * s.rate / 0x10000;
    // Written before the insert, because inserting may move the vector's storage and leave s
    // referring to freed memory.
    s.duration = head;
    t.edits.insert(t.edits.begin() + ptrdiff_t(i) + 1, tail);
    return i + 1;
  }
  // No segment holds the time, so it is at or past the end and a new segment belongs behind the
  // last one.
  return t.edits.size();
}

// The media time shown at track time t, or -1.
int64_t MediaTimeAt(const HostTrackRec& t, int64_t time) {
  const HostTimeScale mediaScale = t.media ? t.media->scale : 600;
  for (const Segment& s : t.edits) {
    if (!Contains(s, time)) continue;
    if (s.mediaTime < 0) return -1;
    // For a segment starting at 600 with media time 200, media scale 1000 and normal rate, track
    // time 900 is 300 movie units in, which is 500 media units, so the answer is 700.
    return s.mediaTime + Rescale(time - s.start, MovieScale(t), mediaScale) * s.rate / 0x10000;
  }
  return -1;
}

// Sample spans are half-open, like segments. The pointer reaches into the samples vector: it is
// good until samples are added or the lock is released, so a caller that needs it longer copies
// the sample.
const Sample* SampleAt(const HostMediaRec& m, int64_t mediaTime) {
  for (const Sample& s : m.samples)
    if (mediaTime >= s.time && (s.duration >= kIndefinite || mediaTime < s.time + s.duration)) return &s;
  return nullptr;
}

bool CopyHandleBytes(Handle h, std::string* out) {
  if (!lumaro::IsHostHandle(h)) return false;
  // HostHandleSize resets the thread's memory error, so the earlier value is put back and a client
  // can still read the error left by its own last memory call.
  const LMSErr saved = lumaro::HostLastMemoryError();
  const size_t size = lumaro::HostHandleSize(h);
  lumaro::HostSetMemoryError(saved);
  out->assign(*h, size);
  return true;
}

// Replaces the handle's contents and size. If the resize fails, for example with -117 when a
// locked handle would have to grow, the old contents stay. The master pointer is read after the
// resize, which may have moved the block.
LMSErr SetHandleBytes(Handle h, const void* bytes, size_t size) {
  if (!lumaro::IsHostHandle(h)) return kErrParam;
  if (LMSErr err = lumaro::HostResizeHandle(h, size); err != kErrNone) return err;
  if (size != 0) std::memcpy(*h, bytes, size);
  return kErrNone;
}

// The bytes of a data reference of the media, from offset, size long.
LMSErr ReadMediaData(const HostMediaRec& m, int64_t offset, uint32_t size, std::string* out) {
  std::string all;
  // The media keeps a copy of the reference, and that copy may hold just the address of an inner
  // handle. The data is then fetched anew at each read, and an inner handle that is no longer live
  // gives kErrBadDataReference.
  if (m.dataRefType == kDataRefTypeHandle) {
    Handle ref = lumaro::HostHandleFromBytes(m.dataRef.data(), m.dataRef.size());
    if (ref == nullptr) return kErrMemFull;
    const bool ok = lumaro::HandleDataRefBytes(ref, &all);
    lumaro::HostFreeHandle(ref);
    if (!ok) return kErrBadDataReference;
  } else if (m.dataRefType == kDataRefTypeAlias) {
    Handle ref = lumaro::HostHandleFromBytes(m.dataRef.data(), m.dataRef.size());
    if (ref == nullptr) return kErrMemFull;
    // The alias yields a Windows path, which is mapped to a path of the system the host runs on
    // before the file can be opened.
    std::string path, posix;
    const LMSErr err = lumaro::AliasTargetPath(ref, &path);
    lumaro::HostFreeHandle(ref);
    if (err != kErrNone) return err;
    if (!lumaro::MapWindowsPath(path.c_str(), &posix)) return kErrFileNotFound;
    FILE* f = std::fopen(posix.c_str(), "rb");
    if (f == nullptr) return kErrFileNotFound;
    // Only the wanted range is read, not the whole file. Seeking past the end can succeed, so it
    // is the short read that reveals a range beyond the file and gives kErrEndOfData.
    out->resize(size);
    const bool ok = std::fseek(f, long(offset), SEEK_SET) == 0 && std::fread(out->data(), 1, size, f) == size;
    std::fclose(f);
    return ok ? kErrNone : kErrEndOfData;
  } else {
    return kErrBadDataReference;
  }
  // The offset is checked first so that the subtraction cannot wrap. With 100 bytes and offset 90,
  // 10 remain, and a size of 20 is refused.
  if (offset < 0 || uint64_t(offset) > all.size() || size > all.size() - size_t(offset)) return kErrEndOfData;
  out->assign(all, size_t(offset), size);
  return kErrNone;
}

// Builds the number byte by byte, so the result does not depend on the machine's byte order or on
// alignment: 0, 0, 1, 2 gives 258.
uint32_t ReadBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One action of an 'actn' atom; false when it has no readable 'whic'.
bool ReadAction(HostAtomContainer c, HostAtom actn, HostAction* out, std::vector<std::string>* store) {
  HostAtom which = lumaro::HostAtomFindChildByIndex(c, actn, kActionWhichAtom, 1, nullptr);
  uint8_t number[4] = {};
  int32_t got = 0;
  // The action number must be exactly four big-endian bytes; an atom of another length makes the
  // whole action unreadable, and the caller skips it.
  if (which == 0 || lumaro::HostAtomCopyData(c, which, 4, number, &got) != kErrNone || got != 4) return false;
  out->number = ReadBE32(number);
  out->paramCount = 0;
  store->clear();
  store->reserve(kHostActionMaxParams);
  // Parameters are numbered from 1 without gaps, and the first missing one ends the list: ids 1
  // and 3 give a single parameter.
  for (uint32_t id = 1; id <= uint32_t(kHostActionMaxParams); ++id) {
    HostAtom parm = lumaro::HostAtomFindChildByID(c, actn, kActionParamAtom, id, nullptr);
    if (parm == 0) break;
    int32_t size = 0;
    Ptr data = nullptr;
    if (lumaro::HostAtomGetDataPointer(c, parm, &size, &data) != kErrNone || size < 0) break;
    store->emplace_back(data, size_t(size));
  }
  // The pointers in the action reach into store, so they are taken once the list is complete. They
  // hold until store changes, which the next ReadAction with the same store does at its start; a
  // listener must copy what it wants to keep.
  for (const std::string& p : *store) {
    out->params[out->paramCount] = reinterpret_cast<const uint8_t*>(p.data());
    out->paramSizes[out->paramCount] = int32_t(p.size());
    ++out->paramCount;
  }
  return true;
}

// Every 'actn' of the container, at the root or under an 'evnt' atom.
void CollectActions(HostAtomContainer c, HostAtom parent, int depth, std::vector<HostAtom>* out) {
  // Levels 0 to 2 are searched. From the root that reaches an action, its event, and the actions
  // inside that event; anything nested deeper is left out, which also bounds the recursion.
  if (depth > 2) return;
  HostAtom child = 0;
  while (lumaro::HostAtomNextChildAnyType(c, parent, child, &child) == kErrNone && child != 0) {
    FourCC type = 0;
    uint32_t id = 0;
    if (lumaro::HostAtomGetTypeAndID(c, child, &type, &id) != kErrNone) break;
    if (type == kActionAtom) {
      // An action is listed before those nested inside it, so the outer one is offered to the
      // listener first.
      out->push_back(child);
      CollectActions(c, child, depth + 1, out);  // actions inside an action's event
    } else if (type == kActionEventAtom) {
      CollectActions(c, child, depth + 1, out);
    }
  }
}

// ---- the generic media handler ----------------------------------------------
struct GenericHandler {
  ComponentInstance self = 0;
  ComponentInstance target = 0;
  uint32_t flags = 0;
  uintptr_t token = 0;  // made when first asked for
  std::map<int16_t, int32_t> calls;
};

// Guarded by the registry mutex. The map does not own its entries; the close request takes the
// entry out and deletes it.
std::map<ComponentInstance, GenericHandler*>& GenericHandlers() {
  static auto* m = new std::map<ComponentInstance, GenericHandler*>;
  return *m;
}

// The generic media handler's properties: its object token, the host's
// interface dictionary of it, and the list of its properties.
struct GenericProperty {
  FourCC propClass, id, type;
  uint32_t size, flags;
};
constexpr uint32_t kPropertyReadable = 0x8, kPropertyObject = 0x68;
// One table serves the property info request, the size check and the rows of the 'list' property.
// A new row also needs its own branch in GenericGetProperty, where whatever is neither the token
// nor an 'intf' property is answered with the list.
constexpr GenericProperty kGenericProperties[] = {
    {FCC("objt"), FCC("tokn"), FCC("mobj"), uint32_t(sizeof(uintptr_t)), kPropertyReadable},
    {FCC("intf"), FCC("iall"), FCC("pndr"), uint32_t(sizeof(void*)), kPropertyObject},
    {FCC("intf"), FCC("iprp"), FCC("pndr"), uint32_t(sizeof(void*)), kPropertyObject},
    {FCC("pnfo"), FCC("list"), FCC("pndt"), uint32_t(sizeof(void*)), kPropertyObject},
};
constexpr LMSErr kErrNoSuchProperty = -2195, kErrPropertyReadOnly = -2191, kErrValueTooSmall = -210;

const GenericProperty* FindGenericProperty(FourCC propClass, FourCC id) {
  for (const GenericProperty& p : kGenericProperties)
    if (p.propClass == propClass && p.id == id) return &p;
  return nullptr;
}

// A buffer smaller than the property is refused before anything is made or written. For the object
// properties the caller receives a reference of its own, which it has to release.
ComponentResult GenericGetProperty(GenericHandler* self, const GenericProperty& p, uint32_t size, void* value) {
  if (value == nullptr) return kErrParam;
  if (size < p.size) return kErrValueTooSmall;
  if (p.id == FCC("tokn")) {
    // The token is made at the first request and kept, so later requests answer the same one; the
    // close request disposes of it.
    if (self->token == 0) {
      if (LMSErr err = lumaro::HostCreateObjectToken(&self->token, nullptr, uintptr_t(self->self), 0, self->self, 0, 0))
        return err;
    }
    std::memcpy(value, &self->token, sizeof self->token);
    return 0;
  }
  if (p.propClass == FCC("intf")) {
    PNDictionaryRef all = lumaro::HostGetComponentInterfaceDictionary(self->self, 0, 0);
    if (all == nullptr) return kErrMemFull;
    PNTypeRef answer = all;
    if (p.id == FCC("iprp")) {
      PNStringRef key = lumaro::HostPNMakeConstantString("Properties");
      answer = lumaro::HostPNDictionaryGetValue(all, key);
      // The dictionary holds the value, so the value needs its own reference before the dictionary
      // is released; otherwise it could be destroyed with it.
      if (answer != nullptr) lumaro::HostPNRetain(answer);
      lumaro::HostPNRelease(all);
      if (answer == nullptr) return kErrNoSuchProperty;
    }
    std::memcpy(value, &answer, sizeof answer);
    return 0;
  }
  // Each property becomes five 32-bit numbers in host byte order: class, id, type, size and flags.
  // The four rows make 80 bytes.
  uint32_t rows[std::size(kGenericProperties)][5];
  for (size_t i = 0; i < std::size(kGenericProperties); ++i) {
    const GenericProperty& r = kGenericProperties[i];
    const uint32_t row[5] = {r.propClass, r.id, r.type, r.size, r.flags};
    std::memcpy(rows[i], row, sizeof row);
  }
  PNDataRef data = lumaro::HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(rows), PNIndex(sizeof rows));
  if (data == nullptr) return kErrMemFull;
  std::memcpy(value, &data, sizeof data);
  return 0;
}

}  // namespace

namespace lumaro {

// The reference has two forms. A non-null inner handle supplies the bytes directly. With a null
// one the data follows in the reference itself: a length byte, a name, then atoms of a big-endian
// size and type, where the first data atom supplies the bytes.
bool HandleDataRefBytes(Handle ref, std::string* bytes) {
  std::string all;
  if (!CopyHandleBytes(ref, &all) || all.size() < sizeof(Handle)) return false;
  Handle inner = nullptr;
  // Copied out because bytes in a string need not be aligned for a pointer.
  std::memcpy(&inner, all.data(), sizeof inner);
  if (inner != nullptr) return CopyHandleBytes(inner, bytes);
  if (all.size() < kHandleDataRefHeaderBytes) return false;
  // With 8-byte pointers and a name of 3 characters the atoms begin at 8 + 1 + 3 = 12.
  size_t at = sizeof(Handle) + 1 + uint8_t(all[sizeof(Handle)]);  // past the name
  while (at + 8 <= all.size()) {
    const uint32_t size = ReadBE32(reinterpret_cast<const uint8_t*>(all.data() + at));
    const uint32_t type = ReadBE32(reinterpret_cast<const uint8_t*>(all.data() + at + 4));
    // An atom's size includes its 8 header bytes, so 20 means 12 bytes of data. Requiring at least
    // 8 also makes the walk advance at each step, and the second test keeps it inside the
    // reference.
    if (size < 8 || size > all.size() - at) return false;
    if (type == kHandleDataRefDataAtom) {
      bytes->assign(all, at + 8, size - 8);
      return true;
    }
    at += size;
  }
  return false;
}

// The model is moved out and its tracks and media are taken off the registry under the lock, so
// lookups refuse them from then on. The memory is freed when m goes out of scope, after the lock
// is released.
void ForgetMovieModel(HostMovie movie) {
  std::unique_ptr<ModelMovie> m;
  {
    Lock lock(Reg().mutex);
    auto it = Reg().movies.find(movie);
    if (it == Reg().movies.end()) return;
    m = std::move(it->second);
    Reg().movies.erase(it);
    for (auto& t : m->tracks) {
      Reg().tracks.erase(t.get());
      if (t->media) Reg().media.erase(t->media.get());
    }
  }
}

// The movie owns the new track and the registry merely lists it. A movie that is not live gives
// null.
HostTrack HostMovieAddTrack(HostMovie movie, Fixed width, Fixed height, int16_t volume) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, true);
  if (m == nullptr) return nullptr;
  auto t = std::make_unique<HostTrackRec>();
  t->movie = m;
  t->owner = movie;
  t->width = width;
  t->height = height;
  t->volume = volume;
  HostTrackRec* raw = t.get();
  m->tracks.push_back(std::move(t));
  Reg().tracks.insert(raw);
  return raw;
}

void HostTrackDispose(HostTrack track) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr) return;
  // Other tracks of the movie may refer to this one by plain pointer, so it is removed from their
  // lists before it is destroyed.
  for (auto& other : t->movie->tracks)
    for (auto& [type, list] : other->references) list.erase(std::remove(list.begin(), list.end(), t), list.end());
  Reg().tracks.erase(t);
  if (t->media) Reg().media.erase(t->media.get());
  ForgetTrackMetaData(t);
  auto& tracks = t->movie->tracks;
  // This destroys the track together with its media, so it comes last: the steps above still read
  // t.
  tracks.erase(std::remove_if(tracks.begin(), tracks.end(), [&](auto& p) { return p.get() == t; }), tracks.end());
}

int32_t HostMovieGetTrackCount(HostMovie movie) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  return m == nullptr ? 0 : int32_t(m->tracks.size());
}

// Indexes start at 1; 0, negative values and those past the last track give null.
HostTrack HostMovieGetIndTrack(HostMovie movie, int32_t index) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  if (m == nullptr || index < 1 || size_t(index) > m->tracks.size()) return nullptr;
  return m->tracks[size_t(index) - 1].get();
}

HostMovie HostTrackGetMovie(HostTrack track) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  return t == nullptr ? nullptr : t->owner;
}

HostMedia HostTrackGetMedia(HostTrack track) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  return t == nullptr ? nullptr : t->media.get();
}

HostTrack HostMediaGetTrack(HostMedia media) {
  Lock lock(Reg().mutex);
  HostMediaRec* m = Media(media);
  return m == nullptr ? nullptr : m->track;
}

HostMedia HostTrackCreateMedia(HostTrack track, FourCC mediaType, HostTimeScale scale, Handle dataRef,
                               FourCC dataRefType) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  // A track has at most one media. A second request is refused and leaves the first in place.
  if (t == nullptr || t->media || scale <= 0) return nullptr;
  auto m = std::make_unique<HostMediaRec>();
  m->track = t;
  m->type = mediaType;
  m->scale = scale;
  m->dataRefType = dataRefType;
  // The bytes are copied so the media does not depend on the caller's handle. A null reference is
  // allowed and leaves the copy empty; an unreadable one fails before the track is changed.
  if (dataRef != nullptr && !CopyHandleBytes(dataRef, &m->dataRef)) return nullptr;
  t->media = std::move(m);
  Reg().media.insert(t->media.get());
  return t->media.get();
}

// Adds count samples of equal size and duration that lie one after another in the data, and
// reports the media time of the first. They go at the end of the media and do not show on the
// track until HostTrackInsertMedia refers to them.
LMSErr HostMediaAddSampleReference(HostMedia media, int64_t dataOffset, uint32_t size, HostTimeValue duration,
                                   Handle description, int32_t count, uint32_t, HostTimeValue* outSampleTime) {
  Lock lock(Reg().mutex);
  HostMediaRec* m = Media(media);
  if (m == nullptr) return kErrInvalidMedia;
  if (count < 1 || duration <= 0 || dataOffset < 0 || m->samples.size() + size_t(count) > kMaxSamples) return kErrParam;
  std::string desc;
  if (!CopyHandleBytes(description, &desc)) return kErrParam;
  if (MediaDuration(*m) >= kIndefinite) return kErrParam;  // nothing follows an indefinite sample
  // A description with the same bytes is reused, so a long run of samples in one format stores it
  // once.
  uint32_t index = 0;
  while (index < m->descriptions.size() && m->descriptions[index] != desc) ++index;
  if (index == m->descriptions.size()) m->descriptions.push_back(desc);
  int64_t time = MediaDuration(*m);
  if (outSampleTime != nullptr) *outSampleTime = Clamp32(time);
  for (int32_t i = 0; i < count; ++i) {
    // Three samples of 100 bytes from offset 1000, each lasting 20, get offsets 1000, 1100 and
    // 1200 and begin 20 apart.
    m->samples.push_back(Sample{time, duration, dataOffset + int64_t(i) * size, size, index});
    // Nothing can follow an indefinite sample, so just the first is added, whatever the count.
    if (duration >= kIndefinite) break;
    time += duration;
  }
  return kErrNone;
}

// Inserts a stretch of the media at trackStart. Segments from that point on move later by the new
// duration; nothing is overwritten.
LMSErr HostTrackInsertMedia(HostTrack track, HostTimeValue trackStart, HostTimeValue mediaTime,
                            HostTimeValue mediaDuration, Fixed rate) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr) return kErrInvalidTrack;
  if (!t->media) return kErrInvalidMedia;
  if (trackStart < 0 || mediaTime < 0 || mediaDuration <= 0 || rate <= 0) return kErrParam;
  // An insert adds at most two segments: the new one, and either a gap before it or the tail of a
  // split. A start past the end makes a gap and needs no split.
  if (t->edits.size() + 2 > kMaxSegments) return kErrMemFull;
  const int64_t end = TrackEnd(*t);
  if (end >= kIndefinite && trackStart >= end) return kErrParam;  // after an indefinite segment
  // Media time becomes movie time and is divided by the rate. 1000 units at media scale 1000 are
  // 600 movie units, and at rate 0x20000 they play in 300.
  int64_t duration = mediaDuration >= kIndefinite
                         ? kIndefinite
                         : Rescale(mediaDuration, t->media->scale, MovieScale(*t)) * 0x10000 / rate;
  if (duration >= kIndefinite) duration = kIndefinite;
  // An empty segment fills the space up to the start and keeps the list contiguous: with the end
  // at 600 and a start of 900 it covers 600 to 900.
  if (trackStart > end) t->edits.push_back(Segment{end, trackStart - end, -1, 0x10000});
  const size_t at = SplitAt(*t, trackStart, t->media->scale, MovieScale(*t));
  if (at < t->edits.size() && duration >= kIndefinite) return kErrParam;  // an indefinite segment goes last
  for (size_t i = at; i < t->edits.size(); ++i) t->edits[i].start += duration;
  t->edits.insert(t->edits.begin() + ptrdiff_t(at), Segment{trackStart, duration, mediaTime, rate});
  return kErrNone;
}

HostTimeValue HostTrackGetDuration(HostTrack track) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  return t == nullptr ? 0 : Clamp32(std::min<int64_t>(TrackEnd(*t), kIndefinite));
}

HostTimeValue HostMediaGetDuration(HostMedia media) {
  Lock lock(Reg().mutex);
  HostMediaRec* m = Media(media);
  return m == nullptr ? 0 : Clamp32(std::min<int64_t>(MediaDuration(*m), kIndefinite));
}

HostTimeScale HostMediaGetTimeScale(HostMedia media) {
  Lock lock(Reg().mutex);
  HostMediaRec* m = Media(media);
  return m == nullptr ? 0 : m->scale;
}

// Edits: the segment that holds or follows `from` (duration 0 when there
// is none, which ends a walk over the edits). Samples: the first track time
// at or after `from` where a sample is shown, with its duration.
LMSErr HostTrackFindNextTime(HostTrack track, uint32_t flags, HostTimeValue from, Fixed, HostTimeValue* outTime,
                             HostTimeValue* outDuration) {
  Lock lock(Reg().mutex);
  // Set before the search, so finding nothing is reported as kErrNone with time -1 and duration 0.
  if (outTime != nullptr) *outTime = -1;
  if (outDuration != nullptr) *outDuration = 0;
  HostTrackRec* t = Track(track);
  if (t == nullptr) return kErrInvalidTrack;
  const bool edits = (flags & kNextTimeMediaEdit) != 0;
  for (const Segment& s : t->edits) {
    // Passes over segments that end at or before the wanted time; one that holds it or starts
    // later goes on.
    if (!Contains(s, from) && s.start < from) continue;
    if (!edits && s.mediaTime < 0) continue;
    const int64_t at = std::max<int64_t>(s.start, from);
    // An edit is reported with its full length from its own start, which may lie before the wanted
    // time. The sample search counts what is left of the segment from the time found.
    int64_t duration = Indefinite(s) ? kIndefinite : s.duration - (edits ? 0 : at - s.start);
    if (edits) {
      if (outTime != nullptr) *outTime = Clamp32(s.start);
    } else {
      if (outTime != nullptr) *outTime = Clamp32(at);
      // Media is present here: segments are made by HostTrackInsertMedia alone, which requires it,
      // and a track never gives its media up.
      const HostMediaRec& m = *t->media;
      if (const Sample* sample = SampleAt(m, MediaTimeAt(*t, at))) {
        if (sample->duration < kIndefinite) {
          const int64_t left = sample->time + sample->duration - MediaTimeAt(*t, at);
          // The answer ends with the sample or the segment, whichever comes first. With 750 media
          // units left at scale 1000 and normal rate, the sample lasts another 450 movie units. If
          // no sample covers the time, the rest of the segment stands.
          duration = std::min(duration, Rescale(left, m.scale, MovieScale(*t)) * 0x10000 / s.rate);
        }
      }
    }
    if (outDuration != nullptr) *outDuration = Clamp32(std::min<int64_t>(duration, kIndefinite));
    return kErrNone;
  }
  return kErrNone;
}

// Answers -1 for a time in an empty segment or past the end, as well as for an unknown track or
// one without media.
HostTimeValue HostTrackTimeToMediaTime(HostTrack track, HostTimeValue trackTime) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr || !t->media) return -1;
  return Clamp32(MediaTimeAt(*t, trackTime));
}

// Goes from track time to media time and then to the start of the sample covering it, which is
// usually earlier than the time asked for.
HostTimeValue HostTrackTimeToMediaSampleTime(HostTrack track, HostTimeValue trackTime, int32_t) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr || !t->media) return -1;
  const int64_t mediaTime = MediaTimeAt(*t, trackTime);
  const Sample* s = mediaTime < 0 ? nullptr : SampleAt(*t->media, mediaTime);
  return s == nullptr ? -1 : Clamp32(s->time);
}

// Normal speed is the answer wherever nothing else applies, so callers can divide by the result.
Fixed HostTrackGetEditRate(HostTrack track, HostTimeValue trackTime) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr) return 0x10000;
  for (const Segment& s : t->edits)
    if (Contains(s, trackTime)) return s.rate;
  return 0x10000;
}

LMSErr HostMediaGetSample(HostMedia media, HostTimeValue mediaTime, Handle outData, Handle outDescription,
                          HostTimeValue* outSampleTime, HostTimeValue* outDuration) {
  // The sample and its bytes are copied under the lock, and the caller's handles are filled after
  // it is released.
  Sample sample{};
  std::string description, bytes;
  {
    Lock lock(Reg().mutex);
    HostMediaRec* m = Media(media);
    if (m == nullptr) return kErrInvalidMedia;
    const Sample* s = mediaTime < 0 ? nullptr : SampleAt(*m, mediaTime);
    if (s == nullptr) return kErrInvalidDuration;
    // The count is spent only by requests for an existing media and sample; one that fails the
    // tests above leaves it unchanged.
    if (Reg().missingSampleData > 0) {
      --Reg().missingSampleData;
      return kErrNoSampleData;
    }
    if (s->size > kMaxSampleBytes) return kErrStreamBadData;
    sample = *s;
    description = m->descriptions[s->description];
    // Without a data handle nothing is read, so times and description can be fetched even when the
    // data is out of reach.
    if (outData != nullptr)
      if (LMSErr err = ReadMediaData(*m, s->offset, s->size, &bytes); err != kErrNone) return err;
  }
  if (outData != nullptr)
    if (LMSErr err = SetHandleBytes(outData, bytes.data(), bytes.size()); err != kErrNone) return err;
  if (outDescription != nullptr)
    if (LMSErr err = SetHandleBytes(outDescription, description.data(), description.size()); err != kErrNone)
      return err;
  if (outSampleTime != nullptr) *outSampleTime = Clamp32(sample.time);
  if (outDuration != nullptr) *outDuration = Clamp32(std::min<int64_t>(sample.duration, kIndefinite));
  return kErrNone;
}

void HostTrackGetDimensions(HostTrack track, Fixed* outWidth, Fixed* outHeight) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (outWidth != nullptr) *outWidth = t == nullptr ? 0 : t->width;
  if (outHeight != nullptr) *outHeight = t == nullptr ? 0 : t->height;
}

// The host learns of the change when it next looks (never a call back into
// the media handler from here).
void HostTrackSetDimensions(HostTrack track, Fixed width, Fixed height) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr || width < 0 || height < 0) return;
  // Setting the same dimensions again does not count as a change.
  if (t->width != width || t->height != height) ++t->changes;
  t->width = width;
  t->height = height;
}

int16_t HostTrackGetVolume(HostTrack track) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  return t == nullptr ? 0 : t->volume;
}

// Removes [start, start + duration) of the track: segments are cut,
// split or dropped and those after it move up. Then the track's media
// handler hears that the track was edited.
LMSErr HostTrackDeleteSegment(HostTrack track, HostTimeValue start, HostTimeValue duration) {
  // Kept outside the locked block so that the handler is called with the registry unlocked and may
  // use the track calls itself.
  ComponentInstance handler = 0;
  {
    Lock lock(Reg().mutex);
    HostTrackRec* t = Track(track);
    if (t == nullptr) return kErrInvalidTrack;
    const int64_t end = TrackEnd(*t);
    // The range must lie wholly inside a track of definite length: in a track of 600, start 500
    // with duration 200 is refused and nothing is cut.
    if (start < 0 || duration <= 0 || (end < kIndefinite && int64_t(start) + duration > end) || start >= end)
      return kErrInvalidDuration;
    const HostTimeScale mediaScale = t->media ? t->media->scale : 600;
    const int64_t cutEnd = int64_t(start) + duration;
    // Deleting 100 units from 200 in one segment of 600 splits it at 200 and at 300, drops the
    // middle, and moves the last piece from 300 to 200. The second split comes later in the list,
    // so the first index stays right.
    const size_t first = SplitAt(*t, start, mediaScale, MovieScale(*t));
    const size_t last = SplitAt(*t, cutEnd, mediaScale, MovieScale(*t));
    t->edits.erase(t->edits.begin() + ptrdiff_t(first), t->edits.begin() + ptrdiff_t(last));
    for (size_t i = first; i < t->edits.size(); ++i) t->edits[i].start -= duration;
    if (t->media) handler = t->media->handler;
  }
  if (handler != 0) {
    // Zeroed, so the request carries a selector and no parameters.
    ComponentParameters params{};
    params.what = kMHTrackEditedSelect;
    HostCallComponent(handler, &params);
  }
  return kErrNone;
}

// Any nonzero begin opens a bracket and 0 closes one. Brackets nest, and closing without an open
// one gives kErrParam with the depth left at 0.
LMSErr HostMovieBracketChanges(FourCC, HostMovie movie, int32_t begin) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, true);
  if (m == nullptr) return kErrInvalidMovie;
  if (begin != 0) {
    ++m->bracketDepth;
  } else if (m->bracketDepth > 0) {
    --m->bracketDepth;
  } else {
    return kErrParam;
  }
  return kErrNone;
}

int32_t HostTrackCountReferences(HostTrack track, FourCC type) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr) return 0;
  auto it = t->references.find(type);
  return it == t->references.end() ? 0 : int32_t(it->second.size());
}

HostTrack HostTrackGetIndReference(HostTrack track, FourCC type, int32_t index) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr) return nullptr;
  auto it = t->references.find(type);
  if (it == t->references.end() || index < 1 || size_t(index) > it->second.size()) return nullptr;
  return it->second[size_t(index) - 1];
}

// The caller gets a container of its own, built from the stored bytes, so changing it does not
// alter the media's map. A media without a map gives a new empty container, not null.
LMSErr HostMediaGetInputMap(HostMedia media, HostAtomContainer* outMap) {
  if (outMap == nullptr) return kErrParam;
  *outMap = nullptr;
  std::string map;
  {
    Lock lock(Reg().mutex);
    HostMediaRec* m = Media(media);
    if (m == nullptr) return kErrInvalidMedia;
    map = m->inputMap;
  }
  if (map.empty()) return HostNewAtomContainer(outMap);
  Handle h = HostHandleFromBytes(map.data(), map.size());
  if (h == nullptr) return kErrMemFull;
  *outMap = reinterpret_cast<HostAtomContainer>(h);
  return kErrNone;
}

ComponentInstance HostMediaGetHandler(HostMedia media) {
  Lock lock(Reg().mutex);
  HostMediaRec* m = Media(media);
  return m == nullptr ? 0 : m->handler;
}

HostUserData HostMovieGetUserData(HostMovie movie) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, true);
  if (m == nullptr) return nullptr;
  // The record is part of the movie's model, so each call answers the same pointer. It is
  // registered here because the item calls refuse a pointer that is not in the set.
  Reg().userData.insert(&m->userData);
  return &m->userData;
}

LMSErr HostUserDataAddItem(HostUserData userData, Handle data, FourCC type) {
  Lock lock(Reg().mutex);
  if (Reg().userData.count(userData) == 0) return kErrParam;
  std::string bytes;
  if (!CopyHandleBytes(data, &bytes)) return kErrParam;
  if (userData->items.size() >= kMaxUserDataItems) return kErrMemFull;
  userData->items.push_back(UserItem{type, std::move(bytes)});
  return kErrNone;
}

// Replaces the item at a 1-based index among those of its type, or adds one when the index is the
// next free one. With two items of the type, index 3 adds and index 4 gives kErrNoSuchItem.
LMSErr HostUserDataSetItem(HostUserData userData, const void* data, int32_t size, FourCC type, int32_t index) {
  Lock lock(Reg().mutex);
  if (Reg().userData.count(userData) == 0 || size < 0 || (size > 0 && data == nullptr) || index < 1)
    return kErrParam;
  int32_t seen = 0;
  for (UserItem& item : userData->items) {
    // The counter advances only for items of the wanted type, because the type test comes first.
    if (item.type != type || ++seen != index) continue;
    item.bytes.assign(static_cast<const char*>(data), size_t(size));
    return kErrNone;
  }
  if (index != seen + 1) return kErrNoSuchItem;
  if (userData->items.size() >= kMaxUserDataItems) return kErrMemFull;
  userData->items.push_back(UserItem{type, std::string(static_cast<const char*>(data), size_t(size))});
  return kErrNone;
}

LMSErr HostUserDataGetItem(HostUserData userData, Handle outData, FourCC type, int32_t index) {
  std::string bytes;
  {
    Lock lock(Reg().mutex);
    if (Reg().userData.count(userData) == 0) return kErrParam;
    int32_t seen = 0;
    bool found = false;
    for (const UserItem& item : userData->items)
      if (item.type == type && ++seen == index) {
        bytes = item.bytes;
        found = true;
        break;
      }
    if (!found) return kErrNoSuchItem;
  }
  return SetHandleBytes(outData, bytes.data(), bytes.size());
}

// Fetches the item, then cuts the handle at the first NUL if there is one: seven bytes with a NUL
// in fourth place become three. Shrinking works on a locked handle too.
LMSErr HostUserDataGetText(HostUserData userData, Handle outText, FourCC type, int32_t index, int16_t) {
  if (LMSErr err = HostUserDataGetItem(userData, outText, type, index); err != kErrNone) return err;
  const size_t size = HostHandleSize(outText);
  const void* nul = std::memchr(*outText, 0, size);
  return nul == nullptr ? kErrNone : HostResizeHandle(outText, size_t(static_cast<const char*>(nul) - *outText));
}

LMSErr HostMovieSetDefaultDataRef(HostMovie movie, Handle dataRef, FourCC type) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, true);
  if (m == nullptr) return kErrInvalidMovie;
  if (!CopyHandleBytes(dataRef, &m->defaultDataRef)) return kErrParam;
  m->defaultDataRefType = type;
  return kErrNone;
}

void HostMovieSetActive(HostMovie movie, bool active) {
  Lock lock(Reg().mutex);
  if (ModelMovie* m = Movie(movie, true)) m->active = active;
}

LMSErr HostMovieSetProperty(HostMovie movie, FourCC propClass, FourCC propID, uint32_t size, const void* value) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, true);
  if (m == nullptr) return kErrInvalidMovie;
  if (size > 4096 || (size > 0 && value == nullptr)) return kErrParam;
  m->properties[{propClass, propID}] = std::string(static_cast<const char*>(value), size);
  return kErrNone;
}

// Offers each readable action to one listener and succeeds if at least one is taken; a refusal
// does not stop the rest. With no listener the answer is kErrNobodyTookAction.
LMSErr HostMovieExecuteActions(HostMovie movie, uint32_t, HostAtomContainer actions) {
  HostActionListener listener = nullptr;
  uintptr_t refcon = 0;
  {
    Lock lock(Reg().mutex);
    ModelMovie* m = Movie(movie, false);
    // A movie without its own listener, or without any model yet, falls back to the default one.
    // Both values are copied so that the listener runs with the lock released and may call back
    // in.
    listener = m != nullptr && m->listener != nullptr ? m->listener : Reg().defaultListener;
    refcon = m != nullptr && m->listener != nullptr ? m->listenerRefcon : Reg().defaultListenerRefcon;
  }
  if (actions == nullptr) return kErrParam;
  std::vector<HostAtom> found;
  CollectActions(actions, kHostAtomRoot, 0, &found);
  bool taken = false;
  std::vector<std::string> store;
  for (HostAtom a : found) {
    HostAction action{};
    if (!ReadAction(actions, a, &action, &store)) continue;
    if (listener != nullptr && listener(movie, &action, refcon) == kErrNone) taken = true;
  }
  return taken ? kErrNone : kErrNobodyTookAction;
}

void HostIdleManagerIdleNow(HostIdleManager manager) {
  Lock lock(Reg().mutex);
  if (Reg().idleManagers.count(manager) == 0) return;
  RecordIdleCall(manager, kLumaroIdleNow, 0, 0);
  manager->state = kLumaroIdleNow;
}

void HostIdleManagerIdleLater(HostIdleManager manager, int32_t minTicks, int32_t maxTicks) {
  Lock lock(Reg().mutex);
  if (Reg().idleManagers.count(manager) == 0) return;
  RecordIdleCall(manager, kLumaroIdleLater, minTicks, maxTicks);
  // A pending request to idle at once is not weakened to a later one. It stays until the manager
  // is stopped or cleared, though the call has already been recorded.
  if (manager->state == kLumaroIdleNow) return;
  manager->state = kLumaroIdleLater;
  // A negative minimum counts as 0. The maximum is recorded with the call and has no part in the
  // deadline.
  manager->deadline = HostTicks() + uint32_t(std::max(minTicks, 0));
}

void HostIdleManagerStopIdling(HostIdleManager manager) {
  Lock lock(Reg().mutex);
  if (Reg().idleManagers.count(manager) == 0) return;
  RecordIdleCall(manager, kLumaroIdleStopped, 0, 0);
  manager->state = kLumaroIdleStopped;
}

Component HostCall_2056b(Handle dataRef, FourCC type) { return HostFindDataHandlerForDataRef(dataRef, type, 1); }

// Opens the component and hands it the data reference as its first request. The caller gets an
// instance only when both succeed, and otherwise finds 0 there.
LMSErr HostOpenDataHandler(Component handler, Handle dataRef, FourCC, HostTimeBase, ComponentInstance* outInstance) {
  if (outInstance == nullptr) return kErrParam;
  *outInstance = 0;
  if (handler == 0) return kErrCantOpenComponent;
  ComponentInstance ci = 0;
  if (LMSErr err = HostOpenComponent(handler, &ci); err != kErrNone) return err;
  uintptr_t slot = reinterpret_cast<uintptr_t>(dataRef);
  ComponentParameters* params = nullptr;
  // Raw storage for the parameter header and the one pointer-sized value behind it, aligned so
  // that it can be used as a ComponentParameters.
  alignas(ComponentParameters) uint8_t block[sizeof(ComponentParameters) + sizeof(uintptr_t)] = {};
  params = reinterpret_cast<ComponentParameters*>(block);
  params->paramSize = uint8_t(sizeof(uintptr_t));
  params->what = kDataHSetDataRefSelect;
  std::memcpy(ComponentParamSlots(params), &slot, sizeof slot);
  const ComponentResult r = HostCallComponent(ci, params);
  if (r != 0) {
    // The instance has not been handed out yet, so it must be closed here or it would stay open
    // with no owner.
    HostCloseComponent(ci);
    return LMSErr(r);
  }
  *outInstance = ci;
  return kErrNone;
}

// Does nothing but count the calls for each movie; LumaroHost_MovieClockChanges reads the count.
LMSErr HostCall_20269(HostMovie movie, uint32_t) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, true);
  if (m == nullptr) return kErrInvalidMovie;
  ++m->clockChanges;
  return kErrNone;
}

// A new handle at each call, which the caller owns. It holds the id itself, high byte first, so
// 0x0102 becomes the bytes 1 and 2.
Handle HostGetCursorResource(int16_t id) {
  const uint8_t bytes[2] = {uint8_t(id >> 8), uint8_t(id)};
  return HostHandleFromBytes(bytes, sizeof bytes);
}

void HostSetCursor(Handle) {
  Lock lock(Reg().mutex);
  ++Reg().cursorSets;
}

void HostShowArrowCursor() {}

// Takes exactly length bytes from both texts and does not look for a terminator, so both must be
// at least that long.
bool HostCompareText(const char* a, const char* b, int32_t length) {
  if (length < 0 || (length > 0 && (a == nullptr || b == nullptr))) return false;
  return EqualsIgnoringCase(std::string_view(a, size_t(length)), std::string_view(b, size_t(length)));
}

// ---- the generic media handler ----------------------------------------------
ComponentResult GenericMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  auto* self = static_cast<GenericHandler*>(storage);
  // Only the open request may arrive without storage, since it is the one that makes it; the cases
  // below use self unchecked.
  if (params->what != kComponentOpenSelect && self == nullptr) return kErrParam;
  if (self != nullptr) {
    Lock lock(Reg().mutex);
    // Counted before the switch, so requests that end up refused or not implemented are counted as
    // well.
    ++self->calls[params->what];
  }
  switch (params->what) {
    case kComponentOpenSelect: {
      if (count < 1) return kErrParam;
      auto* h = new (std::nothrow) GenericHandler;
      if (h == nullptr) return kErrMemFull;
      h->self = ComponentInstance(slots[0]);
      // An instance is its own target until a target request names another.
      h->target = h->self;
      HostSetInstanceStorage(h->self, h);
      Lock lock(Reg().mutex);
      GenericHandlers()[h->self] = h;
      return 0;
    }
    case kComponentCloseSelect: {
      if (self->token != 0) HostDisposeObjectToken(self->token);
      // The entry leaves the map and the object is deleted under one lock, so a program asking
      // about this instance finds it whole or not at all.
      Lock lock(Reg().mutex);
      GenericHandlers().erase(self->self);
      delete self;
      return 0;
    }
    case kComponentCanDoSelect: {
      if (count < 1) return 0;
      const int16_t s = int16_t(slots[0]);
      return s == kComponentOpenSelect || s == kComponentCloseSelect || s == kComponentCanDoSelect ||
             s == kComponentVersionSelect || s == kComponentTargetSelect || s == kMHSetHandlerFlagsSelect ||
             s == kComponentGetPropertyInfoSelect || s == kComponentGetPropertySelect ||
             s == kComponentSetPropertySelect;
    }
    case kComponentVersionSelect:
      return 0x00010001;
    case kComponentTargetSelect:
      if (count >= 1) self->target = ComponentInstance(slots[0]);
      return 0;
    case kMHSetHandlerFlagsSelect: {
      if (count < 2) return kErrParam;
      const uint32_t value = uint32_t(slots[0]), mask = uint32_t(slots[1]);
      Lock lock(Reg().mutex);
      // Only bits set in the mask change. Flags 1100 with value 0011 and mask 0110 become 1010 in
      // binary.
      self->flags = (self->flags & ~mask) | (value & mask);
      return 0;
    }
    case kComponentGetPropertyInfoSelect: {
      if (count < 5) return kErrParam;
      const GenericProperty* p = FindGenericProperty(FourCC(slots[0]), FourCC(slots[1]));
      if (p == nullptr) return kErrNoSuchProperty;
      // Each of the three outputs is optional; a zero slot is passed over.
      if (slots[2] != 0) *reinterpret_cast<FourCC*>(slots[2]) = p->type;
      if (slots[3] != 0) *reinterpret_cast<uint32_t*>(slots[3]) = p->size;
      if (slots[4] != 0) *reinterpret_cast<uint32_t*>(slots[4]) = p->flags;
      return 0;
    }
    case kComponentGetPropertySelect: {
      if (count < 5) return kErrParam;
      const GenericProperty* p = FindGenericProperty(FourCC(slots[0]), FourCC(slots[1]));
      if (p == nullptr) return kErrNoSuchProperty;
      const ComponentResult r = GenericGetProperty(self, *p, uint32_t(slots[2]), reinterpret_cast<void*>(slots[3]));
      // The size used is reported on success alone; after an error the caller's variable is
      // untouched.
      if (r == 0 && slots[4] != 0) *reinterpret_cast<uint32_t*>(slots[4]) = p->size;
      return r;
    }
    case kComponentSetPropertySelect:
      if (count < 4) return kErrParam;
      // Setting never works, but the error tells a known property, which is read-only, from an
      // unknown one.
      return FindGenericProperty(FourCC(slots[0]), FourCC(slots[1])) != nullptr ? kErrPropertyReadOnly
                                                                                 : kErrNoSuchProperty;
    case -16:  // object-model requests: no object model of its own
      return -2186;
    // Accepted without effect, so a media handler that passes these on sees success and not a
    // missing selector.
    case kMHSetMediaTimeScaleSelect:
    case kMHSetMovieTimeScaleSelect:
    case kMHSetGraphicsModeSelect:
    case kMHSetSoundBalanceSelect:
    case kMHTrackReferencesChangedSelect:
    case kMHSetDataCallbackSelect:
      return 0;
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace lumaro

// ---- the programs' side --------------------------------------------------------
LUMARO_EXPORT void LumaroHost_SetActionListener(HostMovie movie, HostActionListener listener, uintptr_t refcon) {
  Lock lock(Reg().mutex);
  if (movie == nullptr) {
    Reg().defaultListener = listener;
    Reg().defaultListenerRefcon = refcon;
    return;
  }
  if (ModelMovie* m = Movie(movie, true)) {
    m->listener = listener;
    m->listenerRefcon = refcon;
  }
}

LUMARO_EXPORT HostIdleManager LumaroHost_NewIdleManager() {
  auto* m = new (std::nothrow) HostIdleManagerRec;
  if (m == nullptr) return nullptr;
  Lock lock(Reg().mutex);
  Reg().idleManagers.insert(m);
  return m;
}

LUMARO_EXPORT void LumaroHost_DisposeIdleManager(HostIdleManager manager) {
  Lock lock(Reg().mutex);
  // The set decides whether anything is deleted, so null, a foreign pointer or a second dispose of
  // the same manager does nothing.
  if (Reg().idleManagers.erase(manager) != 0) delete manager;
}

// The deadline has meaning only when the answer is the later state.
LUMARO_EXPORT int LumaroHost_IdleManagerState(HostIdleManager manager, uint32_t* outDeadline) {
  Lock lock(Reg().mutex);
  if (Reg().idleManagers.count(manager) == 0) return kLumaroIdleNone;
  if (outDeadline != nullptr) *outDeadline = manager->deadline;
  return manager->state;
}

LUMARO_EXPORT bool LumaroHost_IdleManagerCalls(HostIdleManager manager, LumaroIdleManagerCalls* out) {
  Lock lock(Reg().mutex);
  if (out == nullptr || Reg().idleManagers.count(manager) == 0) return false;
  *out = manager->calls;
  return true;
}

// Takes back a pending request, after which a later request can set the state again. The deadline
// and the recorded calls stay.
LUMARO_EXPORT void LumaroHost_ClearIdleManager(HostIdleManager manager) {
  Lock lock(Reg().mutex);
  if (Reg().idleManagers.count(manager) != 0) manager->state = kLumaroIdleNone;
}

LUMARO_EXPORT void LumaroHost_SetMediaHandler(HostMedia media, ComponentInstance handler) {
  Lock lock(Reg().mutex);
  if (HostMediaRec* m = Media(media)) m->handler = handler;
}

LUMARO_EXPORT void LumaroHost_SetMissingSampleData(int32_t fetches) {
  Lock lock(Reg().mutex);
  // Replaces what is left of an earlier count instead of adding to it; 0 or a negative value turns
  // the effect off.
  Reg().missingSampleData = std::max(fetches, 0);
}

LUMARO_EXPORT bool LumaroHost_AddTrackReference(HostTrack from, FourCC type, HostTrack to) {
  Lock lock(Reg().mutex);
  HostTrackRec* f = Track(from);
  if (f == nullptr || Track(to) == nullptr) return false;
  // Appended, so the new reference gets the highest index of its type; adding the same track twice
  // gives two entries.
  f->references[type].push_back(to);
  return true;
}

LUMARO_EXPORT bool LumaroHost_SetInputMap(HostMedia media, HostAtomContainer map) {
  Lock lock(Reg().mutex);
  HostMediaRec* m = Media(media);
  if (m == nullptr) return false;
  // Cleared first, so a null map removes the old one and succeeds, while an unreadable one fails
  // and also leaves the media without a map.
  m->inputMap.clear();
  return map == nullptr || CopyHandleBytes(reinterpret_cast<Handle>(map), &m->inputMap);
}

LUMARO_EXPORT int32_t LumaroHost_MovieBracketDepth(HostMovie movie) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  return m == nullptr ? 0 : m->bracketDepth;
}

LUMARO_EXPORT int32_t LumaroHost_MovieClockChanges(HostMovie movie) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  return m == nullptr ? 0 : m->clockChanges;
}

LUMARO_EXPORT bool LumaroHost_MovieIsActive(HostMovie movie) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  return m != nullptr && m->active;
}

// Answers the full size even when fewer bytes fit, so a program can ask with a null buffer first.
// For 8 stored bytes and capacity 4, 4 are copied and 8 is answered; -1 means the property is not
// set.
LUMARO_EXPORT int32_t LumaroHost_MovieProperty(HostMovie movie, FourCC propClass, FourCC propID, void* out,
                                              int32_t capacity) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  if (m == nullptr) return -1;
  auto it = m->properties.find({propClass, propID});
  if (it == m->properties.end()) return -1;
  if (out != nullptr) std::memcpy(out, it->second.data(), std::min<size_t>(it->second.size(), size_t(std::max(capacity, 0))));
  return int32_t(it->second.size());
}

LUMARO_EXPORT int32_t LumaroHost_MovieDefaultDataRef(HostMovie movie, FourCC* outType, char* out, int32_t capacity) {
  Lock lock(Reg().mutex);
  ModelMovie* m = Movie(movie, false);
  if (m == nullptr) return -1;
  if (outType != nullptr) *outType = m->defaultDataRefType;
  if (out != nullptr && capacity > 0) {
    const size_t n = std::min<size_t>(m->defaultDataRef.size(), size_t(capacity));
    std::memcpy(out, m->defaultDataRef.data(), n);
  }
  // The full size again, whatever was copied. 0 means the movie has a model but no stored
  // reference bytes, unlike -1 for no model.
  return int32_t(m->defaultDataRef.size());
}

// Copies as many edits as fit and answers how many there are; -1 is kept for an unknown track,
// since 0 is a track without edits.
LUMARO_EXPORT int32_t LumaroHost_TrackEdits(HostTrack track, LumaroTrackEdit* out, int32_t capacity) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  if (t == nullptr) return -1;
  for (size_t i = 0; i < t->edits.size() && int32_t(i) < capacity && out != nullptr; ++i)
    out[i] = LumaroTrackEdit{t->edits[i].start, t->edits[i].duration, t->edits[i].mediaTime, t->edits[i].rate};
  return int32_t(t->edits.size());
}

// A running total that reading does not reset; compare two readings to see whether the dimensions
// changed in between.
LUMARO_EXPORT uint32_t LumaroHost_TrackChanges(HostTrack track) {
  Lock lock(Reg().mutex);
  HostTrackRec* t = Track(track);
  return t == nullptr ? 0 : t->changes;
}

LUMARO_EXPORT uint32_t LumaroHost_GenericMediaHandlerFlags(ComponentInstance ci) {
  Lock lock(Reg().mutex);
  auto it = GenericHandlers().find(ci);
  return it == GenericHandlers().end() ? 0 : it->second->flags;
}

// Does not make a token: 0 also means that nobody has asked the handler for one yet.
LUMARO_EXPORT uintptr_t LumaroHost_GenericMediaHandlerToken(ComponentInstance ci) {
  Lock lock(Reg().mutex);
  auto it = GenericHandlers().find(ci);
  return it == GenericHandlers().end() ? 0 : it->second->token;
}

// Looks the selector up without adding it, so asking about one that never arrived leaves the
// record as it was.
LUMARO_EXPORT int32_t LumaroHost_GenericMediaHandlerCalls(ComponentInstance ci, int16_t selector) {
  Lock lock(Reg().mutex);
  auto it = GenericHandlers().find(ci);
  if (it == GenericHandlers().end()) return 0;
  auto c = it->second->calls.find(selector);
  return c == it->second->calls.end() ? 0 : c->second;
}
