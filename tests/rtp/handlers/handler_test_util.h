// Test support for the stream handlers: a recording handler derived from
// the base stream handler (it opens 'shlr'/'gnrc', makes itself the target
// and overrides the hooks), registered by the tests in front of the
// library's handlers, and a rig that feeds it through a real sample feed
// on a host time base driven by the host's manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/memory.h"
#include "core/sample_feed.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/base_handler.h"
#include "tests/support/host_env.h"

namespace handlertest {

// A sample as it reached QueueSample.
struct Chunk {
  int64_t time;
  uint32_t flags;
  std::string bytes;
  std::string description;  // the bytes of its description
  uint32_t descriptionID;
  SampleTiming timing;
  bool hasExtra;
  SampleExtra extra;
  uint32_t recordVersion = 0;
  SampleAudioInfo audioInfo{};
};

struct Draw {
  int64_t time;  // -1 without a sample
  uint32_t drawFlags;
  uint32_t sampleFlags;
  std::string bytes;
};

// What the recording handler saw, and how it answers.
struct Recording {
  std::vector<Chunk> chunks;
  std::vector<Draw> draws;
  std::vector<int64_t> arrived;  // media times given to SampleArrived
  int idles = 0;
  std::vector<std::string> graphics;  // "matrix", "port", "dims" calls in order
  std::deque<int32_t> queueAnswers;   // QueueSample answers before the base is asked (0: ask it)
  std::deque<int32_t> arrivedAnswers; // SampleArrived answers (0 when empty)
  uint32_t newBufferSize = 0;         // SampleArrived asks the base for a buffer of this size
  bool deferRecycle = false;          // DrawSample gives samples back deferred
  bool keepDrawn = false;             // DrawSample keeps the samples (the test gives them back)
  std::vector<std::pair<SHSample*, void*>> kept;
  uint8_t eyes = 0;
  uint32_t idleOut = 0;
  ComponentInstance base = 0;         // the base instance of the last handler opened
};
inline Recording& R() {
  static Recording r;
  return r;
}

struct RecRecord {
  ComponentRecordHeader h;
};

inline ComponentResult Rec_Open(RecRecord*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenDerivedRecord(self, kStreamHandlerType, sizeof(RecRecord), &storage);
  if (storage) R().base = static_cast<RecRecord*>(storage)->h.delegate;
  return err;
}
inline ComponentResult Rec_Close(RecRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
inline ComponentResult Rec_Target(RecRecord* r, ComponentInstance t) { return Target_StoreAndForward(&r->h, t); }
inline ComponentResult Rec_Queue(RecRecord* r, SampleRecord* s, uint32_t* out) {
  if (!R().queueAnswers.empty()) {
    const int32_t a = R().queueAnswers.front();
    R().queueAnswers.pop_front();
    if (a != 0) return a;
  }
  Chunk c{s->time, s->flags, {}, {}, 0, {}, (s->extraFlags & 1) != 0, s->extraBlock, s->version, s->audioInfo};
  if (s->data && s->size) c.bytes.assign(reinterpret_cast<const char*>(s->data), s->size);
  if (s->description) {
    c.descriptionID = s->description->id;
    if (Handle h = s->description->description) c.description.assign(*h, HostHandleSize(h));
  }
  if (s->timing) c.timing = *s->timing;
  R().chunks.push_back(c);
  return StreamHandlerQueueSample(r->h.delegate, s, out);
}
inline ComponentResult Rec_Draw(RecRecord* r, SHSample* s, void* buffer, uint32_t flags) {
  Draw d{s ? s->mediaTime : -1, flags, s ? s->flags : 0, {}};
  if (s && s->data) d.bytes.assign(reinterpret_cast<const char*>(s->data), s->size);
  R().draws.push_back(d);
  if (s) {
    if (R().keepDrawn) {
      R().kept.emplace_back(s, buffer);
    } else {
      SHBaseRecycleSample(r->h.delegate, s, buffer, R().deferRecycle ? 1 : 0);
    }
  }
  return 0;
}
inline ComponentResult Rec_Arrived(RecRecord* r, SHSample* s, void** buffer, uintptr_t) {
  R().arrived.push_back(s->mediaTime);
  int32_t a = 0;
  if (!R().arrivedAnswers.empty()) {
    a = R().arrivedAnswers.front();
    R().arrivedAnswers.pop_front();
  }
  if (a == 0 && R().newBufferSize) return SHBaseNewBuffer(r->h.delegate, R().newBufferSize, buffer);
  return a;
}
inline ComponentResult Rec_Idle(RecRecord*, const int64_t*, uint32_t, uint32_t* out) {
  ++R().idles;
  *out = R().idleOut;
  return 0;
}
inline ComponentResult Rec_Matrix(RecRecord*, const HostMatrix*) {
  R().graphics.push_back("matrix");
  return 0;
}
inline ComponentResult Rec_Port(RecRecord*, HostPort, HostDevice) {
  R().graphics.push_back("port");
  return 0;
}
inline ComponentResult Rec_Dims(RecRecord*, Fixed, Fixed) {
  R().graphics.push_back("dims");
  return 0;
}
inline ComponentResult Rec_HasMedia(RecRecord*, uint32_t c, uint8_t* answer) {
  *answer = c == FCC("eyes") ? R().eyes : 0;
  return 0;
}

constexpr auto kRecRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Rec_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Rec_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Rec_Target, 0x3F0)},
      SelectorRow{kSHHasMediaCharacteristicSelect, LMS_ROUTINE(Rec_HasMedia, 0xFF0)},
      SelectorRow{kSHQueueSampleSelect, LMS_ROUTINE(Rec_Queue, 0xFF0)},
      SelectorRow{kSHDrawSampleSelect, LMS_ROUTINE(Rec_Draw, 0x3FF0)},
      SelectorRow{kSHSampleArrivedSelect, LMS_ROUTINE(Rec_Arrived, 0x3FF0)},
      SelectorRow{kSHMatrixChangedSelect, LMS_ROUTINE(Rec_Matrix, 0x3F0)},
      SelectorRow{kSHPortChangedSelect, LMS_ROUTINE(Rec_Port, 0xFF0)},
      SelectorRow{kSHDimensionsChangedSelect, LMS_ROUTINE(Rec_Dims, 0xFF0)},
      SelectorRow{kSHHandlerIdleSelect, LMS_ROUTINE(Rec_Idle, 0x3FF0)},
  };
};
constexpr auto kRecTable = MakeSelectorTable<6>(kRecRows);
inline ComponentResult RecDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kRecTable.view(), ComponentKind::Derived, p, s);
}

