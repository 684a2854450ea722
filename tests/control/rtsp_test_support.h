// Test support for the RTSP message engine: an engine over the real
// base stream and TCP components (and the tunnel where a test registers
// it), the events it reported, and a driver that pumps and idles it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <strings.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/rtsp_engine.h"
#include "core/text_protocol.h"
#include "core/endpoints.h"
#include "core/memory.h"
#include "net/base_stream.h"
#include "net/net_records.h"
#include "net/tcp_network.h"
#include "rtp/rtp_header.h"
#include "tests/support/host_env.h"

namespace rtsptest {

using namespace std::chrono_literals;

struct Event {
  int32_t error = 0;
  FourCC code = 0;
  uintptr_t parameter = 0;
  // 'rsps'
  uint32_t status = 0;
  uint32_t cseq = 0;
  FourCC method = 0;
  std::string message;
  std::string headers;
  std::string body;
  std::string reason;
  uint32_t transfer = 0;
  bool viaHandler = false;
  // 'idat'
  uint16_t channel = 0;
  std::string data;
  // 'err ' with a reason record
  std::string errorText;

  // One line that tells events apart (for comparing whole sequences).
  std::string Summary() const {
    std::string s{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    s += " e=" + std::to_string(error) + " p=" + std::to_string(code == FCC("cdon") ? parameter : 0);
    if (code == FCC("rsps")) s += " " + std::to_string(status) + " cseq=" + std::to_string(cseq) + " " + message;
    if (code == FCC("idat")) s += " ch=" + std::to_string(channel) + " " + data;
    return s;
  }
};

inline void RegisterComponent(FourCC type, FourCC subtype, FourCC maker,
                              ComponentResult (*dispatch)(ComponentParameters*, void*)) {
  ComponentDescription d{type, subtype, maker, 0, 0};
  ASSERT_NE(lmstest::Host().RegisterComponent(&d, dispatch, "transport", 0x10009), 0u);
}

// A message block with the bytes and a receive stamp (microseconds).
inline MsgBlock* Block(const std::string& bytes, uint64_t stampMicros = 0) {
  MsgBlock* b = MsgBlock_New(uint32_t(bytes.size() ? bytes.size() : 1));
  std::memcpy(b->wptr, bytes.data(), bytes.size());
  b->wptr += bytes.size();
  MsgBlock_SetRecvTime(b, stampMicros);
  return b;
}

// An engine with an event log. Components: the base stream and TCP.
class EngineHarness {
 public:
  // A second harness in the same test leaves the registrations to the first.
  explicit EngineHarness(bool registerComponents = true) : registers_(registerComponents) {
    if (registers_) {
      RegisterComponent(kStreamComponentType, kGenericSubType, FCC("nrwl"), &BaseStream_ComponentDispatch);
      RegisterComponent(kNetworkComponentType, kNetTypeTCP, FCC("nrwl"), &TCPNetwork_ComponentDispatch);
    }
    EXPECT_EQ(RTSPEngine_New(&engine), kErrNone);
    RTSPEngine_SetEventProc(engine, &Record, reinterpret_cast<uintptr_t>(this));
  }
  ~EngineHarness() {
    RTSPEngine_Dispose(engine);
    if (!registers_) return;
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0) << "a component was left open";
    lmstest::Host().UnregisterAll();
  }

  static int32_t Record(int32_t error, FourCC code, uintptr_t parameter, uintptr_t refcon) {
    return reinterpret_cast<EngineHarness*>(refcon)->Add(error, code, parameter, false);
  }
  static int32_t RecordReply(int32_t error, FourCC code, uintptr_t parameter, uintptr_t refcon) {
    return reinterpret_cast<EngineHarness*>(refcon)->Add(error, code, parameter, true);
  }
  int32_t Add(int32_t error, FourCC code, uintptr_t parameter, bool viaHandler) {
    Event e;
    e.error = error;
    e.code = code;
    e.parameter = parameter;
    e.viaHandler = viaHandler;
    if (code == kRTSPEventResponse) {
      auto* r = reinterpret_cast<const RTSPResponseInfo*>(parameter);
      e.status = r->status;
      e.cseq = r->cseq;
      e.method = r->method;
      e.message.assign(r->message, r->messageLength);
      e.headers.assign(r->headers, r->headersLength);
      if (r->body) e.body.assign(r->body, r->bodyLength);
      if (r->reason) e.reason.assign(r->reason, r->reasonLength);
      e.transfer = r->transferTime;
    } else if (code == kRTSPEventInterleaved) {
      auto* f = reinterpret_cast<const RTSPInterleavedInfo*>(parameter);
      e.channel = f->channel;
      e.data.assign(reinterpret_cast<const char*>(f->data), f->length);
    } else if (code == kRTSPEventError && parameter) {
      e.errorText = reinterpret_cast<const NetErrorReason*>(parameter)->text;
    }
    events.push_back(e);
    if (onEvent) onEvent(events.back());
    return 0;
  }

