// Locked tables: a shared section whose data begins with a TableControl block. Every process
// takes the table's named mutex before it touches the data; a trailer of reader slots and
// one-shot registrations tells other processes, through their command mailslots, that the
// table changed. Two layouts exist, chosen by the platform id: the NT one (old and new forms of
// slots and entries side by side; tables of older creators carry the old forms only) and the
// Windows 9x one.
#pragma once

#include "framework/shm/section.h"

#include <cstddef>
#include <cstdint>

// TableControl, at offset 108 of the section (offsets below are from the section base).
struct TableControl {
  uint16_t pending;  // changes marked and not yet notified
  uint16_t owner;    // low 16 bits of the lock holder's pid, 0 when none
  uint32_t length;   // user data length L
  uint32_t count;    // the holder's recursion count
  uint32_t slots;    // reader-slot offset S, from the section base
  uint32_t notify;   // notification-list offset N, from the section base
};
static_assert(sizeof(TableControl) == 20);
static_assert(offsetof(TableControl, pending) == 0);
static_assert(offsetof(TableControl, owner) == 2);
static_assert(offsetof(TableControl, length) == 4);
static_assert(offsetof(TableControl, count) == 8);
static_assert(offsetof(TableControl, slots) == 12);
static_assert(offsetof(TableControl, notify) == 16);

constexpr uint32_t SHM_TC_OFFSET = SHM_DATA_OFFSET;  // 108
constexpr uint32_t SHM_TC_PENDING = SHM_TC_OFFSET + offsetof(TableControl, pending);  // 108
constexpr uint32_t SHM_TC_OWNER = SHM_TC_OFFSET + offsetof(TableControl, owner);      // 110
constexpr uint32_t SHM_TC_LENGTH = SHM_TC_OFFSET + offsetof(TableControl, length);    // 112
constexpr uint32_t SHM_TC_COUNT = SHM_TC_OFFSET + offsetof(TableControl, count);      // 116
constexpr uint32_t SHM_TC_SLOTS = SHM_TC_OFFSET + offsetof(TableControl, slots);      // 120
constexpr uint32_t SHM_TC_NOTIFY = SHM_TC_OFFSET + offsetof(TableControl, notify);    // 124
constexpr uint32_t SHM_USER_OFFSET = SHM_TC_OFFSET + sizeof(TableControl);            // 128
static_assert(SHM_TC_OWNER == 110 && SHM_TC_LENGTH == 112 && SHM_TC_COUNT == 116);
static_assert(SHM_TC_SLOTS == 120 && SHM_TC_NOTIFY == 124 && SHM_USER_OFFSET == 128);

constexpr uint32_t SHM_READER_SLOTS = 10;    // numbered 1..10
constexpr uint32_t SHM_NOTIFY_ENTRIES = 32;

// Reader slots: old form with a 16-bit pid (low 16 bits of the reader's pid), new form with
// the whole pid. The Windows 9x layout uses the new form.
struct ReaderSlotOld {
  uint16_t pid;
  uint16_t waiting;
  uint16_t missed;
};
static_assert(sizeof(ReaderSlotOld) == 6);
static_assert(offsetof(ReaderSlotOld, waiting) == 2 && offsetof(ReaderSlotOld, missed) == 4);
struct ReaderSlotNew {
  uint32_t pid;
  uint16_t waiting;
  uint16_t missed;
};
static_assert(sizeof(ReaderSlotNew) == 8);
static_assert(offsetof(ReaderSlotNew, waiting) == 4 && offsetof(ReaderSlotNew, missed) == 6);

// One-shot registrations: pid and the code to deliver (sign-widened when sent).
struct NotifyEntryOld {
  uint16_t pid;
  int16_t code;
};
static_assert(sizeof(NotifyEntryOld) == 4 && offsetof(NotifyEntryOld, code) == 2);
struct NotifyEntryNew {
  uint32_t pid;
  int16_t code;
  uint8_t spare[2];
};
static_assert(sizeof(NotifyEntryNew) == 8 && offsetof(NotifyEntryNew, code) == 4);
static_assert(offsetof(NotifyEntryNew, spare) == 6);

// NT trailer: 10 old slots at S, 10 new slots at S + 60, 32 old entries at N = S + 140 and 32
// new entries at N + 128. An old-only table has N = S + 60 and no new forms.
constexpr uint32_t SHM_NT_OLD_SLOTS_SIZE = SHM_READER_SLOTS * sizeof(ReaderSlotOld);      // 60
constexpr uint32_t SHM_NT_NEW_SLOTS_SIZE = SHM_READER_SLOTS * sizeof(ReaderSlotNew);      // 80
constexpr uint32_t SHM_NT_OLD_ENTRIES_SIZE = SHM_NOTIFY_ENTRIES * sizeof(NotifyEntryOld);  // 128
constexpr uint32_t SHM_NT_NEW_ENTRIES_SIZE = SHM_NOTIFY_ENTRIES * sizeof(NotifyEntryNew);  // 256
static_assert(SHM_NT_OLD_SLOTS_SIZE == 60 && SHM_NT_NEW_SLOTS_SIZE == 80);
static_assert(SHM_NT_OLD_ENTRIES_SIZE == 128 && SHM_NT_NEW_ENTRIES_SIZE == 256);

