// The network holder and endpoint helpers.
//
// A component that talks over the network without being a network
// component owns a base stream ('strm'/'gnrc') that relays every endpoint
// message to a callback of its own, and links that base stream with the
// chosen network component as a pair of endpoints. NetHolder records that
// connection. The helpers make endpoint pairs for other owner
// combinations, pass data and info requests on to the opposite side of an
// endpoint group, and copy size-prefixed connection records.
//
// Everything runs on the host's calling thread.
#pragma once

#include <cstdint>

#include "core/msgblock.h"
#include "platform/host/host_types.h"

struct NetHolder {
  ComponentInstance stream;  // the base stream, 0 when closed
  uintptr_t callback;        // the procedure the base stream relays to
  uint32_t endpoint;         // the holder's side of the pair, 0 while not connected
};

constexpr FourCC kBaseStreamType = FCC("strm");
constexpr FourCC kBaseStreamSubtype = FCC("gnrc");
constexpr int16_t kStreamSetCallbackSelect = 0x1000;
constexpr uint32_t kNetHolderDirectionHolderFirst = 1;

// Control requests answered by EndpointInfoOrForward.
constexpr uint32_t kEndpointGetInfoRequest = FCC("ginf");
constexpr uint32_t kEndpointSetInfoRequest = FCC("sinf");
constexpr uint32_t kEndpointHasCharRequest = FCC("hchr");

// The record of an info request.
struct EndpointInfoRequest {
  uint32_t key;     // four-char code
  uintptr_t value;  // the value, or a pointer to it
};

LMSErr NetHolder_Clear(NetHolder* holder);
// Sets the callback on the holder's base stream, opening one when there is
// none. An instance opened here is closed again when setting its callback
// fails.
LMSErr NetHolder_Open(NetHolder* holder, uintptr_t callback, uintptr_t refcon);
// Opens the network component and links it with the base stream (direction
// 1: the holder's endpoint first). -50 when already connected or without a
// base stream; a link failure closes the component again.
LMSErr NetHolder_Connect(NetHolder* holder, Component network, uint32_t direction, uint32_t* outEndpoint);
// One idle to every owner linked in the base stream's graph; always 0.
LMSErr NetHolder_Idle(NetHolder* holder);
// Disposes the holder's endpoint (not its own group), closes the base
// stream and clears the holder; safe on a partly open or closed holder.
LMSErr NetHolder_Close(NetHolder* holder);

LMSErr NewEndpointPairForComponents(ComponentInstance a, ComponentInstance b, uint32_t* outA, uint32_t* outB);
LMSErr NewEndpointPairToNewComponent(ComponentInstance instance, FourCC type, FourCC subtype, uint32_t* outInstance,
                                     uint32_t* outNew);
LMSErr NewEndpointPairFromNewComponent(FourCC type, FourCC subtype, ComponentInstance instance, uint32_t* outNew,
                                       uint32_t* outInstance);

// Sends the chain to the endpoints of the opposite kind of the instance's
// group; -5402 (chain freed) for a kind other than 1 or 0x80000001.
int32_t ForwardToOppositeSide(ComponentInstance instance, uint32_t kind, MsgBlock* chain);
// Answers 'ginf', 'sinf' or 'hchr' from the instance itself ('hchr' with
// the address of the record's value), or, when it does not implement the
// request (0x80008002, -5400 or -8971), passes it to the endpoints of the
// opposite kind; any other message is passed on as it is (-50 only for an
// info request without its record).
int32_t EndpointInfoOrForward(ComponentInstance instance, uint32_t kind, uint32_t request,
                              EndpointInfoRequest* record, uint32_t size);
// A new cleared block holding a copy of the record, whose size is its
// fifth 32-bit word. 0 or -108 (-50 for a null record or out, or a size
// word below 20).
LMSErr DuplicateSizedRecord(const void* record, void** outCopy);
