// The whole scan path at the line's real rate: the real tarix_sc process on the suite host's
// sample suite, the controller simulator streaming without a pause and pacing its bytes at
// 28800 baud (347 us a byte, 8.33 ms a 24-byte packet), and scan requests posted back to back,
// each as soon as the previous scan's last table (AI) has been published. Reported per run:
//   scans_per_s       scans published per second of the steady stream: the scans that read
//                     packets queued on the line before the run (while the system call counter
//                     attached) come back faster than the line and are left out of this figure;
//   queued            how many scans at the start of the run read such queued packets;
//   wall_ms, wall_p50_ms, wall_p99_ms, wall_max_ms
//                     request posted until the AI table's notification arrived here;
//   achieved_p50_ms, achieved_p99_ms, achieved_max_ms
//                     the DeviceRecord's achieved time as the scanner stored it (the sum of its
//                     kinds' millisecond scan times; read when the notification arrives, so now
//                     and then it is the previous scan's);
//   packet_ms         the wire time of one packet, to compare both against;
//   sc_cpu_us         processor time of the tarix_sc process per scan (utime + stime of
//                     /proc/<pid>/stat, in clock ticks: read over many scans);
//   reader_cpu_us     processor time per packet of a minimal reader of the same simulator line,
//                     run right after the scanner (the terminal layer collects each packet: one
//                     poll and one read a packet); cpu_ratio = sc_cpu_us / reader_cpu_us;
//   syscalls          system calls of the scanner per scan, counted from outside with
//                     `perf stat -e raw_syscalls:sys_enter` (or, where perf cannot count, with
//                     `strace -c -f` over a second, shorter run: strace slows the scanner, so that
//                     figure is reported as syscalls_strace);
//   vcsw, ivcsw       voluntary and involuntary context switches of all the scanner's threads
//                     per scan (/proc/<pid>/task/*/status);
//   packets           packets the scanner read per scan (its statistics table), 1 when all is well.
// Bounded: a fixed count of scans, at most kScanWaitMs for each and kRunLimitS for a run; any
// failed scan ends the run with an error. The scanner, the simulator, the counters and the
// temporary folders go at the end, also after SIGINT or SIGTERM.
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

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Voluntary and involuntary context switches of all threads of a process.
bool context_switches(pid_t pid, double* vol, double* invol) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  *vol = *invol = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string st = test_ReadFile(dir + "/" + e->d_name + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = st.find(std::string("\n") + key);
      if (at == std::string::npos) continue;
      double v = atof(st.c_str() + at + 1 + strlen(key));
      (key[0] == 'v' ? *vol : *invol) += v;
    }
  }
  closedir(d);
  return true;
}

// A counter of the scanner's system calls from outside: perf stat where it counts, or strace.
struct SyscallCounter {
  pid_t pid = -1;
  std::string out;
  bool strace = false;
};

bool spawn_quiet(const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

bool counter_Start(SyscallCounter* c, bool strace) {
  c->strace = strace;
  c->out = test_Root() + (strace ? "/strace.txt" : "/perf.txt");
  std::string pid = std::to_string(g_scanner);
  std::vector<std::string> args =
      strace ? std::vector<std::string>{"/usr/bin/strace", "-c", "-f", "-o", c->out, "-p", pid}
             : std::vector<std::string>{"/usr/bin/perf", "stat", "-x", ",", "-e",
                                        "raw_syscalls:sys_enter", "-o", c->out, "-p", pid};
  if (access(args[0].c_str(), X_OK) != 0 || !spawn_quiet(args, &c->pid)) return false;
  // Give the counter time to attach before the counted scans start.
  std::this_thread::sleep_for(std::chrono::milliseconds(strace ? 500 : 300));
  return true;
}

// The calls counted, or -1.
double counter_Stop(SyscallCounter* c) {
  if (c->pid <= 0) return -1;
  kill(c->pid, SIGINT);
  int st;
  waitpid(c->pid, &st, 0);
  c->pid = -1;
  std::string text = test_ReadFile(c->out);
  if (c->strace) {
    // The closing line of strace -c: "100.00 <seconds> <usecs> <calls> [errors] total".
    size_t at = text.rfind("total");
    if (at == std::string::npos) return -1;
    size_t line = text.rfind('\n', at);
    double secs = 0, usecs = 0, calls = 0;
    if (sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%*f %lf %lf %lf", &secs,
               &usecs, &calls) != 3)
      return -1;
    return calls;
  }
  size_t at = text.find(",raw_syscalls:sys_enter");
  if (at == std::string::npos) return -1;
  size_t line = text.rfind('\n', at);
  const char* num = text.c_str() + (line == std::string::npos ? 0 : line + 1);
  if (!isdigit(static_cast<unsigned char>(*num))) return -1;  // "<not counted>" / "<not supported>"
  return atof(num);
}

struct RunFigures {
  int64_t scans = 0;
  double seconds = 0;
  std::vector<double> wall, achieved;
  std::vector<double> done_s;  // when each scan was published, seconds since the run started
  double cpu_us = -1;
  double vcsw = -1, ivcsw = -1;
  double packets = -1;
};

