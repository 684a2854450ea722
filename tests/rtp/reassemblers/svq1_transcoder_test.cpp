// The SVQ1 transcoder over real frames from ffmpeg's svq1 encoder: the
// walker consumes every frame exactly (which proves the code lists), whole
// frames pass unchanged, and frames cut into slices by this test's own
// slicer (with its own reduced-prediction vector re-coder) come back bit for
// bit and decode, with libavcodec, to the encoder's pictures. Lost slices
// give frames that libavcodec decodes, with the kept rows intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "rtp/reassemblers/svq1_code_lists.h"
#include "rtp/reassemblers/svq1_transcoder.h"
#include "tests/platform/codec/media_fixtures.h"

namespace {

using mediatest::Bytes;

// ---- the test's own bit tools ----

struct Bits {
  Bytes bytes;
  size_t n = 0;
  void Put(uint32_t v, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if ((n & 7) == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (n & 7));
      ++n;
    }
  }
  void PutWord(uint32_t w) { Put(w & 0x07FFFFFF, w >> 27); }
  void Align() {
    while (n & 7) Put(0, 1);
  }
};

uint32_t BitAt(const Bytes& b, size_t i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }
uint32_t BitsAt(const Bytes& b, size_t at, unsigned count) {
  uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i) v = (v << 1) | BitAt(b, at + i);
  return v;
}
void CopyRange(Bits& out, const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) out.Put(BitAt(b, i), 1);
}

// Decodes one code of a list at bit `at` by trying every word.
int DecodeList(const Bytes& b, size_t* at, int list) {
  const Svq1CodeList& l = kSvq1CodeLists[list - 1];
  for (uint32_t i = 0; i < l.count; ++i) {
    const unsigned len = l.words[i] >> 27;
    if (*at + len <= b.size() * 8 && BitsAt(b, *at, len) == (l.words[i] & 0x07FFFFFF)) {
      *at += len;
      return l.firstSymbol + int(i);
    }
  }
  ADD_FAILURE() << "no code at " << *at;
  return 0;
}

// ---- fixtures: one file per frame ----

struct Clip {
  uint32_t width, height;
  std::vector<Bytes> frames;
};

Clip Encode(const std::string& source, uint32_t w, uint32_t h, const std::vector<std::string>& extra) {
  Clip c{w, h, {}};
  char tmpl[] = "/tmp/svq1_transcoder_XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return c;
  std::vector<std::string> options = {"-c:v", "svq1", "-pix_fmt", "yuv410p", "-g", "5"};
  options.insert(options.end(), extra.begin(), extra.end());
  options.insert(options.end(), {"-f", "image2"});
  if (mediatest::Encode(source, options, std::string(dir) + "/f_%03d.bin"))
    for (int i = 1;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f_%03d.bin", i);
      Bytes b = mediatest::ReadAll(dir + std::string(name));
      if (b.empty()) break;
      c.frames.push_back(std::move(b));
    }
  std::filesystem::remove_all(dir);
  return c;
}

const std::vector<Clip>& Clips() {
  static const std::vector<Clip> clips = [] {
    std::vector<Clip> v;
    v.push_back(Encode("testsrc2=size=176x144:rate=15:duration=1", 176, 144, {}));
    v.push_back(Encode("mandelbrot=size=200x152:rate=15", 200, 152, {"-frames:v", "8", "-qscale:v", "6"}));
    v.push_back(Encode("testsrc=size=320x240:rate=15:duration=1", 320, 240, {"-qscale:v", "20"}));
    return v;
  }();
  return clips;
}

struct Picture {
  std::vector<std::string> md5;
  std::vector<Bytes> luma;  // rows packed
};

Picture DecodeAll(const std::vector<Bytes>& frames, bool* errors) {
  Picture p;
  AVCodecContext* c = mediatest::OpenReference(AV_CODEC_ID_SVQ1, {});
  if (c == nullptr) return p;
  for (const Bytes& f : frames) {
    size_t before = p.md5.size();
    mediatest::DecodeWith(c, f, [&](const AVFrame* fr) {
      p.md5.push_back(mediatest::PlanesMD5(fr));
      Bytes luma;
      for (int y = 0; y < fr->height; ++y) luma.insert(luma.end(), fr->data[0] + y * fr->linesize[0], fr->data[0] + y * fr->linesize[0] + fr->width);
      p.luma.push_back(std::move(luma));
    });
    if (p.md5.size() == before && errors != nullptr) *errors = true;
  }
  avcodec_free_context(&c);
  return p;
}

