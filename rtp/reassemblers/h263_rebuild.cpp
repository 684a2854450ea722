#include "rtp/reassemblers/h263_rebuild.h"

#include <cstring>

#include "rtp/reassemblers/h263_vlc.h"

namespace {

constexpr uint32_t kGobWords = 18;
// Internal: the run's data ended inside a macroblock or header.
constexpr int kEnded = 1;

#define H263_TRY(x)         \
  do {                      \
    if (int e_ = (x)) return e_; \
  } while (0)

uint32_t AllMissing(uint16_t mbPerGob) { return mbPerGob >= 32 ? 0xFFFFFFFFu : (1u << mbPerGob) - 1; }

unsigned LowestBit(uint32_t w) { return unsigned(__builtin_ctz(w)); }

// The run's bitstream as one sequence of bytes: each packet's bitstream,
// two zero bytes before each packet after the first whose P bit is set.
// Position 0 is the first bit after the first packet's start-code zeros.
// Bytes past the end read as zero.
class RunReader {
 public:
  RunReader(H263PlusPacket* packets, size_t first, size_t end) : pk_(packets), first_(first), end_(end), at_(first) {
    uint64_t bytes = 0;
    for (size_t i = first; i < end; ++i) {
      pk_[i].runStart = bytes;
      bytes += Zeros(i) + pk_[i].bitsLength;
    }
    totalBits_ = bytes * 8;
    // The bit just past the last 1 bit of the run.
    for (size_t i = end; i-- > first && lastOne_ == 0;) {
      for (uint32_t b = pk_[i].bitsLength; b-- > 0;) {
        const uint8_t v = pk_[i].bits[b];
        if (v != 0) {
          lastOne_ = (pk_[i].runStart + Zeros(i) + b) * 8 + 8 - uint64_t(__builtin_ctz(v));
          break;
        }
      }
    }
  }

  unsigned Zeros(size_t i) const { return (i > first_ && pk_[i].p) ? 2 : 0; }
  uint64_t pos() const { return pos_; }
  uint64_t totalBits() const { return totalBits_; }
  bool Fits(unsigned n) const { return pos_ + n <= totalBits_; }
  bool RestZero() const { return pos_ >= lastOne_; }
  // Moves on; false when that passes the end of the data.
  bool Skip(unsigned n) {
    pos_ += n;
    return pos_ <= totalBits_;
  }
  // The next n bits (n <= 24).
  uint32_t Peek(unsigned n) {
    const uint64_t k = pos_ >> 3;
    const uint32_t v = uint32_t(ByteAt(k)) << 24 | uint32_t(ByteAt(k + 1)) << 16 | uint32_t(ByteAt(k + 2)) << 8 |
                       uint32_t(ByteAt(k + 3));
    return uint32_t((v << (pos_ & 7)) >> (32 - n));
  }

  // The packet whose own bitstream holds byte k, searched from the last
  // packet back; false when the byte is an inserted zero byte or past the
  // data.
  bool Locate(uint64_t k, size_t* packet, uint32_t* offset) const {
    for (size_t i = end_; i-- > first_;) {
      const uint64_t begin = pk_[i].runStart + Zeros(i);
      if (k >= begin && k < begin + pk_[i].bitsLength) {
        *packet = i;
        *offset = uint32_t(k - begin);
        return true;
      }
      if (k >= pk_[i].runStart) return false;
    }
    return false;
  }

 private:
  uint8_t ByteAt(uint64_t k) {
    if (k >= totalBits_ / 8) return 0;
    while (at_ + 1 < end_ && k >= pk_[at_ + 1].runStart) ++at_;
    while (at_ > first_ && k < pk_[at_].runStart) --at_;
    uint64_t off = k - pk_[at_].runStart;
    const unsigned z = Zeros(at_);
    if (off < z) return 0;
    off -= z;
    return off < pk_[at_].bitsLength ? pk_[at_].bits[off] : 0;
  }

