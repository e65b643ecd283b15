// The scanner program's pure parts (command line, folder names, save timing) and its main
// loop, driven through its job table with the real command channel of this process.
#include "framework/cmd/cmd.h"
#include "framework/sys/timestamp.h"
#include "platform/winerr.h"
#include "scanner/scanner.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ScanProgram, DriverCodeFromTheProgramPath) {
  struct Case {
    const char* path;
    bool ok;
    const char* code;
  } cases[] = {
      {"tarix_sc.exe", true, "tarix"},
      {"C:\\Kestrava\\BIN\\tarix_sc.exe", true, "tarix"},
      {"/opt/kestrava/bin/tarix_sc", true, "tarix"},
      {"/opt/my_tools/tarixsc", true, "my"},  // the last underscore decides, as specified
      {"./foo_bar_sc", true, "foo_bar"},
      {"/opt/kestrava/bin/tarixsc", false, ""},
      {"_sc", true, ""},
  };
  for (const Case& c : cases) {
    char code[16] = "x";
    EXPECT_EQ(scan_DriverCode(c.path, code, sizeof code), c.ok) << c.path;
    if (c.ok) {
      EXPECT_STREQ(code, c.code) << c.path;
    }
  }
}

TEST(ScanProgram, DeviceNumberIsStrict) {
  struct Case {
    const char* text;
    uint16_t number;
  } cases[] = {{"3", 3},     {"65535", 65535}, {"0", 0},  {"65536", 0}, {"65539", 0},
               {"3abc", 0},  {"", 0},          {"-1", 0}, {"+3", 0},    {" 3", 0},
               {"0003", 3},  {"99999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(scan_ParseDevice(c.text), c.number) << c.text;
}

TEST(ScanProgram, FolderMustBeOnePlainName) {
  char out[13];
  EXPECT_TRUE(scan_PlainFolder("tarix_3", 12, out, sizeof out));
  EXPECT_STREQ(out, "tarix_3");
  // A full field has no terminator: the 12 characters are the name.
  EXPECT_TRUE(scan_PlainFolder("abcdefghijklXYZ", 12, out, sizeof out));
  EXPECT_STREQ(out, "abcdefghijkl");
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "a\\b", "/"})
    EXPECT_FALSE(scan_PlainFolder(bad, 12, out, sizeof out)) << bad;
}

TEST(ScanProgram, SaveTiming) {
  const uint32_t P = 1000;
  // Due when the time has passed or the next time lies more than a period ahead.
  EXPECT_TRUE(scan_SaveDue(1, P));
  EXPECT_FALSE(scan_SaveDue(0, P));
  EXPECT_FALSE(scan_SaveDue(-1000, P));
  EXPECT_TRUE(scan_SaveDue(-1001, P));
  EXPECT_TRUE(scan_SaveDue(1, 0));
  EXPECT_FALSE(scan_SaveDue(0, 0));

  TimeStamp now{1000000, 500, 0};
  struct Case {
    int32_t behind;  // now - next in ms
    TimeStamp expect;
  } cases[] = {
      {10, {1000001, 490, 0}},     // one period added
      {1500, {1000001, 0, 0}},     // two periods added, until after now
      {2000, {1000001, 500, 0}},   // d = 2P: still stepped on the grid, lands one period ahead
      {2001, {1000001, 500, 0}},   // beyond 2P: restart from now
      {-1001, {1000001, 500, 0}},  // clock set back: restart from now
  };
  for (const Case& c : cases) {
    TimeStamp next = now;
    time_IncrementMs(&next, -c.behind);
    // time_IncrementMs does not borrow: normalise as the stored form would be.
    while (next.ms < 0) {
      next.ms = static_cast<int16_t>(next.ms + 1000);
      next.seconds -= 1;
    }
    scan_NextSaveTime(&next, &now, P);
    EXPECT_EQ(time_DiffMs(&next, &c.expect), 0) << c.behind << ": " << next.seconds << "." << next.ms;
  }
  // Period 0: the next time becomes now.
  TimeStamp next{999990, 0, 0};
  scan_NextSaveTime(&next, &now, 0);
  EXPECT_EQ(time_DiffMs(&next, &now), 0);
}

