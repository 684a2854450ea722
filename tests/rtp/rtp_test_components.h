// Shared by the RTP component tests: the streaming library loaded with its
// components, and components registered by the tests only:
//  - a client ('test'/'cond') standing in for the receive conductor: it
//    records every control message and can answer by script;
//  - a recording reassembler ('rtpr'/'test'): answers 768 with 43 as told,
//    answers 'rrop' and 771, and records every packet it is handed;
//  - a payload map ('rtpc'/'test') with a table of payload types;
//  - a network component ('netw'/'udp ', presenting itself as a proxy so
//    that it is chosen first) whose binds fail as told.
// The RTP component is linked to the client as the receive conductor links
// it (the client first, so the component's side is kind 1).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/net_holder.h"
#include "core/stream_interface.h"
#include "net/net_records.h"
#include "rtp/rtp_component.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_messages.h"
#include "rtp/rtp_session.h"
#include "tests/support/host_env.h"

namespace rtptest {

// Drives the real RTP component from a test and captures what it sends to its neighbours. Harness
// points the global gState at its own State, loads the library, registers the fake components and
// opens the client. The selector tables route component calls to plain functions, which find their
// script and store their records through gState, so one Harness can be in use at a time. The usual
// path is OpenWithSession, then Connect, then PrepareAndPlay. Sending injects messages from the
// client's side, idling lets the graph work, and the test then reads State. Descriptor, RtpPacket,
// Block and Socket make the input.
constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}
// The first octet lands in the top byte, so this is 0x7F000001 in host order. Code that fills a
// sockaddr_in has to pass such values through htonl first, as Socket does.
constexpr uint32_t kLoopback = Ip(127, 0, 0, 1);

// ---------------------------------------------------------------------------
// What the test components saw
// ---------------------------------------------------------------------------
struct Control {
  uint32_t code = 0;
  // The raw argument as delivered: a plain value for some codes, a pointer for others. A pointer
  // may be stale once the handler has returned, so later checks should read bytes instead.
  uintptr_t data = 0;
  // The size the sender stated. The length of bytes comes from the record type chosen by code, so
  // the two need not agree.
  uint32_t size = 0;
  std::vector<uint8_t> bytes;  // a copy of the record for the codes whose layout is known
};

// One parsed packet as Rssm_RcvData saw it. The payload is a copy, because the message block is
// freed before the handler returns.
struct Packet {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t pt = 0;
  bool marker = false;
  uint32_t timeWord = 0;  // relative timestamp written by the stream clock
  std::string payload;
};

// Script and log in one place: tests set the answers before the traffic they concern and read the
// logs after it. The defaults let a reassembler initialize successfully with a time scale of 8000.
struct State {
  // client
  uint32_t clientEndpoint = 0;  // the client's side
  std::vector<Control> toClient;
  // Runs inside the delivery of the message, after the message was added to toClient, so Count and
  // Last already see it. It may send further messages from there.
  std::function<void(const Control&)> onClient;
  // reassembler
  std::vector<Control> toRssm;
  std::vector<Packet> packets;
  uint32_t rssmEndpoint = 0;
  int32_t readyResult = 0;
  // When false, the initialize message is still logged and still returns 0, but no ready message
  // follows, which leaves the stream waiting for one.
  bool answerReady = true;
  ComponentInstance readyHandler = 0;
  uint32_t readyScale = 8000;
  // Zero makes the time scale query fail with kErrStreamUnsupported; another value is written into
  // the query and reported as success.
  uint32_t scaleAnswer = 0;  // 771
  uint8_t rropAnswer = 1;
  int rssmOpened = 0;
  int rssmClosed = 0;
  // payload map
  std::map<uint8_t, Component> map;
  // Encoding names by payload number. A number without an entry is answered with success, flags 0
  // and a null name.
  std::map<uint8_t, std::string> names;
  int findCalls = 0;
  // network
  int32_t fakeBindError = kRTPErrAddressInUse;
  // Counts open requests that reach the fake network, including those that succeed because
  // fakeBindError was set to 0.
  int fakeBinds = 0;
  uint16_t fakeLastPort = 0;
};
// Set by the Harness constructor and cleared at the end of its destructor. The component routines
// have fixed signatures with no room for a test pointer, hence a global; they check it for null
// because a call may come while no Harness is active.
inline State* gState = nullptr;
// Has no null check, so it may be used only while a Harness exists.
inline State& S() { return *gState; }

