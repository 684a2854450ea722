/*
 * Carries HTTP/1.0 requests over a network endpoint and reports progress to the owner through an
 * event proc. Connecting opens a network holder and endpoint once and sends an open request; the
 * network's answers come back through NetworkRoutine, and a request may be sent once both the
 * opened and the connected message have arrived. Received bytes gather in one buffer until the
 * head is complete, after which the body is handed on in pieces or collected whole. The state
 * field gates each step. Event procs may call back into the connection, so code that goes on after
 * an event has to look at the state again.
 */
#include "net/http_connection.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/endpoints.h"
#include "core/log_redact.h"
#include "core/memory.h"
#include "core/transport_settings.h"
#include "core/url_text.h"
#include "net/base_stream.h"

namespace {

// Stands both for no announced length and for one too large for the 32-bit field.
constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
constexpr uint32_t kDescriptorExtra = 88;
constexpr uint32_t kProxyDescriptorExtra = 89;

int32_t Notify(HTTPConnection* c, int32_t error, FourCC event, void* data) {
  return c->proc ? c->proc(error, event, data, c->refcon) : 0;
}

bool HasLineBreakOrNul(const char* text, size_t length) { return TextHasLineBreakOrNul(text, length); }
bool IsHeaderLines(const char* text, uint32_t length) { return TextIsHeaderLines(text, length); }

// Returns a copy, so the text stays valid when the buffer is cleared or an event proc disconnects.
// A failed lock gives an empty string. The caller must keep offset plus count within the buffer.
std::string BufferText(HTTPConnection* c, uint32_t offset, uint32_t count) {
  std::string out;
  if (TextBuf_Lock(&c->buffer) != kErrNone) return out;
  if (const char* d = TextBuf_Data(&c->buffer)) out.assign(d + offset, count);
  TextBuf_Unlock(&c->buffer);
  return out;
}

// Endpoint, holder and proxy are left alone, so the same connection can be opened again.
void ResetConnection(HTTPConnection* c) {
  c->state = kHTTPStateIdle;
  c->opened = c->connected = 0;
  c->method = kHTTPMethodNone;
  TextBuf_Clear(&c->buffer);
}

// A response that breaks the caps or the format: the connection ends.
void Abort(HTTPConnection* c, int32_t error) {
  // Disconnecting comes first, so the owner finds an idle connection when the event arrives.
  HTTPConnection_Disconnect(c);
  Notify(c, error, kHTTPEventTerminated, nullptr);
}

// The bytes belong to the caller of this function and are released after the event, so an owner
// that wants them later has to copy them.
void DeliverData(HTTPConnection* c, uint32_t whole, const char* bytes, uint32_t length) {
  HTTPDataEvent event{whole, length, bytes};
  Notify(c, 0, kHTTPEventData, &event);
}

// Body bytes while collecting. With an announced length only the bytes up
// to it are kept, and once they are there they are delivered whole, once:
// whatever the peer sends after that is dropped. Without one, the body is
// kept up to the cap (the connection ends with -5402 before the buffer
// would pass it) and delivered when the peer closes.
void Collect(HTTPConnection* c, const char* bytes, uint32_t length) {
  if (c->collectDone) return;
  const uint32_t buffered = TextBuf_GetLength(&c->buffer);
  if (c->contentLength == kUnknownLength) {
    // The inner min keeps the subtraction from wrapping below zero. With 10 bytes of room left
    // under the limit, 10 more bytes are taken and 11 end the connection.
    if (length > kHTTPCollectLimit - std::min(buffered, kHTTPCollectLimit)) {
      Abort(c, kErrStreamBadData);
      return;
    }
    if (length && TextBuf_AppendBytes(&c->buffer, bytes, length) != kErrNone) Abort(c, kErrMemFull);
    return;
  }
  // With a length of 100 and 90 bytes buffered, a piece of 30 gives take = 10 and the other 20 are
  // dropped. This clamp also keeps buffered from ever passing contentLength, so the subtraction
  // cannot wrap.
  const uint32_t take = std::min(length, c->contentLength - buffered);
  if (take && TextBuf_AppendBytes(&c->buffer, bytes, take) != kErrNone) {
    Abort(c, kErrMemFull);
    return;
  }
  if (buffered + take < c->contentLength) return;
  // The body is copied out, the buffer emptied and collectDone set before the event, so nothing
  // has to be touched once the owner's proc has run.
  const std::string body = BufferText(c, 0, c->contentLength);
  TextBuf_Clear(&c->buffer);
  c->collectDone = 1;
  DeliverData(c, 1, body.data(), uint32_t(body.size()));
}

// Body bytes: collected under request option bit 0, else handed on as
// they come.
void Body(HTTPConnection* c, const char* bytes, uint32_t length) {
  if (c->requestOptions & kHTTPRequestCollectBody) {
    Collect(c, bytes, length);
  } else if (length) {
    DeliverData(c, 0, bytes, length);
  }
}

// The Content-Length of a head: 1 with its value, 0 when there is none, -1
// when it is not a decimal number (spaces around it allowed).
int ReadContentLength(const HTTPResponseHead* head, uint64_t* value) {
  *value = 0;
  // Also taken when ExamineHead has cleared a header pointer that did not lie in its copy of the
  // text.
  if (!head->headerBlockStart) return 0;
  uint32_t length = 0;
  const char* v = FindHeader(head->headerBlockStart, head->headerBlockLength, "Content-Length", &length);
  if (!v) return 0;
  const char* end = v + length;
  while (v < end && (*v == ' ' || *v == '\t')) ++v;
  while (end > v && (end[-1] == ' ' || end[-1] == '\t')) --end;
  // A header with nothing but blanks as its value is malformed, not absent.
  if (v == end) return -1;
  uint64_t n = 0;
  for (; v < end; ++v) {
    // The bound is tested before multiplying, so that n * 10 + 9 still fits. The largest n let
    // through is 1844674407370955160, which gives at most 18446744073709551609, below 2 to the
    // 64th. Signs, commas and inner blanks fail the digit test.
    if (*v < '0' || *v > '9' || n > (UINT64_MAX - 9) / 10) return -1;
    n = n * 10 + uint64_t(*v - '0');
  }
  *value = n;
  return 1;
}

// The buffer holds a complete head of headLength bytes.
void HeadComplete(HTTPConnection* c, HTTPResponseHead* head, uint32_t headLength) {
  // Set before any event, so that the check after the head event can tell whether the owner has
  // disconnected meanwhile.
  c->state = kHTTPStateHeadReceived;
  uint64_t length = 0;
  const int found = ReadContentLength(head, &length);
  const bool collect = (c->requestOptions & kHTTPRequestCollectBody) != 0;
  // A malformed or too large length is fatal only when the body is to be collected. A streamed
  // body goes on with its length unknown.
  if (collect && (found < 0 || (found > 0 && length > kHTTPCollectLimit))) {
    Abort(c, kErrStreamBadData);
    return;
  }
  c->contentLengthFound = found > 0;
  // A length of 4294967295 or more becomes kUnknownLength here, while contentLengthFound still
  // says that a length was announced.
  c->contentLength = found > 0 && length < kUnknownLength ? uint32_t(length) : kUnknownLength;
  // Under the raw head option the owner has already seen the text and marked the head complete
  // itself, so it gets no second event.
  if ((c->options & kHTTPOptionRawHead) == 0) Notify(c, 0, kHTTPEventHead, head);
  if (c->state != kHTTPStateHeadReceived) return;  // the owner disconnected
  const uint32_t buffered = TextBuf_GetLength(&c->buffer);
  // Body bytes often arrive together with the end of the head. With 350 bytes buffered and a head
  // of 300, the last 50 are body.
  const uint32_t rest = buffered > headLength ? buffered - headLength : 0;
  const std::string bytes = rest ? BufferText(c, headLength, rest) : std::string();
  // The buffer must be empty before Body runs, because Collect appends to this same buffer and
  // counts its length as body bytes.
  TextBuf_Clear(&c->buffer);
  // Nothing later would report this case: there may be no further bytes to run Collect, and the
  // close delivers only bodies without an announced length.
  if (collect && c->contentLengthFound && c->contentLength == 0) {
    c->collectDone = 1;
    DeliverData(c, 1, "", 0);  // an empty body is complete with its head
    return;
  }
  if (rest) Body(c, bytes.data(), rest);
}

// Called each time bytes arrive while a response is awaited. It looks at the whole buffer from its
// start, so a head split over several arrivals is recognised when its last part comes.
void ExamineHead(HTTPConnection* c) {
  const uint32_t length = TextBuf_GetLength(&c->buffer);
  // The head record points into this copy, which therefore has to live until HeadComplete returns.
  const std::string text = BufferText(c, 0, length);
  HTTPResponseHead head{};
  uint32_t headLength = 0;
  bool complete = false;
  if (c->options & kHTTPOptionRawHead) {
    HTTPRawHeadEvent event{};
    event.length = length;
    event.text = text.data();
    Notify(c, 0, kHTTPEventRawHead, &event);
    // The owner may have disconnected inside the event; its answer then no longer counts.
    if (c->state != kHTTPStateRequestSent && c->state != kHTTPStateRequestSent2) return;
    complete = event.headComplete != 0;
    if (complete) {
      head = event.head;
      // The owner supplies this length, so it is held to the bytes present; HeadComplete uses it
      // as an offset into the buffer.
      headLength = std::min(event.head.headLength, length);
      // The owner's record points into our copy: rebase it on nothing
      // further (the parsed head is read only for its header block).
      if (head.headerBlockStart < text.data() || head.headerBlockStart > text.data() + length)
        head.headerBlockStart = nullptr;
    }
  } else {
    complete = ParseResponseHead(text.data(), length, c->options & kHTTPOptionLenientStatusLine, &head);
    if (complete) {
      headLength = head.headLength;
    } else if (FindBodyStart(text.data(), length, 0) != nullptr) {
      Abort(c, kErrStreamBadData);  // a whole head that is not a response
      return;
    }
  }
  if (!complete) {
    // Tested only for an incomplete head, so a peer that never ends its head cannot make the
    // buffer grow without bound.
    if (length >= kTextMessageHeadLimit) Abort(c, kErrStreamBadData);
    return;
  }
  HeadComplete(c, &head, headLength);
}

// Owns the chain and frees it on every path. Before the head is complete the bytes go into the
// buffer; afterwards the blocks go straight to Body.
void ReceiveChain(HTTPConnection* c, MsgBlock* chain) {
  if (c->state == kHTTPStateHeadReceived) {
    // The state is tested again for each block, since Body can raise an event or abort. Once it
    // has changed, the remaining blocks are dropped.
    for (MsgBlock* b = chain; b && c->state == kHTTPStateHeadReceived; b = b->cont)
      Body(c, reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
    MsgBlock_FreeChain(chain);
    return;
  }
  bool failed = false;
  for (MsgBlock* b = chain; b && !failed; b = b->cont)
    failed = TextBuf_AppendBytes(&c->buffer, b->rptr, MsgBlock_Length(b)) != kErrNone;
  // The bytes are in the buffer by now, and freeing here covers the failure path as well.
  MsgBlock_FreeChain(chain);
  if (failed) {
    Abort(c, kErrMemFull);
    return;
  }
  if (c->state == kHTTPStateRequestSent || c->state == kHTTPStateRequestSent2) {
    ExamineHead(c);
  } else if (TextBuf_GetLength(&c->buffer) > kTextMessageHeadLimit) {
    TextBuf_Clear(&c->buffer);  // bytes nobody asked for are not kept without bound
  }
}

void NetworkMessage(HTTPConnection* c, uint32_t code, void* data) {
  auto* message = static_cast<NetOpenedMessage*>(data);
  // A message without data counts as success.
  const int32_t error = message ? message->error : 0;
  if (code == uint32_t(kNetMsgOpened) || code == uint32_t(kNetMsgConnected)) {
    if (error) {
      // Reset before the event, so the owner sees an idle connection when it learns of the
      // failure.
      ResetConnection(c);
      Notify(c, error, kHTTPEventConnectDone, data);
      return;
    }
    (code == uint32_t(kNetMsgOpened) ? c->opened : c->connected) = 1;
    // The two messages may come in either order; whichever is second completes the connection.
    // Leaving the connecting state at once keeps a repeated message from raising the event again.
    if (c->opened && c->connected && c->state == kHTTPStateConnecting) {
      c->state = kHTTPStateConnected;
      Notify(c, 0, kHTTPEventConnectDone, data);
    }
    return;
  }
  // The peer closed. A collected body whose length was not announced ends
  // here: it is delivered whole.
  if (c->state == kHTTPStateHeadReceived && (c->requestOptions & kHTTPRequestCollectBody) &&
      !c->contentLengthFound && !c->collectDone) {
    const uint32_t length = TextBuf_GetLength(&c->buffer);
    const std::string body = BufferText(c, 0, length);
    TextBuf_Clear(&c->buffer);
    // An empty body raises no data event here; the owner gets only the terminated event.
    if (length) DeliverData(c, 1, body.data(), length);
  }
  // The data event above needs to come first: this call clears the state, and the terminated event
  // then closes the sequence.
  ResetConnection(c);
  Notify(c, kHTTPErrConnectionClosed, kHTTPEventTerminated, nullptr);
}

// The holder's callback, with the connection as its refcon. Data and control messages are marked
// as served, so neither is passed on to the opposite side of the endpoint group.
ComponentResult NetworkRoutine(StreamCallbackParams* p, uint8_t* notHandled, uintptr_t refcon) {
  auto* c = reinterpret_cast<HTTPConnection*>(refcon);
  if (p->selector == kStreamRcvDataSelect) {
    *notHandled = 0;
    ReceiveChain(c, reinterpret_cast<MsgBlock*>(p->param1));
    return 0;
  }
  if (p->selector == kStreamRcvControlSelect) {
    *notHandled = 0;
    const uint32_t code = uint32_t(p->param1);
    if (code == uint32_t(kNetMsgOpened) || code == uint32_t(kNetMsgConnected) || code == uint32_t(kNetMsgClosed)) {
      NetworkMessage(c, code, reinterpret_cast<void*>(p->param2));
      return 0;
    }
    // The flag is already cleared, so other control codes are answered with this error instead of
    // being forwarded.
    return kErrStreamUnsupported;
  }
  return kComponentSelectorNotImplemented;
}

LMSErr SendBuffer(HTTPConnection* c, const char* bytes, uint32_t length) {
  if (c->log && (c->logFlags & kHTTPLogSentBuffers))
    LMSLogPrintf(c->log, kLMSLogLineEnd, "HTTPConnection_SendBuffer $%.8lx length %ld",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c) & 0xFFFFFFFFu), static_cast<long>(length));
  if (c->log && (c->logFlags & kHTTPLogSentData)) LMSLogRedactedBytes(c->log, bytes, length, kLMSLogLineEnd);
  // At least one byte is asked for, even when length is 0; the write pointer still moves only by
  // length.
  MsgBlock* block = MsgBlock_New(length ? length : 1);
  if (!block) return kErrMemFull;
  std::memcpy(block->wptr, bytes, length);
  block->wptr += length;
  return LMSSendToPeer(c->endpoint, block);
}

