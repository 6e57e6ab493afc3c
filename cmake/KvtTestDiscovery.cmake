# Declares a GoogleTest program's tests to CTest, found by asking the program just before the run.
# Every listing and every run goes through scripts/gtest-guard, so a test passes only on the
# program's own report for exactly that test, and a program that lists nothing fails the run.
# Included by KvtTesting.cmake and by the test bed's own self-test.
include(GoogleTest)
set(KVT_GTEST_GUARD ${CMAKE_CURRENT_LIST_DIR}/../scripts/gtest-guard)

# kvt_discover_gtests(<target> [TIMEOUT <seconds>] [FIXTURE <name>] [LOCK <names...>])
function(kvt_discover_gtests target)
  cmake_parse_arguments(T "" "TIMEOUT;FIXTURE" "LOCK" ${ARGN})
  get_target_property(runner ${target} CROSSCOMPILING_EMULATOR)
  if(NOT runner)
    set(runner "")
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${KVT_GTEST_GUARD};${runner}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURE)
    list(APPEND props FIXTURES_REQUIRED ${T_FIXTURE})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
  if(T_LOCK)
    # A list value does not survive gtest_discover_tests' PROPERTIES: the locks are set on the
    # discovered tests by a script CTest reads after the discovery.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake)
    file(WRITE ${script}
      "foreach(test IN LISTS ${target}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK \"${T_LOCK}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
