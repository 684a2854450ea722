// Test support for the RTSP session and conductor: a scripted RTSP server
// on 127.0.0.1 that answers from a table the test writes, a recording
// media conductor ('conm'/'rtp ', maker 'test') that composes SETUP
// requests the way the RTP media conductor does and counts the RTP packets
// that reach it (over UDP sockets of its own or interleaved), and a
// harness that makes a session over the real engine, TCP, tunnel, SDP
// importer and authentication components and records what it tells its
// client.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/conductor.h"
#include "control/pres_description.h"
#include "control/rtsp_session.h"
#include "control/sdp_importer.h"
#include "inet/auth.h"
#include "core/atom_helpers.h"
#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/memory.h"
#include "core/msgblock.h"
#include "core/text_protocol.h"
#include "core/url_text.h"
#include "net/base_stream.h"
#include "net/http_network.h"
#include "net/net_records.h"
#include "net/tcp_network.h"
#include "rtp/rtp_header.h"
#include "tests/control/rtsp_test_support.h"
#include "tests/peers/peers.h"
#include "tests/support/host_env.h"

namespace sessiontest {

using namespace std::chrono_literals;
using rtsptest::HeaderValue;

// ---------------------------------------------------------------------------
// A scripted RTSP server
// ---------------------------------------------------------------------------
struct Request {
  int connection = 0;
  std::string method;
  std::string url;
  uint32_t cseq = 0;
  std::string head;  // the whole request head
  std::string Header(const std::string& name) const {
    const size_t eol = head.find("\r\n");
    return eol == std::string::npos ? "" : HeaderValue(head.substr(eol + 2), name);
  }
};

// What the server does with one request.
struct Answer {
  std::string bytes;                          // sent at once
  std::vector<std::string> chunks;            // then these, paced
  std::chrono::milliseconds pace{0};          // between chunks
  bool silent = false;                        // nothing at all
  bool close = false;                         // close the connection afterwards
};

inline std::string Reply(const Request& r, const std::string& status = "200 OK", const std::string& extra = "",
                         const std::string& body = "") {
  std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" + extra;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

inline std::string SDP(int streams, const std::string& sessionControl = "*", bool withControls = true) {
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n";
  if (!sessionControl.empty()) sdp += "a=control:" + sessionControl + "\r\n";
  for (int i = 0; i < streams; ++i) {
    sdp += "m=audio 0 RTP/AVP " + std::to_string(96 + i) + "\r\na=rtpmap:" + std::to_string(96 + i) + " L16/8000\r\n";
    if (withControls) sdp += "a=control:stream=" + std::to_string(i) + "\r\n";
  }
  return sdp;
}

// Answers every request through the handler (called on a server thread
// under the server's lock) and keeps every request it read. Connections
// are served side by side, each on a thread of its own.
class ScriptedRTSP {
 public:
  using Handler = std::function<Answer(const Request&)>;
  explicit ScriptedRTSP(Handler handler = nullptr)
      : handler_(std::move(handler)),
        server_([this](int fd, peers::ScriptedServer& s) { Accept(fd, s); }) {}
  // The connections being served are cut first, so their threads end at once.
  ~ScriptedRTSP() {
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return server_.port(); }
  std::string URL(const std::string& path = "media") const {
    return "rtsp://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> l(m_);
    handler_ = std::move(h);
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  std::vector<Request> Requests(const std::string& method) {
    std::vector<Request> out;
    for (const auto& r : requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method);
    return out;
  }
  int connections() const { return server_.connections(); }

  // The usual answers: OPTIONS, DESCRIBE with `streams` streams, SETUP
  // with a session (timeout when given), PLAY with RTP-Info, PAUSE,
  // TEARDOWN, SET_PARAMETER.
  static Answer Standard(const Request& r, int streams = 1, int timeout = 0) {
    if (r.method == "OPTIONS") return {Reply(r, "200 OK", "Public: DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n")};
    if (r.method == "DESCRIBE") {
      const std::string base = r.url + "/";
      return {Reply(r, "200 OK", "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", SDP(streams))};
    }
    if (r.method == "SETUP") {
      std::string session = "Session: 12345678";
      if (timeout) session += ";timeout=" + std::to_string(timeout);
      return {Reply(r, "200 OK", session + "\r\nTransport: RTP/AVP;unicast;client_port=6970-6971;server_port=9000-9001\r\n")};
    }
    if (r.method == "PLAY") return {Reply(r, "200 OK", "Session: 12345678\r\nRTP-Info: url=" + r.url + "/stream=0;seq=1;rtptime=0\r\n")};
    return {Reply(r)};
  }

 private:
  static Request Parse(const std::string& head, int connection) {
    Request r;
    r.connection = connection;
    r.head = head;
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      r.method = head.substr(0, sp1);
      r.url = head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    const std::string cseq = r.Header("CSeq");
    r.cseq = cseq.empty() ? 0 : uint32_t(std::strtoul(cseq.c_str(), nullptr, 10));
    return r;
  }

  void Accept(int fd, peers::ScriptedServer& s) {
    const int mine = ::dup(fd);
    if (mine < 0) return;
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) {
      ::close(mine);
      return;
    }
    live_.push_back(mine);
    const int connection = s.connections();
    threads_.emplace_back([this, mine, connection, &s] { Serve(mine, connection, s); });
  }

  void Serve(int fd, int connection, peers::ScriptedServer& s) {
    while (true) {
      const std::string head = s.ReadRequest(fd);
      if (head.empty()) break;
      Answer a;
      {
        std::lock_guard<std::mutex> l(m_);
        if (stopping_) break;
        const Request r = Parse(head, connection);
        requests_.push_back(r);
        a = handler_ ? handler_(r) : Standard(r);
      }
      if (a.silent) continue;
      if (!a.bytes.empty() && !peers::SendAll(fd, a.bytes)) break;
      bool sent = true;
      for (const auto& chunk : a.chunks) {
        std::this_thread::sleep_for(a.pace);
        if (!(sent = peers::SendAll(fd, chunk))) break;
      }
      if (!sent || a.close) break;
    }
    std::lock_guard<std::mutex> l(m_);
    live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
    ::close(fd);
  }

  std::mutex m_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<int> live_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  peers::ScriptedServer server_;
};

// ---------------------------------------------------------------------------
// A recording media conductor
// ---------------------------------------------------------------------------
struct MediaPacket {
  uint32_t channel;  // interleaved channel, or 1000 + stream index over UDP
  uint16_t sequence;
  uint32_t timestamp;
  uint8_t payloadType;
};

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
  bool acknowledgePreroll = true;
  bool acknowledgeStart = true;
  bool reportMedia = true;    // 'stat' 12 at the first packet while prerolled or started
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
  std::vector<MediaPacket> Packets() {
    std::lock_guard<std::mutex> l(m);
    return packets;
  }
};
inline MediaConductorWorld& World() {
  static MediaConductorWorld w;
  return w;
}

inline std::string Code(FourCC c) { return {char(c >> 24), char(c >> 16), char(c >> 8), char(c)}; }

struct MediaConductorRecord {
  ComponentRecordHeader h;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  std::vector<MediaStream>* streams;
  std::string* base;
  std::string* session;
  uint32_t interleaved;
  int phase;  // 0 none, 1 first SETUP out, 2 others out, 3 all set up
  bool prerolled, started, mediaSeen;
};

inline int32_t MCNotify(MediaConductorRecord* r, int32_t error, FourCC code, void* param) {
  return r->proc ? r->proc(error, code, param, r->refcon) : 0;
}

inline void MCPacket(MediaConductorRecord* r, uint32_t channel, const uint8_t* bytes, size_t length) {
  if (length < 2 || RtpSharedConnectionIsRtcp(bytes[1])) return;
  RtpHeader header{};
  if (RtpParseHeader(bytes, length, &header) != kErrNone) return;
  {
    std::lock_guard<std::mutex> l(World().m);
    World().packets.push_back({channel, header.sequence, header.timestamp, header.payloadType});
  }
  if (!r->mediaSeen && (r->prerolled || r->started) && World().reportMedia) {
    r->mediaSeen = true;
    ConductorStatusNote note{kRTSPStatusMediaArriving, nullptr, 0, nullptr};
    MCNotify(r, 0, kConductorNoteStatus, &note);
  }
}

inline bool BindPair(MediaStream* s) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int a = peers::BindLoopback(SOCK_DGRAM);
    const uint16_t p = peers::BoundPort(a);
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
    s->rtp = a;
    s->rtcp = b;
    s->port = p;
    return true;
  }
  return false;
}

