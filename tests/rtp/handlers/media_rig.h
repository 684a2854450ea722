// Test support for the video and sound stream handlers: the library's own
// handlers opened through the host, fed by a real sample feed on a host
// time base that the host's manual clock drives, with the host's media
// control entries (picture observer, sound output) resolved from the
// loaded host. Media are made at run time by ffmpeg (tests/platform/codec/
// media_fixtures.h) and decoded by libavcodec directly as the reference.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "platform/codec/video_decoder.h"
#include "rtp/handlers/base_handler.h"
#include "tests/platform/codec/media_fixtures.h"
#include "tests/support/host_env.h"

namespace mediarig {

using mediatest::Bytes;

// The host's media control entries (the host is loaded by lmstest::Host()).
struct MediaControl {
  decltype(&LumaroHost_SetPictureObserver) SetPictureObserver = nullptr;
  decltype(&LumaroHost_SetRefuseTimedDecoding) SetRefuseTimedDecoding = nullptr;
  decltype(&LumaroHost_NewVisualContext) NewVisualContext = nullptr;
  decltype(&LumaroHost_DisposeVisualContext) DisposeVisualContext = nullptr;
  decltype(&LumaroHost_VisualContextState) VisualContextState = nullptr;
  decltype(&LumaroHost_SetSoundOutput) SetSoundOutput = nullptr;
  decltype(&LumaroHost_SetSoundHardwareFrames) SetSoundHardwareFrames = nullptr;
  decltype(&LumaroHost_SoundSettle) SoundSettle = nullptr;
  decltype(&LumaroHost_LastSoundChannelStats) LastSoundChannelStats = nullptr;
  decltype(&LumaroHost_SetSoundVersion) SetSoundVersion = nullptr;
};

inline const MediaControl& Media() {
  static const MediaControl c = [] {
    lmstest::Host();
    void* m = dlopen((lmstest::StageDir() + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    MediaControl r;
    if (m == nullptr) return r;
    auto get = [&](const char* name, auto* out) { *out = reinterpret_cast<std::decay_t<decltype(*out)>>(dlsym(m, name)); };
    get("LumaroHost_SetPictureObserver", &r.SetPictureObserver);
    get("LumaroHost_SetRefuseTimedDecoding", &r.SetRefuseTimedDecoding);
    get("LumaroHost_NewVisualContext", &r.NewVisualContext);
    get("LumaroHost_DisposeVisualContext", &r.DisposeVisualContext);
    get("LumaroHost_VisualContextState", &r.VisualContextState);
    get("LumaroHost_SetSoundOutput", &r.SetSoundOutput);
    get("LumaroHost_SetSoundHardwareFrames", &r.SetSoundHardwareFrames);
    get("LumaroHost_SoundSettle", &r.SoundSettle);
    get("LumaroHost_LastSoundChannelStats", &r.LastSoundChannelStats);
    get("LumaroHost_SetSoundVersion", &r.SetSoundVersion);
    return r;
  }();
  return c;
}

inline void LoadLibrary() {
  int16_t result = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
}

inline uint32_t PoolInUse() {
  uint32_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->inUse.load();
  return n;
}

inline Handle HandleWith(const Bytes& b) {
  Handle h = HostAllocateHandle(b.size());
  if (h != nullptr && !b.empty()) std::memcpy(*h, b.data(), b.size());
  return h;
}

// An image description (86 bytes in host order) and its extensions.
inline Handle ImageDescription(FourCC type, int width, int height,
                               const std::vector<std::pair<FourCC, Bytes>>& extensions = {}) {
  Handle h = HostAllocateClearedHandle(sizeof(HostImageDescription));
  auto* d = reinterpret_cast<HostImageDescription*>(*h);
  d->idSize = kImageDescriptionFixedSize;
  d->cType = type;
  d->version = 1;
  d->revisionLevel = 1;
  d->width = int16_t(width);
  d->height = int16_t(height);
  d->hRes = d->vRes = 72 * kFixed1;
  d->frameCount = 1;
  d->depth = 24;
  d->clutID = -1;
  for (const auto& [t, bytes] : extensions) {
    Handle e = HandleWith(bytes);
    EXPECT_EQ(HostAddImageDescriptionExtension(reinterpret_cast<HostImageDescriptionHandle>(h), e, t), kErrNone);
    HostFreeHandle(e);
  }
  return h;
}

// An offscreen 32-bit port.
class Port {
 public:
  Port(int w, int h) {
    const HostRect b{0, 0, int16_t(h), int16_t(w)};
    EXPECT_EQ(HostNewImageOffscreen(&world_, 32, &b, nullptr, nullptr, 0), kErrNone);
  }
  ~Port() { HostFreeOffscreen(world_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  HostGWorld get() const { return world_; }
  Bytes Pixels() const {
    const HostPixMap& m = **HostGetOffscreenPixMap(world_);
    const int w = m.bounds.right - m.bounds.left, h = m.bounds.bottom - m.bounds.top;
    Bytes out;
    for (int y = 0; y < h; ++y) {
      const auto* p = reinterpret_cast<const uint8_t*>(m.baseAddr) + size_t(y) * m.rowBytes;
      out.insert(out.end(), p, p + size_t(w) * 4);
    }
    return out;
  }
  void SetBackground(HostRGBColor c) {
    HostPort port = nullptr;
    HostDevice device = nullptr;
    HostGetGWorld(&port, &device);
    HostSetGWorld(world_, nullptr);
    HostSetBackColor(&c);
    HostSetGWorld(port, device);
  }
  void Fill(HostRGBColor c) {
    HostPort port = nullptr;
    HostDevice device = nullptr;
    HostGetGWorld(&port, &device);
    HostSetGWorld(world_, nullptr);
    HostSetForeColor(&c);
    const HostRect r = (**HostGetOffscreenPixMap(world_)).bounds;
    HostPaintRect(&r);
    HostSetGWorld(port, device);
  }

 private:
  HostGWorld world_ = nullptr;
};

// A handler of the library ('shlr', type), initialised, on a time base
// of its own in presentation scale 600, fed by a sample feed.
class HandlerRig {
 public:
  // beforeOpen runs once the host is up, before the handler is opened
  // (for host settings a handler reads when it opens).
  HandlerRig(FourCC type, uint32_t streamScale, const std::function<void()>& beforeOpen = {})
      : streamScale_(streamScale) {
    LoadLibrary();
    lmstest::Host().SetManualClock(true, 1'000'000'000);
    if (beforeOpen) beforeOpen();
    baseline_ = PoolInUse();
    EXPECT_EQ(HostOpenDefaultComponent(kStreamHandlerType, type, &handler), 0);
    timeBase = HostTimeBaseCreate();
    HostTimeBaseSetTimeValue(timeBase, 0, 600);
    HostTimeBaseSetRate(timeBase, kFixed1);
    SampleFeed_Init(&feed);
    feed.handler = handler;
  }
  virtual ~HandlerRig() {
    SampleFeed_FlushAll(&feed);
    if (handler) HostCloseComponent(handler);
    HostTimeBaseDispose(timeBase);
    lmstest::Host().SetManualClock(false, 0);
  }
  void Start(const SHNotificationRecord* note = nullptr) {
    EXPECT_EQ(StreamHandlerInitialize(handler, note), 0);
    EXPECT_EQ(StreamHandlerSetEnable(handler, 1), 0);
    const SHTimeInfo info{timeBase, 600, streamScale_};
    EXPECT_EQ(StreamHandlerSetTimeInfo(handler, &info), 0);
  }
  void Play() {
    EXPECT_EQ(StreamHandlerSetRate(handler, kFixed1), 0);
    EXPECT_EQ(StreamHandlerSetPlayMode(handler, kSHPlayPlaying, nullptr), 0);
  }
  int32_t Describe(Handle description) {
    const int32_t err = SampleFeed_SetDescription(&feed, description);
    HostFreeHandle(description);
    return err;
  }
  int32_t Submit(int64_t time, uint32_t flags, const Bytes& data, const SampleExtra* extra = nullptr,
                 const SampleAudioInfo* audio = nullptr) {
    SampleRecord* r = SampleRecord_New(&feed, uint32_t(data.size()), nullptr);
    if (r == nullptr) return kErrMemFull;
    if (!data.empty()) std::memcpy(r->data, data.data(), data.size());
    if (data.empty()) r->data = nullptr;
    r->time = time;
    r->flags = flags;
    if (audio) {
      r->version = 1;
      r->audioInfo = *audio;
    }
    const int32_t result = SampleFeed_Submit(&feed, r, extra);
    if (result != 0 && result != kErrStreamHandlerBusy) SampleRecord_Release(r);
    return result;
  }
  int32_t SubmitLost(int64_t time) { return Submit(time, kSampleLostChunk, {}); }
  // The time base's time in the stream's scale.
  int64_t Now() const {
    HostTimeRecord t{};
    HostTimeBaseGetTime(timeBase, HostTimeScale(streamScale_), &t);
    return t.value;
  }
  int64_t NowPresentation() const {
    HostTimeRecord t{};
    HostTimeBaseGetTime(timeBase, 600, &t);
    return t.value;
  }
  uint32_t Idle(uint32_t flags = 0, ComponentResult* result = nullptr) {
    const int64_t t = NowPresentation();
    uint32_t out = 0;
    const ComponentResult r = StreamHandlerIdle(handler, &t, flags, &out);
    if (result) *result = r;
    return out;
  }
  // Moves the clock on and lets the host show what became due.
  void Advance(uint64_t micros) {
    lmstest::Host().AdvanceClock(micros);
    HostTimeBaseTask();
  }
  uint32_t baseline() const { return baseline_; }

  lmstest::HostEnvironment env;  // first member: a stand-in root before anything else
  ComponentInstance handler = 0;
  HostTimeBase timeBase = nullptr;
  SampleFeed feed{};

 protected:
  uint32_t streamScale_;
  uint32_t baseline_ = 0;
};

}  // namespace mediarig
