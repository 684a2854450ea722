// The base stream handler's graphics state, offscreen compositing,
// statistics and component properties (the same instance record as
// base_handler.cpp).
//
// A derived handler draws straight into the port it was given, unless the
// base puts an offscreen between them: with offscreen allowed (option bit
// 3), a complex matrix, a clip that really cuts into the picture, or a
// graphics mode other than 0 and 64 switch compositing on for good; the
// derived handler then draws into the offscreen world with an identity
// matrix, and Idle composites that world into the port.
//
// Property sizes of rows that hand out a pointer (a foundation object, a
// token, a movie) are the pointer's size.
#include <cstring>
#include <iterator>
#include <string>

#include "core/atom_helpers.h"
#include "core/host_binding.h"
#include "core/statistics.h"
#include "core/string_utils.h"
#include "rtp/handlers/base_handler_record.h"
#include "rtp/handlers/handler_schedule.h"

namespace {

constexpr uint32_t kOptionFlagOffscreenBit = 0x400000;  // bit 22 of the option flags
constexpr uint32_t kPropertyReadable = 8;
constexpr uint32_t kPropertySettable = 2;
// 0x68 contains the readable bit 8, so the test in SHVisual_GetProperty passes these rows as well.
constexpr uint32_t kPropertyObject = 0x68;
constexpr uint32_t kPointerSize = sizeof(void*);
constexpr LMSErr kErrPropertyUnknown = -2195;
constexpr LMSErr kErrPropertyNotSettable = -2191;
constexpr LMSErr kErrPropertyBufferTooSmall = -210;

bool Allowed(const SHBase* b) { return (b->options & kSHOptionOffscreenAllowed) != 0; }

// With no target the selector counts as not implemented. Callers either ignore the result or, in
// SHVisual_SetDimensions, turn that code into success, so a target need not handle these
// notifications.
ComponentResult Hook(SHBase* b, int16_t selector) {
  return SHTarget(b) ? CallComponentSelector(SHTarget(b), selector) : kComponentSelectorNotImplemented;
}
template <class... A>
ComponentResult Hook(SHBase* b, int16_t selector, A... args) {
  // The arguments travel with their deduced types, so callers cast nulls and pointers to the exact
  // type the selector takes.
  return SHTarget(b) ? CallComponentSelector(SHTarget(b), selector, args...) : kComponentSelectorNotImplemented;
}

// An all-zero matrix stands for none set: it is left out of the clip test and not passed to a new
// offscreen.
bool MatrixIsZero(const HostMatrix& m) {
  static const HostMatrix zero{};
  return std::memcmp(&m, &zero, sizeof m) == 0;
}

// The clip cuts into the picture unless it is one rectangle that holds
// the picture's bounds mapped through the matrix.
bool ClipCuts(SHBase* b) {
  if (b->clip == nullptr) return false;
  HostRect bounds{};
  HostRegionBounds(b->clip, &bounds);
  // The bounding box less the clip is empty exactly when the clip fills its box, that is, when it
  // is one rectangle.
  HostRgnHandle box = HostNewRegion();
  // If the test region can't be made, the clip counts as cutting, which picks compositing where
  // that is allowed.
  if (box == nullptr) return true;
  HostRectRegion(box, &bounds);
  HostDiffRegion(box, b->clip, box);
  const bool rectangular = HostRegionIsEmpty(box);
  HostFreeRegion(box);
  if (!rectangular) return true;
  // Fixed sizes are rounded to the nearest whole: 100.5 is 0x648000, and adding 0x8000 before the
  // shift gives 101. Height comes before width because the rectangle is top, left, bottom, right.
  HostRect picture{0, 0, int16_t((b->height + 0x8000) >> 16), int16_t((b->width + 0x8000) >> 16)};
  if (!MatrixIsZero(b->matrix)) HostTransformRect(&b->matrix, &picture);
  // Shared edges count as inside, so a clip equal to the picture's rectangle doesn't switch
  // compositing on.
  const bool inside = picture.top >= bounds.top && picture.left >= bounds.left && picture.bottom <= bounds.bottom &&
                      picture.right <= bounds.right;
  return !inside;
}

// Makes a new offscreen state from the stored graphics state and hands its
// world to the target with an identity matrix.
LMSErr BuildOffscreen(SHBase* b) {
  if (b->offscreen) {
    OffscreenState_Dispose(b->offscreen);
    b->offscreen = nullptr;
  }
  // Stays false until the world has been fetched without error; SHVisual_Composite builds again
  // when it finds it so.
  b->offscreenReady = false;
  OffscreenState* o = nullptr;
  LMSErr err = OffscreenState_New(&o);
  if (err) return err;
  // Stored before it is set up, so a failure further down leaves a state that ToOffscreen still
  // finds and that a later build or SHVisual_Dispose frees.
  b->offscreen = o;
  // Each step runs only if those before it passed, and reads the stored state, so setters must
  // store their value before they come here.
  err = OffscreenState_SetPort(o, b->port, b->device);
  if (!err) err = OffscreenState_SetSize(o, b->width, b->height, nullptr);
  if (!err && !MatrixIsZero(b->matrix)) err = OffscreenState_SetMatrix(o, &b->matrix);
  if (!err) err = OffscreenState_SetGraphicsMode(o, b->graphicsMode, &b->opColor);
  if (!err) err = OffscreenState_SetClip(o, b->effectiveClip ? b->clip : nullptr);
  if (!err) err = OffscreenState_SetFlags(o, (b->optionFlags & kOptionFlagOffscreenBit) ? 1 : 0, 1);
  if (err) return err;
  // The offscreen state holds the real matrix; the target gets identity, or the picture would be
  // transformed twice.
  HostMatrix identity{};
  HostSetIdentityMatrix(&identity);
  Hook(b, kSHMatrixChangedSelect, static_cast<const HostMatrix*>(&identity));
  HostGWorld world = nullptr;
  HostPixMapHandle pixels = nullptr;
  err = OffscreenState_GetWorld(o, &world, &pixels);
  if (!err) Hook(b, kSHPortChangedSelect, static_cast<HostPort>(world), static_cast<HostDevice>(nullptr));
  // The new world holds no picture yet, so the target has to draw again.
  b->needsRedraw = true;
  b->offscreenReady = err == kErrNone;
  return err;
}

// Switches compositing on, or passes a change to the existing offscreen.
template <class Change>
LMSErr ToOffscreen(SHBase* b, Change change) {
  // The first time, the change itself is not applied: building reads the stored values, which
  // already include it. Later changes go straight to the existing offscreen.
  if (!b->offscreenActive) {
    const LMSErr err = BuildOffscreen(b);
    // Compositing counts as on even if the build failed after creating the state; the ready flag
    // is still false then, so SHVisual_Composite tries again.
    if (b->offscreen) b->offscreenActive = true;
    return err;
  }
  return b->offscreen ? change(b->offscreen) : LMSErr(kErrNone);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------
struct StatRow {
  FourCC selector;
  FourCC format;
  FourCC units;
  // Item of this statistic's name in the handler's string list, used both when an entry is written
  // and by SHVisual_StatisticName.
  int16_t nameItem;
};
constexpr StatRow kStats[] = {
    {FCC("crcd"), FCC("ui32"), 0, 3},          {FCC("qusz"), FCC("ui32"), 0, 4},
    {FCC("cpld"), FCC("ui32"), 0, 5},          {FCC("cskp"), FCC("ui32"), 0, 6},
    {FCC("pskp"), FCC("fixd"), FCC("pcnt"), 7}, {FCC("afrt"), FCC("fixd"), 0, 8},
    {FCC("qudr"), FCC("ui32"), 0, 9},          {FCC("frmt"), FCC("ostp"), 0, 10},
};

const StatRow* FindStat(FourCC selector) {
  for (const StatRow& r : kStats)
    if (r.selector == selector) return &r;
  return nullptr;
}

// Questions go to the target first, so a derived handler's answers win over the base's own;
// without one, the base asks itself.
ComponentInstance Self(SHBase* b) { return SHTarget(b) ? SHTarget(b) : b->h.self; }

FourCC LastFormat(SHBase* b) {
  if (b->haveLastNotified) {
    Handle h = SHBase_DescriptionCopy(b, b->lastNotifiedDescription);
    // The format is read from bytes 4 to 7, so a shorter description can't supply it and the media
    // type is used instead.
    if (h && HostHandleSize(h) >= 8) {
      FourCC format;
      std::memcpy(&format, *h + 4, 4);
      return format;
    }
  }
  return b->mediaType;
}

LMSErr WriteStat(SHBase* b, const LMSStatRequest* q, FourCC selector) {
  const StatRow* row = FindStat(selector);
  if (row == nullptr) return kErrStreamUnsupported;
  uint32_t value = 0;
  switch (selector) {
    case FCC("crcd"): value = b->received; break;
    case FCC("qusz"): value = b->queued; break;
    case FCC("cpld"): value = b->presented; break;
    case FCC("cskp"): value = b->skipped; break;
    case FCC("pskp"): value = uint32_t(SHSchedule_PercentSkipped(b->skipped, b->presented)); break;
    case FCC("qudr"): value = SHBase_QueuedMilliseconds(b); break;
    case FCC("afrt"): {
      Fixed rate = 0;
      // Asked through Self, so a derived handler's own rate is used; a failure ends the request
      // without an entry.
      if (LMSErr err = LMSErr(StreamHandlerGetInfo(Self(b), kSHInfoFrameRate, &rate))) return err;
      value = uint32_t(rate);
      break;
    }
    case FCC("frmt"):
      value = LastFormat(b);
      // A format of 0 means not known: no entry is written, yet the call succeeds, so a list goes
      // on to its next statistic.
      if (value == 0) return kErrNone;
      break;
  }
  LMSStatEntrySpec spec{};
  spec.container = q->container;
  spec.parent = q->parent;
  spec.tag = selector;
  spec.value = &value;
  spec.valueSize = 4;
  spec.format = row->format;
  spec.units = row->units;
  spec.flags = q->flags;
  spec.component = b->h.self;
  spec.stringListID = kSHStringList;
  spec.stringIndex = row->nameItem;
  return LMSStatWriteEntry(&spec);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
struct PropertyRow {
  FourCC propClass;
  FourCC id;
  FourCC type;
  uint32_t size;
  uint32_t flags;
};
// PropertyValue switches on the id alone, so an id must not stand for two different values in two
// classes.
constexpr PropertyRow kProperties[] = {
    {FCC("strm"), FCC("stat"), FCC("pndr"), kPointerSize, kPropertyObject},
    {FCC("strm"), FCC("ques"), FCC("ui32"), 4, kPropertyReadable},
    {FCC("strm"), FCC("qued"), FCC("ui32"), 4, kPropertyReadable},
    {FCC("strm"), FCC("arat"), FCC("fixd"), 4, kPropertyReadable},
    {FCC("strm"), FCC("erat"), FCC("fixd"), 4, kPropertyReadable},
    {FCC("strm"), FCC("chpl"), FCC("ui32"), 4, kPropertyReadable},
    {FCC("strm"), FCC("chrc"), FCC("ui32"), 4, kPropertyReadable},
    {FCC("strm"), FCC("chsp"), FCC("fixd"), 4, kPropertyReadable},
    {FCC("strm"), FCC("chsk"), FCC("ui32"), 4, kPropertyReadable},
    {FCC("objt"), FCC("kind"), FCC("pnst"), kPointerSize, kPropertyObject},
    {FCC("objt"), FCC("type"), FCC("code"), 4, kPropertyReadable},
    {FCC("objt"), FCC("clas"), FCC("code"), 4, kPropertyReadable},
    {FCC("objt"), FCC("scls"), FCC("code"), 4, kPropertyReadable},
    {FCC("objt"), FCC("tokn"), FCC("mobj"), kPointerSize, kPropertyReadable},
    {FCC("objt"), FCC("momy"), FCC("mobj"), kPointerSize, kPropertyReadable},
    {FCC("objt"), FCC("numb"), FCC("shor"), 2, kPropertyReadable},
    {FCC("nrml"), FCC("frmt"), FCC("pnst"), kPointerSize, kPropertyObject},
    {FCC("intf"), FCC("iprp"), FCC("pndr"), kPointerSize, kPropertyObject},
    {FCC("intf"), FCC("iall"), FCC("pndr"), kPointerSize, kPropertyObject},
    {FCC("pnfo"), FCC("list"), FCC("pndt"), kPointerSize, kPropertyObject},
};
// Kept out of the table so that the property list doesn't offer it. It is not readable: with a
// large enough buffer, a get of strm momy fails with a parameter error, while objt momy returns
// the movie.
constexpr PropertyRow kMovieSetting{FCC("strm"), FCC("momy"), FCC("mobj"), kPointerSize, kPropertySettable};

const PropertyRow* FindProperty(FourCC propClass, FourCC id) {
  if (propClass == kMovieSetting.propClass && id == kMovieSetting.id) return &kMovieSetting;
  for (const PropertyRow& r : kProperties)
    if (r.propClass == propClass && r.id == id) return &r;
  return nullptr;
}

// Made on first use and kept until SHVisual_Dispose, so repeated questions get the same token. It
// can't be made before an owning movie is set.
LMSErr MakeToken(SHBase* b) {
  if (b->token) return kErrNone;
  if (b->owningMovie == 0) return kErrParam;
  return HostCreateObjectToken(&b->token, &b->tokenData, b->owningMovie, 0, Self(b), 0, 0);
}

// Finds the handler's position among the movie's strm elements by comparing tokens. Counting
// starts at 1: a match on the third element gives 3, and no match leaves -1 with a parameter
// error.
LMSErr StreamNumber(SHBase* b, int16_t* out) {
  *out = -1;
  if (LMSErr err = MakeToken(b)) return err;
  int32_t count = 0;
  if (LMSErr err = HostCountObjectElements(b->owningMovie, FCC("strm"), &count)) return err;
  for (int32_t i = 1; i <= count; ++i) {
    uintptr_t element = 0;
    if (HostGetObjectElement(b->owningMovie, FCC("strm"), FCC("indx"), i, &element) == kErrNone &&
        element == b->token) {
      *out = int16_t(i);
      return kErrNone;
    }
  }
  return kErrParam;
}

// The handler's name, or its media type's four characters when it has
// none, as a foundation string.
LMSErr NameString(SHBase* b, PNStringRef* out) {
  // Byte 0 is the length and the text follows; zeroing makes an unanswered name call look like an
  // empty name.
  unsigned char name[256] = {0};
  int32_t number = 0;
  CallComponentSelector(Self(b), kSHGetNameSelect, static_cast<unsigned char*>(name), uint32_t(0), &number);
  std::string text(reinterpret_cast<const char*>(name + 1), name[0]);
  if (text.empty()) {
    const FourCC t = SHTarget(b) ? b->mediaType : kStreamHandlerBaseSubtype;
    for (int s = 24; s >= 0; s -= 8) text += char(uint8_t(t >> s));
  }
  const PNStringEncoding encoding = HostCall_28002d(number);
  *out = HostPNStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()), PNIndex(text.size()),
                                     encoding, false);
  return *out ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
}

// Collects all statistics into an atom container and converts that to a dictionary, which the
// caller then owns.
LMSErr StatisticsDictionary(SHBase* b, PNMutableDictionaryRef* out) {
  *out = nullptr;
  HostAtomContainer c = nullptr;
  if (LMSErr err = HostNewAtomContainer(&c)) return err;
  LMSStatRequest request{FCC("all "), c, 0, 0x10001};
  LMSErr err = LMSErr(StreamHandlerGetInfo(Self(b), kSHInfoStatistics, &request));
  PNMutableDictionaryRef d = nullptr;
  if (!err) {
    d = HostPNDictionaryCreateMutable(
        nullptr, 0, static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress("kPNTypeDictionaryKeyCallBacks")),
        static_cast<const PNContainerCallBacks*>(GetPlinthConstantAddress("kPNTypeDictionaryValueCallBacks")));
    err = d ? PropertyAtomsToDictionary(c, 0, d) : LMSErr(kErrMemFull);
  }
  HostDisposeAtomContainer(c);
  if (err) {
    if (d) HostPNRelease(d);
    return err;
  }
  *out = d;
  return kErrNone;
}

