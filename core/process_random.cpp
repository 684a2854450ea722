/*
 * Holds one Mersenne Twister behind a mutex for the two pseudo-random draws; the byte routine
 * bypasses it and reads from getrandom.
 */
#include "core/process_random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace {

struct ProcessGenerator {
  std::mutex lock;
  std::mt19937_64 engine;
  ProcessGenerator() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    engine.seed(seed);
  }
};

ProcessGenerator& Generator() {
  // Built on the first draw; the language makes this initialization thread-safe.
  static ProcessGenerator generator;
  return generator;
}

}  // namespace

uint32_t LMSProcessRandom32() {
  ProcessGenerator& g = Generator();
  std::lock_guard<std::mutex> hold(g.lock);
  return uint32_t(g.engine() >> 32);
}

double LMSProcessRandomUnit() {
  ProcessGenerator& g = Generator();
  std::lock_guard<std::mutex> hold(g.lock);
  // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53.
  return double(g.engine() >> 11) * 0x1.0p-53;
}

bool LMSSystemRandomBytes(void* out, size_t n) {
  if (out == nullptr && n != 0) return false;
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    // May deliver fewer bytes than asked, hence the loop.
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}
