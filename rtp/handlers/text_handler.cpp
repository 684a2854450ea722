/*
 * Shows text samples by having the host's text media handler draw them into an offscreen world,
 * which is then drawn to the destination. Text_DrawSample takes over a sample and DrawCurrent
 * passes it on, making the text media handler again first when the description or the view has
 * changed; Text_HandlerIdle then asks for a redraw and brings the result to the destination. The
 * current sample is kept after drawing, so a changed matrix or size can draw it again. Links in
 * samples are reported through the notification procedure; requests not answered here go to the
 * base handler.
 */
#include "rtp/handlers/text_handler.h"

#include <algorithm>
#include <cstring>

#include "core/atom_helpers.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/offscreen_state.h"
#include "core/string_utils.h"
#include "platform/host/host_text_media.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/handlers/text_sample.h"

namespace {

constexpr uint16_t kDefaultMode = 64;
constexpr HostRGBColor kDefaultColor{0x8000, 0x8000, 0x8000};
constexpr uint32_t kOffscreenFlagBit = 0x400000;  // option bit 22: the offscreen state's flag 1
constexpr uint32_t kOffscreenFlag = 0x1;
constexpr FourCC kImageClass = FCC("imag");
constexpr FourCC kModeProperty = FCC("tmod");
constexpr FourCC kColorProperty = FCC("oclr");
constexpr uint32_t kPropertyReadWrite = 0xA;
constexpr uint32_t kPropertyReadable = 8;
constexpr uint32_t kPropertySettable = 2;
constexpr LMSErr kErrPropertySize = -210;
constexpr LMSErr kErrPropertyNotSettable = -2191;
constexpr LMSErr kErrNoHandler = -9402;
constexpr LMSErr kErrNothing = -5407;
constexpr LMSErr kErrNoSize = -8976;

// Serves both the lookup in OwnProperty and the merged property list. The sizes are what a
// caller's buffer is checked against, so they must match what Text_GetProperty copies out: the
// mode travels as 4 bytes although it is stored in 16 bits.
constexpr PropertyInfoEntry kOwnProperties[] = {
    {kImageClass, kModeProperty, FCC("long"), 4, kPropertyReadWrite},
    {kImageClass, kColorProperty, FCC("cRGB"), 6, kPropertyReadWrite},
};

// The state of one instance. It owns description, textMedia, offscreen, clip and propertyList,
// which Text_Close releases; the destination port and device are merely remembered. offscreenPort
// comes from the offscreen state and is fetched again at each set-up.
struct SHTextGlobals {
  ComponentRecordHeader h;  // self, target, the base handler
  Handle description;       // the copy of the current description
  ComponentInstance textMedia;
  SHSample* current;        // the sample last drawn, ours until the next one
  // Goes back to the base together with current, so the two are set and cleared as a pair.
  void* currentBuffer;
  uint32_t currentDrawFlags;
  int64_t dueTime;          // stream scale
  uint32_t presentationScale;
  uint32_t streamScale;
  // 16.16 media rate of the current sample, by which Text_HandlerIdle scales the time since
  // dueTime.
  Fixed rateFactor;
  HostPort port;            // the destination
  HostDevice device;
  HostGWorld offscreenPort;  // where the text media handler draws
  HostDevice offscreenDevice;
  HostMatrix matrix;
  // Maps the text's own box to the offscreen world; identity when the view matrix is complex.
  HostMatrix textMatrix;
  Fixed width, height;
  HostRgnHandle clip;
  // The effective pair is what the offscreen state draws with. It equals the own pair unless
  // kSHInfoGraphicsOverride has put another mode in its place; the own pair survives the override
  // and is what the getters report.
  uint16_t effectiveMode;
  HostRGBColor effectiveColor;
  uint16_t ownMode;
  HostRGBColor ownColor;
  OffscreenState* offscreen;
  SHNotifyProc notify;
  uintptr_t notifyRefcon;
  // needsRedraw asks the next idle for a full pass to the destination, and reopen makes
  // DrawCurrent build the text media handler again before it draws.
  uint8_t enabled, hrefTrack, hrefSeen, visualReady, needsRedraw, modeOverridden, reopen, reportDrawing;
  uint32_t optionFlags;
  // Built at the first request and kept until Text_Close; callers get their own retain on it.
  PNDataRef propertyList;
};
using G = SHTextGlobals;

// ---- notifications and links -----------------------------------------------------------

LMSErr Notify(G* g, uint32_t code, uintptr_t param) {
  // Having no procedure counts as success.
  return g->notify != nullptr ? g->notify(code, param, g->notifyRefcon) : LMSErr(0);
}

void NotifyURL(G* g, TextRange url) {
  // The note lives on the stack and points into the sample's bytes, so a receiver must copy
  // whatever it keeps past the call.
  SHURLNote note{url.length, reinterpret_cast<const char*>(url.bytes)};
  Notify(g, kSHNotifyURL, reinterpret_cast<uintptr_t>(&note));
}

// The length is tested first, so an empty range is not read.
bool MarkedForLoading(TextRange r) { return r.length > 0 && r.bytes[0] == 'A'; }

// The 'aurl' atoms of a sample: reported (unless only asked), the first
// link noted; the last one is the sample's URL.
TextRange ScanURLs(G* g, const SHSample* s, bool query) {
  TextRange last{nullptr, 0};
  TextSample_EachURL(s->data, s->size, [&](TextRange url) {
    if (!query && MarkedForLoading(url)) NotifyURL(g, url);
    // hrefSeen is not cleared again, so the stream-changed notice leaves here at most once,
    // however many links follow.
    if (!g->hrefSeen) {
      g->hrefSeen = 1;
      if (!query) Notify(g, kSHNotifyStreamChanged, 0);
    }
    last = url;
  });
  return last;
}

// In an HREF track the sample's text is itself the link, so its atoms are not scanned. Without a
// notification procedure nothing is reported in either case.
void Links(G* g, const SHSample* s) {
  if (g->hrefTrack) {
    const TextRange text = TextSample_Text(s->data, s->size);
    if (MarkedForLoading(text) && g->notify != nullptr) NotifyURL(g, text);
    return;
  }
  if (g->notify != nullptr) ScanURLs(g, s, false);
}

// ---- drawing ---------------------------------------------------------------------------

int16_t Rounded(Fixed f) { return int16_t(std::clamp<int64_t>((int64_t(f) + 0x8000) >> 16, 0, 32767)); }

// Sizes the offscreen world and splits the view matrix in two: textMatrix, applied while the text
// is drawn, and the offscreen matrix, applied when the world is drawn to the destination.
// g->offscreen must exist already.
LMSErr SetUpOffscreen(G* g) {
  const int16_t w = Rounded(g->width), h = Rounded(g->height);
  HostMatrix offscreenMatrix;
  int16_t W = w, H = h;
  // Scaling goes into the text drawing, so letters are drawn at their final size. A 320 x 40 text
  // doubled and moved to (10, 20) gives a frame from (10, 20) to (650, 100): the world is 640 x
  // 80, textMatrix doubles, and the offscreen matrix just moves.
  if (!IsComplexMatrix(&g->matrix)) {
    HostRect frame{0, 0, h, w};
    HostTransformRect(&g->matrix, &frame);
    W = int16_t(std::max(0, frame.right - frame.left));
    H = int16_t(std::max(0, frame.bottom - frame.top));
    const HostRect own{0, 0, H, W};
    HostRectMatrix(&offscreenMatrix, &own, &frame);
    const HostRect text{0, 0, h, w};
    HostRectMatrix(&g->textMatrix, &text, &own);
    OffscreenState_SetClip(g->offscreen, g->clip);
  } else {
    // Here the text is drawn unscaled at its own size and the offscreen state applies the whole
    // matrix.
    offscreenMatrix = g->matrix;
    HostSetIdentityMatrix(&g->textMatrix);
  }
  // Rounded turns a side below half a unit into 0, so such a view ends here before a world is
  // asked for.
  if (W <= 0 || H <= 0) return kErrNoSize;
  OffscreenState_SetMatrix(g->offscreen, &offscreenMatrix);
  if (LMSErr err = OffscreenState_SetSize(g->offscreen, Fixed(W) << 16, Fixed(H) << 16, nullptr)) return err;
  OffscreenState_SetGraphicsMode(g->offscreen, int16_t(g->effectiveMode), &g->effectiveColor);
  HostPixMapHandle pixels = nullptr;
  // Fetched after the size is set; Reopen hands this port to the new text media handler, and later
  // draws and redraws use it too.
  if (LMSErr err = OffscreenState_GetWorld(g->offscreen, &g->offscreenPort, &pixels)) return err;
  g->offscreenDevice = nullptr;
  // The mask names the flag even when the option is off, so an earlier setting is cleared as well.
  OffscreenState_SetFlags(g->offscreen, (g->optionFlags & kOffscreenFlagBit) ? kOffscreenFlag : 0, kOffscreenFlag);
  return kErrNone;
}

void CloseTextMedia(G* g) {
  if (g->textMedia != 0) HostCloseComponent(g->textMedia);
  // The zero is how DrawCurrent, Text_HandlerIdle and the property calls see that no text media
  // handler is open.
  g->textMedia = 0;
}

// Replaces the text media handler with a new one set up for the present view. The offscreen world
// comes first because the initialization block needs its port and the textMatrix worked out with
// it.
LMSErr Reopen(G* g) {
  CloseTextMedia(g);
  // Cleared ahead of the steps that can fail. If one fails before the component is opened,
  // textMedia is still 0, and that alone makes the next DrawCurrent try again.
  g->reopen = 0;
  if (g->width == 0 || g->height == 0 || g->offscreen == nullptr) return kErrNoSize;
  if (LMSErr err = SetUpOffscreen(g)) return err;
  ComponentInstance ci = 0;
  if (LMSErr err = HostOpenDefaultComponent(kMediaHandlerType, kTextMediaType, &ci)) return err;
  // Stored before initialization, so that CloseTextMedia can close the component even if a later
  // step fails.
  g->textMedia = ci;
  HostMediaInitBlock init{};
  init.volume = 1;
  init.width = g->width;
  init.height = g->height;
  init.matrix = g->textMatrix;
  init.port = g->offscreenPort;
  init.device = g->offscreenDevice;
  if (ComponentResult err = CallComponentSelector(ci, kMHInitializeSelect, &init)) return LMSErr(err);
  if (ComponentResult err = CallComponentSelector(ci, kMHSetMatrixSelect, &g->textMatrix)) return LMSErr(err);
  // optionFlags is both value and mask: bits that are on are sent, and the others keep what the
  // new handler starts with.
  if (ComponentResult err = CallComponentSelector(ci, kTextMediaSetFlagsSelect, g->optionFlags, g->optionFlags))
    return LMSErr(err);
  const uint8_t yes = 1;
  return LMSErr(CallComponentSelector(ci, kComponentSetPropertySelect, kTextMediaPropertyClass, kTextMediaHrefProperty,
                                      uint32_t(1), &yes));
}

// Hands the current sample to the text media handler, and sets dueTime and rateFactor, from which
// idles work out how far into the sample they are. The drawing stays offscreen until the next
// idle.
LMSErr DrawCurrent(G* g) {
  const SHSample* s = g->current;
  if (s == nullptr) return kErrNoHandler;
  if (g->reopen || g->textMedia == 0)
    if (LMSErr err = Reopen(g)) return err;
  g->rateFactor = s->timing != nullptr ? s->timing->rate : kFixed1;
  // The two rates multiply: a timing rate of 2.0 with a duration rate of 0.5 gives 1.0. A duration
  // rate of 0 is taken as not given, since multiplying by it would freeze the elapsed time at 0.
  if (s->duration != nullptr && s->duration->rate != 0)
    g->rateFactor = HostFixedMultiply(g->rateFactor, s->duration->rate);
  SHUtil_MediaToTimeBaseTime(&s->mediaTime, g->streamScale, s->timing, g->presentationScale, &g->dueTime);
  int64_t duration = 0;
  SHUtil_GetSampleDuration(s->duration, &duration);
  const ComponentResult err =
      CallComponentSelector(g->textMedia, kTextMediaDrawSampleSelect, g->offscreenPort, g->offscreenDevice, s->data,
                            s->size, g->description, uint32_t(uint64_t(duration)));
  // Makes Text_HandlerIdle ask for a redraw even if the text itself has nothing new to show.
  if (err == 0) g->needsRedraw = 1;
  return LMSErr(err);
}

// Returns the sample and its buffer to the base. The pointers are cleared so that a second call
// cannot recycle the same sample twice; the base must still be open.
void GiveBackCurrent(G* g) {
  if (g->current != nullptr) SHBaseRecycleSample(g->h.delegate, g->current, g->currentBuffer, 0);
  g->current = nullptr;
  g->currentBuffer = nullptr;
}

// The view changed: the text media handler is made again and the sample
// shown drawn again.
void ViewChanged(G* g) {
  if (!g->visualReady || !g->enabled || g->current == nullptr) return;
  // Without this DrawCurrent would keep the open handler, whose port and matrix belong to the old
  // view.
  g->reopen = 1;
  DrawCurrent(g);
}

void ApplyEffectiveMode(G* g) {
  // Before Text_Initialize there is no offscreen state; the mode stays in effectiveMode, and
  // SetUpOffscreen passes it on later.
  if (g->offscreen == nullptr) return;
  OffscreenState_SetGraphicsMode(g->offscreen, int16_t(g->effectiveMode), &g->effectiveColor);
  g->needsRedraw = 1;
}

// ---- standard selectors --------------------------------------------------------------

ComponentResult Text_Open(G*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kStreamHandlerType, sizeof(G), &storage);
  auto* g = static_cast<G*>(storage);
  // With no storage there is nothing to fill in, and the error of the open goes back as it is.
  if (g == nullptr) return err;
  HostSetIdentityMatrix(&g->matrix);
  HostSetIdentityMatrix(&g->textMatrix);
  g->reportDrawing = 1;
  // Looked at after the record is filled in, so storage that came back along with an error has its
  // start values too.
  if (err != 0) return err;
  return SHBaseSetOptions(g->h.delegate, kSHOptionScheduling, kSHOptionScheduling);
}

