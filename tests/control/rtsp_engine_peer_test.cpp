// The RTSP message engine against the GStreamer RTSP server on 127.0.0.1
// (tests/peers/rtsp_server.py): OPTIONS, DESCRIBE, SETUP with TCP
// interleaving and with UDP, PLAY and TEARDOWN, checking the RTP packets
// that arrived; the server's own requests between frames; and a recording
// of a real interleaved session replayed through the engine cut at every
// byte of its start and in random pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "control/rtsp_engine.h"
#include "core/text_protocol.h"
#include "tests/control/rtsp_test_support.h"
#include "tests/peers/rtsp_peer.h"

namespace {

using rtsptest::EngineHarness;
using rtsptest::PlayOutcome;

// The host environment and the scratch directory belong to the fixture, so they outlive the
// servers and engines that the test bodies create as locals. Without the server bindings the tests
// are skipped, not failed.
class RTSPEnginePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
  }
  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
};

// A null cursor starts at the first entry, and each call moves it on until the parser finds no
// more. An empty header value gives an empty list, which the tests catch by checking the count.
std::vector<RTPInfoEntry> RTPInfo(const std::string& value) {
  std::vector<RTPInfoEntry> out;
  const char* cursor = nullptr;
  RTPInfoEntry e{};
  while (NextRTPInfoEntry(value.data(), uint32_t(value.size()), &cursor, &e)) out.push_back(e);
  return out;
}

TEST_F(RTSPEnginePeer, InterleavedSessionDeliversBothStreams) {
  peers::RTSPServer::Options options;
  // The server sends these two requests to the client during the session, so the engine has to
  // pick them out from among the media frames.
  options.serverRequests = {"GET_PARAMETER", "OPTIONS"};
  peers::RTSPServer server(dir_.path(), options);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  EngineHarness h;
  ASSERT_EQ(h.Connect(server.URL("av")), 0);
  const rtsptest::Event* options_ = h.Request(kRTSPMethodOptions, server.URL("av"));
  ASSERT_NE(options_, nullptr);
  EXPECT_EQ(options_->status, 200u);
  EXPECT_NE(rtsptest::HeaderValue(options_->headers, "Public").find("DESCRIBE"), std::string::npos);

  PlayOutcome play;
  rtsptest::PlayInterleaved(h, server.URL("av"), 2, 40, &play);
  // A fatal assertion inside PlayInterleaved ends only that helper. This stops the test too,
  // before it reads an outcome that was never filled in.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(play.sdp.find("m=video"), std::string::npos);
  EXPECT_NE(play.sdp.find("a=rtpmap:97 MPEG4-GENERIC/44100"), std::string::npos);
  const auto info = RTPInfo(play.rtpInfo);
  ASSERT_EQ(info.size(), 2u) << play.rtpInfo;
  // Each stream has a pair of interleaved channels, RTP on the even one and RTCP on the odd one,
  // so the second stream's packets are on channel 2. The payload types 96 and 97 are those of the
  // video and audio, and the RTP-Info entries come in the same order.
  rtsptest::ExpectContinuousStream(play.channels[0], 96, &info[0]);
  rtsptest::ExpectContinuousStream(play.channels[2], 97, &info[1]);
  // H.264 packets: single NAL units, STAP-A or FU-A, never type 0.
  for (const auto& payload : play.channels[0].payloads) EXPECT_NE(uint8_t(payload[0]) & 0x1F, 0) << "not H.264";

  // The server's own requests came between the frames and were answered.
  ASSERT_TRUE(server.WaitForLogLine("RESPONSE 501 cseq=2"));
  // Status 501 means not implemented: the engine answers a server request with a refusal instead
  // of leaving it open, and this is not reported as an error event.
  EXPECT_TRUE(server.WaitForLogLine("RESPONSE 501 cseq=1"));
  EXPECT_TRUE(h.All(kRTSPEventError).empty());

  const rtsptest::Event* down = h.Request(kRTSPMethodTeardown, play.base, "Session: " + play.session + "\r\n");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->status, 200u);
  EXPECT_TRUE(server.WaitForLogLine("REQUEST TEARDOWN"));
}

// A pair of UDP sockets on consecutive ports, the first even.
struct UDPPair {
  // The pair owns both sockets; -1 marks one that isn't open, which the destructor leaves alone.
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
  // The system picks the first port and the next one up has to be free as well, so this may take
  // several tries. If all 50 fail, port stays 0 and the test must check for that.
  UDPPair() {
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
      int a = peers::BindLoopback(SOCK_DGRAM);
      const uint16_t p = peers::BoundPort(a);
      // RTP goes on an even port with RTCP on the one above it, so an odd pick is given back and
      // another is asked for.
      if (p % 2 != 0 || p == 65534) {
        ::close(a);
        continue;
      }
      int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = peers::Loopback(uint16_t(p + 1));
      // The neighbouring port may be in use: if the first socket got 40000 and 40001 is taken,
      // both are closed and the search starts again.
      if (::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(a);
        ::close(b);
        continue;
      }
      // The members are set only when both binds have worked, so the object never holds half a
      // pair.
      rtp = a;
      rtcp = b;
      port = p;
    }
  }
  ~UDPPair() {
    if (rtp >= 0) ::close(rtp);
    if (rtcp >= 0) ::close(rtcp);
  }
};

