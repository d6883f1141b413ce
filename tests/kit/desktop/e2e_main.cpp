// main() of the end-to-end test programs: seals the process (kit/desktop/seal.hpp) before anything makes a
// thread, then runs the tests. Listing the tests (test discovery) needs no seal.
#include "kit/desktop/seal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing) {
    std::string why;
    if (!corvelle::kit::seal_process(why)) {
      std::fprintf(stderr, "end-to-end tests need namespaces of their own (run them through scripts/test): %s\n",
                   why.c_str());
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
