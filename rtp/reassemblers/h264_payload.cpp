/*
 * Converts H.264 RTP payloads into NAL units with 4-byte lengths, and the session's format
 * parameters into the decoder's configuration record. H264_ReadFormatParameters fills an
 * H264Config and an H264ParameterSets from the text; H264_ProfileBytes chooses the three profile
 * bytes from them, and H264_WriteAvcC lays out the record. H264_RewriteFrame works apart from
 * these: it goes through a frame's packets by NAL type, copies single units, splits aggregates and
 * joins fragments, counting results in H264RewriteStats.
 */
#include "rtp/reassemblers/h264_payload.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/text_encoding.h"
#include "platform/host/host_media_types.h"

namespace {

constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;
constexpr size_t kStapAHeader = 1;
constexpr size_t kStapASizeField = 2;
constexpr size_t kFuAHeader = 2;  // FU indicator, FU header
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kNalNriBits = 0x60;
// The text limit below comes to 87384 characters: 65535 bytes are 21845 groups of three, written
// as four characters each, plus one group to spare.
constexpr size_t kMaxParameterSet = 65535;  // a 16-bit length in the record
// A base64 piece longer than this decodes to more than kMaxParameterSet.
constexpr uint32_t kMaxParameterSetText = (kMaxParameterSet + 2) / 3 * 4 + 4;

// Packets of these types are counted and skipped, whereas 25 to 27 and 29 make H264_RewriteFrame
// refuse the frame.
bool IsIgnoredType(uint8_t t) { return t == 0 || t == 30 || t == 31; }

// The length is big-endian and does not count itself: a 5-byte unit takes 9 bytes, starting 00 00
// 00 05. Its width must agree with the length size H264_WriteAvcC announces.
bool WriteUnit(ByteWriter* w, const uint8_t* nal, size_t n) {
  return w->PutBE32(uint32_t(n)) && w->Put(nal, n);
}

bool Same(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  return an == bn && std::memcmp(a, b, an) == 0;
}

// One FU-A unit starting at packets[i]. Answers the index where
// processing goes on (always above i) and writes the unit when it is
// complete.
size_t ScanFragments(const H264Packet* packets, size_t count, size_t i, ByteWriter* w, H264RewriteStats* stats,
                     bool* wrote) {
  *wrote = false;
  const H264Packet& first = packets[i];
  if (first.size < kFuAHeader) {
    ++stats->droppedFragments;
    return i + 1;
  }
  const uint8_t indicator = first.data[0];
  const uint8_t type = H264NalType(first.data[1]);
  const bool started = (first.data[1] & kFuStart) != 0;
  // Starts at 1 for the NAL header byte that is rebuilt below. Fragments of 102 and 52 bytes give
  // 1 + 100 + 50 = 151.
  uint64_t unit = 1;
  size_t j = i;
  for (;;) {
    const H264Packet& p = packets[j];
    if (j > i) {
      // The size test comes first because the later ones read both header bytes. It also keeps the
      // subtraction of kFuAHeader below from wrapping.
      const bool follows = p.size >= kFuAHeader && H264NalType(p.data[0]) == kNalFuA &&
                           p.sequence == uint16_t(packets[j - 1].sequence + 1) && p.time == first.time &&
                           (p.data[1] & kFuStart) == 0 && H264NalType(p.data[1]) == type;
      if (!follows) {
        stats->droppedFragments += uint32_t(j - i);
        return j;  // the packet that stopped the scan is processed next
      }
    }
    unit += p.size - kFuAHeader;
    if (p.data[1] & kFuEnd) break;
    // The list ended without an end bit, so nothing is written and all fragments from i on count
    // as dropped.
    if (++j == count) {
      stats->droppedFragments += uint32_t(j - i);
      return j;
    }
  }
  // A missing start bit is judged only here, so that the rest of a broken unit is consumed and
  // counted in one go instead of packet by packet.
  if (!started || unit > UINT32_MAX) {
    stats->droppedFragments += uint32_t(j - i + 1);
    return j + 1;
  }
  // The importance bits come from the indicator and the type from the FU header: 0x7C and 0x85
  // give 0x60 | 5 = 0x65.
  const uint8_t header = uint8_t((indicator & kNalNriBits) | type);
  // The length stands before the data, which is why the scan adds up the sizes first and writes in
  // a second pass.
  w->PutBE32(uint32_t(unit));
  w->PutByte(header);
  for (size_t k = i; k <= j; ++k) w->Put(packets[k].data + kFuAHeader, packets[k].size - kFuAHeader);
  *wrote = true;
  return j + 1;
}

LMSErr WriteStapA(const H264Packet& p, ByteWriter* w, H264RewriteStats* stats) {
  size_t at = kStapAHeader;
  // Needs a non-empty packet, which the caller ensures; at never passes p.size, so the difference
  // can't wrap. A single byte left at the end is ignored.
  while (p.size - at >= kStapASizeField) {
    const size_t n = PayloadBE16(p.data + at);
    at += kStapASizeField;
    // Units before the bad size are already in w at this point, so its content is incomplete when
    // an error is answered.
    if (n > p.size - at) return kErrStreamBadData;
    if (n > 0) {
      WriteUnit(w, p.data + at, n);
      ++stats->units;
    }
    at += n;
  }
  return kErrNone;
}

// The parameter sets of one sprop-parameter-sets value.
LMSErr ReadParameterSets(const char* value, uint32_t length, H264ParameterSets* sets, H264Config* config) {
  uint32_t at = 0;
  while (at < length) {
    // A zero byte or a space where a piece would begin ends the list without an error.
    if (value[at] == 0 || value[at] == ' ') break;
    const char* comma = static_cast<const char*>(std::memchr(value + at, ',', length - at));
    const uint32_t end = comma ? uint32_t(comma - value) : length;
    const uint32_t pieceLength = end - at;
    // Checked before the buffer is allocated, so the text can't ask for an arbitrarily large one.
    if (pieceLength > kMaxParameterSetText) return kErrStreamBadData;
    std::vector<uint8_t> nal(LMSBase64DecodedSize(pieceLength));
    // Both are in-out: the limits go in, and written comes back as the decoded length, which may
    // be less than the buffer's size.
    uint32_t consumed = pieceLength, written = uint32_t(nal.size());
    if (LMSBase64Decode(value + at, &consumed, nal.data(), &written) != kErrNone) return kErrStreamBadData;
    if (written > kMaxParameterSet) return kErrStreamBadData;
    if (written > 0) {
      if (LMSErr err = H264ParameterSets_Add(sets, nal.data(), written)) return err;
      // Only a sequence parameter set raises the flag; picture parameter sets alone leave it as it
      // was.
      if (H264NalType(nal[0]) == kH264NalSPS) config->haveSprop = true;
    }
    at = comma ? end + 1 : length;
  }
  return kErrNone;
}

LMSErr ReadProfileLevel(const char* value, uint32_t length, H264Config* config) {
  // The decoder below is told to read six characters, so that many must be there. 42E01F gives
  // profile 0x42, compatibility 0xE0 and level 0x1F.
  if (length < 6) return kErrStreamBadData;
  uint8_t bytes[3] = {0, 0, 0};
  uint32_t count = 0;
  // Up to three pairs; what follows them is not read.
  if (LMSErr err = DecodeHexPairs(value, 6, bytes, 3, &count)) return err;
  config->profile = bytes[0];
  config->compatibility = bytes[1];
  config->level = bytes[2];
  config->haveProfile = true;
  return kErrNone;
}

}  // namespace

