// The base receive conductor: attaching handlers (call sequences by play
// state), the per-stream selector pattern, child-conductor mode, the
// notification bookkeeping, handler procedures that never outlive their
// records, and the display: layout and compositing read back from a host
// port, layers, transparency, the composite picture, clocks.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/base_rcv_conductor.h"
#include "control/base_rcv_display.h"
#include "core/media_params.h"
#include "core/offscreen_state.h"
#include "tests/control/conductor_fakes.h"

namespace {

using namespace condtest;

// Host colours carry 16 bits per channel, so 0xFFFF is full intensity. Pixel widens the port's
// 8-bit channels to the same range, which lets Same compare a read-back pixel with these exactly.
constexpr HostRGBColor kRed{0xFFFF, 0, 0};
constexpr HostRGBColor kGreen{0, 0xFFFF, 0};
constexpr HostRGBColor kBlue{0, 0, 0xFFFF};
constexpr HostRGBColor kBlack{0, 0, 0};
constexpr HostRGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};

// Matrix offsets are 16.16 fixed point: Translate(200, 0) passes 200 << 16 = 0xC80000 as the
// horizontal shift. The matrix is set to identity first because the local starts uninitialised.
HostMatrix Translate(int dx, int dy) {
  HostMatrix m;
  HostSetIdentityMatrix(&m);
  HostTranslateMatrix(&m, Fixed(dx) << 16, Fixed(dy) << 16);
  return m;
}

