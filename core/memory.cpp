#include "core/memory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/host_calls.h"

// ---------------------------------------------------------------------------
// Allocation wrappers
// ---------------------------------------------------------------------------
namespace {

// Reports the outcome of a host allocation. After a failure, callers that
// test the null result and then read the host's last memory error see -108.
template <class Block>
Block Checked(Block block, LMSErr* outErr) {
  if (block == nullptr && HostLastMemoryError() == kErrNone) HostSetMemoryError(kErrMemFull);
  if (outErr) *outErr = block == nullptr ? LMSErr(kErrMemFull) : LMSErr(kErrNone);
  return block;
}

}  // namespace

Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr) {
  return Checked((flags & kLMSAllocClear) ? HostAllocateClearedPointer(size) : HostAllocatePointer(size), outErr);
}

Handle LMSNewHandle(uint32_t size, uint32_t flags, LMSErr* outErr) {
  return Checked((flags & kLMSAllocClear) ? HostAllocateClearedHandle(size) : HostAllocateHandle(size), outErr);
}

void LMSDisposePtr(Ptr p) {
  if (p) HostFreePointer(p);
}

void LMSDisposeHandle(Handle h) {
  if (h) HostFreeHandle(h);
}

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------
namespace {

constexpr uint32_t kHeaderBytes = sizeof(LMSMemPoolBlockHeader);
// The usable sizes are those of a block with a 20-byte header: every
// block, header included, would be 64, 256, 512, 1024 or a multiple of 512
// bytes. The real header is larger on 64-bit; callers never see it.
constexpr uint64_t kNominalHeaderBytes = 20;
constexpr uint64_t kLargeGranule = 512;
constexpr uint32_t kKindStandard = 2;
constexpr uint32_t kKindLarge = 1;
constexpr FourCC kFreeMemorySelector = FCC("mafm");

// The pool: never destroyed, so blocks freed during process exit find it.
LMSMemPool gPool{};

LMSMemPoolBlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<LMSMemPoolBlockHeader*>(static_cast<char*>(block) - kHeaderBytes);
}

void* BytesOf(LMSMemPoolBlockHeader* header) { return reinterpret_cast<char*>(header) + kHeaderBytes; }

HostRegion PoolRegion() {
  if (LMSMemPool_Setup() != kErrNone) return nullptr;
  return gPool.region.load(std::memory_order_acquire);
}

