#!/usr/bin/env bash
# Installs what is needed, builds the release preset and runs lmsplay.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends cmake ninja-build g++ libgtest-dev libgmock-dev googletest libexpat1-dev libpng-dev
cmake --preset release
cmake --build --preset release -j"$(nproc)"
exec build/release/stage/lmsplay "${@:---components}"
