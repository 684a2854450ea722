// The video stream handler with the host's real decompression stand-in on
// the manual clock: H.264 frames of a clip that ffmpeg makes (a key frame
// every second, 25 per second) go through a sample feed into the handler;
// the host's picture observer reports every picture put into the port,
// with the time base's time then, so each frame is seen drawn at its due
// time and equal, plane for plane, to libavcodec's own decode of the same
// bytes. Late frames, a lost frame, a hole with blanking, redraws after a
// port change, pictures, sessions and hostile descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "rtp/handlers/video_handler.h"
#include "rtp/handlers/video_schedule.h"
#include "core/log_ref.h"
#include "core/logs.h"
#include "tests/rtp/handlers/media_rig.h"

namespace {

using mediarig::Bytes;
using mediarig::HandlerRig;
using mediarig::Media;
using mediarig::Port;

// The picture size the whole rig shares: the port, the dimensions and the image description all
// use it. It has to match the size given to ffmpeg in TheClip, because pixel comparisons are made
// on buffers of 176 * 144 * 4 bytes.
constexpr int kWidth = 176, kHeight = 144;
constexpr uint32_t kScale = 90000;
// One frame lasts 40 ms. The rig idles every 10 ms, which is 900 units of this scale, so a due
// time falls exactly on every fourth idle. That is why the tests can compare drawing times for
// equality and not within a tolerance.
constexpr int64_t kFrame = 3600;  // 25 frames per second
// The manual clock advances in microseconds, so this is one millisecond for Advance, not a stream
// time. In stream units a millisecond is 90.
constexpr uint64_t kMs = 1000;
constexpr int kFrames = 100;

// What a test needs to know about each frame, in parallel vectors indexed by frame number. The map
// goes the other way, from the digest of a picture's planes to its number, which is how a drawn
// picture is recognised.
struct Clip {
  mediatest::Clip clip;
  std::vector<bool> key;
  std::vector<std::string> md5;  // libavcodec's own decode of every frame
  std::vector<Bytes> argb;       // converted as the host converts at accuracy 512
  std::map<std::string, int> index;
};

// An IDR picture among the frame's length-prefixed units.
bool IsIdr(const Bytes& p) {
  // Each unit is a four-byte big-endian length and then its bytes. Five bytes must remain, as the
  // type sits in the low five bits of the first byte after the length, and type 5 is an IDR slice.
  // A zero length still advances by four, and a length past the end simply ends the loop.
  for (size_t at = 0; at + 5 <= p.size();) {
    const size_t n = size_t(p[at]) << 24 | size_t(p[at + 1]) << 16 | size_t(p[at + 2]) << 8 | p[at + 3];
    if ((p[at + 4] & 0x1F) == 5) return true;
    at += 4 + n;
  }
  return false;
}

// Encodes and decodes the clip once, at the first call, and hands the same object to every test.
// References to its packets and pictures therefore stay valid for the whole run. Failures in here
// do not stop the building of the clip; the fixture's SetUp checks the result before a test body
// runs.
const Clip& TheClip() {
  static lmstest::TempDir* dir = new lmstest::TempDir;
  static const Clip c = [] {
    Clip c;
    const std::string path = dir->path() + "/clip.mp4";
    // A fixed key frame interval of 25 with scene cuts switched off puts the key frames at exactly
    // 0, 25, 50 and 75. The tests on lost frames and changed descriptions count on these numbers.
    EXPECT_TRUE(mediatest::Encode("testsrc=size=176x144:rate=25",
                                  {"-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                   "-profile:v", "baseline", "-tune", "zerolatency", "-x264-params",
                                   "keyint=25:min-keyint=25:scenecut=0"},
                                  path));
    EXPECT_TRUE(mediatest::ReadClip(path, &c.clip));
    AVCodecContext* ref = mediatest::OpenReference(c.clip.codec, c.clip.extradata);
    lmscodec::PictureConverter conv;
    for (const Bytes& p : c.clip.packets) {
      c.key.push_back(IsIdr(p));
      // The callback runs once for every picture decoded. Picture numbers match packet numbers
      // only if each packet yields one picture, in order, which the baseline profile and
      // zero-latency tuning provide for: there are no reordered frames to wait for.
      mediatest::DecodeWith(ref, p, [&](const AVFrame* f) {
        c.md5.push_back(mediatest::PlanesMD5(f));
        Bytes argb(size_t(f->width) * f->height * 4);
        conv.ToArgb(f, argb.data(), f->width * 4, 512);
        c.argb.push_back(std::move(argb));
      });
    }
    avcodec_free_context(&ref);
    // emplace keeps the first entry when two frames share a digest, so identical frames would
    // leave the map smaller than the clip. SetUp compares its size with kFrames to catch that.
    for (size_t i = 0; i < c.md5.size(); ++i) c.index.emplace(c.md5[i], int(i));
    return c;
  }();
  return c;
}

// A picture the host drew: which frame (by its planes) and when.
struct Drawn {
  // Why the host drew: a picture decoded at once, one shown by its frame time, or a redraw.
  // FramesDrawn leaves the redraws out.
  uint32_t cause;
  int frame;     // -1: not a frame of the clip
  int64_t when;  // the time base's time, stream scale
};

// A video handler with a port of its own and a record of every picture the host puts out. Frame
// feeds packets of the clip, RunTo moves the clock and idles, Observe is called back by the host
// as pictures are drawn, and FramesDrawn sorts the record by frame for the checks.
class VideoRig : public HandlerRig {
 public:
  VideoRig() : HandlerRig(kSHVideoSubtype, kScale), port(kWidth, kHeight) {
    // The observer is installed before the handler starts, so that no picture can be missed. It
    // gets the rig itself as its refcon.
    Media().SetPictureObserver(&Observe, this);
    Start();
    EXPECT_EQ(StreamHandlerSetPort(port.get()), 0);
    EXPECT_EQ(CallComponentSelector(handler, kSHSetDimensionsSelect, Fixed(kWidth << 16), Fixed(kHeight << 16)), 0);
    const Clip& c = TheClip();
    EXPECT_EQ(Describe(mediarig::ImageDescription(FCC("avc1"), kWidth, kHeight, {{FCC("avcC"), c.clip.extradata}})),
              0);
  }
  ~VideoRig() override {
    // The host would otherwise go on calling Observe with a pointer to a rig that is gone. This
    // body runs before the members, among them the drawn vector, are destroyed.
    Media().SetPictureObserver(nullptr, nullptr);
    Media().SetRefuseTimedDecoding(false);
  }
  ComponentResult StreamHandlerSetPort(HostPort p) {
    return CallComponentSelector(handler, kSHSetPortSelect, p, static_cast<HostDevice>(nullptr));
  }
  static void Observe(const LumaroPictureEvent* e, void* refcon) {
    auto* rig = static_cast<VideoRig*>(refcon);
    const auto& index = TheClip().index;
    // The digest is 16 raw bytes, not hex text, so the key is built with an explicit length; a
    // zero byte inside it must not cut it short.
    const auto it = index.find(std::string(reinterpret_cast<const char*>(e->planesMD5), 16));
    rig->drawn.push_back(Drawn{e->cause, it == index.end() ? -1 : it->second, rig->Now()});
  }
  // Submits packet i at its due time, i * 3600, marked as a key frame where the clip has one.
  // Without an extra record the frame carries no duration, and so it leaves no gap after it. The
  // index must stay below kFrames.
  int32_t Frame(int i, const SampleExtra* extra = nullptr) {
    const Clip& c = TheClip();
    return Submit(i * kFrame, c.key[size_t(i)] ? kSampleKey : 0, c.clip.packets[size_t(i)], extra);
  }
  // Idles every 10 ms of the clock up to stream time end; checks the
  // decompressor's bound at each idle.
  void RunTo(int64_t end, uint32_t flags = 0) {
    // The clock moves before each idle, so there is no idle at the time the loop starts from.
    // Tests that want frame 0 drawn at time 0 call Idle once themselves first. The loop ends after
    // the idle at the first step that reaches end, so a frame due exactly at end is still handled.
    while (Now() < end) {
      Advance(10 * kMs);
      Idle(flags);
      const SHVideoCounters k = Counters();
      maxDecoding = std::max(maxDecoding, k.decoding);
    }
  }
  SHVideoCounters Counters() {
    SHVideoCounters k{};
    EXPECT_EQ(StreamHandlerGetInfo(handler, kSHInfoVideoCounters, &k), 0);
    return k;
  }
  // The frames drawn by decoding, with the times they were drawn at.
  std::map<int, std::vector<int64_t>> FramesDrawn() const {
    // Pictures that match no frame of the clip are collected under -1, where a test can look for
    // them. A frame drawn twice has two times in its list, which is how the tests see that
    // something was drawn only once.
    std::map<int, std::vector<int64_t>> out;
    for (const Drawn& d : drawn)
      if (d.cause != kLumaroPictureRedrawn) out[d.frame].push_back(d.when);
    return out;
  }

