#!/usr/bin/env bash
# Figures of the voice library's lifetimes (tests/voice/VoiceLifetimeTest.cpp built as
# voice_lifetime_bench): the slowest close and unload over KVT_LIFETIME_ROUNDS rounds (200 by
# default) with the sound device at KVT_LIFETIME_SPEED times real time (1 by default), under an
# RTP flood; the unloads stop at the first open that gets no sound device.
# Runs in a private network namespace like the Wine tests; prints figures, checks nothing.
# Usage: run-voice-lifetime-bench.sh <build-dir of the windows preset>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
env_dir=$build/wine
"$here/wine-prefix.sh" "$env_dir"
( . "$here/wine-env.sh" "$env_dir"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true
exec unshare -n -- bash -c '
  set -u
  ip link set lo up
  . "$1/wine-env.sh" "$2"
  export KVT_TEST_NETNS=1
  wine "$3/tests/voice/voice_lifetime_bench.exe" 2>"$2/lifetime-bench.stderr"
  rc=$?
  wineserver -k >/dev/null 2>&1
  exit $rc
' _ "$here" "$env_dir" "$build"
