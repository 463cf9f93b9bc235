#!/usr/bin/env bash
# The Wine prefix of a test run (made fresh by scripts/test, inside its
# network namespace so that the wineserver shares it with the tests' servers).
#   wine_prefix.sh boot   creates the prefix and keeps its wineserver running
#   wine_prefix.sh end    ends that wineserver
# Wine's background processes outlive this script, so they get no handle of
# CTest's output: everything goes to a log beside the prefix.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine_prefix: WINEPREFIX is not set; run the tests through scripts/test" >&2
  exit 1
fi
log="$WINEPREFIX.log"
case "$1" in
  boot)
    mkdir -p "$WINEPREFIX"
    # Persistent, so that every test meets a warm wineserver.
    if ! { wineserver -p && wineboot --init; } </dev/null >>"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
    ;;
  end) wineserver -k </dev/null >>"$log" 2>&1 || true ;;
esac
