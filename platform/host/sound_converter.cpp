// Sound converters, compression information and sound description
// properties of the host.
//
// A converter pulls its input through the caller's fill procedure and
// decodes it with platform/codec/audio_decoder at the rate and channel
// count it was opened with (the description's), whatever the decoder
// itself gives. Output that does not fit the caller's buffer waits for
// the next call (kSoundConverterHasLeftOverData); a fill procedure with
// nothing more ends the call (kSoundConverterDidntFillBuffer) without
// ending the stream, so decoder state carries on with the next sample.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/codec/audio_decoder.h"
#include "platform/codec/codec_formats.h"
#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

// Turns caller-supplied sound data into PCM and answers questions about formats and sound
// descriptions. A converter is a decoder plus a mutex, and its address goes into a registry of
// live converters when it is opened. Later calls look the handle up there before touching it, so a
// closed or unknown handle gives kErrParam. Conversion loops between draining decoded output,
// asking the caller for a record, checking that record and decoding it. The compression info and
// description queries use no converter and read the shared format table.
struct HostSoundConverterRec {
  std::unique_ptr<lmscodec::AudioDecoder> decoder;
  std::mutex mutex;  // one call at a time per converter
};

namespace lumaro {

namespace {

// A misbehaving fill procedure (true with nothing, forever) cannot keep a
// call going past this many calls.
constexpr int kMaxFillCalls = 4096;

// Guards the set only. When both mutexes are needed, this one is taken before a converter's;
// taking them in the opposite order elsewhere could deadlock.
struct Registry {
  std::mutex mutex;
  std::set<HostSoundConverterRec*> live;
};

Registry& Reg() {
  static auto* r = new Registry;  // lives until exit
  return *r;
}

// The converter, locked for the caller, or null.
std::unique_lock<std::mutex> Lock(HostSoundConverter c, HostSoundConverterRec** out) {
  // Held until the converter's own mutex is acquired, so close cannot erase and delete the
  // converter between the lookup and the lock.
  std::lock_guard<std::mutex> lock(Reg().mutex);
  *out = Reg().live.count(c) != 0 ? c : nullptr;
  if (*out == nullptr) return {};
  return std::unique_lock<std::mutex>(c->mutex);
}

// Rounds an unsigned 16.16 rate to the nearest hertz: 0x56EE8BA3 (about 22254.55) gives 22255. The
// sum is made in 64 bits because adding 0x8000 to a rate near the top of the range would wrap in
// 32.
int WholeHertz(uint32_t rate) { return int((uint64_t(rate) + 0x8000) >> 16); }

lmscodec::SoundForm FormOf(const HostSoundComponentData& d) {
  return lmscodec::SoundForm{d.format, d.numChannels, d.sampleSize, WholeHertz(d.sampleRate)};
}

// The bytes and frame sizes a fill record describes, checked.
struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Points into the caller's memory and stays null unless the record marks its frame sizes as
  // valid.
  const int32_t* frameSizes = nullptr;
  int frameCount = 0;
};

// Gets the byte count in one of two ways: an extended record may state it outright, otherwise it
// is worked out from the sample count. Returns false for a null record, a negative count, or bytes
// claimed without a buffer; an empty record is valid.
bool ReadFillRecord(const HostSoundComponentData* d, const lmscodec::AudioDecoder& decoder, Input* in) {
  *in = Input{};
  if (d == nullptr) return false;
  in->data = reinterpret_cast<const uint8_t*>(d->buffer);
  if ((d->flags & kSoundDataExtended) != 0) {
    const auto* x = reinterpret_cast<const HostExtendedSoundComponentData*>(d);
    // recordSize must reach past frameSizesArray before any extended field is read, since a
    // shorter record does not hold them all. If this test or the size flag fails, the record is
    // read as a plain one.
    if (x->recordSize >= int32_t(offsetof(HostExtendedSoundComponentData, frameSizesArray) + sizeof(int32_t*)) &&
        (x->extendedFlags & kExtendedSoundBufferSizeValid) != 0) {
      if (x->bufferSize < 0) return false;
      in->size = size_t(x->bufferSize);
      if ((x->extendedFlags & kExtendedSoundFrameSizesValid) != 0 && x->frameSizesArray != nullptr &&
          x->frameCount > 0) {
        in->frameSizes = x->frameSizesArray;
        in->frameCount = x->frameCount;
      }
      return in->size == 0 || in->data != nullptr;
    }
  }
  // A plain record counts frames: whole packets of the format.
  if (d->sampleCount < 0) return false;
  const lmscodec::AudioFormat& f = decoder.format();
  // Division drops a partial packet. With 64 samples and 34 bytes per packet, 200 samples of
  // stereo make 3 packets, and 3 * 34 * 2 = 204 bytes. The cap below leaves an oversized record
  // one byte over the limit instead of trimming it to a permitted size.
  const int64_t packets = d->sampleCount / std::max<int64_t>(1, f.samplesPerPacket);
  in->size = size_t(std::min<int64_t>(packets * f.bytesPerPacket * std::max<int16_t>(1, d->numChannels),
                                      int64_t(lmscodec::kMaxSoundInputBytes) + 1));
  return in->size == 0 || in->data != nullptr;
}

}  // namespace

