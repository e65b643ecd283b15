/*
 * Exercises the registry calls against a store kept in folders and files, first within one process
 * and then with helper programs changing the same store. Tests open keys with reg_Create, read
 * values back with reg_Get and let the kreg tool act as the other process. Results are Windows
 * error numbers returned directly, such as 2 for not found, 5 for access denied, 234 for a short
 * buffer and 259 for the end of an enumeration. Several tests also look at or damage the files
 * below os_RegistryDir(). Expectations such as REG_CREATED_NEW_KEY need a store where no earlier
 * test has left the same key.
 */
#include "platform/event.h"
#include "platform/objname.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const OsSecurity* sec() { return os_SharedSecurity(); }

// Opens the key, or creates it when missing, with the shared security. A failure is recorded but
// does not stop the test, which then goes on with whatever handle came back. The caller closes the
// handle.
HKEY reg_Create(const char* path, uint32_t options = 0, uint32_t* disp = nullptr,
                uint32_t sam = KEY_ALL_ACCESS) {
  HKEY k = nullptr;
  uint32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, options, sam, sec(), &k, disp);
  EXPECT_EQ(rc, 0u) << path;
  return k;
}

// Asks twice: without a buffer for the size, then with a buffer of that size for the data. An
// error gives an empty string, just as an empty value does, so a caller that must tell them apart
// passes rc_out.
std::string reg_Get(HKEY k, const char* name, uint32_t* rc_out = nullptr, uint32_t* type = nullptr) {
  uint32_t size = 0;
  uint32_t rc = os_RegQueryValueEx(k, name, nullptr, type, nullptr, &size);
  std::string d(size, '\0');
  if (rc == 0) rc = os_RegQueryValueEx(k, name, nullptr, type, d.data(), &size);
  if (rc_out) *rc_out = rc;
  return rc ? std::string() : d.substr(0, size);
}

// Runs kreg as a separate process and gives its exit status, which the tests compare with registry
// error numbers such as 2 and 5.
int reg_Kreg(const std::vector<std::string>& args) { return test_Run(test_BinPath("kreg"), args); }

}  // namespace

TEST(Registry, ValuesRoundTripWithTheirTypes) {
  HKEY k = reg_Create("SOFTWARE\\Brontel\\Kestrava");
  struct Case { const char* name; uint32_t type; std::string data; };
  // Lengths are given explicitly because the data holds null bytes: COM1, COM2 and their
  // terminators take 4 + 1 + 4 + 1 + 1 = 11 bytes, and a plain C string would stop after COM1.
  const Case cases[] = {
      {"Root:", REG_SZ, std::string("/srv/suite\0", 11)},
      {"TagSize", REG_DWORD, std::string("\x0c\0\0\0", 4)},
      {"Blob", REG_BINARY, std::string("\0\x01\xff\0", 4)},
      {"Ports", REG_MULTI_SZ, std::string("COM1\0COM2\0\0", 11)},
      {"Empty", REG_SZ, std::string()},
      {nullptr, REG_SZ, std::string("default\0", 8)},          // the key's default value
      {"\\Device\\Serial0", REG_SZ, std::string("COM3\0", 5)},  // any byte may stand in a name
      {"..", REG_SZ, std::string("dots\0", 5)},
      {"a/b%c", REG_SZ, std::string("odd\0", 4)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(os_RegSetValueEx(k, c.name, 0, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())), 0u);
  }
  // Reading starts only after all values are written, so two names that ended up in the same file
  // would show as a wrong value here.
  for (const Case& c : cases) {
    uint32_t rc, type = 99;
    EXPECT_EQ(reg_Get(k, c.name, &rc, &type), c.data) << (c.name ? c.name : "(default)");
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(type, c.type);
  }
  // The default value answers to "" as well as to NULL; names ignore ASCII case.
  EXPECT_EQ(reg_Get(k, ""), std::string("default\0", 8));
  EXPECT_EQ(reg_Get(k, "ROOT:"), std::string("/srv/suite\0", 11));
  HKEY again;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\BRONTEL\\kestrava", 0, KEY_READ, &again), 0u);
  EXPECT_EQ(reg_Get(again, "tagsize"), std::string("\x0c\0\0\0", 4));
  // Nothing escapes the key's folder, whatever the names hold.
  for (const auto& e : std::filesystem::recursive_directory_iterator(test_Root()))
    EXPECT_EQ(e.path().string().find("/../"), std::string::npos);
  os_RegCloseKey(again);
  os_RegCloseKey(k);
}

