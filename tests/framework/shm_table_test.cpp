#include "framework/cmd/cmd.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/mutex.h"
#include "platform/objname.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"
#include "support/child.h"
#include "support/testenv.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
unsigned char* B(void* t) { return static_cast<unsigned char*>(t); }
uint16_t u16(void* t, uint32_t off) { return le_U16At(t, off); }
uint32_t u32(void* t, uint32_t off) { return le_U32At(t, off); }
uint32_t own16() { return os_ProcessId() & 0xFFFFu; }

std::string helper() { return test_BinPath("tbl_helper"); }

// Codes the test process's own command handler has seen.
std::vector<CommandCode> g_seen;
void record(CommandCode c) { g_seen.push_back(c); }

// Waits (a bounded time) until a field in shared memory takes a value another process writes.
bool wait_field(void* t, uint32_t off, uint16_t want) {
  for (int i = 0; i < 400000; ++i) {
    if (u16(t, off) == want) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(25));
  }
  return false;
}

// A table of the old creators on NT: only the old forms (N = S + 60, data size L + pad + 208).
void* make_old_only(const char* name, uint32_t L) {
  void* o = shm_CreateTable(name, L);
  if (!o) return nullptr;
  uint32_t pad = L & 1;
  le_SetU32At(o, 4, L + pad + 208);
  le_SetU32At(o, SHM_TC_NOTIFY, 128 + L + pad + 60);
  return o;
}
}  // namespace

TEST(LockedTable, LayoutsOfBothPlatforms) {
  struct Case { uint32_t platform, L, S, N, size; };
  const Case cases[] = {
      {OS_PLATFORM_NT, 0, 128, 268, 544},    {OS_PLATFORM_NT, 1, 130, 270, 546},
      {OS_PLATFORM_NT, 7, 136, 276, 552},    {OS_PLATFORM_NT, 8, 136, 276, 552},
      {OS_PLATFORM_WIN9X, 0, 128, 208, 356}, {OS_PLATFORM_WIN9X, 1, 132, 212, 360},
      {OS_PLATFORM_WIN9X, 7, 136, 216, 364}, {OS_PLATFORM_WIN9X, 8, 136, 216, 364},
  };
  for (const Case& c : cases) {
    ShmTableLayout l;
    ASSERT_EQ(shm_TableLayout(c.L, c.platform, &l), 0);
    EXPECT_EQ(l.slots, c.S) << c.platform << " L=" << c.L;
    EXPECT_EQ(l.notify, c.N) << c.platform << " L=" << c.L;
    EXPECT_EQ(l.data_size, c.size) << c.platform << " L=" << c.L;
  }
  ShmTableLayout l;
  EXPECT_EQ(shm_TableLayout(UINT32_MAX - 600, OS_PLATFORM_NT, &l), -1);
  EXPECT_EQ(errno, 87);

  EXPECT_STREQ(shm_MutexName("kt_AI"), "Global\\kt_AI.mut");
  std::string n31(31, 'x');
  EXPECT_EQ(strlen(shm_MutexName(n31.c_str())), 42u);
}

TEST(LockedTable, CreatedOnNtToTheByte) {
  void* t = shm_CreateTable("kt_AI", 7);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(u32(t, 4), 552u);
  EXPECT_EQ(u32(t, 112), 7u);
  EXPECT_EQ(u32(t, 120), 136u);
  EXPECT_EQ(u32(t, 124), 276u);
  EXPECT_EQ(u16(t, 108), 0);
  EXPECT_EQ(u16(t, 110), 0);
  EXPECT_EQ(u32(t, 116), 0u);
  for (uint32_t off = 128; off < 660; ++off) ASSERT_EQ(B(t)[off], 0) << off;
  // The mutex carries the global prefix twice, as the suite's server names it.
  std::string mtx;
  ASSERT_EQ(os_ObjectPath("Global\\Global\\kt_AI.mut", nullptr, false, &mtx), 0);
  struct stat st;
  EXPECT_EQ(stat(mtx.c_str(), &st), 0) << mtx;

  // An independent reader of the file: the layout as python's struct sees it.
  std::string sec;
  ASSERT_EQ(os_ObjectPath("Global\\kt_AI", nullptr, false, &sec), 0);
  std::string script = test_Root() + "/tbl.py";
  test_WriteFile(script,
                 "import struct,sys\n"
                 "b=open(sys.argv[1],'rb').read()\n"
                 "magic,size=struct.unpack_from('<H2xI',b,0)\n"
                 "pend,own,L,cnt,S,N=struct.unpack_from('<HHIIII',b,108)\n"
                 "ns=(N-S-60)//8\n"
                 "ne=(size-8*ns-(L&1)-L-208)//8\n"
                 "print(hex(magic),len(b),size,L,S,N,ns,ne,b[76:81].decode())\n");
  test_Child py = test_SpawnChild("/usr/bin/python3", {script, sec});
  EXPECT_EQ(test_ReadLine(py), "0x4afc 660 552 7 136 276 10 32 kt_AI");
  EXPECT_EQ(test_WaitChild(py), 0);

  // An existing table is used unchanged; bad names create nothing.
  le_SetU32At(t, 128, 0x01020304);
  EXPECT_EQ(shm_CreateTable("kt_AI", 100), t);
  EXPECT_EQ(u32(t, 128), 0x01020304u);
  EXPECT_EQ(u32(t, 112), 7u);
  errno = 77;
  EXPECT_EQ(shm_CreateTable(std::string(32, 'n').c_str(), 7), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_CreateTable("", 7), nullptr);
  EXPECT_EQ(errno, 0);
}

