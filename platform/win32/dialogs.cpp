// Message boxes and dialogs are recorders: nothing is shown. Each call is
// recorded and answered by a scripted responder that the command-line host
// or a test sets (message boxes answer IDOK and dialog templates are
// missing, -1, when none is set). OutputDebugStringA goes to a recorder as
// well, and to stderr when LMS_DEBUG_CONSOLE is set.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  UINT type;
};

struct DialogRecord {
  std::string templateName;
  std::string modulePath;
  INT_PTR result;
};

constexpr size_t kDebugKeep = 4096;

std::mutex gMutex;
std::deque<MessageBoxRecord> gMessageBoxes;
std::deque<DialogRecord> gDialogs;
std::deque<std::string> gDebugTexts;
LMSWinMessageBoxResponder gMessageBoxResponder = nullptr;
void* gMessageBoxContext = nullptr;
LMSWinDialogResponder gDialogResponder = nullptr;
void* gDialogContext = nullptr;

std::string TemplateName(const char* name) {
  uintptr_t value = reinterpret_cast<uintptr_t>(name);
  if (value > 0xFFFF) return name;
  std::string number = std::to_string(value);
  number.insert(number.begin(), '#');
  return number;
}

template <typename T, typename Get>
auto At(const std::deque<T>& list, size_t index, Get get, decltype(get(list.front())) missing) {
  std::lock_guard lock(gMutex);
  return index < list.size() ? get(list[index]) : missing;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
  MessageBoxRecord record{text ? text : "", caption ? caption : "Error", type};
  LMSWinMessageBoxResponder responder;
  void* context;
  {
    std::lock_guard lock(gMutex);
    gMessageBoxes.push_back(record);
    responder = gMessageBoxResponder;
    context = gMessageBoxContext;
  }
  return responder ? responder(context, record.text.c_str(), record.caption.c_str(), type) : IDOK;
}

LMSWIN_API INT_PTR DialogBoxParamA(HINSTANCE instance, const char* templateName, HWND, DLGPROC dialogProc,
                                   LPARAM initParam) {
  HMODULE module = instance ? instance : GetModuleHandleA(nullptr);
  char path[4096] = "";
  DWORD n = GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || n >= sizeof path) path[0] = 0;
  std::string name = TemplateName(templateName);
  LMSWinDialogResponder responder;
  void* context;
  {
    std::lock_guard lock(gMutex);
    responder = gDialogResponder;
    context = gDialogContext;
  }
  INT_PTR result = responder ? responder(context, module, path, name.c_str(), dialogProc, initParam) : -1;
  {
    std::lock_guard lock(gMutex);
    gDialogs.push_back({name, path, result});
  }
  if (result == -1) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return result;
}

LMSWIN_API void OutputDebugStringA(const char* text) {
  std::string line = text ? text : "";
  if (const char* console = std::getenv("LMS_DEBUG_CONSOLE"); console && *console) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  std::lock_guard lock(gMutex);
  gDebugTexts.push_back(std::move(line));
  if (gDebugTexts.size() > kDebugKeep) gDebugTexts.pop_front();
}

LMSWIN_API void LMSWin_SetMessageBoxResponder(LMSWinMessageBoxResponder responder, void* context) {
  std::lock_guard lock(gMutex);
  gMessageBoxResponder = responder;
  gMessageBoxContext = context;
}

LMSWIN_API size_t LMSWin_MessageBoxCount(void) {
  std::lock_guard lock(gMutex);
  return gMessageBoxes.size();
}

LMSWIN_API const char* LMSWin_MessageBoxText(size_t index) {
  return At(gMessageBoxes, index, [](const MessageBoxRecord& r) { return r.text.c_str(); }, nullptr);
}

LMSWIN_API const char* LMSWin_MessageBoxCaption(size_t index) {
  return At(gMessageBoxes, index, [](const MessageBoxRecord& r) { return r.caption.c_str(); }, nullptr);
}

LMSWIN_API UINT LMSWin_MessageBoxType(size_t index) {
  return At(gMessageBoxes, index, [](const MessageBoxRecord& r) { return r.type; }, 0u);
}

LMSWIN_API void LMSWin_SetDialogResponder(LMSWinDialogResponder responder, void* context) {
  std::lock_guard lock(gMutex);
  gDialogResponder = responder;
  gDialogContext = context;
}

LMSWIN_API size_t LMSWin_DialogCount(void) {
  std::lock_guard lock(gMutex);
  return gDialogs.size();
}

LMSWIN_API const char* LMSWin_DialogTemplate(size_t index) {
  return At(gDialogs, index, [](const DialogRecord& r) { return r.templateName.c_str(); }, nullptr);
}

LMSWIN_API const char* LMSWin_DialogModulePath(size_t index) {
  return At(gDialogs, index, [](const DialogRecord& r) { return r.modulePath.c_str(); }, nullptr);
}

LMSWIN_API INT_PTR LMSWin_DialogResult(size_t index) {
  return At(gDialogs, index, [](const DialogRecord& r) { return r.result; }, INT_PTR{0});
}

LMSWIN_API size_t LMSWin_DebugOutputCount(void) {
  std::lock_guard lock(gMutex);
  return gDebugTexts.size();
}

LMSWIN_API const char* LMSWin_DebugOutputText(size_t index) {
  return At(gDebugTexts, index, [](const std::string& s) { return s.c_str(); }, nullptr);
}

LMSWIN_API void LMSWin_ClearRecorders(void) {
  std::lock_guard lock(gMutex);
  gMessageBoxes.clear();
  gDialogs.clear();
  gDebugTexts.clear();
}
