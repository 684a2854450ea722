// Presentation views over real host ports: media parameters, the
// offscreen decision, the port set-up step and what survives hide/show.
#include "core/presenter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/offscreen_state.h"
#include "tests/support/host_env.h"

namespace {

// Turns a whole number into Fixed by scaling with kFixed1, so the tests can give sizes and offsets
// in pixels.
Fixed Fx(int v) { return Fixed(v) * kFixed1; }

// Keeps track of the views and ports a test creates and frees them afterwards. The presentation
// link is global to the library, so SetUp clears it before any view exists.
class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override { LMSPresenterSetPresentationLink(nullptr); }
  // Views go first because they refer to the ports. The current port is then reset, so that none
  // of the offscreens is still in use when it is freed.
  void TearDown() override {
    for (uint32_t id : views_) LMSDisposePresenter(id);
    HostSetGWorld(nullptr, nullptr);
    for (HostGWorld w : worlds_) HostFreeOffscreen(w);
  }
  // Makes a view that TearDown will dispose. The id must be non-zero, as 0 stands for no view.
  uint32_t NewView(uint32_t flags) {
    uint32_t id = 0;
    EXPECT_EQ(LMSNewPresenter(flags, &id), kErrNone);
    EXPECT_NE(id, 0u);
    views_.push_back(id);
    return id;
  }
  // Host rectangles are ordered top, left, bottom, right, so the height comes before the width: a
  // port 100 wide and 80 high has the bounds {0, 0, 80, 100}.
  HostGWorld NewPort(int16_t depth, int16_t w, int16_t h) {
    HostGWorld g = nullptr;
    HostRect r{0, 0, h, w};
    EXPECT_EQ(HostNewImageOffscreen(&g, depth, &r, nullptr, nullptr, 0), kErrNone);
    worlds_.push_back(g);
    return g;
  }
  lmstest::HostEnvironment env_;
  std::vector<uint32_t> views_;
  std::vector<HostGWorld> worlds_;
};

// The copy must own its clip region and band levels. The test changes both in b and checks that a
// is unaffected; shared storage would also be freed twice by the two Dispose calls, which leave
// the pointers null.
TEST_F(PresenterTest, MediaParamsStartAsDocumentedAndCopyDeep) {
  EXPECT_EQ(LMSInitMediaParams(nullptr), kErrParam);
  MediaParams a;
  ASSERT_EQ(LMSInitMediaParams(&a), kErrNone);
  EXPECT_EQ(a.graphicsMode, 64);
  EXPECT_EQ(a.leftLevel, 256);
  EXPECT_EQ(a.rightLevel, 256);
  EXPECT_EQ(a.opColor.green, 0x8000);
  EXPECT_EQ(HostMatrixType(&a.matrix), kMatrixIdentity);
  HostRect r{0, 0, 5, 5};
  a.clip = HostNewRegion();
  HostRectRegion(a.clip, &r);
  a.bandLevelCount = 3;
  // 12 bytes hold three 32-bit levels. The block comes from LMSNewPtr because MediaParams_Dispose
  // takes it over and frees it.
  a.bandLevels = reinterpret_cast<int32_t*>(LMSNewPtr(12, 0, nullptr));
  for (int i = 0; i < 3; ++i) a.bandLevels[i] = i + 1;

  MediaParams b;
  LMSInitMediaParams(&b);
  ASSERT_EQ(MediaParams_Copy(&a, &b), kErrNone);
  ASSERT_NE(b.clip, a.clip);
  ASSERT_NE(b.bandLevels, a.bandLevels);
  b.bandLevels[0] = 99;
  HostRectRegion(b.clip, nullptr);
  EXPECT_EQ(a.bandLevels[0], 1);
  EXPECT_FALSE(HostRegionIsEmpty(a.clip));
  EXPECT_EQ(b.bandLevels[2], 3);
  MediaParams_Dispose(&a);
  MediaParams_Dispose(&b);
  EXPECT_EQ(a.clip, nullptr);
  EXPECT_EQ(b.bandLevels, nullptr);
}

