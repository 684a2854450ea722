// What an MPEG-4 AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) says about
// the decoded sound, and the 'esds' contents that carry it (ISO/IEC
// 14496-1 elementary stream descriptor). Every read is bounded; a config
// that runs out, or names a rate or channel layout this host cannot
// describe, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lmscodec {

struct AacConfig {
  uint32_t objectType = 0;
  uint32_t sampleRate = 0;        // of the decoded sound (the SBR rate when SBR is signalled)
  uint32_t channels = 0;
  uint32_t samplesPerFrame = 0;   // of one access unit, decoded
};

// False for a config that is too short, has a reserved sampling index, a
// rate of 0, or a channel configuration of 0 (a program config element)
// or beyond 7.
bool ReadAacConfig(const uint8_t* data, size_t size, AacConfig* out);

// The contents of an 'esds' atom (version and flags, then the descriptor
// chain) for an MPEG-4 audio stream with that decoder-specific info.
std::vector<uint8_t> AudioEsdsContents(const uint8_t* config, size_t size);

}  // namespace lmscodec
