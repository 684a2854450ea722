// Shared by the conductor tests: small stand-ins registered by the tests
// only, and a recording client.
//  - a stream handler ('shlr'/'tfak') that records every call, has the
//    characteristics and clock it is given, and, when it draws, fills its
//    rectangle (through its matrix) in its colour on the port it was given;
//  - a property source ('tstp'/'prop') that answers the per-stream display
//    properties a base conductor asks its target for;
//  - an RTP component ('rtp '/'tfak') that records every control message
//    with its decoded record and sends events on command;
//  - a payload map ('rtpc'/'gnrc'), registered only when the library has
//    none;
//  - a client whose notification procedure records every event and
//    answers 'mnst' by creating the stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/base_rcv_conductor.h"
#include "control/conductor.h"
#include "control/rtp_rcv_stream.h"
#include "control/rtsp_engine.h"
#include "control/sh_calls.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/log_ref.h"
#include "core/stream_interface.h"
#include "net/net_records.h"
#include "rtp/rtp_messages.h"
#include "tests/support/host_env.h"

namespace condtest {

inline std::string Code(FourCC c) {
  std::string s(4, ' ');
  // The top byte becomes the first character: i = 0 shifts by 24 and i = 3 by 0, and the cast
  // keeps the low 8 bits.
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(c >> (24 - 8 * i));
  return s;
}

// ---------------------------------------------------------------------------
// The stream handler
// ---------------------------------------------------------------------------
struct HandlerCall {
  int16_t selector;
  // The raw parameter words. Those that were pointers were meant for the call itself, so compare
  // them but do not follow them later.
  std::vector<uintptr_t> args;
};

// Tests set the characteristics, clock, colour and fresh; the dispatcher writes the rest from the
// calls it receives. The starting values show what was never sent.
struct FakeHandler {
  bool eyes = false, ears = false, clok = false;
  uintptr_t clock = 0;
  HostRGBColor color{0, 0, 0};
  bool fresh = false;  // answers "new image" to a query idle
  std::vector<HandlerCall> calls;
  SHNotificationRecord note{nullptr, 0};
  HostPort port = nullptr;
  // The identity matrix: the last corner is kFract1 rather than kFixed1, because that element has
  // a different fixed-point format.
  HostMatrix matrix{{{kFixed1, 0, 0}, {0, kFixed1, 0}, {0, 0, kFract1}}};
  Fixed width = 0, height = 0;
  uint16_t mode = 0;
  HostRGBColor op{0, 0, 0};
  SHTimeInfo time{nullptr, 0, 0};
  uint32_t optionFlags = 0;
  // 99 means that no play mode has arrived; the conductor tests expect modes 1 and 2.
  uint32_t playMode = 99;
  SHPlayModeRecord playAt{0, 0};
  Fixed rate = 0;
  int draws = 0;
  // infos keeps the latest value per type, while infoOrder records each arrival, repeats included.
  std::map<FourCC, std::vector<uint8_t>> infos;
  std::vector<FourCC> infoOrder;

  std::vector<int16_t> Selectors() const {
    std::vector<int16_t> out;
    for (const auto& c : calls) out.push_back(c.selector);
    return out;
  }
  int Count(int16_t selector) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : calls) n += c.selector == selector;
    return n;
  }
};

inline std::map<ComponentInstance, FakeHandler>& Handlers() {
  // A static local in an inline function is one object for the whole program, so the dispatcher
  // and the tests see the same map.
  static std::map<ComponentInstance, FakeHandler> h;
  return h;
}
// Looking up an unknown or closed instance creates a blank entry, so a mistaken handle shows up as
// a handler without calls. References stay valid while other entries are added.
inline FakeHandler& H(ComponentInstance ci) { return Handlers()[ci]; }

// SetInfo passes a pointer without a size, so the sizes are kept here. An unlisted type gives 0,
// which makes the dispatcher note the type without reading through the pointer.
inline size_t InfoBytes(FourCC type) {
  switch (type) {
    case FCC("logi"): return sizeof(LogRef);
    case FCC("otfl"): return 4;
    case FCC("ogrm"): return sizeof(shcall::GraphicsModeInfo);
    case FCC("batr"): return sizeof(shcall::BassTrebleInfo);
    case FCC("mtrn"): return 2;
    case FCC("eqbd"): return sizeof(shcall::BandsInfo);
    case FCC("dura"): return sizeof(ConductorDurationNote);
    case FCC("ovol"): return 8;
    default: return 0;
  }
}

