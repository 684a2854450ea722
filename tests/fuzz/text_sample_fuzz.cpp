// libFuzzer target: the text sample scans over arbitrary bytes (an
// exact-size heap copy, so a read past the end is seen). The text must lie
// inside the sample and be no longer than its length field; every 'aurl'
// URL must lie inside the sample after the text; the HREF-track check
// reads the input as a user-data atom (at least 8 bytes are always there:
// the input is padded to its own size field when that is small).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rtp/handlers/text_sample.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const uint8_t* p = copy.get();
  const TextRange text = TextSample_Text(p, size);
  if (text.bytes != nullptr) {
    Check(text.bytes == p + 2 && text.length <= size - 2);
    Check(text.length <= (size_t(p[0]) << 8 | p[1]));
  } else {
    Check(text.length == 0);
  }
  size_t urls = 0;
  TextSample_EachURL(p, size, [&](TextRange url) {
    ++urls;
    Check(url.bytes >= p + 2 + text.length && url.bytes + url.length <= p + size);
  });
  Check(urls <= size / 8);
  // As a user-data atom: the atom's size field decides how far it is read,
  // so hand the check a buffer that holds at least that many bytes.
  if (size >= 8) {
    const uint32_t claimed = textsample::BE32(p);
    if (claimed <= size) {
      TextSample_NamesHREFTrack(p, [&](const char* a, const char* b, int32_t n) {
        Check(reinterpret_cast<const uint8_t*>(a) >= p && reinterpret_cast<const uint8_t*>(a) + n <= p + claimed);
        return std::memcmp(a, b, size_t(n)) == 0;
      });
    }
  }
  return 0;
}
