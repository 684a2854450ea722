// The host's sound channel on the manual clock: what it plays lands in a
// WAV on the clock's timeline (read back sample by sample): back-to-back
// sounds without a gap or drift over a minute, scheduled starts with zeros
// before them, late starts skipping their past frames, idle spans when the
// caller was late, rate 0 stopping clock and output, volume and meters,
// later forms converted to the first; flush, quiet and dispose
// synchronous with a running completion; hostile commands refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"

namespace {

// Clock values in these tests are microseconds and WAV positions are frames; a time t from the
// first start falls on frame t * kRate / 1000000, rounded down. So 100 * kMs is 100000
// microseconds, or 4410 frames.
constexpr uint64_t kMs = 1000;
constexpr int kRate = 44100;

// A file ReadWav can't accept leaves the defaults here, so a rate of 0 tells a test that there was
// no usable WAV. The bits field decides which of the two vectors is filled.
struct Wav {
  int rate = 0, channels = 0, bits = 0;
  std::vector<int16_t> samples;  // 16-bit files
  std::vector<uint8_t> bytes;    // 8-bit files
};

// Assumes the plain 44-byte header with the sample data straight after it, and takes everything
// past byte 44 as sound. A missing or short file, or one that doesn't start with RIFF, returns an
// empty Wav instead of failing here.
Wav ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Wav w;
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return w;
  // Builds a little-endian number of up to four bytes: 44 AC 00 00 (hex) at offset 24 gives
  // 0xAC44, a rate of 44100. The 44-byte check above keeps the offsets used below in range.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
  };
  w.channels = int(le(22, 2));
  w.rate = int(le(24, 4));
  w.bits = int(le(34, 2));
  const size_t data = le(40, 4);
  EXPECT_EQ(data, b.size() - 44) << "the header counts what was written";
  if (w.bits == 16) {
    // Rounds down, so an odd last byte is dropped. The copy keeps the file's byte order, which
    // matches int16_t on a little-endian machine.
    w.samples.resize((b.size() - 44) / 2);
    std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
  } else {
    w.bytes.assign(b.begin() + 44, b.end());
  }
  return w;
}

// Selects by prefix, keeping file order. A missing file gives an empty vector, which the size
// checks in the tests then report.
std::vector<std::string> CsvLines(const std::string& path, const char* kind) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);)
    if (line.rfind(kind, 0) == 0) out.push_back(line);
  return out;
}

// The leading word is dropped, so index 0 is the first number: "idle,4410,17640" gives {4410,
// 17640}. Text that isn't a number becomes 0.
std::vector<long long> Fields(const std::string& line) {
  std::vector<long long> out;
  std::stringstream s(line);
  std::string part;
  std::getline(s, part, ',');
  while (std::getline(s, part, ',')) out.push_back(std::atoll(part.c_str()));
  return out;
}

// A stretch of sound kept alive until the channel is done with it.
struct Buffer {
  // The header's samplePtr points into one of these two vectors, so neither may be resized after
  // the pointer is taken.
  std::vector<int16_t> samples;
  std::vector<uint8_t> bytes;  // 8-bit
  HostScheduledSoundHeader header{};
};

// The ramp value of output frame k: each frame holds its own index.
int16_t Ramp(int64_t k) { return int16_t(uint16_t(k & 0xFFFF)); }

