/*
 * Builds packets from an RtpSpec with BuildRtp, damages or cuts some of them, and checks what the
 * header parser accepts, rejects and reports. The first tests work on plain byte vectors. The
 * RtpBlockTest cases put the same packets into message blocks, where parsing can also trim the
 * padding, and check the metadata words a block carries beside its bytes. Malformed input has to
 * give kErrStreamBadData, and an accepted packet has to report lengths that fit within the bytes
 * given.
 */
#include "rtp/rtp_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtp/rtp_test_util.h"
#include "tests/support/host_env.h"

namespace {

using rtptest::BuildRtp;
using rtptest::RtpSpec;

// The length is 12 fixed bytes, 4 per CSRC and, when there is an extension, 4 for its own header
// plus 4 per word. The row {2, 3, 36} is 12 + 8 + 4 + 12. An extension of -1 means none, while 0
// is an extension with no words that still costs 4 bytes, so {15, 0, 76} is 12 + 60 + 4.
TEST(RtpHeader, LengthWithCsrcsAndExtension) {
  struct Row {
    uint8_t csrcs;
    int extension;
    uint32_t length;
  } rows[] = {{0, -1, 12}, {2, -1, 20}, {2, 3, 36}, {2, 1, 28}, {15, 0, 76}};
  for (const Row& r : rows) {
    RtpSpec s;
    s.csrcs = r.csrcs;
    s.extensionWords = r.extension;
    const auto p = BuildRtp(s);
    EXPECT_EQ(RTPHeaderLength(p.data()), r.length);
    RtpHeader h;
    ASSERT_EQ(RtpParseHeader(p.data(), p.size(), &h), kErrNone);
    EXPECT_EQ(h.headerLength, r.length);
    EXPECT_EQ(h.payloadLength, s.payload);
  }
}

TEST(RtpHeader, ParsesFields) {
  RtpSpec s;
  s.seq = 0xBEEF;
  s.ts = 0x01020304;
  s.ssrc = 0xCAFEF00D;
  s.pt = 97;
  s.marker = true;
  s.padding = 3;
  s.payload = 10;
  const auto p = BuildRtp(s);
  RtpHeader h;
  ASSERT_EQ(RtpParseHeader(p.data(), p.size(), &h), kErrNone);
  EXPECT_EQ(h.sequence, 0xBEEF);
  EXPECT_EQ(h.timestamp, 0x01020304u);
  EXPECT_EQ(h.ssrc, 0xCAFEF00Du);
  EXPECT_EQ(h.payloadType, 97);
  // The marker is kept as the masked bit of the second byte, so a set marker reads 0x80 and not 1.
  EXPECT_EQ(h.marker, 0x80);
  EXPECT_EQ(h.paddingLength, 3u);
  EXPECT_EQ(h.payloadLength, 10u);
  EXPECT_TRUE(RTPHeaderMarker(p.data()));
  EXPECT_EQ(RTPHeaderSequence(p.data()), 0xBEEF);
}

TEST(RtpHeader, RejectsMalformedPackets) {
  // Every edit starts from a valid packet of 12 header bytes and 4 payload bytes, so a rejection
  // comes from the edit alone.
  auto with = [](auto edit) {
    RtpSpec s;
    s.payload = 4;
    auto p = BuildRtp(s);
    edit(p);
    return p;
  };
  // Each row breaks one length or value rule. A CSRC count of 15 needs 72 header bytes where 16
  // exist, an extension length of 9 words needs 36 bytes where 4 follow, and a padding count of 5
  // exceeds the 4 bytes after the header. A count of 0 is refused because the count includes its
  // own byte.
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"shorter than 12", std::vector<uint8_t>(11, 0x80)},
      {"version 1", with([](auto& p) { p[0] = 0x40; })},
      {"second byte 200 (RTCP SR)", with([](auto& p) { p[1] = 200; })},
      {"second byte 204 (RTCP APP)", with([](auto& p) { p[1] = 204; })},
      {"CSRC count past the end", with([](auto& p) { p[0] = 0x80 | 15; })},
      {"extension header past the end", with([](auto& p) { p.resize(12); p[0] = 0x90; })},
      {"extension length past the end", [] { RtpSpec s; s.extensionWords = 1; s.payload = 0; auto p = BuildRtp(s); p[15] = 9; return p; }()},
      {"padding count 0", with([](auto& p) { p[0] |= 0x20; p.back() = 0; })},
      {"padding beyond the payload", with([](auto& p) { p[0] |= 0x20; p.back() = 5; })},
  };
  for (const Row& r : rows) {
    RtpHeader h;
    EXPECT_EQ(RtpParseHeader(r.bytes.data(), r.bytes.size(), &h), kErrStreamBadData) << r.name;
  }
  // 200..204 are rejected, their neighbours are not.
  for (int b : {199, 205, 72}) {
    // 72 is 200 without the marker bit. It has to pass, so the rejection looks at the whole second
    // byte and not at the seven-bit payload type.
    auto p = with([b](auto& q) { q[1] = uint8_t(b); });
    RtpHeader h;
    EXPECT_EQ(RtpParseHeader(p.data(), p.size(), &h), kErrNone) << b;
  }
}

