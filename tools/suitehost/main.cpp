// suitehost: stands in for the suite around DOVU scanners, for people. From a description file
// it creates the suite's sections, writes each device's configuration folder, starts a scanner
// per device (optionally the controller simulator on the device's port too), posts a scan
// request every scan period and shows the published tables live, with the alarms received on
// "xalarms" and the error table. Keys: r reconfigure, i initialise values, c reset counters,
// + / - set point (first AO channel) up / down by 1, t toggle the first DO channel, s stop the
// scanners, q quit. While it runs it also answers the server's requests on the suite's pipe
// (the stand-in server). At exit the scanners are stopped and the host's folders removed.
#include "framework/chan/alarm.h"
#include "framework/chan/values.h"
#include "framework/cmd/cmd.h"
#include "framework/sys/le.h"
#include "platform/objname.h"
#include "tools/dovusim/dovusim_client.h"
#include "tools/suitehost/hostdesc.h"
#include "tools/suitestub/peers.h"
#include "tools/suitestub/server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kUsage[] =
    "usage: suitehost [--root DIR] [--scanner PATH] [--sim PATH] [--once] DESCRIPTION\n"
    "  --root DIR      folder for the run folder, registry, port links and configuration\n"
    "                  (default: a fresh folder in /tmp, removed at exit; settings already in\n"
    "                  the environment are kept)\n"
    "  --scanner PATH  the scanner program (default: tarix_sc next to suitehost)\n"
    "  --sim PATH      also start the controller simulator on each device's port\n"
    "  --once          start, run a few scans, print the tables once, stop (no keys)\n"
    "keys: r reconfigure  i initialise values  c reset counters  + / - set point\n"
    "      t toggle activation  s stop scanners  q quit\n";

// status stays -1 while the program runs and also when it never started; pid tells the two apart.
// A scanner counts as live below when pid is positive and status negative.
struct Scanner {
  pid_t pid = -1;
  int status = -1;  // exit status once it ended
};

// Set by the signal handler and by the q key, and tested at the top of the main loop.
volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

std::string self_dir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

// The 0 keeps a value that is already in the environment, so a caller's settings win over the
// folders below root.
void set_default(const char* key, const std::string& value) { setenv(key, value.c_str(), 0); }

// Returns the child's pid, or -1. argv points into program and args without copying, so both must
// outlive the posix_spawn call, which takes a path and does not search PATH.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int errFd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (errFd >= 0) {
    // dup2 gives the child descriptors without close-on-exec, so its output reaches the log
    // although errFd itself was opened with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawn_file_actions_adddup2(&fa, errFd, 1);
  }
  pid_t pid = -1;
  int r = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// An alarm, warning or event bit comes with a second bit for its direction: 0x884 gives ALARM-HI,
// 0x480 gives WARN-LO. ON or OFF from bit 0 is added when neither 0x80 nor 0x20 is set, so 0x1
// gives ON and 0 gives OFF.
std::string state_text(uint32_t st) {
  std::string s;
  if (st & 0x20) s += " INVALID";
  if (st & 0x800) s += (st & 0x4) ? " ALARM-HI" : " ALARM-LO";
  if (st & 0x400) s += (st & 0x200) ? " WARN-HI" : " WARN-LO";
  if (st & 0x8) s += (st & 0x10) ? " EVENT-HI" : " EVENT-LO";
  if (!(st & 0x80) && !(st & 0x20)) s += (st & 1) ? " ON" : " OFF";
  return s;
}

std::string alarm_text(const std::string& m) {
  if (m.size() < ALM_MESSAGE_SIZE) return "(short message)";
  static const char* const kinds[] = {"ALARM ON", "ALARM OFF", "TEXT", "NO TABLE",
                                      "WARNING ON", "WARNING OFF", "KIND 6", "KIND 7"};
  const unsigned char* b = reinterpret_cast<const unsigned char*>(m.data());
  uint32_t kind = le_LoadU32(b + offsetof(AlarmMessage, kind));
  uint16_t ch = le_LoadU16(b + offsetof(AlarmMessage, channel));
  uint32_t v = le_LoadU32(b + offsetof(AlarmMessage, value));
  char line[160];
  char value[32] = "";
  if (v != ALM_NO_VALUE) snprintf(value, sizeof value, " value %.3f", double(std::bit_cast<float>(v)));
  // The top bit of the channel word is a mark and not part of the number: 0x8003 prints as channel
  // 3 (invalid). The table code is two characters without a terminator, hence %.2s.
  snprintf(line, sizeof line, "%-11s %.2s channel %u%s%s priority %u delay %u%s",
           kinds[kind & ALM_KIND_MASK], m.data(), ch & 0x7FFF, (ch & 0x8000) ? " (invalid)" : "",
           (kind & ALM_KIND_HIGH) ? " high" : "", (kind >> ALM_KIND_PRIORITY_SHIFT) & 0xFF,
           le_LoadU16(b + offsetof(AlarmMessage, delay)), value);
  return line;
}

