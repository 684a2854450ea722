// Sockets of the WinSock stand-in: the handle table, the error mapping, the
// socket calls and the connect notifications of WSAAsyncSelect.
//
// A watcher thread polls the sockets whose connect is pending and posts the
// FD_CONNECT message to the selecting window when the connect completes,
// fails or runs past the connect time-out. The message waits in the
// window's queue until the owning thread pumps it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/winsock/internal.h"

// Carries WinSock-style calls over to POSIX sockets. A handle leads through a mutex-guarded table
// to a shared record that owns the descriptor, and calls that may block then work on the
// descriptor outside the lock, so one waiting thread does not hold up the others. Addresses,
// option numbers and flags are translated on the way in, errno values on the way out. connect()
// arms the selection WSAAsyncSelect stored, and the watcher thread disarms it when it reports the
// outcome, so the selection has to be made before the connect. Socket calls are refused unless a
// WSAStartup is still outstanding.
static_assert(std::endian::native == std::endian::little, "the byte-order helpers assume a little-endian host");

namespace lms::ws {
namespace {

using Clock = std::chrono::steady_clock;

// What WSAAsyncSelect registered for a socket. connect() sets armed and deadline,
// ConnectWatcher::Complete clears armed; all of it is read and written under gMutex, because the
// watcher thread looks at it too.
struct Selection {
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  bool armed = false;  // a connect is pending
  Clock::time_point deadline{};
};

// State behind one handle, held through shared_ptr. A call or the watcher may still hold a
// reference after closesocket took the record out of the table, and the descriptor closes only
// when the last one goes. Its number therefore cannot be reused by the system under a call in
// progress.
struct SockRec {
  int fd = -1;
  int type = 0;
  // A record without a descriptor stands for a connection another
  // stand-in owns: it answers getsockname and getpeername only.
  std::optional<sockaddr_in> fixedLocal, fixedPeer;
  // Set once the sending side was shut down here. It makes a later EPIPE read as WSAESHUTDOWN (our
  // own doing) instead of WSAECONNRESET.
  bool shutWr = false;
  int rcvBuf = 0;  // the value last set, 0: never set
  int sndBuf = 0;
  std::optional<Selection> select;
  ~SockRec() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex gMutex;  // guards everything below
std::map<SOCKET, std::shared_ptr<SockRec>> gSockets;
// Handles run 0x100, 0x104, 0x108 and so on. The counter is not wound back on close, so a stale
// handle is not found instead of reaching a newer socket.
SOCKET gNextSocket = 0x100;
// WSAStartup calls not yet matched by WSACleanup; above zero means started.
int gStartups = 0;
WORD gGrantedVersion = 0x0101;
std::chrono::milliseconds gConnectTimeout{21000};
std::map<testing::Call, std::pair<int, int>> gFailures;  // error, times

// One value per thread, so it needs no lock and a failure in one thread does not overwrite the
// code another is about to read.
thread_local int tLastError = 0;

// Returns a shared copy made under the lock, so the record stays valid after the lock is gone even
// if another thread closes the handle. An unknown handle gives null and leaves the last error
// alone; select() relies on that to report its own.
std::shared_ptr<SockRec> Find(SOCKET s) {
  std::lock_guard guard(gMutex);
  auto it = gSockets.find(s);
  return it == gSockets.end() ? nullptr : it->second;
}

// Common prologue: started, and a known socket.
std::shared_ptr<SockRec> Lookup(SOCKET s) {
  // Started() and Find() each take gMutex, which is not recursive, so Lookup must not be called
  // with the lock held. The start check comes first: without WSAStartup even a bad handle gives
  // WSANOTINITIALISED.
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, std::shared_ptr<SockRec>{});
  auto rec = Find(s);
  if (!rec) WSASetLastError(WSAENOTSOCK);
  return rec;
}

// Enters a new descriptor in the table under a fresh handle.
SOCKET AddSocket(int fd, int type) {
  // The record is filled before it enters the table, so no other thread can find it half built.
  auto rec = std::make_shared<SockRec>();
  rec->fd = fd;
  rec->type = type;
  std::lock_guard guard(gMutex);
  SOCKET s = gNextSocket;
  gNextSocket += 4;
  gSockets[s] = std::move(rec);
  return s;
}

// Callers must pass errno before another library call can change it. Only the sending calls pass
// rec, since the shut-down state matters for EPIPE alone.
int FailErrno(int err, const SockRec* rec = nullptr) {
  return detail::Fail(testing::ErrorFromErrno(err, rec && rec->shutWr), SOCKET_ERROR);
}

// Repeats f while a signal interrupts it. f must follow the POSIX habit of a negative result with
// errno set; any other failure goes back to the caller with errno intact.
template <typename F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Converts a caller's address, giving false for null, a length under 16 or a family other than
// AF_INET_; callers turn that into WSAEFAULT. Port and address are in network order on both sides
// and are copied unswapped.
bool ToPosix(const SockAddr* name, int length, sockaddr_in* out) {
  if (!name || length < int(sizeof(SockAddrIn))) return false;
  SockAddrIn in;
  // Copied out instead of cast, since the caller's buffer need not be aligned for SockAddrIn.
  std::memcpy(&in, name, sizeof in);
  if (in.sin_family != AF_INET_) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

// Counterpart of ToPosix for addresses handed back. length is the room on entry and becomes 16 on
// success; with too little room nothing is written and WSAEFAULT is set.
int FromPosix(const sockaddr_in& in, SockAddr* name, int* length) {
  if (!name || !length || *length < int(sizeof(SockAddrIn))) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  SockAddrIn out{};
  out.sin_family = AF_INET_;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *length = sizeof out;
  return 0;
}

// ---------------------------------------------------------------------------
// The connect watcher
class ConnectWatcher {
 public:
  // The thread starts in the body, after wake_ is set, because Run polls wake_ at once. The
  // eventfd is non-blocking so that neither Wake nor the drain in Run can stall.
  ConnectWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // The order matters: the stop is requested before the wake, so the loop sees it when poll
  // returns, and the eventfd is closed after the join because Run still polls it until then.
  ~ConnectWatcher() {
    thread_.request_stop();
    Wake();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  // Adds one to the eventfd counter. Wakes before the next read merge into one, and a wake sent
  // while Run is not yet in poll is not lost, as the counter stays readable.
  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // Snapshot of one pending attempt, taken under the lock and used without it. Complete checks it
  // against the table again, since the socket may have changed while poll waited.
  struct Armed {
    SOCKET s;
    std::shared_ptr<SockRec> rec;  // keeps the descriptor open while polled
    Clock::time_point deadline;
  };

  // Each turn collects the armed sockets under gMutex, polls them unlocked, then reports what
  // finished or expired. An attempt armed during the poll is not in the snapshot, which is why
  // connect() calls Wake after arming.
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<Armed> armed;
      {
        std::lock_guard guard(gMutex);
        for (auto& [s, rec] : gSockets)
          if (rec->select && rec->select->armed) armed.push_back({s, rec, rec->select->deadline});
      }
      // Slot 0 is the wake descriptor, so attempt i sits at fds[i + 1].
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      auto now = Clock::now();
      // With nothing armed the timeout stays -1 and the thread sleeps until Wake.
      int timeout = -1;
      for (auto& a : armed) {
        fds.push_back({a.rec->fd, POLLOUT, 0});
        // The cast drops fractions, so 1 is added to avoid waking just before the deadline and
        // spinning: 20.4 ms left becomes 20, then 21. A deadline already passed is raised to 0
        // below.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(a.deadline - now).count() + 1;
        left = std::max<long long>(left, 0);
        // The nearest deadline decides: 21001 and 500 give 500. The cap of 60000 keeps the value
        // within int; a longer wait just takes another turn of the loop.
        if (timeout < 0 || left < timeout) timeout = int(std::min<long long>(left, 60000));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        // The attempts cannot be watched: each gets its FD_CONNECT with the
        // error now rather than never.
        const int error = testing::ErrorFromErrno(errno);
        for (auto& a : armed) Complete(a, error, true);
        // Without the pause a poll that keeps failing with nothing to complete would spin the
        // thread.
        if (armed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Reading sets the counter back to 0; left unread, it would make every later poll return at
      // once.
      if (fds[0].revents & POLLIN) {
        uint64_t value;
        (void)!::read(wake_, &value, sizeof value);
      }
      now = Clock::now();
      for (size_t i = 0; i < armed.size(); ++i) {
        const short ev = fds[i + 1].revents;
        // POLLERR and POLLHUP are reported although only POLLOUT was asked for, and a failed
        // connect may show up that way. Readiness is tested before the deadline, so an attempt
        // that finished just as time ran out still gets its real result.
        if (ev & (POLLOUT | POLLERR | POLLHUP)) {
          int err = 0;
          socklen_t len = sizeof err;
          // SO_ERROR tells how the connect ended: 0 is success, ECONNREFUSED becomes 10061.
          // Reading it also clears it on the socket.
          if (::getsockopt(armed[i].rec->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
          Complete(armed[i], err ? testing::ErrorFromErrno(err) : 0, false);
        } else if (now >= armed[i].deadline) {
          Complete(armed[i], WSAETIMEDOUT, true);
        }
      }
    }
  }

  // Posts the one FD_CONNECT of the attempt, unless the socket was closed
  // or selected again meanwhile.
  static void Complete(const Armed& a, int error, bool abandon) {
    HWND window;
    UINT message;
    {
      std::lock_guard guard(gMutex);
      auto it = gSockets.find(a.s);
      // The record pointer is compared as well as the handle, and armed must still be set. A
      // close, a new WSAAsyncSelect or an earlier completion each make this attempt stale, and it
      // ends without a message.
      if (it == gSockets.end() || it->second != a.rec || !a.rec->select || !a.rec->select->armed) return;
      // Cleared under the same lock as the check, so an attempt is reported once.
      a.rec->select->armed = false;
      window = a.rec->select->window;
      message = a.rec->select->message;
      // An abandoned attempt is stopped here, but the descriptor stays open and the handle valid
      // until closesocket.
      if (abandon) ::shutdown(a.rec->fd, SHUT_RDWR);
    }
    // Posted after gMutex is released, so the message code does not run under the socket lock. For
    // a time-out the lParam is 10060 (0x274C) in the high word and FD_CONNECT (0x10) in the low
    // one: 0x274C0010.
    PostMessageA(window, message, a.s, MakeSelectLParam(FD_CONNECT, error));
  }

  int wake_;
  std::jthread thread_;
};

// The thread starts at first use, so programs that never select a connect do not get one.
// Constructed after the table, the watcher is destroyed before it, and its thread is joined while
// gSockets still exists.
ConnectWatcher& Watcher() {
  static ConnectWatcher watcher;
  return watcher;
}

// Translates WinSock option numbers, which differ from the host's. Returns 0 with both outputs
// set, or WSAENOPROTOOPT, in which case the outputs must not be used.
int PosixLevelOption(int level, int option, int* posixLevel, int* posixOption) {
  if (level == SOL_SOCKET_) {
    *posixLevel = SOL_SOCKET;
    switch (option) {
      case SO_REUSEADDR_: *posixOption = SO_REUSEADDR; return 0;
      case SO_KEEPALIVE_: *posixOption = SO_KEEPALIVE; return 0;
      case SO_BROADCAST_: *posixOption = SO_BROADCAST; return 0;
      case SO_SNDBUF_: *posixOption = SO_SNDBUF; return 0;
      case SO_RCVBUF_: *posixOption = SO_RCVBUF; return 0;
      case SO_ERROR_: *posixOption = SO_ERROR; return 0;
      case SO_TYPE_: *posixOption = SO_TYPE; return 0;
    }
  } else if (level == IPPROTO_TCP_) {
    *posixLevel = IPPROTO_TCP;
    if (option == TCP_NODELAY_) {
      *posixOption = TCP_NODELAY;
      return 0;
    }
  } else if (level == IPPROTO_IP_) {
    *posixLevel = IPPROTO_IP;
    switch (option) {
      case IP_MULTICAST_IF_: *posixOption = IP_MULTICAST_IF; return 0;
      case IP_MULTICAST_TTL_: *posixOption = IP_MULTICAST_TTL; return 0;
      case IP_MULTICAST_LOOP_: *posixOption = IP_MULTICAST_LOOP; return 0;
      case IP_ADD_MEMBERSHIP_: *posixOption = IP_ADD_MEMBERSHIP; return 0;
      case IP_DROP_MEMBERSHIP_: *posixOption = IP_DROP_MEMBERSHIP; return 0;
    }
  }
  // Reached for an unknown level and also for an unknown option of a known level, as the switches
  // have no default.
  return WSAENOPROTOOPT;
}

}  // namespace

// ---------------------------------------------------------------------------
namespace detail {

bool Started() {
  std::lock_guard guard(gMutex);
  return gStartups > 0;
}

// Returns the error planted by FailNext and uses up one of its times, or 0 when the real call
// should run. With times 2, the first call leaves 1 and the second erases the entry. Takes gMutex,
// so it must be called unlocked.
int TakeFailure(testing::Call call) {
  std::lock_guard guard(gMutex);
  auto it = gFailures.find(call);
  if (it == gFailures.end()) return 0;
  int error = it->second.first;
  if (--it->second.second <= 0) gFailures.erase(it);
  return error;
}

}  // namespace detail

namespace testing {

int ErrorFromErrno(int err, bool sendShut) {
  switch (err) {
    case 0: return 0;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since equal case labels are an error.
    case EWOULDBLOCK:
#endif
    // WinSock reports a non-blocking connect under way as WSAEWOULDBLOCK, so EINPROGRESS joins the
    // would-block group.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK:
    case EBADF: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // POSIX gives one code for two cases: writing after our own shutdown, and writing to a
    // connection the peer has dropped. sendShut tells them apart.
    case EPIPE: return sendShut ? WSAESHUTDOWN : WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EINVAL: return WSAEINVAL;
    case EFAULT: return WSAEFAULT;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EINTR: return WSAEINTR;
    default: return WSAEINVAL;
  }
}

// Read when connect() arms an attempt, so attempts already pending keep their deadline.
void SetConnectTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard guard(gMutex);
  gConnectTimeout = timeout;
}

void SetGrantedVersion(WORD version) {
  std::lock_guard guard(gMutex);
  gGrantedVersion = version;
}

// Replaces what was planted for the same call; counts do not add up.
void FailNext(Call call, int wsaError, int times) {
  std::lock_guard guard(gMutex);
  gFailures[call] = {wsaError, times};
}

void ClearFailures() {
  std::lock_guard guard(gMutex);
  gFailures.clear();
}

int StartupCount() {
  std::lock_guard guard(gMutex);
  return gStartups;
}

}  // namespace testing

// ---------------------------------------------------------------------------
int WSAStartup(WORD versionRequested, WSAData* data) {
  // These failures are returned directly as the code, not as SOCKET_ERROR with a last error, and
  // do not count as a start.
  if (!data) return WSAEFAULT;
  // The low byte is the major version: 0x0101 asks for 1.1. The answer is gGrantedVersion whatever
  // was asked, so a caller must look at wVersion.
  if ((versionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
  std::lock_guard guard(gMutex);
  *data = WSAData{};
  data->wVersion = gGrantedVersion;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock on POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = 0xFFFF;
  data->iMaxUdpDg = 65467;
  ++gStartups;
  return 0;
}

int WSACleanup() {
  std::lock_guard guard(gMutex);
  if (gStartups == 0) {
    tLastError = WSANOTINITIALISED;
    return SOCKET_ERROR;
  }
  --gStartups;
  return 0;
}

int WSAGetLastError() { return tLastError; }
void WSASetLastError(int error) { tLastError = error; }

// The record keeps the WinSock type number while the system gets its own. An injected failure is
// used up only once the library is started, and before the arguments are checked.
SOCKET socket(int af, int type, int protocol) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, INVALID_SOCKET);
  if (int injected = detail::TakeFailure(testing::Call::Socket)) return detail::Fail(injected, INVALID_SOCKET);
  if (af != AF_INET_) return detail::Fail(WSAEAFNOSUPPORT, INVALID_SOCKET);
  int posixType;
  if (type == SOCK_STREAM_) {
    posixType = SOCK_STREAM;
  } else if (type == SOCK_DGRAM_) {
    posixType = SOCK_DGRAM;
  } else {
    return detail::Fail(WSAESOCKTNOSUPPORT, INVALID_SOCKET);
  }
  int fd = ::socket(AF_INET, posixType | SOCK_CLOEXEC, protocol);
  if (fd < 0) return detail::Fail(testing::ErrorFromErrno(errno), INVALID_SOCKET);
  return AddSocket(fd, type);
}

int bind(SOCKET s, const SockAddr* name, int nameLength) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (int injected = detail::TakeFailure(testing::Call::Bind)) return detail::Fail(injected, SOCKET_ERROR);
  sockaddr_in in;
  if (!ToPosix(name, nameLength, &in)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  if (::bind(rec->fd, reinterpret_cast<sockaddr*>(&in), sizeof in) < 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (::listen(rec->fd, backlog) < 0) return FailErrno(errno);
  return 0;
}

SOCKET accept(SOCKET s, SockAddr* address, int* addressLength) {
  auto rec = Lookup(s);
  if (!rec) return INVALID_SOCKET;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  // The lock is not held while this waits; rec keeps the listening descriptor open meanwhile.
  int fd = RetryEintr([&] { return ::accept4(rec->fd, reinterpret_cast<sockaddr*>(&in), &len, SOCK_CLOEXEC); });
  if (fd < 0) return detail::Fail(testing::ErrorFromErrno(errno), INVALID_SOCKET);
  if (address && addressLength) FromPosix(in, address, addressLength);
  // The new socket starts blocking and without a selection, even when the listener has one.
  return AddSocket(fd, SOCK_STREAM_);
}

// Without an FD_CONNECT selection this is a plain connect with its result returned directly. With
// one, a started or finished attempt returns WSAEWOULDBLOCK and the outcome comes by message.
int connect(SOCKET s, const SockAddr* name, int nameLength) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  sockaddr_in in;
  if (!ToPosix(name, nameLength, &in)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  // WinSock refuses the any-address as a destination before anything else.
  if (in.sin_addr.s_addr == 0 || in.sin_port == 0) return detail::Fail(WSAEADDRNOTAVAIL, SOCKET_ERROR);
  if (int injected = detail::TakeFailure(testing::Call::Connect)) return detail::Fail(injected, SOCKET_ERROR);
  int r = RetryEintr([&] { return ::connect(rec->fd, reinterpret_cast<sockaddr*>(&in), sizeof in); });
  // Saved at once, because the lock and clock calls below may change errno.
  const int err = r < 0 ? errno : 0;
  bool notify = false;
  {
    std::lock_guard guard(gMutex);
    // A connect that succeeds immediately is armed too, so the caller gets its message either way:
    // the socket is writable and the watcher's next poll reports 0. An immediate failure such as
    // ENETUNREACH is returned here and posts nothing.
    if (rec->select && (rec->select->events & FD_CONNECT) && (r == 0 || err == EINPROGRESS)) {
      rec->select->armed = true;
      rec->select->deadline = Clock::now() + gConnectTimeout;
      notify = true;
    }
  }
  if (notify) {
    // Called after the lock is released and after arming, so the watcher's next snapshot contains
    // this attempt.
    Watcher().Wake();
    return detail::Fail(WSAEWOULDBLOCK, SOCKET_ERROR);
  }
  if (r < 0) return FailErrno(err);
  return 0;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  // A null buffer is accepted only with length 0.
  if (length < 0 || (!buffer && length > 0)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  if (int injected = detail::TakeFailure(testing::Call::Send)) return detail::Fail(injected, SOCKET_ERROR);
  // MSG_NOSIGNAL turns a broken connection into EPIPE; otherwise SIGPIPE would by default end the
  // process. Of the caller's flags only the lowest bit is passed on. The result may be less than
  // length.
  ssize_t n = RetryEintr([&] { return ::send(rec->fd, buffer, size_t(length), (flags & 1) | MSG_NOSIGNAL); });
  if (n < 0) return FailErrno(errno, rec.get());
  return int(n);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SockAddr* to, int toLength) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (length < 0 || (!buffer && length > 0)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  // Handed over before the injected failure is taken; send() takes it, so one call uses up one
  // failure.
  if (!to) return send(s, buffer, length, flags);
  sockaddr_in in;
  if (!ToPosix(to, toLength, &in)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  if (in.sin_addr.s_addr == 0) return detail::Fail(WSAEADDRNOTAVAIL, SOCKET_ERROR);
  if (int injected = detail::TakeFailure(testing::Call::Send)) return detail::Fail(injected, SOCKET_ERROR);
  ssize_t n = RetryEintr([&] {
    return ::sendto(rec->fd, buffer, size_t(length), (flags & 1) | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in),
                    sizeof in);
  });
  if (n < 0) return FailErrno(errno, rec.get());
  return int(n);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (length < 0 || (!buffer && length > 0)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  // Only the two lowest flag bits are passed on. On a stream, 0 for a non-zero length means the
  // peer has finished sending.
  ssize_t n = RetryEintr([&] { return ::recv(rec->fd, buffer, size_t(length), flags & 3); });
  if (n < 0) return FailErrno(errno);
  return int(n);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SockAddr* from, int* fromLength) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (length < 0 || (!buffer && length > 0)) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  // A sender's address that cannot be answered is refused before the
  // datagram is taken, so that it is not lost.
  if (from && (!fromLength || *fromLength < int(sizeof(SockAddrIn)))) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ssize_t n = RetryEintr(
      [&] { return ::recvfrom(rec->fd, buffer, size_t(length), flags & 3, reinterpret_cast<sockaddr*>(&in), &len); });
  if (n < 0) return FailErrno(errno);
  if (from) FromPosix(in, from, fromLength);
  return int(n);
}

// Built on poll: the sets become one pollfd list, and each set is then rewritten in place with its
// ready sockets. The result counts entries, so a socket ready in two sets counts twice.
int select(int, FdSet* readfds, FdSet* writefds, FdSet* exceptfds, const TimeVal* timeout) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, SOCKET_ERROR);
  // Entry i belongs to fds[i]; add pushes to both together, and the result loop depends on the
  // shared index.
  struct Entry {
    FdSet* set;
    SOCKET s;
    short events;
  };
  std::vector<Entry> entries;
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<SockRec>> held;  // keeps the descriptors open
  // Gives false for a set of more than 64 or for an unknown handle, and the whole call then fails
  // with WSAENOTSOCK. A record without a descriptor adds -1, which poll ignores, so it is not
  // reported ready.
  auto add = [&](FdSet* set, short events) {
    if (!set) return true;
    if (set->fd_count > 64) return false;
    for (unsigned i = 0; i < set->fd_count; ++i) {
      auto rec = Find(set->fd_array[i]);
      if (!rec) return false;
      entries.push_back({set, set->fd_array[i], events});
      fds.push_back({rec->fd, events, 0});
      held.push_back(rec);
    }
    return true;
  };
  if (!add(readfds, POLLIN) || !add(writefds, POLLOUT) || !add(exceptfds, POLLPRI))
    return detail::Fail(WSAENOTSOCK, SOCKET_ERROR);
  // Empty sets are an error, so select cannot serve as a sleep.
  if (fds.empty()) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
  int ms = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
    // Microseconds round up, so a short wait does not become a busy poll: 1500 gives (1500 + 999)
    // / 1000 = 2 ms, and 1 gives 1 ms. Zero stays 0 and returns at once.
    long long total = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    ms = int(std::min<long long>(total, 1 << 30));
  }
  int n = RetryEintr([&] { return ::poll(fds.data(), fds.size(), ms); });
  if (n < 0) return FailErrno(errno);
  // The sets are emptied only after poll succeeded, so a failed call leaves them as passed. The
  // handles survive in entries.
  for (FdSet* set : {readfds, writefds, exceptfds})
    if (set) set->fd_count = 0;
  int count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    short ready = fds[i].revents;
    // Hang-up and error count as readable, because a recv would then return at once instead of
    // waiting.
    bool hit = entries[i].events == POLLIN    ? (ready & (POLLIN | POLLHUP | POLLERR)) != 0
               : entries[i].events == POLLOUT ? (ready & (POLLOUT | POLLERR)) != 0
                                              : (ready & POLLPRI) != 0;
    if (!hit) continue;
    FdSet* set = entries[i].set;
    // Ready handles are packed to the front in their original order.
    set->fd_array[set->fd_count++] = entries[i].s;
    ++count;
  }
  return count;
}

int ioctlsocket(SOCKET s, long command, std::uint32_t* argument) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (!argument) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  if (command == FIONBIO_) {
    {
      std::lock_guard guard(gMutex);
      // A selected socket stays non-blocking, as in WinSock.
      if (*argument == 0 && rec->select && rec->select->events) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
    }
    int flags = ::fcntl(rec->fd, F_GETFL);
    if (flags < 0) return FailErrno(errno);
    // Changes only the non-blocking bit and keeps the other status flags.
    flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(rec->fd, F_SETFL, flags) < 0) return FailErrno(errno);
    return 0;
  }
  if (command == FIONREAD_) {
    int queued = 0;
    if (::ioctl(rec->fd, FIONREAD, &queued) < 0) return FailErrno(errno);
    // For datagram sockets a count of 0 is ambiguous: nothing waiting, or an empty datagram. The
    // zero-timeout poll decides without blocking.
    if (rec->type == SOCK_DGRAM_ && queued == 0) {
      // An empty datagram waiting reads as size 0 on Linux; report 1 so
      // that the reader takes it instead of waiting on it for ever.
      pollfd p{rec->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) queued = 1;
    }
    *argument = std::uint32_t(std::max(queued, 0));
    return 0;
  }
  return detail::Fail(WSAEINVAL, SOCKET_ERROR);
}

