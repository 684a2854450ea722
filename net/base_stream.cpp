/*
 * Routes the Stream selectors sent to a component instance to one stored callback, and gives
 * messages the callback does not take a default path. The dispatch entry finds the routine in a
 * constant table; the routine packs its arguments into a parameter record and calls the callback
 * through CallBack. The instance record carries the callback, its refcon and the target, and the
 * target is what group sends and the defaults work on. SendData goes the other way: it copies a
 * client's bytes into a message block and sends it out.
 */
#include "net/base_stream.h"

#include <cstring>

#include "core/endpoints.h"
#include "core/net_holder.h"
#include "net/net_records.h"

namespace {

// The routines test callback for null before each use, so a null pointer here is the normal state
// of an instance without a client.
struct BaseStreamRecord {
  ComponentRecordHeader h;
  StreamCallbackProc callback;
  uintptr_t refcon;
};

// Calls the callback with a record for the selector; *served tells
// whether the callback cleared its flag.
ComponentResult CallBack(BaseStreamRecord* r, int16_t selector, uintptr_t endpoint, uintptr_t p1, uintptr_t p2,
                         uintptr_t p3, bool* served) {
  // The empty braces zero the unused fields. The record lives on this stack frame, so a callback
  // must not keep its address.
  StreamCallbackParams params{};
  params.selector = selector;
  params.endpoint = endpoint;
  params.target = r->h.target;
  params.param1 = p1;
  params.param2 = p2;
  params.param3 = p3;
  // Starts at 1, so a callback that ignores the flag counts as not having served the call.
  uint8_t notHandled = 1;
  ComponentResult result = r->callback(&params, &notHandled, r->refcon);
  if (served) *served = notHandled == 0;
  return result;
}

ComponentResult BaseStream_Open(BaseStreamRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(BaseStreamRecord), &rec);
}

ComponentResult BaseStream_Close(BaseStreamRecord* r) {
  if (!r) return 0;
  // The callback hears of the close while the record still exists. Its answer is dropped, because
  // the record is released in any case.
  if (r->callback) CallBack(r, kComponentCloseSelect, 0, 0, 0, 0, nullptr);
  return CloseRecord(&r->h);
}

ComponentResult BaseStream_Version(BaseStreamRecord*) { return kBaseStreamVersion; }

ComponentResult BaseStream_Target(BaseStreamRecord* r, ComponentInstance target) {
  return Target_StoreOnly(&r->h, target);
}

// Proc and refcon are replaced together; a null proc puts the defaults back in force.
ComponentResult BaseStream_SetCallback(BaseStreamRecord* r, StreamCallbackProc proc, uintptr_t refcon) {
  r->callback = proc;
  r->refcon = refcon;
  return 0;
}

ComponentResult BaseStream_GetCallback(BaseStreamRecord* r, StreamCallbackProc* proc, uintptr_t* refcon) {
  if (proc) *proc = r->callback;
  if (refcon) *refcon = r->refcon;
  return 0;
}

// A nonzero id sends to that one peer and kind is not looked at; with id 0 the block goes to the
// target's group, chosen by kind.
ComponentResult BaseStream_SendData(BaseStreamRecord* r, uint32_t id, uint32_t kind, const uint8_t* data,
                                    uint32_t count) {
  // A count of 0 with null data is accepted and sends an empty block.
  if (count && !data) return kErrParam;
  MsgBlock* block = MsgBlock_New(count);
  if (!block) return kErrMemFull;
  if (count) std::memcpy(block->wptr, data, count);
  // The write pointer marks the end of the content; left unmoved, the block would go out empty.
  block->wptr += count;
  return id ? LMSSendToPeer(id, block) : LMSSendToGroup(r->h.target, kind, block);
}

ComponentResult BaseStream_AttachEndpoint(BaseStreamRecord* r, uint32_t first, uint32_t second,
                                          uintptr_t* outResult) {
  if (!r->callback) return 0;
  // The callback answers by writing result in this block. It is copied out only when the callback
  // served the call, so otherwise *outResult keeps its old value.
  StreamAttachBlock block{first, second, 0};
  bool served = false;
  ComponentResult result =
      CallBack(r, kStreamAttachEndpointSelect, reinterpret_cast<uintptr_t>(&block), 0, 0, 0, &served);
  if (served && outResult) *outResult = block.result;
  return result;
}

