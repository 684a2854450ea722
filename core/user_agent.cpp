/*
 * Turns packed version numbers into text and assembles the user agent from numbered string list
 * items, the host's version value and the Windows release. BuildUserAgent and
 * LMSGetUserAgentPlatformText share AddPlatformPart and feed a Builder, which ends in one complete
 * string or the first error. The finished user agent sits in the library's cache, filled by
 * LMSGetUserAgent on first use and replaced by LMSSetUserAgent, both under gUserAgentMutex.
 * Readers get a duplicate made while the lock is held, so a later replacement cannot pull the text
 * away from them.
 */
#include "core/user_agent.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "core/text_buf.h"
#include "platform/win32/win32.h"

namespace {

// Items of string list -18213.
enum : int16_t {
  // The values go straight to LMSGetModuleIndString as indexes, so they must follow the order of
  // the list.
  kItemVersionSeparator = 1,
  kItemDevelopment = 2,
  kItemAlpha = 3,
  kItemBeta = 4,
  kItemDefaultApplication = 5,
  kItemAfterApplication = 6,
  kItemAfterVersion = 7,
  kItemEnd = 8,
  kItemFieldNameSeparator = 9,
  kItemFieldSeparator = 10,
  kItemVersionField = 11,
  kItemPlatformField = 12,
  kItemWin95 = 14,
  kItemWin98 = 15,
  kItemNT = 16,
  kItemCE = 17,
  kItemWinMe = 18,
};

constexpr size_t kFieldSeparatorMax = 5;
constexpr size_t kServicePackMax = 255;
// Counts the NUL: ShortText holds at most 255 characters, so this size fits its longest result.
constexpr int32_t kVersionTextCapacity = 256;

enum : uint32_t {
  kPlatform95Family = 1,
  kPlatformNTFamily = 2,
  kPlatformCEFamily = 3,
};

// Guards the process-wide cached user agent: a reader copies it while a
// writer may replace (and free) it.
std::mutex gUserAgentMutex;

// Byte 0 is the length and the characters follow, so bytes() must be paired with size() and is
// valid only while the Item lives.
struct Item {
  Str255 text;
  explicit Item(int16_t index) { LMSGetModuleIndString(text, kUserAgentStringList, index); }
  const char* bytes() const { return reinterpret_cast<const char*>(text + 1); }
  size_t size() const { return text[0]; }
};

// A length-limited text collected before it is handed out.
class ShortText {
 public:
  // Capping at 255 leaves one byte of text_ beyond the longest text.
  explicit ShortText(size_t limit) : limit_(limit < 255 ? limit : 255) {}
  void Add(const char* bytes, size_t n) {
    // length_ never passes limit_, so this cannot wrap. What does not fit is dropped silently:
    // with limit 3, adding 12 and then 345 leaves 123.
    const size_t room = limit_ - length_;
    if (n > room) n = room;
    std::memcpy(text_ + length_, bytes, n);
    length_ += n;
  }
  void Add(const Item& item) { Add(item.bytes(), item.size()); }
  void AddNumber(uint32_t value) {
    // A 32-bit value has at most 10 digits, so to_chars cannot run out of room.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Add(digits, size_t(result.ptr - digits));
  }
  void CopyTo(char* buffer) const {
    std::memcpy(buffer, text_, length_);
    buffer[length_] = '\0';
  }

 private:
  char text_[256] = {};
  size_t length_ = 0;
  size_t limit_;
};

// A text being assembled in a text buffer; the first failure sticks.
class Builder {
 public:
  Builder() { err_ = TextBuf_InitText(0, &buf_); }
  ~Builder() { TextBuf_Dispose(&buf_); }
  // A copy would dispose the same buffer a second time.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void Add(const char* bytes, size_t n) {
    // After a failure further pieces are skipped, so callers chain Add calls unchecked and learn
    // the outcome from Finish.
    if (err_ == kErrNone && n > 0) err_ = TextBuf_AppendText(&buf_, bytes, uint32_t(n));
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  void Add(const Item& item, size_t limit = 255) { Add(item.bytes(), item.size() < limit ? item.size() : limit); }
  void AddNumber(uint32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Add(digits, size_t(result.ptr - digits));
  }
  // name item, separator 9, value and (unless last) separator 10.
  void AddField(int16_t nameItem, const char* value, bool last) {
    Add(Item(nameItem));
    Add(Item(kItemFieldNameSeparator), kFieldSeparatorMax);
    Add(value);
    if (!last) Add(Item(kItemFieldSeparator), kFieldSeparatorMax);
  }
  // The text as a new NUL-terminated block.
  LMSErr Finish(char** out) {
    *out = nullptr;
    // A partly assembled text is never handed out.
    if (err_ != kErrNone) return err_;
    return NewCStringFromBytes(TextBuf_Data(&buf_), TextBuf_TextLength(&buf_), out);
  }

