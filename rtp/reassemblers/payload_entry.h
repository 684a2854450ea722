// What a payload reassembler reads of the stream's payload-map entry (the
// 'dynp' atom of its payload number, as the base hands it to Initialize):
// the encoding name, the clock rate and the format parameters, as views
// into the entry that stay valid while the entry lives.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct PayloadEntryView {
  uint32_t clockRate;  // 'tmsc', 0 when absent
  const char* name;    // 'name', no terminating zero (null when absent)
  uint32_t nameLength;
  const char* fmtp;    // 'fmtp', no terminating zero (null when absent)
  uint32_t fmtpLength;
  uint32_t channels;   // 'nchn', 0 when absent
};

// False when the entry has no 'dynp' atom for the payload number.
bool ReadPayloadEntry(HostAtomContainer entry, uint8_t payloadType, PayloadEntryView* out);
