/*
 * Turns the RTP packets of one or two JPEG fields into a Motion-JPEG sample, each field a complete
 * JPEG image from SOI to EOI with rebuilt headers. Jpeg_MeasureSample runs the field writer over a
 * counting Out, and Jpeg_WriteSample runs it again over a real buffer with the measured lengths.
 * Both passes must therefore see the same input, starting tables and cache, or the final size
 * check fails. The quantization tables carry over from field to field and from sample to sample in
 * JpegTables. A field with lost packets keeps its whole spans of restart intervals, and the rest
 * is filled from the previous sample or with blank MCUs.
 */
#include "rtp/reassemblers/jpeg_payload.h"

#include <cstring>

namespace {

// ITU T.81 Annex K: the luminance (K.1) and chrominance (K.2) tables in
// natural order, and the zigzag order (entry k: the natural index of the
// coefficient at zigzag position k).
constexpr uint8_t kLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40, 57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Annex K.3-K.6 as DHT tables: class and identifier, the 16 code counts,
// the values.
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The 16 counts of each table must add up to the size of its value array, since a decoder reads
// exactly that many values: here 1 + 5 + 6 * 1 = 12, and 162 for each AC table.
constexpr uint8_t kDcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kAcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t kAcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65,
    0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
    0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
    0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
constexpr uint8_t kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
    0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16,
    0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
    0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9,
    0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
// Marker and length 4, two DC tables of 1 + 16 + 12 bytes and two AC tables of 1 + 16 + 162 bytes:
// 4 + 58 + 358 = 420. The SOF, SOS and scan offsets written into each field depend on it.
constexpr uint16_t kDhtLength = 420;

// The component numbers 0, 1 and 2 must match those in the SOF segment. Component 0 uses Huffman
// tables 0, the other two use tables 1, and the scan covers coefficients 0 to 63.
constexpr uint8_t kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00};
// SOI (2), the APP1 marker (2) and its 42 bytes come before the DQT segment.
constexpr uint32_t kDqtOffset = 46;

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Writes into a buffer of fixed capacity, or only counts without one.
class Out {
 public:
  Out() = default;
  Out(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  // A write that does not fit is dropped whole and the failure sticks, so callers write without
  // checking and test failed() once at the end.
  void Put(const uint8_t* bytes, size_t n) {
    if (failed_) return;
    if (data_ != nullptr) {
      // size_ never passes capacity_ while there is a buffer, so this subtraction cannot wrap as
      // size_ + n could.
      if (capacity_ - size_ < n) {
        failed_ = true;
        return;
      }
      if (n) std::memcpy(data_ + size_, bytes, n);
    }
    size_ += n;
  }
  void Byte(uint8_t b) { Put(&b, 1); }
  void BE16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Put(b, 2);
  }
  void BE32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Put(b, 4);
  }
  size_t size() const { return size_; }
  bool failed() const { return failed_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = SIZE_MAX;
  size_t size_ = 0;
  bool failed_ = false;
};

void WriteHuffmanTable(Out* w, uint8_t classId, const uint8_t* bits, const uint8_t* values, size_t n) {
  w->Byte(classId);
  w->Put(bits, 16);
  w->Put(values, n);
}

void WriteDht(Out* w) {
  w->Byte(0xFF);
  w->Byte(0xC4);
  w->BE16(kDhtLength - 2);
  WriteHuffmanTable(w, 0x00, kDcLuminanceBits, kDcValues, sizeof kDcValues);
  WriteHuffmanTable(w, 0x01, kDcChrominanceBits, kDcValues, sizeof kDcValues);
  WriteHuffmanTable(w, 0x10, kAcLuminanceBits, kAcLuminanceValues, sizeof kAcLuminanceValues);
  WriteHuffmanTable(w, 0x11, kAcChrominanceBits, kAcChrominanceValues, sizeof kAcChrominanceValues);
}

