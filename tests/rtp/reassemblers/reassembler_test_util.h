// Test support for the reassemblers: a stand-in for the RTP receive stream
// (a component on the other end of the reassembler's endpoint pair that
// records every control message and sends packets and messages), a
// pass-through payload reassembler over the real base, and a rig that
// wires a reassembler to the recording stream handler of
// tests/rtp/handlers/handler_test_util.h.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/net_holder.h"
#include "core/payload_lookup.h"
#include "rtp/payload_map.h"
#include "rtp/reassemblers/reassembler_hooks.h"
#include "tests/rtp/handlers/handler_test_util.h"

namespace rssmtest {

// Pass_Initialize asks for this type, so a rig for the pass-through must register its recording
// handler under it, as the default argument does.
constexpr FourCC kTestMedia = FCC("trsm");  // the stream handler the test reassembler opens
constexpr FourCC kPassThrough = FCC("tpas");

// ---------------------------------------------------------------------------
// The receive stream's end of the link
// ---------------------------------------------------------------------------
struct Message {
  // The raw data value is kept for every message, but a pointer in it may be dead by the time a
  // test looks; bytes holds what can still be read then.
  uint32_t code;
  uintptr_t data;
  uint32_t size;
  std::vector<uint8_t> bytes;  // a copy of the data for the messages that point at a record
};

struct StreamSide {
  std::vector<Message> messages;
};
// One log shared by the stream component and the tests. Rig's constructor empties it, so two rigs
// alive at once would mix their messages.
inline StreamSide& S() {
  static StreamSide s;
  return s;
}

struct StreamRecord {
  ComponentRecordHeader h;
};
inline ComponentResult St_Open(StreamRecord*, ComponentInstance self) {
  void* r = nullptr;
  return OpenBaseRecord(self, sizeof(StreamRecord), &r);
}
inline ComponentResult St_Close(StreamRecord* r) { return CloseRecord(&r->h); }
// Logs every code and answers 0, so the reassembler never sees its stream refuse a message.
inline ComponentResult St_Control(StreamRecord*, LMSEndpointInfo*, uint32_t code, uintptr_t data, uint32_t size) {
  Message m{code, data, size, {}};
  // Only these two codes are treated as pointing at size bytes. For other codes data may be a
  // plain number, which must not be read through.
  if ((code == kRssmMsgReady || code == kRssmMsgSegmentEnd) && data)
    m.bytes.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
  S().messages.push_back(m);
  return 0;
}
// The chain belongs to the receiver once it is sent. Without this call its blocks would stay out
// of the pool and fail the rig's final check.
inline ComponentResult St_Data(StreamRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  MsgBlock_FreeChain(chain);
  return 0;
}
constexpr auto kStRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(St_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(St_Close, 0xF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(St_Control, 0xFFF0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(St_Data, 0xFF0)},
  };
};
constexpr auto kStTable = MakeSelectorTable<6>(kStRows);
inline ComponentResult StDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kStTable.view(), ComponentKind::Base, p, s);
}