// Takes WinSock numbers and value layouts. Memberships and the multicast interface carry addresses
// in network order and are handled first; what remains is treated as an integer.
int setsockopt(SOCKET s, int level, int option, const char* value, int length) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (!value || length < 0) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  int posixLevel, posixOption;
  if (int e = PosixLevelOption(level, option, &posixLevel, &posixOption)) return detail::Fail(e, SOCKET_ERROR);
  if (level == SOL_SOCKET_ && option == SO_RCVBUF_)
    if (int injected = detail::TakeFailure(testing::Call::SetRcvBuf)) return detail::Fail(injected, SOCKET_ERROR);
  if (level == SOL_SOCKET_ && option == SO_SNDBUF_)
    if (int injected = detail::TakeFailure(testing::Call::SetSndBuf)) return detail::Fail(injected, SOCKET_ERROR);
  if (level == IPPROTO_IP_ && (option == IP_ADD_MEMBERSHIP_ || option == IP_DROP_MEMBERSHIP_)) {
    if (length < int(sizeof(IpMreq))) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
    IpMreq req;
    std::memcpy(&req, value, sizeof req);
    // Copied by field name, so the result does not depend on both structures having the same
    // layout.
    ip_mreq m{};
    m.imr_multiaddr.s_addr = req.imr_multiaddr.s_addr;
    m.imr_interface.s_addr = req.imr_interface.s_addr;
    if (::setsockopt(rec->fd, IPPROTO_IP, posixOption, &m, sizeof m) < 0) return FailErrno(errno);
    if (option == IP_ADD_MEMBERSHIP_) {
      // Receive only the groups this socket joined, not every group any
      // socket of the machine joined on the same port.
      int zero = 0;
      ::setsockopt(rec->fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    }
    return 0;
  }
  if (level == IPPROTO_IP_ && option == IP_MULTICAST_IF_) {
    if (length < 4) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
    in_addr a;
    std::memcpy(&a.s_addr, value, 4);
    if (::setsockopt(rec->fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) < 0) return FailErrno(errno);
    return 0;
  }
  // Integer options: WinSock callers pass 4 bytes (TTL and loop may be 1).
  int v = 0;
  if (length >= 4) {
    std::memcpy(&v, value, 4);
  } else if (length >= 1) {
    // Lengths 1 to 3 use the first byte only, read as unsigned, so 0xFF means 255 and not -1.
    v = static_cast<unsigned char>(value[0]);
  } else {
    return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  }
  if (::setsockopt(rec->fd, posixLevel, posixOption, &v, sizeof v) < 0) return FailErrno(errno);
  // The buffer size is remembered only after the system accepted it. Since 0 stands for never set,
  // a size of 0 leaves getsockopt asking the system.
  std::lock_guard guard(gMutex);
  if (level == SOL_SOCKET_ && option == SO_RCVBUF_) rec->rcvBuf = v;
  if (level == SOL_SOCKET_ && option == SO_SNDBUF_) rec->sndBuf = v;
  return 0;
}

