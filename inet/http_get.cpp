/*
 * Drives one HTTP exchange at a time as a polled state machine: HTTPGetFile checks and stores a
 * request without sending it, and repeated HTTPGetFilePoll calls connect, send and deliver body
 * bytes until the result is neither kBusy nor an error. Two levels of state share
 * HTTPGetFileState: `state` says which phase the connection is in, while connectStep, getStep and
 * headStep remember where each phase stopped, so a call can return kBusy and resume there.
 * Received lines build up `reply`, whose verdict either starts the body or sends the poll back to
 * connecting for a redirect, a challenge or a dropped kept connection. A finished reply can leave
 * its connection open for the next HTTPGetFile. HTTPGetFileInit has to run before everything else,
 * and HTTPGetFileDispose ends the state's use.
 */
#include "inet/http_get.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "core/user_agent.h"
#include "inet/auth.h"
#include "inet/cookie.h"
#include "inet/http_get_parts.h"
#include "inet/http_text.h"

using namespace httpget;

namespace {

// A poll after this long without one finds the stall watch restarted: the
// client was not being asked, so nothing can be said about the server.
constexpr uint32_t kStallWatchGapTicks = 600;

// Order matters: the exchange stops on a full buffer at kGetPlainBody and the steps above it, so
// steps that must run before a body belong below it. Zero doubles as "no request is out", which
// HTTPGetFilePoll tests before taking a date from the caller.
enum GetStep : int16_t {
  kGetRequest = 0,
  kGetBody = 1,
  kGetStatus = 2,
  kGetHeaders = 3,
  kGetPlainBody = 4,
  kGetChunkSize = 5,
  kGetChunkData = 6,
  kGetTrailer = 7,
  kGetPart = 8,
};

// ---- the connection ------------------------------------------------------------
void CloseConnection(HTTPGetFileState* s) {
  LineReader_Close(&s->reader);
  // All three steps go back to zero so that the next connection starts with a fresh request.
  // `state` is left alone; each caller sets it to idle or connect afterwards.
  s->connectStep = s->getStep = s->headStep = 0;
  s->connectedHost[0] = 0;
  s->connectedPort = 0;
}

// The address to dial, which is the proxy whenever one is set. HTTPGetFile works out the same
// pair, including the default proxy port 80, to decide whether a kept connection fits, so the two
// must agree.
void ConnectTarget(const HTTPGetFileState* s, const char** host, uint16_t* port) {
  if (s->proxyHost[0]) {
    *host = s->proxyHost;
    *port = s->proxyPort ? s->proxyPort : 80;
  } else {
    *host = s->serverHost;
    *port = s->serverPort;
  }
}

// Opens on the first call and checks progress on later ones: kBusy while pending, 0 when
// connected, an error otherwise. connectStep returns to 0 on either outcome, so the next use opens
// anew.
int32_t Connect(HTTPGetFileState* s) {
  if (s->connectStep == 0) {
    s->reply.keepAlive = 0;
    // A new connection is not a reused one. This also stops NextLine from asking for the same
    // retry again after the reconnect.
    s->reused = 0;
    const char* host = nullptr;
    uint16_t port = 0;
    ConnectTarget(s, &host, &port);
    if (int32_t err = LineReader_Open(&s->reader, host, port)) return LineError(err);
    // Remember what was dialled rather than the URL's host, because a later request is matched
    // against this.
    CopyName(s->connectedHost, host);
    s->connectedPort = port;
    s->connectStep = 1;
  }
  if (LineReader_IsClosed(&s->reader)) {
    s->connectStep = 0;
    const int32_t err = LineReader_Error(&s->reader);
    // A close without a recorded error must still come out negative, since callers take only
    // negative values as failure.
    return err ? err : -1;
  }
  if (!LineReader_IsConnected(&s->reader)) return kBusy;
  s->connectStep = 0;
  return 0;
}

// Clears what belongs to one reply before its request goes out. bodyLeft of -1 means the length is
// unknown, as opposed to 0, which means an empty body. statusSeen must be cleared here for a kept
// connection, or a close before the new status line would be taken for a broken reply.
void BeginReply(HTTPGetFileState* s, bool head) {
  HTTPReply_Begin(&s->reply, head, s->requestOffset);
  s->headerLength = 0;
  s->header[0] = 0;
  s->headBytes = 0;
  s->headersReceived = 0;
  s->statusSeen = 0;
  s->inPreamble = s->inPartHeader = 0;
  s->bodyLeft = -1;
  s->chunkLeft = 0;
  s->auth[0].needed = s->auth[1].needed = 0;
}

// ---- reading the head -------------------------------------------------------------
// The next line; 1 while none has come.
int32_t NextLine(HTTPGetFileState* s, uint32_t* length, bool statusPending) {
  const int32_t r = LineReader_ReadLine(&s->reader, s->line, length);
  if (r == 0) {
    // A whole line counts as progress for the stall watch; a partial one does not.
    s->progressTick = Now();
    return 0;
  }
  if (r != kLineReaderNoLine) return LineError(r);
  if (LineReader_IsClosed(&s->reader)) {
    // A server may close an idle connection just as the next request is sent. If that happens on a
    // reused connection before a status line, the request is repeated on a new connection; at any
    // other point the missing line is a protocol error.
    return statusPending && s->reused && !s->statusSeen ? kKeptConnectionClosed : kErrHTTPProtocol;
  }
  return kBusy;
}

// Adds up the status line, headers, trailer and part headers of one reply against a single limit,
// so an endless head ends in an error. The 2 stands for the CR LF that the line length leaves out:
// an empty line counts 2, a 20-character one 22.
int32_t CountHead(HTTPGetFileState* s, uint32_t length) {
  s->headBytes += length + 2;
  return s->headBytes > kTextMessageHeadLimit ? kErrHTTPProtocol : 0;
}

// Handles the assembled header, which is known to be complete only when the following line turns
// out not to continue it. With nothing assembled, as on the first line after the status, it does
// nothing.
int32_t ProcessHeader(HTTPGetFileState* s) {
  if (s->headerLength == 0) return 0;
  Log(s, "header", s->header, s->headerLength);
  HTTPHeaderAction action = kHTTPHeaderNoAction;
  int record = 0;
  if (int32_t err = HTTPReply_Header(&s->reply, s->header, s->headerLength, &action, &record)) return err;
  if (action == kHTTPHeaderChallenge) {
    RecordChallenge(s, record, s->header);
  } else if (action == kHTTPHeaderSetCookie) {
    GiveCookie(s, s->header, s->headerLength);
  }
  s->headerLength = 0;
  s->header[0] = 0;
  return 0;
}

// One header line: a continuation joins the header being assembled; any
// other line first ends that one. true at the empty line.
int32_t TakeHeaderLine(HTTPGetFileState* s, uint32_t length, bool* ended) {
  *ended = false;
  if (length > 0 && (s->line[0] == ' ' || s->line[0] == '\t')) {
    // The joined text has to stay below kLineReaderLongLine, which leaves a place for the NUL
    // written after it. The continuation keeps its leading blank, which separates it from the text
    // before.
    if (s->headerLength + length >= kLineReaderLongLine) return kErrHTTPProtocol;
    std::memcpy(s->header + s->headerLength, s->line, length);
    s->headerLength += length;
    s->header[s->headerLength] = 0;
    return 0;
  }
  // The previous header must be handled before its text is overwritten, and also at the empty
  // line, or the last header would be lost.
  if (int32_t err = ProcessHeader(s)) return err;
  if (length == 0) {
    *ended = true;
    return 0;
  }
  // The extra byte copies the line's NUL, as the header is also passed on as a C string.
  std::memcpy(s->header, s->line, length + 1);
  s->headerLength = length;
  return 0;
}

// Bytes of the body into the caller's buffer, straight from the reader.
int32_t ReadBody(HTTPGetFileState* s, char* buffer, uint32_t room, uint32_t* got) {
  *got = room;
  const int32_t err = LineReader_ReadBytes(&s->reader, buffer, got);
  // Arriving bytes hold off the stall watch, even when the read also reports an error.
  if (*got) s->progressTick = Now();
  return err;
}

// The reply is complete: a connection with bytes beyond it, or one whose
// body ran to its close, cannot carry another.
int32_t Complete(HTTPGetFileState* s) {
  if (LineReader_Buffered(&s->reader) || TCPConn_Buffered(&s->connection)) s->reply.keepAlive = 0;
  if (s->reply.dockyard) s->reply.keepAlive = 0;
  s->getStep = 0;
  return 0;
}

// Decides what follows the empty line: kBusy means carry on with the body, anything else ends the
// exchange. The order counts: challenges and redirects are settled before any size or offset is
// taken from the reply, so their own bodies are not mistaken for the file.
int32_t EndOfGetHead(HTTPGetFileState* s, const char* method) {
  // The trailer is read by the same lines of code as the headers, but its empty line ends the
  // whole reply.
  if (s->getStep == kGetTrailer) return Complete(s);
  if (s->reply.authNeeded[kHTTPAuthServer] || s->reply.authNeeded[kHTTPAuthProxy]) {
    s->getStep = 0;
    return AnswerChallenge(s, method);
  }
  if (s->reply.redirect) {
    s->getStep = 0;
    return s->reply.locationReceived && s->reply.location[0] ? kRedirect : kErrHTTPProtocol;
  }
  const HTTPReplyBody body = HTTPReply_Body(&s->reply);
  // The caller needs a size and this reply has none, so the poll closes the connection and asks
  // with a HEAD first.
  if (s->reply.dockyard && body.fileSize < 0 && s->fileSizeWanted) {
    s->getStep = 0;
    return kDockyardWithoutLength;
  }
  s->fileSizeWanted = 0;
  if (body.fileSize >= 0) s->fileSize = body.fileSize;
  s->rangeStart = body.rangeStart;
  s->bodyLeft = body.bodyLength;
  s->headersReceived = 1;
  // Status 416 (range not satisfiable) counts as a finished reply without data. Its body is left
  // unread, which is why the connection cannot be kept.
  if (s->reply.status == 416) {
    s->reply.keepAlive = 0;
    s->getStep = 0;
    return 0;
  }
  // Chunked framing is checked first; its steps count by chunkLeft and do not look at bodyLeft.
  if (s->reply.chunked) {
    s->getStep = kGetChunkSize;
  } else if (s->reply.multipart) {
    s->inPreamble = 1;
    s->getStep = kGetPart;
  } else {
    if (s->bodyLeft < 0) s->reply.keepAlive = 0;  // the body runs to the close
    s->getStep = kGetPlainBody;
  }
  return kBusy;
}

// One call of the GET or POST exchange; *length: room in, bytes out.
// The bytes delivered stay counted in *length whatever the result, so that
// an error after them does not lose them.
int32_t HTTPGetExchange(HTTPGetFileState* s, char* buffer, uint32_t* length, int64_t* at) {
  const uint32_t room = *length;
  *length = 0;
  uint32_t& filled = *length;
  // Counts n bytes already placed in the buffer. `at` is fixed by the first bytes of the call and
  // rangeStart moves on: with rangeStart 100, pieces of 40 and 10 give at = 100, filled = 50 and
  // rangeStart = 150.
  auto deliver = [&](uint32_t n) {
    if (n == 0) return;
    if (filled == 0) *at = s->rangeStart;
    filled += n;
    s->rangeStart += n;
  };
  const char* method = s->body ? "POST" : "GET";
  for (;;) {
    switch (s->getStep) {
      case kGetRequest: {
        BeginReply(s, false);
        s->bodySent = 0;
        if (int32_t err = SendGetRequest(s)) return err;
        s->getStep = s->body ? kGetBody : kGetStatus;
        break;
      }
      case kGetBody: {
        const uint32_t size = uint32_t(HostHandleSize(s->body));
        // bodySent survives between calls, so a send that could not go on resumes at the same
        // byte.
        while (s->bodySent < size) {
          if (!LineReader_PollSend(&s->reader)) return kBusy;
          const uint32_t n = std::min(kHTTPGetBodyPiece, size - s->bodySent);
          int32_t err = LineReader_Send(&s->reader, *s->body + s->bodySent, n);
          if (err != 0 && err != kTCPConnErrNoRoom) {
            s->getStep = 0;
            return err;
          }
          s->bodySent += n;  // a refused piece is pending and goes first
        }
        s->getStep = kGetStatus;
        break;
      }
      case kGetStatus:
      case kGetHeaders:
      case kGetTrailer: {
        uint32_t n = 0;
        // An error resets the step, while kBusy keeps it so that the next poll waits for the same
        // line.
        if (int32_t r = NextLine(s, &n, s->getStep == kGetStatus)) {
          if (r < 0) s->getStep = 0;
          return r;
        }
        if (int32_t err = CountHead(s, n)) return err;
        if (s->getStep == kGetStatus) {
          Log(s, "status", s->line, n);
          if (int32_t err = HTTPReply_StatusLine(&s->reply, s->line, n)) {
            s->getStep = 0;
            return err;
          }
          s->statusSeen = 1;
          if (s->reply.statusLess) {
            // The first line is the first of the body, which runs to the close.
            s->rangeStart = 0;
            s->headersReceived = 1;
            s->bodyLeft = -1;
            // The reader removed the line end, but here it is file data, so it is put back. The
            // header buffer serves as storage until the caller has room: "hello" becomes 7 pending
            // bytes.
            std::memcpy(s->header, s->line, n);
            std::memcpy(s->header + n, "\r\n", 2);
            s->pendingBody = n + 2;
            s->pendingAt = 0;
            s->getStep = kGetPlainBody;
            break;
          }
          s->getStep = kGetHeaders;
          break;
        }
        bool ended = false;
        if (int32_t err = TakeHeaderLine(s, n, &ended)) {
          s->getStep = 0;
          return err;
        }
        if (!ended) break;
        const int32_t r = EndOfGetHead(s, method);
        if (r != kBusy) {
          return r;
        }
        break;
      }
      case kGetPlainBody:
      case kGetPart: {
        // In a multipart reply nothing is delivered until a part's header has given its offset; up
        // to there the input is read as lines.
        if (s->getStep == kGetPart && (s->inPreamble || s->inPartHeader)) {
          uint32_t n = 0;
          if (int32_t r = NextLine(s, &n, false)) {
            if (r < 0) s->getStep = 0;
            return r;
          }
          if (int32_t err = CountHead(s, n)) return err;
          const std::string line(s->line, n);
          if (s->inPreamble) {
            // With a known boundary the whole line must equal it; without one, the first line that
            // starts with "--" is accepted.
            if ((s->reply.boundary[0] && line == s->reply.boundary) ||
                (!s->reply.boundary[0] && line.compare(0, 2, "--") == 0)) {
              s->inPreamble = 0;
              s->inPartHeader = 1;
              // Forget a range from the reply's main headers, so that the check at the end of the
              // part header concerns this part alone.
              s->reply.rangeReply = 0;
            }
          } else if (n == 0) {
            s->inPartHeader = 0;
            // Without a range the position of the part's bytes in the file is unknown, so they
            // cannot be delivered.
            if (!s->reply.rangeReply) return kErrHTTPProtocol;
            s->rangeStart = s->reply.rangeFirst;
            // Both ends of the range are inclusive: 500 to 999 gives 500 bytes. A last byte before
            // the first leaves the length unknown, and the part then runs to the close.
            s->bodyLeft = s->reply.rangeLast >= s->reply.rangeFirst ? s->reply.rangeLast - s->reply.rangeFirst + 1 : -1;
            if (s->reply.rangeTotal >= 0) s->fileSize = s->reply.rangeTotal;
            s->reply.keepAlive = 0;  // the rest of the multipart body is not read
          } else if (int32_t err = HTTPReply_PartHeader(&s->reply, s->line, n)) {
            s->getStep = 0;
            return err;
          }
          break;
        }
        if (s->pendingBody) {
          // The stored first line goes out before anything newly read. If the room is smaller, the
          // rest waits for the next call.
          const uint32_t take = std::min(room - filled, s->pendingBody);
          std::memcpy(buffer + filled, s->header + s->pendingAt, take);
          s->pendingAt += take;
          s->pendingBody -= take;
          deliver(take);
          if (s->pendingBody) {
            return kBusy;
          }
        }
        uint32_t want = room - filled;
        // Do not read past this body. The minimum is taken in 64 bits because bodyLeft can exceed
        // what 32 bits hold.
        if (s->bodyLeft >= 0) want = uint32_t(std::min<int64_t>(want, s->bodyLeft));
        uint32_t got = 0;
        if (want) {
          if (int32_t err = ReadBody(s, buffer + filled, want, &got)) {
            s->getStep = 0;
            return err;
          }
        }
        deliver(got);
        if (s->bodyLeft >= 0) s->bodyLeft -= got;
        // Also ends a reply with an empty body: want is then 0 and no read takes place.
        if (s->bodyLeft == 0) return Complete(s);
        // The close counts as the end only after a real read attempt brought nothing, so bytes
        // still buffered are delivered first. For a body of unknown length this is the normal end;
        // one shorter than announced is logged and completes with 0 as well.
        if (got == 0 && want && LineReader_IsClosed(&s->reader)) {
          s->reply.keepAlive = 0;
          if (s->bodyLeft > 0) Log(s, "short body", "", 0);
          return Complete(s);
        }
        return kBusy;
      }
      case kGetChunkSize: {
        uint32_t n = 0;
        if (int32_t r = NextLine(s, &n, false)) {
          if (r < 0) s->getStep = 0;
          return r;
        }
        if (n == 0) break;  // the CR LF after a chunk's data
        int64_t size = 0;
        if (int32_t err = HTTPParseChunkSize(s->line, n, &size)) {
          s->getStep = 0;
          return err;
        }
        // The zero-sized chunk ends the data. headerLength is cleared so that the trailer's first
        // line does not meet leftover header text.
        if (size == 0) {
          s->headerLength = 0;
          s->getStep = kGetTrailer;
        } else {
          s->chunkLeft = size;
          s->getStep = kGetChunkData;
        }
        break;
      }
      case kGetChunkData: {
        const uint32_t want = uint32_t(std::min<int64_t>(room - filled, s->chunkLeft));
        uint32_t got = 0;
        if (want) {
          if (int32_t err = ReadBody(s, buffer + filled, want, &got)) {
            s->getStep = 0;
            return err;
          }
        }
        deliver(got);
        s->chunkLeft -= got;
        // Go on to the next size line within this call, so one buffer can collect several small
        // chunks.
        if (s->chunkLeft == 0) {
          s->getStep = kGetChunkSize;
          break;
        }
        // Unlike a plain body, a chunked one announces its end, so a close inside a chunk is an
        // error.
        if (got == 0 && want && LineReader_IsClosed(&s->reader)) {
          s->getStep = 0;
          return kErrHTTPProtocol;
        }
        return kBusy;
      }
      default: return kErrHTTPGetImpossible;
    }
    // The test follows the step, so even a call with room 0 gets one step done, and the request
    // and head proceed without any room. When the last chunk fills the buffer exactly, the zero
    // chunk and trailer are left to the next poll.
    if (filled == room && s->getStep >= kGetPlainBody) {
      return kBusy;
    }
  }
}

// One call of the HEAD exchange.
int32_t HTTPHeadExchange(HTTPGetFileState* s, char* mime) {
  // headStep 0 sends the request, 1 waits for the status line and 2 reads the headers. On success
  // the results are s->fileSize and, if asked for, the MIME type.
  for (;;) {
    switch (s->headStep) {
      case 0: {
        BeginReply(s, true);
        std::string target;
        if (int32_t err = RequestTarget(s, &target)) return err;
        std::string head = "HEAD " + target + " HTTP/1.1\r\nHost: " + HostHeader(s) + "\r\nAccept: */*\r\n" +
                           Credentials(s) + "\r\n";
        if (int32_t err = SendHead(s, head)) return err;
        s->headStep = 1;
        break;
      }
      case 1:
      case 2: {
        uint32_t n = 0;
        if (int32_t r = NextLine(s, &n, s->headStep == 1)) {
          if (r < 0) s->headStep = 0;
          return r;
        }
        if (int32_t err = CountHead(s, n)) return err;
        if (s->headStep == 1) {
          Log(s, "status", s->line, n);
          if (int32_t err = HTTPReply_StatusLine(&s->reply, s->line, n)) {
            s->headStep = 0;
            return err;
          }
          if (s->reply.statusLess) {
            // A reply without a status line has no headers to name a type, so HTML is assumed. The
            // size stays unknown.
            if (mime) std::strcpy(mime, "text/html");
            s->headStep = 0;
            return 0;
          }
          s->headStep = 2;
          break;
        }
        bool ended = false;
        if (int32_t err = TakeHeaderLine(s, n, &ended)) {
          s->headStep = 0;
          return err;
        }
        if (!ended) break;
        // The head is over whatever the verdict, so a repeated HEAD starts with a new request.
        s->headStep = 0;
        if (s->reply.authNeeded[kHTTPAuthServer] || s->reply.authNeeded[kHTTPAuthProxy])
          return AnswerChallenge(s, "HEAD");
        if (s->reply.redirect) return s->reply.locationReceived && s->reply.location[0] ? kRedirect : kErrHTTPProtocol;
        if (s->reply.contentLength >= 0) s->fileSize = s->reply.contentLength;
        if (mime && s->reply.mime[0]) std::strcpy(mime, s->reply.mime);
        return 0;
      }
      default: return kErrHTTPGetImpossible;
    }
  }
}

// ---- redirects ---------------------------------------------------------------------
bool ParseHTTPURL(const char* url, char* host, uint16_t* port, std::string* path) {
  // Splits a redirect target. `host` must have kHTTPGetNameSize bytes. A user name and password in
  // the URL are parsed but not handed back, so they do not become credentials for the new request.
  uint16_t kind = kURLKindHTTP;
  const size_t size = std::strlen(url) + 2;
  std::string p(size, '\0');
  char user[kHTTPGetNameSize], password[kHTTPGetNameSize];
  const bool ok = URLParse(url, &kind, host, kHTTPGetNameSize, port, user, sizeof user, password, sizeof password,
                           p.data(), size, nullptr, 0, nullptr);
  ZeroMem(password, sizeof password);
  if (!ok) return false;
  // Cut the string at its NUL; otherwise the unused tail of the buffer would fail the check that
  // follows.
  p.resize(std::strlen(p.c_str()));
  // The path becomes part of the request line, where a line break would begin a header of its own.
  if (TextHasLineBreakOrNul(p.data(), p.size())) return false;
  if (path) *path = p;
  return true;
}

// Points the state at the new location and returns kBusy with a connect pending. The old
// connection is closed even for the same host. s->body stays as it is, so a redirected POST is
// repeated as a POST.
int32_t FollowRedirect(HTTPGetFileState* s) {
  CloseConnection(s);
  // Idle is set before the checks, so each error return below leaves the state idle. Only a fully
  // accepted target moves it to connect.
  s->state = kHTTPGetIdle;
  if (++s->redirects > kHTTPGetMaxRedirects) return kErrHTTPProtocol;
  char* resolved = nullptr;
  // The location may be relative, so it is resolved against the current URL. The result is copied
  // and released at once, which keeps the later returns free of cleanup.
  if (!URLResolve(s->url, s->reply.location, &resolved) || !resolved) return kErrHTTPGetBadURL;
  std::string target(resolved);
  LMSDisposePtr(resolved);
  if (s->reply.useProxy) {
    // The server names a proxy for the same URL: its host and port only.
    char host[kHTTPGetNameSize];
    uint16_t port = 0;
    if (!ParseHTTPURL(target.c_str(), host, &port, nullptr)) return kErrHTTPProtocol;
    CopyName(s->proxyHost, host);
    s->proxyPort = port;
    // These credentials were meant for the previous proxy and must not go to the new one.
    ZeroMem(s->proxyUser, sizeof s->proxyUser);
    ZeroMem(s->proxyPassword, sizeof s->proxyPassword);
    WipeText(&s->auth[kHTTPAuthProxy].header);
    s->proxyFromServer = 1;
    // The target stays the current URL, so the origin test below finds no change and the server's
    // authorization survives.
    target = s->url;
  }
  Log(s, "redirect", target.data(), target.size());
  char host[kHTTPGetNameSize];
  uint16_t port = 0;
  std::string path;
  if (!ParseHTTPURL(target.c_str(), host, &port, &path)) return kErrHTTPGetBadURL;
  // Compare before serverHost and serverPort are overwritten. Going from port 80 to 8080 on one
  // host already counts as another origin and drops the server's authorization.
  const bool sameOrigin = TextCompareNoCase(host, s->serverHost) == 0 && port == s->serverPort;
  if (int32_t err = SetText(&s->url, target.data(), target.size())) return err;
  if (int32_t err = SetText(&s->path, path.data(), path.size())) return err;
  CopyName(s->serverHost, host);
  s->serverPort = port;
  if (!sameOrigin) WipeText(&s->auth[kHTTPAuthServer].header);
  // Cookies depend on the URL, so they are fetched after the new host and path are in place.
  FetchCookie(s);
  s->state = kHTTPGetConnect;
  return kBusy;
}

// ---- the stall watch ------------------------------------------------------------------
bool Stalled(HTTPGetFileState* s) {
  const uint32_t now = Now();
  // pollTick 0 means no poll yet. After a last poll at 1000, one at 1700 is 700 ticks later, more
  // than 600, and restarts the watch. Unsigned subtraction keeps this right across a wrap of the
  // tick counter: from 0xFFFFFFF0 to 0x10 is 32.
  if (s->pollTick == 0 || now - s->pollTick > kStallWatchGapTicks) s->progressTick = now;
  // A true tick of 0 is stored as 1, as 0 is reserved for "no poll yet".
  s->pollTick = now ? now : 1;
  return now - s->progressTick >= kHTTPGetStallTicks;
}

}  // namespace