// Opens one channel per test on a clock that moves only when the test advances it, so start frames
// and completion times can be predicted exactly. The usual path is Open, Ramped, Queue, Play,
// dispose, then ReadWav and the CSV beside the WAV. Completions run on the channel's worker and
// reach the fixture through self_.
class ChannelTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Output, period size and clock are set here because the tests call Open in their bodies; a
    // test that wants other settings changes them before Open.
    LumaroHost_SetManualClock(true, 1000 * 1000 * kMs);
    wav_ = dir_.path() + "/out.wav";
    LumaroHost_SetSoundOutput(wav_.c_str());
    LumaroHost_SetSoundHardwareFrames(1024);
    self_ = this;
  }
  void TearDown() override {
    // A test that disposed its channel must have set chan_ to null, since a second dispose returns
    // kErrSoundBadChannel and would fail here.
    if (chan_ != nullptr) {
      EXPECT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
    }
    LumaroHost_SetSoundOutput(nullptr);
    LumaroHost_SetManualClock(false, 0);
    // Cleared after the dispose above, because a completion still running until then reads self_.
    self_ = nullptr;
  }

  void Open(HostSndCallbackProc proc = &ChannelTest::OnDone) {
    ASSERT_EQ(via::HostNewSoundChannel(&chan_, 5, 0, proc), kErrNone);
    // The channel hands its clock back by writing through the address in param2.
    HostSndCommand get{kSndGetClockComponentCmd, 0, reinterpret_cast<uintptr_t>(&clock_)};
    ASSERT_EQ(via::HostSoundCommandNow(chan_, &get), kErrNone);
    ASSERT_NE(clock_, nullptr);
  }
  // The scale check is what lets the tests treat the value as microseconds and compare it with
  // sums of kMs.
  int64_t ClockNow() {
    HostTimeRecord t{};
    EXPECT_EQ(via::HostClockGetTime(clock_, &t), kErrNone);
    EXPECT_EQ(t.scale, kHostClockScale);
    return t.value;
  }
  void Settle() { ASSERT_TRUE(LumaroHost_SoundSettle(10000)); }
  // Lets the worker take what was queued at the present time, then
  // advances the clock in steps, letting it keep up.
  void Play(uint64_t micros, uint64_t step = 10 * kMs) {
    // Without this first wait, a sound queued for the present moment could be picked up after the
    // clock had moved and be handled as a late start.
    Settle();
    for (uint64_t t = 0; t < micros; t += step) {
      // The last step is cut to what remains: 25 ms in 10 ms steps advances 10, 10 and 5.
      LumaroHost_AdvanceClock(std::min(step, micros - t));
      Settle();
    }
  }

  // A 16-bit mono ramp from value first, frames long.
  Buffer* Ramped(int64_t first, int frames, int rate = kRate, int channels = 1, FourCC format = FCC("sowt")) {
    // Held by unique_ptr so that the header's address, which Queue passes to the channel, stays
    // the same while buffers_ grows.
    auto b = std::make_unique<Buffer>();
    b->samples.resize(size_t(frames) * channels);
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) {
        // All channels of a frame carry the same value, so a stereo ramp can still be read as
        // frame numbers.
        int16_t v = Ramp(first + i);
        // Swaps the bytes for the big-endian form: 0x1234 is stored as 0x3412.
        if (format == FCC("twos")) v = int16_t(uint16_t(v) >> 8 | uint16_t(v) << 8);
        b->samples[size_t(i) * channels + c] = v;
      }
    b->header.samplePtr = reinterpret_cast<Ptr>(b->samples.data());
    b->header.numChannels = channels;
    // The rate is 16.16 fixed point. 44100 << 16 is 2890137600, more than a signed 32-bit integer
    // holds, hence the unsigned cast before the shift.
    b->header.sampleRate = uint32_t(rate) << 16;
    b->header.encode = kSoundEncodeCompressedHeader;
    b->header.numFrames = frames;
    b->header.format = format;
    b->header.sampleSize = 16;
    b->header.flags = kScheduledSoundDoCallBack;
    // The index this buffer is about to get in buffers_, taken before the push. The completion
    // gets it back as param2, which lets a test check the order.
    b->header.callbackParam = buffers_.size();
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
  }
  // A negative start means "follow whatever is queued". A start time changes the header itself and
  // its flag stays set, so queueing the same buffer again without a time would still use the old
  // one.
  LMSErr Queue(Buffer* b, int64_t startMicros = -1) {
    if (startMicros >= 0) {
      b->header.flags |= kScheduledSoundDoScheduled;
      b->header.startTime = HostTimeRecord{startMicros, kHostClockScale, nullptr};
    }
    const HostSndCommand cmd{kSndScheduledSoundCmd, 0, reinterpret_cast<uintptr_t>(&b->header)};
    return via::HostQueueSoundCommand(chan_, &cmd, true);
  }
  // param2 comes before param1 because the callers here need just param2, as a value or as the
  // address of a result.
  LMSErr Now(uint16_t cmd, uintptr_t param2 = 0, int16_t param1 = 0) {
    const HostSndCommand c{cmd, param1, param2};
    return via::HostSoundCommandNow(chan_, &c);
  }

  // The completion: notes which buffer finished and when, then queues
  // what the test lined up next.
  static void OnDone(HostSndChannel chan, HostSndCommand* cmd) {
    // The callback is a plain function without a context argument, so the fixture is found through
    // the static pointer.
    ChannelTest* t = self_;
    // Held until the end, including the Queue call below. The mutex isn't recursive, so nothing
    // called from here may take mutex_ again, DoneCount included.
    std::lock_guard<std::mutex> lock(t->mutex_);
    HostTimeRecord now{};
    via::HostClockGetTime(t->clock_, &now);
    t->done_.emplace_back(cmd->param2, now.value);
    EXPECT_EQ(cmd->cmd, kSndScheduledSoundCmd);
    EXPECT_EQ(chan, t->chan_);
    // With next_ empty the chain simply ends; otherwise each completion feeds one more sound,
    // which keeps the channel supplied without the test thread.
    if (!t->next_.empty()) {
      auto [b, start] = t->next_.front();
      t->next_.pop_front();
      EXPECT_EQ(t->Queue(b, start), kErrNone);
    }
  }
  size_t DoneCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_.size();
  }

  // One fixture runs at a time, so a single pointer is enough; it is set in SetUp and cleared in
  // TearDown.
  static inline ChannelTest* self_ = nullptr;
  lmstest::TempDir dir_;
  std::string wav_;
  HostSndChannel chan_ = nullptr;
  HostClock clock_ = nullptr;
  // Nothing is removed during a test, so samples and headers outlive the channel that reads them.
  // A buffer's position here is its callbackParam.
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::mutex mutex_;
  // The callbackParam and the clock time of each completion, in the order they ran.
  std::vector<std::pair<uintptr_t, int64_t>> done_;
  // Sounds for OnDone to queue in turn, with their start in microseconds or -1 to follow on
  // directly.
  std::deque<std::pair<Buffer*, int64_t>> next_;
};

