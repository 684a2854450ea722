// The tween stream handler on the host's manual clock: tween samples fed
// through a real sample feed, values recorded from the value procedure.
// The classic cases (two tweens of different durations, a tween without
// a duration that lasts ten seconds or to the stream's end, a 16-bit tween
// at its midpoint), every value type with its byte order, hostile
// containers, and the host tween component path with a recording
// component.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/sample_feed.h"
#include "rtp/handlers/base_handler.h"
#include "rtp/handlers/tween_handler.h"
#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes BE16s(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(uint8_t(uint16_t(v) >> 8));
    out.push_back(uint8_t(uint16_t(v)));
  }
  return out;
}
Bytes BE32s(std::initializer_list<int64_t> values) {
  Bytes out;
  for (int64_t v : values) {
    const Bytes b = BE32(uint32_t(v));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

struct Tween {
  uint32_t id = 1;
  int type = -1;  // -1: no 'twnt'
  Bytes data;
  bool hasData = true;
  int64_t start = -1;     // -1: no 'twst'
  int64_t duration = -1;  // -1: no 'twdu'
};

// A tween container as the host's atom routines write it.
std::string Container(const std::vector<Tween>& tweens) {
  HostAtomContainer c = nullptr;
  EXPECT_EQ(HostNewAtomContainer(&c), kErrNone);
  for (const Tween& t : tweens) {
    HostAtom atom = 0;
    EXPECT_EQ(HostAtomInsertChild(c, kHostAtomRoot, kTweenAtom, t.id, 0, 0, nullptr, &atom), kErrNone);
    auto add = [&](FourCC type, const Bytes& bytes) {
      HostAtom child = 0;
      EXPECT_EQ(HostAtomInsertChild(c, atom, type, 1, 0, int32_t(bytes.size()), bytes.data(), &child), kErrNone);
    };
    if (t.type >= 0) add(kTweenTypeAtom, BE32(uint32_t(t.type)));
    if (t.hasData) add(kTweenDataAtom, t.data);
    if (t.start >= 0) add(kTweenStartAtom, BE32(uint32_t(t.start)));
    if (t.duration >= 0) add(kTweenDurationAtom, BE32(uint32_t(t.duration)));
  }
  std::string out(*c, HostHandleSize(c));
  HostDisposeAtomContainer(c);
  return out;
}

struct Value {
  uint32_t atomID;
  Bytes bytes;
  uintptr_t word1, word2, word3;
};
std::vector<Value>& Values() {
  static std::vector<Value> v;
  return v;
}
void RecordValue(const TweenValueRecord* r, uintptr_t) {
  ASSERT_EQ(r->kind, 1u);
  const auto* b = static_cast<const uint8_t*>(r->value);
  Values().push_back({r->atomID, Bytes(b, b + r->size), r->word1, r->word2, r->word3});
}

int16_t Host16(const Bytes& b, size_t i = 0) {
  int16_t v;
  std::memcpy(&v, b.data() + i, 2);
  return v;
}
int32_t Host32(const Bytes& b, size_t i = 0) {
  int32_t v;
  std::memcpy(&v, b.data() + i, 4);
  return v;
}

// A recording tween component for one value type: it computes a value of
// its own (the fraction itself) so that its path can be told apart.
struct ComponentLog {
  int opened = 0, initialized = 0, tweens = 0, resets = 0, closed = 0;
  bool refuseInitialize = false;
};
ComponentLog& Log() {
  static ComponentLog l;
  return l;
}
ComponentResult RecordingTween_Dispatch(ComponentParameters* p, void*) {
  const uintptr_t* a = ComponentParamSlots(p);
  switch (p->what) {
    case kComponentOpenSelect:
      ++Log().opened;
      return 0;
    case kComponentCloseSelect:
      ++Log().closed;
      return 0;
    case kTweenInitializeSelect:
      ++Log().initialized;
      return Log().refuseInitialize ? kErrParam : 0;
    case kTweenResetSelect:
      ++Log().resets;
      return 0;
    case kTweenDoTweenSelect: {
      ++Log().tweens;
      auto* r = reinterpret_cast<TweenRecord*>(a[0]);
      const int32_t value = r->fraction;
      return r->valueRoutine(r, &value, 4, 7, 8, 9, 0, 0);
    }
    default:
      return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
  }
}

class TweenHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    lmstest::Host().SetManualClock(true, 1'000'000'000);
    Values().clear();
    Log() = ComponentLog{};
    ASSERT_EQ(HostOpenDefaultComponent(FCC("shlr"), kSHTweenSubtype, &handler_), 0);
    timeBase_ = HostTimeBaseCreate();
    HostTimeBaseSetTimeValue(timeBase_, 0, 600);
    HostTimeBaseSetRate(timeBase_, kFixed1);
    const SHTimeInfo info{timeBase_, 600, 600};
    ASSERT_EQ(StreamHandlerSetTimeInfo(handler_, &info), 0);
    StreamHandlerSetRate(handler_, kFixed1);
    StreamHandlerSetPlayMode(handler_, kSHPlayPlaying, nullptr);
    const TweenValueProcRecord proc{0, &RecordValue, 0};
    ASSERT_EQ(CallComponentSelector(handler_, kSHSetSampleHandOffProcSelect, &proc), 0);
    SampleFeed_Init(&feed_);
    feed_.handler = handler_;
    Handle d = HostHandleFromBytes("\0\0\0\x10twenxxxxxx\0\1", 16);
    ASSERT_EQ(SampleFeed_SetDescription(&feed_, d), 0);
    HostFreeHandle(d);
  }
  void TearDown() override {
    SampleFeed_FlushAll(&feed_);
    if (handler_) HostCloseComponent(handler_);
    HostTimeBaseDispose(timeBase_);
    lmstest::Host().SetManualClock(false, 0);
  }
  int32_t Submit(int64_t time, const std::string& bytes, int64_t duration = 0) {
    SampleRecord* r = SampleRecord_New(&feed_, uint32_t(bytes.size()), nullptr);
    if (r == nullptr) return kErrMemFull;
    std::memcpy(r->data, bytes.data(), bytes.size());
    r->time = time;
    const SampleExtra extra{0, kFixed1, 0, duration};
    const int32_t result = SampleFeed_Submit(&feed_, r, duration ? &extra : nullptr);
    if (result != 0) SampleRecord_Release(r);
    return result;
  }
  // Idle with the time base at t (stream scale 600).
  void IdleAt(int64_t t) {
    HostTimeBaseSetTimeValue(timeBase_, HostTimeValue(t), 600);
    uint32_t out = 0;
    EXPECT_EQ(StreamHandlerIdle(handler_, &t, 0, &out), 0);
  }
  std::map<uint32_t, Bytes> ValuesByAtom() const {
    std::map<uint32_t, Bytes> m;
    for (const auto& v : Values()) m[v.atomID] = v.bytes;
    return m;
  }
  SHBaseCounters Counters() {
    SHBaseCounters c{};
    EXPECT_EQ(StreamHandlerGetInfo(handler_, kSHInfoCounters, &c), 0);
    return c;
  }

  lmstest::HostEnvironment env_;
  ComponentInstance handler_ = 0;
  HostTimeBase timeBase_ = nullptr;
  SampleFeed feed_{};
};

TEST_F(TweenHandler, TwoTweensOfDifferentDurationsRunTheirOwnFractions) {
  // Durations 600 and 300 from media time 0 (scale 600): the record ends
  // at 600; at 150 the second is half way and the first a quarter.
  const std::string c = Container({{1, 2, BE32s({0, 1000}), true, -1, 600}, {2, 2, BE32s({0, 1000}), true, -1, 300}});
  ASSERT_EQ(Submit(0, c), 0);
  IdleAt(1);  // due at 0: taken, both at their start
  Values().clear();
  IdleAt(150);
  auto v = ValuesByAtom();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Host32(v[1]), 250);
  EXPECT_EQ(Host32(v[2]), 500);
  Values().clear();
  IdleAt(450);  // the second has ended, the first goes on
  v = ValuesByAtom();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(Host32(v[1]), 750);
  Values().clear();
  IdleAt(600);
  EXPECT_EQ(Host32(ValuesByAtom()[1]), 1000);
  IdleAt(601);  // past the record's end: disposed, its sample given back
  EXPECT_EQ(Counters().queued, 0u);
  Values().clear();
  IdleAt(700);
  EXPECT_TRUE(Values().empty());
}

