// The folders the layer keeps its objects in, found already there: the run folder, the folders
// below it and the registry folder are used only when nobody else could have put them there.
#include "platform/objname.h"
#include "platform/security.h"
#include "plat_child.h"
#include "support/testenv.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string helper() { return test_BinPath("plat_helper"); }

// Runs the helper with its own run and registry folders; its standard error joins the output.
std::string run_helper(const std::string& run, const std::string& reg,
                       const std::vector<std::string>& args) {
  // Copied into strings because setenv below replaces the values. Both variables must be set, as a
  // std::string cannot be made from null.
  std::string old_run = getenv("KESTRAVA_RUN_DIR"), old_reg = getenv("KESTRAVA_REGISTRY_DIR");
  setenv("KESTRAVA_RUN_DIR", run.c_str(), 1);
  setenv("KESTRAVA_REGISTRY_DIR", reg.c_str(), 1);
  // With sh -c the next argument becomes $0 and the rest "$@", so the helper and its arguments
  // pass through quoted. A name such as Global\kt_AI.mut keeps its backslash.
  std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>&1", helper()};
  a.insert(a.end(), args.begin(), args.end());
  // The child inherits the environment as it is at this point, so the folders are set before the
  // call and restored only after it.
  std::string out = child_Output("/bin/sh", a);
  setenv("KESTRAVA_RUN_DIR", old_run.c_str(), 1);
  setenv("KESTRAVA_REGISTRY_DIR", old_reg.c_str(), 1);
  return out;
}

// Makes a folder as the unprivileged account, as another user of the machine would.
void make_as_other(const std::string& path) {
  // The parent must be writable for user 65534. The mode is given to mkdir explicitly, so the
  // umask does not change it, and nobody outside owner and group can write. The owner is then the
  // only ground for a refusal.
  ASSERT_EQ(test_Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          "/bin/mkdir", "-m", "0770", path}),
            0);
}

}  // namespace

TEST(RunFolder, DefaultIsRootsOwnTmpfsFolder) {
  unsetenv("KESTRAVA_RUN_DIR");
  EXPECT_EQ(os_RunDir(), "/run/kestrava");
}

// One way a folder can be found already there, with the helper command that runs into it. The name
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct FolderCase {
  const char* name;
  bool needs_root;  // another user's folder can only be made with root's help
  // Prepares the folders below base; gives the folder the refusal must name.
  std::string (*prepare)(const std::string& base);
  // The command has to reach the prepared folder: "regkey" for the registry folder, "mailslot" for
  // the one below the run folder.
  std::vector<std::string> args;
  // The reason as it appears in the helper's output, right after "refused: ".
  const char* why;
};

class FoundFolders : public ::testing::TestWithParam<FolderCase> {};
// Makes the test framework show the case's name instead of the raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