inline void DrawFake(FakeHandler& h) {
  // Without a port nothing is painted and draws is not raised.
  if (h.port == nullptr) return;
  HostPort oldPort = nullptr;
  HostDevice oldDevice = nullptr;
  HostGetGWorld(&oldPort, &oldDevice);
  HostSetGWorld(h.port, nullptr);
  // Width and height are 16.16, so the shift leaves whole pixels. A 100 by 100 handler with a
  // shift of 200 starts as 0 to 100 and lands at x 200 to 300 after the transform.
  HostRect r{0, 0, int16_t(h.height >> 16), int16_t(h.width >> 16)};
  HostTransformRect(&h.matrix, &r);
  HostRGBColor fore{};
  HostGetForeColor(&fore);
  HostSetForeColor(&h.color);
  HostPaintRect(&r);
  // The port is shared with the conductor and the other handlers, so its foreground colour is put
  // back before the old port becomes current again.
  HostSetForeColor(&fore);
  HostSetGWorld(oldPort, oldDevice);
  ++h.draws;
}

inline HostPicHandle FakePicture(const FakeHandler& h) {
  const int16_t w = int16_t(h.width >> 16), ht = int16_t(h.height >> 16);
  // A header followed by one 4-byte pixel per point: a 100 by 100 handler needs 40000 bytes behind
  // the header.
  Handle pic = HostAllocateHandle(sizeof(HostPictureHeader) + size_t(w) * size_t(ht) * 4);
  if (pic == nullptr) return nullptr;
  const HostPictureHeader header{FCC("lpic"), HostRect{0, 0, ht, w}, 0};
  std::memcpy(*pic, &header, sizeof header);
  uint8_t* px = reinterpret_cast<uint8_t*>(*pic) + sizeof header;
  for (size_t i = 0; i < size_t(w) * size_t(ht); ++i) {
    // The first byte is filled with 0xFF and red, green and blue follow. The shift keeps the high
    // byte of a 16-bit channel: 0xFFFF gives 0xFF.
    px[i * 4] = 0xFF;
    px[i * 4 + 1] = uint8_t(h.color.red >> 8);
    px[i * 4 + 2] = uint8_t(h.color.green >> 8);
    px[i * 4 + 3] = uint8_t(h.color.blue >> 8);
  }
  return pic;
}

