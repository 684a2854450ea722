// The vocabulary shared by clients and network components ('netw'): the
// connection descriptor NetInitInfo, the address record NetAddress, the
// resolve request, the notification target a component reports through,
// the numbered control requests and messages, and the info keys.
//
// NetAddress, NetInitInfo and NetResolveRequest are byte formats: they are
// stored inside presentation-description atoms and copied by size, so they
// hold no pointers and their layouts are fixed (checked below). Integers in
// them are in host byte order. Records read from outside (a descriptor
// from a description, a request from another component) are checked with
// the *_Check routines before any name in them is read as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/msgblock.h"
#include "core/statistics.h"  // LMSStatRequest
#include "core/url_text.h"  // kNetTypeTCP, kNetTypeUDP
#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// Network types and component identity
// ---------------------------------------------------------------------------
constexpr FourCC kNetworkComponentType = FCC("netw");
// 'tcp ' and 'udp ' (kNetTypeTCP, kNetTypeUDP) come with the URL text
// helpers, which name them for connection requests.
constexpr FourCC kNetTypeHTTP = FCC("http");

constexpr uint32_t kNetInitInfoVersion = 1;

// Longest host name a descriptor or resolve request may carry, by server.
constexpr uint16_t kNetMaxNameTCP = 256;
constexpr uint16_t kNetMaxNameUDP = 255;  // also SOCKS

constexpr uint8_t kNetFamilyIPv4 = 4;
constexpr uint8_t kNetFamilyIPv6 = 6;

// ---------------------------------------------------------------------------
// NetAddress: 30 bytes, then name-length name bytes (and a NUL).
// ---------------------------------------------------------------------------
struct NetAddress {
  FourCC type;          // 'tcp ' or 'udp '
  uint32_t size;        // 32 + name length from the connection builders, 4 from the components
  uint8_t family;       // 4 or 6
  uint8_t reserved;     // 0
  uint16_t port;        // host order; 0 in a local address: the system chooses
  uint8_t address[16];  // IPv4: the first 32-bit word, host order; IPv6: four host-order words
  uint16_t nameLength;  // name characters; records made by NetAddress_Set count the NUL
  char name[2];         // the name starts here and runs on past the record
};
static_assert(offsetof(NetAddress, type) == 0);
static_assert(offsetof(NetAddress, size) == 4);
static_assert(offsetof(NetAddress, family) == 8);
static_assert(offsetof(NetAddress, reserved) == 9);
static_assert(offsetof(NetAddress, port) == 10);
static_assert(offsetof(NetAddress, address) == 12);
static_assert(offsetof(NetAddress, nameLength) == 28);
static_assert(offsetof(NetAddress, name) == 30);
static_assert(sizeof(NetAddress) == 32);  // also the fixed slot of a descriptor's local address

constexpr size_t kNetAddressHeadSize = 30;

// The extent of an address: 30 plus its name length.
size_t NetAddress_Size(const NetAddress* address);
// The IPv4 address (first word of the address bytes).
uint32_t NetAddress_IPv4(const NetAddress* address);
void NetAddress_SetIPv4(NetAddress* address, uint32_t ipv4);

// Copies the address into dst (room for dstCapacity bytes): its extent,
// and, when the name's NUL lies just past the extent (the builders' form,
// whose name length leaves the NUL out), the NUL too, so the copy's name
// is always terminated. Returns the bytes written; 0 (nothing written)
// when dst lacks the room. The source must be a checked record.
size_t NetAddress_Copy(void* dst, size_t dstCapacity, const NetAddress* src);

// Bytes a record made by NetAddress_Set needs for this name (null: none).
size_t NetAddress_SizeForName(const char* name);
// Fills type, size word 4, family 4, reserved 0, port and the IPv4 address
// (the other address bytes cleared). With a name: the name and its NUL,
// name length = string length + 1; without one, name length 0. -50 (the
// record untouched) when the record's capacity is below
// NetAddress_SizeForName(name) or the name does not fit a 16-bit length.
LMSErr NetAddress_Set(NetAddress* address, size_t capacity, FourCC type, uint16_t port, uint32_t ipv4,
                      const char* name);

// Checks an address that occupies `available` bytes: its extent fits,
// its name length is at most maxName (counting a NUL the length includes),
// and the name is NUL-terminated within the extent or at the byte just
// past it, which must also lie inside `available`. 0 or -5402.
LMSErr NetAddress_Check(const void* bytes, size_t available, uint16_t maxName);
// The name of a checked address ("" without one).
const char* NetAddress_Name(const NetAddress* address);

