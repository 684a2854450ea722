// The drawing state of a picture the library composes itself: an
// offscreen buffer sized for the picture, drawn to a destination port
// through a matrix, a graphics mode and a clip region.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct OffscreenState {
  HostMatrix callerMatrix;
  HostMatrix scaleMatrix;    // identity, or offscreen bounds onto the display size while live
  HostMatrix drawingMatrix;  // scale matrix, then the caller's matrix
  HostRect bounds;           // {0, 0, current height, current width}
  HostGWorld world;          // 0 until built
  HostPixMapHandle pixMap;
  HostPort port;             // destination
  HostDevice device;
  Fixed width, height;                // size the offscreen is built for
  Fixed pendingWidth, pendingHeight;  // size last asked for
  int16_t mode;                       // initially 64, dithered copy
  HostRGBColor opColor;               // initially 0x8000 x 3
  HostRgnHandle clip;                 // own copy, 0 = none
  uint32_t flags;                     // the owner's
  uint8_t live;                       // size changes go to the scale matrix
};

LMSErr OffscreenState_New(OffscreenState** outState);
LMSErr OffscreenState_Dispose(OffscreenState* state);
LMSErr OffscreenState_SetMatrix(OffscreenState* state, const HostMatrix* matrix);
LMSErr OffscreenState_SetGraphicsMode(OffscreenState* state, int16_t mode, const HostRGBColor* opColor);
LMSErr OffscreenState_SetClip(OffscreenState* state, HostRgnHandle clip);
LMSErr OffscreenState_SetPort(OffscreenState* state, HostPort port, HostDevice device);
LMSErr OffscreenState_SetFlags(OffscreenState* state, uint32_t value, uint32_t mask);
LMSErr OffscreenState_SetSize(OffscreenState* state, Fixed width, Fixed height, uint8_t* changed);
LMSErr OffscreenState_SetLive(OffscreenState* state, uint8_t live);
LMSErr OffscreenState_GetWorld(OffscreenState* state, HostGWorld* outWorld, HostPixMapHandle* outPixMap);
LMSErr OffscreenState_Clear(OffscreenState* state);
LMSErr OffscreenState_Draw(OffscreenState* state);

// True when the matrix does more than scale and translate.
bool IsComplexMatrix(const HostMatrix* matrix);
