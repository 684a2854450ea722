/*
 * Forwards typed calls to a data handler component by pairing each with its selector number and
 * returning the component's result unchanged.
 */
#include "inet/data_handler.h"

#include "core/component_frame.h"

ComponentResult DataHSetDataRef(ComponentInstance dh, Handle dataRef) {
  return CallComponentSelector(dh, kDHSetDataRefSelect, dataRef);
}

ComponentResult DataHWrite(ComponentInstance dh, Ptr data, int32_t offset, int32_t size, DataHCompletionProc proc,
                           uintptr_t refcon) {
  return CallComponentSelector(dh, kDHWriteSelect, data, offset, size, proc, refcon);
}

ComponentResult DataHScheduleData(ComponentInstance dh, Ptr data, int32_t offset, int32_t size, uintptr_t refcon,
                                  DataHScheduleRecord* schedule, DataHCompletionProc proc) {
  // The arguments follow the selector's order, which differs between calls: here refcon precedes
  // the schedule and the completion comes last, while DataHWrite passes the completion before
  // refcon. Keep each list in step with the component's side.
  return CallComponentSelector(dh, kDHScheduleDataSelect, data, offset, size, refcon, schedule, proc);
}

ComponentResult DataHGetDataAvailability(ComponentInstance dh, int32_t offset, int32_t length, int32_t* missingOffset,
                                         int32_t* missingLength) {
  return CallComponentSelector(dh, kDHGetDataAvailabilitySelect, offset, length, missingOffset, missingLength);
}

ComponentResult DataHFlushCache(ComponentInstance dh) { return CallComponentSelector(dh, kDHFlushCacheSelect); }

ComponentResult DataHGetFileSize(ComponentInstance dh, int32_t* size) {
  return CallComponentSelector(dh, kDHGetFileSizeSelect, size);
}
