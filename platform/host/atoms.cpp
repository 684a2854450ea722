// Atom containers.
//
// A container is a handle whose bytes are the container's flat form, so
// a container can be written out as its bytes and a handle loaded with
// such bytes is a container again. The form is frozen (cache files, the
// channel guide and the preference store keep it on disk):
//
//   atom   = header, then either data bytes or child atoms
//   header = u32 size      whole atom, header included (>= 20)
//            u32 type      four-char code
//            u32 id
//            u16 reserved  0
//            u16 children  number of child atoms (0: the rest is data)
//            u32 reserved  0
//
// All header fields are big-endian; data bytes are opaque and kept as
// given. The container is one root atom {type 'lmac', id 1} whose size
// equals the container's size and whose content is its top-level atoms
// (an empty container is the 20-byte root alone). An atom with children
// holds no data: its children fill its content exactly. An atom without
// children and without data may later receive children.
//
// An atom is named by the byte offset of its header (the root is 0). An
// atom name stays valid while nothing is inserted, resized or removed
// before it in the flat bytes; parents and earlier atoms keep their names
// across an insertion into a parent.
//
// Ids are unique per (parent, type): an insertion with id 0 takes the
// lowest unused id from 1 up. Indices count from 1 per (parent, type) in
// the order of the flat bytes (insertion order unless an index was given).
//
// Every call checks the whole container before it uses it: sizes never
// come from anything but the container's own headers checked against the
// handle's size, so damaged bytes from a file or resource answer -2106
// rather than being read past their end. A handle the host did not make
// (wrapped around someone's bytes) can be read; its root header's size is
// then all the bound there is. Such containers cannot be changed.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/host/atoms_internal.h"
#include "platform/host/host_internal.h"

namespace {

constexpr size_t kHeaderSize = 20;
constexpr FourCC kRootType = FCC("lmac");
constexpr uint32_t kRootID = 1;
constexpr size_t kMaxContainerSize = 0x7fffffff;  // atom names are 32-bit offsets
constexpr uint32_t kMaxChildren = 0xffff;

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void PutHeader(uint8_t* p, uint32_t size, FourCC type, uint32_t id, uint16_t children) {
  Put32(p, size);
  Put32(p + 4, type);
  Put32(p + 8, id);
  Put16(p + 12, 0);
  Put16(p + 14, children);
  Put32(p + 16, 0);
}

struct Node {
  uint32_t offset;
  uint32_t size;
  FourCC type;
  uint32_t id;
  uint16_t childCount;
  int32_t parent;  // index in Tree::nodes, -1 for the root
  // The children in flat order: the first one, and each one's next sibling
  // (-1 ends the list); kept as indices so a parse allocates only the list.
  int32_t firstChild;
  int32_t lastChild;
  int32_t nextSibling;
};

// A checked view of one container: its bytes and its atoms in flat order.
struct Tree {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::vector<Node> nodes;

