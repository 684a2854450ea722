// The streaming library's own result codes. Results are 16-bit signed
// codes, 0 for success; the library's own start at -5400, besides the two
// its binding to the host answers. The host's codes (-50, -108, the
// component manager's) are the host's (host_types.h, which includes this
// header, so either include gives both).
#pragma once

#include <cstdint>

using LMSErr = int16_t;  // 16-bit result, 0 = success

constexpr LMSErr kErrStreamUnsupported = -5400;     // a request or key the component does not support
constexpr LMSErr kErrStreamState = -5401;           // the wrong state, or a missing object
constexpr LMSErr kErrStreamBadData = -5402;         // bad or oversized data
constexpr LMSErr kErrStreamNoComponent = -5403;     // no component for the data
constexpr LMSErr kErrStreamNotImplemented = -5405;  // not implemented

// Binding to the host library (core/host_binding).
constexpr LMSErr kErrHostEntryMissing = -2094;  // an entry point of a library is missing
constexpr LMSErr kErrHostNotBound = -2095;      // the host library could not be loaded yet
