// Wait-time policy, instant-on preferences and the connection-speed
// estimate, against the bound host: preferences and debug keys in a fresh
// stand-in root per test, the bandwidth cache's file there, and the network
// status component answering from the Windows stand-in's connected state.
#include "core/wait_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/bandwidth_cache.h"
#include "core/host_calls.h"
#include "core/prefs.h"
#include "inet/net_status.h"
#include "platform/wininet/wininet.h"
#include "tests/support/host_env.h"

namespace {

// Replaces the machine's real network interfaces with one fixed address, the same one
// SetCachedBandwidth stores its entries under, so lookups do not depend on where the test runs. A
// capacity of 0 yields a count of 0 and writes nothing.
LMSErr OneInterface(LMSBandwidthInterface* out, size_t capacity, size_t* count) {
  *count = 0;
  if (capacity > 0) out[(*count)++] = {1, 0x0A000005u, 0xFFFFFF00u};  // 10.0.0.5/24
  return 0;
}

// The cache, its interface source, the registered components and the connected state all live
// outside the fixture, so SetUp and TearDown both put them into a known state.
class WaitPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    ComponentDescription d{kNetStatusType, kNetStatusSubType, FCC("nrwl"), 0, 0};
    // The only component registered after the clean-out, so a connection probe is answered by this
    // one or by none.
    ASSERT_NE(host_->RegisterComponent(&d, &NetStatus_ComponentDispatch, "Network status", 0x10007), 0u);
    // The cache is released before its interface source changes, here and in TearDown, so nothing
    // built on the earlier source stays in use.
    LMSBandwidthCache_Release();
    LMSBandwidthCache_SetInterfaceSource(OneInterface);
    LMSWin_SetConnectedState(INTERNET_CONNECTION_LAN, TRUE);
  }
  void TearDown() override {
    LMSBandwidthCache_Release();
    LMSBandwidthCache_SetInterfaceSource(nullptr);
    LMSWin_SetConnectedState(INTERNET_CONNECTION_LAN, TRUE);
    host_->UnregisterAll();
  }

  // Automatic speed detection on or off ('acsd'), and the user's speed.
  void SetAutoDetect(bool on) {
    // A four-byte record of which only the first byte varies. Leaving the record out is a third
    // state: the speed read then fails.
    const uint8_t acsd[4] = {uint8_t(on ? 1 : 0), 0, 0, 0};
    ASSERT_EQ(WritePreferenceRecord(FCC("acsd"), acsd, sizeof acsd), 0);
  }
  // The speed is stored as a bare 32-bit integer. It counts only when automatic detection is off.
  void SetChosenSpeed(int32_t speed) { ASSERT_EQ(WritePreferenceRecord(FCC("cspd"), &speed, sizeof speed), 0); }
  // The speed estimate comes out as 100 times the value stored here: 1000 kbps is read back as
  // 100000, and 3000 as 300000.
  void SetCachedBandwidth(const char* server, int32_t kbps) {
    ASSERT_EQ(LMSBandwidthCache_Store(server, "10.0.0.5", kbps), 0);
  }
  // The tables pass null for a key that is not set, which also removes the value left by an
  // earlier row.
  void Key(const char* key, const char* value) { host_->SetDebugKey(key, value); }

  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
};

// Owns one reference to a new record and gives it up at the end of the scope, so each pass through
// a table starts with a fresh record even when an expectation fails.
struct RecordPtr {
  WaitTimeRecord* r = nullptr;
  RecordPtr() { EXPECT_EQ(WaitTimeRecord_New(&r), 0); }
  ~RecordPtr() { WaitTimeRecord_Release(r); }
  WaitTimeRecord* operator->() const { return r; }
};

