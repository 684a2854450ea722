/*
 * Finds the full path inside an alias record, keeps its trailing components, escapes them and
 * hands the text to ResolveRelativeURL with the caller's base. AliasToRelativeURL checks the
 * handle and both level counts before it asks AliasFindTaggedData for the path. The pointer it
 * gets back aims into the record itself, so the handle's block must stay in place until the text
 * is built.
 */
#include "inet/alias_url.h"

#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/url_text.h"

namespace {

constexpr LMSErr kErrNoSuchFile = -43;

uint16_t Get16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

bool KeptInRelativePart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '+' ||
         c == '-' || c == '.' || c == '@' || c == '_';
}

}  // namespace

const uint8_t* AliasFindTaggedData(uint16_t tag, const uint8_t* record, uint32_t recordSize, uint32_t* outLength) {
  if (outLength) *outLength = 0;
  if (record == nullptr || recordSize < kAliasTaggedItemsOffset) return nullptr;
  uint64_t at = kAliasTaggedItemsOffset;
  for (int item = 0; item < kAliasMaxItems; ++item) {
    // Here at is no greater than recordSize, thanks to the size test above and the one at the
    // loop's end, so the unsigned subtraction can't wrap.
    if (recordSize - at < 4) return nullptr;
    const uint16_t itemTag = Get16(record + at);
    const int16_t length = int16_t(Get16(record + at + 2));
    if (length < 0 || itemTag == kAliasTagEnd) return nullptr;
    if (itemTag == tag) {
      if (length < 1 || at + 4 + uint64_t(length) >= recordSize) return nullptr;
      if (outLength) *outLength = uint32_t(length);
      return record + at + 4;
    }
    // Item data is padded to an even length: 5 bytes of data move the walk on by 4 + 6 = 10.
    at += 4 + ((uint64_t(length) + 1) & ~uint64_t(1));
    if (at >= recordSize) return nullptr;
  }
  return nullptr;
}

LMSErr AliasToRelativeURL(char** outURL, Handle alias, const char* baseURL) {
  if (outURL == nullptr) return kErrParam;
  *outURL = nullptr;
  if (alias == nullptr || *alias == nullptr || baseURL == nullptr) return kErrParam;
  const size_t size = HostHandleSize(alias);
  if (size < kAliasMinimumSize) return kErrParam;
  const auto* record = reinterpret_cast<const uint8_t*>(*alias);
  const int16_t levelsFrom = int16_t(Get16(record + kAliasLevelsFromOffset));
  const int16_t levelsTo = int16_t(Get16(record + kAliasLevelsToOffset));
  if (levelsTo < 0) return kErrNoSuchFile;
  if (levelsFrom < 1 || levelsTo == 0) return kErrParam;
  uint32_t pathLength = 0;
  const uint8_t* path = AliasFindTaggedData(kAliasTagFullPath, record, uint32_t(size), &pathLength);
  if (path == nullptr || pathLength == 0) return kErrParam;
  // Back from the last character, never reaching the first, past
  // levels-to colons: the relative part follows the last colon passed.
  int colons = 0;
  uint32_t start = 0;
  // For Disk:a:b.mov and a levels-to of 2, the colons at 6 and 4 are counted and start becomes 5,
  // which leaves a:b.mov. With a levels-from of 2 the text is then ../a/b.mov.
  for (uint32_t i = pathLength - 1; i > 0; --i) {
    if (path[i] == ':' && ++colons == levelsTo) {
      start = i + 1;
      break;
    }
  }
  if (colons < levelsTo) return kErrParam;  // fewer components than the alias claims
  std::string relative;
  relative.reserve(size_t(levelsFrom - 1) * 3 + size_t(pathLength - start) * 3);
  for (int i = 1; i < levelsFrom; ++i) relative += "../";
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = start; i < pathLength; ++i) {
    const uint8_t c = path[i];
    if (c == ':') {
      relative += '/';
    } else if (KeptInRelativePart(c)) {
      relative += char(c);
    } else {
      // A slash or percent sign inside a component is escaped too, so it isn't taken for a
      // separator or an escape: / becomes %2F.
      relative += '%';
      relative += kHex[c >> 4];
      relative += kHex[c & 0xF];
    }
  }
  LMSErr err = kErrNone;
  char* text = static_cast<char*>(static_cast<void*>(LMSNewPtr(uint32_t(relative.size() + 1), 1, &err)));
  if (text == nullptr) {
    const LMSErr memory = HostLastMemoryError();
    return memory != kErrNone ? memory : kErrMemFull;
  }
  std::memcpy(text, relative.data(), relative.size());
  err = ResolveRelativeURL(baseURL, text, 0, outURL);
  HostFreePointer(text);
  return err;
}

void SetUnknownFileType(FourCC* outType) {
  if (outType) *outType = FCC("????");
}
