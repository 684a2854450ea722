// The QCELP reassembler 'rtpr'/'Qclp' (see qcelp_reassembler.cpp).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"
#include "rtp/reassemblers/qcelp_payload.h"

constexpr FourCC kQcelpRssmSubType = FCC("Qclp");
constexpr ComponentResult kQcelpRssmVersion = 0x10009;
constexpr uint32_t kQcelpDefaultTimeScale = 8000;

// Private info key: a QcelpStreamCounters record.
constexpr uint32_t kQcelpRssmInfoCounters = FCC("rsqc");