TEST_P(FoundFolders, AreRefusedUnlessOurs) {
  const FolderCase& c = GetParam();
  if (c.needs_root && !child_CanDropPrivileges())
    GTEST_SKIP() << "needs root and setpriv for another user's folder";
  // A place where the other account may make folders.
  chmod(test_Root().c_str(), 0711);
  // The 0711 above lets the other account pass through the test root without listing it.
  const std::string base = test_Root() + "/open";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  // Set by chmod because the umask would cut the bits given to mkdir. The sticky bit keeps users
  // from removing each other's entries, as in /tmp.
  ASSERT_EQ(chmod(base.c_str(), 01777), 0);
  std::string refused = c.prepare(base);
  // A failed ASSERT in make_as_other leaves only that function, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  // Both folders are passed each time. Where a case prepares only one, the other does not exist
  // beforehand.
  std::string out = run_helper(base + "/run", base + "/reg", c.args);
  // Searched for rather than compared, since the refusal text from standard error is in the same
  // output.
  EXPECT_NE(out.find("error 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("folder " + refused + " refused: " + c.why), std::string::npos) << out;
}

namespace {
// Made by the test's own account without write access for others, so the folder itself gives no
// ground for refusal. One that already exists is left as it is.
std::string own(const std::string& p) {
  mkdir(p.c_str(), 0770);
  return p;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, FoundFolders,
    ::testing::Values(
        FolderCase{"another_users_run_folder", true,
                   [](const std::string& b) {
                     make_as_other(b + "/run");
                     return b + "/run";
                   },
                   {"create", "Global\\kt_AI.mut"}, "it belongs to user 65534"},
        FolderCase{"run_folder_is_a_link", false,
                   [](const std::string& b) {
                     // The target is a folder of our own, so only the link itself can be the
                     // reason for the refusal.
                     own(b + "/elsewhere");
                     EXPECT_EQ(symlink((b + "/elsewhere").c_str(), (b + "/run").c_str()), 0);
                     return b + "/run";
                   },
                   {"create", "Global\\kt_AI.mut"}, "it is a symbolic link"},
        FolderCase{"world_writable_run_folder", false,
                   [](const std::string& b) {
                     own(b + "/run");
                     // A separate chmod, because the umask would take the write bit for others
                     // from a mode given to mkdir.
                     chmod((b + "/run").c_str(), 0777);
                     return b + "/run";
                   },
                   {"section", "Global\\kt_AI"}, "others may write to it"},
        FolderCase{"another_users_folder_below", true,
                   [](const std::string& b) {
                     own(b + "/run");
                     chmod((b + "/run").c_str(), 0777);  // for the other account only
                     make_as_other(b + "/run/Global");
                     // Closed again before the helper runs. Otherwise the run folder would be
                     // refused first, and not the folder below it.
                     chmod((b + "/run").c_str(), 0770);
                     return b + "/run/Global";
                   },
                   {"create", "Global\\kt_AI.mut"}, "it belongs to user 65534"},
        FolderCase{"link_below", false,
                   [](const std::string& b) {
                     // The run folder is in order here, so the check has to go one level down to
                     // find the link.
                     own(b + "/run");
                     own(b + "/elsewhere");
                     EXPECT_EQ(symlink((b + "/elsewhere").c_str(), (b + "/run/mailslot").c_str()), 0);
                     return b + "/run/mailslot";
                   },
                   {"mailslot", "\\\\.\\mailslot\\tarix_sc1"}, "it is a symbolic link"},
        FolderCase{"another_users_registry_folder", true,
                   [](const std::string& b) {
                     make_as_other(b + "/reg");
                     return b + "/reg";
                   },
                   {"regkey", "SOFTWARE\\Brontel"}, "it belongs to user 65534"},
        FolderCase{"registry_folder_is_a_link", false,
                   [](const std::string& b) {
                     own(b + "/elsewhere");
                     EXPECT_EQ(symlink((b + "/elsewhere").c_str(), (b + "/reg").c_str()), 0);
                     return b + "/reg";
                   },
                   {"regkey", "SOFTWARE\\Brontel"}, "it is a symbolic link"},
        FolderCase{"world_writable_volatile_registry", false,
                   [](const std::string& b) {
                     own(b + "/run");
                     // Volatile keys are kept below the run folder and not in the registry folder,
                     // so that is where the case plants its open folder.
                     own(b + "/run/registry");
                     chmod((b + "/run/registry").c_str(), 0777);
                     return b + "/run/registry";
                   },
                   {"regkey", "Volatile", "volatile"}, "others may write to it"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the layer makes itself, and a folder of root's, are used as before.
TEST(FoundFolders, OursAndRootsAreUsed) {
  chmod(test_Root().c_str(), 0711);
  const std::string base = test_Root() + "/open";
  ASSERT_EQ(mkdir(base.c_str(), 0711), 0);
  // Compared in full: standard error is part of the output, so a refusal or any other message
  // would fail this.
  EXPECT_EQ(run_helper(base + "/run", base + "/reg", {"create", "Global\\kt_AI.mut"}), "new 0\n");
  // From the second call on, the helper finds folders that an earlier call made, and has to accept
  // them.
  EXPECT_EQ(run_helper(base + "/run", base + "/reg", {"regkey", "SOFTWARE\\Brontel"}), "made 0\n");
  EXPECT_EQ(run_helper(base + "/run", base + "/reg", {"regkey", "Volatile", "volatile"}), "made 0\n");
  EXPECT_EQ(run_helper(base + "/run", base + "/reg", {"mailslot", "\\\\.\\mailslot\\x"}), "made 0\n");
  // Returns instead of skipping, so the checks above still count without root.
  if (!child_CanDropPrivileges()) return;
  // The other account in the suite's group uses root's folders.
  EXPECT_EQ(test_Run("/bin/chgrp", {"-R", "65534", base + "/run"}), 0);
  std::string old_run = getenv("KESTRAVA_RUN_DIR");
  // Set by hand, because run_helper would start the helper under the test's own account.
  setenv("KESTRAVA_RUN_DIR", (base + "/run").c_str(), 1);
  // Opens the object that the first helper call created, now as user 65534 in the group given
  // above.
  EXPECT_EQ(child_Output("/usr/bin/setpriv", child_AsNobody("65534", {helper(), "open", "Global\\kt_AI.mut"})),
            "lock 0\n");
  setenv("KESTRAVA_RUN_DIR", old_run.c_str(), 1);
}
