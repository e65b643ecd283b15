/*
 * Checks named mutexes that live in files below the run folder and are shared by handles, threads
 * and processes. Ownership belongs to a thread, so the tests use short-lived threads to ask what
 * others see, and plat_helper wherever a separate process must create, hold or open the mutex. The
 * helper answers in single lines, which the tests compare as text. Creating reports whether the
 * object was there already, and a lock whose owner died is handed on as abandoned.
 */
#include "platform/mutex.h"
#include "platform/objname.h"
#include "platform/security.h"
#include "platform/winerr.h"
#include "plat_child.h"
#include "support/testenv.h"

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {
const char* kName = "Global\\Global\\kt_AI.mut";

std::string helper() { return test_BinPath("plat_helper"); }
}  // namespace

TEST(NamedMutex, CreateOrOpenTellsWhetherItExisted) {
  // Starts as true so that the false expected below proves the call wrote it.
  bool existed = true;
  OsMutex* a = os_MutexCreate(kName, os_SharedSecurity(), &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(os_GetLastError(), 0u);
  OsMutex* b = os_MutexCreate(kName, os_SharedSecurity(), &existed);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(existed);
  // A successful create still leaves 183 when the mutex existed, so a caller can tell without the
  // flag.
  EXPECT_EQ(os_GetLastError(), 183u);
  EXPECT_EQ(errno, 183);
  OsMutex* c = os_MutexOpen(kName);
  ASSERT_NE(c, nullptr);

  // One object behind every handle: a lock through one is seen through the others.
  ASSERT_EQ(os_MutexLock(a, OS_INFINITE), OS_WAIT_OBJECT_0);
  // This needs another thread: the owner itself would get the mutex again at once, whichever
  // handle it used.
  std::thread([&] { EXPECT_EQ(os_MutexLock(c, 20), OS_WAIT_TIMEOUT); }).join();
  EXPECT_EQ(os_MutexUnlock(b), 0);  // same thread, same mutex
  std::thread([&] {
    EXPECT_EQ(os_MutexLock(c, 1000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(os_MutexUnlock(c), 0);
  }).join();

  std::string path;
  ASSERT_EQ(os_ObjectPath(kName, nullptr, false, &path), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Owner and group may read and write, others nothing; the group is the suite's, which decides
  // who may open the mutex.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, os_SharedSecurity()->gid);
  os_MutexClose(a);
  os_MutexClose(b);
  os_MutexClose(c);
}

TEST(NamedMutex, OpenRefusesMissingAndForeignObjects) {
  std::string dir = os_RunDir() + "/Global";
  ASSERT_EQ(os_MakeDirs(dir.c_str()), 0);
  test_WriteFile(dir + "/short", "MUTX");
  test_WriteFile(dir + "/zeros", std::string(4096, '\0'));  // right size, no magic
  std::string wrong_version(4096, '\0');
  // The length 8 is given because the literal contains NULs and would otherwise end after five
  // bytes. The magic is right here, so the refusal must come from the bytes after it.
  wrong_version.replace(0, 8, std::string("MUTX\x02\0\0\0", 8));
  test_WriteFile(dir + "/version", wrong_version);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0770), 0);
  // The link must be refused as such, with 13; following it would reach a device.
  ASSERT_EQ(symlink("/dev/zero", (dir + "/link").c_str()), 0);

  struct Case { const char* name; uint32_t err; };
  const Case cases[] = {
      {"Global\\missing", 2}, {"Global\\short", 6},  {"Global\\zeros", 6},
      {"Global\\version", 6}, {"Global\\folder", 13}, {"Global\\link", 13},
      {"", 123},
  };
  for (const Case& c : cases) {
    // Cleared so that an error left by the case before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(os_MutexOpen(c.name), nullptr) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.name;
    // Create-or-open must not replace a foreign object either.
    if (c.err != 2) {
      // The missing name is left out, since creating it would rightly succeed.
      EXPECT_EQ(os_MutexCreate(c.name, os_SharedSecurity(), nullptr), nullptr) << c.name;
    }
  }
}

TEST(NamedMutex, RecursiveAndOwnedByAThread) {
  OsMutex* m = os_MutexCreate(kName, os_SharedSecurity(), nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(os_MutexUnlock(m), -1);
  EXPECT_EQ(errno, 288);
  ASSERT_EQ(os_MutexLock(m, OS_INFINITE), OS_WAIT_OBJECT_0);
  // A wait of 0 succeeds for the owner and raises the depth to 2, so two unlocks are needed: after
  // the first, other threads still time out, and a third fails with 288.
  ASSERT_EQ(os_MutexLock(m, 0), OS_WAIT_OBJECT_0);
  std::thread([&] {
    EXPECT_EQ(os_MutexUnlock(m), -1);  // not the owner
    EXPECT_EQ(errno, 288);
    EXPECT_EQ(os_MutexLock(m, 0), OS_WAIT_TIMEOUT);
  }).join();
  EXPECT_EQ(os_MutexUnlock(m), 0);
  std::thread([&] { EXPECT_EQ(os_MutexLock(m, 0), OS_WAIT_TIMEOUT); }).join();  // still held once
  EXPECT_EQ(os_MutexUnlock(m), 0);
  EXPECT_EQ(os_MutexUnlock(m), -1);
  EXPECT_EQ(errno, 288);
  std::thread([&] {
    EXPECT_EQ(os_MutexLock(m, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(os_MutexUnlock(m), 0);
  }).join();
  EXPECT_EQ(os_MutexLock(nullptr, 0), OS_WAIT_FAILED);
  EXPECT_EQ(errno, 6);
  os_MutexClose(m);
}

TEST(NamedMutex, HolderKilledLeavesItAbandonedForTheNextLocker) {
  struct Case { int depth; bool wait_while_killed; };
  // Depths 1 and 3 are locked after the holder has died; the last case has a thread waiting
  // without limit around the kill.
  const Case cases[] = {{1, false}, {3, false}, {2, true}};
  int round = 0;
  for (const Case& c : cases) {
    // Each round gets its own name, ending in mut0, mut1 or mut2, so no state carries over from
    // the round before.
    std::string name = kName + std::to_string(round++);
    OsMutex* m = os_MutexCreate(name.c_str(), os_SharedSecurity(), nullptr);
    ASSERT_NE(m, nullptr);
    TestChild h = child_Spawn(helper(), {"hold", name, std::to_string(c.depth)});
    // "held" comes after the last of the helper's locks, so the kill cannot hit a half-taken
    // mutex.
    ASSERT_EQ(child_ReadLine(h), "held") << c.depth;
    EXPECT_EQ(os_MutexLock(m, 20), OS_WAIT_TIMEOUT);
    std::atomic<uint32_t> got{OS_WAIT_FAILED};
    std::thread waiter;
    // Whether this thread is already blocked when the kill comes is left open; it must get the
    // abandoned mutex either way.
    if (c.wait_while_killed) waiter = std::thread([&] { got = os_MutexLock(m, OS_INFINITE); });
    kill(h.pid, SIGKILL);
    EXPECT_EQ(child_Wait(&h), 128 + SIGKILL);
    if (c.wait_while_killed) {
      // The join makes got final and also ends the thread that now owns the mutex.
      waiter.join();
      EXPECT_EQ(got.load(), OS_WAIT_ABANDONED);
      EXPECT_EQ(os_MutexUnlock(m), -1);  // owned by the waiter thread, not by this one
      EXPECT_EQ(errno, 288);
      // The waiter thread ended holding it: abandoned again, as a Windows thread leaves it.
      EXPECT_EQ(os_MutexLock(m, 1000), OS_WAIT_ABANDONED);
    } else {
      EXPECT_EQ(os_MutexLock(m, 1000), OS_WAIT_ABANDONED) << c.depth;
    }
    // The dead holder's recursion is not inherited: one release frees it for everybody.
    EXPECT_EQ(os_MutexUnlock(m), 0);
    std::thread([&] {
      EXPECT_EQ(os_MutexLock(m, 0), OS_WAIT_OBJECT_0);
      EXPECT_EQ(os_MutexUnlock(m), 0);
    }).join();
    os_MutexClose(m);
  }
}

TEST(NamedMutex, ProcessesRacingToCreateGetOneCreator) {
  std::vector<TestChild> kids;
  // All eight start before the first answer is read, so that their creates can overlap.
  for (int i = 0; i < 8; ++i) kids.push_back(child_Spawn(helper(), {"create", kName}));
  int created = 0, existed = 0;
  for (TestChild& k : kids) {
    std::string line = child_ReadLine(k);
    // Flag and error number must agree: "new" only with 0 and "existed" only with 183. Anything
    // else, such as an "error" line, fails the test.
    if (line == "new 0") ++created;
    else if (line == "existed 183") ++existed;
    else ADD_FAILURE() << line;
    EXPECT_EQ(child_Wait(&k), 0);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 7);
  // Nothing half-built is left behind.
  std::string path;
  ASSERT_EQ(os_ObjectPath(kName, nullptr, false, &path), 0);
  std::string dir = path.substr(0, path.rfind('/'));
  // -A lists dot files as well, so a leftover temporary file would show up beside the mutex.
  EXPECT_EQ(child_Output("/bin/ls", {"-A", dir}), "kt_AI.mut\n");
}

TEST(NamedMutex, RefusedToAnotherUserOutsideTheSuiteGroup) {
  if (!child_CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to drop to uid 65534";
  // Let the unprivileged account reach the run folder; the object's own rights must decide.
  chmod(test_Root().c_str(), 0711);
  // 0711 lets others pass through the folder to a known name without listing it.
  chmod(os_RunDir().c_str(), 0711);
  // The mutex is made by a process whose suite group is 65534 (nogroup).
  setenv("KESTRAVA_GROUP", "65534", 1);
  // The helper inherits the variable and gives the mutex to group 65534. Its file outlasts the
  // process, so the two opens below find it.
  EXPECT_EQ(child_Output(helper(), {"create", kName}), "new 0\n");
  unsetenv("KESTRAVA_GROUP");
  const std::string setpriv = "/usr/bin/setpriv";
  // Group 65534 matches the file's group and gets the lock; with 65533 the caller is neither owner
  // nor group, and mode 0660 leaves it error 5.
  EXPECT_EQ(child_Output(setpriv, child_AsNobody("65534", {helper(), "open", kName})), "lock 0\n");
  EXPECT_EQ(child_Output(setpriv, child_AsNobody("65533", {helper(), "open", kName})), "error 5\n");
}
