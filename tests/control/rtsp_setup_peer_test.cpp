// The RTP media conductor against the GStreamer RTSP server, driven by a
// small stand-in for the RTSP session over the real message engine:
// DESCRIBE, the SDP import, the SETUPs the media conductor composes (the
// first alone, the second after its reply), PLAY with its RTP-Info, and
// the media reaching recording stream handlers, over UDP and interleaved
// in the RTSP connection. Inside a private network, so the client ports
// counted from 6970 are free and can be named.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/pres_description.h"
#include "control/rtp_media_conductor.h"
#include "control/rtp_rcv_conductor.h"
#include "control/rtsp_engine.h"
#include "control/sdp_importer.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/memory.h"
#include "core/text_protocol.h"
#include "tests/control/recording_media.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"
#include "tests/support/private_network.h"

namespace {

using namespace recmedia;

// Plays a presentation of two streams from a live RTSP server and checks the SETUP requests, their
// order, and the media that comes back. Driver ties three parts together: the RTSP engine reports
// to EngineProc, the SDP importer turns the DESCRIBE body into atoms, and the media conductor asks
// through MediaProc for its requests to be sent. Replies and frames travel back the other way as
// ConductorSetInfo calls. The callbacks only set flags, strings and logs in the Driver. Play waits
// on those flags through Drive, which idles the engine and the conductor between checks.
std::string Header(const std::string& headers, const char* name) {
  uint32_t length = 0;
  const char* v = FindHeader(headers.data(), uint32_t(headers.size()), name, &length);
  return v ? std::string(v, length) : std::string();
}

// The session's part of SETUP and PLAY, nothing more.
class Driver {
 public:
  // The engine keeps the address of this object as its refcon, so a Driver must stay where it was
  // built for as long as the engine lives.
  explicit Driver(bool interleaved) : interleaved_(interleaved) {
    EXPECT_EQ(RTSPEngine_New(&engine_), 0);
    RTSPEngine_SetEventProc(engine_, &EngineProc, reinterpret_cast<uintptr_t>(this));
    timeBase_ = HostTimeBaseCreate();
  }
  ~Driver() {
    // The media conductor goes first: its callbacks use engine_, and it was given the atoms of
    // description_ and the time base. The null checks cover a Play that stopped early at a failed
    // assertion.
    if (media_) HostCloseComponent(media_);
    RTSPEngine_Dispose(engine_);
    if (description_) HostDisposeAtomContainer(description_);
    HostTimeBaseDispose(timeBase_);
  }

