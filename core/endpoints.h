// Endpoints and message routing.
//
// Components that exchange data are wired into a graph of numbered
// endpoints instead of holding pointers to one another. Each participating
// component instance owns a group of endpoints; each endpoint is linked to
// one peer endpoint in another group. A component sends a chain, a control
// message or an idle call to the peer of one of its endpoints, and the
// router delivers it to the owner of that peer through the owner's Stream
// interface (core/stream_interface.h).
//
// Ids: generation in the high 16 bits, slot number in the low 16 bits. An
// id is resolved only while the whole id matches: an id whose slot has been
// reused by a newer endpoint reaches nothing (-5402).
//
// Every send takes the chain: it is delivered or freed, never left with the
// caller.
//
// Owners run inside the calls that reach them (sends, idles, attach and
// detach, close). They may create and dispose endpoints and owners from
// there; the walks re-check every endpoint and group after each call out.
//
// Everything here runs on the host's calling thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/msgblock.h"
#include "core/stream_interface.h"
#include "platform/host/host_types.h"

struct LMSEndpointGroup;

struct LMSEndpoint {
  LMSEndpoint* next;        // next endpoint in the same group
  LMSEndpointInfo info;     // {id, kind, refcon}
  LMSEndpoint* peer;        // the linked endpoint in another group, or null
  LMSEndpointGroup* group;  // the group that owns it
  bool disposing;           // a disposal of this endpoint is under way
};

struct LMSEndpointGroup {
  LMSEndpointGroup* next;   // next group of the registry
  ComponentInstance owner;  // receives what is sent to this group's endpoints
  uint32_t count;           // endpoints in the list
  LMSEndpoint* first;       // newest endpoint first
  uint64_t serial;          // identifies this group across calls out
  bool disposing;           // a disposal of this group is under way
  uint32_t pendingFlags;    // disposal flags asked for while disposing
};

constexpr uint32_t kLMSEndpointPageSlots = 256;
constexpr uint32_t kLMSEndpointMaxPages = 32;

struct LMSEndpointRegistry {
  uint32_t capacity;    // slots the allocated pages provide
  uint32_t inUse;       // slots holding an endpoint
  uint32_t generation;  // high half of the next id; grows by 0x10000 per allocation
  std::array<std::unique_ptr<LMSEndpoint*[]>, kLMSEndpointMaxPages> pages;
  LMSEndpointGroup* groups;  // head of the group list
  uint64_t nextSerial;       // serial of the next group
};

// Owner kinds of a request entry.
constexpr uint32_t kLMSEndpointOwnerInstance = 1;   // an existing instance (owner field)
constexpr uint32_t kLMSEndpointOwnerComponent = 2;  // open a component by type and subtype

struct LMSEndpointSpec {
  uint32_t ownerKind;        // 1 or 2
  uint32_t upstreamId;       // out: endpoint linked to the previous entry's owner (0 for the first)
  uint32_t downstreamId;     // out: endpoint linked to the next entry's owner (0 for the last)
  LMSEndpointGroup* group;   // out: the owner's group
  ComponentInstance owner;   // in for kind 1, out for kind 2
  FourCC type;               // kind 2
  FourCC subtype;            // kind 2
};

// The process-wide registry.
LMSEndpointRegistry* LMSGetEndpointRegistry();

// lmsd 100: builds the chain owner 1 - owner 2 - ... - owner n. Each
// neighbouring pair gets an endpoint of kind 0x80000001 in the first group
// and one of kind 1 in the second, linked as peers. On an error, what this
// call made (endpoints, new groups, components it opened) is undone and
// the out fields are cleared.
LMSErr LMSNewEndpoints(LMSEndpointSpec* entries, uint32_t count);
// lmsd 101: flags bit 0 clear: disposes the endpoint with its peer and
// every group beyond the peer (their owners are closed); the endpoint's
// own group stays. Bit 0 set: disposes every group reachable from the
// endpoint's group and closes every owner, its own included.
LMSErr LMSDisposeEndpoint(uint32_t id, uint32_t flags);
// lmsd 102: puts the entry's owner between the endpoint and its peer.
LMSErr LMSInsertEndpointPair(LMSEndpointSpec* entry, uint32_t id);
// lmsd 103: takes an owner out of the graph (flags bit 0: close it).
LMSErr LMSRemoveEndpointOwner(ComponentInstance owner, uint32_t flags);
// lmsd 104: RcvData to the owner of the peer; the receiver's result, or
// -5402 (chain freed) when there is nobody to receive it.
int32_t LMSSendToPeer(uint32_t id, MsgBlock* chain);
// lmsd 105: RcvData through every endpoint of the owner that has the kind:
// the first delivery gets the chain, each further one a shared duplicate.
// The last delivery's result; 0 (chain freed) when no endpoint took it;
// -5402 (chain freed) when the owner has no group; -108 (everything
// freed) when a duplicate cannot be made.
int32_t LMSSendToGroup(ComponentInstance owner, uint32_t kind, MsgBlock* chain);
// lmsd 106: RcvControl to the owner of the peer, or -5402.
int32_t LMSSendControlToPeer(uint32_t id, uint32_t code, uintptr_t data, uint32_t size);
// lmsd 107: RcvControl through every endpoint of the owner that has the
// kind and a peer; the last result; -5402 without a group, -5400 when no
// endpoint matches.
int32_t LMSSendControlToGroup(ComponentInstance owner, uint32_t kind, uint32_t code, uintptr_t data, uint32_t size);
// lmsd 108: the triple of the endpoint after `id` in its group's list, or
// of the owner's first endpoint when id is 0; -50 when there is none.
LMSErr LMSGetNextEndpoint(ComponentInstance owner, uint32_t id, LMSEndpointInfo* outInfo);
// lmsd 110, 111
LMSErr LMSSetEndpointRefCon(uint32_t id, uintptr_t refcon);
LMSErr LMSGetEndpointRefCon(uint32_t id, uintptr_t* outRefcon);
// lmsd 112: the peer's triple; -5402 without a peer.
LMSErr LMSGetPeerEndpointInfo(uint32_t id, LMSEndpointInfo* outInfo);
// lmsd 113
LMSErr LMSGetEndpointOwner(uint32_t id, ComponentInstance* outOwner);
// lmsd 114: Idle to every owner reachable from this one, once each, depth
// first.
LMSErr LMSNotifyEndpointGraph(ComponentInstance owner);
// lmsd 136: the owner's endpoints of that kind (all when kind is 0).
uint32_t LMSCountEndpoints(ComponentInstance owner, uint32_t kind);

// Test support: starts the id sequence again (generation 0). Only an empty
// registry is reset; false otherwise.
bool LMSResetEndpointRegistryForTesting();
