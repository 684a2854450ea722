// Remote sources, members and participants of RTP sessions.
//
// A remote source stands for an SSRC that sends RTP or sender reports; each
// belongs to a participant (one CNAME), so the streams of one server can be
// synchronised. Members count the SSRCs heard in RTCP. Participants live in
// the CNAME context that all sessions of one presentation share.
//
// Everything here is fed by packets from the network, so:
//  - a session accepts packets only from the server's address once it is
//    known (any port: servers behind NAT or sending from another port exist);
//  - sources, members and participants are capped; entries beyond a cap are
//    dropped and counted;
//  - a participant's reference count is 32-bit and counts its sources only
//    (the table holds no reference), so a participant leaves the table and
//    is freed with its last source instead of living on after them;
//  - liveness is kept per source (a server that switches SSRC keeps the
//    participant alive through the new source, and the old one still expires);
//  - a remote SDES carrying our own CNAME is ignored (a loop or a collision);
//  - CNAMEs compare over their whole length (up to 255 bytes).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host_types.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_stream_clock.h"

// --- multi-index hash table -------------------------------------------------

constexpr int kHashMaxIndexes = 2;

// Every item begins with these links: the list of all items, then one chain
// link per index.
struct HashItem {
  HashItem* allNext;
  HashItem* chain[kHashMaxIndexes];
};

struct HashIndexSpec {
  uint32_t bucketCount;
  bool (*compare)(const void* key, const HashItem* item);
  uint32_t (*keyHash)(const void* key);
  uint32_t (*itemHash)(const HashItem* item);
};

struct MultiIndexHashTable {
  uint32_t indexCount;
  struct Index {
    HashIndexSpec spec;
    HashItem** buckets;
  } index[kHashMaxIndexes];
  HashItem* all;  // newest first
  uint32_t count;
};

MultiIndexHashTable* HashTable_New(uint32_t indexCount, const HashIndexSpec* specs);
void HashTable_Dispose(MultiIndexHashTable* t);
void HashTable_Prepare(HashItem* item);
void HashTable_Add(MultiIndexHashTable* t, HashItem* item);
void HashTable_Insert(MultiIndexHashTable* t, uint32_t index, HashItem* item);
HashItem* HashTable_Find(const MultiIndexHashTable* t, uint32_t index, const void* key);
void HashTable_Remove(MultiIndexHashTable* t, HashItem* item);

// --- records ------------------------------------------------------------------

constexpr uint32_t kRtpCnameMax = 255;
constexpr uint32_t kRtpSourceTimeoutTicks = 3600;        // 60 s without RTP
constexpr uint64_t kRtpMemberTimeoutMicros = 60000000;   // 60 s without RTCP
constexpr uint32_t kRtpMaxSourcesPerSession = 64;
constexpr uint32_t kRtpMaxMembersPerSession = 64;
constexpr uint32_t kRtpMaxParticipantsPerContext = 64;
constexpr uint32_t kRtpSessionFlagBind = 0x1;
constexpr uint32_t kRtpSessionFlagFollowCname = 0x10000;

class RtpSourceStream;
struct RTPSessionSources;

struct RTPParticipant {
  HashItem links;
  MultiIndexHashTable* table;
  bool inTable;
  bool allocated;       // freed at the last release (the local one is not)
  uint32_t refCount;
  char cname[kRtpCnameMax + 1];
  uint8_t cnameLength;
  char name[kRtcpTextMax + 1];
  char email[kRtcpTextMax + 1];
  char tool[kRtcpTextMax + 1];
  uint32_t lastRtpTick;  // newest of its sources
  uint32_t rtpTimeout;
  RTPRemoteSource* sources;
  RTPRemoteSource* master;
};

struct RTPRemoteSource {
  HashItem links;
  RTPCNameContext* context;
  RTPSessionSources* session;
  RTPRemoteSource* nextInParticipant;
  uint32_t ssrc;
  RTPParticipant* participant;
  bool hasSR;
  RtpSenderReportRecord sr;
  RtpSourceStream* stream;
  bool syncResetPending;
  int32_t ackTimeoutMs;  // -1: none announced
  bool heardRtp;
  uint32_t lastRtpTick;
};

struct RTPMember {
  HashItem links;
  uint32_t ssrc;
  uint64_t lastHeardMicros;
  uint32_t viewers;
};

// The stream side of a binding: the receive stream implements it.
class RtpSourceStream {
 public:
  virtual ~RtpSourceStream() = default;
  virtual RTPStreamClock* Clock() = 0;
  virtual RTPRemoteSource* Source() = 0;
  virtual void SetSource(RTPRemoteSource* source) = 0;
  // SetInfo 'rakt': the server's acknowledgement timeout in ms.
  virtual void SetAckTimeout(int32_t ms) = 0;
  // Reset after its source was taken away (before another is attached).
  virtual void DetachSourceReset() = 0;
  virtual uint8_t SyncKind() = 0;
};

