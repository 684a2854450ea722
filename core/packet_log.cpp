/*
 * Reads the logging preference for a presentation, opens a log if it has none, and writes a header
 * of fixed text, client details and optional preference text. The log reference inside the
 * presentation record is the shared state: set-up fills it and hands its address to the conductor
 * once the header is written. Release closes the log only if set-up made it, which the record's
 * packetLogOwned flag tells.
 */
#include "core/packet_log.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "control/conductor.h"
#include "core/host_calls.h"
#include "core/log_redact.h"
#include "core/logs.h"
#include "core/memory.h"
#include "core/prefs.h"
#include "core/presentation.h"
#include "core/user_agent.h"

const char kPacketLogColumns[] =
    "Text\tID\tMicroSecs\tTimeBaseTime\tSeqNum\tRTPTimeStamp\tRTPPktSize\t\t\t\t\t\t\t\t\tAvgFrameRt\tExpectedFrameRt"
    "\tVideoQueuePkts\t\t\tSilenceDur\tStopped";
const char kPacketLogZeroRow[] =
    "\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0";
// The row is 36 cells of a tab and a zero, two bytes each, and the closing NUL: 73 bytes.
static_assert(sizeof kPacketLogZeroRow == 36 * 2 + 1);

namespace {

constexpr char kPacketLogName[] = "LMS";
constexpr uint32_t kPacketLogFlags = kLMSLogDateStamped | kLMSLogLineEnd;

const char* LogTypeText(FourCC kind) {
  switch (kind) {
    case kLogKindFull:
      return "logtype=full";
    case kLogKindAbbreviated:
      return "logtype=abbrev";
    default:
      return "logtype=?";
  }
}

// An entry that may carry what a user or client typed: redacted.
LMSErr LogRedacted(LMSLog log, const std::string& text) { return LMSLogRedactedBytes(log, text.data(), text.size(), 0); }

// Header entries 1 to 6.
LMSErr WriteHeaderHead(LMSLog log, FourCC kind) {
  // Each entry is written only if those before it succeeded, so the first error ends the header
  // and is the one returned.
  LMSErr err = LMSLogCString(log, kPacketLogColumns, 0);
  if (err == kErrNone) err = LMSLogCString(log, kPacketLogZeroRow, 0);
  if (err == kErrNone) err = LMSLogCString(log, "version=1", 0);
  if (err == kErrNone) err = LMSLogCString(log, LogTypeText(kind), 0);
  char* agent = nullptr;
  // The user agent is optional: failing to get it leaves err at 0 and only drops this entry, while
  // an error writing it counts.
  if (err == kErrNone && LMSGetUserAgent(0, &agent) == kErrNone && agent != nullptr)
    err = LogRedacted(log, std::string("appname=") + agent);
  LMSDisposePtr(agent);
  if (err == kErrNone) err = LMSLogPrintf(log, 0, "freemem=%" PRIu64, HostAvailableMemory());
  return err;
}

// Header entry 7: the 'lnfo' text, when there is some. A host error
// reading the preference is the set-up's error.
LMSErr WriteHeaderInfo(LMSLog log) {
  HostAtomContainer c = nullptr;
  LMSErr err = HostGetPreference(kPacketLogInfoPref, &c);
  // A null container without an error is turned into kErrNilHandle; a container that merely lacks
  // the text is no error and leaves the header without this entry.
  if (err != kErrNone || c == nullptr) {
    if (c != nullptr) HostDisposeAtomContainer(c);
    return err != kErrNone ? err : LMSErr(kErrNilHandle);
  }
  // The data pointer points into the container, which therefore stays locked until the text has
  // been logged.
  HostAtomLockContainer(c);
  const HostAtom atom = HostAtomFindChildByID(c, kHostAtomRoot, kPacketLogInfoPref, 1, nullptr);
  int32_t size = 0;
  Ptr data = nullptr;
  if (atom != 0 && HostAtomGetDataPointer(c, atom, &size, &data) == kErrNone && size > 0 && data != nullptr)
    err = LMSLogRedactedBytes(log, data, size_t(size), 0);
  HostAtomUnlockContainer(c);
  HostDisposeAtomContainer(c);
  return err;
}

}  // namespace

LMSErr LMSPresSetUpPacketLog(LMSPresentationRecord* p) {
  if (p == nullptr) return kErrParam;
  uint32_t word = 0;
  int32_t size = 0;
  // This leaves before the record is touched. A word of 1 gives an abbreviated log and 3 a full
  // one, while 2 gives none because the on bit is clear.
  if (!ReadPreferenceRecord(kPacketLogPref, &word, sizeof word, &size) || size != int32_t(sizeof word) ||
      (word & kPacketLogOn) == 0)
    return kErrNone;
  LogRef& ref = p->packetLog;
  ref.kind = (word & kPacketLogFull) != 0 ? kLogKindFull : kLogKindAbbreviated;
  ref.flags |= kLogRefOn;
  ref.tag = kLogRefTag;
  ref.streamId = 0;
  // A log already in the reference is used as it is and not marked as owned, so release will leave
  // it open.
  if (ref.log == nullptr) {
    LMSLog log = nullptr;
    const LMSErr err = LMSNewLog(kPacketLogName, kPacketLogFlags, &log);
    if (err != kErrNone) return err;
    ref.log = log;
    // Marked before the header is written, so a log whose header fails is still released at
    // disposal.
    p->packetLogOwned = 1;
  }
  ref.startTime = HostMicrosecondClock();
  LMSErr err = WriteHeaderHead(ref.log, ref.kind);
  if (err == kErrNone) err = WriteHeaderInfo(ref.log);
  if (err != kErrNone) return err;
  // The conductor's answer is dropped: a refusal does not make the set-up fail.
  if (p->conductor != 0) (void)ConductorSetInfo(p->conductor, 0, kInfoPacketLog, &ref);
  return kErrNone;
}

void LMSPresReleasePacketLog(LMSPresentationRecord* p) {
  if (p == nullptr || !p->packetLogOwned) return;
  LMSReleaseLog(p->packetLog.log);
  // Clearing the pointer and the owned flag makes a second release do nothing and lets a later
  // set-up open a new log.
  p->packetLog.log = nullptr;
  p->packetLog.tag = 0;
  p->packetLogOwned = 0;
}
