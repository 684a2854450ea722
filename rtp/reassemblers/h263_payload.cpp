/*
 * Reads the header that tells where a packet's bitstream starts, and joins successive bitstreams
 * at bit granularity. Append takes an sbit like the one the reader extracts, and *count carries
 * the output position from one packet to the next.
 */
#include "rtp/reassemblers/h263_payload.h"

#include <cstring>

LMSErr H263Rfc2190_ReadHeader(const uint8_t* payload, uint32_t length, H263Rfc2190Header* out) {
  if (payload == nullptr || length < 4) return kErrStreamBadData;
  const bool f = (payload[0] & 0x80) != 0;
  const bool p = (payload[0] & 0x40) != 0;
  H263Rfc2190Header h{};
  h.length = !f ? 4 : (p ? 12 : 8);
  if (length < h.length) return kErrStreamBadData;
  h.sbit = uint8_t((payload[0] >> 3) & 7);
  h.ebit = uint8_t(payload[0] & 7);
  h.sourceFormat = uint8_t((payload[1] >> 5) & 7);
  // I: bit 20 of the first word in mode A, bit 31 of the second in B and C.
  h.intra = !f ? (payload[1] & 0x10) == 0 : (payload[4] & 0x80) == 0;
  *out = h;
  return kErrNone;
}

bool H263Rfc2190_Append(uint8_t* out, size_t capacity, size_t* count, const uint8_t* bits, size_t n, uint8_t sbit) {
  if (n == 0) return true;
  sbit &= 7;
  const uint8_t low = uint8_t(0xFF >> sbit);
  if (sbit == 0 || *count == 0) {
    if (capacity - *count < n) return false;
    std::memcpy(out + *count, bits, n);
    out[*count] = uint8_t(out[*count] & low);
    *count += n;
    return true;
  }
  // The first byte merges into one already written, so only n - 1 bytes of room are needed.
  if (capacity - *count < n - 1) return false;
  // With sbit 3, low is 0x1F: a last byte of 0xA0 and a first byte of 0xF5 join as 0xB5.
  out[*count - 1] = uint8_t((out[*count - 1] & ~low) | (bits[0] & low));
  std::memcpy(out + *count, bits + 1, n - 1);
  *count += n - 1;
  return true;
}