template <class T>
void Put(void* buffer, T value) {
  // The caller's buffer has no known type or alignment, so the bytes are copied. The number
  // written is the size of T, not the size in the row, so the two must agree: 2 for the int16_t of
  // numb.
  std::memcpy(buffer, &value, sizeof value);
}

LMSErr PropertyValue(SHBase* b, FourCC id, void* buffer) {
  // The four keys below are asked of Self as 32-bit values, and nothing is put into the buffer
  // when that fails. A fixed-point rate passes through with its bits unchanged.
  auto counter = [&](uint32_t key) -> LMSErr {
    uint32_t v = 0;
    const LMSErr err = LMSErr(StreamHandlerGetInfo(Self(b), key, &v));
    if (!err) Put(buffer, v);
    return err;
  };
  switch (id) {
    case FCC("stat"): {
      PNMutableDictionaryRef d = nullptr;
      if (LMSErr err = StatisticsDictionary(b, &d)) return err;
      Put(buffer, d);
      return kErrNone;
    }
    case FCC("ques"): return counter(kSHInfoQueueSize);
    case FCC("qued"): return counter(kSHInfoQueueDuration);
    case FCC("arat"): return counter(kSHInfoFrameRate);
    case FCC("erat"): return counter(kSHInfoExpectedFrameRate);
    case FCC("chpl"): Put(buffer, b->presented); return kErrNone;
    case FCC("chrc"): Put(buffer, b->received); return kErrNone;
    case FCC("chsk"): Put(buffer, b->skipped); return kErrNone;
    case FCC("chsp"): Put(buffer, SHSchedule_PercentSkipped(b->skipped, b->presented)); return kErrNone;
    case FCC("kind"):
    case FCC("frmt"): {
      PNStringRef s = nullptr;
      if (LMSErr err = NameString(b, &s)) return err;
      Put(buffer, s);
      return kErrNone;
    }
    case FCC("type"): Put(buffer, SHTarget(b) ? b->mediaType : kStreamHandlerBaseSubtype); return kErrNone;
    case FCC("clas"): Put(buffer, FCC("strm")); return kErrNone;
    case FCC("scls"): Put(buffer, SHTarget(b) ? b->mediaType : FCC("strm")); return kErrNone;
    case FCC("tokn"): {
      // Put first, so that a failure leaves an all-ones token in the buffer instead of old
      // contents.
      Put(buffer, uintptr_t(-1));
      if (LMSErr err = MakeToken(b)) return err;
      Put(buffer, b->token);
      return kErrNone;
    }
    case FCC("momy"): Put(buffer, b->owningMovie); return kErrNone;
    case FCC("numb"): {
      int16_t n = -1;
      const LMSErr err = StreamNumber(b, &n);
      // Written before the error is returned, so a caller that gets an error still reads -1.
      Put(buffer, n);
      return err;
    }
    case FCC("iprp"):
    case FCC("iall"): {
      PNTypeRef d = nullptr;
      // The address of the cached dictionary goes in with each call; SHVisual_Dispose releases the
      // cache.
      if (LMSErr err = GetComponentInfoDictionary(Self(b), 0, &b->infoDictionary, id, &d)) return err;
      Put(buffer, d);
      return kErrNone;
    }
    case FCC("list"): {
      // Built once and kept, as the table is constant.
      if (b->propertyList == nullptr) {
        PropertyInfoEntry entries[std::size(kProperties)];
        for (size_t i = 0; i < std::size(kProperties); ++i)
          entries[i] = {kProperties[i].propClass, kProperties[i].id, kProperties[i].type, kProperties[i].size,
                        kProperties[i].flags};
        // Asked without a component: the handler itself would be asked
        // for this very list again.
        if (LMSErr err = MergePropertyInfoList(0, entries, uint32_t(std::size(entries)), &b->propertyList))
          return err;
      }
      // The caller gets a reference of its own; the handler's stays until SHVisual_Dispose.
      Put(buffer, static_cast<PNDataRef>(HostPNRetain(b->propertyList)));
      return kErrNone;
    }
  }
  return kErrPropertyUnknown;
}

}  // namespace