inline ComponentResult FakeHandler_Dispatch(ComponentParameters* p, void* storage) {
  const uintptr_t* a = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    // The instance is stored as its own storage, so later calls get back the key of their entry in
    // Handlers(). The bare lookup that follows creates that entry.
    HostSetInstanceStorage(ComponentInstance(a[0]), reinterpret_cast<void*>(a[0]));
    Handlers()[ComponentInstance(a[0])];
    return 0;
  }
  const auto self = ComponentInstance(reinterpret_cast<uintptr_t>(storage));
  if (p->what == kComponentCloseSelect) {
    Handlers().erase(self);
    return 0;
  }
  // find is used instead of H() so that a call after close is refused rather than creating a blank
  // entry.
  auto it = Handlers().find(self);
  if (it == Handlers().end()) return kErrParam;
  FakeHandler& h = it->second;
  // Recorded before the selector is looked at, so calls that end in the default case appear in the
  // sequence too. Open and close return earlier and are not recorded.
  h.calls.push_back({p->what, std::vector<uintptr_t>(a, a + ComponentParamCount(p))});
  switch (p->what) {
    case kSHSetEnableSelect: return 0;
    case kSHGetEnableSelect: *reinterpret_cast<uint8_t*>(a[0]) = 1; return 0;
    case kSHSetPresentingSelect: return 0;
    case kSHHasCharacteristicSelect: {
      const auto c = FourCC(a[0]);
      *reinterpret_cast<uint8_t*>(a[1]) = (c == shcall::kDraws && h.eyes) || (c == shcall::kPlaysSound && h.ears) ||
                                          (c == shcall::kHasClock && h.clok);
      return 0;
    }
    case kSHSetInfoSelect: {
      const auto type = FourCC(a[0]);
      const size_t n = InfoBytes(type);
      const auto* bytes = reinterpret_cast<const uint8_t*>(a[1]);
      // A null pointer or a type of unknown size is stored as an empty vector, so the type can
      // still be found in infos.
      h.infos[type] = bytes != nullptr && n > 0 ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>{};
      h.infoOrder.push_back(type);
      return 0;
    }
    case kSHGetInfoSelect: return kErrStreamUnsupported;
    case kSHSetNotificationProcSelect:
      // The record is copied whole. A record with a null procedure is how the conductor takes its
      // own off again, and HandlerNotifies then refuses.
      h.note = *reinterpret_cast<const SHNotificationRecord*>(a[0]);
      return 0;
    case kSHSetTimeInfoSelect: h.time = *reinterpret_cast<const SHTimeInfo*>(a[0]); return 0;
    case kSHGetTimeInfoSelect: *reinterpret_cast<SHTimeInfo*>(a[0]) = h.time; return 0;
    case kSHGetClockSelect:
      // A handler without a clock answers that the selector is not implemented, which differs from
      // having a clock whose value is 0.
      if (!h.clok) return kComponentSelectorNotImplemented;
      *reinterpret_cast<uintptr_t*>(a[0]) = h.clock;
      return 0;
    case kSHSetRateSelect: h.rate = Fixed(a[0]); return 0;
    case kSHSetPlayModeSelect:
      h.playMode = uint32_t(a[0]);
      // Without a record the earlier time and rate stay, so playAt can be older than playMode.
      if (a[1] != 0) h.playAt = *reinterpret_cast<const SHPlayModeRecord*>(a[1]);
      return 0;
    case kSHFlushSelect: return 0;
    case kSHIdleSelect: {
      auto* out = reinterpret_cast<uint32_t*>(a[2]);
      const auto flags = uint32_t(a[1]);
      if (out) *out = 0;
      // A query must not draw: it only says whether a new image waits, and draws stays unchanged.
      // Compositing tests rely on this to tell a query from a real draw.
      if ((flags & kSHIdleQueryOnly) != 0) {
        if (out && h.fresh) *out = kSHIdleResultOverdue;
        return 0;
      }
      if (h.eyes) {
        DrawFake(h);
        if (out) *out = kSHIdleResultDrew;
      }
      return 0;
    }
    case kSHSetTimeRangeSelect: return 0;
    // Only bits in the mask change: with 0x0F stored, the value 0x30 under the mask 0xF0 gives
    // 0x3F.
    case kSHSetOptionFlagsSelect: h.optionFlags = (h.optionFlags & ~uint32_t(a[1])) | (uint32_t(a[0]) & uint32_t(a[1])); return 0;
    case kSHGetOptionFlagsSelect: *reinterpret_cast<uint32_t*>(a[0]) = h.optionFlags; return 0;
    case kSHSetPortSelect: h.port = reinterpret_cast<HostPort>(a[0]); return 0;
    case kSHGetPortSelect:
      *reinterpret_cast<HostPort*>(a[0]) = h.port;
      if (a[1]) *reinterpret_cast<HostDevice*>(a[1]) = nullptr;
      return 0;
    case kSHSetDimensionsSelect: h.width = Fixed(a[0]); h.height = Fixed(a[1]); return 0;
    case kSHSetMatrixSelect: h.matrix = *reinterpret_cast<const HostMatrix*>(a[0]); return 0;
    case kSHSetClipSelect: return 0;
    case kSHSetGraphicsModeSelect:
      h.mode = uint16_t(a[0]);
      if (a[1]) h.op = *reinterpret_cast<const HostRGBColor*>(a[1]);
      return 0;
    case kSHInvalidateSelect: return 0;
    case kSHGetPictureSelect: {
      // The new handle goes to the caller and the fake keeps no copy. A failed allocation is
      // handed over as null together with the memory error.
      HostPicHandle pic = FakePicture(h);
      *reinterpret_cast<HostPicHandle*>(a[0]) = pic;
      return pic ? 0 : kErrMemFull;
    }
    case kSHSetDrawTargetSelect: return 0;
    case kSHFinishPendingDrawSelect: return 0;
    case kSHSetVolumesSelect: return 0;
    case kComponentSetPropertySelect: return 0;
    default:
      return kComponentSelectorNotImplemented;
  }
}

