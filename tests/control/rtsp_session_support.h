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
#include "tests/control/rtsp_media_double.h"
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
  // Drops the request line before the lookup, so that HeaderValue searches header lines alone. A
  // head without a line end gives an empty string, the same result the tests read as "header not
  // sent".
  std::string Header(const std::string& name) const {
    const size_t eol = head.find("\r\n");
    return eol == std::string::npos ? "" : HeaderValue(head.substr(eol + 2), name);
  }
};

// What the server does with one request.
struct Answer {
  std::string bytes;                          // sent at once
  // The pace is slept before each chunk, the first one included. Ten chunks at 100 ms therefore
  // end about 1 s after the request, but only about 0.9 s after the first chunk went out.
  std::vector<std::string> chunks;            // then these, paced
  std::chrono::milliseconds pace{0};          // between chunks
  // Looked at before the other fields: a silent answer sends neither bytes nor chunks and ignores
  // close, and the connection goes on to the next request.
  bool silent = false;                        // nothing at all
  bool close = false;                         // close the connection afterwards

  Answer() = default;
  explicit Answer(std::string b) : bytes(std::move(b)) {}
  // No answer at all.
  static Answer Silent() {
    Answer a;
    a.silent = true;
    return a;
  }
  // The bytes, then the connection closes.
  static Answer Closing(std::string b) {
    Answer a(std::move(b));
    a.close = true;
    return a;
  }
};

