// The H.264 payload module on its own: crafted frames for every rule of
// the rewrite (single NAL units, STAP-A bounds, FU-A checks and their
// progress), truncation at every byte, the format parameters and the
// parameter-set caps, and the decoder configuration record.

#include "rtp/reassemblers/h264_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns the bytes of one crafted packet. Rewrite only takes pointers into them, so the frame has to
// outlive the call.
struct Pk {
  uint16_t seq;
  Bytes data;
  // The shared default keeps a case's packets in one timestamp. A case gives a third value, such
  // as 2000, only to break a unit apart.
  int64_t time = 1000;
};

// The size counts the header byte, so Nal(0x65, 300) is a header and 299 filler bytes, and size 0
// gives an empty unit with no header at all.
Bytes Nal(uint8_t header, size_t size) {
  Bytes b(size, 0xAB);
  if (size) b[0] = header;
  return b;
}
// Puts a 16-bit big-endian size before each unit. Units of 10 and 4 bytes make 1 + 2 + 10 + 2 + 4
// = 19 bytes. A unit above 65535 bytes would get a cut size.
Bytes StapA(const std::vector<Bytes>& units) {
  Bytes b = {0x78};  // NRI 3, type 24
  for (const Bytes& u : units) {
    b.push_back(uint8_t(u.size() >> 8));
    b.push_back(uint8_t(u.size()));
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}
// A fragment of `size` bytes in all (2 header bytes + size - 2 payload).
Bytes Fu(bool start, bool end, uint8_t type, size_t size, uint8_t nri = 0x60) {
  // The size must be at least 2, because both header bytes are written without a check. Shorter
  // fragments are spelled out as raw bytes in the tests.
  Bytes b(size, 0x11);
  b[0] = uint8_t(nri | 28);
  // A start fragment of type 5 gets 0x85, an end fragment 0x45, and one that is both 0xC5.
  b[1] = uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
  return b;
}

// After an error only err and stats are filled in; the units, headers and bytes stay empty.
struct Rewritten {
  LMSErr err = 0;
  std::vector<size_t> units;  // sizes of the NAL units written
  std::vector<uint8_t> headers;
  Bytes bytes;
  H264RewriteStats stats{};
};

// Runs the rewrite twice, first to learn the size and then to write, and splits the output back
// into its units. Every call therefore also checks that both passes agree.
Rewritten Rewrite(const std::vector<Pk>& frame) {
  std::vector<H264Packet> views;
  // The loop variable is a reference so that the view points into the caller's frame. A copy would
  // be gone before the rewrite reads it.
  for (const Pk& p : frame) views.push_back(H264Packet{p.data.data(), uint32_t(p.data.size()), p.seq, p.time});
  Rewritten out;
  ByteWriter count;
  out.err = H264_RewriteFrame(views.data(), views.size(), &count, &out.stats);
  if (out.err) return out;
  // The buffer has exactly the counted size, so a writing pass that needs even one byte more runs
  // out of room and returns an error.
  out.bytes.resize(count.size());
  ByteWriter w(out.bytes.data(), out.bytes.size());
  H264RewriteStats again{};
  EXPECT_EQ(H264_RewriteFrame(views.data(), views.size(), &w, &again), kErrNone);
  EXPECT_EQ(w.size(), count.size()) << "the counting pass and the writing pass agree";
  EXPECT_TRUE(H264_ForEachUnit(out.bytes.data(), out.bytes.size(), [&](const uint8_t* nal, size_t n) {
    out.units.push_back(n);
    // A unit of length 0 has no first byte to read, so its header is recorded as 0.
    out.headers.push_back(n ? nal[0] : 0);
  }));
  return out;
}

TEST(H264Payload, FrameRewriteTable) {
  struct Case {
    const char* name;
    std::vector<Pk> frame;
    LMSErr err;
    std::vector<size_t> units;
  };
  // The expected sizes leave out the 4-byte length before each unit. A fragment loses its 2 header
  // bytes, and the unit gains one rebuilt header: 498 + 498 + 298 + 1 = 1295 for the three
  // fragments of 500, 500 and 300, and 48 + 48 + 1 = 97 where a second start replaces the first.
  const std::vector<Case> cases = {
      {"single NAL units", {{1, Nal(0x65, 300)}, {2, Nal(0x41, 20)}}, 0, {300, 20}},
      {"STAP-A with an SPS of 10 and a PPS of 4", {{1, StapA({Nal(0x67, 10), Nal(0x68, 4)})}}, 0, {10, 4}},
      {"FU-A 100 (start), 101, 102 (end) of 500, 500, 300",
       {{100, Fu(true, false, 5, 500)}, {101, Fu(false, false, 5, 500)}, {102, Fu(false, true, 5, 300)}}, 0, {1295}},
      {"101 lost: nothing of them, the frame's other units stay",
       {{99, Nal(0x06, 7)}, {100, Fu(true, false, 5, 500)}, {102, Fu(false, true, 5, 300)}, {103, Nal(0x41, 9)}}, 0,
       {7, 9}},
      {"no start flag", {{100, Fu(false, false, 5, 50)}, {101, Fu(false, true, 5, 50)}, {102, Nal(0x41, 3)}}, 0, {3}},
      {"a start after an unfinished unit begins a new one",
       {{100, Fu(true, false, 5, 50)}, {101, Fu(true, false, 5, 50)}, {102, Fu(false, true, 5, 50)}}, 0, {97}},
      {"another timestamp ends the unit",
       {{100, Fu(true, false, 5, 50)}, {101, Fu(false, true, 5, 50), 2000}}, 0, {}},
      {"another NAL type ends the unit", {{100, Fu(true, false, 5, 50)}, {101, Fu(false, true, 1, 50)}}, 0, {}},
      {"a fragment shorter than its header", {{100, Fu(true, false, 5, 50)}, {101, Bytes{0x7C}}}, 0, {}},
      {"a lone short fragment", {{100, Bytes{0x7C}}, {101, Nal(0x41, 4)}}, 0, {4}},
      {"a unit without an end fragment", {{100, Fu(true, false, 5, 50)}, {101, Fu(false, false, 5, 50)}}, 0, {}},
      {"start and end in one fragment", {{100, Fu(true, true, 1, 10)}}, 0, {9}},
      {"a STAP-A unit of size 0 is skipped", {{1, StapA({Bytes{}, Nal(0x67, 10), Bytes{}})}}, 0, {10}},
      {"a STAP-A unit past its packet", {{1, Bytes{0x78, 0x00, 0x09, 0x67, 0x01}}}, kErrStreamBadData, {}},
      {"a STAP-A with one trailing byte", {{1, Bytes{0x78, 0x00, 0x01, 0x67, 0x05}}}, 0, {1}},
      {"interleaved type 25", {{1, Nal(0x19, 10)}}, kErrStreamBadData, {}},
      {"FU-B (29)", {{1, Nal(0x1D, 10)}}, kErrStreamBadData, {}},
      {"types 0, 30 and 31 are ignored", {{1, Nal(0x00, 5)}, {2, Nal(0x1E, 5)}, {3, Nal(0x1F, 5)}, {4, Nal(0x41, 2)}}, 0,
       {2}},
      {"empty packets are skipped", {{1, Bytes{}}, {2, Nal(0x41, 2)}}, 0, {2}},
      {"an empty frame", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rewritten r = Rewrite(c.frame);
    EXPECT_EQ(r.err, c.err);
    // Rewrite returns before it collects units when the frame fails, so sizes are compared only
    // for frames that are expected to pass.
    if (c.err == 0) {
      EXPECT_EQ(r.units, c.units);
    }
  }
  // The written bytes themselves: the STAP-A of the example is 22 bytes,
  // and the FU-A unit has the header rebuilt from the indicator's NRI and
  // the FU header's type, the forbidden bit clear.
  EXPECT_EQ(Rewrite({{1, StapA({Nal(0x67, 10), Nal(0x68, 4)})}}).bytes.size(), 22u);
  // With 0xC0 the indicator is 0xDC, which has the forbidden bit set. Keeping only its NRI bits
  // gives 0x40, and type 5 from the second byte makes 0x45.
  const Rewritten fu = Rewrite({{100, Fu(true, false, 5, 500, 0xC0)}, {101, Fu(false, true, 5, 300, 0xC0)}});
  ASSERT_EQ(fu.units.size(), 1u);
  EXPECT_EQ(fu.headers[0], 0x45) << "forbidden bit 0, NRI 2 of the indicator kept, type 5";
  // The length is big-endian and covers the rebuilt header: 498 + 298 + 1 = 797, which is 0x031D.
  EXPECT_EQ(Bytes(fu.bytes.begin(), fu.bytes.begin() + 4), (Bytes{0, 0, 3, 0x1D}));
}

TEST(H264Payload, FragmentScansAlwaysMoveOn) {
  // A long run of fragments that never end, and a mix of every kind: the
  // rewrite finishes and writes nothing for them.
  std::vector<Pk> frame;
  // Sequence numbers run on without a gap and the time is the same throughout, so only the new
  // start at every seventh packet interrupts a unit. Sizes go from 3 to 7 bytes, so each fragment
  // has some payload.
  for (uint16_t s = 0; s < 3000; ++s) frame.push_back({s, Fu(s % 7 == 0, false, 5, 3 + s % 5)});
  const Rewritten r = Rewrite(frame);
  EXPECT_EQ(r.err, 0);
  EXPECT_TRUE(r.units.empty());
  // Each fragment is counted once, whether a new start cut its unit short or the frame ended
  // first.
  EXPECT_EQ(r.stats.droppedFragments, 3000u);
}

TEST(H264Payload, TruncationAtEveryByteIsRefusedOrBounded) {
  const Bytes stap = StapA({Nal(0x67, 10), Nal(0x68, 4), Nal(0x06, 30)});
  // The packet is 51 bytes long. A cut may fail the frame or leave its first units whole, so the
  // error is not checked, only that no more bytes come out than went in. A cut after 13 bytes
  // still holds the unit of 10.
  for (size_t n = 0; n <= stap.size(); ++n) {
    Bytes cut(stap.begin(), stap.begin() + long(n));  // exact size: ASan sees any read past it
    const Rewritten r = Rewrite({{1, cut}});
    size_t total = 0;
    for (size_t u : r.units) total += u;
    EXPECT_LE(total, n);
  }
  const Bytes fu = Fu(true, true, 5, 40);
  // Two bytes are enough for a unit: start and end are both set, so the rebuilt header alone is
  // written. With 0 or 1 byte the packet is skipped without an error.
  for (size_t n = 0; n <= fu.size(); ++n) {
    Bytes cut(fu.begin(), fu.begin() + long(n));
    const Rewritten r = Rewrite({{1, cut}});
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.units.size(), n >= 2 ? 1u : 0u);
  }
}

TEST(H264Payload, WriterOutOfRoomFailsTheFrame) {
  const Bytes nal = Nal(0x41, 50);
  const H264Packet p{nal.data(), uint32_t(nal.size()), 1, 0};
  // The unit needs 4 length bytes and 50 of its own, 54 in all, so this buffer is one byte short.
  Bytes room(53);
  ByteWriter w(room.data(), room.size());
  EXPECT_EQ(H264_RewriteFrame(&p, 1, &w, nullptr), kErrStreamBadData);
}

// Gives each case sets that were cleared, so the counts it compares start from zero.
std::unique_ptr<H264ParameterSets> NewSets() {
  auto s = std::make_unique<H264ParameterSets>();
  H264ParameterSets_Clear(s.get());
  return s;
}

TEST(H264Payload, FormatParameters) {
  struct Case {
    const char* name;
    std::string fmtp;
    LMSErr err;
    uint32_t sps, pps;
    uint8_t profile[3];
    bool sprop;
  };
  // Sets and profile can come from different parameters: profile-level-id gives the three bytes
  // directly, and without it they are taken from the sequence set. With neither, the bytes are
  // zero, as in the row with nothing but the mode.
  const std::vector<Case> cases = {
      {"GStreamer", "packetization-mode=1;sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,aM48gA==;"
                    "profile-level-id=42c00d;level-asymmetry-allowed=1",
       0, 1, 1, {0x42, 0xC0, 0x0D}, true},
      {"ffmpeg with a global header",
       "packetization-mode=1; sprop-parameter-sets=Z2QADKzZQUH7ARAAAAMAEAAAAwHg8UKZYA==,aOvjyyLA; "
       "profile-level-id=64000C",
       0, 1, 1, {0x64, 0x00, 0x0C}, true},
      {"ffmpeg live: nothing but the mode", "packetization-mode=1", 0, 0, 0, {0, 0, 0}, false},
      {"profile-level-id 42e01e", "profile-level-id=42e01e", 0, 0, 0, {0x42, 0xE0, 0x1E}, false},
      {"profile bytes from the SPS without profile-level-id",
       "sprop-parameter-sets=Z2QADKzZQUH7ARAAAAMAEAAAAwHg8UKZYA==,aOvjyyLA", 0, 1, 1, {0x64, 0x00, 0x0C}, true},
      {"a profile-level-id too short", "profile-level-id=42e0", kErrStreamBadData, 0, 0, {0, 0, 0}, false},
      {"a profile-level-id not in hexadecimal", "profile-level-id=42g01e", kErrStreamBadData, 0, 0, {0, 0, 0}, false},
      {"an SEI among the parameter sets", "sprop-parameter-sets=Z0LADdoFB+wF,BgUB,aM48gA==", kErrStreamBadData, 0, 0,
       {0, 0, 0}, false},
      {"empty pieces are skipped", "sprop-parameter-sets=,Z0LADdoF,,aM48gA==", 0, 1, 1, {0x42, 0xC0, 0x0D}, true},
      {"a piece starting with a space ends the value", "sprop-parameter-sets=Z0LADdoF, aM48gA==", 0, 1, 0, {0x42, 0xC0, 0x0D}, true},
      {"interleaved mode refused", "packetization-mode=2;profile-level-id=42e01e", kErrStreamNotImplemented, 0, 0,
       {0x42, 0xE0, 0x1E}, false},
      {"names ignore case", "PROFILE-LEVEL-ID=42e01e;Packetization-Mode=2", kErrStreamNotImplemented, 0, 0, {0, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sets = NewSets();
    H264Config config{};
    EXPECT_EQ(H264_ReadFormatParameters(c.fmtp.data(), uint32_t(c.fmtp.size()), &config, sets.get()), c.err);
    // Rows that expect an error are checked for the error code alone; their counts and profile
    // bytes are not compared.
    if (c.err) continue;
    EXPECT_EQ(sets->spsCount, c.sps);
    EXPECT_EQ(sets->ppsCount, c.pps);
    EXPECT_EQ(config.haveSprop, c.sprop);
    uint8_t profile[3];
    H264_ProfileBytes(config, *sets, profile);
    EXPECT_EQ(Bytes(profile, profile + 3), Bytes(c.profile, c.profile + 3));
  }
}

TEST(H264Payload, ParameterSetCapsAndTheRecord) {
  auto sets = NewSets();
  Bytes sps = Nal(0x67, 20);
  // Byte 1 changes on each round, so the cap is reached with sets that all differ.
  for (uint32_t i = 0; i < kH264MaxSequenceSets; ++i) {
    sps[1] = uint8_t(i);
    ASSERT_EQ(H264ParameterSets_Add(sets.get(), sps.data(), sps.size()), kErrNone);
  }
  EXPECT_EQ(H264ParameterSets_Add(sets.get(), sps.data(), sps.size()), kErrStreamBadData) << "32nd sequence set";
  // The temporary lives until the end of the whole expression, so its pointer stays valid during
  // the call.
  EXPECT_EQ(H264ParameterSets_Add(sets.get(), Nal(0x65, 9).data(), 9), kErrStreamBadData) << "not a parameter set";
  EXPECT_EQ(H264ParameterSets_Add(sets.get(), sps.data(), 0), kErrStreamBadData);
  const Bytes big = Nal(0x68, 65535);
  // This length is one more than the buffer holds, so the size has to be refused before any byte
  // is read.
  EXPECT_EQ(H264ParameterSets_Add(sets.get(), big.data(), 65536), kErrStreamBadData) << "above 16 bits";
  EXPECT_EQ(H264ParameterSets_Add(sets.get(), big.data(), big.size()), kErrStreamBadData)
      << "beyond the total of all sets";
  // The buffer still holds the last set accepted by the loop, which the refused calls after it
  // must have left in place.
  EXPECT_TRUE(H264ParameterSets_Contains(sets.get(), sps.data(), sps.size()));

  auto small = NewSets();
  ASSERT_EQ(H264ParameterSets_Add(small.get(), Nal(0x67, 10).data(), 10), kErrNone);
  ASSERT_EQ(H264ParameterSets_Add(small.get(), Nal(0x68, 4).data(), 4), kErrNone);
  const uint8_t profile[3] = {0x42, 0xE0, 0x1E};
  ByteWriter count;
  ASSERT_TRUE(H264_WriteAvcC(*small, profile, &count));
  Bytes avcC(count.size());
  ByteWriter w(avcC.data(), avcC.size());
  ASSERT_TRUE(H264_WriteAvcC(*small, profile, &w));
  // 0xFF says that lengths take 4 bytes, matching what the rewrite puts before each unit, and 0xE1
  // holds the number of sequence sets in its low five bits, here 1. That field cannot count past
  // 31, which is why a 32nd set is refused. The set's own 16-bit length follows.
  Bytes expected = {1, 0x42, 0xE0, 0x1E, 0xFF, 0xE1, 0, 10};
  const Bytes s = Nal(0x67, 10), p = Nal(0x68, 4);
  expected.insert(expected.end(), s.begin(), s.end());
  // The number of picture sets takes a whole byte, without the marker bits of the sequence count,
  // and then comes the 16-bit length 4.
  expected.insert(expected.end(), {1, 0, 4});
  expected.insert(expected.end(), p.begin(), p.end());
  EXPECT_EQ(avcC, expected);
}

TEST(H264Payload, ImageDescriptionFields) {
  uint8_t d[kImageDescriptionFixedSize];
  // A Pascal string: the first byte is the length 5, so the comparison below covers 6 bytes.
  const unsigned char name[] = "\x05H.264";
  H264_WriteImageDescription(1280, 720, name, d);
  HostImageDescription v{};
  // Copying into the structure avoids reading its fields through a byte array that may not be
  // aligned for them.
  std::memcpy(&v, d, sizeof d);
  EXPECT_EQ(v.idSize, 86);
  EXPECT_EQ(v.cType, FCC("avc1"));
  EXPECT_EQ(v.vendor, FCC("nrwl"));
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 720);
  EXPECT_EQ(v.spatialQuality, 512u);
  EXPECT_EQ(v.hRes, 72 * kFixed1);
  EXPECT_EQ(v.frameCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.name), 6), "\x05H.264");
  EXPECT_EQ(v.depth, 24);
  EXPECT_EQ(v.clutID, -1);
}

}  // namespace
