// The H.263+ payload format and the per-picture rebuild flow: payload
// headers, the described size, and real ffmpeg pictures packetized as RFC
// 4629 senders do, rebuilt after losses and decoded by libavcodec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/reassemblers/h263plus_payload.h"
#include "tests/rtp/reassemblers/video_test_util.h"
#include "tests/support/host_env.h"

namespace {

using videotest::Bytes;

// P is bit 0x04 of the first byte and V is 0x02. PLEN is six bits, the lowest of byte 0 and the
// top five of byte 1, so 0x04 0x20 gives 4 and 0x01 0xF8 gives 32 + 31 = 63.
TEST(H263PlusPayload, HeadersAreReadWithinThePayload) {
  struct Case {
    const char* name;
    Bytes payload;
    LMSErr result;
    bool p;
    uint8_t plen;
    uint32_t header;
    uint32_t bits;
  };
  // At least one bitstream byte must remain: PLEN 3 in five bytes uses 2 + 3 = 5 and is refused.
  // The header length counts the two fixed bytes and a VRC byte but not the extra picture header,
  // so PLEN 4 still gives 2.
  const Case cases[] = {
      {"two bytes: no bitstream", {0x04, 0x00}, kErrStreamBadData, false, 0, 0, 0},
      {"P, no extra header", {0x04, 0x00, 0x80, 0x02}, kErrNone, true, 0, 2, 2},
      {"a VRC byte is skipped", {0x02, 0x00, 0x55, 0x80}, kErrNone, false, 0, 3, 1},
      {"PLEN 4", {0x04, 0x20, 1, 2, 3, 4, 0x90, 0x00}, kErrNone, true, 4, 2, 2},
      {"PLEN past the payload", {0x00, 0x28, 1, 2, 3}, kErrStreamBadData, false, 0, 0, 0},
      {"PLEN leaving no bitstream", {0x00, 0x18, 1, 2, 3}, kErrStreamBadData, false, 0, 0, 0},
      {"PLEN 63 in a short packet", {0x01, 0xF8, 0, 0, 0, 0}, kErrStreamBadData, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H263PlusPacket v{};
    uint32_t header = 0;
    ASSERT_EQ(H263Plus_ReadPacket(c.payload.data(), uint32_t(c.payload.size()), &v, &header), c.result);
    if (c.result != kErrNone) continue;
    EXPECT_EQ(v.p, c.p);
    EXPECT_EQ(v.plen, c.plen);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(v.bitsLength, c.bits);
    // The packet points into the payload instead of holding a copy, so the payload must outlive
    // it.
    EXPECT_EQ(v.bits, c.payload.data() + c.header + c.plen);
  }
}

// Larger sizes are fitted into 352 x 288 with their shape kept and fractions dropped: 1000 x 100
// gives a height of 100 * 352 / 1000 = 35.2, so 35. The unscaled size stays as 16.16 fixed point.
TEST(H263PlusPayload, DescriptionsAreAtMostCIF) {
  struct Case {
    uint16_t w, h;
    bool clip;
    // Top, left, bottom, right. The described size is the right and bottom edges, so {10, 0, 130,
    // 160} gives a height of 130, not 130 - 10.
    int16_t rect[4];
    uint16_t dw, dh;
    uint32_t uw, uh;
  };
  const Case cases[] = {
      {176, 144, false, {}, 176, 144, 176, 144},
      {704, 576, false, {}, 352, 288, 704, 576},
      {1408, 1152, false, {}, 352, 288, 1408, 1152},
      {1000, 100, false, {}, 352, 35, 1000, 100},
      {100, 1000, false, {}, 28, 288, 100, 1000},
      {352, 288, true, {0, 0, 120, 160}, 160, 120, 160, 120},
      {352, 288, true, {10, 0, 130, 160}, 160, 130, 160, 130},
  };
  for (const Case& c : cases) {
    const H263DescribedSize d = H263Plus_DescribedSize(c.w, c.h, c.clip, c.rect);
    EXPECT_EQ(d.width, c.dw) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.dh) << c.w << "x" << c.h;
    EXPECT_EQ(uint32_t(d.unscaled[0]), c.uw << 16);
    EXPECT_EQ(uint32_t(d.unscaled[1]), c.uh << 16);
  }
}

// ---------------------------------------------------------------------------
// The flow
// ---------------------------------------------------------------------------
class Recorder final : public H263PlusOutput {
 public:
  LMSErr GetChunk(uint32_t size, int64_t time, uint8_t** data) override {
    if (refuse) return kErrMemFull;
    // The 16 bytes past the requested size are a guard: a write just past the end changes
    // buffer[capacity], which SendChunk and ReleaseChunk check.
    buffer.assign(size_t(size) + 16, 0xEE);
    capacity = size;
    chunkTime = time;
    *data = buffer.data();
    return kErrNone;
  }
  LMSErr SendChunk(uint32_t length) override {
    EXPECT_LE(length, capacity);
    EXPECT_EQ(buffer[capacity], 0xEE);
    // Copied out because the next GetChunk refills the same buffer.
    chunks.emplace_back(buffer.begin(), buffer.begin() + long(length));
    times.push_back(chunkTime);
    return kErrNone;
  }
  // The other way a granted chunk ends: given back unsent, with the same guard check. It needs an
  // earlier GetChunk that succeeded.
  void ReleaseChunk() override {
    EXPECT_EQ(buffer[capacity], 0xEE);
    ++released;
  }
  LMSErr SendLost(int64_t time) override {
    lost.push_back(time);
    return kErrNone;
  }
  void FormatChanged(uint8_t format) override { formats.push_back(format); }

