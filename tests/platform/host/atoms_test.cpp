// Atom containers: tree semantics, ids and indices, the frozen flat form
// and the checks that keep damaged bytes from being read past their end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/host/host_test_calls.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out through the handle's master pointer, so the result can still be compared
// after a later edit has changed the container.
Bytes ContentOf(HostAtomContainer c) { return Bytes(*c, *c + via::HostHandleSize(c)); }

// Appends v high byte first, so 86 becomes 00 00 00 56. The shift counter is signed because the
// loop ends when s drops to -8.
void Put32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}
// One atom header of the flat form.
void Header(Bytes* b, uint32_t size, FourCC type, uint32_t id, uint16_t children) {
  // The size counts this 20-byte header plus everything below it. It is written as given, so a
  // caller has to add up the data and child atoms itself.
  Put32(b, size);
  Put32(b, type);
  Put32(b, id);
  // Bytes 12 and 13 are reserved and stay zero, as does the word at 16 to 19. The child count sits
  // between them at 14 and 15, and DamagedHeadersAreRejected sets a byte in each reserved field.
  b->push_back(0);
  b->push_back(0);
  b->push_back(uint8_t(children >> 8));
  b->push_back(uint8_t(children));
  Put32(b, 0);
}

// A failed lookup comes back as the text "<error>", so it shows up as a mismatch in the caller's
// comparison. Building the string from pointer and size keeps zero bytes inside the data.
std::string DataOf(HostAtomContainer c, HostAtom a) {
  int32_t size = -1;
  Ptr p = nullptr;
  if (via::HostAtomGetDataPointer(c, a, &size, &p) != 0) return "<error>";
  return std::string(p, size_t(size));
}

// Gives each test a fresh container in c_ and checks for leaks around it. The live count is taken
// before c_ is created and compared after it is disposed, so a test that makes further containers
// must dispose of them itself.
class AtomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = LumaroHost_LiveAtomContainerCount();
    ASSERT_EQ(via::HostNewAtomContainer(&c_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(via::HostDisposeAtomContainer(c_), 0);
    EXPECT_EQ(LumaroHost_LiveAtomContainerCount(), live_) << "a container leaked";
  }
  // Id 0 asks for an automatic id and index 0 appends after the siblings of that type. A failure
  // is recorded without stopping the test and returns 0, which as a parent names the root, so
  // later inserts may then land at the top level.
  HostAtom Insert(HostAtom parent, FourCC type, uint32_t id, const std::string& data = "", uint16_t index = 0) {
    HostAtom a = 0;
    EXPECT_EQ(via::HostAtomInsertChild(c_, parent, type, id, index, int32_t(data.size()), data.data(), &a), 0);
    return a;
  }
  HostAtomContainer c_ = nullptr;
  int32_t live_ = 0;
};

TEST_F(AtomTest, AutomaticIdsAreTheLowestFreeFromOnePerParentAndType) {
  HostAtom a = Insert(0, FCC("arct"), 0, "one");
  uint32_t id = 0;
  EXPECT_EQ(via::HostAtomFindChildByIndex(c_, 0, FCC("arct"), 1, &id), a);
  EXPECT_EQ(id, 1u) << "the first atom inserted with id 0 gets id 1";
  EXPECT_EQ(via::HostAtomFindChildByID(c_, 0, FCC("arct"), 1, nullptr), a);

  Insert(0, FCC("arct"), 3);
  Insert(0, FCC("arct"), 0);  // takes 2
  Insert(0, FCC("arct"), 0);  // 3 is taken: takes 4
  Insert(0, FCC("othr"), 0);  // another type starts again at 1
  std::vector<uint32_t> ids;
  // Indices count from 1 among siblings of one type, so the 'othr' atom does not appear in this
  // walk.
  for (uint16_t i = 1; i <= 4; ++i) {
    via::HostAtomFindChildByIndex(c_, 0, FCC("arct"), i, &id);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 2, 4})) << "indices follow insertion order";
  EXPECT_NE(via::HostAtomFindChildByID(c_, 0, FCC("othr"), 1, nullptr), 0);

  // Starts at a value no failure should leave behind, so the check below proves that a refused
  // insert sets the result to 0. The counts after it show that nothing was added.
  HostAtom dup = 77;
  EXPECT_EQ(via::HostAtomInsertChild(c_, 0, FCC("arct"), 3, 0, 0, nullptr, &dup), kErrAtomDuplicateID);
  EXPECT_EQ(dup, 0);
  EXPECT_EQ(via::HostAtomCountChildrenOfType(c_, 0, FCC("arct")), 4);
  EXPECT_EQ(via::HostAtomCountChildren(c_, 0), 5);
}

