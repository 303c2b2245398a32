#!/usr/bin/python3
"""Answers GNOME's screen-cast dialog once, the way a user would.

Run by scripts/make-screencast-fixture.sh inside its private gnome-shell
session. As a program outside a sandbox it asks the ScreenCast portal for one
monitor (--types 2: one window; cursor as metadata, kept until revoked), and
while the dialog is open drives gnome-shell's input through
org.gnome.Mutter.RemoteDesktop: Escape leaves the overview the shell starts
in, then clicks choose the row and "Share" (--click X,Y ... in the primary
monitor's pixels instead). Prints the restore token of the accepted answer on
standard output; exit status 1 when the dialog was not accepted in time.

With --answer-only another program (a test's vireo) asks the portal: the
dialog it opened is answered the same way, --map-wait seconds (default 3)
after the start, and again while no line (or end) comes on standard input
within 8 s of the clicks; then "answered" is printed.

  screencast-dialog.py --row N [--types T] [--click X,Y ...] [--timeout S] [--shots DIR]
                       [--answer-only] [--map-wait S]
"""
import argparse
import asyncio
import sys

from dbus_next import Message, MessageType, Variant
from dbus_next.aio import MessageBus

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"
MUTTER_SC = "org.gnome.Mutter.ScreenCast"

# X keysyms and evdev codes.
ESCAPE = 0xFF1B
BTN_LEFT = 0x110


async def call(bus, dest, path, iface, member, signature="", body=()):
    reply = await bus.call(Message(destination=dest, path=path, interface=iface, member=member,
                                   signature=signature, body=list(body)))
    if reply.message_type == MessageType.ERROR:
        raise RuntimeError(f"{iface}.{member}: {reply.error_name} {reply.body}")
    return reply.body


class Portal:
    """The app's side of the ScreenCast portal: Request objects answered by Response signals."""

    def __init__(self, bus):
        self.bus = bus
        self.waiting = {}
        self.count = 0
        self.sender = bus.unique_name[1:].replace(".", "_")
        bus.add_message_handler(self.on_message)

    def on_message(self, msg):
        if msg.message_type == MessageType.SIGNAL and msg.member == "Response" and msg.path in self.waiting:
            future = self.waiting.pop(msg.path)
            if not future.done():
                future.set_result(msg.body)

    async def request(self, member, signature, args, options, timeout):
        self.count += 1
        token = f"fixture{self.count}"
        options["handle_token"] = Variant("s", token)
        path = f"{PORTAL_PATH}/request/{self.sender}/{token}"
        future = asyncio.get_running_loop().create_future()
        self.waiting[path] = future
        await call(self.bus, PORTAL, PORTAL_PATH, SCREENCAST, member, signature, [*args, options])
        code, results = await asyncio.wait_for(future, timeout)
        return code, {k: v.value for k, v in results.items()}