// ---- the test's slicer ----

struct Planes {
  uint32_t cols[3], rows[3], base[3], total;
};
Planes PlanesOf(uint32_t w, uint32_t h) {
  Planes p{};
  const uint32_t pw[3] = {w, (w + 3) / 4, (w + 3) / 4}, ph[3] = {h, (h + 3) / 4, (h + 3) / 4};
  for (int i = 0; i < 3; ++i) {
    p.cols[i] = (pw[i] + 15) / 16;
    p.rows[i] = (ph[i] + 15) / 16;
    p.base[i] = p.total;
    p.total += p.cols[i] * p.rows[i];
  }
  return p;
}

struct Mb {
  size_t start, end;
  int type;  // -1 key frame
  size_t vectorAt, vectorEnd;
  int vx, vy;
};

int Median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Macroblocks of a frame with their single vectors (the encoder never uses
// four vectors), decoded with the full median prediction.
std::vector<Mb> Macroblocks(const Bytes& f, uint32_t w, uint32_t h, uint32_t* pictureType) {
  size_t end = 0;
  std::vector<size_t> starts;
  EXPECT_EQ(Svq1_WalkFrame(f.data(), f.size(), w, h, &end, pictureType, &starts), Svq1Result::kOk);
  const Planes pl = PlanesOf(w, h);
  std::vector<Mb> mbs;
  for (uint32_t i = 0; i + 1 < starts.size(); ++i) {
    Mb m{starts[i], starts[i + 1], -1, 0, 0, 0, 0};
    if (*pictureType != 0) {
      size_t at = m.start;
      m.type = DecodeList(f, &at, 4);
      EXPECT_NE(m.type, 1);
      m.vectorAt = at;
      if (m.type == 0) {
        uint32_t plane = i >= pl.base[2] ? 2 : i >= pl.base[1] ? 1 : 0;
        const uint32_t in = i - pl.base[plane], row = in / pl.cols[plane], col = in % pl.cols[plane];
        auto vec = [&](uint32_t r, uint32_t c2, int comp) {
          const Mb& o = mbs[pl.base[plane] + r * pl.cols[plane] + c2];
          return o.type == 0 ? (comp ? o.vy : o.vx) : 0;
        };
        int pred[2];
        for (int comp = 0; comp < 2; ++comp) {
          const int l = col > 0 ? vec(row, col - 1, comp) : 0;
          if (row == 0) {
            pred[comp] = l;
          } else {
            const int a = vec(row - 1, col, comp);
            const int ar = col + 1 < pl.cols[plane] ? vec(row - 1, col + 1, comp) : 0;
            pred[comp] = Median3(l, a, ar);
          }
        }
        const int sx = DecodeList(f, &at, 3), sy = DecodeList(f, &at, 3);
        m.vx = ((sx + pred[0] + 64) % 64) - 32;
        m.vy = ((sy + pred[1] + 64) % 64) - 32;
      }
      m.vectorEnd = at;
    }
    mbs.push_back(m);
  }
  return mbs;
}

uint32_t SizeCode(uint32_t w, uint32_t h) {
  const uint32_t sizes[7][2] = {{160, 120}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {240, 180}, {320, 240}};
  for (uint32_t i = 0; i < 7; ++i)
    if (sizes[i][0] == w && sizes[i][1] == h) return i;
  return 7;
}

void PutPayloadHeader(Bits& b, uint32_t pictureType, uint32_t w, uint32_t h, uint32_t s, uint32_t p, uint32_t plane,
                      uint32_t col, uint32_t row, int checksum = -1) {
  b.Put(0, 3);
  b.Put(pictureType, 2);
  const uint32_t code = SizeCode(w, h);
  b.Put(code, 3);
  if (code == 7) b.Put((w << 12) | h, 24);
  b.Put(s, 3);
  b.Put(p, 3);
  b.Put(plane, 2);
  b.Put(col, 7);
  b.Put(row, 7);
  b.Put(0, 1);  // code group
  b.Put(checksum >= 0, 1);
  if (checksum >= 0) b.Put(uint32_t(checksum), 16);
  b.Put(0, 3);  // string
  b.Put(0, 1);  // display
  b.Put(0, 1);  // trailing bytes
  b.Align();
}

// Original bits [from, to) as payload data: from the byte holding `from`,
// returning the offset and the padding.
void PutOriginal(Bits& b, const Bytes& f, size_t from, size_t to, uint32_t* s, uint32_t* p) {
  *s = uint32_t(from & 7);
  CopyRange(b, f, from & ~size_t(7), to);
  const size_t before = b.n;
  b.Align();
  *p = uint32_t(b.n - before);
}

int changedVectors = 0;  // zone vectors whose reduced code differs from the frame's

// A slice of macroblocks [a, z): re-coded zone first when it starts inside
// its plane of a predicted frame.
Bytes Slice(const Bytes& f, const std::vector<Mb>& mbs, uint32_t w, uint32_t h, uint32_t pictureType, uint32_t a,
            uint32_t z) {
  const Planes pl = PlanesOf(w, h);
  const uint32_t plane = a >= pl.base[2] ? 2 : a >= pl.base[1] ? 1 : 0;
  const uint32_t in = a - pl.base[plane], row = in / pl.cols[plane], col = in % pl.cols[plane];
  const size_t from = a == 0 ? 0 : mbs[a].start;
  Bits body;
  uint32_t s = 0, p = 0;
  if (pictureType == 0 || (row == 0 && col == 0)) {
    PutOriginal(body, f, from, mbs[z - 1].end, &s, &p);
  } else {
    uint32_t zoneEnd = std::min({z, a + pl.cols[plane], pl.base[plane] + pl.cols[plane] * pl.rows[plane]});
    for (uint32_t i = a; i < zoneEnd; ++i) {
      const Mb& m = mbs[i];
      const uint32_t r = (i - pl.base[plane]) / pl.cols[plane], c = (i - pl.base[plane]) % pl.cols[plane];
      if (m.type != 0 || r == 0) {
        CopyRange(body, f, m.start, m.end);
        continue;
      }
      // Reduced prediction: the left neighbour only, none for the zone's first.
      const bool leftZero = i == a || c == 0;
      const int lx = leftZero || mbs[i - 1].type != 0 ? 0 : mbs[i - 1].vx;
      const int ly = leftZero || mbs[i - 1].type != 0 ? 0 : mbs[i - 1].vy;
      CopyRange(body, f, m.start, m.vectorAt);
      Bits old;
      CopyRange(old, f, m.vectorAt, m.vectorEnd);
      const size_t mark = body.n;
      body.PutWord(kSvq1CodeLists[2].words[Svq1_VectorSymbol(m.vx, lx)]);
      body.PutWord(kSvq1CodeLists[2].words[Svq1_VectorSymbol(m.vy, ly)]);
      Bits recoded;
      CopyRange(recoded, body.bytes, mark, body.n);
      if (recoded.bytes != old.bytes || recoded.n != old.n) ++changedVectors;
      CopyRange(body, f, m.vectorEnd, m.end);
    }
    const size_t before = body.n;
    body.Align();
    p = uint32_t(body.n - before);
    if (zoneEnd < z) PutOriginal(body, f, mbs[zoneEnd].start, mbs[z - 1].end, &s, &p);
  }
  Bits out;
  PutPayloadHeader(out, pictureType, w, h, s, p, plane, col, row);
  out.bytes.insert(out.bytes.end(), body.bytes.begin(), body.bytes.end());
  return out.bytes;
}

// Slice starts: rows of plane 0 at varying columns, then each chroma plane.
std::vector<uint32_t> Cuts(uint32_t w, uint32_t h) {
  const Planes pl = PlanesOf(w, h);
  std::vector<uint32_t> cuts = {0};
  for (uint32_t r = 2; r < pl.rows[0]; r += 3) cuts.push_back(r * pl.cols[0] + (r % 2 == 0 ? 4 % pl.cols[0] : 0));
  cuts.push_back(pl.base[1]);
  cuts.push_back(pl.base[2]);
  cuts.push_back(pl.total);
  return cuts;
}

struct Rebuilt {
  Svq1Result result;
  Bytes frame;
  bool key;
};

Rebuilt Transcode(Svq1Transcoder* t, const std::vector<Bytes>& packets, uint32_t limit, bool loss) {
  Bytes buffer(limit + 3, 0xEE);
  Svq1Transcoder_BeginFrame(t, buffer.data(), limit, loss);
  Rebuilt out{Svq1Result::kOk, {}, false};
  for (const Bytes& p : packets) {
    out.result = Svq1Transcoder_FeedPacket(t, p.data(), p.size());
    if (out.result != Svq1Result::kOk) return out;
  }
  Svq1FrameOut fo;
  out.result = Svq1Transcoder_FinishFrame(t, &fo);
  out.frame.assign(buffer.begin(), buffer.begin() + fo.length);
  out.key = fo.key;
  return out;
}

struct TranscoderDeleter {
  void operator()(Svq1Transcoder* t) const { Svq1Transcoder_Dispose(t); }
};
using TranscoderPtr = std::unique_ptr<Svq1Transcoder, TranscoderDeleter>;

TranscoderPtr NewTranscoder(uint32_t w, uint32_t h) {
  TranscoderPtr t(Svq1Transcoder_New());
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(Svq1Transcoder_SetSize(t.get(), w, h), Svq1Result::kOk);
  return t;
}

bool HaveFixtures() { return mediatest::HaveProgram(mediatest::kFfmpeg) && !Clips()[0].frames.empty(); }

// ---- tests ----

TEST(Svq1Transcoder, WalkConsumesEveryRealFrameExactly) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  int keys = 0, predicted = 0;
  for (const Clip& c : Clips()) {
    ASSERT_FALSE(c.frames.empty()) << c.width;
    for (const Bytes& f : c.frames) {
      size_t end = 0;
      uint32_t type = 9;
      ASSERT_EQ(Svq1_WalkFrame(f.data(), f.size(), c.width, c.height, &end, &type), Svq1Result::kOk);
      (type == 0 ? keys : predicted)++;
      ASSERT_LE(end, f.size() * 8);
      EXPECT_LT(f.size() * 8 - end, 64u) << c.width;
      for (size_t i = end; i < f.size() * 8; ++i) ASSERT_EQ(BitAt(f, i), 0u) << "non-zero bit after the macroblocks";
    }
  }
  EXPECT_GT(keys, 2);
  EXPECT_GT(predicted, 8);
}