// The shared fixture: base_ is the conductor under test, prop_ the target it asks for stream
// properties, and client_ the receiver of its notifications. Initialize is left to the tests,
// because a port has to be placed in media_ before it.
class BaseConductor : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before the opens: it loads the library and registers the 'tstp' source and
    // the fake handler. The argument false leaves out the fake RTP component.
    LoadLibrary(false);
    ASSERT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("gnrc"), &base_), 0);
    ASSERT_EQ(HostOpenDefaultComponent(FCC("tstp"), FCC("prop"), &prop_), 0);
    // With prop_ as target, the conductor's property queries land in PropSource_Dispatch, which
    // answers them from Props().
    ASSERT_EQ(ComponentTarget(base_, prop_), 0);
    timeBase_ = HostTimeBaseCreate();
    LMSInitMediaParams(&media_);
  }
  void TearDown() override {
    // The conductor goes first, while its handlers are still open, because closing it takes its
    // notification procedures off them. The port and the time base follow only after the
    // conductors that were given them, and the library is unloaded last. A zero base_ means that
    // the test closed it itself.
    if (base_) HostCloseComponent(base_);
    if (prop_) HostCloseComponent(prop_);
    for (ComponentInstance c : others_) HostCloseComponent(c);
    for (ComponentInstance h : handlers_) HostCloseComponent(h);
    MediaParams_Dispose(&media_);
    if (port_) HostFreeOffscreen(port_);
    if (timeBase_) HostTimeBaseDispose(timeBase_);
    UnloadLibrary();
  }

  ComponentResult Initialize(ComponentInstance ci, uint32_t flags = 0x20000) {
    // The client's address travels as the refcon that Client::Proc casts back. 600 is the
    // presentation time scale, the value the attach test later finds in the handler's time record.
    // media_ is passed by pointer, so UsePort has to fill it in before this call.
    ConductorInitParams p{kConductorDataNone, nullptr, 0, 0, nullptr, flags, 0,
                          reinterpret_cast<ConductorTimeBase>(timeBase_), 600, &media_, nullptr,
                          &Client::Proc, reinterpret_cast<uintptr_t>(&client_)};
    return ConductorInitialize(ci, &p);
  }
  // A port of that size, painted black, as the presentation's.
  void UsePort(int16_t width, int16_t height, uint16_t mode = 0) {
    // HostRect runs top, left, bottom, right, so the height comes before the width.
    const HostRect r{0, 0, height, width};
    ASSERT_EQ(HostNewImageOffscreen(&port_, 32, &r, nullptr, nullptr, 0), kErrNone);
    Paint(r, kBlack);
    // The dimensions are 16.16 fixed point: a width of 300 is stored as 300 << 16.
    media_.width = Fixed(width) << 16;
    media_.height = Fixed(height) << 16;
    media_.port = port_;
    media_.graphicsMode = mode;
  }
  void Paint(const HostRect& r, const HostRGBColor& c) {
    HostPort p = nullptr;
    HostDevice d = nullptr;
    // The current port and device are saved and put back, so painting between two idles does not
    // redirect later drawing.
    HostGetGWorld(&p, &d);
    HostSetGWorld(port_, nullptr);
    HostSetForeColor(&c);
    HostPaintRect(&r);
    HostSetGWorld(p, d);
  }
  HostRGBColor Pixel(int x, int y) const {
    const HostPixMap& pm = **HostGetPortPixMap(port_);
    // A pixel is four bytes with red, green and blue at offsets 1, 2 and 3; byte 0 is skipped.
    // Rows are stepped by rowBytes, which need not equal width times 4. Multiplying by 257 repeats
    // the byte in both halves: 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pm.baseAddr) + size_t(y) * size_t(pm.rowBytes) + size_t(x) * 4;
    return HostRGBColor{uint16_t(p[1] * 257), uint16_t(p[2] * 257), uint16_t(p[3] * 257)};
  }
  static bool Same(const HostRGBColor& a, const HostRGBColor& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
  }

  void Notify(ComponentInstance ci, FourCC code, void* param, int32_t error = 0) {
    // The client's procedure and refcon go along as the next receiver, so the conductor can do its
    // own bookkeeping and still pass the note on to client_.
    ConductorNotify(ci, &Client::Proc, reinterpret_cast<uintptr_t>(&client_), error, code, param);
  }
  void NewStream(uint32_t id, ComponentInstance ci = 0) {
    ConductorStreamNote note{id};
    // An instance of 0 stands for base_; the child-mode test passes its children here instead.
    Notify(ci ? ci : base_, kConductorNoteStreamNew, &note);
  }
  void GoneStream(uint32_t id) {
    ConductorStreamNote note{id};
    Notify(base_, kConductorNoteStreamGone, &note);
  }
  void SetHandler(uint32_t id, ComponentInstance handler) {
    ConductorHandlerNote note{id, handler};
    Notify(base_, kConductorNoteStreamHandler, &note);
  }
  ComponentInstance Handler(bool eyes, bool ears = false, bool clok = false, HostRGBColor color = kRed) {
    const ComponentInstance h = OpenFakeHandler();
    handlers_.push_back(h);
    // The reference points into a std::map, so it stays valid while other handlers are opened,
    // until this one is closed.
    FakeHandler& f = H(h);
    f.eyes = eyes;
    f.ears = ears;
    f.clok = clok;
    f.color = color;
    // The scale of 1000 differs from the conductor's 600 on purpose: the attach test can then see
    // that this word was replaced while 90000 was left as it was.
    f.time = SHTimeInfo{timeBase_, 1000, 90000};
    return h;
  }
  // A visual stream of that size and place.
  ComponentInstance Visual(uint32_t id, int w, int h, int x, HostRGBColor color, int16_t layer = 0) {
    // The properties are stored before the stream is announced and its handler set, so that they
    // are in place when the conductor asks for them. 'odim' is two 4-byte Fixed values, width then
    // height, hence the 8 bytes.
    Fixed size[2] = {Fixed(w) << 16, Fixed(h) << 16};
    Props()[{id, FCC("odim")}] = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(size), reinterpret_cast<uint8_t*>(size) + 8);
    SetProp(id, FCC("omat"), Translate(x, 0));
    SetProp(id, FCC("olyr"), layer);
    const ComponentInstance handler = Handler(true, false, false, color);
    NewStream(id);
    SetHandler(id, handler);
    return handler;
  }
  uint32_t Idle(uint32_t flags = 0) {
    int64_t now = 0;
    uint32_t out = 0;
    // Stream 0 addresses the whole conductor, so one call serves all its streams.
    EXPECT_EQ(ConductorIdle(base_, 0, &now, flags, &out), 0);
    return out;
  }

  lmstest::HostEnvironment env_;
  Client client_;
  ComponentInstance base_ = 0, prop_ = 0;
  std::vector<ComponentInstance> others_, handlers_;
  HostTimeBase timeBase_ = nullptr;
  MediaParams media_{};
  HostGWorld port_ = nullptr;
};

