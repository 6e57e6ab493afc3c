#!/usr/bin/env bash
# The test bed's own check. Broken test programs (one silent whatever it is asked, one that lists
# a test but is silent when running it) and a sound one go through the project's test machinery:
# scripts/gtest-guard directly, and small CTest projects that declare them with the same
# kvt_discover_gtests the real tests use. Every broken case must fail the run and name the
# program; the sound one must pass, so a guard that fails everything cannot pass this check.
# A program that crashes must fail at once, not wait for a debugger until its time-out.
# Each group of checks is a test of its own, so the groups run side by side and a loaded machine,
# where every Wine start can take half a minute, never adds up one group's starts onto another's.
# Usage: selftest.sh <source-dir> <work-dir> <silent> <lister> <sample> "<runner;args>" <crasher> <group>
# Groups: guard silent lister sample crasher. The inner time-outs are hang bounds only: a crash that
# waits for a debugger waits for ever, so even a generous bound tells it from a slow start.
set -u
src=$1 work=$2 silent=$3 lister=$4 sample=$5 runner_list=$6 crasher=$7 group=$8
IFS=';' read -r -a runner <<<"$6"
guard=$src/scripts/gtest-guard
failures=0

check() {  # check <what> <expected: pass|fail> <text expected in the output> <command...>
  local what=$1 expect=$2 text=$3 out rc
  shift 3
  out=$("$@" 2>&1)
  rc=$?
  last_out=$out
  if { [ "$expect" = pass ] && [ $rc -ne 0 ]; } || { [ "$expect" = fail ] && [ $rc -eq 0 ]; } ||
     ! grep -qF -- "$text" <<<"$out"; then
    echo "CHECK FAILED: $what: expected $expect with \"$text\"; exit code $rc, output:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

# A small CTest project around one prebuilt program, declared as the real tests are.
project_for() {  # project_for <name> <program>
  local dir=$work/$1
  rm -rf "$dir" && mkdir -p "$dir/src"
  cat >"$dir/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(testbed_$1 NONE)
enable_testing()
include("$src/cmake/KvtTestDiscovery.cmake")
add_executable(program IMPORTED)
set_target_properties(program PROPERTIES IMPORTED_LOCATION "$2" CROSSCOMPILING_EMULATOR "$runner_list")
kvt_discover_gtests(program TIMEOUT 240)
EOF
  cmake -S "$dir/src" -B "$dir/build" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
}

mkdir -p "$work"

# The guard on its own.
group_guard() {
  check "a silent program's listing fails" fail "$(basename "$silent"): listed no tests" \
    "$guard" "${runner[@]}" "$silent" --gtest_list_tests
  check "a silent program's run fails" fail "$(basename "$silent"): ended with exit code 0 and wrote no test report" \
    "$guard" "${runner[@]}" "$silent" --gtest_filter=Bed.Silent --gtest_also_run_disabled_tests
  check "a run that reports another test than asked for fails" fail "was asked for Bed.Missing but reported no test" \
    "$guard" "${runner[@]}" "$sample" --gtest_filter=Bed.Missing
  check "a sound program's listing passes" pass "  Passes" \
    "$guard" "${runner[@]}" "$sample" --gtest_list_tests
  check "a sound program's run passes" pass "[  PASSED  ] 1 test" \
    "$guard" "${runner[@]}" "$sample" --gtest_filter=Bed.Passes --gtest_also_run_disabled_tests
  if [ ${#runner[@]} -gt 0 ]; then
    check "a Wine program ended by force (137) after a passing report passes" pass "the report stands" \
      env KVT_BED_KILLED_AT_EXIT=1 "$guard" "${runner[@]}" "$sample" --gtest_filter=Bed.Passes
    check "a Wine program ended by force (137) after a failing report fails" fail "reported ['Bed.Passes'] as not passed" \
      env KVT_BED_KILLED_AT_EXIT=1 KVT_BED_FAIL=1 "$guard" "${runner[@]}" "$sample" --gtest_filter=Bed.Passes
  else
    check "a native program ended by force (137) after a passing report fails" fail "ended with exit code 137" \
      env KVT_BED_KILLED_AT_EXIT=1 "$guard" "${runner[@]}" "$sample" --gtest_filter=Bed.Passes
  fi
}

# Through CTest, as every test program runs.
group_silent() {
  project_for silent "$silent" || failures=$((failures + 1))
  check "ctest with a program that lists nothing fails" fail "$(basename "$silent"): listed no tests" \
    ctest --test-dir "$work/silent/build" --no-tests=error
  check "and fails again: no empty list was kept" fail "$(basename "$silent"): listed no tests" \
    ctest --test-dir "$work/silent/build" --no-tests=error -R "^Bed"
}
group_lister() {
  project_for lister "$lister" || failures=$((failures + 1))
  check "ctest with a program silent when running fails the test" fail "Bed.Silent (Failed)" \
    ctest --test-dir "$work/lister/build" --no-tests=error --output-on-failure
}
group_sample() {
  project_for sample "$sample" || failures=$((failures + 1))
  check "ctest with a sound program passes" pass "100% tests passed, 0 tests failed out of 1" \
    ctest --test-dir "$work/sample/build" --no-tests=error
}

group_crasher() {
  project_for crasher "$crasher" || failures=$((failures + 1))
  check "ctest with a program that crashes fails the test" fail "Bed.Crashes (" \
    ctest --test-dir "$work/crasher/build" --no-tests=error --timeout 240
  if grep -q "Timeout" <<<"$last_out"; then
    echo "CHECK FAILED: the crash waited for its time-out"
    failures=$((failures + 1))
  fi
}

case $group in
  guard|silent|lister|sample|crasher) "group_$group" ;;
  *) echo "CHECK FAILED: unknown group \"$group\""; exit 2 ;;
esac

if [ $failures -eq 0 ]; then
  echo "TEST BED SELF-TEST PASSED"
else
  echo "$failures check(s) failed"
  exit 1
fi
