// The streaming media handler ('mhlr'/'strm'): plays a movie's streaming
// track by creating a receive presentation from the track's one sample (an
// SDP text, an rtsp:// URL or a SHOUTcast URL, tagged with its data format)
// and driving it from the host's preroll, rate, activation and idle calls.
// The movie's time base is the master of the presentation's; the
// presentation's notifications become play states, status texts, errors
// and actions the host executes on the movie ('ctrk', 'urlf', 'stmv',
// 'ramv', status and error). After a network failure while playing it
// asks the host to restart the movie at the failure position, at most three
// times, unless the 'arct' preference says no.
//
// Everything runs on the host's calling thread. What the handler owns: at
// most one presentation, its own view, a wait-time record, the time-jumped
// callback on the movie's time base, and the delegate ('mhlr'/'gnrc').
//
// Kept on purpose, beyond a literal reading of the rules it follows:
//  - the track's sample description is read only as far as it goes (the
//    data format needs 8 bytes, the flags word at 24 needs 28) and a
//    sample above kStreamMediaMaxSample bytes is refused (-5402);
//  - after a creation error a start answers that error, a preroll 0;
//  - a second initialise answers -5401; the user-data text is freed;
//  - the modal preroll wait pumps the thread's messages and yields;
//  - the last error is cleared when a new preroll is sent;
//  - the 'arct' preference is repaired in place (one atom of id 1) and its
//    container disposed;
//  - tick comparisons are serial and a pending reconnection has its own flag;
//  - the reported error is set each time the host takes an error action;
//  - an edit walk stops after an indefinite edit, when the search does not
//    move on, or after kStreamMediaMaxEdits edits; edit lists of other sizes
//    count as different;
//  - the 'dura' cut is skipped when it would start before 0; sizes from the
//    presentation are used only when positive and at most 16384;
//  - 'url ' texts are copied up to kStreamMediaMaxURL bytes.
#pragma once

#include <cstdint>

#include "platform/host/host_abi.h"

constexpr FourCC kStreamMediaSubType = FCC("strm");
constexpr int32_t kStreamMediaVersion = 0x10009;
constexpr uint32_t kStreamMediaMaxSample = 16u << 20;
constexpr uint32_t kStreamMediaMaxEdits = 65536;
constexpr uint32_t kStreamMediaMaxURL = 4096;

// Errors after which the handler asks for a restart while playing.
constexpr LMSErr kStreamErrServerClosed = -3285;
constexpr LMSErr kStreamErrNoMedia = -5408;
constexpr LMSErr kStreamErrTransport = -5420;

// Handler flags given to the delegate at initialise.
constexpr uint32_t kStreamMediaHandlerFlags = 0x36cb;
constexpr uint32_t kStreamMediaFlagNoOtherTracks = 0x200;

// Play states.
enum : uint32_t {
  kSMStateNone = 0,
  kSMStateIdle = 1,
  kSMStatePrerolling = 2,
  kSMStatePrerolled = 3,
  kSMStateStarting = 4,
  kSMStatePlaying = 5,
  kSMStateStopping = 6,
  kSMStateTearingDown = 7,
};

// Pending actions.
enum : uint32_t {
  kSMPendingTrackChanged = 0x2,
  kSMPendingURL = 0x4,
  kSMPendingStop = 0x8,
  kSMPendingRestart = 0x10,
  kSMPendingStatus = 0x10000,
  kSMPendingError = 0x20000,
};

// The preference that allows automatic reconnection ('arct' atom id 1, 4
// bytes, the first one nonzero).
constexpr FourCC kStreamMediaReconnectPref = FCC("arct");
