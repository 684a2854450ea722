/*
 * Resolves names and addresses, reports the local host and answers info keys for a transport that
 * supplies its own notify target and record type. NetResolver_Start checks a request, then either
 * answers it at once or starts a look-up whose callback sends the result later. The NetResolver
 * holds one pending handle per kind of look-up and is itself the callbacks' refcon, so it must
 * stay in place until they have run or NetResolver_Cancel has been called. The local-address and
 * info answers keep no state and finish within the call.
 */
#include "net/transport_requests.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/host_calls.h"
#include "core/url_text.h"
#include "net/net_statistics.h"
#include "net/sock_layer.h"
#include "platform/winsock/winsock.h"

namespace {

// An address record of the type for an address and an optional name, in a
// block of its own size.
struct AddressRecord {
  // Owns the record only until the AddressRecord leaves scope, so a receiver of the message must
  // copy whatever it wants to keep.
  std::unique_ptr<uint8_t[]> bytes;
  // An empty name counts as no name, so the size and the contents are worked out from the same
  // choice. If the allocation fails, bytes stays null, and callers test that before they use
  // get().
  AddressRecord(FourCC type, uint32_t ipv4, const char* name) {
    const char* named = name && name[0] ? name : nullptr;
    const size_t need = NetAddress_SizeForName(named);
    bytes.reset(new (std::nothrow) uint8_t[need]());
    if (bytes) NetAddress_Set(get(), need, type, 0, ipv4, named);
  }
  NetAddress* get() const { return reinterpret_cast<NetAddress*>(bytes.get()); }
};

void NameLookupDone(int32_t error, uint32_t address, void* refcon) {
  auto* r = static_cast<NetResolver*>(refcon);
  // Cleared before any message goes out: NetResolver_Start refuses a second look-up while the
  // handle is set, so a receiver can ask again from inside the message.
  r->nameLookup = 0;
  if (error) {
    LMSNotifyTarget_SendResolved(r->notify, error, kNetResolvedAddress, nullptr);
    return;
  }
  AddressRecord found(r->type, address, nullptr);
  if (!found.bytes) {
    // No caller is waiting for a return value here, so running out of memory has to travel in the
    // message.
    LMSNotifyTarget_SendResolved(r->notify, kErrMemFull, kNetResolvedAddress, nullptr);
    return;
  }
  LMSNotifyTarget_SendResolved(r->notify, 0, kNetResolvedAddress, found.get());
}

void AddressLookupDone(int32_t error, const lms::ws::HostEnt* entry, void* refcon) {
  auto* r = static_cast<NetResolver*>(refcon);
  r->addressLookup = 0;
  // The error is tested first, so entry is only followed when the look-up succeeded. An entry with
  // a null or empty host name is treated as a failure too.
  if (error || !entry || !entry->h_name || !entry->h_name[0]) {
    LMSNotifyTarget_SendResolved(r->notify, error ? error : lms::ws::WSANO_DATA, kNetResolvedName, nullptr);
    return;
  }
  // The record carries the name with address 0; the address that was asked for is not repeated in
  // it.
  AddressRecord found(r->type, 0, entry->h_name);
  if (!found.bytes) {
    LMSNotifyTarget_SendResolved(r->notify, kErrMemFull, kNetResolvedName, nullptr);
    return;
  }
  LMSNotifyTarget_SendResolved(r->notify, 0, kNetResolvedName, found.get());
}

ComponentResult TextHandleTo(uintptr_t value, const std::string& text) {
  Handle h = HostHandleFromBytes(text.c_str(), text.size() + 1);
  if (!h) return kErrMemFull;
  *reinterpret_cast<Handle*>(value) = h;
  return 0;
}

std::string AddressText(const NetAddress& a) {
  char text[kIPv4TextSize];
  FormatIPv4(NetAddress_IPv4(&a), 0, text);
  return text;
}

}  // namespace

void NetResolver_Init(NetResolver* r, const LMSNotifyTarget* notify, FourCC type, uint16_t maxName) {
  *r = NetResolver{notify, type, maxName, 0, 0};
}

// Must run before the memory of the NetResolver goes away, because pending callbacks hold its
// address. Zeroing the handles makes a second call harmless and lets new look-ups start.
void NetResolver_Cancel(NetResolver* r) {
  if (r->nameLookup) SockLayer_CancelLookup(kSockRequestNameLookup, r->nameLookup);
  if (r->addressLookup) SockLayer_CancelLookup(kSockRequestAddressLookup, r->addressLookup);
  r->nameLookup = r->addressLookup = 0;
}

