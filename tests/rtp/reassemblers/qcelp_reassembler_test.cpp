// The QCELP reassembler over the real base, from crafted packets (no
// sender on this system speaks the format): interleave groups put back in
// frame order, erased slots for missing packets and frames, the placement
// of late and early packets by sequence number (across 65535), bad
// interleave octets, duplicates, the description; libavcodec's qcelp
// decoder takes every slot.

#include "rtp/reassemblers/qcelp_reassembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// Drives the reassembler for one payload type. The constructor maps that type to QCELP before
// Initialise is called with it, and a test then sends packets and looks at what was recorded in
// R() and S(). Packets must carry the same payload type as the rig, which is why tests with the
// default one send 96.
struct QcelpRig : Rig {
  explicit QcelpRig(uint8_t payloadType = 96, uint32_t clock = 8000)
      : Rig(kQcelpRssmSubType, FCC("soun")), pt(payloadType) {
    EXPECT_EQ(PayloadMapAddMapping(map, pt, "QCELP", clock, 1, nullptr), 0);
  }
  int32_t Initialise() { return Rig::Initialise(pt); }
  RTPRssmReadyMessage Ready() {
    RTPRssmReadyMessage m{};
    // Each ready message overwrites the one before, so the last one posted is returned.
    for (const auto& msg : S().messages)
      if (msg.code == kRssmMsgReady) std::memcpy(&m, msg.bytes.data(), sizeof m);
    return m;
  }
  QcelpStreamCounters Counters() {
    QcelpStreamCounters c{};
    EXPECT_EQ(GetInfo(kQcelpRssmInfoCounters, &c), 0);
    return c;
  }
  uint8_t pt;
};

// A frame of a rate whose body bytes are all the tag.
std::string Frame(uint8_t rate, char tag) {
  // The frame size counts the rate octet, so the octet replaces the first tag byte instead of
  // being put in front.
  std::string f(Qcelp_FrameBytes(rate), tag);
  f[0] = char(rate);
  return f;
}
// A packet of full-rate frames, one per tag.
std::string Full(uint8_t octet, const std::string& tags) {
  std::string p(1, char(octet));
  for (char t : tags) p += Frame(4, t);
  return p;
}
// The group size less one sits above the three index bits: Octet(3, 1) is 2 << 3 | 1 = 0x11. An
// index of the group size or more can be built too, which the error cases use.
uint8_t Octet(unsigned groupSize, unsigned index) { return uint8_t((groupSize - 1) << 3 | index); }

// "time:slots" per sample, a slot shown by its tag, an erased one as '-'
// (which must be zero after its rate octet).
std::string Samples() {
  std::string out;
  for (const auto& c : R().chunks) {
    if (!out.empty()) out += ' ';
    out += std::to_string(c.time) + ":";
    EXPECT_EQ(c.bytes.size() % kQcelpSlotBytes, 0u);
    for (size_t at = 0; at + kQcelpSlotBytes <= c.bytes.size(); at += kQcelpSlotBytes) {
      const std::string slot = c.bytes.substr(at, kQcelpSlotBytes);
      if (slot[0] == char(kQcelpErasure)) {
        out += '-';
        EXPECT_EQ(slot.substr(1), std::string(kQcelpSlotBytes - 1, '\0')) << "an erased slot is zero-filled";
      } else {
        // The tag is read from the first body byte, after the rate octet, so this suits frames
        // that have a body, such as those from Full.
        out += slot[1];
      }
    }
  }
  return out;
}

// One packet to send, with the result expected from sending it; 0 unless a case says otherwise.
struct Sent {
  uint16_t seq;
  uint32_t ts;
  std::string payload;
  int32_t result = 0;
};

