// The bandwidth probe of an RTSP session: OPTIONS requests that ask the
// server for replies padded with random data of growing sizes, timed by
// the engine from the first to the last block of each reply.
#include <algorithm>
#include <cstring>
#include <string>

#include "control/rtsp_session_internal.h"
#include "core/memory.h"
#include "core/text_protocol.h"

namespace rtspsession {

namespace {

// A probe reply must fit the engine's message limit with its head.
constexpr uint32_t kProbeDataMax = kRTSPMessageLimit - kRTSPHeadLimit;
constexpr FourCC kInfoLocalAddress = FCC("lnad");
constexpr FourCC kInfoRemoteAddress = FCC("rnad");

const char* HandleText(Handle h) {
  if (h == nullptr || *h == nullptr) return nullptr;
  const size_t size = HostHandleSize(h);
  return size && std::memchr(*h, '\0', size) ? *h : nullptr;
}

void ReportMeasurement(RTSPSession* s, const RTSPResponseInfo* reply) {
  Handle local = nullptr;
  Handle remote = nullptr;
  RTSPEngine_GetNetInfo(s->engine, kInfoLocalAddress, reinterpret_cast<uintptr_t>(&local));
  RTSPEngine_GetNetInfo(s->engine, kInfoRemoteAddress, reinterpret_cast<uintptr_t>(&remote));
  RTSPBandwidthNote note{HandleText(local), HandleText(remote), reply->messageLength, reply->transferTime, 0};
  Notify(s, 0, kRTSPNoteBandwidth, &note);
  if (local) HostFreeHandle(local);
  if (remote) HostFreeHandle(remote);
}

}  // namespace

LMSErr SetProbeTable(RTSPSession* s, const RTSPBandwidthProbeTable* table) {
  if (table == nullptr) {
    if (s->probe) LMSDisposePtr(reinterpret_cast<Ptr>(s->probe));
    s->probe = nullptr;
    return kErrNone;
  }
  // The count is checked before any size is worked out from it.
  if (table->count == 0 || table->count > kRTSPProbeMaxEntries) return kErrParam;
  const size_t size = RTSPProbeTableSize(table->count);
  LMSErr err = kErrNone;
  auto* copy = reinterpret_cast<RTSPBandwidthProbeTable*>(LMSNewPtr(size, kLMSAllocClear, &err));
  if (copy == nullptr) return err ? err : LMSErr(kErrMemFull);
  std::memcpy(copy, table, size);
  copy->proc = 0;
  copy->refcon = 0;
  for (uint32_t i = 0; i < copy->count; ++i) copy->entries[i].dataSize = std::min(copy->entries[i].dataSize, kProbeDataMax);
  if (s->probe) LMSDisposePtr(reinterpret_cast<Ptr>(s->probe));
  s->probe = copy;
  s->probeIndex = 0;
  return kErrNone;
}

bool StartProbe(RTSPSession* s) {
  // A measurement made before a 401 still holds.
  if (s->probe == nullptr || s->measuredBandwidth != 0) return false;
  s->probeStart = HostMicrosecondClock();
  return SendBandwidthProbe(s) == kErrNone;
}

LMSErr SendBandwidthProbe(RTSPSession* s) {
  if (s->probe == nullptr || s->probeIndex >= s->probe->count) return kRTSPErrNoMedia;
  Headers headers;
  LMSErr err = headers.Add("Require", "x-Random-Data-Size");
  if (err == kErrNone)
    err = headers.Add("x-Random-Data-Size", std::to_string(s->probe->entries[s->probeIndex].dataSize).c_str());
  if (err == kErrNone) err = SendRequest(s, kRTSPMethodOptions, s->requestState, true, nullptr, &headers);
  if (err == kErrNone) SetRequestState(s, kRTSPStateProbeSent);
  return err;
}

LMSErr BandwidthProbeReply(RTSPSession* s, const RTSPResponseInfo* reply) {
  // Keep-alive replies come here too; they are not probes.
  if (s->requestState != kRTSPStateProbeSent || s->probe == nullptr) return kErrNone;
  if (IsErrorStatus(reply->status)) {
    SetRequestState(s, kRTSPStateReadyToDescribe);
    return kErrNone;
  }
  const uint32_t transfer = reply->transferTime;
  double bits = transfer ? double(reply->messageLength) / double(transfer) * 8.0 * 1000.0 : 0.0;
  bits = std::min(bits, double(UINT32_MAX));
  const uint32_t rate = uint32_t(bits);
  const RTSPBandwidthProbeEntry& entry = s->probe->entries[s->probeIndex];
  if (int64_t(transfer) >= entry.minimumMs) {
    s->measuredBandwidth = rate;
    SetRequestState(s, kRTSPStateBandwidthMeasured);
    ReportMeasurement(s, reply);
    return kErrNone;
  }
  // Too fast to measure: the next size, while the budget allows it.
  const int64_t elapsed = int64_t((HostMicrosecondClock() - s->probeStart) / 1000);
  const int64_t remaining = s->probe->budgetMs - elapsed;
  const bool first = s->probeIndex == 0;
  ++s->probeIndex;
  if (s->probeIndex >= s->probe->count) {
    SetRequestState(s, kRTSPStateReadyToDescribe);
    return kErrNone;
  }
  const RTSPBandwidthProbeEntry& next = s->probe->entries[s->probeIndex];
  const int64_t expected = rate ? int64_t(next.dataSize) * 8000 / int64_t(rate) : 0;
  if (!first && (remaining <= 0 || remaining < next.minimumMs || remaining < expected)) {
    SetRequestState(s, kRTSPStateReadyToDescribe);
    return kErrNone;
  }
  if (LMSErr err = SendBandwidthProbe(s)) {
    SetRequestState(s, kRTSPStateReadyToDescribe);
    return err;
  }
  return kErrNone;
}

}  // namespace rtspsession
