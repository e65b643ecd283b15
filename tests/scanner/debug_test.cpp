#include "scanner/debug.h"

#include "framework/sys/product.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

const char kDevice[] = "DOVU1";

std::string dbg_Key() { return std::string("SOFTWARE\\Brontel\\") + sys_ProductName(); }

// Sets (or with value NULL deletes) "<device><suffix>" in this process.
void dbg_Set(const std::string& device, const char* suffix, const char* value) {
  HKEY k;
  uint32_t disp;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, dbg_Key().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              os_SharedSecurity(), &k, &disp),
            0u);
  std::string name = device + suffix;
  if (value)
    EXPECT_EQ(os_RegSetValueEx(k, name.c_str(), 0, REG_SZ, value,
                               static_cast<uint32_t>(strlen(value) + 1)),
              0u);
  else
    os_RegDeleteValue(k, name.c_str());
  os_RegCloseKey(k);
}

// The same from another process, with the operators' tool.
void dbg_Kreg(const std::string& device, const char* suffix, const char* value) {
  std::string key = "HKLM\\" + dbg_Key();
  EXPECT_EQ(test_Run(test_BinPath("kreg"), {"set", key, device + suffix, "sz", value}), 0);
}

// Waits until the trace's change event is set by the registry's notification.
bool dbg_WaitChange(const DebugOutput& out) {
  return os_WaitAny(&out.changeEvent, 1, 10000) == OS_WAIT_OBJECT_0;
}

bool dbg_Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The real path of the test root: the trace refuses names that pass through a link.
std::string dbg_Root() {
  char buf[PATH_MAX];
  return realpath(test_Root().c_str(), buf) ? std::string(buf) : test_Root();
}

// Receives the debugger output: the syslog socket the tests' environment names.
struct DbgSyslog {
  int fd = -1;
  DbgSyslog() {
    const char* path = getenv("KESTRAVA_SYSLOG_SOCKET");
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    unlink(path);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  }
  ~DbgSyslog() { close(fd); }
  // The next datagram, or "" after the wait.
  std::string Next(int wait_ms = 2000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return "";
    std::vector<char> buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
  }
  // The message part of the next datagram (after "ident[pid]: ").
  std::string NextMessage(int wait_ms = 2000) {
    std::string d = Next(wait_ms);
    size_t p = d.find("]: ");
    return p == std::string::npos ? "" : d.substr(p + 3);
  }
};

struct DbgRun {
  int status = -1;
  std::string out, err;
};

