// The cookie component ('cook'/'http'): the library's cookie jar. An HTTP
// client asks it for the Cookie header of a URL before each request
// (CookieHGetCookie) and hands it each Set-Cookie header of a reply
// (CookieHSetCookie).
//
// Cookies without an expiry live in a process jar (the keyed value 'cook')
// until the process ends; cookies with one are kept in the stored jar (the
// preference 'clst', a 0600 file) until they expire. The preference 'acok'
// with its first byte 0 refuses cookies: the next call empties both jars.
// When the system offers its own cookie functions ("WININET.DLL"), the
// component uses those instead.
//
// Kept on purpose, differing from the letter of what this component is
// asked to do (the rules of RFC 6265 where the older rules were unsafe):
//  - the Cookie header is one line, the cookies joined by "; ";
//  - a Domain attribute that is a public suffix (the system's list) is
//    refused, and so is any Domain attribute for a host that is an IP
//    address (such cookies stay host-only); a leading dot is optional;
//  - a cookie's path matches at '/' boundaries; the default path is the
//    request path's folder, without its query;
//  - a Secure cookie is set only from, and sent only to, https URLs, and a
//    plain URL cannot replace one;
//  - a cookie whose name, value, domain, path or comment holds a control
//    byte (a tab aside) is dropped;
//  - a cookie replaces the one with the same name, domain and path in both
//    jars; one that has already expired (a past Expires, Max-Age 0 or less)
//    only removes, and a session cookie never reaches the stored jar;
//  - expiry dates past February 2040 are kept at the largest date;
//  - at most kCookieMaxPerDomain cookies per domain and kCookieMaxTotal in
//    each jar: a new cookie beyond a limit pushes out the one nearest to
//    its expiry (session cookies first); the header carries at most
//    kCookieMaxHeaderBytes of cookies, longest paths first;
//  - a damaged stored jar is read within its bounds: a record that does not
//    hold its four terminated texts is skipped.
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kCookieComponentType = FCC("cook");
constexpr FourCC kCookieComponentSubType = FCC("http");
constexpr int32_t kCookieVersion = 0x10009;
constexpr FourCC kCookieKindHTTP = FCC("http");
constexpr FourCC kCookieKindRTSP = FCC("rtsp");

enum : int16_t {
  kCookieGetCookieSelect = 0x1,
  kCookieSetCookieSelect = 0x2,
};

// The preference and keyed-value names.
constexpr FourCC kCookieStoredJarPref = FCC("clst");
constexpr FourCC kCookieAcceptPref = FCC("acok");
constexpr uint32_t kCookieProcessJarKey = FCC("cook");

constexpr ComponentResult kErrCookieRefused = -100001;
constexpr ComponentResult kErrCookieNoList = -2101;

constexpr uint32_t kCookieMaxPerDomain = 50;
constexpr uint32_t kCookieMaxTotal = 3000;
constexpr uint32_t kCookieMaxHeaderBytes = 8000;

extern "C" __attribute__((visibility("default"))) ComponentResult CookieComponentDispatch(ComponentParameters* params,
                                                                                         void* storage);

// Calling side. url: NUL-terminated; header: a handle resized to the
// complete "Cookie: ..." line with its CR LF (no NUL), or to 0 bytes.
ComponentResult CookieHGetCookie(ComponentInstance ci, const char* url, FourCC kind, Handle header);
// header: one "Set-Cookie:" line (a NUL is not needed).
ComponentResult CookieHSetCookie(ComponentInstance ci, const char* url, FourCC kind, Handle header);
