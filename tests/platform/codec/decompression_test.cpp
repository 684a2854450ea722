// The host's image decompression: frames of real clips (made by ffmpeg
// at test time) decoded through sequences equal libavcodec's own decode
// of the same bytes, drawn into the port pixel for pixel; timed frames
// appear at their due time on the manual clock, from the host's task;
// flush, redraw, snapshots and pictures; the drawing geometry; sessions
// with a visual context; hostile descriptions and frames refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec/video_decoder.h"
#include "tests/platform/codec/media_fixtures.h"
#include "tests/support/host_env.h"

namespace {

using namespace mediatest;

// These must match the size written out in Make's testsrc string, 176x144. Ports, descriptions and
// expected pixels are built from the constants, while the clip is built from the string, so change
// both together.
constexpr int kWidth = 176, kHeight = 144;
// The manual clock counts microseconds, so kMs is one millisecond: advancing by 1000 * kMs moves a
// time base of scale 600 running at rate 1 by 600 units, one second.
constexpr uint64_t kMs = 1000;

// A 32-bit (or other depth) offscreen port.
class Port {
 public:
  Port(int w, int h, int16_t depth = 32) {
    // The rectangle lists top, left, bottom, right, so the height comes before the width.
    const HostRect b{0, 0, int16_t(h), int16_t(w)};
    EXPECT_EQ(via::HostNewImageOffscreen(&world_, depth, &b, nullptr, nullptr, 0), kErrNone);
  }
  ~Port() { via::HostFreeOffscreen(world_); }
  // A copy would free the same world a second time in its destructor.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  HostGWorld get() const { return world_; }
  const HostPixMap& pm() const { return **via::HostGetOffscreenPixMap(world_); }
  int width() const { return pm().bounds.right - pm().bounds.left; }
  int height() const { return pm().bounds.bottom - pm().bounds.top; }
  // Copies just the visible part of each row, since rowBytes may be larger than the width needs.
  // At 176 pixels and 32 bits a row gives 704 bytes, so the result is packed exactly like the
  // pictures in Reference and the two can be compared as a whole.
  Bytes Pixels() const {
    const HostPixMap& m = pm();
    const size_t row = size_t(width()) * size_t(m.pixelSize / 8);
    Bytes out;
    for (int y = 0; y < height(); ++y) {
      const auto* p = reinterpret_cast<const uint8_t*>(m.baseAddr) + size_t(y) * m.rowBytes;
      out.insert(out.end(), p, p + row);
    }
    return out;
  }
  void Fill(HostRGBColor c) const {
    HostPort savedPort;
    HostDevice savedDevice;
    // The current port and device are global state of the host, so they are saved here and put
    // back below; otherwise later drawing in the test would land in this port.
    via::HostGetGWorld(&savedPort, &savedDevice);
    via::HostSetGWorld(world_, nullptr);
    via::HostSetForeColor(&c);
    const HostRect r = pm().bounds;
    via::HostPaintRect(&r);
    via::HostSetGWorld(savedPort, savedDevice);
  }