// Runs the trace helper with its standard output and error in files; stderr_mode "file",
// "closed" or "broken" (a pipe nobody reads).
DbgRun dbg_RunHelper(const std::vector<std::string>& args, const std::string& stderr_mode) {
  DbgRun r;
  std::string out = test_Root() + "/helper.out", err = test_Root() + "/helper.err";
  std::vector<std::string> all = {test_BinPath("dbg_helper")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int pipefd[2] = {-1, -1};
  if (stderr_mode == "file") {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (stderr_mode == "closed") {
    posix_spawn_file_actions_addclose(&fa, 2);
  } else {
    EXPECT_EQ(pipe(pipefd), 0);
    close(pipefd[0]);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  }
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (rc != 0) return r;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = test_ReadFile(out);
  if (stderr_mode == "file") r.err = test_ReadFile(err);
  return r;
}

// --- Channel references ---------------------------------------------------------------------

TEST(DbgChannelRef, ParsesOneOrTwoLettersAndAChannelUpTo10000) {
  struct Case {
    const char* text;
    int ok;
    const char* name;
    int channel;
  };
  const Case cases[] = {
      {"ai12", 1, "AI", 12},     {"A1", 1, "A", 1},         {"Do10000", 1, "DO", 10000},
      {"AI00012", 1, "AI", 12},  {"A0", 0, "", 0},          {"XYZ1", 0, "", 0},
      {"12", 0, "", 0},          {"AI12X", 0, "", 0},       {"AI10001", 0, "", 0},
      {"AI000012", 0, "", 0},    {"A65537", 0, "", 0},      {"AI75536", 0, "", 0},
      {"", 0, "", 0},            {"AI", 0, "", 0},          {"A-1", 0, "", 0},
      {"A 1", 0, "", 0},         {"1A", 0, "", 0},          {"\xC4" "1", 0, "", 0},
  };
  for (const Case& c : cases) {
    char name[DBG_TABLE_SIZE] = "ZZZZ";
    int16_t channel = 77;
    EXPECT_EQ(dbg_ParseChannelRef(c.text, name, &channel), c.ok) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
    EXPECT_EQ(channel, c.channel) << c.text;
  }
}

// --- Debugger line ------------------------------------------------------------------------------

TEST(DbgCollectLine, PrefixesTheDeviceAndEndsAtALineFeed) {
  char line[DBG_LINE_SIZE] = "";
  EXPECT_EQ(dbg_CollectLine(line, kDevice, "Received"), 0);
  EXPECT_EQ(dbg_CollectLine(line, kDevice, " af 3f"), 0);
  EXPECT_EQ(dbg_CollectLine(line, kDevice, "\r\n"), 1);
  EXPECT_STREQ(line, "DOVU1 : Received af 3f\r\n");
  line[0] = '\0';
  // A line feed that the text carries is kept as it is.
  EXPECT_EQ(dbg_CollectLine(line, kDevice, "x\n"), 1);
  EXPECT_STREQ(line, "DOVU1 : x\n");
}

TEST(DbgCollectLine, ALongLineKeepsTheTextsEndAndStillEndsWithCrLf) {
  const std::string prefix = "DOVU1 : ";
  // One text far too long: its end is kept, the line holds 4999 characters.
  std::string text = std::string(6000, 'a') + "END\r\n";
  char line[DBG_LINE_SIZE] = "";
  EXPECT_EQ(dbg_CollectLine(line, kDevice, text.c_str()), 1);
  std::string got(line);
  ASSERT_EQ(got.size(), DBG_LINE_SIZE - 1);
  EXPECT_EQ(got.substr(0, prefix.size()), prefix);
  EXPECT_EQ(got.substr(got.size() - 5), "END\r\n");

  // A full line that a bare line feed ends: its last two characters become "\r\n".
  line[0] = '\0';
  std::string fill(DBG_LINE_SIZE, 'b');
  EXPECT_EQ(dbg_CollectLine(line, kDevice, fill.c_str()), 0);
  EXPECT_EQ(strlen(line), DBG_LINE_SIZE - 1);
  EXPECT_EQ(dbg_CollectLine(line, kDevice, "more"), 0);  // no room: nothing appended
  EXPECT_EQ(dbg_CollectLine(line, kDevice, "\n"), 1);
  got = line;
  ASSERT_EQ(got.size(), DBG_LINE_SIZE - 1);
  EXPECT_EQ(got.substr(got.size() - 3), "b\r\n");

  // Exactly at the limit: a text that makes 4999 characters is cut to fit, not overrun.
  line[0] = '\0';
  std::string exact(DBG_LINE_SIZE - 1 - prefix.size() - 1, 'c');
  EXPECT_EQ(dbg_CollectLine(line, kDevice, exact.c_str()), 0);
  EXPECT_EQ(dbg_CollectLine(line, kDevice, "\n"), 1);
  EXPECT_EQ(strlen(line), DBG_LINE_SIZE - 1);
  EXPECT_EQ(line[DBG_LINE_SIZE - 2], '\n');
}

// --- Switching --------------------------------------------------------------------------------

TEST(DbgSwitch, RegistryValuesChooseOnOffAndTheOutputs) {
  struct Case {
    const char* debug;  // NULL: value missing
    const char* type;
    uint32_t enabled;
    uint8_t outputs;
  };
  const Case cases[] = {
      {"on", nullptr, 1, 0x4},     {"On", "", 1, 0x4},         {"ONX", "CONFILE", 1, 0x7},
      {"ON", "con", 1, 0x4},       {"ON", "FILE", 1, 0x6},     {"ON", "xCONx", 1, 0x5},
      {"ON", "file", 1, 0x4},      {"OFF", "CONFILE", 0, 0},   {"no", "CONFILE", 0, 0},
      {nullptr, "CONFILE", 0, 0},  {" on", "CON", 0, 0},       {"", "CON", 0, 0},
      {"oFF", "CON", 0, 0},        {"o", "CON", 0, 0},
  };
  std::string file = dbg_Root() + "/switch.log";
  for (const Case& c : cases) {
    dbg_Set(kDevice, "_Debug", c.debug);
    dbg_Set(kDevice, "_DebugType", c.type);
    dbg_Set(kDevice, "_DebugFile", file.c_str());
    DebugOutput out;
    dbg_Init(&out, kDevice);
    EXPECT_EQ(out.enabled, c.enabled) << (c.debug ? c.debug : "(missing)");
    EXPECT_EQ(out.outputs, c.outputs) << (c.debug ? c.debug : "(missing)") << " " << c.type;
    EXPECT_EQ(dbg_IsActive(&out), c.outputs ? 1 : 0);
    EXPECT_EQ(out.file >= 0, (c.outputs & DBG_OUT_FILE) != 0);
    EXPECT_EQ(out.console >= 0, (c.outputs & DBG_OUT_CONSOLE) != 0);
    dbg_Release(&out);
    EXPECT_EQ(out.file, -1);
    EXPECT_EQ(out.console, -1);
  }
}

TEST(DbgSwitch, AnotherProcessSwitchesItOffAndOnNoticedAtTheNextWrite) {
  std::string root = dbg_Root();
  std::string one = root + "/one.log", two = root + "/two.log";
  dbg_Set(kDevice, "_DebugType", "FILE");
  dbg_Set(kDevice, "_DebugFile", one.c_str());
  DebugOutput out;
  dbg_Init(&out, kDevice);
  ASSERT_GE(out.changeEvent, 0);
  EXPECT_EQ(out.enabled, 0u);

  // On: the event is set at once, but nothing changes before the next write.
  dbg_Kreg(kDevice, "_Debug", "ON");
  ASSERT_TRUE(dbg_WaitChange(out));
  EXPECT_EQ(out.enabled, 0u);
  EXPECT_FALSE(dbg_Exists(one));
  dbg_Write(&out, "first\r\n");
  EXPECT_EQ(out.enabled, 1u);
  EXPECT_FALSE(os_EventIsSet(out.changeEvent));
  EXPECT_EQ(test_ReadFile(one), "first\r\n");

  // A new file name while the trace stays on changes nothing.
  dbg_Kreg(kDevice, "_DebugFile", two.c_str());
  ASSERT_TRUE(dbg_WaitChange(out));
  dbg_Write(&out, "second\r\n");
  EXPECT_EQ(test_ReadFile(one), "first\r\nsecond\r\n");
  EXPECT_FALSE(dbg_Exists(two));

  // Another device's value is a change of the key too: re-read, nothing else.
  dbg_Kreg("OTHER", "_Debug", "OFF");
  ASSERT_TRUE(dbg_WaitChange(out));
  dbg_Write(&out, "third\r\n");
  EXPECT_EQ(out.enabled, 1u);
  EXPECT_EQ(test_ReadFile(one), "first\r\nsecond\r\nthird\r\n");

  // Off: nothing more is written, the file is closed.
  dbg_Kreg(kDevice, "_Debug", "OFF");
  ASSERT_TRUE(dbg_WaitChange(out));
  dbg_Write(&out, "lost\r\n");
  EXPECT_EQ(out.enabled, 0u);
  EXPECT_EQ(out.file, -1);
  EXPECT_EQ(test_ReadFile(one), "first\r\nsecond\r\nthird\r\n");

  // On again: the file name is read afresh and the file created anew.
  dbg_Kreg(kDevice, "_Debug", "on");
  ASSERT_TRUE(dbg_WaitChange(out));
  dbg_Write(&out, "fourth\r\n");
  EXPECT_EQ(test_ReadFile(two), "fourth\r\n");
  EXPECT_EQ(test_ReadFile(one), "first\r\nsecond\r\nthird\r\n");

  // Off and on with the same name: the same file starts empty.
  dbg_Kreg(kDevice, "_Debug", "off");
  ASSERT_TRUE(dbg_WaitChange(out));
  dbg_Write(&out, "lost\r\n");
  dbg_Kreg(kDevice, "_Debug", "ON");
  ASSERT_TRUE(dbg_WaitChange(out));
  dbg_Write(&out, "fifth\r\n");
  EXPECT_EQ(test_ReadFile(two), "fifth\r\n");
  dbg_Release(&out);
}

// --- Outputs ----------------------------------------------------------------------------------

TEST(DbgOutputs, DebuggerOutputIsOneSyslogDatagramPerLineWithTheDeviceInFront) {
  DbgSyslog syslog;
  dbg_Set(kDevice, "_Debug", "ON");
  DebugOutput out;
  dbg_Init(&out, kDevice);
  ASSERT_EQ(out.outputs, DBG_OUT_DEBUGGER);
  dbg_Write(&out, "Received");
  dbg_Write(&out, " 01 af");
  EXPECT_EQ(syslog.Next(100), "");  // not before the line ends
  dbg_Write(&out, "\r\n");
  std::string d = syslog.Next();
  // User facility, debug priority, a time stamp, the program and its pid.
  std::string tag = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]: ";
  ASSERT_EQ(d.substr(0, 4), "<15>");
  EXPECT_NE(d.find(tag), std::string::npos) << d;
  EXPECT_EQ(d.substr(d.find(tag) + tag.size()), "DOVU1 : Received 01 af");

  std::string text = std::string(6000, 'z') + "tail\r\n";
  dbg_Write(&out, text.c_str());
  std::string m = syslog.NextMessage();
  EXPECT_EQ(m.size(), DBG_LINE_SIZE - 1 - 2);
  EXPECT_EQ(m.substr(0, 8), "DOVU1 : ");
  EXPECT_EQ(m.substr(m.size() - 4), "tail");
  dbg_Release(&out);
}

TEST(DbgOutputs, ConsoleIsStandardErrorOfTheProcess) {
  std::string file = dbg_Root() + "/con.log";
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "CONFILE");
  dbg_Set(kDevice, "_DebugFile", file.c_str());
  DbgRun r = dbg_RunHelper({kDevice, "Sent 02 a2 e0 00\r\n", "Timeout - device not responding\r\n"},
                           "file");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Sent 02 a2 e0 00\r\nTimeout - device not responding\r\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test_ReadFile(file), r.err);

  // Without "CON" the console gets nothing.
  dbg_Set(kDevice, "_DebugType", "FILE");
  r = dbg_RunHelper({kDevice, "x\r\n"}, "file");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test_ReadFile(file), "x\r\n");
}