// ---------------------------------------------------------------------------
// The pass-through payload reassembler: Initialize sets the capabilities,
// the payload header length and a stream handler of the test media type;
// everything else is the base's.
// ---------------------------------------------------------------------------
struct PassSettings {
  // The first three are read once, in Pass_Initialize, so they must be set before Rig::Initialise.
  // keyFlag is read for each packet and can change between sends.
  uint32_t capabilities = kRssmReportLoss;
  uint32_t payloadHeaderLength = 0;
  uint32_t timeScale = 90000;
  uint32_t keyFlag = 0;  // OR-ed into every packet's sample flags (AdjustPacketParams)
};
// Rig's constructor does not reset these settings, so a value set by one test stays until
// something sets it again.
inline PassSettings& P() {
  static PassSettings p;
  return p;
}
// Holds no state of its own: the hooks work on the base instance through h.delegate, or on P().
struct PassRecord {
  ComponentRecordHeader h;
};
inline ComponentResult Pass_Open(PassRecord*, ComponentInstance self) {
  void* s = nullptr;
  return OpenDerivedRecord(self, kReassemblerType, sizeof(PassRecord), &s);
}
inline ComponentResult Pass_Close(PassRecord* r) { return CloseRecord(&r->h); }
inline ComponentResult Pass_Target(PassRecord* r, ComponentInstance t) { return Target_StoreAndForward(&r->h, t); }
// Runs inside the base's handling of the initialize message. Its result is that of opening the
// stream handler, so a failure there reaches the caller.
inline ComponentResult Pass_Initialize(PassRecord* r, const RTPRssmInitRecord*) {
  RssmSetCapabilities(r->h.delegate, P().capabilities, 0xFFFFFFFF);
  RssmSetPayloadHeaderLength(r->h.delegate, P().payloadHeaderLength);
  // A minimal 16-byte sample description: size 0x10, type tpas, six filler bytes and data
  // reference index 1. The length is passed because the bytes contain zeros.
  Handle d = HostHandleFromBytes("\0\0\0\x10tpasxxxxxx\0\1", 16);
  const ComponentResult err = RssmNewStreamHandler(r->h.delegate, kTestMedia, d, P().timeScale, nullptr);
  // The handle remains this function's to free, whether or not the stream handler could be opened.
  HostFreeHandle(d);
  return err;
}
// OR-ed in, so flags already set for the packet survive.
inline ComponentResult Pass_Adjust(PassRecord*, RTPRssmPacket* p, uintptr_t) {
  p->sampleFlags |= P().keyFlag;
  return 0;
}
constexpr auto kPassRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Pass_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Pass_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Pass_Target, 0x3F0)},
      SelectorRow{kRssmInitializeSelect, LMS_ROUTINE(Pass_Initialize, 0x3F0)},
      SelectorRow{kRssmAdjustPacketParamsSelect, LMS_ROUTINE(Pass_Adjust, 0xFF0)},
  };
};
constexpr auto kPassTable = MakeSelectorTable<6>(kPassRows);
inline ComponentResult PassDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kPassTable.view(), ComponentKind::Derived, p, s);
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------
struct Pkt {
  // csrcs must stay below 16 and pt below 128, as RtpBytes puts them into shared header bytes
  // without masking.
  uint16_t seq;
  uint32_t ts;
  bool marker = false;
  std::string payload = "p";
  uint8_t pt = 96;
  uint8_t csrcs = 0;
};

// Builds the 12-byte RTP header, version 2 without padding or extension, then four bytes for each
// CSRC and the payload. Sequence 100 at timestamp 1000 with type 96 gives 80 60 00 64, 00 00 03 E8
// and the fixed SSRC 11 22 33 44.
inline std::vector<uint8_t> RtpBytes(const Pkt& p) {
  std::vector<uint8_t> b = {uint8_t(0x80 | p.csrcs), uint8_t((p.marker ? 0x80 : 0) | p.pt), uint8_t(p.seq >> 8),
                            uint8_t(p.seq)};
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(p.ts >> s));
  b.insert(b.end(), {0x11, 0x22, 0x33, 0x44});
  for (int c = 0; c < p.csrcs; ++c) b.insert(b.end(), {0xC0, 0xC1, 0xC2, 0xC3});
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

