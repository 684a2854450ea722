/*
 * Runs one FTP download as two resumable step machines, login and transfer, that share the control
 * connection and the reply buffer in FTPGetFileState. FTPGetFile checks the URL and fills in the
 * request, and the network steps then run from FTPGetFilePoll, or for the login alone from
 * FTPGetFileIdle. Each step sends a command or reads a reply, and leaves its number in loginStep
 * or transferStep so that the next call resumes there. The poll also maps received bytes to file
 * offsets. FTPGetFileInit must come first and FTPGetFileDispose last.
 */
#include "inet/ftp_get.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "core/url_text.h"
#include "inet/http_text.h"

namespace {

constexpr int32_t kBusy = 1;
constexpr int32_t kWait = kFTPReplyMore;  // no reply yet
// 600 ticks are 10 s, on the scale where 3600 are 60 s.
constexpr uint32_t kStallWatchGapTicks = 600;
// The most bytes of lines one reply may take (a multi-line reply that
// never ends is a fault, not a wait).
constexpr uint32_t kReplyLimit = 64 * 1024;

uint32_t Now() { return HostTicks(); }

// The format must take exactly one string. The text is redacted before it is formatted, and null
// logs as empty.
void Log(FTPGetFileState* s, const char* format, const char* text) {
  if (!s->log) return;
  const std::string safe = LMSRedactForLog(text ? text : "");
  LMSLogPrintf(s->log, kLMSLogLineEnd, format, safe.c_str());
}

void CopyName(char* out, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

// The first digit of a reply code decides most steps: 226 gives 2, 331 gives 3.
int Class(int16_t code) { return code / 100; }

// The anonymous login's password: the preference, or the default.
std::string AnonymousPassword() {
  char text[kFTPGetNameSize] = {};
  int32_t size = 0;
  if (ReadPreferenceRecord(kFTPAnonymousPasswordPref, text, sizeof text - 1, &size) && size > 0) {
    const size_t n = strnlen(text, std::min<size_t>(size_t(size), sizeof text - 1));
    // A preference holding a line break would end the PASS command early and start another, so the
    // default is used instead.
    if (n > 0 && !TextHasLineBreakOrNul(text, n)) return std::string(text, n);
  }
  return kFTPDefaultAnonymousPassword;
}

// ---- the control connection --------------------------------------------------------
int32_t ReadReply(FTPGetFileState* s) {
  // Sampled before the lines are read: a close noticed only during the loop must not hide lines
  // that are still buffered. With closed true, running out of lines really is the end.
  const bool closed = LineReader_IsClosed(&s->control);
  for (;;) {
    uint32_t length = 0;
    const int32_t r = LineReader_ReadLine(&s->control, s->line, &length);
    if (r == kLineReaderLineTooLong) return kErrFTPUnexpected;
    if (r == kLineReaderNoLine) {
      if (!closed) return kWait;
      const int32_t err = LineReader_Error(&s->control);
      return err && err != kTCPConnErrPeerClosed ? err : kErrFTPClosed;
    }
    if (r != 0) return r;
    s->progressTick = Now();
    // The 2 stands for the line end, so even a stream of empty lines reaches kReplyLimit.
    s->replyBytes += length + 2;
    if (FTPReply_Line(&s->reply, s->line, length, &s->replyCode) == kFTPReplyComplete) {
      s->replyBytes = 0;
      if (s->log) LMSLogPrintf(s->log, kLMSLogLineEnd, "FTPGetFile reply %d", s->replyCode);
      return 0;
    }
    if (s->replyBytes > kReplyLimit) return kErrFTPUnexpected;
  }
}

// Returns 0 once the line is sent or left pending; the reply is read by a later ReadReply. Set
// secret for a command whose text must stay out of the log.
int32_t SendCommand(FTPGetFileState* s, const std::string& command, bool secret = false) {
  if (secret) {
    Log(s, "FTPGetFile send %s", "PASS ****");
  } else {
    Log(s, "FTPGetFile send %s", command.c_str());
  }
  int32_t err = LineReader_SendLine(&s->control, command.c_str());
  if (err == kTCPConnErrNoRoom) err = 0;  // pending: it goes out first
  return err == kLineReaderLineTooLong ? kErrFTPUnexpected : err;
}

// The steps of a login and of a transfer answer: 1 busy, 0 done, < 0 error.
int32_t Login(FTPGetFileState* s) {
  // The steps run 0 to 5, then 6 to 9, and fall through while no waiting is needed. Step 6 (TYPE
  // I) lies below the shared reply case in the switch, so that step 5 can fall into it. Finishing
  // or failing puts loginStep back to 0.
  int32_t r = 0;
  switch (s->loginStep) {
    case 0:
      if ((r = LineReader_Open(&s->control, s->host, s->port))) return r;
      FTPReply_Reset(&s->reply);
      s->loginStep = 1;
      [[fallthrough]];
    case 1:
      if (LineReader_IsClosed(&s->control)) {
        const int32_t err = LineReader_Error(&s->control);
        return err && err != kTCPConnErrPeerClosed ? err : kErrFTPClosed;
      }
      if (!LineReader_IsConnected(&s->control)) return kBusy;
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) return r;
      // A 1xx greeting announces a delay. The step stays at 1, so the next call reads the
      // following reply.
      if (Class(s->replyCode) == 1) return kBusy;  // wait for the final greeting
      if (Class(s->replyCode) == 4) return kErrFTPLoginTemporary;
      if (Class(s->replyCode) != 2) return kErrFTPUnexpected;
      s->loginStep = 2;
      [[fallthrough]];
    case 2:
      if ((r = SendCommand(s, std::string("USER ") + (s->user[0] ? s->user : "anonymous")))) return r;
      s->loginStep = 3;
      [[fallthrough]];
    case 3:
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) return r;
      // A 2xx answer to USER means that no password is wanted, so PASS is skipped. The nested call
      // runs step 6, which ends in busy or an error and goes no deeper.
      if (Class(s->replyCode) == 2) {
        s->loginStep = 6;
        return Login(s);
      }
      if (s->replyCode == 530) return kErrFTPNotLoggedIn;
      if (Class(s->replyCode) == 4) return kErrFTPLoginTemporary;
      if (Class(s->replyCode) != 3) return kErrFTPUnexpected;
      s->loginStep = 4;
      [[fallthrough]];
    case 4: {
      // The anonymous password is used only when both user and password are empty. A named user
      // without a password sends an empty PASS.
      std::string pass = std::string("PASS ") + (s->user[0] || s->password[0] ? s->password : AnonymousPassword());
      r = SendCommand(s, pass, true);
      // This string holds the password in clear, so it is overwritten before any return.
      ZeroMem(pass.data(), uint32_t(pass.size()));
      if (r) return r;
      s->loginStep = 5;
      [[fallthrough]];
    }
    // The replies to PASS (5), TYPE I (7) and CWD (9) are judged alike; loginStep then tells which
    // command was answered and what follows.
    case 5:
    case 7:
    case 9:
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) return r;
      if (s->replyCode == 530) return kErrFTPNotLoggedIn;
      if (Class(s->replyCode) == 4) return kErrFTPLoginTemporary;
      if (Class(s->replyCode) != 2) return kErrFTPUnexpected;
      if (s->loginStep == 9) {
        s->loginStep = 0;
        return 0;
      }
      if (s->loginStep == 7) {
        s->loginStep = 8;
        return Login(s);
      }
      s->loginStep = 6;
      [[fallthrough]];
    case 6:
      if ((r = SendCommand(s, "TYPE I"))) return r;
      s->loginStep = 7;
      return kBusy;
    case 8:
      // Without a folder the login ends here and the session stays in the login folder.
      if (!s->directory || !s->directory[0]) {
        s->loginStep = 0;
        return 0;
      }
      if ((r = SendCommand(s, std::string("CWD ") + s->directory))) return r;
      s->loginStep = 9;
      return kBusy;
    default: return kErrFTPImpossible;
  }
}

