// The WinSock layer: the only road from the TCP and UDP network components
// to the sockets.
//
// Each network instance owns one hidden "LMStreamingWS" window; the
// completions of asynchronous look-ups and connects arrive there as window
// messages and are matched, through a process-wide list of requests, to the
// routine of the component that asked. Everything runs on the host's
// calling thread; completions are handled when that thread pumps its
// messages (the host loop, or request 9999, SockLayer_Pump). Reading is
// polled by the components at idle, never driven by events.
//
// Results are WinSock error codes (10035, 10048, 10049, 10053, 10061,
// 10092 ...) or Windows errors, 0 meaning success. Addresses are NetAddress
// records with port and IPv4 address in host order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/msgblock.h"
#include "net/net_records.h"
#include "platform/win32/win32.h"
#include "platform/winsock/winsock.h"

using SockHandle = lms::ws::SOCKET;

constexpr uint32_t kSockRequestAddressLookup = 0x401;
constexpr uint32_t kSockRequestNameLookup = 0x402;
constexpr uint32_t kSockRequestSocketEvents = 0xA200;
constexpr uint32_t kSockHostBufferSize = 1024;
constexpr int kSockDefaultReceiveBuffer = 204800;
constexpr uint32_t kSockMaxUnsentBytes = 1u << 20;

// Completion routines: an address look-up gets the host entry (null after
// an error), a name look-up the first IPv4 address in host order (0 after
// an error), socket events the event (FD_CONNECT 16) and its error.
using SockAddressProc = void (*)(int32_t error, const lms::ws::HostEnt* entry, void* refcon);
using SockNameProc = void (*)(int32_t error, uint32_t address, void* refcon);
using SockEventProc = void (*)(int32_t event, int32_t error, void* refcon);

struct SockRequest {
  char* buffer;       // the record's own buffer
  uint32_t length;    // kSockHostBufferSize
  void* refcon;       // the requesting component's record
  uint32_t kind;      // 0x401, 0x402 or 0xA200
  uintptr_t handle;   // look-ups: the task handle; socket events: the event id (0-255)
  void* proc;         // SockAddressProc, SockNameProc or SockEventProc by kind
  SockHandle socket;  // socket events: the selected socket
  alignas(8) char hostBuffer[kSockHostBufferSize];
};

// Layer set-up for one network instance: the first open starts WinSock
// (exactly version 1.1, else 10092) and registers the window class; every
// open creates the instance's window. A failed open leaves nothing behind.
int32_t SockLayer_Open(HWND* outWindow);
// Destroys the window; the last close cleans WinSock up and unregisters
// the class.
int32_t SockLayer_Close(HWND window);
// Dispatches one waiting message of the window, else yields. 0.
int32_t SockLayer_Pump(HWND window);

int32_t SockLayer_LookupName(const char* name, HWND window, SockNameProc proc, void* refcon, uintptr_t* outHandle);
int32_t SockLayer_LookupAddress(uint32_t address, HWND window, SockAddressProc proc, void* refcon,
                                uintptr_t* outHandle);
// Cancels the look-up and frees its request; the cancel's result.
int32_t SockLayer_CancelLookup(uint32_t kind, uintptr_t handle);

// A datagram socket bound to the local address (a multicast local address
// binds the any-address with address reuse and joins the group; a failed
// join is answered, a failed time-to-live is not), non-blocking, with the
// default receive buffer. The socket is closed on every failure.
int32_t SockLayer_OpenUDPSocket(const NetAddress* local, uint8_t multicastTTL, SockHandle* outSocket);
// A stream socket bound to the local address, selected for FD_CONNECT on
// the window with a new socket-event request (ids are never shared by two
// live requests: 10055 when all 256 are in use). On failure nothing is
// left open and the outputs are 0.
int32_t SockLayer_OpenTCPSocket(const NetAddress* local, SockHandle* outSocket, HWND window,
                                SockRequest** outRequest, SockEventProc proc, void* refcon);
// Removes a socket-event request from the list and frees it (null: nothing).
void SockLayer_RemoveRequest(SockRequest* request);
// connect; 10035 counts as success (the FD_CONNECT event follows).
int32_t SockLayer_Connect(SockHandle socket, const NetAddress* remote);
// The host name (at most 255 bytes and its NUL into name when given) and
// the first address of that name; with a socket, its bound port.
int32_t SockLayer_LocalHost(SockHandle socket, uint32_t* outAddress, uint16_t* outPort, char* name);

// Bytes a stream socket could not take yet, sent before anything newer.
struct SockSendQueue {
  std::vector<uint8_t> bytes;
  size_t offset = 0;
  size_t Pending() const { return bytes.size() - offset; }
};
// Sends every non-empty block of the chain in order after the queued
// bytes; what the socket does not take is queued (10055 beyond
// kSockMaxUnsentBytes, nothing of the chain queued then). The chain stays
// the caller's. A real send failure is answered.
int32_t SockLayer_SendChain(SockSendQueue* queue, SockHandle socket, const MsgBlock* chain);
// Sends queued bytes; 0 when the socket would block.
int32_t SockLayer_FlushSends(SockSendQueue* queue, SockHandle socket);
// One datagram of the whole chain (-108 when the gather buffer cannot be
// had).
int32_t SockLayer_SendDatagram(SockHandle socket, const MsgBlock* chain, const NetAddress* remote);
// Zero-timeout readability check, then recv: nothing waiting gives 0 with
// *length 0; a peer that closed gives 10053.
int32_t SockLayer_Receive(SockHandle socket, uint8_t* buffer, uint32_t* length);
// recvfrom: the sender's port and address into *from; nothing waiting
// gives 0 with *length 0; an empty datagram gives 10053 (the caller goes
// on with the next).
int32_t SockLayer_ReceiveFrom(SockHandle socket, uint8_t* buffer, uint32_t* length, NetAddress* from);
// Not abortive: shutdown of the sending side first. The first error.
int32_t SockLayer_CloseSocket(SockHandle socket, bool abortive);
// Closes a connected stream socket without losing what was sent: the
// queued bytes go out first, then the sending side is shut down and, until
// the peer has acknowledged everything (or closed), what it sends is read
// and dropped, so that no unread data turns the close into a reset that
// throws the unsent tail away. All of it within deadlineMs; past the
// deadline the socket is closed as it is. The first error.
int32_t SockLayer_CloseGracefully(SockHandle socket, SockSendQueue* queue, uint32_t deadlineMs);
int32_t SockLayer_SetBlocking(SockHandle socket, bool blocking);
// Sizes of 1460 or less are left alone; a refused size is halved while it
// stays above 1460. The size in force afterwards (0 when none was set).
int32_t SockLayer_SetBufferSize(SockHandle socket, int32_t size, int option);
bool SockLayer_IsMulticast(uint32_t address);
// Dotted text to a host-order address; INADDR_NONE (and so the text
// "255.255.255.255") gives 10049.
int32_t SockLayer_ParseIPv4(const char* text, uint32_t* outAddress);
int32_t SockLayer_HostAddress(const char* name, uint32_t* outAddress);
int32_t SockLayer_SocketPort(SockHandle socket, uint16_t* outPort);

// For tests: live requests and the open count.
size_t SockLayer_RequestCount();
uint32_t SockLayer_OpenCount();
