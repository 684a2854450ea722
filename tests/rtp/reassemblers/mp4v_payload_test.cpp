// MP4V-ES payloads: start codes, the video object layer header read as a
// table of variants, the 'esds' extension around a configuration, and
// what a packet's leading headers leave for the sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/reassemblers/mp4v_payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs the digits most significant bit first and skips other characters, so spaces may group
// them. A last partial byte is padded with zero bits: "101" gives 0xA0.
Bytes FromBits(const std::string& bits) {
  Bytes out;
  int used = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (used == 0) out.push_back(0);
    if (c == '1') out.back() = uint8_t(out.back() | (0x80 >> used));
    // Wraps to 0 after eight digits, which makes the next digit start a new byte.
    used = (used + 1) & 7;
  }
  return out;
}

// Writes the low bits of v, highest first, and drops anything above them: Field(5, 4) is "0101".
std::string Field(uint32_t v, unsigned bits) {
  std::string s;
  for (unsigned i = bits; i-- > 0;) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

// The defaults form a header the reader accepts, so a case changes only what it is about. Vol
// writes version only when identifier is set. It doesn't derive incrementBits from resolution, so
// a fixed-rate case must set both to match.
struct Layer {
  uint8_t objectType = 1;
  bool identifier = false;
  uint32_t version = 1;
  uint32_t aspect = 1;
  bool control = false;
  bool vbv = false;
  uint32_t shape = 0;
  uint32_t resolution = 30000;
  bool fixedRate = false;
  unsigned incrementBits = 0;
  uint32_t width = 352, height = 288;
};

// A VOL start code and header with the fields given, then the rest of a
// typical header.
Bytes Vol(const Layer& l) {
  std::string b = "00000000 00000000 00000001 00100000";
  b += '0';
  b += Field(l.objectType, 8);
  if (l.identifier) {
    b += '1';
    b += Field(l.version, 4);
    b += "001";
  } else {
    b += '0';
  }
  b += Field(l.aspect, 4);
  // Aspect 15 means an explicit ratio follows, one byte for each side. Without these 16 bits the
  // later fields would be read from the wrong place.
  if (l.aspect == 15) b += Field(0x0A0B, 16);
  b += l.control ? "1" : "0";
  if (l.control) {
    b += "011";
    b += l.vbv ? '1' : '0';
    // The VBV fields take 79 bits with their marker bits; all ones keeps every marker set.
    if (l.vbv) b.append(79, '1');
  }
  b += Field(l.shape, 2);
  // The four extra bits exist only for grey shape in a version other than 1, so the grey case sets
  // the identifier and version as well.
  if (l.shape == 3 && l.version != 1) b += "0000";
  b += '1';
  b += Field(l.resolution, 16);
  b += '1';
  b += l.fixedRate ? '1' : '0';
  // Only the length matters here. The increment must hold 0 to resolution - 1, so 30000 takes 15
  // bits, 32 takes 5, and 1 still takes one bit. A reader that gets this length wrong returns a
  // wrong width and height.
  if (l.fixedRate) b.append(l.incrementBits, '0');
  b += '1';
  b += Field(l.width, 13);
  b += '1';
  b += Field(l.height, 13);
  b += '1';
  b += "0 1 0 0";  // interlaced, OBMC disable, sprite, not 8 bit
  return FromBits(b);
}

TEST(Mp4vPayload, LayerHeadersGiveThePictureSize) {
  struct Case {
    const char* name;
    Layer layer;
    LMSErr result;
  };
  // Applies an edit to a default Layer, so each row shows just its difference from the plain
  // header.
  auto with = [](auto edit) {
    Layer l;
    edit(l);
    return l;
  };
  const Case cases[] = {
      {"plain", Layer{}, kErrNone},
      {"object layer identifier", with([](Layer& l) { l.identifier = true, l.version = 2; }), kErrNone},
      {"extended aspect ratio", with([](Layer& l) { l.aspect = 15; }), kErrNone},
      {"control parameters with VBV", with([](Layer& l) { l.control = true, l.vbv = true; }), kErrNone},
      {"control parameters without VBV", with([](Layer& l) { l.control = true; }), kErrNone},
      {"fixed rate, resolution 30000: 15 bits", with([](Layer& l) { l.fixedRate = true, l.incrementBits = 15; }),
       kErrNone},
      {"fixed rate, resolution 32: 5 bits",
       with([](Layer& l) { l.fixedRate = true, l.resolution = 32, l.incrementBits = 5; }), kErrNone},
      {"fixed rate, resolution 1: 1 bit",
       with([](Layer& l) { l.fixedRate = true, l.resolution = 1, l.incrementBits = 1; }), kErrNone},
      {"Advanced Simple object", with([](Layer& l) { l.objectType = 17; }), kErrStreamNotImplemented},
      {"binary shape", with([](Layer& l) { l.shape = 1; }), kErrStreamNotImplemented},
      {"grey shape, version 2", with([](Layer& l) { l.shape = 3, l.identifier = true, l.version = 2; }),
       kErrStreamNotImplemented},
      {"resolution 0", with([](Layer& l) { l.resolution = 0; }), kErrStreamBadData},
      {"width 0", with([](Layer& l) { l.width = 0; }), kErrStreamBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes vol = Vol(c.layer);
    Mp4vLayer got{};
    ASSERT_EQ(Mp4v_ReadLayer(vol.data(), vol.size(), &got), c.result);
    // A refused header has no fields to compare.
    if (c.result != kErrNone) continue;
    EXPECT_EQ(got.width, c.layer.width);
    EXPECT_EQ(got.height, c.layer.height);
    EXPECT_EQ(got.timeResolution, c.layer.resolution);
  }
  // Cut anywhere before the height's last bit: malformed.
  const Bytes vol = Vol(Layer{});
  // The plain header is 101 bits, padded to 13 bytes, and its height ends exactly at bit 96. The
  // longest cut tried is therefore 11 bytes, which loses the height's last 8 bits; 12 bytes would
  // hold the whole height.
  for (size_t n = 0; n + 1 < vol.size(); ++n) {
    Mp4vLayer got{};
    EXPECT_EQ(Mp4v_ReadLayer(vol.data(), n, &got), kErrStreamBadData) << n;
  }
}

TEST(Mp4vPayload, TheConfigurationEndsAtThePicture) {
  // 00 00 01 B0 01 00 00 01 B5 ... 00 00 01 20 ... 00 00 01 B6 ...
  Bytes config = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09};
  const Bytes vol = Vol(Layer{});
  config.insert(config.end(), vol.begin(), vol.end());
  const size_t headers = config.size();
  config.insert(config.end(), {0x00, 0x00, 0x01, 0xB6, 0x10, 0x20});
  EXPECT_EQ(Mp4v_ConfigLength(config.data(), config.size()), headers);
  // With no picture in the data, the whole length counts as configuration.
  EXPECT_EQ(Mp4v_ConfigLength(config.data(), headers), headers);
  Mp4vLayer l{};
  // The layer is found behind other headers; it need not start the data.
  ASSERT_EQ(Mp4v_ReadLayer(config.data(), headers, &l), kErrNone);
  EXPECT_EQ(l.width, 352);
  size_t at = 0;
  EXPECT_EQ(Mp4v_FindStartCode(config.data(), config.size(), 0x20, 0x2F, &at), kErrNone);
  EXPECT_EQ(at, 10u);
  // A start code's last byte beyond the data is not one.
  EXPECT_EQ(Mp4v_FindStartCode(config.data(), 3, 0xB0, 0xB0, &at), kErrStreamBadData);
}

// The descriptor chain of an 'esds', read back with the expandable sizes.
struct Descriptor {
  uint8_t tag;
  size_t size;
  size_t at;  // its contents
};
// Reads the tag, then a size of up to four bytes with seven bits in each, where a set high bit
// means another byte follows: 0x81 0x00 is 128. Returns false when the header or the contents
// would run past the end.
bool ReadDescriptor(const Bytes& b, size_t at, Descriptor* d) {
  if (at >= b.size()) return false;
  d->tag = b[at++];
  d->size = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= b.size()) return false;
    const uint8_t v = b[at++];
    d->size = d->size << 7 | (v & 0x7F);
    if (!(v & 0x80)) break;
  }
  d->at = at;
  return d->at + d->size <= b.size();
}