// ---------------------------------------------------------------------------
// Graphics selectors
// ---------------------------------------------------------------------------
ComponentResult SHVisual_SetPort(SHBase* b, HostPort port, HostDevice device) {
  b->port = port;
  b->device = device;
  b->needsRedraw = true;
  // While compositing, the target keeps drawing into the offscreen world and must not be given the
  // real port; only the offscreen state learns of the change.
  if (b->offscreenActive) return b->offscreen ? OffscreenState_SetPort(b->offscreen, port, device) : 0;
  Hook(b, kSHPortChangedSelect, port, device);
  return 0;
}

ComponentResult SHVisual_GetPort(SHBase* b, HostPort* port, HostDevice* device) {
  if (port) *port = b->port;
  if (device) *device = b->device;
  return 0;
}

ComponentResult SHVisual_SetDimensions(SHBase* b, Fixed width, Fixed height) {
  if (width == b->width && height == b->height) return 0;
  b->width = width;
  b->height = height;
  if (b->offscreenActive && b->offscreen) {
    uint8_t changed = 0;
    LMSErr err = OffscreenState_SetSize(b->offscreen, width, height, &changed);
    // A size change can give the offscreen a new world; the target has to get it before it hears
    // of the new size, or it would draw into the former one.
    if (!err && changed) {
      HostGWorld world = nullptr;
      HostPixMapHandle pixels = nullptr;
      err = OffscreenState_GetWorld(b->offscreen, &world, &pixels);
      if (!err) Hook(b, kSHPortChangedSelect, static_cast<HostPort>(world), static_cast<HostDevice>(nullptr));
    }
    if (!err) Hook(b, kSHDimensionsChangedSelect, width, height);
    return err;
  }
  const ComponentResult r = Hook(b, kSHDimensionsChangedSelect, width, height);
  // No target, or one that doesn't handle the selector, is fine; other errors reach the caller.
  return r == kComponentSelectorNotImplemented ? 0 : r;
}

