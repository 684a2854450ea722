// The sound stream handler with the host's real converter and sound
// channel on the manual clock: what the channel plays lands in a WAV on
// its clock's timeline, read back sample by sample against libavcodec's
// own decode of the same packets. A minute of AAC with a gap filled by
// silence of the gap's length and no drift; a 16-bit ramp that plays
// directly through a pause; volumes; 8-bit silence and the event log;
// hostile descriptions refused with every sample freed once; flush and
// close while sound plays.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_ref.h"
#include "core/logs.h"
#include "rtp/handlers/sound_handler.h"
#include "tests/rtp/handlers/media_rig.h"

namespace {

using mediarig::Bytes;
using mediarig::HandlerRig;
using mediarig::Media;

// Times given to Run and Advance are in microseconds, so 20 * kMs is a 20 ms step.
constexpr uint64_t kMs = 1000;

// Just one of the two vectors is filled, chosen by bits. A file that could not be read leaves
// everything zero and empty, so the callers' checks of rate or size fail instead of passing on no
// data.
struct Wav {
  int rate = 0, channels = 0, bits = 0;
  std::vector<int16_t> samples;  // 16-bit files
  std::vector<uint8_t> bytes;    // 8-bit files
};

// Takes the fields from fixed offsets and the sound from byte 44 to the end of the file. It does
// not search for chunks, so it reads only files with a plain 44-byte header.
Wav ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Wav w;
  // The size test also guards the header reads below, the last of which ends at byte 36.
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return w;
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
    return v;
  };
  w.channels = int(le(22, 2));
  w.rate = int(le(24, 4));
  w.bits = int(le(34, 2));
  if (w.bits == 16) {
    // The division drops an odd last byte. The copy keeps the file's byte order, so the samples
    // are right only on a little-endian machine.
    w.samples.resize((b.size() - 44) / 2);
    std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
  } else {
    w.bytes.assign(b.begin() + 44, b.end());
  }
  return w;
}

// A sound description in host order, with extension atoms after it.
Handle SoundDescription(FourCC format, int channels, int bits, int rate, int16_t version = 0,
                        int16_t compressionID = 0, const Bytes& extensions = {}) {
  // Zeroed first, so a version 1 description made here has all its packet fields 0. The
  // description reader accepts that as a description without them.
  HostSoundDescriptionV1 d{};
  d.desc.dataFormat = format;
  d.desc.version = version;
  // The narrowing lets a test pass an impossible count: 65535 arrives in the field as -1.
  d.desc.numChannels = int16_t(channels);
  d.desc.sampleSize = int16_t(bits);
  d.desc.compressionID = compressionID;
  // The rate field is 16.16 fixed point. 44100 becomes 0xAC440000, which still fits in 32 bits
  // because the shift is done unsigned.
  d.desc.sampleRate = uint32_t(rate) << 16;
  // The extensions must follow the fixed part directly, and that part is longer in version 1. The
  // copy below starts at d and may stop after d.desc, so desc has to stay the first member.
  const size_t fixed = version == 1 ? sizeof d : sizeof d.desc;
  d.desc.descSize = int32_t(fixed + extensions.size());
  Bytes all(fixed);
  std::memcpy(all.data(), &d, fixed);
  all.insert(all.end(), extensions.begin(), extensions.end());
  return mediarig::HandleWith(all);
}

