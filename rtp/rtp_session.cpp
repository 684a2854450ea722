/*
 * Runs one RTP session around a network pair, lists of receive and send streams, and tables of
 * remote sources and members. RTPSession_New builds these parts, RTPSession_Start or
 * RTPSession_Connect opens the pair, and NetworkEvent makes the session Ready; datagrams that come
 * in any other state are dropped. RTPSession_ReceiveDatagram passes media to the stream of its
 * source and lets CompoundVisitor update the tables from control packets. RTPSession_Idle drives
 * the pair, the reports, the tables and the receive streams. Info and statistics requests are
 * shared out among session, streams and pair.
 */
#include "rtp/rtp_session.h"

#include <cstring>
#include <new>

#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/prefs.h"
#include "core/time_arith.h"
#include "net/net_records.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_header.h"

namespace {

// An RTCP packet opens with a 4-byte header, and the first SSRC follows it.
constexpr uint32_t kRtcpSsrcOffset = 4;

// The cut to 32 bits wraps after about 71.6 minutes, so due times are compared with SeqCompare32
// and must lie less than half of that ahead.
uint32_t Now32() { return uint32_t(HostMicrosecondClock()); }

void ToClient(RTPSession* s, uint32_t code, const void* data, uint32_t size) {
  if (s->clientEndpoint != 0)
    LMSSendControlToPeer(s->clientEndpoint, code, reinterpret_cast<uintptr_t>(data), size);
}

// Runs as the pair's callback, with the session as refcon. The state is set before the client is
// told, so a client that calls back from inside the message finds the new state.
void NetworkEvent(int32_t result, uint32_t event, const void* rtpInit, void* refcon) {
  auto* s = static_cast<RTPSession*>(refcon);
  if (event != kRTPPairEventOpened && event != kRTPPairEventConnected) return;
  if (event == kRTPPairEventOpened) {
    s->opened = result == 0;
    s->state = result == 0 ? kRTPSessionReady : kRTPSessionFailed;
    // When the pair has its own connections, the datagram is not due until the connected event;
    // otherwise opening is enough.
    if (result == 0 && !s->pair.ownConnections && s->sendInitialDatagram) s->initialDatagramDue = true;
  } else {
    // A failed connect keeps receiving on connections that are open: the
    // error is reported, the media still plays.
    s->state = result == 0 || s->opened ? kRTPSessionReady : kRTPSessionFailed;
    if (result == 0) {
      RTPSessionSources_SetServerAddress(&s->sources, RTPNetworkPair_ServerAddress(&s->pair));
      if (s->sendInitialDatagram) s->initialDatagramDue = true;
    }
  }
  // A failure carries no descriptor: the client must not take ports from it.
  RTPConnectionResult message{result, result == 0 ? rtpInit : nullptr};
  ToClient(s, event == kRTPPairEventOpened ? kRTPMsgConnectionsOpened : kRTPMsgConnected, &message, sizeof message);
}

// A match means that our own packets came back, as multicast loopback can cause. They must not
// create a remote source or count as someone else's report.
bool IsOwnSsrc(const RTPSession* s, uint32_t ssrc) {
  for (const RTPRecvStream* r = s->recvStreams; r; r = r->next)
    if (r->id == ssrc) return true;
  for (const RTPSendStream* t = s->sendStreams; t; t = t->next)
    if (t->ssrc == ssrc) return true;
  return false;
}

uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Takes the remote address, or the local one when the remote is 0. IPv4 multicast addresses begin
// with an octet from 224 to 239, whose top four bits are 1110, hence the 0xE. The answer feeds the
// report interval.
bool IsMulticastSession(const RTPSession* s) {
  const void* init = RTPNetworkPair_RtpInit(&s->pair);
  if (init == nullptr || !s->pair.ownConnections) return false;
  const auto* info = static_cast<const NetInitInfo*>(init);
  const uint32_t a = NetAddress_IPv4(&info->remote) ? NetAddress_IPv4(&info->remote) : NetAddress_IPv4(&info->local);
  return (a >> 28) == 0xE;
}

// The compound walk: SR/SDES pairing, members, sources and the two APP
// packets this system reads.
class CompoundVisitor final : public RtcpVisitor {
 public:
  CompoundVisitor(RTPSession* s, uint32_t sender) : s_(s), sender_(sender) {}