TEST(Svq1Transcoder, WholeFramePacketsPassUnchanged) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const Clip& c = Clips()[0];
  TranscoderPtr t = NewTranscoder(c.width, c.height);
  const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
  std::vector<Bytes> out;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const bool key = i % 5 == 0;
    Bits hdr;
    hdr.Put(1, 3);
    hdr.Put(key ? 0 : 1, 2);
    if (!key) hdr.Put(SizeCode(c.width, c.height), 3);
    hdr.Put(0, 3);
    hdr.Put(0, 1);
    hdr.Put(0, 1);
    hdr.Align();
    Bytes packet = hdr.bytes;
    packet.insert(packet.end(), c.frames[i].begin(), c.frames[i].end());
    uint32_t pw = 0, ph = 0;
    Svq1_ProbeSize(packet.data(), packet.size(), &pw, &ph);
    EXPECT_EQ(pw, c.width);
    EXPECT_EQ(ph, c.height);
    const Rebuilt r = Transcode(t.get(), {packet}, limit, false);
    ASSERT_EQ(r.result, Svq1Result::kOk);
    EXPECT_EQ(r.frame, c.frames[i]);
    EXPECT_EQ(r.key, key);
    out.push_back(r.frame);
  }
  bool errors = false;
  EXPECT_EQ(DecodeAll(out, &errors).md5, DecodeAll(c.frames, nullptr).md5);
  EXPECT_FALSE(errors);
  // A whole frame larger than the buffer fails rather than being cut.
  Bytes big(64, 0x20);
  big[0] = 0x20;  // type 1, key
  EXPECT_EQ(Transcode(t.get(), {big}, 16, false).result, Svq1Result::kOverflow);
}