// Keeps the order of arrival, so a whole exchange can be compared with an expected list of codes.
inline std::vector<uint32_t> Codes(const std::vector<Control>& v) {
  std::vector<uint32_t> out;
  for (const auto& c : v) out.push_back(c.code);
  return out;
}
inline int Count(const std::vector<Control>& v, uint32_t code) {
  int n = 0;
  for (const auto& c : v) n += c.code == code;
  return n;
}
// Searches from the newest entry backwards and gives null if the code never came. The pointer
// leads into the vector, so it is invalid once another message is appended.
inline const Control* Last(const std::vector<Control>& v, uint32_t code) {
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->code == code) return &*it;
  return nullptr;
}

// A null source gives an empty vector, and so does n == 0. Otherwise n bytes must be readable at
// data. The copy is shallow: pointers inside a copied record still lead to their original targets.
inline std::vector<uint8_t> Copy(uintptr_t data, size_t n) {
  if (data == 0) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + n);
}

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------
struct Record {
  // No fields of its own are needed, since these components keep what they see in gState and not
  // per instance.
  ComponentRecordHeader h;
};

// The record argument is unused because the record does not exist yet: OpenBaseRecord creates it
// for self with the size given here. A component with a larger record needs its own open routine,
// as Net_Open shows.
inline ComponentResult Rec_Open(Record*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(Record), &rec);
}
inline ComponentResult Rec_Close(Record* r) { return CloseRecord(r ? &r->h : nullptr); }
inline ComponentResult Rec_Target(Record* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }

// The client.
inline ComponentResult Client_RcvData(Record*, LMSEndpointInfo*, MsgBlock* chain) {
  // The receiver owns the chain, so it has to be freed even though the client has no use for the
  // data.
  MsgBlock_FreeChain(chain);
  return 0;
}
// Logs the message, with a snapshot of the record where the code is listed below, then runs the
// test's callback. The result is 0 for each code, so the sender never sees a refusal from the
// client.
inline ComponentResult Client_RcvControl(Record*, LMSEndpointInfo* ep, uint32_t code, uintptr_t data, uint32_t size) {
  Control c{code, data, size, {}};
  // Stays 0 for codes not listed, which makes Copy return an empty vector and never treat a plain
  // value as an address.
  size_t n = 0;
  switch (code) {
    case kRTPMsgConnectionsOpened: case kRTPMsgConnected: n = sizeof(RTPConnectionResult); break;
    case kRTPMsgSourceAttached: n = sizeof(RTPSourceAttachedRecord); break;
    case kRTPMsgStreamHandler: n = sizeof(RTPStreamHandlerRecord); break;
    case kRTPMsgFirstPacketInfo: n = sizeof(RTPFirstPacketRecord); break;
    case kRTPMsgSendStream: n = sizeof(RTPSendStreamResult); break;
    case kRTPMsgSendStarted: n = sizeof(RTPSendStartRecord); break;
    default: break;  // a value, or a record the test reads itself
  }
  c.bytes = Copy(data, n);
  if (gState) {
    if (ep) gState->clientEndpoint = ep->id;
    gState->toClient.push_back(c);
    // Passes the local c and not the element in toClient: a callback that sends messages can cause
    // more appends, and these may reallocate the vector under a reference into it.
    if (gState->onClient) gState->onClient(c);
  }
  return 0;
}