// Builds the screen in one string before writing it. The suite's sections are read afresh on each
// call, and a device, table or channel that cannot be read is left out. scanners must run parallel
// to d.suite.devices.
void show(const HostDesc& d, const std::vector<Scanner>& scanners, const std::deque<std::string>& alarms,
          bool clear) {
  std::string out;
  if (clear) out += "\x1b[H\x1b[2J";
  char line[256];
  for (size_t i = 0; i < d.suite.devices.size(); ++i) {
    DeviceRecord rec;
    if (!suite_ReadDevice(uint32_t(i), &rec)) continue;
    TimeStamp due;
    time_Load(reinterpret_cast<unsigned char*>(&rec) + offsetof(DeviceRecord, next_scan), &due);
    snprintf(line, sizeof line,
             "device %.25s (%.9s %u, folder %.12s): running %u started %u busy %u pid %u achieved %d ms",
             rec.name, rec.driver, rec.number, rec.folder, rec.running, rec.started, rec.busy, rec.pid,
             rec.achieved_ms);
    out += line;
    if (scanners[i].status >= 0) out += "  [scanner exited with status " + std::to_string(scanners[i].status) + "]";
    out += "\n";
    for (int k = 0; k < int(DEVICE_TABLES); ++k) {
      const std::string& code = d.suite.devices[i].codes[k];
      if (code.empty()) continue;
      ChannelTableHeader h;
      if (!suite_ReadHeader(code.c_str(), &h)) continue;
      snprintf(line, sizeof line, "  table %s: %u channels, last error %u, scan time %u ms\n", code.c_str(),
               h.count, h.last_error, h.scan_ms);
      out += line;
      for (uint16_t c = 0; c < h.count; ++c) {
        ChannelRecord r;
        uint32_t st = 0;
        if (!suite_ReadRecord(code.c_str(), c, &r) || !suite_ReadState(code.c_str(), c, &st)) continue;
        uint32_t flags = chan_Flags(&r);
        bool digital = chan_IsDigital(&r);
        if (!(flags & (digital ? CHAN_D_ENABLE : CHAN_A_ENABLE))) continue;
        std::string value;
        float v;
        if (h.bpc >= 8 && suite_ReadValue(code.c_str(), c, &v)) {
          char b[32];
          snprintf(b, sizeof b, "%12.3f", double(v));
          value = b;
        } else {
          value = std::string(12, ' ');
        }
        snprintf(line, sizeof line, "    %2u %-15s %-32s %s  %08x%s\n", c + 1, chan_GetTag(&r),
                 chan_GetDescription(&r), value.c_str(), st, state_text(st).c_str());
        out += line;
      }
    }
  }
  out += "errors:\n";
  for (uint32_t i = 0; i < d.suite.error_slots; ++i) {
    std::string t;
    if (suite_ReadErrorText(i, &t) && !t.empty()) out += "  [" + std::to_string(i) + "] " + t + "\n";
  }
  out += "alarms (latest last):\n";
  for (const std::string& a : alarms) out += "  " + a + "\n";
  if (clear) out += "\nkeys: r reconfigure  i init values  c reset counters  + - set point  t toggle  s stop  q quit\n";
  fputs(out.c_str(), stdout);
  fflush(stdout);
}

// Skips scanners that never started and those whose end reap has seen, as the pid of an ended one
// may since belong to another process.
void post_all(const std::vector<Scanner>& scanners, uint32_t code) {
  for (const Scanner& s : scanners)
    if (s.pid > 0 && s.status < 0) cmd_Send(uint32_t(s.pid), code);
}

// Collects ended scanners without blocking on any one of them, looking again every 20 ms until
// none is left or waitMs is over. With 0 it makes a single pass, which is how the main loop uses
// it.
void reap(std::vector<Scanner>& scanners, uint32_t waitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    bool alive = false;
    for (Scanner& s : scanners) {
      if (s.pid <= 0 || s.status >= 0) continue;
      int st;
      pid_t r = waitpid(s.pid, &st, WNOHANG);
      // A scanner ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL
      // gives 137.
      if (r == s.pid) s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else alive = true;
    }
    if (!alive || std::chrono::steady_clock::now() >= end) return;
    usleep(20000);
  }
}

}  // namespace

