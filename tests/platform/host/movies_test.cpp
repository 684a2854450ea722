// The host's movie model: a movie made from 'hndl' bytes plays its frames
// in order on its time base (manual clock), loops, draws through its box,
// matrix and clip into a real offscreen world, reports draws, gives
// pictures, and refuses malformed bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/platform/host/host_test_calls.h"

namespace {

// Movies are run on a manual clock, so time passes only when a test advances it and the frame due
// is known exactly. MovieBytes encodes the movie, Location wraps the bytes in a data reference,
// and Create turns that into movie_, usually drawing into world_. HostMovieTask then draws the
// frame due on the time base, Pixel reads the result back from the world, and CountDraw counts the
// reports. The world must exist before Create is called, and Clear gives it a white background
// against which undrawn areas show.
constexpr uint64_t kSecond = 1000000;
// Alpha is the high byte, then red, green and blue, the same order in which Pixel assembles its
// result.
constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

// Appends the low bytes of x, most significant first: Put(v, 600, 4) adds 00 00 02 58.
void Put(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// A 4 x 2 movie in scale 600: frame k lasts 600 units, its left column is
// black (palette 0) and the rest palette k + 1.
std::vector<uint8_t> MovieBytes(const std::vector<uint32_t>& colours) {
  std::vector<uint8_t> v;
  // The fixed header takes 22 bytes: tag at 0, version at 4, width at 6, height at 8, scale at 10,
  // a fixed-point one at 14, palette count at 18 and frame count at 20. The malformed cases below
  // rely on these offsets.
  Put(v, FCC("lmov"), 4);
  Put(v, 1, 2);
  Put(v, 4, 2);
  Put(v, 2, 2);
  Put(v, 600, 4);
  Put(v, kFixed1, 4);
  // The palette has one entry more than there are frames, because entry 0 is the shared black.
  Put(v, uint32_t(colours.size() + 1), 2);
  Put(v, uint32_t(colours.size()), 2);
  Put(v, 0, 4);
  // The alpha byte is masked off, yet the drawn pixels come out with alpha 0xFF.
  for (uint32_t c : colours) Put(v, c & 0xFFFFFF, 4);
  // A frame is a 4-byte duration and 8 index bytes, row by row. For k = 1 both rows are 0 2 2 2.
  for (size_t k = 0; k < colours.size(); ++k) {
    Put(v, 600, 4);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) v.push_back(x == 0 ? 0 : uint8_t(k + 1));
  }
  return v;
}

// refCon carries the address of the test's int counter, so the callback needs no global state.
LMSErr CountDraw(HostMovie, uintptr_t refCon) {
  ++*reinterpret_cast<int*>(refCon);
  return kErrNone;
}

// Holds the world, the movie and the handles for one test. A test that disposes movie_ itself must
// set it to nullptr, or TearDown would dispose it again.
class MovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LumaroHost_SetManualClock(true, 10 * kSecond);
    // The order is top, left, bottom, right, so the world is 20 rows by 40 columns. Pixel depends
    // on the depth of 32 for its 4 bytes per pixel.
    const HostRect bounds{0, 0, 20, 40};
    ASSERT_EQ(via::HostNewImageOffscreen(&world_, 32, &bounds, nullptr, nullptr, 0), kErrNone);
    Clear();
  }
  void TearDown() override {
    // The movie goes first, while the world it draws into and the handles it was made from still
    // exist.
    if (movie_ != nullptr) via::HostMovieDispose(movie_);
    via::HostFreeOffscreen(world_);
    for (Handle h : handles_) via::HostFreeHandle(h);
    LumaroHost_SetManualClock(false, 0);
  }
  // A 'hndl' data reference to bytes.
  HostMovieDataLocation Location(const std::vector<uint8_t>& bytes) {
    // There are two levels: ref's block contains the handle value of data, not the movie bytes.
    // Both are recorded for TearDown, as the returned location names only ref.
    Handle data = via::HostHandleFromBytes(bytes.data(), bytes.size());
    Handle ref = via::HostAllocateHandle(sizeof(Handle));
    std::memcpy(*ref, &data, sizeof(Handle));
    handles_.push_back(data);
    handles_.push_back(ref);
    return HostMovieDataLocation{ref, FCC("hndl")};
  }
  // gw is a local, so the host has to take what it needs from the properties before the call
  // returns. The result replaces whatever movie_ held.
  LMSErr Create(const HostMovieDataLocation& loc, bool withWorld = true) {
    HostMovieGWorld gw{world_, nullptr};
    HostMovieProperty props[2] = {{FCC("dloc"), FCC("dref"), sizeof(loc), &loc, 0},
                                  {FCC("ctxt"), FCC("gwld"), sizeof(gw), &gw, 0}};
    return via::HostMovieCreateFromProperties(withWorld ? 2 : 1, props, &movie_);
  }
  void Clear() {
    via::HostSetGWorld(world_, nullptr);
    const HostRGBColor white{0xFFFF, 0xFFFF, 0xFFFF};
    via::HostSetForeColor(&white);
    const HostRect all{0, 0, 20, 40};
    via::HostPaintRect(&all);
  }
  // Takes the column first, then the row. Rows are stepped by rowBytes, which may exceed 40 * 4,
  // and the value is built byte by byte, so the machine's byte order does not matter.
  uint32_t Pixel(int h, int v) {
    const HostPixMap& pm = **via::HostGetOffscreenPixMap(world_);
    const auto* p = reinterpret_cast<const uint8_t*>(pm.baseAddr) + v * pm.rowBytes + h * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  HostGWorld world_ = nullptr;
  HostMovie movie_ = nullptr;
  std::vector<Handle> handles_;
};

