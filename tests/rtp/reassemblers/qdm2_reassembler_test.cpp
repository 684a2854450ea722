// The QDM2 reassembler over the real base, from crafted packets (no
// sender or encoder exists here): groups of a header packet and data
// packets, superblocks rebuilt with their header and checksum (which
// libavcodec's qdm2 decoder verifies against the description we built),
// duplicates, empty slots, lost headers, hostile atoms, the description
// set again only when it changes, the time scale asked for in advance.

#include "rtp/reassemblers/qdm2_reassembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/reassemblers/qdm2_payload.h"
#include "tests/rtp/reassemblers/media_oracle.h"
#include "tests/rtp/reassemblers/reassembler_test_util.h"

namespace {

using handlertest::R;
using oracle::Bytes;
using rssmtest::Pkt;
using rssmtest::Rig;
using rssmtest::S;

// The braces build the string from four chars, so zero bytes are kept: BE32(300) is 00 00 01 2C. A
// plain C string would end at its first zero.
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The length byte counts itself and the type byte: an atom without data has length 2, the 28
// parameter bytes give 30. Data above 253 bytes would wrap the length.
std::string Atom(uint8_t type, const std::string& data) {
  return std::string{char(data.size() + 2), char(type)} + data;
}

// Seven big-endian words, 28 bytes, the first fixed at 1. In the tests below packet turns up as
// the size of each superblock, block as the time step between superblocks and rate as the media
// time scale.
struct Params {
  uint32_t channels = 1, rate = 22050, bitRate = 24000, block = 1024, fft = 256, packet = 300;
  std::string Bytes() const {
    return BE32(1) + BE32(channels) + BE32(rate) + BE32(bitRate) + BE32(block) + BE32(fft) + BE32(packet);
  }
};

// A header packet: group length, superblock type (when not 0), the codec
// parameters, the end atom, then sub-packets.
std::string Header(uint8_t groupLength, const Params& p = {}, uint16_t type = 0, const std::string& rest = "") {
  // The group length counts the header packet itself: Header(4) at sequence 100 makes 103 the last
  // packet of the group.
  std::string h = "\xFF" + Atom(2, std::string(1, char(groupLength)));
  // Without this atom the reassembler builds superblocks of type 4, which is why the first test
  // expects 0x84 as their opening byte.
  if (type) h += Atom(3, std::string{char(type >> 8), char(type)});
  h += Atom(4, p.Bytes()) + Atom(0, "");
  return h + rest;
}
// A sub-packet for a slot: {slot, type, size, data}.
std::string Sub(uint8_t slot, uint8_t type, const std::string& data) {
  // The size is one byte here, so data must stay below 256 bytes. Types with 0x80 set carry a
  // 16-bit size; the hostile test spells those out by hand.
  return std::string{char(slot), char(type), char(data.size())} + data;
}

struct Qdm2Rig : Rig {
  Qdm2Rig() : Rig(kQdm2RssmSubType, FCC("soun")) {}
  int32_t Initialise() { return Rig::Initialise(96); }
  // Hides Rig::Counters, which asks for the base's counters under a different key.
  Qdm2RssmCounters Counters() {
    Qdm2RssmCounters c{};
    EXPECT_EQ(GetInfo(kQdm2RssmInfoCounters, &c), 0);
    return c;
  }
  // The marker is false in every packet, so a group can end only by its length. The value returned
  // is the reassembler's own result for the packet.
  int32_t Packet(uint16_t seq, uint32_t ts, const std::string& payload) {
    return Send(Pkt{seq, ts, false, payload, 96});
  }
  // What the receive stream asks before it hands on the first packet.
  int32_t AskTimeScale(const std::string& payload, uint32_t* scale) {
    // The request only lends the block to the reassembler. It is freed below whatever the answer
    // was; otherwise the pool check in the rig's destructor would fail.
    MsgBlock* block = rssmtest::BlockOf(rssmtest::RtpBytes(Pkt{1, 0, false, payload, 96}), 0);
    // The scale starts at 0 and is copied out even when the request fails, so a test can check
    // that a refusal left it untouched.
    RTPRssmTimeScaleRequest q{block, 0};
    const int32_t result = Control(kRssmMsgMediaTimeScale, reinterpret_cast<uintptr_t>(&q), sizeof q);
    MsgBlock_FreeChain(block);
    *scale = q.timeScale;
    return result;
  }
};

// The slot bytes of a superblock after its header (and checksum).
std::string Body(const std::string& superblock, size_t header) { return superblock.substr(header); }

TEST(Qdm2Reassembler, GroupsBecomeSuperblocks) {
  Qdm2Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  uint32_t scale = 0;
  // Nothing has been sent yet, so the rate can come only from the header inside the request.
  ASSERT_EQ(rig.AskTimeScale(Header(4), &scale), 0);
  EXPECT_EQ(scale, 22050u);
  const std::string a = Sub(0, 20, "AAAA"), b = Sub(2, 21, "BB"), c = Sub(0, 22, "C");
  EXPECT_EQ(rig.Packet(99, 0, Sub(0, 20, "early")), 0) << "before a header: dropped";
  EXPECT_EQ(rig.Packet(100, 1000, Header(4)), 0);
  EXPECT_EQ(rig.Packet(101, 1000, a + b), 0);
  EXPECT_EQ(rig.Packet(102, 1000, c + a), 0) << "the same sub-packet again: taken once";
  // A later packet of the group can still add to any slot, so no superblock may go out before the
  // group's last packet.
  EXPECT_TRUE(R().chunks.empty());
  EXPECT_EQ(rig.Packet(103, 1000, ""), 0);  // the group's last packet
  ASSERT_EQ(R().chunks.size(), 3u) << "slots 0 to 2, the empty one too";
  const auto& ch = R().chunks;
  // The slot number is the position in time: at 1024 samples a superblock, slots 0, 1 and 2 start
  // at 1000, 2024 and 3048.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(ch[k].time, 1000 + int64_t(k) * 1024);
    ASSERT_EQ(ch[k].bytes.size(), 300u);
    // Frame size 300: a 3-byte header, type 4 with the 0x80 size flag, then
    // the checksum: the 16-bit sum of every byte.
    EXPECT_EQ(ch[k].bytes.substr(0, 3), std::string("\x84\x01\x2C", 3));
    // The sum is taken with the two checksum bytes at zero, since they cannot be part of their own
    // sum.
    uint32_t sum = 0;
    std::string zeroed = ch[k].bytes;
    zeroed[3] = zeroed[4] = 0;
    for (unsigned char x : zeroed) sum += x;
    EXPECT_EQ(uint8_t(ch[k].bytes[3]), uint8_t(sum >> 8));
    EXPECT_EQ(uint8_t(ch[k].bytes[4]), uint8_t(sum));
  }
  // Sub-packets lie in arrival order without their slot byte: 2 + 4 bytes for AAAA and 2 + 1 for C
  // make 9. The literal is split because a hex escape would swallow the letters A and C after it.
  const std::string slot0 = std::string(
      "\x14\x04"
      "AAAA\x16\x01"
      "C",
      9);
  EXPECT_EQ(Body(ch[0].bytes, 5).substr(0, slot0.size()), slot0);
  EXPECT_EQ(Body(ch[0].bytes, 5).substr(slot0.size()), std::string(300 - 5 - slot0.size(), '\0'));
  EXPECT_EQ(Body(ch[1].bytes, 5), std::string(295, '\0')) << "an empty slot: header only";
  EXPECT_EQ(Body(ch[2].bytes, 5).substr(0, 4), std::string("\x15\x02"
                                                           "BB",
                                                           4));
  EXPECT_EQ(rig.Counters().duplicates, 1u);
  // The next group: its header lost, its last packet (107) still emits it,
  // timed from its own packets.
  EXPECT_EQ(rig.Packet(105, 9000, Sub(1, 20, "D")), 0);
  // The group before ended at 103 with length 4, so this one is taken to cover 104 to 107. Packet
  // 106 is missing as well, and the parameters of the earlier header still apply.
  EXPECT_EQ(rig.Packet(107, 9000, ""), 0);
  ASSERT_EQ(R().chunks.size(), 5u);
  EXPECT_EQ(R().chunks[3].time, 9000) << "slot 0, empty";
  EXPECT_EQ(R().chunks[4].time, 9000 + 1024);
  EXPECT_EQ(Body(R().chunks[4].bytes, 5).substr(0, 3), std::string("\x14\x01"
                                                                   "D",
                                                                   3));
}

