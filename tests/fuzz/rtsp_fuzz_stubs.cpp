// The RTSP engine and header code under fuzzing, without the host: the
// connection side (endpoints, the network holder, the component choice)
// is never reached, because the targets feed bytes to an engine that was
// never connected; settings read as absent; message blocks sit on malloc;
// the string file's region, key-map and file calls only need to link.
#include <cstdlib>
#include <cstring>

#include "core/host_calls.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/net_holder.h"
#include "core/prefs.h"
#include "core/transport_settings.h"
#include "net/http_connection.h"

// ---- message blocks: one allocation per block -----------------------------
MsgBlock* MsgBlock_New(uint32_t size) {
  auto* b = static_cast<MsgBlock*>(std::calloc(1, sizeof(MsgBlock) + sizeof(MsgDataBlock) + size));
  if (b == nullptr) return nullptr;
  auto* d = reinterpret_cast<MsgDataBlock*>(b + 1);
  d->base = reinterpret_cast<uint8_t*>(d + 1);
  d->limit = d->base + size;
  d->refCount = 1;
  b->data = d;
  b->rptr = b->wptr = d->base;
  return b;
}
void MsgBlock_FreeChain(MsgBlock* chain) {
  while (chain) {
    MsgBlock* next = chain->cont;
    std::free(chain);
    chain = next;
  }
}
uint32_t MsgBlock_ChainLength(const MsgBlock* chain) {
  uint32_t n = 0;
  for (; chain; chain = chain->cont) n += MsgBlock_Length(chain);
  return n;
}

// ---- the connection side ----------------------------------------------------
int32_t LMSSendToPeer(uint32_t, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return kErrStreamBadData;
}
int32_t LMSSendControlToPeer(uint32_t, uint32_t, uintptr_t, uint32_t) { return kErrStreamBadData; }
LMSErr NetHolder_Clear(NetHolder* holder) {
  if (holder) *holder = NetHolder{};
  return kErrNone;
}
LMSErr NetHolder_Open(NetHolder*, uintptr_t, uintptr_t) { return kErrCantOpenComponent; }
LMSErr NetHolder_Connect(NetHolder*, Component, uint32_t, uint32_t*) { return kErrCantOpenComponent; }
LMSErr NetHolder_Idle(NetHolder*) { return kErrNone; }
LMSErr NetHolder_Close(NetHolder* holder) { return NetHolder_Clear(holder); }
LMSErr ResolveNetworkComponent(const void*, uint32_t, uint32_t*, Component*) { return kErrBadComponentSelector; }

// ---- settings: nothing configured ---------------------------------------------
bool HasBooleanPref(const char*) { return false; }
LMSErr LMSGetTransport(FourCC, LMSTransportEntry*) { return kErrStreamState; }
bool LMSIsHostExcludedFromProxy(const char*, uint32_t) { return false; }
LMSErr NetFirstEnabledProxy(FourCC, LMSProxyEntry*) { return kErrStreamState; }
LMSErr NetInitInfo_NewTCP(const char*, uint32_t, uint16_t, uint32_t, NetInitInfo** out) {
  if (out) *out = nullptr;
  return kErrParam;
}
LMSErr LMSLogPrintf(LMSLog, uint32_t, const char*, ...) { return kErrNone; }
LMSErr LMSLogCString(LMSLog, const char*, uint32_t) { return kErrNone; }

// ---- what the string file needs to link -----------------------------------------
void HostGetKeyMap(uint8_t* outKeys) {
  if (outKeys) std::memset(outKeys, 0, 16);
}
LMSErr HostGetFileSpecInfo(const HostFileSpec*, HostFileSpecInfo*) { return kErrFileNotFound; }
LMSErr HostDuplicateHandle(Handle, Handle* outCopy) {
  if (outCopy) *outCopy = nullptr;
  return kErrMemFull;
}
HostRgnHandle HostNewRegion() { return nullptr; }
void HostFreeRegion(HostRgnHandle) {}
void HostCopyRegion(HostRgnHandle, HostRgnHandle) {}

// ---- the URL list of the URL file is not reached ------------------------------
LMSErr HostNewAtomContainer(HostAtomContainer* outContainer) {
  if (outContainer) *outContainer = nullptr;
  return kErrMemFull;
}
LMSErr HostDisposeAtomContainer(HostAtomContainer) { return kErrNone; }
LMSErr HostAtomInsertChild(HostAtomContainer, HostAtom, FourCC, uint32_t, uint16_t, int32_t, const void*,
                           HostAtom* outAtom) {
  if (outAtom) *outAtom = 0;
  return kErrMemFull;
}
