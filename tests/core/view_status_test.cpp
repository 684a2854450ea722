// Status and error lines of views drawn into real host ports, read back
// pixel by pixel; idle gating, ageing and the frame hand-over.
#include "core/view_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "core/presenter.h"
#include "tests/support/host_env.h"

namespace {

Fixed Fx(int v) { return Fixed(v) * kFixed1; }
constexpr uint32_t kWhite = 0xFFFFFFFF, kBlack = 0xFF000000, kRed = 0xFFFF0000;

std::string Text(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

class Port {
 public:
  Port(int16_t w, int16_t h) {
    HostRect r{0, 0, h, w};
    EXPECT_EQ(HostNewImageOffscreen(&world_, 32, &r, nullptr, nullptr, 0), kErrNone);
    HostPort saved;
    HostDevice dev;
    HostGetGWorld(&saved, &dev);
    HostSetGWorld(world_, nullptr);
    const HostRGBColor white{0xFFFF, 0xFFFF, 0xFFFF};
    HostSetForeColor(&white);
    HostPaintRect(&r);
    const HostRGBColor black{0, 0, 0};
    HostSetForeColor(&black);
    HostSetGWorld(saved, dev);
  }
  ~Port() { HostFreeOffscreen(world_); }
  uint32_t Argb(int h, int v) const {
    const HostPixMap& m = **HostGetOffscreenPixMap(world_);
    const auto* p = reinterpret_cast<const uint8_t*>(m.baseAddr) + v * m.rowBytes + h * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  std::vector<uint8_t> Bytes() const {
    const HostPixMap& m = **HostGetOffscreenPixMap(world_);
    const auto* p = reinterpret_cast<const uint8_t*>(m.baseAddr);
    return std::vector<uint8_t>(p, p + size_t(m.rowBytes) * size_t(m.bounds.bottom));
  }
  HostGWorld get() const { return world_; }

 private:
  HostGWorld world_ = nullptr;
};

// A box drawn the way a view draws its lines, in a reference port.
void DrawReference(const Port& port, HostRect box, const HostRGBColor& background, const std::string& text) {
  HostSetGWorld(port.get(), nullptr);
  HostSetForeColor(&background);
  HostPaintRect(&box);
  const HostRGBColor white{0xFFFF, 0xFFFF, 0xFFFF};
  HostSetForeColor(&white);
  HostSetBackColor(&background);
  HostTextMode(0);
  HostTextSize(9);
  HostMoveTo(box.left, int16_t(box.bottom - 4));
  Str255 s;
  s[0] = uint8_t(text.size());
  std::memcpy(s + 1, text.data(), text.size());
  HostDrawString(s);
  HostSetGWorld(nullptr, nullptr);
}

class ViewStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LMSPresenterSetPresentationLink(nullptr);
    LMSPresenterResetStatusTexts();
  }
  void TearDown() override {
    for (uint32_t id : views_) LMSDisposePresenter(id);
    HostSetGWorld(nullptr, nullptr);
    lmstest::Host().SetManualClock(false, 0);
  }
  // A view drawn straight to port (no wait movie, mode 64: no offscreen).
  uint32_t DirectView(const Port& port, int w, int h, uint32_t extraFlags = 0) {
    uint32_t id = 0;
    EXPECT_EQ(LMSNewPresenter(kPresenterNoWaitMovie | extraFlags, &id), kErrNone);
    views_.push_back(id);
    EXPECT_EQ(LMSPresenterSetGraphicsPort(id, port.get(), nullptr), kErrNone);
    EXPECT_EQ(LMSPresenterSetDimensions(id, Fx(w), Fx(h)), kErrNone);
    EXPECT_EQ(LMSPresenterFind(id)->offscreenDrawing, 0);
    return id;
  }
  uint32_t Idle(uint32_t id, uint32_t flags) {
    LMSPresenterIdleRequest r{0, 0, flags, 0xDEAD};
    EXPECT_EQ(LMSPresenterIdle(id, &r), kErrNone);
    return r.result;
  }
  lmstest::HostEnvironment env_;
  std::vector<uint32_t> views_;
};

TEST_F(ViewStatusTest, StatusCodesMapToTheirEntries) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  for (const Case& c : {Case{0, ""}, Case{1, "Connecting"}, Case{2, "Looking up host"}, Case{17, "Switching stream"},
                        Case{50, "Recording"}, Case{53, "Transmitting"}, Case{100, "Done"},
                        Case{18, "Status 18"}, Case{4294967295u, "Status 4294967295"}}) {
    Str255 s;
    LMSPresenterStatusText(c.code, s);
    EXPECT_EQ(Text(s), c.text) << c.code;
  }
  uint32_t pair[2] = {0, 0};
  ASSERT_EQ(LMSPresenterGetInfo(0, FCC("mstd"), pair), kErrNone);
  EXPECT_EQ(pair[0], 5u);
  EXPECT_EQ(pair[1], 30u);
  ASSERT_EQ(LMSPresenterGetInfo(0, FCC("nstd"), pair), kErrNone);
  EXPECT_EQ(pair[1], 60u);
  char b1[256], b2[256];
  LMSPresenterStatusStrings ss{13, b1, 999, b2};
  ASSERT_EQ(LMSPresenterGetInfo(0, FCC("ssng"), &ss), kErrNone);
  EXPECT_STREQ(b1, "Playing");
  EXPECT_STREQ(b2, "Status 999");
  EXPECT_EQ(LMSPresenterGetInfo(0, FCC("what"), pair), kErrStreamUnsupported);
}

