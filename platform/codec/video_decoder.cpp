/*
 * Decodes compressed frames to pictures, converts pictures to ARGB and computes their digests.
 * VideoDecoder::Open builds a context, and each Decode call pads the input, sends it and drains
 * the output, handing the caller a picture it must free. Reference pictures live in the context
 * between calls, so frames must arrive in decoding order. PictureConverter is independent of the
 * decoder and keeps its own scaler, rebuilt when the picture's form changes.
 */
#include "platform/codec/video_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/codec/atom_reader.h"
#include "platform/codec/codec_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace lmscodec {

// These calls accept null members, so a decoder that Open abandons halfway is released here too.
VideoDecoder::~VideoDecoder() {
  avcodec_free_context(&ctx_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

LMSErr VideoDecoder::Open(const VideoFormat& format, int width, int height, const uint8_t* config,
                          size_t configSize, const PictureLimits& limits, std::unique_ptr<VideoDecoder>* out) {
  QuietCodecLogs();
  // Cleared first, so each failure leaves the caller with null.
  out->reset();
  if (width < 0 || height < 0 || width > limits.maxWidth || height > limits.maxHeight) return kErrCodecSize;
  if (configSize > kMaxConfigBytes || (configSize > 0 && config == nullptr)) return kErrCodecNone;
  if (format.config == Config::kAvcC && !IsWellFormedAvcC(config, configSize)) return kErrCodecNone;
  const AVCodec* codec = avcodec_find_decoder(AVCodecID(format.codecId));
  if (codec == nullptr) return kErrCodecNone;

  // Owned from here on, so the early returns below release whatever was allocated.
  std::unique_ptr<VideoDecoder> d(new VideoDecoder);
  d->limits_ = limits;
  d->ctx_ = avcodec_alloc_context3(codec);
  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (d->ctx_ == nullptr || d->packet_ == nullptr || d->frame_ == nullptr) return kErrMemFull;
  AVCodecContext* c = d->ctx_;
  // Frame threading would hold pictures back for later calls and break the one-call-in,
  // one-picture-out behaviour.
  c->thread_count = 1;
  c->thread_type = 0;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // This bounds the area, not the sides: with 8192 x 8192 limits a 16384 x 2048 picture passes
  // here and is refused by the side check in Decode.
  c->max_pixels = int64_t(limits.maxWidth) * limits.maxHeight;
  c->width = width;
  c->height = height;
  if (configSize > 0) {
    // Allocated with libavutil because avcodec_free_context frees it. The zeroed padding lets the
    // decoder's readers run past the end, and extradata_size leaves it out.
    c->extradata = static_cast<uint8_t*>(av_mallocz(configSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (c->extradata == nullptr) return kErrMemFull;
    std::memcpy(c->extradata, config, configSize);
    c->extradata_size = int(configSize);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) return kErrCodecNone;
  *out = std::move(d);
  return kErrNone;
}

LMSErr VideoDecoder::Decode(const uint8_t* data, size_t size, AVFrame** picture) {
  *picture = nullptr;
  if (size == 0 || data == nullptr || size > kMaxFrameBytes) return kErrCodecBadData;
  input_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(input_.data(), data, size);
  // The buffer is reused, so after a longer frame these bytes would still hold old data.
  std::memset(input_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = input_.data();
  packet_->size = int(size);

  int rc = avcodec_send_packet(ctx_, packet_);
  // The packet only borrows input_, with no buffer reference of its own, so this resets its fields
  // and frees no data.
  av_packet_unref(packet_);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return kErrCodecBadData;
  LMSErr err = kErrNone;
  for (;;) {
    // Drains until the decoder asks for more input, so nothing is left over to surface in the next
    // call.
    rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      err = kErrCodecBadData;
      break;
    }
    // Only the latest picture of the frame is kept.
    FreePicture(picture);
    // Checked for each picture, since the bitstream can state a size other than the one given to
    // Open.
    if (frame_->width <= 0 || frame_->height <= 0 || frame_->width > limits_.maxWidth ||
        frame_->height > limits_.maxHeight) {
      err = kErrCodecSize;
    } else {
      *picture = av_frame_alloc();
      if (*picture == nullptr) {
        err = kErrMemFull;
      } else {
        // Moves the buffer references without copying pixels and leaves frame_ blank for the next
        // receive.
        av_frame_move_ref(*picture, frame_);
        err = kErrNone;
      }
    }
    av_frame_unref(frame_);
  }
  // A picture already in hand outranks a later receive error. With neither picture nor error the
  // result is 0 and null.
  return *picture != nullptr ? LMSErr(kErrNone) : err;
}

void FreePicture(AVFrame** picture) { av_frame_free(picture); }

// The clone shares the pixel buffers, and each reference must be freed separately.
AVFrame* RefPicture(const AVFrame* picture) { return picture != nullptr ? av_frame_clone(picture) : nullptr; }

int PictureWidth(const AVFrame* picture) { return picture != nullptr ? picture->width : 0; }
int PictureHeight(const AVFrame* picture) { return picture != nullptr ? picture->height : 0; }

// Below normal accuracy the fast scaler; normal takes full chroma
// interpolation (as fast here, and sharper); the highest accuracy adds
// exact rounding, at several times the cost.
int ConversionFlags(uint32_t accuracy) {
  if (accuracy < kAccuracyNormal) return SWS_FAST_BILINEAR;
  if (accuracy < kAccuracyHighest) return SWS_BILINEAR | SWS_FULL_CHR_H_INT;
  return SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND;
}

namespace {

// The full-range ("J") YUV forms are converted as their ordinary forms
// with a full source range.
AVPixelFormat WithoutFullRange(AVPixelFormat f, bool* fullRange) {
  // The flag is set but never cleared here, so a full range that the caller read from color_range
  // survives for the ordinary formats.
  switch (f) {
    case AV_PIX_FMT_YUVJ420P:
      *fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *fullRange = true;
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      *fullRange = true;
      return AV_PIX_FMT_YUV411P;
    default:
      return f;
  }
}

}  // namespace

PictureConverter::~PictureConverter() { sws_freeContext(sws_); }

bool PictureConverter::ToArgb(const AVFrame* picture, uint8_t* dst, int dstRowBytes, uint32_t accuracy) {
  if (picture == nullptr || dst == nullptr || dstRowBytes < picture->width * 4) return false;
  bool fullRange = picture->color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat src = WithoutFullRange(AVPixelFormat(picture->format), &fullRange);
  const int flags = ConversionFlags(accuracy);
  // Building a scaler is costly, so it is kept while size, format, flags and range stay the same.
  // If creation fails, sws_ is null and the next call tries again.
  if (sws_ == nullptr || width_ != picture->width || height_ != picture->height || format_ != src ||
      flags_ != flags || fullRange_ != int(fullRange)) {
    sws_freeContext(sws_);
    sws_ = sws_getContext(picture->width, picture->height, src, picture->width, picture->height,
                          AV_PIX_FMT_ARGB, flags, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return false;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // The target is full range, as RGB needs. Brightness is 0, and contrast and saturation are 1.0
    // in 16.16 fixed point.
    sws_setColorspaceDetails(sws_, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    width_ = picture->width;
    height_ = picture->height;
    format_ = src;
    flags_ = flags;
    fullRange_ = int(fullRange);
  }
  // ARGB is a packed format, so only the first plane is used.
  uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int strides[4] = {dstRowBytes, 0, 0, 0};
  // Fewer rows written than the picture has counts as failure.
  return sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, planes, strides) == picture->height;
}

void PictureDigest(const AVFrame* picture, uint8_t out[16]) {
  // Without a picture, or when packing fails, the digest stays all zeros.
  std::memset(out, 0, 16);
  if (picture == nullptr) return;
  const AVPixelFormat f = AVPixelFormat(picture->format);
  // Alignment 1 packs the rows tightly, so the digest does not depend on the decoder's row
  // padding. A 16 x 16 4:2:0 picture gives 256 + 64 + 64 = 384 bytes.
  const int size = av_image_get_buffer_size(f, picture->width, picture->height, 1);
  if (size <= 0) return;
  std::vector<uint8_t> packed(static_cast<size_t>(size));
  if (av_image_copy_to_buffer(packed.data(), size, picture->data, picture->linesize, f, picture->width,
                              picture->height, 1) < 0)
    return;
  av_md5_sum(out, packed.data(), size);
}

}  // namespace lmscodec
