/*
 * Decodes compressed sound to 8-bit or 16-bit PCM in a chosen rate and channel count, with
 * libavcodec for most formats and the host's own routine for DVI4. Create checks both forms;
 * geometry and config must be given before the first Decode, since Begin then opens the codec with
 * them. Decode cuts its input into packets by the format's packet kind, and each packet's samples
 * pass through SoundResampler onto the end of pending_. Take hands them out from head_, the offset
 * of the first byte not yet taken. Reset drops the sound in flight but keeps the codec open.
 */
#include "platform/codec/audio_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/codec/atom_reader.h"
#include "platform/codec/codec_log.h"
#include "platform/host/dvi4_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace lmscodec {

namespace {

constexpr size_t kMaxConfig = size_t(1) << 20;
constexpr FourCC kEsds = Code("esds");

// Bytes of a stored AMR frame (its first byte included) by frame type;
// 0 for the reserved types.
constexpr uint8_t kAmrFrameBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 6, 6, 6, 0, 0, 0, 1};

bool IsOutputPcm(const SoundForm& f) { return IsPlayablePcm(f.format, f.sampleSize); }

AVSampleFormat OutputSampleFormat(const SoundForm& f) { return f.sampleSize == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16; }

// Used both ways: big-endian input is swapped before conversion and converted output afterwards,
// as libswresample works in the machine's own order. An odd last byte stays as it is.
void SwapBytes16(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

}  // namespace

LMSErr CheckSoundForm(const SoundForm& form, bool output) {
  if (form.channels < 1 || form.channels > kMaxSoundChannels) return kErrSoundFormat;
  if (form.rate < 1 || form.rate > kMaxSoundRate) return kErrSoundFormat;
  // Output must be plain playable PCM; input may be whatever the format table lists, with one
  // channel where the entry is mono only.
  if (output) return IsOutputPcm(form) ? LMSErr(kErrNone) : LMSErr(kErrSoundFormat);
  const AudioFormat* f = FindAudioFormat(form.format, form.sampleSize);
  if (f == nullptr) return kErrSoundFormat;
  if (f->monoOnly && form.channels != 1) return kErrSoundFormat;
  return kErrNone;
}

// ---- resampling ---------------------------------------------------------------

SoundResampler::~SoundResampler() { swr_free(&swr_); }

// Freeing the context also discards the samples the resampler holds back, so sound from before a
// jump doesn't run into what follows. The next Configure sees a null swr_ and builds anew.
void SoundResampler::Reset() {
  swr_free(&swr_);
  inFormat_ = -1;
}

LMSErr SoundResampler::Configure(int inFormat, int inChannels, int inRate) {
  // An unchanged setup must keep its context: rebuilding it for each frame would lose the held
  // samples and break the sound at frame borders.
  if (swr_ != nullptr && inFormat == inFormat_ && inChannels == inChannels_ && inRate == inRate_ &&
      configuredOut_.channels == out_.channels && configuredOut_.rate == out_.rate &&
      configuredOut_.sampleSize == out_.sampleSize)
    return kErrNone;
  swr_free(&swr_);
  // 64 is also the size of the plane array in Append.
  if (inChannels < 1 || inChannels > 64 || inRate < 1 || inRate > kMaxSoundRate) return kErrCodecBadData;
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, inChannels);
  av_channel_layout_default(&outLayout, out_.channels);
  const int rc = swr_alloc_set_opts2(&swr_, &outLayout, OutputSampleFormat(out_), out_.rate, &inLayout,
                                     AVSampleFormat(inFormat), inRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || swr_init(swr_) < 0) {
    // Leaves swr_ null, so a context that failed to start can't be taken for a usable one by the
    // next call.
    swr_free(&swr_);
    return kErrCodecBadData;
  }
  inFormat_ = inFormat;
  inChannels_ = inChannels;
  inRate_ = inRate;
  configuredOut_ = out_;
  return kErrNone;
}

