// Writes a host pixel map as a PNG file (8-bit RGB), so a person can look
// at what a view drew.
#pragma once

#include <string>

#include "platform/host/host_types.h"

namespace lmsplay {

// Writes pm (32 or 16 bits per pixel, or indexed through its colour
// table) to path, replacing the file. Returns false with a reason in
// *error when the pixel map is unusable or the file cannot be written;
// a failed write leaves no partial file at path.
bool WritePixMapPNG(const HostPixMap& pm, const std::string& path, std::string* error);

}  // namespace lmsplay
