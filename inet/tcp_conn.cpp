/*
 * Runs a TCP connection through a network component and reads lines of text from it. A holder
 * joins the two: requests go to the endpoint as control messages, while data and notices come back
 * through TCPConn_Callback, which fills the receive buffer and sets the state. Reads and state
 * queries pump the holder so that more can arrive. The line reader adds a fixed buffer of its own
 * above this. A connection must be initialised first and must not move in memory while its holder
 * is open, because the callback receives its address.
 */
#include "inet/tcp_conn.h"

#include <algorithm>
#include <cstring>

#include "core/endpoints.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/transport_settings.h"
#include "net/net_records.h"

namespace {

// The 'tcp ' descriptor's extra bytes beyond the host name.
constexpr uint32_t kDescriptorExtra = 88;
// The receive buffer grows in large steps: a pump brings up to 320 KB.
constexpr uint32_t kReceiveBlockSize = 64 * 1024;

void Pump(TCPConn* c) { NetHolder_Idle(&c->holder); }

// Unread received bytes move down to the start once more than half of the
// buffer is read, so a read costs a copy of at most what it leaves.
void CompactReceived(TCPConn* c) {
  // With 100 bytes held and 40 read nothing moves; with 60 read the remaining 40 move to the
  // start. A buffer that is read to its end is simply cleared.
  const uint32_t length = TextBuf_GetLength(&c->received);
  if (c->receivedStart >= length) {
    TextBuf_Clear(&c->received);
    c->receivedStart = 0;
  } else if (c->receivedStart > length / 2) {
    TextBuf_DeleteBytes(&c->received, 0, c->receivedStart);
    c->receivedStart = 0;
  }
}

// Sends bytes as one new block. -5406 (and the network's "no room")
// answers kTCPConnErrNoRoom; another error is stored.
int32_t SendBlock(TCPConn* c, const void* bytes, uint32_t length) {
  MsgBlock* block = MsgBlock_New(length ? length : 1);
  // This failure is returned but not stored, so a later send can still be tried.
  if (!block) return kErrMemFull;
  if (length) std::memcpy(block->wptr, bytes, length);
  block->wptr += length;
  int32_t r = LMSSendToPeer(c->endpoint, block);  // the receiver owns the block
  if (r == kTCPConnErrNoBuffers) r = kTCPConnErrNoRoom;
  // "No room" must stay out of the stored error, because TCPConn_Send refuses to work while one is
  // set.
  if (r != 0 && r != kTCPConnErrNoRoom) c->error = r;
  return r;
}

int32_t FlushSend(TCPConn* c) {
  const uint32_t length = TextBuf_GetLength(&c->pending);
  if (length == 0) return 0;
  if (TextBuf_Lock(&c->pending) != kErrNone) return kErrMemFull;
  const int32_t r = SendBlock(c, TextBuf_Data(&c->pending), length);
  TextBuf_Unlock(&c->pending);
  // The pending bytes go out as one block or not at all, so they are dropped only after success
  // and a refused flush can be repeated unchanged.
  if (r == 0) TextBuf_Clear(&c->pending);
  return r;
}

// Turns the three network notices into connection state. A close, or a notice that carries a
// nonzero error, ends the connection; missing data counts as error 0.
void NetworkMessage(TCPConn* c, uint32_t code, const void* data) {
  if (code == uint32_t(kNetMsgClosed)) {
    c->state = kTCPConnClosed;
    c->error = kTCPConnErrPeerClosed;
    return;
  }
  int32_t error = 0;
  if (data) std::memcpy(&error, data, sizeof error);
  if (error != 0) {
    c->state = kTCPConnClosed;
    c->error = error;
    return;
  }
  (code == uint32_t(kNetMsgOpened) ? c->opened : c->connected) = 1;
  // Both notices are needed, in either order. After just one of them the connection is still
  // connecting.
  if (c->opened && c->connected) c->state = kTCPConnConnected;
}

}  // namespace

ComponentResult TCPConn_Callback(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
  auto* c = reinterpret_cast<TCPConn*>(refcon);
  if (p->selector == kStreamRcvDataSelect) {
    *notHandled = 0;
    auto* chain = reinterpret_cast<MsgBlock*>(p->param1);
    LMSErr err = kErrNone;
    for (const MsgBlock* b = chain; b && err == kErrNone; b = b->cont)
      if (MsgBlock_Length(b)) err = TextBuf_AppendBytes(&c->received, b->rptr, MsgBlock_Length(b));
    // The callback owns the chain, so the whole of it is freed even when an append failed and the
    // remaining blocks were skipped.
    MsgBlock_FreeChain(chain);
    if (err != kErrNone) c->error = err;
    return 0;
  }
  if (p->selector == kStreamRcvControlSelect) {
    *notHandled = 0;
    const uint32_t code = uint32_t(p->param1);
    if (code == uint32_t(kNetMsgOpened) || code == uint32_t(kNetMsgConnected) || code == uint32_t(kNetMsgClosed)) {
      NetworkMessage(c, code, reinterpret_cast<const void*>(p->param2));
      return 0;
    }
    return kErrStreamUnsupported;
  }
  return kComponentSelectorNotImplemented;
}

