// RTCP packets (SR, RR, SDES, BYE, APP and the application packets "ack ",
// 'LMSS' and 'lmsi'), the NTP-format clock used in reports, the report
// interval, and the interarrival-jitter estimate. Everything on the wire is
// big-endian. Received compounds are hostile input: RtcpWalk checks every
// length and count against the bytes present before it hands any packet on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/msgblock.h"
#include "platform/host/host_types.h"
#include "rtp/rtp_clock_source.h"

constexpr uint8_t kRtcpSR = 200;
constexpr uint8_t kRtcpRR = 201;
constexpr uint8_t kRtcpSDES = 202;
constexpr uint8_t kRtcpBYE = 203;
constexpr uint8_t kRtcpAPP = 204;

constexpr uint32_t kRtcpSrSize = 28;
constexpr uint32_t kRtcpReportBlockSize = 24;
constexpr uint32_t kRtcpSdesBlockSize = 264;
constexpr uint32_t kRtcpLmssMaxSize = 320;
constexpr uint32_t kRtcpTextMax = 63;        // characters kept of a sent or shown text
constexpr uint32_t kRtcpCumulativeLostMax = 0x7FFFFF;
constexpr uint32_t kRtcpAckTimeoutMaxMs = 10000;


// --- writing ---------------------------------------------------------------

// byte 0 = 0x80 | (count & 31); byte 1 = type; bytes 2-3 = lengthWordsMinusOne.
void RtcpWriteHeader(uint8_t* packet, uint32_t count, uint8_t type, uint16_t lengthWordsMinusOne);

struct RtcpSenderInfo {
  uint32_t ssrc;
  uint32_t ntpSeconds;
  uint32_t ntpFraction;
  uint32_t rtpTimestamp;
  uint32_t packets;
  uint32_t octets;
};

struct RtcpReportBlock {
  uint32_t ssrc;            // source reported on
  uint8_t fraction;
  uint32_t cumulativeLost;  // saturated to 0x7FFFFF when written
  uint32_t extendedMax;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};

// Each builder writes into out[0..capacity) and answers the bytes written,
// or 0 when the capacity is too small.
size_t RtcpBuildSenderReport(uint8_t* out, size_t capacity, const RtcpSenderInfo& info);
size_t RtcpBuildReceiverReport(uint8_t* out, size_t capacity, uint32_t ssrc, const RtcpReportBlock* block);
// One chunk with CNAME, NAME and TOOL (each cut to 63 characters), then zero
// bytes to the next 32-bit boundary, at least one.
size_t RtcpBuildSdes(uint8_t* out, size_t capacity, uint32_t ssrc, const char* cname, const char* name,
                     const char* tool);
// bitmap holds 4 x words bytes (bit k = number base + 1 + k: 0x80 >> (k % 8)
// of byte k / 8), copied as it is.
size_t RtcpBuildAck(uint8_t* out, size_t capacity, uint32_t ssrc, uint32_t mediaSsrc, uint16_t baseSeq,
                    const uint8_t* bitmap, uint32_t words);
// Allocates a block of 264 bytes and builds the SDES packet in it; -108 when
// no block can be had.
LMSErr RtcpBuildSdesBlock(uint32_t ssrc, const char* cname, const char* name, const char* tool,
                          MsgBlock** outBlock);
// A block holding a copy of the bytes; -108 when no block can be had.
LMSErr RtcpBytesToBlock(const uint8_t* bytes, size_t length, MsgBlock** outBlock);

// APP item {2-byte name, 0, length, value}; advances the cursor by 4 + length.
uint8_t* RtcpWriteAppItem(uint8_t* cursor, uint16_t name, uint8_t length, const uint8_t* value);

// Builds an 'LMSS' packet: items in the caller's order, the item area and
// the packet padded to 32-bit boundaries; at most 320 bytes.
class RtcpLmssWriter {
 public:
  RtcpLmssWriter(uint32_t ssrc, uint32_t sourceSsrc);
  bool AddItem(uint16_t name, const uint8_t* value, uint8_t length);
  bool AddU16(uint16_t name, uint16_t value);
  bool AddU32(uint16_t name, uint32_t value);
  bool AddFlag(uint16_t name) { return AddItem(name, nullptr, 0); }
  // Finishes the packet; the bytes stay valid while the writer lives.
  const uint8_t* Finish(size_t* outLength);

 private:
  uint8_t bytes_[kRtcpLmssMaxSize] = {};
  size_t used_ = 20;
};

constexpr uint16_t ItemName(char a, char b) { return uint16_t((uint8_t(a) << 8) | uint8_t(b)); }

// --- reading ---------------------------------------------------------------

// One packet of a checked compound. `length` excludes the padding.
struct RtcpPacket {
  uint8_t type;
  uint8_t count;           // low 5 bits of byte 0
  const uint8_t* data;     // the packet, header included
  size_t length;
};

