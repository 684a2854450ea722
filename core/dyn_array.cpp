/*
 * Manages a growable block of equal-sized elements behind a relocatable handle, and steps through
 * it with an iterator. Insert, Remove and Clear all set the storage through Adjust, which rounds
 * to whole chunks and is the one place that allocates or resizes. Because a resize may move the
 * block, code here fetches the address from the handle again after Adjust. Locks are counted in
 * the array, and the host sees only the first lock and the last unlock.
 */
#include "core/dyn_array.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"

namespace {

// Sets the storage to `elements` rounded up to the chunk. Leaves the array
// as it was on failure.
LMSErr Adjust(DynArray* a, uint64_t elements) {
  const uint64_t chunk = a->chunk ? a->chunk : 1;
  // Rounds up to whole chunks in 64 bits, so the addition cannot wrap: 5 elements with chunk 4
  // become 8.
  const uint64_t wanted = (elements + chunk - 1) / chunk * chunk;
  if (wanted == a->allocatedCount) return kErrNone;
  const uint64_t bytes = wanted * a->elementSize;
  if (wanted > UINT32_MAX || bytes > UINT32_MAX) return kErrMemFull;
  if (a->handle == nullptr) {
    LMSErr err = kErrNone;
    Handle h = LMSNewHandle(uint32_t(bytes), 0, &err);
    if (h == nullptr) return kErrMemFull;
    // The array may have been locked before it had a block; the new block then takes the one host
    // lock that the last Unlock releases.
    if (a->lockCount > 0) HostLockHandle(h);
    a->handle = h;
  } else {
    const LMSErr err = HostResizeHandle(a->handle, size_t(bytes));
    if (err != kErrNone) return err;
  }
  // The recorded sizes change only after the host call has succeeded, so they keep matching the
  // real block.
  a->allocatedCount = uint32_t(wanted);
  a->allocatedBytes = uint32_t(bytes);
  return kErrNone;
}

char* ElementAt(const DynArray* a, uint32_t index) { return *a->handle + size_t(index - 1) * a->elementSize; }

// The element named by a reading index, or 0 when there is none.
uint32_t ReadIndex(const DynArray* a, uint32_t index) {
  if (a == nullptr || a->handle == nullptr) return 0;
  // On an empty array this gives 0, which the range test below turns into "no element".
  if (index == kDynArrayLast) index = a->count;
  return index >= 1 && index <= a->count ? index : 0;
}

// Overwrites every field without freeing anything, so an array that owns a block must be disposed
// first. If the immediate allocation fails, the settings remain and a later insertion tries again.
LMSErr Setup(DynArray* a, uint32_t elementSize, uint32_t flags, uint32_t chunk, uint32_t initialCount) {
  if (a == nullptr) return kErrParam;
  *a = DynArray{};
  if (elementSize == 0 || chunk == 0) return kErrParam;
  a->elementSize = elementSize;
  a->chunk = chunk;
  a->flags = flags;
  if (!(flags & kDynArrayAllocateNow)) return kErrNone;
  return Adjust(a, initialCount);
}

}  // namespace

uint32_t DynArray_DefaultChunk(uint32_t elementSize) {
  if (elementSize > 1024) return 1;
  // Elements needed to cover 1024 bytes: size 500 gives 1523 / 500 = 3.
  if (elementSize > 256) return (1024 + elementSize - 1) / elementSize;
  return 4;
}

LMSErr DynArray_Init(DynArray* array, uint32_t elementSize, uint32_t flags) {
  return Setup(array, elementSize, flags, DynArray_DefaultChunk(elementSize), 1);
}

LMSErr DynArray_InitWithChunk(DynArray* array, uint32_t elementSize, uint32_t flags, uint32_t initialCount,
                              uint32_t chunk) {
  return Setup(array, elementSize, flags, chunk, initialCount);
}

void DynArray_Dispose(DynArray* array) {
  if (array == nullptr) return;
  LMSDisposeHandle(array->handle);
  // Element size, chunk and flags are kept, so a later insertion can allocate a new block.
  array->handle = nullptr;
  array->allocatedBytes = 0;
  array->allocatedCount = 0;
  array->count = 0;
  array->lockCount = 0;
}

void DynArray_Lock(DynArray* array) {
  if (array == nullptr) return;
  if (array->lockCount++ == 0 && array->handle) HostLockHandle(array->handle);
}

void DynArray_Unlock(DynArray* array) {
  // An unmatched unlock is ignored; otherwise the unsigned count would wrap and the array would
  // seem locked.
  if (array == nullptr || array->lockCount == 0) return;
  if (--array->lockCount == 0 && array->handle) HostUnlockHandle(array->handle);
}

bool DynArray_GetElement(const DynArray* array, uint32_t index, void* out) {
  const uint32_t i = ReadIndex(array, index);
  if (i == 0 || out == nullptr) return false;
  std::memcpy(out, ElementAt(array, i), array->elementSize);
  return true;
}

