/*
 * Entry point for the end-to-end tests.
 */
#include <gtest/gtest.h>

#include "crash_driver.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Runs second: InitGoogleTest has already taken its own flags out of argv.
  e2e::ParseCrashFlags(argc, argv);
  return RUN_ALL_TESTS();
}