 private:
  TextBuf buf_{};
  LMSErr err_ = kErrNone;
};

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// The Windows release text: family name and numbers, then the service pack.
void AddWindowsText(Builder& b) {
  OSVERSIONINFOA info{};
  // GetVersionExA needs the structure size set before the call.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return;
  auto numbers = [&] {
    b.AddNumber(info.dwMajorVersion);
    b.Add(Item(kItemVersionSeparator));
    b.AddNumber(info.dwMinorVersion);
  };
  switch (info.dwPlatformId) {
    case kPlatform95Family:
      if (info.dwMajorVersion == 4) {
        // Minor 0 picks item 14, 10 picks item 15 and 90 picks item 18.
        const int16_t index = info.dwMinorVersion < 10 ? kItemWin95 : info.dwMinorVersion < 90 ? kItemWin98 : kItemWinMe;
        const Item name(index);
        // The numbers stand in when the list has no text for the name.
        if (name.size() > 0)
          b.Add(name);
        else
          numbers();
      } else {
        numbers();
      }
      break;
    case kPlatformNTFamily:
      b.Add(Item(kItemNT));
      numbers();
      break;
    case kPlatformCEFamily:
      b.Add(Item(kItemCE));
      numbers();
      break;
    default:
      numbers();
      break;
  }
  // The service-pack text goes into request headers: control characters
  // are left out.
  const size_t n = strnlen(info.szCSDVersion, sizeof info.szCSDVersion);
  // Counts kept characters, not scanned ones, so skipped control characters do not use up the
  // limit.
  size_t taken = 0;
  for (size_t i = 0; i < n && taken < kServicePackMax; ++i) {
    // With a signed char, bytes from 0x80 up would be negative and be dropped as control
    // characters.
    const unsigned char c = static_cast<unsigned char>(info.szCSDVersion[i]);
    if (c < 0x20 || c == 0x7F) continue;
    b.Add(&info.szCSDVersion[i], 1);
    ++taken;
  }
}

void AddPlatformPart(Builder& b, const char* versionText) {
  b.AddField(kItemVersionField, versionText, false);
  // A separate builder keeps a failure here out of b: the platform value becomes empty and the
  // remaining text is still built.
  Builder windows;
  AddWindowsText(windows);
  char* windowsText = nullptr;
  const LMSErr err = windows.Finish(&windowsText);
  b.AddField(kItemPlatformField, err == kErrNone ? windowsText : "", true);
  LMSDisposePtr(windowsText);
}

LMSErr BuildUserAgent(const char* application, char** out) {
  char version[kVersionTextCapacity];
  LMSGetStreamingVersionText(kVersionTextCapacity, version);
  Builder b;
  // Only null selects the default name; an empty string is used as given and adds nothing.
  if (application)
    b.Add(application);
  else
    b.Add(Item(kItemDefaultApplication));
  b.Add(Item(kItemAfterApplication));
  b.Add(version);
  b.Add(Item(kItemAfterVersion));
  AddPlatformPart(b, version);
  b.Add(Item(kItemEnd));
  return b.Finish(out);
}

}  // namespace

void LMSVersionToText(uint32_t version, int32_t capacity, char* buffer) {
  if (buffer == nullptr || capacity < 1) return;
  // Capacity 1 gives limit 0, so just the NUL is written.
  ShortText t(size_t(capacity) - 1);
  const Item separator(kItemVersionSeparator);
  // A zero high digit is left out, so 0x07114012 gives 7, 1 and 1 joined by item 1, then the alpha
  // word and 12.
  const uint32_t majorHigh = (version >> 28) & 0xF;
  if (majorHigh != 0) t.AddNumber(majorHigh);
  t.AddNumber((version >> 24) & 0xF);
  t.Add(separator);
  t.AddNumber((version >> 20) & 0xF);
  const uint32_t bugFix = (version >> 16) & 0xF;
  if (bugFix != 0) {
    t.Add(separator);
    t.AddNumber(bugFix);
  }
  const uint32_t stage = (version >> 8) & 0xFF;
  // A final version ends here. A stage without a word of its own still gets its pre-release
  // digits.
  if (stage != 0x80) {
    if (stage == 0x20) t.Add(Item(kItemDevelopment));
    if (stage == 0x40) t.Add(Item(kItemAlpha));
    if (stage == 0x60) t.Add(Item(kItemBeta));
    const uint32_t preHigh = (version >> 4) & 0xF;
    if (preHigh != 0) t.AddNumber(preHigh);
    t.AddNumber(version & 0xF);
  }
  t.CopyTo(buffer);
}

void LMSGetStreamingVersionText(int32_t capacity, char* buffer) {
  if (buffer == nullptr || capacity < 1) return;
  buffer[0] = '\0';
  int32_t version = 0;
  if (HostGetSystemValue(FCC("lmst"), &version) != kErrNone) return;
  LMSVersionToText(uint32_t(version), capacity, buffer);
}

LMSErr LMSGetUserAgent(uint32_t, char** outCopy) {
  if (outCopy == nullptr) return kErrParam;
  *outCopy = nullptr;
  std::lock_guard<std::mutex> lock(gUserAgentMutex);
  if (LMSGetCachedUserAgent() == nullptr) {
    char* built = nullptr;
    const LMSErr err = BuildUserAgent(nullptr, &built);
    // The cache stays empty on failure, so the next call tries again.
    if (err != kErrNone) return err;
    LMSSetCachedUserAgent(built);
  }
  return StrDup(LMSGetCachedUserAgent(), outCopy);
}

LMSErr LMSSetUserAgent(const char* text, uint32_t flags) {
  const bool asIs = flags & kUserAgentSetAsIs;
  if ((asIs && text == nullptr) || (text && HasLineBreak(text))) return kErrParam;
  char* replacement = nullptr;
  // Building happens before the lock is taken, which then covers just the swap.
  const LMSErr err = asIs ? StrDup(text, &replacement) : BuildUserAgent(text, &replacement);
  if (err != kErrNone) return err;
  std::lock_guard<std::mutex> lock(gUserAgentMutex);
  LMSSetCachedUserAgent(replacement);
  return kErrNone;
}

LMSErr LMSGetUserAgentPlatformText(uint32_t, char** outText) {
  if (outText == nullptr) return kErrParam;
  *outText = nullptr;
  char version[kVersionTextCapacity];
  LMSGetStreamingVersionText(kVersionTextCapacity, version);
  // Built afresh on each call without the cache, so a text set through LMSSetUserAgent does not
  // show here.
  Builder b;
  AddPlatformPart(b, version);
  return b.Finish(outText);
}