namespace {
std::atomic<uint32_t> g_soundVersion{kHostSoundVersion};
}  // namespace

uint32_t HostCall_25000b() { return g_soundVersion.load(); }

LUMARO_EXPORT void LumaroHost_SetSoundVersion(uint32_t version) {
  // Zero restores the built-in version.
  g_soundVersion.store(version != 0 ? version : kHostSoundVersion);
}

LMSErr HostOpenSoundConverter(const HostSoundComponentData* input, const HostSoundComponentData* output,
                              HostSoundConverter* outConverter) {
  if (outConverter == nullptr) return kErrParam;
  *outConverter = nullptr;
  if (input == nullptr || output == nullptr) return kErrParam;
  auto c = std::make_unique<HostSoundConverterRec>();
  const LMSErr err = lmscodec::AudioDecoder::Create(FormOf(*input), FormOf(*output), &c->decoder);
  if (err != kErrNone) return err;
  HostSoundConverterRec* conv = c.release();
  std::lock_guard<std::mutex> lock(Reg().mutex);
  // Registered before the handle is handed out, since the other calls accept only handles found in
  // this set.
  Reg().live.insert(conv);
  *outConverter = conv;
  return kErrNone;
}

LMSErr HostCloseSoundConverter(HostSoundConverter converter) {
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // Erasing first stops new calls from finding the converter, and a second close of the same
    // handle ends here without dereferencing it.
    if (Reg().live.erase(converter) == 0) return kErrParam;
  }
  { std::lock_guard<std::mutex> wait(converter->mutex); }
  // The short lock above waits for a call that had already taken the mutex. It is released again
  // before this point because a mutex must not be destroyed while held.
  delete converter;
  return kErrNone;
}

// 'cpct': a HostCompressionInfo (its packet geometry is used); 'wave' and
// 'flap': the contents of such an atom (configuration of the decoder).
LMSErr HostSetSoundConverterInfo(HostSoundConverter converter, FourCC selector, const void* info, int32_t size) {
  HostSoundConverterRec* c;
  auto lock = Lock(converter, &c);
  if (c == nullptr || info == nullptr || size < 0) return kErrParam;
  if (selector == FCC("cpct")) {
    if (size_t(size) < sizeof(HostCompressionInfo)) return kErrParam;
    HostCompressionInfo ci;
    // Copied out because the caller's pointer need not be aligned for the struct.
    std::memcpy(&ci, info, sizeof(ci));
    c->decoder->SetGeometry(ci.samplesPerPacket, ci.bytesPerPacket, ci.bytesPerFrame);
    return kErrNone;
  }
  if (selector == FCC("wave") || selector == FCC("flap"))
    return c->decoder->AddConfig(selector, static_cast<const uint8_t*>(info), size_t(size));
  return kErrParam;
}

LMSErr HostBeginSoundConversion(HostSoundConverter converter) {
  HostSoundConverterRec* c;
  auto lock = Lock(converter, &c);
  if (c == nullptr) return kErrParam;
  return c->decoder->Begin();
}

