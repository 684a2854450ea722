// The video stream handler's decisions as pure functions over plain
// records: which of the ready frames to decode next (with the wait for a
// key frame after a loss or a flush), the window of a catch-up batch, and
// whether the handler runs late. All times are 64-bit values in the
// stream's time scale; sums saturate.
#pragma once

#include <cstdint>

// At most this many frames are in the decompressor, and a catch-up batch
// keeps at most one more than this many frames.
constexpr uint32_t kSHVideoMaxDecoding = 30;
constexpr uint32_t kSHVideoCatchUpWindow = 30;

// One ready frame as the choice sees it.
struct SHVideoFrameView {
  int64_t due;
  bool hasData;
  bool lost;  // a lost-chunk record: media is missing here
  bool key;
};

// The wait for a key frame, kept by the handler between choices.
struct SHVideoKeyWait {
  bool waiting;
  bool flushed;  // the decompressor was flushed: wait from the next frame
  int64_t deadline;
};

struct SHVideoChoice {
  bool chosen;
  uint32_t index;  // of the chosen frame among the ready ones
};

int64_t SHVideo_AddTimes(int64_t a, int64_t b);

// at(i, &view) gives the i-th ready frame, i counting up from 0 (the
// caller takes more frames from the base at the end of its ready queue),
// and false past the last one. With no-key-wait, the first frame with data
// is chosen. Otherwise a flush starts a wait for a key frame at the first
// ready frame; a lost chunk starts one at its own due time and clears the
// candidate; the first frame with data becomes the candidate; while
// waiting, frames that are not key frames are passed over up to the
// deadline (two seconds after the wait began); a key frame, or any frame
// when not waiting, is chosen at once, and a frame past the deadline, or
// the end of the frames, chooses the candidate. A choice ends the wait.
template <class At>
SHVideoChoice SHVideo_ChooseFrame(bool noKeyWait, int64_t twoSeconds, SHVideoKeyWait* w, At&& at) {
  SHVideoFrameView v{};
  if (noKeyWait) {
    w->flushed = false;
    for (uint32_t i = 0; at(i, &v); ++i)
      if (v.hasData) return {true, i};
    return {false, 0};
  }
  if (w->flushed) {
    w->flushed = false;
    if (at(0, &v)) {
      w->waiting = true;
      w->deadline = SHVideo_AddTimes(v.due, twoSeconds);
    }
  }
  bool haveCandidate = false;
  uint32_t candidate = 0;
  for (uint32_t i = 0; at(i, &v); ++i) {
    if (!v.hasData) {
      if (v.lost) {
        w->waiting = true;
        w->deadline = SHVideo_AddTimes(v.due, twoSeconds);
        haveCandidate = false;
      }
      continue;
    }
    if (!haveCandidate) {
      haveCandidate = true;
      candidate = i;
    }
    if (w->waiting && !v.key) {
      if (v.due <= w->deadline) continue;
      w->waiting = false;
      return {true, candidate};
    }
    w->waiting = false;
    return {true, i};
  }
  if (!haveCandidate) return {false, 0};
  w->waiting = false;
  return {true, candidate};
}

// The window of a draw batch: where it starts (an index into the batch,
// -1 for none yet) and how many frames were added since it last began.
struct SHVideoWindow {
  uint32_t count;
  int64_t start;
};
constexpr SHVideoWindow kSHVideoNoWindow{0, -1};

// A frame appended at index: a key frame starts the window at itself, so
// does any frame when the count is 0; past the catch-up window the start
// moves one frame on.
void SHVideo_WindowAdd(SHVideoWindow* w, uint32_t index, bool key, uint32_t catchUp);

// Late: with two frames in the decompressor not done yet, the time less
// the threshold is past the second one's display time; otherwise the
// first ready frame with data is overdue by more than the threshold.
// Either pointer may be null (no such frame).
bool SHVideo_IsLate(int64_t now, int64_t threshold, const int64_t* secondPendingDisplay, const int64_t* firstReadyDue);

// The lateness threshold: a tenth of a second in the stream's scale (at
// least 1).
int64_t SHVideo_LatenessThreshold(uint32_t streamScale);
