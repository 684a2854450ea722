/*
 * Writes 8-bit or 16-bit PCM to a WAV file. Open puts down a header with zero length; Write and
 * WriteSilence append frames, and the header is rewritten with the current sizes about once per
 * second of sound and again at Close. Without an open file, the write calls do nothing.
 */
#include "platform/codec/wav_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lmscodec {

namespace {

constexpr size_t kHeaderBytes = 44;
// Leaves room for the header, so that the RIFF size, data plus 36, still fits its 32-bit field.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

void PutLE(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool WavWriter::Open(const std::string& path, int rate, int channels, int bitsPerSample) {
  Close();
  if (rate <= 0 || channels <= 0 || (bitsPerSample != 8 && bitsPerSample != 16)) return false;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  rate_ = rate;
  channels_ = channels;
  bits_ = bitsPerSample;
  frames_ = dropped_ = framesAtHeader_ = 0;
  WriteHeader();
  return true;
}

void WavWriter::WriteHeader() {
  uint8_t h[kHeaderBytes];
  const uint32_t data = uint32_t(uint64_t(frames_) * uint64_t(frameBytes()));
  std::memcpy(h, "RIFF", 4);
  PutLE(h + 4, data + uint32_t(kHeaderBytes - 8), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLE(h + 16, 16, 4);
  PutLE(h + 20, 1, 2);  // PCM
  PutLE(h + 22, uint32_t(channels_), 2);
  PutLE(h + 24, uint32_t(rate_), 4);
  PutLE(h + 28, uint32_t(rate_ * frameBytes()), 4);
  PutLE(h + 32, uint32_t(frameBytes()), 2);
  PutLE(h + 34, uint32_t(bits_), 2);
  std::memcpy(h + 36, "data", 4);
  PutLE(h + 40, data, 4);
  // On the first call this is 0 and writing goes on right behind the header; later the position
  // returns to the end of the data.
  const long at = std::ftell(file_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, kHeaderBytes, file_);
  if (at > long(kHeaderBytes)) std::fseek(file_, at, SEEK_SET);
  framesAtHeader_ = frames_;
}

bool WavWriter::Room(size_t bytes) {
  return uint64_t(frames_) * uint64_t(frameBytes()) + bytes <= kMaxDataBytes;
}

void WavWriter::Write(const uint8_t* data, size_t bytes) {
  if (file_ == nullptr || bytes == 0) return;
  const size_t frame = size_t(frameBytes());
  // Drops a trailing partial frame: 10 bytes of 4-byte frames become 8.
  bytes -= bytes % frame;
  // A block that does not fit is dropped whole and counted in frames.
  if (!Room(bytes)) {
    dropped_ += int64_t(bytes / frame);
    return;
  }
  std::fwrite(data, 1, bytes, file_);
  frames_ += int64_t(bytes / frame);
  if (frames_ - framesAtHeader_ >= rate_) WriteHeader();
}

void WavWriter::WriteSilence(int64_t frames) {
  if (file_ == nullptr || frames <= 0) return;
  const size_t frame = size_t(frameBytes());
  // 8-bit WAV samples are unsigned, so silence is the midpoint 0x80; 16-bit samples are signed and
  // rest at 0.
  std::vector<uint8_t> chunk(frame * 4096, bits_ == 8 ? 0x80 : 0);
  while (frames > 0) {
    const int64_t n = std::min<int64_t>(frames, 4096);
    Write(chunk.data(), size_t(n) * frame);
    frames -= n;
  }
}

void WavWriter::Close() {
  if (file_ == nullptr) return;
  // Covers the frames added since the last periodic rewrite.
  WriteHeader();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace lmscodec
