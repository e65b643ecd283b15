/*
 * Lets one process pose as the receivers of the suite's messages: it opens mailslots by name,
 * marks processors as running in the processors section and reads what arrives. The open slots sit
 * in one map under g_lock, shared by the functions here; the alarm, derived, command and logger
 * calls are thin layers that choose the slot name. Marking a processor and looking up a logger
 * need the suite's sections, and give false or 0 without them.
 */
#include "tools/suitestub/peers.h"

#include "framework/cmd/cmd.h"
#include "framework/shm/directory.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/mailslot.h"
#include "platform/sysinfo.h"
#include "tools/suitestub/suitestub.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex g_lock;
std::map<std::string, OsMailslot*> g_slots;

// The lock covers the lookup alone, so a read that waits for its timeout does not hold up the
// other slots.
OsMailslot* slot_of(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_slots.find(name);
  return it == g_slots.end() ? nullptr : it->second;
}

std::string command_slot(uint32_t pid) {
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(pid, name);
  return name;
}

// Compares without regard to case against a zero padded field of width bytes: alarm matches ALARM
// followed by zeros, the first shared zero ending the search. A name as long as the field matches
// without a terminator.
bool same_name(const unsigned char* field, size_t width, const char* name) {
  size_t n = strlen(name);
  if (n > width) return false;
  for (size_t i = 0; i < width; ++i) {
    char a = static_cast<char>(field[i]);
    char b = i < n ? name[i] : '\0';
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
    if (a == '\0') return true;
  }
  return true;
}

}  // namespace

bool peer_OpenSlot(const std::string& name) {
  if (slot_of(name)) return true;
  OsMailslot* s = os_MailslotCreate(mslot_Path(name.c_str()), 0);
  if (!s) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  g_slots[name] = s;
  return true;
}

void peer_CloseSlot(const std::string& name) {
  OsMailslot* s = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_slots.find(name);
    if (it == g_slots.end()) return;
    s = it->second;
    g_slots.erase(it);
  }
  os_MailslotClose(s);
}

bool peer_SlotOpen(const std::string& name) { return slot_of(name) != nullptr; }

bool peer_Read(const std::string& name, std::string* msg, uint32_t timeout_ms) {
  OsMailslot* s = slot_of(name);
  if (!s) return false;
  // One buffer per thread keeps 64 KB off the stack. The copy takes got bytes, so zeros inside a
  // message survive.
  static thread_local char buf[65536];
  uint32_t got = 0;
  if (os_MailslotRead(s, buf, sizeof buf, &got, timeout_ms) != 0) return false;
  msg->assign(buf, got);
  return true;
}

uint32_t peer_Waiting(const std::string& name) {
  OsMailslot* s = slot_of(name);
  uint32_t count = 0;
  if (!s || os_MailslotInfo(s, nullptr, nullptr, &count) != 0) return 0;
  return count;
}

bool peer_SetRunning(const char* processor, bool running, uint32_t pid) {
  void* base = suite_Section(SHM_PROCESSORS_NAME);
  if (!base || !processor || shm_Lock(base) != 0) return false;
  unsigned char* u = static_cast<unsigned char*>(base) + SHM_USER_OFFSET;
  uint32_t length = le_U32At(base, SHM_TC_LENGTH);
  uint32_t n = length >= 4 ? le_LoadU32(u) : 0;
  bool found = false;
  // Besides the stored count, each entry is checked to end within the table's length before it is
  // touched.
  for (uint32_t i = 0; i < n && 4 + (i + 1) * sizeof(ProcessorEntry) <= length; ++i) {
    unsigned char* e = u + 4 + i * sizeof(ProcessorEntry);
    if (!same_name(e + offsetof(ProcessorEntry, name), 9, processor)) continue;
    e[offsetof(ProcessorEntry, running)] = running ? 1 : 0;
    // A pid of 0 leaves the stored one as it was.
    if (pid) le_SetU32At(e, offsetof(ProcessorEntry, pid), pid);
    found = true;
    break;
  }
  shm_Unlock(base);
  return found;
}

bool peer_StartAlarm() {
  // The slot exists before the entry says running, so a sender that goes by the entry finds it;
  // peer_StopAlarm works the other way round.
  return peer_OpenSlot("xalarms") && peer_SetRunning("ALARM", true, os_ProcessId());
}

void peer_StopAlarm() {
  peer_SetRunning("ALARM", false);
  peer_CloseSlot("xalarms");
}

bool peer_ReadAlarm(std::string* msg, uint32_t timeout_ms) {
  return peer_Read("xalarms", msg, timeout_ms);
}

bool peer_StartDerived() {
  return peer_OpenSlot("derived") && peer_SetRunning("DERIVED", true, os_ProcessId());
}

void peer_StopDerived() {
  peer_SetRunning("DERIVED", false);
  peer_CloseSlot("derived");
}

bool peer_ReadDerived(std::string* msg, uint32_t timeout_ms) {
  return peer_Read("derived", msg, timeout_ms);
}

bool peer_StartCommands(uint32_t pid) { return peer_OpenSlot(command_slot(pid)); }
void peer_StopCommands(uint32_t pid) { peer_CloseSlot(command_slot(pid)); }

bool peer_ReadCommand(uint32_t pid, uint32_t* code, uint32_t timeout_ms) {
  std::string msg;
  // A command is exactly four bytes. A message of another length is taken from the slot and
  // reported as false.
  if (!peer_Read(command_slot(pid), &msg, timeout_ms) || msg.size() != 4) return false;
  *code = le_LoadU32(msg.data());
  return true;
}

uint32_t peer_WaitingCommands(uint32_t pid) { return peer_Waiting(command_slot(pid)); }

// index counts from 1 behind the 4-byte entry count: entry 1 starts at offset 4, entry 3 at 4 plus
// two entry sizes. 0 is returned for no such logger, no section or a failed read.
uint32_t peer_LoggerPid(uint32_t index) {
  void* base = suite_Section(SHM_LOGGERS_NAME);
  if (!base || index == 0) return 0;
  unsigned char count[4];
  if (shm_ReadTable(base, count, 4, 0) != 0 || index > le_LoadU32(count)) return 0;
  unsigned char pid[4];
  uint32_t off = 4 + (index - 1) * static_cast<uint32_t>(sizeof(LoggerEntry)) +
                 static_cast<uint32_t>(offsetof(LoggerEntry, pid));
  if (shm_ReadTable(base, pid, 4, off) != 0) return 0;
  return le_LoadU32(pid);
}

bool peer_StartLogger(uint32_t index) {
  uint32_t pid = peer_LoggerPid(index);
  return pid != 0 && peer_StartCommands(pid);
}

bool peer_ReadLogger(uint32_t index, uint32_t* code, uint32_t timeout_ms) {
  uint32_t pid = peer_LoggerPid(index);
  return pid != 0 && peer_ReadCommand(pid, code, timeout_ms);
}

void peer_StopAll() {
  std::map<std::string, OsMailslot*> all;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Empties the map under the lock and closes the handles after releasing it. The running flags
    // in the section stay as they are.
    all.swap(g_slots);
  }
  for (auto& [name, s] : all) os_MailslotClose(s);
}
