/*
 * Turns the RTP payloads of an SVQ1 stream back into whole frames. A transcoder is made once and
 * given a picture size; then for each frame come BeginFrame, FeedPacket per packet and
 * FinishFrame, which returns the length and display values. Slices are walked macroblock by
 * macroblock with code trees, because block boundaries can be found only by decoding. Their bits
 * are mostly copied as they are, while gaps are filled and vectors near a slice start are coded
 * again. Bits go from a Reader over the padded packet copy to a Writer over the caller's frame,
 * and both keep a lasting error flag.
 */
#include "rtp/reassemblers/svq1_transcoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "rtp/reassemblers/svq1_code_lists.h"

namespace {

// Indexes into kSvq1CodeLists, one less than the list numbers given in its header.
constexpr int kListInterMean = 0, kListIntraMean = 1, kListVector = 2, kListBlockType = 3;
constexpr int kListIntraStage5 = 4, kListInterStage5 = 10;
constexpr uint32_t kBlockInter = 0, kBlockFour = 1, kBlockIntra = 2, kBlockSkip = 3;
constexpr uint32_t kGreyMean = 127;

// Indexed by size codes 0 to 6; code 7 means two explicit 12-bit sides.
constexpr uint32_t kSizes[7][2] = {{160, 120}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {240, 180}, {320, 240}};

// A code word keeps its bit count in the top 5 bits and the code below: 0x18000005 is the 3-bit
// code 101.
uint32_t WordLength(uint32_t w) { return w >> 27; }
uint32_t WordCode(uint32_t w) { return w & 0x07FFFFFFu; }

// ---- bounded bit reader over a buffer with 4 zero bytes past its end ----

struct Reader {
  const uint8_t* data;
  // Counted in bits, like end. After a failure pos is set to end, so loops that run while pos is
  // below end stop.
  size_t pos;
  size_t end;  // bits
  bool failed;
};

// Looks at 32 bits without moving and without checking the end, which is why buffers need zero
// bytes behind them. Bits past the data read as 0.
uint32_t Peek32(const Reader& r) {
  const size_t p = r.pos >> 3;
  const unsigned shift = unsigned(r.pos & 7);
  uint32_t w = (uint32_t(r.data[p]) << 24) | (uint32_t(r.data[p + 1]) << 16) | (uint32_t(r.data[p + 2]) << 8) |
               uint32_t(r.data[p + 3]);
  // Off a byte boundary a fifth byte supplies the missing bits: at shift 3 its top 3 bits. On a
  // boundary it must not be touched, as at the very end it would lie beyond the 4 zero bytes.
  if (shift != 0) w = (w << shift) | (uint32_t(r.data[p + 4]) >> (8 - shift));
  return w;
}

uint32_t Read(Reader& r, unsigned n) {
  // Returning early also avoids a shift by 32 below, which is undefined. Callers may ask for 32
  // bits at most.
  if (n == 0) return 0;
  if (r.failed || r.pos + n > r.end) {
    r.failed = true;
    r.pos = r.end;
    return 0;
  }
  const uint32_t v = Peek32(r) >> (32 - n);
  r.pos += n;
  return v;
}

void Skip(Reader& r, size_t n) {
  if (r.failed || r.pos + n > r.end) {
    r.failed = true;
    r.pos = r.end;
    return;
  }
  r.pos += n;
}

// ---- bounded bit writer over the frame buffer ----

struct Writer {
  uint8_t* buf;
  size_t pos;
  size_t cap;  // bits
  bool overflow;
};

// Writes the low n bits of value, highest first. A value that does not fit is left out whole, and
// from then on nothing more is written.
void Put(Writer& w, uint32_t value, unsigned n) {
  if (n == 0 || w.overflow) return;
  if (w.pos + n > w.cap) {
    w.overflow = true;
    return;
  }
  while (n > 0) {
    const unsigned room = 8 - unsigned(w.pos & 7);
    const unsigned k = std::min(room, n);
    // Takes what fits into the current byte: for 101 at bit 6 of a byte, 10 fills that byte and 1
    // becomes the top bit of the next.
    const uint32_t bits = (value >> (n - k)) & ((1u << k) - 1);
    uint8_t& byte = w.buf[w.pos >> 3];
    // The first bits put into a byte replace its old content, so the caller's frame buffer need
    // not be cleared.
    byte = uint8_t(((w.pos & 7) == 0 ? 0 : byte) | (bits << (room - k)));
    w.pos += k;
    n -= k;
  }
}

void PutWord(Writer& w, uint32_t word) { Put(w, WordCode(word), WordLength(word)); }

// Copies the bits [from, to) of a reader's data: bytewise when both sides
// are byte-aligned, 32 bits at a time otherwise.
void CopyBits(Writer& w, const uint8_t* data, size_t from, size_t to) {
  if (to <= from || w.overflow) return;
  if (w.pos + (to - from) > w.cap) {
    w.overflow = true;
    return;
  }
  if ((from & 7) == 0 && (w.pos & 7) == 0) {
    const size_t bytes = (to - from) >> 3;
    // After the byte copy at most 7 bits remain for the loop below.
    std::memcpy(w.buf + (w.pos >> 3), data + (from >> 3), bytes);
    w.pos += bytes * 8;
    from += bytes * 8;
  }
  Reader r{data, from, to, false};
  while (r.pos < to) {
    const unsigned n = unsigned(std::min<size_t>(32, to - r.pos));
    Put(w, Read(r, n), n);
  }
}

// ---- code trees: k bits of look-ahead per level ----

struct Entry {
  int16_t symbol;
  uint8_t length;  // 0: no code, 0xFF: link
  // The number of the next block, not an entry index or a pointer, so it stays right when the
  // vector grows.
  uint32_t link;
};

struct Tree {
  unsigned k;
  std::vector<Entry> entries;  // blocks of 2^k
};

// Builds a lookup tree that takes k bits per step. With k = 7 a 9-bit code uses its first 7 bits
// for a link and its last 2 in a second block, where it fills 32 entries. A false return means a
// bad word or codes that are not prefix-free.
bool BuildTree(Tree* t, const Svq1CodeList& list, unsigned k) {
  t->k = k;
  const size_t block = size_t(1) << k;
  t->entries.assign(block, Entry{0, 0, 0});
  for (uint32_t i = 0; i < list.count; ++i) {
    const unsigned len = WordLength(list.words[i]);
    const uint32_t code = WordCode(list.words[i]);
    // A word has room for 27 code bits, and an entry length must never look like the link mark
    // 0xFF.
    if (len == 0 || len > 27) return false;
    size_t node = 0;
    unsigned used = 0;
    while (len - used > k) {
      Entry& e = t->entries[node * block + ((code >> (len - used - k)) & (block - 1))];
      if (e.length == 0) {
        e.length = 0xFF;
        // Taken before the resize, so it is the number of the block about to be added.
        e.link = uint32_t(t->entries.size() / block);
        t->entries.resize(t->entries.size() + block, Entry{0, 0, 0});
      } else if (e.length != 0xFF) {
        return false;  // not prefix-free
      }
      // Looked up again by index: the resize may have moved the entries, and the reference e is
      // then dead.
      node = t->entries[node * block + ((code >> (len - used - k)) & (block - 1))].link;
      used += k;
    }
    const unsigned rest = len - used;
    // A code shorter than the k bits looked up owns each slot that begins with it, so whatever
    // bits follow it lead to the same symbol.
    const size_t base = size_t(code & ((1u << rest) - 1)) << (k - rest);
    for (size_t j = 0; j < (size_t(1) << (k - rest)); ++j)
      t->entries[node * block + base + j] = Entry{int16_t(list.firstSymbol + int32_t(i)), uint8_t(len), 0};
  }
  return true;
}

// The symbol at the reader, or false for a missing code or too few bits.
bool Decode(const Tree& t, Reader& r, int* symbol) {
  // Failure here is told by the return value alone: neither pos nor the reader's failed flag
  // changes, so callers must test the result.
  if (r.failed) return false;
  const uint32_t look = Peek32(r);
  const size_t block = size_t(1) << t.k;
  size_t node = 0;
  unsigned used = 0;
  for (;;) {
    const Entry& e = t.entries[node * block + ((look << used) >> (32 - t.k))];
    if (e.length == 0) return false;
    if (e.length != 0xFF) {
      // The zero bits past the end may complete a code by chance; one that reaches beyond end is
      // refused.
      if (r.pos + e.length > r.end) return false;
      r.pos += e.length;
      *symbol = e.symbol;
      return true;
    }
    node = e.link;
    used += t.k;
    // Stops before a step would need more than the 32 bits looked at.
    if (used + t.k > 32) return false;
  }
}

struct Tables {
  Tree trees[16];
};

const Tables* SharedTables() {
  // Built once on first use, which the language makes thread-safe, and then shared for the life of
  // the program. If building fails, the null stays and later calls get it too.
  static const Tables* tables = [] {
    auto* t = new (std::nothrow) Tables;
    if (t == nullptr) return static_cast<Tables*>(nullptr);
    for (int i = 0; i < 16; ++i)
      if (!BuildTree(&t->trees[i], kSvq1CodeLists[i], i < 2 ? 8 : 7)) {
        delete t;
        return static_cast<Tables*>(nullptr);
      }
    return t;
  }();
  return tables;
}

uint32_t EncodeWord(int list, int symbol) {
  // There is no range check: symbol must lie within the list, counted from its firstSymbol.
  return kSvq1CodeLists[list].words[symbol - kSvq1CodeLists[list].firstSymbol];
}

// Breadth-first walk of one macroblock's block tree.
bool WalkBlock(const Tables& tb, Reader& r, bool intra) {
  // Even a block split all the way needs 1+2+4+8+16+32 = 63 places, so 64 are enough.
  uint8_t queue[64];
  size_t head = 0, tail = 0;
  queue[tail++] = 5;
  const int stageBase = intra ? kListIntraStage5 : kListInterStage5;
  const Tree& mean = tb.trees[intra ? kListIntraMean : kListInterMean];
  while (head < tail) {
    const uint8_t level = queue[head++];
    // A set bit splits the block into two of the next lower level. Level 0 cannot split and has no
    // such bit.
    if (level > 0 && Read(r, 1) == 1) {
      queue[tail++] = uint8_t(level - 1);
      queue[tail++] = uint8_t(level - 1);
      continue;
    }
    int stages = 0;
    // The stage lists run from level 5 down to level 0, so a level-3 block uses the base list plus
    // 2.
    if (!Decode(tb.trees[stageBase + (5 - level)], r, &stages)) return false;
    if (stages > 0) {
      int m = 0;
      if (!Decode(mean, r, &m)) return false;
    }
    // The first stage count stands for the mean alone; further ones cost 4 bits each. Three stages
    // are a mean code and 8 bits.
    if (stages > 1) Skip(r, size_t(stages - 1) * 4);
    if (r.failed) return false;
  }
  return !r.failed;
}

// For 3, 9, 5 this is max(3, min(9, 5)) = 5.
int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

struct Planes {
  uint32_t cols[3], rows[3], base[3], total;
};

// Splits a picture into 16x16 macroblocks per plane, with both chroma planes a quarter as wide and
// high, rounded up. For 176x144: 11x9 luma and two planes of 3x3, so base is 0, 99, 108 and total
// 117. Macroblocks are numbered through in that order everywhere below.
Planes PlanesFor(uint32_t w, uint32_t h) {
  Planes p{};
  const uint32_t cw = (w + 3) / 4, ch = (h + 3) / 4;
  const uint32_t pw[3] = {w, cw, cw}, ph[3] = {h, ch, ch};
  for (int i = 0; i < 3; ++i) {
    p.cols[i] = (pw[i] + 15) / 16;
    p.rows[i] = (ph[i] + 15) / 16;
    p.base[i] = p.total;
    p.total += p.cols[i] * p.rows[i];
  }
  return p;
}

bool SizeAllowed(uint32_t w, uint32_t h) {
  return w >= 1 && h >= 1 && w <= kSvq1MaxSide && h <= kSvq1MaxSide && uint64_t(w) * h <= kSvq1MaxPictureArea;
}

bool ValidFrameCode(uint32_t code) { return code >= 0x20 && code <= 0x70 && (code & 0x0F) == 0; }

void ReadSize(Reader& r, uint32_t code, uint32_t* w, uint32_t* h) {
  // A failed reader gives code 0 and so 160x120; callers must check the reader before they use the
  // size.
  if (code < 7) {
    *w = kSizes[code][0];
    *h = kSizes[code][1];
  } else {
    *w = Read(r, 12);
    *h = Read(r, 12);
  }
}

// One table entry of a CRC-8 with polynomial 0xD5, highest bit first, computed at compile time.
constexpr uint8_t Crc8Entry(uint8_t i) {
  uint8_t c = i;
  for (int b = 0; b < 8; ++b) c = uint8_t((c & 0x80) ? (c << 1) ^ 0xD5 : c << 1);
  return c;
}

struct Crc8Table {
  uint8_t v[256];
  constexpr Crc8Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = Crc8Entry(uint8_t(i));
  }
};
constexpr Crc8Table kCrc8;

