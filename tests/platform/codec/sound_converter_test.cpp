// The host's sound converter: a 1 kHz tone encoded by ffmpeg or GStreamer
// into each format, handed over sample by sample through the fill
// procedure, comes out as the same 16-bit samples that libavcodec and
// libswresample give for the same bytes, at the description's rate and
// channel count; output that does not fit waits for the next call;
// compression information, description properties and extensions; and
// hostile descriptions and input refused.
#include <cmath>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "tests/platform/codec/media_fixtures.h"
#include "tests/support/host_env.h"

namespace {

using namespace mediatest;

// One sample as the handler's fill procedure hands it over.
struct Feeder {
  // Input buffers in playing order. Fill hands out raw pointers into these, so the list must stay
  // unchanged while a conversion call is running.
  std::vector<Bytes> samples;
  // One past the sample on offer: Convert raises it before the call, and Fill reads entry next -
  // 1.
  size_t next = 0;
  // One-shot flag. Convert sets it for a new sample and Fill clears it, so a second request within
  // the same sample finds no input.
  bool haveCurrent = false;
  // Kept in the feeder because Fill returns a pointer into it, which has to stay valid after Fill
  // itself has returned.
  HostExtendedSoundComponentData record{};
  // A member for the same reason: record.frameSizesArray points here.
  int32_t frameSize = 0;
  FourCC format = 0;
  bool useFrameSizes = true;

  // Returning false means that there is no more input for now. The converter then has to finish
  // the call with what it already holds.
  static bool Fill(HostSoundComponentData** out, void* refcon) {
    auto* f = static_cast<Feeder*>(refcon);
    if (!f->haveCurrent || out == nullptr) return false;
    f->haveCurrent = false;
    // Needs next to be at least 1. For the first sample Convert has made it 1, which gives index
    // 0; a value of 0 would wrap round.
    Bytes& s = f->samples[f->next - 1];
    f->record = HostExtendedSoundComponentData{};
    // Only the address of desc goes out, so this flag and recordSize are what mark it as the head
    // of the larger record.
    f->record.desc.flags = kSoundDataExtended;
    f->record.desc.format = f->format;
    f->record.desc.buffer = reinterpret_cast<Ptr>(s.data());
    f->record.recordSize = int32_t(sizeof(HostExtendedSoundComponentData));
    // The byte size is declared valid and the sample count is not, so bufferSize is the length to
    // go by.
    f->record.extendedFlags = kExtendedSoundBufferSizeValid | kExtendedSoundSampleCountNotValid;
    f->record.bufferSize = int32_t(s.size());
    // Describes the whole sample as a single frame, even where it holds several frames or only
    // part of one, as the rechunked MP3 does.
    if (f->useFrameSizes) {
      f->frameSize = int32_t(s.size());
      f->record.extendedFlags |= kExtendedSoundFrameSizesValid;
      f->record.frameCount = 1;
      f->record.frameSizesArray = &f->frameSize;
    }
    *out = &f->record.desc;
    return true;
  }
};

// Builds a description whose rate is 16.16 fixed point: 8000 becomes 0x1F400000. The cast to
// unsigned comes before the shift because 44100 << 16 is 2890137600, too large for a signed 32-bit
// integer. A channel count of 65535 is narrowed to -1.
HostSoundComponentData Form(FourCC format, int channels, int bits, int rate) {
  HostSoundComponentData d{};
  d.format = format;
  d.numChannels = int16_t(channels);
  d.sampleSize = int16_t(bits);
  d.sampleRate = uint32_t(rate) << 16;
  return d;
}

// Converts every sample through the host, as the sound handler does: one
// call per sample, further calls of the same size while output waits.
std::vector<int16_t> Convert(HostSoundConverter conv, Feeder& feed, uint32_t outSize, int* leftOverCalls = nullptr) {
  // Gathers the output of all calls, so the result does not depend on how the converter splits it
  // between buffers.
  std::vector<int16_t> out;
  Bytes buf(outSize);
  for (feed.next = 0; feed.next < feed.samples.size();) {
    // Both steps come before the first call: Fill looks at next - 1 and gives nothing until
    // haveCurrent is set.
    ++feed.next;
    feed.haveCurrent = true;
    uint32_t frames = 0, bytes = 0, flags = 0;
    // Repeat calls do not set haveCurrent again, so once the sample has been taken they can only
    // drain stored output. Moving on while the flag is still set would mix the wait for output
    // with new input.
    do {
      EXPECT_EQ(via::HostConvertSoundBuffer(conv, &Feeder::Fill, &feed, buf.data(), outSize, &frames, &bytes, &flags),
                kErrNone);
      const auto* s = reinterpret_cast<const int16_t*>(buf.data());
      // The byte count gives the number of 16-bit values for any channel count: 600 bytes add 300
      // values.
      out.insert(out.end(), s, s + bytes / 2);
      if ((flags & kSoundConverterHasLeftOverData) != 0 && leftOverCalls != nullptr) ++*leftOverCalls;
    } while ((flags & kSoundConverterHasLeftOverData) != 0);
  }
  return out;
}

// One row of the tone test. The reference decodes clip while the converter is fed samples; the two
// hold the same audio but may be cut or laid out differently.
struct SoundCase {
  SoundCase(const char* n, FourCC f, int c, int b, int r) : name(n), format(f), channels(c), bits(b), rate(r) {}
  const char* name;
  FourCC format;
  int channels, bits;
  int rate;      // of the description
  Clip clip;     // the encoded tone
  std::vector<Bytes> samples;  // as the handler hands them over
  // Left empty when the format needs no configuration; the converter is then not given any.
  Bytes wave;    // 'wave' contents for the converter
  // A recordSize of zero means unset, and the test then skips the 'cpct' call.
  HostCompressionInfo geometry{};  // 'cpct' when set
  // Replaces the plain decoding of clip when set; left empty, DecodeClip runs with no skip.
  std::function<void(ReferenceSound&)> reference;
  // Above 0: the samples may differ from the reference by rounding, up to
  // this root-mean-square difference (16-bit units); 0: equal.
  double rmsTolerance = 0;
};

// Compares only the length both have in common, so the caller must check the sizes itself. Two
// empty lists give 0 instead of a division by zero. For example {3, 4} against {0, 0} gives the
// root of 25 / 2, about 3.54.
double RmsDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return n ? std::sqrt(sum / double(n)) : 0;
}

class SoundConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can count on ffmpeg
    // being there.
    if (!HaveProgram(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
  // Makes one second of mono tone. The caller's options follow the channel option and choose the
  // codec, and the file extension or -f the container.
  bool Tone(int rate, const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> o = {"-ac", "1"};
    o.insert(o.end(), options.begin(), options.end());
    return Encode("sine=frequency=1000:sample_rate=" + std::to_string(rate) + ":duration=1", o, Path(file));
  }
  // Decodes the clip's packets directly into the reference.
  static void DecodeClip(const Clip& clip, ReferenceSound& ref, int skip = 0) {
    // One decoder serves all the packets, because formats such as AAC and MP3 carry state from one
    // packet to the next.
    AVCodecContext* c = OpenReference(clip.codec, clip.extradata, clip.sampleRate, clip.channels, clip.blockAlign,
                                      clip.bitsPerCodedSample);
    // A failed assertion leaves only this function, not the test that called it. The reference
    // then stays empty, which the callers' later comparisons catch.
    ASSERT_NE(c, nullptr);
    for (const Bytes& p : clip.packets) DecodeWith(c, p, [&](const AVFrame* f) { ref.Add(f, skip); });
    avcodec_free_context(&c);
  }
  lmstest::TempDir dir_;
};

// Chunks of n bytes of all the packets' bytes.
std::vector<Bytes> Rechunk(const std::vector<Bytes>& packets, size_t n) {
  Bytes all;
  for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
  std::vector<Bytes> out;
  for (size_t at = 0; at < all.size(); at += n)
    out.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(std::min(all.size(), at + n)));
  return out;
}