TEST_F(RTSPEnginePeer, UDPSessionSendsToTheClientPorts) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  UDPPair ports;
  ASSERT_NE(ports.port, 0);
  EngineHarness h;
  ASSERT_EQ(h.Connect(server.URL("pcmu")), 0);
  const rtsptest::Event* r = h.Request(kRTSPMethodDescribe, server.URL("pcmu"), "Accept: application/sdp\r\n");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 200u);
  const std::string base = rtsptest::HeaderValue(r->headers, "Content-Base");
  TextBuf transport;
  TextBuf_InitText(0, &transport);
  AddTransportHeader(&transport, "RTP/AVP;unicast", ports.port, ports.port + 1);
  // The text is copied into a string while the buffer is locked, so the line stays usable after
  // the buffer is disposed of.
  TextBuf_Lock(&transport);
  const std::string transportLine(TextBuf_Data(&transport), TextBuf_TextLength(&transport));
  TextBuf_Unlock(&transport);
  TextBuf_Dispose(&transport);
  // The stream name is joined straight to the Content-Base, which therefore has to end in a slash.
  r = h.Request(kRTSPMethodSetup, base + "stream=0", transportLine);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 200u) << r->message;
  RTSPTransportInfo t{};
  ASSERT_EQ(ParseTransportHeader(r->headers.data(), uint32_t(r->headers.size()), &t), kErrNone);
  EXPECT_EQ(t.lowerTransport, kNetTypeUDP);
  EXPECT_EQ(t.clientPort, ports.port);
  // The server port means something only when this flag is set. It is copied out before the
  // transport record is disposed of.
  ASSERT_TRUE(t.flags & kTransportHasServerPort);
  const uint16_t serverPort = t.serverPort;
  RTSPTransportInfo_Dispose(&t);
  char* session = nullptr;
  ASSERT_EQ(ParseSessionHeader(r->headers.data(), uint32_t(r->headers.size()), &session, nullptr), kErrNone);
  // The parser hands over an allocated string; it is copied into the header line first and then
  // released.
  const std::string sessionLine = std::string("Session: ") + session + "\r\n";
  LMSDisposePtr(session);
  r = h.Request(kRTSPMethodPlay, base, sessionLine);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 200u);
  const auto info = RTPInfo(rtsptest::HeaderValue(r->headers, "RTP-Info"));
  ASSERT_EQ(info.size(), 1u);

  // PCMU from the server's RTP port.
  rtsptest::ChannelPackets got;
  // Ends at eight packets or after 5 seconds of silence. The count asserted after the loop tells
  // the two apart.
  while (got.rtp.size() < 8 && peers::WaitReadable(ports.rtp, 5000)) {
    uint8_t packet[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(ports.rtp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(n, 0);
    // Packets must come from the very port named in the SETUP reply, which is compared in host
    // byte order.
    EXPECT_EQ(ntohs(from.sin_port), serverPort);
    RtpHeader header{};
    ASSERT_EQ(RtpParseHeader(packet, size_t(n), &header), kErrNone);
    got.rtp.push_back(header);
    // The payload starts after the parsed header length, not after a fixed 12 bytes, because an
    // RTP header can carry contributing sources and an extension.
    got.payloads.emplace_back(reinterpret_cast<const char*>(packet) + header.headerLength, header.payloadLength);
  }
  ASSERT_EQ(got.rtp.size(), 8u);
  // Payload type 0 is the fixed RTP number for PCMU, so there is no dynamic type to look up in the
  // session description.
  rtsptest::ExpectContinuousStream(got, 0, &info[0]);
  // One byte per 8 kHz sample: the clock moves by each payload's length.
  for (size_t i = 1; i < got.rtp.size(); ++i)
    EXPECT_EQ(got.rtp[i].timestamp - got.rtp[i - 1].timestamp, got.payloads[i - 1].size()) << "packet " << i;
  r = h.Request(kRTSPMethodTeardown, base, sessionLine);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(server.WaitForLogLine("REQUEST TEARDOWN"));
}

// The bytes a plain client received from the server over one interleaved
// session: DESCRIBE, two SETUPs and PLAY replies, frames, and the server's
// GET_PARAMETER between them.
std::string RecordSession(const peers::RTSPServer& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = peers::Loopback(server.port());
  // On a failed connect the recording is empty, and the caller's search for GET_PARAMETER then
  // fails the test.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  std::string got;
  // Sends a request and reads until the given text appears. The search starts at the old end of
  // the recording, so an earlier reply can't satisfy it. It may return in the middle of a reply;
  // the rest is picked up by the next read and lands in the right place. A timeout or a closed
  // connection ends it without an error.
  auto Exchange = [&](const std::string& request, const std::string& until) {
    peers::SendAll(fd, request);
    const size_t from = got.size();
    while (got.find(until, from) == std::string::npos && peers::WaitReadable(fd, 5000)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  };
  const std::string url = server.URL("av");
  Exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", "m=audio");
  Exchange("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
           "CSeq: 2");
  // The identifier starts 9 characters after the match and ends at a semicolon or CR: "Session:
  // abc;timeout=60" gives "abc", and so does "Session: abc" at the end of a line.
  const size_t at = got.find("Session: ");
  const std::string session = got.substr(at + 9, got.find_first_of(";\r", at) - at - 9);
  Exchange("SETUP " + url + "/stream=1 RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
               "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n",
           "CSeq: 3");
  Exchange("PLAY " + url + "/ RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n", "CSeq: 4");
  // Media until the server's request has come and some frames after it.
  while (got.find("GET_PARAMETER") == std::string::npos || got.size() < got.find("GET_PARAMETER") + 20000) {
    // Silence for 5 seconds or a closed connection ends the recording early; the caller checks
    // that it holds the server's request.
    if (!peers::WaitReadable(fd, 5000)) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

TEST_F(RTSPEnginePeer, RecordedSessionCutAnywhereGivesTheSameEvents) {
  peers::RTSPServer::Options options;
  options.serverRequests = {"GET_PARAMETER"};
  peers::RTSPServer server(dir_.path(), options);
  ASSERT_TRUE(server.up()) << server.ServerLog();
  const std::string stream = RecordSession(server);
  ASSERT_NE(stream.find("GET_PARAMETER"), std::string::npos) << "the recording is incomplete";
  // The replay keeps only whole units: the recording ends where a unit ends.
  auto Run = [&](const std::vector<size_t>& cuts, size_t* consumedOut) {
    // This engine isn't connected to the server; the recorded bytes reach it through Feed alone.
    EngineHarness h(false);
    // The requests were sent by the plain client, so the engine knows nothing of them. One pending
    // entry for each CSeq from 1 to 4, in the order recorded, lets it match the four replies.
    const FourCC methods[] = {kRTSPMethodDescribe, kRTSPMethodSetup, kRTSPMethodSetup, kRTSPMethodPlay};
    for (uint32_t cseq = 1; cseq <= 4; ++cseq) {
      RTSPPendingRequest entry{cseq, methods[cseq - 1], nullptr, 0};
      DynArray_Append(&h.engine->pending, &entry);
    }
    size_t from = 0;
    // Cuts are offsets into the whole stream and must rise. With cuts 10 and 25 the engine gets
    // bytes 0 to 9, then 10 to 24, and the remainder after the loop; with no cuts it gets
    // everything at once.
    for (size_t cut : cuts) {
      h.Feed(stream.substr(from, cut - from));
      from = cut;
    }
    h.Feed(stream.substr(from));
    *consumedOut = stream.size() - TextBuf_TextLength(&h.engine->receive);
    std::vector<std::string> out;
    for (const auto& e : h.events) out.push_back(e.Summary());
    return out;
  };
  // The recording can stop inside a frame. Those last bytes stay in the receive buffer, so the
  // consumed count is the stream's length less what is left over.
  size_t consumed = 0;
  // Feeding everything in one piece gives the events that every other way of cutting is compared
  // with.
  const std::vector<std::string> whole = Run({}, &consumed);
  size_t replies = 0, frames = 0;
  for (const auto& s : whole) {
    replies += s.rfind("rsps", 0) == 0;
    frames += s.rfind("idat", 0) == 0;
    EXPECT_EQ(s.rfind("err ", 0), std::string::npos) << s;
  }
  EXPECT_EQ(replies, 4u);
  EXPECT_GT(frames, 20u);
  // One cut for every byte of the first 2048, where the replies with their headers and bodies lie
  // close together. A shorter stream lowers the limit to its size less one, so the second piece is
  // never empty.
  const size_t prefix = std::min<size_t>(2048, stream.size() - 1);
  for (size_t cut = 1; cut <= prefix; ++cut) {
    size_t c = 0;
    ASSERT_EQ(Run({cut}, &c), whole) << "cut at " << cut;
    // Equal events aren't enough: the same number of bytes must be left waiting too, wherever the
    // cut fell.
    ASSERT_EQ(c, consumed);
  }
  // The fixed seed makes the same cuts on each run for a stream of the same length, and the round
  // number in the message shows which set failed.
  std::mt19937 rng(7);
  for (int round = 0; round < 10; ++round) {
    std::vector<size_t> cuts;
    // Pieces are 1 to 1600 bytes long. The step is at least 1, so the cuts rise strictly and all
    // lie inside the stream, as Run requires.
    for (size_t at = 1 + rng() % 1600; at < stream.size(); at += 1 + rng() % 1600) cuts.push_back(at);
    size_t c = 0;
    ASSERT_EQ(Run(cuts, &c), whole) << "round " << round;
    ASSERT_EQ(c, consumed);
  }
}

}  // namespace
