// The WinSock 1.1 calls the library uses, with their Windows argument
// orders, constants and error codes, implemented on POSIX sockets.
//
// The calls live in namespace lms::ws (C++ names), so that they never
// collide with the C library's socket functions of the same names.
//
// - SOCKET values are handles of this stand-in (never 0, never a raw
//   descriptor, never reused); an unknown one gives 10038.
// - Errors are WinSock codes through WSAGetLastError (thread-local).
// - WSAAsyncSelect with FD_CONNECT: after connect() a single FD_CONNECT
//   message is posted to the window (wParam = socket, lParam =
//   MAKELONG(FD_CONNECT, error)); a connect that is still pending after the
//   connect time-out gets 10060 and is abandoned.
// - WSAAsyncGetHostByName/ByAddr run on worker threads through a
//   replaceable resolver; the host entry is written into the caller's
//   buffer and the completion is posted to the window. Messages arrive only
//   when the window's thread pumps its queue. After WSACancelAsyncRequest
//   returns, the caller's buffer is never written again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32.h"

#define LMSWS_API __attribute__((visibility("default")))

namespace lms::ws {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Address families, socket types and protocols (WinSock values).
inline constexpr int AF_INET_ = 2;
inline constexpr int SOCK_STREAM_ = 1;
inline constexpr int SOCK_DGRAM_ = 2;
inline constexpr int IPPROTO_IP_ = 0;
inline constexpr int IPPROTO_TCP_ = 6;
inline constexpr int IPPROTO_UDP_ = 17;

// Socket options (WinSock 1.1 numbering).
inline constexpr int SOL_SOCKET_ = 0xFFFF;
inline constexpr int SO_REUSEADDR_ = 0x0004;
inline constexpr int SO_KEEPALIVE_ = 0x0008;
inline constexpr int SO_BROADCAST_ = 0x0020;
inline constexpr int SO_SNDBUF_ = 0x1001;
inline constexpr int SO_RCVBUF_ = 0x1002;
inline constexpr int SO_ERROR_ = 0x1007;
inline constexpr int SO_TYPE_ = 0x1008;
inline constexpr int TCP_NODELAY_ = 0x0001;
inline constexpr int IP_MULTICAST_IF_ = 2;
inline constexpr int IP_MULTICAST_TTL_ = 3;
inline constexpr int IP_MULTICAST_LOOP_ = 4;
inline constexpr int IP_ADD_MEMBERSHIP_ = 5;
inline constexpr int IP_DROP_MEMBERSHIP_ = 6;

inline constexpr long FIONBIO_ = static_cast<long>(0x8004667Eu);
inline constexpr long FIONREAD_ = 0x4004667F;
inline constexpr DWORD SIO_GET_INTERFACE_LIST_ = 0x4004747F;
inline constexpr DWORD SIO_TCP_INFO_ = 0xD8000027;  // answers a TcpInfo

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline constexpr int MAXGETHOSTSTRUCT = 1024;
inline constexpr std::uint32_t INADDR_ANY_ = 0;
inline constexpr std::uint32_t INADDR_NONE_ = 0xFFFFFFFFu;

// Interface flags of the interface list.
inline constexpr std::uint32_t IFF_UP_ = 1;
inline constexpr std::uint32_t IFF_BROADCAST_ = 2;
inline constexpr std::uint32_t IFF_LOOPBACK_ = 4;
inline constexpr std::uint32_t IFF_POINTTOPOINT_ = 8;
inline constexpr std::uint32_t IFF_MULTICAST_ = 16;

// WinSock error codes.
enum : int {
  WSAEINTR = 10004,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

struct InAddr {
  std::uint32_t s_addr;  // network order
};

struct SockAddrIn {
  std::int16_t sin_family;
  std::uint16_t sin_port;  // network order
  InAddr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

struct SockAddr {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct IpMreq {
  InAddr imr_multiaddr;
  InAddr imr_interface;
};

struct TimeVal {
  long tv_sec;
  long tv_usec;
};

struct FdSet {
  unsigned fd_count;
  SOCKET fd_array[64];
};

struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// Laid out inside the caller's buffer by the look-ups.
struct HostEnt {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;  // each entry points at 4 bytes in network order
};

// One record of the interface list: 76 bytes.
struct SockAddrGen {
  SockAddrIn address;
  char padding[8];  // room of the larger address form
};
struct InterfaceInfo {
  std::uint32_t iiFlags;
  SockAddrGen iiAddress;
  SockAddrGen iiBroadcastAddress;
  SockAddrGen iiNetmask;
};
static_assert(sizeof(InterfaceInfo) == 76);
// What SIO_TCP_INFO_ tells of a stream socket.
struct TcpInfo {
  std::uint32_t bytesInFlight;  // sent and not yet acknowledged by the peer
};

inline constexpr WORD MakeWord(BYTE low, BYTE high) { return WORD(low | (WORD(high) << 8)); }
inline constexpr LPARAM MakeSelectLParam(long event, int error) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(error & 0xFFFF) << 16) | std::uint32_t(event & 0xFFFF));
}
inline constexpr int SelectEvent(LPARAM l) { return int(std::uint32_t(l) & 0xFFFF); }
inline constexpr int SelectError(LPARAM l) { return int((std::uint32_t(l) >> 16) & 0xFFFF); }

// ---------------------------------------------------------------------------
// Calls
LMSWS_API int WSAStartup(WORD versionRequested, WSAData* data);
LMSWS_API int WSACleanup();
LMSWS_API int WSAGetLastError();
LMSWS_API void WSASetLastError(int error);

LMSWS_API SOCKET socket(int af, int type, int protocol);
LMSWS_API int bind(SOCKET s, const SockAddr* name, int nameLength);
LMSWS_API int listen(SOCKET s, int backlog);
LMSWS_API SOCKET accept(SOCKET s, SockAddr* address, int* addressLength);
LMSWS_API int connect(SOCKET s, const SockAddr* name, int nameLength);
LMSWS_API int send(SOCKET s, const char* buffer, int length, int flags);
LMSWS_API int sendto(SOCKET s, const char* buffer, int length, int flags, const SockAddr* to, int toLength);
LMSWS_API int recv(SOCKET s, char* buffer, int length, int flags);
LMSWS_API int recvfrom(SOCKET s, char* buffer, int length, int flags, SockAddr* from, int* fromLength);
LMSWS_API int select(int nfds, FdSet* readfds, FdSet* writefds, FdSet* exceptfds, const TimeVal* timeout);
LMSWS_API int ioctlsocket(SOCKET s, long command, std::uint32_t* argument);
LMSWS_API int setsockopt(SOCKET s, int level, int option, const char* value, int length);
LMSWS_API int getsockopt(SOCKET s, int level, int option, char* value, int* length);
LMSWS_API int getsockname(SOCKET s, SockAddr* name, int* nameLength);
LMSWS_API int getpeername(SOCKET s, SockAddr* name, int* nameLength);
LMSWS_API int shutdown(SOCKET s, int how);
LMSWS_API int closesocket(SOCKET s);
LMSWS_API int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);
LMSWS_API int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                       void* overlapped, void* completion);

