// The RTP media conductor 'conm'/'rtp ': the RTSP side of an RTP
// presentation. It owns an RTP receive conductor ('conr'/'rtp ') that does
// the reception, buffering and presentation, and passes it every selector
// it does not answer. Its own work: choosing among alternate streams by
// connection speed; turning each stream of the description into a stream
// of the receive conductor; composing each stream's SETUP for the RTSP
// session to send (the first alone, the others after its 2xx reply, each
// once its stream is set up); reading the SETUP replies (session id,
// server transport, retransmission, dynamic rate) and the PLAY reply
// (RTP-Info); and, when the media travel inside the RTSP connection,
// carrying the interleaved packets between the session and the streams'
// RTP components.
//
// Kept on purpose:
//  - A SETUP reply's "source" is used only when it names the server the
//    base URL names (or the debug key "lms_allow_any_source" is true);
//    otherwise the base URL's host is used and the event logged.
//  - An interleaved SETUP names its channels, "interleaved=2n-(2n+1)" for
//    the n-th stream (servers such as VLC refuse a TCP transport without).
//  - After a PLAY reply, a stream that got no RTP-Info time starts without
//    one (its own start kind 3); without any RTP-Info all streams do.
//  - A control text with a space or control byte is refused: it would go
//    into a request line as it is.
//  - The 'rtpS' copy is checked against its atom before it is kept.
//  - A SETUP that cannot be composed when its stream becomes ready (its
//    port was refused) is reported with 'err ' and marked fatal.
#pragma once

#include <cstdint>

#include "control/conductor.h"
#include "control/rtsp_engine.h"
#include "core/component_frame.h"
#include "core/dyn_array.h"
#include "core/log_ref.h"
#include "core/msgblock.h"
#include "core/net_holder.h"
#include "core/wait_policy.h"

constexpr FourCC kRTPMediaConductorSubtype = FCC("rtp ");

// SetInfo keys.
constexpr FourCC kMediaCondInterleaved = FCC("rdps");  // the value itself: 1 media in the RTSP connection
constexpr FourCC kMediaCondBaseURL = FCC("rsbu");      // const char*
constexpr FourCC kMediaCondUserAgent = FCC("rsai");    // const char*
constexpr FourCC kMediaCondSendSetup = FCC("rsss");
constexpr FourCC kMediaCondReply = FCC("rsrr");        // const RTSPResponseInfo*
constexpr FourCC kMediaCondPacket = FCC("pdat");       // MediaCondPacket*
constexpr FourCC kMediaCondWaitRecord = FCC("smod");   // WaitTimeRecord*
constexpr FourCC kMediaCondTCP = FCC("tcp ");

// Notifications to the session.
constexpr FourCC kMediaCondNoteSendRequest = FCC("rssm");  // MediaCondSendRequest*
constexpr FourCC kMediaCondNoteSetupReply = FCC("rssd");   // const RTSPResponseInfo*, error = the status
constexpr FourCC kMediaCondNoteAllSetUp = FCC("rsad");
constexpr FourCC kMediaCondNoteSendData = FCC("rsdt");     // MediaCondPacket* (the receiver owns the chain)
constexpr FourCC kMediaCondNoteGetNetInfo = FCC("ngin");   // MediaCondNetInfo*
constexpr FourCC kMediaCondNoteSetNetInfo = FCC("nsin");   // MediaCondNetInfo*

// Wait-time reasons of the instant-on fall-back.
constexpr FourCC kWaitReasonNoDynamicRate = FCC("dynr");
constexpr FourCC kWaitReasonRoundTrip = FCC("rtth");
constexpr FourCC kWaitReasonRateZero = FCC("dyn0");
// Wait-time record flags the SETUP replies set.
constexpr uint32_t kWaitFlagSetUp = 0x1;
constexpr uint32_t kWaitFlagRetransmit = 0x2;

struct MediaCondSendRequest {
  FourCC method;  // 'stup'
  RTSPRequestInfo request;
};

struct MediaCondPacket {
  uint32_t channel;
  MsgBlock* chain;
};

struct MediaCondNetInfo {
  uint32_t key;
  uintptr_t value;
};

// The 48-byte 'rtpS' data of an interleaved stream.
struct MediaCondInterleavedTransport {
  uint8_t head[8];  // the stream's own 'rtpS' head
  FourCC type;      // 'comp'
  uint32_t version;
  uint32_t flags;
  uint32_t reserved;
  uint32_t totalSize;  // 40
  uint32_t link;       // 1: link to the component
  uint32_t kind;       // 2
  uint32_t zero;
  ComponentInstance instance;
  uint32_t endpoint;
};
static_assert(sizeof(MediaCondInterleavedTransport) == 48);

struct MediaCondStream {
  uint32_t streamId;
  char* control;
  char* controlURL;
  uint8_t* transport;  // the 'rtpS' descriptor (not interleaved)
  uint32_t state;      // 0 new, 1 due but not ready, 2 sent, 4 answered
  uint8_t ready;
  uint32_t setupCSeq;
  uint32_t firstChannel;
  uint32_t channelCount;
  uint32_t endpoints[2];
  NetHolder holder;
  uint32_t index;  // position among the streams, from 0
};

struct RTPMediaCondGlobals {
  ComponentRecordHeader h;  // self, target, the RTP receive conductor
  uint32_t phase;
  DynArray streams;  // MediaCondStream*, in creation order
  char* baseURL;
  char* sessionID;
  char* userAgent;
  ConductorTimeBase timeBase;
  uint32_t timeScale;
  uint32_t flags;
  ConductorNotificationProc proc;
  uintptr_t refcon;
  uint32_t interleaved;
  uint8_t retransmitOffered;
  uint8_t retransmitAccepted;
  WaitTimeRecord* waitTime;
  HostAtomContainer description;
  HostAtom pres;
  uint32_t nextIndex;
  uint8_t hasLog;
  LogRef log;  // the session's, kept from 'logi' (the session owns the log)
};

// The reply handler a SETUP request carries.
int32_t RTPMediaCond_SetupReplyProc(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon);

extern "C" __attribute__((visibility("default"))) ComponentResult RTPMediaCond_ComponentDispatch(
    ComponentParameters* p, void* storage);