  // Holds the first sender report until the compound's SDES has been read, so the source has its
  // description when the report is processed. A second report ends the wait: both are processed in
  // order, and later ones go straight through. A report still held when the walk ends goes away
  // with the visitor, uncounted.
  bool OnSenderReport(const RtcpPacket& p, const RtcpSenderInfo& info) override {
    if (Own(p)) return false;
    lastWasSR_ = true;
    if (pendingValid_) {
      ProcessSR(pending_);
      pendingValid_ = false;
      ProcessSR(info);
      sdesSeen_ = true;
    } else if (sdesSeen_) {
      ProcessSR(info);
    } else {
      pending_ = info;
      pendingValid_ = true;
    }
    return true;
  }
  bool OnReceiverReport(const RtcpPacket& p, uint32_t ssrc) override {
    if (Own(p)) return false;
    lastWasSR_ = false;
    // One compound adds one to the counter however many receiver reports it holds, and the sender
    // of the first is the one stamped as a member.
    if (rrSeen_) return true;
    rrSeen_ = true;
    ++s_->counters.receiverReports;
    RTPMember* m = nullptr;
    if (RTPSessionSources_FindOrCreateMember(&s_->sources, ssrc, true, &m) == kErrNone && m)
      RTPMember_Stamp(m, HostMicrosecondClock());
    return true;
  }
  bool OnSdes(const RtcpPacket& p) override {
    if (Own(p)) return false;
    sdesSeen_ = true;
    RtcpSdesInfo sdes{};
    if (RtcpParseSdesFirstChunk(p, &sdes)) {
      RTPRemoteSource* src = nullptr;
      if (RTPSessionSources_FindOrCreateSource(&s_->sources, sdes.ssrc, false, HostTicks(), &src) == kErrNone && src)
        RTPRemoteSource_TakeSdes(src, sdes);
    }
    // The held report comes after RTPRemoteSource_TakeSdes above; swapping the two would defeat
    // the holding.
    if (pendingValid_) {
      pendingValid_ = false;
      ProcessSR(pending_);
    }
    return true;
  }
  bool OnBye(const RtcpPacket& p) override {
    if (Own(p)) return false;
    for (uint32_t i = 0; i < p.count; ++i) {
      RTPRemoteSource* src = nullptr;
      RTPSessionSources_FindOrCreateSource(&s_->sources, RtcpByeSsrcAt(p, i), false, HostTicks(), &src);
    }
    return true;
  }
  bool OnApp(const RtcpPacket& p, uint32_t ssrc, uint32_t name) override {
    if (Own(p)) return false;
    if ((s_->flags & kRTPSessionSender) && name == FCC("LMSS")) {
      RTPMember* m = nullptr;
      if (RTPSessionSources_FindOrCreateMember(&s_->sources, ssrc, true, &m) == kErrNone && m)
        RTPMember_TakeLmss(m, p);
    }
    // Sender and receiver reports alone change lastWasSR_, so an SDES between the sender report
    // and this packet does no harm, while a receiver report in between shuts it out.
    if ((s_->flags & kRTPSessionReceiver) && name == FCC("lmsi") && lastWasSR_) {
      RTPRemoteSource* src = nullptr;
      if (RTPSessionSources_FindOrCreateSource(&s_->sources, ssrc, false, HostTicks(), &src) == kErrNone && src)
        RTPRemoteSource_TakeLmsi(src, p);
    }
    return true;
  }
  bool OnOther(const RtcpPacket&) override { return false; }

