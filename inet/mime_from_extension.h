// The MIME type the system registers for a file name's extension (the
// registry value "Content Type" of HKEY_CLASSES_ROOT\<extension>): the last
// source of a data handler's MIME type.
//
// Kept on purpose, differing from a plain reading of the rule: the value is
// read into at most 255 bytes and always terminated (at its first NUL when
// it holds one), so a value of 256 bytes or more gives no type; and an
// extension with '\', '/' or a control byte, or of more than 32 bytes,
// gives no type (it would name another key).
#pragma once

#include <cstddef>

constexpr size_t kMIMETypeSize = 256;
constexpr size_t kMIMEExtensionMax = 32;

// destination: kMIMETypeSize bytes, emptied first.
void InetDHMIMEFromExtension(const char* fileName, char* destination);
