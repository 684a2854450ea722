// libFuzzer target: the RTP header parse and the RTCP compound walk over
// arbitrary bytes. Every parse must stay inside the input (AddressSanitizer
// checks that) and whatever it reports must lie inside the input too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/rtp_header.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Reader : RtcpVisitor {
  const uint8_t* begin;
  const uint8_t* end;
  void Inside(const RtcpPacket& p) { Check(p.data >= begin && p.data + p.length <= end && p.length >= 4); }
  bool OnSenderReport(const RtcpPacket& p, const RtcpSenderInfo& info) override {
    Inside(p);
    (void)RtcpSenderReportMiddle(info);
    for (uint32_t i = 0; i < p.count; ++i) (void)RtcpReportBlockAt(p, i);
    return true;
  }
  bool OnReceiverReport(const RtcpPacket& p, uint32_t) override {
    Inside(p);
    for (uint32_t i = 0; i < p.count; ++i) (void)RtcpReportBlockAt(p, i);
    return true;
  }
  bool OnSdes(const RtcpPacket& p) override {
    Inside(p);
    RtcpSdesInfo info;
    RtcpParseSdesFirstChunk(p, &info);
    return true;
  }
  bool OnBye(const RtcpPacket& p) override {
    Inside(p);
    for (uint32_t i = 0; i < p.count; ++i) (void)RtcpByeSsrcAt(p, i);
    return true;
  }
  bool OnApp(const RtcpPacket& p, uint32_t, uint32_t) override {
    Inside(p);
    uint32_t v;
    RtcpParseLmsiAckTimeout(p, &v);
    RtcpParseLmssViewers(p, &v);
    return true;
  }
  bool OnOther(const RtcpPacket& p) override {
    Inside(p);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that one byte past the end is outside the heap block.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  RtpHeader h;
  if (p && RtpParseHeader(p, size, &h) == kErrNone) {
    Check(size_t(h.headerLength) + h.payloadLength + h.paddingLength == size);
    Check(RTPHeaderLength(p) == h.headerLength);
  }
  Reader reader;
  reader.begin = p;
  reader.end = p + size;
  RtcpWalk(p, size, reader);
  return 0;
}
