// Folder search, overlapped results, renames over busy files and reply
// headers of request handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/wininet/wininet.h"
#include "tests/platform/win32/win32_fixture.h"

namespace {

// Files are laid out on the host side through Mapped and root_, then looked at through the Win32
// calls, so a test can compare what the host holds with what a Windows program is told.
class FindTest : public Win32Test {
 protected:
  // Every entry of the folder: name -> attributes.
  std::map<std::string, DWORD> List(const std::string& folder) {
    std::map<std::string, DWORD> entries;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    // FindFirstFileA has already filled data with the first entry, so the body must run before the
    // first FindNextFileA. A plain while loop would lose that entry.
    do entries[data.cFileName] = data.dwFileAttributes;
    while (FindNextFileA(find, &data));
    // The error is read before FindClose, which might set one of its own. It tells a search that
    // ran to its end from one that broke off.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return entries;
  }
};

TEST_F(FindTest, ListsAFolderWithoutFollowingLinks) {
  MakeDir(Mapped("C:\\tree\\sub"));
  MakeDir(root_ + "/outside");
  WriteText(Mapped("C:\\tree\\a.bin"), "12345");
  WriteText(root_ + "/outside/secret", "s");
  // The target is a real folder with a file in it, so code that followed the link would succeed
  // and be noticed.
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), Mapped("C:\\tree\\link").c_str()), 0);
  // A name no Windows path can carry is not listed.
  WriteText(Mapped("C:\\tree") + "/odd\\name", "x");

  auto entries = List("C:\\tree");
  // The five are ".", "..", "sub", "a.bin" and "link". The count has to come first, because
  // operator[] below inserts any name that is absent and would change the size.
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries["."], DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(entries[".."], DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(entries["sub"], DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(entries["a.bin"], DWORD(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(entries["link"], DWORD(FILE_ATTRIBUTE_REPARSE_POINT)) << "a link to a folder is no folder";

  // The link itself cannot be listed as a folder.
  WIN32_FIND_DATAA data;
  EXPECT_EQ(FindFirstFileA("C:\\tree\\link\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
  // A single item, size and times.
  HANDLE one = FindFirstFileA("C:\\tree\\a.bin", &data);
  ASSERT_NE(one, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "a.bin");
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  // A search without a wildcard yields one entry, so the first step onwards already reports the
  // end.
  EXPECT_FALSE(FindNextFileA(one, &data));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  FindClose(one);
  EXPECT_NE(FindFirstFileA("C:\\tree\\link", &data), INVALID_HANDLE_VALUE);
  // Named without a wildcard, the link is found and described as itself, although listing through
  // it was refused above.
  EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_REPARSE_POINT));

  // Refusals: other wildcards, missing and unreadable folders.
  EXPECT_EQ(FindFirstFileA("C:\\tree\\*.bin", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(FindFirstFileA("C:\\nothing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // Root may read a folder whatever its mode bits say, so the refusal can only be provoked as
  // another user.
  if (geteuid() != 0) {
    chmod(Mapped("C:\\tree\\sub").c_str(), 0);
    EXPECT_EQ(FindFirstFileA("C:\\tree\\sub\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    chmod(Mapped("C:\\tree\\sub").c_str(), 0700);
  }
}

TEST_F(FindTest, LastAccessIsTheLaterOfAccessAndModification) {
  WriteText(Mapped("C:\\t.bin"), "x");
  const std::string path = Mapped("C:\\t.bin");
  // The first case has the later modification time and the second the later access time, so
  // neither field alone could satisfy both.
  struct Case {
    time_t atime, mtime, expected;
  } cases[] = {{1000000000, 1200000000, 1200000000}, {1300000000, 1200000000, 1300000000}};
  for (const Case& c : cases) {
    // The nanoseconds are zero, which lets the converted time be compared exactly.
    struct timespec times[2] = {{c.atime, 0}, {c.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\t.bin", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t filetime = (uint64_t(data.ftLastAccessTime.dwHighDateTime) << 32) | data.ftLastAccessTime.dwLowDateTime;
    // FILETIME counts 100 ns steps from 1601, and 11644473600 seconds lie between 1601 and 1970.
    // For 1200000000 that gives 12844473600 seconds, or 128444736000000000 steps.
    EXPECT_EQ(filetime, (uint64_t(c.expected) + 11644473600ull) * 10000000ull);
  }
}

TEST_F(FindTest, OverlappedResultsAndTheEndOfAFile) {
  WriteText(Mapped("C:\\o.bin"), "abc");
  HANDLE f = CreateFileA("C:\\o.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  // Reading "abc" from offset 1 leaves "bc", hence the two bytes expected below although the
  // buffer holds eight.
  at.Offset = 1;
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n, &at));
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(f, &at, &transferred, TRUE));
  EXPECT_EQ(transferred, 2u);
  // Offset 3 is exactly the length of the file. The read fails instead of succeeding with zero
  // bytes, and GetOverlappedResult repeats that error for the same OVERLAPPED.
  at.Offset = 3;
  EXPECT_FALSE(ReadFile(f, buf, sizeof buf, &n, &at));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  EXPECT_FALSE(GetOverlappedResult(f, &at, &transferred, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  EXPECT_EQ(transferred, 0u);
  CloseHandle(f);
}

TEST_F(FindTest, MoveReplacesAtomicallyUnlessAFileIsHeldWithoutDeleteSharing) {
  WriteText(Mapped("C:\\new.txt"), "new");
  WriteText(Mapped("C:\\old.txt"), "old");
  // Without the replace flag an existing target stops the move. Both files must survive this, as
  // the next steps use them again.
  EXPECT_FALSE(MoveFileExA("C:\\new.txt", "C:\\old.txt", 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));

  HANDLE held = CreateFileA("C:\\old.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(MoveFileExA("C:\\new.txt", "C:\\old.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
  // The only difference from the refused attempt is FILE_SHARE_DELETE, so the replacement now
  // succeeds while the handle is still open.
  held = CreateFileA("C:\\old.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
  EXPECT_TRUE(MoveFileExA("C:\\new.txt", "C:\\old.txt", MOVEFILE_REPLACE_EXISTING));
  CloseHandle(held);
  EXPECT_EQ(ReadText(Mapped("C:\\old.txt")), "new");
  EXPECT_EQ(GetFileAttributesA("C:\\new.txt"), INVALID_FILE_ATTRIBUTES);
  // The source name went away with the successful move, so moving it again finds nothing.
  EXPECT_FALSE(MoveFileExA("C:\\new.txt", "C:\\x.txt", 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A source held without delete sharing stays.
  held = CreateFileA("C:\\old.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(MoveFileExA("C:\\old.txt", "C:\\x.txt", 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
}

TEST_F(FindTest, ReplyHeadersByOccurrence) {
  // The two Cache-Control lines differ in case and spacing, X-Long is folded over two lines, and
  // Expires stands after the blank line that ends the head.
  const std::string head =
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "cache-control:  max-age=0 \r\nX-Long: a\r\n b\r\n\r\nExpires: not a header (body)\r\n";
  HINTERNET request = LMSWin_NewReplyHeadRequest(head.data(), head.size());
  ASSERT_NE(request, nullptr);
  char buf[64];
  // index goes in as the zero-based occurrence wanted and comes back as the one to ask for next.
  DWORD size = sizeof buf, index = 0;
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CACHE_CONTROL, buf, &size, &index));
  EXPECT_STREQ(buf, "no-cache");
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(index, 1u);
  // "max-age=0" needs 9 characters plus the NUL, so size comes back as 10. On success the length
  // leaves out the NUL. The failure must not advance index, because the retry below asks for the
  // same occurrence with exactly those 10 bytes.
  size = 4;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CACHE_CONTROL, buf, &size, &index));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 10u);
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CACHE_CONTROL, buf, &size, &index));
  EXPECT_STREQ(buf, "max-age=0");
  EXPECT_EQ(index, DWORD(ERROR_HTTP_HEADER_NOT_FOUND)) << "after the last occurrence";
  size = sizeof buf;
  // index still holds the end marker from the last call and would miss any header if it were not
  // reset.
  index = 0;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_EXPIRES, buf, &size, &index)) << "the body is no header";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HTTP_HEADER_NOT_FOUND));
  EXPECT_TRUE(InternetCloseHandle(request));
  // The head does contain a Date, so this failure comes from the closed handle alone.
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_DATE, buf, &size, &index));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