void H264ParameterSets_Clear(H264ParameterSets* sets) {
  // The stored bytes stay, but with the counts at 0 no entry refers to them, and new sets
  // overwrite them from the start.
  sets->spsCount = sets->ppsCount = sets->used = 0;
}

bool H264ParameterSets_Contains(const H264ParameterSets* sets, const uint8_t* nal, size_t size) {
  if (size == 0) return false;
  // Every type but SPS is looked up among the PPS entries. Another type finds no match there,
  // since H264ParameterSets_Add admits only PPS and the comparison includes the type byte.
  const bool sps = H264NalType(nal[0]) == kH264NalSPS;
  const H264ParameterSets::Entry* list = sps ? sets->sps : sets->pps;
  const uint32_t n = sps ? sets->spsCount : sets->ppsCount;
  for (uint32_t i = 0; i < n; ++i)
    if (Same(sets->data + list[i].offset, list[i].length, nal, size)) return true;
  return false;
}

LMSErr H264ParameterSets_Add(H264ParameterSets* sets, const uint8_t* nal, size_t size) {
  if (nal == nullptr || size == 0 || size > kMaxParameterSet) return kErrStreamBadData;
  const uint8_t type = H264NalType(nal[0]);
  H264ParameterSets::Entry* list;
  uint32_t* n;
  uint32_t most;
  if (type == kH264NalSPS) {
    list = sets->sps;
    n = &sets->spsCount;
    most = kH264MaxSequenceSets;
  } else if (type == kH264NalPPS) {
    list = sets->pps;
    n = &sets->ppsCount;
    most = kH264MaxPictureSets;
  } else {
    return kErrStreamBadData;
  }
  // Both kinds share one data array. used never exceeds its size, so the subtraction can't wrap.
  // Duplicates are not looked for here; H264ParameterSets_Contains is the test for them.
  if (*n >= most || size > kH264ParameterSetBytes - sets->used) return kErrStreamBadData;
  std::memcpy(sets->data + sets->used, nal, size);
  list[*n] = H264ParameterSets::Entry{sets->used, uint32_t(size)};
  ++*n;
  sets->used += uint32_t(size);
  return kErrNone;
}