// Blank MCUs: for each, Y luminance blocks and two chrominance blocks of
// DC difference 0 and end of block under the Annex K codes; every 0xFF
// byte followed by 0x00; a partial last byte filled with 1 bits.
void WriteBlankMcus(Out* w, uint32_t count, unsigned lumaBlocks) {
  uint32_t acc = 0;
  unsigned bits = 0;
  // At most 7 bits wait in acc between calls and a call adds at most 7, so the 32-bit accumulator
  // cannot overflow.
  auto put = [&](uint32_t v, unsigned n) {
    acc = (acc << n) | v;
    bits += n;
    while (bits >= 8) {
      const uint8_t b = uint8_t(acc >> (bits - 8));
      bits -= 8;
      w->Byte(b);
      if (b == 0xFF) w->Byte(0x00);
    }
    acc &= (1u << bits) - 1;
  };
  for (uint32_t i = 0; i < count && !w->failed(); ++i) {
    for (unsigned y = 0; y < lumaBlocks; ++y) put(0x0A, 6);  // 00 1010
    put(0x0, 4);
    put(0x0, 4);
  }
  // Filling to a byte boundary is required before the marker that follows, be it a restart marker
  // or EOI.
  if (bits > 0) put((1u << (8 - bits)) - 1, 8 - bits);
}

unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

// The geometry of one field, as compared with the cache and used to size blank intervals.
// restartInterval is 0 when the packets carry no restart header.
struct Shape {
  uint16_t width, fieldHeight;
  uint8_t sampling;
  uint16_t restartInterval;
  uint32_t mcus;
  unsigned lumaBlocks;
};

bool HeaderOf(const JpegPacket& p, JpegHeader* h) { return Jpeg_ReadHeader(p.payload, p.length, h) == kErrNone; }
const uint8_t* ScanData(const JpegPacket& p, const JpegHeader& h) { return p.payload + h.headerLength; }
// Does not wrap only because a header that was read successfully has headerLength <= length; call
// it with no other header.
uint32_t ScanLength(const JpegPacket& p, const JpegHeader& h) { return p.length - h.headerLength; }

// The gap between whole spans: intervals k0..k1, from the previous sample
// or blank.
LMSErr WriteGap(const Shape& s, int fieldNumber, const JpegCache& cache, uint32_t k0, uint32_t k1, Out* w) {
  // An empty gap: the kept span starts exactly where the previous one ended.
  if (k0 > k1) return kErrNone;
  // Old intervals fit only when size, sampling and restart interval all agree; otherwise interval
  // k would cover other MCUs.
  const bool sameShape = cache.data != nullptr && cache.width == s.width && cache.height == s.fieldHeight &&
                         cache.sampling == s.sampling && cache.restartInterval == s.restartInterval;
  if (sameShape) {
    // The second field is patched from the previous sample's second field when it had one, else
    // from its first.
    const uint32_t from = fieldNumber == 1 && cache.secondFieldOffset != 0 ? cache.secondFieldOffset : 0;
    size_t begin = 0, end = 0;
    if (from < cache.length &&
        Jpeg_FindIntervals(cache.data + from, cache.length - from, k0, k1, &begin, &end) == kErrNone) {
      // The copied bytes start with the restart marker of interval k0 (unless k0 is 0) and stop
      // before the marker of k1 + 1, the same framing as the blank path below. Out copies with
      // memcpy, so the cache must not overlap the output buffer.
      w->Put(cache.data + from + begin, end - begin);
      return kErrNone;
    }
  }
  const uint32_t last = CeilDiv(s.mcus, s.restartInterval) - 1;
  for (uint32_t k = k0; k <= k1; ++k) {
    if (k != 0) {
      w->Byte(0xFF);
      // Interval k is preceded by marker number (k - 1) % 8, so intervals 1 and 9 both follow D0.
      w->Byte(uint8_t(0xD0 + ((k - 1) % 8)));
    }
    // The last interval may be short: 40 MCUs at 16 per interval give 16, 16 and (39 % 16) + 1 =
    // 8. An exact multiple gives a full one.
    const uint32_t n = k == last ? ((s.mcus - 1) % s.restartInterval) + 1 : s.restartInterval;
    WriteBlankMcus(w, n, s.lumaBlocks);
  }
  return kErrNone;
}

