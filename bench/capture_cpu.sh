#!/usr/bin/env bash
# Monitor capture CPU against ffmpeg's x11grab on a display of its own.
#   bench/capture_cpu.sh [build folder] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension RANDR +extension Composite -nolisten tcp \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
DISPLAY=":$(tr -d '[:space:]' <"$work/display")" "$build/bench/capture_cpu_bench" "${2:-10}"
