// How long a streamed presentation waits for data before it plays: a fixed
// wait ('wall') or, with instant-on, a shorter time chosen from the
// connection speed and the user's instant-on slider. The record carries the
// decision from the media handler and the presentation to the RTSP session
// and the conductors. Also here: the instant-on preferences and the
// connection-speed estimate.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr FourCC kWaitKindAuto = FCC("auto");
constexpr FourCC kWaitKindWall = FCC("wall");
constexpr FourCC kWaitKindInstantOn = FCC("inst");

constexpr FourCC kWaitReasonNone = FCC("none");
constexpr FourCC kWaitReasonPref = FCC("pref");        // instant-on switched off by the user
constexpr FourCC kWaitReasonSlow = FCC("cspd");        // connection too slow
constexpr FourCC kWaitReasonDebugKey = FCC("mkey");    // a debug key decided

// Record flags.
constexpr uint32_t kWaitFlagTooSlow = 1u << 30;  // never chosen again

// Reference-counted; made by WaitTimeRecord_New, shared with Retain.
struct WaitTimeRecord {
  uint32_t one;  // always 1
  uint32_t flags;
  uint32_t refCount;
  FourCC kind;
  int32_t waitMs;
  int32_t mediaDurationMs;  // instant-on: media to have before starting
  int32_t uiTimeoutMs;
  int32_t secondInstantOnMs;
  int32_t roundTripMs;      // 0 until a SETUP reply's value is stored
  int32_t connectionSpeed;  // as GetConnectionSpeed answers it; 0 unknown
  int32_t slider;           // -1 until set; 0..100 from the preferences
  FourCC reason;
};
static_assert(sizeof(WaitTimeRecord) == 48);

// Instant-on preferences ('inon', 8 bytes).
struct LMSInstantOnPrefs {
  uint32_t flags;  // kInstantOnEnabled, kInstantOnFastConnection
  int32_t slider;
};
static_assert(sizeof(LMSInstantOnPrefs) == 8);
constexpr uint32_t kInstantOnEnabled = 1u << 0;
// Computed on reading, never stored: the connection speed is at least 11200.
constexpr uint32_t kInstantOnFastConnection = 1u << 1;

// Connection speed: units of 10 bits per second.
constexpr int32_t kDefaultConnectionSpeed = 51200;
constexpr int32_t kModemConnectionSpeed = 5600;

// GetConnectionSpeed flags.
constexpr uint32_t kSpeedTimesTen = 1u << 0;
constexpr uint32_t kSpeedNoEstimate = 1u << 1;
constexpr uint32_t kSpeedProbeConnection = 1u << 2;

// ChooseWaitPolicy flags.
constexpr uint32_t kWaitPolicyAnySpeed = 1u << 0;  // do not require a fast connection

// The server the speed estimate names when the caller gives none.
extern const char kDefaultProbeServer[];

// 0 and a new record (kind 'auto', count 1, slider -1), or -108.
LMSErr WaitTimeRecord_New(WaitTimeRecord** outRecord);
// The new count (0 for a null record).
uint32_t WaitTimeRecord_Retain(WaitTimeRecord* record);
// The count left (0 for a null record); the record is freed at 0.
uint32_t WaitTimeRecord_Release(WaitTimeRecord* record);

// A fixed wait: waitMs (3000 when below 1), UI timeout 0; the debug key
// "lms_wait_time" replaces the wait. -50 for a null record.
LMSErr InitWaitTimeRecord(WaitTimeRecord* record, int32_t waitMs, FourCC reason);
// Instant-on: waitMs when at least 1, else chosen from the record's speed
// and slider; then the debug-key overrides. -50 for a null record.
LMSErr InitInstantOnRecord(WaitTimeRecord* record, int32_t waitMs);
// True when the record is given and its round-trip time is below 400 ms.
bool IsRoundTripTimeShort(const WaitTimeRecord* record);
// Fills the record from the preferences, the connection speed and the debug
// keys. A null record or one already found too slow is left alone. Always
// answers false.
bool ChooseWaitPolicy(WaitTimeRecord* record, uint32_t flags);

// The connection-speed estimate towards server (null: the default probe
// server). *outSpeed always receives an answer (51200 by default); the
// result is the error of the preference read, else 0.
LMSErr GetConnectionSpeed(const char* server, int32_t* outSpeed, uint32_t flags);

// 'lmsd' 201: the instant-on preferences (defaults {1, 50}) with the fast
// connection bit computed; the second word is not read. 0 or the error of
// the connection-speed read; -50 for a null record.
LMSErr LMSGetInstantOnPrefs(LMSInstantOnPrefs* prefs, uint32_t unused);
// 'lmsd' 202: stores the preferences (fast connection bit cleared) in the
// shared preference container and saves; -5401 when the container cannot
// be had, -50 for a null record.
LMSErr LMSSetInstantOnPrefs(const LMSInstantOnPrefs* prefs);
