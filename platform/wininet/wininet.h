// The Windows stand-in's internet calls: asynchronous URL reading with a
// status callback, reply-header queries, options, the credentials dialog
// and the connected state. Part of the Windows stand-in's shared object.
//
// Requests run on one worker thread per process over libcurl's multi
// interface; every status callback of a request runs on that thread, one
// at a time and in order. After InternetSetStatusCallback(request, NULL)
// or InternetCloseHandle(request) returns, no callback for that request is
// running or will run.
//
// What a request does, whatever it is asked:
// - http:// and https:// only, HTTP/1.1, a fresh connection that is never
//   reused, IPv4 addresses only;
// - redirects are followed (at most LMSWIN_INTERNET_MAX_REDIRECTS hops,
//   from https:// only to https://) and each hop is reported with status
//   110 and the new URL;
// - a proxy comes from the internet handle's settings (PRECONFIG: the
//   current user's Internet Settings in the registry), never from the
//   process environment;
// - user names and passwords are sent only after the server asked (Basic
//   or Digest, Digest preferred), only to the origin that asked, and
//   proxy credentials only to the proxy;
// - certificates are always verified: against the system's store, or,
//   when the stand-in root holds "wininet/trusted-ca.pem", against the
//   authorities in that file alone;
// - bytes are kept exactly as served (no content decoding);
// - one reply head is kept up to LMSWIN_INTERNET_MAX_HEADER_BYTES; a
//   longer one fails the request (12152).
#pragma once

#include <cstddef>
#include <cstdint>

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
// Handles, flags and status codes
typedef void* HINTERNET;
typedef uintptr_t DWORD_PTR;

// Limits every request keeps.
#define LMSWIN_INTERNET_MAX_REDIRECTS 10
#define LMSWIN_INTERNET_MAX_HEADER_BYTES (64u * 1024u)
// Defaults of the two time-outs (INTERNET_OPTION_CONNECT_TIMEOUT and
// INTERNET_OPTION_RECEIVE_TIMEOUT): a connection must be up within 30 s,
// and a transfer that receives no byte for 60 s fails with 12002.
#define LMSWIN_INTERNET_DEFAULT_CONNECT_TIMEOUT_MS 30000u
#define LMSWIN_INTERNET_DEFAULT_RECEIVE_TIMEOUT_MS 60000u

#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3

#define INTERNET_FLAG_ASYNC 0x10000000u
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100u

#define IRF_ASYNC 0x00000001u

#define INTERNET_STATUS_REQUEST_SENT 31
#define INTERNET_STATUS_CLOSING_CONNECTION 50
#define INTERNET_STATUS_CONNECTION_CLOSED 51
#define INTERNET_STATUS_HANDLE_CREATED 60
#define INTERNET_STATUS_REQUEST_COMPLETE 100
#define INTERNET_STATUS_REDIRECT 110

// status 60 and 100: the handle made (60, an open) or TRUE/FALSE (a read),
// and the error of a failed completion.
typedef struct {
  DWORD_PTR dwResult;
  DWORD dwError;
} INTERNET_ASYNC_RESULT;

// Called on the worker thread: status 60 and 100 with an
// INTERNET_ASYNC_RESULT, 31 with a DWORD (bytes sent), 110 with the new
// URL (NUL-terminated), 50 and 51 with nothing.
typedef void (*INTERNET_STATUS_CALLBACK)(HINTERNET handle, DWORD_PTR context, DWORD status, void* information,
                                         DWORD informationLength);
#define INTERNET_INVALID_STATUS_CALLBACK ((INTERNET_STATUS_CALLBACK)(intptr_t)-1)

typedef struct _INTERNET_BUFFERSA {
  DWORD dwStructSize;  // sizeof(INTERNET_BUFFERSA)
  struct _INTERNET_BUFFERSA* Next;
  const char* lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  void* lpvBuffer;
  DWORD dwBufferLength;  // in: the room; out: the bytes read
  DWORD dwBufferTotal;
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
} INTERNET_BUFFERSA;

// Options.
#define INTERNET_OPTION_CONNECT_TIMEOUT 2   // DWORD milliseconds
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6   // DWORD milliseconds without a byte
#define INTERNET_OPTION_USERNAME 28         // text
#define INTERNET_OPTION_PASSWORD 29         // text
#define INTERNET_OPTION_PROXY_USERNAME 43   // text
#define INTERNET_OPTION_PROXY_PASSWORD 44   // text
#define INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO 67

// Option 67: the socket of the request's connection (a WinSock stand-in
// socket that answers getsockname and getpeername with the addresses the
// connection had when the reply head arrived; valid until the request is
// closed; never closed by the caller).
typedef struct {
  DWORD_PTR Socket;
  DWORD SourcePort;
  DWORD DestPort;
  DWORD Flags;
} INTERNET_DIAGNOSTIC_SOCKET_INFO;

// Errors.
#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define ERROR_INTERNET_INCORRECT_PASSWORD 12014L
#define ERROR_INTERNET_OPERATION_CANCELLED 12017L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_FORCE_RETRY 12032L
#define ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR 12040L
#define ERROR_INTERNET_INVALID_CA 12045L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_HTTP_REDIRECT_FAILED 12156L
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157L
#define ERROR_CANCELLED 1223L

// ---------------------------------------------------------------------------
// Sessions and requests