// The interval after a kept span that starts at restart count c: the
// span's data holds the marker before each of its intervals but the
// first one of the frame, in order.
LMSErr SpanEnd(const JpegPacket* packets, size_t first, size_t last, uint32_t c, uint32_t* next) {
  // k is the interval that the next marker must open. A span from 0 has no marker before its first
  // interval, so it expects interval 1; with c = 3, markers D2 and D3 move k from 3 to 5, and 5 is
  // the answer.
  uint32_t k = c == 0 ? 1 : c;
  for (size_t i = first; i <= last; ++i) {
    JpegHeader h{};
    if (!HeaderOf(packets[i], &h)) return kErrStreamBadData;
    const uint8_t* d = ScanData(packets[i], h);
    const uint32_t n = ScanLength(packets[i], h);
    for (uint32_t j = 0; j + 1 < n; ++j) {
      if (d[j] != 0xFF || d[j + 1] < 0xD0 || d[j + 1] > 0xD7) continue;
      if (uint32_t(d[j + 1] - 0xD0) != (k - 1) % 8) return kJpegErrRestartOrder;
      ++k;
      ++j;
    }
  }
  *next = k > c ? k : c + 1;  // a span without its markers still covers interval c
  return kErrNone;
}

// The scan of a field with lost packets: its whole spans, and the gaps
// between them filled.
LMSErr WriteRepairedScan(const JpegField& f, const Shape& s, int fieldNumber, const JpegCache& cache, Out* w) {
  // Without restart intervals there are no points at which a scan can be rejoined, and the
  // interval count below would divide by 0.
  if (s.restartInterval == 0 || s.mcus == 0) return kErrParam;
  const uint32_t lastInterval = CeilDiv(s.mcus, s.restartInterval) - 1;
  uint32_t next = 0;  // the first interval not written yet
  bool kept = false, endedAtMarker = false;
  size_t scan = 0;
  for (size_t i = 0; i < f.count; ++i) {
    JpegHeader closing{};
    // A span is found from its closing packet, the one with the last bit set; the search then goes
    // back for its opening packet.
    if (!HeaderOf(f.packets[i], &closing) || !closing.hasRestart || !closing.last) continue;
    const uint32_t c = closing.restartCount;
    size_t first = scan;
    JpegHeader h{};
    // Packets with a lower count belong to spans that never closed, so they are passed over. h is
    // left holding the header of the packet found.
    for (; first <= i; ++first)
      if (HeaderOf(f.packets[first], &h) && h.hasRestart && h.restartCount >= c) break;
    if (first > i) break;
    scan = first;
    // A span counts only if its opening packet is there, it starts at or after the first unwritten
    // interval, it lies inside the picture and no sequence number is missing. The cast lets 65535
    // be followed by 0. A rejected span writes nothing, so its intervals fall into the next gap.
    bool whole = h.first && h.restartCount == c && c >= next && c <= lastInterval;
    for (size_t j = first + 1; whole && j <= i; ++j)
      whole = f.packets[j].seq == uint16_t(f.packets[j - 1].seq + 1);
    if (!whole) continue;
    uint32_t after = 0;
    if (LMSErr err = SpanEnd(f.packets, first, i, c, &after)) return err;
    // With c at 0 nothing can be missing before the span, and c - 1 would wrap.
    if (c > 0) WriteGap(s, fieldNumber, cache, next, c - 1, w);
    for (size_t j = first; j <= i; ++j) {
      JpegHeader p{};
      // The result can be ignored: SpanEnd has already read the header of every packet in this
      // span.
      HeaderOf(f.packets[j], &p);
      w->Put(ScanData(f.packets[j], p), ScanLength(f.packets[j], p));
    }
    next = after;
    kept = true;
    endedAtMarker = f.packets[i].marker;
  }
  // When the last kept span ends in the packet with the RTP marker, the field's end was received
  // and nothing is added. Otherwise the tail is filled, which with no span kept at all is the
  // whole picture.
  if (!(kept && endedAtMarker) && next <= lastInterval) WriteGap(s, fieldNumber, cache, next, lastInterval, w);
  return kErrNone;
}

