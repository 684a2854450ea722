// Clicks, links and object-model requests of the streaming media handler.
#include "control/stream_media_actions.h"

#include "core/component_frame.h"
#include "core/pres_api.h"

namespace {

// Turns clicks into open-link actions and serves object-model messages about the presentation's
// streams and the handler's properties. The click and link paths both fetch the link through
// LinkAt, and a click then wraps its bytes in a new atom container. An object request is sorted by
// message class and id; the chosen handler reads its parameters from the message and puts any
// answer back under 'rslt'. The dispatcher records the outcome on the message, except where the
// delegate takes the request over.
constexpr FourCC kLinkInfo = FCC("gull");
constexpr uint32_t kMessageBufferBytes = 512;
constexpr LMSErr kErrNoSuchObject = -2186;
constexpr uint32_t kPointerSize = uint32_t(sizeof(uintptr_t));

// The link under a point: a handle of its bytes, or null.
LMSErr LinkAt(const StreamMediaFacts& f, uint32_t where, Handle* out) {
  *out = nullptr;
  if (f.presentation == 0) return kErrParam;
  // The record carries the point in and the link handle out; a link still null after success means
  // there is nothing at that point.
  StreamMediaLinkRecord r{where, nullptr};
  const LMSErr err = LMSPresGetInfo(f.presentation, 0, kLinkInfo, &r);
  *out = r.link;
  return err;
}

// Adds the open-link action below parent. A failure can leave a half-built branch, which is
// acceptable because the caller then disposes of the whole container.
LMSErr InsertOpenLink(HostAtomContainer c, HostAtom parent, Handle link) {
  HostAtom action = 0;
  LMSErr err = HostAtomInsertChild(c, parent, kActionAtom, 1, 0, 0, nullptr, &action);
  // Spelled out high byte first so the atom's contents do not depend on the machine's byte order:
  // 0x1802 is stored as 00 00 18 02.
  const uint8_t which[4] = {uint8_t(kActionOpenURL >> 24), uint8_t(kActionOpenURL >> 16),
                            uint8_t(kActionOpenURL >> 8), uint8_t(kActionOpenURL)};
  if (err == kErrNone) err = HostAtomInsertChild(c, action, kActionWhichAtom, 0, 0, 4, which, nullptr);
  if (err == kErrNone) {
    // Locked because the insert receives the raw pointer *link, which has to stay put during the
    // call; the unlock runs whether or not the insert worked.
    HostLockHandle(link);
    err = HostAtomInsertChild(c, action, kActionParamAtom, 1, 0, int32_t(HostHandleSize(link)), *link, nullptr);
    HostUnlockHandle(link);
  }
  return err;
}

// ---- object-model requests -----------------------------------------------------
LMSErr ReadCode(HostMessage m, FourCC key, FourCC* out) {
  *out = 0;
  uint32_t got = 0;
  if (LMSErr err = HostGetMessageParameter(m, key, FCC("code"), out, 4, &got)) return err;
  // A code of any other length than four bytes is refused, so callers do not compare a partly
  // filled value.
  return got == 4 ? kErrNone : kErrParam;
}

LMSErr PropertyRequest(StreamMediaInfo* info, const StreamMediaFacts& f, HostMessage m, FourCC id) {
  FourCC spec[2] = {};
  uint32_t got = 0;
  if (LMSErr err = HostGetMessageParameter(m, FCC("pspc"), FCC("pspc"), spec, sizeof spec, &got)) return err;
  if (got != sizeof spec) return kErrParam;
  FourCC type = 0;
  uint32_t size = 0, flags = 0;
  // The lookup comes before any data is moved because its type, size and flags decide the access
  // check, the buffer and the type of the parameter.
  if (LMSErr err = LMSErr(StreamMediaInfo_GetPropertyInfo(f, spec[0], spec[1], &type, &size, &flags))) return err;
  if (id == FCC("get ")) {
    if ((flags & kSMPropertyReadable) == 0) return kErrParam;
    alignas(8) uint8_t local[kMessageBufferBytes];
    uint8_t* buffer = local;
    // A value of exactly 512 bytes still fits the stack buffer; one of 513 takes a heap block,
    // which is freed below on success and failure alike.
    if (size > kMessageBufferBytes) {
      buffer = reinterpret_cast<uint8_t*>(HostAllocatePointer(size));
      if (buffer == nullptr) return kErrMemFull;
    }
    uint32_t actual = size;
    LMSErr err = LMSErr(StreamMediaInfo_GetProperty(info, f, spec[0], spec[1], size, buffer, &actual));
    if (err == kErrNone) err = HostPutMessageParameter(m, FCC("rslt"), type, buffer, size, 2);
    if (buffer != local) HostFreePointer(reinterpret_cast<Ptr>(buffer));
    return err;
  }
  if ((flags & kSMPropertySettable) == 0) return kErrPropertyReadOnly;
  alignas(8) uint8_t data[kMessageBufferBytes];
  if (LMSErr err = HostGetMessageParameter(m, FCC("data"), type, data, sizeof data, &got)) return err;
  return LMSErr(StreamMediaInfo_SetProperty(f, spec[0], spec[1], got, data));
}

LMSErr CountRequest(const StreamMediaFacts& f, HostMessage m, FourCC id) {
  FourCC wanted = 0;
  if (LMSErr err = ReadCode(m, FCC("clas"), &wanted)) return err;
  // A 'brth' request, or a count of another class, succeeds without putting a 'rslt'. A stream
  // count without a presentation does put one, with the value 0.
  if (id != FCC("cont") || wanted != FCC("strm")) return kErrNone;
  const int32_t count = f.presentation != 0 ? int32_t(LMSPresGetStreamCount(f.presentation)) : 0;
  return HostPutMessageParameter(m, FCC("rslt"), FCC("long"), &count, 4, 0);
}

// The stream a key names: by its id (one the presentation holds) or by
// its 1-based index.
uint32_t StreamByKey(uint32_t presentation, FourCC form, uint32_t key) {
  if (form == FCC("indx")) return LMSPresGetIndexedStream(presentation, key);
  const uint32_t n = LMSPresGetStreamCount(presentation);
  // The scan confirms that the presentation holds the id. With streams 7 and 9, key 9 is found at
  // i = 2, while key 8, like key 0, ends in 0.
  for (uint32_t i = 1; i <= n && key != 0; ++i)
    if (LMSPresGetIndexedStream(presentation, i) == key) return key;
  return 0;
}

LMSErr ElementRequest(const StreamMediaFacts& f, HostMessage m, FourCC id) {
  FourCC wanted = 0, modifier = 0;
  if (LMSErr err = ReadCode(m, FCC("clas"), &wanted)) return err;
  if (LMSErr err = ReadCode(m, FCC("modi"), &modifier)) return err;
  // 'name', 'next', 'prev' and 'rele' are let in by IsElementRequest but end here with an error,
  // so they are not passed to the delegate.
  if (wanted != FCC("strm") || (id != FCC("ID  ") && id != FCC("indx"))) return kErrNoSuchObject;
  uint32_t key = 0, got = 0;
  if (LMSErr err = HostGetMessageParameter(m, FCC("valu"), FCC("ui32"), &key, 4, &got)) return err;
  if (got != 4) return kErrParam;
  if (f.presentation == 0) return kErrNone;
  const uint32_t s = StreamByKey(f.presentation, id, key);
  if (s == 0) return kErrParam;
  uintptr_t mediaToken = 0, streamToken = 0;
  // Three dependent steps: get the delegate's token, hand it to the stream, then ask the stream
  // for its own token, which becomes the answer. The first error skips the rest.
  LMSErr err = LMSErr(CallComponentSelector(f.delegate, kComponentGetPropertySelect, FCC("objt"), FCC("tokn"),
                                            kPointerSize, &mediaToken, static_cast<uint32_t*>(nullptr)));
  if (err == kErrNone)
    err = LMSPresSetProperty(f.presentation, s, FCC("strm"), FCC("momy"), kPointerSize, &mediaToken);
  if (err == kErrNone)
    err = LMSPresGetProperty(f.presentation, s, FCC("objt"), FCC("tokn"), kPointerSize, &streamToken, nullptr);
  if (err == kErrNone) err = HostPutMessageParameter(m, FCC("rslt"), FCC("mobj"), &streamToken, kPointerSize, 0);
  return err;
}

bool IsElementRequest(FourCC id) {
  return id == FCC("ID  ") || id == FCC("indx") || id == FCC("name") || id == FCC("next") || id == FCC("prev") ||
         id == FCC("rele");
}

}  // namespace