TEST(DbgOutputs, AClosedOrBrokenConsoleLosesTheTextNotTheProcess) {
  std::string file = dbg_Root() + "/broken.log";
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "CONFILE");
  dbg_Set(kDevice, "_DebugFile", file.c_str());
  for (const char* mode : {"closed", "broken"}) {
    DbgRun r = dbg_RunHelper({kDevice, "one\r\n", "two\r\n"}, mode);
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(test_ReadFile(file), "one\r\ntwo\r\n") << mode;
  }
}

TEST(DbgOutputs, TheProcessOutputPrintsUntilClosedAndKeepsErrno) {
  std::string file = dbg_Root() + "/proc.log";
  dbg_Print("before\r\n");  // no output yet: nothing happens
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "FILE");
  dbg_Set(kDevice, "_DebugFile", file.c_str());
  dbg_Open(kDevice);
  errno = 23;
  os_SetLastError(23);
  dbg_Print("Incorrect Packet Framing\r\n");
  const uint8_t bytes[] = {0x02, 0xa2, 0xe0};
  dbg_PrintHex(bytes, sizeof bytes);
  EXPECT_EQ(errno, 23);
  EXPECT_EQ(os_GetLastError(), 23u);
  EXPECT_EQ(test_ReadFile(file), "Incorrect Packet Framing\r\n0x02 0xa2 0xe0 ");
  // Opening again starts a new output: the file is created anew.
  dbg_Open(kDevice);
  dbg_Print("again\r\n");
  EXPECT_EQ(test_ReadFile(file), "again\r\n");
  dbg_Close();
  dbg_Print("after\r\n");
  EXPECT_EQ(test_ReadFile(file), "again\r\n");
}