LMSErr SoundResampler::Convert(const uint8_t* const* planes, int frames, std::vector<uint8_t>* out) {
  const int frameBytes = out_.channels * (out_.sampleSize / 8);
  // An upper bound that counts samples still held inside the resampler. The buffer grows by it and
  // then shrinks to what was made: at 4 bytes a frame, a capacity of 1100 with 1024 made grows by
  // 4400 bytes and keeps 4096.
  const int capacity = swr_get_out_samples(swr_, frames);
  if (capacity < 0) return kErrCodecBadData;
  if (capacity == 0) return kErrNone;
  const size_t at = out->size();
  if (at + size_t(capacity) * frameBytes > kMaxPendingSoundBytes) return kErrCodecBadData;
  out->resize(at + size_t(capacity) * frameBytes);
  uint8_t* dst = out->data() + at;
  const int made = swr_convert(swr_, &dst, capacity, const_cast<const uint8_t**>(planes), frames);
  if (made < 0) {
    // Takes back the growth, so earlier pending sound stays intact and no unwritten bytes follow
    // it.
    out->resize(at);
    return kErrCodecBadData;
  }
  out->resize(at + size_t(made) * frameBytes);
  // Starts at the old end, because the bytes before it were swapped when they were added.
  if (out_.format == Code("twos")) SwapBytes16(out->data() + at, size_t(made) * frameBytes);
  return kErrNone;
}

LMSErr SoundResampler::Append(const AVFrame* frame, int skip, int limit, std::vector<uint8_t>* out) {
  if (frame == nullptr || frame->nb_samples <= skip) return kErrNone;
  // skip comes off the front first, then a limit of 0 or more caps the rest: 1024 samples with
  // skip 100 and limit 500 give samples 100 to 599.
  int frames = frame->nb_samples - skip;
  if (limit >= 0) frames = std::min(frames, limit);
  const int channels = frame->ch_layout.nb_channels;
  LMSErr err = Configure(frame->format, channels, frame->sample_rate);
  if (err != kErrNone) return err;
  const AVSampleFormat f = AVSampleFormat(frame->format);
  const int bytes = av_get_bytes_per_sample(f);
  const bool planar = av_sample_fmt_is_planar(f) != 0;
  const uint8_t* planes[64] = {};
  const int count = planar ? channels : 1;
  if (count > 64) return kErrCodecBadData;
  // Planar sound has one plane a channel, interleaved sound one for all, so its offset counts
  // every channel. Skipping 100 samples of 16-bit stereo moves 200 bytes in each plane, or 400 in
  // the single one.
  for (int i = 0; i < count; ++i)
    planes[i] = frame->extended_data[i] + size_t(skip) * bytes * (planar ? 1 : channels);
  return Convert(planes, frames, out);
}

LMSErr SoundResampler::AppendPcm(const SoundForm& in, const uint8_t* data, int frames, std::vector<uint8_t>* out) {
  if (frames <= 0) return kErrNone;
  if (!IsOutputPcm(in) || data == nullptr) return kErrSoundFormat;
  const size_t bytes = size_t(frames) * in.channels * (in.sampleSize / 8);
  if (in.channels == out_.channels && in.rate == out_.rate && in.sampleSize == out_.sampleSize) {
    // The same form: copied as it is, with the byte order of the output.
    const size_t at = out->size();
    if (at + bytes > kMaxPendingSoundBytes) return kErrCodecBadData;
    out->insert(out->end(), data, data + bytes);
    // Only 16-bit samples have a byte order, so 8-bit sound is never swapped.
    if (in.sampleSize == 16 && in.format != out_.format) SwapBytes16(out->data() + at, bytes);
    return kErrNone;
  }
  const AVSampleFormat f = in.sampleSize == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
  LMSErr err = Configure(f, in.channels, in.rate);
  if (err != kErrNone) return err;
  // The caller's bytes are const, so big-endian input is swapped in a copy, which has to live
  // until Convert returns.
  std::vector<uint8_t> swapped;
  const uint8_t* src = data;
  if (in.format == Code("twos")) {
    swapped.assign(data, data + bytes);
    SwapBytes16(swapped.data(), bytes);
    src = swapped.data();
  }
  const uint8_t* planes[1] = {src};
  return Convert(planes, frames, out);
}

// ---- decoding -----------------------------------------------------------------

