/*
 * Encodes, checks, reads and writes a cache file made of an 80-byte header, a metadata block and
 * the content bytes. The metadata block is an 8-byte head (its length, counting the head, then a
 * type) followed by the raw bytes of an atom container. A new file starts from an initialised
 * header; writing metadata and header together fixes where the content begins, and only then can
 * content positions be turned into file offsets. Reading goes the other way: the checked header
 * gives the metadata offset, and the container loaded from there answers the item and URL queries.
 * No state is kept between calls, so the caller holds the file, header and container.
 */
#include "inet/cache_file_format.h"

#include <cmath>
#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "inet/cstr_helpers.h"

namespace {

// Stores the most significant byte first whatever the host's byte order: 0x01020304 becomes 01 02
// 03 04.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Get64(const uint8_t* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }

// The 'url ' or other item of index 1 at the top level, or 0.
HostAtom Item(HostAtomContainer container, FourCC type) {
  return HostAtomFindChildByIndex(container, kHostAtomRoot, type, 1, nullptr);
}

// The end of a URL's scheme and authority: [0, schemeEnd) is the scheme,
// [authorityStart, authorityEnd) the authority; false without "://".
struct URLParts {
  uint32_t schemeEnd, authorityStart, hostStart, authorityEnd;
};
bool SplitParts(const char* url, uint32_t length, URLParts* parts) {
  const char* sep = FindSubstringCI(url, length, "://", 3);
  if (sep == nullptr) return false;
  parts->schemeEnd = uint32_t(sep - url);
  parts->authorityStart = parts->schemeEnd + 3;
  uint32_t end = parts->authorityStart;
  while (end < length && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  parts->authorityEnd = end;
  parts->hostStart = parts->authorityStart;
  // The loop runs on past the first '@', so the last one in the authority decides: in "a@b@h" the
  // host is "h". Without any '@' the host starts where the authority does.
  for (uint32_t i = parts->authorityStart; i < end; ++i)
    if (url[i] == '@') parts->hostStart = i + 1;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------
void LMSCacheFileHeader_Init(uint32_t kind, LMSCacheFileHeader* header) {
  if (header == nullptr) return;
  std::memset(header, 0, sizeof *header);
  header->headerSize = kLMSCacheHeaderSize;
  header->magic = kLMSCacheMagic;
  header->version = kLMSCacheVersion;
  header->compatibleVersion = kLMSCacheVersion;
  header->kind = kind;
  header->metadataOffset = kLMSCacheHeaderSize;
  // Together with the zeroed metadataLength this is the one state without metadata that
  // LMSCacheFileHeader_Check accepts. LMSCacheFile_WriteMetaAndHeader later replaces both values.
  header->dataOffset = kLMSCacheUnplaced;
  header->contentLength = kLMSCacheUnknownLength;
  header->creationTime = HostPNAbsoluteTimeGetCurrent();
  // LMSCacheFileHeader_IsExpired takes exactly 0.0 as "does not expire".
  header->expiryTime = 0.0;
}

void LMSCacheFileHeader_Encode(const LMSCacheFileHeader* h, uint8_t out[80]) {
  Put32(out + 0, h->headerSize);
  Put32(out + 4, h->magic);
  Put32(out + 8, h->version);
  Put32(out + 12, h->compatibleVersion);
  Put32(out + 16, h->reserved);
  Put32(out + 20, h->kind);
  Put64(out + 24, h->metadataOffset);
  Put64(out + 32, h->metadataLength);
  Put64(out + 40, h->dataOffset);
  Put64(out + 48, h->contentLength);
  // The two times are copied as raw host-order bytes, unlike the integers around them. Decode
  // copies them back the same way, so the two functions must change together.
  std::memcpy(out + 56, &h->creationTime, 8);
  std::memcpy(out + 64, &h->expiryTime, 8);
  Put32(out + 72, h->word72);
  Put32(out + 76, h->word76);
}

void LMSCacheFileHeader_Decode(const uint8_t bytes[80], LMSCacheFileHeader* h) {
  h->headerSize = Get32(bytes + 0);
  h->magic = Get32(bytes + 4);
  h->version = Get32(bytes + 8);
  h->compatibleVersion = Get32(bytes + 12);
  h->reserved = Get32(bytes + 16);
  h->kind = Get32(bytes + 20);
  h->metadataOffset = Get64(bytes + 24);
  h->metadataLength = Get64(bytes + 32);
  h->dataOffset = Get64(bytes + 40);
  h->contentLength = Get64(bytes + 48);
  std::memcpy(&h->creationTime, bytes + 56, 8);
  std::memcpy(&h->expiryTime, bytes + 64, 8);
  h->word72 = Get32(bytes + 72);
  h->word76 = Get32(bytes + 76);
}

// Judges a decoded header against the real file size before its offsets are used. It returns 0 for
// a usable header, including one that has no metadata yet.
int32_t LMSCacheFileHeader_Check(const LMSCacheFileHeader* h, uint64_t fileSize) {
  if (h == nullptr) return kErrParam;
  // A file with a higher version still passes as long as its compatibleVersion is not above ours.
  // A headerSize larger than ours is accepted too, provided the file is that long.
  if (h->headerSize < kLMSCacheHeaderSize || h->magic != kLMSCacheMagic || h->version < kLMSCacheVersion ||
      h->compatibleVersion > kLMSCacheVersion || h->headerSize > fileSize)
    return kLMSCacheErrBadFormat;
  // A NaN expiry time would compare false in LMSCacheFileHeader_IsExpired, and the file would then
  // never expire.
  if (!std::isfinite(h->creationTime) || !std::isfinite(h->expiryTime)) return kLMSCacheErrBadFormat;
  if (h->metadataLength == 0) return h->dataOffset == kLMSCacheUnplaced ? 0 : kLMSCacheErrBadFormat;
  uint64_t metadataEnd = 0;
  // The metadata must lie between header and content, but a gap before the content is allowed:
  // offset 80 and length 100 end at 180, which fits a dataOffset of 200 in a 500-byte file. A
  // length below 8 could not even hold the block's own head.
  if (h->metadataOffset < h->headerSize || h->metadataLength < 8 || h->metadataLength > kLMSCacheMaxMetadata ||
      __builtin_add_overflow(h->metadataOffset, h->metadataLength, &metadataEnd) || metadataEnd > h->dataOffset ||
      h->dataOffset > fileSize)
    return kLMSCacheErrBadFormat;
  return 0;
}

// With copyOnFailure the caller also gets a header that LMSCacheFileHeader_Check refused, along
// with the error. If the bytes could not be read in full, *header stays unchanged either way.
int32_t LMSCacheFileHeader_Read(LMSFileRecord* file, bool copyOnFailure, LMSCacheFileHeader* header) {
  if (file == nullptr || header == nullptr) return kErrParam;
  uint64_t size = 0;
  if (int32_t err = LMSFileRecord_GetSize(file, &size); err != 0) return err;
  // An empty file has its own error, so a caller can tell it from one with damaged contents.
  if (size == 0) return kLMSCacheErrEmpty;
  if (size < kLMSCacheHeaderSize) return kLMSCacheErrBadFormat;
  uint8_t bytes[kLMSCacheHeaderSize];
  uint32_t got = 0;
  // A short read is let through here so that the count check below reports it as a bad format, not
  // as an I/O error.
  if (int32_t err = LMSFileRecord_ReadAt(file, 0, sizeof bytes, bytes, &got); err != 0 && err != kLMSErrShortRead)
    return err;
  if (got != sizeof bytes) return kLMSCacheErrBadFormat;
  LMSCacheFileHeader read;
  LMSCacheFileHeader_Decode(bytes, &read);
  const int32_t err = LMSCacheFileHeader_Check(&read, size);
  if (err == 0 || copyOnFailure) *header = read;
  return err;
}

// A null offset means the start of the file. A write that reports success but stores fewer bytes
// is returned as a full disk.
int32_t LMSCacheFileHeader_Write(LMSFileRecord* file, const uint64_t* offset, const LMSCacheFileHeader* header) {
  if (file == nullptr || header == nullptr) return kErrParam;
  uint8_t bytes[kLMSCacheHeaderSize];
  LMSCacheFileHeader_Encode(header, bytes);
  uint32_t written = 0;
  const int32_t err = LMSFileRecord_WriteAt(file, offset ? *offset : 0, sizeof bytes, bytes, &written);
  if (err != 0) return err;
  return written == sizeof bytes ? 0 : int32_t(ERROR_DISK_FULL);
}

// A missing header counts as expired, 0.0 as never expiring and -1.0 as already expired. Any other
// value is compared strictly, so the file is still valid at the exact moment of expiry.
bool LMSCacheFileHeader_IsExpired(const LMSCacheFileHeader* header) {
  if (header == nullptr) return true;
  if (header->expiryTime == 0.0) return false;
  if (header->expiryTime == -1.0) return true;
  return HostPNAbsoluteTimeGetCurrent() > header->expiryTime;
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------
int32_t LMSCacheFileMeta_New(const char* url, uint32_t length, HostAtomContainer* outContainer) {
  // The bound keeps length + 1 within int32_t for the atom call: the longest accepted length is
  // 2147483646, which gives 2147483647 with the terminator.
  if (outContainer == nullptr || (url == nullptr && length != 0) || length >= UINT32_MAX / 2) return kErrParam;
  *outContainer = nullptr;
  HostAtomContainer container = nullptr;
  if (LMSErr err = HostNewAtomContainer(&container); err != 0) return err;
  char* text = nullptr;
  int32_t err = CStr_NewFromBytes(url, length, &text);
  // The terminating NUL is stored as part of the item, and LMSCacheFileMeta_MatchesURL refuses an
  // item that lacks it.
  if (err == 0) err = HostAtomInsertChild(container, kHostAtomRoot, FCC("url "), 0, 1, int32_t(length + 1), text, nullptr);
  CStr_Free(text);
  const uint8_t version[4] = {0, 0, 0, 1};
  if (err == 0) err = HostAtomInsertChild(container, kHostAtomRoot, FCC("vers"), 0, 1, 4, version, nullptr);
  // A half-filled container is disposed here and *outContainer stays null. On success the
  // container passes to the caller.
  if (err != 0) {
    HostDisposeAtomContainer(container);
    return err;
  }
  *outContainer = container;
  return 0;
}

// Writes only the metadata block, leaving the header to the caller. *written stays 0 unless the
// whole block was stored.
int32_t LMSCacheFileMeta_Write(LMSFileRecord* file, const uint64_t* offset, const uint64_t* limit, uint64_t* written,
                               HostAtomContainer container) {
  if (written) *written = 0;
  if (file == nullptr || offset == nullptr || container == nullptr) return kErrParam;
  const uint64_t payload = HostHandleSize(container);
  const uint64_t block = payload + 8;
  // The limit covers the head as well, so a 100-byte payload needs a limit of at least 108. A null
  // or zero limit sets no bound beyond kLMSCacheMaxMetadata.
  if (block > kLMSCacheMaxMetadata || (limit != nullptr && *limit != 0 && *limit < block)) return kLMSCacheErrNoRoom;
  LMSErr err = 0;
  Ptr bytes = LMSNewPtr(uint32_t(block), 0, &err);
  if (bytes == nullptr) return kErrMemFull;
  Put32(reinterpret_cast<uint8_t*>(bytes), uint32_t(block));
  Put32(reinterpret_cast<uint8_t*>(bytes) + 4, kLMSCacheMetaType);
  std::memcpy(bytes + 8, *container, payload);
  uint32_t done = 0;
  int32_t result = LMSFileRecord_WriteAt(file, *offset, uint32_t(block), bytes, &done);
  LMSDisposePtr(bytes);
  if (result == 0 && done != block) result = int32_t(ERROR_DISK_FULL);
  if (result == 0 && written) *written = block;
  return result;
}

// Stores the container and a header that describes it. The work is done on a copy, so the caller's
// header changes only after the writes have succeeded.
int32_t LMSCacheFile_WriteMetaAndHeader(LMSFileRecord* file, LMSCacheFileHeader* header, HostAtomContainer container) {
  if (file == nullptr || header == nullptr || container == nullptr) return kErrParam;
  const uint64_t block = uint64_t(HostHandleSize(container)) + 8;
  const bool placed = header->dataOffset != kLMSCacheUnplaced;
  // Once content has a place it cannot move, so the new block must fit in the gap before it. With
  // metadataOffset 80 and dataOffset 300 there are 220 bytes, enough for a payload of up to 212.
  if (block > kLMSCacheMaxMetadata || (placed && header->dataOffset - header->metadataOffset < block))
    return kLMSCacheErrNoRoom;
  LMSCacheFileHeader next = *header;
  next.metadataLength = block;
  // On first placement the content starts right behind the block: offset 80 and a 100-byte payload
  // give a block of 108 and a dataOffset of 188. Later calls keep this value even if the metadata
  // shrinks.
  if (!placed) next.dataOffset = next.metadataOffset + block;
  // Metadata that does not directly follow the header takes two writes. The block goes first, so
  // if it fails, the header on disk is not changed to describe it.
  if (next.metadataOffset != kLMSCacheHeaderSize) {
    uint64_t written = 0;
    const uint64_t limit = placed ? header->dataOffset - header->metadataOffset : 0;
    if (int32_t err = LMSCacheFileMeta_Write(file, &next.metadataOffset, &limit, &written, container); err != 0)
      return err;
    const uint64_t zero = 0;
    if (int32_t err = LMSCacheFileHeader_Write(file, &zero, &next); err != 0) return err;
    *header = next;
    return 0;
  }
  // Here header and metadata are adjacent, so both are built in one buffer and stored with a
  // single write at offset 0.
  const uint64_t total = kLMSCacheHeaderSize + block;
  LMSErr allocErr = 0;
  Ptr bytes = LMSNewPtr(uint32_t(total), 0, &allocErr);
  if (bytes == nullptr) return kErrMemFull;
  auto* out = reinterpret_cast<uint8_t*>(bytes);
  LMSCacheFileHeader_Encode(&next, out);
  Put32(out + kLMSCacheHeaderSize, uint32_t(block));
  Put32(out + kLMSCacheHeaderSize + 4, kLMSCacheMetaType);
  std::memcpy(out + kLMSCacheHeaderSize + 8, *container, block - 8);
  uint32_t done = 0;
  int32_t err = LMSFileRecord_WriteAt(file, 0, uint32_t(total), bytes, &done);
  LMSDisposePtr(bytes);
  if (err == 0 && done != total) err = int32_t(ERROR_DISK_FULL);
  if (err == 0) *header = next;
  return err;
}

// Checks the 8-byte head before its length is used for an allocation or a read. The length
// returned is that of the payload, without the head.
int32_t LMSCacheFileMeta_CheckHead(const uint8_t head[8], uint64_t offset, uint64_t fileSize, const uint64_t* limit,
                                   uint32_t* outPayloadLength) {
  const uint32_t length = Get32(head);
  // An offset beyond the end of the file gives a bound of 0, which no length of 8 or more can
  // meet. Otherwise the smaller bound wins: offset 80 in a 200-byte file leaves 120, and a limit
  // of 108 lowers that to 108.
  uint64_t bound = offset <= fileSize ? fileSize - offset : 0;
  if (limit != nullptr && *limit != 0 && *limit < bound) bound = *limit;
  if (Get32(head + 4) != kLMSCacheMetaType || length < 8 || length > bound || length > kLMSCacheMaxMetadata)
    return kLMSCacheErrBadFormat;
  // The check for length < 8 above keeps this subtraction from wrapping.
  if (outPayloadLength) *outPayloadLength = length - 8;
  return 0;
}

// The handle made from the bytes itself becomes the container. It passes to the caller on success
// and is disposed here when refused.
int32_t LMSCacheFileMeta_FromBytes(const void* bytes, size_t length, HostAtomContainer* outContainer) {
  if (outContainer == nullptr || (bytes == nullptr && length != 0)) return kErrParam;
  *outContainer = nullptr;
  Handle handle = HostHandleFromBytes(bytes, length);
  if (handle == nullptr) return kErrMemFull;
  // Every atom call checks the whole container; one is enough to refuse
  // bytes that are no container.
  HostAtom first = 0;
  const LMSErr err = HostAtomNextChildAnyType(handle, kHostAtomRoot, 0, &first);
  if (err != kErrNone) {
    HostDisposeAtomContainer(handle);
    return kLMSCacheErrBadFormat;
  }
  *outContainer = handle;
  return 0;
}

int32_t LMSCacheFileMeta_Read(LMSFileRecord* file, const uint64_t* offset, const uint64_t* limit,
                              HostAtomContainer* outContainer) {
  if (file == nullptr || offset == nullptr || outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  uint64_t size = 0;
  if (int32_t err = LMSFileRecord_GetSize(file, &size); err != 0) return err;
  uint8_t head[8];
  uint32_t got = 0;
  if (int32_t err = LMSFileRecord_ReadAt(file, *offset, sizeof head, head, &got); err != 0 && err != kLMSErrShortRead)
    return err;
  if (got != sizeof head) return kLMSCacheErrBadFormat;
  uint32_t payload = 0;
  if (int32_t err = LMSCacheFileMeta_CheckHead(head, *offset, size, limit, &payload); err != 0) return err;
  LMSErr allocErr = 0;
  // An empty payload still asks for one byte, so that a null result can be taken as lack of
  // memory.
  Ptr bytes = LMSNewPtr(payload == 0 ? 1 : payload, 0, &allocErr);
  if (bytes == nullptr) return kErrMemFull;
  // The offset sum cannot wrap: the head check has shown that at least 8 bytes lie between *offset
  // and the end of the file.
  int32_t err = LMSFileRecord_ReadAt(file, *offset + 8, payload, bytes, &got);
  if (err == kLMSErrShortRead || (err == 0 && got != payload)) err = kLMSCacheErrBadFormat;
  if (err == 0) err = LMSCacheFileMeta_FromBytes(bytes, payload, outContainer);
  LMSDisposePtr(bytes);
  return err;
}

// Tells whether the cached file belongs to this URL, by the rules of LMSCacheURLEqual. A container
// without a "url " item matches nothing.
bool LMSCacheFileMeta_MatchesURL(HostAtomContainer container, const char* url, uint32_t length) {
  if (container == nullptr || url == nullptr) return false;
  const HostAtom atom = Item(container, FCC("url "));
  if (atom == 0) return false;
  HostAtomLockContainer(container);
  int32_t size = 0;
  Ptr data = nullptr;
  bool match = false;
  // The stored size includes the NUL, which is left out of the comparison: an item of 11 bytes is
  // compared as 10 characters. The pointer is used only while the container is locked.
  if (HostAtomGetDataPointer(container, atom, &size, &data) == 0 && data != nullptr && size >= 1 &&
      data[size - 1] == '\0')
    match = LMSCacheURLEqual(data, uint32_t(size - 1), url, length);
  HostAtomUnlockContainer(container);
  return match;
}

int32_t LMSCacheFileMeta_SetItem(HostAtomContainer container, FourCC type, uint32_t size, const void* bytes) {
  if (container == nullptr || size > INT32_MAX || (bytes == nullptr && size != 0)) return kErrParam;
  const HostAtom atom = Item(container, type);
  // An existing item has its data replaced, so setting the same type twice does not add a second
  // item. The size check above keeps the cast to int32_t from going negative.
  if (atom != 0) return HostAtomSetData(container, atom, int32_t(size), bytes);
  return HostAtomInsertChild(container, kHostAtomRoot, type, 0, 1, int32_t(size), bytes, nullptr);
}

int32_t LMSCacheFileMeta_CopyItemData(HostAtomContainer container, FourCC type, PNDataRef* outData) {
  if (outData == nullptr) return kErrParam;
  *outData = nullptr;
  const HostAtom atom = container ? Item(container, type) : 0;
  if (atom == 0) return kLMSCacheErrNoItem;
  HostAtomLockContainer(container);
  int32_t size = 0;
  Ptr data = nullptr;
  int32_t err = HostAtomGetDataPointer(container, atom, &size, &data);
  if (err == 0) {
    *outData = HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(data), size);
    if (*outData == nullptr) err = kLMSCacheErrNoDataObject;
  }
  HostAtomUnlockContainer(container);
  // Failures of the atom call are folded into "no item"; only a failure to create the data object
  // keeps its own code.
  return err == 0 ? 0 : (err == kLMSCacheErrNoDataObject ? err : kLMSCacheErrNoItem);
}

int32_t LMSCacheFileMeta_CopyItemCString(HostAtomContainer container, FourCC type, char** outString) {
  if (outString == nullptr) return kErrParam;
  *outString = nullptr;
  const HostAtom atom = container ? Item(container, type) : 0;
  if (atom == 0) return kLMSCacheErrNoItem;
  HostAtomLockContainer(container);
  int32_t size = 0;
  Ptr data = nullptr;
  int32_t err = HostAtomGetDataPointer(container, atom, &size, &data);
  // The string is built before the unlock because data points into the container. Any failure to
  // build it is reported as lack of memory.
  if (err == 0 && CStr_NewFromBytes(data, uint32_t(size), outString) != 0) err = kErrMemFull;
  HostAtomUnlockContainer(container);
  return err == 0 || err == kErrMemFull ? err : kLMSCacheErrNoItem;
}

// ---------------------------------------------------------------------------
// Content
// ---------------------------------------------------------------------------
int32_t LMSCacheFile_ReadData(LMSFileRecord* file, const LMSCacheFileHeader* header, const uint64_t* position,
                              uint32_t count, void* buffer, uint32_t* actual) {
  if (actual) *actual = 0;
  if (file == nullptr || header == nullptr || position == nullptr || (buffer == nullptr && count != 0))
    return kErrParam;
  // Before the content has a place, reading zero bytes succeeds and any other read finds nothing
  // there.
  if (header->dataOffset == kLMSCacheUnplaced) return count == 0 ? 0 : kLMSCacheErrNotThere;
  uint64_t at = 0, end = 0;
  // The sum in end is needed only to refuse a range that would wrap past 64 bits. With dataOffset
  // 188, position 50 is read at file offset 238.
  if (__builtin_add_overflow(header->dataOffset, *position, &at) || __builtin_add_overflow(at, uint64_t(count), &end))
    return kErrParam;
  uint32_t got = 0;
  int32_t err = LMSFileRecord_ReadAt(file, at, count, buffer, &got);
  // The count is handed out before the error is looked at, so a caller can still use the front
  // part of a range that is only partly there: if 62 of 100 bytes arrive, it gets 62 and
  // kLMSCacheErrNotThere.
  if (actual) *actual = got;
  if (err == int32_t(ERROR_HANDLE_EOF)) err = kLMSCacheErrNotThere;
  if (err != 0) return err == kLMSErrShortRead ? kLMSCacheErrNotThere : err;
  return got < count ? kLMSCacheErrNotThere : 0;
}

int32_t LMSCacheFile_WriteData(LMSFileRecord* file, const LMSCacheFileHeader* header, const uint64_t* position,
                               uint32_t count, const void* buffer) {
  if (file == nullptr || header == nullptr || position == nullptr || (buffer == nullptr && count != 0))
    return kErrParam;
  // LMSCacheFile_WriteMetaAndHeader must have placed the content first; until then there is no
  // offset to write to. The header is only read here, so contentLength is not updated by a write.
  if (header->dataOffset == kLMSCacheUnplaced) return kErrParam;
  uint64_t at = 0, end = 0;
  // Besides not wrapping, the end of the range must fit a signed 64-bit file offset.
  if (__builtin_add_overflow(header->dataOffset, *position, &at) || __builtin_add_overflow(at, uint64_t(count), &end) ||
      end > uint64_t(INT64_MAX))
    return kErrParam;
  uint32_t done = 0;
  const int32_t err = LMSFileRecord_WriteAt(file, at, count, buffer, &done);
  if (err != 0) return err;
  return done == count ? 0 : int32_t(ERROR_DISK_FULL);
}

bool LMSCacheURLEqual(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB) {
  if (a == nullptr || b == nullptr || lengthA != lengthB) return false;
  URLParts pa{}, pb{};
  // If either text lacks "://", the two are compared byte for byte, including case.
  if (!SplitParts(a, lengthA, &pa) || !SplitParts(b, lengthB, &pb))
    return std::memcmp(a, b, lengthA) == 0;
  // Once the parts start and end at the same offsets in both texts, each comparison below covers
  // equally long pieces.
  if (pa.schemeEnd != pb.schemeEnd || pa.hostStart != pb.hostStart || pa.authorityEnd != pb.authorityEnd) return false;
  // Scheme and host (with port) ignore case; the user information, the
  // path and the query are compared exactly.
  return CStr_BytesEqual(a, pa.schemeEnd, b, pb.schemeEnd, 0) &&
         std::memcmp(a + pa.schemeEnd, b + pb.schemeEnd, pa.hostStart - pa.schemeEnd) == 0 &&
         CStr_BytesEqual(a + pa.hostStart, pa.authorityEnd - pa.hostStart, b + pb.hostStart,
                         pb.authorityEnd - pb.hostStart, 0) &&
         std::memcmp(a + pa.authorityEnd, b + pb.authorityEnd, lengthA - pa.authorityEnd) == 0;
}