 private:
  HostGWorld world_ = nullptr;
};

// One call of the completion routine. A frame may get more than one: a timed frame is first
// reported with kCompletionDecoded when it is handed over, and again with kCompletionSource when
// the host has finished with it.
struct Completion {
  LMSErr result;
  int16_t flags;
  int index;
};

struct Completions {
  std::vector<Completion> list;
  // The host is given pointers to these elements, so Reserve must come before For, and must not
  // grow the vector while an accepted frame is still pending, as a reallocation would leave its
  // refcon dangling.
  std::vector<int> indexes;  // refcons
  void Reserve(int n) {
    indexes.resize(size_t(n));
    for (int i = 0; i < n; ++i) indexes[size_t(i)] = i;
  }
  // The refcon is the address of indexes[i], which lets OnDone tell which frame is meant. The
  // index must lie below the count given to Reserve.
  HostDecompCompletion For(int i) { return HostDecompCompletion{&OnDone, &indexes[size_t(i)]}; }
  // The refcon is taken up by the frame's index, so the list to append to is found through
  // `current`. That pointer has to be set for as long as any sequence can still complete frames,
  // including the moment it is ended.
  static void OnDone(LMSErr result, int16_t flags, void* refcon) {
    Completions* self = current;
    self->list.push_back(Completion{result, flags, *static_cast<int*>(refcon)});
  }
  static inline Completions* current = nullptr;
  // Counts just the completions that carry kCompletionSource, so an earlier notice with
  // kCompletionDecoded alone does not count. A frame that was shown or dropped is expected to give
  // exactly 1.
  int Finished(int index) const {
    int n = 0;
    for (const Completion& c : list)
      if (c.index == index && (c.flags & kCompletionSource) != 0) ++n;
    return n;
  }
};

// The refcon is the fixture's events_ vector. Events are appended in the order the host reports
// them, so the tests read events_[i] as the i-th drawing.
void Observe(const LumaroPictureEvent* e, void* refcon) {
  static_cast<std::vector<LumaroPictureEvent>*>(refcon)->push_back(*e);
}

// The digest is 16 raw bytes, not hex text. The length is passed explicitly because a digest may
// contain zero bytes, at which a plain C string would end.
std::string MD5Of(const LumaroPictureEvent& e) { return std::string(reinterpret_cast<const char*>(e.planesMD5), 16); }

// Names the extension that Describe attaches to the image description, holding the decoder's setup
// data from the clip; with kNone nothing is attached.
enum class Ext { kNone, kAvcC, kEsds };

// One format under test: `options` are ffmpeg's encoder arguments, `type` is the code written into
// the image description, and the suffix of `file` makes ffmpeg choose the container.
struct VideoCase {
  const char* name;
  FourCC type;
  std::vector<std::string> options;
  const char* file;
  Ext ext;
};

// Other tests take Cases()[0] as their H.264 clip, so that entry must stay first. The encoders are
// set up without reordered frames, because the tests expect each packet to give its own picture at
// once. With "-g 4" a clip of 8 frames has at least two key frames, with frames between them that
// depend on earlier ones.
const std::vector<VideoCase>& Cases() {
  static const std::vector<VideoCase> cases = {
      {"H.264", FCC("avc1"),
       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-tune", "zerolatency", "-g", "4"},
       "clip.mp4", Ext::kAvcC},
      {"MPEG-4 video", FCC("mp4v"), {"-c:v", "mpeg4", "-bf", "0", "-g", "4"}, "clip.mp4", Ext::kEsds},
      {"H.263", FCC("h263"), {"-c:v", "h263", "-g", "4"}, "clip.mov", Ext::kNone},
      {"H.263+", FCC("h263"), {"-c:v", "h263p", "-g", "4"}, "clip.mov", Ext::kNone},
      {"Motion JPEG", FCC("mjpa"), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, "clip.mov", Ext::kNone},
      {"SVQ1", FCC("SVQ1"), {"-c:v", "svq1"}, "clip.mov", Ext::kNone},
  };
  return cases;
}

class DecompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp carries on after it and has to
    // ask IsSkipped() itself, and TearDown still runs for a skipped test.
    if (!HaveProgram(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    Completions::current = &done_;
    LumaroHost_SetPictureObserver(&Observe, &events_);
  }
  void TearDown() override {
    // These settings belong to the host and outlive the fixture, so all are put back here
    // whichever of them the test changed. The observer goes because its refcon, events_, is about
    // to be destroyed.
    LumaroHost_SetPictureObserver(nullptr, nullptr);
    LumaroHost_SetRefuseTimedDecoding(false);
    LumaroHost_SetDecodeOutFlags(0);
    LumaroHost_SetMaxPictureSize(8192, 8192);
    LumaroHost_SetManualClock(false, 0);
    Completions::current = nullptr;
  }

  // A clip of the case's format (8 frames of the test pattern) and its
  // image description.
  Clip Make(const VideoCase& c, int frames = 8) {
    const std::string path = dir_.path() + "/" + c.file;
    // The frame limit is an output option like the case's own, so it joins the same list. Cases
    // may share a file name in dir_; each clip has been read into memory before the next one is
    // made.
    std::vector<std::string> options = {"-frames:v", std::to_string(frames)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Clip clip;
    EXPECT_TRUE(Encode("testsrc=size=176x144:rate=25", options, path)) << c.name;
    EXPECT_TRUE(ReadClip(path, &clip)) << c.name;
    return clip;
  }
  // Width and height are those the description claims. They can differ from the stream's real
  // size, which the geometry test uses on purpose. The avcC data goes in as the clip holds it,
  // while the esds data first needs the wrapping done by EsdsContents.
  HostImageDescriptionHandle Describe(const VideoCase& c, const Clip& clip, int w = kWidth, int h = kHeight) {
    std::vector<std::pair<FourCC, Bytes>> ext;
    if (c.ext == Ext::kAvcC) ext.emplace_back(FCC("avcC"), clip.extradata);
    if (c.ext == Ext::kEsds) ext.emplace_back(FCC("esds"), EsdsContents(0x20, 4, clip.extradata));
    return ImageDescription(c.type, w, h, ext);
  }
  // For descriptions that must be accepted: a refusal fails the test and leaves null as the
  // result. Tests that expect a refusal call the host directly. Without matrix, source and mask
  // the whole picture is drawn unscaled when the description has the stream's size.
  HostDecompSequence Begin(HostImageDescriptionHandle d, const Port& port, const HostMatrix* m = nullptr,
                           const HostRect* src = nullptr, HostRgnHandle mask = nullptr, int16_t mode = kModeSrcCopy) {
    HostDecompSequence seq = nullptr;
    EXPECT_EQ(via::HostBeginDecompressionSequence(&seq, d, port.get(), nullptr, src, m, mode, mask, 1, 1024, -1),
              kErrNone);
    return seq;
  }
  LMSErr Decode(HostDecompSequence seq, const Bytes& frame, int index, const HostFrameTime* time = nullptr,
                uint32_t flags = kDecodeUseImageBuffer) {
    // Starts at a value the host must overwrite, so the check for 0 below shows that it was
    // written. That check also covers refused frames, as the tests send those through here too.
    uint16_t out = 0xFFFF;
    // This record is gone when Decode returns, yet a timed frame completes much later. The tests
    // therefore depend on the host copying the routine and refcon during the call; the index the
    // refcon points to lives on in done_.
    const HostDecompCompletion c = done_.For(index);
    const LMSErr err = via::HostDecompressSequenceFrame(seq, reinterpret_cast<Ptr>(const_cast<uint8_t*>(frame.data())),
                                                        int32_t(frame.size()), flags, &out, &c, time);
    EXPECT_EQ(out, 0);
    return err;
  }

  lmstest::TempDir dir_;
  Completions done_;
  std::vector<LumaroPictureEvent> events_;
};

// The reference: each packet decoded by libavcodec itself; its planes'
// digest and the picture converted as the host converts it.
struct Reference {
  // Both lists have one entry per picture. The digest covers the planes as decoded, the bytes in
  // `argb` the picture after colour conversion, so a mismatch tells a decoding error from one in
  // conversion or drawing.
  std::vector<std::string> md5;
  std::vector<Bytes> argb;
};

Reference Decoded(const Clip& clip) {
  Reference r;
  // One context decodes all packets in order, since later frames refer to earlier ones. It is not
  // drained at the end, so a codec that held pictures back would give fewer entries than packets.
  AVCodecContext* c = OpenReference(clip.codec, clip.extradata);
  EXPECT_NE(c, nullptr);
  lmscodec::PictureConverter conv;
  for (const Bytes& p : clip.packets)
    DecodeWith(c, p, [&](const AVFrame* f) {
      r.md5.push_back(PlanesMD5(f));
      // Rows are packed at width * 4 bytes without padding, the same layout that Port::Pixels
      // returns for a 32-bit port.
      Bytes argb(size_t(f->width) * f->height * 4);
      EXPECT_TRUE(conv.ToArgb(f, argb.data(), f->width * 4, 1024));
      r.argb.push_back(std::move(argb));
    });
  avcodec_free_context(&c);
  return r;
}

TEST_F(DecompressionTest, EveryFormatDecodesToLibavcodecsOwnPicturesInThePort) {
  for (const VideoCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // All formats run inside one test on the same fixture, and the checks below index both lists
    // from 0, so each format has to start with empty ones.
    events_.clear();
    done_.list.clear();
    const Clip clip = Make(c);
    ASSERT_EQ(clip.packets.size(), 8u);
    const Reference ref = Decoded(clip);
    ASSERT_EQ(ref.md5.size(), clip.packets.size()) << "the reference gives one picture per frame";

    Port port(kWidth, kHeight);
    HostImageDescriptionHandle d = Describe(c, clip);
    HostDecompSequence seq = Begin(d, port);
    ASSERT_NE(seq, nullptr);
    done_.Reserve(int(clip.packets.size()));
    for (size_t i = 0; i < clip.packets.size(); ++i) {
      // No frame time is passed, so the picture must be decoded, drawn and completed before the
      // call returns. Each of the three is checked after every frame, which also proves that no
      // frame is held back until the next one.
      ASSERT_EQ(Decode(seq, clip.packets[i], int(i)), kErrNone);
      ASSERT_EQ(events_.size(), i + 1) << "drawn at once";
      EXPECT_EQ(MD5Of(events_[i]), ref.md5[i]) << "frame " << i;
      EXPECT_EQ(events_[i].cause, kLumaroPictureDecoded);
      EXPECT_EQ(port.Pixels(), ref.argb[i]) << "frame " << i;
      ASSERT_EQ(done_.list.size(), i + 1);
      EXPECT_EQ(done_.list[i].result, kErrNone);
      // An untimed frame gets a single completion with both flags, unlike a timed one, whose
      // decoding is reported separately beforehand.
      EXPECT_EQ(done_.list[i].flags, kCompletionSource | kCompletionDrawn);
    }
    EXPECT_EQ(via::HostEndDecompressionSequence(seq), kErrNone);
    EXPECT_EQ(via::HostEndDecompressionSequence(seq), kErrParam) << "an ended sequence is refused";
    FreeDescription(d);
  }
}

// Adds a manual clock, a time base driven by it and an H.264 sequence ready for timed frames. Time
// moves when a test advances the clock, and pending frames are then shown by a call to
// HostTimeBaseTask, so due times can be checked exactly.
class TimedTest : public DecompressionTest {
 protected:
  void SetUp() override {
    DecompressionTest::SetUp();
    if (IsSkipped()) return;
    // The clock is under manual control before the time base exists, so no real time slips in. It
    // starts at 100 s, while the time base starts at 0: due times count from the time base and not
    // from the clock.
    LumaroHost_SetManualClock(true, 100 * 1000 * kMs);
    tb_ = via::HostTimeBaseCreate();
    via::HostTimeBaseSetTimeValue(tb_, 0, 600);
    via::HostTimeBaseSetRate(tb_, kFixed1);
    clip_ = Make(Cases()[0]);
    ref_ = Decoded(clip_);
    desc_ = Describe(Cases()[0], clip_);
    port_ = std::make_unique<Port>(kWidth, kHeight);
    seq_ = Begin(desc_, *port_);
    done_.Reserve(int(clip_.packets.size()));
  }
  void TearDown() override {
    // Ending the sequence completes frames that are still pending, through OnDone, so it must
    // happen before the base class clears Completions::current. It also comes before the port and
    // the time base that the sequence uses are released.
    if (seq_ != nullptr) via::HostEndDecompressionSequence(seq_);
    if (desc_ != nullptr) FreeDescription(desc_);
    port_.reset();
    if (tb_ != nullptr) via::HostTimeBaseDispose(tb_);
    DecompressionTest::TearDown();
  }
  // Builds the time record for a frame due at `value` on tb_, in units of 1/600 s: 240 is 0.4 s.
  // recordSize has to be the size of the structure, as a record with another size is refused with
  // kErrParam. The frame number comes back in the picture event.
  HostFrameTime At(int64_t value, int frame) {
    HostFrameTime t{};
    t.value = value;
    t.scale = 600;
    t.base = tb_;
    t.rate = kFixed1;
    t.recordSize = int32_t(sizeof(HostFrameTime));
    t.frameNumber = frame;
    return t;
  }
  HostTimeValue Now() { return via::HostTimeBaseGetTime(tb_, 600, nullptr); }

  HostTimeBase tb_ = nullptr;
  Clip clip_;
  Reference ref_;
  HostImageDescriptionHandle desc_ = nullptr;
  std::unique_ptr<Port> port_;
  HostDecompSequence seq_ = nullptr;
};

TEST_F(TimedTest, FramesDecodedAheadAppearAtTheirDueTimeFromTheHostTask) {
  // Eight frames at 25 per second from 0.4 s (scale 600: 24 units apart),
  // all handed over at time 0.
  for (int i = 0; i < 8; ++i) {
    const HostFrameTime t = At(240 + 24 * i, i);
    ASSERT_EQ(Decode(seq_, clip_.packets[size_t(i)], i, &t), kErrNone);
  }
  EXPECT_TRUE(events_.empty()) << "nothing is shown before its time";
  ASSERT_EQ(done_.list.size(), 8u);
  // At this point each frame has one completion, which carries no kCompletionSource; Finished(i)
  // becomes 1 after the frame has been shown.
  for (const Completion& c : done_.list) EXPECT_EQ(c.flags, kCompletionDecoded);
  uint64_t wait = 0;
  ASSERT_TRUE(LumaroHost_NextPictureDue(&wait));
  // The first frame is due at 240 units, and 240 / 600 s is 400000 microseconds. The expected wait
  // is one more, so a run loop that sleeps this long wakes past the due time and not short of it.
  EXPECT_EQ(wait, 400 * kMs + 1) << "the run loop learns when to wake";

  // 10 ms steps; the host's time-base task shows what is due.
  for (int step = 0; step < 80; ++step) {
    LumaroHost_AdvanceClock(10 * kMs);
    via::HostTimeBaseTask();
  }
  ASSERT_EQ(events_.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const LumaroPictureEvent& e = events_[size_t(i)];
    EXPECT_EQ(e.cause, kLumaroPictureTimed);
    EXPECT_EQ(e.frameNumber, i);
    EXPECT_TRUE(e.timed);
    EXPECT_EQ(e.dueValue, 240 + 24 * i);
    EXPECT_EQ(e.timeBaseValue, e.dueValue) << "drawn at the first task at its due time";
    EXPECT_EQ(MD5Of(e), ref_.md5[size_t(i)]);
    EXPECT_EQ(done_.Finished(i), 1);
  }
  EXPECT_EQ(port_->Pixels(), ref_.argb.back());
  // With the last frame shown nothing is pending, so there is no next due time to report.
  EXPECT_FALSE(LumaroHost_NextPictureDue(&wait));
}

TEST_F(TimedTest, LateFramesAreShownAtOnceAndOnlyTheLatestOfABacklogIsDrawn) {
  LumaroHost_AdvanceClock(1000 * kMs);  // time base at 600
  // Due at 300 while the time base stands at 600, so half a second late.
  const HostFrameTime late = At(300, 0);
  ASSERT_EQ(Decode(seq_, clip_.packets[0], 0, &late), kErrNone);
  ASSERT_EQ(events_.size(), 1u) << "a frame already due is drawn inside the call";
  EXPECT_EQ(done_.Finished(0), 1);

  for (int i = 1; i < 4; ++i) {
    // Due at 624, 648 and 672, all still ahead of 600. The 500 ms below bring the time base to
    // 900, past all three, before the task runs once.
    const HostFrameTime t = At(600 + 24 * i, i);
    ASSERT_EQ(Decode(seq_, clip_.packets[size_t(i)], i, &t), kErrNone);
  }
  LumaroHost_AdvanceClock(500 * kMs);
  via::HostTimeBaseTask();
  ASSERT_EQ(events_.size(), 2u) << "one drawing for the three frames now due";
  EXPECT_EQ(events_[1].frameNumber, 3);
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(done_.Finished(i), 1);
    // The result of find_if is dereferenced without a test for the end; the ASSERT on Finished(i)
    // just above guarantees that a match exists.
    const Completion& c = *std::find_if(done_.list.begin(), done_.list.end(), [&](const Completion& x) {
      return x.index == i && (x.flags & kCompletionSource) != 0;
    });
    EXPECT_EQ(c.flags, kCompletionSource | kCompletionDropped);
  }
  // Dropping concerns the drawing alone. Frame 3 can depend on frames 1 and 2, so its pixels come
  // out right when those were decoded as well.
  EXPECT_EQ(port_->Pixels(), ref_.argb[3]);
}

TEST_F(TimedTest, FlushCompletesPendingFramesInsideTheCallAndNeverLater) {
  for (int i = 0; i < 4; ++i) {
    const HostFrameTime t = At(600 + 24 * i, i);
    ASSERT_EQ(Decode(seq_, clip_.packets[size_t(i)], i, &t), kErrNone);
  }
  // Removes the four notices with kCompletionDecoded from the handover, so that the list then
  // holds just what the flush itself reports, in the order the frames were queued.
  done_.list.clear();
  ASSERT_EQ(via::HostFlushDecompressionSequence(seq_), kErrNone);
  ASSERT_EQ(done_.list.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(done_.list[size_t(i)].index, i);
    EXPECT_EQ(done_.list[size_t(i)].result, kErrCodecAborted);
  }
  // Three seconds take the time base to 1800, beyond the last due time of 672. A flushed frame
  // left in the queue would now be drawn or completed a second time.
  LumaroHost_AdvanceClock(3000 * kMs);
  via::HostTimeBaseTask();
  EXPECT_EQ(done_.list.size(), 4u);
  EXPECT_TRUE(events_.empty());

  // Ending a sequence with frames pending completes them the same way.
  const HostFrameTime t = At(100000, 9);
  ASSERT_EQ(Decode(seq_, clip_.packets[4], 4, &t), kErrNone);
  ASSERT_EQ(via::HostEndDecompressionSequence(seq_), kErrNone);
  // The sequence is already ended, so TearDown must not end it again.
  seq_ = nullptr;
  EXPECT_EQ(done_.list.back().result, kErrCodecAborted);
  EXPECT_EQ(done_.list.back().index, 4);
}

TEST_F(TimedTest, FramesFlushedBeforeTheirTimeDecodeAfreshWhenHandedOverAgain) {
  // Frame 0 shown; 1 to 5 handed over for later, flushed, and handed over
  // again: the decoder never saw them, so they decode on from frame 0.
  const HostFrameTime first = At(0, 0);
  ASSERT_EQ(Decode(seq_, clip_.packets[0], 0, &first), kErrNone);
  for (int i = 1; i < 6; ++i) {
    const HostFrameTime t = At(24 * i, i);
    ASSERT_EQ(Decode(seq_, clip_.packets[size_t(i)], i, &t), kErrNone);
  }
  ASSERT_EQ(via::HostFlushDecompressionSequence(seq_), kErrNone);
  for (int i = 1; i < 6; ++i) {
    const HostFrameTime t = At(24 * i, i);
    ASSERT_EQ(Decode(seq_, clip_.packets[size_t(i)], i, &t), kErrNone);
  }
  // 30 steps of 10 ms make 180 units, past the last due time of 24 * 5 = 120.
  for (int step = 0; step < 30; ++step) {
    LumaroHost_AdvanceClock(10 * kMs);
    via::HostTimeBaseTask();
  }
  // Six events for eleven accepted frames: the five flushed ones leave no drawing behind. The
  // digests then show that each frame went through the decoder once and in order, since decoding a
  // dependent frame twice would change the pictures after it.
  ASSERT_EQ(events_.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(MD5Of(events_[size_t(i)]), ref_.md5[size_t(i)]) << i;
}

TEST_F(TimedTest, TimedDecodingRefusedAndTooManyPendingAreNotAccepted) {
  LumaroHost_SetRefuseTimedDecoding(true);
  // Due 10 s ahead. The clock is not advanced in this test, so whatever is accepted stays pending
  // to the end.
  const HostFrameTime t = At(6000, 0);
  EXPECT_EQ(Decode(seq_, clip_.packets[0], 0, &t), kErrCodecCantWhen);
  LumaroHost_SetRefuseTimedDecoding(false);
  HostFrameTime wrongSize = t;
  wrongSize.recordSize = 56;
  EXPECT_EQ(Decode(seq_, clip_.packets[0], 0, &wrongSize), kErrParam);
  EXPECT_TRUE(done_.list.empty()) << "a frame not accepted is never completed";

  // Enlarging the index list is allowed here because no frame has been accepted yet, so the host
  // holds no pointer into it. It needs 100 entries, as TearDown later completes the pending frames
  // through them.
  done_.Reserve(100);
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    // The eight packets are reused in turn; what they contain plays no part, as none falls due.
    // The queue takes 64, and the other 36 are refused with kErrCodecCantQueue.
    const LMSErr err = Decode(seq_, clip_.packets[size_t(i % 8)], i, &t);
    if (err == kErrNone) ++accepted;
    else EXPECT_EQ(err, kErrCodecCantQueue);
  }
  EXPECT_EQ(accepted, 64);
}

TEST_F(DecompressionTest, RedrawSnapshotAndPictureShowTheLastFrame) {
  const VideoCase& c = Cases()[0];
  const Clip clip = Make(c, 2);
  const Reference ref = Decoded(clip);
  Port port(kWidth, kHeight);
  HostImageDescriptionHandle d = Describe(c, clip);
  HostDecompSequence seq = Begin(d, port);
  done_.Reserve(4);

  uint16_t out = 0;
  EXPECT_EQ(via::HostDecompressSequenceFrame(seq, DecodeRedrawData(), 0, 0x501, &out, nullptr, nullptr), kErrNoPort)
      << "nothing decoded to redraw";
  HostGWorld buffer = nullptr;
  EXPECT_EQ(via::HostGetSequenceImageBuffer(seq, &buffer), kErrCodecNoImage);

  ASSERT_EQ(Decode(seq, clip.packets[0], 0), kErrNone);
  // Invalidation marks; it does not paint.
  port.Fill(HostRGBColor{0xFFFF, 0xFFFF, 0xFFFF});
  HostRgnHandle all = via::HostNewRegion();
  const HostRect whole{0, 0, kHeight, kWidth};
  via::HostRectRegion(all, &whole);
  EXPECT_EQ(via::HostInvalidateSequence(seq, all), kErrNone);
  const Bytes white = port.Pixels();
  EXPECT_NE(white, ref.argb[0]);
  // Index 1 keeps the completion of the redraw apart from that of frame 0.
  const HostDecompCompletion redrawn = done_.For(1);
  ASSERT_EQ(via::HostDecompressSequenceFrame(seq, DecodeRedrawData(), 0, 0x501, &out, &redrawn, nullptr), kErrNone);
  EXPECT_EQ(port.Pixels(), ref.argb[0]);
  EXPECT_EQ(events_.back().cause, kLumaroPictureRedrawn);
  EXPECT_EQ(done_.Finished(1), 1);

  // The image buffer, its description and matrix redraw the frame
  // elsewhere, while a picture records.
  ASSERT_EQ(via::HostGetSequenceImageBuffer(seq, &buffer), kErrNone);
  // The description names the buffer's contents as uncompressed pixels of the frame's size.
  // Together with the buffer and the matrix, this is all HostDecompressImage needs to draw the
  // frame without the sequence's decoder.
  HostImageDescriptionHandle raw = nullptr;
  ASSERT_EQ(via::HostCall_3007e(seq, 2, &raw), kErrNone);
  EXPECT_EQ((**raw).cType, FCC("raw "));
  EXPECT_EQ((**raw).width, kWidth);
  HostMatrix m;
  ASSERT_EQ(via::HostGetImageMatrix(seq, &m), kErrNone);
  EXPECT_EQ(via::HostMatrixType(&m), kMatrixIdentity);

  // Two fresh ports separate two claims: `fresh` shows that drawing still reaches the port while a
  // picture records, and `shown`, which receives nothing but the replayed picture, shows that the
  // recording holds the frame.
  Port fresh(kWidth, kHeight);
  via::HostSetGWorld(fresh.get(), nullptr);
  HostPicHandle picture = via::HostOpenPicture(&whole);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(via::HostOpenPicture(&whole), nullptr) << "one picture records at a time";
  ASSERT_EQ(via::HostDecompressImage(via::HostGetOffscreenPixMap(buffer), raw, fresh.get(), nullptr, &m,
                                     kModeSrcCopy, nullptr, 1023),
            kErrNone);
  via::HostClosePicture();
  EXPECT_EQ(fresh.Pixels(), ref.argb[0]);
  Port shown(kWidth, kHeight);
  via::HostSetGWorld(shown.get(), nullptr);
  via::HostDrawPicture(picture, &whole);
  // The ports are locals and are freed when the test returns, so neither may stay the current one.
  via::HostSetGWorld(nullptr, nullptr);
  EXPECT_EQ(shown.Pixels(), ref.argb[0]) << "the picture holds the frame";

  // The picture, the raw description and the region are released by the test. The image buffer is
  // not, as it belongs to the sequence.
  via::HostFreePicture(picture);
  via::HostFreeHandle(reinterpret_cast<Handle>(raw));
  via::HostFreeRegion(all);
  via::HostEndDecompressionSequence(seq);
  FreeDescription(d);
}

// The same picture drawn by the host's general drawing through the same
// matrix, as the reference for the sequence's geometry.
Bytes DrawnThrough(const Bytes& argb, int w, int h, const HostMatrix& m, const HostRect* src, HostRgnHandle mask,
                   int portW, int portH, int16_t depth = 32) {
  Port image(w, h);
  const HostPixMap& pm = image.pm();
  // Copied row by row because the port's rowBytes may be larger than the w * 4 bytes of a packed
  // row.
  for (int y = 0; y < h; ++y) std::memcpy(pm.baseAddr + y * pm.rowBytes, argb.data() + size_t(y) * w * 4, size_t(w) * 4);
  // The depth applies to the target alone; the source image stays at 32 bits. A 16-bit case is
  // thus reduced by the host's own drawing on both sides of the comparison.
  Port out(portW, portH, depth);
  via::HostSetGWorld(out.get(), nullptr);
  const HostRect all{0, 0, int16_t(h), int16_t(w)};
  via::HostDrawPixMapTransformed(via::HostGetOffscreenPixMap(image.get()), src != nullptr ? src : &all, &m,
                                 kModeSrcCopy, mask, nullptr, nullptr, 0);
  via::HostSetGWorld(nullptr, nullptr);
  return out.Pixels();
}

TEST_F(DecompressionTest, GeometryScalesCropsMasksAndUsesTheDecodedSize) {
  const VideoCase& c = Cases()[0];
  const Clip clip = Make(c, 1);
  const Reference ref = Decoded(clip);
  done_.Reserve(1);
  HostMatrix twice;
  const HostRect small{0, 0, kHeight, kWidth}, big{0, 0, 2 * kHeight, 2 * kWidth};
  // Maps the 176x144 picture onto 352x288; `half` below maps it onto 88x72.
  via::HostRectMatrix(&twice, &small, &big);
  HostMatrix half;
  const HostRect halfRect{0, 0, kHeight / 2, kWidth / 2};
  via::HostRectMatrix(&half, &small, &halfRect);
  HostMatrix identity;
  via::HostSetIdentityMatrix(&identity);
  const HostRect leftHalf{0, 0, kHeight, kWidth / 2};
  HostRgnHandle mask = via::HostNewRegion();
  // Top 10, left 20, bottom 200, right 300: it lies inside the 352x288 port, so pixels on all four
  // sides of it must stay untouched.
  const HostRect maskRect{10, 20, 200, 300};
  via::HostRectRegion(mask, &maskRect);

  // Each case gives the geometry twice: m and src as the sequence receives them, in the
  // description's coordinates, and expectM and expectSrc as they apply to the decoded picture,
  // whose size can differ.
  struct Case {
    const char* name;
    int descW, descH;  // the description's size
    int portW, portH;
    int16_t depth;
    const HostMatrix* m;          // the sequence's matrix
    const HostRect* src;          // in description coordinates
    HostRgnHandle mask;
    const HostMatrix* expectM;    // from the decoded picture's pixels
    const HostRect* expectSrc;    // in the picture's pixels
  };
  // In the last case the description says 88x72 while the stream decodes to 176x144. The sequence
  // gets no matrix, yet the whole picture must be shrunk to the described size, hence `half` as
  // the expected matrix. expectM is dereferenced, so a case without scaling names the identity and
  // not null.
  const Case cases[] = {
      {"scaled up", kWidth, kHeight, 2 * kWidth, 2 * kHeight, 32, &twice, nullptr, nullptr, &twice, nullptr},
      {"cropped", kWidth, kHeight, kWidth, kHeight, 32, nullptr, &leftHalf, nullptr, &identity, &leftHalf},
      {"masked", kWidth, kHeight, 2 * kWidth, 2 * kHeight, 32, &twice, nullptr, mask, &twice, nullptr},
      {"16-bit port", kWidth, kHeight, 2 * kWidth, 2 * kHeight, 16, &twice, nullptr, nullptr, &twice, nullptr},
      {"description half the stream", kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, 32, nullptr, nullptr,
       nullptr, &half, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Port port(k.portW, k.portH, k.depth);
    HostImageDescriptionHandle d = Describe(c, clip, k.descW, k.descH);
    HostDecompSequence seq = Begin(d, port, k.m, k.src, k.mask);
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(Decode(seq, clip.packets[0], 0), kErrNone);
    EXPECT_EQ(port.Pixels(),
              DrawnThrough(ref.argb[0], kWidth, kHeight, *k.expectM, k.expectSrc, k.mask, k.portW, k.portH, k.depth));
    via::HostEndDecompressionSequence(seq);
    FreeDescription(d);
  }
  via::HostFreeRegion(mask);
}

TEST_F(DecompressionTest, HostileDescriptionsAndFramesAreRefusedWithoutCrashing) {
  const VideoCase& h264 = Cases()[0];
  const Clip clip = Make(h264, 2);
  Port port(kWidth, kHeight);
  Bytes garbage(40);
  // A fixed pattern (11, 48, 85 and so on) and not random data, so a failure can be repeated.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);

  struct Case {
    const char* name;
    FourCC type;
    int w, h;
    std::vector<std::pair<FourCC, Bytes>> ext;
    LMSErr expect;
  };
  // Each entry must be refused when the sequence begins. Sizes are held against the limit of 8192,
  // so 8193 is the first width beyond it, and the avcC in that entry is valid, which leaves the
  // size as the sole reason.
  const std::vector<Case> cases = {
      {"width beyond the limit", FCC("avc1"), 8193, 100, {{FCC("avcC"), clip.extradata}}, kErrCodecSize},
      {"height beyond the limit", FCC("mjpa"), 64, 9000, {}, kErrCodecSize},
      {"negative width", FCC("mjpa"), -5, 64, {}, kErrCodecSize},
      {"no decoder", FCC("XXXX"), 64, 64, {}, kErrCodecNone},
      {"no avcC", FCC("avc1"), kWidth, kHeight, {}, kErrCodecNone},
      {"garbage avcC", FCC("avc1"), kWidth, kHeight, {{FCC("avcC"), garbage}}, kErrCodecNone},
      {"avcC cut short", FCC("avc1"), kWidth, kHeight,
       {{FCC("avcC"), Bytes(clip.extradata.begin(), clip.extradata.begin() + 9)}}, kErrCodecNone},
      {"garbage esds", FCC("mp4v"), kWidth, kHeight, {{FCC("esds"), garbage}}, kErrCodecNone},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostImageDescriptionHandle d = ImageDescription(k.type, k.w, k.h, k.ext);
    // A non-null start value, so the check below proves that the host sets the result to null when
    // it refuses.
    HostDecompSequence seq = reinterpret_cast<HostDecompSequence>(1);
    EXPECT_EQ(via::HostBeginDecompressionSequence(&seq, d, port.get(), nullptr, nullptr, nullptr, 0, nullptr, 1, 512, -1),
              k.expect);
    EXPECT_EQ(seq, nullptr);
    FreeDescription(d);
  }

  // Descriptions that lie about their own size, or extensions about theirs.
  HostImageDescriptionHandle d = ImageDescription(FCC("avc1"), kWidth, kHeight, {{FCC("avcC"), clip.extradata}});
  (**d).idSize = 0x7FFFFFFF;
  HostDecompSequence seq = Begin(d, port);
  EXPECT_NE(seq, nullptr) << "the size is taken within the handle";
  via::HostEndDecompressionSequence(seq);
  // The first extension starts right after the fixed part, with its size in four big-endian bytes
  // followed by its type. The values set here make that size 3, less than the 8 bytes of the
  // header itself.
  uint8_t* ext = reinterpret_cast<uint8_t*>(*d) + kImageDescriptionFixedSize;
  ext[0] = ext[1] = ext[2] = 0;
  ext[3] = 3;  // an atom smaller than its header
  seq = reinterpret_cast<HostDecompSequence>(1);
  EXPECT_EQ(via::HostBeginDecompressionSequence(&seq, d, port.get(), nullptr, nullptr, nullptr, 0, nullptr, 1, 512, -1),
            kErrCodecNone);
  // The size now reads 0x7F000003. In both cases the avcC cannot be reached, so the result is the
  // same as for a description without one.
  ext[0] = 0x7F;  // one that runs past the end
  EXPECT_EQ(via::HostBeginDecompressionSequence(&seq, d, port.get(), nullptr, nullptr, nullptr, 0, nullptr, 1, 512, -1),
            kErrCodecNone);
  FreeDescription(d);
  // A genuine handle, but at 20 bytes too short for the fixed part of a description.
  Handle tiny = via::HostAllocateClearedHandle(20);
  EXPECT_EQ(via::HostBeginDecompressionSequence(&seq, reinterpret_cast<HostImageDescriptionHandle>(tiny), port.get(),
                                                nullptr, nullptr, nullptr, 0, nullptr, 1, 512, -1),
            kErrParam);
  via::HostFreeHandle(tiny);
  // Has the shape of a handle, a pointer to a pointer, but the host did not allocate it. It has to
  // be recognised as foreign before anything is read through it.
  char* fakeMaster = nullptr;
  EXPECT_EQ(via::HostBeginDecompressionSequence(&seq, reinterpret_cast<HostImageDescriptionHandle>(&fakeMaster),
                                                port.get(), nullptr, nullptr, nullptr, 0, nullptr, 1, 512, -1),
            kErrParam)
      << "only handles of this host are read";

  // A stream whose pictures pass the limit: refused at the frame, before
  // a picture is kept or drawn.
  LumaroHost_SetMaxPictureSize(64, 64);
  // A described size of 0x0 passes the check at the start, so the limit of 64x64 has to catch the
  // 176x144 picture once it is decoded.
  d = ImageDescription(FCC("avc1"), 0, 0, {{FCC("avcC"), clip.extradata}});
  seq = Begin(d, port);
  ASSERT_NE(seq, nullptr);
  done_.Reserve(8);
  // The call reports that the frame was accepted; the failure to decode it arrives through the
  // completion, with no drawing event.
  ASSERT_EQ(Decode(seq, clip.packets[0], 0), kErrNone);
  ASSERT_EQ(done_.list.size(), 1u);
  EXPECT_NE(done_.list[0].result, kErrNone);
  EXPECT_TRUE(events_.empty());
  via::HostEndDecompressionSequence(seq);
  FreeDescription(d);
  LumaroHost_SetMaxPictureSize(8192, 8192);

  // Garbage and empty frames for a working sequence.
  d = ImageDescription(FCC("avc1"), kWidth, kHeight, {{FCC("avcC"), clip.extradata}});
  seq = Begin(d, port);
  done_.list.clear();
  // The result of the garbage frame is left open, but it must be completed exactly once. The empty
  // frame is refused by the call itself. Packet 0 is a key frame, so it can be decoded whatever
  // came before it.
  ASSERT_EQ(Decode(seq, garbage, 1), kErrNone);
  ASSERT_EQ(done_.Finished(1), 1) << "every accepted frame is completed once";
  EXPECT_EQ(Decode(seq, Bytes{}, 2), kErrParam);
  ASSERT_EQ(Decode(seq, clip.packets[0], 3), kErrNone) << "the sequence still decodes";
  EXPECT_EQ(done_.list.back().result, kErrNone);
  via::HostEndDecompressionSequence(seq);
  FreeDescription(d);
}

TEST_F(DecompressionTest, EquivalentDescriptionsAndExtensions) {
  const Clip clip = Make(Cases()[0], 1);
  HostImageDescriptionHandle d = Describe(Cases()[0], clip);
  Port port(kWidth, kHeight);
  HostDecompSequence seq = Begin(d, port);
  bool same = false;
  ASSERT_EQ(via::HostSequenceMatchesDescription(seq, d, &same), kErrNone);
  EXPECT_TRUE(same);
  // Same format and extension, half the height: the size alone is enough for the descriptions to
  // differ.
  HostImageDescriptionHandle other = Describe(Cases()[0], clip, kWidth, kHeight / 2);
  ASSERT_EQ(via::HostSequenceMatchesDescription(seq, other, &same), kErrNone);
  EXPECT_FALSE(same);
  via::HostEndDecompressionSequence(seq);

  // Extensions: added, counted, read and removed by type and index.
  Handle fiel = NewHandleWith(Bytes{2, 6});
  ASSERT_EQ(via::HostAddImageDescriptionExtension(d, fiel, FCC("fiel")), kErrNone);
  // A second avcC with a body of 2 bytes, which tells it apart from the clip's real one by its
  // size.
  ASSERT_EQ(via::HostAddImageDescriptionExtension(d, fiel, FCC("avcC")), kErrNone);
  int32_t count = 0;
  ASSERT_EQ(via::HostCountImageDescriptionExtensions(d, FCC("avcC"), &count), kErrNone);
  EXPECT_EQ(count, 2);
  // Each extension takes 8 bytes of header plus its body: the clip's avcC, and two added ones of 8
  // + 2 = 10 bytes.
  EXPECT_EQ((**d).idSize, int32_t(kImageDescriptionFixedSize + 8 + clip.extradata.size() + 2 * 10));
  Handle got = nullptr;
  // Extensions of a type are numbered from 1, so 2 is the one just added and 3 does not exist. The
  // handle returned is a new one that the caller frees.
  ASSERT_EQ(via::HostGetImageDescriptionExtension(d, &got, FCC("avcC"), 2), kErrNone);
  EXPECT_EQ(Bytes(*got, *got + via::HostHandleSize(got)), (Bytes{2, 6}));
  via::HostFreeHandle(got);
  EXPECT_EQ(via::HostGetImageDescriptionExtension(d, &got, FCC("avcC"), 3), kErrCodecExtensionNotFound);
  ASSERT_EQ(via::HostRemoveImageDescriptionExtension(d, FCC("avcC"), 1), kErrNone);
  ASSERT_EQ(via::HostGetImageDescriptionExtension(d, &got, FCC("avcC"), 1), kErrNone);
  EXPECT_EQ(via::HostHandleSize(got), 2u) << "the second one is now the first";
  via::HostFreeHandle(got);
  EXPECT_EQ(via::HostCountImageDescriptionExtensions(d, FCC("fiel"), &count), kErrNone);
  EXPECT_EQ(count, 1);

  // A description the host makes for a pixel map takes extensions too.
  HostImageDescriptionHandle raw = nullptr;
  ASSERT_EQ(via::HostMakeImageDescriptionForPixMap(via::HostGetOffscreenPixMap(port.get()), &raw), kErrNone);
  ASSERT_EQ(via::HostAddImageDescriptionExtension(raw, fiel, FCC("fiel")), kErrNone);
  ASSERT_EQ(via::HostGetImageDescriptionExtension(raw, &got, FCC("fiel"), 1), kErrNone);
  EXPECT_EQ(via::HostHandleSize(got), 2u);
  via::HostFreeHandle(got);
  FreeDescription(raw);

  HostCodecInfo info;
  ASSERT_EQ(via::HostGetCodecInfo(&info, FCC("avc1"), 0), kErrNone);
  // typeName is a Pascal string: its first byte holds the length and the text follows without a
  // terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.typeName + 1), info.typeName[0]), "H.264");
  EXPECT_EQ(via::HostGetCodecInfo(&info, FCC("XXXX"), 0), kErrCodecNone);

  via::HostFreeHandle(fiel);
  FreeDescription(other);
  FreeDescription(d);
}

// Records the tracking calls of a session; calls[i] and frames[i] belong to the same call. Here
// the refcon is free to carry the object, as the frame is identified by an argument of its own.
struct Tracked {
  std::vector<std::pair<LMSErr, uint32_t>> calls;
  std::vector<void*> frames;
  static void Track(void* refcon, LMSErr result, uint32_t flags, void* frame) {
    auto* t = static_cast<Tracked*>(refcon);
    t->calls.emplace_back(result, flags);
    t->frames.push_back(frame);
  }
};

TEST_F(TimedTest, SessionsHandFramesToTheirVisualContext) {
  HostVisualContext vc = LumaroHost_NewVisualContext(0);
  Tracked tracked;
  const HostDecodeTrackingRecord rec{&Tracked::Track, &tracked};
  HostDecompSession session = nullptr;
  ASSERT_EQ(via::HostCreateDecompressionSession(nullptr, desc_, nullptr, vc, &rec, &session), kErrNone);
  ASSERT_EQ(via::HostBeginSessionDecoding(session), kErrNone);
  // The addresses of these elements serve as frame identities; the host passes them back to Track.
  int frames[3] = {0, 1, 2};
  // Without a time the frame is decoded and handed to the context inside the call, as with a
  // sequence.
  ASSERT_EQ(via::HostDecodeSessionFrame(session, clip_.packets[0].data(), int32_t(clip_.packets[0].size()), nullptr,
                                        nullptr, &frames[0]),
            kErrNone);
  LumaroVisualContextState st;
  ASSERT_TRUE(LumaroHost_VisualContextState(vc, &st));
  EXPECT_EQ(st.frames, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(st.planesMD5), 16), ref_.md5[0]);
  ASSERT_EQ(tracked.calls.size(), 1u);
  // Masked, because other tracking flags may be set along with this one.
  EXPECT_EQ(tracked.calls[0].second & kTrackingFrameFinished, kTrackingFrameFinished);
  EXPECT_EQ(tracked.frames[0], &frames[0]);

  // Due at 60 units, 0.1 s, which the 100 ms below reach exactly.
  const HostFrameTime t = At(60, 1);
  ASSERT_EQ(via::HostDecodeSessionFrame(session, clip_.packets[1].data(), int32_t(clip_.packets[1].size()), nullptr,
                                        &t, &frames[1]),
            kErrNone);
  EXPECT_EQ(tracked.calls.size(), 1u) << "a timed frame waits for its time";
  LumaroHost_AdvanceClock(100 * kMs);
  via::HostTimeBaseTask();
  ASSERT_EQ(tracked.calls.size(), 2u);
  ASSERT_TRUE(LumaroHost_VisualContextState(vc, &st));
  EXPECT_TRUE(st.lastTimed);
  EXPECT_EQ(st.lastFrameNumber, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(st.planesMD5), 16), ref_.md5[1]);

