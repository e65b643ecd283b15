#include "framework/cmd/cmd.h"

#include "support/child.h"
#include "platform/event.h"
#include "platform/mailslot.h"
#include "platform/objname.h"
#include "support/testenv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// What the handlers saw, in order, and on which thread.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<CommandCode> g_codes;
std::vector<std::thread::id> g_threads;

void cmd_Record(CommandCode code) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_codes.push_back(code);
  g_threads.push_back(std::this_thread::get_id());
  g_cv.notify_all();
}

void cmd_RecordHandler(CommandCode code) { cmd_Record(code); }
void cmd_OtherHandler(CommandCode code) { cmd_Record(code | 0x40000000u); }

std::vector<CommandCode> cmd_Codes() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_codes;
}

// Waits (bounded, so that a lost code fails rather than hangs) until n codes were handled.
bool cmd_WaitCodes(size_t n) {
  std::unique_lock<std::mutex> lk(g_mu);
  return g_cv.wait_for(lk, std::chrono::seconds(20), [n] { return g_codes.size() >= n; });
}

std::string cmd_OwnSocket() {
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(static_cast<uint32_t>(getpid()), name);
  std::string file;
  os_MailslotFile(mslot_Path(name), false, &file);
  return file;
}

bool cmd_Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int cmd_Tasks() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// A joined thread leaves /proc/self/task a moment after the join returned (the kernel clears the
// thread id first and releases the task after): the count is read until it shows `want`, for a
// generous bound, and then returned.
int cmd_TasksBecome(int want) {
  int n = cmd_Tasks();
  for (int i = 0; i < 1000 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = cmd_Tasks();
  }
  return n;
}

int cmd_HelperSend(const std::vector<std::string>& args) {
  return test_Run(test_BinPath("cmd_helper"), args);
}

std::string cmd_Pid() { return std::to_string(getpid()); }

}  // namespace

namespace {
struct NameCase { uint32_t pid; const char* name; const char* path; const char* file; };

// The platform id is read once per process, so each form is checked in a test of its own.
void CheckNames(const char* platform, const std::vector<NameCase>& cases) {
  setenv("KESTRAVA_TEST_PLATFORM_ID", platform, 1);
  for (const NameCase& c : cases) {
    char name[CMD_NAME_SIZE];
    cmd_MailslotName(c.pid, name);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(mslot_Path(name), c.path);
    std::string file;
    ASSERT_EQ(os_MailslotFile(mslot_Path(name), false, &file), 0);
    EXPECT_EQ(file, os_RunDir() + c.file);
  }
}
}  // namespace

TEST(CmdNames, NtForm) {
  CheckNames("2", {
      {1234, "kt_1234.slt", "\\\\.\\mailslot\\kt_1234.slt", "/mailslot/kt_1234.slt"},
      {4294967295u, "kt_4294967295.slt", "\\\\.\\mailslot\\kt_4294967295.slt",
       "/mailslot/kt_4294967295.slt"},
  });
}

TEST(CmdNames, Win9xForm) {
  CheckNames("1", {
      {1234, "process\\4D2", "\\\\.\\mailslot\\process\\4D2", "/mailslot/process/4D2"},
      {4294967295u, "process\\FFFFFFFF", "\\\\.\\mailslot\\process\\FFFFFFFF",
       "/mailslot/process/FFFFFFFF"},
      {10, "process\\A", "\\\\.\\mailslot\\process\\A", "/mailslot/process/A"},
  });
}

TEST(CmdChannel, InstallAndReinstall) {
  const int tasks = cmd_Tasks();
  errno = 5;
  EXPECT_EQ(cmd_InstallHandler(cmd_RecordHandler), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(cmd_TasksBecome(tasks + 1), tasks + 1);  // the reader thread
  struct stat st;
  ASSERT_EQ(lstat(cmd_OwnSocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // A second install replaces the handler and leaves the gate open, whatever it was.
  ASSERT_EQ(cmd_Block(1), 0);
  errno = 5;
  EXPECT_EQ(cmd_InstallHandler(cmd_OtherHandler), cmd_RecordHandler);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "300"}), 0);
  ASSERT_TRUE(cmd_WaitCodes(1));
  EXPECT_EQ(cmd_Codes(), std::vector<CommandCode>{300 | 0x40000000u});
  EXPECT_EQ(cmd_TasksBecome(tasks + 1), tasks + 1);
  cmd_RemoveHandler();
}

