// Inside the locked tables: a checked view of a table's trailer, shared by the lock,
// registration and notification modules.
#pragma once

#include "framework/shm/table.h"
#include "framework/sys/le.h"

#include <cstdint>

// A table's trailer as its header announces it, checked against the section's data size so
// that no offset or count from shared memory reaches outside the section.
struct TableView {
  unsigned char* b;  // section base
  bool nt;           // NT layout (old and new forms); else Windows 9x
  uint32_t length;   // L
  uint32_t slots;    // S
  uint32_t notify;   // N
  uint32_t ns;       // NT: new-form reader slots in use (10 or 0)
  uint32_t ne;       // NT: new-form notify entries in use (32 or 0)
};

// One reader slot or notify entry in either form.
struct FieldRef {
  uint32_t off;  // from the section base
  bool wide;     // 32-bit pid (new form, and every Windows 9x slot and entry)
};

// NULL, -1, sections without the magic and registered sections too short for the TableControl:
// false with errno 0.
bool tbl_IsTable(const void* table);
// Where the section ends for every view: its live data size + 108, never past what the attach
// found mapped (0 for a base that is not registered).
uint64_t tbl_End(const void* table);
// Reads and checks the trailer (call it holding the lock): false with errno 0 when the table is
// inconsistent.
bool tbl_View(void* table, TableView* v);

// The process's own pid (read once), or the one a test put in.
uint32_t tbl_OwnPid();
// Whether a pid field holds the calling process (16-bit fields: its low 16 bits).
bool tbl_IsOwn(const TableView& v, FieldRef f);

inline uint32_t tbl_Pid(const TableView& v, FieldRef f) {
  return f.wide ? le_U32At(v.b, f.off) : le_U16At(v.b, f.off);
}
inline void tbl_SetPid(const TableView& v, FieldRef f, uint32_t pid) {
  if (f.wide) le_SetU32At(v.b, f.off, pid);
  else le_SetU16At(v.b, f.off, static_cast<uint16_t>(pid));
}
inline uint32_t tbl_WaitingOff(FieldRef f) { return f.off + (f.wide ? 4 : 2); }
inline uint32_t tbl_MissedOff(FieldRef f) { return f.off + (f.wide ? 6 : 4); }
inline uint32_t tbl_CodeOff(FieldRef f) { return f.off + (f.wide ? 4 : 2); }

// Reader slot k (1..10) of the old form (NT only) or of the 8-byte form (NT new, 9x).
FieldRef tbl_OldSlot(const TableView& v, uint32_t k);
FieldRef tbl_WideSlot(const TableView& v, uint32_t k);
// The slot that notification serves for slot k, and so the one a reader claims and waits on:
// on NT the new form where the table has it, else the old form.
FieldRef tbl_ServedSlot(const TableView& v, uint32_t k);
// Notify entry i (0..31): old form (NT), 8-byte form (NT new list, 9x list).
FieldRef tbl_OldEntry(const TableView& v, uint32_t i);
FieldRef tbl_WideEntry(const TableView& v, uint32_t i);

// pending - 1 unless it is 0.
void tbl_TakePending(const TableView& v);