int getsockopt(SOCKET s, int level, int option, char* value, int* length) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (!value || !length || *length < 4) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  int posixLevel, posixOption;
  if (int e = PosixLevelOption(level, option, &posixLevel, &posixOption)) return detail::Fail(e, SOCKET_ERROR);
  // Here v == 0 means no remembered size, and the system is asked. After setting 8192, Linux would
  // answer 16384, but the stored 8192 is returned.
  int v = 0;
  {
    std::lock_guard guard(gMutex);
    // Linux reports twice the size asked for; WinSock reports the size set.
    if (level == SOL_SOCKET_ && option == SO_RCVBUF_ && rec->rcvBuf) v = rec->rcvBuf;
    if (level == SOL_SOCKET_ && option == SO_SNDBUF_ && rec->sndBuf) v = rec->sndBuf;
  }
  if (v == 0) {
    socklen_t len = sizeof v;
    if (::getsockopt(rec->fd, posixLevel, posixOption, &v, &len) < 0) return FailErrno(errno);
    // The pending error is an errno value and needs the same mapping as a failed call; 0 stays 0.
    // Reading clears it.
    if (level == SOL_SOCKET_ && option == SO_ERROR_) v = testing::ErrorFromErrno(v);
    if (level == SOL_SOCKET_ && option == SO_TYPE_) v = v == SOCK_STREAM ? SOCK_STREAM_ : SOCK_DGRAM_;
    // Undoes Linux's doubling for a size never set here: 16384 is reported as 8192.
    if (level == SOL_SOCKET_ && (option == SO_RCVBUF_ || option == SO_SNDBUF_)) v /= 2;
  }
  std::memcpy(value, &v, 4);
  *length = 4;
  return 0;
}

