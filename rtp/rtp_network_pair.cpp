/*
 * Drives the RTP and RTCP connections of one stream as a single state machine. Opening and
 * connecting each run RTCP first and RTP second, and the second request goes out only when the
 * first half has reported success. Message handlers only move the state and store an error; the
 * idle call retries ports and reports the outcome through the callback, so it has to be called for
 * anything to finish. A transport that already exists skips the requests and goes straight to the
 * state that idle reports.
 */
#include "rtp/rtp_network_pair.h"

#include <algorithm>
#include <cstring>

#include "core/endpoints.h"
#include "core/host_calls.h"
#include "core/net_holder.h"
#include "core/transport_settings.h"
#include "net/net_records.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_messages.h"

namespace {

constexpr size_t kLocalPortOffset = offsetof(NetInitInfo, local) + offsetof(NetAddress, port);    // 34
constexpr size_t kRemotePortOffset = offsetof(NetInitInfo, remote) + offsetof(NetAddress, port);  // 66
constexpr size_t kFlagsOffset = offsetof(NetInitInfoHead, flags);

// The buffer can be longer than the record because of the zero fill in CopyDescriptor, so messages
// and comparisons take the size from the record and not from the vector.
uint32_t TotalSize(const std::vector<uint8_t>& record) {
  return NetInitInfo_TotalSize(record.data(), record.size());
}

uint16_t Get16(const std::vector<uint8_t>& r, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, r.data() + at, sizeof v);
  return v;
}
void Put16(std::vector<uint8_t>& r, size_t at, uint16_t v) { std::memcpy(r.data() + at, &v, sizeof v); }

// A private copy of a checked descriptor: its total size, in a cleared
// buffer large enough to read every fixed field.
LMSErr CopyDescriptor(const void* bytes, size_t available, std::vector<uint8_t>* out) {
  // The record's own size must cover the head and fit in what the caller says is readable. The
  // buffer is then at least a full NetInitInfo, which lets the port accessors and the cast in
  // RTPNetworkPair_ServerAddress read fixed fields even from a shorter record.
  const uint32_t total = NetInitInfo_TotalSize(bytes, available);
  if (total < sizeof(NetInitInfoHead) || total > available) return kErrStreamBadData;
  out->assign(std::max<size_t>(total, sizeof(NetInitInfo)), 0);
  std::memcpy(out->data(), bytes, total);
  return kErrNone;
}

LMSErr CheckedCopy(const void* record, std::vector<uint8_t>* out) {
  if (record == nullptr) return kErrParam;
  // Only the head is read to learn the claimed size; the check of the whole record has to pass
  // before its bytes are copied.
  const uint32_t claimed = NetInitInfo_TotalSize(record, sizeof(NetInitInfoHead));
  if (NetInitInfo_Check(record, claimed, 0, kNetMaxNameTCP) != kErrNone) return kErrStreamBadData;
  return CopyDescriptor(record, claimed, out);
}

// The RTCP twin of an RTP record: local port + 1 and, when the server's
// port is known, remote port + 1 (a port of 0 stays unknown).
void MakeRtcpTwin(const std::vector<uint8_t>& rtp, std::vector<uint8_t>* rtcp) {
  *rtcp = rtp;
  const uint16_t local = Get16(rtp, kLocalPortOffset);
  if (local != 0) Put16(*rtcp, kLocalPortOffset, uint16_t(local + 1));
  const uint16_t remote = Get16(rtp, kRemotePortOffset);
  // RTP ports 50000 and 6970 give RTCP ports 50001 and 6971. A remote port of 0xFFFF is copied
  // unchanged, since adding 1 would wrap it to 0, the value for unknown.
  if (remote != 0 && remote != 0xFFFF) Put16(*rtcp, kRemotePortOffset, uint16_t(remote + 1));
}

