// The H.264 RTP payload format (non-interleaved: single NAL unit packets,
// STAP-A aggregation, FU-A fragmentation), as pure functions over plain
// records: the format parameters of the SDP, the parameter sets and the
// decoder configuration record ('avcC') built from them, the image
// description that carries it, and the rewrite of one frame's packets
// into one sample of NAL units each preceded by a 4-byte big-endian
// length.
//
// Kept on purpose, and different from a literal reading:
//  - NAL types 0, 30 and 31 are ignored (receivers must ignore them); only
//    the interleaved-mode types 25 to 27 and 29 fail a frame.
//  - A STAP-A unit of size 0 is skipped, not written as an empty NAL unit.
//  - An FU-A scan that ends at an end fragment without a start resumes
//    after that fragment; every scan moves on by at least one packet.
//  - packetization-mode 2 (interleaved) is refused, as is a
//    profile-level-id that is not hexadecimal.
//  - Parameter sets are capped: 31 sequence and 255 picture parameter
//    sets, 64 KiB for all of them together.
//  - Without profile-level-id the profile bytes come from the first
//    sequence parameter set, as the configuration record requires.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"
#include "rtp/reassemblers/payload_support.h"

constexpr uint32_t kH264MaxSequenceSets = 31;
constexpr uint32_t kH264MaxPictureSets = 255;
constexpr uint32_t kH264ParameterSetBytes = 64u << 10;  // all parameter sets together
constexpr uint8_t kH264NalSPS = 7;
constexpr uint8_t kH264NalPPS = 8;

inline uint8_t H264NalType(uint8_t firstByte) { return firstByte & 0x1F; }

// The parameter sets kept for the configuration record.
struct H264ParameterSets {
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  uint32_t spsCount;
  uint32_t ppsCount;
  uint32_t used;  // bytes of data taken
  Entry sps[kH264MaxSequenceSets];
  Entry pps[kH264MaxPictureSets];
  uint8_t data[kH264ParameterSetBytes];
};

void H264ParameterSets_Clear(H264ParameterSets* sets);
// Adds one NAL unit: a sequence (7) or picture (8) parameter set. -5402
// for another type, an empty unit, a full list, more than 65535 bytes, or
// when the total would pass kH264ParameterSetBytes.
LMSErr H264ParameterSets_Add(H264ParameterSets* sets, const uint8_t* nal, size_t size);
bool H264ParameterSets_Contains(const H264ParameterSets* sets, const uint8_t* nal, size_t size);

// What the fmtp says.
struct H264Config {
  bool haveProfile;
  uint8_t profile;
  uint8_t compatibility;
  uint8_t level;
  bool haveSprop;   // sprop-parameter-sets gave at least one sequence set
  int32_t packetizationMode;
};

// Reads the fmtp text (length bytes) into config and sets. 0, -5402 (a
// malformed profile-level-id or parameter set), -5405 (interleaved mode).
LMSErr H264_ReadFormatParameters(const char* text, uint32_t length, H264Config* config, H264ParameterSets* sets);

// The profile bytes for the record: the fmtp's, else bytes 1-3 of the
// first sequence set, else 0.
void H264_ProfileBytes(const H264Config& config, const H264ParameterSets& sets, uint8_t out[3]);

// The decoder configuration record: version 1, profile bytes, 0xFF (4-byte
// lengths), 0xE0 | SPS count, the SPSs, PPS count, the PPSs. Written into
// the writer (count it first with a counting writer).
bool H264_WriteAvcC(const H264ParameterSets& sets, const uint8_t profile[3], ByteWriter* w);

// The 86-byte image description in host order (the 'avcC' extension is
// added after it by the host): 'avc1', version 1, revision 1, vendor
// 'nrwl', spatial quality 512, the size, 72 dpi, frame count 1, the
// compressor name (length-prefixed, at most 31 characters), depth 24,
// colour table -1.
void H264_WriteImageDescription(uint16_t width, uint16_t height, const unsigned char* name, uint8_t* out86);

// One packet of a frame.
struct H264Packet {
  const uint8_t* data;  // the payload, after the RTP header
  uint32_t size;
  uint16_t sequence;
  int64_t time;  // extended timestamp
};

// What a rewrite did.
struct H264RewriteStats {
  uint32_t units;              // NAL units written
  uint32_t droppedFragments;   // FU-A fragments of incomplete units
  uint32_t ignoredPackets;     // NAL types 0, 30, 31
};

// Rewrites the packets of one frame (in sequence order) as NAL units with
// 4-byte lengths. 0, or -5402 for a frame this format cannot carry (an
// interleaved type, a STAP-A unit past its packet) or a writer that ran
// out of room.
LMSErr H264_RewriteFrame(const H264Packet* packets, size_t count, ByteWriter* w, H264RewriteStats* stats);

// Calls f(nal, size) for every NAL unit of a rewritten sample; false when
// the sample is not a well-formed list.
template <class F>
bool H264_ForEachUnit(const uint8_t* sample, size_t size, F&& f) {
  size_t at = 0;
  while (at < size) {
    if (size - at < 4) return false;
    const uint32_t n = PayloadBE32(sample + at);
    at += 4;
    if (n > size - at) return false;
    f(sample + at, size_t(n));
    at += n;
  }
  return true;
}
