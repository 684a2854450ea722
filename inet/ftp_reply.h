// The FTP get client's reading of server replies, as plain functions: the
// lines of one reply (single or multi-line), the passive-mode answer and
// the sizes a server names.
//
// Kept on purpose, differing from a plain reading of the rules the client
// follows:
//  - a multi-line reply ends only at a line with its first line's whole
//    code and a blank (RFC 959), not at any line of the same class;
//  - a PASV answer needs all six numbers, each at most 255, and a port
//    other than 0;
//  - sizes above 0x7FFFFFFF, and the approximate "(12k)" form, are unknown.
#pragma once

#include <cstddef>
#include <cstdint>

struct FTPReplyReader {
  char pending[3];   // the code of a multi-line reply under way
  uint8_t multiLine;
};

enum FTPReplyLine : int32_t {
  kFTPReplyComplete = 0,
  kFTPReplyMore = -20000,  // a line of a multi-line reply, or no reply line at all
};

void FTPReply_Reset(FTPReplyReader* r);
// One line of the control connection. Complete: *code is the reply's code
// and the line holds the text after it (moved to its start).
int32_t FTPReply_Line(FTPReplyReader* r, char* line, size_t length, int16_t* code);

// The data port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" text;
// *address (may be null) the announced IPv4 address, host order.
bool FTPParsePassive(const char* text, uint16_t* port, uint32_t* address);
// The size a SIZE answer names (its first number); -1 when none or too large.
int64_t FTPParseSize(const char* text);
// The size a RETR answer names: the digits before " bytes"; -1 unknown.
int64_t FTPParseSizeFromReply(const char* text);
