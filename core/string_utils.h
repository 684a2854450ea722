// String and small data utilities: 8-bit text in its three forms
// (NUL-terminated text, length-prefixed strings of at most 255 characters,
// and (pointer, length) ranges), numbers in text, handles and regions,
// files read whole, and the message-template substitution.
//
// Case-insensitive comparisons fold ASCII letters only, whatever the
// locale. Numbers are read bounded by their range and independently of the
// locale. Routines over text never fail: missing or empty input answers
// false, 0 or an empty result. Routines that allocate answer -108 (or the
// host's memory error) and leave their outputs 0; their blocks come from
// LMSNewPtr and are freed with LMSDisposePtr.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// Length-prefixed strings (a length byte, then that many characters;
// buffers for them hold 256 bytes)
// ---------------------------------------------------------------------------
void PStrCopy(unsigned char* destination, const unsigned char* source);
// Copies at most n - 1 characters (nothing at all when n is 0).
void PStrCopyBounded(unsigned char* destination, const unsigned char* source, uint32_t n);
// Appends as much as keeps the length at most 255.
void PStrAppend(unsigned char* destination, const unsigned char* source);
// Appends as much as keeps the length at most n - 1 (and 255).
void PStrAppendBounded(unsigned char* destination, const unsigned char* source, uint32_t n);
// At most 255 characters of a NUL-terminated text (null gives the empty string).
void CToPString(const char* text, unsigned char* destination);
// The characters and a NUL; the destination holds 256 bytes.
void PToCString(const unsigned char* string, char* destination);
// At most n characters and a NUL; the destination holds n + 1 bytes.
void PToCStringMax(const unsigned char* string, char* destination, uint32_t n);
// The handle holds a 16-bit count (native byte order) and then that many
// strings back to back. Copies the index-th (from 1); the destination is
// empty when the index is 0, beyond the count, or beyond the handle's data.
void GetIndexedPString(Handle list, int16_t index, unsigned char* destination);

// Substitutes the markers ^0, ^1, ^2 and ^3 of a length-prefixed template
// (buffer of n bytes) by the length-prefixed texts p0 to p3 (each may be
// null: the marker is then removed). Every occurrence is replaced, in one
// pass over the template, so a substituted text is never scanned for
// markers again. The result keeps at most min(n - 1, 255) characters; with
// n of 0 the string is left as it is. 0 or -108 (the string unchanged).
LMSErr ReplaceParams(unsigned char* string, uint32_t n, const unsigned char* p0, const unsigned char* p1,
                     const unsigned char* p2, const unsigned char* p3);

// ---------------------------------------------------------------------------
// NUL-terminated text and ranges
// ---------------------------------------------------------------------------
uint32_t StrLen(const char* text);
// Copies up to and including the NUL, at most n characters; when n
// characters were copied without reaching the NUL a NUL follows them. The
// destination holds n + 1 bytes.
void StrCopyBounded(char* destination, const char* source, uint32_t n);
// Appends as much of the source as keeps the result at most n characters;
// always NUL-terminated. The destination holds n + 1 bytes.
void StrCatBounded(char* destination, const char* source, uint32_t n);
// The array forms: n is the array size less one, so a call site cannot
// pass the wrong bound.
template <size_t N>
void StrCopyBounded(char (&destination)[N], const char* source) {
  static_assert(N > 0);
  StrCopyBounded(destination, source, uint32_t(N - 1));
}
template <size_t N>
void StrCatBounded(char (&destination)[N], const char* source) {
  static_assert(N > 0);
  StrCatBounded(destination, source, uint32_t(N - 1));
}
// A new block with a copy of the text; 0 or -108.
LMSErr StrDup(const char* text, char** outCopy);
// A new block with the bytes and a NUL; 0 or -108 with the copy 0.
LMSErr NewCStringFromBytes(const void* bytes, uint32_t length, char** outCopy);
// Append one character / the decimal digits of a number to a text in a
// buffer of capacity bytes (NUL included); nothing is appended that would
// not fit. False when something did not fit.
bool StrAppendChar(char* text, char character, uint32_t capacity);
bool StrAppendDecimal(char* text, int32_t number, uint32_t capacity);
// Lower-cases at most n characters in place, stopping at a NUL.
void LowercaseN(char* text, uint32_t n);
// A to Z become a to z; other bytes are unchanged.
inline char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// True when the first n characters of a and b are equal ignoring ASCII
// case (NULs compare like any other byte; n of 0 is equal).
inline bool EqualCharsCI(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}
// The first position of the byte in the range, ignoring case; null when none.
const char* MemChrCI(const char* p, char byte, uint32_t length);
// True when both ranges are non-empty (length not 0, first byte not NUL)
// and equal ignoring ASCII case.
bool EqualBuffers(const char* a, const char* b, uint32_t lengthA, uint32_t lengthB);
bool EqualCStrings(const char* a, const char* b);
// Both texts as length-prefixed strings (so at most their first 255
// characters count), compared ignoring case and diacritics (Latin-1
// accented letters compare as their base letters): 0 when equal, else
// negative or positive.
int32_t CompareCStringsAsPascal(const char* a, const char* b);
// At most n characters of each, compared ignoring ASCII case; 0 = equal.
int32_t CompareCStringsN(const char* a, const char* b, uint32_t n);
// True when both are non-empty, the prefix is not longer than the text and
// the text starts (ends) with it, ignoring ASCII case.
bool HasPrefixCI(const char* text, uint32_t length, const char* prefix, uint32_t prefixLength);
bool HasSuffixCI(const char* text, uint32_t length, const char* suffix, uint32_t suffixLength);
// The first occurrence of the pattern in the text ignoring ASCII case;
// null when none or when either is empty.
const char* FindSubstringCI(const char* text, uint32_t length, const char* pattern, uint32_t patternLength);
bool StrContainsCI(const char* text, const char* part);
// A four-char code from the first (up to 4) characters, padded with spaces
// unless flags bit 0 is set (then with 0 bytes). nonEmpty: count > 0.
constexpr uint32_t kFourCharCodeNoPad = 0x1;
FourCC MakeFourCharCode(const char* characters, uint32_t count, uint32_t flags, bool* outNonEmpty);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
// options of ParseDecimal
constexpr uint32_t kParseNoLeadingSpace = 0x1;
constexpr uint32_t kParseNoTrailingSpace = 0x2;
constexpr uint32_t kParseWholeField = 0x10000;
constexpr uint32_t kParseNoSign = 0x20000;

