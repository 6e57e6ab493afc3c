#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (or the ones named) for SECONDS each, at most
# four at once, each from its seed corpus in tests/fuzz/corpus/<target> and the corpus it grew in
# earlier runs (build/fuzz/corpus/<target>). Exits non-zero when any target finds a fault or fails
# to run; the input that found it is kept under build/fuzz/findings/<target>/.
#   scripts/fuzz.sh 20                 what the test suite runs
#   scripts/fuzz.sh 600                ten minutes each, by hand
#   scripts/fuzz.sh 60 jitter_buffer   one target
set -u
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
parallel=4

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$parallel" || exit 1

bin=build/fuzz/tests/fuzz
out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"

run_one() {
  local t=$1
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
  "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$t/" "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$out/$t.log" 2>&1
  echo $? >"$out/$t.rc"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$bin/${t}_fuzz" ] || [ ! -d "tests/fuzz/corpus/$t" ]; then
    echo "no fuzz target or seed corpus named $t" >&2
    echo 1 >"$out/$t.rc"
    continue
  fi
  echo "fuzzing $t for $seconds s"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

clean=0
found=0
printf '%-14s %-8s %12s %10s %7s\n' target result executions exec/s cov
for t in "${targets[@]}"; do
  rc=$(cat "$out/$t.rc" 2>/dev/null || echo 1)
  log=$out/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" 2>/dev/null | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" 2>/dev/null | tail -1 | cut -d' ' -f2)
  if [ "$rc" = 0 ]; then
    result=clean
    clean=$((clean + 1))
  else
    result=FOUND
    found=$((found + 1))
  fi
  printf '%-14s %-8s %12s %10s %7s\n' "$t" "$result" "${runs:--}" "${rate:--}" "${cov:--}"
done
for t in "${targets[@]}"; do
  [ "$(cat "$out/$t.rc" 2>/dev/null || echo 1)" = 0 ] && continue
  echo "=== $t (exit $(cat "$out/$t.rc" 2>/dev/null)): end of $out/$t.log"
  tail -n 40 "$out/$t.log" 2>/dev/null
  ls build/fuzz/findings/"$t"/ 2>/dev/null | sed "s|^|finding: build/fuzz/findings/$t/|"
done
echo "fuzz targets: $clean clean, $found with findings"
[ "$found" -eq 0 ]
