/*
 * Walks a run of size-prefixed atoms and gathers the known types into one struct, where a flag
 * once set stays set and a later atom of the same type can overwrite an earlier value.
 */
#include "inet/dataref_extensions.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

void ParseDataRefExtensions(const uint8_t* bytes, size_t length, FourCC onlyType, DataRefExtensions* out) {
  std::memset(out, 0, sizeof *out);
  if (bytes == nullptr) return;
  size_t at = 0;
  // Each size is checked against the bytes left before it is added, so at never passes length and
  // this unsigned difference cannot wrap.
  while (length - at > 8) {
    const uint32_t size = Get32(bytes + at);
    const FourCC type = Get32(bytes + at + 4);
    if (size < 8 || size > length - at) return;
    const uint8_t* payload = bytes + at + 8;
    const size_t payloadSize = size - 8;
    at += size;
    if (onlyType != 0 && type != onlyType) continue;
    switch (type) {
      case kDataRefExtCache:
        if (payloadSize >= 4 && (Get32(payload) & 1)) out->notPersistent = true;
        break;
      case kDataRefExtChoke: {
        if (payloadSize < 4) break;
        const uint32_t flags = Get32(payload);
        // With both bits set the hint wins and no rate is read.
        if (flags & kDataRefChokeUseHint) {
          out->chokeFlags = flags;
          out->chokeSet = true;
        } else if ((flags & kDataRefChokeUseRate) && size >= 16) {
          out->chokeRate = Get32(payload + 4);
          out->chokeFlags = flags;
          out->chokeSet = true;
        }
        break;
      }
      case kDataRefExtMIME: {
        if (payloadSize < 1) break;
        // A length byte of 20 in an 11-byte payload copies 10 bytes.
        const size_t n = std::min<size_t>(payload[0], payloadSize - 1);
        out->mime[0] = uint8_t(n);
        std::memcpy(out->mime + 1, payload + 1, n);
        out->mimeSet = true;
        break;
      }
      default: break;
    }
  }
}
