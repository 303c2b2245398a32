#!/usr/bin/python3
"""Moves mutter's pointer, as a remote-desktop client does, for the Wayland
desktop tests (no Wayland client may move it).

  remote_pointer.py X,Y [X,Y ...] [--hold SECONDS]

Opens an org.gnome.Mutter.RemoteDesktop session with a screen-cast stream of
the primary monitor (absolute positions are relative to a stream), prints
"ready", then moves the pointer to each point in turn (primary monitor
pixels), holding each --hold seconds, prints "moved X Y" after each, "done" at
the end, and exits (which ends the session).
"""
import argparse
import asyncio

from dbus_next import Message, MessageType, Variant
from dbus_next.aio import MessageBus

RD = "org.gnome.Mutter.RemoteDesktop"
SC = "org.gnome.Mutter.ScreenCast"


async def call(bus, dest, path, iface, member, signature="", body=()):
    reply = await bus.call(Message(destination=dest, path=path, interface=iface, member=member,
                                   signature=signature, body=list(body)))
    if reply.message_type == MessageType.ERROR:
        raise RuntimeError(f"{iface}.{member}: {reply.error_name} {reply.body}")
    return reply.body


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("points", nargs="+")
    parser.add_argument("--hold", type=float, default=0.4)
    args = parser.parse_args()

    bus = await MessageBus().connect()
    (session,) = await call(bus, RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession")
    (session_id,) = await call(bus, RD, session, "org.freedesktop.DBus.Properties", "Get", "ss",
                               [RD + ".Session", "SessionId"])
    (cast,) = await call(bus, SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession", "a{sv}",
                         [{"remote-desktop-session-id": Variant("s", session_id.value)}])
    (stream,) = await call(bus, SC, cast, SC + ".Session", "RecordMonitor", "sa{sv}", ["", {}])
    added = asyncio.get_running_loop().create_future()

    def on_message(msg):
        if msg.member == "PipeWireStreamAdded" and msg.path == stream and not added.done():
            added.set_result(msg.body[0])
    bus.add_message_handler(on_message)
    await call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
               [f"type='signal',path='{stream}'"])
    await call(bus, RD, session, RD + ".Session", "Start")
    await asyncio.wait_for(added, 10)
    print("ready", flush=True)
    for point in args.points:
        x, y = (float(v) for v in point.split(","))
        await call(bus, RD, session, RD + ".Session", "NotifyPointerMotionAbsolute", "sdd", [stream, x, y])
        print(f"moved {x:g} {y:g}", flush=True)
        await asyncio.sleep(args.hold)
    print("done", flush=True)
    await call(bus, RD, session, RD + ".Session", "Stop")


asyncio.run(main())
