// The host's codec components that the streaming library opens:
//  - the H.264 decompressor ('imdc'/'avc1'/'nrwl'), asked for the picture
//    size of a decoder configuration record (GetProperty 'avc1' 'wdth' and
//    'hght'), which it reads from the record's first sequence parameter
//    set;
//  - the MPEG-4 audio decoder ('sdec'/'mp4a'), whose GetInfo 'cvtd' turns
//    an AudioSpecificConfig into a big-endian sound description with the
//    'wave' extension the sound converter reads its configuration from.
// Both refuse what they cannot read (-50) and never read past the bytes
// they are given.
#include <cstring>
#include <vector>

#include "platform/codec/aac_config.h"
#include "platform/codec/h264_sps.h"
#include "platform/host/builtin_components.h"
#include "platform/host/host_codec_components.h"
#include "platform/host/host_internal.h"

namespace lumaro {

namespace {

constexpr uint32_t kCodecComponentVersion = 0x00010001;
// What a configuration may be: AudioSpecificConfigs are a few bytes.
constexpr size_t kMaxAudioConfigBytes = 1024;
constexpr size_t kSoundDescriptionV1 = 52;
constexpr uint32_t kMaxDescribableRate = 65535;  // unsigned 16.16

void PutBE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x >> 24);
  v[at + 1] = uint8_t(x >> 16);
  v[at + 2] = uint8_t(x >> 8);
  v[at + 3] = uint8_t(x);
}
void PutBE16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
void AppendAtom(std::vector<uint8_t>& v, uint32_t type, const std::vector<uint8_t>& contents) {
  const size_t at = v.size();
  v.resize(at + 8);
  PutBE32(v, at, uint32_t(8 + contents.size()));
  PutBE32(v, at + 4, type);
  v.insert(v.end(), contents.begin(), contents.end());
}

// Open, Close, CanDo, Version and the component's own selector.
bool CanDo(int16_t selector, int16_t own) {
  return selector == own || (selector >= kComponentVersionSelect && selector <= kComponentOpenSelect);
}

// Instances keep nothing: storage stays null.
ComponentResult OpenStateless(ComponentParameters* params) {
  if (ComponentParamCount(params) < 1) return kErrParam;
  HostSetInstanceStorage(ComponentInstance(ComponentParamSlots(params)[0]), nullptr);
  return 0;
}

LMSErr PictureSize(FourCC id, uint32_t size, const uint8_t* avcC, uint32_t* out) {
  if (out == nullptr || avcC == nullptr) return kErrParam;
  const uint8_t* sps = nullptr;
  size_t spsSize = 0;
  lmscodec::SpsSize s;
  if (!lmscodec::FirstSpsOfAvcC(avcC, size, &sps, &spsSize) || !lmscodec::ReadSpsSize(sps, spsSize, &s))
    return kErrParam;
  *out = id == kH264PropertyWidth ? s.width : s.height;
  return kErrNone;
}

LMSErr DescribeAudioConfig(const SoundDecoderConvertRecord* r) {
  if (r == nullptr || r->fromKind != kSoundDecoderConfigKind || r->toKind != kSoundDecoderDescriptionKind ||
      !IsHostHandle(r->from) || !IsHostHandle(r->to))
    return kErrParam;
  const size_t configSize = HostHandleSize(r->from);
  if (configSize == 0 || configSize > kMaxAudioConfigBytes) return kErrParam;
  const auto* config = reinterpret_cast<const uint8_t*>(*r->from);
  lmscodec::AacConfig c;
  if (!lmscodec::ReadAacConfig(config, configSize, &c) || c.sampleRate > kMaxDescribableRate) return kErrParam;

  std::vector<uint8_t> wave;
  AppendAtom(wave, FCC("frma"), {'m', 'p', '4', 'a'});
  AppendAtom(wave, FCC("esds"), lmscodec::AudioEsdsContents(config, configSize));
  wave.insert(wave.end(), 8, 0);  // the terminator atom
  std::vector<uint8_t> d(kSoundDescriptionV1, 0);
  AppendAtom(d, FCC("wave"), wave);
  PutBE32(d, 0, uint32_t(d.size()));
  PutBE32(d, 4, FCC("mp4a"));
  PutBE16(d, 16, 1);  // version
  PutBE16(d, 24, uint16_t(c.channels));
  PutBE16(d, 26, 16);
  PutBE16(d, 28, uint16_t(int16_t(-2)));  // variable compression
  PutBE32(d, 32, c.sampleRate << 16);
  PutBE32(d, 36, c.samplesPerFrame);
  PutBE32(d, 48, 2);
  if (LMSErr err = HostResizeHandle(r->to, d.size())) return err;
  std::memcpy(*r->to, d.data(), d.size());
  return kErrNone;
}

}  // namespace

ComponentResult H264Decompressor_ComponentDispatch(ComponentParameters* params, void*) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  switch (params->what) {
    case kComponentOpenSelect:
      return OpenStateless(params);
    case kComponentCloseSelect:
      return 0;
    case kComponentCanDoSelect:
      return count >= 1 && CanDo(int16_t(slots[0]), kComponentGetPropertySelect) ? 1 : 0;
    case kComponentVersionSelect:
      return ComponentResult(kCodecComponentVersion);
    case kComponentGetPropertySelect: {
      // (class, id, size, value, &out)
      if (count < 5) return kErrParam;
      const FourCC propClass = FourCC(slots[0]), id = FourCC(slots[1]);
      if (propClass != kH264PropertyClass || (id != kH264PropertyWidth && id != kH264PropertyHeight))
        return kErrPropertyNotFound;
      return PictureSize(id, uint32_t(slots[2]), reinterpret_cast<const uint8_t*>(slots[3]),
                         reinterpret_cast<uint32_t*>(slots[4]));
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

ComponentResult MPEG4AudioDecoder_ComponentDispatch(ComponentParameters* params, void*) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  switch (params->what) {
    case kComponentOpenSelect:
      return OpenStateless(params);
    case kComponentCloseSelect:
      return 0;
    case kComponentCanDoSelect:
      return count >= 1 && CanDo(int16_t(slots[0]), kSoundDecoderGetInfoSelect) ? 1 : 0;
    case kComponentVersionSelect:
      return ComponentResult(kCodecComponentVersion);
    case kSoundDecoderGetInfoSelect: {
      // (index, selector, record)
      if (count < 3) return kErrParam;
      if (FourCC(slots[1]) != kSoundDecoderConvert) return kErrParam;
      return DescribeAudioConfig(reinterpret_cast<const SoundDecoderConvertRecord*>(slots[2]));
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace lumaro
