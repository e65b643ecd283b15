#include "framework/shm/table.h"

#include "framework/shm/table_int.h"
#include "framework/sys/le.h"
#include "platform/mutex.h"
#include "platform/objname.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {
constexpr uint32_t kMutexNameSize = 50;

std::once_flag g_pid_once;
uint32_t g_pid = 0;
std::atomic<uint32_t> g_test_pid{0};

// How deep this thread holds each table mutex. The shared owner fields are bookkeeping for
// other processes; only a thread that holds the lock may change them.
struct HeldMutex {
  OsMutex* m;
  uint32_t depth;
};
thread_local std::vector<HeldMutex> t_held;

uint32_t* held_depth(OsMutex* m, bool add) {
  for (HeldMutex& h : t_held)
    if (h.m == m) return &h.depth;
  if (!add) return nullptr;
  t_held.push_back({m, 0});
  return &t_held.back().depth;
}

void mutex_kernel_name(const char* section, char out[kMutexNameSize]) {
  snprintf(out, kMutexNameSize, "Global\\%s", shm_MutexName(section));
}

struct ControlFill {
  ShmTableLayout layout;
};

void write_control(void* base, void* ctx) {
  const ShmTableLayout& l = static_cast<ControlFill*>(ctx)->layout;
  le_SetU32At(base, SHM_TC_LENGTH, l.length);
  le_SetU32At(base, SHM_TC_SLOTS, l.slots);
  le_SetU32At(base, SHM_TC_NOTIFY, l.notify);
}