// Covers the two fields with special input forms: an all-zero matrix, which counts as not set and
// becomes the identity when copied, and the packed band levels.
TEST_F(PresenterTest, MediaParamsMatrixAndBandLevels) {
  EXPECT_EQ(MediaParams_EnsureMatrix(nullptr), kErrParam);
  MediaParams a;
  LMSInitMediaParams(&a);
  std::memset(&a.matrix, 0, sizeof a.matrix);  // nine zero words
  MediaParams b;
  LMSInitMediaParams(&b);
  ASSERT_EQ(MediaParams_Copy(&a, &b), kErrNone);
  EXPECT_EQ(HostMatrixType(&b.matrix), kMatrixIdentity);

  // {i16 count, count i32 values}, packed: the values start at byte 2.
  uint8_t levels[2 + 3 * 4];
  const int16_t count = 3;
  // Copied byte by byte because the values start at offset 2, which is not aligned for a 32-bit
  // integer. The levels are 100, 200 and 300.
  std::memcpy(levels, &count, 2);
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t v = (i + 1) * 100;
    std::memcpy(levels + 2 + 4 * i, &v, 4);
  }
  ASSERT_EQ(MediaParams_SetBandLevels(&a, levels), kErrNone);
  ASSERT_EQ(a.bandLevelCount, 3);
  EXPECT_EQ(a.bandLevels[2], 300);
  // Just the two count bytes exist here, so with a count of 0 nothing behind them may be read.
  const int16_t none = 0;
  ASSERT_EQ(MediaParams_SetBandLevels(&a, &none), kErrNone);  // count 0: cleared
  EXPECT_EQ(a.bandLevels, nullptr);
  EXPECT_EQ(a.bandLevelCount, 0);
  ASSERT_EQ(MediaParams_SetBandLevels(&a, levels), kErrNone);
  // A null pointer clears the levels just as a count of 0 does. They are set again first so that
  // there is something to clear.
  ASSERT_EQ(MediaParams_SetBandLevels(&a, nullptr), kErrNone);
  EXPECT_EQ(a.bandLevels, nullptr);
  EXPECT_EQ(MediaParams_SetBandLevels(nullptr, levels), kErrParam);
  MediaParams_Dispose(&a);
  MediaParams_Dispose(&b);
}

// Both mode and flags count. Flag 0x1 turns offscreen drawing off for modes 64 and 68 but not for
// 36; 0x4 turns it off for 4 but not for 32; mode 36 goes off once both are set. A draw-complete
// procedure turns it on even where mode and flags would not.
TEST_F(PresenterTest, OffscreenDecisionFollowsModeFlagsAndDrawProc) {
  struct Case {
    bool proc;
    int16_t mode;
    uint32_t flags;
    bool on;
  };
  const LMSPresenterDrawComplete proc{0, [](LMSPresenterFrame*, uintptr_t) -> LMSErr { return 0; }, 0};
  for (const Case& c : {Case{false, 64, 0x1, false}, Case{false, 36, 0x1, true}, Case{false, 36, 0x5, false},
                        Case{false, 0, 0, true}, Case{false, 4, 0x4, false}, Case{false, 68, 0x1, false},
                        Case{false, 32, 0x4, true}, Case{true, 64, 0x5, true}}) {
    SCOPED_TRACE(testing::Message() << c.mode << " flags " << c.flags << " proc " << c.proc);
    const uint32_t id = NewView(c.flags);
    ASSERT_EQ(LMSPresenterSetGraphicsMode(id, c.mode, nullptr), kErrNone);
    if (c.proc) {
      ASSERT_EQ(LMSPresenterSetDrawCompleteProc(id, &proc), kErrNone);
    }
    EXPECT_EQ(LMSPresenterFind(id)->offscreenDrawing != 0, c.on);
  }
}

