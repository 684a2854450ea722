// Test support: atom trees read out of host atom containers, and a text
// form of them for comparisons and failure messages: one line per atom,
// indented by depth, "type id=N" then either its data (quoted text when
// every byte is printable, a trailing NUL shown as \0; hex otherwise) or,
// for an atom with children, nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/host_calls.h"

namespace lmstest {

struct AtomNode {
  FourCC type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> data;
  std::vector<AtomNode> children;
};

// The children of parent, in order, each with its subtree.
inline std::vector<AtomNode> ReadAtomChildren(HostAtomContainer c, HostAtom parent) {
  std::vector<AtomNode> out;
  HostAtom child = 0;
  const int32_t n = HostAtomCountChildren(c, parent);
  for (int32_t i = 0; i < n; ++i) {
    if (HostAtomNextChildAnyType(c, parent, child, &child) != 0 || child == 0) break;
    AtomNode node;
    HostAtomGetTypeAndID(c, child, &node.type, &node.id);
    if (HostAtomCountChildren(c, child) > 0) {
      node.children = ReadAtomChildren(c, child);
    } else {
      int32_t size = 0;
      Ptr p = nullptr;
      HostAtomLockContainer(c);
      if (HostAtomGetDataPointer(c, child, &size, &p) == 0 && size > 0)
        node.data.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + size);
      HostAtomUnlockContainer(c);
    }
    out.push_back(std::move(node));
  }
  return out;
}

inline std::string AtomTypeText(FourCC t) {
  std::string s;
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char ch = char((t >> shift) & 0xFF);
    printable = printable && ch >= 0x20 && ch < 0x7F;
    s += ch;
  }
  if (printable) return "'" + s + "'";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", t);
  return hex;
}

inline std::string AtomDataText(const std::vector<uint8_t>& d) {
  if (d.empty()) return "";
  size_t n = d.size();
  const bool nul = d.back() == 0;
  if (nul) --n;
  bool text = n > 0;
  for (size_t i = 0; i < n && text; ++i) text = d[i] >= 0x20 && d[i] < 0x7F && d[i] != '"';
  if (text) return " \"" + std::string(d.begin(), d.begin() + long(n)) + (nul ? "\\0" : "") + "\"";
  std::string s = " [" + std::to_string(d.size()) + "]";
  char b[4];
  for (uint8_t v : d) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

inline void DumpAtoms(const std::vector<AtomNode>& nodes, int depth, std::string* out) {
  for (const AtomNode& a : nodes) {
    *out += std::string(size_t(depth) * 2, ' ') + AtomTypeText(a.type) + " id=" + std::to_string(a.id) +
            AtomDataText(a.data) + "\n";
    DumpAtoms(a.children, depth + 1, out);
  }
}

inline std::string DumpAtoms(const std::vector<AtomNode>& nodes) {
  std::string out;
  DumpAtoms(nodes, 0, &out);
  return out;
}

// The whole container below the root.
inline std::string DumpContainer(HostAtomContainer c) { return DumpAtoms(ReadAtomChildren(c, kHostAtomRoot)); }

}  // namespace lmstest
