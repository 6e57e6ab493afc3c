#!/usr/bin/env bash
# Runs the gateway benchmark (gateway_bench.exe) under Wine in a private network namespace, as
# the Wine tests run, with an echoing box simulator on 127.0.0.2:11370 beside it for the flood
# figures. Usage: tests/gateway/run-bench.sh [build-dir [--hop|--flood]]   (default build/windows;
# --hop: only the hop figures; --flood: only the figures beside a stranger's flood)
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
  python3 "$0/../tools/boxsim/boxsim.py" 127.0.0.2 11370 --echo --seconds 1800 >/dev/null 2>&1 &
  box=$!
  wine "$1/tests/gateway/gateway_bench.exe" "$2" 2>/dev/null
  rc=$?
  kill $box 2>/dev/null
  wineserver -k >/dev/null 2>&1
  exit $rc
' "$scripts" "$build" "${1:-}"
