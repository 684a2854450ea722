// The GStreamer RTSP server (tests/peers/rtsp_server.py, run by Debian's
// /usr/bin/python3) as a peer of the tests: started on 127.0.0.1 on a
// port the system chooses (the script binds port 0 and names the port on
// its READY line, so no other test can take it in between), in its own
// process group, and stopped by its process id when the object goes.
//
//   peers::RTSPServer server(dir.path());           // every mount, UDP and TCP
//   ASSERT_TRUE(server.up());
//   server.URL("av")                                // rtsp://127.0.0.1:<port>/av
//
// Options add Basic/Digest on /secure/<mount> (credentials are the
// test's own), a session timeout, the lower transports offered, and
// requests the server sends after PLAY. The server's request log (one
// line per request it received, reply it got and request it sent, see
// the script's header) is read back with RequestLog().
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"

namespace peers {

class RTSPServer {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr const char* kTypelib = "/usr/lib/x86_64-linux-gnu/girepository-1.0/GstRtspServer-1.0.typelib";

  struct Options {
    std::string auth;      // "", "basic", "digest" or "both"
    std::string user;      // with auth
    std::string password;  // with auth
    int sessionTimeout = 0;
    std::string protocols;  // "" (udp,tcp) or a list of udp, tcp, mcast
    std::vector<std::string> serverRequests;  // sent 200 ms after each PLAY
    bool shared = false;
    int port = 0;  // a fixed port (only inside a private network namespace)
  };

  static std::string Script() { return std::string(LMS_SOURCE_DIR) + "/tests/peers/rtsp_server.py"; }
  // The interpreter and the server's bindings are installed.
  static bool Available() { return FindProgram(kPython) && ::access(kTypelib, R_OK) == 0; }

  explicit RTSPServer(const std::string& dir) : RTSPServer(dir, Options{}) {}
  RTSPServer(const std::string& dir, const Options& options) : dir_(dir) {
    std::vector<std::string> argv{kPython, Script(), "--port", std::to_string(options.port), "--request-log",
                                  RequestLogPath()};
    if (!options.auth.empty()) {
      argv.insert(argv.end(), {"--auth", options.auth, "--user", options.user, "--password", options.password});
    }
    if (options.sessionTimeout > 0) argv.insert(argv.end(), {"--session-timeout", std::to_string(options.sessionTimeout)});
    if (!options.protocols.empty()) argv.insert(argv.end(), {"--protocols", options.protocols});
    for (const auto& m : options.serverRequests) argv.insert(argv.end(), {"--server-request", m});
    if (options.shared) argv.push_back("--shared");
    std::string ready;
    up_ = daemon_.StartWithReadyLine(argv, dir + "/rtsp_server.log", "READY port=", &ready);
    if (up_) {
      const long port = std::strtol(ready.c_str() + 11, nullptr, 10);
      up_ = port > 0 && port < 65536;
      port_ = uint16_t(port);
    }
  }

  bool up() const { return up_; }
  // Stops the server now (by its process id), as a crash would.
  void Stop() { daemon_.Stop(); }
  uint16_t port() const { return port_; }
  std::string URL(const std::string& mount, const std::string& scheme = "rtsp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/" + mount;
  }
  std::string RequestLogPath() const { return dir_ + "/rtsp_requests.log"; }
  std::string ServerLog() const { return ReadFile(dir_ + "/rtsp_server.log"); }

  std::vector<std::string> RequestLog() const {
    std::vector<std::string> lines;
    const std::string text = ReadFile(RequestLogPath());
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }
  // Waits (bounded) until a log line contains the text.
  bool WaitForLogLine(const std::string& part, int ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      for (const auto& line : RequestLog())
        if (line.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  std::string dir_;
  bool up_ = false;
  uint16_t port_ = 0;
  Daemon daemon_;
};

}  // namespace peers
