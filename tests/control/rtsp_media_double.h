// A recording media conductor ('conm'/'rtp ', maker 'test') for the RTSP
// session's tests and benchmarks: it composes each stream's SETUP the way
// the RTP media conductor does (the first alone, the others after its
// 2xx), reads the replies, receives the RTP packets that reach it (over
// UDP sockets of its own, or interleaved through the session) and keeps
// their sequence numbers and timestamps, and reports 'stat' 12 at the
// first packet while prerolled or started.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control/conductor.h"
#include "control/pres_description.h"
#include "control/rtsp_session.h"
#include "core/component_frame.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/text_protocol.h"
#include "rtp/rtp_header.h"
#include "tests/peers/peers.h"

namespace sessiontest {

// One entry for each RTP packet that parsed, in the order MCPacket handled them; the payload
// itself is not kept.
struct MediaPacket {
  uint32_t channel;  // interleaved channel, or 1000 + stream index over UDP
  uint16_t sequence;
  uint32_t timestamp;
  uint8_t payloadType;
};

// One stream of the presentation description. The cseq links a SETUP reply to its stream, and the
// sockets stay -1 for a stream that was never bound, which MC_Idle and MC_Close use to skip it.
struct MediaStream {
  std::string control;
  std::string url;
  uint32_t cseq = 0;
  bool setUp = false;
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
};

struct MediaConductorRecord;

// How the recording media conductors behave, and what every one saw.
struct MediaConductorWorld {
  // When false, MC_Preroll still counts the call and marks the record prerolled, but sends no
  // note.
  bool acknowledgePreroll = true;
  bool acknowledgeStart = true;
  bool reportMedia = true;    // 'stat' 12 at the first packet while prerolled or started
  // Held around each push and each count. It is not recursive, so MCNotify is called only after it
  // is released: the receiver may come straight back into this conductor, which locks it again.
  std::mutex m;
  std::vector<MediaPacket> packets;
  std::vector<std::string> setupHeaders;
  std::vector<std::string> setInfoKeys;
  std::vector<std::string> playReplies;
  std::string baseURL;
  std::string userAgent;
  int opened = 0;
  int closed = 0;
  int prerolls = 0, starts = 0, stops = 0;
  uint32_t interleaved = 0;
  size_t PacketCount() {
    std::lock_guard<std::mutex> l(m);
    return packets.size();
  }
  // Returns a copy, so the caller can walk it while more packets are being recorded.
  std::vector<MediaPacket> Packets() {
    std::lock_guard<std::mutex> l(m);
    return packets;
  }
};
// One object for the whole program, shared by each conductor instance; what it recorded outlives
// the instance that recorded it.
inline MediaConductorWorld& World() {
  static MediaConductorWorld w;
  return w;
}

// High byte first: 0x73746174 becomes "stat".
inline std::string Code(FourCC c) { return {char(c >> 24), char(c >> 16), char(c >> 8), char(c)}; }

// The storage is allocated by size and no constructor runs on it, so the C++ objects are held by
// pointer: MC_Open creates them and MC_Close deletes them. MC_Open sets nothing else here, so
// phase 0, no proc and the cleared flags rely on storage that starts zeroed.
struct MediaConductorRecord {
  ComponentRecordHeader h;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  std::vector<MediaStream>* streams;
  std::string* base;
  std::string* session;
  uint32_t interleaved;
  int phase;  // 0 none, 1 first SETUP out, 2 others out, 3 all set up
  // mediaSeen limits the 'stat' note to one per run; MC_Stop clears it.
  bool prerolled, started, mediaSeen;
};

inline int32_t MCNotify(MediaConductorRecord* r, int32_t error, FourCC code, void* param) {
  return r->proc ? r->proc(error, code, param, r->refcon) : 0;
}

// Both transports end here: MC_Idle passes datagrams and MC_SetInfo passes interleaved packets.
inline void MCPacket(MediaConductorRecord* r, uint32_t channel, const uint8_t* bytes, size_t length) {
  // The second byte tells RTCP from RTP on a shared connection, so the length has to be checked
  // before it is read.
  if (length < 2 || RtpSharedConnectionIsRtcp(bytes[1])) return;
  RtpHeader header{};
  if (RtpParseHeader(bytes, length, &header) != kErrNone) return;
  {
    std::lock_guard<std::mutex> l(World().m);
    World().packets.push_back({channel, header.sequence, header.timestamp, header.payloadType});
  }
  // Packets that come before preroll are recorded but leave mediaSeen clear, so the first one
  // after preroll still reports. The flag is set before the note, so a packet handled during the
  // callback does not report twice.
  if (!r->mediaSeen && (r->prerolled || r->started) && World().reportMedia) {
    r->mediaSeen = true;
    ConductorStatusNote note{kRTSPStatusMediaArriving, nullptr, 0, nullptr};
    MCNotify(r, 0, kConductorNoteStatus, &note);
  }
}

// Finds two neighbouring ports, RTP on p and RTCP on p + 1. With RTP on 40000, RTCP needs 40001;
// if that is taken, both sockets are closed and a new pair is tried, up to 64 times.
inline bool BindPair(MediaStream* s) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int a = peers::BindLoopback(SOCK_DGRAM);
    const uint16_t p = peers::BoundPort(a);
    // After 65535, p + 1 would wrap to 0, which bind takes as a request for any free port.
    if (p == 0 || p == 65535) {
      ::close(a);
      continue;
    }
    int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = peers::Loopback(uint16_t(p + 1));
    if (::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(a);
      ::close(b);
      continue;
    }
    // The stream owns both sockets from here on; MC_Close closes them.
    s->rtp = a;
    s->rtcp = b;
    s->port = p;
    return true;
  }
  return false;
}

