#!/usr/bin/env bash
# Installs what is needed, builds the release preset and plays a stream.
#   bash tools/run-main.sh               starts the project's own loopback
#                                        RTSP server with a short clip, plays it
#                                        for a few seconds, and writes a PNG
#                                        snapshot, a WAV file and the statistics
#   bash tools/run-main.sh URL [options] plays any URL or file (lmsplay --help)
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends cmake ninja-build g++ libgtest-dev libgmock-dev googletest \
  libexpat1-dev libpng-dev libcurl4-openssl-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev \
  libswresample-dev nettle-dev libsodium-dev libpsl-dev pkg-config python3-gi python3-gst-1.0 gir1.2-gst-rtsp-server-1.0 \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly \
  gstreamer1.0-libav
cmake --preset release > /dev/null
# Only what playing needs: the player, the host, the library and its resources.
cmake --build --preset release -j"${LMS_JOBS:-$(nproc)}" --target lmsplay lmstreaming lmstreaming_resources
PLAY=build/release/stage/lmsplay
if [ "$#" -gt 0 ]; then exec "$PLAY" "$@"; fi

OUT="$(mktemp -d "${TMPDIR:-/tmp}/lmsplay.XXXXXX")"
/usr/bin/python3 tests/peers/rtsp_server.py --port 0 > "$OUT/server.log" 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true' EXIT
PORT=""
# The first start of GStreamer on a machine builds its plugin registry.
for _ in $(seq 1 600); do
  PORT="$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$OUT/server.log" 2>/dev/null | head -1)"
  [ -n "$PORT" ] && break
  sleep 0.1
done
if [ -z "$PORT" ]; then echo "the RTSP server did not start (see $OUT/server.log)" >&2; exit 2; fi
set +e
"$PLAY" --root "$OUT/root" --seconds 5 --snapshot "$OUT/snapshot.png" --wav "$OUT/sound.wav" \
  --stats-json "$OUT/stats.json" "rtsp://127.0.0.1:$PORT/av"
STATUS=$?
set -e
echo "snapshot:   $OUT/snapshot.png"
echo "sound:      $OUT/sound.wav"
echo "statistics: $OUT/stats.json"
exit "$STATUS"