// ---------------------------------------------------------------------------
// Attaching a handler
// ---------------------------------------------------------------------------
TEST_F(BaseConductor, AttachingAHandlerFollowsTheSequenceAndCatchesUpWithThePlayState) {
  // If the time were cut to 32 bits it would arrive as 5, and the check of playAt.time would fail.
  constexpr int64_t kLateTime = 0x100000005;  // the high word matters
  enum Chars { kNone, kEyesClok, kEars };
  struct Row {
    const char* name;
    Chars chars;
    // 0 is stopped, 1 preroll requested, 2 preroll acknowledged, 3 start requested, 4 start
    // acknowledged. The handler is attached only once the conductor has reached the row's state.
    int state;  // 0..4
    bool packetLog;
    std::vector<int16_t> calls;
    // 99 is the fake's initial playMode, so it remains when the conductor sends no play mode at
    // all.
    uint32_t playMode;  // 99: not set
  };
  // The selectors that begin the sequence in all rows; with() copies them and appends the row's
  // own tail.
  const std::vector<int16_t> head{0x8, 0xd, 0xc, 0x1b, 0x15};
  auto with = [&](std::vector<int16_t> tail) {
    std::vector<int16_t> v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // The lists are compared whole, so an extra, missing or reordered call fails the row. The packet
  // log adds a single 0x6 right after the head, and 0x10 occurs just in the rows that expect a
  // play mode.
  const std::vector<Row> rows = {
      {"plain, stopped", kNone, 0, false, with({0x5, 0x5, 0x1, 0x3, 0x5, 0xf}), 99},
      {"plain, packet log", kNone, 0, true, with({0x6, 0x5, 0x5, 0x1, 0x3, 0x5, 0xf}), 99},
      {"visual with clock, prerolling",
       kEyesClok,
       1,
       false,
       // the layout after 'stch' hands out the display matrix again
       with({0x5, 0x102, 0x104, 0x100, 0x108, 0x106, 0x5, 0x1, 0x3, 0x5, 0xe, 0x10, 0xf, 0x102, 0x104}),
       1},
      {"sound, prerolled", kEars, 2, false, with({0x5, 0x5, 0x202, 0x6, 0x6, 0x6, 0x1, 0x3, 0x5, 0x10, 0xf}), 1},
      {"plain, starting", kNone, 3, false, with({0x5, 0x5, 0x1, 0x3, 0x5, 0x10, 0xf}), 2},
      {"plain, playing", kNone, 4, false, with({0x5, 0x5, 0x1, 0x3, 0x5, 0x10, 0xf}), 2},
  };
  uint32_t id = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ComponentInstance ci = 0;
    // A new conductor per row keeps the play state of one row from leaking into the next. It goes
    // into others_, which TearDown closes.
    ASSERT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("gnrc"), &ci), 0);
    others_.push_back(ci);
    ComponentTarget(ci, prop_);
    ASSERT_EQ(Initialize(ci), 0);
    if (row.packetLog) {
      LogRef ref{kLogRefTag, nullptr, kLogKindFull, 0, 0, 0};
      ASSERT_EQ(ConductorSetInfo(ci, 0, FCC("logi"), &ref), 0);
    }
    // State 2 passes through state 1: the same preroll, followed by an acknowledgement with error
    // 0. The rate 0x8000 is one half in 16.16 and is checked below together with the time.
    if (row.state == 1 || row.state == 2) ConductorPreroll(ci, 0, &kLateTime, 0x8000, 0);
    if (row.state == 2) ConductorChildNotification(ci, 0, kConductorNotePrerolled, nullptr, 0);
    if (row.state >= 3) ConductorStart(ci, 0, 0);
    if (row.state == 4) ConductorChildNotification(ci, 0, kConductorNoteStarted, nullptr, 1);
    const ComponentInstance h = Handler(row.chars == kEyesClok, row.chars == kEars, row.chars == kEyesClok);
    // The clock is set before the handler is announced because attaching reads it. The value is an
    // opaque word that the fake only hands back.
    H(h).clock = 0x7777;
    ConductorStreamNote sn{id};
    ConductorNotify(ci, &Client::Proc, reinterpret_cast<uintptr_t>(&client_), 0, kConductorNoteStreamNew, &sn);
    ConductorHandlerNote hn{id, h};
    ConductorNotify(ci, &Client::Proc, reinterpret_cast<uintptr_t>(&client_), 0, kConductorNoteStreamHandler, &hn);
    const FakeHandler& f = H(h);
    EXPECT_EQ(f.Selectors(), row.calls);
    EXPECT_EQ(f.time.presentationScale, 600u);  // the conductor's scale replaced the scale word
    EXPECT_EQ(f.time.streamScale, 90000u);      // and only that word
    EXPECT_EQ(f.optionFlags, 0u);
    EXPECT_EQ(f.playMode, row.playMode);
    // Only the preroll rows check the time and rate; the rows in mode 2 check the mode alone.
    if (row.playMode == 1) {
      EXPECT_EQ(f.playAt.time, kLateTime);
      EXPECT_EQ(f.playAt.rate, 0x8000);
    }
    if (row.packetLog) {
      LogRef got{};
      ASSERT_EQ(f.infos.at(FCC("logi")).size(), sizeof got);
      std::memcpy(&got, f.infos.at(FCC("logi")).data(), sizeof got);
      // The conductor puts the stream's id into the log reference it hands on: the packet log row
      // is the second, so 2 is expected here.
      EXPECT_EQ(got.streamId, id);
    }
    if (row.chars == kEyesClok) {
      ASSERT_NE(client_.Last(kConductorNoteClock), nullptr);
      const auto c = client_.Last(kConductorNoteClock)->As<ConductorClockNote>();
      EXPECT_EQ(c.streamId, id);
      EXPECT_EQ(c.clock, 0x7777u);
    }
    ++id;
  }
}