 private:
  // A packet too short to carry an SSRC counts as not ours, and the length test keeps Read32
  // inside it.
  bool Own(const RtcpPacket& p) const {
    return p.length >= kRtcpSsrcOffset + 4 && IsOwnSsrc(s_, Read32(p.data + kRtcpSsrcOffset));
  }
  void ProcessSR(const RtcpSenderInfo& info) {
    // Counts reports as they are processed, so one still held is not in the figure yet.
    ++s_->counters.senderReports;
    RTPSessionSources_SenderReportFrom(&s_->sources, sender_, info, HostTicks());
  }

  RTPSession* s_;
  uint32_t sender_;
  bool sdesSeen_ = false;
  bool rrSeen_ = false;
  bool lastWasSR_ = false;
  bool pendingValid_ = false;
  RtcpSenderInfo pending_{};
};

void AddRecvStream(RTPSession* s, RTPRecvStream* r) {
  r->next = s->recvStreams;
  s->recvStreams = r;
  RTPSessionSources_AddStream(&s->sources, r);
}

// Container, parent and flags come from the request, which puts the entry where the asker wants
// it; index picks its name from the string list.
LMSErr WriteSessionStat(RTPSession* s, const LMSStatRequest* q, FourCC tag, const void* value, int32_t size,
                        FourCC format, FourCC units, int16_t index) {
  LMSStatEntrySpec e{};
  e.container = q->container;
  e.parent = q->parent;
  e.tag = tag;
  e.value = value;
  e.valueSize = size;
  e.format = format;
  e.units = units;
  e.flags = q->flags;
  e.component = s->self;
  e.stringListID = kRTPStatNameList;
  e.stringIndex = index;
  return LMSStatWriteEntry(&e);
}

LMSErr PairStatistic(RTPSession* s, const LMSStatRequest* q, FourCC key) {
  // The key is changed in a copy because RTPSession_GetStatistic goes on using the caller's
  // request for further keys.
  LMSStatRequest copy = *q;
  copy.key = key;
  return RTPNetworkPair_GetInfo(&s->pair, kNetInfoStatistics, reinterpret_cast<uintptr_t>(&copy));
}

// Asks the head of each list, which is the newest stream because streams are linked in at the
// front. An error from the receive side ends the query before the send side is asked. Without
// streams the answer is kErrStreamUnsupported, which RTPSession_GetStatistic clears or takes as
// the cue to try the pair.
LMSErr StreamsStatistic(RTPSession* s, const LMSStatRequest* q, FourCC key) {
  LMSStatRequest copy = *q;
  copy.key = key;
  LMSErr err = kErrNone;
  bool any = false;
  if (RTPRecvStream* r = s->recvStreams) {
    any = true;
    err = RTPRecvStream_Statistic(r, &copy);
    if (err != kErrNone) return err;
  }
  if (RTPSendStream* t = s->sendStreams) {
    any = true;
    err = RTPSendStream_Statistic(t, &copy);
  }
  return any ? err : LMSErr(kErrStreamUnsupported);
}

LMSErr SessionEntry(RTPSession* s, const LMSStatRequest* q, FourCC key) {
  switch (key) {
    case FCC("rprt"):
    case FCC("lprt"):
      return PairStatistic(s, q, key);
    case FCC("drtt"):
    case FCC("drti"):
    case FCC("drto"): {
      // Has to start at 0, because the pair adds its rate to the value it finds.
      uint32_t rate = 0;
      RTPNetworkPair_GetInfo(&s->pair, key, reinterpret_cast<uintptr_t>(&rate));
      const int16_t index = key == FCC("drtt") ? 24 : key == FCC("drti") ? 25 : 26;
      return WriteSessionStat(s, q, key, &rate, 4, kStatFormatUInt32, kStatUnitsBitsPerSecond, index);
    }
    case FCC("nids"): {
      Handle text = nullptr;
      // A pair without identification is no error: the entry is left out, and an "all " request
      // carries on with the next key.
      if (RTPNetworkPair_GetInfo(&s->pair, kNetInfoIdentification, reinterpret_cast<uintptr_t>(&text)) != kErrNone ||
          text == nullptr)
        return kErrNone;
      const char* chars = reinterpret_cast<const char*>(*text);
      const int32_t size = int32_t(HostHandleSize(text));
      // The handle's size bounds the search, so text without a terminating zero is not read past
      // its end.
      const int32_t length = chars ? int32_t(strnlen(chars, size_t(size > 0 ? size : 0))) : 0;
      const LMSErr err = WriteSessionStat(s, q, key, chars, length, kStatFormatString, 0, 32);
      // Freed after the write, because chars points into the handle.
      HostFreeHandle(text);
      return err;
    }
    case FCC("bhdp"): {
      const uint32_t v = s->counters.badHeader;
      return WriteSessionStat(s, q, key, &v, 4, kStatFormatUInt32, 0, 9);
    }
    case FCC("nsdp"): {
      const uint32_t v = s->counters.noStream;
      return WriteSessionStat(s, q, key, &v, 4, kStatFormatUInt32, 0, 11);
    }
    default:
      return kErrStreamUnsupported;
  }
}

}  // namespace

