/*
 * Exercises product naming, per-product registry values, the controller probe and the write-filter
 * guard against a registry kept in directories. Cases seed that store with raw os_ calls, which
 * bypass the guard, then call the reg_ and sys_ functions and check return codes, stored values
 * and directory modes. Since product names, the probe result and the guard's progress persist
 * within a process, environment variables and seed values must be in place before the first call
 * that uses them. Where several fresh lookups or writers are needed, a case launches a separate
 * program that inherits the environment and shares the store. For the guard, a shell script takes
 * the filter manager's place and its log reveals the order of commands and writes.
 */
#include "framework/sys/product.h"
#include "platform/registry.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

const char kBrontel[] = "SOFTWARE\\Brontel";
// reg_ProductValue replaces the last part of this key with the current product name, so with the
// name "Ambrel" it works on "SOFTWARE\Brontel\Ambrel" first. The os_ calls reach this key
// literally.
const char kKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

std::string reg_Stub() { return test_BinPath("reg_sdkstub.so"); }

// Stores exactly data.size() bytes, so a string gets a terminator only if the caller adds one with
// sz(). A failed ASSERT here leaves just this helper; the calling test runs on.
void reg_Put(HKEY hive, const char* key, const char* name, const std::string& data,
             uint32_t type = REG_SZ) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(hive, key, 0, nullptr, 0, KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, type, data.data(), static_cast<uint32_t>(data.size())), 0u);
  os_RegCloseKey(k);
}

// Counts the terminating null as part of the string: "Nodrix" becomes 7 bytes. Reading one past
// size() through c_str() is valid because the null is guaranteed there.
std::string sz(const std::string& s) { return std::string(s.c_str(), s.size() + 1); }

// The value as stored, or "<rc>" when it cannot be read.
std::string reg_Read(const char* key, const char* name) {
  HKEY k;
  uint32_t rc = os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k);
  if (rc) return "<" + std::to_string(rc) + ">";
  char buf[256];
  // In: the room in buf. Out: the number of bytes stored, which bounds the scan for a terminator
  // below, as a value may lack one.
  uint32_t size = sizeof buf;
  rc = os_RegQueryValueEx(k, name, nullptr, nullptr, buf, &size);
  os_RegCloseKey(k);
  if (rc) return "<" + std::to_string(rc) + ">";
  return std::string(buf, strnlen(buf, size));
}

// Clears the volatile part too, and with it the "SOFTWARE\EWF" marker, so a following embedded run
// commits again. Removing the volatile directory alone plays a reboot.
void reg_WipeStore() {
  std::filesystem::remove_all(os_RegistryDir());
  std::filesystem::remove_all(os_RegistryVolatileDir());
}

// The key's existence is the whole signal; no value in it is read. The raw open keeps this check
// from triggering the guard.
bool reg_MarkerPresent() {
  HKEY k;
  if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\EWF", 0, KEY_QUERY_VALUE, &k) != 0) return false;
  os_RegCloseKey(k);
  return true;
}

// A stand-in write-filter manager: it logs its arguments and whether the value "Probe" exists at
// that moment, so the log shows the order of commit, write and enable. EWF_COMMIT_STATUS is the
// commit's exit status; with EWF_BREAK set the commit makes the program unstartable afterwards.
struct reg_FakeEwf {
  std::string script = test_Root() + "/ewfmgr";
  std::string log = test_Root() + "/ewf.log";
  // With embedded false the probe variable is left as it was. With install false the manager's
  // path is set but nothing exists there, so starting it fails until Install() is called.
  reg_FakeEwf(bool embedded = true, bool install = true) {
    setenv("KESTRAVA_EWFMGR", script.c_str(), 1);
    setenv("EWF_LOG", log.c_str(), 1);
    setenv("KREG", test_BinPath("kreg").c_str(), 1);
    if (embedded) setenv("KESTRAVA_SDK_PROBE", reg_Stub().c_str(), 1);
    if (install) Install();
  }
  // Also repairs the script after EWF_BREAK, since the chmod below restores the execute bit. The
  // script receives the volume as $1 and the command as $2, and logs before it acts, so a commit
  // that breaks the program or fails is still recorded.
  void Install() {
    test_WriteFile(script,
                   "#!/bin/sh\n"
                   "if \"$KREG\" get 'HKLM\\SOFTWARE\\Brontel\\Kestrava' Probe >/dev/null 2>&1;"
                   " then s=present; else s=absent; fi\n"
                   "echo \"$* $s\" >> \"$EWF_LOG\"\n"
                   "if [ \"$2\" = -commitanddisable ]; then\n"
                   "  [ -n \"$EWF_BREAK\" ] && chmod -x \"$0\"\n"
                   "  exit ${EWF_COMMIT_STATUS:-0}\n"
                   "fi\n"
                   "exit 0\n");
    chmod(script.c_str(), 0755);
  }
  // Returns the whole log since the start of the test, one entry per finished line; nothing resets
  // it between writes. Cases expecting no command rely on a log that was never created reading as
  // empty.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string all = test_ReadFile(log), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
};