  // Pumps and idles until the predicate holds (bounded).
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
  void Idle() {
    if (engine == nullptr) return;
    if (engine->holder.endpoint) LMSSendControlToPeer(engine->holder.endpoint, kNetRequestPump, 0, 0);
    NetConnection_Idle(engine);
  }
  const Event* Find(FourCC code, size_t from = 0) const {
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].code == code) return &events[i];
    return nullptr;
  }
  std::vector<Event> All(FourCC code) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.code == code) out.push_back(e);
    return out;
  }
  const Event* Reply(uint32_t cseq) const {
    for (const auto& e : events)
      if (e.code == kRTSPEventResponse && e.cseq == cseq) return &e;
    return nullptr;
  }

  // Connects and waits for 'cdon'; its parameter is returned (the error).
  intptr_t Connect(const std::string& url, uint32_t flags = kConnectionMayUseProxy | kConnectionMayUseTunnel) {
    const size_t before = events.size();
    const LMSErr e = RTSPEngine_Connect(engine, url.c_str(), flags);
    EXPECT_EQ(e, kErrNone);
    if (e != kErrNone) return e;
    const Event* done = nullptr;
    Drive([&] { return (done = Find(kRTSPEventConnectDone, before)) != nullptr; });
    return done ? intptr_t(done->parameter) : -1;
  }

  // Sends a request; the reply goes to the event log through a handler
  // when `handler` is set, else through the event procedure.
  uint32_t Send(FourCC method, const std::string& url, const std::string& headers = "", const std::string& body = "",
                bool handler = false, LMSErr expect = kErrNone) {
    RTSPRequestInfo rq{};
    rq.url = url.c_str();
    rq.headers = headers.empty() ? nullptr : headers.c_str();
    rq.headersLength = uint32_t(headers.size());
    rq.body = body.empty() ? nullptr : body.data();
    rq.bodyLength = uint32_t(body.size());
    if (handler) {
      rq.handler = &RecordReply;
      rq.handlerRefcon = reinterpret_cast<uintptr_t>(this);
    }
    EXPECT_EQ(RTSPEngine_SendRequest(engine, method, &rq), expect);
    return rq.cseq;
  }
  // Sends and waits for the reply.
  const Event* Request(FourCC method, const std::string& url, const std::string& headers = "") {
    const uint32_t cseq = Send(method, url, headers);
    const Event* reply = nullptr;
    Drive([&] { return (reply = Reply(cseq)) != nullptr; });
    return reply;
  }

  void Feed(const std::string& bytes, uint64_t stamp = 0) { RTSPEngine_ReceiveData(engine, Block(bytes, stamp)); }

  RTSPEngine* engine = nullptr;
  std::vector<Event> events;
  std::function<void(const Event&)> onEvent;

 private:
  bool registers_;
};

// The value of a header in a head or header block ("" when absent).
inline std::string HeaderValue(const std::string& headers, const std::string& name) {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':')
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    start = end + 2;
  }
  return "";
}

// What a played presentation delivered, per interleaved channel.
struct ChannelPackets {
  std::vector<RtpHeader> rtp;
  std::vector<std::string> payloads;
  uint32_t rtcp = 0;
};

struct PlayOutcome {
  std::string sdp;
  std::string base;  // Content-Base
  std::string session;
  std::string rtpInfo;
  std::map<uint16_t, ChannelPackets> channels;
};

// The interleaved frames the engine handed on, sorted by channel. Every
// frame must be one whole RTP or RTCP packet.
inline std::map<uint16_t, ChannelPackets> FramesByChannel(const std::vector<Event>& events) {
  std::map<uint16_t, ChannelPackets> out;
  for (const auto& e : events) {
    if (e.code != kRTSPEventInterleaved) continue;
    ChannelPackets& c = out[e.channel];
    const auto* bytes = reinterpret_cast<const uint8_t*>(e.data.data());
    if (e.data.size() >= 2 && RtpSharedConnectionIsRtcp(bytes[1])) {
      ++c.rtcp;
      continue;
    }
    RtpHeader header{};
    EXPECT_EQ(RtpParseHeader(bytes, e.data.size(), &header), kErrNone) << "channel " << e.channel;
    c.rtp.push_back(header);
    c.payloads.push_back(e.data.substr(header.headerLength, header.payloadLength));
  }
  return out;
}

