// A sound test program for the test bed's own checks: one test that passes. For the guard's
// checks, KVT_BED_FAIL=1 makes it fail, and KVT_BED_KILLED_AT_EXIT=1 ends the process by force
// with exit code 137 after its report is written, as Wine's server ends a process whose exit
// takes too long.
#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '1';
}

// atexit handlers run after main has returned, so after the report.
const bool killedAtExit = [] {
  if (Set("KVT_BED_KILLED_AT_EXIT")) {
    std::atexit([] {
#ifdef _WIN32
      TerminateProcess(GetCurrentProcess(), 137);
#else
      _exit(137);
#endif
    });
  }
  return true;
}();

}  // namespace

TEST(Bed, Passes) { EXPECT_EQ(1 + 1, Set("KVT_BED_FAIL") ? 3 : 2); }
