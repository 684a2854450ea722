// Host services a data handler meets while it serves a download: the
// yield of synchronous waits, idle managers (recorders of the idle time
// asked for), work contexts (property stores), security policies (a deny
// list of hosts the tests configure; everything else is allowed) and 'url '
// data references made from URLs.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"
#include "platform/plinth/plinth_internal.h"
#include "platform/win32/win32.h"

// Serves four small needs of a data handler: pumping messages during a wait, packing a URL into a
// handle, and keeping work contexts and security policies. Both records start with one reference,
// owned by the creator, and the release that drops the last one deletes the record. A context's
// property map is read and written only under its own lock, while the counters are atomics. A
// policy's denied host is stored in lower case at creation, and queries compare the lowered host
// of the URL with it.
struct HostWorkContextRec {
  std::atomic<int32_t> references{1};
  uint8_t identity[16];
  std::mutex lock;
  std::map<std::pair<FourCC, FourCC>, std::vector<uint8_t>> properties;
};

struct HostSecurityPolicyRec {
  std::atomic<int32_t> references{1};
  std::string deniedHost;  // lower case; empty: none
  std::atomic<int32_t> queries{0};
};

namespace {

std::atomic<int32_t> gLiveWorkContexts{0};

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences survive.
std::string LowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

namespace lumaro {

void HostYield() {
  MSG msg;
  // The limit of 64 messages lets the wait go on even when messages arrive faster than they are
  // handled.
  for (int i = 0; i < 64 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (msg.message == WM_QUIT) {
      // PM_REMOVE has already taken the quit message off the queue, so it is posted again with its
      // exit code. The loop must stop here, or it would fetch the same message again.
      PostQuitMessage(int(msg.wParam));  // left for the thread's own loop
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LMSErr HostDataRefFromURL(PNURLRef url, Handle* outDataRef, FourCC* outType) {
  if (outDataRef == nullptr) return kErrParam;
  *outDataRef = nullptr;
  if (url == nullptr) return kErrParam;
  const auto* object = plinth::As<plinth::URL>(url, plinth::Kind::URL);
  if (object == nullptr) return kErrParam;
  const std::string& text = object->text;
  std::vector<char> bytes(text.begin(), text.end());
  // The terminating zero is part of the handle's size: a URL of 9 characters gives a handle of 10
  // bytes.
  bytes.push_back('\0');
  Handle h = HostHandleFromBytes(bytes.data(), bytes.size());
  if (h == nullptr) return kErrMemFull;
  *outDataRef = h;
  if (outType) *outType = FCC("url ");
  return kErrNone;
}

LMSErr HostWorkContextCreate(const uint8_t* identity, HostWorkContext* outContext) {
  if (outContext == nullptr) return kErrParam;
  *outContext = nullptr;
  auto* context = new (std::nothrow) HostWorkContextRec;
  if (context == nullptr) return kErrMemFull;
  std::memset(context->identity, 0, sizeof context->identity);
  // The identity is 16 bytes long when given; without one it stays all zero.
  if (identity) std::memcpy(context->identity, identity, sizeof context->identity);
  gLiveWorkContexts.fetch_add(1);
  *outContext = context;
  return kErrNone;
}

LMSErr HostWorkContextSetProperty(HostWorkContext context, FourCC propertyClass, FourCC id, uint32_t size,
                                  const void* value, uintptr_t) {
  if (context == nullptr || (value == nullptr && size != 0)) return kErrParam;
  std::lock_guard guard(context->lock);
  const auto* bytes = static_cast<const uint8_t*>(value);
  // A second value under the same class and id replaces the first. A null value with size 0 stores
  // an empty property, which still counts as present.
  context->properties[{propertyClass, id}].assign(bytes, bytes + size);
  return kErrNone;
}

HostWorkContext HostWorkContextRetain(HostWorkContext context) {
  if (context) context->references.fetch_add(1);
  return context;
}

void HostWorkContextRelease(HostWorkContext context) {
  // fetch_sub answers the count before the subtraction, so 1 means that this call dropped the last
  // reference.
  if (context == nullptr || context->references.fetch_sub(1) != 1) return;
  gLiveWorkContexts.fetch_sub(1);
  delete context;
}

LMSErr HostSecurityPolicyAllowsDataRef(HostSecurityPolicy policy, Handle dataRef, FourCC dataRefType,
                                       bool* outAllowed) {
  if (outAllowed == nullptr) return kErrParam;
  *outAllowed = false;
  if (policy == nullptr || dataRef == nullptr || *dataRef == nullptr) return kErrParam;
  // Counts queries of every data reference type, but not calls refused for bad parameters.
  policy->queries.fetch_add(1);
  if (dataRefType != FCC("url ")) {
    *outAllowed = true;
    return kErrNone;
  }
  const size_t size = HostHandleSize(dataRef);
  // strnlen stops at the terminating zero or at the handle's size, so bytes without a terminator
  // are not read past their end.
  const std::string text(*dataRef, strnlen(*dataRef, size));
  PNURLRef url = HostPNURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()), PNIndex(text.size()),
                                          kPNStringEncodingUTF8, nullptr);
  std::string host;
  if (url != nullptr) {
    if (PNStringRef name = HostPNURLCopyHostName(url)) {
      char buffer[256] = {};
      if (HostPNStringGetCString(name, buffer, sizeof buffer, kPNStringEncodingUTF8)) host = buffer;
      // The copied host name and the URL are both owned here, and each is released once its text
      // is in host.
      HostPNRelease(name);
    }
    HostPNRelease(url);
  }
  *outAllowed = policy->deniedHost.empty() || LowerASCII(host) != policy->deniedHost;
  return kErrNone;
}

HostSecurityPolicy HostSecurityPolicyRetain(HostSecurityPolicy policy) {
  if (policy) policy->references.fetch_add(1);
  return policy;
}

void HostSecurityPolicyRelease(HostSecurityPolicy policy) {
  if (policy != nullptr && policy->references.fetch_sub(1) == 1) delete policy;
}

void HostCall_20305(uint32_t, uint32_t) {}

uintptr_t HostCall_204d9() { return 1; }

}  // namespace lumaro

LUMARO_EXPORT HostSecurityPolicy LumaroHost_NewSecurityPolicy(const char* deniedHost) {
  auto* policy = new HostSecurityPolicyRec;
  if (deniedHost) policy->deniedHost = LowerASCII(deniedHost);
  return policy;
}

LUMARO_EXPORT int32_t LumaroHost_SecurityPolicyReferences(HostSecurityPolicy policy) {
  return policy ? policy->references.load() : 0;
}

LUMARO_EXPORT int32_t LumaroHost_SecurityPolicyQueries(HostSecurityPolicy policy) {
  return policy ? policy->queries.load() : 0;
}

LUMARO_EXPORT int32_t LumaroHost_LiveWorkContextCount() { return gLiveWorkContexts.load(); }

LUMARO_EXPORT bool LumaroHost_WorkContextProperty(HostWorkContext context, FourCC propertyClass, FourCC id,
                                                  uint32_t* outSize) {
  if (context == nullptr) return false;
  // Taken because HostWorkContextSetProperty may be changing the map on another thread.
  std::lock_guard guard(context->lock);
  auto it = context->properties.find({propertyClass, id});
  if (it == context->properties.end()) return false;
  if (outSize) *outSize = uint32_t(it->second.size());
  return true;
}
