// The presentation API: lookups, the play-state table with its failure
// path, stream-0 keep rules and the rate stored only on success.

#include <gtest/gtest.h>

#include <vector>

#include "core/library.h"
#include "core/pres_api.h"
#include "core/presentation.h"
#include "core/wait_policy.h"
#include "tests/core/fixtures/test_conductor.h"
#include "tests/support/host_env.h"

namespace {

namespace tc = testconductor;

struct Event {
  int32_t error;
  FourCC code;
};
std::vector<Event> gEvents;
int32_t Client(int32_t error, FourCC code, void*, uintptr_t) {
  gEvents.push_back({error, code});
  return 0;
}

class PresApi : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host().UnregisterAll();
    tc::Register();
    LMSNewPresentationParams p{};
    p.version = 1;
    p.flags = kPresFlagReceive | kPresFlagNoView;
    p.proc = &Client;
    ASSERT_EQ(LMSNewPresentation(tc::kSubtype, nullptr, nullptr, &p, &id_), 0);
    ASSERT_EQ(LMSPresNewStream(id_, FCC("vide"), nullptr, 0, 0, &stream_), 0);
    gEvents.clear();
  }
  void TearDown() override {
    while (*LMSGetPresentationList() != nullptr) LMSDisposePresentation((*LMSGetPresentationList())->id, 0);
    lmstest::Host().UnregisterAll();
  }
  LMSPresentationRecord* P() { return LMSPresFind(id_); }
  lmstest::HostEnvironment env_;
  uint32_t id_ = 0, stream_ = 0;
};

TEST_F(PresApi, PlayStateTable) {
  const int64_t t = 0;
  struct Call {
    const char* name;
    uint32_t state;
    FourCC note;
    LMSErr (*run)(uint32_t, uint32_t, const int64_t*);
  } calls[] = {
      {"preview", kPresPreviewing, FCC("pvak"),
       [](uint32_t p, uint32_t s, const int64_t* t) { return LMSPresPreview(p, s, t, kFixed1, 0); }},
      {"preroll", kPresPrerolling, FCC("pack"),
       [](uint32_t p, uint32_t s, const int64_t* t) { return LMSPresPreroll(p, s, t, kFixed1, 0); }},
      {"start", kPresStartRequested, FCC("sack"), [](uint32_t p, uint32_t s, const int64_t*) { return LMSPresStart(p, s, 0); }},
  };
  for (const Call& c : calls) {
    for (uint32_t before = 0; before <= 5; ++before) {
      SCOPED_TRACE(testing::Message() << c.name << " from " << before);
      const bool allowed = before == 0 || before == 3 || (before == 1 && c.state != kPresPreviewing);
      P()->playState = before;
      gEvents.clear();
      EXPECT_EQ(c.run(id_, 0, &t), 0);
      EXPECT_EQ(P()->playState, allowed ? c.state : before);
      if (allowed) {
        EXPECT_TRUE(gEvents.empty());
      } else {
        ASSERT_EQ(gEvents.size(), 1u);
        EXPECT_EQ(gEvents[0].error, -5401);
        EXPECT_EQ(gEvents[0].code, c.note);
      }
    }
  }
  // A refusing conductor: the state goes back and the client hears it.
  tc::S().answer[kConductorStartSelect] = -9;
  P()->playState = kPresPrerolled;
  gEvents.clear();
  EXPECT_EQ(LMSPresStart(id_, 0, 0), 0);
  EXPECT_EQ(P()->playState, kPresPrerolled);
  ASSERT_EQ(gEvents.size(), 1u);
  EXPECT_EQ(gEvents[0].error, -9);
  EXPECT_EQ(LMSPresStart(12345, 0, 0), -50);
}

TEST_F(PresApi, ResolveRules) {
  uint8_t on = 0;
  EXPECT_EQ(LMSPresGetEnable(0, stream_, &on), 0);      // found by its stream
  EXPECT_EQ(LMSPresGetEnable(0, 999, &on), -50);
  EXPECT_EQ(LMSPresGetEnable(id_, 999, &on), -50);
  EXPECT_EQ(LMSPresGetEnable(77, 0, &on), -50);
  EXPECT_EQ(LMSPresGetStreamPresentation(stream_), id_);
  EXPECT_EQ(LMSPresGetIndexedStream(id_, 1), stream_);
  EXPECT_EQ(LMSPresGetIndexedStream(id_, 2), 0u);
  EXPECT_EQ(LMSPresFindByConductor(tc::S().instance), id_);
  EXPECT_EQ(LMSPresFindByConductor(0x7777), 0u);
  EXPECT_EQ(LMSPresNotImplemented(0, 0, 0, 0), -5405);
  Handle h = nullptr;
  EXPECT_EQ(LMSPresGetInfo(id_, stream_, FCC("elst"), &h), -50);
}