// Rewinds the step after an error, so that a new attempt starts by opening the connection.
int32_t LoginStep(FTPGetFileState* s) {
  const int32_t r = Login(s);
  if (r < 0) s->loginStep = 0;
  return r;
}

void CloseData(FTPGetFileState* s) { TCPConn_Close(&s->data); }

int32_t Transfer(FTPGetFileState* s, char* buffer, uint32_t* length) {
  // Keeps the caller's room, because *length is zeroed at once and every return without data must
  // report 0 bytes.
  const uint32_t room = *length;
  *length = 0;
  int32_t r = 0;
  switch (s->transferStep) {
    case 0:
      if ((r = SendCommand(s, std::string("SIZE ") + s->fileName))) return r;
      s->transferStep = 1;
      [[fallthrough]];
    case 1:
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) return r;
      // A refused SIZE is no error: fileSize stays -1 and step 7 tries the text of the RETR reply
      // instead.
      if (Class(s->replyCode) == 2) s->fileSize = FTPParseSize(s->line);
      s->transferStep = 2;
      [[fallthrough]];
    case 2:
      if ((r = SendCommand(s, "PASV"))) return r;
      s->transferStep = 3;
      [[fallthrough]];
    case 3: {
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) return r;
      uint16_t dataPort = 0;
      uint32_t announced = 0;
      if (Class(s->replyCode) != 2 || !FTPParsePassive(s->line, &dataPort, &announced)) return kErrFTPUnexpected;
      // The data connection goes where the control connection goes.
      char announcedText[kIPv4TextSize];
      FormatIPv4(announced, 0, announcedText);
      // A differing address is only logged; the connection below uses s->host in either case.
      if (std::strcmp(announcedText, s->host) != 0) Log(s, "FTPGetFile passive address %s not used", announcedText);
      if ((r = TCPConn_Open(&s->data, s->host, dataPort))) return r;
      s->transferStep = 4;
      [[fallthrough]];
    }
    case 4:
      // Without a resume the REST step is skipped. The nested call takes its room from *length,
      // which was zeroed above, so it has to be restored first or nothing could be received.
      if (s->requestedOffset == 0 || s->noResume) {
        s->currentOffset = 0;
        s->transferStep = 6;
      } else {
        if ((r = SendCommand(s, "REST " + std::to_string(s->requestedOffset)))) return r;
        s->transferStep = 5;
      }
      if (s->transferStep == 6) {
        *length = room;
        return Transfer(s, buffer, length);
      }
      [[fallthrough]];
    case 5:
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) {
        CloseData(s);
        return r;
      }
      // When REST is accepted, currentOffset keeps the requested offset that FTPGetFile stored,
      // and the first byte received lies there.
      if (Class(s->replyCode) != 2 && Class(s->replyCode) != 3) {
        // Retrieved from the start; the poll drops what lies before the offset.
        s->noResume = 1;
        s->currentOffset = 0;
      }
      s->transferStep = 6;
      [[fallthrough]];
    case 6:
      if ((r = SendCommand(s, std::string("RETR ") + s->fileName))) return r;
      s->transferStep = 7;
      [[fallthrough]];
    case 7:
      TCPConn_IsClosed(&s->data);
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) {
        CloseData(s);
        return r;
      }
      if (Class(s->replyCode) != 1) {
        CloseData(s);
        return kErrFTPUnexpected;
      }
      if (s->fileSize < 0) s->fileSize = FTPParseSizeFromReply(s->line);
      s->transferStep = 8;
      [[fallthrough]];
    case 8: {
      // Read before the receive, for the same reason as in ReadReply: bytes that came in ahead of
      // the close must be delivered first. Only an empty receive after a known close ends the
      // data.
      const bool closed = TCPConn_IsClosed(&s->data);
      uint32_t got = room;
      if ((r = TCPConn_Receive(&s->data, buffer, &got))) return r;
      if (got) {
        s->progressTick = Now();
        *length = got;
        return kBusy;
      }
      if (!closed) return kBusy;
      CloseData(s);
      s->transferStep = 9;
      [[fallthrough]];
    }
    case 9:
      // The end of the data alone does not prove success. The server's 2xx reply must follow, and
      // it also leaves the control connection ready for another SIZE.
      if ((r = ReadReply(s)) == kWait) return kBusy;
      if (r) return r;
      if (Class(s->replyCode) != 2) return kErrFTPUnexpected;
      s->transferStep = 0;
      return 0;
    default: return kErrFTPImpossible;
  }
}

