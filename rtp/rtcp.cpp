/*
 * Builds, checks and reads RTCP packets, and holds the arithmetic for report timing, NTP stamps
 * and jitter. The builders write big-endian fields into a caller's buffer and answer 0 when it is
 * too small; two of the functions wrap the bytes in a message block instead. On the reading side a
 * compound is checked whole before its first packet reaches a visitor, which can then hand that
 * packet to the helpers for report blocks, BYE sources, SDES text and APP items. Those helpers
 * check bounds again and read in place.
 */
#include "rtp/rtcp.h"

#include <algorithm>
#include <cstring>

#include "core/process_random.h"
#include "rtp/rtp_wire.h"

namespace {

using rtpwire::Put16;
using rtpwire::Put32;
using rtpwire::Get16;
using rtpwire::Get32;

// Null counts as empty, and the scan stops at kRtcpTextMax, so a longer text is cut and its
// terminator is never looked for beyond that point.
size_t BoundedLength(const char* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < kRtcpTextMax && text[n] != '\0') ++n;
  return n;
}

// Writes type, length and text without a terminator, and returns the position for the next item.
// The caller must have reserved 2 bytes plus the bounded text length.
uint8_t* PutSdesItem(uint8_t* p, uint8_t type, const char* text) {
  const size_t n = BoundedLength(text);
  p[0] = type;
  p[1] = uint8_t(n);
  if (n) std::memcpy(p + 2, text, n);
  return p + 2 + n;
}