  Port port;
  std::vector<Drawn> drawn;
  uint32_t maxDecoding = 0;
};

class VideoHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all. It has to come before the first
    // use of TheClip, which needs the program.
    if (!mediatest::HaveProgram(mediatest::kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(TheClip().md5.size(), size_t(kFrames));
    ASSERT_EQ(TheClip().index.size(), size_t(kFrames)) << "every frame of the clip looks different";
  }
};

TEST_F(VideoHandlerTest, EveryFrameIsDrawnAtItsDueTimeAsLibavcodecDecodesIt) {
  VideoRig rig;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  // The last of the 50 frames is due at 49 * 3600 = 176400. Running to 180900 goes past the end of
  // its 40 ms, so an extra drawing of it would show up in the record.
  rig.RunTo(50 * kFrame + 10 * 90);

  const auto drawn = rig.FramesDrawn();
  ASSERT_EQ(drawn.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(drawn.count(i), 1u);
    EXPECT_EQ(drawn.at(i), std::vector<int64_t>{i * kFrame}) << "drawn once, at its due time";
  }
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[49]);
  const SHVideoCounters k = rig.Counters();
  EXPECT_EQ(k.framesDisplayed, 50u);
  EXPECT_EQ(k.framesSkipped, 0u);
  EXPECT_LE(rig.maxDecoding, kSHVideoMaxDecoding);
  // A second holds 25 frames, so more than 20 with the decompressor at once shows that they are
  // handed over well before they are due, while the check above holds the number to its limit.
  EXPECT_GT(rig.maxDecoding, 20u) << "frames are handed over up to a second ahead";
}

