// The component manager of the host.
//
// Registrations are kept in registration order; "open default" takes the
// first one that matches. The host's own components are opened by "open
// default" after every registration (so a module's component of the same
// type and subtype is the default) and by their ids; searches, counts and
// the registration list show only the registered components, and the
// host's own stay when the registrations are forgotten.
//
// A Component id is a small counter (high bit clear, never 0); a
// ComponentInstance id has the high bit set and comes from its own
// counter, so an id is never reused while ids remain and a closed or
// made-up instance id is refused with -2002. Both kinds may be passed
// where "a component or an instance" is accepted.
//
// The tables are guarded by one mutex that is never held while a
// component runs: a call copies what it needs (entry, storage) and calls
// on the caller's thread. Calls nest (components call components); a
// per-thread depth limit turns runaway recursion into an error.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/builtin_components.h"
#include "platform/host/host_control.h"
#include "platform/host/host_data_handler.h"
#include "platform/host/host_internal.h"
#include "platform/win32/win32.h"
#include "tools/rescomp/resfile.h"

namespace {

constexpr uint32_t kInstanceBit = 0x80000000u;
constexpr int kMaxCallDepth = 200;

struct Registration {
  Component id = 0;
  ComponentDescription desc{};
  uint32_t version = 0;
  std::string name;
  std::string info;
  std::string entryName;
  ComponentDispatchProc entry = nullptr;
  bool global = false;
  std::shared_ptr<const lumaro::ComponentResourceOrigin> origin;  // null for direct registrations
  void* globals = nullptr;  // the component's shared storage (its own to free)
  std::vector<lmsres::ThngPublicResource> publicResources;       // from the 'thng'
  std::map<std::pair<FourCC, int16_t>, std::vector<uint8_t>> publicData;  // given directly (tests)
  std::shared_ptr<Registration> substitute;  // opening this registration opens that one instead
};

struct Instance {
  std::shared_ptr<Registration> reg;
  void* storage = nullptr;
  bool closing = false;
};

// The instances' call entries in a table indexed by the low bits of their
// id, read without the mutex: a component call finds its instance in
// constant time. An instance whose slot is taken by another is found
// through the map alone. Slots are written under the mutex; a reader
// checks the id before and after it reads the entry and storage.
constexpr uint32_t kFastSlots = 1u << 16;
struct FastSlot {
  std::atomic<ComponentInstance> id{0};
  std::atomic<ComponentDispatchProc> entry{nullptr};
  std::atomic<void*> storage{nullptr};
};

struct Manager {
  std::mutex mutex;
  std::unique_ptr<FastSlot[]> fast{new FastSlot[kFastSlots]};
  std::vector<std::shared_ptr<Registration>> registrations;  // registration order
  std::vector<std::shared_ptr<Registration>> builtins;       // the host's own, after the registrations
  std::unordered_map<ComponentInstance, Instance> instances;
  // Identifiers handed out by a substitution: each opens the substituted
  // registration itself.
  std::map<Component, std::shared_ptr<Registration>> substituted;
  uint32_t nextComponent = 1;
  uint32_t nextInstance = 1;
  std::shared_ptr<const lumaro::ComponentResourceOrigin> registeringFrom;
};

Manager* NewManager();

Manager& M() {
  static Manager* m = NewManager();  // lives until exit
  return *m;
}

FastSlot& FastSlotOf(ComponentInstance ci) { return M().fast[ci & (kFastSlots - 1)]; }

// Caller holds the mutex.
void ClaimFastSlot(ComponentInstance ci, ComponentDispatchProc entry) {
  FastSlot& s = FastSlotOf(ci);
  if (s.id.load(std::memory_order_relaxed) != 0) return;
  s.entry.store(entry, std::memory_order_relaxed);
  s.storage.store(nullptr, std::memory_order_relaxed);
  s.id.store(ci, std::memory_order_release);
}

// Caller holds the mutex.
void ReleaseFastSlot(ComponentInstance ci) {
  FastSlot& s = FastSlotOf(ci);
  if (s.id.load(std::memory_order_relaxed) == ci) s.id.store(0, std::memory_order_release);
}

// The entry and storage of a live instance from its slot; false when the
// slot holds another instance (the map then answers).
bool FastLookup(ComponentInstance ci, ComponentDispatchProc* entry, void** storage) {
  if ((ci & kInstanceBit) == 0) return false;
  FastSlot& s = FastSlotOf(ci);
  if (s.id.load(std::memory_order_acquire) != ci) return false;
  *entry = s.entry.load(std::memory_order_relaxed);
  *storage = s.storage.load(std::memory_order_acquire);
  return s.id.load(std::memory_order_acquire) == ci;
}

// The call depth is read on every component call: kept in the static TLS
// block, so reading it needs no look-up.
__attribute__((tls_model("initial-exec"))) thread_local int tCallDepth = 0;
// Component calls made on this thread (the benchmarks read it).
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tCallCount = 0;

// Runs a component entry with the depth guard.
ComponentResult CallEntry(ComponentDispatchProc entry, ComponentParameters* params, void* storage) {
  if (tCallDepth >= kMaxCallDepth) return kErrHostCallTooDeep;
  ++tCallDepth;
  ++tCallCount;
  ComponentResult r;
  try {
    r = entry(params, storage);
  } catch (const std::bad_alloc&) {
    r = kErrMemFull;
  } catch (...) {
    r = kErrParam;
  }
  --tCallDepth;
  return r;
}

// Caller holds the mutex.
std::shared_ptr<Registration> FindRegistrationLocked(Component id) {
  Manager& m = M();
  for (const auto& r : m.registrations)
    if (r->id == id) return r;
  for (const auto& r : m.builtins)
    if (r->id == id) return r;
  auto hidden = m.substituted.find(id);
  if (hidden != m.substituted.end()) return hidden->second;
  return nullptr;
}

// Registrations, then the host's own components, in that order.
template <class F>
void ForEachComponentLocked(F&& f) {
  Manager& m = M();
  for (const auto& r : m.registrations)
    if (!f(r)) return;
  for (const auto& r : m.builtins)
    if (!f(r)) return;
}

Instance* FindInstanceLocked(ComponentInstance ci) {
  if ((ci & kInstanceBit) == 0) return nullptr;
  auto it = M().instances.find(ci);
  return (it == M().instances.end() || it->second.closing) ? nullptr : &it->second;
}

bool Matches(const Registration& r, const ComponentDescription* d) {
  if (d == nullptr) return true;
  if (d->componentType != 0 && d->componentType != r.desc.componentType) return false;
  if (d->componentSubType != 0 && d->componentSubType != r.desc.componentSubType) return false;
  if (d->componentManufacturer != 0 && d->componentManufacturer != r.desc.componentManufacturer)
    return false;
  return (r.desc.componentFlags & d->componentFlagsMask) == (d->componentFlags & d->componentFlagsMask);
}

uint32_t NextId(uint32_t* counter, uint32_t bit) {
  Manager& m = M();
  for (;;) {
    uint32_t v = (*counter)++ & ~kInstanceBit;
    if (*counter > ~kInstanceBit) *counter = 1;
    if (v == 0) continue;
    const uint32_t id = v | bit;
    if (bit != 0 ? m.instances.count(id) == 0 : FindRegistrationLocked(id) == nullptr) return id;
  }
}

Component AddRegistration(std::shared_ptr<Registration> reg, bool first = false) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  reg->id = NextId(&m.nextComponent, 0);
  if (first) {
    m.registrations.insert(m.registrations.begin(), reg);
  } else {
    m.registrations.push_back(reg);
  }
  return reg->id;
}

