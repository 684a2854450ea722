// The parsers under fuzzing never allocate message blocks or read clocks;
// these stand-ins satisfy the linker for the block helpers of rtcp.cpp and
// the default clock, without the host or the pool.
#include <cstdlib>

#include "core/msgblock.h"
#include "core/process_random.h"
#include "rtp/rtp_clock_source.h"

LMSErr MsgBlock_Alloc(uint32_t, uint32_t, MsgBlock** out) {
  if (out) *out = nullptr;
  return kErrMemFull;
}
void MsgBlock_FreeChain(MsgBlock*) {}
RtpClockSource* RtpHostClockSource() { return nullptr; }
double LMSProcessRandomUnit() { return 0.5; }
