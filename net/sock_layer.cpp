/*
 * Turns WinSock calls into functions that answer 0 or an error code, and routes asynchronous
 * completions to callbacks. The first open starts WinSock and registers the window class, and
 * every open adds a window. A look-up or TCP open puts a heap request in gRequests; its completion
 * message, dispatched by SockLayer_Pump or the host's loop, reaches SockLayer_WindowProc, which
 * finds the request and calls its routine. Sends and receives bypass that path and use the socket
 * directly, with SockSendQueue holding what a stream could not take. The shared state has no lock.
 */
#include "net/sock_layer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "core/library.h"
#include "core/win_helpers.h"

namespace ws = lms::ws;

namespace {

constexpr char kClassName[] = "LMStreamingWS";

// Process-wide state; used on the host's calling thread only.
uint32_t gOpenCount = 0;
// Holds pointers, not records: WinSock writes into the buffer of a pending look-up, so growing the
// list must not move the request.
std::vector<SockRequest*> gRequests;
// Cycles through 0 to 255, so a freed id is not handed out again straight away.
uint32_t gNextEventId = 0;

// Callers return this value directly and 0 means success there, so a failure for which WinSock
// holds no code becomes WSAEINVAL.
int32_t LastError() {
  int e = ws::WSAGetLastError();
  return e ? e : ws::WSAEINVAL;
}

// Takes port and address in host order and swaps both: port 80 (0x0050) ends up in memory as the
// bytes 00 50.
ws::SockAddrIn ToSockAddr(uint16_t port, uint32_t address) {
  ws::SockAddrIn a{};
  a.sin_family = ws::AF_INET_;
  a.sin_port = ws::HostToNet16(port);
  a.sin_addr.s_addr = ws::HostToNet32(address);
  return a;
}

// Gives null when memory runs out. The buffer pointer aims into the record itself, so a request
// must not be copied or moved. Callers fill in the handle and list the request only once WinSock
// has accepted the operation.
SockRequest* NewRequest(uint32_t kind, void* proc, void* refcon) {
  auto* r = new (std::nothrow) SockRequest{};
  if (!r) return nullptr;
  r->buffer = r->hostBuffer;
  r->length = kSockHostBufferSize;
  r->kind = kind;
  r->proc = proc;
  r->refcon = refcon;
  return r;
}

// Unlinks the request and passes ownership to the caller. The kind is part of the key because a
// task handle and a socket event id could have the same value. Null means the request was already
// completed or cancelled.
SockRequest* TakeRequest(uint32_t kind, uintptr_t handle) {
  auto it = std::find_if(gRequests.begin(), gRequests.end(),
                         [&](SockRequest* r) { return r->kind == kind && r->handle == handle; });
  if (it == gRequests.end()) return nullptr;
  SockRequest* r = *it;
  gRequests.erase(it);
  return r;
}

// The next event id that no live socket-event request holds.
bool FreeEventId(uint32_t* outId) {
  // One full turn over the 256 ids is enough. With gNextEventId at 255 and that id free, 255 is
  // handed out and the counter wraps to 0.
  for (uint32_t tries = 0; tries < 256; ++tries) {
    uint32_t id = gNextEventId;
    gNextEventId = (gNextEventId + 1) % 256;
    bool used = std::any_of(gRequests.begin(), gRequests.end(),
                            [&](SockRequest* r) { return r->kind == kSockRequestSocketEvents && r->handle == id; });
    if (!used) {
      *outId = id;
      return true;
    }
  }
  return false;
}

// For a look-up wParam carries the task handle, for a socket event the socket. A look-up request
// ends with its single message, while a socket-event request stays listed until
// SockLayer_RemoveRequest.
LRESULT SockLayer_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const int error = ws::SelectError(lParam);
  if (message == kSockRequestAddressLookup) {
    // The request leaves the list before its routine runs, so a SockLayer_CancelLookup made inside
    // that routine finds nothing and the record is deleted only once.
    if (SockRequest* r = TakeRequest(kSockRequestAddressLookup, wParam)) {
      auto proc = reinterpret_cast<SockAddressProc>(r->proc);
      proc(error, error ? nullptr : reinterpret_cast<const ws::HostEnt*>(r->buffer), r->refcon);
      delete r;
    }
    return 0;
  }
  if (message == kSockRequestNameLookup) {
    if (SockRequest* r = TakeRequest(kSockRequestNameLookup, wParam)) {
      uint32_t address = 0;
      const auto* entry = reinterpret_cast<const ws::HostEnt*>(r->buffer);
      // The entry is read only after a successful look-up, since the buffer holds no valid host
      // entry otherwise. The bytes are copied out in network order and then swapped.
      if (!error && entry->h_addr_list && entry->h_addr_list[0]) {
        std::memcpy(&address, entry->h_addr_list[0], 4);
        address = ws::NetToHost32(address);
      }
      auto proc = reinterpret_cast<SockNameProc>(r->proc);
      proc(error, address, r->refcon);
      delete r;
    }
    return 0;
  }
  if (message >= kSockRequestSocketEvents && message <= kSockRequestSocketEvents + 0xFF) {
    const uintptr_t id = message & 0xFF;
    // Matched on the socket too, so that an event of a socket already
    // closed cannot reach a newer request.
    auto it = std::find_if(gRequests.begin(), gRequests.end(), [&](SockRequest* r) {
      return r->kind == kSockRequestSocketEvents && r->handle == id && r->socket == wParam;
    });
    if (it != gRequests.end()) {
      SockRequest* r = *it;
      // The routine may remove this very request, which frees r, so r must not be read after the
      // call.
      reinterpret_cast<SockEventProc>(r->proc)(ws::SelectEvent(lParam), error, r->refcon);
    }
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Undoes the process-wide set-up when the last user is gone.
int32_t ShutDownLayer() {
  int32_t result = 0;
  // WinSock is stopped before the requests are freed, because a look-up still pending could
  // otherwise write into a freed buffer. The routines of the dropped requests are not called.
  if (ws::WSACleanup() != 0) result = LastError();
  for (SockRequest* r : gRequests) delete r;
  gRequests.clear();
  gRequests.shrink_to_fit();
  if (!UnregisterClassA(kClassName, reinterpret_cast<HINSTANCE>(LMSGetModuleHandle())) && result == 0)
    result = int32_t(GetLastError());
  return result;
}

}  // namespace

// The count rises only once the window exists, so the failure paths can take gOpenCount == 0 to
// mean that this call did the process-wide set-up and must undo it.
int32_t SockLayer_Open(HWND* outWindow) {
  if (!outWindow) return -50;
  *outWindow = nullptr;
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(LMSGetModuleHandle());
  if (gOpenCount == 0) {
    ws::WSAData data;
    if (int e = ws::WSAStartup(ws::MakeWord(1, 1), &data)) return e;
    // WSAStartup can succeed with a version other than the one asked for. A successful start needs
    // its WSACleanup even when the version is then refused.
    if (data.wVersion != 0x0101) {
      ws::WSACleanup();
      return ws::WSAVERNOTSUPPORTED;
    }
    if (int32_t e = LMSRegisterWindowClass(instance, kClassName, SockLayer_WindowProc)) {
      ws::WSACleanup();
      return e;
    }
  }
  HWND window = nullptr;
  int32_t e = LMSCreateHiddenWindow(instance, kClassName, &window);
  if (e != 0 || !window) {
    if (gOpenCount == 0) {
      ws::WSACleanup();
      UnregisterClassA(kClassName, instance);
    }
    return e ? e : int32_t(ERROR_INVALID_WINDOW_HANDLE);
  }
  ++gOpenCount;
  *outWindow = window;
  return 0;
}

int32_t SockLayer_Close(HWND window) {
  int32_t result = 0;
  // The window goes first because Windows does not unregister a class that still has windows. A
  // close without a matching open stops at the next test, so the count cannot wrap below 0.
  if (window && !DestroyWindow(window)) result = int32_t(GetLastError());
  if (gOpenCount == 0) return result;
  if (--gOpenCount == 0) return ShutDownLayer();
  return result;
}

int32_t SockLayer_Pump(HWND window) {
  MSG msg;
  // The filter on this window leaves messages of other windows on the same thread in the queue.
  if (window && PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  } else {
    // The alertable sleep of 0 ms gives up the time slice and lets queued asynchronous procedure
    // calls run.
    SleepEx(0, TRUE);
  }
  return 0;
}

int32_t SockLayer_LookupName(const char* name, HWND window, SockNameProc proc, void* refcon, uintptr_t* outHandle) {
  if (!name || !proc) return -50;
  SockRequest* r = NewRequest(kSockRequestNameLookup, reinterpret_cast<void*>(proc), refcon);
  if (!r) return -108;
  HANDLE task = ws::WSAAsyncGetHostByName(window, kSockRequestNameLookup, name, r->buffer, int(r->length));
  if (!task) {
    delete r;  // a look-up that never started leaves no request behind
    return LastError();
  }
  // Listing the request after the start is early enough: the completion is a posted message and
  // waits until this thread pumps.
  r->handle = reinterpret_cast<uintptr_t>(task);
  gRequests.push_back(r);
  if (outHandle) *outHandle = r->handle;
  return 0;
}

int32_t SockLayer_LookupAddress(uint32_t address, HWND window, SockAddressProc proc, void* refcon,
                                uintptr_t* outHandle) {
  if (!proc) return -50;
  SockRequest* r = NewRequest(kSockRequestAddressLookup, reinterpret_cast<void*>(proc), refcon);
  if (!r) return -108;
  // WinSock wants the address as four bytes in network order, so the swapped value is passed by
  // pointer.
  uint32_t net = ws::HostToNet32(address);
  HANDLE task = ws::WSAAsyncGetHostByAddr(window, kSockRequestAddressLookup, reinterpret_cast<const char*>(&net), 4,
                                          ws::AF_INET_, r->buffer, int(r->length));
  if (!task) {
    delete r;
    return LastError();
  }
  r->handle = reinterpret_cast<uintptr_t>(task);
  gRequests.push_back(r);
  if (outHandle) *outHandle = r->handle;
  return 0;
}

int32_t SockLayer_CancelLookup(uint32_t kind, uintptr_t handle) {
  // The cancel comes before the delete, since WinSock may write into the buffer until then. The
  // request is freed even when the cancel fails; a completion message already waiting then matches
  // no request and is ignored.
  int32_t result = ws::WSACancelAsyncRequest(reinterpret_cast<HANDLE>(handle)) == 0 ? 0 : LastError();
  delete TakeRequest(kind, handle);
  return result;
}

// If every size is refused, 204800 is halved through 102400, 51200, 25600, 12800, 6400, 3200 and
// 1600; the next half, 800, is too small, so the answer is 0.
int32_t SockLayer_SetBufferSize(SockHandle socket, int32_t size, int option) {
  if (size <= 1460) return 0;
  for (;;) {
    if (ws::setsockopt(socket, ws::SOL_SOCKET_, option, reinterpret_cast<const char*>(&size), 4) == 0) break;
    int e = ws::WSAGetLastError();
    // These two codes refuse the option itself, so a smaller size would not help; other errors
    // lead to another try with half the size.
    if (e == ws::WSAENOPROTOOPT || e == ws::WSAEINVAL) return 0;
    size /= 2;
    if (size <= 1460) return 0;
  }
  int inForce = 0, length = 4;
  // The system may grant a size other than the requested one, so it is read back. If reading
  // fails, the size that was accepted is answered.
  if (ws::getsockopt(socket, ws::SOL_SOCKET_, option, reinterpret_cast<char*>(&inForce), &length) != 0) return size;
  return inForce;
}

int32_t SockLayer_OpenUDPSocket(const NetAddress* local, uint8_t multicastTTL, SockHandle* outSocket) {
  if (!local || !outSocket) return -50;
  *outSocket = 0;
  SockHandle s = ws::socket(ws::AF_INET_, ws::SOCK_DGRAM_, 0);
  if (s == ws::INVALID_SOCKET) return LastError();
  const uint32_t address = NetAddress_IPv4(local);
  const bool multicast = SockLayer_IsMulticast(address);
  // The error arrives as an argument, so LastError() is evaluated before closesocket can replace
  // the thread's error code.
  auto fail = [&](int32_t e) {
    ws::closesocket(s);
    return e;
  };
  // Address reuse only takes effect when set before bind; it lets several sockets share the
  // group's port.
  if (multicast) {
    int one = 1;
    ws::setsockopt(s, ws::SOL_SOCKET_, ws::SO_REUSEADDR_, reinterpret_cast<const char*>(&one), 4);
  }
  auto bindTo = ToSockAddr(local->port, multicast ? 0 : address);
  if (ws::bind(s, reinterpret_cast<const ws::SockAddr*>(&bindTo), sizeof bindTo) != 0) return fail(LastError());
  SockLayer_SetBufferSize(s, kSockDefaultReceiveBuffer, ws::SO_RCVBUF_);
  if (multicast) {
    ws::IpMreq req{{ws::HostToNet32(address)}, {0}};
    // A socket that can never receive its group is a failed open.
    if (ws::setsockopt(s, ws::IPPROTO_IP_, ws::IP_ADD_MEMBERSHIP_, reinterpret_cast<const char*>(&req), sizeof req))
      return fail(LastError());
    int ttl = multicastTTL;
    ws::setsockopt(s, ws::IPPROTO_IP_, ws::IP_MULTICAST_TTL_, reinterpret_cast<const char*>(&ttl), 4);
  }
  // SockLayer_ReceiveFrom has no readiness check of its own, so on a blocking socket it would hang
  // whenever no datagram is waiting.
  if (int32_t e = SockLayer_SetBlocking(s, false)) return fail(e);
  *outSocket = s;
  return 0;
}

int32_t SockLayer_OpenTCPSocket(const NetAddress* local, SockHandle* outSocket, HWND window,
                                SockRequest** outRequest, SockEventProc proc, void* refcon) {
  if (!local || !outSocket || !outRequest || !proc) return -50;
  *outSocket = 0;
  *outRequest = nullptr;
  SockHandle s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  if (s == ws::INVALID_SOCKET) return LastError();
  auto bindTo = ToSockAddr(local->port, NetAddress_IPv4(local));
  if (ws::bind(s, reinterpret_cast<const ws::SockAddr*>(&bindTo), sizeof bindTo) != 0) {
    // The code is saved before closesocket, which can overwrite it.
    int32_t e = LastError();
    ws::closesocket(s);
    return e;
  }
  uint32_t id;
  if (!FreeEventId(&id)) {
    ws::closesocket(s);
    return ws::WSAENOBUFS;
  }
  SockRequest* r = NewRequest(kSockRequestSocketEvents, reinterpret_cast<void*>(proc), refcon);
  if (!r) {
    ws::closesocket(s);
    return -108;
  }
  r->handle = id;
  r->socket = s;
  // The id travels in the message number: id 5 selects message 0xA205, and SockLayer_WindowProc
  // masks the 5 out again. WSAAsyncSelect also makes the socket non-blocking, which is why
  // SockLayer_Connect expects WSAEWOULDBLOCK.
  if (ws::WSAAsyncSelect(s, window, UINT(kSockRequestSocketEvents + id), ws::FD_CONNECT) != 0) {
    int32_t e = LastError();
    delete r;
    ws::closesocket(s);
    return e;
  }
  gRequests.push_back(r);
  SockLayer_SetBufferSize(s, kSockDefaultReceiveBuffer, ws::SO_RCVBUF_);
  *outSocket = s;
  *outRequest = r;
  return 0;
}

// The request is freed whether or not it is found in the list. Call this before the last
// SockLayer_Close, which frees the listed requests itself.
void SockLayer_RemoveRequest(SockRequest* request) {
  if (!request) return;
  auto it = std::find(gRequests.begin(), gRequests.end(), request);
  if (it != gRequests.end()) gRequests.erase(it);
  delete request;
}

int32_t SockLayer_Connect(SockHandle socket, const NetAddress* remote) {
  if (!remote) return -50;
  auto to = ToSockAddr(remote->port, NetAddress_IPv4(remote));
  if (ws::connect(socket, reinterpret_cast<const ws::SockAddr*>(&to), sizeof to) == 0) return 0;
  int e = LastError();
  return e == ws::WSAEWOULDBLOCK ? 0 : e;
}

int32_t SockLayer_LocalHost(SockHandle socket, uint32_t* outAddress, uint16_t* outPort, char* name) {
  char own[256] = {};
  if (ws::gethostname(own, 255) != 0) return LastError();
  // The name is handed over before the address look-up, so it is filled in even when that look-up
  // fails.
  if (name) std::memcpy(name, own, std::strlen(own) + 1);
  uint32_t address = 0;
  if (int32_t e = SockLayer_HostAddress(own, &address)) return e;
  if (outAddress) *outAddress = address;
  if (socket && outPort) return SockLayer_SocketPort(socket, outPort);
  return 0;
}

namespace {

// Sends as much of [data, data + size) as the socket takes now: the count
// sent, or -1 with *error set for a real failure.
long SendSome(SockHandle socket, const uint8_t* data, size_t size, int32_t* error) {
  size_t sent = 0;
  while (sent < size) {
    // send takes an int length, so large data goes out in pieces of at most 1 << 30 bytes.
    int chunk = int(std::min<size_t>(size - sent, 1 << 30));
    int n = ws::send(socket, reinterpret_cast<const char*>(data + sent), chunk, 0);
    if (n < 0) {
      int e = ws::WSAGetLastError();
      // A full socket is no error: the count sent so far is returned and the caller keeps the
      // rest.
      if (e == ws::WSAEWOULDBLOCK) break;
      *error = e;
      return -1;
    }
    sent += size_t(n);
  }
  return long(sent);
}

}  // namespace

int32_t SockLayer_FlushSends(SockSendQueue* queue, SockHandle socket) {
  if (!queue || queue->Pending() == 0) return 0;
  int32_t error = 0;
  long n = SendSome(socket, queue->bytes.data() + queue->offset, queue->Pending(), &error);
  if (n < 0) return error;
  // Only the offset moves, so a partial send shifts no bytes: with 3000 queued and 1000 taken,
  // 2000 stay pending from offset 1000. The storage is reset once everything is out.
  queue->offset += size_t(n);
  if (queue->offset == queue->bytes.size()) {
    queue->bytes.clear();
    queue->offset = 0;
  }
  return 0;
}

int32_t SockLayer_SendChain(SockSendQueue* queue, SockHandle socket, const MsgBlock* chain) {
  if (!queue) return -50;
  const size_t total = MsgBlock_ChainLength(chain);
  // Older bytes must leave first, or the stream would arrive out of order.
  if (int32_t e = SockLayer_FlushSends(queue, socket)) return e;
  // With 1000000 bytes pending, a chain of 100000 exceeds 1048576 and is refused whole. With an
  // empty queue a chain of any size is accepted.
  if (queue->Pending() + total > kSockMaxUnsentBytes && queue->Pending() > 0) return ws::WSAENOBUFS;
  for (const MsgBlock* b = chain; b; b = b->cont) {
    const uint32_t length = MsgBlock_Length(b);
    if (length == 0) continue;
    size_t done = 0;
    // Once a remainder is queued, later blocks skip the socket and join the queue, which keeps the
    // order. For blocks of 500 and 300 bytes with 200 taken, 300 and then 300 are queued.
    if (queue->Pending() == 0) {
      int32_t error = 0;
      long n = SendSome(socket, b->rptr, length, &error);
      if (n < 0) return error;
      done = size_t(n);
    }
    if (done < length) {
      // Once part of the chain went out the rest must follow: it is
      // queued even past the bound, which applies to the next chain.
      queue->bytes.insert(queue->bytes.end(), b->rptr + done, b->rptr + length);
    }
  }
  return 0;
}

int32_t SockLayer_SendDatagram(SockHandle socket, const MsgBlock* chain, const NetAddress* remote) {
  if (!remote) return -50;
  auto to = ToSockAddr(remote->port, NetAddress_IPv4(remote));
  const uint32_t total = MsgBlock_ChainLength(chain);
  const uint8_t* data = nullptr;
  std::unique_ptr<uint8_t[]> gathered;
  // A single block is sent from where it lies; several must be gathered first, because one sendto
  // makes one datagram.
  if (chain && !chain->cont) {
    data = chain->rptr;
  } else if (total > 0) {
    gathered.reset(new (std::nothrow) uint8_t[total]);
    if (!gathered) return -108;
    uint32_t at = 0;
    for (const MsgBlock* b = chain; b; b = b->cont) {
      std::memcpy(gathered.get() + at, b->rptr, MsgBlock_Length(b));
      at += MsgBlock_Length(b);
    }
    data = gathered.get();
  }
  // An empty chain still sends a datagram of length 0, and this byte gives sendto a valid pointer
  // for it.
  static const char kNothing = 0;
  if (ws::sendto(socket, data ? reinterpret_cast<const char*>(data) : &kNothing, int(total), 0,
                 reinterpret_cast<const ws::SockAddr*>(&to), sizeof to) < 0)
    return LastError();
  return 0;
}

int32_t SockLayer_Receive(SockHandle socket, uint8_t* buffer, uint32_t* length) {
  if (!buffer || !length) return -50;
  const uint32_t room = *length;
  *length = 0;
  ws::FdSet set{};
  set.fd_count = 1;
  set.fd_array[0] = socket;
  ws::TimeVal zero{0, 0};
  int ready = ws::select(0, &set, nullptr, nullptr, &zero);
  if (ready < 0) return LastError();
  if (ready == 0) return 0;
  int n = ws::recv(socket, reinterpret_cast<char*>(buffer), int(std::min<uint32_t>(room, 1u << 30)), 0);
  if (n < 0) {
    int e = LastError();
    return e == ws::WSAEWOULDBLOCK ? 0 : e;
  }
  // recv answers 0 when the peer has closed. That becomes an error here, because success with
  // length 0 already means that nothing is waiting.
  if (n == 0) return ws::WSAECONNABORTED;
  *length = uint32_t(n);
  return 0;
}

int32_t SockLayer_ReceiveFrom(SockHandle socket, uint8_t* buffer, uint32_t* length, NetAddress* from) {
  if (!buffer || !length) return -50;
  const uint32_t room = *length;
  *length = 0;
  ws::SockAddrIn sender{};
  int senderLength = sizeof sender;
  int n = ws::recvfrom(socket, reinterpret_cast<char*>(buffer), int(std::min<uint32_t>(room, 1u << 30)), 0,
                       reinterpret_cast<ws::SockAddr*>(&sender), &senderLength);
  if (n < 0) {
    int e = LastError();
    return e == ws::WSAEWOULDBLOCK ? 0 : e;
  }
  // The sender is stored before the test for an empty datagram, so the caller learns it in that
  // case too.
  if (from) {
    from->port = ws::NetToHost16(sender.sin_port);
    NetAddress_SetIPv4(from, ws::NetToHost32(sender.sin_addr.s_addr));
  }
  if (n == 0) return ws::WSAECONNABORTED;
  *length = uint32_t(n);
  return 0;
}

int32_t SockLayer_CloseSocket(SockHandle socket, bool abortive) {
  int32_t result = 0;
  if (!abortive && ws::shutdown(socket, ws::SD_SEND) != 0) result = LastError();
  // The socket is closed even when shutdown failed, so the handle is not leaked; the shutdown
  // error is the one kept.
  if (ws::closesocket(socket) != 0 && result == 0) result = LastError();
  return result;
}

namespace {

// Waits until the socket is readable (or writable) or the deadline passes.
bool WaitReady(SockHandle socket, bool forWrite, std::chrono::steady_clock::time_point end) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= end) return false;
  // The time left is split for select: 1500000 microseconds become 1 second and 500000
  // microseconds.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
  ws::FdSet set{};
  set.fd_count = 1;
  set.fd_array[0] = socket;
  ws::TimeVal timeout{long(left / 1000000), long(left % 1000000)};
  return ws::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &timeout) > 0;
}

