// The streaming media handler driven as the host drives it (the host's
// player over a movie with one streaming track), with the test conductor
// behind the presentation it creates.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/movie_importers.h"
#include "control/stream_media.h"
#include "core/component_frame.h"
#include "core/presentation.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

// Looks the name up afresh at each use, so nothing is cached across tests. The host library must
// already be in the process, because RTLD_NOLOAD answers null otherwise.
template <class F>
F HostEntry(const char* name) {
  void* lib = dlopen((lmstest::StageDir() + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  F f = lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  if (lib != nullptr) dlclose(lib);
  return f;
}
#define HOST(fn) HostEntry<decltype(&fn)>(#fn)

// The two lists grow together: values[i] and texts[i] come from the same status call.
struct Seen {
  std::vector<uint32_t> values;
  std::vector<std::string> texts;
};

// The refcon is the Seen given in the player's events. The text is copied into a string, so it
// outlives the call, but it must not be null.
LMSErr OnStatus(const char* text, uint32_t value, void* refcon) {
  auto* s = static_cast<Seen*>(refcon);
  s->values.push_back(value);
  s->texts.push_back(text);
  return 0;
}

// Tests build a movie, create a player over it, and then act as the conductor by sending
// notifications by hand. Steps and clock moves are explicit too, so each test decides exactly when
// the handler gets to act.
class StreamMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    // From here time moves only through AdvanceTicks, which makes the reconnection delay exact
    // however slowly the test runs.
    lmstest::Host().SetManualClock(true, 1000000);
    tc::Register();
  }
  void TearDown() override {
    // The player goes before the movie it plays, and the shared host returns to its real clock for
    // later tests.
    if (player_ != nullptr) HOST(LumaroHost_DisposePlayer)(player_);
    if (movie_ != nullptr) HostMovieDispose(movie_);
    lmstest::Host().SetManualClock(false, 0);
  }

  // A movie whose one streaming track names the test conductor.
  void MakeMovie(uint32_t descriptionSize = sizeof(StreamSampleDescription)) {
    movie_ = HostMovieCreateEmpty(0);
    // Track sizes are 16.16 fixed point, so these are 320 by 240.
    track_ = HostMovieAddTrack(movie_, Fixed(320 << 16), Fixed(240 << 16), 0x100);
    const std::string text = "test://stream";
    // The data reference holds the address text itself, and the single sample added below covers
    // all 13 bytes of it.
    Handle ref = MovieImport_NewTextDataRef(text.data(), text.size());
    HostMedia media = HostTrackCreateMedia(track_, kStreamingMediaType, 600, ref, kDataRefTypeHandle);
    StreamSampleDescription d{};
    d.size = 28;
    // The format selects the test conductor registered in SetUp, so no real transport is involved.
    d.format = tc::kSubtype;
    d.dataRefIndex = 1;
    d.one = 1;
    Handle desc = HostHandleFromBytes(&d, descriptionSize);
    ASSERT_EQ(HostMediaAddSampleReference(media, 0, uint32_t(text.size()), kHostIndefiniteDuration, desc, 1, 0,
                                          nullptr),
              0);
    ASSERT_EQ(HostTrackInsertMedia(track_, 0, 0, kHostIndefiniteDuration, 0x10000), 0);
    // Both handles remain this function's to free, and are freed only after the last call that
    // takes them.
    HostFreeHandle(ref);
    HostFreeHandle(desc);
  }

  void Step(int n = 1) {
    for (int i = 0; i < n; ++i) HOST(LumaroHost_PlayerStep)(player_, nullptr);
  }
  // Turns ticks of 1/60 second into microseconds: 121 ticks give 2016666 + 1. The extra one makes
  // up for the division rounding down, and the 64-bit product keeps 4295 ticks or more from
  // overflowing.
  void AdvanceTicks(uint32_t ticks) { lmstest::Host().AdvanceClock(uint64_t(ticks) * 1000000 / 60 + 1); }
  LumaroPlayerState State() {
    LumaroPlayerState s{};
    HOST(LumaroHost_PlayerGetState)(player_, &s);
    return s;
  }

  lmstest::HostEnvironment env_;
  HostMovie movie_ = nullptr;
  HostTrack track_ = nullptr;
  LumaroPlayer* player_ = nullptr;
  Seen seen_;
};