// The request target: the path, or an absolute URL through a proxy; bytes
// outside the URL-safe set are percent-encoded (existing escapes kept).
LMSErr RequestTarget(const HTTPConnection* c, const char* url, std::string* out) {
  // The scan stops after 1048576 bytes, and a longer URL is cut there.
  const uint32_t length = uint32_t(strnlen(url, 0x100000));
  // A line break would end the request line early and make the rest of the URL into header lines.
  if (HasLineBreakOrNul(url, length)) return kErrStreamBadData;
  const char* path = URLPathStart(url, length);
  const uint32_t pathLength = uint32_t(url + length - path);
  std::string target;
  if (!c->useProxy) {
    target.assign(path, pathLength);
  } else if (length >= 7 && strncasecmp(url, "http://", 7) == 0) {
    // The whole URL, but never its user information: the proxy would get
    // the credentials in the clear.
    const char* authority = url + 7;
    // The search covers only the part before the path and takes the last '@', so u:p@host/a@b
    // becomes host/a@b.
    const char* at = static_cast<const char*>(memrchr(authority, '@', size_t(path - authority)));
    target.assign(url, 7);
    target.append(at ? at + 1 : authority, size_t(url + length - (at ? at + 1 : authority)));
  } else {
    const char* host = nullptr;
    uint32_t hostLength = 0;
    uint16_t port = 0;
    // Any other form of URL is split and rebuilt as an absolute http URL, because a proxy needs
    // the host and port in the request line.
    if (!SplitURL(url, length, &host, &hostLength, &port, nullptr)) return kErrStreamBadData;
    if (port == 0) port = c->defaultPort ? c->defaultPort : 80;
    // BuildURL puts the '/' before the path itself.
    const bool slash = pathLength > 0 && path[0] == '/';
    // With the path /a, only a is passed on; otherwise the result would hold two slashes.
    char* built = BuildURL("http", 4, nullptr, 0, nullptr, 0, host, hostLength, port, slash ? path + 1 : path,
                           slash ? pathLength - 1 : pathLength);
    if (!built) return kErrMemFull;
    target = built;
    LMSDisposePtr(built);
  }
  if (target.empty()) target.push_back('/');
  // Without a proxy the target must begin with a slash, so ?q=1 becomes /?q=1.
  if (!c->useProxy && target[0] != '/') target.insert(target.begin(), '/');
  char* encoded = nullptr;
  if (LMSErr e = URLEncode(target.data(), uint32_t(target.size()), kURLEncodeKeepEscapes, &encoded)) return e;
  *out = encoded;
  LMSDisposePtr(encoded);
  // Position 7 lies past the scheme and its two slashes, so only a slash after the host counts. A
  // URL that is just a host gets one at its end.
  if (c->useProxy && out->size() >= 7 && std::strchr(out->c_str() + 7, '/') == nullptr) *out += '/';
  return kErrNone;
}