TEST(Registry, QueryFollowsTheWindowsSizeRules) {
  HKEY k = reg_Create("SOFTWARE\\Sizes");
  // Eight letters and the terminator make 9 bytes, the size that the table below is built around.
  ASSERT_EQ(os_RegSetValueEx(k, "V", 0, REG_SZ, "Kestrava", 9), 0u);
  struct Case { bool buffer; uint32_t size_in; uint32_t rc; uint32_t size_out; };
  const Case cases[] = {
      {false, 0, 0, 9},      // no buffer: the size
      {true, 8, 234, 9},     // one byte short: more data, with the size needed
      {true, 9, 0, 9},       // exact
      {true, 32, 0, 9},      // larger: the stored size
      {true, 0, 234, 9},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The filler makes the ninth byte count: the comparison passes only if the terminator was
    // really copied.
    memset(buf, 'x', sizeof buf);
    uint32_t size = c.size_in, type = 0;
    EXPECT_EQ(os_RegQueryValueEx(k, "V", nullptr, &type, c.buffer ? buf : nullptr, &size), c.rc);
    EXPECT_EQ(size, c.size_out);
    if (c.buffer && c.rc == 0) {
      EXPECT_EQ(std::string(buf, 9), std::string("Kestrava\0", 9));
    }
  }
  uint32_t size = 4;
  char buf[4];
  EXPECT_EQ(os_RegQueryValueEx(k, "Missing", nullptr, nullptr, buf, &size), 2u);
  // A buffer without a size is an invalid parameter, 87, even though the value exists.
  EXPECT_EQ(os_RegQueryValueEx(k, "V", nullptr, nullptr, buf, nullptr), 87u);
  HKEY none;
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_READ, &none), 2u);
  // Access the handle was not opened for is refused.
  HKEY ro;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sizes", 0, KEY_QUERY_VALUE, &ro), 0u);
  EXPECT_EQ(os_RegSetValueEx(ro, "V", 0, REG_SZ, "x", 2), 5u);
  os_RegCloseKey(ro);
  os_RegCloseKey(k);
  // The closed handle must be recognised as invalid, 6, both by a query and by a second close.
  EXPECT_EQ(os_RegQueryValueEx(k, "V", nullptr, nullptr, buf, &size), 6u);  // closed handle
  EXPECT_EQ(os_RegCloseKey(k), 6u);
}

TEST(Registry, CreateTellsNewFromExistingAndKeepsSpelling) {
  uint32_t disp = 0;
  HKEY a = reg_Create("SOFTWARE\\Brontel\\Ambrel", 0, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // A different spelling finds the same key, and the enumeration below still gives the name as it
  // was first created.
  HKEY b = reg_Create("software\\brontel\\AMBREL", 0, &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  HKEY parent;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel", 0, KEY_READ, &parent), 0u);
  HKEY child;
  ASSERT_EQ(os_RegCreateKeyEx(parent, "Nodrix", 0, nullptr, 0, KEY_READ, sec(), &child, &disp), 5u)
      << "creating below a key opened for reading only";
  char name[16];
  EXPECT_EQ(os_RegEnumKey(parent, 0, name, sizeof name), 0u);
  EXPECT_STREQ(name, "Ambrel");
  // Ambrel needs 7 bytes with its terminator, so 6 are too few. Index 1 is already past the end,
  // which also shows that the refused Nodrix was not created.
  EXPECT_EQ(os_RegEnumKey(parent, 0, name, 6), 234u);
  EXPECT_EQ(os_RegEnumKey(parent, 1, name, sizeof name), 259u);
  // Paths with empty steps are refused; a trailing backslash is tolerated.
  HKEY x;
  // A leading backslash makes the first step empty and a doubled one makes a middle step empty;
  // both give 87.
  EXPECT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, nullptr, 0, KEY_READ, sec(), &x, &disp), 87u);
  EXPECT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\X", 0, nullptr, 0, KEY_READ, sec(), &x, &disp), 87u);
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\", 0, KEY_READ, &x), 0u);
  os_RegCloseKey(x);
  // Created keys carry the shared rights whatever the umask.
  struct stat st;
  // On disk a key is a folder named k- plus the name in lower case, nested like the key path. Mode
  // 02770 gives owner and group full access and others none, and the set-group-ID bit passes the
  // group on to what is created inside.
  std::string dir = std::string(os_RegistryDir()) + "/HKEY_LOCAL_MACHINE/k-software/k-brontel/k-ambrel";
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, sec()->gid);
  for (HKEY k : {a, b, parent}) os_RegCloseKey(k);
}

