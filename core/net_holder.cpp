/*
 * Connects a base stream to a network component and passes endpoint traffic across a group.
 * NetHolder_Open must come first, since NetHolder_Connect needs the stream; NetHolder_Close undoes
 * both steps and leaves the holder ready to open again. The connection and the pair helpers go
 * through LinkPair, where the order of the two owners decides which way their endpoints face. The
 * forwarding functions turn an endpoint kind into its opposite and send data or control requests
 * there.
 */
#include "core/net_holder.h"

#include <cstring>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/stream_interface.h"

namespace {

constexpr ComponentResult kErrNoSuchInfo = -8971;
// The size word sits at offset 16 and takes 4 bytes, so a record that contains it has at least 20.
constexpr uint32_t kSizedRecordMin = 20;
constexpr uint32_t kSizedRecordMax = 0x10000;

// Returns false for an unknown kind and leaves outOpposite unwritten, so callers must test the
// result first.
bool OppositeKind(uint32_t kind, uint32_t* outOpposite) {
  if (kind == kLMSEndpointUpstream) {
    *outOpposite = kLMSEndpointDownstream;
  } else if (kind == kLMSEndpointDownstream) {
    *outOpposite = kLMSEndpointUpstream;
  } else {
    return false;
  }
  return true;
}

LMSEndpointSpec InstanceSpec(ComponentInstance instance) {
  // Value initialisation zeroes the fields this owner kind does not set.
  LMSEndpointSpec s{};
  s.ownerKind = kLMSEndpointOwnerInstance;
  s.owner = instance;
  return s;
}

LMSEndpointSpec NewComponentSpec(FourCC type, FourCC subtype) {
  LMSEndpointSpec s{};
  s.ownerKind = kLMSEndpointOwnerComponent;
  s.type = type;
  s.subtype = subtype;
  return s;
}

// Links two owners; the first's endpoint faces the second.
LMSErr LinkPair(LMSEndpointSpec first, LMSEndpointSpec second, uint32_t* outFirst, uint32_t* outSecond) {
  LMSEndpointSpec specs[2] = {first, second};
  // The new ids are read back from the same array: the first owner's downstream id and the
  // second's upstream id. On failure both outputs become 0.
  const LMSErr err = LMSNewEndpoints(specs, 2);
  if (outFirst != nullptr) *outFirst = err == kErrNone ? specs[0].downstreamId : 0;
  if (outSecond != nullptr) *outSecond = err == kErrNone ? specs[1].upstreamId : 0;
  return err;
}

}  // namespace

LMSErr NetHolder_Clear(NetHolder* holder) {
  // Resets the fields without closing anything; a holder that is still open has to go through
  // NetHolder_Close, or its stream and endpoint ids are lost.
  if (holder != nullptr) *holder = NetHolder{};
  return kErrNone;
}

LMSErr NetHolder_Open(NetHolder* holder, uintptr_t callback, uintptr_t refcon) {
  if (holder == nullptr) return kErrParam;
  holder->callback = callback;
  // An open stream is reused and just gets the new callback; if that fails, the error is returned
  // and the stream stays open. refcon is passed on but not kept in the holder.
  if (holder->stream != 0) return CallComponentSelector(holder->stream, kStreamSetCallbackSelect, callback, refcon);
  ComponentInstance stream = 0;
  if (LMSErr err = HostOpenDefaultComponent(kBaseStreamType, kBaseStreamSubtype, &stream); err != kErrNone) return err;
  // A zero instance counts as a failure even when the open call reported success.
  if (stream == 0) return kErrCantOpenComponent;
  const ComponentResult result = CallComponentSelector(stream, kStreamSetCallbackSelect, callback, refcon);
  if (result != 0) {
    HostCloseComponent(stream);
    return LMSErr(result);
  }
  // Stored last, so a failure above leaves the holder without a stream and a later call can try
  // again.
  holder->stream = stream;
  return kErrNone;
}

LMSErr NetHolder_Connect(NetHolder* holder, Component network, uint32_t direction, uint32_t* outEndpoint) {
  if (outEndpoint != nullptr) *outEndpoint = 0;
  // A holder takes one connection at a time: a non-zero endpoint means it is already linked.
  if (holder == nullptr || holder->endpoint != 0 || holder->stream == 0) return kErrParam;
  ComponentInstance net = 0;
  if (LMSErr err = HostOpenComponent(network, &net); err != kErrNone) return err;
  uint32_t first = 0, second = 0;
  LMSErr err;
  // Holder first gives the holder a downstream endpoint; any other direction puts the network
  // component first and gives the holder the upstream one.
  if (direction == kNetHolderDirectionHolderFirst) {
    err = LinkPair(InstanceSpec(holder->stream), InstanceSpec(net), &first, &second);
    if (err == kErrNone) holder->endpoint = first;
  } else {
    err = LinkPair(InstanceSpec(net), InstanceSpec(holder->stream), &first, &second);
    if (err == kErrNone) holder->endpoint = second;
  }
  if (err != kErrNone) {
    // The instance was opened here and nothing else records it, so it is closed before the error
    // goes back.
    HostCloseComponent(net);
    return err;
  }
  if (outEndpoint != nullptr) *outEndpoint = holder->endpoint;
  return kErrNone;
}

