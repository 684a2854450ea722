// H.263 in the RTP payload format of RFC 2190: the payload header of
// modes A, B and C, and the join of the packets' bitstreams where a
// packet does not start on a byte boundary. Host-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

struct H263Rfc2190Header {
  uint8_t length;  // 4 (mode A), 8 (mode B) or 12 (mode C)
  uint8_t sbit;    // bits of the first byte that belong to the previous packet
  uint8_t ebit;
  uint8_t sourceFormat;
  bool intra;      // I = 0
};

// The header at the start of a payload; -5402 when the payload is
// shorter than its mode's header.
LMSErr H263Rfc2190_ReadHeader(const uint8_t* payload, uint32_t length, H263Rfc2190Header* out);

// Appends a packet's bitstream (bits, n) to out[0, *count) of capacity
// bytes. With sbit set, the first byte shares its bit positions with the
// last byte written: that byte keeps its high sbit bits and takes the low
// 8 - sbit bits of the packet's first byte. At the very start of a sample
// there is nothing to share: the first byte is written with its high sbit
// bits cleared. False (nothing written) when it does not fit.
bool H263Rfc2190_Append(uint8_t* out, size_t capacity, size_t* count, const uint8_t* bits, size_t n, uint8_t sbit);