// Takes the next client port pair for the RTP record; false when the
// range is used up.
bool TakeNextPort(RTPNetworkPair* p, std::vector<uint8_t>* rtp) {
  if (p->nextPort < kRTPFirstClientPort || p->nextPort > kRTPLastClientPort) return false;
  Put16(*rtp, kLocalPortOffset, p->nextPort);
  // Pairs advance by two because the port after each one belongs to RTCP. Once the next start
  // would pass the last port, 0 is stored, and the range test above refuses the next call.
  p->nextPort = p->nextPort + 2 > kRTPLastClientPort ? 0 : uint16_t(p->nextPort + 2);
  ++p->portPairsTried;
  return true;
}

int32_t SendRequest(const RTPNetworkHalf& half, uint32_t code, const std::vector<uint8_t>& record) {
  if (half.endpoint == 0) return kErrStreamState;
  if (record.empty()) return kErrParam;
  return LMSSendControlToPeer(half.endpoint, code, reinterpret_cast<uintptr_t>(record.data()), TotalSize(record));
}

// The next state is the one that ends the current phase, opened or connected, so these two states
// mean finished and not successful. Idle passes the stored error on with the event.
void Fail(RTPNetworkPair* p, int32_t error, uint32_t nextState) {
  p->error = error;
  p->state = nextState;
}

// Opens the network component that serves the half's record and links it.
LMSErr OpenHalf(RTPNetworkPair* p, RTPNetworkHalf* half) {
  uint32_t direct = 0;
  Component component = 0;
  if (LMSErr err = ResolveNetworkComponent(half->init.data(), p->networkFlags, &direct, &component)) return err;
  ComponentInstance net = 0;
  if (LMSErr err = HostOpenComponent(component, &net)) return err;
  // A successful return with instance 0 still counts as a failure.
  if (net == 0) return kErrCantOpenComponent;
  uint32_t mine = 0, theirs = 0;
  if (LMSErr err = NewEndpointPairForComponents(p->self, net, &mine, &theirs)) {
    // Nothing else holds the instance yet, so it is closed here. After a successful link only the
    // endpoint is kept, and the half is reached through that alone.
    HostCloseComponent(net);
    return err;
  }
  half->endpoint = mine;
  half->ownEndpoint = true;
  return kErrNone;
}

// An endpoint borrowed from an existing connection is forgotten but not disposed of. Resetting the
// half also makes a second call harmless, because the endpoint is then 0.
void ClearHalf(RTPNetworkHalf* half) {
  if (half->ownEndpoint && half->endpoint != 0) LMSDisposeEndpoint(half->endpoint, 0);
  *half = RTPNetworkHalf{};
}

LMSErr InitComp(RTPNetworkPair* p, const void* transport) {
  RTPCompTransport comp{};
  std::memcpy(&comp, transport, sizeof comp);
  // Refused before the pair is changed or an endpoint is made.
  if (comp.mode == 1) return kErrStreamNotImplemented;
  p->ownConnections = false;
  p->shared = true;
  for (RTPNetworkHalf* half : {&p->rtp, &p->rtcp}) {
    // Both halves keep the transport record, so the callback receives it where an own connection
    // would give its NetInitInfo.
    half->init.assign(reinterpret_cast<const uint8_t*>(transport),
                      reinterpret_cast<const uint8_t*>(transport) + sizeof comp);
    if (comp.flags & 1) {
      uint32_t theirs = 0;
      // With flag bit 0 set, each half gets its own endpoint pair to the same instance. If the
      // second link fails, clearing both halves also disposes of the first one's endpoint.
      if (LMSErr err = NewEndpointPairForComponents(p->self, comp.instance, &half->endpoint, &theirs)) {
        ClearHalf(&p->rtp);
        ClearHalf(&p->rtcp);
        return err;
      }
      half->ownEndpoint = true;
    } else {
      // Both halves then hold the same endpoint, so it cannot tell RTP from RTCP;
      // RTPNetworkPair_Classify looks at the packet instead.
      half->endpoint = comp.endpoint;
    }
  }
  return kErrNone;
}