LMSErr RTPSession_New(RTPSession** out, ComponentInstance target, const RTPCreateSessionRecord& record,
                      uint32_t clientEndpoint, RTPCNameContext* context, ComponentInstance self) {
  *out = nullptr;
  auto* s = new (std::nothrow) RTPSession{};
  if (s == nullptr) return kErrMemFull;
  s->context = context;
  s->target = target;
  s->self = self;
  s->clientEndpoint = clientEndpoint;
  s->flags = record.flags;
  s->timeBase = record.timeBase;
  s->timeScale = record.timeScale;
  s->sendPayloadType = record.sendPayloadType;
  s->bufferTime = record.bufferTime;
  *out = s;
  // The session is already in *out, so an error from here on leaves the caller a partly built
  // session to pass to RTPSession_Dispose. sourcesReady tells Dispose whether the tables were set
  // up.
  if (RTPSessionSources_Init(&s->sources, context, record.flags) != kErrNone) return kErrMemFull;
  s->sourcesReady = true;
  if (LMSErr err = RTPNetworkPair_Init(&s->pair, record.networkFlags, target, record.transport, &NetworkEvent, s))
    return err;
  if (record.flags & kRTPSessionReceiver) {
    RTPRecvStreamCreate p;
    p.context = context;
    p.timeBase = record.timeBase;
    p.timeScale = record.timeScale;
    p.clientEndpoint = clientEndpoint;
    p.payloadMap = record.payloadMap;
    p.target = target;
    p.self = self;
    p.pair = &s->pair;
    p.bufferTime = record.bufferTime;
    RTPRecvStream* r = nullptr;
    if (LMSErr err = RTPRecvStream_Create(&r, p)) return err;
    AddRecvStream(s, r);
  }
  s->state = kRTPSessionCreated;
  RtcpIntervalInput initial{0, 0, 10000.0, false, 0, true, false};
  s->averageSize = 128;
  RtcpInterval(initial, &s->averageSize, 0.5);
  // The first report is timed by this constant and not by the RtcpInterval call above, whose
  // result is not used.
  s->intervalMicros = kRTPInitialReportMicros;
  s->nextRtcp = Now32() + uint32_t(kRTPInitialReportMicros);
  s->sendInitialDatagram = HasBooleanPref("lms_send_initial_rtp_pkt");
  return kErrNone;
}

LMSErr RTPSession_Start(RTPSession* s) {
  // A bound sender session gets its send stream before the network opens; if that fails, the pair
  // is not started.
  if ((s->flags & kRTPSessionBind) && (s->flags & kRTPSessionSender)) {
    RTPNewSendStreamRecord record{};
    record.timeBase = s->timeBase;
    record.payloadType = s->sendPayloadType;
    if (LMSErr err = RTPSession_NewSendStream(s, record)) return err;
  }
  // Set before the call, because NetworkEvent writes the state too: if the event came inside
  // RTPNetworkPair_Start, setting Opening afterwards would undo its result.
  s->state = kRTPSessionOpening;
  return RTPNetworkPair_Start(&s->pair);
}