LMSErr BuildAndSend(HTTPConnection* c, const HTTPRequestSpec* rq, const char* methodText) {
  if (!rq || !rq->url) return kErrParam;
  if (c->state != kHTTPStateConnected) return kErrStreamState;
  // The extra lines are copied into the head as they stand, so they must be well-formed header
  // lines; anything else could end the head early.
  if (rq->extraHeadLength && (!rq->extraHead || !IsHeaderLines(rq->extraHead, rq->extraHeadLength)))
    return kErrStreamBadData;
  if (rq->bodyLength && !rq->body) return kErrParam;
  std::string target;
  if (LMSErr e = RequestTarget(c, rq->url, &target)) return e;
  // The head is text: WriteHeaderLine appends as text, so every part does.
  TextBuf head;
  TextBuf_InitText(0, &head);
  std::string line = std::string(methodText) + " " + target + " HTTP/1.0\r\n";
  // From here each step runs only while err is 0, so every outcome reaches the one dispose of head
  // below.
  LMSErr err = TextBuf_AppendText(&head, line.data(), uint32_t(line.size()));
  if (!err && c->userAgent) err = WriteHeaderLine(&head, "User-Agent", c->userAgent);
  // Written only for a body given with the request. A POST that sends its body later through
  // HTTPConnection_SendMoreDataSB gets no length line unless extraHead brings one.
  if (!err && rq->bodyLength) err = WriteHeaderLine(&head, "Content-Length", std::to_string(rq->bodyLength).c_str());
  if (!err && rq->extraHeadLength) err = TextBuf_AppendText(&head, rq->extraHead, rq->extraHeadLength);
  // The empty line that ends the head; the body follows it directly.
  if (!err) err = TextBuf_AppendText(&head, "\r\n", 2);
  if (!err && rq->bodyLength) err = TextBuf_AppendText(&head, rq->body, rq->bodyLength);
  if (!err) {
    const uint32_t length = TextBuf_TextLength(&head);
    std::string bytes;
    if (TextBuf_Lock(&head) == kErrNone) {
      bytes.assign(TextBuf_Data(&head), length);
      TextBuf_Unlock(&head);
    }
    // Kept for the response: HeadComplete and Body read it to choose between collecting and
    // streaming.
    c->requestOptions = rq->options;
    err = SendBuffer(c, bytes.data(), uint32_t(bytes.size()));
  }
  TextBuf_Dispose(&head);
  if (err) return err;
  c->state = kHTTPStateRequestSent;
  return kErrNone;
}