uint32_t RotateLeft16(uint32_t v) { return (v << 16) | (v >> 16); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The fields of an SVQ1 frame header after the frame code.
struct FrameHeader {
  uint32_t temporalRef, pictureType;
  // The 16-bit value, or -1 when the frame has none; a signed type keeps the two apart.
  int32_t checksum;
  bool haveString;
  uint8_t string[256];  // [0] length, then the characters
  uint32_t keyFields[3];
  uint32_t width, height;
  uint32_t optional[2], optionBits;
  // Bit position of the first trailing marker in the source, so that WriteFrameHeader can copy the
  // trailing bytes from there.
  size_t trailingAt;
  uint32_t trailingCount;
};

bool ParseFrameHeader(Reader& r, uint32_t code, FrameHeader* h) {
  *h = FrameHeader{};
  h->checksum = -1;
  h->temporalRef = Read(r, 8);
  h->pictureType = Read(r, 2);
  if (h->pictureType == 3) return false;
  // Only key pictures carry the checksum, string and size; for predicted ones these fields keep
  // their empty values. The frame code decides which of checksum and string are there.
  if (h->pictureType == 0) {
    if (code == 0x50 || code == 0x60) h->checksum = int32_t(Read(r, 16));
    if (code == 0x40 || code == 0x60 || code == 0x70) {
      const uint32_t len = Read(r, 8);
      uint8_t coded[255];
      for (uint32_t i = 0; i < len; ++i) coded[i] = uint8_t(Read(r, 8));
      // Checked before decoding, as after a failure the bytes in coded are zeros and not text.
      if (r.failed) return false;
      h->haveString = true;
      h->string[0] = uint8_t(len);
      Svq1_DecodeString(coded, len, h->string + 1);
    }
    for (uint32_t& f : h->keyFields) f = 0;
    h->keyFields[0] = Read(r, 2);
    h->keyFields[1] = Read(r, 2);
    h->keyFields[2] = Read(r, 1);
    ReadSize(r, Read(r, 3), &h->width, &h->height);
  }
  if (Read(r, 1) == 1) {
    h->optional[0] = Read(r, 1);
    h->optional[1] = Read(r, 1);
    h->optionBits = Read(r, 2);
  }
  h->trailingAt = r.pos;
  // Trailing bytes come as a 1 bit and 8 data bits each, and a 0 bit ends the run.
  while (!r.failed && Read(r, 1) == 1) {
    Skip(r, 8);
    ++h->trailingCount;
  }
  return !r.failed;
}

// Reads the frame code at the reader and descrambles the header in place
// (the frame starts at the reader's byte) when the code asks for it.
bool ReadFrameStart(Reader& r, uint8_t* data, size_t length, uint32_t* code) {
  const size_t at = r.pos;
  *code = Read(r, 22);
  if (r.failed || !ValidFrameCode(*code)) return false;
  if (*code != 0x20) {
    // Descrambling works on whole bytes and touches the first 36 of the frame, so it needs an
    // aligned start and that much data.
    if ((at & 7) != 0 || (at >> 3) + 36 > length) return false;
    // This changes bytes 4 to 19 of the frame. The 22 code bits already read lie before them, and
    // the fields read next come out plain. Bits copied later from this buffer are plain too.
    Svq1_Descramble(data + (at >> 3));
  }
  return true;
}

}  // namespace

