// The library's Host* routines: one trampoline per line of
// host_routines.def. Each runs the bind hook while it is installed, then
// passes (selector, frame) to the host's dispatcher. Until the host is
// bound every routine answers -2095 (null for pointers, false for
// booleans).
#pragma once

#include "platform/host/host_abi.h"

#define LMS_HOST_ROUTINE(sel, name, R, params, args) R name params;
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE

// Runs a component routine with its instance storage through the host's
// _CallComponentFunctionWithStorage entry (after the bind hook).
ComponentResult CallComponentFunctionWithStorageThunk(void* storage, ComponentParameters* params,
                                                      ComponentFunction routine);