// The table's mutex handle, opened by name and kept in the section registry on first use.
OsMutex* table_mutex(void* table) {
  intptr_t u = shm_GetUser(table);
  if (u != -1) return reinterpret_cast<OsMutex*>(u);
  char name[SHM_NAME_SIZE];
  if (shm_GetName(table, name) != 0) {
    // Without a registry entry the handle could not be found again to release the lock.
    os_Fail(winerr::NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  char kname[kMutexNameSize];
  mutex_kernel_name(name, kname);
  OsMutex* m = os_MutexOpen(kname);
  if (!m) return nullptr;
  if (shm_SetUser(table, reinterpret_cast<intptr_t>(m)) != 0) {
    os_MutexClose(m);
    os_Fail(winerr::NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  u = shm_GetUser(table);
  if (reinterpret_cast<OsMutex*>(u) != m) os_MutexClose(m);  // another thread stored one first
  return reinterpret_cast<OsMutex*>(u);
}
}  // namespace

bool tbl_IsTable(const void* table) {
  if (!table || table == kShmFailed || le_U16At(table, 0) != SHM_MAGIC) {
    os_Fail(0);
    return false;
  }
  // A registered section too short for its TableControl is no table, whatever its magic says.
  // (An unregistered base is refused by the lock itself, before anything is touched.)
  uint64_t mapped = shm_MappedSize(table);
  if (mapped != 0 && mapped < SHM_USER_OFFSET) {
    os_Fail(0);
    return false;
  }
  return true;
}

uint64_t tbl_End(const void* table) {
  // The live data size may shrink the view (the old creators' tables say so through it), never
  // widen it past what the attach found mapped.
  const uint64_t announced = uint64_t{le_U32At(table, offsetof(SectionHeader, data_size))} + SHM_HEADER_SIZE;
  const uint64_t mapped = shm_MappedSize(table);
  return announced < mapped ? announced : mapped;
}

uint32_t shm_UserLength(const void* table) {
  if (!table || table == kShmFailed) return 0;
  const uint64_t end = tbl_End(table);
  if (end < SHM_USER_OFFSET) return 0;
  const uint64_t room = end - SHM_USER_OFFSET;
  const uint64_t L = le_U32At(table, SHM_TC_LENGTH);
  return static_cast<uint32_t>(L < room ? L : room);
}

bool tbl_View(void* table, TableView* v) {
  unsigned char* b = static_cast<unsigned char*>(table);
  const uint64_t end = tbl_End(b);
  const uint64_t L = le_U32At(b, SHM_TC_LENGTH);
  const uint64_t S = le_U32At(b, SHM_TC_SLOTS);
  const uint64_t N = le_U32At(b, SHM_TC_NOTIFY);
  v->b = b;
  v->nt = os_PlatformId() == OS_PLATFORM_NT;
  v->length = static_cast<uint32_t>(L);
  v->slots = static_cast<uint32_t>(S);
  v->notify = static_cast<uint32_t>(N);
  v->ns = v->ne = 0;
  bool ok = end >= SHM_USER_OFFSET && SHM_USER_OFFSET + L <= end && S >= SHM_USER_OFFSET + L;
  if (ok && v->nt) {
    ok = S + SHM_NT_OLD_SLOTS_SIZE <= N && N + SHM_NT_OLD_ENTRIES_SIZE <= end;
    if (ok) {
      uint64_t ns = (N - S - SHM_NT_OLD_SLOTS_SIZE) / sizeof(ReaderSlotNew);
      // Counted the way every user of the layout counts them: from the data size.
      int64_t rest = static_cast<int64_t>(end - SHM_HEADER_SIZE) - static_cast<int64_t>(8 * ns) -
                     static_cast<int64_t>(L & 1) - static_cast<int64_t>(L) - 208;
      ok = rest >= 0;
      if (ok) {
        uint64_t ne = static_cast<uint64_t>(rest) / sizeof(NotifyEntryNew);
        v->ns = static_cast<uint32_t>(ns < SHM_READER_SLOTS ? ns : SHM_READER_SLOTS);
        v->ne = static_cast<uint32_t>(ne < SHM_NOTIFY_ENTRIES ? ne : SHM_NOTIFY_ENTRIES);
        ok = N + SHM_NT_OLD_ENTRIES_SIZE + uint64_t{v->ne} * sizeof(NotifyEntryNew) <= end;
      }
    }
  } else if (ok) {
    // Windows 9x: one array of each, both in the 8-byte form.
    ok = S + SHM_NT_NEW_SLOTS_SIZE <= N && N + SHM_NT_NEW_ENTRIES_SIZE <= end;
  }
  if (!ok) os_Fail(0);
  return ok;
}

uint32_t tbl_OwnPid() {
  uint32_t t = g_test_pid.load(std::memory_order_relaxed);
  if (t) return t;
  std::call_once(g_pid_once, [] { g_pid = os_ProcessId(); });
  return g_pid;
}

bool tbl_IsOwn(const TableView& v, FieldRef f) {
  uint32_t own = tbl_OwnPid();
  return f.wide ? tbl_Pid(v, f) == own : tbl_Pid(v, f) == (own & 0xFFFFu);
}

FieldRef tbl_OldSlot(const TableView& v, uint32_t k) {
  return {v.slots + (k - 1) * static_cast<uint32_t>(sizeof(ReaderSlotOld)), false};
}
FieldRef tbl_WideSlot(const TableView& v, uint32_t k) {
  uint32_t first = v.nt ? v.slots + SHM_NT_OLD_SLOTS_SIZE : v.slots;
  return {first + (k - 1) * static_cast<uint32_t>(sizeof(ReaderSlotNew)), true};
}
FieldRef tbl_ServedSlot(const TableView& v, uint32_t k) {
  if (!v.nt || (v.ns > 0 && k <= v.ns)) return tbl_WideSlot(v, k);
  return tbl_OldSlot(v, k);
}
FieldRef tbl_OldEntry(const TableView& v, uint32_t i) {
  return {v.notify + i * static_cast<uint32_t>(sizeof(NotifyEntryOld)), false};
}
FieldRef tbl_WideEntry(const TableView& v, uint32_t i) {
  uint32_t first = v.nt ? v.notify + SHM_NT_OLD_ENTRIES_SIZE : v.notify;
  return {first + i * static_cast<uint32_t>(sizeof(NotifyEntryNew)), true};
}

void tbl_TakePending(const TableView& v) {
  uint16_t p = le_U16At(v.b, SHM_TC_PENDING);
  if (p) le_SetU16At(v.b, SHM_TC_PENDING, static_cast<uint16_t>(p - 1));
}

void shm_SetOwnPidForTests(uint32_t pid) { g_test_pid.store(pid, std::memory_order_relaxed); }

int shm_TableLayout(uint32_t length, uint32_t platform_id, ShmTableLayout* out) {
  uint64_t L = length;
  uint64_t user, size, slots, notify;
  if (platform_id == OS_PLATFORM_NT) {
    user = L + (L & 1);
    slots = SHM_USER_OFFSET + user;
    notify = slots + SHM_NT_OLD_SLOTS_SIZE + SHM_NT_NEW_SLOTS_SIZE;
    size = user + 544;
  } else {
    user = (L + 3) & ~uint64_t{3};
    slots = SHM_USER_OFFSET + user;
    notify = slots + SHM_NT_NEW_SLOTS_SIZE;
    size = user + 356;
  }
  if (size + SHM_HEADER_SIZE > UINT32_MAX) return os_Fail(winerr::INVALID_PARAMETER);
  out->length = length;
  out->slots = static_cast<uint32_t>(slots);
  out->notify = static_cast<uint32_t>(notify);
  out->data_size = static_cast<uint32_t>(size);
  return 0;
}

const char* shm_MutexName(const char* name) {
  thread_local char buf[kMutexNameSize];
  snprintf(buf, sizeof buf, "Global\\%s.mut", name ? name : "");
  return buf;
}

void* shm_CreateTable(const char* name, uint32_t length) {
  if (!name || name[0] == '\0' || strnlen(name, SHM_NAME_SIZE) >= SHM_NAME_SIZE) {
    os_Fail(0);
    return nullptr;
  }
  void* base = shm_Open(name);
  if (base != kShmFailed) return base;
  const SecurityAttributes* sa = sys_SharedSecurity();
  if (!sa) return nullptr;
  ControlFill fill;
  if (shm_TableLayout(length, os_PlatformId(), &fill.layout) != 0) return nullptr;
  char kname[kMutexNameSize];
  mutex_kernel_name(name, kname);
  bool existed = false;
  OsMutex* m = os_MutexCreate(kname, sa->descriptor, &existed);
  if (!m) return nullptr;
  base = shm_CreateWith(name, fill.layout.data_size, write_control, &fill);
  if (base == kShmFailed) {
    int e = errno;
    {
      OsErrorKeeper keep;
      os_MutexClose(m);
    }
    if (e == static_cast<int>(winerr::ALREADY_EXISTS)) {
      // Another creator won the race: its table (which uses this mutex) is the one to use.
      base = shm_Open(name);
      return base == kShmFailed ? nullptr : base;
    }
    if (!existed) {
      // Closing the last handle destroys a Windows mutex; here the file must go explicitly.
      std::string path;
      if (os_ObjectPath(kname, nullptr, false, &path) == 0) unlink(path.c_str());
    }
    os_Fail(static_cast<uint32_t>(e));
    return nullptr;
  }
  if (shm_SetUser(base, reinterpret_cast<intptr_t>(m)) != 0 ||
      shm_GetUser(base) != reinterpret_cast<intptr_t>(m))
    os_MutexClose(m);  // not registered: shm_Lock opens it by name (and refuses)
  return base;
}

int shm_WaitMutex(void* table) {
  if (!tbl_IsTable(table)) return -1;
  OsMutex* m = table_mutex(table);
  if (!m) return -1;
  uint32_t r = os_MutexLock(m, OS_INFINITE);
  if (r != OS_WAIT_OBJECT_0 && r != OS_WAIT_ABANDONED) return -1;
  uint32_t* depth = held_depth(m, true);
  ++*depth;
  return static_cast<int>(r);
}

int shm_ReleaseMutex(void* table) {
  if (!tbl_IsTable(table)) return -1;
  intptr_t u = shm_GetUser(table);
  if (u == -1) return os_Fail(winerr::INVALID_HANDLE);
  OsMutex* m = reinterpret_cast<OsMutex*>(u);
  uint32_t* depth = held_depth(m, false);
  if (!depth || *depth == 0) return os_Fail(winerr::NOT_OWNER);
  if (os_MutexUnlock(m) != 0) return -1;
  --*depth;
  return 0;
}

int shm_Lock(void* table) {
  if (!tbl_IsTable(table)) return -1;
  int r = shm_WaitMutex(table);
  if (r < 0) return -1;
  unsigned char* b = static_cast<unsigned char*>(table);
  if (r == static_cast<int>(OS_WAIT_ABANDONED)) {
    // The dead owner's count must not pass to a process whose low pid bits happen to match.
    le_SetU16At(b, SHM_TC_OWNER, 0);
    le_SetU32At(b, SHM_TC_COUNT, 0);
  }
  uint16_t own = static_cast<uint16_t>(tbl_OwnPid());
  if (le_U16At(b, SHM_TC_OWNER) == own) {
    le_SetU32At(b, SHM_TC_COUNT, le_U32At(b, SHM_TC_COUNT) + 1);
  } else {
    le_SetU16At(b, SHM_TC_OWNER, own);
    le_SetU32At(b, SHM_TC_COUNT, 1);
  }
  return 0;
}

int shm_Unlock(void* table) {
  if (!tbl_IsTable(table)) return -1;
  intptr_t u = shm_GetUser(table);
  if (u == -1) return os_Fail(winerr::INVALID_HANDLE);
  uint32_t* depth = held_depth(reinterpret_cast<OsMutex*>(u), false);
  if (!depth || *depth == 0) return os_Fail(winerr::NOT_OWNER);
  unsigned char* b = static_cast<unsigned char*>(table);
  if (le_U16At(b, SHM_TC_OWNER) == static_cast<uint16_t>(tbl_OwnPid())) {
    uint32_t count = le_U32At(b, SHM_TC_COUNT);
    count = count ? count - 1 : 0;
    le_SetU32At(b, SHM_TC_COUNT, count);
    if (count == 0) le_SetU16At(b, SHM_TC_OWNER, 0);
  }
  return shm_ReleaseMutex(table);
}

int shm_MarkPending(void* table) {
  if (shm_Lock(table) != 0) return -1;
  unsigned char* b = static_cast<unsigned char*>(table);
  le_SetU16At(b, SHM_TC_PENDING, static_cast<uint16_t>(le_U16At(b, SHM_TC_PENDING) + 1));
  return shm_Unlock(table);
}

namespace {
// Gives the lock back after a refusal and leaves the refusal's errno in place.
int unlock_fail(void* table, uint32_t code) {
  {
    OsErrorKeeper keep;
    shm_Unlock(table);
  }
  return os_Fail(code);
}

// In one list: the entry of the own pid gets the code, else the first free one gets both.
bool register_in(const TableView& v, FieldRef (*entry)(const TableView&, uint32_t), uint32_t n,
                 int16_t code) {
  FieldRef free_entry{0, false};
  bool have_free = false;
  for (uint32_t i = 0; i < n; ++i) {
    FieldRef e = entry(v, i);
    if (tbl_Pid(v, e) != 0 && tbl_IsOwn(v, e)) {
      le_StoreI16(v.b + tbl_CodeOff(e), code);
      return true;
    }
    if (!have_free && tbl_Pid(v, e) == 0) {
      free_entry = e;
      have_free = true;
    }
  }
  if (!have_free) return false;
  tbl_SetPid(v, free_entry, tbl_OwnPid());
  le_StoreI16(v.b + tbl_CodeOff(free_entry), code);
  return true;
}

bool unregister_in(const TableView& v, FieldRef (*entry)(const TableView&, uint32_t), uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    FieldRef e = entry(v, i);
    if (tbl_Pid(v, e) != 0 && tbl_IsOwn(v, e)) {
      tbl_SetPid(v, e, 0);
      return true;
    }
  }
  return false;
}
}  // namespace

int shm_RegisterNotify(void* table, int16_t code) {
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  if (!tbl_View(table, &v)) return unlock_fail(table, 0);
  bool ok;
  if (v.nt) {
    ok = register_in(v, tbl_OldEntry, SHM_NOTIFY_ENTRIES, code);
    // The new list holds only the entries that the data size leaves room for.
    if (v.ne > 0) ok = register_in(v, tbl_WideEntry, v.ne, code);
  } else {
    ok = register_in(v, tbl_WideEntry, SHM_NOTIFY_ENTRIES, code);
  }
  if (!ok) return unlock_fail(table, winerr::TOO_MANY_OPEN_FILES);
  return shm_Unlock(table);
}

int shm_UnregisterNotify(void* table) {
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  if (!tbl_View(table, &v)) return unlock_fail(table, 0);
  bool found;
  if (v.nt) {
    // Both lists: notification serves the new one, so an entry left there would still fire.
    found = unregister_in(v, tbl_OldEntry, SHM_NOTIFY_ENTRIES);
    if (unregister_in(v, tbl_WideEntry, v.ne)) found = true;
  } else {
    found = unregister_in(v, tbl_WideEntry, SHM_NOTIFY_ENTRIES);
  }
  if (!found) return unlock_fail(table, winerr::FILE_NOT_FOUND);
  return shm_Unlock(table);
}

int shm_ClaimReader(void* table, uint32_t slot) {
  if (slot > SHM_READER_SLOTS) return os_Fail(winerr::BAD_NET_NAME);
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  if (!tbl_View(table, &v)) return unlock_fail(table, 0);
  auto clear = [&](FieldRef f) {
    tbl_SetPid(v, f, 0);
    le_SetU16At(v.b, tbl_WaitingOff(f), 0);
    le_SetU16At(v.b, tbl_MissedOff(f), 0);
  };
  int result;
  if (slot == 0) {
    for (uint32_t k = 1; k <= SHM_READER_SLOTS; ++k) {
      if (v.nt) clear(tbl_OldSlot(v, k));
      if (!v.nt || k <= v.ns) clear(tbl_WideSlot(v, k));
    }
    result = static_cast<int>(SHM_READER_SLOTS);
  } else {
    FieldRef served = tbl_ServedSlot(v, slot);
    result = static_cast<int>(tbl_Pid(v, served));
    clear(served);
    tbl_SetPid(v, served, tbl_OwnPid());
    if (served.wide && v.nt) {
      // The old form shows the claim too, for users of the table that read only that form.
      FieldRef old = tbl_OldSlot(v, slot);
      clear(old);
      tbl_SetPid(v, old, tbl_OwnPid());
    }
  }
  tbl_TakePending(v);
  if (shm_Unlock(table) != 0) return -1;
  return result;
}

int shm_ReadTable(void* table, void* buf, uint32_t n, uint32_t offset) {
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  if (!tbl_View(table, &v)) return unlock_fail(table, 0);
  if (n > v.length || offset > v.length - n) return unlock_fail(table, winerr::BAD_NET_NAME);
  if (n) memcpy(buf, v.b + SHM_USER_OFFSET + offset, n);
  return shm_Unlock(table);
}

int shm_WriteTable(void* table, const void* buf, uint32_t n, uint32_t offset) {
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  if (!tbl_View(table, &v)) return unlock_fail(table, 0);
  if (n > v.length || offset > v.length - n) return unlock_fail(table, winerr::BAD_NET_NAME);
  if (n) memcpy(v.b + SHM_USER_OFFSET + offset, buf, n);
  return shm_Unlock(table);
}

void shm_DetachTablesForTests() {
  t_held.clear();
  shm_DetachAllForTests([](intptr_t user) { os_MutexClose(reinterpret_cast<OsMutex*>(user)); });
}
