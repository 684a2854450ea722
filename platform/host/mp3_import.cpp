// The host's MP3 movie importer ('eat '/'Mp3 '): a handle of MPEG audio
// bytes becomes a movie with one sound track whose samples are the whole
// frames found in it.
//
// The bytes may begin with an ID3v2 tag (skipped) and in the middle of a
// frame (a live stream joined at any byte): the first frame is the first
// sync whose header is valid and is followed, one frame length later, by
// another valid header of the same version, layer and rate. A handle with
// no such pair is refused (-2048), as is a frame of a layer or rate the
// header does not define.
//
// The sound description is a version 1 description of '.mp3' at the
// stream's rate and channel count, 16-bit output. With the property
// class 'eat ', id 'pfc ' set to 1 it describes fixed compression: one
// frame size (the first frame's, without its padding byte) and the
// frame's sample count, so a reader can cut the byte stream into whole
// multiples of a frame; otherwise it describes variable compression.
// Either way the decoder reads the bytes as a stream.
#include <cstring>
#include <new>

#include "platform/host/builtin_components.h"
#include "platform/host/host_internal.h"
#include "platform/host/host_media_types.h"
#include "platform/host/host_movie_model.h"

namespace lumaro {

namespace {

constexpr FourCC kPropertyClass = FCC("eat ");
constexpr FourCC kFixedFrameProperty = FCC("pfc ");
constexpr FourCC kMP3Format = FCC(".mp3");
constexpr LMSErr kErrNoMovieData = -2048;
constexpr int32_t kMaxFrames = 1 << 16;
constexpr LMSErr kErrPropertyUnknown = -2195;
constexpr LMSErr kErrPropertySize = -210;

struct Instance {
  uint8_t fixedFrames = 0;
};

}  // namespace

bool MP3_ParseHeader(const uint8_t* p, MP3FrameHeader* out) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
  const int layerBits = (p[1] >> 1) & 3;
  const int bitrateIndex = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
  const int layer = 4 - layerBits;
  static constexpr int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const int kbps = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrateIndex];
  int rate = kRates[rateIndex];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const int padding = (p[2] >> 1) & 1;
  MP3FrameHeader h{};
  h.version = version;
  h.layer = layer;
  h.sampleRate = rate;
  h.channels = (p[3] >> 6) == 3 ? 1 : 2;
  if (layer == 1) {
    h.samplesPerFrame = 384;
    h.frameBytes = (12 * kbps * 1000 / rate) * 4;
    h.length = h.frameBytes + padding * 4;
  } else {
    h.samplesPerFrame = (layer == 3 && !mpeg1) ? 576 : 1152;
    const int factor = (layer == 3 && !mpeg1) ? 72 : 144;
    h.frameBytes = factor * kbps * 1000 / rate;
    h.length = h.frameBytes + padding;
  }
  if (h.frameBytes < 4) return false;
  *out = h;
  return true;
}

size_t MP3_SkipID3(const uint8_t* p, size_t size) {
  if (size < 10 || std::memcmp(p, "ID3", 3) != 0) return 0;
  for (int i = 6; i < 10; ++i)
    if (p[i] & 0x80) return 0;  // not a tag: sizes are 7 bits a byte
  const size_t body = size_t(p[6]) << 21 | size_t(p[7]) << 14 | size_t(p[8]) << 7 | p[9];
  const size_t total = 10 + body + ((p[5] & 0x10) ? 10 : 0);
  return total;
}

bool MP3_FindFirstFrame(const uint8_t* p, size_t size, size_t* outOffset, MP3FrameHeader* outHeader) {
  const size_t start = MP3_SkipID3(p, size);
  for (size_t i = start; i + 4 <= size; ++i) {
    MP3FrameHeader h{};
    if (!MP3_ParseHeader(p + i, &h)) continue;
    const size_t next = i + size_t(h.length);
    MP3FrameHeader n{};
    if (next + 4 > size || !MP3_ParseHeader(p + next, &n)) continue;
    if (n.version != h.version || n.layer != h.layer || n.sampleRate != h.sampleRate) continue;
    *outOffset = i;
    *outHeader = h;
    return true;
  }
  return false;
}