// A handler rig whose time base follows the handler's own sound clock. The hardware buffer size
// and the output path are set before Start, and the clock is fetched after it, once there is a
// handler to ask. A test describes the stream, submits samples, plays, runs, and calls Finish to
// get the file.
class SoundRig : public HandlerRig {
 public:
  SoundRig(uint32_t scale, const std::string& wav, const std::function<void()>& beforeOpen = {})
      : HandlerRig(kSHSoundSubtype, scale, beforeOpen), wav_(wav) {
    // The expected silence in the tests rests on this number: one chunk is twice this, 2048
    // frames.
    Media().SetSoundHardwareFrames(1024);
    Media().SetSoundOutput(wav.c_str());
    Start();
    // EXPECT rather than ASSERT, because a fatal assertion returns and cannot be used in a
    // constructor.
    EXPECT_EQ(StreamHandlerGetClock(handler, &clock), 0);
    EXPECT_EQ(HostTimeBaseSetMasterClock(timeBase, reinterpret_cast<uintptr_t>(clock), 0), 0);
  }
  ~SoundRig() override { Media().SetSoundOutput(nullptr); }
  // A failed assertion here leaves only Settle. The test is marked as failed, but its caller goes
  // on.
  void Settle() { ASSERT_TRUE(Media().SoundSettle(10000)); }
  // Idles every step of the clock for the given time.
  void Run(uint64_t micros, uint64_t step = 20 * kMs) {
    // Time moves in whole steps, so a duration that is not a multiple of step is rounded up.
    // Settle stands on both sides of Advance, so that neither the clock step nor the next Idle
    // begins before it has returned.
    for (uint64_t t = 0; t < micros; t += step) {
      Idle();
      Settle();
      Advance(step);
      Settle();
    }
  }
  SHSoundCounters Counters() {
    SHSoundCounters c{};
    EXPECT_EQ(StreamHandlerGetInfo(handler, kSHInfoSoundCounters, &c), 0);
    return c;
  }
  // Closes the handler (and its channel, which finishes the file).
  Wav Finish() {
    // The feed is flushed while the handler is still open. The file is read only after the close,
    // since it is not complete before that.
    SampleFeed_FlushAll(&feed);
    EXPECT_EQ(HostCloseComponent(handler), 0);
    // Cleared so that nothing uses the closed component afterwards. A test must take its counters
    // and other information before it calls Finish.
    handler = 0;
    return ReadWav(wav_);
  }

  // The clock as it was at construction. It is not updated when the handler changes its channel,
  // which the flush test uses to tell the old clock from the new one.
  HostClock clock = nullptr;

 private:
  std::string wav_;
};

// ---------------------------------------------------------------------------
// A minute of AAC
// ---------------------------------------------------------------------------
struct Aac {
  mediatest::Clip clip;
  Bytes wave;  // 'wave' contents: frma, esds, terminator
};

// The clip is encoded once per process and shared by the tests that need it. Its 62 seconds give
// more packets than the 2583 that the minute-long test sends.
const Aac& TheAac() {
  // It must be initialised before the clip, whose initialiser writes into it. It is never deleted,
  // so its destructor does not run at exit.
  static lmstest::TempDir* dir = new lmstest::TempDir;
  static const Aac a = [] {
    Aac a;
    const std::string path = dir->path() + "/tone.m4a";
    EXPECT_TRUE(mediatest::Encode("sine=frequency=1000:sample_rate=44100:duration=62", {"-ac", "1", "-c:a", "aac", "-b:a", "64k"},
                                  path));
    EXPECT_TRUE(mediatest::ReadClip(path, &a.clip));
    a.wave = mediatest::Atom("frma", Bytes{'m', 'p', '4', 'a'});
    const Bytes esds = mediatest::Atom("esds", mediatest::EsdsContents(0x40, 5, a.clip.extradata));
    a.wave.insert(a.wave.end(), esds.begin(), esds.end());
    a.wave.insert(a.wave.end(), 8, 0);
    return a;
  }();
  return a;
}

// The skip in SetUp applies to every test of this fixture, also those that play plain PCM and need
// no encoder. GoogleTest builds a new fixture for each test, so each has a directory of its own.
class SoundHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mediatest::HaveProgram(mediatest::kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Inside the fixture this name hides the struct Wav, which is why the tests have to write
  // "struct Wav" for the type.
  std::string Wav(const char* name) const { return dir_.path() + "/" + name; }
  lmstest::TempDir dir_;
};