TEST_F(TweenHandler, OpenEndedTweensLastTenSecondsTheNextSampleOrTheStreamsEnd) {
  const std::string open = Container({{1, 1, BE16s({0, 6000}), true, -1, -1}});
  struct Case {
    const char* name;
    bool duration;  // 'dura' given: 20 s in scale 1000
    bool second;    // a second sample due at 1200
    int64_t end;    // where the value reaches 6000
  } cases[] = {
      {"ten seconds from the take", false, false, 6000 + 10},
      {"to the next sample's due time", false, true, 1200},
      {"to the stream's end", true, false, 12000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamHandlerFlush(handler_, 0);
    Values().clear();
    if (k.duration) {
      SHDurationInfo d{0, 1000, 20000};
      ASSERT_EQ(StreamHandlerSetInfo(handler_, kSHInfoDuration, &d), 0);
    }
    ASSERT_EQ(Submit(0, open), 0);
    if (k.second) {
      ASSERT_EQ(Submit(1200, Container({{9, 1, BE16s({0, 0}), true, -1, 10}})), 0);
    }
    IdleAt(10);  // taken at 10
    Values().clear();
    IdleAt(k.end);
    ASSERT_FALSE(Values().empty());
    EXPECT_EQ(Host16(Values().front().bytes), 6000);
  }
}

TEST_F(TweenHandler, OwnInterpolationOfEveryTypeInHostOrder) {
  // The matrix's last column is 2.30 and the others 16.16; the colour's
  // components are unsigned and run downwards here.
  const Bytes matrixFrom = BE32s({0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000});
  const Bytes matrixTo = BE32s({0x30000, 0x20000, 0, 0, -0x10000, 0, 0x100000, 0, 0x40000000});
  Bytes matrix = matrixFrom;
  matrix.insert(matrix.end(), matrixTo.begin(), matrixTo.end());
  struct Case {
    const char* name;
    uint32_t type;
    Bytes data;
    std::vector<int64_t> expect;  // host-order components at 0.5
    int width;                    // bytes per component
  } cases[] = {
      {"16-bit integer", 1, BE16s({10, 20}), {15}, 2},
      {"32-bit integer across the sign", 2, BE32s({-2000000000, 2000000000}), {0}, 4},
      {"32-bit integer at the extremes", 2, BE32s({INT32_MIN, INT32_MAX}), {0}, 4},
      {"fixed point", 3, BE32s({0x10000, 0x30000}), {0x20000}, 4},
      {"point", 4, BE16s({-10, 4, 10, 8}), {0, 6}, 2},
      {"rectangle", 5, BE16s({0, 0, 100, 200, 10, 20, 110, 220}), {5, 10, 105, 210}, 2},
      {"matrix", 6, matrix, {0x20000, 0x10000, 0, 0, 0, 0, 0x80000, 0, 0x40000000}, 4},
      {"RGB colour", 8, BE16s({0xFFFF, 0x8000, 0, 0x0001, 0x8000, 0xFFFF}), {0x8000, 0x8000, 0x8000}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamHandlerFlush(handler_, 0);
    Values().clear();
    ASSERT_EQ(Submit(0, Container({{5, int(k.type), k.data, true, -1, 600}})), 0);
    IdleAt(1);
    Values().clear();
    IdleAt(300);
    ASSERT_EQ(Values().size(), 1u);
    const Value& v = Values().front();
    EXPECT_EQ(v.atomID, 5u);
    EXPECT_EQ(v.word1, 1u);
    EXPECT_EQ(v.word2, 0u);
    ASSERT_EQ(v.bytes.size(), k.expect.size() * size_t(k.width));
    for (size_t i = 0; i < k.expect.size(); ++i) {
      const int64_t got = k.width == 2 ? (k.type == 8 ? int64_t(uint16_t(Host16(v.bytes, i * 2))) : Host16(v.bytes, i * 2))
                                       : Host32(v.bytes, i * 4);
      EXPECT_EQ(got, k.expect[i]) << "component " << i;
    }
  }
}

TEST_F(TweenHandler, HostileContainersGiveNoValueAndNoFault) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a data atom one byte short", Container({{1, 2, {0, 0, 0, 1, 0, 0, 0}, true, -1, 600}})},
      {"no data atom", Container({{1, 2, {}, false, -1, 600}})},
      {"an unknown type", Container({{1, 11, BE32s({1, 2}), true, -1, 600}})},
      {"no type", Container({{1, -1, BE32s({1, 2}), true, -1, 600}})},
      {"bytes that are no container", std::string("\0\0\0\x30twen", 8) + std::string(32, 'x')},
      {"a cut container", Container({{1, 2, BE32s({1, 2}), true, -1, 600}}).substr(0, 50)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamHandlerFlush(handler_, 0);
    Values().clear();
    EXPECT_EQ(Submit(0, k.bytes), 0);
    IdleAt(1);
    IdleAt(300);
    EXPECT_TRUE(Values().empty());
  }
  // More tweens than a sample may hold: refused, nothing kept.
  std::vector<Tween> many(kTweenMaxPerSample + 1);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {uint32_t(i + 1), 1, BE16s({0, 1}), true, -1, 600};
  StreamHandlerFlush(handler_, 0);
  EXPECT_EQ(Submit(0, Container(many)), kErrStreamBadData);
  EXPECT_EQ(Counters().queued, 0u);
}

TEST_F(TweenHandler, ADurationOfZeroIsAtItsEndValue) {
  ASSERT_EQ(Submit(0, Container({{1, 1, BE16s({10, 20}), true, 100, 0}, {2, 1, BE16s({0, 1}), true, -1, 600}})), 0);
  IdleAt(1);
  Values().clear();
  IdleAt(100);  // the zero-length tween is active at its start only
  const auto v = ValuesByAtom();
  ASSERT_EQ(v.count(1), 1u);
  EXPECT_EQ(Host16(v.at(1)), 20);
}

TEST_F(TweenHandler, AHostTweenComponentComputesWhenOneOpensAndIsClosedWithItsRecord) {
  const ComponentDescription d{kTweenComponentType, 2, 0, 0, 0};
  ASSERT_NE(lmstest::Host().RegisterComponentFirst(&d, &RecordingTween_Dispatch, "recording tween", 1), 0u);
  ASSERT_EQ(Submit(0, Container({{1, 2, BE32s({0, 1000}), true, -1, 300}, {2, 1, BE16s({10, 20}), true, -1, 300}})), 0);
  IdleAt(1);
  Values().clear();
  IdleAt(150);
  // Type 2 through the component (its own value: the fraction, and its
  // words), type 1 by the handler itself.
  auto v = ValuesByAtom();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Host32(v[1]), 0x8000);
  EXPECT_EQ(Host16(v[2]), 15);
  for (const auto& x : Values())
    if (x.atomID == 1) {
      EXPECT_EQ((std::vector<uintptr_t>{x.word1, x.word2, x.word3}), (std::vector<uintptr_t>{7, 8, 9}));
    }
  EXPECT_EQ(Log().opened, 1);
  EXPECT_EQ(Log().initialized, 1);
  EXPECT_EQ(Log().tweens, 2);
  IdleAt(301);
  EXPECT_EQ(Log().resets, 1);
  EXPECT_EQ(Log().closed, 1);

  // A component that refuses to initialise is closed again and tried at
  // every evaluation, the handler's own value standing in meanwhile.
  Log() = ComponentLog{};
  Log().refuseInitialize = true;
  Values().clear();
  ASSERT_EQ(Submit(600, Container({{3, 2, BE32s({0, 1000}), true, -1, 300}})), 0);
  IdleAt(601);
  IdleAt(750);
  EXPECT_EQ(Log().opened, 2);
  EXPECT_EQ(Log().closed, 2);
  EXPECT_EQ(Host32(ValuesByAtom()[3]), 500);
}

