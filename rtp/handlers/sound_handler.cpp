// The sound stream handler: the component, its selectors and properties,
// and the decoding side (descriptions, the converter, joining decoded
// pieces into buffers, trimming and the queue by start time). The channel
// and the schedule are in sound_playback.cpp.
#include "rtp/handlers/sound_handler.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/atom_helpers.h"
#include "core/memory.h"
#include "core/string_utils.h"
#include "rtp/handlers/handler_util.h"
#include "rtp/handlers/sound_handler_record.h"

namespace {

// Starting output room for variable compression, where a sample's byte count does not tell how
// much sound it decodes to.
constexpr uint32_t kVariableOutputBytes = 16384;
// The largest decoded buffer, and how many further conversions one sample
// may take for output the converter still holds.
constexpr uint32_t kMaxBufferBytes = 16u << 20;
constexpr int kMaxChainedConversions = 64;
// Reported by Sound_GetPropertyInfo for this handler's own properties and tested again by
// Sound_GetProperty before it reads a value.
constexpr uint32_t kPropertyReadable = 8;
constexpr LMSErr kErrPropertyBufferTooSmall = -210;
// Volume 1.0 with eight fraction bits. Sound_Open and Sound_Initialize both reset all four volume
// fields to it.
constexpr uint16_t kUnityVolume = 0x100;

SHSound* Sound(void* storage) { return static_cast<SHSound*>(storage); }
ComponentInstance Base(const SHSound* s) { return s->h.delegate; }

// Passes a selector on to the delegate instance. Without a delegate the answer is "not
// implemented", so no call is made on a null instance.
template <class... A>
ComponentResult ToBase(SHSound* s, int16_t selector, A... args) {
  return Base(s) ? CallComponentSelector(Base(s), selector, args...) : kComponentSelectorNotImplemented;
}

Fixed FixedMul(Fixed a, Fixed b) { return Fixed((int64_t(a) * b) >> 16); }

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------
constexpr size_t kHeaderBytes = (sizeof(SHSoundBuffer) + 15) & ~size_t(15);

// Header and data share one block from the base, the data starting at the header size rounded up
// to 16 bytes. Zero dataBytes is valid and gives a bare header, which DecodeDirect relies on. Null
// means too large or no memory.
SHSoundBuffer* NewSoundBuffer(SHSound* s, uint64_t dataBytes) {
  // Checked on the 64-bit value, so the sum with the header fits the 32-bit size passed below.
  if (dataBytes > kMaxBufferBytes) return nullptr;
  void* block = nullptr;
  if (SHBaseNewBuffer(Base(s), uint32_t(kHeaderBytes + dataBytes), &block) != 0) return nullptr;
  auto* b = static_cast<SHSoundBuffer*>(block);
  b->data = static_cast<uint8_t*>(block) + kHeaderBytes;
  b->capacity = uint32_t(dataBytes);
  return b;
}

void DisposeSoundBuffer(SHSound* s, SHSoundBuffer* b) {
  if (b) SHBaseDisposeBuffer(Base(s), b);
}

// Bytes in one decoded frame across all channels: 2 channels of 16 bits give 2 * (16 / 8) = 4. A
// sample size below 8 bits gives 0, so divisors taken from here need a lower bound.
int FrameBytes(const SHSound* s) { return s->input.channels * (s->outputSampleSize / 8); }

// The playback rate factor of a sample: its timing entry's rate, the
// handler's factor and its duration record's rate.
Fixed SampleRate(const SHSound* s, const SHSample* sample) {
  // A missing, zero or negative rate counts as 1.0 here and in the duration record below.
  Fixed r = sample->timing && sample->timing->rate > 0 ? sample->timing->rate : kFixed1;
  r = FixedMul(r, s->rateFactor);
  if (sample->duration && sample->duration->rate > 0) r = FixedMul(r, sample->duration->rate);
  // The product of small factors can shift down to 0, and a buffer must not carry a zero rate, so
  // that case also falls back to 1.0.
  return r > 0 ? r : kFixed1;
}

// The start time given to a new buffer, in stream-scale units like the thresholds and the trim
// window it is compared with.
int64_t DueTime(const SHSound* s, SHSample* sample) {
  int64_t due = 0;
  SHUtil_MediaToTimeBaseTime(&sample->mediaTime, s->streamScale, sample->timing, s->presentationScale, &due);
  return due;
}

// Saturated, so a start close to INT64_MAX cannot wrap round to an early end.
int64_t End(const SHSoundBuffer* b) { return SHUtil_AddTimes(b->start, b->duration); }

// Derived from the frame count and both rates, so it has to run after those fields have their
// final values.
void SetDuration(const SHSound* s, SHSoundBuffer* b) {
  b->duration = SHSound_Duration(b->frames, s->streamScale, b->rateHz, b->rate);
}

// ---------------------------------------------------------------------------
// Decoding set-up
// ---------------------------------------------------------------------------
void CloseConverter(SHSound* s) {
  if (s->converter) HostCloseSoundConverter(s->converter);
  s->converter = nullptr;
}

// Starts from a zeroed record, so the fields not set here reach the host as 0.
HostSoundComponentData Form(FourCC format, int channels, int sampleSize, uint32_t rate) {
  HostSoundComponentData d{};
  d.format = format;
  d.numChannels = int16_t(channels);
  d.sampleSize = int16_t(sampleSize);
  d.sampleRate = rate;
  return d;
}

// Copies and parses the sample's description, settles the packet figures and, unless the format is
// direct, opens and starts a converter. s->input is replaced only after the packet figures have
// been checked.
LMSErr SetUpDecodingInner(SHSound* s, const SHSample* sample) {
  const SampleDescriptionView* view = sample->description;
  if (view == nullptr || view->description == nullptr) return kErrParam;
  if (LMSErr err = SHUtil_CopySampleDescription(view, &s->inputDescription)) return err;
  const auto* bytes = reinterpret_cast<const uint8_t*>(*s->inputDescription);
  const size_t size = HostHandleSize(s->inputDescription);
  SHSoundFormat f{};
  if (LMSErr err = SHSound_ReadDescription(bytes, size, &f)) return err;
  s->direct = SHSound_IsDirect(f.format, f.sampleSize);
  HostCompressionInfo info{};
  info.recordSize = sizeof info;
  info.format = f.format;
  // A description that carries its own packet fields is taken at its word. Otherwise the host is
  // asked for the format's figures, and they are copied into f so that later code need not care
  // where they came from.
  if (f.packetFields) {
    info.compressionID = f.compressionID;
    info.samplesPerPacket = uint16_t(f.samplesPerPacket);
    info.bytesPerPacket = uint16_t(f.bytesPerPacket);
    info.bytesPerFrame = uint16_t(f.bytesPerFrame);
    info.bytesPerSample = uint16_t(f.bytesPerSample);
  } else {
    if (LMSErr err = HostGetSoundCompressionInfo(-1, f.format, int16_t(f.channels), int16_t(f.sampleSize), &info))
      return err;
    f.compressionID = info.compressionID;
    f.samplesPerPacket = info.samplesPerPacket;
    f.bytesPerPacket = info.bytesPerPacket;
    f.bytesPerFrame = info.bytesPerFrame;
    f.bytesPerSample = info.bytesPerSample;
  }
  // bytesPerFrame is a divisor in Fill and OutputSize, and samplesPerPacket a factor in their
  // frame counts, so neither may be 0.
  if (f.bytesPerFrame == 0 || f.samplesPerPacket == 0) return kErrParam;
  s->input = f;
  CloseConverter(s);
  // The cached output size was worked out for the previous format, so OutputSize must compute it
  // afresh.
  s->decodeOutputSize = 0;
  s->outputSampleSize = f.sampleSize;
  s->outputFormat = SHSound_OutputFormat(f.format, f.sampleSize);
  if (!s->direct) {
    // The two forms differ only in format: channels, sample size and rate are the same on both
    // sides, so the converter decodes without resampling.
    const HostSoundComponentData in = Form(f.format, f.channels, f.sampleSize, f.rate);
    const HostSoundComponentData out = Form(s->outputFormat, f.channels, s->outputSampleSize, f.rate);
    LMSErr err = HostOpenSoundConverter(&in, &out, &s->converter);
    if (err) {
      s->converter = nullptr;
      return err;
    }
    // Version 1 descriptions also hand the converter their compression figures and the "wave" and
    // "flap" extensions. These settings go in before the conversion begins, and after the first
    // error the remaining ones are skipped.
    if (f.version == 1) {
      err = HostSetSoundConverterInfo(s->converter, FCC("cpct"), &info, int32_t(sizeof info));
      SHSound_WalkExtensions(bytes, size, f.fixedSize, [&](FourCC type, const uint8_t* data, size_t n) {
        if (!err && (type == FCC("wave") || type == FCC("flap")))
          err = HostSetSoundConverterInfo(s->converter, type, data, int32_t(n));
      });
    }
    if (!err) err = HostBeginSoundConversion(s->converter);
    // A half-configured converter is closed, so a non-null s->converter means one that has begun
    // its conversion.
    if (err) {
      CloseConverter(s);
      return err;
    }
  }
  return kErrNone;
}

// Set-up plus its failure rule: playback is marked as not started, under the lock.
// Sound_HandlerIdle may set the flag again on its next pass.
LMSErr SetUpDecoding(SHSound* s, const SHSample* sample) {
  const LMSErr err = SetUpDecodingInner(s, sample);
  if (err) {
    SHSoundLock lock(s);
    s->started = false;
  }
  return err;
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------
// The converter's source: the current sample, once.
bool Fill(HostSoundComponentData** outData, void* refcon) {
  auto* s = static_cast<SHSound*>(refcon);
  // Returning false tells the converter that there is no more input.
  if (s == nullptr || outData == nullptr || s->current == nullptr) return false;
  const SHSample* sample = s->current;
  // Clearing current makes the next call return false, so a sample is supplied once. In the
  // chained conversions of DecodeConverted it is already null, and the converter can only hand out
  // what it still holds.
  s->current = nullptr;
  // The record is kept in the handler rather than on the stack because the converter goes on using
  // it after this function returns.
  HostExtendedSoundComponentData& x = s->source;
  x = HostExtendedSoundComponentData{};
  x.desc.flags = kSoundDataExtended;
  x.desc.format = s->input.format;
  x.desc.numChannels = int16_t(s->input.channels);
  x.desc.sampleSize = int16_t(s->input.sampleSize);
  x.desc.sampleRate = s->input.rate;
  const bool variable = s->input.compressionID == kSoundVariableCompression;
  const bool info = (sample->flags & kSampleAudioInfo) != 0;
  // With variable compression the frame count comes from the sample's audio info when that is
  // marked valid, and is 0 otherwise. The extended flags below mark the count as not valid in both
  // cases, so the converter works from the byte size.
  if (variable) {
    x.desc.sampleCount = info && (sample->audio.flags & kSampleAudioFrameCountValid) ? int32_t(sample->audio.frameCount) : 0;
  } else {
    // Only whole packets count. With 34 bytes and 64 frames per packet, 350 bytes are 10 packets
    // and give 640 frames.
    x.desc.sampleCount = int32_t(uint64_t(sample->size / s->input.bytesPerFrame) * s->input.samplesPerPacket);
  }
  x.desc.buffer = reinterpret_cast<Ptr>(const_cast<uint8_t*>(sample->data));
  x.recordSize = int32_t(sizeof x);
  x.extendedFlags = variable ? kExtendedSoundBufferSizeValid | kExtendedSoundSampleCountNotValid
                             : kExtendedSoundBufferSizeValid;
  x.bufferSize = int32_t(sample->size);
  // The whole sample is described as one frame of a known size. The size array has a single entry,
  // stored in the handler so that its address outlives this call.
  if (info && (sample->audio.flags & kSampleAudioFrameSizeValid)) {
    s->frameSize = int32_t(sample->audio.frameSize);
    x.extendedFlags |= kExtendedSoundFrameSizesValid;
    x.frameCount = 1;
    x.frameSizesArray = &s->frameSize;
  }
  *outData = &x.desc;
  return true;
}

// Works out the output room for one conversion and keeps it until the next set-up, so the figure
// comes from the first sample decoded. Later samples that need more are completed by the left-over
// loop in DecodeConverted, which also raises the figure.
uint32_t OutputSize(SHSound* s, const SHSample* sample) {
  if (s->decodeOutputSize) return s->decodeOutputSize;
  uint64_t n = kVariableOutputBytes;
  if (s->input.compressionID != kSoundVariableCompression) {
    const uint64_t size = sample->size;
    // Packets times channels times frames per packet times bytes per value. For 350 bytes at 34
    // per packet, 64 frames, mono and 16 bits: 10 * 1 * 64 * 16 / 8 = 1280.
    n = (size / s->input.bytesPerFrame) * uint64_t(s->input.channels) * s->input.samplesPerPacket *
        uint64_t(s->outputSampleSize) / 8;
    n = std::max<uint64_t>(n, size);
    // The cap comes before the cast to int32_t in the host call, which may then replace the
    // estimate with its own size.
    n = std::min<uint64_t>(n, kMaxBufferBytes);
    int32_t out = 0;
    if (HostGetSoundBufferSizes(s->converter, int32_t(n), nullptr, nullptr, &out) == kErrNone && out > 0)
      n = uint64_t(out);
  }
  // The host's answer is bounded too: room for at least one frame, at most the largest buffer.
  n = std::clamp<uint64_t>(n, uint64_t(FrameBytes(s)), kMaxBufferBytes);
  s->decodeOutputSize = uint32_t(n);
  return s->decodeOutputSize;
}

// A new buffer for a sample's output, holding the pending buffer's data
// first when there is one.
SHSoundBuffer* StartBuffer(SHSound* s, SHSample* sample, const SHSoundBuffer* pending, uint64_t room) {
  // Room is asked for the pending bytes plus the new output, so Convert can append directly behind
  // them.
  const uint64_t have = pending ? pending->bytes : 0;
  SHSoundBuffer* b = NewSoundBuffer(s, have + room);
  if (b == nullptr) return nullptr;
  // A joined buffer keeps the start and rate of its first piece. Only the sample and the
  // description id below are those of the newest sample.
  if (pending) {
    b->start = pending->start;
    b->frames = pending->frames;
    b->bytes = pending->bytes;
    b->rate = pending->rate;
    // The data is copied and the pending buffer left untouched, so FillStep can still queue it if
    // this conversion fails.
    std::memcpy(b->data, pending->data, pending->bytes);
  } else {
    b->start = DueTime(s, sample);
    b->rate = SampleRate(s, sample);
  }
  b->rateHz = s->input.rateHz;
  b->sample = sample;
  b->descriptionId = sample->description ? sample->description->id : 0;
  return b;
}

// Runs one conversion and appends its output to b. The caller guarantees room bytes free behind
// b->bytes. Bytes and frames are added up, so b may already hold earlier data.
LMSErr Convert(SHSound* s, SHSoundBuffer* b, uint32_t room, uint32_t* flags) {
  uint32_t frames = 0, bytes = 0;
  const LMSErr err =
      HostConvertSoundBuffer(s->converter, &Fill, s, b->data + b->bytes, room, &frames, &bytes, flags);
  // The converter may return without having called Fill. A sample left here would be fed into a
  // later conversion.
  s->current = nullptr;
  if (err) return err;
  bytes = std::min(bytes, room);
  // The frame count is limited to what the bytes can hold: 100 bytes at 4 per frame allow at most
  // 25. The lower bound of 1 keeps the division valid when FrameBytes is 0.
  b->frames += std::min<uint32_t>(frames, bytes / uint32_t(std::max(1, FrameBytes(s))));
  b->bytes += bytes;
  return kErrNone;
}

// Decodes a sample through the converter into a new buffer (after the
// pending one's data).
LMSErr DecodeConverted(SHSound* s, SHSample* sample, const SHSoundBuffer* pending, SHSoundBuffer** out) {
  *out = nullptr;
  if (s->converter == nullptr) return kErrCodecNone;
  if (sample == nullptr) return kErrParam;
  const uint32_t room = OutputSize(s, sample);
  SHSoundBuffer* b = StartBuffer(s, sample, pending, room);
  if (b == nullptr) return kErrMemFull;
  const uint32_t version = s->soundVersion;
  // When the upper 16 bits of the version are below 0x0360 the converter is not called, and the
  // buffer comes back with just the pending data, if there was any.
  if ((version >> 24) < 3 || ((version >> 24) == 3 && ((version >> 16) & 0xFF) < 0x60)) {
    SetDuration(s, b);
    *out = b;
    return kErrNone;
  }
  // Has to be set directly before the conversion, because Fill takes its input from here.
  s->current = sample;
  uint32_t flags = 0;
  // On failure only the new buffer goes. The sample and the pending buffer still belong to
  // FillStep.
  if (LMSErr err = Convert(s, b, room, &flags)) {
    DisposeSoundBuffer(s, b);
    return err;
  }
  if (flags & kSoundConverterHasLeftOverData) {
    // More output than the buffer held: the next samples get twice the
    // room, and this one's rest is gathered now.
    s->decodeOutputSize = uint32_t(std::min<uint64_t>(uint64_t(room) * 2, kMaxBufferBytes));
    SHSoundBuffer* chain[kMaxChainedConversions];
    int n = 0;
    // Includes any pending bytes, since they already sit at the front of b.
    uint64_t total = b->bytes;
    // Stops when the converter reports nothing left, when the chain array is full, or when one
    // more full piece could pass the largest buffer size.
    while ((flags & kSoundConverterHasLeftOverData) && n < kMaxChainedConversions && total + room <= kMaxBufferBytes) {
      SHSoundBuffer* c = NewSoundBuffer(s, room);
      if (c == nullptr) break;
      // Cleared on each round, so a flag left from the previous conversion cannot keep the loop
      // going.
      flags = 0;
      // An error or an empty result ends the gathering, but the pieces decoded so far are kept.
      if (Convert(s, c, room, &flags) != kErrNone || c->bytes == 0) {
        DisposeSoundBuffer(s, c);
        break;
      }
      chain[n++] = c;
      total += c->bytes;
    }
    // One buffer large enough for everything. If it cannot be had, b goes on with the first piece
    // and the chained ones are freed below.
    SHSoundBuffer* whole = n > 0 ? NewSoundBuffer(s, total) : nullptr;
    if (whole) {
      // The structure copy below overwrites these three fields with b's values. Without restoring
      // them, whole would point into b's block, which is about to be disposed of.
      SHSoundBuffer* const link = whole->next;
      uint8_t* const data = whole->data;
      const uint32_t capacity = whole->capacity;
      *whole = *b;
      whole->next = link;
      whole->data = data;
      whole->capacity = capacity;
      std::memcpy(whole->data, b->data, b->bytes);
      for (int i = 0; i < n; ++i) {
        std::memcpy(whole->data + whole->bytes, chain[i]->data, chain[i]->bytes);
        whole->bytes += chain[i]->bytes;
        whole->frames += chain[i]->frames;
      }
      DisposeSoundBuffer(s, b);
      b = whole;
      // The next samples get at least this total. With a room of 16384 and pieces of 16384, 16384
      // and 5000 bytes the total is 37768, which exceeds the doubled 32768 and becomes the new
      // size.
      s->decodeOutputSize = uint32_t(std::max<uint64_t>(s->decodeOutputSize, std::min<uint64_t>(total, kMaxBufferBytes)));
    }
    for (int i = 0; i < n; ++i) DisposeSoundBuffer(s, chain[i]);
  }
  // Comes last, when the frames of all joined pieces have been counted.
  SetDuration(s, b);
  *out = b;
  return kErrNone;
}

// A direct sample: a buffer over the sample's own data.
LMSErr DecodeDirect(SHSound* s, SHSample* sample, SHSoundBuffer** out) {
  *out = nullptr;
  // Only a header is allocated. The data pointer set below leads into the sample, so the sample
  // must not go back to the base before this buffer does.
  SHSoundBuffer* b = NewSoundBuffer(s, 0);
  if (b == nullptr) return kErrMemFull;
  const uint32_t frameBytes = uint32_t(s->input.channels) * uint32_t(s->input.sampleSize / 8);
  // A partial frame at the end is left out: 1003 bytes at 4 per frame become 250 frames and 1000
  // bytes.
  b->frames = sample->size / frameBytes;
  b->bytes = b->frames * frameBytes;
  b->data = const_cast<uint8_t*>(sample->data);
  b->direct = true;
  b->start = DueTime(s, sample);
  b->rate = SampleRate(s, sample);
  b->rateHz = s->input.rateHz;
  b->sample = sample;
  b->descriptionId = sample->description ? sample->description->id : 0;
  SetDuration(s, b);
  *out = b;
  return kErrNone;
}

// Cuts the buffer to the current trim window, keeping time, bytes and frames in step. It uses the
// current input format, so a buffer has to be trimmed before a new description is set up.
void Trim(SHSound* s, SHSoundBuffer* b) {
  const SHSoundTrim cut =
      SHSound_Trim(b->start, b->duration, b->frames, s->trimStart, s->trimEnd, s->streamScale, b->rateHz, b->rate);
  const uint32_t frameBytes = uint32_t(s->input.channels) * uint32_t(s->outputSampleSize / 8);
  if (cut.frontUnits > 0) {
    // The limit keeps the unsigned byte count from wrapping below 0. Cutting 100 frames of 4 bytes
    // from the front moves data on by 400 bytes. Moving data does not affect disposal, which uses
    // the header's address.
    const uint32_t bytes = std::min(b->bytes, cut.frontFrames * frameBytes);
    b->start += cut.frontUnits;
    b->duration -= cut.frontUnits;
    b->data += bytes;
    b->bytes -= bytes;
    b->frames -= cut.frontFrames;
  }
  // A cut at the back shortens only the lengths. Start and data pointer stay where they are.
  if (cut.backUnits > 0) {
    const uint32_t bytes = std::min(b->bytes, cut.backFrames * frameBytes);
    b->duration -= cut.backUnits;
    b->bytes -= bytes;
    b->frames -= cut.backFrames;
  }
}

// Into the decoded queue by start time (equal starts keep their order).
void Insert(SHSound* s, SHSoundBuffer* b) {
  // Held for the whole operation, so no other holder of the lock sees the queue while its later
  // entries are taken out.
  SHSoundLock lock(s);
  SHSoundQueue later{};
  // Entries that start later than b move to a side list, latest first, each put in front of the
  // one before, so the list ends up in ascending order. Inserting 20 into 10, 20, 30 moves only 30
  // and gives 10, 20, 20, 30 with the new one third.
  while (s->decoded.tail && s->decoded.tail->start > b->start) {
    SHSoundBuffer* t = SHSoundQ_PopBack(&s->decoded);
    t->next = later.head;
    later.head = t;
    if (later.tail == nullptr) later.tail = t;
    ++later.count;
  }
  SHSoundQ_PushBack(&s->decoded, b);
  while (SHSoundBuffer* t = later.head) {
    // The link must be read first, because SHSoundQ_PushBack clears t->next.
    later.head = t->next;
    SHSoundQ_PushBack(&s->decoded, t);
  }
}

// Trimming comes first because it can move the start time, which is the key Insert sorts by.
void FlushBuffer(SHSound* s, SHSoundBuffer* b) {
  Trim(s, b);
  Insert(s, b);
}

void FlushPending(SHSound* s) {
  if (s->pending == nullptr) return;
  SHSoundBuffer* b = s->pending;
  // Cleared before the hand-over, since the buffer belongs to the decoded queue from then on.
  s->pending = nullptr;
  FlushBuffer(s, b);
}

// The span from the first start to the last end, not the sum of the durations, so gaps between
// buffers count as queued. The pending buffer is not included.
int64_t QueuedDuration(SHSound* s) {
  SHSoundLock lock(s);
  if (s->decoded.head == nullptr) return 0;
  return SHUtil_SubtractTimes(End(s->decoded.tail), s->decoded.head->start);
}

// Decodes samples from the base until 2.5 s are queued (from below 1.5 s).
void FillStep(SHSound* s) {
  // Two marks are used: filling begins once the queue is down to the low mark and then goes on
  // past the high one, so samples are decoded in batches and not one on every idle call.
  if (QueuedDuration(s) > s->th.lowWater) return;
  // A pending piece keeps the loop running even above the high mark, so that it can be joined with
  // the samples that follow.
  while (s->pending || QueuedDuration(s) <= s->th.highWater) {
    SHSample* sample = nullptr;
    void* unused = nullptr;
    const ComponentResult r = SHBaseNextSample(Base(s), &sample, &unused, 0, nullptr);
    if (r == kSHErrNoTime) continue;  // kept back by the present or hand-off procedure
    // With no further sample a pending piece stays where it is, and a later call can go on joining
    // to it.
    if (r != 0 || sample == nullptr) break;
    if (sample->flags & kSampleDescriptionChanged) {
      // The pending data is in the old format, and Trim reads the format fields that the set-up is
      // about to replace.
      FlushPending(s);
      SetUpDecoding(s, sample);
    }
    if (sample->flags & kSampleTimingChanged) {
      // The pending buffer belongs to the old trim window, so it must be trimmed and queued before
      // the window changes.
      FlushPending(s);
      if (const SampleTiming* t = sample->timing) {
        s->trimTiming = *t;
        // The window is turned into stream-scale units because Trim compares it with buffer
        // starts. With scales 600 and 44100 a start of 1200 becomes 88200.
        s->trimStart = SHUtil_Convert(t->start, s->presentationScale, s->streamScale);
        s->trimEnd = SHUtil_Convert(t->end, s->presentationScale, s->streamScale);
      }
    }
    if (s->pending) {
      // Joining needs the same rate and no real gap. With the pending end at 1000 and a contiguity
      // of 10, a sample due at 1010 is joined and one due at 1011 is not. A sample that is due
      // early also counts as contiguous. Direct samples are never joined, as their buffers own no
      // data area.
      const int64_t due = DueTime(s, sample);
      if (SHUtil_SubtractTimes(due, s->th.contiguity) > End(s->pending) || SampleRate(s, sample) != s->pending->rate ||
          s->direct)
        FlushPending(s);
    }
    SHSoundBuffer* b = nullptr;
    const LMSErr err = s->direct ? DecodeDirect(s, sample, &b) : DecodeConverted(s, sample, s->pending, &b);
    if (err || b == nullptr) {
      // What was decoded before stays; this sample is given back.
      FlushPending(s);
      SHBaseRecycleSample(Base(s), sample, nullptr, 0);
      continue;
    }
    // b already holds a copy of the pending data, so the old buffer and its sample can go back to
    // the base.
    if (s->pending) {
      SHSound_GiveBack(s, s->pending);
      s->pending = nullptr;
    }
    // Direct buffers are queued at once. Decoded ones must reach both the smallest duration and
    // the smallest frame count, otherwise they wait as pending for more data.
    if (b->direct || (b->duration >= s->th.smallestDuration && b->frames >= s->smallestFrames)) {
      FlushBuffer(s, b);
    } else {
      s->pending = b;
    }
  }
}

// The queue is detached under the lock and emptied outside it, so the calls into the base are made
// without holding the lock.
void GiveBackQueue(SHSound* s, SHSoundQueue* q) {
  SHSoundQueue all{};
  {
    SHSoundLock lock(s);
    all = *q;
    *q = SHSoundQueue{};
  }
  while (SHSoundBuffer* b = SHSoundQ_PopFront(&all)) SHSound_GiveBack(s, b);
}

void GiveBackDone(SHSound* s) {
  SHSoundQueue done{};
  {
    SHSoundLock lock(s);
    // Each in-flight buffer goes to one of two lists according to its done flag. Those still
    // playing keep their order, and the finished ones are given back after the lock is released.
    SHSoundQueue keep{};
    while (SHSoundBuffer* b = SHSoundQ_PopFront(&s->inFlight)) SHSoundQ_PushBack(b->done ? &done : &keep, b);
    s->inFlight = keep;
  }
  while (SHSoundBuffer* b = SHSoundQ_PopFront(&done)) SHSound_GiveBack(s, b);
}

void Notify(SHSound* s, uint32_t code, uintptr_t value) {
  if (s->notify) s->notify(code, value, s->notifyRefcon);
}

// ---------------------------------------------------------------------------
// Properties of the playback description
// ---------------------------------------------------------------------------
struct AudioProperty {
  FourCC id;
  FourCC type;
  uint32_t size;
};
// Sound_GetPropertyInfo answers from these rows and Sound_GetProperty publishes them in the
// property list. The values themselves are read from the playback description.
constexpr AudioProperty kAudioProperties[] = {
    {FCC("b/pk"), FCC("ui32"), 4}, {FCC("f/pk"), FCC("ui32"), 4}, {FCC("ssiz"), FCC("ui32"), 4},
    {FCC("ccnt"), FCC("ui32"), 4}, {FCC("srat"), FCC("doub"), 8}, {FCC("rstr"), FCC("pnst"), sizeof(void*)},
    {FCC("sstr"), FCC("pnst"), sizeof(void*)}, {FCC("lstr"), FCC("pnst"), sizeof(void*)},
    {FCC("asum"), FCC("pnst"), sizeof(void*)},
};
constexpr FourCC kAudioClass = FCC("audi");

// Null means that the property is not the handler's own and the question goes to the base.
const AudioProperty* FindAudioProperty(FourCC propClass, FourCC id) {
  if (propClass != kAudioClass) return nullptr;
  for (const AudioProperty& p : kAudioProperties)
    if (p.id == id) return &p;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Selectors
// ---------------------------------------------------------------------------
ComponentResult Sound_Open(SHSound*, ComponentInstance self) {
  void* storage = nullptr;
  const LMSErr err = OpenDerivedRecord(self, kStreamHandlerType, sizeof(SHSound), &storage);
  SHSound* s = Sound(storage);
  // Without storage there is nothing to initialise. An error that comes together with storage is
  // held back until the record has been filled in.
  if (s == nullptr) return err ? err : kErrMemFull;
  s->lock = HostNewCriticalRegion();
  if (s->lock == nullptr) return kErrMemFull;
  s->soundVersion = HostCall_25000b();
  s->rateFactor = kFixed1;
  s->volLeft = s->volRight = s->overallLeft = s->overallRight = kUnityVolume;
  // Decoded pieces below this many frames are kept pending in FillStep.
  s->smallestFrames = 2048;
  // Returned only now, so that a record delivered along with an error already has its lock and
  // defaults when Sound_Close gets it.
  if (err) return err;
  const ComponentResult r = SHBaseSetOptions(Base(s), 0, kSHOptionScheduling);
  s->scheduling = false;
  return r;
}

// Takes things down in order of dependence: quiet the channel, write the last events, dispose of
// the channel, then return buffers, and release the lock near the end because the queue helpers
// need it. Storage may be null, or have no lock if Sound_Open stopped early, hence the repeated
// tests.
ComponentResult Sound_Close(SHSound* s) {
  if (s == nullptr) return 0;
  LMSErr result = 0;
  if (s->channel) {
    SHSound_Pause(s);
    SHSound_FlushAndQuiet(s);
  }
  if (s->lock) {
    SHSoundLock lock(s);
    s->started = false;
  }
  if (s->lock) {
    SHSound_WriteEvents(s);
    SHSound_FreeEvents(s);
  }
  if (s->channel) result = SHSound_DisposeChannel(s);
  s->paused = false;
  if (s->pending) SHSound_GiveBack(s, s->pending);
  s->pending = nullptr;
  CloseConverter(s);
  if (s->silence) LMSDisposePtr(reinterpret_cast<Ptr>(s->silence));
  s->silence = nullptr;
  if (s->inputDescription) HostFreeHandle(s->inputDescription);
  if (s->playbackDescription) HostFreeHandle(s->playbackDescription);
  s->inputDescription = s->playbackDescription = nullptr;
  if (s->lock) {
    GiveBackQueue(s, &s->decoded);
    GiveBackQueue(s, &s->inFlight);
  }
  if (s->bands) LMSDisposePtr(reinterpret_cast<Ptr>(s->bands));
  s->bands = nullptr;
  if (s->lock) HostDisposeCriticalRegion(s->lock);
  s->lock = nullptr;
  // Comes after the last use of the delegate, which was still needed to take back samples and
  // buffers. An error from disposing of the channel takes precedence over this result.
  const ComponentResult closed = CloseRecord(&s->h);
  return result ? result : closed;
}

ComponentResult Sound_Version(SHSound*) { return kSHSoundVersion; }
ComponentResult Sound_Target(SHSound* s, ComponentInstance target) { return Target_StoreAndForward(&s->h, target); }

ComponentResult Sound_Initialize(SHSound* s, const SHNotificationRecord* note, uintptr_t reserved) {
  s->volLeft = s->volRight = s->overallLeft = s->overallRight = kUnityVolume;
  {
    SHSoundLock lock(s);
    s->started = false;
  }
  // If no channel can be made, the notification procedure is not stored and the base is not
  // initialised.
  if (LMSErr err = SHSound_MakeChannel(s)) return err;
  // The command carries the address of the header inside the handler record, so it stays valid as
  // long as the record does.
  s->command = HostSndCommand{kSndScheduledSoundCmd, 0, reinterpret_cast<uintptr_t>(&s->header)};
  s->notify = note ? note->proc : nullptr;
  s->notifyRefcon = note ? note->refcon : 0;
  return ToBase(s, kSHInitializeSelect, note, reserved);
}

ComponentResult Sound_SetEnable(SHSound* s, uint8_t enable) {
  s->enabled = enable != 0;
  return 0;
}

ComponentResult Sound_GetEnable(SHSound* s, uint8_t* enable) {
  if (enable) *enable = s->enabled ? 1 : 0;
  return 0;
}

ComponentResult Sound_HasCharacteristic(SHSound* s, uint32_t c, uint8_t* answer) {
  // Three characteristics are answered with yes right here. The base decides about the others.
  if (c != FCC("clok") && c != FCC("ears") && c != FCC("rate")) return ToBase(s, kSHHasCharacteristicSelect, c, answer);
  if (answer == nullptr) return kErrParam;
  *answer = 1;
  return 0;
}

ComponentResult Sound_HasMediaCharacteristic(SHSound* s, uint32_t c, uint8_t* answer) {
  if (c != FCC("ears")) return ToBase(s, kSHHasMediaCharacteristicSelect, c, answer);
  if (answer == nullptr) return kErrParam;
  *answer = 1;
  return 0;
}

// For most keys value is a pointer to a record and 0 is refused. The equalizer accepts 0 as "no
// bands", and the clock key ignores the value. Unknown keys go to the base.
ComponentResult Sound_SetInfo(SHSound* s, uint32_t key, uintptr_t value) {
  switch (key) {
    case FCC("logi"): {
      if (value == 0) return kErrParam;
      {
        SHSoundLock lock(s);
        std::memcpy(&s->log, reinterpret_cast<const void*>(value), sizeof s->log);
      }
      if (LogRef_IsActive(&s->log)) SHSound_MakeEvents(s);
      return 0;
    }
    case kSHInfoAttachClock:
      Notify(s, kSHNotifyClockChanged, 0);
      return 0;
    case kSHInfoBassTreble: {
      if (value == 0) return kErrParam;
      const auto* bt = reinterpret_cast<const SHBassTreble*>(value);
      // The channel is touched only when a value really changes. Metering and overall volume below
      // follow the same rule.
      if (bt->bass != s->bass || bt->treble != s->treble) {
        s->bass = bt->bass;
        s->treble = bt->treble;
        SHSound_ApplyBassTreble(s);
      }
      return 0;
    }
    case kSHInfoEqualizerBands: {
      const auto* e = reinterpret_cast<const SHEqualizerBands*>(value);
      uint32_t* copy = nullptr;
      // A null record or a count of 0 or less leaves copy null, which removes the stored bands.
      if (e && e->count > 0) {
        if (e->count > kMaxEqualizerBands || e->bands == nullptr) return kErrParam;
        LMSErr err = 0;
        copy = reinterpret_cast<uint32_t*>(LMSNewPtr(uint32_t(e->count) * sizeof(uint32_t), 0, &err));
        if (copy == nullptr) return kErrMemFull;
        std::memcpy(copy, e->bands, size_t(e->count) * sizeof(uint32_t));
      }
      // The old bands are freed only after the new copy exists, so a refused or failed request
      // leaves the present setting alone.
      if (s->bands) LMSDisposePtr(reinterpret_cast<Ptr>(s->bands));
      s->bands = copy;
      s->bandCount = copy ? e->count : 0;
      // Without a channel the bands are just stored.
      if (s->channel) SHSound_ApplyEqualizer(s);
      return 0;
    }
    case kSHInfoMetering: {
      if (value == 0) return kErrParam;
      const bool on = *reinterpret_cast<const uint8_t*>(value) != 0;
      if (on != s->metering) {
        s->metering = on;
        SHSound_ApplyMetering(s);
      }
      return 0;
    }
    case kSHInfoOverallVolume: {
      if (value == 0) return kErrParam;
      const auto* v = reinterpret_cast<const SHVolumePair*>(value);
      if (v->left != s->overallLeft || v->right != s->overallRight) {
        s->overallLeft = v->left;
        s->overallRight = v->right;
        SHSound_ApplyVolume(s);
      }
      return 0;
    }
    default:
      return ToBase(s, kSHSetInfoSelect, key, value);
  }
}

ComponentResult Sound_GetInfo(SHSound* s, uint32_t key, void* value) {
  switch (key) {
    case kSHInfoLevelMeter: {
      if (value == nullptr) return kErrParam;
      HostLevelMeterInfo m{};
      // A failed reading is reported as zero levels and not as an error. The same zeros come back
      // when there is no channel.
      if (s->channel && HostGetSoundChannelInfo(s->channel, FCC("lmac"), &m) != kErrNone) m = HostLevelMeterInfo{};
      std::memcpy(value, &m, sizeof m);
      return 0;
    }
    case kSHInfoEqualizerBands: {
      if (value == nullptr) return kErrParam;
      auto* e = static_cast<SHEqualizerBands*>(value);
      uint8_t on = 0;
      HostSoundEqualizerBands bands{};
      if (s->channel && HostGetSoundChannelInfo(s->channel, FCC("eqlo"), &on) == kErrNone && on &&
          HostGetSoundChannelInfo(s->channel, FCC("eqsb"), &bands) == kErrNone) {
        // On entry count is the caller's room, on return the number of bands written. Room for 4
        // when the channel has 8 is an error. With no channel, or the equalizer off, the count
        // returned is 0.
        if (e->count < bands.count) return kErrParam;
        if (bands.count > 0) {
          if (e->bands == nullptr) return kErrParam;
          std::memcpy(e->bands, bands.bands, size_t(bands.count) * sizeof(uint32_t));
        }
        e->count = int16_t(bands.count);
        return 0;
      }
      e->count = 0;
      return 0;
    }
    case kSHInfoEqualizerLevels: {
      if (value == nullptr) return kErrParam;
      if (s->channel == nullptr) {
        *static_cast<uint8_t*>(value) = 0;
        return -211;
      }
      return HostGetSoundChannelInfo(s->channel, FCC("eqlv"), value);
    }
    case kSHInfoUnderruns: {
      if (value == nullptr) return kErrParam;
      // Copied under the lock so that the record is not read halfway through a change made by
      // another holder.
      SHSoundLock lock(s);
      std::memcpy(value, &s->underruns, sizeof s->underruns);
      return 0;
    }
    case kSHInfoSampleDescription:
      if (value == nullptr) return kErrParam;
      if (s->playbackDescription == nullptr) return kSHErrNothingQueued;
      return CloneHandle(s->playbackDescription, static_cast<Handle*>(value));
    case kSHInfoSoundCounters: {
      if (value == nullptr) return kErrParam;
      SHSoundCounters c{};
      // One lock covers all the counters, so the queue lengths, the duration and the state flags
      // belong to the same moment.
      SHSoundLock lock(s);
      c.decoded = s->decoded.count;
      c.inFlight = s->inFlight.count;
      c.decodedDuration = s->decoded.head ? End(s->decoded.tail) - s->decoded.head->start : 0;
      c.scheduledEnd = s->scheduledEnd.value;
      c.scheduledRemainder = s->scheduledEnd.remainder;
      c.scheduledDenominator = s->scheduledEnd.denominator;
      c.underruns = s->underruns;
      c.scheduling = s->scheduling;
      c.started = s->started;
      c.paused = s->paused;
      c.direct = s->direct;
      c.smallestFrames = s->smallestFrames;
      c.decodeOutputSize = s->decodeOutputSize;
      for (const SHSoundEvent* e = s->pendingHead; e; e = e->next) ++c.eventsPending;
      std::memcpy(value, &c, sizeof c);
      return 0;
    }
    default:
      return ToBase(s, kSHGetInfoSelect, key, value);
  }
}

ComponentResult Sound_SetNotificationProc(SHSound* s, const SHNotificationRecord* note) {
  // Kept for the handler's own Notify. The base gets the same record for its notifications.
  s->notify = note ? note->proc : nullptr;
  s->notifyRefcon = note ? note->refcon : 0;
  return ToBase(s, kSHSetNotificationProcSelect, note);
}

ComponentResult Sound_SetTimeInfo(SHSound* s, const SHTimeInfo* info) {
  if (info == nullptr) return kErrParam;
  {
    SHSoundLock lock(s);
    s->timeBase = info->timeBase;
    s->presentationScale = info->presentationScale;
    s->streamScale = info->streamScale;
    // The thresholds are measured in stream-scale units and must be computed again with each new
    // scale. They change under the same lock as the scale, so other lock holders see a matching
    // pair.
    s->th = SHSound_Thresholds(info->streamScale);
  }
  return ToBase(s, kSHSetTimeInfoSelect, info);
}

ComponentResult Sound_GetClock(SHSound* s, HostClock* out) {
  if (out == nullptr) return kErrParam;
  if (s->channel == nullptr) return kSHErrNoTime;
  *out = s->clock;
  s->clockHandedOut = true;
  return 0;
}

ComponentResult Sound_SetRate(SHSound* s, Fixed rate) {
  s->rate = rate;
  // Rate 0 clears started before pausing. A non-zero rate starts nothing here: Sound_HandlerIdle
  // sets started once the handler is also playing and enabled.
  if (rate == 0) {
    {
      SHSoundLock lock(s);
      s->started = false;
    }
    SHSound_Pause(s);
  }
  return ToBase(s, kSHSetRateSelect, rate);
}

ComponentResult Sound_SetPlayMode(SHSound* s, uint32_t mode, const SHPlayModeRecord* record) {
  // Any mode other than playing counts as stopped, and clears started before the channel is
  // paused.
  s->playing = mode == kSHPlayPlaying;
  if (!s->playing) {
    {
      SHSoundLock lock(s);
      s->started = false;
    }
    SHSound_Pause(s);
  } else {
    SHSound_Resume(s);
  }
  return ToBase(s, kSHSetPlayModeSelect, mode, record);
}

// Silences the channel first, then drops everything decoded but not played, and flushes the base
// last, when the samples held here have gone back to it.
ComponentResult Sound_Flush(SHSound* s, uint32_t flags) {
  SHSound_FlushAndQuiet(s);
  // The converter may still hold output of earlier samples. For a converted format the next
  // Sound_SampleArrived finds no converter and sets one up.
  CloseConverter(s);
  {
    SHSoundLock lock(s);
    s->scheduling = false;
  }
  if (s->pending) SHSound_GiveBack(s, s->pending);
  s->pending = nullptr;
  GiveBackQueue(s, &s->decoded);
  GiveBackQueue(s, &s->inFlight);
  return ToBase(s, kSHFlushSelect, flags);
}

ComponentResult Sound_GetCurrentTime(SHSound* s, SHCurrentTime* out) {
  if (out == nullptr) return kErrParam;
  // Flags of 0 tell the caller that out->time has not been filled in.
  if (s->timeBase == nullptr || s->rate == 0) {
    out->flags = 0;
    return 0;
  }
  int64_t now = 0;
  SHUtil_GetTimeBaseTime(s->timeBase, s->presentationScale, &now);
  const int64_t queued = SHUtil_Convert(QueuedDuration(s), s->streamScale, s->presentationScale);
  // The time up to which sound is already decoded, in the presentation scale. With now at 1200 in
  // scale 600 and one second queued, 44100 in scale 44100, the answer is 1200 + 600 = 1800.
  out->time = SHUtil_AddTimes(now, queued);
  out->flags = 0x80000000u;
  return 0;
}

ComponentResult Sound_GetName(SHSound* s, unsigned char* name, uint32_t, int32_t* number) {
  const Component comp = HostComponentOfInstance(s->h.self);
  if (name) HostGetComponentString(comp, kSHSoundStringList, 1, name);
  if (number) {
    // Zeroed, so a string that cannot be fetched has length 0. The text is a Pascal string: the
    // length is in byte 0 and the digits start at byte 1.
    unsigned char text[256] = {0};
    HostGetComponentString(comp, kSHSoundStringList, 2, text);
    bool valid = false;
    *number = ParseDecimal(reinterpret_cast<const char*>(text + 1), text[0], 0, &valid);
  }
  return 0;
}

ComponentResult Sound_SetPlaybackRate(SHSound* s, Fixed rate) {
  // Affects samples decoded from now on, since existing buffers keep their rate. The changed
  // SampleRate also makes FillStep flush a pending piece instead of joining to it.
  s->rateFactor = rate > 0 ? rate : kFixed1;
  return 0;
}

ComponentResult Sound_SetOutputDevice(SHSound* s, int32_t device) {
  // Choosing the present device again returns early, so the channel is not rebuilt for nothing.
  if (device == s->outputDevice) return 0;
  s->outputDevice = device;
  return SHSound_MakeChannel(s);
}

ComponentResult Sound_SetVolumes(SHSound* s, int16_t left, int16_t right) {
  if (left == s->volLeft && right == s->volRight) return 0;
  s->volLeft = left;
  s->volRight = right;
  SHSound_ApplyVolume(s);
  return 0;
}

ComponentResult Sound_GetVolumes(SHSound* s, int16_t* left, int16_t* right) {
  if (left) *left = s->volLeft;
  if (right) *right = s->volRight;
  return 0;
}

ComponentResult Sound_SampleArrived(SHSound* s, SHSample* sample, void** out, uintptr_t) {
  if (out) *out = nullptr;
  if (sample == nullptr) return kErrParam;
  const SampleTiming* timing = sample->timing;
  // A mediaEnd of 0 means no limit. With 9000, a sample at 9000 is accepted and one at 9001 is
  // reported as after the end.
  if (timing && timing->mediaEnd != 0 && sample->mediaTime > timing->mediaEnd) return kSHSampleAfterEnd;
  // Decoding is set up for the first sample, and again whenever a converted format has lost its
  // converter, as after Sound_Flush or a failed set-up.
  if (s->inputDescription == nullptr || (!s->direct && s->converter == nullptr)) return SetUpDecoding(s, sample);
  return 0;
}

ComponentResult Sound_HandlerIdle(SHSound* s, const int64_t*, uint32_t, uint32_t* out) {
  // Runs before the lock is taken: it calls into the base and takes the lock itself for short
  // stretches. Decoding first also lets the schedule step below see the new buffers.
  FillStep(s);
  {
    SHSoundLock lock(s);
    // The one place in this part of the handler where started becomes true. It needs playing,
    // enabled and a non-zero rate together, so the setters can arrive in any order.
    if (!s->started && s->playing && s->enabled && s->rate != 0) s->started = true;
    if (!s->scheduling) SHSound_IdleSchedule(s);
  }
  // Buffers that have finished playing go back to the base here, outside the lock.
  GiveBackDone(s);
  if (LogRef_IsActive(&s->log)) SHSound_WriteEvents(s);
  if (out) *out = 0;
  return 0;
}

ComponentResult Sound_GetPropertyInfo(SHSound* s, FourCC propClass, FourCC id, uint32_t* type, uint32_t* size,
                                      uint32_t* flags) {
  const AudioProperty* p = FindAudioProperty(propClass, id);
  if (p == nullptr)
    return CallComponentSelector(Base(s), kComponentGetPropertyInfoSelect, propClass, id, type, size, flags);
  if (type) *type = p->type;
  if (size) *size = p->size;
  if (flags) *flags = kPropertyReadable;
  return 0;
}

ComponentResult Sound_GetProperty(SHSound* s, FourCC propClass, FourCC id, uint32_t bufferSize, void* buffer,
                                  uint32_t* actualSize) {
  uint32_t size = 0, flags = 0;
  // For a property of the base these figures come from the base, so the size and readability
  // checks below cover both kinds.
  if (ComponentResult err = Sound_GetPropertyInfo(s, propClass, id, nullptr, &size, &flags)) return err;
  if (bufferSize < size) return kErrPropertyBufferTooSmall;
  if (!(flags & kPropertyReadable) || buffer == nullptr) return kErrParam;
  // The property list is the base's own list merged with this handler's entries. What is written
  // to the buffer is the reference to that list, not its contents.
  if (propClass == FCC("pnfo") && id == FCC("list")) {
    PropertyInfoEntry entries[std::size(kAudioProperties)];
    for (size_t i = 0; i < std::size(kAudioProperties); ++i)
      entries[i] = {kAudioClass, kAudioProperties[i].id, kAudioProperties[i].type, kAudioProperties[i].size,
                    kPropertyReadable};
    PNDataRef list = nullptr;
    if (LMSErr err = MergePropertyInfoList(Base(s), entries, uint32_t(std::size(entries)), &list)) return err;
    std::memcpy(buffer, &list, sizeof list);
    if (actualSize) *actualSize = size;
    return 0;
  }
  if (FindAudioProperty(propClass, id) == nullptr)
    return CallComponentSelector(Base(s), kComponentGetPropertySelect, propClass, id, bufferSize, buffer, actualSize);
  // The handler's own properties are read from the playback description, so they have no value
  // until one exists.
  if (s->playbackDescription == nullptr) return kErrMemFull;
  uint32_t used = 0;
  const LMSErr err = HostSoundDescriptionGetProperty(reinterpret_cast<HostSoundDescriptionHandle>(s->playbackDescription),
                                                     propClass, id, bufferSize, buffer, &used);
  if (!err && actualSize) *actualSize = used;
  return err;
}

// One row ties a selector to its routine. Both output-device selectors lead to the same one.
constexpr auto kSoundRows = [] {
  return std::array{
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(Sound_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(Sound_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(Sound_Target, 0x3F0)},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Sound_Version, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Sound_Close, 0xF0)},
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Sound_Open, 0x3F0)},
      SelectorRow{kSHInitializeSelect, LMS_ROUTINE(Sound_Initialize, 0xFF0)},
      SelectorRow{kSHSetEnableSelect, LMS_ROUTINE(Sound_SetEnable, 0x1F0)},
      SelectorRow{kSHGetEnableSelect, LMS_ROUTINE(Sound_GetEnable, 0x3F0)},
      SelectorRow{kSHHasCharacteristicSelect, LMS_ROUTINE(Sound_HasCharacteristic, 0xFF0)},
      SelectorRow{kSHSetInfoSelect, LMS_ROUTINE(Sound_SetInfo, 0xFF0)},
      SelectorRow{kSHGetInfoSelect, LMS_ROUTINE(Sound_GetInfo, 0xFF0)},
      SelectorRow{kSHSetNotificationProcSelect, LMS_ROUTINE(Sound_SetNotificationProc, 0x3F0)},
      SelectorRow{kSHHasMediaCharacteristicSelect, LMS_ROUTINE(Sound_HasMediaCharacteristic, 0xFF0)},
      SelectorRow{kSHSetTimeInfoSelect, LMS_ROUTINE(Sound_SetTimeInfo, 0x3F0)},
      SelectorRow{kSHGetClockSelect, LMS_ROUTINE(Sound_GetClock, 0x3F0)},
      SelectorRow{kSHSetRateSelect, LMS_ROUTINE(Sound_SetRate, 0x3F0)},
      SelectorRow{kSHSetPlayModeSelect, LMS_ROUTINE(Sound_SetPlayMode, 0xFF0)},
      SelectorRow{kSHFlushSelect, LMS_ROUTINE(Sound_Flush, 0x3F0)},
      SelectorRow{kSHGetCurrentTimeSelect, LMS_ROUTINE(Sound_GetCurrentTime, 0x3F0)},
      SelectorRow{kSHGetNameSelect, LMS_ROUTINE(Sound_GetName, 0x3FF0)},
      SelectorRow{kSHSetPlaybackRateSelect, LMS_ROUTINE(Sound_SetPlaybackRate, 0x3F0)},
      SelectorRow{kSHSetOutputDeviceSelect, LMS_ROUTINE(Sound_SetOutputDevice, 0x3F0)},
      SelectorRow{kSHSetOutputDevice2Select, LMS_ROUTINE(Sound_SetOutputDevice, 0x3F0)},
      SelectorRow{kSHSetVolumesSelect, LMS_ROUTINE(Sound_SetVolumes, 0xAF0)},
      SelectorRow{kSHGetVolumesSelect, LMS_ROUTINE(Sound_GetVolumes, 0xFF0)},
      SelectorRow{kSHSampleArrivedSelect, LMS_ROUTINE(Sound_SampleArrived, 0x3FF0)},
      SelectorRow{kSHHandlerIdleSelect, LMS_ROUTINE(Sound_HandlerIdle, 0x3FF0)},
  };
};
constexpr auto kSoundTable = MakeSelectorTable<13>(kSoundRows);

}  // namespace