TEST(Qdm2Reassembler, SuperblockHeaderForms) {
  struct Case {
    const char* name;
    uint32_t frameSize;
    uint16_t type;
    std::string header;  // the header with checksum bytes left out
    // Where it is not 0 it equals the header's length, as the checksum directly follows the size
    // bytes.
    size_t checksumAt;   // 0: none
  };
  // The second size byte, with its 0x80 flag, comes in between 257 and 258: at 257 the single byte
  // holds the low eight bits, 1. Types 2 and 4 carry a checksum, type 3 does not.
  const std::vector<Case> cases = {
      {"frame size 300, type 4", 300, 4, std::string("\x84\x01\x2C", 3), 3},
      {"frame size 200, type 4", 200, 4, std::string("\x04\xC8", 2), 2},
      {"frame size 200, type 2", 200, 2, std::string("\x02\xC8", 2), 2},
      {"frame size 200, type 3: no checksum", 200, 3, std::string("\x03\xC8", 2), 0},
      {"frame size 257: one size byte", 257, 3, std::string("\x03\x01", 2), 0},
      {"frame size 258: two size bytes", 258, 3, std::string("\x83\x01\x02", 3), 0},
      {"the smallest frame, type 4", 4, 4, std::string("\x04\x04", 2), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled with x, so padding that the writer left alone would show up as x instead of zero.
    std::string out(c.frameSize, 'x');
    const std::string slot = "0123456789";
    Qdm2_WriteSuperblock(c.type, reinterpret_cast<const uint8_t*>(slot.data()), uint32_t(slot.size()),
                         reinterpret_cast<uint8_t*>(out.data()), c.frameSize);
    EXPECT_EQ(out.substr(0, c.header.size()), c.header);
    const size_t body = c.header.size() + (c.checksumAt ? 2 : 0);
    // Slot data is cut to the room left. In the 4-byte frame the body starts at 4 and nothing
    // fits; in the 200-byte frames all ten bytes do.
    const std::string expected = slot.substr(0, std::min(slot.size(), size_t(c.frameSize) - body));
    EXPECT_EQ(out.substr(body, expected.size()), expected);
    EXPECT_EQ(out.substr(body + expected.size()), std::string(c.frameSize - body - expected.size(), '\0'));
    if (c.checksumAt) {
      std::string zeroed = out;
      zeroed[c.checksumAt] = zeroed[c.checksumAt + 1] = 0;
      uint32_t sum = 0;
      for (unsigned char x : zeroed) sum += x;
      // The sum is compared modulo 65536, high byte first.
      EXPECT_EQ(uint16_t(uint8_t(out[c.checksumAt]) << 8 | uint8_t(out[c.checksumAt + 1])), uint16_t(sum));
    }
  }
}

TEST(Qdm2Reassembler, LibavcodecAcceptsTheSuperblocksAndDescription) {
  // The two types that carry a checksum, so the decoder has one to verify in both rounds.
  for (uint16_t type : {uint16_t(2), uint16_t(4)}) {
    SCOPED_TRACE(type);
    Qdm2Rig rig;
    ASSERT_EQ(rig.Initialise(), 0);
    Params p;
    p.packet = 400;
    EXPECT_EQ(rig.Packet(10, 0, Header(2, p, type)), 0);
    // A sub-packet without data still marks slot 3 as used, so slots 0 to 3 each give a
    // superblock.
    EXPECT_EQ(rig.Packet(11, 0, Sub(3, 0, "")), 0);  // four superblocks, empty of sub-packets
    ASSERT_EQ(R().chunks.size(), 4u);
    const std::string& d = R().chunks[0].description;
    ASSERT_EQ(d.size(), kQdm2ParamsDescriptionBytes);
    HostSoundDescriptionV1 v{};
    // Copied out of the string for alignment. The fields are compared directly, so the
    // description's fixed part is in host byte order, unlike the big-endian atoms behind it.
    std::memcpy(&v, d.data(), sizeof v);
    EXPECT_EQ(v.desc.descSize, int32_t(kQdm2ParamsDescriptionBytes));
    EXPECT_EQ(v.desc.dataFormat, FCC("QDM2"));
    EXPECT_EQ(v.desc.dataRefIndex, 1);
    // The rate is 16.16 fixed point, with the whole number in the upper half.
    EXPECT_EQ(v.desc.sampleRate, 22050u << 16);
    EXPECT_EQ(v.samplesPerPacket, 1024u);
    EXPECT_EQ(v.bytesPerPacket, 400u);
    EXPECT_EQ(v.bytesPerFrame, 400u);
    const Bytes wave = oracle::Extension(d, 52, FCC("wave"));
    // 12 bytes of frma, 36 of QDCA (an 8-byte atom header and the 28 parameter bytes) and 8 more
    // at the end.
    ASSERT_EQ(wave.size(), 56u);
    EXPECT_EQ(std::string(wave.begin(), wave.begin() + 20), std::string("\0\0\0\x0c"
                                                                        "frmaQDM2\0\0\0\x24QDCA",
                                                                        20));
    // The parameters must arrive byte for byte as the header packet sent them.
    EXPECT_EQ(std::string(wave.begin() + 20, wave.begin() + 48), p.Bytes());
    oracle::Decoder decoder(AV_CODEC_ID_QDM2, wave);
    ASSERT_TRUE(decoder.ok()) << "the decoder takes the description's parameters";
    for (const auto& c : R().chunks) EXPECT_TRUE(decoder.Decode(c.bytes)) << "header and checksum accepted";
    EXPECT_EQ(decoder.samples, 4u * 1024);
    EXPECT_EQ(decoder.sampleRate(), 22050);
  }
}

TEST(Qdm2Reassembler, HostileHeadersAndSubPackets) {
  struct Case {
    const char* name;
    std::string header;
    int32_t result;
    // Whether the header took effect, seen from whether the packet after it yields a superblock.
    bool configured;
  };
  Params tiny, huge, silent;
  tiny.packet = 1;
  huge.packet = 70000;
  silent.rate = 0;
  const std::string end = Atom(0, "");
  // 4 + 4 + 28 = 36 bytes, while the size field inside says 60.
  const std::string description36 = BE32(60) + "QDM2" + std::string(28, '\0');  // claims more than its atom
  // Strings with embedded zeros are given their length explicitly. The atom past the packet claims
  // 0x40 = 64 bytes where only 30 follow the 0xFF.
  const std::vector<Case> cases = {
      {"parameters", Header(2), 0, true},
      {"an atom of length 0", "\xFF" + std::string("\x00\x02", 2) + Atom(4, Params().Bytes()), kErrStreamBadData,
       false},
      {"an atom of length 1", "\xFF\x01\x02", kErrStreamBadData, false},
      {"an atom past the packet", "\xFF\x40\x04" + Params().Bytes(), kErrStreamBadData, false},
      {"a short parameter atom", "\xFF" + Atom(2, "\x02") + Atom(4, Params().Bytes().substr(0, 20)) + end,
       kErrStreamBadData, false},
      {"a description larger than its atom", "\xFF" + Atom(2, "\x02") + Atom(1, description36) + end, kErrStreamBadData,
       false},
      {"frame size 1", Header(2, tiny), kErrStreamBadData, false},
      {"frame size 70000", Header(2, huge), kErrStreamBadData, false},
      {"sample rate 0", Header(2, silent), kErrStreamBadData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Qdm2Rig rig;
    ASSERT_EQ(rig.Initialise(), 0);
    EXPECT_EQ(rig.Packet(1, 0, c.header), c.result);
    // After an accepted header this packet completes the group of two. After a refused one it
    // belongs to no group: it is dropped with result 0 and gives no chunk.
    EXPECT_EQ(rig.Packet(2, 0, Sub(0, 20, "x")), 0);
    EXPECT_EQ(R().chunks.size(), c.configured ? 1u : 0u);
  }
  // Sub-packets that pass the packet's end, or of a reserved type, end the
  // packet; what came before them stays.
  const std::vector<std::pair<std::string, int32_t>> subs = {
      {Sub(0, 20, "ok") + std::string("\x00\x14\x09"
                                      "short",
                                      8),
       kErrStreamBadData},
      {Sub(0, 20, "ok") + Sub(0, 50, "reserved"), kErrStreamBadData},
      {Sub(0, 20, "ok") + std::string("\x00\x94\x01", 3), kErrStreamBadData},  // a 16-bit size cut off
      {Sub(0, 20, "ok") + Sub(200, 21, "skipped slot"), 0},
      {Sub(0, 20, "ok") + std::string("\x00\x7F\x00", 3), kErrStreamBadData},  // type 127 without its byte
  };
  for (const auto& [payload, result] : subs) {
    Qdm2Rig rig;
    ASSERT_EQ(rig.Initialise(), 0);
    ASSERT_EQ(rig.Packet(1, 0, Header(2)), 0);
    EXPECT_EQ(rig.Packet(2, 0, payload), result);
    // The packet is the last of its group, so the superblock goes out even when the packet ends in
    // an error. The count of 1 also shows that slot 200 does not stretch the group to 201
    // superblocks.
    ASSERT_EQ(R().chunks.size(), 1u);
    EXPECT_EQ(R().chunks[0].bytes.substr(5, 4), std::string("\x14\x02ok", 4));
  }
}

TEST(Qdm2Reassembler, DescriptionSetAgainOnlyWhenItChanges) {
  Qdm2Rig rig;
  ASSERT_EQ(rig.Initialise(), 0);
  Params other;
  other.packet = 320;
  // Sent as three groups of two packets, sequences 1 to 6. Only the third differs, in its frame
  // size.
  const std::vector<std::string> headers = {Header(2), Header(2), Header(2, other)};
  uint16_t seq = 1;
  for (const std::string& h : headers) {
    EXPECT_EQ(rig.Packet(seq++, 0, h), 0);
    EXPECT_EQ(rig.Packet(seq++, 0, Sub(0, 20, "x")), 0);
  }
  ASSERT_EQ(R().chunks.size(), 3u);
  // One for the first group and one for the third; the second reuses the first.
  EXPECT_EQ(rig.Counters().descriptions, 2u);
  EXPECT_EQ(R().chunks[1].descriptionID, R().chunks[0].descriptionID);
  EXPECT_NE(R().chunks[2].descriptionID, R().chunks[0].descriptionID);
  EXPECT_EQ(R().chunks[2].bytes.size(), 320u);
  // A repeat of the last header packet changes nothing and keeps the slots.
  EXPECT_EQ(rig.Packet(7, 0, Header(3, other)), 0);
  // Slot 1 is filled between the two copies of packet 7. A header that started the group afresh
  // would lose it, and the group, 7 to 9, would then not give the two chunks expected below.
  EXPECT_EQ(rig.Packet(8, 0, Sub(1, 20, "y")), 0);
  EXPECT_EQ(rig.Packet(7, 0, Header(3, other)), 0);
  EXPECT_EQ(rig.Packet(9, 0, ""), 0);
  ASSERT_EQ(R().chunks.size(), 5u);
  EXPECT_EQ(R().chunks[4].bytes.substr(5, 3), std::string("\x14\x01y", 3));
  EXPECT_EQ(rig.Counters().descriptions, 2u);
  uint32_t volume = 0;
  EXPECT_EQ(rig.GetInfo(FCC("ovol"), &volume), 0);
  EXPECT_EQ(volume, 0x01000100u);
}

TEST(Qdm2Reassembler, MediaTimeScaleFromTheHeader) {
  struct Case {
    std::string payload;
    int32_t result;
    uint32_t scale;
  };
  // Only a header with parameters can answer. Plain data, a header without them and a malformed
  // atom all give the same error, not the bad-data result such an atom gets when sent as a packet.
  const std::vector<Case> cases = {
      {Header(2), 0, 22050},
      {Sub(0, 20, "data"), kQdm2ErrNoRate, 0},
      {"\xFF" + Atom(2, "\x02") + Atom(0, ""), kQdm2ErrNoRate, 0},
      {"\xFF\x00\x00", kQdm2ErrNoRate, 0},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so a rate learned from one payload cannot answer for the next.
    Qdm2Rig rig;
    ASSERT_EQ(rig.Initialise(), 0);
    uint32_t scale = 0;
    EXPECT_EQ(rig.AskTimeScale(c.payload, &scale), c.result);
    EXPECT_EQ(scale, c.scale);
  }
}

}  // namespace
