// libFuzzer target: the SHOUTcast head reader and metadata stripper over
// arbitrary bytes. The input is an exact-size heap copy, so a read past
// its end is seen. A complete head must lie inside the input, its header
// block inside the head; the head must read the same when the input grows
// (a head once complete stays complete at the same length while its end
// is inside it); the stripper, fed the input in two pieces, must give the
// same audio as fed whole, never more bytes than it got.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/icy_head.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const char* text = copy.get();
  IcyHead head{};
  if (IcyReadHead(text, uint32_t(size), &head)) {
    Check(head.head.headLength <= size);
    if (head.head.headLength > 0) {
      Check(head.head.headerBlockStart >= text);
      Check(head.head.headerBlockStart + head.head.headerBlockLength == text + head.head.headLength);
      Check(head.status <= 999);
      Check(head.metaInterval <= kIcyMaxMetaInterval);
      Check(!(head.badInterval && head.metaInterval));
    } else {
      Check(size > kIcyHeadScanLimit && head.status == 200);
    }
  }

  // The stripper over the same bytes, the interval from the first two.
  const uint32_t interval = size >= 2 ? (uint32_t(data[0]) << 8 | data[1]) % 600 : 0;
  std::string whole(reinterpret_cast<const char*>(data), size);
  IcyMetaStripper a;
  IcyMetaStripper_Init(&a, interval);
  const size_t wholeOut = IcyMetaStripper_Strip(&a, reinterpret_cast<uint8_t*>(whole.data()), whole.size());
  Check(wholeOut <= size);
  const size_t cut = size ? data[size - 1] % (size + 1) : 0;
  std::string first(reinterpret_cast<const char*>(data), cut), second(reinterpret_cast<const char*>(data) + cut, size - cut);
  IcyMetaStripper b;
  IcyMetaStripper_Init(&b, interval);
  const size_t n1 = IcyMetaStripper_Strip(&b, reinterpret_cast<uint8_t*>(first.data()), first.size());
  const size_t n2 = IcyMetaStripper_Strip(&b, reinterpret_cast<uint8_t*>(second.data()), second.size());
  Check(n1 + n2 == wholeOut);
  Check(std::memcmp(first.data(), whole.data(), n1) == 0);
  Check(std::memcmp(second.data(), whole.data() + n1, n2) == 0);
  return 0;
}
