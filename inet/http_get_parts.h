// The HTTP get client's parts that talk to others: texts it owns, the
// authentication and cookie components, and the request heads it sends.
// Internal to the client (http_get.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "inet/http_get.h"

namespace httpget {

// Results that never leave the poll.
constexpr int32_t kKeptConnectionClosed = -2000000000;
constexpr int32_t kAuthorizationRetry = -2000000001;
constexpr int32_t kDockyardWithoutLength = -2000000002;
constexpr int32_t kRedirect = -2132;
constexpr int32_t kBusy = 1;

// Texts owned by the state (LMSNewPtr blocks); secrets are wiped.
void FreeText(char** text);
void WipeText(char** text);
int32_t SetText(char** slot, const char* text, size_t length);
void CopyName(char* out, const char* text);
std::string Str(const char* text);
// A logged line, credentials and cookies left out.
void Log(HTTPGetFileState* s, const char* what, const char* text, size_t length);
int32_t LineError(int32_t err);
uint32_t Now();

// The components.
void CloseAuth(HTTPGetFileState* s, int record);
// The Cookie line for the current URL, asked anew.
void FetchCookie(HTTPGetFileState* s);
void GiveCookie(HTTPGetFileState* s, const char* line, size_t length);
void RecordChallenge(HTTPGetFileState* s, int record, const char* line);
// The end of a 401 or 407 head: the challenge answered (retry), or -5000,
// or the component's error.
int32_t AnswerChallenge(HTTPGetFileState* s, const char* method);

// The request.
int32_t RequestTarget(const HTTPGetFileState* s, std::string* out);
std::string HostHeader(const HTTPGetFileState* s);
std::string Credentials(const HTTPGetFileState* s);
// Sends a head (wiped afterwards); a send the network queued counts as sent.
int32_t SendHead(HTTPGetFileState* s, std::string& head);
int32_t SendGetRequest(HTTPGetFileState* s);

}  // namespace httpget