TEST(QcelpReassembler, GroupsComeOutInFrameOrder) {
  struct Case {
    const char* name;
    std::vector<Sent> packets;
    std::string expected;
  };
  const uint8_t g3[] = {Octet(3, 0), Octet(3, 1), Octet(3, 2)};
  // In a group of three, a packet carries each third frame: index 0 has a, d, g, j, m and index 1
  // has b, e, h, k, n. Samples come out with as many slots as the group's first packet has frames,
  // so five slots of 160 ticks put the next sample at 800. A packet's group is found from its
  // sequence number less its index, modulo 65536: number 0 with index 2 belongs to the group
  // starting at 65534.
  const std::vector<Case> cases = {
      {"no interleaving: each packet a sample", {{1, 0, Full(0, "ab")}, {2, 320, Full(0, "cd")}}, "0:ab 320:cd"},
      {"a group of three",
       {{10, 0, Full(g3[0], "adgjm")}, {11, 160, Full(g3[1], "behkn")}, {12, 320, Full(g3[2], "cfilo")}},
       "0:abcde 800:fghij 1600:klmno"},
      {"packets of a group in any order",
       {{12, 320, Full(g3[2], "cfilo")}, {10, 0, Full(g3[0], "adgjm")}, {11, 160, Full(g3[1], "behkn")}},
       "0:abcde 800:fghij 1600:klmno"},
      {"the packet of index 1 lost: its slots erased, flushed by later groups",
       {{10, 0, Full(g3[0], "adgjm")},
        {12, 320, Full(g3[2], "cfilo")},
        {13, 2400, Full(g3[0], "A")},
        {16, 2880, Full(g3[0], "B")}},
       "0:a-cd- 800:fg-ij 1600:-lm-o"},
      {"a late packet completes the previous group",
       {{10, 0, Full(g3[0], "ad")},
        {12, 320, Full(g3[2], "cf")},
        {13, 960, Full(g3[0], "AD")},
        {11, 160, Full(g3[1], "be")}},
       "0:ab 320:cd 640:ef"},
      {"a packet far back flushes both groups",
       {{10, 0, Full(g3[0], "a")}, {13, 480, Full(g3[0], "b")}, {2, 9000, Full(0, "z")}},
       "0:a 160:- 320:- 480:b 640:- 800:- 9000:z"},
      {"sequence numbers across 65535",
       {{65534, 0, Full(g3[0], "ad")}, {65535, 160, Full(g3[1], "be")}, {0, 320, Full(g3[2], "cf")}},
       "0:ab 320:cd 640:ef"},
      {"a packet with fewer frames than the first: erased slots",
       {{20, 0, Full(Octet(2, 0), "ace")}, {21, 160, Full(Octet(2, 1), "b")}},
       "0:abc 480:-e-"},
      {"a bad interleave octet drops what the groups hold",
       {{10, 0, Full(g3[0], "a")}, {11, 160, Full(0x38, "x"), kErrStreamBadData}, {30, 5000, Full(0, "q")}},
       "5000:q"},
      {"an index beyond the group size", {{11, 160, Full(Octet(2, 3), "x"), kErrStreamBadData}}, ""},
      {"an invalid rate octet", {{1, 0, std::string("\x00\x05", 2) + std::string(34, 'x'), kErrStreamBadData}}, ""},
      {"a frame cut short", {{1, 0, std::string("\x00\x04", 2) + std::string(20, 'x'), kErrStreamBadData}}, ""},
      {"no interleave octet", {{1, 0, "", kErrStreamBadData}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps groups still waiting in one case from reaching the next.
    QcelpRig rig;
    ASSERT_EQ(rig.Initialise(), 0);
    ASSERT_EQ(rig.Ready().result, 0);
    for (const Sent& p : c.packets) EXPECT_EQ(rig.Send(Pkt{p.seq, p.ts, false, p.payload, 96}), p.result) << p.seq;
    // Read before the rig closes, so groups still waiting do not show. In the lost-packet case "A"
    // and "B" are missing from the expected text for that reason: two groups can be held at once,
    // and it took the third to push out the first.
    EXPECT_EQ(Samples(), c.expected);
  }
}

TEST(QcelpReassembler, SlotsHoldEachRateAndZeros) {
  QcelpRig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  const std::string frames =
      Frame(4, 'a') + Frame(3, 'b') + Frame(2, 'c') + Frame(1, 'd') + Frame(0, 'e') + Frame(14, 'f');
  // Interleave octet 0 means a group of one, so the six frames leave at once as a single sample of
  // six slots.
  EXPECT_EQ(rig.Send(Pkt{1, 0, false, std::string(1, '\0') + frames, 96}), 0);
  ASSERT_EQ(R().chunks.size(), 1u);
  std::string expected;
  for (uint8_t rate : {4, 3, 2, 1, 0, 14}) {
    std::string slot(kQcelpSlotBytes, '\0');
    // The number of slots built so far picks the tag, which keeps the letters in step with the
    // rates: 4 gets 'a', 3 gets 'b', and so on.
    const std::string f = Frame(rate, "abcdef"[expected.size() / kQcelpSlotBytes]);
    // Overwrites only the frame's own length and leaves the slot size unchanged, so the zeros
    // after a shorter frame remain.
    slot.replace(0, f.size(), f);
    expected += slot;
  }
  EXPECT_EQ(R().chunks[0].bytes, expected);
}

TEST(QcelpReassembler, DuplicatesAreReleasedOnce) {
  QcelpRig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  EXPECT_EQ(rig.Send(Pkt{10, 0, false, Full(Octet(2, 0), "ac"), 96}), 0);
  // Same sequence number but other contents: the first copy must win, so no 'x' may appear in the
  // samples. The repeat is counted and is not an error for the caller.
  EXPECT_EQ(rig.Send(Pkt{10, 0, false, Full(Octet(2, 0), "xx"), 96}), 0);
  EXPECT_EQ(rig.Send(Pkt{11, 160, false, Full(Octet(2, 1), "bd"), 96}), 0);
  EXPECT_EQ(Samples(), "0:ab 320:cd");
  EXPECT_EQ(rig.Counters().duplicates, 1u);
  // A group left waiting is released at Close (the rig checks the pool).
  EXPECT_EQ(rig.Send(Pkt{12, 640, false, Full(Octet(2, 0), "e"), 96}), 0);
}

TEST(QcelpReassembler, DescriptionAndTimeScale) {
  struct Case {
    uint8_t pt;
    uint32_t clock;
    uint32_t rate;
  };
  // Payload type 12 is the static QCELP assignment with a clock of 8000, so a mapped clock of
  // 16000 does not change it. A dynamic type uses the mapped clock and falls back to 8000 when
  // that is 0.
  for (const Case& c : {Case{12, 0, 8000}, Case{12, 16000, 8000}, Case{96, 0, 8000}, Case{96, 16000, 16000}}) {
    SCOPED_TRACE(std::to_string(c.pt) + " " + std::to_string(c.clock));
    QcelpRig rig(c.pt, c.clock);
    ASSERT_EQ(rig.Initialise(), 0);
    ASSERT_EQ(rig.Ready().result, 0);
    EXPECT_EQ(rig.Ready().mediaTimeScale, c.rate);
    EXPECT_EQ(rig.Send(Pkt{1, 0, false, Full(0, "a"), c.pt}), 0);
    ASSERT_EQ(R().chunks.size(), 1u);
    const std::string& d = R().chunks[0].description;
    // 52 bytes of version 1 sound description and 48 of extension atoms, which are compared
    // separately below.
    ASSERT_EQ(d.size(), 100u);
    HostSoundDescriptionV1 v{};
    std::memcpy(&v, d.data(), sizeof v);
    EXPECT_EQ(v.desc.descSize, 100);
    EXPECT_EQ(v.desc.dataFormat, FCC("Qclp"));
    EXPECT_EQ(v.desc.version, 1);
    EXPECT_EQ(v.desc.numChannels, 1);
    // The rate is 16.16 fixed point: 8000 becomes 0x1F400000.
    EXPECT_EQ(v.desc.sampleRate, c.rate << 16);
    EXPECT_EQ(v.samplesPerPacket, 160u);
    EXPECT_EQ(v.bytesPerPacket, 35u);
    EXPECT_EQ(v.bytesPerFrame, 35u);
    // The atom sizes nest: 8 for the outer header, 12 for frma, 20 for Qclp with the 12-byte Fclp
    // inside it, and 8 for the terminator make 48, or 0x30. The literal is split after each \x0c
    // because the following 'f' or 'F' is a hex digit and would be taken into the escape. The
    // explicit length keeps the embedded zeros.
    const std::string wave(
        "\0\0\0\x30wave\0\0\0\x0c"
        "frmaQclp\0\0\0\x14Qclp\0\0\0\x0c"
        "Fclp\0\0\0\0\0\0\0\x08\0\0\0\0",
        48);
    EXPECT_EQ(d.substr(52), wave);
  }
}

TEST(QcelpReassembler, LibavcodecDecodesEverySlot) {
  // Full-rate frames of random bodies, a group of three with one packet lost.
  std::mt19937 random(7);
  // The argument is ignored. The generator is captured by reference, so each call continues the
  // sequence and gives a different body, while the fixed seed makes runs repeatable.
  auto body = [&](char) {
    std::string f(kQcelpSlotBytes, '\0');
    f[0] = 4;
    for (size_t i = 1; i < f.size(); ++i) f[i] = char(random() & 0xFF);
    return f;
  };
  auto packet = [&](uint8_t octet) {
    std::string p(1, char(octet));
    for (int i = 0; i < 4; ++i) p += body('x');
    return p;
  };
  QcelpRig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  EXPECT_EQ(rig.Send(Pkt{1, 0, false, packet(Octet(3, 0)), 96}), 0);
  // Sequence number 2, index 1 of the group, is never sent, so frames 1, 4, 7 and 10 of the twelve
  // become erasures.
  EXPECT_EQ(rig.Send(Pkt{3, 320, false, packet(Octet(3, 2)), 96}), 0);
  EXPECT_EQ(rig.Send(Pkt{4, 1920, false, packet(Octet(3, 0)), 96}), 0);
  EXPECT_EQ(rig.Send(Pkt{7, 3840, false, packet(Octet(3, 0)), 96}), 0);  // flushes the first group
  // Only the first group has come out: three packets' worth of four slots each, the lost packet's
  // share included. The two later groups are still held.
  ASSERT_EQ(R().chunks.size(), 3u);
  oracle::Decoder decoder(AV_CODEC_ID_QCELP, {});
  ASSERT_TRUE(decoder.ok());
  size_t slots = 0;
  for (const auto& c : R().chunks)
    for (size_t at = 0; at < c.bytes.size(); at += kQcelpSlotBytes, ++slots)
      decoder.Decode(reinterpret_cast<const uint8_t*>(c.bytes.data() + at), kQcelpSlotBytes);
  EXPECT_EQ(slots, 12u);
  // Eight real frames and four erasures all have to produce sound, and at 160 samples a slot that
  // makes 1920, so a lost packet does not shorten the audio.
  EXPECT_EQ(decoder.soundFrames, slots) << "every slot decodes, the erased ones as erasures";
  EXPECT_EQ(decoder.samples, slots * 160);
}

}  // namespace