// The last word is the state of "Probe" when the command ran. Absent at the commit and present at
// the enable proves that the write fell between the two.
const std::string kCommitAbsent = "c: -commitanddisable -live absent";
const std::string kEnablePresent = "c: -enable present";

// A guarded write of "Probe" the way the scanner's own writes go: the key opened raw, the value
// set through the guard.
uint32_t reg_GuardedProbe() {
  HKEY k;
  uint32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKestrava, 0, nullptr, 0, KEY_SET_VALUE,
                                  os_SharedSecurity(), &k, nullptr);
  if (rc) return rc;
  rc = reg_SetValueEx(k, "Probe", 0, REG_SZ, "ON", 3);
  os_RegCloseKey(k);
  return rc;
}

}  // namespace

// ---- product identity (each case in a fresh process: the names are read once per process) ----

TEST(ProductIdentity, NamesAndTheirDefaults) {
  struct Row {
    const char* what;
    bool sdk;
    bool current_user;
    std::vector<std::vector<std::string>> values;  // hive ("LM"/"CU"), key, name, data
    const char* product;
    const char* replication;
  };
  // Must outlive the rows, which keep pointers from k31.c_str().
  const std::string k31(31, 'k');
  // The limit is 32 bytes including the null: 31 characters fit, 32 plus a null make 33 and bring
  // back the default. Of 32 unterminated bytes the last one is dropped, leaving 31. Rejected names
  // fall back to "Ambrel" with the controller present and "Kestrava" without. The replication name
  // depends on the product name, compared without case, unless it is stored itself. In the last
  // row the switch moves the first key to the current user, so "Machine" is passed over and the
  // machine's second key decides.
  const Row rows[] = {
      {"nothing stored", false, false, {}, "Kestrava", "Sollantic"},
      {"embedded controller", true, false, {}, "Ambrel", "Sollantic"},
      {"Nodrix edition", false, false, {{"LM", kBrontel, "ProductName", sz("Nodrix")}}, "Nodrix", "Dravelle"},
      {"any case", false, false, {{"LM", kBrontel, "ProductName", sz("nODRIX")}}, "nODRIX", "Dravelle"},
      {"stored replication", false, false,
       {{"LM", kBrontel, "ProductName", sz("Nodrix")}, {"LM", kBrontel, "ReplicationProductName", sz("Mirra")}},
       "Nodrix", "Mirra"},
      {"empty name", true, false, {{"LM", kBrontel, "ProductName", sz("")}}, "Ambrel", "Sollantic"},
      {"31 characters fit", false, false, {{"LM", kBrontel, "ProductName", sz(k31)}}, k31.c_str(), "Sollantic"},
      {"32 do not", false, false, {{"LM", kBrontel, "ProductName", sz(k31 + "k")}}, "Kestrava", "Sollantic"},
      {"unterminated 32 bytes", false, false, {{"LM", kBrontel, "ProductName", k31 + "X"}}, k31.c_str(), "Sollantic"},
      {"second key", false, false, {{"LM", kKestrava, "ProductName", sz("Nodrix")}}, "Nodrix", "Dravelle"},
      {"path separator", false, false, {{"LM", kBrontel, "ProductName", sz("a/b")}}, "Kestrava", "Sollantic"},
      {"backslash", false, false, {{"LM", kBrontel, "ProductName", sz("a\\b")}}, "Kestrava", "Sollantic"},
      {"dot dot", true, false, {{"LM", kBrontel, "ProductName", sz("..")}}, "Ambrel", "Sollantic"},
      {"control byte", false, false, {{"LM", kBrontel, "ProductName", sz("Nod\trix")}}, "Kestrava", "Sollantic"},
      {"current user first", false, true,
       {{"CU", kBrontel, "ProductName", sz("Userprod")}, {"LM", kBrontel, "ProductName", sz("Machine")}},
       "Userprod", "Sollantic"},
      {"then the machine's second key", false, true,
       {{"LM", kBrontel, "ProductName", sz("Machine")}, {"LM", kKestrava, "ProductName", sz("Nodrix")}},
       "Nodrix", "Dravelle"},
  };
  for (const Row& r : rows) {
    reg_WipeStore();
    for (const auto& v : r.values)
      reg_Put(v[0] == "CU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, v[1].c_str(), v[2].c_str(), v[3]);
    // The temporary strings live until the end of this statement, and setenv copies the text, so
    // no pointer dangles.
    setenv("KESTRAVA_SDK_PROBE", r.sdk ? reg_Stub().c_str() : (test_Root() + "/no-sdk.so").c_str(), 1);
    setenv("KESTRAVA_EWFMGR", "/bin/true", 1);  // embedded rows run the filter manager
    std::string out = test_Root() + "/names";
    std::vector<std::string> args = {"names", out};
    // The switch is process state, so it has to be requested from the child; setting it here would
    // have no effect there.
    if (r.current_user) args.push_back("cu");
    ASSERT_EQ(test_Run(test_BinPath("reg_product"), args), 0) << r.what;
    EXPECT_EQ(test_ReadFile(out), std::string(r.product) + "\n" + r.replication + "\n") << r.what;
  }
}

TEST(ProductIdentity, ReadOnceAndCreatesItsKey) {
  // This first lookup fixes both names for the rest of the process.
  EXPECT_STREQ(sys_ProductName(), "Kestrava");
  EXPECT_STREQ(sys_ReplicationProductName(), "Sollantic");
  // "SOFTWARE\Brontel" was created on the way, with the shared rights.
  struct stat st;
  // A key maps to a directory: each part is lower-cased and prefixed with "k-".
  std::string dir = std::string(os_RegistryDir()) + "/HKEY_LOCAL_MACHINE/k-software/k-brontel";
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Full access for owner and group, none for others, plus the setgid bit; the mask has to be
  // 07777 for that bit to show.
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  // Later changes of the registry or of the switch do not reach this process.
  reg_Put(HKEY_LOCAL_MACHINE, kBrontel, "ProductName", sz("Nodrix"));
  reg_UseCurrentUser();
  EXPECT_EQ(reg_UsesCurrentUser(), 1);
  EXPECT_STREQ(sys_ProductName(), "Kestrava");
  reg_UseLocalMachine();
  EXPECT_EQ(reg_UsesCurrentUser(), 0);
}

// ---- product values ----

TEST(ProductValues, KestravaEndingTriesTheProductsKeyFirst) {
  // Must precede the first sys_ProductName() call, or the default name would be kept and no
  // redirection would be seen.
  reg_Put(HKEY_LOCAL_MACHINE, kBrontel, "ProductName", sz("Ambrel"));
  ASSERT_STREQ(sys_ProductName(), "Ambrel");
  reg_Put(HKEY_LOCAL_MACHINE, kKestrava, "Both", sz("suite"));
  reg_Put(HKEY_LOCAL_MACHINE, kKestrava, "Only", sz("suite"));
  reg_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Ambrel", "Both", sz("product"));
  // The product's key holds a long "Sized", the suite's key a short one.
  reg_Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Ambrel", "Sized", sz(std::string(100, 'p')));
  reg_Put(HKEY_LOCAL_MACHINE, kKestrava, "Sized", sz("ok"));

  // size is the capacity announced to the call, which may be smaller than the real buffer.
  struct Case { const char* value; uint32_t access; uint32_t size; uint32_t rc; const char* text; };
  // For "Sized" the product's value takes 101 bytes and fails against 10, then the suite's 3 bytes
  // fit. A failed query can leave the needed size in the variable, so passing it on unchanged
  // would announce room the caller never offered.
  const Case cases[] = {
      {"Both", KEY_QUERY_VALUE, 32, 0, "product"},
      {"Only", KEY_QUERY_VALUE, 32, 0, "suite"},      // falls back when the query fails
      {"Missing", KEY_QUERY_VALUE, 32, 2, ""},
      {"Sized", KEY_QUERY_VALUE, 10, 0, "ok"},        // the fallback gets the caller's 10 bytes again
  };
  for (const Case& c : cases) {
    char buf[64] = {0};
    uint32_t size = c.size, type = 0;
    EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kKestrava, c.access, c.value, &type, buf, &size), c.rc) << c.value;
    if (c.rc == 0) {
      EXPECT_STREQ(buf, c.text) << c.value;
      EXPECT_EQ(type, REG_SZ);
    }
  }
  // A write goes to the product's key only.
  uint32_t type = REG_SZ, size = 3;
  EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kKestrava, KEY_SET_VALUE, "Only", &type, const_cast<char*>("on"), &size), 0u);
  EXPECT_EQ(reg_Read("SOFTWARE\\Brontel\\Ambrel", "Only"), "on");
  EXPECT_EQ(reg_Read(kKestrava, "Only"), "suite");
  // Deleting has no fallback.
  EXPECT_EQ(reg_DeleteProductValue(HKEY_LOCAL_MACHINE, kKestrava, "Only"), 0u);
  // The product's copy is gone, so this gives 2 (not found) although the suite's key still holds
  // "Only".
  EXPECT_EQ(reg_DeleteProductValue(HKEY_LOCAL_MACHINE, kKestrava, "Only"), 2u);
  EXPECT_EQ(reg_Read(kKestrava, "Only"), "suite");
  // Other keys are used as given.
  char buf[32];
  size = sizeof buf;
  EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kBrontel, KEY_QUERY_VALUE, "ProductName", nullptr, buf, &size), 0u);
  EXPECT_STREQ(buf, "Ambrel");
}

