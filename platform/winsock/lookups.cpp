// Name look-ups of the WinSock stand-in: the resolver seam, the blocking
// gethostbyname and gethostname, and the asynchronous look-ups.
//
// An asynchronous look-up runs on one of two worker threads. The worker
// asks the resolver, then, under the task lock and only when the task was
// not cancelled, lays the host entry into the caller's buffer and posts the
// completion to the window. WSACancelAsyncRequest takes the same lock, so
// once it returns the buffer is never written again; a completion already
// posted for a cancelled task is ignored by the caller (its handle is
// unknown by then, and handles are never reused).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/internal.h"
#include "platform/winsock/internal.h"

namespace lms::ws {
namespace {

using lmswin::EqualNoCase;

std::mutex gResolverMutex;
// Null until the first look-up, and again after SetResolver(nullptr); CurrentResolver then creates
// the default one.
std::shared_ptr<Resolver> gResolver;
std::vector<std::uint32_t> gLocalOverride;

std::string SystemHostName() {
  char name[256] = {};
  // One byte less than the array is offered, so the zero filled in beforehand still ends a name
  // that was cut without a terminator.
  if (::gethostname(name, sizeof name - 1) < 0) return {};
  return name;
}

class DefaultResolver final : public Resolver {
 public:
  // Tries the sources from the most local to the most remote: a numeric address, "localhost", the
  // machine's own name, then the system resolver. The first three return without calling
  // getaddrinfo. Addresses stay in network order throughout.
  Result ByName(std::string_view name) override {
    Result r;
    const std::string text(name);
    in_addr literal;
    if (::inet_aton(text.c_str(), &literal)) {
      r.name = text;
      r.v4.push_back(literal.s_addr);
      return r;
    }
    if (EqualNoCase(name, "localhost")) {
      r.name = "localhost";
      r.v4.push_back(HostToNet32(0x7F000001));
      return r;
    }
    if (const std::string own = SystemHostName(); !own.empty() && EqualNoCase(name, own)) {
      // The machine's own name never goes to DNS.
      r.name = text;
      r.v4 = detail::LocalAddresses();
      // A machine with no usable interface still resolves its own name, to 127.0.0.1.
      if (r.v4.empty()) r.v4.push_back(HostToNet32(0x7F000001));
      return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once per type, and h_addr_list
    // would then hold duplicates.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int e = ::getaddrinfo(text.c_str(), nullptr, &hints, &list);
    if (e != 0) {
      r.wsaError = testing::ErrorFromLookup(e);
      return r;
    }
    // getaddrinfo puts the canonical name in the first list entry alone. The name is copied here,
    // before the list that owns it is freed.
    r.name = list->ai_canonname ? list->ai_canonname : text;
    for (addrinfo* a = list; a; a = a->ai_next)
      if (a->ai_family == AF_INET) r.v4.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    if (r.v4.empty()) r.wsaError = WSANO_DATA;
    return r;
  }

  Result ByAddr(std::uint32_t addressNetOrder) override {
    Result r;
    if (addressNetOrder == HostToNet32(0x7F000001)) {
      r.name = "localhost";
      r.v4.push_back(addressNetOrder);
      return r;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addressNetOrder;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the call would succeed with the
    // numeric address as its text.
    int e = ::getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (e != 0) {
      r.wsaError = testing::ErrorFromLookup(e);
      return r;
    }
    r.name = host;
    r.v4.push_back(addressNetOrder);
    return r;
  }
};

// Returns a shared reference and lets go of the mutex, so a look-up keeps its resolver alive if
// SetResolver replaces it meanwhile. The mutex must be free during the look-up too: ByName can
// reach LocalAddresses, which locks it again.
std::shared_ptr<Resolver> CurrentResolver() {
  std::lock_guard guard(gResolverMutex);
  if (!gResolver) gResolver = std::make_shared<DefaultResolver>();
  return gResolver;
}

// Lays a host entry into buf: the record, the address list, one empty
// alias list, the addresses, the name. False (nothing written) when it
// does not fit; *need is the size it takes either way.
bool LayHostEnt(const Resolver::Result& r, char* buf, size_t length, size_t* need) {
  const size_t count = r.v4.size();
  // Two addresses take four pointers: two entries, the null that ends them, and the null that
  // serves as the empty alias list. With 8-byte pointers and the name "host", *need is
  // sizeof(HostEnt) + 32 + 8 + 5.
  const size_t pointers = (count + 1) + 1;  // address list with its null, alias list null
  *need = sizeof(HostEnt) + pointers * sizeof(char*) + count * 4 + r.name.size() + 1;
  // The entry sits at the start of the buffer, which must therefore be
  // aligned for its pointers.
  if (!buf || length < *need || reinterpret_cast<uintptr_t>(buf) % alignof(HostEnt) != 0) return false;
  auto* ent = reinterpret_cast<HostEnt*>(buf);
  // The pointer arrays come straight after the record, where its alignment also suits them. The
  // addresses and the name follow because they are written as bytes and need no alignment.
  auto** addrList = reinterpret_cast<char**>(buf + sizeof(HostEnt));
  auto** aliases = addrList + count + 1;
  char* addrs = reinterpret_cast<char*>(aliases + 1);
  char* name = addrs + count * 4;
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(addrs + i * 4, &r.v4[i], 4);
    addrList[i] = addrs + i * 4;
  }
  addrList[count] = nullptr;
  aliases[0] = nullptr;
  std::memcpy(name, r.name.c_str(), r.name.size() + 1);
  ent->h_name = name;
  ent->h_aliases = aliases;
  ent->h_addrtype = AF_INET_;
  ent->h_length = 4;
  ent->h_addr_list = addrList;
  return true;
}

// ---------------------------------------------------------------------------
struct Task {
  std::uintptr_t handle;
  HWND window;
  UINT message;
  // Belongs to the caller and must stay valid until the completion is posted or the task is
  // cancelled.
  char* buffer;
  int length;
  std::function<Resolver::Result(Resolver&)> work;
  bool cancelled = false;
  bool delivered = false;
};

// Two workers share one queue, and mutex_ guards the queue, the task map and the flags of the
// tasks. A task is in both containers from Start on; a worker takes it from the queue, while
// delivery or Cancel takes it from the map.
class LookupPool {
 public:
  LookupPool() {
    for (auto& w : workers_) w = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~LookupPool() {
    for (auto& w : workers_) w.request_stop();
    {
      // A worker may have tested the stop condition but not yet gone to sleep. Taking the mutex
      // before notifying waits until it sleeps or has left, so the wake-up cannot be lost and join
      // cannot hang on it. Look-ups still queued are dropped without a completion.
      std::lock_guard guard(mutex_);
      wake_.notify_all();
    }
    for (auto& w : workers_) w.join();
  }

  std::uintptr_t Start(HWND window, UINT message, char* buffer, int length,
                       std::function<Resolver::Result(Resolver&)> work) {
    std::lock_guard guard(mutex_);
    auto task = std::make_shared<Task>();
    // Counting starts at 1, so a handle is never the null that the asynchronous calls return on
    // failure.
    task->handle = next_++;
    task->window = window;
    task->message = message;
    task->buffer = buffer;
    task->length = length;
    task->work = std::move(work);
    tasks_[task->handle] = task;
    queue_.push_back(task);
    wake_.notify_one();
    return task->handle;
  }

  int Cancel(std::uintptr_t handle) {
    std::lock_guard guard(mutex_);
    auto it = tasks_.find(handle);
    if (it == tasks_.end()) return WSAEINVAL;
    auto task = it->second;
    tasks_.erase(it);
    if (task->delivered) return WSAEALREADY;
    // The task may still be queued or already be with a worker. Run tests this flag after taking
    // it and again after the look-up, and drops it in both cases.
    task->cancelled = true;
    return 0;
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Task> task;
      {
        std::unique_lock guard(mutex_);
        wake_.wait(guard, [&] { return stop.stop_requested() || !queue_.empty(); });
        if (stop.stop_requested()) return;
        task = queue_.front();
        queue_.pop_front();
        if (task->cancelled) continue;
      }
      auto resolver = CurrentResolver();
      // Runs without the mutex, as a name look-up can block for long and would otherwise hold up
      // Start, Cancel and the other worker.
      Resolver::Result result = task->work(*resolver);
      // Held from the second test of cancelled until the message is posted. If it were released in
      // between, Cancel could return while the caller's buffer was still being written.
      std::lock_guard guard(mutex_);
      if (task->cancelled) continue;
      int error = result.wsaError;
      size_t size = 0;
      if (error == 0) {
        // A negative length counts as 0 and so never fits. When the entry does not fit, size still
        // holds the bytes needed, and the completion carries its low 16 bits along with
        // WSAENOBUFS; a failed look-up carries 0.
        if (!LayHostEnt(result, task->buffer, size_t(std::max(task->length, 0)), &size)) error = WSAENOBUFS;
      }
      task->delivered = true;
      tasks_.erase(task->handle);
      PostMessageA(task->window, task->message, task->handle, MakeSelectLParam(long(size & 0xFFFF), error));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::map<std::uintptr_t, std::shared_ptr<Task>> tasks_;  // not yet delivered or cancelled
  std::uintptr_t next_ = 1;
  // Declared last, and started in the constructor body, so the mutex, queue and map exist before a
  // worker touches them.
  std::jthread workers_[2];
};

LookupPool& Pool() {
  // Created on first use, so a program that makes no asynchronous look-up starts no worker
  // threads.
  static LookupPool pool;
  return pool;
}

// One buffer per thread: the entry gethostbyname returns is overwritten by that thread's next
// successful call and must not be freed. The alignment is there for the check in LayHostEnt.
alignas(8) thread_local char tHostEnt[MAXGETHOSTSTRUCT];

}  // namespace

namespace detail {

std::vector<std::uint32_t> LocalAddresses() {
  {
    std::lock_guard guard(gResolverMutex);
    // An empty override means none is set, so passing an empty list to SetLocalAddresses brings
    // the real interfaces back.
    if (!gLocalOverride.empty()) return gLocalOverride;
  }
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null, so that test
    // has to come first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace detail

namespace testing {

void SetResolver(std::shared_ptr<Resolver> resolver) {
  std::lock_guard guard(gResolverMutex);
  gResolver = std::move(resolver);
}

void SetLocalAddresses(std::vector<std::uint32_t> addresses) {
  std::lock_guard guard(gResolverMutex);
  gLocalOverride = std::move(addresses);
}

// Turns the error codes of getaddrinfo and getnameinfo into WinSock ones; a code without a case of
// its own counts as non-recoverable.
int ErrorFromLookup(int gaiError) {
  switch (gaiError) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_MEMORY: return WSAENOBUFS;
    default: return WSANO_RECOVERY;
  }
}

}  // namespace testing

int gethostname(char* name, int length) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, SOCKET_ERROR);
  if (int injected = detail::TakeFailure(testing::Call::GetHostName)) return detail::Fail(injected, SOCKET_ERROR);
  std::string own = SystemHostName();
  if (own.empty()) return detail::Fail(WSAENETDOWN, SOCKET_ERROR);
  // The terminator must fit as well: "host" needs a length of 5. A short buffer is left untouched,
  // not filled with a cut name.
  if (!name || length < 0 || size_t(length) < own.size() + 1) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  std::memcpy(name, own.c_str(), own.size() + 1);
  return 0;
}

HostEnt* gethostbyname(const char* name) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, static_cast<HostEnt*>(nullptr));
  if (!name) return detail::Fail(WSAEFAULT, static_cast<HostEnt*>(nullptr));
  Resolver::Result r = CurrentResolver()->ByName(name);
  if (r.wsaError) return detail::Fail(r.wsaError, static_cast<HostEnt*>(nullptr));
  size_t need;
  if (!LayHostEnt(r, tHostEnt, sizeof tHostEnt, &need)) return detail::Fail(WSAENOBUFS, static_cast<HostEnt*>(nullptr));
  return reinterpret_cast<HostEnt*>(tHostEnt);
}

HANDLE WSAAsyncGetHostByName(HWND window, UINT message, const char* name, char* buffer, int length) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, HANDLE{nullptr});
  if (!name || !buffer) return detail::Fail(WSAEFAULT, HANDLE{nullptr});
  if (!IsWindow(window)) return detail::Fail(WSAEINVAL, HANDLE{nullptr});
  std::string text(name);
  // The name is copied into the task because the caller's string may be gone when a worker runs
  // it. The result buffer is not copied and is written later, from the worker thread.
  auto handle = Pool().Start(window, message, buffer, length, [text](Resolver& r) { return r.ByName(text); });
  return reinterpret_cast<HANDLE>(handle);
}