  void Idle() {
    if (engine_->holder.endpoint) LMSSendControlToPeer(engine_->holder.endpoint, kNetRequestPump, 0, 0);
    NetConnection_Idle(engine_);
    if (media_) {
      // Play opens the conductor only after the import, so the first rounds idle the connection
      // alone. The time and the out value are required by the call and not read.
      int64_t t = 0;
      uint32_t out = 0;
      ConductorIdle(media_, 0, &t, 0, &out);
    }
  }
  template <class Pred>
  bool Drive(Pred done, int ms = 10000) {
    // The condition is tested before the deadline, so one that already holds succeeds without
    // idling, and false means that it did not hold at the last look.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Connect, DESCRIBE, import, open the media conductor, SETUP, PLAY.
  void Play(const std::string& url) {
    ASSERT_EQ(RTSPEngine_Connect(engine_, url.c_str(), 0), 0);
    // A connection that ends in an error never sets connected_, so it shows up here as a timeout.
    ASSERT_TRUE(Drive([&] { return connected_; }));
    RTSPRequestInfo describe{};
    describe.url = url.c_str();
    const std::string accept = "Accept: application/sdp\r\n";
    describe.headers = accept.c_str();
    describe.headersLength = uint32_t(accept.size());
    ASSERT_EQ(RTSPEngine_SendRequest(engine_, kRTSPMethodDescribe, &describe), 0);
    // EngineProc fills sdp_ last, so once it is not empty base_ has been taken from the same
    // reply.
    ASSERT_TRUE(Drive([&] { return !sdp_.empty(); }));

    ComponentInstance importer = 0;
    ASSERT_EQ(HostOpenDefaultComponent(FCC("simp"), FCC("sdp "), &importer), 0);
    ASSERT_EQ(SDPImporterImportData(importer, FCC("sdp "), sdp_.data(), uint32_t(sdp_.size()), kSDPImportFromRTSP,
                                    &description_),
              0);
    // The importer can go now: the container belongs to the Driver, which disposes it in its
    // destructor.
    HostCloseComponent(importer);
    HostAtom pres = 0;
    ASSERT_EQ(PresDesc_FindPres(description_, &pres), 0);
    ASSERT_EQ(HostOpenDefaultComponent(FCC("conm"), FCC("rtp "), &media_), 0);
    // The value travels in the pointer itself, not behind it. It is set before
    // ConductorInitialize, and makes the SETUPs ask for interleaved channels instead of client
    // ports.
    if (interleaved_) ConductorSetInfo(media_, 0, FCC("rdps"), reinterpret_cast<void*>(1));
    // The init parameters hold the address of this record, so it is a member and not a local of
    // Play.
    atoms_ = ConductorAtomData{description_, pres};
    ConductorInitParams p{kConductorDataAtoms, &atoms_, 8, 0, nullptr, 0x20001, 0,
                          reinterpret_cast<ConductorTimeBase>(timeBase_), 600, nullptr, nullptr, &MediaProc,
                          reinterpret_cast<uintptr_t>(this)};
    ASSERT_EQ(ConductorInitialize(media_, &p), 0);
    ConductorSetInfo(media_, 0, FCC("rsai"), const_cast<char*>("LMStreamingTest/1.0"));
    // The SETUP URLs are built on this base: the tests expect it followed by "stream=0" and
    // "stream=1".
    ConductorSetInfo(media_, 0, FCC("rsbu"), const_cast<char*>(base_.c_str()));
    Fixed second = kFixed1;  // a second of media before 'pack'
    ConductorSetInfo(media_, 0, FCC("bufr"), &second);
    const int64_t zero = 0;
    ConductorPreroll(media_, 0, &zero, kFixed1, 0);
    // This sets the SETUPs going. They come back as 'rssm' requests to MediaProc, so the user
    // agent and the base URL, which go into them, have to be set before.
    ASSERT_EQ(ConductorSetInfo(media_, 0, FCC("rsss"), nullptr), 0);
    ASSERT_TRUE(Drive([&] { return allSetUp_; })) << Log();
    RTSPRequestInfo play{};
    play.url = base_.c_str();
    // The session id was stored from a SETUP reply while Drive waited for allSetUp_. PLAY names
    // the whole presentation by its base URL, not a single stream.
    const std::string headers = "Session: " + session_ + "\r\nRange: npt=0-\r\n";
    play.headers = headers.c_str();
    play.headersLength = uint32_t(headers.size());
    // With a handler of its own the PLAY reply goes to PlayReply. DESCRIBE set none, so its reply
    // arrives in EngineProc.
    play.handler = &PlayReply;
    play.handlerRefcon = reinterpret_cast<uintptr_t>(this);
    ASSERT_EQ(RTSPEngine_SendRequest(engine_, kRTSPMethodPlay, &play), 0);
    ASSERT_TRUE(Drive([&] { return played_; }));
  }

  std::string Log() const {
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }

  RTSPEngine* engine_ = nullptr;
  ComponentInstance media_ = 0;
  HostAtomContainer description_ = nullptr;
  HostTimeBase timeBase_ = nullptr;
  ConductorAtomData atoms_{};
  bool interleaved_;
  bool connected_ = false, allSetUp_ = false, played_ = false, prerolled_ = false;
  std::string sdp_, base_, session_, rtpInfo_;
  std::vector<std::string> log_;           // the sequence: "SETUP <url>", "reply <status>", "all set up"
  std::vector<std::string> setupHeaders_;  // what each SETUP carried
  std::vector<uint32_t> sentChannels_;     // 'rsdt'

 private:
  static int32_t EngineProc(int32_t error, FourCC event, uintptr_t parameter, uintptr_t refcon) {
    auto* d = reinterpret_cast<Driver*>(refcon);
    if (event == kRTSPEventConnectDone) d->connected_ = error == 0 && parameter == 0;
    if (event == kRTSPEventResponse && parameter != 0) {
      const auto* r = reinterpret_cast<const RTSPResponseInfo*>(parameter);
      if (r->method == kRTSPMethodDescribe && r->status == 200 && r->body != nullptr) {
        const std::string headers(r->headers, r->headersLength);
        // The base has to be stored before the body, because Play goes on as soon as sdp_ has
        // text.
        d->base_ = Header(headers, "Content-Base");
        d->sdp_.assign(r->body, r->bodyLength);
      }
    }
    // Frames that arrive before the conductor is open are dropped.
    if (event == kRTSPEventInterleaved && parameter != 0 && d->media_ != 0) {
      const auto* f = reinterpret_cast<const RTSPInterleavedInfo*>(parameter);
      // The frame is copied into a block of its own, and moving wptr past the bytes is what makes
      // them its content. The block goes to the conductor with the packet and is not released
      // here.
      MsgBlock* b = MsgBlock_New(f->length);
      std::memcpy(b->wptr, f->data, f->length);
      b->wptr += f->length;
      MediaCondPacket packet{f->channel, b};
      ConductorSetInfo(d->media_, 0, FCC("pdat"), &packet);
    }
    return 0;
  }
  static int32_t PlayReply(int32_t, FourCC event, uintptr_t parameter, uintptr_t refcon) {
    auto* d = reinterpret_cast<Driver*>(refcon);
    if (event != kRTSPEventResponse || parameter == 0) return 0;
    const auto* r = reinterpret_cast<const RTSPResponseInfo*>(parameter);
    d->rtpInfo_ = Header(std::string(r->headers, r->headersLength), "RTP-Info");
    d->log_.push_back("PLAY reply " + std::to_string(r->status));
    // The conductor gets the whole reply, from which the streams take their RTP-Info times.
    // played_ is set after this, so Play returns only when the conductor has seen it.
    EXPECT_EQ(ConductorSetInfo(d->media_, 0, FCC("rsrr"), const_cast<RTSPResponseInfo*>(r)), 0);
    d->played_ = true;
    return 0;
  }
  static int32_t MediaProc(int32_t error, FourCC code, void* param, uintptr_t refcon) {
    auto* d = reinterpret_cast<Driver*>(refcon);
    switch (code) {
      case FCC("mnst"): {
        auto* req = static_cast<ConductorNewStreamRequest*>(param);
        // The stream's id is chosen here and written back into the request only when the stream
        // was made.
        const uint32_t id = LMSNewUniqueID();
        if (ConductorNewStream(req->conductor, id, req->dataType, req->data, req->dataSize, req->flags) == 0)
          req->streamId = id;
        return 0;
      }
      case FCC("rssm"): {
        auto* send = static_cast<MediaCondSendRequest*>(param);
        d->log_.push_back(std::string("SETUP ") + send->request.url);
        // The headers come as a pointer and a length, so they are copied with the length. The
        // request itself goes to the engine unchanged.
        d->setupHeaders_.emplace_back(send->request.headers, send->request.headersLength);
        EXPECT_EQ(RTSPEngine_SendRequest(d->engine_, send->method, &send->request), 0);
        return 0;
      }
      case FCC("rssd"): {
        const auto* r = static_cast<const RTSPResponseInfo*>(param);
        // For this code the error argument carries the RTSP status, so a good reply is logged as
        // "reply 200".
        d->log_.push_back("reply " + std::to_string(error));
        // Only the first session id is kept. ParseSessionHeader allocates it, so it is released
        // once copied.
        if (d->session_.empty() && r != nullptr) {
          char* id = nullptr;
          if (ParseSessionHeader(r->headers, r->headersLength, &id, nullptr) == 0) {
            d->session_ = id;
            LMSDisposePtr(id);
          }
        }
        return 0;
      }
      case FCC("rsad"):
        d->log_.push_back("all set up");
        d->allSetUp_ = true;
        return 0;
      case FCC("rsdt"): {
        auto* packet = static_cast<MediaCondPacket*>(param);
        d->sentChannels_.push_back(packet->channel);
        RTSPEngine_SendInterleaved(d->engine_, uint8_t(packet->channel), packet->chain);
        return 0;
      }
      case FCC("pack"):
        d->prerolled_ = error == 0;
        // Playback starts only here, after a preroll without error, so no samples are expected
        // before 'pack'.
        if (d->prerolled_) ConductorStart(d->media_, 0, 0);
        return 0;
      case FCC("err "):
        d->log_.push_back("error " + std::to_string(error));
        return 0;
      default:
        return 0;
    }
  }
};

class RTSPSetupPeer : public ::testing::Test {
 protected:
  // Entered once for the whole suite. An empty reason means success; any other text makes each
  // test skip and say why.
  static void SetUpTestSuite() { reason_ = new std::string(lmstest::EnterPrivateNetwork(false)); }
  static void TearDownTestSuite() {
    delete reason_;
    reason_ = nullptr;
  }
  void SetUp() override {
    if (!reason_->empty()) GTEST_SKIP() << "needs a private network namespace (" << *reason_ << ")";
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    RegisterRecordingMedia(ClaimNumber(26));  // JPEG
  }

