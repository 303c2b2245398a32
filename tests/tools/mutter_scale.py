#!/usr/bin/python3
"""Sets the scale of mutter's only monitor through org.gnome.Mutter.DisplayConfig
(for the tests of points and pixels): the supported scale of the current
mode nearest the one asked for, applied for this session only. Prints
"scale S layout L" (L: 1 logical, 2 physical) once mutter has it.
  mutter_scale.py SCALE
"""
import asyncio
import sys

from dbus_next import Variant
from dbus_next.aio import MessageBus

NAME = "org.gnome.Mutter.DisplayConfig"
PATH = "/org/gnome/Mutter/DisplayConfig"


async def main():
    wanted = float(sys.argv[1])
    bus = await MessageBus().connect()
    proxy = bus.get_proxy_object(NAME, PATH, await bus.introspect(NAME, PATH))
    config = proxy.get_interface(NAME)
    serial, monitors, _logical, props = await config.call_get_current_state()
    (connector, *_), modes, _ = monitors[0]
    mode = next(m for m in modes if m[6].get("is-current", Variant("b", False)).value)
    scale = min(mode[5], key=lambda s: abs(s - wanted))
    await config.call_apply_monitors_config(serial, 1, [[0, 0, scale, 0, True, [[connector, mode[0], {}]]]], {})
    for _ in range(100):
        _serial, _m, logical, props = await config.call_get_current_state()
        if abs(logical[0][2] - scale) < 1e-9:
            print(f"scale {scale!r} layout {props['layout-mode'].value}", flush=True)
            return
        await asyncio.sleep(0.05)
    sys.exit("mutter did not take the scale")


asyncio.run(main())