// Samples hold their own frame number, so a lost, repeated or shifted frame shows up as a wrong
// value. Ramp wraps every 65536 frames, and a slip of exactly that length would look right, so the
// total length is checked too.
TEST_F(ChannelTest, AMinuteOfSoundPlaysBackToBackWithoutDriftAndAGapBecomesExactSilence) {
  Open();
  constexpr int kFrames = 2048;
  constexpr int kBuffers = 1300;  // 60.4 s
  constexpr int kGapAfter = 500;
  // The start lies 100 ms ahead and the clock stands still until Play, so next_ is completely
  // filled before the first completion takes from it.
  const int64_t t0 = ClockNow() + 100 * kMs;
  // Buffer kGapAfter starts 300 ms after the end of the one before it.
  const int64_t gapStart = t0 + int64_t(kGapAfter) * kFrames * 1000000 / kRate + 300 * kMs;
  // Rounding down twice makes the gap 13229 frames rather than 13230: 500 buffers end at frame
  // 1024000, gapStart - t0 is 23519954 microseconds, and that falls on frame 1037229.
  const int64_t gapFrame = (gapStart - t0) * kRate / 1000000;
  for (int i = 0; i < kBuffers; ++i) {
    // The ramp jumps over the gap as well: buffer 500 begins with the value for frame 1037229, its
    // place in the file, so one formula checks both sides.
    const int64_t first = i < kGapAfter ? int64_t(i) * kFrames : gapFrame + int64_t(i - kGapAfter) * kFrames;
    Buffer* b = Ramped(first, kFrames);
    if (i == 0) ASSERT_EQ(Queue(b, t0), kErrNone);
    else next_.emplace_back(b, i == kGapAfter ? gapStart : -1);
  }
  // The sound ends about 60.77 s after the present: 100 ms of waiting plus 2675629 frames. The 20
  // ms step is also the tolerance in the completion check below; change them together.
  Play(61 * 1000 * kMs, 20 * kMs);
  ASSERT_EQ(DoneCount(), size_t(kBuffers));

  // Each completion came when its sound's last period was written: two
  // periods before its end on the clock (at the first 20 ms step there).
  const int64_t lead = 2 * 1024 * 1000000LL / kRate;
  for (int i = 0; i < kBuffers; ++i) {
    // Buffer 0 ends at 2048 frames, 46439 microseconds after t0. The lead is also 46439, so its
    // completion is expected between t0 and t0 + 20 ms.
    const int64_t endFrame = (i < kGapAfter ? int64_t(i + 1) * kFrames : gapFrame + int64_t(i - kGapAfter + 1) * kFrames);
    const int64_t end = t0 + endFrame * 1000000 / kRate;
    EXPECT_EQ(done_[size_t(i)].first, uintptr_t(i));
    EXPECT_GE(done_[size_t(i)].second, end - lead) << i;
    EXPECT_LE(done_[size_t(i)].second, end - lead + 20 * int64_t(kMs)) << i;
  }

  // The file is read after the dispose because ReadWav expects the length in the header to be
  // final.
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;
  const Wav w = ReadWav(wav_);
  ASSERT_EQ(w.rate, kRate);
  ASSERT_EQ(w.channels, 1);
  const int64_t total = gapFrame + int64_t(kBuffers - kGapAfter) * kFrames;
  ASSERT_EQ(int64_t(w.samples.size()), total) << "time zero is the first sound's start; no frame lost or added";
  const int64_t silenceFrom = int64_t(kGapAfter) * kFrames;
  int64_t wrong = 0;
  for (int64_t k = 0; k < total; ++k) {
    const int16_t want = k >= silenceFrom && k < gapFrame ? 0 : Ramp(k);
    // Reports the first five bad frames and counts the rest, so one shift doesn't print millions
    // of lines.
    if (w.samples[size_t(k)] != want && wrong++ < 5) ADD_FAILURE() << "frame " << k << ": " << w.samples[size_t(k)];
  }
  EXPECT_EQ(wrong, 0);

  const auto idle = CsvLines(wav_ + ".csv", "idle");
  ASSERT_EQ(idle.size(), 1u);
  // An idle line gives the first silent frame and the first frame that sounds again, here 1024000
  // and 1037229.
  EXPECT_EQ(Fields(idle[0]), (std::vector<long long>{silenceFrom, gapFrame}));
  const auto cmds = CsvLines(wav_ + ".csv", "cmd");
  ASSERT_EQ(cmds.size(), size_t(kBuffers));
  // The number at index 3 of a cmd line is the frame on which the sound started.
  EXPECT_EQ(Fields(cmds[kGapAfter])[3], gapFrame) << "a scheduled start lands on its frame of the timeline";
  EXPECT_EQ(Fields(cmds[kBuffers - 1])[3], gapFrame + int64_t(kBuffers - 1 - kGapAfter) * kFrames);
  LumaroSoundStats st{};
  // The figures can still be read after the channel has been disposed.
  ASSERT_TRUE(LumaroHost_LastSoundChannelStats(&st));
  EXPECT_EQ(st.idleSpans, 1);
  EXPECT_EQ(st.completions, kBuffers);
  EXPECT_EQ(st.firstStartMicros, t0);
}

