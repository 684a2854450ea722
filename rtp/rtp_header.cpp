/*
 * Reads RTP headers two ways over one layout. The checked parse proves each length before it reads
 * the bytes behind it, then fills a record. The accessors read directly and rely on that parse
 * having passed.
 */
#include "rtp/rtp_header.h"

#include <cassert>

#include "rtp/rtp_wire.h"

namespace {

using rtpwire::Get16;
using rtpwire::Get32;

}  // namespace

bool RTPHeaderMarker(const uint8_t* header) { return (header[1] & 0x80) != 0; }

// A first byte of 0x92 means two CSRCs and an extension: 12 + 8 = 20, the extension's word count
// sits at offset 22, and a count of 3 gives 20 + 4 + 12 = 36.
uint32_t RTPHeaderLength(const uint8_t* header) {
  uint32_t length = kRtpFixedHeaderSize + 4u * (header[0] & 0x0F);
  if (header[0] & 0x10) length += kRtpExtensionHeaderSize + 4u * Get16(header + length + 2);
  return length;
}

uint16_t RTPHeaderSequence(const uint8_t* header) { return Get16(header + 2); }

bool RTPBlockMarker(const MsgBlock* block) {
  assert(MsgBlock_Length(block) >= 2);
  return RTPHeaderMarker(block->rptr);
}

uint32_t RTPBlockHeaderLength(const MsgBlock* block) {
  assert(MsgBlock_Length(block) >= kRtpFixedHeaderSize);
  return RTPHeaderLength(block->rptr);
}

uint16_t RTPBlockSequence(const MsgBlock* block) {
  assert(MsgBlock_Length(block) >= 4);
  return RTPHeaderSequence(block->rptr);
}

uint32_t RTPBlockTimestamp(const MsgBlock* block) {
  assert(MsgBlock_Length(block) >= 8);
  return Get32(block->rptr + 4);
}

LMSErr RtpParseHeader(const uint8_t* p, size_t length, RtpHeader* out) {
  if (p == nullptr || out == nullptr) return kErrParam;
  if (length < kRtpFixedHeaderSize) return kErrStreamBadData;
  if ((p[0] & 0xC0) != 0x80) return kErrStreamBadData;
  // The whole byte is compared, so a marked RTP packet with payload type 72 to 76 is refused too.
  if (p[1] >= 200 && p[1] <= 204) return kErrStreamBadData;
  const uint8_t csrcs = p[0] & 0x0F;
  size_t header = kRtpFixedHeaderSize + 4u * csrcs;
  if (header > length) return kErrStreamBadData;
  const bool extension = (p[0] & 0x10) != 0;
  if (extension) {
    if (header + kRtpExtensionHeaderSize > length) return kErrStreamBadData;
    header += kRtpExtensionHeaderSize + 4u * Get16(p + header + 2);
    if (header > length) return kErrStreamBadData;
  }
  size_t padding = 0;
  if (p[0] & 0x20) {
    padding = p[length - 1];
    // The count includes its own byte. In 20 bytes with a 12-byte header, 8 passes and leaves an
    // empty payload; 9 would reach into the header.
    if (padding == 0 || padding > length - header) return kErrStreamBadData;
  }
  *out = RtpHeader{};
  // Filled only after the last check, so a failed parse leaves the caller's record untouched.
  out->headerLength = uint32_t(header);
  out->payloadLength = uint32_t(length - header - padding);
  out->paddingLength = uint32_t(padding);
  out->timestamp = Get32(p + 4);
  out->ssrc = Get32(p + 8);
  out->sequence = Get16(p + 2);
  out->payloadType = p[1] & 0x7F;
  out->marker = p[1] & 0x80;
  out->csrcCount = csrcs;
  out->hasExtension = extension;
  return kErrNone;
}

LMSErr RtpParseBlockHeader(const MsgBlock* block, RtpHeader* out) {
  if (block == nullptr || block->wptr < block->rptr) return kErrParam;
  return RtpParseHeader(block->rptr, MsgBlock_Length(block), out);
}

LMSErr RtpParseAndTrimBlock(MsgBlock* block, RtpHeader* out) {
  LMSErr err = RtpParseBlockHeader(block, out);
  // With the flag left set, a second parse would take the last payload byte for a padding count.
  if (err == kErrNone && out->paddingLength) {
    block->wptr -= out->paddingLength;
    block->rptr[0] &= uint8_t(~0x20);  // the padding is gone: so is its flag
    out->paddingLength = 0;
  }
  return err;
}