LMSErr NetHolder_Idle(NetHolder* holder) {
  if (holder != nullptr && holder->stream != 0) LMSNotifyEndpointGraph(holder->stream);
  return kErrNone;
}

LMSErr NetHolder_Close(NetHolder* holder) {
  if (holder == nullptr) return kErrNone;
  // The endpoint goes before the stream that owns it. Zeroed fields make a second close do
  // nothing.
  if (holder->endpoint != 0) LMSDisposeEndpoint(holder->endpoint, 0);
  holder->endpoint = 0;
  if (holder->stream != 0) HostCloseComponent(holder->stream);
  *holder = NetHolder{};
  return kErrNone;
}

LMSErr NewEndpointPairForComponents(ComponentInstance a, ComponentInstance b, uint32_t* outA, uint32_t* outB) {
  return LinkPair(InstanceSpec(a), InstanceSpec(b), outA, outB);
}

// The existing instance comes first, so outInstance receives a downstream id and outNew an
// upstream id.
LMSErr NewEndpointPairToNewComponent(ComponentInstance instance, FourCC type, FourCC subtype, uint32_t* outInstance,
                                     uint32_t* outNew) {
  return LinkPair(InstanceSpec(instance), NewComponentSpec(type, subtype), outInstance, outNew);
}

// The reverse order: the new component gets the downstream id and the instance the upstream one.
LMSErr NewEndpointPairFromNewComponent(FourCC type, FourCC subtype, ComponentInstance instance, uint32_t* outNew,
                                       uint32_t* outInstance) {
  return LinkPair(NewComponentSpec(type, subtype), InstanceSpec(instance), outNew, outInstance);
}

// The caller gives up the chain on both paths: it is freed here for an unknown kind and otherwise
// handed to the group send.
int32_t ForwardToOppositeSide(ComponentInstance instance, uint32_t kind, MsgBlock* chain) {
  uint32_t opposite = 0;
  if (!OppositeKind(kind, &opposite)) {
    MsgBlock_FreeChain(chain);
    return kErrStreamBadData;
  }
  return LMSSendToGroup(instance, opposite, chain);
}

int32_t EndpointInfoOrForward(ComponentInstance instance, uint32_t kind, uint32_t request,
                              EndpointInfoRequest* record, uint32_t size) {
  const bool infoRequest = request == kEndpointGetInfoRequest || request == kEndpointSetInfoRequest ||
                           request == kEndpointHasCharRequest;
  if (infoRequest && record == nullptr) return kErrParam;
  // Starting from "not implemented" makes a request outside the switch fall through to forwarding.
  ComponentResult result = kComponentSelectorNotImplemented;
  switch (request) {
    case kEndpointGetInfoRequest: result = StreamGetInfo(instance, record->key, record->value); break;
    case kEndpointSetInfoRequest: result = StreamSetInfo(instance, record->key, record->value); break;
    // The address is passed so that the answer lands in the caller's record.
    case kEndpointHasCharRequest: result = StreamHasCharacteristic(instance, record->key, &record->value); break;
    default: break;  // any other message goes on as it is, with or without data
  }
  // These three results mean the instance has no answer. Any other result, errors included, is
  // final and is not forwarded.
  if (result != kComponentSelectorNotImplemented && result != kErrStreamUnsupported && result != kErrNoSuchInfo)
    return result;
  uint32_t opposite = 0;
  // The kind matters only for forwarding, so a request the instance answered itself returns before
  // this check.
  if (!OppositeKind(kind, &opposite)) return kErrStreamBadData;
  return LMSSendControlToGroup(instance, opposite, request, reinterpret_cast<uintptr_t>(record), size);
}

LMSErr DuplicateSizedRecord(const void* record, void** outCopy) {
  if (outCopy != nullptr) *outCopy = nullptr;
  if (record == nullptr || outCopy == nullptr) return kErrParam;
  uint32_t size = 0;
  // Copied bytewise, so the record need not be aligned. The caller must supply at least 20
  // readable bytes, and as many as the size word says.
  std::memcpy(&size, static_cast<const uint8_t*>(record) + 16, sizeof size);
  // Both bounds are inclusive: 20 and 65536 pass, 19 and 65537 give kErrParam before anything is
  // allocated.
  if (size < kSizedRecordMin || size > kSizedRecordMax) return kErrParam;
  Ptr copy = HostAllocateClearedPointer(size);
  if (copy == nullptr) return kErrMemFull;
  std::memcpy(copy, record, size);
  *outCopy = copy;
  return kErrNone;
}