LMSErr InitOwn(RTPNetworkPair* p, const void* transport) {
  std::vector<uint8_t> rtp;
  if (LMSErr err = CheckedCopy(transport, &rtp)) return err;
  p->ownConnections = true;
  // A local port given by the caller is used as it is; only 0 draws one from the client range.
  if (Get16(rtp, kLocalPortOffset) == 0 && !TakeNextPort(p, &rtp)) return kRTPErrAddressInUse;
  std::vector<uint8_t> rtcp;
  MakeRtcpTwin(rtp, &rtcp);
  uint32_t flags = 0;
  std::memcpy(&flags, rtp.data() + kFlagsOffset, sizeof flags);
  // The twin has been made by now, so this bit is added to the RTP record alone. Setting it
  // earlier would copy it to RTCP.
  flags |= 1;
  std::memcpy(rtp.data() + kFlagsOffset, &flags, sizeof flags);
  p->rtp.init = std::move(rtp);
  p->rtcp.init = std::move(rtcp);
  for (RTPNetworkHalf* half : {&p->rtp, &p->rtcp}) {
    if (LMSErr err = OpenHalf(p, half)) {
      ClearHalf(&p->rtp);
      ClearHalf(&p->rtcp);
      return err;
    }
  }
  return kErrNone;
}

// A fresh port pair after an address in use or a mismatching record.
void RetryNextPair(RTPNetworkPair* p) {
  // Running out of ports ends the opening phase with an error, which the same idle call goes on to
  // report.
  if (!TakeNextPort(p, &p->rtp.init)) {
    Fail(p, kRTPErrAddressInUse, kRTPPairOpened);
    return;
  }
  const uint32_t flags = [&] {
    uint32_t f = 0;
    std::memcpy(&f, p->rtp.init.data() + kFlagsOffset, sizeof f);
    return f;
  }();
  MakeRtcpTwin(p->rtp.init, &p->rtcp.init);
  // The RTP record already carries bit 0 here, and the new twin copied it, so it is taken out
  // again.
  const uint32_t rtcpFlags = flags & ~1u;
  std::memcpy(p->rtcp.init.data() + kFlagsOffset, &rtcpFlags, sizeof rtcpFlags);
  p->state = kRTPPairOpeningRtcp;
  // Both halves move to the new ports, so opening starts over with RTCP even when RTP was the one
  // that clashed. The second state test keeps an outcome that was already recorded while the
  // request was being sent.
  if (int32_t e = SendRequest(p->rtcp, kNetRequestOpen, p->rtcp.init); e != 0 && p->state == kRTPPairOpeningRtcp)
    Fail(p, e, kRTPPairOpened);
}

bool SameBytes(const void* record, const std::vector<uint8_t>& init) {
  const uint32_t total = TotalSize(init);
  return record != nullptr && std::memcmp(record, init.data(), total) == 0;
}

void HandleOpened(RTPNetworkPair* p, const RTPNetworkHalf& half, uint32_t expectState, const NetOpenedMessage& m) {
  // A late answer, for a step that is over or already marked for retry, is dropped.
  if (p->state != expectState) return;
  const void* record = m.info;
  if (m.error == kRTPErrAddressInUse) {
    // An address in use leads to another port pair only if the reported record is absent or
    // differs from the requested one; an identical record makes the error final.
    if (record == nullptr || !SameBytes(record, half.init)) p->state = kRTPPairRetry;
    else Fail(p, m.error, kRTPPairOpened);
    return;
  }
  if (m.error != 0) {
    Fail(p, m.error, kRTPPairOpened);
    return;
  }
  // Success on an address other than the requested one is not accepted, since the RTCP port has to
  // stay next to the RTP port. This message never advances the state; the connected message does.
  if (!SameBytes(record, half.init)) p->state = kRTPPairRetry;
}

