/*
 * Binds the staged host library at run time and gives tests its control entries as a table of
 * function pointers. Host() makes an ordinary host call first, then fills one static table by
 * looking the entries up by name. The pointers lead straight into the host except LoadExtension,
 * which goes through a local check that forwards by way of a file-level pointer. HostEnvironment
 * ties this to a test: its root member is constructed before the constructor body runs, so the
 * registry is set up before the host is bound and the streaming library opened.
 */
#include <dlfcn.h>

#include <stdexcept>

#include "core/host_calls.h"
#include "core/library.h"
#include "tests/support/host_env.h"

namespace lmstest {

namespace {

// F is deduced from the destination field. dlsym checks names but not signatures, so the
// declarations in the host control header must match the loaded library.
template <class F>
void Resolve(void* module, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(module, name));
  // Throwing here names the missing entry, where a null pointer would only crash later at its
  // first call.
  if (*out == nullptr) throw std::runtime_error(std::string("host entry missing: ") + name);
}

// LoadControl fills this before it hands out the table, so it is set by the time a test can reach
// LoadExtensionChecked.
decltype(&LumaroHost_LoadExtension) gLoadExtension = nullptr;

// A test process links the library's internal build; loading the shipped
// one as well would give the host a second copy with state of its own.
LMSErr LoadExtensionChecked(const char* libraryPath, int16_t* outInstallResult) {
  // A null path skips the comparison and goes to the host as it is. ADD_FAILURE does not stop the
  // test, so the error return is what prevents the load.
  if (libraryPath != nullptr && ShippedLibraryPath() == libraryPath) {
    ADD_FAILURE() << "a test loads lmstest::LibraryPath(), not the shipped library " << libraryPath;
    return kErrParam;
  }
  return gLoadExtension(libraryPath, outInstallResult);
}

HostControl LoadControl() {
  const std::string path = StageDir() + "/Lumaro.lms";
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so a copy bound
  // earlier is reused; the plain dlopen covers the other case. The handle is never closed, which
  // keeps the resolved pointers valid.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) module = dlopen(path.c_str(), RTLD_NOW);
  if (module == nullptr) throw std::runtime_error("cannot load " + path);
  HostControl c{};
  Resolve(module, "LumaroHost_LoadExtension", &gLoadExtension);
  c.LoadExtension = &LoadExtensionChecked;
  Resolve(module, "LumaroHost_SetSystemValue", &c.SetSystemValue);
  Resolve(module, "LumaroHost_FailSystemValue", &c.FailSystemValue);
  Resolve(module, "LumaroHost_SetTrapInstallResult", &c.SetTrapInstallResult);
  Resolve(module, "LumaroHost_InstalledTable", &c.InstalledTable);
  Resolve(module, "LumaroHost_SetMayDropReference", &c.SetMayDropReference);
  Resolve(module, "LumaroHost_SetManualClock", &c.SetManualClock);
  Resolve(module, "LumaroHost_AdvanceClock", &c.AdvanceClock);
  Resolve(module, "LumaroHost_RegisterComponent", &c.RegisterComponent);
  Resolve(module, "LumaroHost_UnregisterAll", &c.UnregisterAll);
  Resolve(module, "LumaroHost_ComponentCount", &c.ComponentCount);
  Resolve(module, "LumaroHost_ComponentAt", &c.ComponentAt);
  Resolve(module, "LumaroHost_OpenInstanceCount", &c.OpenInstanceCount);
  Resolve(module, "LumaroHost_UnknownSelectorCount", &c.UnknownSelectorCount);
  Resolve(module, "LumaroHost_SetDebugKey", &c.SetDebugKey);
  Resolve(module, "LumaroHost_ClearPreferences", &c.ClearPreferences);
  Resolve(module, "LumaroHost_LiveAtomContainerCount", &c.LiveAtomContainerCount);
  Resolve(module, "LumaroHost_SharedPrefsSaveCount", &c.SharedPrefsSaveCount);
  Resolve(module, "LumaroHost_SetKeyDown", &c.SetKeyDown);
  Resolve(module, "LumaroHost_SetSaveFileResponder", &c.SetSaveFileResponder);
  Resolve(module, "LumaroHost_MissingComponentReportCount", &c.MissingComponentReportCount);
  Resolve(module, "LumaroHost_MissingComponentReportAt", &c.MissingComponentReportAt);
  Resolve(module, "LumaroHost_SetMayPromptUser", &c.SetMayPromptUser);
  Resolve(module, "LumaroHost_RegisterComponentFirst", &c.RegisterComponentFirst);
  Resolve(module, "LumaroHost_SetPublicResource", &c.SetPublicResource);
  Resolve(module, "LumaroHost_TracePointCount", &c.TracePointCount);
  Resolve(module, "LumaroHost_SetManualWallClock", &c.SetManualWallClock);
  Resolve(module, "LumaroHost_AdvanceWallClock", &c.AdvanceWallClock);
  Resolve(module, "LumaroHost_SetSetting", &c.SetSetting);
  Resolve(module, "LumaroHost_IsThreadRegistered", &c.IsThreadRegistered);
  Resolve(module, "LumaroHost_NewIdleManager", &c.NewIdleManager);
  Resolve(module, "LumaroHost_DisposeIdleManager", &c.DisposeIdleManager);
  Resolve(module, "LumaroHost_IdleManagerState", &c.IdleManagerState);
  Resolve(module, "LumaroHost_IdleManagerCalls", &c.IdleManagerCalls);
  Resolve(module, "LumaroHost_NewSecurityPolicy", &c.NewSecurityPolicy);
  Resolve(module, "LumaroHost_SecurityPolicyReferences", &c.SecurityPolicyReferences);
  Resolve(module, "LumaroHost_SecurityPolicyQueries", &c.SecurityPolicyQueries);
  Resolve(module, "LumaroHost_LiveWorkContextCount", &c.LiveWorkContextCount);
  Resolve(module, "LumaroHost_WorkContextProperty", &c.WorkContextProperty);
  return c;
}

}  // namespace

const HostControl& Host() {
  // Binding happens on the library's first host call.
  int32_t version = 0;
  // Made for its side effect; version is not read. It has to precede LoadControl, so that the
  // lookup there finds the copy this call brought in.
  HostGetSystemValue(FCC("lmim"), &version);
  // Initialised once, even with several threads calling. If LoadControl throws, the table stays
  // uninitialised and the next call tries again.
  static const HostControl control = LoadControl();
  return control;
}

HostEnvironment::HostEnvironment() {
  Host();
  // A failed start is recorded as a test failure, but the constructor still completes.
  EXPECT_EQ(LMSLibInit(), 0);
}

HostEnvironment::~HostEnvironment() = default;

}  // namespace lmstest