class RtcpVisitor {
 public:
  virtual ~RtcpVisitor() = default;
  // Return false to stop the walk after this packet.
  virtual bool OnSenderReport(const RtcpPacket&, const RtcpSenderInfo&) { return true; }
  virtual bool OnReceiverReport(const RtcpPacket&, uint32_t /*ssrc*/) { return true; }
  virtual bool OnSdes(const RtcpPacket&) { return true; }
  virtual bool OnBye(const RtcpPacket&) { return true; }
  virtual bool OnApp(const RtcpPacket&, uint32_t /*ssrc*/, uint32_t /*name*/) { return true; }
  // Packet types this system does not read (feedback, extended reports...).
  virtual bool OnOther(const RtcpPacket&) { return true; }
};

// Checks the whole compound (version, lengths, padding, SR/RR report
// counts, SDES chunks and items, BYE counts, APP size) without reading past
// `length`. -5402 when any packet is malformed.
LMSErr RtcpValidateCompound(const uint8_t* bytes, size_t length);
// Validates, then hands each packet to the visitor in order; unknown types
// are stepped over by their length. -5402 (and nothing visited) when the
// compound is malformed.
LMSErr RtcpWalk(const uint8_t* bytes, size_t length, RtcpVisitor& visitor);

// The middle 32 bits of a received SR's NTP time.
uint32_t RtcpSenderReportMiddle(const RtcpSenderInfo& info);
// Report block i (0-based, below the packet's count) of an SR or RR.
RtcpReportBlock RtcpReportBlockAt(const RtcpPacket& packet, uint32_t index);
// SSRC i of a BYE.
uint32_t RtcpByeSsrcAt(const RtcpPacket& packet, uint32_t index);

// The items of the first SDES chunk. The CNAME is kept whole (up to 255
// bytes) so that two names differing late do not compare equal; the other
// texts are cut to 63 characters. All are NUL-terminated.
struct RtcpSdesInfo {
  uint32_t ssrc;
  bool hasCname;
  uint8_t cnameLength;
  char cname[256];
  char name[kRtcpTextMax + 1];
  char email[kRtcpTextMax + 1];
  char tool[kRtcpTextMax + 1];
};
bool RtcpParseSdesFirstChunk(const RtcpPacket& packet, RtcpSdesInfo* out);

// Items of an 'LMSS' or 'lmsi' packet. False from Init when the name does
// not match or the item area does not fit in the packet.
class RtcpAppItemReader {
 public:
  bool Init(const RtcpPacket& packet, uint32_t expectedName);
  // The next item that fits inside the item area.
  bool Next(uint16_t* name, uint8_t* length, const uint8_t** value);

 private:
  const uint8_t* cursor_ = nullptr;
  const uint8_t* end_ = nullptr;
};
// A 4-byte item value; false unless the length is exactly 4.
bool RtcpAppItemValue32(uint8_t length, const uint8_t* value, uint32_t* out);
// The acknowledgement timeout ('lmsi' item "at") in ms; false when the
// packet holds none that fits and lies within 0..10000 ms.
bool RtcpParseLmsiAckTimeout(const RtcpPacket& packet, uint32_t* outMs);
// The viewer count of an 'LMSS' item "ey" (value - 1, 0 for 0).
bool RtcpParseLmssViewers(const RtcpPacket& packet, uint32_t* outViewers);

// --- NTP clock -------------------------------------------------------------

struct NtpTime {
  uint32_t seconds;   // since 1900-01-01 UTC, modulo 2^32
  uint32_t fraction;  // 1/2^32 s
};
constexpr uint32_t kNtpUnixEpochOffset = 2208988800u;

NtpTime NtpFromUnixNanoseconds(int64_t nanoseconds);
// Seconds and fraction from one reading of the UTC wall clock.
NtpTime NtpNow(RtpClockSource* clock);
constexpr uint32_t NtpMiddle32(NtpTime t) { return (t.seconds << 16) | (t.fraction >> 16); }
// Delay between two monotonic microsecond readings in 1/65536 s, as DLSR
// carries it (0 when now is before then; saturated to 32 bits).
uint32_t RtcpDelayUnits(uint64_t thenMicros, uint64_t nowMicros);
// 64-bit add of two {low, high} pairs.
void RtcpAdd64(uint32_t lowA, uint32_t highA, uint32_t lowB, uint32_t highB, uint32_t* low, uint32_t* high);

// --- report interval -------------------------------------------------------

struct RtcpIntervalInput {
  uint32_t members;
  uint32_t senders;
  double bandwidth;     // bytes per second
  bool weSent;
  int32_t packetSize;
  bool initial;
  bool multicast;       // randomised and without the 10 s cap
};
// Seconds until the next report; updates *averageSize. randomUnit in [0, 1)
// is used for multicast sessions only.
double RtcpInterval(const RtcpIntervalInput& in, int32_t* averageSize, double randomUnit);
// The same with the factor from the process's generator.
double RtcpIntervalRandomised(const RtcpIntervalInput& in, int32_t* averageSize);

// --- interarrival jitter ---------------------------------------------------

// Estimate of the interarrival jitter in RTP units, kept in 1/16 units.
struct RtpJitter {
  bool have;
  uint32_t lastTransit;
  uint32_t jitterQ4;
};
// arrivalRtp: the arrival time on a steady clock converted to RTP units.
void RtpJitter_Update(RtpJitter* j, uint32_t arrivalRtp, uint32_t timestamp);
uint32_t RtpJitter_Value(const RtpJitter* j);