// Copies a reported record over `into` when it has the same size.
bool TakeReported(const NetOpenedMessage& m, std::vector<uint8_t>* into) {
  // A record of another size is refused and the stored one stays as it was.
  if (m.info == nullptr || m.info->totalSize != TotalSize(*into)) return false;
  std::vector<uint8_t> copy;
  if (CopyDescriptor(m.info, m.info->totalSize, &copy) != kErrNone) return false;
  *into = std::move(copy);
  return true;
}

void HandleConnected(RTPNetworkPair* p, uint32_t endpoint, const NetOpenedMessage& m) {
  const bool fromRtcp = endpoint == p->rtcp.endpoint;
  const bool fromRtp = endpoint == p->rtp.endpoint;
  switch (p->state) {
    case kRTPPairOpeningRtcp:
      // The error is tested before the endpoint, so a failure on either half ends the phase, while
      // a success counts only from the half whose turn it is. The other three steps follow the
      // same rule.
      if (m.error != 0) return Fail(p, m.error, kRTPPairOpened);
      if (!fromRtcp) return;
      if (!TakeReported(m, &p->rtcp.init)) return Fail(p, kErrParam, kRTPPairOpened);
      p->state = kRTPPairOpeningRtp;
      if (int32_t e = SendRequest(p->rtp, kNetRequestOpen, p->rtp.init); e != 0 && p->state == kRTPPairOpeningRtp)
        Fail(p, e, kRTPPairOpened);
      return;
    case kRTPPairOpeningRtp:
      if (m.error != 0) return Fail(p, m.error, kRTPPairOpened);
      if (!fromRtp) return;
      if (!TakeReported(m, &p->rtp.init)) return Fail(p, kErrParam, kRTPPairOpened);
      p->state = kRTPPairOpened;
      return;
    case kRTPPairConnectingRtcp:
      if (m.error != 0) return Fail(p, m.error, kRTPPairConnected);
      if (!fromRtcp) return;
      if (!TakeReported(m, &p->rtcp.remote)) return Fail(p, kErrParam, kRTPPairConnected);
      // From here the init record describes the connected address, and for RTP it is what the
      // callback hands out.
      p->rtcp.init = p->rtcp.remote;
      p->state = kRTPPairConnectingRtp;
      if (int32_t e = SendRequest(p->rtp, kNetRequestSetRemote, p->rtp.remote);
          e != 0 && p->state == kRTPPairConnectingRtp)
        Fail(p, e, kRTPPairConnected);
      return;
    case kRTPPairConnectingRtp:
      if (m.error != 0) return Fail(p, m.error, kRTPPairConnected);
      if (!fromRtp) return;
      if (!TakeReported(m, &p->rtp.remote)) return Fail(p, kErrParam, kRTPPairConnected);
      p->rtp.init = p->rtp.remote;
      p->state = kRTPPairConnected;
      return;
    default:
      return;
  }
}

bool IsRateKey(uint32_t key) { return key == kNetInfoRateIn || key == kNetInfoRateOut || key == kNetInfoRateTotal; }

int32_t SendInfo(const RTPNetworkHalf& half, uint32_t request, uint32_t key, uintptr_t value) {
  if (half.endpoint == 0) return kErrStreamUnsupported;
  EndpointInfoRequest record{key, value};
  return LMSSendControlToPeer(half.endpoint, request, reinterpret_cast<uintptr_t>(&record), sizeof record);
}

}  // namespace

LMSErr RTPNetworkPair_Init(RTPNetworkPair* pair, uint32_t networkFlags, ComponentInstance self, const void* transport,
                           RTPNetworkEventProc callback, void* refcon) {
  *pair = RTPNetworkPair{};
  pair->callback = callback;
  pair->refcon = refcon;
  pair->self = self;
  pair->networkFlags = networkFlags;
  if (transport == nullptr) return kErrNone;
  FourCC type = 0;
  std::memcpy(&type, transport, sizeof type);
  if (type == kRTPCompTransportType) return InitComp(pair, transport);
  if (type != kNetTypeUDP && type != kNetTypeTCP) return kErrParam;
  return InitOwn(pair, transport);
}

