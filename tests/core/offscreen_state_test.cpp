// The offscreen drawing state over the host's pixel worlds.
#include "core/offscreen_state.h"

#include <gtest/gtest.h>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

// Channels run from 0 to 0xFFFF, while Argb below returns 8 bits for each. A pixel painted with
// kRed reads back as 0xFFFF0000.
constexpr HostRGBColor kRed{0xFFFF, 0, 0};
constexpr HostRGBColor kGreen{0, 0xFFFF, 0};
constexpr HostRGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};

// Converts to 16.16 fixed point, so Fx(2) is 0x20000 and Fx(1) / 2 is 0x8000.
Fixed Fx(int v) { return Fixed(v) * 0x10000; }

// Valid for 32-bit worlds only, with h as the column and v as the row. The bytes are read one at a
// time, alpha first, so the result does not depend on the processor's byte order. Rows are
// rowBytes apart, which need not equal width times 4.
uint32_t Argb(HostGWorld w, int h, int v) {
  const HostPixMap& pm = **HostGetOffscreenPixMap(w);
  const auto* p = reinterpret_cast<const uint8_t*>(pm.baseAddr) + v * pm.rowBytes + h * 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool Same(const HostRGBColor& a, const HostRGBColor& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// A state, a 32-bit destination world of 8 x 8, and a marker world that
// stands for the caller's current world (it must be current again after
// every call that draws).
class OffscreenStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lmstest::Host();
    ASSERT_EQ(OffscreenState_New(&s_), kErrNone);
    dest_ = NewWorld(32, 8, 8);
    marker_ = NewWorld(32, 1, 1);
    // Each test starts with the marker current, which is what ExpectMarkerCurrent relies on.
    HostSetGWorld(marker_, nullptr);
  }
  // The state goes first because it may still have dest_ as its port. The marker then stops being
  // current before it is freed with the other worlds.
  void TearDown() override {
    EXPECT_EQ(OffscreenState_Dispose(s_), kErrNone);
    HostSetGWorld(nullptr, nullptr);
    for (HostGWorld w : worlds_) HostFreeOffscreen(w);
  }
  HostGWorld NewWorld(int16_t depth, int16_t w, int16_t h, HostCTabHandle colors = nullptr) {
    HostGWorld g = nullptr;
    // The rectangle's fields run top, left, bottom, right, so height comes before width.
    HostRect r{0, 0, h, w};
    EXPECT_EQ(HostNewImageOffscreen(&g, depth, &r, colors, nullptr, 0), kErrNone);
    worlds_.push_back(g);
    return g;
  }
  // The caller's world is put back afterwards, but c stays as the fore colour of w. Tests that
  // check the fore colour have to set it again after a Fill.
  void Fill(HostGWorld w, const HostRGBColor& c, HostRect r) {
    HostPort port;
    HostDevice device;
    HostGetGWorld(&port, &device);
    HostSetGWorld(w, nullptr);
    HostSetForeColor(&c);
    HostPaintRect(&r);
    HostSetGWorld(port, device);
  }
  void ExpectMarkerCurrent() {
    HostPort port = nullptr;
    HostGetGWorld(&port, nullptr);
    EXPECT_EQ(port, marker_) << "the caller's world is current again";
  }

  OffscreenState* s_ = nullptr;
  HostGWorld dest_ = nullptr, marker_ = nullptr;
  std::vector<HostGWorld> worlds_;
};