// The order matters. Send streams hold a pointer to the session's pair, so they go before it, and
// the source table goes before the receive streams that its entries point at. Each stream is
// unlinked first, since its next field cannot be read once it is disposed of.
void RTPSession_Dispose(RTPSession* s) {
  if (s == nullptr) return;
  while (RTPSendStream* t = s->sendStreams) {
    s->sendStreams = t->next;
    RTPSendStream_Dispose(t);
  }
  if (s->sourcesReady) RTPSessionSources_Dispose(&s->sources);
  s->sourcesReady = false;
  RTPNetworkPair_Dispose(&s->pair);
  while (RTPRecvStream* r = s->recvStreams) {
    s->recvStreams = r->next;
    RTPRecvStream_Dispose(r);
  }
  delete s;
}

// Takes over the chain: each path below frees it or hands it to a function that does so or passes
// it on.
void RTPSession_ReceiveDatagram(RTPSession* s, uint32_t endpoint, MsgBlock* chain) {
  if (s->state != kRTPSessionReady) {
    MsgBlock_FreeChain(chain);
    return;
  }
  // Strangers are dropped (and counted) before anything reads them.
  if (!RTPSessionSources_AcceptSender(&s->sources, MsgBlock_SenderAddress(chain))) {
    MsgBlock_FreeChain(chain);
    return;
  }
  switch (RTPNetworkPair_Classify(&s->pair, endpoint, chain)) {
    case kRTPPacketRtp: return RTPSession_ReceiveRTP(s, chain);
    case kRTPPacketRtcp: return RTPSession_ReceiveRTCP(s, chain);
    default:
      ++s->counters.neither;
      MsgBlock_FreeChain(chain);
  }
}

void RTPSession_ReceiveRTP(RTPSession* s, MsgBlock* chain) {
  // Added before the header check, so malformed packets also raise the bandwidth that
  // RTPSession_ReportTimer works out.
  s->counters.dataBytes += MsgBlock_Length(chain);
  RtpHeader h{};
  if (RtpParseAndTrimBlock(chain, &h) != kErrNone) {
    ++s->counters.badHeader;
    MsgBlock_FreeChain(chain);
    return;
  }
  if (IsOwnSsrc(s, h.ssrc)) {
    ++s->counters.ownSsrc;
    MsgBlock_FreeChain(chain);
    return;
  }
  const uint32_t tick = HostTicks();
  RTPRemoteSource* src = nullptr;
  if (RTPSessionSources_FindOrCreateSource(&s->sources, h.ssrc, true, tick, &src) != kErrNone || src == nullptr) {
    MsgBlock_FreeChain(chain);
    return;
  }
  RTPRecvStream* first = s->recvStreams;
  // Sampled before RTPRemoteSource_HeardRtp, so the test below can tell that this very packet gave
  // the first stream its source. The client hears of that once per session.
  const bool unbound = first != nullptr && first->Source() == nullptr;
  RTPRemoteSource_HeardRtp(src, tick);
  if (unbound && first->Source() == src && !s->firstSourceReported) {
    s->firstSourceReported = true;
    // The conductor answers this with 517 and 514 before it returns.
    RTPSourceAttachedRecord attached{0, first->id, 0};
    ToClient(s, kRTPMsgSourceAttached, &attached, sizeof attached);
  }
  // Read after the message to the client, whose answer may have changed the binding. A source
  // without a stream costs the packet, which the "nsdp" statistic shows.
  if (src->stream == nullptr) {
    ++s->counters.noStream;
    MsgBlock_FreeChain(chain);
    return;
  }
  RTPRecvStream_HandlePacket(static_cast<RTPRecvStream*>(src->stream), chain);
}

