// The host library's own entry points for the programs that run it (the
// command-line host and the tests): loading an extension library,
// configuring host values and the clock, and looking at what the host
// holds. These are plain exports of "Lumaro.lms"; the streaming library
// never calls them (it reaches the host only through the dispatcher).
#pragma once

#include "platform/host/host_abi.h"

#define LUMARO_EXPORT extern "C" __attribute__((visibility("default")))

// The three entries the streaming library binds to.
LUMARO_EXPORT int32_t theLumaroDispatcher(uint32_t selector, void* frame);
LUMARO_EXPORT ComponentResult _CallComponent(ComponentInstance ci, ComponentParameters* params);
LUMARO_EXPORT ComponentResult _CallComponentFunctionWithStorage(void* storage, ComponentParameters* params,
                                                                ComponentFunction routine);

// Loads an extension library the way the framework does at start-up:
// opens its resource file ("<path without extension>.lmres"), makes it the
// current resource file, loads the library (Windows path or POSIX path),
// calls its "LMSInstallTraps" and stores that result in *outInstallResult.
// Returns 0, or an error when the library or its entry cannot be loaded.
LUMARO_EXPORT LMSErr LumaroHost_LoadExtension(const char* libraryPath, int16_t* outInstallResult);

// Host values ('lmim' defaults to the host's own packed version).
LUMARO_EXPORT void LumaroHost_SetSystemValue(FourCC selector, int32_t value);
// Makes HostGetSystemValue('lmim') fail with err (0 restores it).
LUMARO_EXPORT void LumaroHost_FailSystemValue(FourCC selector, LMSErr err);
// The next routine-table installation answers result instead of
// installing (0 restores normal behaviour).
LUMARO_EXPORT void LumaroHost_SetTrapInstallResult(LMSErr result);
// The record installed under tag, or null.
LUMARO_EXPORT const LMSTrapInstallRecord* LumaroHost_InstalledTable(FourCC tag);
// Answer of host routine 0x1d0059 (default true).
LUMARO_EXPORT void LumaroHost_SetMayDropReference(bool answer);
// Answer of HostMayPromptUser (default false: nothing may ask the user).
LUMARO_EXPORT void LumaroHost_SetMayPromptUser(bool answer);

// Clock: by default ticks and microseconds follow CLOCK_MONOTONIC. A
// manual clock stays where it is set until set again.
LUMARO_EXPORT void LumaroHost_SetManualClock(bool manual, uint64_t microseconds);
LUMARO_EXPORT void LumaroHost_AdvanceClock(uint64_t microseconds);

// Registers a component whose dispatch entry is given directly (tests).
LUMARO_EXPORT Component LumaroHost_RegisterComponent(const ComponentDescription* desc,
                                                     ComponentDispatchProc entry, const char* name,
                                                     uint32_t version);
LUMARO_EXPORT void LumaroHost_UnregisterAll();

struct LumaroComponentInfo {
  Component component;
  ComponentDescription desc;
  uint32_t version;
  char name[64];
  char entryName[96];
};
// Registered components in registration order: count, and the i-th.
LUMARO_EXPORT int32_t LumaroHost_ComponentCount();
LUMARO_EXPORT bool LumaroHost_ComponentAt(int32_t index, LumaroComponentInfo* out);
// Open instances (all components).
LUMARO_EXPORT int32_t LumaroHost_OpenInstanceCount();

// Selectors that reached the dispatcher without a routine: how many
// distinct ones were seen (each is logged once to stderr).
LUMARO_EXPORT int32_t LumaroHost_UnknownSelectorCount();

// Missing components reported through HostReportMissingComponent: how
// many, and the i-th (type, name cut to its buffer, flags).
LUMARO_EXPORT int32_t LumaroHost_MissingComponentReportCount();
LUMARO_EXPORT bool LumaroHost_MissingComponentReportAt(int32_t index, FourCC* outType, char* name, uint32_t nameSize,
                                                       uint32_t* outFlags);

// Preferences and debug keys of the current stand-in root. A key set
// here is written to <root>/prefs/debug_keys.txt (a null value removes
// it); LMS_DEBUG_<key> environment variables still take precedence.
LUMARO_EXPORT void LumaroHost_SetDebugKey(const char* key, const char* value);
// Removes every stored preference and the shared container's file.
LUMARO_EXPORT void LumaroHost_ClearPreferences();
// Atom containers made by the host and not yet disposed.
LUMARO_EXPORT int32_t LumaroHost_LiveAtomContainerCount();
// How many times the shared preference container was closed with save.
LUMARO_EXPORT int32_t LumaroHost_SharedPrefsSaveCount();

// The key map answered by HostGetKeyMap (16 bytes, all keys up unless a
// test holds some down): key code / 8 is the byte, key code % 8 the bit.
LUMARO_EXPORT void LumaroHost_SetKeyDown(uint8_t keyCode, bool down);

// The save-file prompt (HostAskForSaveFile) shows nothing: the responder
// answers it. It gets the prompt and the suggested name as the caller
// gave them (length-prefixed) and answers true with the chosen file, or
// false to cancel. Without a responder every prompt is cancelled.
typedef bool (*LumaroSaveFileResponder)(void* context, const unsigned char* prompt,
                                        const unsigned char* suggestedName, HostFileSpec* outFile);
LUMARO_EXPORT void LumaroHost_SetSaveFileResponder(LumaroSaveFileResponder responder, void* context);

// Idle managers for the clients a program hosts (data handlers take one
// through their SetIdleManager selector). The state is what the client
// asked last; a client is due when it asked for idle now, or for later and
// the earliest tick of its window has come.
enum : int32_t {
  kLumaroIdleNone = 0,
  kLumaroIdleNow = 1,
  kLumaroIdleLater = 2,
  kLumaroIdleStopped = 3,
};
struct LumaroIdleState {
  int32_t kind;
  uint32_t minDue;    // ticks
  uint32_t maxDue;    // ticks
  uint32_t requests;  // how many times the client asked
};
LUMARO_EXPORT HostIdleManager LumaroHost_NewIdleManager();
LUMARO_EXPORT void LumaroHost_DisposeIdleManager(HostIdleManager manager);
LUMARO_EXPORT bool LumaroHost_IdleManagerState(HostIdleManager manager, LumaroIdleState* out);
LUMARO_EXPORT bool LumaroHost_IdleManagerDue(HostIdleManager manager);
