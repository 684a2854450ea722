// DynArray: an array of fixed-size elements in a relocatable block, with
// 1-based indexes, and its iterator.
//
// Storage is always a whole number of chunks of elements: it grows when an
// insertion needs another chunk and shrinks when a removal frees one. The
// chunk defaults from the element size: 4 elements, fewer for elements
// above 256 bytes (1024 / size rounded up), 1 above 1024 bytes.
//
// Index kDynArrayLast names the last element when reading and the place
// after the last one when inserting. Element addresses are valid only while
// the array is locked: an unlocked block may move on any resize, and the
// host refuses to move a locked one (an insertion that needs more storage
// then fails with the host's "locked" error).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint32_t kDynArrayLast = 0x7FFFFFFF;
constexpr uint32_t kDynArrayIterEnd = 0xFFFFFFFE;
constexpr uint32_t kDynArrayAllocateNow = 0x1;  // flags bit 0: storage at initialisation

struct DynArray {
  Handle handle;            // element block, null until storage is needed
  uint32_t allocatedBytes;
  uint32_t allocatedCount;  // elements the block holds
  uint32_t chunk;           // storage is a multiple of this many elements
  uint32_t elementSize;     // bytes per element
  uint32_t count;           // elements in use
  uint32_t lockCount;
  uint32_t flags;           // kDynArrayAllocateNow; other bits belong to the owner
};

struct DynArrayIter {
  DynArray* array;
  uint32_t current;  // index of the element last handed out, 0 before the first
  uint32_t next;     // index handed out next, kDynArrayIterEnd at the end
  bool locked;       // the iterator locked the array and unlocks it when done
};

// The default chunk for an element size.
uint32_t DynArray_DefaultChunk(uint32_t elementSize);

// Clears the fields; the chunk from the element size. With flags bit 0,
// storage for one chunk is allocated at once. -50 for a missing array or
// an element size of 0, -108.
LMSErr DynArray_Init(DynArray* array, uint32_t elementSize, uint32_t flags);
// The chunk is given (-50 when 0); with flags bit 0 storage for the
// initial count rounded up to the chunk is allocated at once.
LMSErr DynArray_InitWithChunk(DynArray* array, uint32_t elementSize, uint32_t flags, uint32_t initialCount,
                              uint32_t chunk);
// Frees the block and empties the array (count and storage 0); a second
// dispose does nothing.
void DynArray_Dispose(DynArray* array);

void DynArray_Lock(DynArray* array);
void DynArray_Unlock(DynArray* array);

// Copies element index (kDynArrayLast: the last) to out; false for an
// index of 0 or above the count.
bool DynArray_GetElement(const DynArray* array, uint32_t index, void* out);
// The element's address, null for an index of 0 or above the count.
void* DynArray_ElementPtr(const DynArray* array, uint32_t index);
// Inserts a copy of element before index; an index above the count
// (kDynArrayLast included) appends, and 0 is taken as 1 (the front).
LMSErr DynArray_Insert(DynArray* array, uint32_t index, const void* element);
LMSErr DynArray_Append(DynArray* array, const void* element);
// Removes element index; -50 for an index of 0 or above the count.
LMSErr DynArray_Remove(DynArray* array, uint32_t index);
// Count 0 and storage cut to one chunk (nothing without a block).
LMSErr DynArray_Clear(DynArray* array);

// The iterator computes the index it hands out next before it hands out
// the current one. Removing the element just handed out therefore moves
// the following element into its place, and that element is skipped;
// a caller that removes while iterating must step back itself.
void DynArrayIter_Init(DynArrayIter* iter, DynArray* array, bool lock);
void DynArrayIter_Reset(DynArrayIter* iter);
bool DynArrayIter_Next(DynArrayIter* iter, void* out);
void* DynArrayIter_NextPtr(DynArrayIter* iter);
uint32_t DynArrayIter_Index(const DynArrayIter* iter);
// Unlocks the array when the iterator locked it (once).
void DynArrayIter_Done(DynArrayIter* iter);