TEST(ProductValues, FailedOpenOfTheProductsKeyFallsBackOnlyForPlainQueryAccess) {
  reg_Put(HKEY_LOCAL_MACHINE, kBrontel, "ProductName", sz("Ambrel"));
  ASSERT_STREQ(sys_ProductName(), "Ambrel");
  reg_Put(HKEY_LOCAL_MACHINE, kKestrava, "V", sz("suite"));  // no "...\Ambrel" key at all
  char buf[32];
  uint32_t size = sizeof buf;
  EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kKestrava, KEY_QUERY_VALUE, "V", nullptr, buf, &size), 0u);
  EXPECT_STREQ(buf, "suite");
  size = sizeof buf;
  // KEY_READ includes the query right along with others, yet gets no fallback: the access must
  // equal KEY_QUERY_VALUE exactly, not merely contain it.
  EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kKestrava, KEY_READ, "V", nullptr, buf, &size), 2u);
}

TEST(ProductValues, CurrentUserSwitchMapsTheLocalMachine) {
  ASSERT_STREQ(sys_ProductName(), "Kestrava");
  // The explicit length keeps the zero bytes, which a plain C string would cut off. The bytes are
  // little-endian: 08 00 00 00 reads as 8, and 0f 00 00 00 below as 15.
  reg_Put(HKEY_CURRENT_USER, kKestrava, "TagSize", std::string("\x08\0\0\0", 4), REG_DWORD);
  reg_Put(HKEY_LOCAL_MACHINE, kKestrava, "TagSize", std::string("\x0f\0\0\0", 4), REG_DWORD);
  reg_UseCurrentUser();
  uint32_t v = 0, size = 4, type = 0;
  // The caller still names HKEY_LOCAL_MACHINE; the switch alone makes the read return 8 from the
  // current user's hive instead of 15.
  EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kKestrava, KEY_QUERY_VALUE, "TagSize", &type, &v, &size), 0u);
  EXPECT_EQ(v, 8u);
  EXPECT_EQ(type, REG_DWORD);
  reg_UseLocalMachine();
  EXPECT_EQ(reg_ProductValue(HKEY_LOCAL_MACHINE, kKestrava, KEY_QUERY_VALUE, "TagSize", &type, &v, &size), 0u);
  EXPECT_EQ(v, 15u);
}