// An internet handle. accessType PRECONFIG reads the proxy settings of the
// current user's Internet Settings (ProxyEnable, ProxyServer with its
// "http=" and "https=" parts or one bare "host:port", ProxyOverride) at
// this call; DIRECT uses none; PROXY uses proxyName the same way and
// proxyBypass as the override list. flags must hold INTERNET_FLAG_ASYNC.
// An agent with CR or LF fails with ERROR_INVALID_PARAMETER.
LMSWIN_API HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName, const char* proxyBypass,
                                   DWORD flags);
// The callback of an internet handle goes to every request opened from
// it; on a request it replaces that request's (null: no more callbacks).
// Answers the callback that was set.
LMSWIN_API INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback);
// Starts reading a URL. Answers NULL with ERROR_IO_PENDING: the request
// handle arrives with status 60, then 31 when the request went out and 100
// when the final reply head is in (or with the error, without 31 when no
// connection was made). A URL that is not http:// or https:// fails at
// once (12006), as does one that cannot be parsed (12005). headers (CR LF
// separated lines, length or -1 for NUL-terminated) are added to the
// request; INTERNET_FLAG_PRAGMA_NOCACHE adds "Pragma: no-cache".
LMSWIN_API HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers, DWORD headersLength,
                                      DWORD flags, DWORD_PTR context);
// Reads body bytes. Bytes waiting: up to dwBufferLength of them, TRUE. The
// body ended: TRUE with 0 bytes. The transfer failed: FALSE with its
// error. Otherwise FALSE with ERROR_IO_PENDING: the buffer and its
// dwBufferLength are filled before the completion (status 100) is
// reported. Statuses 50 and 51 come when the transfer ends, before its
// last completion.
LMSWIN_API BOOL InternetReadFileExA(HINTERNET request, INTERNET_BUFFERSA* buffers, DWORD flags, DWORD_PTR context);
// Options 2 and 6 (DWORD) on an internet handle; 28, 29, 43 and 44 (text,
// length without the NUL, or 0 for NUL-terminated) on either handle kind.
LMSWIN_API BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD bufferLength);
// Options 2, 6, 28, 29, 43 and 44 as set; 67 on a request with its reply
// head in. Text answers as HttpQueryInfoA does (ERROR_INSUFFICIENT_BUFFER
// and the size needed).
LMSWIN_API BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD* bufferLength);
// The credentials dialog of a request whose reply is a 401 (server) or 407
// (proxy): the credentials responder is asked; OK stores the user name and
// password on the request (options 28/29, or 43/44 for a proxy) and
// answers ERROR_INTERNET_FORCE_RETRY; cancel (or no responder) answers
// ERROR_CANCELLED. Credentials set on an internet handle after such a
// dialog are sent only to the origin that asked for them.
LMSWIN_API DWORD InternetErrorDlg(HWND owner, HINTERNET request, DWORD error, DWORD flags, void** data);

// The credentials responder: asked with whether a proxy asks, the host
// that asks, its challenge text (display only) and the attempt number
// (from 1 per internet handle); answers IDOK with the user name and
// password written (at most capacity - 1 characters each), or IDCANCEL.
typedef int (*LMSWinCredentialsResponder)(void* context, BOOL proxy, const char* host, const char* challenge,
                                          DWORD attempt, char* user, char* password, size_t capacity);
LMSWIN_API void LMSWin_SetCredentialsResponder(LMSWinCredentialsResponder responder, void* context);
// Dialogs asked for so far (all threads).
LMSWIN_API size_t LMSWin_CredentialsDialogCount(void);

// ---------------------------------------------------------------------------
// Reply headers
#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_DATE 9
#define HTTP_QUERY_EXPIRES 10
#define HTTP_QUERY_LAST_MODIFIED 11
#define HTTP_QUERY_PRAGMA 17
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_LOCATION 33
#define HTTP_QUERY_WWW_AUTHENTICATE 40
#define HTTP_QUERY_PROXY_AUTHENTICATE 41
#define HTTP_QUERY_SET_COOKIE 43
#define HTTP_QUERY_AGE 48
#define HTTP_QUERY_CACHE_CONTROL 49
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u

// The occurrence *index (from 0; null means 0) of the header the query
// names, as NUL-terminated text in buffer. On success *bufferLength is the
// text's length and *index names the next occurrence, or holds
// ERROR_HTTP_HEADER_NOT_FOUND after the last one. A buffer too small
// answers FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed
// (NUL included) in *bufferLength; a missing occurrence FALSE with
// ERROR_HTTP_HEADER_NOT_FOUND. HTTP_QUERY_STATUS_CODE with
// HTTP_QUERY_FLAG_NUMBER answers a DWORD. On a request of
// InternetOpenUrlA, HTTP_QUERY_CONTENT_LENGTH answers the length the body
// is read by (absent when the body has none, as beside chunked encoding),
// and every answer is ERROR_INTERNET_INCORRECT_HANDLE_STATE until the
// final reply head is in.
LMSWIN_API BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD* index);
// Closes a request (its transfer ends) or an internet handle.
LMSWIN_API BOOL InternetCloseHandle(HINTERNET handle);

// A request handle whose reply headers are those of the reply head given
// (status line, header lines, folded continuation lines; CRLF or LF line
// ends). At most the first 64 KiB of the head are kept. Closed with
// InternetCloseHandle.
LMSWIN_API HINTERNET LMSWin_NewReplyHeadRequest(const char* head, size_t length);

// Requests of InternetOpenUrlA not closed yet (all threads).
LMSWIN_API size_t LMSWin_OpenInternetRequestCount(void);