LMSErr Send(HTTPConnection* c, const HTTPRequestSpec* rq, FourCC method, const char* text, const char* logLine) {
  if (!c) return kErrParam;
  if (logLine && c->log && (c->logFlags & kHTTPLogCalls))
    LMSLogPrintf(c->log, kLMSLogLineEnd, "$%.8lx %s",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c) & 0xFFFFFFFFu), logLine);
  // One request at a time: the state check comes before anything changes.
  if (c->state != kHTTPStateConnected) return kErrStreamState;
  // What the previous response left behind is cleared here; a collectDone still set would make
  // Collect drop the whole new body.
  c->method = method;
  c->contentLength = kUnknownLength;
  c->contentLengthFound = 0;
  c->collectDone = 0;
  LMSErr e = BuildAndSend(c, rq, text);
  // Without a method, HTTPConnection_SendMoreDataSB refuses data for a request that was not sent.
  if (e) c->method = kHTTPMethodNone;
  return e;
}

}  // namespace

// Overwrites the whole record without releasing anything, so it must not be run on a connection
// that still holds an endpoint, a proxy or a user agent.
LMSErr HTTPConnection_Init(HTTPConnection* c, const uint32_t* options) {
  if (!c) return kErrParam;
  std::memset(c, 0, sizeof *c);
  c->options = options ? *options : 0;
  c->state = kHTTPStateIdle;
  TextBuf_Init(0, &c->buffer);
  NetHolder_Clear(&c->holder);
  c->method = kHTTPMethodNone;
  c->defaultPort = 80;
  c->contentLength = kUnknownLength;
  return kErrNone;
}