TEST(ProductValues, EnsureProductKey) {
  EXPECT_EQ(reg_EnsureProductKey("Nodrix"), 1);
  // An existing key counts as success too.
  EXPECT_EQ(reg_EnsureProductKey("Nodrix"), 1);
  HKEY k;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Nodrix", 0, KEY_READ, &k), 0u);
  os_RegCloseKey(k);
  struct stat st;
  std::string dir = std::string(os_RegistryDir()) + "/HKEY_LOCAL_MACHINE/k-software/k-brontel/k-nodrix";
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  // The group must be the shared one, as the mode grants others nothing.
  EXPECT_EQ(st.st_gid, os_SharedSecurity()->gid);
}

// ---- embedded-controller probe ----

TEST(ControllerProbe, LoadsTheConfiguredModuleOnce) {
  setenv("KESTRAVA_SDK_PROBE", reg_Stub().c_str(), 1);
  void* m = sys_HasXPacSdk();
  ASSERT_NE(m, nullptr);
  setenv("KESTRAVA_SDK_PROBE", "/nowhere.so", 1);
  EXPECT_EQ(sys_HasXPacSdk(), m);  // not probed again
  EXPECT_EQ(sys_FreeXPacSdk(), 1);
  EXPECT_EQ(sys_FreeXPacSdk(), 1);  // released once only
  // After the release the pointer serves only as a non-null flag and must not be used to reach the
  // module.
  EXPECT_EQ(sys_HasXPacSdk(), m);   // still marks the embedded controller
}