TEST(Svq1Transcoder, SlicesRebuildTheFrameBitForBit) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  changedVectors = 0;
  for (const Clip& c : Clips()) {
    TranscoderPtr t = NewTranscoder(c.width, c.height);
    const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
    const std::vector<uint32_t> cuts = Cuts(c.width, c.height);
    std::vector<Bytes> out;
    for (const Bytes& f : c.frames) {
      uint32_t type = 0;
      const std::vector<Mb> mbs = Macroblocks(f, c.width, c.height, &type);
      std::vector<Bytes> packets;
      for (size_t k = 0; k + 1 < cuts.size(); ++k)
        packets.push_back(Slice(f, mbs, c.width, c.height, type, cuts[k], cuts[k + 1]));
      const Rebuilt r = Transcode(t.get(), packets, limit, false);
      ASSERT_EQ(r.result, Svq1Result::kOk);
      EXPECT_EQ(r.key, type == 0);
      const size_t bits = mbs.back().end;
      ASSERT_GE(r.frame.size() * 8, bits + 24);
      EXPECT_EQ(r.frame.size() % 4, 0u);
      for (size_t i = 0; i < bits; ++i) ASSERT_EQ(BitAt(r.frame, i), BitAt(f, i)) << c.width << " bit " << i;
      for (size_t i = bits; i < r.frame.size() * 8; ++i) ASSERT_EQ(BitAt(r.frame, i), 0u);
      out.push_back(r.frame);
    }
    bool errors = false;
    EXPECT_EQ(DecodeAll(out, &errors).md5, DecodeAll(c.frames, nullptr).md5) << c.width;
    EXPECT_FALSE(errors);
  }
  EXPECT_GT(changedVectors, 10) << "the slices exercise the vector re-coding";
}

