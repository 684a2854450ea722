/*
 * Splits H.263+ payloads into views of their parts and rebuilds pictures from a list of such
 * views, writing them to chunks got through an H263PlusOutput. H263Plus_Rebuild looks for the next
 * packet with P set, reads a picture header if one is at hand, gets a chunk, then copies run after
 * run of consecutive packets and has the gaps filled. Format and temporal reference carry over
 * between calls in H263PlusState, so H263Plus_Init must come first.
 */
#include "rtp/reassemblers/h263plus_payload.h"

namespace {

constexpr uint16_t kDescribedWidth = 352;
constexpr uint16_t kDescribedHeight = 288;

// The first packet with P set at or after `from` (n when none).
size_t NextP(const H263PlusPacket* pk, size_t n, size_t from) {
  while (from < n && !pk[from].p) ++from;
  return from;
}

// Needs P set: the start code's two zero bytes are then left out, so bits[0] begins with its 1 bit
// and the five group bits. 0x8C gives 0x23 & 31 = 3.
unsigned GroupNumber(const H263PlusPacket& p) { return (p.bits[0] >> 2) & 31; }

// Group number 0 marks a picture; the mask drops the low two bits, which already belong to the
// temporal reference.
bool StartsPicture(const H263PlusPacket& p) { return (p.bits[0] & 0xFC) == 0x80; }

bool Rebuildable(const H263PictureHeader& h) {
  if (h.format < 1 || h.format > 5) return false;
  return !(h.codingKnown && (h.arithmetic || h.pbFrames)) && !h.continuousPresence;
}

}  // namespace

LMSErr H263Plus_ReadPacket(const uint8_t* payload, uint32_t length, H263PlusPacket* out, uint32_t* headerLength) {
  if (payload == nullptr || length < kH263PlusHeaderBytes + 1) return kErrStreamBadData;
  const uint16_t word = uint16_t(payload[0] << 8 | payload[1]);
  H263PlusPacket p{};
  p.p = (word & 0x0400) != 0;
  const bool vrc = (word & 0x0200) != 0;
  p.plen = uint8_t((word >> 3) & 63);
  const uint32_t header = kH263PlusHeaderBytes + (vrc ? 1 : 0);
  // Equality is refused too, as no bitstream byte would be left: 10 bytes with V set and PLEN 7
  // fail, PLEN 6 leaves one. The subtraction below therefore can't wrap.
  if (uint64_t(header) + p.plen >= length) return kErrStreamBadData;
  p.extra = payload + header;
  p.bits = payload + header + p.plen;
  p.bitsLength = length - header - p.plen;
  p.payloadLength = length;
  *out = p;
  if (headerLength) *headerLength = header;
  return kErrNone;
}

bool H263Plus_ReadPictureHeader(const uint8_t* b, size_t n, H263PictureHeader* out) {
  if (b == nullptr || n < 3) return false;
  H263PictureHeader h{};
  // TR straddles two bytes: 0x81, 0x0C gives 1 << 6 | 3 = 67.
  h.temporalRef = uint8_t((b[0] & 3) << 6 | b[1] >> 2);
  h.format = uint8_t((b[2] >> 2) & 7);
  h.inter = (b[2] & 2) != 0;
  if (n >= 4) {
    h.codingKnown = true;
    h.arithmetic = (b[3] & 0x80) != 0;
    h.pbFrames = (b[3] & 0x20) != 0;
  }
  if (n >= 5) h.continuousPresence = (b[4] & 0x80) != 0;
  *out = h;
  return true;
}

