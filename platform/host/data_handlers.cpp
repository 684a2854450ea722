// The host's data handlers for 'url ' and 'alis' references (see
// host_data_handler.h): they keep a reference and compare others with it.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/host/builtin_components.h"
#include "platform/host/host_data_handler.h"
#include "platform/host/host_internal.h"

namespace {

// Answers component calls for three kinds of data reference through one shared dispatcher; the
// entry points at the end differ only in the kind they pass. The open selector creates an
// instance, the set selector reduces a reference to a key string kept there, and the compare
// selector reduces the other reference the same way, so that equality is plain string equality.
// Size and data requests read what the key names, either the kept bytes themselves or a file
// opened anew for each request. The URL kind keeps and compares references but refuses to read.
constexpr uint32_t kDataHandlerVersion = 0x00010001;

// Created by the open selector and deleted by the close selector; in between it travels as the
// storage pointer. hasReference, not an empty string, tells whether a reference was set.
struct DataHandlerInstance {
  FourCC kind = 0;  // the reference type this handler takes
  bool hasReference = false;
  // For the handle kind this holds the bytes that ReadReference serves.
  std::string reference;  // the URL, or the alias's target path
};

// The bytes of a host handle (empty for any other handle).
std::string HandleBytes(Handle h) {
  if (!lumaro::IsHostHandle(h)) return {};
  // Asking for the size may change the host's last memory error, so the caller's value is put back
  // afterwards.
  const LMSErr saved = lumaro::HostLastMemoryError();
  const size_t size = lumaro::HostHandleSize(h);
  lumaro::HostSetMemoryError(saved);
  return std::string(*h, size);
}

// What a reference of the kind names: the URL text up to its NUL, or the
// alias's target path. False when the handle is no such reference.
bool ReferenceKey(FourCC kind, Handle ref, std::string* key) {
  if (!lumaro::IsHostHandle(ref)) return false;
  if (kind == kDataRefTypeAlias) return lumaro::AliasTargetPath(ref, key) == kErrNone;
  if (kind == kDataRefTypeHandle) return lumaro::HandleDataRefBytes(ref, key);
  std::string text = HandleBytes(ref);
  // Bytes a, b, NUL, c give the key "ab"; without a NUL the whole handle counts. Text that starts
  // with a NUL is refused below.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.empty()) return false;
  *key = std::move(text);
  return true;
}

// Reads size bytes at offset of what the handler's reference names into
// out (none with size 0) and gives the whole size; -39 past the end.
LMSErr ReadReference(const DataHandlerInstance& self, int64_t offset, int64_t size, uint8_t* out, int64_t* total) {
  if (!self.hasReference) return kErrParam;
  if (self.kind == kDataRefTypeHandle) {
    *total = int64_t(self.reference.size());
    // Comparing the size with what is left avoids adding two large numbers. With 10 bytes in all,
    // offset 8 and size 3 fail because only 2 remain, while offset 10 with size 0 passes.
    if (offset > *total || size > *total - offset) return kErrEndOfData;
    if (size > 0) std::memcpy(out, self.reference.data() + offset, size_t(size));
    return kErrNone;
  }
  std::string posix;
  if (!lumaro::MapWindowsPath(self.reference.c_str(), &posix)) return kErrFileNotFound;
  // The file is open only within this call, so nothing has to be held between reads. Errors are
  // gathered in err so that every path after this reaches the one fclose.
  FILE* f = std::fopen(posix.c_str(), "rb");
  if (f == nullptr) return kErrFileNotFound;
  LMSErr err = kErrNone;
  if (std::fseek(f, 0, SEEK_END) != 0 || (*total = std::ftell(f)) < 0) err = kErrFileNotFound;
  if (err == kErrNone && (offset > *total || size > *total - offset)) err = kErrEndOfData;
  // A short read counts as the end of the data; out may then be partly written.
  if (err == kErrNone && size > 0 &&
      (std::fseek(f, long(offset), SEEK_SET) != 0 || std::fread(out, 1, size_t(size), f) != size_t(size)))
    err = kErrEndOfData;
  std::fclose(f);
  return err;
}

ComponentResult Dispatch(FourCC kind, ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  auto* self = static_cast<DataHandlerInstance*>(storage);
  // A call needs enough parameter slots and, for selectors of zero and above, an instance.
  // Negative selectors pass without one, which lets open run before any storage exists.
  const auto need = [&](unsigned n) { return count >= n && (params->what < 0 || self != nullptr); };
  switch (params->what) {
    case kComponentOpenSelect: {
      if (!need(1)) return kErrParam;
      auto* p = new (std::nothrow) DataHandlerInstance;
      if (p == nullptr) return kErrMemFull;
      p->kind = kind;
      lumaro::HostSetInstanceStorage(ComponentInstance(slots[0]), p);
      return 0;
    }
    case kComponentCloseSelect:
      // Deleting null does nothing, so a close without storage still returns 0.
      delete self;
      return 0;
    case kComponentCanDoSelect: {
      if (!need(1)) return 0;
      const int16_t s = int16_t(slots[0]);
      return s == kComponentOpenSelect || s == kComponentCloseSelect || s == kComponentCanDoSelect ||
             s == kComponentVersionSelect || s == kDataHSetDataRefSelect || s == kDataHCompareDataRefSelect ||
             s == kDataHCanUseDataRefSelect ||
             (kind != kDataRefTypeURL && (s == kDataHOpenForReadSelect || s == kDataHCloseForReadSelect ||
                                          s == kDataHGetFileSizeSelect || s == kDataHGetDataSelect));
    }
    case kComponentVersionSelect:
      return ComponentResult(kDataHandlerVersion);
    case kDataHSetDataRefSelect: {
      if (!need(1)) return kErrParam;
      std::string key;
      // The key goes into a local first, so a refused reference leaves the earlier one in place.
      if (!ReferenceKey(self->kind, reinterpret_cast<Handle>(slots[0]), &key)) return kErrParam;
      self->reference = std::move(key);
      self->hasReference = true;
      return 0;
    }
    case kDataHCompareDataRefSelect: {
      // The call succeeds even when nothing matches: a missing or unreadable reference simply
      // answers 0.
      if (!need(2) || slots[1] == 0) return kErrParam;
      auto* equal = reinterpret_cast<uint8_t*>(slots[1]);
      std::string key;
      *equal = self->hasReference && ReferenceKey(self->kind, reinterpret_cast<Handle>(slots[0]), &key) &&
               key == self->reference;
      return 0;
    }
    case kDataHCanUseDataRefSelect: {
      if (!need(2) || slots[1] == 0) return kErrParam;
      std::string key;
      *reinterpret_cast<uint32_t*>(slots[1]) =
          ReferenceKey(self->kind, reinterpret_cast<Handle>(slots[0]), &key) ? kDataHCanRead : 0;
      return 0;
    }
    case kDataHOpenForReadSelect:
    case kDataHCloseForReadSelect:
      // Reads open the file themselves, so these two only tell whether a reference has been set.
      if (!need(0)) return kErrParam;
      return self->kind == kDataRefTypeURL ? kComponentSelectorNotImplemented : (self->hasReference ? 0 : kErrParam);
    case kDataHGetFileSizeSelect: {
      if (!need(1) || slots[0] == 0 || self->kind == kDataRefTypeURL) return kErrParam;
      int64_t size = 0;
      // A read of size 0 fetches just the total, which is why a null buffer is allowed. A total of
      // 3000000000 is answered as 2147483647.
      if (LMSErr err = ReadReference(*self, 0, 0, nullptr, &size); err != kErrNone) return err;
      // The 32-bit answer of this selector (the 64-bit one is its own).
      *reinterpret_cast<int32_t*>(slots[0]) = int32_t(std::min<int64_t>(size, INT32_MAX));
      return 0;
    }
    case kDataHGetDataSelect: {
      // (handle, offset in handle, file offset, size)
      if (!need(4) || self->kind == kDataRefTypeURL) return kErrParam;
      const Handle h = reinterpret_cast<Handle>(slots[0]);
      const int64_t inHandle = int64_t(slots[1]), fileOffset = int64_t(slots[2]);
      // Narrowed to 32 bits first so that a negative size shows as negative and is refused by the
      // next check.
      const int64_t size = int32_t(slots[3]);
      if (!lumaro::IsHostHandle(h) || inHandle < 0 || size < 0 || fileOffset < 0) return kErrParam;
      // Comes after the negative checks, so the casts keep their values. In a handle of 100 bytes,
      // offset 90 with size 20 is refused because 110 is past the end.
      if (size_t(inHandle) + size_t(size) > lumaro::HostHandleSize(h)) return kErrParam;
      int64_t total = 0;
      return ReadReference(*self, fileOffset, size, reinterpret_cast<uint8_t*>(*h) + inHandle, &total);
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace

namespace lumaro {

ComponentResult URLDataHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  return Dispatch(kDataRefTypeURL, params, storage);
}

ComponentResult AliasDataHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  return Dispatch(kDataRefTypeAlias, params, storage);
}

ComponentResult HandleDataHandler_ComponentDispatch(ComponentParameters* params, void* storage) {
  return Dispatch(kDataRefTypeHandle, params, storage);
}

}  // namespace lumaro
