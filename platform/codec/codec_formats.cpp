/*
 * Two constant tables tie four-char codes to libavcodec decoder ids and to the facts needed to
 * feed those decoders: where the configuration comes from, how bytes split into packets, and the
 * packet geometry. The Find functions walk a table from the top and return a pointer to the
 * matching row, so row order decides between rows that share a code. The rows are static, so
 * callers may keep the pointer and never free it. IsPlayablePcm consults neither table.
 */
#include "platform/codec/codec_formats.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace lmscodec {

namespace {

// Compression ids of sound descriptions.
constexpr int16_t kNotCompressed = 0;
// Goes with rows of constant packet geometry. An 'ima4' packet turns 34 bytes per channel into 64
// samples, so a stereo packet is 68 bytes.
constexpr int16_t kFixedCompression = -1;
// Goes with rows whose packets vary in length, so bytesPerPacket there is not a size to split by:
// AAC, QDM2 and MP3 carry 1, and AMR frames give their size in their first byte.
constexpr int16_t kVariableCompression = -2;

// Codes match by exact value, case included, which is why 'h263' and 'H263' each need a row.
constexpr VideoFormat kVideo[] = {
    {Code("avc1"), AV_CODEC_ID_H264, "H.264", Config::kAvcC},
    {Code("mp4v"), AV_CODEC_ID_MPEG4, "MPEG-4 Video", Config::kEsds},
    {Code("h263"), AV_CODEC_ID_H263, "H.263", Config::kNone},
    {Code("H263"), AV_CODEC_ID_H263, "H.263", Config::kNone},
    {Code("s263"), AV_CODEC_ID_H263, "H.263", Config::kNone},
    {Code("mjpa"), AV_CODEC_ID_MJPEG, "Motion JPEG A", Config::kNone},
    {Code("jpeg"), AV_CODEC_ID_MJPEG, "Photo JPEG", Config::kNone},
    {Code("mjpb"), AV_CODEC_ID_MJPEGB, "Motion JPEG B", Config::kNone},
    {Code("SVQ1"), AV_CODEC_ID_SVQ1, "SVQ1", Config::kNone},
    {Code("SVQ3"), AV_CODEC_ID_SVQ3, "SVQ3", Config::kAllExtensions},
};

// Packets of PCM and the G.711 forms are whole samples; the geometry is
// one frame per packet.
constexpr AudioFormat kAudio[] = {
    {Code("raw "), 8, AV_CODEC_ID_PCM_U8, "8-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 1, 1, false},
    {Code("NONE"), 8, AV_CODEC_ID_PCM_U8, "8-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 1, 1, false},
    {Code("twos"), 8, AV_CODEC_ID_PCM_S8, "8-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 1, 1, false},
    {Code("twos"), 16, AV_CODEC_ID_PCM_S16BE, "16-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 2, 2, false},
    {Code("twos"), 24, AV_CODEC_ID_PCM_S24BE, "24-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 3, 3, false},
    {Code("twos"), 32, AV_CODEC_ID_PCM_S32BE, "32-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 4, 4, false},
    {Code("sowt"), 8, AV_CODEC_ID_PCM_S8, "8-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 1, 1, false},
    {Code("sowt"), 16, AV_CODEC_ID_PCM_S16LE, "16-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 2, 2, false},
    {Code("sowt"), 24, AV_CODEC_ID_PCM_S24LE, "24-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 3, 3, false},
    {Code("sowt"), 32, AV_CODEC_ID_PCM_S32LE, "32-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 4, 4, false},
    {Code("in24"), 0, AV_CODEC_ID_PCM_S24BE, "24-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 3, 3, false},
    {Code("in32"), 0, AV_CODEC_ID_PCM_S32BE, "32-bit PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 4, 4, false},
    {Code("fl32"), 0, AV_CODEC_ID_PCM_F32BE, "32-bit float PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 4, 4, false},
    {Code("fl64"), 0, AV_CODEC_ID_PCM_F64BE, "64-bit float PCM", Packets::kWhole, Config::kNone, kNotCompressed, 1, 8, 8, false},
    {Code("ulaw"), 0, AV_CODEC_ID_PCM_MULAW, "mu-law", Packets::kWhole, Config::kNone, kFixedCompression, 1, 1, 2, false},
    {Code("alaw"), 0, AV_CODEC_ID_PCM_ALAW, "A-law", Packets::kWhole, Config::kNone, kFixedCompression, 1, 1, 2, false},
    {Code("ima4"), 0, AV_CODEC_ID_ADPCM_IMA_QT, "IMA 4:1", Packets::kFixed, Config::kNone, kFixedCompression, 64, 34, 2, false},
    {Code("dvi "), 0, AV_CODEC_ID_NONE, "DVI4", Packets::kDviBlock, Config::kNone, kFixedCompression, 2, 1, 2, true},
    {Code("Qclp"), 0, AV_CODEC_ID_QCELP, "QCELP", Packets::kFixed, Config::kNone, kNotCompressed, 160, 35, 2, true},
    {Code("samr"), 0, AV_CODEC_ID_AMR_NB, "AMR", Packets::kAmr, Config::kNone, kVariableCompression, 160, 32, 2, true},
    {Code("mp4a"), 0, AV_CODEC_ID_AAC, "AAC", Packets::kWhole, Config::kEsdsInWave, kVariableCompression, 1024, 1, 2, false},
    {Code("QDM2"), 0, AV_CODEC_ID_QDM2, "QDesign Music 2", Packets::kWhole, Config::kWaveContents, kVariableCompression, 2048, 1, 2, false},
    {Code(".mp3"), 0, AV_CODEC_ID_MP3, "MP3", Packets::kParsed, Config::kNone, kVariableCompression, 1152, 1, 2, false},
};

}  // namespace

const VideoFormat* FindVideoFormat(FourCC type) {
  // Iterating by reference matters: the address returned must be that of the table row, not of a
  // loop copy.
  for (const VideoFormat& f : kVideo)
    if (f.type == type) return &f;
  return nullptr;
}

const AudioFormat* FindAudioFormat(FourCC format, int sampleSize) {
  // Fallback used only when the caller passes sample size 0.
  const AudioFormat* any = nullptr;
  for (const AudioFormat& f : kAudio) {
    if (f.format != format) continue;
    // A row with size 0 accepts whatever size is asked for: 'in24' with 16 still finds the 24-bit
    // row. 'twos' with 12 matches no row and gives null.
    if (f.sampleSize == 0 || f.sampleSize == sampleSize) return &f;
    // The first row of the code wins, so 'twos' with size 0 gives the 8-bit row; reordering the
    // table would change that.
    if (any == nullptr && sampleSize == 0) any = &f;
  }
  return any;
}

// Narrower than the PCM rows of the table: 'NONE' at 8 bits shares its decoder with 'raw ' yet
// returns false here, as does 'twos' at 8 or 24 bits.
bool IsPlayablePcm(FourCC format, int sampleSize) {
  return (format == Code("raw ") && sampleSize == 8) ||
         ((format == Code("twos") || format == Code("sowt")) && sampleSize == 16);
}

}  // namespace lmscodec
