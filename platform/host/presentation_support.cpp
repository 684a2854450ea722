// Host services that presentations lean on: the creation hook, time-base
// callbacks, and the reference counts of objects a client hands in (draw
// targets).
//
// A callback fires from HostTimeBaseTask once its time base, in the
// callback's scale, has reached the scheduled time while running forward.
// Firing unschedules it first, so its procedure may schedule it again,
// cancel or dispose it. A callback of kind 3 ("time jumped") fires
// instead whenever the time of its time base, or of a master of it, is
// set.
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/host/host_internal.h"

struct HostTimeCallbackRec {
  HostTimeBase base = nullptr;
  uint32_t kind = 0;
  bool scheduled = false;
  HostTimeCallbackProc proc = nullptr;
  uintptr_t refcon = 0;
  int64_t time = 0;
  HostTimeScale scale = 600;
};

namespace {

struct State {
  std::recursive_mutex mutex;
  std::set<HostTimeCallbackRec*> callbacks;
  std::map<const void*, int32_t> references;
};

State& St() {
  static auto* s = new State;  // lives until exit
  return *s;
}

HostTimeCallbackRec* LiveCallback(HostTimeCallback cb) { return St().callbacks.count(cb) != 0 ? cb : nullptr; }

}  // namespace

namespace lumaro {

void HostCall_20001() {}

HostTimeCallback HostTimeBaseNewCallback(HostTimeBase tb, uint32_t kind) {
  if (tb == nullptr) return nullptr;
  auto* cb = new (std::nothrow) HostTimeCallbackRec;
  if (cb == nullptr) return nullptr;
  cb->base = tb;
  cb->kind = kind;
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  St().callbacks.insert(cb);
  return cb;
}

LMSErr HostTimeCallbackSchedule(HostTimeCallback cb, HostTimeCallbackProc proc, uintptr_t refcon, uint32_t,
                                HostTimeValue time, HostTimeScale scale) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  HostTimeCallbackRec* c = LiveCallback(cb);
  if (c == nullptr || proc == nullptr || scale <= 0) return kErrParam;
  c->proc = proc;
  c->refcon = refcon;
  c->time = time;
  c->scale = scale;
  c->scheduled = true;
  return kErrNone;
}

void HostTimeCallbackCancel(HostTimeCallback cb) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  if (HostTimeCallbackRec* c = LiveCallback(cb)) c->scheduled = false;
}

void HostTimeCallbackDispose(HostTimeCallback cb) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  if (HostTimeCallbackRec* c = LiveCallback(cb)) {
    St().callbacks.erase(c);
    delete c;
  }
}

void HostTimeBaseTask() {
  RunImageTask();
  std::vector<HostTimeCallbackRec*> due;
  {
    std::lock_guard<std::recursive_mutex> lock(St().mutex);
    for (HostTimeCallbackRec* c : St().callbacks) {
      if (!c->scheduled || c->kind == kTimeCallbackJumped || HostTimeBaseGetEffectiveRate(c->base) <= 0) continue;
      HostTimeRecord now{};
      HostTimeBaseGetTime(c->base, c->scale, &now);
      if (now.value >= c->time) due.push_back(c);
    }
  }
  for (HostTimeCallbackRec* c : due) {
    HostTimeCallbackProc proc = nullptr;
    uintptr_t refcon = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(St().mutex);
      // An earlier procedure may have cancelled or disposed this one.
      if (LiveCallback(c) == nullptr || !c->scheduled) continue;
      c->scheduled = false;
      proc = c->proc;
      refcon = c->refcon;
    }
    proc(c, refcon);
  }
}

// A time base is below tb when tb is on its chain of masters.
bool FollowsTimeBase(HostTimeBase base, HostTimeBase tb) {
  for (int i = 0; base != nullptr && i < 16; ++i, base = HostTimeBaseGetMaster(base))
    if (base == tb) return true;
  return false;
}

void FireTimeJumped(HostTimeBase tb) {
  std::vector<HostTimeCallbackRec*> due;
  {
    std::lock_guard<std::recursive_mutex> lock(St().mutex);
    for (HostTimeCallbackRec* c : St().callbacks)
      if (c->scheduled && c->kind == kTimeCallbackJumped && FollowsTimeBase(c->base, tb)) due.push_back(c);
  }
  for (HostTimeCallbackRec* c : due) {
    HostTimeCallbackProc proc = nullptr;
    uintptr_t refcon = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(St().mutex);
      if (LiveCallback(c) == nullptr || !c->scheduled) continue;
      c->scheduled = false;  // once per arming; the procedure may arm it again
      proc = c->proc;
      refcon = c->refcon;
    }
    proc(c, refcon);
  }
}

const void* HostRetainClientReference(const void* object) {
  if (object == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  ++St().references[object];
  return object;
}

void HostReleaseClientReference(const void* object) {
  if (object == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  auto it = St().references.find(object);
  if (it != St().references.end() && --it->second <= 0) St().references.erase(it);
}

int32_t HostClientReferenceCount(const void* object) {
  std::lock_guard<std::recursive_mutex> lock(St().mutex);
  auto it = St().references.find(object);
  return it == St().references.end() ? 0 : it->second;
}

}  // namespace lumaro