Manager* NewManager() {
  auto* m = new Manager;
  for (const lumaro::BuiltinComponent& b : lumaro::BuiltinComponents()) {
    auto reg = std::make_shared<Registration>();
    reg->desc = b.desc;
    reg->entry = b.entry;
    reg->name = b.name;
    reg->version = b.version;
    reg->global = true;
    reg->id = m->nextComponent++;
    m->builtins.push_back(std::move(reg));
  }
  return m;
}

// The public resource (type, id) of a registration: given directly, or
// from its resource file when its 'thng' makes it public: the resource
// the 'thng' lists as (type, id), else the id-th resource of that type it
// lists. Components registered from one resource file so each publish
// their own (type, 1): one lists 'rsmi' 1, the next 'rsmi' 2, and so on.
// Caller holds the mutex.
const std::vector<uint8_t>* PublicResourceLocked(const Registration& r, FourCC type, int16_t id) {
  auto given = r.publicData.find({type, id});
  if (given != r.publicData.end()) return &given->second;
  if (r.origin == nullptr || r.origin->contents == nullptr) return nullptr;
  const bool listed = std::any_of(r.publicResources.begin(), r.publicResources.end(),
                                  [&](const auto& p) { return p.type == type && p.id == id; });
  if (listed) return lumaro::FindResourceData(*r.origin->contents, type, id);
  int32_t position = 0;
  for (const auto& p : r.publicResources)
    if (p.type == type && ++position == id) return lumaro::FindResourceData(*r.origin->contents, type, p.id);
  return nullptr;
}