int32_t TransferStep(FTPGetFileState* s, char* buffer, uint32_t* length) {
  const int32_t r = Transfer(s, buffer, length);
  if (r < 0) s->transferStep = 0;
  return r;
}

bool SameLogin(const FTPGetFileState* s, const char* host, uint16_t port, const char* user, const char* password,
               const char* directory) {
  // The folder counts too, because CWD is sent only during login and a kept session already stands
  // in its folder. The host ignores case; the rest must match exactly.
  return TextCompareNoCase(s->host, host) == 0 && s->port == port && std::strcmp(s->user, user) == 0 &&
         std::strcmp(s->password, password) == 0 && std::strcmp(s->directory ? s->directory : "", directory) == 0;
}

bool Stalled(FTPGetFileState* s) {
  const uint32_t now = Now();
  // A caller that stopped polling for a while is not taken for a silent server: with polls at
  // ticks 1000 and 1700 the gap is 700, so the stall time restarts at 1700.
  if (s->pollTick == 0 || now - s->pollTick > kStallWatchGapTicks) s->progressTick = now;
  // 0 is reserved for "not polled yet", so a clock reading of 0 is stored as 1.
  s->pollTick = now ? now : 1;
  return now - s->progressTick >= kFTPGetStallTicks;
}

bool HasLineBreak(const char* text) { return TextHasLineBreakOrNul(text, std::strlen(text)); }

}  // namespace

