// Per-process test roots and small helpers shared by the test suites.
#pragma once

#include <set>
#include <string>
#include <vector>

// Creates a fresh temporary root and points every KESTRAVA_* setting and the suite's folder
// keys below it: KESTRAVA_RUN_DIR, KESTRAVA_REGISTRY_DIR, KESTRAVA_DEVICE_DIR, KSV_CURRENT_CONFIG,
// KSV_SAVED_VALUES, KSV_BIN. Children spawned by the test inherit them.
void test_SetupRoots();
// Removes the root again (kept when DOVU_KEEP_TEST_ROOT is set, for looking at a failure).
void test_RemoveRoots();
// The temporary root of this test process.
const std::string& test_Root();
// Path of a program built next to the tests (helpers, tools, deliverables).
std::string test_BinPath(const std::string& name);
// Runs a program with arguments, waits, and returns its exit status (-1 when it could not be run,
// 128+signal when it was killed). Output goes to the test's own output.
int test_Run(const std::string& path, const std::vector<std::string>& args);
// Reads or writes a whole file; test failures are raised by the callers.
std::string test_ReadFile(const std::string& path);
void test_WriteFile(const std::string& path, const std::string& data);
// Names of the defined dynamic symbols of a file, as binutils' nm lists them ("<nm failed>"
// among them when nm could not run).
std::set<std::string> test_DefinedDynamic(const std::string& file);