// A block with one argument slot: Open and Close pass the instance.
struct OneSlotBlock {
  ComponentParameters head;
  uintptr_t slot;
};

ComponentResult CallStandard(ComponentDispatchProc entry, int16_t selector, ComponentInstance ci,
                             void* storage) {
  OneSlotBlock b{};
  b.head.paramSize = kComponentSlotBytes;
  b.head.what = selector;
  b.slot = ci;
  return CallEntry(entry, &b.head, storage);
}

void DestroyInstance(ComponentInstance ci) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  ReleaseFastSlot(ci);
  m.instances.erase(ci);
}

void CopyText(char* out, size_t size, const std::string& s) {
  const size_t n = std::min(size - 1, s.size());
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

}  // namespace

namespace lumaro {

LMSErr HostOpenComponent(Component comp, ComponentInstance* outInstance) {
  if (outInstance == nullptr) return kErrParam;
  *outInstance = 0;
  Manager& m = M();
  std::shared_ptr<Registration> reg;
  ComponentInstance ci;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    reg = FindRegistrationLocked(comp);
    if (reg == nullptr) return kErrCantOpenComponent;
    if (reg->substitute && m.substituted.count(comp) == 0) reg = reg->substitute;
    ci = NextId(&m.nextInstance, kInstanceBit);
    m.instances.emplace(ci, Instance{reg, nullptr, false});
    ClaimFastSlot(ci, reg->entry);
  }
  const ComponentResult r = CallStandard(reg->entry, kComponentOpenSelect, ci, nullptr);
  if (r != 0) {
    // Close with whatever storage Open managed to set, then forget the id.
    void* storage = nullptr;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (Instance* inst = FindInstanceLocked(ci)) {
        storage = inst->storage;
        inst->closing = true;
      }
    }
    CallStandard(reg->entry, kComponentCloseSelect, ci, storage);
    DestroyInstance(ci);
    const LMSErr err = LMSErr(r);
    return err != 0 ? err : LMSErr(kErrCantOpenComponent);
  }
  *outInstance = ci;
  return kErrNone;
}

LMSErr HostOpenDefaultComponent(FourCC type, FourCC subType, ComponentInstance* outInstance) {
  if (outInstance == nullptr) return kErrParam;
  *outInstance = 0;
  Component comp = 0;
  {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    ForEachComponentLocked([&](const std::shared_ptr<Registration>& r) {
      if (r->desc.componentType != type || r->desc.componentSubType != subType) return true;
      comp = r->id;
      return false;
    });
  }
  if (comp == 0) return kErrCantOpenComponent;
  return HostOpenComponent(comp, outInstance);
}

ComponentInstance HostOpenDefaultComponentOrNull(FourCC type, FourCC subType) {
  ComponentInstance ci = 0;
  return HostOpenDefaultComponent(type, subType, &ci) == kErrNone ? ci : 0;
}

void* HostGetComponentGlobals(ComponentInstance ci) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  // An instance being closed still reaches its component's globals.
  auto it = (ci & kInstanceBit) ? m.instances.find(ci) : m.instances.end();
  return it != m.instances.end() ? it->second.reg->globals : nullptr;
}

void HostSetComponentGlobals(ComponentInstance ci, void* globals) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = (ci & kInstanceBit) ? m.instances.find(ci) : m.instances.end();
  if (it != m.instances.end()) it->second.reg->globals = globals;
}