TEST(ControllerProbe, AbsentOrRelativeMeansNoController) {
  setenv("KESTRAVA_SDK_PROBE", "reg_sdkstub.so", 1);  // never searched for
  EXPECT_EQ(sys_HasXPacSdk(), nullptr);
  // Releasing succeeds even when nothing was loaded.
  EXPECT_EQ(sys_FreeXPacSdk(), 1);
  EXPECT_STREQ(sys_ProductName(), "Kestrava");
}

// ---- write-filter guard ----

TEST(WriteFilterGuard, NotEmbeddedRunsNoCommand) {
  reg_FakeEwf ewf(false);
  // Runs before the name lookup, which may itself write; see FirstProductNameLookupAlreadyCommits.
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  EXPECT_STREQ(sys_ProductName(), "Kestrava");
  EXPECT_TRUE(ewf.Lines().empty());
  EXPECT_FALSE(reg_MarkerPresent());
}

TEST(WriteFilterGuard, MarkerPresentRunsNoCommand) {
  reg_FakeEwf ewf;
  HKEY k;
  // Volatile, so the marker lasts for one boot only.
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\EWF", 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &k, nullptr), 0u);
  os_RegCloseKey(k);
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  EXPECT_TRUE(ewf.Lines().empty());
}

TEST(WriteFilterGuard, FirstWriterCommitsWritesAndEnables) {
  reg_FakeEwf ewf;
  // Has to be set before the guard creates the marker: 0777 without 027 gives the 0750 checked at
  // the end.
  umask(027);
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, kEnablePresent}));
  EXPECT_TRUE(reg_MarkerPresent());
  // Later writes of this process go straight to the registry.
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  HKEY k;
  ASSERT_EQ(reg_CreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr), 0u);
  // Code 2 comes from the registry itself, showing that the delete got through without another
  // command.
  EXPECT_EQ(reg_DeleteValue(k, "none"), 2u);
  os_RegCloseKey(k);
  EXPECT_EQ(ewf.Lines().size(), 2u);
  // The marker has the default rights (the umask's), not the shared ones.
  struct stat st;
  std::string marker = std::string(os_RegistryVolatileDir()) + "/HKEY_LOCAL_MACHINE/k-software/k-ewf";
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(WriteFilterGuard, OnlyTheFirstProcessOfABootCommits) {
  reg_FakeEwf ewf;
  std::string helper = test_BinPath("reg_product");
  // Runs in a child, so the marker in the volatile store is what tells the second process that the
  // commit was done, not any memory of this one.
  ASSERT_EQ(test_Run(helper, {"write", "Probe"}), 0);
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, kEnablePresent}));
  ASSERT_EQ(test_Run(helper, {"write", "Other"}), 0);  // a second process in the same boot
  EXPECT_EQ(ewf.Lines().size(), 2u);
  std::filesystem::remove_all(os_RegistryVolatileDir());  // reboot
  ASSERT_EQ(test_Run(helper, {"write", "Other"}), 0);
  // "Probe" is in the persistent store and survives the reboot, so the new commit already finds it
  // present.
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, kEnablePresent,
                                                   "c: -commitanddisable -live present",
                                                   kEnablePresent}));
}

