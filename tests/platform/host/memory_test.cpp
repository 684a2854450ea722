// Pointers, handles, blocks and the memory error word.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/platform/host/host_test_calls.h"

namespace {

// Handles, pointer blocks and plain blocks are allocated through via::, resized, locked or freed,
// then checked by content, size and the memory error word. A resize may move a handle's bytes, so
// the tests read *h again afterwards instead of keeping the old address. Pointer blocks have no
// such indirection and can grow only within the room they already have. Bytes takes its length
// from the host, so zero bytes inside the data are kept.
std::string Bytes(Handle h) { return std::string(*h, via::HostHandleSize(h)); }

TEST(HostHandles, ResizeKeepsContentAndSetsTheErrorWord) {
  Handle h = via::HostHandleFromBytes("abcdef", 6);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(via::HostLastMemoryError(), 0);
  EXPECT_EQ(Bytes(h), "abcdef");
  // Growing from 6 bytes to 1 MiB may relocate the data, but h itself stays valid.
  ASSERT_EQ(via::HostResizeHandle(h, 1 << 20), 0);
  EXPECT_EQ(via::HostHandleSize(h), size_t(1) << 20);
  EXPECT_EQ(std::string(*h, 6), "abcdef");
  ASSERT_EQ(via::HostResizeHandle(h, 3), 0);
  EXPECT_EQ(Bytes(h), "abc");
  ASSERT_EQ(via::HostResizeHandle(h, 0), 0);
  EXPECT_EQ(via::HostHandleSize(h), 0u);
  EXPECT_NE(*h, nullptr) << "an empty handle still has a master pointer";
  via::HostFreeHandle(h);
  EXPECT_EQ(via::HostLastMemoryError(), 0);
}

TEST(HostHandles, LockedHandleDoesNotMoveOrGrow) {
  Handle h = via::HostAllocateClearedHandle(16);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*h)[i], 0);
  std::memcpy(*h, "0123456789abcdef", 16);
  via::HostLockHandle(h);
  // The second lock means that two unlocks are needed before the handle can grow again.
  via::HostLockHandle(h);
  char* const pinned = *h;
  EXPECT_EQ(via::HostResizeHandle(h, 1 << 20), kErrMemLocked);
  EXPECT_EQ(via::HostLastMemoryError(), kErrMemLocked);
  EXPECT_EQ(via::HostHandleSize(h), 16u);
  EXPECT_EQ(*h, pinned);
  EXPECT_EQ(via::HostResizeHandle(h, 8), 0) << "shrinking a locked handle is allowed";
  EXPECT_EQ(*h, pinned);
  via::HostUnlockHandle(h);
  EXPECT_EQ(via::HostResizeHandle(h, 1 << 20), kErrMemLocked) << "locks nest";
  via::HostUnlockHandle(h);
  // The surplus unlock must not upset the lock count, which the successful grow below shows.
  via::HostUnlockHandle(h);  // one unlock too many is harmless
  ASSERT_EQ(via::HostResizeHandle(h, 1 << 20), 0);
  // The shrink to 8 discarded the letters, so only the digits 0 to 7 have to survive the later
  // grow.
  EXPECT_EQ(std::string(*h, 8), "01234567");
  via::HostFreeHandle(h);
}

TEST(HostHandles, ForeignFreedAndNilHandlesAnswerNilHandle) {
  char data[32] = {};
  // &master has the shape of a handle, but the host did not allocate it.
  char* master = data;
  Handle freed = via::HostAllocateHandle(4);
  via::HostFreeHandle(freed);
  for (Handle bad : {Handle(nullptr), &master, freed}) {
    // Size 0 is also the answer for an empty handle, so the error word tells the two apart. It is
    // cleared first so that the error must come from the call under test.
    via::HostSetMemoryError(0);
    EXPECT_EQ(via::HostHandleSize(bad), 0u);
    EXPECT_EQ(via::HostLastMemoryError(), kErrNilHandle);
    EXPECT_EQ(via::HostResizeHandle(bad, 8), kErrNilHandle);
    via::HostSetMemoryError(0);
    via::HostLockHandle(bad);
    EXPECT_EQ(via::HostLastMemoryError(), kErrNilHandle);
    // The non-null start value shows that a failed duplicate stores nullptr.
    Handle copy = reinterpret_cast<Handle>(1);
    EXPECT_EQ(via::HostDuplicateHandle(bad, &copy), kErrNilHandle);
    EXPECT_EQ(copy, nullptr);
    via::HostFreeHandle(bad);
    EXPECT_EQ(via::HostLastMemoryError(), kErrNilHandle);
  }
  EXPECT_EQ(master, data) << "a foreign handle is never written";
}