void* DynArray_ElementPtr(const DynArray* array, uint32_t index) {
  const uint32_t i = ReadIndex(array, index);
  return i ? ElementAt(array, i) : nullptr;
}

LMSErr DynArray_Insert(DynArray* array, uint32_t index, const void* element) {
  if (array == nullptr || element == nullptr || array->elementSize == 0) return kErrParam;
  // Keeps the count below kDynArrayLast, so that this index is above the count in every insertion
  // and appends.
  if (array->count >= kDynArrayLast - 1) return kErrMemFull;
  if (index == 0) index = 1;
  const size_t size = array->elementSize;

  // The element may be a copy inside the block itself, which can move.
  const char* src = static_cast<const char*>(element);
  bool inside = false;
  size_t srcOffset = 0;
  if (array->handle && src >= *array->handle && src < *array->handle + array->allocatedBytes) {
    inside = true;
    // The offset is taken before Adjust, because afterwards the old address may point into a block
    // that has moved.
    srcOffset = size_t(src - *array->handle);
  }

  // Storage is secured before any element moves, so a failure leaves the contents and count as
  // they were.
  const LMSErr err = Adjust(array, uint64_t(array->count) + 1);
  if (err != kErrNone) return err;
  char* data = *array->handle;
  if (inside) src = data + srcOffset;
  if (index <= array->count) {
    char* at = data + (index - 1) * size;
    const size_t tail = (array->count - index + 1) * size;
    // A source inside the moved tail shifts up with it.
    if (inside && src >= at && src < at + tail) src += size;
    std::memmove(at + size, at, tail);
    std::memmove(at, src, size);
  } else {
    std::memmove(data + array->count * size, src, size);
  }
  ++array->count;
  return kErrNone;
}

LMSErr DynArray_Append(DynArray* array, const void* element) {
  return DynArray_Insert(array, kDynArrayLast, element);
}

LMSErr DynArray_Remove(DynArray* array, uint32_t index) {
  if (array == nullptr || array->handle == nullptr || index == 0 || index > array->count) return kErrParam;
  const size_t size = array->elementSize;
  char* at = ElementAt(array, index);
  // For the last element the length is 0 and nothing moves.
  std::memmove(at, at + size, (array->count - index) * size);
  --array->count;
  // Shrinking cannot lose elements; a refused shrink keeps the storage.
  Adjust(array, array->count);
  return kErrNone;
}

LMSErr DynArray_Clear(DynArray* array) {
  if (array == nullptr) return kErrParam;
  // The count is cleared before the resize, so the array is empty even when an error is returned.
  array->count = 0;
  if (array->handle == nullptr) return kErrNone;
  return Adjust(array, 1);
}

void DynArrayIter_Init(DynArrayIter* iter, DynArray* array, bool lock) {
  if (iter == nullptr) return;
  iter->array = array;
  // Records whether this iterator took a lock, so Done releases just that one.
  iter->locked = lock && array != nullptr;
  if (iter->locked) DynArray_Lock(array);
  DynArrayIter_Reset(iter);
}

void DynArrayIter_Reset(DynArrayIter* iter) {
  if (iter == nullptr) return;
  // The lock is left alone, so a locked iterator can be restarted without another Init.
  iter->current = 0;
  iter->next = iter->array && iter->array->count > 0 ? 1 : kDynArrayIterEnd;
}

void* DynArrayIter_NextPtr(DynArrayIter* iter) {
  if (iter == nullptr || iter->array == nullptr || iter->next == kDynArrayIterEnd) return nullptr;
  const DynArray* a = iter->array;
  // Elements removed since the last step can leave next past the end.
  if (iter->next > a->count || a->handle == nullptr) {
    iter->next = kDynArrayIterEnd;
    return nullptr;
  }
  iter->current = iter->next;
  // The end is decided here, so an element appended after the last one was handed out is not
  // visited. At the end, current keeps the last index.
  iter->next = iter->current + 1 <= a->count ? iter->current + 1 : kDynArrayIterEnd;
  return ElementAt(a, iter->current);
}

bool DynArrayIter_Next(DynArrayIter* iter, void* out) {
  void* p = DynArrayIter_NextPtr(iter);
  if (p == nullptr) return false;
  // A null out still advances the iterator, which skips one element.
  if (out) std::memcpy(out, p, iter->array->elementSize);
  return true;
}

uint32_t DynArrayIter_Index(const DynArrayIter* iter) { return iter ? iter->current : 0; }

void DynArrayIter_Done(DynArrayIter* iter) {
  if (iter == nullptr || !iter->locked) return;
  // Cleared before unlocking, so a second Done cannot release a lock held by someone else.
  iter->locked = false;
  DynArray_Unlock(iter->array);
}
