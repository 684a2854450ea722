/*
 * Routes component calls through a selector table and manages the record that serves as an
 * instance's storage. The selector picks a table entry, whose kind decides whether the call is
 * answered here, passed to a routine along with the storage, or, in a derived component that does
 * not handle it, handed to the delegate. The open functions allocate and register the record, and
 * CloseRecord closes the delegate and frees it. The delegate field ties these together:
 * OpenDerivedRecord sets it, dispatch and can-do queries read it, and zero means there is none.
 */
#include "core/component_frame.h"

#include "core/memory.h"

namespace {

const ComponentRecordHeader* HeaderOf(const void* storage) {
  return static_cast<const ComponentRecordHeader*>(storage);
}

ComponentInstance DelegateOf(const void* storage) {
  return storage ? HeaderOf(storage)->delegate : 0;
}

}  // namespace

ComponentResult ComponentTableCanDo(const SelectorTable& table, ComponentKind kind,
                                    const ComponentRecordHeader* record, int16_t selector) {
  const SelectorEntry* e = SelectorLookup(table, selector);
  if (e != nullptr) {
    if (e->kind == EntryKind::Accepted || e->kind == EntryKind::CanDo) return 1;
    // Dispatch refuses to call a routine whose layout is 0, so such an entry alone does not count
    // as support.
    if (e->kind == EntryKind::Routine && e->layout != 0) return 1;
  }
  if (kind == ComponentKind::Derived) {
    const ComponentInstance delegate = record ? record->delegate : 0;
    return delegate ? ComponentCanDo(delegate, selector) : 0;
  }
  return 0;
}

ComponentResult ComponentDispatch(const SelectorTable& table, ComponentKind kind,
                                  ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const SelectorEntry* e = SelectorLookup(table, params->what);
  // A selector missing from the table is treated like an entry marked NotHandled, so both can
  // reach the delegate.
  const EntryKind k = e ? e->kind : EntryKind::NotHandled;
  switch (k) {
    case EntryKind::NotHandled:
      if (kind == ComponentKind::Derived) {
        const ComponentInstance delegate = DelegateOf(storage);
        if (delegate != 0) return HostDelegateComponentCall(params, delegate);
      }
      return kComponentSelectorNotImplemented;
    case EntryKind::NotImplemented:
      return kComponentSelectorNotImplemented;
    case EntryKind::Accepted:
      return 0;
    case EntryKind::CanDo: {
      // Slot 0 carries the selector being asked about, so the count is checked before it is read.
      if (ComponentParamCount(params) < 1) return kErrParam;
      const auto selector = lmsframe::FromSlot<int16_t>(ComponentParamSlots(params)[0]);
      return ComponentTableCanDo(table, kind, HeaderOf(storage), selector);
    }
    case EntryKind::Routine:
      if (e->layout == 0 || e->routine == nullptr) return kComponentSelectorNotImplemented;
      return CallComponentFunctionWithStorageThunk(storage, params, e->routine);
  }
  return kComponentSelectorNotImplemented;
}

ComponentResult Target_StoreOnly(ComponentRecordHeader* record, ComponentInstance target) {
  if (record) record->target = target;
  return 0;
}

ComponentResult Target_StoreAndForward(ComponentRecordHeader* record, ComponentInstance target) {
  if (record == nullptr) return kErrParam;
  record->target = target;
  return ComponentTarget(record->delegate, target);
}

// Unlike Target_StoreAndForward, this accepts a record with no delegate and drops the delegate's
// result.
ComponentResult Target_StoreAndForwardIfDelegate(ComponentRecordHeader* record, ComponentInstance target) {
  if (record == nullptr) return kErrParam;
  record->target = target;
  if (record->delegate) ComponentTarget(record->delegate, target);
  return 0;
}

ComponentResult ReturnZero(ComponentRecordHeader*) { return 0; }

namespace {

// Allocates the cleared record, stores self and registers the record as
// the instance storage.
ComponentResult NewInstanceRecord(ComponentInstance self, size_t size, ComponentRecordHeader** out) {
  *out = nullptr;
  // The header fields are written below, so the size must cover them. The upper bound protects the
  // 32-bit cast: 0x100000010 would otherwise be cut to 16 bytes.
  if (size < sizeof(ComponentRecordHeader) || size > UINT32_MAX) return kErrParam;
  LMSErr err = 0;
  auto* record = reinterpret_cast<ComponentRecordHeader*>(LMSNewPtr(uint32_t(size), 1, &err));
  // A null pointer without an error code still has to fail, or callers would go on to use a null
  // record.
  if (record == nullptr) return err ? ComponentResult(err) : ComponentResult(kErrMemFull);
  record->self = self;
  HostSetInstanceStorage(self, record);
  *out = record;
  return 0;
}

}  // namespace

ComponentResult OpenBaseRecord(ComponentInstance self, size_t size, void** outRecord) {
  if (outRecord) *outRecord = nullptr;
  ComponentRecordHeader* record = nullptr;
  const ComponentResult err = NewInstanceRecord(self, size, &record);
  if (err != 0) return err;
  Target_StoreOnly(record, self);
  if (outRecord) *outRecord = record;
  return 0;
}

ComponentResult OpenDerivedRecord(ComponentInstance self, FourCC type, size_t size, void** outRecord) {
  if (outRecord) *outRecord = nullptr;
  ComponentRecordHeader* record = nullptr;
  const ComponentResult err = NewInstanceRecord(self, size, &record);
  if (err != 0) return err;
  // Handed out before the delegate is opened, so after a later failure the caller still holds the
  // record and can pass it to CloseRecord, which copes with a zero delegate.
  if (outRecord) *outRecord = record;
  ComponentInstance delegate = 0;
  const LMSErr openErr = HostOpenDefaultComponent(type, FCC("gnrc"), &delegate);
  if (openErr != 0) return openErr;
  record->delegate = delegate;
  return Target_StoreAndForward(record, self);
}

ComponentResult CloseRecord(ComponentRecordHeader* record) {
  if (record == nullptr) return 0;
  if (record->delegate) {
    HostCloseComponent(record->delegate);
    record->delegate = 0;
  }
  LMSDisposePtr(reinterpret_cast<Ptr>(record));
  return 0;
}