  bool refuse = false;
  Bytes buffer;
  uint32_t capacity = 0;
  int64_t chunkTime = 0;
  std::vector<Bytes> chunks;
  std::vector<int64_t> times;
  std::vector<int64_t> lost;
  std::vector<uint8_t> formats;
  int released = 0;
};

struct Picture {
  std::vector<Bytes> payloads;
};

// The packets that arrived (every payload but those in `lost`), with
// sequence numbers from 100 and one time.
std::vector<H263PlusPacket> Arrived(const std::vector<Bytes>& payloads, const std::vector<size_t>& lost) {
  std::vector<H263PlusPacket> out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // A lost payload still uses up its index, so the sequence numbers show the gap: without
    // payload 2 they run 100, 101, 103.
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    H263PlusPacket v{};
    EXPECT_EQ(H263Plus_ReadPacket(payloads[i].data(), uint32_t(payloads[i].size()), &v, nullptr), kErrNone);
    v.seq = uint16_t(100 + i);
    v.time = 9000;
    out.push_back(v);
  }
  return out;
}

// `last` is the time of the last chunk sent. A lost chunk is stamped one later, so the default of
// 5000 yields 5001.
H263PlusOutcome Rebuild(H263PlusState* s, std::vector<H263PlusPacket> packets, Recorder* out, int64_t last = 5000) {
  return H263Plus_Rebuild(s, packets.data(), packets.size(), last, out);
}

// Sets the remembered source format (2 is QCIF, 3 is CIF), against which a test sees whether a
// picture's format counts as a change.
H263PlusState Primed(uint8_t format) {
  H263PlusState s{};
  H263Plus_Init(&s);
  s.rebuild.format = format;
  return s;
}

class H263PlusFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // With -g 12 the pictures 1 and 2 used below are P-pictures, and -ps makes the encoder insert
    // GOB headers, so that some packets start a GOB.
    pictures_ = videotest::EncodePictures(dir_.path(), "testsrc2=size=176x144:rate=15:duration=1",
                                         {"-g", "12", "-qscale:v", "4", "-ps", "300"});
    // A fatal failure here keeps the test body from running, so the tests can index the first
    // pictures freely.
    ASSERT_GE(pictures_.size(), 4u);
    for (const Bytes& p : pictures_) payloads_.push_back(videotest::Packetize(p, 250));
  }
  lmstest::TempDir dir_;
  std::vector<Bytes> pictures_;
  std::vector<std::vector<Bytes>> payloads_;
};