AudioDecoder::~AudioDecoder() {
  // These calls accept null, so a decoder that never began, or failed partway through Begin, can
  // be destroyed as well.
  av_parser_close(parser_);
  avcodec_free_context(&ctx_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

LMSErr AudioDecoder::Create(const SoundForm& in, const SoundForm& out, std::unique_ptr<AudioDecoder>* result) {
  QuietCodecLogs();
  // Cleared first, so a failure leaves the caller with no decoder rather than an old one.
  result->reset();
  LMSErr err = CheckSoundForm(in, false);
  if (err == kErrNone) err = CheckSoundForm(out, true);
  if (err != kErrNone) return err;
  std::unique_ptr<AudioDecoder> d(new AudioDecoder);
  d->format_ = FindAudioFormat(in.format, in.sampleSize);
  d->in_ = in;
  d->out_ = out;
  d->resampler_.SetOutput(out);
  *result = std::move(d);
  return kErrNone;
}

void AudioDecoder::SetGeometry(uint16_t samplesPerPacket, uint16_t bytesPerPacket, uint16_t bytesPerFrame) {
  samplesPerPacket_ = samplesPerPacket;
  bytesPerPacket_ = bytesPerPacket;
  bytesPerFrame_ = bytesPerFrame;
}

LMSErr AudioDecoder::AddConfig(FourCC, const uint8_t* data, size_t size) {
  if (data == nullptr && size > 0) return kErrParam;
  // Compared by subtraction so that a huge size can't overflow a sum. The pieces are joined in
  // call order and the type argument is not used.
  if (size > kMaxConfig - config_.size()) return kErrCodecBadData;
  config_.insert(config_.end(), data, data + size);
  return kErrNone;
}

size_t AudioDecoder::PacketBytes() const {
  // bytesPerFrame_ already covers all channels, while the other two sizes are for one channel and
  // get multiplied: 34 bytes a packet makes 68 for stereo. A geometry value of 0 means not given.
  if (bytesPerFrame_ != 0) return bytesPerFrame_;
  if (bytesPerPacket_ != 0) return size_t(bytesPerPacket_) * in_.channels;
  return size_t(format_->bytesPerPacket) * in_.channels;
}

LMSErr AudioDecoder::Begin() {
  if (begun_) return kErrNone;
  if (format_->packets == Packets::kDviBlock) {
    begun_ = true;  // decoded by the host's own routine
    return kErrNone;
  }
  const AVCodec* codec = avcodec_find_decoder(AVCodecID(format_->codecId));
  if (codec == nullptr) return kErrSoundFormat;
  ctx_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (ctx_ == nullptr || packet_ == nullptr || frame_ == nullptr) return kErrMemFull;
  // Frame threading would hold finished frames back for later packets; one thread avoids that
  // delay.
  ctx_->thread_count = 1;
  av_channel_layout_default(&ctx_->ch_layout, in_.channels);
  ctx_->sample_rate = in_.rate;
  ctx_->bits_per_coded_sample = in_.sampleSize;
  if (format_->packets == Packets::kFixed) ctx_->block_align = int(std::min<size_t>(PacketBytes(), 65535));

  const uint8_t* config = nullptr;
  size_t configSize = 0;
  if (format_->config == Config::kEsdsInWave) {
    DecoderConfig dc;
    auto esds = FindAtomInWave(config_.data(), config_.size(), kEsds);
    if (!esds || !ReadEsds(esds->data, esds->size, &dc) || dc.specificInfoSize == 0) return kErrSoundFormat;
    config = dc.specificInfo;
    configSize = dc.specificInfoSize;
  } else if (format_->config == Config::kWaveContents) {
    if (config_.empty()) return kErrSoundFormat;
    config = config_.data();
    configSize = config_.size();
  }
  if (configSize > 0) {
    // libavcodec may read past the end of extradata, hence the zeroed padding. It must come from
    // the av_ allocator because avcodec_free_context frees it.
    ctx_->extradata = static_cast<uint8_t*>(av_mallocz(configSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx_->extradata == nullptr) return kErrMemFull;
    std::memcpy(ctx_->extradata, config, configSize);
    ctx_->extradata_size = int(configSize);
  }
  if (avcodec_open2(ctx_, codec, nullptr) < 0) return kErrSoundFormat;
  if (format_->packets == Packets::kParsed) {
    parser_ = av_parser_init(format_->codecId);
    if (parser_ == nullptr) return kErrSoundFormat;
  }
  begun_ = true;
  return kErrNone;
}

void AudioDecoder::Reset() {
  if (ctx_ != nullptr && begun_) avcodec_flush_buffers(ctx_);
  if (parser_ != nullptr) {
    // A parser has no flush call, so closing and reopening it is how a half-gathered packet is
    // dropped.
    av_parser_close(parser_);
    parser_ = av_parser_init(format_->codecId);
  }
  resampler_.Reset();
  pending_.clear();
  head_ = 0;
}

void AudioDecoder::AppendOutput() {
  // Adds nothing itself but reclaims taken bytes before an append. Once more than 64 KiB and over
  // half of the buffer is taken, the rest moves down: head_ 70000 of 100000 moves 30000 bytes.
  // Waiting for half keeps the bytes moved fewer than those freed.
  if (head_ > 0 && head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  } else if (head_ > (size_t(1) << 16) && head_ * 2 > pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
}

LMSErr AudioDecoder::Receive(int skipFirst, int limit) {
  LMSErr err = kErrNone;
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    // One packet may yield no frame or several, so the loop runs until the codec wants more input.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return kErrCodecBadData;
    AppendOutput();
    const LMSErr e = resampler_.Append(frame_, skipFirst, limit, &pending_);
    // A conversion error is kept but the loop goes on, since frames left in the codec could make
    // it refuse the next packet.
    if (e != kErrNone) err = e;
    av_frame_unref(frame_);
  }
  return err;
}

// A DVI4 block (RFC 3551: the first sample's predicted value big-endian,
// the step index, a reserved byte, then two samples a byte, the earlier
// in the high nibble) through the host's own IMA ADPCM routine, the one
// DVI4 decoder of the host; its samples join the output as 16-bit PCM.
LMSErr AudioDecoder::DecodeDviBlock(const uint8_t* data, size_t size) {
  if (in_.channels != 1) return kErrSoundFormat;
  const size_t n = lumaro::DVI4SamplesInBlock(size);
  if (n == 0) return kErrCodecBadData;
  std::vector<int16_t> samples(n);
  if (lumaro::DecodeDVI4Block(data, size, samples.data(), n) != n) return kErrCodecBadData;
  std::vector<uint8_t> bytes(2 * n);
  // Written low byte first by hand, so the bytes are 'sowt' on a machine of either byte order.
  for (size_t i = 0; i < n; ++i) {
    bytes[2 * i] = uint8_t(uint16_t(samples[i]));
    bytes[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
  }
  AppendOutput();
  return resampler_.AppendPcm(SoundForm{Code("sowt"), 1, 16, in_.rate}, bytes.data(), int(n), &pending_);
}

LMSErr AudioDecoder::DecodePacket(const uint8_t* data, size_t size) {
  if (size == 0) return kErrNone;
  if (format_->packets == Packets::kDviBlock) return DecodeDviBlock(data, size);
  // The codec may read beyond the packet, so it gets a copy with zeroed padding instead of the
  // caller's bytes.
  input_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(input_.data(), data, size);
  std::memset(input_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = input_.data();
  packet_->size = int(size);
  const int rc = avcodec_send_packet(ctx_, packet_);
  // The packet holds no buffer reference, so this only clears its fields; input_ keeps the memory
  // for the next packet.
  av_packet_unref(packet_);
  if (rc < 0) {
    // Frames already finished are still collected when the packet is refused, though the call
    // reports the error.
    Receive(0, -1);
    return kErrCodecBadData;
  }
  return Receive(0, -1);
}

LMSErr AudioDecoder::Decode(const uint8_t* data, size_t size, const int32_t* frameSizes, int count) {
  if (data == nullptr && size > 0) return kErrParam;
  if (size > kMaxSoundInputBytes) return kErrCodecBadData;
  LMSErr err = Begin();
  if (err != kErrNone) return err;
  int decoded = 0, failed = 0;
  // Counts results instead of stopping, so one bad packet doesn't lose the good ones after it;
  // Decode fails only when something failed and nothing decoded.
  auto run = [&](const uint8_t* p, size_t n) {
    if (DecodePacket(p, n) == kErrNone)
      ++decoded;
    else
      ++failed;
  };

  switch (format_->packets) {
    case Packets::kParsed: {
      const uint8_t* p = data;
      size_t left = size;
      int guard = 0;
      while (left > 0 && guard++ < kMaxPacketsPerInput) {
        uint8_t* out = nullptr;
        int outSize = 0;
        // The parser may use up bytes without giving a packet, keeping a partial one for the next
        // Decode. A round that neither uses nor yields anything ends the loop below.
        const int used = av_parser_parse2(parser_, ctx_, &out, &outSize, p, int(left), AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        p += used;
        left -= size_t(used);
        if (outSize > 0) run(out, size_t(outSize));
        if (used == 0 && outSize == 0) break;
      }
      // What the parser holds waits for the next stretch: nothing failed.
      return failed > 0 && decoded == 0 ? LMSErr(kErrCodecBadData) : LMSErr(kErrNone);
    }
    case Packets::kAmr: {
      size_t at = 0;
      while (at < size && decoded + failed < kMaxPacketsPerInput) {
        // The frame type sits in bits 3 to 6 of the first byte: 0x3C gives type 7, a 32-byte
        // frame. After a reserved type or a cut frame the start of the next one is unknown, so the
        // walk stops.
        const uint8_t bytes = kAmrFrameBytes[(data[at] >> 3) & 0x0F];
        if (bytes == 0 || bytes > size - at) {
          ++failed;
          break;
        }
        run(data + at, bytes);
        at += bytes;
      }
      break;
    }
    case Packets::kFixed: {
      const size_t packet = PacketBytes();
      if (packet == 0) return kErrCodecBadData;
      for (size_t at = 0; at + packet <= size && decoded + failed < kMaxPacketsPerInput; at += packet)
        run(data + at, packet);
      // A leftover counts as one failure: 100 bytes in 34-byte packets run two and leave 32, which
      // is still a success because two decoded.
      if (size % packet != 0) ++failed;
      break;
    }
    case Packets::kDviBlock:
      run(data, size);
      break;
    case Packets::kWhole: {
      // The frame-size list splits the bytes when it fits them exactly.
      bool split = frameSizes != nullptr && count > 0 && count <= kMaxPacketsPerInput;
      size_t total = 0;
      for (int i = 0; split && i < count; ++i) {
        // total never exceeds size, so the subtraction can't wrap.
        if (frameSizes[i] <= 0 || size_t(frameSizes[i]) > size - total) split = false;
        else total += size_t(frameSizes[i]);
      }
      // For 600 bytes, sizes 200 and 400 make two packets; 200 and 300 don't add up, so all 600 go
      // in as one.
      if (split && total == size) {
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
          run(data + at, size_t(frameSizes[i]));
          at += size_t(frameSizes[i]);
        }
      } else {
        run(data, size);
      }
      break;
    }
  }
  return decoded == 0 && failed > 0 ? LMSErr(kErrCodecBadData) : LMSErr(kErrNone);
}

size_t AudioDecoder::Take(uint8_t* out, size_t maxBytes) {
  const size_t frame = size_t(OutputFrameBytes());
  size_t n = std::min(maxBytes, PendingBytes());
  // Whole frames only, so channels stay aligned between calls: room for 10 bytes at 4 a frame
  // yields 8.
  n -= n % frame;
  if (n == 0) return 0;
  std::memcpy(out, pending_.data() + head_, n);
  head_ += n;
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  }
  return n;
}

int64_t AudioDecoder::OutputBytesFor(int64_t inputBytes) const {
  if (inputBytes < 0) inputBytes = 0;
  // At least 1, as it divides below.
  const int64_t packet = std::max<int64_t>(1, int64_t(PacketBytes()));
  const int64_t perPacket = samplesPerPacket_ != 0 ? samplesPerPacket_ : format_->samplesPerPacket;
  // Variable formats may give up to twice their nominal frames (a doubled
  // rate); a margin covers the resampler's own delay.
  const int64_t nominal = format_->compressionID == -2 ? 2 * perPacket : perPacket;
  // Rounds up, so a partial packet counts as whole. For a nominal 64 samples a packet, 100 bytes
  // in 34-byte packets make 3 packets and 192 frames; from 22050 to 44100 that is 384 + 64 = 448
  // frames, or 1792 bytes in 16-bit stereo.
  const int64_t packets = (inputBytes + packet - 1) / packet;
  int64_t frames = packets * nominal;
  frames = frames * out_.rate / std::max(1, in_.rate) + 64;
  const int64_t bytes = frames * OutputFrameBytes();
  return std::min<int64_t>(bytes, int64_t(kMaxPendingSoundBytes));
}

}  // namespace lmscodec