// Builds the list of cases first, then runs one loop over it, so a new format needs only a new
// block that fills in a SoundCase.
TEST_F(SoundConverterTest, ToneInEveryFormatComesOutAsTheDecodedSource) {
  std::vector<SoundCase> cases;

  {  // AAC, configured by the 'esds' inside the 'wave' contents
    SoundCase c("AAC", FCC("mp4a"), 1, 16, 44100);
    ASSERT_TRUE(Tone(44100, {"-c:a", "aac", "-b:a", "64k"}, "tone.m4a"));
    ASSERT_TRUE(ReadClip(Path("tone.m4a"), &c.clip));
    c.samples = c.clip.packets;
    c.wave = Atom("frma", Bytes{'m', 'p', '4', 'a'});
    const Bytes esds = Atom("esds", EsdsContents(0x40, 5, c.clip.extradata));
    c.wave.insert(c.wave.end(), esds.begin(), esds.end());
    // Anything walking the atoms meets these eight zero bytes after the last one, as a header with
    // size 0 and type 0.
    c.wave.insert(c.wave.end(), 8, 0);
    cases.push_back(c);
    // The same stream described at half its rate: resampled to 22050.
    SoundCase half = c;
    half.name = "AAC at the description's rate";
    // Only the description changes. The clip keeps 44100, so the reference decodes at the stream's
    // rate and resamples, and the converter must likewise take the source rate from the stream.
    half.rate = 22050;
    cases.push_back(half);
  }
  {  // MP3 cut at arbitrary places: the parser joins frames across samples
    SoundCase c("MP3", FCC(".mp3"), 1, 16, 44100);
    // Without the Xing frame and the ID3 tag the file holds nothing but the tone's own frames.
    ASSERT_TRUE(Tone(44100, {"-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0", "-id3v2_version", "0"},
                     "tone.mp3"));
    ASSERT_TRUE(ReadClip(Path("tone.mp3"), &c.clip));
    // At 64 kbit/s a frame of 1152 samples takes about 209 bytes, so a 1000-byte chunk ends inside
    // its fifth frame. The reference still gets whole packets.
    c.samples = Rechunk(c.clip.packets, 1000);
    cases.push_back(c);
  }
  for (const auto& [fmt, enc, ext] : {std::tuple{"ulaw", "pcm_mulaw", "ul"}, std::tuple{"alaw", "pcm_alaw", "al"}}) {
    SoundCase c(fmt, FCC(fmt[0] == 'u' ? "ulaw" : "alaw"), 1, 8, 8000);
    ASSERT_TRUE(Tone(8000, {"-c:a", enc, "-f", fmt[0] == 'u' ? "mulaw" : "alaw"}, std::string("tone.") + ext));
    // The file is headerless, so there is nothing for ReadClip to read; codec, rate and channels
    // are filled in by hand.
    c.clip.codec = fmt[0] == 'u' ? AV_CODEC_ID_PCM_MULAW : AV_CODEC_ID_PCM_ALAW;
    c.clip.sampleRate = 8000;
    c.clip.channels = 1;
    // One byte is one sample here, so 160 bytes are 20 ms at 8000 Hz.
    c.clip.packets = Rechunk({ReadAll(Path(std::string("tone.") + ext))}, 160);
    c.samples = c.clip.packets;
    cases.push_back(c);
  }
  {  // IMA 4:1 blocks of 34 bytes, several to a sample
    SoundCase c("IMA 4:1", FCC("ima4"), 1, 16, 22050);
    ASSERT_TRUE(Tone(22050, {"-c:a", "adpcm_ima_qt"}, "tone.aiff"));
    ASSERT_TRUE(ReadClip(Path("tone.aiff"), &c.clip));
    // The converter gets five blocks at a time, 170 bytes that decode to 5 * 64 = 320 samples,
    // while the reference below gets them one by one.
    c.samples = Rechunk(c.clip.packets, 34 * 5);
    c.clip.packets = Rechunk(c.clip.packets, 34);
    cases.push_back(c);
  }
  {  // DVI4 blocks, made from IMA blocks of the wave layout. The host's
     // IMA ADPCM routine sums the step's shifted parts as the IMA reference
     // does; libavcodec's decoder rounds the product once, so the two
     // differ by rounding only.
    SoundCase c("DVI4", FCC("dvi "), 1, 16, 8000);
    c.rmsTolerance = 8;
    ASSERT_TRUE(Tone(8000, {"-c:a", "adpcm_ima_wav"}, "tone.wav"));
    ASSERT_TRUE(ReadClip(Path("tone.wav"), &c.clip));
    // The first four bytes of a block are its header, so a block must be longer than that to hold
    // any codes.
    ASSERT_GT(c.clip.blockAlign, 4);
    for (const Bytes& block : Rechunk(c.clip.packets, size_t(c.clip.blockAlign))) {
      Bytes dvi = block;
      std::swap(dvi[0], dvi[1]);  // the predicted value big-endian
      // The wave layout puts the earlier sample in the low nibble and DVI4 in the high one: 0x2C
      // becomes 0xC2. The loop starts at 4 to leave the header alone.
      for (size_t i = 4; i < dvi.size(); ++i) dvi[i] = uint8_t(dvi[i] << 4 | dvi[i] >> 4);
      c.samples.push_back(dvi);
    }
    const uint16_t size = uint16_t(c.samples[0].size());
    // Two samples come from each byte after the four-byte header: a block of 256 bytes gives 2 *
    // 256 - 8 = 504. The header's own value is not counted.
    c.geometry = HostCompressionInfo{int32_t(sizeof(HostCompressionInfo)), FCC("dvi "), -1, uint16_t(2 * size - 8),
                                     size, size, 2, 0};
    // Captures a copy of the clip, since c itself goes out of scope before the reference runs. The
    // skip of 1 drops the header's predicted value, which libavcodec puts out as a block's first
    // sample and DVI4 does not.
    c.reference = [clip = c.clip](ReferenceSound& ref) { DecodeClip(clip, ref, 1); };
    cases.push_back(c);
  }
  // Without GStreamer only this case is left out; the others still run.
  if (HaveProgram(kGstLaunch)) {  // AMR frames, five to a sample
    SoundCase c("AMR", FCC("samr"), 1, 16, 8000);
    const std::string raw = Path("tone.amrnb");
    // 50 buffers of 160 samples make 8000, one second at this rate.
    ASSERT_TRUE(mediatest::Run({kGstLaunch, "-q", "audiotestsrc", "wave=sine", "freq=1000", "num-buffers=50",
                     "samplesperbuffer=160", "!", "audio/x-raw,format=S16LE,rate=8000,channels=1", "!", "amrnbenc",
                     "!", "filesink", "location=" + raw}));
    // The pipeline writes bare frames. This magic line in front of them lets the demuxer recognise
    // the file as AMR.
    Bytes file = {'#', '!', 'A', 'M', 'R', '\n'};
    const Bytes body = ReadAll(raw);
    file.insert(file.end(), body.begin(), body.end());
    FILE* f = std::fopen(Path("tone.amr").c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    ASSERT_TRUE(ReadClip(Path("tone.amr"), &c.clip));
    // The last sample may hold fewer than five frames.
    for (size_t i = 0; i < c.clip.packets.size(); i += 5) {
      Bytes s;
      for (size_t j = i; j < std::min(i + 5, c.clip.packets.size()); ++j)
        s.insert(s.end(), c.clip.packets[j].begin(), c.clip.packets[j].end());
      c.samples.push_back(s);
    }
    cases.push_back(c);
  }
  {  // QCELP: full-rate slots of 35 bytes (no encoder here: crafted frames)
    SoundCase c("QCELP slots", FCC("Qclp"), 1, 16, 8000);
    c.clip.codec = AV_CODEC_ID_QCELP;
    c.clip.sampleRate = 8000;
    c.clip.channels = 1;
    // 30 slots of 160 samples give 4800, enough to pass the check below for more than half a
    // second of sound. The contents need not be speech, since both sides decode the same bytes.
    for (int i = 0; i < 30; ++i) {
      Bytes slot(35);
      slot[0] = 4;
      for (size_t j = 1; j < slot.size(); ++j) slot[j] = uint8_t((i * 31 + int(j) * 7) & 0xFF);
      c.clip.packets.push_back(slot);
    }
    c.samples = Rechunk(c.clip.packets, 35 * 3);
    cases.push_back(c);
  }
  {  // 16-bit big-endian PCM through the converter
    SoundCase c("twos", FCC("twos"), 1, 16, 44100);
    ASSERT_TRUE(Tone(44100, {"-f", "s16be"}, "tone.s16be"));
    c.clip.codec = AV_CODEC_ID_PCM_S16BE;
    c.clip.sampleRate = 44100;
    c.clip.channels = 1;
    // An even size, so no 16-bit sample is split between two chunks: 4410 bytes are 2205 samples,
    // or 50 ms.
    c.clip.packets = Rechunk({ReadAll(Path("tone.s16be"))}, 4410);
    c.samples = c.clip.packets;
    cases.push_back(c);
  }

  for (SoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceSound ref(c.rate, c.channels);
    if (c.reference) c.reference(ref);
    else DecodeClip(c.clip, ref);
    // Guards against a hollow pass, in which a reference that decoded nothing equals a converter
    // that put out nothing.
    ASSERT_GT(ref.samples.size(), size_t(c.rate) / 2) << "the reference decodes";

    const HostSoundComponentData in = Form(c.format, c.channels, c.bits, c.rate);
    const HostSoundComponentData out = Form(FCC("sowt"), c.channels, 16, c.rate);
    HostSoundConverter conv = nullptr;
    ASSERT_EQ(via::HostOpenSoundConverter(&in, &out, &conv), kErrNone);
    // Geometry and configuration go in between opening and beginning, because beginning is the
    // step that judges them.
    if (c.geometry.recordSize != 0) {
      ASSERT_EQ(via::HostSetSoundConverterInfo(conv, FCC("cpct"), &c.geometry, sizeof(c.geometry)), kErrNone);
    }
    if (!c.wave.empty()) {
      ASSERT_EQ(via::HostSetSoundConverterInfo(conv, FCC("wave"), c.wave.data(), int32_t(c.wave.size())), kErrNone);
    }
    ASSERT_EQ(via::HostBeginSoundConversion(conv), kErrNone);
    int32_t inFrames = 0, inBytes = 0, outBytes = 0;
    ASSERT_EQ(via::HostGetSoundBufferSizes(conv, 16384, &inFrames, &inBytes, &outBytes), kErrNone);
    EXPECT_GT(outBytes, 0);
    Feeder feed;
    feed.samples = c.samples;
    feed.format = c.format;
    const std::vector<int16_t> got = Convert(conv, feed, 16384);
    // Checked apart from the contents because RmsDifference ignores any extra tail.
    EXPECT_EQ(got.size(), ref.samples.size());
    if (c.rmsTolerance > 0) {
      EXPECT_LE(RmsDifference(got, ref.samples), c.rmsTolerance) << "the samples follow the decoded source";
    } else {
      EXPECT_TRUE(got == ref.samples) << "the samples equal the decoded source";
    }
    EXPECT_EQ(via::HostCloseSoundConverter(conv), kErrNone);
  }
}

// Uses a buffer smaller than one decoded packet, so the converter has to keep the rest and hand it
// over in order with nothing lost or repeated.
TEST_F(SoundConverterTest, OutputThatDoesNotFitWaitsForTheNextCall) {
  Clip clip;
  ASSERT_TRUE(Tone(44100, {"-c:a", "aac", "-b:a", "64k"}, "tone.m4a"));
  ASSERT_TRUE(ReadClip(Path("tone.m4a"), &clip));
  ReferenceSound ref(44100, 1);
  DecodeClip(clip, ref);
  // Holds the 'esds' alone, with no 'frma' before it and no zero bytes after it, and must work
  // just as well.
  Bytes wave = Atom("esds", EsdsContents(0x40, 5, clip.extradata));
  const HostSoundComponentData in = Form(FCC("mp4a"), 1, 16, 44100), out = Form(FCC("sowt"), 1, 16, 44100);
  HostSoundConverter conv = nullptr;
  ASSERT_EQ(via::HostOpenSoundConverter(&in, &out, &conv), kErrNone);
  ASSERT_EQ(via::HostSetSoundConverterInfo(conv, FCC("wave"), wave.data(), int32_t(wave.size())), kErrNone);
  Feeder feed;
  feed.samples = clip.packets;
  feed.format = FCC("mp4a");
  // Leaves only the buffer's byte size to tell how long the packet is.
  feed.useFrameSizes = false;
  int leftOver = 0;
  const std::vector<int16_t> got = Convert(conv, feed, 600, &leftOver);  // 300 frames a call, 1024 a packet
  // 1024 frames leave in calls of 300, 300, 300 and 124. The first three report data left over, so
  // a full packet counts about three times and the total must exceed the packet count.
  EXPECT_GT(leftOver, int(clip.packets.size()));
  EXPECT_TRUE(got == ref.samples);
  via::HostCloseSoundConverter(conv);
}

TEST_F(SoundConverterTest, HostileFormsConfigurationsAndInputAreRefused) {
  struct Case {
    const char* name;
    HostSoundComponentData in, out;
  };
  // Each row spoils one thing in an otherwise plain pair of descriptions, and opening must already
  // refuse it.
  const Case opens[] = {
      {"no channels", Form(FCC("ulaw"), 0, 8, 8000), Form(FCC("sowt"), 0, 16, 8000)},
      {"65535 channels", Form(FCC("ulaw"), 65535, 8, 8000), Form(FCC("sowt"), 1, 16, 8000)},
      {"rate 0", Form(FCC("ulaw"), 1, 8, 0), Form(FCC("sowt"), 1, 16, 8000)},
      {"12-bit twos", Form(FCC("twos"), 1, 12, 8000), Form(FCC("sowt"), 1, 16, 8000)},
      {"no decoder", Form(FCC("XXXX"), 1, 16, 8000), Form(FCC("sowt"), 1, 16, 8000)},
      {"stereo AMR", Form(FCC("samr"), 2, 16, 8000), Form(FCC("sowt"), 2, 16, 8000)},
      {"compressed output", Form(FCC("ulaw"), 1, 8, 8000), Form(FCC("ima4"), 1, 16, 8000)},
      {"nine output channels", Form(FCC("ulaw"), 1, 8, 8000), Form(FCC("sowt"), 9, 16, 8000)},
  };
  for (const Case& c : opens) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null value, so the check below proves that a failed open clears the result
    // instead of leaving it untouched.
    HostSoundConverter conv = reinterpret_cast<HostSoundConverter>(1);
    EXPECT_EQ(via::HostOpenSoundConverter(&c.in, &c.out, &conv), kErrSoundFormat);
    EXPECT_EQ(conv, nullptr);
  }

  // AAC without a usable configuration: refused when conversion begins.
  const HostSoundComponentData aac = Form(FCC("mp4a"), 1, 16, 44100), out = Form(FCC("sowt"), 1, 16, 44100);
  // A size below 8 cannot even cover the atom's own header; the third entry claims 256 bytes in a
  // buffer of 11; in the last, the 0x80 bytes keep a descriptor's length field going.
  const std::vector<std::pair<const char*, Bytes>> waves = {
      {"none", {}},
      {"atoms of sizes 1 to 7", Bytes{0, 0, 0, 5, 'e', 's', 'd', 's', 0, 0, 0, 1, 'x', 'x', 'x', 'x'}},
      {"an atom past the end", Bytes{0, 0, 1, 0, 'e', 's', 'd', 's', 1, 2, 3}},
      {"garbage esds", Atom("esds", Bytes{0, 0, 0, 0, 3, 0x80, 0x80, 0x80, 0x80, 1})},
  };
  for (const auto& [name, wave] : waves) {
    SCOPED_TRACE(name);
    HostSoundConverter conv = nullptr;
    ASSERT_EQ(via::HostOpenSoundConverter(&aac, &out, &conv), kErrNone);
    if (!wave.empty()) {
      // Storing malformed contents succeeds. They are judged only when conversion begins, so the
      // error is expected there.
      EXPECT_EQ(via::HostSetSoundConverterInfo(conv, FCC("wave"), wave.data(), int32_t(wave.size())), kErrNone);
    }
    EXPECT_EQ(via::HostBeginSoundConversion(conv), kErrSoundFormat);
    // A converter that failed to begin is still open and has to be closed.
    via::HostCloseSoundConverter(conv);
  }

  // Garbage to a working decoder, and fill records that lie.
  HostSoundConverter conv = nullptr;
  const HostSoundComponentData mp3 = Form(FCC(".mp3"), 1, 16, 44100);
  ASSERT_EQ(via::HostOpenSoundConverter(&mp3, &out, &conv), kErrNone);
  Feeder feed;
  feed.format = FCC(".mp3");
  Bytes garbage(5000);
  // A fixed pattern instead of random bytes, so a failure can be repeated; index 2 gives 269,
  // stored as 13.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 7);
  feed.samples = {garbage};
  const std::vector<int16_t> got = Convert(conv, feed, 4096);
  EXPECT_LE(got.size(), 4096u) << "garbage gives an error or a little noise, never a crash";

  Bytes buf(4096);
  uint32_t frames, bytes, flags;
  // Hands out the same record at every request. The test changes its fields between calls to try
  // one false claim at a time.
  struct Liar {
    HostExtendedSoundComponentData record{};
    static bool Fill(HostSoundComponentData** out, void* refcon) {
      *out = &static_cast<Liar*>(refcon)->record.desc;
      return true;  // forever
    }
  } liar;
  liar.record.desc.flags = kSoundDataExtended;
  liar.record.recordSize = int32_t(sizeof(liar.record));
  liar.record.extendedFlags = kExtendedSoundBufferSizeValid;
  // Says yes with zero bytes each time, so input neither arrives nor ends. Without a limit on
  // requests the call would not return.
  liar.record.bufferSize = 0;
  EXPECT_EQ(via::HostConvertSoundBuffer(conv, &Liar::Fill, &liar, buf.data(), 4096, &frames, &bytes, &flags), kErrNone)
      << "a fill procedure that never runs dry is cut off";
  EXPECT_EQ(bytes, 0u);
  // Must be refused as a signed value; turned into an unsigned size it would look like a huge
  // buffer.
  liar.record.bufferSize = -1;
  EXPECT_EQ(via::HostConvertSoundBuffer(conv, &Liar::Fill, &liar, buf.data(), 4096, &frames, &bytes, &flags), kErrParam);
  static uint8_t small[16];
  liar.record.desc.buffer = reinterpret_cast<Ptr>(small);
  // Claims 64 MiB behind a 16-byte array, so the size must be checked before any byte is copied.
  // Any error code will do.
  liar.record.bufferSize = 64 << 20;
  EXPECT_NE(via::HostConvertSoundBuffer(conv, &Liar::Fill, &liar, buf.data(), 4096, &frames, &bytes, &flags), kErrNone)
      << "more than the largest input is refused unread";
  via::HostCloseSoundConverter(conv);
  // Closing does not change conv here, so the stale value is passed on purpose: it must be
  // recognised as no longer open, both here and when beginning.
  EXPECT_EQ(via::HostCloseSoundConverter(conv), kErrParam);
  EXPECT_EQ(via::HostBeginSoundConversion(conv), kErrParam);
}