ComponentResult BaseStream_DetachEndpoint(BaseStreamRecord* r, LMSEndpointInfo* endpoint) {
  if (!r->callback) return 0;
  return CallBack(r, kStreamDetachEndpointSelect, reinterpret_cast<uintptr_t>(endpoint), 0, 0, 0, nullptr);
}

// A callback that leaves the flag set must not have freed or changed the chain, since the same
// pointer is then forwarded.
ComponentResult BaseStream_RcvData(BaseStreamRecord* r, LMSEndpointInfo* endpoint, MsgBlock* chain) {
  if (r->callback) {
    bool served = false;
    ComponentResult result = CallBack(r, kStreamRcvDataSelect, reinterpret_cast<uintptr_t>(endpoint),
                                      reinterpret_cast<uintptr_t>(chain), 0, 0, &served);
    if (served) return result;  // the chain is the callback's now
  }
  // The defaults keep messages flowing through the endpoint graph
  // (core/net_holder).
  return ForwardToOppositeSide(r->h.target, endpoint ? endpoint->kind : 0, chain);
}

ComponentResult BaseStream_RcvControl(BaseStreamRecord* r, LMSEndpointInfo* endpoint, uint32_t code, uintptr_t data,
                                      uint32_t size) {
  if (r->callback) {
    bool served = false;
    ComponentResult result =
        CallBack(r, kStreamRcvControlSelect, reinterpret_cast<uintptr_t>(endpoint), code, data, size, &served);
    if (served) return result;
  }
  // The result of a callback that did not serve the message is dropped, and the default's answer
  // is returned instead.
  return EndpointInfoOrForward(r->h.target, endpoint ? endpoint->kind : 0, code,
                               reinterpret_cast<EndpointInfoRequest*>(data), size);
}

// The served flag is not asked for here: whatever the callback returns is the answer, so it must
// itself return an error for a key it does not know.
ComponentResult BaseStream_SetInfo(BaseStreamRecord* r, uint32_t key, uintptr_t value) {
  if (!r->callback) return kComponentSelectorNotImplemented;
  return CallBack(r, kStreamSetInfoSelect, 0, key, value, 0, nullptr);
}

ComponentResult BaseStream_GetInfo(BaseStreamRecord* r, uint32_t key, uintptr_t value) {
  if (!r->callback) return kComponentSelectorNotImplemented;
  return CallBack(r, kStreamGetInfoSelect, 0, key, value, 0, nullptr);
}

constexpr auto kBaseStreamRows = [] {
  return std::array{
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(BaseStream_Target, 0x3F0)},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(BaseStream_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(BaseStream_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(BaseStream_Open, 0x3F0)},
      SelectorRow{kBaseStreamSetCallbackSelect, LMS_ROUTINE(BaseStream_SetCallback, 0xFF0)},
      SelectorRow{kBaseStreamGetCallbackSelect, LMS_ROUTINE(BaseStream_GetCallback, 0xFF0)},
      SelectorRow{kBaseStreamSendDataSelect, LMS_ROUTINE(BaseStream_SendData, 0xFFF0)},
      SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(BaseStream_AttachEndpoint, 0x3FF0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(BaseStream_DetachEndpoint, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(BaseStream_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(BaseStream_RcvControl, 0xFFF0)},
      SelectorRow{kStreamSetInfoSelect, LMS_ROUTINE(BaseStream_SetInfo, 0xFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(BaseStream_GetInfo, 0xFF0)},
  };
};
// Built at compile time, so a dispatch needs no earlier initialisation.
constexpr auto kBaseStreamTable = MakeSelectorTable<6>(kBaseStreamRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult BaseStream_ComponentDispatch(ComponentParameters* p,
                                                                                               void* storage) {
  return ComponentDispatch(kBaseStreamTable.view(), ComponentKind::Base, p, storage);
}