TEST(Registry, CurrentUserIsTheUsersKeyOfTheEffectiveUser) {
  HKEY k;
  uint32_t disp;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Brontel", 0, nullptr, 0, KEY_ALL_ACCESS, sec(), &k, &disp), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, "ProductName", 0, REG_SZ, "Nodrix", 7), 0u);
  os_RegCloseKey(k);
  std::string path = "SOFTWARE\\Brontel";
  // The user's key sits in HKEY_USERS under the effective user id in decimal, so for user 1000 the
  // path is 1000\SOFTWARE\Brontel.
  std::string users = std::to_string(geteuid()) + "\\" + path;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_USERS, users.c_str(), 0, KEY_READ, &k), 0u);
  EXPECT_EQ(reg_Get(k, "ProductName"), std::string("Nodrix\0", 7));
  os_RegCloseKey(k);
  // The same path under the machine root must not exist, so the write above went to the user's
  // part alone.
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k), 2u);
}

TEST(Registry, EnumeratesValuesInOrderWithSizeRules) {
  HKEY k = reg_Create("HARDWARE\\DEVICEMAP\\SERIALCOMM");
  // Written in the order 1, 0, 2 but expected as 0, 1, 2, so the order of the enumeration cannot
  // be that of writing.
  ASSERT_EQ(os_RegSetValueEx(k, "\\Device\\Serial1", 0, REG_SZ, "COM2", 5), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, "\\Device\\Serial0", 0, REG_SZ, "COM1", 5), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, "\\Device\\Serial2", 0, REG_SZ, "COM10-LONG", 11), 0u);
  std::vector<std::string> seen;
  uint32_t rc = 0, i = 0;
  for (;; ++i) {
    char name[100], data[10];
    // Both sizes go in as capacity and come back as length, so they are set again for each value.
    // The returned name length leaves out the terminator.
    uint32_t nl = sizeof name, size = sizeof data, type = 0;
    rc = os_RegEnumValue(k, i, name, &nl, nullptr, &type, data, &size);
    if (rc) break;
    EXPECT_EQ(nl, strlen(name));
    EXPECT_EQ(type, REG_SZ);
    seen.push_back(std::string(name) + "=" + data);
  }
  // The third value's 11 bytes do not fit into 10: the enumeration stops there with 234.
  EXPECT_EQ(rc, 234u);
  EXPECT_EQ(seen, (std::vector<std::string>{"\\Device\\Serial0=COM1", "\\Device\\Serial1=COM2"}));
  char name[8];
  uint32_t nl = sizeof name, size = 0;
  // The name has 15 characters and cannot fit into 8 bytes, so 234 comes from the name although no
  // data was asked for.
  EXPECT_EQ(os_RegEnumValue(k, 0, name, &nl, nullptr, nullptr, nullptr, &size), 234u);  // name
  nl = 100;
  char big[100];
  // Three values take indexes 0 to 2; index 3 is the end. The name buffer is large enough here, so
  // its size cannot be the cause.
  EXPECT_EQ(os_RegEnumValue(k, 3, big, &nl, nullptr, nullptr, nullptr, &size), 259u);
  os_RegCloseKey(k);
}

TEST(Registry, DeleteValueAndKey) {
  HKEY k = reg_Create("SOFTWARE\\Del\\Child");
  ASSERT_EQ(os_RegSetValueEx(k, "V", 0, REG_SZ, "x", 2), 0u);
  EXPECT_EQ(os_RegDeleteValue(k, "v"), 0u);
  EXPECT_EQ(os_RegDeleteValue(k, "v"), 2u);
  ASSERT_EQ(os_RegSetValueEx(k, "W", 0, REG_SZ, "y", 2), 0u);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), 5u);  // has a subkey
  // Deletion works in any letter case, with the value W still in the key and while k is open on
  // it.
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\DEL\\child"), 0u);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child"), 2u);
  // The open handle now names a deleted key.
  EXPECT_EQ(os_RegSetValueEx(k, "V", 0, REG_SZ, "x", 2), 1018u);
  HKEY gone;
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child", 0, KEY_READ, &gone), 2u);
  os_RegCloseKey(k);
  uint32_t disp;
  // Creating the path again must give a new, empty key; W from the deleted one may not come back.
  HKEY again = reg_Create("SOFTWARE\\Del\\Child", 0, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  EXPECT_EQ(reg_Get(again, "W").size(), 0u);
  os_RegCloseKey(again);
}

