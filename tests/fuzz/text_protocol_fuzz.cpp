// libFuzzer target: the message-head, framing, header and token parsers
// over arbitrary bytes. Every parser must stay inside its range (the input
// is an exact-size heap copy with no NUL after it, so AddressSanitizer
// sees a read one byte past the end), what it reports must lie inside the
// range, a message cut at any byte frames the same as whole, and a header
// line written out reads back as written (or is refused when its name or
// value holds a line break).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/memory.h"
#include "core/text_buf.h"
#include "core/text_protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Range {
  const char* begin;
  const char* end;
  bool Holds(const char* p, uint32_t n) const { return p >= begin && p <= end && n <= uint32_t(end - p); }
};

// An exact-size heap copy; a NUL follows only when asked for.
std::unique_ptr<char[]> Copy(const uint8_t* data, size_t size, bool terminate) {
  std::unique_ptr<char[]> out(new char[size + (terminate || size == 0 ? 1 : 0)]);
  if (size) std::memcpy(out.get(), data, size);
  if (terminate) out[size] = '\0';
  return out;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool EqualIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto fa = char((a[i] >= 'A' && a[i] <= 'Z') ? a[i] + 32 : a[i]);
    const auto fb = char((b[i] >= 'A' && b[i] <= 'Z') ? b[i] + 32 : b[i]);
    if (fa != fb) return false;
  }
  return true;
}

void CheckLines(const Range& r) {
  const uint32_t n = uint32_t(r.end - r.begin);
  for (uint32_t flags : {0u, kTextLineTrimSpaces}) {
    const char* p = r.begin;
    for (int guard = 0; guard <= int(n); ++guard) {
      const char* lineEnd = nullptr;
      const char* line = NextTextLine(p, r.end, flags, &lineEnd);
      if (line == nullptr) break;
      Check(line >= p && lineEnd > line && lineEnd <= r.end);
      Check(std::memchr(line, '\n', size_t(lineEnd - line)) == nullptr);
      Check(std::memchr(line, '\r', size_t(lineEnd - line)) == nullptr);
      Check(std::memchr(line, '\0', size_t(lineEnd - line)) == nullptr);
      p = lineEnd;
    }
  }
  for (uint32_t flags : {0u, kTextLineAcceptCROrNul}) {
    const char* e = FindLineEnd(r.begin, n, flags);
    if (e != nullptr) Check(e >= r.begin && e <= r.end);
    if (flags == 0 && e != nullptr) Check(e > r.begin && e[-1] == '\n');
  }
}

void CheckHeader(const Range& r, const char* name) {
  const uint32_t n = uint32_t(r.end - r.begin);
  uint32_t valueLength = 7;
  const char* value = FindHeader(r.begin, n, name, &valueLength);
  uint32_t lineLength = 7;
  const char* line = FindHeaderLine(r.begin, n, name, &lineLength);
  Check((value == nullptr) == (line == nullptr));
  if (value == nullptr) {
    Check(valueLength == 0 && lineLength == 0);
  } else {
    const size_t nameLength = std::strlen(name);
    Check(r.Holds(value, valueLength) && r.Holds(line, lineLength));
    Check(line + nameLength + 2 == value && lineLength == valueLength + nameLength + 2);
    Check(EqualIgnoringCase(line, name, nameLength) && line[nameLength] == ':' && line[nameLength + 1] == ' ');
  }
  char* copy = nullptr;
  if (GetHeaderValueCopy(r.begin, n, name, &copy) == kErrNone) {
    Check(value != nullptr && copy != nullptr);
    Check(std::memcmp(copy, value, valueLength) == 0 && copy[valueLength] == '\0');
    LMSDisposePtr(copy);
  } else {
    Check(copy == nullptr);
  }
}

void CheckStatus(const Range& r) {
  const uint32_t n = uint32_t(r.end - r.begin);
  for (uint32_t flags : {0u, kTextLineAcceptCROrNul}) {
    StatusLineInfo s;
    if (ParseStatusLine(r.begin, n, flags, &s)) {
      Check(s.lineStart == r.begin && s.lineLength <= n);
      Check(s.statusCode >= 1 && s.statusCode <= 999);
      if (s.reasonStart) Check(r.Holds(s.reasonStart, s.reasonLength) && s.reasonStart + s.reasonLength <= r.begin + s.lineLength);
    }
    HTTPResponseHead h;
    if (ParseResponseHead(r.begin, n, flags, &h)) {
      Check(h.messageStart == r.begin && h.headLength <= n);
      Check(h.headerBlockStart == r.begin + h.statusLine.lineLength);
      Check(h.headerBlockStart + h.headerBlockLength == r.begin + h.headLength);
    }
  }
  const char* body = FindBodyStart(r.begin, n, 0);
  if (body) Check(body > r.begin && body <= r.end && body[-1] == '\n');
}