// Overwrites the structure without releasing anything, so it is meant for new storage or for a
// connection that has been disposed.
void TCPConn_Init(TCPConn* c) {
  std::memset(c, 0, sizeof *c);
  TextBuf_Init(0, &c->received);
  c->received.blockSize = kReceiveBlockSize;
  TextBuf_Init(0, &c->pending);
  NetHolder_Clear(&c->holder);
}

void TCPConn_Dispose(TCPConn* c) {
  // The holder is closed before the buffers go, because its callback appends to them.
  NetHolder_Close(&c->holder);
  TextBuf_Dispose(&c->received);
  TextBuf_Dispose(&c->pending);
  std::memset(c, 0, sizeof *c);
}

int32_t TCPConn_Open(TCPConn* c, const char* host, uint16_t port) {
  TCPConn_Close(c);
  c->error = 0;
  // Counting stops one past the longest allowed name, so an overlong host still measures as too
  // long without being read to its end.
  const uint32_t hostLength = host ? uint32_t(strnlen(host, kNetMaxNameTCP + 1)) : 0;
  NetInitInfo* d = nullptr;
  int32_t err = NetInitInfo_NewTCP(host, hostLength, port, kDescriptorExtra, &d);
  if (err == 0) {
    // The local address: 32 bytes, any address and port, no name.
    d->local.size = 32;
    // The state is set before the request goes out because notices can arrive during that call,
    // and their result must not be overwritten.
    c->state = kTCPConnConnecting;
    // The endpoint survives TCPConn_Close, so a later open skips the setup of the holder and only
    // sends a new request.
    if (c->endpoint == 0) {
      err = NetHolder_Open(&c->holder, reinterpret_cast<uintptr_t>(&TCPConn_Callback), reinterpret_cast<uintptr_t>(c));
      Component component = 0;
      if (err == 0) err = ResolveNetworkComponent(d, 0, nullptr, &component);
      if (err == 0 && component == 0) err = kErrBadComponentSelector;
      if (err == 0) err = NetHolder_Connect(&c->holder, component, kNetHolderDirectionHolderFirst, &c->endpoint);
    }
    if (err == 0) {
      const int32_t r =
          LMSSendControlToPeer(c->endpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d), d->head.totalSize);
      // A failure that message 41 reported has set the state already.
      if (r != 0) err = r;
    }
  }
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  if (err != 0) {
    c->error = err;
    c->state = kTCPConnClosed;
  }
  return err;
}

int32_t TCPConn_Close(TCPConn* c) {
  int32_t result = 0;
  // Pending bytes get one last try while the endpoint can still take them; if it refuses, they are
  // dropped below. A flush error takes precedence over an error from the close request.
  if (TextBuf_GetLength(&c->pending) && c->endpoint) result = FlushSend(c);
  TextBuf_Clear(&c->pending);
  c->state = kTCPConnClosed;
  c->opened = c->connected = 0;
  if (c->endpoint) {
    const int32_t r = LMSSendControlToPeer(c->endpoint, kNetRequestClose, 0, 0);
    if (result == 0) result = r;
  }
  // The peer having closed is no longer an error once this side closes too. Other errors stay
  // readable until the next open.
  if (c->error == kTCPConnErrPeerClosed) c->error = 0;
  TCPConn_ResetReceive(c);
  return result;
}

int32_t TCPConn_Send(TCPConn* c, const void* bytes, uint32_t length) {
  if (c->error) return c->error;
  if (c->endpoint == 0) return kErrStreamState;
  // Older bytes must leave first to keep the stream in order. If they can't, the call ends here
  // and the new bytes are not taken.
  if (int32_t r = FlushSend(c)) return r;
  const int32_t r = SendBlock(c, bytes, length);
  // Bytes refused at this point are kept as pending although "no room" is returned. The caller
  // should poll TCPConn_PollSend, since sending them again would duplicate them.
  if (r == kTCPConnErrNoRoom && TextBuf_SetBytes(&c->pending, bytes, length) != kErrNone) return kErrMemFull;
  return r;
}