// Walks one full cycle: preroll, start, a lost connection, the error report and the delayed
// restart. The order of notifications and steps matters, because the handler does part of its work
// only in a later step.
TEST_F(StreamMedia, PlaysThenReconnectsAfterTheServerClosed) {
  MakeMovie();
  LumaroPlayerEvents events{&OnStatus, nullptr, &seen_};
  ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, kMHHintFollowDisplaySize, &events, &player_), 0);
  const ComponentInstance handler = HOST(LumaroHost_PlayerHandler)(player_);
  ASSERT_NE(handler, 0u);
  ASSERT_EQ(HOST(LumaroHost_PlayerStart)(player_, 0, 0x10000), 0);
  ASSERT_NE(tc::S().init.proc, nullptr) << "the pre-preroll created the presentation";
  EXPECT_FALSE(State().prerolled);

  tc::Notify(0, kConductorNotePrerolled, nullptr);
  EXPECT_TRUE(State().prerolled) << "the completion ran";
  EXPECT_FALSE(State().started) << "and the start waits until the handler's call returned";
  Step();
  EXPECT_TRUE(State().started);
  tc::Notify(0, kConductorNoteStarted, nullptr);
  Step();

  // The server closes the connection while playing.
  ConductorErrorNote fatal{"connection closed", 1};
  // The error comes first and the stop second, as one closing sequence; the following steps let
  // the handler report it and the host collect it.
  tc::Notify(kStreamErrServerClosed, kConductorNoteError, &fatal);
  tc::Notify(0, kConductorNoteStopped, nullptr);
  Step(2);
  ASSERT_FALSE(seen_.values.empty());
  // The status value carries the low 16 bits of the error in its upper half and the kind in its
  // lower half. An error of -5 would put 0xFFFB on top.
  EXPECT_EQ(seen_.values.back(), (uint32_t(uint16_t(kStreamErrServerClosed)) << 16) | kActionErrorKind);
  EXPECT_EQ(seen_.texts.back(), "connection closed");
  int32_t reported = 0;
  EXPECT_EQ(CallComponentSelector(handler, kMHGetErrorSelect, &reported), 0);
  EXPECT_EQ(reported, kStreamErrServerClosed) << "the host took the error";
  EXPECT_EQ(State().restarts, 0) << "no restart before 120 ticks";
  // One tick past the limit of 120, so the restart is due at the next steps.
  AdvanceTicks(121);
  Step(2);
  EXPECT_EQ(State().restarts, 1);
  // The 'arct' preference was written once, with one atom.
  HostAtomContainer pref = nullptr;
  // The container answered here belongs to the test, which disposes it below.
  ASSERT_EQ(HostGetPreference(kStreamMediaReconnectPref, &pref), 0);
  EXPECT_EQ(HostAtomCountChildrenOfType(pref, kHostAtomRoot, kStreamMediaReconnectPref), 1);
  HostDisposeAtomContainer(pref);
}

TEST_F(StreamMedia, NoReconnectionWhenThePreferenceSaysNo) {
  MakeMovie();
  const uint32_t zero = 0;
  // The zero is stored before the player exists, so the handler finds it whenever it reads the
  // preference.
  ASSERT_EQ(HOST(LumaroHost_SetPreferenceAtom)(kStreamMediaReconnectPref, kStreamMediaReconnectPref, &zero, 4), 0);
  LumaroPlayerEvents events{&OnStatus, nullptr, &seen_};
  ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, 0, &events, &player_), 0);
  ASSERT_EQ(HOST(LumaroHost_PlayerStart)(player_, 0, 0x10000), 0);
  tc::Notify(0, kConductorNotePrerolled, nullptr);
  Step();
  tc::Notify(0, kConductorNoteStarted, nullptr);
  // This error carries no text, unlike the one in the test above.
  ConductorErrorNote fatal{nullptr, 1};
  tc::Notify(kStreamErrNoMedia, kConductorNoteError, &fatal);
  tc::Notify(0, kConductorNoteStopped, nullptr);
  // Well past the 120 ticks after which a restart would otherwise come.
  AdvanceTicks(300);
  Step(3);
  EXPECT_EQ(State().lastError, kStreamErrNoMedia);
  EXPECT_EQ(State().restarts, 0);
}

