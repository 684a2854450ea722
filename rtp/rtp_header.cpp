#include "rtp/rtp_header.h"

#include <cassert>

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

bool RTPHeaderMarker(const uint8_t* header) { return (header[1] & 0x80) != 0; }

uint32_t RTPHeaderLength(const uint8_t* header) {
  uint32_t length = kRtpFixedHeaderSize + 4u * (header[0] & 0x0F);
  if (header[0] & 0x10) length += kRtpExtensionHeaderSize + 4u * Be16(header + length + 2);
  return length;
}

uint16_t RTPHeaderSequence(const uint8_t* header) { return Be16(header + 2); }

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
  return Be32(block->rptr + 4);
}

LMSErr RtpParseHeader(const uint8_t* p, size_t length, RtpHeader* out) {
  if (p == nullptr || out == nullptr) return kErrParam;
  if (length < kRtpFixedHeaderSize) return kErrStreamBadData;
  if ((p[0] & 0xC0) != 0x80) return kErrStreamBadData;
  if (p[1] >= 200 && p[1] <= 204) return kErrStreamBadData;
  const uint8_t csrcs = p[0] & 0x0F;
  size_t header = kRtpFixedHeaderSize + 4u * csrcs;
  if (header > length) return kErrStreamBadData;
  const bool extension = (p[0] & 0x10) != 0;
  if (extension) {
    if (header + kRtpExtensionHeaderSize > length) return kErrStreamBadData;
    header += kRtpExtensionHeaderSize + 4u * Be16(p + header + 2);
    if (header > length) return kErrStreamBadData;
  }
  size_t padding = 0;
  if (p[0] & 0x20) {
    padding = p[length - 1];
    if (padding == 0 || padding > length - header) return kErrStreamBadData;
  }
  *out = RtpHeader{};
  out->headerLength = uint32_t(header);
  out->payloadLength = uint32_t(length - header - padding);
  out->paddingLength = uint32_t(padding);
  out->timestamp = Be32(p + 4);
  out->ssrc = Be32(p + 8);
  out->sequence = Be16(p + 2);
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
  if (err == kErrNone && out->paddingLength) {
    block->wptr -= out->paddingLength;
    block->rptr[0] &= uint8_t(~0x20);  // the padding is gone: so is its flag
    out->paddingLength = 0;
  }
  return err;
}
