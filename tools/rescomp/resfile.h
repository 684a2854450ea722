// The resource file format of the host: a container of typed, numbered
// resources. The build compiles the streaming library's resource file
// from text sources (tools/rescomp); the host library reads it. Both use
// these routines, so there is one definition of the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host_types.h"

namespace lmsres {

struct Resource {
  FourCC type = 0;
  int16_t id = 0;
  std::string name;            // optional resource name
  std::vector<uint8_t> data;
};

// Resources in file order (indexed access by type follows this order).
struct ResourceFile {
  std::vector<Resource> resources;
};

// Bounds-checked parse of the binary form; false with a reason on any
// malformed input (never reads past size).
bool ParseResourceFile(const uint8_t* data, size_t size, ResourceFile* out, std::string* error);
// Empty when the file cannot be written (see ValidateResourceFile); a
// valid file is never empty.
std::vector<uint8_t> SerializeResourceFile(const ResourceFile& file);
// Whether the file can be written: no duplicate (type, id), names of at
// most 255 bytes, sizes that fit the format's 32-bit fields.
bool ValidateResourceFile(const ResourceFile& file, std::string* error);
bool LoadResourceFile(const std::string& posixPath, ResourceFile* out, std::string* error);
// Written to a temporary name and renamed into place; the file gets the
// given permission bits (before the umask).
bool SaveResourceFile(const std::string& posixPath, const ResourceFile& file, std::string* error,
                      unsigned mode = 0666);

// Compiles one text source into resources appended to *inout (the syntax
// is described in resfile.cpp). On failure *inout is unchanged and *error
// reads "sourceName:line: message".
bool CompileResourceText(const std::string& text, const std::string& sourceName, ResourceFile* inout,
                         std::string* error);

// A resource of the component's own file that the component makes public
// (for example its 'rsmi' 1 payload description).
struct ThngPublicResource {
  FourCC type = 0;
  int16_t id = 0;
  bool operator==(const ThngPublicResource&) const = default;
};

// A component registration ('thng' resource data).
struct ThngRecord {
  FourCC type = 0;
  FourCC subType = 0;
  FourCC manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flagsMask = 0;
  uint32_t version = 0;        // major in the high 16 bits, revision in the low 16
  std::string entryName;       // exported dispatch entry, e.g. "TCPNetwork_ComponentDispatch"
  std::string name;            // component name
  std::string info;            // component information text
  std::vector<ThngPublicResource> publicResources;
};
// Empty when the record cannot be encoded: an entry name that is not a C
// identifier, a string longer than 255 bytes or holding a NUL, more than
// 65535 public resources. DecodeThng accepts exactly what EncodeThng makes.
std::vector<uint8_t> EncodeThng(const ThngRecord& rec);
bool DecodeThng(const uint8_t* data, size_t size, ThngRecord* out);

// 'STR#' string lists: a big-endian u16 count, then length-prefixed strings.
// Encoding is empty when a string is longer than 255 bytes or there are
// more than 65535 strings.
std::vector<uint8_t> EncodeStringList(const std::vector<std::string>& items);
bool DecodeStringList(const uint8_t* data, size_t size, std::vector<std::string>* out);

}  // namespace lmsres
