// JPEG in the RTP payload format of RFC 2435, rebuilt into Motion JPEG A
// samples: interchange-format JPEG fields, each opened by an APP1 marker
// that indexes it, with the quantization tables (from the Q factor or in
// band), the standard Huffman tables, the restart interval and the frame
// and scan headers the payload format leaves out. A frame with lost
// packets is repaired from its whole restart intervals, with the previous
// sample's intervals or blank blocks in the gaps. Host-free: one routine
// writes a sample, run first with a counting writer to size it.
//
// Kept on purpose, and different from a literal reading:
//  - An in-band quantization table header whose length holds one table
//    (64 bytes, or 128 when its precision says 16-bit; what ffmpeg sends
//    by default) serves both tables; a length below the tables its
//    precision announces is refused (-50), bytes beyond two tables are
//    ignored.
//  - Width or height 0 is refused (-50); a frame that needs repair with a
//    restart interval of 0 cannot be repaired.
//  - Gaps are held to the field's intervals: a span whose restart count
//    is beyond the last interval, or not after the last span kept, is not
//    whole, and every interval is written at most once, so a sample is
//    bounded by its scan bytes and one field of blank blocks.
//  - The previous sample serves gaps only when it has the frame's shape
//    (size, sampling and restart interval).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr LMSErr kJpegErrRestartOrder = -8969;  // a restart marker out of order, or a cached sample that cannot serve
constexpr LMSErr kJpegErrNoField = -8970;       // neither field of a two-field frame
constexpr uint16_t kJpegRestartCountUnaligned = 0x3FFF;
constexpr uint16_t kJpegMaxTableContent = 258;

struct JpegHeader {
  uint8_t typeSpecific;
  uint32_t fragmentOffset;
  uint8_t type;
  uint8_t q;
  uint8_t width8, height8;  // in units of 8 pixels
  bool hasRestart;
  uint16_t restartInterval;
  bool first, last;  // F, L
  uint16_t restartCount;
  bool hasTables;
  uint8_t precision;
  uint16_t tableLength;
  const uint8_t* tables;
  uint32_t headerLength;  // bytes before the scan data
};

// The headers at the start of a payload (after the RTP header); -5402
// when they pass the payload.
LMSErr Jpeg_ReadHeader(const uint8_t* payload, uint32_t length, JpegHeader* out);

// The body of the DQT segment every sample carries, and the Q it came
// from.
struct JpegTables {
  uint8_t q;
  uint16_t length;
  uint8_t content[kJpegMaxTableContent];
};

// The tables of RFC 2435 Appendix A for Q 1-99, in zigzag order: the
// T.81 Annex K luminance (table 0) and chrominance (table 1) tables
// scaled by Q.
void Jpeg_ScaledTables(uint8_t q, uint8_t luminance[64], uint8_t chrominance[64]);

// The tables a frame's header calls for: kept when Q is below 255 and the
// tables already come from that Q, otherwise computed (Q 1-99, no table
// header or one of length 0) or taken from the header. -50 when none can
// be had.
LMSErr Jpeg_UpdateTables(const JpegHeader& h, JpegTables* t);

// Whether a lossy frame whose first packet has header h can be repaired
// with the tables at hand.
bool Jpeg_Repairable(const JpegHeader& h, const JpegTables& t);

// One packet of a frame.
struct JpegPacket {
  const uint8_t* payload;  // after the RTP header
  uint32_t length;
  uint16_t seq;
  bool marker;
};

// The previous sample, as a source of restart intervals.
struct JpegCache {
  const uint8_t* data;  // null: none
  uint32_t length;
  uint32_t secondFieldOffset;  // 0 for one field
  uint16_t width, height;      // of a field
  uint8_t sampling;
  uint16_t restartInterval;
};

struct JpegField {
  const JpegPacket* packets;
  size_t count;
  bool lossy;
};

// What a sample is made of: one field (count 1) or two.
struct JpegSampleInput {
  JpegField fields[2];
  int count;
};

struct JpegSampleLayout {
  uint32_t fieldLength[2];
  uint32_t pad;  // 0xFF bytes after field 1 of two
  uint32_t total;
  uint16_t width, height, fieldCount;  // the whole frame (height of both fields)
  uint16_t fieldHeight;
  uint8_t sampling;
  uint16_t restartInterval;
};

// Measures the sample with the tables at hand (left as they are). 0,
// -50, -8969, -8970 or -5402.
LMSErr Jpeg_MeasureSample(const JpegSampleInput& in, const JpegTables& tables, const JpegCache& cache,
                          JpegSampleLayout* layout);
// Writes the measured sample into out (layout.total bytes), from the
// same tables, which it brings up to date.
LMSErr Jpeg_WriteSample(const JpegSampleInput& in, JpegTables* tables, const JpegCache& cache,
                        const JpegSampleLayout& layout, uint8_t* out, size_t capacity);

// Copies restart intervals first..last of a JPEG field's scan (from its
// SOI on): the marker before interval first (for first above 0) up to the
// marker after interval last. 0 with the bytes in [*begin, *end), -50 or
// -8969.
LMSErr Jpeg_FindIntervals(const uint8_t* data, size_t length, uint32_t first, uint32_t last, size_t* begin,
                          size_t* end);
