/*
 * Interprets an HTTP reply line by line and works out where its body lies in the file.
 * HTTPReply_Begin must come first, then HTTPReply_StatusLine, whose findings decide which lines
 * HTTPReply_Header heeds. HTTPReply_Body then turns the gathered fields into a start, a length and
 * a file size, with -1 for unknown. In multipart bodies HTTPReply_PartHeader replaces the range
 * fields, so the result has to be asked for again. Nothing here reads from the network; cookies
 * and challenges are handed back to the caller as actions.
 */
#include "inet/http_reply.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "inet/http_text.h"

namespace {

using std::string_view;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same bytes. A carriage return is dropped at the end but not at the
// front.
string_view Trim(string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && (IsBlank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

bool EqualNoCase(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (TextToLower(uint8_t(a[i])) != TextToLower(uint8_t(b[i]))) return false;
  return true;
}

bool StartsNoCase(string_view text, string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The value of a header "Name: value" when the line's name is name.
bool HeaderValue(string_view line, string_view name, string_view* value) {
  // The colon must follow the name directly, so "Content-Length : 5" does not match. The size test
  // comes first because it guards the index.
  if (line.size() <= name.size() || line[name.size()] != ':' || !EqualNoCase(line.substr(0, name.size()), name))
    return false;
  *value = Trim(line.substr(name.size() + 1));
  return true;
}

// Decimal digits only; saturating; false for no digit.
bool ReadDigits(string_view* v, int64_t* out) {
  int64_t value = 0;
  size_t i = 0;
  while (i < v->size() && TextIsDigit(uint8_t((*v)[i]))) {
    // Below the bound, value * 10 + 9 still fits. Once the value is INT64_MAX the test holds for
    // further digits too, so it stays there.
    value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + ((*v)[i] - '0');
    ++i;
  }
  // Without a digit both the view and *out are left untouched.
  if (i == 0) return false;
  v->remove_prefix(i);
  *out = value;
  return true;
}

// Cuts the text to size - 1 bytes and terminates it; size must be at least 1.
void CopyText(char* out, size_t size, string_view text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

bool IsMultipartType(string_view type) {
  return EqualNoCase(type, "multipart/byteranges") || EqualNoCase(type, "multipart/x-byteranges");
}

void ContentType(HTTPReplyHead* h, string_view value) {
  // The type ends at a semicolon or blank: "text/html; charset=x" gives "text/html". The minimum
  // covers the case where neither is found.
  const size_t end = std::min(value.find_first_of("; \t"), value.size());
  const string_view type = value.substr(0, std::min<size_t>(end, kHTTPReplyMIMESize - 1));
  if (!IsMultipartType(type)) {
    CopyText(h->mime, sizeof h->mime, type);
    return;
  }
  // The multipart type itself is not stored in mime. The boundary is kept with its leading dashes,
  // so "abc" becomes "--abc"; without the parameter it stays empty.
  h->multipart = 1;
  h->boundary[0] = 0;
  char parameter[kHTTPParameterValueSize] = {};
  if (HTTPFindParameter(value.data(), value.data() + value.size(), "boundary", ";", parameter)) {
    std::memcpy(h->boundary, "--", 2);
    CopyText(h->boundary + 2, sizeof h->boundary - 2, parameter);
  }
}

// The fields change only when the whole value parses, so a malformed range leaves the earlier one
// in place.
bool RangeHeader(HTTPReplyHead* h, string_view value) {
  int64_t first = 0, last = 0, total = 0;
  if (!HTTPParseContentRange(value.data(), value.size(), &first, &last, &total)) return false;
  h->rangeReply = 1;
  h->rangeFirst = first;
  h->rangeLast = last;
  h->rangeTotal = total;
  return true;
}

}  // namespace

void HTTPReply_Begin(HTTPReplyHead* h, bool head, int64_t requestOffset) {
  std::memset(h, 0, sizeof *h);
  h->head = head;
  h->requestOffset = requestOffset;
  // Zero is a valid length or position, so unknown values are -1. A rangeLast below rangeFirst
  // makes HTTPReply_Body treat the range length as unknown.
  h->version = -1;
  h->contentLength = -1;
  h->rangeFirst = 0;
  h->rangeLast = -1;
  h->rangeTotal = -1;
}

int32_t HTTPReply_StatusLine(HTTPReplyHead* h, const char* line, size_t length) {
  string_view v(line, length);
  // "HTTP" must be in capitals and followed by a slash or blank. Other first lines mean a reply
  // without a head, taken as HTML on a connection that is not kept.
  if (v.size() < 5 || v.substr(0, 4) != "HTTP" || (v[4] != '/' && !IsBlank(v[4]))) {
    h->statusLess = 1;
    CopyText(h->mime, sizeof h->mime, "text/html");
    h->keepAlive = 0;
    return 0;
  }
  // Without a version, as in "HTTP 200 OK", both numbers stay 0 and the connection is not kept.
  int64_t major = 0, minor = 0;
  v.remove_prefix(4);
  if (v.front() == '/') {
    v.remove_prefix(1);
    if (!ReadDigits(&v, &major) || v.empty() || v.front() != '.') return kErrHTTPProtocol;
    v.remove_prefix(1);
    if (!ReadDigits(&v, &minor)) return kErrHTTPProtocol;
  }
  if (v.empty() || !IsBlank(v.front())) return kErrHTTPProtocol;
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  // Exactly three digits, then the end or a blank.
  if (v.size() < 3 || !TextIsDigit(uint8_t(v[0])) || !TextIsDigit(uint8_t(v[1])) || !TextIsDigit(uint8_t(v[2])) ||
      (v.size() > 3 && !IsBlank(v[3])))
    return kErrHTTPProtocol;
  const uint32_t status = uint32_t((v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0'));
  const string_view reason = Trim(v.substr(3));
  h->status = status;
  // The caps make the largest version 0x7FFFFFFF, which still fits an int32_t. HTTP/1.1 becomes
  // 0x10001 and is kept alive by default; HTTP/1.0 becomes 0x10000 and is not.
  major = std::min<int64_t>(major, 0x7FFF);
  minor = std::min<int64_t>(minor, 0xFFFF);
  h->version = int32_t(major * 65536 + minor);
  h->keepAlive = h->version >= 0x10001;
  const uint32_t cls = status / 100;
  // Must precede the test for class 3, which would take a 304 for a redirect; for a HEAD it does
  // go that way.
  if (status == 304 && !h->head) return kErrHTTPNotModified;
  if (cls == 3) {
    h->redirect = 1;
    h->useProxy = status == 305;
    h->location[0] = 0;
    return 0;
  }
  // A 401 or 407 returns 0 so that the caller reads on to the challenge lines.
  if (status == 401) {
    h->authNeeded[kHTTPAuthServer] = 1;
    return 0;
  }
  if (status == 407) {
    h->authNeeded[kHTTPAuthProxy] = 1;
    return 0;
  }
  // This sets a missing file apart for a HEAD, where other failures give kErrHTTPProtocol. For a
  // GET the last line yields the same code.
  if (status == 404) return kErrHTTPNotFound;
  if (h->head) {
    if (cls != 2) return kErrHTTPProtocol;
    if (reason.substr(0, 16) == "Error Pagewright") return kErrHTTPProtocol;
    return 0;
  }
  if (status == 416) return 0;  // the size comes from the Content-Range
  return cls == 2 ? 0 : kErrHTTPNotFound;
}

int32_t HTTPReply_Header(HTTPReplyHead* h, const char* text, size_t length, HTTPHeaderAction* action, int* record) {
  *action = kHTTPHeaderNoAction;
  *record = kHTTPAuthServer;
  const string_view line(text, length);
  string_view value;
  if (StartsNoCase(line, "Server: Dockyard")) h->dockyard = 1;
  // "close" ends keep-alive, but no value turns it on, so an HTTP/1.0 reply stays unkept.
  if (HeaderValue(line, "Connection", &value) && StartsNoCase(value, "close")) h->keepAlive = 0;
  if (h->redirect && HeaderValue(line, "Location", &value)) {
    // The target is cut at the first semicolon or blank; a later Location line replaces an earlier
    // one.
    const size_t end = std::min(value.find_first_of("; \t"), value.size());
    CopyText(h->location, sizeof h->location, value.substr(0, end));
    h->locationReceived = 1;
  }
  const bool authPending = h->authNeeded[kHTTPAuthServer] || h->authNeeded[kHTTPAuthProxy];
  if (!h->redirect) {
    if (h->authNeeded[kHTTPAuthServer] && HeaderValue(line, "WWW-Authenticate", &value)) {
      *action = kHTTPHeaderChallenge;
      *record = kHTTPAuthServer;
      return 0;
    }
    if (h->authNeeded[kHTTPAuthProxy] && HeaderValue(line, "Proxy-Authenticate", &value)) {
      *action = kHTTPHeaderChallenge;
      *record = kHTTPAuthProxy;
      return 0;
    }
  }
  // A HEAD takes cookies unless the server asked for authorization; a GET
  // unless anybody did.
  const bool cookiesBlocked = h->head ? h->authNeeded[kHTTPAuthServer] != 0 : authPending;
  if (!cookiesBlocked && HeaderValue(line, "Set-Cookie", &value)) {
    *action = kHTTPHeaderSetCookie;
    return 0;
  }
  // The type, length and range of a redirect or challenge describe its own page, not the file, so
  // they are not recorded.
  if (h->redirect || authPending) return 0;
  if (HeaderValue(line, "Content-Type", &value)) {
    ContentType(h, value);
    return 0;
  }
  if (HeaderValue(line, "Content-Length", &value)) {
    int64_t n = 0;
    if (!HTTPParseLength(value.data(), value.size(), &n)) return kErrHTTPProtocol;
    h->contentLength = n;
    return 0;
  }
  // For a HEAD the type and length suffice; a coding or range line neither fails nor changes the
  // result.
  if (h->head) return 0;
  if (HeaderValue(line, "Content-Encoding", &value)) {
    // Nothing here decodes a body, so a coding other than identity is refused.
    return value.empty() || EqualNoCase(value, "identity") ? 0 : kErrHTTPProtocol;
  }
  if (HeaderValue(line, "Last-Modified", &value)) {
    // The value is a view without a terminator, so it is copied before parsing.
    char date[kHTTPReplyTextSize];
    CopyText(date, sizeof date, value);
    h->lastModified = HTTPDateParse(date);
    return 0;
  }
  if (HeaderValue(line, "Transfer-Encoding", &value)) {
    if (!StartsNoCase(value, "chunked")) return kErrHTTPProtocol;
    h->chunked = 1;
    return 0;
  }
  if (HeaderValue(line, "Content-Range", &value)) return RangeHeader(h, value) ? 0 : kErrHTTPProtocol;
  return 0;
}

int32_t HTTPReply_PartHeader(HTTPReplyHead* h, const char* text, size_t length) {
  const string_view line(text, length);
  string_view value;
  // A part's range overwrites the one before it, and plain "Range" is accepted as well. Other part
  // lines, its type included, have no effect.
  if (HeaderValue(line, "Content-Range", &value) || HeaderValue(line, "Range", &value))
    return RangeHeader(h, value) ? 0 : kErrHTTPProtocol;
  return 0;
}

HTTPReplyBody HTTPReply_Body(const HTTPReplyHead* h) {
  HTTPReplyBody b{0, -1, -1};
  if (h->statusLess) return b;
  if (h->status == 416) {
    b.bodyLength = 0;
    b.fileSize = h->rangeReply ? h->rangeTotal : -1;
    return b;
  }
  // A chunked body's Content-Length is not its length.
  const int64_t length = h->chunked ? -1 : h->contentLength;
  if (h->rangeReply) {
    b.rangeStart = h->rangeFirst;
    // Content-Length wins over the range. For "bytes 1000-1499/5000" without one, the length is
    // 1499 - 1000 + 1 = 500 and the file size 5000.
    b.bodyLength = length >= 0 ? length : (h->rangeLast >= h->rangeFirst ? h->rangeLast - h->rangeFirst + 1 : -1);
    b.fileSize = h->rangeTotal;
  } else if (h->status == 206) {
    // A 206 without Content-Range is taken to start at the requested offset and run to the end:
    // offset 1000 and length 500 give a size of 1500.
    b.rangeStart = h->requestOffset;
    b.bodyLength = length;
    b.fileSize = length >= 0 ? h->requestOffset + length : -1;
  } else {
    // Here the body is the whole file from its start, whatever offset was requested.
    b.bodyLength = length;
    b.fileSize = length;
  }
  // A range total may be one above the limit, and offset plus length may exceed it; such sizes
  // count as unknown.
  if (b.fileSize > kHTTPLargestNumber) b.fileSize = -1;
  return b;
}

bool HTTPParseContentRange(const char* text, size_t length, int64_t* first, int64_t* last, int64_t* total) {
  string_view v = Trim(string_view(text, length));
  if (!StartsNoCase(v, "bytes")) return false;
  v.remove_prefix(5);
  while (!v.empty() && (IsBlank(v.front()) || v.front() == '=')) v.remove_prefix(1);
  // A star in place of the range leaves last at -1, and a star as total leaves the total at -1.
  int64_t a = 0, b = -1, t = -1;
  if (!v.empty() && v.front() == '*') {
    v.remove_prefix(1);
    a = 0;
  } else {
    if (!ReadDigits(&v, &a) || v.empty() || v.front() != '-') return false;
    v.remove_prefix(1);
    if (!ReadDigits(&v, &b) || b < a) return false;
  }
  if (v.empty() || v.front() != '/') return false;
  v.remove_prefix(1);
  if (!v.empty() && v.front() == '*') {
    v.remove_prefix(1);
  } else if (!ReadDigits(&v, &t)) {
    return false;
  }
  if (!Trim(v).empty()) return false;
  // Positions count from 0, so a total may be one more than the largest position. Saturated
  // numbers from ReadDigits fail here.
  if (a > kHTTPLargestNumber || b > kHTTPLargestNumber || t > kHTTPLargestNumber + 1) return false;
  // The last byte must lie below a known total: 0-499/500 passes, 0-500/500 does not.
  if (t >= 0 && b >= t) return false;
  *first = a;
  *last = b;
  *total = t;
  return true;
}

int32_t HTTPParseChunkSize(const char* line, size_t length, int64_t* size) {
  string_view v = Trim(string_view(line, length));
  int64_t value = 0;
  size_t i = 0;
  while (i < v.size() && TextIsHexDigit(uint8_t(v[i]))) {
    // A size about to grow too large is pinned one above the limit; further digits keep it there,
    // and the check after the loop refuses it.
    value = value > (kHTTPLargestNumber >> 4) + 1 ? kHTTPLargestNumber + 1 : value * 16 + TextHexDigitValue(uint8_t(v[i]));
    ++i;
  }
  if (i == 0 || value > kHTTPLargestNumber) return kErrHTTPProtocol;
  v.remove_prefix(i);
  v = Trim(v);
  // An extension after a semicolon is ignored, so "1A;x=y" gives 26, while "1A x" is refused.
  if (!v.empty() && v.front() != ';') return kErrHTTPProtocol;
  *size = value;
  return 0;
}

bool HTTPParseLength(const char* text, size_t length, int64_t* out) {
  string_view v = Trim(string_view(text, length));
  int64_t n = 0;
  // The digits must fill the value apart from outer blanks: an empty value, "-5" and "12, 12" all
  // fail and leave *out alone.
  if (!ReadDigits(&v, &n) || !v.empty() || n > kHTTPLargestNumber) return false;
  *out = n;
  return true;
}
