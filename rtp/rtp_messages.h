// The control messages between the RTP component and its clients: the
// receive conductor (codes 512..529 in, 593..603 out), the reassemblers
// (768..772 out; 43, 45, 47, 48 in), the packetizers (848..852 out; 143,
// 144 in), with the records they carry.
//
// Records that only travel inside the process have their natural 64-bit
// layout (pointer-size fields where they hold addresses or host objects);
// component instances stay 32-bit ids. Records whose exact bytes are part
// of the contract (514, 603, 602) are byte-packed and checked by size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/msgblock.h"
#include "core/logs.h"
#include "platform/host/host_types.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"

struct RTPCNameContext;

constexpr FourCC kRTPComponentType = FCC("rtp ");
constexpr FourCC kRTPComponentSubtype = FCC("rtp ");
constexpr ComponentResult kRTPComponentVersion = 0x1000C;
constexpr FourCC kRTPReassemblerType = FCC("rtpr");
constexpr FourCC kRTPPayloadMapType = FCC("rtpc");
constexpr FourCC kRTPGenericSubtype = FCC("gnrc");
constexpr FourCC kRTPPacketizerType = FCC("rtpl");
constexpr FourCC kRTPPacketizerSubtype = FCC("rtpm");

// Endpoint kinds on the RTP component's side of its links.
constexpr uint32_t kRTPNetworkSideKind = 0x80000001;  // links to network components
constexpr uint32_t kRTPClientSideKind = 1;            // conductor, reassemblers, packetizers

// The string list of the statistics' display names (in the component's
// resources).
constexpr int16_t kRTPStatNameList = -18281;

enum : uint32_t {
  // From reassemblers (kind 1).
  kRTPMsgReassemblerReady = 43,
  kRTPMsgHandlerChanged = 45,
  kRTPMsgTimeScaleChanged = 47,
  kRTPMsgSegmentEnd = 48,
  // From packetizers.
  kRTPMsgPacketizerReady = 143,
  kRTPMsgPacketizerTimeScale = 144,
  kRTPMsgSetPayloadType = 145,
  // From the conductor.
  kRTPMsgCreateSession = 512,
  kRTPMsgPlay = 514,
  kRTPMsgStop = 515,
  kRTPMsgDisposeStream = 516,
  kRTPMsgPrepare = 517,
  kRTPMsgConnect = 518,
  kRTPMsgForgetFirstPacket = 519,
  kRTPMsgNewSendStream = 520,
  kRTPMsgStartSend = 521,
  kRTPMsgStopSend = 522,
  kRTPMsgDisposeSend = 523,
  kRTPMsgPacketizer850 = 524,
  kRTPMsgPacketizer525 = 525,
  kRTPMsgSetInfo = 526,
  kRTPMsgGetInfo = 527,
  kRTPMsgPacketizer851 = 528,
  kRTPMsgPacketizer852 = 529,
  kRTPMsgGset = FCC("gset"),
  kRTPMsgSnof = FCC("snof"),
  // To the conductor.
  kRTPMsgConnectionsOpened = 593,
  kRTPMsgSourceAttached = 595,
  kRTPMsgFirstPacket = 596,
  kRTPMsgStreamHandler = 599,
  kRTPMsgConnected = 600,
  kRTPMsgSendStream = 601,
  kRTPMsgSendStarted = 602,
  kRTPMsgFirstPacketInfo = 603,
  // To reassemblers.
  kRTPMsgRssmInitialize = 768,
  kRTPMsgRssmReset = 769,
  kRTPMsgRssmFirstSequence = 770,
  kRTPMsgRssmTimeScaleFor = 771,
  // To packetizers.
  kRTPMsgPktzInitialize = 848,
  kRTPMsgPktzToggle = 849,
  kRTPMsgPktz850 = 850,
  kRTPMsgPktz851 = 851,
  kRTPMsgPktz852 = 852,
};

// 512: create the session. The 34-byte wire record, here in its natural
// form. networkFlags is the flags word of the network-component look-up
// (bit 0: no proxies), a value and never a pointer.
struct RTPCreateSessionRecord {
  const void* transport;       // a 'udp '/'tcp ' NetInitInfo, a 'comp' record, or null
  uint8_t sendPayloadType;     // of the automatic send stream
  uint8_t newContext;          // 1: make a new CNAME context
  RTPCNameContext* context;    // in: the context to share; out: the one the session uses (null after a failure)
  uint32_t flags;              // session flags
  uint32_t networkFlags;
  HostTimeBase timeBase;
  uint32_t timeScale;
  ComponentInstance payloadMap;  // 0: the receive stream opens its own
  uint32_t bufferTime;           // stream units
};

// Session flags.
constexpr uint32_t kRTPSessionBind = 0x1;          // bind incoming sources to streams
constexpr uint32_t kRTPSessionReceiver = 0x10000;  // receiver role: a receive stream
constexpr uint32_t kRTPSessionSender = 0x20000;    // sender role: send streams