// Declared ahead because MCComposeSetup hands out its address and it calls MCComposeSetup in turn.
int32_t MCSetupReply(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon);

inline void MCComposeSetup(MediaConductorRecord* r, size_t index) {
  MediaStream& s = (*r->streams)[index];
  const std::string& control = s.control;
  if (control.find("://") != std::string::npos) {
    s.url = control;
  } else if (control == "*" || control.empty()) {
    s.url = *r->base;
  } else {
    // Joins with exactly one slash: base "x/clip" or "x/clip/" with control "track1" gives
    // "x/clip/track1". An empty base gives "/track1".
    s.url = *r->base + (!r->base->empty() && r->base->back() == '/' ? "" : "/") + control;
  }
  std::string headers;
  if (r->interleaved) {
    // Each stream takes two channels: stream 0 gets 0-1, stream 1 gets 2-3.
    headers = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * index) + "-" +
              std::to_string(2 * index + 1) + "\r\nx-dynamic-rate: 1\r\n";
  } else {
    // A stream composed a second time keeps the ports it already has.
    if (s.rtp < 0) BindPair(&s);
    headers = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(s.port) + "-" + std::to_string(s.port + 1) +
              "\r\n";
  }
  // Empty for the first SETUP; the later ones carry the id that the first reply brought, which is
  // why they have to wait for it.
  if (!r->session->empty()) headers += "Session: " + *r->session + "\r\n";
  {
    std::lock_guard<std::mutex> l(World().m);
    World().setupHeaders.push_back(headers);
  }
  RTSPMediaRequest request{};
  request.method = kRTSPMethodSetup;
  request.request.url = s.url.c_str();
  // These point into a local string, so they are valid only during the MCNotify call.
  request.request.headers = headers.c_str();
  request.request.headersLength = uint32_t(headers.size());
  request.request.handler = &MCSetupReply;
  request.request.handlerRefcon = reinterpret_cast<uintptr_t>(r);
  MCNotify(r, 0, kRTSPMediaNoteRequest, &request);
  // The receiver of the note fills in the cseq; MCSetupReply uses it to find the stream.
  s.cseq = request.request.cseq;
}