// Builds a reply that echoes the CSeq of the request, by which the session pairs the two. Each
// line in extra must bring its own CRLF, because the blank line that ends the head follows
// directly. An empty body leaves Content-Length out altogether.
inline std::string Reply(const Request& r, const std::string& status = "200 OK", const std::string& extra = "",
                         const std::string& body = "") {
  std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" + extra;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// Describes the streams with dynamic payload types counted from 96 and relative controls. Two
// streams give payload types 96 and 97 with the controls stream=0 and stream=1, which the client
// has to resolve against the base URL. An empty sessionControl leaves out the session-level
// control line.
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
  // With a null handler the requests get the Standard answers. The handler runs while m_ is held
  // and the mutex is not recursive, so a handler that called requests(), Methods() or SetHandler()
  // on its own server would deadlock.
  explicit ScriptedRTSP(Handler handler = nullptr)
      : handler_(std::move(handler)),
        server_([this](int fd, peers::ScriptedServer& s) { Accept(fd, s); }) {}
  // The connections being served are cut first, so their threads end at once.
  ~ScriptedRTSP() {
    {
      // The flag and the cuts belong under one lock: Accept checks the flag under the same lock,
      // so a connection is either in live_ and cut here or turned away. The lock must be released
      // before the joins below, since Serve takes it once more on its way out.
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    // Accept adds no more threads once stopping_ is set, so the vector does not change during this
    // loop.
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return server_.port(); }
  std::string URL(const std::string& path = "media") const {
    return "rtsp://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  // Serve looks the handler up again for each request, so a new one also takes effect on
  // connections that are already open, from their next request on.
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> l(m_);
    handler_ = std::move(h);
  }
  // Returns a copy taken under the lock, because the server threads may append while the test is
  // still reading.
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
    if (r.method == "OPTIONS") return Answer(Reply(r, "200 OK", "Public: DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n"));
    if (r.method == "DESCRIBE") {
      const std::string base = r.url + "/";
      return Answer(Reply(r, "200 OK", "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", SDP(streams)));
    }
    if (r.method == "SETUP") {
      std::string session = "Session: 12345678";
      if (timeout) session += ";timeout=" + std::to_string(timeout);
      // The ports are fixed text and do not follow the ones the client asked for. A timeout of 0
      // leaves the parameter out of the Session header.
      return Answer(Reply(r, "200 OK", session + "\r\nTransport: RTP/AVP;unicast;client_port=6970-6971;server_port=9000-9001\r\n"));
    }
    // RTP-Info names stream=0 alone, however many streams the description had.
    if (r.method == "PLAY") return Answer(Reply(r, "200 OK", "Session: 12345678\r\nRTP-Info: url=" + r.url + "/stream=0;seq=1;rtptime=0\r\n"));
    return Answer(Reply(r));
  }

 private:
  // Splits the request line at its first two spaces. If one is missing, method and url stay empty
  // but the request is still recorded, and Standard answers it with a plain 200.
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
    // A request without a CSeq counts as 0, and a reply to it then says "CSeq: 0".
    r.cseq = cseq.empty() ? 0 : uint32_t(std::strtoul(cseq.c_str(), nullptr, 10));
    return r;
  }

  // Hands the connection to a thread of its own and returns. The callback ends long before the
  // conversation does, so the thread gets a duplicate descriptor, which Serve closes at its end.
  void Accept(int fd, peers::ScriptedServer& s) {
    const int mine = ::dup(fd);
    if (mine < 0) return;
    std::lock_guard<std::mutex> l(m_);
    // A connection that comes in while the destructor runs must not start a thread, because the
    // destructor might already be past joining it.
    if (stopping_) {
      ::close(mine);
      return;
    }
    live_.push_back(mine);
    const int connection = s.connections();
    threads_.emplace_back([this, mine, connection, &s] { Serve(mine, connection, s); });
  }

  // Serves one connection until the peer closes it, a send fails, the answer asks for a close or
  // the server stops. The lock is held while a request is recorded and answered by the handler,
  // but not while reading, sending or pacing, so a slow reply on one connection does not hold up
  // the others.
  void Serve(int fd, int connection, peers::ScriptedServer& s) {
    while (true) {
      const std::string head = s.ReadRequest(fd);
      if (head.empty()) break;
      Answer a;
      {
        std::lock_guard<std::mutex> l(m_);
        if (stopping_) break;
        const Request r = Parse(head, connection);
        // Recorded before the handler runs, so that requests which are met with silence or a
        // closed connection show up in requests() too.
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
    // The descriptor leaves live_ and is closed under one lock. Otherwise the destructor could
    // shut down a number that had been closed and given to another socket in between.
    live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
    ::close(fd);
  }

  std::mutex m_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<int> live_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  // Declared last on purpose: its callback uses the mutex, the handler and the vectors, so they
  // must exist before it starts and outlive it. Members are built in this order and destroyed in
  // reverse.
  peers::ScriptedServer server_;
};

// ---------------------------------------------------------------------------
// Notifications a session sent its client
// ---------------------------------------------------------------------------
struct Note {
  int32_t error = 0;
  FourCC code = 0;
  int32_t kind = 0, value = 0;  // 'stat'
  std::string reason;           // 'err '
  // Tells a notification without a parameter from one whose fields happen to be zero; Summary()
  // prints an error of the first sort as "bare".
  bool hasParam = false;
  uint32_t fatal = 0;
  Fixed secondsLeft = 0;        // 'stax'
  RTSPBandwidthNote bandwidth{};
  std::string local, remote;    // 'bwtn'
  // Gives one short line for comparisons and failure messages. A status with kind 5 and value 6
  // reads "stat 5,6"; a preroll acknowledgement reads "pack" and gains a number only when it
  // carries an error.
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
  // Registers the real components next to the recording media conductor and puts World() back to
  // its starting state. World() is shared by all harnesses, so without the reset, counters,
  // packets or a cleared acknowledge flag from an earlier case would leak into the next one.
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
  // The media conductor has to go before its session, and the instance count is meaningful only
  // after both are gone. A test that disposes of the session itself must set the pointer to null,
  // or it would be disposed of a second time here.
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

  // The callback is attached after the session has been made, so whatever happens inside
  // RTSPSession_New shows in the returned error and not in notes. The harness address is the
  // refcon, so the harness must stay where it is while the session lives.
  LMSErr Open(const std::string& url) {
    const LMSErr e = RTSPSession_New(url.c_str(), uint32_t(url.size()), 0, 0, &session);
    if (session) RTSPSession_SetNotificationProc(session, &Record, reinterpret_cast<uintptr_t>(this));
    return e;
  }

  // Turns a notification into a Note. The code decides which structure param points to, and a null
  // param leaves the fields at their defaults. Texts are copied into strings, so a note can still
  // be read after the sender's memory is gone.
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
      // The structure copy still holds the sender's address pointers. Tests should read the local
      // and remote strings, not the pointers in bandwidth.
      n.bandwidth = *static_cast<RTSPBandwidthNote*>(param);
      if (n.bandwidth.localAddress) n.local = n.bandwidth.localAddress;
      if (n.bandwidth.remoteAddress) n.remote = n.bandwidth.remoteAddress;
    }
    h->notes.push_back(n);
    // The note is stored before the hook runs, and the hook's result goes back to the session as
    // the result of the callback.
    return h->onNote ? h->onNote(n) : 0;
  }

  // Does one round of the work a host would do: pump the network endpoint, then idle the session,
  // then the media conductor. The conductor is looked up after the session's idle because that
  // call may close it, as it does after a failed set-up.
  void Idle() {
    if (session == nullptr) return;
    if (session->engine && session->engine->holder.endpoint)
      LMSSendControlToPeer(session->engine->holder.endpoint, kNetRequestPump, 0, 0);
    const int64_t now = presentationTime;
    RTSPSession_Idle(session, 0, &now, 0, nullptr);
    if (session->mediaConductor) ConductorIdle(session->mediaConductor, 0, &now, 0, nullptr);
  }
  // Idles until the predicate holds, testing it first, so a condition that is already true costs
  // no round. The limit runs on the real steady clock even when the host's clock is manual. A
  // predicate that returns false simply lets time pass, and the false result is then expected.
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
  // Compares the state between rounds, so a state that is entered and left within a single Idle()
  // is missed. Wait for states in which the session rests or needs an answer from the server.
  bool DriveToState(uint32_t state, std::chrono::milliseconds limit = 10000ms) {
    return Drive([&] { return session->requestState == state; }, limit);
  }
  // The pointer leads into notes and is invalid once another notification is appended. Read it
  // before driving on, or use All(), which returns copies.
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

  // Declared before the other members, so the host environment is there when the constructor body
  // registers components and is the last member to be destroyed.
  lmstest::HostEnvironment env;
  RTSPSession* session = nullptr;
  std::vector<Note> notes;
  std::function<int32_t(const Note&)> onNote;
  // Handed to the session and the media conductor on every Idle(), in units of 1/600 s. It does
  // not advance by itself: a test moves it to reach an edit.
  int64_t presentationTime = 0;
};

}  // namespace sessiontest
