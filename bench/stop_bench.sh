#!/usr/bin/env bash
# What the stop costs as a recording grows: self-test recordings (both audio
# sources, 30 fps, a small picture: the cost depends on the length and the
# number of samples, not on the picture) of 1, 10 and 60 minutes, each
# mixed ("mixed": while recording, or at the stop when the binary mixes
# then) and kept as two tracks ("two tracks").
# Prints, per recording: the time from the stop to the finished file (the
# writer's finish plus the mix), the file size, the bytes of the samples,
# the index (movie box, fragment boxes) and the bytes that nothing in the
# file refers to.
#
# Usage: bench/stop_bench.sh [path/to/vireo] [path/to/baseline-vireo]
# A baseline binary (an older build) is run the same way, for a before and
# after. VIREO_STOP_BENCH_MINUTES overrides the lengths ("1 10 60"; empty: none),
# VIREO_STOP_BENCH_LABEL the first binary's label ("after").
# VIREO_STOP_BENCH_OFFLINE=1 also times --mixdown on each two-track file.
# VIREO_STOP_BENCH_LIVE=<seconds> adds one live session of that length
# (private X server and audio server, both sources, a still screen, a tone
# played into the sink when build/tests/pulse_player is there): the
# time from the "stop" command to the "stopped" event, and the file's layout
# as above.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
vireo="${1:-$here/../build/vireo}"
baseline="${2:-}"
minutes="${VIREO_STOP_BENCH_MINUTES-1 10 60}"
[ -x "$vireo" ] || { echo "no vireo binary at $vireo" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "no baseline binary at $baseline" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Top-level boxes and sample bytes of an MP4: "<moov> <fragment boxes>
# <samples>" in bytes. The fragment boxes (moof, mfra) count only where a
# reader finds them at the top level.
layout() {
  local file="$1" samples
  samples=$(ffprobe -v error -show_entries packet=size -of csv=p=0 "$file" | awk '{ s += $1 } END { print s + 0 }')
  python3 - "$file" "$samples" <<'EOF'
import os, struct, sys
path, samples = sys.argv[1], int(sys.argv[2])
end = os.path.getsize(path)
sizes = {}
with open(path, 'rb') as f:
    at = 0
    while at + 8 <= end:
        f.seek(at)
        size, kind = struct.unpack('>I4s', f.read(8))
        if size == 1:
            size = struct.unpack('>Q', f.read(8))[0]
        elif size == 0:
            size = end - at
        if size < 8:
            break
        sizes[kind] = sizes.get(kind, 0) + size
        at += size
index = sizes.get(b'moov', 0) + sizes.get(b'ftyp', 0)
fragments = sizes.get(b'moof', 0) + sizes.get(b'mfra', 0)
print(index, fragments, samples)
EOF
}

run() {
  local binary="$1" label="$2" mode="$3" seconds="$4"
  local out="$work/rec.mp4" extra=()
  [ "$mode" = "two tracks" ] && extra=(--no-mix)
  rm -rf "$work"/rec*
  local line
  line=$("$binary" --selftest "$out" --seconds "$seconds" --size 320x180 --fps 30 --audio "${extra[@]}") || {
    echo "failed: $binary --selftest ... --seconds $seconds ${extra[*]}" >&2; exit 1; }
  local finish mix bytes
  finish=$(sed -n 's/.*"finishMs":\([0-9]*\).*/\1/p' <<<"$line")
  mix=$(sed -n 's/.*"mixMs":\([0-9]*\).*/\1/p' <<<"$line")
  bytes=$(stat -c %s "$out")
  read -r index fragments samples < <(layout "$out")
  # Everything that is neither a sample, nor the movie box and file type,
  # nor a fragment box a reader follows: old headers and fragment boxes
  # that no table points to any more.
  local dead=$((bytes - samples - index - fragments))
  printf '%-9s %-10s %5d min %10d ms %8d ms %8d ms %12d %12d %10d %10d %10d\n' \
    "$label" "$mode" $((seconds / 60)) $((finish + mix)) "$finish" "$mix" "$bytes" "$samples" "$index" \
    "$fragments" "$dead"
  if [ "$mode" = "two tracks" ] && [ -n "${VIREO_STOP_BENCH_OFFLINE:-}" ]; then
    # What a mix of the finished file costs (the stop's way when the mix
    # while recording failed, and --mixdown's).
    local offline
    offline=$("$binary" --mixdown "$out" | sed -n 's/.*"mixMs":\([0-9]*\).*/\1/p')
    printf '%-9s %-10s %5d min %10d ms (--mixdown of the two tracks)\n' "$label" "offline" $((seconds / 60)) "$offline"
  fi
}

printf '%-9s %-10s %9s %13s %11s %11s %12s %12s %10s %10s %10s\n' \
  build mode length stop finish mix "file bytes" samples moov "fragments" unreferenced
for m in $minutes; do
  for mode in mixed "two tracks"; do
    run "$vireo" "${VIREO_STOP_BENCH_LABEL:-after}" "$mode" $((m * 60))
    [ -z "$baseline" ] || run "$baseline" before "$mode" $((m * 60))
  done
done

live="${VIREO_STOP_BENCH_LIVE:-}"
if [ -n "$live" ]; then
  # A tone played into the default sink gives system audio something to
  # record (the test microphone is a silent null source).
  player="$(dirname "$vireo")/tests/pulse_player"
  "$here/../scripts/with-test-env.sh" python3 - "$vireo" "$work/live.mp4" "$live" "$player" <<'EOF'
import json, os, subprocess, sys, time
vireo, out, seconds, player = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
tone = None
if os.access(player, os.X_OK):
    tone = subprocess.Popen([player, "tone", "440", str(seconds + 10)])
p = subprocess.Popen([vireo], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def send(command):
    p.stdin.write(json.dumps(command) + "\n")
    p.stdin.flush()
def wait_for(name):
    for line in p.stdout:
        event = json.loads(line)
        if event.get("event") == name:
            return event
    sys.exit(f"no {name} event")
send({"cmd": "start", "out": out, "fps": 30, "systemAudio": True, "microphone": True})
wait_for("started")
time.sleep(seconds)
asked = time.monotonic()
send({"cmd": "stop"})
stopped = wait_for("stopped")
took = (time.monotonic() - asked) * 1000
p.stdin.close()
p.wait(30)
if tone:
    tone.kill()
    tone.wait()
print(f"live session {seconds:.0f} s: stop to stopped {took:.0f} ms (mixMs {stopped.get('mixMs')}, "
      f"mixed {stopped.get('mixed')}, audioTracks {stopped.get('audioTracks')})")
EOF
  read -r index fragments samples < <(layout "$work/live.mp4")
  bytes=$(stat -c %s "$work/live.mp4")
  echo "live session file: $bytes bytes, samples $samples, moov $index, fragments $fragments," \
    "unreferenced $((bytes - samples - index - fragments))"
fi
