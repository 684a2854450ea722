// The redirecting reassembler: it puts itself in the place of the
// reassembler of the same type and subtype registered under the codec
// maker's manufacturer code ('SVis' for subtype 'SVQ1', 'QDes' for any
// other), so whoever opens that registration gets the redirector, which
// opens the captured reassembler by the identifier the substitution gave
// and forwards every selector but the standard ones to it unchanged.
//
// The substitution is made once per redirector registration, by its first
// Open; its identifier lives in the component's shared storage until
// Unregister gives the captured reassembler its place back. The search
// for the reassembler to capture skips the redirector's own registration,
// so a redirector never captures itself.
#include "rtp/reassemblers/redirecting_reassembler.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/memory.h"

namespace {

struct Redirector {
  ComponentRecordHeader h;  // delegate: the captured instance
  Handle shared;            // the component's shared storage (not owned)
};

Component StoredIdentifier(Handle shared) {
  Component id = 0;
  std::memcpy(&id, *shared, sizeof id);
  return id;
}

// The reassembler to capture, the redirector's own registration skipped.
Component FindCaptured(ComponentInstance self) {
  ComponentDescription own{};
  if (HostGetComponentDescription(self, &own) != kErrNone) return 0;
  const ComponentDescription looking{own.componentType, own.componentSubType,
                                     RedirectingRssm_CapturedMaker(own.componentSubType), 0, 0};
  const Component mine = HostComponentOfInstance(self);
  Component found = HostFindNextComponent(0, &looking);
  while (found != 0 && found == mine) found = HostFindNextComponent(found, &looking);
  return found;
}

// The shared storage, made (with the substitution) when this is the
// registration's first Open.
ComponentResult SharedStorage(ComponentInstance self, Handle* out) {
  *out = static_cast<Handle>(HostGetComponentGlobals(self));
  if (*out) return 0;
  const Component captured = FindCaptured(self);
  if (captured == 0) return kErrParam;
  LMSErr err = kErrNone;
  Handle shared = LMSNewHandle(sizeof(Component), kLMSAllocClear, &err);
  if (shared == nullptr) return err ? err : kErrMemFull;
  const Component id = HostSubstituteComponent(captured, self);
  if (id == 0) {
    LMSDisposeHandle(shared);
    return kErrParam;
  }
  std::memcpy(*shared, &id, sizeof id);
  HostSetComponentGlobals(self, shared);
  *out = shared;
  return 0;
}

ComponentResult Redirect_Open(Redirector*, ComponentInstance self) {
  void* storage = nullptr;
  if (ComponentResult err = OpenBaseRecord(self, sizeof(Redirector), &storage)) return err;
  auto* r = static_cast<Redirector*>(storage);
  if (ComponentResult err = SharedStorage(self, &r->shared)) return err;
  ComponentInstance captured = 0;
  if (LMSErr err = HostOpenComponent(StoredIdentifier(r->shared), &captured)) return err;
  r->h.delegate = captured;
  ComponentTarget(captured, self);
  return 0;
}

ComponentResult Redirect_Close(Redirector* r) { return r ? CloseRecord(&r->h) : 0; }

ComponentResult Redirect_Version(Redirector*) { return kRedirectingRssmVersion; }

ComponentResult Redirect_Unregister(Redirector* r) {
  if (r == nullptr) return 0;
  // The component's storage as it stands now: another instance may have
  // unregistered already.
  auto shared = static_cast<Handle>(HostGetComponentGlobals(r->h.self));
  r->shared = nullptr;
  if (shared == nullptr) return 0;
  HostRestoreSubstitutedComponent(StoredIdentifier(shared));
  HostSetComponentGlobals(r->h.self, nullptr);
  LMSDisposeHandle(shared);
  return 0;
}

constexpr auto kRedirectRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Redirect_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Redirect_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Redirect_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, AcceptedEntry()},
      SelectorRow{kComponentTargetSelect, NotImplementedEntry()},
      SelectorRow{kComponentUnregisterSelect, LMS_ROUTINE(Redirect_Unregister, 0xF0)},
  };
};
constexpr auto kRedirectTable = MakeSelectorTable<7>(kRedirectRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult SVandQDPatchRssm_ComponentDispatch(
    ComponentParameters* p, void* storage) {
  return ComponentDispatch(kRedirectTable.view(), ComponentKind::Derived, p, storage);
}
