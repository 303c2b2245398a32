#!/usr/bin/env python3
"""The preview page with a 10-minute cursor log at 240 Hz (144,000 samples):
the time to load it, and the time each frame's drawing takes while the
video plays and is sought every 200 ms, measured in headless Chromium.
Targets: load under 1 s, every frame under 8 ms.

    bench/preview_bench.py [vireo binary] [play seconds]"""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "preview"))
import browser  # noqa: E402

MINUTES, HZ, FPS = 10, 240, 60


def decimal(value, digits):
    """The log's number text: rounded, trailing zeros cut."""
    text = f"{value:.{digits}f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def write_log(path, shapes, rect, scale):
    """A pointer wandering over the area, its shape changing every 0.5 s,
    one sample per tick (as if it moved on every one), two pauses."""
    rng = random.Random(7)
    n = MINUTES * 60 * HZ
    t, x, y, s = [], [], [], []
    for i in range(n):
        ms = i * 1000 / HZ
        a = ms / 1000
        t.append(decimal(ms, 1))
        x.append(decimal(rect["width"] / 2 + rect["width"] * 0.4 * math.sin(a * 1.3) + rng.uniform(-2, 2), 2))
        y.append(decimal(rect["height"] / 2 + rect["height"] * 0.4 * math.cos(a * 0.7) + rng.uniform(-2, 2), 2))
        s.append(str(int(a / 0.5) % len(shapes)))
    text = ('{"version":1,"clock":"video-pts"'
            f',"t":[{",".join(t)}],"x":[{",".join(x)}],"y":[{",".join(y)}],"s":[{",".join(s)}]'
            f',"shapes":{json.dumps(shapes, separators=(",", ":"))}'
            f',"screen":{{"rect":{json.dumps(rect, separators=(",", ":"))},"scale":{decimal(scale, 4)},"displayId":1}}'
            ',"startUnixMs":1765780000000,"pauses":[{"at":120000,"durationMs":2500.5},{"at":400000,"durationMs":800}]'
            f',"sampleHz":{HZ}}}\n')
    with open(path, "w") as f:
        f.write(text)
    return n, len(text)


def main():
    vireo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vireo")
    play_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    work = tempfile.mkdtemp(prefix="vireo-preview-bench-")
    try:
        shutil.copytree(os.path.join(ROOT, "preview"), os.path.join(work, "preview"))
        # The page's work does not depend on what is in the picture: ffmpeg
        # makes the 10 minutes quickly; the shapes come from a short self-test.
        began = time.monotonic()
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size=960x540:rate={FPS}",
                        "-t", str(MINUTES * 60), "-c:v", "libx264", "-preset", "ultrafast", "-g", str(FPS),
                        "-pix_fmt", "yuv420p", "-movflags", "+faststart", os.path.join(work, "rec.mp4")], check=True)
        print(f"recording: {MINUTES * 60} s at {FPS} fps, 960x540 (made in {time.monotonic() - began:.0f} s)")
        subprocess.run([vireo, "--selftest", os.path.join(work, "shapes.mp4"), "--size", "960x540"],
                       capture_output=True, check=True)
        os.makedirs(os.path.join(work, "std"))
        subprocess.run([vireo, "--cursor-shapes", os.path.join(work, "std")], capture_output=True, check=True)
        small = json.load(open(os.path.join(work, "shapes.cursor.json")))
        samples, size = write_log(os.path.join(work, "big.cursor.json"), small["shapes"],
                                  small["screen"]["rect"], small["screen"]["scale"])
        print(f"cursor log: {samples} samples at {HZ} Hz, {len(small['shapes'])} shapes, {size / 1e6:.1f} MB")

        server = browser.FileServer(work)
        page = browser.Browser()
        try:
            loads = []
            for _ in range(3):
                page.navigate(server.url + "preview/index.html?video=../rec.mp4&log=../big.cursor.json"
                              "&cursors=../shapes-cursors/&std=../std/")
                page.wait_for("vireoPreview.state.log && vireoPreview.video.readyState >= 2", 60)
                loads.append(page.evaluate("[vireoPreview.stats.loadMs, vireoPreview.stats.parseMs]"))
            count = page.evaluate("vireoPreview.state.log.count")
            assert count == samples, f"the page read {count} samples"

            # Play, and seek to a random place every 200 ms.
            page.evaluate("""(() => {
                const p = vireoPreview, v = p.video;
                Object.assign(p.stats, { frames: 0, maxDrawMs: 0, totalDrawMs: 0 });
                p.bench = { seeks: 0, gaps: [], last: null };
                const onFrame = (now) => {
                    if (p.bench.last !== null) p.bench.gaps.push(now - p.bench.last);
                    p.bench.last = now;
                    v.requestVideoFrameCallback(onFrame);
                };
                v.requestVideoFrameCallback(onFrame);
                v.play();
                p.bench.timer = setInterval(() => {
                    v.currentTime = Math.random() * v.duration * 0.95;
                    p.bench.seeks++;
                }, 200);
            })()""")
            time.sleep(play_seconds)
            result = page.evaluate("""(() => {
                const p = vireoPreview;
                clearInterval(p.bench.timer);
                p.video.pause();
                const gaps = p.bench.gaps.slice().sort((a, b) => a - b);
                return { frames: p.stats.frames, maxDrawMs: p.stats.maxDrawMs,
                         meanDrawMs: p.stats.totalDrawMs / Math.max(1, p.stats.frames),
                         seeks: p.bench.seeks, presented: gaps.length + 1,
                         medianGap: gaps[gaps.length >> 1], messages: p.state.messages.map(m => m.text) };
            })()""")
        finally:
            page.close()
            server.close()

        print(f"load: {min(l for l, _ in loads):.0f} ms best, {max(l for l, _ in loads):.0f} ms worst of {len(loads)} "
              f"(fetch, parse, check and shape images; target < 1000 ms); of which parse and check: "
              f"{min(p for _, p in loads):.0f} to {max(p for _, p in loads):.0f} ms")
        print(f"frames: {result['frames']} drawn in {play_seconds:.0f} s of playback with {result['seeks']} seeks "
              f"(median interval between presented frames {result['medianGap']:.1f} ms)")
        print(f"frame time: worst {result['maxDrawMs']:.2f} ms, mean {result['meanDrawMs']:.3f} ms "
              f"(lookup, canvas draw and panel; target < 8 ms)")
        if result["messages"]:
            print("page messages:", result["messages"])
        ok = max(l for l, _ in loads) < 1000 and result["maxDrawMs"] < 8
        print("targets met" if ok else "TARGETS MISSED")
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
