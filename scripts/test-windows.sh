#!/usr/bin/env bash
# Runs the Wine-side tests inside private network namespaces: only loopback exists there, the
# local host name resolves to 127.0.0.1 and the tests' fixed ports are private to the run.
# The tests are split into KVT_TEST_SHARDS shards (2 by default), each run by its own CTest in a
# network namespace and a Wine environment of its own (<build>/wine, <build>/wine-2, ...), so that
# tests holding the same lock (the fixed ports above all) wait only for those of their own shard.
# Each shard's output follows the other's once both have ended, then one summary line for all.
# Usage: test-windows.sh <build-dir> [ctest args...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: $0 <build-dir of the windows preset, e.g. build/windows> [ctest args...]"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
if [ ! -f "$1/CTestTestfile.cmake" ] || ! grep -q '^CMAKE_TOOLCHAIN_FILE:.*mingw-w64' "$1/CMakeCache.txt" 2>/dev/null; then
  echo "test-windows.sh: '$1' is not a configured build folder of the windows preset" \
    "(run: cmake --preset windows && cmake --build --preset windows)" >&2
  exit 2
fi
build=$(cd "$1" && pwd); shift
env_dir=$build/wine
. "$here/run-lock.sh" "$env_dir" "$0" "$build" "$@"

shards=${KVT_TEST_SHARDS:-2}
listing=false junit=
args=() others=()   # every argument but the report; those that do not choose tests
while [ $# -gt 0 ]; do
  case $1 in
    -N|--show-only|--show-only=*) listing=true; args+=("$1") ;;
    --output-junit) junit=$2; shift ;;
    # With a filter, CTest counts -I's numbers within the filtered list: the shards are given
    # the chosen tests' own numbers and no filter.
    -R|-E|-L|-LE|-I|--tests-regex|--exclude-regex|--label-regex|--label-exclude|--tests-information)
      args+=("$1" "$2"); shift ;;
    -R?*|-E?*|-L?*|-I?*|--tests-regex=*|--exclude-regex=*|--label-regex=*|--label-exclude=*|--tests-information=*)
      args+=("$1") ;;
    *) args+=("$1"); others+=("$1") ;;
  esac
  shift
done
[ -n "$junit" ] && [ "${junit#/}" = "$junit" ] && junit=$build/$junit   # CTest's own base

envs=("$env_dir")
for k in $(seq 2 "$shards"); do envs+=("$build/wine-$k"); done
for env in "${envs[@]}"; do
  "$here/wine-prefix.sh" "$env" || exit 1
  # A wineserver started outside would create the tests' sockets in the outer namespace.
  ( . "$here/wine-env.sh" "$env"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true
done

# One shard: its CTest in a network namespace of its own; the Wine environment is given to the
# test bed's runner (scripts/wine-run).
run_shard() {  # <env-dir> <ctest args...>
  local env=$1
  shift
  unshare -n -- bash -c '
    set -u
    ip link set lo up || { echo "cannot bring up loopback in the test namespace" >&2; exit 1; }
    export KVT_TEST_NETNS=1 KVT_WINE_ENV_DIR=$1
    build=$2 here=$3
    shift 3
    ctest --test-dir "$build" --no-tests=error --output-on-failure "$@"
    rc=$?
    ( . "$here/wine-env.sh" "$KVT_WINE_ENV_DIR"; wineserver -k >/dev/null 2>&1 )
    exit $rc
  ' _ "$env" "$build" "$here" "$@"
}

if $listing || [ "$shards" -le 1 ]; then
  run_shard "$env_dir" "${args[@]}" ${junit:+--output-junit "$junit"}
  exit $?
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# Listing a rebuilt program runs it under Wine: in a namespace of its own, and its wineserver is
# ended before the shards start, or their programs would reach that server and make their sockets
# in the namespace it was started in.
unshare -n -- bash -c '
  build=$1 work=$2
  shift 2
  ip link set lo up && export KVT_TEST_NETNS=1 &&
    ctest --test-dir "$build" --show-only=json-v1 >"$work/all.json" 2>/dev/null &&
    ctest --test-dir "$build" --show-only=json-v1 "$@" >"$work/selected.json" 2>/dev/null
' _ "$build" "$work" "${args[@]}" &&
  ( . "$here/wine-env.sh" "$env_dir"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; true ) &&
  mapfile -t lists < <(python3 "$here/test-shards.py" "$shards" "$work/all.json" "$work/selected.json" \
                         "$build/Testing/Temporary/CTestCostData.txt") ||
  { echo "test-windows.sh: the tests could not be listed" >&2; exit 1; }
if [ -z "$(printf '%s' "${lists[@]}")" ]; then
  run_shard "$env_dir" "${args[@]}"   # no test selected: CTest says so
  exit $?
fi

started=$(date +%s)
pids=()
for k in $(seq "$shards"); do
  list=${lists[$((k - 1))]:-}
  [ -n "$list" ] || continue
  echo "=== shard $k of $shards: $(tr ',' '\n' <<<"$list" | wc -l) tests, Wine environment ${envs[$((k - 1))]}"
  run_shard "${envs[$((k - 1))]}" ${others[@]+"${others[@]}"} -I "0,0,0,$list" \
    ${junit:+--output-junit "$work/shard-$k.xml"} >"$work/shard-$k.log" 2>&1 &
  pids+=("$k:$!")
done
rc=0
for entry in "${pids[@]}"; do
  wait "${entry#*:}" || rc=8
done
took=$(( $(date +%s) - started ))
for entry in "${pids[@]}"; do
  echo "=== shard ${entry%%:*}"
  cat "$work/shard-${entry%%:*}.log"
done
# One summary for the whole run, in CTest's words.
python3 - "$work" "$took" "${junit:-}" <<'PY'
import glob, re, sys
import xml.etree.ElementTree as ET
work, took, junit = sys.argv[1], sys.argv[2], sys.argv[3]
total = failed = 0
for log in sorted(glob.glob(f"{work}/shard-*.log")):
    found = re.findall(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", open(log, errors="replace").read())
    if found:
        failed += int(found[-1][1])
        total += int(found[-1][2])
if junit:
    merged = ET.Element("testsuites")
    for xml in sorted(glob.glob(f"{work}/shard-*.xml")):
        merged.append(ET.parse(xml).getroot())
    ET.ElementTree(merged).write(junit, encoding="utf-8", xml_declaration=True)
passed = 100 * (total - failed) // total if total else 0
print(f"\nall shards: {passed}% tests passed, {failed} tests failed out of {total}\n\nTotal Test time (real) = {took} sec")
PY
exit $rc
