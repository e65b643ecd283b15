// Test main: every test process gets its own roots for the run folder, the registry, the
// device links and the suite's folders, so that parallel test processes never meet.
#include "support/testenv.h"

#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A death test's child is this program run again: it inherits the parent's roots, which the
  // parent removes, so it makes none of its own.
  bool death_child = false;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) death_child = true;
  testing::InitGoogleTest(&argc, argv);
  if (death_child) return RUN_ALL_TESTS();
  test_SetupRoots();
  int rc = RUN_ALL_TESTS();
  test_RemoveRoots();
  return rc;
}
