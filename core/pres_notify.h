// What a presentation does with its conductor's notifications before it
// passes them to its client, how status reports become the texts of its
// view, the instant-on wait that holds status back while it starts, the
// duration callback that reports its end, the following of a stream's
// clock, and the presentation idle.
#pragma once

#include <cstdint>

#include "core/presentation.h"

// The idle record of LMSPresIdle.
struct LMSPresIdleRecord {
  uint32_t stream;  // 0
  int64_t time;
  uint32_t idleFlags;
  uint32_t resultFlags;
};

// The status record a 'stax' notification carries ('stat' is its first
// four words).
struct LMSPresStatusRecord {
  int32_t code;
  const char* text1;  // or null
  int32_t value;      // the view's second status code
  const char* text2;  // or null
  uint32_t fromStat;  // 1 when made from a 'stat' record
  uintptr_t reserved;
  Fixed progress;     // 16.16
};

// The handler a presentation gives its conductor; refcon is the
// presentation id. Always answers 0.
int32_t LMSPresConductorNotify(int32_t error, FourCC code, void* param, uintptr_t refcon);

// lmsd 7: idles one presentation or, with id 0, every listed one; then
// lets the memory pool trim itself. Answers 0.
LMSErr LMSPresIdle(uint32_t id, LMSPresIdleRecord* record);

// Tells the view the wait mode ('iomd' on for an instant-on wait-time
// record; off when off is set) and resets the wait state.
void LMSPresTellWaitMode(LMSPresentationRecord* p, bool off);
// Arms the duration callback when a duration is known and it is not armed.
void LMSPresArmDuration(LMSPresentationRecord* p);
// Cancels and disposes the duration callback.
void LMSPresDropDuration(LMSPresentationRecord* p);

// Puts a number formatted with one decimal in place of the first number
// placeholder ("^0", else "%") of text, into out (cut to outSize - 1).
void LMSPresFormatProgress(const char* text, double number, char* out, size_t outSize);