struct RTPCNameContext {
  std::vector<RTPSessionSources*> sessions;
  MultiIndexHashTable* participants;
  RTPParticipant local;
  uint32_t sendStreamCount;
  uint32_t activeSenders;
  uint32_t ntpFraction;
  uint32_t ntpSeconds;
  RTPParticipant* localParticipant;
  uint32_t droppedParticipants;
  uint32_t ownCnameIgnored;
};

// The local participant's texts. cnameFormat takes one unsigned 32-bit
// argument (the low 32 bits of the microsecond clock); a format without
// exactly one such conversion is not used.
struct RtpLocalTexts {
  const char* cnameFormat;
  const char* name;
  const char* tool;
  const char* email;
};

LMSErr RTPCNameContext_Create(RTPCNameContext** out, const RtpLocalTexts& texts, uint32_t micros32);
void RTPCNameContext_Dispose(RTPCNameContext* context);
void RTPCNameContext_AddSession(RTPCNameContext* context, RTPSessionSources* session);
// True when sessions remain.
bool RTPCNameContext_RemoveSession(RTPCNameContext* context, RTPSessionSources* session);

// Participant table of a context.
// Synchronises the participant's group (once) from its sources' clocks.
void RTPParticipant_SynchroniseGroup(RTPParticipant* participant);
void RTPParticipant_Register(RTPParticipant* p, MultiIndexHashTable* table, const char* cname, size_t length);
void RTPParticipant_Release(RTPParticipant* p);
// The participant for an SDES chunk: -5402 without CNAME, -108 out of memory
// or when the context is full.
LMSErr RTPParticipant_ForSdes(RTPCNameContext* context, const RtcpSdesInfo& sdes, RTPParticipant** out,
                              bool* created);

// --- a session's sources and members -----------------------------------------

struct RTPSessionSources {
  RTPCNameContext* context;
  MultiIndexHashTable* sources;
  MultiIndexHashTable* members;
  uint32_t flags;
  std::vector<RtpSourceStream*> streams;  // receive streams, first one first
  bool serverKnown;
  uint32_t serverAddress;  // IPv4, host order
  uint32_t droppedSources;
  uint32_t droppedMembers;
  uint32_t rejectedSenders;
};

LMSErr RTPSessionSources_Init(RTPSessionSources* s, RTPCNameContext* context, uint32_t flags);
void RTPSessionSources_Dispose(RTPSessionSources* s);
void RTPSessionSources_AddStream(RTPSessionSources* s, RtpSourceStream* stream);
void RTPSessionSources_RemoveStream(RTPSessionSources* s, RtpSourceStream* stream);
// Once the server's address is known, packets from any other address are
// refused (the port is not checked).
void RTPSessionSources_SetServerAddress(RTPSessionSources* s, uint32_t ipv4);
bool RTPSessionSources_AcceptSender(RTPSessionSources* s, uint32_t ipv4);

// A sender report that arrived from `ipv4`: refused (-5402, counted) from
// any address but the server's once that is known; otherwise the source of
// its SSRC is found or created and takes the report.
LMSErr RTPSessionSources_SenderReportFrom(RTPSessionSources* s, uint32_t ipv4, const RtcpSenderInfo& sr,
                                          uint32_t nowTicks);

// -50 when unknown and create is false; -108 out of memory; -5402 when the
// table is full (the entry is dropped and counted).
// A new source counts as heard at nowTicks.
LMSErr RTPSessionSources_FindOrCreateSource(RTPSessionSources* s, uint32_t ssrc, bool create, uint32_t nowTicks,
                                            RTPRemoteSource** out);
LMSErr RTPSessionSources_FindOrCreateMember(RTPSessionSources* s, uint32_t ssrc, bool create, RTPMember** out);
void RTPMember_Stamp(RTPMember* m, uint64_t micros);
void RTPMember_TakeLmss(RTPMember* m, const RtcpPacket& app);

// An RTP packet from the source: liveness, and the binding to the session's
// first receive stream when that has no source yet.
void RTPRemoteSource_HeardRtp(RTPRemoteSource* src, uint32_t tick);
void RTPRemoteSource_TakeSR(RTPRemoteSource* src, const RtcpSenderInfo& sr);
void RTPRemoteSource_TakeSdes(RTPRemoteSource* src, const RtcpSdesInfo& sdes);
void RTPRemoteSource_TakeLmsi(RTPRemoteSource* src, const RtcpPacket& app);
void RTPRemoteSource_Attach(RTPRemoteSource* src, RtpSourceStream* stream);
void RTPRemoteSource_Dispose(RTPRemoteSource* src);

// The CNAME rebinding check for one stream of the session.
void RTPSessionSources_RebindCheck(RTPSessionSources* s, RtpSourceStream* stream, uint32_t nowTicks);
// Session idle: expiry of sources and members, then the rebinding check for
// each receive stream while more than one source is known.
void RTPSessionSources_Idle(RTPSessionSources* s, uint32_t nowTicks, uint64_t nowMicros);
