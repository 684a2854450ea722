// Statistics writing shared by the TCP and UDP components: each statistic
// goes through LMSStatWriteEntry, its name (when the request's flags ask
// for names) taken from the component's string list of the module.
#pragma once

#include <cstdint>

#include "net/net_records.h"

// Writes one statistic; nameIndex is the item of string list listID.
LMSErr NetWriteStat(const NetStatRequest& q, int16_t listID, FourCC tag, const void* value, int32_t size,
                    FourCC format, FourCC units, int16_t nameIndex);

// Writes the rate statistics (total, in, out: name items 1, 2, 3) from
// the two meters' bytes per second. True when key is one of them, with
// the writer's result in *result.
bool NetWriteRateStat(const NetStatRequest& q, int16_t listID, FourCC key, uint64_t inBytesPerSecond,
                      uint64_t outBytesPerSecond, LMSErr* result);
