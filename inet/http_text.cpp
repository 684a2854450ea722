/*
 * Handles the text side of HTTP, cookies and URLs: byte classes, formatting, number and date
 * conversion, header lexing, and taking URLs apart and joining them again. Nothing is remembered
 * between calls; a scan hands its position back through a cursor, an index or an end pointer, and
 * the next scan starts there. Dates travel as unsigned 32-bit seconds since 1904 and are computed
 * through day counts relative to 1970. URLResolve and URLSetFTPPassword each run URLParse and then
 * URLBuildFromParts, so a change to what the first decodes must be matched by what the second
 * encodes.
 */
#include "inet/http_text.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/text_encoding.h"
#include "core/url_text.h"

namespace {

// Loops test the index against this before they advance it, so an int16_t index stops at 32767 and
// never overflows to a negative subscript.
constexpr int16_t kIndexLimit = 32767;  // TextParseDecimalAt's index is 16-bit

// Both tables are indexed by kind - 1, so their order must stay that of the prefixes in
// URLGetSchemeKind, which numbers ftp 1, http 2, https 3 and rtsp 4.
const char* const kSchemeTexts[] = {"ftp", "http", "https", "rtsp"};
constexpr uint16_t kDefaultPorts[] = {21, 80, 443, 554};

bool IsKnownKind(int16_t kind) { return kind >= kURLKindFTP && kind <= kURLKindRTSP; }

// Building a string_view from a null pointer is undefined, so null becomes an empty view. Its
// data() is then null too, which is why URLBuildFromParts substitutes an empty string before
// encoding.
std::string_view View(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// Saturating accumulation of one decimal or hexadecimal digit.
template <class T>
T Accumulate(T value, unsigned base, unsigned digit) {
  constexpr T kMax = std::numeric_limits<T>::max();
  // The test is made before multiplying so that nothing wraps. For 32 bits and base 10, 429496729
  // followed by 5 gives 4294967295 exactly, while a following 6 exceeds the limit and saturates.
  // Once at the maximum the value stays there for further digits, so range checks on the result
  // still reject overlong numbers.
  if (value > (kMax - digit) / base) return kMax;
  return T(value * base + digit);
}

// ---------------------------------------------------------------------------
// The formatter: one writer that stops at its capacity.
// ---------------------------------------------------------------------------
class Writer {
 public:
  // One byte of the capacity is held back for the terminator. A capacity of 0 leaves no room even
  // for that, so such a writer starts out failed and touches no memory.
  Writer(char* out, size_t capacity)
      : out_(out), room_(capacity > 0 ? capacity - 1 : 0), terminated_(capacity > 0), ok_(capacity > 0) {}
  void Put(char c) {
    if (used_ < room_) {
      out_[used_++] = c;
    } else {
      // The byte is dropped but the failure sticks, so the caller gets a cut, still terminated
      // text together with a false result.
      ok_ = false;
    }
  }
  void Put(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(p[i]);
  }
  bool Finish() {
    // used_ never exceeds room_, which is capacity - 1, so the terminator lands inside the buffer
    // even when the text was cut.
    if (terminated_) out_[used_] = '\0';
    return ok_;
  }

 private:
  char* out_;
  size_t room_;
  bool terminated_;
  size_t used_ = 0;
  bool ok_;
};

void PutUnsigned(Writer& w, uint64_t v, unsigned base) {
  // Digits come out lowest first and are written back in reverse. The largest 64-bit value has 20
  // decimal digits, so 24 bytes suffice for the bases 10 and 16 used here; a much smaller base
  // would need a larger array.
  char digits[24];
  size_t n = 0;
  // The body runs once before the test so that zero prints as a single 0 instead of nothing.
  do {
    digits[n++] = TextHexDigit(uint8_t(v % base));
    v /= base;
  } while (v != 0);
  while (n > 0) w.Put(digits[--n]);
}

void PutSigned(Writer& w, int64_t v) {
  if (v < 0) {
    w.Put('-');
    // The negation is done in unsigned arithmetic because the most negative 64-bit value has no
    // positive signed counterpart.
    PutUnsigned(w, uint64_t(0) - uint64_t(v), 10);
  } else {
    PutUnsigned(w, uint64_t(v), 10);
  }
}

// Understands %%, %c, %d, %u, %x, %s, %ld, %lu, %lx and %.*s, without flags or field widths.
// Argument types must match the directives exactly. An unknown directive takes no argument, so one
// passed for it would be read by the next directive instead. The result is false for a null
// destination or a cut text.
bool Format(char* destination, size_t capacity, const char* format, va_list arguments) {
  if (destination == nullptr) return false;
  Writer w(destination, capacity);
  const char* f = format != nullptr ? format : "";
  while (*f != '\0') {
    if (*f != '%') {
      w.Put(*f++);
      continue;
    }
    const char d = f[1];
    if (d == '\0') {  // a lone '%' at the end
      w.Put('%');
      break;
    }
    f += 2;
    switch (d) {
      case '%':
        w.Put('%');
        break;
      case 'c':
        // A char passed through an ellipsis is promoted to int, so int is the type that must be
        // read here.
        w.Put(char(uint8_t(va_arg(arguments, int))));
        break;
      case 'd':
        PutSigned(w, va_arg(arguments, int));
        break;
      case 'u':
        PutUnsigned(w, va_arg(arguments, unsigned), 10);
        break;
      case 'x':
        // The prefix is part of the directive and the digits are lower case without padding: 255
        // prints as 0xff. A format that writes its own 0x would show it twice.
        w.Put("0x", 2);
        PutUnsigned(w, va_arg(arguments, unsigned), 16);
        break;
      case 's': {
        const char* s = va_arg(arguments, const char*);
        if (s != nullptr) w.Put(s, std::strlen(s));
        break;
      }
      case 'l': {
        const char e = *f;
        if (e == 'd' || e == 'u' || e == 'x') {
          ++f;
          if (e == 'd') PutSigned(w, va_arg(arguments, long));
          if (e == 'u') PutUnsigned(w, va_arg(arguments, unsigned long), 10);
          if (e == 'x') {
            w.Put("0x", 2);
            PutUnsigned(w, va_arg(arguments, unsigned long), 16);
          }
        } else {
          // An unsupported letter after %l is copied as written and consumes no argument. At the
          // end of the format f is left on the terminator, so the outer loop ends.
          w.Put("%l", 2);
          if (e != '\0') w.Put(*f++);
        }
        break;
      }
      case '.': {
        if (f[0] == '*' && f[1] == 's') {
          f += 2;
          // Count and pointer are both fetched before either is tested, so a null pointer or a
          // count of zero or less prints nothing yet leaves later arguments aligned.
          const int n = va_arg(arguments, int);
          const char* s = va_arg(arguments, const char*);
          // Exactly n bytes are copied with no search for a terminator, so the source may be an
          // unterminated slice but must have n readable bytes.
          if (s != nullptr && n > 0) w.Put(s, size_t(n));
        } else {
          w.Put("%.", 2);
          if (*f != '\0') w.Put(*f++);
        }
        break;
      }
      default:  // an unknown directive: one '%', the byte dropped
        w.Put('%');
        break;
    }
  }
  return w.Finish();
}

// ---------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------
constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Spelled for output by HTTPDateFormat; ParseMonth matches against the upper-case table instead,
// because it folds its input first.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
struct Zone {
  const char* name;  // three letters, a shorter name padded with a space
  // Local time minus GMT, so a parser subtracts it: 12:00 EST, at -5, is 17:00 GMT.
  int hours;
};
constexpr Zone kZones[] = {{"GMT", 0},  {"UT ", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                           {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Division in C++ rounds toward zero, so negative years are shifted first to make this a floor
  // and keep yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of the March-based year. January becomes month 10, and (153 * 10 + 2) / 5 gives 306 days
  // before January 1. Adding -3 to the unsigned month wraps around to the intended m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era is 4,
  // yoe 369 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of DaysFromCivil, built on the same March-based eras; the two must change together.
void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Removes the leap days gathered so far before dividing by 365. For doe 135080 this is (135080 -
  // 92 + 3 - 0) / 365, which gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the 153-day month formula: day 306 gives (1530 + 2) / 153 = 10, which is January, and
  // the day then works out as 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int(yy + (*m <= 2));
}

// Negative, since 1904 lies 24107 days before 1970: -2082844800. Subtracting it turns seconds
// since 1970 into seconds since 1904, and adding it goes back.
const int64_t kEpoch1904 = DaysFromCivil(1904, 1, 1) * 86400;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must already be 1 to 12, because it indexes the table directly. DateToSeconds1904
// checks it first, and ParseMonth can return nothing else.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The 32-bit count from 1904 runs out early in 2040. Later times stick at the maximum and earlier
// ones become 0, which HTTPDateParse also returns for a text it can't read.
uint32_t ClampSeconds(int64_t s) {
  if (s < 0) return 0;
  if (s > int64_t(UINT32_MAX)) return UINT32_MAX;
  return uint32_t(s);
}

// The month at text[*i] after blanks: up to three letters (1 when unknown).
int ParseMonth(const char* text, int16_t* i) {
  while (*i < kIndexLimit && TextIsBlank(uint8_t(text[*i]))) ++*i;
  char name[4] = {};
  // At most three letters are consumed. The rest of a month written in full, such as the ember of
  // November, is left for the next number scan, which skips anything that is not a digit.
  for (int k = 0; k < 3 && *i < kIndexLimit && TextIsAlpha(uint8_t(text[*i])); ++k, ++*i)
    name[k] = char(TextToUpper(uint8_t(text[*i])));
  for (int m = 0; m < 12; ++m)
    if (std::strcmp(name, kMonths[m]) == 0) return m + 1;
  // An unknown month counts as January instead of failing the date, and keeps the result valid for
  // DaysInMonth.
  return 1;
}

// The zone offset in minutes at text[*i] after blanks (GMT at the end).
int ParseZoneMinutes(const char* text, int16_t* i) {
  while (*i < kIndexLimit && TextIsBlank(uint8_t(text[*i]))) ++*i;
  // At the index limit the text is treated as ended, so no byte beyond it is read.
  const uint8_t c = *i < kIndexLimit ? uint8_t(text[*i]) : 0;
  if (c == 0) return 0;
  if (TextIsAlpha(c)) {
    // Filled with blanks so that a two-letter UT compares equal to its padded table entry. Names
    // missing from the table count as GMT.
    char name[4] = {' ', ' ', ' ', 0};
    for (int k = 0; k < 3 && *i < kIndexLimit && TextIsAlpha(uint8_t(text[*i])); ++k, ++*i)
      name[k] = char(TextToUpper(uint8_t(text[*i])));
    for (const Zone& z : kZones)
      if (std::strcmp(name, z.name) == 0) return z.hours * 60;
    return 0;
  }
  // Whatever non-letter stands here is passed over as the sign, but only '-' makes the offset
  // negative.
  ++*i;
  int digits[4] = {};
  for (int k = 0; k < 4; ++k) {
    const uint8_t b = *i < kIndexLimit ? uint8_t(text[*i]) : 0;
    // Fewer than four digits yields GMT instead of a partial offset. A terminator is no digit
    // either, so the loop can't step past it.
    if (!TextIsDigit(b)) return 0;
    digits[k] = b - '0';
    ++*i;
  }
  // Hours and minutes are separate digit pairs: -0530 becomes 5 * 60 + 30 = 330 and returns -330.
  const int minutes = (digits[0] * 10 + digits[1]) * 60 + digits[2] * 10 + digits[3];
  return c == '-' ? -minutes : minutes;
}

// Years 0 to 39 are taken as 2000 to 2039 and 40 to 99 as 1940 to 1999; 1994 stays as it is. The
// cap keeps a saturated number within int for the date arithmetic.
int TwoDigitYear(uint32_t y) {
  if (y < 40) return int(y) + 2000;
  if (y < 100) return int(y) + 1900;
  return int(std::min<uint32_t>(y, 99999));
}

// ---------------------------------------------------------------------------
// Quoted strings
// ---------------------------------------------------------------------------
// The end (after the closing quote) of the quoted string at p, or null.
const char* QuotedEnd(const char* p, const char* end) {
  if (p >= end || *p != '"') return nullptr;
  for (const char* q = p + 1; q < end; ++q) {
    // Control bytes other than tab, CR and LF, and DEL, make the whole string invalid; bytes from
    // 128 up are allowed.
    if (!HTTPIsTextChar(uint8_t(*q))) return nullptr;
    if (*q != '"') continue;
    // The byte after a quote decides whether the string ends here. The bound is tested first
    // because the quote may be the last byte of the range.
    if (q + 1 < end && q[1] == '"') {
      ++q;  // a doubled quote is one literal quote
      continue;
    }
    return q + 1;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------
// Every byte but the unreserved ones percent-encoded (user names and
// passwords are decoded text: nothing of them may pass as syntax).
std::string EncodeUserInfo(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const uint8_t b = uint8_t(c);
    // A percent sign is encoded like any other reserved byte, so the input must be decoded
    // already: an existing %40 would become %2540.
    if (TextIsAlnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // TextHexDigit gives lower case, so its result is raised to write a colon as %3A.
      out.push_back(char(TextToUpper(uint8_t(TextHexDigit(b >> 4)))));
      out.push_back(char(TextToUpper(uint8_t(TextHexDigit(b & 15)))));
    }
  }
  return out;
}

// A host may not decode to bytes that change where it ends or what it names.
bool HostByteRefused(uint8_t b) { return b < 0x20 || b == 0x7F || b == ' ' || b == '/' || b == '\\' || b == '@'; }

// URLParse calls this before it decodes the host, so an escaped byte is judged by its decoded
// value: a%2Fb is refused just like a slash. A '%' without two hexadecimal digits after it counts
// as a plain character.
bool HostTextAcceptable(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    uint8_t b = uint8_t(host[i]);
    if (b == '%' && i + 2 < host.size() && TextIsHexDigit(uint8_t(host[i + 1])) &&
        TextIsHexDigit(uint8_t(host[i + 2]))) {
      b = uint8_t(TextHexDigitValue(uint8_t(host[i + 1])) << 4 | TextHexDigitValue(uint8_t(host[i + 2])));
      // Together with the loop's own increment this passes all three bytes of the escape.
      i += 2;
    }
    if (HostByteRefused(b)) return false;
  }
  return true;
}

bool CopyOut(std::string_view s, char* buffer, size_t size) {
  if (buffer == nullptr) return true;
  // A text that does not fit together with its terminator is refused, never cut: 255 bytes fit in
  // a buffer of 256, but 256 do not. A null buffer means the caller does not want the part.
  if (s.size() >= size) return false;
  if (!s.empty()) std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  return true;
}

void ClearOut(char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

// The first ";type=" of a path (any case), or npos.
size_t TypeSuffix(std::string_view path) {
  static constexpr std::string_view kType = ";type=";
  // Written as a sum because path.size() - kType.size() would wrap for a short path. The npos
  // result is used directly as a length by URLParse, where it keeps the whole path.
  for (size_t i = 0; i + kType.size() <= path.size(); ++i)
    if (EqualCharsCI(path.data() + i, kType.data(), kType.size())) return i;
  return std::string_view::npos;
}

// Removes the last segment (after the last '/') of a path.
void DropLastSegment(std::string* path) {
  const size_t slash = path->rfind('/');
  // A path without a slash becomes empty; a/b.html becomes a/ with its slash kept, ready for a
  // reference to be appended.
  path->erase(slash == std::string::npos ? 0 : slash + 1);
}

// Removes the last directory of a path that ends in '/'; false when none.
bool DropLastDirectory(std::string* path) {
  if (path->empty()) return false;
  std::string_view dir(*path);
  // The trailing slash must be set aside first, or rfind would find it and remove nothing. a/b/
  // becomes a/, and a/ becomes empty and still counts as a removal.
  dir.remove_suffix(1);  // the trailing '/'
  if (dir.empty()) return false;  // "/" alone: no directory left
  const size_t slash = dir.rfind('/');
  path->erase(slash == std::string_view::npos ? 0 : slash + 1);
  return true;
}

LMSErr NewBlock(std::string_view s, char** out) { return NewCStringFromBytes(s.data(), uint32_t(s.size()), out); }

}  // namespace

// ---------------------------------------------------------------------------
// Schemes
// ---------------------------------------------------------------------------
uint16_t URLDefaultPort(int16_t kind) { return IsKnownKind(kind) ? kDefaultPorts[kind - 1] : 0; }
const char* URLSchemeText(int16_t kind) { return IsKnownKind(kind) ? kSchemeTexts[kind - 1] : nullptr; }

// ---------------------------------------------------------------------------
// Classes and casing
// ---------------------------------------------------------------------------
bool TextIsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool TextIsHexDigit(uint8_t c) { return TextIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool TextIsAlpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool TextIsAlnum(uint8_t c) { return TextIsAlpha(c) || TextIsDigit(c); }
bool TextIsBlank(uint8_t c) { return c == ' ' || c == '\t'; }
bool HTTPIsLWSChar(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Printable ASCII without blanks or the listed separators. The slash is among the separators,
// hence the slashAllowed option of the scanners.
bool HTTPIsTokenChar(uint8_t c) { return c >= 33 && c <= 126 && std::strchr("()<>@,;:\\/[]?={}\"", c) == nullptr; }
bool HTTPIsTextChar(uint8_t c) { return HTTPIsLWSChar(c) || (c >= 32 && c != 127); }
bool HTTPIsDateChar(uint8_t c) { return TextIsAlnum(c) || c == '-' || c == ' ' || c == ',' || c == ':'; }
bool URLIsSchemeChar(uint8_t c) { return TextIsAlnum(c) || c == '+' || c == '-' || c == '.'; }
// Folding covers ASCII letters only and does not depend on the locale, so bytes from 128 up pass
// through unchanged.
uint8_t TextToUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }
uint8_t TextToLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }
char TextHexDigit(uint8_t value) { return "0123456789abcdef"[value & 15]; }
uint8_t TextHexDigitValue(uint8_t c) { return HexDigitValue(char(c)); }

// ---------------------------------------------------------------------------
// Lengths, comparison and search
// ---------------------------------------------------------------------------
size_t TextStrnLen(size_t maximum, const char* text) {
  if (text == nullptr) return 0;
  // Looks at no more than maximum bytes, so an unterminated buffer is acceptable and gives maximum
  // itself. TextTrimHandle relies on that to detect a missing terminator.
  const void* nul = std::memchr(text, 0, maximum);
  return nul != nullptr ? size_t(static_cast<const char*>(nul) - text) : maximum;
}

int TextCompareNoCaseN(const char* a, const char* b, int n) {
  if (n < 1) return 0;
  const auto* x = reinterpret_cast<const uint8_t*>(a != nullptr ? a : "");
  const auto* y = reinterpret_cast<const uint8_t*>(b != nullptr ? b : "");
  for (int i = 0; i < n; ++i) {
    // The sign orders the texts by their lower-case bytes. An underscore (95) thus sorts before
    // every letter; folding to upper case would put it after them.
    const int d = int(TextToLower(x[i])) - int(TextToLower(y[i]));
    if (d != 0) return d;
    // Both bytes are zero here because they compared equal, so the loop must stop before it reads
    // past the terminators.
    if (x[i] == 0) return 0;
  }
  return 0;
}

int TextCompareNoCase(const char* a, const char* b) { return TextCompareNoCaseN(a, b, INT32_MAX); }

bool TextHasPrefix(const char* prefix, const char* text, bool caseSensitive) {
  if (prefix == nullptr || text == nullptr) return false;
  const size_t n = std::strlen(prefix);
  // Measuring at most n bytes avoids walking a long text and ensures that the comparison below
  // stays inside it. An empty prefix matches any text.
  if (TextStrnLen(n, text) < n) return false;
  return caseSensitive ? std::memcmp(prefix, text, n) == 0 : EqualCharsCI(prefix, text, n);
}

bool TextHasSuffix(const char* suffix, const char* text, bool caseSensitive) {
  if (suffix == nullptr || text == nullptr) return false;
  const size_t n = std::strlen(suffix), m = std::strlen(text);
  if (n > m) return false;
  return caseSensitive ? std::memcmp(suffix, text + m - n, n) == 0 : EqualCharsCI(suffix, text + m - n, n);
}

// Returns an index counted from text, not from start, or -1. With wholeWord a match may not touch
// a letter or digit on either side; the byte before start is examined, while end itself counts as
// a word boundary.
int32_t TextSearch(const char* pattern, const char* text, int32_t start, int32_t end, bool caseSensitive,
                   bool wholeWord) {
  const int32_t n = int32_t(std::min<size_t>(std::strlen(pattern != nullptr ? pattern : ""), INT32_MAX));
  // In an empty range only an empty pattern can be found, and it is found at start.
  if (start >= end) return n == 0 ? start : -1;
  if (text == nullptr || start < 0) return -1;
  auto same = [&](char a, char b) {
    return caseSensitive ? a == b : TextToUpper(uint8_t(a)) == TextToUpper(uint8_t(b));
  };
  int32_t i = start, j = 0;
  while (i < end) {
    // Tested before pattern[j] is read, so an empty or null pattern returns start without being
    // dereferenced.
    if (j == n) return i - n;
    if (j == 0 && wholeWord && i > 0 && TextIsAlnum(uint8_t(text[i - 1]))) {
      ++i;
      continue;
    }
    if (same(text[i], pattern[j])) {
      ++i;
      ++j;
      if (j == n && wholeWord && i < end && TextIsAlnum(uint8_t(text[i]))) {
        // i has moved j bytes from where the match began, so this resumes one byte after that
        // beginning.
        i = i + 1 - j;
        j = 0;
      }
    } else {
      // Falling back to one byte after the attempt's start keeps overlapping candidates: searching
      // aab in aaab fails at index 2 with j = 2, resumes at 1 and succeeds there.
      i = i + 1 - j;
      j = 0;
    }
  }
  // A match that ends exactly at end leaves the loop before the test at its top can see it.
  return j == n ? i - n : -1;
}

int32_t TextSearchCString(const char* pattern, const char* text, bool caseSensitive, bool wholeWord) {
  const size_t length = std::strlen(text != nullptr ? text : "");
  return TextSearch(pattern, text, 0, int32_t(std::min<size_t>(length, INT32_MAX)), caseSensitive, wholeWord);
}

const char* TextFindNoCase(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  return FindSubstringCI(text, StrLen(text), pattern, StrLen(pattern));
}

size_t TextCountChar(const char* text, char byte) {
  size_t n = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) n += *p == byte;
  return n;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
uint32_t TextParseDecimal(const char* cursor, const char* end, const char** after) {
  const char* p = cursor;
  uint32_t value = 0;
  if (p != nullptr && end != nullptr) {
    while (p < end && !TextIsDigit(uint8_t(*p))) ++p;
    while (p < end && TextIsDigit(uint8_t(*p))) value = Accumulate<uint32_t>(value, 10, unsigned(*p++ - '0'));
  }
  // Set even when there was no digit; the position is then the end and the value 0, the same value
  // a written zero gives. Signs are skipped like other non-digits.
  if (after != nullptr) *after = p;
  return value;
}

namespace {

uint32_t ParseAt(const char* text, int16_t* index, bool hex) {
  int16_t i = index != nullptr ? *index : 0;
  // A negative index is left unchanged and yields 0.
  if (text == nullptr || i < 0) return 0;
  auto isDigit = [hex](uint8_t c) { return hex ? TextIsHexDigit(c) : TextIsDigit(c); };
  while (i < kIndexLimit && text[i] != '\0' && !isDigit(uint8_t(text[i]))) ++i;
  uint32_t value = 0;
  while (i < kIndexLimit && isDigit(uint8_t(text[i]))) {
    value = Accumulate<uint32_t>(value, hex ? 16 : 10, TextHexDigitValue(uint8_t(text[i])));
    ++i;
  }
  // Stored just past the number, so repeated calls walk through a text: 08:49:37 gives 8, 49 and
  // 37.
  if (index != nullptr) *index = i;
  return value;
}

}  // namespace

uint32_t TextParseDecimalAt(const char* text, int16_t* index) { return ParseAt(text, index, false); }
uint32_t TextParseHexAt(const char* text, int16_t* index) { return ParseAt(text, index, true); }

bool TextAppendDecimal(char* text, int32_t number, uint32_t capacity) {
  return StrAppendDecimal(text, number, capacity);
}

// ---------------------------------------------------------------------------
// Formatting and encoding
// ---------------------------------------------------------------------------
void TextVFormat(char* destination, const char* format, va_list arguments) {
  // SIZE_MAX means no limit is enforced, so the destination must be large enough for the complete
  // text and its terminator.
  Format(destination, SIZE_MAX, format, arguments);
}

void TextFormat(char* destination, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Format(destination, SIZE_MAX, format, arguments);
  va_end(arguments);
}

bool TextVFormatBounded(char* destination, size_t capacity, const char* format, va_list arguments) {
  return Format(destination, capacity, format, arguments);
}

bool TextFormatBounded(char* destination, size_t capacity, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Held in a variable because va_end has to run before the function returns.
  const bool ok = Format(destination, capacity, format, arguments);
  va_end(arguments);
  return ok;
}

void TextBase64Encode(const void* source, uint32_t length, char* destination) {
  if (destination == nullptr) return;
  // Each started group of 3 bytes takes 4 characters, so 5 bytes need 8. The sum is done in 64
  // bits so that a length near the 32-bit limit does not wrap. The destination needs one byte more
  // for the terminator.
  const uint64_t need = (uint64_t(length) + 2) / 3 * 4;
  uint32_t capacity = uint32_t(std::min<uint64_t>(need, UINT32_MAX));
  // An empty source or a failed encoding sets the length to 0, so the destination still ends up as
  // a valid empty string.
  if (length == 0 || source == nullptr || LMSBase64Encode(source, length, destination, &capacity) != kErrNone)
    capacity = 0;
  destination[capacity] = '\0';
}

bool DateToSeconds1904(const HostDateRecord& date, uint32_t* outSeconds) {
  if (outSeconds != nullptr) *outSeconds = 0;
  // The month is tested before DaysInMonth uses it as an index, so the order of these conditions
  // matters. A second of 60 is let through for leap seconds and counted as 59 below. The weekday
  // is not examined.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > DaysInMonth(date.year, date.month) ||
      date.hour < 0 || date.hour > 23 || date.minute < 0 || date.minute > 59 || date.second < 0 ||
      date.second > 60)
    return false;
  const int64_t s = DaysFromCivil(date.year, unsigned(date.month), unsigned(date.day)) * 86400 +
                    int64_t(date.hour) * 3600 + date.minute * 60 + std::min<int16_t>(date.second, 59) - kEpoch1904;
  // Dates outside the 32-bit range fail here with *outSeconds left at 0, while HTTPDateParse
  // clamps them.
  if (s < 0 || s > int64_t(UINT32_MAX)) return false;
  if (outSeconds != nullptr) *outSeconds = uint32_t(s);
  return true;
}

void SecondsToDate1904(uint32_t seconds, HostDateRecord* outDate) {
  if (outDate == nullptr) return;
  const int64_t s = int64_t(seconds) + kEpoch1904;  // negative before 1970
  // Rounds down for times before 1970 so that the rest stays within 0 to 86399: -1 gives day -1
  // and rest 86399, which is 23:59:59.
  const int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  const int64_t rest = s - days * 86400;
  int y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  outDate->year = int16_t(y);
  outDate->month = int16_t(m);
  outDate->day = int16_t(d);
  outDate->hour = int16_t(rest / 3600);
  outDate->minute = int16_t(rest / 60 % 60);
  outDate->second = int16_t(rest % 60);
  // Weekdays run from 1 for Sunday to 7. The added 7 keeps the remainder positive for days before
  // 1970: day 0 gives 5, Thursday, and day -1 gives 4, Wednesday.
  outDate->weekday = int16_t((days % 7 + 7 + 4) % 7 + 1);  // 1970-01-01 was a Thursday
}

void HTTPDateFormat(uint32_t seconds, char* destination) {
  if (destination == nullptr) return;
  HostDateRecord d{};
  SecondsToDate1904(seconds, &d);
  // The text is always 29 characters, as in Sun, 06 Nov 1994 08:49:37 GMT, so the destination
  // needs 30 bytes. Format has no zero padding, so two-digit fields are written as separate
  // characters.
  TextFormatBounded(destination, 30, "%s, %c%c %s %d %c%c:%c%c:%c%c GMT", kWeekdays[d.weekday - 1],
                    '0' + d.day / 10, '0' + d.day % 10, kMonthNames[d.month - 1], int(d.year), '0' + d.hour / 10,
                    '0' + d.hour % 10, '0' + d.minute / 10, '0' + d.minute % 10, '0' + d.second / 10,
                    '0' + d.second % 10);
}

void TextGetGMTSeconds(uint32_t* outSeconds) {
  if (outSeconds == nullptr) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  *outSeconds = ClampSeconds(int64_t(now) - kEpoch1904);
}

// ---------------------------------------------------------------------------
// HTTP header lexing
// ---------------------------------------------------------------------------
void HTTPSkipLWS(const char** cursor, const char* end) {
  if (cursor == nullptr || *cursor == nullptr) return;
  while (*cursor < end && HTTPIsLWSChar(uint8_t(**cursor))) ++*cursor;
}

bool HTTPScanToken(const char* cursor, const char* end, const char** start, const char** tokenEnd,
                   bool slashAllowed) {
  // The cursor is a copy, so the caller's own position does not move. On success the outputs point
  // into the caller's text, with tokenEnd one past the last byte; on failure they are not written.
  if (cursor == nullptr || end == nullptr) return false;
  HTTPSkipLWS(&cursor, end);
  const char* p = cursor;
  while (p < end && (HTTPIsTokenChar(uint8_t(*p)) || (slashAllowed && *p == '/'))) ++p;
  if (p == cursor) return false;
  if (start != nullptr) *start = cursor;
  if (tokenEnd != nullptr) *tokenEnd = p;
  return true;
}

bool HTTPScanQuotedOrToken(const char* cursor, const char* end, const char** start, const char** tokenEnd,
                           bool slashAllowed) {
  if (cursor == nullptr || end == nullptr) return false;
  HTTPSkipLWS(&cursor, end);
  if (cursor < end && *cursor == '"') {
    // The range returned includes both quotes; HTTPUnquoteCopy removes them and joins doubled
    // ones. An unterminated string fails outright.
    const char* q = QuotedEnd(cursor, end);
    if (q == nullptr) return false;
    if (start != nullptr) *start = cursor;
    if (tokenEnd != nullptr) *tokenEnd = q;
    return true;
  }
  return HTTPScanToken(cursor, end, start, tokenEnd, slashAllowed);
}

bool HTTPScanDate(const char* cursor, const char* end, const char** start, const char** dateEnd) {
  if (cursor == nullptr || end == nullptr) return false;
  HTTPSkipLWS(&cursor, end);
  // Blanks belong to the date characters, so blanks after the date are included in the range. The
  // run stops at the first other byte, such as the semicolon before the next cookie attribute.
  const char* p = cursor;
  while (p < end && HTTPIsDateChar(uint8_t(*p))) ++p;
  if (p == cursor) return false;
  if (start != nullptr) *start = cursor;
  if (dateEnd != nullptr) *dateEnd = p;
  return true;
}

bool CookieScanAttribute(const char* cursor, const char* end, const char** nameStart, const char** nameEnd,
                         const char** valueStart, const char** valueEnd, bool bareNameAllowed) {
  const char* ns = nullptr;
  const char* ne = nullptr;
  if (!HTTPScanToken(cursor, end, &ns, &ne, false)) return false;
  if (nameStart != nullptr) *nameStart = ns;
  if (nameEnd != nullptr) *nameEnd = ne;
  const char* p = ne;
  HTTPSkipLWS(&p, end);
  if (p < end && *p == '=') {
    const size_t n = size_t(ne - ns);
    const char* vs = nullptr;
    const char* ve = nullptr;
    bool ok;
    // An expires date contains a comma and blanks without being quoted; the token scanner would
    // stop after the weekday.
    if (n == 7 && EqualCharsCI(ns, "expires", 7)) {
      ok = HTTPScanDate(p + 1, end, &vs, &ve);
    } else {
      // A path value needs the slash, which is otherwise no token character.
      ok = HTTPScanQuotedOrToken(p + 1, end, &vs, &ve, n == 4 && EqualCharsCI(ns, "path", 4));
    }
    // When the value can't be read the name outputs are already set, so only the return value
    // tells whether the attribute is usable.
    if (ok) {
      if (valueStart != nullptr) *valueStart = vs;
      if (valueEnd != nullptr) *valueEnd = ve;
    }
    return ok;
  }
  if (!bareNameAllowed) return false;
  // For a bare name such as Secure the end of the name serves as the place to continue from.
  // valueStart is not written, so a caller that must tell the two cases apart has to preset it.
  if (valueEnd != nullptr) *valueEnd = ne;
  return true;
}

void TextNextWord(const char** cursor, const char* end, char* word) {
  if (word != nullptr) word[0] = '\0';
  if (cursor == nullptr || *cursor == nullptr) return;
  const char* p = *cursor;
  while (p < end && !TextIsAlnum(uint8_t(*p))) ++p;
  size_t n = 0;
  // The word buffer must hold kTextWordSize bytes. A longer run is split, and its remaining bytes
  // come back as the next word.
  while (p < end && TextIsAlnum(uint8_t(*p)) && n < kTextWordSize - 1) {
    if (word != nullptr) word[n] = *p;
    ++n;
    ++p;
  }
  if (word != nullptr) word[n] = '\0';
  *cursor = p;
}

bool HTTPFindParameter(const char* text, const char* end, const char* name, const char* stop, char* value) {
  if (value != nullptr) value[0] = '\0';
  if (text == nullptr || end == nullptr || name == nullptr) return false;
  // strchr also finds the terminator of the stop string, so a zero byte has to be excluded
  // explicitly.
  auto isStop = [stop](char c) { return stop != nullptr && c != '\0' && std::strchr(stop, c) != nullptr; };
  // Where a value that starts at p ends: its closing quote (exclusive), or
  // a blank or stop byte; null when a quoted value runs to the end.
  auto valueEnd = [&](const char* p, bool* quoted) -> const char* {
    *quoted = p < end && *p == '"';
    if (*quoted) {
      const void* q = std::memchr(p + 1, '"', size_t(end - p - 1));
      return static_cast<const char*>(q);
    }
    while (p < end && !TextIsBlank(uint8_t(*p)) && !isStop(*p)) ++p;
    return p;
  };
  const char* p = text;
  // Names are compared with words of letters and digits, so a name with a hyphen, or one too long
  // for this buffer, can't be matched.
  char word[kTextWordSize];
  for (;;) {
    TextNextWord(&p, end, word);
    while (p < end && TextIsBlank(uint8_t(*p))) ++p;
    const bool equals = p < end && *p == '=';
    // At the end of the text the word is empty; without the second test an empty name would match
    // it.
    if (TextCompareNoCase(word, name) == 0 && word[0] != '\0') {
      // A parameter without '=' or with nothing after it still counts as found and leaves value
      // empty.
      if (equals && p + 1 < end) {
        const char* v = p + 1;
        while (v < end && TextIsBlank(uint8_t(*v))) ++v;
        bool quoted = false;
        const char* ve = valueEnd(v, &quoted);
        const char* from = quoted ? v + 1 : v;
        // A quoted value without its closing quote extends to the end of the text. Longer values
        // are cut to fit kHTTPParameterValueSize with the terminator.
        if (ve == nullptr) ve = end;
        const size_t n = std::min<size_t>(size_t(ve - from), kHTTPParameterValueSize - 1);
        if (value != nullptr) {
          std::memcpy(value, from, n);
          value[n] = '\0';
        }
      }
      return true;
    }
    if (p >= end) return false;
    if (equals) {
      // The value of another parameter is passed over as a unit so that its words are not taken
      // for names. In realm="a nonce=1", nonce=2 a search for nonce finds 2.
      const char* v = p + 1;
      while (v < end && TextIsBlank(uint8_t(*v))) ++v;
      bool quoted = false;
      const char* ve = valueEnd(v, &quoted);
      if (ve == nullptr || ve >= end) return false;
      // Stepping over the closing quote keeps it from being read as the start of something new.
      p = quoted ? ve + 1 : ve;
    }
  }
}

LMSErr HTTPUnquoteCopy(const char* text, bool useLength, size_t length, char** outText) {
  if (outText != nullptr) *outText = nullptr;
  if (text == nullptr || outText == nullptr) return kErrParam;
  const size_t n = useLength ? length : std::strlen(text);
  // NewBlock narrows the size to 32 bits, so a longer text has to be refused first.
  if (n >= UINT32_MAX) return kErrMemFull;
  std::string out;
  // Only a leading quote starts unquoting. Text after the closing quote is dropped, a missing
  // closing quote takes everything, and an unquoted text is copied unchanged.
  if (n > 0 && text[0] == '"') {
    for (size_t i = 1; i < n; ++i) {
      if (text[i] != '"') {
        out.push_back(text[i]);
        continue;
      }
      if (i + 1 < n && text[i + 1] == '"') {
        out.push_back('"');
        ++i;
        continue;
      }
      break;  // the closing quote
    }
  } else {
    out.assign(text, n);
  }
  return NewBlock(out, outText);
}

size_t HTTPUnquotedLength(const char* text) {
  if (text == nullptr) return 0;
  if (text[0] != '"') return std::strlen(text);
  size_t n = 0;
  // Counts what HTTPUnquoteCopy would produce from a terminated text, without its terminator:
  // "a""b" gives 3, since the extra step over a doubled quote is not counted.
  for (const char* p = text + 1; *p != '\0'; ++p, ++n) {
    if (*p != '"') continue;
    if (p[1] != '"') break;
    ++p;
  }
  return n;
}

uint32_t HTTPDateParse(const char* text) {
  if (text == nullptr) return 0;
  bool comma = false, dash = false;
  // The form is chosen from the first 20 bytes. That reaches the dashes of Wednesday, 06-Nov-94
  // but stops before a numeric zone such as -0500 after the time, which would otherwise look like
  // the dashed form.
  for (size_t i = 0; i < 20 && text[i] != '\0'; ++i) {
    if (text[i] == ',') comma = true;
    if (text[i] == '-' && comma) dash = true;
  }
  // One cursor is shared by all the field readers, so each branch must call them in the order in
  // which its form writes the fields.
  int16_t i = 0;
  uint32_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  int month = 1, zone = 0;
  auto skipOne = [&] {
    if (i < kIndexLimit && text[i] != '\0') ++i;
  };
  if (comma && !dash) {  // RFC 1123: Sun, 06 Nov 1994 08:49:37 GMT
    day = TextParseDecimalAt(text, &i);
    month = ParseMonth(text, &i);
    year = TextParseDecimalAt(text, &i);
    hour = TextParseDecimalAt(text, &i);
    minute = TextParseDecimalAt(text, &i);
    second = TextParseDecimalAt(text, &i);
    zone = ParseZoneMinutes(text, &i);
  } else if (comma) {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    day = TextParseDecimalAt(text, &i);
    // ParseMonth skips blanks only, so the dash after the day has to be passed here or the month
    // would read as unknown.
    skipOne();
    month = ParseMonth(text, &i);
    skipOne();
    year = TextParseDecimalAt(text, &i);
    hour = TextParseDecimalAt(text, &i);
    minute = TextParseDecimalAt(text, &i);
    second = TextParseDecimalAt(text, &i);
    zone = ParseZoneMinutes(text, &i);
  } else {  // asctime: Sun Nov  6 08:49:37 1994
    // Scanning starts behind a three-letter weekday, so there must be three bytes before the
    // terminator; a shorter text would put the index beyond it.
    if (TextStrnLen(3, text) < 3) return 0;
    i = 3;
    month = ParseMonth(text, &i);
    day = TextParseDecimalAt(text, &i);
    hour = TextParseDecimalAt(text, &i);
    minute = TextParseDecimalAt(text, &i);
    second = TextParseDecimalAt(text, &i);
    year = TextParseDecimalAt(text, &i);
  }
  const int y = TwoDigitYear(year);
  // Absent fields read as 0 and oversized ones are saturated, so a missing day and an absurd
  // number both end here with 0.
  if (day < 1 || day > uint32_t(DaysInMonth(y, month)) || hour > 23 || minute > 59 || second > 60) return 0;
  // The zone is subtracted to reach GMT: 08:00 -0500 has a zone of -300 minutes and becomes 13:00.
  const int64_t s = DaysFromCivil(y, unsigned(month), day) * 86400 + int64_t(hour) * 3600 + minute * 60 +
                    std::min<uint32_t>(second, 59) - kEpoch1904 - int64_t(zone) * 60;
  return ClampSeconds(s);
}

void TextCountEdgeBlanks(const char* text, size_t* leading, size_t* trailing) {
  size_t lead = 0, trail = 0;
  if (text != nullptr) {
    const size_t n = std::strlen(text);
    while (lead < n && TextIsBlank(uint8_t(text[lead]))) ++lead;
    while (trail < n - lead && TextIsBlank(uint8_t(text[n - 1 - trail]))) ++trail;
  }
  if (leading != nullptr) *leading = lead;
  if (trailing != nullptr) *trailing = trail;
}

// placeholder
LMSErr TextTrimHandle(Handle* outHandle, Handle handle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  if (handle == nullptr || *handle == nullptr) return kErrTextNotTerminated;
  const size_t size = HostHandleSize(handle);
  const size_t length = TextStrnLen(size, *handle);
  if (length >= size) return kErrTextNotTerminated;
  size_t lead = 0, trail = 0;
  TextCountEdgeBlanks(*handle, &lead, &trail);
  Handle copy = nullptr;
  if (LMSErr err = CloneHandle(handle, &copy); err != kErrNone) return err;
  const size_t removed = lead + trail;
  if (removed > 0) {
    char* p = *copy;
    const size_t kept = length - removed;
    std::memmove(p, p + lead, kept);
    p[kept] = '\0';
    // Bytes after the old terminator move up behind the new one.
    std::memmove(p + kept + 1, p + length + 1, size - length - 1);
    if (LMSErr err = HostResizeHandle(copy, size - removed); err != kErrNone) {
      HostFreeHandle(copy);
      return err;
    }
  }
  *outHandle = copy;
  return kErrNone;
}

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------
bool URLHasScheme(const char* text) {
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  if (n < 2) return false;
  size_t i = 0;
  while (i < n && URLIsSchemeChar(uint8_t(text[i]))) ++i;
  return i < n - 1 && text[i] == ':';
}

int16_t URLGetSchemeKind(const char* url) {
  if (!URLHasScheme(url)) return kURLKindNone;
  static constexpr const char* kPrefixes[] = {"ftp:", "http:", "https:", "rtsp:"};
  const uint32_t n = StrLen(url);
  for (int16_t k = 0; k < 4; ++k)
    if (HasPrefixCI(url, n, kPrefixes[k], StrLen(kPrefixes[k]))) return int16_t(k + 1);
  return kURLKindOther;
}

bool URLParse(const char* url, uint16_t* kind, char* host, size_t hostSize, uint16_t* port, char* user,
              size_t userSize, char* password, size_t passwordSize, char* path, size_t pathSize, char* fileName,
              size_t fileNameSize, bool* noPassword) {
  const int16_t k = URLGetSchemeKind(url);
  if (!IsKnownKind(k)) return false;
  if (kind != nullptr) {
    if (*kind == kURLAnyKind) {
      *kind = uint16_t(k);
    } else if (*kind != uint16_t(k)) {
      return false;
    }
  }
  ClearOut(host, hostSize);
  ClearOut(user, userSize);
  ClearOut(password, passwordSize);
  ClearOut(path, pathSize);
  ClearOut(fileName, fileNameSize);
  if (noPassword != nullptr) *noPassword = false;
  if (port != nullptr) *port = URLDefaultPort(k);

  const std::string_view whole(url);
  const char* afterScheme = SkipSchemeSeparator(url, uint32_t(std::min<size_t>(whole.size(), UINT32_MAX)));
  if (afterScheme == nullptr) return false;
  const std::string_view rest = whole.substr(size_t(afterScheme - url));
  const size_t authorityEnd = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);

  std::string_view hostPart = authority;
  std::string_view userText, passwordText;
  bool withoutPassword = false;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    if (colon != std::string_view::npos) {
      userText = info.substr(0, colon);
      passwordText = info.substr(colon + 1);
      withoutPassword = passwordText.empty();
    } else {
      userText = info;
      withoutPassword = true;
    }
    hostPart = authority.substr(at + 1);
  }

  std::string_view hostText = hostPart;
  uint16_t portValue = URLDefaultPort(k);
  const size_t colon = hostPart.find(':');
  if (colon != std::string_view::npos && colon + 1 < hostPart.size() && TextIsDigit(uint8_t(hostPart[colon + 1]))) {
    hostText = hostPart.substr(0, colon);
    uint32_t value = 0;
    for (const char c : hostPart.substr(colon + 1)) {
      if (!TextIsDigit(uint8_t(c))) return false;
      value = Accumulate<uint32_t>(value, 10, unsigned(c - '0'));
    }
    if (value < 1 || value > 65535) return false;
    portValue = uint16_t(value);
  }
  if (host != nullptr && hostText.empty()) return false;
  if (!HostTextAcceptable(hostText)) return false;

  std::string_view pathText = rest.substr(authorityEnd);
  if (k == kURLKindFTP && !pathText.empty()) pathText.remove_prefix(1);
  pathText = pathText.substr(0, TypeSuffix(pathText));

  std::string_view fileText;
  if (!pathText.empty() && fileName != nullptr) {
    const size_t cut = std::min(pathText.find_first_of(";?"), pathText.size());
    const size_t slash = pathText.substr(0, cut).rfind('/');
    const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    fileText = pathText.substr(from, cut - from);
  }
  std::string_view pathOut = pathText;
  if (k == kURLKindFTP && fileName != nullptr) {
    const size_t slash = pathText.rfind('/');
    pathOut = slash == std::string_view::npos ? std::string_view() : pathText.substr(0, slash + 1);
  }
  if (pathOut.empty() && k != kURLKindFTP && path != nullptr) pathOut = "/";

  if (!CopyOut(hostText, host, hostSize) || !CopyOut(userText, user, userSize) ||
      !CopyOut(passwordText, password, passwordSize) || !CopyOut(pathOut, path, pathSize) ||
      !CopyOut(fileText, fileName, fileNameSize))
    return false;
  URLPercentDecode(host);
  URLPercentDecode(user);
  URLPercentDecode(password);
  URLPercentDecode(fileName);
  if (k == kURLKindFTP) URLPercentDecode(path);
  if (port != nullptr) *port = portValue;
  if (noPassword != nullptr) *noPassword = withoutPassword;
  return true;
}

bool URLBuildFromParts(const char* user, int16_t kind, const char* password, const char* host, uint16_t port,
                       const char* path, char** outURL) {
  if (outURL == nullptr) return false;
  *outURL = nullptr;
  if (!IsKnownKind(kind)) return false;
  if (port == URLDefaultPort(kind)) port = 0;
  std::string_view userText = View(user);
  if (kind == kURLKindFTP && userText.size() == 9 && EqualCharsCI(userText.data(), "anonymous", 9)) userText = {};
  const std::string encodedUser = EncodeUserInfo(userText);
  const std::string encodedPassword = userText.empty() ? std::string() : EncodeUserInfo(View(password));

  std::string_view hostText = View(host);
  std::string_view pathText = View(path);
  if (!pathText.empty() && pathText.front() == '/') pathText.remove_prefix(1);
  char* encodedHost = nullptr;
  char* encodedPath = nullptr;
  const uint32_t pathOptions =
      kURLEncodeKeepEscapes | ((kind == kURLKindHTTP || kind == kURLKindHTTPS) ? kURLEncodeKeepHash : 0);
  if (hostText.size() >= UINT32_MAX || pathText.size() >= UINT32_MAX) return false;
  bool ok = URLEncode(hostText.data() != nullptr ? hostText.data() : "", uint32_t(hostText.size()),
                      kURLEncodeKeepEscapes, &encodedHost) == kErrNone &&
            URLEncode(pathText.data() != nullptr ? pathText.data() : "", uint32_t(pathText.size()), pathOptions,
                      &encodedPath) == kErrNone;
  if (ok) {
    const char* scheme = URLSchemeText(kind);
    *outURL = BuildURL(scheme, StrLen(scheme), encodedUser.data(), uint32_t(encodedUser.size()),
                       encodedPassword.data(), uint32_t(encodedPassword.size()), encodedHost, StrLen(encodedHost),
                       port, encodedPath, StrLen(encodedPath));
    ok = *outURL != nullptr;
  }
  LMSDisposePtr(encodedHost);
  LMSDisposePtr(encodedPath);
  return ok;
}

bool URLResolve(const char* base, const char* reference, char** outURL) {
  if (outURL == nullptr) return false;
  *outURL = nullptr;
  if (base == nullptr || reference == nullptr) return false;
  if (URLHasScheme(reference)) return NewBlock(reference, outURL) == kErrNone;
  uint16_t kind = kURLAnyKind;
  char host[256], user[256], password[256];
  uint16_t port = 0;
  const size_t pathSize = std::strlen(base) + std::strlen(reference) + 1;
  std::string path(pathSize, '\0');
  const bool parsed = URLParse(base, &kind, host, sizeof host, &port, user, sizeof user, password, sizeof password,
                               path.data(), pathSize, nullptr, 0, nullptr);
  bool ok = false;
  if (parsed) {
    path.resize(std::strlen(path.c_str()));
    std::string_view ref(reference);
    if (!ref.empty() && ref.front() == '/') {
      path.assign(ref);
    } else {
      DropLastSegment(&path);
      while (ref.substr(0, 2) == "./") ref.remove_prefix(2);
      while (ref.substr(0, 3) == "../" && DropLastDirectory(&path)) {
        ref.remove_prefix(3);
        while (ref.substr(0, 2) == "./") ref.remove_prefix(2);
      }
      path.append(ref);
    }
    ok = URLBuildFromParts(user, int16_t(kind), password, host, port, path.c_str(), outURL);
  }
  ZeroMem(password, sizeof password);
  return ok;
}

bool URLSetFTPPassword(const char* url, const char* password, char** outURL) {
  if (outURL == nullptr) return false;
  *outURL = nullptr;
  if (url == nullptr) return false;
  uint16_t kind = kURLKindFTP;
  char host[256], user[256];
  uint16_t port = 0;
  const size_t pathSize = std::strlen(url) + 1;
  std::string path(pathSize, '\0');
  if (!URLParse(url, &kind, host, sizeof host, &port, user, sizeof user, nullptr, 0, path.data(), pathSize, nullptr,
                0, nullptr))
    return false;
  return URLBuildFromParts(user, kURLKindFTP, password, host, port, path.c_str(), outURL);
}

void URLPercentDecode(char* text) { PercentDecode(text); }