// ---------------------------------------------------------------------------
// The per-stream pattern
// ---------------------------------------------------------------------------
TEST_F(BaseConductor, PerStreamSelectorsFollowOnePattern) {
  ASSERT_EQ(Initialize(base_), 0);
  // Stream 5 has a handler, stream 6 has none and stream 9 is never announced. Together with 0 for
  // the whole conductor these are the four cases tried on each selector.
  const ComponentInstance h = Handler(false);
  NewStream(5);
  SetHandler(5, h);
  NewStream(6);  // no handler yet
  HostRgnHandle rgn = HostNewRegion();
  struct Row {
    const char* name;
    std::function<ComponentResult(uint32_t)> call;
    int16_t handlerSelector;
    // Results for stream 5, stream 6 and stream 9. They differ by selector: without a handler the
    // three setters for enable, volumes and clip give -9402, SetInfo and GetPort give 0. For
    // GetPropertyInfo the fake has no case and answers that the selector is not implemented, which
    // is the value expected for stream 5.
    ComponentResult named, withoutHandler, unknown;
    ComponentResult whole = 0;  // stream 0
  };
  HostPort port = nullptr;
  HostDevice device = nullptr;
  uint8_t has = 0;
  FourCC type = 0;
  uint32_t size = 0, flags = 0;
  const std::vector<Row> rows = {
      {"SetEnable", [&](uint32_t s) { return ConductorSetEnable(base_, s, 0); }, kSHSetEnableSelect, 0, -9402, -50},
      {"SetVolumes", [&](uint32_t s) { return ConductorSetVolumes(base_, s, 0x80, 0x40); }, kSHSetVolumesSelect, 0,
       -9402, -50},
      {"SetClip", [&](uint32_t s) { return ConductorSetClip(base_, s, rgn); }, kSHSetClipSelect, 0, -9402, -50},
      {"SetInfo", [&](uint32_t s) { return ConductorSetInfo(base_, s, FCC("xtra"), nullptr); }, kSHSetInfoSelect, 0, 0,
       -50},
      {"GetPort", [&](uint32_t s) { return ConductorGetPort(base_, s, &port, &device); }, kSHGetPortSelect, 0, 0, -50},
      {"HasCharacteristic", [&](uint32_t s) { return ConductorHasCharacteristic(base_, s, FCC("eyes"), &has); },
       kSHHasCharacteristicSelect, 0, -5407, -50},
      {"GetPropertyInfo",
       [&](uint32_t s) { return ConductorGetPropertyInfo(base_, s, FCC("clas"), FCC("prop"), &type, &size, &flags); },
       kComponentGetPropertyInfoSelect, ComponentResult(0x80008002), -2195, -2195, -2195},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = H(h).Count(row.handlerSelector);
    EXPECT_EQ(row.call(0), row.whole);
    EXPECT_EQ(row.call(5), row.named);
    EXPECT_EQ(row.call(6), row.withoutHandler);
    EXPECT_EQ(row.call(9), row.unknown);
    // Stream 5 always reaches the handler.
    EXPECT_GE(H(h).Count(row.handlerSelector), before + 1);
  }
  // The SetClip lambda captured rgn by reference, so the region can be freed only after the loop.
  HostFreeRegion(rgn);

  // Stream flags are kept whatever the stream, so that later handlers get
  // them; the getter of a handled stream asks nothing and writes nothing.
  EXPECT_EQ(ConductorSetStreamFlags(base_, 9, 0x30, 0xF0), -50);
  uint32_t streamFlags = 0;
  EXPECT_EQ(ConductorGetStreamFlags(base_, 0, &streamFlags), 0);
  // The value 0x30 under the mask 0xF0 was kept although the call for stream 9 answered -50;
  // stream 0 reads it back, and the late handler below receives it.
  EXPECT_EQ(streamFlags, 0x30u);
  const ComponentInstance late = Handler(false);
  NewStream(7);
  SetHandler(7, late);
  EXPECT_EQ(H(late).optionFlags, 0x30u);
  // The odd start values show who wrote: they survive the call for handled stream 5, while the
  // call for stream 6 replaces them with -1 and 0.
  int64_t first = 11, second = 22;
  EXPECT_EQ(ConductorGetTimeRange(base_, 5, &first, &second), 0);
  EXPECT_EQ(first, 11);
  EXPECT_EQ(second, 22);
  EXPECT_EQ(ConductorGetTimeRange(base_, 6, &first, &second), 0);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, 0);
  // Stop of a stream nobody has answers 0; 'orct' before layout writes nothing.
  EXPECT_EQ(ConductorStop(base_, 42, 0), 0);
}

TEST_F(BaseConductor, BoundsInfoBeforeAnyStreamWritesNothing) {
  ASSERT_EQ(Initialize(base_), 0);
  // All four edges differ and are nonzero, so a bounds result written here would show in the two
  // edges checked.
  HostRect r{1, 2, 3, 4};
  EXPECT_EQ(ConductorGetInfo(base_, 0, FCC("orct"), &r), 0);
  EXPECT_EQ(r.top, 1);
  EXPECT_EQ(r.right, 4);
}

