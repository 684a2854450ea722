// Status and error texts of views, their information selectors, and the
// idle step that draws the overlay and the wait movie.
//
// Texts from outside (a server's reason phrase, a conductor's status) are
// only ever substituted into the resource's formats as arguments, each cut
// to its bound first; a text is never used as a format.
#include "core/view_status.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/offscreen_state.h"
#include "core/presenter.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"

namespace {

constexpr int16_t kStatusListID = -18225;
// Must cover the highest entry EntryOfCode can answer, which is 26 for code 53.
constexpr int kStatusEntries = 26;
// The most a Str31 holds after its length byte; longer list items are cut.
constexpr uint8_t kStatusEntryMax = 31;
constexpr int16_t kStatusDefaultsID = -18235;   // 'mstd'
constexpr int16_t kStatusNetDefaultsID = -18234; // 'nstd'
// In units of HostTimeCounter: the second status text replaces the first once more than this has
// passed since both were set.
constexpr uint32_t kStatusAgeTicks = 300;
constexpr size_t kErrorTextMax = 63;

// Entries of the status list.
constexpr int kEntryErrorNoText = 1;
constexpr int kEntryErrorWithText = 2;
// Used by DrawErrorLine for views 20 to 35 pixels high, where the box is at most 40 pixels wide.
constexpr int kEntryErrorShort = 3;
constexpr int kEntryUnknownCode = 4;

// The status list, read once on first use.
struct StatusTable {
  bool loaded = false;
  Str31 entries[kStatusEntries];
};
StatusTable gStatusTable;

// entry counts from 1 and is not range-checked, so callers must pass 1 to 26. The result points
// into the shared table and is length-prefixed without a NUL, so callers copy it before changing
// it.
const unsigned char* StatusEntry(int entry) {
  if (!gStatusTable.loaded) {
    for (int i = 0; i < kStatusEntries; ++i) {
      Str255 s;
      LMSGetModuleIndString(s, kStatusListID, int16_t(i + 1));
      const uint8_t n = s[0] > kStatusEntryMax ? kStatusEntryMax : s[0];
      gStatusTable.entries[i][0] = n;
      std::memcpy(gStatusTable.entries[i] + 1, s + 1, n);
    }
    gStatusTable.loaded = true;
  }
  return gStatusTable.entries[entry - 1];
}

// Status code to list entry; 0 for codes without one.
int EntryOfCode(uint32_t code) {
  // Codes 1 to 17 go through the table because their entries are not in sequence: code 13 gives
  // entry 15, code 2 gives entry 18. Entries 1 to 4 are the formats above, so no code maps to
  // them.
  if (code >= 1 && code <= 17) {
    static const int kEntries[17] = {5, 18, 6, 7, 19, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21, 22};
    return kEntries[code - 1];
  }
  if (code >= 50 && code <= 53) return int(23 + (code - 50));
  if (code == 100) return 17;
  return 0;
}

// c text into a length-prefixed string, cut to max characters.
void CToPBounded(const char* text, unsigned char* out, size_t max) {
  // max may be at most 255, since the length must fit one byte, and out needs max + 1 bytes.
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text, n);
}

void DecimalText(int64_t value, unsigned char* out) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating the smallest int64_t directly would overflow, so 1 is added before the negation and
  // again after it: -5 becomes -4, then 4, then 5.
  uint64_t u = negative ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
  // The loop runs at least once so that 0 gives one digit. Digits come out lowest first and are
  // reversed below: -42 is collected as 2, 4, minus.
  do {
    digits[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) digits[n++] = '-';
  out[0] = uint8_t(n);
  for (int i = 0; i < n; ++i) out[1 + i] = uint8_t(digits[n - 1 - i]);
}

// Stores one code with its text; a null or empty text falls back to the code's default. Code 0
// without a text therefore empties the line.
void SetPair(LMSPresenterRecord* v, uint32_t code, const char* text, uint32_t* codeField, unsigned char* textField) {
  *codeField = code;
  if (text != nullptr && text[0] != '\0') {
    CToPBounded(text, textField, 255);
  } else {
    LMSPresenterStatusText(code, textField);
  }
  v->redraw = 1;
  // Restarting the clock and going back to the first text gives each new status its full time
  // before the second one shows.
  v->statusTime = HostTimeCounter();
  v->secondTextShown = 0;
}

