// The disk cache's file-system wrappers and naming: positioned I/O in both
// modes, the folder walk, tree deletion without following links, and the
// place of every URL in the cache folder.
#include "inet/cache_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/host_calls.h"
#include "inet/cache_naming.h"
#include "inet/cstr_helpers.h"
#include "tests/support/host_env.h"

namespace {

// Drives the cache's file wrappers with Windows-style paths and checks what they left behind
// through plain POSIX calls on the mapped host path, so a wrapper is seldom its own witness. The
// fixture's helpers do that mapping and also set up files, folders and links. Walk and Key flatten
// a folder walk and a cache key into strings that can be compared; the tree deletion test uses
// Walk as well, to list what survived. Records, iterators and copied strings follow one order
// throughout: initialise, use, then dispose or free.
class CacheFiles : public ::testing::Test {
 protected:
  std::string Posix(const std::string& windowsPath) {
    char out[4096];
    EXPECT_TRUE(LMSWin_MapPath(windowsPath.c_str(), out, sizeof out)) << windowsPath;
    return out;
  }
  // The stream is a temporary, so it is flushed and closed before Write returns and no open handle
  // gets in the way of later deletions. The parent folder must already exist.
  void Write(const std::string& windowsPath, const std::string& text) {
    std::ofstream(Posix(windowsPath), std::ios::binary) << text;
  }
  // lstat looks at the name itself, so a link counts as existing whatever its target, and a check
  // on a link never reports on the file behind it.
  bool Exists(const std::string& windowsPath) {
    struct stat st;
    return lstat(Posix(windowsPath).c_str(), &st) == 0;
  }
  // Callers list parents before children. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void MakeFolders(std::initializer_list<const char*> paths) {
    for (const char* p : paths) ASSERT_EQ(LMSCreatePathItem(p, kLMSMakeFolder), 0) << p;
  }

  // gtest builds a new fixture for each test, so the host environment is set up before each test
  // body and torn down after it.
  lmstest::HostEnvironment env_;
};

