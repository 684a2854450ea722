// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) and conversion
// between the host's 8-bit or double-byte text and UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/host_types.h"

// Room for the text of n bytes plus slack: ((n + 2) / 3) x 4 + 12
// (saturates instead of wrapping).
uint32_t LMSBase64EncodedSize(uint32_t n);  // lmsd 168
// Encodes count bytes into out. *ioCapacity is the room on entry and the
// characters written on return; no NUL is added. -50 when a group does not
// fit (the groups before it are written) or a pointer is missing.
LMSErr LMSBase64Encode(const void* bytes, uint32_t count, char* out, uint32_t* ioCapacity);  // lmsd 167
// An upper bound of the bytes decoded from n characters: n.
uint32_t LMSBase64DecodedSize(uint32_t n);  // lmsd 171
// Decodes text; characters outside the alphabet and '=' are skipped.
// *ioLength: characters on entry, characters consumed (up to the end of the
// last decoded group) on return; *ioCapacity: room on entry, bytes written
// on return. Stops without error before a group that does not fit; a
// trailing incomplete group is neither decoded nor consumed.
LMSErr LMSBase64Decode(const char* text, uint32_t* ioLength, void* out, uint32_t* ioCapacity);  // lmsd 170
// The handle variants give a handle holding exactly the text (no NUL) or
// the decoded bytes; on failure *outHandle is 0.
LMSErr LMSBase64EncodeToHandle(const void* bytes, uint32_t count, Handle* outHandle);  // lmsd 166
LMSErr LMSBase64DecodeToHandle(const char* text, uint32_t length, Handle* outHandle);  // lmsd 169

// Host text of length bytes to UTF-8 in a new handle (0 on failure).
LMSErr LMSHostTextToUTF8(const char* text, uint32_t length, Handle* outHandle);  // lmsd 153
// UTF-8 of length bytes to host text in a new handle (0 on failure). The
// decoder is strict: overlong forms, surrogate code points, values above
// 0x10FFFF, bad continuation bytes and a sequence cut off by the end count
// as one character that cannot be shown (0xFFFD where the host keeps
// 16-bit characters, nothing otherwise).
LMSErr LMSUTF8ToHostText(const char* text, uint32_t length, Handle* outHandle);  // lmsd 154

// The error text of code from the library's 'ERRC' atoms, cut to
// maxLength - 1 characters and always NUL-terminated. 1 when copied; else
// -5632, whose low byte is 0: test the result with LMSErrorTextFound.
int32_t LMSGetErrorText(int32_t code, int32_t maxLength, char* buffer);  // lmsd 150
constexpr int32_t kErrorTextMissing = -5632;
inline bool LMSErrorTextFound(int32_t result) { return (result & 0xFF) != 0; }
// A handle holding the data (the NUL-terminated tag) of 'RLTM' atom id of
// the library's language table. -5401 without the table, -5402 without
// that atom.
LMSErr LMSGetLanguageTable(int16_t id, Handle* outHandle);  // lmsd 147
// The entry number in the library's language table that best matches tag
// (0 when none does). -5401 without the table.
LMSErr LMSFindBestLanguage(const char* tag, int16_t* outEntry, uint32_t unused);  // lmsd 148

namespace lmstext {

// How a table entry's tag matches a requested tag, ignoring ASCII case.
enum class LanguageMatch { kNone, kPartial, kExact };
LanguageMatch MatchLanguage(const char* entry, size_t entryLength, const char* wanted, size_t wantedLength);
// LMSFindBestLanguage on a given container of 'RLTM' atoms.
LMSErr FindBestLanguage(HostAtomContainer table, const char* tag, int16_t* outEntry);

// The host's character byte-type query: 0 single byte, -1 first byte of a
// double-byte character, 1 last byte, 2 middle byte.
using ByteTypeQuery = int16_t (*)(const char* text, int16_t offset);

// The conversions themselves, on the host's rules as parameters.
std::string HostTextToUTF8(const char* text, size_t length, ByteTypeQuery byteType);
std::string UTF8ToHostText(const char* text, size_t length, bool keepsDoubleByte);

}  // namespace lmstext
