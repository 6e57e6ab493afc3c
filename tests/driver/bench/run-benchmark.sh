#!/usr/bin/env bash
# Runs the port receive benchmark under Wine inside a private network namespace (it binds the
# settings port and a port's data port). Build the windows preset first.
# Usage: tests/driver/bench/run-benchmark.sh [build-dir]   (default build/windows)
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
scripts=$root/scripts
. "$scripts/run-lock.sh" "$build/wine" "$0" "$build"
"$scripts/wine-prefix.sh" "$build/wine" || exit 1
# A wineserver started outside would create the sockets in the outer namespace.
( . "$scripts/wine-env.sh" "$build/wine"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true
exec unshare -n -- bash -c '
  ip link set lo up || exit 1
  "$0/wine-run" "$1/wine" "$1/tests/driver/bench/kvt_port_benchmark.exe"
  rc=$?
  ( . "$0/wine-env.sh" "$1/wine"; wineserver -k >/dev/null 2>&1 )
  exit $rc
' "$scripts" "$build"
