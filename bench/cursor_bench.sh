#!/usr/bin/env bash
# Cursor identification costs and the resting sampler's CPU share, on a
# private X server with a cursor theme.
#   bench/cursor_bench.sh [build-dir] [sampler-seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
ninja -C "$build" cursor_bench >/dev/null
XCURSOR_THEME=${XCURSOR_THEME:-DMZ-White} \
  "$root/scripts/with-test-env.sh" "$build/bench/cursor_bench" "$seconds"
