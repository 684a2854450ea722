// QCELP speech in the RTP payload format of RFC 2658, as plain records and
// functions with no host call: the interleave groups of a stream, the
// placement of a packet into them by its sequence number, and the flush
// of a group as samples of fixed 35-byte slots in frame order.
//
// Packet NNN of a group of L' packets carries the group's frames NNN,
// NNN + L', NNN + 2 L', ...; a group's samples take their frames in turn
// from the entries 0, 1, ..., L' - 1, 0, 1, ... A missing packet, or one
// that runs out of frames, gives erased frames (rate octet 14).
//
// Kept on purpose, and different from a literal reading:
//  - Every sample is zero-filled first: a slot holds its frame and zeros.
//  - A second packet for an index already held is released and not
//    counted, so a group still completes with its own packets.
//  - Sequence ranges are compared modulo 65536.
//  - Clearing a group releases all six entries, also those beyond its
//    size (a packet that announced another group size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint32_t kQcelpSlotBytes = 35;
constexpr uint32_t kQcelpSamplesPerFrame = 160;
constexpr uint32_t kQcelpMaxGroup = 6;
constexpr uint8_t kQcelpErasure = 14;

// Bytes of a frame by its rate octet; 0 for an invalid one.
uint32_t Qcelp_FrameBytes(uint8_t rate);

struct QcelpEntry {
  void* owner;            // released with the group (null: no packet)
  const uint8_t* frames;  // after the interleave octet
  uint32_t bytesLeft;
  int64_t time;  // extended RTP time
};

struct QcelpGroup {
  uint16_t received;
  uint16_t size;          // L'
  uint16_t baseSequence;  // of its packet 0
  QcelpEntry entries[kQcelpMaxGroup];
};

// Where the samples go: begin answers a zero-filled buffer of size bytes
// for a sample at time (null: the flush fails with -108); end sends it.
struct QcelpSink {
  void* context;
  uint8_t* (*begin)(void* context, uint32_t size, int64_t time);
  LMSErr (*end)(void* context);
  void (*release)(void* owner);
};

struct QcelpStreamCounters {
  uint32_t groups;  // flushed
  uint32_t samples;
  uint32_t erased;      // slots of missing frames
  uint32_t duplicates;  // packets for an index already held
  uint32_t badPackets;
};

struct QcelpStream {
  QcelpGroup groups[2];
  uint8_t current;  // index of the current group; the other is 1 - current
  QcelpStreamCounters counters;
};

void QcelpStream_Init(QcelpStream* s);
// Places one packet (payload: interleave octet, then frames). The packet is
// given to the stream (owner), released through the sink on every path.
// -5402 for an empty payload or a bad interleave octet (both groups are
// cleared), or for an invalid rate octet met while flushing; -108 when the
// sink had no buffer.
LMSErr QcelpStream_Add(QcelpStream* s, const QcelpSink& sink, void* owner, const uint8_t* payload, size_t size,
                       uint16_t sequence, int64_t time);
// Releases every packet held, flushing nothing.
void QcelpStream_Clear(QcelpStream* s, const QcelpSink& sink);
// Flushes one group (tests, and the end of a stream); cleared afterwards.
LMSErr QcelpGroup_Flush(QcelpGroup* g, const QcelpSink& sink, QcelpStreamCounters* counters);