ComponentResult SHVisual_GetDimensions(SHBase* b, Fixed* width, Fixed* height) {
  if (width) *width = b->width;
  if (height) *height = b->height;
  return 0;
}

ComponentResult SHVisual_SetMatrix(SHBase* b, const HostMatrix* m) {
  if (m == nullptr) return kErrParam;
  if (std::memcmp(m, &b->matrix, sizeof *m) == 0) return 0;
  b->matrix = *m;
  b->needsRedraw = true;
  // Once compositing is on, even a simple matrix goes to the offscreen while that is allowed,
  // since the target is held at identity.
  if ((b->offscreenActive || IsComplexMatrix(m)) && Allowed(b))
    return ToOffscreen(b, [&](OffscreenState* o) { return OffscreenState_SetMatrix(o, m); });
  Hook(b, kSHMatrixChangedSelect, m);
  return 0;
}

ComponentResult SHVisual_GetMatrix(SHBase* b, HostMatrix* m) {
  if (m == nullptr) return kErrParam;
  *m = b->matrix;
  return 0;
}

ComponentResult SHVisual_SetClip(SHBase* b, HostRgnHandle clip) {
  b->needsRedraw = true;
  if (clip == nullptr) {
    if (b->clip) HostFreeRegion(b->clip);
    b->clip = nullptr;
    b->effectiveClip = false;
    return 0;
  }
  if (b->clip == nullptr) {
    b->clip = HostNewRegion();
    if (b->clip == nullptr) return HostLastDrawingError();
  }
  // The region is copied, so the caller may change or free its own afterwards.
  HostCopyRegion(clip, b->clip);
  // Worked out from the new copy with the current size and matrix, and stored before ToOffscreen,
  // as a build uses it to decide whether the offscreen gets a clip.
  b->effectiveClip = ClipCuts(b);
  if (Allowed(b) && b->effectiveClip)
    return ToOffscreen(b, [&](OffscreenState* o) { return OffscreenState_SetClip(o, b->clip); });
  return 0;
}