// The starts fall 0, 400 and 600 ms after t0, that is on frames 0, 17640 and 26460. The third
// sound loses 8820 frames, so the file has 26460 + 44100 - 8820 = 61740.
TEST_F(ChannelTest, LateCallersLeaveIdleSpansAndPastStartTimesSkipTheirFrames) {
  Open();
  const int64_t t0 = ClockNow();
  ASSERT_EQ(Queue(Ramped(0, 4410), t0), kErrNone);  // 100 ms
  Play(400 * kMs);
  EXPECT_EQ(ClockNow(), t0 + 400 * kMs) << "the clock runs while nothing plays";
  // Queued 300 ms after the channel ran dry: it starts now.
  const int64_t second = ClockNow();
  ASSERT_EQ(Queue(Ramped(0, 4410)), kErrNone);
  Play(200 * kMs);
  // A start 200 ms in the past: its first 200 ms are passed over.
  const int64_t third = ClockNow();
  // Still positive after the subtraction, so Queue treats it as a start time and not as "follow
  // on".
  ASSERT_EQ(Queue(Ramped(0, 44100), third - 200 * kMs), kErrNone);
  Play(1000 * kMs);
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;

  const Wav w = ReadWav(wav_);
  const int64_t secondFrame = (second - t0) * kRate / 1000000;
  const int64_t thirdFrame = (third - t0) * kRate / 1000000;
  const int64_t skipped = 200 * kMs * kRate / 1000000;
  ASSERT_EQ(int64_t(w.samples.size()), thirdFrame + 44100 - skipped);
  for (int64_t k = 0; k < int64_t(w.samples.size()); ++k) {
    int16_t want = 0;
    if (k < 4410) want = Ramp(k);
    else if (k >= secondFrame && k < secondFrame + 4410) want = Ramp(k - secondFrame);
    else if (k >= thirdFrame) want = Ramp(k - thirdFrame + skipped);
    // Between the sounds the expected value is zero; the third one resumes at ramp value 8820,
    // which shows that its beginning was skipped and not merely delayed.
    ASSERT_EQ(w.samples[size_t(k)], want) << "frame " << k;
  }
  const auto idle = CsvLines(wav_ + ".csv", "idle");
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(Fields(idle[0]), (std::vector<long long>{4410, secondFrame}));
  // The second sound covers frames 17640 to 22049, so this span is 22050 to 26460.
  EXPECT_EQ(Fields(idle[1]), (std::vector<long long>{secondFrame + 4410, thirdFrame}));
  LumaroSoundStats st{};
  ASSERT_TRUE(LumaroHost_LastSoundChannelStats(&st));
  EXPECT_EQ(st.skippedFrames, skipped);
  EXPECT_EQ(st.idleSpans, 2);
}

// Stops a one-second sound after 300 ms for 2 s of host time. An exact ramp of 44100 samples at
// the end shows that the pause added no silence and dropped nothing.
TEST_F(ChannelTest, RateZeroStopsTheClockAndTheOutputAndResumeLosesNothing) {
  Open();
  ASSERT_EQ(Queue(Ramped(0, kRate), ClockNow()), kErrNone);  // one second
  Play(300 * kMs);
  Fixed rate = 0;
  ASSERT_EQ(Now(kSndGetRateMultiplierCmd, reinterpret_cast<uintptr_t>(&rate)), kErrNone);
  EXPECT_EQ(rate, kFixed1);
  ASSERT_EQ(Now(kSndRateMultiplierCmd, 0), kErrNone);
  const int64_t stopped = ClockNow();
  LumaroSoundStats before{}, after{};
  // Taken after the stop and the worker is idle, so any frame written during the next 2 s would
  // show as a difference.
  ASSERT_TRUE(LumaroHost_LastSoundChannelStats(&before));
  Play(2000 * kMs);
  ASSERT_TRUE(LumaroHost_LastSoundChannelStats(&after));
  EXPECT_EQ(ClockNow(), stopped);
  EXPECT_EQ(after.framesWritten, before.framesWritten) << "nothing is written while stopped";
  ASSERT_EQ(Now(kSndRateMultiplierCmd, uint32_t(kFixed1)), kErrNone);
  // About 700 ms of the sound are left, so one more second is enough to finish it.
  Play(1000 * kMs);
  EXPECT_EQ(DoneCount(), 1u);
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;
  const Wav w = ReadWav(wav_);
  ASSERT_EQ(w.samples.size(), size_t(kRate));
  for (int k = 0; k < kRate; ++k) ASSERT_EQ(w.samples[size_t(k)], Ramp(k)) << k;
}