// Releases what the record owns, in an order that matters: the sample while the base can still
// take it, the text media handler before the offscreen world it draws into, and the record itself
// last.
ComponentResult Text_Close(G* g) {
  if (g == nullptr) return 0;
  g->enabled = 0;
  // The delegate can be 0 when the open did not get as far as the base; there is then nobody to
  // return a sample to.
  if (g->h.delegate != 0) GiveBackCurrent(g);
  if (g->description != nullptr) HostFreeHandle(g->description);
  g->description = nullptr;
  if (g->propertyList != nullptr) HostPNRelease(g->propertyList);
  g->propertyList = nullptr;
  CloseTextMedia(g);
  if (g->offscreen != nullptr) OffscreenState_Dispose(g->offscreen);
  g->offscreen = nullptr;
  if (g->clip != nullptr) HostFreeRegion(g->clip);
  g->clip = nullptr;
  return CloseRecord(&g->h);
}

ComponentResult Text_Version(G*) { return kSHTextVersion; }
ComponentResult Text_Target(G* g, ComponentInstance target) { return Target_StoreAndForward(&g->h, target); }

// ---- the StreamHandler interface ---------------------------------------------------------

ComponentResult Text_Initialize(G* g, const SHNotificationRecord* note, uintptr_t reserved) {
  // A null record removes the procedure, so Notify does nothing from then on.
  g->notify = note != nullptr ? note->proc : nullptr;
  g->notifyRefcon = note != nullptr ? note->refcon : 0;
  HostSetIdentityMatrix(&g->matrix);
  g->ownColor = g->effectiveColor = kDefaultColor;
  g->ownMode = g->effectiveMode = kDefaultMode;
  g->visualReady = 1;
  // A second initialization keeps the offscreen state it finds and resets just the matrix and the
  // graphics mode.
  if (g->offscreen == nullptr)
    if (LMSErr err = OffscreenState_New(&g->offscreen)) return err;
  return CallComponentSelector(g->h.delegate, kSHInitializeSelect, note, reserved);
}

