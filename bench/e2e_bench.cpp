// The whole scan path at the line's real rate: the real tarix_sc process on the suite host's
// sample suite, the controller simulator streaming without a pause and pacing its bytes at
// 28800 baud (347 us a byte, 8.33 ms a 24-byte packet), and scan requests posted back to back,
// each as soon as the previous scan's last table (AI) has been published. Reported per scan:
//   wall_ms      request posted until the AI table's notification arrived here (the Time column);
//   achieved_ms  the DeviceRecord's achieved time as the scanner stored it (the sum of its kinds'
//                millisecond scan times; read when the notification arrives, so now and then it
//                is the previous scan's);
//   packet_ms    the wire time of one packet, to compare both against;
//   sc_cpu_us    processor time of the tarix_sc process (utime + stime of /proc/<pid>/stat, in
//                clock ticks: read it over many scans);
//   packets      packets the scanner read per scan (its statistics table), 1 when all is well.
// Bounded: a fixed count of scans, at most kScanWaitMs for each and kRunLimitS for a run; any
// failed scan ends the run with an error. The scanner, the simulator and the temporary folders
// go at the end, also after SIGINT or SIGTERM.
#include "framework/cmd/cmd.h"
#include "framework/shm/table.h"
#include "platform/event.h"
#include "support/testenv.h"
#include "tools/dovusim/dovusim_client.h"
#include "tools/suitehost/hostdesc.h"
#include "tools/suitestub/peers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

constexpr uint32_t kByteUs = 347;                        // 28800 baud, 8 data bits, 1 stop bit
constexpr double kPacketMs = 24 * 10 * 1000.0 / 28800;  // 8.33 ms on the wire
// While the scanner starts, whole packets every 50 ms (as in the end-to-end tests): the port's
// opening purge can then never fall inside a packet (that would misalign the stream and the
// initialisation would be retried, and with a period that divides the retry cadence it fails the
// same way every time). Once it serves, bytes paced at the wire rate and a period shorter than a
// packet's wire time: the controller always has the next packet waiting and the line never
// idles. Nothing purges the line after that, as the benchmark writes no outputs.
constexpr const char* kStartPeriodMs = "50";
constexpr const char* kStreamPeriodMs = "8";
constexpr int16_t kPublished = 400;      // one-shot code of the AI table's notification
constexpr uint32_t kScanWaitMs = 3000;   // above the scanner's 2 s read limit
constexpr int kRunLimitS = 60;
constexpr int kScans = 1000;

volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

HostDesc g_desc;
DovusimProcess g_sim;
pid_t g_scanner = -1;
int g_published = -1;  // event set by the command handler for kPublished
void* g_ai = nullptr;
std::string g_ai_code, g_diag_code;

void on_command(CommandCode code) {
  if (code == static_cast<CommandCode>(kPublished)) os_EventSet(g_published);
}

