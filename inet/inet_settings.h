// The limits of internet downloads, in one place. The time-outs can be
// changed for a run with integer debug keys (tests keep waits short that
// way); the others are fixed.
#pragma once

#include <cstdint>

#include "platform/wininet/wininet.h"

struct LMSInetLimits {
  // One reply head is kept up to this size; a longer one fails the
  // transfer (the internet stand-in's limit).
  uint32_t headerSnapshotBytes;
  // Redirect hops followed before the transfer fails (the stand-in's).
  uint32_t maxRedirects;
  // A connection must be up within this time ("lms_inet_connect_timeout_ms").
  uint32_t connectTimeoutMs;
  // A transfer that receives no byte for this long ends with an error
  // ("lms_inet_stall_timeout_ms"); time the transfer is held back by the
  // rate limiter or by a reader that does not read does not count.
  uint32_t stallTimeoutMs;
  // Credentials dialogs one transfer may answer before it fails with the
  // server's status.
  uint32_t credentialRetries;
  // Steps of a bandwidth-test schedule.
  uint32_t bandwidthTestMaxSteps;
};

constexpr LMSInetLimits kLMSInetDefaultLimits{LMSWIN_INTERNET_MAX_HEADER_BYTES, LMSWIN_INTERNET_MAX_REDIRECTS,
                                              LMSWIN_INTERNET_DEFAULT_CONNECT_TIMEOUT_MS,
                                              LMSWIN_INTERNET_DEFAULT_RECEIVE_TIMEOUT_MS, 3, 64};

// The limits in force: the defaults, with the time-outs of the debug keys
// when they are set above 0.
LMSInetLimits LMSInetGetLimits();
