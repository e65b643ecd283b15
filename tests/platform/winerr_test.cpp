/*
 * Checks that Linux errors, events and object names take on Windows behaviour. Error numbers are
 * translated first, then stored in both errno and the last error, which the tests read back
 * separately. Events are waited on as a set, and object names become paths below the run folder.
 */
#include "platform/event.h"
#include "platform/winerr.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(WinErr, MapsLinuxErrnoAtTheEdge) {
  struct Case { int linux_errno; uint32_t win; };
  const Case cases[] = {
      {0, 0}, {ENOENT, 2}, {EACCES, 5}, {EBADF, 6}, {ENOMEM, 8}, {EINVAL, 87},
      {ENOSPC, 112}, {EEXIST, 183}, {ENAMETOOLONG, 206}, {EFBIG, 223}, {ETIMEDOUT, 1460},
      // No Windows twin: the low twelve bits keep the Linux number.
      {EXDEV, 0x20000000u | EXDEV},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_WinError(c.linux_errno), c.win) << c.linux_errno;
    EXPECT_EQ(os_WinError(c.linux_errno) & 0xFFF, c.win & 0xFFF);
  }
}

TEST(WinErr, FailSetsErrnoAndLastError) {
  errno = 0;
  EXPECT_EQ(os_FailErrno(EEXIST), -1);
  EXPECT_EQ(errno, 183);
  EXPECT_EQ(os_GetLastError(), 183u);
  {
    // Leaving this scope puts back both values, so the 5 and 7 set inside are lost and 183 from
    // the failure above returns.
    OsErrorKeeper keep;
    errno = 5;
    os_SetLastError(7);
  }
  EXPECT_EQ(errno, 183);
  EXPECT_EQ(os_GetLastError(), 183u);
}

TEST(WinErr, ExitStatusNeverLooksLikeSuccess) {
  EXPECT_EQ(os_ExitStatus(0), 0);
  EXPECT_EQ(os_ExitStatus(2), 2);
  // The low byte of 256 is 0, which a parent process would read as success, so 255 is returned;
  // 1465 keeps its low byte, 185.
  EXPECT_EQ(os_ExitStatus(256), 255);
  EXPECT_EQ(os_ExitStatus(1465), 1465 & 0xFF);
}

TEST(Event, ManualResetAndWaitAny) {
  int a = os_EventCreate(false), b = os_EventCreate(false);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int set[] = {a, b};
  EXPECT_EQ(os_WaitAny(set, 2, 10), OS_WAIT_TIMEOUT);
  os_EventSet(b);
  // Sets do not add up: the single reset below clears both.
  os_EventSet(b);
  EXPECT_EQ(os_WaitAny(set, 2, OS_INFINITE), OS_WAIT_OBJECT_0 + 1);
  EXPECT_EQ(os_WaitAny(set, 2, 0), OS_WAIT_OBJECT_0 + 1);  // stays set for every waiter
  os_EventReset(b);
  EXPECT_FALSE(os_EventIsSet(b));
  EXPECT_EQ(os_WaitAny(set, 2, 0), OS_WAIT_TIMEOUT);
  os_EventClose(a);
  os_EventClose(b);
}

#include "platform/objname.h"

#include <cstdlib>

TEST(ObjectName, NamesBecomeFilesBelowTheRunFolder) {
  const std::string run = os_RunDir();
  struct Case { const char* name; const char* sub; const char* rel; };
  // A backslash separates folders, while slash, percent, tab and the dots of ".." become %XX, so a
  // name cannot climb out of the run folder.
  const Case cases[] = {
      {"Global\\kt_AI", nullptr, "/Global/kt_AI"},
      {"Global\\Global\\kt_AI.mut", nullptr, "/Global/Global/kt_AI.mut"},
      {"kt_1234.slt", "mailslot", "/mailslot/kt_1234.slt"},
      {"process\\4D2", "mailslot", "/mailslot/process/4D2"},
      {"a/b%c", nullptr, "/a%2Fb%25c"},
      {"..\\x", nullptr, "/%2E%2E/x"},
      {"tab\there", nullptr, "/tab%09here"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(os_ObjectPath(c.name, c.sub, false, &out), 0) << c.name;
    EXPECT_EQ(out, run + c.rel) << c.name;
  }
  std::string out;
  // Each of these has an empty part between or beside its backslashes, or is empty itself.
  for (const char* bad : {"", "\\x", "x\\", "a\\\\b"}) {
    EXPECT_EQ(os_ObjectPath(bad, nullptr, false, &out), -1) << bad;
    EXPECT_EQ(errno, 123) << bad;
  }
}
