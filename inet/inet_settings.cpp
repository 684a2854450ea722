/*
 * Starts from the defaults and lets each of two integer keys replace its time-out; zero and
 * negative values are ignored.
 */
#include "inet/inet_settings.h"

#include "core/prefs.h"

LMSInetLimits LMSInetGetLimits() {
  LMSInetLimits limits = kLMSInetDefaultLimits;
  int32_t value = 0;
  if (GetIntegerPref("lms_inet_connect_timeout_ms", &value) && value > 0) limits.connectTimeoutMs = uint32_t(value);
  if (GetIntegerPref("lms_inet_stall_timeout_ms", &value) && value > 0) limits.stallTimeoutMs = uint32_t(value);
  return limits;
}
