// The internet data handler's data references as plain functions over
// their bytes: a URL, its NUL, then extension atoms {u32 size (the whole
// atom), four-char type, payload}, all big-endian. The walk stops at the
// first atom whose size is below 8 or runs past the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host_types.h"

constexpr FourCC kInetDHMIMEAtom = FCC("mime");
constexpr FourCC kInetDHChokeAtom = FCC("chok");
constexpr uint32_t kInetDHChokeFlag = 1;
constexpr uint32_t kInetDHChokeRate = 2;

struct InetDHAtom {
  FourCC type;
  size_t offset;  // of the atom's first byte in the reference
  size_t size;    // the whole atom
};

// The URL text: the bytes before the first NUL; false when there is none.
bool InetDHRefText(const uint8_t* bytes, size_t size, std::string* text);
// The extension atoms after the text's NUL.
std::vector<InetDHAtom> InetDHRefAtoms(const uint8_t* bytes, size_t size);
// The first atom of the type, or null.
const InetDHAtom* InetDHFindAtom(const std::vector<InetDHAtom>& atoms, FourCC type);

// What a 'chok' atom says: flags 1 (choke) or 2 (with a rate); false for
// another flags value or a payload too short for it.
struct InetDHChoke {
  uint32_t flags;
  uint32_t rate;
};
bool InetDHReadChoke(const uint8_t* atom, size_t size, InetDHChoke* out);
// A 'mime' payload (a length-prefixed string) as text of at most 255
// bytes, bounded by the payload.
std::string InetDHReadMIME(const uint8_t* atom, size_t size);

// The reference with the first atom of the type replaced by one holding
// payload (removed when payload is null; appended when there was none).
std::vector<uint8_t> InetDHSetAtom(const uint8_t* bytes, size_t size, FourCC type, const uint8_t* payload,
                                   size_t payloadSize);