// Output left from the previous call is delivered before new input is requested. The converter's
// mutex stays held while fill runs, so fill must not call back into the same converter.
LMSErr HostConvertSoundBuffer(HostSoundConverter converter, HostSoundFillProc fill, void* refcon, void* output,
                              uint32_t outputBytes, uint32_t* outFrames, uint32_t* outBytes, uint32_t* outFlags) {
  if (outFrames != nullptr) *outFrames = 0;
  if (outBytes != nullptr) *outBytes = 0;
  if (outFlags != nullptr) *outFlags = 0;
  HostSoundConverterRec* c;
  auto lock = Lock(converter, &c);
  if (c == nullptr || fill == nullptr || (output == nullptr && outputBytes > 0)) return kErrParam;
  lmscodec::AudioDecoder& d = *c->decoder;
  // Runs on every call, so beginning an already started decoder has to keep its stream state for
  // the sound to carry on.
  LMSErr err = d.Begin();
  if (err != kErrNone) return err;

  auto* out = static_cast<uint8_t*>(output);
  size_t written = 0;
  uint32_t flags = 0;
  LMSErr decodeErr = kErrNone;
  bool decodedAny = false;
  for (int calls = 0;; ++calls) {
    written += d.Take(out + written, outputBytes - written);
    // Stops when not even one whole frame fits: with 4-byte frames, a 10-byte buffer holding 8 has
    // 2 left and is full. A zero-length buffer ends here too, before fill is called. If the buffer
    // fills exactly and nothing is pending, neither flag is set.
    if (outputBytes - written < size_t(d.OutputFrameBytes())) {
      if (d.PendingBytes() > 0) flags |= kSoundConverterHasLeftOverData;
      break;
    }
    HostSoundComponentData* record = nullptr;
    if (calls >= kMaxFillCalls || !fill(&record, refcon)) {
      flags |= kSoundConverterDidntFillBuffer;
      break;
    }
    Input in;
    if (!ReadFillRecord(record, d, &in)) {
      // A bad record or a failed decode does not end the call. The latest error is remembered and
      // the next record is requested, still counting toward the limit on fill calls.
      decodeErr = kErrParam;
      continue;
    }
    if (in.size == 0) continue;
    const LMSErr e = d.Decode(in.data, in.size, in.frameSizes, in.frameCount);
    if (e == kErrNone) decodedAny = true;
    else decodeErr = e;
  }
  const uint32_t frameBytes = uint32_t(d.OutputFrameBytes());
  if (outBytes != nullptr) *outBytes = uint32_t(written);
  if (outFrames != nullptr) *outFrames = uint32_t(written) / frameBytes;
  if (outFlags != nullptr) *outFlags = flags;
  // Input that could not be decoded is an error only when nothing came out.
  return written == 0 && !decodedAny ? decodeErr : LMSErr(kErrNone);
}

LMSErr HostGetSoundBufferSizes(HostSoundConverter converter, int32_t inputBytesTarget, int32_t* outInputFrames,
                               int32_t* outInputBytes, int32_t* outOutputBytes) {
  HostSoundConverterRec* c;
  auto lock = Lock(converter, &c);
  if (c == nullptr || inputBytesTarget < 0) return kErrParam;
  const lmscodec::AudioFormat& f = c->decoder->format();
  if (outInputBytes != nullptr) *outInputBytes = inputBytesTarget;
  if (outInputFrames != nullptr) {
    // The product is kept in 64 bits and clamped: at 1 byte and 2 samples per packet, a target of
    // 2147483647 bytes would give 4294967294 frames, too many for int32_t.
    const int64_t packets = int64_t(inputBytesTarget) / std::max<int64_t>(1, f.bytesPerPacket);
    *outInputFrames = int32_t(std::min<int64_t>(packets * f.samplesPerPacket, INT32_MAX));
  }
  if (outOutputBytes != nullptr) *outOutputBytes = int32_t(c->decoder->OutputBytesFor(inputBytesTarget));
  return kErrNone;
}

LMSErr HostGetSoundCompressionInfo(int32_t, FourCC format, int16_t numChannels, int16_t sampleSize,
                                   HostCompressionInfo* outInfo) {
  if (outInfo == nullptr || numChannels < 1 || numChannels > lmscodec::kMaxSoundChannels) return kErrParam;
  const lmscodec::AudioFormat* f = lmscodec::FindAudioFormat(format, sampleSize);
  if (f == nullptr) return kErrSoundFormat;
  *outInfo = HostCompressionInfo{};
  outInfo->recordSize = int32_t(sizeof(HostCompressionInfo));
  outInfo->format = format;
  outInfo->compressionID = f->compressionID;
  outInfo->samplesPerPacket = f->samplesPerPacket;
  outInfo->bytesPerPacket = f->bytesPerPacket;
  // The table's packet size is per channel, while this is one packet across all channels: 34 bytes
  // in stereo gives 68.
  outInfo->bytesPerFrame = uint16_t(f->bytesPerPacket * numChannels);
  outInfo->bytesPerSample = f->bytesPerSample;
  return kErrNone;
}