ComponentResult Text_SetEnable(G* g, uint8_t enable) {
  // Normalized to 0 or 1 for Text_GetEnable. Just the flag changes; nothing is drawn or cleared
  // here.
  g->enabled = enable != 0;
  return 0;
}
ComponentResult Text_GetEnable(G* g, uint8_t* out) {
  if (out == nullptr) return kErrParam;
  *out = g->enabled;
  return 0;
}

ComponentResult Text_HasCharacteristic(G* g, uint32_t c, uint8_t* answer) {
  // The answer can change while the stream runs, as user data names an HREF track or a first link
  // turns up.
  if (c == kSHCharacteristicActions) {
    if (answer == nullptr) return kErrParam;
    *answer = g->hrefTrack || g->hrefSeen;
    return 0;
  }
  if (c == kSHCharacteristicVisual) {
    if (answer == nullptr) return kErrParam;
    *answer = 1;
    return 0;
  }
  return CallComponentSelector(g->h.delegate, kSHHasCharacteristicSelect, c, answer);
}

ComponentResult Text_HasMediaCharacteristic(G* g, uint32_t c, uint8_t* answer) {
  if (c == kSHCharacteristicVisual) {
    if (answer == nullptr) return kErrParam;
    *answer = 1;
    return 0;
  }
  return CallComponentSelector(g->h.delegate, kSHHasMediaCharacteristicSelect, c, answer);
}

