// The real tarix_sc process against a suite built in this test (the stand-in's sections and the
// configuration folders of the suite host's description), with the controller simulator on its
// port: start-up and its exit codes, the device record, commands and the stop.
#include "framework/chan/savedval.h"
#include "framework/chan/values.h"
#include "framework/cmd/cmd.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "support/testenv.h"
#include "tools/dovusim/dovusim_client.h"
#include "tools/suitehost/hostdesc.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

const char kDesc[] = R"(
device tarix 3 name=DOVU1 folder=tarix_3 AI=AI DI=DI AO=AO DO=DO diag=DC scanrate=500 port=COM3
table AI count=16
table DI count=8
table AO count=8 requests
table DO count=8
channel AI 1 type=AI enable valuetype=1 tag=TEMP
channel AI 3 type=AI enable valuetype=2 tag=SETPOINT
channel AO 1 type=AO enable valuetype=0 tag=SP_OUT
channel DO 1 type=DO enable valuetype=0 tag=ACTIVATE
)";

class ScannerE2e : public ::testing::Test {
 protected:
  HostDesc desc;
  DovusimProcess sim;
  std::vector<pid_t> children;

  void Build(const std::string& text) {
    std::string err;
    ASSERT_TRUE(host_ParseDesc(text, &desc, &err)) << err;
    ASSERT_EQ(suite_Create(desc.suite), 0) << errno;
    ASSERT_EQ(host_WriteConfig(desc, ConfigRoot()), 0);
  }
  void StartSim(std::vector<std::string> args = {"--period", "50"}) {
    args.insert(args.begin(), {"--port", "COM3"});
    ASSERT_EQ(dovusim_Start(test_BinPath("dovusim"), test_Root() + "/run/sim.ctl", args, &sim), 0);
  }
  std::string Sim(const std::string& command) {
    std::string reply;
    EXPECT_EQ(dovusim_Command(&sim, command, &reply), 0) << command << ": " << reply;
    return reply;
  }
  // The first non-empty error text of the error table ("" when none).
  std::string ErrorText() {
    for (uint32_t i = 0; i < desc.suite.error_slots; ++i) {
      std::string t;
      if (suite_ReadErrorText(i, &t) && !t.empty()) return t;
    }
    return "";
  }
  static uint32_t State(const char* code, uint16_t channel) {
    uint32_t st = 0;
    EXPECT_TRUE(suite_ReadState(code, channel, &st));
    return st;
  }
  static float Value(const char* code, uint16_t channel) {
    float v = -1;
    EXPECT_TRUE(suite_ReadValue(code, channel, &v));
    return v;
  }
  // Packets the scanner read, from its communication statistics (port 0's RP channel).
  static float PacketsRead() { return Value("DC", 3); }
  void TearDown() override {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (sim.pid > 0) dovusim_Stop(&sim);
  }
  static std::string ConfigRoot() { return getenv("KSV_CURRENT_CONFIG"); }
  static std::string Scanner() { return test_BinPath("tarix_sc"); }

  pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    if (pid > 0) children.push_back(pid);
    return pid;
  }
  // The exit status (128 + signal when killed), -1 when the process did not end in time.
  int WaitExit(pid_t pid, uint32_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * kPatience;
    for (;;) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        std::erase(children, pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The limits are generous on purpose: a command write's purge may land inside a packet and cost
  // a re-initialisation, and sanitizer builds under load are slow; a passing wait ends at once.
  static constexpr uint32_t kPatience = 4;
  static bool WaitFor(const std::function<bool()>& done, uint32_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  static DeviceRecord Device() {
    DeviceRecord rec{};
    EXPECT_TRUE(suite_ReadDevice(0, &rec));
    return rec;
  }
  // Every channel of the device's tables has 0x20.
  void ExpectAllInvalid() {
    for (const char* code : {"AI", "DI", "AO", "DO"}) {
      ChannelTableHeader h;
      ASSERT_TRUE(suite_ReadHeader(code, &h));
      uint16_t served = code[0] == 'A' && code[1] == 'I' ? 16 : 8;
      for (uint16_t c = 0; c < std::min(h.count, served); ++c) {
        uint32_t st = 0;
        ASSERT_TRUE(suite_ReadState(code, c, &st));
        EXPECT_TRUE(st & 0x20) << code << " " << c + 1;
      }
    }
  }
  // Requests scans until one fails and returns its report. A failed scan's re-initialisation
  // first marks the device busy under the device table's lock, which this test holds meanwhile:
  // the report stays to be read however slowly the test runs, while scans of packets queued
  // before the fault (they succeed) do not need that lock. whileHeld runs before it is given back.
  std::string ReportOfAFailingScan(pid_t pid, const std::function<void()>& whileHeld = {}) {
    void* devices = suite_Section("kt_device");
    EXPECT_NE(devices, nullptr);
    EXPECT_EQ(shm_Lock(devices), 0);
    std::string seen;
    EXPECT_TRUE(WaitFor([&] {
      seen = ErrorText();
      if (!seen.empty()) return true;
      cmd_Send(uint32_t(pid), CMD_SCAN);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    }, 5000)) << "no scan failed";
    if (whileHeld) whileHeld();
    EXPECT_EQ(shm_Unlock(devices), 0);
    return seen;
  }
  // The scanner marks itself started before its first initialisation begins, and is busy only
  // from then on: the initialisation has ended once the next scan is scheduled (the record is
  // built with none), so that a fault a test then makes meets a scan, not the initialisation.
  static bool Scheduled(const DeviceRecord& r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r) + offsetof(DeviceRecord, next_scan);
    for (size_t i = 0; i < sizeof r.next_scan; ++i)
      if (p[i]) return true;
    return false;
  }
  pid_t StartScanner() {
    pid_t pid = Spawn(Scanner(), {"3"});
    EXPECT_TRUE(WaitFor([&] {
      DeviceRecord r = Device();
      return r.running == 1 && r.started == 1 && r.pid == uint32_t(pid) && r.busy == 0 && Scheduled(r);
    }, 10000)) << "the scanner did not come up";
    return pid;
  }
};

TEST_F(ScannerE2e, EarlyExitsEndAtOnceWithZero) {
  Build(kDesc);
  std::string noUnderscore = test_Root() + "/tarixsc";
  std::string otherCode = test_Root() + "/other_sc";
  ASSERT_EQ(symlink(Scanner().c_str(), noUnderscore.c_str()), 0);
  ASSERT_EQ(symlink(Scanner().c_str(), otherCode.c_str()), 0);
  struct Case {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {noUnderscore, {"3"}},      // no driver code in the path
      {Scanner(), {}},            // no argument
      {Scanner(), {"3", "3"}},    // two arguments
      {Scanner(), {"0"}},         // device 0
      {Scanner(), {"65536"}},     // above 16 bits
      {Scanner(), {"65539"}},     // would be device 3 taken to 16 bits
      {Scanner(), {"3x"}},        // not a number
      {Scanner(), {"7"}},         // not in the device table
      {otherCode, {"3"}},         // another driver's code
  };
  for (const Case& c : cases) {
    pid_t pid = Spawn(c.program, c.args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, 5000), 0) << c.program << " " << (c.args.empty() ? "" : c.args[0]);
  }
  DeviceRecord rec = Device();
  EXPECT_EQ(rec.running, 0);
  EXPECT_EQ(rec.pid, 0u);
  EXPECT_EQ(rec.started, 0);
}

TEST_F(ScannerE2e, StartsMarksItsRecordAndStopsCleanly) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  DeviceRecord rec = Device();
  EXPECT_EQ(le_LoadU32(rec.config), 500u);  // the DeviceConfig copied from "config"
  // The initialisation's forced scan published the enabled channels.
  EXPECT_EQ(State("AI", 0) & 0x20, 0u);
  EXPECT_EQ(State("DO", 0) & 0x20, 0u);
  EXPECT_EQ(ErrorText(), "");
  // Scan requests are served; the scanner stays up.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd_Send(uint32_t(pid), CMD_SCAN), 0);
  EXPECT_EQ(cmd_Send(uint32_t(pid), CMD_OUTPUTS_CHANGED), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(WaitExit(pid, 0), -1);
  // Stop while idle: exit 0, every channel invalid, running cleared.
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
  rec = Device();
  EXPECT_EQ(rec.running, 0);
  EXPECT_EQ(rec.busy, 0);
  ExpectAllInvalid();
  // The command mailslot is gone with the process.
  EXPECT_EQ(cmd_Send(uint32_t(pid), CMD_SCAN), -1);
}

