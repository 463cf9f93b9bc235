#!/usr/bin/env bash
# Runs one benchmark program on an X display and a sound server of its own, in
# a private network namespace laid out like the tests' (loopback, and a veth
# pair holding 198.18.0.1 whose far end leads nowhere). The program finds the
# two servers' pids in LOMUND_XVFB_PID and LOMUND_PULSE_PID, to count their CPU.
#   bench/on_display.sh <build folder> <WIDTHxHEIGHT> <program in the build folder> [arguments...]
# e.g.
#   bench/on_display.sh build/release 3840x2160 bench/bench_picker
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 3 ]; then
  echo "usage: $0 <build folder> <WIDTHxHEIGHT> <program> [arguments...]" >&2
  exit 2
fi
if [ -z "${LOMUND_IN_BENCH_NAMESPACE:-}" ]; then
  LOMUND_IN_BENCH_NAMESPACE=1 exec unshare --net "$0" "$@"
fi
build=$(cd "$1" && pwd)
screen=$2
program=$3
shift 3

ip link set lo up
ip link add lmd0 type veth peer name lmd1
ip addr add 198.18.0.1/24 dev lmd0
ip link set lmd0 up
ip link set lmd1 up
ip route add default dev lmd0
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 || true

work=$(mktemp -d /tmp/lomund-bench-env.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${screen}x24" +extension RANDR +extension Composite \
  -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
export LOMUND_XVFB_PID=$!
pids+=($LOMUND_XVFB_PID)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "bench: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

export XDG_RUNTIME_DIR="$work/runtime" PULSE_RUNTIME_PATH="$work/runtime/pulse" HOME="$work/home"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH" "$HOME"
cat >"$work/pulse.pa" <<PA
load-module module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1
load-module module-null-sink sink_name=lomund_null rate=48000 channels=2
set-default-sink lomund_null
set-default-source lomund_null.monitor
PA
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F "$work/pulse.pa" \
  --log-target=file:"$work/pulse.log" >/dev/null 2>&1 &
export LOMUND_PULSE_PID=$!
pids+=($LOMUND_PULSE_PID)
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# No session bus: libdbus would otherwise try to start one for the display.
export DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$build/$program" "$@" || status=$?
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
