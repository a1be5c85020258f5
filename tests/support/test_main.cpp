// Every test program's main. The runtime's threads end before the program does, as the
// application's exit path ends them: a thread still letting go of a service when `main` returns
// would close its vault while the process tears down.
#include <gtest/gtest.h>

#include "core/tasks/runtime.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  talvorin::core::tasks::runtime().shutdown();
  return failed;
}
