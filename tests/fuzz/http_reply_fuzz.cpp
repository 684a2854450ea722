// libFuzzer target: the HTTP get client's reply reader over arbitrary
// reply heads. The input is cut into lines; the first is read as the
// status line, the others as headers (and, from the second byte's choice,
// as part headers), chunk sizes and ranges. Whatever the bytes, the record
// stays consistent: its texts are terminated inside their buffers, numbers
// stay within 31 bits, and the body it describes starts at a sane offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/http_reply.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line.substr(0, kHTTPReplyTextSize - 1));
      line.clear();
    } else {
      line.push_back(char(data[i]));
    }
  }
  if (!line.empty()) lines.push_back(line.substr(0, kHTTPReplyTextSize - 1));
  return lines;
}

void CheckRecord(const HTTPReplyHead& h) {
  Require(std::memchr(h.location, 0, sizeof h.location) != nullptr);
  Require(std::memchr(h.mime, 0, sizeof h.mime) != nullptr);
  Require(std::memchr(h.boundary, 0, sizeof h.boundary) != nullptr);
  Require(h.contentLength >= -1 && h.contentLength <= kHTTPLargestNumber);
  if (h.rangeReply) {
    Require(h.rangeFirst >= 0 && h.rangeFirst <= kHTTPLargestNumber);
    Require(h.rangeLast == -1 || h.rangeLast >= h.rangeFirst);
    Require(h.rangeTotal == -1 || h.rangeTotal > h.rangeLast);
  }
  const HTTPReplyBody b = HTTPReply_Body(&h);
  Require(b.rangeStart >= 0 && b.rangeStart <= kHTTPLargestNumber + h.requestOffset);
  Require(b.bodyLength >= -1);
  Require(b.fileSize >= -1 && b.fileSize <= kHTTPLargestNumber);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool head = data[0] & 1;
  const bool parts = data[0] & 2;
  const int64_t offset = data[1] * 1000;
  const std::vector<std::string> lines = Lines(data + 2, size - 2);
  HTTPReplyHead h;
  HTTPReply_Begin(&h, head, offset);
  bool first = true;
  for (const std::string& line : lines) {
    int64_t n = 0;
    if (HTTPParseChunkSize(line.data(), line.size(), &n) == 0) Require(n >= 0 && n <= kHTTPLargestNumber);
    int64_t a = 0, b = 0, t = 0;
    if (HTTPParseContentRange(line.data(), line.size(), &a, &b, &t)) Require(a >= 0 && (t == -1 || t > b));
    if (first) {
      first = false;
      if (HTTPReply_StatusLine(&h, line.data(), line.size()) == 0 && !h.statusLess)
        Require(h.status >= 100 && h.status <= 999 && h.version >= 0);
    } else if (parts) {
      HTTPReply_PartHeader(&h, line.data(), line.size());
    } else {
      HTTPHeaderAction action = kHTTPHeaderNoAction;
      int record = -1;
      HTTPReply_Header(&h, line.data(), line.size(), &action, &record);
      Require(record == kHTTPAuthServer || record == kHTTPAuthProxy);
    }
    CheckRecord(h);
  }
  return 0;
}
