/*
 * Builds an image description in a zeroed local struct, so bytes not set here go out as zero, then
 * copies its first 86 bytes to the caller's buffer.
 */
#include "rtp/reassemblers/video_description.h"

#include <cstddef>
#include <cstring>

#include "platform/host/host_media_types.h"

void WriteVideoDescription(const VideoDescriptionFields& f, uint8_t out[86]) {
  HostImageDescription d{};
  d.idSize = kImageDescriptionFixedSize;
  d.cType = f.format;
  d.version = 1;
  d.revisionLevel = 1;
  d.vendor = FCC("nrwl");
  d.temporalQuality = 0;
  d.spatialQuality = 512;
  d.width = int16_t(f.width);
  d.height = int16_t(f.height);
  d.hRes = d.vRes = 72 * kFixed1;
  d.dataSize = 0;
  d.frameCount = 1;
  // A null name leaves the length byte zero; a 40-character name is stored as 31.
  if (f.name) {
    const uint8_t n = f.name[0] > 31 ? 31 : f.name[0];
    d.name[0] = n;
    std::memcpy(d.name + 1, f.name + 1, n);
  }
  d.depth = f.depth;
  d.clutID = -1;
  // The record's fields fill its first 86 bytes (the struct rounds up).
  static_assert(offsetof(HostImageDescription, clutID) + 2 == kImageDescriptionFixedSize);
  std::memcpy(out, &d, kImageDescriptionFixedSize);
}
