/*
 * Runs small programs through the platform's process calls and loads a stub library, checking exit
 * codes, Windows-style error numbers and what a child inherits. Most process tests call
 * os_ProcessRun straight from the test. The stream test puts plat_helper in between, so that the
 * caller of the platform has pipes as its own standard streams and their contents can be examined
 * afterwards. Scripts and broken programs are written under test_Root() first and given their mode
 * before they are run.
 */
#include "platform/dynlib.h"
#include "platform/process.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

TEST(Process, RunsAnAbsolutePathAndReportsItsExitStatus) {
  struct Case { std::vector<const char*> argv; uint32_t code; };
  const Case cases[] = {
      {{"true", nullptr}, 0},
      {{"false", nullptr}, 1},
      {{"sh", "-c", "exit 7", nullptr}, 7},
      {{"sh", "-c", "kill -9 $$", nullptr}, 128 + 9},
  };
  for (const Case& c : cases) {
    std::string path = std::string(c.argv[0]) == "sh" ? "/bin/sh" : std::string("/bin/") + c.argv[0];
    // No exit status can be 999, so a code that was never stored fails the comparison. The shell
    // that kills itself must give 128 + 9 = 137.
    uint32_t code = 999;
    ASSERT_EQ(os_ProcessRun(path.c_str(), c.argv.data(), &code), 0) << path;
    EXPECT_EQ(code, c.code) << c.argv[c.argv.size() - 2];
  }
}

TEST(Process, RefusesWhatCannotBeStarted) {
  std::string plain = test_Root() + "/not-a-program";
  test_WriteFile(plain, "just text\n");
  chmod(plain.c_str(), 0644);
  std::string garbage = test_Root() + "/garbage";
  // The literal is split after \x7f because E is a hex digit and would be taken into the escape.
  // The file is made executable below, so only its content can be the reason for 193.
  test_WriteFile(garbage, std::string("\x7f" "ELF\x01\x02garbage", 12));
  chmod(garbage.c_str(), 0755);
  struct Case { std::string path; uint32_t err; };
  const Case cases[] = {
      {"true", 161},                          // no search of PATH or the current folder
      {"./true", 161},
      {test_Root() + "/missing", 2},
      {plain, 5},
      {garbage, 193},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"x", nullptr};
    uint32_t code;
    // Cleared for each case, so that an error left by the previous one cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(os_ProcessRun(c.path.c_str(), argv, &code), -1) << c.path;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.path;
    EXPECT_EQ(os_GetLastError(), c.err) << c.path;
  }
}

TEST(Process, ChildInheritsNoDescriptorsBeyondStandardOnes) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so 57 would survive a plain exec. The shell looks
  // in its own /proc/self/fd and exits with 3 if it is there.
  ASSERT_EQ(dup2(fd, 57), 57);
  const char* argv[] = {"sh", "-c", "[ -e /proc/self/fd/57 ] && exit 3; exit 0", nullptr};
  uint32_t code = 99;
  ASSERT_EQ(os_ProcessRun("/bin/sh", argv, &code), 0);
  EXPECT_EQ(code, 0u);
  close(57);
  close(fd);
}

// The child's standard streams are the null device: a filter manager can neither take the
// caller's input nor write into its output, and nothing it leaves running holds them open.
TEST(Process, ChildStandardStreamsAreTheNullDevice) {
  const std::string script = test_Root() + "/ewfmgr";
  test_WriteFile(script,
                 "#!/bin/sh\n"
                 "if read -r line; then echo \"$line\" > \"$0.read\"; fi\n"
                 "printf 'out\\001\\002'\n"
                 "printf 'err\\377' >&2\n"
                 "sleep 30 &\n"
                 "echo $! > \"$0.pid\"\n");
  chmod(script.c_str(), 0755);
  int in[2], out[2], err[2];
  // With O_CLOEXEC the helper gets only the copies made by the dup2 actions below, and no stray
  // write end that would hide the end of output.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const char line[] = "from the caller\n";
  ASSERT_EQ(write(in[1], line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
  // The caller of the platform (a helper) has the three pipes as its standard streams.
  std::string helper = test_BinPath("plat_helper");
  const char* argv[] = {helper.c_str(), "run", script.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The test's own write ends must go before the reads, or the pipes could never reach their end.
  close(out[1]);
  close(err[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  // Nothing was written, and no writer is left: both pipes are at their end at once.
  for (int fd : {out[0], err[0]}) {
    // Non-blocking, read has three outcomes: 0 at the end, more than 0 when something was written,
    // and -1 when a writer such as the sleeper still holds the pipe.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    EXPECT_EQ(n, 0) << (n > 0 ? "the child wrote into the caller's stream"
                              : "a grandchild still holds the caller's stream");
  }
  // The input is still there for the caller.
  fcntl(in[0], F_SETFL, O_NONBLOCK);
  char buf[64];
  ssize_t n = read(in[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), line);
  EXPECT_NE(access((script + ".read").c_str(), F_OK), 0);

  std::string left = test_ReadFile(script + ".pid");
  // A missing or empty pid file gives 0, and kill(0) would hit the test's own process group.
  if (atoi(left.c_str()) > 0) kill(atoi(left.c_str()), SIGKILL);  // the sleeper the script left
  for (int fd : {in[0], in[1], out[0], err[0]}) close(fd);
}

TEST(DynLib, LoadsResolvesAndFreesWithWindowsErrors) {
  std::string stub = test_BinPath("reg_dlstub.so");
  void* m = os_LoadLibrary(stub.c_str());
  ASSERT_NE(m, nullptr);
  auto fn = reinterpret_cast<int (*)()>(os_GetProcAddress(m, "reg_stub_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(os_GetProcAddress(m, "no_such_export"), nullptr);
  // Missing symbol 127, missing library 126, null handle 6; os_FreeLibrary itself returns 1 for
  // success and 0 for failure.
  EXPECT_EQ(errno, 127);
  EXPECT_EQ(os_FreeLibrary(m), 1);
  EXPECT_EQ(os_LoadLibrary((test_Root() + "/missing.so").c_str()), nullptr);
  EXPECT_EQ(errno, 126);
  EXPECT_EQ(os_GetLastError(), 126u);
  EXPECT_EQ(os_FreeLibrary(nullptr), 0);
  EXPECT_EQ(errno, 6);
}
