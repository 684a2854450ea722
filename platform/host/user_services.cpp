// Whether the user may be asked.
#include <atomic>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

std::atomic<bool> gMayPromptUser{false};

}  // namespace

namespace lumaro {

bool HostMayPromptUser() { return gMayPromptUser.load(); }

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetMayPromptUser(bool answer) { gMayPromptUser.store(answer); }