TEST_F(PresApi, StreamZeroGettersKeepAndOthersForward) {
  HostRgnHandle clip = HostNewRegion();
  const HostRect r{0, 0, 10, 20};
  HostRectRegion(clip, &r);
  ASSERT_EQ(LMSPresSetClip(id_, 0, clip), 0);
  EXPECT_EQ(tc::CountCalls(kConductorSetClipSelect), 1);
  HostRgnHandle got = HostNewRegion();
  ASSERT_EQ(LMSPresGetClip(id_, 0, got), 0);
  EXPECT_EQ(tc::CountCalls(kConductorGetClipSelect), 0);
  HostRect bounds{};
  HostRegionBounds(got, &bounds);
  EXPECT_EQ(bounds.bottom, 10);
  EXPECT_EQ(bounds.right, 20);
  int16_t l = 0, rr = 0;
  LMSPresSetVolumes(id_, 0, 100, 200);
  LMSPresGetVolumes(id_, 0, &l, &rr);
  EXPECT_EQ(l, 100);
  EXPECT_EQ(rr, 200);
  EXPECT_EQ(tc::CountCalls(kConductorGetVolumesSelect), 0);
  LMSPresGetVolumes(id_, stream_, &l, &rr);
  EXPECT_EQ(tc::CountCalls(kConductorGetVolumesSelect), 1);
  HostFreeRegion(clip);
  HostFreeRegion(got);
}

TEST_F(PresApi, RateIsStoredOnlyOnSuccess) {
  tc::S().answer[kConductorSetPreferredRateSelect] = -5405;
  EXPECT_EQ(LMSPresSetRate(id_, 2 * kFixed1, 0), -5405);
  Fixed rate = 0;
  LMSPresGetRate(id_, &rate);
  EXPECT_EQ(rate, kFixed1);
  tc::S().answer[kConductorSetPreferredRateSelect] = 0;
  EXPECT_EQ(LMSPresSetRate(id_, kFixed1 / 2, 0), 0);
  LMSPresGetRate(id_, &rate);
  EXPECT_EQ(rate, kFixed1 / 2);
}

TEST_F(PresApi, StopAndInvalidate) {
  P()->playState = kPresPlaying;
  HostTimeBaseSetRate(P()->timeBase, kFixed1);
  tc::S().answer[kConductorInvalidateSelect] = -5400;
  EXPECT_EQ(LMSPresInvalidate(id_, nullptr), 0);
  EXPECT_EQ(LMSPresStop(id_, 0, 0), 0);
  EXPECT_EQ(P()->playState, kPresIdle);
  EXPECT_EQ(HostTimeBaseGetRate(P()->timeBase), 0);
  ASSERT_NE(tc::LastCall(kConductorSetRateSelect), nullptr);
  EXPECT_EQ(tc::LastCall(kConductorSetRateSelect)->slots[0], 0u);
  // A negative time moves the start time there too; a positive one not.
  const int64_t minus = -600;
  EXPECT_EQ(LMSPresSetTime(id_, &minus), 0);
  const HostTimeScale scale = HostTimeScale(P()->timeScale);
  EXPECT_EQ(HostTimeBaseGetTime(P()->timeBase, scale, nullptr), -600);
  EXPECT_EQ(HostTimeBaseGetStartTime(P()->timeBase, scale, nullptr), -600);
  EXPECT_EQ(LMSPresSetTime32(id_, 1200), 0);
  EXPECT_EQ(HostTimeBaseGetTime(P()->timeBase, scale, nullptr), 1200);
  EXPECT_EQ(HostTimeBaseGetStartTime(P()->timeBase, scale, nullptr), -600);
}

TEST_F(PresApi, WaitPolicyRecordIsRetainedReplacedAndForwarded) {
  WaitTimeRecord* a = nullptr;
  WaitTimeRecord* b = nullptr;
  ASSERT_EQ(WaitTimeRecord_New(&a), 0);
  ASSERT_EQ(WaitTimeRecord_New(&b), 0);
  WaitTimeRecord* given = a;
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(P()->waitTime, a);
  EXPECT_EQ(a->refCount, 2u);
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(a->refCount, 2u) << "the same record is not retained twice";
  given = b;
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(P()->waitTime, b);
  EXPECT_EQ(a->refCount, 1u);
  EXPECT_EQ(b->refCount, 2u);
  given = nullptr;
  ASSERT_EQ(LMSPresSetInfo(id_, 0, FCC("smod"), &given), 0);
  EXPECT_EQ(P()->waitTime, nullptr);
  EXPECT_EQ(b->refCount, 1u);
  EXPECT_EQ(tc::CountCalls(kConductorSetInfoSelect), 4);
  WaitTimeRecord_Release(a);
  WaitTimeRecord_Release(b);
}

TEST_F(PresApi, ForwardsReachTheConductorWithTheStreamFirst) {
  uint32_t flags = 0;
  tc::S().answer[kConductorGetStreamFlagsSelect] = -77;
  EXPECT_EQ(LMSPresGetStreamFlags(0, stream_, &flags), -77) << "the conductor's result, unchanged";
  const tc::Call* call = tc::LastCall(kConductorGetStreamFlagsSelect);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->slots[0], stream_);
  EXPECT_EQ(LMSPresSetStreamFlags(id_, stream_, 1u << 22, 1u << 22), 0);
  call = tc::LastCall(kConductorSetStreamFlagsSelect);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->slots[0], stream_);
  EXPECT_EQ(call->slots[1], 1u << 22);
  uintptr_t result = 99;
  EXPECT_EQ(LMSPresGetStatusText(id_, 0, 1, 0, &result, 3, 4), 0);
  call = tc::LastCall(kConductorGetInfoSelect);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->slots[1], FCC("sttx"));
  EXPECT_EQ(result, 0u) << "the request's result word, untouched by this conductor";
  // Without a conductor every forward answers -5401.
  const ComponentInstance conductor = P()->conductor;
  P()->conductor = 0;
  EXPECT_EQ(LMSPresGetStreamFlags(0, stream_, &flags), -5401);
  EXPECT_EQ(LMSPresDisposeStream(stream_, 0), -5401);
  P()->conductor = conductor;
}

}  // namespace
