// NUL-terminated 8-bit strings on the heap, as the download, cache and
// HTTP code keeps URLs, header values, MIME types and file names. Every
// string made here is a block of the library's allocator (LMSNewPtr) and
// is freed with CStr_Free (or LMSDisposePtr: the two are one).
//
// Letters are ASCII letters only: bytes 0x80 and above are never letters
// and are never changed by case folding, whatever the locale.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// size + 1 bytes with a NUL first; 0, or -108 with a null result.
LMSErr CStr_Alloc(uint32_t size, char** outString);
// Null is ignored.
void CStr_Free(char* string);
// The bytes and a NUL; 0, or -108 with *outString untouched.
LMSErr CStr_NewFromBytes(const void* bytes, uint32_t length, char** outString);
LMSErr CStr_Dup(const char* string, char** outString);
// The foundation string as ASCII text; -5410 (and a null result) when it
// holds characters ASCII cannot carry, -108 when out of memory.
LMSErr CStr_NewFromPNString(PNStringRef string, char** outString);

bool ASCIIIsLetter(uint8_t byte);
uint8_t ASCIIToLower(uint8_t byte);
// count bytes, each lower-cased.
void CStr_LowerCopy(const char* source, uint32_t count, char* destination);

// Flag of CStr_BytesEqual: compare bytes exactly, stopping early at a NUL
// both share (without it letters of a are compared ignoring case and
// every other byte exactly).
constexpr uint32_t kCStrExact = 0x1;
// False when the lengths differ.
bool CStr_BytesEqual(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB, uint32_t flags);
// The first byte of [start, start + length) equal to the character when
// both are lower-cased, or null.
const char* MemFindCharNoCase(const char* start, char character, uint32_t length);
// The first place where the needle begins in the haystack, ignoring
// ASCII case, or null.
const char* CStr_FindNoCase(const char* haystack, uint32_t haystackLength, const char* needle, uint32_t needleLength);
