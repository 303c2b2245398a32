#!/usr/bin/env bash
# BGRA to BT.709 4:2:0 conversion: nanoseconds per pixel (wall and process
# CPU) of libswscale's exact path against vireo's own conversion, at 1080p
# and 2880x1800, for a whole frame and a 960x540 changed area.
#   bench/color_bench.sh [build-dir] [seconds per case]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-1}
ninja -C "$build" color_bench >/dev/null
echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/color_bench" "$seconds"
