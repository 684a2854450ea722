// libFuzzer target: the host's atom-container reader and editor.
//
// The input is used twice. First as flat container bytes: the checker
// must accept or refuse them without reading past their end, a refused
// input never becomes a container, and an accepted one can be walked with
// every read routine, each answer lying inside the container. Then as a
// script of edits on a fresh container: after every edit the bytes are
// still one well-formed container, ids stay unique per parent and type,
// and an edit that fails leaves the bytes exactly as they were. Atom names
// taken from the input (not atoms at all) must only ever give errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/host/atoms_internal.h"
#include "platform/host/host_internal.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Bytes = std::vector<uint8_t>;

struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool More() const { return at < n; }
  uint8_t Byte() { return at < n ? p[at++] : 0; }
};

Bytes BytesOf(HostAtomContainer c) {
  Bytes b;
  Check(lumaro::ContainerBytes(c, &b));
  Check(lumaro::IsWellFormedContainer(b.data(), b.size()));
  return b;
}

struct Seen {
  HostAtom atom;
  HostAtom parent;
  FourCC type;
  uint32_t id;
  bool leaf;
};

// Lists every atom, the root first, by walking the tree with the
// next-child routine. With `thorough`, every other read routine is asked
// about each atom too and must agree.
std::vector<Seen> Walk(HostAtomContainer c, bool thorough) {
  const Bytes bytes = BytesOf(c);
  std::vector<Seen> all{{0, -1, 0, 0, false}};
  for (size_t i = 0; i < all.size(); ++i) {
    const HostAtom parent = all[i].atom;
    int32_t kids = 0;
    for (HostAtom child = 0;;) {
      HostAtom next = -1;
      Check(lumaro::HostAtomNextChildAnyType(c, parent, child, &next) == kErrNone);
      if (next == 0) break;
      Check(next > parent && size_t(next) + 20 <= bytes.size());
      FourCC type = 0;
      uint32_t id = 0;
      Check(lumaro::HostAtomGetTypeAndID(c, next, &type, &id) == kErrNone);
      all.push_back({next, parent, type, id, false});
      ++kids;
      child = next;
    }
    if (thorough) Check(kids == lumaro::HostAtomCountChildren(c, parent));
  }
  if (!thorough) return all;
  for (Seen& s : all) {
    if (s.atom == 0) continue;
    // The atom is found again by its index and (as the first of its type
    // with that id) by its id.
    uint16_t index = 0;
    const HostAtom byID = lumaro::HostAtomFindChildByID(c, s.parent, s.type, s.id, &index);
    Check(byID != 0 && byID <= s.atom && index >= 1);
    uint32_t indexID = 0;
    Check(lumaro::HostAtomFindChildByIndex(c, s.parent, s.type, index, &indexID) == byID && indexID == s.id);
    Check(index <= lumaro::HostAtomCountChildrenOfType(c, s.parent, s.type));

    int32_t size = -1;
    Ptr data = nullptr;
    const LMSErr err = lumaro::HostAtomGetDataPointer(c, s.atom, &size, &data);
    s.leaf = err == kErrNone;
    Check(s.leaf || err == kErrAtomHasChildren);
    if (s.leaf) {
      Check(size >= 0 && data >= *c + 20 && size_t(data - *c) + size_t(size) <= bytes.size());
      Bytes copy(size_t(size) + 1);
      int32_t actual = -1;
      Check(lumaro::HostAtomCopyData(c, s.atom, int32_t(copy.size()), copy.data(), &actual) == kErrNone);
      Check(actual == size && std::memcmp(copy.data(), data, size_t(size)) == 0);
    }
  }
  return all;
}

// Ids are unique per parent and type in anything the editor produced.
void CheckUniqueIDs(const std::vector<Seen>& all) {
  std::set<std::tuple<HostAtom, FourCC, uint32_t>> seen;
  for (size_t i = 1; i < all.size(); ++i) {
    Check(all[i].id != 0);
    Check(seen.insert({all[i].parent, all[i].type, all[i].id}).second);
  }
}

// Routines given a name that is no atom of the container answer an error
// (or nothing) and change nothing.
void CheckForeignName(HostAtomContainer c, HostAtom name, const std::vector<Seen>& all) {
  for (const Seen& s : all)
    if (s.atom == name) return;
  const Bytes before = BytesOf(c);
  int32_t size = 0;
  Ptr data = nullptr;
  Check(lumaro::HostAtomGetDataPointer(c, name, &size, &data) != kErrNone && data == nullptr);
  uint8_t buffer[8];
  int32_t actual = 0;
  Check(lumaro::HostAtomCopyData(c, name, 8, buffer, &actual) != kErrNone && actual == 0);
  Check(lumaro::HostAtomSetData(c, name, 1, "x") != kErrNone);
  Check(lumaro::HostAtomRemove(c, name) != kErrNone);
  HostAtom out = 1;
  Check(lumaro::HostAtomInsertChild(c, name, FCC("abcd"), 0, 0, 0, nullptr, &out) != kErrNone && out == 0);
  Check(lumaro::HostAtomCountChildren(c, name) == 0);
  Check(lumaro::HostAtomFindChildByIndex(c, name, FCC("abcd"), 1, nullptr) == 0);
  FourCC type = 1;
  Check(lumaro::HostAtomGetTypeAndID(c, name, &type, nullptr) != kErrNone && type == 0);
  Check(lumaro::HostAtomNextChildAnyType(c, 0, name, &out) != kErrNone);
  Check(BytesOf(c) == before);
}