TEST(Registry, VolatileKeys) {
  uint32_t disp;
  HKEY v = reg_Create("SOFTWARE\\EWF", REG_OPTION_VOLATILE, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  HKEY child;
  // A persistent key cannot live below a volatile one, which would vanish from under it: 1021. The
  // same call with the volatile option succeeds.
  EXPECT_EQ(os_RegCreateKeyEx(v, "Sub", 0, nullptr, 0, KEY_READ, sec(), &child, &disp), 1021u);
  ASSERT_EQ(os_RegCreateKeyEx(v, "Sub", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, sec(), &child, &disp), 0u);
  os_RegCloseKey(child);
  // Opening finds it; a persistent sibling and the volatile key list together.
  HKEY p = reg_Create("SOFTWARE\\Brontel");
  HKEY sw;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &sw), 0u);
  std::vector<std::string> names;
  char name[32];
  // The two keys are kept in different places but come out as one list, sorted by name although
  // EWF was created first.
  for (uint32_t i = 0; os_RegEnumKey(sw, i, name, sizeof name) == 0; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Brontel", "EWF"}));
  // An existing key is opened whatever the option asks.
  HKEY again = reg_Create("SOFTWARE\\Brontel", REG_OPTION_VOLATILE, &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  std::string vdir = std::string(os_RegistryVolatileDir());
  EXPECT_EQ(vdir, os_RunDir() + "/registry");
  for (HKEY k : {v, p, sw, again}) os_RegCloseKey(k);
}

// A value file holds 16 header bytes, the name and the data, at most 64 MiB in all: the writer
// refuses what no reader could read, with the reader's error, and keeps the old value.
TEST(Registry, ValueTooLargeToReadIsNotWritten) {
  const size_t limit = size_t{64} << 20;
  const uint32_t too_big = os_WinError(EFBIG);
  HKEY k = reg_Create("SOFTWARE\\Large");
  // The largest value that fits beside the header and the three letters of Big: 67108864 - 16 - 3
  // = 67108845 bytes.
  const std::string most(limit - 16 - 3, 'm');
  ASSERT_EQ(os_RegSetValueEx(k, "Big", 0, REG_BINARY, most.data(), static_cast<uint32_t>(most.size())), 0u);
  uint32_t rc = 1;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 64 MiB.
  EXPECT_TRUE(reg_Get(k, "Big", &rc) == most);
  EXPECT_EQ(rc, 0u);
  const std::string more(most.size() + 1, 'x');
  EXPECT_EQ(os_RegSetValueEx(k, "Big", 0, REG_BINARY, more.data(), static_cast<uint32_t>(more.size())), too_big);
  // The data that fitted under Big is now 3 bytes too long, as the name has 6 letters instead of
  // 3. Nothing may be left under the new name, hence the 2 below.
  EXPECT_EQ(os_RegSetValueEx(k, "Bigger", 0, REG_BINARY, most.data(), static_cast<uint32_t>(most.size())), too_big)
      << "the name counts too";
  EXPECT_TRUE(reg_Get(k, "Big", &rc) == most) << "the old value stays";
  EXPECT_EQ(reg_Get(k, "Bigger", &rc), "");
  EXPECT_EQ(rc, 2u);
  os_RegCloseKey(k);
}

TEST(Registry, ConnectingToAnotherComputerIsRefused) {
  char host[256] = {0};
  // One byte is held back from the zeroed buffer, so the name stays terminated even if it is cut
  // off.
  gethostname(host, sizeof host - 1);
  std::string own = std::string("\\\\") + host;
  HKEY r;
  // No computer name means the local one, and the predefined root comes back as it is. Closing
  // such a root succeeds, as the last check shows.
  EXPECT_EQ(os_RegConnectRegistry(nullptr, HKEY_LOCAL_MACHINE, &r), 0u);
  EXPECT_EQ(r, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(os_RegConnectRegistry(own.c_str(), HKEY_LOCAL_MACHINE, &r), 0u);
  EXPECT_EQ(os_RegConnectRegistry("\\\\OTHERPC", HKEY_LOCAL_MACHINE, &r), 53u);
  EXPECT_EQ(os_RegCloseKey(HKEY_LOCAL_MACHINE), 0u);
}

TEST(Registry, LeavesErrnoAndLastErrorAlone) {
  // Registry calls report through their return value alone. Both error slots get values that no
  // call here would set, so any write to them shows.
  errno = 1234;
  os_SetLastError(4321);
  HKEY k;
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &k), 2u);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(os_GetLastError(), 4321u);
}

