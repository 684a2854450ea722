// Real RTP senders for the receive-path tests: a program (GStreamer's
// gst-launch-1.0, ffmpeg) run to completion as a child in its own process
// group, sending to a UDP socket the test owns on 127.0.0.1, which
// records every datagram in arrival order. The sender writes what it sent
// (the encoder's output) to a reference file beside the stream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/support/loopback.h"

namespace peers {

// Runs argv to its end (bounded by timeoutMs; then the whole process group
// is killed by its id). True when it exited with status 0.
inline bool RunToCompletion(const std::vector<std::string>& argv, const std::string& logPath, int timeoutMs) {
  const pid_t pid = SpawnPeer(argv, logPath);
  if (pid < 0) return false;
  ::setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A UDP socket on 127.0.0.1 (a free port) that records what arrives.
class UdpCapture {
 public:
  UdpCapture() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = lmstest::LoopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = lmstest::BoundPort(fd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpCapture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The datagrams so far, after the socket stayed quiet for quietMs.
  std::vector<std::vector<uint8_t>> Take(int quietMs = 200) {
    for (;;) {
      const size_t before = Count();
      std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
      if (Count() == before) break;
    }
    std::lock_guard<std::mutex> lock(m_);
    return datagrams_;
  }

 private:
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return datagrams_.size();
  }
  void Run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(m_);
      datagrams_.emplace_back(buffer.begin(), buffer.begin() + n);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> datagrams_;
};

inline bool ProgramExists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace peers
