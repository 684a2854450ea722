// Message boxes and dialogs are recorders: nothing is shown. Each call is
// recorded and answered by a scripted responder that the command-line host
// or a test sets (message boxes answer IDOK and dialog templates are
// missing, -1, when none is set). A responder that plays a template runs
// the caller's dialog procedure against items kept in memory
// (LMSWin_RunDialog), so the procedure's own code is what fills and reads
// the fields. OutputDebugStringA goes to a recorder as well, and to stderr
// when LMS_DEBUG_CONSOLE is set.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win32/internal.h"

namespace lmswin {
namespace {

// Two parts work side by side here. The recorders keep message boxes, dialog results and debug
// texts in lists under gMutex, which the count and index functions read back. The player,
// LMSWin_RunDialog, builds a dialog on the heap, enters its addresses in gPlayed, sends
// WM_INITDIALOG, lets the driver act through LMSWin_DialogPress and the item functions, and
// returns what EndDialog stored. They meet when a responder called by DialogBoxParamA hands the
// procedure it receives to LMSWin_RunDialog.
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

// Guards the recorder lists and both responder pairs. It is not recursive, so it is released
// before a responder is called, which may itself open a box or read the recorders.
std::mutex gMutex;
// A deque does not move its elements when others are added or dropped at the ends, so the
// character pointers handed out by the index functions stay valid until their own record is
// removed.
std::deque<MessageBoxRecord> gMessageBoxes;
std::deque<DialogRecord> gDialogs;
std::deque<std::string> gDebugTexts;
LMSWinMessageBoxResponder gMessageBoxResponder = nullptr;
void* gMessageBoxContext = nullptr;
LMSWinDialogResponder gDialogResponder = nullptr;
void* gDialogContext = nullptr;

// Windows passes a numbered template as a pointer value of at most 0xFFFF, which must be
// recognized before the pointer is read: 101 gives #101, and null gives #0.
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

// A dialog played in memory: its items and whether it has ended. Handles
// given out are the addresses of these records, checked against the live
// set before every use.
struct PlayedDialog;
struct PlayedItem {
  PlayedDialog* dialog;
  int id;
  std::string text;
};
// Items are held by unique_ptr because their addresses serve as handles and must not move as the
// vector grows. focus is an item id, 0 at the start.
struct PlayedDialog {
  DLGPROC proc;
  std::vector<std::unique_ptr<PlayedItem>> items;
  int focus = 0;
  bool ended = false;
  INT_PTR result = 0;
};

// Held for the set alone; item texts, focus and result are used without a lock, so calls on one
// dialog must not overlap between threads.
std::mutex gPlayedMutex;
std::set<const void*> gPlayed;  // live dialogs and their items

PlayedDialog* LiveDialog(HWND window) {
  std::lock_guard lock(gPlayedMutex);
  auto* d = reinterpret_cast<PlayedDialog*>(window);
  // The lookup comes first, because a handle kept after its dialog returned points to freed
  // memory.
  return gPlayed.count(d) != 0 && d->proc != nullptr ? d : nullptr;
}

PlayedItem* LiveItem(HWND window) {
  std::lock_guard lock(gPlayedMutex);
  auto* item = reinterpret_cast<PlayedItem*>(window);
  if (gPlayed.count(item) == 0) return nullptr;
  return gPlayed.count(item->dialog) != 0 ? item : nullptr;
}

PlayedItem* FindItem(PlayedDialog* d, int id) {
  for (auto& item : d->items)
    if (item->id == id) return item.get();
  return nullptr;
}

}  // namespace
}  // namespace lmswin

using namespace lmswin;

LMSWIN_API HWND GetDlgItem(HWND dialog, int id) {
  PlayedDialog* d = LiveDialog(dialog);
  PlayedItem* item = d != nullptr ? FindItem(d, id) : nullptr;
  return reinterpret_cast<HWND>(item);
}

LMSWIN_API BOOL SetDlgItemTextA(HWND dialog, int id, const char* text) {
  PlayedDialog* d = LiveDialog(dialog);
  PlayedItem* item = d != nullptr ? FindItem(d, id) : nullptr;
  if (item == nullptr) return FALSE;
  item->text = text != nullptr ? text : "";
  return TRUE;
}

LMSWIN_API UINT GetDlgItemTextA(HWND dialog, int id, char* text, int maxCount) {
  if (text == nullptr || maxCount <= 0) return 0;
  // Emptied before the lookups, so the caller gets an empty string even when the dialog or item is
  // not found.
  text[0] = '\0';
  PlayedDialog* d = LiveDialog(dialog);
  PlayedItem* item = d != nullptr ? FindItem(d, id) : nullptr;
  if (item == nullptr) return 0;
  // maxCount includes the final zero: Hello with maxCount 4 gives Hel and returns 3.
  const size_t n = std::min(item->text.size(), size_t(maxCount - 1));
  std::memcpy(text, item->text.data(), n);
  text[n] = '\0';
  return UINT(n);
}

