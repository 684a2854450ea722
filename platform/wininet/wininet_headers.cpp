// Reply headers of internet request handles: the header lines of one reply
// head, kept as (name, value) pairs in arrival order and answered by
// HttpQueryInfoA occurrence by occurrence. A head is kept up to 64 KiB, so
// no reply can make a query buffer grow beyond that.
//
// The heads of transfers come from libcurl's own header parser; the small
// reader below serves only LMSWin_NewReplyHeadRequest, which hands a
// written head to code that reads reply headers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/wininet/wininet_internal.h"

namespace lmswin::inet {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the text after the first space: "HTTP/1.1 200 OK" takes the digits 2, 0, 0 and gives 200.
// At most three characters are read. A line without a space, or with a non-digit among those
// characters, gives 0, which AnswerQuery treats as no status.
long StatusOfLine(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Appends to out->headers without clearing them, so the caller passes a fresh ReplyHead. The first
// line is taken as the status line whatever it holds, and reading stops at the first empty line
// after it.
void ParseHead(std::string_view head, ReplyHead* out) {
  bool statusLine = true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    // Without a further newline, end is npos and the line has taken all the rest. The remainder
    // must then be set empty by hand, as npos + 1 wraps to 0 and would read the same line for
    // ever.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (statusLine) {
      statusLine = false;
      out->status = StatusOfLine(line);
      continue;
    }
    if (line.empty()) break;
    // A line that starts with a blank continues the value before it, joined by one space: "X-A:
    // one" followed by "  two" is kept as "one two".
    if ((line.front() == ' ' || line.front() == '\t') && !out->headers.empty()) {
      std::string& value = out->headers.back().second;
      std::string_view more = Trim(line);
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out->headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
}

const char* QueryName(DWORD query) {
  switch (query) {
    case HTTP_QUERY_CONTENT_TYPE: return "Content-Type";
    case HTTP_QUERY_CONTENT_LENGTH: return "Content-Length";
    case HTTP_QUERY_DATE: return "Date";
    case HTTP_QUERY_EXPIRES: return "Expires";
    case HTTP_QUERY_LAST_MODIFIED: return "Last-Modified";
    case HTTP_QUERY_PRAGMA: return "Pragma";
    case HTTP_QUERY_LOCATION: return "Location";
    case HTTP_QUERY_WWW_AUTHENTICATE: return "WWW-Authenticate";
    case HTTP_QUERY_PROXY_AUTHENTICATE: return "Proxy-Authenticate";
    case HTTP_QUERY_SET_COOKIE: return "Set-Cookie";
    case HTTP_QUERY_AGE: return "Age";
    case HTTP_QUERY_CACHE_CONTROL: return "Cache-Control";
    default: return nullptr;
  }
}

// On success *bufferLength becomes the text length without its terminator; when the buffer is null
// or too short it becomes the size needed with it. For "200" that is 3 and 4, so a caller can ask
// for the size first.
BOOL AnswerText(const std::string& value, void* buffer, DWORD* bufferLength) {
  if (!buffer || *bufferLength < value.size() + 1) {
    *bufferLength = DWORD(value.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  *bufferLength = DWORD(value.size());
  return TRUE;
}

}  // namespace

BOOL AnswerQuery(const ReplyHead& head, bool fromTransfer, DWORD infoLevel, void* buffer, DWORD* bufferLength,
                 DWORD* index) {
  if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const DWORD query = infoLevel & 0xFFFF;
  const bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
  if ((infoLevel & ~(0xFFFFu | HTTP_QUERY_FLAG_NUMBER)) != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // A null index asks for the first occurrence. *index is written after an answer has succeeded,
  // so a call that failed on a short buffer can be repeated with the same index.
  const DWORD wanted = index ? *index : 0;
  if (query == HTTP_QUERY_STATUS_CODE) {
    if (wanted != 0 || head.status <= 0) return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
    if (number) {
      if (!buffer || *bufferLength < sizeof(DWORD)) {
        *bufferLength = sizeof(DWORD);
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      }
      const DWORD status = DWORD(head.status);
      std::memcpy(buffer, &status, sizeof status);
      *bufferLength = sizeof status;
    } else if (!AnswerText(std::to_string(head.status), buffer, bufferLength)) {
      return FALSE;
    }
    // A head has one status, so the index is moved to a value that fails the wanted != 0 test on
    // the next call. That ends a caller's loop over occurrences.
    if (index) *index = DWORD(ERROR_HTTP_HEADER_NOT_FOUND);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (number) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (fromTransfer && query == HTTP_QUERY_CONTENT_LENGTH) {
    // The length the body is read by, not whatever the header said.
    if (wanted != 0 || !head.lengthKnown) return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
    if (!AnswerText(std::to_string(head.length), buffer, bufferLength)) return FALSE;
    if (index) *index = DWORD(ERROR_HTTP_HEADER_NOT_FOUND);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  const char* name = QueryName(query);
  if (!name) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::vector<size_t> occurrences;
  for (size_t i = 0; i < head.headers.size(); ++i)
    if (EqualNoCase(head.headers[i].first, name)) occurrences.push_back(i);
  if (wanted >= occurrences.size()) return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
  if (!AnswerText(head.headers[occurrences[wanted]].second, buffer, bufferLength)) return FALSE;
  // With two Set-Cookie lines, index 0 answers the first and becomes 1; index 1 answers the second
  // and becomes the not-found code, which is past the end of the list and makes the next call
  // fail.
  if (index) *index = wanted + 1 < occurrences.size() ? wanted + 1 : DWORD(ERROR_HTTP_HEADER_NOT_FOUND);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace lmswin::inet

using namespace lmswin;
using namespace lmswin::inet;

LMSWIN_API HINTERNET LMSWin_NewReplyHeadRequest(const char* head, size_t length) {
  if (!head && length) return Fail(ERROR_INVALID_PARAMETER, HINTERNET{nullptr});
  auto request = std::make_shared<RequestObject>();
  // The cap is applied before parsing, so a longer head is cut, perhaps in the middle of a line. A
  // null head of length 0 gives status 0 and no headers.
  ParseHead(std::string_view(head ? head : "", std::min<size_t>(length, LMSWIN_INTERNET_MAX_HEADER_BYTES)),
            &request->head);
  // Set without the lock because no other thread can reach the request until AddHandle publishes
  // it.
  request->headReady = true;
  return AddHandle(std::move(request));
}

LMSWIN_API BOOL HttpQueryInfoA(HINTERNET handle, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD* index) {
  auto request = FindHandleOf<RequestObject>(handle);
  if (!request) return Fail(ERROR_INVALID_HANDLE, FALSE);
  const bool fromTransfer = std::dynamic_pointer_cast<CurlRequest>(request) != nullptr;
  // Held until AnswerQuery has copied its answer out, since that function reads the head by
  // reference.
  std::lock_guard guard(request->lock);
  if (!request->headReady) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE, FALSE);
  return AnswerQuery(request->head, fromTransfer, infoLevel, buffer, bufferLength, index);
}
