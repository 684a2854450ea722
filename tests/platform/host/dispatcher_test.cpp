// The dispatcher: every routine of the list is reachable, frames carry
// 64-bit values and pointers both ways, unknown selectors are answered
// and logged once.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/host/host_test_calls.h"

namespace {

// Calls go to theLumaroDispatcher with a selector and a frame that holds the arguments and
// receives the result, or to the helper that runs a routine on a storage pointer. The dispatcher's
// return value tells whether the call was delivered; the routine's own answer lies in the frame.
TEST(HostDispatcher, EveryListedRoutineIsReachable) {
  // The macro keeps only the selector of each entry in the routine list, so a routine added there
  // is tested without a change here.
  const uint32_t selectors[] = {
#define LMS_HOST_ROUTINE(sel, name, R, params, args) sel,
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE
  };
  const int32_t unknownBefore = LumaroHost_UnknownSelectorCount();
  // With a null frame no routine can run: a known selector answers kErrParam, an unknown one
  // kErrHostNoSuchRoutine.
  for (uint32_t s : selectors) EXPECT_EQ(theLumaroDispatcher(s, nullptr), kErrParam) << std::hex << s;
  EXPECT_EQ(LumaroHost_UnknownSelectorCount(), unknownBefore);
}

TEST(HostDispatcher, FramesRoundTripResultsAndArguments) {
  lmshost::FrameOf<HostFn_HostPublishSystemValue> publish{};
  // A leftover value, so the 0 checked below must have been written by the call.
  publish.result = 77;
  publish.args = {FCC("tfrm"), -123456};
  ASSERT_EQ(theLumaroDispatcher(kHostSel_HostPublishSystemValue, &publish), 0);
  EXPECT_EQ(publish.result, 0);

  int32_t value = 0;
  lmshost::FrameOf<HostFn_HostGetSystemValue> get{};
  get.result = 77;
  get.args = {FCC("tfrm"), &value};
  ASSERT_EQ(theLumaroDispatcher(kHostSel_HostGetSystemValue, &get), 0);
  EXPECT_EQ(get.result, 0);
  EXPECT_EQ(value, -123456);

  // Needs 41 bits; a result cut to 32 would come back as 0x456789ab.
  const uint64_t micros = 0x123456789abull;
  LumaroHost_SetManualClock(true, micros);
  lmshost::FrameOf<HostFn_HostMicrosecondClock> clock{};
  ASSERT_EQ(theLumaroDispatcher(kHostSel_HostMicrosecondClock, &clock), 0);
  EXPECT_EQ(clock.result, micros);
  // The manual clock is host state and would otherwise stay on for later tests.
  LumaroHost_SetManualClock(false, 0);

  lmshost::FrameOf<HostFn_HostHandleFromBytes> make{};
  make.args = {"0123456789", size_t(10)};
  ASSERT_EQ(theLumaroDispatcher(kHostSel_HostHandleFromBytes, &make), 0);
  ASSERT_NE(make.result, nullptr);
  // The handle points to a pointer to the bytes, and the length is given because no closing zero
  // was copied.
  EXPECT_EQ(std::string(*make.result, 10), "0123456789");
  lmshost::FrameOf<HostFn_HostFreeHandle> release{};
  release.args = {make.result};
  ASSERT_EQ(theLumaroDispatcher(kHostSel_HostFreeHandle, &release), 0);
}

TEST(HostDispatcher, UnknownSelectorsAnswerAndAreLoggedOnce) {
  const int32_t before = LumaroHost_UnknownSelectorCount();
  int frame[8] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(theLumaroDispatcher(0x7fff0001, frame), kErrHostNoSuchRoutine);
  EXPECT_EQ(theLumaroDispatcher(0x7fff0001, frame), kErrHostNoSuchRoutine);
  EXPECT_EQ(theLumaroDispatcher(0x7fff0002, nullptr), kErrHostNoSuchRoutine);
  const std::string log = testing::internal::GetCapturedStderr();
  // Three calls but two different selectors, so the count rises by 2. Neither selector may be used
  // earlier in the process.
  EXPECT_EQ(LumaroHost_UnknownSelectorCount(), before + 2);
  const std::string line = "Lumaro: no host routine for selector 0x7fff0001\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searches again from one character past the first hit, so any second copy of the line would be
  // found.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once";
  EXPECT_NE(log.find("0x7fff0002"), std::string::npos);
}

struct Storage {
  int value;
};
// Storage comes first and the block second, the reverse of a component entry. Here 40 + 2 gives
// 42.
ComponentResult AddToStorage(void* storage, ComponentParameters* params) {
  return static_cast<Storage*>(storage)->value + ComponentResult(ComponentParamSlots(params)[0]);
}

TEST(HostDispatcher, CallWithStorageRunsTheRoutine) {
  Storage s{40};
  ComponentParamBlock<1> b{};
  b.head.paramSize = kComponentSlotBytes;
  b.slots[0] = 2;
  EXPECT_EQ(_CallComponentFunctionWithStorage(&s, &b.head, &AddToStorage), 42);
  EXPECT_EQ(_CallComponentFunctionWithStorage(&s, &b.head, nullptr), kErrParam);
}

}  // namespace
