// The process's pseudo-random generator: one per process, seeded once from
// the operating system's random source, safe to call from any thread. The
// values it draws (SSRCs, stream ids, offsets, report-interval factors) are
// then neither shared by components opened in the same tick nor guessable
// from the tick count.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t LMSProcessRandom32();
// Uniform in [0, 1).
double LMSProcessRandomUnit();

// Bytes straight from the operating system's random source, for values an
// attacker must not guess (client nonces); false when the source fails.
bool LMSSystemRandomBytes(void* out, size_t n);