// The 'strm' data goes from "a", "c" to "a", "b", "c" and then to "first", "a", "b", "c". The
// 'info' atom sits among them but takes up no 'strm' index.
TEST_F(AtomTest, IndexedInsertAndPerTypeIndicesAmongMixedSiblings) {
  Insert(0, FCC("strm"), 10, "a");
  Insert(0, FCC("info"), 1, "i");
  Insert(0, FCC("strm"), 20, "c");
  Insert(0, FCC("strm"), 15, "b", 2);  // before the second 'strm'
  Insert(0, FCC("strm"), 5, "first", 1);
  std::string order;
  for (uint16_t i = 1; i <= 4; ++i) order += DataOf(c_, via::HostAtomFindChildByIndex(c_, 0, FCC("strm"), i, nullptr));
  EXPECT_EQ(order, "firstabc");
  uint16_t index = 0;
  EXPECT_NE(via::HostAtomFindChildByID(c_, 0, FCC("strm"), 20, &index), 0);
  EXPECT_EQ(index, 4);
  // With four 'strm' atoms, 5 is one past the end and 0 is below the first index. When finding, 0
  // matches nothing, although an insert accepts it.
  EXPECT_EQ(via::HostAtomFindChildByIndex(c_, 0, FCC("strm"), 5, nullptr), 0);
  EXPECT_EQ(via::HostAtomFindChildByIndex(c_, 0, FCC("strm"), 0, nullptr), 0);

  // Index count + 1 appends; beyond that is refused.
  EXPECT_EQ(via::HostAtomInsertChild(c_, 0, FCC("strm"), 0, 6, 0, nullptr, nullptr), kErrAtomBadIndex);
  // Four 'strm' atoms exist, so 5 is the highest index an insert accepts. This adds the fifth one,
  // which the walk below meets last.
  EXPECT_EQ(via::HostAtomInsertChild(c_, 0, FCC("strm"), 0, 5, 0, nullptr, nullptr), 0);

  // Walking every child in flat order.
  std::vector<FourCC> types;
  HostAtom a = 0;
  for (;;) {
    // Each call takes the previous atom and overwrites it with the next. Passing 0 starts the
    // walk, and getting 0 back with no error ends it.
    ASSERT_EQ(via::HostAtomNextChildAnyType(c_, 0, a, &a), 0);
    if (a == 0) break;
    FourCC t = 0;
    ASSERT_EQ(via::HostAtomGetTypeAndID(c_, a, &t, nullptr), 0);
    types.push_back(t);
  }
  // 'info' comes third because "b" was inserted directly before "c", which already lay after
  // 'info', while "first" went in front of "a".
  EXPECT_EQ(types, (std::vector<FourCC>{FCC("strm"), FCC("strm"), FCC("info"), FCC("strm"), FCC("strm"),
                                        FCC("strm")}));
}

