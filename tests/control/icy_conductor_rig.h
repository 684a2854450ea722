// Test support: the SHOUTcast conductor opened through the host with the
// library's own base conductor, MP3 probe and stream handler, driven the
// way a host drives it (window messages, then the conductor's idle), its
// notifications recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/conductor.h"
#include "control/shoutcast_conductor.h"
#include "platform/win32/win32.h"
#include "tests/peers/icy_peer.h"
#include "tests/support/host_env.h"

namespace icyrig {

using Clock = std::chrono::steady_clock;

// Runs the conductor against a live stream in real time and records what it reports, so that tests
// can wait for a notification and ask when it came. Open hands the conductor the fixture's own
// address as refcon, and Proc uses it to append to notes_. Nothing advances by itself: RunUntil
// and RunFor call Idle over and over, which dispatches window messages and then idles the
// conductor. Call Open before these, and Preroll after Open, because they all use the component in
// c_.
struct Note {
  FourCC code;
  int32_t error;
  double at;  // seconds since the rig started
};

class IcyConductor : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    tone_ = dir_.path() + "/tone.mp3";
    if (!peers::MakeToneMP3(tone_, 1000, 30)) GTEST_SKIP() << "ffmpeg cannot make an MP3 here";
    timeBase_ = HostTimeBaseCreate();
  }
  void TearDown() override {
    // The component goes first, since Open gave it the time base that is disposed next.
    if (c_) HostCloseComponent(c_);
    if (timeBase_) HostTimeBaseDispose(timeBase_);
    lmstest::Host().SetDebugKey("icy_check_shlevels", nullptr);
  }
  static int32_t Proc(int32_t error, FourCC code, void* param, uintptr_t refcon) {
    auto* t = reinterpret_cast<IcyConductor*>(refcon);
    // The conductor is given stream id 1 through param; a request with no param is only recorded.
    if (code == kConductorNoteNewStreamRequest && param != nullptr)
      static_cast<ConductorNewStreamRequest*>(param)->streamId = 1;
    t->notes_.push_back({code, error, std::chrono::duration<double>(Clock::now() - t->start_).count()});
    return 0;
  }
  void Open(const std::string& url) {
    ASSERT_EQ(HostOpenDefaultComponent(kReceiveConductorType, kShoutCastSubtype, &c_), 0);
    url_ = "shoutcast://" + url.substr(7);
    ConductorInitParams p{};
    p.dataType = kShoutCastDataType;
    p.data = const_cast<char*>(url_.c_str());
    // The size counts the terminating NUL.
    p.dataSize = uint32_t(url_.size() + 1);
    p.flags = kConductorFlagReceive;
    p.timeBase = reinterpret_cast<ConductorTimeBase>(timeBase_);
    p.timeScale = 600;
    p.proc = &Proc;
    p.refcon = reinterpret_cast<uintptr_t>(this);
    ASSERT_EQ(ConductorInitialize(c_, &p), 0);
    start_ = Clock::now();
  }
  void Preroll(int64_t time) { ASSERT_EQ(ConductorPreroll(c_, 0, &time, kFixed1, 0), 0); }
  // Idles until the note arrives (true) or the time runs out.
  bool RunUntil(FourCC code, double seconds, size_t from = 0) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      // Notes recorded before the call count too. To wait for a fresh one, pass the current
      // notes_.size() as from.
      for (size_t i = from; i < notes_.size(); ++i)
        if (notes_[i].code == code) return true;
      Idle();
    }
    return false;
  }
  void RunFor(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) Idle();
  }
  // One round of what a host does: its window messages (the sockets'
  // events), then the conductor's idle.
  void Idle() {
    MSG msg;
    // The cap of 4096 messages lets the conductor idle even when messages keep arriving.
    for (int i = 0; i < 4096 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&msg);
    const int64_t t = 0;
    uint32_t out = 0;
    ConductorIdle(c_, 0, &t, 0, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pointer leads into notes_, so the next recorded note may invalidate it; don't hold it
  // across Idle.
  const Note* Find(FourCC code, size_t from = 0) const {
    for (size_t i = from; i < notes_.size(); ++i)
      if (notes_[i].code == code) return &notes_[i];
    return nullptr;
  }
  ShoutCastPauseCounts Pauses() {
    ShoutCastPauseCounts p{};
    EXPECT_EQ(ConductorGetInfo(c_, 0, kShoutCastInfoPauses, &p), 0);
    return p;
  }
  static int GETs(const peers::IcyServer& s) {
    const std::string log = s.Requests();
    int n = 0;
    for (size_t at = log.find("GET "); at != std::string::npos; at = log.find("GET ", at + 1)) ++n;
    return n;
  }

  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  std::string tone_, url_;
  HostTimeBase timeBase_ = nullptr;
  ComponentInstance c_ = 0;
  std::vector<Note> notes_;
  Clock::time_point start_ = Clock::now();
};

}  // namespace icyrig