  // A frame pending at release is finished with an error.
  const HostFrameTime later = At(6000, 2);
  ASSERT_EQ(via::HostDecodeSessionFrame(session, clip_.packets[2].data(), int32_t(clip_.packets[2].size()), nullptr,
                                        &later, &frames[2]),
            kErrNone);
  EXPECT_EQ(via::HostEndSessionDecoding(session), kErrNone);
  via::HostReleaseDecompressionSession(session);
  ASSERT_EQ(tracked.calls.size(), 3u);
  EXPECT_EQ(tracked.calls[2].first, kErrCodecAborted);

  // A context that refuses timed frames: -8974, and the frame is not kept.
  HostVisualContext refusing = LumaroHost_NewVisualContext(kLumaroVisualRefuseTimed);
  // The first session has been released, so its variable can be reused. This context turns down
  // any frame that carries a time, even `t`, which is already due, but takes the same data without
  // one.
  ASSERT_EQ(via::HostCreateDecompressionSession(nullptr, desc_, nullptr, refusing, &rec, &session), kErrNone);
  EXPECT_EQ(via::HostDecodeSessionFrame(session, clip_.packets[0].data(), int32_t(clip_.packets[0].size()), nullptr,
                                        &t, &frames[0]),
            kErrCodecCantWhen);
  EXPECT_EQ(via::HostDecodeSessionFrame(session, clip_.packets[0].data(), int32_t(clip_.packets[0].size()), nullptr,
                                        nullptr, &frames[0]),
            kErrNone);
  HostImageDescriptionHandle garbageDesc = ImageDescription(FCC("XXXX"), 16, 16);
  // The value is the handle itself, passed by its address and with the size of a pointer. A
  // description no decoder exists for is refused with the same error as when a sequence begins.
  EXPECT_EQ(via::HostSetSessionProperty(session, FCC("icds"), FCC("idsc"), sizeof(garbageDesc), &garbageDesc),
            kErrCodecNone);
  const uint8_t one = 1;
  EXPECT_EQ(via::HostSetSessionProperty(session, FCC("icds"), FCC("cwer"), 1, &one), kErrNone);
  // The sessions are released before the contexts they deliver their frames to.
  via::HostReleaseDecompressionSession(session);
  FreeDescription(garbageDesc);
  LumaroHost_DisposeVisualContext(refusing);
  LumaroHost_DisposeVisualContext(vc);
}

}  // namespace
