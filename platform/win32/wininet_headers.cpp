// Reply headers of internet request handles: the header lines of one reply
// head, kept as (name, value) pairs in arrival order and answered by
// HttpQueryInfoA occurrence by occurrence. A head is kept up to 64 KiB, so
// no reply can make a query buffer grow beyond that.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32/internal.h"
#include "platform/win32/wininet.h"

namespace lmswin {
namespace {

// Turns the raw text of a reply head into a list that can be queried header by header.
// LMSWin_NewReplyHeadRequest cuts the text to the limit below, parses it once and publishes the
// result as a handle; HttpQueryInfoA then maps its query number to a name and scans the list for
// the wanted occurrence. The list is complete before the handle exists and is only read
// afterwards, so queries take no lock.
constexpr size_t kMaxReplyHead = 64 * 1024;

struct RequestObject : KernelObject {
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first line is dropped unread as the status line, and a blank line ends the head, so body
// bytes behind it are ignored. A last line without a line feed still counts.
void ParseHead(std::string_view head, RequestObject* request) {
  bool statusLine = true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    if (line.empty()) break;
    // A line that opens with a blank continues the header before it, joined by one space: "A: x"
    // followed by "  y" gives "x y".
    if ((line.front() == ' ' || line.front() == '\t') && !request->headers.empty()) {
      std::string& value = request->headers.back().second;
      std::string_view more = Trim(line);
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    request->headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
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
    case HTTP_QUERY_SET_COOKIE: return "Set-Cookie";
    case HTTP_QUERY_AGE: return "Age";
    case HTTP_QUERY_CACHE_CONTROL: return "Cache-Control";
    default: return nullptr;
  }
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API HINTERNET LMSWin_NewReplyHeadRequest(const char* head, size_t length) {
  if (!head && length) return Fail(ERROR_INVALID_PARAMETER, HINTERNET{nullptr});
  auto request = std::make_shared<RequestObject>();
  ParseHead(std::string_view(head ? head : "", std::min(length, kMaxReplyHead)), request.get());
  return AddHandle(std::move(request));
}

LMSWIN_API BOOL HttpQueryInfoA(HINTERNET handle, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD* index) {
  auto request = FindHandleOf<RequestObject>(handle);
  if (!request) return Fail(ERROR_INVALID_HANDLE, FALSE);
  const char* name = QueryName(infoLevel);
  if (!name || !bufferLength) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const DWORD wanted = index ? *index : 0;
  std::vector<size_t> occurrences;
  for (size_t i = 0; i < request->headers.size(); ++i)
    if (EqualNoCase(request->headers[i].first, name)) occurrences.push_back(i);
  if (wanted >= occurrences.size()) return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
  const std::string& value = request->headers[occurrences[wanted]].second;
  // The extra byte is for the NUL: a 5-character value needs a 6-byte buffer, yet success reports
  // 5. A null buffer asks for the size, and *index stays as it was.
  if (!buffer || *bufferLength < value.size() + 1) {
    *bufferLength = DWORD(value.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  *bufferLength = DWORD(value.size());
  // With two matches, index 0 becomes 1 and then 12150; a further call fails because 12150 is not
  // below 2.
  if (index) *index = wanted + 1 < occurrences.size() ? wanted + 1 : DWORD(ERROR_HTTP_HEADER_NOT_FOUND);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LMSWIN_API BOOL InternetCloseHandle(HINTERNET handle) {
  if (!FindHandleOf<RequestObject>(handle) || !RemoveHandle(handle)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}