int32_t MCSetupReply(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon);

inline void MCComposeSetup(MediaConductorRecord* r, size_t index) {
  MediaStream& s = (*r->streams)[index];
  const std::string& control = s.control;
  if (control.find("://") != std::string::npos) {
    s.url = control;
  } else if (control == "*" || control.empty()) {
    s.url = *r->base;
  } else {
    s.url = *r->base + (!r->base->empty() && r->base->back() == '/' ? "" : "/") + control;
  }
  std::string headers;
  if (r->interleaved) {
    headers = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * index) + "-" +
              std::to_string(2 * index + 1) + "\r\nx-dynamic-rate: 1\r\n";
  } else {
    if (s.rtp < 0) BindPair(&s);
    headers = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(s.port) + "-" + std::to_string(s.port + 1) +
              "\r\n";
  }
  if (!r->session->empty()) headers += "Session: " + *r->session + "\r\n";
  {
    std::lock_guard<std::mutex> l(World().m);
    World().setupHeaders.push_back(headers);
  }
  RTSPMediaRequest request{};
  request.method = kRTSPMethodSetup;
  request.request.url = s.url.c_str();
  request.request.headers = headers.c_str();
  request.request.headersLength = uint32_t(headers.size());
  request.request.handler = &MCSetupReply;
  request.request.handlerRefcon = reinterpret_cast<uintptr_t>(r);
  MCNotify(r, 0, kRTSPMediaNoteRequest, &request);
  s.cseq = request.request.cseq;
}