TEST_F(CacheFiles, PositionedIoInBothModes) {
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "overlapped" : "locked seek");
    const char* path = overlapped ? "C:\\o.bin" : "C:\\p.bin";
    LMSFileRecord record;
    ASSERT_EQ(LMSFileRecord_Init(&record), 0);
    ASSERT_EQ(LMSFileRecord_Open(&record, path, kLMSFileReadWrite, overlapped), 0);
    EXPECT_TRUE(Exists(path)) << "a missing file is created";
    EXPECT_TRUE(LMSFileRecord_IsOpen(&record));
    uint32_t n = 0;
    // 4294967301, just past what 32 bits hold. An offset cut to 32 bits would be 5, and the file
    // would then be 8 bytes long instead of far + 3.
    const uint64_t far = (uint64_t(1) << 32) + 5;
    ASSERT_EQ(LMSFileRecord_WriteAt(&record, 0, 4, "abcd", &n), 0);
    ASSERT_EQ(LMSFileRecord_WriteAt(&record, far, 3, "xyz", &n), 0);
    EXPECT_EQ(n, 3u);
    uint64_t size = 0;
    ASSERT_EQ(LMSFileRecord_GetSize(&record, &size), 0);
    EXPECT_EQ(size, far + 3) << "64-bit size";
    char buf[8] = {};
    ASSERT_EQ(LMSFileRecord_ReadAt(&record, far, 3, buf, &n), 0);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    // A short read and a read at the end.
    n = 99;
    // Only "yz" lies at or after far + 1, so 2 of the 8 bytes arrive. Overlapped mode reports this
    // as kLMSErrShortRead while locked seek returns 0, so a caller that handles both modes must
    // look at the count. A read that starts exactly at the end differs in the same way, with a
    // count of 0.
    const int32_t shortRead = LMSFileRecord_ReadAt(&record, far + 1, 8, buf, &n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(shortRead, overlapped ? kLMSErrShortRead : 0);
    const int32_t atEnd = LMSFileRecord_ReadAt(&record, far + 3, 8, buf, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(atEnd, overlapped ? kLMSErrShortRead : 0);
    // A zero timeout only polls: WAIT_TIMEOUT means the event is not signalled. One left signalled
    // could make the next wait return before its transfer had finished.
    EXPECT_EQ(WaitForSingleObject(record.readEvent, 0), WAIT_TIMEOUT) << "the event is reset";
    EXPECT_EQ(WaitForSingleObject(record.writeEvent, 0), WAIT_TIMEOUT);
    // An unknown mode leaves the lock: another thread reads on. (An
    // overlapped transfer has its offset and needs no mode.)
    EXPECT_EQ(LMSFileRecord_Read(&record, 4, 0, 0, 1, buf, &n), overlapped ? 0 : kErrParam);
    EXPECT_EQ(LMSFileRecord_Seek(&record, 4, 0, 0), kErrParam);
    int32_t other = -1;
    // The read runs on a second thread because a lock that its owner may re-enter would hide a
    // leak from this one. If either refused call above had kept the lock, join would hang. The
    // null count pointer also shows that the count is optional.
    std::thread([&] { other = LMSFileRecord_ReadAt(&record, 0, 4, buf, nullptr); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(LMSFileRecord_SetSize(&record, 2), 0);
    ASSERT_EQ(LMSFileRecord_GetSize(&record, &size), 0);
    EXPECT_EQ(size, 2u);
    LMSFileRecord_Dispose(&record);
    EXPECT_FALSE(LMSFileRecord_IsOpen(&record));
    EXPECT_EQ(LMSDeleteFile(path), 0);
  }
  // A link at the file's own name is not opened through.
  Write("C:\\target.bin", "t");
  ASSERT_EQ(symlink(Posix("C:\\target.bin").c_str(), Posix("C:\\link.bin").c_str()), 0);
  LMSFileRecord record;
  ASSERT_EQ(LMSFileRecord_Init(&record), 0);
  // The open must fail although the link's target exists and is readable. The record is disposed
  // all the same, since Init succeeded.
  EXPECT_NE(LMSFileRecord_Open(&record, "C:\\link.bin", kLMSFileReadWrite, false), 0);
  LMSFileRecord_Dispose(&record);
}

TEST_F(CacheFiles, PathsAreJoinedCheckedAndMade) {
  char out[kLMSPathSize];
  ASSERT_EQ(LMSCreatePathItem("C:\\a", kLMSMakeFolder), 0);
  ASSERT_EQ(LMSJoinPath("C:\\a", "b", kLMSMakeFolder, out), 0);
  EXPECT_STREQ(out, "C:\\a\\b");
  EXPECT_TRUE(Exists("C:\\a\\b"));
  // The trailing backslash must not be doubled in the result.
  ASSERT_EQ(LMSJoinPath("C:\\a\\", "b", kLMSMakeFolder, out), 0) << "an existing folder is success";
  EXPECT_STREQ(out, "C:\\a\\b");
  // The same buffer is both folder and result, so the join must cope with its input and output
  // overlapping.
  ASSERT_EQ(LMSJoinPath(out, "f.bin", kLMSMakeFile, out), 0);
  EXPECT_TRUE(Exists("C:\\a\\b\\f.bin"));
  ASSERT_EQ(LMSJoinPath("C:\\a\\b", "f.bin", kLMSMakeFile, out), 0) << "an existing file is success";
  // The name exists but as a file. Success for an existing item holds only when it is of the kind
  // asked for.
  EXPECT_EQ(LMSJoinPath("C:\\a\\b", "f.bin", kLMSMakeFolder, out), int32_t(ERROR_DIRECTORY));
  // The second argument must be one plain name. Separators, dot names, a drive prefix or an empty
  // name could make the result point somewhere other than directly inside the folder.
  for (const char* bad : {"..", ".", "", "x\\y", "x/y", "c:"}) EXPECT_EQ(LMSJoinPath("C:\\a", bad, 0, out), kErrParam) << bad;
  const std::string base = "C:\\" + std::string(250, 'd');
  // base has 253 characters; a backslash and five more give 259, the longest path accepted. A
  // sixth gives 260 and is refused, as is the 260-character path copied below.
  EXPECT_EQ(LMSJoinPath(base.c_str(), "12345", 0, out), 0);
  EXPECT_EQ(strlen(out), 259u);
  EXPECT_EQ(LMSJoinPath(base.c_str(), "123456", 0, out), kLMSErrPathTooLong);
  EXPECT_EQ(LMSCopyPathChecked((base + "1234567").c_str(), 0, out), kLMSErrPathTooLong);
  // A link in place of a folder is no folder.
  ASSERT_EQ(mkdir(Posix("C:\\elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Posix("C:\\elsewhere").c_str(), Posix("C:\\a\\linked").c_str()), 0);
  EXPECT_EQ(LMSJoinPath("C:\\a", "linked", kLMSMakeFolder, out), int32_t(ERROR_DIRECTORY));
}

// Walks the whole tree, pushing every folder: the paths found.
std::set<std::string> Walk(const char* folder, int* steps = nullptr) {
  std::set<std::string> found;
  LMSDirIter iter;
  LMSDirIter_Init(&iter, folder);
  LMSDirEntry entry;
  LMSDirEntry_Init(&entry);
  int n = 0;
  // n counts the successful steps, including those that yield no entry. The cap turns a walk that
  // never ends into a failed check instead of a hang.
  while (LMSDirIter_Next(&iter, &entry) && ++n < 10000) {
    if (entry.found == 0) continue;
    char path[kLMSPathSize];
    EXPECT_EQ(LMSDirEntry_Path(&entry, 0, path), 0);
    found.insert(path);
    if (LMSDirEntry_IsFolder(&entry, 0)) {
      // The iterator goes down only into folders pushed here; without this call the walk would
      // list just the top level.
      EXPECT_EQ(LMSDirIter_PushSubfolder(&iter, &entry), 0);
    }
  }
  // Once the walk has run out, the entry holds nothing. A null result buffer is refused as a bad
  // parameter, and a good one gets kLMSErrNoEntry rather than a leftover path.
  EXPECT_EQ(LMSDirEntry_Path(&entry, 0, nullptr), kErrParam);
  char path[kLMSPathSize];
  EXPECT_EQ(LMSDirEntry_Path(&entry, 0, path), kLMSErrNoEntry);
  LMSDirIter_Dispose(&iter);
  if (steps) *steps = n;
  return found;
}

TEST_F(CacheFiles, TheWalkReachesEveryFolderButNeverThroughALink) {
  MakeFolders({"C:\\w", "C:\\w\\a", "C:\\w\\a\\deep", "C:\\w\\empty", "C:\\w\\locked", "C:\\outside"});
  Write("C:\\w\\top.bin", "1");
  Write("C:\\w\\a\\deep\\leaf.bin", "2");
  Write("C:\\w\\locked\\hidden.bin", "3");
  Write("C:\\outside\\secret.bin", "4");
  ASSERT_EQ(symlink(Posix("C:\\outside").c_str(), Posix("C:\\w\\a\\link").c_str()), 0);
  // Many folders: the pending stack takes more than one block.
  for (int i = 0; i < 45; ++i) {
    const std::string folder = "C:\\w\\a\\deep\\f" + std::to_string(i);
    ASSERT_EQ(LMSCreatePathItem(folder.c_str(), kLMSMakeFolder), 0);
    Write(folder + "\\x.bin", "x");
  }
  // Root can list a folder whatever its mode bits, so the locked folder hides its file only from
  // other users.
  const bool root = geteuid() == 0;
  if (!root) chmod(Posix("C:\\w\\locked").c_str(), 0);
  int steps = 0;
  const std::set<std::string> found = Walk("C:\\w", &steps);
  // Access is given back once the walk is over, so that the folder can be listed and removed
  // again.
  if (!root) chmod(Posix("C:\\w\\locked").c_str(), 0700);
  EXPECT_TRUE(found.count("C:\\w\\top.bin"));
  EXPECT_TRUE(found.count("C:\\w\\a\\deep\\leaf.bin"));
  EXPECT_TRUE(found.count("C:\\w\\empty"));
  EXPECT_TRUE(found.count("C:\\w\\a\\deep\\f44\\x.bin"));
  EXPECT_TRUE(found.count("C:\\w\\a\\link")) << "the link itself is an entry";
  EXPECT_FALSE(found.count("C:\\w\\a\\link\\secret.bin")) << "but it is not entered";
  if (!root) {
    EXPECT_FALSE(found.count("C:\\w\\locked\\hidden.bin"));
  }
  // Four folders, three files and the link make 8; the 45 numbered folders with a file each add
  // 90. That is 98 for root, and 97 where hidden.bin can't be seen. The starting folder is not an
  // entry.
  EXPECT_EQ(found.size(), root ? 98u : 97u) << ::testing::PrintToString(found);
  // A walk that kept retrying the locked folder would run on to the 10000 cap in Walk.
  EXPECT_LT(steps, 200) << "an unlistable folder ends its part of the walk";

  // A walk of a missing folder ends at once.
  EXPECT_TRUE(Walk("C:\\nothing").empty());
}

TEST_F(CacheFiles, TreesAreDeletedWithoutFollowingLinksAndBusyFilesStay) {
  // Both rounds use the same paths. The second can set up its link only because the first ends
  // with the whole tree gone.
  for (bool keepGoing : {false, true}) {
    SCOPED_TRACE(keepGoing ? "going on" : "stopping");
    MakeFolders({"C:\\t", "C:\\t\\a", "C:\\t\\b", "C:\\outside"});
    Write("C:\\outside\\secret.bin", "s");
    for (int i = 0; i < 10; ++i) {
      Write("C:\\t\\a\\f" + std::to_string(i), "x");
      Write("C:\\t\\b\\g" + std::to_string(i), "x");
    }
    ASSERT_EQ(symlink(Posix("C:\\outside").c_str(), Posix("C:\\t\\link").c_str()), 0);
    LMSFileRecord busy;
    ASSERT_EQ(LMSFileRecord_Init(&busy), 0);
    ASSERT_EQ(LMSFileRecord_Open(&busy, "C:\\t\\b\\g3", kLMSFileRead, false), 0);
    const int32_t err = keepGoing ? LMSDeleteFolderTreeKeepGoing("C:\\t", true) : LMSDeleteFolderTree("C:\\t", true);
    // Going on past a failure must not swallow it: both variants still report the busy file.
    EXPECT_EQ(err, int32_t(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(Exists("C:\\t\\b\\g3"));
    EXPECT_TRUE(Exists("C:\\outside\\secret.bin"));
    if (keepGoing) {
      const std::set<std::string> left = Walk("C:\\t");
      // Everything else has gone, including the busy file's nine siblings and the link. Folder b
      // stays because it is not empty. The stopping variant has no such check, as what it removed
      // first depends on the listing order.
      EXPECT_EQ(left, (std::set<std::string>{"C:\\t\\b", "C:\\t\\b\\g3"}));
    }
    LMSFileRecord_Dispose(&busy);
    EXPECT_EQ(LMSDeleteFolderTree("C:\\t", true), 0);
    EXPECT_FALSE(Exists("C:\\t"));
    EXPECT_TRUE(Exists("C:\\outside\\secret.bin"));
  }
}

std::string Key(const LMSCacheKey& key) {
  LMSCacheNames names;
  LMSCacheNamesFromKey(&key, true, &names);
  return std::string(names.first) + "\\" + names.second + "\\" + names.file;
}

TEST_F(CacheFiles, EveryURLHasOneFixedPlace) {
  char folder[kLMSPathSize];
  // Must come before the creating calls: with false, a missing folder is reported and not made.
  ASSERT_EQ(LMSCacheFolderPath(false, folder), kErrFileNotFound);
  ASSERT_EQ(LMSCacheFolderPath(true, folder), 0);
  ASSERT_EQ(LMSCacheFolderPath(true, folder), 0) << "twice";
  EXPECT_STREQ(folder, "C:\\Lumaro\\Cache\\Norwell Computer\\Lumaro\\downloads");
  char* copy = nullptr;
  ASSERT_EQ(LMSCacheFolderPathCopy(false, &copy), 0);
  EXPECT_STREQ(copy, folder);
  // The copy belongs to the caller.
  CStr_Free(copy);

  LMSCacheKey a, b;
  ASSERT_EQ(LMSCacheKeyFromURL("HTTP://Example.COM/movie.mov", 28, &a), 0);
  ASSERT_EQ(LMSCacheKeyFromURL("http://example.com/movie.mov", 28, &b), 0);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // A literal, so that a change to the key or the layout shows up here; files already cached would
  // no longer be found under their URLs. The level folders are the two halves of the first byte in
  // decimal: 0xbd gives 11 and 13.
  EXPECT_EQ(Key(a), "11\\13\\bda60eb8-1173cd3b-8942bd78-7dc12089.lmch");
  const std::string longURL = "http://h/" + std::string(400, 'Q');
  ASSERT_EQ(LMSCacheKeyFromURL(longURL.c_str(), uint32_t(longURL.size()), &a), 0);
  const std::string lower = "http://h/" + std::string(400, 'q');
  ASSERT_EQ(LMSCacheKeyFromURL(lower.c_str(), uint32_t(lower.size()), &b), 0);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "long URLs are lower-cased on the heap";

  LMSCacheKey k{};
  k.bytes[0] = 0xA7;
  LMSCacheNames names;
  LMSCacheNamesFromKey(&k, false, &names);
  // 0xA7 splits into 10 and 7, and the second is padded to "07". Passing false leaves off the
  // .lmch suffix.
  EXPECT_STREQ(names.first, "10");
  EXPECT_STREQ(names.second, "07");
  EXPECT_STREQ(names.file, "a7000000-00000000-00000000-00000000");

  char path[kLMSPathSize];
  ASSERT_EQ(LMSCacheFilePathForURL("http://example.com/movie.mov", 28, folder, true, path), 0);
  EXPECT_EQ(std::string(path), std::string(folder) + "\\11\\13\\bda60eb8-1173cd3b-8942bd78-7dc12089.lmch");
  EXPECT_TRUE(Exists(path)) << "made empty";

  // The reverse step accepts exactly the names the forward step makes.
  LMSCacheKey back;
  ASSERT_EQ(LMSCacheKeyFromName("bda60eb8-1173cd3b-8942bd78-7dc12089.lmch", true, &back), 0);
  ASSERT_EQ(LMSCacheKeyFromURL("http://example.com/movie.mov", 28, &a), 0);
  EXPECT_EQ(std::memcmp(&a, &back, sizeof a), 0);
  EXPECT_EQ(LMSCacheKeyFromName("bda60eb8-1173cd3b-8942bd78-7dc12089", false, &back), 0);
  // Near misses a lenient number parser would let through: a sign, 0x, a leading space, capitals,
  // short groups, a shifted dash. Accepting one would give a single key several file names.
  for (const char* bad : {"TOC.plist", "LM1-2-0000abcd-bda60eb8-1173cd3b-8942bd78-7dc12089", "1-2-3-4.txt",
                          "bda60eb8-1173cd3b-8942bd78-7dc12089", "bda60eb8-1173cd3b-8942bd78-7dc12089.txt",
                          "bda60eb8-1173cd3b-8942bd78-7dc12089.lmchx", "-1-2-3-4.lmch", "0x1-2-3-4.lmch",
                          "BDA60EB8-1173CD3B-8942BD78-7DC12089.lmch", "bda60eb81-173cd3b-8942bd78-7dc12089.lmch",
                          " da60eb8-1173cd3b-8942bd78-7dc12089.lmch", ""})
    EXPECT_EQ(LMSCacheKeyFromName(bad, true, &back), -5402) << bad;
  EXPECT_EQ(LMSCacheKeyFromName("TOC.plist", false, &back), -5402);
  char* text = nullptr;
  ASSERT_EQ(LMSCacheKeyString(&a, &text), 0);
  EXPECT_STREQ(text, "bda60eb8-1173cd3b-8942bd78-7dc12089");
  CStr_Free(text);

  // Temporary files: in "tmp", named apart even when made at once.
  char t1[kLMSPathSize], t2[kLMSPathSize];
  ASSERT_EQ(LMSCacheTempFilePathForURL("http://example.com/movie.mov", 28, folder, true, t1), 0);
  // Same URL, same moment: only the part of the name before the key can tell the two files apart.
  ASSERT_EQ(LMSCacheTempFilePathForURL("http://example.com/movie.mov", 28, folder, true, t2), 0);
  EXPECT_STRNE(t1, t2);
  const std::regex shape(R"(.*\\downloads\\tmp\\LM\d+-\d+-[0-9a-f]{8}-bda60eb8-1173cd3b-8942bd78-7dc12089)");
  EXPECT_TRUE(std::regex_match(t1, shape)) << t1;
  EXPECT_TRUE(Exists(t1));
  // Asked without the suffix, which temporary names lack, so the refusal rests on the LM prefix
  // and its numbers.
  EXPECT_EQ(LMSCacheKeyFromName(strrchr(t1, '\\') + 1, false, &back), -5402) << "not a cache file name";
}

}  // namespace