TEST_F(H263PlusFlow, WholePicturesComeOutAsTheEncoderWroteThem) {
  // Format 3 differs from the stream's QCIF, so the first picture must report 2. The same state
  // then serves the other pictures, which must not report it again.
  H263PlusState s = Primed(3);
  Recorder out;
  for (size_t i = 0; i < pictures_.size(); ++i) {
    const H263PlusOutcome o = Rebuild(&s, Arrived(payloads_[i], {}), &out);
    ASSERT_FALSE(o.toBase);
    ASSERT_EQ(o.result, 0);
  }
  ASSERT_EQ(out.chunks.size(), pictures_.size());
  for (size_t i = 0; i < pictures_.size(); ++i) EXPECT_EQ(out.chunks[i], pictures_[i]) << "picture " << i;
  EXPECT_EQ(out.formats, std::vector<uint8_t>({2}));  // QCIF, once
  EXPECT_TRUE(s.primed);
}

// Every MB of the rebuilt picture is the encoder's or the previous
// picture's, and it decodes cleanly after the lossless previous picture.
void ExpectDecodable(const std::vector<Bytes>& pictures, size_t index, const Bytes& rebuilt, int* keptFromThis) {
  // Two decoders are needed because a P-picture is decoded against its decoder's own last picture,
  // and the rebuilt one must not disturb the reference result.
  videotest::Decoder whole, damaged;
  videotest::Picture previous, expected, got;
  // Leaves picture index - 1 in `previous`, so index must be at least 1.
  for (size_t i = 0; i < index; ++i) ASSERT_TRUE(whole.Decode(pictures[i], &previous));
  ASSERT_TRUE(whole.Decode(pictures[index], &expected));
  for (size_t i = 0; i < index; ++i) ASSERT_TRUE(damaged.Decode(pictures[i]));
  ASSERT_TRUE(damaged.Decode(rebuilt, &got));
  // QCIF is 176 / 16 = 11 macroblocks wide and 144 / 16 = 9 high.
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 11; ++x) {
      const bool fromThis = videotest::SameMacroblock(got, expected, x, y);
      ASSERT_TRUE(fromThis || videotest::SameMacroblock(got, previous, x, y)) << "macroblock " << x << "," << y;
      // A macroblock that did not change between the pictures matches both and proves nothing, so
      // it is not counted.
      if (fromThis && !videotest::SameMacroblock(previous, expected, x, y)) ++*keptFromThis;
    }
  }
}

TEST_F(H263PlusFlow, EveryLostPacketOfAPPictureLeavesADecodablePicture) {
  for (size_t index : {size_t(1), size_t(2)}) {
    const std::vector<Bytes>& p = payloads_[index];
    ASSERT_GE(p.size(), 4u);
    for (size_t lost = 0; lost < p.size(); ++lost) {
      SCOPED_TRACE("picture " + std::to_string(index) + " packet " + std::to_string(lost) + " of " +
                   std::to_string(p.size()));
      H263PlusState s = Primed(2);
      s.rebuild.temporalRef = 7;
      s.rebuild.inter = true;
      Recorder out;
      const H263PlusOutcome o = Rebuild(&s, Arrived(p, {lost}), &out);
      ASSERT_FALSE(o.toBase);
      ASSERT_EQ(o.result, 0);
      if (lost == 0) {
        // The start code's packet, and no extra picture header elsewhere:
        // nothing to rebuild from.
        EXPECT_EQ(out.lost, std::vector<int64_t>({5001}));
        continue;
      }
      ASSERT_EQ(out.chunks.size(), 1u);
      EXPECT_TRUE(out.lost.empty());
      EXPECT_EQ(out.times[0], 9000);
      int kept = 0;
      ExpectDecodable(pictures_, index, out.chunks[0], &kept);
      EXPECT_GT(kept, 0);
    }
  }
}