LMSErr RTPNetworkPair_Start(RTPNetworkPair* pair) {
  if (pair->state != kRTPPairIdle) return kErrStreamState;
  if (!pair->ownConnections) {
    pair->state = kRTPPairOpened;
    return kErrNone;
  }
  // These two faults are returned at once. A request that fails later is stored instead, and the
  // call still returns no error, so the caller must wait for the callback.
  if (pair->rtcp.endpoint == 0) return kErrStreamState;
  if (pair->rtcp.init.empty()) return kErrParam;
  pair->state = kRTPPairOpeningRtcp;
  const int32_t e = SendRequest(pair->rtcp, kNetRequestOpen, pair->rtcp.init);
  if (e != 0 && pair->state == kRTPPairOpeningRtcp) Fail(pair, e, kRTPPairOpened);
  return kErrNone;
}

LMSErr RTPNetworkPair_Connect(RTPNetworkPair* pair, const void* remote) {
  if (!pair->ownConnections) {
    pair->state = kRTPPairConnected;
    return kErrNone;
  }
  std::vector<uint8_t> rtp;
  LMSErr err = CheckedCopy(remote, &rtp);
  std::vector<uint8_t> rtcp;
  if (err == kErrNone) {
    rtcp = rtp;
    const uint16_t local = Get16(rtp, kLocalPortOffset);
    if (local != 0) Put16(rtcp, kLocalPortOffset, uint16_t(local + 1));
    const uint16_t port = Get16(rtp, kRemotePortOffset);
    if (port != 0 && port != 0xFFFF) Put16(rtcp, kRemotePortOffset, uint16_t(port + 1));
  }
  if (err != kErrNone) {
    // A bad record is both reported through the callback, without waiting for idle, and returned.
    // The state is set first, so idle does not report it again.
    pair->state = kRTPPairReported;
    if (pair->callback) pair->callback(err, kRTPPairEventConnected, RTPNetworkPair_RtpInit(pair), pair->refcon);
    return err;
  }
  pair->rtp.remote = std::move(rtp);
  pair->rtcp.remote = std::move(rtcp);
  pair->error = 0;
  pair->state = kRTPPairConnectingRtcp;
  const int32_t e = SendRequest(pair->rtcp, kNetRequestSetRemote, pair->rtcp.remote);
  if (e != 0 && pair->state == kRTPPairConnectingRtcp) Fail(pair, e, kRTPPairConnected);
  return kErrNone;
}

void RTPNetworkPair_Idle(RTPNetworkPair* pair) {
  // The retry comes first because it can itself end in the opened state with an error, which the
  // test below then picks up.
  if (pair->state == kRTPPairRetry) RetryNextPair(pair);
  if (pair->state == kRTPPairOpened || pair->state == kRTPPairConnected) {
    const uint32_t event = pair->state == kRTPPairOpened ? kRTPPairEventOpened : kRTPPairEventConnected;
    const int32_t error = pair->error;
    // State and error are reset before the callback runs, so it may call RTPNetworkPair_Connect
    // and start the next phase without having its state overwritten on return.
    pair->state = kRTPPairReported;
    pair->error = 0;
    if (pair->callback) pair->callback(error, event, RTPNetworkPair_RtpInit(pair), pair->refcon);
  }
}

LMSErr RTPNetworkPair_HandleMessage(RTPNetworkPair* pair, uint32_t endpoint, uint32_t code, uintptr_t data,
                                    bool* handled) {
  *handled = false;
  if (code != uint32_t(kNetMsgOpened) && code != uint32_t(kNetMsgConnected)) return kErrNone;
  *handled = true;
  NetOpenedMessage m{};
  if (data != 0) m = *reinterpret_cast<const NetOpenedMessage*>(data);
  else m.error = kErrParam;
  if (code == uint32_t(kNetMsgOpened)) {
    if (endpoint == pair->rtcp.endpoint) HandleOpened(pair, pair->rtcp, kRTPPairOpeningRtcp, m);
    else if (endpoint == pair->rtp.endpoint) HandleOpened(pair, pair->rtp, kRTPPairOpeningRtp, m);
    return kErrNone;
  }
  HandleConnected(pair, endpoint, m);
  return kErrNone;
}

