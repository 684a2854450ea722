// Critical regions (re-entrant for the thread that holds them) and the
// host's intrusive queues.
//
// A region is a three-state lock word (free, held, held with waiters),
// the holder's thread id and its depth. Entering a free region or one
// already held by the caller, and leaving without waiters, is a single
// atomic operation each, with no system call; a thread that finds the
// region held spins briefly and then sleeps on the lock word until the
// holder wakes it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "platform/host/host_internal.h"

namespace {

constexpr uint32_t kRegionMagic = 0x4c4d5352;  // "LMSR"

constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kHeldWithWaiters = 2;
constexpr int kSpinsBeforeSleeping = 100;

struct Region {
  uint32_t magic = kRegionMagic;
  std::atomic<uint32_t> state{kFree};
  // Written only by the holder; another thread reading it never sees its
  // own id, so the relaxed reads are enough to tell "mine" from "not mine".
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // changed only by the holder
};

Region* RegionOf(HostRegion r) {
  auto* region = static_cast<Region*>(r);
  return (region != nullptr && region->magic == kRegionMagic) ? region : nullptr;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while the word still reads `expected` (a changed word returns at
// once); wakes one sleeper. The word is private to this process.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the lock word is waited on as a plain 32-bit word");

[[gnu::noinline]] void LockSlow(Region* region) {
  for (int i = 0; i < kSpinsBeforeSleeping; ++i) {
    CpuRelax();
    uint32_t expected = kFree;
    if (region->state.load(std::memory_order_relaxed) == kFree &&
        region->state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // From here the word says "waiters" whenever this thread may sleep, so
  // the holder's release wakes one of them.
  while (region->state.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
    FutexWait(&region->state, kHeldWithWaiters);
}

void Lock(Region* region) {
  uint32_t expected = kFree;
  if (!region->state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      [[unlikely]]
    LockSlow(region);
}

[[gnu::noinline]] void WakeOneWaiter(Region* region) { FutexWakeOne(&region->state); }

void Unlock(Region* region) {
  if (region->state.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) [[unlikely]]
    WakeOneWaiter(region);
}

// One lock for every queue: each operation is short and never allocates,
// so it is safe from completion callbacks.
std::mutex gQueueMutex;

}  // namespace

namespace lumaro {

HostRegion HostNewCriticalRegion() { return new (std::nothrow) Region; }

void HostDisposeCriticalRegion(HostRegion r) {
  Region* region = RegionOf(r);
  if (region == nullptr) return;
  // A region disposed by the thread that holds it is released first.
  if (region->owner.load(std::memory_order_relaxed) == std::this_thread::get_id() && region->depth > 0) {
    region->depth = 0;
    region->owner.store(std::thread::id{}, std::memory_order_relaxed);
    Unlock(region);
  }
  region->magic = 0;
  delete region;
}

LMSErr HostEnterCriticalRegion(HostRegion r) {
  Region* region = RegionOf(r);
  if (region == nullptr) return kErrParam;
  const std::thread::id self = std::this_thread::get_id();
  // The owner word equals self only while this thread holds the region,
  // so depth is read only by its holder here.
  if (region->owner.load(std::memory_order_relaxed) == self) {
    ++region->depth;
    return kErrNone;
  }
  Lock(region);
  region->owner.store(self, std::memory_order_relaxed);
  region->depth = 1;
  return kErrNone;
}

LMSErr HostExitCriticalRegion(HostRegion r) {
  Region* region = RegionOf(r);
  if (region == nullptr) return kErrParam;
  // Only the holder may leave; anyone else is refused instead of
  // releasing a region it does not hold.
  if (region->owner.load(std::memory_order_relaxed) != std::this_thread::get_id() || region->depth == 0)
    return kErrParam;
  if (--region->depth == 0) {
    region->owner.store(std::thread::id{}, std::memory_order_relaxed);
    Unlock(region);
  }
  return kErrNone;
}

namespace {

// Callers may read a queue's head without the lock (to pick the element to
// take); the head is written atomically for them.
void SetHead(HostQHdr* queue, HostQElem* element) {
  std::atomic_ref<HostQElem*>(queue->qHead).store(element, std::memory_order_release);
}

}  // namespace

void HostInitQueue(HostQHdr* queue) {
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> lock(gQueueMutex);
  queue->qFlags = 0;
  SetHead(queue, nullptr);
  queue->qTail = nullptr;
}

void HostDisposeQueue(HostQHdr* queue) { HostInitQueue(queue); }

void HostEnqueue(HostQElem* element, HostQHdr* queue) {
  if (element == nullptr || queue == nullptr) return;
  std::lock_guard<std::mutex> lock(gQueueMutex);
  element->qLink = nullptr;
  if (queue->qTail != nullptr) {
    queue->qTail->qLink = element;
  } else {
    SetHead(queue, element);
  }
  queue->qTail = element;
}

// Unlinks element; -1 when it is not in the queue (for instance because
// another thread took it first).
LMSErr HostDequeue(HostQElem* element, HostQHdr* queue) {
  if (element == nullptr || queue == nullptr) return -1;
  std::lock_guard<std::mutex> lock(gQueueMutex);
  HostQElem* previous = nullptr;
  for (HostQElem* e = queue->qHead; e != nullptr; previous = e, e = e->qLink) {
    if (e != element) continue;
    if (previous != nullptr) {
      previous->qLink = e->qLink;
    } else {
      SetHead(queue, e->qLink);
    }
    if (queue->qTail == e) queue->qTail = previous;
    e->qLink = nullptr;
    return kErrNone;
  }
  return -1;
}

}  // namespace lumaro
