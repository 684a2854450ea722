// Test support for the JPEG reassembler: baseline JPEG files read into
// the parts RFC 2435 carries (size, sampling, quantization tables,
// restart interval, scan), and a packetizer that turns them into RFC 2435
// payloads with the options a test needs (Q, in-band tables, restart
// headers split at restart markers, fields).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jpegtest {

using Bytes = std::vector<uint8_t>;

struct JpegFile {
  uint16_t width = 0, height = 0;
  uint8_t sampling = 0;        // luma sampling: 0x21 or 0x22
  Bytes tables[4];             // by identifier, 64 bytes each (8-bit)
  uint8_t chromaTable = 0;     // the table the chrominance components use
  uint16_t restartInterval = 0;
  Bytes scan;                  // from after the SOS segment to before EOI
};

inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline bool Parse(const Bytes& d, JpegFile* out) {
  JpegFile f;
  size_t at = 2;
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  while (at + 4 <= d.size()) {
    if (d[at] != 0xFF) return false;
    const uint8_t m = d[at + 1];
    const size_t length = BE16(&d[at + 2]);
    const uint8_t* s = &d[at + 4];
    if (at + 2 + length > d.size()) return false;
    if (m == 0xDB) {
      for (size_t i = 0; i + 65 <= length - 2; i += 65) f.tables[s[i] & 3].assign(s + i + 1, s + i + 65);
    } else if (m == 0xDD) {
      f.restartInterval = BE16(s);
    } else if (m == 0xC0) {
      f.height = BE16(s + 1);
      f.width = BE16(s + 3);
      f.sampling = s[7];
      f.chromaTable = s[11];
    } else if (m == 0xDA) {
      // The scan ends at its EOI: in entropy-coded data 0xFF is followed
      // only by 0x00 or a restart marker.
      const size_t begin = at + 2 + length;
      for (size_t i = begin; i + 1 < d.size(); ++i) {
        if (d[i] == 0xFF && d[i + 1] == 0xD9) {
          f.scan.assign(d.begin() + long(begin), d.begin() + long(i));
          *out = f;
          return true;
        }
      }
      return false;
    }
    at += 2 + length;
  }
  return false;
}

// JPEG files written one after another: cut before each SOI that starts a
// segment.
inline std::vector<Bytes> Split(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == 0xD8 && s[i + 2] == 0xFF) starts.push_back(i);
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k)
    out.emplace_back(s.begin() + long(starts[k]), s.begin() + long(k + 1 < starts.size() ? starts[k + 1] : s.size()));
  return out;
}

struct Options {
  uint8_t typeSpecific = 0;
  uint8_t q = 255;
  int tables = 2;               // in-band tables in the first packet (Q 128 and above): 1 or 2
  size_t mtu = 1000;            // scan bytes per packet (without restart headers)
  bool restart = false;         // restart headers, one packet per restart interval
  bool unaligned = false;       // restart count 0x3FFF and F = L = 1 on every packet
  int restartInterval = -1;     // -1: the file's
};

inline void Put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}

// RFC 2435 payloads of one JPEG. With restart headers each packet holds
// one restart interval, preceded by the marker that opens it (but the
// first one's).
inline std::vector<Bytes> Packetize(const JpegFile& f, const Options& o) {
  std::vector<std::pair<size_t, size_t>> pieces;  // scan ranges
  std::vector<uint16_t> counts;
  if (o.restart) {
    size_t begin = 0;
    uint16_t k = 0;
    for (size_t i = 0; i + 1 < f.scan.size(); ++i) {
      if (f.scan[i] == 0xFF && f.scan[i + 1] >= 0xD0 && f.scan[i + 1] <= 0xD7) {
        pieces.emplace_back(begin, i);
        counts.push_back(k++);
        begin = i;
        ++i;
      }
    }
    pieces.emplace_back(begin, f.scan.size());
    counts.push_back(k);
  } else {
    for (size_t at = 0; at < f.scan.size(); at += o.mtu) {
      pieces.emplace_back(at, std::min(f.scan.size(), at + o.mtu));
      counts.push_back(0);
    }
  }
  const uint8_t type = uint8_t((f.sampling == 0x22 ? 1 : 0) + (o.restart ? 64 : 0));
  std::vector<Bytes> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Bytes p = {o.typeSpecific, uint8_t(pieces[i].first >> 16), uint8_t(pieces[i].first >> 8),
               uint8_t(pieces[i].first), type, o.q, uint8_t(f.width / 8), uint8_t(f.height / 8)};
    if (o.restart) {
      Put16(&p, o.restartInterval >= 0 ? uint16_t(o.restartInterval) : f.restartInterval);
      const uint16_t c = o.unaligned ? 0x3FFF : counts[i];
      Put16(&p, uint16_t(0xC000 | c));
    }
    if (o.q >= 128 && pieces[i].first == 0) {
      p.insert(p.end(), {0, 0});
      Put16(&p, uint16_t(64 * o.tables));
      p.insert(p.end(), f.tables[0].begin(), f.tables[0].end());
      if (o.tables == 2) p.insert(p.end(), f.tables[f.chromaTable].begin(), f.tables[f.chromaTable].end());
    }
    p.insert(p.end(), f.scan.begin() + long(pieces[i].first), f.scan.begin() + long(pieces[i].second));
    out.push_back(p);
  }
  return out;
}

}  // namespace jpegtest
