// Whether the user may be asked, and the host's 128-bit digest.
//
// The digest is MD5 from the system's nettle library; the caller's context
// holds nettle's state.
#include <nettle/md5.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

std::atomic<bool> gMayPromptUser{false};

static_assert(sizeof(md5_ctx) <= sizeof(HostDigestContext::state), "the digest state fits the caller's context");
static_assert(alignof(md5_ctx) <= alignof(HostDigestContext), "the digest state is aligned in the context");
static_assert(MD5_DIGEST_SIZE == kHostDigestSize);

md5_ctx* State(HostDigestContext* context) { return reinterpret_cast<md5_ctx*>(context->state); }

}  // namespace

namespace lumaro {

bool HostMayPromptUser() { return gMayPromptUser.load(); }

void HostDigestInit(HostDigestContext* context) {
  if (context == nullptr) return;
  std::memset(context->state, 0, sizeof context->state);
  md5_init(new (context->state) md5_ctx);
}

void HostDigestUpdate(HostDigestContext* context, const void* bytes, size_t length) {
  if (context == nullptr || (bytes == nullptr && length != 0)) return;
  md5_update(State(context), length, static_cast<const uint8_t*>(bytes));
}

void HostDigestFinal(HostDigestContext* context, uint8_t* outDigest) {
  if (context == nullptr) return;
  if (outDigest != nullptr) md5_digest(State(context), MD5_DIGEST_SIZE, outDigest);
  std::memset(context->state, 0, sizeof context->state);
}

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetMayPromptUser(bool answer) { gMayPromptUser.store(answer); }
