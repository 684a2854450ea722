/*
 * Carries a client's byte stream over two HTTP connections: what the client sends leaves in POST
 * requests, and the body of one long GET response comes back as the stream's input. An open
 * request stores the URL and starts the GET; the GET's answer starts the POST, and once both are
 * up the client is told that the tunnel stands. Both connections report through one event
 * procedure, which drives a shared state word, progress bits and run level. Data that cannot go
 * out yet waits in a list that the next POST connection sends. The idle routine closes quiet POST
 * connections and, behind a proxy that shows no reply, changes from one long POST to one POST per
 * batch.
 */
#include "net/http_network.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/rtsp_headers.h"
#include "core/endpoints.h"
#include "core/log_redact.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/net_holder.h"
#include "core/prefs.h"
#include "core/process_random.h"
#include "core/stream_interface.h"
#include "core/string_utils.h"
#include "core/text_buf.h"
#include "core/text_encoding.h"
#include "core/text_protocol.h"
#include "core/url_text.h"
#include "core/user_agent.h"
#include "net/net_records.h"

namespace {

constexpr uint32_t kLogVerbose = 0x01000000;  // bit 24
constexpr uint32_t kLogAllDataIn = 0x2;       // bit 1
constexpr uint32_t kLogAllDataOut = 0x4;      // bit 2
// Bits of TunnelRecord.initialised. A connection is disconnected, idled or disposed of only after
// its bit is set, because before that HTTPConnection_Init has not run on it.
constexpr uint8_t kInitPost = 0x1;
constexpr uint8_t kInitGet = 0x2;
// Advance asks for run level 2 to open the GET and 5 to open the POST. Level 6 therefore allows
// both, and level 1 allows neither until the next open request.
constexpr uint32_t kRunLevelStarted = 6;
constexpr uint32_t kRunLevelReset = 1;
constexpr uint32_t kReasonMax = 255;
constexpr int16_t kAuthGetInfoSelect = 0x1;
constexpr FourCC kAuthType = FCC("auth");
constexpr FourCC kAuthSubtypeHTTP = FCC("http");

struct TunnelRecord {
  ComponentRecordHeader h;
  // Endpoint id of the client, taken from its open request. While it is 0 the report routines send
  // nothing.
  uint32_t upstream;
  char* firstURL;
  // Owned. Both connections and both request lines use this URL; pinning and redirects replace it.
  char* currentURL;
  // Set when a proxy was found at open. It keeps the tunnel from pinning the address it reached,
  // which would be the proxy's and not the server's.
  uint8_t useProxy;
  NetInitInfo* proxy;
  // 1 while the host in currentURL has been replaced by an address; an x-server-ip-address header
  // is then ignored.
  uint8_t pinned;
  // The IPv4 address pinned from a finished GET connection. Once it is not 0, later GET
  // connections do not pin again until the next open request.
  uint32_t serverAddress;
  uint32_t redirects;
  uint16_t defaultPort;
  // Sent alike on GET and POST so that the server can pair them. Empty means that the next
  // finished connection makes a new one.
  char cookie[kHTTPTunnelCookieLength + 1];
  // Header lines answering the last challenge. That the handle exists at all marks that an answer
  // has been tried before.
  Handle authText;
  // Owned copy of the last challenge, kept so that each POST can be given its own answer without a
  // new 401.
  char* challenge;
  // Ticks of the last POST activity. 0 means that no timer runs, so Tunnel_Idle leaves the POST
  // alone.
  uint32_t lastPostTime;
  uint32_t batchIdle, longIdle, postCheckInterval;
  HTTPConnection post;
  HTTPConnection get;
  uint32_t state;
  uint32_t runLevel;
  // Two kinds of bits: which of the two success messages the client has had, and which connections
  // are up. A reset for a change of POST mode keeps the first kind and clears the second.
  uint32_t progress;
  uint8_t initialised;
  uint32_t postMode;  // 0 one long POST, 1 one POST per batch
  uint8_t encode;
  // Owned chains waiting for a POST connection, in the order the client sent them.
  MsgBlock* pending;  // linked through link2
  // 1 while it is still open whether the proxy passes a long POST on. The first data on the GET
  // clears it; a timeout in Tunnel_Idle switches the mode.
  uint8_t postCheck;
  MsgBlock* sent;     // copies kept while the POST check is on, linked through link2
  uint8_t longPostOpen;   // the long POST's head went out on the current POST connection
  uint32_t longPostBytes;  // body bytes posted on it
  uint32_t authRestarts;
  LogRef logRef;
  LMSLog log;
  uint32_t logFlags;
  // 1 when Tunnel_Open made the log. Tunnel_Close then releases it, and Tunnel_SetInfo does not
  // replace it.
  uint8_t ownLog;
};

unsigned long Tag(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu); }

