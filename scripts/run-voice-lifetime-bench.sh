#!/usr/bin/env bash
# Figures of the voice library's lifetimes (tests/voice/VoiceLifetimeTest.cpp built as
# voice_lifetime_bench): the slowest close and the slowest unload over KVT_LIFETIME_ROUNDS rounds
# each (200 by default) with the sound device at KVT_LIFETIME_SPEED times real time (1 by
# default), under an RTP flood. The closes run in one process; the unloads at most 15 to a
# process, as about twenty unloads with a session open exhaust one process's sound devices.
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
  here=$1 env_dir=$2 build=$3
  ip link set lo up
  . "$here/wine-env.sh" "$env_dir"
  export KVT_TEST_NETNS=1
  rounds=${KVT_LIFETIME_ROUNDS:-200} speed=${KVT_LIFETIME_SPEED:-1}
  bench() { wine "$build/tests/voice/voice_lifetime_bench.exe" 2>>"$env_dir/lifetime-bench.stderr"; }
  : >"$env_dir/lifetime-bench.stderr"
  rc=0
  KVT_LIFETIME_CLOSES=$rounds KVT_LIFETIME_UNLOADS=0 bench | grep "^\[ figures \]" || rc=1
  done_=0 slowest=0 forced=0 processes=0
  while [ "$done_" -lt "$rounds" ]; do
    want=$(( rounds - done_ < 15 ? rounds - done_ : 15 ))
    line=$(KVT_LIFETIME_CLOSES=0 KVT_LIFETIME_UNLOADS=$want bench | grep "unloads" || true)
    got=$(sed -n "s/.*slowest of \([0-9]*\) unloads.*/\1/p" <<<"$line")
    ms=$(sed -n "s/.*unloads \([0-9]*\) ms.*/\1/p" <<<"$line")
    ends=$(sed -n "s/.*forced ends \([0-9]*\).*/\1/p" <<<"$line")
    if [ -z "$got" ] || [ "$got" -eq 0 ]; then
      echo "run-voice-lifetime-bench: a new process made no unload: ${line:-no figure line}" >&2
      rc=1
      break
    fi
    processes=$(( processes + 1 )) done_=$(( done_ + got )) forced=$(( forced + ends ))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
  done
  echo "[ figures ] sound device at ${speed}x real time, RTP flood on: slowest of $done_ unloads $slowest ms" \
    "($processes processes); forced ends $forced"
  wineserver -k >/dev/null 2>&1
  exit $rc
' _ "$here" "$env_dir" "$build"