TEST_F(ViewStatusTest, StatusAndHostileErrorTextAreDrawnLiterallyWhereTheyBelong) {
  Port port(200, 60), expect(200, 60);
  const uint32_t id = DirectView(port, 200, 60);
  ASSERT_EQ(LMSPresenterSetStatus(id, 6, "Buffering 42%", 0, nullptr), kErrNone);
  const std::string hostile = "%n%s%x^0^1" + std::string(100, 'Z');
  ASSERT_EQ(LMSPresenterSetError(id, -5420, hostile.c_str()), kErrNone);
  EXPECT_EQ(std::strlen(LMSPresenterFind(id)->errorText), 63u);
  EXPECT_EQ(Idle(id, 0) & kPresenterIdleDrew, kPresenterIdleDrew);

  // The error text is an argument: its markers stay as they are; the line
  // is cut to what fits its box.
  const std::string line = "Error -5420: " + hostile.substr(0, 63);
  DrawReference(expect, HostRect{0, 5, 14, 200}, HostRGBColor{0, 0, 0}, "Buffering 42%");
  DrawReference(expect, HostRect{46, 5, 55, 200}, HostRGBColor{0xFFFF, 0, 0}, line.substr(0, 32));
  EXPECT_EQ(port.Bytes(), expect.Bytes());
  EXPECT_EQ(port.Argb(5, 0), kBlack);
  EXPECT_EQ(port.Argb(4, 0), kWhite);
  EXPECT_EQ(port.Argb(199, 54), kRed);
  EXPECT_EQ(port.Argb(199, 55), kWhite);
  // Nothing changed: nothing is drawn again.
  const std::vector<uint8_t> before = port.Bytes();
  EXPECT_EQ(Idle(id, 0), 0u);
  EXPECT_EQ(port.Bytes(), before);
}