ComponentResult SHVisual_GetClip(SHBase* b, HostRgnHandle* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  // No clip is a success with a null result; otherwise the caller gets a new region and has to
  // free it.
  if (b->clip == nullptr) return 0;
  *out = HostNewRegion();
  if (*out == nullptr) return HostLastDrawingError();
  HostCopyRegion(b->clip, *out);
  return 0;
}

ComponentResult SHVisual_SetGraphicsMode(SHBase* b, int16_t mode, const HostRGBColor* color) {
  b->graphicsMode = mode;
  // A null colour leaves the earlier one in force, and that one goes on to the offscreen with the
  // new mode.
  if (color) b->opColor = *color;
  b->needsRedraw = true;
  if (mode != kModeSrcCopy && mode != kModeDitherCopy && Allowed(b))
    return ToOffscreen(b, [&](OffscreenState* o) { return OffscreenState_SetGraphicsMode(o, mode, &b->opColor); });
  return 0;
}

ComponentResult SHVisual_GetGraphicsMode(SHBase* b, int16_t* mode, HostRGBColor* color) {
  if (mode) *mode = b->graphicsMode;
  if (color) *color = b->opColor;
  return 0;
}

ComponentResult SHVisual_Invalidate(SHBase* b) {
  b->needsRedraw = true;
  return 0;
}

