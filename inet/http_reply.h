// The HTTP get client's reading of a reply head: the status line, each
// header line (continuations already joined) and the numbers inside them,
// into a plain record. Nothing here touches a connection or a component:
// the client acts on what the record and the header actions say.
//
// Kept on purpose, differing from a plain reading of the rules the client
// follows:
//  - the status code is exactly three digits; every other number is read
//    with its range (Content-Length, Content-Range and chunk sizes above
//    0x7FFFFFFF give -2129, as does a sign or other junk);
//  - a body is placed at the requested offset only by a 206 (at its
//    Content-Range's first byte when it has one) or by a Content-Range; a
//    200 starts at 0 whatever the request asked for, and its Content-Length
//    is the file's size;
//  - a Content-Range total of '*' leaves the size unknown; a 416 answers
//    the size from its Content-Range and no error;
//  - "chunked", "multipart/byteranges" (with or without "x-") and the part
//    header's "Content-Range:" (or "Range:") are matched in any case, and
//    "Content-Encoding: identity" is accepted.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kErrHTTPProtocol = -2129;
constexpr int32_t kErrHTTPNotFound = -43;
constexpr int32_t kErrHTTPNotModified = -30400;

constexpr size_t kHTTPReplyTextSize = 5120;  // one line, and the location
constexpr size_t kHTTPReplyMIMESize = 256;
constexpr size_t kHTTPBoundarySize = 102;  // "--", 99 bytes and a NUL
constexpr int64_t kHTTPLargestNumber = 0x7FFFFFFF;

enum HTTPAuthRecord : int { kHTTPAuthServer = 0, kHTTPAuthProxy = 1 };

struct HTTPReplyHead {
  // Set by the caller before the status line.
  uint8_t head;           // a HEAD exchange
  int64_t requestOffset;  // the offset the request asked for

  // The status line.
  int32_t version;  // major * 65536 + minor; -1 before the status line
  uint32_t status;
  uint8_t statusLess;  // the first line was no status line: body from there on
  uint8_t redirect, useProxy, locationReceived;
  uint8_t authNeeded[2];  // 401 (server) and 407 (proxy)
  uint8_t keepAlive;
  uint8_t dockyard;  // "Server: Dockyard"

  // Headers.
  char location[kHTTPReplyTextSize];
  char mime[kHTTPReplyMIMESize];
  uint32_t lastModified;  // seconds since 1904, 0 none
  int64_t contentLength;  // the Content-Length value, -1 none
  uint8_t chunked;
  uint8_t multipart;
  char boundary[kHTTPBoundarySize];
  uint8_t rangeReply;      // a Content-Range (or a multipart part's range) was read
  int64_t rangeFirst;      // its first byte
  int64_t rangeLast;       // its last byte, -1 none
  int64_t rangeTotal;      // its total, -1 for '*' or none
};

enum HTTPHeaderAction : uint8_t {
  kHTTPHeaderNoAction = 0,
  kHTTPHeaderChallenge,  // hand the line to the authentication record *record
  kHTTPHeaderSetCookie,  // hand the line to the cookie jar
};

// Clears the record for a new reply to a request at offset.
void HTTPReply_Begin(HTTPReplyHead* h, bool head, int64_t requestOffset);

// The first line of a reply. 0 with the status fields set (statusLess when
// the line is no status line); -30400, -43 or -2129 as the status asks
// (a HEAD reads some statuses differently, see the client).
int32_t HTTPReply_StatusLine(HTTPReplyHead* h, const char* line, size_t length);

// One header line of the head. 0 or -2129; *action tells the client what
// to do with the line itself (for a challenge, *record names the record).
int32_t HTTPReply_Header(HTTPReplyHead* h, const char* line, size_t length, HTTPHeaderAction* action, int* record);

// A part header line of a multipart reply (its range). 0 or -2129.
int32_t HTTPReply_PartHeader(HTTPReplyHead* h, const char* line, size_t length);

// Where the body's first byte lies in the file, what the body holds and
// what the file's size is, once the head is complete. Lengths -1: unknown.
struct HTTPReplyBody {
  int64_t rangeStart;
  int64_t bodyLength;
  int64_t fileSize;
};
HTTPReplyBody HTTPReply_Body(const HTTPReplyHead* h);

// Numbers.
// "bytes first-last/total" (total '*': -1); false when malformed or out of
// range.
bool HTTPParseContentRange(const char* value, size_t length, int64_t* first, int64_t* last, int64_t* total);
// A chunk size line: hexadecimal digits, an extension after ';' ignored.
// 0 with the size, or -2129.
int32_t HTTPParseChunkSize(const char* line, size_t length, int64_t* size);
// A decimal value of at most 0x7FFFFFFF with blanks around it; false else.
bool HTTPParseLength(const char* value, size_t length, int64_t* out);
