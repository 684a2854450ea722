// GStreamer RTP peers started by the tests on 127.0.0.1, each in its own
// process group: the sender of tests/peers/rtp_sender.py sends a test tone
// to the client's RTP port and receives the client's RTCP, then writes the
// payload bytes it sent and the statistics of its RTP session; the receiver
// of tests/peers/rtp_receiver.py takes what a send stream sends.
#pragma once

#include <string>
#include <vector>

#include "tests/peers/peers.h"

namespace peers {

class RtpSender {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";
  static bool Available() {
    return FindProgram(kPython) && FindProgram("/usr/bin/gst-launch-1.0");
  }
  struct Options {
    uint16_t destPort = 0;  // the client's RTP port
    uint16_t port = 0;      // the sender's RTP port (0: a free pair is found)
    std::string codec = "L16";
    int buffers = 100;      // 20 ms each
    double linger = 1.0;    // seconds of RTCP after the last packet
    std::string dest = "127.0.0.1";  // the client's address (a multicast group in a private network)
  };
  RtpSender(const std::string& dir, const Options& o) : dir_(dir), options_(o) {
    if (options_.port == 0) options_.port = FreeUdpPair();
    control_ = FreePort();
    const std::string script = std::string(LMS_SOURCE_DIR) + "/tests/peers/rtp_sender.py";
    up_ = daemon_.Start({kPython, script, "--dest-port", std::to_string(o.destPort), "--port",
                         std::to_string(options_.port), "--codec", o.codec, "--buffers", std::to_string(o.buffers),
                         "--linger", std::to_string(o.linger), "--payload-out", PayloadPath(), "--stats-out",
                         StatsPath(), "--control-port", std::to_string(control_), "--dest", o.dest},
                        dir + "/rtp_sender.log", control_);
  }
  bool up() const { return up_; }
  uint16_t port() const { return options_.port; }
  // Waits until the sender finished by itself (bounded).
  bool Wait(int timeoutMs) { return daemon_.WaitExit(timeoutMs); }
  std::string Payload() const { return ReadFile(PayloadPath()); }
  std::string Stats() const { return ReadFile(StatsPath()); }
  std::string Log() const { return ReadFile(dir_ + "/rtp_sender.log"); }

  // An even UDP port whose successor is free too.
  static uint16_t FreeUdpPair() {
    for (int i = 0; i < 100; ++i) {
      const int a = BindLoopback(SOCK_DGRAM);
      const uint16_t p = uint16_t(BoundPort(a) & ~1);
      ::close(a);
      const int x = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int y = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in ax = Loopback(p), ay = Loopback(uint16_t(p + 1));
      const bool ok = ::bind(x, reinterpret_cast<sockaddr*>(&ax), sizeof ax) == 0 &&
                      ::bind(y, reinterpret_cast<sockaddr*>(&ay), sizeof ay) == 0;
      ::close(x);
      ::close(y);
      if (ok && p > 1024) return p;
    }
    return 0;
  }

 private:
  std::string PayloadPath() const { return dir_ + "/payload.raw"; }
  std::string StatsPath() const { return dir_ + "/stats.json"; }

  std::string dir_;
  Options options_;
  uint16_t control_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

// The GStreamer RTP receiver of tests/peers/rtp_receiver.py: L16 8 kHz mono
// (payload type 96) on its port, RTCP on the next; it ends by itself after
// `seconds` and writes the samples it depayloaded and its sources' figures.
class RtpReceiver {
 public:
  RtpReceiver(const std::string& dir, double seconds) : dir_(dir) {
    port_ = RtpSender::FreeUdpPair();
    const uint16_t control = FreePort();
    const std::string script = std::string(LMS_SOURCE_DIR) + "/tests/peers/rtp_receiver.py";
    up_ = daemon_.Start({RtpSender::kPython, script, "--port", std::to_string(port_), "--seconds",
                         std::to_string(seconds), "--payload-out", dir + "/received.raw", "--stats-out",
                         dir + "/received.json", "--control-port", std::to_string(control)},
                        dir + "/rtp_receiver.log", control);
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  bool Wait(int timeoutMs) { return daemon_.WaitExit(timeoutMs); }
  std::string Payload() const { return ReadFile(dir_ + "/received.raw"); }
  std::string Stats() const { return ReadFile(dir_ + "/received.json"); }
  std::string Log() const { return ReadFile(dir_ + "/rtp_receiver.log"); }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

}  // namespace peers