TEST(DbgOutputs, TwoThreadsWritingKeepEveryLineWhole) {
  std::string file = dbg_Root() + "/threads.log";
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "FILE");
  dbg_Set(kDevice, "_DebugFile", file.c_str());
  DebugOutput out;
  dbg_Init(&out, kDevice);
  constexpr int kLines = 2000;
  auto writer = [&out](char c) {
    std::string line = std::string(100, c) + "\r\n";
    for (int i = 0; i < kLines; ++i) dbg_Write(&out, line.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  dbg_Release(&out);
  std::string all = test_ReadFile(file);
  ASSERT_EQ(all.size(), size_t{2 * kLines * 102});
  for (size_t p = 0; p < all.size(); p += 102) {
    std::string line = all.substr(p, 102);
    ASSERT_TRUE(line == std::string(100, 'a') + "\r\n" || line == std::string(100, 'b') + "\r\n")
        << "at " << p;
  }
}

// --- The trace file -----------------------------------------------------------------------------

TEST(DbgFile, CreatedWithTheSharedRightsOrEmptiedWhenItExists) {
  std::string root = dbg_Root();
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "FILE");

  std::string fresh = root + "/fresh.log";
  dbg_Set(kDevice, "_DebugFile", fresh.c_str());
  DebugOutput out;
  dbg_Init(&out, kDevice);
  ASSERT_GE(out.file, 0);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, os_SharedSecurity()->file_mode);
  EXPECT_EQ(st.st_gid, os_SharedSecurity()->gid);
  dbg_Release(&out);

  // An existing file is emptied and keeps its own rights.
  std::string old = root + "/old.log";
  test_WriteFile(old, "yesterday's trace\n");
  chmod(old.c_str(), 0640);
  dbg_Set(kDevice, "_DebugFile", old.c_str());
  dbg_Init(&out, kDevice);
  dbg_Write(&out, "today\r\n");
  EXPECT_EQ(test_ReadFile(old), "today\r\n");
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  dbg_Release(&out);

  // A relative name is taken from the working folder (the device's configuration folder).
  std::string here = root + "/cwd";
  ASSERT_EQ(mkdir(here.c_str(), 0770), 0);
  ASSERT_EQ(chdir(here.c_str()), 0);
  dbg_Set(kDevice, "_DebugFile", "./sub/../rel.log");
  dbg_Init(&out, kDevice);
  EXPECT_EQ(out.file, -1);  // ".." refused
  dbg_Release(&out);
  dbg_Set(kDevice, "_DebugFile", "rel.log");
  dbg_Init(&out, kDevice);
  dbg_Write(&out, "rel\r\n");
  EXPECT_EQ(test_ReadFile(here + "/rel.log"), "rel\r\n");
  dbg_Release(&out);
}