// ---------------------------------------------------------------------------
// Child-conductor mode
// ---------------------------------------------------------------------------
TEST_F(BaseConductor, ChildModeCountsAndIndexesStreamsAcrossChildren) {
  // The extra flag 0x2000000 puts base_ in child mode; the children below are initialised without
  // it and keep stream records of their own.
  ASSERT_EQ(Initialize(base_, 0x20000 | 0x2000000), 0);
  std::vector<ComponentInstance> kids;
  uint32_t id = 1;
  // The first child gets streams 1 and 2, the second 3, 4 and 5. The streams exist before the
  // child is added, so the parent has to find them by asking the child.
  for (int n : {2, 3}) {
    ComponentInstance ci = 0;
    ASSERT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("gnrc"), &ci), 0);
    others_.push_back(ci);
    ASSERT_EQ(Initialize(ci), 0);
    for (int i = 0; i < n; ++i) NewStream(id++, ci);
    ASSERT_EQ(ConductorAddChild(base_, ci), 0);
    kids.push_back(ci);
  }
  // A 'stnw' passing through the parent makes no record of its own.
  NewStream(99);
  uint32_t count = 0;
  EXPECT_EQ(ConductorGetStreamCount(base_, &count), 0);
  EXPECT_EQ(count, 5u);
  // Each child lists its newest stream first.
  const std::vector<uint32_t> expected = {2, 1, 5, 4, 3};
  for (uint32_t i = 1; i <= 5; ++i) {
    uint32_t s = 0;
    EXPECT_EQ(ConductorGetIndStream(base_, i, &s), 0);
    EXPECT_EQ(s, expected[i - 1]) << i;
  }
  uint32_t s = 0;
  EXPECT_EQ(ConductorGetIndStream(base_, 6, &s), -5402);
  // 12345 was never added as a child, so it is refused as a bad parameter.
  EXPECT_EQ(ConductorRemoveChild(base_, 12345), -50);
  ComponentInstance c = 0;
  EXPECT_EQ(ConductorGetIndChild(base_, 3, &c), -50);
  EXPECT_EQ(ConductorGetIndChild(base_, 2, &c), 0);
  EXPECT_EQ(c, kids[1]);

  // Getters of a child-mode conductor without children.
  ComponentInstance empty = 0;
  ASSERT_EQ(HostOpenDefaultComponent(FCC("conr"), FCC("gnrc"), &empty), 0);
  others_.push_back(empty);
  ASSERT_EQ(Initialize(empty, 0x2000000), 0);
  ComponentInstance handler = 0;
  uint32_t flags = 0, size = 0;
  FourCC type = 0;
  // Without children the answers differ by getter: index and handler lookups give -5402, the
  // property query -2195 and the stream flags -50. GetEnable succeeds and leaves the 7 untouched,
  // so a caller has to set its variable beforehand.
  EXPECT_EQ(ConductorGetIndStream(empty, 1, &s), -5402);
  EXPECT_EQ(ConductorGetStreamHandler(empty, 1, &handler), -5402);
  EXPECT_EQ(ConductorGetPropertyInfo(empty, 1, 1, 2, &type, &size, &flags), -2195);
  EXPECT_EQ(ConductorGetStreamFlags(empty, 1, &flags), -50);
  uint8_t enable = 7;
  EXPECT_EQ(ConductorGetEnable(empty, 1, &enable), 0);
  EXPECT_EQ(enable, 7);
}

// ---------------------------------------------------------------------------
// Bookkeeping
// ---------------------------------------------------------------------------
TEST_F(BaseConductor, StartAcknowledgementPlaysLateHandlersAndAFailedPrerollStops) {
  ASSERT_EQ(Initialize(base_), 0);
  const ComponentInstance a = Handler(false), b = Handler(false);
  NewStream(1);
  SetHandler(1, a);
  const int64_t t = 0;
  // Stream 0 prerolls the conductor as a whole, which changes its play state: handler b, attached
  // afterwards, gets mode 1 at once.
  ConductorPreroll(base_, 0, &t, kFixed1, 0);
  EXPECT_EQ(H(a).playMode, 1u);
  NewStream(2);
  SetHandler(2, b);
  EXPECT_EQ(H(b).playMode, 1u);
  // The start, then its acknowledgement after delivery.
  ConductorChildNotification(base_, 0, kConductorNoteStarted, nullptr, 1);
  EXPECT_EQ(H(a).playMode, 2u);
  EXPECT_EQ(H(b).playMode, 2u);

  // A failed preroll leaves the conductor stopped: a handler attached now
  // gets no play mode.
  ConductorStop(base_, 0, 0);
  ConductorPreroll(base_, 0, &t, kFixed1, 0);
  // The error -5408 marks the preroll as failed.
  ConductorChildNotification(base_, -5408, kConductorNotePrerolled, nullptr, 0);
  const ComponentInstance c = Handler(false);
  NewStream(3);
  SetHandler(3, c);
  // The calls are counted because a count of 0 shows that no play mode was sent, whatever value it
  // might have had.
  EXPECT_EQ(H(c).Count(kSHSetPlayModeSelect), 0);
  // A preroll of one stream leaves the conductor's play state alone.
  ConductorPreroll(base_, 3, &t, kFixed1, 0);
  EXPECT_EQ(H(c).playMode, 1u);
  const ComponentInstance d = Handler(false);
  NewStream(4);
  SetHandler(4, d);
  EXPECT_EQ(H(d).Count(kSHSetPlayModeSelect), 0);
  // Teardown gives every handler 'atcl'.
  EXPECT_EQ(ConductorTeardown(base_, 0), 0);
  // The fake knows no size for 'atcl' and stores it with no bytes, so the presence of the key is
  // what is checked.
  for (ComponentInstance h : {a, b, c, d}) EXPECT_EQ(H(h).infos.count(FCC("atcl")), 1u);
}

