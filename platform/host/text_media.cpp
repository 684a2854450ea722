// The host's text media handler ('mhlr'/'text', host_text_media.h): the
// last text sample it was given, rendered with the bitmap font into the
// port a redraw names, and the conversion of text sample descriptions
// between big-endian and host order.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/host/bitmap_font.h"
#include "platform/host/builtin_components.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"
#include "platform/host/host_text_media.h"

namespace {

// Answers component calls for a text media handler through one dispatch function, with a heap
// instance per open component carrying the state from call to call. Drawing a sample only stores
// its bytes; a later redraw decodes the text, splits it into lines and draws them, then remembers
// the port so that the same sample is not drawn there twice. Properties are served from a small
// table. The registry lists the instances between open and close, which lets
// LumaroHost_TextMediaState find one and copy out its state under the registry's mutex.
constexpr uint32_t kTextMediaVersion = 0x00010001;
constexpr uint32_t kPropertyReadable = 8;
constexpr uint32_t kPropertySettable = 2;
constexpr uint32_t kPropertyObject = 0x68;
constexpr LMSErr kErrPropertyUnknown = -2195;
constexpr LMSErr kErrPropertySize = -210;
constexpr int16_t kLineHeight = lumaro::kGlyphAscent + lumaro::kGlyphDescent + 1;
constexpr int16_t kMargin = 2;

struct TextMediaInstance {
  ComponentInstance self = 0;
  Fixed width = 0, height = 0;
  HostMatrix matrix{};
  HostPort port = nullptr;
  HostDevice device = nullptr;
  uint32_t flags = 0;
  uint8_t href = 0;
  std::string sample;           // the sample's bytes
  // Reset to null by each new sample, which is what makes the next redraw draw again in the same
  // port.
  HostPort renderedIn = nullptr;  // where the sample was last rendered
  int32_t samples = 0, renders = 0;
  std::string lastText;
};

struct Registry {
  std::mutex mutex;
  std::set<TextMediaInstance*> live;
};
Registry& Reg() {
  static auto* r = new Registry;  // lives until exit
  return *r;
}

// The text of a sample: min(its length field, the bytes there).
std::string SampleText(const std::string& sample) {
  // Without a full two-byte length field there is no text, even if one byte is present.
  if (sample.size() < 2) return {};
  // The length is big-endian: bytes 01 02 give 258. The casts to uint8_t keep a byte of 0x80 or
  // more from being sign-extended where char is signed.
  const size_t length = size_t(uint8_t(sample[0])) << 8 | uint8_t(sample[1]);
  // A length field of 10 in a sample of 6 bytes yields the 4 bytes that follow the field; bytes
  // beyond the stated length are left out.
  return sample.substr(2, std::min(length, sample.size() - 2));
}

// From the top left of the port's bounds.
void DrawLines(const std::string& text, int16_t left, int16_t top) {
  size_t line = 0, from = 0;
  // The comparison includes the end of the text, so empty text or text ending in a line break
  // still passes through once with an empty line.
  while (from <= text.size()) {
    size_t to = text.find_first_of("\r\n", from);
    if (to == std::string::npos) to = text.size();
    unsigned char pascal[256];
    // A Pascal string holds its length in one byte, so a line is cut at 255 bytes. The rest of
    // that line is skipped, not wrapped, because the next line starts after the break.
    const size_t n = std::min<size_t>(to - from, 255);
    pascal[0] = uint8_t(n);
    std::memcpy(pascal + 1, text.data() + from, n);
    // The pen is placed on the baseline, hence the ascent added below the top margin; each further
    // line moves it down by kLineHeight.
    lumaro::HostMoveTo(int16_t(left + kMargin), int16_t(top + kMargin + lumaro::kGlyphAscent + int(line) * kLineHeight));
    lumaro::HostDrawString(pascal);
    ++line;
    // The line count has already been raised here, so the loop ends after drawing at most 65
    // lines.
    if (to == text.size() || line > 64) break;
    from = to + 1;
    // A CR LF pair counts as one break: in "a\r\nb" the break is found at 1 and the next line
    // starts at 3. LF followed by CR counts as two.
    if (text[to] == '\r' && from < text.size() && text[from] == '\n') ++from;
  }
}

LMSErr Redraw(TextMediaInstance* t, HostPort port, HostDevice device, uint32_t flags, uint8_t* drew) {
  // Cleared before the checks, so an early return, including the successful one with nothing to
  // do, reports that nothing was drawn.
  if (drew != nullptr) *drew = 0;
  if (port == nullptr || !lumaro::HostIsColorPort(port)) return kErrNoPort;
  // Having no sample is not an error. A sample already rendered in this port is skipped unless
  // kTextMediaRedrawAll is set; a different port is drawn regardless.
  if (t->sample.empty() || (t->renderedIn == port && (flags & kTextMediaRedrawAll) == 0)) return kErrNone;
  HostPort savedPort = nullptr;
  HostDevice savedDevice = nullptr;
  lumaro::HostGetGWorld(&savedPort, &savedDevice);
  lumaro::HostSetGWorld(port, device);
  // Read after the switch to the target port, so the colour is put back before the caller's port
  // and device return.
  HostRGBColor fore{};
  lumaro::HostGetForeColor(&fore);
  const HostRGBColor black{0, 0, 0};
  lumaro::HostSetForeColor(&black);
  lumaro::HostTextMode(1);
  const std::string text = SampleText(t->sample);
  const HostPixMapHandle pm = lumaro::HostGetPortPixMap(port);
  // The bounds need not start at 0,0, so the text is offset by their top left corner; without a
  // pixel map it starts from 0,0.
  DrawLines(text, pm != nullptr ? (**pm).bounds.left : 0, pm != nullptr ? (**pm).bounds.top : 0);
  lumaro::HostSetForeColor(&fore);
  lumaro::HostSetGWorld(savedPort, savedDevice);
  t->renderedIn = port;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // These two fields are what LumaroHost_TextMediaState reports about rendering, so they change
    // under the mutex it holds.
    ++t->renders;
    t->lastText = text;
  }
  if (drew != nullptr) *drew = 1;
  return kErrNone;
}