// The reassembler.
inline ComponentResult Rssm_Open(Record* r, ComponentInstance self) {
  // Counted before the base open runs, so the number shows attempts to open.
  if (gState) ++gState->rssmOpened;
  return Rec_Open(r, self);
}
inline ComponentResult Rssm_Close(Record* r) {
  if (gState) ++gState->rssmClosed;
  return Rec_Close(r);
}
inline ComponentResult Rssm_RcvData(Record*, LMSEndpointInfo*, MsgBlock* chain) {
  RtpHeader h{};
  // A chain whose header does not parse leaves no entry in packets, but it is still freed below.
  if (gState && chain && RtpParseBlockHeader(chain, &h) == kErrNone) {
    Packet p;
    p.seq = h.sequence;
    p.timestamp = h.timestamp;
    p.ssrc = h.ssrc;
    p.pt = h.payloadType;
    p.marker = h.marker != 0;
    p.timeWord = MsgBlock_RtpTime(chain);
    // Starts headerLength bytes after the first block's read pointer. For a packet built by
    // RtpPacket the header is 12 bytes, so the copy begins at byte 12.
    p.payload.assign(reinterpret_cast<const char*>(chain->rptr) + h.headerLength, h.payloadLength);
    gState->packets.push_back(p);
  }
  // Stands outside the condition so that the chain is released on both paths, and after the
  // copying because the header and payload are read from it.
  MsgBlock_FreeChain(chain);
  return 0;
}
// Logs first and answers afterwards, so messages that are refused with kErrStreamUnsupported also
// appear in toRssm.
inline ComponentResult Rssm_RcvControl(Record*, LMSEndpointInfo* ep, uint32_t code, uintptr_t data, uint32_t size) {
  if (!gState) return 0;
  State& s = *gState;
  if (ep) s.rssmEndpoint = ep->id;
  Control c{code, data, size, {}};
  // The snapshot is taken before the switch, because answering 'rrop' writes into the sender's own
  // record. The logged bytes therefore show the request as it arrived.
  if (code == kRTPMsgRssmInitialize) c.bytes = Copy(data, sizeof(RTPRssmStreamInfo));
  if (code == kEndpointGetInfoRequest || code == kEndpointSetInfoRequest || code == kEndpointHasCharRequest)
    c.bytes = Copy(data, sizeof(EndpointInfoRequest));
  s.toRssm.push_back(c);
  switch (code) {
    case kRTPMsgRssmInitialize:
      if (s.answerReady) {
        // The ready message goes out before this handler returns, with a record on this stack
        // frame. A failing readyResult still travels as a ready message; the initialize call
        // itself returns 0.
        RTPRssmReadyRecord ready{s.readyResult, s.readyHandler, s.readyScale};
        LMSSendControlToPeer(ep->id, kRTPMsgReassemblerReady, reinterpret_cast<uintptr_t>(&ready), sizeof ready);
      }
      return 0;
    case kRTPMsgRssmTimeScaleFor:
      // The field is written even when the answer is 0, and the return value tells the two cases
      // apart: 90000 is stored with result 0, while 0 is stored with kErrStreamUnsupported.
      reinterpret_cast<RTPRssmTimeScaleQuery*>(data)->timeScale = s.scaleAnswer;
      return s.scaleAnswer ? 0 : kErrStreamUnsupported;
    case kEndpointHasCharRequest: {
      auto* r = reinterpret_cast<EndpointInfoRequest*>(data);
      if (r->key == FCC("rrop")) {
        r->value = s.rropAnswer;
        return 0;
      }
      return kErrStreamUnsupported;
    }
    default:
      return kErrStreamUnsupported;
  }
}

// The payload map: FindComponent and 'ridn'.
inline ComponentResult Map_Initialize(Record*, uintptr_t) { return 0; }
inline ComponentResult Map_Find(Record*, uint32_t, uint8_t pt, Component* out) {
  if (!gState) return kErrStreamBadData;
  // Counts lookups that fail as well as those that succeed, so a test can tell whether the
  // component asked again for a payload type.
  ++gState->findCalls;
  auto it = gState->map.find(pt);
  // With the entries made by Harness, 0 and 96 are found and 97 ends here, with *out left
  // untouched.
  if (it == gState->map.end()) return kErrStreamBadData;
  *out = it->second;
  return 0;
}
inline ComponentResult Map_GetInfo(Record*, uint32_t key, RTPPayloadMapInfoRequest* r) {
  if (key != kRTPPayloadMapEncodingName || r == nullptr || !gState) return kErrStreamUnsupported;
  // Cleared before the lookup so that a payload number without a name returns a well-defined empty
  // answer and no leftovers from the caller.
  r->flags = 0;
  r->encodingName = nullptr;
  auto it = gState->names.find(uint8_t(r->payloadNumber));
  if (it == gState->names.end()) return 0;
  LMSErr err = 0;
  // One byte more than the text, for the terminating zero: a name of four letters takes 5 bytes.
  // The block is handed to the caller through encodingName and is not released here.
  Ptr text = LMSNewPtr(uint32_t(it->second.size() + 1), 0, &err);
  std::memcpy(text, it->second.c_str(), it->second.size() + 1);
  r->encodingName = text;
  r->flags = 1;
  return 0;
}