TEST(CmdChannel, CodesFromAnotherProcessArriveInOrder) {
  cmd_InstallHandler(cmd_RecordHandler);
  const std::vector<CommandCode> want = {300, 31, 302, 303, 304, 305, 200007, 0x80030D3Fu,
                                         0xFFFFFF9Cu, 1};
  std::vector<std::string> args = {"send", cmd_Pid()};
  for (CommandCode c : want) args.push_back(std::to_string(c));
  ASSERT_EQ(cmd_HelperSend(args), 0);
  ASSERT_TRUE(cmd_WaitCodes(want.size()));
  EXPECT_EQ(cmd_Codes(), want);
  for (std::thread::id t : g_threads) EXPECT_NE(t, std::this_thread::get_id());
  EXPECT_EQ(cmd_GetLastCode(), 1u);
  cmd_ClearLastCode();
  EXPECT_EQ(cmd_GetLastCode(), 0u);
  cmd_RemoveHandler();
}

TEST(CmdChannel, GateHoldsCodesUntilItOpens) {
  cmd_InstallHandler(cmd_RecordHandler);
  // A burst far beyond the kernel's few queued datagrams while the gate is closed: every send
  // is taken (the helper exits 0), nothing runs, and after the gate opens all arrive in order.
  ASSERT_EQ(cmd_Block(1), 0);
  ASSERT_EQ(cmd_HelperSend({"burst", cmd_Pid(), "1000", "1000"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(cmd_Codes().empty());
  // cmd_Sleep(0) opens the gate and returns once a command was handled (the done event).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cmd_Codes().size() < 1000 && std::chrono::steady_clock::now() < deadline) cmd_Wait(1000);
  std::vector<CommandCode> got = cmd_Codes();
  ASSERT_EQ(got.size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(got[i], 1000 + i) << i;

  // Closed again, then opened by cmd_Block(0) alone.
  ASSERT_EQ(cmd_Block(1), 0);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "7", "8", "9"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cmd_Codes().size(), 1000u);
  ASSERT_EQ(cmd_Block(0), 0);
  ASSERT_TRUE(cmd_WaitCodes(1003));
  got = cmd_Codes();
  EXPECT_EQ(std::vector<CommandCode>(got.begin() + 1000, got.end()),
            (std::vector<CommandCode>{7, 8, 9}));
  cmd_RemoveHandler();
}

TEST(CmdChannel, MalformedDatagramsAreDroppedWhole) {
  cmd_InstallHandler(cmd_RecordHandler);
  // Raw datagrams from an independent sender: 3 bytes, 8 bytes, empty, the wake-up 0, then a
  // proper 300 (little-endian).
  const std::string py =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
      "for h in sys.argv[2:]: s.sendto(bytes.fromhex(h), sys.argv[1])\n";
  ASSERT_EQ(test_Run("/usr/bin/python3",
                     {"-c", py, cmd_OwnSocket(), "2c0100", "2c0100002c010000", "", "00000000",
                      "2c010000"}),
            0);
  ASSERT_TRUE(cmd_WaitCodes(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cmd_Codes(), std::vector<CommandCode>{300});
  EXPECT_EQ(cmd_GetLastCode(), 300u);
  cmd_RemoveHandler();
}

TEST(CmdSend, MissingOrDeadReaderGivesFileNotFound) {
  // A process that has ended, and one that never had a channel.
  test_Child gone = test_SpawnChild("/bin/true", {});
  ASSERT_GT(gone.pid, 0);
  test_WaitChild(gone);
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(gone.pid), 300), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(mslot_OpenWrite("nosuch"), -1);
  EXPECT_EQ(errno, 2);
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(gone.pid), 300), -1);
  EXPECT_EQ(errno, 2);
  unsetenv("KESTRAVA_TEST_PLATFORM_ID");

  // A reader killed outright leaves its socket file: sending to it still fails at once.
  test_Child c = test_SpawnChild(test_BinPath("cmd_helper"), {"hold"});
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(test_ReadLine(c), "ready");
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(c.pid), 300), 0);
  kill(c.pid, SIGKILL);
  test_WaitChild(c);
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(static_cast<uint32_t>(c.pid), name);
  std::string file;
  ASSERT_EQ(os_MailslotFile(mslot_Path(name), false, &file), 0);
  EXPECT_TRUE(cmd_Exists(file));
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(c.pid), 300), -1);
  EXPECT_EQ(errno, 2);
}