// The offscreen is not made when the port or size is set but when LMSPresenterPrepareOffscreen
// finds the view visible. It is dropped as soon as a new port depth or view size no longer matches
// it.
TEST_F(PresenterTest, OffscreenIsBuiltOnlyWhenVisibleAndKeptOnlyWhileThePortFits) {
  const uint32_t id = NewView(0);  // mode 64, no flags: offscreen drawing on
  LMSPresenterRecord* v = LMSPresenterFind(id);
  HostGWorld port32 = NewPort(32, 100, 80);
  ASSERT_EQ(LMSPresenterSetGraphicsPort(id, port32, nullptr), kErrNone);
  ASSERT_EQ(LMSPresenterSetDimensions(id, 0, Fx(40)), kErrNone);
  LMSPresenterPrepareOffscreen(v);
  EXPECT_FALSE(v->visible);
  EXPECT_EQ(v->offscreen, nullptr) << "width 0 is not visible";

  ASSERT_EQ(LMSPresenterSetDimensions(id, Fx(60), Fx(40)), kErrNone);
  HostMatrix m;
  HostSetIdentityMatrix(&m);
  // Moving the 60 by 40 view by 10 across and 20 down gives left 10, top 20, right 70 and bottom
  // 60. The offscreen itself starts at 0, 0, so its bounds are the plain 40 and 60.
  HostTranslateMatrix(&m, Fx(10), Fx(20));
  ASSERT_EQ(LMSPresenterSetMatrix(id, &m), kErrNone);
  EXPECT_EQ(v->viewRect.top, 20);
  EXPECT_EQ(v->viewRect.left, 10);
  EXPECT_EQ(v->viewRect.bottom, 60);
  EXPECT_EQ(v->viewRect.right, 70);
  LMSPresenterPrepareOffscreen(v);
  ASSERT_NE(v->offscreen, nullptr);
  EXPECT_EQ(v->offscreen->bounds.bottom, 40);
  EXPECT_EQ(v->offscreen->bounds.right, 60);
  const HostPixMap& pm = **v->offscreenPixMap;
  const auto* px = reinterpret_cast<const uint8_t*>(pm.baseAddr);
  // The AND of the three colour bytes is 0xFF only if each of them is. Byte 0 of the 32-bit pixel
  // carries no colour and is left out.
  EXPECT_EQ(px[1] & px[2] & px[3], 0xFF) << "cleared to white";
  // The offscreen maps back onto the view rectangle.
  HostRect origin{0, 0, 40, 60};
  HostTransformRect(&v->offscreen->callerMatrix, &origin);
  EXPECT_EQ(origin.left, 10);
  EXPECT_EQ(origin.top, 20);

  // The address is kept to tell an offscreen that was left in place from one that was dropped and
  // rebuilt with the same size.
  OffscreenState* before = v->offscreen;
  ASSERT_EQ(LMSPresenterSetGraphicsPort(id, port32, nullptr), kErrNone);
  EXPECT_EQ(v->offscreen, before) << "the same port keeps the offscreen";

  HostGWorld port8 = NewPort(8, 100, 80);
  ASSERT_EQ(LMSPresenterSetGraphicsPort(id, port8, nullptr), kErrNone);
  EXPECT_EQ(v->offscreen, nullptr) << "another depth drops it";
  LMSPresenterPrepareOffscreen(v);
  ASSERT_NE(v->offscreen, nullptr);
  EXPECT_EQ((*v->offscreenPixMap)->pixelSize, 8);
  // One pixel wider is enough: the offscreen is 60 wide, and setting 61 releases it at once,
  // without waiting for the next prepare.
  ASSERT_EQ(LMSPresenterSetDimensions(id, Fx(61), Fx(40)), kErrNone);
  EXPECT_EQ(v->offscreen, nullptr) << "another size drops it";
}

// Hiding and showing the view must not lose the port and clip that the wait movie draws with.
TEST_F(PresenterTest, ClipAndPortSurviveHidingAndShowingTheWaitMovie) {
  const uint32_t id = NewView(0x4 | 0x1);  // drawn straight to the port
  LMSPresenterRecord* v = LMSPresenterFind(id);
  HostGWorld port = NewPort(32, 100, 100);
  ASSERT_EQ(LMSPresenterSetGraphicsPort(id, port, nullptr), kErrNone);
  ASSERT_EQ(LMSPresenterSetDimensions(id, Fx(100), Fx(100)), kErrNone);
  HostRgnHandle clip = HostNewRegion();
  HostRect r{10, 10, 50, 50};
  HostRectRegion(clip, &r);
  ASSERT_EQ(LMSPresenterSetClip(id, clip), kErrNone);
  // Freed straight after being set, so the view must have made its own copy; the later checks
  // would otherwise read a dead region.
  HostFreeRegion(clip);
  // The last argument is the mask of flags to change and the one before it their new value, so
  // each round clears 0x4 and sets it again. Two rounds also catch state that survives just one
  // switch.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(LMSPresenterSetFlags(id, 0, 0x4), kErrNone);
    ASSERT_EQ(LMSPresenterSetFlags(id, 0x4, 0x4), kErrNone);
  }
  EXPECT_EQ(v->waitMovie.port, port);
  ASSERT_NE(v->waitMovie.clip, nullptr);
  HostRect b;
  HostRegionBounds(v->waitMovie.clip, &b);
  EXPECT_EQ(b.top, 10);
  EXPECT_EQ(b.right, 50);
  HostRgnHandle out = nullptr;
  ASSERT_EQ(LMSPresenterGetClip(id, &out), kErrNone);
  HostRegionBounds(out, &b);
  EXPECT_EQ(b.bottom, 50);
  // LMSPresenterGetClip gives out a region that the caller has to free, separate from the one the
  // view keeps.
  HostFreeRegion(out);
}