// Where a table of user length L puts its trailer, and its section data size.
struct ShmTableLayout {
  uint32_t length;     // L
  uint32_t slots;      // S
  uint32_t notify;     // N
  uint32_t data_size;  // SectionHeader data size
};
// The layout that shm_CreateTable builds on this platform (platform id 2: NT with both forms;
// otherwise Windows 9x). 0, or -1 with errno 87 when L is too large for a section.
int shm_TableLayout(uint32_t length, uint32_t platform_id, ShmTableLayout* out);

// Creates the table's mutex and its section (TableControl and trailer written, the rest zero)
// and returns the base; an existing section of that name is returned unchanged. NULL with
// errno on failure: 0 for a name of 32 characters or more (or empty), 87 when L is too large,
// else the Windows error of the mutex or section.
void* shm_CreateTable(const char* name, uint32_t length);

// "Global\<name>.mut" in a per-thread static buffer of 50 bytes, valid until the next call. The
// kernel name of the mutex applies "Global\%s" once more: "Global\Global\kt_AI.mut".
const char* shm_MutexName(const char* name);

// Opens the table's mutex on first use and waits for it without limit: 0, 0x80 when the
// previous owner ended without releasing it (acquired; both count as success), -1 with errno.
// A base that is not in the section registry cannot keep the handle: -1 with errno 8.
int shm_WaitMutex(void* table);
// Releases the mutex once: 0, or -1 with errno (288 when this thread does not hold it).
int shm_ReleaseMutex(void* table);

// Takes the table with owner bookkeeping: 0, or -1 with errno (0 for NULL, -1 or a section that
// is not a locked table). A lock taken over from a dead owner starts with clean bookkeeping.
int shm_Lock(void* table);
// Gives one level back: 0, or -1 with errno (0 as for shm_Lock; 288, touching nothing, when this
// thread does not hold the lock).
int shm_Unlock(void* table);

// pending + 1 under the lock.
int shm_MarkPending(void* table);
// Notifies reader slot `slot` (1..10), or with 0 every reader slot and every registration
// (each registration is delivered once and cleared); takes one pending change back. A waiting
// slot gets code 32, any other slot counts a missed notification. -1 with errno 67 for a slot
// above 10 (the lock is not taken).
int shm_Notify(void* table, uint32_t slot);
// shm_Notify that skips every entry of the calling process and keeps its registrations.
int shm_NotifyOthers(void* table, uint32_t slot);
// Registers the calling process for one delivery of `code` at the next whole-table
// notification (its existing entry gets the new code). -1 with errno 4 when a list is full.
int shm_RegisterNotify(void* table, int16_t code);
// Removes the calling process's registration (from both forms): -1 with errno 2 when it has none.
int shm_UnregisterNotify(void* table);

// Claims reader slot `slot` (1..10) for the calling process and returns the slot's previous
// pid, or with 0 clears all ten slots and returns 10; takes one pending change back. -1 with
// errno 67 for a slot above 10.
int shm_ClaimReader(void* table, uint32_t slot);
// Waits until slot `slot` (1..10) is notified; a notification that came before counts at once.
// Needs the process's command channel (code 32 arrives through it). -1 with errno 0 for slot
// 0 or above 10, 67 when another process holds the slot, 1 without a command channel.
int shm_WaitReader(void* table, uint32_t slot);
// shm_WaitReader when changes are pending, else 0 at once. -1 with errno 67 for slot 0 or > 10.
int shm_WaitPending(void* table, uint32_t slot);

// The table's user data length L, bounded by what the attach found mapped from offset 128 (and by
// the live data size): 0 for a base that is not registered or too short to hold L. Every view of
// a table's user data is taken within it.
uint32_t shm_UserLength(const void* table);

// Copies n bytes of user data at `offset` into buf, or buf into the user data, under the lock.
// -1 with errno 67 when the range passes the end of the user data.
int shm_ReadTable(void* table, void* buf, uint32_t n, uint32_t offset);
int shm_WriteTable(void* table, const void* buf, uint32_t n, uint32_t offset);

// Tests only: the pid that the bookkeeping and notification take as this process's own
// (0 puts the real one back).
void shm_SetOwnPidForTests(uint32_t pid);
// Tests only: shm_DetachAllForTests that also closes the tables' mutex handles and forgets the
// calling thread's lock depths.
void shm_DetachTablesForTests();