int32_t HTTPGetFileInit(LMSLogRecord* log, HTTPGetFileState* s, const char* proxyHost, uint16_t proxyPort,
                        const char* proxyUser, const char* proxyPassword) {
  // The old contents are overwritten without being released, so a state in use has to go through
  // HTTPGetFileDispose first.
  std::memset(s, 0, sizeof *s);
  s->log = log;
  CopyName(s->proxyHost, proxyHost ? proxyHost : "");
  s->proxyPort = proxyPort;
  CopyName(s->proxyUser, proxyUser ? proxyUser : "");
  CopyName(s->proxyPassword, proxyPassword ? proxyPassword : "");
  // A proxy host with a line break is dropped, and requests then go directly to the server.
  if (TextHasLineBreakOrNul(s->proxyHost, std::strlen(s->proxyHost))) s->proxyHost[0] = 0;
  HTTPReply_Begin(&s->reply, false, 0);
  TCPConn_Init(&s->connection);
  // The reader keeps working on s->connection, which lies inside the state, so the state must not
  // be moved or copied after this.
  LineReader_Init(&s->reader, &s->connection);
  char* agent = nullptr;
  LMSErr err = LMSGetUserAgent(0, &agent);
  if (err != kErrNone) return err;
  const std::string line = "User-Agent: Lumaro (" + std::string(agent ? agent : "") + ")\r\n";
  LMSDisposePtr(agent);
  return SetText(&s->userAgent, line.data(), line.size());
}