int getsockname(SOCKET s, SockAddr* name, int* nameLength) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  // Read without the lock: AddAddressSocket sets the address before the record is in the table,
  // and it does not change afterwards.
  if (rec->fixedLocal) return FromPosix(*rec->fixedLocal, name, nameLength);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getsockname(rec->fd, reinterpret_cast<sockaddr*>(&in), &len) < 0) return FailErrno(errno);
  return FromPosix(in, name, nameLength);
}

int getpeername(SOCKET s, SockAddr* name, int* nameLength) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (rec->fixedPeer) return FromPosix(*rec->fixedPeer, name, nameLength);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getpeername(rec->fd, reinterpret_cast<sockaddr*>(&in), &len) < 0) return FailErrno(errno);
  return FromPosix(in, name, nameLength);
}

int shutdown(SOCKET s, int how) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  // An unknown value becomes -1 and is refused below, before the system sees it.
  int posixHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
  if (posixHow < 0) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
  if (::shutdown(rec->fd, posixHow) < 0) return FailErrno(errno);
  std::lock_guard guard(gMutex);
  // Recorded for SD_SEND and SD_BOTH, and only after the system call succeeded, so a failed
  // shutdown does not alter how EPIPE is mapped.
  if (how != SD_RECEIVE) rec->shutWr = true;
  return 0;
}

