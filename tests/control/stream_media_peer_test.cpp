// The streaming media handler over a real presentation: a movie opened
// from an rtsp:// URL of the GStreamer RTSP server (video and sound),
// played through the host's player, then asked what the presentation
// gives: its streams, their characteristics and frame rate, the
// statistics dictionary, and the streams as objects.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "control/stream_media_info.h"
#include "core/component_frame.h"
#include "platform/host/host_control.h"
#include "platform/win32/win32.h"
#include "tests/peers/rtsp_peer.h"
#include "tests/support/host_env.h"

namespace {

// Finds a host function by name in the host library already loaded in this process. RTLD_NOLOAD
// makes dlopen answer null instead of loading a second copy, and dlclose drops only the reference
// this call took, so the pointer stays good while the library remains loaded.
template <class F>
F HostEntry(const char* name) {
  void* lib = dlopen((lmstest::StageDir() + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
  F f = lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  if (lib != nullptr) dlclose(lib);
  return f;
}
// Takes the pointer type from the declaration in scope and the symbol name from the same token, so
// the two cannot drift apart. The function needs an unmangled name for dlsym to find it.
#define HOST(fn) HostEntry<decltype(&fn)>(#fn)

LMSErr TakeStatus(const char*, uint32_t, void*) { return 0; }

// The test body opens the movie, the player and the handler in that order and leaves them in the
// fields. TearDown undoes whatever was reached, which is why it checks each pointer first.
class StreamMediaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, with the player and the movie
    // null.
    if (!peers::RTSPServer::Available()) GTEST_SKIP() << "the GStreamer RTSP server bindings are not installed";
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  }
  void TearDown() override {
    // The stop needs message and step passes to work through, so the loop runs for a full 300 ms
    // (its condition is never true) before the player goes. The movie outlives the player made
    // over it.
    if (player_ != nullptr) {
      HOST(LumaroHost_PlayerStop)(player_);
      Run([] { return false; }, std::chrono::milliseconds(300));
      HOST(LumaroHost_DisposePlayer)(player_);
    }
    if (movie_ != nullptr) HostMovieDispose(movie_);
  }
  // Pumps messages and steps the player until the condition holds, and answers false at the time
  // limit. The condition is asked after each step, so it sees the state that step left.
  template <class Pred>
  bool Run(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      MSG msg;
      // The bound of 4096 lets a queue that keeps refilling still reach the player step and the
      // time check.
      for (int i = 0; i < 4096 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&msg);
      HOST(LumaroHost_PlayerStep)(player_, nullptr);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Arguments are deduced by value, so callers spell out exact types: a bare nullptr would arrive
  // as nullptr_t, not as a pointer.
  template <class... A>
  ComponentResult Call(int16_t selector, A... args) {
    return CallComponentSelector(handler_, selector, args...);
  }

  lmstest::HostEnvironment env_;
  lmstest::TempDir dir_;
  HostMovie movie_ = nullptr;
  LumaroPlayer* player_ = nullptr;
  ComponentInstance handler_ = 0;
};

TEST_F(StreamMediaPeer, ARealPresentationAnswersForItsStreams) {
  peers::RTSPServer server(dir_.path());
  ASSERT_TRUE(server.up()) << server.ServerLog();
  ASSERT_EQ(HOST(LumaroHost_OpenMovieURL)(server.URL("av").c_str(), &movie_), 0);
  LumaroPlayerEvents events{&TakeStatus, nullptr, nullptr};
  ASSERT_EQ(HOST(LumaroHost_NewPlayer)(movie_, kMHHintFollowDisplaySize, &events, &player_), 0);
  handler_ = HOST(LumaroHost_PlayerHandler)(player_);
  ASSERT_NE(handler_, 0u);
  ASSERT_EQ(HOST(LumaroHost_PlayerStart)(player_, 0, 0x10000), 0);

  // Playing for two seconds of movie time.
  LumaroPlayerState st{};
  // Movie time counts 600 units a second, so 1200 is two seconds. Either error also ends the wait,
  // so that the checks below show the code instead of a timeout.
  ASSERT_TRUE(Run(
      [&] {
        HOST(LumaroHost_PlayerGetState)(player_, &st);
        return (st.started && HOST(LumaroHost_PlayerMovieTime)(player_) >= 1200) || st.lastError != 0 ||
               st.completionError != 0;
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(st.lastError, 0);
  ASSERT_EQ(st.completionError, 0);

  uint32_t streams = 0, snum = 0;
  ASSERT_EQ(Call(kMHGetInfoSelect, FCC("nstr"), &streams), 0);
  EXPECT_EQ(streams, 2u) << "video and sound";
  ASSERT_EQ(Call(kComponentGetPropertySelect, FCC("strm"), FCC("snum"), 4u, &snum, static_cast<uint32_t*>(nullptr)), 0);
  EXPECT_EQ(snum, streams);

  uint8_t eyes = 0, ears = 0;
  EXPECT_EQ(Call(kMHHasCharacteristicSelect, FCC("eyes"), &eyes), 0);
  EXPECT_EQ(Call(kMHHasCharacteristicSelect, FCC("ears"), &ears), 0);
  EXPECT_EQ(eyes, 1);
  EXPECT_EQ(ears, 1);
  // The frame rate of the video stream (the server sends 15 frames a second).
  const Fixed fps = Fixed(Call(kMHGetFrameRateSelect));
  EXPECT_GT(fps, 0);
  EXPECT_LE(fps, 16 << 16);

  // The statistics as a dictionary with an entry per statistic.
  PNDictionaryRef stats = nullptr;
  ASSERT_EQ(Call(kComponentGetPropertySelect, FCC("strm"), FCC("stat"), uint32_t(sizeof stats), &stats,
                 static_cast<uint32_t*>(nullptr)),
            0);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(HostPNDictionaryGetCount(stats), 2) << "one entry per stream";
  // The inner dictionaries are used only before the outer one is released, and are not released
  // themselves.
  for (const char* name : {"Stream 1", "Stream 2"}) {
    const auto* stream = static_cast<PNDictionaryRef>(HostPNDictionaryGetValue(stats, HostPNMakeConstantString(name)));
    ASSERT_NE(stream, nullptr) << name;
    EXPECT_GT(HostPNDictionaryGetCount(stream), 10) << name;
  }
  HostPNRelease(stats);

  // Each stream is an object of its own, named by a token of its own.
  auto token = [&](uint32_t index) {
    HostMessage m = HOST(LumaroHost_NewMessage)(FCC("kids"), FCC("indx"));
    const FourCC cls = FCC("strm"), modifier = FCC("any ");
    HOST(LumaroHost_SetMessageParameter)(m, FCC("clas"), FCC("code"), &cls, 4);
    HOST(LumaroHost_SetMessageParameter)(m, FCC("modi"), FCC("code"), &modifier, 4);
    HOST(LumaroHost_SetMessageParameter)(m, FCC("valu"), FCC("ui32"), &index, 4);
    uintptr_t t = 0;
    EXPECT_EQ(Call(kComponentObjectRequestSelect, m, uintptr_t(0)), 0) << index;
    EXPECT_EQ(HOST(LumaroHost_MessageReply)(m, FCC("rslt"), nullptr, &t, int32_t(sizeof t)), int32_t(sizeof t));
    HOST(LumaroHost_DisposeMessage)(m);
    return t;
  };
  const uintptr_t first = token(1), second = token(2);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(token(1), first) << "a stream keeps its token";
}

}  // namespace
