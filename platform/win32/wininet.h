// The Windows stand-in's internet-state call: whether the machine is online
// and how. The stand-in has no dial-up state: it answers from the machine's
// interfaces (one that is up and not a loopback: online over the LAN; none:
// offline, no flags), or what the test control below last set.
#pragma once

#include "platform/win32/win32.h"

#define INTERNET_CONNECTION_MODEM 0x01u
#define INTERNET_CONNECTION_LAN 0x02u
#define INTERNET_CONNECTION_PROXY 0x04u
#define INTERNET_CONNECTION_OFFLINE 0x20u
#define INTERNET_CONNECTION_CONFIGURED 0x40u

// TRUE when the machine is online; *outFlags (may be null) receives the
// INTERNET_CONNECTION_* flags of the connection. The reserved word must be 0
// (else FALSE with ERROR_INVALID_PARAMETER).
LMSWIN_API BOOL InternetGetConnectedState(DWORD* outFlags, DWORD reserved);

// Sets what InternetGetConnectedState answers from now on (all threads),
// until LMSWin_UseMachineConnectedState returns to the machine's answer.
LMSWIN_API void LMSWin_SetConnectedState(DWORD flags, BOOL online);
LMSWIN_API void LMSWin_UseMachineConnectedState();