struct FieldOffsets {
  uint32_t size, padded, next;
};

// One field, from its SOI to its EOI.
LMSErr WriteField(const JpegField& f, int fieldNumber, JpegTables* tables, const JpegCache& cache,
                  const FieldOffsets& o, Out* w, Shape* shape) {
  if (f.count == 0) return kJpegErrNoField;
  JpegHeader h{};
  if (LMSErr err = Jpeg_ReadHeader(f.packets[0].payload, f.packets[0].length, &h)) return err;
  Shape s{};
  // Types 64 and 65 are types 0 and 1 with a restart header. Sampling 0x21 has two luminance
  // blocks in a 16x8 MCU, 0x22 four in a 16x16 MCU, so 640x480 makes 2400 or 1200 MCUs.
  switch (h.type) {
    case 0:
    case 64: s.sampling = 0x21, s.lumaBlocks = 2; break;
    case 1:
    case 65: s.sampling = 0x22, s.lumaBlocks = 4; break;
    default: return kErrParam;
  }
  s.width = uint16_t(h.width8 * 8);
  s.fieldHeight = uint16_t(h.height8 * 8);
  if (s.width == 0 || s.fieldHeight == 0) return kErrParam;
  s.restartInterval = h.hasRestart ? h.restartInterval : 0;
  s.mcus = CeilDiv(s.width, 16) * CeilDiv(s.fieldHeight, s.sampling == 0x21 ? 8 : 16);
  // Must come before the offsets, which depend on the table length. A second field starts from the
  // tables the first one left.
  if (LMSErr err = Jpeg_UpdateTables(h, tables)) return err;
  *shape = s;

  // All offsets count from this field's SOI. With 130 bytes of tables and no restart interval, DHT
  // is at 180, SOF at 600, SOS at 619 and the scan at 633; a DRI segment moves the last three by
  // 6.
  const uint32_t dht = 48 + tables->length + 2;
  const uint32_t sof = dht + kDhtLength + (h.hasRestart ? 6 : 0);
  const uint8_t soi[2] = {0xFF, 0xD8};
  w->Put(soi, 2);
  w->Byte(0xFF);
  w->Byte(0xE1);
  // The segment length counts itself: 2 + 4 + 4 + eight offsets or sizes of 4 bytes = 42.
  w->BE16(42);
  w->BE32(0);
  w->BE32(FCC("mjpg"));
  w->BE32(o.size);
  w->BE32(o.padded);
  w->BE32(o.next);
  w->BE32(kDqtOffset);
  w->BE32(dht);
  w->BE32(sof);
  w->BE32(sof + 19);
  w->BE32(sof + 33);
  w->Byte(0xFF);
  w->Byte(0xDB);
  w->BE16(uint16_t(tables->length + 2));
  w->Put(tables->content, tables->length);
  WriteDht(w);
  if (h.hasRestart) {
    const uint8_t dri[4] = {0xFF, 0xDD, 0x00, 0x04};
    w->Put(dri, 4);
    w->BE16(h.restartInterval);
  }
  const uint8_t sof0[5] = {0xFF, 0xC0, 0x00, 0x11, 0x08};
  w->Put(sof0, 5);
  w->BE16(s.fieldHeight);
  w->BE16(s.width);
  const uint8_t components[10] = {0x03, 0x00, s.sampling, 0x00, 0x01, 0x11, 0x01, 0x02, 0x11, 0x01};
  w->Put(components, sizeof components);
  w->Put(kSos, sizeof kSos);
  if (f.lossy) {
    if (LMSErr err = WriteRepairedScan(f, s, fieldNumber, cache, w)) return err;
  } else {
    for (size_t i = 0; i < f.count; ++i) {
      JpegHeader p{};
      if (LMSErr err = Jpeg_ReadHeader(f.packets[i].payload, f.packets[i].length, &p)) return err;
      w->Put(ScanData(f.packets[i], p), ScanLength(f.packets[i], p));
    }
  }
  const uint8_t eoi[2] = {0xFF, 0xD9};
  w->Put(eoi, 2);
  return kErrNone;
}

}  // namespace