// The expected output is built from the same packets, decoded in the same order by one decoder
// that also skips the gap. Its state after the gap therefore matches the handler's, and the
// samples can be compared exactly, not just nearly.
TEST_F(SoundHandlerTest, AMinuteOfAacPlaysAsItsDecodeWithAGapFilledBySilenceAndNoDrift) {
  const Aac& aac = TheAac();
  // Packets 300 to 312 never arrive: 13 x 1024 frames, about 302 ms.
  constexpr int kGapFirst = 300, kGapEnd = 313;
  // Rounded down to whole packets: 2646000 / 1024 gives 2583.
  const int packets = 60 * 44100 / 1024;
  ASSERT_GE(int(aac.clip.packets.size()), packets);

  // The reference: libavcodec decoding the packets that were sent.
  mediatest::ReferenceSound ref(44100, 1);
  AVCodecContext* dec = mediatest::OpenReference(aac.clip.codec, aac.clip.extradata, 44100, 1);
  ASSERT_NE(dec, nullptr);
  size_t beforeGap = 0;
  for (int i = 0; i < packets; ++i) {
    if (i >= kGapFirst && i < kGapEnd) continue;
    mediatest::DecodeWith(dec, aac.clip.packets[size_t(i)], [&](const AVFrame* f) { ref.Add(f); });
    // Counts what the decoder has put out so far, not the packets sent times 1024, so any delay in
    // the decoder is already allowed for.
    if (i == kGapFirst - 1) beforeGap = ref.samples.size();
  }
  avcodec_free_context(&dec);

  // A 90 kHz stream scale, as RTP gives some MPEG-4 audio: 1024 frames
  // are not a whole number of units.
  SoundRig rig(90000, Wav("aac.wav"));
  ASSERT_EQ(rig.Describe(SoundDescription(FCC("mp4a"), 1, 16, 44100, 1, kSoundVariableCompression,
                                          mediatest::Atom("wave", aac.wave))),
            0);
  // Each time is computed from the start of the stream, so rounding does not add up: packet 1 is
  // due at 2089 (2089.79 cut) and packet 2 at 4179 (4179.59 cut), not 4178. The product passes 32
  // bits within the minute, hence int64_t.
  auto due = [](int i) { return int64_t(i) * 1024 * 90000 / 44100; };
  for (int i = 0; i < packets; ++i) {
    if (i < kGapFirst || i >= kGapEnd) {
      ASSERT_EQ(rig.Submit(due(i), 0, aac.clip.packets[size_t(i)]), 0);
    }
  }
  rig.Play();
  // 90 units of the stream are 1 ms, so units * 1000 / 90 gives microseconds. The extra 200 ms let
  // the stream run dry, which the underrun count below depends on.
  rig.Run(due(packets) * 1000 / 90 + 200 * kMs);

  // The end of what was scheduled is the end of the last packet less
  // what the silence left unfilled (3072 frames), to the unit.
  const SHSoundCounters c = rig.Counters();
  // (2644992 - 3072) frames * 90000 / 44100 gives 5391673 units. The cast comes before the
  // multiplication because the product does not fit in 32 bits.
  const int64_t exact = int64_t(uint64_t(packets * 1024 - 3072) * 90000 / 44100);
  EXPECT_NEAR(c.scheduledEnd, exact, 1);
  EXPECT_EQ(c.underruns, 1) << "only when the stream ran dry at its end";

  const struct Wav w = rig.Finish();
  ASSERT_EQ(w.rate, 44100);
  ASSERT_EQ(w.channels, 1);
  // The gap: silence in chunks of twice the hardware frames while at
  // least the resync tolerance (100 ms) is left: five chunks.
  const size_t zeros = 5 * 2048;
  // The gap is 13312 frames. After four chunks 5120 are left (116 ms), so a fifth follows; then
  // 3072 are left (70 ms), below the tolerance, and the next packet plays at once. The file is
  // thus 3072 frames shorter than the timeline.
  ASSERT_EQ(w.samples.size(), ref.samples.size() + zeros);
  for (size_t i = 0; i < w.samples.size(); ++i) {
    const int16_t expect = i < beforeGap ? ref.samples[i] : i < beforeGap + zeros ? 0 : ref.samples[i - zeros];
    ASSERT_EQ(w.samples[i], expect) << "at output frame " << i;
  }
}

