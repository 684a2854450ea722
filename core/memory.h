// Memory: the allocation wrappers every component uses for its records and
// buffers, and the process-wide pool of fixed-size blocks for the
// short-lived buffers of the media path (message blocks, sample records,
// packet records).
//
// Pool blocks come in size classes. A request of s bytes gets the usable
// size 44, 236, 492 or 1004 (the four standard classes), or above 1004
// bytes (s + 20) rounded up to a multiple of 512, less 20. Each class keeps
// its freed blocks on a last-freed-first-reused list, whose top lies in a
// small per-thread cache (a thread's own frees and allocations need no
// lock); blocks go back to the host only when the pool is trimmed (at most
// every 20 ticks per class, or when forced).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/win_helpers.h"
#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// Allocation wrappers
// ---------------------------------------------------------------------------
constexpr uint32_t kLMSAllocClear = 0x1;  // flags bit 0: cleared block

// A non-relocatable block from the host (cleared when flags bit 0 is set),
// or null. On failure the host's last memory error is set to -108 when it
// is still 0. The error word, when given, receives 0 or -108.
Ptr LMSNewPtr(uint32_t size, uint32_t flags, LMSErr* outErr);
// A relocatable block (handle) from the host, the same way.
Handle LMSNewHandle(uint32_t size, uint32_t flags, LMSErr* outErr);
// Return blocks from the two above to the host (null is ignored).
void LMSDisposePtr(Ptr p);
void LMSDisposeHandle(Handle h);

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------
// Allocation flags of LMSMemPoolAlloc.
constexpr uint32_t kLMSPoolClear = 0x1;            // clear the requested bytes
constexpr uint32_t kLMSPoolRecordedFlag = 0x1000;  // kept in the header of a new block
constexpr uint32_t kLMSPoolAnyClass = 0x10000;     // first existing class large enough
constexpr uint32_t kLMSPoolAnyClassAlt = 0x1000000;

// Markers of a pool block's state.
constexpr uint16_t kLMSPoolBlockInUse = 0x5678;
constexpr uint16_t kLMSPoolBlockFree = 0x1234;

// Ticks between two timed trims of one class.
constexpr uint32_t kLMSPoolTrimInterval = 20;

struct LMSMemPoolClass;

// Header in front of every pool block. It begins with the free-list links.
// On 64-bit it is 32 bytes so that the caller's bytes are 16-aligned; the
// usable sizes callers see do not depend on it.
struct LMSMemPoolBlockHeader {
  LockedStackElem link;       // free-list links while the block is free
  LMSMemPoolClass* owner;     // the class the block belongs to
  uint32_t requestedSize;     // bytes asked for by the last allocation
  uint16_t marker;            // kLMSPoolBlockInUse or kLMSPoolBlockFree
  uint16_t hostFlags;         // bit 12 of the flags that obtained the block
};
static_assert(sizeof(LMSMemPoolBlockHeader) == 32);

struct LMSMemPoolClass {
  LMSMemPoolClass* next;           // next class (larger usable size)
  uint32_t usableSize;             // bytes a caller may use in each block
  uint32_t kind;                   // 2 standard size, 1 rounded large size
  uint32_t blocks;                 // obtained from the host, not yet returned
  std::atomic<uint32_t> inUse;     // handed out, not yet freed
  LockedStack freeList;            // freed blocks, the last freed on top
  uint32_t nextTrimTick;           // host ticks after which a timed trim may run
  uint32_t peakSinceTrim;          // highest in-use count since the last trim
  uint32_t peak;                   // highest in-use count ever
  uint32_t allocations;            // blocks handed out
};

struct LMSMemPool {
  std::atomic<HostRegion> region;     // guards the class list
  LMSMemPoolClass* classes;           // sorted by usable size, smallest first
};

// Usable size and kind for a request of size bytes; false when the size
// class would not fit in 32 bits.
bool LMSMemPoolUsableSize(uint32_t size, uint32_t* outUsable, uint32_t* outKind);

// lmsd 92: the address of the caller's bytes, or null.
void* LMSMemPoolAlloc(uint32_t size, uint32_t flags);
// lmsd 93: returns the block to its class (null and already freed blocks
// are ignored). The flags are not used.
void LMSMemPoolFree(void* block, uint32_t flags);
// lmsd 196: always -5400.
LMSErr LMSMemPoolSetInfo(FourCC selector, void* data);
// lmsd 197: 'mafm' sets the record's second 32-bit word to the host's free
// memory in bytes (saturated at 0xFFFFFFFF); other selectors -5400.
LMSErr LMSMemPoolInfo(FourCC selector, void* record);
// The free blocks of a class the calling thread can see: those on its
// free list and those in the calling thread's cache.
uint32_t LMSMemPoolFreeBlocks(const LMSMemPoolClass* cls);
// Trims every class: called with force false from every presentation idle
// and with force true when the last presentation goes.
void LMSMemPoolTrim(LMSMemPool* pool, bool force);
// The process-wide pool (it lives until the end of the process).
LMSMemPool* LMSGetMemPool();
// Creates the pool's region. Called by the library's first start-up; the
// pool also sets itself up on first use. 0, or -108 when the host gives no
// region.
LMSErr LMSMemPool_Setup();