// Runs the whole choice from stored preferences, cached bandwidth and debug keys to a filled
// record. The kind is either instant-on, with waits taken from speed and slider, or wall, with a
// fixed wait of 3000.
TEST_F(WaitPolicy, ChooseWaitPolicyFromPreferencesSpeedAndKeys) {
  struct Row {
    const char* name;
    // An empty optional means that the preference is not written at all, which differs from
    // writing its default.
    std::optional<LMSInstantOnPrefs> inon;
    std::optional<bool> autoDetect;  // no 'acsd': the speed read fails
    std::optional<int32_t> chosenSpeed;
    int32_t cachedKbps;  // towards the default probe server; 0 none
    const char* instantOnKey;
    const char* fixedWaitKey;
    uint32_t flags;
    // expected
    FourCC kind, reason;
    bool tooSlow;
    // The expected speed and slider are the inputs the choice recorded, so a wrong wait can be
    // told apart from a wrong speed or slider.
    int32_t wait, media, ui, speed, slider;
  };
  // Speed picks the scale and the slider the step on it. At 300000, sliders 10, 33 and 66 give
  // 200, 500 and 1000 ms; 200000 still counts as ordinary, so slider 10 gives a wait of 300 and a
  // media duration of 500. With no cached bandwidth the speed is 51200. When the speed read fails,
  // the recorded speed stays 0 and only the base wait of 1000 is set, with no media duration.
  const Row rows[] = {
      {"defaults at 51200", {}, true, {}, 0, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 1000, 4000, 51200, 50},
      {"fast server, low slider", LMSInstantOnPrefs{1, 10}, true, {}, 3000, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 200, 200, 4000, 300000, 10},
      {"fast server, middle slider", LMSInstantOnPrefs{1, 33}, true, {}, 3000, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 500, 500, 4000, 300000, 33},
      {"fast server, high slider", LMSInstantOnPrefs{1, 66}, true, {}, 3000, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 1000, 4000, 300000, 66},
      {"exactly 200000 is not fast", LMSInstantOnPrefs{1, 10}, true, {}, 2000, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 300, 500, 4000, 200000, 10},
      {"ordinary speed, high slider", LMSInstantOnPrefs{1, 100}, true, {}, 0, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 2000, 2000, 4000, 51200, 100},
      {"modem speed is too slow", LMSInstantOnPrefs{1, 50}, false, 5600, 0, nullptr, nullptr, 0,
       kWaitKindWall, kWaitReasonSlow, true, 3000, 0, 0, 5600, 50},
      {"10000 is fast enough", LMSInstantOnPrefs{1, 50}, false, 10000, 0, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 1000, 4000, 10000, 50},
      {"slow but any speed allowed", LMSInstantOnPrefs{1, 50}, false, 5600, 0, nullptr, nullptr, kWaitPolicyAnySpeed,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 1000, 4000, 5600, 50},
      {"instant-on switched off", LMSInstantOnPrefs{0, 50}, true, {}, 0, nullptr, nullptr, 0,
       kWaitKindWall, kWaitReasonPref, false, 3000, 0, 0, 51200, 50},
      {"failed speed read still chooses instant-on", {}, {}, {}, 0, nullptr, nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 0, 4000, 0, 50},
      {"fixed-wait key overrides", LMSInstantOnPrefs{1, 10}, true, {}, 3000, nullptr, "1", 0,
       kWaitKindWall, kWaitReasonDebugKey, false, 3000, 0, 0, 300000, 10},
      {"fixed-wait key false is ignored", {}, true, {}, 0, nullptr, "0", 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 1000, 4000, 51200, 50},
      {"instant-on key false", {}, true, {}, 0, "0", nullptr, 0,
       kWaitKindWall, kWaitReasonDebugKey, false, 3000, 0, 0, 51200, 50},
      {"instant-on key true beats the preference", LMSInstantOnPrefs{0, 50}, true, {}, 0, "1", nullptr, 0,
       kWaitKindInstantOn, kWaitReasonNone, false, 1000, 1000, 4000, 51200, 50},
      {"instant-on key true on a slow line keeps the slow mark", LMSInstantOnPrefs{1, 50}, false, 5600, 0, "1",
       nullptr, 0, kWaitKindInstantOn, kWaitReasonNone, true, 1000, 1000, 4000, 5600, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Preferences, cache and keys outlast a row, so all are reset before the row's own values are
    // written.
    host_->ClearPreferences();
    LMSBandwidthCache_Clear();
    Key("lms_instant_on", row.instantOnKey);
    Key("lms_fixed_wait_time", row.fixedWaitKey);
    if (row.inon) {
      ASSERT_EQ(LMSSetInstantOnPrefs(&*row.inon), 0);
    }
    if (row.autoDetect) SetAutoDetect(*row.autoDetect);
    if (row.chosenSpeed) SetChosenSpeed(*row.chosenSpeed);
    if (row.cachedKbps) SetCachedBandwidth(kDefaultProbeServer, row.cachedKbps);

    RecordPtr rec;
    // False is expected for every row, whichever kind is chosen; the outcome is read from the
    // record.
    EXPECT_FALSE(ChooseWaitPolicy(rec.r, row.flags));
    EXPECT_EQ(rec->one, 1u);
    EXPECT_EQ(rec->refCount, 1u);
    EXPECT_EQ(rec->kind, row.kind);
    EXPECT_EQ(rec->reason, row.reason);
    // The mark is separate from the kind. A slow line normally gives both the mark and a fixed
    // wait, a true instant-on key keeps the mark but changes the kind, and the any-speed flag
    // prevents the mark.
    EXPECT_EQ((rec->flags & kWaitFlagTooSlow) != 0, row.tooSlow);
    EXPECT_EQ(rec->waitMs, row.wait);
    EXPECT_EQ(rec->mediaDurationMs, row.media);
    EXPECT_EQ(rec->uiTimeoutMs, row.ui);
    EXPECT_EQ(rec->connectionSpeed, row.speed);
    EXPECT_EQ(rec->slider, row.slider);
    EXPECT_EQ(rec->secondInstantOnMs, row.kind == kWaitKindInstantOn ? 2000 : 0);
  }
}

// The too-slow mark is sticky: once a record carries it, a later choice leaves the whole record
// alone, even with a faster line and the any-speed flag.
TEST_F(WaitPolicy, ARecordFoundTooSlowIsNotChosenAgain) {
  SetAutoDetect(false);
  SetChosenSpeed(5600);
  RecordPtr rec;
  ChooseWaitPolicy(rec.r, 0);
  ASSERT_NE(rec->flags & kWaitFlagTooSlow, 0u);
  SetChosenSpeed(500000);  // now fast; the mark still holds
  // No choice produces 1234, so any recalculation would overwrite it and show up in the byte
  // comparison.
  rec->waitMs = 1234;
  const WaitTimeRecord before = *rec.r;
  EXPECT_FALSE(ChooseWaitPolicy(rec.r, kWaitPolicyAnySpeed));
  EXPECT_EQ(std::memcmp(&before, rec.r, sizeof before), 0);
  // A null record is tolerated and gives the same answer.
  EXPECT_FALSE(ChooseWaitPolicy(nullptr, 0));
}

TEST_F(WaitPolicy, ShortInstantOnPreferenceReadsAsDefaults) {
  SetAutoDetect(true);
  // If the four bytes were accepted as flags, instant-on would read as switched off. The defaults
  // expected below have it on, which shows that the short record is rejected as a whole.
  const uint32_t tooShort = 0;  // instant-on off, but only 4 bytes
  ASSERT_EQ(WritePreferenceRecord(FCC("inon"), &tooShort, sizeof tooShort), 0);
  LMSInstantOnPrefs p{};
  EXPECT_EQ(LMSGetInstantOnPrefs(&p, 0), 0);
  // The fast-connection bit is worked out at read time. Detection is on with nothing cached, so
  // the speed is 51200, above the limit of 11200.
  EXPECT_EQ(p.flags, kInstantOnEnabled | kInstantOnFastConnection);
  EXPECT_EQ(p.slider, 50);
  // A full record in the preference store is read when the shared
  // container has none.
  const LMSInstantOnPrefs stored{0, 20};
  ASSERT_EQ(WritePreferenceRecord(FCC("inon"), &stored, sizeof stored), 0);
  EXPECT_EQ(LMSGetInstantOnPrefs(&p, 0), 0);
  // The stored flags were 0, so instant-on is off, yet the computed bit is still added on reading.
  EXPECT_EQ(p.flags, kInstantOnFastConnection);
  EXPECT_EQ(p.slider, 20);
}

// Writes a record through the setter, inspects the raw bytes in the shared container, then reads
// it back at two speeds. The fast-connection bit must not reach the store, because it depends on
// the speed at the time of reading.
TEST_F(WaitPolicy, InstantOnPreferencesStoreWithoutTheComputedBit) {
  EXPECT_EQ(LMSGetInstantOnPrefs(nullptr, 0), kErrParam);
  EXPECT_EQ(LMSSetInstantOnPrefs(nullptr), kErrParam);
  // Counted relative to the current value, since the test needs only the one save that the first
  // store causes.
  const int32_t saves = host_->SharedPrefsSaveCount();
  const LMSInstantOnPrefs in{kInstantOnEnabled | kInstantOnFastConnection, 70};
  ASSERT_EQ(LMSSetInstantOnPrefs(&in), 0);
  EXPECT_EQ(host_->SharedPrefsSaveCount(), saves + 1);
  ASSERT_EQ(LMSSetInstantOnPrefs(&in), 0);  // replaces, does not add a second atom

  HostAtomContainer c = nullptr;
  ASSERT_EQ(HostPrefsOpenContainer(&c), 0);
  EXPECT_EQ(HostAtomCountChildrenOfType(c, kHostAtomRoot, FCC("inon")), 1);
  LMSInstantOnPrefs raw{};
  int32_t size = 0;
  // Reads the atom directly, because the getter would add the computed bit again and hide whether
  // it had been stored.
  const HostAtom atom = HostAtomFindChildByIndex(c, kHostAtomRoot, FCC("inon"), 1, nullptr);
  EXPECT_EQ(HostAtomCopyData(c, atom, sizeof raw, &raw, &size), 0);
  EXPECT_EQ(HostPrefsCloseContainer(c, 0), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(raw.flags, kInstantOnEnabled);
  EXPECT_EQ(raw.slider, 70);

  struct Row {
    int32_t chosenSpeed;
    uint32_t flags;
  };
  // The limit is inclusive: 11200 sets the bit and 11199 does not. The slider stored above must
  // come back unchanged in both cases.
  for (const Row& r : {Row{11200, kInstantOnEnabled | kInstantOnFastConnection}, Row{11199, kInstantOnEnabled}}) {
    SCOPED_TRACE(r.chosenSpeed);
    SetAutoDetect(false);
    SetChosenSpeed(r.chosenSpeed);
    LMSInstantOnPrefs out{};
    EXPECT_EQ(LMSGetInstantOnPrefs(&out, 0), 0);
    EXPECT_EQ(out.flags, r.flags);
    EXPECT_EQ(out.slider, 70);
  }
}

// Covers the order in which the sources are consulted. Without the 'acsd' record the read fails;
// with detection off the user's speed is taken; with it on, a requested probe comes first, then
// the cached bandwidth. 51200 is the answer when none of them gives a speed.
TEST_F(WaitPolicy, ConnectionSpeedEstimate) {
  struct Row {
    const char* name;
    std::optional<bool> autoDetect;
    std::optional<int32_t> chosenSpeed;
    int32_t cachedKbps;  // towards "media.example.test"
    DWORD connectionFlags;
    bool online;
    const char* server;
    uint32_t flags;
    int32_t speed;
    // A failed read still fills in a speed, so callers get a usable number together with the
    // error.
    bool failed;
  };
  const char* kServer = "media.example.test";
  // Times ten is limited by its input: 0x0CCCCCCB is 214748363 and gives 2147483630, or
  // 0x7FFFFFEE. One more would give 2147483640, which still fits in 32 bits, but the maximum is
  // expected from there on. The probe settles the answer only for a modem that is online; for a
  // LAN or an offline modem the cache decides, and a cached entry for a domain also serves names
  // below it.
  const Row rows[] = {
      {"no preference", {}, {}, 1000, INTERNET_CONNECTION_LAN, true, "media.example.test", 0, 51200, true},
      {"no preference, x10", {}, {}, 0, INTERNET_CONNECTION_LAN, true, nullptr, kSpeedTimesTen, 512000, true},
      {"user's speed", false, 11200, 1000, INTERNET_CONNECTION_LAN, true, "media.example.test", 0, 11200, false},
      {"user's speed x10", false, 11200, 0, INTERNET_CONNECTION_LAN, true, nullptr, kSpeedTimesTen, 112000, false},
      {"x10 just below the limit", false, 0x0CCCCCCB, 0, INTERNET_CONNECTION_LAN, true, nullptr, kSpeedTimesTen,
       0x7FFFFFEE, false},
      {"x10 saturates", false, 0x0CCCCCCC, 0, INTERNET_CONNECTION_LAN, true, nullptr, kSpeedTimesTen, 0x7FFFFFFF,
       false},
      {"detection off without a speed", false, {}, 1000, INTERNET_CONNECTION_LAN, true, "media.example.test", 0, 51200,
       false},
      {"cached bandwidth", true, {}, 1000, INTERNET_CONNECTION_LAN, true, "media.example.test", 0, 100000, false},
      {"cached bandwidth of a parent domain", true, {}, 1000, INTERNET_CONNECTION_LAN, true, "a.media.example.test", 0,
       100000, false},
      {"huge cached bandwidth saturates", true, {}, 0x7FFFFFFF, INTERNET_CONNECTION_LAN, true, "media.example.test", 0,
       0x7FFFFFFF, false},
      {"default server has no entry", true, {}, 1000, INTERNET_CONNECTION_LAN, true, nullptr, 0, 51200, false},
      {"no estimate", true, {}, 1000, INTERNET_CONNECTION_LAN, true, "media.example.test", kSpeedNoEstimate, 51200,
       false},
      {"probe: modem", true, {}, 1000, INTERNET_CONNECTION_MODEM, true, "media.example.test", kSpeedProbeConnection,
       5600, false},
      {"probe: modem x10", true, {}, 1000, INTERNET_CONNECTION_MODEM, true, "media.example.test",
       kSpeedProbeConnection | kSpeedTimesTen, 56000, false},
      {"probe: LAN goes on to the cache", true, {}, 1000, INTERNET_CONNECTION_LAN, true, "media.example.test",
       kSpeedProbeConnection, 100000, false},
      {"probe: offline goes on to the cache", true, {}, 1000, INTERNET_CONNECTION_MODEM, false, "media.example.test",
       kSpeedProbeConnection, 100000, false},
      {"modem without the probe flag", true, {}, 1000, INTERNET_CONNECTION_MODEM, true, "media.example.test", 0,
       100000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_->ClearPreferences();
    LMSBandwidthCache_Clear();
    if (row.autoDetect) SetAutoDetect(*row.autoDetect);
    if (row.chosenSpeed) SetChosenSpeed(*row.chosenSpeed);
    if (row.cachedKbps) SetCachedBandwidth(kServer, row.cachedKbps);
    LMSWin_SetConnectedState(row.connectionFlags, row.online ? TRUE : FALSE);
    // -1 is not an expected speed, so an output that was not written shows up even in the rows
    // that fail.
    int32_t speed = -1;
    const LMSErr err = GetConnectionSpeed(row.server, &speed, row.flags);
    EXPECT_EQ(err != 0, row.failed) << err;
    EXPECT_EQ(speed, row.speed);
  }
  EXPECT_EQ(host_->OpenInstanceCount(), 0) << "the probe closes the component";
  // The output pointer is required; the server may be null, as several rows show.
  EXPECT_EQ(GetConnectionSpeed(nullptr, nullptr, 0), kErrParam);
}

// The modem state would give 5600 if a component were there to report it. With none registered the
// probe is skipped without an error, and the cached 1000 kbps gives 100000.
TEST_F(WaitPolicy, ProbeWithoutTheComponentFallsBackToTheCache) {
  host_->UnregisterAll();
  SetAutoDetect(true);
  SetCachedBandwidth("media.example.test", 1000);
  LMSWin_SetConnectedState(INTERNET_CONNECTION_MODEM, TRUE);
  int32_t speed = 0;
  EXPECT_EQ(GetConnectionSpeed("media.example.test", &speed, kSpeedProbeConnection), 0);
  EXPECT_EQ(speed, 100000);
}

// An argument of 0 or less selects the default of 3000, any positive one is used as it is, and the
// wait-time key overrides both. The reason is stored as passed.
TEST_F(WaitPolicy, FixedWaitRecord) {
  struct Row {
    int32_t arg;
    const char* key;
    int32_t wait;
  };
  for (const Row& r : {Row{0, nullptr, 3000}, Row{-5, nullptr, 3000}, Row{1, nullptr, 1}, Row{2500, nullptr, 2500},
                       Row{2500, "750", 750}}) {
    SCOPED_TRACE(r.arg);
    Key("lms_wait_time", r.key);
    RecordPtr rec;
    // Set beforehand so that the 0 expected below proves the call clears it; a new record alone
    // might already hold 0.
    rec->uiTimeoutMs = 99;
    EXPECT_EQ(InitWaitTimeRecord(rec.r, r.arg, kWaitReasonPref), 0);
    EXPECT_EQ(rec->kind, kWaitKindWall);
    EXPECT_EQ(rec->waitMs, r.wait);
    EXPECT_EQ(rec->uiTimeoutMs, 0);
    EXPECT_EQ(rec->reason, kWaitReasonPref);
  }
  EXPECT_EQ(InitWaitTimeRecord(nullptr, 0, kWaitReasonNone), kErrParam);
}

// Separates the parts that the debug keys change: the UI timeout with its factor, the wait and the
// media duration. Speed and slider stay fixed, so each difference comes from the row.
TEST_F(WaitPolicy, InstantOnRecordDebugKeysApplyInOrder) {
  struct Row {
    const char* name;
    int32_t arg;
    const char* uiTimeout;
    const char* factor;
    const char* wait;
    const char* media;
    int32_t expectWait, expectMedia, expectUi;
  };
  // The factor counts tenths, and the division comes first: 5005 / 10 is cut to 500, and 500 x 3 =
  // 1500, where multiplying first would give 1501. From the default of 4000, factor 25 gives
  // 10000. Results too large for 32 bits stop at the nearest limit, in either sign.
  const Row rows[] = {
      {"no keys", 0, nullptr, nullptr, nullptr, nullptr, 1000, 1000, 4000},
      {"factor 25", 0, nullptr, "25", nullptr, nullptr, 1000, 1000, 10000},
      {"timeout then factor", 0, "5005", "3", nullptr, nullptr, 1000, 1000, 1500},
      {"factor saturates", 0, nullptr, "2147483647", nullptr, nullptr, 1000, 1000, 0x7FFFFFFF},
      {"negative factor saturates", 0, "2147483647", "-2147483648", nullptr, nullptr, 1000, 1000,
       int32_t(0x80000000)},
      {"wait and media keys", 0, nullptr, nullptr, "777", "888", 777, 888, 4000},
      {"given wait keeps the media duration", 1234, nullptr, nullptr, nullptr, nullptr, 1234, 42, 4000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Key("lms_ui_timeout", r.uiTimeout);
    Key("lms_ui_timeout_factor", r.factor);
    Key("lms_wait_time", r.wait);
    Key("lms_media_duration", r.media);
    RecordPtr rec;
    // Speed and slider must be set before the call, which chooses the wait from them. The media
    // duration of 42 serves as a marker: it survives only when a wait is given as the argument,
    // because nothing is chosen then.
    rec->connectionSpeed = 51200;
    rec->slider = 50;
    rec->mediaDurationMs = 42;
    EXPECT_EQ(InitInstantOnRecord(rec.r, r.arg), 0);
    EXPECT_EQ(rec->kind, kWaitKindInstantOn);
    EXPECT_EQ(rec->waitMs, r.expectWait);
    EXPECT_EQ(rec->mediaDurationMs, r.expectMedia);
    EXPECT_EQ(rec->uiTimeoutMs, r.expectUi);
    EXPECT_EQ(rec->secondInstantOnMs, 2000);
  }
  // Without a slider or a speed only the base wait is chosen.
  Key("lms_ui_timeout", nullptr);
  Key("lms_ui_timeout_factor", nullptr);
  Key("lms_wait_time", nullptr);
  Key("lms_media_duration", nullptr);
  RecordPtr fresh;
  // The slider of a new record is -1, so even this fast speed does not lead to a shorter wait: the
  // base of 1000 stays and the media duration remains 0.
  fresh->connectionSpeed = 300000;
  EXPECT_EQ(InitInstantOnRecord(fresh.r, 0), 0);
  EXPECT_EQ(fresh->waitMs, 1000);
  EXPECT_EQ(fresh->mediaDurationMs, 0);
  EXPECT_EQ(InitInstantOnRecord(nullptr, 0), kErrParam);
}

// A new record starts with one reference, held by whoever made it. Retain and Release return the
// count after the change, and both accept null and answer 0.
TEST_F(WaitPolicy, RecordLifetimeAndRoundTrip) {
  WaitTimeRecord* r = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&r), 0);
  EXPECT_EQ(r->one, 1u);
  EXPECT_EQ(r->flags, 0u);
  EXPECT_EQ(r->refCount, 1u);
  EXPECT_EQ(r->kind, kWaitKindAuto);
  // -1 means that no slider position is known yet; 0 would not do, as it is a number a slider
  // could hold.
  EXPECT_EQ(r->slider, -1);
  EXPECT_EQ(r->roundTripMs, 0);
  EXPECT_EQ(r->connectionSpeed, 0);
  EXPECT_EQ(WaitTimeRecord_Retain(r), 2u);
  EXPECT_EQ(WaitTimeRecord_Release(r), 1u);

  EXPECT_FALSE(IsRoundTripTimeShort(nullptr));
  // The limit is exclusive: 399 ms is short and 400 is not. A new record's round trip of 0 counts
  // as short, while a null record does not.
  for (auto [rtt, shortTime] : {std::pair{0, true}, {399, true}, {400, false}, {5000, false}}) {
    r->roundTripMs = rtt;
    EXPECT_EQ(IsRoundTripTimeShort(r), shortTime) << rtt;
  }
  EXPECT_EQ(WaitTimeRecord_Release(r), 0u);  // freed here; ASan reports any later use
  EXPECT_EQ(WaitTimeRecord_Retain(nullptr), 0u);
  EXPECT_EQ(WaitTimeRecord_Release(nullptr), 0u);
  EXPECT_EQ(WaitTimeRecord_New(nullptr), kErrParam);
}

}  // namespace