TEST_F(H263PlusFlow, ALostPictureHeaderIsMadeFromThePreviousOneOrTheExtraHeader) {
  // Picture 1 with its first packet lost, the next packet starting a GOB.
  std::vector<Bytes> p = payloads_[1];
  // Finds a later packet with P set. Those before it are dropped too, so that the rebuild begins
  // at a GOB header.
  size_t gob = 1;
  while (gob < p.size() && (p[gob][0] & 0x04) == 0) ++gob;
  ASSERT_LT(gob, p.size());
  // P stands for two omitted zero bytes, so the bitstream starts with the start code's last 1 bit
  // and then the five bits of GN: 0x84 is 1 00001 00, GN 1.
  const unsigned gn = (p[gob][2] >> 2) & 31;
  ASSERT_GT(gn, 0u);
  std::vector<size_t> lost;
  for (size_t i = 0; i < gob; ++i) lost.push_back(i);

  // PLEN 0: no header anywhere, a lost chunk one past the last chunk time.
  {
    H263PlusState s = Primed(2);
    Recorder out;
    EXPECT_EQ(Rebuild(&s, Arrived(p, lost), &out, 41).result, 0);
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(out.lost, std::vector<int64_t>({42}));
  }
  // An extra picture header of 3 bytes: its TR; of 1 byte: TR + 1, and
  // 255 wraps to 0.
  for (uint8_t plen : {uint8_t(1), uint8_t(3)}) {
    SCOPED_TRACE("PLEN " + std::to_string(plen));
    std::vector<Bytes> q = p;
    Bytes& g = q[gob];
    g[1] = uint8_t(plen << 3);
    // The extra header goes between the two fixed bytes and the bitstream. It leaves out the
    // picture's two leading zero bytes, hence the offset of 2.
    g.insert(g.begin() + 2, pictures_[1].begin() + 2, pictures_[1].begin() + 2 + plen);
    H263PlusState s = Primed(2);
    s.rebuild.temporalRef = 255;
    s.rebuild.inter = true;
    Recorder out;
    ASSERT_EQ(Rebuild(&s, Arrived(q, lost), &out).result, 0);
    ASSERT_EQ(out.chunks.size(), 1u);
    const Bytes& c = out.chunks[0];
    // TR spans the low two bits of byte 2 and the top six of byte 3. A 1-byte header holds only
    // its top two bits, so there the previous TR is counted on: 255 + 1 wraps to 0.
    const uint8_t tr = plen == 3 ? uint8_t((pictures_[1][2] & 3) << 6 | pictures_[1][3] >> 2) : 0;
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), Bytes({0, 0, uint8_t(0x80 | tr >> 6), uint8_t((tr << 2 & 0xFC) | 2)}));
    EXPECT_EQ(s.rebuild.temporalRef, tr);
    int kept = 0;
    ExpectDecodable(pictures_, 1, c, &kept);
  }
  // PLEN 4: the frame begins 00 00, the 4 bytes, the fill of GOBs 0 to
  // GN - 1 (not coded), then the GOB packet's bitstream.
  {
    std::vector<Bytes> q = p;
    Bytes& g = q[gob];
    g[1] = 4 << 3;
    g.insert(g.begin() + 2, pictures_[1].begin() + 2, pictures_[1].begin() + 6);
    H263PlusState s = Primed(2);
    Recorder out;
    ASSERT_EQ(Rebuild(&s, Arrived(q, lost), &out).result, 0);
    ASSERT_EQ(out.chunks.size(), 1u);
    const Bytes& c = out.chunks[0];
    Bytes head = {0, 0};
    head.insert(head.end(), pictures_[1].begin() + 2, pictures_[1].begin() + 6);
    // A QCIF GOB is one row of 11 macroblocks. GN is at least 1, so m is at least 11 and m - 6
    // cannot wrap below zero.
    const size_t m = gn * 11;
    // The first six bytes end after PQUANT, so this byte holds CPM and PEI as 0 and then six COD
    // bits of 1: 0x3F. For GN 1, five bits remain, giving 0xF8.
    head.push_back(uint8_t(m >= 6 ? 0x3F : (0xFF << (6 - m)) & 0x3F));
    for (size_t i = 0; i < (m - 6) / 8; ++i) head.push_back(0xFF);
    if ((m - 6) % 8) head.push_back(uint8_t(0xFF << (8 - (m - 6) % 8)));
    // The two zero bytes that the GOB packet's P bit stands for.
    head.insert(head.end(), {0, 0});
    head.insert(head.end(), p[gob].begin() + 2, p[gob].end());
    ASSERT_GE(c.size(), head.size());
    EXPECT_EQ(Bytes(c.begin(), c.begin() + long(head.size())), head);
    int kept = 0;
    ExpectDecodable(pictures_, 1, c, &kept);
    EXPECT_GT(kept, 0);
  }
}

