// Host values, routine tables, regions, queues, the clock and the
// foundation constants.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/platform/host/host_test_calls.h"

namespace {

// Calls the host services directly and compares what they return and store. The via:: calls are
// the ones under test, while the LumaroHost_ calls force a failure, set a value or look into the
// host's state around them. That state belongs to the host and not to a test, so the lmim value,
// the drop answer and the clock are put back once a test has changed them, and installed tables
// are removed again. The region and queue tests first go through the rules on one thread and then
// repeat the load from several.
TEST(HostValues, DefaultsPublishingAndForcedFailures) {
  int32_t v = 0;
  ASSERT_EQ(via::HostGetSystemValue(FCC("lmim"), &v), 0);
  EXPECT_EQ(v, 0x07028000);
  EXPECT_EQ(via::HostGetSystemValue(FCC("zzzz"), &v), -5550);
  EXPECT_EQ(via::HostGetSystemValue(FCC("lmim"), nullptr), kErrParam);

  EXPECT_EQ(via::HostPublishSystemValue(FCC("lmst"), 1), 0);
  EXPECT_EQ(via::HostPublishSystemValue(FCC("lmst"), 2), 0);
  ASSERT_EQ(via::HostGetSystemValue(FCC("lmst"), &v), 0);
  EXPECT_EQ(v, 2) << "publishing replaces";

  // A forced error wins over the stored value until 0 is forced, which lifts the failure; the
  // lookup after that gives 0 and the new value.
  LumaroHost_FailSystemValue(FCC("lmim"), -5551);
  EXPECT_EQ(via::HostGetSystemValue(FCC("lmim"), &v), -5551);
  LumaroHost_FailSystemValue(FCC("lmim"), 0);
  LumaroHost_SetSystemValue(FCC("lmim"), 0x06000000);
  ASSERT_EQ(via::HostGetSystemValue(FCC("lmim"), &v), 0);
  EXPECT_EQ(v, 0x06000000);
  // Back to the number that the first lookup of this test expects, so that the test also passes
  // when it is repeated in one process.
  LumaroHost_SetSystemValue(FCC("lmim"), 0x07028000);
}

void RoutineA() {}
// Only the middle entry has a routine, so a count of 3 has to include the null entries on both
// sides. The array has static storage because an installed table keeps pointing at it.
const LMSRoutineEntry kEntries[3] = {{nullptr, 0, 0}, {&RoutineA, 0, 8}, {nullptr, 0, 0}};

TEST(HostTrapTables, InstallCopiesTheRecordAndUninstallRemovesIt) {
  char path[64] = "/tmp/LMStreaming.so";
  LMSTrapInstallRecord rec{FCC("tst1"), 1, 0, 0, 3, kEntries, path};
  ASSERT_EQ(via::HostInstallTrapTable(FCC("disp"), &rec), 0);
  std::strcpy(path, "overwritten");  // the caller's buffer is temporary
  // Changed after the install: the installed count must stay 3, which shows the record's fields
  // were copied and not referenced.
  rec.count = 99;
  const LMSTrapInstallRecord* got = LumaroHost_InstalledTable(FCC("tst1"));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->count, 3u);
  // The entry array is shared by address, unlike the path, whose text has to be the host's own
  // copy to survive the overwrite above.
  EXPECT_EQ(got->entries, kEntries);
  EXPECT_EQ(got->flags, 1u);
  EXPECT_STREQ(got->modulePath, "/tmp/LMStreaming.so");
  EXPECT_EQ(got->entries[1].routine, &RoutineA);

  // The record now says 99, so a count that is still 3 proves that the refused install left the
  // table alone.
  EXPECT_EQ(via::HostInstallTrapTable(FCC("disp"), &rec), -1) << "already installed";
  EXPECT_EQ(LumaroHost_InstalledTable(FCC("tst1"))->count, 3u);

