#!/usr/bin/python3
"""Prints, as one JSON line, the monitors as GTK 3 on Wayland sees them: each
one's geometry (GTK's application points) and scale factor. For the tests that
compare vireo's displays with what a host's toolkit reports."""
import json

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

display = Gdk.Display.get_default()
monitors = []
for i in range(display.get_n_monitors()):
    monitor = display.get_monitor(i)
    g = monitor.get_geometry()
    monitors.append({"x": g.x, "y": g.y, "width": g.width, "height": g.height, "scale": monitor.get_scale_factor()})
print(json.dumps(monitors), flush=True)