void StatusToBuffer(uint32_t code, char* buffer) {
  if (buffer == nullptr) return;
  Str255 s;
  LMSPresenterStatusText(code, s);
  std::memcpy(buffer, s + 1, s[0]);
  buffer[s[0]] = '\0';
}

// ---- drawing ------------------------------------------------------------------

constexpr HostRGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};
constexpr HostRGBColor kBlack{0, 0, 0};
constexpr HostRGBColor kRed{0xFFFF, 0, 0};
constexpr int16_t kTextFont = -1;
constexpr int16_t kTextSize = 9;

// Paints box in background and draws text in white on it, pen at
// (left, bottom - 4); only the characters that fit the box are drawn.
void DrawTextBox(const HostRect& box, const HostRGBColor& background, const unsigned char* text) {
  // The two colours are saved and put back at the end; font, size, face and mode stay as set here.
  HostRGBColor fore, back;
  HostGetForeColor(&fore);
  HostGetBackColor(&back);
  HostSetForeColor(&background);
  HostPaintRect(&box);
  HostTextFont(kTextFont);
  HostTextSize(kTextSize);
  HostTextFace(0);
  HostTextMode(kModeSrcCopy);
  HostSetForeColor(&kWhite);
  HostSetBackColor(&background);
  Str255 shown;
  // A copy is needed because fitting shortens the length byte, dropping one character from the end
  // at a time until the width fits or nothing is left.
  std::memcpy(shown, text, size_t(text[0]) + 1);
  while (shown[0] > 0 && HostStringWidth(shown) > box.right - box.left) --shown[0];
  HostMoveTo(box.left, int16_t(box.bottom - 4));
  HostDrawString(shown);
  HostSetForeColor(&fore);
  HostSetBackColor(&back);
}

// Offscreen drawing starts at the origin, so the view's rectangle is moved there: top 10, left 20,
// bottom 110, right 220 becomes 0, 0, 100, 200. Fields run top, left, bottom, right.
HostRect OverlayRect(const LMSPresenterRecord* v) {
  if (v->offscreenDrawing && v->offscreen != nullptr) {
    return HostRect{0, 0, int16_t(v->viewRect.bottom - v->viewRect.top), int16_t(v->viewRect.right - v->viewRect.left)};
  }
  return v->viewRect;
}

void DrawStatusLine(const LMSPresenterRecord* v, const HostRect& r) {
  // The line takes the top 14 pixels, and a rectangle of exactly 14 gets none.
  if (r.bottom - r.top <= 14) return;
  const unsigned char* text = v->secondTextShown ? v->statusText2 : v->statusText1;
  DrawTextBox(HostRect{r.top, int16_t(r.left + 5), int16_t(r.top + 14), r.right}, kBlack, text);
}

void DrawErrorLine(const LMSPresenterRecord* v, const HostRect& r) {
  if (v->errorCode == 0) return;
  const int h = r.bottom - r.top;
  // Below 20 pixels there is no error line. Up to 35 a short one shares the top rows with the
  // status line; above that it sits at the bottom, so height 100 gives rows 86 to 95.
  if (h < 20) return;
  HostRect box;
  int entry;
  if (h <= 35) {
    // 40 pixels at the right edge, never left of the rectangle.
    const int16_t left = int16_t(r.right - 40 > r.left ? r.right - 40 : r.left);
    box = HostRect{r.top, left, int16_t(r.top + 14), r.right};
    entry = kEntryErrorShort;
  } else {
    box = HostRect{int16_t(r.bottom - 14), int16_t(r.left + 5), int16_t(r.bottom - 5), r.right};
    entry = v->errorText[0] != '\0' ? kEntryErrorWithText : kEntryErrorNoText;
  }
  Str255 line, code, text;
  // ReplaceParams works on this copy, which keeps the format in the shared table intact for the
  // next error.
  std::memcpy(line, StatusEntry(entry), size_t(StatusEntry(entry)[0]) + 1);
  DecimalText(v->errorCode, code);
  CToPBounded(v->errorText, text, kErrorTextMax);
  ReplaceParams(line, sizeof(line), code, text, nullptr, nullptr);
  DrawTextBox(box, kRed, line);
}