LMSErr HTTPConnection_New(const uint32_t* options, HTTPConnection** out) {
  if (!out) return kErrParam;
  *out = nullptr;
  LMSErr err = 0;
  auto* c = reinterpret_cast<HTTPConnection*>(LMSNewPtr(sizeof(HTTPConnection), kLMSAllocClear, &err));
  if (!c) return err ? err : LMSErr(kErrMemFull);
  if (LMSErr e = HTTPConnection_Init(c, options)) {
    LMSDisposePtr(reinterpret_cast<Ptr>(c));
    return e;
  }
  // Set after Init, which zeroes the record. It tells Dispose to free the record itself as well.
  c->allocated = 1;
  *out = c;
  return kErrNone;
}

void HTTPConnection_Dispose(HTTPConnection* c) {
  if (!c) return;
  // The holder goes first, while the record its callback refers to is still intact.
  NetHolder_Close(&c->holder);
  LMSDisposePtr(c->userAgent);
  TextBuf_Dispose(&c->buffer);
  LMSDisposePtr(reinterpret_cast<Ptr>(c->proxy));
  if (c->allocated) {
    LMSDisposePtr(reinterpret_cast<Ptr>(c));
  } else {
    // Storage that belongs to the caller is only zeroed; it needs Init again before another use.
    std::memset(c, 0, sizeof *c);
  }
}