TEST_F(VideoHandlerTest, FramesArrivingLateAreCaughtUpOnAndOnlyTheLastDueIsShown) {
  VideoRig rig;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  // The clock now stands at 90000. Frame 24 was due at 86400, the last one before now, and frame
  // 25 is due at exactly this moment.
  rig.RunTo(25 * kFrame);
  // Frames 10 to 49 arrive at once at one second: 10 to 24 are overdue.
  for (int i = 10; i < 50; ++i) ASSERT_EQ(rig.Frame(i), 0);
  const size_t before = rig.drawn.size();
  // Only the drew bit is looked at, since the result may carry other bits as well. The clock does
  // not move here: the whole catch-up happens within this single idle.
  ASSERT_EQ(rig.Idle() & kSHIdleResultDrew, kSHIdleResultDrew);
  ASSERT_EQ(rig.drawn.size(), before + 1) << "one picture for the catch-up";
  EXPECT_EQ(rig.drawn.back().frame, 24) << "the last frame due before now, decoded after 10 to 23";
  EXPECT_EQ(rig.drawn.back().when, 25 * kFrame);
  rig.RunTo(50 * kFrame + 900);

  const auto drawn = rig.FramesDrawn();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Frames 10 to 23 had to be decoded, because frame 24 is built on them, but their time had
    // passed, so no picture of them may appear.
    if (i >= 10 && i < 24) {
      EXPECT_EQ(drawn.count(i), 0u) << "decoded without being shown";
    } else {
      ASSERT_EQ(drawn.count(i), 1u);
      // The frame due right at the catch-up stays ready and is shown at
      // the next idle.
      const int64_t expected = i == 24 ? 25 * kFrame : i == 25 ? 25 * kFrame + 900 : i * kFrame;
      EXPECT_EQ(drawn.at(i).front(), expected);
    }
  }
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[49]) << "the decoder's reference chain was kept";
  const SHVideoCounters k = rig.Counters();
  // Skipped are 10 to 23, which makes 14. Displayed are 0 to 9 and 24 to 49, which makes 10 + 26 =
  // 36, so together they account for all 50 frames.
  EXPECT_EQ(k.framesSkipped, 14u);
  EXPECT_EQ(k.framesDisplayed, 36u);
}

TEST_F(VideoHandlerTest, ALostFrameWaitsForTheNextKeyFrame) {
  VideoRig rig;
  for (int i = 0; i < 75; ++i) {
    if (i == 30) {
      // The loss is told to the handler in place of frame 30. The frames after it arrive whole but
      // depend on it, so nothing can be shown until the key frame at 50.
      ASSERT_EQ(rig.SubmitLost(i * kFrame), 0);
    } else {
      ASSERT_EQ(rig.Frame(i), 0);
    }
  }
  rig.Play();
  rig.Idle();
  rig.RunTo(75 * kFrame);
  const auto drawn = rig.FramesDrawn();
  for (int i = 0; i < 75; ++i) {
    SCOPED_TRACE(i);
    if (i >= 30 && i < 50) {
      EXPECT_EQ(drawn.count(i), 0u);
    } else {
      ASSERT_EQ(drawn.count(i), 1u);
      EXPECT_EQ(drawn.at(i).front(), i * kFrame);
    }
  }
  // A picture decoded from a broken reference would differ from libavcodec's, and Observe would
  // have filed it under -1.
  EXPECT_EQ(drawn.count(-1), 0u) << "no picture decoded without its reference";
  EXPECT_EQ(rig.Counters().framesSkipped, 20u) << "the lost chunk and the 19 frames after it";
}

TEST_F(VideoHandlerTest, AHoleAfterTheLastFramesDurationIsBlankedOnce) {
  VideoRig rig;
  const HostRGBColor blue{0, 0, 0xFFFF};
  rig.port.SetBackground(blue);
  // With a duration of one frame on each sample, frame 24 ends at 90000 and nothing covers the
  // second until frame 50 at 180000. That is the hole.
  const SampleExtra oneFrame{0, kFixed1, 0, kFrame};
  for (int i = 0; i < 25; ++i) ASSERT_EQ(rig.Frame(i, &oneFrame), 0);
  for (int i = 50; i < 60; ++i) ASSERT_EQ(rig.Frame(i, &oneFrame), 0);
  rig.Play();
  rig.Idle();
  // At exactly 90000 the last frame is still on show; its end is passed only by the next idle, 10
  // ms later.
  rig.RunTo(25 * kFrame);
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[24]);

  // The last frame ends at one second: the next idle blanks, once.
  rig.Advance(10 * kMs);
  EXPECT_EQ(rig.Idle(), kSHIdleResultDrew);
  const Bytes blank = rig.port.Pixels();
  // Pixels are four bytes: alpha, red, green, blue. Red and green must both be zero everywhere,
  // which no leftover of the test picture would satisfy.
  for (size_t p = 0; p < blank.size(); p += 4) ASSERT_EQ(blank[p + 1] | blank[p + 2], 0) << "blue at " << p / 4;
  EXPECT_TRUE(rig.Counters().gap);
  rig.Advance(10 * kMs);
  EXPECT_EQ(rig.Idle(), 0u) << "blanked once";
  // Red is neither the background nor the frame, so the comparison after the redraw tells whether
  // the handler really painted.
  rig.port.Fill(HostRGBColor{0xFFFF, 0, 0});
  rig.Advance(10 * kMs);
  EXPECT_EQ(rig.Idle(kSHIdleRedraw), kSHIdleResultDrew) << "a redraw paints the area again";
  EXPECT_EQ(rig.port.Pixels(), blank);
  rig.port.Fill(HostRGBColor{0xFFFF, 0, 0});
  rig.Advance(10 * kMs);
  // With blanking forbidden the handler still answers that it drew, yet the red stays in the port.
  // A caller cannot conclude from the result alone that the area was painted.
  EXPECT_EQ(rig.Idle(kSHIdleRedraw | kSHIdleNoBlanking), kSHIdleResultDrew);
  EXPECT_NE(rig.port.Pixels(), blank) << "without painting";

  rig.RunTo(60 * kFrame);
  const auto drawn = rig.FramesDrawn();
  ASSERT_EQ(drawn.count(50), 1u);
  EXPECT_EQ(drawn.at(50).front(), 50 * kFrame) << "the next frame at its due time";
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[59]);
  EXPECT_FALSE(rig.Counters().gap);
}