// The handlers registered for the reference's type, in registration order
// (a module's own before the host's). With a reference, a handler that
// answers CanUseDataRef without the flags asked for is passed over (one
// that does not answer it at all is taken as it is); without one, or when
// every handler passes, the first of the type.
Component HostFindDataHandlerForDataRef(Handle dataRef, FourCC type, uint32_t flags) {
  std::vector<Component> candidates;
  {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    ForEachComponentLocked([&](const std::shared_ptr<Registration>& r) {
      if (r->desc.componentType == kDataHandlerType && r->desc.componentSubType == type) candidates.push_back(r->id);
      return true;
    });
  }
  if (candidates.empty()) return 0;
  if (dataRef == nullptr) return candidates.front();
  const uint32_t wanted = flags ? flags : kDataHCanRead;
  for (const Component comp : candidates) {
    ComponentInstance ci = 0;
    if (HostOpenComponent(comp, &ci) != kErrNone) continue;
    uint32_t answer = 0;
    ComponentParamBlock<2> b{};
    b.head.paramSize = 2 * kComponentSlotBytes;
    b.head.what = kDataHCanUseDataRefSelect;
    b.slots[0] = reinterpret_cast<uintptr_t>(dataRef);
    b.slots[1] = reinterpret_cast<uintptr_t>(&answer);
    const ComponentResult r = HostCallComponent(ci, &b.head);
    HostCloseComponent(ci);
    if (r != 0 || (answer & wanted) == wanted) return comp;
  }
  return candidates.front();
}

LMSErr HostCloseComponent(ComponentInstance ci) {
  Manager& m = M();
  ComponentDispatchProc entry;
  void* storage;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    Instance* inst = FindInstanceLocked(ci);
    if (inst == nullptr) return kErrBadComponentInstance;
    inst->closing = true;  // a second close is refused from here on
    entry = inst->reg->entry;
    storage = inst->storage;
  }
  const ComponentResult r = CallStandard(entry, kComponentCloseSelect, ci, storage);
  DestroyInstance(ci);
  return LMSErr(r);
}

void HostSetInstanceStorage(ComponentInstance ci, void* storage) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Storage may still be set while Open fails and Close runs.
  auto it = (ci & kInstanceBit) ? m.instances.find(ci) : m.instances.end();
  if (it != m.instances.end()) it->second.storage = storage;
  FastSlot& s = FastSlotOf(ci);
  if (it != m.instances.end() && s.id.load(std::memory_order_relaxed) == ci)
    s.storage.store(storage, std::memory_order_release);
}

void* HostGetInstanceStorage(ComponentInstance ci) {
  ComponentDispatchProc entry = nullptr;
  void* fast = nullptr;
  if (FastLookup(ci, &entry, &fast)) return fast;
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = (ci & kInstanceBit) ? m.instances.find(ci) : m.instances.end();
  return it != m.instances.end() ? it->second.storage : nullptr;
}

ComponentResult HostCallComponent(ComponentInstance ci, ComponentParameters* params) {
  if (params == nullptr) return kErrParam;
  ComponentDispatchProc entry;
  void* storage;
  if (FastLookup(ci, &entry, &storage)) return CallEntry(entry, params, storage);
  {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    Instance* inst = FindInstanceLocked(ci);
    if (inst == nullptr) {
      // An instance being closed still answers its own Close-time calls.
      auto it = (ci & kInstanceBit) ? m.instances.find(ci) : m.instances.end();
      if (it == m.instances.end()) return kErrBadComponentInstance;
      inst = &it->second;
    }
    entry = inst->reg->entry;
    storage = inst->storage;
  }
  return CallEntry(entry, params, storage);
}

ComponentResult HostDelegateComponentCall(ComponentParameters* params, ComponentInstance delegate) {
  return HostCallComponent(delegate, params);
}

Component HostFindNextComponent(Component previous, const ComponentDescription* looking) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.registrations.begin();
  if (previous != 0) {
    it = std::find_if(m.registrations.begin(), m.registrations.end(),
                      [previous](const auto& r) { return r->id == previous; });
    if (it == m.registrations.end()) return 0;
    ++it;
  }
  for (; it != m.registrations.end(); ++it)
    if (Matches(**it, looking)) return (*it)->id;
  return 0;
}