inline int32_t MCSetupReply(int32_t, FourCC event, uintptr_t parameter, uintptr_t refcon) {
  auto* r = reinterpret_cast<MediaConductorRecord*>(refcon);
  if (event != kRTSPEventResponse) return 0;
  auto* reply = reinterpret_cast<const RTSPResponseInfo*>(parameter);
  const bool ok = !IsErrorStatus(reply->status);
  if (ok) {
    // The id is taken once; later replies do not replace it.
    if (r->session->empty()) {
      char* id = nullptr;
      uint32_t timeout = 0;
      if (ParseSessionHeader(reply->headers, reply->headersLength, &id, &timeout) == kErrNone) {
        *r->session = id;
        LMSDisposePtr(id);
      }
    }
    for (auto& s : *r->streams)
      if (s.cseq == reply->cseq) s.setUp = true;
  } else {
    // The next kRTSPMediaSendSetups starts again with the first stream alone.
    r->phase = 0;
  }
  RTSPResponseInfo copy = *reply;
  // The status travels as the error argument even on success, so a good reply arrives there as
  // 200, not 0.
  MCNotify(r, int32_t(reply->status), kRTSPMediaNoteSetupReply, &copy);
  if (!ok) return 0;
  bool all = true;
  for (const auto& s : *r->streams) all = all && s.setUp;
  // With a single stream the first reply already completes the set, and phase goes from 1 straight
  // to 3.
  if (all) {
    r->phase = 3;
    MCNotify(r, 0, kRTSPMediaNoteSetUp, nullptr);
  } else if (r->phase == 1) {
    // Reached only from phase 1. If the reply note above led to kRTSPMediaSendSetups, phase is
    // already 2 and the other SETUPs are not sent twice. It is set before the loop for the same
    // reason.
    r->phase = 2;
    for (size_t i = 1; i < r->streams->size(); ++i) MCComposeSetup(r, i);
  }
  return 0;
}