// The text description's fields after the common header, each swapped.
struct PropertyRow {
  FourCC propClass, id, type;
  uint32_t size, flags;
};
// The info, get and set selectors all look properties up here, and the list property reports these
// rows. A new row also needs its own branch in GetProperty, which answers every id but href with
// the list, and a settable one needs a branch in the set case, which writes href.
constexpr PropertyRow kProperties[] = {
    {kTextMediaPropertyClass, kTextMediaHrefProperty, FCC("bool"), 1, kPropertyReadable | kPropertySettable},
    {FCC("pnfo"), FCC("list"), FCC("pndt"), uint32_t(sizeof(void*)), kPropertyObject},
};
const PropertyRow* FindProperty(FourCC propClass, FourCC id) {
  for (const PropertyRow& r : kProperties)
    if (r.propClass == propClass && r.id == id) return &r;
  return nullptr;
}

ComponentResult GetProperty(TextMediaInstance* t, FourCC propClass, FourCC id, uint32_t size, void* value,
                            uint32_t* used) {
  const PropertyRow* row = FindProperty(propClass, id);
  if (row == nullptr) return kErrPropertyUnknown;
  // A larger buffer is accepted; used then tells the caller how many bytes were written.
  if (size < row->size) return kErrPropertySize;
  if (value == nullptr) return kErrParam;
  if (id == kTextMediaHrefProperty) {
    *static_cast<uint8_t*>(value) = t->href;
  } else {
    // The list as back-to-back {class, id, type, size, flags} entries.
    uint32_t words[std::size(kProperties) * 5];
    for (size_t i = 0; i < std::size(kProperties); ++i) {
      const PropertyRow& r = kProperties[i];
      const uint32_t entry[5] = {r.propClass, r.id, r.type, r.size, r.flags};
      // Each row takes five 32-bit words in host byte order, so row 1 starts at word 5 and two
      // rows make 40 bytes.
      std::memcpy(words + i * 5, entry, sizeof entry);
    }
    PNDataRef data = lumaro::HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(words), sizeof words);
    if (data == nullptr) return kErrMemFull;
    // The caller receives the reference to the new data object, not the bytes of the list, and it
    // is not released here. Copying with memcpy asks no alignment of the caller's buffer.
    std::memcpy(value, &data, sizeof data);
  }
  if (used != nullptr) *used = row->size;
  return 0;
}