void DrawOverlay(LMSPresenterRecord* v) {
  // With both lines switched off the port is never changed, but the redraw request still counts as
  // served.
  const bool both = (v->flags & kPresenterNoStatus) && (v->flags & kPresenterNoError);
  if (v->params.port != nullptr && !both) {
    HostPort savedPort = nullptr;
    HostDevice savedDevice = nullptr;
    // The host's current port and device are saved because drawing switches them; both are
    // restored after the lines are drawn.
    HostGetGWorld(&savedPort, &savedDevice);
    if (v->offscreenDrawing && v->offscreenWorld != nullptr) {
      HostSetGWorld(v->offscreenWorld, nullptr);
    } else {
      HostSetGWorld(v->params.port, v->params.device);
    }
    const HostRect r = OverlayRect(v);
    if (!(v->flags & kPresenterNoStatus)) DrawStatusLine(v, r);
    if (!(v->flags & kPresenterNoError)) DrawErrorLine(v, r);
    HostSetGWorld(savedPort, savedDevice);
  }
  v->redraw = 0;
}

// Hands the composed offscreen to the draw-complete procedure.
void HandOverFrame(LMSPresenterRecord* v) {
  if (v->offscreenPixMap == nullptr) return;
  // The description is made on first need and kept in the record. The sequence number rises with a
  // new description, not with each frame; if making it fails, this frame is not delivered.
  if (v->imageDescription == nullptr) {
    if (HostMakeImageDescriptionForPixMap(v->offscreenPixMap, &v->imageDescription) != kErrNone) return;
    ++v->frameSequence;
  }
  LMSPresenterFrame frame{};
  frame.type = FCC("vide");
  frame.sequence = v->frameSequence;
  frame.description = v->imageDescription;
  // The pixels are the offscreen's own memory, not a copy, and the frame record itself lives only
  // for the duration of the call.
  frame.pixels = (*v->offscreenPixMap)->baseAddr;
  frame.dataSize = (*v->imageDescription)->dataSize;
  v->drawComplete.proc(&frame, v->drawComplete.refCon);
}

void IdleCore(LMSPresenterRecord* v, uint32_t flags, uint32_t* result) {
  *result = 0;
  LMSPresenterPrepareOffscreen(v);
  // The unsigned 32-bit difference stays right when the counter wraps: start 0xFFFFFFF0 and now
  // 0x10 give 0x20. An empty second text never takes over.
  if (v->statusText2[0] != 0 && !v->secondTextShown && uint32_t(HostTimeCounter() - v->statusTime) > kStatusAgeTicks) {
    v->secondTextShown = 1;
    v->redraw = 1;
  }
  // A query draws nothing, but the switch to the second text above has already happened, so it can
  // be what makes the answer pending.
  if (flags & kPresenterIdleQuery) {
    if (v->redraw) {
      *result = kPresenterIdlePending;
    } else {
      // The movie's answer passes through unchanged because kWaitMovieIdleHasMovie and
      // kPresenterIdlePending are both 0x4.
      uint32_t movie = 0;
      LMSWaitMovie_Idle(&v->waitMovie, kWaitMovieIdleQuery, &movie);
      *result = movie;
    }
    return;
  }
  // Once a view with a visual has started, the overlay is no longer drawn on its own account, only
  // after the wait movie draws.
  const bool overlay = v->params.port != nullptr && (!v->hasVisual || !v->started) &&
                       ((flags & kPresenterIdleForceDraw) || v->redraw);
  uint32_t movie = 0;
  // The texts lie on top of the movie, so when they are due the movie is told to draw in full
  // first.
  LMSWaitMovie_Idle(&v->waitMovie, flags | (overlay ? kWaitMovieIdleForceDraw : 0), &movie);
  *result |= movie;
  // If the movie drew, it may have covered the texts, so they are drawn again even when not due.
  if (!overlay && !(movie & kWaitMovieIdleDrew)) return;
  DrawOverlay(v);
  // A composed offscreen goes one way only: to the draw-complete procedure if there is one,
  // otherwise through OffscreenState_Draw.
  if (v->offscreenDrawing && v->offscreen != nullptr) {
    if (v->drawComplete.proc != nullptr) {
      HandOverFrame(v);
    } else {
      OffscreenState_Draw(v->offscreen);
    }
  }
  v->redraw = 0;
  *result |= kPresenterIdleDrew;
}

