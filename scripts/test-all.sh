#!/usr/bin/env bash
# Every test: the platform-free code natively under the sanitizers, then the Windows
# deliverables under Wine in a private network namespace. Exits non-zero on any failure.
set -u
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
jobs=$(nproc)
rc=0
step() { echo "=== $*"; "$@" || rc=1; }

step cmake --preset native
step cmake --build --preset native -j "$jobs"
echo "=== native tests"
ctest --test-dir build/native --no-tests=error --output-on-failure -j "$jobs" || rc=1

# Fuzz targets of the platform-free code, 20 s each.
step scripts/fuzz.sh 20

step cmake --preset windows
step cmake --build --preset windows -j "$jobs"
echo "=== Windows tests under Wine"
scripts/test-windows.sh build/windows -j "$jobs" || rc=1

[ $rc -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME TESTS FAILED"
exit $rc