TEST_F(OffscreenStateTest, StartsWithIdentityDitherCopyAndMidGrey) {
  HostMatrix id;
  HostSetIdentityMatrix(&id);
  EXPECT_TRUE(HostEqualMatrix(&s_->callerMatrix, &id));
  EXPECT_TRUE(HostEqualMatrix(&s_->scaleMatrix, &id));
  EXPECT_TRUE(HostEqualMatrix(&s_->drawingMatrix, &id));
  EXPECT_EQ(s_->mode, kModeDitherCopy);
  EXPECT_TRUE(Same(s_->opColor, HostRGBColor{0x8000, 0x8000, 0x8000}));
  EXPECT_EQ(s_->world, nullptr);
  EXPECT_EQ(OffscreenState_New(nullptr), kErrParam);
  EXPECT_EQ(OffscreenState_Dispose(nullptr), kErrNone);
  EXPECT_EQ(OffscreenState_SetMatrix(s_, nullptr), kErrParam);

  // The third argument is a mask: bits outside it keep their value. Starting from 0, the calls
  // give 0x0F, then 0x3F, and clearing bit 0 leaves 0x3E.
  EXPECT_EQ(OffscreenState_SetFlags(s_, 0xFF, 0x0F), kErrNone);
  EXPECT_EQ(OffscreenState_SetFlags(s_, 0x30, 0x30), kErrNone);
  EXPECT_EQ(OffscreenState_SetFlags(s_, 0x00, 0x01), kErrNone);
  EXPECT_EQ(s_->flags, 0x3Eu);
  HostMatrix rot = id;
  // One off-diagonal entry, here 0.5 in 16.16, is enough to make the matrix complex. A null matrix
  // counts as not complex.
  rot.matrix[0][1] = 0x8000;
  EXPECT_TRUE(IsComplexMatrix(&rot));
  EXPECT_FALSE(IsComplexMatrix(&id));
  EXPECT_FALSE(IsComplexMatrix(nullptr));
}

TEST_F(OffscreenStateTest, SameMatrixTwiceDoesNotRecompute) {
  HostMatrix m;
  HostSetIdentityMatrix(&m);
  HostScaleMatrix(&m, Fx(2), Fx(2), 0, 0);
  ASSERT_EQ(OffscreenState_SetMatrix(s_, &m), kErrNone);
  EXPECT_TRUE(HostEqualMatrix(&s_->drawingMatrix, &m));
  // The planted value must survive the second call with an equal matrix.
  s_->drawingMatrix.matrix[2][0] = 12345;  // would be overwritten by a recompute
  ASSERT_EQ(OffscreenState_SetMatrix(s_, &m), kErrNone);
  EXPECT_EQ(s_->drawingMatrix.matrix[2][0], 12345);
}

TEST_F(OffscreenStateTest, EmptySizeFailsAndDrawWithoutPortBuildsNothing) {
  // Starting from 9 shows that the call writes the flag even when the answer is 0.
  uint8_t changed = 9;
  EXPECT_EQ(OffscreenState_SetSize(s_, 0, 0, &changed), kErrNone) << "0 x 0 is the size it already has";
  EXPECT_EQ(changed, 0);
  // A single zero side is enough to fail, and no world is built.
  EXPECT_EQ(OffscreenState_SetSize(s_, Fx(4), 0, &changed), kErrEmptyRect);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(s_->world, nullptr);
  EXPECT_EQ(OffscreenState_SetSize(s_, Fx(4), Fx(3), &changed), kErrNone);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(OffscreenState_SetSize(s_, Fx(4), Fx(3), &changed), kErrNone);
  EXPECT_EQ(changed, 0) << "the same pending size does nothing";

  OffscreenState* bare = nullptr;
  ASSERT_EQ(OffscreenState_New(&bare), kErrNone);
  // The fields are set directly because OffscreenState_SetSize would build a world at once. This
  // gives a state with a size but neither world nor port.
  bare->width = Fx(2);
  bare->height = Fx(2);
  EXPECT_EQ(OffscreenState_Draw(bare), kErrNoPort);
  EXPECT_EQ(bare->world, nullptr);
  // A failed build is retried when the world is asked for.
  ASSERT_EQ(OffscreenState_SetPort(bare, dest_, nullptr), kErrNone);
  EXPECT_EQ(OffscreenState_SetPort(bare, nullptr, nullptr), kErrNone);
  EXPECT_EQ(bare->port, dest_) << "a port of 0 is ignored";
  HostGWorld w = nullptr;
  EXPECT_EQ(OffscreenState_GetWorld(bare, &w, nullptr), kErrNone);
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(Argb(w, 1, 1), 0xFFFFFFFFu) << "built white";
  OffscreenState_Dispose(bare);
  ExpectMarkerCurrent();
}