ComponentResult StreamMediaActions_ForEvent(const StreamMediaFacts& f, const HostMediaEvent* event,
                                            HostAtomContainer* outActions, HostAtom* outEvent) {
  if (outActions == nullptr || outEvent == nullptr) return kErrParam;
  *outActions = nullptr;
  *outEvent = 0;
  if (event == nullptr) return kErrParam;
  if (event->code != kMediaEventClick) return kComponentSelectorNotImplemented;
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  HostAtom action = 0, eventAtom = 0;
  if (err == kErrNone) err = HostAtomInsertChild(c, kHostAtomRoot, kActionAtom, 1, 0, 0, nullptr, &action);
  // The event code serves as the atom's id with its bytes reversed, so a code of 0x00000001 would
  // become id 0x01000000.
  if (err == kErrNone)
    err = HostAtomInsertChild(c, action, kActionEventAtom, __builtin_bswap32(event->code), 1, 0, nullptr, &eventAtom);
  Handle link = nullptr;
  if (err == kErrNone) err = LinkAt(f, event->where, &link);
  // No link under the click counts as a failure, so the caller does not receive an action with
  // nothing to open.
  if (err == kErrNone && link == nullptr) err = kErrParam;
  if (err == kErrNone) err = InsertOpenLink(c, eventAtom, link);
  // The handle belongs to this function once LinkAt returns it, so it is freed whatever became of
  // the insert.
  if (link != nullptr) HostFreeHandle(link);
  if (err != kErrNone) {
    if (c != nullptr) HostDisposeAtomContainer(c);
    return err;
  }
  *outActions = c;
  *outEvent = eventAtom;
  return 0;
}

