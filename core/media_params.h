// The display and audio parameters that views, presentations, conductors
// and the wait movie carry: size, matrix, port and device, an owned clip,
// graphics mode and operation colour, levels and an owned array of band
// levels.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct MediaParams {
  Fixed width;
  Fixed height;
  HostMatrix matrix;
  HostPort port;
  HostDevice device;
  HostRgnHandle clip;  // owned, or null
  uint16_t graphicsMode;
  HostRGBColor opColor;
  int16_t leftLevel;   // 256 = full
  int16_t rightLevel;
  int16_t bass;        // carried together with treble as 'batr'
  int16_t treble;
  int16_t bandLevelCount;
  int32_t* bandLevels;  // bandLevelCount values, owned, or null
  uint8_t mtrn;         // the byte carried as 'mtrn'
};

// Zero size, identity matrix, no port, clip or bands, mode 64, colour
// 0x8000 x 3, levels 256. -50 for null (lmsd 200).
LMSErr LMSInitMediaParams(MediaParams* params);
// Frees the clip and the band levels and clears their fields.
void MediaParams_Dispose(MediaParams* params);
// Makes to a deep copy of from (its own clip and bands); to's old clip and
// bands are freed. On failure to keeps no half copy: -108 and to is left
// initialised.
LMSErr MediaParams_Copy(const MediaParams* from, MediaParams* to);
// A matrix of nine zero words becomes the identity; -50 for null.
LMSErr MediaParams_EnsureMatrix(HostMatrix* matrix);
// Frees the old band levels; then copies levels {i16 count, count i32
// values, packed} when given with a count above 0.
LMSErr MediaParams_SetBandLevels(MediaParams* params, const void* levels);