void RTPSession_ReceiveRTCP(RTPSession* s, MsgBlock* chain) {
  // Holds the chain through the whole walk, which reads its bytes in place.
  MsgChain owned(chain);
  ++s->counters.compounds;
  CompoundVisitor visitor(s, MsgBlock_SenderAddress(chain));
  if (RtcpWalk(chain->rptr, MsgBlock_Length(chain), visitor) != kErrNone) ++s->counters.badCompounds;
}

// Sends the reports that are due and sets the next due time from the traffic seen since the last
// round.
void RTPSession_ReportTimer(RTPSession* s) {
  const uint32_t now = Now32();
  if (SeqCompare32(now, s->nextRtcp) <= 0) return;
  // Bytes per second over the planned interval: 499,999 bytes in 5 seconds give 100,000. The added
  // 1 keeps the figure above 0 when nothing came in.
  const double bandwidth = (double(s->counters.dataBytes) + 1.0) * 1000000.0 / double(s->intervalMicros);
  s->counters.dataBytes = 0;
  size_t bytes = 0;
  bool weSent = false;
  auto sendCompound = [&](MsgBlock* report) {
    // A stream may have no report to give, such as a send stream whose payload type is still 0xFF;
    // it then adds nothing to the size or the counter.
    if (report == nullptr) return;
    bytes += MsgBlock_ChainLength(report);
    weSent = true;
    ++s->counters.reportsSent;
    RTPNetworkPair_Send(&s->pair, kRTPPacketRtcp, report);
  };
  // A session with send streams sends their reports alone; its receive streams report when there
  // are none.
  if (s->sendStreams) {
    for (RTPSendStream* t = s->sendStreams; t; t = t->next) sendCompound(RTPSendStream_Report(t));
  } else {
    for (RTPRecvStream* r = s->recvStreams; r; r = r->next) sendCompound(RTPRecvStream_Report(r));
  }
  RtcpIntervalInput in{};
  // The tables hold remote parties, so this session is added as one more member.
  in.members = s->sources.members->count + 1;
  in.senders = s->sources.sources->count + (weSent ? 1 : 0);
  in.bandwidth = bandwidth;
  in.weSent = weSent;
  in.packetSize = int32_t(bytes);
  in.initial = false;
  in.multicast = IsMulticastSession(s);
  const double seconds = RtcpIntervalRandomised(in, &s->averageSize);
  s->intervalMicros = uint64_t(seconds * 1000000.0);
  // The next round divides by this value, so it must not be 0.
  if (s->intervalMicros == 0) s->intervalMicros = 1;
  // Counted from now and not from the old due time, so a timer that runs late does not set off a
  // burst of reports.
  s->nextRtcp = now + uint32_t(s->intervalMicros);
}

void RTPSession_Idle(RTPSession* s) {
  // The pair gets its idle time in every state; the rest waits for Ready.
  RTPNetworkPair_Idle(&s->pair);
  if (s->state != kRTPSessionReady) return;
  RTPSession_ReportTimer(s);
  RTPSessionSources_Idle(&s->sources, HostTicks(), HostMicrosecondClock());
  for (RTPRecvStream* r = s->recvStreams; r;) {
    // Fetched before the call, so the walk survives a stream that is disposed of while it idles.
    RTPRecvStream* next = r->next;
    RTPRecvStream_Idle(r);
    r = next;
  }
  if (s->initialDatagramDue) RTPSession_SendInitialDatagram(s);
}

LMSErr RTPSession_Connect(RTPSession* s, const void* remote) {
  // Set first for the same reason as in RTPSession_Start: a connected event inside the call must
  // have the last word.
  s->state = kRTPSessionOpening;
  return RTPNetworkPair_Connect(&s->pair, remote);
}

void RTPSession_SendInitialDatagram(RTPSession* s) {
  // Both flags are cleared before the attempt, so the datagram is tried once, even if no block can
  // be made for it, and a later connect does not make it due again.
  s->initialDatagramDue = false;
  s->sendInitialDatagram = false;
  const uint8_t zero = 0;
  MsgBlock* block = nullptr;
  if (RtcpBytesToBlock(&zero, 1, &block) == kErrNone) RTPNetworkPair_Send(&s->pair, kRTPPacketRtp, block);
}

