#include "core/endpoints.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/host_calls.h"

namespace {

LMSEndpointRegistry gRegistry{};

constexpr uint32_t kSlotMask = 0xFFFF;
constexpr uint32_t kGenerationStep = 0x10000;
constexpr uint32_t kDirectionBit = 0x80000000u;
constexpr uint32_t kCloseOwnerFlag = 0x1;
constexpr size_t kVisitedInitial = 100;

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------
LMSEndpoint*& SlotRef(uint32_t slot) {
  return gRegistry.pages[slot / kLMSEndpointPageSlots][slot % kLMSEndpointPageSlots];
}

// The endpoint registered under the whole id (generation included).
LMSEndpoint* Find(uint32_t id) {
  const uint32_t slot = id & kSlotMask;
  if (id == 0 || slot >= gRegistry.capacity) return nullptr;
  LMSEndpoint* e = SlotRef(slot);
  return (e != nullptr && e->info.id == id) ? e : nullptr;
}

void FreePages() {
  for (auto& page : gRegistry.pages) page.reset();
  gRegistry.capacity = 0;
}

bool AddPage() {
  const uint32_t page = gRegistry.capacity / kLMSEndpointPageSlots;
  if (page >= kLMSEndpointMaxPages) return false;
  gRegistry.pages[page].reset(new (std::nothrow) LMSEndpoint*[kLMSEndpointPageSlots]());
  if (!gRegistry.pages[page]) return false;
  gRegistry.capacity += kLMSEndpointPageSlots;
  return true;
}

// Gives the endpoint the first free slot (slot 0 is never used) and its id.
LMSErr AllocateSlot(LMSEndpoint* e) {
  if (gRegistry.inUse == 0) {
    FreePages();
    if (!AddPage()) return kErrMemFull;
  }
  uint32_t from = 1;
  for (;;) {
    for (uint32_t s = from; s < gRegistry.capacity; ++s) {
      if (SlotRef(s) != nullptr) continue;
      SlotRef(s) = e;
      e->info.id = gRegistry.generation | s;
      gRegistry.generation += kGenerationStep;
      ++gRegistry.inUse;
      return kErrNone;
    }
    from = gRegistry.capacity;  // every earlier slot is taken
    if (!AddPage()) return kErrMemFull;
  }
}

void ReleaseSlot(uint32_t id) {
  SlotRef(id & kSlotMask) = nullptr;
  if (--gRegistry.inUse == 0) FreePages();
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------
// The owner's group (the first one in the list), disposing or not.
LMSEndpointGroup* FindGroup(ComponentInstance owner) {
  for (LMSEndpointGroup* g = gRegistry.groups; g != nullptr; g = g->next)
    if (g->owner == owner) return g;
  return nullptr;
}

// The owner's group that new endpoints may join.
LMSEndpointGroup* FindLiveGroup(ComponentInstance owner) {
  for (LMSEndpointGroup* g = gRegistry.groups; g != nullptr; g = g->next)
    if (g->owner == owner && !g->disposing) return g;
  return nullptr;
}

LMSEndpointGroup* GroupBySerial(uint64_t serial) {
  for (LMSEndpointGroup* g = gRegistry.groups; g != nullptr; g = g->next)
    if (g->serial == serial) return g;
  return nullptr;
}

LMSEndpointGroup* NewGroup(ComponentInstance owner) {
  auto* g = new (std::nothrow) LMSEndpointGroup{};
  if (g == nullptr) return nullptr;
  g->owner = owner;
  g->serial = ++gRegistry.nextSerial;
  g->next = gRegistry.groups;
  gRegistry.groups = g;
  return g;
}

void UnlinkGroup(LMSEndpointGroup* g) {
  for (LMSEndpointGroup** p = &gRegistry.groups; *p != nullptr; p = &(*p)->next) {
    if (*p == g) {
      *p = g->next;
      return;
    }
  }
}

uint64_t SerialOf(const LMSEndpointGroup* g) { return g ? g->serial : 0; }
uint64_t PeerGroupSerial(const LMSEndpoint* e) { return e->peer ? SerialOf(e->peer->group) : 0; }

// A visited list; an entry that cannot be added counts as visited, so a
// walk short of memory stops instead of running on unchecked.
template <class T>
class Visited {
 public:
  bool Reserve() {
    try {
      items_.reserve(kVisitedInitial);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // True when the value was not there and is now.
  bool Add(T v) {
    if (std::find(items_.begin(), items_.end(), v) != items_.end()) return false;
    try {
      items_.push_back(v);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::vector<T> items_;
};

// Ids of a group's endpoints in list order; false when short of memory.
bool CollectIds(const LMSEndpointGroup* g, std::vector<uint32_t>* out) {
  try {
    out->reserve(g->count);
    for (const LMSEndpoint* e = g->first; e != nullptr; e = e->next) out->push_back(e->info.id);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Endpoints
// ---------------------------------------------------------------------------
void UnlinkFromGroup(LMSEndpoint* e) {
  LMSEndpointGroup* g = e->group;
  if (g == nullptr) return;
  for (LMSEndpoint** p = &g->first; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      --g->count;
      break;
    }
  }
  e->next = nullptr;
  e->group = nullptr;
}

// Makes an endpoint of the kind at the head of the group and attaches it to
// the group's owner (the refcon it returns is stored; its result is not
// looked at).
LMSErr NewEndpoint(uint64_t groupSerial, uint32_t kind, uint32_t* outId) {
  *outId = 0;
  LMSEndpointGroup* g = GroupBySerial(groupSerial);
  if (g == nullptr) return kErrStreamBadData;
  auto* e = new (std::nothrow) LMSEndpoint{};
  if (e == nullptr) return kErrMemFull;
  const LMSErr err = AllocateSlot(e);
  if (err != kErrNone) {
    delete e;
    return err;
  }
  e->next = g->first;
  g->first = e;
  ++g->count;
  e->info.kind = kind;
  e->group = g;
  const uint32_t id = e->info.id;
  *outId = id;
  if (const ComponentInstance owner = g->owner; owner != 0) {
    uintptr_t refcon = 0;
    StreamAttachEndpoint(owner, id, kind, &refcon);
    if (LMSEndpoint* again = Find(id)) again->info.refcon = refcon;
  }
  return kErrNone;
}

// Detaches the endpoint from its owner (which still finds it in its group
// and linked while it is told), takes it out of its group, unlinks its peer,
// releases its slot and frees it. A disposal already under way for the
// endpoint makes this do nothing.
void DisposeOne(LMSEndpoint* e) {
  if (e->disposing) return;
  e->disposing = true;
  if (e->group != nullptr && e->group->owner != 0) {
    LMSEndpointInfo info = e->info;
    StreamDetachEndpoint(e->group->owner, &info);
  }
  // Only this call frees e; its group and peer fields were kept current by
  // whatever ran during the detach.
  UnlinkFromGroup(e);
  if (LMSEndpoint* p = e->peer) {
    if (p->peer == e) p->peer = nullptr;
    e->peer = nullptr;
  }
  ReleaseSlot(e->info.id);
  delete e;
}

// The peer first, then the endpoint.
void DisposeWithPeer(LMSEndpoint* e) {
  const uint32_t id = e->info.id;
  if (e->peer != nullptr) DisposeOne(e->peer);
  if (LMSEndpoint* again = Find(id)) DisposeOne(again);
}

// Disposes every endpoint of a group (each with its peer) until the list is
// empty. Endpoints whose disposal is already under way further up are only
// taken out of the list.
void EmptyGroup(LMSEndpointGroup* g) {
  while (g->first != nullptr) {
    LMSEndpoint* e = g->first;
    if (e->disposing) {
      UnlinkFromGroup(e);
      continue;
    }
    DisposeWithPeer(e);
  }
}

// The end of a group disposal: the group leaves the registry and is freed
// before its owner is closed, so that an owner whose Close reaches the
// router again finds nothing of it.
void FinishGroup(LMSEndpointGroup* g, uint32_t flags) {
  flags |= g->pendingFlags;
  const ComponentInstance owner = g->owner;
  UnlinkGroup(g);
  delete g;
  if ((flags & kCloseOwnerFlag) != 0 && owner != 0) HostCloseComponent(owner);
}

// Disposes a group (flags bit 0: close its owner). A group whose disposal
// is already under way only notes the flags for it.
void DisposeGroup(LMSEndpointGroup* g, uint32_t flags) {
  if (g->disposing) {
    g->pendingFlags |= flags;
    return;
  }
  g->disposing = true;
  EmptyGroup(g);
  FinishGroup(g, flags);
}

// Disposes the group and, through each of its endpoints' peers, every
// group reachable from it (those with flags 1: their owners are closed).
void DisposeGraph(uint64_t serial, uint32_t flags, Visited<uint64_t>& visited) {
  LMSEndpointGroup* g = GroupBySerial(serial);
  if (g == nullptr || !visited.Add(serial)) return;
  if (g->disposing) {
    g->pendingFlags |= flags;
    return;
  }
  g->disposing = true;  // from here on only this call frees g
  while (g->first != nullptr) {
    LMSEndpoint* e = g->first;
    if (e->disposing) {
      UnlinkFromGroup(e);
      continue;
    }
    const uint64_t peerGroup = PeerGroupSerial(e);
    DisposeWithPeer(e);
    if (peerGroup != 0) DisposeGraph(peerGroup, kCloseOwnerFlag, visited);
  }
  FinishGroup(g, flags);
}

// ---------------------------------------------------------------------------
// Creation with undo
// ---------------------------------------------------------------------------
// What a creation call made, so that a failure leaves nothing behind.
struct Undo {
  std::vector<uint32_t> endpoints;
  std::vector<uint64_t> groups;
  std::vector<ComponentInstance> opened;

  bool Reserve(size_t entries) {
    try {
      endpoints.reserve(2 * entries);
      groups.reserve(entries);
      opened.reserve(entries);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  void Rollback() {
    for (auto it = endpoints.rbegin(); it != endpoints.rend(); ++it)
      if (LMSEndpoint* e = Find(*it)) DisposeOne(e);
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
      if (LMSEndpointGroup* g = GroupBySerial(*it)) DisposeGroup(g, 0);
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) HostCloseComponent(*it);
  }
};

// Finds or makes the group of a request entry and writes it into the entry.
LMSErr GroupOfEntry(LMSEndpointSpec* s, uint64_t* outSerial, Undo& undo) {
  LMSEndpointGroup* g = nullptr;
  switch (s->ownerKind) {
    case kLMSEndpointOwnerInstance:
      g = FindLiveGroup(s->owner);
      if (g == nullptr) {
        g = NewGroup(s->owner);
        if (g == nullptr) return kErrMemFull;
        undo.groups.push_back(g->serial);
      }
      break;
    case kLMSEndpointOwnerComponent: {
      ComponentInstance ci = 0;
      const LMSErr err = HostOpenDefaultComponent(s->type, s->subtype, &ci);
      if (err != kErrNone) return err;
      if (ci == 0) return kErrCantOpenComponent;
      undo.opened.push_back(ci);
      s->owner = ci;
      g = NewGroup(ci);
      if (g == nullptr) return kErrMemFull;
      undo.groups.push_back(g->serial);
      break;
    }
    default:
      return kErrStreamBadData;
  }
  s->group = g;
  *outSerial = g->serial;
  return kErrNone;
}

// Makes an endpoint and records it for undo.
LMSErr NewEndpointUndoable(uint64_t groupSerial, uint32_t kind, uint32_t* outId, Undo& undo) {
  const LMSErr err = NewEndpoint(groupSerial, kind, outId);
  if (*outId != 0) undo.endpoints.push_back(*outId);
  return err;
}

// Links two endpoints that are still registered and not being disposed.
bool Link(uint32_t a, uint32_t b) {
  LMSEndpoint* ea = Find(a);
  LMSEndpoint* eb = Find(b);
  if (ea == nullptr || eb == nullptr || ea->disposing || eb->disposing) return false;
  ea->peer = eb;
  eb->peer = ea;
  return true;
}

void ClearEntryOutputs(LMSEndpointSpec* s, bool opened) {
  s->upstreamId = 0;
  s->downstreamId = 0;
  s->group = nullptr;
  if (opened) s->owner = 0;
}

// ---------------------------------------------------------------------------
// Deliveries
// ---------------------------------------------------------------------------
// The owner that receives what is sent to endpoint p, or 0.
ComponentInstance ReceiverOf(const LMSEndpoint* p) { return (p && p->group) ? p->group->owner : 0; }

int32_t DeliverData(uint32_t peerId, MsgBlock* chain) {
  LMSEndpoint* p = Find(peerId);
  const ComponentInstance owner = ReceiverOf(p);
  if (owner == 0) {
    MsgBlock_FreeChain(chain);
    return kErrStreamBadData;
  }
  LMSEndpointInfo info = p->info;
  return StreamRcvData(owner, &info, chain);
}

int32_t DeliverControl(uint32_t peerId, uint32_t code, uintptr_t data, uint32_t size) {
  LMSEndpoint* p = Find(peerId);
  const ComponentInstance owner = ReceiverOf(p);
  if (owner == 0) return kErrStreamBadData;
  LMSEndpointInfo info = p->info;
  return StreamRcvControl(owner, &info, code, data, size);
}

// The peer id of the endpoint when it can send (it has a group and a peer).
uint32_t SendingPeer(uint32_t id) {
  const LMSEndpoint* e = Find(id);
  return (e && e->group && e->peer) ? e->peer->info.id : 0;
}

// Peer ids of the group's endpoints of the kind that have a peer.
bool CollectTargets(const LMSEndpointGroup* g, uint32_t kind, std::vector<uint32_t>* out) {
  try {
    for (const LMSEndpoint* e = g->first; e != nullptr; e = e->next)
      if (e->info.kind == kind && e->peer != nullptr) out->push_back(e->peer->info.id);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void NotifyFrom(uint64_t serial, uint32_t arrivalId, Visited<ComponentInstance>& visited) {
  LMSEndpointGroup* g = GroupBySerial(serial);
  if (g == nullptr) return;
  const ComponentInstance owner = g->owner;
  if (!visited.Add(owner)) return;
  if (owner != 0) StreamIdle(owner);
  g = GroupBySerial(serial);
  if (g == nullptr) return;
  std::vector<uint32_t> ids;
  if (!CollectIds(g, &ids)) return;
  for (const uint32_t id : ids) {
    if (id == arrivalId) continue;
    const LMSEndpoint* e = Find(id);
    if (e == nullptr || e->peer == nullptr || e->peer->group == nullptr) continue;
    NotifyFrom(e->peer->group->serial, e->peer->info.id, visited);
  }
}

}  // namespace

LMSEndpointRegistry* LMSGetEndpointRegistry() { return &gRegistry; }

LMSErr LMSNewEndpoints(LMSEndpointSpec* entries, uint32_t count) {
  if (count == 0) return kErrNone;
  if (entries == nullptr) return kErrParam;
  for (uint32_t i = 0; i < count; ++i) ClearEntryOutputs(&entries[i], false);
  Undo undo;
  std::vector<uint64_t> serials;
  try {
    serials.resize(count);
  } catch (const std::bad_alloc&) {
    return kErrMemFull;
  }
  if (!undo.Reserve(count)) return kErrMemFull;

  LMSErr err = kErrNone;
  for (uint32_t i = 0; i < count && err == kErrNone; ++i) err = GroupOfEntry(&entries[i], &serials[i], undo);
  for (uint32_t i = 0; i + 1 < count && err == kErrNone; ++i) {
    uint32_t a = 0;
    uint32_t b = 0;
    err = NewEndpointUndoable(serials[i], kLMSEndpointDownstream, &a, undo);
    if (err == kErrNone) err = NewEndpointUndoable(serials[i + 1], kLMSEndpointUpstream, &b, undo);
    if (err == kErrNone && !Link(a, b)) err = kErrStreamBadData;
    if (err == kErrNone) {
      entries[i].downstreamId = a;
      entries[i + 1].upstreamId = b;
    }
  }
  if (err != kErrNone) {
    undo.Rollback();
    for (uint32_t i = 0; i < count; ++i)
      ClearEntryOutputs(&entries[i], entries[i].ownerKind == kLMSEndpointOwnerComponent);
    return err;
  }
  for (uint32_t i = 0; i < count; ++i) entries[i].group = GroupBySerial(serials[i]);
  return kErrNone;
}

LMSErr LMSInsertEndpointPair(LMSEndpointSpec* entry, uint32_t id) {
  if (entry == nullptr) return kErrParam;
  const LMSEndpoint* x = Find(id);
  if (x == nullptr || x->peer == nullptr) return kErrStreamBadData;
  const uint32_t xId = id;
  const uint32_t pId = x->peer->info.id;
  const uint32_t xKind = x->info.kind;
  const uint32_t pKind = x->peer->info.kind;

  Undo undo;
  if (!undo.Reserve(1)) return kErrMemFull;
  uint64_t serial = 0;
  uint32_t e1 = 0;
  uint32_t e2 = 0;
  LMSErr err = GroupOfEntry(entry, &serial, undo);
  if (err == kErrNone) err = NewEndpointUndoable(serial, xKind, &e1, undo);
  if (err == kErrNone) err = NewEndpointUndoable(serial, pKind, &e2, undo);
  if (err == kErrNone) {
    // The pair must still be linked, as it was, after the attach calls.
    LMSEndpoint* xe = Find(xId);
    LMSEndpoint* pe = Find(pId);
    const bool intact = xe && pe && xe->peer == pe && pe->peer == xe && !xe->disposing && !pe->disposing;
    if (!intact || !Link(xId, e2) || !Link(pId, e1)) err = kErrStreamBadData;
  }
  if (err != kErrNone) {
    undo.Rollback();
    entry->group = nullptr;
    if (entry->ownerKind == kLMSEndpointOwnerComponent) entry->owner = 0;
    return err;
  }
  entry->group = GroupBySerial(serial);
  return kErrNone;
}

LMSErr LMSDisposeEndpoint(uint32_t id, uint32_t flags) {
  LMSEndpoint* e = Find(id);
  if (e == nullptr || e->disposing) return kErrNone;
  Visited<uint64_t> visited;
  if (!visited.Reserve()) return kErrNone;
  if ((flags & kCloseOwnerFlag) == 0) {
    // The endpoint's own group stays; everything beyond its peer goes.
    if (e->group != nullptr) visited.Add(e->group->serial);
    const uint64_t peerGroup = PeerGroupSerial(e);
    DisposeWithPeer(e);
    if (peerGroup != 0) DisposeGraph(peerGroup, kCloseOwnerFlag, visited);
  } else if (e->group != nullptr) {
    DisposeGraph(e->group->serial, flags, visited);
  } else {
    DisposeWithPeer(e);
  }
  return kErrNone;
}

// The rule of the router for taking an owner out of the graph:
// 1. An owner with fewer than two endpoints: its group is disposed.
// 2. An owner with exactly two endpoints, one of each kind (bit 31 differs):
//    it sits in the middle of a chain, so its two peers (again one of each
//    kind) are linked to each other directly and its group is disposed.
//    A link always joins one endpoint of each kind; two endpoints of the
//    same kind cannot be bypassed this way and take case 3.
// 3. Otherwise a generic stream ('strm'/'gnrc') takes the owner's place:
//    every endpoint is detached from the old owner and attached to the new
//    instance. The old owner is not closed.
LMSErr LMSRemoveEndpointOwner(ComponentInstance owner, uint32_t flags) {
  LMSEndpointGroup* g = FindGroup(owner);
  if (g == nullptr) return kErrStreamBadData;
  if (g->disposing) {
    g->pendingFlags |= flags;
    return kErrNone;
  }
  if (g->count < 2) {
    DisposeGroup(g, flags);
    return kErrNone;
  }
  if (g->count == 2 && ((g->first->info.kind ^ g->first->next->info.kind) & kDirectionBit) != 0) {
    LMSEndpoint* e1 = g->first;
    LMSEndpoint* e2 = e1->next;
    LMSEndpoint* p1 = e1->peer;
    LMSEndpoint* p2 = e2->peer;
    if (p1 == e2) p1 = p2 = nullptr;  // linked to each other: nothing to bypass
    e1->peer = nullptr;
    e2->peer = nullptr;
    if (p1 != nullptr) p1->peer = p2;
    if (p2 != nullptr) p2->peer = p1;
    DisposeGroup(g, flags);
    return kErrNone;
  }

  const uint64_t serial = g->serial;
  ComponentInstance stream = 0;
  const LMSErr err = HostOpenDefaultComponent(FCC("strm"), FCC("gnrc"), &stream);
  if (err != kErrNone) return err;
  if (stream == 0) return kErrCantOpenComponent;
  std::vector<uint32_t> ids;
  g = GroupBySerial(serial);
  if (g == nullptr || !CollectIds(g, &ids)) {
    HostCloseComponent(stream);
    return g == nullptr ? kErrStreamBadData : kErrMemFull;
  }
  for (const uint32_t id : ids) {
    const LMSEndpoint* e = Find(id);
    if (e == nullptr || e->disposing) continue;
    if (const ComponentInstance old = ReceiverOf(e); old != 0) {
      LMSEndpointInfo info = e->info;
      StreamDetachEndpoint(old, &info);
    }
  }
  g = GroupBySerial(serial);
  if (g == nullptr) {
    HostCloseComponent(stream);
    return kErrStreamBadData;
  }
  g->owner = stream;
  ids.clear();
  if (!CollectIds(g, &ids)) return kErrMemFull;
  for (const uint32_t id : ids) {
    const LMSEndpoint* e = Find(id);
    if (e == nullptr || e->disposing) continue;
    uintptr_t refcon = 0;
    StreamAttachEndpoint(stream, id, e->info.kind, &refcon);
    if (LMSEndpoint* again = Find(id)) again->info.refcon = refcon;
  }
  return kErrNone;
}

int32_t LMSSendToPeer(uint32_t id, MsgBlock* chain) {
  const uint32_t peer = SendingPeer(id);
  if (peer == 0) {
    MsgBlock_FreeChain(chain);
    return kErrStreamBadData;
  }
  return DeliverData(peer, chain);
}

int32_t LMSSendToGroup(ComponentInstance owner, uint32_t kind, MsgBlock* chain) {
  const LMSEndpointGroup* g = FindGroup(owner);
  if (g == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrStreamBadData;
  }
  std::vector<uint32_t> targets;
  std::vector<MsgBlock*> copies;
  try {
    if (!CollectTargets(g, kind, &targets)) throw std::bad_alloc();
    copies.reserve(targets.size());
  } catch (const std::bad_alloc&) {
    MsgBlock_FreeChain(chain);
    return kErrMemFull;
  }
  if (targets.empty()) {
    MsgBlock_FreeChain(chain);
    return kErrNone;
  }
  // Every duplicate is taken before the chain is handed over.
  copies.push_back(chain);
  for (size_t i = 1; i < targets.size(); ++i) {
    MsgBlock* dup = MsgBlock_DupChain(chain);
    if (dup == nullptr) {
      for (MsgBlock* c : copies) MsgBlock_FreeChain(c);
      return kErrMemFull;
    }
    copies.push_back(dup);
  }
  int32_t result = kErrNone;
  for (size_t i = 0; i < targets.size(); ++i) result = DeliverData(targets[i], copies[i]);
  return result;
}

int32_t LMSSendControlToPeer(uint32_t id, uint32_t code, uintptr_t data, uint32_t size) {
  const uint32_t peer = SendingPeer(id);
  if (peer == 0) return kErrStreamBadData;
  return DeliverControl(peer, code, data, size);
}

int32_t LMSSendControlToGroup(ComponentInstance owner, uint32_t kind, uint32_t code, uintptr_t data, uint32_t size) {
  const LMSEndpointGroup* g = FindGroup(owner);
  if (g == nullptr) return kErrStreamBadData;
  std::vector<uint32_t> targets;
  if (!CollectTargets(g, kind, &targets)) return kErrMemFull;
  if (targets.empty()) return kErrStreamUnsupported;
  int32_t result = kErrNone;
  for (const uint32_t peer : targets) result = DeliverControl(peer, code, data, size);
  return result;
}

LMSErr LMSGetNextEndpoint(ComponentInstance owner, uint32_t id, LMSEndpointInfo* outInfo) {
  if (outInfo == nullptr) return kErrParam;
  const LMSEndpoint* next = nullptr;
  if (id == 0) {
    const LMSEndpointGroup* g = FindGroup(owner);
    next = g ? g->first : nullptr;
  } else if (const LMSEndpoint* e = Find(id)) {
    next = e->next;
  }
  if (next == nullptr) return kErrParam;
  *outInfo = next->info;
  return kErrNone;
}

LMSErr LMSSetEndpointRefCon(uint32_t id, uintptr_t refcon) {
  LMSEndpoint* e = Find(id);
  if (e == nullptr) return kErrStreamBadData;
  e->info.refcon = refcon;
  return kErrNone;
}

LMSErr LMSGetEndpointRefCon(uint32_t id, uintptr_t* outRefcon) {
  if (outRefcon == nullptr) return kErrParam;
  const LMSEndpoint* e = Find(id);
  if (e == nullptr) return kErrStreamBadData;
  *outRefcon = e->info.refcon;
  return kErrNone;
}

LMSErr LMSGetPeerEndpointInfo(uint32_t id, LMSEndpointInfo* outInfo) {
  if (outInfo == nullptr) return kErrParam;
  const LMSEndpoint* e = Find(id);
  if (e == nullptr || e->peer == nullptr) return kErrStreamBadData;
  *outInfo = e->peer->info;
  return kErrNone;
}

LMSErr LMSGetEndpointOwner(uint32_t id, ComponentInstance* outOwner) {
  if (outOwner == nullptr) return kErrParam;
  *outOwner = 0;
  const LMSEndpoint* e = Find(id);
  if (e == nullptr) return kErrStreamBadData;
  *outOwner = ReceiverOf(e);
  return kErrNone;
}

LMSErr LMSNotifyEndpointGraph(ComponentInstance owner) {
  const LMSEndpointGroup* g = FindGroup(owner);
  if (g == nullptr) return kErrNone;
  Visited<ComponentInstance> visited;
  if (!visited.Reserve()) return kErrNone;
  NotifyFrom(g->serial, 0, visited);
  return kErrNone;
}

uint32_t LMSCountEndpoints(ComponentInstance owner, uint32_t kind) {
  const LMSEndpointGroup* g = FindGroup(owner);
  uint32_t n = 0;
  for (const LMSEndpoint* e = g ? g->first : nullptr; e != nullptr; e = e->next)
    if (kind == 0 || e->info.kind == kind) ++n;
  return n;
}

bool LMSResetEndpointRegistryForTesting() {
  if (gRegistry.inUse != 0) return false;
  for (const LMSEndpointGroup* g = gRegistry.groups; g != nullptr; g = g->next)
    if (g->first != nullptr) return false;
  while (LMSEndpointGroup* g = gRegistry.groups) {
    gRegistry.groups = g->next;
    delete g;
  }
  FreePages();
  gRegistry.generation = 0;
  return true;
}