// SaveRate is a u32 of milliseconds: a period beyond the i32 of one increment (about 24.8 days)
// still steps the next save time forward, once.
TEST(ScanProgram, SaveTimingWithAPeriodBeyondOneIncrement) {
  const uint32_t P = 3000000000u;
  TimeStamp now{1000000000, 500, 0};
  TimeStamp next{1000000000, 490, 0};  // 10 ms behind
  scan_NextSaveTime(&next, &now, P);
  EXPECT_EQ(next.seconds, 1000000000 + 3000000);
  EXPECT_EQ(next.ms, 490);
}

// --- Main loop through the job table -------------------------------------------------------

std::string g_log;
int g_scanFailures = 0;
int g_scanCalls = 0;
std::vector<std::string> g_reports;
std::vector<int> g_inits;

int fake_reconfigure() {
  g_log += "R";
  return scan_EndCommand();
}
int fake_initValues() {
  g_log += "I";
  return 0;
}
int fake_resetCounters() {
  g_log += "C";
  return 0;
}
int fake_scan(int) {
  g_log += "S";
  ++g_scanCalls;
  if (g_scanFailures > 0) {
    --g_scanFailures;
    errno = 1460;
    return -1;
  }
  return 0;
}
void fake_save() { g_log += "V"; }
int fake_initialise(int code) {
  g_log += "N";
  g_inits.push_back(code);
  return 1;
}
void fake_report(const char* text) { g_reports.push_back(text); }

class ScanLoop : public ::testing::Test {
 protected:
  std::thread stopper;
  void SetUp() override {
    g_log.clear();
    g_reports.clear();
    g_inits.clear();
    g_scanFailures = 0;
    g_scanCalls = 0;
    scan_PendingScans = 0;
    scan_ReconfigureFlag = scan_InitValuesFlag = scan_ResetCountersFlag = false;
    scan_RunningFlag = true;
    cmd_InstallHandler(scan_OnCommand);
    static const ScanJobs jobs = {fake_reconfigure, fake_initValues, fake_resetCounters, fake_scan,
                                  fake_save,        fake_initialise, fake_report};
    scan_SetJobs(&jobs);
  }
  void TearDown() override {
    if (stopper.joinable()) stopper.join();
    scan_SetJobs(nullptr);
    cmd_RemoveHandler();
  }
  // Posts the stop command through the command channel once the loop has gone idle.
  void StopLater(uint32_t ms) {
    stopper = std::thread([ms] {
      usleep(ms * 1000);
      cmd_Send(static_cast<uint32_t>(getpid()), CMD_STOP);
    });
  }
};

TEST_F(ScanLoop, OrderOfJobsAndOneScanPerRequest) {
  scan_ResetCountersFlag = true;
  scan_InitValuesFlag = true;
  scan_PendingScans = 2;
  StopLater(200);
  scan_MainLoop();
  EXPECT_EQ(g_log, "ICSS");
  EXPECT_FALSE(scan_IsRunning());
}

TEST_F(ScanLoop, ReconfigureFirstAndItsEndDropsThePendingScan) {
  scan_PendingScans = 1;
  scan_OnCommand(CMD_RECONFIGURE);
  StopLater(200);
  scan_MainLoop();
  EXPECT_EQ(g_log, "R");
}

TEST_F(ScanLoop, ScansPostedDuringAScanAreServed) {
  static const ScanJobs jobs = {fake_reconfigure, fake_initValues, fake_resetCounters,
                                [](int f) {
                                  if (g_scanCalls == 0) {
                                    scan_OnCommand(CMD_SCAN);
                                    scan_OnCommand(CMD_SCAN);
                                  }
                                  return fake_scan(f);
                                },
                                fake_save, fake_initialise, fake_report};
  scan_SetJobs(&jobs);
  scan_PendingScans = 1;
  StopLater(200);
  scan_MainLoop();
  EXPECT_EQ(g_log, "SSS");
}

TEST_F(ScanLoop, CommandsPostedWhileIdleWakeTheLoop) {
  stopper = std::thread([] {
    usleep(100 * 1000);
    uint32_t pid = static_cast<uint32_t>(getpid());
    cmd_Send(pid, CMD_SCAN);
    usleep(100 * 1000);
    cmd_Send(pid, CMD_OUTPUTS_CHANGED);  // ignored by the scanner
    cmd_Send(pid, CMD_SCAN);
    usleep(100 * 1000);
    cmd_Send(pid, CMD_STOP);
  });
  scan_MainLoop();
  EXPECT_EQ(g_log, "SS");
}