// Substitution: while it holds, the captured registration stays where it
// is (searches and counts find it, its description is its own), but
// opening it opens the substitute. The identifier answered opens the
// captured component itself. One substitution per registration at a time,
// and a registration never substitutes for itself.
Component HostSubstituteComponent(Component captured, uint32_t substituteComponentOrInstance) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  std::shared_ptr<Registration> target;
  for (const auto& r : m.registrations)
    if (r->id == captured) target = r;
  std::shared_ptr<Registration> by;
  if (substituteComponentOrInstance & kInstanceBit) {
    if (Instance* inst = FindInstanceLocked(substituteComponentOrInstance)) by = inst->reg;
  } else {
    by = FindRegistrationLocked(substituteComponentOrInstance);
  }
  if (target == nullptr || by == nullptr || target == by || target->substitute) return 0;
  const Component id = NextId(&m.nextComponent, 0);
  m.substituted.emplace(id, target);
  target->substitute = by;
  return id;
}

LMSErr HostRestoreSubstitutedComponent(Component identifier) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.substituted.find(identifier);
  if (it == m.substituted.end()) return kErrCantOpenComponent;
  it->second->substitute.reset();
  m.substituted.erase(it);
  return kErrNone;
}

int32_t HostCountComponents(const ComponentDescription* looking) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  return int32_t(std::count_if(m.registrations.begin(), m.registrations.end(),
                               [looking](const auto& r) { return Matches(*r, looking); }));
}

LMSErr HostGetComponentDescription(uint32_t componentOrInstance, ComponentDescription* out) {
  if (out == nullptr) return kErrParam;
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  std::shared_ptr<Registration> reg;
  if (componentOrInstance & kInstanceBit) {
    if (Instance* inst = FindInstanceLocked(componentOrInstance)) reg = inst->reg;
  } else {
    reg = FindRegistrationLocked(componentOrInstance);
  }
  if (reg == nullptr) return kErrBadComponentInstance;
  *out = reg->desc;
  return kErrNone;
}

int32_t HostGetComponentVersion(ComponentInstance ci) {
  ComponentParamBlock<0> b{};
  b.head.what = kComponentVersionSelect;
  return HostCallComponent(ci, &b.head);
}

int32_t HostCountComponentInstances(Component comp) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  int32_t n = 0;
  for (const auto& [id, inst] : m.instances)
    if (!inst.closing && inst.reg->id == comp) ++n;
  return n;
}

Component HostComponentOfInstance(ComponentInstance ci) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  Instance* inst = FindInstanceLocked(ci);
  return inst ? inst->reg->id : 0;
}

LMSErr HostRegisterComponentResourceFile(HostResRef file) {
  auto origin = std::make_shared<ComponentResourceOrigin>();
  if (!ResourceFileOrigin(file, origin.get())) return kErrResFileNotFound;
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.registeringFrom = std::move(origin);
  return kErrNone;
}

// Decodes a 'thng' registration and resolves its entry by name in the
// module of the resource file registered last. Answers the new Component,
// or 0 when the data is malformed or the entry cannot be found.
Component HostRegisterComponentResource(Handle thng, int32_t global) {
  std::shared_ptr<const ComponentResourceOrigin> origin;
  {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    origin = m.registeringFrom;
  }
  const size_t size = HostHandleSize(thng);
  if (origin == nullptr || HostLastMemoryError() != kErrNone) return 0;
  lmsres::ThngRecord rec;
  if (!lmsres::DecodeThng(reinterpret_cast<const uint8_t*>(*thng), size, &rec)) return 0;
  if (origin->module == nullptr || rec.entryName.empty()) return 0;
  // Through the untyped code pointer: the symbol is a dispatch entry.
  auto entry = reinterpret_cast<ComponentDispatchProc>(reinterpret_cast<HostProcPtr>(
      GetProcAddress(static_cast<HMODULE>(origin->module), rec.entryName.c_str())));
  if (entry == nullptr) {
    std::fprintf(stderr, "Lumaro: component entry %s not found in %s\n", rec.entryName.c_str(),
                 origin->windowsPath.c_str());
    return 0;
  }
  auto reg = std::make_shared<Registration>();
  reg->desc = ComponentDescription{rec.type, rec.subType, rec.manufacturer, rec.flags, rec.flagsMask};
  reg->version = rec.version;
  reg->name = rec.name;
  reg->info = rec.info;
  reg->entryName = rec.entryName;
  reg->entry = entry;
  reg->global = global != 0;
  reg->origin = std::move(origin);
  reg->publicResources = rec.publicResources;
  return AddRegistration(std::move(reg));
}

