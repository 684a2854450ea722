// Memory of the host: non-relocatable pointer blocks, relocatable handles
// and the zeroed blocks of the library's pool.
//
// A pointer block carries a small header before the caller's bytes
// {size, capacity, magic}. It never moves, so a resize works in place:
// shrinking always succeeds, growing succeeds within the capacity the
// block was given when it was made (rounded up to a power of two) and
// otherwise fails with -108, leaving the block as it was.
//
// A handle is the address of the master pointer inside a header
// {master, size, lock count, magic}. Live handles are kept in a set, so a
// handle this host did not make (or one already freed) is answered with
// -109 without its memory being read. Locks nest: a handle can move again
// once every lock has been undone. The master pointer is never null
// for a live handle, also for size 0.
//
// Every memory routine sets the calling thread's memory error: 0, -108
// when memory runs out, -109 for a nil or unknown handle, -117 when a
// locked handle would have to move.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/host/host_internal.h"

namespace {

thread_local LMSErr tMemoryError = kErrNone;

// No block is ever this large; bigger requests (a size from damaged
// input, or an overflowed computation) fail with -108 without reaching
// the allocator.
constexpr size_t kMaxBlockSize = size_t(1) << 40;

void SetError(LMSErr err) { tMemoryError = err; }

// ---- pointer blocks -------------------------------------------------------
constexpr uint64_t kPointerMagic = 0x4c4d5350'6f696e74ull;  // "LMSPoint"
constexpr uint64_t kFreedPointerMagic = 0x4c4d5346'72656564ull;

struct alignas(16) PointerHeader {
  size_t size;
  size_t capacity;
  uint64_t magic;
};

PointerHeader* PointerHeaderOf(Ptr p) {
  if (p == nullptr) return nullptr;
  auto* h = reinterpret_cast<PointerHeader*>(p) - 1;
  return h->magic == kPointerMagic ? h : nullptr;
}

size_t CapacityFor(size_t size) {
  if (size <= 32) return 32;
  return std::bit_ceil(size);
}

Ptr NewPointer(size_t size, bool clear) {
  if (size > kMaxBlockSize) {
    SetError(kErrMemFull);
    return nullptr;
  }
  const size_t capacity = CapacityFor(size);
  if (capacity > SIZE_MAX - sizeof(PointerHeader)) {
    SetError(kErrMemFull);
    return nullptr;
  }
  void* raw = clear ? std::calloc(1, sizeof(PointerHeader) + capacity)
                    : std::malloc(sizeof(PointerHeader) + capacity);
  if (raw == nullptr) {
    SetError(kErrMemFull);
    return nullptr;
  }
  auto* h = static_cast<PointerHeader*>(raw);
  h->size = size;
  h->capacity = capacity;
  h->magic = kPointerMagic;
  SetError(kErrNone);
  return reinterpret_cast<Ptr>(h + 1);
}

// ---- handles -------------------------------------------------------------
constexpr uint32_t kHandleMagic = 0x4c4d5348;  // "LMSH"

struct HandleHeader {
  char* master;  // first: the handle is the address of this field
  size_t size;
  uint32_t lockCount;
  uint32_t magic;
};
static_assert(offsetof(HandleHeader, master) == 0);

std::mutex gHandleMutex;
std::unordered_set<HandleHeader*>& LiveHandles() {
  static auto* set = new std::unordered_set<HandleHeader*>;  // lives until exit
  return *set;
}

HandleHeader* HeaderOf(Handle h) { return reinterpret_cast<HandleHeader*>(h); }

// The header of a live handle, or null. The caller holds gHandleMutex.
HandleHeader* LiveHeaderLocked(Handle h) {
  if (h == nullptr) return nullptr;
  HandleHeader* hdr = HeaderOf(h);
  if (LiveHandles().count(hdr) == 0 || hdr->magic != kHandleMagic) return nullptr;
  return hdr;
}

Handle NewHandle(size_t size, bool clear) {
  if (size > kMaxBlockSize) {
    SetError(kErrMemFull);
    return nullptr;
  }
  auto* hdr = static_cast<HandleHeader*>(std::malloc(sizeof(HandleHeader)));
  const size_t bytes = size == 0 ? 1 : size;
  char* data = static_cast<char*>(clear ? std::calloc(1, bytes) : std::malloc(bytes));
  if (hdr == nullptr || data == nullptr) {
    std::free(hdr);
    std::free(data);
    SetError(kErrMemFull);
    return nullptr;
  }
  *hdr = HandleHeader{data, size, 0, kHandleMagic};
  try {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    LiveHandles().insert(hdr);
  } catch (...) {
    std::free(hdr);
    std::free(data);
    SetError(kErrMemFull);
    return nullptr;
  }
  SetError(kErrNone);
  return &hdr->master;
}

}  // namespace