  // Plays /jpeg-pcmu for two seconds after PLAY.
  void Run(Driver* d, peers::RTSPServer* server) {
    d->Play(server->URL("jpeg-pcmu"));
    // A failed assertion inside Play leaves only Play, so it is checked for here before waiting
    // for media.
    ASSERT_FALSE(HasFatalFailure());
    // The condition looks at the clock alone, so this idles for a fixed three seconds; the limit
    // of 5000 ms lies beyond that and does not cut it short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    d->Drive([&] { return std::chrono::steady_clock::now() > until; }, 5000);
    EXPECT_TRUE(d->prerolled_);
    // What arrived: the sound bytes and the video frames.
    size_t bytes = 0;
    for (const Sample& s : Recorded()[kSound]) bytes += s.bytes.size();
    EXPECT_GE(bytes, 8000u);  // a second of PCMU
    EXPECT_GE(Recorded()[kVideo].size(), 10u);
  }

  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  static std::string* reason_;
};
std::string* RTSPSetupPeer::reason_ = nullptr;

TEST_F(RTSPSetupPeer, UDPSetupsGoOneAfterTheOtherAndMediaArrive) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Driver d(false);
  Run(&d, &server);
  ASSERT_EQ(d.setupHeaders_.size(), 2u) << d.Log();
  // Without a Content-Base the expected text is empty, which no log entry is, so the check fails
  // instead of matching a bare "SETUP stream=0".
  EXPECT_EQ(d.log_.at(0), d.base_.empty() ? "" : "SETUP " + d.base_ + "stream=0");
  EXPECT_EQ(d.log_.at(1), "reply 200");
  EXPECT_EQ(d.log_.at(2), "SETUP " + d.base_ + "stream=1");
  EXPECT_EQ(d.log_.at(3), "reply 200");
  EXPECT_EQ(d.log_.at(4), "all set up");
  // Each stream takes two neighbouring ports, the even one for RTP and the odd one for RTCP, so
  // the second stream starts at 6972.
  EXPECT_EQ(Header(d.setupHeaders_[0], "Transport"), "RTP/AVP;unicast;client_port=6970-6971");
  EXPECT_EQ(Header(d.setupHeaders_[1], "Transport"), "RTP/AVP;unicast;client_port=6972-6973");
  // No id exists before the first reply; the second SETUP has to carry the one that reply gave.
  EXPECT_EQ(Header(d.setupHeaders_[0], "Session"), "");
  EXPECT_EQ(Header(d.setupHeaders_[1], "Session"), d.session_);
  EXPECT_EQ(Header(d.setupHeaders_[0], "x-retransmit"), "our-retransmit");
  EXPECT_EQ(Header(d.setupHeaders_[0], "User-Agent"), "LMStreamingTest/1.0");
  // Both RTP-Info entries found their streams: both waited for the time
  // and then started with it.
  EXPECT_NE(d.rtpInfo_.find("stream=1"), std::string::npos);
  auto* g = static_cast<RTPMediaCondGlobals*>(HostGetInstanceStorage(d.media_));
  // The receiving conductor is the media conductor's delegate, so its streams are reached through
  // the delegate's own storage.
  auto* rcv = static_cast<RTPRcvConductorGlobals*>(HostGetInstanceStorage(g->h.delegate));
  ASSERT_EQ(RTPRcvStreamSet_Count(&rcv->set), 2u);
  for (uint32_t i = 1; i <= 2; ++i) {
    const RTPRcvStream* s = RTPRcvStreamSet_At(&rcv->set, i);
    EXPECT_EQ(s->startKind, kRcvStartWaitForTime) << i;
    EXPECT_TRUE(s->started) << i;
    EXPECT_NE(s->rtpInfoTimestamp, 0u) << i;
  }
  EXPECT_TRUE(server.WaitForLogLine("REQUEST PLAY"));
}

TEST_F(RTSPSetupPeer, InterleavedSetupsNameTheirChannelsAndMediaArriveInTheConnection) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  Driver d(true);
  Run(&d, &server);
  ASSERT_EQ(d.setupHeaders_.size(), 2u) << d.Log();
  EXPECT_EQ(Header(d.setupHeaders_[0], "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(Header(d.setupHeaders_[1], "Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_EQ(Header(d.setupHeaders_[0], "x-dynamic-rate"), "1");
  auto* g = static_cast<RTPMediaCondGlobals*>(HostGetInstanceStorage(d.media_));
  for (uint32_t i = 1; i <= 2; ++i) {
    MediaCondStream* s = nullptr;
    DynArray_GetElement(&g->streams, i, &s);
    // Elements count from 1 and channels from 0: stream 1 has channels 0 and 1, stream 2 has 2 and
    // 3, as in the Transport headers above.
    EXPECT_EQ(s->firstChannel, 2 * (i - 1));
    EXPECT_EQ(s->channelCount, 2u);
    EXPECT_NE(s->endpoints[0], 0u);  // RTP, then RTCP
    EXPECT_NE(s->endpoints[1], 0u);
  }
  // Our reports go out on the RTCP channels.
  d.Drive([&] { return !d.sentChannels_.empty(); }, 8000);
  ASSERT_FALSE(d.sentChannels_.empty());
  for (uint32_t c : d.sentChannels_) EXPECT_EQ(c % 2, 1u) << c;
}

}  // namespace
