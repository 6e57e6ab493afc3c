#!/usr/bin/env bash
# Runs the whole Wine suite N times in a row, optionally with a CPU load of its own beside it,
# and stops at the first run that fails, naming each failed test and how it ended (exit code, run
# time, stderr size, as the test bed's wrappers report them).
# Usage: stress-windows.sh <build-dir> <runs> [--load <busy processes>] [ctest args...]
# Default ctest arguments: -j <cores>. Logs: <build-dir>/stress/run-<i>.log and .xml.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build-dir> <runs> [--load <busy processes>] [ctest args...]" >&2; exit 2; }
build=$1 runs=$2
shift 2
load=0
if [ "${1:-}" = "--load" ]; then
  load=$2
  shift 2
fi
[ $# -gt 0 ] || set -- -j "$(nproc)"
out=$(mkdir -p "$build/stress" && cd "$build/stress" && pwd) || exit 2

busy=()
stop_load() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null; }
trap stop_load EXIT
for _ in $(seq "$load"); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
echo "stress: $runs runs of the Wine suite ($*), $load busy processes beside it"

# Names each failed test of a run with the lines in which the wrappers said how it ended.
explain() {
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for case in root.iter("testcase"):
    if case.get("status") in ("run", "disabled", "notrun") and case.find("failure") is None:
        continue
    out = case.findtext("system-out") or ""
    how = [l for l in out.splitlines() if l.startswith(("wine-run:", "gtest-guard:"))]
    tail = out.strip().splitlines()[-3:] if not how else []
    print(f"  FAILED {case.get('name')} after {float(case.get('time') or 0):.2f} s")
    for line in how + tail:
        print(f"    {line}")
PY
}

total_start=$(date +%s)
for i in $(seq "$runs"); do
  start=$(date +%s)
  "$here/test-windows.sh" "$build" --output-junit "$out/run-$i.xml" "$@" >"$out/run-$i.log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  summary=$(grep -E "tests passed|tests failed" "$out/run-$i.log" | tail -1)
  if [ $rc -ne 0 ]; then
    echo "run $i/$runs: FAILED (exit code $rc) after ${took} s: ${summary:-no summary}"
    [ -f "$out/run-$i.xml" ] && explain "$out/run-$i.xml"
    echo "  log: $out/run-$i.log"
    exit 1
  fi
  echo "run $i/$runs: passed in ${took} s: $summary"
done
echo "stress: all $runs runs passed in $(( $(date +%s) - total_start )) s"
