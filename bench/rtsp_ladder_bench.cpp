// Time to first media through the RTSP session, per rung of the transport
// ladder, beside GStreamer's own client (gst-launch-1.0 rtspsrc) against
// the same GStreamer server in the same run.
//
// The process moves into a private network namespace of its own (it must
// run as root), so the ladder's fixed ports 554, 7070 and 80 are free;
// nftables stages the rungs that need a blocked port. Each iteration makes
// a new session, prerolls it and idles until the media conductor reports
// the first RTP packet ('stat' 12): connect, DESCRIBE, SETUP, PLAY and the
// first packet. The media conductor is the tests' recording one (it
// receives the RTP itself), so the figure is the session's and the
// connection's, not the decoders'.
//
// Figures, in milliseconds per session: each rung played directly, each
// rung reached after the failures before it (the difference is what the
// failed rungs cost), and rtspsrc's time to its first buffer, both raw and
// less the time gst-launch-1.0 takes to start an empty pipeline. The
// "vs_gst" counter is the session's time over rtspsrc's start-corrected
// time on the same rung.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "control/rtsp_conductor.h"
#include "control/rtsp_session.h"
#include "control/sdp_importer.h"
#include "core/prefs.h"
#include "core/transport_settings.h"
#include "inet/auth.h"
#include "net/base_stream.h"
#include "net/http_network.h"
#include "net/tcp_network.h"
#include "tests/control/rtsp_media_double.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/support/private_network.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

decltype(&LumaroHost_SetDebugKey) gSetDebugKey = nullptr;
std::map<std::string, double> gGstMs;  // rung -> rtspsrc's start-corrected time
double gGstStartupMs = 0;

bool RegisterComponents() {
  if (!lmsbench::InitLibraryInStandInRoot()) return false;
  int32_t version = 0;
  HostGetSystemValue(FCC("lmim"), &version);  // binds the host
  void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!host) return false;
  auto reg = reinterpret_cast<decltype(&LumaroHost_RegisterComponent)>(dlsym(host, "LumaroHost_RegisterComponent"));
  gSetDebugKey = reinterpret_cast<decltype(&LumaroHost_SetDebugKey)>(dlsym(host, "LumaroHost_SetDebugKey"));
  if (!reg || !gSetDebugKey) return false;
  struct Row {
    FourCC type, subtype;
    ComponentResult (*dispatch)(ComponentParameters*, void*);
  };
  const Row rows[] = {
      {kStreamComponentType, kGenericSubType, &BaseStream_ComponentDispatch},
      {kNetworkComponentType, kNetTypeTCP, &TCPNetwork_ComponentDispatch},
      {kNetworkComponentType, FCC("http"), &HTTPNetwork_ComponentDispatch},
      {FCC("simp"), FCC("sdp "), &SDPImporter_ComponentDispatch},
      {FCC("auth"), FCC("rtsp"), &AuthComponentDispatch},
      {kMediaConductorType, FCC("rtp "), &sessiontest::TestMediaConductor_Dispatch},
  };
  for (const Row& r : rows) {
    ComponentDescription d{r.type, r.subtype, FCC("nrwl"), 0, 0};
    if (reg(&d, r.dispatch, "bench", 0x10009) == 0) return false;
  }
  gSetDebugKey("lms_dynamic_config", "1");
  gSetDebugKey("dynamic_config_packet_timeout", "120");
  gSetDebugKey("lms_rtsp_describe_deadline", "60");
  return true;
}

// ---------------------------------------------------------------------------
// Peers of one rung
// ---------------------------------------------------------------------------
std::string TempDir() {
  std::string pattern = "/tmp/lmsladder-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "/tmp";
}

struct Peers {
  std::vector<std::unique_ptr<peers::RTSPServer>> servers;
  std::unique_ptr<peers::Daemon> http;
  bool firewall = false;
  std::string dir = TempDir();
  bool up = true;

