/*
 * Looks up the registered content type for a file name's extension in the registry; the extension
 * is screened first because it becomes the name of the key to open, and the destination ends up
 * holding either the value read or empty text.
 */
#include "inet/mime_from_extension.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/win32.h"

namespace {

constexpr size_t kMaxExtension = 32;

bool SafeExtension(const char* extension, size_t length) {
  if (length > kMaxExtension) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(extension[i]);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  }
  return true;
}

}  // namespace

void InetDHMIMEFromExtension(const char* fileName, char* destination) {
  if (destination == nullptr) return;
  destination[0] = '\0';
  if (fileName == nullptr) return;
  const char* dot = std::strrchr(fileName, '.');
  // The length includes the dot. "a.tar.gz" looks up ".gz", while "a.b/c" is refused because a
  // separator follows its last dot.
  if (dot == nullptr || !SafeExtension(dot, std::strlen(dot))) return;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, dot, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // Room for 255 bytes, so a value of 256 or more fails for want of room
  // and whatever is read gets its NUL.
  DWORD type = 0, size = DWORD(kInetDHMIMESize - 1);
  if (RegQueryValueExA(key, "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(destination), &size) ==
      ERROR_SUCCESS) {
    destination[std::min<size_t>(size, kInetDHMIMESize - 1)] = '\0';
  } else {
    destination[0] = '\0';
  }
  RegCloseKey(key);
}