LMSErr HostGetComponentPublicResourceList(FourCC resType, int16_t resID, const ComponentDescription* looking,
                                          HostAtomContainer* outList) {
  if (outList == nullptr) return kErrParam;
  *outList = nullptr;
  std::vector<std::pair<Component, std::vector<uint8_t>>> found;
  {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto& r : m.registrations) {
      if (!Matches(*r, looking)) continue;
      if (const std::vector<uint8_t>* data = PublicResourceLocked(*r, resType, resID))
        found.emplace_back(r->id, *data);
    }
  }
  HostAtomContainer list = nullptr;
  if (LMSErr err = HostNewAtomContainer(&list); err != kErrNone) return err;
  for (const auto& [comp, data] : found) {
    const LMSErr err = HostAtomInsertChild(list, 0, FCC("comp"), comp, 0, int32_t(data.size()),
                                           data.empty() ? nullptr : data.data(), nullptr);
    if (err != kErrNone) {
      HostDisposeAtomContainer(list);
      return err;
    }
  }
  *outList = list;
  return kErrNone;
}

// The component's own resource file, opened again by its path (and made
// current, as any open does).
HostResRef HostOpenComponentResourceFile(Component comp) {
  std::shared_ptr<const ComponentResourceOrigin> origin;
  {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto reg = FindRegistrationLocked(comp);
    if (reg != nullptr) origin = reg->origin;
  }
  if (origin == nullptr) return -1;
  return OpenResourceFileByPath(origin->windowsPath.c_str());
}

namespace {
std::shared_ptr<const ComponentResourceOrigin> OriginOf(Component comp) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto reg = FindRegistrationLocked(comp);
  return reg ? reg->origin : nullptr;
}
}  // namespace

// The resource from the file the component was registered from, as a
// handle the caller owns.
LMSErr HostGetComponentResource(Component comp, FourCC type, int16_t id, Handle* outHandle) {
  if (outHandle == nullptr) return kErrParam;
  *outHandle = nullptr;
  auto origin = OriginOf(comp);
  if (origin == nullptr || origin->contents == nullptr) return kErrResFileNotFound;
  const std::vector<uint8_t>* data = FindResourceData(*origin->contents, type, id);
  if (data == nullptr) return kErrResNotFound;
  Handle h = NewHandleFromBytes(data->data(), data->size());
  if (h == nullptr) return kErrMemFull;
  *outHandle = h;
  return kErrNone;
}

// Item index (1-based) of string list listID of the component's file into
// a length-prefixed buffer of 256 bytes; the buffer is empty on failure.
LMSErr HostGetComponentString(Component comp, int16_t listID, int16_t index, unsigned char* outString) {
  if (outString == nullptr) return kErrParam;
  outString[0] = 0;
  auto origin = OriginOf(comp);
  if (origin == nullptr || origin->contents == nullptr) return kErrResFileNotFound;
  const std::vector<uint8_t>* data = FindResourceData(*origin->contents, FCC("STR#"), listID);
  if (data == nullptr) return kErrResNotFound;
  std::vector<std::string> items;
  if (!lmsres::DecodeStringList(data->data(), data->size(), &items)) return kErrResNotFound;
  if (index < 1 || size_t(index) > items.size()) return kErrResNotFound;
  const std::string& s = items[size_t(index) - 1];
  const size_t n = std::min<size_t>(s.size(), 255);
  outString[0] = uint8_t(n);
  std::memcpy(outString + 1, s.data(), n);
  return kErrNone;
}

void ResetComponents() {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (const auto& r : m.registrations) r->substitute.reset();
  m.registrations.clear();
  m.substituted.clear();
  m.registeringFrom.reset();
}


namespace {
struct MissingReport {
  FourCC type;
  std::string name;
  uint32_t flags;
};
std::mutex gMissingMutex;
std::vector<MissingReport>& MissingReports() {
  static std::vector<MissingReport> reports;
  return reports;
}
constexpr size_t kMissingReportsKept = 1024;
}  // namespace