  // Removal goes by the signature in the first field; the rest may be zero or null. A second
  // removal finds nothing and gives kErrParam, as do an unknown selector and a null record.
  LMSTrapInstallRecord removal{FCC("tst1"), 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(via::HostInstallTrapTable(FCC("udsp"), &removal), 0);
  EXPECT_EQ(LumaroHost_InstalledTable(FCC("tst1")), nullptr);
  EXPECT_EQ(via::HostInstallTrapTable(FCC("udsp"), &removal), kErrParam);
  EXPECT_EQ(via::HostInstallTrapTable(FCC("what"), &rec), kErrParam);
  EXPECT_EQ(via::HostInstallTrapTable(FCC("disp"), nullptr), kErrParam);
}

TEST(HostTrapTables, ForcedResultAppliesToTheNextInstallOnly) {
  LMSTrapInstallRecord rec{FCC("tst2"), 1, 0, 0, 3, kEntries, nullptr};
  // The forced -1 is used up by one install, which stores nothing. The same record then installs
  // with 0, and its null path stays null.
  LumaroHost_SetTrapInstallResult(-1);
  EXPECT_EQ(via::HostInstallTrapTable(FCC("disp"), &rec), -1);
  EXPECT_EQ(LumaroHost_InstalledTable(FCC("tst2")), nullptr);
  EXPECT_EQ(via::HostInstallTrapTable(FCC("disp"), &rec), 0);
  EXPECT_EQ(LumaroHost_InstalledTable(FCC("tst2"))->modulePath, nullptr);
  LMSTrapInstallRecord removal{FCC("tst2"), 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(via::HostInstallTrapTable(FCC("udsp"), &removal), 0);
}

TEST(HostServices, MayDropReferenceAndFoundationConstants) {
  EXPECT_TRUE(via::HostCall_1d0059());
  // The answer is true by default, and the test has to leave it that way.
  LumaroHost_SetMayDropReference(false);
  EXPECT_FALSE(via::HostCall_1d0059());
  LumaroHost_SetMayDropReference(true);

  const char* names[] = {"kPNAllocatorDefault", "kPNTypeDictionaryKeyCallBacks", "kPNTypeDictionaryValueCallBacks",
                         "kPNTypeArrayCallBacks", "kPNURLFileLastModificationTime"};
  std::vector<const void*> seen;
  for (const char* n : names) {
    const void* p = via::HostPNGetConstantAddress(n);
    ASSERT_NE(p, nullptr) << n;
    // Each address is compared with those before it, so the five names give 0+1+2+3+4 = 10
    // comparisons, one for each pair.
    for (const void* q : seen) EXPECT_NE(p, q);
    seen.push_back(p);
  }
  EXPECT_EQ(via::HostPNGetConstantAddress("kPNOther"), nullptr);
  EXPECT_EQ(via::HostPNGetConstantAddress(nullptr), nullptr);
}

TEST(HostRegions, ReentrantForTheHolderAndRefusedToOthers) {
  HostRegion r = via::HostNewCriticalRegion();
  ASSERT_NE(r, nullptr);
  // Entries are counted: two enters need two exits, and a third exit is refused.
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0);
  ASSERT_EQ(via::HostEnterCriticalRegion(r), 0) << "re-entry by the holder";
  LMSErr otherExit = 0;
  // The temporary thread is joined in the same statement, so it tries to leave while this thread
  // still holds the region, and otherExit can be read without a race.
  std::thread([&] { otherExit = via::HostExitCriticalRegion(r); }).join();
  EXPECT_EQ(otherExit, kErrParam) << "only the holder may leave";
  EXPECT_EQ(via::HostExitCriticalRegion(r), 0);
  EXPECT_EQ(via::HostExitCriticalRegion(r), 0);
  EXPECT_EQ(via::HostExitCriticalRegion(r), kErrParam) << "not held any more";

  // Mutual exclusion: increments under the region are never lost.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        via::HostEnterCriticalRegion(r);
        // Re-entry under contention: a region that blocked its own holder would hang here. The
        // plain int counter has no protection but the region.
        via::HostEnterCriticalRegion(r);
        ++counter;
        via::HostExitCriticalRegion(r);
        via::HostExitCriticalRegion(r);
      }
    });
  // The joins must come before the counter is read and before the region is disposed of, since the
  // threads use both. 4 threads times 2000 rounds make 8000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  via::HostDisposeCriticalRegion(r);
  EXPECT_EQ(via::HostEnterCriticalRegion(nullptr), kErrParam);
}