ComponentResult Text_SetInfo(G* g, uint32_t key, void* value) {
  switch (key) {
    case kSHInfoGraphicsOverride: {
      const auto* v = static_cast<const uint16_t*>(value);
      // The value is four 16-bit words: mode, red, green, blue. A null value and the modes 0 and
      // 0x40 (64, the default) end the override and bring back the own mode; a mode such as 0x24
      // has other bits set and starts one.
      if (v == nullptr || (v[0] & ~uint16_t(0x40)) == 0) {
        g->effectiveMode = g->ownMode;
        g->effectiveColor = g->ownColor;
        g->modeOverridden = 0;
      } else {
        g->effectiveMode = v[0];
        g->effectiveColor = HostRGBColor{v[1], v[2], v[3]};
        g->modeOverridden = 1;
      }
      ApplyEffectiveMode(g);
      return 0;
    }
    case kSHInfoTrackFlags:
      if (value != nullptr) g->reportDrawing = *static_cast<const uint8_t*>(value) & 1;
      return StreamHandlerSetInfo(g->h.delegate, key, value);
    case kSHInfoTrackUserData: {
      const auto* atom = static_cast<const uint8_t*>(value);
      // An atom's type follows its 4-byte size, hence the offset. Atoms of another type are
      // ignored with success.
      if (atom == nullptr || FourCC(textsample::BE32(atom + 4)) != kUserDataAtom) return 0;
      const uint8_t named = TextSample_NamesHREFTrack(atom, [](const char* a, const char* b, int32_t n) {
        return HostCompareText(a, b, n);
      });
      // User data that repeats the same answer causes no stream-changed notice.
      if (named == g->hrefTrack) return 0;
      g->hrefTrack = named;
      return Notify(g, kSHNotifyStreamChanged, 0);
    }
    default:
      return StreamHandlerSetInfo(g->h.delegate, key, value);
  }
}

// The URL of the sample shown: an HREF sample's text, or the last 'aurl'
// atom of another.
TextRange CurrentURL(G* g) {
  if (g->current == nullptr) return {nullptr, 0};
  if (g->hrefTrack) return TextSample_Text(g->current->data, g->current->size);
  // Asking must not report the links a second time, so the scan runs as a query.
  return ScanURLs(g, g->current, true);
}

ComponentResult Text_GetInfo(G* g, uint32_t key, void* value) {
  switch (key) {
    case FCC("prpt"): {
      if (value == nullptr) return kErrParam;
      const uint32_t rate = 200;
      // Copied as bytes, so value needs no particular alignment.
      std::memcpy(value, &rate, sizeof rate);
      return 0;
    }
    case FCC("pdur"):
    case FCC("psps"):
      if (value == nullptr) return kErrParam;
      *static_cast<uint8_t*>(value) = 1;
      return 0;
    case kSHInfoCurrentURL: {
      auto* r = static_cast<SHCurrentURLRecord*>(value);
      if (r == nullptr) return kErrParam;
      // Cleared first, so a caller that finds no URL is left with a null handle.
      r->url = nullptr;
      const TextRange url = CurrentURL(g);
      if (url.bytes == nullptr) return kErrNothing;
      // The range points into the current sample, which goes back to the base when another takes
      // its place, so the record receives a handle and not the pointer.
      r->url = HostHandleFromBytes(url.bytes, url.length);
      return r->url != nullptr ? 0 : ComponentResult(kErrMemFull);
    }
    case kSHInfoSampleDescription: {
      if (value == nullptr) return kErrParam;
      if (g->description == nullptr) return kErrNothing;
      // A clone, because Text_DrawSample can replace our description at a later sample.
      return CloneHandle(g->description, static_cast<Handle*>(value));
    }
    default:
      return StreamHandlerGetInfo(g->h.delegate, key, value);
  }
}