// A member of the suite group may set the value; the file is opened as that member, so that the
// name reaches no file the member could not empty.
TEST(DbgFile, OpenedWithTheIdentityOfWhoeverWroteItsName) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv for the other account";
  std::string root = dbg_Root();
  // The member reaches the folders; the files' own rights decide.
  ASSERT_EQ(chmod(root.c_str(), 0711), 0);
  std::string victim = root + "/victim";
  test_WriteFile(victim, "keep me");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  std::string open_dir = root + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "FILE");
  // The member: uid 65534 in the suite group (root's group here), with the operators' tool.
  auto set_as_member = [&](const std::string& value) {
    EXPECT_EQ(test_Run("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=" + std::to_string(os_SharedSecurity()->gid),
                        "--clear-groups", test_BinPath("kreg"), "set", "HKLM\\" + dbg_Key(),
                        std::string(kDevice) + "_DebugFile", "sz", value}),
              0);
  };

  set_as_member(victim);
  DebugOutput out;
  dbg_Init(&out, kDevice);
  EXPECT_EQ(out.file, -1);
  dbg_Write(&out, "must not land\r\n");
  dbg_Release(&out);
  EXPECT_EQ(test_ReadFile(victim), "keep me");

  // A file the member may make is made, and is the member's.
  set_as_member(open_dir + "/mine.log");
  dbg_Init(&out, kDevice);
  ASSERT_GE(out.file, 0);
  dbg_Write(&out, "member\r\n");
  dbg_Release(&out);
  struct stat st;
  ASSERT_EQ(stat((open_dir + "/mine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(test_ReadFile(open_dir + "/mine.log"), "member\r\n");
  // The thread has its own identity back: root's files open as before.
  EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
  dbg_Set(kDevice, "_DebugFile", victim.c_str());
  dbg_Init(&out, kDevice);
  dbg_Write(&out, "root\r\n");
  dbg_Release(&out);
  EXPECT_EQ(test_ReadFile(victim), "root\r\n");
}

// Only the writer of a value may rewrite its file in place: a member of the group cannot put
// another name into a value root wrote and so be trusted as root. A value file that the group may
// write (a store from before) has no known writer and names no trace file.
TEST(DbgFile, AValueTheGroupMayRewriteInPlaceNamesNoFile) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv for the other account";
  std::string root = dbg_Root();
  ASSERT_EQ(chmod(root.c_str(), 0711), 0);
  std::string victim = root + "/victim";
  test_WriteFile(victim, "keep me");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string product = sys_ProductName();
  for (char& c : product) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string file = std::string(os_RegistryDir()) +
                           "/HKEY_LOCAL_MACHINE/k-software/k-brontel/k-" + product + "/v-dovu1_debugfile";
  // The words the member would put in: root's own value naming the victim.
  dbg_Set(kDevice, "_DebugFile", victim.c_str());
  const std::string words = root + "/words";
  test_WriteFile(words, test_ReadFile(file));
  ASSERT_EQ(chmod(words.c_str(), 0644), 0);
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "FILE");
  const std::string trace = root + "/trace.log";
  dbg_Set(kDevice, "_DebugFile", trace.c_str());
  auto rewrite_as_member = [&] {
    return test_Run("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=" + std::to_string(os_SharedSecurity()->gid),
                     "--clear-groups", "/bin/sh", "-c", "cat \"$0\" >\"$1\"", words, file});
  };

  EXPECT_NE(rewrite_as_member(), 0);
  DebugOutput out;
  dbg_Init(&out, kDevice);
  EXPECT_GE(out.file, 0);
  dbg_Release(&out);
  EXPECT_EQ(test_ReadFile(victim), "keep me");

  ASSERT_EQ(chmod(file.c_str(), 0660), 0);
  ASSERT_EQ(rewrite_as_member(), 0);
  dbg_Init(&out, kDevice);
  EXPECT_EQ(out.file, -1);
  dbg_Release(&out);
  EXPECT_EQ(test_ReadFile(victim), "keep me");
}

