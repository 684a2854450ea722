// The connected state of the Windows stand-in: derived from the machine's
// network interfaces (an interface that is up and not a loopback means
// online over the LAN; none means offline), until a control call sets a
// fixed answer for the tests.
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>

#include "platform/win32/internal.h"
#include "platform/wininet/wininet.h"

namespace {

std::atomic<bool> gFixed{false};
std::atomic<DWORD> gFlags{INTERNET_CONNECTION_LAN};
std::atomic<bool> gOnline{true};

bool MachineHasANetwork() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
    found = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_LOOPBACK) == 0;
  ::freeifaddrs(list);
  return found;
}

}  // namespace

LMSWIN_API BOOL InternetGetConnectedState(DWORD* outFlags, DWORD reserved) {
  if (reserved != 0) return lmswin::Fail(ERROR_INVALID_PARAMETER, FALSE);
  bool online = false;
  DWORD flags = 0;
  if (gFixed.load()) {
    online = gOnline.load();
    flags = gFlags.load();
  } else {
    online = MachineHasANetwork();
    flags = online ? INTERNET_CONNECTION_LAN : 0;
  }
  if (outFlags != nullptr) *outFlags = flags;
  SetLastError(ERROR_SUCCESS);
  return online ? TRUE : FALSE;
}

LMSWIN_API void LMSWin_SetConnectedState(DWORD flags, BOOL online) {
  gFlags.store(flags);
  gOnline.store(online != FALSE);
  gFixed.store(true);
}

LMSWIN_API void LMSWin_UseMachineConnectedState() { gFixed.store(false); }
