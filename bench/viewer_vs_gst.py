#!/usr/bin/python3
"""What one WebRTC viewer with sound costs the sharer, beside what one RTSP
player with sound costs gst-rtsp-server, in one run.

    bench/viewer_vs_gst.py [build folder]
        (VIEWERS=8: viewers and players per round; ROUNDS=5; SECONDS=10: each round's measured interval;
         SEND_CALLS=1: a last phase counts each server's system calls with strace;
         BEFORE=<folder holding bench/rtc_viewer_share>: that one serves viewers as well, to compare a change
         in the same run)

Both serve rtsp_bench.py's fan-out files (1280x720 30 fps H.264 at 6 Mbit/s,
128 kbit/s AAC) live at real-time pace. Ours is build/bench/rtc_viewer_share:
the files published into a stream's buses, each viewer a PeerSender on an
offering link to an answering link in a process of its own (answerer_peer),
all senders taking their turns on one delivery thread as a share's do.
Theirs is gst-rtsp-server as rtsp_bench.py runs it, each player an ffmpeg
reading over RTSP/TCP. Both servers are measured idle first (theirs with one
keeping player), then VIEWERS viewers join ours and VIEWERS players join
theirs, and once all are connected each round measures every server over the
same SECONDS. Per viewer and per player: the rise in the server's CPU time,
and in its threads' context switches (wakes), over its idle rate, divided by
their number.
Runs itself in a network namespace like the tests' (root needed).
"""

import glob
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtsp_bench  # noqa: E402

