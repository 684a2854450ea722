// The generic payload format's parse module on its own: payload headers
// and their sections, TLVs, track properties, carried sample descriptions,
// and the sample entries of several-samples packets, each bound tested
// with crafted bytes and truncation at every byte.

#include "rtp/reassemblers/lumaro_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that a caller can mix literals, characters and shifted lengths without casts. Each
// value is cut to its low 8 bits, so a 16-bit number has to be split into two items first.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The 16-bit big-endian length counts the data alone, without the four bytes of length and type. A
// "du" with 4 data bytes begins 00 04 'd' 'u' and takes 8 bytes in all. Nothing is padded, so TLVs
// can start at odd offsets.
Bytes TLV(const char* type, const Bytes& data) {
  return Cat({B({int(data.size() >> 8), int(data.size() & 0xFF), type[0], type[1]}), data});
}
// A section: header {flags, 0, length} (length with the header), data, padding.
Bytes Section(uint8_t flags, const Bytes& data) {
  const size_t length = data.size() + 4;
  Bytes b = Cat({B({flags, 0, int(length >> 8), int(length & 0xFF)}), data});
  // The padding is added after the length has been written, so the length does not cover it: 5
  // data bytes give a length of 9 in a section of 12 bytes.
  b.resize((b.size() + 3) & ~size_t(3), 0);
  return b;
}

TEST(LumaroPayload, HeadersAndTheirSections) {
  // Cases that expect an error leave the fields after err at their defaults, because the loop
  // stops before comparing them.
  struct Case {
    const char* name;
    Bytes payload;
    LMSErr err;
    uint8_t packing = 0;
    bool key = false;
    uint16_t id = 0;
    uint32_t descriptionSize = 0, sampleSize = 0, length = 0;
  };
  // In the first byte, bit 0 announces a description section, bit 1 a key sample, and the bits
  // from 2 up hold the packing: 0x0D is packing 3 with a description. Bit 0x80 of the second byte
  // announces the sample section. The expected length covers everything before the media, padding
  // included: for "both sections" it is 4 + 8 + 8 = 20, although the second section has only 6
  // bytes of its own.
  const std::vector<Case> cases = {
      {"bytes 2-3 of 0x80 0x05 give ID 5", Cat({B({0x04, 0x00, 0x80, 0x05}), B({9, 9})}), 0, 1, false, 5, 0, 0, 4},
      {"key samples, several a packet", B({0x0A, 0x00, 0x00, 0x01}), 0, 2, true, 1, 0, 0, 4},
      {"a description section, padded", Cat({B({0x0D, 0x00, 0x00, 0x07}), Section(0x30, B({1, 2, 3, 4, 5}))}), 0, 3,
       false, 7, 5, 0, 16},
      {"both sections", Cat({B({0x05, 0x80, 0x00, 0x01}), Section(0x20, B({1, 2, 3, 4})), Section(0, B({7, 7}))}), 0,
       1, false, 1, 4, 2, 20},
      {"a section length below its header", B({0x05, 0x00, 0x00, 0x01, 0x30, 0, 0, 3}), kErrStreamBadData},
      {"a section past the packet", B({0x05, 0x00, 0x00, 0x01, 0x30, 0, 0, 12, 1, 2, 3, 4}), kErrStreamBadData},
      {"padding past the packet", B({0x05, 0x00, 0x00, 0x01, 0x30, 0, 0, 6, 1, 2}), kErrStreamBadData},
      {"a sample section header cut", B({0x04, 0x80, 0x00, 0x01, 0, 0}), kErrStreamBadData},
      {"shorter than the fixed header", B({0x04, 0x00, 0x00}), kErrStreamBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumaroHeader h{};
    EXPECT_EQ(Lumaro_ParseHeader(c.payload.data(), c.payload.size(), &h), c.err);
    if (c.err) continue;
    EXPECT_EQ(h.packing, c.packing);
    EXPECT_EQ(h.key, c.key);
    EXPECT_EQ(h.descriptionID, c.id);
    EXPECT_EQ(h.descriptionSize, c.descriptionSize);
    EXPECT_EQ(h.sampleTLVSize, c.sampleSize);
    EXPECT_EQ(h.length, c.length);
  }
  // Every truncation of a packet with both sections is refused or parsed
  // inside its bytes.
  const Bytes full = Cat({B({0x05, 0x80, 0x00, 0x01}), Section(0x30, B({1, 2, 3, 4, 5, 6})), Section(0, B({7, 7, 7}))});
  // The packet is 4 + 12 + 8 = 24 bytes of headers and sections with no media after them, so each
  // cut removes part of a section or of the fixed header. A parse that succeeds must not report a
  // length beyond the n bytes it was given.
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + long(n));
    LumaroHeader h{};
    if (Lumaro_ParseHeader(cut.data(), cut.size(), &h) == kErrNone) {
      EXPECT_LE(h.length, n);
    }
  }
}

