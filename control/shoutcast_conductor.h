// The SHOUTcast conductor 'conr'/'icy ': plays the audio of a SHOUTcast or
// Icecast server, fetched with one HTTP GET, through a sound stream
// handler. It reads the reply head itself (control/icy_head.h), finds the
// audio format with the host's MP3 importer, cuts the bytes into samples
// of whole frames and feeds them to the handler, keeping between 4 and 8
// seconds of audio queued by pausing and resuming the reading. Everything
// it does not answer goes to the base receive conductor.
//
// Kept on purpose, and different from a literal reading:
//  - Start without a Preroll connects, as Preroll does, from the time
//    base's current time.
//  - Every failure before the first audio is reported by state: 'pack'
//    while prerolling, 'sack' while starting, 'err ' otherwise; a status
//    other than 2xx (whatever the protocol word) is such a failure with
//    -5402, and so is a probe that fails with a full probe buffer (there
//    is no endless retry) or a frame size outside 1..64 KiB.
//  - Bytes beyond the probe buffer are kept and queued after it: the
//    probe drops no audio.
//  - A leftover shorter than a frame keeps every new byte.
//  - A server that sends metadata blocks without being asked (icy-metaint
//    in its head) has them stripped from the audio.
//  - Stop empties the leftover and flushes the feed; a handler is flushed
//    only when there is one.
//  - After the server closes, the end is reported once the handler ran
//    dry since the close (its underrun count grew).
#pragma once

#include <cstdint>

#include "control/conductor.h"

constexpr FourCC kShoutCastSubtype = FCC("icy ");
constexpr FourCC kShoutCastDataType = FCC("icy ");
constexpr ComponentResult kShoutCastVersion = 0x10009;

// Defaults: buffer time in ticks, and the flow-control marks in
// milliseconds of queued audio.
constexpr uint32_t kShoutCastBufferTicks = 180;
constexpr uint32_t kShoutCastHighMarkMs = 8000;
constexpr uint32_t kShoutCastLowMarkMs = 4000;
constexpr uint32_t kShoutCastProbeCapacity = 10240;
constexpr uint32_t kShoutCastProbeMinimum = 4096;
constexpr uint32_t kShoutCastLeftoverSize = 5120;
constexpr uint32_t kShoutCastMaxFrameBytes = 65536;

// Play states and data phases.
enum : uint32_t {
  kShoutCastIdle = 1,
  kShoutCastPrerolling = 4,
  kShoutCastPrerolled = 5,
  kShoutCastStarting = 7,
  kShoutCastStarted = 8,
};
enum : uint32_t {
  kShoutCastPhaseNone = 0,
  kShoutCastPhaseConnected = 2,
  kShoutCastPhaseRequestSent = 3,
  kShoutCastPhaseHead = 4,
  kShoutCastPhaseProbing = 5,
  kShoutCastPhaseFirstData = 6,
  kShoutCastPhaseAcknowledged = 7,
  kShoutCastPhaseServerClosed = 8,
};

// GetInfo 'npas': how often reading was paused and resumed {paused,
// resumed} (u32 each).
constexpr FourCC kShoutCastInfoPauses = FCC("npas");
struct ShoutCastPauseCounts {
  uint32_t paused;
  uint32_t resumed;
};

extern "C" __attribute__((visibility("default"))) ComponentResult ShoutCastConductor_ComponentDispatch(
    ComponentParameters* p, void* storage);