TEST_F(MovieTest, PlaysFramesInOrderAndLoopsOnItsTimeBase) {
  ASSERT_EQ(Create(Location(MovieBytes({kRed, kGreen, kBlue}))), kErrNone);
  EXPECT_EQ(via::HostCall_20029(movie_), 600);
  EXPECT_EQ(via::HostCall_200f3(movie_), kFixed1);
  EXPECT_EQ(via::HostMovieGetDuration(movie_), 1800);
  HostRect box{};
  EXPECT_EQ(via::HostMovieGetBox(movie_, &box), kErrNone);
  EXPECT_EQ(box.bottom, 2);
  EXPECT_EQ(box.right, 4);
  // The box is 16 columns by 8 rows, so each movie pixel covers a 4 x 4 square.
  const HostRect placed{4, 8, 12, 24};  // scaled by 4
  EXPECT_EQ(via::HostMovieSetBox(movie_, &placed), kErrNone);
  int draws = 0;
  via::HostMovieSetDrawCompleteProc(movie_, CountDraw, reinterpret_cast<uintptr_t>(&draws));

  HostTimeBase tb = via::HostMovieGetTimeBase(movie_);
  via::HostTimeBaseSetFlags(tb, kTimeBaseLoop);
  EXPECT_EQ(via::HostMoviePreroll(movie_, 0, via::HostCall_200f3(movie_)), kErrNone);
  EXPECT_EQ(via::HostMovieStart(movie_), kErrNone);
  EXPECT_EQ(via::HostTimeBaseGetRate(tb), kFixed1);

  // Each frame lasts one second. At second 3 the time reaches the duration of 1800 and wraps to 0,
  // so red returns and green follows.
  const uint32_t expected[] = {kRed, kGreen, kBlue, kRed, kGreen};
  for (int second = 0; second < 5; ++second) {
    SCOPED_TRACE(second);
    EXPECT_EQ(via::HostMovieTask(movie_, 0), kErrNone);
    EXPECT_EQ(draws, second + 1);
    EXPECT_EQ(Pixel(15, 8), expected[second]);
    // Movie column 0 covers world columns 8 to 11, so 12 is the first column in the frame's own
    // colour.
    EXPECT_EQ(Pixel(8, 8), kBlack) << "the left column, scaled";
    EXPECT_EQ(Pixel(11, 8), kBlack);
    EXPECT_EQ(Pixel(12, 8), expected[second]);
    EXPECT_EQ(Pixel(7, 8), kWhite) << "outside the box";
    // Right and bottom edges are exclusive: column 24 and row 12 are already outside, as are
    // column 7 and row 3.
    EXPECT_EQ(Pixel(24, 8), kWhite);
    EXPECT_EQ(Pixel(15, 3), kWhite);
    EXPECT_EQ(Pixel(15, 12), kWhite);
    via::HostMovieTask(movie_, 0);
    EXPECT_EQ(draws, second + 1) << "the same frame is not drawn again";
    LumaroHost_AdvanceClock(kSecond);
  }

  // Stopped and set back to 0 it stays on the first frame.
  EXPECT_EQ(via::HostMovieStop(movie_), kErrNone);
  EXPECT_EQ(via::HostCall_2002a(movie_, 0), kErrNone);
  LumaroHost_AdvanceClock(kSecond);
  // Before the stop the clock had reached second 5, where blue was due. Red therefore shows that
  // the time was reset and that a stopped movie ignores the clock.
  via::HostMovieTask(movie_, 0);
  EXPECT_EQ(Pixel(15, 8), kRed);
}

