#!/usr/bin/env python3
"""The preview page in headless Chromium on a self-test recording: at known
frames the cursor's pixels sit where the log puts the hot spot (within 2
pixels) and have the logged shape; damaged or missing logs show a message.

    preview_page_test.py <vireo binary> <preview folder> <cursor theme> <cursor size>

The theme and size are given to vireo, so the standard shapes come from that
theme whatever the machine's own setting is.

The cursor is found by difference: the same paused frame is shot with the
cursor layer on and off, and the changed pixels are matched against the
change that each shape's image would make, drawn over the frame around the
expected spot. A cursor pixel close in colour to the frame beneath it
changes nothing visible, so the image's opaque pixels alone are no measure."""

import bisect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{args[0]} {args[1]} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return result.stdout


def frame_times(video):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
               "-of", "csv=p=0", video])
    return [float(line.strip(",")) for line in out.split() if line.strip(",")]


# A pixel counts as changed when a channel moved by more than this.
CHANGED = 40
# Drawn changes this close to CHANGED may or may not show (smoothing, rounding).
MARGIN = 20


def changed_mask(on, off, box):
    """Pixels of the clip that the cursor layer changed."""
    x0, y0, w, h = box
    # A shape near the video's right or bottom edge reaches past the
    # screenshot; nothing is drawn there.
    w = min(w, on.width - x0)
    h = min(h, on.height - y0)
    mask = set()
    for y in range(h):
        for x in range(w):
            a = on.pixel(x0 + x, y0 + y)
            b = off.pixel(x0 + x, y0 + y)
            if max(abs(a[0] - b[0]), abs(a[1] - b[1]), abs(a[2] - b[2])) > CHANGED:
                mask.add((x0 + x, y0 + y))
    return mask


def shape_pixels(image, width, height):
    """The image drawn with that size in screenshot pixels (nearest sample):
    (x, y, r, g, b, alpha) of each pixel that covers something."""
    pixels = []
    for y in range(int(height)):
        for x in range(int(width)):
            sx = min(image.width - 1, int((x + 0.5) * image.width / width))
            sy = min(image.height - 1, int((y + 0.5) * image.height / height))
            r, g, b, a = image.pixel(sx, sy)
            if a:
                pixels.append((x, y, r, g, b, a / 255))
    return pixels


def expected_change(pixels, left, top, off):
    """The pixels that drawing the shape at (left, top) over `off` changes
    visibly, and those whose change is too close to call."""
    sure, unsure = set(), set()
    for x, y, r, g, b, a in pixels:
        at = (left + x, top + y)
        if not (0 <= at[0] < off.width and 0 <= at[1] < off.height):
            continue
        under = off.pixel(*at)
        change = a * max(abs(r - under[0]), abs(g - under[1]), abs(b - under[2]))
        if change > CHANGED + MARGIN:
            sure.add(at)
        elif change >= CHANGED - MARGIN:
            unsure.add(at)
    return sure, unsure


def overlap(a, b):
    return len(a & b) / len(a | b) if a or b else 0.0