ComponentResult SHVisual_SetDrawTarget(SHBase* b, uintptr_t target) {
  Hook(b, kSHDrawTargetChangedSelect, target);
  return 0;
}

// SHVisual_SetDrawTarget passes its target on without storing it, so there is nothing to return
// here.
ComponentResult SHVisual_GetDrawTarget(SHBase*, uintptr_t*) { return kErrParam; }

ComponentResult SHVisual_FinishPendingDraw(SHBase* b) {
  Hook(b, kSHDoFinishPendingDrawSelect);
  return 0;
}

LMSErr SHVisual_Composite(SHBase* b) {
  // A build that failed or has not run yet is tried at each composite. If it fails, the return
  // keeps the draw from running on a half-built state.
  if (!b->offscreenReady) {
    if (LMSErr err = BuildOffscreen(b)) return err;
  }
  return OffscreenState_Draw(b->offscreen);
}

void SHVisual_OptionFlagsChanged(SHBase* b) {
  // Only bit 22 matters here, as in BuildOffscreen; without an offscreen nothing is lost, because
  // a later build reads the flags again.
  if (b->offscreen) OffscreenState_SetFlags(b->offscreen, (b->optionFlags & kOptionFlagOffscreenBit) ? 1 : 0, 1);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------
ComponentResult SHVisual_Statistics(SHBase* b, const void* request) {
  const auto* q = static_cast<const LMSStatRequest*>(request);
  if (q == nullptr) return kErrParam;
  static constexpr FourCC kAll[] = {FCC("frmt"), FCC("crcd"), FCC("qusz"), FCC("cpld"),
                                    FCC("cskp"), FCC("pskp"), FCC("afrt"), FCC("qudr")};
  static constexpr FourCC kShort[] = {FCC("frmt"), FCC("pskp"), FCC("afrt")};
  auto run = [&](const FourCC* list, size_t n) -> LMSErr {
    for (size_t i = 0; i < n; ++i) {
      // A handler not marked visual gives no frame rate in a list; asking for afrt by its own key
      // still goes through.
      if (list[i] == FCC("afrt") && !b->visual) continue;
      if (LMSErr err = WriteStat(b, q, list[i])) return err;
    }
    return kErrNone;
  };
  if (q->key == FCC("all ")) return run(kAll, std::size(kAll));
  if (q->key == FCC("shrt")) return run(kShort, std::size(kShort));
  return WriteStat(b, q, q->key);
}

ComponentResult SHVisual_StatisticName(SHBase* b, SHStatNameRecord* request) {
  if (request == nullptr || request->name == nullptr) return kErrParam;
  // Set to length 0 first, so an unknown selector gives an empty name and no error.
  request->name[0] = 0;
  const StatRow* row = FindStat(request->selector);
  if (row == nullptr) return 0;
  return HostGetComponentString(HostComponentOfInstance(b->h.self), kSHStringList, row->nameItem, request->name);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
ComponentResult SHVisual_GetPropertyInfo(SHBase*, FourCC propClass, FourCC id, uint32_t* type, uint32_t* size,
                                         uint32_t* flags) {
  const PropertyRow* row = FindProperty(propClass, id);
  if (row == nullptr) return kErrPropertyUnknown;
  if (type) *type = row->type;
  if (size) *size = row->size;
  if (flags) *flags = row->flags;
  return 0;
}

ComponentResult SHVisual_GetProperty(SHBase* b, FourCC propClass, FourCC id, uint32_t bufferSize, void* buffer,
                                     uint32_t* actualSize) {
  const PropertyRow* row = FindProperty(propClass, id);
  if (row == nullptr) return kErrPropertyUnknown;
  // Size is checked before readability: a short buffer on an unreadable row gets the size error.
  if (bufferSize < row->size) return kErrPropertyBufferTooSmall;
  if (!(row->flags & kPropertyReadable) || buffer == nullptr) return kErrParam;
  const LMSErr err = PropertyValue(b, id, buffer);
  if (!err && actualSize) *actualSize = row->size;
  return err;
}

ComponentResult SHVisual_SetProperty(SHBase* b, FourCC propClass, FourCC id, uint32_t size, const void* value) {
  if (value == nullptr) return kErrParam;
  const PropertyRow* row = FindProperty(propClass, id);
  if (row == nullptr) return kErrPropertyUnknown;
  if (size < row->size) return kErrPropertyBufferTooSmall;
  // The one settable row is strm momy, so values for the rows in the table end here.
  if (!(row->flags & kPropertySettable)) return kErrPropertyNotSettable;
  if (id != FCC("momy")) return kErrPropertyUnknown;
  std::memcpy(&b->owningMovie, value, sizeof b->owningMovie);
  return 0;
}

void SHVisual_Dispose(SHBase* b) {
  if (b->offscreen) OffscreenState_Dispose(b->offscreen);
  // Each field is cleared after it is freed, so a second call finds nothing to release.
  b->offscreen = nullptr;
  if (b->clip) HostFreeRegion(b->clip);
  b->clip = nullptr;
  if (b->propertyList) HostPNRelease(b->propertyList);
  b->propertyList = nullptr;
  if (b->infoDictionary) HostPNRelease(b->infoDictionary);
  b->infoDictionary = nullptr;
  if (b->token) HostDisposeObjectToken(b->token);
  b->token = 0;
}
