/*
 * Sets up, copies and releases a parameter record that owns two heap blocks, its clip region and
 * its band levels. A record must go through the initialiser before any other routine here, because
 * the others free whatever non-null pointers they find in it. Disposal nulls those pointers, so
 * repeating it is harmless.
 */
#include "core/media_params.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"

LMSErr LMSInitMediaParams(MediaParams* params) {
  if (params == nullptr) return kErrParam;
  // Overwrites the owned pointers without freeing them, so a record already in use must be
  // disposed first.
  std::memset(params, 0, sizeof(*params));
  HostSetIdentityMatrix(&params->matrix);
  params->graphicsMode = uint16_t(kModeDitherCopy);
  params->opColor = HostRGBColor{0x8000, 0x8000, 0x8000};
  params->leftLevel = 256;
  params->rightLevel = 256;
  return kErrNone;
}

void MediaParams_Dispose(MediaParams* params) {
  if (params == nullptr) return;
  if (params->clip != nullptr) HostFreeRegion(params->clip);
  params->clip = nullptr;
  if (params->bandLevels != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(params->bandLevels));
  params->bandLevels = nullptr;
  params->bandLevelCount = 0;
}

LMSErr MediaParams_Copy(const MediaParams* from, MediaParams* to) {
  if (from == nullptr || to == nullptr) return kErrParam;
  if (from == to) return kErrNone;
  HostRgnHandle clip = nullptr;
  if (from->clip != nullptr) {
    clip = HostNewRegion();
    if (clip == nullptr) return kErrMemFull;
    HostCopyRegion(from->clip, clip);
  }
  int32_t* bands = nullptr;
  // A null array or a count of 0 or below becomes 0, so the copy gets null and 0 together.
  const int16_t count = from->bandLevels != nullptr && from->bandLevelCount > 0 ? from->bandLevelCount : 0;
  if (count > 0) {
    LMSErr err = kErrNone;
    bands = reinterpret_cast<int32_t*>(LMSNewPtr(uint32_t(count) * sizeof(int32_t), 0, &err));
    if (bands == nullptr) {
      if (clip != nullptr) HostFreeRegion(clip);
      MediaParams_Dispose(to);
      LMSInitMediaParams(to);
      return kErrMemFull;
    }
    std::memcpy(bands, from->bandLevels, size_t(count) * sizeof(int32_t));
  }
  // The old blocks go only once the new ones exist. The assignment also copies from's pointers,
  // which must be replaced at once, or both records would free the same blocks.
  MediaParams_Dispose(to);
  *to = *from;
  to->clip = clip;
  to->bandLevels = bands;
  to->bandLevelCount = count;
  MediaParams_EnsureMatrix(&to->matrix);
  return kErrNone;
}

LMSErr MediaParams_EnsureMatrix(HostMatrix* matrix) {
  if (matrix == nullptr) return kErrParam;
  static const HostMatrix kZero{};
  if (std::memcmp(matrix, &kZero, sizeof kZero) == 0) HostSetIdentityMatrix(matrix);
  return kErrNone;
}

LMSErr MediaParams_SetBandLevels(MediaParams* params, const void* levels) {
  if (params == nullptr) return kErrParam;
  if (params->bandLevels != nullptr) LMSDisposePtr(reinterpret_cast<Ptr>(params->bandLevels));
  params->bandLevels = nullptr;
  params->bandLevelCount = 0;
  if (levels == nullptr) return kErrNone;
  int16_t count = 0;
  std::memcpy(&count, levels, sizeof count);
  if (count <= 0) return kErrNone;
  LMSErr err = kErrNone;
  auto* bands = reinterpret_cast<int32_t*>(LMSNewPtr(uint32_t(count) * sizeof(int32_t), 0, &err));
  if (bands == nullptr) return kErrMemFull;
  // The values start at byte 2, perhaps unaligned, hence memcpy; a count of 3 reads 14 bytes in
  // all.
  std::memcpy(bands, static_cast<const uint8_t*>(levels) + sizeof count, size_t(count) * sizeof(int32_t));
  params->bandLevels = bands;
  params->bandLevelCount = count;
  return kErrNone;
}