// Must stay in step with the cases of TextMediaHandler_ComponentDispatch, since this list alone
// decides the answer to the can-do selector.
bool Handles(int16_t s) {
  switch (s) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kComponentCanDoSelect:
    case kComponentVersionSelect:
    case kComponentTargetSelect:
    case kComponentGetPropertyInfoSelect:
    case kComponentGetPropertySelect:
    case kComponentSetPropertySelect:
    case kMediaHandlerDescriptionToNativeSelect:
    case kMediaHandlerDescriptionToBigEndianSelect:
    case kMHInitializeSelect:
    case kMHSetMatrixSelect:
    case kTextMediaSetFlagsSelect:
    case kTextMediaDrawSampleSelect:
    case kTextMediaRedrawSelect:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace lumaro {

ComponentResult TextMediaHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* a = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  auto* t = static_cast<TextMediaInstance*>(storage);
  // Only the open call may come without an instance, because it is the one that creates it.
  if (params->what != kComponentOpenSelect && t == nullptr) return kErrParam;
  // Guards the slot reads below: need(n) must hold before a[n - 1] is touched.
  const auto need = [&](unsigned n) { return count >= n; };
  switch (params->what) {
    case kComponentOpenSelect: {
      if (!need(1)) return kErrParam;
      auto* n = new (std::nothrow) TextMediaInstance;
      if (n == nullptr) return kErrMemFull;
      n->self = ComponentInstance(a[0]);
      HostSetIdentityMatrix(&n->matrix);
      HostSetInstanceStorage(n->self, n);
      std::lock_guard<std::mutex> lock(Reg().mutex);
      Reg().live.insert(n);
      return 0;
    }
    case kComponentCloseSelect: {
      {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        // Taken out of the registry before the delete, so a state query walking the live set
        // cannot reach a freed instance.
        Reg().live.erase(t);
      }
      delete t;
      return 0;
    }
    case kComponentCanDoSelect:
      return need(1) && Handles(int16_t(a[0])) ? 1 : 0;
    case kComponentVersionSelect:
      return ComponentResult(kTextMediaVersion);
    case kComponentTargetSelect:
      return 0;
    case kComponentGetPropertyInfoSelect: {
      if (!need(5)) return kErrParam;
      const PropertyRow* row = FindProperty(FourCC(a[0]), FourCC(a[1]));
      if (row == nullptr) return kErrPropertyUnknown;
      // Each of the three outputs is optional; a zero slot is skipped.
      if (a[2]) *reinterpret_cast<uint32_t*>(a[2]) = row->type;
      if (a[3]) *reinterpret_cast<uint32_t*>(a[3]) = row->size;
      if (a[4]) *reinterpret_cast<uint32_t*>(a[4]) = row->flags;
      return 0;
    }
    case kComponentGetPropertySelect:
      if (!need(5)) return kErrParam;
      return GetProperty(t, FourCC(a[0]), FourCC(a[1]), uint32_t(a[2]), reinterpret_cast<void*>(a[3]),
                         reinterpret_cast<uint32_t*>(a[4]));
    case kComponentSetPropertySelect: {
      if (!need(4)) return kErrParam;
      const PropertyRow* row = FindProperty(FourCC(a[0]), FourCC(a[1]));
      if (row == nullptr) return kErrPropertyUnknown;
      // The list property stops here: its flags 0x68 do not contain the settable bit 2.
      if ((row->flags & kPropertySettable) == 0) return -2191;
      if (uint32_t(a[2]) < row->size) return kErrPropertySize;
      if (a[3] == 0) return kErrParam;
      std::lock_guard<std::mutex> lock(Reg().mutex);
      t->href = *reinterpret_cast<const uint8_t*>(a[3]);
      return 0;
    }
    case kMediaHandlerDescriptionToNativeSelect:
    case kMediaHandlerDescriptionToBigEndianSelect:
      if (!need(1)) return kErrParam;
      return TextMediaHandler_ConvertDescription(reinterpret_cast<Handle>(a[0]),
                                                 params->what == kMediaHandlerDescriptionToNativeSelect);
    case kMHInitializeSelect: {
      if (!need(1) || a[0] == 0) return kErrParam;
      const auto* init = reinterpret_cast<const HostMediaInitBlock*>(a[0]);
      std::lock_guard<std::mutex> lock(Reg().mutex);
      t->width = init->width;
      t->height = init->height;
      t->matrix = init->matrix;
      t->port = init->port;
      t->device = init->device;
      return 0;
    }
    case kMHSetMatrixSelect:
      if (!need(1) || a[0] == 0) return kErrParam;
      t->matrix = *reinterpret_cast<const HostMatrix*>(a[0]);
      return 0;
    case kTextMediaSetFlagsSelect: {
      if (!need(2)) return kErrParam;
      std::lock_guard<std::mutex> lock(Reg().mutex);
      // Slot 1 is a mask and slot 0 the new values; bits outside the mask keep their state. Flags
      // 0101 with values 0010 and mask 0011 become 0110.
      t->flags = (t->flags & ~uint32_t(a[1])) | (uint32_t(a[0]) & uint32_t(a[1]));
      return 0;
    }
    case kTextMediaDrawSampleSelect: {
      if (!need(6)) return kErrParam;
      const auto* data = reinterpret_cast<const char*>(a[2]);
      const uint32_t size = uint32_t(a[3]);
      if (data == nullptr || size == 0) return kErrParam;
      if (size > kTextMediaMaxSampleBytes) return kErrStreamBadData;
      std::lock_guard<std::mutex> lock(Reg().mutex);
      // The bytes are copied, so the caller's buffer is not needed after the call. Nothing is
      // drawn until a redraw is asked for.
      t->sample.assign(data, size);
      t->renderedIn = nullptr;
      ++t->samples;
      return 0;
    }
    case kTextMediaRedrawSelect:
      if (!need(5)) return kErrParam;
      return Redraw(t, reinterpret_cast<HostPort>(a[0]), reinterpret_cast<HostDevice>(a[1]), uint32_t(a[3]),
                    reinterpret_cast<uint8_t*>(a[4]));
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace lumaro

LUMARO_EXPORT bool LumaroHost_TextMediaState(ComponentInstance ci, LumaroTextMediaState* out) {
  if (out == nullptr) return false;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  // The component is matched against the live instances, so one that is closed or belongs to
  // another handler gives false and leaves out untouched.
  for (TextMediaInstance* t : Reg().live) {
    if (t->self != ci) continue;
    *out = LumaroTextMediaState{};
    out->samples = t->samples;
    out->renders = t->renders;
    out->href = t->href;
    out->flags = t->flags;
    out->width = t->width;
    out->height = t->height;
    // Text too long for the field is cut and still terminated; a zero byte inside the text also
    // ends the copy.
    std::snprintf(out->lastText, sizeof out->lastText, "%s", t->lastText.c_str());
    return true;
  }
  return false;
}