int32_t FTPGetFileInit(LMSLogRecord* log, FTPGetFileState* s) {
  std::memset(s, 0, sizeof *s);
  s->log = log;
  s->fileSize = -1;
  TCPConn_Init(&s->controlConnection);
  TCPConn_Init(&s->data);
  LineReader_Init(&s->control, &s->controlConnection);
  LMSErr err = 0;
  // One cleared byte is an owned empty string, which FTPGetFile can later replace and free like a
  // real folder.
  s->directory = LMSNewPtr(1, kLMSAllocClear, &err);
  return s->directory ? 0 : (err ? int32_t(err) : int32_t(kErrMemFull));
}

void FTPGetFileDispose(FTPGetFileState* s) {
  LMSDisposePtr(s->directory);
  LineReader_Dispose(&s->control);
  TCPConn_Dispose(&s->data);
  ZeroMem(s->password, sizeof s->password);
  std::memset(s, 0, sizeof *s);
}

// Sends nothing itself: it validates the URL, picks the starting state and stores the request for
// the polls. The state is untouched when the URL is refused.
int32_t FTPGetFile(FTPGetFileState* s, const char* url, int64_t offset) {
  if (!url || TextHasLineBreakOrNul(url, std::strlen(url))) return kErrFTPBadURL;
  // An escaped NUL would cut a name short where the server reads it whole.
  for (const char* p = url; (p = std::strchr(p, '%')) != nullptr; ++p)
    if (p[1] == '0' && p[2] == '0') return kErrFTPBadURL;
  uint16_t kind = kURLKindFTP;
  char host[kFTPGetNameSize], user[kFTPGetNameSize], password[kFTPGetNameSize];
  char fileName[kFTPGetFileNameSize];
  uint16_t port = 21;
  bool noPassword = false;
  // Sized from the URL, so that a long folder path needs no fixed limit.
  const size_t size = std::strlen(url) + 2;
  std::string directory(size, '\0');
  const bool parsed = URLParse(url, &kind, host, sizeof host, &port, user, sizeof user, password, sizeof password,
                               directory.data(), size, fileName, sizeof fileName, &noPassword);
  directory.resize(std::strlen(directory.c_str()));
  // The local copy of the password is cleared on every return after the parse.
  auto wipe = [&] { ZeroMem(password, sizeof password); };
  if (!parsed || fileName[0] == 0 || HasLineBreak(user) || HasLineBreak(password) || HasLineBreak(fileName) ||
      TextHasLineBreakOrNul(directory.data(), directory.size())) {
    wipe();
    return kErrFTPBadURL;
  }
  if (noPassword) {
    wipe();
    return kErrFTPNotLoggedIn;
  }
  switch (s->state) {
    case kFTPGetLogin:
    case kFTPGetTransfer:
      // A conversation cut off midway may still have replies under way, which a new request would
      // take for its own, so it starts on a fresh connection.
      FTPGetFileCloseAll(s);
      s->state = kFTPGetLogin;
      break;
    case kFTPGetLoggedIn:
      if (SameLogin(s, host, port, user, password, directory.c_str())) {
        // The kept session is already logged in, in binary mode and in the right folder, so work
        // resumes at SIZE.
        s->state = kFTPGetTransfer;
      } else {
        FTPGetFileCloseAll(s);
        s->state = kFTPGetLogin;
      }
      break;
    default: s->state = kFTPGetLogin; break;
  }
  // A refusal of REST is remembered per server. This must run before s->host and s->port are
  // overwritten below.
  if (TextCompareNoCase(s->host, host) != 0 || s->port != port) s->noResume = 0;
  LMSErr err = 0;
  // Allocated before the old folder is released, so a failure leaves s->directory valid.
  char* copy = LMSNewPtr(uint32_t(directory.size() + 1), kLMSAllocClear, &err);
  if (!copy) {
    wipe();
    return err ? int32_t(err) : int32_t(kErrMemFull);
  }
  std::memcpy(copy, directory.data(), directory.size());
  LMSDisposePtr(s->directory);
  s->directory = copy;
  CopyName(s->host, sizeof s->host, host);
  s->port = port;
  CopyName(s->user, sizeof s->user, user);
  ZeroMem(s->password, sizeof s->password);
  CopyName(s->password, sizeof s->password, password);
  CopyName(s->fileName, sizeof s->fileName, fileName);
  wipe();
  s->requestedOffset = s->currentOffset = offset < 0 ? 0 : offset;
  s->fileSize = -1;
  s->transferStep = 0;
  // A pollTick of 0 makes the first poll start the stall time afresh.
  s->progressTick = s->pollTick = 0;
  return 0;
}

