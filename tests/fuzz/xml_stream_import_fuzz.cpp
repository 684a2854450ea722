// libFuzzer target: arbitrary bytes as an XML stream description, through
// the host's XML parser and the importer's element handlers. Whatever the
// bytes, the import stays within its bounds and what it leaves is a
// well-formed description: every fixed-layout atom has its size, every
// 'rtpS' carries a checked descriptor of exactly 96 bytes plus its name,
// every 'rmap' is its name plus 19 bytes, and there are no more streams
// than a description holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/pres_description.h"
#include "control/xml_stream_parse.h"
#include "core/host_calls.h"
#include "platform/host/host_xml.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckStream(HostAtomContainer c, HostAtom stream) {
  uint8_t pt = 0;
  std::vector<uint8_t> info;
  const HostAtom rtpS = HostAtomFindChildByIndex(c, stream, kPresRtpTransportAtom, 1, nullptr);
  if (rtpS == 0) return;
  Check(PresDesc_ReadRtpTransport(c, stream, &pt, &info) == kErrNone);
  int32_t size = 0;
  Ptr p = nullptr;
  Check(HostAtomLockContainer(c) == kErrNone);
  Check(HostAtomGetDataPointer(c, rtpS, &size, &p) == kErrNone);
  HostAtomUnlockContainer(c);
  Check(size_t(size) == 8 + info.size() && info.size() >= sizeof(NetInitInfo));
}

void CheckRtpMaps(HostAtomContainer c, HostAtom parent) {
  const int32_t n = HostAtomCountChildrenOfType(c, parent, kPresRtpMapAtom);
  Check(HostAtomLockContainer(c) == kErrNone);
  for (int32_t i = 1; i <= n; ++i) {
    const HostAtom a = HostAtomFindChildByIndex(c, parent, kPresRtpMapAtom, uint16_t(i), nullptr);
    int32_t size = 0;
    Ptr p = nullptr;
    Check(a != 0 && HostAtomGetDataPointer(c, a, &size, &p) == kErrNone && size >= 19);
    Check(std::strlen(p + 16) + 19 == size_t(size) && uint8_t(p[4]) != 0xFF);
  }
  HostAtomUnlockContainer(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kFlags[] = {kXMLImportReceive, kXMLImportFromRTSP, kXMLImportSend};
  HostAtomContainer c = nullptr;
  if (HostNewAtomContainer(&c) != kErrNone) return 0;
  Handle text = HostHandleFromBytes(data, size);
  Handle ref = text != nullptr ? HostHandleFromBytes(&text, sizeof text) : nullptr;
  if (ref != nullptr) {
    const LMSErr err = XMLStreamImport_Parse(ref, kXMLDataRefHandle, kFlags[size % 3], c, kHostAtomRoot);
    const int32_t presCount = HostAtomCountChildrenOfType(c, kHostAtomRoot, kPresAtom);
    for (int32_t i = 1; i <= presCount; ++i) {
      const HostAtom pres = HostAtomFindChildByIndex(c, kHostAtomRoot, kPresAtom, uint16_t(i), nullptr);
      Check(PresDesc_Check(c, pres) == kErrNone);
      const int32_t streams = HostAtomCountChildrenOfType(c, pres, kPresStreamAtom);
      Check(streams <= int32_t(kXMLMaxStreams));
      CheckRtpMaps(c, pres);
      for (int32_t s = 1; s <= streams; ++s) {
        const HostAtom stream = HostAtomFindChildByIndex(c, pres, kPresStreamAtom, uint16_t(s), nullptr);
        CheckStream(c, stream);
        CheckRtpMaps(c, stream);
      }
    }
    (void)err;
    Check(HostHandleSize(c) <= 20 + 20 * kXMLMaxAtoms + kXMLMaxAtomBytes);
  }
  if (ref != nullptr) HostFreeHandle(ref);
  if (text != nullptr) HostFreeHandle(text);
  HostDisposeAtomContainer(c);
  return 0;
}