namespace detail {

// Enters a record with fixed addresses and fd -1. The arguments are in host order and are swapped
// here. The handle comes from the common counter and cannot clash with a real socket; a call
// needing a descriptor, such as send, gets EBADF and so WSAENOTSOCK.
SOCKET AddAddressSocket(std::uint32_t localAddress, std::uint16_t localPort, std::uint32_t peerAddress,
                        std::uint16_t peerPort) {
  auto rec = std::make_shared<SockRec>();
  rec->type = SOCK_STREAM_;
  sockaddr_in local{}, peer{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(localAddress);
  local.sin_port = htons(localPort);
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(peerAddress);
  peer.sin_port = htons(peerPort);
  rec->fixedLocal = local;
  rec->fixedPeer = peer;
  std::lock_guard guard(gMutex);
  SOCKET s = gNextSocket;
  gNextSocket += 4;
  gSockets[s] = std::move(rec);
  return s;
}

void DropAddressSocket(SOCKET s) {
  std::lock_guard guard(gMutex);
  auto it = gSockets.find(s);
  // The fd test keeps this from removing a real socket; an unknown handle is ignored.
  if (it != gSockets.end() && it->second->fd < 0) gSockets.erase(it);
}

}  // namespace detail

int closesocket(SOCKET s) {
  if (!detail::Started()) return detail::Fail(WSANOTINITIALISED, SOCKET_ERROR);
  std::shared_ptr<SockRec> rec;
  bool wasArmed = false;
  {
    std::lock_guard guard(gMutex);
    auto it = gSockets.find(s);
    if (it == gSockets.end()) return detail::Fail(WSAENOTSOCK, SOCKET_ERROR);
    // Moved out so that the record outlives the erase; if this is the last reference, the
    // descriptor closes after gMutex is released.
    rec = std::move(it->second);
    wasArmed = rec->select && rec->select->armed;
    // Makes a completion the watcher is about to report find no selection and stay silent.
    rec->select.reset();
    gSockets.erase(it);
  }
  // The watcher's snapshot may hold the record for as long as its poll lasts; without the wake the
  // connection could stay open until then.
  if (wasArmed) Watcher().Wake();  // let the watcher drop its reference
  return 0;                        // the descriptor closes with the last reference
}

// Registers the window for FD_CONNECT; other events are refused. Events 0 cancels, and then the
// window is not checked. Either way a pending attempt is disarmed, so its outcome is no longer
// posted.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (events & ~FD_CONNECT) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
  if (events && !IsWindow(window)) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
  // The socket becomes non-blocking even on cancelling; the caller can switch it back through
  // ioctlsocket once no selection is left.
  int flags = ::fcntl(rec->fd, F_GETFL);
  if (flags < 0 || ::fcntl(rec->fd, F_SETFL, flags | O_NONBLOCK) < 0) return FailErrno(errno);
  std::lock_guard guard(gMutex);
  if (events == 0) {
    rec->select.reset();
  } else {
    // Nothing is armed until connect() runs.
    rec->select = Selection{window, message, events, false, {}};
  }
  return 0;
}