TEST_F(AtomTest, NestedAtomsDataEditsAndRemoval) {
  HostAtom pres = Insert(0, FCC("pres"), 1);
  HostAtom mstr = Insert(pres, FCC("mstr"), 1);
  HostAtom mshd = Insert(mstr, FCC("mshd"), 1, "header");
  Insert(mstr, FCC("rtpS"), 1, "xy");
  HostAtom tail = Insert(0, FCC("tail"), 1, "end");
  EXPECT_LT(pres, mstr);
  EXPECT_EQ(via::HostAtomCountChildren(c_, pres), 1);
  EXPECT_EQ(via::HostAtomCountChildren(c_, mstr), 2);
  EXPECT_EQ(DataOf(c_, mshd), "header");

  // Parents and earlier atoms keep their names across an insertion below.
  ASSERT_EQ(via::HostAtomSetData(c_, mshd, 12, "longer-bytes"), 0);
  EXPECT_EQ(DataOf(c_, mshd), "longer-bytes");
  EXPECT_EQ(via::HostAtomFindChildByID(c_, 0, FCC("pres"), 1, nullptr), pres);
  // This atom lies after the one that grew from 6 to 12 bytes, so it is looked up again instead of
  // reusing the earlier value.
  tail = via::HostAtomFindChildByID(c_, 0, FCC("tail"), 1, nullptr);
  EXPECT_EQ(DataOf(c_, tail), "end");

  char buf[4] = {};
  int32_t actual = -1;
  // The atom holds 12 bytes but the buffer takes 4. The copy stops at the limit and still
  // succeeds, and actual reports the bytes copied, not the full size.
  ASSERT_EQ(via::HostAtomCopyData(c_, mshd, 4, buf, &actual), 0);
  EXPECT_EQ(actual, 4);
  EXPECT_EQ(std::string(buf, 4), "long");

  // An atom holds either data or children, not both, so each kind of edit is refused on the other
  // kind of atom. An atom without data, such as mstr when it was inserted, can still take
  // children.
  EXPECT_EQ(via::HostAtomInsertChild(c_, mshd, FCC("kid "), 0, 0, 0, nullptr, nullptr), kErrAtomHasData);
  EXPECT_EQ(via::HostAtomSetData(c_, mstr, 1, "x"), kErrAtomHasChildren);
  EXPECT_EQ(via::HostAtomGetDataPointer(c_, mstr, nullptr, nullptr), kErrAtomHasChildren);
  // A value that does not name an existing atom is refused, even when it lies just beside a real
  // one.
  EXPECT_EQ(via::HostAtomGetDataPointer(c_, mstr + 1, nullptr, nullptr), kErrAtomNotFound);
  EXPECT_EQ(via::HostAtomInsertChild(c_, 12345, FCC("kid "), 0, 0, 0, nullptr, nullptr), kErrAtomNotFound);
  EXPECT_EQ(via::HostAtomRemove(c_, 0), kErrAtomNotFound) << "the root stays";

  // Removing an atom takes its children with it.
  ASSERT_EQ(via::HostAtomRemove(c_, pres), 0);
  EXPECT_EQ(via::HostAtomCountChildren(c_, 0), 1);
  EXPECT_EQ(DataOf(c_, via::HostAtomFindChildByIndex(c_, 0, FCC("tail"), 1, nullptr)), "end");
  // What remains is the root header of 20 bytes plus 'tail', which is a 20-byte header and 3 bytes
  // of data.
  EXPECT_EQ(via::HostHandleSize(c_), 20u + 23u);
}

TEST_F(AtomTest, ReplaceAndCopyToNewContainer) {
  HostAtom mstr = Insert(0, FCC("mstr"), 1);
  Insert(mstr, FCC("mshd"), 1, "hd");
  HostAtom leaf = Insert(0, FCC("leaf"), 7, "old");

  HostAtomContainer copy = nullptr;
  ASSERT_EQ(via::HostAtomCopyToNewContainer(c_, mstr, &copy), 0);
  HostAtom m = via::HostAtomFindChildByIndex(copy, 0, FCC("mstr"), 1, nullptr);
  ASSERT_NE(m, 0) << "the copied atom is a top-level atom of the new container";
  EXPECT_EQ(DataOf(copy, via::HostAtomFindChildByIndex(copy, m, FCC("mshd"), 1, nullptr)), "hd");
  EXPECT_EQ(via::HostAtomCountChildren(copy, 0), 1);

  // The leaf takes over the copied atom's children, keeping its type and id.
  leaf = via::HostAtomFindChildByID(c_, 0, FCC("leaf"), 7, nullptr);
  // The source atom is in another container, so copy has to stay alive until this call is done.
  ASSERT_EQ(via::HostAtomReplace(c_, leaf, copy, m), 0);
  EXPECT_EQ(via::HostAtomCountChildren(c_, leaf), 1);
  EXPECT_EQ(DataOf(c_, via::HostAtomFindChildByIndex(c_, leaf, FCC("mshd"), 1, nullptr)), "hd");
  uint32_t id = 0;
  FourCC type = 0;
  ASSERT_EQ(via::HostAtomGetTypeAndID(c_, leaf, &type, &id), 0);
  EXPECT_EQ(type, FCC("leaf"));
  EXPECT_EQ(id, 7u);

  HostAtomContainer whole = nullptr;
  // Copying atom 0, the root, yields the same bytes as the source instead of a root nested inside
  // a new root.
  ASSERT_EQ(via::HostAtomCopyToNewContainer(c_, 0, &whole), 0);
  EXPECT_EQ(ContentOf(whole), ContentOf(c_));
  EXPECT_EQ(via::HostDisposeAtomContainer(whole), 0);
  EXPECT_EQ(via::HostDisposeAtomContainer(copy), 0);
}