// ---------------------------------------------------------------------------
// Shared with sound_playback.cpp
// ---------------------------------------------------------------------------
void SHSoundQ_PushBack(SHSoundQueue* q, SHSoundBuffer* b) {
  // Clears the link, so a caller walking a list must read next beforehand. None of the three queue
  // functions locks, so for the shared queues the caller holds the lock.
  b->next = nullptr;
  if (q->tail) {
    q->tail->next = b;
  } else {
    q->head = b;
  }
  q->tail = b;
  ++q->count;
}

SHSoundBuffer* SHSoundQ_PopFront(SHSoundQueue* q) {
  SHSoundBuffer* b = q->head;
  if (b == nullptr) return nullptr;
  q->head = b->next;
  // When the last buffer leaves, the tail is cleared too, otherwise the next push would link
  // behind a buffer no longer in the queue.
  if (q->head == nullptr) q->tail = nullptr;
  b->next = nullptr;
  --q->count;
  return b;
}

SHSoundBuffer* SHSoundQ_PopBack(SHSoundQueue* q) {
  SHSoundBuffer* b = q->tail;
  if (b == nullptr) return nullptr;
  SHSoundBuffer* prev = nullptr;
  // The list has no backward links, so the new tail is found by walking from the head. The cost
  // grows with the queue length.
  for (SHSoundBuffer* p = q->head; p != b; p = p->next) prev = p;
  (prev ? prev->next : q->head) = nullptr;
  q->tail = prev;
  --q->count;
  return b;
}

// Time-base time in stream-scale units, directly comparable with the start times of buffers.
int64_t SHSound_Now(const SHSound* s) {
  int64_t now = 0;
  SHUtil_GetTimeBaseTime(s->timeBase, s->streamScale, &now);
  return now;
}

void SHSound_GiveBack(SHSound* s, SHSoundBuffer* b) {
  // The silence buffer belongs to the handler and is freed in Sound_Close, so it must not be
  // handed to the base.
  if (b == nullptr || b == s->silence) return;
  if (b->sample) {
    // The buffer goes back together with its sample in one call. For a direct buffer this matters,
    // because its data lies in the sample.
    SHBaseRecycleSample(Base(s), b->sample, b, 0);
  } else {
    DisposeSoundBuffer(s, b);
  }
}

// The exported entry point, with C linkage and default visibility so that it can be found by its
// plain name.
extern "C" __attribute__((visibility("default"))) ComponentResult SHSound_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage) {
  return ComponentDispatch(kSoundTable.view(), ComponentKind::Derived, p, storage);
}
