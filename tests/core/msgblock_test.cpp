#include "core/msgblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/memory.h"
#include "tests/support/host_env.h"

namespace {

// Pool blocks handed out, over every class: a leak or a double release
// shows as a difference from the start of the test.
uint32_t PoolInUse() {
  uint32_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->inUse.load();
  return n;
}

// State marker of the pool block that starts at p.
uint16_t PoolMarker(const void* p) {
  return reinterpret_cast<const LMSMemPoolBlockHeader*>(static_cast<const char*>(p) - sizeof(LMSMemPoolBlockHeader))
      ->marker;
}

class MsgBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { startInUse_ = PoolInUse(); }
  void TearDown() override { EXPECT_EQ(PoolInUse(), startInUse_) << "pool blocks leaked or over-freed"; }

  // A block holding text, with the user fields filled so copies can be
  // checked, and the read pointer moved past `skip` bytes.
  static MsgBlock* Make(const std::string& text, size_t skip = 0, uint8_t tag = 1) {
    MsgBlock* b = MsgBlock_New(uint32_t(text.size() + 4));
    EXPECT_NE(b, nullptr);
    std::memcpy(b->wptr, text.data(), text.size());
    b->wptr += text.size();
    b->rptr += skip;
    b->word6 = 0x6666;
    b->word11 = 0x1111;
    b->userWord = 0x7000 + tag;
    std::memset(b->userInfo, tag, sizeof b->userInfo);
    std::memset(b->userArea, tag + 1, sizeof b->userArea);
    return b;
  }
  static MsgBlock* Chain(std::initializer_list<MsgBlock*> blocks) {
    MsgBlock* head = nullptr;
    MsgBlock** tail = &head;
    for (MsgBlock* b : blocks) {
      *tail = b;
      tail = &b->cont;
    }
    return head;
  }
  static std::string Bytes(const MsgBlock* chain) {
    std::string s;
    for (const MsgBlock* b = chain; b; b = b->cont) s.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
    return s;
  }
  static int Count(const MsgBlock* chain) {
    int n = 0;
    for (; chain; chain = chain->cont) ++n;
    return n;
  }
  static uint32_t Capacity(MsgBlock* b) {
    uint32_t capacity = 0;
    MsgBlock_GetBuffer(b, nullptr, &capacity);
    return capacity;
  }

  lmstest::HostEnvironment env_;
  uint32_t startInUse_ = 0;
};

TEST_F(MsgBlockTest, AllocGivesAFreshBlockEvenFromADirtyPoolBlock) {
  EXPECT_EQ(MsgBlock_Alloc(10, 0, nullptr), kErrParam);

  // Dirty every header field of a block, free it, and allocate the same
  // size again: the pool hands the same memory back.
  MsgBlock* dirty = MsgBlock_New(100);
  ASSERT_NE(dirty, nullptr);
  MsgBlock* dup = MsgBlock_DupChain(dirty);
  ASSERT_NE(dup, nullptr);
  dirty->next = dirty->link2 = dup;
  dirty->word6 = dirty->word11 = dirty->userWord = 0xFFFFFFFF;
  std::memset(dirty->userInfo, 0xFF, sizeof dirty->userInfo);
  std::memset(dirty->userArea, 0xFF, sizeof dirty->userArea);
  dirty->rptr += 5;
  dirty->wptr += 9;
  MsgBlock_FreeChain(dup);
  MsgBlock* const reusedAt = dirty;
  MsgBlock_FreeChain(dirty);

  for (uint32_t size : {100u, 0u, 1u, 4000u}) {
    SCOPED_TRACE(size);
    MsgBlock* b = reinterpret_cast<MsgBlock*>(0x1);
    ASSERT_EQ(MsgBlock_Alloc(size, 0xFFFFFFFF, &b), 0);
    ASSERT_NE(b, nullptr);
    if (size == 100) {
      EXPECT_EQ(b, reusedAt);
    }
    uint8_t* limit = nullptr;
    uint32_t capacity = 99;
    MsgDataBlock* data = MsgBlock_GetBuffer(b, &limit, &capacity);
    ASSERT_EQ(data, b->data);
    EXPECT_EQ(capacity, size);
    EXPECT_EQ(limit, data->base + size);
    EXPECT_EQ(b->rptr, data->base);
    EXPECT_EQ(b->wptr, data->base);
    EXPECT_EQ(MsgBlock_Length(b), 0u);
    EXPECT_EQ(MsgBlock_Room(b), size);
    EXPECT_EQ(data->refCount, 1);
    EXPECT_EQ(b->flags, kMsgBlockSameAllocation);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->link2, nullptr);
    EXPECT_EQ(b->cont, nullptr);
    EXPECT_EQ(b->word6 | b->word11 | b->userWord, 0u);
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(b->userInfo, zero, sizeof b->userInfo), 0);
    EXPECT_EQ(std::memcmp(b->userArea, zero, sizeof b->userArea), 0);
    EXPECT_EQ(MsgBlock_RecvTime(b), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->userArea) % 8, 0u);
    EXPECT_GE(reinterpret_cast<uint8_t*>(data->base), reinterpret_cast<uint8_t*>(b + 1));
    std::memset(data->base, 0xEE, size);  // the whole capacity is writable
    MsgBlock_FreeChain(b);
  }
}

