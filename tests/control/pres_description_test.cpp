// Presentation descriptions in real host atom containers: what the writers
// put where and in which byte order, and the readers against truncated,
// oversized and over-deep input.
#include "control/pres_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds presentation descriptions with the PresDesc_ writers and checks them twice: as raw bytes
// in the atoms, and through the readers. Each test has a container of its own, made in SetUp and
// disposed in TearDown, and hangs its trees from the root with NewPres. Data and ChildData copy an
// atom's bytes out for comparison, while AddRaw stores arbitrary bytes under a type, so that
// readers meet sizes the typed writers would not produce. PresDesc_Check walks a whole tree and is
// expected to agree with the individual readers.
class PresDescription : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HostNewAtomContainer(&c_), 0); }
  void TearDown() override { HostDisposeAtomContainer(c_); }

  // Each call adds another atom at the root. Tests that need a single tree at a time remove the
  // earlier one first.
  HostAtom NewPres() {
    HostAtom pres = 0;
    EXPECT_EQ(PresDesc_NewPres(c_, kHostAtomRoot, &pres), 0);
    return pres;
  }
  Bytes Data(HostAtom atom) {
    int32_t size = 0;
    Ptr p = nullptr;
    // The pointer is only used while the container is locked, so the bytes are copied before the
    // unlock.
    HostAtomLockContainer(c_);
    EXPECT_EQ(HostAtomGetDataPointer(c_, atom, &size, &p), 0);
    Bytes b(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + size);
    HostAtomUnlockContainer(c_);
    return b;
  }
  // The index starts at 1 and counts siblings of the same type. An absent atom fails the check but
  // not the whole test, so an empty result is returned rather than reading atom 0.
  Bytes ChildData(HostAtom parent, FourCC type, uint16_t index = 1) {
    const HostAtom a = HostAtomFindChildByIndex(c_, parent, type, index, nullptr);
    EXPECT_NE(a, 0) << std::hex << type;
    return a ? Data(a) : Bytes{};
  }
  // The children of parent: their types in order.
  std::vector<FourCC> ChildTypes(HostAtom parent) {
    std::vector<FourCC> types;
    HostAtom child = 0;
    for (int32_t i = 0; i < HostAtomCountChildren(c_, parent); ++i) {
      // child is both input and output: 0 asks for the first child, and each one found is passed
      // back in to get the next.
      EXPECT_EQ(HostAtomNextChildAnyType(c_, parent, child, &child), 0);
      FourCC t = 0;
      uint32_t id = 0;
      HostAtomGetTypeAndID(c_, child, &t, &id);
      types.push_back(t);
    }
    return types;
  }
  HostAtom AddRaw(HostAtom parent, FourCC type, const Bytes& b) {
    HostAtom a = 0;
    EXPECT_EQ(PresDesc_AddAtom(c_, parent, type, 0, b.data(), b.size(), &a), 0);
    return a;
  }

  lmstest::HostEnvironment env_;
  HostAtomContainer c_ = nullptr;
};

