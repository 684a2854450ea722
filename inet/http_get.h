// The HTTP get client: downloads one http URL from a byte offset for the
// internet download scheduler, over a TCPConn with a LineReader. It never
// blocks: each poll sends what is due, reads what has come and answers 1
// (busy), 0 (the reply is complete) or an error. Requests are HTTP/1.1
// with Host and "Range: bytes=N-" (also for 0); replies may be HTTP/1.0,
// lack a status line, be chunked or multipart. A connection is kept for the
// next request to the same server (or proxy) for 60 s. Redirects are
// followed, 401 and 407 challenges go to the authentication component,
// cookies to the cookie component, and a request body goes out with POST.
//
// Kept on purpose, differing from a plain reading of what this client is
// asked to do (see also http_reply.h for how replies are read):
//  - at most kHTTPGetMaxRedirects redirects (a 305 counts) per transfer,
//    then -2129; a relative Location is resolved against the current URL;
//  - a redirect to another scheme, host or port drops the server's
//    Authorization line and asks the cookie jar anew for the new URL; the
//    Cookie line is also asked anew for every request set up;
//  - a 305 names a proxy of the server's choosing: the stored proxy
//    credentials are never sent to it and its 407 ends with -5000;
//  - a URL or redirect whose host would put a line break into the request,
//    or any header text with a bare CR or LF, is refused (-2131 / -2129);
//    the target is sent percent-encoded, through a proxy as an absolute URL
//    without user information; Host carries ":port" unless it is 80;
//  - the body is read up to the reply's Content-Length; bytes beyond it end
//    keep-alive, as does a body cut short (the scheduler fetches the rest);
//  - a header (with its continuations) is at most 5119 bytes and a head at
//    most 64 KiB (-2129 beyond);
//  - a POST body is kept until the reply's status line has come, so a
//    retried request (authorization, a stale kept connection) sends it
//    again; Digest answers name the method actually sent;
//  - an authorization obtained means a retry only when the authentication
//    component answered a Basic or Digest line; else -5000;
//  - the 60 s keep-alive, and a stall of kHTTPGetStallTicks without a byte
//    while a request is outstanding (-2149), are measured on the host's
//    tick clock;
//  - logged lines leave out credentials and cookies.
#pragma once

#include <cstdint>

#include "core/logs.h"
#include "inet/http_reply.h"
#include "inet/tcp_conn.h"
#include "platform/host/host_types.h"

constexpr int32_t kErrHTTPGetBadURL = -2131;
constexpr int32_t kErrHTTPGetNoCredentials = -5000;
constexpr int32_t kErrHTTPGetImpossible = -32768;
constexpr int32_t kErrHTTPGetStalled = -2149;
constexpr uint32_t kHTTPGetMaxRedirects = 10;
constexpr uint32_t kHTTPGetKeepAliveTicks = 3600;  // 60 s
constexpr uint32_t kHTTPGetStallTicks = 3600;      // 60 s
constexpr uint32_t kHTTPGetBodyPiece = 4096;
constexpr size_t kHTTPGetNameSize = 256;

enum HTTPGetConnectionState : int16_t {
  kHTTPGetIdle = 0,
  kHTTPGetConnect = 1,
  kHTTPGetHead = 2,
  kHTTPGetRequest = 3,
  kHTTPGetKeptAlive = 4,
};

struct HTTPGetAuthRecord {
  ComponentInstance component;  // open while a challenge is handled
  char* header;                 // the Authorization line with its CR LF, or null
  uint8_t needed;
};

struct HTTPGetFileState {
  LMSLogRecord* log;
  int16_t state;  // HTTPGetConnectionState
  // Proxy: an empty host is no proxy.
  char proxyHost[kHTTPGetNameSize];
  uint16_t proxyPort;
  char proxyUser[kHTTPGetNameSize];
  char proxyPassword[kHTTPGetNameSize];
  uint8_t proxyFromServer;  // set by a 305: never given the stored credentials
  // The URL and its parts.
  char* url;
  char* path;  // kept percent-encoded
  char serverHost[kHTTPGetNameSize];
  uint16_t serverPort;
  // Where the open connection goes (to reuse it).
  char connectedHost[kHTTPGetNameSize];
  uint16_t connectedPort;
  char* cookie;  // the Cookie line, or null
  HTTPGetAuthRecord auth[2];
  Handle body;       // the request body, or null
  uint32_t bodySent; // bytes of it sent
  char* extraHead;   // additional header lines, or null
  char* userAgent;   // the User-Agent line
  // The request.
  int64_t requestOffset;
  uint32_t ifModifiedSince;  // seconds since 1904; 0: a ranged request
  int64_t rangeStart;  // the file offset of the next body byte of this reply
  uint8_t fileSizeWanted;
  uint8_t headFirst;
  uint32_t keptTick;  // when the last reply completed
  uint8_t reused;     // the request goes over a kept connection
  uint32_t redirects;
  int64_t fileSize;   // -1 until a reply tells
  // The reply.
  HTTPReplyHead reply;
  int64_t bodyLeft;   // -1 unknown
  int64_t chunkLeft;
  uint8_t inPreamble, inPartHeader;
  uint8_t headersReceived;
  uint8_t statusSeen;
  uint32_t pendingBody;  // bytes of a status-less first line still to deliver (in header)
  uint32_t pendingAt;
  int32_t pendingError;  // a fault that came after bytes of the same poll
  uint32_t headBytes;
  // Stall watch.
  uint32_t progressTick;
  uint32_t pollTick;
  // Lines.
  char header[kHTTPReplyTextSize];  // the header line being assembled
  uint32_t headerLength;
  char line[kHTTPReplyTextSize];
  LineReader reader;
  TCPConn connection;
  int16_t connectStep, getStep, headStep;
};

int32_t HTTPGetFileInit(LMSLogRecord* log, HTTPGetFileState* s, const char* proxyHost, uint16_t proxyPort,
                        const char* proxyUser, const char* proxyPassword);
void HTTPGetFileDispose(HTTPGetFileState* s);
// Prepares a transfer; body (may be null) is copied.
int32_t HTTPGetFile(HTTPGetFileState* s, const char* url, int64_t offset, bool fileSizeUnknown, const char* extraHead,
                    Handle body);
// *length: room in, bytes out; *offset: where those bytes lie; *fileSize:
// -1 or the size; mime (256 bytes, may be null): the reply's type;
// *lastModified (may be null): in, a date (0: none) that turns the next
// request into a conditional one without a range; out, the reply's
// Last-Modified.
int32_t HTTPGetFilePoll(HTTPGetFileState* s, void* buffer, uint32_t* length, int64_t* offset, int64_t* fileSize,
                        char* mime, uint32_t* lastModified);
int32_t HTTPGetFileIdle(HTTPGetFileState* s);
int32_t HTTPGetFileStop(HTTPGetFileState* s);
void HTTPGetFilePump(HTTPGetFileState* s);
// Whether the client holds a connection (kept alive or in use).
bool HTTPGetFileHoldsConnection(const HTTPGetFileState* s);
// Whether the server placed the last reply at the requested offset (206 or
// a byte range): a restart at another offset costs no re-download.
bool HTTPGetFileCanResume(const HTTPGetFileState* s);
