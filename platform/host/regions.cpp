// Critical regions (re-entrant for the thread that holds them) and the
// host's intrusive queues.
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "platform/host/host_internal.h"

namespace {

constexpr uint32_t kRegionMagic = 0x4c4d5352;  // "LMSR"

struct Region {
  uint32_t magic = kRegionMagic;
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // changed only by the owner
};

Region* RegionOf(HostRegion r) {
  auto* region = static_cast<Region*>(r);
  return (region != nullptr && region->magic == kRegionMagic) ? region : nullptr;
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
  if (region->owner.load() == std::this_thread::get_id()) {
    while (region->depth > 0) {
      --region->depth;
      region->mutex.unlock();
    }
  }
  region->magic = 0;
  delete region;
}

LMSErr HostEnterCriticalRegion(HostRegion r) {
  Region* region = RegionOf(r);
  if (region == nullptr) return kErrParam;
  region->mutex.lock();
  region->owner.store(std::this_thread::get_id());
  ++region->depth;
  return kErrNone;
}

LMSErr HostExitCriticalRegion(HostRegion r) {
  Region* region = RegionOf(r);
  if (region == nullptr) return kErrParam;
  // Only the holder may leave; anyone else is refused instead of
  // unlocking a mutex it does not own.
  if (region->owner.load() != std::this_thread::get_id() || region->depth == 0) return kErrParam;
  if (--region->depth == 0) region->owner.store(std::thread::id{});
  region->mutex.unlock();
  return kErrNone;
}

void HostInitQueue(HostQHdr* queue) {
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> lock(gQueueMutex);
  queue->qFlags = 0;
  queue->qHead = nullptr;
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
    queue->qHead = element;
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
      queue->qHead = e->qLink;
    }
    if (queue->qTail == e) queue->qTail = previous;
    e->qLink = nullptr;
    return kErrNone;
  }
  return -1;
}

}  // namespace lumaro
