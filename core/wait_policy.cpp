/*
 * Fills a wait record with the time to hold back the start of playback, either a fixed wait or a
 * shorter or longer instant-on wait. ChooseWaitPolicy writes the fixed wait first, then reads the
 * instant-on preference and the connection speed, and rewrites the record if both allow it; debug
 * preferences can override the outcome. The speed comes from the user's chosen value, a modem
 * probe or the bandwidth cache, and the same lookup serves the preference getter. Slider and speed
 * must be in the record before instant-on times are derived from it. Records are reference counted
 * and start with one reference.
 */
#include "core/wait_policy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "core/bandwidth_cache.h"
#include "core/component_frame.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "inet/net_status.h"

// Also the name looked up in the bandwidth cache when a caller passes no server.
const char kDefaultProbeServer[] = "localhost";

namespace {

constexpr FourCC kInstantOnPrefType = FCC("inon");
constexpr FourCC kAutoSpeedPrefType = FCC("acsd");
constexpr FourCC kChosenSpeedPrefType = FCC("cspd");

constexpr int32_t kDefaultFixedWaitMs = 3000;
constexpr int32_t kInstantOnBaseWaitMs = 1000;
constexpr int32_t kSecondInstantOnMs = 2000;
constexpr int32_t kInstantOnUiTimeoutMs = 4000;
constexpr int32_t kShortRoundTripMs = 400;
constexpr int32_t kFastServerSpeed = 200000;
constexpr int32_t kSlowConnectionSpeed = 10000;
// Only decides the fast-connection flag. A speed of 10500 is enough for instant-on but does not
// raise that flag.
constexpr int32_t kFastConnectionSpeed = 11200;
constexpr int32_t kDefaultSlider = 50;
// The x10 step saturates from here on.
constexpr int32_t kTimesTenLimit = 0x0CCCCCCC;

constexpr LMSErr kErrProbeUnknown = -2;

// Clamps instead of wrapping: a bandwidth of 30000000 times 100 becomes 2147483647.
int32_t Saturate(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The data of a stored preference's root atom of its own type (id 1, else
// the first), up to maxSize bytes. The host's error, or -5402 when the
// container holds no such atom.
LMSErr ReadStoredPreference(FourCC type, void* buffer, int32_t maxSize, int32_t* outSize) {
  *outSize = 0;
  int32_t size = 0;
  if (ReadPreferenceRecord(type, buffer, maxSize, &size)) {
    *outSize = size;
    return kErrNone;
  }
  HostAtomContainer c = nullptr;
  // Reads the preference a second time only to learn why the first read failed, since
  // ReadPreferenceRecord answers just yes or no.
  LMSErr err = HostGetPreference(type, &c);
  if (c != nullptr) HostDisposeAtomContainer(c);
  return err != kErrNone ? err : LMSErr(kErrStreamBadData);
}

// 'inon' from the shared preference container (where LMSSetInstantOnPrefs
// stores it), else from the preference store. False when neither has it
// with its full 8 bytes.
bool ReadInstantOnRecord(LMSInstantOnPrefs* out) {
  HostAtomContainer c = nullptr;
  bool found = false;
  if (HostPrefsOpenContainer(&c) == kErrNone && c != nullptr) {
    // The data pointer leads into the container, so it stays locked until the bytes have been
    // copied out.
    HostAtomLockContainer(c);
    const HostAtom atom = HostAtomFindChildByIndex(c, kHostAtomRoot, kInstantOnPrefType, 1, nullptr);
    int32_t size = 0;
    Ptr data = nullptr;
    if (atom != 0 && HostAtomGetDataPointer(c, atom, &size, &data) == kErrNone && data != nullptr &&
        size >= int32_t(sizeof *out)) {
      std::memcpy(out, data, sizeof *out);
      found = true;
    }
    HostAtomUnlockContainer(c);
    HostPrefsCloseContainer(c, 0);
  }
  if (found) return true;
  LMSInstantOnPrefs stored{};
  int32_t size = 0;
  // Read into a local first, so a record that is too short never reaches the caller's copy and its
  // defaults stay whole.
  if (ReadPreferenceRecord(kInstantOnPrefType, &stored, sizeof stored, &size) && size >= int32_t(sizeof stored)) {
    *out = stored;
    return true;
  }
  return false;
}

// ReadInstantOnRecord writes its out only when it finds a full record.
LMSInstantOnPrefs ReadInstantOnOrDefaults() {
  LMSInstantOnPrefs p{kInstantOnEnabled, kDefaultSlider};
  ReadInstantOnRecord(&p);
  return p;
}

// Asks the network status component about the connection: 0 and whether
// it is a modem, or -2 when the state is unknown or offline (or the
// component cannot be had: its error).
LMSErr ProbeConnectionIsModem(const char* server, bool* outModem) {
  *outModem = false;
  ComponentInstance ci = 0;
  LMSErr err = HostOpenDefaultComponent(kNetStatusType, kNetStatusSubType, &ci);
  if (err != kErrNone || ci == 0) return err != kErrNone ? err : LMSErr(kErrCantOpenComponent);
  NetStatusInfo info{};
  info.reserved = 0;
  info.server = server;
  // Preset to the pessimistic answer, like connected = -1, so a component that succeeds without
  // filling anything in counts as unknown.
  info.flags = kNetStatusNotConnected;
  int32_t connected = -1;
  const ComponentResult r = NetStatusGetConnectedState(ci, &connected, &info);
  HostCloseComponent(ci);
  if (r != 0) return LMSErr(r);
  if (connected != 1 || (info.flags & kNetStatusNotConnected) != 0) return kErrProbeUnknown;
  *outModem = (info.flags & kNetStatusModem) != 0;
  return kErrNone;
}

// Must run after the regular times are set, as each key found replaces or scales them.
void ApplyInstantOnDebugKeys(WaitTimeRecord* r) {
  int32_t v = 0;
  if (GetIntegerPref("lms_ui_timeout", &v)) r->uiTimeoutMs = v;
  // The factor is in tenths and acts on a timeout the key above may have replaced: 4000 with
  // factor 15 gives 400 * 15 = 6000. Dividing first drops the last digit of the timeout.
  if (GetIntegerPref("lms_ui_timeout_factor", &v)) r->uiTimeoutMs = Saturate(int64_t(r->uiTimeoutMs / 10) * v);
  if (GetIntegerPref("lms_wait_time", &v)) r->waitMs = v;
  if (GetIntegerPref("lms_media_duration", &v)) r->mediaDurationMs = v;
}

// The instant-on wait and media duration from speed and slider.
void ChooseInstantOnTimes(WaitTimeRecord* r) {
  r->waitMs = kInstantOnBaseWaitMs;
  // A slider of -1 or an unknown speed keeps the 1000 ms base wait and leaves the media duration
  // untouched.
  if (r->slider < 0 || r->connectionSpeed == 0) return;
  const int32_t s = r->slider;
  if (r->connectionSpeed > kFastServerSpeed) {
    // At speed 300000 a slider of 50 gives 500 ms for both wait and media duration.
    r->waitMs = s < 33 ? 200 : s < 66 ? 500 : 1000;
    r->mediaDurationMs = r->waitMs;
  } else if (s < 33) {
    // The one case where the two differ: at speed 50000 a slider of 20 waits 300 ms for 500 ms of
    // media, while 70 gives 2000 for both.
    r->waitMs = 300;
    r->mediaDurationMs = 500;
  } else {
    r->waitMs = r->mediaDurationMs = s < 66 ? 1000 : 2000;
  }
}

}  // namespace

LMSErr WaitTimeRecord_New(WaitTimeRecord** outRecord) {
  if (outRecord == nullptr) return kErrParam;
  *outRecord = nullptr;
  LMSErr err = kErrNone;
  auto* r = reinterpret_cast<WaitTimeRecord*>(LMSNewPtr(sizeof(WaitTimeRecord), kLMSAllocClear, &err));
  if (r == nullptr) return err != kErrNone ? err : LMSErr(kErrMemFull);
  r->one = 1;
  r->refCount = 1;
  r->kind = kWaitKindAuto;
  // Marks the slider as not set, which the cleared memory could not do because 0 is a real
  // position. The caller owns the one reference.
  r->slider = -1;
  *outRecord = r;
  return kErrNone;
}

uint32_t WaitTimeRecord_Retain(WaitTimeRecord* record) {
  if (record == nullptr) return 0;
  return std::atomic_ref<uint32_t>(record->refCount).fetch_add(1) + 1;
}

uint32_t WaitTimeRecord_Release(WaitTimeRecord* record) {
  if (record == nullptr) return 0;
  std::atomic_ref<uint32_t> count(record->refCount);
  uint32_t now = count.load();
  // A plain decrement could wrap below 0, so the count is swapped only while it is positive. A
  // failed swap reloads now, and after the loop it holds the count before this release.
  while (now > 0 && !count.compare_exchange_weak(now, now - 1)) {
  }
  if (now == 0) return 0;  // already at 0: nothing to drop
  if (now == 1) {
    LMSDisposePtr(reinterpret_cast<Ptr>(record));
    return 0;
  }
  return now - 1;
}

LMSErr InitWaitTimeRecord(WaitTimeRecord* record, int32_t waitMs, FourCC reason) {
  if (record == nullptr) return kErrParam;
  record->kind = kWaitKindWall;
  record->waitMs = waitMs >= 1 ? waitMs : kDefaultFixedWaitMs;
  record->uiTimeoutMs = 0;
  int32_t v = 0;
  // The debug key is taken as it stands, even below 1, unlike the argument above.
  if (GetIntegerPref("lms_wait_time", &v)) record->waitMs = v;
  record->reason = reason;
  return kErrNone;
}

LMSErr InitInstantOnRecord(WaitTimeRecord* record, int32_t waitMs) {
  if (record == nullptr) return kErrParam;
  record->kind = kWaitKindInstantOn;
  if (waitMs >= 1) {
    record->waitMs = waitMs;
  } else {
    // Needs slider and connectionSpeed set beforehand. An explicit wait skips this and leaves the
    // media duration as it was.
    ChooseInstantOnTimes(record);
  }
  record->secondInstantOnMs = kSecondInstantOnMs;
  record->uiTimeoutMs = kInstantOnUiTimeoutMs;
  ApplyInstantOnDebugKeys(record);
  return kErrNone;
}

bool IsRoundTripTimeShort(const WaitTimeRecord* record) {
  // A record fresh from WaitTimeRecord_New has a round trip of 0 and so counts as short.
  return record != nullptr && record->roundTripMs < kShortRoundTripMs;
}

bool ChooseWaitPolicy(WaitTimeRecord* record, uint32_t flags) {
  // The too-slow mark is lasting: once a record carries it, later calls leave the record
  // unchanged. The decision is found in the record, not in the return value.
  if (record == nullptr || (record->flags & kWaitFlagTooSlow) != 0) return false;
  // Puts a complete fixed wait in place first, so the paths below that refuse instant-on have only
  // a reason to add.
  InitWaitTimeRecord(record, 0, kWaitReasonNone);
  FourCC reason = kWaitReasonNone;
  bool instantOn = false;

  const LMSInstantOnPrefs prefs = ReadInstantOnOrDefaults();
  record->slider = prefs.slider;
  int32_t speed = 0;
  const LMSErr speedErr = GetConnectionSpeed(nullptr, &speed, 0);
  // The record keeps 0 after a failed read; the decision uses the estimate.
  record->connectionSpeed = speedErr == kErrNone ? speed : 0;
  if ((prefs.flags & kInstantOnEnabled) == 0) {
    reason = kWaitReasonPref;
  } else if ((flags & kWaitPolicyAnySpeed) == 0 && speed < kSlowConnectionSpeed) {
    record->flags |= kWaitFlagTooSlow;
    reason = kWaitReasonSlow;
  } else {
    instantOn = true;
  }

  uint8_t key = 0;
  if (GetBooleanPref("lms_instant_on", &key)) {
    // The debug key beats both the preference and the speed test, in either direction.
    instantOn = key != 0;
    if (!instantOn) reason = kWaitReasonDebugKey;
  }
  // Wins over everything decided above; the wait set at the start stays and only the reason
  // changes.
  if (GetBooleanPrefOrFalse("lms_fixed_wait_time")) {
    record->reason = kWaitReasonDebugKey;
  } else if (instantOn) {
    InitInstantOnRecord(record, 0);
  } else {
    record->reason = reason;
  }
  return false;
}

// Fills outSpeed even when it returns an error, so callers can go on with the default speed. The
// error tells only how reading the automatic-speed preference went.
LMSErr GetConnectionSpeed(const char* server, int32_t* outSpeed, uint32_t flags) {
  if (outSpeed == nullptr) return kErrParam;
  int32_t speed = kDefaultConnectionSpeed;
  uint8_t acsd[4] = {1, 0, 0, 0};
  int32_t acsdSize = 0;
  const LMSErr err = ReadStoredPreference(kAutoSpeedPrefType, acsd, sizeof acsd, &acsdSize);
  if (err == kErrNone) {
    // An empty record counts as automatic. A failed read never gets here, so it yields the default
    // speed without any estimate.
    const bool automatic = acsdSize < 1 || acsd[0] != 0;
    if (!automatic) {
      int32_t chosen = 0;
      int32_t size = 0;
      // A missing or short value leaves the default speed in place.
      if (ReadPreferenceRecord(kChosenSpeedPrefType, &chosen, sizeof chosen, &size) && size >= 4) speed = chosen;
    } else if ((flags & kSpeedNoEstimate) == 0) {
      const char* name = server != nullptr ? server : kDefaultProbeServer;
      bool modem = false;
      // The probe runs only on request. If it fails or finds no modem, the cached bandwidth is
      // used instead.
      if ((flags & kSpeedProbeConnection) != 0 && ProbeConnectionIsModem(name, &modem) == kErrNone && modem) {
        speed = kModemConnectionSpeed;
      } else {
        int32_t bandwidth = 0;
        if (LMSBandwidthCache_Lookup(name, &bandwidth) == kErrNone && bandwidth > 0)
          speed = Saturate(int64_t(bandwidth) * 100);
      }
    }
  }
  // Applied last, whatever the source: 28000 becomes 280000, and from 214748364 on the result is
  // the 32-bit maximum.
  if ((flags & kSpeedTimesTen) != 0)
    speed = speed >= kTimesTenLimit ? std::numeric_limits<int32_t>::max() : Saturate(int64_t(speed) * 10);
  *outSpeed = speed;
  return err;
}

LMSErr LMSGetInstantOnPrefs(LMSInstantOnPrefs* prefs, uint32_t unused) {
  (void)unused;
  if (prefs == nullptr) return kErrParam;
  *prefs = ReadInstantOnOrDefaults();
  int32_t speed = 0;
  const LMSErr err = GetConnectionSpeed(nullptr, &speed, 0);
  // The fast flag is worked out afresh from the current speed on each call, so a stored bit has no
  // say. The preferences are filled in even when the speed lookup returns an error.
  prefs->flags &= ~kInstantOnFastConnection;
  if (speed >= kFastConnectionSpeed) prefs->flags |= kInstantOnFastConnection;
  return err;
}

LMSErr LMSSetInstantOnPrefs(const LMSInstantOnPrefs* prefs) {
  if (prefs == nullptr) return kErrParam;
  LMSInstantOnPrefs stored = *prefs;
  // Drops the derived flag so that only the user's own settings are stored.
  stored.flags &= ~kInstantOnFastConnection;
  HostAtomContainer c = nullptr;
  if (HostPrefsOpenContainer(&c) != kErrNone || c == nullptr) return kErrStreamState;
  LMSErr err = kErrNone;
  const HostAtom atom = HostAtomFindChildByIndex(c, kHostAtomRoot, kInstantOnPrefType, 1, nullptr);
  if (atom != 0) {
    err = HostAtomSetData(c, atom, sizeof stored, &stored);
  } else {
    err = HostAtomInsertChild(c, kHostAtomRoot, kInstantOnPrefType, 0, 0, sizeof stored, &stored, nullptr);
  }
  // The container is closed on both outcomes, with 1 passed only after a successful write. A write
  // error takes precedence over a closing error.
  const LMSErr closeErr = HostPrefsCloseContainer(c, err == kErrNone ? 1 : 0);
  return err != kErrNone ? err : closeErr;
}
