// Alias records of another system's files turned into URLs relative to a
// movie's own URL, from the relative-path information the alias carries.
//
// An alias record is outside input (it comes with a downloaded movie):
// every read is bounded by the record's size, the walk looks at no more
// than 10 tagged items, and the relative part is escaped so that it can
// name neither a scheme nor a host; the result is resolved only against
// the base given (callers pass an http or ftp URL, never a file's).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// Offsets and tags of the parts that are read (integers big-endian).
constexpr uint32_t kAliasLevelsFromOffset = 130;
constexpr uint32_t kAliasLevelsToOffset = 132;
constexpr uint32_t kAliasTaggedItemsOffset = 150;
constexpr uint32_t kAliasMinimumSize = 156;
constexpr uint16_t kAliasTagFullPath = 2;
constexpr uint16_t kAliasTagEnd = 0xFFFF;
constexpr int kAliasMaxItems = 10;

// The data of the first item with the tag (or null, *outLength 0): at most
// 10 items from byte 150, stopping at the tag, at tag 0xFFFF, at a
// negative length or when fewer than 4 bytes remain; an item counts only
// when its header lies inside the record, its length is at least 1 and
// its data ends before the record's end.
const uint8_t* AliasFindTaggedData(uint16_t tag, const uint8_t* record, uint32_t recordSize, uint32_t* outLength);

// The alias as a URL relative to base, resolved (a new pointer block the
// caller frees with HostFreePointer): the last levels-to components of
// the full path (tag 2, ':'-separated), after "../" for each of the
// levels-from above the first, ':' written '/', letters, digits and
// * + - . @ _ kept and every other byte %XX (upper case). -50 for a null
// or short record, levels-from below 1, levels-to of 0, no full path, or a
// path with fewer components than levels-to; -43 for levels-to below 0.
LMSErr AliasToRelativeURL(char** outURL, Handle alias, const char* baseURL);

// The unknown file type '????'.
void SetUnknownFileType(FourCC* outType);
