// The base reassembler through a pass-through payload reassembler, fed
// crafted packets over its endpoint link, its chunks recorded at the
// stream handler it opened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/reassemblers/rssm_frames.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using rssmtest::Chunks;
using rssmtest::P;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// Neither timestamp is 0, so the time 0 that a lost chunk gets when nothing was delivered before
// it stands out in the expected strings.
constexpr uint32_t T = 1000;
constexpr uint32_t T2 = 4000;

// Expected chunks read as time:bytes, with L for a lost chunk. A lost chunk is stamped one past
// the chunk before it: after 100:A the two lost frames come out as 101:L and 102:L, not at their
// own timestamps 200 and 300.
TEST(BaseReassembler, FramesLossAndCaps) {
  struct Case {
    const char* name;
    uint32_t capabilities;
    int first;  // message 770 with this number first, -1 none
    std::vector<Pkt> packets;
    std::string chunks;
  };
  const uint32_t loss = kRssmReportLoss;
  // Without 770 the start of the first frame can't be proven, so with loss reports on 10 to 12 are
  // lost although they follow each other, while 13 and 14 follow 12 and arrive whole. In the late
  // packet row 12 is already queued when 11 comes, so "b" is left out, yet its marker closes the
  // frame as "ac".
  const std::vector<Case> cases = {
      {"one frame after 770", loss, 10, {{10, T, false, "a"}, {11, T, false, "b"}, {12, T, true, "c"}}, "1000:abc"},
      {"the first frame without 770 is lost", loss, -1,
       {{10, T, false, "a"}, {11, T, false, "b"}, {12, T, true, "c"}, {13, T2, false, "d"}, {14, T2, true, "e"}},
       "0:L 4000:de"},
      {"without loss reports an incomplete frame goes on", 0, -1, {{10, T, false, "a"}, {12, T, true, "c"}},
       "1000:ac"},
      {"a gap makes a lost chunk", loss, 10, {{10, T, false, "a"}, {12, T, true, "c"}}, "0:L"},
      {"a new timestamp ends a frame without a marker", 0, 10,
       {{10, T, false, "a"}, {11, T, false, "b"}, {12, T2, true, "c"}}, "1000:ab 4000:c"},
      {"a late packet is released, its marker still ends the frame", 0, 10,
       {{10, T, false, "a"}, {12, T, false, "c"}, {11, T, true, "b"}}, "1000:ac"},
      {"a duplicate of the tail is released", 0, 10, {{10, T, false, "a"}, {10, T, true, "a"}}, "1000:a"},
      // The lost marker of 22: 21's frame is lost, 23's too (the gap could
      // be either's), and 24 and 25 each complete in their own call.
      {"a lost marker does not cascade", loss, 20,
       {{20, 100, true, "A"}, {21, 200, false, "B"}, {23, 300, true, "C"}, {24, 400, true, "D"},
        {25, 500, true, "E"}},
       "100:A 101:L 102:L 400:D 500:E"},
      {"the cascade without loss reports", 0, 20,
       {{20, 100, true, "A"}, {21, 200, false, "B"}, {23, 300, true, "C"}, {24, 400, true, "D"}},
       "100:A 200:B 300:C 400:D"},
      {"per packet with a gap", kRssmPerPacket | loss, 5,
       {{5, 10, false, "5"}, {6, 20, false, "6"}, {8, 40, false, "8"}}, "10:5 20:6 21:L 40:8"},
      {"per packet without loss reports", kRssmPerPacket, 5, {{5, 10, false, "5"}, {8, 40, false, "8"}},
       "10:5 40:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings outlive a case, so they are reset first and filled before the rig is
    // initialised. Otherwise a row would run with the capabilities of the row before it.
    P() = {};
    P().capabilities = c.capabilities;
    Rig rig;
    ASSERT_EQ(rig.Initialise(96), 0);
    // The first number has to be known before any packet is sent, since it decides whether the
    // first frame counts as complete.
    if (c.first >= 0) rig.Control(kRssmMsgFirstSequence, uintptr_t(c.first));
    for (const Pkt& p : c.packets) rig.Send(p);
    EXPECT_EQ(Chunks(), c.chunks);
  }
}

TEST(BaseReassembler, EachFrameLeavesInTheCallOfItsMarker) {
  P() = {};
  Rig rig;
  ASSERT_EQ(rig.Initialise(96), 0);
  rig.Control(kRssmMsgFirstSequence, 20);
  const std::vector<Pkt> packets = {{20, 100, true, "A"}, {21, 200, false, "B"}, {23, 300, true, "C"},
                                    {24, 400, true, "D"}, {25, 500, true, "E"}};
  // Packet 21 has no marker, so the count stays at 1. Packet 23 brings a new timestamp, which ends
  // B, and a marker, which ends C, so two chunks leave in that one call and the count goes to 3.
  const std::vector<size_t> after = {1, 1, 3, 4, 5};
  for (size_t i = 0; i < packets.size(); ++i) {
    rig.Send(packets[i]);
    EXPECT_EQ(R().chunks.size(), after[i]) << "after packet " << packets[i].seq;
  }
}

TEST(BaseReassembler, HostilePacketsAndCaps) {
  P() = {};
  // Two bytes at the start of each payload belong to the payload format and don't reach the chunk:
  // "hdok" is delivered as "ok", and a payload of only "x" is too short to be accepted.
  P().payloadHeaderLength = 2;
  Rig rig;
  ASSERT_EQ(rig.Initialise(96), 0);
  rig.Control(kRssmMsgFirstSequence, 1);
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Three CSRCs need 12 + 3 * 4 = 24 bytes of header, so a packet cut to 20 bytes ends inside the
  // list it announces.
  std::vector<uint8_t> cut = rssmtest::RtpBytes({1, T, true, "xy", 96, 3});
  cut.resize(20);  // three CSRCs announced, one there
  std::vector<uint8_t> extension = rssmtest::RtpBytes({1, T, true, "", 96});
  // Setting the X bit makes the four bytes appended next count as an extension header. Its length
  // field of 0x0040 claims 64 * 4 = 256 bytes, and the packet ends right there.
  extension[0] |= 0x10;
  extension.insert(extension.end(), {0xBE, 0xDE, 0x00, 0x40});  // 64 words of extension that are not there
  const std::vector<Bad> bad = {
      {"shorter than the fixed header", {0x80, 0xE0, 0, 1, 0, 0}},
      {"CSRCs past the end", cut},
      {"an extension past the end", extension},
      {"no room for the payload format's header", rssmtest::RtpBytes({1, T, true, "x"})},
      {"empty", {}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(rig.Send(b.bytes, T), kErrStreamBadData);
  }
  // Each refused packet is counted exactly once, and none of them produces a chunk, not even a
  // lost one.
  EXPECT_EQ(rig.Counters().rejectedPackets, bad.size());
  EXPECT_TRUE(R().chunks.empty());
  // One timestamp that never ends: one lost chunk at the cap, memory flat,
  // and no truncated frame when its marker finally comes.
  for (uint32_t i = 0; i < 10000; ++i) rig.Send({uint16_t(2 + i), T2, false, "hd12"});
  // All 10000 packets share one timestamp, so passing the cap counts as a single dropped frame.
  // What follows with the same timestamp is released instead of starting a new frame or another
  // drop.
  EXPECT_EQ(rig.Counters().droppedFrames, 1u);
  EXPECT_LT(rig.Counters().framePackets, kRssmDefaultCaps.framePackets);
  rig.Send({uint16_t(10002), T2, true, "hdzz"});
  // 10003 directly follows the marker packet 10002 and has a new timestamp, 4001, so it shows that
  // normal delivery resumes once the dropped timestamp has ended.
  rig.Send({uint16_t(10003), T2 + 1, true, "hdok"});
  EXPECT_EQ(Chunks(), "0:L 4001:ok");
}

TEST(BaseReassembler, SampleTimesAcrossTheWrap) {
  struct Case {
    const char* name;
    uint32_t scale;
    std::vector<uint32_t> timestamps;
    std::vector<int64_t> times;
  };
  // One full turn of the 32-bit RTP timestamp. Sample times are 64-bit and keep rising across it:
  // in the first row 0xFFFFFFF0 becomes -16 and 0x10 stays 16, 32 ticks apart. In the second row
  // the start is far from the wrap, so 0x10 becomes 2^32 + 16 and the late 0xFFFFFFF8 falls back
  // below 2^32.
  const int64_t k32 = int64_t(1) << 32;
  const std::vector<Case> cases = {
      {"a start just before the wrap", 90000, {0xFFFFFFF0u, 0x10}, {0xFFFFFFF0 - k32, 0x10}},
      {"a long run across it, and a late one", 90000, {0x80000000u, 0xFFFFFFF0u, 0x10, 0xFFFFFFF8u},
       {0x80000000, 0xFFFFFFF0, k32 + 0x10, 0xFFFFFFF8}},
      {"no media time scale yet", 0, {5, 0}, {5 - k32, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P() = {};
    P().capabilities = kRssmPerPacket;
    Rig rig;
    ASSERT_EQ(rig.Initialise(96), 0);
    // Only the zero row changes the scale. The other rows run with whatever scale Initialise left,
    // so their 90000 is not passed on. The call comes after Initialise so that it isn't
    // overwritten.
    if (c.scale == 0) CallComponentSelector(rig.rssm, kRssmSetTimeScaleSelect, uint32_t(0));
    uint16_t seq = 1;
    // Sequence numbers rise by one even where a timestamp goes back, so the late timestamp is not
    // taken for a late packet and still yields a chunk.
    for (uint32_t ts : c.timestamps) rig.Send({seq++, ts, false, "x"});
    std::vector<int64_t> times;
    for (const auto& chunk : R().chunks) times.push_back(chunk.time);
    EXPECT_EQ(times, c.times);
  }
}

TEST(BaseReassembler, MessagesSegmentsAndInfo) {
  P() = {};
  P().capabilities = kRssmPerPacket;
  Rig rig;
  ASSERT_EQ(rig.Initialise(8), 0);
  // 43 {0, handler, scale} inside the 768; 45 and 47 only once ready.
  ASSERT_EQ(rig.Codes(), std::vector<uint32_t>{kRssmMsgReady});
  RTPRssmReadyMessage ready{};
  // The message is kept as raw bytes, so it is copied into a properly aligned struct before its
  // fields are read.
  std::memcpy(&ready, S().messages[0].bytes.data(), sizeof ready);
  EXPECT_EQ(ready.result, 0);
  EXPECT_NE(ready.handler, 0u);
  EXPECT_EQ(ready.mediaTimeScale, 90000u);
  ComponentInstance second = 0;
  ASSERT_EQ(RssmNewStreamHandler(rig.rssm, rssmtest::kTestMedia, nullptr, 8000, &second), 0);
  EXPECT_EQ(rig.Codes(), (std::vector<uint32_t>{kRssmMsgReady, kRssmMsgStreamHandler, kRssmMsgTimeScale}));
  EXPECT_EQ(S().messages[1].data, second);
  EXPECT_EQ(S().messages[2].data, 8000u);
  // A media time scale of 0 is refused as a parameter error.
  EXPECT_EQ(RssmNewStreamHandler(rig.rssm, rssmtest::kTestMedia, nullptr, 0, &second), kErrParam);
  // A failed replacement after the old one was closed announces no handler.
  EXPECT_NE(RssmNewStreamHandler(rig.rssm, FCC("none"), nullptr, 8000, &second), 0);
  EXPECT_EQ(S().messages.back().code, kRssmMsgStreamHandler);
  EXPECT_EQ(S().messages.back().data, 0u);
  // The failed replacement left no handler, so a working one at 90000 is opened again. The segment
  // checks below need it to record chunks and to convert to that scale.
  ASSERT_EQ(RssmNewStreamHandler(rig.rssm, rssmtest::kTestMedia, nullptr, 90000, &second), 0);

  // A segment in the presentation scale (600): its media end in the media
  // scale (90000), and one 48 for the first packet past it.
  S().messages.clear();
  // 6000 at 600 per second is 10 seconds, which is 10 * 90000 = 900000 in the media scale. Packets
  // 2 and 3 both lie past that end, yet only one report is expected.
  const RTPRssmSegment seg{0, 6000, 0, 6000, kFixed1, kRssmSegmentReportEnd};
  ASSERT_EQ(rig.SetInfo(kRssmInfoSegment, &seg), 0);
  rig.Send({1, 900000, false, "a"});
  rig.Send({2, 900001, false, "b"});
  rig.Send({3, 900002, false, "c"});
  ASSERT_EQ(rig.Codes(), std::vector<uint32_t>{kRssmMsgSegmentEnd});
  RTPRssmSegment reported{};
  std::memcpy(&reported, S().messages[0].bytes.data(), sizeof reported);
  EXPECT_EQ(reported.mediaEnd, 900000);
  ASSERT_FALSE(R().chunks.empty());
  int64_t end = R().chunks.back().timing.mediaEnd;  // the timing record is packed: copy before comparing
  EXPECT_EQ(end, 900000);
  EXPECT_EQ(R().chunks.front().flags & kSampleTimingChanged, kSampleTimingChanged);
  // INT64_MAX stands for no end and must pass through unscaled, because multiplying it by 90000 /
  // 600 would overflow.
  const RTPRssmSegment open{0, INT64_MAX, 0, INT64_MAX, kFixed1, 0};
  ASSERT_EQ(rig.SetInfo(kRssmInfoSegment, &open), 0);
  rig.Send({4, 10, false, "d"});
  end = R().chunks.back().timing.mediaEnd;
  EXPECT_EQ(end, INT64_MAX) << "an open end stays open";

  // Info keys.
  const int16_t clip[4] = {10, 20, 110, 220};
  ASSERT_EQ(rig.SetInfo(kRssmInfoClip, clip), 0);
  Fixed dims[2] = {};
  ASSERT_EQ(rig.GetInfo(kRssmInfoDimensions, dims), 0);
  // The clip is ordered top, left, bottom, right, so the width is 220 - 20 = 200 and the height
  // 110 - 10 = 100, both returned as 16.16 fixed point.
  EXPECT_EQ(dims[0], 200 << 16);
  EXPECT_EQ(dims[1], 100 << 16);
  RTPRssmPayloadTypeInfo pt{};
  ASSERT_EQ(rig.GetInfo(kRssmInfoPayloadType, &pt), 0);
  EXPECT_EQ(pt.flags, kRssmRptpStatic);
  EXPECT_EQ(pt.payloadType, 8u);
  EXPECT_EQ(rig.GetInfo(FCC("what"), &pt), kErrStreamUnsupported);
  RTPRssmTimeScaleRequest scale{nullptr, 0};
  EXPECT_EQ(rig.Control(kRssmMsgMediaTimeScale, reinterpret_cast<uintptr_t>(&scale), sizeof scale),
            kComponentSelectorNotImplemented);
  RTPRssmOp772Request op{5, 0};
  EXPECT_EQ(rig.Control(kRssmMsgOp772, reinterpret_cast<uintptr_t>(&op), sizeof op), 0);
  EXPECT_EQ(op.answer, 1u);
  EndpointInfoRequest ordering{kRssmCharOrdering, 0};
  EXPECT_EQ(rig.Control(kEndpointHasCharRequest, reinterpret_cast<uintptr_t>(&ordering), sizeof ordering), 0);
  EXPECT_EQ(ordering.value & 0xFF, 1u);
  // Reset forgets the sequence: the next frame-mode loss is not reported.
  EXPECT_EQ(rig.Control(kRssmMsgReset, 0, 0), 0);
  R().chunks.clear();
  rig.Send({50, 20, false, "e"});
  EXPECT_EQ(Chunks(), "20:e");
}

TEST(BaseReassembler, DynamicPayloadNamesAndTargetlessUse) {
  P() = {};
  Rig rig;
  ASSERT_EQ(PayloadMapAddMapping(rig.map, 96, "H264", 90000, 0, nullptr), 0);
  ASSERT_EQ(rig.Initialise(96), 0);
  RTPRssmPayloadTypeInfo pt{};
  ASSERT_EQ(rig.GetInfo(kRssmInfoPayloadType, &pt), 0);
  EXPECT_EQ(pt.flags, kRssmRptpNamed);
  EXPECT_EQ(pt.payloadType, 96u);
  ASSERT_NE(pt.encodingName, nullptr);
  EXPECT_STREQ(pt.encodingName, "H264");
  // The encoding name is handed out as memory the caller owns, so each successful query that
  // returns one needs this dispose.
  LMSDisposePtr(pt.encodingName);
  // Buffer ranges are checked against their block.
  MsgBlock* b = rssmtest::BlockOf({1, 2, 3, 4, 5, 6}, 0);
  RTPRssmBufferRange ok{b, 7, 2, 3, 0, 0, nullptr};
  EXPECT_EQ(CallComponentSelector(rig.rssm, kRssmSendStreamBufferRangeSelect, &ok), 0);
  // Offset 4 plus length 3 reaches 7 in a block of 6 bytes, so the range is refused. The first
  // range didn't hand the block over, which is why it can be used again here. This one does, and
  // the test doesn't release the block after the failure.
  RTPRssmBufferRange past{b, 8, 4, 3, 0, kRssmRangeHandOver, nullptr};
  EXPECT_EQ(CallComponentSelector(rig.rssm, kRssmSendStreamBufferRangeSelect, &past), kErrStreamBadData);
  ASSERT_EQ(R().chunks.size(), 1u);
  EXPECT_EQ(R().chunks[0].bytes, std::string("\3\4\5"));
  EXPECT_EQ(R().chunks[0].time, 7);
  SampleRecord* rec = nullptr;
  const int64_t t = 0;
  // One byte above the cap is enough for a refusal, and the record pointer must stay null so that
  // a caller has nothing to free.
  EXPECT_EQ(CallComponentSelector(rig.rssm, kRssmGetChunkSelect, uint32_t(kRssmDefaultCaps.chunkBytes + 1), &t, &rec),
            kErrStreamBadData);
  EXPECT_EQ(rec, nullptr);
}

TEST(BaseReassembler, RefusingHandlersLeaveOneOwner) {
  P() = {};
  P().capabilities = kRssmPerPacket;
  Rig rig;
  ASSERT_EQ(rig.Initialise(96), 0);
  // Busy, then an error, then an error while records wait, then room.
  R().queueAnswers = {kErrStreamHandlerBusy, kErrStreamHandlerBusy, -50, kErrStreamHandlerBusy, -36, 0, 0, 0};
  R().arrivedAnswers = {0, kSHSampleAfterEnd, -40};
  // Times rise by 160 a packet and each payload is a single distinct character, so the joined
  // string shows which packets got through and in what order.
  for (uint16_t s = 1; s <= 8; ++s) rig.Send({s, uint32_t(s * 160), false, std::string(1, char('0' + s))});
  for (uint16_t s = 9; s <= 12; ++s) rig.Send({s, uint32_t(s * 160), false, std::string(1, char('a' + s - 9))});
  // Every record is freed once: checked by the rig's pool count under ASan.
  EXPECT_FALSE(R().chunks.empty());
  std::string order;
  for (const auto& c : R().chunks) order += c.bytes;
  // Refused records may be missing, so no exact list is checked. Strictly rising times still rule
  // out a waiting record being overtaken by a newer one or delivered twice.
  for (size_t i = 1; i < R().chunks.size(); ++i) EXPECT_LT(R().chunks[i - 1].time, R().chunks[i].time) << order;
}

TEST(RssmFrames, FillAndGroupDirectly) {
  // The frame list doesn't know how packets were allocated, so each call that may discard some
  // takes this callback, which matches the new in make.
  struct Released {
    static void Drop(RTPRssmPacket* p) { delete p; }
  };
  RTPRssmFrameList list;
  RssmFrameList_Init(&list);
  // At most 3 packets and 100 bytes a frame. The first packets carry 10 bytes each, so there only
  // the packet count can trip, and the 101-byte packet later trips the byte cap alone.
  const RssmCaps caps{3, 100, 100};
  auto make = [](uint16_t seq, uint32_t ts, bool marker, size_t payload) {
    auto* p = new RTPRssmPacket{};
    const auto bytes = rssmtest::RtpBytes({seq, ts, marker, std::string(payload, 'x')});
    EXPECT_EQ(RssmFillPacket(p, bytes.data(), bytes.size(), 0, ts, 0), 0);
    return p;
  };
  // Three packets fit; a fourth of the same timestamp drops the frame, and
  // the rest of that timestamp is released up to its marker.
  for (uint16_t s = 1; s <= 3; ++s) EXPECT_EQ(RssmFrameList_Add(&list, make(s, 9, false, 10), caps, &Released::Drop).count, 0u);
  EXPECT_TRUE(RssmFrameList_Add(&list, make(4, 9, false, 10), caps, &Released::Drop).dropped);
  EXPECT_EQ(list.count, 0u);
  // Packet 5 has the marker of the dropped timestamp. It ends the discarding but gives no frame,
  // so packet 6 starts afresh.
  EXPECT_EQ(RssmFrameList_Add(&list, make(5, 9, true, 10), caps, &Released::Drop).count, 0u);
  RssmAddResult r = RssmFrameList_Add(&list, make(6, 10, true, 101), caps, &Released::Drop);
  EXPECT_TRUE(r.dropped) << "one packet over the byte cap";
  r = RssmFrameList_Add(&list, make(7, 11, true, 5), caps, &Released::Drop);
  ASSERT_EQ(r.count, 1u);
  // Dropped packets still advance the expected number: 7 follows 6, so this frame carries no loss
  // flag.
  EXPECT_EQ(r.frames[0].flags, 0u) << "the numbers went on across the drops";
  // Frames returned by Add have left the list and belong to the caller, so Clear would not free
  // them.
  RssmReleaseList(r.frames[0].head, &Released::Drop);
  RssmFrameList_Clear(&list, &Released::Drop, true);
}

}  // namespace
