#include "core/atom_helpers.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"

namespace {

constexpr int32_t kLastAtomIndex = 0xffff;
constexpr size_t kField10End = 12;

}  // namespace

Ptr FindChildData(HostAtomContainer container, HostAtom parent, FourCC type, uint16_t index, int32_t* outSize) {
  if (outSize != nullptr) *outSize = 0;
  const HostAtom atom = HostAtomFindChildByIndex(container, parent, type, index, nullptr);
  if (atom == 0) return nullptr;
  int32_t size = 0;
  Ptr data = nullptr;
  if (HostAtomGetDataPointer(container, atom, &size, &data) != kErrNone || data == nullptr) return nullptr;
  if (outSize != nullptr) *outSize = size;
  return data;
}

LMSErr FindOrInsertChildAtom(HostAtomContainer container, HostAtom parent, FourCC type, HostAtom* outAtom,
                             bool* outCreated) {
  if (outCreated != nullptr) *outCreated = false;
  HostAtom atom = HostAtomFindChildByIndex(container, parent, type, 1, nullptr);
  LMSErr err = kErrNone;
  if (atom == 0) {
    err = HostAtomInsertChild(container, parent, type, 0, 0, 0, nullptr, &atom);
    if (err == kErrNone && outCreated != nullptr) *outCreated = true;
  }
  if (outAtom != nullptr) *outAtom = err == kErrNone ? atom : 0;
  return err;
}

LMSErr ClearHandleField10(Handle h) {
  if (h == nullptr || *h == nullptr) return kErrNilHandle;
  const LMSErr saved = HostLastMemoryError();
  const size_t size = HostHandleSize(h);
  const LMSErr sizeErr = HostLastMemoryError();
  HostSetMemoryError(saved);
  if (sizeErr != kErrNone) return sizeErr;
  if (size < kField10End) return kErrParam;
  (*h)[10] = 0;
  (*h)[11] = 0;
  return kErrNone;
}

LMSErr GetFirstStreamHeaderType(HostAtomContainer description, HostAtom parent, FourCC* outType) {
  if (outType == nullptr) return kErrParam;
  const HostAtom mstr = HostAtomFindChildByIndex(description, parent, FCC("mstr"), 1, nullptr);
  if (mstr == 0) return kErrStreamBadData;
  HostAtomLockContainer(description);
  int32_t size = 0;
  const Ptr header = FindChildData(description, mstr, FCC("mshd"), 1, &size);
  LMSErr err = kErrStreamBadData;
  if (header != nullptr && size >= 8) {
    std::memcpy(outType, header + 4, sizeof *outType);
    err = kErrNone;
  }
  HostAtomUnlockContainer(description);
  return err;
}

AtomIter* AtomIter_New(HostAtomContainer container, HostAtom parent, FourCC type) {
  auto* it = reinterpret_cast<AtomIter*>(LMSNewPtr(sizeof(AtomIter), kLMSAllocClear, nullptr));
  if (it == nullptr) return nullptr;
  *it = AtomIter{container, parent, type, 0};
  HostAtomLockContainer(container);
  return it;
}

bool AtomIter_Next(AtomIter* it, HostAtom* outAtom) {
  if (outAtom != nullptr) *outAtom = 0;
  if (it == nullptr || it->index >= kLastAtomIndex) return false;
  ++it->index;
  const HostAtom atom = HostAtomFindChildByIndex(it->container, it->parent, it->type, uint16_t(it->index), nullptr);
  if (outAtom != nullptr) *outAtom = atom;
  return atom != 0;
}

void AtomIter_Reset(AtomIter* it) {
  if (it != nullptr) it->index = 0;
}

void AtomIter_Dispose(AtomIter* it) {
  if (it == nullptr) return;
  HostAtomUnlockContainer(it->container);
  LMSDisposePtr(reinterpret_cast<Ptr>(it));
}