TEST_F(ScannerE2e, ReconfigureWithoutDeviceConfigurationExitsWithItsError) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  ASSERT_EQ(unlink((ConfigRoot() + "/tarix_3/config").c_str()), 0);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_RECONFIGURE), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 2);  // file not found
  EXPECT_EQ(Device().running, 0);
  ExpectAllInvalid();
}

TEST_F(ScannerE2e, OneScanPerScanRequest) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  ASSERT_TRUE(WaitFor([] { return PacketsRead() >= 1.0f; }, 2000));
  float before = PacketsRead();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_SCAN), 0);
  EXPECT_TRUE(WaitFor([&] { return PacketsRead() >= before + 3; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(PacketsRead(), before + 3);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
}

TEST_F(ScannerE2e, SetPointGoesOutAsACommandFrameAndComesBack) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  float sp = 30.0f;
  ASSERT_EQ(chan_PutAnalogOutputs("AO", 1, 1, &sp), 0);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_SCAN), 0);
  // 30 + 199 = 229: request bit 0x02, 0xA2, then 0x00E5 little-endian.
  EXPECT_TRUE(WaitFor([&] { return dovusim_Field(Sim("state"), "setpoint") == "30"; }, 5000));
  EXPECT_EQ(dovusim_Field(Sim("state"), "last"), "02a2e500");
  // The next packets carry the new front-panel set point (AI value type 2).
  EXPECT_TRUE(WaitFor([&] {
    cmd_Send(uint32_t(pid), CMD_SCAN);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return Value("AI", 2) == 30.0f;
  }, 5000)) << Value("AI", 2);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
  // SaveOutputs is off: the outputs are saved once, at the stop.
  std::string saved = test_ReadFile(std::string(getenv("KSV_SAVED_VALUES")) + "/tarix_3_ao.bin");
  ASSERT_GE(saved.size(), 16u);
  EXPECT_EQ(le_LoadF32(saved.data() + 12), 30.0f);
}

TEST_F(ScannerE2e, SilentControllerIsReportedRetriedAndRecoveredFrom) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  Sim("silent on");
  EXPECT_EQ(ReportOfAFailingScan(pid), "CAN'T SCAN DEVICE -1460");
  EXPECT_TRUE(WaitFor([&] { return ErrorText() == "CAN'T INITIALISE DEVICE -1460"; }, 10000)) << ErrorText();
  ChannelTableHeader h;
  ASSERT_TRUE(suite_ReadHeader("AI", &h));
  EXPECT_EQ(h.last_error, 1460);
  EXPECT_TRUE(State("AI", 0) & 0x20);
  EXPECT_EQ(Device().busy, 1);
  Sim("silent off");
  EXPECT_TRUE(WaitFor([&] { return ErrorText().empty(); }, 10000)) << ErrorText();
  EXPECT_TRUE(WaitFor([&] { return Device().busy == 0 && (State("AI", 0) & 0x20) == 0; }, 5000));
  ASSERT_TRUE(suite_ReadHeader("AI", &h));
  EXPECT_EQ(h.last_error, 0);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
}

TEST_F(ScannerE2e, CorruptPacketFailsTheScanAndTheDeviceIsReinitialised) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  // Every packet from now on: the scans first read through what was queued before.
  Sim("corrupt 1000000");
  std::string seen = ReportOfAFailingScan(pid, [&] { Sim("corrupt 0"); });
  EXPECT_EQ(seen, "CAN'T SCAN DEVICE -0023");  // framing: a CRC error
  EXPECT_TRUE(WaitFor([&] { return ErrorText().empty() && Device().busy == 0; }, 10000)) << ErrorText();
  EXPECT_EQ(State("AI", 0) & 0x20, 0u);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
}

TEST_F(ScannerE2e, InitialisationWithoutPortRetriesUntilStopped) {
  Build(kDesc);  // no simulator: the port's link does not exist
  pid_t pid = Spawn(Scanner(), {"3"});
  EXPECT_TRUE(WaitFor([&] { return ErrorText() == "CAN'T INITIALISE DEVICE -0002"; }, 5000)) << ErrorText();
  DeviceRecord rec = Device();
  EXPECT_EQ(rec.running, 1);
  EXPECT_EQ(rec.started, 1);
  EXPECT_EQ(rec.busy, 1);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 5000), 0);
  rec = Device();
  EXPECT_EQ(rec.running, 0);
  EXPECT_EQ(rec.busy, 0);
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(ScannerE2e, KilledWhileHoldingATableLockLeavesTheTableToTheNextLocker) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  // A silent controller keeps the scan in its packet read, with the output tables locked.
  Sim("silent on");
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_SCAN), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(WaitExit(pid, 5000), 128 + SIGKILL);
  void* table = suite_Section("kt_DO");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(shm_Lock(table), 0);
  EXPECT_EQ(shm_Unlock(table), 0);
  uint32_t st = 0;
  EXPECT_TRUE(suite_ReadState("DO", 0, &st));
}