ComponentResult StreamMediaActions_LinkInfo(const StreamMediaFacts& f, uint32_t where, Handle* outLink) {
  if (outLink == nullptr) return kErrParam;
  if (f.presentation == 0) return 0;
  return LinkAt(f, where, outLink);
}

ComponentResult StreamMediaActions_ObjectRequest(StreamMediaInfo* info, const StreamMediaFacts& f,
                                                 HostMessage message, uintptr_t word) {
  FourCC messageClass = 0, id = 0;
  LMSErr result = HostGetMessageClassAndID(message, &messageClass, &id);
  if (result == kErrNone) {
    if (messageClass == FCC("prop") && (id == FCC("get ") || id == FCC("set "))) {
      result = PropertyRequest(info, f, message, id);
    } else if (messageClass == FCC("kids") && (id == FCC("cont") || id == FCC("brth"))) {
      result = CountRequest(f, message, id);
    } else if (messageClass == FCC("kids") && IsElementRequest(id)) {
      result = ElementRequest(f, message, id);
    } else {
      // Returns at once so that the result recorded below does not overwrite what the delegate did
      // with the message.
      return CallComponentSelector(f.delegate, kComponentObjectRequestSelect, message, word);
    }
  }
  HostSetMessageResult(message, 0, result, 0);
  return result;
}
