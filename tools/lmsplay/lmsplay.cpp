// lmsplay: the command-line host. It prepares the stand-in root, loads
// the streaming library through the host library and reports what the
// library registered, or fetches a URL's file through the data handler
// that takes it (fetch.h).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win32/win32.h"
#include "tools/lmsplay/fetch.h"

namespace {

constexpr const char kVersionText[] = "lmsplay 7.0.2";

enum ExitCode { kExitOK = 0, kExitUsage = 1, kExitStartFailed = 2, kExitFailed = 3 };

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: lmsplay --components [--root DIR]\n"
               "       lmsplay --fetch FILE URL [--root DIR] [-v]\n"
               "       lmsplay --help | --version\n"
               "\n"
               "  --components   load the streaming library, list its registered components\n"
               "                 (type, subtype, manufacturer, version) and the start-up result\n"
               "  --fetch FILE URL  read the URL's file through the data handler that takes it\n"
               "                 (ftp:, and http: when the debug key lms_use_http_dhlr is 0)\n"
               "                 and write it to FILE; exit 3 when that fails\n"
               "  --root DIR     the stand-in root (default: LMS_ROOT, then the XDG data folder)\n"
               "  -v             status lines on stderr\n"
               "  --help         this text\n"
               "  --version      the program's version\n");
}

// The folder this program lives in: the host library and the streaming
// library are installed beside it.
std::string ProgramFolder() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), size_t(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string FourCCText(FourCC c) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char ch = char((c >> (24 - 8 * i)) & 0xFF);
    s[size_t(i)] = (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  }
  return s;
}

// Points the registry of the stand-in root at the host library's folder.
bool PrepareRoot(const std::string& folder, std::string* reason) {
  char windows[4096] = {};
  if (!LMSWin_UnmapPath(folder.c_str(), windows, sizeof windows)) {
    *reason = "cannot express " + folder + " as a Windows path";
    return false;
  }
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Norwell Computer, Inc.\\Lumaro", 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    *reason = std::string("cannot write the registry under ") + LMSWin_GetRoot();
    return false;
  }
  std::string value = std::string(windows) + "\\";
  const LONG err = RegSetValueExA(key, "LMSysDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  DWORD(value.size() + 1));
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) {
    *reason = "cannot write the registry value LMSysDir";
    return false;
  }
  return true;
}

// Prepares the root and loads and starts the streaming library; an exit
// status other than kExitOK when that fails.
int StartLibrary(const std::string& root, int16_t* installResult) {
  if (!root.empty() && !LMSWin_SetRoot(root.c_str())) {
    std::fprintf(stderr, "lmsplay: cannot use %s as the stand-in root\n", root.c_str());
    return kExitStartFailed;
  }
  const std::string folder = ProgramFolder();
  std::string reason;
  if (!PrepareRoot(folder, &reason)) {
    std::fprintf(stderr, "lmsplay: %s\n", reason.c_str());
    return kExitStartFailed;
  }
  const std::string library = folder + "/LMStreaming.so";
  const LMSErr err = LumaroHost_LoadExtension(library.c_str(), installResult);
  if (err != 0) {
    std::fprintf(stderr, "lmsplay: cannot load the streaming library %s (error %d)\n", library.c_str(), err);
    return kExitStartFailed;
  }
  return kExitOK;
}

int ListComponents(const std::string& root) {
  int16_t installResult = 0;
  if (int status = StartLibrary(root, &installResult)) return status;
  const int32_t n = LumaroHost_ComponentCount();
  std::printf("%-4s  %-4s  %-4s  %-10s  %s\n", "type", "sub", "manu", "version", "name");
  for (int32_t i = 0; i < n; ++i) {
    LumaroComponentInfo info{};
    if (!LumaroHost_ComponentAt(i, &info)) continue;
    std::printf("%s  %s  %s  0x%08x  %s\n", FourCCText(info.desc.componentType).c_str(),
                FourCCText(info.desc.componentSubType).c_str(), FourCCText(info.desc.componentManufacturer).c_str(),
                info.version, info.name);
  }
  std::printf("%d components registered; start-up result %d\n", n, installResult);
  if (installResult != 0) {
    std::fprintf(stderr, "lmsplay: the streaming library failed to start (result %d)\n", installResult);
    return kExitStartFailed;
  }
  return kExitOK;
}

int Fetch(const std::string& root, const lmsplay::FetchOptions& options) {
  int16_t installResult = 0;
  if (int status = StartLibrary(root, &installResult)) return status;
  if (installResult != 0) {
    std::fprintf(stderr, "lmsplay: the streaming library failed to start (result %d)\n", installResult);
    return kExitStartFailed;
  }
  if (options.verbose) std::fprintf(stderr, "lmsplay: fetching into %s\n", options.file.c_str());
  return lmsplay::RunFetch(options);
}

}  // namespace

int main(int argc, char** argv) {
  bool components = false;
  bool fetch = false;
  lmsplay::FetchOptions fetchOptions;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return kExitOK;
    } else if (arg == "--version") {
      std::printf("%s\n", kVersionText);
      return kExitOK;
    } else if (arg == "--components") {
      components = true;
    } else if (arg == "--fetch") {
      if (i + 2 >= argc) {
        std::fprintf(stderr, "lmsplay: --fetch needs a file and a URL\n");
        return kExitUsage;
      }
      fetch = true;
      fetchOptions.file = argv[++i];
      fetchOptions.url = argv[++i];
    } else if (arg == "-v") {
      fetchOptions.verbose = true;
    } else if (arg == "--root") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lmsplay: --root needs a folder\n");
        return kExitUsage;
      }
      root = argv[++i];
    } else {
      std::fprintf(stderr, "lmsplay: unknown argument %s (try --help)\n", arg.c_str());
      return kExitUsage;
    }
  }
  if (components == fetch) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  return fetch ? Fetch(root, fetchOptions) : ListComponents(root);
}
