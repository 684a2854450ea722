// The FTP get client: downloads one file of an ftp URL from a byte offset
// for the internet download scheduler. It logs in on a control connection
// (USER, PASS, TYPE I, CWD), asks for the size (SIZE), opens a passive
// data connection (PASV), asks to resume at the offset (REST) and retrieves
// the file (RETR), as a state machine that never blocks: each poll answers
// 1 (busy or data delivered), 0 (complete) or an error. A logged-in control
// connection stays for the next transfer with the same login for 60 s.
//
// Kept on purpose, differing from a plain reading of what this client is
// asked to do (see also ftp_reply.h for how replies are read):
//  - the data connection goes to the control connection's host at the
//    port the PASV answer names, never to the address it announces;
//  - the password of an anonymous login is the preference
//    kFTPAnonymousPasswordPref, "pkvw@" when it is not set;
//  - a user, password, folder or file name that would put a CR, LF or NUL
//    into a command is refused (-2148) and nothing is sent;
//  - a kept login is reused only with the same password too;
//  - a control connection that closes without an error during the login
//    answers -2147;
//  - a reply whose lines pass 64 KiB before it ends is refused (-2133);
//  - a stall of kFTPGetStallTicks without a reply line or a data byte
//    while a login or transfer runs ends it (-2149); the 60 s of a kept
//    login run on the host's tick clock;
//  - PASS is logged without its text.
#pragma once

#include <cstdint>

#include "core/logs.h"
#include "inet/ftp_reply.h"
#include "inet/tcp_conn.h"

constexpr int32_t kErrFTPUnexpected = -2133;
constexpr int32_t kErrFTPLoginTemporary = -2134;
constexpr int32_t kErrFTPNotLoggedIn = -2135;
constexpr int32_t kErrFTPClosed = -2147;
constexpr int32_t kErrFTPBadURL = -2148;
constexpr int32_t kErrFTPStalled = -2149;
constexpr int32_t kErrFTPImpossible = -32768;
constexpr uint32_t kFTPGetKeepTicks = 3600;   // 60 s
constexpr uint32_t kFTPGetStallTicks = 3600;  // 60 s
constexpr size_t kFTPGetNameSize = 256;
constexpr size_t kFTPGetFileNameSize = 100;
constexpr FourCC kFTPAnonymousPasswordPref = FCC("ftpa");
constexpr const char* kFTPDefaultAnonymousPassword = "pkvw@";

enum FTPGetConnectionState : int16_t {
  kFTPGetNone = 0,
  kFTPGetLogin = 1,
  kFTPGetTransfer = 2,
  kFTPGetLoggedIn = 3,  // idle, kept for reuse
};

struct FTPGetFileState {
  LMSLogRecord* log;
  int16_t state;  // FTPGetConnectionState
  char host[kFTPGetNameSize];
  uint16_t port;
  char user[kFTPGetNameSize];
  char password[kFTPGetNameSize];
  char* directory;  // "" when the file lies in the login folder
  char fileName[kFTPGetFileNameSize];
  int64_t requestedOffset;
  int64_t currentOffset;  // the file offset of the next byte the data connection brings
  int64_t fileSize;       // -1 unknown
  uint32_t completionTick;
  uint8_t noResume;  // the server refused REST
  LineReader control;
  TCPConn controlConnection;
  TCPConn data;
  char line[kLineReaderLineSize];  // the last reply's text
  int16_t replyCode;
  FTPReplyReader reply;
  uint32_t replyBytes;  // of the reply being read
  int16_t loginStep;
  int16_t transferStep;
  uint32_t progressTick;
  uint32_t pollTick;
};

int32_t FTPGetFileInit(LMSLogRecord* log, FTPGetFileState* s);
void FTPGetFileDispose(FTPGetFileState* s);
int32_t FTPGetFile(FTPGetFileState* s, const char* url, int64_t offset);
// *length: room in, bytes out; *offset: where those bytes lie; *fileSize:
// -1 or the size.
int32_t FTPGetFilePoll(FTPGetFileState* s, void* buffer, uint32_t* length, int64_t* offset, int64_t* fileSize);
int32_t FTPGetFileIdle(FTPGetFileState* s);
int32_t FTPGetFileStop(FTPGetFileState* s);
void FTPGetFileCloseAll(FTPGetFileState* s);
void FTPGetFilePump(FTPGetFileState* s);
bool FTPGetFileHoldsConnection(const FTPGetFileState* s);