// Spells out the bytes low byte first, independent of the machine's own order: 600 is 0x258 and
// gives 58 02 00 00.
Bytes LE32(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

// One atom of each kind is written, then compared by order, by bytes and through the readers. The
// byte checks catch a mistake made alike in a writer and its reader, which a round trip would
// hide.
TEST_F(PresDescription, WritersAppendInOrderInNativeByteOrder) {
  const HostAtom pres = NewPres();
  ASSERT_EQ(PresDesc_AddSdpLine(c_, pres, 'v', "0"), 0);
  ASSERT_EQ(PresDesc_AddAttribute(c_, pres, "control", "rtsp://h/p"), 0);
  ASSERT_EQ(PresDesc_AddBandwidth(c_, pres, 64), 0);
  ASSERT_EQ(PresDesc_AddDuration(c_, pres, 600, 18300), 0);  // 30.5 s
  ASSERT_EQ(PresDesc_AddText(c_, pres, kPresControlAtom, "rtsp://h/p", 10, false), 0);
  ASSERT_EQ(PresDesc_AddBuffer(c_, pres, 0x00018000), 0);
  ASSERT_EQ(PresDesc_AddClip(c_, pres, 1, 2, 300, -4), 0);
  ASSERT_EQ(PresDesc_AddTransportKind(c_, pres, FCC("udp "), 5004), 0);
  HostAtom streams[2] = {};
  for (HostAtom& s : streams) {
    ASSERT_EQ(PresDesc_NewStream(c_, pres, "audio", 5, false, &s), 0);
    ASSERT_EQ(PresDesc_AddStreamHeader(c_, s), 0);
    ASSERT_EQ(PresDesc_AddRtpTransport(c_, s, RTPTransportSpec{96, 0, 5004, 0, 0, 0, ""}, PresImportStyle::SDP), 0);
  }
  ASSERT_EQ(PresDesc_AddText(c_, pres, kPresRtspURLAtom, "rtsp://h/p", 10, false), 0);
  ASSERT_EQ(PresDesc_AddHeader(c_, pres, PresHeader{0, kPresDataTypeRtsp, kPresDataIsContainer}), 0);

  // The atoms lie in the order of the calls; the header written last stays last, so a reader can't
  // rely on it coming first.
  EXPECT_EQ(ChildTypes(pres),
            (std::vector<FourCC>{FCC("sdpv"), kPresAttributeAtom, kPresBandwidthAtom, kPresDurationAtom,
                                 kPresControlAtom, kPresBufferAtom, kPresClipAtom, kPresTransportKindAtom,
                                 kPresStreamAtom, kPresStreamAtom, kPresRtspURLAtom, kPresHeaderAtom}));
  EXPECT_EQ(ChildTypes(streams[0]),
            (std::vector<FourCC>{kPresMediaTypeAtom, kPresStreamHeaderAtom, kPresRtpTransportAtom}));
  // Auto ids are unique among same-type siblings.
  uint32_t id1 = 0, id2 = 0;
  FourCC t = 0;
  HostAtomGetTypeAndID(c_, streams[0], &t, &id1);
  HostAtomGetTypeAndID(c_, streams[1], &t, &id2);
  EXPECT_NE(id1, id2);

  // Text written this way has no terminating NUL; the atom's size alone gives its length.
  EXPECT_EQ(ChildData(pres, FCC("sdpv")), Bytes{'0'});
  // Four zero bytes, the scale, then the duration as 64 bits with the low word first, hence 18300
  // followed by 0.
  EXPECT_EQ(ChildData(pres, kPresDurationAtom), LE32({0, 600, 18300, 0}));
  // 64 goes in and 65536 is stored, that is 64 times 1024.
  EXPECT_EQ(ChildData(pres, kPresBandwidthAtom), LE32({0, 65536}));
  EXPECT_EQ(ChildData(pres, kPresBufferAtom), LE32({0, 0x00018000}));
  // After four zero bytes come four 16-bit numbers, low byte first: 300 is 0x012C and gives 2C 01,
  // and -4 is 0xFFFC and gives FC FF.
  EXPECT_EQ(ChildData(pres, kPresClipAtom), (Bytes{0, 0, 0, 0, 1, 0, 2, 0, 0x2C, 1, 0xFC, 0xFF}));
  EXPECT_EQ(ChildData(pres, kPresTransportKindAtom), LE32({0, FCC("udp "), 5004, 0, 0, 0}));
  // Four-character codes are stored as native 32-bit numbers, so "rtsp" lies in memory as 'p',
  // 's', 't', 'r'.
  EXPECT_EQ(ChildData(pres, kPresHeaderAtom), LE32({0, FCC("rtsp"), FCC("lmat")}));
  EXPECT_EQ(ChildData(streams[0], kPresStreamHeaderAtom), LE32({0, FCC("rtp "), FCC("rtpS")}));
  EXPECT_EQ(ChildData(streams[0], kPresMediaTypeAtom), (Bytes{'a', 'u', 'd', 'i', 'o'}));
  const HostAtom attr = HostAtomFindChildByIndex(c_, pres, kPresAttributeAtom, 1, nullptr);
  // The name is looked up by its id, 'char', not by index, so this fails if the writer gives it
  // another id.
  EXPECT_NE(HostAtomFindChildByID(c_, attr, kPresAttributeNameAtom, FCC("char"), nullptr), 0);
  EXPECT_EQ(ChildData(attr, kPresAttributeValueAtom), (Bytes{'r', 't', 's', 'p', ':', '/', '/', 'h', '/', 'p'}));

  // Everything written reads back and passes the whole-tree check.
  HostAtom found = 0;
  ASSERT_EQ(PresDesc_FindPres(c_, &found), 0);
  EXPECT_EQ(found, pres);
  EXPECT_EQ(PresDesc_Check(c_, pres), 0);
  PresHeader h{};
  ASSERT_EQ(PresDesc_ReadHeader(c_, pres, &h), 0);
  EXPECT_EQ(h.dataType, kPresDataTypeRtsp);
  int32_t scale = 0;
  int64_t duration = 0;
  ASSERT_EQ(PresDesc_ReadDuration(c_, pres, &scale, &duration), 0);
  EXPECT_EQ(scale, 600);
  EXPECT_EQ(duration, 18300);
  int32_t delay = 0;
  ASSERT_EQ(PresDesc_ReadBuffer(c_, pres, &delay), 0);
  EXPECT_EQ(delay, 0x18000);
  PresClip clip{};
  ASSERT_EQ(PresDesc_ReadClip(c_, pres, &clip), 0);
  // The 16-bit value must be sign-extended on reading; read as unsigned it would be 65532.
  EXPECT_EQ(clip.right, -4);
  std::string text;
  ASSERT_EQ(PresDesc_ReadText(c_, pres, kPresRtspURLAtom, 1, 1024, &text), 0);
  EXPECT_EQ(text, "rtsp://h/p");
  PresStreamHeader sh{};
  ASSERT_EQ(PresDesc_ReadStreamHeader(c_, streams[1], &sh), 0);
  EXPECT_EQ(sh.streamType, FCC("rtp "));
}

// All three values go into one presentation as separate atoms, to show that neither the upper 32
// bits nor the sign is lost.
TEST_F(PresDescription, DurationKeepsWideAndIndefiniteValues) {
  const HostAtom pres = NewPres();
  for (int64_t d : {int64_t(0x123456789), kPresIndefiniteDuration, int64_t(-1)}) {
    HostAtom dura = 0;
    ASSERT_EQ(PresDesc_AddDuration(c_, pres, 600, d), 0);
    // Indexes start at 1, so the count of atoms of this type is the index of the newest.
    dura = HostAtomFindChildByIndex(c_, pres, kPresDurationAtom, uint16_t(HostAtomCountChildrenOfType(c_, pres, kPresDurationAtom)), nullptr);
    const Bytes b = Data(dura);
    // Four leading bytes, four of scale and eight of duration.
    ASSERT_EQ(b.size(), 16u);
    int64_t back = 0;
    std::memcpy(&back, b.data() + 8, 8);
    EXPECT_EQ(back, d);
    EXPECT_EQ(b[8], uint8_t(d));  // low word first
  }
  int64_t first = 0;
  // With several duration atoms present the reader takes the first. A null scale pointer is
  // allowed when only the duration is wanted.
  ASSERT_EQ(PresDesc_ReadDuration(c_, pres, nullptr, &first), 0);
  EXPECT_EQ(first, 0x123456789);
}

// Asking for payload 96 twice must give the same atom, so that both names gather under it.
// Together with 97 that makes two payload atoms, not three.
TEST_F(PresDescription, DynamicPayloadsOnePerNumber) {
  const HostAtom pres = NewPres();
  HostAtom stream = 0;
  ASSERT_EQ(PresDesc_NewStream(c_, pres, "video", 5, true, &stream), 0);
  for (const char* name : {"H264", "H264-SVC"}) {
    HostAtom dynp = 0;
    ASSERT_EQ(PresDesc_DynamicPayload(c_, stream, 96, &dynp), 0);
    ASSERT_EQ(PresDesc_AddText(c_, dynp, kPresNameAtom, name, std::strlen(name), false), 0);
  }
  HostAtom d97 = 0;
  ASSERT_EQ(PresDesc_DynamicPayload(c_, stream, 97, &d97), 0);
  ASSERT_EQ(PresDesc_AddUInt32(c_, d97, kPresClockRateAtom, kPresOneID, 90000), 0);
  ASSERT_EQ(PresDesc_AddUInt32(c_, d97, kPresChannelsAtom, kPresOneID, 2), 0);
  EXPECT_EQ(HostAtomCountChildrenOfType(c_, stream, kPresDynamicPayloadAtom), 2);
  HostAtom d96 = 0;
  ASSERT_EQ(PresDesc_FindDynamicPayload(c_, stream, 96, &d96), 0);
  EXPECT_EQ(HostAtomCountChildrenOfType(c_, d96, kPresNameAtom), 2);
  std::string name;
  ASSERT_EQ(PresDesc_ReadText(c_, d96, kPresNameAtom, 2, 64, &name), 0);
  EXPECT_EQ(name, "H264-SVC");
  uint32_t rate = 0;
  ASSERT_EQ(PresDesc_ReadUInt32(c_, d97, kPresClockRateAtom, 1, &rate), 0);
  EXPECT_EQ(rate, 90000u);
  // Starts at 1 so that the check for 0 shows the failed search clears it.
  HostAtom none = 1;
  EXPECT_EQ(PresDesc_FindDynamicPayload(c_, stream, 98, &none), kErrStreamBadData);
  EXPECT_EQ(none, 0);
  // 'mdes' with NUL reads as its characters.
  std::string media;
  ASSERT_EQ(PresDesc_ReadText(c_, stream, kPresMediaTypeAtom, 1, 64, &media), 0);
  EXPECT_EQ(media, "video");
  // The true passed to PresDesc_NewStream adds the NUL: 6 bytes are stored for "video", though the
  // reader returned 5 characters.
  EXPECT_EQ(ChildData(stream, kPresMediaTypeAtom).size(), 6u);
}

TEST_F(PresDescription, MetadataAndSourceRecords) {
  struct KeyRow {
    const char* key;
    FourCC type;
  };
  // "title" and "nam" become the byte 0xA9 followed by their first three letters, so "title" gives
  // 0xA9 and "tit". Shorter keys get no 0xA9 and are padded with spaces to four characters, down
  // to four spaces for an empty key.
  for (const KeyRow& r : {KeyRow{"title", 0xA9746974u}, KeyRow{"nam", 0xA96E616Du}, KeyRow{"ab", FCC("ab  ")},
                          KeyRow{"a", FCC("a   ")}, KeyRow{"", FCC("    ")}})
    EXPECT_EQ(PresDesc_MetaTextType(r.key), r.type) << r.key;

  const HostAtom pres = NewPres();
  HostAtom meta = 0;
  ASSERT_EQ(PresDesc_AddAtom(c_, pres, kPresMetaAtom, 0, nullptr, 0, &meta), 0);
  ASSERT_EQ(PresDesc_AddMetaText(c_, meta, "title", 0x1234, "caf\xC3\xA9"), 0);
  // The language code comes first, low byte first. The text is converted from UTF-8 to one byte
  // per character, so C3 A9 becomes E9, and a NUL ends it.
  EXPECT_EQ(ChildData(meta, 0xA9746974u), (Bytes{0x34, 0x12, 'c', 'a', 'f', 0xE9, 0}));
  ASSERT_EQ(PresDesc_AddMetaItem(c_, meta, "com.example.k", "v\xC3\xA9", ""), 0);
  const HostAtom item = HostAtomFindChildByIndex(c_, meta, kPresMetaItemAtom, 1, nullptr);
  // An empty language still gets its atom, with no data in it.
  EXPECT_EQ(ChildTypes(item), (std::vector<FourCC>{kPresMetaKeyAtom, kPresMetaValueAtom, kPresMetaLanguageAtom}));
  // Unlike the text above, an item's value keeps its UTF-8 bytes and gets no NUL.
  EXPECT_EQ(ChildData(item, kPresMetaValueAtom), (Bytes{'v', 0xC3, 0xA9}));
  EXPECT_TRUE(ChildData(item, kPresMetaLanguageAtom).empty());

  struct SourceRow {
    const char* value;
    const char* media;
    // The value's first four characters are packed into a 32-bit number and so appear reversed:
    // "abcdef" gives "dcba", and "ab" leaves two zero bytes in front. The kind is a number only
    // for "audio"; "video" is stored as its first four characters in reading order, and the
    // two-letter "vi" as zeros.
    Bytes valueBytes, kindBytes;
  };
  const SourceRow rows[] = {
      {"abcdef", "audio", {'d', 'c', 'b', 'a'}, LE32({FCC("soun")})},
      {"ab", "video", {0, 0, 'b', 'a'}, {'v', 'i', 'd', 'e'}},
      {"", "vi", {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const SourceRow& r : rows) {
    SCOPED_TRACE(r.value);
    ASSERT_EQ(PresDesc_AddSource(c_, pres, r.value, r.media), 0);
    const HostAtom srcr = HostAtomFindChildByIndex(
        c_, pres, kPresSourceAtom, uint16_t(HostAtomCountChildrenOfType(c_, pres, kPresSourceAtom)), nullptr);
    const Bytes b = ChildData(srcr, kPresSourceRecordAtom);
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), (Bytes{'s', 'r', 'c', 'r'}));
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), r.valueBytes);
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), r.kindBytes);
  }
  ASSERT_EQ(PresDesc_AddRtpMap(c_, pres, 97, "L16"), 0);
  const Bytes rmap = ChildData(pres, kPresRtpMapAtom);
  // Three bytes of name and 19 others. The name starts at 16 and its NUL is at 19, which leaves
  // two more bytes after it.
  ASSERT_EQ(rmap.size(), 3u + 19u);
  EXPECT_EQ(rmap[4], 97);
  EXPECT_EQ(std::string(rmap.begin() + 16, rmap.begin() + 19), "L16");
  EXPECT_EQ(rmap[19], 0);
  const uint16_t group = 3;
  const uint32_t dataRate = 128000;
  ASSERT_EQ(PresDesc_AddRemoteData(c_, pres, &group, &dataRate), 0);
  ASSERT_EQ(PresDesc_AddInputDevice(c_, pres, "mic", -1), 0);
  EXPECT_EQ(PresDesc_Check(c_, pres), 0);
}

