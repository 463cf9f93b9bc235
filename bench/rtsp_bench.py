#!/usr/bin/python3
"""The RTSP server beside GStreamer's gst-rtsp-server, in one run.

  bench/rtsp_bench.py [build folder] [join|fanout|all]
      (RTSP_BENCH_PLAYERS=16,32: the fan-out's player counts; RTSP_BENCH_ROUNDS=3: its rounds;
       RTSP_BENCH_BEFORE=<build folder>: both measures serve from that build's server as well, to compare
       a change in the same run)

join:   time to the first decoded picture for a new ffmpeg player joining a
        running stream with a 2 s keyframe interval, over 20 joins.
fanout: 16, then 32 ffmpeg players joining in a burst on each server at once,
        one 720p 6 Mbit/s stream with AAC sound. Once every player of every
        server has its first pictures (or the join time-out passed, which is
        reported), each server's CPU time per player and the pictures each
        player received, both servers measured over the same window, in
        rounds that alternate which server's players join first. A round in
        which a server did not serve every player is reported and left out of
        the ratios.

Both servers serve the same files (made here by ffmpeg) as live sources at
real-time pace on 127.0.0.1, as a screen or camera would feed them: a player
joins wherever the stream is, mid-GOP. Ours plays them through tests/support's
rtsp_fixture_server. GStreamer's shared media factory of GstRtspServer (this
script, run with --gst-server) reads RTP over UDP that ffmpeg sends at the
files' pace, a source it cannot seek. Use a release build
(-DCMAKE_BUILD_TYPE=RelWithDebInfo).
"""

import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOINS = 20
PLAYER_COUNTS = [int(n) for n in os.environ.get("RTSP_BENCH_PLAYERS", "16,32").split(",")]
ROUNDS = int(os.environ.get("RTSP_BENCH_ROUNDS", "3"))
FANOUT_SECONDS = 12
IDLE_SECONDS = 6
BURST_SECONDS = 1.0
# A player has joined once it writes its first pictures: ffmpeg has probed
# both tracks. The window counted starts when every player of every server has.
JOIN_TIMEOUT_SECONDS = 40


def gst_server(launch):
    """Serves `launch` as one shared live stream; prints "port=N"."""
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    factory.set_suspend_mode(GstRtspServer.RTSPSuspendMode.NONE)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/s/GST", factory)
    server.attach(None)
    print(f"port={server.get_bound_port()}", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit() or False)
    loop.run()


def make(path, args):
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, path], check=True)
    return path


def fixtures(folder):
    x264 = ["-c:v", "libx264", "-tune", "zerolatency", "-g", "60", "-bf", "0", "-x264-params"]
    files = {
        "join_video": make(os.path.join(folder, "join.h264"),
                           ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "120", *x264, "aud=1",
                            "-preset", "veryfast", "-f", "h264"]),
        "join_audio": make(os.path.join(folder, "join.aac"),
                           ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t", "120",
                            "-c:a", "aac", "-b:a", "128k", "-f", "adts"]),
        "fanout_video": make(os.path.join(folder, "fanout.h264"),
                             ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "60", *x264,
                              "aud=1:nal-hrd=cbr", "-preset", "veryfast", "-b:v", "6M", "-minrate", "6M",
                              "-maxrate", "6M", "-bufsize", "3M", "-f", "h264"]),
        "fanout_audio": make(os.path.join(folder, "fanout.aac"),
                             ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t", "60",
                              "-c:a", "aac", "-b:a", "128k", "-f", "adts"]),
    }
    # The same streams in Matroska, whose demuxer gives GStreamer the timestamps.
    files["join_mkv"] = make(os.path.join(folder, "join.mkv"), ["-f", "h264", "-framerate", "30", "-i",
                                                                files["join_video"], "-i", files["join_audio"],
                                                                "-c", "copy"])
    files["fanout_mkv"] = make(os.path.join(folder, "fanout-sound.mkv"),
                               ["-f", "h264", "-framerate", "30", "-i", files["fanout_video"], "-i",
                                files["fanout_audio"], "-c", "copy"])
    return files