// Whether time lies in a non-empty edit of the list: {u32 count, then per
// edit i64 duration, i64 media time, u32}. The walk stays inside the
// handle, whatever the count says.
bool TimeInNonEmptyEdit(Handle list, int64_t time) {
  const size_t size = HostHandleSize(list);
  if (*list == nullptr || size < 4) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(*list);
  uint32_t count;
  std::memcpy(&count, bytes, 4);
  constexpr size_t kEditBytes = 20;
  // Only whole edits count: a 50-byte handle holds (50 - 4) / 20 = 2, so a stored count of 1000 is
  // cut to 2.
  const size_t fits = (size - 4) / kEditBytes;
  if (count > fits) count = uint32_t(fits);
  int64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t duration, mediaTime;
    // Edits are 20 bytes long and start at offset 4, so the 64-bit fields may be unaligned and are
    // copied out.
    std::memcpy(&duration, bytes + 4 + i * kEditBytes, 8);
    std::memcpy(&mediaTime, bytes + 4 + i * kEditBytes + 8, 8);
    // An overflowing sum is pinned to the largest value instead of wrapping.
    if (__builtin_add_overflow(total, duration, &total)) total = INT64_MAX;
    // The first edit ending after time decides, and media time -1 marks an empty one. With
    // durations 100 (empty) and 50, time 99 answers false and time 100 answers true.
    if (total > time) return mediaTime != -1;
  }
  return false;
}

}  // namespace

void LMSPresenterStatusText(uint32_t code, unsigned char* out) {
  if (out == nullptr) return;
  out[0] = 0;
  if (code == 0) return;
  const int entry = EntryOfCode(code);
  if (entry != 0) {
    std::memcpy(out, StatusEntry(entry), size_t(StatusEntry(entry)[0]) + 1);
    return;
  }
  // An unlisted code is still shown, as entry 4 followed by the number: code 60 appends 60.
  std::memcpy(out, StatusEntry(kEntryUnknownCode), size_t(StatusEntry(kEntryUnknownCode)[0]) + 1);
  Str255 digits;
  DecimalText(code, digits);
  PStrAppend(out, digits);
}

// Just the flag is cleared; the old entries stay in place until StatusEntry next reads the list
// over them.
void LMSPresenterResetStatusTexts() { gStatusTable.loaded = false; }

LMSErr LMSPresenterSetStatus(uint32_t view, uint32_t code1, const char* text1, uint32_t code2, const char* text2) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  // An unknown view is ignored without an error here, as in LMSPresenterSetError and
  // LMSPresenterIdle, whereas the two Note calls answer kErrParam.
  if (v == nullptr) return kErrNone;
  SetPair(v, code1, text1, &v->statusCode1, v->statusText1);
  SetPair(v, code2, text2, &v->statusCode2, v->statusText2);
  return kErrNone;
}

LMSErr LMSPresenterSetError(uint32_t view, int32_t code, const char* text) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrNone;
  v->errorCode = code;
  v->redraw = 1;
  v->errorText[0] = '\0';
  if (text != nullptr) {
    // A text from the caller wins even when empty, which then selects the error format without
    // text.
    StrCopyBounded(v->errorText, text);
  } else if (!LMSErrorTextFound(LMSGetErrorText(code, int32_t(sizeof(v->errorText)), v->errorText))) {
    // Whatever the lookup left in the buffer is wiped, so DrawErrorLine picks the format without
    // text.
    v->errorText[0] = '\0';
  }
  // Code 0 clears the error line and leaves the wait movie running.
  if (code != 0) LMSWaitMovie_Stop(&v->waitMovie);
  return kErrNone;
}

