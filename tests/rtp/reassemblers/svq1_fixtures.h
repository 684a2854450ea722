// SVQ1 fixtures for the transcoder and reassembler tests: frames from
// ffmpeg's svq1 encoder (one file per frame), this test's own bit tools,
// payload headers, and a slicer that cuts real frames into slices with its
// own reduced-prediction vector re-coder (independent of the product's).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "rtp/reassemblers/svq1_code_lists.h"
#include "rtp/reassemblers/svq1_transcoder.h"
#include "tests/platform/codec/media_fixtures.h"

namespace svq1test {

using mediatest::Bytes;

// ---- the test's own bit tools ----

struct Bits {
  Bytes bytes;
  size_t n = 0;
  // Writes the low `count` bits of `v`, most significant first, so Put(5, 3) appends 1, 0, 1. A
  // count above 32 is allowed: the extra leading bits are written as zeros, and the `i < 32` test
  // keeps the shift defined.
  void Put(uint32_t v, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      // A byte is added only when its first bit is written, so unwritten low bits of the last byte
      // stay zero and Align only has to fill up to the boundary.
      if ((n & 7) == 0) bytes.push_back(0);
      if (i < 32 && ((v >> i) & 1)) bytes.back() |= uint8_t(0x80 >> (n & 7));
      ++n;
    }
  }
  // A code word packs its length into the top 5 bits and the code into the low 27: 0x18000005 is
  // length 3, code 5, written as 101.
  void PutWord(uint32_t w) { Put(w & 0x07FFFFFF, w >> 27); }
  void Align() {
    while (n & 7) Put(0, 1);
  }
};

inline uint32_t BitAt(const Bytes& b, size_t i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }
// Has no bounds check: the caller must ensure that `at + count` lies within the buffer, as
// DecodeList does before each comparison.
inline uint32_t BitsAt(const Bytes& b, size_t at, unsigned count) {
  uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i) v = (v << 1) | BitAt(b, at + i);
  return v;
}
inline void CopyRange(Bits& out, const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) out.Put(BitAt(b, i), 1);
}

// Decodes one code of a list at bit `at` by trying every word.
inline int DecodeList(const Bytes& b, size_t* at, int list) {
  // `list` counts from 1, so list 3, which holds the vector codes, is the kSvq1CodeLists[2] that
  // Slice writes with.
  const Svq1CodeList& l = kSvq1CodeLists[list - 1];
  for (uint32_t i = 0; i < l.count; ++i) {
    const unsigned len = l.words[i] >> 27;
    if (*at + len <= b.size() * 8 && BitsAt(b, *at, len) == (l.words[i] & 0x07FFFFFF)) {
      *at += len;
      return l.firstSymbol + int(i);
    }
  }
  // Reaching here fails the test but does not stop it; `at` has not moved and the caller carries
  // on with symbol 0.
  ADD_FAILURE() << "no code at " << *at;
  return 0;
}

// ---- fixtures: one file per frame ----

struct Clip {
  uint32_t width, height;
  std::vector<Bytes> frames;
};

