// The wait movie, made from the library's built-in resource (8 x 4
// pixels: a black left column, then red, green, blue and yellow frames of
// one second), placed in a real 300 x 300 port and played on the host's
// manual clock.
#include "core/wait_movie.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/host_calls.h"
#include "core/time_map.h"
#include "tests/support/host_env.h"

// HostRect is a global type: its comparison and printing live beside it.
bool operator==(const HostRect& a, const HostRect& b) {
  // Compares the four edges only, so expectations can set a box against a literal written in the
  // same top, left, bottom, right order.
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}
// GoogleTest prints a HostRect through this when an expectation fails. Being in the same namespace
// as the type, it is found by argument-dependent lookup from inside the test library.
std::ostream& operator<<(std::ostream& o, const HostRect& r) {
  return o << "{" << r.top << "," << r.left << "," << r.bottom << "," << r.right << "}";
}

namespace {

// The host's manual clock counts in microseconds, so one frame of the movie lasts kSecond.
constexpr uint64_t kSecond = 1000000;
// Colours are packed as 0xAARRGGBB, the form Pixel returns. Grey occurs in neither the movie nor
// the erase colour, so a grey pixel is one that nothing has touched since Paint.
constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF, kRed = 0xFFFF0000, kGreen = 0xFF00FF00,
                   kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00, kGrey = 0xFF808080;
constexpr int16_t kSide = 300;

Fixed Fx(int v) { return Fixed(v) * kFixed1; }

// Holds one real port and two movie states. Tests drive the states through the public calls and
// judge the result by reading pixels back from the port.
class WaitMovieTest : public ::testing::Test {
 protected:
  // The clock is frozen before any movie exists, so a frame changes only when a test advances the
  // clock. The port starts grey, and both states are initialised even though most tests use only
  // the first.
  void SetUp() override {
    lmstest::Host().SetManualClock(true, 100 * kSecond);
    const HostRect bounds{0, 0, kSide, kSide};
    ASSERT_EQ(HostNewImageOffscreen(&port_, 32, &bounds, nullptr, nullptr, 0), kErrNone);
    Paint(kGrey);
    for (LMSWaitMovieState& s : states_) LMSWaitMovie_Init(&s);
  }
  // Also a leak check for every test: once both states are disposed, no use of the shared resource
  // may remain and it must be unloaded. The port is freed after the states that draw into it, and
  // after it has stopped being the current port.
  void TearDown() override {
    for (LMSWaitMovieState& s : states_) EXPECT_EQ(LMSWaitMovie_Dispose(&s), kErrNone);
    EXPECT_EQ(LMSWaitMovie_ResourceUseCount(), 0);
    EXPECT_FALSE(LMSWaitMovie_ResourceLoaded());
    HostSetGWorld(nullptr, nullptr);
    HostFreeOffscreen(port_);
    lmstest::Host().SetManualClock(false, 0);
  }
  void Paint(uint32_t argb) {
    HostSetGWorld(port_, nullptr);
    // Each 8-bit channel is widened to 16 bits by multiplying by 0x101, which repeats the byte:
    // 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF.
    const HostRGBColor c{uint16_t(((argb >> 16) & 0xFF) * 0x101), uint16_t(((argb >> 8) & 0xFF) * 0x101),
                         uint16_t((argb & 0xFF) * 0x101)};
    HostSetForeColor(&c);
    const HostRect all{0, 0, kSide, kSide};
    HostPaintRect(&all);
    // Leaves no port current, so the drawing seen later has to come from the port each state was
    // given.
    HostSetGWorld(nullptr, nullptr);
  }
  // Takes the column first and the row second, and does no bounds check, so both must lie within 0
  // to 299. The bytes lie in memory as alpha, red, green, blue and are assembled one by one, which
  // makes the result independent of the machine's byte order.
  uint32_t Pixel(int h, int v) const {
    const HostPixMap& pm = **HostGetOffscreenPixMap(port_);
    const auto* p = reinterpret_cast<const uint8_t*>(pm.baseAddr) + v * pm.rowBytes + h * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  std::vector<uint8_t> Snapshot() const {
    const HostPixMap& pm = **HostGetOffscreenPixMap(port_);
    // Copies whole rows by rowBytes, including any padding, so two snapshots compare equal only if
    // no byte of the image changed.
    return std::vector<uint8_t>(pm.baseAddr, pm.baseAddr + size_t(pm.rowBytes) * kSide);
  }
  // A state on the port, sized w x h, shown.
  LMSWaitMovieState& Shown(int w = kSide, int h = kSide, int index = 0) {
    // Can be called again on a state that is already set up; the placement test does so to change
    // the size. The movie may still be null after a successful Show, as in the 'iomd' test, so
    // callers that need it check for it.
    LMSWaitMovieState& s = states_[index];
    LMSWaitMovie_SetPort(&s, port_, nullptr);
    LMSWaitMovie_SetDimensions(&s, Fx(w), Fx(h));
    EXPECT_EQ(LMSWaitMovie_Show(&s), kErrNone);
    return s;
  }
  uint32_t Idle(LMSWaitMovieState& s, uint32_t flags = 0) {
    // 99 is not a result that any test expects, so an idle call that forgets to write its result
    // is noticed even where 0 is the right answer.
    uint32_t result = 99;
    EXPECT_EQ(LMSWaitMovie_Idle(&s, flags, &result), kErrNone);
    return result;
  }
  HostRect Box(const LMSWaitMovieState& s) {
    HostRect r{-1, -1, -1, -1};
    EXPECT_EQ(HostMovieGetBox(s.movie, &r), kErrNone);
    return r;
  }

  lmstest::HostEnvironment env_;
  HostGWorld port_ = nullptr;
  LMSWaitMovieState states_[2];
};

// Walks through six seconds of a four-second movie, so the last two rounds prove that it loops.
// Each round checks both that a new frame is drawn once and that an unchanged frame is not drawn
// again.
TEST_F(WaitMovieTest, PlaysItsFramesInOrderAndLoops) {
  LMSWaitMovieState& s = Shown();
  ASSERT_NE(s.movie, nullptr);
  // The movie's own size, 4 high and 8 wide, before it is scaled into the view.
  EXPECT_EQ(s.box, (HostRect{0, 0, 4, 8}));
  // Looks at three hint bits: the two in 0x11000 must be set and 0x400000 must be clear. The
  // 'flvd' test expects the third one as well.
  EXPECT_EQ(HostMovieGetPlayHints(s.movie) & 0x411000u, 0x11000u);
  EXPECT_EQ(LMSWaitMovie_Play(&s), kErrNone);
  // The 8 x 4 movie is scaled by 300 / 8 = 37.5 to fill the width, which makes it 150 high. The
  // 150 rows left over are split evenly, so it covers rows 75 to 224.
  EXPECT_EQ(Box(s), (HostRect{75, 0, 225, 300}));
  // Starting erased the view around the movie; the movie is not drawn yet.
  EXPECT_EQ(Pixel(150, 74), kWhite);
  EXPECT_EQ(Pixel(150, 225), kWhite);
  EXPECT_EQ(Pixel(150, 150), kGrey);

  const uint32_t frames[] = {kRed, kGreen, kBlue, kYellow, kRed, kGreen};
  for (int second = 0; second < 6; ++second) {
    SCOPED_TRACE(second);
    EXPECT_EQ(Idle(s), kWaitMovieIdleDrew);
    EXPECT_EQ(Pixel(150, 75), frames[second]);
    EXPECT_EQ(Pixel(150, 224), frames[second]);
    EXPECT_EQ(Pixel(150, 74), kWhite);
    EXPECT_EQ(Pixel(150, 225), kWhite);
    // The black column is one source pixel wide, or 37.5 pixels after scaling, so column 10 lies
    // well inside it.
    EXPECT_EQ(Pixel(10, 150), kBlack) << "the left column";
    EXPECT_EQ(Idle(s), 0u) << "nothing changed";
    // Half a second is still within the same frame and must draw nothing; the second half reaches
    // the next frame's start, which the next round draws.
    lmstest::Host().AdvanceClock(kSecond / 2);
    EXPECT_EQ(Idle(s), 0u);
    lmstest::Host().AdvanceClock(kSecond / 2);
  }

  // Stopping rewinds: the next frame drawn is the first.
  EXPECT_EQ(LMSWaitMovie_Stop(&s), kErrNone);
  // The clock now stands six seconds in, where the blue frame would be due. Red at the next idle
  // therefore shows a real rewind and not just a halt.
  EXPECT_EQ(HostTimeBaseGetRate(HostMovieGetTimeBase(s.movie)), 0);
  EXPECT_EQ(Idle(s), kWaitMovieIdleDrew);
  EXPECT_EQ(Pixel(150, 150), kRed);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.playRequested);
}

// Each case gives a view size and a matrix and expects the box that the movie ends up in, with the
// aspect ratio kept and the movie centred. The movie is not playing here, so forced idles do the
// drawing.
TEST_F(WaitMovieTest, PlacementScalesCentresAndMirrors) {
  struct Case {
    const char* what;
    int w, h;
    HostMatrix matrix;
    HostRect expected;
  };
  HostMatrix id, moved, mirrored;
  HostSetIdentityMatrix(&id);
  moved = id;
  moved.matrix[2][0] = Fx(10);
  moved.matrix[2][1] = Fx(20);
  mirrored = id;
  mirrored.matrix[0][0] = -kFixed1;
  mirrored.matrix[2][0] = Fx(kSide);
  const HostRect empty{0, 0, 0, 0};
  // The size is given as width then height, the box as top, left, bottom, right. For 301 x 101 the
  // height limits: the movie is 202 wide, 99 columns remain, and half of that is cut to 49, giving
  // 49 to 251. At 41 high it is 82 wide and starts at (300 - 82) / 2 = 109.
  for (const Case& c : {Case{"2:1 box in a square", 300, 300, id, {75, 0, 225, 300}},
                        Case{"height limits, odd remainder", 301, 101, id, {0, 49, 101, 251}},
                        Case{"41 high is placed", 300, 41, id, {0, 109, 41, 191}},
                        Case{"40 high is empty", 300, 40, id, empty},
                        Case{"translated", 100, 50, moved, {20, 10, 70, 110}},
                        Case{"mirrored", 300, 300, mirrored, {75, 0, 225, 300}}}) {
    SCOPED_TRACE(c.what);
    LMSWaitMovieState& s = Shown(c.w, c.h);
    LMSWaitMovie_SetMatrix(&s, &c.matrix);
    // Wipes what the previous case left in the shared port, so every pixel read below comes from
    // this case's forced draw.
    Paint(kGrey);
    // The idle reports a draw even for the empty box, so the pixels, and not this result, show
    // whether anything appeared.
    EXPECT_EQ(Idle(s, kWaitMovieIdleForceDraw), kWaitMovieIdleDrew);
    const HostRect box = Box(s);
    // A bottom edge of 0 marks the case whose box must be empty.
    if (c.expected.bottom == 0) {
      EXPECT_TRUE(HostRectIsEmpty(&box)) << box;
      EXPECT_EQ(Pixel(150, 20), kGrey) << "nothing drawn";
    } else {
      EXPECT_EQ(box, c.expected);
      // The black column tells the orientation. It is on the left normally; the mirrored matrix
      // maps x to 300 - x, which keeps the same box but moves the column to the right edge.
      EXPECT_EQ(Pixel(c.expected.left + 1, c.expected.top), c.matrix.matrix[0][0] < 0 ? kRed : kBlack);
      EXPECT_EQ(Pixel(c.expected.right - 1, c.expected.bottom - 1), c.matrix.matrix[0][0] < 0 ? kBlack : kRed);
      if (c.expected.top > 0) {
        EXPECT_EQ(Pixel(c.expected.left + 40, c.expected.top - 1), kGrey);
      }
    }
    LMSWaitMovie_Hide(&s);
  }
}

// The use count follows the movies that exist, not the states: hiding one view must leave the
// resource loaded for the other, and only the last hide unloads it.
TEST_F(WaitMovieTest, TwoViewsShareOneLoadedResource) {
  EXPECT_FALSE(LMSWaitMovie_ResourceLoaded());
  Shown(kSide, kSide, 0);
  Shown(kSide, kSide, 1);
  ASSERT_NE(states_[1].movie, nullptr);
  EXPECT_EQ(LMSWaitMovie_ResourceUseCount(), 2);
  LMSWaitMovie_Hide(&states_[0]);
  EXPECT_EQ(LMSWaitMovie_ResourceUseCount(), 1);
  EXPECT_TRUE(LMSWaitMovie_ResourceLoaded());
  LMSWaitMovie_Show(&states_[1]);  // already shown: no second movie
  EXPECT_EQ(LMSWaitMovie_ResourceUseCount(), 1);
  LMSWaitMovie_Hide(&states_[1]);
  EXPECT_EQ(LMSWaitMovie_ResourceUseCount(), 0);
  EXPECT_FALSE(LMSWaitMovie_ResourceLoaded());
}

TEST_F(WaitMovieTest, IdleQueryReportsTheMovieAndDrawsNothing) {
  LMSWaitMovieState& s = Shown();
  LMSWaitMovie_Play(&s);
  // Taken after Play, because starting already erases the area around the movie.
  const std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(Idle(s, kWaitMovieIdleQuery), kWaitMovieIdleHasMovie);
  EXPECT_EQ(Snapshot(), before);
  // Forced drawing draws the whole movie again even when its frame is unchanged.
  EXPECT_EQ(Idle(s), kWaitMovieIdleDrew);
  Paint(kGrey);
  // An idle goes by the movie's time and does not notice that its pixels were painted over, so
  // only the forced one restores them.
  EXPECT_EQ(Idle(s), 0u);
  EXPECT_EQ(Idle(s, kWaitMovieIdleForceDraw), kWaitMovieIdleDrew);
  EXPECT_EQ(Pixel(150, 150), kRed);
  LMSWaitMovie_Hide(&s);
  // With the movie gone, both a query and a forced draw succeed and report nothing.
  EXPECT_EQ(Idle(s, kWaitMovieIdleQuery), 0u);
  EXPECT_EQ(Idle(s, kWaitMovieIdleForceDraw), 0u);
}

TEST_F(WaitMovieTest, InvalidatedRegionIsRedrawnAtTheNextIdle) {
  LMSWaitMovieState& s = Shown();
  LMSWaitMovie_Play(&s);
  Idle(s);
  Paint(kGrey);
  HostRgnHandle part = HostNewRegion();
  // Rows 0 to 99, which overlap the movie's box only in rows 75 to 99.
  const HostRect top{0, 0, 100, 300};
  HostRectRegion(part, &top);
  EXPECT_EQ(LMSWaitMovie_Invalidate(&s, part), kErrNone);
  // Freed before the idle that draws the region, so the state must not depend on the caller's
  // handle after Invalidate returns.
  HostFreeRegion(part);
  EXPECT_EQ(Idle(s, kWaitMovieIdleForceDraw), kWaitMovieIdleDrew);
  EXPECT_EQ(Pixel(150, 99), kRed);
  EXPECT_EQ(Pixel(150, 100), kGrey) << "only the invalidated part is drawn";
}

// While the switch is on, Show and Play succeed without making a movie, and the request to play is
// remembered. Turning it off makes and starts the movie at once, with no further Show or Play.
TEST_F(WaitMovieTest, IomdSwitchDefersTheMovieUntilTurnedOff) {
  LMSWaitMovieState& s = states_[0];
  const uint8_t on = 1, off = 0;
  EXPECT_EQ(LMSWaitMovie_SetInfo(&s, FCC("iomd"), &on), kErrNone);
  Shown();
  EXPECT_EQ(s.movie, nullptr);
  EXPECT_EQ(LMSWaitMovie_Play(&s), kErrNone);
  EXPECT_EQ(Pixel(150, 10), kGrey) << "nothing erased";
  // Starts as a non-null dummy, which is not dereferenced, to prove that a failing GetPicture
  // clears the caller's handle.
  HostPicHandle pic = reinterpret_cast<HostPicHandle>(1);
  EXPECT_EQ(LMSWaitMovie_GetPicture(&s, &pic), kErrMemFull);
  EXPECT_EQ(pic, nullptr);

  EXPECT_EQ(LMSWaitMovie_SetInfo(&s, FCC("iomd"), &off), kErrNone);
  ASSERT_NE(s.movie, nullptr);
  EXPECT_TRUE(s.playing);
  EXPECT_GT(HostTimeBaseGetRate(HostMovieGetTimeBase(s.movie)), 0);
  // An unknown selector is accepted without error, even with null data.
  EXPECT_EQ(LMSWaitMovie_SetInfo(&s, FCC("xxxx"), nullptr), kErrNone);
}

// The switch is set while the movie already exists, so the hint has to reach it without the movie
// being shown again.
TEST_F(WaitMovieTest, FlvdSwitchAddsItsHint) {
  LMSWaitMovieState& s = Shown();
  const uint8_t on = 1;
  LMSWaitMovie_SetInfo(&s, FCC("flvd"), &on);
  Idle(s);
  EXPECT_EQ(HostMovieGetPlayHints(s.movie) & 0x411000u, 0x411000u);
}

TEST_F(WaitMovieTest, PictureIsTheFrameThreeSecondsIn) {
  LMSWaitMovieState& s = Shown(80, 80);
  HostPicHandle pic = nullptr;
  ASSERT_EQ(LMSWaitMovie_GetPicture(&s, &pic), kErrNone);
  ASSERT_NE(pic, nullptr);
  HostPictureHeader header;
  std::memcpy(&header, *pic, sizeof(header));
  // In an 80 x 80 view the movie is 80 x 40, centred with 20 rows above and below.
  EXPECT_EQ(header.frame, (HostRect{20, 0, 60, 80}));
  // The pixels follow the header, 4 bytes each in rows of 80. Row 20, column 60 is pixel 1660, at
  // byte 6640; it is clear of the black column, which takes up only the first 10 columns.
  const auto* px = reinterpret_cast<const uint8_t*>(*pic) + sizeof(header) + (20 * 80 + 60) * 4;
  EXPECT_EQ(uint32_t(px[0]) << 24 | uint32_t(px[1]) << 16 | uint32_t(px[2]) << 8 | px[3], kYellow);
  HostFreeHandle(pic);
}

TEST_F(WaitMovieTest, VolumeFollowsTheLouderLevel) {
  LMSWaitMovieState& s = Shown();
  EXPECT_EQ(LMSWaitMovie_SetVolumes(&s, 100, 200), kErrNone);
  int16_t volume = 0, balance = 0;
  // The expected volume comes from the library's own conversion of the same pair; the balance it
  // also yields is not compared.
  LeftRightToVolumeBalance(100, 200, &volume, &balance);
  EXPECT_EQ(HostMovieGetVolume(s.movie), volume);
}

TEST_F(WaitMovieTest, DrawTargetSwitchRemakesTheMovieAndKeepsClipAndPlay) {
  LMSWaitMovieState& s = Shown();
  HostRgnHandle clip = HostNewRegion();
  const HostRect left{0, 0, 300, 100};
  HostRectRegion(clip, &left);
  LMSWaitMovie_SetClip(&s, clip);
  // The clip must outlive this handle, since it is still expected to apply after the target
  // switches and the hide and show below.
  HostFreeRegion(clip);
  LMSWaitMovie_Play(&s);

  const uint8_t bytes[1] = {1};
  PNDataRef a = HostPNDataCreate(nullptr, bytes, 1), b = HostPNDataCreate(nullptr, bytes, 1);
  EXPECT_EQ(LMSWaitMovie_SetDrawTarget(&s, a), kErrNone);
  // One reference belongs to the test and one to the state. Switching to the second target must
  // drop the state's reference to the first.
  EXPECT_EQ(HostPNGetRetainCount(a), 2);
  ASSERT_NE(s.movie, nullptr);
  EXPECT_TRUE(s.playing) << "it plays on when play was requested";
  EXPECT_EQ(LMSWaitMovie_SetDrawTarget(&s, b), kErrNone);
  EXPECT_EQ(HostPNGetRetainCount(a), 1);
  EXPECT_EQ(HostPNGetRetainCount(b), 2);
  // Each switch remakes the movie, and the old one must give up its use of the resource or the
  // count would grow.
  EXPECT_EQ(LMSWaitMovie_ResourceUseCount(), 1);

  // Back to the port: hide and show keep the clip.
  LMSWaitMovie_SetDrawTarget(&s, nullptr);
  EXPECT_EQ(HostPNGetRetainCount(b), 1);
  LMSWaitMovie_Hide(&s);
  Paint(kGrey);
  Shown();
  LMSWaitMovie_Play(&s);
  EXPECT_EQ(Idle(s), kWaitMovieIdleDrew);
  EXPECT_EQ(Pixel(99, 150), kRed);
  EXPECT_EQ(Pixel(100, 150), kGrey) << "the clip survived hide and show";
  // Row 10 lies above the movie's box, so white here comes from the erasing done by Play. The clip
  // covers columns 0 to 99.
  EXPECT_EQ(Pixel(50, 10), kWhite) << "erased inside the clip";
  EXPECT_EQ(Pixel(150, 10), kGrey) << "not erased outside it";
  HostPNRelease(a);
  HostPNRelease(b);
}

}  // namespace