TEST(Registry, HandlesServeManyThreadsAtOnce) {
  HKEY shared = reg_Create("SOFTWARE\\Threads");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads write through one shared handle, each to its own value, and read back through a
  // handle they open and close in every round. As no other thread touches that value, the number
  // read must be the one just written.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string name = "V" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        HKEY own;
        if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Threads", 0, KEY_ALL_ACCESS, &own) != 0) ++failures;
        uint32_t v = static_cast<uint32_t>(i), size = 4;
        if (os_RegSetValueEx(shared, name.c_str(), 0, REG_DWORD, &v, 4) != 0) ++failures;
        if (os_RegQueryValueEx(own, name.c_str(), nullptr, nullptr, &v, &size) != 0 || v != static_cast<uint32_t>(i)) ++failures;
        char n[16];
        uint32_t nl = sizeof n;
        os_RegEnumValue(own, 0, n, &nl, nullptr, nullptr, nullptr, nullptr);
        if (os_RegCloseKey(own) != 0) ++failures;
      }
    });
  }
  // The threads use the shared handle and the counter by reference, so all must have ended before
  // the count is read and the handle closed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  os_RegCloseKey(shared);
}

// ---- across processes ----

TEST(RegistryProcesses, RacingCreatorsGetExactlyOneCreatedNew) {
  constexpr int kProcs = 6, kKeys = 150;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  std::string helper = test_BinPath("reg_helper");
  // All helpers are started before the first is waited for, so that their creations overlap. Each
  // is given its own output file, so their reports cannot mix.
  for (int p = 0; p < kProcs; ++p) {
    outs.push_back(test_Root() + "/race." + std::to_string(p));
    std::string n = std::to_string(kKeys);
    const char* argv[] = {helper.c_str(), "race", outs.back().c_str(), n.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(os_ProcessStart(helper.c_str(), argv, &pid), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    uint32_t code = 99;
    ASSERT_EQ(os_ProcessWait(pid, &code), 0);
    EXPECT_EQ(code, 0u);
  }
  std::vector<std::string> marks;
  for (const std::string& o : outs) {
    marks.push_back(test_ReadFile(o));
    // One mark per key is expected from each helper. The size check also keeps the indexing in the
    // next loop within bounds.
    ASSERT_EQ(marks.back().size(), static_cast<size_t>(kKeys));
  }
  for (int i = 0; i < kKeys; ++i) {
    int created = 0;
    // An n marks a key this helper created. Over the six files each key must have exactly one:
    // none would mean a lost creation, two that both racers believed they were first.
    for (const std::string& m : marks) created += m[i] == 'n';
    EXPECT_EQ(created, 1) << "key " << i;
  }
}

// Whoever wrote a value is its owner; a FIFO that a member of the group put in a key in place of
// a value or of a key's name is a damaged store, never a reader held in open.
TEST(Registry, ValueOwnerAndFilesThatAreNoRegularFiles) {
  HKEY k = reg_Create("SOFTWARE\\Fifo");
  ASSERT_EQ(os_RegSetValueEx(k, "V", 0, REG_SZ, "x", 2), 0u);
  // Starting values other than the expected owner make it visible if the query stores nothing when
  // run as root.
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(os_RegQueryValueOwner(k, "v", &uid, &gid), 0u);
  EXPECT_EQ(uid, geteuid());
  struct stat key_st;
  const std::string key = std::string(os_RegistryDir()) + "/HKEY_LOCAL_MACHINE/k-software/k-fifo";
  ASSERT_EQ(stat(key.c_str(), &key_st), 0);
  EXPECT_EQ(gid, key_st.st_gid);  // a value has the group of its key
  EXPECT_EQ(os_RegQueryValueOwner(k, "missing", &uid, &gid), 2u);
  // Only the writer may rewrite the file in place; one the group may write has no known writer.
  struct stat value_st;
  ASSERT_EQ(stat((key + "/v-v").c_str(), &value_st), 0);
  EXPECT_EQ(value_st.st_mode & 07777, 0640u);
  // 0660 lets the group write and 0642 lets others write; either is enough for the owner to be
  // refused with 5.
  for (mode_t mode : {0660, 0642}) {
    ASSERT_EQ(chmod((key + "/v-v").c_str(), mode), 0);
    EXPECT_EQ(os_RegQueryValueOwner(k, "v", &uid, &gid), 5u) << std::oct << mode;
  }

  HKEY sub = reg_Create("SOFTWARE\\Fifo\\Sub");
  os_RegCloseKey(sub);
  // The value file and the subkey's name file are each replaced by a FIFO of the same name. A
  // plain open for reading would block on it until a writer came.
  ASSERT_EQ(unlink((key + "/v-v").c_str()), 0);
  ASSERT_EQ(mkfifo((key + "/v-v").c_str(), 0660), 0);
  ASSERT_EQ(unlink((key + "/k-sub/.name").c_str()), 0);
  ASSERT_EQ(mkfifo((key + "/k-sub/.name").c_str(), 0660), 0);
  std::atomic<int> done{0};
  uint32_t query = 0, owner = 0, enumerated = 0;
  // The calls run in their own thread so that the test can give up on them. The flag is set last,
  // once all three results are stored.
  std::thread reader([&] {
    char buf[16];
    uint32_t size = sizeof buf;
    query = os_RegQueryValueEx(k, "V", nullptr, nullptr, buf, &size);
    owner = os_RegQueryValueOwner(k, "V", &uid, &gid);
    enumerated = os_RegEnumKey(k, 0, buf, sizeof buf);
    done = 1;
  });
  // A reader still waiting after a generous bound is let go by the FIFOs' other ends.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the FIFOs are opened, because releasing the reader lets it finish and set the
  // flag. The loop above allows 2000 waits of 10 ms, about 20 seconds.
  const bool held = !done;
  int a = -1, b = -1;
  if (held) {
    // On Linux, opening a FIFO for reading and writing does not block and counts as a writer, so a
    // reader stuck in open gets through; the close then gives it the end of file.
    a = open((key + "/v-v").c_str(), O_RDWR | O_NONBLOCK);
    b = open((key + "/k-sub/.name").c_str(), O_RDWR | O_NONBLOCK);
    close(a);
    close(b);
  }
  reader.join();
  EXPECT_FALSE(held);
  EXPECT_EQ(query, 1015u);
  EXPECT_EQ(owner, 1015u);
  EXPECT_EQ(enumerated, 259u);  // a key without its name file is no key
  os_RegCloseKey(k);
}

TEST(RegistryProcesses, ReaderNeverSeesATornValue) {
  std::string helper = test_BinPath("reg_helper");
  HKEY k = reg_Create("SOFTWARE\\Torn");
  // Written before the helper starts, so the first read already finds one of the two accepted
  // values.
  ASSERT_EQ(os_RegSetValueEx(k, "V", 0, REG_BINARY, std::string(3000, 'a').data(), 3000), 0u);
  const char* argv[] = {helper.c_str(), "rewrite", "400", nullptr};
  pid_t pid;
  ASSERT_EQ(os_ProcessStart(helper.c_str(), argv, &pid), 0);
  int reads = 0, status = 0;
  std::vector<char> buf(8000);
  for (;;) {
    // The helper's end is noted before the read, not after it, so the last round reads the value
    // once more when all writing is over.
    bool done = waitpid(pid, &status, WNOHANG) == pid;
    uint32_t size = static_cast<uint32_t>(buf.size()), type = 0;
    // A missing value or any other error fails here, so the replacement may not leave even a short
    // gap in which the value is absent.
    ASSERT_EQ(os_RegQueryValueEx(k, "V", nullptr, &type, buf.data(), &size), 0u);
    std::string v(buf.data(), size);
    // Only 3000 times a or 7000 times b is whole. A mixture, or a new length with old content, is
    // a torn read.
    bool whole = v == std::string(3000, 'a') || v == std::string(7000, 'b');
    ASSERT_TRUE(whole) << "torn read of " << size << " bytes";
    ++reads;
    if (done) break;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 1);
  os_RegCloseKey(k);
}

TEST(RegistryProcesses, NotificationFiresOnceForTheWatchedKeyOnly) {
  HKEY a = reg_Create("SOFTWARE\\Watch\\A");
  HKEY b = reg_Create("SOFTWARE\\Watch\\B");
  HKEY parent = reg_Create("SOFTWARE\\Watch");
  int ev_a = os_EventCreate(false), ev_b = os_EventCreate(false);
  int ev_flat = os_EventCreate(false), ev_tree = os_EventCreate(false);
  const uint32_t filter = REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY;
  // The second argument tells whether keys below are watched too: 0 for A, B and the flat
  // registration, 1 for the tree. The last one asks for the call to return at once and signal the
  // event later.
  ASSERT_EQ(os_RegNotifyChangeKeyValue(a, 0, filter, ev_a, 1), 0u);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(b, 0, filter, ev_b, 1), 0u);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(parent, 0, REG_NOTIFY_CHANGE_LAST_SET, ev_flat, 1), 0u);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(parent, 1, REG_NOTIFY_CHANGE_LAST_SET, ev_tree, 1), 0u);

  // Another process sets a value of B: B's and the subtree's registrations fire, A's and the
  // flat one on the parent do not.
  ASSERT_EQ(reg_Kreg({"set", "HKLM\\SOFTWARE\\Watch\\B", "X_Debug", "sz", "ON"}), 0);
  // Expected signals get up to 10 seconds, as they end the wait early. The expected silence on A
  // costs its full 200 ms, so it is kept short.
  EXPECT_EQ(os_WaitAny(&ev_b, 1, 10000), OS_WAIT_OBJECT_0);
  EXPECT_EQ(os_WaitAny(&ev_tree, 1, 10000), OS_WAIT_OBJECT_0);
  EXPECT_EQ(os_WaitAny(&ev_a, 1, 200), OS_WAIT_TIMEOUT);
  EXPECT_FALSE(os_EventIsSet(ev_flat));

  // Once per arming: after a reset, a second change leaves B's event alone until re-armed;
  // a fresh registration on B shows the change was seen.
  os_EventReset(ev_b);
  int ev_b2 = os_EventCreate(false);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(b, 0, filter, ev_b2, 1), 0u);
  ASSERT_EQ(reg_Kreg({"set", "HKLM\\SOFTWARE\\Watch\\B", "X_Debug", "sz", "OFF"}), 0);
  // Waiting for the fresh registration first proves that the second change has been noticed, so
  // the check that the old event is still clear is not made too early.
  EXPECT_EQ(os_WaitAny(&ev_b2, 1, 10000), OS_WAIT_OBJECT_0);
  EXPECT_FALSE(os_EventIsSet(ev_b));

  // Deleting a value is a change too; a value set on the parent itself reaches the flat watch.
  ASSERT_EQ(reg_Kreg({"delete", "HKLM\\SOFTWARE\\Watch\\A", "Nothing"}), 2);
  ASSERT_EQ(reg_Kreg({"set", "HKLM\\SOFTWARE\\Watch", "P", "dword", "1"}), 0);
  EXPECT_EQ(os_WaitAny(&ev_flat, 1, 10000), OS_WAIT_OBJECT_0);
  // Deleting the missing value ended with 2 and changed nothing, so the registration on A is still
  // pending for the close below.
  EXPECT_FALSE(os_EventIsSet(ev_a));

  // Closing the key signals its pending registration.
  os_RegCloseKey(a);
  EXPECT_TRUE(os_EventIsSet(ev_a));
  for (HKEY k : {b, parent}) os_RegCloseKey(k);
  for (int e : {ev_a, ev_b, ev_b2, ev_flat, ev_tree}) os_EventClose(e);
}

