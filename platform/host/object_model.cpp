// The host's object model as far as components use it: object tokens that
// name a component instance to scripting clients, each counted as an
// element of class 'strm' of the owner it was made for (in creation
// order, indexed from 1), and the trace points components write. Tokens
// are small numbers, never reused; a disposed or foreign token is refused.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

constexpr FourCC kStreamClass = FCC("strm");
constexpr FourCC kIndexKeyForm = FCC("indx");
constexpr LMSErr kErrNoSuchObject = -1728;

struct Token {
  uintptr_t token;
  uintptr_t owner;
  ComponentInstance target;
};

struct Objects {
  std::mutex mutex;
  std::vector<Token> tokens;  // creation order
  uintptr_t next = 1;
};

Objects& O() {
  static auto* o = new Objects;  // lives until exit
  return *o;
}

std::atomic<int32_t> gTracePoints{0};

}  // namespace

namespace lumaro {

LMSErr HostCreateObjectToken(uintptr_t* outToken, uintptr_t* outTokenData, uintptr_t owner, uint32_t,
                             ComponentInstance target, uint32_t, uint32_t) {
  if (outToken == nullptr) return kErrParam;
  *outToken = 0;
  if (outTokenData) *outTokenData = 0;
  if (owner == 0) return kErrParam;
  Objects& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  const uintptr_t token = o.next++;
  o.tokens.push_back(Token{token, owner, target});
  *outToken = token;
  if (outTokenData) *outTokenData = uintptr_t(target);
  return kErrNone;
}

LMSErr HostDisposeObjectToken(uintptr_t token) {
  Objects& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  auto it = std::find_if(o.tokens.begin(), o.tokens.end(), [token](const Token& t) { return t.token == token; });
  if (it == o.tokens.end()) return kErrNoSuchObject;
  o.tokens.erase(it);
  return kErrNone;
}

LMSErr HostCountObjectElements(uintptr_t owner, FourCC elementClass, int32_t* outCount) {
  if (outCount == nullptr) return kErrParam;
  *outCount = 0;
  if (elementClass != kStreamClass) return kErrNone;
  Objects& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  *outCount = int32_t(std::count_if(o.tokens.begin(), o.tokens.end(), [owner](const Token& t) {
    return t.owner == owner;
  }));
  return kErrNone;
}

LMSErr HostGetObjectElement(uintptr_t owner, FourCC elementClass, FourCC keyForm, int32_t key, uintptr_t* outToken) {
  if (outToken == nullptr) return kErrParam;
  *outToken = 0;
  if (elementClass != kStreamClass || keyForm != kIndexKeyForm || key < 1) return kErrNoSuchObject;
  Objects& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  int32_t index = 0;
  for (const Token& t : o.tokens) {
    if (t.owner != owner) continue;
    if (++index == key) {
      *outToken = t.token;
      return kErrNone;
    }
  }
  return kErrNoSuchObject;
}

void HostTracePoint(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  gTracePoints.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace lumaro

LUMARO_EXPORT int32_t LumaroHost_TracePointCount() { return gTracePoints.load(std::memory_order_relaxed); }