#pragma pack(push, 1)
// 514: play.
struct RTPPlayRecord {
  uint32_t streamId;
  uint32_t flag;
  uint32_t startTime;   // stream units
  uint32_t bufferTime;  // stream units
  uint8_t syncKind;
  uint8_t zero1;
  uint32_t syncValue;   // RTP-Info rtptime
  uint16_t firstSequence;
  uint8_t firstKnown;
  uint8_t zero2;
};
static_assert(sizeof(RTPPlayRecord) == 26);

// 603: the first packet of a receive stream.
struct RTPFirstPacketRecord {
  uint32_t streamId;
  uint16_t sequence;
  uint8_t payloadType;
  uint8_t reserved;
  uint32_t timestamp;
};
static_assert(sizeof(RTPFirstPacketRecord) == 12);

// 602: a send stream started.
struct RTPSendStartRecord {
  int32_t error;
  uint32_t ssrc;
  uint32_t timestampOffset;
  uint32_t ntpFraction;
  uint32_t ntpSeconds;
  uint16_t sequenceOffset;
};
static_assert(sizeof(RTPSendStartRecord) == 22);
#pragma pack(pop)

// 593 and 600.
struct RTPConnectionResult {
  int32_t result;
  const void* info;  // the RTP connection's NetInitInfo, or null
};

// 595.
struct RTPSourceAttachedRecord {
  uint32_t zero1;
  uint32_t streamId;
  uint32_t zero2;
};
static_assert(sizeof(RTPSourceAttachedRecord) == 12);

// 599.
struct RTPStreamHandlerRecord {
  uint32_t streamId;
  ComponentInstance handler;
};

// 601.
struct RTPSendStreamResult {
  int32_t error;
  uint32_t ssrc;
  uint32_t value;
};

// 517.
struct RTPPrepareRecord {
  uint32_t streamId;
  uint32_t bufferTime;
};

// 526 and 527.
struct RTPInfoRecord {
  uint32_t streamId;  // 0: every stream
  uint32_t key;
  uintptr_t value;
};

// 521 (start) and 524, 528, 529 (relayed to the packetizer).
struct RTPSendControlRecord {
  uint32_t ssrc;
  uint32_t a;
  uint32_t b;
};

// 520: a new send stream (also the automatic one of a sender session).
struct RTPNewSendStreamRecord {
  HostTimeBase timeBase;
  uint32_t zero1;
  uint8_t payloadType;
  uint8_t zero2[3];
  ComponentInstance payloadMap;
  uint8_t zero3[8];
};

// 143 from a packetizer.
struct RTPPacketizerReadyRecord {
  int32_t error;
  uint32_t value;
  uint32_t timeScale;
};

// 848 to a packetizer.
struct RTPPacketizerInitRecord {
  uint8_t payloadType;
  uint8_t zero;
  HostTimeBase timeBase;
  ComponentInstance payloadMap;
  uint32_t flags;
};

// 850, 851, 852 to a packetizer.
struct RTPPacketizerPair {
  uint32_t a;
  uint32_t b;
};

// 'logi': the packet log of a stream.
struct PacketLogInfo {
  FourCC kind;        // 'strt' for RTP streams
  LMSLog log;
  FourCC logType;     // 'stfl': one line per packet with absolute values
  uint32_t reserved;
  uint64_t baseMicros;
  uint32_t streamNumber;
};

// 'comp': a connection that already exists (RTP inside another connection).
struct RTPCompTransport {
  FourCC type;  // 'comp'
  uint32_t version;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t totalSize;
  uint32_t flags;  // bit 0: link a new endpoint pair to the instance
  uint32_t mode;   // 1 is refused
  uint32_t reserved3;
  ComponentInstance instance;
  uint32_t endpoint;  // used when flags bit 0 is clear
};
static_assert(offsetof(RTPCompTransport, flags) == 20);
static_assert(offsetof(RTPCompTransport, mode) == 24);
static_assert(offsetof(RTPCompTransport, instance) == 32);
static_assert(offsetof(RTPCompTransport, endpoint) == 36);
static_assert(sizeof(RTPCompTransport) == 40);
constexpr FourCC kRTPCompTransportType = FCC("comp");

// The payload map's selectors and its GetInfo record are the payload
// map's own (rtp/payload_map.h); the reassembler's messages and records are
// in rtp/reassemblers/reassembler_hooks.h.
constexpr int16_t kRTPPayloadMapInitializeSelect = kPayloadMapInitializeSelect;
constexpr int16_t kRTPPayloadMapFindComponentSelect = kPayloadMapFindComponentSelect;
constexpr int16_t kRTPPayloadMapGetInfoSelect = kPayloadMapGetInfoSelect;
constexpr FourCC kRTPPayloadMapEncodingName = kPayloadMapInfoEncodingName;
using RTPRssmReadyRecord = RTPRssmReadyMessage;
using RTPRssmTimeScaleQuery = RTPRssmTimeScaleRequest;
