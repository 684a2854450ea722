#!/usr/bin/env bash
# lmsplay beside other clients of the same loopback RTSP server, in one run:
#   1. CPU seconds (user + system) for 10 s of the 1280x720 H.264 mount,
#      lmsplay decoding and drawing every frame, beside ffmpeg decoding the
#      same mount to nothing (-f null);
#   2. time from process start to the first drawn frame (lmsplay's
#      first_picture_seconds statistic), beside gst-launch-1.0 rtspsrc !
#      decodebin ! fakesink num-buffers=1 (start to exit after the first
#      decoded buffer, so an upper bound for it).
# Each figure is the median of RUNS runs (default 3); the ratios are
# lmsplay / peer (below 1: lmsplay needs less).
#   bash bench/play_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
PLAY="$BUILD/stage/lmsplay"
RUNS="${RUNS:-3}"
[ -x "$PLAY" ] || { echo "no $PLAY: build the release preset first" >&2; exit 2; }
OUT="$(mktemp -d "${TMPDIR:-/tmp}/lmsplay-bench.XXXXXX")"
/usr/bin/python3 tests/peers/rtsp_server.py --port 0 > "$OUT/server.log" 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true; rm -rf "$OUT"' EXIT
PORT=""
for _ in $(seq 1 600); do
  PORT="$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$OUT/server.log" | head -1)"
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "the RTSP server did not start" >&2; exit 2; }
URL="rtsp://127.0.0.1:$PORT/h264-big"

# CPU seconds of a command: user + system of the process and its children.
cpu() {
  /usr/bin/python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime)' "$@"
}
wall() {
  /usr/bin/python3 -c 'import subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
print(time.monotonic() - t)' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

for i in $(seq 1 "$RUNS"); do
  rm -rf "$OUT/root"
  cpu "$PLAY" --root "$OUT/root" --seconds 10 --stats-json "$OUT/stats-$i.json" "$URL" >> "$OUT/cpu-lmsplay"
  sed -n 's/.*"first_picture_seconds": \([0-9.]*\).*/\1/p' "$OUT/stats-$i.json" >> "$OUT/first-lmsplay"
  cpu ffmpeg -nostdin -loglevel error -rtsp_transport udp -i "$URL" -t 10 -f null - >> "$OUT/cpu-ffmpeg"
  wall gst-launch-1.0 -q rtspsrc location="$URL" ! decodebin ! fakesink num-buffers=1 >> "$OUT/first-gst"
done
L_CPU=$(median < "$OUT/cpu-lmsplay"); F_CPU=$(median < "$OUT/cpu-ffmpeg")
L_FIRST=$(median < "$OUT/first-lmsplay"); G_FIRST=$(median < "$OUT/first-gst")
printf 'CPU seconds per 10 s of 720p H.264:  lmsplay %.2f  ffmpeg %.2f  ratio %s\n' \
  "$L_CPU" "$F_CPU" "$(ratio "$L_CPU" "$F_CPU")"
printf 'first drawn frame (s from start):    lmsplay %.3f  rtspsrc %.3f  ratio %s\n' \
  "$L_FIRST" "$G_FIRST" "$(ratio "$L_FIRST" "$G_FIRST")"
