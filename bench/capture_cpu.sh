#!/usr/bin/env bash
# Monitor capture CPU against ffmpeg's x11grab, on a display of its own in a
# private network namespace (so its display number cannot meet another's).
#   bench/capture_cpu.sh [build folder] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${LOMUND_IN_BENCH_NAMESPACE:-}" ]; then
  LOMUND_IN_BENCH_NAMESPACE=1 exec unshare --net "$0" "$@"
fi
build=$(cd "${1:-$root/build/release}" && pwd)
# Lock files and sockets of /tmp are shared with displays of other namespaces:
# take a number well away from the low ones they pick.
display=
for n in $(seq 140 199); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "capture_cpu: no free display number" >&2; exit 1; }
log=$(mktemp)
Xvfb ":$display" -screen 0 1920x1080x24 +extension RANDR +extension Composite -nolisten tcp >"$log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
sleep 0.5
DISPLAY=":$display" "$build/bench/capture_cpu_bench" "${2:-10}"
