// Acknowledged mail survives SIGKILL at any moment. The suite runs about
// twenty kills; the long form is the same test with more:
//
//   build-test/tests/e2e_tests --gtest_filter='CrashSafety.*' --crash-kills=200 [--crash-seed=N]
//
// It prints the seed first (give it again to repeat a run's kill times and
// messages) and ends with accepted=, kills=, lost= and duplicates=.
#include <gtest/gtest.h>

#include <iostream>

#include "crash_driver.h"

using namespace e2e;

TEST(CrashSafety, AcknowledgedMailSurvivesRepeatedKills) {
  CrashOptions options;
  if (CrashFlags().kills > 0) options.kills = CrashFlags().kills;
  options.seed = CrashFlags().seed;
  CrashFigures figures = RunCrashSafety(options, std::cout);
  std::string faults;
  for (const std::string& fault : figures.faults) faults += fault + "\n";
  EXPECT_EQ(figures.kills, options.kills);
  EXPECT_GT(figures.accepted, 0);
  EXPECT_EQ(figures.lost, 0) << "seed " << figures.seed;
  EXPECT_TRUE(figures.faults.empty()) << "seed " << figures.seed << "\n" << faults;
  // Duplicates are allowed: a relay pass cut short after the sink took the
  // message sends it again.
}