TEST(Mp4vPayload, EsdsCarriesTheConfigurationWithSizesThatFit) {
  // The sizes sit around the points where a descriptor's size needs a second byte. The outer one
  // holds n + 23 bytes, so 104 gives 127 and 105 gives 128. At 120 the next one, n + 15, has grown
  // too, and at 300 so has the innermost.
  for (size_t n : {size_t(1), size_t(47), size_t(104), size_t(105), size_t(120), size_t(300), kMp4vMaxConfigBytes}) {
    SCOPED_TRACE("configuration of " + std::to_string(n));
    Bytes config(n);
    for (size_t i = 0; i < n; ++i) config[i] = uint8_t(i * 7 + 1);
    // A null buffer asks for the size alone; the second call must return the same number.
    const size_t size = Mp4v_WriteEsds(config.data(), n, nullptr, 0);
    Bytes esds(size);
    ASSERT_EQ(Mp4v_WriteEsds(config.data(), n, esds.data(), esds.size()), size);
    if (n < 105) {
      EXPECT_EQ(size, 29 + n);  // single-byte sizes
    }
    Descriptor es{}, dc{}, info{}, sl{};
    // The first descriptor follows four bytes of version and flags.
    ASSERT_TRUE(ReadDescriptor(esds, 4, &es));
    EXPECT_EQ(es.tag, 0x03);
    EXPECT_EQ(es.at + es.size, esds.size());
    EXPECT_EQ(Bytes(esds.begin() + long(es.at), esds.begin() + long(es.at) + 3), Bytes({0xFA, 0xCE, 0x1F}));
    // Its first child comes after the two-byte ES id and one flags byte.
    ASSERT_TRUE(ReadDescriptor(esds, es.at + 3, &dc));
    EXPECT_EQ(dc.tag, 0x04);
    EXPECT_EQ(esds[dc.at], 0x20);
    EXPECT_EQ(esds[dc.at + 1], 0x11);
    // Thirteen fixed bytes precede the configuration's own descriptor.
    ASSERT_TRUE(ReadDescriptor(esds, dc.at + 13, &info));
    EXPECT_EQ(info.tag, 0x05);
    EXPECT_EQ(info.size, n);
    EXPECT_EQ(Bytes(esds.begin() + long(info.at), esds.begin() + long(info.at + n)), config);
    // The configuration must end exactly where its parent does, which shows that the nested sizes
    // agree.
    EXPECT_EQ(info.at + n, dc.at + dc.size);
    ASSERT_TRUE(ReadDescriptor(esds, dc.at + dc.size, &sl));
    EXPECT_EQ(sl.tag, 0x06);
    EXPECT_EQ(esds[sl.at], 0x02);
  }
  // The golden bytes for a small configuration.
  const Bytes config = {0x00, 0x00, 0x01, 0xB0, 0x01};
  Bytes esds(64);
  // The buffer is larger than needed, so the returned size, 29 + 5 = 34, cuts it to what was
  // written.
  esds.resize(Mp4v_WriteEsds(config.data(), config.size(), esds.data(), esds.size()));
  EXPECT_EQ(esds, Bytes({0, 0, 0, 0, 0x03, 28, 0xFA, 0xCE, 0x1F, 0x04, 20, 0x20, 0x11, 0x00, 0x10, 0x00, 0x00, 0x00,
                         0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x05, 5, 0x00, 0x00, 0x01, 0xB0, 0x01, 0x06, 0x01, 0x02}));
  Bytes big(kMp4vMaxConfigBytes + 1);
  // One byte over the limit is refused with size 0.
  EXPECT_EQ(Mp4v_WriteEsds(big.data(), big.size(), nullptr, 0), 0u);
}