// The bytes of a small container, written out by hand: any change to the
// flat form breaks this test (the form is stored on disk).
Bytes FrozenSample() {
  // Offsets in the result: root 0, 'pref' 20, 'arct' 40 with its data at 60, 'chsz' 64 with its
  // data at 84, 86 bytes in all. DamagedHeadersAreRejected picks its bytes by these offsets, so a
  // change here means changing them too.
  Bytes b;
  Header(&b, 20 + 20 + 20 + 4 + 20 + 2, FCC("lmac"), 1, 2);
  Header(&b, 20 + 20 + 4, FCC("pref"), 1, 1);
  Header(&b, 20 + 4, FCC("arct"), 1, 0);
  // Atom data is stored exactly as given. These four bytes are not reordered, unlike the header
  // numbers, which are written high byte first.
  b.insert(b.end(), {0x01, 0x00, 0x00, 0x00});
  Header(&b, 20 + 2, FCC("chsz"), 9, 0);
  b.insert(b.end(), {'h', 'i'});
  return b;
}

TEST_F(AtomTest, FlatFormIsFrozenAndReloadsFromBytes) {
  Bytes empty;
  Header(&empty, 20, FCC("lmac"), 1, 0);
  EXPECT_EQ(ContentOf(c_), empty);

  // Id 0 becomes 1 here and for 'arct' below, matching the ids in FrozenSample. The insertion
  // order matters as well, because it decides the order of the bytes.
  HostAtom pref = Insert(0, FCC("pref"), 0);
  const uint8_t one[4] = {1, 0, 0, 0};
  // Index 1 is accepted although 'pref' has no children yet, since it equals the count plus one.
  ASSERT_EQ(via::HostAtomInsertChild(c_, pref, FCC("arct"), 0, 1, 4, one, nullptr), 0);
  Insert(0, FCC("chsz"), 9, "hi");
  const Bytes frozen = FrozenSample();
  ASSERT_EQ(ContentOf(c_), frozen);

  // Bytes loaded into a handle are a container.
  Handle loaded = via::HostHandleFromBytes(frozen.data(), frozen.size());
  HostAtom p = via::HostAtomFindChildByID(loaded, 0, FCC("pref"), 1, nullptr);
  ASSERT_NE(p, 0);
  // The explicit length of 4 is needed because a plain string literal would end at its first zero
  // byte.
  EXPECT_EQ(DataOf(loaded, via::HostAtomFindChildByID(loaded, p, FCC("arct"), 1, nullptr)), std::string("\1\0\0\0", 4));
  EXPECT_EQ(via::HostAtomInsertChild(loaded, p, FCC("more"), 0, 0, 1, "m", nullptr), 0);
  EXPECT_EQ(via::HostAtomCountChildren(loaded, p), 2);
  via::HostDisposeAtomContainer(loaded);
}