// ---------------------------------------------------------------------------
// NetInitInfo: the connection descriptor.
// ---------------------------------------------------------------------------
struct NetInitInfoHead {
  FourCC type;         // 'tcp ', 'udp ' or 'http'
  uint32_t version;    // 1
  uint32_t flags;      // bits 0, 1: the 'all ' statistics leave out the separate rates
  uint32_t reserved;   // 0
  uint32_t totalSize;  // bytes of the whole descriptor, trailing name included
};
static_assert(sizeof(NetInitInfoHead) == 20);

constexpr uint32_t kNetInitInfoFlagNoSplitRates = 0x3;

// The 'tcp ' and 'udp ' descriptor. The remote address's name runs past
// the end of the struct, up to totalSize.
struct NetInitInfo {
  NetInitInfoHead head;
  uint32_t multicastTTL;  // UDP uses the low byte
  NetAddress local;       // 32-byte slot, no name
  NetAddress remote;      // optionally with a host name or dotted text
};
static_assert(offsetof(NetInitInfo, multicastTTL) == 20);
static_assert(offsetof(NetInitInfo, local) == 24);
static_assert(offsetof(NetInitInfo, remote) == 56);
static_assert(sizeof(NetInitInfo) == 88);

constexpr size_t kNetInitInfoRemoteOffset = 56;
constexpr size_t kNetInitInfoRemoteNameOffset = kNetInitInfoRemoteOffset + kNetAddressHeadSize;  // 86

// The 'http' descriptor. The URL runs past the end of the struct, up to
// totalSize.
struct NetInitInfoHTTP {
  NetInitInfoHead head;
  uint32_t reserved2;     // 0
  uint16_t defaultPort;   // the tunnel's HTTP port when not 0
  char url[2];            // NUL-terminated URL of the tunnelled presentation
};
static_assert(offsetof(NetInitInfoHTTP, reserved2) == 20);
static_assert(offsetof(NetInitInfoHTTP, defaultPort) == 24);
static_assert(offsetof(NetInitInfoHTTP, url) == 26);
static_assert(sizeof(NetInitInfoHTTP) == 28);

constexpr size_t kNetInitInfoHTTPUrlOffset = 26;
// No descriptor is larger: a total size beyond this is refused.
constexpr uint32_t kNetInitInfoMaxSize = 0x10000;

// Checks a descriptor that occupies `available` bytes (a caller that got
// only a pointer passes the size the head claims, read with
// NetInitInfo_TotalSize). It must: hold a whole head; have version 1 and,
// when expectType is not 0, that network type; have a total size within
// `available`, within kNetInitInfoMaxSize and large enough for its type.
// For 'tcp ' and 'udp ': a local address without a name, a remote address
// checked as by NetAddress_Check (maxName) inside the total size. For
// 'http': a URL NUL-terminated inside the total size. 0 or -5402.
LMSErr NetInitInfo_Check(const void* bytes, size_t available, FourCC expectType, uint16_t maxName);
// The total size the head claims (0 when fewer than 20 bytes are given).
uint32_t NetInitInfo_TotalSize(const void* bytes, size_t available);
// The bytes of a descriptor that came with a control request that may be
// read: the request's size, or, for a request without one (the older
// per-operation interface passes a bare pointer), the total size the head
// claims. 0 for no descriptor.
size_t NetInitInfo_Available(const void* bytes, uint32_t size);
// A private copy of a checked descriptor: exactly its total size copied,
// into a cleared buffer of at least sizeof(NetInitInfo) bytes so that the
// fixed fields can be read whatever the total size. Null when the bytes do
// not pass NetInitInfo_Check (then *outErr is -5402) or memory runs out
// (-108).
std::unique_ptr<uint8_t[]> NetInitInfo_Duplicate(const void* bytes, size_t available, FourCC expectType,
                                                 uint16_t maxName, LMSErr* outErr);
// A 'tcp ' descriptor for host and port in a new block (LMSDisposePtr):
// total size host length + extra (extra at least sizeof(NetInitInfo)),
// remote address named, local address the remote's first 32 bytes with
// port 0 and no name. -50 for an empty or over-long host (more than
// kNetMaxNameTCP); -108.
LMSErr NetInitInfo_NewTCP(const char* host, uint32_t hostLength, uint16_t port, uint32_t extra,
                          NetInitInfo** outDescriptor);
// The remote host name of a checked 'tcp '/'udp ' descriptor ("" without one).
const char* NetInitInfo_RemoteName(const NetInitInfo* info);
// The URL of a checked 'http' descriptor.
const char* NetInitInfo_URL(const NetInitInfoHTTP* info);