TEST(LockedTable, CreatedOnWindows9x) {
  // The platform id is read once per process: set before anything asks for it.
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  ASSERT_EQ(os_PlatformId(), OS_PLATFORM_WIN9X);
  void* t = shm_CreateTable("kt_DI", 7);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(u32(t, 4), 364u);
  EXPECT_EQ(u32(t, 120), 136u);
  EXPECT_EQ(u32(t, 124), 216u);
}

TEST(LockedTable, OwnerBookkeepingAndRefusals) {
  void* t = shm_CreateTable("kt_AO", 16);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(shm_Lock(t), 0);
  ASSERT_EQ(shm_Lock(t), 0);
  EXPECT_EQ(u16(t, 110), own16());
  EXPECT_EQ(u32(t, 116), 2u);
  EXPECT_EQ(shm_Unlock(t), 0);
  EXPECT_EQ(u16(t, 110), own16());
  EXPECT_EQ(u32(t, 116), 1u);
  EXPECT_EQ(shm_Unlock(t), 0);
  EXPECT_EQ(u16(t, 110), 0);
  EXPECT_EQ(u32(t, 116), 0u);

  // An unlock without the lock refuses before it touches another holder's bookkeeping.
  le_SetU16At(t, 110, static_cast<uint16_t>(own16()));
  le_SetU32At(t, 116, 5);
  EXPECT_EQ(shm_Unlock(t), -1);
  EXPECT_EQ(errno, 288);
  EXPECT_EQ(u32(t, 116), 5u);
  le_SetU16At(t, 110, 0);
  le_SetU32At(t, 116, 0);

  // A pid above 65535 is recognised by its low 16 bits.
  shm_SetOwnPidForTests(0x12345);
  ASSERT_EQ(shm_Lock(t), 0);
  ASSERT_EQ(shm_Lock(t), 0);
  EXPECT_EQ(u16(t, 110), 0x2345);
  EXPECT_EQ(u32(t, 116), 2u);
  EXPECT_EQ(shm_Unlock(t), 0);
  EXPECT_EQ(shm_Unlock(t), 0);
  EXPECT_EQ(u16(t, 110), 0);
  shm_SetOwnPidForTests(0);

  // Not a locked table: NULL, the failure base of shm_Open, a section without the magic.
  unsigned char junk[700] = {};
  void* bad[] = {nullptr, kShmFailed, junk};
  for (void* b : bad) {
    errno = 77;
    EXPECT_EQ(shm_Lock(b), -1);
    EXPECT_EQ(errno, 0);
    errno = 77;
    EXPECT_EQ(shm_Unlock(b), -1);
    EXPECT_EQ(errno, 0);
    errno = 77;
    EXPECT_EQ(shm_Notify(b, 0), -1);
    EXPECT_EQ(errno, 0);
  }
  // A table that is not in the section registry could never find its handle again to unlock.
  unsigned char copy[16 + 544 + 108];
  memcpy(copy, shm_CreateTable("kt_AO", 16), sizeof copy);
  EXPECT_EQ(shm_Lock(copy), -1);
  EXPECT_EQ(errno, 8);
  // A section without a mutex of its own.
  void* plain = shm_Create("plain", 600);
  ASSERT_NE(plain, kShmFailed);
  EXPECT_EQ(shm_Lock(plain), -1);
  EXPECT_EQ(errno, 2);
}