TEST_F(ScanLoop, FailedScanIsReportedAndReinitialises) {
  g_scanFailures = 1;
  scan_PendingScans = 1;
  StopLater(200);
  scan_MainLoop();
  EXPECT_EQ(g_log, "SN");
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0], "CAN'T SCAN DEVICE -1460");
  ASSERT_EQ(g_inits.size(), 1u);
  EXPECT_EQ(g_inits[0], 1460);
}

TEST_F(ScanLoop, FailureTextsOfTheJobs) {
  struct Case {
    int which;
    const char* text;
  } cases[] = {{0, "CAN'T RECONFIGURE DEVICE -0002"},
               {1, "CAN'T INITIALISE VALUES - 0002"},
               {2, "CAN'T RESET COUNTERS -0002"}};
  static int failWith = 0;
  static const ScanJobs jobs = {
      [] { return errno = failWith, -1; }, [] { return errno = failWith, -1; },
      [] { return errno = failWith, -1; }, fake_scan, fake_save, fake_initialise, fake_report};
  for (const Case& c : cases) {
    g_reports.clear();
    scan_RunningFlag = true;
    scan_SetJobs(&jobs);
    // 0x20000002: the low twelve bits are shown.
    failWith = 0x20000002;
    os_SetLastError(0);
    (c.which == 0 ? scan_ReconfigureFlag : c.which == 1 ? scan_InitValuesFlag : scan_ResetCountersFlag) = true;
    std::thread t([] {
      usleep(100 * 1000);
      cmd_Send(static_cast<uint32_t>(getpid()), CMD_STOP);
    });
    scan_MainLoop();
    t.join();
    ASSERT_EQ(g_reports.size(), 1u) << c.text;
    EXPECT_EQ(g_reports[0], c.text);
  }
}

TEST_F(ScanLoop, FailureAfterStopLeavesWithoutReinitialising) {
  static const ScanJobs jobs = {fake_reconfigure, fake_initValues, fake_resetCounters,
                                [](int) {
                                  g_log += "S";
                                  scan_OnCommand(CMD_STOP);
                                  errno = 1460;
                                  return -1;
                                },
                                fake_save, fake_initialise, fake_report};
  scan_SetJobs(&jobs);
  scan_PendingScans = 3;
  scan_MainLoop();
  EXPECT_EQ(g_log, "S");
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(ScanLoop, SavesWhenDueOnlyWithSaveOutputs) {
  ScanSaveSettings* s = scan_Save();
  s->saveOutputs = 1;
  s->saveRate = 100000;
  time_Now(&s->nextSave);
  time_IncrementMs(&s->nextSave, -1);  // already passed
  StopLater(200);
  scan_MainLoop();
  EXPECT_EQ(g_log, "V");  // saved once; the next time lies a period ahead
  TimeStamp now;
  time_Now(&now);
  EXPECT_GT(time_DiffMs(&s->nextSave, &now), 90000);
  s->saveOutputs = 0;
}

// Without a command channel (its installation failed) nothing can wake the idle wait: it must
// still sleep, not return at once and turn the loop into a spin at real-time priority. With a
// save period of 0 every idle pass whose clock has moved on saves, so the saves count the passes.
int g_idleSaves = 0;

TEST(ScanLoopWithoutChannel, IdleWaitSleeps) {
  scan_PendingScans = 0;
  scan_ReconfigureFlag = scan_InitValuesFlag = scan_ResetCountersFlag = false;
  scan_RunningFlag = true;
  static const ScanJobs jobs = {fake_reconfigure, fake_initValues, fake_resetCounters, fake_scan,
                                [] { ++g_idleSaves; }, fake_initialise, fake_report};
  scan_SetJobs(&jobs);
  ScanSaveSettings* s = scan_Save();
  s->saveOutputs = 1;
  s->saveRate = 0;
  time_Now(&s->nextSave);
  time_IncrementMs(&s->nextSave, -1);
  std::thread loop([] { scan_MainLoop(); });
  usleep(500 * 1000);
  int saves = g_idleSaves;
  scan_RunningFlag = false;
  loop.join();
  s->saveOutputs = 0;
  scan_SetJobs(nullptr);
  // One save at once, then a wait of its own; a loop that spins saves about every millisecond.
  EXPECT_GE(saves, 1);
  EXPECT_LE(saves, 2);
}

}  // namespace