TEST(SoundCompressionInfo, EveryFormatHasItsGeometryAndPlaybackForm) {
  struct Case {
    const char* format;
    int channels, bits;
    int16_t id;
    uint16_t samplesPerPacket, bytesPerFrame;
  };
  // The frame size covers all channels: stereo ima4 is 2 * 34 = 68 bytes for 64 samples, and
  // stereo twos is 2 * 2 = 4. For 'dvi ' one byte carries two samples.
  const Case cases[] = {
      {"raw ", 2, 8, 0, 1, 2},     {"twos", 2, 16, 0, 1, 4},   {"sowt", 1, 16, 0, 1, 2},  {"ulaw", 1, 8, -1, 1, 1},
      {"alaw", 2, 8, -1, 1, 2},    {"ima4", 2, 16, -1, 64, 68}, {"dvi ", 1, 16, -1, 2, 1}, {"Qclp", 1, 16, 0, 160, 35},
      {"samr", 1, 16, -2, 160, 32}, {"mp4a", 2, 16, -2, 1024, 2}, {"QDM2", 2, 16, -2, 2048, 2}, {".mp3", 2, 16, -2, 1152, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // FCC takes a five-character array, four letters and the terminator, but the table holds plain
    // pointers. The cast is sound only while each format string is exactly four characters long.
    const FourCC f = FCC(*reinterpret_cast<const char(*)[5]>(c.format));
    HostCompressionInfo info{};
    ASSERT_EQ(via::HostGetSoundCompressionInfo(-1, f, int16_t(c.channels), int16_t(c.bits), &info), kErrNone);
    EXPECT_EQ(info.recordSize, int32_t(sizeof(info)));
    EXPECT_EQ(info.format, f);
    EXPECT_EQ(info.compressionID, c.id);
    EXPECT_EQ(info.samplesPerPacket, c.samplesPerPacket);
    EXPECT_EQ(info.bytesPerFrame, c.bytesPerFrame);
    EXPECT_GT(info.bytesPerFrame, 0) << "a handler refuses a format whose frames have no size";
  }
  HostCompressionInfo info;
  // A known format with an unsupported sample size gives the same error as an unknown format,
  // while a channel count of 0 is a parameter error.
  EXPECT_EQ(via::HostGetSoundCompressionInfo(-1, FCC("raw "), 1, 16, &info), kErrSoundFormat);
  EXPECT_EQ(via::HostGetSoundCompressionInfo(-1, FCC("XXXX"), 1, 16, &info), kErrSoundFormat);
  EXPECT_EQ(via::HostGetSoundCompressionInfo(-1, FCC("sowt"), 0, 16, &info), kErrParam);
  EXPECT_EQ(via::HostCall_25000b() >> 24, 4u) << "sound version 3.6 or later";
}

TEST(SoundDescription, PropertiesAndExtensions) {
  Handle h = via::HostAllocateClearedHandle(sizeof(HostSoundDescriptionV1));
  // Points straight into the handle's block, so it holds only until something resizes the handle.
  auto* d = reinterpret_cast<HostSoundDescriptionV1*>(*h);
  d->desc.descSize = int32_t(sizeof(HostSoundDescriptionV1));
  d->desc.dataFormat = FCC("mp4a");
  d->desc.version = 1;
  d->desc.numChannels = 2;
  d->desc.sampleSize = 16;
  d->desc.compressionID = -2;
  d->desc.sampleRate = 44100u << 16;
  d->samplesPerPacket = 1024;
  d->bytesPerFrame = 0;
  auto desc = reinterpret_cast<HostSoundDescriptionHandle>(h);
  uint32_t v = 0, used = 0;
  // The caller passes the size of its buffer and gets back the number of bytes written.
  ASSERT_EQ(via::HostSoundDescriptionGetProperty(desc, FCC("audi"), FCC("ccnt"), 4, &v, &used), kErrNone);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(used, 4u);
  ASSERT_EQ(via::HostSoundDescriptionGetProperty(desc, FCC("audi"), FCC("f/pk"), 4, &v, &used), kErrNone);
  EXPECT_EQ(v, 1024u);
  double rate = 0;
  ASSERT_EQ(via::HostSoundDescriptionGetProperty(desc, FCC("audi"), FCC("srat"), 8, &rate, &used), kErrNone);
  // The stored 16.16 value comes back as a double, and 44100 is exact in both, so plain equality
  // is right.
  EXPECT_EQ(rate, 44100.0);
  PNStringRef summary = nullptr;
  ASSERT_EQ(via::HostSoundDescriptionGetProperty(desc, FCC("audi"), FCC("asum"), sizeof(summary), &summary, &used),
            kErrNone);
  char text[64];
  ASSERT_TRUE(via::HostPNStringGetCString(summary, text, sizeof text, kPNStringEncodingASCII));
  EXPECT_STREQ(text, "AAC, Stereo, 44.100 kHz");
  // The summary is handed over to the caller, who has to release it.
  via::HostPNRelease(summary);
  // Four bytes cannot hold the eight-byte rate, so the call must fail instead of writing part of
  // it.
  EXPECT_EQ(via::HostSoundDescriptionGetProperty(desc, FCC("audi"), FCC("srat"), 4, &rate, &used), kErrParam);
  EXPECT_EQ(via::HostSoundDescriptionGetProperty(desc, FCC("audi"), FCC("zzzz"), 4, &v, &used), kErrParam);

  // An extension lands after the version-1 fields and is counted.
  Handle wave = NewHandleWith(Bytes(12, 7));
  ASSERT_EQ(via::HostSampleDescriptionAddExtension(h, wave, FCC("wave")), kErrNone);
  // Adding the extension grows the handle and may move its block, so the old pointer must be
  // fetched again before use.
  d = reinterpret_cast<HostSoundDescriptionV1*>(*h);
  // 52 bytes of version-1 description, 8 of atom header and 12 of contents make 72.
  EXPECT_EQ(d->desc.descSize, 52 + 8 + 12);
  const auto* atom = reinterpret_cast<const uint8_t*>(*h) + 52;
  // The atom's size is big-endian and counts its own header: 8 + 12 = 20.
  EXPECT_EQ(Bytes(atom, atom + 8), (Bytes{0, 0, 0, 20, 'w', 'a', 'v', 'e'}));
  // Adding the extension leaves this handle with the caller, who still has to free it.
  via::HostFreeHandle(wave);

  // 20 bytes are too few for a sound description, so both calls must check the handle's real size
  // before reading or extending it.
  Handle tiny = via::HostAllocateClearedHandle(20);
  EXPECT_EQ(via::HostSoundDescriptionGetProperty(reinterpret_cast<HostSoundDescriptionHandle>(tiny), FCC("audi"),
                                                 FCC("ccnt"), 4, &v, &used),
            kErrParam);
  EXPECT_EQ(via::HostSampleDescriptionAddExtension(tiny, h, FCC("wave")), kErrParam);
  via::HostFreeHandle(tiny);
  via::HostFreeHandle(h);
}

}  // namespace
