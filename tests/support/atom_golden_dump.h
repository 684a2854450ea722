// Test support: a readable dump of an atom container, one line per atom,
// children indented under their parent:
//
//   type [id] #index (size): "text" or hex bytes
//
// The type is its four characters (other bytes as \xNN); the data is shown
// as quoted text when every byte is printable ASCII, else as hexadecimal
// bytes in memory order. Golden files of importer output are such dumps.
#pragma once

#include <cstdio>
#include <string>

#include "core/host_calls.h"

namespace lmstest {

inline std::string FourCCText(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned char c = static_cast<unsigned char>(code >> shift);
    if (c >= 32 && c < 127 && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

inline std::string AtomDataText(const char* data, int32_t size) {
  bool printable = size > 0;
  for (int32_t i = 0; i < size && printable; ++i) printable = data[i] >= 32 && data[i] < 127;
  if (printable) return "\"" + std::string(data, static_cast<size_t>(size)) + "\"";
  std::string s;
  for (int32_t i = 0; i < size; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(data[i]));
    s += hex;
  }
  return s;
}

inline void DumpAtoms(HostAtomContainer c, HostAtom parent, int depth, std::string* out) {
  const int32_t children = HostAtomCountChildren(c, parent);
  HostAtom child = 0;
  for (int32_t i = 0; i < children; ++i) {
    if (HostAtomNextChildAnyType(c, parent, child, &child) != 0 || child == 0) {
      *out += "<broken>\n";
      return;
    }
    uint32_t type = 0, id = 0;
    HostAtomGetTypeAndID(c, child, &type, &id);
    // The index among the siblings of the same type.
    uint16_t index = 0;
    HostAtomFindChildByID(c, parent, type, id, &index);
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += FourCCText(type) + " [" + std::to_string(id) + "] #" + std::to_string(index);
    if (HostAtomCountChildren(c, child) == 0) {
      int32_t size = 0;
      Ptr data = nullptr;
      HostAtomGetDataPointer(c, child, &size, &data);
      line += " (" + std::to_string(size) + ")";
      if (size > 0) line += ": " + AtomDataText(data, size);
      *out += line + "\n";
    } else {
      *out += line + "\n";
      DumpAtoms(c, child, depth + 1, out);
    }
  }
}

// The dump of the whole container.
inline std::string DumpAtomContainer(HostAtomContainer c) {
  std::string out;
  DumpAtoms(c, kHostAtomRoot, 0, &out);
  return out;
}

}  // namespace lmstest
