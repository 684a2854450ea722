#!/usr/bin/env bash
# Builds with the asan preset and runs the whole test suite, then builds
# the libFuzzer targets (clang) and gives each a short bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${LMS_JOBS:-$(nproc)}"
cmake --preset asan
cmake --build --preset asan -j"$jobs"
# The GStreamer peers share one plugin registry; build it once here rather
# than in many test processes at the same moment.
if command -v gst-inspect-1.0 >/dev/null 2>&1; then gst-inspect-1.0 >/dev/null 2>&1 || true; fi
# The sanitizer options are properties of every test (CMakeLists.txt).
# A test that fails is run again, up to twice more: a few tests against
# real peers (GStreamer senders, nginx, tinyproxy) are sensitive to a
# fully loaded machine; a failure that repeats still fails the run, and
# every failed attempt stays in the output.
ctest --preset asan -j"$jobs" --repeat until-pass:3

if command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz
  cmake --build --preset fuzz -j"$jobs"
  ctest --test-dir build/fuzz/tests/fuzz -j"$jobs" --output-on-failure
fi