TEST(CmdSend, StalledReaderDoesNotHoldTheSender) {
  test_Child c = test_SpawnChild(test_BinPath("cmd_helper"), {"serve"});
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(test_ReadLine(c), "ready");
  const uint32_t pid = static_cast<uint32_t>(c.pid);
  kill(c.pid, SIGSTOP);  // its reader cannot drain any more
  int st = 0;
  ASSERT_EQ(waitpid(c.pid, &st, WUNTRACED), c.pid);
  ASSERT_TRUE(WIFSTOPPED(st));
  std::vector<CommandCode> taken;
  int err = 0;
  for (CommandCode code = 1000; code < 1100; ++code) {
    if (cmd_Send(pid, code) != 0) {
      err = errno;
      break;
    }
    taken.push_back(code);
  }
  EXPECT_EQ(err, 1460);  // the send gave up after its bound instead of blocking
  EXPECT_FALSE(taken.empty());
  kill(c.pid, SIGCONT);
  int rc = -1;
  for (int i = 0; i < 50 && rc != 0; ++i) rc = cmd_Send(pid, CMD_STOP);
  ASSERT_EQ(rc, 0);
  // The codes that were taken arrive, in order; the refused one does not.
  std::string want;
  for (CommandCode code : taken) want += std::to_string(code) + " ";
  want += "31";
  EXPECT_EQ(test_ReadLine(c), want);
  EXPECT_EQ(test_WaitChild(c), 0);
}

TEST(CmdSend, OwnProcessRunsTheHandlerOnTheSendingThread) {
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(getpid()), 5), 0);  // no channel: nothing happens
  EXPECT_TRUE(cmd_Codes().empty());

  cmd_InstallHandler(cmd_RecordHandler);
  ASSERT_EQ(cmd_Send(static_cast<uint32_t>(getpid()), 7), 0);
  ASSERT_EQ(cmd_Codes(), std::vector<CommandCode>{7});  // before the send returned
  EXPECT_EQ(g_threads[0], std::this_thread::get_id());
  EXPECT_EQ(cmd_GetLastCode(), 7u);

  // The done event: a wait without limit ends when another thread's own-process send ran.
  std::atomic<bool> waiting_done{false};
  std::thread t([&] {
    while (!waiting_done) {
      cmd_Send(static_cast<uint32_t>(getpid()), 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  cmd_Wait(0);
  waiting_done = true;
  t.join();
  EXPECT_EQ(cmd_Codes().at(1), 8u);
  cmd_RemoveHandler();
}

namespace {
void cmd_NestingHandler(CommandCode code) {
  cmd_Record(code);
  if (code == 1) {
    cmd_Send(static_cast<uint32_t>(getpid()), 2);  // runs nested, under the same lock
    cmd_Record(100);
  }
}
}  // namespace

TEST(CmdSend, NestedOwnProcessSendsRunAtOnce) {
  cmd_InstallHandler(cmd_NestingHandler);
  ASSERT_EQ(cmd_Send(static_cast<uint32_t>(getpid()), 1), 0);
  EXPECT_EQ(cmd_Codes(), (std::vector<CommandCode>{1, 2, 100}));
  // The same from the reader thread, for a code from another process.
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "1"}), 0);
  ASSERT_TRUE(cmd_WaitCodes(6));
  EXPECT_EQ(cmd_Codes(), (std::vector<CommandCode>{1, 2, 100, 1, 2, 100}));
  cmd_RemoveHandler();
}