ComponentResult Text_SetNotificationProc(G* g, const SHNotificationRecord* note) {
  g->notify = note != nullptr ? note->proc : nullptr;
  g->notifyRefcon = note != nullptr ? note->refcon : 0;
  // The base sends notices of its own accord through the same record, so it is told of the change
  // too.
  return CallComponentSelector(g->h.delegate, kSHSetNotificationProcSelect, note);
}

ComponentResult Text_SetTimeInfo(G* g, const SHTimeInfo* info) {
  if (info == nullptr) return kErrParam;
  // DrawCurrent needs both scales for the due time and Text_HandlerIdle for converting the clock,
  // so they are kept here besides going to the base.
  g->presentationScale = info->presentationScale;
  g->streamScale = info->streamScale;
  return StreamHandlerSetTimeInfo(g->h.delegate, info);
}

ComponentResult Text_SetOptionFlags(G* g, uint32_t value, uint32_t mask) {
  // Bits outside the mask keep their value: flags 0x5 with value 0x2 and mask 0x3 become 0x6.
  g->optionFlags = (g->optionFlags & ~mask) | (value & mask);
  if (g->textMedia != 0) CallComponentSelector(g->textMedia, kTextMediaSetFlagsSelect, value, mask);
  // Taken from the merged flags, not from value, so a call whose mask leaves the option bit out
  // does not switch the offscreen flag off.
  if (g->offscreen != nullptr)
    OffscreenState_SetFlags(g->offscreen, (g->optionFlags & kOffscreenFlagBit) ? kOffscreenFlag : 0, kOffscreenFlag);
  StreamHandlerSetOptionFlags(g->h.delegate, value, mask);
  return 0;
}
ComponentResult Text_GetOptionFlags(G* g, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  *out = g->optionFlags;
  return 0;
}

ComponentResult Text_GetName(G* g, unsigned char* name, uint32_t, int32_t* number) {
  const Component comp = HostComponentOfInstance(g->h.self);
  if (name) HostGetComponentString(comp, kSHTextStringList, 1, name);
  if (number) {
    // The string starts with a length byte, so the digits begin at text + 1. The zero fill makes a
    // string that was not found parse as length 0.
    unsigned char text[256] = {0};
    HostGetComponentString(comp, kSHTextStringList, 2, text);
    bool valid = false;
    *number = ParseDecimal(reinterpret_cast<const char*>(text + 1), text[0], 0, &valid);
  }
  return 0;
}

// ---- graphics ----------------------------------------------------------------------------

ComponentResult Text_SetClip(G* g, HostRgnHandle region) {
  // A null region removes the clip. Otherwise the region is copied into one of our own, reused
  // from call to call, and the caller keeps its region.
  if (region == nullptr) {
    if (g->clip != nullptr) HostFreeRegion(g->clip);
    g->clip = nullptr;
  } else {
    if (g->clip == nullptr) g->clip = HostNewRegion();
    if (g->clip == nullptr) {
      const LMSErr err = HostLastDrawingError();
      return err != 0 ? err : LMSErr(kErrMemFull);
    }
    HostCopyRegion(region, g->clip);
  }
  if (g->offscreen != nullptr) {
    // Passes null on as well, so that removing the clip reaches the offscreen state.
    OffscreenState_SetClip(g->offscreen, g->clip);
    g->needsRedraw = 1;
  }
  return 0;
}

ComponentResult Text_GetClip(G* g, HostRgnHandle* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  // Success with a null region means that no clip is set. A region that is returned is a copy for
  // the caller to free.
  if (g->clip == nullptr) return 0;
  HostRgnHandle copy = HostNewRegion();
  if (copy == nullptr) return kErrMemFull;
  HostCopyRegion(g->clip, copy);
  *out = copy;
  return 0;
}

// Sets the own mode and color; a null color means the default gray. While an override holds they
// are just stored, and take effect when Text_SetInfo ends it.
ComponentResult Text_SetGraphicsMode(G* g, uint16_t mode, const HostRGBColor* color) {
  g->ownMode = mode;
  g->ownColor = color != nullptr ? *color : kDefaultColor;
  if (!g->modeOverridden) {
    g->effectiveMode = g->ownMode;
    g->effectiveColor = g->ownColor;
    ApplyEffectiveMode(g);
  }
  return 0;
}

ComponentResult Text_GetGraphicsMode(G* g, uint16_t* mode, HostRGBColor* color) {
  // The own values are reported even while an override is drawn with.
  if (mode != nullptr) *mode = g->ownMode;
  if (color != nullptr) *color = g->ownColor;
  return 0;
}

// Puts back the port and device that were current when it was made.
struct SavedPort {
  SavedPort() { HostGetGWorld(&port, &device); }
  ~SavedPort() { HostSetGWorld(port, device); }
  HostPort port = nullptr;
  HostDevice device = nullptr;
};

// A port record of the host, opened and closed with its clip.
struct PortRecord {
  PortRecord() {
    LMSErr err = 0;
    record = reinterpret_cast<HostPortRecord*>(LMSNewPtr(sizeof(HostPortRecord), kLMSAllocClear, &err));
    if (record != nullptr && HostOpenPort(record) != kErrNone) {
      // The destructor closes the port of a non-null record, so a record whose port did not open
      // is freed here and forgotten.
      LMSDisposePtr(reinterpret_cast<Ptr>(record));
      record = nullptr;
    }
  }
  ~PortRecord() {
    if (record == nullptr) return;
    HostClosePort(record);
    // Text_GetPicture puts a region of its own in the record, and this is where it is freed.
    if (record->clip != nullptr) HostFreeRegion(record->clip);
    LMSDisposePtr(reinterpret_cast<Ptr>(record));
  }
  PortRecord(const PortRecord&) = delete;
  PortRecord& operator=(const PortRecord&) = delete;
  HostPortRecord* record = nullptr;
};