// A read of every kind on a damaged container answers an error or
// nothing, and never reads outside the handle (ASan).
void ExpectRejected(HostAtomContainer c, const std::string& why) {
  // Adds the reason to every failure reported below, since many damaged inputs share these checks.
  SCOPED_TRACE(why);
  HostAtom a = 0;
  EXPECT_EQ(via::HostAtomInsertChild(c, 0, FCC("x   "), 0, 0, 0, nullptr, &a), kErrAtomBadContainer);
  // Counts and finds have no error code to return, so 0 is their answer for a damaged container.
  // Calls that do return a code must give kErrAtomBadContainer.
  EXPECT_EQ(via::HostAtomCountChildren(c, 0), 0);
  EXPECT_EQ(via::HostAtomCountChildrenOfType(c, 0, FCC("pref")), 0);
  EXPECT_EQ(via::HostAtomFindChildByIndex(c, 0, FCC("pref"), 1, nullptr), 0);
  EXPECT_EQ(via::HostAtomFindChildByID(c, 0, FCC("chsz"), 9, nullptr), 0);
  EXPECT_EQ(via::HostAtomNextChildAnyType(c, 0, 0, &a), kErrAtomBadContainer);
  // 20 is where 'pref' starts in the sample. The answer must be the container error and not
  // kErrAtomNotFound, so damage is reported ahead of a failed atom lookup.
  EXPECT_EQ(via::HostAtomGetDataPointer(c, 20, nullptr, nullptr), kErrAtomBadContainer);
  HostAtomContainer copy = nullptr;
  EXPECT_EQ(via::HostAtomCopyToNewContainer(c, 0, &copy), kErrAtomBadContainer);
  EXPECT_EQ(copy, nullptr);
}

TEST(AtomContainerBytes, EveryTruncationIsRejected) {
  const Bytes frozen = FrozenSample();
  // Lengths run from 0 to 85, leaving out the intact 86 bytes. Even at length 0 the expected error
  // is the damaged-container one, not the nil-handle one.
  for (size_t len = 0; len < frozen.size(); ++len) {
    // An exact-size handle, so any read past the end is caught.
    Handle h = via::HostHandleFromBytes(frozen.data(), len);
    ExpectRejected(h, "truncated to " + std::to_string(len));
    via::HostFreeHandle(h);
  }
}

TEST(AtomContainerBytes, DamagedHeadersAreRejected) {
  struct Case {
    const char* why;
    // Offset into FrozenSample of the single byte that is overwritten. For the sizes, ids and
    // child counts it is the lowest byte of the field.
    size_t at;
    uint8_t value;
  };
  // The root size is 86 (0x56), so 0x60 claims 96 bytes and 0x50 only 80. 'pref' has size 44
  // (0x2c): 0x70 runs past the root, 0x30 leaves 4 bytes after its child unaccounted for, and 0x10
  // is 16, less than a header. Offsets 15, 35 and 55 are the child counts of the root, 'pref' and
  // 'arct'.
  const Case cases[] = {
      {"root type", 4, 'x'},
      {"root id", 11, 2},
      {"root size larger than the bytes", 3, 0x60},
      {"root size smaller than the bytes", 3, 0x50},
      {"reserved word", 18, 1},
      {"reserved half-word", 12, 1},
      {"child size past its parent", 23, 0x70},
      {"children short of their parent", 23, 0x30},
      {"child size below a header", 23, 0x10},
      {"child count too high", 35, 2},
      {"child count too low", 15, 1},
      {"leaf given children", 55, 1},
  };
  for (const Case& k : cases) {
    // Starts from a fresh sample each time, so every case tests one damaged byte alone.
    Bytes b = FrozenSample();
    b[k.at] = k.value;
    Handle h = via::HostHandleFromBytes(b.data(), b.size());
    ExpectRejected(h, k.why);
    via::HostFreeHandle(h);
  }
  // The root still says 86 while the handle holds 87 bytes, so the two must match exactly.
  Bytes trailing = FrozenSample();
  trailing.push_back(0);
  Handle h = via::HostHandleFromBytes(trailing.data(), trailing.size());
  ExpectRejected(h, "bytes after the root");
  via::HostFreeHandle(h);

  // The size agrees with the 24 bytes present, so the only thing wrong is that the root has data
  // where only children are allowed.
  Bytes rootData;
  Header(&rootData, 24, FCC("lmac"), 1, 0);
  rootData.insert(rootData.end(), {1, 2, 3, 4});
  h = via::HostHandleFromBytes(rootData.data(), rootData.size());
  ExpectRejected(h, "root holding data");
  via::HostFreeHandle(h);
}

