# Sourced by every script that kills the prefix's wineserver when it starts and ends (the Wine tests,
# the benchmarks, the relay demo): only one of them may use a build tree's Wine environment at a time,
# or the programs of the other would end with exit code 0 or 1 and no output.
# Usage: . run-lock.sh <wine-env-dir> <script> [args...]   (re-runs the script under the lock)
if [ "${KVT_TEST_RUN_LOCK:-}" != "$1" ]; then
  mkdir -p "$1"
  exec env KVT_TEST_RUN_LOCK="$1" flock -o "$1/run.lock" "${@:2}"
fi