// ---------------------------------------------------------------------------
// NetResolveRequest: the data of request 54.
// ---------------------------------------------------------------------------
constexpr uint32_t kNetResolveName = 1;     // find the address of the name
constexpr uint32_t kNetResolveAddress = 2;  // find the name of the address

struct NetResolveRequest {
  uint32_t unused;
  uint32_t kind;  // 1 or 2
  NetAddress address;
};
static_assert(offsetof(NetResolveRequest, kind) == 4);
static_assert(offsetof(NetResolveRequest, address) == 8);
static_assert(sizeof(NetResolveRequest) == 40);

// Kind 1: a name of length 1 to maxName, terminated inside `available`;
// kind 2: an IPv4 address other than 0; anything else -5402.
LMSErr NetResolveRequest_Check(const void* bytes, size_t available, uint16_t maxName);
// The bytes of a resolve request that came with a control request that
// may be read: the request's size, or, without one, as far as the
// record's own name length reaches (bounded by maxName and a NUL).
size_t NetResolveRequest_Available(const void* bytes, uint32_t size, uint16_t maxName);

// ---------------------------------------------------------------------------
// Control requests a client sends (Stream control selector 0x1503)
// ---------------------------------------------------------------------------
enum : uint32_t {
  kNetRequestOpen = 42,
  kNetRequestClose = 46,
  kNetRequestBind = 48,
  kNetRequestSetRemote = 50,
  kNetRequestLocalAddress = 52,
  kNetRequestResolve = 54,
  kNetRequestPump = 9999,
  kNetRequestGetInfo = FCC("ginf"),
  kNetRequestSetInfo = FCC("sinf"),
  kNetRequestHasCharacteristic = FCC("hchr"),
};

// The older per-operation interface that TCP and UDP keep beside the
// Stream selectors; it reports through a procedure target with the same
// messages.
enum : int16_t {
  kNetworkOpenSelect = 0x500,
  kNetworkIdleSelect = 0x501,
  kNetworkSendSelect = 0x502,
  kNetworkCloseSelect = 0x503,
  kNetworkBindSelect = 0x504,
  kNetworkSetRemoteSelect = 0x505,
  kNetworkLocalAddressSelect = 0x506,
  kNetworkResolveSelect = 0x507,
  kNetworkSetInfoSelect = 0x508,
  kNetworkGetInfoSelect = 0x509,
  kNetworkSetNotifyProcSelect = 0x50a,
  kNetworkGetNotifyProcSelect = 0x50b,
};

// The data of 'ginf', 'sinf' ({key, value}) and 'hchr' ({characteristic,
// answer pointer}).
struct NetInfoPair {
  uint32_t key;
  uintptr_t value;
};

// ---------------------------------------------------------------------------
// Messages a network component sends back
// ---------------------------------------------------------------------------
enum : int32_t {
  kNetMsgOpened = 41,
  kNetMsgConnected = 43,
  kNetMsgClosed = 47,
  kNetMsgLocalAddress = 53,
  kNetMsgResolved = 55,
  kNetMsgData = 57,
  kNetMsgError = -100,
};

// 41 and 43. The descriptor is the component's own copy: valid while the
// message is handled (the component keeps it until it closes or rebinds).
struct NetOpenedMessage {
  int32_t error;
  const NetInitInfoHead* info;  // or null
};

// 53 flags
constexpr uint32_t kNetLocalHasName = 1;
constexpr uint32_t kNetLocalHasAddress = 2;
// 55 flags
constexpr uint32_t kNetResolvedName = 1;
constexpr uint32_t kNetResolvedAddress = 2;

// 53 and 55. The address is a temporary record, valid only while the
// message is handled: a receiver copies what it keeps.
struct NetAddressMessage {
  int32_t error;
  uint32_t flags;
  const NetAddress* address;  // or null
};

// -100: an error or HTTP status with an optional reason, both valid only
// while the message is handled.
struct NetErrorReason {
  const char* text;  // NUL-terminated
  uint32_t one;      // 1
};
struct NetErrorMessage {
  int32_t error;  // error or HTTP status
  const NetErrorReason* reason;
};

