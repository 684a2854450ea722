#include <cstring>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class DialogsTest : public Win32Test {
 protected:
  void TearDown() override {
    LMSWin_SetMessageBoxResponder(nullptr, nullptr);
    LMSWin_SetDialogResponder(nullptr, nullptr);
    Win32Test::TearDown();
  }
};

TEST_F(DialogsTest, MessageBoxesAreRecordedAndAnswered) {
  EXPECT_EQ(MessageBoxA(nullptr, "Start-up failed", "Lumaro", MB_OK | MB_ICONEXCLAMATION), IDOK);
  int calls = 0;
  LMSWin_SetMessageBoxResponder(
      [](void* context, const char* text, const char*, UINT) {
        ++*static_cast<int*>(context);
        return std::strcmp(text, "cancel me") == 0 ? IDCANCEL : IDOK;
      },
      &calls);
  EXPECT_EQ(MessageBoxA(nullptr, "cancel me", nullptr, MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(calls, 1);

  ASSERT_EQ(LMSWin_MessageBoxCount(), size_t(2));
  EXPECT_STREQ(LMSWin_MessageBoxText(0), "Start-up failed");
  EXPECT_STREQ(LMSWin_MessageBoxCaption(0), "Lumaro");
  EXPECT_EQ(LMSWin_MessageBoxType(0), UINT(0x30));
  EXPECT_STREQ(LMSWin_MessageBoxCaption(1), "Error");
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
        static_cast<std::vector<DialogCall>*>(context)->push_back({module, path, name, proc, param});
        return std::strcmp(name, "USERIDPASSWORDDIALOG") == 0 ? 1 : -1;
      },
      &calls);
  WriteText(Mapped("C:\\Res.dll"), "data");
  HMODULE res = LoadLibraryExA("C:\\Res.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(DialogBoxParamA(res, "USERIDPASSWORDDIALOG", nullptr, FakeProc, 42), INT_PTR(1));
  EXPECT_EQ(DialogBoxParamA(nullptr, reinterpret_cast<const char*>(uintptr_t(101)), nullptr, FakeProc, 0),
            INT_PTR(-1));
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
  for (int i = 0; i < 5000; ++i) OutputDebugStringA(std::to_string(i).c_str());
  EXPECT_EQ(LMSWin_DebugOutputCount(), size_t(4096));
  EXPECT_STREQ(LMSWin_DebugOutputText(4095), "4999");
}

}  // namespace