// Each layout is built as plain bytes first, then written to a stream and read back, so the reader
// can be compared with the builder.
TEST_F(PresDescription, RtpTransportLayouts) {
  struct Row {
    const char* name;
    RTPTransportSpec spec;
    PresImportStyle style;
    // Without a name the atom is an 8-byte head plus an 88-byte descriptor, 96 in all. The
    // 18-character host adds 18, giving 114 in the XML style; the SDP style has one byte more,
    // 115.
    size_t atomSize;
  };
  const std::string host = "media.example.test";
  const Row rows[] = {
      {"multicast", {96, 1, 5004, 0xE0010203, 5004, 0xE0010203, ""}, PresImportStyle::SDP, 96},
      {"RTSP unicast by name (SDP)", {97, 0, 0, 0, 0, 0, host}, PresImportStyle::SDP, 97 + host.size()},
      {"RTSP unicast by name (XML)", {0xFF, 0, 0, 0, 0, 0, host}, PresImportStyle::XML, 96 + host.size()},
      {"send presentation", {96, 0, 0, 0, 6970, 0x0A000001, ""}, PresImportStyle::SDP, 96},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes b;
    ASSERT_EQ(PresDesc_BuildRtpTransport(r.spec, r.style, &b), 0);
    ASSERT_EQ(b.size(), r.atomSize);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0, 0, 0, 0, r.spec.payloadType, 3, 0, 0}));
    NetInitInfo info{};
    // Copied out because bytes in a vector at offset 8 may not be viewed as a struct in place.
    std::memcpy(&info, b.data() + 8, sizeof info);
    EXPECT_EQ(info.head.type, FCC("udp "));
    EXPECT_EQ(info.head.version, 1u);
    // The total covers the descriptor and the name, but neither the 8-byte head nor the extra byte
    // of the SDP style.
    EXPECT_EQ(info.head.totalSize, 88u + r.spec.remoteName.size());
    EXPECT_EQ(info.multicastTTL, r.spec.multicastTTL);
    EXPECT_EQ(info.local.size, 32u);
    EXPECT_EQ(info.local.port, r.spec.localPort);
    EXPECT_EQ(info.remote.size, 32u + r.spec.remoteName.size());
    EXPECT_EQ(info.remote.port, r.spec.remotePort);
    uint32_t remote = 0;
    std::memcpy(&remote, info.remote.address, 4);
    EXPECT_EQ(remote, r.spec.remoteAddress);
    EXPECT_EQ(info.remote.nameLength, r.spec.remoteName.size());
    if (!r.spec.remoteName.empty()) {
      // The name starts 86 bytes into the descriptor, which itself starts after the 8-byte head.
      // Its NUL follows directly.
      EXPECT_EQ(std::string(b.begin() + 8 + 86, b.begin() + 8 + 86 + long(host.size())), host);
      EXPECT_EQ(b[8 + 86 + host.size()], 0);
    }

    const HostAtom pres = NewPres();
    HostAtom stream = 0;
    ASSERT_EQ(PresDesc_NewStream(c_, pres, "audio", 5, false, &stream), 0);
    ASSERT_EQ(PresDesc_AddRtpTransport(c_, stream, r.spec, r.style), 0);
    uint8_t pt = 0;
    Bytes copy;
    ASSERT_EQ(PresDesc_ReadRtpTransport(c_, stream, &pt, &copy), 0);
    EXPECT_EQ(pt, r.spec.payloadType);
    // The reader hands back just the descriptor, as long as its own total says, so the head and
    // the SDP style's extra byte are dropped.
    EXPECT_EQ(copy, Bytes(b.begin() + 8, b.begin() + 8 + long(info.head.totalSize)));
  }
  Bytes b;
  EXPECT_EQ(PresDesc_BuildRtpTransport(RTPTransportSpec{96, 0, 0, 0, 0, 0, std::string(256, 'x')},
                                       PresImportStyle::SDP, &b),
            kErrParam);
}