// The set-up steps depend on their order: environment before sections and folders, sections before
// the alarm peer, and the slot and pipe before the scanners start. The loop then serves the scan
// period and the keys until g_quit, and the scanners are stopped before the things they use.
// Returns 2 for a bad command line or description, 1 for a failed set-up or a scanner that did not
// end with 0, otherwise 0.
int main(int argc, char** argv) {
  // What this host makes (its folders, the configuration files) is the suite's alone, as every
  // suite object is, whatever umask it was started with.
  umask(umask(0) | 007);
  std::string root, scanner = self_dir() + "/tarix_sc", sim, descPath;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--root" || a == "--scanner" || a == "--sim") && i + 1 < argc) {
      (a == "--root" ? root : a == "--scanner" ? scanner : sim) = argv[++i];
    } else if (a == "--once") {
      once = true;
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && descPath.empty()) {
      descPath = a;
    } else {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  if (descPath.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  HostDesc d;
  std::string err;
  // Read before any folder is made, so a mistake in the description leaves nothing behind.
  if (!host_LoadDesc(descPath, &d, &err)) {
    fprintf(stderr, "suitehost: %s\n", err.c_str());
    return 2;
  }
  bool ownRoot = root.empty();
  if (ownRoot) {
    char tmpl[] = "/tmp/suitehost.XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("suitehost: mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  std::error_code ec;
  root = std::filesystem::absolute(root, ec).string();
  for (const char* sub : {"run", "reg", "dev", "config", "saved"})
    std::filesystem::create_directories(root + "/" + sub, ec);
  set_default("KESTRAVA_RUN_DIR", root + "/run");
  set_default("KESTRAVA_REGISTRY_DIR", root + "/reg");
  set_default("KESTRAVA_DEVICE_DIR", root + "/dev");
  set_default("KSV_CURRENT_CONFIG", root + "/config");
  set_default("KSV_SAVED_VALUES", root + "/saved");
  set_default("KSV_BIN", self_dir());

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  signal(SIGPIPE, SIG_IGN);

  // The alarm processor is this host: its entry in the processor section, its mailslot here.
  SuiteProcessor alarm;
  alarm.name = "ALARM";
  alarm.print_name = "Alarm processor";
  alarm.code = "AL";
  alarm.pid = uint32_t(getpid());
  // The entry must be in the description before suite_Create, because peer_StartAlarm later looks
  // it up by the name ALARM in the section.
  d.suite.processors.push_back(alarm);
  suite_Clear();
  if (suite_Create(d.suite) != 0) {
    fprintf(stderr, "suitehost: cannot create the suite's sections (error %d)\n", errno);
    return 1;
  }
  if (host_WriteConfig(d, getenv("KSV_CURRENT_CONFIG")) != 0) {
    fprintf(stderr, "suitehost: cannot write the configuration folders: %s\n", strerror(errno));
    return 1;
  }
  peer_StartAlarm();
  // The server's requests: a second host on the same run folder finds the pipe taken and goes on
  // without it.
  if (srvstub_Start(d.suite, SrvStubOptions()) != 0)
    fprintf(stderr, "suitehost: the server's pipe is not served (error %d)\n", errno);
  cmd_InstallHandler([](CommandCode) {});

  std::vector<DovusimProcess> sims;
  if (!sim.empty()) {
    for (size_t i = 0; i < d.devices.size(); ++i) {
      DovusimProcess p;
      std::string ctl = root + "/run/sim" + std::to_string(i) + ".ctl";
      // Packets no slower than the scans, so that each scan reads a fresh one.
      std::string period = std::to_string(std::max<uint32_t>(50, d.scanPeriod / 2));
      // The simulator's period is half the scan period but at least 50 ms: 1000 gives 500, 60
      // gives 50. A simulator that fails to start is reported and the host goes on without it.
      if (dovusim_Start(sim, ctl, {"--port", d.devices[i].port, "--period", period}, &p) != 0) {
        fprintf(stderr, "suitehost: cannot start the simulator %s\n", sim.c_str());
      } else {
        sims.push_back(p);
      }
    }
  }

  std::string logPath = root + "/scanner.log";
  // The scanners share this file, and O_APPEND puts each write at its end. A failed open gives -1,
  // and spawn then leaves their output where the host's own goes.
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  std::vector<Scanner> scanners(d.suite.devices.size());
  for (size_t i = 0; i < d.suite.devices.size(); ++i) {
    scanners[i].pid = spawn(scanner, {std::to_string(d.suite.devices[i].number)}, logFd);
    if (scanners[i].pid < 0) fprintf(stderr, "suitehost: cannot start %s\n", scanner.c_str());
  }

  termios saved{};
  bool raw = !once && isatty(0) && tcgetattr(0, &saved) == 0;
  if (raw) {
    termios t = saved;
    // Keys arrive without Enter and without echo. ISIG is left alone, so Ctrl-C can still raise
    // SIGINT and end the loop the orderly way.
    t.c_lflag &= tcflag_t(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
  }

  std::deque<std::string> alarms;
  float setPoint = 25.0f;
  uint32_t activation = 0;
  auto next = std::chrono::steady_clock::now();
  int scans = 0;
  while (!g_quit) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      post_all(scanners, CMD_SCAN);
      // Counted from now and not from the old due time, so a late pass is not followed by a burst
      // of requests.
      next = now + std::chrono::milliseconds(d.scanPeriod);
      ++scans;
      std::string m;
      while (peer_ReadAlarm(&m, 0)) {
        alarms.push_back(alarm_text(m));
        if (alarms.size() > 8) alarms.pop_front();
      }
      reap(scanners, 0);
      if (!once) show(d, scanners, alarms, true);
      // The first request goes out at once, so the fifth comes four periods after the start: about
      // 4 s with the default of 1000 ms.
      if (once && scans >= 5) {
        show(d, scanners, alarms, false);
        break;
      }
    }
    int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    pollfd p{0, POLLIN, 0};
    // Without raw the poll watches nothing and serves as a timed sleep. A signal interrupts it, r
    // is -1, and the loop condition then sees g_quit.
    int r = poll(&p, raw ? 1 : 0, std::max(wait, 0));
    if (r <= 0 || !(p.revents & POLLIN)) continue;
    char c;
    if (read(0, &c, 1) != 1) continue;
    std::string ao, dout;
    // Index 2 is AO and 3 is DO; the first device that lists such a table supplies it.
    for (const SuiteDevice& dev : d.suite.devices) {
      if (ao.empty()) ao = dev.codes[2];
      if (dout.empty()) dout = dev.codes[3];
    }
    switch (c) {
      case 'q': g_quit = 1; break;
      case 'r': post_all(scanners, CMD_RECONFIGURE); break;
      case 'i': post_all(scanners, CMD_INIT_VALUES); break;
      case 'c': post_all(scanners, CMD_RESET_COUNTERS); break;
      case 's': post_all(scanners, CMD_STOP); break;
      case '+':
      case '-':
        // The set point is kept here and starts at 25, so a first + sends 26, whatever the channel
        // held before.
        setPoint += c == '+' ? 1.0f : -1.0f;
        if (!ao.empty()) chan_PutAnalogOutputs(ao.c_str(), 1, 1, &setPoint);
        break;
      case 't':
        activation ^= 1;
        if (!dout.empty()) chan_PutDigitalOutputs(dout.c_str(), 1, 1, &activation);
        break;
      default: break;
    }
  }
  // Restores the terminal before the stop, which can take ten seconds or more; both ways out of
  // the loop pass here.
  if (raw) tcsetattr(0, TCSANOW, &saved);

  // Scanners get 10 s to end by themselves. One still running is then killed, which makes its
  // status 137 and the exit code 1.
  post_all(scanners, CMD_STOP);
  reap(scanners, 10000);
  for (Scanner& s : scanners)
    if (s.pid > 0 && s.status < 0) {
      kill(s.pid, SIGKILL);
      reap(scanners, 1000);
    }
  if (!once) {
    printf("\nafter the stop:\n");
    // The tables are read from the suite's sections, so this has to come before suite_Clear.
    show(d, scanners, alarms, false);
  }
  for (DovusimProcess& p : sims) dovusim_Stop(&p);
  cmd_RemoveHandler();
  srvstub_Stop();
  peer_StopAll();
  suite_Clear();
  if (logFd >= 0) close(logFd);
  // Takes the log and the configuration below root with it; a folder given with --root stays.
  if (ownRoot) std::filesystem::remove_all(root, ec);
  int rc = 0;
  for (const Scanner& s : scanners)
    if (s.status != 0) rc = 1;
  return rc;
}
