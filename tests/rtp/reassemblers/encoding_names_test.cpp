// The payload map finds the reassemblers for the encoding names real
// senders announce (GStreamer's RTSP server and ffmpeg write "H264",
// "MPEG4-GENERIC", "MP4A-LATM", "MP4V-ES", "JPEG", "H263" and
// "H263-1998"), in any letter case, and for the static numbers of JPEG
// and H.263, through their public 'rsmi' records in the library's
// resource file.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "rtp/payload_map.h"
#include "rtp/reassemblers/h264_reassembler.h"
#include "rtp/reassemblers/lumaro_reassembler.h"
#include "rtp/reassemblers/mp4a_reassembler.h"
#include "tests/support/host_env.h"

namespace {

TEST(EncodingNames, ThePayloadMapFindsTheReassemblers) {
  lmstest::HostEnvironment env;
  int16_t result = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  struct Case {
    const char* name;
    FourCC subtype;
  };
  const std::vector<Case> cases = {
      {"H264", kH264RssmSubType},          {"h264", kH264RssmSubType},
      {"MPEG4-GENERIC", kMp4aRssmSubType}, {"mpeg4-generic", kMp4aRssmSubType},
      {"MP4A-LATM", kMp4aRssmSubType},     {"mp4a-latm", kMp4aRssmSubType},
      {"X-LUMARO", kLumaroRssmSubType},
      {"MP4V-ES", FCC("mp4v")},            {"mp4v-es", FCC("mp4v")},
      {"JPEG", FCC("jpeg")},               {"H263", FCC("h263")},
      {"H263-1998", FCC("h26p")},          {"h263-2000", FCC("h26p")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentInstance map = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map), 0);
    ASSERT_EQ(PayloadMapInitialize(map, 0), 0);
    ASSERT_EQ(PayloadMapAddMapping(map, 97, c.name, 90000, 0, nullptr), 0);
    Component found = 0;
    EXPECT_EQ(PayloadMapFindComponent(map, 0, 97, &found), 0);
    ComponentDescription d{};
    ASSERT_EQ(HostGetComponentDescription(found, &d), 0);
    EXPECT_EQ(d.componentType, FCC("rtpr"));
    EXPECT_EQ(d.componentSubType, c.subtype);
    HostCloseComponent(map);
  }
  // Static payload numbers, without a mapping: JPEG (26) and H.263 (34).
  for (const auto& [number, subtype] : {std::pair{uint8_t(26), FCC("jpeg")}, std::pair{uint8_t(34), FCC("h263")}}) {
    SCOPED_TRACE(int(number));
    ComponentInstance map = 0;
    ASSERT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map), 0);
    ASSERT_EQ(PayloadMapInitialize(map, 0), 0);
    Component found = 0;
    EXPECT_EQ(PayloadMapFindComponent(map, 0, number, &found), 0);
    ComponentDescription d{};
    ASSERT_EQ(HostGetComponentDescription(found, &d), 0);
    EXPECT_EQ(d.componentSubType, subtype);
    HostCloseComponent(map);
  }
}

}  // namespace
