// Child data, find-or-insert, the first stream's header type and the
// child iterator over real host containers.
#include "core/atom_helpers.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

// Each test gets its own empty container. Since env_ is a member, it is constructed before SetUp
// runs and destroyed after TearDown, so the host environment outlives the container.
class AtomHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HostNewAtomContainer(&c_), 0); }
  void TearDown() override { HostDisposeAtomContainer(c_); }
  // Stores data.size() bytes without a terminator, so "first" becomes 5 bytes. A failed insert is
  // recorded by EXPECT_EQ but does not stop the test.
  HostAtom Insert(HostAtom parent, FourCC type, const std::string& data = "") {
    HostAtom a = 0;
    EXPECT_EQ(HostAtomInsertChild(c_, parent, type, 0, 0, int32_t(data.size()), data.data(), &a), 0);
    return a;
  }

  lmstest::HostEnvironment env_;
  HostAtomContainer c_ = nullptr;
};

TEST_F(AtomHelpersTest, FindChildDataAndFindOrInsert) {
  HostAtom strp = 0;
  bool created = false;
  ASSERT_EQ(FindOrInsertChildAtom(c_, 0, FCC("strp"), &strp, &created), 0);
  EXPECT_TRUE(created);
  uint32_t id = 0;
  EXPECT_EQ(HostAtomFindChildByIndex(c_, 0, FCC("strp"), 1, &id), strp);
  EXPECT_EQ(id, 1u);
  HostAtom again = 0;
  // A null created pointer is accepted when the caller doesn't need to know which case occurred.
  ASSERT_EQ(FindOrInsertChildAtom(c_, 0, FCC("strp"), &again, nullptr), 0);
  EXPECT_EQ(again, strp);
  // created is still true from the first call, so the false below proves that the find path writes
  // it.
  ASSERT_EQ(FindOrInsertChildAtom(c_, 0, FCC("strp"), &again, &created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(HostAtomCountChildren(c_, 0), 1);

  Insert(strp, FCC("tran"), "first");
  Insert(strp, FCC("tran"), "second");
  // FindChildData hands back a pointer into the container's data, so p is read before the unlock.
  HostAtomLockContainer(c_);
  int32_t size = -1;
  Ptr p = FindChildData(c_, strp, FCC("tran"), 2, &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, size_t(size)), "second");
  EXPECT_EQ(FindChildData(c_, strp, FCC("tran"), 3, &size), nullptr);
  // size held 6 from "second"; a miss must overwrite it with 0.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(FindChildData(c_, 0, FCC("strp"), 1, &size), nullptr) << "an atom with children has no data";
  HostAtomUnlockContainer(c_);

  // Inserting under an atom that holds data fails with the host's error.
  HostAtom leaf = HostAtomFindChildByIndex(c_, strp, FCC("tran"), 1, nullptr);
  EXPECT_EQ(FindOrInsertChildAtom(c_, leaf, FCC("kid "), &again, &created), kErrAtomHasData);
  // again held strp before the call, so 0 shows that failure clears the output.
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(created);
}

TEST_F(AtomHelpersTest, ClearHandleField10ChecksTheSize) {
  // Twelve bytes is the smallest size that passes: the cleared field covers offsets 10 and 11.
  Handle h = HostHandleFromBytes("0123456789ABCDEF", 12);
  ASSERT_EQ(ClearHandleField10(h), 0);
  // The explicit length keeps the two trailing zero bytes in the comparison; a plain literal would
  // stop at the first.
  EXPECT_EQ(std::string(*h, 12), std::string("0123456789\0\0", 12));
  HostFreeHandle(h);
  Handle small = HostHandleFromBytes("0123456789A", 11);
  EXPECT_EQ(ClearHandleField10(small), kErrParam);
  // The byte at offset 10 is still 'A', so the size is checked before anything is written.
  EXPECT_EQ(std::string(*small, 11), "0123456789A");
  HostFreeHandle(small);
  EXPECT_EQ(ClearHandleField10(nullptr), kErrNilHandle);
}

TEST_F(AtomHelpersTest, FirstStreamHeaderType) {
  FourCC type = 0;
  EXPECT_EQ(GetFirstStreamHeaderType(c_, 0, &type), kErrStreamBadData) << "no 'mstr'";
  HostAtom pres = Insert(0, FCC("pres"));
  HostAtom mstr = Insert(pres, FCC("mstr"));
  EXPECT_EQ(GetFirstStreamHeaderType(c_, pres, &type), kErrStreamBadData) << "no 'mshd'";
  HostAtom mshd = Insert(mstr, FCC("mshd"), "abcdef");
  EXPECT_EQ(GetFirstStreamHeaderType(c_, pres, &type), kErrStreamBadData) << "header too short";
  // The type is read from the second 32-bit word, bytes 4 to 7, so the 6-byte header above cannot
  // hold it.
  uint32_t words[2] = {0, FCC("vide")};
  ASSERT_EQ(HostAtomSetData(c_, mshd, 8, words), 0);
  HostAtom second = Insert(pres, FCC("mstr"));
  words[1] = FCC("soun");
  Insert(second, FCC("mshd"), std::string(reinterpret_cast<char*>(words), 8));
  ASSERT_EQ(GetFirstStreamHeaderType(c_, pres, &type), 0);
  EXPECT_EQ(type, FCC("vide")) << "the first stream's";
  EXPECT_EQ(GetFirstStreamHeaderType(c_, 0, &type), kErrStreamBadData) << "the root has no 'mstr'";
}

TEST_F(AtomHelpersTest, IteratorYieldsChildrenOfOneTypeInOrderAndHoldsTheLock) {
  Insert(0, FCC("mstr"), "1");
  Insert(0, FCC("info"), "x");
  Insert(0, FCC("mstr"), "2");
  Insert(0, FCC("mstr"), "3");
  AtomIter* it = AtomIter_New(c_, 0, FCC("mstr"));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(HostAtomInsertChild(c_, 0, FCC("more"), 0, 0, 32, std::string(32, 'm').data(), nullptr),
            kErrMemLocked)
      << "the container is locked while the iterator lives";
  // The second pass must collect "123" again, which proves that AtomIter_Reset restarts from the
  // first child.
  for (int pass = 0; pass < 2; ++pass) {
    std::string seen;
    HostAtom a = 0;
    while (AtomIter_Next(it, &a)) {
      int32_t size = 0;
      Ptr p = nullptr;
      ASSERT_EQ(HostAtomGetDataPointer(c_, a, &size, &p), 0);
      seen.append(p, size_t(size));
    }
    EXPECT_EQ(seen, "123");
    // The call that ends the loop also zeroes the output, which held the last child.
    EXPECT_EQ(a, 0);
    EXPECT_FALSE(AtomIter_Next(it, nullptr));
    AtomIter_Reset(it);
  }
  // Indices end at the host's last one: no wrap back to the first child.
  it->index = 0xffff;
  EXPECT_FALSE(AtomIter_Next(it, nullptr));
  // Called twice because an index that wrapped on the first call would find the first child on the
  // second.
  EXPECT_FALSE(AtomIter_Next(it, nullptr));
  AtomIter_Dispose(it);
  AtomIter_Dispose(nullptr);
  // The same insert failed with kErrMemLocked earlier; success here shows that disposing the
  // iterator released its lock.
  EXPECT_EQ(HostAtomInsertChild(c_, 0, FCC("more"), 0, 0, 32, std::string(32, 'm').data(), nullptr), 0);
}

}  // namespace