TEST(HostQueues, DequeueOfAnyElementAndRefusalOfAbsentOnes) {
  HostQHdr q;
  via::HostInitQueue(&q);
  HostQElem e[4];
  for (auto& x : e) via::HostEnqueue(&x, &q);
  EXPECT_EQ(via::HostDequeue(&e[1], &q), 0) << "middle";
  EXPECT_EQ(via::HostDequeue(&e[1], &q), -1) << "already taken";
  EXPECT_EQ(via::HostDequeue(&e[3], &q), 0) << "tail";
  HostQElem stranger;
  // An element that was never queued gives the same -1 as one already taken, and the queue stays
  // as it was.
  EXPECT_EQ(via::HostDequeue(&stranger, &q), -1);
  via::HostEnqueue(&e[1], &q);
  std::vector<HostQElem*> order;
  for (HostQElem* x = q.qHead; x != nullptr; x = x->qLink) order.push_back(x);
  // From e0 e1 e2 e3, taking e1 and e3 leaves e0 e2; putting e1 back appends it at the tail.
  EXPECT_EQ(order, (std::vector<HostQElem*>{&e[0], &e[2], &e[1]}));
  EXPECT_EQ(q.qTail, &e[1]);
  // Works from the collected list, not from the links, because dequeuing changes the chain being
  // walked.
  for (HostQElem* x : order) EXPECT_EQ(via::HostDequeue(x, &q), 0);
  EXPECT_EQ(q.qHead, nullptr);
  EXPECT_EQ(q.qTail, nullptr);
  via::HostDisposeQueue(&q);
}

TEST(HostQueues, ConcurrentProducersAndConsumersLoseNothing) {
  HostQHdr q;
  via::HostInitQueue(&q);
  constexpr int kPerThread = 500;
  // The queue links the caller's own elements, so the vector gets its full size of 2000 up front
  // and must not move or go away while threads run.
  std::vector<HostQElem> elems(4 * kPerThread);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captured by value below, so each pair of threads keeps its own slice of 500 after t moves
    // on.
    HostQElem* mine = &elems[size_t(t * kPerThread)];
    threads.emplace_back([&q, mine] {
      for (int i = 0; i < kPerThread; ++i) via::HostEnqueue(&mine[i], &q);
    });
    // Each consumer takes its producer's elements, retrying while an
    // element is not queued yet.
    threads.emplace_back([&q, &taken, mine] {
      for (int i = 0; i < kPerThread; ++i) {
        while (via::HostDequeue(&mine[i], &q) != 0) std::this_thread::yield();
        taken.fetch_add(1);
      }
    });
  }
  // A lost element shows up as a hang here rather than as a wrong count, because its consumer
  // retries without end.
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 4 * kPerThread);
  EXPECT_EQ(q.qHead, nullptr);
  EXPECT_EQ(q.qTail, nullptr);
}

TEST(HostClock, ManualClockDrivesTicksAndMicroseconds) {
  LumaroHost_SetManualClock(true, 1000000);
  EXPECT_EQ(via::HostMicrosecondClock(), 1000000u);
  EXPECT_EQ(via::HostTicks(), 60u);
  EXPECT_EQ(via::HostTimeCounter(), 60u);
  // 1.5 seconds at 60 ticks a second make 90.
  LumaroHost_AdvanceClock(500000);
  EXPECT_EQ(via::HostTicks(), 90u);
  // Ticks wrap at 32 bits: 2^32 ticks is 2^32 / 60 seconds.
  const uint64_t wrapSeconds = (uint64_t(1) << 32) / 60;  // 71582788 s = 4294967280 ticks
  LumaroHost_SetManualClock(true, (wrapSeconds + 1) * 1000000u);
  // One second past the last whole one gives 4294967340 ticks, and 2^32 less is 44. The unsigned
  // sum on the right wraps to the same 44.
  EXPECT_EQ(via::HostTicks(), uint32_t(4294967280u + 60u));
  EXPECT_EQ(via::HostMicrosecondClock(), (wrapSeconds + 1) * 1000000u) << "64-bit microseconds";
  LumaroHost_SetManualClock(false, 0);
  const uint64_t a = via::HostMicrosecondClock();
  const uint64_t b = via::HostMicrosecondClock();
  // Back on the real clock two readings may fall in the same microsecond, so equal values must
  // pass.
  EXPECT_LE(a, b);
}

}  // namespace