// Cuts the text to leave room for the terminator. The capacity must be at least 1, since capacity
// - 1 would wrap at zero.
void CopyText(char* dst, size_t capacity, const uint8_t* src, size_t length) {
  const size_t n = std::min(length, capacity - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// --- compound checks ---------------------------------------------------------

bool SdesChunksFit(const uint8_t* p, size_t length, uint32_t chunks) {
  // Skips the common header, then walks every chunk: a 4-byte source followed by items up to an
  // END byte.
  size_t pos = 4;
  for (uint32_t c = 0; c < chunks; ++c) {
    if (pos + 4 > length) return false;
    pos += 4;
    bool ended = false;
    while (pos < length) {
      const uint8_t type = p[pos];
      if (type == 0) {
        // At least one byte is consumed and the next chunk starts on a word boundary: an END at 12
        // or at 15 both lead to 16.
        pos = (pos + 4) & ~size_t(3);  // the END byte, then to the next word
        ended = true;
        break;
      }
      if (pos + 2 > length) return false;
      const size_t itemEnd = pos + 2 + p[pos + 1];
      if (itemEnd > length) return false;
      pos = itemEnd;
    }
    if (!ended && c + 1 < chunks) return false;  // only the last chunk may end with the packet
    if (pos > length) return false;
  }
  return true;
}

bool ByeFits(const uint8_t* p, size_t length, uint32_t count) {
  // The sources follow the 4-byte header; if bytes remain after them, the first is the reason's
  // length and the reason must fit as well.
  size_t pos = 4 + 4 * size_t(count);
  if (pos > length) return false;
  if (pos < length) return pos + 1 + p[pos] <= length;  // optional reason text
  return true;
}

// Checks the smallest length the packet's count implies. Bytes beyond the report blocks are
// accepted, and types not listed here pass with just their header checked.
bool PacketBodyFits(uint8_t type, uint8_t count, const uint8_t* p, size_t length) {
  switch (type) {
    case kRtcpSR: return length >= kRtcpSrSize + kRtcpReportBlockSize * size_t(count);
    case kRtcpRR: return length >= 8 + kRtcpReportBlockSize * size_t(count);
    case kRtcpSDES: return SdesChunksFit(p, length, count);
    case kRtcpBYE: return ByeFits(p, length, count);
    case kRtcpAPP: return length >= 12;
    default: return true;
  }
}

// One packet at p with `remaining` bytes left; fills out and the total size
// (padding included) or answers false.
bool ParsePacket(const uint8_t* p, size_t remaining, RtcpPacket* out, size_t* total) {
  if (remaining < 4) return false;
  // The top two bits must hold version 2.
  if ((p[0] & 0xC0) != 0x80) return false;
  // The length field counts 32-bit words less one, so a field of 6 means 28 bytes.
  const size_t size = (size_t(Get16(p + 2)) + 1) * 4;
  if (size > remaining) return false;
  size_t length = size;
  // The last byte tells how many bytes of padding to drop, itself included. It may not reach into
  // the 4-byte header: a 32-byte packet ending in 4 leaves 28 bytes for the body checks, while the
  // walk still advances by 32.
  if (p[0] & 0x20) {
    const uint8_t padding = p[size - 1];
    if (padding == 0 || padding > size - 4) return false;
    length -= padding;
  }
  const uint8_t type = p[1];
  const uint8_t count = p[0] & 0x1F;
  if (!PacketBodyFits(type, count, p, length)) return false;
  *out = RtcpPacket{type, count, p, length};
  *total = size;
  return true;
}

// Reads fixed offsets without checking them, so the packet must have passed PacketBodyFits. The
// visitor's answer is handed back: false ends the walk.
bool Dispatch(RtcpVisitor& v, const RtcpPacket& pk) {
  switch (pk.type) {
    case kRtcpSR: {
      RtcpSenderInfo info{Get32(pk.data + 4), Get32(pk.data + 8), Get32(pk.data + 12),
                          Get32(pk.data + 16), Get32(pk.data + 20), Get32(pk.data + 24)};
      return v.OnSenderReport(pk, info);
    }
    case kRtcpRR: return v.OnReceiverReport(pk, Get32(pk.data + 4));
    case kRtcpSDES: return v.OnSdes(pk);
    case kRtcpBYE: return v.OnBye(pk);
    case kRtcpAPP: return v.OnApp(pk, Get32(pk.data + 4), Get32(pk.data + 8));
    default: return v.OnOther(pk);
  }
}

}  // namespace

// --- writing -----------------------------------------------------------------

void RtcpWriteHeader(uint8_t* packet, uint32_t count, uint8_t type, uint16_t lengthWordsMinusOne) {
  // Version 2 with the padding bit clear; the count is masked to its five bits so that it can't
  // spill into them.
  packet[0] = uint8_t(0x80 | (count & 31));
  packet[1] = type;
  Put16(packet + 2, lengthWordsMinusOne);
}

size_t RtcpBuildSenderReport(uint8_t* out, size_t capacity, const RtcpSenderInfo& info) {
  if (capacity < kRtcpSrSize) return 0;
  RtcpWriteHeader(out, 0, kRtcpSR, 6);
  Put32(out + 4, info.ssrc);
  Put32(out + 8, info.ntpSeconds);
  Put32(out + 12, info.ntpFraction);
  Put32(out + 16, info.rtpTimestamp);
  Put32(out + 20, info.packets);
  Put32(out + 24, info.octets);
  return kRtcpSrSize;
}

size_t RtcpBuildReceiverReport(uint8_t* out, size_t capacity, uint32_t ssrc, const RtcpReportBlock* block) {
  // A report without a block is 8 bytes (length field 1), one with a block 32 bytes (length field
  // 7).
  const size_t size = block ? 32 : 8;
  if (capacity < size) return 0;
  RtcpWriteHeader(out, block ? 1 : 0, kRtcpRR, block ? 7 : 1);
  Put32(out + 4, ssrc);
  if (block) {
    Put32(out + 8, block->ssrc);
    // The loss count shares its word with the fraction in the top byte, so it is clamped first; a
    // larger count would corrupt the fraction.
    const uint32_t lost = std::min(block->cumulativeLost, kRtcpCumulativeLostMax);
    Put32(out + 12, (uint32_t(block->fraction) << 24) | lost);
    Put32(out + 16, block->extendedMax);
    Put32(out + 20, block->jitter);
    Put32(out + 24, block->lsr);
    Put32(out + 28, block->dlsr);
  }
  return size;
}

size_t RtcpBuildSdes(uint8_t* out, size_t capacity, uint32_t ssrc, const char* cname, const char* name,
                     const char* tool) {
  const size_t texts = BoundedLength(cname) + BoundedLength(name) + BoundedLength(tool);
  // The 14 bytes are header, source and three 2-byte item heads. Rounding goes up to the next word
  // even from an exact multiple, so at least one zero byte remains to end the chunk: 10 text bytes
  // use 24 and give 28, 1 text byte uses 15 and gives 16.
  const size_t size = ((14 + texts) / 4 + 1) * 4;
  if (capacity < size) return 0;
  // Clearing first supplies the END byte and the padding behind the last item.
  std::memset(out, 0, size);
  RtcpWriteHeader(out, 1, kRtcpSDES, uint16_t(size / 4 - 1));
  Put32(out + 4, ssrc);
  uint8_t* p = out + 8;
  p = PutSdesItem(p, 1, cname);
  p = PutSdesItem(p, 2, name);
  PutSdesItem(p, 6, tool);
  return size;
}

size_t RtcpBuildAck(uint8_t* out, size_t capacity, uint32_t ssrc, uint32_t mediaSsrc, uint16_t baseSeq,
                    const uint8_t* bitmap, uint32_t words) {
  const size_t size = 20 + 4 * size_t(words);
  // The length field holds 4 + words in 16 bits, hence the upper limit on words. A null bitmap is
  // accepted only with zero words.
  if (capacity < size || words > 0xFFFF - 4 || (words && bitmap == nullptr)) return 0;
  std::memset(out, 0, size);
  RtcpWriteHeader(out, 0, kRtcpAPP, uint16_t(4 + words));
  Put32(out + 4, ssrc);
  Put32(out + 8, FCC("ack "));
  Put32(out + 12, mediaSsrc);
  // The sequence number takes the low half of its word; bytes 16 and 17 stay zero from the
  // clearing above.
  Put16(out + 18, baseSeq);
  if (words) std::memcpy(out + 20, bitmap, 4 * size_t(words));
  return size;
}

LMSErr RtcpBytesToBlock(const uint8_t* bytes, size_t length, MsgBlock** outBlock) {
  if (outBlock == nullptr) return kErrParam;
  *outBlock = nullptr;
  MsgBlock* block = nullptr;
  // The size test comes first because the allocation takes a 32-bit length, and a larger one would
  // be cut silently by the cast.
  if (length > UINT32_MAX || MsgBlock_Alloc(uint32_t(length), 0, &block) != kErrNone || block == nullptr)
    return kErrMemFull;
  if (length) std::memcpy(block->wptr, bytes, length);
  block->wptr += length;
  *outBlock = block;
  return kErrNone;
}

LMSErr RtcpBuildSdesBlock(uint32_t ssrc, const char* cname, const char* name, const char* tool,
                          MsgBlock** outBlock) {
  if (outBlock == nullptr) return kErrParam;
  *outBlock = nullptr;
  MsgBlock* block = nullptr;
  if (MsgBlock_Alloc(kRtcpSdesBlockSize, 0, &block) != kErrNone || block == nullptr) return kErrMemFull;
  // The write pointer advances by the bytes actually built, so the block's content ends with the
  // SDES packet and not with the allocation.
  block->wptr += RtcpBuildSdes(block->wptr, kRtcpSdesBlockSize, ssrc, cname, name, tool);
  *outBlock = block;
  return kErrNone;
}

// Items are packed back to back with no alignment. Nothing is bounds-checked here: the caller must
// provide 4 + length bytes.
uint8_t* RtcpWriteAppItem(uint8_t* cursor, uint16_t name, uint8_t length, const uint8_t* value) {
  Put16(cursor, name);
  cursor[2] = 0;
  cursor[3] = length;
  if (length) std::memcpy(cursor + 4, value, length);
  return cursor + 4 + length;
}

RtcpLmssWriter::RtcpLmssWriter(uint32_t ssrc, uint32_t sourceSsrc) {
  Put32(bytes_ + 4, ssrc);
  Put32(bytes_ + 8, FCC("LMSS"));
  Put32(bytes_ + 12, sourceSsrc);
}

bool RtcpLmssWriter::AddItem(uint16_t name, const uint8_t* value, uint8_t length) {
  // Refuses an item that does not fit and leaves the writer unchanged, so a smaller one may still
  // be added afterwards.
  if (used_ + 4 + length > kRtcpLmssMaxSize) return false;
  RtcpWriteAppItem(bytes_ + used_, name, length, value);
  used_ += 4 + size_t(length);
  return true;
}

bool RtcpLmssWriter::AddU16(uint16_t name, uint16_t value) {
  uint8_t v[2];
  Put16(v, value);
  return AddItem(name, v, 2);
}

bool RtcpLmssWriter::AddU32(uint16_t name, uint32_t value) {
  uint8_t v[4];
  Put32(v, value);
  return AddItem(name, v, 4);
}

// Pads to a word and fills in the header and item word count, which depend on the final size. One
// 2-byte value makes 6 item bytes: 26 used, 28 in total, length field 6, item count 2. The
// returned pointer refers to the writer's own buffer, so it is valid only as long as the writer.
const uint8_t* RtcpLmssWriter::Finish(size_t* outLength) {
  const size_t itemBytes = used_ - 20;
  const size_t total = (used_ + 3) & ~size_t(3);
  std::memset(bytes_ + used_, 0, total - used_);
  RtcpWriteHeader(bytes_, 0, kRtcpAPP, uint16_t(total / 4 - 1));
  Put16(bytes_ + 16, 0);
  Put16(bytes_ + 18, uint16_t((itemBytes + 3) / 4));
  if (outLength) *outLength = total;
  return bytes_;
}

// --- reading -----------------------------------------------------------------

LMSErr RtcpValidateCompound(const uint8_t* bytes, size_t length) {
  // An empty compound is an error, as is any packet that fails its checks; each accepted packet is
  // at least 4 bytes, so the loop always advances.
  if (bytes == nullptr || length == 0) return kErrStreamBadData;
  size_t pos = 0;
  while (pos < length) {
    RtcpPacket packet;
    size_t total = 0;
    if (!ParsePacket(bytes + pos, length - pos, &packet, &total)) return kErrStreamBadData;
    pos += total;
  }
  return kErrNone;
}

LMSErr RtcpWalk(const uint8_t* bytes, size_t length, RtcpVisitor& visitor) {
  // Checking everything first means a visitor sees no packet at all from a compound with a bad
  // tail. It also lets the second pass ignore ParsePacket's answer.
  if (LMSErr err = RtcpValidateCompound(bytes, length)) return err;
  size_t pos = 0;
  while (pos < length) {
    RtcpPacket packet;
    size_t total = 0;
    ParsePacket(bytes + pos, length - pos, &packet, &total);
    pos += total;
    // A visitor that stops early is not an error; the result is still kErrNone.
    if (!Dispatch(visitor, packet)) break;
  }
  return kErrNone;
}

uint32_t RtcpSenderReportMiddle(const RtcpSenderInfo& info) {
  // Takes the middle 32 bits of the 64-bit stamp: seconds 0x12345678 and fraction 0x9ABCDEF0 give
  // 0x56789ABC.
  return (info.ntpSeconds << 16) | (info.ntpFraction >> 16);
}

RtcpReportBlock RtcpReportBlockAt(const RtcpPacket& packet, uint32_t index) {
  // Blocks start after the sender information in an SR and after the reporter's source in any
  // other type. An index out of range yields an all-zero block.
  const size_t first = packet.type == kRtcpSR ? kRtcpSrSize : 8;
  const size_t at = first + kRtcpReportBlockSize * size_t(index);
  if (index >= packet.count || at + kRtcpReportBlockSize > packet.length) return RtcpReportBlock{};
  const uint8_t* p = packet.data + at;
  const uint32_t lostWord = Get32(p + 4);
  return RtcpReportBlock{Get32(p), uint8_t(lostWord >> 24), lostWord & 0xFFFFFF, Get32(p + 8),
                         Get32(p + 12),  Get32(p + 16),          Get32(p + 20)};
}

uint32_t RtcpByeSsrcAt(const RtcpPacket& packet, uint32_t index) {
  const size_t at = 4 + 4 * size_t(index);
  // Zero stands for "no such entry", and can't be told from a source that is itself zero.
  if (index >= packet.count || at + 4 > packet.length) return 0;
  return Get32(packet.data + at);
}

bool RtcpParseSdesFirstChunk(const RtcpPacket& packet, RtcpSdesInfo* out) {
  if (out == nullptr) return false;
  *out = RtcpSdesInfo{};
  if (packet.type != kRtcpSDES || packet.count == 0 || packet.length < 8) return false;
  const uint8_t* p = packet.data;
  out->ssrc = Get32(p + 4);
  size_t pos = 8;
  // Stops at the END byte, at the packet's end or at an item that overruns it, keeping what was
  // read so far. When a type repeats, the later item wins.
  while (pos + 2 <= packet.length && p[pos] != 0) {
    const uint8_t type = p[pos];
    const uint8_t length = p[pos + 1];
    if (pos + 2 + length > packet.length) break;
    const uint8_t* text = p + pos + 2;
    switch (type) {
      case 1:
        CopyText(out->cname, sizeof out->cname, text, length);
        out->cnameLength = length;
        out->hasCname = true;
        break;
      case 2: CopyText(out->name, sizeof out->name, text, length); break;
      case 3: CopyText(out->email, sizeof out->email, text, length); break;
      case 6: CopyText(out->tool, sizeof out->tool, text, length); break;
      default: break;
    }
    pos += 2 + size_t(length);
  }
  return true;
}

bool RtcpAppItemReader::Init(const RtcpPacket& packet, uint32_t expectedName) {
  cursor_ = end_ = nullptr;
  if (packet.type != kRtcpAPP || packet.length < 20) return false;
  if (Get32(packet.data + 8) != expectedName) return false;
  // The area is given in words and must lie inside the packet; until all checks pass the cursor
  // stays null, which makes Next answer false.
  const size_t area = 4 * size_t(Get16(packet.data + 18));
  if (20 + area > packet.length) return false;
  cursor_ = packet.data + 20;
  end_ = cursor_ + area;
  return true;
}

bool RtcpAppItemReader::Next(uint16_t* name, uint8_t* length, const uint8_t** value) {
  // Fewer than 4 bytes can't hold an item head, so the writer's padding of up to 3 bytes ends the
  // iteration here.
  if (cursor_ == nullptr || end_ - cursor_ < 4) return false;
  const uint8_t n = cursor_[3];
  if (size_t(end_ - cursor_) < 4 + size_t(n)) {
    // An item that claims more than the area holds ends the reading for good, since the start of
    // the next one can't be known.
    cursor_ = end_;
    return false;
  }
  *name = Get16(cursor_);
  *length = n;
  *value = cursor_ + 4;
  cursor_ += 4 + size_t(n);
  return true;
}

bool RtcpAppItemValue32(uint8_t length, const uint8_t* value, uint32_t* out) {
  if (length != 4) return false;
  *out = Get32(value);
  return true;
}

bool RtcpParseLmsiAckTimeout(const RtcpPacket& packet, uint32_t* outMs) {
  RtcpAppItemReader reader;
  if (!reader.Init(packet, FCC("lmsi"))) return false;
  bool found = false;
  uint16_t name;
  uint8_t length;
  const uint8_t* value;
  while (reader.Next(&name, &length, &value)) {
    uint32_t ms;
    // Values of the wrong size or above the limit are passed over; among several good ones the
    // last wins, and with none the output is left untouched.
    if (name == ItemName('a', 't') && RtcpAppItemValue32(length, value, &ms) && ms <= kRtcpAckTimeoutMaxMs) {
      *outMs = ms;
      found = true;
    }
  }
  return found;
}

bool RtcpParseLmssViewers(const RtcpPacket& packet, uint32_t* outViewers) {
  RtcpAppItemReader reader;
  if (!reader.Init(packet, FCC("LMSS"))) return false;
  bool found = false;
  uint16_t name;
  uint8_t length;
  const uint8_t* value;
  while (reader.Next(&name, &length, &value)) {
    uint32_t v;
    // The value on the wire is one more than the number reported: 5 gives 4, and both 1 and 0 give
    // 0.
    if (name == ItemName('e', 'y') && RtcpAppItemValue32(length, value, &v)) {
      *outViewers = v ? v - 1 : 0;
      found = true;
    }
  }
  return found;
}

// --- NTP clock -------------------------------------------------------------

NtpTime NtpFromUnixNanoseconds(int64_t ns) {
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the fraction
  // positive: -1 ns becomes second -1 with 999999999 ns.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  // The remainder is below 10^9, so the shifted value fits 64 bits and the quotient stays below
  // 2^32.
  const uint32_t fraction = uint32_t((uint64_t(rest) << 32) / 1000000000u);
  return NtpTime{uint32_t(uint64_t(seconds) + kNtpUnixEpochOffset), fraction};
}

NtpTime NtpNow(RtpClockSource* clock) {
  if (clock == nullptr) clock = RtpHostClockSource();
  return NtpFromUnixNanoseconds(clock->WallNanoseconds());
}

uint32_t RtcpDelayUnits(uint64_t thenMicros, uint64_t nowMicros) {
  if (nowMicros <= thenMicros) return 0;
  // Converts to units of 1/65536 second: 1500000 microseconds give 98304. The 128-bit product
  // can't overflow, and large results saturate below.
  const unsigned __int128 units = static_cast<unsigned __int128>(nowMicros - thenMicros) * 65536u / 1000000u;
  return units > UINT32_MAX ? UINT32_MAX : uint32_t(units);
}

void RtcpAdd64(uint32_t lowA, uint32_t highA, uint32_t lowB, uint32_t highB, uint32_t* low, uint32_t* high) {
  // Joining the halves lets the carry out of the low word reach the high one; the sum wraps at 64
  // bits.
  const uint64_t sum = ((uint64_t(highA) << 32) | lowA) + ((uint64_t(highB) << 32) | lowB);
  *low = uint32_t(sum);
  *high = uint32_t(sum >> 32);
}

// --- report interval -----------------------------------------------------------

double RtcpInterval(const RtcpIntervalInput& in, int32_t* averageSize, double randomUnit) {
  constexpr double kMaxInterval = 10.0;
  constexpr double kCompensation = 2.71828 - 1.5;  // keeps the mean of the random factor at 1
  double tMin = 5.0;
  int32_t average = averageSize ? *averageSize : 0;
  // The first interval ignores the stored average and halves the minimum.
  if (in.initial) {
    average = 128;
    tMin = 2.5;
  }
  double c = in.bandwidth;
  uint32_t n = in.members;
  // While senders are under a quarter of the members, they share a quarter of the bandwidth and
  // receivers the rest. With 100 members, 10 of them senders, and bandwidth 400, a sender computes
  // with 100 over 10 and a receiver with 300 over 90.
  if (in.senders > 0 && double(in.senders) < 0.25 * double(in.members)) {
    if (in.weSent) {
      c = 0.25 * in.bandwidth;
      n = in.senders;
    } else {
      c = 0.75 * in.bandwidth;
      n = in.members - in.senders;
    }
  }
  // Moves the average a sixteenth of the way to the new size: 128 and a 288-byte packet give 138.
  // Division truncates, so differences under 16 change nothing.
  average = int32_t(int64_t(average) + (int64_t(in.packetSize) - average) / 16);
  if (averageSize) *averageSize = average;
  const int32_t product = int32_t(uint32_t(average) * n);
  double t = c > 0 ? double(product) / c : kMaxInterval;
  if (!(t >= tMin)) t = tMin;  // also when t is not a number
  if (in.multicast) {
    // The clamp bounds the random factor to between about 0.41 and 1.23; the unicast path below is
    // not randomised but capped.
    const double u = std::clamp(randomUnit, 0.0, 1.0);
    return t * (0.5 + u) / kCompensation;
  }
  return std::min(t, kMaxInterval);
}

double RtcpIntervalRandomised(const RtcpIntervalInput& in, int32_t* averageSize) {
  // A random number is drawn only for multicast, the one case where RtcpInterval uses it.
  return RtcpInterval(in, averageSize, in.multicast ? LMSProcessRandomUnit() : 0.5);
}

// --- interarrival jitter ---------------------------------------------------

void RtpJitter_Update(RtpJitter* j, uint32_t arrivalRtp, uint32_t timestamp) {
  // Unsigned subtraction lets both clocks wrap. The unknown offset between them cancels out when
  // two transits are compared.
  const uint32_t transit = arrivalRtp - timestamp;
  if (j->have) {
    const int32_t d = int32_t(transit - j->lastTransit);
    // Negating as unsigned also covers the most negative difference, which has no positive int32_t
    // counterpart.
    const uint32_t magnitude = d < 0 ? uint32_t(0) - uint32_t(d) : uint32_t(d);
    // The estimate is kept times 16, so the gain of 1/16 needs no division. From 0, a difference
    // of 160 gives 160 (value 10); a following difference of 0 takes off 168 >> 4 = 10 and leaves
    // 150.
    const int64_t next = int64_t(j->jitterQ4) + int64_t(magnitude) - int64_t((j->jitterQ4 + 8) >> 4);
    j->jitterQ4 = uint32_t(std::clamp<int64_t>(next, 0, UINT32_MAX));
  }
  // The first packet only records its transit, as there is nothing to compare it with yet.
  j->have = true;
  j->lastTransit = transit;
}

uint32_t RtpJitter_Value(const RtpJitter* j) { return j->jitterQ4 >> 4; }
