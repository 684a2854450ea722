// Threads a client announces to the host (HostRegisterThread). The host
// keeps their ids; nothing else depends on them here.
#include <mutex>
#include <set>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

std::mutex gThreadsMutex;
std::set<uint32_t>& Threads() {
  static auto* threads = new std::set<uint32_t>;  // lives until exit
  return *threads;
}

}  // namespace

namespace lumaro {

LMSErr HostRegisterThread(uint32_t threadId, void* thread) {
  if (threadId == 0 || thread == nullptr) return kErrParam;
  std::lock_guard guard(gThreadsMutex);
  Threads().insert(threadId);
  return kErrNone;
}

}  // namespace lumaro

bool LumaroHost_IsThreadRegistered(uint32_t threadId) {
  std::lock_guard guard(gThreadsMutex);
  return Threads().count(threadId) != 0;
}