def main():
    vireo, preview, theme, size = sys.argv[1:5]
    os.environ["XCURSOR_THEME"] = theme
    os.environ["XCURSOR_SIZE"] = size
    print(f"cursor theme {theme}, size {size}", flush=True)
    work = tempfile.mkdtemp(prefix="vireo-preview-test-")
    try:
        shutil.copytree(preview, os.path.join(work, "preview"))
        # 1400x1000 at scale 2: the log's area is 700x500 points, and the
        # simulated pointer's ellipse (300 by 200 points around the middle)
        # stays inside it. The page shows the video a little smaller.
        report = json.loads(run([vireo, "--selftest", os.path.join(work, "rec.mp4"), "--size", "1400x1000",
                                 "--fps", "30", "--seconds", "3", "--pause"]))
        check(report.get("ok") is True, "the self-test wrote a recording")
        os.makedirs(os.path.join(work, "std"))
        run([vireo, "--cursor-shapes", os.path.join(work, "std")])
        log = json.load(open(os.path.join(work, "rec.cursor.json")))
        frames = frame_times(os.path.join(work, "rec.mp4"))
        rect, scale = log["screen"]["rect"], log["screen"]["scale"]

        def image_of(shape):
            folder, name = ("rec-cursors", shape["id"] + ".png") if shape["custom"] else ("std", "std-" + shape["id"] + ".png")
            return browser.Image(open(os.path.join(work, folder, name), "rb").read())

        images = [image_of(shape) for shape in log["shapes"]]

        # One frame per shape, with the whole cursor inside the picture.
        chosen = {}
        for k in range(len(frames) - 1):
            ms = frames[k] * 1000
            i = bisect.bisect_right(log["t"], ms + 0.05) - 1
            if i < 0:
                continue
            x, y, s = log["x"][i] - rect["x"], log["y"][i] - rect["y"], log["s"][i]
            if 30 <= x <= rect["width"] - 30 and 30 <= y <= rect["height"] - 30 and s not in chosen:
                chosen[s] = (k, i)
        check(len(chosen) == len(log["shapes"]) == 4, f"frames found for all {len(log['shapes'])} shapes")
        check(any(frames[k] * 1000 > log["pauses"][0]["at"] for k, _ in chosen.values()),
              "some of the frames come after the pause")

        server = browser.FileServer(work)
        page = browser.Browser()
        try:
            page.navigate(server.url + "preview/index.html?video=../rec.mp4&std=../std/")
            page.wait_for("vireoPreview.state.log && vireoPreview.video.readyState >= 2", 30)
            check(page.evaluate("vireoPreview.state.messages.length") == 0, "a good recording shows no message")
            length = page.evaluate("vireoPreview.video.duration")
            check(abs(length - report["durationMs"] / 1000) < 0.002,
                  f"the browser plays the recording for its whole length ({length} s)")
            facts = page.evaluate("document.getElementById('log-facts').innerText")
            check(re.search(rf"Samples\s+{len(log['t'])}\b", facts) and "700 × 500 pt" in facts
                  and "120 Hz" in facts, 
                  "the panel lists samples, area and rate")
            marks = page.evaluate("document.querySelectorAll('#timebar .pause-mark').length")
            check(marks == len(log["pauses"]) == 1, "the pause is marked on the time bar")

            geometry = page.evaluate("(() => { const v = vireoPreview.video, r = v.getBoundingClientRect();"
                                     " return [r.left, r.top, r.width, r.height, v.videoWidth]; })()")
            left, top, shown_width, shown_height, video_width = geometry
            k_css = shown_width / video_width  # screenshot pixels per video pixel
            clip = (0, 0, int(left + shown_width) + 2, int(top + shown_height) + 2)

            for s, (k, i) in sorted(chosen.items()):
                shape = log["shapes"][s]
                target = (frames[k] + frames[k + 1]) / 2 * 1000  # mid-frame: frame k is on screen
                shown = page.evaluate(f"vireoPreview.seek({target})")
                on = browser.Image(page.screenshot(clip))
                page.evaluate("document.getElementById('show-cursor').click()")
                page.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
                off = browser.Image(page.screenshot(clip))
                page.evaluate("document.getElementById('show-cursor').click()")

                unit = scale * k_css  # screenshot pixels per point
                hot_x = left + (log["x"][i] - rect["x"]) * unit
                hot_y = top + (log["y"][i] - rect["y"]) * unit
                w, h = shape["size"]["w"] * unit, shape["size"]["h"] * unit
                box = (max(0, int(hot_x - w - 8)), max(0, int(hot_y - h - 8)), int(2 * w + 16), int(2 * h + 16))
                changed = changed_mask(on, off, box)

                # The best placement of each shape near the expected one.
                best = {}
                for n, other in enumerate(log["shapes"]):
                    pixels = shape_pixels(images[n], other["size"]["w"] * unit, other["size"]["h"] * unit)
                    image_x = round(hot_x - other["hotspot"]["x"] * unit)
                    image_y = round(hot_y - other["hotspot"]["y"] * unit)
                    # Beyond 2 pixels is a failure anyway; 3 shows which way.
                    for dx in range(-3, 4):
                        for dy in range(-3, 4):
                            sure, unsure = expected_change(pixels, image_x + dx, image_y + dy, off)
                            score = overlap(changed - unsure, sure)
                            if score > best.get(n, (-1,))[0]:
                                best[n] = (score, dx, dy)
                score, dx, dy = best[s]
                winner = max(best, key=lambda n: best[n][0])
                label = f"frame {k} ({frames[k] * 1000:.1f} ms, page drew {shown} ms), {shape['id']}"
                check(abs(shown - frames[k] * 1000) < 1, f"{label}: the page drew the frame on screen")
                check(len(changed) > 30, f"{label}: the cursor layer changed {len(changed)} pixels")
                check(score >= 0.6, f"{label}: the changed pixels match the shape (overlap {score:.2f})")
                check(abs(dx) <= 2 and abs(dy) <= 2, f"{label}: at the logged hot spot (off by {dx}, {dy} px)")
                check(winner == s, f"{label}: no other shape fits better (best: {log['shapes'][winner]['id']})")

            # Damaged, inconsistent and missing logs: the page says what is wrong.
            text = open(os.path.join(work, "rec.cursor.json")).read()
            with open(os.path.join(work, "cut.cursor.json"), "w") as f:
                f.write(text[: len(text) // 2])
            short = dict(log, x=log["x"][:-1])
            with open(os.path.join(work, "short.cursor.json"), "w") as f:
                json.dump(short, f)
            cases = [
                ("cut.cursor.json", "The cursor log ../cut.cursor.json is damaged: not valid JSON"),
                ("short.cursor.json", f'The cursor log ../short.cursor.json is damaged: "x" has {len(log["x"]) - 1} entries'),
                ("none.cursor.json", "The cursor log ../none.cursor.json could not be loaded: HTTP 404"),
            ]
            for name, expected in cases:
                page.navigate(server.url + f"preview/index.html?video=../rec.mp4&log=../{name}&std=../std/")
                page.wait_for("!document.getElementById('message').hidden", 20)
                message = page.evaluate("(() => { const m = document.getElementById('message');"
                                        " return [m.innerText, m.className, m.offsetHeight]; })()")
                check(expected in message[0] and message[1] == "error" and message[2] > 0,
                      f"{name}: the page shows {message[0]!r}")
            page.navigate(server.url + "preview/index.html?video=../missing.mp4&std=../std/")
            page.wait_for("!document.getElementById('message').hidden", 20)
            message = page.evaluate("document.getElementById('message').innerText")
            check("The recording ../missing.mp4 could not be played" in message,
                  f"a missing recording: the page shows {message!r}")
        finally:
            page.close()
            server.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")


if __name__ == "__main__":
    main()
