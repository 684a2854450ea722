// What a view shows over the picture: two status texts, an error line,
// and the idle step that draws them (with the wait movie) into the view's
// port or offscreen, handing finished frames to a draw-complete procedure.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// The record given to LMSPresenterIdle.
struct LMSPresenterIdleRequest {
  uint32_t reserved;
  int64_t time;    // in the presentation's time scale
  uint32_t flags;  // kPresenterIdleForceDraw, kPresenterIdleQuery
  uint32_t result; // written: kPresenterIdleDrew, kPresenterIdlePending
};
constexpr uint32_t kPresenterIdleForceDraw = 0x8;
constexpr uint32_t kPresenterIdleQuery = 0x20;
constexpr uint32_t kPresenterIdleDrew = 0x1;
constexpr uint32_t kPresenterIdlePending = 0x4;

// The status-strings record of 'ssng' and LMSPresenterGetStatus; each
// buffer given receives up to 255 characters and a NUL.
struct LMSPresenterStatusStrings {
  uint32_t code1;
  char* text1;
  uint32_t code2;
  char* text2;
};

// The two status codes a view raises itself.
constexpr uint32_t kStatusPlaying = 13;
constexpr uint32_t kStatusStopped = 14;

LMSErr LMSPresenterIdle(uint32_t view, LMSPresenterIdleRequest* request);             // 68
LMSErr LMSPresenterGetInfo(uint32_t view, FourCC selector, void* data);               // 73
LMSErr LMSPresenterSetError(uint32_t view, int32_t code, const char* text);           // 129
LMSErr LMSPresenterSetStatus(uint32_t view, uint32_t code1, const char* text1, uint32_t code2,
                             const char* text2);                                      // 130
LMSErr LMSPresenterGetStatus(uint32_t view, LMSPresenterStatusStrings* strings);
LMSErr LMSPresenterNotePlaying(uint32_t view);
LMSErr LMSPresenterNoteStopped(uint32_t view);

// The default text of a status code (length-prefixed, at most 255).
void LMSPresenterStatusText(uint32_t code, unsigned char* out);
// Forgets the status text table so the next use reads it again (tests).
void LMSPresenterResetStatusTexts();
