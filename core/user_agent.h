// Version text and the user agent.
//
// A packed version number (bits 31-24 major as two decimal digits, 23-20
// minor, 19-16 bug fix, 15-8 stage: 0x20 development, 0x40 alpha, 0x60
// beta, 0x80 final, 7-0 pre-release as two decimal digits) becomes text
// with the separator and stage words of the library's string list -18213.
//
// The user agent is "<application><6><streaming version><7><platform><8>",
// the numbers naming items of that list; the platform part is
// "<11><9><streaming version><10><12><9><Windows text>". It is built once,
// cached for the process, and every reader gets its own copy. Texts that
// would carry a CR or LF into a request header are refused.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr int16_t kUserAgentStringList = -18213;
constexpr uint32_t kUserAgentSetAsIs = 0x1;  // LMSSetUserAgent flags bit 0

// lmsd 158: the text of a packed version in buffer (at most capacity - 1
// characters and 255, NUL-terminated; nothing is written for a capacity
// below 1).
void LMSVersionToText(uint32_t version, int32_t capacity, char* buffer);
// lmsd 173: the text of the host value 'lmst' (the streaming version);
// empty when the host has none.
void LMSGetStreamingVersionText(int32_t capacity, char* buffer);
// lmsd 159: a new copy of the user agent (built on first use); free it
// with LMSDisposePtr. 0, -50, -108.
LMSErr LMSGetUserAgent(uint32_t unused, char** outCopy);
// lmsd 172: flags bit 0: text becomes the user agent as it is; otherwise
// the user agent is built with text as the application name (null: the
// default name). The cached text is replaced only on success. 0; -50 for
// a missing text with bit 0 or a CR or LF in it; -108.
LMSErr LMSSetUserAgent(const char* text, uint32_t flags);
// lmsd 195: a new string with the platform part alone; free it with
// LMSDisposePtr. 0, -50, -108.
LMSErr LMSGetUserAgentPlatformText(uint32_t unused, char** outText);