TEST_F(BaseConductor, HandlerProceduresNeverOutliveTheirRecords) {
  ASSERT_EQ(Initialize(base_), 0);
  const ComponentInstance a = Handler(false), b = Handler(false), c = Handler(false);
  NewStream(1);
  SetHandler(1, a);
  // A copy by value is needed, because the record inside the fake is overwritten when the
  // conductor removes its procedure.
  const SHNotificationRecord saved = H(a).note;
  ASSERT_NE(saved.proc, nullptr);
  // A handler change takes the procedure off the old handler.
  SetHandler(1, b);
  EXPECT_EQ(H(a).note.proc, nullptr);
  ASSERT_NE(H(b).note.proc, nullptr);
  // 'stgn' takes it off, and a late call through a kept copy reaches nothing.
  GoneStream(1);
  EXPECT_EQ(H(b).note.proc, nullptr);
  // The result only has to be nonzero: the late call must be refused, although its refcon belongs
  // to a stream that is gone.
  EXPECT_NE(saved.proc(FCC("stch"), 0, saved.refcon), 0);
  // Close takes it off too.
  NewStream(2);
  SetHandler(2, c);
  const SHNotificationRecord last = H(c).note;
  ASSERT_EQ(HostCloseComponent(base_), 0);
  // Cleared so that TearDown does not close the same instance a second time.
  base_ = 0;
  EXPECT_EQ(H(c).note.proc, nullptr);
  EXPECT_NE(last.proc(FCC("dclk"), 5, last.refcon), 0);
}

TEST_F(BaseConductor, HandlerNotificationsReachTheClient) {
  ASSERT_EQ(Initialize(base_), 0);
  const ComponentInstance a = Handler(false);
  NewStream(3);
  SetHandler(3, a);
  // Attaching causes notes of its own; they are dropped so that the counts below cover only what
  // the handler sends.
  client_.Clear();
  // 'stch' from the handler re-attaches it and tells the client.
  EXPECT_EQ(HandlerNotifies(a, FCC("stch"), 0), 0);
  ASSERT_EQ(client_.Count(kConductorNoteStreamHandler), 1);
  EXPECT_EQ(client_.Last(kConductorNoteStreamHandler)->As<ConductorHandlerNote>().handler, a);
  // 'url ' with a link is relayed as a copy; without one it is dropped.
  uintptr_t link[2] = {0x1234, 0x5678};
  EXPECT_EQ(HandlerNotifies(a, FCC("url "), reinterpret_cast<uintptr_t>(link)), 0);
  link[0] = 0;
  EXPECT_EQ(HandlerNotifies(a, FCC("url "), reinterpret_cast<uintptr_t>(link)), 0);
  ASSERT_EQ(client_.Count(kConductorNoteURL), 1);
  EXPECT_EQ(client_.Last(kConductorNoteURL)->As<ConductorURLNote>().word1, 0x5678u);
  EXPECT_EQ(HandlerNotifies(a, FCC("what"), 0), -5400);
}

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------
TEST_F(BaseConductor, ClockChangesAreReportedWithdrawnFirst) {
  ASSERT_EQ(Initialize(base_), 0);
  const ComponentInstance h = Handler(false, true, true);
  // The handler starts without a clock, so the first step is a change from 0 to 0xA.
  H(h).clock = 0;
  NewStream(8);
  SetHandler(8, h);
  struct Step {
    uintptr_t clock;
    std::vector<uintptr_t> reported;
  };
  // Read as clock sent, clocks reported: 0xA is new and reported, 0xA again reports nothing, 0xB
  // first withdraws the old clock with 0 and then reports 0xB, and 0 only withdraws.
  const std::vector<Step> steps = {{0xA, {0xA}}, {0xA, {}}, {0xB, {0, 0xB}}, {0, {0}}};
  for (const Step& s : steps) {
    client_.Clear();
    EXPECT_EQ(HandlerNotifies(h, FCC("dclk"), s.clock), 0);
    std::vector<uintptr_t> got;
    for (const Note& n : client_.notes)
      if (n.code == kConductorNoteClock) got.push_back(n.As<ConductorClockNote>().clock);
    EXPECT_EQ(got, s.reported) << s.clock;
  }
  // A handler that leaves with a clock reported withdraws it.
  HandlerNotifies(h, FCC("dclk"), 0xC);
  client_.Clear();
  GoneStream(8);
  ASSERT_EQ(client_.Count(kConductorNoteClock), 1);
  EXPECT_EQ(client_.Last(kConductorNoteClock)->As<ConductorClockNote>().clock, 0u);
}

