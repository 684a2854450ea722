/*
 * Answers a statistics request by turning a component's current values into statistics entries.
 * NetWriteStatistics expands the request key into one or more entry keys, WriteOne pairs each with
 * its value, format and name string, and WriteStat builds the entry that goes to
 * LMSStatWriteEntry. The caller's listID selects the string list for names, where strings 1 to 3
 * and 5 to 7 name entries and string 4 is the identification prefix.
 */
#include "net/net_statistics.h"

#include "core/library.h"
#include "core/statistics.h"
#include "core/url_text.h"

namespace {

LMSErr WriteStat(const NetStatRequest& q, int16_t listID, FourCC tag, const void* value, int32_t size,
                 FourCC format, FourCC units, int16_t nameIndex) {
  // Length-prefixed string: byte 0 is the length, text starts at byte 1. Zero filling gives length
  // 0 when no name is looked up.
  unsigned char name[256] = {};
  if (q.flags & (kStatWriteName | kStatOverride)) LMSGetModuleIndString(name, listID, nameIndex);
  const LMSStatEntrySpec entry{.container = q.container, .parent = q.parent, .tag = tag, .value = value,
                              .valueSize = size, .format = format, .units = units, .flags = q.flags,
                              .name = reinterpret_cast<const char*>(name + 1), .nameLength = name[0],
                              .component = 0, .stringListID = 0, .stringIndex = 0};
  return LMSStatWriteEntry(&entry);
}

LMSErr WriteRate(const NetStatRequest& q, int16_t listID, FourCC tag, uint64_t bytesPerSecond, int16_t nameIndex) {
  // Must start at 0 because NetAddRateBits adds to the word; 1000 bytes per second gives 8000, and
  // large rates stop at 0xFFFFFFFF.
  uint32_t bits = 0;
  NetAddRateBits(&bits, bytesPerSecond);
  return WriteStat(q, listID, tag, &bits, 4, kStatFormatUInt32, kStatUnitsBitsPerSecond, nameIndex);
}

LMSErr WriteOne(const NetStatRequest& q, int16_t listID, const NetStatValues& v, FourCC key) {
  switch (key) {
    case kNetInfoRateTotal: return WriteRate(q, listID, key, v.inBytesPerSecond + v.outBytesPerSecond, 1);
    case kNetInfoRateIn: return WriteRate(q, listID, key, v.inBytesPerSecond, 2);
    case kNetInfoRateOut: return WriteRate(q, listID, key, v.outBytesPerSecond, 3);
    case kNetInfoIdentification:
      // The size leaves out the terminating NUL.
      return WriteStat(q, listID, key, v.identification.c_str(), int32_t(v.identification.size()),
                       kStatFormatString, 0, 5);
    case kNetInfoLocalPort: return WriteStat(q, listID, key, &v.localPort, 2, kStatFormatUInt16, 0, 6);
    case kNetInfoRemotePort: return WriteStat(q, listID, key, &v.remotePort, 2, kStatFormatUInt16, 0, 7);
    default: return kErrStreamUnsupported;
  }
}

}  // namespace

std::string NetIdentificationText(int16_t listID, const NetAddress& remote) {
  unsigned char prefix[256] = {};
  LMSGetModuleIndString(prefix, listID, 4);
  char address[kIPv4TextSize];
  FormatIPv4(NetAddress_IPv4(&remote), 0, address);
  return std::string(reinterpret_cast<const char*>(prefix + 1), prefix[0]) + address;
}

LMSErr NetWriteStatistics(const NetStatRequest* q, int16_t listID, const NetStatValues& v) {
  if (!q) return kErrParam;
  // The short form is the total rate alone, tagged 'drtt' rather than 'shrt'.
  if (q->key == FCC("shrt")) return WriteOne(*q, listID, v, kNetInfoRateTotal);
  if (q->key != FCC("all ")) return WriteOne(*q, listID, v, q->key);
  // The first failure ends the sequence, leaving entries already written in place.
  if (LMSErr e = WriteOne(*q, listID, v, kNetInfoRateTotal)) return e;
  if (v.splitRates) {
    if (LMSErr e = WriteOne(*q, listID, v, kNetInfoRateIn)) return e;
    if (LMSErr e = WriteOne(*q, listID, v, kNetInfoRateOut)) return e;
  }
  for (FourCC key : {kNetInfoIdentification, kNetInfoRemotePort, kNetInfoLocalPort})
    if (LMSErr e = WriteOne(*q, listID, v, key)) return e;
  return 0;
}