TEST(LumaroPayload, TLVsAndSampleInformation) {
  // The TLVs take 8, 7 and 8 bytes, so they end at 8, 15 and 23; the truncation loop below relies
  // on these sums. The unknown "xx" in the middle must be stepped over by its length for "po" to
  // be found. 0x0BB8 is 3000.
  const Bytes tlvs = Cat({TLV("du", B({0, 0, 0x0B, 0xB8})), TLV("xx", B({1, 2, 3})), TLV("po", B({0, 0, 0, 10}))});
  LumaroSampleInfo info{};
  ASSERT_EQ(Lumaro_ReadSampleTLVs(tlvs.data(), tlvs.size(), &info), kErrNone);
  EXPECT_TRUE(info.haveDuration);
  EXPECT_EQ(info.duration, 3000u);
  EXPECT_TRUE(info.haveOffset);
  EXPECT_EQ(info.displayOffset, 10u);
  const Bytes wrong = TLV("du", B({0, 1}));
  EXPECT_EQ(Lumaro_ReadSampleTLVs(wrong.data(), wrong.size(), &info), kErrStreamBadData) << "a listed type, 2 bytes";
  for (size_t n = 1; n < tlvs.size(); ++n) {
    const Bytes cut(tlvs.begin(), tlvs.begin() + long(n));
    const LMSErr err = Lumaro_ReadSampleTLVs(cut.data(), cut.size(), &info);
    // A cut exactly between two TLVs leaves a shorter but well-formed list, which is accepted. Any
    // other cut ends inside a TLV header or its data.
    const bool atBoundary = n == 8 || n == 15;
    EXPECT_EQ(err, atBoundary ? kErrNone : kErrStreamBadData) << n;
  }
  // An empty list is valid even with a null pointer. The same info was filled by earlier reads, so
  // this also checks that no old duration shows through.
  EXPECT_EQ(Lumaro_ReadSampleTLVs(nullptr, 0, &info), kErrNone);
  EXPECT_FALSE(info.haveDuration);
}