TEST_F(VideoHandlerTest, AFrameWithoutADurationLeavesNoGap) {
  VideoRig rig;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  // The last frame is due at 4 * 3600 and the run goes on for about a second after it. With no
  // duration given it has no end, so it stays in the port and is not blanked.
  rig.RunTo(30 * kFrame);
  EXPECT_FALSE(rig.Counters().gap);
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[4]);
}

TEST_F(VideoHandlerTest, QueryOnlyIdlesDecodeNothingAndReportADueFrame) {
  VideoRig rig;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  // Frame 0 is due at time 0, so the query has something to report, and overdue is the whole
  // result. The two checks that follow show that it neither drew nor gave the decompressor
  // anything.
  EXPECT_EQ(rig.Idle(kSHIdleQueryOnly), kSHIdleResultOverdue);
  EXPECT_TRUE(rig.drawn.empty());
  EXPECT_EQ(rig.Counters().decoding, 0u);
}

TEST_F(VideoHandlerTest, RedrawsAfterAPortChangeAndPicturesShowTheCurrentFrame) {
  VideoRig rig;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(7 * kFrame);
  const Bytes& frame7 = TheClip().argb[7];
  ASSERT_EQ(rig.port.Pixels(), frame7);

  HostPicHandle picture = nullptr;
  ASSERT_EQ(StreamHandlerGetPicture(rig.handler, &picture), 0);
  ASSERT_NE(picture, nullptr);
  const auto* header = reinterpret_cast<const HostPictureHeader*>(*picture);
  EXPECT_EQ(header->frame.right - header->frame.left, kWidth);
  EXPECT_EQ(header->frame.bottom - header->frame.top, kHeight);
  // The handle holds a header directly followed by the pixels, so everything after the header
  // should equal the frame byte for byte.
  const Bytes pixels(reinterpret_cast<const uint8_t*>(*picture) + sizeof(HostPictureHeader),
                     reinterpret_cast<const uint8_t*>(*picture) + HostHandleSize(picture));
  EXPECT_EQ(pixels, frame7);
  HostFreePicture(picture);

  // A new port: the sequence starts again, and a redraw shows the frame
  // from its snapshot.
  Port other(kWidth, kHeight);
  ASSERT_EQ(rig.StreamHandlerSetPort(other.get()), 0);
  // The clock has not moved since frame 7 was drawn, so no new frame is due and whatever appears
  // in the new port must come from the redraw.
  rig.Idle(kSHIdleRedraw);
  EXPECT_EQ(other.Pixels(), frame7);
  // The new sequence has its own decoder: from the next key frame on the
  // pictures are whole again.
  rig.RunTo(30 * kFrame);
  EXPECT_EQ(other.Pixels(), TheClip().argb[29]) << "and goes on in the new port";
}

// In transparent mode each frame is drawn keyed on the operation colour
// over what the port held, and the redraw into a new port, which goes
// through an offscreen because the snapshot cannot be drawn in that mode
// directly, keys the current frame over the new port.
TEST_F(VideoHandlerTest, ATransparentFrameIsRedrawnKeyedThroughAnOffscreen) {
  const auto& argb = TheClip().argb;
  const uint8_t* k = argb[7].data();
  // The key is the first pixel of frame 7, so it surely occurs there. Multiplying by 257 repeats
  // the byte in both halves of the 16-bit component, 0xAB becoming 0xABAB, so its high byte gives
  // back the value exactly.
  const HostRGBColor key{uint16_t(k[1] * 257), uint16_t(k[2] * 257), uint16_t(k[3] * 257)};
  auto keyedOver = [&](Bytes under, const Bytes& frame) {
    // Pixels of the frame with the key colour leave what lies under them, all others replace it.
    // The alpha byte is left out of the comparison but copied with the rest.
    for (size_t p = 0; p < under.size(); p += 4)
      if (std::memcmp(&frame[p + 1], k + 1, 3) != 0) std::memcpy(&under[p], &frame[p], 4);
    return under;
  };
  auto filled = [](const HostRGBColor& c) {
    Bytes b(size_t(kWidth) * kHeight * 4);
    for (size_t p = 0; p < b.size(); p += 4) {
      b[p] = 0xFF;
      b[p + 1] = uint8_t(c.red >> 8);
      b[p + 2] = uint8_t(c.green >> 8);
      b[p + 3] = uint8_t(c.blue >> 8);
    }
    return b;
  };
  const HostRGBColor green{0, 0xFFFF, 0}, blue{0, 0, 0xFFFF};
  Bytes expect = filled(green);
  // Keyed pixels show whatever earlier frames left there, not the green alone, so the expected
  // picture is built up by laying frames 0 to 7 over each other in order.
  for (int i = 0; i <= 7; ++i) expect = keyedOver(expect, argb[size_t(i)]);
  // Guards the test itself: if no pixel had the key colour, a plain copy would pass as a keyed
  // drawing.
  ASSERT_NE(keyedOver(filled(blue), argb[7]), argb[7]) << "the key colour occurs in the frame";

  VideoRig rig;
  rig.port.Fill(green);
  ASSERT_EQ(rig.port.Pixels(), filled(green));
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetGraphicsModeSelect, int16_t(kModeTransparent), &key), 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(7 * kFrame);
  EXPECT_EQ(rig.port.Pixels(), expect);

  Port other(kWidth, kHeight);
  other.Fill(blue);
  ASSERT_EQ(rig.StreamHandlerSetPort(other.get()), 0);
  rig.Idle(kSHIdleRedraw);
  // Only frame 7 lies over the blue here. The new port never held frames 0 to 6, so unlike in the
  // first port nothing of them may show through the keyed pixels.
  EXPECT_EQ(other.Pixels(), keyedOver(filled(blue), argb[7]));
}