void HTTPGetFileDispose(HTTPGetFileState* s) {
  for (int i = 0; i < 2; ++i) {
    CloseAuth(s, i);
    WipeText(&s->auth[i].header);
  }
  FreeText(&s->url);
  FreeText(&s->path);
  WipeText(&s->cookie);
  FreeText(&s->extraHead);
  FreeText(&s->userAgent);
  if (s->body) LMSDisposeHandle(s->body);
  s->body = nullptr;
  LineReader_Dispose(&s->reader);
  ZeroMem(s->proxyPassword, sizeof s->proxyPassword);
  // Leaves null pointers and zero lengths behind; the state needs HTTPGetFileInit before another
  // request.
  std::memset(s, 0, sizeof *s);
}

// Prepares a request and returns; connecting and sending happen in later polls. The arguments are
// checked before the state is touched, so a bad URL or header text leaves a running request
// undisturbed. `body` is duplicated and the caller keeps its own handle; a non-null body makes the
// request a POST.
int32_t HTTPGetFile(HTTPGetFileState* s, const char* url, int64_t offset, bool fileSizeUnknown, const char* extraHead,
                    Handle body) {
  if (!url) return kErrHTTPGetBadURL;
  uint16_t kind = kURLKindHTTP;
  const size_t size = std::strlen(url) + 2;
  std::string path(size, '\0');
  char host[kHTTPGetNameSize], user[kHTTPGetNameSize], password[kHTTPGetNameSize];
  uint16_t port = 80;
  const bool parsed = URLParse(url, &kind, host, sizeof host, &port, user, sizeof user, password, sizeof password,
                               path.data(), size, nullptr, 0, nullptr);
  path.resize(std::strlen(path.c_str()));
  // Each return after the parse has to go through this, since the stack buffers may hold
  // credentials from the URL.
  auto wipe = [&] {
    ZeroMem(password, sizeof password);
    ZeroMem(user, sizeof user);
  };
  if (!parsed || TextHasLineBreakOrNul(path.data(), path.size())) {
    wipe();
    return kErrHTTPGetBadURL;
  }
  if (extraHead && extraHead[0] && !TextIsHeaderLines(extraHead, std::strlen(extraHead))) {
    wipe();
    return kErrParam;
  }
  // The connection.
  if (s->state == kHTTPGetKeptAlive) {
    // What counts is the address the connection was made to: through a proxy, requests for
    // different servers can share it.
    const char* target = s->proxyHost[0] ? s->proxyHost : host;
    const uint16_t targetPort = s->proxyHost[0] ? (s->proxyPort ? s->proxyPort : 80) : port;
    if (TextCompareNoCase(target, s->connectedHost) == 0 && targetPort == s->connectedPort) {
      s->state = kHTTPGetRequest;
      // Lets NextLine treat an early close as an expired connection and not as a broken reply.
      s->reused = 1;
    } else {
      CloseConnection(s);
      s->state = kHTTPGetConnect;
    }
  } else {
    // A request still under way is abandoned, as the rest of its reply would be read as the answer
    // to the new one.
    if (s->state != kHTTPGetIdle) CloseConnection(s);
    s->state = kHTTPGetConnect;
  }
  int32_t err = 0;
  // For a repeated URL, as when reading on from another offset, the authorization header already
  // obtained is kept. A different URL drops it, even on the same host.
  if (!s->url || std::strcmp(s->url, url) != 0) {
    err = SetText(&s->url, url, std::strlen(url));
    if (!err) err = SetText(&s->path, path.data(), path.size());
    CopyName(s->serverHost, host);
    s->serverPort = port;
    WipeText(&s->auth[kHTTPAuthServer].header);
    if (!err && user[0] && password[0]) {
      const std::string pair = std::string(user) + ":" + password;
      // Base64 turns each started group of 3 bytes into 4 characters, plus the NUL: a 9-byte pair
      // needs 12 + 1 = 13.
      std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
      TextBase64Encode(pair.data(), uint32_t(pair.size()), encoded.data());
      const std::string line = "Authorization: Basic " + std::string(encoded.c_str()) + "\r\n";
      err = SetText(&s->auth[kHTTPAuthServer].header, line.data(), line.size());
      // The pair, its encoded form and the finished line each contain the password, so all three
      // are cleared before they are freed.
      ZeroMem(const_cast<char*>(pair.data()), uint32_t(pair.size()));
      ZeroMem(encoded.data(), uint32_t(encoded.size()));
      ZeroMem(const_cast<char*>(line.data()), uint32_t(line.size()));
    }
  }
  wipe();
  if (err) return err;
  FetchCookie(s);
  s->requestOffset = offset < 0 ? 0 : offset;
  // The size is pursued for a GET only, since asking for it means sending a HEAD first.
  s->fileSizeWanted = fileSizeUnknown && !body;
  s->headFirst = 0;
  FreeText(&s->extraHead);
  if (extraHead && extraHead[0] && (err = SetText(&s->extraHead, extraHead, std::strlen(extraHead)))) return err;
  if (s->body) LMSDisposeHandle(s->body);
  s->body = nullptr;
  if (body && HostDuplicateHandle(body, &s->body) != kErrNone) return kErrMemFull;
  s->rangeStart = 0;
  s->fileSize = -1;
  s->pendingBody = 0;
  s->pendingError = 0;
  s->redirects = 0;
  s->getStep = s->headStep = 0;
  HTTPReply_Begin(&s->reply, false, s->requestOffset);
  // Zero makes the first poll start the stall watch, so time between this call and that poll does
  // not count.
  s->progressTick = s->pollTick = 0;
  return 0;
}