TEST(LumaroPayload, TrackProperties) {
  struct Case {
    const char* name;
    Bytes tlv;
    LMSErr err;
    uint32_t flags;
  };
  // A translation reports the matrix flag, since it is stored as part of the matrix. A type that
  // is not known gives no error and sets no flag, while a known type with the wrong length gives
  // an error and must leave the flags at 0.
  const std::vector<Case> cases = {
      {"track width", TLV("tw", B({0, 0xA0, 0, 0})), 0, kLumaroPropWidth},
      {"track height", TLV("th", B({0, 0x78, 0, 0})), 0, kLumaroPropHeight},
      {"matrix", TLV("mx", Bytes(36, 1)), 0, kLumaroPropMatrix},
      {"translation", TLV("tr", B({0, 5, 0xFF, 0xFE})), 0, kLumaroPropMatrix},
      {"volume", TLV("vo", B({0, 0x80})), 0, kLumaroPropVolume},
      {"balance", TLV("sb", B({0xFF, 0x80})), 0, kLumaroPropBalance},
      {"layer", TLV("ly", B({0, 2})), 0, kLumaroPropLayer},
      {"track ID", TLV("ti", B({0, 0, 0, 9})), 0, kLumaroPropTrackID},
      {"track flags", TLV("tf", B({0, 0, 0, 3})), 0, kLumaroPropTrackFlags},
      {"language", TLV("la", B({0, 7})), 0, kLumaroPropLanguage},
      {"rate", TLV("rt", B({0, 2, 0, 0})), 0, kLumaroPropRate},
      {"graphics mode", TLV("gm", B({0, 1, 0, 0x24})), 0, kLumaroPropGraphicsMode},
      {"operation colour", TLV("oc", B({0, 1, 0, 2, 0, 3})), 0, kLumaroPropOpColor},
      {"another type is skipped", TLV("zz", B({1})), 0, 0},
      {"a width of 2 bytes", TLV("tw", B({0, 1})), kErrStreamBadData, 0},
      {"a matrix of 32 bytes", TLV("mx", Bytes(32, 0)), kErrStreamBadData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumaroProperties p{};
    // Init comes before Reset in each use here, and both run again for each case so that flags
    // from one property cannot hide a missing flag in the next.
    LumaroProperties_Init(&p);
    LumaroProperties_Reset(&p);
    LumaroTLVReader reader(c.tlv.data(), c.tlv.size());
    LumaroTLV t{};
    ASSERT_EQ(reader.Next(&t), 1);
    EXPECT_EQ(LumaroProperties_Apply(&p, t), c.err);
    EXPECT_EQ(p.flags, c.flags);
  }
  // With nothing applied, the values read must already be usable defaults: the rate, for one, is
  // 1.0 without any "rt".
  LumaroProperties p{};
  LumaroProperties_Init(&p);
  LumaroProperties_Reset(&p);
  EXPECT_EQ(p.volume, 256);
  EXPECT_EQ(p.graphicsMode, 64);
  EXPECT_EQ(p.opColor[2], 32768);
  EXPECT_EQ(LumaroRate(p), kFixed1);
  const Bytes tr = TLV("tr", B({0, 5, 0xFF, 0xFE}));  // vertical 5, horizontal -2
  LumaroTLVReader reader(tr.data(), tr.size());
  LumaroTLV t{};
  ASSERT_EQ(reader.Next(&t), 1);
  LumaroProperties_Apply(&p, t);
  // The matrix is stored row by row. Applying a translation alone must also give the diagonal its
  // unit values, 0x10000 in the first two rows and 0x40000000 in the last. The horizontal shift
  // goes to element 6 and the vertical one to element 7, as 16.16 numbers, the reverse of their
  // order in the TLV.
  EXPECT_EQ(p.matrix[0], 0x10000u);
  EXPECT_EQ(p.matrix[4], 0x10000u);
  EXPECT_EQ(p.matrix[6], uint32_t(-2 * 65536));
  EXPECT_EQ(p.matrix[7], uint32_t(5 * 65536));
  EXPECT_EQ(p.matrix[8], 0x40000000u);
}

// The claimed size and the real number of bytes are separate arguments, so a case can make a
// description that lies about its length. The total must be at least 8, because size and format
// are written without a check; the version at bytes 16 and 17 is written only when there is room.
Bytes DescriptionBytes(uint32_t size, const char* format, size_t total, uint16_t version = 0) {
  Bytes d(total, 0);
  d[0] = uint8_t(size >> 24);
  d[1] = uint8_t(size >> 16);
  d[2] = uint8_t(size >> 8);
  d[3] = uint8_t(size);
  std::memcpy(d.data() + 4, format, 4);
  if (total >= 18) {
    d[16] = uint8_t(version >> 8);
    d[17] = uint8_t(version);
  }
  return d;
}

TEST(LumaroPayload, CarriedSampleDescriptions) {
  struct Case {
    const char* name;
    FourCC media;
    Bytes data;
    LMSErr err;
    uint32_t size;
  };
  // The size handed back is the one the description states, not the length of the data: 120 out of
  // 130 bytes. The minimum is checked against that stated size too, so a version 1 sound
  // description that says 36 is refused even though 52 bytes are present.
  const std::vector<Case> cases = {
      {"an image description", FCC("vide"), DescriptionBytes(86, "jpeg", 86), 0, 86},
      {"with extensions after it", FCC("vide"), DescriptionBytes(120, "avc1", 130), 0, 120},
      {"an image description too short", FCC("vide"), DescriptionBytes(36, "jpeg", 86), kErrStreamBadData, 0},
      {"a sound description, version 0", FCC("soun"), DescriptionBytes(36, "twos", 36), 0, 36},
      {"version 1 needs 52 bytes", FCC("soun"), DescriptionBytes(36, "twos", 52, 1), kErrStreamBadData, 0},
      {"version 1", FCC("soun"), DescriptionBytes(52, "ima4", 52, 1), 0, 52},
      {"version 2", FCC("soun"), DescriptionBytes(72, "lpcm", 72, 2), kErrStreamBadData, 0},
      {"a text description", FCC("text"), DescriptionBytes(60, "text", 60), 0, 60},
      {"a text description of another format", FCC("text"), DescriptionBytes(60, "tx3g", 60),
       kErrStreamNotImplemented, 0},
      {"claims 200 bytes in a TLV of 100", FCC("vide"), DescriptionBytes(200, "jpeg", 100), kErrStreamBadData, 0},
      {"below 16 bytes", FCC("tmcd"), DescriptionBytes(12, "tmcd", 12), kErrStreamBadData, 0},
      {"its own size below 16", FCC("tmcd"), DescriptionBytes(8, "tmcd", 20), kErrStreamBadData, 0},
      {"another media type: the common header", FCC("tmcd"), DescriptionBytes(16, "tmcd", 16), 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t size = 0;
    EXPECT_EQ(Lumaro_CheckSampleDescription(c.media, c.data.data(), c.data.size(), &size), c.err);
    if (c.err == 0) {
      EXPECT_EQ(size, c.size);
    }
  }
}

// Unlike a section's length, the size field here counts the data alone, without the 8 header
// bytes. The padding is left out of it as well, so a reader has to round up to find the next
// entry.
Bytes Entry(uint8_t flags, const Bytes& data, uint32_t offset) {
  Bytes b = Cat({B({flags, 0, int(data.size() >> 8), int(data.size() & 0xFF), int(offset >> 24),
                    int((offset >> 16) & 0xFF), int((offset >> 8) & 0xFF), int(offset & 0xFF)}),
                 data});
  b.resize((b.size() + 3) & ~size_t(3), 0);
  return b;
}

TEST(LumaroPayload, SampleEntries) {
  // The first entry occupies bytes 0 to 11 (8 + 3, padded to 12) and the second bytes 12 to 27,
  // which makes 28 in all. The limits in the loop below come from these numbers.
  const Bytes media = Cat({Entry(0x80, B({1, 2, 3}), 0), Entry(0, Bytes(8, 4), 160)});
  LumaroEntry a{}, b{};
  ASSERT_EQ(Lumaro_ReadEntry(media.data(), media.size(), 0, &a), kErrNone);
  EXPECT_TRUE(a.key);
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.dataOffset, 8u);
  EXPECT_EQ(a.next, 12u) << "8 + 3 rounded up to 4";
  ASSERT_EQ(Lumaro_ReadEntry(media.data(), media.size(), a.next, &b), kErrNone);
  EXPECT_FALSE(b.key);
  EXPECT_EQ(b.timeOffset, 160u);
  EXPECT_EQ(b.size, 8u);
  EXPECT_GE(b.next, media.size()) << "the last entry";
  for (size_t n = 0; n < media.size(); ++n) {
    const Bytes cut(media.begin(), media.begin() + long(n));
    LumaroEntry e{};
    const LMSErr first = Lumaro_ReadEntry(cut.data(), cut.size(), 0, &e);
    // The data of the first entry ends at 11, and its padding may be missing: with n = 11 it is
    // read although its next offset of 12 lies past the end.
    EXPECT_EQ(first, n >= 11 ? kErrNone : kErrStreamBadData) << n;
    // An entry follows only when next is below n, so from n = 13 on. Up to 27 the second entry is
    // still cut in its header or its data and must be refused.
    if (first == kErrNone && e.next < n) {
      EXPECT_EQ(Lumaro_ReadEntry(cut.data(), cut.size(), e.next, &e), n >= 28 ? kErrNone : kErrStreamBadData) << n;
    }
  }
  // A start offset far beyond the buffer must be refused before any subtraction can wrap.
  EXPECT_EQ(Lumaro_ReadEntry(media.data(), media.size(), 1000, &a), kErrStreamBadData);
}

}  // namespace
