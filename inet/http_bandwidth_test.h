// The bandwidth test of the HTTP data handler: inside one call it lets
// the handler's download run until a step of the host's schedule has a
// measurement (the bytes of the step in, over at least its time), which
// it reports through the schedule's callback, or until the schedule's
// time is used up or no later step can be met in the time left.
//
// The schedule comes from the host: its step count must lie in 1..64 and
// every size is computed in 64 bits; the deadline is the duration x 60 /
// 1000 ticks, compared serially, and the time a step needs at the
// measured rate is 64-bit too.
#pragma once

#include <cstdint>

#include "core/bandwidth_test_schedule.h"

struct LMSInetDownload;

struct HTTPBandwidthTestHolder {
  LMSBandwidthTestSchedule* schedule;  // the held copy
  uint32_t step;
};

struct HTTPBandwidthTestHooks {
  void* context;
  // Opens and starts the handler's download; its error ends the test.
  int32_t (*start)(void* context, LMSInetDownload** outDownload);
};

constexpr int32_t kHTTPBandwidthTestUnknown = -2164;

// Selector 'bwti' with a schedule: copies it and runs the test (0, or an
// error of the start or of the download). A null schedule frees the copy;
// it and any other selector answer -2164.
int32_t HTTPBandwidthTest_Select(HTTPBandwidthTestHolder* holder, FourCC selector,
                                 const LMSBandwidthTestSchedule* schedule, const HTTPBandwidthTestHooks& hooks);
void HTTPBandwidthTest_Free(HTTPBandwidthTestHolder* holder);
