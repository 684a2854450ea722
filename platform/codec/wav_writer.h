// A PCM WAV file written as it plays: 16-bit signed or 8-bit unsigned
// little-endian samples, interleaved. The header's sizes are brought up to
// date every second of sound and when the file is closed, so a reader
// sees a valid file while it grows. A file never passes the format's
// 4 GiB limit: what would is dropped and counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace lmscodec {

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter() { Close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool Open(const std::string& path, int rate, int channels, int bitsPerSample);
  bool is_open() const { return file_ != nullptr; }
  // Whole frames of interleaved samples.
  void Write(const uint8_t* data, size_t bytes);
  // Frames of silence (0, or 0x80 for 8-bit samples).
  void WriteSilence(int64_t frames);
  void Close();

  int64_t frames() const { return frames_; }
  int64_t droppedFrames() const { return dropped_; }
  int frameBytes() const { return channels_ * (bits_ / 8); }

 private:
  bool Room(size_t bytes);
  void WriteHeader();

  FILE* file_ = nullptr;
  int rate_ = 0, channels_ = 0, bits_ = 0;
  int64_t frames_ = 0;
  int64_t dropped_ = 0;
  int64_t framesAtHeader_ = 0;
};

}  // namespace lmscodec
