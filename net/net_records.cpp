/*
 * Reads, checks, copies and builds the byte records that describe network connections and
 * addresses, and delivers messages to a notify target. Incoming bytes should pass the matching
 * check routine first, because the size, copy and name readers follow the length stored in the
 * record without a bound of their own. The descriptor and resolve checks both rest on
 * NetAddress_Check, and NetInitInfo_Duplicate joins check and copy in one call. Control messages
 * pass through LMSNotifyTarget_Send, which picks the route by the target's kind; data chains have
 * their own sender because ownership of the blocks moves with them. Nothing is remembered between
 * calls.
 */
#include "net/net_records.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/endpoints.h"
#include "core/memory.h"

namespace {

// Records arrive as bytes (inside atoms, at any alignment): fields are read
// with memcpy.
template <class T>
T Load(const uint8_t* p) {
  // Copying into a local avoids a misaligned access and keeps within the aliasing rules; the value
  // stays in the byte order of the record.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes byte by byte, so neither the host's byte order nor the alignment of p matters: 12 becomes
// 00 00 00 0C.
void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The length of the NUL-terminated text at p, looked for in at most
// `limit` bytes; `limit` when there is no NUL.
size_t BoundedLength(const uint8_t* p, size_t limit) {
  // A result equal to limit is the callers' sign that the text has no end inside the bytes they
  // may read.
  const void* nul = std::memchr(p, 0, limit);
  return nul ? size_t(static_cast<const uint8_t*>(nul) - p) : limit;
}

}  // namespace

// ---------------------------------------------------------------------------
// NetAddress
// ---------------------------------------------------------------------------
// These read through bytes too: an address may sit at any offset of a
// description atom.
namespace {
uint16_t NameLengthOf(const NetAddress* address) {
  return Load<uint16_t>(Bytes(address) + offsetof(NetAddress, nameLength));
}
}  // namespace

// Counts head and stored name length only. When that length leaves the NUL out, the NUL lies one
// byte beyond this size.
size_t NetAddress_Size(const NetAddress* address) { return kNetAddressHeadSize + NameLengthOf(address); }

uint32_t NetAddress_IPv4(const NetAddress* address) {
  return Load<uint32_t>(Bytes(address) + offsetof(NetAddress, address));
}

void NetAddress_SetIPv4(NetAddress* address, uint32_t ipv4) {
  std::memcpy(reinterpret_cast<uint8_t*>(address) + offsetof(NetAddress, address), &ipv4, sizeof ipv4);
}

// Returns the bytes written, or 0 when a pointer is null or dstCapacity is too small; nothing is
// written then. The source extent comes from its own nameLength, so the record must have been
// checked before.
size_t NetAddress_Copy(void* dst, size_t dstCapacity, const NetAddress* src) {
  if (dst == nullptr || src == nullptr) return 0;
  const uint16_t length = NameLengthOf(src);
  const size_t extent = kNetAddressHeadSize + length;
  const uint8_t* name = Bytes(src) + kNetAddressHeadSize;
  // A name whose length leaves its NUL out: take the NUL along.
  const bool nulPastExtent = length > 0 && std::memchr(name, 0, length) == nullptr;
  // With nameLength 4 and the name "host", the extent is the head plus 4 and the count is the head
  // plus 5, so the copy always ends in a NUL that string functions can find.
  const size_t count = extent + (nulPastExtent ? 1 : 0);
  if (dstCapacity < count) return 0;
  // memmove allows source and destination to overlap. The NUL is written afterwards as a constant,
  // not read from behind the source.
  std::memmove(dst, src, extent);
  if (nulPastExtent) static_cast<uint8_t*>(dst)[extent] = 0;
  return count;
}

size_t NetAddress_SizeForName(const char* name) {
  const size_t n = name ? std::strlen(name) + 1 : 0;
  // Never less than the whole struct, because NetAddress_Set clears sizeof(NetAddress) bytes even
  // for a short or missing name.
  return std::max(sizeof(NetAddress), kNetAddressHeadSize + n);
}

LMSErr NetAddress_Set(NetAddress* address, size_t capacity, FourCC type, uint16_t port, uint32_t ipv4,
                      const char* name) {
  if (address == nullptr) return kErrParam;
  const size_t nameBytes = name ? std::strlen(name) + 1 : 0;
  // The stored length includes the NUL and must fit 16 bits: a name of 65534 characters gives
  // 65535 and passes, one more is refused. Nothing is written before this test succeeds.
  if (nameBytes > std::numeric_limits<uint16_t>::max() || capacity < NetAddress_SizeForName(name)) return kErrParam;
  // The clearing comes before the name is copied, so name must not point into the record being
  // filled.
  std::memset(address, 0, sizeof(NetAddress));
  address->type = type;
  address->size = 4;
  address->family = kNetFamilyIPv4;
  address->reserved = 0;
  address->port = port;
  NetAddress_SetIPv4(address, ipv4);
  address->nameLength = uint16_t(nameBytes);
  if (nameBytes > 0) std::memcpy(reinterpret_cast<uint8_t*>(address) + kNetAddressHeadSize, name, nameBytes);
  return kErrNone;
}

// Accepts both ways of counting a name: nameLength with the NUL included, or without it when the
// NUL follows directly. maxName limits the characters before the first NUL, so with maxName 255 a
// nameLength of 256 passes if its last byte is the NUL.
LMSErr NetAddress_Check(const void* bytes, size_t available, uint16_t maxName) {
  if (bytes == nullptr || available < kNetAddressHeadSize) return kErrStreamBadData;
  const uint8_t* p = Bytes(bytes);
  const size_t length = Load<uint16_t>(p + offsetof(NetAddress, nameLength));
  if (length == 0) return kErrNone;
  // The subtraction cannot wrap, since available was found to cover the head above.
  if (length > available - kNetAddressHeadSize) return kErrStreamBadData;
  const uint8_t* name = p + kNetAddressHeadSize;
  const size_t text = BoundedLength(name, length);
  if (text == length) {
    // No NUL inside the extent: it must follow at once, inside the bytes.
    if (length == available - kNetAddressHeadSize || name[length] != 0) return kErrStreamBadData;
  }
  if (text > maxName) return kErrStreamBadData;
  return kErrNone;
}

const char* NetAddress_Name(const NetAddress* address) {
  // A missing name yields an empty string, never null. Otherwise the pointer leads into the record
  // and is valid only as long as the record is.
  if (address == nullptr || NameLengthOf(address) == 0) return "";
  return reinterpret_cast<const char*>(address) + kNetAddressHeadSize;
}

// ---------------------------------------------------------------------------
// NetInitInfo
// ---------------------------------------------------------------------------
uint32_t NetInitInfo_TotalSize(const void* bytes, size_t available) {
  if (bytes == nullptr || available < sizeof(NetInitInfoHead)) return 0;
  return Load<uint32_t>(Bytes(bytes) + offsetof(NetInitInfoHead, totalSize));
}

size_t NetInitInfo_Available(const void* bytes, uint32_t size) {
  if (bytes == nullptr) return 0;
  // A size of 0 means the caller does not know it, and the record's own total is taken; the head
  // must then be readable. The later comparison of total with available proves nothing in that
  // case, leaving kNetInitInfoMaxSize as the upper bound.
  return size ? size : NetInitInfo_TotalSize(bytes, sizeof(NetInitInfoHead));
}

// An expectType of 0 accepts TCP, UDP and HTTP records alike; other types are refused at the end.
// On success, every name or URL found through the record ends within its total size.
LMSErr NetInitInfo_Check(const void* bytes, size_t available, FourCC expectType, uint16_t maxName) {
  if (bytes == nullptr || available < sizeof(NetInitInfoHead)) return kErrStreamBadData;
  const uint8_t* p = Bytes(bytes);
  const FourCC type = Load<FourCC>(p + offsetof(NetInitInfoHead, type));
  const uint32_t version = Load<uint32_t>(p + offsetof(NetInitInfoHead, version));
  const uint32_t total = Load<uint32_t>(p + offsetof(NetInitInfoHead, totalSize));
  if (version != kNetInitInfoVersion) return kErrStreamBadData;
  if (expectType != 0 && type != expectType) return kErrStreamBadData;
  if (total > available || total > kNetInitInfoMaxSize) return kErrStreamBadData;

  if (type == kNetTypeTCP || type == kNetTypeUDP) {
    if (total < sizeof(NetInitInfo)) return kErrStreamBadData;
    const uint8_t* local = p + offsetof(NetInitInfo, local);
    // Only the remote address may carry a name: it is measured from its offset to the end of the
    // record, while the local one has to stay at its fixed size.
    if (Load<uint16_t>(local + offsetof(NetAddress, nameLength)) != 0) return kErrStreamBadData;
    return NetAddress_Check(p + kNetInitInfoRemoteOffset, total - kNetInitInfoRemoteOffset, maxName);
  }
  if (type == kNetTypeHTTP) {
    if (total <= kNetInitInfoHTTPUrlOffset) return kErrStreamBadData;
    const size_t room = total - kNetInitInfoHTTPUrlOffset;
    // A result equal to room means no NUL before the end of the record. A URL of just the NUL
    // passes, so an empty one is still possible.
    if (BoundedLength(p + kNetInitInfoHTTPUrlOffset, room) == room) return kErrStreamBadData;
    return kErrNone;
  }
  return kErrStreamBadData;
}

std::unique_ptr<uint8_t[]> NetInitInfo_Duplicate(const void* bytes, size_t available, FourCC expectType,
                                                 uint16_t maxName, LMSErr* outErr) {
  LMSErr err = NetInitInfo_Check(bytes, available, expectType, maxName);
  std::unique_ptr<uint8_t[]> copy;
  if (err == kErrNone) {
    const uint32_t total = NetInitInfo_TotalSize(bytes, available);
    // The block is zeroed and at least as large as NetInitInfo, so a shorter HTTP record can still
    // be viewed through that struct, with zeros behind its own bytes.
    copy.reset(new (std::nothrow) uint8_t[std::max<size_t>(total, sizeof(NetInitInfo))]());
    if (copy) {
      std::memcpy(copy.get(), bytes, total);
    } else {
      err = kErrMemFull;
    }
  }
  // The result is null exactly when the error is set; callers that need only the pointer may pass
  // a null outErr.
  if (outErr) *outErr = err;
  return copy;
}

const char* NetInitInfo_RemoteName(const NetInitInfo* info) {
  return info ? NetAddress_Name(&info->remote) : "";
}

const char* NetInitInfo_URL(const NetInitInfoHTTP* info) {
  return info ? reinterpret_cast<const char*>(info) + kNetInitInfoHTTPUrlOffset : "";
}

// ---------------------------------------------------------------------------
// NetResolveRequest
// ---------------------------------------------------------------------------
LMSErr NetResolveRequest_Check(const void* bytes, size_t available, uint16_t maxName) {
  if (bytes == nullptr || available < offsetof(NetResolveRequest, address) + kNetAddressHeadSize)
    return kErrStreamBadData;
  const uint8_t* p = Bytes(bytes);
  const uint32_t kind = Load<uint32_t>(p + offsetof(NetResolveRequest, kind));
  const uint8_t* address = p + offsetof(NetResolveRequest, address);
  const size_t room = available - offsetof(NetResolveRequest, address);
  if (kind == kNetResolveName) {
    if (NetAddress_Check(address, room, maxName) != kErrNone) return kErrStreamBadData;
    // A name of at least one character.
    const uint16_t length = Load<uint16_t>(address + offsetof(NetAddress, nameLength));
    // NetAddress_Check lets a length of 0 pass, so it is refused here. Testing the length first
    // also keeps the next read inside the bytes.
    if (length == 0 || address[kNetAddressHeadSize] == 0) return kErrStreamBadData;
    return kErrNone;
  }
  if (kind == kNetResolveAddress) {
    return Load<uint32_t>(address + offsetof(NetAddress, address)) != 0 ? kErrNone : kErrStreamBadData;
  }
  return kErrStreamBadData;
}

size_t NetResolveRequest_Available(const void* bytes, uint32_t size, uint16_t maxName) {
  if (bytes == nullptr) return 0;
  if (size) return size;
  const uint8_t* address = Bytes(bytes) + offsetof(NetResolveRequest, address);
  const size_t length = Load<uint16_t>(address + offsetof(NetAddress, nameLength));
  // The name's share is capped at maxName + 1, plus one byte for a NUL behind the extent. With
  // maxName 255, a stored length of 10 gives 11 bytes, while 60000 gives 257 and then fails the
  // check as longer than its room.
  return offsetof(NetResolveRequest, address) + kNetAddressHeadSize + std::min<size_t>(length, maxName + 1u) + 1;
}

// ---------------------------------------------------------------------------
// Rates
// ---------------------------------------------------------------------------
void NetAddRateBits(uint32_t* word, uint64_t bytesPerSecond) {
  if (word == nullptr) return;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // Comparing before multiplying keeps the product from wrapping in 64 bits. The total saturates:
  // 500 bytes per second added to 1000 gives 5000, while 600000000 bytes per second ends at
  // 4294967295.
  const uint64_t bits = bytesPerSecond > kMax ? kMax : bytesPerSecond * 8;
  const uint64_t sum = uint64_t(*word) + bits;
  *word = uint32_t(std::min(sum, kMax));
}

// ---------------------------------------------------------------------------
// LMSNotifyTarget
// ---------------------------------------------------------------------------
void LMSNotifyTarget_SetEndpoint(LMSNotifyTarget* target, uint32_t endpoint) {
  target->kind = kNotifyTargetEndpoint;
  target->endpoint = endpoint;
}

void LMSNotifyTarget_SetProc(LMSNotifyTarget* target, NetNotifyProc proc, uintptr_t refcon) {
  target->kind = kNotifyTargetProc;
  target->proc = proc;
  target->refcon = refcon;
}

LMSErr LMSNotifyTarget_GetProc(const LMSNotifyTarget* target, NetNotifyProc* outProc, uintptr_t* outRefcon) {
  // A target that names an endpoint is an error here, and the outputs are then left untouched.
  if (target == nullptr || target->kind != kNotifyTargetProc) return kErrParam;
  if (outProc) *outProc = target->proc;
  if (outRefcon) *outRefcon = target->refcon;
  return kErrNone;
}

// The two routes carry different things: an endpoint gets data and size but not firstValue, a
// procedure gets firstValue but not size. A value that both kinds of receiver need must therefore
// also be inside data.
int32_t LMSNotifyTarget_Send(const LMSNotifyTarget* target, int32_t message, uint32_t firstValue, void* data,
                             uint32_t size) {
  if (target == nullptr) return kErrStreamBadData;
  if (target->kind == kNotifyTargetEndpoint)
    return LMSSendControlToPeer(target->endpoint, uint32_t(message), reinterpret_cast<uintptr_t>(data), size);
  if (target->kind == kNotifyTargetProc && target->proc != nullptr)
    return target->proc(firstValue, message, data, target->refcon);
  return kErrStreamBadData;
}

namespace {

int32_t SendOpenMessage(const LMSNotifyTarget* target, int32_t message, int32_t error, const NetInitInfoHead* info) {
  // The error goes into the record as well as into firstValue, since the endpoint route drops the
  // latter. The record lives on this stack frame, so a procedure must not keep the pointer after
  // it returns.
  NetOpenedMessage m{error, info};
  return LMSNotifyTarget_Send(target, message, uint32_t(error), &m, sizeof m);
}

int32_t SendAddressMessage(const LMSNotifyTarget* target, int32_t message, int32_t error, uint32_t flags,
                           const NetAddress* address) {
  NetAddressMessage m{error, flags, address};
  return LMSNotifyTarget_Send(target, message, uint32_t(error), &m, sizeof m);
}

}  // namespace

int32_t LMSNotifyTarget_SendOpened(const LMSNotifyTarget* target, int32_t error, const NetInitInfoHead* info) {
  return SendOpenMessage(target, kNetMsgOpened, error, info);
}

int32_t LMSNotifyTarget_SendConnected(const LMSNotifyTarget* target, int32_t error, const NetInitInfoHead* info) {
  return SendOpenMessage(target, kNetMsgConnected, error, info);
}

int32_t LMSNotifyTarget_SendClosed(const LMSNotifyTarget* target) {
  return LMSNotifyTarget_Send(target, kNetMsgClosed, 0, nullptr, 0);
}

int32_t LMSNotifyTarget_SendLocalAddress(const LMSNotifyTarget* target, int32_t error, uint32_t flags,
                                         const NetAddress* address) {
  return SendAddressMessage(target, kNetMsgLocalAddress, error, flags, address);
}

int32_t LMSNotifyTarget_SendResolved(const LMSNotifyTarget* target, int32_t error, uint32_t flags,
                                     const NetAddress* address) {
  return SendAddressMessage(target, kNetMsgResolved, error, flags, address);
}

// The caller gives up the chain in every case: it goes to the endpoint or the procedure, or is
// freed here when there is no usable receiver, even for a null target.
int32_t LMSNotifyTarget_SendData(const LMSNotifyTarget* target, MsgBlock* chain) {
  if (target != nullptr && target->kind == kNotifyTargetEndpoint) return LMSSendToPeer(target->endpoint, chain);
  if (target != nullptr && target->kind == kNotifyTargetProc && target->proc != nullptr)
    return target->proc(0, kNetMsgData, chain, target->refcon);
  MsgBlock_FreeChain(chain);
  return kErrStreamBadData;
}

// ---------------------------------------------------------------------------
// Record routines
// ---------------------------------------------------------------------------
LMSErr LMSMakeWaveAtom(void* destination, FourCC format, uint32_t value) {
  if (destination == nullptr) return kErrParam;
  // Nested atoms, each starting with its size and type: 8 bytes of outer head, two children of 12
  // and an ending atom of 8 make the outer size of 40. The destination needs room for all of it,
  // at any alignment.
  const uint32_t words[kWaveAtomSize / 4] = {
      40, FCC("wave"), 12, FCC("frma"), format, 12, FCC("dvi "), value, 8, 0,
  };
  uint8_t* p = static_cast<uint8_t*>(destination);
  for (uint32_t w : words) {
    StoreBE32(p, w);
    p += 4;
  }
  return kErrNone;
}

void SwapMatrixBytes(HostMatrix* matrix) {
  if (matrix == nullptr) return;
  // Works in place, and a second call restores the first state: 0x00010000 becomes 0x00000100 and
  // back. The unsigned cast keeps the sign bit out of the swap.
  for (auto& row : matrix->matrix)
    for (Fixed& word : row) word = Fixed(__builtin_bswap32(uint32_t(word)));
}

// Builds a TCP descriptor in one block that the caller owns on success; on failure the output is
// null if it was given at all. The host need not end in a NUL, as hostLength bounds the copy. The
// extra bytes must cover the whole struct, which leaves room for the name and its NUL.
LMSErr NetInitInfo_NewTCP(const char* host, uint32_t hostLength, uint16_t port, uint32_t extra,
                          NetInitInfo** outDescriptor) {
  if (!outDescriptor) return kErrParam;
  *outDescriptor = nullptr;
  if (!host || hostLength == 0 || hostLength > kNetMaxNameTCP || extra < sizeof(NetInitInfo)) return kErrParam;
  const uint32_t total = hostLength + extra;
  LMSErr err = 0;
  auto* d = reinterpret_cast<NetInitInfo*>(LMSNewPtr(total, kLMSAllocClear, &err));
  // A null block never leaves with a success code, even if the allocator reported none.
  if (!d) return err ? err : LMSErr(kErrMemFull);
  d->head = {kNetTypeTCP, kNetInitInfoVersion, 0, 0, total};
  d->remote.type = kNetTypeTCP;
  d->remote.size = hostLength + 32;
  d->remote.family = kNetFamilyIPv4;
  d->remote.port = port;
  // Here the length leaves the NUL out, unlike in NetAddress_Set; the NUL written behind the name
  // is what makes NetAddress_Check accept it.
  d->remote.nameLength = uint16_t(hostLength);
  char* name = reinterpret_cast<char*>(d) + kNetInitInfoRemoteNameOffset;
  std::memcpy(name, host, hostLength);
  name[hostLength] = 0;
  // The local address takes over type and family from the remote one. Its port, name length and
  // the start of the host name that came along are then cleared, as NetInitInfo_Check refuses a
  // local address with a name length.
  std::memcpy(&d->local, &d->remote, sizeof d->local);
  d->local.port = 0;
  d->local.nameLength = 0;
  std::memset(d->local.name, 0, sizeof d->local.name);
  *outDescriptor = d;
  return kErrNone;
}