  H263PlusPacket* pk_;
  size_t first_, end_, at_;
  uint64_t pos_ = 0;
  uint64_t totalBits_ = 0;
  uint64_t lastOne_ = 0;
};

class Parser {
 public:
  Parser(H263RebuildState* s, H263PlusPacket* packets, size_t first, size_t end)
      : s_(s), pk_(packets), end_(end), r_(packets, first, end) {}

  RunReader& reader() { return r_; }

  int Bits(unsigned n, uint32_t* out) {
    if (!r_.Fits(n)) return kEnded;
    *out = r_.Peek(n);
    r_.Skip(n);
    return 0;
  }
  int SkipBits(unsigned n) { return r_.Skip(n) ? 0 : kEnded; }
  // A code of a table whose longest code has maxLength bits. An index no
  // code begins is `invalid`, unless the look-up already reached past the
  // data (then the data ended inside the code).
  int Vlc(H263Vlc (*decode)(uint32_t), unsigned maxLength, int invalid, int16_t* symbol) {
    const H263Vlc v = decode(r_.Peek(16));
    if (v.length == 0) return r_.Fits(maxLength) ? invalid : kEnded;
    if (!r_.Skip(v.length)) return kEnded;
    *symbol = v.symbol;
    return 0;
  }

  int PictureHeader() {
    H263_TRY(SkipBits(14));  // the start code's last bits and TR
    uint32_t ptype = 0;
    H263_TRY(Bits(13, &ptype));
    if (((ptype >> 5) & 7) == 7) return kH263ExtendedType;
    if ((ptype >> 2) & 1 || (ptype & 1)) return kH263UnsupportedCoding;  // arithmetic coding, PB-frames
    uint32_t quantCpm = 0;
    H263_TRY(Bits(6, &quantCpm));
    if (quantCpm & 1) return kH263UnsupportedCoding;  // continuous presence
    for (;;) {
      uint32_t pei = 0;
      H263_TRY(Bits(1, &pei));
      if (pei == 0) return 0;
      H263_TRY(SkipBits(8));
    }
  }

  // At the end of a GOB: its successor's header, when one is there. gn is
  // the expected number and becomes the header's.
  int NextGob(unsigned* gn) {
    if (r_.Peek(16) != 0) return 0;  // GOB headers after GOB 0 are optional
    r_.Skip(16);
    if ((r_.pos() & 7) == 0)
      while (r_.Fits(8) && r_.Peek(8) == 0) r_.Skip(8);
    for (;;) {
      if (r_.RestZero()) return kEnded;
      if (r_.Peek(1)) break;
      r_.Skip(1);
    }
    r_.Skip(1);
    uint32_t number = 0;
    H263_TRY(Bits(5, &number));
    if (number < *gn) return kH263BadBitstream;
    *gn = number;
    return SkipBits(7);  // GFID, GQUANT
  }

  int MacroblockP() {
    for (;;) {
      uint32_t cod = 0;
      H263_TRY(Bits(1, &cod));
      if (cod) return 0;
      int16_t m = 0;
      H263_TRY(Vlc(&H263DecodeMcbpcP, 9, kH263BadBitstream, &m));
      if (m == kH263McbpcStuffing) continue;
      return Coded(unsigned(m) >> 2, unsigned(m) & 3);
    }
  }

  int MacroblockI() {
    for (;;) {
      int16_t m = 0;
      H263_TRY(Vlc(&H263DecodeMcbpcI, 9, kH263BadBitstream, &m));
      if (m == kH263McbpcStuffing) continue;
      return Coded(3 + ((unsigned(m) >> 2) & 1), unsigned(m) & 3);
    }
  }

  // The run's data ended at bit `start`, where macroblock mb of GOB gn
  // begins (mb may be mbPerGob: the end of GOB gn, before the next GOB's
  // header): the run is cut there. The copy keeps the bytes before it,
  // and the byte that holds `start` when it begins inside a byte; the
  // completion clears that byte's bits from `start` on.
  int Cut(uint64_t start, unsigned gn, unsigned mb) {
    const uint64_t lastKept = (start & 7) ? start >> 3 : (start >> 3) - 1;
    size_t packet = 0;
    uint32_t offset = 0;
    if (start == 0 || !r_.Locate(lastKept, &packet, &offset)) return kH263CutOutside;
    for (size_t i = packet + 1; i < end_; ++i) pk_[i].cutAway = true;
    pk_[packet].bitsLength = offset + 1;  // never longer: the byte lies inside it
    s_->stopBit = uint8_t(start & 7);
    s_->stopMb = uint16_t(mb);
    s_->stopGob = uint8_t(gn);
    s_->stopSeq = pk_[end_ - 1].seq;
    s_->partialPending = true;
    s_->runMbs[gn] = 0;
    return 0;
  }