LMSErr LMSPresenterGetInfo(uint32_t, FourCC selector, void* data) {
  if (selector == FCC("mstd") || selector == FCC("nstd")) {
    if (data == nullptr) return kErrParam;
    Handle h = LMSGetModuleResource(FCC("stmd"), selector == FCC("mstd") ? kStatusDefaultsID : kStatusNetDefaultsID);
    if (h == nullptr) return kErrStreamBadData;
    LMSErr err = kErrStreamBadData;
    // Two 32-bit big-endian words are needed; they are assembled byte by byte into native order,
    // so bytes 0, 0, 1, 2 give 258.
    if (*h != nullptr && HostHandleSize(h) >= 8) {
      const auto* b = reinterpret_cast<const uint8_t*>(*h);
      uint32_t values[2];
      for (int i = 0; i < 2; ++i)
        values[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
      std::memcpy(data, values, sizeof(values));
      err = kErrNone;
    }
    HostFreeHandle(h);
    return err;
  }
  if (selector == FCC("ssng")) {
    auto* s = static_cast<LMSPresenterStatusStrings*>(data);
    if (s == nullptr) return kErrParam;
    // The codes are input here: the caller fills them and the buffer pointers in, and a null
    // buffer is skipped.
    StatusToBuffer(s->code1, s->text1);
    StatusToBuffer(s->code2, s->text2);
    return kErrNone;
  }
  return kErrStreamUnsupported;
}

LMSErr LMSPresenterGetStatus(uint32_t view, LMSPresenterStatusStrings* strings) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr || strings == nullptr) return kErrParam;
  strings->code1 = v->statusCode1;
  strings->code2 = v->statusCode2;
  // These are the default texts of the codes, not a text passed to LMSPresenterSetStatus.
  StatusToBuffer(v->statusCode1, strings->text1);
  StatusToBuffer(v->statusCode2, strings->text2);
  return kErrNone;
}

LMSErr LMSPresenterIdle(uint32_t view, LMSPresenterIdleRequest* request) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrNone;
  uint32_t result = 0;
  // Without a request there is no time to check against the edit list, so the view is always
  // serviced.
  if (request == nullptr) {
    IdleCore(v, 0, &result);
    return kErrNone;
  }
  // In an empty edit or past the last one the idle step is skipped entirely, including the
  // offscreen preparation.
  if (v->editList != nullptr && !TimeInNonEmptyEdit(v->editList, request->time)) return kErrNone;
  IdleCore(v, request->flags, &result);
  request->result = result;
  return kErrNone;
}

LMSErr LMSPresenterNotePlaying(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  LMSWaitMovie_Hide(&v->waitMovie);
  v->running = 1;
  // started stays set when playback stops, unlike running; LMSPresenterNoteStopped and IdleCore
  // rely on it to know that the view has played before.
  v->started = 1;
  LMSPresenterSetStatus(view, kStatusPlaying, nullptr, 0, nullptr);
  if (!v->hasVisual) v->redraw = 1;
  return kErrNone;
}

LMSErr LMSPresenterNoteStopped(uint32_t view) {
  LMSPresenterRecord* v = LMSPresenterFind(view);
  if (v == nullptr) return kErrParam;
  // Before the first start the wait movie is only stopped; after it, the movie is disposed.
  if (v->started) {
    LMSWaitMovie_Hide(&v->waitMovie);
  } else {
    LMSWaitMovie_Stop(&v->waitMovie);
  }
  // Tested before running is cleared, so a repeated stop, or one before playback, leaves the
  // current status texts alone.
  if (v->running) LMSPresenterSetStatus(view, kStatusStopped, nullptr, 0, nullptr);
  v->running = 0;
  if (!v->hasVisual) v->redraw = 1;
  return kErrNone;
}