TEST_F(ChannelTest, ATimeBaseFollowingTheClockStandsStillWithTheChannel) {
  Open();
  HostTimeBase tb = via::HostTimeBaseCreate();
  // 600 units at 600 per second is one second. Each 500 ms advance then adds 300 while the master
  // clock runs: 900, held at 900 while stopped, then 1200, 1500 and 1800.
  via::HostTimeBaseSetTimeValue(tb, 600, 600);
  via::HostTimeBaseSetRate(tb, kFixed1);
  ASSERT_EQ(via::HostTimeBaseSetMasterClock(tb, reinterpret_cast<uintptr_t>(clock_), 0), kErrNone);
  EXPECT_EQ(via::HostTimeBaseGetMasterClock(tb), reinterpret_cast<uintptr_t>(clock_));
  LumaroHost_AdvanceClock(500 * kMs);
  EXPECT_EQ(via::HostTimeBaseGetTime(tb, 600, nullptr), 900);
  ASSERT_EQ(Now(kSndRateMultiplierCmd, 0), kErrNone);
  LumaroHost_AdvanceClock(500 * kMs);
  EXPECT_EQ(via::HostTimeBaseGetTime(tb, 600, nullptr), 900) << "the channel stopped, and its clock";
  ASSERT_EQ(Now(kSndRateMultiplierCmd, uint32_t(kFixed1)), kErrNone);
  LumaroHost_AdvanceClock(500 * kMs);
  EXPECT_EQ(via::HostTimeBaseGetTime(tb, 600, nullptr), 1200);
  // Without the channel the host clock drives it on from there.
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;
  // The time base outlives the channel whose clock it followed, and must go on from 1200 without a
  // jump.
  LumaroHost_AdvanceClock(500 * kMs);
  EXPECT_EQ(via::HostTimeBaseGetTime(tb, 600, nullptr), 1500);
  // A value that is no channel's clock is kept but not followed.
  ASSERT_EQ(via::HostTimeBaseSetMasterClock(tb, 0xA0, 0), kErrNone);
  EXPECT_EQ(via::HostTimeBaseGetMasterClock(tb), 0xA0u);
  LumaroHost_AdvanceClock(500 * kMs);
  EXPECT_EQ(via::HostTimeBaseGetTime(tb, 600, nullptr), 1800);
  via::HostTimeBaseDispose(tb);
}

TEST_F(ChannelTest, VolumeScalesWhatPlaysAndTheMeterReportsIt) {
  Open();
  const uint8_t on = 1;
  // Metering is switched on before the sound is queued, so the reading taken while it plays is
  // valid.
  ASSERT_EQ(via::HostSetSoundChannelInfo(chan_, FCC("lmet"), &on), kErrNone);
  // Each 16-bit half of param2 is the volume of one side, with 0x100 as full volume.
  ASSERT_EQ(Now(kSndVolumeCmd, (uintptr_t(0x80) << 16) | 0x80), kErrNone);
  Buffer* b = Ramped(0, 2048);
  // Alternating signs at one size give every stretch the same peak, so the meter doesn't depend on
  // which frames it looked at. 20001 is odd to show the rounding: halved it is 10000.5.
  for (size_t i = 0; i < b->samples.size(); ++i) b->samples[i] = int16_t((i % 2 == 0 ? 1 : -1) * 20001);
  ASSERT_EQ(Queue(b, ClockNow()), kErrNone);
  // The sound lasts 46 ms, so after 30 ms the meter is read while it is still playing.
  Play(30 * kMs);
  HostLevelMeterInfo levels{};
  ASSERT_EQ(via::HostGetSoundChannelInfo(chan_, FCC("lmac"), &levels), kErrNone);
  EXPECT_EQ(levels.numChannels, 1);
  // 10000 * 255 / 32768 is 77 after rounding down, so the meter measures the sound after the
  // volume is applied.
  EXPECT_EQ(levels.leftMeter, 10000 * 255 / 32768);
  Play(100 * kMs);
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;
  const Wav w = ReadWav(wav_);
  ASSERT_EQ(w.samples.size(), 2048u);
  EXPECT_EQ(w.samples[0], 10000) << "0x80 of 0x100 halves the samples";
  // Rounded toward zero; an arithmetic shift of the negative product would give -10001.
  EXPECT_EQ(w.samples[1], -10000);
}

TEST_F(ChannelTest, LaterFormsAreConvertedToTheFirstAndEightBitSilenceIsMidScale) {
  Open();
  // Ramped fills in a 16-bit header, then the fields that differ are replaced. The 100 frames stay
  // the same, now one byte each.
  auto* first = Ramped(0, 100);
  first->bytes.assign(100, 0xC0);
  first->header.samplePtr = reinterpret_cast<Ptr>(first->bytes.data());
  first->header.format = FCC("raw ");
  first->header.sampleSize = 8;
  first->header.sampleRate = uint32_t(8000) << 16;
  ASSERT_EQ(Queue(first, ClockNow()), kErrNone);
  // 16-bit stereo big-endian at 16000 Hz, 50 ms after the first ends.
  Buffer* second = Ramped(0, 1600, 16000, 2, FCC("twos"));
  // Stored byte-swapped, so that a big-endian reader sees 0x4000.
  for (int16_t& s : second->samples) s = int16_t(uint16_t(0x4000) >> 8 | uint16_t(0x4000) << 8);
  // The first sound takes 100 frames at 8000 Hz, 12500 microseconds. The 50 ms after it are 400
  // frames, which is why silence is expected from 100 to 499.
  ASSERT_EQ(Queue(second, ClockNow() + (100 * 1000000 / 8000) + 50 * kMs), kErrNone);
  Play(400 * kMs);
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;
  const Wav w = ReadWav(wav_);
  ASSERT_EQ(w.rate, 8000);
  ASSERT_EQ(w.channels, 1);
  ASSERT_EQ(w.bits, 8);
  ASSERT_GE(w.bytes.size(), 100u + 400u + 700u);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(w.bytes[size_t(k)], 0xC0);
  for (int k = 100; k < 500; ++k) EXPECT_EQ(w.bytes[size_t(k)], 0x80) << "silence of 8-bit samples";
  // 0x4000 in 16 bits is a quarter of full scale: 0xC0 in 8 bits.
  int quarter = 0;
  // 0x4000 becomes 0x40 above the midpoint 0x80, which is 0xC0; one step either way is allowed for
  // rounding. 1600 frames at 16000 Hz become about 800 at 8000 Hz, and 700 leaves room for the
  // edges of the resampling.
  for (size_t k = 500; k < w.bytes.size(); ++k)
    if (w.bytes[k] >= 0xBF && w.bytes[k] <= 0xC1) ++quarter;
  EXPECT_GE(quarter, 700) << "resampled, remixed and narrowed to the first form";
  EXPECT_LE(w.bytes.size(), 100u + 400u + 800u);
}