// Calls the procedure the conductor installed on a handler.
inline LMSErr HandlerNotifies(ComponentInstance handler, uint32_t code, uintptr_t param) {
  const FakeHandler& h = H(handler);
  // Also the answer after the conductor has taken its procedure off, so a test can tell a missing
  // procedure from one that ran and succeeded.
  if (h.note.proc == nullptr) return kErrParam;
  return h.note.proc(code, param, h.note.refcon);
}

// ---------------------------------------------------------------------------
// The property source
// ---------------------------------------------------------------------------
inline std::map<std::pair<uint32_t, FourCC>, std::vector<uint8_t>>& Props() {
  // The key is the stream id with the property type, so the same property can differ between
  // streams.
  static std::map<std::pair<uint32_t, FourCC>, std::vector<uint8_t>> p;
  return p;
}
template <class T>
void SetProp(uint32_t stream, FourCC type, const T& value) {
  // The value is stored as raw bytes, so T has to be a plain type whose layout matches what the
  // conductor expects for that property. Setting it again replaces the old value.
  const auto* b = reinterpret_cast<const uint8_t*>(&value);
  Props()[{stream, type}] = std::vector<uint8_t>(b, b + sizeof value);
}

inline ComponentResult PropSource_Dispatch(ComponentParameters* p, void*) {
  const uintptr_t* a = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(a[0]), reinterpret_cast<void*>(a[0]));
    return 0;
  }
  // Negative selectors are the standard component calls, such as close; they are accepted with 0,
  // and other selectors are not implemented.
  if (p->what != kConductorGetInfoSelect) return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
  auto it = Props().find({uint32_t(a[0]), FourCC(a[1])});
  if (it == Props().end()) return kErrStreamUnsupported;
  // The stored length is what gets copied, so a test that stores more bytes than the conductor's
  // variable holds would write past it.
  std::memcpy(reinterpret_cast<void*>(a[2]), it->second.data(), it->second.size());
  return 0;
}

// ---------------------------------------------------------------------------
// The RTP component
// ---------------------------------------------------------------------------
struct Message {
  uint32_t code = 0;
  // The data word as it arrived. What it points at may be gone after the call, so tests read the
  // copy in bytes instead.
  uintptr_t data = 0;
  uint32_t size = 0;
  std::vector<uint8_t> bytes;  // the record for the codes whose layout is known
  FourCC infoType = 0;         // 526 and 527
  uintptr_t infoValue = 0;
  std::vector<uint8_t> infoBytes;  // 526: a copy of what the value points at, for the keys whose size is known
};

// 514 as a natural record (the message's is packed).
struct PlayView {
  // Plain aligned members, because the test macros bind references to their arguments, which
  // packed members do not allow.
  uint32_t streamId = 0, startTime = 0, bufferTime = 0, syncValue = 0;
  uint8_t syncKind = 0, firstKnown = 0;
  uint16_t firstSequence = 0;
};
inline PlayView ViewOf(const std::vector<uint8_t>& bytes) {
  RTPPlayRecord r{};
  // Bytes too short for a play record leave it zeroed, so the view shows zeros instead of reading
  // past the end.
  if (bytes.size() >= sizeof r) std::memcpy(&r, bytes.data(), sizeof r);
  PlayView v;
  v.streamId = r.streamId;
  v.startTime = r.startTime;
  v.bufferTime = r.bufferTime;
  v.syncValue = r.syncValue;
  v.syncKind = r.syncKind;
  v.firstKnown = r.firstKnown;
  v.firstSequence = r.firstSequence;
  return v;
}

