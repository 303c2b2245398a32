#!/usr/bin/env bash
# What recording one window costs beside recording the same area of the
# screen: vireo's session on a private Xvfb records bench/scroll_client's
# 960x540 window at (100, 100), once by its id ("window") and once as that
# rectangle of the display ("area"), while the window scrolls a text-like
# page 60 times a second and while it stands still. Prints vireo's CPU
# seconds, peak RSS, frames in the file and file size for each.
# Usage: bench/window_bench.sh [build-dir] [seconds] [WxH]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_RUN="${2:-10}"
SIZE="${3:-2880x1800}"
W="${SIZE%x*}"
H="${SIZE#*x}"
VIREO="$BUILD/vireo"
CLIENT="$BUILD/bench/scroll_client"
for tool in "$VIREO" "$CLIENT"; do
  [ -x "$tool" ] || { echo "missing $tool: build the vireo and scroll_client targets" >&2; exit 1; }
done

WORK="$(mktemp -d)"
# shellcheck source=x11_bench_env.sh
. "$ROOT/bench/x11_bench_env.sh"

# record CONTENT LABEL START-KEYS: one session while the client draws.
record() {
  local content=$1 label=$2 keys=$3
  "$CLIENT" "$((SECONDS_RUN + 3))" "$content" >"$WORK/client.out" &
  local client=$!
  for _ in $(seq 1 50); do grep -q '^window' "$WORK/client.out" && break; sleep 0.1; done
  local id
  id=$(awk '/^window/ { print $2 }' "$WORK/client.out")
  keys=${keys//WINDOW/$id}
  {
    echo "{\"cmd\":\"start\",\"out\":\"$WORK/$label.mp4\",$keys}"
    sleep "$SECONDS_RUN"
    echo '{"cmd":"stop"}'
    sleep 5
  } | /usr/bin/time -v -o "$WORK/$label.time" "$VIREO" >"$WORK/$label.out" 2>"$WORK/$label.err" || true
  wait "$client"
  grep -q '"stopped"' "$WORK/$label.out" || { echo "$label: no stop" >&2; cat "$WORK/$label.out" "$WORK/$label.err" >&2; exit 1; }
  read -r cpu rss < <(measure "$WORK/$label.time")
  printf "  %-7s cpu %6.2f s  rss %4d MiB  frames %5s  file %6.2f MB\n" "$label" "$cpu" "$rss" \
    "$(frames_in "$WORK/$label.mp4")" "$(megabytes "$WORK/$label.mp4")"
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); ${W}x${H}, ${SECONDS_RUN} s each"
for content in scroll still; do
  echo "== $content"
  record "$content" window '"window":WINDOW'
  record "$content" area '"rect":{"x":100,"y":100,"width":960,"height":540}'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