TEST(WriteFilterGuard, FirstProductNameLookupAlreadyCommits) {
  reg_FakeEwf ewf;
  // Looking up the name creates "SOFTWARE\Brontel", and that creation is guarded. "Probe" is never
  // written here, so both commands log it as absent.
  EXPECT_STREQ(sys_ProductName(), "Ambrel");
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, "c: -enable absent"}));
}

TEST(WriteFilterGuard, FailedStartLeavesRegistryAndMarkerUntouched) {
  reg_FakeEwf ewf(true, false);  // the manager is not installed yet
  // The start error, 2 for a missing file, is returned in place of the write's result, and the
  // write is not attempted.
  EXPECT_EQ(reg_GuardedProbe(), 2u);
  EXPECT_EQ(reg_Read(kKestrava, "Probe"), "<2>");
  EXPECT_FALSE(reg_MarkerPresent()) << "the next write must really retry";
  ewf.Install();
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, kEnablePresent}));
}

TEST(WriteFilterGuard, RelativeManagerPathIsNeverSearched) {
  reg_FakeEwf ewf;
  setenv("KESTRAVA_EWFMGR", "ewfmgr", 1);
  ASSERT_EQ(chdir(test_Root().c_str()), 0);  // a planted program in the current folder
  // The script does exist in the current folder, so 161 (bad path name) shows that the relative
  // path is refused before any start.
  EXPECT_EQ(reg_GuardedProbe(), 161u);
  EXPECT_TRUE(ewf.Lines().empty());
}

TEST(WriteFilterGuard, FailedCommitIsReportedAndRetried) {
  reg_FakeEwf ewf;
  // The script starts but exits with 3. Unlike a failed start this does not stop the write or the
  // enable; it only withholds the marker, so the next write commits again.
  setenv("EWF_COMMIT_STATUS", "3", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(reg_GuardedProbe(), 0u);  // the write itself goes ahead
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\"ewfmgr c: -commitanddisable -live\" ended with status 3"), std::string::npos) << err;
  EXPECT_EQ(reg_Read(kKestrava, "Probe"), "ON");
  EXPECT_FALSE(reg_MarkerPresent());
  unsetenv("EWF_COMMIT_STATUS");
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, kEnablePresent,
                                                   "c: -commitanddisable -live present",
                                                   kEnablePresent}));
  EXPECT_TRUE(reg_MarkerPresent());
}

TEST(WriteFilterGuard, FailedRestoreClosesTheCreatedKey) {
  reg_FakeEwf ewf;
  setenv("EWF_BREAK", "1", 1);
  // A non-null start value, so that the nullptr check below proves the call cleared the handle.
  HKEY k = reinterpret_cast<HKEY>(uintptr_t{1});
  // The commit works, the key is created, and then the enable cannot start because the script lost
  // its execute bit: 5 is access denied. The caller gets no handle to close, though the key stays
  // in the store.
  EXPECT_EQ(reg_CreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fresh", 0, nullptr, 0, KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr), 5u);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent}));
  HKEY there;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fresh", 0, KEY_READ, &there), 0u);
  os_RegCloseKey(there);
  // The enable is still owed: the next guarded write tries it again.
  ewf.Install();
  EXPECT_EQ(reg_GuardedProbe(), 0u);
  // EWF_BREAK is still set, but no second commit runs: the log holds one commit for both writes,
  // followed by the overdue enable.
  EXPECT_EQ(ewf.Lines(), (std::vector<std::string>{kCommitAbsent, kEnablePresent}));
}
