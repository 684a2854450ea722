// The MIME type the system registers for a file name's extension: the
// last source of a MIME type for the data handlers, when neither the data
// reference nor the server names one.
#pragma once

#include <cstddef>

constexpr size_t kInetDHMIMESize = 256;

// Writes the "Content Type" value of HKEY_CLASSES_ROOT\<extension> into the
// destination (256 bytes) as NUL-terminated text, or leaves it empty. The
// extension is the text from the file name's last '.' to its end, the dot
// included; a name without '.' has none. An extension that could lead the
// registry elsewhere ('\' or '/', a control byte, more than 32 bytes) has
// no type, and a value of 256 bytes or more none either (at most 255
// characters are taken; the text ends at its first NUL).
void InetDHMIMEFromExtension(const char* fileName, char* destination);