// ---------------------------------------------------------------------------
// 16-bit big-endian ramp, played directly
// ---------------------------------------------------------------------------
// 20 ms samples of a ramp: frame k holds k (mod 65536), big-endian.
Bytes Ramp(int64_t first, int frames) {
  Bytes b(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const uint16_t v = uint16_t(first + i);
    b[size_t(i) * 2] = uint8_t(v >> 8);
    b[size_t(i) * 2 + 1] = uint8_t(v);
  }
  return b;
}

// The samples are due back to back from time 0. The tests give the stream a scale equal to its
// rate, so a frame's number is also its time, and 160 frames last 20 ms at 8 kHz. A frame that is
// lost, doubled or moved shows as a wrong value at its place in the file.
void SubmitRamp(SoundRig& rig, int samples, int frames = 160) {
  for (int i = 0; i < samples; ++i) ASSERT_EQ(rig.Submit(int64_t(i) * frames, 0, Ramp(int64_t(i) * frames, frames)), 0);
}

// The stream holds 2 seconds of sound and gets 2.5 seconds of playing time around the pause, so
// all of it is played before the file is checked.
TEST_F(SoundHandlerTest, ARampPlaysDirectlyWithoutLossThroughAPause) {
  SoundRig rig(8000, Wav("ramp.wav"));
  ASSERT_EQ(rig.Describe(SoundDescription(FCC("twos"), 1, 16, 8000)), 0);
  SubmitRamp(rig, 100);  // 2 s
  rig.Play();
  rig.Run(1000 * kMs);
  EXPECT_TRUE(rig.Counters().direct);

  // Pause for half a second: the channel's clock, and the time base with
  // it, stand still, and nothing is written.
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayStopped, nullptr), 0);
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayStopped, nullptr), 0) << "pausing twice changes nothing";
  const int64_t paused = rig.Now();
  // The rig goes on idling and advancing during the pause, so a standing time base is the
  // handler's doing and not the test's.
  rig.Run(500 * kMs);
  EXPECT_EQ(rig.Now(), paused);
  EXPECT_TRUE(rig.Counters().paused);
  ASSERT_EQ(StreamHandlerSetPlayMode(rig.handler, kSHPlayPlaying, nullptr), 0);
  rig.Run(1500 * kMs);
  // Three seconds of steps less the paused half second: 20000 units, with 30 ms (240 units)
  // allowed either way.
  EXPECT_NEAR(double(rig.Now()), 3.0 * 8000 - 0.5 * 8000, 8000 * 0.03);

  const struct Wav w = rig.Finish();
  // The exact size shows that the pause added no silence to the file and dropped nothing.
  ASSERT_EQ(w.samples.size(), 100u * 160);
  for (size_t k = 0; k < w.samples.size(); ++k) ASSERT_EQ(uint16_t(w.samples[k]), uint16_t(k)) << "at " << k;
}

