// A fresh stand-in root per test for the Windows stand-in's own tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/win32/win32.h"
#include "tests/support/host_env.h"

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LMSWin_SetRoot(dir_.path().c_str()));
    root_ = LMSWin_GetRoot();
    LMSWin_ClearRecorders();
  }
  void TearDown() override { LMSWin_ResetEnvironment(); }

  // The POSIX path of a Windows path (the test fails when it does not map).
  std::string Mapped(const std::string& windowsPath) {
    char out[4096];
    EXPECT_TRUE(LMSWin_MapPath(windowsPath.c_str(), out, sizeof out)) << windowsPath;
    return out;
  }
  static void WriteText(const std::string& posixPath, const std::string& text) {
    std::ofstream(posixPath, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& posixPath) {
    std::ifstream in(posixPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void MakeDir(const std::string& posixPath) {
    for (size_t i = 1; i <= posixPath.size(); ++i)
      if (i == posixPath.size() || posixPath[i] == '/') mkdir(posixPath.substr(0, i).c_str(), 0700);
  }
  static mode_t Mode(const std::string& posixPath) {
    struct stat st {};
    stat(posixPath.c_str(), &st);
    return st.st_mode & 0777;
  }

  lmstest::TempDir dir_;
  std::string root_;
};