TEST_F(ScannerE2e, SavedOutputsAreRestoredAtStartWithSaveOutputs) {
  std::string text = kDesc;
  text.replace(text.find("port=COM3"), 9, "port=COM3 saveoutputs=1 saverate=60000");
  Build(text);
  // What an earlier run saved: 30.0 for the set point.
  ChannelRecord recs[8] = {};
  for (const HostChannel& ch : desc.channels)
    if (ch.table == "AO") recs[ch.number - 1] = ch.record;
  uint32_t values[8] = {std::bit_cast<uint32_t>(30.0f)};
  ASSERT_GT(sv_WriteAll("tarix_3", CHAN_KIND_AO, recs, 8, values), 0);
  // A silent controller: the initialisation cannot finish, so only the restore wrote the table.
  StartSim({"--silent"});
  pid_t pid = Spawn(Scanner(), {"3"});
  ASSERT_TRUE(WaitFor([&] { return Device().started == 1; }, 5000));
  EXPECT_EQ(Value("AO", 0), 30.0f);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
}

// A FIFO in place of the saved values never holds up the start nor the stop.
TEST_F(ScannerE2e, SavedValuesThatAreAFifoDoNotHoldUpTheScanner) {
  std::string text = kDesc;
  text.replace(text.find("port=COM3"), 9, "port=COM3 saveoutputs=1 saverate=60000");
  Build(text);
  const std::string fifo = std::string(getenv("KSV_SAVED_VALUES")) + "/tarix_3_ao.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  StartSim();
  pid_t pid = Spawn(Scanner(), {"3"});
  bool up = WaitFor([&] { return Device().started == 1 || WaitExit(pid, 0) != -1; }, 10000);
  if (!up) {
    // Let a scanner waiting in the FIFO go, so that the test ends.
    int other = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    WaitFor([&] { return Device().started == 1; }, 2000);
    if (other >= 0) close(other);
  }
  EXPECT_TRUE(up) << "the scanner waited in the saved values' FIFO";
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
}

// The run folder is taken only when nobody else may have put what lies in it.
TEST_F(ScannerE2e, RunFolderOthersMayWriteIsRefused) {
  Build(kDesc);
  const std::string run = getenv("KESTRAVA_RUN_DIR");
  struct stat st;
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  const std::string said = test_Root() + "/scanner.err";
  pid_t pid = Spawn("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>\"" + said + "\"", Scanner(), "3"});
  int status = WaitExit(pid, 10000);
  ASSERT_EQ(chmod(run.c_str(), st.st_mode & 07777), 0);
  // No device table to be had: the scanner ends as it does without one, and says why.
  EXPECT_EQ(status, 0);
  EXPECT_NE(test_ReadFile(said).find("folder " + run + " refused: others may write to it"),
            std::string::npos)
      << test_ReadFile(said);
  DeviceRecord rec = Device();
  EXPECT_EQ(rec.running, 0);
  EXPECT_EQ(rec.pid, 0u);
}

TEST_F(ScannerE2e, ReconfigureTakesUpAChangedChannelFile) {
  Build(kDesc);
  StartSim();
  pid_t pid = StartScanner();
  ChannelTableHeader before;
  ASSERT_TRUE(suite_ReadHeader("AI", &before));
  // The configuration tool saves the AI file with a new tag for channel 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
  for (HostChannel& ch : desc.channels)
    if (ch.table == "AI" && ch.number == 1) chan_SetTag(&ch.record, "RENAMED");
  ASSERT_EQ(host_WriteConfig(desc, ConfigRoot()), 0);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_RECONFIGURE), 0);
  EXPECT_TRUE(WaitFor([] {
    ChannelRecord r;
    return suite_ReadRecord("AI", 0, &r) && std::string(chan_GetTag(&r)) == "RENAMED";
  }, 5000));
  EXPECT_TRUE(WaitFor([&] { return Device().busy == 0; }, 5000));
  ChannelTableHeader after;
  ASSERT_TRUE(suite_ReadHeader("AI", &after));
  EXPECT_NE(std::make_pair(after.time.seconds, after.time.ms), std::make_pair(before.time.seconds, before.time.ms));
  EXPECT_EQ(State("AI", 0) & 0x20, 0u);
  EXPECT_EQ(ErrorText(), "");
  EXPECT_EQ(WaitExit(pid, 0), -1);
  ASSERT_EQ(cmd_Send(uint32_t(pid), CMD_STOP), 0);
  EXPECT_EQ(WaitExit(pid, 10000), 0);
}

