// libFuzzer target: the SDP importer over arbitrary text. The first byte
// picks the import flags; the rest is the description. Whatever the text,
// the importer stays inside it (AddressSanitizer checks that), and a
// description it accepts holds together: the tree passes the description
// check, there are at most kSDPMaxStreams streams, every stream has its
// media type, a control and a transport whose sizes agree, and every
// number written lies in its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/pres_description.h"
#include "control/sdp_importer.h"
#include "core/host_calls.h"
#include "net/net_records.h"

namespace {

// Aborting makes libFuzzer keep the input as a crash, and unlike assert it still works when NDEBUG
// is defined.
void Require(bool ok) {
  if (!ok) std::abort();
}

// Gives -1 for atom 0 as well as for a failed fetch, so a caller that compares the result with an
// expected size also rejects a missing atom. The data pointer is written only on success.
int32_t DataSize(HostAtomContainer c, HostAtom atom, const uint8_t** data = nullptr) {
  int32_t size = -1;
  Ptr p = nullptr;
  if (atom == 0 || HostAtomGetDataPointer(c, atom, &size, &p) != kErrNone) return -1;
  if (data != nullptr) *data = reinterpret_cast<const uint8_t*>(p);
  return size;
}

// A missing atom and one that is not exactly four bytes both read as 0, which passes the upper
// bounds in CheckLevel, so those atoms are optional there. The memcpy avoids relying on the
// alignment of the atom data.
uint32_t Word(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id) {
  const HostAtom a = HostAtomFindChildByID(c, parent, type, id, nullptr);
  const uint8_t* data = nullptr;
  if (DataSize(c, a, &data) != 4) return 0;
  uint32_t v = 0;
  std::memcpy(&v, data, 4);
  return v;
}

// Runs on the presentation and on each stream. Duration and buffer delay are optional: a failed
// read skips the check, but a value that can be read must be in range.
void CheckLevel(HostAtomContainer c, HostAtom parent) {
  int32_t scale = 0;
  int64_t duration = 0;
  if (PresDesc_ReadDuration(c, parent, &scale, &duration) == kErrNone) Require(scale == 600 && duration > 0);
  int32_t delay = 0;
  if (PresDesc_ReadBuffer(c, parent, &delay) == kErrNone) Require(delay >= 0);
  // Child indexes start at 1, and the first index without an atom ends the walk.
  for (uint16_t i = 1;; ++i) {
    uint32_t id = 0;
    const HostAtom dynp = HostAtomFindChildByIndex(c, parent, kPresDynamicPayloadAtom, i, &id);
    if (dynp == 0) break;
    // The atom's ID is the RTP payload type, a seven-bit number.
    Require(id <= 127);
    const uint32_t clock = Word(c, dynp, kPresClockRateAtom, 1);
    Require(clock <= 0x80000000u);
    Require(Word(c, dynp, kPresChannelsAtom, 1) <= 255);
  }
}

void CheckStream(HostAtomContainer c, HostAtom stream) {
  Require(HostAtomCountChildrenOfType(c, stream, kPresMediaTypeAtom) == 1);
  Require(HostAtomCountChildrenOfType(c, stream, kPresControlAtom) >= 1);
  PresStreamHeader header{};
  Require(PresDesc_ReadStreamHeader(c, stream, &header) == kErrNone);
  uint8_t pt = 0;
  std::vector<uint8_t> info;
  Require(PresDesc_ReadRtpTransport(c, stream, &pt, &info) == kErrNone);
  Require(pt <= 127 || pt == 0xFF);
  NetInitInfo record{};
  // This must come before the memcpy, which reads a whole fixed record out of the vector.
  Require(info.size() >= sizeof record);
  std::memcpy(&record, info.data(), sizeof record);
  const size_t name = record.remote.nameLength;
  Require(name <= 255 && record.head.totalSize == sizeof(NetInitInfo) + name);
  const int32_t atomSize = DataSize(c, HostAtomFindChildByIndex(c, stream, kPresRtpTransportAtom, 1, nullptr));
  // A remote name takes one byte more in the atom than totalSize counts: a name of 11 needs the
  // head, the record, 11 and 1, while an empty name adds nothing.
  Require(atomSize == int32_t(sizeof(RTPStreamTransportHead) + record.head.totalSize + (name > 0 ? 1 : 0)));
  Require(record.multicastTTL <= 255);
  CheckLevel(c, stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t flags = 0;
  if (data[0] & 1) flags |= kSDPImportFromRTSP;
  if (data[0] & 2) flags |= kSDPImportForSending;
  HostAtomContainer c = nullptr;
  if (HostNewAtomContainer(&c) != kErrNone) return 0;
  // The text has no NUL after it, so the length alone bounds it; a one-byte input gives an empty
  // description.
  const LMSErr err = SDPImporter_ParseText(reinterpret_cast<const char*>(data) + 1, size - 1, flags, c, kHostAtomRoot);
  if (err == kErrNone) {
    HostAtom pres = 0;
    Require(PresDesc_FindPres(c, &pres) == kErrNone);
    Require(PresDesc_Check(c, pres) == kErrNone);
    PresHeader header{};
    Require(PresDesc_ReadHeader(c, pres, &header) == kErrNone);
    Require(header.dataType == kPresDataTypeRtp || header.dataType == kPresDataTypeRtsp);
    const int32_t streams = HostAtomCountChildrenOfType(c, pres, kPresStreamAtom);
    Require(streams >= 0 && streams <= kSDPMaxStreams);
    CheckLevel(c, pres);
    for (int32_t i = 1; i <= streams; ++i) CheckStream(c, HostAtomFindChildByIndex(c, pres, kPresStreamAtom, uint16_t(i), nullptr));
  } else {
    // A refusal may be either of the two named codes or any negative one; another positive code
    // aborts.
    Require(err == kErrStreamBadData || err == kErrMemFull || err < 0);
  }
  HostDisposeAtomContainer(c);
  return 0;
}