// The network component whose binds fail.
struct FakeNet {
  ComponentRecordHeader h;
  // Keeps the descriptor after the open request has returned. Both the opened message and the
  // later connected message point into this vector, so it must not change between them.
  std::vector<uint8_t> copy;
  uint32_t endpoint;
  // Set by a successful open and consumed by the next Net_Idle.
  bool connectedDue;
};
inline ComponentResult Net_Open(FakeNet*, ComponentInstance self) {
  void* rec = nullptr;
  ComponentResult e = OpenBaseRecord(self, sizeof(FakeNet), &rec);
  // The record comes as raw storage, so the vector has to be constructed in place before it is
  // assigned to. Net_Close holds the matching destructor call.
  new (&static_cast<FakeNet*>(rec)->copy) std::vector<uint8_t>();
  return e;
}
inline ComponentResult Net_Close(FakeNet* r) {
  // Must come before CloseRecord, which takes the record away. CloseRecord knows nothing of the
  // vector, so without this line its heap memory would leak.
  if (r) r->copy.~vector();
  return CloseRecord(r ? &r->h : nullptr);
}
inline ComponentResult Net_RcvData(FakeNet*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
inline ComponentResult Net_RcvControl(FakeNet* r, LMSEndpointInfo* ep, uint32_t code, uintptr_t data, uint32_t size) {
  // Remembered because Net_Idle is called without endpoint information and still has to reach the
  // same peer.
  r->endpoint = ep ? ep->id : 0;
  if (code == kNetRequestOpen) {
    const auto* head = reinterpret_cast<const NetInitInfoHead*>(data);
    // The length is taken from the descriptor's own head and not from the message size, so
    // totalSize must be right; Descriptor sets it to the full length.
    r->copy = Copy(data, head->totalSize);
    uint16_t port = 0;
    // Reads the two bytes at offsets 34 and 35, so the descriptor must be at least 36 bytes long.
    // Using memcpy avoids any demand on alignment.
    std::memcpy(&port, r->copy.data() + 34, 2);
    if (gState) {
      ++gState->fakeBinds;
      gState->fakeLastPort = port;
    }
    const int32_t error = gState ? gState->fakeBindError : 0;
    // A failed bind carries the error and a null descriptor; a successful one carries 0 and a
    // pointer into copy.
    NetOpenedMessage m{error, error ? nullptr : reinterpret_cast<const NetInitInfoHead*>(r->copy.data())};
    LMSSendControlToPeer(r->endpoint, kNetMsgOpened, reinterpret_cast<uintptr_t>(&m), sizeof m);
    // The connected message is put off until the next idle, so opened and connected arrive as two
    // separate steps.
    r->connectedDue = error == 0;
    return 0;
  }
  (void)size;
  return kErrStreamUnsupported;
}
inline ComponentResult Net_GetInfo(FakeNet*, uint32_t key, uintptr_t value) {
  // Says yes without looking at the value, so this component accepts whatever descriptor it is
  // asked about.
  if (key == kNetInfoServesDescriptor) return 0;
  if (key == kNetInfoIsProxy) {
    *reinterpret_cast<uint8_t*>(value) = 1;
    return 0;
  }
  return kErrStreamUnsupported;
}
inline ComponentResult Net_Idle(FakeNet* r) {
  if (r->connectedDue) {
    // Cleared before sending, so that an idle call nested inside the delivery cannot announce the
    // connection twice.
    r->connectedDue = false;
    NetOpenedMessage m{0, reinterpret_cast<const NetInitInfoHead*>(r->copy.data())};
    LMSSendControlToPeer(r->endpoint, kNetMsgConnected, reinterpret_cast<uintptr_t>(&m), sizeof m);
  }
  return 0;
}

// Pairs each selector with its handler. The table made from these rows is constexpr, so it is
// built at compile time, and a new handler is reached only once it has a row here.
constexpr auto kClientRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rec_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rec_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rec_Target, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Client_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Client_RcvControl, 0xFFF0)},
  };
};
constexpr auto kClientTable = MakeSelectorTable<6>(kClientRows);
// The entry point passed to RegisterComponent. It has no logic of its own: the table picks the
// handler from the call parameters, and s carries the instance's storage.
inline ComponentResult Client_Dispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kClientTable.view(), ComponentKind::Base, p, s);
}
// Uses its own open and close routines so that instances are counted; the target call is shared
// with the client and the map.
constexpr auto kRssmRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rssm_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rssm_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rec_Target, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Rssm_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Rssm_RcvControl, 0xFFF0)},
  };
};
constexpr auto kRssmTable = MakeSelectorTable<6>(kRssmRows);
inline ComponentResult Rssm_Dispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kRssmTable.view(), ComponentKind::Base, p, s);
}
constexpr auto kMapRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rec_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rec_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rec_Target, 0x3F0)},
      SelectorRow{kRTPPayloadMapInitializeSelect, LMS_ROUTINE(Map_Initialize, 0x3F0)},
      SelectorRow{kRTPPayloadMapFindComponentSelect, LMS_ROUTINE(Map_Find, 0x37F0)},
      SelectorRow{kRTPPayloadMapGetInfoSelect, LMS_ROUTINE(Map_GetInfo, 0xFF0)},
  };
};
constexpr auto kMapTable = MakeSelectorTable<6>(kMapRows);
inline ComponentResult Map_Dispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kMapTable.view(), ComponentKind::Base, p, s);
}
// Open and close are special here because the record contains a vector, which Rec_Open and
// Rec_Close would neither construct nor destroy.
constexpr auto kNetRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Net_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Net_Close, 0xF0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(Net_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(Net_RcvControl, 0xFFF0)},
      SelectorRow{kStreamGetInfoSelect, LMS_ROUTINE(Net_GetInfo, 0xFF0)},
      SelectorRow{kStreamIdleSelect, LMS_ROUTINE(Net_Idle, 0xF0)},
  };
};
constexpr auto kNetTable = MakeSelectorTable<6>(kNetRows);
inline ComponentResult Net_Dispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kNetTable.view(), ComponentKind::Base, p, s);
}

