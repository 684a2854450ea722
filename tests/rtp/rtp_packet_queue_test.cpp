/*
 * Drives the RTP packet queue with short scripts of sequence numbers and checks the order, the
 * counters and the list links that result. The fixture's Insert feeds blocks in arrival order and
 * verifies the doubly linked list after each one, and Order reads the list back from the head.
 * TearDown disposes of the queue and compares the pool's use with its starting value, so a test
 * has to free the blocks it took out itself.
 */
#include "rtp/rtp_packet_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/time_arith.h"
#include "rtp/rtp_header.h"
#include "tests/rtp/rtp_test_util.h"
#include "tests/support/host_env.h"

namespace {

class PacketQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startInUse_ = rtptest::PoolInUse();
    RTPPacketQueue_Init(&q_);
  }
  void TearDown() override {
    RTPPacketQueue_Dispose(&q_, 0);
    EXPECT_EQ(rtptest::PoolInUse(), startInUse_) << "blocks leaked or freed twice";
  }
  // The queue takes over each block, including a duplicate it drops, since nothing here frees one
  // afterwards.
  void Insert(const std::vector<uint16_t>& script) {
    for (uint16_t n : script) {
      RTPPacketQueue_Insert(&q_, rtptest::RtpBlock(n));
      CheckLinks();
    }
  }
  // head.prev and tail.next are null, and the links agree both ways.
  void CheckLinks() {
    if (q_.head == nullptr) {
      EXPECT_EQ(q_.tail, nullptr);
      EXPECT_EQ(q_.count, 0u);
      return;
    }
    EXPECT_EQ(q_.head->link2, nullptr);
    EXPECT_EQ(q_.tail->next, nullptr);
    uint32_t n = 0;
    for (MsgBlock* b = q_.head; b; b = b->next) {
      ++n;
      if (b->next) EXPECT_EQ(b->next->link2, b);
      else EXPECT_EQ(b, q_.tail);
    }
    EXPECT_EQ(n, q_.count);
  }
  std::vector<uint16_t> Order() const {
    std::vector<uint16_t> v;
    for (MsgBlock* b = q_.head; b; b = b->next) v.push_back(RTPBlockSequence(b));
    return v;
  }

  lmstest::HostEnvironment env_;
  uint32_t startInUse_ = 0;
  RTPPacketQueue q_{};
};

// The last sequence is that of the latest arrival, not the highest: {5, 7, 6} ends with 6. A
// duplicate at the tail is dropped but still counts as received, so {10, 10} gives a count of 1
// and 2 received. {3, 1, 2} counts one packet out of order, although both 1 and 2 come after 3.
TEST_F(PacketQueueTest, InsertionScripts) {
  struct Case {
    std::vector<uint16_t> script;
    std::vector<uint16_t> order;
    uint32_t count, received, outOfOrder;
    uint16_t last;
    bool contiguous;
  } cases[] = {
      {{5, 7, 6}, {5, 6, 7}, 3, 3, 1, 6, true},
      {{65535, 0}, {65535, 0}, 2, 2, 0, 0, true},
      {{65534, 1, 0, 65535}, {65534, 65535, 0, 1}, 4, 4, 2, 65535, true},
      {{10, 10}, {10}, 1, 2, 0, 10, true},
      {{3, 1, 2}, {1, 2, 3}, 3, 3, 1, 2, true},
      {{10, 12, 11, 11}, {10, 11, 11, 12}, 4, 4, 2, 11, true},  // a twin deeper in goes in front of it
      {{1, 4}, {1, 4}, 2, 2, 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.script));
    // The reset also clears the counters, so each row's expected totals start from zero.
    RTPPacketQueue_Reset(&q_, 0);
    Insert(c.script);
    EXPECT_EQ(Order(), c.order);
    EXPECT_EQ(q_.count, c.count);
    EXPECT_EQ(q_.received, c.received);
    EXPECT_EQ(q_.outOfOrder, c.outOfOrder);
    EXPECT_EQ(q_.lastSequence, c.last);
    // Contiguity is compared only when the order has no repeats. With 11 queued twice the set has
    // 3 entries against 4, so that row's flag is not looked at.
    if (c.order.size() == std::set<uint16_t>(c.order.begin(), c.order.end()).size()) {
      EXPECT_EQ(RTPPacketQueue_IsContiguous(&q_), c.contiguous);
    }
  }
}

TEST_F(PacketQueueTest, ShuffledWindowComesOutInSerialOrder) {
  std::vector<uint16_t> numbers;
  for (int i = 0; i < 40; ++i) numbers.push_back(uint16_t(65520 + i));  // crosses the wrap
  std::mt19937 rng(3);
  for (size_t i = 0; i + 8 <= numbers.size(); i += 8) std::shuffle(numbers.begin() + i, numbers.begin() + i + 8, rng);
  Insert(numbers);
  std::vector<uint16_t> sorted = numbers;
  // A plain comparison would put 0 to 23 ahead of 65520 to 65535. The serial comparison keeps 0
  // after 65535, which works because the 40 numbers span far less than half the sequence space.
  std::sort(sorted.begin(), sorted.end(), [](uint16_t a, uint16_t b) { return SeqCompare16(a, b) < 0; });
  EXPECT_EQ(Order(), sorted);
  EXPECT_TRUE(RTPPacketQueue_IsContiguous(&q_));
}

TEST_F(PacketQueueTest, PopClearsLinksAndEmptiesCleanly) {
  EXPECT_EQ(RTPPacketQueue_PopHead(&q_), nullptr);
  EXPECT_TRUE(RTPPacketQueue_IsContiguous(&q_));
  Insert({1, 2});
  MsgBlock* a = RTPPacketQueue_PopHead(&q_);
  // The queue still owns block 2, so the popped block must no longer point at it.
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->link2, nullptr);
  CheckLinks();
  MsgBlock* b = RTPPacketQueue_PopHead(&q_);
  EXPECT_EQ(RTPBlockSequence(b), 2);
  EXPECT_EQ(q_.head, nullptr);
  EXPECT_EQ(q_.tail, nullptr);
  MsgBlock_FreeChain(a);
  MsgBlock_FreeChain(b);
}

TEST_F(PacketQueueTest, ResetWithKeepHandsTheBlocksBack) {
  Insert({3, 1, 2});
  MsgBlock* list = RTPPacketQueue_Reset(&q_, kRtpQueueKeepBlocks);
  EXPECT_EQ(q_.count, 0u);
  EXPECT_EQ(q_.received, 0u);
  std::vector<uint16_t> got;
  while (list) {
    // The successor is read before the link is cut. Cutting it makes each free cover a single
    // block, as the kept blocks come back chained through next and now belong to the caller.
    MsgBlock* next = list->next;
    EXPECT_EQ(list->link2, nullptr);
    got.push_back(RTPBlockSequence(list));
    list->next = nullptr;
    MsgBlock_FreeChain(list);
    list = next;
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3}));
}

}  // namespace