TEST_F(ChannelTest, FlushAndQuietWaitForARunningCompletionAndNoOlderOneFollows) {
  // Static because the callback is a lambda without captures. Statics keep their values if the
  // test is repeated in one process, so they are reset below.
  static std::mutex gateMutex;
  static std::condition_variable gate;
  static bool open = false, inside = false;
  static std::atomic<int> calls{0};
  open = inside = false;
  calls = 0;
  auto blocking = [](HostSndChannel, HostSndCommand*) {
    std::unique_lock<std::mutex> lock(gateMutex);
    inside = true;
    ++calls;
    // Holds the worker inside the completion; waiting releases gateMutex, so the test can still
    // set open.
    gate.wait(lock, [] { return open; });
    inside = false;
  };
  Open(blocking);
  ASSERT_EQ(Queue(Ramped(0, 1024), ClockNow()), kErrNone);
  ASSERT_EQ(Queue(Ramped(0, 44100)), kErrNone);
  ASSERT_EQ(Queue(Ramped(0, 44100)), kErrNone);
  // Not Play, whose Settle waits for the worker just when the gate is about to hold it inside the
  // completion.
  LumaroHost_AdvanceClock(30 * kMs);
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(calls.load(), 1) << "the first completion is running";

  std::atomic<bool> returned{false};
  bool insideAtReturn = true;
  // Runs on its own thread because the commands are expected to block until the test opens the
  // gate.
  std::thread flusher([&] {
    EXPECT_EQ(Now(kSndFlushCmd), kErrNone);
    EXPECT_EQ(Now(kSndQuietCmd), kErrNone);
    std::lock_guard<std::mutex> lock(gateMutex);
    // Read under the lock after both commands have returned: true here would mean that one of them
    // came back while the completion was still running.
    insideAtReturn = inside;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "flush waits while a completion runs";
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    // Set under the mutex so that the waiting completion can't miss the change between its test
    // and its sleep.
    open = true;
  }
  gate.notify_all();
  flusher.join();
  EXPECT_FALSE(insideAtReturn);
  // Longer than the two one-second sounds that were queued, so their completions would have shown
  // up had the flush left them in place.
  Play(3000 * kMs);
  EXPECT_EQ(calls.load(), 1) << "what was queued or playing is gone without completions";
  LumaroSoundStats st{};
  ASSERT_TRUE(LumaroHost_LastSoundChannelStats(&st));
  // At most four periods beyond the first sound, 5120 frames, against 89224 if all three had been
  // played.
  EXPECT_LE(st.framesWritten, 1024 + 4 * 1024) << "the worker stopped reading the flushed sounds";

  // Dispose the same way: it returns once the running completion is done
  // and the worker has ended.
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = false;
  }
  ASSERT_EQ(Queue(Ramped(0, 1024), ClockNow()), kErrNone);
  LumaroHost_AdvanceClock(30 * kMs);
  // Bounded to about a second, so a completion that never comes fails the test below instead of
  // hanging it.
  for (int i = 0; i < 500 && calls.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(calls.load(), 2);
  returned = false;
  std::thread disposer([&] {
    EXPECT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
    std::lock_guard<std::mutex> lock(gateMutex);
    insideAtReturn = inside;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "dispose waits while a completion runs";
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gate.notify_all();
  disposer.join();
  // Cleared after the join, since the disposer thread reads chan_.
  chan_ = nullptr;
  EXPECT_FALSE(insideAtReturn);
}

TEST_F(ChannelTest, TheCompletionCannotDisposeItsChannelOrWaitForRoom) {
  static std::atomic<LMSErr> disposeFromWorker{0};
  static std::atomic<int> refused{0};
  auto greedy = [](HostSndChannel chan, HostSndCommand*) {
    // Dispose waits for a running completion, so from inside one it would wait for itself; the
    // channel must refuse instead.
    disposeFromWorker = via::HostDisposeSoundChannel(chan, true);
    ChannelTest* t = self_;
    for (int i = 0; i < 80; ++i) {
      Buffer* b = t->buffers_[1].get();
      const HostSndCommand cmd{kSndScheduledSoundCmd, 0, reinterpret_cast<uintptr_t>(&b->header)};
      // The false argument allows waiting for room, but the worker is what makes room, so it has
      // to be refused at once. 64 of the 80 fit and 16 are turned away.
      if (via::HostQueueSoundCommand(chan, &cmd, false) == kErrSoundQueueFull) ++refused;
    }
  };
  Open(greedy);
  // Becomes buffers_[0], and the next one buffers_[1], the index the completion uses; keep the two
  // in this order.
  Ramped(0, 64);
  Buffer* quiet = Ramped(0, 64);
  // With the callback flag left on, the refilled sounds would run the completion again and add to
  // refused.
  quiet->header.flags = 0;  // no completion for these
  ASSERT_EQ(Queue(buffers_[0].get(), ClockNow()), kErrNone);
  Play(50 * kMs);
  EXPECT_EQ(disposeFromWorker.load(), kErrSoundBadChannel);
  EXPECT_EQ(refused.load(), 80 - 64) << "a full queue refuses the worker at once";
  // Kept so that the clock can be tried after its channel is gone. chan_ also keeps its old value
  // until the end for the same purpose.
  HostClock clock = clock_;
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  EXPECT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrSoundBadChannel);
  EXPECT_EQ(Queue(buffers_[0].get()), kErrSoundBadChannel);
  HostTimeRecord t{};
  EXPECT_EQ(via::HostClockGetTime(clock, &t), kErrParam) << "the clock went with its channel";
  chan_ = nullptr;
}

TEST_F(ChannelTest, HostileCommandsAreRefusedAndInfoIsKept) {
  // Replaces what SetUp chose, before Open, so the channel has no file and reports 512 frames
  // below.
  LumaroHost_SetSoundOutput(nullptr);
  LumaroHost_SetSoundHardwareFrames(512);
  Open();
  // Each case spoils one thing in an otherwise valid header, so the error can be put down to that
  // change alone.
  struct Case {
    const char* name;
    void (*change)(HostScheduledSoundHeader&);
    LMSErr expect;
  };
  const Case cases[] = {
      {"compressed format", [](HostScheduledSoundHeader& h) { h.format = FCC("ima4"); }, kErrSoundFormat},
      {"12-bit samples", [](HostScheduledSoundHeader& h) { h.sampleSize = 12; }, kErrSoundFormat},
      {"no channels", [](HostScheduledSoundHeader& h) { h.numChannels = 0; }, kErrSoundFormat},
      {"200 channels", [](HostScheduledSoundHeader& h) { h.numChannels = 200; }, kErrSoundFormat},
      {"rate 0", [](HostScheduledSoundHeader& h) { h.sampleRate = 0; }, kErrSoundFormat},
      {"negative frames", [](HostScheduledSoundHeader& h) { h.numFrames = -1; }, kErrSoundFormat},
      {"a billion frames", [](HostScheduledSoundHeader& h) { h.numFrames = 1 << 30; }, kErrSoundFormat},
      {"no samples", [](HostScheduledSoundHeader& h) { h.samplePtr = nullptr; }, kErrParam},
      {"start time without a scale",
       [](HostScheduledSoundHeader& h) {
         h.flags |= kScheduledSoundDoScheduled;
         h.startTime.scale = 0;
       },
       kErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer* b = Ramped(0, 100);
    c.change(b->header);
    // The error comes from the queueing call itself, before the sound could play.
    EXPECT_EQ(Queue(b), c.expect);
  }
  const HostSndCommand none{kSndScheduledSoundCmd, 0, 0};
  EXPECT_EQ(via::HostQueueSoundCommand(chan_, &none, true), kErrParam);
  EXPECT_EQ(Now(999), kErrParam);

  int32_t frames = 0;
  ASSERT_EQ(via::HostGetSoundChannelInfo(chan_, FCC("hwfm"), &frames), kErrNone);
  EXPECT_EQ(frames, 512);
  uint32_t bands[3] = {10, 20, 30};
  const HostSoundEqualizerBands set{3, bands};
  ASSERT_EQ(via::HostSetSoundChannelInfo(chan_, FCC("eqsb"), &set), kErrNone);
  // Changed after the set call: reading back 10 and not 99 shows that the channel doesn't hold on
  // to the caller's array.
  bands[0] = 99;
  HostSoundEqualizerBands got{};
  ASSERT_EQ(via::HostGetSoundChannelInfo(chan_, FCC("eqsb"), &got), kErrNone);
  ASSERT_EQ(got.count, 3);
  EXPECT_EQ(got.bands[0], 10u) << "the channel keeps its own copy";
  // The array has just three entries, so the count must be rejected before any band is read.
  const HostSoundEqualizerBands tooMany{1000, bands};
  EXPECT_EQ(via::HostSetSoundChannelInfo(chan_, FCC("eqsb"), &tooMany), kErrParam);
  const uint32_t bassTreble = 0x00030002;
  ASSERT_EQ(via::HostSetSoundChannelInfo(chan_, FCC("elmg"), &bassTreble), kErrNone);
  uint32_t readBack = 0;
  ASSERT_EQ(via::HostGetSoundChannelInfo(chan_, FCC("elmg"), &readBack), kErrNone);
  EXPECT_EQ(readBack, bassTreble);
  HostSoundEqualizerLevels levels{};
  ASSERT_EQ(via::HostGetSoundChannelInfo(chan_, FCC("eqlv"), &levels), kErrNone);
  // The level count follows the three bands set above.
  EXPECT_EQ(levels.count, 3);
  EXPECT_EQ(via::HostGetSoundChannelInfo(chan_, FCC("zzzz"), &readBack), kErrParam);
  EXPECT_EQ(via::HostSetSoundChannelUserInfo(chan_, 0x1234), kErrNone);
  EXPECT_EQ(via::HostGetSoundChannelUserInfo(chan_), 0x1234u);

  // A null sink keeps the same timeline without writing a file.
  ASSERT_EQ(Queue(Ramped(0, 1000), ClockNow()), kErrNone);
  Play(100 * kMs);
  LumaroSoundStats st{};
  ASSERT_TRUE(LumaroHost_LastSoundChannelStats(&st));
  EXPECT_EQ(st.framesWritten, 1000);
  EXPECT_EQ(st.rate, kRate);
  EXPECT_NE(::access(wav_.c_str(), F_OK), 0);

  // Clock arithmetic: an offset in another scale added to a clock time.
  HostTimeRecord t{ClockNow(), kHostClockScale, nullptr};
  const int64_t before = t.value;
  // -60 at 600 per second is -0.1 s, or -100000 on the microsecond clock; the sum is written into
  // t and keeps t's scale.
  const HostTimeRecord offset{-60, 600, nullptr};
  via::HostCall_2010c(&t, &offset);
  EXPECT_EQ(t.value, before - 100 * int64_t(kMs));
}

// The sounds differ in length, 100 and 200 frames, so swapped or mixed outputs would show in the
// file sizes.
TEST_F(ChannelTest, EachChannelWritesItsOwnFile) {
  Open();
  HostSndChannel second = nullptr;
  ASSERT_EQ(via::HostNewSoundChannel(&second, 5, 0, nullptr), kErrNone);
  Buffer* a = Ramped(0, 100);
  Buffer* b = Ramped(0, 200);
  // This channel was opened without a callback, so its sound asks for none.
  b->header.flags = 0;
  ASSERT_EQ(Queue(a, ClockNow()), kErrNone);
  const HostSndCommand cmd{kSndScheduledSoundCmd, 0, reinterpret_cast<uintptr_t>(&b->header)};
  ASSERT_EQ(via::HostQueueSoundCommand(second, &cmd, true), kErrNone);
  Play(50 * kMs);
  ASSERT_EQ(via::HostDisposeSoundChannel(second, true), kErrNone);
  ASSERT_EQ(via::HostDisposeSoundChannel(chan_, true), kErrNone);
  chan_ = nullptr;
  EXPECT_EQ(ReadWav(wav_).samples.size(), 100u);
  EXPECT_EQ(ReadWav(dir_.path() + "/out-2.wav").samples.size(), 200u);
}

}  // namespace

namespace {

// On the real clock (as the command-line host plays): three sounds chained
// from the completion all play; whatever idle spans a busy machine causes,
// no sample is lost, repeated or reordered.
TEST(ChannelRealTime, ChainedSoundsPlayWholeOnTheHostClock) {
  lmstest::TempDir dir;
  const std::string wav = dir.path() + "/real.wav";
  LumaroHost_SetSoundOutput(wav.c_str());
  // Static so that the completion, a lambda without captures, can reach it.
  struct Chain {
    std::vector<int16_t> samples;
    HostScheduledSoundHeader headers[3]{};
    std::atomic<int> done{0};
  };
  static Chain chain;
  chain.done = 0;
  chain.samples.resize(3 * 4410);
  // Values run from 1 to 13230: none is zero and all fit in 16 bits, so a zero in the file can
  // only be silence.
  for (size_t k = 0; k < chain.samples.size(); ++k) chain.samples[k] = int16_t(k + 1);
  for (int i = 0; i < 3; ++i) {
    HostScheduledSoundHeader& h = chain.headers[i];
    // Taken after the resize above; a later resize could move the samples away from these
    // pointers.
    h.samplePtr = reinterpret_cast<Ptr>(chain.samples.data() + 4410 * i);
    h.numChannels = 1;
    h.sampleRate = uint32_t(kRate) << 16;
    h.numFrames = 4410;
    h.format = FCC("sowt");
    h.sampleSize = 16;
    h.flags = kScheduledSoundDoCallBack;
    h.callbackParam = uintptr_t(i);
  }
  auto next = [](HostSndChannel chan, HostSndCommand* cmd) {
    // param2 is the index of the sound that just ended, so 0 queues sound 1, 1 queues sound 2, and
    // 2 ends the chain.
    const int i = int(cmd->param2) + 1;
    ++chain.done;
    if (i >= 3) return;
    const HostSndCommand queue{kSndScheduledSoundCmd, 0, reinterpret_cast<uintptr_t>(&chain.headers[i])};
    EXPECT_EQ(via::HostQueueSoundCommand(chan, &queue, true), kErrNone);
  };
  HostSndChannel chan = nullptr;
  ASSERT_EQ(via::HostNewSoundChannel(&chan, 5, 0, next), kErrNone);
  const HostSndCommand first{kSndScheduledSoundCmd, 0, reinterpret_cast<uintptr_t>(&chain.headers[0])};
  ASSERT_EQ(via::HostQueueSoundCommand(chan, &first, true), kErrNone);
  // Waits up to about 5 s for 300 ms of sound, which leaves room for a slow machine.
  for (int i = 0; i < 500 && chain.done.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chain.done.load(), 3);
  ASSERT_EQ(via::HostDisposeSoundChannel(chan, true), kErrNone);
  LumaroHost_SetSoundOutput(nullptr);
  const Wav w = ReadWav(wav);
  std::vector<int16_t> played;
  // Idle spans depend on timing and are dropped; comparing the rest as a whole checks both content
  // and order.
  for (int16_t s : w.samples)
    if (s != 0) played.push_back(s);
  EXPECT_TRUE(played == chain.samples);
}

}  // namespace
