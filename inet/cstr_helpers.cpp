/*
 * Makes NUL-terminated heap strings from sizes, bytes and foundation strings, and compares and
 * searches text with ASCII case folding. The makers all get their block from CStr_Alloc, which
 * keeps the extra byte for the NUL in one place. The caller owns the result and gives it back
 * through CStr_Free.
 */
#include "inet/cstr_helpers.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"

LMSErr CStr_Alloc(uint32_t size, char** outString) {
  if (outString == nullptr) return kErrParam;
  *outString = nullptr;
  // size + 1 would wrap to 0 here and ask for an empty block.
  if (size == UINT32_MAX) return kErrMemFull;
  LMSErr err = kErrNone;
  char* block = LMSNewPtr(size + 1, 0, &err);
  if (block == nullptr) return kErrMemFull;
  block[0] = '\0';
  *outString = block;
  return kErrNone;
}

void CStr_Free(char* string) { LMSDisposePtr(string); }

LMSErr CStr_NewFromBytes(const void* bytes, uint32_t length, char** outString) {
  if (outString == nullptr || (bytes == nullptr && length != 0)) return kErrParam;
  char* copy = nullptr;
  if (CStr_Alloc(length, &copy) != kErrNone) return kErrMemFull;
  if (length != 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  *outString = copy;
  return kErrNone;
}

LMSErr CStr_Dup(const char* string, char** outString) {
  if (string == nullptr) return kErrParam;
  return CStr_NewFromBytes(string, StrLen(string), outString);
}

LMSErr CStr_NewFromPNString(PNStringRef string, char** outString) {
  if (outString == nullptr) return kErrParam;
  *outString = nullptr;
  const PNIndex length = HostPNStringGetLength(string);
  // UINT32_MAX itself is out too, since CStr_Alloc cannot add the NUL to it.
  if (length < 0 || uint64_t(length) >= UINT32_MAX) return -5410;
  char* text = nullptr;
  if (CStr_Alloc(uint32_t(length), &text) != kErrNone) return kErrMemFull;
  // The capacity passed counts the NUL, hence length + 1. On failure the block is freed, and
  // *outString is still null from above.
  if (!HostPNStringGetCString(string, text, length + 1, kPNStringEncodingASCII)) {
    CStr_Free(text);
    return -5410;
  }
  text[length] = '\0';
  *outString = text;
  return kErrNone;
}

bool ASCIIIsLetter(uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

uint8_t ASCIIToLower(uint8_t byte) { return uint8_t(ToLowerASCII(char(byte))); }

void CStr_LowerCopy(const char* source, uint32_t count, char* destination) {
  for (uint32_t i = 0; i < count; ++i) destination[i] = ToLowerASCII(source[i]);
}

bool CStr_BytesEqual(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB, uint32_t flags) {
  if (lengthA != lengthB) return false;
  if (lengthA == 0) return true;
  if (flags & kCStrExact) {
    for (uint32_t i = 0; i < lengthA; ++i) {
      if (a[i] != b[i]) return false;
      // A NUL in the same place ends the comparison, so bytes after it may differ.
      if (a[i] == '\0') return true;
    }
    return true;
  }
  for (uint32_t i = 0; i < lengthA; ++i) {
    const uint8_t x = uint8_t(a[i]), y = uint8_t(b[i]);
    // Folding applies only when x is a letter: 'K' equals 'k', but '[' and '{' differ although
    // they too are 0x20 apart.
    if (ASCIIIsLetter(x) ? ASCIIToLower(x) != ASCIIToLower(y) : x != y) return false;
  }
  return true;
}

const char* MemFindCharNoCase(const char* start, char character, uint32_t length) {
  if (start == nullptr) return nullptr;
  return MemChrCI(start, character, length);
}

const char* CStr_FindNoCase(const char* haystack, uint32_t haystackLength, const char* needle,
                            uint32_t needleLength) {
  if (haystack == nullptr || needle == nullptr || needleLength == 0) return nullptr;
  const char* position = haystack;
  const char* const end = haystack + haystackLength;
  while (position < end) {
    const char* found = MemFindCharNoCase(position, needle[0], uint32_t(end - position));
    if (found == nullptr) return nullptr;
    if (HasPrefixCI(found, uint32_t(end - found), needle, needleLength)) return found;
    // Moves on by one byte, not by the needle's length, so overlapping starts are found: "aab" in
    // "aaab" fails at 0 and matches at 1.
    position = found + 1;
  }
  return nullptr;
}
