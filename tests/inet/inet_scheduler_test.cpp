// The download scheduler's rules on plain records: the order of the request
// queue, the summary of the instances' hints, and the estimates the
// restart rule weighs.
#include "inet/inet_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "core/memory.h"
#include "tests/inet/inet_test_support.h"

namespace {

class InetDownloadTest : public inettest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    d_ = std::make_unique<InetDHDownload>();
    std::memset(d_.get(), 0, sizeof(InetDHDownload));
    d_->fileSize = -1;
  }
  void TearDown() override {
    if (d_->queue) LMSDisposeHandle(d_->queue);
    lmstest::Host().SetManualClock(false, 0);
  }
  InetDHInstance* AddInstance(bool hints, uint32_t minimum, uint32_t maximum, int32_t rate, bool choke = false,
                              uint32_t chokeRate = 0) {
    auto i = std::make_unique<InetDHInstance>();
    std::memset(i.get(), 0, sizeof(InetDHInstance));
    i->hintsPresent = hints;
    i->hintMinimum = minimum;
    i->hintMaximum = maximum;
    i->hintRate = rate;
    i->choke = choke;
    i->chokeRate = chokeRate;
    i->next = d_->instances;
    d_->instances = i.get();
    instances_.push_back(std::move(i));
    return instances_.back().get();
  }

  std::unique_ptr<InetDHDownload> d_;
  std::vector<std::unique_ptr<InetDHInstance>> instances_;
};

TEST_F(InetDownloadTest, TheQueueOrdersReadsByPriorityThenOffsetThenArrival) {
  std::mt19937 rng(20);
  const Fixed priorities[] = {50 << 16, 100 << 16, 200 << 16};
  struct Queued {
    InetDHRequest r;
    int arrival;
  };
  std::vector<Queued> model;
  for (int n = 0; n < 60; ++n) {
    InetDHRequest r{};
    const bool info = rng() % 5 == 0;
    r.kind = info ? kInetDHInfo : kInetDHRead;
    r.offset = uint32_t(rng() % 4) * 1000;
    r.priority = priorities[rng() % 3];
    r.refcon = uintptr_t(n);
    ASSERT_EQ(DownloadQueueRequest(d_.get(), r), 0);
    model.push_back({r, n});
  }
  std::stable_sort(model.begin(), model.end(), [](const Queued& a, const Queued& b) {
    if (a.r.kind != b.r.kind) return a.r.kind == kInetDHRead;
    if (a.r.kind == kInetDHInfo) return false;  // arrival order
    if (a.r.priority != b.r.priority) return a.r.priority > b.r.priority;
    return a.r.offset < b.r.offset;
  });
  ASSERT_EQ(d_->queueCount, 60);
  EXPECT_EQ(d_->queueCapacity, 60);  // grown by 10 at a time
  for (int i = 0; i < 60; ++i) EXPECT_EQ(DownloadRequests(d_.get())[i].refcon, model[size_t(i)].r.refcon) << i;
}

TEST_F(InetDownloadTest, TheSummaryOfTheHints) {
  struct Row {
    const char* name;
    std::vector<std::array<int64_t, 6>> instances;  // hints, minimum, maximum, rate, choke, choke rate
    int32_t fileSize;
    uint32_t minimum, maximum, throughput;
  } rows[] = {
      {"two ranges", {{1, 100, 200, 0, 0, 0}, {1, 500, 600, 0, 0, 0}}, -1, 100, 600, kInetDHUnlimited},
      {"no hints", {{0, 0, 0, 0, 0, 0}}, -1, 0, kInetDHOpenEnd, kInetDHUnlimited},
      {"near the end", {{1, 0, 999600, 0, 0, 0}}, 1000500, 0, 1000500, kInetDHUnlimited},
      {"not near the end", {{1, 0, 999000, 0, 0, 0}}, 1000500, 0, 999000, kInetDHUnlimited},
      {"choked rates", {{1, 0, 10, 1000, 1, 0}, {1, 0, 10, 3000, 1, 0}}, -1, 0, 10, 4400},
      // The list holds the newest instance first.
      {"the first choke rate only", {{1, 0, 10, 0, 0, 2000}, {1, 0, 10, 0, 0, 9000}}, -1, 0, 10, 9900},
      {"an unchoked instance", {{1, 0, 10, 1000, 1, 0}, {1, 0, 10, 3000, 0, 0}}, -1, 0, 10, kInetDHUnlimited},
  };
  for (const Row& row : rows) {
    d_->instances = nullptr;
    instances_.clear();
    for (const auto& i : row.instances)
      AddInstance(i[0] != 0, uint32_t(i[1]), uint32_t(i[2]), int32_t(i[3]), i[4] != 0, uint32_t(i[5]));
    d_->fileSize = row.fileSize;
    d_->allCached = 1;
    UpdateDownloadHints(d_.get());
    EXPECT_EQ(d_->summary.minimum, row.minimum) << row.name;
    EXPECT_EQ(d_->summary.maximum, row.maximum) << row.name;
    EXPECT_EQ(d_->summary.throughput, row.throughput) << row.name;
    EXPECT_EQ(d_->allCached, 0) << row.name;
  }
}

TEST_F(InetDownloadTest, TheRestartRuleWeighsResumingAgainstReadingOn) {
  lmstest::Host().SetManualClock(true, 100000000);
  const uint32_t now = HostTicks();
  d_->isHTTP = 1;
  d_->clientMade = 1;
  d_->getting = 1;
  d_->currentOffset = 100000;
  // 60 ticks to the first byte, then 1,000,000 bytes in 600 ticks.
  d_->timing.start = now - 660;
  d_->timing.firstByte = now - 600;
  d_->timing.firstChunkBytes = 1600;
  d_->timing.bytes = 1001600;
  struct Row {
    const char* name;
    uint32_t status;
    uint32_t target;
    bool restart;  // t > 4 L
  } rows[] = {
      {"206, far ahead", 206, 50000000, true},
      {"206, near", 206, 150000, false},
      {"200 without ranges, far ahead", 200, 50000000, false},
  };
  for (const Row& row : rows) {
    d_->http.reply.status = row.status;
    d_->http.reply.rangeReply = 0;
    const uint32_t t = EstTimeToOffset(d_.get(), row.target);
    const uint32_t l = EstLatency(d_.get(), row.target);
    EXPECT_EQ(t > 4 * l, row.restart) << row.name << " t=" << t << " L=" << l;
  }
  EXPECT_EQ(EstLatency(d_.get(), 0), 60u);
  // Without rate data a running transfer is never given up.
  d_->timing.firstByte = 0;
  d_->http.reply.status = 206;
  EXPECT_EQ(EstTimeToOffset(d_.get(), 50000000), EstLatency(d_.get(), 50000000));
  EXPECT_EQ(EstLatency(d_.get(), 50000000), kInetDHDefaultLatencyTicks);
  d_->http.reply.status = 200;
  EXPECT_EQ(EstLatency(d_.get(), 50000), kInetDHDefaultLatencyTicks + 5000);
}

}  // namespace
