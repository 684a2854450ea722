// RTP fixed header: the unchecked accessors used on blocks that already
// passed RtpParseHeader, and the checked parse that every packet from the
// network goes through first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/msgblock.h"
#include "platform/host/host_types.h"

constexpr uint32_t kRtpFixedHeaderSize = 12;
constexpr uint32_t kRtpExtensionHeaderSize = 4;

// Unchecked accessors: the caller guarantees the whole header is readable.
bool RTPHeaderMarker(const uint8_t* header);
uint32_t RTPHeaderLength(const uint8_t* header);
uint16_t RTPHeaderSequence(const uint8_t* header);
bool RTPBlockMarker(const MsgBlock* block);
uint32_t RTPBlockHeaderLength(const MsgBlock* block);
uint16_t RTPBlockSequence(const MsgBlock* block);
uint32_t RTPBlockTimestamp(const MsgBlock* block);

struct RtpHeader {
  uint32_t headerLength;   // 12 + CSRCs + extension
  uint32_t payloadLength;  // bytes after the header, padding excluded
  uint32_t paddingLength;  // padding bytes at the end (0 without the P bit)
  uint32_t timestamp;
  uint32_t ssrc;
  uint16_t sequence;
  uint8_t payloadType;     // 7 bits
  uint8_t marker;          // 0x80 or 0
  uint8_t csrcCount;
  bool hasExtension;
};

// Checked parse of one RTP packet of `length` bytes. -5402 when the packet
// is shorter than its header claims, is not version 2, has a second byte of
// 200..204 (an RTCP packet), or has a padding count of 0 or beyond the
// payload. Nothing beyond `length` is read.
LMSErr RtpParseHeader(const uint8_t* bytes, size_t length, RtpHeader* out);
// The same over one block's readable bytes.
LMSErr RtpParseBlockHeader(const MsgBlock* block, RtpHeader* out);
// Parses the block and drops its padding by moving the write pointer back.
// A packet that held nothing but padding is left with an empty payload.
LMSErr RtpParseAndTrimBlock(MsgBlock* block, RtpHeader* out);

// On a connection that carries both RTP and RTCP: true when the second byte
// names an RTCP packet (192..223, the range that RTP payload types must keep
// clear of on a shared connection).
constexpr bool RtpSharedConnectionIsRtcp(uint8_t secondByte) { return secondByte >= 192 && secondByte <= 223; }