TEST_F(OffscreenStateTest, DepthAndColoursComeFromTheDestination) {
  HostCTabHandle table = HostNewColorTable(8);
  HostColorTableChanged(table);
  HostGWorld dest8 = NewWorld(8, 4, 4, table);
  // The port is set before the size, because setting the size builds the world and takes depth and
  // colours from the port at that moment.
  ASSERT_EQ(OffscreenState_SetPort(s_, dest8, nullptr), kErrNone);
  ASSERT_EQ(OffscreenState_SetSize(s_, Fx(5), Fx(6), nullptr), kErrNone);
  const HostPixMap& pm = **s_->pixMap;
  EXPECT_EQ(pm.pixelSize, 8);
  // The seed identifies the contents of a colour table, so equal seeds mean that the destination's
  // colours were taken over.
  EXPECT_EQ((*pm.pmTable)->ctSeed, (*table)->ctSeed);
  // Width 5 and height 6 differ, so swapped sides would show here.
  EXPECT_EQ(s_->bounds.bottom, 6);
  EXPECT_EQ(s_->bounds.right, 5);
  HostFreeColorTable(table);

  OffscreenState* plain = nullptr;
  ASSERT_EQ(OffscreenState_New(&plain), kErrNone);
  ASSERT_EQ(OffscreenState_SetSize(plain, Fx(2), Fx(2), nullptr), kErrNone);
  EXPECT_EQ((*plain->pixMap)->pixelSize, 32) << "no port: 32 bits";
  OffscreenState_Dispose(plain);
}

TEST_F(OffscreenStateTest, LiveSizeChangesOnlyScaleUntilLiveEnds) {
  ASSERT_EQ(OffscreenState_SetSize(s_, Fx(4), Fx(4), nullptr), kErrNone);
  HostGWorld first = s_->world;
  ASSERT_EQ(OffscreenState_SetLive(s_, 1), kErrNone);
  uint8_t changed = 9;
  // While live, the 4 x 4 world stays and the scale makes up the difference: 8 / 4 is 2 across and
  // 2 / 4 is 0.5 down. The caller's matrix is the identity, so the drawing matrix equals the
  // scale.
  ASSERT_EQ(OffscreenState_SetSize(s_, Fx(8), Fx(2), &changed), kErrNone);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(s_->world, first);
  EXPECT_EQ(s_->bounds.right, 4);
  EXPECT_EQ(s_->scaleMatrix.matrix[0][0], Fx(2));
  EXPECT_EQ(s_->scaleMatrix.matrix[1][1], Fx(1) / 2);
  EXPECT_EQ(s_->drawingMatrix.matrix[0][0], Fx(2));
  ASSERT_EQ(OffscreenState_SetSize(s_, Fx(6), Fx(3), nullptr), kErrNone);

  // Ending live builds a world at the last size asked for, 6 x 3. World and size then agree, so
  // the scale returns to the identity.
  ASSERT_EQ(OffscreenState_SetLive(s_, 0), kErrNone);
  EXPECT_EQ(s_->bounds.right, 6);
  EXPECT_EQ(s_->bounds.bottom, 3);
  EXPECT_EQ((*s_->pixMap)->bounds.right, 6);
  HostMatrix id;
  HostSetIdentityMatrix(&id);
  EXPECT_TRUE(HostEqualMatrix(&s_->scaleMatrix, &id));
  EXPECT_TRUE(HostEqualMatrix(&s_->drawingMatrix, &id));
}

