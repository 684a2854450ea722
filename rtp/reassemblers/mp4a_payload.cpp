/*
 * Turns SDP format text into an Mp4aConfig, cuts RTP payloads into access units by that record,
 * joins units that span packets and converts unit counts to time. Mp4a_ReadFormatParameters has to
 * come first: the mode, headerBytes and auHeaders it fills decide which splitter Mp4a_SplitPacket
 * runs and how headers are read. Units handed to the visitor point into the payload and last no
 * longer than it does, so Mp4aFragment copies the bytes it keeps.
 */
#include "rtp/reassemblers/mp4a_payload.h"

#include <cstring>

#include "core/string_utils.h"
#include "rtp/reassemblers/payload_support.h"

namespace {

// The 16 configuration bits run from bit 15 to bit 30, so four bytes are the least that hold them.
constexpr uint32_t kLatmConfigMinBytes = 4;
constexpr uint8_t kLatmVersion0SameFraming = 0x4;  // the high nibble of the first byte
constexpr unsigned kLatmAudioConfigBit = 15;
constexpr uint32_t kLatmLengthContinues = 255;

struct ModeRow {
  uint16_t mode;
  const char* name;
  uint16_t sizeLength, indexLength, indexDeltaLength;
  uint16_t headerBytes;
  uint16_t samplesPerUnit;
};
// SplitGeneric reads both kinds of index with one shift and one mask, so a row with headers must
// keep indexLength equal to indexDeltaLength, and sizeLength + indexLength equal to headerBytes x
// 8 (13 + 3 = 16 for AAC-hbr).
constexpr ModeRow kModes[] = {
    {kMp4aModeCelpCbr, "CELP-cbr", 0, 0, 0, 0, 160},
    {kMp4aModeCelpVbr, "CELP-vbr", 6, 2, 2, 1, 160},
    {kMp4aModeAacLbr, "AAC-lbr", 6, 2, 2, 1, 1024},
    {kMp4aModeAacHbr, "AAC-hbr", 13, 3, 3, 2, 1024},
};

// On failure *out keeps its earlier value, so an out-of-range number such as 70000 leaves the
// field as it was.
bool NumberOf(const FmtpParameter& p, uint16_t* out) {
  int32_t v = 0;
  if (!FmtpDecimal(p, &v) || v < 0 || v > 0xFFFF) return false;
  *out = uint16_t(v);
  return true;
}

bool ValueIs(const FmtpParameter& p, const char* text) {
  const size_t n = std::strlen(text);
  return p.valueLength == n && EqualCharsCI(p.value, text, n);
}

// Checks the mode against what it requires and completes the record.
LMSErr CompleteMode(Mp4aConfig* c) {
  c->defaultSamplesPerUnit = 1024;
  if (c->mode == kMp4aModeLatm) return kErrNone;
  for (const ModeRow& row : kModes) {
    if (row.mode != c->mode) continue;
    c->defaultSamplesPerUnit = row.samplesPerUnit;
    // CELP-cbr leaves auHeaders false, which makes SplitGeneric refuse its packets with
    // kErrStreamState.
    if (row.headerBytes == 0) return c->constantSize > 0 ? kErrNone : kErrParam;
    if (c->sizeLength != row.sizeLength || c->indexLength != row.indexLength ||
        c->indexDeltaLength != row.indexDeltaLength)
      return kErrParam;
    c->headerBytes = row.headerBytes;
    c->auHeaders = true;
    return kErrNone;
  }
  return kErrNone;  // any other mode is taken as it stands (without AU headers)
}

LMSErr SplitGeneric(const Mp4aConfig& c, const uint8_t* p, size_t size, Mp4aUnitVisitor visit, void* context) {
  // Also guards the division below: CompleteMode sets auHeaders only together with a nonzero
  // headerBytes.
  if (!c.auHeaders) return kErrStreamState;
  if (size < 2) return kErrStreamBadData;
  // The first two bytes count header bits, not bytes: in AAC-hbr a value of 32 means two 16-bit
  // headers, so unit data starts at 2 + 2 x 2 = 6.
  const uint32_t headerBits = PayloadBE16(p);
  const uint32_t unitBits = 8u * c.headerBytes;
  if (headerBits % unitBits != 0) return kErrStreamBadData;
  const size_t count = headerBits / unitBits;
  const size_t headersEnd = 2 + count * c.headerBytes;
  if (headersEnd > size) return kErrStreamBadData;
  size_t at = headersEnd;
  const uint32_t indexMask = (1u << c.indexLength) - 1;
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* h = p + 2 + k * c.headerBytes;
    const uint32_t header = c.headerBytes == 2 ? PayloadBE16(h) : h[0];
    // With a 3-bit index, header 0x0642 gives size 200 and index 2.
    const uint32_t unitSize = header >> c.indexLength;
    Mp4aUnit u{p + at, unitSize, unitSize, header & indexMask};
    if (unitSize > size - at) {
      // Only a packet of one unit may hold a part of it.
      if (count != 1) return kErrStreamBadData;
      u.size = uint32_t(size - at);
    }
    visit(context, u);
    at += u.size;
  }
  return kErrNone;
}

