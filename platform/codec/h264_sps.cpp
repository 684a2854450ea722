/*
 * Extracts picture size, profile and level from a sequence parameter set. Rbsp drops the header
 * and escape bytes, Bits reads the result from the high bit down, and ReadSpsSize walks the fields
 * in stream order, because each field's position depends on the lengths of those before it.
 * Unneeded fields are therefore still read. A failed read sticks in Bits, so one check before the
 * size arithmetic covers the whole walk.
 */
#include "platform/codec/h264_sps.h"

#include <vector>

#include "platform/codec/atom_reader.h"

namespace lmscodec {

namespace {

// The largest length that the 16-bit size field read in FirstSpsOfAvcC can hold.
constexpr size_t kMaxSpsBytes = 65535;

class Bits {
 public:
  explicit Bits(const std::vector<uint8_t>& b) : b_(b) {}
  // Reads up to 32 bits. Zero bits gives 0 and consumes nothing, which UE relies on for the code
  // "1". Past the end it returns 0 and sets bad_ for good.
  uint32_t U(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at_ >= b_.size() * 8) {
        bad_ = true;
        return 0;
      }
      v = (v << 1) | ((b_[at_ >> 3] >> (7 - (at_ & 7))) & 1);
      ++at_;
    }
    return v;
  }
  // Counts zeros up to the first 1, then reads that many more bits. For 00101, two zeros and the
  // trailing 01 give 4 - 1 + 1 = 4. A read past the end also returns 0, but bad_ stops the loop.
  uint32_t UE() {
    unsigned zeros = 0;
    while (!bad_ && U(1) == 0)
      if (++zeros > 31) bad_ = true;
    if (bad_) return 0;
    const uint64_t v = (uint64_t(1) << zeros) - 1 + U(zeros);
    if (v > UINT32_MAX) bad_ = true;
    return uint32_t(v);
  }
  // Maps the codes 1, 2, 3, 4 to 1, -1, 2, -2.
  int64_t SE() {
    const uint32_t k = UE();
    return (k & 1) ? int64_t((uint64_t(k) + 1) / 2) : -int64_t(k / 2);
  }
  bool bad() const { return bad_; }

 private:
  // Held by reference, so the vector must outlive the reader.
  const std::vector<uint8_t>& b_;
  size_t at_ = 0;
  bool bad_ = false;
};

// The RBSP: the bytes after the header with every 0x000003 turned into 0x0000.
std::vector<uint8_t> Rbsp(const uint8_t* nal, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {
    // 00 00 03 01 becomes 00 00 01. The count restarts after the dropped 3, so a second escape
    // right behind it needs two new zeros.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

// The values are thrown away; the list is walked only to reach the field after it. Once next
// becomes 0 no more deltas are read, so the number of codes depends on the values themselves.
void SkipScalingList(Bits& b, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && !b.bad(); ++j) {
    if (next != 0) next = ((last + b.SE()) % 256 + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool HasChromaFields(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadSpsSize(const uint8_t* nal, size_t size, SpsSize* out) {
  if (nal == nullptr || size < 4 || size > kMaxSpsBytes || (nal[0] & 0x1F) != 7) return false;
  const std::vector<uint8_t> rbsp = Rbsp(nal, size);
  Bits b(rbsp);
  const uint32_t profile = b.U(8);
  b.U(8);  // constraint flags
  const uint32_t level = b.U(8);
  if (b.UE() > 31) return false;  // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separatePlanes = false;
  if (HasChromaFields(profile)) {
    chroma = b.UE();
    if (chroma > 3) return false;
    if (chroma == 3) separatePlanes = b.U(1) != 0;
    // Stopping after a bad first depth cannot misalign the reader, because the function returns at
    // once.
    if (b.UE() > 6 || b.UE() > 6) return false;  // bit depths
    b.U(1);
    if (b.U(1)) {  // scaling matrices
      // The first six lists have 16 entries, the rest 64.
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists && !b.bad(); ++i)
        if (b.U(1)) SkipScalingList(b, i < 6 ? 16 : 64);
    }
  }
  if (b.UE() > 12) return false;  // log2_max_frame_num - 4
  const uint32_t pocType = b.UE();
  if (pocType == 0) {
    if (b.UE() > 12) return false;
  } else if (pocType == 1) {
    b.U(1);
    b.SE();
    b.SE();
    const uint32_t cycle = b.UE();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !b.bad(); ++i) b.SE();
  } else if (pocType != 2) {
    return false;
  }
  b.UE();    // max_num_ref_frames
  b.U(1);    // gaps allowed
  const uint64_t widthMbs = uint64_t(b.UE()) + 1;
  const uint64_t heightUnits = uint64_t(b.UE()) + 1;
  const bool frameMbsOnly = b.U(1) != 0;
  if (!frameMbsOnly) b.U(1);
  b.U(1);  // direct_8x8_inference
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (b.U(1)) {
    cropLeft = b.UE();
    cropRight = b.UE();
    cropTop = b.UE();
    cropBottom = b.UE();
  }
  // Must precede the size arithmetic: after a failed read the fields come back as zeros that would
  // pass for real values.
  if (b.bad()) return false;
  const uint64_t heightMbs = heightUnits * (frameMbsOnly ? 1 : 2);
  uint64_t width = widthMbs * 16, height = heightMbs * 16;
  // Crop units by chroma format (Table 6-1).
  const uint64_t subW = (chroma == 1 || chroma == 2) && !separatePlanes ? 2 : 1;
  const uint64_t subH = chroma == 1 && !separatePlanes ? 2 : 1;
  const uint64_t unitX = chroma == 0 || separatePlanes ? 1 : subW;
  // For 4:2:0 frames of 120 x 68 macroblocks, the height is 1088; a bottom crop of 4 units of 2
  // rows removes 8 and leaves 1080. Field-capable streams double the unit again.
  const uint64_t unitY = (chroma == 0 || separatePlanes ? 1 : subH) * (frameMbsOnly ? 1 : 2);
  const uint64_t cropX = (cropLeft + cropRight) * unitX, cropY = (cropTop + cropBottom) * unitY;
  // Refusing a crop equal to the whole picture keeps the subtractions from wrapping and the size
  // above zero.
  if (cropX >= width || cropY >= height) return false;
  width -= cropX;
  height -= cropY;
  if (width > UINT32_MAX || height > UINT32_MAX) return false;
  *out = SpsSize{uint32_t(width), uint32_t(height), uint8_t(profile), uint8_t(level)};
  return true;
}

// On success *sps points into the caller's record, so it is valid only as long as that record.
bool FirstSpsOfAvcC(const uint8_t* data, size_t size, const uint8_t** sps, size_t* spsSize) {
  if (!IsWellFormedAvcC(data, size)) return false;
  const size_t n = (size_t(data[6]) << 8) | data[7];
  if (size < 8 + n) return false;
  *sps = data + 8;
  *spsSize = n;
  return true;
}

}  // namespace lmscodec