TEST(RegistryProcesses, SubtreeNotificationSeesNewSubkeys) {
  HKEY top = reg_Create("SOFTWARE\\Tree");
  int names = os_EventCreate(false), values = os_EventCreate(false);
  // Both registrations are made before the subkey exists, so the subtree watch has to take in keys
  // that are created later.
  ASSERT_EQ(os_RegNotifyChangeKeyValue(top, 1, REG_NOTIFY_CHANGE_NAME, names, 1), 0u);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(top, 1, REG_NOTIFY_CHANGE_LAST_SET, values, 1), 0u);
  ASSERT_EQ(reg_Kreg({"create", "HKLM\\SOFTWARE\\Tree\\New"}), 0);
  EXPECT_EQ(os_WaitAny(&names, 1, 10000), OS_WAIT_OBJECT_0);
  // A new key is no value change; a value set in it is, however soon it comes.
  ASSERT_EQ(reg_Kreg({"set", "HKLM\\SOFTWARE\\Tree\\New", "V", "sz", "x"}), 0);
  EXPECT_EQ(os_WaitAny(&values, 1, 10000), OS_WAIT_OBJECT_0);
  os_RegCloseKey(top);
  os_EventClose(names);
  os_EventClose(values);
}

TEST(RegistryProcesses, RebootDropsVolatileKeysAndKeepsPersistentOnes) {
  ASSERT_EQ(reg_Kreg({"create", "-v", "HKLM\\SOFTWARE\\EWF"}), 0);
  ASSERT_EQ(reg_Kreg({"set", "HKLM\\SOFTWARE\\Brontel", "ProductName", "sz", "Nodrix"}), 0);
  ASSERT_EQ(reg_Kreg({"get", "HKLM\\SOFTWARE\\EWF"}), 2) << "key there, default value missing";
  std::filesystem::remove_all(os_RegistryVolatileDir());  // what a reboot does to the run folder
  // Listing needs only the key itself, so 2 now means that the key is gone, while the earlier get
  // failed merely for want of a default value.
  EXPECT_EQ(reg_Kreg({"list", "HKLM\\SOFTWARE\\EWF"}), 2);
  EXPECT_EQ(reg_Kreg({"get", "HKLM\\SOFTWARE\\Brontel", "ProductName"}), 0);
  HKEY k;
  uint32_t disp;
  // The whole volatile folder was removed, so creating the key has to build its parents there
  // again.
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\EWF", 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &k, &disp), 0u);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  os_RegCloseKey(k);
}

