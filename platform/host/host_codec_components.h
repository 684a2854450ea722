// Codec components the host provides and the streaming library opens: the
// H.264 image decompressor, which sizes a picture from a decoder
// configuration record, the MPEG-4 audio decoder, which turns an audio
// configuration into a sound description, and the media handlers that
// turn sample descriptions between big-endian and host order. Shared by
// both sides.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// ---------------------------------------------------------------------------
// H.264 decompressor ('imdc'/'avc1', manufacturer 'nrwl')
// ---------------------------------------------------------------------------
constexpr FourCC kImageDecompressorType = FCC("imdc");
constexpr FourCC kH264DecompressorSubType = FCC("avc1");
constexpr FourCC kH264DecompressorMaker = FCC("nrwl");
// GetProperty (standard selector -12) of class 'avc1': with the id 'wdth'
// or 'hght', the value is the 'avcC' record's bytes (size bytes) and the
// last argument receives the picture's width or height (u32), read from
// the record's first sequence parameter set, cropping applied. -50 when
// the record or its parameter set cannot be read, -2195 for another class
// or id.
constexpr FourCC kH264PropertyClass = FCC("avc1");
constexpr FourCC kH264PropertyWidth = FCC("wdth");
constexpr FourCC kH264PropertyHeight = FCC("hght");
constexpr int16_t kErrPropertyNotFound = -2195;

// ---------------------------------------------------------------------------
// MPEG-4 audio decoder ('sdec'/'mp4a')
// ---------------------------------------------------------------------------
constexpr FourCC kSoundDecoderType = FCC("sdec");
constexpr FourCC kMPEG4AudioDecoderSubType = FCC("mp4a");
// SoundDecoderGetInfo(instance, index 0, selector, record).
constexpr int16_t kSoundDecoderGetInfoSelect = 0x0101;
// Selector 'cvtd': describes the decoder configuration in `from` (type
// 'm4dc': an AudioSpecificConfig) as a sound description in `to` (type
// 'sdsc': a handle the decoder resizes and fills, big-endian: version 1,
// 'mp4a', the channels and rate of the configuration, 16-bit samples,
// compression id -2, the samples of one access unit per packet, then a
// 'wave' extension {'frma' 'mp4a'} {'esds' with the configuration} {0}).
constexpr FourCC kSoundDecoderConvert = FCC("cvtd");
constexpr FourCC kSoundDecoderConfigKind = FCC("m4dc");
constexpr FourCC kSoundDecoderDescriptionKind = FCC("sdsc");
struct SoundDecoderConvertRecord {
  uint32_t zero;
  FourCC fromKind;  // 'm4dc'
  Handle from;
  FourCC toKind;  // 'sdsc'
  Handle to;
};
