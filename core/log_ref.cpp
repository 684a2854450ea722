#include "core/log_ref.h"

#include <cstdarg>
#include <cstdio>

#include "core/log_redact.h"
#include "core/logs.h"

bool LogRef_IsActive(const LogRef* ref) { return ref != nullptr && ref->tag == kLogRefTag && ref->log != nullptr; }

LMSErr LogRef_WriteRow(const LogRef* ref, const char* text, size_t length) {
  if (!LogRef_IsActive(ref)) return kErrNone;
  if (text == nullptr && length > 0) return kErrParam;
  return LMSLogRedactedBytes(ref->log, text != nullptr ? text : "", length, 0);
}

LMSErr LogRef_Printf(const LogRef* ref, const char* format, ...) {
  if (!LogRef_IsActive(ref)) return kErrNone;
  if (format == nullptr) return kErrParam;
  char buffer[kLMSLogPrintfBuffer];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return kErrParam;
  const size_t length = size_t(n) < kLMSLogPrintfMax ? size_t(n) : kLMSLogPrintfMax;
  return LogRef_WriteRow(ref, buffer, length);
}
