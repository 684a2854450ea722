/*
 * Reads and rewrites data references held as plain bytes, keeping no state between calls. The
 * first NUL decides the layout: the text ends there and the atom walk starts one byte later.
 * InetDHSetAtom uses the same walk to find the span it replaces, while the two payload readers
 * take one whole atom, head included, and check its length themselves.
 */
#include "inet/inet_dh_dataref.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

constexpr size_t kAtomHead = 8;

}  // namespace

bool InetDHRefText(const uint8_t* bytes, size_t size, std::string* text) {
  const void* nul = bytes ? std::memchr(bytes, 0, size) : nullptr;
  if (nul == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(bytes), size_t(static_cast<const uint8_t*>(nul) - bytes));
  return true;
}

std::vector<InetDHAtom> InetDHRefAtoms(const uint8_t* bytes, size_t size) {
  std::vector<InetDHAtom> atoms;
  const void* nul = bytes ? std::memchr(bytes, 0, size) : nullptr;
  if (nul == nullptr) return atoms;
  size_t at = size_t(static_cast<const uint8_t*>(nul) - bytes) + 1;
  // at never passes size, so the unsigned subtraction cannot wrap: the NUL lies inside the bytes
  // and each step is checked against what is left. With 10 bytes left, an atom of size 8 leaves 2,
  // which ends the walk.
  while (size - at >= kAtomHead) {
    const uint32_t atomSize = Get32(bytes + at);
    if (atomSize < kAtomHead || atomSize > size - at) break;
    atoms.push_back({Get32(bytes + at + 4), at, atomSize});
    at += atomSize;
  }
  return atoms;
}

const InetDHAtom* InetDHFindAtom(const std::vector<InetDHAtom>& atoms, FourCC type) {
  for (const InetDHAtom& a : atoms)
    if (a.type == type) return &a;
  return nullptr;
}

bool InetDHReadChoke(const uint8_t* atom, size_t size, InetDHChoke* out) {
  // 12 bytes are the head and the flags. A rate takes 4 more, so flags 2 in a 12-byte atom is
  // refused.
  if (size < 12) return false;
  const uint32_t flags = Get32(atom + 8);
  if (flags == kInetDHChokeFlag) {
    *out = {flags, 0};
    return true;
  }
  if (flags == kInetDHChokeRate && size >= 16) {
    *out = {flags, Get32(atom + 12)};
    return true;
  }
  return false;
}

std::string InetDHReadMIME(const uint8_t* atom, size_t size) {
  if (size <= kAtomHead) return {};
  const size_t payload = size - kAtomHead;
  // The first payload byte claims the length. An atom of 14 bytes has a payload of 6, so a claim
  // of 200 is cut to 5.
  const size_t length = std::min<size_t>(atom[kAtomHead], payload - 1);
  return std::string(reinterpret_cast<const char*>(atom + kAtomHead + 1), std::min<size_t>(length, 255));
}

std::vector<uint8_t> InetDHSetAtom(const uint8_t* bytes, size_t size, FourCC type, const uint8_t* payload,
                                   size_t payloadSize) {
  std::vector<uint8_t> out(bytes, bytes + size);
  if (!bytes || !std::memchr(bytes, 0, size)) return out;
  const std::vector<InetDHAtom> atoms = InetDHRefAtoms(bytes, size);
  const InetDHAtom* found = InetDHFindAtom(atoms, type);
  std::vector<uint8_t> atom;
  if (payload) {
    Put32(&atom, uint32_t(payloadSize + kAtomHead));
    Put32(&atom, type);
    atom.insert(atom.end(), payload, payload + payloadSize);
  }
  if (found) {
    // out is still an exact copy of the input here, so the walk's offsets fit it. With a null
    // payload atom is empty, and the insert adds nothing.
    out.erase(out.begin() + ptrdiff_t(found->offset), out.begin() + ptrdiff_t(found->offset + found->size));
    out.insert(out.begin() + ptrdiff_t(found->offset), atom.begin(), atom.end());
  } else if (payload) {
    // Behind the last atom the walk reaches (anything after it is not an atom).
    const size_t end = atoms.empty() ? size_t(static_cast<const uint8_t*>(std::memchr(bytes, 0, size)) - bytes) + 1
                                     : atoms.back().offset + atoms.back().size;
    // Trailing bytes are cut off, since the walk would stop at them and not reach the new atom.
    out.resize(end);
    out.insert(out.end(), atom.begin(), atom.end());
  }
  return out;
}
