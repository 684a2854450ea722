/*
 * Turns the lines of a control connection into reply codes and texts, then picks numbers out of
 * those texts. FTPReply_Line strips the code, so the parsers see only what follows it and cannot
 * mistake the 227 for an address part.
 */
#include "inet/ftp_reply.h"

#include <cstring>


namespace {

constexpr int64_t kLargest = 0x7FFFFFFF;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number at text[*at] after skipping non-digits; false
// at the end. The value saturates just above kLargest.
bool NextNumber(const char* text, size_t length, size_t* at, int64_t* value) {
  while (*at < length && !IsDigit(text[*at])) ++*at;
  if (*at >= length) return false;
  int64_t v = 0;
  while (*at < length && IsDigit(text[*at])) {
    // Clamping before each multiplication keeps v within 64 bits however many digits follow.
    v = v > kLargest ? kLargest + 1 : v * 10 + (text[*at] - '0');
    ++*at;
  }
  *value = v;
  return true;
}

}  // namespace

void FTPReply_Reset(FTPReplyReader* r) { std::memset(r, 0, sizeof *r); }

int32_t FTPReply_Line(FTPReplyReader* r, char* line, size_t length, int16_t* code) {
  if (length < 3 || line[0] < '1' || line[0] > '5' || !IsDigit(line[1]) || !IsDigit(line[2])) return kFTPReplyMore;
  // A bare three-digit code counts as a final line with empty text.
  const char mark = length > 3 ? line[3] : ' ';
  if (mark == '-') {
    // Only the first dashed line sets the pending code; later ones inside the reply cannot change
    // it.
    if (!r->multiLine) {
      std::memcpy(r->pending, line, 3);
      r->multiLine = 1;
    }
    return kFTPReplyMore;
  }
  if (mark != ' ') return kFTPReplyMore;
  if (r->multiLine && std::memcmp(r->pending, line, 3) != 0) return kFTPReplyMore;
  *code = int16_t((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  // For "213 1024" the length is 8, so 4 characters move to the front and the line becomes "1024".
  const size_t text = length > 4 ? length - 4 : 0;
  std::memmove(line, line + (length - text), text);
  line[text] = 0;
  FTPReply_Reset(r);
  return kFTPReplyComplete;
}

bool FTPParsePassive(const char* text, uint16_t* port, uint32_t* address) {
  const size_t length = std::strlen(text);
  size_t at = 0;
  int64_t n[6];
  for (int64_t& v : n) {
    if (!NextNumber(text, length, &at, &v) || v > 255) return false;
  }
  // The port comes high byte first: 4 and 1 give 4 * 256 + 1 = 1025.
  const uint32_t p = uint32_t(n[4] * 256 + n[5]);
  if (p == 0) return false;
  *port = uint16_t(p);
  if (address) *address = uint32_t(n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3]);
  return true;
}

int64_t FTPParseSize(const char* text) {
  size_t at = 0;
  int64_t v = 0;
  if (!NextNumber(text, std::strlen(text), &at, &v) || v > kLargest) return -1;
  return v;
}

int64_t FTPParseSizeFromReply(const char* text) {
  const char* mark = std::strstr(text, " bytes");
  if (mark == nullptr) return -1;  // "(12k)" and the like are approximate
  const char* p = mark;
  int64_t value = 0, scale = 1;
  bool digit = false;
  // Reads the digits backwards with a growing scale: 2048 adds 8, 40, 0 and 2000.
  while (p > text && IsDigit(p[-1])) {
    --p;
    digit = true;
    if (scale > kLargest) return -1;
    value += (p[0] - '0') * scale;
    scale *= 10;
    if (value > kLargest) return -1;
  }
  return digit ? value : 0;
}
