// Scripting messages as the host hands them to a component's object-model
// entry: a class and an id, keyed parameters with their types, the reply's
// parameters and a result. Programs make them (host_control.h) and read
// the reply; components read and answer them through the host routines.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

// A message keeps two separate lists: the program fills parameters and the component reads them,
// while the component fills reply and the program reads it.
struct HostMessageRec {
  struct Parameter {
    FourCC key;
    FourCC type;
    std::vector<uint8_t> bytes;
  };
  FourCC messageClass = 0, id = 0;
  std::vector<Parameter> parameters, reply;
  // Tells a result of 0 from no result set.
  bool hasResult = false;
  int32_t result = 0;
};

namespace {

constexpr LMSErr kErrNoSuchParameter = -1701;
constexpr LMSErr kErrWrongParameterType = -1700;
// Limits each value to 1 MiB, not the message as a whole.
constexpr uint32_t kMaxParameterBytes = 1u << 20;

// The one mutex guards the set and also the contents of each message in it, so a message can't be
// deleted while another thread is copying from it.
struct Messages {
  std::mutex mutex;
  std::set<HostMessage> live;
};

Messages& M() {
  static auto* m = new Messages;  // lives until exit
  return *m;
}

using Lock = std::lock_guard<std::mutex>;

// The pointer aims into the vector, so a later push_back may invalidate it; callers use it only
// while they hold the lock.
HostMessageRec::Parameter* Find(std::vector<HostMessageRec::Parameter>& v, FourCC key) {
  for (auto& p : v)
    if (p.key == key) return &p;
  return nullptr;
}

// Replaces the entry when the key exists, so a key occurs at most once in a list. Null data with
// size 0 stores an empty value.
LMSErr Put(std::vector<HostMessageRec::Parameter>& v, FourCC key, FourCC type, const void* data, uint32_t size) {
  if ((data == nullptr && size != 0) || size > kMaxParameterBytes) return kErrParam;
  HostMessageRec::Parameter* p = Find(v, key);
  if (p == nullptr) {
    v.push_back({key, type, {}});
    p = &v.back();
  }
  p->type = type;
  const auto* b = static_cast<const uint8_t*>(data);
  p->bytes.assign(b, b + size);
  return kErrNone;
}

}  // namespace

namespace lumaro {

LMSErr HostGetMessageClassAndID(HostMessage message, FourCC* outClass, FourCC* outID) {
  Lock lock(M().mutex);
  // The lookup compares the pointer without following it, so a null or disposed message is refused
  // before any field is read.
  if (M().live.count(message) == 0) return kErrParam;
  if (outClass != nullptr) *outClass = message->messageClass;
  if (outID != nullptr) *outID = message->id;
  return kErrNone;
}

LMSErr HostGetMessageParameter(HostMessage message, FourCC key, FourCC type, void* buffer, uint32_t maxSize,
                               uint32_t* outSize) {
  if (outSize != nullptr) *outSize = 0;
  Lock lock(M().mutex);
  if (M().live.count(message) == 0 || (buffer == nullptr && maxSize != 0)) return kErrParam;
  const HostMessageRec::Parameter* p = Find(message->parameters, key);
  if (p == nullptr) return kErrNoSuchParameter;
  // The type must match exactly; nothing is converted.
  if (p->type != type) return kErrWrongParameterType;
  // A short buffer gets a truncated value and still succeeds: with 10 bytes stored and maxSize 4,
  // 4 bytes are copied and outSize is 4.
  const uint32_t n = std::min<uint32_t>(maxSize, uint32_t(p->bytes.size()));
  if (n != 0) std::memcpy(buffer, p->bytes.data(), n);
  if (outSize != nullptr) *outSize = n;
  return kErrNone;
}

LMSErr HostPutMessageParameter(HostMessage message, FourCC key, FourCC type, const void* data, uint32_t size,
                               uint32_t) {
  Lock lock(M().mutex);
  if (M().live.count(message) == 0) return kErrParam;
  // Goes to reply, so HostGetMessageParameter does not see it and the program's parameters stay
  // unchanged.
  return Put(message->reply, key, type, data, size);
}

LMSErr HostSetMessageResult(HostMessage message, uint32_t, int32_t result, uint32_t) {
  Lock lock(M().mutex);
  if (M().live.count(message) == 0) return kErrParam;
  message->hasResult = true;
  message->result = result;
  return kErrNone;
}

}  // namespace lumaro

// ---- the programs' side --------------------------------------------------------
LUMARO_EXPORT HostMessage LumaroHost_NewMessage(FourCC messageClass, FourCC id) {
  auto* m = new (std::nothrow) HostMessageRec;
  if (m == nullptr) return nullptr;
  m->messageClass = messageClass;
  m->id = id;
  Lock lock(M().mutex);
  // Inserted only once its fields are set; from here on the other calls accept the message.
  M().live.insert(m);
  return m;
}

LUMARO_EXPORT void LumaroHost_DisposeMessage(HostMessage message) {
  Lock lock(M().mutex);
  // Erasing first makes a second dispose, or a null message, do nothing.
  if (M().live.erase(message) != 0) delete message;
}

LUMARO_EXPORT LMSErr LumaroHost_SetMessageParameter(HostMessage message, FourCC key, FourCC type, const void* data,
                                                    uint32_t size) {
  Lock lock(M().mutex);
  if (M().live.count(message) == 0) return kErrParam;
  return Put(message->parameters, key, type, data, size);
}

// Returns the full stored size even when less was copied: 10 bytes stored and capacity 4 copy 4
// and return 10, so a call with null out measures the value. An empty value gives 0, a missing key
// or dead message -1.
LUMARO_EXPORT int32_t LumaroHost_MessageReply(HostMessage message, FourCC key, FourCC* outType, void* out,
                                              int32_t capacity) {
  Lock lock(M().mutex);
  if (M().live.count(message) == 0) return -1;
  const HostMessageRec::Parameter* p = Find(message->reply, key);
  if (p == nullptr) return -1;
  if (outType != nullptr) *outType = p->type;
  if (out != nullptr && capacity > 0) std::memcpy(out, p->bytes.data(), std::min<size_t>(p->bytes.size(), size_t(capacity)));
  return int32_t(p->bytes.size());
}

LUMARO_EXPORT bool LumaroHost_MessageResult(HostMessage message, int32_t* outResult) {
  Lock lock(M().mutex);
  // False means either a dead message or no result yet; outResult is then left untouched.
  if (M().live.count(message) == 0 || !message->hasResult) return false;
  if (outResult != nullptr) *outResult = message->result;
  return true;
}
