/*
 * Checks emulated file access by running Win32 calls on C: paths and comparing the results with
 * the real files behind Mapped. The tests cover folders and attributes, creation modes, file
 * positions beyond 32 bits, temporary files, and the sharing rules between open handles. Many
 * checks read GetLastError, which has to happen straight after the call that failed, before
 * another call can replace it. Files stay on disk between steps of a test, so later steps often
 * rely on what earlier ones left behind.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/platform/win32/win32_fixture.h"

namespace {

class FilesTest : public Win32Test {};

TEST_F(FilesTest, FoldersAndAttributes) {
  EXPECT_EQ(GetFileAttributesA("C:\\LMSLogs"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // Here a parent folder is missing, which gives ERROR_PATH_NOT_FOUND; above only the last
  // component was missing, which gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesA("C:\\No\\Such\\File"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  ASSERT_TRUE(CreateDirectoryA("C:\\LMSLogs", nullptr));
  // A new folder is open to its owner only, as are new files, which get 0600.
  EXPECT_EQ(Mode(Mapped("C:\\LMSLogs")), mode_t(0700));
  // A lower-case drive letter and a trailing backslash still reach the same folder.
  EXPECT_EQ(GetFileAttributesA("c:\\LMSLogs\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(CreateDirectoryA("C:\\LMSLogs", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA("C:\\Missing\\Child", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  WriteText(Mapped("C:\\LMSLogs\\a.txt"), "x");
  EXPECT_EQ(GetFileAttributesA("C:\\LMSLogs\\a.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
  // The folder still holds a.txt, so it can be removed only after that file is deleted further
  // down.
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
  // The write left the position at 11. Moving back to 6 skips "hello " and leaves the five bytes
  // of "world" to read.
  EXPECT_EQ(SetFilePointer(f, 6, nullptr, FILE_BEGIN), DWORD(6));
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  // At the end a read succeeds with nothing.
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, DWORD(0));
  // Six bytes before the end of 11 is 5, and SetEndOfFile cuts the file there, leaving "hello".
  EXPECT_EQ(SetFilePointer(f, -6, nullptr, FILE_END), DWORD(5));
  ASSERT_TRUE(SetEndOfFile(f));
  // Starts at 99 so that the 0 checked below must have been written by GetFileSize.
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(f, &high), DWORD(5));
  EXPECT_EQ(high, DWORD(0));
  // The position is 5, so moving back 10 would give -5.
  EXPECT_EQ(SetFilePointer(f, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  EXPECT_TRUE(FlushFileBuffers(f));
  ASSERT_TRUE(CloseHandle(f));
  // The handle value is stale after the first close, so both a second close and a read through it
  // must fail.
  EXPECT_FALSE(CloseHandle(f));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(f, buf, 1, &n, nullptr));
  EXPECT_EQ(ReadText(Mapped("C:\\data.bin")), "hello");

  EXPECT_EQ(CreateFileA("C:\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  // OPEN_ALWAYS succeeds on an existing file but still sets ERROR_ALREADY_EXISTS, which is how a
  // caller learns that the file wasn't created.
  f = CreateFileA("C:\\data.bin", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(WriteFile(f, "x", 1, &n, nullptr));  // opened for reading only
  CloseHandle(f);
  // CREATE_ALWAYS empties the existing file, so the five bytes of "hello" are gone and the size is
  // 0.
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
  // A folder can't be opened as a file, and the error is access denied rather than not found.
  EXPECT_EQ(CreateFileA("C:\\", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(FilesTest, SixtyFourBitPositionsAndPositionedIo) {
  HANDLE f = CreateFileA("C:\\big.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  LONG high = 1;  // 4 GiB + 16
  // The high word is both input and output: it supplies the upper half of the distance and
  // receives the upper half of the new position.
  EXPECT_EQ(SetFilePointer(f, 16, &high, FILE_BEGIN), DWORD(16));
  EXPECT_EQ(high, 1);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "Z", 1, &n, nullptr));  // a sparse file of 4 GiB
  DWORD sizeHigh = 0;
  // One byte written at 4 GiB + 16 makes the size 4 GiB + 17, reported as low word 17 and high
  // word 1.
  EXPECT_EQ(GetFileSize(f, &sizeHigh), DWORD(17));
  EXPECT_EQ(sizeHigh, DWORD(1));
  // Without a high word a position beyond 32 bits is refused.
  EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  // A move past the largest position is refused, not wrapped.
  high = 0x7FFFFFFF;
  // High word 0x7FFFFFFF with low word -1 is the largest signed 64-bit distance, so adding it to
  // the file's end would overflow.
  EXPECT_EQ(SetFilePointer(f, -1, &high, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  OVERLAPPED at{};
  // These two words name 4 GiB + 16, where the Z was written. The read uses them instead of the
  // file pointer, which the write left one byte further on.
  at.Offset = 16;
  at.OffsetHigh = 1;
  // A manual-reset event that starts unsignalled, so the zero-timeout wait below succeeds only if
  // the read has signalled it.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  at.hEvent = done;
  char c = 0;
  ASSERT_TRUE(ReadFile(f, &c, 1, &n, &at));
  EXPECT_EQ(c, 'Z');
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  CloseHandle(done);
  // The handle shares nothing, so it must be closed before the file can be deleted.
  CloseHandle(f);
  DeleteFileA("C:\\big.bin");
}

TEST_F(FilesTest, DeleteOnCloseAndTempPath) {
  HANDLE f = CreateFileA("C:\\gone.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // The file stays visible while its handle is open and disappears at the close.
  EXPECT_EQ(GetFileAttributesA("C:\\gone.tmp"), DWORD(FILE_ATTRIBUTE_NORMAL));
  CloseHandle(f);
  EXPECT_EQ(GetFileAttributesA("C:\\gone.tmp"), INVALID_FILE_ATTRIBUTES);

  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  ASSERT_GT(n, DWORD(0));
  EXPECT_EQ(temp[n - 1], '\\');
  EXPECT_EQ(GetFileAttributesA(temp), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  char small[3];
  // When the buffer is too small the result is the size needed with the NUL, one more than the
  // length returned on success.
  EXPECT_EQ(GetTempPathA(sizeof small, small), n + 1);
  // TMP decides the temporary path, and the missing trailing backslash is added.
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", "D:\\Scratch"));
  n = GetTempPathA(sizeof temp, temp);
  EXPECT_STREQ(temp, "D:\\Scratch\\");
}

constexpr DWORD kR = GENERIC_READ, kW = GENERIC_WRITE, kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = kShareRW | FILE_SHARE_DELETE;

TEST_F(FilesTest, ShareModesAdmitOrRefuseASecondOpen) {
  // A second open is admitted only if both directions agree: the first handle's sharing must allow
  // the second's access, and the second's sharing must allow the first's access. For example, a
  // first handle that reads and writes is refused a partner sharing only reading, even though its
  // own sharing would admit a reader.
  struct Case {
    DWORD access1, share1, access2, share2;
    bool admitted;
  } cases[] = {
      {kR, FILE_SHARE_READ, kR, FILE_SHARE_READ, true},
      {kR, FILE_SHARE_READ, kW, kShareRW, false},   // the first denies writing
      {kR, 0, kR, kShareRW, false},                 // the first denies everything
      {kRW, kShareRW, kR, FILE_SHARE_READ, false},  // the second denies the first's writing
      {kW, kShareRW, kW, kShareRW, true},
      {kW, FILE_SHARE_WRITE, kR, kShareRW, false},  // a write-only handle keeps its sharing too
      {kR, kShareRW, kRW, kShareRW, true},
  };
  WriteText(Mapped("C:\\shared.bin"), "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
    HANDLE first = CreateFileA("C:\\shared.bin", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = CreateFileA("C:\\shared.bin", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.admitted);
    if (second == INVALID_HANDLE_VALUE) {
      // Checked before any handle is closed, so the error is still that of the refused open.
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    } else {
      CloseHandle(second);
    }
    // Each case has to start with no open handles, or the next first open could itself be refused.
    CloseHandle(first);
  }
  // A refused CREATE_ALWAYS leaves the file as it was; after the close the
  // same open is admitted.
  HANDLE reader = CreateFileA("C:\\shared.bin", kR, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The reader shares only reading, so an open for writing is refused although it shares
  // everything itself.
  EXPECT_EQ(CreateFileA("C:\\shared.bin", kW, kShareAll, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadText(Mapped("C:\\shared.bin")), "hello");
  CloseHandle(reader);
  HANDLE writer = CreateFileA("C:\\shared.bin", kW, kShareAll, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
}

TEST_F(FilesTest, AFileInUseIsNotDeletedUnlessItSharesDeletion) {
  WriteText(Mapped("C:\\cache.dat"), "x");
  HANDLE shared = CreateFileA("C:\\cache.dat", kR, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  // Both handles only read and both share reading, so they coexist. This one withholds
  // FILE_SHARE_DELETE, and that alone is enough to block the deletion.
  HANDLE keeps = CreateFileA("C:\\cache.dat", kR, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(keeps, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("C:\\cache.dat"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(GetFileAttributesA("C:\\cache.dat"), DWORD(FILE_ATTRIBUTE_NORMAL));

  // Another process sees the same rules.
  pid_t child = fork();
  // A failed expectation in the child wouldn't reach the parent's test result, so the child
  // reports through its exit code. _exit also keeps it from running the exit handlers and flushing
  // the buffered output inherited from the parent.
  if (child == 0) {
    // Each GetLastError follows its own call through the short-circuit order. The open is refused
    // because sharing 0 would deny the reading that the parent's handles already do.
    bool refused = !DeleteFileA("C:\\cache.dat") && GetLastError() == ERROR_SHARING_VIOLATION &&
                   CreateFileA("C:\\cache.dat", kR, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                       INVALID_HANDLE_VALUE &&
                   GetLastError() == ERROR_SHARING_VIOLATION;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // This removes the one handle that withheld deletion, so the same DeleteFileA now succeeds while
  // the other is still open.
  CloseHandle(keeps);
  EXPECT_TRUE(DeleteFileA("C:\\cache.dat"));  // only a handle sharing deletion is left
  CloseHandle(shared);

  // A delete-on-close temporary file opened without sharing keeps others out.
  HANDLE temp = CreateFileA("C:\\IDH1.tmp", kRW, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(temp, INVALID_HANDLE_VALUE);
  // Full sharing on the second open doesn't help, because the first handle shares nothing.
  EXPECT_EQ(CreateFileA("C:\\IDH1.tmp", kR, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("C:\\IDH1.tmp"));
  EXPECT_EQ(GetFileAttributesA("C:\\IDH1.tmp"), DWORD(FILE_ATTRIBUTE_NORMAL));  // a refused open deletes nothing
  CloseHandle(temp);
  EXPECT_EQ(GetFileAttributesA("C:\\IDH1.tmp"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