LMSWS_API int gethostname(char* name, int length);
// The entry lives in thread-local storage until the thread's next call.
LMSWS_API HostEnt* gethostbyname(const char* name);
LMSWS_API std::uint32_t inet_addr(const char* text);

// Returns a non-zero task handle, or 0 with the error set.
LMSWS_API HANDLE WSAAsyncGetHostByName(HWND window, UINT message, const char* name, char* buffer, int length);
LMSWS_API HANDLE WSAAsyncGetHostByAddr(HWND window, UINT message, const char* address, int length, int type,
                                       char* buffer, int length2);
LMSWS_API int WSACancelAsyncRequest(HANDLE task);

// Byte order (the C library's names may be macros, hence these).
inline constexpr std::uint16_t Swap16(std::uint16_t v) { return std::uint16_t((v >> 8) | (v << 8)); }
inline constexpr std::uint32_t Swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline constexpr std::uint16_t HostToNet16(std::uint16_t v) { return Swap16(v); }
inline constexpr std::uint32_t HostToNet32(std::uint32_t v) { return Swap32(v); }
inline constexpr std::uint16_t NetToHost16(std::uint16_t v) { return Swap16(v); }
inline constexpr std::uint32_t NetToHost32(std::uint32_t v) { return Swap32(v); }

// ---------------------------------------------------------------------------
// Name resolution seam. The default answers "localhost" and the machine's
// own name from the interface list, everything else through getaddrinfo /
// getnameinfo (IPv4 only).
class Resolver {
 public:
  struct Result {
    int wsaError = 0;
    std::string name;
    std::vector<std::uint32_t> v4;  // network order
  };
  virtual ~Resolver() = default;
  virtual Result ByName(std::string_view name) = 0;
  virtual Result ByAddr(std::uint32_t addressNetOrder) = 0;
};

namespace testing {
enum class Call { GetHostName, SetRcvBuf, SetSndBuf, Socket, Bind, Send, Connect };

// Null: back to the default resolver.
LMSWS_API void SetResolver(std::shared_ptr<Resolver> resolver);
// Replaces the IPv4 interface addresses (network order) used for the
// machine's own name; an empty list goes back to getifaddrs.
LMSWS_API void SetLocalAddresses(std::vector<std::uint32_t> addresses);
LMSWS_API void SetConnectTimeout(std::chrono::milliseconds timeout);  // default 21 s
LMSWS_API void SetGrantedVersion(WORD version);                      // default 0x0101
// The next `times` calls of that kind fail with the error.
LMSWS_API void FailNext(Call call, int wsaError, int times = 1);
LMSWS_API void ClearFailures();
// The mapping tables.
LMSWS_API int ErrorFromErrno(int err, bool sendShut = false);
LMSWS_API int ErrorFromLookup(int gaiError);
// WSAStartup references held now.
LMSWS_API int StartupCount();
}  // namespace testing

}  // namespace lms::ws
