#!/usr/bin/env python3
"""examples/host.py against the real binary on the X display ($DISPLAY):
a recording with a pause and a missing window to exclude, and a start that
vireo refuses.

    host_example_test.py <vireo binary> <examples/host.py>"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def host(script, vireo, *args):
    return subprocess.run([sys.executable, script, *args, "--vireo", vireo],
                          capture_output=True, text=True, timeout=120)


def main():
    vireo, script = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vireo-host-test-")
    try:
        out = os.path.join(work, "rec.mp4")
        # No X window has this id.
        run = host(script, vireo, out, "--seconds", "3", "--exclude", "4194303")
        print(run.stderr, end="")
        events = [json.loads(line) for line in run.stdout.splitlines()]
        names = [e.get("event") for e in events]
        check(run.returncode == 0, f"a recording ends with 0 (got {run.returncode})")
        check(names == ["started", "paused", "resumed", "stopped"], f"events printed in order: {names}")
        check("warning [window-missing]: windows not found, not excluded: 4194303" in run.stderr,
              "the missing window's warning is reported")
        check("vireo exited with 0" in run.stderr, "the exit code is reported")
        if names == ["started", "paused", "resumed", "stopped"]:
            started, paused, resumed, stopped = events
            check(paused["videoMs"] == resumed["videoMs"] > 0, "pause and resume at the same video time")
            check(stopped["out"] == out and stopped["reason"] == "stop", "the stopped event names the file")
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out],
                                   capture_output=True, text=True)
            duration = float(probe.stdout.strip() or 0)
            # 3 s recorded, 1 s paused and cut out.
            check(abs(duration * 1000 - stopped["durationMs"]) < 150 and 2.8 < duration < 3.6,
                  f"the file lasts {duration:.3f} s, the pause cut out (stopped says {stopped['durationMs']} ms)")
            log = json.load(open(stopped["cursorOut"]))
            check(len(log["pauses"]) == 1 and abs(log["pauses"][0]["at"] - paused["videoMs"]) < 100,
                  f"the cursor log has the pause: {log['pauses']}")

        # A folder that cannot be created: vireo refuses the start and stays idle.
        run = host(script, vireo, "/proc/vireo-none/rec.mp4", "--seconds", "1")
        print(run.stderr, end="")
        check(run.returncode == 1, f"a refused start makes the host fail (got {run.returncode})")
        check(run.stdout == "", "no event is printed for a refused start")
        check("host: error [bad-args]: can't create output folders" in run.stderr, "the refusal's message is reported")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")


if __name__ == "__main__":
    main()
