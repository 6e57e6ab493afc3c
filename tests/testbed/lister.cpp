// A broken test program: it lists one test but, asked to run it, ends with exit code 0 and says
// nothing.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) std::printf("Bed.\n  Silent\n");
  return 0;
}