TEST_F(OffscreenStateTest, DrawModesSetAndRestoreColours) {
  ASSERT_EQ(OffscreenState_SetPort(s_, dest_, nullptr), kErrNone);
  ASSERT_EQ(OffscreenState_SetSize(s_, Fx(2), Fx(1), nullptr), kErrNone);
  Fill(s_->world, kRed, HostRect{0, 0, 1, 1});  // offscreen: red, white
  // What op means depends on the mode. The copy modes ignore it, transparent skips source pixels
  // of that colour, and blend uses it as the weight of the source.
  struct Case {
    int16_t mode;
    HostRGBColor op;
    uint32_t first, second;  // destination pixels (0,0) and (1,0), over green
  } cases[] = {
      {kModeDitherCopy, kGreen, 0xFFFF0000u, 0xFFFFFFFFu},
      {kModeSrcCopy, kGreen, 0xFFFF0000u, 0xFFFFFFFFu},
      {kModeTransparent, kWhite, 0xFFFF0000u, 0xFF00FF00u},  // white is the operation colour: skipped
      {kModeTransparent | kModeDitherBit, kWhite, 0xFFFF0000u, 0xFF00FF00u},
      {kModeBlend, HostRGBColor{0, 0, 0}, 0xFF00FF00u, 0xFF00FF00u},  // weight 0: destination kept
  };
  // The two colours differ from each other and from every op in the table, so a colour left behind
  // by a draw cannot pass for a restored one.
  const HostRGBColor portFore{0x1111, 0x2222, 0x3333}, portOp{0x4444, 0x5555, 0x6666};
  Fill(dest_, portFore, HostRect{7, 7, 8, 8});  // leaves portFore as the destination's fore colour
  HostSetGWorld(dest_, nullptr);
  HostSetOpColor(&portOp);
  HostSetGWorld(marker_, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Fill(dest_, kGreen, HostRect{0, 0, 1, 2});
    HostSetGWorld(dest_, nullptr);
    // The Fill just above left green as the destination's fore colour, so the value to be restored
    // is set again for each case.
    HostSetForeColor(&portFore);
    HostSetGWorld(marker_, nullptr);
    ASSERT_EQ(OffscreenState_SetGraphicsMode(s_, c.mode, &c.op), kErrNone);
    ASSERT_EQ(OffscreenState_Draw(s_), kErrNone);
    EXPECT_EQ(Argb(dest_, 0, 0), c.first);
    EXPECT_EQ(Argb(dest_, 1, 0), c.second);
    ExpectMarkerCurrent();
    // Fore and operation colour belong to the current port, so the destination is made current to
    // read them and the marker is put back afterwards.
    HostSetGWorld(dest_, nullptr);
    HostRGBColor fore, op;
    HostGetForeColor(&fore);
    HostGetOpColor(&op);
    HostSetGWorld(marker_, nullptr);
    EXPECT_TRUE(Same(fore, portFore));
    EXPECT_TRUE(Same(op, portOp));
  }
}

TEST_F(OffscreenStateTest, ClearAndClipUseOwnCopies) {
  ASSERT_EQ(OffscreenState_SetPort(s_, dest_, nullptr), kErrNone);
  ASSERT_EQ(OffscreenState_SetSize(s_, Fx(2), Fx(1), nullptr), kErrNone);
  Fill(s_->world, kRed, HostRect{0, 0, 1, 2});
  // Green is set in the offscreen world first, so that a clear using the port's own colour would
  // show as green pixels.
  HostSetGWorld(s_->world, nullptr);
  HostSetForeColor(&kGreen);
  HostSetGWorld(marker_, nullptr);
  ASSERT_EQ(OffscreenState_Clear(s_), kErrNone);
  EXPECT_EQ(Argb(s_->world, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Argb(s_->world, 1, 0), 0xFFFFFFFFu);
  ExpectMarkerCurrent();
  HostSetGWorld(s_->world, nullptr);
  HostRGBColor fore;
  HostGetForeColor(&fore);
  HostSetGWorld(marker_, nullptr);
  EXPECT_TRUE(Same(fore, kGreen)) << "the offscreen's fore colour is restored";

  HostRgnHandle clip = HostNewRegion();
  // Top 0, left 1, bottom 1, right 2: the region covers pixel (1,0) only.
  HostRect right{0, 1, 1, 2};
  HostRectRegion(clip, &right);
  ASSERT_EQ(OffscreenState_SetClip(s_, clip), kErrNone);
  HostFreeRegion(clip);  // the state keeps its own copy
  // The offscreen is all white after the clear, so a red destination shows the clip: (0,0) must
  // stay red and (1,0) must turn white.
  Fill(dest_, kRed, HostRect{0, 0, 1, 2});
  ASSERT_EQ(OffscreenState_Draw(s_), kErrNone);
  EXPECT_EQ(Argb(dest_, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(Argb(dest_, 1, 0), 0xFFFFFFFFu);
  // A null region removes the clip, and the state no longer holds a copy.
  EXPECT_EQ(OffscreenState_SetClip(s_, nullptr), kErrNone);
  EXPECT_EQ(s_->clip, nullptr);
}

}  // namespace