 private:
  int Coded(unsigned type, unsigned cbpc) {
    int16_t c = 0;
    H263_TRY(Vlc(&H263DecodeCbpy, 6, kH263BadBitstream, &c));
    const unsigned cbpy = type <= 2 ? 15 - unsigned(c) : unsigned(c);
    if (type == 1 || type == 4) H263_TRY(SkipBits(2));  // DQUANT
    if (type <= 2) {
      const int vectors = type == 2 ? 8 : 2;
      for (int i = 0; i < vectors; ++i) {
        int16_t d = 0;
        H263_TRY(Vlc(&H263DecodeMvd, 13, kH263BadVector, &d));
      }
    }
    const unsigned cbp = cbpy << 2 | cbpc;
    for (unsigned block = 0; block < 6; ++block) {
      if (type >= 3) H263_TRY(SkipBits(8));  // INTRADC
      if ((cbp >> (5 - block)) & 1) H263_TRY(Coefficients());
    }
    return 0;
  }

  int Coefficients() {
    unsigned positions = 0;
    for (;;) {
      int16_t t = 0;
      H263_TRY(Vlc(&H263DecodeTcoef, 13, kH263BadBitstream, &t));
      bool last = false;
      unsigned run = 0;
      if (t == kH263TcoefEscape) {
        uint32_t v = 0;
        H263_TRY(Bits(15, &v));  // LAST, RUN, LEVEL
        last = (v >> 14) != 0;
        run = (v >> 8) & 63;
      } else {
        last = H263TcoefLast(t);
        run = H263TcoefRun(t);
      }
      positions += run + 1;
      if (positions > 64) return kH263BadBitstream;
      if (last) return 0;
    }
  }

