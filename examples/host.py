#!/usr/bin/env python3
"""A host for vireo: records the screen for a few seconds with one pause.

    host.py OUT.mp4 [--seconds N] [--vireo PATH] [--exclude WINDOW_ID ...]

vireo reads one JSON command per line on stdin and writes one JSON event per
line on stdout; human-readable diagnostics go to stderr. Copy this and keep
its rules: read events on their own thread, treat every "error" event as the
answer to the command just sent unless it says "fatal", print warnings and go
on, and always finish with the "stopped" event and the exit code.
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import threading
import time

# What vireo's exit code means once the session has ended.
EXIT_MEANING = {
    0: "done",
    1: "nothing was recorded",
    2: "the recording ended with a fatal error",
    3: "the file could not be completed",
    4: "finishing the file took longer than 30 s",
}


class Vireo:
    def __init__(self, binary):
        # stderr is left to the terminal: it is vireo's log for people.
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.events = queue.Queue()
        self.fatal = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)  # stdout closed: the process is ending

    def send(self, cmd, **fields):
        try:
            self.proc.stdin.write(json.dumps({"cmd": cmd, **fields}) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # vireo has ended; its exit code says why

    def wait_for(self, name, timeout):
        """The next event called `name`, printed. An error raises: without
        "fatal" it answers the last command, which changed nothing; with
        "fatal" the recording has ended and vireo is stopping by itself."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f'no "{name}" event within {timeout} s')
            if event is None:
                raise EOFError(f'vireo ended before "{name}"')
            kind = event.get("event")
            if kind == "warning":
                print(f"host: warning [{event['code']}]: {event['message']}", file=sys.stderr)
            elif kind == "error":
                text = f"error [{event['code']}]: {event['message']}"
                if event.get("fatal"):
                    self.fatal = event
                # While finishing, errors ("no-frames", "cursor-failed") come
                # before the "stopped" event that is still to be read.
                if name != "stopped":
                    raise RuntimeError(text)
                print(f"host: {text}", file=sys.stderr)
            elif kind == name:
                print(json.dumps(event))
                return event

    def finish(self):
        """Ends the session (closing stdin stops a recording or ends an idle
        session) and returns the exit code."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        return self.proc.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="absolute path of the MP4 file")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--vireo", default="vireo", help="the vireo binary")
    parser.add_argument("--exclude", type=int, nargs="*", default=[], help="X window ids left out")
    args = parser.parse_args()

    out = os.path.abspath(args.out)  # vireo takes absolute paths only
    stem = os.path.splitext(out)[0]
    vireo = Vireo(args.vireo)
    started = False
    try:
        vireo.send("start", out=out, cursorOut=stem + ".cursor.json", cursorsDir=stem + "-cursors",
                   fps=30, excludeWindowIds=args.exclude)
        # "started" comes with the first frame written; a start that fails
        # is answered with an error and the session stays idle.
        vireo.wait_for("started", timeout=15)
        started = True

        half = args.seconds / 2
        time.sleep(half)
        vireo.send("pause")
        vireo.wait_for("paused", timeout=5)   # the pause is cut from the file
        time.sleep(1)
        vireo.send("resume")
        vireo.wait_for("resumed", timeout=5)
        time.sleep(args.seconds - half)

        vireo.send("stop")
    except KeyboardInterrupt:
        vireo.send("stop")
    except (RuntimeError, TimeoutError, EOFError) as error:
        print(f"host: {error}", file=sys.stderr)
        refused = not started and vireo.fatal is None and isinstance(error, RuntimeError)
        if refused or isinstance(error, EOFError):
            return finish(vireo, stopped=None)  # nothing is recording
        vireo.send("stop")  # end the recording cleanly (ignored once vireo stops by itself)

    # Finishing writes the file, the cursor log and the audio mix; vireo's
    # own watchdog gives up after 30 s, so wait a little longer than that.
    try:
        stopped = vireo.wait_for("stopped", timeout=90)
    except (TimeoutError, EOFError) as error:
        print(f"host: {error}", file=sys.stderr)
        stopped = None
    return finish(vireo, stopped)


def finish(vireo, stopped):
    code = vireo.finish()
    print(f"host: vireo exited with {code}: {EXIT_MEANING.get(code, 'unexpected exit code')}", file=sys.stderr)
    if code == 0 and stopped and stopped.get("out"):
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