class Input:
    """Pointer and keys through a RemoteDesktop session; absolute pointer
    positions are relative to a screen-cast stream of the primary monitor."""

    async def start(self, bus):
        self.bus = bus
        (self.session,) = await call(bus, MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop", MUTTER_RD, "CreateSession")
        (session_id,) = await call(bus, MUTTER_RD, self.session, "org.freedesktop.DBus.Properties", "Get", "ss",
                                   [MUTTER_RD + ".Session", "SessionId"])
        (cast,) = await call(bus, MUTTER_SC, "/org/gnome/Mutter/ScreenCast", MUTTER_SC, "CreateSession", "a{sv}",
                             [{"remote-desktop-session-id": Variant("s", session_id.value)}])
        (self.stream,) = await call(bus, MUTTER_SC, cast, MUTTER_SC + ".Session", "RecordMonitor", "sa{sv}",
                                    ["", {}])
        self.node = asyncio.get_running_loop().create_future()

        def on_message(msg):
            if msg.member == "PipeWireStreamAdded" and msg.path == self.stream and not self.node.done():
                self.node.set_result(msg.body[0])
        bus.add_message_handler(on_message)
        await call(bus, MUTTER_RD, self.session, MUTTER_RD + ".Session", "Start")
        return await asyncio.wait_for(self.node, 10)

    async def key(self, keysym):
        for pressed in (True, False):
            await call(self.bus, MUTTER_RD, self.session, MUTTER_RD + ".Session", "NotifyKeyboardKeysym", "ub",
                       [keysym, pressed])
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.3)

    async def click(self, x, y):
        await call(self.bus, MUTTER_RD, self.session, MUTTER_RD + ".Session", "NotifyPointerMotionAbsolute",
                   "sdd", [self.stream, float(x), float(y)])
        await asyncio.sleep(0.2)
        for pressed in (True, False):
            await call(self.bus, MUTTER_RD, self.session, MUTTER_RD + ".Session", "NotifyPointerButton", "ib",
                       [BTN_LEFT, pressed])
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--row", type=int, default=0, help="the monitor row to choose, 0 = first")
    parser.add_argument("--click", action="append", default=[], help="X,Y to click instead of row and Share")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--types", type=int, default=1, help="the portal's source types: 1 monitors, 2 windows")
    parser.add_argument("--answer-only", action="store_true", help="answer a dialog another program opened")
    parser.add_argument("--map-wait", type=float, default=3, help="seconds the dialog is given to show")
    parser.add_argument("--shots", help="a folder for pictures of each step (needs GStreamer's pipewiresrc)")
    args = parser.parse_args()

    bus = await MessageBus().connect()
    await call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
               ["type='signal',interface='org.freedesktop.portal.Request',member='Response'"])
    await call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
               ["type='signal',interface='org.gnome.Mutter.ScreenCast.Stream'"])
    inputs = Input()
    node = await inputs.start(bus)

    async def shot(name):
        if not args.shots:
            return
        process = await asyncio.create_subprocess_exec(
            "gst-launch-1.0", "-q", "pipewiresrc", f"path={node}", "num-buffers=1", "!", "videoconvert", "!",
            "pngenc", "!", "filesink", f"location={args.shots}/{name}.png",
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        try:
            await asyncio.wait_for(process.wait(), 10)
        except asyncio.TimeoutError:
            process.kill()
    async def answer():
        # The dialog takes a moment to map; the shell starts in its overview.
        await asyncio.sleep(args.map_wait)
        await shot("1-opened")
        await inputs.key(ESCAPE)
        await asyncio.sleep(1)
        await shot("2-escaped")
        # Where the dialog puts its rows (monitors or windows alike) and
        # "Share" on a 1280x720 primary monitor, once the overview is gone
        # (seen in --shots pictures).
        clicks = args.click or [f"640,{402 + 55 * args.row}", "853,249"]
        for point in clicks:
            x, y = (float(v) for v in point.split(","))
            await inputs.click(x, y)
        await shot("3-answered")

    if args.answer_only:
        # The program that asked says on standard input (any line, or its
        # end) when its recording started; a dialog that was not up yet when
        # the clicks came (a loaded machine) gets them again.
        told = asyncio.Event()
        loop = asyncio.get_running_loop()

        def on_input():
            sys.stdin.buffer.raw.read(4096)
            told.set()
            loop.remove_reader(sys.stdin.fileno())
        loop.add_reader(sys.stdin.fileno(), on_input)
        for _ in range(3):
            await answer()
            try:
                await asyncio.wait_for(told.wait(), 8)
                break
            except asyncio.TimeoutError:
                args.map_wait = 1
        print("answered", flush=True)
        return
    portal = Portal(bus)

    code, results = await portal.request("CreateSession", "a{sv}", [],
                                         {"session_handle_token": Variant("s", "fixture")}, 30)
    if code != 0:
        sys.exit(f"CreateSession answered {code}")
    session = results["session_handle"]
    code, _ = await portal.request("SelectSources", "oa{sv}", [session],
                                   {"types": Variant("u", args.types), "cursor_mode": Variant("u", 4),
                                    "persist_mode": Variant("u", 2)}, 30)
    if code != 0:
        sys.exit(f"SelectSources answered {code}")
    started = asyncio.ensure_future(portal.request("Start", "osa{sv}", [session, ""], {}, args.timeout))

    await answer()
    try:
        code, results = await asyncio.wait_for(started, 15)
    except asyncio.TimeoutError:
        sys.exit("the dialog was not answered")
    if code != 0 or "restore_token" not in results:
        sys.exit(f"Start answered {code}: {results}")
    streams = results.get("streams", [])
    for node_id, props in streams:
        print(f"stream {node_id} {dict((k, v.value) for k, v in props.items())}", file=sys.stderr)
    print(results["restore_token"])
    await call(bus, PORTAL, session, "org.freedesktop.portal.Session", "Close")


asyncio.run(main())