  int32_t Find(HostAtom atom) const {
    if (atom < 0) return -1;
    auto it = std::lower_bound(nodes.begin(), nodes.end(), uint32_t(atom),
                               [](const Node& n, uint32_t off) { return n.offset < off; });
    if (it == nodes.end() || it->offset != uint32_t(atom)) return -1;
    return int32_t(it - nodes.begin());
  }
  bool HasData(const Node& n) const { return n.childCount == 0 && n.size > kHeaderSize; }
};

// Checks bytes[0, size) as one container and lists its atoms.
bool Parse(const uint8_t* bytes, size_t size, Tree* tree) {
  tree->bytes = bytes;
  tree->size = size;
  tree->nodes.clear();
  if (bytes == nullptr || size < kHeaderSize || size > kMaxContainerSize) return false;
  struct Open {
    size_t end;
    uint32_t remaining;
    int32_t node;
  };
  std::vector<Open> open;
  size_t pos = 0;
  for (;;) {
    size_t end = size;
    if (!open.empty()) {
      Open& top = open.back();
      if (top.remaining == 0) {
        if (pos != top.end) return false;  // children do not fill their parent
        open.pop_back();
        continue;
      }
      end = top.end;
    } else if (pos != 0) {
      return pos == size;
    }
    if (end - pos < kHeaderSize) return false;
    const uint8_t* h = bytes + pos;
    const uint32_t atomSize = Get32(h);
    if (atomSize < kHeaderSize || atomSize > end - pos) return false;
    if (Get16(h + 12) != 0 || Get32(h + 16) != 0) return false;
    Node n{uint32_t(pos), atomSize, Get32(h + 4), Get32(h + 8), Get16(h + 14),
           open.empty() ? -1 : open.back().node, -1, -1, -1};
    if (open.empty()) {
      if (atomSize != size || n.type != kRootType || n.id != kRootID) return false;
      if (n.childCount == 0 && atomSize != kHeaderSize) return false;  // the root holds no data
    } else {
      --open.back().remaining;
    }
    const int32_t index = int32_t(tree->nodes.size());
    if (n.parent >= 0) {
      Node& parent = tree->nodes[size_t(n.parent)];
      if (parent.lastChild < 0) {
        parent.firstChild = index;
      } else {
        tree->nodes[size_t(parent.lastChild)].nextSibling = index;
      }
      parent.lastChild = index;
    }
    tree->nodes.push_back(n);
    if (tree->nodes.back().childCount > 0) {
      open.push_back({pos + atomSize, tree->nodes.back().childCount, index});
      pos += kHeaderSize;
    } else {
      pos += atomSize;
    }
  }
}

struct LiveSet {
  std::mutex mutex;
  std::unordered_set<HostAtomContainer> containers;
};
LiveSet& Live() {
  static auto* s = new LiveSet;  // lives until exit
  return *s;
}

void AddLive(HostAtomContainer c) {
  std::lock_guard<std::mutex> lock(Live().mutex);
  Live().containers.insert(c);
}
void RemoveLive(HostAtomContainer c) {
  std::lock_guard<std::mutex> lock(Live().mutex);
  Live().containers.erase(c);
}

// Reads and checks a container: 0, -109 for a nil handle, -2106 for
// bytes that are not a container.
LMSErr Load(HostAtomContainer c, Tree* tree) {
  if (c == nullptr || *c == nullptr) return kErrNilHandle;
  const auto* bytes = reinterpret_cast<const uint8_t*>(*c);
  size_t size;
  if (lumaro::IsHostHandle(c)) {
    const LMSErr saved = lumaro::HostLastMemoryError();
    size = lumaro::HostHandleSize(c);
    lumaro::HostSetMemoryError(saved);
  } else {
    size = Get32(bytes);  // the only bound a foreign handle has
  }
  return Parse(bytes, size, tree) ? LMSErr(kErrNone) : LMSErr(kErrAtomBadContainer);
}

// The node an atom names that may be a parent (the root included).
int32_t ParentNode(const Tree& t, HostAtom parent) { return t.Find(parent); }

// The new bytes of an edit: bytes [at, at + removeLen) become insert, and
// the sizes of `node` and its ancestors follow.
LMSErr Splice(const Tree& t, int32_t node, size_t at, size_t removeLen, const uint8_t* insert, size_t insertLen,
              std::vector<uint8_t>* out) {
  const size_t newSize = t.size - removeLen + insertLen;
  if (insertLen > kMaxContainerSize || newSize > kMaxContainerSize) return kErrMemFull;
  out->clear();
  out->reserve(newSize);
  out->insert(out->end(), t.bytes, t.bytes + at);
  if (insertLen > 0) out->insert(out->end(), insert, insert + insertLen);
  out->insert(out->end(), t.bytes + at + removeLen, t.bytes + t.size);
  for (int32_t k = node; k >= 0; k = t.nodes[size_t(k)].parent) {
    const Node& n = t.nodes[size_t(k)];
    Put32(out->data() + n.offset, uint32_t(n.size - removeLen + insertLen));
  }
  return kErrNone;
}

LMSErr Store(HostAtomContainer c, const std::vector<uint8_t>& bytes) {
  if (!lumaro::IsHostHandle(c)) return kErrNilHandle;  // foreign containers are read-only
  return lumaro::SetContainerBytes(c, bytes);
}

std::vector<uint8_t> EmptyContainer() {
  std::vector<uint8_t> b(kHeaderSize);
  PutHeader(b.data(), kHeaderSize, kRootType, kRootID, 0);
  return b;
}

HostAtomContainer NewContainer(const std::vector<uint8_t>& bytes) {
  HostAtomContainer c = lumaro::NewHandleFromBytes(bytes.data(), bytes.size());
  if (c != nullptr) AddLive(c);
  return c;
}

// The i-th (from 1) child of a type, or -1; *count gets the number of them.
int32_t NthOfType(const Tree& t, int32_t parent, FourCC type, uint32_t index, uint32_t* count) {
  int32_t found = -1;
  uint32_t seen = 0;
  for (int32_t k = t.nodes[size_t(parent)].firstChild; k >= 0; k = t.nodes[size_t(k)].nextSibling) {
    if (t.nodes[size_t(k)].type != type) continue;
    if (++seen == index) found = k;
  }
  if (count != nullptr) *count = seen;
  return found;
}

// Loads a container and finds a data atom in it (the root never is one):
// 0, or the reason.
LMSErr LoadDataAtom(HostAtomContainer c, HostAtom atom, Tree* t, int32_t* node) {
  if (LMSErr err = Load(c, t); err != kErrNone) return err;
  *node = t->Find(atom);
  if (*node <= 0) return kErrAtomNotFound;
  if (t->nodes[size_t(*node)].childCount > 0) return kErrAtomHasChildren;
  return kErrNone;
}

}  // namespace

