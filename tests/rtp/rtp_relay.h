// A UDP relay on 127.0.0.1 between a real sender and the component under
// test: it drops, duplicates and reorders RTP packets by a script of
// offsets from the first sequence number it saw, and keeps what it took.
#pragma once

#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/rtp/rtp_test_components.h"

namespace rtptest {

class Relay {
 public:
  struct Script {
    std::set<int> drop, duplicate, holdForNext;
    std::set<int> dropMarkers;  // the n-th packets with the marker bit (from 0)
  };
  Relay(uint16_t to, Script script) : to_(to), script_(std::move(script)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return in_.port; }
  // What the relay saw, by sequence number: the payload (the sender's
  // stream, whole) and what it let through.
  std::map<int, std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::set<int> dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  // Every datagram the relay took, whole, by offset.
  std::map<int, std::string> datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }

 private:
  void Run() {
    std::string held;
    std::string d;
    while (!stop_) {
      pollfd p{in_.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (!in_.Receive(&d, 10) || d.size() < 12) continue;
      const uint16_t seq = uint16_t(uint8_t(d[2]) << 8 | uint8_t(d[3]));
      if (first_ < 0) first_ = seq;
      const int k = uint16_t(seq - first_);
      if ((uint8_t(d[1]) & 0x80) && script_.dropMarkers.count(markers_++)) script_.drop.insert(k);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_[k] = d.substr(12);
        datagrams_[k] = d;
        if (script_.drop.count(k)) dropped_.insert(k);
      }
      if (script_.drop.count(k)) continue;
      if (script_.holdForNext.count(k)) {
        held = d;
        continue;
      }
      in_.SendTo(to_, d);
      if (!held.empty()) {
        in_.SendTo(to_, held);
        held.clear();
      }
      if (script_.duplicate.count(k)) in_.SendTo(to_, d);
    }
  }
  Socket in_;
  uint16_t to_;
  Script script_;
  int first_ = -1;
  int markers_ = 0;
  std::mutex mutex_;
  std::map<int, std::string> seen_;
  std::map<int, std::string> datagrams_;
  std::set<int> dropped_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rtptest
