// libFuzzer target: the presentation-description readers over arbitrary
// container bytes. Whatever the bytes, every reader stays inside the atoms
// (AddressSanitizer checks that), and what a reader accepts is consistent
// with the whole-tree check and with the atom it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/pres_description.h"
#include "core/host_calls.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Gives the size in bytes of the first child of this type (indexes start at 1), or -1 when there
// is no such child, the container cannot be locked or the data pointer is refused. Callers
// therefore read a result of 0 or more as "present and readable".
int32_t DataSize(HostAtomContainer c, HostAtom parent, FourCC type) {
  const HostAtom a = HostAtomFindChildByIndex(c, parent, type, 1, nullptr);
  int32_t size = -1;
  Ptr p = nullptr;
  // Both early exits leave no lock held, so the unlock below pairs only with a lock that
  // succeeded.
  if (a == 0 || HostAtomLockContainer(c) != kErrNone) return -1;
  if (HostAtomGetDataPointer(c, a, &size, &p) != kErrNone) size = -1;
  HostAtomUnlockContainer(c);
  return size;
}

void ReadStream(HostAtomContainer c, HostAtom stream, bool treeChecked) {
  PresStreamHeader sh{};
  const LMSErr shErr = PresDesc_ReadStreamHeader(c, stream, &sh);
  // A missing atom may still be an error for the reader, so success is demanded only when the tree
  // passed and the atom is there.
  if (treeChecked && DataSize(c, stream, kPresStreamHeaderAtom) >= 0) Check(shErr == kErrNone);
  std::string text;
  if (PresDesc_ReadText(c, stream, kPresMediaTypeAtom, 1, 64, &text) == kErrNone) Check(text.size() <= 64);
  uint8_t pt = 0;
  std::vector<uint8_t> info;
  const LMSErr rtpErr = PresDesc_ReadRtpTransport(c, stream, &pt, &info);
  if (rtpErr == kErrNone) {
    const int32_t atomSize = DataSize(c, stream, kPresRtpTransportAtom);
    // The atom must hold at least 8 bytes besides the info: a 40-byte atom allows at most 32. The
    // signed 64-bit sum also makes an atomSize of -1 fail here instead of wrapping to a huge
    // unsigned value.
    Check(info.size() >= sizeof(NetInitInfo) && int64_t(info.size()) + 8 <= atomSize);
    Check(NetInitInfo_Check(info.data(), info.size(), kNetTypeUDP, kNetMaxNameUDP) == kErrNone);
  } else {
    // A failed read must leave no partial info behind, and in a checked tree the absence of the
    // atom is the one accepted cause.
    Check(info.empty());
    if (treeChecked) Check(DataSize(c, stream, kPresRtpTransportAtom) < 0);
  }
  for (uint8_t payload : {uint8_t(96), uint8_t(97)}) {
    HostAtom dynp = 0;
    if (PresDesc_FindDynamicPayload(c, stream, payload, &dynp) != kErrNone) continue;
    uint32_t v = 0;
    (void)PresDesc_ReadUInt32(c, dynp, kPresClockRateAtom, 1, &v);
    (void)PresDesc_ReadUInt32(c, dynp, kPresChannelsAtom, 1, &v);
    (void)PresDesc_ReadText(c, dynp, kPresNameAtom, 1, 256, &text);
    (void)PresDesc_ReadText(c, dynp, kPresFormatParamsAtom, 1, 4096, &text);
  }
}

void ReadLevel(HostAtomContainer c, HostAtom parent, bool treeChecked) {
  int32_t scale = 0;
  int64_t duration = 0;
  const LMSErr duraErr = PresDesc_ReadDuration(c, parent, &scale, &duration);
  if (treeChecked && DataSize(c, parent, kPresDurationAtom) >= 0) Check(duraErr == kErrNone);
  int32_t delay = 0;
  const LMSErr bufrErr = PresDesc_ReadBuffer(c, parent, &delay);
  // Holds even when the tree check failed: a buffer atom that was accepted is exactly 8 bytes.
  if (bufrErr == kErrNone) Check(DataSize(c, parent, kPresBufferAtom) == 8);
  PresClip clip{};
  (void)PresDesc_ReadClip(c, parent, &clip);
  std::string text;
  (void)PresDesc_ReadText(c, parent, kPresControlAtom, 1, 1024, &text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Handle h = HostHandleFromBytes(data, size);
  if (h == nullptr) return 0;
  HostAtomContainer c = reinterpret_cast<HostAtomContainer>(h);
  HostAtom pres = 0;
  if (PresDesc_FindPres(c, &pres) == kErrNone) {
    // A failed check does not stop the run. The readers still get the malformed tree, and only the
    // demands that they succeed are dropped.
    const bool treeChecked = PresDesc_Check(c, pres) == kErrNone;
    PresHeader header{};
    const LMSErr hErr = PresDesc_ReadHeader(c, pres, &header);
    if (treeChecked && DataSize(c, pres, kPresHeaderAtom) >= 0) Check(hErr == kErrNone);
    std::string url;
    (void)PresDesc_ReadText(c, pres, kPresRtspURLAtom, 1, 4096, &url);
    ReadLevel(c, pres, treeChecked);
    const int32_t streams = HostAtomCountChildrenOfType(c, pres, kPresStreamAtom);
    // The cap of 64 bounds the work per input and keeps the uint16_t cast below lossless.
    for (int32_t i = 1; i <= streams && i <= 64; ++i) {
      const HostAtom stream = HostAtomFindChildByIndex(c, pres, kPresStreamAtom, uint16_t(i), nullptr);
      if (stream == 0) continue;
      ReadLevel(c, stream, treeChecked);
      ReadStream(c, stream, treeChecked);
    }
  }
  HostFreeHandle(h);
  return 0;
}