inline int32_t MCSetupReply(int32_t, FourCC event, uintptr_t parameter, uintptr_t refcon) {
  auto* r = reinterpret_cast<MediaConductorRecord*>(refcon);
  if (event != kRTSPEventResponse) return 0;
  auto* reply = reinterpret_cast<const RTSPResponseInfo*>(parameter);
  const bool ok = !IsErrorStatus(reply->status);
  if (ok) {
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
    r->phase = 0;
  }
  RTSPResponseInfo copy = *reply;
  MCNotify(r, int32_t(reply->status), kRTSPMediaNoteSetupReply, &copy);
  if (!ok) return 0;
  bool all = true;
  for (const auto& s : *r->streams) all = all && s.setUp;
  if (all) {
    r->phase = 3;
    MCNotify(r, 0, kRTSPMediaNoteSetUp, nullptr);
  } else if (r->phase == 1) {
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
inline ComponentResult MC_Initialize(MediaConductorRecord* r, ConductorInitParams* p) {
  if (p == nullptr || p->dataType != kConductorDataAtoms || p->data == nullptr) return kErrStreamBadData;
  r->proc = p->proc;
  r->refcon = p->refcon;
  const auto* data = static_cast<const ConductorAtomData*>(p->data);
  HostAtom stream = 0;
  for (uint16_t i = 1; (stream = HostAtomFindChildByIndex(data->container, data->parent, kPresStreamAtom, i, nullptr));
       ++i) {
    MediaStream s;
    PresDesc_ReadText(data->container, stream, kPresControlAtom, 1, 1024, &s.control);
    r->streams->push_back(s);
  }
  int32_t scale = 0;
  int64_t duration = 0;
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
  r->prerolled = r->started = r->mediaSeen = false;
  return 0;
}
inline ComponentResult MC_Idle(MediaConductorRecord* r, uint32_t, const int64_t*, uint32_t, uint32_t* out) {
  if (out) *out = 0;
  for (size_t i = 0; i < r->streams->size(); ++i) {
    const int fd = (*r->streams)[i].rtp;
    if (fd < 0) continue;
    for (int n = 0; n < 200; ++n) {
      uint8_t buf[2048];
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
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
      if (r->streams->empty()) return kErrParam;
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
      std::string bytes(MsgBlock_ChainLength(packet->chain), '\0');
      size_t at = 0;
      for (const MsgBlock* b = packet->chain; b; b = b->cont) {
        std::memcpy(bytes.data() + at, b->rptr, MsgBlock_Length(b));
        at += MsgBlock_Length(b);
      }
      MsgBlock_FreeChain(packet->chain);
      MCPacket(r, packet->channel, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      return 0;
    }
    default: return 0;
  }
}
inline ComponentResult MC_GetInfo(MediaConductorRecord*, uint32_t, FourCC, void*) { return kErrStreamUnsupported; }
inline ComponentResult MC_Accept(MediaConductorRecord*, uint32_t, uint32_t, uint32_t) { return 0; }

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

// ---------------------------------------------------------------------------
// Notifications a session sent its client
// ---------------------------------------------------------------------------
struct Note {
  int32_t error = 0;
  FourCC code = 0;
  int32_t kind = 0, value = 0;  // 'stat'
  std::string reason;           // 'err '
  bool hasParam = false;
  uint32_t fatal = 0;
  Fixed secondsLeft = 0;        // 'stax'
  RTSPBandwidthNote bandwidth{};
  std::string local, remote;    // 'bwtn'
  std::string Summary() const {
    std::string s = Code(code);
    if (code == kConductorNoteStatus) s += " " + std::to_string(kind) + "," + std::to_string(value);
    if (code == kConductorNoteError) s += " " + std::to_string(error) + (hasParam ? (fatal ? " fatal" : " notfatal") : " bare");
    if ((code == kConductorNotePrerolled || code == kConductorNoteStarted) && error) s += " " + std::to_string(error);
    return s;
  }
};

// Registers the components a session needs and records what it reports.
class SessionHarness {
 public:
  SessionHarness() {
    Register(kStreamComponentType, kGenericSubType, FCC("nrwl"), &BaseStream_ComponentDispatch);
    Register(kNetworkComponentType, kNetTypeTCP, FCC("nrwl"), &TCPNetwork_ComponentDispatch);
    Register(kNetworkComponentType, FCC("http"), FCC("nrwl"), &HTTPNetwork_ComponentDispatch);
    Register(FCC("simp"), FCC("sdp "), FCC("nrwl"), &SDPImporter_ComponentDispatch);
    Register(FCC("auth"), FCC("rtsp"), FCC("nrwl"), &AuthComponentDispatch);
    Register(kMediaConductorType, FCC("rtp "), FCC("test"), &TestMediaConductor_Dispatch);
    World().acknowledgePreroll = World().acknowledgeStart = World().reportMedia = true;
    std::lock_guard<std::mutex> l(World().m);
    World().packets.clear();
    World().setupHeaders.clear();
    World().setInfoKeys.clear();
    World().playReplies.clear();
    World().opened = World().closed = World().prerolls = World().starts = World().stops = 0;
  }
  ~SessionHarness() {
    RTSPSession_CloseMediaConductor(session);
    RTSPSession_Dispose(session);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0) << "a component was left open";
    lmstest::Host().UnregisterAll();
  }
  static void Register(FourCC type, FourCC subtype, FourCC maker,
                       ComponentResult (*dispatch)(ComponentParameters*, void*)) {
    ComponentDescription d{type, subtype, maker, 0, 0};
    ASSERT_NE(lmstest::Host().RegisterComponent(&d, dispatch, "test", 0x10009), 0u);
  }

  LMSErr Open(const std::string& url) {
    const LMSErr e = RTSPSession_New(url.c_str(), uint32_t(url.size()), 0, 0, &session);
    if (session) RTSPSession_SetNotificationProc(session, &Record, reinterpret_cast<uintptr_t>(this));
    return e;
  }

  static int32_t Record(int32_t error, FourCC code, void* param, uintptr_t refcon) {
    auto* h = reinterpret_cast<SessionHarness*>(refcon);
    Note n;
    n.error = error;
    n.code = code;
    n.hasParam = param != nullptr;
    if (code == kConductorNoteStatus && param) {
      n.kind = static_cast<ConductorStatusNote*>(param)->kind;
      n.value = static_cast<ConductorStatusNote*>(param)->value;
    } else if (code == kConductorNoteError && param) {
      auto* e = static_cast<ConductorErrorNote*>(param);
      if (e->reason) n.reason = e->reason;
      n.fatal = e->fatal;
    } else if (code == kConductorNoteStatusText && param) {
      n.secondsLeft = static_cast<RTSPWaitStatusNote*>(param)->secondsLeft;
    } else if (code == kRTSPNoteBandwidth && param) {
      n.bandwidth = *static_cast<RTSPBandwidthNote*>(param);
      if (n.bandwidth.localAddress) n.local = n.bandwidth.localAddress;
      if (n.bandwidth.remoteAddress) n.remote = n.bandwidth.remoteAddress;
    }
    h->notes.push_back(n);
    return h->onNote ? h->onNote(n) : 0;
  }

  void Idle() {
    if (session == nullptr) return;
    if (session->engine && session->engine->holder.endpoint)
      LMSSendControlToPeer(session->engine->holder.endpoint, kNetRequestPump, 0, 0);
    const int64_t now = presentationTime;
    RTSPSession_Idle(session, 0, &now, 0, nullptr);
    if (session->mediaConductor) ConductorIdle(session->mediaConductor, 0, &now, 0, nullptr);
  }
  template <typename Pred>
  bool Drive(Pred done, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Idle();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool DriveToState(uint32_t state, std::chrono::milliseconds limit = 10000ms) {
    return Drive([&] { return session->requestState == state; }, limit);
  }
  const Note* Find(FourCC code, size_t from = 0) const {
    for (size_t i = from; i < notes.size(); ++i)
      if (notes[i].code == code) return &notes[i];
    return nullptr;
  }
  std::vector<Note> All(FourCC code) const {
    std::vector<Note> out;
    for (const auto& n : notes)
      if (n.code == code) out.push_back(n);
    return out;
  }
  bool HasStatus(int32_t kind, int32_t value) const {
    for (const auto& n : notes)
      if (n.code == kConductorNoteStatus && n.kind == kind && n.value == value) return true;
    return false;
  }
  std::string Summaries() const {
    std::string s;
    for (const auto& n : notes) s += n.Summary() + "\n";
    return s;
  }

  lmstest::HostEnvironment env;
  RTSPSession* session = nullptr;
  std::vector<Note> notes;
  std::function<int32_t(const Note&)> onNote;
  int64_t presentationTime = 0;
};

}  // namespace sessiontest