// The full packet is 42 bytes: 12 fixed, 8 of CSRCs, 12 of extension, 6 of payload and 4 of
// padding. The cuts from 0 to 41 therefore end inside each of these parts in turn.
TEST(RtpHeader, EveryTruncationIsRejectedWithoutReadingPastTheEnd) {
  RtpSpec s;
  s.csrcs = 2;
  s.extensionWords = 2;
  s.padding = 4;
  s.payload = 6;
  const auto full = BuildRtp(s);
  RtpHeader h;
  ASSERT_EQ(RtpParseHeader(full.data(), full.size(), &h), kErrNone);
  for (size_t n = 0; n < full.size(); ++n) {
    // An exact-size heap copy so that AddressSanitizer sees any overread.
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    auto* bytes = n ? cut.data() : reinterpret_cast<uint8_t*>(&h);  // a valid pointer for length 0
    const LMSErr err = RtpParseHeader(bytes, n, &h);
    // A cut inside the payload may still parse when the last byte happens to
    // be a plausible padding count; it must never claim more than it has.
    if (err == kErrNone) EXPECT_LE(h.headerLength + h.payloadLength + h.paddingLength, n);
    else EXPECT_EQ(err, kErrStreamBadData) << n;
  }
}

TEST(RtpHeader, SharedConnectionTellsRtcpByRange) {
  // This range is wider than the 200 to 204 the header parser refuses: 199 and 205 parse as RTP
  // there, yet count as RTCP on a shared connection.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(RtpSharedConnectionIsRtcp(uint8_t(b)), b >= 192 && b <= 223) << b;
}

class RtpBlockTest : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

// Padding of 4 after a payload of 5 makes 21 bytes, and trimming leaves 17. The padding flag has
// to go with the bytes, otherwise the second parse would take the last payload byte for a padding
// count.
TEST_F(RtpBlockTest, TrimDropsPaddingAndItsFlag) {
  RtpSpec s;
  s.padding = 4;
  s.payload = 5;
  MsgBlock* b = rtptest::BlockOf(BuildRtp(s));
  RtpHeader h;
  ASSERT_EQ(RtpParseAndTrimBlock(b, &h), kErrNone);
  EXPECT_EQ(MsgBlock_Length(b), 12u + 5u);
  EXPECT_EQ(b->rptr[0] & 0x20, 0);
  ASSERT_EQ(RtpParseBlockHeader(b, &h), kErrNone);  // still a valid packet
  EXPECT_EQ(h.payloadLength, 5u);

  // A packet of nothing but padding keeps its header and an empty payload.
  RtpSpec only;
  only.payload = 0;
  only.padding = 8;
  MsgBlock* p = rtptest::BlockOf(BuildRtp(only));
  ASSERT_EQ(RtpParseAndTrimBlock(p, &h), kErrNone);
  EXPECT_EQ(h.payloadLength, 0u);
  EXPECT_EQ(MsgBlock_Length(p), 12u);
  MsgBlock_FreeChain(b);
  MsgBlock_FreeChain(p);
}

}  // namespace

namespace {

// All the setters run before the first getter, each with a different value, so two fields sharing
// storage would show up as an overwritten value.
TEST_F(RtpBlockTest, MetadataWordsKeepOneMeaningEach) {
  MsgBlock* b = MsgBlock_New(16);
  ASSERT_NE(b, nullptr);
  MsgBlock_SetRecvTime(b, 0x1122334455667788ull);
  MsgBlock_SetRtpTime(b, 1);
  MsgBlock_SetRtpSequenceWord(b, 2);
  MsgBlock_SetRtpTick(b, 3);
  MsgBlock_SetRtpArrivalPresentation(b, 4);
  MsgBlock_SetRtpReorderStamp(b, 5);
  MsgBlock_SetSender(b, 0x7F000001, 6970);
  EXPECT_EQ(MsgBlock_RecvTime(b), 0x1122334455667788ull);  // the reorder stamp is elsewhere
  EXPECT_EQ(MsgBlock_RtpTime(b), 1u);
  EXPECT_EQ(MsgBlock_RtpSequenceWord(b), 2u);
  EXPECT_EQ(MsgBlock_RtpTick(b), 3u);
  EXPECT_EQ(MsgBlock_RtpArrivalPresentation(b), 4u);
  EXPECT_EQ(MsgBlock_RtpReorderStamp(b), 5u);
  EXPECT_EQ(MsgBlock_SenderAddress(b), 0x7F000001u);
  EXPECT_EQ(MsgBlock_SenderPort(b), 6970);
  MsgBlock_FreeChain(b);
}

}  // namespace
