// The base stream handler's graphics state, statistics and properties,
// and the stream-handler utilities.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/statistics.h"
#include "rtp/handlers/handler_util.h"
#include "tests/rtp/handlers/handler_test_util.h"

namespace {

using handlertest::R;
using handlertest::Rig;

// Drives a stream handler component through its selectors and checks what it passes on, draws,
// counts and reports. The visual tests use GraphicsRig, which gives the handler one record and an
// offscreen world; calls reaching the recording side land in R().graphics and R().draws, read by
// Calls() and Redrew(), so these logs have to be emptied after setup and before the step under
// test. The statistics and property tests submit records or set a movie, then read the handler's
// answers back. The last tests call the SHUtil functions directly, with a registered media
// component that just counts its calls.
std::string Calls() {
  std::string out;
  for (const auto& g : R().graphics) out += (out.empty() ? "" : " ") + g;
  return out;
}

// Built without the host (tables are made before it is bound).
HostMatrix Scale(Fixed s) {
  // Value initialisation zeroes the off-diagonal terms, so only the three diagonal elements need
  // setting.
  HostMatrix m{};
  m.matrix[0][0] = s;
  m.matrix[1][1] = s;
  // The corner element is a Fract while the other two are Fixed, so its one is kFract1. With
  // kFixed1 here, Scale(kFixed1) would not be the identity the tests take it for.
  m.matrix[2][2] = kFract1;
  return m;
}

// A quarter turn: with row vectors (1, 0) goes to (0, 1) and (0, 1) to (-1, 0). The terms off the
// diagonal make it what the cases below call a complex matrix. The corner element is kept from
// Scale().
HostMatrix Rotated() {
  HostMatrix m = Scale(kFixed1);
  m.matrix[0][0] = 0;
  m.matrix[0][1] = kFixed1;
  m.matrix[1][0] = -kFixed1;
  m.matrix[1][1] = 0;
  return m;
}

// The caller owns the returned region and must free it. The arguments follow HostRect's order:
// top, left, bottom, right.
HostRgnHandle RectRegion(int16_t top, int16_t left, int16_t bottom, int16_t right) {
  HostRgnHandle r = HostNewRegion();
  const HostRect rect{top, left, bottom, right};
  HostRectRegion(r, &rect);
  return r;
}

// A handler ready to draw into a 64 x 48 world, with a redraw check: an
// idle redraws the last image when the handler asked for a redraw.
struct GraphicsRig : Rig {
  GraphicsRig() {
    Options(kSHOptionScheduling);
    // Time 2^40 lies far beyond the time 1 at which Redrew() idles, so the record is not due there
    // and a draw seen by Redrew() is not its ordinary showing.
    Submit(int64_t(1) << 40);  // a stream record to present (a redraw is its present step's)
    const HostRect bounds{0, 0, 48, 64};
    EXPECT_EQ(HostNewImageOffscreen(&world, 32, &bounds, nullptr, nullptr, 0), 0);
    CallComponentSelector(handler, kSHSetPortSelect, static_cast<HostPort>(world), static_cast<HostDevice>(nullptr));
    // Width comes first here, in 16.16 fixed point, while the bounds above are top, left, bottom,
    // right: both say 64 wide and 48 high.
    CallComponentSelector(handler, kSHSetDimensionsSelect, Fixed(64 << 16), Fixed(48 << 16));
    // Uses up a redraw asked for by the port and dimension calls, so that a later Redrew() reports
    // just what the test did. The log is cleared after it, which also drops what this idle
    // recorded.
    Redrew();
    R().graphics.clear();
  }
  // The handler was given the world as its port, so it is closed before the world is freed. The
  // base destructor runs after this body and must find 0, not the closed instance.
  ~GraphicsRig() {
    HostCloseComponent(handler);
    handler = 0;
    HostFreeOffscreen(world);
  }
  // Empties the draw log, idles once at time 1 and looks at the last draw. The flags must equal
  // kSHDrawRedrawLast exactly; no draw at all gives false. The idle also consumes the request, so
  // a second call gives false unless something asked for a redraw in between.
  bool Redrew() {
    R().draws.clear();
    At(1);
    Idle(1);
    return !R().draws.empty() && R().draws.back().drawFlags == kSHDrawRedrawLast;
  }
  // Owned by the rig: made in the constructor, freed in the destructor after the handler is
  // closed.
  HostGWorld world = nullptr;
};

// Each case makes one call on a fresh rig and checks two things: what the target was told at once,
// and whether the next idle redraws. Compositing shows as "matrix port" in the log; it needs the
// offscreen option together with a rotated matrix, a cutting clip or a blending mode.
TEST(HandlerVisualState, WhenCompositingStartsAndWhatTheTargetIsTold) {
  struct Case {
    const char* name;
    // Adds kSHOptionOffscreenAllowed to the rig's options.
    bool allowed;
    std::function<void(ComponentInstance)> calls;
    // The exact text Calls() must give, names in call order; empty when the change stays inside
    // the handler.
    std::string told;
    bool redraw;
  };
  const HostMatrix identity = Scale(kFixed1);
  const HostMatrix rotated = Rotated();
  const HostMatrix doubled = Scale(2 * kFixed1);
  // The lambda keeps the pointer, not the matrix, so the matrices above must live as long as the
  // cases do.
  auto matrix = [](const HostMatrix* m) {
    return [m](ComponentInstance h) { CallComponentSelector(h, kSHSetMatrixSelect, m); };
  };
  // The picture is 48 high and 64 wide: (-10, -10, 100, 100) holds all of it, while (0, 0, 20, 20)
  // cuts it.
  auto clip = [](int16_t t, int16_t l, int16_t b, int16_t r) {
    return [=](ComponentInstance h) {
      HostRgnHandle rgn = RectRegion(t, l, b, r);
      CallComponentSelector(h, kSHSetClipSelect, rgn);
      // Freed before the redraw check runs, so the handler has to manage that idle without the
      // caller's region.
      HostFreeRegion(rgn);
    };
  };
  auto mode = [](int16_t m) {
    return [m](ComponentInstance h) {
      CallComponentSelector(h, kSHSetGraphicsModeSelect, m, static_cast<const HostRGBColor*>(nullptr));
    };
  };
  const std::vector<Case> cases = {
      {"a scaling matrix goes to the target", true, matrix(&doubled), "matrix", true},
      {"a complex matrix without offscreen goes to the target", false, matrix(&rotated), "matrix", true},
      {"a complex matrix starts compositing", true, matrix(&rotated), "matrix port", true},
      {"a clip holding the whole picture is no clip", true, clip(-10, -10, 100, 100), "", true},
      {"a clip that cuts starts compositing", true, clip(0, 0, 20, 20), "matrix port", true},
      {"a cutting clip without offscreen is only kept", false, clip(0, 0, 20, 20), "", true},
      {"modes 0 and 64 are only stored", true, mode(0), "", true},
      {"a blending mode starts compositing", true, mode(kModeTransparent), "matrix port", true},
      {"setting the stored matrix again does nothing", true, matrix(&identity), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicsRig rig;
    rig.Options(c.allowed ? kSHOptionScheduling | kSHOptionOffscreenAllowed : kSHOptionScheduling);
    // This case needs the identity stored beforehand. The first call stores it, Redrew() uses up
    // the redraw and the log is emptied, which leaves the second call to be measured alone. The
    // std::string makes this a comparison of text instead of pointers.
    if (c.name == std::string("setting the stored matrix again does nothing")) {
      matrix(&identity)(rig.handler);
      rig.Redrew();
      R().graphics.clear();
    }
    c.calls(rig.handler);
    // Read before Redrew() idles, so the expected text covers the call alone.
    EXPECT_EQ(Calls(), c.told);
    EXPECT_EQ(rig.Redrew(), c.redraw);
  }
}

// The rotation switches compositing on and its log is dropped. The matrix and port calls that
// follow must then leave the log empty, even though a plain scaling matrix went to the target in
// the table above.
TEST(HandlerVisualState, CompositingStaysOnAndDrawsThePicture) {
  GraphicsRig rig;
  rig.Options(kSHOptionScheduling | kSHOptionOffscreenAllowed);
  const HostMatrix rotated = Rotated();
  CallComponentSelector(rig.handler, kSHSetMatrixSelect, &rotated);
  R().graphics.clear();
  // Later changes go to the offscreen state, not to the target.
  const HostMatrix doubled = Scale(2 * kFixed1);
  CallComponentSelector(rig.handler, kSHSetMatrixSelect, &doubled);
  CallComponentSelector(rig.handler, kSHSetPortSelect, static_cast<HostPort>(rig.world),
                        static_cast<HostDevice>(nullptr));
  EXPECT_EQ(Calls(), "");
  // The target drew: the idle composites (through the offscreen state).
  R().idleOut = kSHIdleResultDrew;
  ComponentResult result = 1;
  int64_t t = 0;
  uint32_t out = 0;
  result = StreamHandlerIdle(rig.handler, &t, 0, &out);
  EXPECT_EQ(result, 0);
  // Only the drew bit is compared; other bits in the result may be set.
  EXPECT_EQ(out & kSHIdleResultDrew, kSHIdleResultDrew);
  // The handler must answer with the matrix set last, not with the rotation that started
  // compositing.
  HostMatrix back{};
  CallComponentSelector(rig.handler, kSHGetMatrixSelect, &back);
  EXPECT_EQ(std::memcmp(&back, &doubled, sizeof back), 0);
}

// Reads a four-byte property. A handler that writes nothing leaves 0xEEEEEEEE, which cannot be
// mistaken for a count of 0. The result code goes to err when one is given, otherwise a failure
// shows only through that value.
uint32_t PropertyU32(ComponentInstance h, FourCC c, FourCC id, ComponentResult* err = nullptr) {
  uint32_t v = 0xEEEEEEEE;
  uint32_t actual = 0;
  const ComponentResult r = CallComponentSelector(h, kComponentGetPropertySelect, c, id, uint32_t(4), &v, &actual);
  if (err) *err = r;
  return v;
}

TEST(HandlerStatistics, EntriesNamesAndPercentages) {
  Rig rig;
  rig.Options(kSHOptionScheduling);
  for (int64_t t : {10, 20, 30, 40}) ASSERT_EQ(rig.Submit(t), 0);
  rig.At(40);
  rig.Idle(40);  // 10, 20 and 30 late: skipped; 40 shown
  // Submitted after the idle at 40 and each idled at its own time, so neither is late. The totals
  // become 3 shown and 3 skipped of 6 received.
  for (int64_t t : {50, 60}) ASSERT_EQ(rig.Submit(t), 0);
  rig.At(50);
  rig.Idle(50);
  rig.At(60);
  rig.Idle(60);
  EXPECT_EQ(PropertyU32(rig.handler, FCC("strm"), FCC("chpl")), 3u);
  EXPECT_EQ(PropertyU32(rig.handler, FCC("strm"), FCC("chsk")), 3u);
  EXPECT_EQ(PropertyU32(rig.handler, FCC("strm"), FCC("chrc")), 6u);
  // The percentage is 16.16 fixed point: 3 skipped of 6 is 50.0, or 50 << 16.
  EXPECT_EQ(PropertyU32(rig.handler, FCC("strm"), FCC("chsp")), uint32_t(50 << 16));
  for (bool visual : {false, true}) {
    SCOPED_TRACE(visual);
    R().eyes = visual;
    rig.Options(kSHOptionScheduling);
    HostAtomContainer c = nullptr;
    ASSERT_EQ(HostNewAtomContainer(&c), 0);
    // The statistics go into a container that the test creates and disposes of itself.
    LMSStatRequest q{FCC("all "), c, 0, kStatWriteName};
    ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoStatistics, &q), 0);
    std::vector<FourCC> tags;
    // The walk begins at 0 to get the first child; a is both the previous atom and the output. It
    // ends on an error or when no next atom is given.
    for (HostAtom a = 0; HostAtomNextChildAnyType(c, 0, a, &a) == 0 && a != 0;) {
      FourCC type = 0;
      HostAtomGetTypeAndID(c, a, &type, nullptr);
      tags.push_back(type);
    }
    // Order counts, since whole vectors are compared. A visual handler adds 'afrt' just before the
    // closing 'qudr'.
    std::vector<FourCC> expected = {FCC("frmt"), FCC("crcd"), FCC("qusz"), FCC("cpld"), FCC("cskp"), FCC("pskp")};
    if (visual) expected.push_back(FCC("afrt"));
    expected.push_back(FCC("qudr"));
    EXPECT_EQ(tags, expected);
    // The data format of the description last notified.
    const HostAtom frmt = HostAtomFindChildByIndex(c, 0, FCC("frmt"), 1, nullptr);
    int32_t size = 0;
    Ptr data = nullptr;
    ASSERT_EQ(HostAtomGetDataPointer(c, HostAtomFindChildByIndex(c, frmt, FCC("data"), 1, nullptr), &size, &data), 0);
    // Both values are copied from raw bytes, so this compares the stored byte order and not the
    // integer FCC() would give.
    FourCC format = 0, expect = 0;
    std::memcpy(&format, data, 4);
    std::memcpy(&expect, "tstd", 4);  // the rig's description, as stored
    EXPECT_EQ(format, expect);
    HostDisposeAtomContainer(c);
  }
  // A Pascal string: the length in name[0], the text from name + 1, so 256 bytes hold the longest
  // possible name.
  unsigned char name[256] = {0};
  SHStatNameRecord n{FCC("crcd"), name};
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoStatName, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Samples received");
  // An unknown selector is no error but gives an empty name. The buffer still holds the previous
  // name, so a length of 0 shows that it was written.
  n.selector = FCC("what");
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoStatName, &n), 0);
  EXPECT_EQ(name[0], 0);
  // The number starts at -1, so the 0 expected below must come from the handler.
  SHNameRecord nameInfo{0, 0, -1, name};
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoName, &nameInfo), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Stream handler");
  EXPECT_EQ(nameInfo.number, 0);
}