namespace {

LMSErr Import(const Instance* self, Handle data, HostMovie movie, HostTrack* outTrack) {
  if (!IsHostHandle(data) || *data == nullptr || movie == nullptr) return kErrParam;
  const auto* bytes = reinterpret_cast<const uint8_t*>(*data);
  const size_t size = HostHandleSize(data);
  size_t offset = 0;
  MP3FrameHeader h{};
  if (!MP3_FindFirstFrame(bytes, size, &offset, &h)) return kErrNoMovieData;
  // The whole frames that follow, while their headers agree.
  int32_t frames = 0;
  size_t at = offset;
  while (frames < kMaxFrames && at + 4 <= size) {
    MP3FrameHeader f{};
    if (!MP3_ParseHeader(bytes + at, &f) || f.version != h.version || f.layer != h.layer) break;
    if (at + size_t(f.length) > size) break;
    at += size_t(f.length);
    ++frames;
  }
  if (frames < 1) return kErrNoMovieData;

  HostSoundDescriptionV1 d{};
  d.desc.descSize = int32_t(sizeof d);
  d.desc.dataFormat = kMP3Format;
  d.desc.dataRefIndex = 1;
  d.desc.version = 1;
  d.desc.numChannels = int16_t(h.channels);
  d.desc.sampleSize = 16;
  d.desc.compressionID = self->fixedFrames ? kSoundFixedCompression : kSoundVariableCompression;
  d.desc.sampleRate = uint32_t(h.sampleRate) << 16;
  d.samplesPerPacket = uint32_t(h.samplesPerFrame);
  d.bytesPerPacket = self->fixedFrames ? uint32_t(h.frameBytes) : 0;
  d.bytesPerFrame = self->fixedFrames ? uint32_t(h.frameBytes) : 0;
  d.bytesPerSample = 2;
  Handle description = HostAllocateHandle(sizeof d);
  if (description == nullptr) return kErrMemFull;
  std::memcpy(*description, &d, sizeof d);

  LMSErr err = kErrNone;
  HostTrack track = HostMovieAddTrack(movie, 0, 0, 0x100);
  HostMedia media = track ? HostTrackCreateMedia(track, FCC("soun"), HostTimeScale(h.sampleRate), nullptr, 0) : nullptr;
  if (media == nullptr) err = kErrMemFull;
  if (err == kErrNone)
    err = HostMediaAddSampleReference(media, int64_t(offset), uint32_t(h.length), HostTimeValue(h.samplesPerFrame),
                                      description, frames, 0, nullptr);
  if (err == kErrNone)
    err = HostTrackInsertMedia(track, 0, 0, HostTimeValue(int64_t(frames) * h.samplesPerFrame), kFixed1);
  HostFreeHandle(description);
  if (err != kErrNone) {
    if (track != nullptr) HostTrackDispose(track);
    return err;
  }
  if (outTrack != nullptr) *outTrack = track;
  return kErrNone;
}

}  // namespace

ComponentResult MP3MovieImport_ComponentDispatch(ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* a = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  auto* self = static_cast<Instance*>(storage);
  if (params->what != kComponentOpenSelect && params->what != kComponentCanDoSelect &&
      params->what != kComponentVersionSelect && self == nullptr)
    return kErrParam;
  switch (params->what) {
    case kComponentOpenSelect: {
      if (count < 1) return kErrParam;
      auto* n = new (std::nothrow) Instance;
      if (n == nullptr) return kErrMemFull;
      HostSetInstanceStorage(ComponentInstance(a[0]), n);
      return 0;
    }
    case kComponentCloseSelect:
      delete self;
      return 0;
    case kComponentCanDoSelect: {
      if (count < 1) return kErrParam;
      const int16_t s = int16_t(a[0]);
      return (s == kMovieImportHandleSelect || s == kComponentSetPropertySelect ||
              (s >= kComponentVersionSelect && s <= kComponentOpenSelect))
                 ? 1
                 : 0;
    }
    case kComponentVersionSelect:
      return 0x00010001;
    case kComponentSetPropertySelect: {
      if (count < 4) return kErrParam;
      if (FourCC(a[0]) != kPropertyClass || FourCC(a[1]) != kFixedFrameProperty) return kErrPropertyUnknown;
      if (uint32_t(a[2]) < 1 || a[3] == 0) return kErrPropertySize;
      self->fixedFrames = *reinterpret_cast<const uint8_t*>(a[3]) != 0;
      return 0;
    }
    case kMovieImportHandleSelect: {
      if (count < 8) return kErrParam;
      if (uint32_t(a[6]) & kMovieImportMustUseTrack) return -2009;
      auto* outTrack = reinterpret_cast<HostTrack*>(a[3]);
      auto* outDuration = reinterpret_cast<HostTimeValue*>(a[5]);
      auto* outFlags = reinterpret_cast<uint32_t*>(a[7]);
      if (outFlags != nullptr) *outFlags = 0;
      HostTrack track = nullptr;
      const LMSErr err = Import(self, reinterpret_cast<Handle>(a[0]), reinterpret_cast<HostMovie>(a[1]), &track);
      if (err != kErrNone) return err;
      if (outTrack != nullptr) *outTrack = track;
      if (outDuration != nullptr) *outDuration = HostTrackGetDuration(track);
      return 0;
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace lumaro
