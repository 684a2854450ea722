// Log references: how a log is handed from whoever made it (a
// presentation's packet log, an RTSP session's connection log) to the
// components below, which write rows into it.
//
// A receiver writes only while the tag is 'strt' and the log is set, and
// never releases the log: its maker owns it. Receivers keep their own copy
// of the reference with their stream id in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

struct LMSLogRecord;

constexpr FourCC kLogRefTag = FCC("strt");
constexpr FourCC kLogKindFull = FCC("stfl");         // packet log, every packet
constexpr FourCC kLogKindAbbreviated = FCC("stab");  // packet log, abbreviated
constexpr FourCC kLogKindConnection = FCC("all ");   // RTSP connection log
constexpr uint32_t kLogRefOn = 0x80000000u;          // logging is on; pass the reference on

struct LogRef {
  FourCC tag;          // 'strt' while in use
  LMSLogRecord* log;   // owned by the maker
  FourCC kind;
  uint32_t flags;
  uint64_t startTime;  // microseconds, when logging was set up
  uint32_t streamId;   // 0 in the maker's copy
};
// The size compared wherever a reference is checked by size.
constexpr size_t kLogRefSize = sizeof(LogRef);

// Whether rows may be written through the reference.
bool LogRef_IsActive(const LogRef* ref);

// One row (an entry of the log, with the log's line end), with credentials
// redacted; nothing and 0 when the reference is not active.
LMSErr LogRef_WriteRow(const LogRef* ref, const char* text, size_t length);
LMSErr LogRef_Printf(const LogRef* ref, const char* format, ...) __attribute__((format(printf, 2, 3)));