// ---------------------------------------------------------------------------
// Records and packets
// ---------------------------------------------------------------------------
// A 'udp ' descriptor: local address and port, remote address and port.
inline std::vector<uint8_t> Descriptor(uint16_t localPort, uint32_t localAddress, uint16_t remotePort,
                                       uint32_t remoteAddress) {
  // Zero filled, so fields not set below read as 0. The vector owns the bytes and must outlive
  // every record that points at them.
  std::vector<uint8_t> bytes(sizeof(NetInitInfo), 0);
  auto* info = reinterpret_cast<NetInitInfo*>(bytes.data());
  info->head.type = kNetTypeUDP;
  info->head.version = kNetInitInfoVersion;
  // Readers such as Net_RcvControl copy this many bytes, so it has to match the vector's size
  // exactly.
  info->head.totalSize = uint32_t(bytes.size());
  NetAddress_Set(&info->local, sizeof info->local, kNetTypeUDP, localPort, localAddress, nullptr);
  NetAddress_Set(&info->remote, sizeof info->remote, kNetTypeUDP, remotePort, remoteAddress, nullptr);
  return bytes;
}
// Accepts null, as in the result of a failed open, and gives 0 for it.
inline uint16_t LocalPortOf(const void* info) {
  return info ? static_cast<const NetInitInfo*>(info)->local.port : 0;
}

