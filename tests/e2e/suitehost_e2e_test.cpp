// The suite host as people run it, on a terminal (a pseudo-terminal here, whose session it leads
// or that merely carries its standard streams) with its own root: the keys, the terminal's
// Ctrl-C and hang-up, a host killed and the next one on the same root, and what stands at the
// server's pipe name.
#include "framework/sys/le.h"
#include "support/testenv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// Outputs are saved only at the stop (no saveoutputs): the final save is the only one.
const char kDesc[] = R"(scan 200
device tarix 3 name=DOVU1 folder=tarix_3 AI=AI DI=DI AO=AO DO=DO diag=DC scanrate=200 port=COM3
table AI count=16
table DI count=8
table AO count=8 requests
table DO count=8
channel AI 3 type=AI enable valuetype=2 tag=SETPOINT
channel AO 1 type=AO enable valuetype=0 tag=SP_OUT
)";

// The generous bounds only keep a hung program from hanging the test; a passing wait ends at once.
constexpr auto kBound = std::chrono::seconds(40);

bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The exit status of a child (128 + signal), -1 when it did not end within the bound.
int WaitExit(pid_t pid) {
  int status = -1;
  WaitFor([&] {
    int st;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  });
  return status;
}

// The environment of a newcomer's shell: no run folder, registry, ports or suite folders of the
// test's, so that the host makes its own below --root.
std::vector<char*> HostEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool drop = false;
    for (const char* key : {"KESTRAVA_RUN_DIR=", "KESTRAVA_REGISTRY_DIR=", "KESTRAVA_DEVICE_DIR=",
                            "KSV_CURRENT_CONFIG=", "KSV_SAVED_VALUES="})
      if (kv.rfind(key, 0) == 0) drop = true;
    if (!drop) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

std::vector<std::string> HostArgs(const std::string& root, const std::string& desc) {
  return {test_BinPath("suitehost"), "--root", root, "--sim", test_BinPath("dovusim"), desc};
}

// A suite host on a pseudo-terminal; everything it writes is collected by a reader thread.
struct TerminalHost {
  pid_t pid = -1;
  int master = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string out;

  // session: the host leads a session whose controlling terminal this is (as a shell's
  // foreground job, it gets the terminal's signals); otherwise the terminal only carries its
  // standard streams and keys.
  void Start(const std::vector<std::string>& args, bool session) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char slave[128];
    ASSERT_EQ(ptsname_r(master, slave, sizeof slave), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opened after the new session is made, the terminal becomes the session's own.
    posix_spawn_file_actions_addopen(&fa, 0, slave, O_RDWR | (session ? 0 : O_NOCTTY), 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env = HostEnvironment();
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    reader = std::thread([this] {
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, 50) > 0 ? read(master, buf, sizeof buf) : 0;
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mu);
          out.append(buf, size_t(n));
        } else if (n < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other end is closed
        }
      }
    });
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
  // The terminal goes away, as when its window is closed.
  void HangUp() {
    StopReading();
    close(master);
    master = -1;
  }
  void StopReading() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  std::string Output() {
    std::lock_guard<std::mutex> lock(mu);
    return out;
  }
  // The last whole screen the host drew ("" before the first).
  std::string Screen() {
    std::string o = Output();
    size_t keys = o.rfind("\nkeys:");
    if (keys == std::string::npos) return "";
    size_t clear = o.rfind("\x1b[2J", keys);
    return o.substr(clear == std::string::npos ? 0 : clear, keys - (clear == std::string::npos ? 0 : clear));
  }
  // Waits for a screen that matches; the match's first group ("" without one).
  bool WaitScreen(const std::string& pattern, std::string* group = nullptr) {
    std::regex re(pattern);
    return WaitFor([&] {
      std::smatch m;
      std::string s = Screen();
      if (!std::regex_search(s, m, re)) return false;
      if (group) *group = m.size() > 1 ? m[1].str() : "";
      return true;
    });
  }
  ~TerminalHost() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    StopReading();
    if (master >= 0) close(master);
  }
};

// The set point the scanner saved for AO 1, or -1 when nothing was saved.
float SavedSetPoint(const std::string& root) {
  std::string saved = test_ReadFile(root + "/saved/tarix_3_ao.bin");
  return saved.size() >= 16 ? le_LoadF32(saved.data() + 12) : -1.0f;
}

const char kScannerUp[] = "running 1 started 1 busy 0 pid ([0-9]+)";

// A host with --once, its standard error into the file said: its exit status.
int RunOnce(const std::string& root, const std::string& desc, const std::string& said) {
  std::vector<std::string> args = HostArgs(root, desc);
  args.insert(args.end() - 1, "--once");
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> env = HostEnvironment();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? WaitExit(pid) : -1;
}

class SuiteHostE2e : public ::testing::Test {
 protected:
  std::string desc;
  void SetUp() override {
    desc = test_Root() + "/host.desc";
    test_WriteFile(desc, kDesc);
    // Processes a killed host leaves behind become this test's children, to be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    // Whatever was left to this process (a scanner or simulator of a killed host) ends with it.
    WaitFor([] {
      std::vector<pid_t> left;
      for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string list = test_ReadFile(t.path().string() + "/children");
        for (const char* p = list.c_str(); *p;) {
          char* end;
          long pid = strtol(p, &end, 10);
          if (end == p) break;
          left.push_back(pid_t(pid));
          p = end;
        }
      }
      for (pid_t p : left) kill(p, SIGKILL);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return left.empty();
    });
  }
};

