// The tween stream handler 'shlr'/'twen'. It opens the base stream handler
// as its delegate with the base's scheduling off, so the base only queues
// samples. Each sample is a tween container (rtp/handlers/tween_values.h).
// At each idle the handler takes the samples that are due, and for every
// tween active at the current time has the host's tween component for its
// value type ('twen'/type) compute the value at the fraction of its
// duration that has passed, or computes it itself when no component opens,
// and hands the value to the procedure installed with
// SetSampleHandOffProc (a TweenValueProcRecord).
//
// Kept on purpose, and different from a literal reading:
//  - The sample's bytes are copied into a real handle before any atom
//    routine reads them (never read through a handle made from the data's
//    address), and each tween component works on that copy.
//  - Fractions and interpolation are computed in 64 bits (see
//    tween_values.h).
//  - The record of a sample is its decode buffer, sized by the struct and
//    the tween count (which is bounded) in 64-bit arithmetic.
#pragma once

#include <cstdint>

#include "core/component_frame.h"
#include "core/stream_handler_interface.h"
#include "rtp/handlers/tween_values.h"

constexpr FourCC kSHTweenSubtype = FCC("twen");
constexpr ComponentResult kSHTweenVersion = 0x10009;
constexpr int16_t kSHTweenStringList = -18308;

// The host's tween components ('twen', value type).
constexpr FourCC kTweenComponentType = FCC("twen");
enum : int16_t {
  kTweenInitializeSelect = 0x1,  // (container, 'twen' atom, 'data' atom)
  kTweenResetSelect = 0x2,       // ()
  kTweenDoTweenSelect = 0x3,     // (TweenRecord*): calls the record's value routine
};
inline ComponentResult TweenInitialize(ComponentInstance ci, Handle container, HostAtom tween, HostAtom data) {
  return CallComponentSelector(ci, kTweenInitializeSelect, container, tween, data);
}
inline ComponentResult TweenReset(ComponentInstance ci) { return CallComponentSelector(ci, kTweenResetSelect); }
inline ComponentResult TweenDoTween(ComponentInstance ci, TweenRecord* record) {
  return CallComponentSelector(ci, kTweenDoTweenSelect, record);
}

// What the value procedure gets for each value computed: kind 1, the
// 'twen' atom's id, the value's address and size, and the words the
// computing side passed (the handler's own interpolation passes 1, 0, 0,
// 0, 0).
struct TweenValueRecord {
  uint32_t kind;
  uint32_t atomID;
  uintptr_t word1;
  uintptr_t word2;
  const void* value;
  uint32_t size;
  uintptr_t word3;
  uintptr_t word4;
  uintptr_t word5;
};
using TweenValueProc = void (*)(const TweenValueRecord* record, uintptr_t refcon);
// SetSampleHandOffProc / GetSampleHandOffProc of this handler.
struct TweenValueProcRecord {
  uint32_t reserved;
  TweenValueProc proc;
  uintptr_t refcon;
};

// Info answers of this handler.
constexpr uint32_t kSHInfoPrefersDuration = FCC("pdur");
constexpr uint32_t kSHInfoPrefersSamples = FCC("psps");
constexpr uint32_t kSHInfoPreferredRate = FCC("prpt");
constexpr uint32_t kSHPreferredRateAnswer = 200;

extern "C" __attribute__((visibility("default"))) ComponentResult SHTween_ComponentDispatch(ComponentParameters* p,
                                                                                            void* storage);