TEST(Svq1Transcoder, LostSlicesGiveDecodableFramesWithKeptRowsIntact) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const Clip& c = Clips()[0];
  TranscoderPtr t = NewTranscoder(c.width, c.height);
  const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
  const std::vector<uint32_t> cuts = Cuts(c.width, c.height);  // 0, 11*2+4, 11*5, 11*8, chroma
  std::vector<Bytes> out;
  std::vector<bool> keys;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    uint32_t type = 0;
    const std::vector<Mb> mbs = Macroblocks(c.frames[i], c.width, c.height, &type);
    std::vector<Bytes> packets;
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      if (i == 0 || k != 2) packets.push_back(Slice(c.frames[i], mbs, c.width, c.height, type, cuts[k], cuts[k + 1]));
    const Rebuilt r = Transcode(t.get(), packets, limit, i != 0);
    ASSERT_EQ(r.result, Svq1Result::kOk) << i;
    keys.push_back(r.key);
    out.push_back(r.frame);
  }
  EXPECT_TRUE(keys[0]);
  EXPECT_FALSE(keys[5]) << "a key frame with losses is a predicted frame";
  bool errors = false;
  const Picture got = DecodeAll(out, &errors);
  const Picture want = DecodeAll(c.frames, nullptr);
  EXPECT_FALSE(errors);
  ASSERT_EQ(got.luma.size(), want.luma.size());
  // Frame 5 was a key frame: its rows 0-1 (first slice) come out as sent.
  const size_t rowBytes = c.width * 32;
  EXPECT_EQ(Bytes(got.luma[5].begin(), got.luma[5].begin() + rowBytes),
            Bytes(want.luma[5].begin(), want.luma[5].begin() + rowBytes));
  EXPECT_EQ(got.md5[0], want.md5[0]);
}

