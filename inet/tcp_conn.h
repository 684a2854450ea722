// TCPConn and LineReader: the polled TCP connection of the FTP and HTTP get
// clients, and the bounded line reader over it.
//
// A TCPConn reaches the network component that serves a 'tcp ' descriptor
// (plain TCP, or SOCKS when a SOCKS proxy applies) through a network holder
// and a pair of endpoints. It never blocks and never touches a socket: bytes
// arrive when the connection pumps its endpoint graph (the network
// component reads in its idle call), which the receive call does when its
// buffer is empty and the state tests do every time. Bytes are bytes: NULs
// and lone CRs pass through unchanged.
//
// A LineReader keeps an 8192-byte buffer over a TCPConn. A line ends at LF
// or CR LF (a CR followed by anything else is data) and is copied into the
// caller's 5120-byte buffer.
//
// Kept on purpose, differing from a plain reading of the rules these
// objects follow:
//  - Open clears a stored connection error, so a download recovers once
//    its server is back; before, every later send failed with the old one;
//  - Close always closes: one flush of a pending send is tried and its
//    error answered, but the pending bytes are dropped and the close
//    request sent in every case;
//  - a chain of message blocks is appended whole, not its first block only;
//  - the network's "no room" answer (WSAENOBUFS, 10055) is taken like
//    -5406: the bytes stay pending and are sent again later;
//  - a line reader holding 5119 bytes or more without a line end answers
//    -20002 at once (a line longer than its buffer could never end);
//  - the state tests skip their pump while the receive buffer holds more
//    than kTCPConnPumpLimit unread bytes, so a peer cannot grow it without
//    bound while its reader is throttled; the received bytes are read from
//    a moving start and moved down only when that pays.
#pragma once

#include <cstdint>

#include "core/net_holder.h"
#include "core/text_buf.h"
#include "net/base_stream.h"
#include "platform/host/host_types.h"

enum TCPConnState : int32_t {
  kTCPConnClosed = 0,
  kTCPConnConnecting = 1,
  kTCPConnConnected = 2,
};

constexpr int32_t kTCPConnErrPeerClosed = -3285;
constexpr int32_t kTCPConnErrNoRoom = -5406;
constexpr int32_t kTCPConnErrNoBuffers = 10055;  // WSAENOBUFS from the TCP component
constexpr uint32_t kTCPConnPumpLimit = 1024 * 1024;

struct TCPConn {
  int32_t error;  // 0 or the last error of the connection
  int32_t state;  // TCPConnState
  uint8_t opened;     // message 41 seen
  uint8_t connected;  // message 43 seen
  NetHolder holder;
  uint32_t endpoint;  // the network side; 0 until the first open, then kept
  TextBuf received;   // bytes received; [receivedStart, length) not yet read
  uint32_t receivedStart;
  TextBuf pending;  // at most one send the network could not take
};

void TCPConn_Init(TCPConn* c);
void TCPConn_Dispose(TCPConn* c);
// 0 when the open request was sent; else the error (also stored).
int32_t TCPConn_Open(TCPConn* c, const char* host, uint16_t port);
int32_t TCPConn_Close(TCPConn* c);
int32_t TCPConn_Send(TCPConn* c, const void* bytes, uint32_t length);
// *length: room in, bytes copied out (0 when nothing has come).
int32_t TCPConn_Receive(TCPConn* c, void* destination, uint32_t* length);
bool TCPConn_IsConnected(TCPConn* c);
bool TCPConn_IsClosed(TCPConn* c);
// Retries a pending send; true when nothing is pending any more.
bool TCPConn_PollSend(TCPConn* c);
void TCPConn_ResetReceive(TCPConn* c);
// Control 9999 to the network component (one pending window message);
// nothing before the first open.
void TCPConn_Pump(TCPConn* c);
// Unread bytes in the receive buffer.
uint32_t TCPConn_Buffered(const TCPConn* c);

// The network holder's callback (a StreamCallbackProc); exposed for tests
// that feed a connection without a network.
ComponentResult TCPConn_Callback(StreamCallbackParams* params, uint8_t* notHandled, uintptr_t refcon);

constexpr uint32_t kLineReaderBufferSize = 8192;
constexpr uint32_t kLineReaderLineSize = 5120;
constexpr uint32_t kLineReaderLongLine = kLineReaderLineSize - 1;  // 5119: too long
constexpr int32_t kLineReaderNoLine = -20000;
constexpr int32_t kLineReaderLineTooLong = -20002;

struct LineReader {
  uint32_t end;       // end of the buffered bytes
  uint32_t position;  // read position
  int32_t error;      // last error
  TCPConn* connection;
  char buffer[kLineReaderBufferSize];
};

void LineReader_Init(LineReader* r, TCPConn* connection);
int32_t LineReader_Open(LineReader* r, const char* host, uint16_t port);
int32_t LineReader_Close(LineReader* r);
void LineReader_ResetAll(LineReader* r);
void LineReader_Dispose(LineReader* r);
// 0 with a NUL-terminated line in line (kLineReaderLineSize bytes);
// -20000 no complete line yet (nothing consumed); -20002 a line of 5119
// bytes or more (its first 5119 bytes delivered); or a receive error.
// *lineLength (may be null) is the length delivered.
int32_t LineReader_ReadLine(LineReader* r, char* line, uint32_t* lineLength = nullptr);
// Bytes buffered by the reader first, then straight from the connection.
int32_t LineReader_ReadBytes(LineReader* r, void* destination, uint32_t* length);
// The text and CR LF in one send; the result is also the reader's error.
int32_t LineReader_SendLine(LineReader* r, const char* text);
int32_t LineReader_Send(LineReader* r, const void* bytes, uint32_t length);
bool LineReader_PollSend(LineReader* r);
int32_t LineReader_Error(const LineReader* r);
bool LineReader_IsConnected(LineReader* r);
bool LineReader_IsClosed(LineReader* r);
// Bytes the reader holds that no line or byte read took yet.
uint32_t LineReader_Buffered(const LineReader* r);
