/*
 * Turns the caching headers of a WinINet reply into a dictionary of texts, and reads HTTP dates
 * into seconds from 2001-01-01 GMT. HTTPCopyCachingHeaders walks a fixed list of headers and has
 * HTTPQueryHeaderText gather each one's occurrences. Both date entry points measure the text with
 * a bound and leave the work to ParseFixedLayout, which checks each field before it stores a time.
 * The start of each year comes from a table built at compile time, so the code keeps no changing
 * state and its calls need no order.
 */
#include "inet/http_caching.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"
#include "inet/plinth_ref.h"

namespace {

constexpr int kFirstYear = 1901;
constexpr int kLastYear = 2098;
constexpr int64_t kDay = 86400;

constexpr bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Seconds from 2001-01-01 to 1 January of each year the parser accepts.
struct YearTable {
  double start[kLastYear - kFirstYear + 1];
};

constexpr YearTable MakeYearTable() {
  YearTable t{};
  int64_t seconds = 0;  // 2001-01-01
  // Walks back from 2001, taking off the length of the year before: 2000 first with 366 days, 1901
  // last. The sum is 36525 days, or -3155760000 seconds, which needs 64 bits.
  for (int year = 2001; year > kFirstYear; --year) seconds -= (IsLeap(year - 1) ? 366 : 365) * kDay;
  for (int year = kFirstYear; year <= kLastYear; ++year) {
    t.start[year - kFirstYear] = double(seconds);
    seconds += (IsLeap(year) ? 366 : 365) * kDay;
  }
  return t;
}

constexpr YearTable kYears = MakeYearTable();
static_assert(kYears.start[0] == -3155760000.0, "1901");
static_assert(kYears.start[2002 - kFirstYear] == 31536000.0, "2002");
static_assert(kYears.start[2001 - kFirstYear] == 0.0, "2001");

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kWeekdayKey[12] = {1, 4, 4, 0, 2, 5, 0, 3, 6, 1, 4, 6};
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int IndexOf(const char* text, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (std::memcmp(text, names[i], 3) == 0) return i;
  return -1;
}

bool Digits(const char* text, int count, int* out) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

bool ParseFixedLayout(const char* t, size_t length, double* outSeconds) {
  // The length test must come first: the layout is read by fixed positions up to index 28, so a
  // shorter text would be read past its end.
  if (length != 29 && length != 30) return false;
  if (t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' || t[22] != ':' ||
      t[25] != ' ' || std::memcmp(t + 26, "GMT", 3) != 0)
    return false;
  const int weekday = IndexOf(t, kWeekdays, 7);
  const int month = IndexOf(t + 8, kMonths, 12);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (weekday < 0 || month < 0 || !Digits(t + 5, 2, &day) || !Digits(t + 12, 4, &year) || !Digits(t + 17, 2, &hour) ||
      !Digits(t + 20, 2, &minute) || !Digits(t + 23, 2, &second))
    return false;
  // A second of 60 is refused, so a leap second does not parse.
  if (year < kFirstYear || year > kLastYear || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  const bool leap = IsLeap(year);
  const int daysInMonth = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
  if (day > daysInMonth) return false;
  // Within 1901-2098 every year divisible by 4 is a leap year.
  int key = kWeekdayKey[month] + (year - 1900) / 4 + year + day - 1901;
  // (year - 1900) / 4 already counts this year's leap day, which January and February come before.
  // 1 January 2000 gives 1 + 25 + 2000 + 1 - 1901 = 126, less 1 is 125, and 125 % 7 = 6, a
  // Saturday.
  if (year % 4 == 0 && month < 2) key -= 1;
  if (key % 7 != weekday) return false;
  // Whole days since 1 January. 6 November 1994 gives 5 + 304 = 309, and with 08:49:37 the result
  // is -194195423.
  int64_t days = day - 1;
  for (int m = 0; m < month; ++m) days += kMonthDays[m] + (m == 1 && leap ? 1 : 0);
  *outSeconds = kYears.start[year - kFirstYear] + double(days * kDay + hour * 3600 + minute * 60 + second);
  return true;
}

struct CachingHeader {
  const char* key;
  DWORD query;
};
constexpr CachingHeader kCachingHeaders[] = {
    {"Pragma", HTTP_QUERY_PRAGMA},   {"Cache-Control", HTTP_QUERY_CACHE_CONTROL},
    {"Expires", HTTP_QUERY_EXPIRES}, {"Last-Modified", HTTP_QUERY_LAST_MODIFIED},
    {"Date", HTTP_QUERY_DATE},       {"Age", HTTP_QUERY_AGE},
};

}  // namespace

double HTTPYearStart(int year) {
  // A year outside the table answers 0.0, the same value as 2001, so the caller has to check the
  // range itself.
  if (year < kFirstYear || year > kLastYear) return 0.0;
  return kYears.start[year - kFirstYear];
}

int32_t HTTPParseDate(const char* text, double* outSeconds) {
  if (text == nullptr || outSeconds == nullptr) return -1;
  // Counting stops at 31, one more than the longest length accepted, so an overlong text is
  // refused without a search for its end.
  return ParseFixedLayout(text, strnlen(text, 31), outSeconds) ? 0 : -1;
}

bool HTTPDateToAbsoluteTime(const char* text, uint32_t length, double* outSeconds) {
  if (text == nullptr || outSeconds == nullptr) return false;
  return ParseFixedLayout(text, strnlen(text, length < 31 ? length : 31), outSeconds);
}

PNMutableStringRef HTTPQueryHeaderText(HINTERNET request, DWORD query) {
  PNMutableStringRef text = HostPNStringCreateMutable(nullptr, 0);
  if (text == nullptr) return nullptr;
  DWORD capacity = 256;
  char* buffer = LMSNewPtr(capacity, 0, nullptr);
  DWORD index = 0;
  // HttpQueryInfoA moves index on to the next occurrence and sets it to
  // ERROR_HTTP_HEADER_NOT_FOUND after the last one, which ends the loop.
  while (buffer != nullptr && index != DWORD(ERROR_HTTP_HEADER_NOT_FOUND)) {
    DWORD size = capacity;
    if (HttpQueryInfoA(request, query, buffer, &size, &index)) {
      HostPNStringAppendCString(text, buffer, kPNStringEncodingASCII);
      if (index != DWORD(ERROR_HTTP_HEADER_NOT_FOUND)) HostPNStringAppendCString(text, ",", kPNStringEncodingASCII);
      continue;
    }
    // Another try is made just when the call asks for more room than it had; any other failure
    // ends the search with the text gathered so far. Without the size test the loop could repeat
    // at the same capacity.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= capacity) break;
    LMSDisposePtr(buffer);
    capacity = size;
    buffer = LMSNewPtr(capacity, 0, nullptr);
  }
  LMSDisposePtr(buffer);
  return text;
}

PNMutableDictionaryRef HTTPCopyCachingHeaders(HINTERNET request) {
  PNMutableDictionaryRef headers = PNNewMutableDictionary();
  if (headers == nullptr) return nullptr;
  for (const CachingHeader& header : kCachingHeaders) {
    PNMutableStringRef text = HTTPQueryHeaderText(request, header.query);
    // A string that could not be made leaves its key out, and the other headers are still
    // collected.
    if (text == nullptr) continue;
    HostPNDictionaryAddValue(headers, HostPNMakeConstantString(header.key), text);
    HostPNRelease(text);
  }
  return headers;
}