TEST(HandlerProperties, TableErrorsTokensAndStreamNumbers) {
  Rig a;
  const ComponentInstance h = a.handler;
  struct Case {
    const char* name;
    FourCC propClass, id;
    // The size claimed to the handler, not the size of the real buffer, which is 8 bytes in both
    // loops.
    uint32_t size;
    ComponentResult result;
  };
  // 'momy' exists in two classes: the 'objt' row is readable but wants 8 bytes, the 'strm' row
  // refuses reading even with 8. The unknown property also gets 8 bytes, so its error is not about
  // room.
  const std::vector<Case> reads = {
      {"unknown", FCC("strm"), FCC("what"), 8, -2195},
      {"short buffer", FCC("strm"), FCC("ques"), 2, -210},
      {"a pointer row needs a pointer's room", FCC("objt"), FCC("momy"), 4, -210},
      {"the settable movie is not readable", FCC("strm"), FCC("momy"), 8, kErrParam},
      {"a counter", FCC("strm"), FCC("ques"), 4, 0},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    uint64_t buffer = 0;
    uint32_t actual = 0;
    EXPECT_EQ(CallComponentSelector(h, kComponentGetPropertySelect, c.propClass, c.id, c.size, &buffer, &actual),
              c.result);
  }
  // Used purely as an identity shared by three handlers; it points at no object.
  const uintptr_t movie = 0x5A5A0000;
  // The last row is setup as well: it leaves the movie on h, which the numbering below relies on.
  const std::vector<Case> writes = {
      {"not settable", FCC("objt"), FCC("kind"), 8, -2191},
      {"two bytes of a movie", FCC("strm"), FCC("momy"), 2, -210},
      {"four bytes of a movie", FCC("strm"), FCC("momy"), 4, -210},
      {"the movie", FCC("strm"), FCC("momy"), 8, 0},
  };
  ComponentResult err = 0;
  // Has to come before the writes, while h still has no movie.
  PropertyU32(h, FCC("objt"), FCC("numb"), &err);
  EXPECT_EQ(err, kErrParam) << "no stream number without an owning movie";
  for (const Case& c : writes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallComponentSelector(h, kComponentSetPropertySelect, c.propClass, c.id, c.size, &movie), c.result);
  }
  EXPECT_EQ(PropertyU32(h, FCC("objt"), FCC("type")), FCC("trec"));
  EXPECT_EQ(PropertyU32(h, FCC("objt"), FCC("clas")), FCC("strm"));
  // Three handlers of one movie are its stream elements 1, 2 and 3.
  ComponentInstance others[2] = {};
  // h received the movie first, then others[0] and others[1]; the numbers are expected in that
  // order.
  for (auto& o : others) {
    ASSERT_EQ(HostOpenDefaultComponent(kStreamHandlerType, FCC("trec"), &o), 0);
    ASSERT_EQ(CallComponentSelector(o, kComponentSetPropertySelect, FCC("strm"), FCC("momy"), uint32_t(8), &movie),
              0);
  }
  const ComponentInstance all[3] = {h, others[0], others[1]};
  for (int i = 0; i < 3; ++i) {
    int16_t number = 0;
    uint32_t actual = 0;
    ASSERT_EQ(CallComponentSelector(all[i], kComponentGetPropertySelect, FCC("objt"), FCC("numb"), uint32_t(2), &number,
                                    &actual),
              0);
    EXPECT_EQ(number, i + 1);
    EXPECT_EQ(actual, 2u);
  }
  for (auto& o : others) HostCloseComponent(o);
  // Objects: a dictionary of the statistics, the property list, a name.
  PNDictionaryRef stats = nullptr;
  uint32_t actual = 0;
  ASSERT_EQ(CallComponentSelector(h, kComponentGetPropertySelect, FCC("strm"), FCC("stat"), uint32_t(8), &stats,
                                  &actual),
            0);
  ASSERT_NE(stats, nullptr);
  // Seven is also the number of entries the statistics test lists for a handler that is not
  // visual.
  EXPECT_GE(HostPNDictionaryGetCount(stats), 7);
  // The handler hands over a reference, which the caller releases; the list and the name below
  // work the same way.
  HostPNRelease(stats);
  PNDataRef list = nullptr;
  ASSERT_EQ(CallComponentSelector(h, kComponentGetPropertySelect, FCC("pnfo"), FCC("list"), uint32_t(8), &list,
                                  &actual),
            0);
  EXPECT_EQ(HostPNDataGetLength(list), 20 * 20);
  HostPNRelease(list);
  PNStringRef kind = nullptr;
  ASSERT_EQ(CallComponentSelector(h, kComponentGetPropertySelect, FCC("objt"), FCC("kind"), uint32_t(8), &kind,
                                  &actual),
            0);
  char text[64] = {0};
  HostPNStringGetCString(kind, text, sizeof text, kPNStringEncodingUTF8);
  EXPECT_STREQ(text, "Stream handler");
  HostPNRelease(kind);
  uint32_t type = 0, size = 0, flags = 0;
  EXPECT_EQ(CallComponentSelector(h, kComponentGetPropertyInfoSelect, FCC("strm"), FCC("momy"), &type, &size, &flags),
            0);
  EXPECT_EQ(flags, 2u);
  EXPECT_EQ(size, sizeof(void*));
}

