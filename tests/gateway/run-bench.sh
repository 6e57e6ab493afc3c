#!/usr/bin/env bash
# Runs the gateway benchmark (gateway_bench.exe) under Wine in a private network namespace, as
# the Wine tests run. Usage: tests/gateway/run-bench.sh [build-dir [--hop]]   (default build/windows;
# --hop: only the hop figures)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
build=$(cd "${1:-$here/../../build/windows}" && pwd)
shift || true
. "$scripts/run-lock.sh" "$build/wine" "$0" "$build" "$@"
"$scripts/wine-prefix.sh" "$build/wine"
( . "$scripts/wine-env.sh" "$build/wine"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true
exec unshare -n -- bash -c '
  ip link set lo up
  . "$0/wine-env.sh" "$1/wine"
  wineserver -p30 >/dev/null 2>&1
  wine "$1/tests/gateway/gateway_bench.exe" "$2" 2>/dev/null
  rc=$?
  wineserver -k >/dev/null 2>&1
  exit $rc
' "$scripts" "$build" "${1:-}"
