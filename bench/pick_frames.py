#!/usr/bin/env python3
"""For bench/encoder_bench.sh: from a recording's decoded frames (raw I420 on
standard input, their presentation times in DECODED_TIMES, one a line), writes
to standard output the frame that was showing at each time in WANTED_TIMES, in
that order (a frame may be written more than once).

  pick_frames.py WIDTH HEIGHT DECODED_TIMES WANTED_TIMES < decoded.yuv > picked.yuv
"""
import bisect
import sys


def times(path):
    with open(path) as f:
        fields = [line.strip().split(",")[0] for line in f]
    return [float(x) for x in fields if x and x != "N/A"]


def main():
    width, height = int(sys.argv[1]), int(sys.argv[2])
    decoded, wanted = times(sys.argv[3]), times(sys.argv[4])
    size = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
    # The last frame that began at or before each wanted time (a millisecond
    # of slack for rounding to the track's time scale).
    showing = [max(0, bisect.bisect_right(decoded, t + 0.001) - 1) for t in wanted]
    needed = set(showing)
    kept = {}
    source, out = sys.stdin.buffer, sys.stdout.buffer
    for index in range(len(decoded)):
        frame = source.read(size)
        if len(frame) < size:
            break
        if index in needed:
            kept[index] = frame
    for index in showing:
        if index in kept:
            out.write(kept[index])


main()