TEST_F(SoundHandlerTest, VolumesScaleWhatIsPlayed) {
  struct Case {
    const char* name;
    SHVolumePair volumes, overall;
    int scale;  // of 256
  };
  // Volumes are in 256ths, and the stream's and the overall volume multiply: 0x80 with 0x80 is 128
  // * 128 / 256 = 64, a quarter. A negative volume silences the sound and does not invert it.
  const std::vector<Case> cases = {
      {"unity", {0x100, 0x100}, {0x100, 0x100}, 256},
      {"half through the overall volume", {0x100, 0x100}, {0x80, 0x80}, 128},
      {"a quarter", {0x80, 0x80}, {0x80, 0x80}, 64},
      {"negative is silence", {-0x100, -0x100}, {0x100, 0x100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own rig but writes the same file name, so the file must be read by Finish
    // before the next case starts.
    SoundRig rig(8000, Wav("volume.wav"));
    ASSERT_EQ(rig.Describe(SoundDescription(FCC("twos"), 1, 16, 8000)), 0);
    ASSERT_EQ(StreamHandlerSetVolumes(rig.handler, c.volumes.left, c.volumes.right), 0);
    ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoOverallVolume, &c.overall), 0);
    int16_t left = 0, right = 0;
    ASSERT_EQ(StreamHandlerGetVolumes(rig.handler, &left, &right), 0);
    EXPECT_EQ(left, c.volumes.left);
    SubmitRamp(rig, 10);
    rig.Play();
    rig.Run(400 * kMs);
    const struct Wav w = rig.Finish();
    ASSERT_EQ(w.samples.size(), 1600u);
    // The fraction is dropped: at scale 128, sample 1599 is expected as 1599 * 128 / 256 = 799.
    for (size_t k = 0; k < w.samples.size(); ++k)
      ASSERT_EQ(w.samples[k], int16_t(int(int16_t(uint16_t(k))) * c.scale / 256)) << "at " << k;
  }
}

// The 1600 missing frames are above the 100 ms tolerance (800) and below one chunk (2048), so the
// gap is filled exactly by a single piece of silence and logged as a single event.
TEST_F(SoundHandlerTest, EightBitSilenceFillsAGapAndTheEventsAreLogged) {
  SoundRig rig(8000, Wav("raw.wav"));
  LMSLog log = nullptr;
  ASSERT_EQ(LMSNewLog("sound-events", kLMSLogLineEnd, &log), 0);
  LMSLogSetBufferSize(log, 1 << 20);
  // The 7 given here is what the log lines below must show in their second column.
  const LogRef ref{kLogRefTag, log, kLogKindFull, 0, HostMicrosecondClock(), 7};
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, FCC("logi"), &ref), 0);
  ASSERT_EQ(rig.Describe(SoundDescription(FCC("raw "), 1, 8, 8000)), 0);
  // 160-byte samples with 200 ms (1600 frames) missing after the tenth.
  for (int i = 0; i < 20; ++i) {
    if (i >= 10 && i < 20) {
      // Runs from 20 to 29, so the due times jump from 1600, the end of the tenth sample, to 3200.
      // The fill byte follows the due time and shows in the file which sample was played.
      const int j = i + 10;
      ASSERT_EQ(rig.Submit(int64_t(j) * 160, 0, Bytes(160, uint8_t(j))), 0);
    } else {
      ASSERT_EQ(rig.Submit(int64_t(i) * 160, 0, Bytes(160, uint8_t(i))), 0);
    }
  }
  rig.Play();
  rig.Run(1500 * kMs);
  uint16_t underruns = 0;
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoUnderruns, &underruns), 0);
  // The filled gap does not count as an underrun; only the end of the stream does.
  EXPECT_EQ(underruns, 1);
  const struct Wav w = rig.Finish();
  ASSERT_EQ(w.bits, 8);
  ASSERT_EQ(w.bytes.size(), 20u * 160 + 1600);
  for (size_t k = 0; k < w.bytes.size(); ++k) {
    const size_t gap = 10 * 160;
    // 0x80 is the middle of unsigned 8-bit sound, hence silence. After the gap the value goes on
    // from 20: at k = 3200, (3200 - 1600) / 160 + 10 = 20.
    const uint8_t expect = k < gap ? uint8_t(k / 160) : k < gap + 1600 ? 0x80 : uint8_t((k - 1600) / 160 + 10);
    ASSERT_EQ(w.bytes[k], expect) << "at " << k;
  }

  // The events as packet-log lines: the silence with its frames in the
  // "SilenceDur" column, then, at the end, nothing to play and the stop.
  const std::string text(reinterpret_cast<const char*>(*log->text.handle), log->text.length);
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    // getline gives no field after a closing tab, so the empty last column is added by hand to
    // keep the column counts right.
    if (line.back() == '\t') fields.emplace_back();
    rows.push_back(fields);
  }
  ASSERT_EQ(rows.size(), 3u) << text;
  EXPECT_EQ(rows[0].size(), 21u);
  EXPECT_EQ(rows[0][1], "7");
  EXPECT_EQ(rows[0][20], "1600");
  EXPECT_EQ(rows[1].size(), 21u);
  EXPECT_EQ(rows[1][20], "0");
  EXPECT_EQ(rows[2].size(), 22u);
  EXPECT_EQ(rows[2][1], "7");
  // Released only after Finish has closed the handler that was given the log.
  LMSReleaseLog(log);
}