LMSErr SplitLatm(const uint8_t* p, size_t size, Mp4aUnitVisitor visit, void* context) {
  size_t at = 0;
  while (at < size) {
    uint64_t length = 0;
    uint8_t b = 0;
    // Length bytes add up until one is below 255: 255, 255, 10 makes 520, and a unit of exactly
    // 255 bytes needs 255, 0.
    do {
      if (at >= size) return kErrStreamBadData;
      b = p[at++];
      length += b;
    } while (b == kLatmLengthContinues);
    Mp4aUnit u{p + at, uint32_t(length), uint32_t(length), 0};
    if (length > size - at) {
      // A unit that runs past the packet continues in the next ones.
      if (length > UINT32_MAX) return kErrStreamBadData;
      u.size = uint32_t(size - at);
    }
    visit(context, u);
    at += u.size;
  }
  return kErrNone;
}

}  // namespace

bool Mp4a_LatmAudioConfig(const uint8_t* muxConfig, uint32_t size, uint8_t out[2]) {
  if (muxConfig == nullptr || size < kLatmConfigMinBytes) return false;
  BitReader bits(muxConfig, size);
  bits.Skip(kLatmAudioConfigBit);
  const uint32_t v = bits.Read(16);
  if (bits.exhausted()) return false;
  out[0] = uint8_t(v >> 8);
  out[1] = uint8_t(v);
  return true;
}

LMSErr Mp4a_ReadFormatParameters(const char* text, uint32_t length, bool latm, Mp4aConfig* c) {
  *c = Mp4aConfig{};
  c->mode = latm ? kMp4aModeLatm : kMp4aModeNone;
  FmtpReader reader(text, length);
  FmtpParameter p{};
  uint8_t raw[kMp4aMaxConfigBytes];
  uint32_t rawSize = 0;
  bool haveConfig = false;
  while (reader.Next(&p)) {
    if (FmtpNameIs(p, "config")) {
      if (LMSErr err = DecodeHexPairs(p.value, p.valueLength, raw, sizeof raw, &rawSize)) return err;
      haveConfig = true;
    } else if (latm) {
      if (FmtpNameIs(p, "cpresent")) {
        int32_t v = 0;
        if (FmtpDecimal(p, &v) && v == 1) return kErrStreamNotImplemented;
      }
    } else if (FmtpNameIs(p, "mode")) {
      c->mode = kMp4aModeNone;
      for (const ModeRow& row : kModes)
        if (ValueIs(p, row.name)) c->mode = row.mode;
      if (c->mode == kMp4aModeNone) return kErrStreamBadData;
    } else if (FmtpNameIs(p, "constantsize")) {
      NumberOf(p, &c->constantSize);
    } else if (FmtpNameIs(p, "sizelength")) {
      NumberOf(p, &c->sizeLength);
    } else if (FmtpNameIs(p, "indexlength")) {
      NumberOf(p, &c->indexLength);
    } else if (FmtpNameIs(p, "indexdeltalength")) {
      NumberOf(p, &c->indexDeltaLength);
    }
  }
  if (haveConfig && rawSize > 0) {
    if (latm) {
      if ((raw[0] >> 4) != kLatmVersion0SameFraming || rawSize < kLatmConfigMinBytes) return kErrParam;
      if (!Mp4a_LatmAudioConfig(raw, rawSize, c->config)) return kErrParam;
      c->configSize = 2;
    } else {
      std::memcpy(c->config, raw, rawSize);
      c->configSize = rawSize;
    }
  } else if (haveConfig && latm) {
    return kErrParam;
  }
  // The mode is checked only after the whole text is read, because the header sizes may follow the
  // mode parameter.
  return CompleteMode(c);
}