// Takes the room in *length and returns the byte count there, with *offset as the file position of
// those bytes. kBusy means call again and may come with data; 0 means the reply is complete,
// possibly with its last bytes; other values are errors. The caller must therefore use *length
// before looking at the result.
int32_t HTTPGetFilePoll(HTTPGetFileState* s, void* buffer, uint32_t* length, int64_t* offset, int64_t* fileSize,
                        char* mime, uint32_t* lastModified) {
  const uint32_t room = *length;
  *length = 0;
  *offset = std::max(s->rangeStart, s->requestOffset);
  // A date given while no request is out asks for the file only if newer.
  if (s->getStep == 0 && lastModified) s->ifModifiedSince = *lastModified;
  // An error held back by the previous call, which had bytes to deliver first. The connection was
  // left open then and is closed now.
  if (s->pendingError) {
    const int32_t err = s->pendingError;
    s->pendingError = 0;
    CloseConnection(s);
    s->state = kHTTPGetIdle;
    return err;
  }
  // The range test relies on the order of the state values: it covers connecting, HEAD and
  // request, and leaves out idle and kept-alive connections.
  if (s->state >= kHTTPGetConnect && s->state <= kHTTPGetRequest && Stalled(s)) {
    Log(s, "stalled", "", 0);
    CloseConnection(s);
    s->state = kHTTPGetIdle;
    return kErrHTTPGetStalled;
  }
  for (;;) {
    switch (s->state) {
      case kHTTPGetConnect: {
        const int32_t r = Connect(s);
        if (r == kBusy) return kBusy;
        if (r < 0) {
          CloseConnection(s);
          s->state = kHTTPGetIdle;
          return r;
        }
        // Time spent connecting is not held against the server's first answer.
        s->progressTick = Now();
        s->state = s->headFirst && !s->body ? kHTTPGetHead : kHTTPGetRequest;
        break;
      }
      case kHTTPGetHead: {
        const int32_t r = HTTPHeadExchange(s, mime);
        if (s->fileSize >= 0) *fileSize = s->fileSize;
        if (r == kRedirect) return FollowRedirect(s);
        // headFirst is still set, so the new connection repeats the HEAD.
        if (r == kAuthorizationRetry) {
          CloseConnection(s);
          s->state = kHTTPGetConnect;
          return kBusy;
        }
        if (r == kBusy) return kBusy;
        s->headFirst = 0;
        // Without this, the GET that follows could find the size missing again and ask for another
        // HEAD without end.
        s->fileSizeWanted = 0;
        LineReader_ResetAll(&s->reader);
        if (r == 0 && s->reply.keepAlive && !LineReader_IsClosed(&s->reader)) {
          s->state = kHTTPGetRequest;
          break;
        }
        CloseConnection(s);
        // A missing file ends the request here. Other HEAD failures do not, because the GET may
        // still succeed; it runs on a new connection.
        if (r == kErrHTTPNotFound) {
          s->state = kHTTPGetIdle;
          return r;
        }
        s->state = kHTTPGetConnect;
        return kBusy;
      }
      case kHTTPGetRequest: {
        uint32_t got = room;
        int64_t at = s->rangeStart;
        int32_t r = HTTPGetExchange(s, static_cast<char*>(buffer), &got, &at);
        if (s->fileSize >= 0) *fileSize = s->fileSize;
        if (r < 0 && got > 0 && r != kRedirect && r != kAuthorizationRetry && r != kKeptConnectionClosed &&
            r != kDockyardWithoutLength) {
          // The bytes before the fault are delivered; the fault comes next.
          s->pendingError = r;
          r = kBusy;
        }
        if (r == kRedirect) return FollowRedirect(s);
        if (r == kAuthorizationRetry || r == kKeptConnectionClosed) {
          CloseConnection(s);
          s->state = kHTTPGetConnect;
          s->keptTick = 0;
          return kBusy;
        }
        if (r == kDockyardWithoutLength) {
          CloseConnection(s);
          s->headFirst = 1;
          s->state = kHTTPGetConnect;
          return kBusy;
        }
        if (r != 0 && r != kBusy) {
          CloseConnection(s);
          s->state = kHTTPGetIdle;
          return r;
        }
        // headersReceived keeps out the type of a challenge or redirect page. The caller's buffer
        // must have room for the whole of reply.mime.
        if (mime && s->reply.mime[0] && s->headersReceived) std::strcpy(mime, s->reply.mime);
        if (lastModified && s->reply.lastModified) *lastModified = s->reply.lastModified;
        // The bytes lie at `at`; those before the requested offset go.
        if (got) {
          // A server may ignore the requested range and send from the start. For offset 1000, 600
          // bytes at 900 end at 1500: the first 100 are dropped and 500 remain, at 1000. A piece
          // that ends at or before 1000 is dropped entirely.
          const int64_t end = at + got;
          if (end <= s->requestOffset) {
            got = 0;
          } else if (at < s->requestOffset) {
            const uint32_t drop = uint32_t(s->requestOffset - at);
            std::memmove(buffer, static_cast<char*>(buffer) + drop, got - drop);
            got -= drop;
            at = s->requestOffset;
          }
        }
        *length = got;
        *offset = got ? at : std::max(s->rangeStart, s->requestOffset);
        if (r == kBusy) return kBusy;
        // If no size was announced, the end of the body tells it: rangeStart now lies just behind
        // the last byte, dropped ones included. A 416 reply brought no body and so says nothing
        // about the size.
        if (s->fileSize < 0 && s->reply.status != 416) *fileSize = s->fileSize = s->rangeStart;
        if (s->reply.keepAlive && !LineReader_IsClosed(&s->reader)) {
          s->state = kHTTPGetKeptAlive;
          s->keptTick = Now() ? Now() : 1;
        } else {
          CloseConnection(s);
          s->state = kHTTPGetIdle;
        }
        return 0;
      }
      default: return kErrHTTPGetImpossible;
    }
  }
}

