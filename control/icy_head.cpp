/*
 * Splits a SHOUTcast reply into its head and its audio. IcyReadHead works on the text buffered
 * from the reply's start: it finds where the body begins, checks the status line and takes the
 * metadata interval from the headers. Given that interval, IcyMetaStripper_Init prepares a
 * stripper, and IcyMetaStripper_Strip then drops the metadata from one buffer after another. The
 * stripper's counters carry the position across calls, so buffers must come in stream order,
 * starting with the first body byte.
 */
#include "control/icy_head.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// The body start after a NUL that sits between line breaks, or null.
const char* FindNulEnd(const char* text, uint32_t length) {
  for (uint32_t i = 1; i + 1 < length; ++i) {
    if (text[i] != '\0' || !IsBreak(text[i - 1]) || !IsBreak(text[i + 1])) continue;
    uint32_t j = i + 1;
    // A CR LF after the NUL is one break: in CR LF NUL CR LF the NUL is at 2, j moves from 3 to 4
    // and the body starts at 5.
    if (text[j] == '\r' && j + 1 < length && text[j + 1] == '\n') ++j;
    return text + j + 1;
  }
  return nullptr;
}

// The value of a header line "name:value" (spaces after the colon
// allowed, the name in any case), or null.
const char* HeaderValue(const char* block, uint32_t length, const char* name, uint32_t* valueLength) {
  const size_t n = std::strlen(name);
  const char* end = block + length;
  for (const char* line = block; line < end;) {
    const char* stop = line;
    while (stop < end && !IsBreak(*stop) && *stop != '\0') ++stop;
    if (size_t(stop - line) > n && line[n] == ':' && strncasecmp(line, name, n) == 0) {
      *valueLength = uint32_t(stop - (line + n + 1));
      return line + n + 1;
    }
    line = stop + 1;
  }
  return nullptr;
}

// icy-metaint: digits only, with spaces around them.
void ReadInterval(const HTTPResponseHead& head, IcyHead* out) {
  if (head.headerBlockStart == nullptr) return;
  uint32_t n = 0;
  const char* v = HeaderValue(head.headerBlockStart, head.headerBlockLength, "icy-metaint", &n);
  if (v == nullptr) return;
  const char* end = v + n;
  while (v < end && (*v == ' ' || *v == '\t')) ++v;
  while (end > v && (end[-1] == ' ' || end[-1] == '\t')) --end;
  uint64_t value = 0;
  bool digits = v < end;
  for (; v < end && digits; ++v) {
    if (*v < '0' || *v > '9') digits = false;
    else value = value * 10 + uint64_t(*v - '0');
    // Checking after each digit ends the loop long before value could overflow.
    if (value > kIcyMaxMetaInterval) digits = false;
  }
  if (!digits || value == 0) {
    out->badInterval = 1;
    return;
  }
  out->metaInterval = uint32_t(value);
}

}  // namespace

bool IcyReadHead(const char* text, uint32_t length, IcyHead* out) {
  *out = IcyHead{};
  if (text == nullptr) return false;
  StatusLineInfo status{};
  const char* body = FindBodyStart(text, length, 0);
  if (body == nullptr) body = FindNulEnd(text, length);
  if (body != nullptr && ParseStatusLine(text, length, kTextLineAcceptCROrNul, &status) &&
      status.lineLength <= uint32_t(body - text)) {
    HTTPResponseHead& h = out->head;
    h.messageStart = text;
    h.headLength = uint32_t(body - text);
    h.statusLine = status;
    h.headerBlockStart = text + status.lineLength;
    h.headerBlockLength = h.headLength - status.lineLength;
    out->status = status.statusCode;
    ReadInterval(h, out);
    return true;
  }
  // Also reached when a body start was found but the status line does not parse. 4096 bytes still
  // wait for more; 4097 count as audio.
  if (length <= kIcyHeadScanLimit) return false;
  out->head.messageStart = text;
  out->head.headLength = 0;
  out->status = 200;
  return true;
}

void IcyMetaStripper_Init(IcyMetaStripper* s, uint32_t interval) { *s = IcyMetaStripper{interval, interval, 0}; }

size_t IcyMetaStripper_Strip(IcyMetaStripper* s, uint8_t* data, size_t length) {
  if (s->interval == 0) return length;
  size_t in = 0, out = 0;
  while (in < length) {
    if (s->metaLeft > 0) {
      const size_t skip = std::min<size_t>(s->metaLeft, length - in);
      in += skip;
      s->metaLeft -= uint32_t(skip);
      continue;
    }
    if (s->audioLeft == 0) {
      // A length byte of 3 drops 48 bytes; 0 drops none, and audio resumes at once because
      // audioLeft is reloaded here.
      s->metaLeft = uint32_t(data[in++]) * 16;
      s->audioLeft = s->interval;
      continue;
    }
    const size_t take = std::min<size_t>(s->audioLeft, length - in);
    // out never passes in, but the two ranges can overlap, hence memmove.
    std::memmove(data + out, data + in, take);
    in += take;
    out += take;
    s->audioLeft -= uint32_t(take);
  }
  return out;
}
