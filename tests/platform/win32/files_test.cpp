#include <cstring>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class FilesTest : public Win32Test {};

TEST_F(FilesTest, FoldersAndAttributes) {
  EXPECT_EQ(GetFileAttributesA("C:\\LMSLogs"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\No\\Such\\File"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  ASSERT_TRUE(CreateDirectoryA("C:\\LMSLogs", nullptr));
  EXPECT_EQ(Mode(Mapped("C:\\LMSLogs")), mode_t(0700));
  EXPECT_EQ(GetFileAttributesA("c:\\LMSLogs\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(CreateDirectoryA("C:\\LMSLogs", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA("C:\\Missing\\Child", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  WriteText(Mapped("C:\\LMSLogs\\a.txt"), "x");
  EXPECT_EQ(GetFileAttributesA("C:\\LMSLogs\\a.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(RemoveDirectoryA("C:\\LMSLogs"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(DeleteFileA("C:\\LMSLogs"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileA("C:\\LMSLogs\\a.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\LMSLogs\\a.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryA("C:\\LMSLogs"));
}

TEST_F(FilesTest, CreateReadWriteAndDispositions) {
  HANDLE f = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Mode(Mapped("C:\\data.bin")), mode_t(0600));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, DWORD(11));
  EXPECT_EQ(SetFilePointer(f, 6, nullptr, FILE_BEGIN), DWORD(6));
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  // At the end a read succeeds with nothing.
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, DWORD(0));
  EXPECT_EQ(SetFilePointer(f, -6, nullptr, FILE_END), DWORD(5));
  ASSERT_TRUE(SetEndOfFile(f));
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(f, &high), DWORD(5));
  EXPECT_EQ(high, DWORD(0));
  EXPECT_EQ(SetFilePointer(f, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  EXPECT_TRUE(FlushFileBuffers(f));
  ASSERT_TRUE(CloseHandle(f));
  EXPECT_FALSE(CloseHandle(f));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(f, buf, 1, &n, nullptr));
  EXPECT_EQ(ReadText(Mapped("C:\\data.bin")), "hello");

  EXPECT_EQ(CreateFileA("C:\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  f = CreateFileA("C:\\data.bin", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(WriteFile(f, "x", 1, &n, nullptr));  // opened for reading only
  CloseHandle(f);
  f = CreateFileA("C:\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(f, nullptr), DWORD(0));
  CloseHandle(f);

  EXPECT_EQ(CreateFileA("C:\\absent.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileA("C:\\no\\absent.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileA("C:\\", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(FilesTest, SixtyFourBitPositionsAndPositionedIo) {
  HANDLE f = CreateFileA("C:\\big.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  LONG high = 1;  // 4 GiB + 16
  EXPECT_EQ(SetFilePointer(f, 16, &high, FILE_BEGIN), DWORD(16));
  EXPECT_EQ(high, 1);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "Z", 1, &n, nullptr));  // a sparse file of 4 GiB
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(f, &sizeHigh), DWORD(17));
  EXPECT_EQ(sizeHigh, DWORD(1));
  // Without a high word a position beyond 32 bits is refused.
  EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);

  OVERLAPPED at{};
  at.Offset = 16;
  at.OffsetHigh = 1;
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  at.hEvent = done;
  char c = 0;
  ASSERT_TRUE(ReadFile(f, &c, 1, &n, &at));
  EXPECT_EQ(c, 'Z');
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  CloseHandle(done);
  CloseHandle(f);
  DeleteFileA("C:\\big.bin");
}

TEST_F(FilesTest, DeleteOnCloseAndTempPath) {
  HANDLE f = CreateFileA("C:\\gone.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileAttributesA("C:\\gone.tmp"), DWORD(FILE_ATTRIBUTE_NORMAL));
  CloseHandle(f);
  EXPECT_EQ(GetFileAttributesA("C:\\gone.tmp"), INVALID_FILE_ATTRIBUTES);

  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  ASSERT_GT(n, DWORD(0));
  EXPECT_EQ(temp[n - 1], '\\');
  EXPECT_EQ(GetFileAttributesA(temp), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  char small[3];
  EXPECT_EQ(GetTempPathA(sizeof small, small), n + 1);
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", "D:\\Scratch"));
  n = GetTempPathA(sizeof temp, temp);
  EXPECT_STREQ(temp, "D:\\Scratch\\");
}

}  // namespace
