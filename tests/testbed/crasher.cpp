// A broken test program: it lists one test and, asked to run it, crashes. The run must end at
// once with a failure, not wait for a debugger.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
      std::printf("Bed.\n  Crashes\n");
      return 0;
    }
  }
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