TEST_F(ViewStatusTest, LinesFollowTheViewHeight) {
  struct Case {
    int height;
    bool status;
    int errorLeft;  // -1: no error box
    int errorRow;  // the last row of the error box: no glyph reaches it
  };
  for (const Case& c : {Case{14, false, -1, 0}, Case{15, true, -1, 0}, Case{19, true, -1, 0}, Case{20, true, 160, 13},
                        Case{35, true, 160, 13}, Case{36, true, 5, 30}}) {
    SCOPED_TRACE(c.height);
    Port port(200, 60);
    const uint32_t id = DirectView(port, 200, c.height);
    LMSPresenterSetStatus(id, 1, nullptr, 0, nullptr);
    LMSPresenterSetError(id, -1, "x");
    Idle(id, kPresenterIdleForceDraw);
    EXPECT_EQ(port.Argb(5, 0) == kBlack, c.status);
    EXPECT_EQ(port.Argb(5, 14), kWhite) << "the status box is 14 rows";
    if (c.errorLeft < 0) {
      for (int y = 0; y < 60; ++y) EXPECT_NE(port.Argb(199, y), kRed) << y;
    } else {
      EXPECT_EQ(port.Argb(c.errorLeft, c.errorRow), kRed);
      EXPECT_EQ(port.Argb(199, c.errorRow), kRed);
      EXPECT_NE(port.Argb(c.errorLeft - 1, c.errorRow), kRed);
      EXPECT_NE(port.Argb(c.errorLeft, c.errorRow + 1), kRed);
    }
    LMSDisposePresenter(id);
    views_.pop_back();
  }
}

TEST_F(ViewStatusTest, SecondTextShowsOnlyAfterItHasAged) {
  lmstest::Host().SetManualClock(true, 1000000000);
  Port port(200, 40);
  const uint32_t id = DirectView(port, 200, 40);
  LMSPresenterSetStatus(id, 1, "first", 2, "second");
  LMSPresenterRecord* v = LMSPresenterFind(id);
  Idle(id, 0);
  lmstest::Host().AdvanceClock(5000000);  // 300 ticks
  Idle(id, 0);
  EXPECT_EQ(v->secondTextShown, 0);
  lmstest::Host().AdvanceClock(20000);  // 301
  EXPECT_EQ(Idle(id, 0) & kPresenterIdleDrew, kPresenterIdleDrew);
  EXPECT_EQ(v->secondTextShown, 1);
  Port expect(200, 40);
  DrawReference(expect, HostRect{0, 5, 14, 200}, HostRGBColor{0, 0, 0}, "second");
  EXPECT_EQ(port.Bytes(), expect.Bytes());
  LMSPresenterSetStatus(id, 1, "again", 2, "later");
  EXPECT_EQ(v->secondTextShown, 0);
}

TEST_F(ViewStatusTest, QueryDrawsNothingAndEmptyEditsGateTheIdle) {
  Port port(100, 40);
  const uint32_t id = DirectView(port, 100, 40);
  LMSPresenterSetStatus(id, 1, nullptr, 0, nullptr);
  const std::vector<uint8_t> blank = port.Bytes();
  EXPECT_EQ(Idle(id, kPresenterIdleQuery), kPresenterIdlePending);
  EXPECT_EQ(port.Bytes(), blank);

  // Edits: 100 units of media, 100 empty; the count claims more than the
  // handle holds.
  std::vector<uint8_t> list(4 + 2 * 20, 0);
  const uint32_t count = 1000;
  std::memcpy(list.data(), &count, 4);
  const int64_t dur = 100, media0 = 0, empty = -1;
  std::memcpy(list.data() + 4, &dur, 8);
  std::memcpy(list.data() + 12, &media0, 8);
  std::memcpy(list.data() + 24, &dur, 8);
  std::memcpy(list.data() + 32, &empty, 8);
  Handle h = HostHandleFromBytes(list.data(), list.size());
  ASSERT_EQ(LMSPresenterSetEditList(id, h), kErrNone);
  HostFreeHandle(h);
  for (int64_t t : {150, 250}) {
    LMSPresenterIdleRequest r{0, t, kPresenterIdleForceDraw, 0xDEAD};
    ASSERT_EQ(LMSPresenterIdle(id, &r), kErrNone);
    EXPECT_EQ(r.result, 0xDEADu) << t;
    EXPECT_EQ(port.Bytes(), blank);
  }
  LMSPresenterIdleRequest r{0, 50, 0, 0xDEAD};
  ASSERT_EQ(LMSPresenterIdle(id, &r), kErrNone);
  EXPECT_EQ(r.result, kPresenterIdleDrew);
  EXPECT_EQ(port.Argb(5, 0), kBlack);
}

