/*
 * Wraps Windows and host calls in small functions that check their pointer arguments where a null
 * could arrive and mostly hand back an error code, 0 meaning success. Path helpers convert between
 * C strings and length-prefixed strings, and the date helpers turn host seconds into digit strings
 * through one shared calendar step. The stack keeps its links consistent by holding its own region
 * during push and pop, while the queue leaves locking to the host and keeps only an atomic count
 * beside it. Both containers link the caller's elements in place and allocate none, and both must
 * be initialised before use and disposed after the last use.
 */
#include "core/win_helpers.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/host_calls.h"

// ---------------------------------------------------------------------------
// Host critical regions
// ---------------------------------------------------------------------------
HostRegionGuard::HostRegionGuard(HostRegion region) : region_(region) {
  if (region_) HostEnterCriticalRegion(region_);
}

HostRegionGuard::~HostRegionGuard() {
  // The same null test as in the constructor keeps enter and exit paired on every way out of the
  // guarded scope.
  if (region_) HostExitCriticalRegion(region_);
}

// ---------------------------------------------------------------------------
// Files and folders
// ---------------------------------------------------------------------------
namespace {
constexpr size_t kMaxSpecName = 255;
}  // namespace

LMSErr MakeFileSpecFromCString(const char* path, HostFileSpec* spec) {
  if (path == nullptr || spec == nullptr) return kErrParam;
  // The scan stops at 255, so an overlong path is refused without reading further. The longest
  // accepted path has 254 characters, which puts the closing 0 at name[255].
  const size_t length = strnlen(path, kMaxSpecName);
  if (length >= kMaxSpecName) return kErrParam;
  spec->vRefNum = 0;
  spec->parID = 0;
  spec->name[0] = static_cast<unsigned char>(length);
  std::memcpy(spec->name + 1, path, length);
  spec->name[length + 1] = 0;
  return kErrNone;
}

LMSErr CreateDirectoryForName(const unsigned char* path) {
  if (path == nullptr) return kErrParam;
  // A NUL-terminated copy: the caller's string may be read-only or shared.
  char name[kMaxSpecName + 1];
  // The length byte is at most 255, so the copy and its terminator always fit the 256-byte buffer.
  const size_t length = path[0];
  std::memcpy(name, path + 1, length);
  name[length] = '\0';
  // CreateDirectoryA makes only the last folder of the path; a missing parent comes back as an
  // error. Windows codes are positive, so callers can tell them from negative host codes such as
  // -50.
  if (CreateDirectoryA(name, nullptr)) return kErrNone;
  const DWORD error = GetLastError();
  if (error == DWORD(ERROR_ALREADY_EXISTS)) return kErrNone;
  return static_cast<LMSErr>(error);
}

// ---------------------------------------------------------------------------
// Date and time digits
// ---------------------------------------------------------------------------
namespace {

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
};

// Host seconds already count local wall-clock time, so the broken-down
// date is plain calendar arithmetic with no time-zone shift.
CivilTime BreakDownHostSeconds(uint32_t hostSeconds) {
  using namespace std::chrono;
  // The result is negative for dates before 1970: host second 0 becomes -2082844800, which is
  // exactly -24107 days.
  const int64_t unixSeconds = int64_t(hostSeconds) - kHostEpochToUnixSeconds;
  const sys_seconds t{seconds{unixSeconds}};
  // Rounds down rather than towards zero, so the time of day stays non-negative before 1970. Host
  // second 1 gives 1 January 1904, 00:00:01; truncation would give 2 January and a negative time.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
          unsigned(hms.hours().count()), unsigned(hms.minutes().count()),
          unsigned(hms.seconds().count())};
}

void PutDigits(unsigned char* out, int a, unsigned b, unsigned c) {
  char text[32];
  // Two digits is a minimum width, so one format serves both callers. A year (1904 to 2040 for
  // 32-bit host seconds) prints its four digits, and 9:05:07 becomes "090507" with length byte 6.
  const int n = std::snprintf(text, sizeof text, "%02d%02u%02u", a, b, c);
  const size_t length = n < 0 ? 0 : size_t(n);
  out[0] = static_cast<unsigned char>(length);
  std::memcpy(out + 1, text, length);
  out[length + 1] = 0;
}

}  // namespace

void FormatDateDigits(uint32_t hostSeconds, unsigned char* out) {
  if (out == nullptr) return;
  const CivilTime t = BreakDownHostSeconds(hostSeconds);
  PutDigits(out, t.year, t.month, t.day);
}

void FormatTimeDigits(uint32_t hostSeconds, unsigned char* out) {
  if (out == nullptr) return;
  const CivilTime t = BreakDownHostSeconds(hostSeconds);
  PutDigits(out, int(t.hour), t.minute, t.second);
}

// ---------------------------------------------------------------------------
// Hidden windows
// ---------------------------------------------------------------------------
int32_t LMSRegisterWindowClass(HINSTANCE instance, const char* className, WNDPROC proc) {
  WNDCLASSA wc{};
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = instance;
  wc.hIcon = nullptr;
  wc.hCursor = nullptr;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = className;
  // RegisterClassA answers 0 on failure, and the error is read at once, before another call can
  // replace it.
  if (RegisterClassA(&wc) == 0) return int32_t(GetLastError());
  return 0;
}