// scans back to back, measured; false with why on the first failed scan.
bool run_scans(int64_t scans, RunFigures* f, std::string* why,
               benchmark::State* state = nullptr) {
  const float packets0 = packets_read();
  const double cpu0 = process_cpu_us(g_scanner);
  double v0 = 0, i0 = 0;
  bool have_cs = context_switches(g_scanner, &v0, &i0);
  const auto started = std::chrono::steady_clock::now();
  auto one = [&]() -> bool {
    double ms = scan_once(why);
    if (ms < 0) return false;
    DeviceRecord rec{};
    suite_ReadDevice(0, &rec);
    f->wall.push_back(ms);
    f->achieved.push_back(double(rec.achieved_ms));
    f->done_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ++f->scans;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(kRunLimitS)) {
      *why = "run took longer than its limit";
      return false;
    }
    return true;
  };
  bool ok = true;
  if (state) {
    for (auto _ : *state)
      if (!(ok = one())) break;
  } else {
    for (int64_t i = 0; i < scans && ok; ++i) ok = one();
  }
  f->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu1 = process_cpu_us(g_scanner);
  double v1 = 0, i1 = 0;
  if (have_cs && context_switches(g_scanner, &v1, &i1) && f->scans) {
    f->vcsw = (v1 - v0) / double(f->scans);
    f->ivcsw = (i1 - i0) / double(f->scans);
  }
  if (cpu0 >= 0 && cpu1 >= 0 && f->scans) f->cpu_us = (cpu1 - cpu0) / double(f->scans);
  if (f->scans) f->packets = double(packets_read() - packets0) / double(f->scans);
  return ok;
}

// A minimal reader of the same line: the terminal layer collects each packet (VMIN 24, no
// time), so each packet costs one poll and one read. Runs in a child of its own, so that its
// processor time is its own; -1 when it cannot.
double minimal_reader_cpu_us(int packets) {
  std::string port = std::string(getenv("KESTRAVA_DEVICE_DIR")) + "/" + g_desc.devices[0].port;
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    double result = -1;
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios2 t{};
    if (fd >= 0 && ioctl(fd, TCGETS2, &t) == 0) {
      t.c_iflag = 0;
      t.c_oflag = 0;
      t.c_lflag = 0;
      t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | PARENB | CSTOPB)) | BOTHER | CS8 | CREAD | CLOCAL;
      t.c_ispeed = t.c_ospeed = 28800;
      t.c_cc[VMIN] = 24;
      t.c_cc[VTIME] = 0;
      ioctl(fd, TCSETS2, &t);
      ioctl(fd, TCFLSH, TCIFLUSH);
      unsigned char buf[24];
      // The first packet starts the count: the flush may have cut one in two.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) == 1 && read(fd, buf, sizeof buf) > 0) {
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        int got = 0;
        while (got < packets) {
          p.revents = 0;
          if (poll(&p, 1, 3000) != 1) break;
          if (read(fd, buf, sizeof buf) <= 0) break;
          ++got;
        }
        getrusage(RUSAGE_SELF, &r1);
        auto us = [](const rusage& r) {
          return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
        };
        if (got == packets) result = (us(r1) - us(r0)) / double(packets);
      }
    }
    if (write(fds[1], &result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double result = -1;
  if (child < 0 || read(fds[0], &result, sizeof result) != sizeof result) result = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return result;
}

void stop_scanner();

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
  SyscallCounter perf;
  const bool counting = counter_Start(&perf, false);
  RunFigures f;
  if (!run_scans(0, &f, &why, &state)) {
    if (counting) counter_Stop(&perf);
    state.SkipWithError(why.c_str());
    return;
  }
  double calls = counting ? counter_Stop(&perf) : -1;
  if (f.scans == 0) return;
  double wall_sum = 0;
  for (double w : f.wall) wall_sum += w;
  // The steady stream starts with the first scan that waited for the line; the ones before it
  // took packets that had queued up already. The first that waited caught a packet already on
  // its way, so the count runs from its end: each scan after it waited for a whole packet.
  size_t queued = 0;
  while (queued < f.wall.size() && f.wall[queued] < kPacketMs / 2) ++queued;
  const size_t n = f.done_s.size();
  if (queued + 2 < n)
    state.counters["scans_per_s"] = double(n - queued - 1) / (f.done_s[n - 1] - f.done_s[queued]);
  state.counters["queued"] = double(queued);
  state.counters["wall_ms"] = wall_sum / double(f.scans);
  state.counters["wall_p50_ms"] = percentile(f.wall, 0.5);
  state.counters["wall_p99_ms"] = percentile(f.wall, 0.99);
  state.counters["wall_max_ms"] = percentile(f.wall, 1.0);
  state.counters["achieved_p50_ms"] = percentile(f.achieved, 0.5);
  state.counters["achieved_p99_ms"] = percentile(f.achieved, 0.99);
  state.counters["achieved_max_ms"] = percentile(f.achieved, 1.0);
  state.counters["packet_ms"] = kPacketMs;
  if (f.cpu_us >= 0) state.counters["sc_cpu_us"] = f.cpu_us;
  if (f.vcsw >= 0) state.counters["vcsw"] = f.vcsw;
  if (f.ivcsw >= 0) state.counters["ivcsw"] = f.ivcsw;
  state.counters["packets"] = f.packets;
  if (calls >= 0) {
    state.counters["syscalls"] = calls / double(f.scans);
  } else {
    // No perf counting here: a shorter second run under strace, which slows the scanner.
    SyscallCounter st;
    RunFigures g;
    if (counter_Start(&st, true)) {
      bool ok = run_scans(200, &g, &why);
      double c = counter_Stop(&st);
      if (ok && c >= 0 && g.scans) state.counters["syscalls_strace"] = c / double(g.scans);
    }
  }
  // The same line read by the plainest reader, right after the scanner has let go of the port.
  stop_scanner();
  double reader = minimal_reader_cpu_us(static_cast<int>(std::min<int64_t>(f.scans, 1000)));
  if (reader > 0) {
    state.counters["reader_cpu_us"] = reader;
    if (f.cpu_us >= 0) state.counters["cpu_ratio"] = f.cpu_us / reader;
  }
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

// Stop command first (the scanner's own exit), then SIGKILL.
void stop_scanner() {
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
}

// The scanner; the simulator; the folders.
void tear_down() {
  stop_scanner();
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
