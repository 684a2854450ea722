#include "inet/alias_url.h"

#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/url_text.h"

namespace {

constexpr size_t kLevelsFrom = 130;
constexpr size_t kLevelsTo = 132;
constexpr size_t kTagsStart = 150;
constexpr size_t kMinimumRecord = 156;
constexpr uint16_t kFullPathTag = 2;
constexpr uint16_t kEndTag = 0xFFFF;
constexpr int kMostItems = 10;

int16_t Get16(const uint8_t* p) { return int16_t(uint16_t(p[0] << 8 | p[1])); }

bool Safe(uint8_t c) {
  return c == '*' || c == '+' || c == '-' || c == '.' || c == '@' || c == '_' || (c >= '0' && c <= '9') ||
         (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

const uint8_t* AliasFindTaggedData(uint16_t tag, const uint8_t* record, size_t size, int16_t* length) {
  *length = 0;
  size_t at = kTagsStart;
  for (int i = 0; i < kMostItems && at + 4 <= size; ++i) {
    const uint16_t itemTag = uint16_t(Get16(record + at));
    const int16_t itemLength = Get16(record + at + 2);
    if (itemTag == kEndTag || itemLength < 0) return nullptr;
    if (itemTag == tag) {
      if (itemLength < 1 || at + 4 + size_t(itemLength) >= size) return nullptr;
      *length = itemLength;
      return record + at + 4;
    }
    at += 4 + ((size_t(itemLength) + 1) & ~size_t(1));
  }
  return nullptr;
}

LMSErr AliasToRelativeText(Handle alias, char** outText) {
  *outText = nullptr;
  if (!alias || HostHandleSize(alias) < kMinimumRecord) return kErrParam;
  const auto* record = reinterpret_cast<const uint8_t*>(*alias);
  const size_t size = HostHandleSize(alias);
  const int16_t levelsFrom = Get16(record + kLevelsFrom);
  const int16_t levelsTo = Get16(record + kLevelsTo);
  if (levelsTo < 0) return kErrFileNotFound;
  if (levelsFrom < 1 || levelsTo == 0) return kErrParam;
  int16_t length = 0;
  const uint8_t* path = AliasFindTaggedData(kFullPathTag, record, size, &length);
  if (!path || length == 0) return kErrParam;
  // Back from the last character (never to the first) past levelsTo colons.
  int16_t start = length;
  int passed = 0;
  for (int16_t i = int16_t(length - 1); i > 0 && passed < levelsTo; --i) {
    if (path[i] == ':') {
      ++passed;
      start = int16_t(i + 1);
    }
  }
  if (passed < levelsTo) start = 0;
  std::string text;
  for (int i = 1; i < levelsFrom; ++i) text += "../";
  for (int16_t i = start; i < length; ++i) {
    const uint8_t c = path[i];
    if (c == ':') {
      text += '/';
    } else if (Safe(c)) {
      text += char(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  LMSErr err = 0;
  char* out = LMSNewPtr(uint32_t(text.size() + 1), kLMSAllocClear, &err);
  if (!out) return err ? err : LMSErr(kErrMemFull);
  std::memcpy(out, text.data(), text.size());
  *outText = out;
  return kErrNone;
}

LMSErr AliasToRelativeURL(char** outURL, Handle alias, const char* base) {
  if (!outURL) return kErrParam;
  *outURL = nullptr;
  char* text = nullptr;
  if (LMSErr err = AliasToRelativeText(alias, &text)) return err;
  char* url = nullptr;
  const LMSErr err = ResolveRelativeURL(base, text, 0, &url);
  LMSDisposePtr(text);
  if (err == kErrNone) *outURL = url;
  return err;
}