// Attaching and detaching presentations is reported through the link, and requests that name an
// unknown view must fail without touching their outputs.
TEST_F(PresenterTest, AttachedListVolumesAndUnknownViews) {
  // The link holds a plain function pointer, so its lambda cannot capture and records into a
  // static vector instead. It is cleared first because it outlives a single run of the test.
  static std::vector<std::pair<uint32_t, uint32_t>> told;
  told.clear();
  LMSPresentationLink link{};
  link.setView = [](uint32_t p, uint32_t view) { told.emplace_back(p, view); };
  LMSPresenterSetPresentationLink(&link);
  const uint32_t id = NewView(0);
  ASSERT_EQ(LMSPresenterAddPresentation(id, 501), kErrNone);
  ASSERT_EQ(LMSPresenterAddPresentation(id, 502), kErrNone);
  EXPECT_EQ(LMSPresenterCountPresentations(id), 2u);
  uint32_t p = 0;
  // Indexes start at 1: with two presentations attached, 0 and 3 are out of range and 2 gives the
  // second one, 502.
  EXPECT_EQ(LMSPresenterGetIndexedPresentation(id, 0, &p), kErrStreamBadData);
  EXPECT_EQ(LMSPresenterGetIndexedPresentation(id, 3, &p), kErrStreamBadData);
  ASSERT_EQ(LMSPresenterGetIndexedPresentation(id, 2, &p), kErrNone);
  EXPECT_EQ(p, 502u);
  ASSERT_EQ(LMSPresenterRemovePresentation(id, 501), kErrNone);
  // Two additions and one removal make three reports. The removal names view 0, which tells the
  // presentation that it no longer has one.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[2], std::make_pair(501u, 0u));
  EXPECT_EQ(LMSPresenterCountPresentations(id), 1u);

  ASSERT_EQ(LMSPresenterSetVolumes(id, 100, 200), kErrNone);
  int16_t left = 0, right = 0;
  ASSERT_EQ(LMSPresenterGetVolumes(id, &left, &right), kErrNone);
  EXPECT_EQ(left, 100);
  EXPECT_EQ(right, 200);

  const uint32_t unknown = id + 1000;
  EXPECT_EQ(LMSPresenterCountPresentations(unknown), 0u);
  // A marker value that the failing call below must leave as it is.
  left = 7;
  EXPECT_EQ(LMSPresenterGetVolumes(unknown, &left, &right), kErrParam);
  EXPECT_EQ(left, 7) << "outputs untouched";
  EXPECT_EQ(LMSPresenterSetFlags(unknown, 0, 0), kErrParam);
  // Disposing a view that does not exist counts as success, unlike the getters and setters, which
  // answer kErrParam.
  EXPECT_EQ(LMSDisposePresenter(unknown), kErrNone);
  EXPECT_EQ(LMSPresenterSetInfo(id, FCC("zzzz"), &left), kErrStreamUnsupported);
  LMSPresenterSetPresentationLink(nullptr);
}

