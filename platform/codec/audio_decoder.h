// Sound decoding over libavcodec and libswresample: the bytes of one
// sample are split into the decoder's packets by the format's rule,
// decoded, and converted to the requested PCM form (16-bit 'sowt' or
// 'twos', or 8-bit unsigned 'raw ') at the requested rate and channel
// count, whatever the decoder gives (a decoder that doubles the rate or
// adds a channel is resampled and remixed). Decoder state is kept from
// one sample to the next; what does not fit the caller's buffer waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/codec/codec_formats.h"
#include "platform/host/host_types.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace lmscodec {

struct SoundForm {
  FourCC format = 0;
  int channels = 0;
  int sampleSize = 0;  // bits
  int rate = 0;        // whole hertz
};

// Bounds on what a description may ask for, and on what is kept.
constexpr int kMaxSoundChannels = 8;
constexpr int kMaxSoundRate = 384000;
constexpr size_t kMaxSoundInputBytes = size_t(16) << 20;
constexpr size_t kMaxPendingSoundBytes = size_t(16) << 20;
constexpr int kMaxPacketsPerInput = 65536;

// 0 when the channels, sample size and rate are usable for that role
// (input: any format with a decoder; output: a PCM form the host plays).
LMSErr CheckSoundForm(const SoundForm& form, bool output);

// Converts decoded sound (any libavcodec sample form) into an output PCM
// form, keeping the resampler's state from one call to the next.
class SoundResampler {
 public:
  SoundResampler() = default;
  ~SoundResampler();
  SoundResampler(const SoundResampler&) = delete;
  SoundResampler& operator=(const SoundResampler&) = delete;
  void SetOutput(const SoundForm& out) { out_ = out; }
  // Appends at most limit frames (-1: all) from index skip on of the
  // decoded frame to *out.
  LMSErr Append(const AVFrame* frame, int skip, int limit, std::vector<uint8_t>* out);
  // Appends interleaved PCM of form in (a playable PCM form).
  LMSErr AppendPcm(const SoundForm& in, const uint8_t* data, int frames, std::vector<uint8_t>* out);
  void Reset();

 private:
  LMSErr Configure(int inFormat, int inChannels, int inRate);
  LMSErr Convert(const uint8_t* const* planes, int frames, std::vector<uint8_t>* out);
  SwrContext* swr_ = nullptr;
  int inFormat_ = -1, inChannels_ = 0, inRate_ = 0;
  SoundForm out_;
  SoundForm configuredOut_;
};

class AudioDecoder {
 public:
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Checks the forms; the decoder opens at Begin. kErrSoundFormat for a
  // format without a decoder or an unusable form.
  static LMSErr Create(const SoundForm& in, const SoundForm& out, std::unique_ptr<AudioDecoder>* result);

  // Packet geometry given by the caller (a description's version-1
  // fields); 0 keeps the format's own.
  void SetGeometry(uint16_t samplesPerPacket, uint16_t bytesPerPacket, uint16_t bytesPerFrame);
  // Configuration the decoder may need ('wave' or 'flap' contents).
  LMSErr AddConfig(FourCC selector, const uint8_t* data, size_t size);
  LMSErr Begin();

  // Decodes one stretch of input; a frame-size list (count entries) that
  // fits the bytes splits them into packets. Errors: kErrCodecBadData
  // (nothing of the stretch could be decoded), kErrParam.
  LMSErr Decode(const uint8_t* data, size_t size, const int32_t* frameSizes, int count);

  // Moves up to maxBytes of decoded output (whole frames) to out.
  size_t Take(uint8_t* out, size_t maxBytes);
  size_t PendingBytes() const { return pending_.size() - head_; }
  int OutputFrameBytes() const { return out_.channels * (out_.sampleSize / 8); }
  // A buffer size that holds the output of inputBytes of input.
  int64_t OutputBytesFor(int64_t inputBytes) const;
  const AudioFormat& format() const { return *format_; }
  // Drops pending output and the decoder's and resampler's state.
  void Reset();

 private:
  AudioDecoder() = default;
  LMSErr DecodePacket(const uint8_t* data, size_t size);
  LMSErr DecodeDviBlock(const uint8_t* data, size_t size);
  LMSErr Receive(int skipFirst, int limit);
  size_t PacketBytes() const;
  void AppendOutput();

  const AudioFormat* format_ = nullptr;
  SoundForm in_, out_;
  uint16_t samplesPerPacket_ = 0, bytesPerPacket_ = 0, bytesPerFrame_ = 0;
  std::vector<uint8_t> config_;
  AVCodecContext* ctx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> input_;
  SoundResampler resampler_;
  std::vector<uint8_t> pending_;
  size_t head_ = 0;
  bool begun_ = false;
};

}  // namespace lmscodec