int32_t NetResolver_Start(NetResolver* r, HWND window, const void* data, uint32_t size) {
  if (!data) return kErrParam;
  const size_t available = NetResolveRequest_Available(data, size, r->maxName);
  // Makes sure that the kind and the head of the address are present before either is read.
  if (available < offsetof(NetResolveRequest, address) + kNetAddressHeadSize) return kErrStreamBadData;
  uint32_t kind = 0;
  std::memcpy(&kind, static_cast<const uint8_t*>(data) + offsetof(NetResolveRequest, kind), sizeof kind);
  // The kind is judged before the full check, so an unknown kind is answered as unsupported even
  // if the rest of the request is malformed.
  if (kind != kNetResolveName && kind != kNetResolveAddress) return kErrStreamUnsupported;
  if (NetResolveRequest_Check(data, available, r->maxName) != 0) return kErrStreamBadData;
  const NetAddress* asked = &static_cast<const NetResolveRequest*>(data)->address;
  if (kind == kNetResolveAddress) {
    // The two kinds wait independently: a pending name look-up does not hold up an address
    // look-up.
    if (r->addressLookup) return kErrStreamState;
    return SockLayer_LookupAddress(NetAddress_IPv4(asked), window, AddressLookupDone, r, &r->addressLookup);
  }
  const char* name = NetAddress_Name(asked);
  // Dotted text is answered at once; the broadcast address is no answer.
  if (std::strcmp(name, "255.255.255.255") == 0) {
    // The request itself counts as handled, so the error goes only into the message and the call
    // returns 0.
    LMSNotifyTarget_SendResolved(r->notify, kErrStreamBadData, kNetResolvedAddress, nullptr);
    return 0;
  }
  uint32_t address = 0;
  if (SockLayer_ParseIPv4(name, &address) == 0) {
    AddressRecord found(r->type, address, nullptr);
    // Unlike in the callbacks, the caller is still here to receive this error, so no message is
    // sent.
    if (!found.bytes) return kErrMemFull;
    LMSNotifyTarget_SendResolved(r->notify, 0, kNetResolvedAddress, found.get());
    return 0;
  }
  // Tested only after the dotted forms, which need no look-up and are therefore answered even
  // while a name look-up is pending.
  if (r->nameLookup) return kErrStreamState;
  return SockLayer_LookupName(name, window, NameLookupDone, r, &r->nameLookup);
}

int32_t NetAnswerLocalAddress(const LMSNotifyTarget* notify, FourCC type) {
  char name[256] = {};
  uint32_t address = 0;
  if (const int32_t e = SockLayer_LocalHost(0, &address, nullptr, name)) {
    LMSNotifyTarget_SendLocalAddress(notify, e, 0, nullptr);
    return e;
  }
  AddressRecord record(type, address, name);
  if (!record.bytes) return kErrMemFull;
  // Each flag vouches for one part of the record: a host with a name but address 0 is reported
  // with kNetLocalHasName alone.
  const uint32_t flags = (address ? kNetLocalHasAddress : 0) | (name[0] ? kNetLocalHasName : 0);
  LMSNotifyTarget_SendLocalAddress(notify, 0, flags, record.get());
  return 0;
}

// The first switch answers the keys with their own treatment of value and turns away foreign keys,
// leaving *result untouched. Only the keys that write straight to value reach the null check and
// the second switch.
bool NetTransportGetInfo(const NetTransportView& v, uint32_t key, uintptr_t value, ComponentResult* result) {
  switch (key) {
    case kNetInfoServesDescriptor: {
      // A null descriptor is answered as not implemented, the same as one of another type.
      const auto* head = reinterpret_cast<const NetInitInfoHead*>(value);
      *result = head && head->type == v.type ? 0 : kErrStreamNotImplemented;
      return true;
    }
    case kNetInfoStatistics: {
      const NetStatValues values{
          .inBytesPerSecond = LMSDataRateMeter_GetRate(v.receiveMeter),
          .outBytesPerSecond = LMSDataRateMeter_GetRate(v.sendMeter),
          .identification = NetIdentificationText(v.stringList, *v.remote),
          .localPort = v.local->port,
          .remotePort = v.remote->port,
          .splitRates = v.splitRates,
      };
      *result = NetWriteStatistics(reinterpret_cast<const NetStatRequest*>(value), v.stringList, values);
      return true;
    }
    case kNetInfoRemotePort:
    case kNetInfoLocalPort:
    case kNetInfoRemoteAddressText:
    case kNetInfoLocalAddressText:
    case kNetInfoIdentification:
    case kNetInfoRateIn:
    case kNetInfoRateOut:
    case kNetInfoRateTotal: break;
    default: return false;
  }
  if (!value) {
    *result = kErrParam;
    return true;
  }
  switch (key) {
    case kNetInfoRemotePort:
    case kNetInfoLocalPort:
      *reinterpret_cast<uint16_t*>(value) = key == kNetInfoRemotePort ? v.remote->port : v.local->port;
      *result = 0;
      break;
    case kNetInfoRemoteAddressText:
    case kNetInfoLocalAddressText:
      *result = TextHandleTo(value, AddressText(key == kNetInfoLocalAddressText ? *v.local : *v.remote));
      break;
    case kNetInfoIdentification:
      *result = TextHandleTo(value, NetIdentificationText(v.stringList, *v.remote));
      break;
    default: {  // the rates, added to the caller's word
      // kNetInfoRateIn skips the send meter, kNetInfoRateOut skips the receive meter, and the
      // total takes both. Because the result is added, the caller must set the word beforehand and
      // can gather several transports in it.
      uint64_t rate = 0;
      if (key != kNetInfoRateOut) rate += LMSDataRateMeter_GetRate(v.receiveMeter);
      if (key != kNetInfoRateIn) rate += LMSDataRateMeter_GetRate(v.sendMeter);
      NetAddRateBits(reinterpret_cast<uint32_t*>(value), rate);
      *result = 0;
      break;
    }
  }
  return true;
}
