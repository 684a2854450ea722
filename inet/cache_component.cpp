/*
 * Answers component calls for one URL by handing them to that URL's cache file object. Cache_Open
 * makes the record, setting the URL property binds it and opens the object, and reads and writes
 * go through GetObject, which opens one if none is held. The table leads from selector numbers to
 * these routines, and the calling-side functions at the end send the same selectors. The URL has
 * to be set before data is read or written, and it stays until the instance is closed.
 */
#include "inet/cache_component.h"

#include <cstring>

#include "core/component_frame.h"
#include "inet/cstr_helpers.h"
#include "inet/inet_file_cache.h"
#include "inet/plinth_ref.h"

namespace {

constexpr FourCC kInet = FCC("inet");
constexpr FourCC kCach = FCC("cach");
constexpr int32_t kErrNoURL = -5401;

struct CacheComponentRecord {
  ComponentRecordHeader h;
  FourCC kind;                // handed to the cache file object
  char* url;                  // set once
  LMSInetFileCache* object;   // made on first need
  uint8_t saved;              // the table-of-contents entry was recorded
};

// Windows errors of the file system as the host's file-system results.
ComponentResult FileResult(int32_t err) {
  // Negative values are host results already and pass through, which lets kErrNoURL from GetObject
  // share this path. A positive code without a case of its own becomes -36, as ERROR_DISK_FULL
  // (112) does.
  switch (err) {
    case 0: return 0;
    case int32_t(ERROR_FILE_NOT_FOUND):
    case int32_t(ERROR_PATH_NOT_FOUND): return -43;
    case int32_t(ERROR_SHARING_VIOLATION): return -47;  // file busy
    case int32_t(ERROR_ACCESS_DENIED): return -54;
    default: return err > 0 ? -36 : err;
  }
}

// Opens the object unless one is held. The result may be a raw Windows error, so callers convert
// it with FileResult.
int32_t GetObject(CacheComponentRecord* r) {
  if (r->object != nullptr) return 0;
  if (r->url == nullptr) return kErrNoURL;
  return LMSInetFileCache_Open(nullptr, r->url, uint32_t(std::strlen(r->url)), r->kind, true, false, &r->object);
}

void ForgetObject(CacheComponentRecord* r) {
  LMSInetFileCache_Release(r->object);
  r->object = nullptr;
}

ComponentResult Cache_Open(CacheComponentRecord*, ComponentInstance self) {
  void* storage = nullptr;
  const ComponentResult err = OpenBaseRecord(self, sizeof(CacheComponentRecord), &storage);
  if (err != 0) return err;
  // The other fields are not set here; the routines below take url and object to start as null and
  // saved as 0.
  static_cast<CacheComponentRecord*>(storage)->kind = kCacheComponentSubType;
  return 0;
}

ComponentResult Cache_Close(CacheComponentRecord* r) {
  if (r == nullptr) return 0;
  ForgetObject(r);
  CStr_Free(r->url);
  r->url = nullptr;
  // Comes last, because the lines above still use the record.
  return CloseRecord(&r->h);
}

ComponentResult Cache_Version(CacheComponentRecord*) { return kCacheComponentVersion; }

ComponentResult Cache_GetPropertyInfo(CacheComponentRecord* r, FourCC propertyClass, FourCC id, FourCC* outType,
                                      uint32_t* outSize, uint32_t* outFlags) {
  if (propertyClass == kCach && id == FCC("pers")) {
    if (outType) *outType = FCC("bool");
    if (outSize) *outSize = 1;
    if (outFlags) *outFlags = r->object ? 10 : 6;
    return 0;
  }
  if (propertyClass == kInet && id == FCC("url ")) {
    if (outType) *outType = FCC("cstr");
    // The length leaves out the NUL, in step with Cache_GetProperty. The flags follow the set-once
    // rule: settable until a URL is held, gettable from then on.
    if (outSize) *outSize = r->url ? uint32_t(std::strlen(r->url)) : 0;
    if (outFlags) *outFlags = r->url ? kLMSPropertyGettable : kLMSPropertySettable;
    return 0;
  }
  // Other properties belong to the object, and asking for them does not open it.
  if (r->object == nullptr) return kLMSCacheErrUnknownProperty;
  return LMSInetFileCache_GetPropertyInfo(r->object, propertyClass, id, outType, outSize, outFlags);
}

ComponentResult Cache_GetProperty(CacheComponentRecord* r, FourCC propertyClass, FourCC id, uint32_t size, void* value,
                                  uint32_t* outSize) {
  // The answer is fixed at 1 only while there is no object; with one, the request goes on to it at
  // the end.
  if (propertyClass == kCach && id == FCC("pers") && r->object == nullptr) {
    if (value == nullptr || size < 1) return kLMSCacheErrWrongSize;
    *static_cast<uint8_t*>(value) = 1;
    if (outSize) *outSize = 1;
    return 0;
  }
  if (propertyClass == kInet && id == FCC("url ")) {
    if (r->url == nullptr) return kLMSCacheErrNoItem;
    const uint32_t length = uint32_t(std::strlen(r->url));
    if (value == nullptr || size < length) return kLMSCacheErrWrongSize;
    // No NUL is written: a URL of 20 characters fills 20 bytes, and the caller has to take the
    // length from outSize.
    std::memcpy(value, r->url, length);
    if (outSize) *outSize = length;
    return 0;
  }
  if (r->object == nullptr) return kLMSCacheErrUnknownProperty;
  return LMSInetFileCache_GetProperty(r->object, propertyClass, id, size, value, outSize);
}

ComponentResult Cache_SetProperty(CacheComponentRecord* r, FourCC propertyClass, FourCC id, uint32_t size,
                                  const void* value) {
  if (propertyClass == kInet && id == FCC("url ")) {
    // A held URL is not replaced; a second attempt is refused even with the same text.
    if (r->url != nullptr) return kErrNoURL;
    if (value != nullptr) {
      // The caller's text: at most size bytes, and it must end within them.
      const char* text = static_cast<const char*>(value);
      // A URL of 20 characters needs a size of at least 21, so that its NUL is found without
      // reading past the caller's buffer.
      const void* end = std::memchr(text, '\0', size);
      if (end == nullptr) return kErrParam;
      if (CStr_NewFromBytes(text, uint32_t(static_cast<const char*>(end) - text), &r->url) != 0) return kErrMemFull;
    }
    // Opening at once lets a file-system error show here. The URL stays set even then, and a later
    // read or write goes through GetObject again. A null value with no URL held ends in kErrNoURL.
    return FileResult(GetObject(r));
  }
  if (r->object == nullptr) return kLMSCacheErrUnknownProperty;
  return LMSInetFileCache_SetProperty(r->object, propertyClass, id, size, value);
}

ComponentResult Cache_ReadData(CacheComponentRecord* r, const uint64_t* offset, uint32_t count, void* buffer) {
  if (int32_t err = GetObject(r); err != 0) return FileResult(err);
  return FileResult(LMSInetFileCache_ReadData(r->object, offset, count, buffer));
}

ComponentResult Cache_WriteData(CacheComponentRecord* r, const uint64_t* offset, uint32_t count, const void* buffer) {
  if (int32_t err = GetObject(r); err != 0) return FileResult(err);
  const int32_t err = LMSInetFileCache_WriteData(r->object, offset, count, buffer);
  // The first successful write also gives the URL to the object. saved is set only if the string
  // could be made, so otherwise the next successful write tries again. The caller gets the result
  // of the write alone.
  if (err == 0 && !r->saved) {
    PNRef key(HostPNStringCreateWithCString(nullptr, r->url, kPNStringEncodingASCII));
    if (key) {
      PNStringRef text = key.get();
      // The value is the string reference itself, hence its address and the size of a pointer; key
      // keeps the string alive during the call.
      LMSInetFileCache_SetProperty(r->object, kCach, FCC("savc"), sizeof text, &text);
      r->saved = 1;
    }
  }
  return FileResult(err);
}

ComponentResult Cache_Clear(CacheComponentRecord* r, uint32_t flags, const char* url) {
  if (flags & kCacheComponentClearAll) {
    if (url != nullptr) return kErrParam;
    return FileResult(LMSInetFileCache_DeleteAll(nullptr));
  }
  // A null url means the instance's own. Naming that same URL takes the same path, because the
  // object held here has to be let go first.
  const bool own = url == nullptr || (r->url != nullptr && CStr_BytesEqual(url, uint32_t(std::strlen(url)), r->url,
                                                                            uint32_t(std::strlen(r->url)), 0));
  if (!own) return FileResult(LMSInetFileCache_DeleteURL(nullptr, url, uint32_t(std::strlen(url))));
  if (r->url == nullptr) return kErrParam;
  if (r->object == nullptr) return kErrNoURL;
  // Released before the deletion, so that this instance no longer holds the entry being removed.
  // The URL is kept, and the next read or write makes a new object.
  ForgetObject(r);
  return FileResult(LMSInetFileCache_DeleteURL(nullptr, r->url, uint32_t(std::strlen(r->url))));
}

// A new selector needs a row here, and its routine must take the arguments in the order in which
// the calling side passes them.
constexpr auto kCacheRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(Cache_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(Cache_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(Cache_Version, 0xF0)},
      SelectorRow{kComponentGetPropertyInfoSelect, LMS_ROUTINE(Cache_GetPropertyInfo, 0x3FFF0)},
      SelectorRow{kComponentGetPropertySelect, LMS_ROUTINE(Cache_GetProperty, 0x3FFF0)},
      SelectorRow{kComponentSetPropertySelect, LMS_ROUTINE(Cache_SetProperty, 0xFFF0)},
      SelectorRow{kCacheComponentReadDataSelect, LMS_ROUTINE(Cache_ReadData, 0x3FF0)},
      SelectorRow{kCacheComponentWriteDataSelect, LMS_ROUTINE(Cache_WriteData, 0x3FF0)},
      SelectorRow{kCacheComponentClearSelect, LMS_ROUTINE(Cache_Clear, 0xFF0)},
  };
};
constexpr auto kCacheTable = MakeSelectorTable<13>(kCacheRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult LMCacheComponent_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kCacheTable.view(), ComponentKind::Base, params, storage);
}

ComponentResult CacheComponentReadData(ComponentInstance ci, const uint64_t* offset, uint32_t count, void* buffer) {
  return CallComponentSelector(ci, kCacheComponentReadDataSelect, offset, count, buffer);
}

ComponentResult CacheComponentWriteData(ComponentInstance ci, const uint64_t* offset, uint32_t count,
                                        const void* buffer) {
  return CallComponentSelector(ci, kCacheComponentWriteDataSelect, offset, count, buffer);
}

ComponentResult CacheComponentClear(ComponentInstance ci, uint32_t flags, const char* url) {
  return CallComponentSelector(ci, kCacheComponentClearSelect, flags, url);
}
