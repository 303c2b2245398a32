#!/usr/bin/python3
"""Seeds the portal's permission store with a kept KDE screen-cast permission
(for the KDE tests, where Debian's portal cannot show its dialog): the entry a
restore token names, as xdg-desktop-portal keeps it after an accepted dialog
of xdg-desktop-portal-kde, for the output at X,Y (portal-kde names outputs by
their position).
  kde_screencast_permission.py TOKEN X,Y     (TOKEN: a UUID)
"""
import asyncio
import struct
import sys

from dbus_next import Variant
from dbus_next.aio import MessageBus

NAME = "org.freedesktop.impl.portal.PermissionStore"
PATH = "/org/freedesktop/impl/portal/PermissionStore"
QSTRINGLIST = 11  # QMetaType id


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qstringlist_variant(items):
    # QVariant: type id, null flag, then the list: count and each string.
    return struct.pack(">IB", QSTRINGLIST, 0) + struct.pack(">I", len(items)) + b"".join(qstring(i) for i in items)


def qvariantmap(entries):
    # QDataStream writes a QMap from its last key to its first.
    out = struct.pack(">I", len(entries))
    for key in sorted(entries, reverse=True):
        out += qstring(key) + entries[key]
    return out


async def main():
    token, position = sys.argv[1], sys.argv[2]
    x, y = position.split(",")
    restore = qvariantmap({"outputs": qstringlist_variant([f"{x}x{y}"]), "windows": qstringlist_variant([])})
    bus = await MessageBus().connect()
    store = bus.get_proxy_object(NAME, PATH, await bus.introspect(NAME, PATH)).get_interface(NAME)
    await store.call_set_permission("screencast", True, token, "", ["yes"])
    await store.call_set_value("screencast", True, token, Variant("(suv)", ["KDE", 1, Variant("ay", restore)]))
    print("seeded", flush=True)


asyncio.run(main())