// The length is the room on entry and the count on return. A count of 0 without an error means
// nothing has arrived yet; the end of the connection shows only in its state.
int32_t TCPConn_Receive(TCPConn* c, void* destination, uint32_t* length) {
  const uint32_t room = *length;
  *length = 0;
  if (TCPConn_Buffered(c) == 0) {
    TCPConn_ResetReceive(c);
    Pump(c);
    if (TCPConn_Buffered(c) == 0) return 0;
  }
  const uint32_t n = std::min(TCPConn_Buffered(c), room);
  if (n == 0) return 0;
  if (TextBuf_Lock(&c->received) != kErrNone) return kErrMemFull;
  std::memcpy(destination, TextBuf_Data(&c->received) + c->receivedStart, n);
  TextBuf_Unlock(&c->received);
  c->receivedStart += n;
  CompactReceived(c);
  *length = n;
  return 0;
}

bool TCPConn_IsConnected(TCPConn* c) {
  // Pumping stops above the limit, so a caller that polls the state without reading doesn't make
  // the receive buffer grow on and on.
  if (TCPConn_Buffered(c) <= kTCPConnPumpLimit) Pump(c);
  return c->state == kTCPConnConnected;
}

// This is not the opposite of TCPConn_IsConnected: while the connection is being opened both are
// false.
bool TCPConn_IsClosed(TCPConn* c) {
  if (TCPConn_Buffered(c) <= kTCPConnPumpLimit) Pump(c);
  return c->state == kTCPConnClosed;
}

bool TCPConn_PollSend(TCPConn* c) {
  if (TextBuf_GetLength(&c->pending) == 0) return true;
  return FlushSend(c) == 0;
}

void TCPConn_ResetReceive(TCPConn* c) {
  TextBuf_Clear(&c->received);
  c->receivedStart = 0;
}

void TCPConn_Pump(TCPConn* c) {
  // Sends the pump request straight to the endpoint, whereas the local Pump idles the holder.
  if (c->endpoint) LMSSendControlToPeer(c->endpoint, kNetRequestPump, 0, 0);
}

uint32_t TCPConn_Buffered(const TCPConn* c) {
  const uint32_t length = TextBuf_GetLength(&c->received);
  return length > c->receivedStart ? length - c->receivedStart : 0;
}

// ---------------------------------------------------------------------------
// LineReader

namespace {

void EmptyReader(LineReader* r) { r->end = r->position = 0; }

// Makes room and takes what the connection has. Success with nothing added is normal, so callers
// compare the buffered amount before and after.
int32_t Fill(LineReader* r) {
  if (r->position >= r->end) EmptyReader(r);
  // The unread part moves down only when the buffer is more than half full, which frees space
  // behind a partial line. The ranges may overlap, hence memmove.
  if (r->end > kLineReaderBufferSize / 2 && r->position != 0) {
    std::memmove(r->buffer, r->buffer + r->position, r->end - r->position);
    r->end -= r->position;
    r->position = 0;
  }
  uint32_t got = kLineReaderBufferSize - r->end;
  if (got == 0) return 0;
  const int32_t err = TCPConn_Receive(r->connection, r->buffer + r->end, &got);
  r->error = err;
  if (err) return err;
  r->end += got;
  return 0;
}

// The first LF at or after the read position, or null.
const char* FindLineFeed(const LineReader* r) {
  return static_cast<const char*>(std::memchr(r->buffer + r->position, '\n', r->end - r->position));
}

}  // namespace

void LineReader_Init(LineReader* r, TCPConn* connection) {
  EmptyReader(r);
  r->error = 0;
  r->connection = connection;
}

int32_t LineReader_Open(LineReader* r, const char* host, uint16_t port) {
  EmptyReader(r);
  return TCPConn_Open(r->connection, host, port);
}

int32_t LineReader_Close(LineReader* r) {
  EmptyReader(r);
  return TCPConn_Close(r->connection);
}

void LineReader_ResetAll(LineReader* r) {
  EmptyReader(r);
  TCPConn_ResetReceive(r->connection);
}

void LineReader_Dispose(LineReader* r) {
  EmptyReader(r);
  TCPConn_Dispose(r->connection);
}