int WSAIoctl(SOCKET s, DWORD code, void*, DWORD, void* out, DWORD outSize, DWORD* returned, void*, void*) {
  auto rec = Lookup(s);
  if (!rec) return SOCKET_ERROR;
  if (code != SIO_GET_INTERFACE_LIST_) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
  if (!returned) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return FailErrno(errno);
  std::vector<InterfaceInfo> records;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries without an address or with another family are skipped. An interface with several
    // IPv4 addresses gives one record for each.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceInfo info{};
    unsigned f = i->ifa_flags;
    // Translated bit by bit because the numbering differs: an interface that is up and loopback
    // gives 1 | 4 = 5.
    info.iiFlags = ((f & IFF_UP) ? IFF_UP_ : 0) | ((f & IFF_BROADCAST) ? IFF_BROADCAST_ : 0) |
                   ((f & IFF_LOOPBACK) ? IFF_LOOPBACK_ : 0) | ((f & IFF_POINTOPOINT) ? IFF_POINTTOPOINT_ : 0) |
                   ((f & IFF_MULTICAST) ? IFF_MULTICAST_ : 0);
    // A missing address leaves zeros with the family still set.
    auto fill = [](SockAddrGen& g, const sockaddr* a) {
      g.address.sin_family = AF_INET_;
      if (a && a->sa_family == AF_INET)
        g.address.sin_addr.s_addr = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
    };
    fill(info.iiAddress, i->ifa_addr);
    fill(info.iiNetmask, i->ifa_netmask);
    // On point-to-point links the same field holds the peer's address, so it is read only when the
    // broadcast flag is set.
    fill(info.iiBroadcastAddress, (f & IFF_BROADCAST) ? i->ifa_broadaddr : nullptr);
    records.push_back(info);
  }
  ::freeifaddrs(list);
  const size_t need = records.size() * sizeof(InterfaceInfo);
  // Three interfaces need 3 * 76 = 228 bytes. With less room the call fails without a partial
  // list, and *returned is not written.
  if (!out || outSize < need) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
  if (need) std::memcpy(out, records.data(), need);
  *returned = DWORD(need);
  return 0;
}

// The result is in network order. INADDR_NONE_ marks bad text, but the all-ones broadcast address
// has the same value, so a caller cannot tell the two apart.
std::uint32_t inet_addr(const char* text) {
  if (!text) return INADDR_NONE_;
  in_addr a;
  if (::inet_aton(text, &a) == 0) return INADDR_NONE_;
  return a.s_addr;
}

}  // namespace lms::ws