uint32_t RTPNetworkPair_Classify(const RTPNetworkPair* pair, uint32_t endpoint, const MsgBlock* block) {
  if (pair->shared) {
    // A packet too short to carry its type byte is neither.
    if (block == nullptr || MsgBlock_Length(block) < 2) return kRTPPacketNeither;
    return RtpSharedConnectionIsRtcp(block->rptr[1]) ? kRTPPacketRtcp : kRTPPacketRtp;
  }
  // A half without a link has endpoint 0, so 0 must not be allowed to match it.
  if (endpoint != 0 && endpoint == pair->rtp.endpoint) return kRTPPacketRtp;
  if (endpoint != 0 && endpoint == pair->rtcp.endpoint) return kRTPPacketRtcp;
  return kRTPPacketNeither;
}

// The caller gives up the chain whatever the result: the early returns free it, and otherwise it
// is passed on to the peer.
LMSErr RTPNetworkPair_Send(RTPNetworkPair* pair, uint32_t which, MsgBlock* chain) {
  const RTPNetworkHalf* half = which == kRTPPacketRtp ? &pair->rtp : which == kRTPPacketRtcp ? &pair->rtcp : nullptr;
  if (half == nullptr) {
    MsgBlock_FreeChain(chain);
    return kErrParam;
  }
  if (half->endpoint == 0) {
    MsgBlock_FreeChain(chain);
    return kErrStreamState;
  }
  return LMSErr(LMSSendToPeer(half->endpoint, chain));
}

LMSErr RTPNetworkPair_GetInfo(RTPNetworkPair* pair, uint32_t key, uintptr_t value) {
  if (pair->rtp.endpoint == 0) return kErrStreamUnsupported;
  const int32_t first = SendInfo(pair->rtp, kNetRequestGetInfo, key, value);
  // Rates concern both connections, so the RTCP half is asked as well, with the same value
  // argument and even after a failure of the first; the first error wins. On a shared connection a
  // second request would reach the same instance again.
  if (!IsRateKey(key) || pair->shared) return LMSErr(first);
  const int32_t second = SendInfo(pair->rtcp, kNetRequestGetInfo, key, value);
  return LMSErr(first == 0 ? 0 : second);
}

LMSErr RTPNetworkPair_SetInfo(RTPNetworkPair* pair, uint32_t key, uintptr_t value) {
  if (pair->shared && key == FCC("pthd")) return kErrStreamUnsupported;
  if (pair->rtp.endpoint == 0) return kErrStreamUnsupported;
  return LMSErr(SendInfo(pair->rtp, kNetRequestSetInfo, key, value));
}

void RTPNetworkPair_Dispose(RTPNetworkPair* pair) {
  ClearHalf(&pair->rtp);
  ClearHalf(&pair->rtcp);
  // Without a callback, a later idle call has nobody to report to.
  pair->callback = nullptr;
  pair->state = kRTPPairIdle;
}

// The pointer leads into the pair's own buffer and holds only until that record is replaced, by a
// reported record or by disposal.
const void* RTPNetworkPair_RtpInit(const RTPNetworkPair* pair) {
  return pair->rtp.init.empty() ? nullptr : pair->rtp.init.data();
}

uint32_t RTPNetworkPair_ServerAddress(const RTPNetworkPair* pair) {
  // Gives 0 until RTPNetworkPair_Connect has stored a remote record, and for a shared connection.
  if (!pair->ownConnections || pair->rtp.remote.empty()) return 0;
  const auto* info = reinterpret_cast<const NetInitInfo*>(pair->rtp.remote.data());
  return NetAddress_IPv4(&info->remote);
}
