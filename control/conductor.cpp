/*
 * Reports one event by handing the same param to bracket, client and bracket again.
 */
#include "control/conductor.h"

void ConductorNotify(ComponentInstance bracket, ConductorNotificationProc proc, uintptr_t refcon, int32_t error,
                     FourCC code, void* param) {
  if (bracket != 0) ConductorChildNotification(bracket, error, code, param, 0);
  if (proc != nullptr) proc(error, code, param, refcon);
  // By now param may hold the client's answer, such as the streamId written for 'mnst'.
  if (bracket != 0) ConductorChildNotification(bracket, error, code, param, kConductorNotifyAfterDelivery);
}