TEST_F(VideoHandlerTest, ASessionHandsFramesToTheDrawTarget) {
  VideoRig rig;
  struct Notes {
    int shvc = 0;
    static LMSErr Proc(uint32_t code, uintptr_t, uintptr_t refcon) {
      if (code == kSHNotifyVideoChange) ++reinterpret_cast<Notes*>(refcon)->shvc;
      return 0;
    }
  } notes;
  const SHNotificationRecord note{&Notes::Proc, reinterpret_cast<uintptr_t>(&notes)};
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetNotificationProcSelect, &note), 0);
  HostVisualContext target = Media().NewVisualContext(kLumaroVisualRefuseTimed);
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetDrawTargetSelect, reinterpret_cast<uintptr_t>(target)), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.RunTo(10 * kFrame);
  LumaroVisualContextState st{};
  ASSERT_TRUE(Media().VisualContextState(target, &st));
  EXPECT_EQ(st.frames, 10) << "the target refuses frame times: every frame decoded at once instead";
  // The target keeps the digest of the last picture it was given, so this proves both that the
  // order was right and that frame 9 was the last.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.planesMD5), 16), TheClip().md5[9]);
  EXPECT_EQ(notes.shvc, 1);
  // While a draw target is set, calls that belong to drawing into a port are refused with an error
  // of their own. The hand-off procedure below is refused likewise.
  EXPECT_EQ(CallComponentSelector(rig.handler, kSHInvalidateSelect), kSHErrSessionPath);
  const SHHandOffProcRecord handOff{};
  EXPECT_EQ(StreamHandlerSetSampleHandOffProc(rig.handler, &handOff), kSHErrSessionPath);
  EXPECT_TRUE(rig.Counters().sessionPath);
  // The handler has to let go of the target before it is disposed of below; in the other order it
  // would hold a context that no longer exists.
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetDrawTargetSelect, uintptr_t(0)), 0);
  Media().DisposeVisualContext(target);
}

TEST_F(VideoHandlerTest, HostileDescriptionsAreRefusedWithoutACrash) {
  const Clip& c = TheClip();
  struct Case {
    const char* name;
    std::function<Handle()> description;
  };
  // Each description is built by a function, so its handle comes into being only when its case
  // runs, after the rig has been set up.
  const std::vector<Case> cases = {
      {"too wide", [&] { return mediarig::ImageDescription(FCC("avc1"), 9000, 100, {{FCC("avcC"), c.clip.extradata}}); }},
      {"negative height", [] { return mediarig::ImageDescription(FCC("mjpa"), 64, -3); }},
      {"no decoder", [] { return mediarig::ImageDescription(FCC("XXXX"), kWidth, kHeight); }},
      {"no configuration", [] { return mediarig::ImageDescription(FCC("avc1"), kWidth, kHeight); }},
      {"cut short", [] { return mediarig::HandleWith(Bytes(40, 0)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VideoRig rig;
    // Even a bad description is taken without an error at this point. Its effect shows only later,
    // in that nothing is drawn and nothing stays queued, and so the results of the Frame calls
    // below are not checked either.
    ASSERT_EQ(rig.Describe(k.description()), 0);
    for (int i = 0; i < 30; ++i) rig.Frame(i);
    rig.Play();
    rig.RunTo(30 * kFrame);
    EXPECT_TRUE(rig.FramesDrawn().empty());
    const SHVideoCounters n = rig.Counters();
    EXPECT_EQ(n.decoding + n.ready, 0u) << "nothing is held up";
    EXPECT_EQ(n.framesDisplayed, 0u);
    // The feed gives back what it still holds, then closing the handler releases its own samples;
    // only after both can the pool be compared with its state at the start. The handler field is
    // cleared so that the closed instance is not used again.
    SampleFeed_FlushAll(&rig.feed);
    HostCloseComponent(rig.handler);
    rig.handler = 0;
    EXPECT_EQ(mediarig::PoolInUse(), rig.baseline()) << "every sample given back once";
  }
}

TEST_F(VideoHandlerTest, AnEquivalentDescriptionKeepsTheSequence) {
  VideoRig rig;
  struct Notes {
    int sdec = 0;
    static LMSErr Proc(uint32_t code, uintptr_t, uintptr_t refcon) {
      if (code == kSHNotifyDescriptionChanged) ++reinterpret_cast<Notes*>(refcon)->sdec;
      return 0;
    }
  } notes;
  const SHNotificationRecord note{&Notes::Proc, reinterpret_cast<uintptr_t>(&notes)};
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetNotificationProcSelect, &note), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.Frame(i), 0);
  // The same description again (a new id) while frames are decoded ahead.
  const Clip& c = TheClip();
  // If the new id alone made the sequence begin again, frames 10 to 24 would have to wait for the
  // key frame at 25, as they do in the next test. All 30 drawn on time shows that the running
  // decoder was kept.
  ASSERT_EQ(rig.Describe(mediarig::ImageDescription(FCC("avc1"), kWidth, kHeight, {{FCC("avcC"), c.clip.extradata}})),
            0);
  for (int i = 10; i < 30; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(30 * kFrame);
  const auto drawn = rig.FramesDrawn();
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(drawn.count(i), 1u);
    EXPECT_EQ(drawn.at(i).front(), i * kFrame);
  }
  EXPECT_EQ(notes.sdec, 1) << "one notification for the sequence begun";
}

// A description of another size while frames are decoded ahead: the
// frames of the old one are finished first, then the sequence begins
// again (and says so) and waits for a key frame.
TEST_F(VideoHandlerTest, ADifferentDescriptionWaitsForTheOldFramesAndAKeyFrame) {
  VideoRig rig;
  struct Notes {
    int sdec = 0;
    static LMSErr Proc(uint32_t code, uintptr_t, uintptr_t refcon) {
      if (code == kSHNotifyDescriptionChanged) ++reinterpret_cast<Notes*>(refcon)->sdec;
      return 0;
    }
  } notes;
  const SHNotificationRecord note{&Notes::Proc, reinterpret_cast<uintptr_t>(&notes)};
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetNotificationProcSelect, &note), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.Frame(i), 0);
  const Clip& c = TheClip();
  // Only the size differs; the decoder configuration is the same. The frames therefore still
  // decode to the clip's own pictures and can be recognised by their digests once the new sequence
  // runs.
  ASSERT_EQ(rig.Describe(mediarig::ImageDescription(FCC("avc1"), kWidth / 2, kHeight / 2,
                                                    {{FCC("avcC"), c.clip.extradata}})),
            0);
  for (int i = 10; i < 40; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(40 * kFrame);
  const auto drawn = rig.FramesDrawn();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (i >= 10 && i < 25) {
      EXPECT_EQ(drawn.count(i), 0u) << "no key frame since the new sequence began";
    } else {
      ASSERT_EQ(drawn.count(i), 1u);
      EXPECT_EQ(drawn.at(i), std::vector<int64_t>{i * kFrame});
    }
  }
  EXPECT_EQ(notes.sdec, 2) << "one notification for each sequence begun";
  // Frames 10 to 24: they follow the new description, but the next key frame is 25.
  EXPECT_EQ(rig.Counters().framesSkipped, 15u);
}