TEST(CmdSend, OwnProcessSendsRespectTheGate) {
  cmd_InstallHandler(cmd_RecordHandler);
  // Another thread's send waits for the gate that this thread closed.
  ASSERT_EQ(cmd_Block(1), 0);
  std::atomic<bool> returned{false};
  std::thread::id sender;
  std::thread t([&] {
    sender = std::this_thread::get_id();
    cmd_Send(static_cast<uint32_t>(getpid()), 9);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(cmd_Codes().empty());
  ASSERT_EQ(cmd_Block(0), 0);
  t.join();
  ASSERT_EQ(cmd_Codes(), std::vector<CommandCode>{9});
  EXPECT_EQ(g_threads[0], sender);

  // The thread that closed the gate cannot wait for itself: its code waits behind the gate
  // and is handled by the reader once the gate opens.
  ASSERT_EQ(cmd_Block(1), 0);
  ASSERT_EQ(cmd_Send(static_cast<uint32_t>(getpid()), 10), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cmd_Codes().size(), 1u);
  ASSERT_EQ(cmd_Block(0), 0);
  ASSERT_TRUE(cmd_WaitCodes(2));
  EXPECT_EQ(cmd_Codes(), (std::vector<CommandCode>{9, 10}));
  EXPECT_NE(g_threads[1], std::this_thread::get_id());
  cmd_RemoveHandler();
}

TEST(CmdRemove, EndsTheChannelCompletely) {
  const int tasks = cmd_Tasks();
  cmd_RemoveHandler();  // not installed: nothing
  cmd_InstallHandler(cmd_RecordHandler);
  const std::string sock = cmd_OwnSocket();
  ASSERT_TRUE(cmd_Exists(sock));
  cmd_RemoveHandler();
  EXPECT_EQ(cmd_TasksBecome(tasks), tasks);  // the reader thread has ended
  EXPECT_FALSE(cmd_Exists(sock));
  EXPECT_EQ(cmd_Block(1), -1);
  EXPECT_EQ(cmd_Block(0), -1);
  cmd_RemoveHandler();  // twice: nothing
  EXPECT_EQ(cmd_HelperSend({"send", cmd_Pid(), "300"}), 2);
  EXPECT_TRUE(cmd_Codes().empty());  // the wake-up 0 never reached the handler

  // A later install starts afresh.
  errno = 5;
  EXPECT_EQ(cmd_InstallHandler(cmd_RecordHandler), nullptr);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "302"}), 0);
  ASSERT_TRUE(cmd_WaitCodes(1));
  EXPECT_EQ(cmd_Codes(), std::vector<CommandCode>{302});
  cmd_RemoveHandler();
  EXPECT_EQ(cmd_TasksBecome(tasks), tasks);
}

namespace {
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
bool g_entered = false, g_release = false;

void cmd_HoldingHandler(CommandCode code) {
  std::unique_lock<std::mutex> lk(g_hold_mu);
  g_entered = true;
  g_hold_cv.notify_all();
  g_hold_cv.wait(lk, [] { return g_release; });
  lk.unlock();
  cmd_Record(code);
}
}  // namespace

TEST(CmdRemove, WaitsForTheCodeInFlight) {
  const int tasks = cmd_Tasks();
  cmd_InstallHandler(cmd_HoldingHandler);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "1", "2", "3"}), 0);
  {
    std::unique_lock<std::mutex> lk(g_hold_mu);
    ASSERT_TRUE(g_hold_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_entered; }));
  }
  std::atomic<bool> removed{false};
  std::thread r([&] {
    cmd_RemoveHandler();
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed);  // still waiting for the handler that runs
  {
    std::lock_guard<std::mutex> lk(g_hold_mu);
    g_release = true;
    g_hold_cv.notify_all();
  }
  r.join();
  EXPECT_EQ(cmd_Codes(), std::vector<CommandCode>{1});  // nothing dispatched after removal began
  EXPECT_EQ(cmd_TasksBecome(tasks), tasks);
  EXPECT_FALSE(cmd_Exists(cmd_OwnSocket()));
}

