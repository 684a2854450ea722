// Real peers for the network tests, all on 127.0.0.1: a scripted HTTP/1.0
// server and a scripted SOCKS5 server inside the test process, TCP and UDP
// echo servers, and Debian's tinyproxy and danted started as child
// processes with configs written to a temporary folder.
//
// Daemons run in their own process group, are waited for with a bounded
// loop and stopped (TERM, then KILL) by the recorded process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace peers {

inline sockaddr_in Loopback(uint16_t port) { return lmstest::LoopbackAddress(port); }
using lmstest::BoundPort;

// A loopback socket bound to port 0 (listening for TCP).
inline int BindLoopback(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

// A port that was free a moment ago (for daemons that take a port number).
inline uint16_t FreePort() {
  int fd = BindLoopback(SOCK_STREAM);
  uint16_t port = BoundPort(fd);
  ::close(fd);
  return port;
}

inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// One gate a server thread waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    ++opened_;
    cv_.notify_all();
  }
  // Waits for the n-th opening (bounded); false on time-out or stop.
  bool Wait(int n, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return opened_ >= n || stop; }) && !stop;
  }
  void Wake() { cv_.notify_all(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int opened_ = 0;
};

// A scripted server: accepts connections one after another on a loopback
// port and runs the script on each in its own thread. The script gets the
// connected descriptor; requests it reads are kept for the test.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, ScriptedServer& self)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_ = BindLoopback(SOCK_STREAM);
    port_ = BoundPort(listen_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    gate_.Wake();
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  Gate& gate() { return gate_; }
  const std::atomic<bool>& stopping() const { return stop_; }

  // Reads one HTTP request head (and its Content-Length body); "" when the
  // peer closed or nothing came within the bound.
  std::string ReadRequest(int fd) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(fd, &got)) return got;
    }
    size_t headEnd = got.find("\r\n\r\n") + 4;
    size_t want = headEnd;
    auto at = got.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) want += std::stoul(got.substr(at + 16));
    while (got.size() < want && ReadSome(fd, &got)) {
    }
    Record(got);
    return got;
  }
  // Reads exactly n bytes (fewer when the peer closes).
  std::string ReadExactly(int fd, size_t n) {
    std::string got;
    while (got.size() < n && ReadSome(fd, &got, n - got.size())) {
    }
    return got;
  }
  void Record(const std::string& request) {
    std::lock_guard<std::mutex> l(m_);
    requests_.push_back(request);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  bool ReadSome(int fd, std::string* out, size_t max = 65536) {
    if (!WaitReadable(fd, 10000)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) return false;
    out->append(buf, size_t(n));
    return true;
  }
  void Run() {
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      script_(fd, *this);
      ::close(fd);
    }
  }
  Script script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  Gate gate_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// Echoes every TCP byte back, one connection at a time.
class TCPEcho {
 public:
  TCPEcho()
      : server_([](int fd, ScriptedServer&) {
          char buf[4096];
          while (WaitReadable(fd, 10000)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !SendAll(fd, std::string(buf, size_t(n)))) return;
          }
        }) {}
  uint16_t port() const { return server_.port(); }

 private:
  ScriptedServer server_;
};

// Echoes every datagram to its sender and keeps what it saw.
class UDPEcho {
 public:
  UDPEcho() {
    fd_ = BindLoopback(SOCK_DGRAM);
    port_ = BoundPort(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!WaitReadable(fd_, 50)) continue;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard<std::mutex> l(m_);
          seen_.emplace_back(buf, size_t(n));
        }
        ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UDPEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> seen_;
};

