// libFuzzer target: the URL and address text routines over arbitrary bytes.
// Every routine must stay inside its input (AddressSanitizer checks that),
// what it reports must lie inside the input, encoding must decode back to
// the original, and a file name taken from a URL is never a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/memory.h"
#include "core/url_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// An exact-size heap copy, optionally followed by a NUL.
std::unique_ptr<char[]> Copy(const uint8_t* data, size_t size, bool terminate) {
  std::unique_ptr<char[]> out(new char[size + (terminate ? 1 : 0) + (size == 0 && !terminate ? 1 : 0)]);
  if (size) std::memcpy(out.get(), data, size);
  if (terminate) out[size] = '\0';
  return out;
}

void CheckSplit(const char* url, uint32_t n) {
  const char* host = nullptr;
  uint32_t hostLength = 0;
  uint16_t port = 0;
  uint32_t reserved = 1;
  const bool ok = SplitURL(url, n, &host, &hostLength, &port, &reserved);
  Check(reserved == 0);
  if (ok) {
    Check(host >= url && hostLength <= n && host + hostLength <= url + n);
    Check(std::memchr(host, '@', hostLength) == nullptr);
  } else {
    Check(host == nullptr && hostLength == 0 && port == 0);
  }
  const char* path = URLPathStart(url, n);
  Check(path >= url && path <= url + n);
  (void)URLScheme(url, n);
}

void CheckSafeName(const char* name) {
  Check(std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr);
  Check(std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0);
}

void CheckFileName(const char* url, uint32_t n) {
  char buffer[33];
  std::memset(buffer, 'z', sizeof buffer);
  if (URLFileName(url, n, 32, buffer, nullptr) == 0) {
    Check(std::memchr(buffer, '\0', sizeof buffer) != nullptr);
    CheckSafeName(buffer);
  } else {
    Check(buffer[0] == '\0');
  }
  char* name = nullptr;
  if (URLFileName(url, n, 0, nullptr, &name) == 0) {
    Check(name != nullptr);
    CheckSafeName(name);
    LMSDisposePtr(name);
  } else {
    Check(name == nullptr);
  }
}

void CheckEncode(const char* text, uint32_t n) {
  const bool hasNul = std::memchr(text, '\0', n) != nullptr;
  for (uint32_t options : {0u, kURLEncodePathOnly, kURLEncodeKeepHash, kURLEncodeKeepEscapes,
                           kURLEncodePathOnly | kURLEncodeKeepHash | kURLEncodeKeepEscapes}) {
    char* out = nullptr;
    if (URLEncode(text, n, options, &out) != 0) {
      Check(out == nullptr);
      continue;
    }
    Check(out != nullptr);
    if (!(options & kURLEncodePathOnly)) {
      for (const char* p = out; *p; ++p) Check(IsURLSafeByte(uint8_t(*p)) || *p == '%' || *p == '#');
    }
    if ((options & ~kURLEncodeKeepHash) == 0 && !hasNul) {
      PercentDecode(out);
      Check(std::strlen(out) == n && std::memcmp(out, text, n) == 0);
    }
    LMSDisposePtr(out);
  }
}

void CheckResolve(const uint8_t* data, size_t size) {
  const void* cut = std::memchr(data, '\n', size);
  const size_t baseLength = cut ? size_t(static_cast<const uint8_t*>(cut) - data) : size;
  auto base = Copy(data, baseLength, true);
  auto ref = cut ? Copy(data + baseLength + 1, size - baseLength - 1, true) : Copy(data, 0, true);
  for (uint32_t flags : {0u, kResolveBaseIsDirectory}) {
    char* out = nullptr;
    if (ResolveRelativeURL(base.get(), ref.get(), flags, &out) == 0) {
      Check(out != nullptr);
      Check(std::strlen(out) <= std::strlen(base.get()) + std::strlen(ref.get()) + 1);
      LMSDisposePtr(out);
    } else {
      Check(out == nullptr);
    }
  }
}

void CheckAddresses(const char* text, uint32_t n) {
  uint32_t address = 0;
  if (ParseIPv4(text, n, &address)) {
    char formatted[kIPv4TextSize];
    FormatIPv4(address, 0, formatted);
    uint32_t again = 0;
    Check(ParseIPv4(formatted, uint32_t(std::strlen(formatted)), &again) && again == address);
  }
  (void)IsMulticastTarget(kNetTypeUDP, 4, 0, text, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const auto n = uint32_t(size);
  auto exact = Copy(data, size, false);
  CheckSplit(exact.get(), n);
  CheckFileName(exact.get(), n);
  CheckEncode(exact.get(), n);
  CheckAddresses(exact.get(), n);
  CheckResolve(data, size);

  auto terminated = Copy(data, size, true);
  const size_t before = std::strlen(terminated.get());
  PercentDecode(terminated.get());
  Check(std::strlen(terminated.get()) <= before);
  return 0;
}