namespace {
void cmd_RemovingHandler(CommandCode code) {
  if (code == CMD_STOP) cmd_RemoveHandler();
  cmd_Record(code);
}
}  // namespace

TEST(CmdRemove, FromInsideAHandler) {
  const int tasks = cmd_Tasks();
  // On the reader thread, for a code from another process, while this thread waits on the
  // done event of the channel that goes away.
  cmd_InstallHandler(cmd_RemovingHandler);
  ASSERT_EQ(cmd_Block(1), 0);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "31"}), 0);
  EXPECT_EQ(cmd_Wait(0), 0);
  ASSERT_TRUE(cmd_WaitCodes(1));
  EXPECT_FALSE(cmd_Exists(cmd_OwnSocket()));
  EXPECT_EQ(cmd_Block(0), -1);
  // On the sending thread, for an own-process code; then once more from the reader thread of
  // a new channel while the old reader may still be on its way out.
  EXPECT_EQ(cmd_InstallHandler(cmd_RemovingHandler), nullptr);
  ASSERT_EQ(cmd_Send(static_cast<uint32_t>(getpid()), CMD_STOP), 0);
  EXPECT_EQ(cmd_Block(0), -1);
  EXPECT_EQ(cmd_InstallHandler(cmd_RemovingHandler), nullptr);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "300", "31"}), 0);
  ASSERT_TRUE(cmd_WaitCodes(4));
  EXPECT_EQ(cmd_Codes(), (std::vector<CommandCode>{31, 31, 300, 31}));
  // Detached readers end on their own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cmd_Tasks() != tasks && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cmd_TasksBecome(tasks), tasks);
}

TEST(CmdWait, WithoutAChannel) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cmd_Sleep(5), 0);  // 50 ms
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_EQ(cmd_Wait(0), 0);  // nothing could end it: returns instead of never
  cmd_EnableMessagePump();   // no window messages here: waits behave the same
  int ev = os_EventCreate(true);
  ASSERT_EQ(cmd_AddWaitHandle(ev), 0);
  EXPECT_EQ(cmd_Wait(0), 0);  // ended by the signalled handle
  EXPECT_EQ(cmd_RemoveWaitHandle(ev), 0);
  EXPECT_EQ(cmd_RemoveWaitHandle(ev), -1);
  os_EventClose(ev);
}

TEST(CmdWait, WaitSetHoldsTenHandles) {
  int quiet = os_EventCreate(false);
  int loud = os_EventCreate(true);
  // A handle added before the install stays in the set behind the done event.
  ASSERT_EQ(cmd_AddWaitHandle(loud), 0);
  cmd_InstallHandler(cmd_RecordHandler);
  EXPECT_EQ(cmd_Wait(0), 0);  // ended by loud
  for (int i = 0; i < 7; ++i) ASSERT_EQ(cmd_AddWaitHandle(quiet), 0) << i;
  ASSERT_EQ(cmd_AddWaitHandle(quiet), 0);  // done + loud + 8 = 10
  EXPECT_EQ(cmd_AddWaitHandle(quiet), -1);
  // Removing the first quiet moves the later ones down: loud stays, there is room for one.
  EXPECT_EQ(cmd_RemoveWaitHandle(quiet), 0);
  EXPECT_EQ(cmd_AddWaitHandle(quiet), 0);
  EXPECT_EQ(cmd_AddWaitHandle(quiet), -1);
  EXPECT_EQ(cmd_Wait(0), 0);
  EXPECT_EQ(cmd_RemoveWaitHandle(loud), 0);
  // Now only the quiet handles and the done event: a handled command ends a wait without limit
  // (held at the gate until the wait opens it, so that the wait cannot miss it).
  ASSERT_EQ(cmd_Block(1), 0);
  ASSERT_EQ(cmd_HelperSend({"send", cmd_Pid(), "300"}), 0);
  cmd_Wait(0);
  EXPECT_TRUE(cmd_WaitCodes(1));
  cmd_RemoveHandler();
  os_EventClose(quiet);
  os_EventClose(loud);
}