TEST(LockedTable, InconsistentTrailerIsRefused) {
  void* t = shm_CreateTable("kt_CI", 8);
  ASSERT_NE(t, nullptr);
  struct Case { uint32_t off, value; };
  const Case cases[] = {
      {SHM_TC_NOTIFY, 136 + 20},        // N < S + 60
      {SHM_TC_SLOTS, 100},              // slots inside the user data
      {SHM_TC_LENGTH, 5000},            // L beyond the section
      {SHM_TC_NOTIFY, 0xFFFFFFF0u},     // entries beyond the section
      {4, 8 + 100},                     // data size too small for the counts
  };
  for (const Case& c : cases) {
    uint32_t saved = u32(t, c.off);
    le_SetU32At(t, c.off, c.value);
    errno = 77;
    EXPECT_EQ(shm_Notify(t, 0), -1) << c.off;
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(shm_RegisterNotify(t, 5), -1) << c.off;
    EXPECT_EQ(errno, 0);
    char buf[4];
    EXPECT_EQ(shm_ReadTable(t, buf, 4, 0), -1) << c.off;
    EXPECT_EQ(u16(t, 110), 0) << "the lock was given back";
    le_SetU32At(t, c.off, saved);
  }
  EXPECT_EQ(shm_Notify(t, 0), 0);
}

TEST(LockedTable, BoundedCopies) {
  void* t = shm_CreateTable("kt_DO", 10);
  ASSERT_NE(t, nullptr);
  const char in[] = "0123456789";
  EXPECT_EQ(shm_WriteTable(t, in, 10, 0), 0);
  char out[16] = {};
  EXPECT_EQ(shm_ReadTable(t, out, 4, 6), 0);  // offset + n = L
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_EQ(shm_ReadTable(t, out, 0, 10), 0);
  struct Case { uint32_t n, offset; };
  const Case refused[] = {{5, 6}, {11, 0}, {1, 10}, {4, 0xFFFFFFFEu}, {0xFFFFFFFFu, 2}};
  for (const Case& c : refused) {
    errno = 0;
    EXPECT_EQ(shm_ReadTable(t, out, c.n, c.offset), -1) << c.n << "@" << c.offset;
    EXPECT_EQ(errno, 67);
    EXPECT_EQ(shm_WriteTable(t, in, c.n, c.offset), -1) << c.n << "@" << c.offset;
    EXPECT_EQ(errno, 67);
  }
  EXPECT_EQ(u16(t, 110), 0);
  EXPECT_EQ(B(t)[128 + 10], 0);  // the padding byte stayed
}

TEST(LockedTable, DeadHolderLeavesCleanBookkeeping) {
  void* t = shm_CreateTable("kt_AI", 16);
  ASSERT_NE(t, nullptr);
  test_Child c = test_SpawnChild(helper(), {"die", "kt_AI"});
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(test_ReadLine(c), "locked");
  EXPECT_EQ(u16(t, 110), static_cast<uint32_t>(c.pid) & 0xFFFF);
  EXPECT_EQ(u32(t, 116), 2u);
  kill(c.pid, SIGKILL);
  EXPECT_EQ(test_WaitChild(c), 128 + SIGKILL);
  // As if the dead owner's low pid bits were ours: its count must not pass to us.
  le_SetU16At(t, 110, static_cast<uint16_t>(own16()));
  le_SetU32At(t, 116, 7);

  EXPECT_EQ(shm_Lock(t), 0);
  EXPECT_EQ(u16(t, 110), own16());
  EXPECT_EQ(u32(t, 116), 1u);
  EXPECT_EQ(shm_Unlock(t), 0);
  EXPECT_EQ(u16(t, 110), 0);
  EXPECT_EQ(u32(t, 116), 0u);
  EXPECT_EQ(shm_WaitMutex(t), 0);  // no longer abandoned
  EXPECT_EQ(shm_ReleaseMutex(t), 0);
}