struct FakeRTP {
  // Learned from the control messages that arrive; Send uses it, so a test has to let the
  // component receive one before it sends.
  uint32_t endpoint = 0;  // its own side of the link
  std::vector<Message> got;
  std::map<FourCC, uint32_t> answers;  // 527 keys answered with a 32-bit value
  int statCalls = 0;

  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> out;
    for (const auto& m : got) out.push_back(m.code);
    return out;
  }
  const Message* Last(uint32_t code) const {
    // Searched from the newest. The pointer goes into got, so the next recorded message may
    // invalidate it.
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }
  int Count(uint32_t code) const {
    int n = 0;
    for (const auto& m : got) n += m.code == code;
    return n;
  }
  int32_t Send(uint32_t code, uintptr_t data, uint32_t size) { return LMSSendControlToPeer(endpoint, code, data, size); }
  template <class T>
  int32_t Send(uint32_t code, const T& record) {
    // The size is taken from the type of the record, so pass the record itself and not a pointer
    // to it.
    return Send(code, reinterpret_cast<uintptr_t>(&record), uint32_t(sizeof record));
  }
};

inline std::map<ComponentInstance, FakeRTP>& RTPs() {
  static std::map<ComponentInstance, FakeRTP> r;
  return r;
}
inline std::vector<ComponentInstance>& RTPOrder() {
  // Instances in the order they were opened. Closing one removes it from RTPs() but not from here,
  // so an entry may name a closed component.
  static std::vector<ComponentInstance> v;
  return v;
}
// Only its address is used, as a non-null context to hand out; nothing here reads it as a context.
inline int gSharedContextDummy = 0;

inline ComponentResult FakeRTP_Dispatch(ComponentParameters* p, void* storage) {
  const uintptr_t* a = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(a[0]), reinterpret_cast<void*>(a[0]));
    RTPs()[ComponentInstance(a[0])];
    RTPOrder().push_back(ComponentInstance(a[0]));
    return 0;
  }
  const auto self = ComponentInstance(reinterpret_cast<uintptr_t>(storage));
  if (p->what == kComponentCloseSelect) {
    RTPs().erase(self);
    return 0;
  }
  auto it = RTPs().find(self);
  // After close the standard calls are still accepted, while the stream selectors answer that they
  // are not implemented.
  if (it == RTPs().end()) return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
  FakeRTP& r = it->second;
  switch (p->what) {
    case kStreamRcvDataSelect:
      // The receiver owns the blocks it is given, so the fake frees the whole chain; without this
      // the packets would leak.
      MsgBlock_FreeChain(reinterpret_cast<MsgBlock*>(a[1]));
      return 0;
    case kStreamGetInfoSelect:
      if (FourCC(a[0]) == FCC("stat")) {
        ++r.statCalls;
        return 0;
      }
      return kErrStreamUnsupported;
    case kStreamRcvControlSelect: {
      const auto* ep = reinterpret_cast<const LMSEndpointInfo*>(a[0]);
      if (ep) r.endpoint = ep->id;
      Message m;
      m.code = uint32_t(a[1]);
      m.data = a[2];
      m.size = uint32_t(a[3]);
      // The number of bytes to copy from the data word. It stays 0 for codes without a known
      // record, and the data is then not touched.
      size_t n = 0;
      switch (m.code) {
        case kRcvMsgCreateSession: n = sizeof(RTPCreateSessionRecord); break;
        case kRcvMsgPlay: n = sizeof(RTPPlayRecord); break;
        case kRcvMsgPrepare: n = sizeof(RTPPrepareRecord); break;
        case kRcvMsgBindAgain: n = sizeof(RTPBindAgainRecord); break;
        case kRcvMsgSetInfo:
        case kRcvMsgGetInfo: n = sizeof(RTPInfoRecord); break;
        default: break;
      }
      // This descriptor has a variable length, so its size comes from its own head, capped at 1024
      // bytes.
      if (m.code == kRcvMsgServerAddress && m.data != 0)  // the descriptor, by its own size
        n = std::min<size_t>(NetInitInfo_TotalSize(reinterpret_cast<const void*>(m.data), sizeof(NetInitInfoHead)), 1024);
      if (n > 0 && m.data != 0) {
        const auto* b = reinterpret_cast<const uint8_t*>(m.data);
        m.bytes.assign(b, b + n);
      }
      if (m.code == kRcvMsgSetInfo || m.code == kRcvMsgGetInfo) {
        RTPInfoRecord info{};
        // Reads the copy made just above, so both info codes have to arrive with a record.
        std::memcpy(&info, m.bytes.data(), sizeof info);
        m.infoType = info.key;
        m.infoValue = info.value;
        size_t known = 0;
        switch (info.key) {
          case FCC("rakt"): known = 4; break;
          case FCC("rrxt"): case FCC("oclp"): known = 8; break;
          case FCC("eent"): known = 40; break;
          default: break;
        }
        // For a set, the value may point at input worth keeping. For a get it points at the place
        // for the answer, so it is not copied.
        if (m.code == kRcvMsgSetInfo && known > 0 && info.value != 0) {
          const auto* v = reinterpret_cast<const uint8_t*>(info.value);
          m.infoBytes.assign(v, v + known);
        }
      }
      // Recorded before the answer is chosen, so requests refused below are still seen by the
      // tests.
      r.got.push_back(m);
      if (m.code == kRcvMsgCreateSession) {
        auto* record = reinterpret_cast<RTPCreateSessionRecord*>(m.data);
        // Written into the caller's own record after the copy was taken: the recorded bytes show
        // the request as sent, and the caller finds the context filled in.
        if (record->newContext == 1) record->context = reinterpret_cast<RTPCNameContext*>(&gSharedContextDummy);
        return 0;
      }
      if (m.code == kRcvMsgGetInfo) {
        auto found = r.answers.find(m.infoType);
        if (found == r.answers.end()) return kErrStreamUnsupported;
        // Four bytes are written through the value, so only keys whose answer is a 32-bit word
        // belong in answers.
        std::memcpy(reinterpret_cast<void*>(m.infoValue), &found->second, sizeof found->second);
        return 0;
      }
      // Refused although recorded, so a sender has to cope with a component that does not know the
      // key.
      if (m.code == kRcvMsgSetInfo) return kErrStreamUnsupported;
      return 0;
    }
    default:
      return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
  }
}