TEST(Mp4vPayload, LeadingHeadersAreLeftOutOfTheSample) {
  struct Case {
    const char* name;
    Bytes payload;
    bool startCode;
    uint8_t code;
    uint32_t trim;
  };
  const Case cases[] = {
      {"a picture", {0x00, 0x00, 0x01, 0xB6, 0x55}, true, 0xB6, 0},
      {"a group of pictures, then the picture", {0x00, 0x00, 0x01, 0xB3, 0x12, 0x34, 0x00, 0x00, 0x01, 0xB6, 0x55},
       true, 0xB3, 6},
      {"a sequence with its picture", {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB6, 0x55}, true, 0xB0, 5},
      {"headers without a picture", {0x00, 0x00, 0x01, 0xB0, 0x01, 0x02}, true, 0xB0, 0},
      {"the middle of a picture", {0x12, 0x00, 0x00, 0x01, 0xB6}, false, 0, 0},
      {"too short for a start code", {0x00, 0x00, 0x01}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The code reported is that of the first start code, while the trim reaches to the picture: a
    // 0xB3 header of 4 + 2 bytes gives trim 6. Without a picture nothing is trimmed, and a start
    // code later in the payload doesn't count if the payload doesn't begin with one.
    const Mp4vPacketStart s = Mp4v_PacketStart(c.payload.data(), c.payload.size());
    EXPECT_EQ(s.startCode, c.startCode) << c.name;
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.trimBytes, c.trim) << c.name;
  }
}

}  // namespace
