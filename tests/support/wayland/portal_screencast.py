#!/usr/bin/python3
"""Shares a screen through the desktop portal, as a program on the desktop
would, and reads a few frames of the cast with GStreamer's pipewiresrc.

    portal_screencast.py <frames>

Talks to the session bus of DBUS_SESSION_BUS_ADDRESS. Prints one line per
step ("session …", "stream node=… size=WxH") and then one line per frame:
"frame WxH <sha1 of the pixels>". Exits non-zero with a reason on stderr when
the portal refuses or no frame comes.
"""
import hashlib
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
TIMEOUT_MS = 60000

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sender = bus.get_unique_name()[1:].replace(".", "_")
serial = 0


def fail(reason):
    print(f"portal_screencast: {reason}", file=sys.stderr)
    sys.exit(1)


def request(method, args_before_options, options, signature):
    """Calls a portal method that answers through a Request object and
    returns the results of its Response signal."""
    global serial
    serial += 1
    token = f"lomund{serial}"
    path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
    options = dict(options)
    options["handle_token"] = GLib.Variant("s", token)
    answer = {}
    loop = GLib.MainLoop()

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        code, results = params.unpack()
        answer["code"] = code
        answer["results"] = results
        loop.quit()

    # Subscribed before the call: the response may come before its reply.
    subscription = bus.signal_subscribe(None, REQUEST, "Response", path, None,
                                        Gio.DBusSignalFlags.NONE, on_response)
    bus.call_sync(PORTAL, PORTAL_PATH, SCREENCAST, method,
                  GLib.Variant(signature, tuple(args_before_options) + (options,)),
                  None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    timer = GLib.timeout_add(TIMEOUT_MS, loop.quit)
    loop.run()
    if "code" in answer:
        GLib.source_remove(timer)
    bus.signal_unsubscribe(subscription)
    if "code" not in answer:
        fail(f"{method}: no response")
    if answer["code"] != 0:
        fail(f"{method}: response {answer['code']}")
    return answer["results"]


def main():
    frames_wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = request("CreateSession", (), {
        "session_handle_token": GLib.Variant("s", "lomund")}, "(a{sv})")
    session = results["session_handle"]
    print(f"session {session}", flush=True)
    request("SelectSources", (session,), {
        "types": GLib.Variant("u", 1), "multiple": GLib.Variant("b", False)}, "(oa{sv})")
    results = request("Start", (session, ""), {}, "(osa{sv})")
    streams = results.get("streams", [])
    if not streams:
        fail("Start: no stream")
    node, properties = streams[0]
    size = properties.get("size", (0, 0))
    print(f"stream node={node} size={size[0]}x{size[1]}", flush=True)
    reply, fds = bus.call_with_unix_fd_list_sync(
        PORTAL, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote",
        GLib.Variant("(oa{sv})", (session, {})), GLib.VariantType("(h)"),
        Gio.DBusCallFlags.NONE, TIMEOUT_MS, None, None)
    fd = fds.get(reply.unpack()[0])

    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"pipewiresrc fd={fd} path={node} always-copy=true ! videoconvert ! "
        "video/x-raw,format=BGRx ! appsink name=sink sync=false max-buffers=4 drop=true")
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    seen = 0
    while seen < frames_wanted:
        sample = sink.emit("try-pull-sample", 30 * Gst.SECOND)
        if sample is None:
            pipeline.set_state(Gst.State.NULL)
            fail(f"only {seen} frames came")
        structure = sample.get_caps().get_structure(0)
        width = structure.get_value("width")
        height = structure.get_value("height")
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        digest = hashlib.sha1(info.data).hexdigest()
        buffer.unmap(info)
        print(f"frame {width}x{height} {digest}", flush=True)
        seen += 1
    pipeline.set_state(Gst.State.NULL)
    bus.call_sync(PORTAL, session, "org.freedesktop.portal.Session", "Close", None, None,
                  Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)


main()