ComponentResult Text_GetPicture(G* g, HostPicHandle* out) {
  if (out == nullptr) return kErrParam;
  *out = nullptr;
  // Recording needs an open text media handler that has been given a sample; it redraws what it
  // holds.
  if (g->textMedia == 0 || g->current == nullptr) return kErrNoHandler;
  // Declared before the port record and so destroyed after it: on each return from here on, the
  // record is closed first and the earlier port put back afterwards.
  SavedPort saved;
  HostRect frame{0, 0, Rounded(g->height), Rounded(g->width)};
  HostTransformRect(&g->matrix, &frame);
  PortRecord port;
  if (port.record == nullptr) return kErrMemFull;
  HostSetGWorld(port.record->port, nullptr);
  port.record->bounds = frame;
  port.record->clip = HostNewRegion();
  if (port.record->clip != nullptr) HostRectRegion(port.record->clip, &frame);
  // The bounds and the clip were written straight into the record, so the host has to be told
  // before it draws there.
  if (LMSErr err = HostPortChanged(port.record)) return err;
  HostPicHandle picture = HostOpenPicture(&frame);
  if (picture == nullptr) return 0;
  uint8_t drew = 0;
  // Drawing between HostOpenPicture and HostClosePicture is recorded, so the redraw into this port
  // becomes the picture's contents. The redraw-all flag asks for the full text, not just what
  // changed.
  ComponentResult err = CallComponentSelector(g->textMedia, kTextMediaRedrawSelect, port.record->port,
                                              reinterpret_cast<HostDevice>(HostGetPortPixMap(port.record->port)),
                                              uint32_t(0), kTextMediaRedrawAll, &drew);
  // Closed before the error is looked at, since recording must end on failure too; the picture is
  // then freed instead of handed out.
  HostClosePicture();
  if (err == 0) err = HostLastDrawingError();
  if (err != 0) {
    HostFreePicture(picture);
    return err;
  }
  *out = picture;
  return 0;
}

// ---- properties -----------------------------------------------------------------------------

const PropertyInfoEntry* OwnProperty(FourCC propClass, FourCC id) {
  for (const PropertyInfoEntry& e : kOwnProperties)
    if (e.propClass == propClass && e.propID == id) return &e;
  return nullptr;
}

ComponentResult Text_GetPropertyInfo(G* g, FourCC propClass, FourCC id, uint32_t* type, uint32_t* size,
                                     uint32_t* flags) {
  // Our own entries are looked up first, so they win over the same property in the base or the
  // text media handler.
  if (const PropertyInfoEntry* e = OwnProperty(propClass, id)) {
    if (type) *type = e->type;
    if (size) *size = e->size;
    if (flags) *flags = e->flags;
    return 0;
  }
  const ComponentResult r =
      CallComponentSelector(g->h.delegate, kComponentGetPropertyInfoSelect, propClass, id, type, size, flags);
  // The text media handler is asked when the base fails, and its result then replaces the base's.
  if (r != 0 && g->textMedia != 0)
    return CallComponentSelector(g->textMedia, kComponentGetPropertyInfoSelect, propClass, id, type, size, flags);
  return r;
}

// The base's list with ours, then joined with the text media handler's.
LMSErr MakePropertyList(G* g, PNDataRef* out) {
  PNDataRef own = nullptr;
  if (LMSErr err = MergePropertyInfoList(g->h.delegate, kOwnProperties, uint32_t(std::size(kOwnProperties)), &own))
    return err;
  // With no text media handler open the list holds the base's properties and ours.
  if (g->textMedia == 0) {
    *out = own;
    return kErrNone;
  }
  const PNIndex bytes = HostPNDataGetLength(own);
  const auto* entries = reinterpret_cast<const PropertyInfoEntry*>(HostPNDataGetBytePtr(own));
  PNDataRef joined = nullptr;
  const uint32_t count = uint32_t(size_t(bytes) / sizeof(PropertyInfoEntry));
  const LMSErr err = count > 0 ? MergePropertyInfoList(g->textMedia, entries, count, &joined) : LMSErr(kErrParam);
  // A failed join is not an error for the caller: the shorter list is complete in itself and
  // passes to out, so it must not be released on this path.
  if (err != kErrNone) {
    *out = own;
    return kErrNone;
  }
  HostPNRelease(own);
  *out = joined;
  return kErrNone;
}