// Loads the streaming library once per process and registers the
// recording handler for the media type, in front of any library handler.
inline void RegisterRecordingHandler(FourCC mediaType) {
  int16_t result = -1;
  ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  const ComponentDescription d{kStreamHandlerType, mediaType, 0, 0, 0};
  ASSERT_NE(lmstest::Host().RegisterComponentFirst(&d, &RecDispatch, "recording handler", 1), 0u);
  R() = Recording{};
}

inline uint32_t PoolInUse() {
  uint32_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->inUse.load();
  return n;
}

// A recording handler fed by a sample feed, on a time base of its own.
class Rig {
 public:
  explicit Rig(uint32_t presentationScale = 600, uint32_t streamScale = 600, FourCC type = FCC("trec")) {
    RegisterRecordingHandler(type);
    lmstest::Host().SetManualClock(true, 1'000'000'000);
    EXPECT_EQ(HostOpenDefaultComponent(kStreamHandlerType, type, &handler), 0);
    timeBase = HostTimeBaseCreate();
    HostTimeBaseSetTimeValue(timeBase, 0, HostTimeScale(presentationScale));
    HostTimeBaseSetRate(timeBase, kFixed1);
    SetTimeInfo(presentationScale, streamScale);
    StreamHandlerSetRate(handler, kFixed1);
    StreamHandlerSetPlayMode(handler, kSHPlayPlaying, nullptr);
    SampleFeed_Init(&feed);
    feed.handler = handler;
    Handle d = HostHandleFromBytes("\0\0\0\x10tstdxxxxxx\0\1", 16);
    EXPECT_EQ(SampleFeed_SetDescription(&feed, d), 0);
    HostFreeHandle(d);
  }
  ~Rig() {
    SampleFeed_FlushAll(&feed);
    for (auto& [s, b] : R().kept) SHBaseRecycleSample(R().base, s, b, 0);
    R().kept.clear();
    HostCloseComponent(handler);
    HostTimeBaseDispose(timeBase);
    lmstest::Host().SetManualClock(false, 0);
  }
  void SetTimeInfo(uint32_t presentationScale, uint32_t streamScale) {
    const SHTimeInfo info{timeBase, presentationScale, streamScale};
    EXPECT_EQ(StreamHandlerSetTimeInfo(handler, &info), 0);
    presentation = presentationScale;
  }
  void Options(uint32_t value, uint32_t mask = 0x1F) {
    EXPECT_EQ(CallComponentSelector(handler, kSHSetOptionsSelect, value, mask), 0);
  }
  // The time base at t (presentation scale), by moving it while the
  // manual clock stands.
  void At(int64_t t) { HostTimeBaseSetTimeValue(timeBase, HostTimeValue(t), HostTimeScale(presentation)); }
  int32_t Submit(int64_t time, uint32_t flags = 0, const std::string& bytes = "x", const SampleExtra* extra = nullptr) {
    SampleRecord* r = SampleRecord_New(&feed, uint32_t(bytes.size()), nullptr);
    if (r == nullptr) return kErrMemFull;
    if (!bytes.empty()) std::memcpy(r->data, bytes.data(), bytes.size());
    r->time = time;
    r->flags = flags;
    const int32_t result = SampleFeed_Submit(&feed, r, extra);
    if (result != 0 && result != kErrStreamHandlerBusy) SampleRecord_Release(r);
    return result;
  }
  // A lost-chunk record (no data).
  int32_t SubmitLost(int64_t time) {
    SampleRecord* r = SampleRecord_New(&feed, 0, nullptr);
    r->time = time;
    r->flags = kSampleLostChunk;
    r->data = nullptr;
    const int32_t result = SampleFeed_Submit(&feed, r, nullptr);
    if (result != 0 && result != kErrStreamHandlerBusy) SampleRecord_Release(r);
    return result;
  }
  uint32_t Idle(int64_t t, uint32_t flags = 0, ComponentResult* result = nullptr) {
    uint32_t out = 0;
    const ComponentResult r = StreamHandlerIdle(handler, &t, flags, &out);
    if (result) *result = r;
    return out;
  }
  uint32_t Info(uint32_t key) {
    uint32_t v = 0;
    EXPECT_EQ(StreamHandlerGetInfo(handler, key, &v), 0);
    return v;
  }

  lmstest::HostEnvironment env;  // first member: a stand-in root before anything else
  ComponentInstance handler = 0;
  HostTimeBase timeBase = nullptr;
  SampleFeed feed{};
  uint32_t presentation = 600;
};

}  // namespace handlertest
