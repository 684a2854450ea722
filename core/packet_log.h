// Packet logs: when the user's preferences ask for one, a presentation
// opens a log at its creation, writes the log's header and hands the
// conductor a log reference (SetInfo 'logi' on stream 0), through which
// the receiving components write one row per packet or event.
//
// Preferences: 'pklg' holds one 32-bit word (bit 0 logging on, bit 1 a
// full rather than an abbreviated log); any other size leaves logging off.
// 'lnfo' holds text copied into the header. The log is "LMS" with a date
// stamp in the log folder.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

struct LMSPresentationRecord;

constexpr FourCC kPacketLogPref = FCC("pklg");
constexpr FourCC kPacketLogInfoPref = FCC("lnfo");
constexpr uint32_t kPacketLogOn = 0x1;
constexpr uint32_t kPacketLogFull = 0x2;
constexpr FourCC kInfoPacketLog = FCC("logi");

// The header's first two entries.
extern const char kPacketLogColumns[];
extern const char kPacketLogZeroRow[];

// Sets up packet logging for a new presentation: 0 when logging is off or
// set up; the log's creation error; or the host's error reading 'lnfo'
// (then the header stops before the 'lnfo' text and the conductor is not
// given the reference). Creation goes on whatever it answers.
LMSErr LMSPresSetUpPacketLog(LMSPresentationRecord* p);

// Releases the packet log when the presentation made it (at disposal).
void LMSPresReleasePacketLog(LMSPresentationRecord* p);