// Yields a clip with no frames when the directory or the encode fails; HaveFixtures looks for that
// on the first clip.
inline Clip Encode(const std::string& source, uint32_t w, uint32_t h, const std::vector<std::string>& extra) {
  Clip c{w, h, {}};
  char tmpl[] = "/tmp/svq1_transcoder_XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return c;
  // The group size of 5 makes every fifth frame a key frame, which the tests rely on (`i % 5 ==
  // 0`). yuv410p has chroma planes a quarter of the luma size each way, as PlanesOf assumes.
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

inline const std::vector<Clip>& Clips() {
  // Encoded once, on the first call, and shared by all later callers. Tests pick clips by index,
  // so the order here matters.
  static const std::vector<Clip> clips = [] {
    std::vector<Clip> v;
    v.push_back(Encode("testsrc2=size=176x144:rate=15:duration=1", 176, 144, {}));
    // 200 x 152 has no entry in SizeCode, so this clip's slices and predicted frames carry
    // explicit dimensions.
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

// `errors` is only ever set to true, so the caller must clear it first. If no decoder opens, the
// result is empty and `errors` is untouched, so compare picture counts as well.
inline Picture DecodeAll(const std::vector<Bytes>& frames, bool* errors) {
  Picture p;
  AVCodecContext* c = mediatest::OpenReference(AV_CODEC_ID_SVQ1, {});
  if (c == nullptr) return p;
  for (const Bytes& f : frames) {
    size_t before = p.md5.size();
    mediatest::DecodeWith(c, f, [&](const AVFrame* fr) {
      p.md5.push_back(mediatest::PlanesMD5(fr));
      Bytes luma;
      // Rows are copied one at a time because linesize can be larger than the width.
      for (int y = 0; y < fr->height; ++y)
        luma.insert(luma.end(), fr->data[0] + y * fr->linesize[0], fr->data[0] + y * fr->linesize[0] + fr->width);
      p.luma.push_back(std::move(luma));
    });
    if (p.md5.size() == before && errors != nullptr) *errors = true;
  }
  avcodec_free_context(&c);
  return p;
}

// ---- the test's slicer ----

struct Planes {
  // Macroblocks are numbered through the whole frame, plane after plane, and `base` is the number
  // of a plane's first one. For 176 x 144 the planes are 11 x 9, 3 x 3 and 3 x 3, giving bases 0,
  // 99 and 108 and a total of 117.
  uint32_t cols[3], rows[3], base[3], total;
};
inline Planes PlanesOf(uint32_t w, uint32_t h) {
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
  // Positions are bit offsets into the frame, ends exclusive. `vectorAt` to `vectorEnd` spans the
  // x and y codes; it is empty for a predicted macroblock of a type other than 0.
  size_t start, end;
  int type;  // -1 key frame
  size_t vectorAt, vectorEnd;
  int vx, vy;
};

inline int Median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Macroblocks of a frame with their single vectors (the encoder never uses
// four vectors), decoded with the full median prediction.
inline std::vector<Mb> Macroblocks(const Bytes& f, uint32_t w, uint32_t h, uint32_t* pictureType) {
  size_t end = 0;
  std::vector<size_t> starts;
  EXPECT_EQ(Svq1_WalkFrame(f.data(), f.size(), w, h, &end, pictureType, &starts), Svq1Result::kOk);
  const Planes pl = PlanesOf(w, h);
  std::vector<Mb> mbs;
  // `starts` has one entry more than there are macroblocks, the last being the end of the final
  // one.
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
        // Looks only at macroblocks already in `mbs`, so they must be decoded in order. A
        // neighbour without a vector counts as zero.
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
        // x is coded before y, and each call moves `at` on, so the two cannot be swapped.
        const int sx = DecodeList(f, &at, 3), sy = DecodeList(f, &at, 3);
        // Wraps the sum into -32..31. With symbol 37 and prediction 30, (37 + 30 + 64) % 64 is 3,
        // giving -29, which is 35 wrapped by 64. The added 64 offsets a negative prediction, since
        // % keeps the sign.
        m.vx = ((sx + pred[0] + 64) % 64) - 32;
        m.vy = ((sy + pred[1] + 64) % 64) - 32;
      }
      m.vectorEnd = at;
    }
    mbs.push_back(m);
  }
  return mbs;
}

inline uint32_t SizeCode(uint32_t w, uint32_t h) {
  const uint32_t sizes[7][2] = {{160, 120}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {240, 180}, {320, 240}};
  for (uint32_t i = 0; i < 7; ++i)
    if (sizes[i][0] == w && sizes[i][1] == h) return i;
  // Code 7 tells the header writers to add width and height as 12 bits each.
  return 7;
}

// Writes a slice header: `s` is the bit offset into the first byte of original data, `p` the
// unused bits at the end, and plane, column and row place the first macroblock. A negative
// checksum leaves the field out. With a listed size and no checksum it is 37 bits, aligned to 5
// bytes.
inline void PutPayloadHeader(Bits& b, uint32_t pictureType, uint32_t w, uint32_t h, uint32_t s, uint32_t p,
                             uint32_t plane, uint32_t col, uint32_t row, int checksum = -1) {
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
inline void PutOriginal(Bits& b, const Bytes& f, size_t from, size_t to, uint32_t* s, uint32_t* p) {
  *s = uint32_t(from & 7);
  // Starting at the byte boundary keeps the frame's own bit alignment. For bits 21 to 45, copying
  // begins at 16, `s` is 5, and 29 bits leave a padding of 3. `b` must be byte-aligned on entry.
  CopyRange(b, f, from & ~size_t(7), to);
  const size_t before = b.n;
  b.Align();
  *p = uint32_t(b.n - before);
}

// Counts once per macroblock, not per component, and adds up over all Slice calls.
inline int changedVectors = 0;  // zone vectors whose reduced code differs from the frame's

// A slice of macroblocks [a, z): re-coded zone first when it starts inside
// its plane of a predicted frame.
inline Bytes Slice(const Bytes& f, const std::vector<Mb>& mbs, uint32_t w, uint32_t h, uint32_t pictureType, uint32_t a,
                   uint32_t z) {
  const Planes pl = PlanesOf(w, h);
  const uint32_t plane = a >= pl.base[2] ? 2 : a >= pl.base[1] ? 1 : 0;
  const uint32_t in = a - pl.base[plane], row = in / pl.cols[plane], col = in % pl.cols[plane];
  // The first slice begins at bit 0 so that it also carries the frame header.
  const size_t from = a == 0 ? 0 : mbs[a].start;
  Bits body;
  uint32_t s = 0, p = 0;
  // Nothing is re-coded for key frames, which have no vectors, or at a plane's first macroblock,
  // where no prediction reaches outside the slice.
  if (pictureType == 0 || (row == 0 && col == 0)) {
    PutOriginal(body, f, from, mbs[z - 1].end, &s, &p);
  } else {
    // The zone is one row's worth of macroblocks. After it, the left, above and above-right
    // neighbours all lie in the slice, so the original codes hold again. With 20 columns and a
    // start at 44, the zone ends at 64, whose upper neighbour is 44.
    uint32_t zoneEnd = std::min({z, a + pl.cols[plane], pl.base[plane] + pl.cols[plane] * pl.rows[plane]});
    for (uint32_t i = a; i < zoneEnd; ++i) {
      const Mb& m = mbs[i];
      const uint32_t r = (i - pl.base[plane]) / pl.cols[plane], c = (i - pl.base[plane]) % pl.cols[plane];
      // Row 0 is already predicted from the left alone, so its codes are copied, as are
      // macroblocks without a vector.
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
      // Both copies start at bit 0, so their bytes compare directly. The lengths are needed too:
      // codes 1 and 10 both pad to 0x80.
      if (recoded.bytes != old.bytes || recoded.n != old.n) ++changedVectors;
      CopyRange(body, f, m.vectorEnd, m.end);
    }
    const size_t before = body.n;
    body.Align();
    p = uint32_t(body.n - before);
    // PutOriginal overwrites `p`, so with a remainder the header describes the remainder's offset
    // and final padding; without one, `s` stays 0 and `p` is the zone's padding.
    if (zoneEnd < z) PutOriginal(body, f, mbs[zoneEnd].start, mbs[z - 1].end, &s, &p);
  }
  Bits out;
  // Written after the body because `s` and `p` are known only then.
  PutPayloadHeader(out, pictureType, w, h, s, p, plane, col, row);
  out.bytes.insert(out.bytes.end(), body.bytes.begin(), body.bytes.end());
  return out.bytes;
}

// Slice starts: rows of plane 0 at varying columns, then each chroma plane.
inline std::vector<uint32_t> Cuts(uint32_t w, uint32_t h) {
  const Planes pl = PlanesOf(w, h);
  std::vector<uint32_t> cuts = {0};
  // Even rows start at column 4 to cut inside a row, odd rows at column 0. For 320 x 240 the cuts
  // are 0, 44, 100, 164, 220, 284, 300, 320 and 340; each neighbouring pair bounds one slice.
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

inline Rebuilt Transcode(Svq1Transcoder* t, const std::vector<Bytes>& packets, uint32_t limit, bool loss) {
  Bytes buffer(limit + 3, 0xEE);
  Svq1Transcoder_BeginFrame(t, buffer.data(), limit, loss);
  Rebuilt out{Svq1Result::kOk, {}, false};
  for (const Bytes& p : packets) {
    // The first refused packet ends the call with an empty frame and without FinishFrame; the next
    // Transcode begins afresh with its own buffer.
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

inline TranscoderPtr NewTranscoder(uint32_t w, uint32_t h) {
  TranscoderPtr t(Svq1Transcoder_New());
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(Svq1Transcoder_SetSize(t.get(), w, h), Svq1Result::kOk);
  return t;
}

// A whole-frame packet (type 1) around an SVQ1 frame.
inline Bytes WholeFrame(const Bytes& frame, bool key, uint32_t w, uint32_t h) {
  Bits hdr;
  hdr.Put(1, 3);
  hdr.Put(key ? 0 : 1, 2);
  // Only predicted frames name their size here, since an SVQ1 key frame holds it in its own
  // header. Key headers take 10 bits, or 2 bytes once aligned.
  if (!key) hdr.Put(SizeCode(w, h), 3);
  if (!key && SizeCode(w, h) == 7) hdr.Put((w << 12) | h, 24);
  hdr.Put(0, 3);  // string
  hdr.Put(0, 1);  // display
  hdr.Put(0, 1);  // trailing bytes
  hdr.Align();
  Bytes packet = hdr.bytes;
  packet.insert(packet.end(), frame.begin(), frame.end());
  return packet;
}

// The program check comes first so that Clips() does not try to encode without ffmpeg. Only the
// first clip is checked.
inline bool HaveFixtures() { return mediatest::HaveProgram(mediatest::kFfmpeg) && !Clips()[0].frames.empty(); }

}  // namespace svq1test