// Start-up failures after the device was found end through the exit path: the error number is
// the exit status and the record is left not running.
TEST_F(ScannerE2e, DeviceFolderMissingExitsWithFileNotFound) {
  Build(kDesc);
  std::filesystem::remove_all(ConfigRoot() + "/tarix_3");
  pid_t pid = Spawn(Scanner(), {"3"});
  EXPECT_EQ(WaitExit(pid, 10000), 2);
  EXPECT_EQ(Device().running, 0);
}

TEST_F(ScannerE2e, DeviceConfigurationMissingExitsWithFileNotFound) {
  Build(kDesc);
  ASSERT_EQ(unlink((ConfigRoot() + "/tarix_3/config").c_str()), 0);
  pid_t pid = Spawn(Scanner(), {"3"});
  EXPECT_EQ(WaitExit(pid, 10000), 2);
  EXPECT_EQ(Device().running, 0);
  EXPECT_EQ(Device().started, 0);
}

// A channel file shortened before the start: the load fails with the tables attached, and the
// scanner still leaves through its whole exit path.
TEST_F(ScannerE2e, ShortChannelFileAtStartExitsWithItsError) {
  Build(kDesc);
  ASSERT_EQ(truncate((ConfigRoot() + "/tarix_3/di").c_str(), 8 + 216 * 3), 0);
  pid_t pid = Spawn(Scanner(), {"3"});
  EXPECT_EQ(WaitExit(pid, 10000), 38);  // end of file, not a signal
  DeviceRecord rec = Device();
  EXPECT_EQ(rec.running, 0);
  EXPECT_EQ(rec.started, 0);
  ExpectAllInvalid();
  for (const char* code : {"AI", "DI", "AO", "DO"}) {
    ChannelTableHeader h;
    ASSERT_TRUE(suite_ReadHeader(code, &h));
    EXPECT_EQ(h.last_error, 38) << code;
  }
  EXPECT_EQ(cmd_Send(uint32_t(pid), CMD_SCAN), -1);
}

// The stand-in server makes its folders and files for the suite alone whatever the umask, so that
// the scanner it starts takes its run folder (one that others may write is refused).
TEST_F(ScannerE2e, SuiteHostRunsUnderAnyUmask) {
  const std::string desc = test_Root() + "/one.desc";
  test_WriteFile(desc, std::string("scan 200\n") + kDesc);
  const std::string root = test_Root() + "/host";
  const std::string log = test_Root() + "/host.out";
  pid_t pid = Spawn("/bin/sh",
                    {"-c",
                     "umask 0; exec env -u KESTRAVA_RUN_DIR -u KESTRAVA_REGISTRY_DIR -u KESTRAVA_DEVICE_DIR "
                     "-u KSV_CURRENT_CONFIG -u KSV_SAVED_VALUES \"$0\" --root \"$1\" --sim \"$2\" --once "
                     "\"$3\" >\"$4\" 2>&1",
                     test_BinPath("suitehost"), root, test_BinPath("dovusim"), desc, log});
  EXPECT_EQ(WaitExit(pid, 30000), 0) << test_ReadFile(log);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << e.path();
  }
}

TEST_F(ScannerE2e, FolderNameThatIsNoPlainNameIsRefused) {
  Build(kDesc);
  // The server's record names "..": the scanner must not leave its configuration root.
  void* base = suite_Section("kt_device");
  ASSERT_NE(base, nullptr);
  unsigned char* rec = static_cast<unsigned char*>(base) + DIR_FIRST_OFFSET;
  memcpy(rec + offsetof(DeviceRecord, folder), "..\0", 3);
  pid_t pid = Spawn(Scanner(), {"3"});
  EXPECT_EQ(WaitExit(pid, 10000), 87);  // invalid parameter
  EXPECT_EQ(Device().running, 0);
}

}  // namespace
