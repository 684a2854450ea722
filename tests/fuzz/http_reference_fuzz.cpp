// libFuzzer target: what a downloaded movie can hand the HTTP data handler
// as a reference. The first byte picks the reader: 0 the extension atoms
// after a URL, 1 an alias record turned into a URL relative to a movie on
// a web server. Every read must stay inside its input (AddressSanitizer
// checks that), a copied MIME text inside its atom, and every URL made
// from an alias must stay on the movie's own scheme and host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/host_calls.h"
#include "inet/alias_url.h"
#include "inet/dataref_extensions.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kBase = "http://media.example/movies/m.mov";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 2;
  ++data;
  --size;
  if (mode == 0) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    DataRefExtensions e;
    ParseDataRefExtensions(exact.get(), size, 0, &e);
    Check(!e.mimeSet || e.mime[0] < size);
    return 0;
  }
  Handle alias = HostHandleFromBytes(data, size);
  if (alias == nullptr) return 0;
  uint32_t length = 0;
  const uint8_t* path = AliasFindTaggedData(2, reinterpret_cast<const uint8_t*>(*alias), uint32_t(size), &length);
  if (path != nullptr) {
    Check(path >= reinterpret_cast<const uint8_t*>(*alias) && path + length <= reinterpret_cast<const uint8_t*>(*alias) + size);
  } else {
    Check(length == 0);
  }
  char* url = nullptr;
  if (AliasToRelativeURL(&url, alias, kBase) == kErrNone) {
    Check(url != nullptr && std::strncmp(url, "http://media.example/", 21) == 0);
    HostFreePointer(url);
  } else {
    Check(url == nullptr);
  }
  HostFreeHandle(alias);
  return 0;
}