// Every row puts one atom into an otherwise plain tree, so a refusal can only come from that atom.
TEST_F(PresDescription, ReadersRefuseMalformedAtoms) {
  Bytes good;
  ASSERT_EQ(PresDesc_BuildRtpTransport(RTPTransportSpec{96, 0, 0, 0, 0, 0, "h.example"}, PresImportStyle::XML, &good),
            0);
  // Returns a copy of the well-formed atom with only the descriptor's total replaced; that field
  // lies 16 bytes into the descriptor, after the 8-byte head.
  auto withTotal = [&](uint32_t total) {
    Bytes b = good;
    std::memcpy(b.data() + 8 + 16, &total, 4);
    return b;
  };
  Bytes noNul = good;
  noNul[8 + kNetInitInfoRemoteNameOffset + 9] = 'x';  // the NUL after "h.example"
  struct Row {
    const char* name;
    FourCC type;
    Bytes data;
    bool accepted;
  };
  // A header may be longer than needed, while the buffer atom must be exactly 8 bytes. For the
  // transport atom, good is 105 bytes long and its true total 97, so giving 105 claims 8 bytes
  // more than follow the head. A total of 40 is less than the 88 bytes of the fixed part.
  const Row rows[] = {
      {"phdr of 4 bytes", kPresHeaderAtom, Bytes(4), false},
      {"phdr of 16 bytes", kPresHeaderAtom, Bytes(16), true},
      {"mshd of 8 bytes", kPresStreamHeaderAtom, Bytes(8), false},
      {"dura of 15 bytes", kPresDurationAtom, Bytes(15), false},
      {"bufr of 12 bytes", kPresBufferAtom, Bytes(12), false},
      {"bufr of 4 bytes", kPresBufferAtom, Bytes(4), false},
      {"bufr of 8 bytes", kPresBufferAtom, Bytes(8), true},
      {"clip of 11 bytes", kPresClipAtom, Bytes(11), false},
      {"rtpS as written", kPresRtpTransportAtom, good, true},
      {"rtpS of 7 bytes", kPresRtpTransportAtom, Bytes(7), false},
      {"rtpS head only", kPresRtpTransportAtom, Bytes(good.begin(), good.begin() + 8), false},
      {"rtpS cut inside the descriptor", kPresRtpTransportAtom, Bytes(good.begin(), good.begin() + 60), false},
      {"rtpS total beyond the atom", kPresRtpTransportAtom, withTotal(uint32_t(good.size())), false},
      {"rtpS total huge", kPresRtpTransportAtom, withTotal(0xFFFFFFF0u), false},
      {"rtpS total below the fixed part", kPresRtpTransportAtom, withTotal(40), false},
      {"rtpS name without NUL", kPresRtpTransportAtom, noNul, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HostAtom pres = 0;
    ASSERT_EQ(PresDesc_NewPres(c_, kHostAtomRoot, &pres), 0);
    HostAtom stream = 0;
    ASSERT_EQ(PresDesc_NewStream(c_, pres, "audio", 5, false, &stream), 0);
    // Stream headers and transports are looked for under the stream, the others under the
    // presentation.
    const bool streamLevel = r.type == kPresStreamHeaderAtom || r.type == kPresRtpTransportAtom;
    AddRaw(streamLevel ? stream : pres, r.type, r.data);
    LMSErr err = 0;
    if (r.type == kPresHeaderAtom) {
      PresHeader h{};
      err = PresDesc_ReadHeader(c_, pres, &h);
    } else if (r.type == kPresStreamHeaderAtom) {
      PresStreamHeader h{};
      err = PresDesc_ReadStreamHeader(c_, stream, &h);
    } else if (r.type == kPresDurationAtom) {
      int64_t d = 0;
      err = PresDesc_ReadDuration(c_, pres, nullptr, &d);
    } else if (r.type == kPresBufferAtom) {
      int32_t d = 0;
      err = PresDesc_ReadBuffer(c_, pres, &d);
    } else if (r.type == kPresClipAtom) {
      PresClip clip{};
      err = PresDesc_ReadClip(c_, pres, &clip);
    } else {
      Bytes copy;
      err = PresDesc_ReadRtpTransport(c_, stream, nullptr, &copy);
      if (err != 0) {
        // A refused transport must not hand out part of its bytes.
        EXPECT_TRUE(copy.empty());
      }
    }
    EXPECT_EQ(err == 0, r.accepted) << err;
    // The whole-tree check must come to the same verdict as the single reader, for accepted rows
    // as well.
    EXPECT_EQ(PresDesc_Check(c_, pres) == 0, r.accepted);
    // Removes the row's tree, so that the search after the loop finds no presentation at all.
    HostAtomRemove(c_, pres);
  }
  // Missing atoms and a missing 'pres'.
  HostAtom pres = 1;
  EXPECT_EQ(PresDesc_FindPres(c_, &pres), kErrStreamBadData);
  EXPECT_EQ(pres, 0);
  pres = NewPres();
  PresHeader h{};
  EXPECT_EQ(PresDesc_ReadHeader(c_, pres, &h), kErrStreamBadData);
  // The old content shows that a failed read empties the string instead of leaving it as it was.
  std::string text = "stale";
  EXPECT_EQ(PresDesc_ReadText(c_, pres, kPresRtspURLAtom, 1, 10, &text), kErrStreamBadData);
  EXPECT_TRUE(text.empty());
  uint32_t v = 0;
  const uint8_t three[3] = {1, 2, 3};
  // Three bytes can't hold a 32-bit number, so the read below must fail rather than run past the
  // atom.
  ASSERT_EQ(PresDesc_AddAtom(c_, pres, kPresClockRateAtom, 1, three, 3), 0);
  EXPECT_EQ(PresDesc_ReadUInt32(c_, pres, kPresClockRateAtom, 1, &v), kErrStreamBadData);
  // A text is cut to the reader's bound.
  ASSERT_EQ(PresDesc_AddText(c_, pres, kPresControlAtom, "abcdef", 6, true), 0);
  // The bound of 3 counts characters of text, so "abc" fills it with no room taken by a NUL.
  ASSERT_EQ(PresDesc_ReadText(c_, pres, kPresControlAtom, 1, 3, &text), 0);
  EXPECT_EQ(text, "abc");
}

TEST_F(PresDescription, NestingIsBounded) {
  for (int depth : {kPresMaxDepth, kPresMaxDepth + 1, kPresMaxDepth + 4}) {
    SCOPED_TRACE(depth);
    HostAtom pres = NewPres();
    HostAtom parent = pres;
    // The presentation is level 1, so the loop starts at 2 and depth counts all the levels. A tree
    // of exactly kPresMaxDepth passes, and one more level is refused.
    for (int level = 2; level <= depth; ++level) {
      HostAtom child = 0;
      ASSERT_EQ(PresDesc_AddAtom(c_, parent, FCC("nest"), 0, nullptr, 0, &child), 0);
      parent = child;
    }
    EXPECT_EQ(PresDesc_Check(c_, pres) == 0, depth <= kPresMaxDepth);
    // Each depth is tested alone; without this the trees would pile up at the root.
    HostAtomRemove(c_, pres);
  }
  // The deepest tree the writers make is within the bound.
  HostAtom pres = NewPres(), stream = 0, meta = 0;
  ASSERT_EQ(PresDesc_NewStream(c_, pres, "audio", 5, false, &stream), 0);
  ASSERT_EQ(PresDesc_AddAtom(c_, stream, kPresMetaAtom, 0, nullptr, 0, &meta), 0);
  // The item's key, value and language atoms are the fifth level, below presentation, stream,
  // metadata and item. Lowering kPresMaxDepth under 5 would make the check below refuse what the
  // writers produce.
  ASSERT_EQ(PresDesc_AddMetaItem(c_, meta, "k", "v", "en"), 0);
  EXPECT_EQ(PresDesc_Check(c_, pres), 0);
}

}  // namespace