  H263RebuildState* s_;
  H263PlusPacket* pk_;
  size_t end_;
  RunReader r_;
};

bool WriteFill(H263RebuildState* s, H263Writer* w, size_t n) {
  if (!s->inter) return H263WriteFlatIntraMBs(w, n);
  const bool ok = w->PutOnes(n);
  w->Align();
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------
bool H263Writer::PutBits(uint32_t value, unsigned count) {
  if (failed_) return false;
  while (count > 0) {
    if (bitPos_ == 0) {
      if (count_ >= capacity_) return Fail();
      data_[count_++] = 0;
    }
    const unsigned room = 8u - bitPos_;
    const unsigned take = count < room ? count : room;
    const uint32_t piece = (value >> (count - take)) & ((1u << take) - 1);
    data_[count_ - 1] = uint8_t(data_[count_ - 1] | (piece << (room - take)));
    bitPos_ = uint8_t((bitPos_ + take) & 7);
    count -= take;
  }
  return true;
}

bool H263Writer::PutOnes(size_t count) {
  while (count > 0 && bitPos_ != 0) {
    if (!PutBits(1, 1)) return false;
    --count;
  }
  if (failed_) return false;
  const size_t whole = count / 8;
  if (capacity_ - count_ < whole) return Fail();
  std::memset(data_ + count_, 0xFF, whole);
  count_ += whole;
  const unsigned rest = unsigned(count % 8);
  return rest == 0 || PutBits((1u << rest) - 1, rest);
}

bool H263Writer::PutBytes(const uint8_t* bytes, size_t n) {
  if (failed_) return false;
  bitPos_ = 0;
  if (capacity_ - count_ < n) return Fail();
  if (n) std::memcpy(data_ + count_, bytes, n);
  count_ += n;
  return true;
}

void H263Writer::Reopen(uint8_t bit) {
  bit &= 7;
  if (count_ == 0 || bit == 0) return;
  data_[count_ - 1] = uint8_t(data_[count_ - 1] & (0xFF << (8 - bit)));
  bitPos_ = bit;
}

bool H263WriteFlatIntraMBs(H263Writer* w, size_t n) {
  // MCBPC 1 (INTRA, no chroma coded), CBPY 0011 (no luminance coded),
  // INTRADC 8 for the four luminance blocks and 255 for Cb and Cr.
  for (size_t i = 0; i < n; ++i) {
    if (!w->PutBits(0x13, 5) || !w->PutBits(0x01010101, 32) || !w->PutBits(0xFFFF, 16)) return false;
  }
  return !w->failed();
}

bool H263CopyPacket(const H263PlusPacket& p, H263Writer* w) {
  if (p.cutAway) return true;
  static const uint8_t kZeros[2] = {0, 0};
  if (p.p && !w->PutBytes(kZeros, 2)) return false;
  return w->PutBytes(p.bits, p.bitsLength);
}

// ---------------------------------------------------------------------------
// Geometry and masks
// ---------------------------------------------------------------------------
int H263FillAllowance(uint8_t format, bool inter) {
  static const int kP[5] = {6, 13, 50, 198, 792};
  static const int kI[5] = {318, 656, 2624, 10494, 41976};
  if (format < 1 || format > 5) return kH263BadFormat;
  return inter ? kP[format - 1] : kI[format - 1];
}

int H263MacroblocksForGOBs(uint8_t format, unsigned n) {
  static const int kPerGob[5] = {8, 11, 22, 88, 352};
  if (format == 7) return kH263ExtendedType;
  if (format < 1 || format > 5) return kH263BadFormat;
  return int(n) * kPerGob[format - 1];
}

int H263ResetMasks(H263RebuildState* s) {
  uint8_t gobs = 0;
  uint16_t perGob = 0;
  switch (s->format) {
    case 1: gobs = 6, perGob = 8; break;
    case 2: gobs = 9, perGob = 11; break;
    case 3: gobs = 18, perGob = 22; break;
    default: return kH263UnsupportedFormat;
  }
  s->gobCount = gobs;
  s->mbPerGob = perGob;
  for (unsigned i = 0; i < kH263MaskWords; ++i) s->missingMbs[i] = i < gobs ? AllMissing(perGob) : 0;
  H263ResetRunMask(s);
  return 0;
}

void H263ResetRunMask(H263RebuildState* s) {
  for (unsigned i = 0; i < kH263MaskWords; ++i) s->runMbs[i] = i < s->gobCount ? AllMissing(s->mbPerGob) : 0;
}

// ---------------------------------------------------------------------------
// Parsing a run
// ---------------------------------------------------------------------------
int H263ParseRun(H263RebuildState* s, H263PlusPacket* packets, size_t first, size_t end, bool* closedPicture) {
  *closedPicture = false;
  if (first >= end || !packets[first].p || packets[first].bitsLength == 0) return kH263BadBitstream;
  if (s->gobCount == 0 || s->gobCount > kGobWords || s->mbPerGob == 0 || s->mbPerGob > 32) return kH263UnsupportedFormat;
  Parser ps(s, packets, first, end);
  RunReader& r = ps.reader();
  unsigned gn = (packets[first].bits[0] >> 2) & 31;
  // A run whose data ends inside its first header brings nothing that
  // can be kept.
  if (gn == 0) {
    const int e = ps.PictureHeader();
    if (e) return e == kEnded ? kH263CutOutside : e;
  } else if (!r.Skip(13)) {  // the start code's final 1, GN, GFID, GQUANT
    return gn >= s->gobCount ? 0 : kH263CutOutside;
  }
  if (gn >= s->gobCount) return 0;
  unsigned mb = 0;
  for (;;) {
    if (mb == s->mbPerGob) {
      if (gn + 1 >= s->gobCount) return 0;
      const uint64_t gobEnd = r.pos();
      if (r.RestZero()) return 0;  // only stuffing after the GOB's last macroblock
      unsigned next = gn + 1;
      const int e = ps.NextGob(&next);
      if (e == kEnded) return ps.Cut(gobEnd, gn, mb);  // inside the next GOB's header
      if (e) return e;
      if (next >= s->gobCount) return 0;
      gn = next;
      mb = 0;
    }
    const uint64_t start = r.pos();
    int e = 0;
    if (r.RestZero()) {
      if (start >= r.totalBits()) return 0;  // the data ended with the last macroblock
      e = kEnded;
    } else {
      e = s->inter ? ps.MacroblockP() : ps.MacroblockI();
    }
    if (e == kEnded) return ps.Cut(start, gn, mb);
    if (e) return e;
    uint32_t& word = s->runMbs[gn];
    if ((word & (1u << mb)) == 0) {
      *closedPicture = true;
      return 0;
    }
    word &= ~(1u << mb);
    ++mb;
  }
}

// ---------------------------------------------------------------------------
// Writing what is missing
// ---------------------------------------------------------------------------
int H263WritePictureStart(H263RebuildState* s, unsigned gn, const H263PlusPacket& packet, H263Writer* w) {
  if (gn > s->gobCount) return kH263BadFormat;
  for (unsigned i = 0; i < gn; ++i) s->missingMbs[i] = 0;
  if (packet.plen >= 4 && packet.extra) {
    w->PutBytes(packet.extra, 4);
  } else {
    const uint8_t tr = s->temporalRef;
    const uint8_t header[4] = {uint8_t(0x80 | ((tr >> 6) & 3)), uint8_t(((tr << 2) & 0xFC) | 2),
                               uint8_t(((s->format & 7) << 2) | (s->inter ? 2 : 0)), uint8_t(s->quant & 31)};
    w->PutBytes(header, 4);
  }
  const unsigned n = gn == 0 ? s->gobCount : gn;
  const size_t m = size_t(n) * s->mbPerGob;
  if (m == 0) return kH263NoMacroblocks;
  w->PutBits(0, 2);  // CPM, PEI
  WriteFill(s, w, m);
  return w->failed() ? kH263Overflow : 0;
}

int H263FillGOBs(H263RebuildState* s, unsigned untilGN, H263Writer* w) {
  if (untilGN == 0 || untilGN > s->gobCount) untilGN = s->gobCount;
  unsigned g = 0;
  while (g < kGobWords && s->missingMbs[g] == 0) ++g;
  if (g >= s->gobCount || g >= untilGN) return 0;
  const uint32_t all = AllMissing(s->mbPerGob);
  if (s->missingMbs[g] != all) {
    const unsigned k = LowestBit(s->missingMbs[g]);
    if (k >= s->mbPerGob) return kH263TailOutside;
    WriteFill(s, w, size_t(s->mbPerGob - k));
    s->missingMbs[g] = 0;
    if (++g >= untilGN) return w->failed() ? kH263Overflow : 0;
  }
  while (g < untilGN && s->missingMbs[g] == 0) ++g;
  if (g >= untilGN) return w->failed() ? kH263Overflow : 0;
  const unsigned k = s->missingMbs[g] == all ? 0 : LowestBit(s->missingMbs[g]);
  for (unsigned i = g; i < untilGN; ++i) s->missingMbs[i] = 0;
  const size_t t = size_t(untilGN - g) * s->mbPerGob - k;
  if (t == 0) return kH263EmptyFill;
  const uint8_t header[3] = {0, 0, uint8_t(0x80 | (g << 2))};  // GBSC's final 1, GN, GFID 0
  w->PutBytes(header, 3);
  w->PutBits(s->quant & 31, 5);  // GQUANT
  WriteFill(s, w, t);
  return w->failed() ? kH263Overflow : 0;
}

int H263CompleteCutGOB(H263RebuildState* s, H263Writer* w) {
  // The copy ended with the cut byte when the cut was inside one.
  if (s->stopBit != 0) w->Reopen(s->stopBit);
  const size_t n = s->stopMb < s->mbPerGob ? size_t(s->mbPerGob - s->stopMb) : 0;
  WriteFill(s, w, n);
  s->stopSeq = 0;
  s->partialPending = false;
  return w->failed() ? kH263Overflow : 0;
}