namespace {

PNStringRef Text(const char* s) { return HostPNStringCreateWithCString(nullptr, s, kPNStringEncodingASCII); }

std::string RateText(uint32_t rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f kHz", rate / 65536.0 / 1000.0);
  return buf;
}

std::string LayoutText(int channels) {
  if (channels == 1) return "Mono";
  if (channels == 2) return "Stereo";
  return std::to_string(channels) + " channels";
}

}  // namespace

// Properties of a sound description (any class): 'b/pk', 'f/pk', 'ssiz',
// 'ccnt' (uint32_t), 'srat' (double), 'rstr', 'sstr', 'lstr', 'asum' (a
// new foundation string the caller releases).
LMSErr HostSoundDescriptionGetProperty(HostSoundDescriptionHandle description, FourCC, FourCC propID, uint32_t size,
                                       void* value, uint32_t* outSizeUsed) {
  if (outSizeUsed != nullptr) *outSizeUsed = 0;
  Handle h = reinterpret_cast<Handle>(description);
  if (h == nullptr || !IsHostHandle(h) || value == nullptr) return kErrParam;
  const size_t handleSize = HostHandleSize(h);
  if (handleSize < sizeof(HostSoundDescription)) return kErrParam;
  // Zeroed first, so a handle holding only the shorter description leaves the version 1 fields at
  // zero.
  HostSoundDescriptionV1 d{};
  std::memcpy(&d, *h, std::min(handleSize, sizeof(d)));
  // The version number alone is not enough; the handle must also be large enough to contain the
  // version 1 fields.
  const bool v1 = d.desc.version >= 1 && handleSize >= sizeof(HostSoundDescriptionV1);
  const lmscodec::AudioFormat* f = lmscodec::FindAudioFormat(d.desc.dataFormat, d.desc.sampleSize);

  // A buffer larger than the value is accepted, and outSizeUsed then tells how much was written.
  // On failure it stays 0.
  auto answer = [&](const void* v, uint32_t n) -> LMSErr {
    if (size < n) return kErrParam;
    std::memcpy(value, v, n);
    if (outSizeUsed != nullptr) *outSizeUsed = n;
    return kErrNone;
  };
  auto number = [&](uint32_t v) { return answer(&v, sizeof v); };
  auto text = [&](const std::string& s) -> LMSErr {
    // Checked before the string is made; otherwise answer would refuse the size and the new string
    // would have no owner to release it.
    if (size < sizeof(PNStringRef)) return kErrParam;
    PNStringRef ref = Text(s.c_str());
    if (ref == nullptr) return kErrMemFull;
    return answer(&ref, sizeof ref);
  };
  // At least 1, so that packet sizes and layout text make sense for a description with no channel
  // count. The 'ccnt' property reports 0 in that case.
  const int channels = std::max<int>(1, d.desc.numChannels);
  switch (propID) {
    case FCC("b/pk"):
      if (v1) return number(d.bytesPerFrame);
      // For a format not in the table, the packet is taken as one sample per channel: 16 bits in
      // stereo gives 2 * 2 = 4 bytes.
      return number(f != nullptr ? uint32_t(f->bytesPerPacket) * channels : uint32_t(d.desc.sampleSize / 8) * channels);
    case FCC("f/pk"):
      if (v1) return number(d.samplesPerPacket);
      return number(f != nullptr ? f->samplesPerPacket : 1);
    case FCC("ssiz"):
      // A negative size is reported as 0, since converting it to unsigned would give a huge
      // number.
      return number(uint32_t(std::max<int16_t>(0, d.desc.sampleSize)));
    case FCC("ccnt"):
      return number(uint32_t(std::max<int16_t>(0, d.desc.numChannels)));
    case FCC("srat"): {
      // Keeps the fraction of the 16.16 rate, unlike the whole hertz given to the decoder.
      const double rate = d.desc.sampleRate / 65536.0;
      return answer(&rate, sizeof rate);
    }
    case FCC("rstr"):
      return text(RateText(d.desc.sampleRate));
    case FCC("sstr"):
      return text(std::to_string(std::max<int16_t>(0, d.desc.sampleSize)) + "-bit");
    case FCC("lstr"):
      return text(LayoutText(channels));
    case FCC("asum"):
      // An unknown format still gets a summary, such as "Unknown, Stereo, 44.100 kHz".
      return text(std::string(f != nullptr ? f->name : "Unknown") + ", " + LayoutText(channels) + ", " +
                  RateText(d.desc.sampleRate));
    default:
      return kErrParam;
  }
}

}  // namespace lumaro
