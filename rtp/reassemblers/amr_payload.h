// AMR narrowband in the octet-aligned RTP payload format (RFC 3267), as
// pure functions: the check of the SDP format parameters, and the repack
// of one packet into one sample in the AMR storage layout (per frame its
// header byte with F and the padding bits cleared, then its speech bytes).
//
// Kept on purpose:
//  - Only octet-aligned, single channel, no CRC, no robust sorting and no
//    interleaving are accepted; any other mode is refused when the stream
//    is set up, since its packets would read as garbage.
//  - A table-of-contents entry of frame type 9 to 14 discards the whole
//    packet (the receiver cannot know where later frames start).
//  - A description never announces 0 bytes per frame: 32 stands in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"
#include "rtp/reassemblers/payload_support.h"

constexpr uint32_t kAmrTimeScale = 8000;
constexpr uint32_t kAmrSamplesPerFrame = 160;
constexpr uint8_t kAmrNoData = 15;
constexpr uint32_t kAmrDefaultFrameSize = 32;

// Speech bytes of a frame type (0 for 9-15; only 0-8 and 15 are taken).
uint32_t Amr_SpeechBytes(uint8_t frameType);
// Bytes per stored frame (its header byte included) as the description
// announces it: the storage table, or kAmrDefaultFrameSize where the table
// gives 0.
uint32_t Amr_StoredFrameSize(uint8_t frameType);

// The fmtp text (may be null): 0 for octet-align=1 with crc,
// robust-sorting and interleaving absent or 0; -5405 otherwise.
// channels: the stream's channel count (0 when not given).
LMSErr Amr_CheckFormatParameters(const char* text, uint32_t length, uint32_t channels);

struct AmrPacket {
  uint32_t entries;   // frames in the packet
  uint8_t firstType;  // frame type of the first entry
};

// Repacks a payload (CMR, table of contents, speech bytes) into w, or only
// measures it when w counts. -5402 when the table of contents or a frame
// runs past the payload, when an entry has frame type 9-14, or when w
// has no room.
LMSErr Amr_Repack(const uint8_t* payload, size_t size, ByteWriter* w, AmrPacket* out);
