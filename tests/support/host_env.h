// Test support: a temporary stand-in root per test, with the registry
// pointing at the built host library, and helpers that bind the host and
// start the streaming library.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host_control.h"

namespace lmstest {

// The folder the build stages the host, the library and its resources in.
std::string StageDir();
// The streaming library this test process links and loads (the internal
// build, every symbol visible): the one to hand the host, so the host
// dispatches into the same copy the test calls.
std::string LibraryPath();
// The library as shipped (only its entry points exported); a test process
// never loads it.
std::string ShippedLibraryPath();
// A POSIX path in Windows form ("Z:\...").
std::string WindowsPath(const std::string& posixPath);

// Makes a fresh temporary folder and removes it (with its contents) when
// destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a string value under HKEY_LOCAL_MACHINE (or HKEY_CURRENT_USER).
void SetRegistryString(bool machine, const std::string& key, const std::string& name, const std::string& value);

// A temporary stand-in root whose registry names the staged host folder
// as the host's system folder. Each test gets its own.
class StandInRoot {
 public:
  explicit StandInRoot(bool pointAtHost = true);
  ~StandInRoot();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The host control entries of the loaded host library (resolved at run
// time; null until the host is loaded).
struct HostControl {
  decltype(&LumaroHost_LoadExtension) LoadExtension;
  decltype(&LumaroHost_SetSystemValue) SetSystemValue;
  decltype(&LumaroHost_FailSystemValue) FailSystemValue;
  decltype(&LumaroHost_SetTrapInstallResult) SetTrapInstallResult;
  decltype(&LumaroHost_InstalledTable) InstalledTable;
  decltype(&LumaroHost_SetMayDropReference) SetMayDropReference;
  decltype(&LumaroHost_SetManualClock) SetManualClock;
  decltype(&LumaroHost_AdvanceClock) AdvanceClock;
  decltype(&LumaroHost_RegisterComponent) RegisterComponent;
  decltype(&LumaroHost_UnregisterAll) UnregisterAll;
  decltype(&LumaroHost_ComponentCount) ComponentCount;
  decltype(&LumaroHost_ComponentAt) ComponentAt;
  decltype(&LumaroHost_OpenInstanceCount) OpenInstanceCount;
  decltype(&LumaroHost_UnknownSelectorCount) UnknownSelectorCount;
  decltype(&LumaroHost_SetDebugKey) SetDebugKey;
  decltype(&LumaroHost_ClearPreferences) ClearPreferences;
  decltype(&LumaroHost_LiveAtomContainerCount) LiveAtomContainerCount;
  decltype(&LumaroHost_SharedPrefsSaveCount) SharedPrefsSaveCount;
  decltype(&LumaroHost_SetKeyDown) SetKeyDown;
  decltype(&LumaroHost_SetSaveFileResponder) SetSaveFileResponder;
  decltype(&LumaroHost_MissingComponentReportCount) MissingComponentReportCount;
  decltype(&LumaroHost_MissingComponentReportAt) MissingComponentReportAt;
  decltype(&LumaroHost_SetMayPromptUser) SetMayPromptUser;
  decltype(&LumaroHost_RegisterComponentFirst) RegisterComponentFirst;
  decltype(&LumaroHost_SetPublicResource) SetPublicResource;
  decltype(&LumaroHost_TracePointCount) TracePointCount;
  decltype(&LumaroHost_SetManualWallClock) SetManualWallClock;
  decltype(&LumaroHost_AdvanceWallClock) AdvanceWallClock;
  decltype(&LumaroHost_SetSetting) SetSetting;
  decltype(&LumaroHost_IsThreadRegistered) IsThreadRegistered;
  decltype(&LumaroHost_NewIdleManager) NewIdleManager;
  decltype(&LumaroHost_DisposeIdleManager) DisposeIdleManager;
  decltype(&LumaroHost_IdleManagerState) IdleManagerState;
  decltype(&LumaroHost_IdleManagerCalls) IdleManagerCalls;
  decltype(&LumaroHost_NewSecurityPolicy) NewSecurityPolicy;
  decltype(&LumaroHost_SecurityPolicyReferences) SecurityPolicyReferences;
  decltype(&LumaroHost_SecurityPolicyQueries) SecurityPolicyQueries;
  decltype(&LumaroHost_LiveWorkContextCount) LiveWorkContextCount;
  decltype(&LumaroHost_WorkContextProperty) WorkContextProperty;
};
// Binds the host (if not yet) and returns its control entries.
const HostControl& Host();

// A stand-in root, the host bound, and the library opened once
// (LMSLibInit: the module alias, the unique-id counter and the pool).
class HostEnvironment {
 public:
  HostEnvironment();
  ~HostEnvironment();
  const std::string& root() const { return root_.path(); }

 private:
  StandInRoot root_;
};

}  // namespace lmstest
