// Logs: named, reference-counted diagnostic text sinks shared by every
// component of the library.
//
// A log buffers its entries in memory and writes them to a text file in
// the log folder "C:\LMSLogs\" (under the stand-in root: created 0700,
// files 0600, never through a symbolic link), and optionally also, or
// only, to the debugger console. Logs live in one module-wide list so that
// code in different components can share a log by a four-char id.
//
// Entry routines take entry flags as their last argument; most flags count
// when set either on the log (at creation) or on the entry (see below).
// All results are 16-bit error codes; a null log gives -50 unless said
// otherwise.
//
// Text that holds protocol heads or URLs must pass through the redaction
// helper (core/log_redact.h) before it is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/text_buf.h"
#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

// Log and entry flags.
constexpr uint32_t kLMSLogFromStart = 0x1;       // log: write from the file's start (not shortened)
constexpr uint32_t kLMSLogDateStamped = 0x2;     // creation: date-stamped name, written from the start
constexpr uint32_t kLMSLogUnbuffered = 0x10;     // log: straight to the file; either: flush after the entry
constexpr uint32_t kLMSLogTimestamp = 0x20;      // either: timestamp prefix
constexpr uint32_t kLMSLogLineEnd = 0x40;        // either: "\r\n" after the entry
constexpr uint32_t kLMSLogHex = 0x80;            // either: LMSLogLong writes hexadecimal
constexpr uint32_t kLMSLogSeparateFiles = 0x100; // log: a new file after every write-out
constexpr uint32_t kLMSLogNoAutoWrite = 0x200;   // log: no write-out when the buffer passes the threshold
constexpr uint32_t kLMSLogToConsole = 0x400;     // either: a copy goes to the debugger console
constexpr uint32_t kLMSLogOnlyConsole = 0x800;   // either: console only (a log made with it has no file)
constexpr uint32_t kLMSLogNoLineEnd = 0x1000;    // entry: no line end even with kLMSLogLineEnd

constexpr uint32_t kLMSLogDefaultThreshold = 4096;
constexpr uint32_t kLMSLogSeparateFilesDefault = 200 * 1024;
// The printf routine formats into this many bytes and writes at most
// kLMSLogPrintfMax characters of the result.
constexpr size_t kLMSLogPrintfBuffer = 2048;
constexpr size_t kLMSLogPrintfMax = 2046;

// Errors of file handling (host file-system codes).
constexpr LMSErr kLMSLogErrIO = -36;
constexpr LMSErr kLMSLogErrDiskFull = -34;
constexpr LMSErr kLMSLogErrBadName = -37;
constexpr LMSErr kLMSLogErrNotOpen = -51;
constexpr LMSErr kLMSLogErrPermission = -54;  // also: the path is a symbolic link or not a plain file

struct LMSLogRecord {
  LMSLogRecord* next;              // link in the module-wide list
  std::atomic<int32_t> refCount;   // disposed when a release brings it to 0 or below
  uint32_t flags;                  // creation flags | debug-key flags
  TextBuf text;                    // entries not yet written to the file
  uint32_t threshold;              // write-out size; in separate-files mode the size of one file
  uint32_t fileSequence;           // current file number in separate-files mode, from 0
  FourCC id;                       // set only for logs made by LMSFindOrNewLogByID
  HostFileSpec fileSpec;           // the whole Windows path of the current file in the name
  HANDLE file;                     // the open file, null when none
  uint16_t sequenceStart;          // offset in the name of the sequence digits (separate files)
  uint16_t sequenceDigits;         // how many characters they take there (0: none yet)
  bool linked;                     // in the module-wide list
  std::recursive_mutex lock;       // one entry at a time, whichever thread writes
};
using LMSLog = LMSLogRecord*;

// --- streaming API routines ('lmsd' table) ---------------------------------
// Creates a named log "C:\LMSLogs\<base>[<date stamp>][<sequence>].txt".
// The base name is cleaned first: every character other than letters,
// digits and " ._-+()[]#$@,=" becomes '_', so it always names a file in
// the log folder. *outLog is null on failure.
LMSErr LMSNewLog(const char* baseName, uint32_t flags, LMSLog* outLog);                              // lmsd 115
// As LMSNewLog, with the given file (its name holds the whole path).
LMSErr LMSNewLogFromFileSpec(const HostFileSpec* spec, uint32_t flags, LMSLog* outLog);             // lmsd 116
// A log named "<prefix><open instances of its component, %03d>-<ticks, %08u>",
// whose first entry is the instance value (timestamp prefix and line end).
LMSErr LMSNewNumberedLog(ComponentInstance instance, const char* prefix, uint32_t flags,
                         LMSLog* outLog);                                                            // lmsd 117
// LMSLogRelease; always 0.
LMSErr LMSReleaseLog(LMSLog log);                                                                   // lmsd 118
// Writes the buffer out (unless unbuffered) and flushes the file; 0 for a
// log without a file.
LMSErr LMSLogFlush(LMSLog log);                                                                     // lmsd 119
// Sets the threshold (0 means 4096). A null log is ignored (0).
LMSErr LMSLogSetBufferSize(LMSLog log, uint32_t size);                                              // lmsd 120
LMSErr LMSLogCString(LMSLog log, const char* text, uint32_t flags);                                 // lmsd 121
LMSErr LMSLogPString(LMSLog log, const unsigned char* text, uint32_t flags);                        // lmsd 122
// Decimal text of the signed value, or "0x" and eight upper-case hex
// digits with kLMSLogHex.
LMSErr LMSLogLong(LMSLog log, int32_t value, uint32_t flags);                                       // lmsd 123
LMSErr LMSLogBytes(LMSLog log, const void* data, uint32_t length, uint32_t flags);                  // lmsd 124
// Hex dump: per run of up to 16 bytes, "0001 0203 0405 0607  0809 ..."
// then four blanks, the bytes as characters ('*' outside 0x20-0x7E), "\r\n".
LMSErr LMSLogHexBytes(LMSLog log, const void* data, uint32_t length, uint32_t flags);               // lmsd 125
// An entry "YYYYMMDD HHMMSS: " of the local time.
LMSErr LMSLogTimestamp(LMSLog log, uint32_t flags);                                                 // lmsd 126
LMSErr LMSLogNewLine(LMSLog log, uint32_t flags);                                                   // lmsd 127
// Writes the buffer out when it holds more than the threshold; 0 for null.
LMSErr LMSLogFlushIfFull(LMSLog log);                                                               // lmsd 141

// --- library routines ----------------------------------------------------------
// Formats into a 2048-byte buffer and logs at most the first 2046
// characters (LMSLogCString). A null log gives -50 without formatting.
LMSErr LMSLogPrintf(LMSLog log, uint32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The log of that id with one more reference. Without one: with create
// set, a new log named by the id's four characters (cleaned), flags
// kLMSLogLineEnd, kept by the list for the life of the process and
// returned with a further reference; with create clear, 0 and *outLog
// untouched. Find and create are one step under the list's lock.
LMSErr LMSFindOrNewLogByID(FourCC id, bool create, LMSLog* outLog);
// Adds a reference (null is ignored).
void LMSLogRetain(LMSLog log);
// Removes a reference; at 0 or below disposes the log and answers null,
// else answers the log.
LMSLog LMSLogRelease(LMSLog log);

// The log folder, as a Windows path without a trailing separator.
constexpr const char* kLMSLogFolder = "C:\\LMSLogs";