// ---------------------------------------------------------------------------
// Info keys (Stream selectors 0x1504/0x1505, and 'sinf'/'ginf')
// ---------------------------------------------------------------------------
enum : uint32_t {
  kNetInfoPaused = FCC("npas"),
  kNetInfoRemotePort = FCC("rprt"),
  kNetInfoLocalPort = FCC("lprt"),
  kNetInfoRemoteAddressText = FCC("rnad"),
  kNetInfoLocalAddressText = FCC("lnad"),
  kNetInfoIdentification = FCC("nids"),
  kNetInfoRateIn = FCC("drti"),
  kNetInfoRateOut = FCC("drto"),
  kNetInfoRateTotal = FCC("drtt"),
  kNetInfoStatistics = FCC("stat"),
  kNetInfoServesDescriptor = FCC("knfi"),
  kNetInfoIsProxy = FCC("kncp"),
  kNetInfoLog = FCC("logi"),
  kNetInfoDefaultHTTPPort = FCC("hdpt"),
};

// The value of 'npas'.
struct NetPauseRecord {
  uint32_t one;   // 1
  uint32_t zero;  // 0
  uint8_t paused;
};

// The value of 'stat': which statistic goes where (key 'all ', 'shrt',
// 'drtt', 'drti', 'drto', 'nids', 'rprt' or 'lprt').
using NetStatRequest = LMSStatRequest;

// Adds a rate in bytes per second, as bits per second, to the caller's
// word ('drti', 'drto', 'drtt' add so that one word can collect several
// components). Saturates at 0xFFFFFFFF.
void NetAddRateBits(uint32_t* word, uint64_t bytesPerSecond);

// ---------------------------------------------------------------------------
// LMSNotifyTarget: where a network component reports.
// ---------------------------------------------------------------------------
// A notification procedure: (first value = the message's error word, or 0,
// message number, message data, refcon).
using NetNotifyProc = int32_t (*)(uint32_t firstValue, int32_t message, void* data, uintptr_t refcon);

constexpr uint32_t kNotifyTargetEndpoint = 1;
constexpr uint32_t kNotifyTargetProc = 2;

struct LMSNotifyTarget {
  uint32_t kind;      // 0 = none yet, 1 = endpoint, 2 = procedure
  uint32_t endpoint;  // kind 1: the endpoint the last control request arrived through
  NetNotifyProc proc;  // kind 2
  uintptr_t refcon;    // kind 2
};

void LMSNotifyTarget_SetEndpoint(LMSNotifyTarget* target, uint32_t endpoint);
void LMSNotifyTarget_SetProc(LMSNotifyTarget* target, NetNotifyProc proc, uintptr_t refcon);
// The procedure and refcon of a kind-2 target; -50 (outputs untouched) for
// any other kind.
LMSErr LMSNotifyTarget_GetProc(const LMSNotifyTarget* target, NetNotifyProc* outProc, uintptr_t* outRefcon);

// Delivers a message: to an endpoint target as a control message at the
// peer (data, size); to a procedure target as (firstValue, message, data,
// refcon). Returns the result of the delivery; -5402 when the target is
// neither.
int32_t LMSNotifyTarget_Send(const LMSNotifyTarget* target, int32_t message, uint32_t firstValue, void* data,
                             uint32_t size);
int32_t LMSNotifyTarget_SendOpened(const LMSNotifyTarget* target, int32_t error, const NetInitInfoHead* info);
int32_t LMSNotifyTarget_SendConnected(const LMSNotifyTarget* target, int32_t error, const NetInitInfoHead* info);
int32_t LMSNotifyTarget_SendClosed(const LMSNotifyTarget* target);
int32_t LMSNotifyTarget_SendLocalAddress(const LMSNotifyTarget* target, int32_t error, uint32_t flags,
                                         const NetAddress* address);
int32_t LMSNotifyTarget_SendResolved(const LMSNotifyTarget* target, int32_t error, uint32_t flags,
                                     const NetAddress* address);
// Message 57: the chain goes to the receiver, which owns it whatever it
// answers (to an endpoint target as a data delivery at the peer, which
// frees it when nobody receives it); with no target the chain is freed
// here (-5402). The caller never touches the chain again.
int32_t LMSNotifyTarget_SendData(const LMSNotifyTarget* target, MsgBlock* chain);

// ---------------------------------------------------------------------------
// Two small record routines
// ---------------------------------------------------------------------------
constexpr size_t kWaveAtomSize = 40;
// Writes the 40-byte 'wave' sound-description extension atom (every word
// big-endian) at destination: {40, 'wave'}, {12, 'frma', format},
// {12, 'dvi ', value}, {8, 0}. Returns 0 (-50 for a null destination).
LMSErr LMSMakeWaveAtom(void* destination, FourCC format, uint32_t value);

// Converts the nine 32-bit words of a 3x3 matrix between big-endian and
// host byte order, in place.
void SwapMatrixBytes(HostMatrix* matrix);
