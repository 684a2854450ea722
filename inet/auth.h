// The authentication component ('auth', subtypes 'http' and 'rtsp'): given a
// "WWW-Authenticate:" or "Proxy-Authenticate:" header of a 401 or 407 reply,
// it keeps the strongest challenge and answers with a complete Basic or
// Digest authorization line (or, for an FTP URL, the password), taking the
// credentials from the caller, from credentials set on the instance, from
// the process-wide credential cache, from the stored proxy credentials or
// from the password dialog.
//
// What callers rely on:
//  - Open the component for each use (HostOpenDefaultComponent) and close
//    it afterwards; what lasts between uses lives in the credential cache.
//  - Pass the host as the cache key: "host", or "host:port" when the port
//    is not the scheme's default (AuthHostKeyFromURL builds it), so another
//    service on the same host never receives these credentials.
//  - Pass a "Proxy-Authenticate:" line only for a 407 that came over the
//    connection to the configured proxy: a proxy challenge is answered with
//    the stored proxy credentials.
//  - The answer is one or more header lines, each ending in CR LF, and is a
//    secret: append it to the request as it is and never log it.
//  - With flag kAuthCredentialsFailed the cached credentials are dropped and
//    the user asked again, except when the new Digest challenge says
//    "stale=true": then only the nonce expired and the cached credentials
//    answer the new nonce without asking.
//
// Kept on purpose, differing from the letter of what this component is
// asked to do:
//  - a cache entry with the same key (host and realm; for FTP host and user)
//    replaces the older one instead of piling up behind it;
//  - credentials given with kAuthCredentialsGiven win over the cache;
//  - the Digest nonce count is kept per nonce in the cache (00000001,
//    00000002, ...), and the client nonce comes from the system's random
//    source (32 bits, 8 hexadecimal digits);
//  - the cache is only ever in memory; passwords are wiped from working
//    buffers and from cache entries before they are dropped;
//  - a null scheme-out, URI or method is allowed (an empty text).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kAuthComponentType = FCC("auth");
constexpr FourCC kAuthProtocolHTTP = FCC("http");
constexpr FourCC kAuthProtocolRTSP = FCC("rtsp");
constexpr int32_t kAuthVersion = 0x10009;

enum : int16_t {
  kAuthGetAuthenticationInfoSelect = 0x1,
  kAuthReplaceCredentialsSelect = 0x2,
};

// Flags of AuthHGetAuthenticationInfo.
enum : uint32_t {
  kAuthCredentialsFailed = 0x1,  // drop matching cache entries, then ask the user
  kAuthForget = 0x2,             // drop matching cache entries and stop (no header)
  kAuthRecordOnly = 0x4,         // only record the challenge (the stronger one stays)
  kAuthUseStored = 0x8,          // answer the stored challenge
  kAuthCredentialsGiven = 0x10,  // the challenge argument is "user:password"
};
// ReplaceCredentials flag: the replacement credentials win over the cache.
constexpr uint32_t kAuthReplacementFirst = 0x100;

// Results besides 0, -50 and -108.
constexpr LMSErr kErrAuthMayNotPrompt = -927;
constexpr LMSErr kErrAuthCancelled = -128;

// Dialog templates and their controls.
constexpr const char* kAuthUserPasswordDialog = "USERIDPASSWORDDIALOG";  // ^0 realm, ^1 host
constexpr const char* kAuthURLPasswordDialog = "URLPASSWORDDIALOG";      // ^0 user@host
enum : int {
  kAuthDialogUserItem = 1000,
  kAuthDialogPasswordItem = 1001,
  kAuthDialogPromptItem = 1002,
};
// The dialog's fields keep at most this many characters.
constexpr size_t kAuthDialogFieldLength = 199;

extern "C" __attribute__((visibility("default"))) ComponentResult AuthComponentDispatch(ComponentParameters* params,
                                                                                       void* storage);

// Calling side. host, uri and method are NUL-terminated (uri and method may
// be null); challenge is the header line, an FTP URL or, with
// kAuthCredentialsGiven, "user:password". schemeOut (may be null) receives
// 'unkn', 'basc', 'dgst' or 'ftp '; header (may be null) the answer.
ComponentResult AuthHGetAuthenticationInfo(ComponentInstance ci, const char* host, const char* uri,
                                           const char* method, const char* challenge, uint32_t flags,
                                           FourCC* schemeOut, Handle header);
ComponentResult AuthHReplaceCredentials(ComponentInstance ci, const char* user, const char* password,
                                        uint32_t flags);

// The cache key of a URL's server: its host, with ":port" when the port is
// not the scheme's default. 0; -50 for a URL that does not parse or a key
// that does not fit.
LMSErr AuthHostKeyFromURL(const char* url, char* out, size_t size);

// Forgets every cached credential (the whole process's cache).
void AuthClearCredentialCache();