ComponentResult Text_GetProperty(G* g, FourCC propClass, FourCC id, uint32_t size, void* value, uint32_t* used) {
  uint32_t type = 0, need = 0, flags = 0;
  // The needed size and the access flags come from whichever component knows the property, so the
  // checks below cover forwarded properties too.
  if (ComponentResult err = Text_GetPropertyInfo(g, propClass, id, &type, &need, &flags)) return err;
  if (size < need) return kErrPropertySize;
  if ((flags & kPropertyReadable) == 0 || value == nullptr) return kErrParam;
  if (propClass == FCC("pnfo") && id == FCC("list")) {
    if (g->propertyList == nullptr)
      if (LMSErr err = MakePropertyList(g, &g->propertyList)) return err;
    // The caller's reference; ours stays in g->propertyList for later requests.
    HostPNRetain(g->propertyList);
    std::memcpy(value, &g->propertyList, sizeof g->propertyList);
    if (used) *used = uint32_t(sizeof g->propertyList);
    return 0;
  }
  if (propClass == kImageClass && id == kModeProperty) {
    // Widened to fill the 4 bytes promised in kOwnProperties.
    const int32_t mode = g->ownMode;
    std::memcpy(value, &mode, sizeof mode);
    if (used) *used = sizeof mode;
    return 0;
  }
  if (propClass == kImageClass && id == kColorProperty) {
    std::memcpy(value, &g->ownColor, sizeof g->ownColor);
    if (used) *used = sizeof g->ownColor;
    return 0;
  }
  // The same order as in Text_GetPropertyInfo: the base first, then the text media handler.
  const ComponentResult r =
      CallComponentSelector(g->h.delegate, kComponentGetPropertySelect, propClass, id, size, value, used);
  if (r != 0 && g->textMedia != 0)
    return CallComponentSelector(g->textMedia, kComponentGetPropertySelect, propClass, id, size, value, used);
  return r;
}

ComponentResult Text_SetProperty(G* g, FourCC propClass, FourCC id, uint32_t size, const void* value) {
  if (value == nullptr) return kErrParam;
  uint32_t type = 0, need = 0, flags = 0;
  if (ComponentResult err = Text_GetPropertyInfo(g, propClass, id, &type, &need, &flags)) return err;
  if (size < need) return kErrPropertySize;
  if ((flags & kPropertySettable) == 0) return kErrPropertyNotSettable;
  // Mode and color each go through Text_SetGraphicsMode with the other half unchanged, so the
  // override rule applies here as well.
  if (propClass == kImageClass && id == kColorProperty) {
    HostRGBColor color;
    std::memcpy(&color, value, sizeof color);
    return Text_SetGraphicsMode(g, g->ownMode, &color);
  }
  if (propClass == kImageClass && id == kModeProperty) {
    int32_t mode = 0;
    std::memcpy(&mode, value, sizeof mode);
    return Text_SetGraphicsMode(g, uint16_t(mode), &g->ownColor);
  }
  const ComponentResult r = CallComponentSelector(g->h.delegate, kComponentSetPropertySelect, propClass, id, size, value);
  if (r != 0 && g->textMedia != 0)
    return CallComponentSelector(g->textMedia, kComponentSetPropertySelect, propClass, id, size, value);
  return r;
}

// ---- hooks ----------------------------------------------------------------------------------

ComponentResult Text_DrawSample(G* g, SHSample* sample, void* buffer, uint32_t drawFlags) {
  if (sample != nullptr && ((sample->flags & kSampleDescriptionChanged) || g->description == nullptr)) {
    // A new description needs a new text media handler, so a successful copy requests one. If the
    // copy fails, the request is not made and drawing goes on with what is there.
    if (SHUtil_CopySampleDescription(sample->description, &g->description) == kErrNone) g->reopen = 1;
  }
  if (sample == nullptr) return 0;
  LMSErr result = 0;
  // The same sample passed again is not drawn twice; its links are still reported.
  if (sample != g->current) {
    // The old sample has to go back before its pointers are overwritten, or it would be lost to
    // the base.
    GiveBackCurrent(g);
    g->current = sample;
    g->currentBuffer = buffer;
    g->currentDrawFlags = drawFlags;
    // A sample that arrives while disabled is still kept as the current one, just not drawn.
    if (g->enabled && g->visualReady) {
      result = DrawCurrent(g);
      if (result != 0) {
        // A sample that could not be drawn is not held, and its links are not reported.
        GiveBackCurrent(g);
        return result;
      }
    }
  }
  Links(g, sample);
  return result;
}

ComponentResult Text_SampleArrived(G*, SHSample*, void** buffer, uintptr_t) {
  // Samples are used where they lie, so no buffer is supplied.
  if (buffer != nullptr) *buffer = nullptr;
  return 0;
}

ComponentResult Text_MatrixChanged(G* g, const HostMatrix* m) {
  // An unchanged matrix is dropped here because ViewChanged closes and reopens the text media
  // handler.
  if (m == nullptr || std::memcmp(m, &g->matrix, sizeof *m) == 0) return 0;
  g->matrix = *m;
  ViewChanged(g);
  return 0;
}

ComponentResult Text_PortChanged(G* g, HostPort port, HostDevice device) {
  g->port = port;
  // A port given without a device uses its own pixel map as the device. The text media handler is
  // not touched, since it draws into the offscreen world.
  g->device = device == nullptr && port != nullptr ? reinterpret_cast<HostDevice>(HostGetPortPixMap(port)) : device;
  if (g->offscreen != nullptr) OffscreenState_SetPort(g->offscreen, g->port, g->device);
  return 0;
}

ComponentResult Text_DimensionsChanged(G* g, Fixed width, Fixed height) {
  g->width = width;
  g->height = height;
  // There is no test for equal sizes: while a sample is shown and drawing is enabled, each call
  // makes the text media handler again.
  ViewChanged(g);
  return 0;
}