// Drawing into an offscreen for compositing (idle flag 0x40) decodes
// synchronously: each frame drawn at once at the first idle that reaches
// its time, and never before.
TEST_F(VideoHandlerTest, CompositingIdlesDrawEachFrameAtTheFirstIdleOfItsTime) {
  VideoRig rig;
  for (int i = 0; i < 25; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  // Idles every 15 ms: due times fall between idles.
  while (rig.Now() < 25 * kFrame) {
    // Idling comes before the clock moves, so frame 0 is drawn at time 0. Frame 1 is due at 40 ms
    // and the idles fall at 30 and 45 ms, so it must appear at 45 ms: 450 units late, inside the
    // bound of 15 * 90 = 1350 checked below.
    rig.Idle(kSHIdleOffscreenTime);
    rig.Advance(15 * kMs);
  }
  ASSERT_EQ(rig.drawn.size(), 25u);
  for (const Drawn& d : rig.drawn) {
    SCOPED_TRACE(d.frame);
    EXPECT_EQ(d.cause, kLumaroPictureDecoded);
    const int64_t due = d.frame * kFrame;
    EXPECT_GE(d.when, due) << "not before its time";
    EXPECT_LT(d.when, due + 15 * 90) << "at the first idle after it";
  }
  EXPECT_TRUE(rig.Counters().synchronous);
  EXPECT_EQ(rig.Counters().framesSkipped, 0u);
}

// Preroll to a later time once the handler has played: the frames before
// it are decoded without being shown, the frame due then is shown.
TEST_F(VideoHandlerTest, APrerollDecodesUpToItsTimeAndShowsTheFrameDueThen) {
  VideoRig rig;
  for (int i = 0; i < 25; ++i) ASSERT_EQ(rig.Frame(i), 0);
  const SHPlayModeRecord early{0, kFixed1};
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayPreroll, &early), 0);
  rig.Idle();
  EXPECT_TRUE(rig.drawn.empty()) << "nothing before the first rate";

  rig.Play();
  rig.Idle();
  rig.RunTo(5 * kFrame);
  // The handler is stopped at frame 5, but the time base behind Now goes on running, or the RunTo
  // below would never end. The preroll time is given on its own and does not depend on where that
  // clock stands.
  ASSERT_EQ(StreamHandlerSetRate(rig.handler, 0), 0);
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayStopped, nullptr), 0);
  rig.RunTo(5 * kFrame + 900);
  const size_t before = rig.drawn.size();
  // Frame 20 is due at 0.8 s (480 in the presentation scale). The frames
  // due before then are one batch, of which the last is shown; the frame
  // due right then ends the batch and is shown at the next idle.
  const SHPlayModeRecord at{480, kFixed1};
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayPreroll, &at), 0);
  EXPECT_EQ(rig.Idle() & kSHIdleResultDrew, kSHIdleResultDrew);
  ASSERT_EQ(rig.drawn.size(), before + 1) << "one picture";
  EXPECT_EQ(rig.drawn.back().frame, 19);
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[19]) << "decoded on its references";
  EXPECT_EQ(rig.Counters().framesSkipped, 13u) << "6 to 18 decoded, not shown (0 to 5 were played)";
  EXPECT_EQ(rig.Idle() & kSHIdleResultDrew, kSHIdleResultDrew);
  EXPECT_EQ(rig.drawn.back().frame, 20);
  EXPECT_EQ(rig.port.Pixels(), TheClip().argb[20]);
  EXPECT_EQ(rig.Idle() & kSHIdleResultDrew, 0u) << "nothing more is due at the preroll time";
}