// Raises a peak word to at least value. The words are read plainly by the
// statistics; writers on several threads only ever raise them.
void RaiseTo(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t> w(word);
  uint32_t seen = w.load(std::memory_order_relaxed);
  while (seen < value && !w.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void RaisePeaks(LMSMemPoolClass* cls, uint32_t inUse) {
  RaiseTo(cls->peakSinceTrim, inUse);
  RaiseTo(cls->peak, inUse);
}

// Marks a block handed out and counts it.
void* HandOut(LMSMemPoolClass* cls, LMSMemPoolBlockHeader* header, uint32_t size, uint32_t flags, bool reused) {
  header->owner = cls;
  header->requestedSize = size;
  std::atomic_ref<uint16_t>(header->marker).store(kLMSPoolBlockInUse, std::memory_order_release);
  void* bytes = BytesOf(header);
  if (reused && (flags & kLMSPoolClear)) std::memset(bytes, 0, size);
  const uint32_t inUse = cls->inUse.fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic_ref<uint32_t>(cls->allocations).fetch_add(1, std::memory_order_relaxed);
  RaisePeaks(cls, inUse);
  return bytes;
}

// ---------------------------------------------------------------------------
// Per-thread caches
// ---------------------------------------------------------------------------
// Each thread keeps the blocks it freed last, up to kCacheDepth per class,
// in front of the class's free list: its allocations take them first, so
// the block freed last is still the first reused, without a lock. Cached
// blocks stay counted in their class's blocks (a class is never removed
// while a cache holds one of its blocks) and are free (marker and in-use
// count). A trim puts the trimming thread's cached blocks back on their
// lists first; a thread that ends puts back all of its own.
constexpr uint32_t kCacheClasses = 8;
constexpr uint32_t kCacheDepth = 32;

struct CacheSlot {
  LMSMemPoolClass* cls;  // valid while count > 0
  LMSMemPoolBlockHeader* top;
  uint32_t count;
};

void PutBackOnList(CacheSlot* slot) {
  // Oldest first, so that the list's top is the block freed last.
  LMSMemPoolBlockHeader* order[kCacheDepth];
  uint32_t n = 0;
  for (LMSMemPoolBlockHeader* h = slot->top; h != nullptr && n < kCacheDepth;
       h = reinterpret_cast<LMSMemPoolBlockHeader*>(h->link.next))
    order[n++] = h;
  while (n > 0) LockedStack_Push(&slot->cls->freeList, &order[--n]->link);
  slot->top = nullptr;
  slot->count = 0;
}

struct ThreadCache {
  CacheSlot slots[kCacheClasses] = {};
  ~ThreadCache() { Flush(); }
  void Flush() {
    for (CacheSlot& s : slots)
      if (s.count > 0) PutBackOnList(&s);
  }
  CacheSlot* Holding(const LMSMemPoolClass* cls) {
    for (CacheSlot& s : slots)
      if (s.count > 0 && s.cls == cls) return &s;
    return nullptr;
  }
  CacheSlot* HoldingUsable(uint32_t usable) {
    for (CacheSlot& s : slots)
      if (s.count > 0 && s.cls->usableSize == usable) return &s;
    return nullptr;
  }
  // The slot for a class's freed block: its own, else an empty one.
  CacheSlot* For(LMSMemPoolClass* cls) {
    CacheSlot* empty = nullptr;
    for (CacheSlot& s : slots) {
      if (s.count > 0 && s.cls == cls) return &s;
      if (s.count == 0 && empty == nullptr) empty = &s;
    }
    if (empty) empty->cls = cls;
    return empty;
  }
};

thread_local ThreadCache tCache;

LMSMemPoolBlockHeader* PopCached(CacheSlot* slot) {
  LMSMemPoolBlockHeader* h = slot->top;
  slot->top = reinterpret_cast<LMSMemPoolBlockHeader*>(h->link.next);
  --slot->count;
  h->link.next = nullptr;
  return h;
}

void* TakeCached(CacheSlot* slot, uint32_t size, uint32_t flags) {
  LMSMemPoolClass* cls = slot->cls;
  return HandOut(cls, PopCached(slot), size, flags, true);
}

// Takes a block from a class: the most recently freed one, else a new
// (zeroed) block from the host. Runs under the pool's region.
void* TakeBlock(LMSMemPoolClass* cls, uint32_t size, uint32_t flags) {
  if (CacheSlot* slot = tCache.Holding(cls)) return TakeCached(slot, size, flags);
  auto* header = reinterpret_cast<LMSMemPoolBlockHeader*>(LockedStack_Pop(&cls->freeList));
  const bool reused = header != nullptr;
  if (!reused) {
    header = reinterpret_cast<LMSMemPoolBlockHeader*>(HostAllocateBlock(size_t(cls->usableSize) + kHeaderBytes));
    if (header == nullptr) return nullptr;
    header->hostFlags = uint16_t(flags & kLMSPoolRecordedFlag);
    cls->blocks += 1;
  }
  return HandOut(cls, header, size, flags, reused);
}

// The class of exactly that usable size, created in order when missing;
// null when its record cannot be made. Runs under the pool's region.
LMSMemPoolClass* FindOrMakeClass(uint32_t usable, uint32_t kind) {
  LMSMemPoolClass** link = &gPool.classes;
  while (*link && (*link)->usableSize < usable) link = &(*link)->next;
  if (*link && (*link)->usableSize == usable) return *link;
  auto* cls = new (std::nothrow) LMSMemPoolClass{};
  if (cls == nullptr) return nullptr;
  if (LockedStack_Init(&cls->freeList) != kErrNone) {
    delete cls;
    return nullptr;
  }
  cls->usableSize = usable;
  cls->kind = kind;
  cls->next = *link;
  *link = cls;
  return cls;
}

void* TakeFromAnyLargeEnough(uint32_t usable, uint32_t size, uint32_t flags) {
  for (LMSMemPoolClass* cls = gPool.classes; cls; cls = cls->next) {
    if (cls->usableSize < usable) continue;
    if (void* bytes = TakeBlock(cls, size, flags)) return bytes;
  }
  return nullptr;
}

bool TimedTrimDue(const LMSMemPoolClass* cls, uint32_t now) {
  // A class never trimmed is due at once; afterwards the comparison is
  // made on the wrapping tick counter.
  if (cls->nextTrimTick == 0) return now > 0;
  return int32_t(now - cls->nextTrimTick) > 0;
}

void TrimClass(LMSMemPoolClass* cls, uint32_t now) {
  const int64_t freed = int64_t(cls->peakSinceTrim) - int64_t(cls->inUse.load(std::memory_order_relaxed));
  const uint64_t d = uint64_t(std::max<int64_t>(freed, 0));
  const uint64_t target = d + (d * 50) / 100;
  while (LockedStack_Count(&cls->freeList) > target) {
    LockedStackElem* block = LockedStack_Pop(&cls->freeList);
    if (block == nullptr) break;
    HostFreeBlock(reinterpret_cast<Ptr>(block));
    cls->blocks -= 1;
  }
  const uint32_t freeCount = LockedStack_Count(&cls->freeList);
  cls->peakSinceTrim = cls->blocks > freeCount ? cls->blocks - freeCount : 0;
  cls->nextTrimTick = now + kLMSPoolTrimInterval;
}

}  // namespace

bool LMSMemPoolUsableSize(uint32_t size, uint32_t* outUsable, uint32_t* outKind) {
  static constexpr uint32_t kStandard[] = {44, 236, 492, 1004};
  for (uint32_t usable : kStandard) {
    if (size <= usable) {
      *outUsable = usable;
      *outKind = kKindStandard;
      return true;
    }
  }
  const uint64_t whole = uint64_t(size) + kNominalHeaderBytes;
  const uint64_t rounded = (whole + kLargeGranule - 1) / kLargeGranule * kLargeGranule;
  const uint64_t usable = rounded - kNominalHeaderBytes;
  // The block, real header included, must stay addressable with 32-bit sizes.
  if (usable + kHeaderBytes > UINT32_MAX) return false;
  *outUsable = uint32_t(usable);
  *outKind = kKindLarge;
  return true;
}

LMSErr LMSMemPool_Setup() {
  if (gPool.region.load(std::memory_order_acquire) != nullptr) return kErrNone;
  HostRegion region = HostNewCriticalRegion();
  if (region == nullptr) return kErrMemFull;
  HostRegion expected = nullptr;
  if (!gPool.region.compare_exchange_strong(expected, region, std::memory_order_acq_rel))
    HostDisposeCriticalRegion(region);  // another thread set the pool up first
  return kErrNone;
}

LMSMemPool* LMSGetMemPool() { return &gPool; }

void* LMSMemPoolAlloc(uint32_t size, uint32_t flags) {
  uint32_t usable = 0;
  uint32_t kind = 0;
  if (!LMSMemPoolUsableSize(size, &usable, &kind)) return nullptr;
  const bool exactClass = (flags & (kLMSPoolAnyClass | kLMSPoolAnyClassAlt)) == 0;
  if (exactClass) {
    if (CacheSlot* slot = tCache.HoldingUsable(usable)) return TakeCached(slot, size, flags);
  }
  HostRegion region = PoolRegion();
  if (region == nullptr) return nullptr;
  HostRegionGuard guard(region);
  if (exactClass) {
    if (LMSMemPoolClass* cls = FindOrMakeClass(usable, kind)) {
      if (void* bytes = TakeBlock(cls, size, flags)) return bytes;
    }
  }
  return TakeFromAnyLargeEnough(usable, size, flags);
}

void LMSMemPoolFree(void* block, uint32_t /*flags*/) {
  if (block == nullptr) return;
  LMSMemPoolBlockHeader* header = HeaderOf(block);
  LMSMemPoolClass* cls = header->owner;
  if (cls == nullptr) return;
  // Only a block handed out goes back; a second free finds the free marker
  // and changes nothing (also when two threads race on the same block).
  uint16_t expected = kLMSPoolBlockInUse;
  if (!std::atomic_ref<uint16_t>(header->marker)
           .compare_exchange_strong(expected, kLMSPoolBlockFree, std::memory_order_acq_rel))
    return;
  // Counted out before the push: once the block is on the free list a trim
  // on another thread may return it and remove the class.
  cls->inUse.fetch_sub(1, std::memory_order_relaxed);
  CacheSlot* slot = tCache.For(cls);
  if (slot == nullptr || slot->count >= kCacheDepth) {
    LockedStack_Push(&cls->freeList, &header->link);
    return;
  }
  header->link.prev = nullptr;
  header->link.next = slot->top ? &slot->top->link : nullptr;
  slot->top = header;
  ++slot->count;
}

uint32_t LMSMemPoolFreeBlocks(const LMSMemPoolClass* cls) {
  if (cls == nullptr) return 0;
  uint32_t n = LockedStack_Count(&cls->freeList);
  for (const CacheSlot& s : tCache.slots)
    if (s.count > 0 && s.cls == cls) n += s.count;
  return n;
}

LMSErr LMSMemPoolSetInfo(FourCC /*selector*/, void* /*data*/) { return kErrStreamUnsupported; }

LMSErr LMSMemPoolInfo(FourCC selector, void* record) {
  if (selector != kFreeMemorySelector) return kErrStreamUnsupported;
  if (record == nullptr) return kErrParam;
  const uint64_t available = HostAvailableMemory();
  const uint32_t word = available > UINT32_MAX ? UINT32_MAX : uint32_t(available);
  std::memcpy(static_cast<char*>(record) + sizeof(uint32_t), &word, sizeof word);
  return kErrNone;
}

void LMSMemPoolTrim(LMSMemPool* pool, bool force) {
  if (pool == nullptr) return;
  HostRegion region = pool->region.load(std::memory_order_acquire);
  if (region == nullptr) return;
  tCache.Flush();
  HostRegionGuard guard(region);
  const uint32_t now = HostTicks();
  LMSMemPoolClass** link = &pool->classes;
  while (LMSMemPoolClass* cls = *link) {
    if (force || TimedTrimDue(cls, now)) TrimClass(cls, now);
    if (cls->blocks == 0) {
      *link = cls->next;
      LockedStack_Dispose(&cls->freeList);
      delete cls;
    } else {
      link = &cls->next;
    }
  }
}
