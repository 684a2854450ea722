// The caching headers of a reply and the HTTP date parser of the disk
// cache's freshness rules.
//
// Dates are foundation absolute times: seconds, as doubles, from
// 1 January 2001 00:00:00 GMT (negative before).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/wininet/wininet.h"

// Every occurrence of the header the query names, joined by single commas,
// as a new mutable foundation string (empty when the reply has none); null
// when the string cannot be made. Header texts with bytes ASCII cannot
// carry are left out.
PNMutableStringRef HTTPQueryHeaderText(HINTERNET request, DWORD query);

// A new dictionary (the caller releases it) that always holds the six keys
// "Pragma", "Cache-Control", "Expires", "Last-Modified", "Date" and "Age",
// each with the reply's header text (empty when absent); null when it
// cannot be made.
PNMutableDictionaryRef HTTPCopyCachingHeaders(HINTERNET request);

// Reads the one fixed layout "Sun, 06 Nov 1994 08:49:37 GMT" (29
// characters; a 30th is allowed and not examined), with the weekday, the
// day in its month (leap years included), the year 1901-2098 and the time
// of day checked. 0 and the time, or -1 with nothing stored.
int32_t HTTPParseDate(const char* text, double* outSeconds);
// The same over at most length bytes of the text (the text need not end
// in a NUL within them); true on success.
bool HTTPDateToAbsoluteTime(const char* text, uint32_t length, double* outSeconds);

// Seconds from 2001-01-01 to 1 January of the year (1901-2098).
double HTTPYearStart(int year);
