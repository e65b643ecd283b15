/*
 * Compares the platform, version, computer, user and priority answers of the os_ calls with what
 * the system itself reports. Some calls run in this process, others in the plat_helper child,
 * whose printed lines report() turns into a map. A child lets the same query run under another
 * environment, account or UTS namespace without changing the test process. Checks that need root
 * come after those that don't, or skip the whole test.
 */
#include "platform/sysinfo.h"
#include "plat_child.h"
#include "support/testenv.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <sched.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace {
// "key value" lines of the helper.
std::map<std::string, std::string> report(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space, so a value may hold spaces itself; a line without one is dropped,
    // and a repeated key keeps its last value.
    size_t sp = line.find(' ');
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}
}  // namespace

TEST(SysInfo, PlatformIdIsNtUnlessTestsForceTheOldForms) {
  struct Case { const char* value; const char* id; };
  // "01" must give 2, so the variable has to be compared as text: parsed as a number it would
  // equal 1.
  const Case cases[] = {{nullptr, "2"}, {"1", "1"}, {"2", "2"}, {"0", "2"}, {"01", "2"}, {"", "2"}};
  for (const Case& c : cases) {
    if (c.value) setenv("KESTRAVA_TEST_PLATFORM_ID", c.value, 1);
    else unsetenv("KESTRAVA_TEST_PLATFORM_ID");
    // A key the helper did not print reads as an empty string from the map, so the comparison
    // fails instead of crashing.
    EXPECT_EQ(report(child_Output(test_BinPath("plat_helper"), {"sysinfo"}))["platform"], c.id)
        << (c.value ? c.value : "(unset)");
  }
  unsetenv("KESTRAVA_TEST_PLATFORM_ID");
}

TEST(SysInfo, NamesVersionAndProcessId) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // atoi stops at the first non-digit, so a release such as "6.8.0" gives 6.
  EXPECT_EQ(os_MajorVersion(), static_cast<uint32_t>(atoi(u.release)));
  EXPECT_GT(os_MajorVersion(), 0u);
  EXPECT_EQ(os_ProcessId(), static_cast<uint32_t>(getpid()));

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  char name[OS_COMPUTER_NAME_MAX + 1];
  // The filler makes the comparison below depend on the call writing its own terminator.
  memset(name, 'x', sizeof name);
  ASSERT_EQ(os_ComputerName(name), 0);
  std::string own(host);
  EXPECT_EQ(std::string(name), own.substr(0, own.find('.')).substr(0, 15));

  auto r = report(child_Output(test_BinPath("plat_helper"), {"sysinfo"}));
  EXPECT_EQ(r["computer"], std::string(name));
  EXPECT_NE(r["pid"], std::to_string(getpid()));
  char user[OS_USER_NAME_MAX + 1];
  ASSERT_EQ(os_UserName(user), 0);
  EXPECT_EQ(r["user"], std::string(user));
  if (geteuid() == 0) {
    EXPECT_STREQ(user, "root");
  }

  if (!child_CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv for the other account";
  // Search permission for others lets the nobody account pass through the test root without
  // listing it.
  chmod(test_Root().c_str(), 0711);
  auto n = report(child_Output("/usr/bin/setpriv",
                               child_AsNobody("65534", {test_BinPath("plat_helper"), "sysinfo"})));
  EXPECT_EQ(n["user"], "nobody");
}

TEST(SysInfo, RealtimePriorityWherePermittedAndNoFailureWithout) {
  int status = -1;
  auto r = report(child_Output(test_BinPath("plat_helper"), {"priority"}, &status));
  EXPECT_EQ(status, 0);
  // Whatever was granted, the report matches what the process really runs with.
  EXPECT_EQ(r["level"] == "2", r["policy"] == std::to_string(SCHED_FIFO)) << r["level"];
  if (!child_CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv for the unprivileged case";
  chmod(test_Root().c_str(), 0711);
  auto n = report(child_Output("/usr/bin/setpriv",
                               child_AsNobody("65534", {test_BinPath("plat_helper"), "priority"}),
                               &status));
  EXPECT_EQ(status, 0);
  // Being refused realtime priority is no error: the helper still exits with 0, stays on the
  // normal policy and names some level.
  EXPECT_EQ(n["policy"], std::to_string(SCHED_OTHER));
  EXPECT_NE(n["level"], "");
}

// A fully qualified host name gives its first label, cut to 15 characters (in a UTS namespace of
// its own, which needs root).
TEST(SysInfo, ComputerNameIsTheHostsOwnName) {
  // Root alone may not be enough to create a namespace, so a trial run of /bin/true decides.
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      test_Run("/usr/bin/unshare", {"--uts", "/bin/true"}) != 0)
    GTEST_SKIP() << "needs root and a UTS namespace of its own";
  struct Case { const char* host; const char* name; };
  const Case cases[] = {{"plant1.example.com", "plant1"},
                        {"averyveryverylonghostname.example", "averyveryverylo"},
                        {"short", "short"}};
  for (const Case& c : cases) {
    std::string script = std::string("hostname ") + c.host + " && exec " + test_BinPath("plat_helper") + " sysinfo";
    auto r = report(child_Output("/usr/bin/unshare", {"--uts", "/bin/sh", "-c", script}));
    EXPECT_EQ(r["computer"], c.name) << c.host;
  }
}

// The user name is kept per effective user: changing it gives the other account's name at once,
// and changing back the first one again.
TEST(SysInfo, UserNameFollowsTheEffectiveUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the effective user";
  char user[OS_USER_NAME_MAX + 1];
  ASSERT_EQ(os_UserName(user), 0);
  EXPECT_STREQ(user, "root");
  // Only the effective user changes; the real one stays root, which is what allows the switch back
  // below.
  ASSERT_EQ(seteuid(65534), 0);
  ASSERT_EQ(os_UserName(user), 0);
  // Copied because the buffer is used again, and compared only once root is restored.
  std::string other = user;
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(other, "nobody");
  ASSERT_EQ(os_UserName(user), 0);
  EXPECT_STREQ(user, "root");
}