// Builds a packet with the fixed 12-byte RTP header in network byte order and the payload straight
// after it. A sequence number of 0x1234 becomes 0x12 at byte 2 and 0x34 at byte 3.
inline std::string RtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt, const std::string& payload,
                             bool marker = false) {
  std::string p(12, '\0');
  // Version 2 in the top two bits, with no padding, no extension and no contributing sources,
  // which keeps the header at 12 bytes.
  p[0] = char(0x80);
  // The mask keeps a payload type above 127 from setting the marker bit. Type 96 gives 0x60, or
  // 0xE0 with the marker.
  p[1] = char((pt & 0x7F) | (marker ? 0x80 : 0));
  p[2] = char(seq >> 8);
  p[3] = char(seq);
  // Writes the highest byte first: the shift is 24 for i = 0 and 0 for i = 3, so a timestamp of
  // 0x01020304 fills bytes 4 to 7 with 01 02 03 04.
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = char(ts >> (24 - 8 * i));
    p[8 + i] = char(ssrc >> (24 - 8 * i));
  }
  return p + payload;
}

// Wraps bytes as if they had arrived from the given sender. The caller owns the block until it
// hands it to a receiver, which then frees it.
inline MsgBlock* Block(const std::string& bytes, uint32_t sender = kLoopback, uint16_t port = 40000) {
  MsgBlock* b = MsgBlock_New(uint32_t(bytes.size()));
  std::memcpy(b->wptr, bytes.data(), bytes.size());
  // The copy alone does not move the write pointer; without this step the block would count as
  // empty.
  b->wptr += bytes.size();
  MsgBlock_SetSender(b, sender, port);
  return b;
}

// A plain datagram socket on loopback (port 0: any).
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  explicit Socket(uint16_t want = 0, uint32_t address = kLoopback) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(want);
    // The outcome is stored and not asserted, so a test can ask for a port that is taken and look
    // at bound.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back from the system, because a request for port 0 is bound to a port the kernel picks.
    port = ntohs(a.sin_port);
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // The destructor closes fd, so a copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // This initializer runs before the constructor's body, although it is written after it, so the
  // result of bind is not overwritten.
  bool bound = false;
  void SendTo(uint16_t to, const std::string& bytes, uint32_t address = kLoopback) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Waits for one datagram. On a timeout or error it returns false and leaves *out alone; an empty
  // datagram counts as received and gives an empty string.
  bool Receive(std::string* out, int timeoutMs) const {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A timeout of 0
    // means no limit to the socket, so the call would then block until something arrives.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the biggest UDP payload, so a datagram is never cut short.
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    out->assign(buffer, size_t(n));
    return true;
  }
};

// ---------------------------------------------------------------------------
// The harness
// ---------------------------------------------------------------------------
class Harness {
 public:
  Harness() {
    // Comes first so that component routines called during the set-up below already find the
    // state.
    gState = &state;
    // Clears registrations left by an earlier test, which could otherwise be chosen in place of
    // the ones made here.
    lmstest::Host().UnregisterAll();
    int16_t result = -1;
    EXPECT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    EXPECT_EQ(result, 0);
    const ComponentDescription client{FCC("test"), FCC("cond"), FCC("test"), 0, 0};
    const ComponentDescription rssm{kRTPReassemblerType, FCC("test"), FCC("test"), 0, 0};
    const ComponentDescription map{kRTPPayloadMapType, FCC("test"), FCC("test"), 0, 0};
    lmstest::Host().RegisterComponent(&client, &Client_Dispatch, "test conductor", 1);
    reassembler = lmstest::Host().RegisterComponent(&rssm, &Rssm_Dispatch, "recording reassembler", 1);
    lmstest::Host().RegisterComponent(&map, &Map_Dispatch, "test payload map", 1);
    EXPECT_EQ(HostOpenDefaultComponent(FCC("test"), FCC("cond"), &client_), 0);
    EXPECT_EQ(HostOpenDefaultComponent(kRTPPayloadMapType, FCC("test"), &payloadMap), 0);
    // Payload types 96 and 0 lead to the recording reassembler from the start. Tests add or erase
    // entries to make other types known or these unknown.
    state.map[96] = reassembler;
    state.map[0] = reassembler;
    timeBase = HostTimeBaseCreate();
  }
  ~Harness() {
    // The link is disposed of while the client at its other end and the payload map are still
    // open.
    Close();
    if (payloadMap) HostCloseComponent(payloadMap);
    if (client_) HostCloseComponent(client_);
    if (timeBase) HostTimeBaseDispose(timeBase);
    LMSUninstallTraps();
    lmstest::Host().UnregisterAll();
    // Last, because closing components above still counts into the state, for example in
    // Rssm_Close. The state member itself is destroyed only after this body.
    gState = nullptr;
  }
  // Registers the network component whose binds fail as told.
  void RegisterFakeNetwork() {
    // Kept out of the constructor so that a test has to ask for it; otherwise just the network
    // components that came with the library can be found. Call it before the session is created.
    const ComponentDescription net{kNetworkComponentType, kNetTypeUDP, FCC("fake"), 0, 0};
    lmstest::Host().RegisterComponent(&net, &Net_Dispatch, "failing network", 1);
  }