TEST_F(MsgBlockTest, OversizedAllocFailsWithMemFull) {
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFF80u, 0xFFFFFE00u}) {
    SCOPED_TRACE(size);
    MsgBlock* b = reinterpret_cast<MsgBlock*>(0x1);
    EXPECT_EQ(MsgBlock_Alloc(size, 0, &b), kErrMemFull);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(MsgBlock_New(size), nullptr);
  }
}

TEST_F(MsgBlockTest, SharedBlocksReleaseTheDataWithTheLastOneInAnyOrder) {
  // Three blocks over one data block, freed in every order; each block
  // still alive reads the bytes intact.
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    MsgBlock* first = Make("payload");
    MsgBlock* blocks[3] = {first, MsgBlock_DupChain(first), nullptr};
    ASSERT_NE(blocks[1], nullptr);
    blocks[2] = MsgBlock_DupChain(blocks[1]);
    ASSERT_NE(blocks[2], nullptr);
    MsgDataBlock* data = first->data;
    EXPECT_EQ(data->refCount, 3);
    bool alive[3] = {true, true, true};
    int left = 3;
    for (int i : order) {
      MsgBlock_FreeChain(blocks[i]);
      alive[i] = false;
      --left;
      // The data allocation (which holds the first block) is handed out
      // until the last sharer goes; a duplicate's own block goes with it.
      EXPECT_EQ(PoolMarker(data), left ? kLMSPoolBlockInUse : kLMSPoolBlockFree);
      if (i != 0) {
        EXPECT_EQ(PoolMarker(blocks[i]), kLMSPoolBlockFree);
      }
      for (int j = 0; j < 3; ++j)
        if (alive[j]) {
          EXPECT_EQ(Bytes(blocks[j]), "payload") << j;
        }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  MsgBlock_FreeChain(nullptr);
}

TEST_F(MsgBlockTest, ChainLengthCountsReadableBytesOnly) {
  EXPECT_EQ(MsgBlock_ChainLength(nullptr), 0u);
  MsgBlock* consumed = Make("abc", 3);
  MsgBlock* chain = Chain({consumed, Make("hello", 1), Make("")});
  EXPECT_EQ(MsgBlock_ChainLength(consumed), 4u);
  EXPECT_EQ(MsgBlock_ChainLength(chain->cont->cont), 0u);
  MsgBlock_FreeChain(chain);
}

struct ModeCase {
  uint32_t mode;
  bool twoBlocks;
  int blocks;                 // blocks in the copy
  bool shared;                // copies share the source data
  std::vector<uint32_t> caps; // capacities of deep copies
  bool userCarried;
};

TEST_F(MsgBlockTest, CopyModes) {
  const ModeCase cases[] = {
      {0, false, 1, true, {}, true},     {1, false, 1, false, {5}, true},
      {2, false, 1, true, {}, true},     {3, false, 1, false, {5}, true},
      {0, true, 2, true, {}, true},      {1, true, 2, false, {3, 5}, true},
      {2, true, 1, false, {8}, false},   {3, true, 1, false, {8}, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.twoBlocks ? " 3+5" : " one block"));
    // Read pointers are moved so that readable length and capacity differ.
    MsgBlock* src = c.twoBlocks ? Chain({Make("xabc", 1, 1), Make("xydefgh", 2, 2)}) : Make("xyhello", 2, 1);
    src->next = src->link2 = src;  // owner links: never copied
    const std::string expected = c.twoBlocks ? "abcdefgh" : "hello";

    MsgBlock* copy = reinterpret_cast<MsgBlock*>(0x1);
    ASSERT_EQ(MsgBlock_CopyChainMode(src, c.mode, &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Count(copy), c.blocks);
    EXPECT_EQ(Bytes(copy), expected);

    int i = 0;
    const MsgBlock* s = src;
    for (MsgBlock* b = copy; b; b = b->cont, ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(b->next, nullptr);
      EXPECT_EQ(b->link2, nullptr);
      if (c.shared) {
        EXPECT_EQ(b->data, s->data);
        EXPECT_EQ(b->flags & kMsgBlockSameAllocation, 0u);
        EXPECT_EQ(b->word6, 0x6666u);  // a shared copy carries every field
        EXPECT_EQ(b->word11, 0x1111u);
      } else {
        EXPECT_NE(b->data, s->data);
        EXPECT_EQ(b->flags, kMsgBlockSameAllocation);
        EXPECT_EQ(Capacity(b), c.caps[i]);
        EXPECT_EQ(b->data->refCount, 1);
        EXPECT_EQ(b->word6, 0u);  // not carried by a deep copy
        EXPECT_EQ(b->word11, 0u);
      }
      EXPECT_EQ(b->userWord, c.userCarried ? s->userWord : 0u);
      EXPECT_EQ(b->userInfo[15], c.userCarried ? s->userInfo[15] : 0);
      EXPECT_EQ(b->userArea[31], c.userCarried ? s->userArea[31] : 0);
      if (s->cont && c.blocks > 1) s = s->cont;
    }

    // A write through the source shows in shared copies only; the copy's
    // read pointer is its own.
    *src->rptr = 'Z';
    EXPECT_EQ(*copy->rptr == 'Z', c.shared);
    copy->rptr += 1;
    EXPECT_EQ(MsgBlock_Length(src), c.twoBlocks ? 3u : 5u);

    MsgBlock_FreeChain(src);  // the copy outlives its source
    EXPECT_EQ(MsgBlock_ChainLength(copy), expected.size() - 1);
    MsgBlock_FreeChain(copy);
  }
}

TEST_F(MsgBlockTest, NullArguments) {
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    MsgBlock* untouched = reinterpret_cast<MsgBlock*>(0x1234);
    EXPECT_EQ(MsgBlock_CopyChainMode(nullptr, mode, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<MsgBlock*>(0x1234));
  }
  MsgBlock* b = Make("x");
  EXPECT_EQ(MsgBlock_CopyChainMode(b, 0, nullptr), kErrParam);
  MsgBlock_FreeChain(b);
  EXPECT_EQ(MsgBlock_DupChain(nullptr), nullptr);
  EXPECT_EQ(MsgBlock_CopyChain(nullptr), nullptr);
  EXPECT_EQ(MsgBlock_CoalesceChain(nullptr), nullptr);
}

TEST_F(MsgBlockTest, NamedCopiesUseTheirModes) {
  MsgBlock* one = Make("one");
  MsgBlock* dup = MsgBlock_DupChain(one);
  MsgBlock* deep = MsgBlock_CopyChain(one);
  MsgBlock* coalesced = MsgBlock_CoalesceChain(one);  // one block: a deep copy
  ASSERT_TRUE(dup && deep && coalesced);
  EXPECT_EQ(dup->data, one->data);
  EXPECT_NE(deep->data, one->data);
  EXPECT_NE(coalesced->data, one->data);
  EXPECT_EQ(coalesced->userWord, one->userWord);
  EXPECT_EQ(Bytes(coalesced), "one");
  MsgBlock_FreeChain(one);
  MsgBlock_FreeChain(dup);
  MsgBlock_FreeChain(deep);
  MsgBlock_FreeChain(coalesced);
}

TEST_F(MsgBlockTest, FailedCopyFreesWhatItMadeAndReturnsNull) {
  // A block whose readable window claims almost 4 GiB: copying its bytes
  // cannot get memory. (Its bytes are never read: the allocation fails
  // first.)
  uint8_t byte = 0;
  MsgBlock huge{};
  huge.rptr = &byte;
  huge.wptr = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&byte) + 0xFFFFFFF0u);
  MsgBlock* head = Make("abc");
  head->cont = &huge;
  for (uint32_t mode : {1u, 3u}) {
    SCOPED_TRACE(mode);
    MsgBlock* copy = reinterpret_cast<MsgBlock*>(0x1);
    EXPECT_EQ(MsgBlock_CopyChainMode(head, mode, &copy), kErrMemFull);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(PoolInUse(), startInUse_ + 1);  // only the source block
  }
  EXPECT_EQ(MsgBlock_CopyChain(head), nullptr);
  head->cont = nullptr;
  MsgBlock_FreeChain(head);
}

TEST_F(MsgBlockTest, ChainOwnerFreesItsChain) {
  MsgChain owned(Chain({Make("ab"), Make("cd")}));
  EXPECT_EQ(MsgBlock_ChainLength(owned.get()), 4u);
  MsgBlock_SetRecvTime(owned.get(), 0x0102030405060708ull);
  EXPECT_EQ(MsgBlock_RecvTime(owned.get()), 0x0102030405060708ull);
  MsgChain copy(MsgBlock_CopyChain(owned.get()));
  EXPECT_EQ(MsgBlock_RecvTime(copy.get()), 0x0102030405060708ull);  // carried in the user area
}

}  // namespace