TEST(RegistryProcesses, UnprivilegedUserIsRefusedUnlessInTheGroup) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run a child as an unprivileged user";
  HKEY k = reg_Create("SOFTWARE\\Brontel");
  ASSERT_EQ(os_RegSetValueEx(k, "ProductName", 0, REG_SZ, "Nodrix", 7), 0u);
  os_RegCloseKey(k);
  chmod(test_Root().c_str(), 0755);  // the temporary root itself is not what is tested
  // setpriv drops user, group and supplementary groups and then becomes kreg, so the status
  // returned is that of kreg.
  auto as_nobody = [](const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--reuid=65534", "--regid=65534", "--clear-groups", test_BinPath("kreg")};
    a.insert(a.end(), args.begin(), args.end());
    return test_Run("/usr/bin/setpriv", a);
  };
  EXPECT_EQ(as_nobody({"get", "HKLM\\SOFTWARE\\Brontel", "ProductName"}), 5);
  EXPECT_EQ(as_nobody({"set", "HKLM\\SOFTWARE\\Brontel", "X", "sz", "y"}), 5);
  // A member of the suite group reads and writes.
  std::string store = os_RegistryDir();
  // The store is given to group 65534, which the child runs as. The child's identity stays the
  // same, so group membership alone turns the refusals into successes.
  ASSERT_EQ(test_Run("/bin/chgrp", {"-R", "65534", store}), 0);
  EXPECT_EQ(as_nobody({"get", "HKLM\\SOFTWARE\\Brontel", "ProductName"}), 0);
  EXPECT_EQ(as_nobody({"set", "HKLM\\SOFTWARE\\Brontel", "X", "sz", "y"}), 0);
}