// ---------------------------------------------------------------------------
// Display
// ---------------------------------------------------------------------------
TEST_F(BaseConductor, SideBySideStreamsDrawStraightToThePortAndTheGapIsErasedOncePerInvalidation) {
  UsePort(300, 100);
  ASSERT_EQ(Initialize(base_), 0);
  // Red covers x 0 to 100 and blue 200 to 300. They do not overlap, so both handlers get the real
  // port with mode 0, and the gap from 100 to 200 is left to the conductor.
  const ComponentInstance a = Visual(1, 100, 100, 0, kRed);
  const ComponentInstance b = Visual(2, 100, 100, 200, kBlue);
  EXPECT_EQ(H(a).port, port_);
  EXPECT_EQ(H(b).port, port_);
  EXPECT_EQ(H(a).mode, 0);
  // The background is valid from Initialize; playback start invalidates it.
  ConductorChildNotification(base_, 0, kConductorNoteStarted, nullptr, 1);
  Idle();
  EXPECT_TRUE(Same(Pixel(50, 50), kRed));
  EXPECT_TRUE(Same(Pixel(250, 50), kBlue));
  // UsePort painted everything black and neither stream is white, so white here can only come from
  // the erase.
  EXPECT_TRUE(Same(Pixel(150, 50), kWhite));  // the gap, erased
  HostRect bounds{};
  ASSERT_EQ(ConductorGetInfo(base_, 0, FCC("orct"), &bounds), 0);
  // The right edge of the union of both streams: the offset 200 plus the width 100.
  EXPECT_EQ(bounds.right, 300);
  // The background stays valid: paint the gap black, idle, still black.
  Paint(HostRect{0, 100, 100, 200}, kBlack);
  Idle();
  EXPECT_TRUE(Same(Pixel(150, 50), kBlack));
  // After an invalidation it is erased again, once.
  EXPECT_EQ(ConductorInvalidate(base_, nullptr), 0);
  Idle();
  EXPECT_TRUE(Same(Pixel(150, 50), kWhite));
  Paint(HostRect{0, 100, 100, 200}, kBlack);
  Idle();
  EXPECT_TRUE(Same(Pixel(150, 50), kBlack));
  // The same matrix again changes nothing: no layout, no invalidation.
  const int matrices = H(a).Count(kSHSetMatrixSelect);
  EXPECT_EQ(ConductorSetMatrix(base_, 0, &media_.matrix), 0);
  Idle();
  EXPECT_EQ(H(a).Count(kSHSetMatrixSelect), matrices);
  EXPECT_TRUE(Same(Pixel(150, 50), kBlack));
}

TEST_F(BaseConductor, OverlappingStreamsAreCompositedBackToFrontByLayer) {
  UsePort(150, 100);
  ASSERT_EQ(Initialize(base_), 0);
  std::vector<ComponentInstance> order;
  // Red spans x 0 to 100, blue 50 to 150 and green 25 to 125. The order of attaching differs from
  // the order of the layers, so the expected picture can come only from 'olyr'.
  const ComponentInstance back = Visual(1, 100, 100, 0, kRed, 2);
  const ComponentInstance front = Visual(2, 100, 100, 50, kBlue, -1);
  const ComponentInstance middle = Visual(3, 100, 100, 25, kGreen, 0);
  for (ComponentInstance h : {back, front, middle}) {
    EXPECT_NE(H(h).port, port_);  // the offscreen
    EXPECT_EQ(H(h).mode, 0x40);
    EXPECT_EQ(H(h).op.red, 0x8000);
  }
  Idle(kSHIdleRedraw);
  // Drawn 2, 0, -1: the front stream wins the triple overlap.
  EXPECT_TRUE(Same(Pixel(10, 50), kRed));
  EXPECT_TRUE(Same(Pixel(40, 50), kGreen));
  EXPECT_TRUE(Same(Pixel(80, 50), kBlue));
  EXPECT_EQ(H(back).draws, 1);

  // Nothing new: no composite. A fresh frame: a new composite.
  Idle();
  EXPECT_EQ(H(back).draws, 1);
  // The fake reports the new image to a query idle and does not clear the flag itself. One fresh
  // stream redraws the whole composite, which is why the count of the back handler rises too.
  H(middle).fresh = true;
  Idle();
  EXPECT_EQ(H(back).draws, 2);

  // The composite picture is a copy: disposing it leaves compositing whole.
  OffscreenState* copy = nullptr;
  ASSERT_EQ(ConductorGetInfo(base_, 0, FCC("poff"), &copy), 0);
  ASSERT_NE(copy, nullptr);
  HostPixMapHandle pm = nullptr;
  ASSERT_EQ(OffscreenState_GetWorld(copy, nullptr, &pm), 0);
  const HostPixMap& m = **pm;
  // Row 50, column 80, four bytes per pixel: the point inside the triple overlap, where blue is
  // expected.
  const uint8_t* px = reinterpret_cast<const uint8_t*>(m.baseAddr) + size_t(50) * size_t(m.rowBytes) + 80 * 4;
  EXPECT_EQ(px[3], 0xFF);  // blue
  OffscreenState_Dispose(copy);
  // Black paint removes the earlier result, so the blue found at x 80 has to come from a new
  // composite made after the copy was disposed.
  Paint(HostRect{0, 0, 100, 150}, kBlack);
  Idle();
  Idle(kSHIdleRedraw);
  EXPECT_TRUE(Same(Pixel(80, 50), kBlue));

  // Two streams go: compositing ends and the last one draws to the port.
  GoneStream(1);
  GoneStream(3);
  EXPECT_EQ(H(front).port, port_);
  EXPECT_EQ(H(front).mode, 0);
  Paint(HostRect{0, 0, 100, 150}, kBlack);
  Idle();
  EXPECT_TRUE(Same(Pixel(75, 50), kBlue));
  // A non-null start value shows that the failed call also writes null to the pointer.
  OffscreenState* none = reinterpret_cast<OffscreenState*>(1);
  EXPECT_EQ(ConductorGetInfo(base_, 0, FCC("poff"), &none), -5407);
  EXPECT_EQ(none, nullptr);
}