LMSErr H264_ReadFormatParameters(const char* text, uint32_t length, H264Config* config, H264ParameterSets* sets) {
  *config = H264Config{};
  // Both results are emptied first, so nothing of an earlier description survives. Parameters then
  // apply in text order: a repeated profile replaces the former one, while repeated parameter sets
  // add up.
  H264ParameterSets_Clear(sets);
  FmtpReader reader(text, length);
  FmtpParameter p{};
  while (reader.Next(&p)) {
    if (FmtpNameIs(p, "profile-level-id")) {
      if (LMSErr err = ReadProfileLevel(p.value, p.valueLength, config)) return err;
    } else if (FmtpNameIs(p, "sprop-parameter-sets")) {
      if (LMSErr err = ReadParameterSets(p.value, p.valueLength, sets, config)) return err;
    } else if (FmtpNameIs(p, "packetization-mode")) {
      int32_t mode = 0;
      // A value that is not a number leaves the mode as it was. Mode 2 is interleaved, and its
      // packet types are ones H264_RewriteFrame does not take.
      if (FmtpDecimal(p, &mode)) config->packetizationMode = mode;
      if (config->packetizationMode == 2) return kErrStreamNotImplemented;
    }
  }
  return kErrNone;
}

void H264_ProfileBytes(const H264Config& config, const H264ParameterSets& sets, uint8_t out[3]) {
  // An explicit profile wins over the first SPS; with neither, the bytes stay zero.
  out[0] = out[1] = out[2] = 0;
  if (config.haveProfile) {
    out[0] = config.profile;
    out[1] = config.compatibility;
    out[2] = config.level;
  } else if (sets.spsCount > 0 && sets.sps[0].length >= 4) {
    // Skips the NAL header byte, hence the minimum length of 4: 67 42 E0 1F gives 42 E0 1F.
    std::memcpy(out, sets.data + sets.sps[0].offset + 1, 3);
  }
}

bool H264_WriteAvcC(const H264ParameterSets& sets, const uint8_t profile[3], ByteWriter* w) {
  w->PutByte(1);
  w->Put(profile, 3);
  w->PutByte(0xFF);  // 4-byte NAL unit lengths
  // The upper three bits are reserved ones and the count has the lower five, so one set gives 0xE1
  // and 31 is the most that fits.
  w->PutByte(uint8_t(0xE0 | sets.spsCount));
  for (uint32_t i = 0; i < sets.spsCount; ++i) {
    // The cast loses nothing, as H264ParameterSets_Add refuses sets above 65535 bytes.
    w->PutBE16(uint16_t(sets.sps[i].length));
    w->Put(sets.data + sets.sps[i].offset, sets.sps[i].length);
  }
  w->PutByte(uint8_t(sets.ppsCount));
  for (uint32_t i = 0; i < sets.ppsCount; ++i) {
    w->PutBE16(uint16_t(sets.pps[i].length));
    w->Put(sets.data + sets.pps[i].offset, sets.pps[i].length);
  }
  return !w->failed();
}

void H264_WriteImageDescription(uint16_t width, uint16_t height, const unsigned char* name, uint8_t* out86) {
  HostImageDescription d{};
  d.idSize = kImageDescriptionFixedSize;
  d.cType = FCC("avc1");
  d.version = 1;
  d.revisionLevel = 1;
  d.vendor = FCC("nrwl");
  d.temporalQuality = 0;
  d.spatialQuality = 512;
  d.width = int16_t(width);
  d.height = int16_t(height);
  d.hRes = d.vRes = 72 * kFixed1;
  d.dataSize = 0;
  d.frameCount = 1;
  if (name) {
    // The name is a Pascal string, its length in the first byte. A name of 40 characters is cut to
    // 31, which with the length byte makes 32.
    const uint8_t n = name[0] > 31 ? 31 : name[0];
    d.name[0] = n;
    std::memcpy(d.name + 1, name + 1, n);
  }
  d.depth = 24;
  d.clutID = -1;
  // The record's fields fill its first 86 bytes (the struct rounds up).
  static_assert(offsetof(HostImageDescription, clutID) + 2 == kImageDescriptionFixedSize);
  std::memcpy(out86, &d, kImageDescriptionFixedSize);
}

LMSErr H264_RewriteFrame(const H264Packet* packets, size_t count, ByteWriter* w, H264RewriteStats* stats) {
  H264RewriteStats local{};
  // Without a caller's record the counts go to a local one, so the code below need not test for
  // null.
  if (stats == nullptr) stats = &local;
  *stats = H264RewriteStats{};
  size_t i = 0;
  while (i < count) {
    const H264Packet& p = packets[i];
    if (p.size == 0) {
      ++i;
      continue;
    }
    const uint8_t type = H264NalType(p.data[0]);
    if (type >= 1 && type <= 23) {
      WriteUnit(w, p.data, p.size);
      ++stats->units;
      ++i;
    } else if (type == kNalStapA) {
      if (LMSErr err = WriteStapA(p, w, stats)) return err;
      ++i;
    } else if (type == kNalFuA) {
      bool wrote = false;
      // The index that comes back is always above i, even for a broken unit, so the loop moves
      // forward.
      i = ScanFragments(packets, count, i, w, stats, &wrote);
      if (wrote) ++stats->units;
    } else if (IsIgnoredType(type)) {
      ++stats->ignoredPackets;
      ++i;
    } else {
      return kErrStreamBadData;
    }
    if (w->failed()) return kErrStreamBadData;
  }
  // Asked once more because empty packets skip the test inside the loop, and an empty list never
  // reaches it.
  return w->failed() ? kErrStreamBadData : kErrNone;
}