struct Svq1Transcoder {
  const Tables* tables = nullptr;
  uint32_t frameCode = 0x20;
  uint32_t pictureType = 0;
  FrameHeader header{};  // the last one read
  bool haveString = false;
  uint8_t string[256] = {};
  // -1 when the packet gave none; set from the payload header and used for frame headers written
  // here.
  int32_t checksum = -1;
  uint32_t setupWidth = 0, setupHeight = 0;
  Planes planes{};
  std::vector<int16_t> vectors;  // 8 per macroblock: TL, TR, BL, BR
  // Macroblocks in the output so far, which is also the number of the next one it needs.
  uint32_t written = 0;
  std::vector<uint8_t> packet;
  size_t packetLength = 0;
  std::vector<uint8_t> probe;  // the size probe's copy
  // Starts at the largest value so that the first BeginFrame makes it 0.
  uint32_t frameNumber = 0xFFFFFFFFu;
  uint32_t codeGroup = 0;
  // The number of the string in use: 0 for none, -1 after one came in the wrong place.
  int32_t stringNumber = 0;
  bool sizeSetUp = false;
  // Tells FinishFrame that the frame was built from slices and needs filling, padding and perhaps
  // scrambling.
  bool sliceSeen = false;
  bool key = false;
  bool begun = false;
  Writer w{};
  Svq1ExtensionSlot slots[kSvq1ExtensionSlots];
  // Lowest above highest means that no extension piece came in this frame.
  uint32_t lowestExtension = 256, highestExtension = 0;
  uint32_t extensionBytes = 0;
  uint32_t piecesRefused = 0;
  uint32_t slicesSkipped = 0;
  Svq1Display display{};
  // Given by BeginFrame; while set, key slices are written as intra blocks of a predicted picture.
  bool loss = false;
  int32_t lastChecksum = -1;
  Svq1PayloadHeader payload{};
};

void Svq1_DefaultDisplay(Svq1Display* d) {
  *d = Svq1Display{};
  d->matrix[0] = d->matrix[4] = 0x10000;
  d->matrix[8] = 0x40000000;
  d->mode[0] = 0x40;
  d->mode[1] = d->mode[2] = d->mode[3] = 0x8000;
}

namespace {

// The header of a payload followed by at least 4 zero bytes.
bool ParsePadded(const uint8_t* padded, size_t length, Svq1PayloadHeader* h) {
  Reader r{padded, 0, length * 8, false};
  *h = Svq1PayloadHeader{};
  h->checksum = -1;
  Svq1_DefaultDisplay(&h->display);
  h->type = Read(r, 3);
  // Extension pieces and higher types have no further header fields here.
  if (h->type == kSvq1ExtensionPiece || h->type > kSvq1ExtensionPiece) return !r.failed;
  h->frameType = Read(r, 2);
  // A whole key frame holds its size in its own SVQ1 header, so the payload header leaves it out.
  if (h->type == kSvq1Slice || h->frameType != 0) ReadSize(r, Read(r, 3), &h->width, &h->height);
  if (h->type == kSvq1Slice) {
    h->startOffset = Read(r, 3);
    h->endPadding = Read(r, 3);
    h->plane = Read(r, 2);
    h->column = Read(r, 7);
    h->row = Read(r, 7);
    h->codeGroup = Read(r, 1);
    // The presence bit itself exists only for code group 0, so the order of the two tests keeps
    // the reader in step.
    if (h->codeGroup == 0 && Read(r, 1) == 1) h->checksum = int32_t(Read(r, 16));
  }
  h->stringNumber = Read(r, 3);
  if (Read(r, 1) == 1) {
    Svq1Display& d = h->display;
    if (Read(r, 1) == 1) {
      if (Read(r, 1) == 1) {
        d.matrix[0] = d.matrix[4] = 0x20000;
      } else {
        // Flag 4 is read first, then 1, then 2; entries without a flag keep the identity values
        // set above.
        const uint32_t flags = Read(r, 3);
        if (flags & 4) {
          d.matrix[1] = Read(r, 32);
          d.matrix[3] = Read(r, 32);
        }
        if (flags & 1) {
          d.matrix[0] = Read(r, 32);
          d.matrix[4] = Read(r, 32);
        }
        if (flags & 2) {
          d.matrix[6] = Read(r, 32);
          d.matrix[7] = Read(r, 32);
        }
      }
    }
    if (Read(r, 1) == 1) {
      d.haveDuration = true;
      d.duration = Read(r, 32);
    }
    if (Read(r, 1) == 1) d.layer = uint16_t(Read(r, 16));
    if (Read(r, 1) == 1)
      for (uint16_t& m : d.mode) m = uint16_t(Read(r, 16));
  }
  h->trailingAt = r.pos;
  while (!r.failed && Read(r, 1) == 1) {
    Skip(r, 8);
    ++h->trailingCount;
  }
  // The frame data starts on the next byte boundary: a header of 37 bits puts it at byte 5.
  h->dataAt = (r.pos + 7) >> 3;
  return !r.failed;
}

}  // namespace