TEST_F(BaseConductor, ATransparentStreamCompositesAlone) {
  UsePort(100, 100);
  ASSERT_EQ(Initialize(base_), 0);
  const shcall::GraphicsModeInfo blend{1, {0x4000, 0x4000, 0x4000}};
  // Stored before Visual attaches the handler, like the other properties. An opaque stream on its
  // own draws to the port directly, so the offscreen port below is due to this mode.
  SetProp(1, FCC("ogrm"), blend);
  const ComponentInstance h = Visual(1, 100, 100, 0, kGreen);
  EXPECT_NE(H(h).port, port_);
  EXPECT_EQ(H(h).mode, 0x40);
  EXPECT_EQ(H(h).infos.count(FCC("ogrm")), 1u);
}

TEST_F(BaseConductor, SideBySideCompositePictureDrawsEachStreamsPicture) {
  UsePort(300, 100);
  ASSERT_EQ(Initialize(base_), 0);
  // No idle runs in this test: the picture is built from what the handlers return as their own
  // pictures, not from pixels already in the port.
  Visual(1, 100, 100, 0, kRed);
  Visual(2, 100, 100, 200, kBlue);
  OffscreenState* pic = nullptr;
  ASSERT_EQ(ConductorGetInfo(base_, 0, FCC("poff"), &pic), 0);
  ASSERT_NE(pic, nullptr);
  HostPixMapHandle pm = nullptr;
  ASSERT_EQ(OffscreenState_GetWorld(pic, nullptr, &pm), 0);
  const HostPixMap& m = **pm;
  auto at = [&](int x) { return reinterpret_cast<const uint8_t*>(m.baseAddr) + size_t(50) * size_t(m.rowBytes) + size_t(x) * 4; };
  EXPECT_EQ(at(50)[1], 0xFF);   // red
  EXPECT_EQ(at(250)[3], 0xFF);  // blue
  // Red and blue are both full at x 150, which tells the cleared white from either stream's
  // colour.
  EXPECT_EQ(at(150)[1], 0xFF);  // cleared (white)
  EXPECT_EQ(at(150)[3], 0xFF);
  OffscreenState_Dispose(pic);
}

TEST_F(BaseConductor, HugeStreamSizesAreClampedToSixteenBits) {
  UsePort(100, 100);
  ASSERT_EQ(Initialize(base_), 0);
  // In 16.16 the width is just under 32768 and the height, read as signed, is -32768. The width
  // ends as the largest 16-bit coordinate, 32767, and the negative height as an empty extent with
  // bottom 0.
  Fixed size[2] = {0x7FFFFFFF, Fixed(0x80000000)};
  Props()[{1, FCC("odim")}] = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(size), reinterpret_cast<uint8_t*>(size) + 8);
  const ComponentInstance h = Handler(true);
  NewStream(1);
  SetHandler(1, h);
  HostRect bounds{};
  ASSERT_EQ(ConductorGetInfo(base_, 0, FCC("orct"), &bounds), 0);
  EXPECT_EQ(bounds.right, 32767);
  EXPECT_EQ(bounds.bottom, 0);
  EXPECT_GE(bounds.left, 0);
  // The idle has to return 0 with these extreme bounds too; the helper checks that.
  Idle();
}

}  // namespace
