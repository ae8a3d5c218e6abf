#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  // A child gets the data folders of its parent through the environment.
  if (veloxa::testing::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  veloxa::testing::ScopedDataFolders folders;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