bool Svq1_ParsePayloadHeader(const uint8_t* payload, size_t length, Svq1PayloadHeader* h) {
  if (length == 0 || length > kSvq1MaxPacketBytes) return false;
  // A padded copy gives Peek32 its zero bytes without reading past the caller's payload.
  std::vector<uint8_t> padded(length + 8, 0);
  std::memcpy(padded.data(), payload, length);
  return ParsePadded(padded.data(), length, h);
}

namespace {

// The probe over a scratch buffer that keeps its capacity.
void ProbeWith(std::vector<uint8_t>& scratch, const uint8_t* payload, size_t length, uint32_t* width,
               uint32_t* height) {
  *width = *height = 0;
  if (length == 0 || length > kSvq1MaxPacketBytes) return;
  try {
    if (scratch.size() < length + 8) scratch.resize(length + 8);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::memcpy(scratch.data(), payload, length);
  // Clears to the end of the buffer and not just 8 bytes, since a longer packet may have left data
  // there.
  std::fill(scratch.begin() + std::ptrdiff_t(length), scratch.end(), uint8_t(0));
  Svq1PayloadHeader h;
  if (!ParsePadded(scratch.data(), length, &h)) return;
  uint32_t w = 0, ht = 0;
  if (h.type == kSvq1Slice || (h.type == kSvq1WholeFrame && h.frameType != 0)) {
    w = h.width;
    ht = h.height;
  } else if (h.type == kSvq1WholeFrame) {
    // Cannot wrap: a header that parsed ends within the payload, so dataAt is at most length.
    const size_t n = length - h.dataAt;
    uint8_t* frame = scratch.data() + h.dataAt;  // followed by the zero bytes
    Reader r{frame, 0, n * 8, false};
    uint32_t code = 0;
    FrameHeader fh;
    // The frame start may descramble in place; this hits the scratch copy, not the caller's
    // payload. A predicted frame gives no size.
    if (!ReadFrameStart(r, frame, n, &code) || !ParseFrameHeader(r, code, &fh) || fh.pictureType != 0) return;
    w = fh.width;
    ht = fh.height;
  }
  if (SizeAllowed(w, ht)) {
    *width = w;
    *height = ht;
  }
}

}  // namespace

void Svq1_ProbeSize(const uint8_t* payload, size_t length, uint32_t* width, uint32_t* height) {
  std::vector<uint8_t> scratch;
  ProbeWith(scratch, payload, length, width, height);
}

// Works on eight little-endian words from byte 4. The first four are rotated by 16 bits and XORed
// with the last four in reverse order; those stay as they are and serve as the key. The frame must
// have 36 bytes.
void Svq1_Descramble(uint8_t* frame) {
  uint32_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = LE32(frame + 4 + 4 * i);
  for (int i = 0; i < 4; ++i) v[i] = RotateLeft16(v[i]) ^ v[7 - i];
  for (int i = 0; i < 4; ++i) PutLE32(frame + 4 + 4 * i, v[i]);
}

void Svq1_Scramble(uint8_t* frame) {
  uint32_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = LE32(frame + 4 + 4 * i);
  // Undoes Svq1_Descramble: the XOR comes off first, then a second rotation by 16 restores the
  // word.
  for (int i = 0; i < 4; ++i) v[i] = RotateLeft16(v[7 - i] ^ v[i]);
  for (int i = 0; i < 4; ++i) PutLE32(frame + 4 + 4 * i, v[i]);
}

void Svq1_DecodeString(const uint8_t* coded, uint32_t length, uint8_t* out) {
  // The first mask comes from the length, each later one from the coded byte before it. Output
  // must go to another buffer, because the coded byte is read again after the plain one is stored.
  uint8_t running = kCrc8.v[length & 0xFF];
  for (uint32_t i = 0; i < length; ++i) {
    out[i] = uint8_t(coded[i] ^ running);
    running = kCrc8.v[coded[i]];
  }
}

void Svq1_EncodeString(const uint8_t* text, uint32_t length, uint8_t* out) {
  uint8_t running = kCrc8.v[length & 0xFF];
  for (uint32_t i = 0; i < length; ++i) {
    out[i] = uint8_t(text[i] ^ running);
    // The mask follows the coded byte just written, not the text, which is what the decoder has at
    // hand.
    running = kCrc8.v[out[i]];
  }
}

// Codes a vector component as its difference from the prediction, wrapped to -32..31 and moved to
// 0..63. Value 31 with prediction -30 differs by 61, wraps to -3 and gives symbol 29.
uint32_t Svq1_VectorSymbol(int value, int prediction) {
  int d = value - prediction;
  if (d < -32) d += 64;
  if (d > 31) d -= 64;
  return uint32_t(d + 32);
}

// The inverse: symbol 29 with prediction -30 gives (29 + 34) % 64 - 32 = 31. Adding 64 keeps the
// sum from going below zero.
int Svq1_VectorValue(uint32_t symbol, int prediction) { return int((symbol + uint32_t(prediction + 64)) % 64) - 32; }

// The buffer size in bytes for a frame of this size, from a fixed number of bits per macroblock
// and per frame. For 176x144 it is (117 * 1771 + 2219) / 8 = 26178.
uint32_t Svq1_FrameSizeLimit(uint32_t width, uint32_t height) {
  const Planes p = PlanesFor(width, height);
  const uint64_t ny = uint64_t(p.cols[0]) * p.rows[0], nc = uint64_t(p.cols[1]) * p.rows[1];
  return uint32_t(((ny + 2 * nc) * 1771 + 2219) / 8);
}

namespace {

// ---- per-slice work over the transcoder ----

using T = Svq1Transcoder;

int16_t* VectorsAt(T* t, uint32_t plane, uint32_t row, uint32_t col) {
  return &t->vectors[size_t(t->planes.base[plane] + row * t->planes.cols[plane] + col) * 8];
}

// Reads both components, each against its own prediction; out holds real values, not differences.
bool ReadVector(T* t, Reader& r, const int pred[2], int out[2]) {
  for (int c = 0; c < 2; ++c) {
    int s = 0;
    if (!Decode(t->tables->trees[kListVector], r, &s)) return false;
    out[c] = Svq1_VectorValue(uint32_t(s), pred[c]);
  }
  return true;
}

// Prediction of vector k (0 TL or single, 1 TR, 2 BL, 3 BR). Reduced: as in
// row 0, and with a zero left neighbour when leftZero.
void Predict(T* t, uint32_t plane, uint32_t row, uint32_t col, const int16_t* own, int k, bool reduced, bool leftZero,
             int pred[2]) {
  // Stands in for neighbours outside the picture or not to be used, so missing ones count as zero
  // vectors.
  static const int16_t kZero[8] = {};
  const uint32_t cols = t->planes.cols[plane];
  const int16_t* left = (col == 0 || leftZero) ? kZero : VectorsAt(t, plane, row, col - 1);
  const bool top = row > 0 && !reduced;
  const int16_t* above = top ? VectorsAt(t, plane, row - 1, col) : kZero;
  const int16_t* aboveRight = (top && col + 1 < cols) ? VectorsAt(t, plane, row - 1, col + 1) : kZero;
  const int16_t *l, *a, *ar;
  switch (k) {
    case 0:
      // Offsets follow the layout of eight values: +0 top left, +2 top right, +4 bottom left, +6
      // bottom right. So this takes the left block's top right vector and the bottom left ones of
      // the two blocks above.
      l = left + 2, a = above + 4, ar = aboveRight + 4;
      break;
    case 1:
      l = own + 0, a = above + 6, ar = aboveRight + 4;
      break;
    case 2:
      l = left + 6, a = own + 0, ar = own + 2;
      break;
    default:
      l = own + 4, a = own + 0, ar = own + 2;
      break;
  }
  // Without a row above, the median of three equal values is the left neighbour itself.
  if (k < 2 && !top) a = ar = l;
  for (int c = 0; c < 2; ++c) pred[c] = Median(l[c], a[c], ar[c]);
}

struct MbPos {
  uint32_t plane, row, col;
};

// Finds plane, row and column of a macroblock number, which must be below total. With 176x144,
// number 100 is plane 1, row 0, column 1.
MbPos PositionOf(const T* t, uint32_t mb) {
  uint32_t plane = 0;
  while (plane < 2 && mb >= t->planes.base[plane + 1]) ++plane;
  const uint32_t in = mb - t->planes.base[plane];
  return MbPos{plane, in / t->planes.cols[plane], in % t->planes.cols[plane]};
}

void WriteFlat(T* t) {
  // An unsplit block with one stage, that is a mean and nothing more: the whole macroblock becomes
  // even grey.
  Put(t->w, 0, 1);
  PutWord(t->w, EncodeWord(kListIntraStage5, 1));
  PutWord(t->w, EncodeWord(kListIntraMean, int(kGreyMean)));
}

// Fills the macroblocks missing before mb; false when more were written.
bool FillTo(T* t, uint32_t mb) {
  // The output has passed this macroblock, so the slice is late or a repeat and callers skip it.
  if (t->written > mb) return false;
  for (; t->written < mb; ++t->written) {
    // A key picture has nothing to refer to and gets grey. In a predicted picture the single 1 bit
    // is a skip, and the vectors stay at the zeros set by BeginFrame, as a skipped block needs.
    if (t->pictureType == 0)
      WriteFlat(t);
    else
      Put(t->w, 1, 1);
  }
  return true;
}

void WriteFrameHeader(T* t, uint32_t pictureType, const uint8_t* trailingData, size_t trailingAt,
                      uint32_t trailingCount) {
  // Writes a fresh frame header for a frame whose own start is missing or must change. The frame
  // code follows from code group, checksum and string, and it is stored because FinishFrame
  // decides by it whether to scramble.
  const bool string = t->stringNumber != 0;
  uint32_t code;
  if (t->codeGroup == 1)
    code = string ? 0x70 : 0x30;
  else if (t->checksum < 0)
    code = string ? 0x40 : 0x20;
  else
    code = string ? 0x60 : 0x50;
  t->frameCode = code;
  Writer& w = t->w;
  Put(w, code, 22);
  Put(w, 0, 8);
  Put(w, pictureType, 2);
  if (pictureType == 0) {
    if (code == 0x50 || code == 0x60) Put(w, uint32_t(t->checksum) & 0xFFFF, 16);
    if (code == 0x40 || code == 0x60 || code == 0x70) {
      // With a string number set but no string read yet, an empty string keeps the header in the
      // form the code promises.
      const uint32_t len = t->haveString ? t->string[0] : 0;
      uint8_t coded[255];
      Svq1_EncodeString(t->string + 1, len, coded);
      Put(w, len, 8);
      for (uint32_t i = 0; i < len; ++i) Put(w, coded[i], 8);
    }
    Put(w, 0, 2);
    Put(w, 1, 2);
    Put(w, 0, 1);
    // Code 7 with explicit sides is used unless the size is in the table.
    uint32_t sizeCode = 7;
    for (uint32_t i = 0; i < 7; ++i)
      if (kSizes[i][0] == t->setupWidth && kSizes[i][1] == t->setupHeight) sizeCode = i;
    Put(w, sizeCode, 3);
    if (sizeCode == 7) {
      Put(w, t->setupWidth, 12);
      Put(w, t->setupHeight, 12);
    }
  }
  Put(w, 0, 1);
  // No end is needed: trailingCount was counted by a bounded parse of this same data.
  Reader r{trailingData, trailingAt, SIZE_MAX, false};
  for (uint32_t i = 0; i < trailingCount; ++i) {
    Skip(r, 1);
    Put(w, 1, 1);
    Put(w, Read(r, 8), 8);
  }
  // Ends the trailing run; the macroblocks follow directly.
  Put(w, 0, 1);
}

// Reads the SVQ1 frame header at the reader into the transcoder.
bool TakeFrameHeader(T* t, Reader& r) {
  uint32_t code = 0;
  // The reader must stand on the frame's first bit in the packet. Success leaves the packet
  // descrambled and the reader at the first macroblock.
  if (!ReadFrameStart(r, t->packet.data(), t->packetLength, &code) || !ParseFrameHeader(r, code, &t->header))
    return false;
  t->frameCode = code;
  // Kept over frames, so that a header written for a later frame can repeat the string.
  if (t->header.haveString) {
    t->haveString = true;
    std::memcpy(t->string, t->header.string, sizeof t->string);
  }
  return true;
}

// After the last macroblock only zero padding may remain.
bool OnlyPaddingLeft(Reader& r) {
  while (r.pos < r.end) {
    const unsigned n = unsigned(std::min<size_t>(32, r.end - r.pos));
    if (Read(r, n) != 0) return false;
  }
  return true;
}

Svq1Result KeySlice(T* t, Reader& r, uint32_t start, bool atStart) {
  const Svq1PayloadHeader& h = t->payload;
  if (t->loss) {
    // As a predicted picture, missing parts become skips that keep the previous picture, not grey
    // blocks. The result is therefore no longer a key frame.
    t->pictureType = 1;
    t->key = false;
    Skip(r, h.startOffset);
    if (t->w.pos == 0 && !atStart) WriteFrameHeader(t, 1, t->packet.data(), h.trailingAt, h.trailingCount);
    if (!FillTo(t, start)) return ++t->slicesSkipped, Svq1Result::kOk;
    if (atStart) {
      if (!TakeFrameHeader(t, r)) return Svq1Result::kInvalidCode;
      // The frame's own header says key picture, so it is read for its string and trailing bytes
      // and a new one is written instead.
      WriteFrameHeader(t, 1, t->packet.data(), t->header.trailingAt, t->header.trailingCount);
    }
    for (uint32_t mb = start; mb < t->planes.total && r.pos < r.end; ++mb) {
      const size_t from = r.pos;
      if (!WalkBlock(*t->tables, r, true)) return Svq1Result::kInvalidCode;
      // Blocks of a key picture have no type code, while a predicted picture needs one before
      // each; the block's own bits then follow unchanged.
      PutWord(t->w, EncodeWord(kListBlockType, int(kBlockIntra)));
      CopyBits(t->w, t->packet.data(), from, r.pos);
      ++t->written;
    }
    return OnlyPaddingLeft(r) ? Svq1Result::kOk : Svq1Result::kInvalidCode;
  }
  if (t->w.pos == 0 && !atStart) WriteFrameHeader(t, 0, t->packet.data(), h.trailingAt, h.trailingCount);
  if (t->written > start) return ++t->slicesSkipped, Svq1Result::kOk;
  Skip(r, h.startOffset);
  // Marked before the frame header is read, so a slice at the frame start brings its own header
  // along in the copy.
  const size_t from = r.pos;
  if (atStart && !TakeFrameHeader(t, r)) return Svq1Result::kInvalidCode;
  uint32_t walked = 0;
  // The slice is walked to its end before any of its macroblocks are written, so damaged data adds
  // none to the frame.
  for (uint32_t mb = start; mb < t->planes.total && r.pos < r.end; ++mb, ++walked)
    if (!WalkBlock(*t->tables, r, true)) return Svq1Result::kInvalidCode;
  const size_t to = r.pos;
  if (!OnlyPaddingLeft(r)) return Svq1Result::kInvalidCode;
  // The check above saw that written is not past start, so this can only fill and its answer is
  // not needed.
  FillTo(t, start);
  CopyBits(t->w, t->packet.data(), from, to);
  t->written += walked;
  return Svq1Result::kOk;
}

// Copies a slice of a predicted picture and repairs its vectors. In a slice that starts inside a
// plane, the first macroblocks were predicted without the row above. In the joined frame a decoder
// does use that row, so their vectors are decoded the slice's way and coded again the frame's way.
Svq1Result PredictedSlice(T* t, Reader& r, uint32_t start) {
  const Svq1PayloadHeader& h = t->payload;
  const bool planeStart = h.column == 0 && h.row == 0;
  if (t->w.pos == 0 && !(planeStart && h.plane == 0))
    WriteFrameHeader(t, t->pictureType, t->packet.data(), h.trailingAt, h.trailingCount);
  if (!FillTo(t, start)) return ++t->slicesSkipped, Svq1Result::kOk;
  uint32_t zoneLeft = 0;
  if (planeStart) {
    Skip(r, h.startOffset);
  } else {
    // One row's worth of macroblocks lacks the row above. With 11 columns and a start at row 2,
    // column 4, the zone is columns 4 to 10 of row 2 and 0 to 3 of row 3.
    zoneLeft = t->planes.cols[h.plane];
  }
  // The first bit not yet copied. It is set before the frame header is read, so that the header is
  // copied too.
  size_t pending = r.pos;
  if (planeStart && h.plane == 0 && !TakeFrameHeader(t, r)) return Svq1Result::kInvalidCode;
  const Tables& tb = *t->tables;
  bool done = false;
  for (uint32_t mb = start; mb < t->planes.total && r.pos < r.end && !done; ++mb) {
    const MbPos p = PositionOf(t, mb);
    int16_t* own = VectorsAt(t, p.plane, p.row, p.col);
    const bool zone = zoneLeft > 0;
    // In row 0 there is no row above in either view, so the codes stay as they are.
    const bool recode = zone && p.row != 0;
    int type = 0;
    if (!Decode(tb.trees[kListBlockType], r, &type)) return Svq1Result::kInvalidCode;
    if (type == int(kBlockSkip) || type == int(kBlockIntra)) {
      // Skipped and intra blocks count as zero vectors when later neighbours are predicted.
      std::fill(own, own + 8, int16_t(0));
      if (type == int(kBlockIntra) && !WalkBlock(tb, r, true)) return Svq1Result::kInvalidCode;
    } else {
      const int count = type == int(kBlockFour) ? 4 : 1;
      for (int k = 0; k < count; ++k) {
        int pred[2], v[2];
        const size_t before = r.pos;
        if (recode) {
          // Brings over the bits before this vector, such as the block type, since the new code
          // must come right behind them.
          CopyBits(t->w, t->packet.data(), pending, before);
          // For the slice's first macroblock the left neighbour counts as zero as well.
          Predict(t, p.plane, p.row, p.col, own, k, true, mb == start, pred);
        } else {
          Predict(t, p.plane, p.row, p.col, own, k, false, false, pred);
        }
        if (!ReadVector(t, r, pred, v)) return Svq1Result::kInvalidCode;
        // A single vector fills all four places, so neighbours need not know the block type; with
        // four vectors just place k is set.
        for (int j = (count == 1 ? 0 : k); j < (count == 1 ? 4 : k + 1); ++j) {
          own[2 * j] = int16_t(v[0]);
          own[2 * j + 1] = int16_t(v[1]);
        }
        if (recode) {
          int full[2];
          // The vector itself is unchanged; only its prediction, and with it the symbol, differs
          // in the joined frame.
          Predict(t, p.plane, p.row, p.col, own, k, false, false, full);
          for (int c = 0; c < 2; ++c) PutWord(t->w, EncodeWord(kListVector, int(Svq1_VectorSymbol(v[c], full[c]))));
          // Skips the old vector code, which has been replaced.
          pending = r.pos;
        }
      }
      if (!WalkBlock(tb, r, false)) return Svq1Result::kInvalidCode;
    }
    ++t->written;
    if (zone) {
      --zoneLeft;
      // The next plane starts in its own row 0, so the zone also ends with the plane.
      const bool planeEnds = mb + 1 == t->planes.total || PositionOf(t, mb + 1).plane != p.plane;
      if (zoneLeft == 0 || planeEnds) {
        zoneLeft = 0;
        CopyBits(t->w, t->packet.data(), pending, r.pos);
        if (r.pos >= r.end) {
          pending = r.pos;
          done = true;
        } else {
          // The rest of the slice is a separate run of bits: it starts on the next byte, after
          // startOffset bits. Pending moves there so the gap is not copied.
          r.pos = (r.pos + 7) & ~size_t(7);
          Skip(r, h.startOffset);
          if (r.failed) return Svq1Result::kInvalidCode;
          pending = r.pos;
        }
      }
    }
  }
  const size_t to = r.pos;
  if (!OnlyPaddingLeft(r)) return Svq1Result::kInvalidCode;
  // Outside the zone nothing was written during the walk; this copies the whole tail in one go.
  CopyBits(t->w, t->packet.data(), pending, to);
  return Svq1Result::kOk;
}

Svq1Result SliceOrFrame(T* t) {
  const Svq1PayloadHeader& h = t->payload;
  if (!t->sizeSetUp) return Svq1Result::kSizeUnknown;
  // A duration stays when later packets of the frame give none, while matrix, layer and mode
  // follow the latest packet.
  if (h.display.haveDuration) {
    t->display.haveDuration = true;
    t->display.duration = h.display.duration;
  }
  std::memcpy(t->display.matrix, h.display.matrix, sizeof h.display.matrix);
  t->display.layer = h.display.layer;
  std::memcpy(t->display.mode, h.display.mode, sizeof h.display.mode);
  t->pictureType = h.frameType;
  t->key = h.frameType == 0;
  t->codeGroup = h.codeGroup;
  t->checksum = h.checksum;
  if (h.checksum != t->lastChecksum) {
    // Loss handling ends when the checksum changes, and below also when the string number does.
    t->loss = false;
    t->lastChecksum = h.checksum;
  }
  const bool atStart = h.plane == 0 && h.column == 0 && h.row == 0;
  if (int32_t(h.stringNumber) != t->stringNumber) {
    t->loss = false;
    // A new string is carried in a key frame's header, so its number may change only at the start
    // of such a frame.
    if (h.stringNumber != 0 && (h.frameType != 0 || (h.type == kSvq1Slice && !atStart))) {
      // No 3-bit number equals -1, so the next packet is checked again.
      t->stringNumber = -1;
      return Svq1Result::kMisplacedString;
    }
    t->stringNumber = int32_t(h.stringNumber);
  }
  const size_t length = t->packetLength;
  if (h.type == kSvq1WholeFrame) {
    const size_t n = length - h.dataAt;
    if (n > t->w.cap / 8) return Svq1Result::kOverflow;
    // Copied as received, still scrambled if it was. The header read below descrambles just the
    // packet copy, and FinishFrame scrambles only frames built from slices.
    std::memcpy(t->w.buf, t->packet.data() + h.dataAt, n);
    t->w.pos = n * 8;
    if (h.stringNumber != 0 && h.frameType == 0) {
      Reader r{t->packet.data(), h.dataAt * 8, length * 8, false};
      if (!TakeFrameHeader(t, r)) return Svq1Result::kInvalidCode;
    }
    return Svq1Result::kOk;
  }
  if (h.plane > 2 || h.column >= t->planes.cols[h.plane] || h.row >= t->planes.rows[h.plane])
    return Svq1Result::kBadParameter;
  // Checked first, because taking the padding off a shorter packet would wrap the end.
  if (length * 8 < h.dataAt * 8 + h.endPadding) return Svq1Result::kInvalidCode;
  Reader r{t->packet.data(), h.dataAt * 8, length * 8 - h.endPadding, false};
  t->sliceSeen = true;
  // With 176x144, plane 1, row 1, column 2 is 99 + 1 * 3 + 2 = 104.
  const uint32_t start = t->planes.base[h.plane] + h.row * t->planes.cols[h.plane] + h.column;
  if (h.frameType == 0) return KeySlice(t, r, start, atStart);
  return PredictedSlice(t, r, start);
}

// Stores one piece of an extension in its slot, which lives on over frames. Bytes 1 to 3 are the
// slot, the piece index and the count: 7, 0, 3 is piece 0 of 3 for slot 7 and leaves 2 missing.
// Unusable, repeated or refused pieces still answer kOk, so they do not spoil the frame.
Svq1Result ExtensionPiece(T* t) {
  const uint8_t* p = t->packet.data();
  const size_t length = t->packetLength;
  if (length < 4) return Svq1Result::kOk;
  const uint32_t n = p[1], i = p[2], c = p[3];
  Svq1ExtensionSlot& s = t->slots[n];
  if (s.applied) return Svq1Result::kOk;
  if (s.pieces.empty()) {
    if (c == 0 || i >= c) return Svq1Result::kOk;
  } else if (i >= s.count || s.present[i]) {
    return Svq1Result::kOk;
  }
  const uint32_t data = uint32_t(length - 4);
  // The limit covers the pieces held in all slots together, and it is tested before the slot is
  // changed.
  if (t->extensionBytes + data > kSvq1MaxExtensionBytes) {
    ++t->piecesRefused;
    return Svq1Result::kOk;
  }
  if (s.pieces.empty()) {
    s.pieces.resize(c);
    s.present.assign(c, false);
    s.count = s.missing = c;
  }
  t->lowestExtension = std::min(t->lowestExtension, n);
  t->highestExtension = std::max(t->highestExtension, n);
  s.pieces[i].assign(p + 4, p + length);
  s.present[i] = true;
  --s.missing;
  s.totalSize += data;
  t->extensionBytes += data;
  return Svq1Result::kOk;
}

}  // namespace

Svq1Transcoder* Svq1Transcoder_New() {
  // The tables are shared and not owned, so disposing of a transcoder leaves them in place.
  const Tables* tables = SharedTables();
  if (tables == nullptr) return nullptr;
  auto* t = new (std::nothrow) Svq1Transcoder;
  if (t == nullptr) return nullptr;
  t->tables = tables;
  return t;
}

void Svq1Transcoder_Dispose(Svq1Transcoder* t) { delete t; }

Svq1Result Svq1Transcoder_SetSize(Svq1Transcoder* t, uint32_t width, uint32_t height) {
  if (!SizeAllowed(width, height)) return Svq1Result::kBadParameter;
  // The same size again costs nothing and keeps the vectors.
  if (t->sizeSetUp && t->setupWidth == width && t->setupHeight == height) return Svq1Result::kOk;
  t->planes = PlanesFor(width, height);
  try {
    t->vectors.assign(size_t(t->planes.total) * 8, 0);
  } catch (const std::bad_alloc&) {
    // The planes already describe the new size here, so slices must be refused until a later call
    // succeeds.
    t->sizeSetUp = false;
    return Svq1Result::kOutOfMemory;
  }
  t->setupWidth = width;
  t->setupHeight = height;
  t->sizeSetUp = true;
  return Svq1Result::kOk;
}

// Starts a frame in the caller's buffer of limit bytes, which must stay valid until FinishFrame is
// done. Vectors, display values and the extension range start over. Size, string, string number,
// last checksum and extension slots carry on from earlier frames.
void Svq1Transcoder_BeginFrame(Svq1Transcoder* t, uint8_t* frame, uint32_t limit, bool loss) {
  t->w = Writer{frame, 0, size_t(limit) * 8, false};
  std::fill(t->vectors.begin(), t->vectors.end(), int16_t(0));
  ++t->frameNumber;
  t->written = 0;
  t->sliceSeen = t->key = false;
  Svq1_DefaultDisplay(&t->display);
  t->lowestExtension = 256;
  t->highestExtension = 0;
  t->loss = loss;
  t->frameCode = 0x20;
  t->begun = true;
}

Svq1Result Svq1Transcoder_FeedPacket(Svq1Transcoder* t, const uint8_t* payload, size_t length) {
  if (!t->begun) return Svq1Result::kBufferState;
  if (length == 0) return Svq1Result::kOk;
  if (length > kSvq1MaxPacketBytes) return Svq1Result::kBadParameter;
  try {
    // Rounds up to 4 bytes and adds 4, so at least 4 zero bytes follow the data: 5 bytes need 12.
    const size_t padded = ((length + 3) & ~size_t(3)) + 4;
    if (t->packet.size() < padded) t->packet.resize(padded);
  } catch (const std::bad_alloc&) {
    return Svq1Result::kOutOfMemory;
  }
  std::memcpy(t->packet.data(), payload, length);
  // Clears to the buffer's end, because it never shrinks and may hold the tail of a longer packet.
  std::fill(t->packet.begin() + std::ptrdiff_t(length), t->packet.end(), uint8_t(0));
  t->packetLength = length;
  const uint32_t type = payload[0] >> 5;
  if (type == kSvq1ExtensionPiece) return ExtensionPiece(t);
  if (type > kSvq1ExtensionPiece) return Svq1Result::kOk;
  if (!ParsePadded(t->packet.data(), length, &t->payload)) return Svq1Result::kInvalidCode;
  const Svq1Result r = SliceOrFrame(t);
  // The writer only sets a flag when it runs out of room; here it becomes a result.
  if (r == Svq1Result::kOk && t->w.overflow) return Svq1Result::kOverflow;
  return r;
}

Svq1Result Svq1Transcoder_FinishFrame(Svq1Transcoder* t, Svq1FrameOut* out) {
  *out = Svq1FrameOut{};
  if (!t->begun) return Svq1Result::kBufferState;
  if (t->sliceSeen) {
    FillTo(t, t->planes.total);
    // Padding after the last macroblock: 24 zero bits, then up to a multiple of 32. A frame of
    // 1000 bits becomes 1024, or 128 bytes.
    Put(t->w, 0, 24);
    while ((t->w.pos & 31) != 0) Put(t->w, 0, 1);
    // Codes other than 0x20 mean a scrambled header. Scrambling covers 36 bytes, so a shorter
    // frame is first filled up with zeros.
    if (t->frameCode != 0x20) {
      while (t->w.pos < 36 * 8) Put(t->w, 0, 32);
      if (!t->w.overflow) Svq1_Scramble(t->w.buf);
    }
  }
  if (t->w.overflow) return Svq1Result::kOverflow;
  // With no slice or whole frame fed, pos is still 0 and the length comes out as 0.
  out->length = uint32_t((t->w.pos + 7) / 8);
  out->key = t->key;
  out->display = t->display;
  out->lowestExtension = t->lowestExtension;
  out->highestExtension = t->highestExtension;
  return Svq1Result::kOk;
}

Svq1ExtensionSlot* Svq1Transcoder_Slot(Svq1Transcoder* t, int n) {
  return n >= 0 && n < kSvq1ExtensionSlots ? &t->slots[n] : nullptr;
}

void Svq1Transcoder_ReleaseSlot(Svq1Transcoder* t, int n) {
  Svq1ExtensionSlot* s = Svq1Transcoder_Slot(t, n);
  if (s == nullptr) return;
  // Gives the slot's bytes back to the common limit; the minimum keeps the count from wrapping.
  t->extensionBytes -= std::min(t->extensionBytes, s->totalSize);
  // Stays set, so further pieces with this number are ignored.
  s->applied = true;
  s->pieces.clear();
  s->present.clear();
  s->totalSize = 0;
}

void Svq1Transcoder_ProbeSize(Svq1Transcoder* t, const uint8_t* payload, size_t length, uint32_t* width,
                              uint32_t* height) {
  ProbeWith(t->probe, payload, length, width, height);
}

uint32_t Svq1Transcoder_SlicesSkipped(const Svq1Transcoder* t) { return t->slicesSkipped; }
uint32_t Svq1Transcoder_PiecesRefused(const Svq1Transcoder* t) { return t->piecesRefused; }

// Checks that a finished frame decodes to its last macroblock and reports where it ends. It works
// on its own padded copy, so the caller's frame is not descrambled. The size comes from the
// caller, as predicted frames do not carry it.
Svq1Result Svq1_WalkFrame(const uint8_t* frame, size_t length, uint32_t width, uint32_t height, size_t* endBit,
                          uint32_t* pictureType, std::vector<size_t>* starts) {
  const Tables* tb = SharedTables();
  if (tb == nullptr) return Svq1Result::kOutOfMemory;
  if (!SizeAllowed(width, height)) return Svq1Result::kBadParameter;
  std::vector<uint8_t> data(length + 8, 0);
  std::memcpy(data.data(), frame, length);
  Reader r{data.data(), 0, length * 8, false};
  uint32_t code = 0;
  FrameHeader h;
  if (!ReadFrameStart(r, data.data(), length, &code) || !ParseFrameHeader(r, code, &h)) return Svq1Result::kInvalidCode;
  *pictureType = h.pictureType;
  const Planes p = PlanesFor(width, height);
  if (starts != nullptr) starts->clear();
  for (uint32_t mb = 0; mb < p.total; ++mb) {
    // Starts gets one position per macroblock and the end position last: 118 entries for 176x144.
    if (starts != nullptr) starts->push_back(r.pos);
    bool intra = h.pictureType == 0;
    if (!intra) {
      int type = 0;
      if (!Decode(tb->trees[kListBlockType], r, &type)) return Svq1Result::kInvalidCode;
      // A skip is just its type code, so the next macroblock follows at once.
      if (type == int(kBlockSkip)) continue;
      intra = type == int(kBlockIntra);
      // Four vectors have eight components and a single one has two. They are decoded just to get
      // past them.
      for (int k = 0; k < (type == int(kBlockFour) ? 8 : type == int(kBlockInter) ? 2 : 0); ++k) {
        int s = 0;
        if (!Decode(tb->trees[kListVector], r, &s)) return Svq1Result::kInvalidCode;
      }
    }
    if (!WalkBlock(*tb, r, intra)) return Svq1Result::kInvalidCode;
  }
  if (starts != nullptr) starts->push_back(r.pos);
  *endBit = r.pos;
  return Svq1Result::kOk;
}