// The creation error is kept by the handler: the begin call and a later rate change both answer
// it, while a preroll still answers 0.
TEST_F(StreamMedia, AFailedCreationIsFinalAndAShortDescriptionIsRefused) {
  MakeMovie(6);  // too short to hold a data format
  LumaroPlayerEvents events{&OnStatus, nullptr, &seen_};
  ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, 0, &events, &player_), 0);
  EXPECT_EQ(HOST(LumaroHost_PlayerStart)(player_, 0, 0x10000), kErrStreamBadData)
      << "the begin call answers the creation error";
  const ComponentInstance handler = HOST(LumaroHost_PlayerHandler)(player_);
  EXPECT_EQ(CallComponentSelector(handler, kMHSetRateSelect, Fixed(0x10000)), kErrStreamBadData)
      << "a start returns the stored creation error";
  EXPECT_EQ(CallComponentSelector(handler, kMHPrerollSelect, HostTimeValue(0), Fixed(0x10000)), 0)
      << "a preroll answers 0";
  EXPECT_EQ(tc::S().init.proc, nullptr) << "no conductor was ever initialised";
  HostMediaInitBlock again{};
  EXPECT_EQ(CallComponentSelector(handler, kMHInitializeSelect, &again), kErrStreamState)
      << "a second initialise is refused";
}

TEST_F(StreamMedia, CreationWaitsForTheSampleData) {
  MakeMovie();
  LumaroPlayerEvents events{&OnStatus, nullptr, &seen_};
  ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, 0, &events, &player_), 0);
  // Set after the player is made and before the start, so the start itself meets the missing data.
  // It answers 0 all the same, and no conductor is initialised yet.
  HOST(LumaroHost_SetMissingSampleData)(2);
  EXPECT_EQ(HOST(LumaroHost_PlayerStart)(player_, 0, 0x10000), 0);
  EXPECT_EQ(tc::S().init.proc, nullptr);
  Step(3);
  EXPECT_NE(tc::S().init.proc, nullptr) << "created at an idle pass once the data are there";
  int status16 = 0;
  // Counts the matches instead of looking at the last value, so an announcement repeated on each
  // waiting pass would fail the test.
  for (uint32_t v : seen_.values) status16 += v == ((16u << 16) | kActionStatusKind);
  EXPECT_EQ(status16, 1) << "status 16 is announced once";
}

}  // namespace

namespace {

// A host that prerolls without a pre-preroll under the instant-on policy
// meets the modal wait; the cancel keys (what lmsplay's Ctrl-C presses)
// end it, and the presentation is stopped.
TEST_F(StreamMedia, TheModalPrerollWaitEndsOnTheCancelKeys) {
  MakeMovie();
  LumaroPlayerEvents events{&OnStatus, nullptr, &seen_};
  ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, kMHHintFollowDisplaySize, &events, &player_), 0);
  const ComponentInstance handler = HOST(LumaroHost_PlayerHandler)(player_);
  ASSERT_NE(handler, 0u);
  // The keys go down before the call, because the call waits on this same thread and nothing else
  // could press them meanwhile.
  HOST(LumaroHost_SetKeyDown)(0x37, true);
  HOST(LumaroHost_SetKeyDown)(0x2F, true);
  // The test conductor never reports that it prerolled: without the keys
  // this call would not return.
  EXPECT_EQ(CallComponentSelector(handler, kMHPrerollSelect, HostTimeValue(0), Fixed(0x10000)), 0);
  HOST(LumaroHost_SetKeyDown)(0x37, false);
  HOST(LumaroHost_SetKeyDown)(0x2F, false);
  // Exactly one preroll shows that the wait was really entered; the stop may be sent more than
  // once, so only a minimum is asked.
  EXPECT_EQ(tc::CountCalls(kConductorPrerollSelect), 1) << "the wait began with the presentation's preroll";
  EXPECT_GE(tc::CountCalls(kConductorStopSelect), 1) << "and the cancel stopped it";
}

}  // namespace