TEST_F(AtomTest, LockedContainerKeepsDataPointersAndRefusesToGrow) {
  HostAtom a = Insert(0, FCC("data"), 1, "stable");
  ASSERT_EQ(via::HostAtomLockContainer(c_), 0);
  Ptr before = nullptr;
  ASSERT_EQ(via::HostAtomGetDataPointer(c_, a, nullptr, &before), 0);
  const Bytes snapshot = ContentOf(c_);
  // Adding 64 bytes would need the locked handle to grow, which could move the memory that before
  // points to.
  EXPECT_EQ(via::HostAtomInsertChild(c_, 0, FCC("more"), 0, 0, 64, std::string(64, 'x').data(), nullptr),
            kErrMemLocked);
  EXPECT_EQ(ContentOf(c_), snapshot) << "a refused edit changes nothing";
  Ptr after = nullptr;
  ASSERT_EQ(via::HostAtomGetDataPointer(c_, a, nullptr, &after), 0);
  EXPECT_EQ(before, after);
  EXPECT_EQ(std::string(before, 6), "stable");
  ASSERT_EQ(via::HostAtomUnlockContainer(c_), 0);
  EXPECT_EQ(via::HostAtomInsertChild(c_, 0, FCC("more"), 0, 0, 1, "x", nullptr), 0);
}

TEST(AtomContainerBytes, ForeignHandlesCanBeReadButNotChanged) {
  Bytes bytes = FrozenSample();
  char* master = reinterpret_cast<char*>(bytes.data());
  // A handle is a pointer to a master pointer, so a local pointer to the vector's bytes can stand
  // in for one the host did not allocate.
  Handle foreign = &master;
  HostAtom p = via::HostAtomFindChildByID(foreign, 0, FCC("pref"), 1, nullptr);
  ASSERT_NE(p, 0);
  EXPECT_EQ(via::HostAtomCountChildren(foreign, p), 1);
  // Editing and disposing are refused with the nil-handle error, while lock and unlock succeed.
  // The last check confirms that none of the calls changed the bytes.
  EXPECT_EQ(via::HostAtomInsertChild(foreign, p, FCC("more"), 0, 0, 0, nullptr, nullptr), kErrNilHandle);
  EXPECT_EQ(via::HostAtomLockContainer(foreign), 0);
  EXPECT_EQ(via::HostAtomUnlockContainer(foreign), 0);
  EXPECT_EQ(via::HostDisposeAtomContainer(foreign), kErrNilHandle) << "not the host's to free";
  EXPECT_EQ(bytes, FrozenSample());
}

TEST(AtomContainerBytes, NilAndBadArguments) {
  // Set to a nonzero value so the check after the call shows that the result is cleared even when
  // the container is nil.
  HostAtom a = 5;
  EXPECT_EQ(via::HostAtomInsertChild(nullptr, 0, FCC("x   "), 0, 0, 0, nullptr, &a), kErrNilHandle);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(via::HostNewAtomContainer(nullptr), kErrParam);
  EXPECT_EQ(via::HostDisposeAtomContainer(nullptr), 0);
  HostAtomContainer c = nullptr;
  ASSERT_EQ(via::HostNewAtomContainer(&c), 0);
  EXPECT_EQ(via::HostAtomInsertChild(c, 0, FCC("x   "), 0, 0, -1, nullptr, nullptr), kErrParam);
  // A nil data pointer is refused once the length is above 0. With length 0 it is accepted, as
  // other tests here rely on.
  EXPECT_EQ(via::HostAtomInsertChild(c, 0, FCC("x   "), 0, 0, 4, nullptr, nullptr), kErrParam);
  EXPECT_EQ(via::HostAtomCopyData(c, 0, 4, nullptr, nullptr), kErrParam);
  EXPECT_EQ(via::HostAtomNextChildAnyType(c, 0, 0, nullptr), kErrParam);
  via::HostDisposeAtomContainer(c);
}

}  // namespace
