// The H.264 reassembler sizes pictures only with the decompressor of its
// own maker: another maker's, registered in front of the host's, is not
// taken, and without the maker's own there is no description. (A file of
// its own: the registration stays for the rest of the process.)

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/host/host_codec_components.h"
#include "rtp/reassemblers/h264_reassembler.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

ComponentResult OtherDecompressor(ComponentParameters* p, void*) {
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(ComponentParamSlots(p)[0]), nullptr);
    return 0;
  }
  if (p->what == kComponentGetPropertySelect) {
    *reinterpret_cast<uint32_t*>(ComponentParamSlots(p)[4]) = 64;
    return 0;
  }
  return 0;
}

TEST(H264DecompressorChoice, AnotherMakersDecompressorIsNotTaken) {
  rssmtest::Rig rig(kH264RssmSubType, FCC("vide"));
  ASSERT_EQ(PayloadMapAddMapping(rig.map, 96, "H264", 90000, 0,
                                 "sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,aM48gA=="),
            0);
  const ComponentDescription d{kImageDecompressorType, kH264DecompressorSubType, FCC("othr"), 0, 0};
  lmstest::Host().RegisterComponentFirst(&d, &OtherDecompressor, "another decompressor", 1);
  ASSERT_EQ(rig.Initialise(96), 0);
  RTPRssmReadyMessage m{};
  for (const auto& msg : rssmtest::S().messages)
    if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
  EXPECT_EQ(m.result, kErrStreamNotImplemented);
  EXPECT_EQ(m.handler, 0u);
}

}  // namespace