bool wait_for(bool (*done)(), uint32_t ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (g_quit || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The first error text of the error table, for a failure's message.
std::string error_text() {
  for (uint32_t i = 0; i < g_desc.suite.error_slots; ++i) {
    std::string t;
    if (suite_ReadErrorText(i, &t) && !t.empty()) return t;
  }
  return "";
}

bool scanner_up() {
  DeviceRecord r{};
  return suite_ReadDevice(0, &r) && r.running == 1 && r.started == 1 &&
         r.pid == static_cast<uint32_t>(g_scanner) && r.busy == 0;
}

// utime + stime of a process in microseconds; -1 when it cannot be read.
double process_cpu_us(pid_t pid) {
  std::string stat = test_ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4..13, then utime (14) and stime (15).
  if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
             &utime, &stime) != 2)
    return -1;
  return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

float packets_read() {
  float v = 0;
  return suite_ReadValue(g_diag_code.c_str(), 3, &v) ? v : -1;  // port 0's RP channel
}

// One scan: request, then wait for its publication. Wall milliseconds, or -1 with why.
double scan_once(std::string* why) {
  os_EventReset(g_published);
  if (shm_RegisterNotify(g_ai, kPublished) != 0) {
    *why = "cannot register for the AI table's notification, error " + std::to_string(errno);
    return -1;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (cmd_Send(static_cast<uint32_t>(g_scanner), CMD_SCAN) != 0) {
    *why = "cannot post the scan request, error " + std::to_string(errno);
    return -1;
  }
  // In slices, so that a signal ends the wait soon.
  for (uint32_t waited = 0; waited < kScanWaitMs && !g_quit; waited += 100) {
    if (os_WaitAny(&g_published, 1, 100) != OS_WAIT_OBJECT_0) continue;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A failed scan invalidates the tables, which also notifies: the header tells them apart.
    ChannelTableHeader h{};
    if (!suite_ReadHeader(g_ai_code.c_str(), &h) || h.last_error != 0) {
      *why = "the scan failed, last error " + std::to_string(h.last_error) + " \"" + error_text() + "\"";
      return -1;
    }
    return ms;
  }
  *why = g_quit ? "interrupted" : "no scan published within " + std::to_string(kScanWaitMs) + " ms";
  return -1;
}

void BM_ScanBackToBackAtLineRate(benchmark::State& state) {
  std::string why;
  // Whatever queued on the line while no scans ran is read at once, without waiting for the
  // line: drain it until three scans in a row waited for their packet.
  for (int fast = 0, n = 0; fast < 3 && n < 1000; ++n) {
    double ms = scan_once(&why);
    if (ms < 0) {
      state.SkipWithError(("catching up with the line: " + why).c_str());
      return;
    }
    fast = ms >= kPacketMs / 2 ? fast + 1 : 0;
  }
  const float packets0 = packets_read();
  const double cpu0 = process_cpu_us(g_scanner);
  const auto started = std::chrono::steady_clock::now();
  double wall = 0, wall_max = 0, achieved = 0, achieved_max = 0;
  int64_t scans = 0;
  for (auto _ : state) {
    double ms = scan_once(&why);
    if (ms < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    DeviceRecord rec{};
    suite_ReadDevice(0, &rec);
    wall += ms;
    wall_max = std::max(wall_max, ms);
    achieved += rec.achieved_ms;
    achieved_max = std::max(achieved_max, double(rec.achieved_ms));
    ++scans;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(kRunLimitS)) {
      state.SkipWithError("run took longer than its limit");
      break;
    }
  }
  const double cpu1 = process_cpu_us(g_scanner);
  if (scans == 0) return;
  state.counters["wall_ms"] = wall / double(scans);
  state.counters["wall_max_ms"] = wall_max;
  state.counters["achieved_ms"] = achieved / double(scans);
  state.counters["achieved_max_ms"] = achieved_max;
  state.counters["packet_ms"] = kPacketMs;
  if (cpu0 >= 0 && cpu1 >= 0) state.counters["sc_cpu_us"] = (cpu1 - cpu0) / double(scans);
  state.counters["packets"] = double(packets_read() - packets0) / double(scans);
}
BENCHMARK(BM_ScanBackToBackAtLineRate)->Iterations(kScans)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sample suite of the suite host, the simulator on its port and the scanner, up and idle.
bool set_up(std::string* why) {
  std::string desc = std::string(DOVU_SOURCE_DIR) + "/tools/suitehost/dovu1.desc";
  if (!host_LoadDesc(desc, &g_desc, why)) return false;
  if (g_desc.suite.devices.size() != 1 || g_desc.devices.size() != 1) {
    *why = desc + ": the benchmark serves one device";
    return false;
  }
  const SuiteDevice& dev = g_desc.suite.devices[0];
  g_ai_code = dev.codes[CHAN_KIND_AI];
  g_diag_code = dev.diag;
  if (g_ai_code.empty() || g_diag_code.empty()) {
    *why = desc + ": the device needs an AI and a diagnostics table";
    return false;
  }
  // This process is the alarm processor, as in the suite host, so the scanner's messages land.
  SuiteProcessor alarm;
  alarm.name = "ALARM";
  alarm.print_name = "Alarm processor";
  alarm.code = "AL";
  alarm.pid = static_cast<uint32_t>(getpid());
  g_desc.suite.processors.push_back(alarm);
  if (suite_Create(g_desc.suite) != 0) {
    *why = "cannot create the suite's sections, error " + std::to_string(errno);
    return false;
  }
  if (host_WriteConfig(g_desc, getenv("KSV_CURRENT_CONFIG")) != 0) {
    *why = std::string("cannot write the configuration folder: ") + strerror(errno);
    return false;
  }
  peer_StartAlarm();
  g_published = os_EventCreate(false);
  g_ai = suite_Section(("kt_" + g_ai_code).c_str());
  if (g_published < 0 || !g_ai) {
    *why = "no event or no AI table";
    return false;
  }
  cmd_InstallHandler(on_command);
  if (dovusim_Start(test_BinPath("dovusim"), test_Root() + "/run/sim.ctl",
                    {"--port", g_desc.devices[0].port, "--period", kStartPeriodMs},
                    &g_sim) != 0) {
    *why = "cannot start " + test_BinPath("dovusim");
    return false;
  }
  // The scanner's own output goes to a log in the root, out of the benchmark's table.
  std::string program = test_BinPath("tarix_sc"), number = std::to_string(dev.number);
  std::string log = test_Root() + "/scanner.log";
  char* argv[] = {program.data(), number.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0660);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&g_scanner, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    g_scanner = -1;
    *why = "cannot start " + program + ": " + strerror(rc);
    return false;
  }
  if (!wait_for(scanner_up, 20000)) {
    DeviceRecord r{};
    suite_ReadDevice(0, &r);
    *why = g_quit ? "interrupted"
                  : "the scanner did not come up within 20 s (running " + std::to_string(r.running) +
                        ", started " + std::to_string(r.started) + ", busy " + std::to_string(r.busy) +
                        ", error \"" + error_text() + "\")";
    return false;
  }
  for (std::string c : {"byteus " + std::to_string(kByteUs), std::string("period ") + kStreamPeriodMs}) {
    std::string reply;
    if (dovusim_Command(&g_sim, c, &reply) != 0) {
      *why = "the simulator refused \"" + c + "\": " + reply;
      return false;
    }
  }
  return true;
}

// Stop command first (the scanner's own exit), then SIGKILL; the simulator; the folders.
void tear_down() {
  if (g_scanner > 0) {
    cmd_Send(static_cast<uint32_t>(g_scanner), CMD_STOP);
    int st;
    pid_t r = 0;
    for (int i = 0; i < 500 && (r = waitpid(g_scanner, &st, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r == 0) {
      kill(g_scanner, SIGKILL);
      waitpid(g_scanner, &st, 0);
    }
    g_scanner = -1;
  }
  if (g_sim.pid > 0) dovusim_Stop(&g_sim);
  cmd_RemoveHandler();
  peer_StopAll();
  if (g_published >= 0) os_EventClose(g_published);
  test_RemoveRoots();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  test_SetupRoots();  // fresh run folder, registry, port links and configuration folders
  std::string why;
  int rc = 0;
  if (!set_up(&why)) {
    fprintf(stderr, "e2e_bench: %s\n", why.c_str());
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  tear_down();
  benchmark::Shutdown();
  return rc;
}
