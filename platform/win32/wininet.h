// The Windows stand-in's internet-state call: whether the machine is online
// and how. The stand-in has no dial-up state: it answers from the machine's
// interfaces (one that is up and not a loopback: online over the LAN; none:
// offline, no flags), or what the test control below last set.
#pragma once

#include "platform/win32/win32.h"

#define INTERNET_CONNECTION_MODEM 0x01u
#define INTERNET_CONNECTION_LAN 0x02u
#define INTERNET_CONNECTION_PROXY 0x04u
#define INTERNET_CONNECTION_OFFLINE 0x20u
#define INTERNET_CONNECTION_CONFIGURED 0x40u

// TRUE when the machine is online; *outFlags (may be null) receives the
// INTERNET_CONNECTION_* flags of the connection. The reserved word must be 0
// (else FALSE with ERROR_INVALID_PARAMETER).
LMSWIN_API BOOL InternetGetConnectedState(DWORD* outFlags, DWORD reserved);

// Sets what InternetGetConnectedState answers from now on (all threads),
// until LMSWin_UseMachineConnectedState returns to the machine's answer.
LMSWIN_API void LMSWin_SetConnectedState(DWORD flags, BOOL online);
LMSWIN_API void LMSWin_UseMachineConnectedState();

// ---------------------------------------------------------------------------
// Request handles and reply headers
typedef void* HINTERNET;

#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_DATE 9
#define HTTP_QUERY_EXPIRES 10
#define HTTP_QUERY_LAST_MODIFIED 11
#define HTTP_QUERY_PRAGMA 17
#define HTTP_QUERY_LOCATION 33
#define HTTP_QUERY_SET_COOKIE 43
#define HTTP_QUERY_AGE 48
#define HTTP_QUERY_CACHE_CONTROL 49

#define ERROR_HTTP_HEADER_NOT_FOUND 12150L

// The occurrence *index (from 0; null means 0) of the header the query
// names, as NUL-terminated text in buffer. On success *bufferLength is the
// text's length and *index names the next occurrence, or holds
// ERROR_HTTP_HEADER_NOT_FOUND after the last one. A buffer too small
// answers FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed
// (NUL included) in *bufferLength; a missing occurrence FALSE with
// ERROR_HTTP_HEADER_NOT_FOUND. Query modifiers are not supported.
LMSWIN_API BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD* index);
LMSWIN_API BOOL InternetCloseHandle(HINTERNET handle);

// A request handle whose reply headers are those of the reply head given
// (status line, header lines, folded continuation lines; CRLF or LF line
// ends). At most the first 64 KiB of the head are kept. Closed with
// InternetCloseHandle.
LMSWIN_API HINTERNET LMSWin_NewReplyHeadRequest(const char* head, size_t length);