TEST_F(MovieTest, WithoutTheLoopFlagStaysOnTheLastFrame) {
  ASSERT_EQ(Create(Location(MovieBytes({kRed, kGreen}))), kErrNone);
  via::HostMovieStart(movie_);
  LumaroHost_AdvanceClock(5 * kSecond);
  via::HostMovieTask(movie_, 0);
  // With no box set, the movie keeps its own 4 x 2 size at the world's top left, so column 2, row
  // 1 lies inside it.
  EXPECT_EQ(Pixel(2, 1), kGreen);
  // Five seconds would be 3000 units, but the time stops at the end, 2 * 600.
  EXPECT_EQ(via::HostTimeBaseGetTime(via::HostMovieGetTimeBase(movie_), 600, nullptr), 1200);
}

TEST_F(MovieTest, ClipInvalidationAndUpdateRedrawOnlyWhatTheyName) {
  ASSERT_EQ(Create(Location(MovieBytes({kRed}))), kErrNone);
  const HostRect placed{0, 0, 8, 16};
  via::HostMovieSetBox(movie_, &placed);
  HostRgnHandle clip = via::HostNewRegion();
  const HostRect left{0, 0, 20, 10};
  via::HostRectRegion(clip, &left);
  via::HostMovieSetDisplayClip(movie_, clip);
  via::HostFreeRegion(clip);  // the movie keeps its own copy
  // The movie has not been started, yet a task still draws its first frame. The box reaches column
  // 15, but the clip ends before column 10.
  via::HostMovieTask(movie_, 0);
  EXPECT_EQ(Pixel(9, 4), kRed);
  EXPECT_EQ(Pixel(10, 4), kWhite) << "outside the display clip";

  // Removing the clip is enough to have the frame drawn again, although the time has not moved.
  via::HostMovieSetDisplayClip(movie_, nullptr);
  via::HostMovieTask(movie_, 0);
  EXPECT_EQ(Pixel(12, 4), kRed);
  Clear();
  // Clear paints the world behind the movie's back, so the movie has no reason to redraw.
  via::HostMovieTask(movie_, 0);
  EXPECT_EQ(Pixel(12, 4), kWhite) << "an unchanged frame is not drawn";

  int draws = 0;
  via::HostMovieSetDrawCompleteProc(movie_, CountDraw, reinterpret_cast<uintptr_t>(&draws));
  HostRgnHandle part = via::HostNewRegion();
  const HostRect top{0, 0, 2, 16};
  via::HostRectRegion(part, &top);
  // The region covers rows 0 and 1, so the update restores row 1 and leaves row 4 white. It also
  // uses up the invalid area, which is why the second update draws nothing.
  EXPECT_EQ(via::HostMovieInvalidateRegion(movie_, part), kErrNone);
  via::HostFreeRegion(part);
  EXPECT_EQ(via::HostMovieUpdate(movie_), kErrNone);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(Pixel(12, 1), kRed);
  EXPECT_EQ(Pixel(12, 4), kWhite);
  via::HostMovieUpdate(movie_);
  EXPECT_EQ(draws, 1) << "nothing left to draw";
  // A null region stands for the whole movie, so row 4 comes back too.
  via::HostMovieInvalidateRegion(movie_, nullptr);
  via::HostMovieTask(movie_, 0);
  EXPECT_EQ(Pixel(12, 4), kRed);
  EXPECT_EQ(draws, 2);

  // An empty box draws nothing.
  Clear();
  const HostRect none{0, 0, 0, 0};
  via::HostMovieSetBox(movie_, &none);
  HostRect box{};
  via::HostMovieGetBox(movie_, &box);
  EXPECT_TRUE(via::HostRectIsEmpty(&box));
  via::HostMovieTask(movie_, 0);
  EXPECT_EQ(Pixel(1, 1), kWhite);
}