class Server:
    def __init__(self, argv, path, env=None, feeder=None):
        self.feeder = feeder
        self.log = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                        text=True, env={**os.environ, **(env or {})})
        line = self.process.stdout.readline()
        port = re.match(r"port=(\d+)", line)
        if not port:
            raise RuntimeError(f"{argv[0]} did not start: {line!r}")
        self.url = f"rtsp://127.0.0.1:{port.group(1)}{path}"

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.feeder:
            self.feeder.kill()
            self.feeder.wait()


def ours(build, video, audio=None):
    argv = [os.path.join(build, "tests/support/rtsp_fixture_server"), "--video", video, "--code", "OURS",
            "--kbps", "6000"]
    argv += ["--audio", audio] if audio else ["--no-audio"]
    return Server(argv, "/s/OURS", env={"LOMUND_LOG": "info"})


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def theirs(matroska, audio):
    # A file would let the server seek: every join would restart it at its
    # first keyframe and disturb the players already there. Instead ffmpeg
    # sends the file as RTP at its own pace, which the server takes apart and
    # serves again, as it would a camera's.
    video_port = free_udp_port()
    # Ten rounds of the file outlast any run, and end even when a failed run
    # leaves the feeder behind.
    feed = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-stream_loop", "9", "-i", matroska,
            "-map", "0:v", "-c", "copy", "-f", "rtp", f"rtp://127.0.0.1:{video_port}"]
    launch = (f"( udpsrc address=127.0.0.1 port={video_port} "
              "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264 ! rtph264depay ! h264parse ! "
              "rtph264pay name=pay0 pt=96 config-interval=-1")
    if audio:
        audio_port = free_udp_port()
        feed += ["-map", "0:a", "-c", "copy", "-f", "rtp", f"rtp://127.0.0.1:{audio_port}"]
        launch += (f" udpsrc address=127.0.0.1 port={audio_port} caps=application/x-rtp,media=audio,"
                   "clock-rate=48000,encoding-name=MPEG4-GENERIC,encoding-params=(string)2,mode=(string)AAC-hbr,"
                   "config=(string)1190,sizelength=(string)13,indexlength=(string)3,indexdeltalength=(string)3 ! "
                   "rtpmp4gdepay ! aacparse ! "
                   "rtpmp4gpay name=pay1 pt=97")
    feeder = subprocess.Popen(feed, stdout=subprocess.DEVNULL)
    # Debian's python3 has the GStreamer bindings (python3-gi); another python3
    # first on PATH may not.
    return Server(["/usr/bin/python3", os.path.abspath(__file__), "--gst-server", launch + " )"], "/s/GST",
                  feeder=feeder)


def player(url, args, out=subprocess.PIPE):
    return subprocess.Popen(["timeout", "-s", "KILL", "120", "ffmpeg", "-hide_banner", "-nostdin", "-v", "error",
                             "-rtsp_transport", "tcp", "-i", url, *args],
                            stdout=out, stderr=subprocess.PIPE, text=True)