// The payload map: Initialize and Merge accepted.
inline int gMapMerges = 0;
inline ComponentResult FakeMap_Dispatch(ComponentParameters* p, void*) {
  const uintptr_t* a = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(a[0]), reinterpret_cast<void*>(a[0]));
    return 0;
  }
  // LoadLibrary does not reset this counter, so compare it with its value at the start of a test.
  if (p->what == 0x504) ++gMapMerges;
  return 0;
}

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------
struct Note {
  int32_t error;
  FourCC code;
  uintptr_t param;               // the param word as given
  std::vector<uint8_t> record;   // a copy of the record for codes that point to one
  uint32_t Id() const {          // stnw, stgn, stch, clok: the stream id in the record
    uint32_t id = 0;
    // A note without a copied record gives 0.
    if (record.size() >= 4) std::memcpy(&id, record.data(), 4);
    return id;
  }
  template <class T>
  T As() const {
    T t{};
    // The smaller of the two sizes is copied, so the members a short record does not cover stay
    // zero.
    std::memcpy(&t, record.data(), std::min(sizeof t, record.size()));
    return t;
  }
};

// A request a media conductor asked the session to send ('rssm').
struct SentRequest {
  FourCC method;
  // Copies, because the request's own strings need not last beyond the notification.
  std::string url;
  std::string headers;
  uint32_t cseq;
};

