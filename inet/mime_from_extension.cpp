#include "inet/mime_from_extension.h"

#include <cstring>

#include "platform/win32/win32.h"

void InetDHMIMEFromExtension(const char* fileName, char* destination) {
  destination[0] = 0;
  if (fileName == nullptr) return;
  const char* dot = std::strrchr(fileName, '.');
  if (dot == nullptr) return;
  const size_t length = std::strlen(dot);
  if (length > kMIMEExtensionMax) return;
  for (const char* p = dot; *p; ++p)
    if (*p == '\\' || *p == '/' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, dot, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD size = kMIMETypeSize - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(destination), &size) ==
          ERROR_SUCCESS &&
      size < kMIMETypeSize) {
    destination[size] = 0;
  } else {
    destination[0] = 0;
  }
  RegCloseKey(key);
}
