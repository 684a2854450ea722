// Channel-guide items: the location, picture and program records laid out
// byte for byte, readers that refuse short records and bounded texts, and
// the guide lock across processes.
#include "inet/channel_guide_items.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "core/memory.h"
#include "tests/support/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

Handle HandleOf(const std::string& bytes) { return HostHandleFromBytes(bytes.data(), bytes.size()); }

std::string TextOf(Handle h) { return h ? std::string(*h, HostHandleSize(h)) : std::string(); }

// Does no bounds check: b must hold at least offset + 4 bytes, so check a record's size before
// reading from it.
uint32_t WordAt(const Bytes& b, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// Each test starts with an empty item of its own. Some tests dispose the container and make
// another in its place, so TearDown disposes whichever one item_ holds by then.
class ChannelGuideItems : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CGNewItem(&item_), 0); }
  void TearDown() override {
    HostDisposeAtomContainer(item_.container);
    for (Handle h : handles_) LMSDisposeHandle(h);
  }
  // Registers a handle to be disposed in TearDown. The setters under test leave the handle with
  // the caller, so a handle passed to them inline would otherwise have no owner.
  Handle Keep(Handle h) {
    handles_.push_back(h);
    return h;
  }
  // The data of the index-th atom of the type under parent; empty when none.
  Bytes Data(FourCC type, HostAtom parent = kHostAtomRoot, uint16_t index = 1) {
    // Indexes count from 1. A missing atom and an atom without data both come back as empty bytes;
    // use Count where the difference matters.
    const HostAtom atom = HostAtomFindChildByIndex(item_.container, parent, type, index, nullptr);
    if (atom == 0) return {};
    int32_t size = 0;
    Ptr p = nullptr;
    EXPECT_EQ(HostAtomGetDataPointer(item_.container, atom, &size, &p), 0);
    return Bytes(p, p + size);
  }
  int32_t Count(FourCC type, HostAtom parent = kHostAtomRoot) {
    return HostAtomCountChildrenOfType(item_.container, parent, type);
  }
  // Puts raw bytes under the root without going through the item setters, so tests can create
  // records that those would not write, such as ones shorter than their header.
  void Insert(FourCC type, const std::string& data) {
    HostAtom atom = 0;
    ASSERT_EQ(HostAtomInsertChild(item_.container, kHostAtomRoot, type, 0, 0, int32_t(data.size()), data.data(),
                                  &atom),
              0);
  }

  lmstest::HostEnvironment env_;
  CGItemRef item_{};
  std::vector<Handle> handles_;
};

TEST_F(ChannelGuideItems, LocationRecordKeepsItsHeaderAcrossChanges) {
  // A new record: 64 cleared header bytes, the kind at 60, the data after.
  ASSERT_EQ(CGSetLocation(&item_, kCGLocationKindURL, Keep(HandleOf("rtsp://h/a"))), 0);
  Bytes b = Data(kCGLocationAtom);
  ASSERT_EQ(b.size(), 64u + 10);
  EXPECT_EQ(WordAt(b, 60), kCGLocationKindURL);
  EXPECT_EQ(std::string(b.begin() + 64, b.end()), "rtsp://h/a");
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 60), Bytes(60, 0));

  // The source kind written once stays when the location changes.
  const FourCC source = kCGSourceKindBookmark;
  ASSERT_EQ(CGSetLocationField(&item_, &source, kCGLocationFieldSource), 0);
  ASSERT_EQ(CGSetLocation(&item_, kCGLocationKindAlias, Keep(HandleOf("xy"))), 0);
  b = Data(kCGLocationAtom);
  // The record shrinks with its data, from 74 bytes to 64 + 2, while the source kind at 0
  // survives.
  ASSERT_EQ(b.size(), 66u);
  EXPECT_EQ(WordAt(b, 0), kCGSourceKindBookmark);
  EXPECT_EQ(WordAt(b, 60), kCGLocationKindAlias);
  EXPECT_EQ(std::string(b.begin() + 64, b.end()), "xy");
  EXPECT_EQ(Count(kCGLocationAtom), 1);

  // Without a handle only the kind changes.
  ASSERT_EQ(CGSetLocation(&item_, kCGLocationKindURL, nullptr), 0);
  b = Data(kCGLocationAtom);
  EXPECT_EQ(std::string(b.begin() + 64, b.end()), "xy");
  EXPECT_EQ(WordAt(b, 60), kCGLocationKindURL);
  int32_t unknownField = 0;
  EXPECT_EQ(CGSetLocationField(&item_, &unknownField, 9), kErrParam);

  // A made record without data is 66 cleared bytes with its kind.
  CGItemRef other{};
  // A second item is needed because item_ already has a location record, and this case is about
  // creating one.
  ASSERT_EQ(CGNewItem(&other), 0);
  ASSERT_EQ(CGSetLocation(&other, kCGLocationKindURL, nullptr), 0);
  const HostAtom atom = HostAtomFindChildByIndex(other.container, kHostAtomRoot, kCGLocationAtom, 1, nullptr);
  int32_t size = 0;
  Ptr p = nullptr;
  ASSERT_EQ(HostAtomGetDataPointer(other.container, atom, &size, &p), 0);
  // A record made without a handle is two bytes longer than its 64-byte header, whereas one made
  // with a handle ends right after the data.
  EXPECT_EQ(size, kCGLocationNewSize);
  HostDisposeAtomContainer(other.container);
}