struct Client {
  std::vector<Note> notes;
  std::vector<SentRequest> sent;
  // Sequence numbers handed to requests: the first one sent gets 10, the next 11.
  uint32_t nextCSeq = 10;
  // Runs after the note has been stored, so it finds the note in notes and may also call Clear.
  std::function<void(const Note&)> on;
  uint32_t nextStream = 100;
  bool refuseNewStreams = false;

  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(Code(n.code));
    return out;
  }
  int Count(FourCC code) const {
    int n = 0;
    for (const auto& x : notes) n += x.code == code;
    return n;
  }
  const Note* Last(FourCC code) const {
    for (auto it = notes.rbegin(); it != notes.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }
  // Sent requests and the counters are kept; only the notes go.
  void Clear() { notes.clear(); }

  static int32_t Proc(int32_t error, FourCC code, void* param, uintptr_t refcon) {
    auto* c = reinterpret_cast<Client*>(refcon);
    Note n{error, code, reinterpret_cast<uintptr_t>(param), {}};
    // Stays 0 for codes without a known record; for these only the param word is kept.
    size_t bytes = 0;
    switch (code) {
      case FCC("stnw"): case FCC("stgn"): bytes = sizeof(ConductorStreamNote); break;
      case FCC("stch"): bytes = sizeof(ConductorHandlerNote); break;
      case FCC("clok"): bytes = sizeof(ConductorClockNote); break;
      case FCC("stat"): bytes = sizeof(ConductorStatusNote); break;
      case FCC("dura"): bytes = sizeof(ConductorDurationNote); break;
      case FCC("url "): bytes = sizeof(ConductorURLNote); break;
      default: break;
    }
    if (bytes > 0 && param != nullptr) {
      const auto* b = static_cast<const uint8_t*>(param);
      n.record.assign(b, b + bytes);
    }
    if (code == FCC("rssm") && param != nullptr) {
      // A local picture of what 'rssm' points at. It has to match the sender's layout, since both
      // the request is read and its number written through it.
      struct Send {
        FourCC method;
        RTSPRequestInfo request;
      };
      auto* send = static_cast<Send*>(param);
      // The number goes back into the caller's request, as from a real session, so the sender can
      // match the response to it.
      send->request.cseq = c->nextCSeq++;
      c->sent.push_back({send->method, send->request.url ? send->request.url : "",
                         std::string(send->request.headers ? send->request.headers : "", send->request.headersLength),
                         send->request.cseq});
    }
    if (code == FCC("mnst") && param != nullptr && !c->refuseNewStreams) {
      auto* req = static_cast<ConductorNewStreamRequest*>(param);
      // The id is used up even if the stream cannot be made; streamId is filled in only on
      // success.
      const uint32_t id = c->nextStream++;
      if (ConductorNewStream(req->conductor, id, req->dataType, req->data, req->dataSize, req->flags) == 0)
        req->streamId = id;
    }
    // Stored only now, after any stream was made, so notes caused by making the stream come before
    // its 'mnst'.
    c->notes.push_back(n);
    if (c->on) c->on(n);
    // The answer is 0 whatever error came in; the error is kept in the note.
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------
constexpr FourCC kFakeSubtype = FCC("tfak");

// The library's components, with the test components registered first when
// asked (so that opening 'rtp ' with any subtype finds the fake).
inline void LoadLibrary(bool fakeRTPFirst) {
  // Components and records left by an earlier test are dropped first, so instance numbers used
  // again cannot find old entries.
  lmstest::Host().UnregisterAll();
  Handlers().clear();
  RTPs().clear();
  RTPOrder().clear();
  Props().clear();
  if (fakeRTPFirst) {
    const ComponentDescription rtp{FCC("rtp "), kFakeSubtype, FCC("test"), 0, 0};
    lmstest::Host().RegisterComponent(&rtp, &FakeRTP_Dispatch, "fake RTP", 1);
  }
  // Starts at -1 so that the check below passes only if loading has written 0.
  int16_t result = -1;
  EXPECT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  EXPECT_EQ(result, 0);
  const ComponentDescription shlr{FCC("shlr"), kFakeSubtype, FCC("test"), 0, 0};
  lmstest::Host().RegisterComponent(&shlr, &FakeHandler_Dispatch, "fake handler", 1);
  const ComponentDescription prop{FCC("tstp"), FCC("prop"), FCC("test"), 0, 0};
  lmstest::Host().RegisterComponent(&prop, &PropSource_Dispatch, "property source", 1);
  const ComponentDescription map{FCC("rtpc"), FCC("gnrc"), 0, 0, 0};
  // A result of 0 means that no component matches, so the fake map is added only then and does not
  // compete with the library's own.
  if (HostFindNextComponent(0, &map) == 0) {
    const ComponentDescription fake{FCC("rtpc"), FCC("gnrc"), FCC("test"), 0, 0};
    lmstest::Host().RegisterComponent(&fake, &FakeMap_Dispatch, "fake payload map", 1);
  }
}

inline void UnloadLibrary() {
  // The traps are removed while the library's components are still registered.
  LMSUninstallTraps();
  lmstest::Host().UnregisterAll();
}

inline ComponentInstance OpenFakeHandler() {
  ComponentInstance h = 0;
  // A failed open is reported here and gives 0, which callers would otherwise use as an instance.
  EXPECT_EQ(HostOpenDefaultComponent(FCC("shlr"), kFakeSubtype, &h), 0);
  return h;
}

}  // namespace condtest
