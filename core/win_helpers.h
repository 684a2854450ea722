// Small helpers shared by several parts of the library: host file
// records from Windows paths, folder creation, date and time
// digits, hidden-window classes and windows, a locked stack of linked
// elements, a counted host queue, and two component-manager queries.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

// ---------------------------------------------------------------------------
// Host critical regions
// ---------------------------------------------------------------------------
// Holds a host critical region for the lifetime of the guard (regions are
// re-entrant for the holding thread). A null region is not entered.
class HostRegionGuard {
 public:
  explicit HostRegionGuard(HostRegion region);
  ~HostRegionGuard();
  HostRegionGuard(const HostRegionGuard&) = delete;
  HostRegionGuard& operator=(const HostRegionGuard&) = delete;

 private:
  HostRegion region_;
};

// ---------------------------------------------------------------------------
// Files and folders
// ---------------------------------------------------------------------------
// Puts the whole Windows path into the record's name (length byte, the
// characters, a terminating 0) with volume and directory 0. A path of 255
// characters or more (or a null argument) gives -50.
LMSErr MakeFileSpecFromCString(const char* path, HostFileSpec* spec);

// Creates the folder named by a length-prefixed Windows path. An existing
// folder is success (0); any other Windows error is returned as the
// result. The caller's string is not modified.
LMSErr CreateDirectoryForName(const unsigned char* path);

// ---------------------------------------------------------------------------
// Date and time digits
// ---------------------------------------------------------------------------
// Host seconds count local time (the wall clock of the machine) in
// seconds since 1 January 1904, unsigned 32-bit.
constexpr int64_t kHostEpochToUnixSeconds = 2082844800;

// Eight digits YYYYMMDD of the host local date, as a length-prefixed
// string (out needs 10 bytes; a 0 follows the digits).
void FormatDateDigits(uint32_t hostSeconds, unsigned char* out);
// Six digits HHMMSS of the host local time, as a length-prefixed string
// (out needs 8 bytes; a 0 follows the digits).
void FormatTimeDigits(uint32_t hostSeconds, unsigned char* out);

// ---------------------------------------------------------------------------
// Hidden windows
// ---------------------------------------------------------------------------
// Registers a window class (double-click style, that procedure and module
// instance, no extra bytes, no icon, cursor or menu, white brush). 0, or
// the Windows error.
int32_t LMSRegisterWindowClass(HINSTANCE instance, const char* className, WNDPROC proc);
// Creates a hidden popup window of that class (named by the class name,
// position and size 0, no parent or menu) owned by the calling thread.
// 0 and the window, or the Windows error and a null window.
int32_t LMSCreateHiddenWindow(HINSTANCE instance, const char* className, HWND* outWindow);

// ---------------------------------------------------------------------------
// LockedStack: a list under its own host critical region. The element put
// last is taken first. Every element begins with these two links, owned by
// the list while the element is in it.
// ---------------------------------------------------------------------------
struct LockedStackElem {
  LockedStackElem* next;
  LockedStackElem* prev;
};

struct LockedStack {
  HostRegion region;
  std::atomic<uint32_t> count;
  LockedStackElem* head;
  LockedStackElem* tail;
};

// Clears the list and creates its region: 0, or -108 without a region.
LMSErr LockedStack_Init(LockedStack* list);
// Disposes the region and clears the list (the elements are the owner's).
void LockedStack_Dispose(LockedStack* list);
void LockedStack_Push(LockedStack* list, LockedStackElem* element);
// The element pushed last, or null when the list is empty.
LockedStackElem* LockedStack_Pop(LockedStack* list);
// The number of elements; 0 for a null list.
uint32_t LockedStack_Count(const LockedStack* list);

// ---------------------------------------------------------------------------
// CountedQueue: a host queue with an element count in front of it. The
// host queue is safe between threads; the count is kept atomically so
// that it stays exact when several threads enqueue and dequeue.
// ---------------------------------------------------------------------------
struct CountedQueue {
  std::atomic<uint32_t> count;
  HostQHdr queue;
};

void CountedQueue_Init(CountedQueue* queue);
void CountedQueue_Dispose(CountedQueue* queue);
// Appends the element (a null element is ignored).
void CountedQueue_Enqueue(CountedQueue* queue, HostQElem* element);
// Takes the head element, or null when the queue is empty.
HostQElem* CountedQueue_Dequeue(CountedQueue* queue);
uint32_t CountedQueue_Count(const CountedQueue* queue);

// ---------------------------------------------------------------------------
// Component manager queries
// ---------------------------------------------------------------------------
// True when a component of that type and subtype is registered (any
// manufacturer and flags).
bool LMSComponentExists(FourCC type, FourCC subType);
// The type of a component or instance, with its subtype in *outSubType
// when given; 0 (and subtype 0) when the component manager cannot
// describe it.
FourCC LMSGetComponentType(uint32_t componentOrInstance, FourCC* outSubType);