TEST_F(TweenHandler, InformationAndDescriptions) {
  uint8_t b = 0;
  EXPECT_EQ(StreamHandlerGetInfo(handler_, kSHInfoPrefersDuration, &b), 0);
  EXPECT_EQ(b, 1);
  uint32_t rate = 0;
  EXPECT_EQ(StreamHandlerGetInfo(handler_, kSHInfoPreferredRate, &rate), 0);
  EXPECT_EQ(rate, 200u);
  SHChsdRecord chsd{FCC("twen"), 0, 0};
  EXPECT_EQ(StreamHandlerGetInfo(handler_, kSHInfoChsd, &chsd), 0);
  EXPECT_EQ(chsd.answer, 1);
  chsd = {FCC("twen"), 1, 1};
  EXPECT_EQ(StreamHandlerGetInfo(handler_, kSHInfoChsd, &chsd), 0);
  EXPECT_EQ(chsd.answer, 0);
  EXPECT_EQ(StreamHandlerGetInfo(handler_, kSHInfoChsd, nullptr), kErrParam);
  EXPECT_EQ(StreamHandlerSetInfo(handler_, kSHInfoDuration, nullptr), kErrParam);

  Handle h = HostHandleFromBytes("\0\0\0\x10twenxxxxxx\0\1", 16);
  EXPECT_EQ(CallComponentSelector(handler_, kSHDescriptionToNativeSelect, h), 0);
  uint32_t size = 0;
  std::memcpy(&size, *h, 4);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(CallComponentSelector(handler_, kSHDescriptionToBigEndianSelect, h), 0);
  EXPECT_EQ(std::string(*h, 16), std::string("\0\0\0\x10twenxxxxxx\0\1", 16));
  HostFreeHandle(h);
  EXPECT_EQ(CallComponentSelector(handler_, kSHDescriptionToNativeSelect, Handle(nullptr)), kErrParam);

  unsigned char name[256] = {0};
  int32_t number = -1;
  EXPECT_EQ(CallComponentSelector(handler_, kSHGetNameSelect, name, 0, &number), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Tween stream handler");
  EXPECT_EQ(number, 0);
}

uint32_t PoolInUse() {
  uint32_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->inUse.load();
  return n;
}

TEST_F(TweenHandler, FlushAndCloseGiveEverySampleBack) {
  const uint32_t before = PoolInUse();
  ASSERT_EQ(Submit(0, Container({{1, 1, BE16s({0, 1}), true, -1, 6000}})), 0);
  ASSERT_EQ(Submit(6000, Container({{1, 1, BE16s({0, 1}), true, -1, 6000}})), 0);
  IdleAt(1);  // the first taken, the second still in the base
  EXPECT_EQ(StreamHandlerFlush(handler_, 0), 0);
  EXPECT_EQ(Counters().queued, 0u);
  EXPECT_EQ(PoolInUse(), before);
  ASSERT_EQ(Submit(7000, Container({{1, 1, BE16s({0, 1}), true, -1, 6000}})), 0);
  IdleAt(7001);
  // Close with a taken sample: ASan tells whether anything stays.
}

}  // namespace