RTPRecvStream* RTPSession_FindRecvStream(RTPSession* s, uint32_t id) {
  for (RTPRecvStream* r = s->recvStreams; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

RTPRecvStream* RTPSession_RecvStreamOfEndpoint(RTPSession* s, uint32_t endpoint) {
  for (RTPRecvStream* r = s->recvStreams; r; r = r->next)
    if (RTPRecvStream_OwnsEndpoint(r, endpoint)) return r;
  return nullptr;
}

RTPSendStream* RTPSession_FindSendStream(RTPSession* s, uint32_t ssrc) {
  for (RTPSendStream* t = s->sendStreams; t; t = t->next)
    if (t->ssrc == ssrc) return t;
  return nullptr;
}

RTPSendStream* RTPSession_SendStreamOfEndpoint(RTPSession* s, uint32_t endpoint) {
  // A stream that has no packetizer endpoint yet holds 0 there, so a search for 0 must not match
  // it.
  for (RTPSendStream* t = s->sendStreams; t; t = t->next)
    if (endpoint != 0 && t->packetizerEndpoint == endpoint) return t;
  return nullptr;
}

LMSErr RTPSession_NewSendStream(RTPSession* s, const RTPNewSendStreamRecord& record) {
  RTPSendStreamCreate p;
  p.pair = &s->pair;
  p.self = s->self;
  p.target = s->target;
  p.clientEndpoint = s->clientEndpoint;
  p.context = s->context;
  p.sessionFlags = s->flags;
  p.record = &record;
  RTPSendStream* t = nullptr;
  if (LMSErr err = RTPSendStream_Create(&t, p)) return err;
  // Linked before the packetizer is initialised, because its ready message may arrive inside that
  // call and the stream must then be found in the list. A stream that failed to be created does
  // not get here.
  t->next = s->sendStreams;
  s->sendStreams = t;
  RTPSendStream_InitPacketizer(t);
  return kErrNone;
}

bool RTPSession_DisposeRecvStream(RTPSession* s, RTPRecvStream* stream) {
  // Walks the links themselves, so the head needs no special case. A stream that is not in this
  // session is left untouched and gives false.
  for (RTPRecvStream** at = &s->recvStreams; *at; at = &(*at)->next) {
    if (*at != stream) continue;
    *at = stream->next;
    // Detached from its source before disposal, or RTPSession_ReceiveRTP could follow src->stream
    // to a dead stream.
    RTPSessionSources_RemoveStream(&s->sources, stream);
    RTPRecvStream_Dispose(stream);
    return true;
  }
  return false;
}

bool RTPSession_DisposeSendStream(RTPSession* s, RTPSendStream* stream) {
  for (RTPSendStream** at = &s->sendStreams; *at; at = &(*at)->next) {
    if (*at != stream) continue;
    *at = stream->next;
    RTPSendStream_Dispose(stream);
    return true;
  }
  return false;
}

LMSErr RTPSession_SetInfo(RTPSession* s, uint32_t streamId, uint32_t key, uintptr_t value) {
  if (streamId != 0) {
    if (RTPSendStream* t = RTPSession_FindSendStream(s, streamId)) return RTPSendStream_SetInfo(t, key, value);
    if (RTPRecvStream* r = RTPSession_FindRecvStream(s, streamId)) return RTPRecvStream_SetInfo(r, key, value);
    return kErrStreamUnsupported;
  }
  // Stream id 0 means all streams. Keys that a stream refuses are ignored here, so the answer is
  // kErrNone even if none took the value.
  for (RTPRecvStream* r = s->recvStreams; r; r = r->next) RTPRecvStream_SetInfo(r, key, value);
  for (RTPSendStream* t = s->sendStreams; t; t = t->next) RTPSendStream_SetInfo(t, key, value);
  return kErrNone;
}

LMSErr RTPSession_GetInfo(RTPSession* s, uint32_t streamId, uint32_t key, uintptr_t value) {
  switch (key) {
    case FCC("nviw"): {
      if (value == 0) return kErrParam;
      uint32_t viewers = 0;
      // A member counts as one viewer plus the number it reports: three members with 0, 2 and 5
      // give 10. The cast relies on the hash item being at the start of RTPMember.
      for (HashItem* item = s->sources.members->all; item; item = item->allNext)
        viewers += 1 + reinterpret_cast<const RTPMember*>(item)->viewers;
      *reinterpret_cast<uint32_t*>(value) = viewers;
      return kErrNone;
    }
    case FCC("stat"):
      return RTPSession_GetStatistic(s, streamId, reinterpret_cast<const LMSStatRequest*>(value));
    case FCC("drtt"):
    case FCC("drth"):
    case FCC("drti"):
    case FCC("drto"):
      // The pair adds its rates to the caller's value.
      RTPNetworkPair_GetInfo(&s->pair, key, value);
      return kErrNone;
    default:
      break;
  }
  if (streamId != 0) {
    if (RTPSendStream* t = RTPSession_FindSendStream(s, streamId)) return RTPSendStream_GetInfo(t, key, value);
    if (RTPRecvStream* r = RTPSession_FindRecvStream(s, streamId)) return RTPRecvStream_GetInfo(r, key, value);
    return kErrStreamUnsupported;
  }
  bool answered = false;
  // All streams write through the same value, so with several of them the result is what they
  // leave there together; one success is enough for kErrNone.
  for (RTPRecvStream* r = s->recvStreams; r; r = r->next)
    if (RTPRecvStream_GetInfo(r, key, value) == kErrNone) answered = true;
  for (RTPSendStream* t = s->sendStreams; t; t = t->next)
    if (RTPSendStream_GetInfo(t, key, value) == kErrNone) answered = true;
  return answered ? kErrNone : kErrStreamUnsupported;
}

LMSErr RTPSession_GetStatistic(RTPSession* s, uint32_t, const LMSStatRequest* q) {
  // RTPSession_GetInfo casts the caller's value to a request without looking at it, so a null is
  // caught here.
  if (q == nullptr) return kErrParam;
  LMSErr err = kErrNone;
  switch (q->key) {
    case FCC("shrt"):
      err = SessionEntry(s, q, FCC("drtt"));
      if (err == kErrNone) err = StreamsStatistic(s, q, FCC("shrt"));
      // Having no streams is not an error for a summary: clearing the code lets the request reach
      // the pair below.
      if (err == kErrStreamUnsupported && !s->recvStreams && !s->sendStreams) err = kErrNone;
      break;
    case FCC("all "):
      for (FourCC k : {FCC("nids"), FCC("rprt"), FCC("lprt"), FCC("drtt"), FCC("drti"), FCC("drto")}) {
        if ((err = SessionEntry(s, q, k)) != kErrNone) break;
      }
      // Bad headers and packets without a stream concern receiving, so a session without receive
      // streams leaves these two entries out.
      if (err == kErrNone && s->recvStreams) {
        for (FourCC k : {FCC("bhdp"), FCC("nsdp")})
          if ((err = SessionEntry(s, q, k)) != kErrNone) break;
      }
      if (err == kErrNone) err = StreamsStatistic(s, q, FCC("all "));
      if (err == kErrStreamUnsupported && !s->recvStreams && !s->sendStreams) err = kErrNone;
      break;
    default:
      // A single key goes to the session, then the streams, then the pair, and moves on when the
      // answer is kErrStreamUnsupported; another error ends the search.
      err = SessionEntry(s, q, q->key);
      if (err == kErrStreamUnsupported) err = StreamsStatistic(s, q, q->key);
      if (err == kErrStreamUnsupported) return PairStatistic(s, q, q->key);
      return err;
  }
  if (err != kErrNone) return err;
  // The pair adds its own part to a summary last, after session and streams have succeeded.
  return PairStatistic(s, q, q->key);
}
