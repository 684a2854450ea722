/*
 * Looks up a payload number in an atom container and fills a view of its entry: numbers are copied
 * out, while texts stay pointers into the container's atom data.
 */
#include "rtp/reassemblers/payload_entry.h"

#include <cstring>

#include "core/host_calls.h"
#include "rtp/payload_map.h"

namespace {

bool ChildData(HostAtomContainer c, HostAtom parent, FourCC type, const char** data, uint32_t* size) {
  const HostAtom a = HostAtomFindChildByIndex(c, parent, type, 1, nullptr);
  int32_t n = 0;
  Ptr p = nullptr;
  // A child with zero bytes still counts as found; callers that need a minimum check the size
  // themselves.
  if (a == 0 || HostAtomGetDataPointer(c, a, &n, &p) != kErrNone || n < 0) return false;
  *data = p;
  *size = uint32_t(n);
  return true;
}

}  // namespace

bool ReadPayloadEntry(HostAtomContainer entry, uint8_t payloadType, PayloadEntryView* out) {
  *out = PayloadEntryView{};
  if (entry == nullptr) return false;
  const HostAtom d = HostAtomFindChildByID(entry, 0, kDynamicPayloadAtom, payloadType, nullptr);
  if (d == 0) return false;
  const char* data = nullptr;
  uint32_t size = 0;
  // A clock rate atom shorter than 4 bytes is ignored and leaves the rate at 0; memcpy needs no
  // alignment.
  if (ChildData(entry, d, kPayloadClockRateAtom, &data, &size) && size >= 4) std::memcpy(&out->clockRate, data, 4);
  if (ChildData(entry, d, kPayloadChannelsAtom, &data, &size) && size >= 4) std::memcpy(&out->channels, data, 4);
  if (ChildData(entry, d, kPayloadNameAtom, &data, &size)) {
    out->name = data;
    out->nameLength = size;
  }
  if (ChildData(entry, d, kPayloadFormatParamsAtom, &data, &size)) {
    out->fmtp = data;
    out->fmtpLength = size;
  }
  return true;
}