TEST(DbgFile, BadNamesAreRefusedAndSaySo) {
  std::string root = dbg_Root();
  std::string victim = root + "/victim";
  test_WriteFile(victim, "keep me");
  std::string real_dir = root + "/realdir";
  ASSERT_EQ(mkdir(real_dir.c_str(), 0770), 0);
  test_WriteFile(real_dir + "/victim", "keep me too");
  ASSERT_EQ(symlink(victim.c_str(), (root + "/link.log").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/dangling.log").c_str()), 0);
  ASSERT_EQ(symlink(real_dir.c_str(), (root + "/linkdir").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0660), 0);

  struct Case {
    std::string name;
    const char* why;
  };
  const Case cases[] = {
      {root + "/link.log", "a symbolic link on its way"},
      {root + "/dangling.log", "a symbolic link on its way"},
      {root + "/linkdir/victim", "a symbolic link on its way"},
      {root + "/linkdir/new.log", "a symbolic link on its way"},
      {root + "/fifo", "not a regular file"},
      {real_dir, "not a regular file"},
      {real_dir + "/", "no file name"},
      {root + "/realdir/../victim", "\"..\" in the name"},
      {"..", "\"..\" in the name"},
      {"C:\\temp\\dovu.log", "a backslash in the name"},
      {root + "/bad\x01name", "a control character in the name"},
      {"", "no file name"},
  };
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugType", "FILE");
  DbgSyslog syslog;
  for (const Case& c : cases) {
    dbg_Set(kDevice, "_DebugFile", c.name.c_str());
    DebugOutput out;
    dbg_Init(&out, kDevice);
    // File output stays selected without a file; the reason goes to the debugger output.
    EXPECT_EQ(out.outputs, DBG_OUT_DEBUGGER | DBG_OUT_FILE) << c.name;
    EXPECT_EQ(out.file, -1) << c.name;
    EXPECT_EQ(syslog.NextMessage(), std::string("DOVU1 : Debug file refused: ") + c.why) << c.name;
    dbg_Write(&out, "must not land\r\n");
    syslog.Next();
    dbg_Release(&out);
  }
  EXPECT_EQ(test_ReadFile(victim), "keep me");
  EXPECT_EQ(test_ReadFile(real_dir + "/victim"), "keep me too");
  EXPECT_FALSE(dbg_Exists(real_dir + "/new.log"));

  // A folder that is missing is no refusal: the file just cannot be made (nothing said).
  dbg_Set(kDevice, "_DebugFile", (root + "/missing/x.log").c_str());
  DebugOutput out;
  dbg_Init(&out, kDevice);
  EXPECT_EQ(out.file, -1);
  EXPECT_EQ(syslog.Next(100), "");
  dbg_Release(&out);
}

// --- Counters -----------------------------------------------------------------------------------

struct DbgChannelCall {
  std::string table;
  int first, last;
  float value;
};
std::vector<DbgChannelCall> g_reads, g_writes;
float g_channel_value = 0.0f;

int dbg_FakeGet(const char* table, uint16_t first, uint16_t last, uint32_t* values) {
  g_reads.push_back({table, first, last, 0.0f});
  memcpy(values, &g_channel_value, sizeof g_channel_value);
  return 0;
}

int dbg_FakeUpdate(const char* table, int first, int last, const float* values) {
  g_writes.push_back({table, first, last, values[0]});
  return 0;
}

TEST(DbgCounters, AddToTheReferencedChannelThroughTheChannelAccess) {
  dbg_Set(kDevice, "_Debug", "ON");
  dbg_Set(kDevice, "_DebugRxCount", "ai12");
  dbg_Set(kDevice, "_DebugTxGoodPacketCount", "Ao7");
  dbg_Set(kDevice, "_DebugRxTimeoutCount", "AI0");  // invalid: no counter
  dbg_Open(kDevice);

  dbg_CountRxBytes(5);  // no channel access linked yet: nothing
  EXPECT_TRUE(g_reads.empty());
  dbg_SetChannelAccess(dbg_FakeGet, dbg_FakeUpdate);

  struct Case {
    float before;
    uint32_t n;
    float after;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {7.0f, 5, 12.0f},  {7.9f, 1, 8.0f},   {-3.0f, 2, 2.0f},
      {nan, 4, 4.0f},    {1e20f, 0, 4294967296.0f},
  };
  for (const Case& c : cases) {
    g_reads.clear();
    g_writes.clear();
    g_channel_value = c.before;
    dbg_CountRxBytes(c.n);
    ASSERT_EQ(g_reads.size(), 1u);
    EXPECT_EQ(g_reads[0].table, "AI");
    EXPECT_EQ(g_reads[0].first, 12);
    EXPECT_EQ(g_reads[0].last, 12);
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].table, "AI");
    EXPECT_EQ(g_writes[0].first, 12);
    EXPECT_EQ(g_writes[0].value, c.after) << c.before;
  }

  g_writes.clear();
  g_channel_value = 1.0f;
  dbg_CountTxGoodPacket(1);
  dbg_CountRxTimeout(1);   // invalid reference
  dbg_CountTxBytes(1);     // no reference
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].table, "AO");
  EXPECT_EQ(g_writes[0].first, 7);
  EXPECT_EQ(g_writes[0].value, 2.0f);

  // Switched off, the references are gone.
  dbg_Close();
  dbg_Set(kDevice, "_Debug", "OFF");
  DebugOutput out;
  dbg_Init(&out, kDevice);
  g_writes.clear();
  dbg_AddRxCount(&out, 1);
  dbg_AddRxCounter(&out, 99, 1);
  EXPECT_TRUE(g_writes.empty());
  dbg_Release(&out);
  dbg_SetChannelAccess(nullptr, nullptr);
}

}  // namespace