// DESCRIBE, SETUP of `streams` streams interleaved on channels 2i and
// 2i + 1, PLAY, then idles until every stream has `wanted` RTP packets.
inline void PlayInterleaved(EngineHarness& h, const std::string& url, int streams, size_t wanted,
                            PlayOutcome* out) {
  const Event* r = h.Request(kRTSPMethodDescribe, url, "Accept: application/sdp\r\n");
  ASSERT_NE(r, nullptr) << "no DESCRIBE reply";
  ASSERT_EQ(r->status, 200u) << r->message;
  EXPECT_EQ(r->method, kRTSPMethodDescribe);
  out->sdp = r->body;
  out->base = HeaderValue(r->headers, "Content-Base");
  ASSERT_FALSE(out->base.empty());
  for (int i = 0; i < streams; ++i) {
    std::string headers = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" +
                          std::to_string(2 * i + 1) + "\r\n";
    if (!out->session.empty()) headers += "Session: " + out->session + "\r\n";
    r = h.Request(kRTSPMethodSetup, out->base + "stream=" + std::to_string(i), headers);
    ASSERT_NE(r, nullptr) << "no SETUP reply";
    ASSERT_EQ(r->status, 200u) << r->message;
    RTSPTransportInfo transport{};
    ASSERT_EQ(ParseTransportHeader(r->headers.data(), uint32_t(r->headers.size()), &transport), kErrNone);
    EXPECT_EQ(transport.lowerTransport, kNetTypeTCP);
    EXPECT_EQ(transport.flags & kTransportHasInterleaved, kTransportHasInterleaved);
    EXPECT_EQ(transport.firstChannel, uint32_t(2 * i));
    EXPECT_EQ(transport.channelCount, 2u);
    RTSPTransportInfo_Dispose(&transport);
    if (out->session.empty()) {
      char* id = nullptr;
      uint32_t timeout = 0;
      ASSERT_EQ(ParseSessionHeader(r->headers.data(), uint32_t(r->headers.size()), &id, &timeout), kErrNone);
      out->session = id;
      LMSDisposePtr(id);
    }
  }
  TextBuf range;
  TextBuf_InitText(0, &range);
  AddRangeHeader(&range, 600, 0, 0x7fffffff);
  TextBuf_Lock(&range);
  const std::string rangeLine(TextBuf_Data(&range), TextBuf_TextLength(&range));
  TextBuf_Unlock(&range);
  TextBuf_Dispose(&range);
  r = h.Request(kRTSPMethodPlay, out->base, "Session: " + out->session + "\r\n" + rangeLine);
  ASSERT_NE(r, nullptr) << "no PLAY reply";
  ASSERT_EQ(r->status, 200u) << r->message;
  out->rtpInfo = HeaderValue(r->headers, "RTP-Info");
  const bool enough = h.Drive([&] {
    const auto channels = FramesByChannel(h.events);
    for (int i = 0; i < streams; ++i) {
      auto it = channels.find(uint16_t(2 * i));
      if (it == channels.end() || it->second.rtp.size() < wanted) return false;
    }
    return true;
  }, std::chrono::milliseconds(20000));
  out->channels = FramesByChannel(h.events);
  ASSERT_TRUE(enough) << "media did not arrive";
}

// Sequence numbers advance by one, timestamps never go back and move on,
// one SSRC and payload type per channel; the first packet is the one
// RTP-Info named by its sequence number.
inline void ExpectContinuousStream(const ChannelPackets& c, uint8_t payloadType, const RTPInfoEntry* info) {
  ASSERT_FALSE(c.rtp.empty());
  if (info && info->hasSeq) {
    EXPECT_EQ(c.rtp.front().sequence, uint16_t(info->seq));
  }

  for (size_t i = 1; i < c.rtp.size(); ++i) {
    EXPECT_EQ(c.rtp[i].sequence, uint16_t(c.rtp[i - 1].sequence + 1)) << "packet " << i;
    EXPECT_GE(int32_t(c.rtp[i].timestamp - c.rtp[i - 1].timestamp), 0) << "packet " << i;
    EXPECT_EQ(c.rtp[i].ssrc, c.rtp[0].ssrc);
    EXPECT_EQ(c.rtp[i].payloadType, payloadType);
  }
  EXPECT_NE(c.rtp.back().timestamp, c.rtp.front().timestamp) << "the clock never moved";
}

}  // namespace rtsptest