// Lets the text media handler bring the offscreen text up to date for the current time, and draws
// the world to the destination when something was drawn.
ComponentResult Text_HandlerIdle(G* g, const int64_t* time, uint32_t flags, uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  if (!g->enabled || !g->visualReady || g->textMedia == 0 || (flags & kSHIdleQuiet)) return 0;
  uint32_t elapsed = 0;
  // Elapsed time stays 0 without a sample or a clock, and for a sample marked decode-only.
  if (g->current != nullptr && (g->currentDrawFlags & kSHDrawDecodeOnly) == 0 && time != nullptr) {
    const int64_t now = SHUtil_Convert(*time, g->presentationScale, g->streamScale);
    // Before the due time the difference is negative and counts as 0.
    int64_t d = std::max<int64_t>(SHUtil_SubtractTimes(now, g->dueTime), 0);
    // Turns stream time into the sample's own time: 600 units at rate 2.0 become 1200. The 128-bit
    // product cannot overflow before the shift.
    if (g->rateFactor != kFixed1) d = int64_t((static_cast<__int128>(d) * g->rateFactor) >> 16);
    elapsed = uint32_t(std::clamp<int64_t>(d, 0, INT32_MAX));
  }
  const uint32_t redrawFlags = flags | (g->needsRedraw ? kSHIdleRedraw : 0);
  uint8_t drew = 0;
  const ComponentResult err = CallComponentSelector(g->textMedia, kTextMediaRedrawSelect, g->offscreenPort,
                                                    g->offscreenDevice, elapsed, redrawFlags, &drew);
  if (err != 0) return err;
  // Nothing was drawn, so the destination is left alone and a pending needsRedraw stays set for
  // the next idle.
  if ((drew & 1) == 0) return 0;
  const LMSErr drawn = OffscreenState_Draw(g->offscreen);
  if (outFlags != nullptr) *outFlags |= kSHIdleResultDrew;
  g->needsRedraw = 0;
  // Emptied after it has been drawn to the destination, so that this text does not show through in
  // the next redraw.
  OffscreenState_Clear(g->offscreen);
  return drawn;
}

// Pairs each selector with the function that answers it. A new Text_ function is not reached by
// callers until it has a row here.
constexpr auto kTextRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Text_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Text_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Text_Version, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Text_Target, 0x3F0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(Text_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(Text_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentSetPropertySelect, LMS_ROUTINE(Text_SetProperty, 0xFFF0)},
      SelectorRow{kSHInitializeSelect, LMS_ROUTINE(Text_Initialize, 0xFF0)},
      SelectorRow{kSHSetEnableSelect, LMS_ROUTINE(Text_SetEnable, 0x1F0)},
      SelectorRow{kSHGetEnableSelect, LMS_ROUTINE(Text_GetEnable, 0x3F0)},
      SelectorRow{kSHHasCharacteristicSelect, LMS_ROUTINE(Text_HasCharacteristic, 0xFF0)},
      SelectorRow{kSHSetInfoSelect, LMS_ROUTINE(Text_SetInfo, 0xFF0)},
      SelectorRow{kSHGetInfoSelect, LMS_ROUTINE(Text_GetInfo, 0xFF0)},
      SelectorRow{kSHSetNotificationProcSelect, LMS_ROUTINE(Text_SetNotificationProc, 0x3F0)},
      SelectorRow{kSHHasMediaCharacteristicSelect, LMS_ROUTINE(Text_HasMediaCharacteristic, 0xFF0)},
      SelectorRow{kSHSetTimeInfoSelect, LMS_ROUTINE(Text_SetTimeInfo, 0x3F0)},
      SelectorRow{kSHSetOptionFlagsSelect, LMS_ROUTINE(Text_SetOptionFlags, 0xFF0)},
      SelectorRow{kSHGetOptionFlagsSelect, LMS_ROUTINE(Text_GetOptionFlags, 0x3F0)},
      SelectorRow{kSHGetNameSelect, LMS_ROUTINE(Text_GetName, 0x3FF0)},
      SelectorRow{kSHSetClipSelect, LMS_ROUTINE(Text_SetClip, 0x3F0)},
      SelectorRow{kSHGetClipSelect, LMS_ROUTINE(Text_GetClip, 0x3F0)},
      SelectorRow{kSHSetGraphicsModeSelect, LMS_ROUTINE(Text_SetGraphicsMode, 0xEF0)},
      SelectorRow{kSHGetGraphicsModeSelect, LMS_ROUTINE(Text_GetGraphicsMode, 0xFF0)},
      SelectorRow{kSHGetPictureSelect, LMS_ROUTINE(Text_GetPicture, 0x3F0)},
      SelectorRow{kSHDrawSampleSelect, LMS_ROUTINE(Text_DrawSample, 0x3FF0)},
      SelectorRow{kSHSampleArrivedSelect, LMS_ROUTINE(Text_SampleArrived, 0x3FF0)},
      SelectorRow{kSHMatrixChangedSelect, LMS_ROUTINE(Text_MatrixChanged, 0x3F0)},
      SelectorRow{kSHPortChangedSelect, LMS_ROUTINE(Text_PortChanged, 0xFF0)},
      SelectorRow{kSHDimensionsChangedSelect, LMS_ROUTINE(Text_DimensionsChanged, 0xFF0)},
      SelectorRow{kSHHandlerIdleSelect, LMS_ROUTINE(Text_HandlerIdle, 0x3FF0)},
  };
};
constexpr auto kTextTable = MakeSelectorTable<13>(kTextRows);

}  // namespace

// The component's exported entry. C linkage keeps the symbol's name plain, and the visibility
// attribute exports it even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) ComponentResult SHText_ComponentDispatch(ComponentParameters* p,
                                                                                           void* storage) {
  return ComponentDispatch(kTextTable.view(), ComponentKind::Derived, p, storage);
}