namespace lumaro {

Ptr HostAllocatePointer(size_t size) { return NewPointer(size, false); }
Ptr HostAllocateClearedPointer(size_t size) { return NewPointer(size, true); }

void HostFreePointer(Ptr p) {
  if (p == nullptr) {
    SetError(kErrNone);
    return;
  }
  PointerHeader* h = PointerHeaderOf(p);
  if (h == nullptr) {
    std::fprintf(stderr, "Lumaro: HostFreePointer of a block it did not allocate (%p)\n",
                 static_cast<void*>(p));
    SetError(kErrParam);
    return;
  }
  h->magic = kFreedPointerMagic;
  std::free(h);
  SetError(kErrNone);
}

size_t HostPointerSize(Ptr p) {
  PointerHeader* h = PointerHeaderOf(p);
  if (h == nullptr) {
    SetError(kErrParam);
    return 0;
  }
  SetError(kErrNone);
  return h->size;
}

LMSErr HostResizeMemory(Ptr p, size_t newSize) {
  PointerHeader* h = PointerHeaderOf(p);
  if (h == nullptr) {
    SetError(kErrParam);
    return kErrParam;
  }
  if (newSize > h->capacity) {
    SetError(kErrMemFull);
    return kErrMemFull;
  }
  if (newSize > h->size) std::memset(p + h->size, 0, newSize - h->size);
  h->size = newSize;
  SetError(kErrNone);
  return kErrNone;
}

Handle HostAllocateHandle(size_t size) { return NewHandle(size, false); }
Handle HostAllocateClearedHandle(size_t size) { return NewHandle(size, true); }

void HostFreeHandle(Handle h) {
  if (h == nullptr) {
    SetError(kErrNilHandle);
    return;
  }
  HandleHeader* hdr;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    hdr = LiveHeaderLocked(h);
    if (hdr != nullptr) LiveHandles().erase(hdr);
  }
  if (hdr == nullptr) {
    SetError(kErrNilHandle);
    return;
  }
  hdr->magic = 0;
  std::free(hdr->master);
  std::free(hdr);
  SetError(kErrNone);
}

size_t HostHandleSize(Handle h) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  HandleHeader* hdr = LiveHeaderLocked(h);
  if (hdr == nullptr) {
    SetError(kErrNilHandle);
    return 0;
  }
  SetError(kErrNone);
  return hdr->size;
}

LMSErr HostResizeHandle(Handle h, size_t newSize) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  HandleHeader* hdr = LiveHeaderLocked(h);
  if (hdr == nullptr) {
    SetError(kErrNilHandle);
    return kErrNilHandle;
  }
  if (newSize <= hdr->size) {
    // Shrinking never moves the block (it may be locked).
    hdr->size = newSize;
    SetError(kErrNone);
    return kErrNone;
  }
  if (hdr->lockCount > 0) {
    SetError(kErrMemLocked);
    return kErrMemLocked;
  }
  if (newSize > kMaxBlockSize) {
    SetError(kErrMemFull);
    return kErrMemFull;
  }
  char* grown = static_cast<char*>(std::realloc(hdr->master, newSize));
  if (grown == nullptr) {
    SetError(kErrMemFull);
    return kErrMemFull;
  }
  hdr->master = grown;
  hdr->size = newSize;
  SetError(kErrNone);
  return kErrNone;
}

void HostLockHandle(Handle h) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  HandleHeader* hdr = LiveHeaderLocked(h);
  if (hdr == nullptr) {
    SetError(kErrNilHandle);
    return;
  }
  ++hdr->lockCount;
  SetError(kErrNone);
}

void HostUnlockHandle(Handle h) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  HandleHeader* hdr = LiveHeaderLocked(h);
  if (hdr == nullptr) {
    SetError(kErrNilHandle);
    return;
  }
  if (hdr->lockCount > 0) --hdr->lockCount;
  SetError(kErrNone);
}

LMSErr HostDuplicateHandle(Handle h, Handle* outCopy) {
  if (outCopy == nullptr) {
    SetError(kErrParam);
    return kErrParam;
  }
  *outCopy = nullptr;
  size_t size;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    HandleHeader* hdr = LiveHeaderLocked(h);
    if (hdr == nullptr) {
      SetError(kErrNilHandle);
      return kErrNilHandle;
    }
    size = hdr->size;
  }
  Handle copy = NewHandle(size, false);
  if (copy == nullptr) return kErrMemFull;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    HandleHeader* hdr = LiveHeaderLocked(h);
    if (hdr == nullptr || hdr->size != size) {
      // Freed or resized by another thread meanwhile.
      std::free(HeaderOf(copy)->master);
      LiveHandles().erase(HeaderOf(copy));
      std::free(HeaderOf(copy));
      SetError(kErrNilHandle);
      return kErrNilHandle;
    }
    if (size > 0) std::memcpy(*copy, hdr->master, size);
  }
  *outCopy = copy;
  SetError(kErrNone);
  return kErrNone;
}

Handle NewHandleFromBytes(const void* bytes, size_t size) {
  const LMSErr saved = tMemoryError;
  Handle h = NewHandle(size, false);
  if (h != nullptr && size > 0) std::memcpy(*h, bytes, size);
  if (h != nullptr) tMemoryError = saved;
  return h;
}

Handle HostHandleFromBytes(const void* bytes, size_t size) {
  if (bytes == nullptr && size > 0) {
    SetError(kErrParam);
    return nullptr;
  }
  Handle h = NewHandle(size, false);
  if (h != nullptr && size > 0) std::memcpy(*h, bytes, size);
  return h;
}

bool IsHostHandle(Handle h) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  return LiveHeaderLocked(h) != nullptr;
}

LMSErr HostLastMemoryError() { return tMemoryError; }
void HostSetMemoryError(LMSErr err) { tMemoryError = err; }

uint64_t HostAvailableMemory() {
  SetError(kErrNone);
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return uint64_t(kb) * 1024u;
  }
  return 0;
}

Ptr HostAllocateBlock(size_t size) {
  if (size > kMaxBlockSize) {
    SetError(kErrMemFull);
    return nullptr;
  }
  Ptr p = static_cast<Ptr>(std::calloc(1, size == 0 ? 1 : size));
  SetError(p ? kErrNone : kErrMemFull);
  return p;
}

void HostFreeBlock(Ptr p) {
  std::free(p);
  SetError(kErrNone);
}

}  // namespace lumaro
