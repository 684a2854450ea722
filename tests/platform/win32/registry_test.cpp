/*
 * Exercises the registry calls against hive files, one for each root key, kept as text in the
 * registry folder below the root. Most tests write through one handle and read back through the
 * same or a fresh one, so the data passes through the file on the way. Others replace the file by
 * hand or change it from a second process, to show that the file and not memory holds the truth.
 * Each test closes its keys, and closed, read-only and deleted keys are checked for the error each
 * of them gives.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/win32/win32_fixture.h"

namespace {

// The spaces, comma and dot in the path have to survive as parts of key names.
const char* const kKey = "Software\\Norwell Computer, Inc.\\Lumaro";

class RegistryTest : public Win32Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. On failure the caller gets whatever the call left in key, which starts out
  // null.
  HKEY Create(HKEY root, const char* path, REGSAM access = KEY_READ | KEY_WRITE) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), LONG(ERROR_SUCCESS));
    return key;
  }
  static LONG SetString(HKEY key, const char* name, const std::string& value) {
    // c_str() ends in a NUL and the size counts it, so "x" is stored as 2 bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD(value.size() + 1));
  }
  std::string HiveFile(const char* name) { return root_ + "/registry/" + name + ".hive"; }
};

TEST_F(RegistryTest, StringAndNumberRoundTripThroughTheFile) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kKey);
  ASSERT_EQ(SetString(key, "LMSysDir", "C:\\Lumaro\\"), LONG(ERROR_SUCCESS));
  // All four bytes differ, so a swapped byte order would change the number read back.
  DWORD number = 0x01020304;
  ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), LONG(ERROR_SUCCESS));
  // Awkward bytes survive the text form.
  const char odd[] = "a=b%c\n[d]\\e#\x01\xff";
  // sizeof counts the closing NUL too, so a zero byte is among those tested. The name carries "=",
  // "[" and "#" for the same reason as the data.
  ASSERT_EQ(RegSetValueExA(key, "we=ird [name]#", 0, REG_BINARY, reinterpret_cast<const BYTE*>(odd), sizeof odd),
            LONG(ERROR_SUCCESS));
  // Closing first means the checks below work from what was written, not from an open handle.
  ASSERT_EQ(RegCloseKey(key), LONG(ERROR_SUCCESS));

  // The hive and its folder are open to the owner only.
  EXPECT_EQ(Mode(HiveFile("HKLM")), mode_t(0600));
  EXPECT_EQ(Mode(root_ + "/registry"), mode_t(0700));

  // Names compare ignoring case; every open reads the file afresh.
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\norwell computer, inc.\\LUMARO", 0, KEY_READ, &again),
            LONG(ERROR_SUCCESS));
  char text[260];
  // size goes in as the room in the buffer and comes back as the bytes stored, so it is set again
  // before each query.
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(again, "lmsysdir", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_SUCCESS));
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(size, DWORD(strlen("C:\\Lumaro\\") + 1));  // with its NUL
  EXPECT_STREQ(text, "C:\\Lumaro\\");

  DWORD read = 0;
  size = sizeof read;
  ASSERT_EQ(RegQueryValueExA(again, "COUNT", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size),
            LONG(ERROR_SUCCESS));
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(read, number);

  char bytes[64];
  size = sizeof bytes;
  ASSERT_EQ(RegQueryValueExA(again, "WE=IRD [NAME]#", nullptr, &type, reinterpret_cast<BYTE*>(bytes), &size),
            LONG(ERROR_SUCCESS));
  // The size must match before memcmp may look at that many bytes.
  ASSERT_EQ(size, DWORD(sizeof odd));
  EXPECT_EQ(memcmp(bytes, odd, sizeof odd), 0);
  RegCloseKey(again);
}

TEST_F(RegistryTest, QuerySizesAndMissingValues) {
  HKEY key = Create(HKEY_CLASSES_ROOT, ".mov");
  ASSERT_EQ(SetString(key, "Content Type", "video/quicktime"), LONG(ERROR_SUCCESS));
  // A string set without its NUL still reads back terminated.
  ASSERT_EQ(RegSetValueExA(key, "NoNul", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), LONG(ERROR_SUCCESS));

  DWORD size = 0;
  // Without a buffer the call succeeds and reports the size only: 15 characters of
  // "video/quicktime" plus the NUL make 16.
  EXPECT_EQ(RegQueryValueExA(key, "Content Type", nullptr, nullptr, nullptr, &size), LONG(ERROR_SUCCESS));
  EXPECT_EQ(size, DWORD(16));

  char small[8] = "keep";
  size = sizeof small;
  // Unlike the query without a buffer, one that is too small is an error, yet it reports the same
  // 16 bytes so that the caller can retry.
  EXPECT_EQ(RegQueryValueExA(key, "Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
            LONG(ERROR_MORE_DATA));
  EXPECT_EQ(size, DWORD(16));

  char exact[16];
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key, "Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
            LONG(ERROR_SUCCESS));
  EXPECT_STREQ(exact, "video/quicktime");

  char nonul[8];
  size = sizeof nonul;
  EXPECT_EQ(RegQueryValueExA(key, "NoNul", nullptr, nullptr, reinterpret_cast<BYTE*>(nonul), &size),
            LONG(ERROR_SUCCESS));
  // Three bytes were set and four come back, because the terminator is added.
  EXPECT_EQ(size, DWORD(4));
  EXPECT_STREQ(nonul, "abc");

  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
            LONG(ERROR_FILE_NOT_FOUND));
  // A buffer without a size gives the call no limit to write within, so it is refused.
  EXPECT_EQ(RegQueryValueExA(key, "Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), nullptr),
            LONG(ERROR_INVALID_PARAMETER));
  RegCloseKey(key);

  // The non-zero start value shows that a failed open sets the handle to null.
  HKEY none = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".nothing", 0, KEY_READ, &none), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(none, nullptr);
  // A leading backslash is a malformed path, which is a different error from a key that does not
  // exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "\\.mov", 0, KEY_READ, &none), LONG(ERROR_BAD_PATHNAME));
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), LONG(ERROR_INVALID_HANDLE));
  // A closed handle stays refused, even once another key is open.
  EXPECT_EQ(RegCloseKey(key), LONG(ERROR_INVALID_HANDLE));
  // A new key is opened on purpose: if handle values were handed out again, the stale one would
  // now reach .mp3.
  HKEY other = Create(HKEY_CLASSES_ROOT, ".mp3");
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key, "Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
            LONG(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SetString(key, "Content Type", "x"), LONG(ERROR_INVALID_HANDLE));
  RegCloseKey(other);
  // Hives are separate.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ".mov", 0, KEY_READ, &none), LONG(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreKept) {
  // Opening does not create keys, so the key is made and closed before it is opened with fewer
  // rights.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, kKey));
  HKEY readOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &readOnly), LONG(ERROR_SUCCESS));
  EXPECT_EQ(SetString(readOnly, "x", "y"), LONG(ERROR_ACCESS_DENIED));
  DWORD size = 0;
  // Not found, rather than access denied, shows two things: this handle may read, and the refused
  // write stored nothing.
  EXPECT_EQ(RegQueryValueExA(readOnly, "x", nullptr, nullptr, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
  RegCloseKey(readOnly);
}

TEST_F(RegistryTest, DeleteAndEnumerateKeys) {
  // Creating a deep path also creates every level above it, which is how Lists comes to exist.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Maker\\Lists\\Favorite Movies\\Deep"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Maker\\Lists\\Recent Movies"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Maker\\Lists\\alpha"));

  HKEY lists = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Maker\\Lists", 0, KEY_ALL_ACCESS, &lists),
            LONG(ERROR_SUCCESS));
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The call overwrites size with the length of the name, so the full room is given again in
    // each round.
    DWORD size = sizeof name;
    LONG r = RegEnumKeyExA(lists, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, LONG(ERROR_SUCCESS));
    EXPECT_EQ(size, DWORD(strlen(name)));
    names.push_back(name);
  }
  // The order ignores case. By byte values "alpha" would come after both names that start with a
  // capital.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Favorite Movies", "Recent Movies"}));
  char tiny[4];
  DWORD tinySize = sizeof tiny;
  // Index 1 is "Favorite Movies", which cannot fit in 4 bytes.
  EXPECT_EQ(RegEnumKeyExA(lists, 1, tiny, &tinySize, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_MORE_DATA));

  // A key with sub-keys stays; leaf first, then the key.
  EXPECT_EQ(RegDeleteKeyA(lists, "Favorite Movies"), LONG(ERROR_ACCESS_DENIED));
  // The sub-key may be given as a path of several levels, and its case does not matter.
  EXPECT_EQ(RegDeleteKeyA(lists, "favorite movies\\DEEP"), LONG(ERROR_SUCCESS));
  EXPECT_EQ(RegDeleteKeyA(lists, "Favorite Movies"), LONG(ERROR_SUCCESS));
  EXPECT_EQ(RegDeleteKeyA(lists, "Favorite Movies"), LONG(ERROR_FILE_NOT_FOUND));

  // A handle to a key deleted meanwhile reports it.
  HKEY recent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(lists, "Recent Movies", 0, KEY_ALL_ACCESS, &recent), LONG(ERROR_SUCCESS));
  ASSERT_EQ(RegDeleteKeyA(lists, "Recent Movies"), LONG(ERROR_SUCCESS));
  // The handle itself is still valid, so the error names the deleted key and not the handle. It
  // still has to be closed.
  EXPECT_EQ(SetString(recent, "Title", "1,rtsp://h/x"), LONG(ERROR_KEY_DELETED));
  RegCloseKey(recent);

  DWORD disposition = 0;
  HKEY created = nullptr;
  // "ALPHA" meets the existing "alpha", so the key is opened and no second one appears beside it.
  ASSERT_EQ(RegCreateKeyExA(lists, "ALPHA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, &disposition),
            LONG(ERROR_SUCCESS));
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  ASSERT_EQ(SetString(created, "v", "1"), LONG(ERROR_SUCCESS));
  // Value names ignore case too: "V" removes "v", and the repeat finds nothing left.
  EXPECT_EQ(RegDeleteValueA(created, "V"), LONG(ERROR_SUCCESS));
  EXPECT_EQ(RegDeleteValueA(created, "V"), LONG(ERROR_FILE_NOT_FOUND));
  RegCloseKey(created);
  RegCloseKey(lists);
}

TEST_F(RegistryTest, OtherWritersAreSeenAndWritesAreAtomic) {
  HKEY key = Create(HKEY_CURRENT_USER, kKey);
  ASSERT_EQ(SetString(key, "Before", "1"), LONG(ERROR_SUCCESS));
  // Another process changes the hive while this one holds the key open.
  pid_t child = fork();
  if (child == 0) {
    HKEY k = nullptr;
    bool ok = RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_WRITE, &k) == ERROR_SUCCESS &&
              SetString(k, "FromChild", "yes") == ERROR_SUCCESS;
    // _exit skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be flushed twice. The result travels back as the exit status.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting ensures that the child's write is complete before the parent reads.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  char text[16];
  DWORD size = sizeof text;
  // This handle was opened before the child wrote, so finding the value means that the query
  // consulted the file.
  ASSERT_EQ(RegQueryValueExA(key, "FromChild", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_SUCCESS));
  EXPECT_STREQ(text, "yes");
  size = sizeof text;
  // The child's write kept what was already in the hive and did not replace it with its own value
  // alone.
  EXPECT_EQ(RegQueryValueExA(key, "Before", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_SUCCESS));
  // Written by rename: no temporary file is left behind.
  EXPECT_NE(access((root_ + "/registry/HKCU.tmp").c_str(), F_OK), 0);
  RegCloseKey(key);
}

TEST_F(RegistryTest, MalformedHivesAreReadWithoutHarm) {
  // No registry call has run yet in this test, so the folder is made by hand.
  MakeDir(root_ + "/registry");
  // A sound line is "[key]" or "name=type:data" with %XX for awkward bytes. The bad ones have a
  // cut or non-hex escape, no type, a negative type or one beyond 32 bits. Values below a broken
  // section header must not fall to the section before it, which is why "Lost" is later looked up
  // in Good. Good appears twice, and its second part has to add to the first.
  std::string hostile =
      "garbage line\n"
      "Orphan=1:before any key%00\n"
      "[Software\\Good]\n"
      "Name=1:value%00\n"
      "Bad=1:broken%4\n"
      "Bad2=1:broken%zz\n"
      "NoType=:x\n"
      "Huge=99999999999:x\n"
      "Neg=-1:x\n"
      "[Software\\\\Empty\\Part]\n"
      "Lost=1:under a bad section%00\n"
      "[Unclosed\n"
      "Lost2=1:x%00\n"
      "[%ZZ]\n"
      "[\r\n"
      "]\n"
      "=1:default%00\r\n"
      "[Software\\Good]\n"
      "Second=4:%01%00%00%00";
  std::string deep = "[";
  // Together with the last part this makes a single key name of 2001 levels, to try the reader on
  // extreme depth.
  for (int i = 0; i < 2000; ++i) deep += "k\\";
  deep += "k]\nV=1:x%00\n";
  // The length is given because the zero bytes would otherwise end the string. The added newline
  // closes the "Second" line, which has none.
  WriteText(root_ + "/registry/HKLM.hive", hostile + "\n" + deep + std::string("\0\0\xff", 3));

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Good", 0, KEY_ALL_ACCESS, &key), LONG(ERROR_SUCCESS));
  char text[32];
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_SUCCESS));
  EXPECT_STREQ(text, "value");
  DWORD number = 0;
  size = sizeof number;
  ASSERT_EQ(RegQueryValueExA(key, "Second", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
            LONG(ERROR_SUCCESS));
  // The bytes 01 00 00 00 are read with the lowest first, which gives 1.
  EXPECT_EQ(number, 1u);
  // Each damaged value is dropped as a whole, so it is reported as missing and not as cut short or
  // empty.
  for (const char* missing : {"Bad", "Bad2", "NoType", "Huge", "Neg", "Lost", "Orphan"}) {
    size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(key, missing, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              LONG(ERROR_FILE_NOT_FOUND))
        << missing;
  }
  // Writing through the damaged hive gives a clean one that reads back.
  ASSERT_EQ(SetString(key, "After", "ok"), LONG(ERROR_SUCCESS));
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\good", 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(key, "After", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_SUCCESS));
  size = sizeof text;
  // A value that was sound in the damaged file has to survive the rewrite along with the new one.
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_SUCCESS));
  RegCloseKey(key);
}

TEST_F(RegistryTest, ClassesRootStartsWithTheMediaContentTypes) {
  // The bracketed answers cannot be mistaken for a content type and tell a missing key from a key
  // without the value.
  const auto contentType = [](const char* extension) -> std::string {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, extension, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char text[256] = {};
    // One byte is held back from the zeroed buffer, so text is terminated whatever the call
    // stores.
    DWORD size = sizeof text - 1;
    const LONG err = RegQueryValueExA(key, "Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return err == ERROR_SUCCESS ? std::string(text) : "<no value>";
  };
  EXPECT_EQ(contentType(".mov"), "video/quicktime");
  EXPECT_EQ(contentType(".MP3"), "audio/mpeg");
  EXPECT_EQ(contentType(".sdp"), "application/sdp");
  EXPECT_EQ(contentType(".txt"), "<no key>");
  // The answers above came from a built-in table, since no hive file exists yet.
  EXPECT_EQ(access(HiveFile("HKCR").c_str(), F_OK), -1) << "reading writes nothing";

  // The first change keeps the table; from then on the file alone counts.
  HKEY mov = Create(HKEY_CLASSES_ROOT, ".mov");
  ASSERT_EQ(SetString(mov, "Content Type", "video/x-test"), LONG(ERROR_SUCCESS));
  RegCloseKey(mov);
  EXPECT_EQ(contentType(".mov"), "video/x-test");
  // .wav was not touched, so the first write must have stored the whole table and not only the
  // changed entry.
  EXPECT_EQ(contentType(".wav"), "audio/x-wav");
  HKEY wav = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".wav", 0, KEY_ALL_ACCESS, &wav), LONG(ERROR_SUCCESS));
  ASSERT_EQ(RegDeleteValueA(wav, "Content Type"), LONG(ERROR_SUCCESS));
  RegCloseKey(wav);
  ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ".wav"), LONG(ERROR_SUCCESS));
  // If the table were still consulted once a file exists, .wav would come back here.
  EXPECT_EQ(contentType(".wav"), "<no key>") << "a deleted key stays deleted";
}

TEST_F(RegistryTest, ValuesAreEnumeratedInTheOrderTheyWereSet) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\List");
  ASSERT_EQ(SetString(key, "b", "second"), LONG(ERROR_SUCCESS));
  ASSERT_EQ(SetString(key, "a", "first"), LONG(ERROR_SUCCESS));
  // "B" meets the existing "b": the data is replaced, while the place in the order and the first
  // spelling stay.
  ASSERT_EQ(SetString(key, "B", "replaced"), LONG(ERROR_SUCCESS));
  std::vector<std::pair<std::string, std::string>> seen;
  for (DWORD i = 0;; ++i) {
    char name[8];
    // Both sizes are reset in each round, because the call overwrites them with the lengths it
    // returned.
    DWORD nameSize = sizeof name, type = 0;
    BYTE data[16];
    DWORD dataSize = sizeof data;
    const LONG err = RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize);
    if (err == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(err, LONG(ERROR_SUCCESS));
    EXPECT_EQ(nameSize, DWORD(strlen(name)));
    EXPECT_EQ(type, DWORD(REG_SZ));
    // The data is read up to its NUL, which SetString stored with it. The longest value,
    // "replaced", takes 9 of the 16 bytes.
    seen.emplace_back(name, std::string(reinterpret_cast<char*>(data)));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"b", "replaced"}, {"a", "first"}}));
  // One byte has room for the NUL only, so even the one-letter name "b" does not fit.
  char small[1];
  DWORD smallSize = sizeof small;
  EXPECT_EQ(RegEnumValueA(key, 0, small, &smallSize, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_MORE_DATA));
  char name[8];
  DWORD nameSize = sizeof name;
  BYTE tiny[2];
  DWORD tinySize = sizeof tiny;
  // Here the name fits and the data does not. The size reported back is the 9 bytes that
  // "replaced" needs with its NUL.
  EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, nullptr, tiny, &tinySize), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(tinySize, DWORD(sizeof "replaced"));
  RegCloseKey(key);
}

}  // namespace
