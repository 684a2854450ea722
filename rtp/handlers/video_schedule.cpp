/*
 * Does the saturating arithmetic behind catch-up windows and lateness tests, keeping no state of
 * its own.
 */
#include "rtp/handlers/video_schedule.h"

#include "rtp/handlers/handler_util.h"

int64_t SHVideo_AddTimes(int64_t a, int64_t b) { return SHUtil_AddTimes(a, b); }

void SHVideo_WindowAdd(SHVideoWindow* w, uint32_t index, bool key, uint32_t catchUp) {
  if (key) {
    w->start = index;
    w->count = 0;
  } else if (w->count == 0) {
    w->start = index;
  }
  // With catchUp 30 and only frame 0 a key frame, the start first moves, to 1, when frame 31 is
  // added; 31 frames remain.
  if (w->count > catchUp) ++w->start;
  ++w->count;
}

bool SHVideo_IsLate(int64_t now, int64_t threshold, const int64_t* secondPendingDisplay, const int64_t* firstReadyDue) {
  if (secondPendingDisplay) return SHUtil_SubtractTimes(now, threshold) > *secondPendingDisplay;
  if (firstReadyDue) return SHUtil_SubtractTimes(now, *firstReadyDue) > threshold;
  return false;
}

int64_t SHVideo_LatenessThreshold(uint32_t streamScale) {
  const int64_t t = int64_t(streamScale) / 10;
  return t > 0 ? t : 1;
}