TEST_F(MovieTest, PictureShowsTheFrameAtTheTimeAsked) {
  ASSERT_EQ(Create(Location(MovieBytes({kRed, kGreen, kBlue, 0xFFFF00}))), kErrNone);
  // The box is 8 columns by 4 rows, so the picture holds 8 * 4 pixels of 4 bytes, 128 bytes after
  // its header.
  const HostRect placed{2, 4, 6, 12};
  via::HostMovieSetBox(movie_, &placed);
  // HostCall_20029 gives 600 here, so the time asked for is 1800, where the fourth frame begins.
  HostPicHandle pic = via::HostCall_2001d(movie_, 3 * via::HostCall_20029(movie_));
  ASSERT_NE(pic, nullptr);
  ASSERT_EQ(via::HostHandleSize(pic), sizeof(HostPictureHeader) + 8 * 4 * 4);
  HostPictureHeader header;
  std::memcpy(&header, *pic, sizeof(header));
  EXPECT_EQ(header.tag, FCC("lpic"));
  EXPECT_EQ(header.frame.top, 2);
  EXPECT_EQ(header.frame.right, 12);
  // Coordinates count from the picture's own top left, not the world's. at(7, 3) starts at byte (3
  // * 8 + 7) * 4 = 124 and so reads the last pixel.
  auto at = [&](int x, int y) {
    const auto* p = reinterpret_cast<const uint8_t*>(*pic) + sizeof(header) + (y * 8 + x) * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  EXPECT_EQ(at(0, 0), kBlack);
  EXPECT_EQ(at(7, 3), 0xFFFFFF00u);
  via::HostFreeHandle(pic);
  // This point is in the box's left column and would be black had the frame been drawn there.
  EXPECT_EQ(Pixel(5, 3), kWhite) << "a picture does not draw into the movie's world";
}

TEST_F(MovieTest, VisualContextReportsFramesWithoutDrawing) {
  const HostMovieDataLocation loc = Location(MovieBytes({kRed, kGreen}));
  // The address of a local int serves as the visual context. The property passes the address of
  // the variable holding that pointer, with the pointer's size.
  int token = 0;
  HostVisualContext visual = &token;
  HostMovieProperty props[2] = {{FCC("dloc"), FCC("dref"), sizeof(loc), &loc, 0},
                                {FCC("ctxt"), FCC("visu"), sizeof(visual), &visual, 0}};
  ASSERT_EQ(via::HostMovieCreateFromProperties(2, props, &movie_), kErrNone);
  int draws = 0;
  via::HostMovieSetDrawCompleteProc(movie_, CountDraw, reinterpret_cast<uintptr_t>(&draws));
  via::HostMovieStart(movie_);
  via::HostMovieTask(movie_, 0);
  LumaroHost_AdvanceClock(kSecond);
  via::HostMovieTask(movie_, 0);
  // Two tasks at different frames give two reports, even though world_ stays white.
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(Pixel(1, 1), kWhite);
}

TEST_F(MovieTest, MalformedBytesAndDataReferencesAreRefused) {
  const std::vector<uint8_t> good = MovieBytes({kRed, kGreen});
  struct Case {
    const char* what;
    size_t offset;  // first byte changed (or cut at, with cut)
    uint8_t value;  // written to the byte; 0 clears the 32-bit word there
    bool cut;
    LMSErr expected;
  };
  // 22 header bytes, 12 of palette and 4 of duration put the first index at 38. With three palette
  // entries the valid indices are 0 to 2, so 3 is the first bad one.
  const size_t firstIndex = 22 + 3 * 4 + 4;
  // For two-byte fields a nonzero value goes into the low byte, so offset 21 turns the frame count
  // from 2 into 3. A zero clears four bytes, so offset 6 wipes both width and height.
  for (const Case c : {Case{"tag", 0, 'x', false, kErrBadMovieData}, Case{"version", 5, 2, false, kErrBadMovieData},
                       Case{"zero width", 6, 0, false, kErrBadMovieData},
                       Case{"zero scale", 10, 0, false, kErrBadMovieData},
                       Case{"no frames", 20, 0, false, kErrBadMovieData},
                       Case{"more frames than bytes", 21, 3, false, kErrBadMovieData},
                       Case{"index outside the palette", firstIndex, 3, false, kErrBadMovieData},
                       Case{"zero duration", 22 + 12, 0, false, kErrBadMovieData},
                       Case{"truncated", good.size() - 1, 0, true, kErrBadMovieData},
                       Case{"header only", 10, 0, true, kErrBadMovieData}, Case{"empty", 0, 0, true, kErrBadMovieData}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    if (c.cut) bytes.resize(c.offset);
    else if (c.value != 0) bytes[c.offset] = c.value;
    else std::memset(&bytes[c.offset], 0, 4);
    // A non-null start value shows that a refused create resets the caller's movie to nullptr.
    movie_ = reinterpret_cast<HostMovie>(&bytes);
    EXPECT_EQ(Create(Location(bytes)), c.expected);
    EXPECT_EQ(movie_, nullptr);
    EXPECT_EQ(via::HostMovieGetError(), c.expected);
  }
  // One byte too many is refused as well, so the length must match exactly.
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(Create(Location(trailing)), kErrBadMovieData);

  HostMovieDataLocation loc = Location(good);
  loc.dataRefType = FCC("alis");
  EXPECT_EQ(Create(loc), kErrBadDataReference);
  Handle fakeInner = nullptr;
  // The nesting looks like a real reference, but the host allocated neither level.
  char* fakeMaster = reinterpret_cast<char*>(&fakeInner);
  EXPECT_EQ(Create(HostMovieDataLocation{&fakeMaster, FCC("hndl")}), kErrBadDataReference) << "not a host handle";
  EXPECT_EQ(Create(HostMovieDataLocation{nullptr, FCC("hndl")}), kErrBadDataReference);
  // The size 3 is rejected in the property's own status. As no data reference is given either, the
  // call as a whole reports kErrBadDataReference.
  HostMovieProperty none[1] = {{FCC("ctxt"), FCC("gwld"), 3, &loc, 0}};
  EXPECT_EQ(via::HostMovieCreateFromProperties(1, none, &movie_), kErrBadDataReference);
  EXPECT_EQ(none[0].status, kErrParam) << "a property of the wrong size is refused";
}

TEST_F(MovieTest, ADisposedMovieIsRefused) {
  ASSERT_EQ(Create(Location(MovieBytes({kRed}))), kErrNone);
  // The old value is kept for the calls below, while movie_ is cleared for TearDown.
  HostMovie gone = movie_;
  via::HostMovieDispose(movie_);
  movie_ = nullptr;
  EXPECT_EQ(via::HostMovieTask(gone, 0), kErrInvalidMovie);
  EXPECT_EQ(via::HostMovieGetError(), kErrInvalidMovie);
  EXPECT_EQ(via::HostMovieGetTimeBase(gone), nullptr);
  EXPECT_EQ(via::HostCall_2001d(gone, 0), nullptr);
  // Disposing the same movie a second time must be tolerated.
  via::HostMovieDispose(gone);
}

}  // namespace
