/*
 * Starts real programs and loads a real shared library, then compares the outcome with Windows
 * error numbers. A start or load that fails must leave the same number in errno and in
 * os_GetLastError. Files made for the failure cases live under test_Root().
 */
#include "platform/dynlib.h"
#include "platform/process.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    uint32_t code = 999;
    ASSERT_EQ(os_ProcessRun(path.c_str(), c.argv.data(), &code), 0) << path;
    // The failure label is the last real argument, since the array ends in a null pointer: "exit
    // 7" for the third case.
    EXPECT_EQ(code, c.code) << c.argv[c.argv.size() - 2];
  }
}

TEST(Process, RefusesWhatCannotBeStarted) {
  std::string plain = test_Root() + "/not-a-program";
  test_WriteFile(plain, "just text\n");
  chmod(plain.c_str(), 0644);
  std::string garbage = test_Root() + "/garbage";
  // This file has the execute bit and the ELF magic, so only its content can stop it and 193 is
  // due; the plain text file fails for its mode, with 5.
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
    // Cleared so that a number left by the previous case cannot pass for this one.
    errno = 0;
    EXPECT_EQ(os_ProcessRun(c.path.c_str(), argv, &code), -1) << c.path;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.path;
    EXPECT_EQ(os_GetLastError(), c.err) << c.path;
  }
}

TEST(Process, ChildInheritsNoDescriptorsBeyondStandardOnes) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so 57 would reach the shell, which then exits with
  // 3, unless os_ProcessRun keeps it back.
  ASSERT_EQ(dup2(fd, 57), 57);
  const char* argv[] = {"sh", "-c", "[ -e /proc/self/fd/57 ] && exit 3; exit 0", nullptr};
  uint32_t code = 99;
  ASSERT_EQ(os_ProcessRun("/bin/sh", argv, &code), 0);
  EXPECT_EQ(code, 0u);
  close(57);
  close(fd);
}

TEST(DynLib, LoadsResolvesAndFreesWithWindowsErrors) {
  std::string stub = test_BinPath("reg_dlstub.so");
  void* m = os_LoadLibrary(stub.c_str());
  ASSERT_NE(m, nullptr);
  auto fn = reinterpret_cast<int (*)()>(os_GetProcAddress(m, "reg_stub_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(os_GetProcAddress(m, "no_such_export"), nullptr);
  EXPECT_EQ(errno, 127);
  EXPECT_EQ(os_FreeLibrary(m), 1);
  EXPECT_EQ(os_LoadLibrary((test_Root() + "/missing.so").c_str()), nullptr);
  EXPECT_EQ(errno, 126);
  EXPECT_EQ(os_GetLastError(), 126u);
  EXPECT_EQ(os_FreeLibrary(nullptr), 0);
  EXPECT_EQ(errno, 6);
}