// A value that cannot be read (too large, no regular file) is named on stderr and the listing
// goes on with the rest of the key; the exit status tells that something was left out.
TEST(RegistryProcesses, KregListNamesAnUnreadableValueAndListsTheRest) {
  // The two in the middle are damaged, so Z appears in the listing only if it went on past both of
  // them.
  for (const char* v : {"A", "M", "N", "Z"})
    ASSERT_EQ(reg_Kreg({"set", "HKLM\\SOFTWARE\\Listing", v, "sz", std::string("is ") + v}), 0);
  const std::string key = std::string(os_RegistryDir()) + "/HKEY_LOCAL_MACHINE/k-software/k-listing";
  {
    // Written by hand as no writer would: a valid head announcing more than 64 MiB.
    int fd = open((key + "/v-m").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    const uint32_t data_len = (64u << 20) + 1;
    // The 16 header bytes end with the data length at offset 12, and the one-letter name follows
    // at offset 16, which makes 17.
    unsigned char head[17] = {'K', 'R', 'V', '1', 1, 0, 0, 0, 1, 0, 0, 0};
    memcpy(head + 12, &data_len, 4);
    head[16] = 'M';
    ASSERT_EQ(write(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
    // Extends the file to the announced length, 17 + 67108865 = 67108882 bytes, without writing
    // them, so that size and header agree and the limit is what stops the reader.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sizeof head + data_len)), 0);
    close(fd);
  }
  ASSERT_EQ(unlink((key + "/v-n").c_str()), 0);
  ASSERT_EQ(mkfifo((key + "/v-n").c_str(), 0640), 0);
  const std::string out = test_Root() + "/list.out", err = test_Root() + "/list.err";
  // The shell takes kreg as $0 and the two files as $1 and $2, so the paths need no quoting, and
  // exec makes its status that of kreg.
  int status = test_Run("/bin/sh", {"-c", "exec \"$0\" list 'HKLM\\SOFTWARE\\Listing' >\"$1\" 2>\"$2\"",
                                    test_BinPath("kreg"), out, err});
  EXPECT_NE(status, 0);
  EXPECT_EQ(test_ReadFile(out), "A\tREG_SZ\tis A\nZ\tREG_SZ\tis Z\n");
  const std::string e = test_ReadFile(err);
  // The messages give the names in lower case, as in the file names v-m and v-n, though they were
  // set as M and N.
  EXPECT_NE(e.find("value \"m\": error " + std::to_string(os_WinError(EFBIG))), std::string::npos) << e;
  EXPECT_NE(e.find("value \"n\": error 1015"), std::string::npos) << e;
}