int32_t FTPGetFilePoll(FTPGetFileState* s, void* buffer, uint32_t* length, int64_t* offset, int64_t* fileSize) {
  const uint32_t room = *length;
  *length = 0;
  *offset = std::max(s->requestedOffset, s->currentOffset);
  *fileSize = -1;
  if ((s->state == kFTPGetLogin || s->state == kFTPGetTransfer) && Stalled(s)) {
    Log(s, "FTPGetFile %s", "stalled");
    FTPGetFileCloseAll(s);
    s->state = kFTPGetNone;
    return kErrFTPStalled;
  }
  if (s->state == kFTPGetLogin) {
    const int32_t r = LoginStep(s);
    if (r == kBusy) return kBusy;
    if (r < 0) {
      FTPGetFileCloseAll(s);
      s->state = kFTPGetNone;
      return r;
    }
    // The transfer starts within the same poll that completes the login.
    s->state = kFTPGetTransfer;
  }
  // Polling with no request, or again after completion, ends up here.
  if (s->state != kFTPGetTransfer) return kErrFTPImpossible;
  uint32_t got = room;
  const int32_t r = TransferStep(s, static_cast<char*>(buffer), &got);
  if (r < 0) {
    FTPGetFileCloseAll(s);
    s->state = kFTPGetNone;
    return r;
  }
  if (s->fileSize >= 0) *fileSize = s->fileSize;
  // The bytes lie at the current offset; those before the requested one go.
  const int64_t at = s->currentOffset;
  s->currentOffset += got;
  // Bytes before the requested offset are dropped. With 1000 requested and 300 bytes received at
  // 900, the first 100 go, and 200 are returned at offset 1000. A block ending at or before 1000
  // is dropped whole, and the poll answers busy with length 0.
  if (at + got <= s->requestedOffset) {
    got = 0;
  } else if (at < s->requestedOffset) {
    const uint32_t drop = uint32_t(s->requestedOffset - at);
    std::memmove(buffer, static_cast<char*>(buffer) + drop, got - drop);
    got -= drop;
  }
  *length = got;
  *offset = got ? std::max(at, s->requestedOffset) : std::max(s->requestedOffset, s->currentOffset);
  // Busy covers both delivered data and waiting; *length tells them apart.
  if (r == kBusy) return kBusy;
  *fileSize = s->fileSize = s->currentOffset;
  s->completionTick = Now() ? Now() : 1;
  s->state = kFTPGetLoggedIn;
  return 0;
}

// Advances a login without a buffer and expires a kept one. A running transfer is left alone,
// since its bytes need the caller's buffer. A login still under way also answers 0.
int32_t FTPGetFileIdle(FTPGetFileState* s) {
  if (s->state == kFTPGetLogin) {
    const int32_t r = LoginStep(s);
    if (r < 0) {
      FTPGetFileCloseAll(s);
      s->state = kFTPGetNone;
      return r;
    }
    if (r == 0) s->state = kFTPGetTransfer;
    return 0;
  }
  // A download completed at tick 1000 keeps its login until tick 4600, unless the server closes
  // first.
  if (s->state == kFTPGetLoggedIn &&
      (LineReader_IsClosed(&s->control) || Now() - s->completionTick >= kFTPGetKeepTicks)) {
    FTPGetFileCloseAll(s);
    s->state = kFTPGetNone;
  }
  return 0;
}

// A kept login is not running work, so it survives a stop.
int32_t FTPGetFileStop(FTPGetFileState* s) {
  if (s->state == kFTPGetLogin || s->state == kFTPGetTransfer) {
    FTPGetFileCloseAll(s);
    s->state = kFTPGetNone;
  }
  return 0;
}

// Does not touch s->state, which the caller must set afterwards. Clearing the reply reader keeps
// half of a multi-line reply from leaking into the next connection.
void FTPGetFileCloseAll(FTPGetFileState* s) {
  LineReader_Close(&s->control);
  TCPConn_Close(&s->data);
  s->loginStep = s->transferStep = 0;
  s->replyBytes = 0;
  FTPReply_Reset(&s->reply);
}

// Takes no protocol step; replies are acted on in the next poll or idle call.
void FTPGetFilePump(FTPGetFileState* s) {
  TCPConn_Pump(&s->controlConnection);
  TCPConn_Pump(&s->data);
}

// True as soon as FTPGetFile accepts a URL, even before the first poll connects, and while a login
// is kept.
bool FTPGetFileHoldsConnection(const FTPGetFileState* s) { return s->state != kFTPGetNone; }
