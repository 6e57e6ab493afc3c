#!/usr/bin/env bash
# Runs the Wine-side tests inside a private network namespace: only loopback exists there, the
# local host name resolves to 127.0.0.1 and the tests' fixed ports are private to the run.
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
"$here/wine-prefix.sh" "$env_dir" || exit 1
# A wineserver started outside would create the tests' sockets in the outer namespace.
( . "$here/wine-env.sh" "$env_dir"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true
exec unshare -n -- bash -c '
  set -u
  ip link set lo up || { echo "cannot bring up loopback in the test namespace" >&2; exit 1; }
  export KVT_TEST_NETNS=1
  ctest --test-dir "$0" --no-tests=error --output-on-failure "$@"
  rc=$?
  ( . "'"$here"'/wine-env.sh" "'"$env_dir"'"; wineserver -k >/dev/null 2>&1 )
  exit $rc
' "$build" "$@"