TEST(CmdInstall, FullWaitSetRefusesWithoutSideEffects) {
  int ev = os_EventCreate(false);
  for (int i = 0; i < CMD_WAIT_HANDLES; ++i) ASSERT_EQ(cmd_AddWaitHandle(ev), 0);
  const int tasks = cmd_Tasks();
  EXPECT_EQ(cmd_InstallHandler(cmd_RecordHandler), nullptr);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(cmd_Block(1), -1);
  EXPECT_EQ(cmd_TasksBecome(tasks), tasks);
  EXPECT_FALSE(cmd_Exists(cmd_OwnSocket()));
  EXPECT_EQ(cmd_RemoveWaitHandle(ev), 0);  // the set is as it was
  os_EventClose(ev);
}

TEST(CmdInstall, UnusableRunFolderLeavesNothing) {
  // The run folder lies below a plain file (set before anything resolves it).
  const std::string blocker = test_Root() + "/blocker";
  test_WriteFile(blocker, "x");
  setenv("KESTRAVA_RUN_DIR", (blocker + "/run").c_str(), 1);
  const int tasks = cmd_Tasks();
  errno = 0;
  EXPECT_EQ(cmd_InstallHandler(cmd_RecordHandler), nullptr);
  EXPECT_EQ(errno, 3);
  EXPECT_EQ(cmd_Block(1), -1);
  EXPECT_EQ(cmd_TasksBecome(tasks), tasks);
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(getpid()), 300), 0);  // own pid, no channel
  EXPECT_TRUE(cmd_Codes().empty());
}

TEST(CmdInstall, UnresolvedGroupFails) {
  setenv("KESTRAVA_GROUP", "no-such-group-kt", 1);
  errno = 0;
  EXPECT_EQ(cmd_InstallHandler(cmd_RecordHandler), nullptr);
  EXPECT_EQ(errno, 1332);
  EXPECT_EQ(cmd_Block(0), -1);
}

TEST(CmdSend, OnlyTheSuiteGroupMayPost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  cmd_InstallHandler(cmd_RecordHandler);
  // Let other users reach the run folder, so that only the channel's own rights decide.
  chmod(test_Root().c_str(), 0711);
  chmod(os_RunDir().c_str(), 0711);
  const std::string helper = test_BinPath("cmd_helper");
  const std::string other = "--regid=" + std::to_string(getegid() == 65534 ? 65533 : 65534);
  const std::string group = "--regid=" + std::to_string(getegid());
  EXPECT_EQ(test_Run("/usr/bin/setpriv", {"--reuid=65534", other, "--clear-groups", helper,
                                          "send", cmd_Pid(), "300"}),
            5);  // access denied
  EXPECT_EQ(test_Run("/usr/bin/setpriv", {"--reuid=65534", group, "--clear-groups", helper,
                                          "send", cmd_Pid(), "301"}),
            0);  // a peer in the group
  ASSERT_TRUE(cmd_WaitCodes(1));
  EXPECT_EQ(cmd_Codes(), std::vector<CommandCode>{301});
  cmd_RemoveHandler();
}

// A sender keeps its way to a receiver between codes; a receiver that is gone still gives "file
// not found", and a new reader of the same name gets the next code.
TEST(CmdSend, ReachesAReplacedReceiverAndReportsAGoneOne) {
  const uint32_t pid = 0x7FFFFF00u;  // no process of ours: codes go through the mailslot
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(pid, name);
  auto read_code = [](OsMailslot* s) -> int64_t {
    uint8_t b[4];
    uint32_t got = 0;
    if (os_MailslotRead(s, b, sizeof b, &got, 5000) != 0 || got != 4) return -1;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<int64_t>(b[3]) << 24;
  };
  for (int round = 0; round < 3; ++round) {
    OsMailslot* s = os_MailslotCreate(mslot_Path(name), 4);
    ASSERT_NE(s, nullptr);
    for (CommandCode c : {300u, 302u}) {
      ASSERT_EQ(cmd_Send(pid, c + round), 0) << round;
      EXPECT_EQ(read_code(s), c + round);
    }
    os_MailslotClose(s);
    errno = 0;
    EXPECT_EQ(cmd_Send(pid, 300), -1);
    EXPECT_EQ(errno, 2);
  }
}