HANDLE WSAAsyncGetHostByAddr(HWND window, UINT message, const char* address, int length, int type, char* buffer,
                             int length2) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, HANDLE{nullptr});
  if (!address || !buffer) return detail::Fail(WSAEFAULT, HANDLE{nullptr});
  if (type != AF_INET_ || length != 4) return detail::Fail(WSAEAFNOSUPPORT, HANDLE{nullptr});
  if (!IsWindow(window)) return detail::Fail(WSAEINVAL, HANDLE{nullptr});
  std::uint32_t a;
  // Copied bytewise, as the caller's pointer need not be aligned for a 32-bit read. The value
  // stays in network order, as ByAddr expects.
  std::memcpy(&a, address, 4);
  auto handle = Pool().Start(window, message, buffer, length2, [a](Resolver& r) { return r.ByAddr(a); });
  return reinterpret_cast<HANDLE>(handle);
}

int WSACancelAsyncRequest(HANDLE task) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, SOCKET_ERROR);
  // Cancel reports an unknown handle as WSAEINVAL, which is also what a second cancel of the same
  // task gets, since the first one removed it from the map.
  int e = Pool().Cancel(reinterpret_cast<std::uintptr_t>(task));
  if (e) return detail::Fail(e, SOCKET_ERROR);
  return 0;
}

}  // namespace lms::ws
