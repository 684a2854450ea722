// What the decompression sequences (decompression.cpp) and sessions
// (decompression_session.cpp) of the host share. Host-internal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/codec/video_decoder.h"
#include "platform/host/host_abi.h"

namespace lumaro {

// What an image description says, read within its handle's bounds.
struct DescriptionInfo {
  FourCC type = 0;
  int width = 0, height = 0, depth = 0;
  std::vector<uint8_t> extensions;  // the bytes after the fixed part, up to idSize
  const lmscodec::VideoFormat* format = nullptr;  // null: no decoder
};

}  // namespace lumaro

#pragma GCC visibility push(hidden)

namespace lumaro {

// -50 for a handle that is not a host handle of at least the fixed size.
LMSErr ReadDescription(HostImageDescriptionHandle description, DescriptionInfo* out);
// A decoder for the description: kErrCodecNone (no decoder, or its
// configuration is missing or malformed), kErrCodecSize (beyond the
// host's picture limit), or 0.
LMSErr OpenDecoder(const DescriptionInfo& info, std::unique_ptr<lmscodec::VideoDecoder>* out);

// One lock for all image state (re-entrant: completions may call back).
std::recursive_mutex& ImageMutex();
bool RefuseTimedDecoding();
// True when the frame time's base has reached its time (no base: now).
bool IsDue(const HostFrameTime& t);
// Host microseconds until it is; false when its base does not run.
bool MicrosUntilDue(const HostFrameTime& t, uint64_t* out);
void ObservePicture(const void* source, uint32_t cause, const AVFrame* picture, const HostFrameTime* time);

// Delivers the sessions' due frames (under ImageMutex).
void RunSessionTask();
void ForEachPendingSessionFrame(const std::function<void(const HostFrameTime&)>& f);

}  // namespace lumaro

#pragma GCC visibility pop
