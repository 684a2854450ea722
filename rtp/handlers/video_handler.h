// The video stream handler 'shlr'/'vide'. It opens the base stream
// handler as its delegate with the base's own scheduling off (the base
// queues every sample, lost chunks included, and hands them out in due
// order), and at each idle call picks the frames to decode: ahead of time
// through a decompression sequence that shows each frame at its due time,
// or, when it must catch up or draw at once, synchronously as a batch of
// which only the last frame is shown. A draw target given by the conductor
// switches it to a decompression session. It keeps the display matrix
// (source rectangle onto the display rectangle, then the caller's matrix),
// the clip and graphics mode, a snapshot of the last frame for redraws,
// blanks its area once when the last frame's duration ended and nothing is
// due, and reports its frame rates and counts.
//
// Kept on purpose, and different from a literal reading:
//  - A timing entry whose media end is 0 has no end (as in the base), so a
//    frame under it is never refused as lying after its end.
//  - The lateness threshold is a tenth of a second in the stream's scale.
//  - Decoding ahead leaves its loop at -8975 (too many frames in the
//    decompressor, or frames of an old description still there) instead of
//    trying again until its 30 ticks are used up: nothing can finish while
//    the loop holds the thread. The next idle goes on.
//  - Picture dimensions from a description are bounded (the debug key
//    lms_max_picture_size, 8192 by default) before anything is made for
//    them; a larger or negative size is refused with -8963 and remembered
//    like a description the decompressor refused. A picture or offscreen
//    of the frame's area in the port (snapshots, GetPicture) keeps to the
//    same bound.
//  - A frame the decompressor did not accept (an error from the decode
//    call itself) goes back to the ready queue when it was refused for a
//    frame time or a full queue, and is otherwise given back as done; a
//    sequence is flushed before it is ended, so its pending frames return
//    to the ready queue rather than being lost.
//  - Frames the decompressor passed over because a later one was due at
//    the same time count as skipped, not displayed.
//  - The displayed frame's end is its due time plus the sample's duration
//    (the duration record's second time less its first).
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/stream_handler_interface.h"

constexpr FourCC kSHVideoSubtype = FCC("vide");
constexpr ComponentResult kSHVideoVersion = 0x10009;
// Handler name and its number.
constexpr int16_t kSHVideoStringList = -18310;

// GetPicture (0x10b): a new picture of the current frame.
inline ComponentResult StreamHandlerGetPicture(ComponentInstance h, HostPicHandle* out) {
  return CallComponentSelector(h, kSHGetPictureSelect, out);
}

// Info keys of the video handler.
constexpr uint32_t kSHInfoNoKeyWait = FCC("nsnc");
constexpr uint32_t kSHInfoPacketLog = FCC("logi");
constexpr uint32_t kSHInfoGraphicsOverride = FCC("ogrm");
constexpr uint32_t kSHInfoImageDimensions = FCC("odim");

// SetInfo 'ogrm': a transfer mode that overrides the one given with
// SetGraphicsMode (a null record or mode 0 or 64 ends the override).
struct SHGraphicsOverride {
  int16_t mode;
  HostRGBColor color;
};

// The ('strm', 'ddcb') property: called with (0, refcon) after every frame
// the decompressor completes, shown or not.
using SHDrawCompleteProc = void (*)(LMSErr result, uintptr_t refcon);
struct SHDrawCompleteRecord {
  SHDrawCompleteProc proc;
  uintptr_t refcon;
};

// Errors of the video handler.
enum : int32_t {
  kSHErrSessionPath = -2053,      // needs a decompression sequence
  kSHErrForeignFrame = -5402,     // a frame of another handler
  kSHErrNothingToRedraw = -8976,  // nothing decoded, or no offscreen of its own
};

// Private info key (tests and diagnostics): GetInfo fills SHVideoCounters.
constexpr uint32_t kSHInfoVideoCounters = FCC("svct");
struct SHVideoCounters {
  uint32_t framesDisplayed, framesSkipped;
  uint32_t decoding, ready, batch;  // frames on each queue
  uint8_t gap, erased, synchronous, asynchronousRefused, waitingForKey, sessionPath;
  int64_t displayedEnd;
  int64_t latenessThreshold;
  int16_t effectiveMode;
};

extern "C" __attribute__((visibility("default"))) ComponentResult SHVideo_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage);
