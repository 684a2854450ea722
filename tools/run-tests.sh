#!/usr/bin/env bash
# Builds with the asan preset and runs the whole test suite, then builds
# the libFuzzer targets (clang) and gives each a short bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
cmake --preset asan
cmake --build --preset asan -j"$jobs"
# intercept_tls_get_addr=0: the sanitizer runtime's tracking of dynamic TLS
# records a bogus block for modules that are loaded at run time (the host
# library, the streaming library), and the leak checker then crashes
# scanning it at exit. Dynamic TLS holds no heap pointers at exit here.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --preset asan -j"$jobs"

if command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz
  cmake --build --preset fuzz -j"$jobs"
  ctest --test-dir build/fuzz/tests/fuzz -j"$jobs" --output-on-failure
fi