// The destination needs kLineReaderLongLine + 1 bytes, because an overlong line is delivered cut
// to that length with a NUL.
int32_t LineReader_ReadLine(LineReader* r, char* line, uint32_t* lineLength) {
  if (lineLength) *lineLength = 0;
  line[0] = 0;
  if (r->position >= r->end) {
    if (int32_t err = Fill(r)) return err;
    if (r->position >= r->end) return kLineReaderNoLine;
  }
  const char* lf = FindLineFeed(r);
  while (lf == nullptr) {
    if (r->end - r->position >= kLineReaderLongLine) {
      // No line end within the longest line: fatal for every client.
      std::memcpy(line, r->buffer + r->position, kLineReaderLongLine);
      line[kLineReaderLongLine] = 0;
      r->position += kLineReaderLongLine;
      if (lineLength) *lineLength = kLineReaderLongLine;
      return kLineReaderLineTooLong;
    }
    const uint32_t before = r->end - r->position;
    if (int32_t err = Fill(r)) return err;
    // Nothing new arrived, so the partial line stays in the buffer and the next call searches it
    // again from its start.
    if (r->end - r->position == before) return kLineReaderNoLine;
    lf = FindLineFeed(r);
  }
  const char* start = r->buffer + r->position;
  uint32_t length = uint32_t(lf - start);
  const uint32_t consumed = length + 1;
  // For "OK" with CR LF the length is first 3 and 4 bytes are consumed; dropping the CR leaves 2.
  // A bare LF ends a line as well.
  if (length && start[length - 1] == '\r') --length;
  if (length >= kLineReaderLongLine) {
    std::memcpy(line, start, kLineReaderLongLine);
    line[kLineReaderLongLine] = 0;
    // Here the line end is known, so the whole line is consumed and the next read starts at a
    // fresh line. Without a line end, only the part handed out was consumed.
    r->position += consumed;
    if (lineLength) *lineLength = kLineReaderLongLine;
    return kLineReaderLineTooLong;
  }
  std::memcpy(line, start, length);
  line[length] = 0;
  r->position += consumed;
  if (lineLength) *lineLength = length;
  return 0;
}

// Serves the reader's own buffer first, so raw bytes can follow lines without loss, then reads
// straight into the destination. Fewer bytes than asked for is a normal result, and after an error
// the length still counts those delivered.
int32_t LineReader_ReadBytes(LineReader* r, void* destination, uint32_t* length) {
  const uint32_t room = *length;
  auto* out = static_cast<char*>(destination);
  uint32_t done = std::min(room, r->end - r->position);
  std::memcpy(out, r->buffer + r->position, done);
  r->position += done;
  if (done < room) {
    uint32_t got = room - done;
    if (int32_t err = TCPConn_Receive(r->connection, out + done, &got)) {
      *length = done;
      return err;
    }
    done += got;
    if (got == 0) {
      // One more try goes through the reader's buffer, where bytes beyond the wanted amount wait
      // for the next call.
      if (int32_t err = Fill(r)) {
        *length = done;
        return err;
      }
      const uint32_t more = std::min(room - done, r->end - r->position);
      std::memcpy(out + done, r->buffer + r->position, more);
      r->position += more;
      done += more;
    }
  }
  *length = done;
  return 0;
}

int32_t LineReader_SendLine(LineReader* r, const char* text) {
  // Text beyond 0x100000 bytes (1,048,576) is cut off.
  const size_t length = strnlen(text, 0x100000);
  char local[512];
  char* bytes = local;
  // Up to 509 characters fit the local array with their CR LF; from 510 on a block is allocated.
  if (length >= sizeof local - 2) {
    bytes = LMSNewPtr(uint32_t(length + 2), 0, nullptr);
    if (!bytes) return r->error = kErrMemFull;
  }
  std::memcpy(bytes, text, length);
  bytes[length] = '\r';
  bytes[length + 1] = '\n';
  r->error = TCPConn_Send(r->connection, bytes, uint32_t(length + 2));
  // The block can go at once, because TCPConn_Send copies the bytes into a message block or the
  // pending buffer.
  if (bytes != local) LMSDisposePtr(bytes);
  return r->error;
}

int32_t LineReader_Send(LineReader* r, const void* bytes, uint32_t length) {
  return TCPConn_Send(r->connection, bytes, length);
}

bool LineReader_PollSend(LineReader* r) { return TCPConn_PollSend(r->connection); }
// Reports the connection's stored error, not the reader's own field, which can also hold a passing
// "no room".
int32_t LineReader_Error(const LineReader* r) { return r->connection->error; }
bool LineReader_IsConnected(LineReader* r) { return TCPConn_IsConnected(r->connection); }
bool LineReader_IsClosed(LineReader* r) { return TCPConn_IsClosed(r->connection); }
// Counts the reader's buffer only; the connection may hold more.
uint32_t LineReader_Buffered(const LineReader* r) { return r->end - r->position; }
