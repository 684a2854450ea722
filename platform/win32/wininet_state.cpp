// The connected state of the Windows stand-in: one process-wide answer,
// "online over the LAN" until a control call changes it.
#include <atomic>

#include "platform/win32/internal.h"
#include "platform/win32/wininet.h"

namespace {

std::atomic<DWORD> gFlags{INTERNET_CONNECTION_LAN};
std::atomic<bool> gOnline{true};

}  // namespace

LMSWIN_API BOOL InternetGetConnectedState(DWORD* outFlags, DWORD reserved) {
  if (reserved != 0) return lmswin::Fail(ERROR_INVALID_PARAMETER, FALSE);
  const bool online = gOnline.load();
  if (outFlags != nullptr) *outFlags = gFlags.load();
  SetLastError(ERROR_SUCCESS);
  return online ? TRUE : FALSE;
}

LMSWIN_API void LMSWin_SetConnectedState(DWORD flags, BOOL online) {
  gFlags.store(flags);
  gOnline.store(online != FALSE);
}
