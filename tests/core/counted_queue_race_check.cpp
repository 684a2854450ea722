// The counted queue between threads, built with ThreadSanitizer on its own
// (the rest of the suite runs under AddressSanitizer, which cannot share a
// process with it): the library's queue code and the host's queue routines
// compiled together, the host routines called directly instead of through
// the dispatcher. Threads enqueue and dequeue at once; every element must
// come out exactly once and the count end at 0, and ThreadSanitizer must
// find no race (a report makes the run fail).
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "core/win_helpers.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"

// The host routines the queue needs, straight to the host's code.
void HostInitQueue(HostQHdr* queue) { lumaro::HostInitQueue(queue); }
void HostDisposeQueue(HostQHdr* queue) { lumaro::HostDisposeQueue(queue); }
void HostEnqueue(HostQElem* element, HostQHdr* queue) { lumaro::HostEnqueue(element, queue); }
LMSErr HostDequeue(HostQElem* element, HostQHdr* queue) { return lumaro::HostDequeue(element, queue); }

// What the rest of the helpers' file refers to; never called here.
[[noreturn]] static void NotHere(const char* what) {
  std::fprintf(stderr, "not part of this check: %s\n", what);
  std::abort();
}
HostRegion HostNewCriticalRegion() { NotHere("regions"); }
void HostDisposeCriticalRegion(HostRegion) { NotHere("regions"); }
LMSErr HostEnterCriticalRegion(HostRegion) { NotHere("regions"); }
LMSErr HostExitCriticalRegion(HostRegion) { NotHere("regions"); }
Component HostFindNextComponent(Component, const ComponentDescription*) { NotHere("components"); }
LMSErr HostGetComponentDescription(Component, ComponentDescription*) { NotHere("components"); }
DWORD GetLastError(void) { NotHere("GetLastError"); }
BOOL CreateDirectoryA(const char*, const SECURITY_ATTRIBUTES*) { NotHere("CreateDirectoryA"); }
ATOM RegisterClassA(const WNDCLASSA*) { NotHere("RegisterClassA"); }
HWND CreateWindowExA(DWORD, const char*, const char*, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, void*) {
  NotHere("CreateWindowExA");
}
HGDIOBJ GetStockObject(int) { NotHere("GetStockObject"); }

int main() {
  constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 20000;
  CountedQueue queue;
  CountedQueue_Init(&queue);
  std::vector<HostQElem> elements(size_t(kProducers) * kPerProducer);
  std::vector<std::atomic<int>> taken(elements.size());
  std::atomic<int> producersLeft{kProducers};
  std::atomic<long> dequeued{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) CountedQueue_Enqueue(&queue, &elements[size_t(p) * kPerProducer + i]);
      producersLeft.fetch_sub(1);
    });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      for (;;) {
        const bool last = producersLeft.load() == 0;
        HostQElem* e = CountedQueue_Dequeue(&queue);
        if (e == nullptr) {
          if (last) return;
          std::this_thread::yield();
          continue;
        }
        taken[size_t(e - elements.data())].fetch_add(1);
        dequeued.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  int wrong = 0;
  for (auto& t : taken) wrong += t.load() != 1;
  const uint32_t left = CountedQueue_Count(&queue);
  CountedQueue_Dispose(&queue);
  if (wrong != 0 || left != 0 || dequeued.load() != long(elements.size())) {
    std::fprintf(stderr, "elements taken other than once: %d, count left %u, dequeued %ld of %zu\n", wrong, left,
                 dequeued.load(), elements.size());
    return 1;
  }
  std::printf("%zu elements, each taken once\n", elements.size());
  return 0;
}