// Stores a value through each setter, reads it back, then repeats the getters with an id that was
// never given out.
TEST_F(PresenterTest, GettersAnswerWhatTheSettersStoredAndUnknownViewsAreRefused) {
  const uint32_t id = NewView(0);
  HostGWorld port = NewPort(32, 64, 48);
  ASSERT_EQ(LMSPresenterSetGraphicsPort(id, port, nullptr), kErrNone);
  HostMatrix matrix{};
  matrix.matrix[0][0] = Fx(2);
  matrix.matrix[1][1] = Fx(2);
  matrix.matrix[2][2] = 1 << 30;
  ASSERT_EQ(LMSPresenterSetMatrix(id, &matrix), kErrNone);
  ASSERT_EQ(LMSPresenterSetDimensions(id, Fx(64), Fx(48)), kErrNone);
  const HostRGBColor color{1, 2, 3};
  ASSERT_EQ(LMSPresenterSetGraphicsMode(id, 36, &color), kErrNone);
  ASSERT_EQ(LMSPresenterSetFlags(id, 0x10, 0x10), kErrNone);

  HostPort gotPort = nullptr;
  // Starts as a non-null dummy, so the null device expected below must have been written by the
  // getter.
  HostDevice gotDevice = reinterpret_cast<HostDevice>(uintptr_t(1));
  ASSERT_EQ(LMSPresenterGetGraphicsPort(id, &gotPort, &gotDevice), kErrNone);
  EXPECT_EQ(gotPort, port);
  EXPECT_EQ(gotDevice, nullptr);
  HostMatrix gotMatrix{};
  ASSERT_EQ(LMSPresenterGetMatrix(id, &gotMatrix), kErrNone);
  // Compared byte for byte: the matrix must come back exactly as stored, not merely as an
  // equivalent one.
  EXPECT_EQ(std::memcmp(&gotMatrix, &matrix, sizeof matrix), 0);
  Fixed width = 0, height = 0;
  ASSERT_EQ(LMSPresenterGetDimensions(id, &width, &height), kErrNone);
  EXPECT_EQ(width, Fx(64));
  EXPECT_EQ(height, Fx(48));
  int16_t mode = 0;
  HostRGBColor gotColor{};
  ASSERT_EQ(LMSPresenterGetGraphicsMode(id, &mode, &gotColor), kErrNone);
  EXPECT_EQ(mode, 36);
  EXPECT_EQ(gotColor.blue, 3);
  uint32_t flags = 0;
  ASSERT_EQ(LMSPresenterGetFlags(id, &flags), kErrNone);
  // Only the bit under test is examined, since the view may carry other flags.
  EXPECT_EQ(flags & 0x10, 0x10u);
  EXPECT_EQ(LMSPresenterInvalidate(id, nullptr), kErrNone);
  EXPECT_EQ(LMSPresenterSetDrawTarget(id, nullptr), kErrNone);
  // A null output pointer is refused even though the view exists.
  EXPECT_EQ(LMSPresenterGetWaitMoviePicture(id, nullptr), kErrParam);

  // The attached presentations leave all at once, each told.
  static std::vector<std::pair<uint32_t, uint32_t>> told;
  told.clear();
  LMSPresentationLink link{};
  link.setView = [](uint32_t p, uint32_t view) { told.emplace_back(p, view); };
  LMSPresenterSetPresentationLink(&link);
  ASSERT_EQ(LMSPresenterAddPresentation(id, 601), kErrNone);
  ASSERT_EQ(LMSPresenterAddPresentation(id, 602), kErrNone);
  ASSERT_EQ(LMSPresenterRemoveAllPresentations(id), kErrNone);
  EXPECT_EQ(LMSPresenterCountPresentations(id), 0u);
  // Both additions come first, each naming the view, then both removals with view 0, in the order
  // the presentations were attached.
  EXPECT_EQ(told, (std::vector<std::pair<uint32_t, uint32_t>>{{601, id}, {602, id}, {601, 0}, {602, 0}}));
  LMSPresenterSetPresentationLink(nullptr);

  const uint32_t unknown = id + 1000;
  EXPECT_EQ(LMSPresenterGetGraphicsPort(unknown, &gotPort, &gotDevice), kErrParam);
  EXPECT_EQ(LMSPresenterGetMatrix(unknown, &gotMatrix), kErrParam);
  EXPECT_EQ(LMSPresenterGetDimensions(unknown, &width, &height), kErrParam);
  EXPECT_EQ(LMSPresenterGetGraphicsMode(unknown, &mode, &gotColor), kErrParam);
  EXPECT_EQ(LMSPresenterGetFlags(unknown, &flags), kErrParam);
  EXPECT_EQ(LMSPresenterInvalidate(unknown, nullptr), kErrParam);
  EXPECT_EQ(LMSPresenterSetDrawTarget(unknown, nullptr), kErrParam);
  HostPicHandle picture = nullptr;
  EXPECT_EQ(LMSPresenterGetWaitMoviePicture(unknown, &picture), kErrParam);
  // Like disposal, removing all presentations from an unknown view succeeds, as there is nothing
  // to remove.
  EXPECT_EQ(LMSPresenterRemoveAllPresentations(unknown), kErrNone);
}

}  // namespace
