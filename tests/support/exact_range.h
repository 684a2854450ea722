// Test support: the bytes of a text in a heap block of exactly their size,
// with no NUL after them, so that any read past the range is caught by
// AddressSanitizer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace lmstest {

class ExactRange {
 public:
  explicit ExactRange(const std::string& s) : size_(uint32_t(s.size())), bytes_(new char[s.size()]) {
    if (!s.empty()) std::memcpy(bytes_.get(), s.data(), s.size());
  }
  const char* data() const { return bytes_.get(); }
  const char* end() const { return bytes_.get() + size_; }
  uint32_t size() const { return size_; }
  // Offset of a pointer into the block, -1 for null.
  long at(const char* p) const { return p ? long(p - bytes_.get()) : -1; }

 private:
  uint32_t size_;
  std::unique_ptr<char[]> bytes_;
};

}  // namespace lmstest
