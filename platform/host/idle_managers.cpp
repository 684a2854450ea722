// Idle managers: the host's record of when a client wants its next idle.
// The run loop of a program that hosts the library (the command-line host,
// the tests) makes one per client, hands it over, and asks it whether the
// client is due.
#include <algorithm>
#include <mutex>
#include <set>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

struct HostIdleManagerRec {
  LumaroIdleState state{};
};

namespace {

std::mutex gMutex;
std::set<HostIdleManager>& Live() {
  static std::set<HostIdleManager> live;
  return live;
}

// Runs f on a manager the host made; nothing for any other pointer.
template <class F>
void WithManager(HostIdleManager manager, F f) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (manager == nullptr || Live().count(manager) == 0) return;
  f(manager->state);
}

}  // namespace

namespace lumaro {

void HostIdleManagerIdleNow(HostIdleManager manager) {
  const uint32_t now = HostTicks();
  WithManager(manager, [&](LumaroIdleState& s) {
    s.kind = kLumaroIdleNow;
    s.minDue = s.maxDue = now;
    ++s.requests;
  });
}

void HostIdleManagerIdleLater(HostIdleManager manager, uint32_t minTicks, uint32_t maxTicks) {
  const uint32_t now = HostTicks();
  WithManager(manager, [&](LumaroIdleState& s) {
    s.kind = kLumaroIdleLater;
    s.minDue = now + minTicks;
    s.maxDue = now + std::max(minTicks, maxTicks);
    ++s.requests;
  });
}

void HostIdleManagerStopIdling(HostIdleManager manager) {
  WithManager(manager, [&](LumaroIdleState& s) {
    s.kind = kLumaroIdleStopped;
    ++s.requests;
  });
}

}  // namespace lumaro

LUMARO_EXPORT HostIdleManager LumaroHost_NewIdleManager() {
  auto* m = new HostIdleManagerRec;
  std::lock_guard<std::mutex> lock(gMutex);
  Live().insert(m);
  return m;
}

LUMARO_EXPORT void LumaroHost_DisposeIdleManager(HostIdleManager manager) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (manager == nullptr || Live().erase(manager) == 0) return;
  delete manager;
}

LUMARO_EXPORT bool LumaroHost_IdleManagerState(HostIdleManager manager, LumaroIdleState* out) {
  if (out == nullptr) return false;
  bool found = false;
  WithManager(manager, [&](LumaroIdleState& s) {
    *out = s;
    found = true;
  });
  return found;
}

LUMARO_EXPORT bool LumaroHost_IdleManagerDue(HostIdleManager manager) {
  const uint32_t now = lumaro::HostTicks();
  bool due = false;
  WithManager(manager, [&](LumaroIdleState& s) {
    // Tick counts are compared across their wrap.
    due = s.kind == kLumaroIdleNow || (s.kind == kLumaroIdleLater && int32_t(now - s.minDue) >= 0);
  });
  return due;
}
