#!/usr/bin/python3
"""A stand-in for the desktop's ScreenCast portal on a private session bus.

Answers CreateSession, SelectSources, Start and OpenPipeWireRemote the way
xdg-desktop-portal does (Request objects with a Response signal, a Session
object with Close and Closed), for one PipeWire node given on the command
line, and hands out a fresh connection to the PipeWire socket in
$XDG_RUNTIME_DIR. Every call and its options are appended as JSON lines to
--log. Switches:
  --answer accept|deny|fail|never   how Start answers (never: the dialog stays open)
  --close-after SECONDS             emit Session.Closed this long after Start
  --position X,Y --size W,H         the stream properties (omit --position like KDE)
  --version N                       the interface version
"""
import argparse
import asyncio
import json
import os
import socket

from dbus_next import Message, MessageType, NameFlag, RequestNameReply, Variant
from dbus_next.aio import MessageBus

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"


def plain(value):
    if isinstance(value, Variant):
        return plain(value.value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


class Portal:
    def __init__(self, args, bus):
        self.args = args
        self.bus = bus
        self.sessions = {}
        self.tokens = 0

    def log(self, entry):
        with open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def request_path(self, msg, options):
        sender = msg.sender[1:].replace(".", "_")
        token = plain(options.get("handle_token", "t"))
        return f"{PATH}/request/{sender}/{token}"

    def respond(self, path, code, results, delay=0.01):
        def send():
            self.bus.send(Message.new_signal(path, "org.freedesktop.portal.Request", "Response", "ua{sv}",
                                             [code, results]))
        asyncio.get_event_loop().call_later(delay, send)

    def close_session(self, session, emit):
        if self.sessions.pop(session, None) is None:
            return
        self.log({"call": "Closed" if emit else "Close", "session": session})
        if emit:
            self.bus.send(Message.new_signal(session, "org.freedesktop.portal.Session", "Closed", "a{sv}", [{}]))

    def handle(self, msg):
        if msg.message_type != MessageType.METHOD_CALL:
            return False
        iface, member = msg.interface, msg.member
        if iface == "org.freedesktop.DBus.Properties" and msg.path == PATH:
            props = {"version": Variant("u", self.args.version),
                     "AvailableSourceTypes": Variant("u", self.args.source_types),
                     "AvailableCursorModes": Variant("u", self.args.cursor_modes)}
            if member == "GetAll":
                return Message.new_method_return(msg, "a{sv}", [props])
            if member == "Get" and msg.body[1] in props:
                return Message.new_method_return(msg, "v", [props[msg.body[1]]])
            return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownProperty", "no such property")
        if iface == "org.freedesktop.portal.Session" and member == "Close":
            self.close_session(msg.path, emit=False)
            return Message.new_method_return(msg)
        if iface != SCREENCAST or msg.path != PATH:
            return False
        if member == "CreateSession":
            options = msg.body[0]
            request = self.request_path(msg, options)
            sender = msg.sender[1:].replace(".", "_")
            session = f"{PATH}/session/{sender}/{plain(options['session_handle_token'])}"
            self.sessions[session] = True
            self.log({"call": "CreateSession", "options": plain(options)})
            self.respond(request, 0, {"session_handle": Variant("s", session)})
            return Message.new_method_return(msg, "o", [request])
        if member == "SelectSources":
            session, options = msg.body
            request = self.request_path(msg, options)
            self.log({"call": "SelectSources", "session": session, "options": plain(options)})
            self.respond(request, 0, {})
            return Message.new_method_return(msg, "o", [request])
        if member == "Start":
            session, _parent, options = msg.body
            request = self.request_path(msg, options)
            self.log({"call": "Start", "session": session})
            answer = self.args.answer
            if answer == "deny":
                self.respond(request, 1, {})
            elif answer == "fail":
                self.respond(request, 2, {})
            elif answer == "accept":
                props = {"source_type": Variant("u", 1), "size": Variant("(ii)", self.args.size)}
                if self.args.position is not None:
                    props["position"] = Variant("(ii)", self.args.position)
                self.tokens += 1
                token = f"token-{os.getpid()}-{self.tokens}"
                self.log({"call": "Started", "restore_token": token})
                self.respond(request, 0, {"streams": Variant("a(ua{sv})", [[self.args.node, props]]),
                                          "restore_token": Variant("s", token)})
                if self.args.close_after is not None:
                    asyncio.get_event_loop().call_later(self.args.close_after,
                                                        lambda: self.close_session(session, emit=True))
            return Message.new_method_return(msg, "o", [request])
        if member == "OpenPipeWireRemote":
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            self.log({"call": "OpenPipeWireRemote", "session": msg.body[0]})
            reply = Message.new_method_return(msg, "h", [0], unix_fds=[sock.fileno()])
            asyncio.get_event_loop().call_later(1, sock.close)  # after the reply went out
            return reply
        return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", member)


def pair(text):
    a, b = text.split(",")
    return [int(a), int(b)]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", type=int, required=True)
    parser.add_argument("--position", type=pair)
    parser.add_argument("--size", type=pair, required=True)
    parser.add_argument("--answer", default="accept", choices=["accept", "deny", "fail", "never"])
    parser.add_argument("--close-after", type=float)
    parser.add_argument("--version", type=int, default=4)
    parser.add_argument("--cursor-modes", type=int, default=7)
    parser.add_argument("--source-types", type=int, default=3)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    bus = await MessageBus(negotiate_unix_fd=True).connect()
    portal = Portal(args, bus)
    bus.add_message_handler(portal.handle)
    reply = await bus.request_name(NAME, NameFlag.DO_NOT_QUEUE)
    if reply != RequestNameReply.PRIMARY_OWNER:
        raise SystemExit(f"{NAME} is taken on this bus")
    print("ready", flush=True)
    await bus.wait_for_disconnect()


asyncio.run(main())