int32_t LMSCreateHiddenWindow(HINSTANCE instance, const char* className, HWND* outWindow) {
  // Without WS_VISIBLE the window stays off screen, yet it still receives messages, which its
  // creating thread must pump.
  HWND window = CreateWindowExA(0, className, className, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  if (outWindow) *outWindow = window;
  if (window == nullptr) return int32_t(GetLastError());
  return 0;
}

// ---------------------------------------------------------------------------
// LockedStack
// ---------------------------------------------------------------------------
LMSErr LockedStack_Init(LockedStack* list) {
  if (list == nullptr) return kErrParam;
  list->count.store(0, std::memory_order_relaxed);
  list->head = nullptr;
  list->tail = nullptr;
  list->region = HostNewCriticalRegion();
  return list->region ? kErrNone : kErrMemFull;
}

void LockedStack_Dispose(LockedStack* list) {
  if (list == nullptr) return;
  // The region is disposed without being entered, so no other thread may still be using the list.
  if (list->region) HostDisposeCriticalRegion(list->region);
  list->region = nullptr;
  list->count.store(0, std::memory_order_relaxed);
  list->head = nullptr;
  list->tail = nullptr;
}

void LockedStack_Push(LockedStack* list, LockedStackElem* element) {
  if (list == nullptr || element == nullptr) return;
  HostRegionGuard guard(list->region);
  element->prev = nullptr;
  element->next = list->head;
  // Pushing onto an empty list makes the element the tail too. After pushing A and then B, head is
  // B, tail is A and A's prev points to B.
  if (list->head)
    list->head->prev = element;
  else
    list->tail = element;
  list->head = element;
  // Changed only under the region, so a plain read and write suffice;
  // the word stays atomic for LockedStack_Count's unlocked readers.
  list->count.store(list->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

LockedStackElem* LockedStack_Pop(LockedStack* list) {
  if (list == nullptr) return nullptr;
  HostRegionGuard guard(list->region);
  LockedStackElem* element = list->head;
  if (list->count.load(std::memory_order_relaxed) == 0 || element == nullptr) return nullptr;
  list->head = element->next;
  // Taking the last element clears the tail as well, so head and tail are null together.
  if (list->head)
    list->head->prev = nullptr;
  else
    list->tail = nullptr;
  // Both links are cleared, so the element leaves with no pointers into the list and can be pushed
  // again.
  element->next = nullptr;
  element->prev = nullptr;
  list->count.store(list->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return element;
}

uint32_t LockedStack_Count(const LockedStack* list) {
  // Read without the region, so the number may be out of date by the time the caller uses it.
  return list ? list->count.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------
// CountedQueue
// ---------------------------------------------------------------------------
namespace {
// Lowers the count by one but stops at 0, where a plain subtraction would wrap to 4294967295. A
// failed exchange reloads c, so each retry tests the current value.
void DecrementToZero(std::atomic<uint32_t>& count) {
  uint32_t c = count.load(std::memory_order_relaxed);
  while (c > 0 && !count.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) {
  }
}
}  // namespace

void CountedQueue_Init(CountedQueue* queue) {
  if (queue == nullptr) return;
  queue->count.store(0, std::memory_order_relaxed);
  queue->queue.qFlags = 0;
  queue->queue.qHead = nullptr;
  queue->queue.qTail = nullptr;
  // The count and the header fields are cleared before the host is given the queue.
  HostInitQueue(&queue->queue);
}

void CountedQueue_Dispose(CountedQueue* queue) {
  if (queue) HostDisposeQueue(&queue->queue);
}

void CountedQueue_Enqueue(CountedQueue* queue, HostQElem* element) {
  if (queue == nullptr || element == nullptr) return;
  // Counted before it becomes visible, so a dequeue on another thread
  // never takes the count below the number of queued elements.
  queue->count.fetch_add(1, std::memory_order_relaxed);
  HostEnqueue(element, &queue->queue);
}

HostQElem* CountedQueue_Dequeue(CountedQueue* queue) {
  if (queue == nullptr) return nullptr;
  // The head is read without the host's lock (the host writes it
  // atomically); the host checks under its lock that the element is still
  // queued and refuses it otherwise, and then the new head is tried.
  std::atomic_ref<HostQElem*> head(queue->queue.qHead);
  HostQElem* element = head.load(std::memory_order_acquire);
  while (element != nullptr) {
    // If another thread takes A after this one read it as head, the host refuses A, and the loop
    // goes on with the new head B.
    if (HostDequeue(element, &queue->queue) == kErrNone) {
      // Lowered only after the host has released the element, so for a moment the count can be too
      // high but not too low.
      DecrementToZero(queue->count);
      return element;
    }
    HostQElem* newHead = head.load(std::memory_order_acquire);
    // Refused although it is still the head: the host cannot take it
    // (not bound, or a damaged queue); retrying would never end.
    if (newHead == element) return nullptr;
    element = newHead;
  }
  return nullptr;
}

uint32_t CountedQueue_Count(const CountedQueue* queue) {
  return queue ? queue->count.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------
// Component manager queries
// ---------------------------------------------------------------------------
bool LMSComponentExists(FourCC type, FourCC subType) {
  // The three zeros leave manufacturer and flags out of the match, and the search starts from
  // component 0, the beginning of the list.
  const ComponentDescription looking{type, subType, 0, 0, 0};
  return HostFindNextComponent(0, &looking) != 0;
}

FourCC LMSGetComponentType(uint32_t componentOrInstance, FourCC* outSubType) {
  ComponentDescription desc{};
  // The subtype is written on both outcomes, so the caller never reads an unset value.
  if (HostGetComponentDescription(componentOrInstance, &desc) != kErrNone) {
    if (outSubType) *outSubType = 0;
    return 0;
  }
  if (outSubType) *outSubType = desc.componentSubType;
  return desc.componentType;
}
