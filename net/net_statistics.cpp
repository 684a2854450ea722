#include "net/net_statistics.h"

#include "core/library.h"
#include "core/statistics.h"

LMSErr NetWriteStat(const NetStatRequest& q, int16_t listID, FourCC tag, const void* value, int32_t size,
                    FourCC format, FourCC units, int16_t nameIndex) {
  unsigned char name[256] = {};
  if (q.flags & (kStatWriteName | kStatOverride)) LMSGetModuleIndString(name, listID, nameIndex);
  const LMSStatEntrySpec spec{.container = q.container, .parent = q.parent, .tag = tag, .value = value,
                              .valueSize = size, .format = format, .units = units, .flags = q.flags,
                              .name = reinterpret_cast<const char*>(name + 1), .nameLength = name[0],
                              .component = 0, .stringListID = 0, .stringIndex = 0};
  return LMSStatWriteEntry(&spec);
}

bool NetWriteRateStat(const NetStatRequest& q, int16_t listID, FourCC key, uint64_t in, uint64_t out,
                      LMSErr* result) {
  uint64_t bytes = 0;
  int16_t item = 0;
  if (key == kNetInfoRateTotal) {
    bytes = in + out;
    item = 1;
  } else if (key == kNetInfoRateIn) {
    bytes = in;
    item = 2;
  } else if (key == kNetInfoRateOut) {
    bytes = out;
    item = 3;
  } else {
    return false;
  }
  uint32_t bits = 0;
  NetAddRateBits(&bits, bytes);
  *result = NetWriteStat(q, listID, key, &bits, 4, FCC("ui32"), FCC("bps "), item);
  return true;
}
