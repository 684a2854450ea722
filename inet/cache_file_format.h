// The bytes of a cache data file: an 80-byte header at offset 0, one
// metadata block (by default right behind it), then the content: byte n
// of the resource lies at the data offset + n.
//
// Header integers are big-endian; the two times (foundation absolute
// times, seconds since 2001) are doubles in the writer's native order,
// which here is little-endian, and are never swapped.
//
// A cache file is outside input (other processes, a crash, a damaged
// disk): every size, offset and length read from one is checked against
// the file before it is used, and a file that fails is refused as -3345.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inet/cache_files.h"
#include "platform/host/host_types.h"

// Results of the disk cache.
constexpr int32_t kLMSCacheErrBadFormat = -3345;
constexpr int32_t kLMSCacheErrEmpty = -3346;
constexpr int32_t kLMSCacheErrExpired = -3347;
constexpr int32_t kLMSCacheErrNoRoom = -444;
constexpr int32_t kLMSCacheErrNotThere = -2149;
constexpr int32_t kLMSCacheErrNoItem = -2200;
constexpr int32_t kLMSCacheErrNoDataObject = -5409;

constexpr FourCC kLMSCacheMagic = FCC("lmch");
constexpr uint32_t kLMSCacheVersion = 3;
constexpr uint32_t kLMSCacheHeaderSize = 80;
constexpr uint64_t kLMSCacheUnplaced = ~uint64_t(0);   // data offset before the metadata is written
constexpr uint64_t kLMSCacheUnknownLength = ~uint64_t(0);
// The largest metadata block written or read (header text, MIME type and
// the caller's items are small).
constexpr uint64_t kLMSCacheMaxMetadata = 4 * 1024 * 1024;
constexpr FourCC kLMSCacheMetaType = FCC("meta");

// The header in host order.
struct LMSCacheFileHeader {
  uint32_t headerSize;         // 0: 80 (a reader takes at least 80)
  FourCC magic;                // 4: 'lmch'
  uint32_t version;            // 8: 3 (a reader takes at least 3)
  uint32_t compatibleVersion;  // 12: 3 (a reader takes at most 3)
  uint32_t reserved;           // 16
  uint32_t kind;               // 20: the four-char kind of the cache's user ('http'); must match the opener's
  uint64_t metadataOffset;     // 24: 80
  uint64_t metadataLength;     // 32: the whole block, its 8-byte head included; 0 until written
  uint64_t dataOffset;         // 40: all ones until the metadata is written
  uint64_t contentLength;      // 48: all ones while unknown
  double creationTime;         // 56
  double expiryTime;           // 64: 0 never expires, -1 always, else a time
  uint32_t word72;             // 72: 0
  uint32_t word76;             // 76: 0
};
static_assert(sizeof(LMSCacheFileHeader) == 80);
static_assert(offsetof(LMSCacheFileHeader, kind) == 20 && offsetof(LMSCacheFileHeader, metadataOffset) == 24 &&
              offsetof(LMSCacheFileHeader, creationTime) == 56 && offsetof(LMSCacheFileHeader, word76) == 76);

void LMSCacheFileHeader_Init(uint32_t kind, LMSCacheFileHeader* header);
// The 80 stored bytes and back. Decode only converts; Check judges.
void LMSCacheFileHeader_Encode(const LMSCacheFileHeader* header, uint8_t out[80]);
void LMSCacheFileHeader_Decode(const uint8_t bytes[80], LMSCacheFileHeader* header);
// 0 when the header fits a file of that size: size, magic and versions,
// and the metadata block and data offset inside the file (or both not yet
// placed), finite times; -3345 otherwise.
int32_t LMSCacheFileHeader_Check(const LMSCacheFileHeader* header, uint64_t fileSize);
// 0, -3346 (empty file), -3345 (bad) or the read error. The header is
// copied out on success, and on failure only with copyOnFailure.
int32_t LMSCacheFileHeader_Read(LMSFileRecord* file, bool copyOnFailure, LMSCacheFileHeader* header);
int32_t LMSCacheFileHeader_Write(LMSFileRecord* file, const uint64_t* offset, const LMSCacheFileHeader* header);
// Expiry 0 never expires, -1 always has, another time once it is past.
bool LMSCacheFileHeader_IsExpired(const LMSCacheFileHeader* header);

// A new metadata container with 'url ' (the URL and a NUL) and 'vers' (1).
int32_t LMSCacheFileMeta_New(const char* url, uint32_t length, HostAtomContainer* outContainer);
// Writes {u32 block length, 'meta', the container's bytes} at the offset;
// -444 when a non-zero limit is smaller than the block (or the block is
// larger than kLMSCacheMaxMetadata). *written gets the block length.
int32_t LMSCacheFileMeta_Write(LMSFileRecord* file, const uint64_t* offset, const uint64_t* limit, uint64_t* written,
                               HostAtomContainer container);
// Writes the metadata block and then the header that describes it (its
// length, and the data offset when it is first placed: right behind the
// block). When the block lies right behind the header both go in one
// write, so a process killed meanwhile leaves the file as it was or as it
// is now. -444 when the block does not fit in front of placed data. The
// header is updated on success.
int32_t LMSCacheFile_WriteMetaAndHeader(LMSFileRecord* file, LMSCacheFileHeader* header, HostAtomContainer container);
// Checks a block head read at offset of a file of that size (limit 0 or
// null: none): 0 with the payload length, or -3345.
int32_t LMSCacheFileMeta_CheckHead(const uint8_t head[8], uint64_t offset, uint64_t fileSize, const uint64_t* limit,
                                   uint32_t* outPayloadLength);
// A container from metadata payload bytes: -3345 when they are no
// well-formed container, -108 when out of memory.
int32_t LMSCacheFileMeta_FromBytes(const void* bytes, size_t length, HostAtomContainer* outContainer);
int32_t LMSCacheFileMeta_Read(LMSFileRecord* file, const uint64_t* offset, const uint64_t* limit,
                              HostAtomContainer* outContainer);
// True when the 'url ' item holds the URL (and its NUL), compared as cache
// URLs are (LMSCacheURLEqual).
bool LMSCacheFileMeta_MatchesURL(HostAtomContainer container, const char* url, uint32_t length);
int32_t LMSCacheFileMeta_SetItem(HostAtomContainer container, FourCC type, uint32_t size, const void* bytes);
// A new data object with the item's bytes: -2200 when missing, -5409.
int32_t LMSCacheFileMeta_CopyItemData(HostAtomContainer container, FourCC type, PNDataRef* outData);
// A new string with the item's bytes and a NUL (CStr_Free): -2200, -108.
int32_t LMSCacheFileMeta_CopyItemCString(HostAtomContainer container, FourCC type, char** outString);

// Content bytes at data offset + position. Fewer bytes than asked (the end
// of the cached data) give -2149 with *actual (may be null) the count
// delivered; a position whose place would overflow gives -50.
int32_t LMSCacheFile_ReadData(LMSFileRecord* file, const LMSCacheFileHeader* header, const uint64_t* position,
                              uint32_t count, void* buffer, uint32_t* actual);
int32_t LMSCacheFile_WriteData(LMSFileRecord* file, const LMSCacheFileHeader* header, const uint64_t* position,
                               uint32_t count, const void* buffer);

// Two cache URLs name the same resource when scheme and host (with port)
// are equal ignoring ASCII case and everything else is equal exactly.
bool LMSCacheURLEqual(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB);
