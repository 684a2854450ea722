// Lazy binding to the host library "Lumaro.lms". The library has no
// link-time import of the host: the first host call prepares the search
// path, loads the host library and resolves its three entries. Until that
// succeeds every host call answers -2095 and the next one tries again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_abi.h"

// The binding record lives in host_binding.cpp: the host module handle,
// the bind hook flag, the three entries (placeholders answering -2095 until
// resolved) and the cached version test. These read it.
bool LMSHostIsBound();
void* LMSHostModule();

// The lazy binding; runs on the first host call and after a failed attempt.
void HostBindHook();
bool HostIsVersion702OrLater();
const void* GetPlinthConstantAddress(const char* name);

// Steps of the binding, reachable for tests.
void PrepareHostSearchPath();
void AddHostGlueFolderToPath();
void AddPlinthFolderToPath();
void PrependToPath(const char* folder);
void* LoadHostLibrary(const char* fileName);
bool FindHostFolder(char* buffer, size_t size);
size_t FindHostExtensionsFolder(char* buffer, size_t size);
LMSErr ResolveHostEntryPoints();
uint32_t PackFileVersion(uint32_t versionMS, uint32_t versionLS);
void ReadFileVersion(const char* path, uint32_t* versionMS, uint32_t* versionLS);

// Forgets the binding so a test can start again from "unbound". Does not
// unload anything.
void LMSResetHostBindingForTesting();