namespace lumaro {

bool IsWellFormedContainer(const uint8_t* bytes, size_t size) {
  Tree t;
  return Parse(bytes, size, &t);
}

HostAtomContainer NewContainerFromBytes(const uint8_t* bytes, size_t size, LMSErr* outErr) {
  if (!IsWellFormedContainer(bytes, size)) {
    *outErr = kErrAtomBadContainer;
    return nullptr;
  }
  HostAtomContainer c = NewContainer(std::vector<uint8_t>(bytes, bytes + size));
  *outErr = c ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
  return c;
}

bool ContainerBytes(HostAtomContainer container, std::vector<uint8_t>* out) {
  Tree t;
  if (Load(container, &t) != kErrNone) return false;
  out->assign(t.bytes, t.bytes + t.size);
  return true;
}

LMSErr SetContainerBytes(HostAtomContainer container, const std::vector<uint8_t>& bytes) {
  const LMSErr err = HostResizeHandle(container, bytes.size());
  if (err != kErrNone) return err;
  std::memcpy(*container, bytes.data(), bytes.size());
  return kErrNone;
}

int32_t LiveAtomContainerCount() {
  std::lock_guard<std::mutex> lock(Live().mutex);
  return int32_t(Live().containers.size());
}

LMSErr HostNewAtomContainer(HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = NewContainer(EmptyContainer());
  return *outContainer ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
}

LMSErr HostDisposeAtomContainer(HostAtomContainer container) {
  if (container == nullptr) return kErrNone;
  if (!IsHostHandle(container)) return kErrNilHandle;  // not ours to free
  RemoveLive(container);
  HostFreeHandle(container);
  return kErrNone;
}

LMSErr HostAtomInsertChild(HostAtomContainer container, HostAtom parent, FourCC type, uint32_t id, uint16_t index,
                           int32_t size, const void* data, HostAtom* outAtom) {
  if (outAtom != nullptr) *outAtom = 0;
  if (size < 0 || (size > 0 && data == nullptr)) return kErrParam;
  Tree t;
  if (LMSErr err = Load(container, &t); err != kErrNone) return err;
  const int32_t p = ParentNode(t, parent);
  if (p < 0) return kErrAtomNotFound;
  const Node& pn = t.nodes[size_t(p)];
  if (t.HasData(pn)) return kErrAtomHasData;
  if (pn.childCount >= kMaxChildren) return kErrAtomBadIndex;

  uint32_t count = 0;
  const int32_t before = index == 0 ? -1 : NthOfType(t, p, type, index, &count);
  if (index != 0 && index > count + 1) return kErrAtomBadIndex;

  std::vector<uint32_t> used;
  for (int32_t k = pn.firstChild; k >= 0; k = t.nodes[size_t(k)].nextSibling)
    if (t.nodes[size_t(k)].type == type) used.push_back(t.nodes[size_t(k)].id);
  std::sort(used.begin(), used.end());
  if (id == 0) {
    id = 1;
    for (uint32_t u : used) {
      if (u < id) continue;
      if (u != id) break;
      ++id;
    }
    if (id == 0) return kErrAtomDuplicateID;  // every id is taken
  } else if (std::binary_search(used.begin(), used.end(), id)) {
    return kErrAtomDuplicateID;
  }

  if (size_t(size) > kMaxContainerSize - kHeaderSize) return kErrMemFull;
  std::vector<uint8_t> atom(kHeaderSize + size_t(size));
  PutHeader(atom.data(), uint32_t(atom.size()), type, id, 0);
  if (size > 0) std::memcpy(atom.data() + kHeaderSize, data, size_t(size));

  const size_t at = before >= 0 ? t.nodes[size_t(before)].offset : pn.offset + pn.size;
  std::vector<uint8_t> out;
  if (LMSErr err = Splice(t, p, at, 0, atom.data(), atom.size(), &out); err != kErrNone) return err;
  Put16(out.data() + pn.offset + 14, uint16_t(pn.childCount + 1));
  if (LMSErr err = Store(container, out); err != kErrNone) return err;
  if (outAtom != nullptr) *outAtom = HostAtom(at);
  return kErrNone;
}

HostAtom HostAtomFindChildByID(HostAtomContainer container, HostAtom parent, FourCC type, uint32_t id,
                               uint16_t* outIndex) {
  if (outIndex != nullptr) *outIndex = 0;
  Tree t;
  if (Load(container, &t) != kErrNone) return 0;
  const int32_t p = ParentNode(t, parent);
  if (p < 0) return 0;
  uint16_t seen = 0;
  for (int32_t k = t.nodes[size_t(p)].firstChild; k >= 0; k = t.nodes[size_t(k)].nextSibling) {
    const Node& n = t.nodes[size_t(k)];
    if (n.type != type) continue;
    ++seen;
    if (n.id == id) {
      if (outIndex != nullptr) *outIndex = seen;
      return HostAtom(n.offset);
    }
  }
  return 0;
}

HostAtom HostAtomFindChildByIndex(HostAtomContainer container, HostAtom parent, FourCC type, uint16_t index,
                                  uint32_t* outID) {
  if (outID != nullptr) *outID = 0;
  Tree t;
  if (index == 0 || Load(container, &t) != kErrNone) return 0;
  const int32_t p = ParentNode(t, parent);
  if (p < 0) return 0;
  const int32_t k = NthOfType(t, p, type, index, nullptr);
  if (k < 0) return 0;
  if (outID != nullptr) *outID = t.nodes[size_t(k)].id;
  return HostAtom(t.nodes[size_t(k)].offset);
}

int32_t HostAtomCountChildrenOfType(HostAtomContainer container, HostAtom parent, FourCC type) {
  Tree t;
  if (Load(container, &t) != kErrNone) return 0;
  const int32_t p = ParentNode(t, parent);
  if (p < 0) return 0;
  uint32_t count = 0;
  NthOfType(t, p, type, 0, &count);
  return int32_t(count);
}

int32_t HostAtomCountChildren(HostAtomContainer container, HostAtom parent) {
  Tree t;
  if (Load(container, &t) != kErrNone) return 0;
  const int32_t p = ParentNode(t, parent);
  return p < 0 ? 0 : int32_t(t.nodes[size_t(p)].childCount);
}

LMSErr HostAtomGetDataPointer(HostAtomContainer container, HostAtom atom, int32_t* outSize, Ptr* outData) {
  if (outSize != nullptr) *outSize = 0;
  if (outData != nullptr) *outData = nullptr;
  Tree t;
  int32_t k = 0;
  if (LMSErr err = LoadDataAtom(container, atom, &t, &k); err != kErrNone) return err;
  const Node& n = t.nodes[size_t(k)];
  if (outSize != nullptr) *outSize = int32_t(n.size - kHeaderSize);
  if (outData != nullptr) *outData = *container + n.offset + kHeaderSize;
  return kErrNone;
}

LMSErr HostAtomCopyData(HostAtomContainer container, HostAtom atom, int32_t maxSize, void* buffer,
                        int32_t* outActual) {
  if (outActual != nullptr) *outActual = 0;
  if (maxSize < 0 || (maxSize > 0 && buffer == nullptr)) return kErrParam;
  Tree t;
  int32_t k = 0;
  if (LMSErr err = LoadDataAtom(container, atom, &t, &k); err != kErrNone) return err;
  const Node& n = t.nodes[size_t(k)];
  const size_t copied = std::min(size_t(maxSize), size_t(n.size - kHeaderSize));
  if (copied > 0) std::memcpy(buffer, t.bytes + n.offset + kHeaderSize, copied);
  if (outActual != nullptr) *outActual = int32_t(copied);
  return kErrNone;
}

LMSErr HostAtomSetData(HostAtomContainer container, HostAtom atom, int32_t size, const void* data) {
  if (size < 0 || (size > 0 && data == nullptr)) return kErrParam;
  Tree t;
  int32_t k = 0;
  if (LMSErr err = LoadDataAtom(container, atom, &t, &k); err != kErrNone) return err;
  const Node& n = t.nodes[size_t(k)];
  // The caller's bytes may lie inside this container: copy them first.
  const std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  std::vector<uint8_t> out;
  if (LMSErr err = Splice(t, k, n.offset + kHeaderSize, n.size - kHeaderSize, copy.data(), copy.size(), &out);
      err != kErrNone)
    return err;
  return Store(container, out);
}

LMSErr HostAtomReplace(HostAtomContainer target, HostAtom targetAtom, HostAtomContainer source, HostAtom sourceAtom) {
  Tree s;
  if (LMSErr err = Load(source, &s); err != kErrNone) return err;
  const int32_t sk = s.Find(sourceAtom);
  if (sk < 0) return kErrAtomNotFound;
  const Node& sn = s.nodes[size_t(sk)];
  const std::vector<uint8_t> content(s.bytes + sn.offset + kHeaderSize, s.bytes + sn.offset + sn.size);
  const uint16_t children = sn.childCount;

  Tree t;
  if (LMSErr err = Load(target, &t); err != kErrNone) return err;
  const int32_t tk = t.Find(targetAtom);
  if (tk < 0) return kErrAtomNotFound;
  const Node& tn = t.nodes[size_t(tk)];
  if (tk == 0 && children == 0 && !content.empty()) return kErrAtomHasData;  // the root holds no data
  std::vector<uint8_t> out;
  if (LMSErr err = Splice(t, tk, tn.offset + kHeaderSize, tn.size - kHeaderSize, content.data(), content.size(),
                          &out);
      err != kErrNone)
    return err;
  Put16(out.data() + tn.offset + 14, children);
  return Store(target, out);
}

LMSErr HostAtomRemove(HostAtomContainer container, HostAtom atom) {
  Tree t;
  if (LMSErr err = Load(container, &t); err != kErrNone) return err;
  const int32_t k = t.Find(atom);
  if (k <= 0) return kErrAtomNotFound;  // the root cannot be removed
  const Node& n = t.nodes[size_t(k)];
  const Node& parent = t.nodes[size_t(n.parent)];
  std::vector<uint8_t> out;
  if (LMSErr err = Splice(t, n.parent, n.offset, n.size, nullptr, 0, &out); err != kErrNone) return err;
  Put16(out.data() + parent.offset + 14, uint16_t(parent.childCount - 1));
  return Store(container, out);
}

LMSErr HostAtomGetTypeAndID(HostAtomContainer container, HostAtom atom, FourCC* outType, uint32_t* outID) {
  if (outType != nullptr) *outType = 0;
  if (outID != nullptr) *outID = 0;
  Tree t;
  if (LMSErr err = Load(container, &t); err != kErrNone) return err;
  const int32_t k = t.Find(atom);
  if (k < 0) return kErrAtomNotFound;
  if (outType != nullptr) *outType = t.nodes[size_t(k)].type;
  if (outID != nullptr) *outID = t.nodes[size_t(k)].id;
  return kErrNone;
}

LMSErr HostAtomNextChildAnyType(HostAtomContainer container, HostAtom parent, HostAtom current, HostAtom* outNext) {
  if (outNext == nullptr) return kErrParam;
  *outNext = 0;
  Tree t;
  if (LMSErr err = Load(container, &t); err != kErrNone) return err;
  const int32_t p = ParentNode(t, parent);
  if (p < 0) return kErrAtomNotFound;
  int32_t next = t.nodes[size_t(p)].firstChild;
  if (current != 0) {
    const int32_t c = t.Find(current);
    if (c <= 0 || t.nodes[size_t(c)].parent != p) return kErrAtomNotFound;
    next = t.nodes[size_t(c)].nextSibling;
  }
  if (next >= 0) *outNext = HostAtom(t.nodes[size_t(next)].offset);
  return kErrNone;
}

LMSErr HostAtomCopyToNewContainer(HostAtomContainer container, HostAtom atom, HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  Tree t;
  if (LMSErr err = Load(container, &t); err != kErrNone) return err;
  const int32_t k = t.Find(atom);
  if (k < 0) return kErrAtomNotFound;
  std::vector<uint8_t> bytes;
  if (k == 0) {
    bytes.assign(t.bytes, t.bytes + t.size);
  } else {
    const Node& n = t.nodes[size_t(k)];
    bytes.resize(kHeaderSize);
    PutHeader(bytes.data(), uint32_t(kHeaderSize + n.size), kRootType, kRootID, 1);
    bytes.insert(bytes.end(), t.bytes + n.offset, t.bytes + n.offset + n.size);
  }
  *outContainer = NewContainer(bytes);
  return *outContainer ? LMSErr(kErrNone) : LMSErr(kErrMemFull);
}

LMSErr HostAtomLockContainer(HostAtomContainer container) {
  if (container == nullptr) return kErrNilHandle;
  if (IsHostHandle(container)) HostLockHandle(container);
  return kErrNone;
}

LMSErr HostAtomUnlockContainer(HostAtomContainer container) {
  if (container == nullptr) return kErrNilHandle;
  if (IsHostHandle(container)) HostUnlockHandle(container);
  return kErrNone;
}

}  // namespace lumaro