void ReadFlat(const uint8_t* data, size_t size) {
  // An exact-size copy, so that one byte past the end is outside the block.
  const Bytes bytes(data, data + size);
  const bool ok = lumaro::IsWellFormedContainer(bytes.empty() ? nullptr : bytes.data(), size);
  LMSErr err = 1;
  HostAtomContainer c = lumaro::NewContainerFromBytes(bytes.data(), size, &err);
  Check(ok == (c != nullptr));
  Check(ok ? err == kErrNone : err == kErrAtomBadContainer);
  if (!ok) {
    // The same bytes in a handle are no container to any routine.
    Handle h = lumaro::NewHandleFromBytes(bytes.data(), size);
    Check(h != nullptr);
    HostAtom out = 1;
    Check(lumaro::HostAtomCountChildren(h, 0) == 0);
    Check(lumaro::HostAtomNextChildAnyType(h, 0, 0, &out) == kErrAtomBadContainer && out == 0);
    Check(lumaro::HostAtomInsertChild(h, 0, FCC("abcd"), 0, 0, 0, nullptr, &out) == kErrAtomBadContainer);
    lumaro::HostFreeHandle(h);
    return;
  }
  Check(BytesOf(c) == bytes);
  const std::vector<Seen> all = Walk(c, true);
  for (size_t at : {size_t(1), size_t(21), size / 2, size - 1, size}) CheckForeignName(c, HostAtom(at), all);
  CheckForeignName(c, -20, all);
  // Atoms copy out as containers of their own.
  for (size_t i = 0; i < all.size() && i < 8; ++i) {
    HostAtomContainer copy = nullptr;
    Check(lumaro::HostAtomCopyToNewContainer(c, all[i].atom, &copy) == kErrNone);
    if (i == 0) {
      Check(BytesOf(copy) == bytes);
    } else {
      const std::vector<Seen> inCopy = Walk(copy, false);
      Check(inCopy.size() >= 2 && inCopy[1].parent == 0 && lumaro::HostAtomCountChildren(copy, 0) == 1);
      Check(inCopy[1].type == all[i].type && inCopy[1].id == all[i].id);
    }
    Check(lumaro::HostDisposeAtomContainer(copy) == kErrNone);
  }
  Check(lumaro::HostDisposeAtomContainer(c) == kErrNone);
}

// Picks one of the atoms, or now and then a name that is none.
HostAtom Pick(Input& in, const std::vector<Seen>& all) {
  const uint8_t b = in.Byte();
  if (b >= 0xF0) return HostAtom(b & 0x0F) * 7 + 1;
  return all[b % all.size()].atom;
}

void Edit(const uint8_t* data, size_t size) {
  HostAtomContainer c = nullptr;
  Check(lumaro::HostNewAtomContainer(&c) == kErrNone);
  Input in{data, size};
  static constexpr FourCC kTypes[] = {FCC("lang"), FCC("name"), FCC("vers")};
  int locks = 0;
  for (int step = 0; step < 32 && in.More(); ++step) {
    const std::vector<Seen> all = Walk(c, false);
    CheckUniqueIDs(all);
    const Bytes before = BytesOf(c);
    if (before.size() > 2048) break;  // replacing an atom by its parent doubles the tree
    const uint8_t op = in.Byte() % 6;
    LMSErr err = kErrNone;
    switch (op) {
      case 0: {
        const HostAtom parent = Pick(in, all);
        const FourCC type = kTypes[in.Byte() % 3];
        const uint32_t id = in.Byte() % 4;
        const uint16_t index = in.Byte() % 4;
        const uint8_t length = in.Byte() % 8;
        const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        HostAtom made = -1;
        err = lumaro::HostAtomInsertChild(c, parent, type, id, index, length, payload, &made);
        if (err == kErrNone) {
          FourCC t = 0;
          uint32_t i = 0;
          Check(lumaro::HostAtomGetTypeAndID(c, made, &t, &i) == kErrNone && t == type && i != 0);
          Check(id == 0 || i == id);
          int32_t got = -1;
          Check(lumaro::HostAtomGetDataPointer(c, made, &got, nullptr) == kErrNone && got == length);
        } else {
          Check(made == 0);
        }
        break;
      }
      case 1: {
        const HostAtom atom = Pick(in, all);
        const uint8_t length = in.Byte() % 8;
        // Data from inside the container itself must be read before it moves.
        err = lumaro::HostAtomSetData(c, atom, length, *c + (before.size() - 8));
        break;
      }
      case 2:
        err = lumaro::HostAtomRemove(c, Pick(in, all));
        break;
      case 3: {
        const HostAtom target = Pick(in, all);
        const HostAtom source = Pick(in, all);
        err = lumaro::HostAtomReplace(c, target, c, source);
        break;
      }
      case 4: {
        HostAtomContainer copy = nullptr;
        err = lumaro::HostAtomCopyToNewContainer(c, Pick(in, all), &copy);
        Check((err == kErrNone) == (copy != nullptr));
        if (copy) {
          CheckUniqueIDs(Walk(copy, false));
          Check(lumaro::HostDisposeAtomContainer(copy) == kErrNone);
        }
        break;
      }
      case 5:
        if (locks > 0 && in.Byte() % 2) {
          Check(lumaro::HostAtomUnlockContainer(c) == kErrNone);
          --locks;
        } else if (locks < 3) {
          Check(lumaro::HostAtomLockContainer(c) == kErrNone);
          ++locks;
        }
        break;
    }
    if (err != kErrNone) Check(BytesOf(c) == before);
  }
  CheckUniqueIDs(Walk(c, true));
  while (locks-- > 0) lumaro::HostAtomUnlockContainer(c);
  Check(lumaro::HostDisposeAtomContainer(c) == kErrNone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const int32_t live = lumaro::LiveAtomContainerCount();
  ReadFlat(data, size);
  Edit(data, size);
  Check(lumaro::LiveAtomContainerCount() == live);
  return 0;
}