LMSErr Mp4a_SplitPacket(const Mp4aConfig& config, const uint8_t* payload, size_t size, Mp4aUnitVisitor visit,
                        void* context) {
  if (payload == nullptr && size > 0) return kErrParam;
  return config.mode == kMp4aModeLatm ? SplitLatm(payload, size, visit, context)
                                      : SplitGeneric(config, payload, size, visit, context);
}

void Mp4aFragment_Start(Mp4aFragment* f, const Mp4aUnit& unit, int64_t time, uint16_t sequence) {
  // A unit above kMp4aMaxUnitBytes never becomes active; this test keeps the copy in
  // Mp4aFragment_Add inside data. Callers must look at active afterwards.
  f->active = unit.total <= kMp4aMaxUnitBytes && unit.size < unit.total;
  f->time = time;
  f->index = unit.index;
  f->total = unit.total;
  f->have = 0;
  f->nextSequence = sequence;
  if (f->active) Mp4aFragment_Add(f, unit.data, unit.size, sequence);
}

bool Mp4aFragment_Continues(const Mp4aFragment* f, int64_t time, uint16_t sequence) {
  return f->active && f->time == time && f->nextSequence == sequence;
}

uint32_t Mp4aFragment_Add(Mp4aFragment* f, const uint8_t* data, uint32_t size, uint16_t sequence) {
  // With total 1000, have 700 and size 400, 300 bytes are taken and the count returned lets a LATM
  // caller split the other 100 as new units. have never passes total, so the subtraction cannot
  // wrap.
  const uint32_t take = size < f->total - f->have ? size : f->total - f->have;
  if (take) std::memcpy(f->data + f->have, data, take);
  f->have += take;
  f->nextSequence = uint16_t(sequence + 1);
  return take;
}

int64_t Mp4a_UnitOffset(uint64_t offset, uint32_t samplesPerUnit, uint32_t timeScale, uint32_t sampleRate) {
  if (sampleRate == 0) return 0;
  // The whole offset is scaled before rounding so that errors do not add up: three units of 1024
  // samples at 44100 Hz in a 90000 scale give 6269, where three rounded steps of 2090 would give
  // 6270.
  const unsigned __int128 samples = (unsigned __int128)offset * samplesPerUnit;
  if (timeScale == sampleRate) return samples > INT64_MAX ? INT64_MAX : int64_t(samples);
  const unsigned __int128 scaled = (samples * timeScale + sampleRate / 2) / sampleRate;
  return scaled > INT64_MAX ? INT64_MAX : int64_t(scaled);
}

uint32_t Mp4a_FrameCount(uint32_t samplesPerUnit, uint32_t timeScale, uint32_t sampleRate) {
  const int64_t n = Mp4a_UnitOffset(1, samplesPerUnit, timeScale, sampleRate);
  return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}
