// The text routines copy values out with this one routine of the string
// file; targets that do not link that file (it needs the host's regions
// and files) get this copy, with the same checks, on the host memory of
// host_memory_stubs.cpp.
#include <cstring>

#include "core/memory.h"
#include "core/string_utils.h"

LMSErr NewCStringFromBytes(const void* bytes, uint32_t length, char** outCopy) {
  if (outCopy == nullptr) return kErrParam;
  *outCopy = nullptr;
  if (bytes == nullptr && length != 0) return kErrParam;
  if (length == UINT32_MAX) return kErrMemFull;
  LMSErr err = kErrNone;
  char* copy = LMSNewPtr(length + 1, 0, &err);
  if (copy == nullptr) return err ? err : LMSErr(kErrMemFull);
  if (length) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  *outCopy = copy;
  return kErrNone;
}