TEST(HandlerUtil, TimesConversionsAndDescriptions) {
  struct Later {
    int64_t a, b;
    bool later;
  };
  // Rows with extreme values rule out comparing by subtraction: INT64_MAX - (-5) overflows.
  for (const Later& c : std::vector<Later>{{5, 5, false}, {6, 5, true}, {INT64_MAX, -5, true}, {-5, INT64_MAX, false},
                                           {INT64_MIN, INT64_MAX, false}}) {
    EXPECT_EQ(SHUtil_TimeIsLater(&c.a, &c.b), c.later) << c.a << " " << c.b;
  }
  const SampleTiming t{1, 0, 0, 600, 1000, 2000, kFixed1};
  struct Round {
    int64_t media;
    uint32_t stream, presentation;
    int64_t due;
  };
  // With equal scales the timing's 1000 is subtracted: 1500 gives 500 and -5 gives -1005. In the
  // third row 1000 at scale 90000 gives 0, so that offset counts in the stream's scale. The way
  // back must restore the media time exactly.
  for (const Round& c : std::vector<Round>{{1500, 600, 600, 500}, {-5, 600, 600, -1005}, {1000, 90000, 600, 0}}) {
    int64_t due = 0, back = 0;
    SHUtil_MediaToTimeBaseTime(&c.media, c.stream, &t, c.presentation, &due);
    EXPECT_EQ(due, c.due);
    SHUtil_TimeBaseToMediaTime(&due, &t, c.presentation, c.stream, &back);
    EXPECT_EQ(back, c.media);
  }
  // 60 units at 600 a second are 0.1 s, which is 9000 at 90000 a second.
  const SampleTiming late{1, 0, 60, 600, 0, 0, kFixed1};
  int64_t m = 0, due = 0;
  SHUtil_MediaToTimeBaseTime(&m, 90000, &late, 600, &due);
  EXPECT_EQ(due, 9000) << "the presentation start in the stream scale";
  EXPECT_EQ(SHUtil_Convert(INT64_MAX, 600, 90000), INT64_MAX);
  // Going from 90000 to 600 would divide by 150, yet the maximum stays the maximum. Ordinary
  // values that overflow, such as 2^62 times 150 below, are clamped to it.
  EXPECT_EQ(SHUtil_Convert(INT64_MAX, 90000, 600), INT64_MAX);
  EXPECT_EQ(SHUtil_Convert(int64_t(1) << 62, 600, 90000), INT64_MAX);
  // -1 / 150 rounds down to -1; truncation would give 0.
  EXPECT_EQ(SHUtil_Convert(-1, 90000, 600), -1) << "floors";
  EXPECT_EQ(SHUtil_AddTimes(INT64_MAX, 5), INT64_MAX);
  EXPECT_EQ(SHUtil_SubtractTimes(INT64_MIN, 5), INT64_MIN);

  // Descriptions: the copy is sized by the description's own field.
  std::string bytes(40, 'x');
  const uint32_t size24 = 24;
  std::memcpy(bytes.data(), &size24, 4);
  SampleDescriptionView view{1, 1, HostHandleFromBytes(bytes.data(), bytes.size()), 0, 0, 0};
  // Starts larger than needed: the copy has to shrink it from 100 to the 24 bytes the description
  // claims, not to the 40 the source handle holds.
  Handle copy = HostAllocateHandle(100);
  ASSERT_EQ(SHUtil_CopySampleDescription(&view, &copy), 0);
  EXPECT_EQ(HostHandleSize(copy), 24u);
  // One more than the 40 bytes in the handle, so copying it would read past the end.
  const uint32_t tooBig = 41;
  std::memcpy(*view.description, &tooBig, 4);
  EXPECT_EQ(SHUtil_CopySampleDescription(&view, &copy), kErrParam);
  // Fits in the handle but is shorter than the 16-byte header seen in the round trip test.
  const uint32_t tooSmall = 12;
  std::memcpy(*view.description, &tooSmall, 4);
  EXPECT_EQ(SHUtil_CopySampleDescription(&view, &copy), kErrParam);
  HostFreeHandle(copy);
  HostFreeHandle(view.description);
  Handle tiny = HostAllocateClearedHandle(10);
  EXPECT_EQ(SHUtil_DescriptionToNative(FCC("soun"), tiny), kErrParam);
  HostFreeHandle(tiny);
  // The duration is the distance between the last two fields: 250 - 100 = 150. A null record gives
  // 0 and overwrites the earlier result.
  SampleExtra d{0, kFixed1, 100, 250};
  int64_t duration = -1;
  SHUtil_GetSampleDuration(&d, &duration);
  EXPECT_EQ(duration, 150);
  SHUtil_GetSampleDuration(nullptr, &duration);
  EXPECT_EQ(duration, 0);
}

