// libFuzzer target: a cache data file as it may lie on disk. The header is
// checked against the file's size; only a header that passes leads to the
// metadata block, whose head is checked before its payload becomes a
// container; then the items a cache user reads ('url ', 'mime', 'hedr' and
// the freshness read from the header text) are taken from it. Nothing may
// read outside the input, and whatever is accepted must be self-consistent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/host_calls.h"
#include "inet/cache_file_format.h"
#include "inet/cache_freshness.h"
#include "inet/cstr_helpers.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kLMSCacheHeaderSize) return 0;
  LMSCacheFileHeader header;
  LMSCacheFileHeader_Decode(data, &header);
  if (LMSCacheFileHeader_Check(&header, size) != 0) return 0;
  Check(std::isfinite(header.creationTime) && std::isfinite(header.expiryTime));
  if (header.metadataLength == 0) {
    Check(header.dataOffset == kLMSCacheUnplaced);
    return 0;
  }
  Check(header.metadataOffset + header.metadataLength <= header.dataOffset && header.dataOffset <= size);
  uint32_t payload = 0;
  if (LMSCacheFileMeta_CheckHead(data + header.metadataOffset, header.metadataOffset, size, &header.metadataLength,
                                 &payload) != 0)
    return 0;
  Check(header.metadataOffset + 8 + payload <= size);
  HostAtomContainer meta = nullptr;
  if (LMSCacheFileMeta_FromBytes(data + header.metadataOffset + 8, payload, &meta) != 0) return 0;
  LMSCacheFileMeta_MatchesURL(meta, "http://example.com/movie.mov", 28);
  LMSCacheFileMeta_MatchesURL(meta, "", 0);
  for (FourCC item : {FCC("url "), FCC("mime"), FCC("vers")}) {
    char* text = nullptr;
    if (LMSCacheFileMeta_CopyItemCString(meta, item, &text) == 0) Check(text != nullptr);
    CStr_Free(text);
  }
  PNDataRef headers = nullptr;
  if (LMSCacheFileMeta_CopyItemData(meta, FCC("hedr"), &headers) == 0) {
    double expiry = 0;
    if (LMSCacheExpiry_FromHeaderData(headers, 700000000.0, &expiry)) Check(!std::isnan(expiry));
    HostPNRelease(headers);
  }
  // An item written back must fit the container's rules.
  LMSCacheFileMeta_SetItem(meta, FCC("mime"), 9, "video/mp4");
  HostDisposeAtomContainer(meta);
  return 0;
}
