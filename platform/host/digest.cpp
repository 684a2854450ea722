// The host's 128-bit digest: MD5, from the system's nettle library. The
// digest state lives in the caller's HostDigestContext.
#include <nettle/md5.h>

#include <cstring>
#include <new>

#include "platform/host/host_internal.h"

namespace {

// Compile-time checks that nettle's state fits the caller's context, in which HostDigestInit
// builds it, HostDigestUpdate feeds it any number of times and HostDigestFinal writes the digest;
// since the last step zeroes the context, another digest needs HostDigestInit first.
static_assert(sizeof(md5_ctx) <= sizeof(HostDigestContext), "the digest state does not fit its context");
static_assert(alignof(md5_ctx) <= alignof(HostDigestContext));
static_assert(MD5_DIGEST_SIZE == kHostDigestSize);

// The state was created by placement new inside a raw byte array, so std::launder is needed to
// reach that object through the array's address.
md5_ctx* StateOf(HostDigestContext* context) { return std::launder(reinterpret_cast<md5_ctx*>(context->state)); }

}  // namespace

namespace lumaro {

LMSErr HostDigestInit(HostDigestContext* context) {
  if (context == nullptr) return kErrParam;
  std::memset(context, 0, sizeof *context);
  md5_init(new (context->state) md5_ctx);
  return kErrNone;
}

LMSErr HostDigestUpdate(HostDigestContext* context, const void* data, size_t length) {
  if (context == nullptr || (data == nullptr && length != 0)) return kErrParam;
  md5_update(StateOf(context), length, static_cast<const uint8_t*>(data));
  return kErrNone;
}

LMSErr HostDigestFinal(HostDigestContext* context, uint8_t* outDigest) {
  if (context == nullptr || outDigest == nullptr) return kErrParam;
  md5_digest(StateOf(context), MD5_DIGEST_SIZE, outDigest);
  std::memset(context, 0, sizeof *context);
  return kErrNone;
}

}  // namespace lumaro