// The display matrix: the source rectangle ('oclp') onto the display
// rectangle, then the caller's matrix. A centre crop drawn at its own size
// and moved back by the caller's matrix lands where it was in the frame,
// and nothing outside it is touched.
TEST_F(VideoHandlerTest, ASourceCropAndTheCallersMatrixPlaceThePicture) {
  struct Case {
    const char* name;
    HostRect crop;  // empty: the whole source
    int16_t width, height;
    Fixed dx, dy;
  };
  // The order is top, left, bottom, right: 132 - 44 = 88 wide and 108 - 36 = 72 high, the same as
  // the display size of the second case, so the crop is not scaled. Its offset, 44 across and 36
  // down, is what the matrix adds back.
  const HostRect centre{36, 44, 108, 132};
  for (const Case& k : {Case{"whole source, no matrix", HostRect{}, kWidth, kHeight, 0, 0},
                        Case{"centre crop moved back", centre, 88, 72, Fixed(44 << 16), Fixed(36 << 16)}}) {
    SCOPED_TRACE(k.name);
    VideoRig rig;
    // Red marks the pixels the handler has not touched, and the copy taken here is what the
    // outside of the crop is compared with.
    rig.port.Fill(HostRGBColor{0xFFFF, 0, 0});
    const Bytes red = rig.port.Pixels();
    ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetDimensionsSelect, Fixed(k.width << 16), Fixed(k.height << 16)),
              0);
    HostMatrix m;
    HostSetIdentityMatrix(&m);
    HostTranslateMatrix(&m, k.dx, k.dy);
    ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetMatrixSelect, &m), 0);
    // An empty rectangle is never sent: the first case is meant to run without any source
    // rectangle set.
    if (k.crop.right > k.crop.left) {
      ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoClip, &k.crop), 0);
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.Frame(i), 0);
    rig.Play();
    rig.Idle();
    rig.RunTo(3 * kFrame);
    const HostRect in = k.crop.right > k.crop.left ? k.crop : HostRect{0, 0, kHeight, kWidth};
    const Bytes got = rig.port.Pixels();
    const Bytes& frame = TheClip().argb[2];
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const bool inside = y >= in.top && y < in.bottom && x >= in.left && x < in.right;
        const size_t at = (size_t(y) * kWidth + size_t(x)) * 4;
        ASSERT_TRUE(std::equal(got.begin() + long(at), got.begin() + long(at) + 4,
                               (inside ? frame : red).begin() + long(at)))
            << "at " << x << "," << y << (inside ? " (the frame)" : " (untouched)");
      }
  }
}

// Option bit 8 asks for the highest accuracy: the running sequence
// converts the following pictures as the host does at 1024.
TEST_F(VideoHandlerTest, TheHighAccuracyOptionReachesTheRunningSequence) {
  const Clip& c = TheClip();
  Bytes accurate;
  AVCodecContext* ref = mediatest::OpenReference(c.clip.codec, c.clip.extradata);
  lmscodec::PictureConverter conv;
  // Frames 0 to 5 are all decoded, as each builds on the one before. The callback overwrites the
  // buffer every time, so frame 5 is left at the end.
  for (int i = 0; i <= 5; ++i)
    mediatest::DecodeWith(ref, c.clip.packets[size_t(i)], [&](const AVFrame* f) {
      accurate.assign(size_t(f->width) * f->height * 4, 0);
      conv.ToArgb(f, accurate.data(), f->width * 4, kAccuracyHighest);
    });
  avcodec_free_context(&ref);
  ASSERT_NE(accurate, c.argb[5]) << "the two accuracies convert apart";

  VideoRig rig;
  for (int i = 0; i <= 5; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(2 * kFrame);
  EXPECT_EQ(rig.port.Pixels(), c.argb[2]);
  // All six frames were submitted before the option is set, and frame 2 has just been drawn at the
  // normal accuracy. The change must therefore act on samples already with the handler, not only
  // on later ones.
  ASSERT_EQ(StreamHandlerSetOptionFlags(rig.handler, 1u << 8, 1u << 8), 0);
  rig.RunTo(5 * kFrame);
  EXPECT_EQ(rig.port.Pixels(), accurate);
}

TEST_F(VideoHandlerTest, WithoutSynchronousDrawingFramesAreOnlyDecodedAhead) {
  VideoRig rig;
  // The key is set only around the initialise call, which is where the handler has to pick it up,
  // and is removed at once so that the tests that follow in the same host do not see it.
  lmstest::Host().SetDebugKey("lms_sync_draw", "0");
  ASSERT_EQ(StreamHandlerInitialize(rig.handler, nullptr), 0);
  lmstest::Host().SetDebugKey("lms_sync_draw", nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle(kSHIdleRedraw);
  rig.RunTo(5 * kFrame);
  // Exactly five pictures: the redraw idle at time 0, which could ask for drawing at once, must
  // not add one of its own.
  ASSERT_EQ(rig.drawn.size(), 5u);
  for (const Drawn& d : rig.drawn) EXPECT_EQ(d.cause, kLumaroPictureTimed) << "frame " << d.frame;
}

TEST_F(VideoHandlerTest, ATimingEntryWithoutAMediaEndHasNoEnd) {
  VideoRig rig;
  // The forever marker stands where the end of the media range would. All five frames must still
  // be drawn, so it may not be taken for a time that limits them.
  const SampleTiming open{kSampleTimingKind, 0, 0, kSampleTimeForever, 0, 0, kFixed1};
  ASSERT_EQ(SampleFeed_SetTiming(&rig.feed, &open), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(5 * kFrame);
  EXPECT_EQ(rig.FramesDrawn().size(), 5u);
}

TEST_F(VideoHandlerTest, TheModeOverrideEndsWithTheModeLastGiven) {
  VideoRig rig;
  const HostRGBColor key{0xFFFF, 0, 0xFFFF};
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetGraphicsModeSelect, int16_t(kModeTransparent), &key), 0);
  EXPECT_EQ(rig.Counters().effectiveMode, kModeTransparent);
  const SHGraphicsOverride blend{32, HostRGBColor{0x8000, 0x8000, 0x8000}};
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoGraphicsOverride, &blend), 0);
  EXPECT_EQ(rig.Counters().effectiveMode, 32);
  // A mode set during an override is remembered but has no effect yet. It replaces the transparent
  // mode from before, which is why kModeSrcOr is in force at the end.
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetGraphicsModeSelect, int16_t(kModeSrcOr), &key), 0);
  EXPECT_EQ(rig.Counters().effectiveMode, 32) << "held while the override lasts";
  // Dither copy serves as the sign that the override is over and is not itself used as a mode.
  const SHGraphicsOverride end{kModeDitherCopy, {}};
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoGraphicsOverride, &end), 0);
  EXPECT_EQ(rig.Counters().effectiveMode, kModeSrcOr);
}

