// Helpers for the RTP tests: a manual clock, an RTP packet writer and
// message blocks from the pool with a leak check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/msgblock.h"
#include "rtp/rtp_clock_source.h"

namespace rtptest {

// Each reading is a plain public field that a test sets directly. Nothing moves by itself, and
// changing ticks leaves micros, wallNanos and presentation where they were.
class ManualClock : public RtpClockSource {
 public:
  uint32_t ticks = 1000;
  uint64_t micros = 5'000'000;
  int64_t wallNanos = 1'700'000'000'000'000'000;
  bool hasTimeBase = true;
  bool running = false;
  // Presentation time in `baseScale` units.
  uint64_t presentation = 0;
  uint32_t baseScale = 600;

  uint32_t Ticks() override { return ticks; }
  uint64_t Microseconds() override { return micros; }
  int64_t WallNanoseconds() override { return wallNanos; }
  bool HasTimeBase() override { return hasTimeBase; }
  bool TimeBaseRunning() override { return hasTimeBase && running; }
  // The product is formed in 128 bits so that a large presentation cannot overflow before the
  // division; the quotient is truncated and its low 32 bits returned. With presentation 900 and
  // baseScale 600, a scale of 90000 gives 135000. baseScale must not be 0.
  uint32_t TimeBaseTimeInScale(uint32_t scale) override {
    if (!hasTimeBase || scale == 0) return 0;
    return uint32_t(static_cast<unsigned __int128>(presentation) * scale / baseScale);
  }
};

// The defaults describe a 16-byte packet: the 12-byte fixed header and 4 payload bytes.
struct RtpSpec {
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0x11223344;
  uint8_t pt = 96;
  bool marker = false;
  uint8_t csrcs = 0;
  int extensionWords = -1;  // -1: no extension
  uint8_t padding = 0;
  size_t payload = 4;
};

inline std::vector<uint8_t> BuildRtp(const RtpSpec& s) {
  std::vector<uint8_t> p;
  // Version 2 sits in the top two bits, followed by the padding bit, the extension bit and the
  // CSRC count. The defaults give 0x80; padding 4 with extensionWords 0 gives 0xB0. Keep csrcs at
  // 15 or less, so that the count agrees with the entries written below.
  p.push_back(uint8_t(0x80 | (s.padding ? 0x20 : 0) | (s.extensionWords >= 0 ? 0x10 : 0) | (s.csrcs & 15)));
  p.push_back(uint8_t((s.marker ? 0x80 : 0) | (s.pt & 0x7F)));
  p.push_back(uint8_t(s.seq >> 8));
  p.push_back(uint8_t(s.seq));
  for (int i = 3; i >= 0; --i) p.push_back(uint8_t(s.ts >> (8 * i)));
  for (int i = 3; i >= 0; --i) p.push_back(uint8_t(s.ssrc >> (8 * i)));
  for (int c = 0; c < s.csrcs; ++c)
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(0xC0 + c));
  if (s.extensionWords >= 0) {
    p.push_back(0xBE);
    p.push_back(0xDE);
    // The length counts 32-bit words and leaves out this four-byte extension header: 2 is followed
    // by eight filler bytes, 0 by none.
    p.push_back(uint8_t(s.extensionWords >> 8));
    p.push_back(uint8_t(s.extensionWords));
    for (int w = 0; w < s.extensionWords * 4; ++w) p.push_back(0xEE);
  }
  // Payload bytes count up from 0xA0, so a shifted or cut payload shows; they wrap to 0x00 at
  // index 96.
  for (size_t i = 0; i < s.payload; ++i) p.push_back(uint8_t(0xA0 + i));
  if (s.padding) {
    // The last byte holds the padding length and counts itself: padding 4 writes 00 00 00 04,
    // padding 1 just 01.
    for (int i = 1; i < s.padding; ++i) p.push_back(0);
    p.push_back(s.padding);
  }
  return p;
}

inline MsgBlock* BlockOf(const std::vector<uint8_t>& bytes) {
  MsgBlock* b = MsgBlock_New(uint32_t(bytes.size()));
  EXPECT_NE(b, nullptr);
  // EXPECT_NE records the failure but does not leave the function, so this return is what keeps
  // the copy off a null block.
  if (b == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(b->wptr, bytes.data(), bytes.size());
  // Advancing wptr marks the bytes as written. The block then belongs to the caller, since nothing
  // here releases it.
  b->wptr += bytes.size();
  return b;
}

inline MsgBlock* RtpBlock(uint16_t seq, uint32_t ts = 0) {
  RtpSpec s;
  s.seq = seq;
  s.ts = ts;
  return BlockOf(BuildRtp(s));
}

// Pool blocks in use over every class.
inline uint32_t PoolInUse() {
  // Take the total before and after a test step and compare the two to find a leak. Each counter
  // is loaded separately, so the sum is exact only while no other thread uses the pool.
  uint32_t n = 0;
  for (LMSMemPoolClass* c = LMSGetMemPool()->classes; c; c = c->next) n += c->inUse.load();
  return n;
}

}  // namespace rtptest

#include "rtp/rtp_sources.h"
#include "rtp/rtp_stream_clock.h"

namespace rtptest {

// A receive stream as the sources see it: a clock, its source, and what
// the sources told it.
struct FakeStream : RtpSourceStream {
  RTPStreamClock clock{};
  RTPRemoteSource* source = nullptr;
  int32_t ackTimeout = -2;
  int detachResets = 0;
  uint8_t kind;

  FakeStream(RTPCNameContext* context, RtpClockSource* c, uint32_t rtpScale, uint8_t syncKind = kRtpSyncFirstPacket)
      : kind(syncKind) {
    RTPStreamClock_Create(&clock, context, c, 600);
    RTPStreamClock_SetRtpTimeScale(&clock, rtpScale);
    RTPStreamClock_Play(&clock, RtpClockPlay{syncKind, 0, 0, 0});
  }
  RTPStreamClock* Clock() override { return &clock; }
  RTPRemoteSource* Source() override { return source; }
  void SetSource(RTPRemoteSource* s) override { source = s; }
  void SetAckTimeout(int32_t ms) override { ackTimeout = ms; }
  void DetachSourceReset() override {
    ++detachResets;
    RTPStreamClock_Reset(&clock);
  }
  uint8_t SyncKind() override { return kind; }

  // Hands one packet to the clock and answers its relative timestamp.
  uint32_t Take(uint32_t ts) {
    // A zeroed block on the stack carries the timestamp out of the clock, so this leaves PoolInUse
    // unchanged.
    MsgBlock b{};
    RTPStreamClock_TakePacket(&clock, &b, ts);
    return MsgBlock_RtpTime(&b);
  }
};

inline RtcpSdesInfo SdesFor(uint32_t ssrc, const char* cname, const char* name = "") {
  RtcpSdesInfo s{};
  s.ssrc = ssrc;
  if (cname) {
    // A null cname leaves hasCname false, while an empty one sets it with length 0. The length is
    // taken from the whole string, so cname has to fit its array.
    s.hasCname = true;
    s.cnameLength = uint8_t(std::strlen(cname));
    std::strncpy(s.cname, cname, sizeof s.cname - 1);
  }
  std::strncpy(s.name, name, sizeof s.name - 1);
  return s;
}

}  // namespace rtptest
