// Extensions of sample descriptions: big-endian atoms {size, type, data}
// after a description's fixed part, counted by the description's own size
// field (its first 32-bit word, host order). Every read stays inside both
// that size and the handle: an atom that runs past them ends the list.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/codec/atom_reader.h"
#include "platform/host/host_internal.h"

namespace lumaro {

namespace {

constexpr size_t kAtomHeader = 8;
constexpr int32_t kMaxDescriptionBytes = 1 << 20;

struct Located {
  size_t offset;  // of the atom's header
  size_t size;    // header included
};

// The fixed part and the span the description's size field claims,
// within the handle; false when the handle is not a description.
bool Bounds(Handle h, size_t fixed, size_t* end) {
  if (h == nullptr || !IsHostHandle(h)) return false;
  const size_t handleSize = HostHandleSize(h);
  if (handleSize < fixed) return false;
  int32_t declared;
  std::memcpy(&declared, *h, sizeof(declared));
  *end = std::min(handleSize, size_t(std::max<int64_t>(declared, int64_t(fixed))));
  return true;
}

std::vector<Located> Extensions(Handle h, size_t fixed, size_t end, FourCC type) {
  std::vector<Located> out;
  const auto* base = reinterpret_cast<const uint8_t*>(*h);
  lmscodec::AtomWalker w(base + fixed, end - fixed);
  lmscodec::AtomView a;
  while (w.Next(&a))
    if (a.type == type) out.push_back(Located{size_t(a.data - base) - kAtomHeader, a.size + kAtomHeader});
  return out;
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Appends {size, type, extension's bytes} at the end the size field
// claims (anything after it is dropped) and counts it in the size field.
LMSErr AddExtension(Handle h, size_t fixed, Handle extension, FourCC type) {
  size_t end;
  if (!Bounds(h, fixed, &end)) return kErrParam;
  if (extension == nullptr || !IsHostHandle(extension)) return kErrParam;
  const size_t n = HostHandleSize(extension);
  if (end + kAtomHeader + n > size_t(kMaxDescriptionBytes)) return kErrParam;
  const size_t total = end + kAtomHeader + n;
  if (HostResizeHandle(h, total) != kErrNone) return kErrMemFull;
  auto* p = reinterpret_cast<uint8_t*>(*h) + end;
  PutBE32(p, uint32_t(kAtomHeader + n));
  PutBE32(p + 4, type);
  std::memcpy(p + kAtomHeader, *extension, n);
  const int32_t size = int32_t(total);
  std::memcpy(*h, &size, sizeof(size));
  return kErrNone;
}

Handle AsHandle(HostImageDescriptionHandle d) { return reinterpret_cast<Handle>(d); }

}  // namespace

LMSErr HostAddImageDescriptionExtension(HostImageDescriptionHandle description, Handle extension, FourCC type) {
  return AddExtension(AsHandle(description), kImageDescriptionFixedSize, extension, type);
}

LMSErr HostCountImageDescriptionExtensions(HostImageDescriptionHandle description, FourCC type, int32_t* outCount) {
  if (outCount == nullptr) return kErrParam;
  *outCount = 0;
  size_t end;
  Handle h = AsHandle(description);
  if (!Bounds(h, kImageDescriptionFixedSize, &end)) return kErrParam;
  *outCount = int32_t(Extensions(h, kImageDescriptionFixedSize, end, type).size());
  return kErrNone;
}

// A new handle with the contents of the index-th (from 1) extension of
// that type.
LMSErr HostGetImageDescriptionExtension(HostImageDescriptionHandle description, Handle* outExtension, FourCC type,
                                        int32_t index) {
  if (outExtension == nullptr) return kErrParam;
  *outExtension = nullptr;
  size_t end;
  Handle h = AsHandle(description);
  if (!Bounds(h, kImageDescriptionFixedSize, &end)) return kErrParam;
  const auto found = Extensions(h, kImageDescriptionFixedSize, end, type);
  if (index < 1 || size_t(index) > found.size()) return kErrCodecExtensionNotFound;
  const Located& e = found[size_t(index) - 1];
  *outExtension = NewHandleFromBytes(*h + e.offset + kAtomHeader, e.size - kAtomHeader);
  return *outExtension != nullptr ? kErrNone : kErrMemFull;
}

LMSErr HostRemoveImageDescriptionExtension(HostImageDescriptionHandle description, FourCC type, int32_t index) {
  size_t end;
  Handle h = AsHandle(description);
  if (!Bounds(h, kImageDescriptionFixedSize, &end)) return kErrParam;
  const auto found = Extensions(h, kImageDescriptionFixedSize, end, type);
  if (index < 1 || size_t(index) > found.size()) return kErrCodecExtensionNotFound;
  const Located& e = found[size_t(index) - 1];
  char* p = *h;
  std::memmove(p + e.offset, p + e.offset + e.size, end - e.offset - e.size);
  const int32_t size = int32_t(end - e.size);
  std::memcpy(p, &size, sizeof(size));
  HostResizeHandle(h, size_t(size));
  return kErrNone;
}

// Sound descriptions: after 36 bytes in version 0, 52 in version 1.
LMSErr HostSampleDescriptionAddExtension(Handle description, Handle extension, FourCC type) {
  if (description == nullptr || !IsHostHandle(description) || HostHandleSize(description) < sizeof(HostSoundDescription))
    return kErrParam;
  const auto* d = reinterpret_cast<const HostSoundDescription*>(*description);
  const size_t fixed = d->version >= 1 ? sizeof(HostSoundDescriptionV1) : sizeof(HostSoundDescription);
  return AddExtension(description, fixed, extension, type);
}

}  // namespace lumaro