void H263StandardSize(uint8_t format, uint16_t* width, uint16_t* height) {
  static const uint16_t kSizes[5][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  if (format >= 1 && format <= 5) {
    *width = kSizes[format - 1][0];
    *height = kSizes[format - 1][1];
  } else {
    *width = *height = 0;
  }
}

H263DescribedSize H263Plus_DescribedSize(uint16_t width, uint16_t height, bool clipSet, const int16_t clip[4]) {
  H263DescribedSize d{};
  uint32_t w = width, h = height;
  if (clipSet && clip) {
    w = uint16_t(clip[3]);
    h = uint16_t(clip[2]);
  }
  d.unscaled[0] = Fixed(w << 16);
  d.unscaled[1] = Fixed(h << 16);
  if (w > kDescribedWidth || h > kDescribedHeight) {
    // The side that exceeds its limit by more is pinned and the other scaled: 640 x 480 becomes
    // 352 x 264. A zero height with a large width gives an infinite ratio and takes the first
    // branch, so neither division is by zero.
    if (double(w) / double(h) > double(kDescribedWidth) / double(kDescribedHeight)) {
      h = h * kDescribedWidth / w;
      w = kDescribedWidth;
    } else {
      w = w * kDescribedHeight / h;
      h = kDescribedHeight;
    }
  }
  d.width = uint16_t(w);
  d.height = uint16_t(h);
  return d;
}

void H263Plus_Init(H263PlusState* s) {
  *s = H263PlusState{};
  s->rebuild.format = 3;
  s->rebuild.quant = kH263DefaultQuant;
}

H263PlusOutcome H263Plus_Rebuild(H263PlusState* s, H263PlusPacket* pk, size_t n, int64_t lastChunkTime,
                                 H263PlusOutput* out) {
  H263RebuildState& r = s->rebuild;
  size_t cursor = 0;
  bool delivered = false;
  for (;;) {
    // The picture's start, and what its header says.
    const size_t start = NextP(pk, n, cursor);
    if (start >= n) break;
    const H263PlusPacket& first = pk[start];
    const bool starts = StartsPicture(first);
    if (!starts && first.plen == 0) break;
    bool headerRead = false;
    // A PLEN of 1 or 2 is too short for a header; the picture then goes on with the format and
    // coding type kept in the state.
    if (first.plen == 0 || first.plen >= 3) {
      H263PictureHeader h{};
      const bool fromExtra = first.plen != 0;
      if (!H263Plus_ReadPictureHeader(fromExtra ? first.extra : first.bits, fromExtra ? first.plen : first.bitsLength,
                                      &h))
        break;
      // Announced before the Rebuildable test, so the description follows the stream even when the
      // list goes to the base.
      if (h.format >= 1 && h.format <= 5 && h.format != r.format) {
        r.format = h.format;
        out->FormatChanged(h.format);
      }
      if (!Rebuildable(h)) return {true, 0};
      r.inter = h.inter;
      r.temporalRef = h.temporalRef;
      headerRead = true;
    }
    if (H263ResetMasks(&r) != 0) return {true, 0};

    // The frame buffer: the fill of a whole picture, the slack, and every
    // payload from here on.
    uint64_t size = uint64_t(H263FillAllowance(r.format, r.inter)) + kH263PlusFrameSlack;
    // payloadLength includes the 2 or 3 header bytes, which makes room for the two zero bytes put
    // back for P.
    for (size_t i = start; i < n; ++i) size += pk[i].payloadLength;
    if (size > UINT32_MAX) break;
    uint8_t* data = nullptr;
    const LMSErr got = out->GetChunk(uint32_t(size), first.time, &data);
    if (got != kErrNone || data == nullptr) {
      if (delivered) return {false, 0};
      return {false, out->SendLost(lastChunkTime + 1)};
    }
    H263Writer w(data, size_t(size));
    r.stopSeq = 0;
    r.partialPending = false;
    // Set only once a chunk is there; until then the caller sends complete lists through the
    // rebuild as well.
    s->primed = true;
    cursor = start;
    int result = 0;
    if (!starts) {
      const unsigned gn = GroupNumber(first);
      if (gn >= r.gobCount) {
        out->ReleaseChunk();
        return {true, 0};
      }
      if (!headerRead) ++r.temporalRef;
      static const uint8_t kZeros[2] = {0, 0};
      w.PutBytes(kZeros, 2);
      result = H263WritePictureStart(&r, gn, first, &w);
    }

    // The runs of consecutive packets, with what is missing between them.
    bool closed = false;
    while (result == 0 && cursor < n) {
      H263ResetRunMask(&r);
      // The cast lets a run cross the wrap from 65535 to 0.
      size_t end = cursor + 1;
      while (end < n && pk[end].seq == uint16_t(pk[end - 1].seq + 1)) ++end;
      result = H263ParseRun(&r, pk, cursor, end, &closed);
      if (result != 0) break;
      // Tested before the copy: the run that closes the picture is not written to it.
      if (closed) {
        cursor = end;  // never the same run again
        break;
      }
      for (size_t i = cursor; i < end; ++i)
        if (!H263CopyPacket(pk[i], &w)) result = kH263Overflow;
      if (result != 0) break;
      cursor = end;
      // The AND can only clear bits, so a macroblock stays missing only while each run's mask
      // still has it set.
      for (unsigned g = 0; g < kH263MaskWords; ++g) r.missingMbs[g] &= r.runMbs[g];
      if (r.partialPending) result = H263CompleteCutGOB(&r, &w);
      if (result != 0) break;
      // After a gap, packets without P are passed over, since they carry no group number to place
      // them by.
      const size_t next = NextP(pk, n, cursor);
      if (next >= n) {
        cursor = n;
        break;
      }
      cursor = next;
      result = H263FillGOBs(&r, GroupNumber(pk[next]), &w);
    }

    if (result == 0 && w.count() > 0) result = H263FillGOBs(&r, 0, &w);
    if (w.failed()) result = kH263Overflow;
    if (result != 0 || w.count() == 0) {
      out->ReleaseChunk();
      return {false, result == kH263Overflow ? kH263Overflow : 0};
    }
    const LMSErr sent = out->SendChunk(uint32_t(w.count()));
    delivered = true;
    // Another pass is made only after a picture that closed early and was sent without error.
    if (!closed || sent != kErrNone) return {false, sent};
  }
  if (delivered) return {false, 0};
  return {false, out->SendLost(lastChunkTime + 1)};
}