TEST(Svq1Transcoder, GoldenFills) {
  if (!HaveFixtures()) GTEST_SKIP() << "no ffmpeg";
  const Clip& c = Clips()[0];  // 176 x 144: 11 columns
  TranscoderPtr t = NewTranscoder(c.width, c.height);
  const uint32_t limit = Svq1_FrameSizeLimit(c.width, c.height);
  uint32_t type = 0;
  const std::vector<Mb> mbs = Macroblocks(c.frames[1], c.width, c.height, &type);
  ASSERT_EQ(type, 1u);
  // A predicted frame whose first slice is lost, next slice at row 3.
  const Bytes slice = Slice(c.frames[1], mbs, c.width, c.height, type, 33, 66);
  Rebuilt r = Transcode(t.get(), {slice}, limit, true);
  ASSERT_EQ(r.result, Svq1Result::kOk);
  EXPECT_EQ(BitsAt(r.frame, 0, 22), 0x20u);
  EXPECT_EQ(BitsAt(r.frame, 22, 8), 0u);
  EXPECT_EQ(BitsAt(r.frame, 30, 2), 1u);
  EXPECT_EQ(BitsAt(r.frame, 32, 2), 0u) << "no more fields, no trailing bytes";
  for (size_t i = 0; i < 33; ++i) ASSERT_EQ(BitAt(r.frame, 34 + i), 1u) << "skip " << i;
  // The rebuilt frame walks as a whole.
  size_t end = 0;
  uint32_t pt = 0;
  EXPECT_EQ(Svq1_WalkFrame(r.frame.data(), r.frame.size(), c.width, c.height, &end, &pt), Svq1Result::kOk);

  // A key frame with losses but a new checksum stays key, with grey fill.
  const std::vector<Mb> key = Macroblocks(c.frames[0], c.width, c.height, &type);
  ASSERT_EQ(type, 0u);
  Bits second;
  uint32_t s = 0, p = 0;
  PutOriginal(second, c.frames[0], key[33].start, key[66].start, &s, &p);
  Bits packet;
  PutPayloadHeader(packet, 0, c.width, c.height, s, p, 0, 0, 3, 0x1234);
  packet.bytes.insert(packet.bytes.end(), second.bytes.begin(), second.bytes.end());
  r = Transcode(t.get(), {packet.bytes}, limit, true);
  ASSERT_EQ(r.result, Svq1Result::kOk);
  EXPECT_TRUE(r.key);
  EXPECT_EQ(BitsAt(r.frame, 0, 22), 0x50u) << "a checksum gives code 0x50";
  ASSERT_EQ(Svq1_WalkFrame(r.frame.data(), r.frame.size(), c.width, c.height, &end, &pt), Svq1Result::kOk);
  EXPECT_EQ(pt, 0u);
  bool errors = false;
  DecodeAll({r.frame}, &errors);
  EXPECT_FALSE(errors);
}

TEST(Svq1Transcoder, VectorCodingAndHeaderScrambling) {
  EXPECT_EQ(Svq1_VectorSymbol(30, -10), 8u);
  EXPECT_EQ(Svq1_VectorValue(8, -10), 30);
  for (int v = -32; v < 32; ++v)
    for (int pred = -32; pred < 32; ++pred) ASSERT_EQ(Svq1_VectorValue(Svq1_VectorSymbol(v, pred), pred), v);
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    uint8_t frame[36], copy[36];
    for (uint8_t& b : frame) b = uint8_t(rng());
    std::memcpy(copy, frame, 36);
    Svq1_Scramble(frame);
    Svq1_Descramble(frame);
    ASSERT_EQ(std::memcmp(frame, copy, 36), 0);
  }
  const uint8_t text[] = "a header string";
  uint8_t coded[sizeof text], back[sizeof text];
  Svq1_EncodeString(text, sizeof text, coded);
  EXPECT_NE(std::memcmp(coded, text, sizeof text), 0);
  Svq1_DecodeString(coded, sizeof text, back);
  EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
}