// Reads the 8 fixed bytes, then the restart header, then the table header, in that order. Type 65
// with q 255, offset 0 and 128 bytes of tables has 8 + 4 + 4 + 128 = 144 header bytes. *out is set
// only on success, and its tables pointer points into the payload, so it lasts no longer than the
// packet.
LMSErr Jpeg_ReadHeader(const uint8_t* p, uint32_t n, JpegHeader* out) {
  if (p == nullptr || n < 8) return kErrStreamBadData;
  JpegHeader h{};
  h.typeSpecific = p[0];
  h.fragmentOffset = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  h.type = p[4];
  h.q = p[5];
  h.width8 = p[6];
  h.height8 = p[7];
  uint32_t at = 8;
  if (h.type >= 64 && h.type <= 127) {
    // at never passes n, so n - at cannot wrap here or in the checks below.
    if (n - at < 4) return kErrStreamBadData;
    h.hasRestart = true;
    h.restartInterval = BE16(p + at);
    h.first = (p[at + 2] & 0x80) != 0;
    h.last = (p[at + 2] & 0x40) != 0;
    h.restartCount = uint16_t(BE16(p + at + 2) & 0x3FFF);
    at += 4;
  }
  if (h.q >= 128 && h.fragmentOffset == 0) {
    if (n - at < 4) return kErrStreamBadData;
    h.hasTables = true;
    h.precision = p[at + 1];
    h.tableLength = BE16(p + at + 2);
    at += 4;
    if (n - at < h.tableLength) return kErrStreamBadData;
    h.tables = p + at;
    at += h.tableLength;
  }
  h.headerLength = at;
  *out = h;
  return kErrNone;
}

// Writes the tables in zigzag order, as a DQT segment holds them. At q 50 the factor is 100 and
// the values stay as they are; at 25 it is 200 and 16 becomes 32; at 99 it is 2 and 16 rounds to
// 0, which is raised to 1 because a quantizer of 0 is invalid.
void Jpeg_ScaledTables(uint8_t q, uint8_t luminance[64], uint8_t chrominance[64]) {
  if (q < 1) q = 1;
  if (q > 99) q = 99;
  const unsigned factor = q < 50 ? 5000u / q : 200u - 2u * q;
  auto scale = [factor](uint8_t v) {
    unsigned s = (unsigned(v) * factor + 50) / 100;
    return uint8_t(s < 1 ? 1 : (s > 255 ? 255 : s));
  };
  for (int k = 0; k < 64; ++k) {
    luminance[k] = scale(kLuminance[kZigzag[k]]);
    chrominance[k] = scale(kChrominance[kZigzag[k]]);
  }
}