TEST(LockedTable, SlotAboveTenRefusedWithoutTheLock) {
  void* t = shm_CreateTable("kt_AI", 16);
  ASSERT_NE(t, nullptr);
  test_Child c = test_SpawnChild(helper(), {"hold", "kt_AI", "3000"});
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(test_ReadLine(c), "locked");
  const uint16_t holder = static_cast<uint16_t>(c.pid);
  // Each returns while the helper still holds the table: none of them waited for the lock.
  errno = 0;
  EXPECT_EQ(shm_Notify(t, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(shm_NotifyOthers(t, 0xFFFFFFFFu), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(shm_ClaimReader(t, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(shm_WaitPending(t, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(shm_WaitPending(t, 0), -1);
  EXPECT_EQ(errno, 67);
  errno = 77;
  EXPECT_EQ(shm_WaitReader(t, 11), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_WaitReader(t, 0), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(u16(t, 110), holder);
  // A valid call waits for the holder.
  EXPECT_EQ(shm_Notify(t, 1), 0);
  EXPECT_EQ(test_ReadLine(c), "unlocked");
  EXPECT_EQ(test_WaitChild(c), 0);
}

namespace {
enum class Form { kNt, kOldOnly, k9x };

// Notification of one slot and of the whole table, through the array that each layout serves.
// The test process plays the reader and registrant itself (its own pid is dispatched on the
// notifying thread); foreign entries carry pids without a mailslot.
void CheckNotification(Form form) {
  ASSERT_EQ(cmd_InstallHandler(record), nullptr);
  void* t = form == Form::kOldOnly ? make_old_only("kt_XX", 7) : shm_CreateTable("kt_XX", 7);
  ASSERT_NE(t, nullptr);
  const uint32_t S = u32(t, 120), N = u32(t, 124);
  EXPECT_EQ(S, 136u);
  EXPECT_EQ(N, form == Form::kNt ? 276u : form == Form::kOldOnly ? 196u : 216u);
  // Slot k and entry i of the form that notification uses here, and of the one it leaves.
  const bool wide = form != Form::kOldOnly;
  const uint32_t slot0 = form == Form::kNt ? S + 60 : S, slot_size = wide ? 8 : 6;
  const uint32_t entry0 = form == Form::kNt ? N + 128 : N, entry_size = wide ? 8 : 4;
  auto slot = [&](uint32_t k) { return slot0 + (k - 1) * slot_size; };
  auto entry = [&](uint32_t i) { return entry0 + i * entry_size; };
  auto waiting = [&](uint32_t k) { return slot(k) + (wide ? 4 : 2); };
  auto missed = [&](uint32_t k) { return slot(k) + (wide ? 6 : 4); };
  auto set_pid = [&](uint32_t off, uint32_t pid) {
    if (wide) le_SetU32At(t, off, pid);
    else le_SetU16At(t, off, static_cast<uint16_t>(pid));
  };
  auto pid_at = [&](uint32_t off) { return wide ? u32(t, off) : u16(t, off); };

  // Slot 3 waiting gets 32; slot 4 idle counts a miss; registrations are untouched.
  EXPECT_EQ(shm_ClaimReader(t, 3), 0);
  EXPECT_EQ(pid_at(slot(3)), wide ? os_ProcessId() : own16());
  le_SetU16At(t, waiting(3), 1);
  set_pid(slot(4), 4242);
  ASSERT_EQ(shm_RegisterNotify(t, -5), 0);
  EXPECT_EQ(pid_at(entry(0)), wide ? os_ProcessId() : own16());
  EXPECT_EQ(le_LoadI16(B(t) + entry(0) + (wide ? 4 : 2)), -5);
  if (form == Form::kNt) {
    EXPECT_EQ(u16(t, N), own16()) << "registration fills the old list too";
  }
  le_SetU16At(t, SHM_TC_PENDING, 1);
  EXPECT_EQ(shm_Notify(t, 3), 0);
  EXPECT_EQ(g_seen, std::vector<CommandCode>{32});
  EXPECT_EQ(u16(t, missed(3)), 0);
  EXPECT_EQ(u16(t, SHM_TC_PENDING), 0);
  EXPECT_EQ(shm_Notify(t, 4), 0);
  EXPECT_EQ(u16(t, missed(4)), 1);
  EXPECT_EQ(g_seen.size(), 1u);
  EXPECT_NE(pid_at(entry(0)), 0u);

  // Whole table, skipping the caller: its slot and registration stay, foreign ones are served.
  set_pid(entry(5), 4243);
  le_StoreI16(B(t) + entry(5) + (wide ? 4 : 2), 9);
  set_pid(entry(31), 4244);
  EXPECT_EQ(shm_NotifyOthers(t, 0), 0);
  EXPECT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(pid_at(entry(5)), 0u);
  EXPECT_EQ(pid_at(entry(31)), 0u);
  EXPECT_NE(pid_at(entry(0)), 0u);
  EXPECT_EQ(u16(t, missed(3)), 0);
  EXPECT_EQ(u16(t, missed(4)), 2);
  EXPECT_EQ(u16(t, missed(1)), 0) << "free slots are skipped too";

  // Whole table: the own registration is delivered once, sign-widened.
  EXPECT_EQ(shm_Notify(t, 0), 0);
  EXPECT_EQ(g_seen, (std::vector<CommandCode>{32, 32, 0xFFFFFFFBu}));
  EXPECT_EQ(pid_at(entry(0)), 0u);
  EXPECT_EQ(u16(t, missed(1)), 1) << "a free slot counts a miss";
  EXPECT_EQ(shm_Notify(t, 0), 0);
  EXPECT_EQ(g_seen.size(), 4u);  // only slot 3's 32 again
  if (form == Form::kNt) {
    // Delivery through the new list leaves the old list's entry, which older readers serve.
    EXPECT_EQ(u16(t, N), own16());
    EXPECT_EQ(shm_UnregisterNotify(t), 0);
    EXPECT_EQ(u16(t, N), 0);
  }
  EXPECT_EQ(shm_UnregisterNotify(t), -1);
  EXPECT_EQ(errno, 2);
  ASSERT_EQ(shm_RegisterNotify(t, 6), 0);
  EXPECT_EQ(shm_UnregisterNotify(t), 0);
  EXPECT_EQ(shm_Notify(t, 0), 0);
  EXPECT_EQ(g_seen.size(), 5u) << "an unregistered process gets nothing, in either list";

  // A full list without an own entry.
  for (uint32_t i = 0; i < SHM_NOTIFY_ENTRIES; ++i) set_pid(entry(i), 5000 + i);
  EXPECT_EQ(shm_RegisterNotify(t, 1), -1);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(u16(t, 110), 0);

  // Claiming slot 0 clears every slot.
  EXPECT_EQ(shm_ClaimReader(t, 0), 10);
  for (uint32_t k = 1; k <= 10; ++k) {
    EXPECT_EQ(pid_at(slot(k)), 0u) << k;
    EXPECT_EQ(u16(t, missed(k)), 0) << k;
  }
  // The form that notification leaves alone stays zero.
  if (form == Form::kNt) {
    for (uint32_t off = S + 6; off < S + 60; ++off) EXPECT_EQ(B(t)[off], 0) << off;
  }
  cmd_RemoveHandler();
}
}  // namespace

TEST(LockedTable, NotificationOnNt) { CheckNotification(Form::kNt); }
TEST(LockedTable, NotificationOfAnOldOnlyTable) { CheckNotification(Form::kOldOnly); }
TEST(LockedTable, NotificationOnWindows9x) {
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  ASSERT_EQ(os_PlatformId(), OS_PLATFORM_WIN9X);
  CheckNotification(Form::k9x);
}

namespace {
// A reader in another process: code 32 ends its wait; a notification before the next wait
// counts as missed and ends that wait at once.
void CheckReaderAcrossProcesses() {
  ASSERT_EQ(cmd_InstallHandler(record), nullptr);
  void* t = shm_CreateTable("kt_AI", 7);
  ASSERT_NE(t, nullptr);
  test_Child c = test_SpawnChild(helper(), {"reader", "kt_AI", "2"});
  ASSERT_GT(c.pid, 0);
  const bool nt = os_PlatformId() == OS_PLATFORM_NT;
  const uint32_t slot2 = u32(t, 120) + (nt ? 60 : 0) + 8;
  ASSERT_TRUE(wait_field(t, slot2 + 4, 1)) << "the reader never waited";
  EXPECT_EQ(u32(t, slot2), static_cast<uint32_t>(c.pid));
  EXPECT_EQ(shm_Notify(t, 2), 0);
  EXPECT_EQ(test_ReadLine(c), "woke 32");
  ASSERT_TRUE(wait_field(t, slot2 + 4, 0));
  EXPECT_EQ(shm_Notify(t, 2), 0);  // nobody waits: missed
  EXPECT_EQ(u16(t, slot2 + 6), 1);
  EXPECT_EQ(cmd_Send(static_cast<uint32_t>(c.pid), 77), 0);
  EXPECT_EQ(test_ReadLine(c), "woke again, codes 0");
  EXPECT_EQ(test_WaitChild(c), 0);
  EXPECT_EQ(u16(t, slot2 + 6), 0);
  EXPECT_EQ(u16(t, slot2 + 4), 0);
  cmd_RemoveHandler();
}
}  // namespace

TEST(LockedTable, ReaderInAnotherProcessOnNt) { CheckReaderAcrossProcesses(); }
TEST(LockedTable, ReaderInAnotherProcessOnWindows9x) {
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  ASSERT_EQ(os_PlatformId(), OS_PLATFORM_WIN9X);
  CheckReaderAcrossProcesses();
}

TEST(LockedTable, RegistrationsAcrossProcessesDeliveredOnce) {
  ASSERT_EQ(cmd_InstallHandler(record), nullptr);
  void* t = shm_CreateTable("kt_DI", 40);
  ASSERT_NE(t, nullptr);
  test_Child a = test_SpawnChild(helper(), {"register", "kt_DI", "7"});
  test_Child b = test_SpawnChild(helper(), {"register", "kt_DI", "-3"});
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  ASSERT_EQ(test_ReadLine(a), "registered");
  ASSERT_EQ(test_ReadLine(b), "registered");
  ASSERT_EQ(shm_RegisterNotify(t, 5), 0);

  EXPECT_EQ(shm_NotifyOthers(t, 0), 0);  // both helpers; the own registration stays
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(shm_Notify(t, 0), 0);        // now the own one; the helpers' are used up
  EXPECT_EQ(g_seen, std::vector<CommandCode>{5});
  EXPECT_EQ(shm_Notify(t, 0), 0);
  EXPECT_EQ(g_seen.size(), 1u);
  for (test_Child* c : {&a, &b}) EXPECT_EQ(cmd_Send(static_cast<uint32_t>(c->pid), 999), 0);
  EXPECT_EQ(test_ReadLine(a), "code 7");
  EXPECT_EQ(test_ReadLine(a), "code 999");
  EXPECT_EQ(test_ReadLine(b), "code -3");
  EXPECT_EQ(test_ReadLine(b), "code 999");
  EXPECT_EQ(test_WaitChild(a), 0);
  EXPECT_EQ(test_WaitChild(b), 0);
  cmd_RemoveHandler();
}

TEST(LockedTable, WaitersAndNotifierNeverLoseAWakeUp) {
  // One notification per round, racing the reader's next wait: each must end exactly one wait,
  // either by its 32 or as a missed notification. A lost one leaves the reader stuck.
  void* t = shm_CreateTable("kt_AI", 4);
  ASSERT_NE(t, nullptr);
  const uint32_t rounds = 500;
  test_Child c = test_SpawnChild(helper(), {"loop", "kt_AI", "1", std::to_string(rounds)});
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(test_ReadLine(c), "ready");
  const uint32_t waiting1 = u32(t, 120) + 60 + 4;
  for (uint32_t r = 0; r < rounds; ++r) {
    // Odd rounds notify the moment the reader shows it waits, even ones whenever they come.
    if (r % 2) ASSERT_TRUE(wait_field(t, waiting1, 1));
    else if (r % 3) std::this_thread::sleep_for(std::chrono::microseconds(r % 7 * 20));
    ASSERT_EQ(shm_Notify(t, 1), 0);
    bool moved = false;
    for (int i = 0; i < 200000 && !moved; ++i) {
      moved = u32(t, 128) > r;
      if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(25));
    }
    ASSERT_TRUE(moved) << "round " << r << " lost its wake-up";
  }
  EXPECT_EQ(test_ReadLine(c), "done " + std::to_string(rounds));
  EXPECT_EQ(test_WaitChild(c), 0);
  EXPECT_EQ(u16(t, u32(t, 120) + 60 + 6), 0) << "no notification left over";
}

TEST(LockedTable, PendingChangesAndTheReadersSlot) {
  void* t = shm_CreateTable("kt_AI", 4);
  ASSERT_NE(t, nullptr);
  const uint32_t slot1 = u32(t, 120) + 60;
  // Without a command channel nothing could end the wait.
  EXPECT_EQ(shm_WaitReader(t, 1), -1);
  EXPECT_EQ(errno, 1);
  ASSERT_EQ(cmd_InstallHandler(record), nullptr);
  EXPECT_EQ(shm_WaitPending(t, 1), 0);  // nothing pending: at once, slot untouched
  EXPECT_EQ(u32(t, slot1), 0u);

  ASSERT_EQ(shm_MarkPending(t), 0);
  ASSERT_EQ(shm_MarkPending(t), 0);
  EXPECT_EQ(u16(t, 108), 2);
  EXPECT_EQ(shm_Notify(t, 1), 0);  // nobody waits yet: a miss
  EXPECT_EQ(u16(t, 108), 1);
  EXPECT_EQ(shm_WaitPending(t, 1), 0);  // pending: waits, and the miss ends it at once
  EXPECT_EQ(u32(t, slot1), os_ProcessId());
  EXPECT_EQ(u16(t, slot1 + 6), 0);
  EXPECT_EQ(u16(t, slot1 + 4), 0);
  EXPECT_TRUE(g_seen.empty());

  // Another process's slot is not ours to wait on; a claim takes it over and says whose it was.
  le_SetU32At(t, slot1, 4242);
  EXPECT_EQ(shm_WaitReader(t, 1), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(u16(t, 110), 0);
  EXPECT_EQ(shm_ClaimReader(t, 1), 4242);
  EXPECT_EQ(u32(t, slot1), os_ProcessId());
  EXPECT_EQ(u16(t, u32(t, 120)), own16()) << "the old form shows the claim too";
  EXPECT_EQ(u16(t, 108), 0);
  cmd_RemoveHandler();
}

namespace {
void* g_lock_table = nullptr;
std::atomic<int> g_phase{0};  // 1: handler holds the channel, 2: notifier is under way
void lock_table_in_handler(CommandCode c) {
  if (c != 7) {
    g_seen.push_back(c);
    return;
  }
  g_phase = 1;
  while (g_phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Give the notifier time to take the table lock and reach the channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shm_Lock(g_lock_table), 0);
  EXPECT_EQ(shm_Unlock(g_lock_table), 0);
}
}  // namespace

TEST(LockedTable, OwnNotificationNeverHoldsTheTableAgainstARunningHandler) {
  // A handler running on one thread takes the table lock while another thread notifies this
  // process: the notifier must not wait for the channel while it holds the table.
  g_seen.clear();
  ASSERT_EQ(cmd_InstallHandler(lock_table_in_handler), nullptr);
  g_lock_table = shm_CreateTable("kt_AI", 4);
  ASSERT_NE(g_lock_table, nullptr);
  ASSERT_EQ(shm_RegisterNotify(g_lock_table, 8), 0);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 20000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done) {
      fprintf(stderr, "notifier and handler deadlocked on the table and channel locks\n");
      _exit(1);
    }
  });
  std::thread sender([] { cmd_Send(os_ProcessId(), 7); });
  while (g_phase.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_phase = 2;
  EXPECT_EQ(shm_Notify(g_lock_table, 0), 0);
  sender.join();
  done = true;
  watchdog.join();
  EXPECT_EQ(g_seen, std::vector<CommandCode>{8});
  cmd_RemoveHandler();
}

// --- Sections whose headers do not match their size -----------------------------------------

namespace {
// Makes the page after [base, base + size) inaccessible where nothing else lies there, so that a
// read or write past the section faults instead of passing unseen. false when the page is taken
// (the explicit expectations of the tests still hold then).
bool guard_after(void* base, uint64_t size) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uintptr_t end = reinterpret_cast<uintptr_t>(base) + (size + page - 1) / page * page;
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
  void* g = mmap(reinterpret_cast<void*>(end), page, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (g == MAP_FAILED) return false;
  if (g != reinterpret_cast<void*>(end)) {
    munmap(g, page);
    return false;
  }
  return true;
}

// A section of exactly these bytes under the run folder, with a table mutex of its name, as any
// member of the suite could publish it; attached.
void* foreign_table(const char* name, const std::string& bytes) {
  std::string dir = os_RunDir() + "/Global";
  std::filesystem::create_directories(dir);
  test_WriteFile(dir + "/" + name, bytes);
  bool existed = false;
  std::string mutex = std::string("Global\\") + shm_MutexName(name);
  OsMutex* m = os_MutexCreate(mutex.c_str(), sys_SharedSecurity()->descriptor, &existed);
  if (!m) return nullptr;
  os_MutexClose(m);  // the mutex stays under its name; the lock opens it again by that name
  void* b = shm_Open(name);
  return b == kShmFailed ? nullptr : b;
}

std::string section_bytes(uint32_t data_size, uint32_t L, uint32_t S, uint32_t N) {
  std::string s(SHM_HEADER_SIZE + data_size, '\0');
  le_SetU16At(s.data(), 0, SHM_MAGIC);
  le_SetU32At(s.data(), 4, data_size);
  if (data_size >= 20) {
    le_SetU32At(s.data(), SHM_TC_LENGTH, L);
    le_SetU32At(s.data(), SHM_TC_SLOTS, S);
    le_SetU32At(s.data(), SHM_TC_NOTIFY, N);
  }
  return s;
}
}  // namespace

TEST(LockedTable, SectionTooShortForItsControlBlockIsRefusedUntouched) {
  // The magic and 4 data bytes: the TableControl would lie past the section's end.
  void* t = foreign_table("kt_errors", section_bytes(4, 0, 0, 0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(shm_MappedSize(t), 112u);
  using Op = std::function<int()>;
  const std::pair<const char*, Op> ops[] = {
      {"lock", [&] { return shm_Lock(t); }},
      {"unlock", [&] { return shm_Unlock(t); }},
      {"mark pending", [&] { return shm_MarkPending(t); }},
      {"wait pending", [&] { return shm_WaitPending(t, 1); }},
      {"notify", [&] { return shm_Notify(t, 0); }},
      {"register", [&] { return shm_RegisterNotify(t, 5); }},
  };
  for (const auto& [what, op] : ops) {
    errno = 77;
    EXPECT_EQ(op(), -1) << what;
    EXPECT_EQ(errno, 0) << what;
  }
  // The rest of the page behind the section (readable, but not the section's) stayed as it was.
  for (uint32_t off = 108; off < 128; ++off) EXPECT_EQ(B(t)[off], 0) << off;
  EXPECT_EQ(shm_UserLength(t), 0u);
}

TEST(LockedTable, RegistrationUsesOnlyTheNewEntriesTheSectionHolds) {
  // NT layout with room for one new-form notify entry, ending at a page end.
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  const uint32_t L = page - SHM_HEADER_SIZE - 296;  // even: no padding byte
  const uint32_t S = SHM_USER_OFFSET + L, N = S + 140;
  void* t = foreign_table("kt_AO", section_bytes(L + 296, L, S, N));
  ASSERT_NE(t, nullptr);
  guard_after(t, page);
  const uint32_t wide = N + 128;  // the new list
  ASSERT_EQ(shm_RegisterNotify(t, 5), 0);
  EXPECT_EQ(u32(t, wide), os_ProcessId());
  // Another process finds the one entry taken: the list is full, nothing past it is looked at.
  shm_SetOwnPidForTests(0x4321);
  errno = 77;
  EXPECT_EQ(shm_RegisterNotify(t, 6), -1);
  EXPECT_EQ(errno, 4);
  shm_SetOwnPidForTests(0);
  EXPECT_EQ(u32(t, wide), os_ProcessId());
  EXPECT_EQ(shm_UnregisterNotify(t), 0);
  EXPECT_EQ(u32(t, wide), 0u);
}

TEST(LockedTable, DataSizeGrownAfterTheAttachIsNotBelieved) {
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  const uint32_t L = 2 * page - SHM_HEADER_SIZE - 544;
  void* t = shm_CreateTable("kt_DI", L);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(shm_MappedSize(t), 2u * page);
  guard_after(t, 2 * page);
  // Another process rewrites the header as if the section were a page longer.
  const uint32_t grown = L + page;
  le_SetU32At(t, 4, grown + 544);
  le_SetU32At(t, SHM_TC_LENGTH, grown);
  le_SetU32At(t, SHM_TC_SLOTS, SHM_USER_OFFSET + grown);
  le_SetU32At(t, SHM_TC_NOTIFY, SHM_USER_OFFSET + grown + 140);
  char buf[4] = {};
  errno = 77;
  EXPECT_EQ(shm_ReadTable(t, buf, 4, 2 * page - SHM_USER_OFFSET + 16), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_WriteTable(t, buf, 4, 2 * page - SHM_USER_OFFSET + 16), -1);
  EXPECT_EQ(shm_Notify(t, 0), -1);
  EXPECT_EQ(shm_RegisterNotify(t, 1), -1);
  EXPECT_EQ(shm_ClaimReader(t, 1), -1);
  EXPECT_LE(shm_UserLength(t), 2u * page - SHM_USER_OFFSET);
  // The lock itself still works: the TableControl lies inside the section.
  EXPECT_EQ(shm_Lock(t), 0);
  EXPECT_EQ(shm_Unlock(t), 0);
}