TEST(Svq1Transcoder, HostileInputEndsWithAnError) {
  TranscoderPtr t(Svq1Transcoder_New());
  ASSERT_NE(t, nullptr);
  for (auto [w, h] : {std::pair{0u, 144u}, {176u, 0u}, {4096u, 16u}, {4095u, 4095u}})
    EXPECT_EQ(Svq1Transcoder_SetSize(t.get(), w, h), Svq1Result::kBadParameter) << w << "x" << h;
  Bytes buffer(64);
  Svq1Transcoder_BeginFrame(t.get(), buffer.data(), 64, false);
  const Bytes slice = {0x10, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Svq1Transcoder_FeedPacket(t.get(), slice.data(), slice.size()), Svq1Result::kSizeUnknown);
  ASSERT_EQ(Svq1Transcoder_SetSize(t.get(), 176, 144), Svq1Result::kOk);
  const uint32_t limit = Svq1_FrameSizeLimit(176, 144);

  struct Case {
    const char* name;
    Bytes packet;
    uint32_t limit;
    Svq1Result want;
  };
  Bytes ones(300, 0xFF);
  ones[0] = 0x3F;  // a whole frame whose header's trailing bytes never end
  Bits zeros;
  PutPayloadHeader(zeros, 1, 176, 144, 0, 0, 0, 3, 1);
  zeros.bytes.resize(zeros.bytes.size() + 300, 0);
  Bits badColumn;
  PutPayloadHeader(badColumn, 1, 176, 144, 0, 0, 0, 11, 0);
  badColumn.bytes.push_back(0x80);
  Bits skips;
  PutPayloadHeader(skips, 1, 176, 144, 0, 0, 0, 0, 1);
  for (int i = 0; i < 64; ++i) skips.bytes.push_back(0xFF);  // more skips than macroblocks
  Bits tooBig;
  PutPayloadHeader(tooBig, 1, 176, 144, 0, 0, 0, 0, 1);
  tooBig.bytes.push_back(0xFF);
  const Case cases[] = {
      {"0xFF payload: header's trailing bytes run out", ones, limit, Svq1Result::kInvalidCode},
      {"zero macroblock data runs out inside a block", zeros.bytes, limit, Svq1Result::kInvalidCode},
      {"column past the plane", badColumn.bytes, limit, Svq1Result::kBadParameter},
      {"data past the last macroblock", skips.bytes, limit, Svq1Result::kInvalidCode},
      {"writer overflow", tooBig.bytes, 6, Svq1Result::kOverflow},
  };
  for (const Case& c : cases) {
    Bytes frame(c.limit + 3);
    Svq1Transcoder_BeginFrame(t.get(), frame.data(), c.limit, false);
    Svq1Result r = Svq1Transcoder_FeedPacket(t.get(), c.packet.data(), c.packet.size());
    Svq1FrameOut out;
    if (r == Svq1Result::kOk) r = Svq1Transcoder_FinishFrame(t.get(), &out);
    EXPECT_EQ(r, c.want) << c.name;
  }
  // A slice before what is already written is skipped.
  Bytes frame(limit + 3);
  Svq1Transcoder_BeginFrame(t.get(), frame.data(), limit, false);
  Bits row2, row1;
  PutPayloadHeader(row2, 1, 176, 144, 0, 7, 0, 0, 2);
  row2.bytes.push_back(0x80);  // one skip
  PutPayloadHeader(row1, 1, 176, 144, 0, 7, 0, 0, 1);
  row1.bytes.push_back(0x80);
  EXPECT_EQ(Svq1Transcoder_FeedPacket(t.get(), row2.bytes.data(), row2.bytes.size()), Svq1Result::kOk);
  EXPECT_EQ(Svq1Transcoder_FeedPacket(t.get(), row1.bytes.data(), row1.bytes.size()), Svq1Result::kOk);
  EXPECT_EQ(Svq1Transcoder_SlicesSkipped(t.get()), 1u);
}

TEST(Svq1Transcoder, ExtensionPiecesAreKeptBounded) {
  TranscoderPtr t = NewTranscoder(176, 144);
  Bytes frame(64);
  Svq1Transcoder_BeginFrame(t.get(), frame.data(), 64, false);
  auto piece = [&](uint8_t n, uint8_t i, uint8_t c, size_t len) {
    Bytes p = {0x40, n, i, c};
    p.resize(4 + len, uint8_t(i + 1));
    return Svq1Transcoder_FeedPacket(t.get(), p.data(), p.size());
  };
  EXPECT_EQ(piece(7, 1, 3, 10), Svq1Result::kOk);  // the first piece of a fresh slot counts
  EXPECT_EQ(piece(7, 1, 3, 10), Svq1Result::kOk);  // a copy is ignored
  EXPECT_EQ(piece(7, 5, 3, 10), Svq1Result::kOk);  // index past the count
  const Svq1ExtensionSlot* s = Svq1Transcoder_Slot(t.get(), 7);
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->missing, 2u);
  EXPECT_EQ(s->totalSize, 10u);
  Svq1FrameOut out;
  ASSERT_EQ(Svq1Transcoder_FinishFrame(t.get(), &out), Svq1Result::kOk);
  EXPECT_EQ(out.lowestExtension, 7u);
  EXPECT_EQ(out.highestExtension, 7u);
  EXPECT_EQ(out.length, 0u);
  // A flood of pieces stops at the cap and is counted.
  for (int n = 0; n < 256; ++n)
    for (int i = 0; i < 8; ++i) piece(uint8_t(n), uint8_t(i), 255, 1200);
  EXPECT_GT(Svq1Transcoder_PiecesRefused(t.get()), 0u);
  uint64_t held = 0;
  for (int n = 0; n < 256; ++n) held += Svq1Transcoder_Slot(t.get(), n)->totalSize;
  EXPECT_LE(held, kSvq1MaxExtensionBytes);
}

}  // namespace