// The gap is exactly one second (8000 units), the point where the handler stops instead of filling
// with silence. The restart waits for the sample's own time, so unlike a filled gap this one keeps
// its full length in the file.
TEST_F(SoundHandlerTest, AGapOfASecondStopsAndTheNextIdleStartsAtTheHeadsTime) {
  SoundRig rig(8000, Wav("resync.wav"));
  ASSERT_EQ(rig.Describe(SoundDescription(FCC("twos"), 1, 16, 8000)), 0);
  // One second of ramp, nothing for a second, then half a second more.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(rig.Submit(int64_t(i) * 160, 0, Ramp(int64_t(i) * 160, 160)), 0);
  for (int i = 100; i < 125; ++i) ASSERT_EQ(rig.Submit(int64_t(i) * 160, 0, Ramp(int64_t(i) * 160, 160)), 0);
  rig.Play();
  // The stream ends at 2.5 seconds; the rest is margin to play it out.
  rig.Run(2800 * kMs);
  const struct Wav w = rig.Finish();
  ASSERT_EQ(w.samples.size(), 125u * 160) << "the head starts again at its own time on the clock";
  for (size_t k = 0; k < w.samples.size(); ++k) {
    const bool silent = k >= 50 * 160 && k < 100 * 160;
    ASSERT_EQ(uint16_t(w.samples[k]), silent ? 0 : uint16_t(k)) << "at " << k;
  }
}

TEST_F(SoundHandlerTest, EqualizerBandsAndTheLevelMeterReachTheChannel) {
  SoundRig rig(8000, Wav("meter.wav"));
  uint32_t bands[12];
  for (uint32_t i = 0; i < 12; ++i) bands[i] = 100 * (i + 1);
  const SHEqualizerBands set{12, bands};
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoEqualizerBands, &set), 0);
  uint32_t out[16] = {};
  // count works both ways: it goes in as the room in the array and comes back as the number of
  // bands. It has to be set again before each call.
  SHEqualizerBands get{10, out};
  EXPECT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoEqualizerBands, &get), kErrParam) << "room for 10 of 12";
  get.count = 16;
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoEqualizerBands, &get), 0);
  EXPECT_EQ(get.count, 12);
  EXPECT_EQ(out[11], 1200u);
  // Setting no bands clears the earlier twelve, and reading them back then succeeds with a count
  // of 0.
  const SHEqualizerBands none{0, nullptr};
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoEqualizerBands, &none), 0);
  get.count = 16;
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoEqualizerBands, &get), 0);
  EXPECT_EQ(get.count, 0);

  const uint8_t on = 1;
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoMetering, &on), 0);
  ASSERT_EQ(rig.Describe(SoundDescription(FCC("twos"), 1, 16, 8000)), 0);
  // Every byte is 0x40, so every 16-bit sample is 0x4040 (16448) in either byte order. The meter
  // is expected to read 16448 * 255 / 32768 = 127.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(rig.Submit(int64_t(i) * 160, 0, Bytes(320, 0x40)), 0);
  rig.Play();
  // Well short of the stream's one second, so the meter is read while sound is still playing.
  rig.Run(300 * kMs);
  HostLevelMeterInfo level{};
  ASSERT_EQ(StreamHandlerGetInfo(rig.handler, kSHInfoLevelMeter, &level), 0);
  EXPECT_EQ(level.numChannels, 1);
  EXPECT_EQ(level.leftMeter, 0x4040 * 255 / 32768) << "the peak of what played";
  rig.Finish();
}