  Peers& RTSP(uint16_t port) {
    peers::RTSPServer::Options options;
    options.port = port;
    servers.push_back(std::make_unique<peers::RTSPServer>(dir, options));
    up = up && servers.back()->up();
    return *this;
  }
  Peers& HTTP(uint16_t port) {
    http = std::make_unique<peers::Daemon>();
    up = up && http->Start({peers::RTSPServer::kPython, "-m", "http.server", std::to_string(port), "--bind",
                            "127.0.0.1", "--directory", dir},
                           dir + "/http.log", port);
    return *this;
  }
  Peers& Drop(const std::string& match) {
    if (!firewall) {
      firewall = std::system("nft add table inet lmsbench && nft 'add chain inet lmsbench in { type filter hook "
                             "input priority 0; policy accept; }'") == 0;
    }
    up = up && firewall && std::system(("nft add rule inet lmsbench in " + match + " drop").c_str()) == 0;
    return *this;
  }
  ~Peers() {
    if (firewall) std::system("nft delete table inet lmsbench");
  }
};

// ---------------------------------------------------------------------------
// One session to its first media
// ---------------------------------------------------------------------------
struct Watch {
  bool media = false;
  int32_t error = 0;
};

int32_t Note(int32_t error, FourCC code, void* param, uintptr_t refcon) {
  auto* w = reinterpret_cast<Watch*>(refcon);
  if (code == kConductorNoteStatus && param && static_cast<ConductorStatusNote*>(param)->kind == 12) w->media = true;
  if (code == kConductorNoteError && error) w->error = error;
  return 0;
}