void HTTPConnection_SetNotifyProc(HTTPConnection* c, HTTPEventProc proc, uintptr_t refcon) {
  if (!c) return;
  c->proc = proc;
  c->refcon = refcon;
}

// Keeps a private copy; a null text removes the User-Agent line from later requests.
LMSErr HTTPConnection_SetUserAgent(HTTPConnection* c, const char* text, uint32_t length) {
  if (!c) return kErrParam;
  if (text && HasLineBreakOrNul(text, length)) return kErrParam;
  char* copy = nullptr;
  if (text) {
    LMSErr err = 0;
    // The extra byte stays zero from the cleared allocation and ends the string.
    copy = LMSNewPtr(length + 1, kLMSAllocClear, &err);
    if (!copy) return err ? err : LMSErr(kErrMemFull);
    std::memcpy(copy, text, length);
  }
  // The old text is released only after the copy succeeded, so a failure leaves the previous
  // setting in force.
  LMSDisposePtr(c->userAgent);
  c->userAgent = copy;
  return kErrNone;
}

// Stores a copy of the descriptor, so the caller keeps its own. Null turns the proxy off, which
// also changes the request target from an absolute URL back to a path.
LMSErr HTTPConnection_SetProxy(HTTPConnection* c, const NetInitInfo* descriptor) {
  if (!c) return kErrParam;
  void* copy = nullptr;
  if (descriptor) {
    if (LMSErr e = DuplicateSizedRecord(descriptor, &copy)) return e;
  }
  LMSDisposePtr(reinterpret_cast<Ptr>(c->proxy));
  c->proxy = static_cast<NetInitInfo*>(copy);
  c->useProxy = copy != nullptr;
  return kErrNone;
}

void HTTPConnection_SetLog(HTTPConnection* c, LMSLog log, uint32_t logFlags) {
  if (!c) return;
  c->log = log;
  c->logFlags = logFlags;
}

// Answers kErrStreamState when no proxy applies: none is enabled, the host is excluded, or the
// entry has no host name. On success the caller owns the descriptor in *out.
LMSErr HTTP_GetProxyNetworkInitInfo(const char* url, uint16_t defaultPort, NetInitInfo** out, LMSLog log,
                                    uint32_t logFlags) {
  if (!out) return kErrParam;
  *out = nullptr;
  if (!url) return kErrParam;
  // The URL may carry credentials, so only the redacted text goes to the log.
  const std::string safeURL = LMSRedactForLog(url);
  if (log && (logFlags & kHTTPLogCalls))
    LMSLogPrintf(log, kLMSLogLineEnd, "HTTP_GetProxyNetworkInitInfo defport %ld '%s'", static_cast<long>(defaultPort),
                 safeURL.c_str());
  LMSProxyEntry entry{};
  if (LMSErr e = NetFirstEnabledProxy(FCC("http"), &entry)) {
    if (e != kErrStreamState) return e;
    if (log && (logFlags & kHTTPLogCalls)) LMSLogCString(log, "HTTP_GetProxyNetworkInitInfo pref count = 0", kLMSLogLineEnd);
    return kErrStreamState;
  }
  if (LMSIsHostExcludedFromProxy(url, 0)) {
    if (log) LMSLogCString(log, "not using http proxy because server is in the 'no-proxy' list", kLMSLogLineEnd);
    return kErrStreamState;
  }
  // The host is a counted string: byte 0 holds the length and the text starts at byte 1, so a 5 is
  // followed by five characters and no terminator is relied on.
  const uint32_t hostLength = entry.host[0];
  if (hostLength == 0) return kErrStreamState;
  uint16_t port = uint16_t(entry.port & 0xFFFF);
  if (port == 0) port = defaultPort ? defaultPort : 80;
  const char* host = reinterpret_cast<const char*>(entry.host + 1);
  if (LMSErr e = NetInitInfo_NewTCP(host, hostLength, port, kProxyDescriptorExtra, out)) return e;
  if (log) {
    const std::string hostText(host, hostLength);
    LMSLogPrintf(log, kLMSLogLineEnd, "using http proxy '%s' port %ld", hostText.c_str(), static_cast<long>(port));
  }
  return kErrNone;
}

