#!/usr/bin/env bash
# Runs the serial chain benchmark (kvt_chain_benchmark.exe) under Wine in a private network
# namespace, with the box simulator echoing on 127.0.0.2:11350 beside it. Build the windows preset
# first. Usage: tests/driver/bench/run-chain.sh [build-dir]   (default build/windows)
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
scripts=$root/scripts
. "$scripts/run-lock.sh" "$build/wine" "$0" "$build"
"$scripts/wine-prefix.sh" "$build/wine"
( . "$scripts/wine-env.sh" "$build/wine"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true
exec unshare -n -- bash -c '
  ip link set lo up
  . "$0/wine-env.sh" "$1/wine"
  wineserver -p30 >/dev/null 2>&1
  # The benchmark hosts KVTPort.dll as porthost does: its SetupAPI stand-in needs this override.
  wine reg add "HKCU\\Software\\Wine\\AppDefaults\\kvt_chain_benchmark.exe\\DllOverrides" \
    /v setupapi /t REG_SZ /d native,builtin /f >/dev/null 2>&1
  python3 "$2/tools/boxsim/boxsim.py" 127.0.0.2 11350 --echo --seconds 600 >/dev/null 2>&1 &
  box=$!
  wine "$1/tests/driver/bench/kvt_chain_benchmark.exe" 2>/dev/null
  rc=$?
  kill $box 2>/dev/null
  wineserver -k >/dev/null 2>&1
  exit $rc
' "$scripts" "$build" "$root"