// For use between polls: it carries a pending connect forward and closes a kept connection that
// the server has closed or that has waited too long. No request is sent here; that is left to the
// next HTTPGetFilePoll.
int32_t HTTPGetFileIdle(HTTPGetFileState* s) {
  if (s->state == kHTTPGetConnect) {
    const int32_t r = Connect(s);
    if (r == kBusy) return kBusy;
    if (r < 0) {
      CloseConnection(s);
      s->state = kHTTPGetIdle;
      return r;
    }
    s->state = kHTTPGetRequest;
    return 0;
  }
  if (s->state == kHTTPGetKeptAlive &&
      (LineReader_IsClosed(&s->reader) || Now() - s->keptTick >= kHTTPGetKeepAliveTicks)) {
    CloseConnection(s);
    s->state = kHTTPGetIdle;
  }
  return 0;
}

// Abandons an unfinished request. A kept-alive connection stays open for the next HTTPGetFile.
int32_t HTTPGetFileStop(HTTPGetFileState* s) {
  if (s->state >= kHTTPGetConnect && s->state <= kHTTPGetRequest) {
    CloseConnection(s);
    s->state = kHTTPGetIdle;
  }
  return 0;
}

// Works on the connection alone; the steps of the exchange do not move until the next poll.
void HTTPGetFilePump(HTTPGetFileState* s) { TCPConn_Pump(&s->connection); }

// Also true while a connect is still pending and while a finished connection is being kept.
bool HTTPGetFileHoldsConnection(const HTTPGetFileState* s) { return s->state != kHTTPGetIdle; }

// Tells whether the server honoured a range, by status 206 (partial content) or by a range in the
// reply. HTTPGetFile resets the reply, so the answer means something only once the new headers are
// in.
bool HTTPGetFileCanResume(const HTTPGetFileState* s) {
  return s->reply.status == 206 || s->reply.rangeReply;
}
