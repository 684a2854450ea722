// The H.263 bitstream rebuild behind the H.263+ reassembler: a parser of
// the baseline H.263 syntax (picture, GOB, macroblock and block layers)
// that learns which macroblocks a run of consecutive packets delivers and
// where its last complete macroblock ends, the per-GOB masks of the
// macroblocks a picture still lacks, and the writers of what is missing:
// a picture header, GOB headers, and fill macroblocks (not coded in a
// P-picture, so the decoder repeats the previous picture there; flat
// intra in an I-picture).
//
// Host-free: packets are views (H263PlusPacket), output goes through a
// writer with a fixed capacity.
//
// Kept on purpose, and different from a literal reading:
//  - The reader reports the end of a run's data when a code would pass
//    it, or when only zero bits are left at a macroblock's start. A
//    macroblock is delivered when it is complete inside the data, at the
//    moment it is; nothing carries over to the next run. When the data
//    ends at a macroblock's start inside a byte (or before whole zero
//    bytes), the run is cut there like a run that ends inside a
//    macroblock, so the fill continues at that exact bit; a macroblock
//    whose data ends early (an intra macroblock cut after its CBPY, say)
//    is cut and filled, never kept incomplete.
//  - The writer always knows the bits used in its last byte: copies,
//    headers and P-picture fills leave it byte-aligned (their unused low
//    bits are zero stuffing before the next start code), the flat intra
//    writer leaves its position, and a cut run's completion starts at the
//    cut's own bit.
//  - Every write checks the capacity and fails at once (-1008).
//  - A group number is checked against the picture's GOB count before it
//    indexes anything; pictures whose PTYPE announces arithmetic coding
//    or PB-frames, or with continuous presence, are unsupported (-1011).
#pragma once

#include <cstddef>
#include <cstdint>

// Results.
enum : int {
  kH263EndOfData = -1,
  kH263BadBitstream = -99,
  kH263BadFormat = -102,
  kH263UnsupportedFormat = -103,
  kH263BadVector = -104,
  kH263BitstreamOutside = -105,
  kH263NoFrame = -1000,
  kH263NoMacroblocks = -1001,
  kH263ExtendedType = -1003,
  kH263NoNextPacket = -1004,
  kH263DeliveredTwice = -1005,
  kH263TailOutside = -1006,
  kH263CutOutside = -1007,
  kH263Overflow = -1008,
  kH263EmptyFill = -1009,
  kH263UnsupportedCoding = -1011,
};

constexpr unsigned kH263MaskWords = 19;  // 18 used: one per GOB
constexpr uint8_t kH263DefaultQuant = 8;

// One packet of a picture as the rebuild sees it. bits/bitsLength is its
// H.263 bitstream (after the payload header and the extra picture
// header); a cut may shorten it, or drop the packet from the copy.
struct H263PlusPacket {
  const uint8_t* bits;
  uint32_t bitsLength;
  const uint8_t* extra;  // the extra picture header (plen bytes)
  uint8_t plen;
  bool p;                // two zero bytes of a start code precede the bitstream
  uint16_t seq;
  uint32_t payloadLength;  // the packet's whole RTP payload
  int64_t time;
  bool cutAway;          // contributes nothing to the copy
  uint64_t runStart;     // the reader's bookkeeping
};

// What the rebuild keeps of the stream and the picture being rebuilt.
struct H263RebuildState {
  uint8_t format;  // source format of the pictures: 1 sub-QCIF, 2 QCIF, 3 CIF, 4 4CIF, 5 16CIF
  uint8_t temporalRef;
  uint8_t quant;
  bool inter;  // a P-picture
  uint8_t gobCount;
  uint16_t mbPerGob;
  uint16_t stopSeq;
  uint16_t stopMb;
  uint8_t stopGob;
  uint8_t stopBit;  // the cut macroblock's first bit in its byte
  bool partialPending;
  uint32_t missingMbs[kH263MaskWords];  // bit i: macroblock i of the GOB not delivered
  uint32_t runMbs[kH263MaskWords];
};

// A bit writer into a buffer of fixed capacity. bitPos is the number of
// bits used in the last byte written (0: byte-aligned).
class H263Writer {
 public:
  H263Writer(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  bool PutBits(uint32_t value, unsigned count);  // count <= 32
  bool PutOnes(size_t count);
  bool PutBytes(const uint8_t* bytes, size_t n);  // from the next byte boundary
  // Reopens the last byte at bit `bit` (1-7), clearing its bits from
  // there on.
  void Reopen(uint8_t bit);
  void Align() { bitPos_ = 0; }
  size_t count() const { return count_; }
  uint8_t bitPos() const { return bitPos_; }
  bool failed() const { return failed_; }
  const uint8_t* data() const { return data_; }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  uint8_t* data_;
  size_t capacity_;
  size_t count_ = 0;
  uint8_t bitPos_ = 0;
  bool failed_ = false;
};

// Geometry and sizes by source format.
// Bytes that a whole picture of fill macroblocks can take; -102 for a
// format other than 1-5.
int H263FillAllowance(uint8_t format, bool inter);
// Macroblocks in n GOBs; -1003 for format 7, -102 for others outside 1-5.
int H263MacroblocksForGOBs(uint8_t format, unsigned n);
// Sets both masks to "all missing" for the state's format, and gobCount
// and mbPerGob; -103 for a format outside 1-3.
int H263ResetMasks(H263RebuildState* s);
void H263ResetRunMask(H263RebuildState* s);

// Parses the run packets[first, end) (consecutive sequence numbers; the
// first must have P set) and clears in runMbs the bits of the macroblocks
// it delivers. May cut the run (stopSeq, stopGob, stopMb, stopBit, partialPending,
// shortened or dropped packets). *closedPicture is set when a macroblock
// comes twice. 0, -99, -104, -1007 or -1011.
int H263ParseRun(H263RebuildState* s, H263PlusPacket* packets, size_t first, size_t end, bool* closedPicture);

// Writes the picture header (the first 4 bytes of the extra picture
// header when plen >= 4, else one made from the state: TR temporalRef)
// and fill macroblocks for GOBs 0 to gn - 1 (the whole picture for 0).
int H263WritePictureStart(H263RebuildState* s, unsigned gn, const H263PlusPacket& packet, H263Writer* w);
// Fill macroblocks for every missing macroblock up to GOB untilGN - 1 (0:
// to the end of the picture).
int H263FillGOBs(H263RebuildState* s, unsigned untilGN, H263Writer* w);
// Fill macroblocks for the rest of the GOB in which the last run was cut.
int H263CompleteCutGOB(H263RebuildState* s, H263Writer* w);
bool H263WriteFlatIntraMBs(H263Writer* w, size_t n);

// Copies a packet as the picture's bitstream: two zero bytes when P is
// set, then its bitstream (nothing for a packet cut away).
bool H263CopyPacket(const H263PlusPacket& p, H263Writer* w);
