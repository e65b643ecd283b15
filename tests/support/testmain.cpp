// Test main: every test process gets its own roots for the run folder, the registry, the
// device links and the suite's folders, so that parallel test processes never meet.
#include "support/testenv.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  test_SetupRoots();
  int rc = RUN_ALL_TESTS();
  test_RemoveRoots();
  return rc;
}