TEST(HostHandles, DuplicateIsAnIndependentCopy) {
  Handle h = via::HostHandleFromBytes("xyz", 3);
  Handle copy = nullptr;
  ASSERT_EQ(via::HostDuplicateHandle(h, &copy), 0);
  ASSERT_NE(copy, h);
  (*h)[0] = 'X';
  EXPECT_EQ(Bytes(copy), "xyz");
  EXPECT_EQ(via::HostDuplicateHandle(h, nullptr), kErrParam);
  // A null source is accepted for length 0 but is a parameter error for length 4.
  Handle empty = via::HostHandleFromBytes(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(via::HostHandleFromBytes(nullptr, 4), nullptr);
  EXPECT_EQ(via::HostLastMemoryError(), kErrParam);
  for (Handle x : {h, copy, empty}) via::HostFreeHandle(x);
}

TEST(HostMemory, ImpossibleAllocationsFailWithMemFull) {
  // The two sizes near SIZE_MAX would wrap if bookkeeping bytes were added: SIZE_MAX - 8 plus 16
  // gives 7. The third, 2 TiB, does not wrap and is simply too large.
  for (size_t huge : {SIZE_MAX, SIZE_MAX - 8, size_t(1) << 41}) {
    SCOPED_TRACE(huge);
    EXPECT_EQ(via::HostAllocateHandle(huge), nullptr);
    EXPECT_EQ(via::HostLastMemoryError(), kErrMemFull);
    EXPECT_EQ(via::HostAllocateClearedPointer(huge), nullptr);
    EXPECT_EQ(via::HostLastMemoryError(), kErrMemFull);
    EXPECT_EQ(via::HostAllocateBlock(huge), nullptr);
    EXPECT_EQ(via::HostLastMemoryError(), kErrMemFull);
    Handle h = via::HostHandleFromBytes("x", 1);
    EXPECT_EQ(via::HostResizeHandle(h, huge), kErrMemFull);
    EXPECT_EQ(Bytes(h), "x") << "a failed resize leaves the handle";
    via::HostFreeHandle(h);
  }
}

TEST(HostPointers, ResizeWorksInPlaceWithinTheBlocksRoom) {
  Ptr p = via::HostAllocateClearedPointer(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(via::HostPointerSize(p), 10u);
  std::memcpy(p, "0123456789", 10);
  EXPECT_EQ(via::HostResizeMemory(p, 12), 0) << "grows in place";
  EXPECT_EQ(via::HostPointerSize(p), 12u);
  // The explicit length 12 keeps the two zero bytes gained by growing from 10, which a plain C
  // string would drop.
  EXPECT_EQ(std::string(p, 12), std::string("0123456789\0\0", 12));
  EXPECT_EQ(via::HostResizeMemory(p, 4), 0);
  EXPECT_EQ(via::HostPointerSize(p), 4u);
  EXPECT_EQ(via::HostResizeMemory(p, size_t(1) << 30), kErrMemFull) << "a pointer block never moves";
  EXPECT_EQ(via::HostLastMemoryError(), kErrMemFull);
  EXPECT_EQ(via::HostPointerSize(p), 4u);
  EXPECT_EQ(std::string(p, 4), "0123");
  via::HostFreePointer(p);
  EXPECT_EQ(via::HostLastMemoryError(), 0);
  via::HostFreePointer(nullptr);
  EXPECT_EQ(via::HostResizeMemory(nullptr, 4), kErrParam);
}

TEST(HostMemory, BlocksAreZeroedAndTheErrorWordIsPerThread) {
  Ptr b = via::HostAllocateBlock(4096);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(b[i], 0);
  via::HostFreeBlock(b);
  via::HostSetMemoryError(kErrMemFull);
  // Starting at 1 proves that the 0 was read in the new thread. The join makes the value ready
  // before it is compared.
  LMSErr other = 1;
  std::thread([&] { other = via::HostLastMemoryError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(via::HostLastMemoryError(), kErrMemFull);
  // Clears the error set above so that it does not linger on this thread.
  via::HostSetMemoryError(0);
  EXPECT_GT(via::HostAvailableMemory(), 0u);
}

}  // namespace