bool ReadableNow(SockHandle socket) {
  ws::FdSet set{};
  set.fd_count = 1;
  set.fd_array[0] = socket;
  ws::TimeVal zero{0, 0};
  return ws::select(0, &set, nullptr, nullptr, &zero) > 0;
}

}  // namespace

// Bytes of ours the peer has not acknowledged yet (0 when that cannot be told).
uint32_t InFlight(SockHandle socket) {
  ws::TcpInfo info{};
  DWORD returned = 0;
  // A system that cannot answer this query gives 0, which ends the waiting loop of
  // SockLayer_CloseGracefully at once.
  if (ws::WSAIoctl(socket, ws::SIO_TCP_INFO_, nullptr, 0, &info, sizeof info, &returned, nullptr, nullptr) != 0)
    return 0;
  return info.bytesInFlight;
}

int32_t SockLayer_CloseGracefully(SockHandle socket, SockSendQueue* queue, uint32_t deadlineMs) {
  // One end time covers both flushing and waiting, so the two together share deadlineMs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  int32_t result = 0;
  while (queue && queue->Pending() > 0 && result == 0 && WaitReady(socket, true, end))
    result = SockLayer_FlushSends(queue, socket);
  // Whatever could not be flushed in time, or after an error, is dropped here.
  if (queue) {
    queue->bytes.clear();
    queue->offset = 0;
  }
  if (ws::shutdown(socket, ws::SD_SEND) != 0 && result == 0) result = LastError();
  // Until the peer has everything, what it sends is read and dropped, and
  // its own close ends the wait.
  char scratch[4096];
  bool peerClosed = false;
  while (!peerClosed && InFlight(socket) > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // An acknowledgement does not make the socket readable, so the wait is cut into slices of 5 ms
    // and InFlight is asked again after each.
    if (!WaitReady(socket, false, std::min(end, now + std::chrono::milliseconds(5)))) continue;
    const int n = ws::recv(socket, scratch, int(sizeof scratch), 0);
    peerClosed = n == 0 || (n < 0 && ws::WSAGetLastError() != ws::WSAEWOULDBLOCK);
  }
  // What has arrived already is taken, so the close is not a reset.
  for (int i = 0; i < 64 && !peerClosed && ReadableNow(socket); ++i) {
    // At most 64 reads of 4096 bytes, 262144 in all, so a peer that keeps sending cannot hold up
    // the close.
    const int n = ws::recv(socket, scratch, int(sizeof scratch), 0);
    peerClosed = n <= 0;
  }
  if (ws::closesocket(socket) != 0 && result == 0) result = LastError();
  return result;
}