// Ctrl-C on the host's terminal, or the terminal's end, reaches the host alone: it stops the
// scanner with its command, and the scanner makes its final save and exits with 0.
TEST_F(SuiteHostE2e, TerminalSignalsStopTheScannerInOrder) {
  for (bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "hang-up" : "Ctrl-C");
    const std::string root = test_Root() + (hangUp ? "/hup" : "/int");
    TerminalHost host;
    host.Start(HostArgs(root, desc), true);
    ASSERT_TRUE(host.WaitScreen(kScannerUp)) << host.Output();
    host.Type("++");
    // The set point went out to the controller and came back: the scanner has the change.
    ASSERT_TRUE(host.WaitScreen("SETPOINT[^\n]*27\\.000")) << host.Screen();
    if (hangUp) host.HangUp();
    else host.Type("\x03");
    // The host's status is 0 only when every scanner ended with 0.
    EXPECT_EQ(WaitExit(host.pid), 0) << host.Output();
    host.pid = -1;
    if (!hangUp) {
      EXPECT_TRUE(WaitFor([&] { return host.Output().find("[scanner exited with status 0]") != std::string::npos; }))
          << host.Output();
    }
    EXPECT_EQ(SavedSetPoint(root), 27.0f);
  }
}

// A host killed outright leaves its scanner running; the next host on the same root stops it
// (it makes its final save and exits with 0) before it clears the sections, and its own scanner
// then comes up.
TEST_F(SuiteHostE2e, NextHostStopsTheScannerAKilledHostLeft) {
  const std::string root = test_Root() + "/root";
  TerminalHost first;
  first.Start(HostArgs(root, desc), false);
  std::string orphan;
  ASSERT_TRUE(first.WaitScreen(kScannerUp, &orphan)) << first.Output();
  first.Type("+");
  ASSERT_TRUE(first.WaitScreen("SETPOINT[^\n]*26\\.000")) << first.Screen();
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  ASSERT_EQ(WaitExit(first.pid), 128 + SIGKILL);
  first.pid = -1;

  TerminalHost next;
  next.Start(HostArgs(root, desc), false);
  // The orphan is this test's child now: its own exit status.
  EXPECT_EQ(WaitExit(pid_t(std::stoi(orphan))), 0) << next.Output();
  EXPECT_EQ(SavedSetPoint(root), 26.0f);
  std::string pid;
  EXPECT_TRUE(next.WaitScreen(kScannerUp, &pid)) << next.Screen();
  EXPECT_NE(pid, orphan);
  EXPECT_EQ(next.Screen().find("CAN'T"), std::string::npos) << next.Screen();
  EXPECT_NE(test_ReadFile(root + "/scanner.log").find("(pid " + orphan + ") has stopped"), std::string::npos)
      << test_ReadFile(root + "/scanner.log");
  next.Type("q");
  EXPECT_EQ(WaitExit(next.pid), 0) << next.Output();
  next.pid = -1;
}

// A second host on a root whose host still runs is refused: it neither stops the running
// host's scanner nor clears the sections under it.
TEST_F(SuiteHostE2e, ASecondHostOnARootInUseIsRefused) {
  const std::string root = test_Root() + "/root";
  TerminalHost first;
  first.Start(HostArgs(root, desc), false);
  std::string scanner;
  ASSERT_TRUE(first.WaitScreen(kScannerUp, &scanner)) << first.Output();
  const std::string said = test_Root() + "/second.err";
  EXPECT_EQ(RunOnce(root, desc, said), 1);
  EXPECT_NE(test_ReadFile(said).find("another suitehost runs on " + root), std::string::npos)
      << test_ReadFile(said);
  EXPECT_EQ(kill(pid_t(std::stoi(scanner)), 0), 0);
  // The first host's scanner still serves it: a set point change goes out and comes back.
  first.Type("+");
  EXPECT_TRUE(first.WaitScreen("SETPOINT[^\n]*26\\.000")) << first.Screen();
  EXPECT_TRUE(first.WaitScreen(std::string("pid ") + scanner)) << first.Screen();
  first.Type("q");
  EXPECT_EQ(WaitExit(first.pid), 0) << first.Output();
  first.pid = -1;
}

// Something other than a socket at the server's pipe name is said for what it is, not taken for
// another server's pipe (183); the host goes on without the pipe.
TEST_F(SuiteHostE2e, WhatStandsAtThePipeNameIsSaid) {
  // A live server of someone else's, reached through a link.
  const std::string other = test_Root() + "/other.sock";
  int server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(other.size(), sizeof a.sun_path);
  memcpy(a.sun_path, other.c_str(), other.size() + 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server, 4), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string said;
  } cases[] = {
      {"folder", [](const std::string& f) { ASSERT_EQ(mkdir(f.c_str(), 0770), 0); }, "refused: it is a folder"},
      {"link", [&](const std::string& f) { ASSERT_EQ(symlink(other.c_str(), f.c_str()), 0); },
       "refused: it is a symbolic link to " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = test_Root() + "/" + c.what;
    const std::string file = root + "/run/pipe/kestrava";
    std::filesystem::create_directories(root + "/run/pipe");
    chmod((root + "/run").c_str(), 0770);
    chmod((root + "/run/pipe").c_str(), 0770);
    c.make(file);
    const std::string said = root + ".err";
    EXPECT_EQ(RunOnce(root, desc, said), 0) << test_ReadFile(said);
    const std::string err = test_ReadFile(said);
    EXPECT_NE(err.find("pipe " + file + " " + c.said), std::string::npos) << err;
    EXPECT_EQ(err.find("another server holds"), std::string::npos) << err;
    EXPECT_EQ(err.find("error 183"), std::string::npos) << err;
  }
  close(server);
}

}  // namespace