// CompleteMessageLength and the RTSP record on every prefix agree with
// the whole: nothing completes before the full message, and everything
// after gives the same length, head and CSeq.
void CheckFraming(const Range& r) {
  const uint32_t n = uint32_t(r.end - r.begin);
  uint32_t total = 0;
  LMSErr err = 1;
  const bool complete = CompleteMessageLength(r.begin, n, &total, &err);
  Check(err == kErrNone || err == kErrStreamBadData);
  if (err != kErrNone) Check(!complete);
  if (complete) Check(total <= n);
  uint64_t contentLength = 0;
  if (complete && GetContentLength(r.begin, uint32_t(FindBodyStart(r.begin, n, 0) - r.begin), &contentLength))
    Check(contentLength <= kTextMessageBodyLimit);

  RTSPMessageHead whole;
  ParseMessageStart(r.begin, n, &whole);
  Check(whole.messageStart == r.begin && whole.availableLength == n);
  if (whole.thirdTokenStart) Check(r.Holds(whole.thirdTokenStart, whole.thirdTokenLength));
  if (whole.headerBlockStart) Check(whole.headerBlockStart > r.begin && whole.headerBlockStart < r.end);
  if (whole.bodyStart) Check(whole.headerBlockStart && whole.bodyStart > whole.headerBlockStart && whole.bodyStart <= r.end);
  uint32_t recordTotal = 0;
  LMSErr recordErr = 1;
  const bool recordComplete = MessageRecordTotalLength(&whole, &recordTotal, &recordErr);
  if (recordComplete) Check(recordErr == kErrNone && recordTotal <= n);

  // Every cut of a short input, evenly spread cuts of a long one, and the
  // cuts on either side of the message end.
  const uint32_t step = n <= 256 ? 1 : n / 64;
  auto cut = [&](uint32_t k) {
    if (k > n) return;
    uint32_t t = 0;
    LMSErr e = 1;
    const bool c = CompleteMessageLength(r.begin, k, &t, &e);
    if (complete) {
      Check(c == (k >= total));
      if (c) Check(t == total && e == kErrNone);
    } else if (err == kErrNone) {
      Check(!c && e == kErrNone);
    }
    RTSPMessageHead part;
    ParseMessageStart(r.begin, k, &part);
    if (part.bodyStart) {
      Check(part.bodyStart == whole.bodyStart && part.cseq == whole.cseq);
      Check(part.statusCode == whole.statusCode);
    }
    uint32_t pt = 0;
    LMSErr pe = 1;
    const bool pc = MessageRecordTotalLength(&part, &pt, &pe);
    if (recordComplete) {
      Check(pc == (k >= recordTotal));
      if (pc) Check(pt == recordTotal);
    }
  };
  for (uint32_t k = 0; k <= n; k += step) cut(k);
  if (complete && total > 0) {
    cut(total - 1);
    cut(total);
  }
  if (recordComplete && recordTotal > 0) {
    cut(recordTotal - 1);
    cut(recordTotal);
  }
}

void CheckTokens(const Range& r, const char* terminated) {
  const uint32_t n = uint32_t(r.end - r.begin);
  const char* v = nullptr;
  uint32_t vn = 0;
  for (const char* name : {static_cast<const char*>(nullptr), "timeout", "port", "x"}) {
    if (FindParameter(r.begin, n, name, &v, &vn)) Check(r.Holds(v, vn));
    else Check(v == nullptr && vn == 0);
  }
  if (NextListToken(r.begin, n, &v, &vn)) {
    Check(r.Holds(v, vn) && vn > 0);
    Check(std::memchr(v, '\0', vn) == nullptr);
  }
  for (char separator : {';', ',', '&'}) {
    for (const char* name : {"a", "client_port", "url"}) {
      const bool found = FindTokenValue(r.begin, n, name, separator, &v, &vn);
      if (found) Check(r.Holds(v, vn));
      // The NUL-terminated form reads the text up to its first NUL and
      // copies what the ranged form finds there.
      const uint32_t textLength = uint32_t(std::strlen(terminated));
      const char* tv = nullptr;
      uint32_t tvn = 0;
      const bool inText = FindTokenValue(terminated, textLength, name, separator, &tv, &tvn);
      char* copy = nullptr;
      const bool copied = FindTokenValueCopy(terminated, name, separator, &copy);
      Check(copied == inText);
      if (copied) {
        Check(std::strlen(copy) == tvn && std::memcmp(copy, tv, tvn) == 0);
        LMSDisposePtr(copy);
      } else {
        Check(copy == nullptr);
      }
    }
  }
  char* session = nullptr;
  uint32_t timeout = 1;
  if (ParseSessionHeader(r.begin, n, &session, &timeout) == kErrNone) {
    Check(session != nullptr && std::strlen(session) <= n && timeout <= 32767u * 1000u);
    LMSDisposePtr(session);
  } else {
    Check(session == nullptr && timeout == 0);
  }
}

// The input as "name:value": written out, it reads back as written; a line
// break in either half is refused and leaves the buffer as it was.
void CheckWrite(const char* terminated) {
  const std::string text(terminated);
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string value = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  TextBuf buf;
  Check(TextBuf_InitText(0, &buf) == kErrNone);
  Check(TextBuf_AppendText(&buf, "X: y\r\n", 6) == kErrNone);
  const LMSErr err = WriteHeaderLine(&buf, name.c_str(), value.c_str());
  const bool refuse = name.empty() || HasLineBreak(name) || HasLineBreak(value);
  Check((err != kErrNone) == refuse);
  Check(TextBuf_Lock(&buf) == kErrNone);
  const std::string written(TextBuf_Data(&buf), TextBuf_TextLength(&buf));
  if (refuse) {
    Check(written == "X: y\r\n");
  } else {
    Check(written == "X: y\r\n" + name + ": " + value + "\r\n");
    uint32_t valueLength = 0;
    const char* found = FindHeader(written.data() + 6, uint32_t(written.size() - 6), name.c_str(), &valueLength);
    if (name.size() + 2 <= 255) {
      Check(found == written.data() + 6 + name.size() + 2);
      Check(valueLength == value.size());
    }
  }
  TextBuf_Unlock(&buf);
  TextBuf_Dispose(&buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  auto exact = Copy(data, size, false);
  auto terminated = Copy(data, size, true);
  const Range r{exact.get(), exact.get() + size};
  CheckLines(r);
  for (const char* name : {"Content-Length", "CSeq", "Session", "Transport", "c"}) CheckHeader(r, name);
  CheckStatus(r);
  CheckFraming(r);
  CheckTokens(r, terminated.get());
  CheckWrite(terminated.get());
  return 0;
}