// A proxy already set on the connection wins, then one from the settings if the flag asks for it,
// then the URL's own host. When the settings lookup gives no proxy, the direct way is taken.
LMSErr HTTPConnection_ConnectUsingURL(HTTPConnection* c, const char* url, uint32_t flags) {
  if (!c || !url) return kErrParam;
  if (c->useProxy && c->proxy) return HTTPConnection_Connect(c, c->proxy);
  if (flags & kHTTPConnectUseProxySettings) {
    NetInitInfo* proxy = nullptr;
    if (HTTP_GetProxyNetworkInitInfo(url, c->defaultPort, &proxy, c->log, c->logFlags) == kErrNone && proxy) {
      // The connection takes over the new descriptor. It stays set, so later calls use this proxy
      // without another lookup.
      LMSDisposePtr(reinterpret_cast<Ptr>(c->proxy));
      c->proxy = proxy;
      c->useProxy = 1;
      return HTTPConnection_Connect(c, c->proxy);
    }
  }
  const uint32_t length = uint32_t(strnlen(url, 0x100000));
  const char* host = nullptr;
  uint32_t hostLength = 0;
  uint16_t port = 0;
  if (HasLineBreakOrNul(url, length) || !SplitURL(url, length, &host, &hostLength, &port, nullptr) ||
      hostLength == 0)
    return kErrStreamBadData;
  if (port == 0) port = c->defaultPort ? c->defaultPort : 80;
  NetInitInfo* d = nullptr;
  if (LMSErr e = NetInitInfo_NewTCP(host, hostLength, port, kDescriptorExtra, &d)) {
    return e == kErrParam ? LMSErr(kErrStreamBadData) : e;
  }
  if (c->log) {
    const std::string hostText(host, hostLength);
    LMSLogPrintf(c->log, kLMSLogLineEnd, "connecting using http '%s' port %ld", hostText.c_str(), static_cast<long>(port));
  }
  LMSErr e = HTTPConnection_Connect(c, d);
  // The descriptor is released as soon as Connect returns; the connection keeps no pointer to it.
  LMSDisposePtr(reinterpret_cast<Ptr>(d));
  return e;
}

LMSErr HTTPConnection_Connect(HTTPConnection* c, const NetInitInfo* d) {
  if (!c || !d) return kErrParam;
  if (c->log && (c->logFlags & kHTTPLogCalls))
    LMSLogPrintf(c->log, kLMSLogLineEnd, "$%.8lx HTTPConnection_Connect port %ld addr $%.8lx name '%s'",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c) & 0xFFFFFFFFu),
                 static_cast<long>(d->remote.port), static_cast<unsigned long>(NetAddress_IPv4(&d->remote)),
                 NetInitInfo_Check(d, d->head.totalSize, kNetTypeTCP, kNetMaxNameTCP) == 0 ? NetInitInfo_RemoteName(d)
                                                                                          : "");
  HTTPConnection_Disconnect(c);
  // Has to be set before the open request, because the network may answer during that call and
  // NetworkMessage completes a connection only in this state.
  c->state = kHTTPStateConnecting;
  LMSErr err = kErrNone;
  // The endpoint is made on the first connect and reused afterwards, so the network component
  // chosen for the first descriptor also serves later ones.
  if (c->endpoint == 0) {
    // The holder receives the record's address as refcon, so the record must not be moved while
    // the holder is open.
    err = NetHolder_Open(&c->holder, reinterpret_cast<uintptr_t>(&NetworkRoutine), reinterpret_cast<uintptr_t>(c));
    Component component = 0;
    uint32_t direct = 0;
    if (!err) err = ResolveNetworkComponent(d, 0, &direct, &component);
    if (!err && component == 0) err = kErrBadComponentSelector;
    if (!err) c->direct = direct;
    if (!err) err = NetHolder_Connect(&c->holder, component, kNetHolderDirectionHolderFirst, &c->endpoint);
  }
  if (!err) {
    // The network can report a failure as a message during this call or as its result. In the
    // first case the owner has had its event and this function returns 0; in the second there is
    // no event from here, just the error.
    const int32_t r = LMSSendControlToPeer(c->endpoint, kNetRequestOpen, reinterpret_cast<uintptr_t>(d),
                                           d->head.totalSize);
    // A failure reported by message 41 has already reset the state.
    if (r != 0 && c->state == kHTTPStateConnecting) err = r;
  }
  if (err) ResetConnection(c);
  return err;
}