// A UDP socket on 127.0.0.1 driven by the test itself (a relay, a
// stranger): sends to loopback ports and receives with the sender's port.
class UDPSocket {
 public:
  UDPSocket() : fd_(BindLoopback(SOCK_DGRAM)), port_(BoundPort(fd_)) {}
  ~UDPSocket() { ::close(fd_); }
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  uint16_t port() const { return port_; }
  bool SendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in to = Loopback(port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(bytes.size());
  }
  // One datagram within the time; false when none came.
  bool Receive(std::string* bytes, uint16_t* fromPort, int ms = 5000) const {
    if (!WaitReadable(fd_, ms)) return false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    bytes->assign(buf, size_t(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_;
  uint16_t port_;
};

inline bool FindProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Forks argv into a process group of its own: stdout and stderr to
// logPath, or stdout to stdoutFd (when not -1) and stderr to logPath. The
// child is ended with SIGTERM when the test process dies, so a crashed
// test leaves no peer listening. The child's pid, or -1.
inline pid_t SpawnPeer(const std::vector<std::string>& argv, const std::string& logPath, int stdoutFd = -1) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      if (stdoutFd < 0) ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// A daemon run in the foreground as a child in its own process group.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // Starts argv (stdout and stderr to logPath) and waits, bounded, until
  // a TCP connect to port succeeds. False when it never answered.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, uint16_t port) {
    pid_ = SpawnPeer(argv, logPath);
    if (pid_ < 0) return false;
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(port);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts argv (stdout and stderr to logPath) without waiting for a port:
  // for senders that run to their own end. False when it could not start.
  bool StartProgram(const std::vector<std::string>& argv, const std::string& logPath) {
    pid_ = SpawnPeer(argv, logPath);
    if (pid_ > 0) ::setpgid(pid_, pid_);
    return pid_ > 0;
  }

  // Waits (bounded) until the daemon ended by itself; true when it did.
  bool WaitExit(int timeoutMs) {
    for (int waited = 0; pid_ > 0 && waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // anything it left in its group
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ <= 0;
  }

  // Starts argv with stdout on a pipe (stderr to logPath) and waits,
  // bounded, for a stdout line that begins with readyPrefix; the line goes
  // to *readyLine. For daemons that choose their own port and name it
  // there. The pipe stays open until Stop.
  bool StartWithReadyLine(const std::vector<std::string>& argv, const std::string& logPath,
                          const std::string& readyPrefix, std::string* readyLine, int timeoutMs = 20000) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = SpawnPeer(argv, logPath, out[1]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return false;
    }
    readyPipe_ = out[0];
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (!WaitReadable(readyPipe_, 50)) continue;
      char buf[512];
      const ssize_t n = ::read(readyPipe_, buf, sizeof buf);
      if (n <= 0) break;  // exited before it was ready
      text.append(buf, size_t(n));
      for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (text.compare(start, readyPrefix.size(), readyPrefix) == 0) {
          if (readyLine) *readyLine = text.substr(start, nl - start);
          return true;
        }
      }
    }
    Stop();
    return false;
  }

  void Stop() {
    if (readyPipe_ >= 0) ::close(readyPipe_);
    readyPipe_ = -1;
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // workers left in the group
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int readyPipe_ = -1;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// tinyproxy on a free loopback port; with a user, Basic authentication is
// demanded (407 without it). The credentials are the test's own.
class Tinyproxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";
  static bool Available() { return FindProgram(kProgram); }
  Tinyproxy(const std::string& dir, const std::string& user = "", const std::string& password = "") {
    port_ = FreePort();
    const std::string conf = dir + "/tinyproxy.conf";
    std::string text = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\nDisableViaHeader Yes\nLogFile \"" + dir +
                       "/tinyproxy.log\"\nLogLevel Info\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    if (::getuid() == 0) text += "User nobody\nGroup nogroup\n";
    WriteFile(conf, text);
    ::chmod(dir.c_str(), 0777);
    up_ = daemon_.Start({kProgram, "-d", "-c", conf}, dir + "/tinyproxy.out", port_);
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

// danted (SOCKS5, no authentication) on a free loopback port, destinations
// on 127.0.0.0/8 only.
class Dante {
 public:
  static constexpr const char* kProgram = "/usr/sbin/danted";
  static bool Available() { return FindProgram(kProgram); }
  explicit Dante(const std::string& dir) {
    port_ = FreePort();
    const std::string conf = dir + "/danted.conf";
    std::string text = "logoutput: " + dir + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
    if (::getuid() == 0) text += "user.privileged: root\nuser.unprivileged: nobody\n";
    text +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpreply }\n";
    WriteFile(conf, text);
    ::chmod(dir.c_str(), 0777);
    up_ = daemon_.Start({kProgram, "-f", conf}, dir + "/danted.out", port_);
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

}  // namespace peers