LMSWIN_API HWND SetFocus(HWND window) {
  PlayedItem* item = LiveItem(window);
  if (item == nullptr) return nullptr;
  PlayedDialog* d = item->dialog;
  HWND previous = reinterpret_cast<HWND>(FindItem(d, d->focus));
  d->focus = item->id;
  return previous;
}

LMSWIN_API BOOL EndDialog(HWND dialog, INT_PTR result) {
  PlayedDialog* d = LiveDialog(dialog);
  if (d == nullptr) return FALSE;
  // This only marks the dialog, and the procedure runs on; the handles stay live until
  // LMSWin_RunDialog finishes, and a second call replaces the result.
  d->ended = true;
  d->result = result;
  return TRUE;
}

LMSWIN_API BOOL LMSWin_DialogPress(HWND dialog, int id) {
  PlayedDialog* d = LiveDialog(dialog);
  if (d == nullptr || d->ended) return FALSE;
  // The id goes in the low word with a notification code of 0, as for a button click. An id
  // without an item is still sent, with a null handle, so IDCANCEL reaches a dialog that has no
  // such button.
  d->proc(dialog, WM_COMMAND, WPARAM(unsigned(id) & 0xFFFF), reinterpret_cast<LPARAM>(FindItem(d, id)));
  return TRUE;
}

LMSWIN_API int LMSWin_DialogFocus(HWND dialog) {
  PlayedDialog* d = LiveDialog(dialog);
  return d != nullptr ? d->focus : 0;
}

LMSWIN_API INT_PTR LMSWin_RunDialog(DLGPROC dialogProc, LPARAM initParam, const LMSWinDialogItem* items,
                                    size_t count, LMSWinDialogDriver driver, void* context) {
  if (dialogProc == nullptr || (items == nullptr && count != 0)) return -1;
  auto d = std::make_unique<PlayedDialog>();
  d->proc = dialogProc;
  for (size_t i = 0; i < count; ++i)
    d->items.push_back(std::make_unique<PlayedItem>(PlayedItem{d.get(), items[i].id, items[i].text ? items[i].text : ""}));
  {
    // The handles must be registered before WM_INITDIALOG, as the procedure may already use them
    // to fill its items.
    std::lock_guard lock(gPlayedMutex);
    gPlayed.insert(d.get());
    for (auto& item : d->items) gPlayed.insert(item.get());
  }
  HWND window = reinterpret_cast<HWND>(d.get());
  HWND first = d->items.empty() ? nullptr : reinterpret_cast<HWND>(d->items.front().get());
  // The return value is not used: focus stays 0 until SetFocus is called.
  dialogProc(window, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam);
  if (!d->ended && driver != nullptr) driver(context, window);
  // A dialog left open is cancelled, so the run ends without a user; if the procedure ignores
  // IDCANCEL the result is 0.
  if (!d->ended) LMSWin_DialogPress(window, IDCANCEL);
  const INT_PTR result = d->ended ? d->result : 0;
  {
    std::lock_guard lock(gPlayedMutex);
    gPlayed.erase(d.get());
    for (auto& item : d->items) gPlayed.erase(item.get());
  }
  return result;
}

LMSWIN_API int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
  MessageBoxRecord record{text ? text : "", caption ? caption : "Error", type};
  LMSWinMessageBoxResponder responder;
  void* context;
  {
    std::lock_guard lock(gMutex);
    // Recorded before the responder is asked, so its own box is already counted; the responder
    // gets the local copy, which stays intact if it clears the recorders.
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
    // Recorded only now, because the result is part of the record; a dialog opened from inside
    // this one therefore comes earlier in the list.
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
  // Dropping the oldest shifts the indexes: after 4097 texts the count is 4096 and index 0 is the
  // second text.
  if (gDebugTexts.size() > kDebugKeep) gDebugTexts.pop_front();
}

LMSWIN_API void LMSWin_SetMessageBoxResponder(LMSWinMessageBoxResponder responder, void* context) {
  // Both values change under one lock, so a box never gets one responder with another's context.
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

// 0 is also a real type, MB_OK, so compare the index with the count to tell a missing record.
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

// The responders stay set; text pointers handed out earlier become invalid.
LMSWIN_API void LMSWin_ClearRecorders(void) {
  std::lock_guard lock(gMutex);
  gMessageBoxes.clear();
  gDialogs.clear();
  gDebugTexts.clear();
}