// Leaves in t the body of a DQT segment: for each table an identifier byte with the precision in
// its high half, then the values. On an error t is unchanged.
LMSErr Jpeg_UpdateTables(const JpegHeader& h, JpegTables* t) {
  // Below 255 a q value stands for fixed tables, so a match keeps the held set without looking at
  // the packet's own. With 255 the tables may differ in every frame and must be sent each time.
  if (h.q < 255 && h.q == t->q && t->length != 0) return kErrNone;
  if (!h.hasTables || h.tableLength == 0) {
    if (h.q < 1 || h.q > 99) return kErrParam;
    t->content[0] = 0x00;
    t->content[65] = 0x01;
    Jpeg_ScaledTables(h.q, t->content + 1, t->content + 66);
    t->length = 130;
    t->q = h.q;
    return kErrNone;
  }
  // Bits 0 and 1 of the precision give 16-bit values to the first and second table. With precision
  // 0, 128 bytes are two tables; 64 bytes are one, written under both identifiers, and the content
  // is 130 bytes either way.
  const uint16_t size0 = (h.precision & 1) ? 128 : 64;
  const uint16_t size1 = (h.precision & 2) ? 128 : 64;
  const uint8_t* table1 = nullptr;
  uint8_t precision1 = 0;
  if (h.tableLength >= size0 + size1) {
    table1 = h.tables + size0;
    precision1 = (h.precision & 2) ? 0x10 : 0x00;
  } else if (h.tableLength >= size0) {
    table1 = h.tables;  // one table for both
    // The shared table has the first table's value size, whatever bit 1 says.
    precision1 = (h.precision & 1) ? 0x10 : 0x00;
  } else {
    return kErrParam;
  }
  const uint16_t length1 = precision1 ? 128 : 64;
  t->content[0] = uint8_t((h.precision & 1) ? 0x10 : 0x00);
  std::memcpy(t->content + 1, h.tables, size0);
  t->content[1 + size0] = uint8_t(precision1 | 0x01);
  std::memcpy(t->content + 2 + size0, table1, length1);
  t->length = uint16_t(2 + size0 + length1);
  t->q = h.q;
  return kErrNone;
}

// Tells whether a field can be patched after a loss: its restart count must place a span in the
// picture, and for q from 128 on the tables must be in this header or already held under the same
// q. Held tables do not count for 255.
bool Jpeg_Repairable(const JpegHeader& h, const JpegTables& t) {
  if (!h.hasRestart || h.restartCount == kJpegRestartCountUnaligned || h.restartInterval == 0) return false;
  if (h.width8 == 0 || h.height8 == 0) return false;
  if (h.q < 128) return true;
  if (h.fragmentOffset == 0 && h.hasTables && h.tableLength != 0) return true;
  return h.q < 255 && h.q == t.q && t.length != 0;
}

// Finds intervals first to last, both included, as offsets from d. Interval 0 begins at the scan
// data, any other at its own restart marker, and *end is the marker after the last one. For 2 to 3
// the range runs from the second restart marker up to the fourth.
LMSErr Jpeg_FindIntervals(const uint8_t* d, size_t n, uint32_t first, uint32_t last, size_t* begin, size_t* end) {
  if (d == nullptr) return kErrParam;
  // The headers, to the scan.
  size_t at = 0, scan = 0;
  for (;;) {
    if (at + 1 >= n) return kJpegErrRestartOrder;
    // Steps over one byte at a time, so the padding of 0xFF between two fields and fill bytes
    // before a marker are passed.
    if (d[at] != 0xFF || d[at + 1] == 0xFF || d[at + 1] == 0x00) {
      ++at;
      continue;
    }
    const uint8_t m = d[at + 1];
    if (m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7)) {
      at += 2;
      continue;
    }
    if (at + 4 > n) return kJpegErrRestartOrder;
    const size_t segment = 2 + size_t(BE16(d + at + 2));
    if (segment > n - at) return kJpegErrRestartOrder;
    if (m == 0xDA) {
      scan = at + segment;
      break;
    }
    at += segment;
  }
  bool started = first == 0;
  size_t from = scan;
  uint32_t count = 0;
  for (size_t i = scan; i + 1 < n; ++i) {
    if (d[i] != 0xFF) continue;
    const uint8_t m = d[i + 1];
    if (m == 0x00 || m == 0xFF) {
      ++i;
      continue;
    }
    if (m >= 0xD0 && m <= 0xD7) {
      // count is the interval being scanned, so this marker closes it. If first is above last the
      // start was never reached, which is a bad argument.
      if (count == last) {
        if (!started) return kErrParam;
        *begin = from;
        *end = i;
        return kErrNone;
      }
      if (++count == first) {
        started = true;
        from = i;
      }
      ++i;
      continue;
    }
    if (m == 0xD9 && count == last) {
      if (!started) return kErrParam;
      *begin = from;
      *end = i;
      return kErrNone;
    }
    // An EOI before interval last, or another marker inside the scan, means the data does not hold
    // the intervals asked for.
    return kJpegErrRestartOrder;
  }
  return kJpegErrRestartOrder;
}

