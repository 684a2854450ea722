// The process's pseudo-random generator: one per process, seeded once from
// the operating system's random source, safe to call from any thread. The
// values it draws (SSRCs, stream ids, offsets, report-interval factors) are
// then neither shared by components opened in the same tick nor guessable
// from the tick count.
#pragma once

#include <cstdint>

uint32_t LMSProcessRandom32();
// Uniform in [0, 1).
double LMSProcessRandomUnit();