VIEWERS = int(os.environ.get("VIEWERS", "8"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SECONDS = float(os.environ.get("SECONDS", "10"))
SETTLE = 2.0


def enter_namespace():
    if os.environ.get("LOMUND_IN_BENCH_NAMESPACE"):
        return
    os.environ["LOMUND_IN_BENCH_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--net", sys.executable, *sys.argv])


def lay_out_namespace():
    for command in ("ip link set lo up", "ip link add lmd0 type veth peer name lmd1",
                    "ip addr add 198.18.0.1/24 dev lmd0", "ip link set lmd0 up", "ip link set lmd1 up",
                    "ip route add default dev lmd0", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1"):
        subprocess.run(command.split(), check=True)


def switches(pid):
    """Context switches of all the process's threads so far."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as file:
                total += sum(int(line.split()[1]) for line in file if "ctxt_switches" in line)
        except OSError:
            pass  # a thread that ended
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Ours:
    def __init__(self, build, files, name):
        self.name = name
        self.log = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen([os.path.join(build, "bench/rtc_viewer_share"), "--video",
                                         files["fanout_video"], "--audio", files["fanout_audio"], "--kbps", "6000"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                        env={**os.environ, "LOMUND_LOG": "warn"})
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("rtc_viewer_share did not start")
        self.pid = self.process.pid

    def viewers(self, count):
        self.process.stdin.write(f"{count}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != f"viewers={count}":
            raise RuntimeError(f"rtc_viewer_share: {answer!r} (run as root, which the namespace needs)")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(30)


def sample(servers):
    return {name: (cpu_seconds(pid), switches(pid), time.monotonic()) for name, pid in servers}


def per_client(before, after, idle, count):
    """CPU ms per second and wakes per second of one client, less the idle rates."""
    seconds = after[2] - before[2]
    cpu = (after[0] - before[0]) / seconds - idle[0]
    wakes = (after[1] - before[1]) / seconds - idle[1]
    return cpu * 1000 / count, wakes / count


def rates(before, after):
    seconds = after[2] - before[2]
    return (after[0] - before[0]) / seconds, (after[1] - before[1]) / seconds


def join(ourselves, gst):
    """VIEWERS viewers on each of ours and VIEWERS players on theirs; returns the players."""
    players = [rtsp_bench.player(gst.url, ["-c", "copy", "-f", "null", "-"]) for _ in range(VIEWERS)]
    for ours in ourselves:
        ours.viewers(VIEWERS)
    time.sleep(SETTLE)
    return players


def leave(ourselves, players):
    for ours in ourselves:
        ours.viewers(0)
    for process in players:
        process.send_signal(signal.SIGINT)
    for process in players:
        process.communicate()


def measure(servers, idle):
    """One round: every server over the same SECONDS, per client less its idle rates."""
    before = sample(servers)
    time.sleep(SECONDS)
    after = sample(servers)
    return {name: per_client(before[name], after[name], idle[name], VIEWERS) for name, _ in servers}


def send_calls(servers):
    """System calls per second per client of each server, counted by strace."""
    result = {}
    for name, pid in servers:
        trace = subprocess.run(["timeout", "-s", "INT", str(SECONDS / 2), "strace", "-f", "-c", "-p", str(pid), "-e",
                                "trace=sendmsg,sendmmsg,sendto,write,writev,futex,poll,ppoll,epoll_wait"],
                               capture_output=True, text=True)
        counts = {}
        for line in trace.stderr.splitlines():
            fields = line.split()
            if len(fields) >= 5 and fields[-1].isidentifier() and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
        result[name] = {call: n / (SECONDS / 2) / VIEWERS for call, n in counts.items()}
    return result


def main():
    enter_namespace()
    lay_out_namespace()
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(rtsp_bench.ROOT, "build/release"))
    folder = os.path.join(tempfile.gettempdir(), "lomund-rtsp-bench")
    os.makedirs(folder, exist_ok=True)
    files = rtsp_bench.fixtures(folder)
    ourselves = [Ours(build, files, "ours")]
    if os.environ.get("BEFORE"):
        ourselves.append(Ours(os.path.abspath(os.environ["BEFORE"]), files, "before"))
    gst = rtsp_bench.theirs(files["fanout_mkv"], True)
    keeper = rtsp_bench.player(gst.url, ["-c", "copy", "-f", "null", "-"])
    time.sleep(3)
    print(f"{VIEWERS} WebRTC viewers of ours and {VIEWERS} RTSP players of gst-rtsp-server, both with sound, "
          f"{ROUNDS} rounds of {SECONDS:.0f} s; CPU ms per second and wakes per second per client:")
    servers = [(ours.name, ours.pid) for ours in ourselves] + [("gst", gst.process.pid)]
    ratios = {ours.name: [] for ours in ourselves}
    loads = []
    players = []
    try:
        # Each server's rates with no client (theirs with its keeping player),
        # measured once: a client that left can cost a server for a while.
        start = sample(servers)
        time.sleep(SECONDS)
        idle = {name: rates(start[name], sample(servers)[name]) for name, _ in servers}
        players = join(ourselves, gst)
        for index in range(ROUNDS):
            result = measure(servers, idle)
            load = os.getloadavg()[0]
            loads.append(load)
            line = f"  round {index + 1} (load {load:.1f}): gst player {result['gst'][0]:.2f} ms/s " \
                   f"{result['gst'][1]:.0f} wakes/s"
            for name in ratios:
                ratios[name].append(result[name][0] / result["gst"][0])
                line += f"; {name} viewer {result[name][0]:.2f} ms/s {result[name][1]:.0f} wakes/s " \
                        f"ratio {ratios[name][-1]:.2f}"
            print(line, flush=True)
        for name, values in ratios.items():
            print(f"{name} viewer / gst player with sound: p50 {statistics.median(values):.2f}x, "
                  f"range {min(values):.2f}-{max(values):.2f}, load {min(loads):.1f}-{max(loads):.1f} "
                  "(target <= 1.0x)")
        if os.environ.get("SEND_CALLS"):
            for name, counts in send_calls(servers).items():
                print(f"  {name} per client per second: " +
                      " ".join(f"{call}={n:.1f}" for call, n in sorted(counts.items())))
        leave(ourselves, players)
        players = []
    finally:
        for process in players:
            process.kill()
        keeper.kill()
        keeper.wait()
        for ours in ourselves:
            ours.stop()
        gst.stop()


if __name__ == "__main__":
    main()