LMSErr HostReportMissingComponent(FourCC type, const char* name, uint32_t flags) {
  std::lock_guard<std::mutex> lock(gMissingMutex);
  auto& reports = MissingReports();
  if (reports.size() >= kMissingReportsKept) return kErrNone;  // kept for tests and diagnostics only
  reports.push_back({type, name ? std::string(name).substr(0, 255) : std::string(), flags});
  std::fprintf(stderr, "host: missing component '%c%c%c%c' %s\n", char(type >> 24), char(type >> 16), char(type >> 8),
               char(type), name ? reports.back().name.c_str() : "(no name)");
  return kErrNone;
}

}  // namespace lumaro

namespace {
Component RegisterDirect(const ComponentDescription* desc, ComponentDispatchProc entry, const char* name,
                         uint32_t version, bool first) {
  if (desc == nullptr || entry == nullptr) return 0;
  try {
    auto reg = std::make_shared<Registration>();
    reg->desc = *desc;
    reg->entry = entry;
    reg->name = name ? name : "";
    reg->version = version;
    reg->global = true;
    return AddRegistration(std::move(reg), first);
  } catch (...) {
    return 0;
  }
}
}  // namespace

LUMARO_EXPORT Component LumaroHost_RegisterComponent(const ComponentDescription* desc,
                                                     ComponentDispatchProc entry, const char* name,
                                                     uint32_t version) {
  return RegisterDirect(desc, entry, name, version, false);
}

LUMARO_EXPORT Component LumaroHost_RegisterComponentFirst(const ComponentDescription* desc,
                                                          ComponentDispatchProc entry, const char* name,
                                                          uint32_t version) {
  return RegisterDirect(desc, entry, name, version, true);
}

LUMARO_EXPORT bool LumaroHost_SetPublicResource(Component comp, FourCC type, int16_t id, const void* data,
                                                int32_t size) {
  if (size < 0 || (size > 0 && data == nullptr)) return false;
  try {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto reg = FindRegistrationLocked(comp);
    if (reg == nullptr) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    reg->publicData[{type, id}] = std::vector<uint8_t>(bytes, bytes + size);
    return true;
  } catch (...) {
    return false;
  }
}

// Forgets every registration (the host's own components stay). Open
// instances keep working until closed.
LUMARO_EXPORT void LumaroHost_UnregisterAll() { lumaro::ResetComponents(); }

LUMARO_EXPORT uint64_t LumaroHost_ComponentCallCount() { return tCallCount; }

LUMARO_EXPORT int32_t LumaroHost_ComponentCount() {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  return int32_t(m.registrations.size());
}

LUMARO_EXPORT bool LumaroHost_ComponentAt(int32_t index, LumaroComponentInfo* out) {
  if (out == nullptr) return false;
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (index < 0 || size_t(index) >= m.registrations.size()) return false;
  const Registration& r = *m.registrations[size_t(index)];
  *out = LumaroComponentInfo{};
  out->component = r.id;
  out->desc = r.desc;
  out->version = r.version;
  CopyText(out->name, sizeof out->name, r.name);
  CopyText(out->entryName, sizeof out->entryName, r.entryName);
  return true;
}

LUMARO_EXPORT int32_t LumaroHost_OpenInstanceCount() {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  return int32_t(std::count_if(m.instances.begin(), m.instances.end(),
                               [](const auto& kv) { return !kv.second.closing; }));
}

LUMARO_EXPORT int32_t LumaroHost_MissingComponentReportCount() {
  std::lock_guard<std::mutex> lock(lumaro::gMissingMutex);
  return int32_t(lumaro::MissingReports().size());
}

LUMARO_EXPORT bool LumaroHost_MissingComponentReportAt(int32_t index, FourCC* outType, char* name, uint32_t nameSize,
                                                       uint32_t* outFlags) {
  std::lock_guard<std::mutex> lock(lumaro::gMissingMutex);
  const auto& reports = lumaro::MissingReports();
  if (index < 0 || size_t(index) >= reports.size()) return false;
  const lumaro::MissingReport& r = reports[size_t(index)];
  if (outType) *outType = r.type;
  if (outFlags) *outFlags = r.flags;
  if (name && nameSize > 0) {
    const size_t n = std::min<size_t>(r.name.size(), nameSize - 1);
    std::memcpy(name, r.name.data(), n);
    name[n] = '\0';
  }
  return true;
}