// The block as the receive stream hands it on: the packet's bytes and its
// timestamp (relative to the stream clock's anchor) in the time word.
inline MsgBlock* BlockOf(const std::vector<uint8_t>& bytes, uint32_t timestamp) {
  // An empty packet still gets a one-byte block, but the write pointer does not move, so the block
  // reads as empty.
  MsgBlock* b = MsgBlock_New(uint32_t(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(b->wptr, bytes.data(), bytes.size());
  b->wptr += bytes.size();
  MsgBlock_SetRtpTime(b, timestamp);
  return b;
}

// ---------------------------------------------------------------------------
// The rig
// ---------------------------------------------------------------------------
class Rig {
 public:
  // Components are registered before they are opened, and both ends must be open before the
  // endpoint pair can join them. Initialise is left to the test, which can change P() first.
  explicit Rig(FourCC reassembler = kPassThrough, FourCC handlerMedia = kTestMedia) {
    handlertest::RegisterRecordingHandler(handlerMedia);
    const ComponentDescription pass{kReassemblerType, kPassThrough, 0, 0, 0};
    lmstest::Host().RegisterComponentFirst(&pass, &PassDispatch, "pass-through reassembler", 1);
    const ComponentDescription st{FCC("tstR"), FCC("strm"), 0, 0, 0};
    lmstest::Host().RegisterComponent(&st, &StDispatch, "receive stream stand-in", 1);
    S() = StreamSide{};
    // Taken before any component opens, so the destructor can demand exactly this count once all
    // are closed.
    pool = handlertest::PoolInUse();
    EXPECT_EQ(HostOpenDefaultComponent(kReassemblerType, reassembler, &rssm), 0);
    EXPECT_EQ(HostOpenDefaultComponent(FCC("tstR"), FCC("strm"), &stream), 0);
    EXPECT_EQ(NewEndpointPairForComponents(rssm, stream, &rssmEndpoint, &streamEndpoint), 0);
    EXPECT_EQ(HostOpenDefaultComponent(kPayloadMapType, kPayloadMapSubtype, &map), 0);
    PayloadMapInitialize(map, 0);
    timeBase = HostTimeBaseCreate();
  }
  ~Rig() {
    // The reassembler goes away with its endpoint, so rssm is not closed by hand below. That has
    // to come first, while the stream, map and time base it was given still exist.
    if (rssmEndpoint) LMSDisposeEndpoint(streamEndpoint, 0);  // closes the reassembler
    HostCloseComponent(stream);
    HostCloseComponent(map);
    HostTimeBaseDispose(timeBase);
    EXPECT_EQ(handlertest::PoolInUse(), pool) << "a packet, block or sample was not freed";
  }
  int32_t Initialise(uint8_t pt, uint32_t presentationScale = 600) {
    // Kept in a member, so the record the message points at lives as long as the rig.
    info = RTPRssmStreamInfo{77, pt, 0, timeBase, presentationScale, map};
    return LMSSendControlToPeer(streamEndpoint, kRssmMsgInitialize, reinterpret_cast<uintptr_t>(&info), sizeof info);
  }
  int32_t Control(uint32_t code, uintptr_t data, uint32_t size = 4) {
    return LMSSendControlToPeer(streamEndpoint, code, data, size);
  }
  // The new block is handed over with the call. The timestamp goes into its time word only and may
  // differ from the one inside the packet's bytes.
  int32_t Send(const std::vector<uint8_t>& bytes, uint32_t timestamp) {
    return LMSSendToPeer(streamEndpoint, BlockOf(bytes, timestamp));
  }
  int32_t Send(const Pkt& p) { return Send(RtpBytes(p), p.ts); }
  int32_t SetInfo(uint32_t key, const void* value) {
    EndpointInfoRequest q{key, reinterpret_cast<uintptr_t>(value)};
    return Control(kEndpointSetInfoRequest, reinterpret_cast<uintptr_t>(&q), sizeof q);
  }
  int32_t GetInfo(uint32_t key, void* value) {
    // Keys and values travel as a request record whose value field carries the caller's pointer,
    // so the answer is written straight to value.
    EndpointInfoRequest q{key, reinterpret_cast<uintptr_t>(value)};
    return Control(kEndpointGetInfoRequest, reinterpret_cast<uintptr_t>(&q), sizeof q);
  }
  RTPRssmCounters Counters() {
    RTPRssmCounters c{};
    EXPECT_EQ(GetInfo(kRssmInfoCounters, &c), 0);
    return c;
  }
  // In order of arrival, so a test can compare the whole sequence of messages at once.
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> codes;
    for (const auto& m : S().messages) codes.push_back(m.code);
    return codes;
  }

  ComponentInstance rssm = 0, stream = 0, map = 0;
  uint32_t rssmEndpoint = 0, streamEndpoint = 0;
  HostTimeBase timeBase = nullptr;
  RTPRssmStreamInfo info{};
  uint32_t pool = 0;
  // Set up before the constructor's body registers anything and torn down only after the
  // destructor's body has closed the components.
  lmstest::HostEnvironment env;
};

// "time:flags:bytes" per chunk the handler got; flags 16 shown as "L".
inline std::string Chunks() {
  std::string out;
  for (const auto& c : handlertest::R().chunks) {
    if (!out.empty()) out += ' ';
    out += std::to_string(c.time);
    if (c.flags & kSampleLostChunk) {
      out += ":L";
    } else {
      out += ":" + c.bytes;
    }
  }
  return out;
}

}  // namespace rssmtest
