# Sourced by the X11 capture benchmarks: checks for Xvfb, ffprobe and
# /usr/bin/time, then a private Xvfb of W x H in $WORK
# (removed on exit; BENCH_KEEP=<folder> keeps vireo's recordings), and the
# figures every run reports. The caller sets W, H and WORK (a fresh folder).

for tool in Xvfb ffprobe; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

xvfb_pid=""
x11_bench_cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  # BENCH_KEEP=<folder> keeps vireo's recordings, for bench/encoder_threads_bench.sh.
  if [ -n "${BENCH_KEEP:-}" ]; then
    for f in "$WORK"/vireo-*.mp4; do [ -e "$f" ] && cp "$f" "$BENCH_KEEP/$(basename "$f" .mp4)-${W}x${H}.mp4"; done
  fi
  rm -rf "$WORK"
}
trap x11_bench_cleanup EXIT

Xvfb -displayfd 1 -screen 0 "${W}x${H}x24" -nolisten tcp -noreset +extension RANDR +extension Composite \
  +extension DAMAGE +extension XFIXES +extension MIT-SHM >"$WORK/display" 2>"$WORK/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/display" ] && break
  sleep 0.1
done
[ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$WORK/display" | tr -d '[:space:]')"

# CPU seconds (user + system) and peak RSS in MiB from a `/usr/bin/time -v` report.
measure() {
  awk -F': ' '
    /User time/ { cpu += $2 }
    /System time/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 / 1024 }
    END { printf "%.2f %.0f\n", cpu, rss }' "$1"
}
# The X server's CPU seconds so far: what grabbing costs it.
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / hz }' "/proc/$xvfb_pid/stat"
}
megabytes() {
  awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f\n", b / 1e6 }'
}
frames_in() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}