// Describe accepts each of these descriptions; the refusal comes from Submit, and for every
// sample, not just the first.
TEST_F(SoundHandlerTest, HostileDescriptionsAreRefusedAndEverySampleFreedOnce) {
  // Seven atom headers with stated sizes of 1 to 7, each less than the 8 bytes a header takes.
  Bytes tinyAtoms;
  for (uint8_t n = 1; n < 8; ++n) tinyAtoms.insert(tinyAtoms.end(), {0, 0, 0, n, 'w', 'a', 'v', 'e'});
  struct Case {
    const char* name;
    // A function, so that each handle is made only when its own case runs.
    std::function<Handle()> description;
    LMSErr expect;
  };
  const std::vector<Case> cases = {
      {"no channels", [] { return SoundDescription(FCC("twos"), 0, 16, 8000); }, kErrParam},
      {"65535 channels", [] { return SoundDescription(FCC("twos"), 65535, 16, 8000); }, kErrParam},
      {"sample size 0", [] { return SoundDescription(FCC("twos"), 1, 0, 8000); }, kErrParam},
      {"rate 0", [] { return SoundDescription(FCC("sowt"), 2, 16, 0); }, kErrParam},
      {"version 2", [] { return SoundDescription(FCC("twos"), 1, 16, 8000, 2); }, -2009},
      {"no decoder", [] { return SoundDescription(FCC("XXXX"), 1, 16, 8000); }, kErrSoundFormat},
      {"atoms smaller than their headers",
       [&] { return SoundDescription(FCC("mp4a"), 1, 16, 44100, 1, -2, tinyAtoms); }, kErrSoundFormat},
      {"shorter than a description", [] { return mediarig::HandleWith(Bytes(20, 1)); }, kErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundRig rig(8000, Wav("hostile.wav"));
    ASSERT_EQ(rig.Describe(c.description()), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.Submit(int64_t(i) * 160, 0, Bytes(320, 0x11)), c.expect);
    rig.Play();
    rig.Run(200 * kMs);
    rig.Finish();
    // Compared after Finish, when the flush and the close have had their chance to give samples
    // back.
    EXPECT_EQ(mediarig::PoolInUse(), rig.baseline()) << "every refused sample freed once, by its sender";
  }
}

// Below sound version 3.6 the host cannot convert for the handler: the
// stream plays silence, and nothing reports an error.
TEST_F(SoundHandlerTest, AHostBelowSoundVersion36PlaysSilenceWithoutAnError) {
  const Aac& aac = TheAac();
  struct Case {
    uint32_t version;
    bool sound;
  };
  for (const Case c : {Case{0x03500000, false}, Case{0x03600000, true}}) {
    SCOPED_TRACE(c.version);
    // Set through the rig's hook because the version has to be in place before the handler opens.
    SoundRig rig(44100, Wav("version.wav"), [&] { Media().SetSoundVersion(c.version); });
    Media().SetSoundVersion(0);  // read when the handler opened
    ASSERT_EQ(rig.Describe(SoundDescription(FCC("mp4a"), 1, 16, 44100, 1, kSoundVariableCompression,
                                            mediatest::Atom("wave", aac.wave))),
              0);
    // 86 packets of 1024 frames are 88064 frames, just under 2 seconds. The scale is the sample
    // rate, so due times are frame counts.
    for (int i = 0; i < 86; ++i) ASSERT_EQ(rig.Submit(int64_t(i) * 1024, 0, aac.clip.packets[size_t(i)]), 0);
    rig.Play();
    // The same steps as Run, written out because the result of each Idle has to be checked.
    for (int step = 0; step < 100; ++step) {
      // Starts as an error, so an Idle that never sets the result also fails the test.
      ComponentResult r = -1;
      rig.Idle(0, &r);
      ASSERT_EQ(r, 0);
      rig.Settle();
      rig.Advance(20 * kMs);
      rig.Settle();
    }
    const struct Wav w = rig.Finish();
    EXPECT_EQ(mediarig::PoolInUse(), rig.baseline()) << "every sample given back once";
    EXPECT_GT(w.samples.size(), 44100u * 3 / 2) << "the channel plays for the stream's two seconds";
    // Counts samples well above the noise of coding, to tell a tone from silence without a
    // reference decode.
    size_t loud = 0;
    for (const int16_t v : w.samples) loud += std::abs(int(v)) > 1000;
    if (c.sound) {
      EXPECT_GT(loud, w.samples.size() / 4) << "the tone plays";
    } else {
      EXPECT_EQ(loud, 0u) << "nothing but silence";
    }
  }
}

TEST_F(SoundHandlerTest, FlushAndCloseWhileSoundPlays) {
  SoundRig rig(8000, Wav("flush.wav"));
  // Counts the two notifications of interest and ignores other codes. The record passes its
  // address as the refcon, through which the static Proc finds it.
  struct Notes {
    int dclk = 0, sdec = 0;
    static LMSErr Proc(uint32_t code, uintptr_t, uintptr_t refcon) {
      auto* n = reinterpret_cast<Notes*>(refcon);
      if (code == kSHNotifyClockChanged) ++n->dclk;
      if (code == kSHNotifyDescriptionChanged) ++n->sdec;
      return 0;
    }
  } notes;
  const SHNotificationRecord note{&Notes::Proc, reinterpret_cast<uintptr_t>(&notes)};
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetNotificationProcSelect, &note), 0);
  ASSERT_EQ(rig.Describe(SoundDescription(FCC("twos"), 1, 16, 8000)), 0);
  SubmitRamp(rig, 100);
  rig.Play();
  rig.Run(300 * kMs);
  EXPECT_EQ(notes.sdec, 1);
  SHCurrentTime now{};
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHGetCurrentTimeSelect, &now), 0);
  EXPECT_EQ(now.flags, 0x80000000u);
  EXPECT_GT(now.time, rig.NowPresentation() + 600) << "more than a second is decoded ahead";

  // A flush while the channel plays: everything given back, nothing
  // played after it returns.
  ASSERT_EQ(StreamHandlerFlush(rig.handler, 0), 0);
  // Both counts are checked through their sum: nothing decoded may be waiting and nothing may
  // still be with the channel.
  SHSoundCounters c = rig.Counters();
  EXPECT_EQ(c.decoded + c.inFlight, 0u);
  EXPECT_FALSE(c.scheduling);
  rig.Run(200 * kMs);
  // The ramp starts again from time 0 although the stream has already played past it. These late
  // samples must still be accepted, and the pool check at the end covers them too.
  SubmitRamp(rig, 5);
  rig.Run(100 * kMs);

  // A new channel after the clock was handed out is announced.
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHSetOutputDeviceSelect, int32_t(3)), 0);
  EXPECT_EQ(notes.dclk, 1);
  HostClock clock = nullptr;
  ASSERT_EQ(StreamHandlerGetClock(rig.handler, &clock), 0);
  EXPECT_NE(clock, rig.clock);
  rig.Run(100 * kMs);
  rig.Finish();
  EXPECT_EQ(mediarig::PoolInUse(), rig.baseline());
}

}  // namespace