TEST_F(ViewStatusTest, PlayingVideoHidesTheOverlayAndStopsRaiseStatus) {
  LMSPresentationLink link{};
  link.hasVisual = [](uint32_t) { return true; };
  LMSPresenterSetPresentationLink(&link);
  Port port(100, 40);
  const uint32_t id = DirectView(port, 100, 40);
  ASSERT_EQ(LMSPresenterAddPresentation(id, 77), kErrNone);
  LMSPresenterRecord* v = LMSPresenterFind(id);
  EXPECT_EQ(v->hasVisual, 1);
  ASSERT_EQ(LMSPresenterNotePlaying(id), kErrNone);
  EXPECT_EQ(v->statusCode1, kStatusPlaying);
  const std::vector<uint8_t> blank = port.Bytes();
  EXPECT_EQ(Idle(id, kPresenterIdleForceDraw), 0u);
  EXPECT_EQ(port.Bytes(), blank);
  ASSERT_EQ(LMSPresenterNoteStopped(id), kErrNone);
  EXPECT_EQ(v->statusCode1, kStatusStopped);
  EXPECT_EQ(v->running, 0);
  EXPECT_EQ(v->started, 1);
  ASSERT_EQ(LMSPresenterNoteStopped(id), kErrNone);
  EXPECT_EQ(v->statusCode1, kStatusStopped);
}

TEST_F(ViewStatusTest, FramesGoToTheDrawCompleteProcedure) {
  struct Seen {
    std::vector<uint32_t> sequences;
    const void* pixels = nullptr;
    uint32_t firstPixel = 0;
    int32_t dataSize = 0;
  };
  static Seen seen;
  seen = Seen{};
  Port port(80, 30);
  uint32_t id = 0;
  ASSERT_EQ(LMSNewPresenter(kPresenterNoWaitMovie, &id), kErrNone);
  views_.push_back(id);
  const LMSPresenterDrawComplete proc{1, [](LMSPresenterFrame* f, uintptr_t refCon) -> LMSErr {
                                        EXPECT_EQ(refCon, 0x1234u);
                                        EXPECT_EQ(f->type, FCC("vide"));
                                        seen.sequences.push_back(f->sequence);
                                        seen.pixels = f->pixels;
                                        const auto* p = static_cast<const uint8_t*>(f->pixels);
                                        seen.firstPixel = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                                          uint32_t(p[2]) << 8 | p[3];
                                        seen.dataSize = f->dataSize;
                                        return 0;
                                      },
                                      0x1234};
  ASSERT_EQ(LMSPresenterSetDrawCompleteProc(id, &proc), kErrNone);
  ASSERT_EQ(LMSPresenterSetGraphicsPort(id, port.get(), nullptr), kErrNone);
  ASSERT_EQ(LMSPresenterSetDimensions(id, Fx(80), Fx(30)), kErrNone);
  LMSPresenterSetStatus(id, 1, nullptr, 0, nullptr);
  const std::vector<uint8_t> blank = port.Bytes();
  Idle(id, 0);
  Idle(id, kPresenterIdleForceDraw);
  ASSERT_EQ(seen.sequences, (std::vector<uint32_t>{10000, 10000}));
  LMSPresenterRecord* v = LMSPresenterFind(id);
  EXPECT_EQ(seen.pixels, (*v->offscreenPixMap)->baseAddr);
  EXPECT_EQ(seen.firstPixel, kWhite) << "left of the status box";
  EXPECT_EQ(seen.dataSize, 80 * 4 * 30);
  EXPECT_EQ(port.Bytes(), blank) << "the frame went to the procedure, not the port";
  ASSERT_EQ(LMSPresenterSetDimensions(id, Fx(81), Fx(30)), kErrNone);
  Idle(id, kPresenterIdleForceDraw);
  EXPECT_EQ(seen.sequences.back(), 10001u) << "a rebuilt offscreen gets a new description";
}

}  // namespace