// A decimal number from a range:
//  1. unless kParseNoLeadingSpace, leading spaces are skipped;
//  2. a '-' makes it negative; with kParseNoSign a '-' gives 0 and not valid;
//  3. the digits up to the first non-digit; valid when there was one;
//  4. with kParseWholeField and a valid pointer: unless
//     kParseNoTrailingSpace, trailing spaces are skipped, and the field
//     must be used up to its end.
// A value beyond the 32-bit signed range gives 0 and not valid; whenever
// the field is not valid the value is 0.
int32_t ParseDecimal(const char* p, uint32_t length, uint32_t options, bool* outValid);
// The value of a decimal text (an optional sign, then digits, read up to
// the first other character) shorter than 256 characters, wrapping modulo
// 2^32 as a 32-bit conversion does (so unsigned 32-bit values come out
// with their bits intact); 0 for other text.
void TextToLong(const char* p, uint32_t length, int32_t* outValue);
// A floating-point number (leading white space, an optional sign, digits
// with an optional fraction and exponent) from at most the first 63
// characters of the range, as 16.16 fixed rounded to nearest and clamped
// to its range. Not-a-number and infinities are refused. ok is set when a
// number was read; otherwise the answer is 0.
Fixed ParseFixedText(const char* p, uint32_t length, uint32_t unused, bool* outOK);
// a / b as 16.16 fixed with both unsigned; 0 when b is 0; 0x7FFFFFFF when
// the quotient does not fit.
Fixed RatioToFixed(uint32_t a, uint32_t b);

// The bit (key code mod 8) of byte (key code / 8) of the host's 16-byte key
// map; codes outside the map (below 0 or from 128 on) are never down.
bool IsKeyDown(int32_t keyCode);
// 0-9, A-F, a-f give 0 to 15; any other character 0.
uint8_t HexDigitValue(char c);

// ---------------------------------------------------------------------------
// Memory, regions, files, lists
// ---------------------------------------------------------------------------
void ZeroMem(void* p, size_t n);
// A null handle gives copy 0 and 0; else a new handle with the same bytes,
// or the memory error with copy 0.
LMSErr CloneHandle(Handle h, Handle* outCopy);
// A null source frees the destination and sets it to null; otherwise the
// destination (created when null) becomes a copy of the source. -108 (the
// destination freed and null) when no region can be created.
LMSErr AssignRegionCopy(HostRgnHandle source, HostRgnHandle* destination);
// Reads a file (a file record holding a whole path: volume and folder 0)
// into a new block. On any failure both outputs are 0 and the error is
// returned: -50 for another kind of file record, -43 when the file does
// not exist, -36 when it cannot be read, -108 when the block cannot be
// allocated. The file is closed in every case.
LMSErr ReadFileToPtr(const HostFileSpec* spec, Ptr* outBlock, uint32_t* outSize);
// The same for a file of at most maxSize bytes: a larger one is -5402,
// found before anything is allocated or read.
LMSErr ReadFileToPtr(const HostFileSpec* spec, Ptr* outBlock, uint32_t* outSize, uint32_t maxSize);
// The characters after the last '.' of the name's last path element (at
// most 4 of them, space-padded) as a four-char code; -50 when there is no '.',
// the name is empty, or more than 4 characters follow the '.'.
LMSErr FileNameExtensionType(const HostFileSpec* spec, FourCC* outCode);
// The file's type from the host's file information.
LMSErr FileSpecType(const HostFileSpec* spec, FourCC* outType);

// Appends a node at the end of a singly linked list given by its head and
// the node's link member.
template <class Node>
void AppendToLinkedList(Node** head, Node* node, Node* Node::*link) {
  if (head == nullptr || node == nullptr) return;
  node->*link = nullptr;
  while (*head != nullptr) head = &((*head)->*link);
  *head = node;
}