inline ComponentResult MC_Open(MediaConductorRecord*, ComponentInstance self) {
  void* storage = nullptr;
  if (ComponentResult e = OpenBaseRecord(self, sizeof(MediaConductorRecord), &storage)) return e;
  auto* r = static_cast<MediaConductorRecord*>(storage);
  r->streams = new std::vector<MediaStream>();
  r->base = new std::string();
  r->session = new std::string();
  std::lock_guard<std::mutex> l(World().m);
  ++World().opened;
  return 0;
}
inline ComponentResult MC_Close(MediaConductorRecord* r) {
  if (r == nullptr) return 0;
  // The descriptors live in the vector, so they are closed before it is deleted.
  for (auto& s : *r->streams) {
    if (s.rtp >= 0) ::close(s.rtp);
    if (s.rtcp >= 0) ::close(s.rtcp);
  }
  delete r->streams;
  delete r->base;
  delete r->session;
  {
    std::lock_guard<std::mutex> l(World().m);
    ++World().closed;
  }
  return CloseRecord(&r->h);
}
inline ComponentResult MC_Version(MediaConductorRecord*) { return kConductorVersion; }
inline ComponentResult MC_Target(MediaConductorRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
// Takes only a description in atom form. The proc is stored first because the duration note at the
// end goes through it.
inline ComponentResult MC_Initialize(MediaConductorRecord* r, ConductorInitParams* p) {
  if (p == nullptr || p->dataType != kConductorDataAtoms || p->data == nullptr) return kErrStreamBadData;
  r->proc = p->proc;
  r->refcon = p->refcon;
  const auto* data = static_cast<const ConductorAtomData*>(p->data);
  HostAtom stream = 0;
  // Atom indexes start at 1, so atom 1 becomes streams[0]; the loop ends at the first index with
  // no atom.
  for (uint16_t i = 1; (stream = HostAtomFindChildByIndex(data->container, data->parent, kPresStreamAtom, i, nullptr));
       ++i) {
    MediaStream s;
    // The result is not tested: the atom counts as a stream either way, and an empty control later
    // maps to the base URL.
    PresDesc_ReadText(data->container, stream, kPresControlAtom, 1, 1024, &s.control);
    r->streams->push_back(s);
  }
  int32_t scale = 0;
  int64_t duration = 0;
  // Sent as it is, indefinite at 600 units per second, unless a duration with a positive scale is
  // read.
  ConductorDurationNote d{0, 600, kConductorDurationIndefinite};
  if (PresDesc_ReadDuration(data->container, data->parent, &scale, &duration) == kErrNone && scale > 0)
    d = ConductorDurationNote{0, uint32_t(scale), duration};
  MCNotify(r, 0, kConductorNoteDuration, &d);
  return 0;
}
inline ComponentResult MC_SetNotificationProc(MediaConductorRecord* r, ConductorNotificationProc proc, uintptr_t refcon) {
  r->proc = proc;
  r->refcon = refcon;
  return 0;
}
inline ComponentResult MC_Preroll(MediaConductorRecord* r, uint32_t, const int64_t*, Fixed, uint32_t) {
  {
    std::lock_guard<std::mutex> l(World().m);
    ++World().prerolls;
  }
  // Set before the note, so a packet handled while the receiver reacts already counts as
  // prerolled.
  r->prerolled = true;
  if (World().acknowledgePreroll) MCNotify(r, 0, kConductorNotePrerolled, nullptr);
  return 0;
}
inline ComponentResult MC_Start(MediaConductorRecord* r, uint32_t, uint32_t) {
  {
    std::lock_guard<std::mutex> l(World().m);
    ++World().starts;
  }
  r->started = true;
  if (World().acknowledgeStart) MCNotify(r, 0, kConductorNoteStarted, nullptr);
  return 0;
}
inline ComponentResult MC_Stop(MediaConductorRecord* r, uint32_t, uint32_t) {
  {
    std::lock_guard<std::mutex> l(World().m);
    ++World().stops;
  }
  // The next run reports its first packet again. Phase, session id and sockets stay, so playing
  // again needs no new SETUP.
  r->prerolled = r->started = r->mediaSeen = false;
  return 0;
}
inline ComponentResult MC_Idle(MediaConductorRecord* r, uint32_t, const int64_t*, uint32_t, uint32_t* out) {
  if (out) *out = 0;
  for (size_t i = 0; i < r->streams->size(); ++i) {
    const int fd = (*r->streams)[i].rtp;
    if (fd < 0) continue;
    // At most 200 datagrams per stream and call, so a fast sender cannot hold up the idle loop;
    // the rest wait in the socket.
    for (int n = 0; n < 200; ++n) {
      uint8_t buf[2048];
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Ends on an empty queue, an error or a zero-length datagram; MSG_DONTWAIT keeps the call
      // from blocking.
      if (got <= 0) break;
      MCPacket(r, uint32_t(1000 + i), buf, size_t(got));
    }
  }
  return 0;
}
inline ComponentResult MC_SetInfo(MediaConductorRecord* r, uint32_t, FourCC key, void* value) {
  {
    std::lock_guard<std::mutex> l(World().m);
    World().setInfoKeys.push_back(Code(key));
  }
  switch (key) {
    case kRTSPMediaInterleaved:
      // Only the pointer counts: any non-null value turns interleaving on, and it is not read.
      r->interleaved = value != nullptr;
      World().interleaved = r->interleaved;
      return 0;
    case kRTSPMediaBaseURL:
      *r->base = value ? static_cast<const char*>(value) : "";
      World().baseURL = *r->base;
      return 0;
    case kRTSPMediaUserAgent:
      World().userAgent = value ? static_cast<const char*>(value) : "";
      return 0;
    case kRTSPMediaSendSetups:
      // MCComposeSetup indexes the vector without a check, so stream 0 must exist.
      if (r->streams->empty()) return kErrParam;
      // The first request sends stream 0 alone; a request in any later phase sends all the others.
      if (r->phase == 0) {
        r->phase = 1;
        MCComposeSetup(r, 0);
      } else {
        r->phase = 2;
        for (size_t i = 1; i < r->streams->size(); ++i) MCComposeSetup(r, i);
      }
      return 0;
    case kRTSPMediaReply: {
      const auto* reply = static_cast<const RTSPResponseInfo*>(value);
      if (reply && reply->method == kRTSPMethodPlay) {
        std::lock_guard<std::mutex> l(World().m);
        World().playReplies.emplace_back(reply->message, reply->messageLength);
      }
      return 0;
    }
    case kRTSPMediaServerPacket: {
      auto* packet = static_cast<RTSPInterleavedPacket*>(value);
      if (packet == nullptr) return kErrParam;
      // MCPacket needs contiguous bytes, so the chain is flattened: blocks of 12 and 100 bytes
      // give 112, the second copied at offset 12.
      std::string bytes(MsgBlock_ChainLength(packet->chain), '\0');
      size_t at = 0;
      for (const MsgBlock* b = packet->chain; b; b = b->cont) {
        std::memcpy(bytes.data() + at, b->rptr, MsgBlock_Length(b));
        at += MsgBlock_Length(b);
      }
      // This call owns the chain and must free it; the packet is read from the copy afterwards.
      MsgBlock_FreeChain(packet->chain);
      MCPacket(r, packet->channel, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      return 0;
    }
    default: return 0;
  }
}
// Refuses each key, whereas MC_SetInfo accepts unknown ones and only records them.
inline ComponentResult MC_GetInfo(MediaConductorRecord*, uint32_t, FourCC, void*) { return kErrStreamUnsupported; }
inline ComponentResult MC_Accept(MediaConductorRecord*, uint32_t, uint32_t, uint32_t) { return 0; }

// Each row pairs a selector with its routine and a layout derived from that routine's signature,
// so a changed parameter list needs no second edit here.
constexpr auto kMCRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, RoutineEntry<&MC_Open>(RoutineLayout<&MC_Open>())},
      SelectorRow{kComponentCloseSelect, RoutineEntry<&MC_Close>(RoutineLayout<&MC_Close>())},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, RoutineEntry<&MC_Version>(RoutineLayout<&MC_Version>())},
      SelectorRow{kComponentTargetSelect, RoutineEntry<&MC_Target>(RoutineLayout<&MC_Target>())},
      SelectorRow{kConductorInitializeSelect, RoutineEntry<&MC_Initialize>(RoutineLayout<&MC_Initialize>())},
      SelectorRow{kConductorSetNotificationProcSelect,
                  RoutineEntry<&MC_SetNotificationProc>(RoutineLayout<&MC_SetNotificationProc>())},
      SelectorRow{kConductorPrerollSelect, RoutineEntry<&MC_Preroll>(RoutineLayout<&MC_Preroll>())},
      SelectorRow{kConductorStartSelect, RoutineEntry<&MC_Start>(RoutineLayout<&MC_Start>())},
      SelectorRow{kConductorStopSelect, RoutineEntry<&MC_Stop>(RoutineLayout<&MC_Stop>())},
      SelectorRow{kConductorIdleSelect, RoutineEntry<&MC_Idle>(RoutineLayout<&MC_Idle>())},
      SelectorRow{kConductorSetInfoSelect, RoutineEntry<&MC_SetInfo>(RoutineLayout<&MC_SetInfo>())},
      SelectorRow{kConductorGetInfoSelect, RoutineEntry<&MC_GetInfo>(RoutineLayout<&MC_GetInfo>())},
      SelectorRow{kConductorSetStreamFlagsSelect, RoutineEntry<&MC_Accept>(RoutineLayout<&MC_Accept>())},
  };
};
constexpr auto kMCTable = MakeSelectorTable<6>(kMCRows);
inline ComponentResult TestMediaConductor_Dispatch(ComponentParameters* p, void* storage) {
  return ComponentDispatch(kMCTable.view(), ComponentKind::Base, p, storage);
}

}  // namespace sessiontest
