/*
 * Allocates, shares, copies and frees message chains whose bytes sit in reference-counted data
 * blocks. A new block starts with a count of one; a shared copy is a separate header over the same
 * bytes and raises the count, while a deep copy gets a data block of its own. Freeing a chain
 * drops one reference per block, and the last drop returns the bytes to the pool. The named copy
 * functions pick a mode for MsgBlock_CopyChainMode, which goes block by block or merges the chain
 * into one new block.
 */
#include "core/msgblock.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "core/memory.h"

namespace {

// One pool block holds the data block header, the first message block and
// the data bytes, in that order.
constexpr size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
// Rounding keeps the next part aligned relative to the start of the pool block: AlignUp(30, 8) is
// 37 / 8 * 8 = 32.
constexpr size_t kMsgBlockOffset = AlignUp(sizeof(MsgDataBlock), alignof(MsgBlock));
constexpr size_t kDataOffset = AlignUp(kMsgBlockOffset + sizeof(MsgBlock), alignof(std::max_align_t));

MsgBlock* FirstBlockOf(MsgDataBlock* data) {
  return reinterpret_cast<MsgBlock*>(reinterpret_cast<uint8_t*>(data) + kMsgBlockOffset);
}

// The field is a plain int32_t, so changes to a data block that is already shared must go through
// this view to stay atomic.
std::atomic_ref<int32_t> RefCount(MsgDataBlock* data) { return std::atomic_ref<int32_t>(data->refCount); }

// Readable bytes of one block (a block whose pointers are out of order
// counts as empty).
uint64_t Readable(const MsgBlock* b) { return b->wptr > b->rptr ? uint64_t(b->wptr - b->rptr) : 0; }

// Example: after one allocation and one share the count is 2. Freeing the first block lowers it to
// 1 and returns no memory, because its header lies inside the data allocation. Freeing the share
// then returns its own header and, having seen a count of 1, the data block with the first header
// in it.
void FreeOne(MsgBlock* block) {
  MsgDataBlock* data = block->data;
  const bool ownAllocation = (block->flags & kMsgBlockSameAllocation) == 0;
  if (data == nullptr) {
    if (ownAllocation) LMSMemPoolFree(block, 0);
    return;
  }
  std::atomic_ref<int32_t> refs = RefCount(data);
  int32_t count = refs.load(std::memory_order_acquire);
  do {
    if (count <= 0) return;  // already released: nothing to free
  } while (!refs.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  // The first block of an allocation goes only with its data block.
  if (ownAllocation) LMSMemPoolFree(block, 0);
  // count still holds the value from before the decrement, so 1 means this call dropped the last
  // reference.
  if (count == 1) LMSMemPoolFree(data, 0);
}

void CopyUserFields(const MsgBlock* from, MsgBlock* to) {
  to->userWord = from->userWord;
  std::memcpy(to->userInfo, from->userInfo, sizeof to->userInfo);
  std::memcpy(to->userArea, from->userArea, sizeof to->userArea);
}

LMSErr DeepCopyBlock(const MsgBlock* src, MsgBlock** out) {
  const uint64_t length = Readable(src);
  if (length > UINT32_MAX) return kErrMemFull;
  MsgBlock* copy = nullptr;
  if (LMSErr err = MsgBlock_Alloc(uint32_t(length), 0, &copy)) return err;
  if (length) std::memcpy(copy->wptr, src->rptr, size_t(length));
  // Moving the write pointer makes the copied bytes readable; rptr stays at the base.
  copy->wptr += length;
  CopyUserFields(src, copy);
  *out = copy;
  return kErrNone;
}

LMSErr ShareBlock(const MsgBlock* src, MsgBlock** out) {
  auto* copy = static_cast<MsgBlock*>(LMSMemPoolAlloc(sizeof(MsgBlock), 0));
  if (copy == nullptr) return kErrMemFull;
  // The copied rptr and wptr give the share its own window, so reading from one header does not
  // move the other.
  std::memcpy(static_cast<void*>(copy), src, sizeof(MsgBlock));
  copy->next = nullptr;
  copy->link2 = nullptr;
  copy->cont = nullptr;
  // The source may be the first block of its allocation. With the bit still set, FreeOne would not
  // return this separately allocated header to the pool.
  copy->flags &= ~kMsgBlockSameAllocation;
  // Relaxed order is enough, since the source block already holds a reference that keeps the data
  // alive.
  if (copy->data) RefCount(copy->data).fetch_add(1, std::memory_order_relaxed);
  *out = copy;
  return kErrNone;
}

LMSErr CopyBlock(const MsgBlock* src, uint32_t mode, MsgBlock** out) {
  return (mode & 1) ? DeepCopyBlock(src, out) : ShareBlock(src, out);
}

LMSErr CopyBlockByBlock(const MsgBlock* chain, uint32_t mode, MsgBlock** out) {
  MsgBlock* head = nullptr;
  MsgBlock** tail = &head;
  for (const MsgBlock* b = chain; b; b = b->cont) {
    MsgBlock* copy = nullptr;
    if (LMSErr err = CopyBlock(b, mode, &copy)) {
      // Both kinds of copy come back with a null cont, so the partial list is properly ended and
      // can be freed at any point; head is null if the first copy failed.
      MsgBlock_FreeChain(head);
      return err;
    }
    *tail = copy;
    tail = &copy->cont;
  }
  *out = head;
  return kErrNone;
}

LMSErr CoalesceBlocks(const MsgBlock* chain, MsgBlock** out) {
  uint64_t total = 0;
  for (const MsgBlock* b = chain; b; b = b->cont) {
    total += Readable(b);
    // Checked inside the loop, before the total is narrowed to the 32-bit size that MsgBlock_Alloc
    // takes.
    if (total > UINT32_MAX) return kErrMemFull;
  }
  MsgBlock* copy = nullptr;
  if (LMSErr err = MsgBlock_Alloc(uint32_t(total), 0, &copy)) return err;
  // The second pass appends at wptr: blocks of 100 and 50 bytes land at offsets 0 and 100, leaving
  // wptr at base + 150, the limit. User fields are not copied and stay zero.
  for (const MsgBlock* b = chain; b; b = b->cont) {
    const uint64_t length = Readable(b);
    if (length) std::memcpy(copy->wptr, b->rptr, size_t(length));
    copy->wptr += length;
  }
  *out = copy;
  return kErrNone;
}

}  // namespace

LMSErr MsgBlock_Alloc(uint32_t size, uint32_t /*flags*/, MsgBlock** outBlock) {
  if (outBlock == nullptr) return kErrParam;
  *outBlock = nullptr;
  // Added in 64 bits, so a size near UINT32_MAX is refused instead of wrapping to a small
  // allocation.
  const uint64_t total = uint64_t(kDataOffset) + size;
  if (total > UINT32_MAX) return kErrMemFull;
  // Only the headers are set; the data bytes of a reused pool block are
  // left as they are.
  auto* data = static_cast<MsgDataBlock*>(LMSMemPoolAlloc(uint32_t(total), 0));
  if (data == nullptr) return kErrMemFull;
  uint8_t* base = reinterpret_cast<uint8_t*>(data) + kDataOffset;
  // Clears both headers up to the data, which leaves the links, user fields and word fields zero.
  std::memset(static_cast<void*>(data), 0, kDataOffset);
  data->base = base;
  // With size 0, rptr, wptr and limit coincide: a valid block with nothing to read and no room.
  data->limit = base + size;
  data->refCount = 1;
  MsgBlock* block = FirstBlockOf(data);
  block->rptr = base;
  block->wptr = base;
  block->data = data;
  block->flags = kMsgBlockSameAllocation;
  *outBlock = block;
  return kErrNone;
}

MsgBlock* MsgBlock_New(uint32_t size) {
  MsgBlock* block = nullptr;
  return MsgBlock_Alloc(size, 0, &block) == kErrNone ? block : nullptr;
}

void MsgBlock_FreeChain(MsgBlock* chain) {
  while (chain) {
    MsgBlock* next = chain->cont;  // read before the block may go
    FreeOne(chain);
    chain = next;
  }
}

uint32_t MsgBlock_ChainLength(const MsgBlock* chain) {
  uint64_t total = 0;
  for (const MsgBlock* b = chain; b; b = b->cont) total += Readable(b);
  // Saturates: a chain longer than 32 bits can express reports UINT32_MAX.
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// The capacity spans the whole data block, including bytes already read or written. No reference
// is added, so the result is valid no longer than the references that exist.
MsgDataBlock* MsgBlock_GetBuffer(MsgBlock* block, uint8_t** outLimit, uint32_t* outCapacity) {
  if (block == nullptr || block->data == nullptr) {
    if (outLimit) *outLimit = nullptr;
    if (outCapacity) *outCapacity = 0;
    return block ? block->data : nullptr;
  }
  MsgDataBlock* data = block->data;
  if (outLimit) *outLimit = data->limit;
  if (outCapacity) *outCapacity = uint32_t(data->limit - data->base);
  return data;
}

LMSErr MsgBlock_CopyChainMode(const MsgBlock* chain, uint32_t mode, MsgBlock** outCopy) {
  if (outCopy == nullptr) return kErrParam;
  if (chain == nullptr) return kErrNone;
  MsgBlock* copy = nullptr;
  LMSErr err;
  // Bit 1 is tested first. A single block needs no merging and goes through CopyBlock, where bit 0
  // decides between sharing and copying and the user fields are kept; two or more blocks are
  // merged by copying whatever bit 0 says.
  if ((mode & 2) == 0)
    err = CopyBlockByBlock(chain, mode, &copy);
  else if (chain->cont == nullptr)
    err = CopyBlock(chain, mode, &copy);
  else
    err = CoalesceBlocks(chain, &copy);
  *outCopy = err == kErrNone ? copy : nullptr;
  return err;
}

MsgBlock* MsgBlock_DupChain(const MsgBlock* chain) {
  // Starts as null because an empty chain succeeds without writing the out pointer; a failure also
  // yields null.
  MsgBlock* copy = nullptr;
  MsgBlock_CopyChainMode(chain, 0, &copy);
  return copy;
}

MsgBlock* MsgBlock_CopyChain(const MsgBlock* chain) {
  MsgBlock* copy = nullptr;
  MsgBlock_CopyChainMode(chain, 1, &copy);
  return copy;
}

MsgBlock* MsgBlock_CoalesceChain(const MsgBlock* chain) {
  MsgBlock* copy = nullptr;
  MsgBlock_CopyChainMode(chain, 3, &copy);
  return copy;
}