def first_picture_seconds(url, transport=("-rtsp_transport", "tcp")):
    started = time.monotonic()
    result = subprocess.run(["timeout", "-s", "KILL", "60", "ffmpeg", "-hide_banner", "-nostdin", "-v", "error",
                             *transport, "-i", url, "-map", "0:v", "-frames:v", "1", "-f", "null", "-"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"ffmpeg failed on {url}: {result.stderr}")
    return time.monotonic() - started


def summary(name, values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    print(f"  {name:22} min {values[0] * 1000:6.0f} ms  median {statistics.median(values) * 1000:6.0f} ms"
          f"  p90 {p90 * 1000:6.0f} ms  (n={len(values)})")


def join(build, files):
    print(f"Time to first decoded picture, {JOINS} joins of a running 640x360 30 fps stream with sound, "
          "keyframe every 2 s (process start to exit of `ffmpeg -frames:v 1`):")
    servers = [("lomund", ours(build, files["join_video"], files["join_audio"]))]
    if os.environ.get("RTSP_BENCH_BEFORE"):
        servers.append(("lomund before", ours(os.path.abspath(os.environ["RTSP_BENCH_BEFORE"]),
                                               files["join_video"], files["join_audio"])))
    servers.append(("gst-rtsp-server", theirs(files["join_mkv"], True)))
    # A player that stays keeps each stream running; the joins come on top.
    keepers = [player(server.url, ["-c", "copy", "-f", "null", "-"]) for _, server in servers]
    time.sleep(3)
    # ffmpeg's own start-up: the same command on the file itself.
    baseline = "ffmpeg on the file"
    times = {name: [] for name, _ in servers}
    times[baseline] = []
    random.seed(6)
    for _ in range(JOINS):
        for name, server in servers:
            times[name].append(first_picture_seconds(server.url))
        times[baseline].append(first_picture_seconds(files["join_video"], ()))
        time.sleep(random.uniform(0.1, 1.9))  # a different point of the keyframe interval each time
    for name, values in times.items():
        summary(name, values)
    start_up = statistics.median(times[baseline])
    for name, _ in servers:
        print(f"  {name:22} median less ffmpeg's start-up: {(statistics.median(times[name]) - start_up) * 1000:.0f} ms")
    for keeper in keepers:
        keeper.kill()
        keeper.wait()
    for _, server in servers:
        server.stop()


def counting_player(url):
    """A player that writes a line per packet to a file as it goes: a pipe
    nobody reads would hold it up once full, and on SIGINT ffmpeg drops what
    it has not flushed. Its lines begin only once ffmpeg has probed both
    tracks and started its output."""
    out = tempfile.TemporaryFile("w+b")
    return player(url, ["-c", "copy", "-flush_packets", "1", "-f", "framecrc", "-"], out), out


def pictures_so_far(counting):
    """The pictures (stream 0's packets) a counting player has written so far."""
    _, out = counting
    return sum(1 for line in os.pread(out.fileno(), 1 << 26, 0).splitlines() if line.startswith(b"0,"))


def ours_dropped(server):
    server.log.seek(0)
    return max([int(n) for n in re.findall(r", (\d+) dropped, worst send", server.log.read())] or [0])


def cpu_over(servers, seconds):
    """Each server's CPU seconds over the same interval."""
    start = {name: server.cpu_seconds() for name, server in servers}
    time.sleep(seconds)
    return {name: server.cpu_seconds() - start[name] for name, server in servers}


def await_joined(players):
    """Waits until every player of every server has written its first
    pictures, or the join time-out; each server's seconds until its last
    player joined (None when not all did)."""
    started = time.monotonic()
    joined_after = {name: None for name in players}
    while time.monotonic() - started < JOIN_TIMEOUT_SECONDS:
        for name, countings in players.items():
            if joined_after[name] is None and all(pictures_so_far(c) > 0 for c in countings):
                joined_after[name] = time.monotonic() - started
        if all(seconds is not None for seconds in joined_after.values()):
            break
        time.sleep(0.25)
    return joined_after


def fanout_round(servers, count, first):
    """One burst of `count` players on each server; once every player has
    joined, ms of CPU per second per player served over the same window for
    every server. A server that did not serve every player in the window has
    no figure (None) for the round."""
    idle = cpu_over(servers, IDLE_SECONDS)
    order = servers if first == 0 else servers[::-1]
    players = {name: [] for name, _ in servers}
    # The join burst: every player of both servers within about a second.
    for _ in range(count):
        for name, server in order:
            players[name].append(counting_player(server.url))
        time.sleep(BURST_SECONDS / count)
    joined_after = await_joined(players)
    at_start = {name: [pictures_so_far(c) for c in countings] for name, countings in players.items()}
    started = time.monotonic()
    busy = cpu_over(servers, FANOUT_SECONDS)
    played = time.monotonic() - started
    at_end = {name: [pictures_so_far(c) for c in countings] for name, countings in players.items()}
    # Every player stops at once: stopped one server after the other, the
    # later servers' players would play for longer.
    for process, _ in (counting for name, _ in servers for counting in players[name]):
        process.send_signal(signal.SIGINT)  # ffmpeg finishes its output and exits
    for process, _ in (counting for name, _ in servers for counting in players[name]):
        process.communicate()
    result = {}
    for name, _ in servers:
        counts = [end - start for start, end in zip(at_start[name], at_end[name])]
        served = sum(1 for c in counts if c > 0)
        extra = busy[name] - idle[name] / IDLE_SECONDS * played
        per_player = extra / max(served, 1) / played * 1000
        joined = (f"all joined after {joined_after[name]:.1f} s" if joined_after[name] is not None
                  else f"NOT ALL JOINED within {JOIN_TIMEOUT_SECONDS} s")
        print(f"    {name:16} {joined}; {served} of {count} served in the {played:.0f} s window, pictures per "
              f"player {min(counts)}-{max(counts)} (about {played * 30:.0f}), {per_player:.2f} ms CPU per second "
              f"per player")
        result[name] = per_player if served == count else None
    return result


def fanout(build, files):
    print(f"ffmpeg players (-c copy) joining in a burst on both servers at once, one 1280x720 30 fps stream at "
          f"6 Mbit/s with 128 kbit/s AAC; {ROUNDS} rounds per count, CPU over {FANOUT_SECONDS} s from when every "
          f"player has joined, less one player's:")
    servers = [("lomund", ours(build, files["fanout_video"], files["fanout_audio"]))]
    if os.environ.get("RTSP_BENCH_BEFORE"):
        servers.append(("lomund before", ours(os.path.abspath(os.environ["RTSP_BENCH_BEFORE"]),
                                               files["fanout_video"], files["fanout_audio"])))
    servers.append(("gst-rtsp-server", theirs(files["fanout_mkv"], True)))
    keepers = [player(server.url, ["-c", "copy", "-f", "null", "-"]) for _, server in servers]
    time.sleep(3)
    ours_names = [name for name, _ in servers[:-1]]
    ratios = {(name, count): [] for name in ours_names for count in PLAYER_COUNTS}
    loads = []
    for round_index in range(ROUNDS):
        for count in PLAYER_COUNTS:
            print(f"  round {round_index + 1}, {count} players:")
            result = fanout_round(servers, count, round_index % 2)
            for name in ours_names:
                if result[name] is not None and result["gst-rtsp-server"] is not None:
                    ratios[name, count].append(result[name] / result["gst-rtsp-server"])
            loads.append(os.getloadavg()[0])
    for (name, count), values in ratios.items():
        if not values:
            print(f"  {count} players: {name}/gst: no round in which both served every player")
            continue
        print(f"  {count} players: {name}/gst per player {statistics.median(values):.2f}x "
              f"(range {min(values):.2f}-{max(values):.2f} over {len(values)} of {ROUNDS} rounds, target <= 0.7x)")
    for keeper in keepers:
        keeper.kill()
        keeper.wait()
    for _, server in servers:
        server.stop()
    # Read once ours has ended: it writes its log through the same file offset.
    dropped = ", ".join(f"{name} {ours_dropped(server)}" for name, server in servers[:-1])
    print(f"  load average during the rounds {min(loads):.1f}-{max(loads):.1f}; "
          f"most frames dropped for one player in a statistics line: {dropped}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--gst-server":
        gst_server(sys.argv[2])
        return
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release"))
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    folder = os.path.join(tempfile.gettempdir(), "lomund-rtsp-bench")
    os.makedirs(folder, exist_ok=True)
    files = fixtures(folder)
    if which in ("join", "all"):
        join(build, files)
    if which in ("fanout", "all"):
        fanout(build, files)


if __name__ == "__main__":
    main()
