// Packets per second per core through the RTP sequencer and its reorder
// queue, with every packet in a message block from the pool (allocated,
// filled, classified, released in order and freed), beside a bare ring
// buffer that reorders by copying only.
//
// Virtual time: packets arrive at 500 per second; every 1/60 s of virtual
// time the clock ticks and the idle step runs, so gaps are given up as in a
// live stream (buffer 500 ms).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "core/msgblock.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_sequencer.h"

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxPacketBytes = kHeader + 1200;
constexpr int kPacketsPerTick = 8;  // about 500 per second

class VirtualClock : public RtpClockSource {
 public:
  uint32_t ticks = 1;
  uint32_t Ticks() override { return ticks; }
  uint64_t Microseconds() override { return uint64_t(ticks) * 16667; }
  int64_t WallNanoseconds() override { return 0; }
  bool HasTimeBase() override { return false; }
  bool TimeBaseRunning() override { return false; }
  uint32_t TimeBaseTimeInScale(uint32_t) override { return 0; }
};

// Arrival order of sequence numbers (starting near the wrap).
std::vector<uint16_t> Schedule(size_t count, double reorder, double loss) {
  std::vector<uint16_t> order;
  std::mt19937 rng(1);
  std::uniform_real_distribution<> u(0, 1);
  for (size_t i = 0; i < count; ++i) {
    if (loss > 0 && u(rng) < loss) continue;
    order.push_back(uint16_t(65000 + i));
  }
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (reorder > 0 && u(rng) < reorder) {
      std::swap(order[i], order[i + 1]);
      ++i;
    }
  }
  return order;
}

// One packet image; each arrival copies it and writes its own sequence
// number, as a network read fills a fresh block.
std::vector<uint8_t> Template(size_t payload) {
  std::vector<uint8_t> p(kHeader + payload, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  return p;
}

inline void WriteSequence(uint8_t* p, uint16_t seq) {
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
}

// Blocks come from the pool per packet (pooled = true), or are taken from
// the pool once and recycled, which leaves the sequencer's own cost.
void RunSequencer(benchmark::State& state, double reorder, double loss, bool pooled = true) {
  if (!lmsbench::InitLibraryInStandInRoot()) {
    state.SkipWithError("library did not start");
    return;
  }
  const std::vector<uint16_t> order = Schedule(1 << 16, reorder, loss);
  const std::vector<uint8_t> image = Template(size_t(state.range(0)));

  VirtualClock clock;
  RTPSequencer seq;
  RTPSequencer_Init(&seq, &clock, 600, nullptr, nullptr);
  RTPSequencer_SetBufferTime(&seq, 300);  // 500 ms
  uint64_t delivered = 0, processed = 0;
  std::vector<MsgBlock*> spare;
  if (!pooled)
    for (int k = 0; k < 2048; ++k) spare.push_back(MsgBlock_New(uint32_t(image.size())));
  auto take = [&]() -> MsgBlock* {
    if (pooled || spare.empty()) return MsgBlock_New(uint32_t(image.size()));
    MsgBlock* b = spare.back();
    spare.pop_back();
    b->rptr = b->wptr = b->data->base;
    return b;
  };
  auto release = [&](MsgBlock* b) {
    if (pooled) MsgBlock_FreeChain(b);
    else spare.push_back(b);
  };
  auto deliver = [&](MsgBlock* b) {
    benchmark::DoNotOptimize(b->rptr[12]);
    release(b);
    ++delivered;
  };
  size_t i = 0;
  for (auto _ : state) {
    MsgBlock* b = take();
    std::memcpy(b->wptr, image.data(), image.size());
    WriteSequence(b->wptr, order[i]);
    b->wptr += image.size();
    RtpHeader h;
    RtpParseAndTrimBlock(b, &h);
    MsgBlock_SetRtpTick(b, clock.ticks);
    uint32_t flags = 0;
    const bool accepted = RTPSequencer_Classify(&seq, b, &flags);
    if (accepted) deliver(b);
    if (flags & kRtpSeqHeadReady)
      while (RTPSequencer_HeadReady(&seq)) deliver(RTPSequencer_PopHead(&seq));
    if (++processed % kPacketsPerTick == 0) {
      ++clock.ticks;
      RTPSequencer_IdleStep(&seq, &flags);
      if (flags & kRtpSeqHeadReady)
        while (RTPSequencer_HeadReady(&seq)) deliver(RTPSequencer_PopHead(&seq));
    }
    if (++i == order.size()) {
      // Next lap: a fresh stream, so numbering and counts start over.
      i = 0;
      RTPSequencer_Reset(&seq, false, 0);
    }
  }
  RTPSequencer_Dispose(&seq);
  for (MsgBlock* b : spare) MsgBlock_FreeChain(b);
  state.SetItemsProcessed(int64_t(processed));
  state.counters["delivered_share"] = processed ? double(delivered) / double(processed) : 0;
}

void BM_SequencerInOrder(benchmark::State& state) { RunSequencer(state, 0, 0); }
void BM_SequencerReorder5(benchmark::State& state) { RunSequencer(state, 0.05, 0); }
void BM_SequencerLoss1(benchmark::State& state) { RunSequencer(state, 0, 0.01); }
void BM_SequencerInOrderRecycled(benchmark::State& state) { RunSequencer(state, 0, 0, false); }

// The baseline: a ring of fixed slots indexed by sequence number; a packet
// is copied into its slot and copied out when the slots before it are full.
void BM_RingBufferBaseline(benchmark::State& state) {
  constexpr size_t kSlots = 1024;
  const std::vector<uint8_t> image = Template(size_t(state.range(0)));
  const size_t bytes = image.size();
  std::vector<uint8_t> ring(kSlots * kMaxPacketBytes);
  std::vector<uint8_t> present(kSlots, 0);
  std::vector<uint8_t> out(kMaxPacketBytes);
  const std::vector<uint16_t> order = Schedule(1 << 16, 0, 0);
  uint16_t next = order.front();
  size_t i = 0;
  uint64_t processed = 0;
  for (auto _ : state) {
    const uint16_t s = order[i];
    const size_t slot = s % kSlots;
    std::memcpy(&ring[slot * kMaxPacketBytes], image.data(), bytes);
    WriteSequence(&ring[slot * kMaxPacketBytes], s);
    present[slot] = 1;
    while (present[next % kSlots]) {
      std::memcpy(out.data(), &ring[(next % kSlots) * kMaxPacketBytes], bytes);
      benchmark::DoNotOptimize(out[12]);
      present[next % kSlots] = 0;
      ++next;
    }
    ++processed;
    if (++i == order.size()) {
      i = 0;
      next = order.front();
    }
  }
  state.SetItemsProcessed(int64_t(processed));
}

// Argument: payload bytes (1200, and 64 to show the per-packet cost).
BENCHMARK(BM_RingBufferBaseline)->Arg(1200)->Arg(64);
BENCHMARK(BM_SequencerInOrder)->Arg(1200)->Arg(64);
BENCHMARK(BM_SequencerReorder5)->Arg(1200)->Arg(64);
BENCHMARK(BM_SequencerLoss1)->Arg(1200)->Arg(64);
BENCHMARK(BM_SequencerInOrderRecycled)->Arg(1200)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