TEST_F(ChannelGuideItems, LocationIsReadFromTheFirstWholeRecord) {
  std::string header(64, '\0');
  const FourCC url = kCGLocationKindURL;
  // Every whole record in the rows shares this header, cleared except for the URL kind at 60.
  std::memcpy(header.data() + 60, &url, 4);
  struct Row {
    const char* name;
    std::vector<std::pair<FourCC, std::string>> atoms;
    LMSErr result;
    std::string location;
  };
  // The limit is the 64-byte header: records of 10 or 63 bytes are passed over as if absent, while
  // one of exactly 64 counts and gives an empty location. The newer atom type wins over the older
  // one whatever order they were inserted in.
  const Row rows[] = {
      {"no record", {}, kErrAtomNotFound, ""},
      {"the older record only", {{kCGOldLocationAtom, header + "http://old/"}}, 0, "http://old/"},
      {"the newer record first", {{kCGOldLocationAtom, header + "http://old/"}, {kCGLocationAtom, header + "n"}}, 0,
       "n"},
      {"a record shorter than its header counts as absent",
       {{kCGLocationAtom, std::string(10, 'x')}, {kCGOldLocationAtom, header + "http://old/"}}, 0, "http://old/"},
      {"only a short record", {{kCGLocationAtom, std::string(63, 'x')}}, kErrAtomNotFound, ""},
      {"a header without data", {{kCGLocationAtom, header}}, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HostDisposeAtomContainer(item_.container);
    ASSERT_EQ(CGNewItem(&item_), 0);
    for (const auto& [type, data] : r.atoms) Insert(type, data);
    // Both outputs start with values that are neither null nor zero, so the failing rows prove
    // that the reader clears them. The fake handle is never dereferenced here.
    Handle location = reinterpret_cast<Handle>(1);
    FourCC kind = 1;
    EXPECT_EQ(CGGetLocation(&item_, &location, &kind), r.result);
    if (r.result == 0) {
      EXPECT_EQ(kind, kCGLocationKindURL);
      EXPECT_EQ(TextOf(location), r.location);
      // The reader hands out a handle that the caller has to dispose.
      LMSDisposeHandle(location);
    } else {
      EXPECT_EQ(location, nullptr);
      EXPECT_EQ(kind, 0u);
    }
  }
}

// Adding a program yields a reference whose parent is the new program atom, and program locations
// are then counted within that program. All the writes go to the second program, so the first must
// still have none at the end.
TEST_F(ChannelGuideItems, ProgramsAndTheirLocations) {
  CGItemRef first{}, second{};
  uint16_t index = 0;
  ASSERT_EQ(CGAddProgram(&item_, &first, &index), 0);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(CGAddProgram(&item_, &second, &index), 0);
  EXPECT_EQ(index, 2);
  ASSERT_EQ(CGAddProgramLocation(&second, &index), 0);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(CGAddProgramLocation(&second, &index), 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(Data(kCGProgramLocationAtom, second.parent, 1), Bytes(kCGProgramLocationNewSize, 0));

  // The two values share no byte, so swapped or overlapping fields would show up in the
  // comparisons below.
  const uint64_t a = 0x1122334455667788, b = 0x99aabbccddeeff00;
  const uint32_t word = 0xfeedf00d;
  ASSERT_EQ(CGSetProgramField(&second, &a, kCGProgramFieldFirst), 0);
  ASSERT_EQ(CGSetProgramField(&second, &b, kCGProgramFieldSecond), 0);
  ASSERT_EQ(CGSetProgramField(&second, &word, kCGProgramFieldWord), 0);
  ASSERT_EQ(CGSetProgramLocation(&second, 1, kCGLocationKindURL, Keep(HandleOf("http://p/1"))), 0);
  ASSERT_EQ(CGSetProgramLocation(&second, 2, kCGLocationKindAlias, Keep(HandleOf("zz"))), 0);
  // Setting a location does not create one: the program has two, so index 3 is not found.
  EXPECT_EQ(CGSetProgramLocation(&second, 3, kCGLocationKindURL, nullptr), kErrAtomNotFound);
  EXPECT_EQ(CGSetProgramField(&second, &word, 4), kErrParam);

  Bytes one = Data(kCGProgramLocationAtom, second.parent, 1);
  ASSERT_EQ(one.size(), 24u + 10);
  uint64_t got = 0;
  std::memcpy(&got, one.data(), 8);
  EXPECT_EQ(got, a);
  std::memcpy(&got, one.data() + 8, 8);
  EXPECT_EQ(got, b);
  EXPECT_EQ(WordAt(one, 16), word);
  EXPECT_EQ(WordAt(one, 20), kCGLocationKindURL);
  EXPECT_EQ(std::string(one.begin() + 24, one.end()), "http://p/1");
  Bytes two = Data(kCGProgramLocationAtom, second.parent, 2);
  EXPECT_EQ(WordAt(two, 20), kCGLocationKindAlias);
  EXPECT_EQ(std::string(two.begin() + 24, two.end()), "zz");
  EXPECT_EQ(Count(kCGProgramLocationAtom, first.parent), 0);
  EXPECT_EQ(Count(kCGProgramAtom), 2);
}

// The three fields fill the header without gaps: 8 bytes of head, 262 of body from 8 on, and the
// 4-byte kind at 270, which makes 274.
TEST_F(ChannelGuideItems, PictureHeaderFields) {
  const FourCC kind = kCGPictureKindPicture;
  ASSERT_EQ(CGSetPictureField(&item_, kCGIconAtom, &kind, kCGPictureFieldKind), 0);
  Bytes icon = Data(kCGIconAtom);
  ASSERT_EQ(icon.size(), size_t(kCGPictureNewSize));
  EXPECT_EQ(WordAt(icon, 270), kCGPictureKindPicture);

  // The setter takes no length, so the caller's buffer must be as long as the field: 8 bytes here
  // and 262 for the body.
  const std::string head = "HEAD8byt";
  const std::string body(262, 'b');
  ASSERT_EQ(CGSetPictureField(&item_, kCGPNGAtom, head.data(), kCGPictureFieldHead), 0);
  ASSERT_EQ(CGSetPictureField(&item_, kCGPNGAtom, body.data(), kCGPictureFieldBody), 0);
  Bytes png = Data(kCGPNGAtom);
  ASSERT_EQ(png.size(), size_t(kCGPictureNewSize));
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), head);
  EXPECT_EQ(std::string(png.begin() + 8, png.begin() + 270), body);
  // No kind was written to this picture, so its field is still zero; writing the body did not run
  // over into it.
  EXPECT_EQ(WordAt(png, 270), 0u);

  // Only picture atoms are accepted, so the title's type is refused even though the field and its
  // value are valid.
  EXPECT_EQ(CGSetPictureField(&item_, kCGTitleAtom, &kind, kCGPictureFieldKind), kErrParam);
  EXPECT_EQ(CGSetPictureField(&item_, kCGIconAtom, &kind, 9), kErrParam);
  EXPECT_EQ(CGSetPictureField(&item_, kCGIconAtom, nullptr, kCGPictureFieldKind), kErrParam);

  // A picture atom that came shorter than its header grows for the field.
  HostDisposeAtomContainer(item_.container);
  ASSERT_EQ(CGNewItem(&item_), 0);
  Insert(kCGIconAtom, "short");
  ASSERT_EQ(CGSetPictureField(&item_, kCGIconAtom, &kind, kCGPictureFieldKind), 0);
  icon = Data(kCGIconAtom);
  ASSERT_EQ(icon.size(), 274u);
  // The five old bytes stay in front when the atom grows to 274.
  EXPECT_EQ(std::string(icon.begin(), icon.begin() + 5), "short");
  EXPECT_EQ(WordAt(icon, 270), kCGPictureKindPicture);
}

