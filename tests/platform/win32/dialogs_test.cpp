/*
 * Checks the emulated message boxes, modal dialogs and debug output by making Win32 calls and then
 * reading back what the LMSWin_ recorders kept. Answers come from a responder callback installed
 * with a context pointer, or from a default when there is none. Played dialogs go further:
 * LMSWin_RunDialog calls a real dialog procedure while a driver callback reads items and presses
 * buttons. The recorders number their entries from zero in call order, so each index depends on
 * the calls made before it in the same test.
 */
#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class DialogsTest : public Win32Test {
 protected:
  // The responders hold pointers to locals of the test body, which are gone by now. They are
  // cleared before the base teardown so that no later call reaches a dead context.
  void TearDown() override {
    LMSWin_SetMessageBoxResponder(nullptr, nullptr);
    LMSWin_SetDialogResponder(nullptr, nullptr);
    Win32Test::TearDown();
  }
};

TEST_F(DialogsTest, MessageBoxesAreRecordedAndAnswered) {
  // With no responder installed, an MB_OK box answers IDOK by itself.
  EXPECT_EQ(MessageBoxA(nullptr, "Start-up failed", "Lumaro", MB_OK | MB_ICONEXCLAMATION), IDOK);
  int calls = 0;
  LMSWin_SetMessageBoxResponder(
      [](void* context, const char* text, const char*, UINT) {
        ++*static_cast<int*>(context);
        return std::strcmp(text, "cancel me") == 0 ? IDCANCEL : IDOK;
      },
      &calls);
  // The null caption is deliberate: it is recorded below as "Error".
  EXPECT_EQ(MessageBoxA(nullptr, "cancel me", nullptr, MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(calls, 1);

  ASSERT_EQ(LMSWin_MessageBoxCount(), size_t(2));
  EXPECT_STREQ(LMSWin_MessageBoxText(0), "Start-up failed");
  EXPECT_STREQ(LMSWin_MessageBoxCaption(0), "Lumaro");
  // MB_OK is 0, so the recorded type is MB_ICONEXCLAMATION alone, 0x30.
  EXPECT_EQ(LMSWin_MessageBoxType(0), UINT(0x30));
  EXPECT_STREQ(LMSWin_MessageBoxCaption(1), "Error");
  // Two boxes were shown, so index 2 is one past the end and gives null.
  EXPECT_EQ(LMSWin_MessageBoxText(2), nullptr);

  LMSWin_ClearRecorders();
  EXPECT_EQ(LMSWin_MessageBoxCount(), size_t(0));
}

struct DialogCall {
  HMODULE module;
  std::string path, name;
  DLGPROC proc;
  LPARAM param;
};

INT_PTR FakeProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

TEST_F(DialogsTest, DialogsAnswerPerModuleAndTemplate) {
  // Without a responder every template is missing.
  EXPECT_EQ(DialogBoxParamA(nullptr, "URLPASSWORDDIALOG", nullptr, FakeProc, 0), INT_PTR(-1));

  std::vector<DialogCall> calls;
  LMSWin_SetDialogResponder(
      [](void* context, HMODULE module, const char* path, const char* name, DLGPROC proc, LPARAM param) -> INT_PTR {
        // The path and name are copied into strings, so the checks below don't depend on how long
        // the callback's pointers stay valid.
        static_cast<std::vector<DialogCall>*>(context)->push_back({module, path, name, proc, param});
        return std::strcmp(name, "USERIDPASSWORDDIALOG") == 0 ? 1 : -1;
      },
      &calls);
  // A load as data file accepts these four bytes; no real DLL image is needed.
  WriteText(Mapped("C:\\Res.dll"), "data");
  HMODULE res = LoadLibraryExA("C:\\Res.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(DialogBoxParamA(res, "USERIDPASSWORDDIALOG", nullptr, FakeProc, 42), INT_PTR(1));
  EXPECT_EQ(DialogBoxParamA(nullptr, reinterpret_cast<const char*>(uintptr_t(101)), nullptr, FakeProc, 0),
            INT_PTR(-1));
  // The responder saw two calls, while the recorder below counts three: the first dialog ran
  // before the responder was installed and takes index 0.
  ASSERT_EQ(calls.size(), size_t(2));
  EXPECT_EQ(calls[0].module, res);
  EXPECT_EQ(calls[0].path, "C:\\Res.dll");
  EXPECT_EQ(calls[0].proc, &FakeProc);
  EXPECT_EQ(calls[0].param, 42);
  // A null module is the executable, and an integer template gets "#n".
  EXPECT_EQ(calls[1].module, GetModuleHandleA(nullptr));
  EXPECT_EQ(calls[1].name, "#101");

  ASSERT_EQ(LMSWin_DialogCount(), size_t(3));
  EXPECT_STREQ(LMSWin_DialogTemplate(1), "USERIDPASSWORDDIALOG");
  EXPECT_STREQ(LMSWin_DialogModulePath(1), "C:\\Res.dll");
  EXPECT_EQ(LMSWin_DialogResult(1), INT_PTR(1));
  EXPECT_EQ(LMSWin_DialogResult(2), INT_PTR(-1));
  FreeLibrary(res);
}

TEST_F(DialogsTest, DebugOutputIsRecordedAndBounded) {
  OutputDebugStringA("first\n");
  OutputDebugStringA(nullptr);
  ASSERT_EQ(LMSWin_DebugOutputCount(), size_t(2));
  EXPECT_STREQ(LMSWin_DebugOutputText(0), "first\n");
  EXPECT_STREQ(LMSWin_DebugOutputText(1), "");
  // With the two entries above this makes 5002, more than the 4096 kept. The last slot holds
  // "4999", so the newest output survives the limit.
  for (int i = 0; i < 5000; ++i) OutputDebugStringA(std::to_string(i).c_str());
  EXPECT_EQ(LMSWin_DebugOutputCount(), size_t(4096));
  EXPECT_STREQ(LMSWin_DebugOutputText(4095), "4999");
}

// A played dialog: the procedure sees WM_INITDIALOG with its parameter and
// WM_COMMAND for each press; its items answer only while it runs.
struct Played {
  LPARAM initParam = 0;
  std::vector<int> commands;
  HWND dialog = nullptr;
  HWND item = nullptr;
};
// A dialog procedure has no context argument, so PlayedProc finds its record here. It must be set
// before LMSWin_RunDialog and points to a local of the test.
Played* gPlayed = nullptr;

INT_PTR PlayedProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    gPlayed->initParam = lParam;
    gPlayed->dialog = dialog;
    // The item handle is kept so that the test can try it after the dialog has ended.
    gPlayed->item = GetDlgItem(dialog, 7);
    SetDlgItemTextA(dialog, 7, "set by the procedure");
    SetFocus(GetDlgItem(dialog, 8));
    return 1;
  }
  if (message == WM_COMMAND) {
    gPlayed->commands.push_back(int(wParam));
    // Only IDOK ends the dialog, and 42 then becomes the result of LMSWin_RunDialog. Other
    // commands, IDCANCEL included, are just recorded.
    if (wParam == IDOK) EndDialog(dialog, 42);
    return 1;
  }
  return 0;
}

TEST_F(DialogsTest, PlayedDialogsRunTheirProcedure) {
  Played played;
  gPlayed = &played;
  const LMSWinDialogItem items[] = {{7, "initial"}, {8, nullptr}, {IDOK, "OK"}};
  struct Seen {
    std::string text, cut;
    int focus = 0;
  } seen;
  auto drive = [](void* context, HWND dialog) {
    auto* s = static_cast<Seen*>(context);
    char text[64];
    GetDlgItemTextA(dialog, 7, text, sizeof text);
    s->text = text;
    char cut[5];
    // Five bytes hold four characters and the NUL, so "set by the procedure" is cut to "set " and
    // the count excludes the NUL.
    EXPECT_EQ(GetDlgItemTextA(dialog, 7, cut, sizeof cut), 4u);
    s->cut = cut;
    s->focus = LMSWin_DialogFocus(dialog);
    EXPECT_FALSE(SetDlgItemTextA(dialog, 99, "no such item"));
    // No item has the id 3, yet the press is delivered and shows up in the commands.
    EXPECT_TRUE(LMSWin_DialogPress(dialog, 3));
    EXPECT_TRUE(LMSWin_DialogPress(dialog, IDOK));
    EXPECT_FALSE(LMSWin_DialogPress(dialog, IDOK)) << "ended";
  };
  EXPECT_EQ(LMSWin_RunDialog(PlayedProc, 77, items, 3, drive, &seen), INT_PTR(42));
  EXPECT_EQ(played.initParam, 77);
  EXPECT_EQ(seen.text, "set by the procedure");
  EXPECT_EQ(seen.cut, "set ");
  EXPECT_EQ(seen.focus, 8);
  EXPECT_EQ(played.commands, (std::vector<int>{3, IDOK}));
  // Once the dialog is over its handles reach nothing.
  char text[8] = "x";
  // The buffer starts as "x", so the empty string below proves that the failed call still wrote a
  // terminator.
  EXPECT_EQ(GetDlgItemTextA(played.dialog, 7, text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(SetFocus(played.item), nullptr);
  EXPECT_FALSE(EndDialog(played.dialog, 1));
  // A dialog the driver leaves open is cancelled.
  played.commands.clear();
  // With a null driver nothing is pressed. The procedure gets IDCANCEL and doesn't call EndDialog,
  // so the result is 0 and not 42.
  EXPECT_EQ(LMSWin_RunDialog(PlayedProc, 0, items, 3, nullptr, nullptr), INT_PTR(0));
  EXPECT_EQ(played.commands, (std::vector<int>{IDCANCEL}));
  gPlayed = nullptr;
}

}  // namespace