// Raises no event itself. The endpoint is kept for the next connect, and before the first connect
// only the fields are reset.
LMSErr HTTPConnection_Disconnect(HTTPConnection* c) {
  if (!c) return kErrParam;
  ResetConnection(c);
  if (c->endpoint == 0) return kErrNone;
  return LMSSendControlToPeer(c->endpoint, kNetRequestClose, 0, 0);
}

LMSErr HTTPConnection_SendRequest(HTTPConnection* c, const HTTPRequestSpec* rq) {
  if (!c || !rq) return kErrParam;
  switch (rq->method) {
    case kHTTPMethodGET: return HTTPConnection_SendGET(c, rq);
    case kHTTPMethodHEAD: return HTTPConnection_SendHEAD(c, rq);
    case kHTTPMethodPOST: return HTTPConnection_SendPOST(c, rq);
    default: return kErrStreamNoComponent;
  }
}

LMSErr HTTPConnection_SendGET(HTTPConnection* c, const HTTPRequestSpec* rq) {
  return Send(c, rq, kHTTPMethodGET, "GET", "HTTPConnection_SendGET");
}
LMSErr HTTPConnection_SendHEAD(HTTPConnection* c, const HTTPRequestSpec* rq) {
  return Send(c, rq, kHTTPMethodHEAD, "HEAD", nullptr);
}
LMSErr HTTPConnection_SendPOST(HTTPConnection* c, const HTTPRequestSpec* rq) {
  return Send(c, rq, kHTTPMethodPOST, "POST", "HTTPConnection_SendPOST");
}

// Takes over the chain whatever the outcome: it is freed when refused and otherwise handed to the
// send. Only a POST still waiting for its response head may send more.
LMSErr HTTPConnection_SendMoreDataSB(HTTPConnection* c, MsgBlock* chain) {
  if (!c) {
    MsgBlock_FreeChain(chain);
    return kErrParam;
  }
  if (c->method != kHTTPMethodPOST || (c->state != kHTTPStateRequestSent && c->state != kHTTPStateRequestSent2) ||
      c->endpoint == 0) {
    MsgBlock_FreeChain(chain);
    return kErrStreamState;
  }
  if (c->log && (c->logFlags & kHTTPLogSentData))
    for (const MsgBlock* b = chain; b; b = b->cont)
      LMSLogRedactedBytes(c->log, reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b), kLMSLogLineEnd);
  return LMSSendToPeer(c->endpoint, chain);
}

void HTTPConnection_SetReadPaused(HTTPConnection* c, uint8_t paused) {
  // Without an endpoint the call has no effect, and the wish is not remembered for a later
  // connect.
  if (!c || c->endpoint == 0) return;
  NetPauseRecord record{1, 0, paused};
  // Both records are on this stack frame and are valid only until the control call returns.
  EndpointInfoRequest request{kNetInfoPaused, reinterpret_cast<uintptr_t>(&record)};
  LMSSendControlToPeer(c->endpoint, kNetRequestSetInfo, reinterpret_cast<uintptr_t>(&request), sizeof request);
}

// The value word goes to the network component unchanged, and the component's result is the
// answer. Before the first connect there is no component to ask.
LMSErr HTTPConnection_GetStreamInfo(HTTPConnection* c, uint32_t key, uintptr_t value) {
  if (!c) return kErrParam;
  if (c->endpoint == 0) return kErrStreamUnsupported;
  EndpointInfoRequest request{key, value};
  return LMSSendControlToPeer(c->endpoint, kNetRequestGetInfo, reinterpret_cast<uintptr_t>(&request), sizeof request);
}
