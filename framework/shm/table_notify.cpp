// Change notification of locked tables and the reader's wait, over the command channel.
#include "framework/shm/table.h"

#include "framework/cmd/cmd.h"
#include "framework/shm/table_int.h"
#include "framework/sys/le.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cerrno>
#include <vector>

namespace {
// Codes for this process, run once the table lock is given back: its handler runs on the
// notifying thread and takes the channel's lock (and may wait at the gate), while a handler
// running on another thread may wait for this very table lock.
using OwnCodes = std::vector<CommandCode>;

void send_code(uint32_t pid, CommandCode code, OwnCodes* own) {
  if (pid == os_ProcessId())
    own->push_back(code);
  else
    cmd_Send(pid, code);  // an unreachable reader is not the writer's failure
}

// A waiting slot gets 32; any other slot, a free one included, counts a missed notification
// (held at its limit rather than wrapping to "none missed").
void notify_slot(const TableView& v, FieldRef f, bool others, OwnCodes* own) {
  uint32_t pid = tbl_Pid(v, f);
  if (others && (pid == 0 || tbl_IsOwn(v, f))) return;
  if (pid != 0 && le_U16At(v.b, tbl_WaitingOff(f)) != 0) {
    send_code(pid, CMD_TABLE_CHANGED, own);
    return;
  }
  uint16_t missed = le_U16At(v.b, tbl_MissedOff(f));
  if (missed != 0xFFFF) le_SetU16At(v.b, tbl_MissedOff(f), static_cast<uint16_t>(missed + 1));
}

// One-shot: delivered (or not reachable) and cleared either way.
void notify_entry(const TableView& v, FieldRef f, bool others, OwnCodes* own) {
  uint32_t pid = tbl_Pid(v, f);
  if (pid == 0 || (others && tbl_IsOwn(v, f))) return;
  int16_t code = le_LoadI16(v.b + tbl_CodeOff(f));
  send_code(pid, static_cast<CommandCode>(static_cast<int32_t>(code)), own);
  tbl_SetPid(v, f, 0);
}

int notify(void* table, uint32_t slot, bool others) {
  if (slot > SHM_READER_SLOTS) return os_Fail(winerr::BAD_NET_NAME);
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  if (!tbl_View(table, &v)) {
    {
      OsErrorKeeper keep;
      shm_Unlock(table);
    }
    return os_Fail(0);
  }
  OwnCodes own;
  const uint32_t first = slot ? slot : 1;
  const uint32_t last = slot ? slot : SHM_READER_SLOTS;
  if (v.nt) {
    for (uint32_t k = first; k <= last; ++k) {
      if (v.ns == 0) notify_slot(v, tbl_OldSlot(v, k), others, &own);
      if (k <= v.ns) notify_slot(v, tbl_WideSlot(v, k), others, &own);
    }
    if (slot == 0) {
      if (v.ne == 0)
        for (uint32_t i = 0; i < SHM_NOTIFY_ENTRIES; ++i)
          notify_entry(v, tbl_OldEntry(v, i), others, &own);
      for (uint32_t i = 0; i < v.ne; ++i) notify_entry(v, tbl_WideEntry(v, i), others, &own);
    }
  } else {
    for (uint32_t k = first; k <= last; ++k) notify_slot(v, tbl_WideSlot(v, k), others, &own);
    if (slot == 0)
      for (uint32_t i = 0; i < SHM_NOTIFY_ENTRIES; ++i)
        notify_entry(v, tbl_WideEntry(v, i), others, &own);
  }
  tbl_TakePending(v);
  int rc = shm_Unlock(table);
  {
    OsErrorKeeper keep;
    for (CommandCode c : own) cmd_Send(os_ProcessId(), c);
  }
  return rc;
}

// The slot a reader waits on, checked under the lock: claimed for this process when free.
// 1 when a missed notification was taken, 0 when the caller must wait, -1 with errno.
int reader_check(void* table, uint32_t slot, bool start) {
  if (shm_Lock(table) != 0) return -1;
  TableView v;
  int r = 0;
  uint32_t code = 0;
  if (!tbl_View(table, &v)) {
    r = -1;
  } else {
    FieldRef f = tbl_ServedSlot(v, slot);
    uint32_t pid = tbl_Pid(v, f);
    if (!start) {
      if (pid != 0 && tbl_IsOwn(v, f)) le_SetU16At(v.b, tbl_WaitingOff(f), 0);
    } else if (pid != 0 && !tbl_IsOwn(v, f)) {
      r = -1;
      code = winerr::BAD_NET_NAME;
    } else {
      if (pid == 0) {
        tbl_SetPid(v, f, tbl_OwnPid());
        le_SetU16At(v.b, tbl_WaitingOff(f), 0);
        // As a claim shows it: in the old form too.
        if (f.wide && v.nt) tbl_SetPid(v, tbl_OldSlot(v, slot), tbl_OwnPid());
      }
      uint16_t missed = le_U16At(v.b, tbl_MissedOff(f));
      if (missed) {
        le_SetU16At(v.b, tbl_MissedOff(f), static_cast<uint16_t>(missed - 1));
        r = 1;
      } else {
        le_SetU16At(v.b, tbl_WaitingOff(f), 1);
      }
    }
  }
  if (r < 0) {
    {
      OsErrorKeeper keep;
      shm_Unlock(table);
    }
    return os_Fail(code);
  }
  if (shm_Unlock(table) != 0) return -1;
  return r;
}
}  // namespace

int shm_Notify(void* table, uint32_t slot) { return notify(table, slot, false); }

int shm_NotifyOthers(void* table, uint32_t slot) { return notify(table, slot, true); }

int shm_WaitReader(void* table, uint32_t slot) {
  if (slot == 0 || slot > SHM_READER_SLOTS) return os_Fail(0);
  // With the gate closed first, a 32 sent after the slot shows "waiting" is held at the gate
  // until cmd_Sleep has reset the done event and opened it: it always ends this wait.
  if (cmd_Block(1) != 0) return os_Fail(winerr::INVALID_FUNCTION);
  int r = reader_check(table, slot, true);
  if (r != 0) {
    OsErrorKeeper keep;
    cmd_Block(0);
    return r < 0 ? -1 : 0;
  }
  cmd_Sleep(0);
  if (reader_check(table, slot, false) < 0) return -1;
  return 0;
}

int shm_WaitPending(void* table, uint32_t slot) {
  if (slot == 0 || slot > SHM_READER_SLOTS) return os_Fail(winerr::BAD_NET_NAME);
  if (shm_Lock(table) != 0) return -1;
  uint16_t pending = le_U16At(table, SHM_TC_PENDING);
  if (shm_Unlock(table) != 0) return -1;
  if (pending == 0) return 0;
  return shm_WaitReader(table, slot);
}