// A media handler that converts nothing but counts its calls.
int gMediaCalls = 0;
// Answers 0 to every selector and counts only the two conversions, so a description's bytes come
// back as they were handed in.
ComponentResult MediaDispatch(ComponentParameters* p, void*) {
  if (p->what == kMediaHandlerDescriptionToNativeSelect || p->what == kMediaHandlerDescriptionToBigEndianSelect)
    ++gMediaCalls;
  return 0;
}

TEST(HandlerUtil, DescriptionHeaderRoundTrip) {
  lmstest::HostEnvironment env;
  const ComponentDescription d{FCC("mhlr"), FCC("tmed"), 0, 0, 0};
  lmstest::Host().RegisterComponent(&d, &MediaDispatch, "media", 1);
  // Big-endian: the length 20, a four-byte type, six zero bytes, the index 7 at offset 14, then
  // four bytes for the media handler. Since MediaDispatch changes nothing, these four must stay
  // the same both ways.
  const uint8_t be[20] = {0, 0, 0, 20, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0, 0, 7, 9, 9, 9, 9};
  Handle h = HostHandleFromBytes(be, sizeof be);
  ASSERT_EQ(SHUtil_DescriptionToNative(FCC("tmed"), h), 0);
  uint32_t size = 0;
  std::memcpy(&size, *h, 4);
  EXPECT_EQ(size, 20u);
  uint16_t index = 0;
  std::memcpy(&index, *h + 14, 2);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(std::memcmp(*h + 16, be + 16, 4), 0) << "the rest is the media handler's";
  ASSERT_EQ(SHUtil_DescriptionToBigEndian(FCC("tmed"), h), 0);
  EXPECT_EQ(std::memcmp(*h, be, sizeof be), 0);
  // One call to native and one back.
  EXPECT_EQ(gMediaCalls, 2);
  HostFreeHandle(h);
}

}  // namespace