int32_t SockLayer_SetBlocking(SockHandle socket, bool blocking) {
  std::uint32_t nonBlocking = blocking ? 0 : 1;
  return ws::ioctlsocket(socket, ws::FIONBIO_, &nonBlocking) == 0 ? 0 : LastError();
}

// The top four bits 1110 cover 0xE0000000 to 0xEFFFFFFF.
bool SockLayer_IsMulticast(uint32_t address) { return (address >> 28) == 0xE; }

int32_t SockLayer_ParseIPv4(const char* text, uint32_t* outAddress) {
  if (!text || !outAddress) return -50;
  uint32_t a = ws::inet_addr(text);
  if (a == ws::INADDR_NONE_) return ws::WSAEADDRNOTAVAIL;
  *outAddress = ws::NetToHost32(a);
  return 0;
}

// Blocks until the resolver answers, unlike SockLayer_LookupName. The entry belongs to WinSock and
// later calls may overwrite it, so the first address is copied out.
int32_t SockLayer_HostAddress(const char* name, uint32_t* outAddress) {
  if (!name || !outAddress) return -50;
  ws::HostEnt* entry = ws::gethostbyname(name);
  if (!entry) return LastError();
  if (!entry->h_addr_list || !entry->h_addr_list[0]) return ws::WSANO_DATA;
  uint32_t a;
  std::memcpy(&a, entry->h_addr_list[0], 4);
  *outAddress = ws::NetToHost32(a);
  return 0;
}

// Tells the port the system chose when the socket was bound to port 0.
int32_t SockLayer_SocketPort(SockHandle socket, uint16_t* outPort) {
  if (!outPort) return -50;
  ws::SockAddrIn a{};
  int length = sizeof a;
  if (ws::getsockname(socket, reinterpret_cast<ws::SockAddr*>(&a), &length) != 0) return LastError();
  *outPort = ws::NetToHost16(a.sin_port);
  return 0;
}

size_t SockLayer_RequestCount() { return gRequests.size(); }
uint32_t SockLayer_OpenCount() { return gOpenCount; }
