// The key map. No keyboard is read: every key is up unless a test (or a
// program driving the host) holds it down.
#include <atomic>
#include <cstring>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

std::atomic<uint8_t> gKeys[16];

}  // namespace

namespace lumaro {

void HostGetKeyMap(uint8_t* outKeys) {
  if (outKeys == nullptr) return;
  for (size_t i = 0; i < 16; ++i) outKeys[i] = gKeys[i].load();
}

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetKeyDown(uint8_t keyCode, bool down) {
  if (keyCode >= 128) return;  // the map holds 128 keys
  const uint8_t bit = uint8_t(1u << (keyCode % 8));
  std::atomic<uint8_t>& byte = gKeys[keyCode / 8];
  if (down) {
    byte.fetch_or(bit);
  } else {
    byte.fetch_and(uint8_t(~bit));
  }
}
