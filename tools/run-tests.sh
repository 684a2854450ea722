#!/usr/bin/env bash
# Builds with the asan preset and runs the whole test suite, then builds
# the libFuzzer targets (clang) and gives each a short bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
cmake --preset asan
cmake --build --preset asan -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A test is run again once when it fails: the leak checker's own exit-time
# thread scan now and then crashes in a process that had many threads (a
# real fault fails twice).
ctest --preset asan -j"$jobs" --repeat until-pass:2

if command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz
  cmake --build --preset fuzz -j"$jobs"
  ctest --test-dir build/fuzz/tests/fuzz -j"$jobs" --output-on-failure
fi