LMSErr Jpeg_MeasureSample(const JpegSampleInput& in, const JpegTables& initial, const JpegCache& cache,
                          JpegSampleLayout* layout) {
  if (in.count < 1 || in.count > 2) return kJpegErrNoField;
  // Measuring works on a copy, so the caller's tables still have their starting state for the
  // write pass.
  JpegTables copy = initial;
  JpegTables* tables = &copy;
  JpegSampleLayout l{};
  Shape shape{};
  for (int i = 0; i < in.count; ++i) {
    Out count;
    // Zero offsets do for counting, since each takes 4 bytes whatever its value.
    if (LMSErr err = WriteField(in.fields[i], i, tables, cache, FieldOffsets{}, &count, &shape)) return err;
    // The limit keeps two fields and up to 3 bytes of padding within 32 bits.
    if (count.size() > UINT32_MAX / 4) return kErrStreamBadData;
    l.fieldLength[i] = uint32_t(count.size());
    if (i == 0) {
      l.width = shape.width;
      l.fieldHeight = shape.fieldHeight;
      l.sampling = shape.sampling;
      l.restartInterval = shape.restartInterval;
    }
  }
  // Starts the second field on a multiple of 4: a first field of 1001 bytes gets 3, one of 1000
  // gets none.
  if (in.count == 2) l.pad = (4 - l.fieldLength[0] % 4) % 4;
  l.total = l.fieldLength[0] + l.pad + (in.count == 2 ? l.fieldLength[1] : 0);
  l.fieldCount = uint16_t(in.count);
  l.height = uint16_t(l.fieldHeight * l.fieldCount);
  *layout = l;
  return kErrNone;
}

// Takes the layout that Jpeg_MeasureSample gave for the same input and updates the caller's
// tables. After an error the buffer may be partly written and the tables may already have changed.
LMSErr Jpeg_WriteSample(const JpegSampleInput& in, JpegTables* tables, const JpegCache& cache,
                        const JpegSampleLayout& layout, uint8_t* out, size_t capacity) {
  if (in.count < 1 || in.count > 2) return kJpegErrNoField;
  Out w(out, capacity);
  Shape shape{};
  const uint32_t l0 = layout.fieldLength[0];
  // A next offset of 0 marks the last field. With lengths of 1001 and padding 3 the first field
  // says 1001, 1004 and 1004.
  const FieldOffsets first =
      in.count == 2 ? FieldOffsets{l0, l0 + layout.pad, l0 + layout.pad} : FieldOffsets{l0, l0, 0};
  if (LMSErr err = WriteField(in.fields[0], 0, tables, cache, first, &w, &shape)) return err;
  if (in.count == 2) {
    for (uint32_t i = 0; i < layout.pad; ++i) w.Byte(0xFF);
    const uint32_t l1 = layout.fieldLength[1];
    if (LMSErr err = WriteField(in.fields[1], 1, tables, cache, FieldOffsets{l1, l1, 0}, &w, &shape)) return err;
  }
  // Catches a full buffer, and a second pass that came out different from the measured one and so
  // carries wrong offsets.
  if (w.failed() || w.size() != layout.total) return kErrStreamBadData;
  return kErrNone;
}
