// The H.263+ reassembler's private info key (tests and diagnostics).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint32_t kH263PlusInfoCounters = FCC("r263");
struct H263PlusCounters {
  uint32_t rebuilt;  // pictures delivered by the rebuild
  uint32_t toBase;   // lists handed to the base as they are
  uint32_t lost;     // lost chunks for lists with no picture to rebuild
  uint32_t failed;   // rebuilds that delivered nothing (a bitstream or size error)
};

extern "C" __attribute__((visibility("default"))) ComponentResult RTPH263PlusRssm_ComponentDispatch(
    ComponentParameters* p, void* storage);