TEST_F(VideoHandlerTest, ThePacketLogGetsALineASecond) {
  VideoRig rig;
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("video-lines", kLMSLogLineEnd, &log), 0);
  LMSLogSetBufferSize(log, 1 << 20);
  const LogRef ref{kLogRefTag, log, kLogKindFull, 0, HostMicrosecondClock(), 5};
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoPacketLog, &ref), 0);
  for (int i = 0; i < 75; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(75 * kFrame);
  const std::string text(reinterpret_cast<const char*>(*log->text.handle), log->text.length);
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream f(line);
    // getline yields an empty field between two tabs but none after a trailing tab. The count of
    // 18 checked below thus also requires the last column to be filled.
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    rows.push_back(fields);
  }
  // The first line at the first idle, then one a second.
  ASSERT_EQ(rows.size(), 3u) << text;
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& r = rows[k];
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "5");
    for (int i = 3; i < 15; ++i) EXPECT_EQ(r[size_t(i)], "");
    // The first line has no interval behind it, so its rates are zero; the later ones cover about
    // a second of 25 frames each. The tolerance allows for a line that falls a frame or two off
    // the full second.
    EXPECT_NEAR(std::stod(r[15]), k == 0 ? 0.0 : 25.0, 2.0) << "frames shown per second";
    EXPECT_NEAR(std::stod(r[16]), k == 0 ? 0.0 : 25.0, 2.0) << "frames decoded or skipped per second";
    // This holds even for the third line, near two seconds: of the 75 frames about 24 are still to
    // be shown then.
    EXPECT_GT(std::stoi(r[17]), 20) << "frames waiting";
  }
  EXPECT_GT(std::stoul(rows[2][2]) - std::stoul(rows[1][2]), 1000000u) << "microseconds since the log began";
  LMSReleaseLog(log);
}

TEST_F(VideoHandlerTest, StatisticsAndProperties) {
  VideoRig rig;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.Play();
  rig.Idle();
  rig.RunTo(5 * kFrame);
  uint32_t type = 0, size = 0, flags = 0;
  ASSERT_EQ(CallComponentSelector(rig.handler, kComponentGetPropertyInfoSelect, FCC("imag"), FCC("deep"), &type, &size,
                                  &flags),
            0);
  EXPECT_EQ(type, FCC("ui32"));
  int32_t depth = 0;
  uint32_t used = 0;
  ASSERT_EQ(CallComponentSelector(rig.handler, kComponentGetPropertySelect, FCC("imag"), FCC("deep"), uint32_t(4), &depth,
                                  &used),
            0);
  EXPECT_EQ(depth, 24);
  PNStringRef name = nullptr;
  ASSERT_EQ(CallComponentSelector(rig.handler, kComponentGetPropertySelect, FCC("nrml"), FCC("frmt"),
                                  uint32_t(sizeof name), &name, &used),
            0);
  char text[64] = {0};
  ASSERT_TRUE(HostPNStringGetCString(name, text, sizeof text, kPNStringEncodingUTF8));
  EXPECT_STREQ(text, "H.264") << "the codec's name stands in for an empty description name";
  // The property getter hands out a reference that the caller owns, so it is released once the
  // text has been copied out.
  HostPNRelease(name);

  struct Calls {
    int n = 0;
    static void Proc(LMSErr, uintptr_t refcon) { ++reinterpret_cast<Calls*>(refcon)->n; }
  } calls;
  const SHDrawCompleteRecord ddcb{&Calls::Proc, reinterpret_cast<uintptr_t>(&calls)};
  // A size of 4 is less than the record needs. The handler must refuse it and not read a partial
  // record; the same call with the true size then succeeds.
  EXPECT_EQ(CallComponentSelector(rig.handler, kComponentSetPropertySelect, FCC("strm"), FCC("ddcb"), uint32_t(4), &ddcb),
            -210);
  ASSERT_EQ(CallComponentSelector(rig.handler, kComponentSetPropertySelect, FCC("strm"), FCC("ddcb"),
                                  uint32_t(sizeof ddcb), &ddcb),
            0);
  for (int i = 5; i < 10; ++i) ASSERT_EQ(rig.Frame(i), 0);
  rig.RunTo(10 * kFrame);
  // The procedure was set after frames 0 to 4 had been shown, so only 5 to 9 count. Frame 5 was
  // submitted right at its due time and is drawn at the next idle, but it is still completed once.
  EXPECT_EQ(calls.n, 5) << "once for every frame completed";

  Fixed dims[2] = {0, 0};
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoImageDimensions, dims), 0);
  // Dimensions come back as 16.16 fixed point, so a width of 176 is 176 * 65536 = 11534336.
  EXPECT_EQ(dims[0], kWidth << 16);
  EXPECT_EQ(dims[1], kHeight << 16);
  Fixed fps = 0;
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoFrameRate, &fps), 0);
  EXPECT_GT(fps, 0);
}

}  // namespace
