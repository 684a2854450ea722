// libFuzzer target: the RTSP message engine's receive side over arbitrary
// bytes. The first byte gives a number of cut points and the next bytes
// where they fall; the rest is the stream from the server. Fed whole and
// fed in the cut pieces, the engine must report the same events (replies
// with the same bytes, frames with the same channel and payload, the same
// errors) and keep the same bytes back; every pointer it hands out lies in
// what it reported, frames stay within 65535 bytes and replies within the
// message limit, and nothing it keeps grows past its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/rtsp_engine.h"
#include "core/msgblock.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Run {
  std::vector<std::string> events;
};

int32_t Record(int32_t error, FourCC code, uintptr_t parameter, uintptr_t refcon) {
  auto* run = reinterpret_cast<Run*>(refcon);
  std::string e{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  e += std::to_string(error);
  if (code == kRTSPEventResponse) {
    const auto* r = reinterpret_cast<const RTSPResponseInfo*>(parameter);
    Check(r->messageLength <= kRTSPMessageLimit);
    Check(r->headers >= r->message && r->headers + r->headersLength <= r->message + r->messageLength);
    Check(r->body == nullptr || (r->body >= r->headers + r->headersLength &&
                                 r->body + r->bodyLength == r->message + r->messageLength));
    Check(r->reason == nullptr || (r->reason > r->message && r->reason + r->reasonLength <= r->headers));
    e.append(1, ' ').append(std::to_string(r->status)).append(1, ' ').append(std::to_string(r->cseq)).append(1, ' ');
    e.append(r->message, r->messageLength);
  } else if (code == kRTSPEventInterleaved) {
    const auto* f = reinterpret_cast<const RTSPInterleavedInfo*>(parameter);
    Check(f->length <= kRTSPInterleavedMax && f->channel <= 255);
    e.append(1, ' ').append(std::to_string(f->channel)).append(1, ' ');
    e.append(reinterpret_cast<const char*>(f->data), f->length);
  } else {
    Check(code == kRTSPEventError && parameter == 0);
  }
  run->events.push_back(e);
  return 0;
}

MsgBlock* Block(const uint8_t* data, size_t size) {
  MsgBlock* b = MsgBlock_New(uint32_t(size ? size : 1));
  Check(b != nullptr);
  if (size) std::memcpy(b->wptr, data, size);
  b->wptr += size;
  return b;
}

// Feeds the stream in pieces ending at the cut points; answers the bytes
// the engine kept.
uint32_t Feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Run* run) {
  RTSPEngine* engine = nullptr;
  Check(RTSPEngine_New(&engine) == kErrNone);
  RTSPEngine_SetEventProc(engine, &Record, reinterpret_cast<uintptr_t>(run));
  // Requests the replies may answer: CSeq 1 to 8.
  for (uint32_t cseq = 1; cseq <= 8; ++cseq) {
    RTSPPendingRequest entry{cseq, kRTSPMethodDescribe, nullptr, 0};
    DynArray_Append(&engine->pending, &entry);
  }
  size_t from = 0;
  for (size_t cut : cuts) {
    RTSPEngine_ReceiveData(engine, Block(data + from, cut - from));
    from = cut;
    Check(TextBuf_TextLength(&engine->receive) <= kRTSPMessageLimit + 65536);
  }
  RTSPEngine_ReceiveData(engine, Block(data + from, size - from));
  const uint32_t kept = TextBuf_TextLength(&engine->receive);
  Check(kept <= kRTSPMessageLimit + 65536);
  RTSPEngine_Dispose(engine);
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cutCount = data[0] % 16;
  if (size < 1 + 2 * cutCount) return 0;
  const uint8_t* stream = data + 1 + 2 * cutCount;
  const size_t length = size - 1 - 2 * cutCount;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cutCount && length > 0; ++i) {
    const size_t at = (size_t(data[1 + 2 * i]) << 8 | data[2 + 2 * i]) % length;
    if (cuts.empty() || at > cuts.back()) cuts.push_back(at);
  }
  Run whole;
  Run pieces;
  const uint32_t keptWhole = Feed(stream, length, {}, &whole);
  const uint32_t keptPieces = Feed(stream, length, cuts, &pieces);
  // A limit passed on the way may end the stream early in one run and
  // not the other only by where it is checked: both give up the same way.
  Check(whole.events == pieces.events);
  Check(keptWhole == keptPieces);
  return 0;
}
