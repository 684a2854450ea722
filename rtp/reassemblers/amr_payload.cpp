/*
 * Screens SDP format parameters for the one AMR mode that can be read, and rewrites RTP payloads
 * into the storage layout. Amr_Repack makes two passes: the first walks the table of contents to
 * find where speech starts, the second pairs the entries with their bytes. Both size tables are
 * indexed by frame type, and no state is kept between calls.
 */
#include "rtp/reassemblers/amr_payload.h"

#include "core/lms_errors.h"

namespace {

constexpr uint8_t kSpeechBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};
constexpr uint8_t kStoredSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 6, 6, 6, 0, 0, 0, 1};

bool Discarded(uint8_t frameType) { return frameType >= 9 && frameType <= 14; }

}  // namespace

uint32_t Amr_SpeechBytes(uint8_t frameType) { return kSpeechBytes[frameType & 15]; }

uint32_t Amr_StoredFrameSize(uint8_t frameType) {
  const uint32_t size = kStoredSize[frameType & 15];
  return size ? size : kAmrDefaultFrameSize;
}

LMSErr Amr_CheckFormatParameters(const char* text, uint32_t length, uint32_t channels) {
  if (channels > 1) return kErrStreamNotImplemented;
  bool octetAligned = false;
  FmtpReader reader(text, length);
  for (FmtpParameter p; reader.Next(&p);) {
    int32_t value = 0;
    const bool number = FmtpDecimal(p, &value);
    if (FmtpNameIs(p, "octet-align")) {
      octetAligned = number && value == 1;
    } else if (FmtpNameIs(p, "crc") || FmtpNameIs(p, "robust-sorting") || FmtpNameIs(p, "interleaving")) {
      // Senders that do not interleave may still write interleaving=0.
      if (!number || value != 0) return kErrStreamNotImplemented;
    } else if (FmtpNameIs(p, "channels")) {
      if (!number || value != 1) return kErrStreamNotImplemented;
    }
  }
  return octetAligned ? kErrNone : kErrStreamNotImplemented;
}

LMSErr Amr_Repack(const uint8_t* payload, size_t size, ByteWriter* w, AmrPacket* out) {
  *out = AmrPacket{};
  if (payload == nullptr || size < 2) return kErrStreamBadData;
  // The table of contents: after the codec mode request, up to the first
  // entry with F clear.
  size_t entries = 0;
  for (;;) {
    // The 1 is the codec mode request byte. With size 2 and F set in payload[1], the second round
    // finds 1 + 1 >= 2 and refuses.
    if (1 + entries >= size) return kErrStreamBadData;
    const uint8_t entry = payload[1 + entries++];
    if (Discarded((entry >> 3) & 15)) return kErrStreamBadData;
    if ((entry & 0x80) == 0) break;
  }
  out->entries = uint32_t(entries);
  out->firstType = (payload[1] >> 3) & 15;
  size_t at = 1 + entries;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t entry = payload[1 + i];
    const uint32_t n = Amr_SpeechBytes((entry >> 3) & 15);
    // The first pass leaves at <= size, so this subtraction cannot wrap.
    if (n > size - at) return kErrStreamBadData;
    // The mask drops F and the two padding bits: 0xBC (type 7) is stored as 0x3C, followed by 31
    // bytes.
    if (!w->PutByte(entry & 0x7C) || !w->Put(payload + at, n)) return kErrStreamBadData;
    at += n;
  }
  return kErrNone;
}