TEST_F(H263PlusFlow, PicturesThatCannotBeRebuiltGoToTheBase) {
  struct Case {
    const char* name;
    void (*edit)(Bytes* first);
    std::vector<uint8_t> formats;
  };
  // Payload offsets equal picture offsets here, as the two header bytes replace two zero bytes.
  // The source format is mask 0x1C of byte 4, where 0x10 is format 4; in byte 5, 0x80 is
  // arithmetic coding and 0x20 PB-frames.
  const Case cases[] = {
      {"an extended picture type (PLUSPTYPE)", [](Bytes* f) { (*f)[4] = uint8_t((*f)[4] | 0x1C); }, {}},
      {"no source format", [](Bytes* f) { (*f)[4] = uint8_t((*f)[4] & ~0x1C); }, {}},
      {"4CIF", [](Bytes* f) { (*f)[4] = uint8_t(((*f)[4] & ~0x1C) | 0x10); }, {4}},
      {"PB-frames", [](Bytes* f) { (*f)[5] = uint8_t((*f)[5] | 0x20); }, {2}},
      {"arithmetic coding", [](Bytes* f) { (*f)[5] = uint8_t((*f)[5] | 0x80); }, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> p = payloads_[0];
    c.edit(&p[0]);
    H263PlusState s = Primed(3);
    Recorder out;
    const H263PlusOutcome o = Rebuild(&s, Arrived(p, {}), &out);
    EXPECT_TRUE(o.toBase);
    // The base is to deliver this picture, so a chunk or a lost chunk sent here as well would
    // stand for it twice.
    EXPECT_TRUE(out.chunks.empty() && out.lost.empty());
    EXPECT_EQ(out.formats, c.formats);
    EXPECT_FALSE(s.primed);
  }
}

TEST_F(H263PlusFlow, WithoutAStartOrAChunkALostChunkStandsForThePicture) {
  H263PlusState s = Primed(2);
  // No packet with P set.
  std::vector<Bytes> p(payloads_[1].begin() + 1, payloads_[1].end());
  // Clearing P leaves no packet marked as a picture or GOB start, though the data is otherwise
  // intact.
  for (Bytes& b : p) b[0] = uint8_t(b[0] & ~0x04);
  Recorder out;
  EXPECT_EQ(Rebuild(&s, Arrived(p, {}), &out, 10).result, 0);
  EXPECT_EQ(out.lost, std::vector<int64_t>({11}));
  // The chunk refused.
  Recorder refusing;
  // A refused chunk is not an error for the caller: the result stays 0 and a lost chunk takes the
  // picture's place.
  refusing.refuse = true;
  EXPECT_EQ(Rebuild(&s, Arrived(payloads_[1], {}), &refusing, 20).result, 0);
  EXPECT_EQ(refusing.lost, std::vector<int64_t>({21}));
}

TEST(H263PlusFlowBounds, TinyCutRunsNeverWritePastTheFrame) {
  // An I-picture, then many runs of one short packet each, all of GOB 1
  // and each cut inside its first macroblock: every cut GOB's completion
  // writes 11 flat macroblocks, far more than the packets add to the
  // frame's size.
  std::vector<Bytes> payloads = {{0x04, 0x00, 0x80, 0x02, 0x08, 0x08, 0x26}};  // PSC, TR 0, QCIF I, an MB's start
  for (int i = 0; i < 200; ++i) payloads.push_back({0x04, 0x00, 0x84, 0x01, 0x26});
  std::vector<H263PlusPacket> packets;
  for (size_t i = 0; i < payloads.size(); ++i) {
    H263PlusPacket v{};
    ASSERT_EQ(H263Plus_ReadPacket(payloads[i].data(), uint32_t(payloads[i].size()), &v, nullptr), kErrNone);
    // Steps of 2 (10, 12, 14) leave a gap before each packet, so none continues the one before.
    v.seq = uint16_t(10 + 2 * i);  // every one a run of its own
    packets.push_back(v);
  }
  H263PlusState s = Primed(2);
  Recorder out;
  const H263PlusOutcome o = H263Plus_Rebuild(&s, packets.data(), packets.size(), 0, &out);
  EXPECT_FALSE(o.toBase);
  EXPECT_EQ(o.result, kH263Overflow);
  EXPECT_TRUE(out.chunks.empty());
  // The chunk was granted before the overflow was found, so it must be given back exactly once and
  // never sent.
  EXPECT_EQ(out.released, 1);
  EXPECT_EQ(out.buffer[out.capacity], 0xEE);
}

}  // namespace