// Milliseconds from the preroll to the first 'stat' 12; negative when
// media never came.
double SessionToFirstMedia(FourCC savedProtocol, uint16_t savedPort) {
  LMSSetTransport(savedProtocol, savedPort, 0, 0);
  LMSSetCurrentTransport(savedProtocol, savedPort, kSetCurrentAlsoPort);
  const std::string url = "rtsp://127.0.0.1/l16";
  RTSPSession* s = nullptr;
  if (RTSPSession_New(url.c_str(), uint32_t(url.size()), 0, 0, &s) != kErrNone) return -1;
  Watch watch;
  RTSPSession_SetNotificationProc(s, &Note, reinterpret_cast<uintptr_t>(&watch));
  const int64_t zero = 0;
  const auto start = Clock::now();
  RTSPSession_Preroll(s, 0, &zero, kFixed1);
  const auto end = start + 30s;
  while (!watch.media && watch.error == 0 && Clock::now() < end) {
    if (s->engine && s->engine->holder.endpoint) LMSSendControlToPeer(s->engine->holder.endpoint, kNetRequestPump, 0, 0);
    RTSPSession_Idle(s, 0, &zero, 0, nullptr);
    if (s->mediaConductor) ConductorIdle(s->mediaConductor, 0, &zero, 0, nullptr);
    std::this_thread::sleep_for(200us);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  RTSPSession_CloseMediaConductor(s);
  RTSPSession_Dispose(s);
  return watch.media ? ms : -1;
}

void RunSession(benchmark::State& state, Peers& peers, const std::string& rung, FourCC protocol, uint16_t port,
                const std::string& gstRung = "") {
  if (!peers.up) {
    state.SkipWithError("the peers of this rung did not start");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const double ms = SessionToFirstMedia(protocol, port);
    if (ms < 0) {
      state.SkipWithError(("no media on " + rung).c_str());
      return;
    }
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  if (!gstRung.empty() && gGstMs.count(gstRung) && gGstMs[gstRung] > 0)
    state.counters["vs_gst"] = (total / double(state.iterations())) / gGstMs[gstRung];
}

// ---------------------------------------------------------------------------
// GStreamer's client
// ---------------------------------------------------------------------------
// Milliseconds until the pipeline ended; negative unless it reached its
// end of stream (after the buffer it waited for). rtspsrc may answer its
// own shutdown with an error status, so the status is not what counts.
double RunAndTime(const std::vector<std::string>& argv) {
  const std::string out = "/tmp/lmsladder-gst-" + std::to_string(getpid()) + ".out";
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool ended = peers::ReadFile(out).find("Got EOS from element") != std::string::npos;
  std::remove(out.c_str());
  return ended ? ms : -1;
}

void RunGst(benchmark::State& state, Peers& peers, const std::string& rung, const std::string& location,
            const std::string& protocols) {
  if (!peers.up) {
    state.SkipWithError("the server did not start");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    std::vector<std::string> argv{"/usr/bin/gst-launch-1.0", "rtspsrc", "location=" + location};
    argv.push_back("latency=0");  // its jitter buffer holds nothing back
    if (!protocols.empty()) argv.push_back("protocols=" + protocols);
    argv.insert(argv.end(), {"!", "fakesink", "num-buffers=1"});
    const double ms = RunAndTime(argv);
    if (ms < 0) {
      state.SkipWithError("rtspsrc failed");
      return;
    }
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  const double mean = total / double(state.iterations());
  gGstMs[rung] = mean - gGstStartupMs;
  state.counters["less_startup_ms"] = gGstMs[rung];
}

void BM_GstLaunchStartup(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const double ms = RunAndTime({"/usr/bin/gst-launch-1.0", "fakesrc", "num-buffers=1", "!", "fakesink"});
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  gGstStartupMs = total / double(state.iterations());
}

void BM_GstRtspsrc_UDP554(benchmark::State& state) {
  Peers peers;
  peers.RTSP(554);
  RunGst(state, peers, "udp554", "rtsp://127.0.0.1:554/l16", "udp");
}

void BM_GstRtspsrc_Tunnel80(benchmark::State& state) {
  Peers peers;
  peers.RTSP(80);
  RunGst(state, peers, "http80", "rtsph://127.0.0.1:80/l16", "");
}

void BM_Session_UDP554(benchmark::State& state) {
  Peers peers;
  peers.RTSP(554);
  RunSession(state, peers, "udp 554", FCC("udp "), 554, "udp554");
}

void BM_Session_UDP7070Direct(benchmark::State& state) {
  Peers peers;
  peers.RTSP(7070);
  RunSession(state, peers, "udp 7070", FCC("udp "), 7070);
}

void BM_Session_554RefusedTo7070(benchmark::State& state) {
  Peers peers;
  peers.RTSP(7070);
  RunSession(state, peers, "udp 7070 after 554", FCC("udp "), 554);
}

void BM_Session_Tunnel80Direct(benchmark::State& state) {
  Peers peers;
  peers.RTSP(80);
  RunSession(state, peers, "http 80", FCC("http"), 80, "http80");
}

void BM_Session_TwoRefusedToTunnel80(benchmark::State& state) {
  Peers peers;
  peers.RTSP(80);
  RunSession(state, peers, "http 80 after 554 and 7070", FCC("udp "), 554);
}

void BM_Session_Tunnel404To554(benchmark::State& state) {
  Peers peers;
  peers.HTTP(80).RTSP(554);
  RunSession(state, peers, "udp 554 after a tunnel 404", FCC("http"), 80);
}

void BM_Session_BlockedUDPToTunnel80(benchmark::State& state) {
  Peers peers;
  peers.Drop("udp dport 6970-65535").RTSP(554).RTSP(80);
  RunSession(state, peers, "http 80 after a media timeout of 120 ticks", FCC("udp "), 554);
}

void BM_Session_Blackholed554To7070(benchmark::State& state) {
  Peers peers;
  peers.Drop("tcp dport 554").RTSP(7070);
  RunSession(state, peers, "udp 7070 after a connect deadline of 60 ticks", FCC("udp "), 554);
}

constexpr int kIterations = 5;
#define LADDER(fn) BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations)
LADDER(BM_GstLaunchStartup);
LADDER(BM_GstRtspsrc_UDP554);
LADDER(BM_GstRtspsrc_Tunnel80);
LADDER(BM_Session_UDP554);
LADDER(BM_Session_UDP7070Direct);
LADDER(BM_Session_554RefusedTo7070);
LADDER(BM_Session_Tunnel80Direct);
LADDER(BM_Session_TwoRefusedToTunnel80);
LADDER(BM_Session_Tunnel404To554);
LADDER(BM_Session_BlockedUDPToTunnel80);
LADDER(BM_Session_Blackholed554To7070);

}  // namespace

int main(int argc, char** argv) {
  const std::string why = lmstest::EnterPrivateNetwork(false);
  if (!why.empty()) {
    std::fprintf(stderr, "rtsp_ladder_bench needs a private network namespace: %s\n", why.c_str());
    return 0;
  }
  if (!peers::RTSPServer::Available() || !RegisterComponents()) {
    std::fprintf(stderr, "rtsp_ladder_bench: the GStreamer RTSP server or the library is not available\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
