// The wait movie: a small looping host movie, made from the library's
// built-in 'MooV' -18235 resource, that a view shows centred in its area
// while a presentation starts. Each view carries one LMSWaitMovieState
// and forwards its port, clip, matrix, dimensions, volumes, draw target,
// invalidation, idle and switches to it. Every routine answers a 16-bit
// result, 0 unless said.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct LMSWaitMovieState {
  HostMovie movie;          // the open wait movie, or null
  uint8_t fromResource;     // the movie holds one use of the built-in resource
  HostRect box;             // the movie's own box moved to the origin
  uint8_t playing;          // the movie was started
  uint8_t geometryChanged;  // port, clip, matrix, dimensions or hints changed since the last placement
  uint8_t invalidated;      // the view invalidated a region since the last idle
  uint8_t needsRedraw;      // the movie drew since the last idle
  // Display parameters used for the movie.
  Fixed width, height;
  HostMatrix matrix;
  HostPort port;
  HostDevice device;
  HostRgnHandle clip;  // own copy, or null
  int16_t leftLevel, rightLevel;
  HostVisualContext drawTarget;  // retained, or null: drawn into instead of the port
  uint8_t flvd;           // 'flvd' switch: adds movie hint 0x400000
  uint8_t iomd;           // 'iomd' switch: no movie is made and nothing is erased
  uint8_t wanted;         // the view wants the movie shown
  uint8_t playRequested;  // the view asked it to play
};

// Idle flags and results.
constexpr uint32_t kWaitMovieIdleForceDraw = 0x8;  // draw the whole movie now
constexpr uint32_t kWaitMovieIdleQuery = 0x20;     // only ask whether a movie exists
constexpr uint32_t kWaitMovieIdleDrew = 0x1;
constexpr uint32_t kWaitMovieIdleHasMovie = 0x4;

LMSErr LMSWaitMovie_Init(LMSWaitMovieState* state);
// Hides the movie and releases what the state holds (its clip and draw
// target); the state is initialised again afterwards.
LMSErr LMSWaitMovie_Dispose(LMSWaitMovieState* state);
LMSErr LMSWaitMovie_Show(LMSWaitMovieState* state);
// Disposes the movie and its use of the resource. The clip and the draw
// target stay with the state, so a later show draws where it did before.
LMSErr LMSWaitMovie_Hide(LMSWaitMovieState* state);
LMSErr LMSWaitMovie_Play(LMSWaitMovieState* state);
LMSErr LMSWaitMovie_Stop(LMSWaitMovieState* state);
LMSErr LMSWaitMovie_SetPort(LMSWaitMovieState* state, HostPort port, HostDevice device);
LMSErr LMSWaitMovie_SetClip(LMSWaitMovieState* state, HostRgnHandle clip);
LMSErr LMSWaitMovie_SetMatrix(LMSWaitMovieState* state, const HostMatrix* matrix);
LMSErr LMSWaitMovie_SetDimensions(LMSWaitMovieState* state, Fixed width, Fixed height);
LMSErr LMSWaitMovie_SetVolumes(LMSWaitMovieState* state, int16_t left, int16_t right);
LMSErr LMSWaitMovie_SetDrawTarget(LMSWaitMovieState* state, HostVisualContext target);
LMSErr LMSWaitMovie_Invalidate(LMSWaitMovieState* state, HostRgnHandle region);
// *result: 1 when the movie drew, 4 for a query (flag 0x20) when a movie exists.
LMSErr LMSWaitMovie_Idle(LMSWaitMovieState* state, uint32_t flags, uint32_t* result);
// A picture of the movie three seconds in (the caller frees the handle).
LMSErr LMSWaitMovie_GetPicture(LMSWaitMovieState* state, HostPicHandle* outPicture);
// 'flvd' and 'iomd' (data: one byte); other selectors are ignored.
LMSErr LMSWaitMovie_SetInfo(LMSWaitMovieState* state, FourCC selector, const void* data);

// Number of live wait movies made from the built-in resource, and whether
// the resource is loaded (for tests).
int32_t LMSWaitMovie_ResourceUseCount();
bool LMSWaitMovie_ResourceLoaded();
