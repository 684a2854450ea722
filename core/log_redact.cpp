/*
 * Copies text for logging with its secrets hidden, one line at a time. A line that opens with a
 * listed header name loses its value, as do the indented lines that continue it; in other lines
 * only passwords inside URLs are replaced. Line endings are carried over unchanged, so the line
 * structure survives. The buffer and log entry points both redact the whole text first and only
 * then truncate it or pass it on.
 */
#include "core/log_redact.h"

#include <array>
#include <cstring>

#include "core/logs.h"
#include "core/string_utils.h"

namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kHiddenPassword = "***";

struct SecretHeader {
  std::string_view name;
  bool keepsScheme;  // the first word of the value names a scheme, not a secret
};

constexpr std::array<SecretHeader, 5> kSecretHeaders{{
    {"authorization", true},
    {"proxy-authorization", true},
    {"cookie", false},
    {"set-cookie", false},
    {"x-sessioncookie", false},
}};

// The sizes must match first, because a single length is passed for both views.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualCharsCI(a.data(), b.data(), a.size());
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that end a URL inside running text.
bool EndsUrl(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

bool EndsAuthority(char c) { return EndsUrl(c) || c == '/' || c == '?' || c == '#'; }

// The secret header a line starts with, or null.
const SecretHeader* SecretHeaderOf(std::string_view line, size_t* colon) {
  const size_t at = line.find(':');
  if (at == std::string_view::npos) return nullptr;
  // Blanks before the colon are not part of the name, so "Cookie : a" still matches. The reported
  // colon stays an index into the whole line.
  size_t nameEnd = at;
  while (nameEnd > 0 && IsBlank(line[nameEnd - 1])) --nameEnd;
  const std::string_view name = line.substr(0, nameEnd);
  for (const SecretHeader& header : kSecretHeaders) {
    if (EqualsIgnoringAsciiCase(name, header.name)) {
      *colon = at;
      return &header;
    }
  }
  return nullptr;
}

// Appends the line with the password of every URL in it hidden.
void AppendWithUrlPasswordsHidden(std::string_view line, std::string& out) {
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t marker = line.find("://", search);
    if (marker == std::string_view::npos) break;
    const size_t start = marker + 3;
    size_t authorityEnd = start;
    while (authorityEnd < line.size() && !EndsAuthority(line[authorityEnd])) ++authorityEnd;
    size_t tokenEnd = authorityEnd;
    while (tokenEnd < line.size() && !EndsUrl(line[tokenEnd])) ++tokenEnd;
    // The user information ends at the last '@' of the authority. A
    // password holding an unescaped '/', '?' or '#' pushes the '@' further
    // on: then the last '@' of the whole URL counts, which at worst hides
    // more than needed.
    size_t atSign = line.substr(start, authorityEnd - start).rfind('@');
    if (atSign == std::string_view::npos) atSign = line.substr(start, tokenEnd - start).rfind('@');
    if (atSign != std::string_view::npos) {
      atSign += start;
      const size_t colon = line.substr(start, atSign - start).find(':');
      // User information without a colon, or with nothing after it, stays as it is.
      if (colon != std::string_view::npos && start + colon + 1 < atSign) {
        const size_t passwordStart = start + colon + 1;
        out.append(line.substr(copied, passwordStart - copied));
        out.append(kHiddenPassword);
        copied = atSign;
      }
    }
    // Resuming after the whole URL means a second "://" inside it is not examined separately. The
    // new position is always past the marker, so the loop ends.
    search = tokenEnd > start ? tokenEnd : start;
  }
  out.append(line.substr(copied));
}

// Appends the line of a secret header with its value replaced.
void AppendRedactedHeader(std::string_view line, size_t colon, const SecretHeader& header, std::string& out) {
  size_t valueStart = colon + 1;
  while (valueStart < line.size() && IsBlank(line[valueStart])) ++valueStart;
  if (valueStart == line.size()) {  // nothing to hide
    out.append(line);
    return;
  }
  size_t keepEnd = valueStart;
  if (header.keepsScheme) {
    size_t wordEnd = valueStart;
    while (wordEnd < line.size() && !IsBlank(line[wordEnd])) ++wordEnd;
    // A single word with nothing after it may itself be a token: hide it.
    size_t rest = wordEnd;
    while (rest < line.size() && IsBlank(line[rest])) ++rest;
    // "Authorization: Basic abc" keeps "Basic " and hides the rest; "Authorization: abc" keeps
    // only the name, colon and blank.
    if (rest < line.size()) keepEnd = rest;
  }
  out.append(line.substr(0, keepEnd));
  out.append(kRedacted);
}

}  // namespace

std::string LMSRedactForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inSecretHeader = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lineEnd = text.find('\n', pos);
    const size_t next = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    size_t contentEnd = lineEnd;
    // The '\r' goes to the ending, so it is neither redacted nor counted as content.
    if (contentEnd > pos && text[contentEnd - 1] == '\r') --contentEnd;
    const std::string_view line = text.substr(pos, contentEnd - pos);
    const std::string_view ending = text.substr(contentEnd, next - contentEnd);

    size_t colon = 0;
    // Tested before the header lookup, so a continuation line containing a colon is still hidden.
    // The flag stays set here, which covers further continuation lines.
    if (inSecretHeader && !line.empty() && IsBlank(line[0])) {
      size_t indent = 0;
      while (indent < line.size() && IsBlank(line[indent])) ++indent;
      out.append(line.substr(0, indent));
      if (indent < line.size()) out.append(kRedacted);
    } else if (const SecretHeader* header = SecretHeaderOf(line, &colon)) {
      AppendRedactedHeader(line, colon, *header, out);
      // Set even when the value is empty, since the value may follow on the next indented line.
      inSecretHeader = true;
    } else {
      AppendWithUrlPasswordsHidden(line, out);
      inSecretHeader = false;
    }
    out.append(ending);
    pos = next;
  }
  return out;
}

// Returns the full redacted length without the terminator, so a result of outSize or more means
// the text was cut. With 10 redacted bytes and outSize 8, 7 bytes and a null are written and 10 is
// returned. A null out or zero outSize only measures.
size_t LMSRedactForLogInto(const char* text, size_t length, char* out, size_t outSize) {
  const std::string redacted = LMSRedactForLog(text == nullptr ? std::string_view() : std::string_view(text, length));
  if (out != nullptr && outSize > 0) {
    const size_t n = redacted.size() < outSize ? redacted.size() : outSize - 1;
    std::memcpy(out, redacted.data(), n);
    out[n] = '\0';
  }
  return redacted.size();
}

LMSErr LMSLogRedactedBytes(LMSLogRecord* log, const char* text, size_t length, uint32_t flags) {
  if (log == nullptr) return kErrParam;
  const std::string redacted = LMSRedactForLog(text == nullptr ? std::string_view() : std::string_view(text, length));
  // Checked after redaction because the text can grow: "Cookie: a" goes from 9 to 18 bytes. The
  // cast below relies on this limit.
  if (redacted.size() > UINT32_MAX) return kErrParam;
  return LMSLogBytes(log, redacted.data(), static_cast<uint32_t>(redacted.size()), flags);
}
