// The QDM2 music reassembler 'rtpr'/'QDM2' of manufacturer 'QDes' (see
// qdm2_reassembler.cpp).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kQdm2RssmSubType = FCC("QDM2");
constexpr FourCC kQdm2RssmManufacturer = FCC("QDes");
constexpr ComponentResult kQdm2RssmVersion = 0x10031;
// GetMediaTimeScale: the packet is no header packet, or names no rate.
constexpr ComponentResult kQdm2ErrNoRate = -5407;
constexpr uint32_t kQdm2Volume = 256;

constexpr uint32_t kQdm2RssmInfoCounters = FCC("rsqd");
struct Qdm2RssmCounters {
  uint32_t groups;        // emitted
  uint32_t superblocks;   // sent
  uint32_t descriptions;  // set (only when their bytes changed)
  uint32_t dropped;       // packets outside the group, or before a header
  uint32_t badPackets;
  uint32_t duplicates;  // sub-packets taken once only
  uint32_t frameSize;
  uint32_t samplesPerFrame;
};