  // Opens an RTP component linked to the client; its endpoint on the
  // client's side.
  uint32_t Open() {
    EXPECT_EQ(HostOpenDefaultComponent(kRTPComponentType, kRTPComponentSubtype, &rtp), 0);
    LMSEndpointSpec specs[2] = {{kLMSEndpointOwnerInstance, 0, 0, nullptr, client_, 0, 0},
                                {kLMSEndpointOwnerInstance, 0, 0, nullptr, rtp, 0, 0}};
    EXPECT_EQ(LMSNewEndpoints(specs, 2), 0);
    // Filled in by LMSNewEndpoints. The first spec belongs to the client, so messages sent from
    // this id reach the RTP component as the peer.
    endpoint = specs[0].downstreamId;
    return endpoint;
  }
  void Close() {
    if (endpoint) LMSDisposeEndpoint(endpoint, 0);
    // Zeroing both handles makes a second call harmless, such as the destructor's after a test has
    // closed the link itself, and makes Session return null.
    endpoint = 0;
    rtp = 0;
  }
  int32_t Send(uint32_t code, uintptr_t data, uint32_t size = 0) {
    return LMSSendControlToPeer(endpoint, code, data, size);
  }
  // Sends a record by address with its own size. It suits fixed records only: for a byte buffer
  // sizeof would give 1, so Connect passes the address and length itself.
  template <class T>
  int32_t Send(uint32_t code, T* record) {
    return Send(code, reinterpret_cast<uintptr_t>(record), uint32_t(sizeof *record));
  }
  // 512 with a descriptor (or null for none).
  RTPCreateSessionRecord CreateRecord(const std::vector<uint8_t>* transport, uint32_t flags = 0x10001) {
    RTPCreateSessionRecord r{};
    // Only the address is stored, so the vector must stay alive as long as the record is in use.
    r.transport = transport ? transport->data() : nullptr;
    r.newContext = 1;
    r.flags = flags;
    r.timeBase = timeBase;
    r.timeScale = 8000;
    r.payloadMap = payloadMap;
    r.bufferTime = 0;
    return r;
  }
  // Looks straight into the component's own session, which lets tests check internal state. The
  // pointer must not be kept across Close.
  RTPSession* Session() const { return rtp ? RTPComponent_Session(rtp) : nullptr; }
  RTPRecvStream* Stream() const {
    RTPSession* s = Session();
    // The head of the list; further streams have to be followed from there.
    return s ? s->recvStreams : nullptr;
  }
  void Idle() { LMSNotifyEndpointGraph(client_); }
  // Idles (with short sleeps) until the predicate holds; false after the
  // bound.
  bool IdleUntil(const std::function<bool()>& done, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The predicate is tested before the first idle, so a condition that already holds returns at
    // once without running the graph. It is also tested once more after the last idle, before the
    // deadline is looked at.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Idle();
      // Gives datagrams on loopback time to arrive and keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Opens a component, creates its session on loopback and waits for 593.
  uint16_t OpenWithSession(uint32_t flags = 0x10001) {
    Open();
    // Asks for local port 0 and learns the real one from the result below. The bytes are kept in a
    // member, not a local, so they outlive this call.
    transport = Descriptor(0, kLoopback, 0, 0);
    RTPCreateSessionRecord r = CreateRecord(&transport, flags);
    EXPECT_EQ(Send(kRTPMsgCreateSession, &r), 0);
    // Any earlier result in toClient satisfies this wait, so clear the log before opening a second
    // session on the same harness.
    EXPECT_TRUE(IdleUntil([&] { return Count(state.toClient, kRTPMsgConnectionsOpened) > 0; }));
    const Control* c = Last(state.toClient, kRTPMsgConnectionsOpened);
    if (c == nullptr) return 0;
    RTPConnectionResult opened{};
    // Copied out of the byte vector into a typed record, so no typed pointer is laid over raw
    // bytes.
    std::memcpy(&opened, c->bytes.data(), sizeof opened);
    EXPECT_EQ(opened.result, 0);
    return LocalPortOf(opened.info);
  }
  // 518 to the server's RTP address and wait for 600.
  void Connect(uint16_t serverPort, uint32_t address = kLoopback) {
    // The local half stays 0; only the server's address and port matter here. As with transport, a
    // member keeps the bytes alive afterwards.
    remote = Descriptor(0, 0, serverPort, address);
    EXPECT_EQ(Send(kRTPMsgConnect, reinterpret_cast<uintptr_t>(remote.data()), uint32_t(remote.size())), 0);
    EXPECT_TRUE(IdleUntil([&] { return Count(state.toClient, kRTPMsgConnected) > 0; }));
  }
  int32_t Info(uint32_t code, uint32_t streamId, FourCC key, const void* value) {
    // The value travels as an address, so what it points at must live until the send returns.
    RTPInfoRecord r{streamId, key, reinterpret_cast<uintptr_t>(value)};
    return Send(code, &r);
  }
  // Prepare and play (sync kind 3, no announced number).
  // The buffer time (1 s) is what packets may wait in the reorder queue.
  void PrepareAndPlay(uint32_t id, uint32_t bufferTime = 8000) {
    // The default of 8000 units is one second at a time scale of 8000; 4000 would be half a
    // second. Prepare and play get the same figure, and prepare has to go first.
    RTPPrepareRecord prepare{id, bufferTime};
    EXPECT_EQ(Send(kRTPMsgPrepare, &prepare), 0);
    RTPPlayRecord play{};
    play.streamId = id;
    play.syncKind = 3;
    play.bufferTime = bufferTime;
    EXPECT_EQ(Send(kRTPMsgPlay, &play), 0);
  }
  // The conductor's answer to 595: 517 then 514 at once.
  void PlayOnSourceAttached() {
    // Replaces any callback set before. It runs nested in the delivery of the attach message, so
    // the stream is prepared and playing before the client's handler returns.
    state.onClient = [this](const Control& c) {
      if (c.code != kRTPMsgSourceAttached) return;
      RTPSourceAttachedRecord a{};
      std::memcpy(&a, c.bytes.data(), sizeof a);
      PrepareAndPlay(a.streamId);
    };
  }

  State state;
  // Built before the constructor's body runs, which already calls lmstest::Host(), and destroyed
  // before state, which is declared ahead of it.
  lmstest::HostEnvironment env;
  ComponentInstance rtp = 0;
  ComponentInstance payloadMap = 0;
  // The registered component, not an open instance: it is what the payload map hands out, and
  // instances are opened from it.
  Component reassembler = 0;
  HostTimeBase timeBase = nullptr;
  // The client's side of the link; 0 means not linked, which Close relies on.
  uint32_t endpoint = 0;
  std::vector<uint8_t> transport;
  std::vector<uint8_t> remote;

 private:
  // Opened once by the constructor and closed by the destructor, so it survives Close and can be
  // linked to a new RTP component by another Open.
  ComponentInstance client_ = 0;
};

}  // namespace rtptest
