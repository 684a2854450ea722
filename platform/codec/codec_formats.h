// The sample formats the host decodes, by four-char code: which decoder
// takes them, where its configuration comes from, how a sample's bytes
// split into the decoder's packets, and the packet geometry the host
// reports for sound formats.
#pragma once

#include <cstdint>

namespace lmscodec {

using FourCC = uint32_t;

constexpr FourCC Code(const char (&s)[5]) {
  return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) | (FourCC(uint8_t(s[2])) << 8) |
         FourCC(uint8_t(s[3]));
}

// Where a decoder's configuration (extradata) comes from.
enum class Config {
  kNone,
  kAvcC,           // the 'avcC' extension's contents
  kEsds,           // the decoder-specific information of the 'esds' extension
  kAllExtensions,  // every extension byte after the fixed description
  kEsdsInWave,     // the decoder-specific information of an 'esds' inside 'wave'
  kWaveContents,   // the 'wave' contents as they are
};

struct VideoFormat {
  FourCC type;
  int codecId;  // an AVCodecID
  const char* name;
  Config config;
};

// How the bytes of one sound sample become decoder packets.
enum class Packets {
  kWhole,       // the sample is one packet (or the frame-size list splits it)
  kFixed,       // packets of bytesPerPacket x channels
  kAmr,         // frames whose first byte gives their size
  kParsed,      // the decoder's own parser finds the frames
  kDviBlock,    // a DVI4 block: 4-byte big-endian header, first sample in the high nibble
};

struct AudioFormat {
  FourCC format;
  int sampleSize;  // bits; 0 when the format decides
  int codecId;     // an AVCodecID
  const char* name;
  Packets packets;
  Config config;
  int16_t compressionID;
  uint16_t samplesPerPacket;
  uint16_t bytesPerPacket;  // per channel
  uint16_t bytesPerSample;  // of the decoded sound
  bool monoOnly;
};

// Null when no decoder takes the format.
const VideoFormat* FindVideoFormat(FourCC type);
// Null when no decoder takes the format at that sample size (0 takes the
// format's own size).
const AudioFormat* FindAudioFormat(FourCC format, int sampleSize);

// True for PCM forms the sound channel plays as they are.
bool IsPlayablePcm(FourCC format, int sampleSize);

}  // namespace lmscodec
