// One picture decoder over libavcodec, set up for zero delay: a single
// thread and low-delay output, so each frame's picture comes out of the
// call that was given the frame; each frame's bytes are copied into a
// buffer with the decoder's zeroed input padding; pictures beyond the
// host's size limit are refused before libavcodec allocates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/codec/codec_formats.h"
#include "platform/host/host_types.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace lmscodec {

struct PictureLimits {
  int maxWidth = 8192;
  int maxHeight = 8192;
};

// The largest frame and configuration the decoders take.
constexpr size_t kMaxFrameBytes = size_t(64) << 20;
constexpr size_t kMaxConfigBytes = size_t(1) << 20;

class VideoDecoder {
 public:
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Opens a decoder for the format. width and height (0: from the
  // bitstream) are the description's; config is the decoder's
  // configuration. 0, kErrCodecSize or kErrCodecNone.
  static LMSErr Open(const VideoFormat& format, int width, int height, const uint8_t* config, size_t configSize,
                     const PictureLimits& limits, std::unique_ptr<VideoDecoder>* out);

  // Decodes one frame. On 0, *picture is a new reference to the decoded
  // picture (free with FreePicture), or null when the bytes gave none (a
  // parameter set, or a frame whose reference is missing). Errors:
  // kErrCodecBadData, kErrCodecSize.
  LMSErr Decode(const uint8_t* data, size_t size, AVFrame** picture);

 private:
  VideoDecoder() = default;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> input_;
  PictureLimits limits_;
};

void FreePicture(AVFrame** picture);
AVFrame* RefPicture(const AVFrame* picture);
int PictureWidth(const AVFrame* picture);
int PictureHeight(const AVFrame* picture);

// The colour conversion flags of libswscale for a sequence's accuracy.
int ConversionFlags(uint32_t accuracy);

// Converts decoded pictures to 32-bit A, R, G, B rows at their own size
// (the pixel form of the host's ports).
class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;
  // dst holds PictureHeight rows of dstRowBytes (at least 4 x width).
  bool ToArgb(const AVFrame* picture, uint8_t* dst, int dstRowBytes, uint32_t accuracy);

 private:
  SwsContext* sws_ = nullptr;
  int width_ = 0, height_ = 0, format_ = -1, flags_ = 0, fullRange_ = -1;
};

// MD5 of a picture's planes packed row after row without padding (the
// bytes a raw-video writer would give for the frame).
void PictureDigest(const AVFrame* picture, uint8_t out[16]);

}  // namespace lmscodec