TEST_F(ChannelGuideItems, TextsAndTails) {
  ASSERT_EQ(CGSetTitle(&item_, "News"), 0);
  ASSERT_EQ(CGSetCategory(&item_, "Recent"), 0);
  ASSERT_EQ(CGSetTitleConfig(&item_, Keep(HandleOf(std::string("\x01\x00\x02", 3)))), 0);
  // A null handle leaves the stored configuration alone, as the unchanged bytes 1, 0, 2 show
  // below.
  ASSERT_EQ(CGSetTitleConfig(&item_, nullptr), 0);
  ASSERT_EQ(CGSetPosition(&item_, -1), 0);
  EXPECT_EQ(Data(kCGTitleAtom), Bytes({'N', 'e', 'w', 's'}));
  EXPECT_EQ(Data(kCGTitleConfigAtom), Bytes({1, 0, 2}));
  EXPECT_EQ(WordAt(Data(kCGPositionAtom), 0), 0xffffffffu);
  ASSERT_EQ(CGSetTitle(&item_, ""), 0);
  EXPECT_TRUE(Data(kCGTitleAtom).empty());
  // Setting an empty title empties the atom but keeps it. The count is needed because Data gives
  // the same answer for a missing atom.
  EXPECT_EQ(Count(kCGTitleAtom), 1);

  char buffer[512];
  struct Row {
    const char* name;
    std::string title;
    std::string expected;
  };
  const Row rows[] = {
      {"fits", "Morning news", "Morning news"},
      {"cut to the buffer", std::string(600, 't'), std::string(511, 't')},
      {"a NUL inside ends the text", std::string("ab\0cd", 5), "ab"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CGItemRef* item = &item_;
    CGAtomRef atom{};
    ASSERT_EQ(CGEnsureAtom(item, 1, kCGTitleAtom, 0, &atom), 0);
    // Written as raw atom data because CGSetTitle takes no length and so could not store the text
    // with a NUL inside. Keeping 0 bytes replaces the title of the row before.
    ASSERT_EQ(CGSetAtomTail(&atom, r.title.data(), int32_t(r.title.size()), 0), 0);
    // The filler shows that the reader writes the terminator itself: of 600 characters, 511 fit in
    // the 512 bytes along with the NUL.
    std::memset(buffer, 'X', sizeof buffer);
    ASSERT_EQ(CGGetTitle(item, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), r.expected);
  }
  CGItemRef empty{};
  ASSERT_EQ(CGNewItem(&empty), 0);
  std::memset(buffer, 'X', sizeof buffer);
  // An item without a title is no error, unlike one without a location: the call succeeds with an
  // empty text.
  EXPECT_EQ(CGGetTitle(&empty, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(CGGetTitle(&empty, nullptr, 10), kErrParam);
  HostDisposeAtomContainer(empty.container);

  // A tail keeps the bytes asked for, zero-filled where there were fewer.
  CGAtomRef atom{};
  ASSERT_EQ(CGEnsureAtom(&item_, 1, FCC("test"), 3, &atom), 0);
  ASSERT_EQ(CGSetAtomTail(&atom, "tail", 4, 6), 0);
  EXPECT_EQ(Data(FCC("test")), Bytes({0, 0, 0, 0, 0, 0, 't', 'a', 'i', 'l'}));
  // Keeping 2 of the 10 bytes cuts off the rest, old tail included, before the new byte is added:
  // 2 + 1 = 3.
  ASSERT_EQ(CGSetAtomTail(&atom, "x", 1, 2), 0);
  EXPECT_EQ(Data(FCC("test")), Bytes({0, 0, 'x'}));
  EXPECT_EQ(CGSetAtomTail(&atom, nullptr, 1, 0), kErrParam);
  // With no atom of this type yet, index 1 would be the next one; 3 would leave a gap and is
  // refused.
  EXPECT_EQ(CGEnsureAtom(&item_, 3, FCC("none"), 0, &atom), kErrAtomBadIndex);
}

TEST_F(ChannelGuideItems, ForeignOrFreedHandlesAreRefused) {
  Handle gone = HandleOf("rtsp://h/a");
  HostFreeHandle(gone);
  EXPECT_EQ(CGSetLocation(&item_, kCGLocationKindURL, gone), kErrNilHandle);
  EXPECT_EQ(CGSetTitleConfig(&item_, gone), kErrNilHandle);
  char bytes[] = "abc";
  // This has the shape of a handle, a pointer to a pointer to bytes, but the host never gave it
  // out. It must be refused just like the freed one.
  char* master = bytes;
  EXPECT_EQ(CGSetLocation(&item_, kCGLocationKindURL, &master), kErrNilHandle);
}

// ---- the guide lock across processes ----------------------------------------------

std::string MarkerPath(const std::string& root, const char* name) { return root + "/" + name; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Polls up to 1000 times, 10 ms apart, so it gives up after about ten seconds. The last look
// decides the result.
bool WaitFor(const std::string& path) {
  for (int i = 0; i < 1000 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Exists(path);
}

// Run in a child process: takes the lock, leaves a marker, then either
// lets go at once or holds the lock until killed.
TEST(ChannelGuideLockChild, Run) {
  const char* root = getenv("LMS_CG_ROOT");
  const char* mode = getenv("LMS_CG_MODE");
  // In an ordinary run the variables are unset and the test skips itself; StartChild sets them for
  // the process it starts.
  if (root == nullptr || mode == nullptr) GTEST_SKIP() << "helper of the lock tests";
  LMSWin_SetRoot(root);
  HANDLE lock = CGLockGuide(kCGGuideMutexName);
  ASSERT_NE(lock, nullptr);
  // The marker is written only once the lock is held, and the temporary stream closes at the end
  // of the statement. A parent that sees the file therefore knows that the child got the lock.
  std::ofstream(MarkerPath(root, "locked")) << "1";
  if (std::string(mode) == "hold")
    for (;;) pause();
  CGUnlockGuide(lock);
}

// The variables are set after the fork, so the parent's own environment stays unchanged. If the
// exec fails, the child leaves at once with 127, which ExitedCleanly reports as a failure;
// otherwise the copy would go on running the parent's tests.
pid_t StartChild(const std::string& root, const char* mode) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LMS_CG_ROOT", root.c_str(), 1);
    setenv("LMS_CG_MODE", mode, 1);
    execl("/proc/self/exe", "channel_guide_lock_child", "--gtest_filter=ChannelGuideLockChild.Run", nullptr);
    _exit(127);
  }
  return pid;
}

bool ExitedCleanly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ChannelGuideLock, ASecondProcessWaitsUntilTheFirstLetsGo) {
  lmstest::StandInRoot root(false);
  HANDLE lock = CGLockGuide(kCGGuideMutexName);
  ASSERT_NE(lock, nullptr);
  HANDLE again = CGLockGuide(kCGGuideMutexName);  // the holder may take it again
  ASSERT_NE(again, nullptr);
  // This releases only the second take. The child must still be kept out during the pause below,
  // which shows that the first one counts.
  CGUnlockGuide(again);
  const pid_t child = StartChild(root.path(), "once");
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(MarkerPath(root.path(), "locked"))) << "the child got the lock while it was held";
  CGUnlockGuide(lock);
  // Waiting for the child's exit comes before the marker check, so the file can't still be on its
  // way.
  EXPECT_TRUE(ExitedCleanly(child));
  EXPECT_TRUE(Exists(MarkerPath(root.path(), "locked")));
  CGUnlockGuide(nullptr);  // nothing to release
}

TEST(ChannelGuideLock, AHolderThatDiesLetsTheNextOneIn) {
  lmstest::StandInRoot root(false);
  const pid_t child = StartChild(root.path(), "hold");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitFor(MarkerPath(root.path(), "locked")));
  // The probe is opened while the child is alive, which keeps the mutex in existence after its
  // holder has died.
  HANDLE probe = CreateMutexA(nullptr, FALSE, kCGGuideMutexName);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(WaitForSingleObject(probe, 200), WAIT_TIMEOUT) << "the child holds the lock";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const DWORD waited = WaitForSingleObject(probe, 10000);
  // Either answer means that this process now owns the mutex; the abandoned one also tells that
  // its last owner ended without releasing it. Both call for the release that follows.
  EXPECT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
  ReleaseMutex(probe);
  CloseHandle(probe);
  // With the probe released and closed, the guide's own lock call must also succeed after a holder
  // was killed.
  HANDLE lock = CGLockGuide(kCGGuideMutexName);
  EXPECT_NE(lock, nullptr);
  CGUnlockGuide(lock);
}

}  // namespace