// Declared apart from the definition because GCC does not accept the format attribute on a
// definition; with it the compiler checks the arguments against the format.
void Log(TunnelRecord* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(TunnelRecord* r, const char* format, ...) {
  if (r->log == nullptr) return;
  char text[kLMSLogPrintfBuffer];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LMSLogCString(r->log, text, kLMSLogLineEnd);
}
bool Verbose(const TunnelRecord* r) { return r->log && (r->logFlags & kLogVerbose); }

// Never 0, since lastPostTime uses 0 for no timer: a tick count of 0 is returned as 1.
uint32_t Now() { return std::max<uint32_t>(HostTicks(), 1); }

// ---------------------------------------------------------------------------
// Chains kept by the tunnel (linked through the second link word)
// ---------------------------------------------------------------------------
void AppendList(MsgBlock** list, MsgBlock* chains) {
  while (*list) list = &(*list)->link2;
  *list = chains;
}
// Takes each chain off the list before freeing it and leaves the head null, so a second call on
// the same list does nothing.
void FreeList(MsgBlock** list) {
  while (MsgBlock* c = *list) {
    *list = c->link2;
    c->link2 = nullptr;
    MsgBlock_FreeChain(c);
  }
}

// ---------------------------------------------------------------------------
// Reports upstream
// ---------------------------------------------------------------------------
void SendMessage(TunnelRecord* r, int32_t message, int32_t error) {
  if (r->upstream == 0) return;
  // The record lives on this stack frame, so its address is good only until the send returns.
  NetOpenedMessage m{error, nullptr};
  LMSSendControlToPeer(r->upstream, uint32_t(message), reinterpret_cast<uintptr_t>(&m), sizeof m);
}

// For failures outside the opened and connected answers. The reason text is optional and, like
// both records, need only last for the call.
void ReportError(TunnelRecord* r, int32_t error, const char* reason = nullptr) {
  if (r->upstream == 0) return;
  NetErrorReason record{reason, 1};
  NetErrorMessage m{error, reason ? &record : nullptr};
  LMSSendControlToPeer(r->upstream, uint32_t(kNetMsgError), reinterpret_cast<uintptr_t>(&m), sizeof m);
}

// Opened goes before connected, and each goes out once per start. The bits survive SwitchPostMode
// and a POST reconnect, so a tunnel that stands up again does not announce itself twice.
void ReportReady(TunnelRecord* r) {
  if (!(r->progress & kTunnelSent41)) {
    r->progress |= kTunnelSent41;
    SendMessage(r, kNetMsgOpened, 0);
  }
  if (!(r->progress & kTunnelSent43)) {
    r->progress |= kTunnelSent43;
    SendMessage(r, kNetMsgConnected, 0);
  }
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
void DisconnectBoth(TunnelRecord* r) {
  if (r->initialised & kInitPost) HTTPConnection_Disconnect(&r->post);
  if (r->initialised & kInitGet) HTTPConnection_Disconnect(&r->get);
  // The long POST ends with its connection; a flag left at 1 would make SendList write body bytes
  // to a closed one.
  r->longPostOpen = 0;
}

// Puts the tunnel back to where a GET can be opened. With keepProgress the run level stays, so a
// following Advance connects again; without it the level drops to 1 and Advance does nothing.
// Clearing the cookie gives the next GET and POST a new pairing value.
void Reset(TunnelRecord* r, bool keepProgress) {
  Log(r, "$%.8lx HTTPNetwork_Reset", Tag(r));
  DisconnectBoth(r);
  r->progress = keepProgress ? (r->progress & (kTunnelSent41 | kTunnelSent43)) : 0;
  r->state = kTunnelStateReady;
  if (!keepProgress) r->runLevel = kRunLevelReset;
  r->pinned = 0;
  r->cookie[0] = '\0';
}

void Abort(TunnelRecord* r, int32_t error) {
  Log(r, "$%.8lx HTTPNetwork_Abort", Tag(r));
  // Saved first, because Reset clears the bits that decide which message the client is still
  // waiting for.
  const uint32_t sent = r->progress;
  Reset(r, false);
  // The error travels as the answer to the first message not yet sent: opened if the client has
  // had neither, connected if it has had opened. When both went out, nothing is sent here.
  if (!(sent & kTunnelSent41)) {
    SendMessage(r, kNetMsgOpened, error);
  } else if (!(sent & kTunnelSent43)) {
    SendMessage(r, kNetMsgConnected, error);
  }
}

// An error the tunnel does not recover from: reported, both connections
// closed, nothing more is tried until the client starts again.
void Stop(TunnelRecord* r, int32_t error, const char* reason = nullptr) {
  // Unlike Abort, this reports through the error message whatever the client has been told so far,
  // and it leaves the progress bits and the cookie as they are.
  DisconnectBoth(r);
  r->state = kTunnelStateReady;
  r->runLevel = kRunLevelReset;
  ReportError(r, error, reason);
}

// Opens the next connection that state and run level allow, first the GET and then, once that is
// answered, the POST. Code that moves the state on or sets it back calls this; in any other state
// it does nothing.
void Advance(TunnelRecord* r) {
  if (r->state == kTunnelStateReady && r->runLevel >= 2) {
    // Set before the connect call: ConnectionDone moves on to GetSent only from GetConnecting, so
    // an event raised inside the call must already find this state.
    r->state = kTunnelStateGetConnecting;
    // Flags 0 means no proxy lookup here; HandleNetInit has already given both connections the
    // proxy it found.
    if (LMSErr e = HTTPConnection_ConnectUsingURL(&r->get, r->currentURL, 0)) {
      r->state = kTunnelStateReady;
      Abort(r, e);
    }
  } else if (r->state == kTunnelStateGetAnswered && r->runLevel >= 5) {
    r->state = kTunnelStatePostConnecting;
    if (LMSErr e = HTTPConnection_ConnectUsingURL(&r->post, r->currentURL, 0)) {
      r->state = kTunnelStateReady;
      Abort(r, e);
    }
  }
}

// 16 bytes from the system's random source as base64 without padding.
bool MakeCookie(TunnelRecord* r) {
  uint8_t bytes[16];
  if (!LMSSystemRandomBytes(bytes, sizeof bytes)) return false;
  char text[32];
  uint32_t capacity = sizeof text;
  if (LMSBase64Encode(bytes, sizeof bytes, text, &capacity) != kErrNone) return false;
  while (capacity > 0 && text[capacity - 1] == '=') --capacity;
  // 16 bytes make 24 base64 characters, the last two of them '=', so 22 remain. Changing the byte
  // count without the constant would make every cookie fail here.
  if (capacity != kHTTPTunnelCookieLength) return false;
  std::memcpy(r->cookie, text, capacity);
  r->cookie[capacity] = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Authentication (through the component 'auth'/'http')
// ---------------------------------------------------------------------------
LMSErr Authenticate(TunnelRecord* r, HTTPConnection* c, const HTTPResponseHead* response, uint32_t retry) {
  // With a response, its challenge replaces the stored one; if it has no such header line, the
  // stored one is used again. SendPOST passes null to answer the stored challenge for another
  // method.
  if (response) {
    const bool proxy = response->statusLine.statusCode == 407;
    uint32_t lineLength = 0;
    const char* line = FindHeaderLine(response->headerBlockStart, response->headerBlockLength,
                                      proxy ? "Proxy-Authenticate" : "WWW-Authenticate", &lineLength);
    if (line) {
      char* copy = nullptr;
      if (LMSErr e = NewCStringFromBytes(line, lineLength, &copy)) return e;
      LMSDisposePtr(r->challenge);
      r->challenge = copy;
    }
  }
  if (r->challenge == nullptr) return kErrStreamBadData;
  const uint32_t urlLength = uint32_t(std::strlen(r->currentURL));
  const char* host = nullptr;
  uint32_t hostLength = 0;
  if (!SplitURL(r->currentURL, urlLength, &host, &hostLength, nullptr, nullptr)) return kErrStreamBadData;
  const std::string hostText(host, hostLength);
  const char* path = URLPathStart(r->currentURL, urlLength);
  const std::string pathText = *path ? path : "/";
  // The first attempt creates the handle and forces retry to 0. A response that arrives when the
  // handle exists sets bit 0, since an answer had already been prepared.
  if (r->authText == nullptr) {
    LMSErr err = kErrNone;
    r->authText = LMSNewHandle(0, 0, &err);
    if (r->authText == nullptr) return err ? err : LMSErr(kErrMemFull);
    retry = 0;
  } else if (response) {
    retry |= 1;
  }
  ComponentInstance auth = 0;
  if (HostOpenDefaultComponent(kAuthType, kAuthSubtypeHTTP, &auth) != kErrNone || auth == 0) return 401;
  // The method goes into the answer, so text made for the GET cannot be used for the POST.
  const char* method = c == &r->get ? "GET" : "POST";
  const ComponentResult result = CallComponentSelector(auth, kAuthGetInfoSelect, hostText.c_str(), pathText.c_str(),
                                                       method, r->challenge, retry, uint32_t(0), r->authText);
  HostCloseComponent(auth);
  // Whatever the component's own error was, callers see 401, the value reported to the client.
  return result == 0 ? LMSErr(kErrNone) : LMSErr(401);
}

// Clears text and challenge together, so the next 401 starts again as a first attempt and nothing
// meant for the old server is sent on.
void DropCredentials(TunnelRecord* r) {
  LMSDisposeHandle(r->authText);
  r->authText = nullptr;
  LMSDisposePtr(r->challenge);
  r->challenge = nullptr;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
// Appends the authentication text (whole header lines) as it stands.
LMSErr AppendAuthText(TunnelRecord* r, TextBuf* head) {
  if (r->authText == nullptr) return kErrNone;
  const uint32_t size = uint32_t(HostHandleSize(r->authText));
  return size ? TextBuf_AppendText(head, *r->authText, size) : LMSErr(kErrNone);
}

// Copies the text out so that the buffer can be disposed of before the request is sent. If the
// lock fails the result is an empty string.
std::string TextOf(TextBuf* b) {
  std::string out;
  if (TextBuf_Lock(b) != kErrNone) return out;
  out.assign(TextBuf_Data(b), TextBuf_TextLength(b));
  TextBuf_Unlock(b);
  return out;
}

LMSErr SendGET(TunnelRecord* r) {
  TextBuf head;
  TextBuf_InitText(0, &head);
  LMSErr err = WriteHeaderLine(&head, "x-sessioncookie", r->cookie);
  if (!err) err = WriteHeaderLine(&head, "Accept", "application/x-rtsp-tunnelled");
  if (!err) err = WriteHeaderLine(&head, "Pragma", "no-cache");
  if (!err) err = WriteHeaderLine(&head, "Cache-Control", "no-cache");
  if (!err) err = AppendAuthText(r, &head);
  // Copied and disposed of before err is tested, so the buffer is released on success and failure
  // alike. The request points into this string, which must live until SendRequest returns.
  const std::string extra = TextOf(&head);
  TextBuf_Dispose(&head);
  if (err) return err;
  HTTPRequestSpec rq{kHTTPMethodGET, r->currentURL, extra.c_str(), uint32_t(extra.size()), nullptr, 0, 0};
  return HTTPConnection_SendRequest(&r->get, &rq);
}

// The long POST (no body) or one batch (body given).
LMSErr SendPOST(TunnelRecord* r, const void* body, uint32_t bodyLength) {
  if (r->authText) {
    // Digest answers depend on the method: made afresh for the POST.
    if (LMSErr e = Authenticate(r, &r->post, nullptr, 0)) return e;
  }
  // The pointer decides, not the length: a batch passes std::string::data(), which is not null
  // even for an empty string.
  const bool longPost = body == nullptr;
  TextBuf head;
  TextBuf_InitText(0, &head);
  LMSErr err = WriteHeaderLine(&head, "x-sessioncookie", r->cookie);
  if (!err) err = WriteHeaderLine(&head, "Content-Type", "application/x-rtsp-tunnelled");
  if (!err) err = WriteHeaderLine(&head, "Pragma", "no-cache");
  if (!err) err = WriteHeaderLine(&head, "Cache-Control", "no-cache");
  if (!err) err = AppendAuthText(r, &head);
  // The long POST passes a body length of 0, for which the connection writes no Content-Length
  // line, so the announced length is added here. A batch passes its real length to the connection
  // instead.
  if (!err && longPost) err = WriteHeaderLine(&head, "Content-Length", std::to_string(kHTTPTunnelLongPostLength).c_str());
  // A date in the past marks the message as stale for any cache on the way.
  if (!err) err = WriteHeaderLine(&head, "Expires", "Sun, 9 Jan 1972 00:00:00 GMT");
  const std::string extra = TextOf(&head);
  TextBuf_Dispose(&head);
  if (err) return err;
  HTTPRequestSpec rq{kHTTPMethodPOST, r->currentURL, extra.c_str(), uint32_t(extra.size()), body, bodyLength, 0};
  err = HTTPConnection_SendRequest(&r->post, &rq);
  if (err) return err;
  // Set only after the head went out, because SendList takes the flag as leave to write body
  // bytes. The count starts at 0 for each new long POST.
  if (longPost) {
    r->longPostOpen = 1;
    r->longPostBytes = 0;
  }
  r->lastPostTime = Now();
  return kErrNone;
}

void SendList(TunnelRecord* r, MsgBlock* list);

// A new POST connection for what is waiting: its 'cdon' posts the list.
// Before the tunnel stands the POST waits for the GET's answer (the
// server pairs a POST only with a GET it knows).
void ConnectPost(TunnelRecord* r) {
  r->longPostOpen = 0;
  // The waiting chains stay in the pending list; the POST that Advance opens later will send them.
  if (r->state != kTunnelStateEstablished) return;
  if (r->post.state == kHTTPStateConnecting) return;  // one under way already
  // Cleared until the new connection reports done, which sets the bit again and then sends the
  // pending list.
  r->progress &= ~kTunnelPostReady;
  if (LMSErr e = HTTPConnection_ConnectUsingURL(&r->post, r->currentURL, 0)) ReportError(r, e);
}

// The first `length` bytes of a chain as a new block, and the chain moved
// past them (the chain is one block).
MsgBlock* SplitFront(MsgBlock* chain, uint32_t length) {
  // The length must not exceed what the block holds. If no block can be had, null is returned and
  // the chain is unchanged.
  MsgBlock* front = MsgBlock_New(length ? length : 1);
  if (front == nullptr) return nullptr;
  std::memcpy(front->wptr, chain->rptr, length);
  front->wptr += length;
  chain->rptr += length;
  return front;
}

// One chain on the open long POST, never past the length it announced:
// what does not fit waits for a new long POST with the same cookie.
bool PostOnLongPost(TunnelRecord* r, MsgBlock* chain) {
  // Takes the chain in every case. True means that it was posted or moved to the pending list;
  // false means that an error stopped it and the rest was freed.
  uint32_t length = MsgBlock_ChainLength(chain);
  while (length > 0) {
    // Example with base64 on: 10 bytes of room count as 8. A chain of 20 sends 8, then finds 2
    // left, which count as 0, and its last 12 bytes wait for the next long POST.
    uint32_t room = kHTTPTunnelLongPostLength - r->longPostBytes;
    if (r->encode) room -= room % 4;  // base64 groups stay whole
    if (room == 0) {
      AppendList(&r->pending, chain);
      // This clears longPostOpen, which tells SendList to queue the chains that follow instead of
      // posting them.
      ConnectPost(r);
      return true;
    }
    MsgBlock* part = chain;
    if (length > room) {
      // SplitFront works on a single block, so a chain of several is joined first. The old chain
      // is freed whether or not joining worked.
      MsgBlock* whole = chain->cont ? MsgBlock_CoalesceChain(chain) : chain;
      if (whole != chain) MsgBlock_FreeChain(chain);
      if (whole == nullptr) return false;
      chain = whole;
      part = SplitFront(chain, room);
      if (part == nullptr) {
        MsgBlock_FreeChain(chain);
        return false;
      }
    }
    const uint32_t partLength = MsgBlock_ChainLength(part);
    if (r->postCheck) {
      // Copied before sending, because the connection takes the part itself. SwitchPostMode posts
      // the copies again if the proxy turns out to hold the long POST back.
      MsgBlock* copy = MsgBlock_DupChain(part);
      if (copy) AppendList(&r->sent, copy);
    }
    if (r->log && (r->logFlags & kLogAllDataOut)) Log(r, "$%.8lx HTTPNetwork - post length %ld", Tag(r), long(partLength));
    const LMSErr err = HTTPConnection_SendMoreDataSB(&r->post, part);
    r->lastPostTime = Now();
    if (err) {
      // The failed part already belongs to the connection, so only a separate remainder is freed
      // here.
      if (part != chain) MsgBlock_FreeChain(chain);
      ReportError(r, err);
      return false;
    }
    r->longPostBytes += partLength;
    // The last part was the chain itself and is gone; touching the chain after this would use
    // memory given away.
    if (part == chain) return true;
    length -= partLength;
  }
  // Reached only for a chain that was empty from the start: a split always leaves bytes over, and
  // the last part returns above.
  MsgBlock_FreeChain(chain);
  return true;
}

// A list of chains (linked through link2) on its way to the server.
void SendList(TunnelRecord* r, MsgBlock* list) {
  // Takes the whole list. The chains are posted at once when the mode and the connection allow it;
  // otherwise they join the pending list and a POST connection is asked for.
  if (list == nullptr) return;
  // Connected means that no request has gone out on this connection yet. After one batch the state
  // has moved on, so the next batch waits for a new connection.
  if (r->postMode == 1 && r->post.state == kHTTPStateConnected) {
    // One POST carries the whole batch.
    std::string body;
    for (MsgBlock* c = list; c; c = c->link2)
      for (const MsgBlock* b = c; b; b = b->cont) body.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
    // The bytes are already copied into body, so the list can be kept for a repeat or freed before
    // the request is sent.
    if (r->postCheck) {
      AppendList(&r->sent, list);
    } else {
      FreeList(&list);
    }
    if (LMSErr e = SendPOST(r, body.data(), uint32_t(body.size()))) ReportError(r, e);
    return;
  }
  if (r->postMode == 1 || !r->longPostOpen) {
    AppendList(&r->pending, list);
    ConnectPost(r);
    return;
  }
  while (MsgBlock* chain = list) {
    list = chain->link2;
    // Unlinked before posting: PostOnLongPost may append the chain to the pending list, and a link
    // still set would take the rest of this list along, to be appended a second time below.
    chain->link2 = nullptr;
    if (!PostOnLongPost(r, chain)) {
      FreeList(&list);
      return;
    }
    if (!r->longPostOpen) {
      // A new long POST takes the rest once it is connected.
      AppendList(&r->pending, list);
      return;
    }
  }
}

// Gives up the long POST after no data came back, and builds the tunnel again with one POST per
// batch. The run level and the messages already sent are kept, so Advance starts a new GET at once
// and the client sees no second opening.
void SwitchPostMode(TunnelRecord* r) {
  Log(r, "HTTP switching post mode");
  r->lastPostTime = 0;
  r->postCheck = 0;
  if (r->initialised & kInitPost) HTTPConnection_Disconnect(&r->post);
  r->postMode = 1;
  // Bytes already posted go in front of those still waiting, so the server gets the client's
  // stream in its first order.
  MsgBlock* again = r->sent;
  r->sent = nullptr;
  AppendList(&again, r->pending);
  r->pending = again;
  Reset(r, true);
  r->progress &= ~(kTunnelPostReady | kTunnelGetReady);
  Advance(r);
}

// ---------------------------------------------------------------------------
// Pinning and redirects
// ---------------------------------------------------------------------------
LMSErr SetServerIPAddress(TunnelRecord* r, const char* text, uint32_t length) {
  if (Verbose(r)) {
    const std::string shown(text, std::min<uint32_t>(length, 63));
    Log(r, "$%.8lx HTTPNetwork_SetServerIPAddress '%s'", Tag(r), shown.c_str());
  }
  const uint32_t urlLength = uint32_t(std::strlen(r->currentURL));
  const char* host = nullptr;
  uint32_t hostLength = 0;
  uint16_t port = 0;
  if (!SplitURL(r->currentURL, urlLength, &host, &hostLength, &port, nullptr)) return kErrStreamBadData;
  const char* hostPart = SkipSchemeSeparator(r->currentURL, urlLength);
  if (hostPart == nullptr) return kErrStreamBadData;
  const char* path = URLPathStart(r->currentURL, urlLength);
  // Keeps the scheme with its separator and the path, and puts the address between them. User
  // information in the old URL is left out; the port is written again when it is not 0.
  std::string pinned(r->currentURL, size_t(hostPart - r->currentURL));
  pinned.append(text, length);
  if (port) pinned.append(1, ':').append(std::to_string(port));
  pinned += path;
  char* copy = nullptr;
  // The new copy is made before the old URL is released, so running out of memory leaves a usable
  // currentURL.
  if (LMSErr e = NewCStringFromBytes(pinned.data(), uint32_t(pinned.size()), &copy)) return e;
  LMSDisposePtr(r->currentURL);
  r->currentURL = copy;
  r->pinned = 1;
  return kErrNone;
}

// Writes the address the GET reached into the URL, so that the POST goes to the same machine even
// if the host name has several addresses.
void PinAddress(TunnelRecord* r, uint32_t address) {
  if (address == 0) return;  // a name-only copy (through SOCKS) reached no address we know
  char text[kIPv4TextSize];
  FormatIPv4(address, 0, text);
  r->serverAddress = address;
  SetServerIPAddress(r, text, uint32_t(std::strlen(text)));
}

// The parts of a URL that decide whether two URLs name the same server.
struct URLParts {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
};
URLParts PartsOf(const char* url) {
  URLParts p;
  const uint32_t n = uint32_t(std::strlen(url));
  const char* rest = SkipSchemeSeparator(url, n);
  if (rest) {
    // The 3 is the length of "://". Scheme and host are put in lower case because they compare
    // without regard to case.
    p.scheme.assign(url, size_t(rest - 3 - url));
    for (auto& ch : p.scheme) ch = ToLowerASCII(ch);
  }
  const char* host = nullptr;
  uint32_t hostLength = 0;
  if (SplitURL(url, n, &host, &hostLength, &p.port, nullptr)) {
    p.host.assign(host, hostLength);
    for (auto& ch : p.host) ch = ToLowerASCII(ch);
  }
  return p;
}

bool HasControlOrSpace(const char* text) {
  // Read as unsigned: a byte such as 0xE9 would be negative as a signed char and would count as a
  // control byte.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p <= 0x20 || *p == 0x7F) return true;
  return false;
}

// A new current URL from a Location (absolute or relative).
LMSErr FollowLocation(TunnelRecord* r, const char* location) {
  if (*location == '\0' || HasControlOrSpace(location)) return kErrStreamBadData;
  char* next = nullptr;
  // A parameter error here comes from the server's text and not from the caller, so it is reported
  // as bad data.
  if (LMSErr e = ResolveRelativeURL(r->currentURL, location, 0, &next)) return e == kErrParam ? LMSErr(kErrStreamBadData) : e;
  const uint32_t n = uint32_t(std::strlen(next));
  const char* host = nullptr;
  uint32_t hostLength = 0;
  // An https target is refused because the connections speak plain HTTP over TCP; a URL without a
  // host is refused as well.
  if (URLScheme(next, n) == kURLSchemeHTTPS || !SplitURL(next, n, &host, &hostLength, nullptr, nullptr) ||
      hostLength == 0) {
    LMSDisposePtr(next);
    return kErrStreamBadData;
  }
  // If the current URL was pinned, its host is the address. A redirect to the same server by name
  // then counts as a move and drops the credentials too.
  const URLParts before = PartsOf(r->currentURL);
  const URLParts after = PartsOf(next);
  // Credentials answer one server: a move elsewhere drops them.
  if (before.scheme != after.scheme || before.host != after.host || before.port != after.port) DropCredentials(r);
  if (r->log) {
    char* shown = nullptr;
    if (RTSPStripUserInfo(next, n, &shown, nullptr) == kErrNone) {
      Log(r, "HTTP - redirect url '%s'", LMSRedactForLog(shown).c_str());
      LMSDisposePtr(shown);
    }
  }
  LMSDisposePtr(r->currentURL);
  r->currentURL = next;
  return kErrNone;
}

// Starts again from the GET with the present URL and credentials, keeping the cookie and the run
// level. The state must be Ready first, or Advance would do nothing.
void Restart(TunnelRecord* r) {
  DisconnectBoth(r);
  r->state = kTunnelStateReady;
  Advance(r);
}

// The status line's reason: at most 255 bytes, control bytes replaced.
std::string ReasonText(const HTTPResponseHead* head) {
  const StatusLineInfo& s = head->statusLine;
  std::string reason;
  if (s.reasonStart) reason.assign(s.reasonStart, std::min<uint32_t>(s.reasonLength, kReasonMax));
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
  for (auto& ch : reason)
    if (uint8_t(ch) < 0x20 || ch == 0x7F) ch = '?';
  return reason;
}

// Handles the heads of both connections, in this order: redirect, login, other errors, success.
// Each of the first three ends in Stop or Restart, so only a good answer can pin an address or
// open the POST.
void HandleResponseHeader(TunnelRecord* r, HTTPConnection* c, const HTTPResponseHead* head) {
  const uint32_t status = head->statusLine.statusCode;
  if (Verbose(r)) {
    Log(r, "$%.8lx HTTPNetwork_HandleResponseHeader conn $%.8lx code %ld", Tag(r), Tag(c), long(status));
    LMSLogRedactedBytes(r->log, head->messageStart, head->headLength, kLMSLogLineEnd);
  }
  if (IsRedirectStatus(status)) {
    Log(r, "HTTP - got redirect");
    if (status == 305) {
      // A server may not choose the proxy that all later traffic takes.
      const std::string reason = ReasonText(head);
      Stop(r, int32_t(status), reason.c_str());
      return;
    }
    // The count runs from the open request and is not cleared by a restart, so a redirect loop
    // ends here.
    if (r->redirects >= kHTTPTunnelMaxRedirects) {
      Stop(r, kErrStreamState);
      return;
    }
    char* location = nullptr;
    if (GetHeaderValueCopy(head->headerBlockStart, head->headerBlockLength, "Location", &location) != kErrNone) {
      Stop(r, kErrStreamBadData);
      return;
    }
    ++r->redirects;
    // The new URL names its own host, so an address header from the new server may be used again.
    r->pinned = 0;
    const LMSErr e = FollowLocation(r, location);
    LMSDisposePtr(location);
    if (e) {
      Stop(r, e);
      return;
    }
    Restart(r);
    return;
  }
  if (status == 401 || status == 407) {
    // The limit ends a loop in which the server refuses each new answer. Failures are reported as
    // 401, also when the status was 407.
    if (r->authRestarts >= kHTTPTunnelMaxAuthRestarts || Authenticate(r, c, head, r->authText ? 1 : 0) != kErrNone) {
      Stop(r, 401);
      return;
    }
    ++r->authRestarts;
    Restart(r);
    return;
  }
  if (IsErrorStatus(status)) {
    Log(r, "HTTP response code %ld (closing connection)", long(status));
    const std::string reason = ReasonText(head);
    Stop(r, int32_t(status), reason.c_str());
    return;
  }
  if (!r->pinned) {
    uint32_t length = 0;
    if (const char* value = FindHeader(head->headerBlockStart, head->headerBlockLength, "x-server-ip-address", &length)) {
      if (Verbose(r)) {
        const std::string shown(value, std::min<uint32_t>(length, 63));
        Log(r, "$%.8lx HTTPNetwork_HandleIPAddressHeader '%s'", Tag(r), LMSRedactForLog(shown).c_str());
      }
      // Only a literal address: the value goes into the POST's request line.
      uint32_t address = 0;
      while (length && value[length - 1] == ' ') --length;
      // If the URL cannot be rewritten it stays as it was, and the POST goes to the unpinned host.
      if (ParseIPv4(value, length, &address) && address != 0) SetServerIPAddress(r, value, length);
    }
  }
  // Only the first good answer to the GET opens the POST; later heads, and those of the POST,
  // change no state here.
  if (c == &r->get && r->state == kTunnelStateGetSent) {
    r->state = kTunnelStateGetAnswered;
    Advance(r);
  }
}

// ---------------------------------------------------------------------------
// Connection events
// ---------------------------------------------------------------------------
void ConnectionDone(TunnelRecord* r, HTTPConnection* c, int32_t error, const NetOpenedMessage* m) {
  if (error) {
    Log(r, "HTTP connection failed, err %ld", long(error));
    if (c == &r->post) r->longPostOpen = 0;
    // Reported once; this attempt goes no further.
    if (r->state != kTunnelStateEstablished) r->state = kTunnelStateReady;
    ReportError(r, error);
    return;
  }
  Log(r, "HTTP connection successful");
  // Normally made when the GET connects, as that comes first; the POST then finds it set and sends
  // the same value.
  if (r->cookie[0] == '\0' && !MakeCookie(r)) {
    Stop(r, kErrStreamState);
    return;
  }
  if (c == &r->post) {
    r->progress |= kTunnelPostReady;
    if (r->postMode == 0) {
      if (LMSErr e = SendPOST(r, nullptr, 0)) {
        ReportError(r, e);
        return;
      }
    }
    // Taken off the record first, because SendList may put chains back on the pending list while
    // it runs.
    MsgBlock* list = r->pending;
    r->pending = nullptr;
    SendList(r, list);
  } else {
    // Pinning is for direct connections. The size is checked before the record is read as a full
    // NetInitInfo with its remote address.
    if (r->serverAddress == 0 && !r->useProxy && m && m->info) {
      const size_t total = NetInitInfo_TotalSize(m->info, sizeof(NetInitInfo));
      if (total >= sizeof(NetInitInfo))
        PinAddress(r, NetAddress_IPv4(&reinterpret_cast<const NetInitInfo*>(m->info)->remote));
    }
    r->progress |= kTunnelGetReady;
    if (LMSErr e = SendGET(r)) {
      Abort(r, e);
      return;
    }
    if (r->state == kTunnelStateGetConnecting) r->state = kTunnelStateGetSent;
  }
  // Also true each time a later POST connection comes up; the state is then set to the value it
  // had, and ReportReady sends nothing.
  if ((r->progress & (kTunnelPostReady | kTunnelGetReady)) == (kTunnelPostReady | kTunnelGetReady)) {
    r->state = kTunnelStateEstablished;
    ReportReady(r);
  }
}

void DataIn(TunnelRecord* r, HTTPConnection* c, const HTTPDataEvent* d) {
  // Body bytes in answers to the POST are not part of the stream. Those of the GET go to the
  // client as they came, without base64 decoding.
  if (c != &r->get || d == nullptr || d->length == 0) return;
  if (r->log && (r->logFlags & kLogAllDataIn)) {
    Log(r, "$%.8lx HTTPNetwork - data in length %ld", Tag(r), long(d->length));
    LMSLogRedactedBytes(r->log, d->bytes, d->length, kLMSLogLineEnd);
  }
  if (r->postCheck) {
    // The server answers: the proxy passes the long POST on.
    r->postCheck = 0;
    FreeList(&r->sent);
  }
  MsgBlock* b = MsgBlock_New(d->length);
  if (b == nullptr) return;
  std::memcpy(b->wptr, d->bytes, d->length);
  b->wptr += d->length;
  // Read in this same idle: the time of the read, for the reply timing.
  MsgBlock_SetRecvTime(b, HostMicrosecondClock());
  LMSSendToPeer(r->upstream, b);
}

void ConnectionEnded(TunnelRecord* r, HTTPConnection* c, int32_t error) {
  if (c == &r->post) {
    // Normal for one POST per batch and behind HTTP/1.0 proxies.
    r->longPostOpen = 0;
    return;
  }
  if (r->state == kTunnelStateEstablished) {
    // The server's stream ended: the tunnel is gone.
    r->state = kTunnelStateReady;
    DisconnectBoth(r);
    if (r->upstream) LMSSendControlToPeer(r->upstream, uint32_t(kNetMsgClosed), 0, 0);
  } else if (r->state >= kTunnelStateGetSent) {
    // A close without an error still needs one here: opened or connected with error 0 is how
    // ReportReady announces success.
    Abort(r, error ? error : kErrStreamBadData);
  }
}

// Shared by both connections. The refcon is the connection itself and its first owner word is the
// tunnel, both set by InitConnection. It returns 0 whatever the handlers met; they report errors
// to the client themselves.
int32_t ConnectionEvent(int32_t error, FourCC event, void* data, uintptr_t refcon) {
  auto* c = reinterpret_cast<HTTPConnection*>(refcon);
  auto* r = reinterpret_cast<TunnelRecord*>(c->owner[0]);
  switch (event) {
    case kHTTPEventConnectDone: ConnectionDone(r, c, error, static_cast<const NetOpenedMessage*>(data)); break;
    case kHTTPEventHead: HandleResponseHeader(r, c, static_cast<const HTTPResponseHead*>(data)); break;
    case kHTTPEventData: DataIn(r, c, static_cast<const HTTPDataEvent*>(data)); break;
    case kHTTPEventTerminated: ConnectionEnded(r, c, error); break;
    default: break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Requests from the client
// ---------------------------------------------------------------------------
void InitConnection(TunnelRecord* r, HTTPConnection* c, uint8_t bit, const char* userAgent) {
  // Init runs once per connection, and a later open request reuses it. The owner word is set after
  // Init, so Init cannot overwrite it.
  if (!(r->initialised & bit)) {
    HTTPConnection_Init(c, nullptr);
    r->initialised |= bit;
  }
  c->owner[0] = reinterpret_cast<uintptr_t>(r);
  HTTPConnection_SetNotifyProc(c, &ConnectionEvent, reinterpret_cast<uintptr_t>(c));
  if (r->log) HTTPConnection_SetLog(c, r->log, r->logFlags);
  if (r->defaultPort) c->defaultPort = r->defaultPort;
  if (userAgent) HTTPConnection_SetUserAgent(c, userAgent, uint32_t(std::strlen(userAgent)));
}

// Checks the descriptor, prepares both connections, takes over the URL and proxy, and starts the
// GET. It is refused while a tunnel is being built or stands, so the client must close first.
int32_t HandleNetInit(TunnelRecord* r, uint32_t endpoint, uintptr_t data, uint32_t size) {
  Log(r, "$%.8lx HTTPNetwork_HandleNetInit", Tag(r));
  r->upstream = endpoint;
  const auto* head = reinterpret_cast<const NetInitInfoHead*>(data);
  if (head == nullptr) return kErrParam;
  // The size comes first: the type is read only when the data is large enough to hold a head.
  const size_t available = NetInitInfo_Available(head, size);
  if (available < sizeof(NetInitInfoHead) || head->type != kNetTypeHTTP) return kErrParam;
  if (NetInitInfo_Check(head, available, kNetTypeHTTP, 0) != kErrNone) return kErrStreamBadData;
  if (r->state > kTunnelStateReady) return kErrStreamState;
  const auto* d = reinterpret_cast<const NetInitInfoHTTP*>(head);
  if (d->defaultPort) r->defaultPort = d->defaultPort;
  char* userAgent = nullptr;
  LMSGetUserAgent(0, &userAgent);
  InitConnection(r, &r->post, kInitPost, userAgent);
  InitConnection(r, &r->get, kInitGet, userAgent);
  LMSDisposePtr(userAgent);
  char* first = nullptr;
  char* current = nullptr;
  const char* url = NetInitInfo_URL(d);
  // Both copies are made before the old URLs are released, so a failure leaves the record with
  // what it had.
  if (LMSErr e = StrDup(url, &first)) return e;
  if (LMSErr e = StrDup(url, &current)) {
    LMSDisposePtr(first);
    return e;
  }
  LMSDisposePtr(r->firstURL);
  LMSDisposePtr(r->currentURL);
  r->firstURL = first;
  r->currentURL = current;
  r->redirects = 0;
  r->authRestarts = 0;
  r->serverAddress = 0;
  NetInitInfo* proxy = nullptr;
  if (HTTP_GetProxyNetworkInitInfo(r->currentURL, r->defaultPort, &proxy, r->log, r->logFlags) == kErrNone && proxy) {
    LMSDisposePtr(reinterpret_cast<Ptr>(r->proxy));
    r->proxy = proxy;
    r->useProxy = 1;
    // A proxy may hold a request back until its whole body has come, which a long POST does not
    // deliver for a long time; so the check starts switched on.
    r->postCheck = 1;
    HTTPConnection_SetProxy(&r->post, proxy);
    HTTPConnection_SetProxy(&r->get, proxy);
  }
  r->state = kTunnelStateReady;
  r->runLevel = kRunLevelStarted;
  r->progress = 0;
  Advance(r);
  return 0;
}

// Closes without sending the client a message. Unsent and kept data is dropped, and the timer is
// stopped so that Tunnel_Idle does not act on a tunnel that is gone.
int32_t HandleNetTerminate(TunnelRecord* r) {
  Log(r, "$%.8lx HTTPNetwork_HandleNetTerminate", Tag(r));
  r->state = kTunnelStateReady;
  Reset(r, false);
  FreeList(&r->pending);
  FreeList(&r->sent);
  r->lastPostTime = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------
ComponentResult Tunnel_Open(TunnelRecord*, ComponentInstance self) {
  void* storage = nullptr;
  if (ComponentResult e = OpenBaseRecord(self, sizeof(TunnelRecord), &storage)) return e;
  auto* r = static_cast<TunnelRecord*>(storage);
  r->postMode = 0;
  // Base64 is the default; the preference turns it off.
  r->encode = HasBooleanPref("lms_http_dont_encode") ? 0 : 1;
  r->batchIdle = kHTTPTunnelBatchIdleTicks;
  r->longIdle = kHTTPTunnelLongIdleTicks;
  r->postCheckInterval = kHTTPTunnelPostCheckTicks;
  if (HasBooleanPref("lms_http_log") && LMSNewLog("httpnet", 0, &r->log) == kErrNone) {
    r->ownLog = 1;
    if (HasBooleanPref("lms_http_log_verbose")) r->logFlags |= kLogVerbose;
    if (HasBooleanPref("lms_http_log_alldatain")) r->logFlags |= kLogAllDataIn;
    if (HasBooleanPref("lms_http_log_alldataout")) r->logFlags |= kLogAllDataOut;
    if (Verbose(r)) Log(r, "$%.8lx HTTPNetwork_Open in $%.8lx out $%.8lx", Tag(r), Tag(&r->get), Tag(&r->post));
  }
  return 0;
}

// The connections go first, since they were given the same log, and the record itself goes last.
ComponentResult Tunnel_Close(TunnelRecord* r) {
  if (r == nullptr) return 0;
  if (r->initialised & kInitPost) HTTPConnection_Dispose(&r->post);
  if (r->initialised & kInitGet) HTTPConnection_Dispose(&r->get);
  FreeList(&r->pending);
  FreeList(&r->sent);
  LMSDisposePtr(r->firstURL);
  LMSDisposePtr(r->currentURL);
  LMSDisposePtr(reinterpret_cast<Ptr>(r->proxy));
  DropCredentials(r);
  if (r->ownLog) {
    Log(r, "$%.8lx HTTPNetwork_Close", Tag(r));
    LMSReleaseLog(r->log);
  }
  return CloseRecord(&r->h);
}

ComponentResult Tunnel_Version(TunnelRecord*) { return kHTTPNetworkVersion; }
ComponentResult Tunnel_Target(TunnelRecord* r, ComponentInstance target) { return Target_StoreOnly(&r->h, target); }

ComponentResult Tunnel_RcvData(TunnelRecord* r, LMSEndpointInfo*, MsgBlock* chain) {
  if (chain == nullptr) return 0;
  // In batch mode the data goes on and waits in the pending list. That matters while
  // SwitchPostMode builds the tunnel again, when the client already believes it is connected.
  if (r->postMode == 0 && r->state != kTunnelStateEstablished) {
    MsgBlock_FreeChain(chain);  // nothing can carry it yet
    return 0;
  }
  // Joined so that the message is encoded as one piece; encoding block by block could put padding
  // in the middle of it.
  if (chain->cont) {
    MsgBlock* whole = MsgBlock_CoalesceChain(chain);
    MsgBlock_FreeChain(chain);
    if (whole == nullptr) return kErrMemFull;
    chain = whole;
  }
  const uint32_t length = MsgBlock_Length(chain);
  if (Verbose(r)) {
    Log(r, "$%.8lx HTTPNetwork_RcvData length %ld", Tag(r), long(length));
    if (r->logFlags & kLogAllDataOut) LMSLogRedactedBytes(r->log, reinterpret_cast<const char*>(chain->rptr), length, kLMSLogLineEnd);
  }
  // Each message is encoded on its own and padded. 10 bytes become 4 groups, 16 characters ending
  // in "==", so the stream stays a row of whole groups.
  if (r->encode) {
    uint32_t capacity = LMSBase64EncodedSize(length);
    MsgBlock* encoded = MsgBlock_New(capacity);
    if (encoded == nullptr || LMSBase64Encode(chain->rptr, length, reinterpret_cast<char*>(encoded->wptr), &capacity)) {
      MsgBlock_FreeChain(encoded);
      MsgBlock_FreeChain(chain);
      return kErrMemFull;
    }
    // The encoder has set capacity to the number of characters it wrote, so this marks exactly the
    // encoded text.
    encoded->wptr += capacity;
    MsgBlock_FreeChain(chain);
    chain = encoded;
    // The encoded copy would show what the plain text hides: only its length.
    if (Verbose(r)) Log(r, "encode to length %ld", long(capacity));
  }
  chain->link2 = nullptr;
  SendList(r, chain);
  return 0;
}

ComponentResult Tunnel_RcvControl(TunnelRecord* r, LMSEndpointInfo* info, uint32_t code, uintptr_t data, uint32_t size) {
  if (info == nullptr) return kErrParam;
  const bool fromUpstream = r->upstream != 0 && info->id == r->upstream;
  if (r->log) {
    if (fromUpstream) {
      Log(r, "$%.8lx HTTPNetwork_RcvControl $%.8lx", Tag(r), static_cast<unsigned long>(code));
    } else {
      Log(r, "$%.8lx HTTPNetwork_RcvControl from net $%.8lx", Tag(r), static_cast<unsigned long>(code));
    }
  }
  // Taken from any endpoint, because the sender of this request is what makes upstream known.
  if (code == kNetRequestOpen) return HandleNetInit(r, info->id, data, size);
  if (fromUpstream) {
    switch (code) {
      case kNetRequestClose: return HandleNetTerminate(r);
      case kNetRequestSetRemote: {
        // The client's own descriptor goes back to it as connected, and nothing in the tunnel
        // changes; the call itself still answers unsupported.
        NetOpenedMessage m{0, reinterpret_cast<const NetInitInfoHead*>(data)};
        LMSSendControlToPeer(r->upstream, uint32_t(kNetMsgConnected), reinterpret_cast<uintptr_t>(&m), sizeof m);
        return kErrStreamUnsupported;
      }
      case 100: return 0;
      case kNetRequestPump:
        // The connections' windows are pumped on the client's behalf.
        if (r->get.endpoint) LMSSendControlToPeer(r->get.endpoint, kNetRequestPump, 0, 0);
        if (r->post.endpoint) LMSSendControlToPeer(r->post.endpoint, kNetRequestPump, 0, 0);
        return 0;
      default: break;
    }
  }
  return EndpointInfoOrForward(r->h.self, info->kind, code, reinterpret_cast<EndpointInfoRequest*>(data), size);
}

ComponentResult Tunnel_SetInfo(TunnelRecord* r, uint32_t key, uintptr_t value) {
  if (key == kNetInfoDefaultHTTPPort) {
    if (value == 0) return kErrParam;
    // Reaches the connections at the next open request, where a port other than 0 in the
    // descriptor takes its place.
    r->defaultPort = *reinterpret_cast<const uint16_t*>(value);
    return 0;
  }
  if (key != kNetInfoLog) return kErrStreamUnsupported;
  const auto* ref = reinterpret_cast<const LogRef*>(value);
  if (r->ownLog || ref == nullptr || LogRef_Log(ref) == nullptr) return 0;
  // The log stays its creator's: it is used, never released here.
  r->logRef = *ref;
  // Without this flag the reference is stored but the tunnel does not write to the log.
  if (ref->flags & kLogRefPassOn) {
    r->log = ref->log;
    if (r->initialised & kInitPost) HTTPConnection_SetLog(&r->post, r->log, r->logFlags);
    if (r->initialised & kInitGet) HTTPConnection_SetLog(&r->get, r->log, r->logFlags);
  }
  return 0;
}

ComponentResult Tunnel_GetInfo(TunnelRecord* r, uint32_t key, uintptr_t value) {
  if (Verbose(r)) Log(r, "$%.8lx HTTPNetwork_GetInfo $%.8lx", Tag(r), static_cast<unsigned long>(key));
  switch (key) {
    case kNetInfoIdentification: {
      if (value == 0) return kErrParam;
      const char* host = nullptr;
      uint32_t hostLength = 0;
      if (r->currentURL == nullptr ||
          !SplitURL(r->currentURL, uint32_t(std::strlen(r->currentURL)), &host, &hostLength, nullptr, nullptr))
        return kErrStreamNotImplemented;
      // The host comes from the current URL, so after pinning this shows the address. The caller
      // receives a new handle.
      const std::string text = "HTTP " + std::string(host, hostLength);
      LMSErr err = kErrNone;
      Handle h = LMSNewHandle(uint32_t(text.size()), 0, &err);
      if (h == nullptr) return err ? err : LMSErr(kErrMemFull);
      std::memcpy(*h, text.data(), text.size());
      *reinterpret_cast<Handle*>(value) = h;
      return 0;
    }
    case kNetInfoIsProxy:
      if (value == 0) return kErrParam;
      *reinterpret_cast<uint8_t*>(value) = 0;
      return 0;
    case kNetInfoServesDescriptor: {
      const auto* head = reinterpret_cast<const NetInitInfoHead*>(value);
      return head && head->type == kNetTypeHTTP ? 0 : kErrStreamNotImplemented;
    }
    case kNetInfoRateIn:
    case kNetInfoRateOut:
    case kNetInfoRateTotal:
      // Both connections add to the caller's word.
      if (r->initialised & kInitPost) HTTPConnection_GetStreamInfo(&r->post, key, value);
      if (r->initialised & kInitGet) HTTPConnection_GetStreamInfo(&r->get, key, value);
      return 0;
    case kNetInfoRemoteAddressText:
    case kNetInfoLocalAddressText:
      // One text (a new handle): the GET connection's, else the POST's.
      if ((r->initialised & kInitGet) && HTTPConnection_GetStreamInfo(&r->get, key, value) == 0) return 0;
      if (r->initialised & kInitPost) HTTPConnection_GetStreamInfo(&r->post, key, value);
      return 0;
    default: return kErrStreamUnsupported;
  }
}

ComponentResult Tunnel_Idle(TunnelRecord* r) {
  // Runs before the timer is looked at, because events raised here may post data or stop the
  // timer.
  if (r->initialised & kInitGet) NetHolder_Idle(&r->get.holder);
  if (r->initialised & kInitPost) NetHolder_Idle(&r->post.holder);
  if (r->lastPostTime == 0) return 0;
  // Unsigned subtraction stays right when the tick count wraps: 5 minus 0xFFFFFFFB gives 10.
  const uint32_t elapsed = Now() - r->lastPostTime;
  // While the check is on, a quiet POST is not closed. Each post sets the time anew, so the
  // interval counts from the last one.
  if (r->postCheck) {
    if (elapsed >= r->postCheckInterval) SwitchPostMode(r);
    return 0;
  }
  if (elapsed >= (r->postMode == 1 ? r->batchIdle : r->longIdle)) {
    // The tunnel stays established without a POST connection; the next data from the client makes
    // SendList open a new one.
    if (r->initialised & kInitPost) HTTPConnection_Disconnect(&r->post);
    r->longPostOpen = 0;
    r->progress &= ~kTunnelPostReady;
    r->lastPostTime = 0;
  }
  return 0;
}

// Ties each selector to its routine. A new selector needs a row here as well as a function.
constexpr auto kTunnelRows = [] {
  return std::array{
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Tunnel_Target, 0x3F0)},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Tunnel_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Tunnel_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Tunnel_Open, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Tunnel_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Tunnel_RcvControl, 0xFFF0)},
      SelectorRow{kStreamSetInfoSelect, LMS_ROUTINE(Tunnel_SetInfo, 0xFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(Tunnel_GetInfo, 0xFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(Tunnel_Idle, 0xF0)},
  };
};
constexpr auto kTunnelTable = MakeSelectorTable<6>(kTunnelRows);

}  // namespace

// Exported with C linkage, so the symbol keeps this plain name and can be looked up from outside.
extern "C" __attribute__((visibility("default"))) ComponentResult HTTPNetwork_ComponentDispatch(ComponentParameters* p,
                                                                                                void* storage) {
  return ComponentDispatch(kTunnelTable.view(), ComponentKind::Base, p, storage);
}
