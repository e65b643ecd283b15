/*
 * Finds devices, data processors, loggers and error slots in shared directory sections, and turns
 * a table code of up to two characters into an index and the addresses of its data, configuration
 * and event sections. Lookups attach the directory they need on first use, so callers need no
 * set-up call. A code runs through index_of, which searches the live directory and opens the data
 * section, then through a cache indexed by that position; the owner queries translate the index
 * back into a processor or device record. Returned records point into the mapped sections. The
 * attached directories and the cache are process-wide and guarded by g_lock.
 */
#include "framework/shm/directory.h"

#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The eleven names in the suite's order: directories 0, 1, 9, 10; kinds from entry 2.
const char* const kSectionNames[11] = {"kt_device", "kt_datproc", "ai", "di", "ao", "do",
                                       "ci", "dc", "dc", "kt_loggers", "kt_errors"};

// A non-NULL base is what marks the directory as attached, and length has a meaning only then.
struct Directory {
  const char* name;
  unsigned char* base;  // NULL until attached
  uint32_t length;      // L, clamped to the mapped section
};

Directory g_devices{kSectionNames[0], nullptr, 0};
Directory g_processors{kSectionNames[1], nullptr, 0};
Directory g_loggers{kSectionNames[9], nullptr, 0};
Directory g_errors_dir{kSectionNames[10], nullptr, 0};
// Refilled by shm_Errors at each successful call; callers get a pointer to this one object, not a
// copy.
ErrorsSection g_errors;

// One entry per table index, sized at first use. The entry remembers the code it was filled
// for: should the server ever renumber a running directory, a stale entry is not served.
struct CacheEntry {
  // Upper-cased; a NUL first character marks an entry not yet claimed by a code.
  char code[2];
  // NULL means not opened so far, so the next request tries again.
  void* base[3];  // data, configuration, event
};
CacheEntry* g_cache = nullptr;
// Set together with g_cache and not grown later; indexes from here on are served without the
// cache.
uint32_t g_cache_size = 0;

// One thread at a time uses these in the drivers; the lock keeps other users safe too.
std::recursive_mutex g_lock;

// ASCII only and independent of the locale, so names compare the same way in any process.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares at most n characters of two texts case-insensitively (ASCII), each ending at its NUL
// or at its field width, whichever comes first.
bool text_eq(const char* a, size_t asize, const char* b, size_t bsize, size_t n) {
  // Positions past a field's width count as NUL. A two-byte field holding "AB" therefore equals
  // the string "AB", although the field has no terminator of its own.
  for (size_t i = 0; i < n; ++i) {
    char ca = i < asize ? fold(a[i]) : '\0';
    char cb = i < bsize ? fold(b[i]) : '\0';
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
  // The first n characters agree and neither text has ended: this is a prefix match. Callers that
  // want a full match pass an n larger than both lengths.
  return true;
}

// The two characters of a caller's code, upper-cased; a NUL ends it early.
void code_of(const char* code, char out[2]) {
  // The second character is read only when the first is not NUL, so an empty string is not read
  // past its end. "a1" gives 'A','1' and "x" gives 'X',NUL.
  out[0] = fold(code[0]);
  out[1] = out[0] ? fold(code[1]) : '\0';
}

// An empty listed code matches only an empty up; index_of refuses empty codes first, so unused
// slots are not found.
bool code_eq(const char* listed, const char up[2]) { return text_eq(listed, 2, up, 2, 2); }

// "kt_" + code (+ suffix).
void section_name(const char up[2], const char* suffix, char out[SHM_NAME_SIZE]) {
  // out must hold the longest case, 12 bytes: 3 for "kt_", 2 for the code, 6 for "_event" and the
  // NUL. Code "A1" with "_conf" gives "kt_A1_conf".
  size_t n = 0;
  out[n++] = 'k';
  out[n++] = 't';
  out[n++] = '_';
  for (int i = 0; i < 2 && up[i]; ++i) out[n++] = up[i];
  for (; *suffix; ++suffix) out[n++] = *suffix;
  out[n] = '\0';
}

// Returns 0 when the directory is attached, now or earlier, and -1 when its section cannot be
// opened. A failure leaves base NULL, so a later call tries again. The caller holds g_lock.
int attach(Directory& d) {
  if (d.base) return 0;
  void* b = shm_Open(d.name);
  if (b == kShmFailed) return -1;
  unsigned char* base = static_cast<unsigned char*>(b);
  d.length = shm_UserLength(base);
  d.base = base;
  return 0;
}

// The word is read from the section at each call, so a count changed there is seen at once; 0 when
// not attached or too short to hold the word.
uint32_t raw_count(const Directory& d) {
  return d.base && d.length >= 4 ? le_U32At(d.base, DIR_COUNT_OFFSET) : 0;
}

// The count word, clamped to the entries that fit in L.
uint32_t count_of(const Directory& d, uint32_t entry_size) {
  // The clamp keeps loops inside the mapping whatever the count word says. With a length of 1004
  // and entries of 100 bytes, 10 fit, so a count word of 12 yields 10 and one of 7 yields 7.
  if (!d.base || d.length < 4) return 0;
  uint32_t fit = (d.length - 4) / entry_size;
  uint32_t n = raw_count(d);
  return n < fit ? n : fit;
}

// Does no range check: the directory must be attached and i below its clamped count. The
// multiplication is done in size_t.
unsigned char* entry_of(const Directory& d, uint32_t entry_size, uint32_t i) {
  return d.base + DIR_FIRST_OFFSET + static_cast<size_t>(i) * entry_size;
}

uint32_t device_count() { return count_of(g_devices, sizeof(DeviceRecord)); }
uint32_t processor_count() { return count_of(g_processors, sizeof(ProcessorEntry)); }
uint32_t logger_count() { return count_of(g_loggers, sizeof(LoggerEntry)); }

DeviceRecord* device_at(uint32_t i) {
  return reinterpret_cast<DeviceRecord*>(entry_of(g_devices, sizeof(DeviceRecord), i));
}
ProcessorEntry* processor_at(uint32_t i) {
  return reinterpret_cast<ProcessorEntry*>(entry_of(g_processors, sizeof(ProcessorEntry), i));
}

// The diagnostics codes, or NULL when the section carries none. They lie behind all D records,
// so they are only read when D is the count word as it stands and they fit in L.
const char* diag_codes() {
  // If the count had to be clamped, the end of the records is unknown and the codes cannot be
  // located, hence the comparison with the raw count.
  if (!g_devices.base || g_devices.length < 4) return nullptr;
  uint32_t d = device_count();
  if (d != raw_count(g_devices)) return nullptr;
  if (static_cast<uint64_t>(g_devices.length) < 4 + uint64_t{790} * d) return nullptr;
  return reinterpret_cast<const char*>(g_devices.base + DIR_FIRST_OFFSET +
                                       static_cast<size_t>(d) * sizeof(DeviceRecord));
}

// Accepts a name in any case and uses at most its first 8 characters. NULL when name is NULL, the
// directory cannot be attached or nothing matches.
ProcessorEntry* find_processor(const char* name) {
  if (!name || attach(g_processors) != 0) return nullptr;
  char want[9];
  size_t n = strnlen(name, 8);
  for (size_t i = 0; i < n; ++i) want[i] = fold(name[i]);
  want[n] = '\0';
  uint32_t p = processor_count();
  // Exact names are tried over the whole directory first, so that an entry which merely shares
  // five characters cannot hide a later exact one.
  for (uint32_t i = 0; i < p; ++i) {
    ProcessorEntry* e = processor_at(i);
    if (text_eq(e->name, sizeof e->name, want, sizeof want, sizeof want + 1)) return e;
  }
  // Falls back to the first five characters: "MODBUS2" finds an entry "MODBUS1" when no "MODBUS2"
  // is listed. Shorter names must still be equal, as the end of the text is compared too. The
  // first hit in directory order wins.
  for (uint32_t i = 0; i < p; ++i) {
    ProcessorEntry* e = processor_at(i);
    if (text_eq(e->name, sizeof e->name, want, sizeof want, 5)) return e;
  }
  return nullptr;
}

// The index of an upper-cased code in the live directory, -1 when it is not listed.
int search(const char up[2]) {
  // j numbers the tables: processors take 0 to p-1, then each device takes DEVICE_TABLES indexes
  // and one more for diagnostics. owner_of reverses this numbering, so both must change together.
  // With duplicate codes the lowest index wins.
  uint32_t j = 0;
  uint32_t p = processor_count();
  for (uint32_t i = 0; i < p; ++i, ++j)
    if (code_eq(processor_at(i)->code, up)) return static_cast<int>(j);
  uint32_t d = device_count();
  const char* diag = diag_codes();
  for (uint32_t n = 0; n < d; ++n) {
    DeviceRecord* rec = device_at(n);
    for (uint32_t k = 0; k < DEVICE_TABLES; ++k, ++j)
      if (code_eq(rec->codes[k], up)) return static_cast<int>(j);
    if (diag && code_eq(diag + DEVICE_DIAG_CODE_SIZE * n, up)) return static_cast<int>(j);
    ++j;  // the diagnostics index is reserved either way
  }
  return -1;
}

// The cache entry of index j for this code, NULL when j lies beyond the cache or the entry
// belongs to another code.
CacheEntry* cache_entry(int j, const char up[2]) {
  if (j < 0 || static_cast<uint32_t>(j) >= g_cache_size) return nullptr;
  CacheEntry* e = &g_cache[j];
  // The first code to ask for a free entry claims it; after that another code at the same index
  // gets NULL and is served by name.
  if (e->code[0] == '\0') {
    e->code[0] = up[0];
    e->code[1] = up[1];
  }
  return (e->code[0] == up[0] && e->code[1] == up[1]) ? e : nullptr;
}

// Turns the kShmFailed result into NULL, so that a failed open is not kept as an address in the
// cache.
void* open_section(const char up[2], const char* suffix) {
  char name[SHM_NAME_SIZE];
  section_name(up, suffix, name);
  void* b = shm_Open(name);
  return b == kShmFailed ? nullptr : b;
}

// Returns the table's index, or -1 when the code is empty, not listed, or listed but without a
// data section that opens. Success therefore also means that the data section is available. The
// caller holds g_lock.
int index_of(const char* code) {
  if (!code || code[0] == '\0') {
    os_Fail(0);
    return -1;
  }
  char up[2];
  code_of(code, up);
  // A directory that appears later is attached at the next call.
  attach(g_processors);
  attach(g_devices);
  // The cache is sized from whatever is attached at the first call that finds entries. If only 4
  // processors are visible then, it keeps 4 entries, and device tables that appear later have
  // indexes from 4 up and bypass it. While both directories are empty, no cache is made and the
  // next call tries again.
  if (!g_cache) {
    uint64_t size = uint64_t{processor_count()} + uint64_t{TBL_CODES_PER_DEVICE} * device_count();
    if (size > 0) {
      // Zeroed memory matters: a NUL code marks an entry as free and a NULL base as unopened.
      g_cache = static_cast<CacheEntry*>(calloc(size, sizeof(CacheEntry)));
      if (!g_cache) {
        os_Fail(winerr::NOT_ENOUGH_MEMORY);
        return -1;
      }
      g_cache_size = static_cast<uint32_t>(size);
    }
  }
  int j = search(up);
  if (j < 0) {
    os_Fail(0);
    return -1;
  }
  CacheEntry* e = cache_entry(j, up);
  if (e) {
    if (!e->base[0]) e->base[0] = open_section(up, "");
    return e->base[0] ? j : -1;
  }
  // Beyond the cache (or renumbered): served by name through the section registry.
  return open_section(up, "") ? j : -1;
}

// which selects the section: 0 data, 1 configuration, 2 event. The order matches kSuffix and
// CacheEntry::base.
void* table_section(const char* code, int which) {
  static const char* const kSuffix[3] = {"", "_conf", "_event"};
  if (!code || code[0] == '\0') return nullptr;
  char up[2];
  code_of(code, up);
  // A result of -1 is not the end: cache_entry then gives NULL and the section is still opened by
  // name, so a table missing from the directory can be reached.
  int j = index_of(code);
  CacheEntry* e = cache_entry(j, up);
  if (e && e->base[which]) return e->base[which];
  void* b = open_section(up, kSuffix[which]);
  if (e) e->base[which] = b;
  return b;
}

// Who owns a table: a processor, a device table, or nobody the directory knows.
struct Owner {
  int what;         // -1 no data section, 0 not listed, 1 processor, 2 device
  ProcessorEntry* processor;
  DeviceRecord* device;
  bool diagnostics;  // the device's diagnostics table
};

// The record pointers lead into the live directories, so they are to be used while g_lock is still
// held.
Owner owner_of(const char* code) {
  Owner o{-1, nullptr, nullptr, false};
  // Checked first to tell a code without a data section (-1) from one whose section opens but
  // which is not listed (0).
  if (!table_section(code, 0)) return o;
  o.what = 0;
  int j = index_of(code);
  if (j < 0) return o;
  uint32_t p = processor_count();
  uint32_t uj = static_cast<uint32_t>(j);
  if (uj < p) {
    o.what = 1;
    o.processor = processor_at(uj);
    return o;
  }
  // Whole blocks of TBL_CODES_PER_DEVICE follow the processors, so the quotient is the device
  // number. Index p + TBL_CODES_PER_DEVICE belongs to device 1.
  uint32_t n = (uj - p) / TBL_CODES_PER_DEVICE;
  if (n >= device_count()) return o;
  o.what = 2;
  o.device = device_at(n);
  // Diagnostics is the last index of a block: for device 0 it is p + TBL_CODES_PER_DEVICE - 1,
  // where the remainder is 0.
  o.diagnostics = (uj - p + 1) % TBL_CODES_PER_DEVICE == 0;
  return o;
}

}  // namespace

// Kind 0 is "ai"; the two names before it are directories. NULL for a kind out of range.
const char* shm_SectionName(int kind) {
  if (kind < 0 || kind >= CHAN_KIND_COUNT) return nullptr;
  return kSectionNames[kind + 2];
}

int shm_AttachDevices() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return attach(g_devices);
}

int shm_AttachDataProcessors() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return attach(g_processors);
}

int shm_AttachLoggers() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return attach(g_loggers);
}

int shm_AttachErrors() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return attach(g_errors_dir);
}

// Driver names count by their first five characters, in any case, so drivers that agree in those
// are told apart by number alone. The first matching record wins; NULL when there is none.
DeviceRecord* dev_Find(const char* driver, uint16_t number) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!driver || attach(g_devices) != 0) return nullptr;
  size_t n = strnlen(driver, 8);
  uint32_t d = device_count();
  for (uint32_t i = 0; i < d; ++i) {
    DeviceRecord* rec = device_at(i);
    if (text_eq(rec->driver, sizeof rec->driver, driver, n, 5) &&
        le_U16At(rec, offsetof(DeviceRecord, number)) == number)
      return rec;
  }
  return nullptr;
}

uint32_t dev_Count() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_devices) != 0) return 0;
  return device_count();
}

// i counts from 0; NULL when it is beyond the clamped count or the directory cannot be attached.
DeviceRecord* dev_Record(uint32_t i) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_devices) != 0 || i >= device_count()) return nullptr;
  return device_at(i);
}

// Recovers the record's index from its address, so rec must point into the attached device
// directory; a copy of a record gives NULL. NULL also stands for a device without a diagnostics
// code.
const char* dev_DiagCode(const DeviceRecord* rec) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!rec || attach(g_devices) != 0) return nullptr;
  const unsigned char* first = g_devices.base + DIR_FIRST_OFFSET;
  const unsigned char* r = reinterpret_cast<const unsigned char*>(rec);
  if (r < first) return nullptr;
  size_t off = static_cast<size_t>(r - first);
  if (off % sizeof(DeviceRecord) != 0) return nullptr;
  size_t i = off / sizeof(DeviceRecord);
  if (i >= device_count()) return nullptr;
  const char* codes = diag_codes();
  if (!codes || codes[DEVICE_DIAG_CODE_SIZE * i] == '\0') return nullptr;
  return codes + DEVICE_DIAG_CODE_SIZE * i;
}

ProcessorEntry* shm_FindDataProcessor(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return find_processor(name);
}

uint32_t shm_ProcessorCount() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_processors) != 0) return 0;
  return processor_count();
}

ProcessorEntry* shm_Processor(uint32_t i) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_processors) != 0 || i >= processor_count()) return nullptr;
  return processor_at(i);
}

// Moves the entry to the end and closes the gap: moving B in A B C D gives A C D B. Returns 0
// without a change when the name is not found, -1 when the section cannot be locked, otherwise the
// result of the unlock.
int shm_MoveProcessorLast(const char* name) {
  void* base;
  {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!name || attach(g_processors) != 0 || !find_processor(name)) return 0;
    base = g_processors.base;
  }
  // The section is shared with the server and its other users: the move is a locked change.
  // The table lock comes first, as for every caller that holds a table and asks the directory.
  if (shm_Lock(base) != 0) return -1;
  {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // g_lock was released while waiting for the table lock, so the order may have changed; entry
    // and count are looked up again rather than carried over.
    ProcessorEntry* e = find_processor(name);
    uint32_t p = processor_count();
    if (e && p > 0) {
      unsigned char* first = entry_of(g_processors, sizeof(ProcessorEntry), 0);
      uint32_t i = static_cast<uint32_t>((reinterpret_cast<unsigned char*>(e) - first) /
                                         sizeof(ProcessorEntry));
      unsigned char kept[sizeof(ProcessorEntry)];
      memcpy(kept, e, sizeof kept);
      // Entries i+1 to p-1 slide down by one; the ranges overlap, hence memmove, and the moved
      // entry was saved beforehand.
      memmove(first + i * sizeof(ProcessorEntry), first + (i + 1) * sizeof(ProcessorEntry),
              (p - 1 - i) * sizeof(ProcessorEntry));
      memcpy(first + (p - 1) * sizeof(ProcessorEntry), kept, sizeof kept);
      // Positions are table indexes, so the cache entries must move along with the records, or
      // their codes would no longer match.
      if (i < g_cache_size) {
        uint32_t end = p < g_cache_size ? p : g_cache_size;
        CacheEntry c = g_cache[i];
        memmove(&g_cache[i], &g_cache[i + 1], (end - 1 - i) * sizeof(CacheEntry));
        if (end == p) {
          g_cache[end - 1] = c;
        } else {
          // With p = 5, a cache of 3 and i = 0, entries 1 and 2 move to 0 and 1. Index 2 now
          // belongs to the record formerly at 3, which had no cache entry, so it is left free to
          // be claimed.
          memset(&g_cache[end - 1], 0, sizeof(CacheEntry));  // its place lies beyond the cache
        }
      }
    }
  }
  return shm_Unlock(base);
}

// Returns the logger's position counted from 1, as shm_Logger expects it, which leaves 0 for "not
// found".
int shm_FindLogger(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!name || attach(g_loggers) != 0) return 0;
  size_t n = strlen(name);
  uint32_t count = logger_count();
  for (uint32_t i = 0; i < count; ++i) {
    const LoggerEntry* e =
        reinterpret_cast<const LoggerEntry*>(entry_of(g_loggers, sizeof(LoggerEntry), i));
    // The limit is one more than the longer of name and field, so the ends are compared too: a
    // name longer than the field does not match by its beginning.
    if (text_eq(e->name, sizeof e->name, name, n, (n > sizeof e->name ? n : sizeof e->name) + 1))
      return static_cast<int>(i + 1);
  }
  os_Fail(0);
  return 0;
}

uint32_t shm_LoggerCount() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_loggers) != 0) return 0;
  return logger_count();
}

// index counts from 1, unlike shm_Processor and dev_Record; 0 gives NULL.
LoggerEntry* shm_Logger(uint32_t index) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_loggers) != 0 || index == 0 || index > logger_count()) return nullptr;
  return reinterpret_cast<LoggerEntry*>(entry_of(g_loggers, sizeof(LoggerEntry), index - 1));
}

const ErrorsSection* shm_Errors() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (attach(g_errors_dir) != 0) return nullptr;
  g_errors.base = g_errors_dir.base;
  g_errors.length = g_errors_dir.length;
  // The count word as stored, not clamped to the section; users must bound their slot access by
  // length.
  g_errors.count = raw_count(g_errors_dir);
  g_errors.old_slots = g_errors_dir.base + DIR_FIRST_OFFSET;
  // The space after the count word is divided into whole pairs: all old slots come first, then all
  // new slots. A section too short for the count word has 0 pairs, and both pointers are then
  // equal.
  uint32_t pairs = g_errors.length >= 4 ? (g_errors.length - 4) / ERROR_SLOT_PAIR_SIZE : 0;
  g_errors.new_slots = g_errors.old_slots + static_cast<size_t>(pairs) * ERROR_SLOT_OLD_SIZE;
  return &g_errors;
}

int tbl_Index(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return index_of(code);
}

void* tbl_Data(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return table_section(code, 0);
}

void* tbl_Conf(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return table_section(code, 1);
}

void* tbl_Event(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return table_section(code, 2);
}

// Takes no lock of its own, since tbl_Data does. NULL is passed on before the offset is added, so
// a missing section does not turn into a small non-NULL address.
ChannelTableHeader* tbl_Header(const char* code) {
  unsigned char* b = static_cast<unsigned char*>(tbl_Data(code));
  return b ? reinterpret_cast<ChannelTableHeader*>(b + TBL_HEADER_OFFSET) : nullptr;
}

unsigned char* tbl_States(const char* code) {
  unsigned char* b = static_cast<unsigned char*>(tbl_Data(code));
  return b ? b + TBL_STATES_OFFSET : nullptr;
}

ChannelRecord* tbl_ConfRecords(const char* code) {
  unsigned char* b = static_cast<unsigned char*>(tbl_Conf(code));
  return b ? reinterpret_cast<ChannelRecord*>(b + TBL_RECORDS_OFFSET) : nullptr;
}

// The wide result keeps every 32-bit process number apart from -1, which means no data section. 0
// is returned for a table that is not listed.
int64_t tbl_OwnerPid(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Owner o = owner_of(code);
  switch (o.what) {
    case -1: return -1;
    case 1: return le_U32At(o.processor, offsetof(ProcessorEntry, pid));
    case 2: return le_U32At(o.device, offsetof(DeviceRecord, pid));
    default: return 0;
  }
}

// The text lies in a buffer of the calling thread and is overwritten by its next call. NULL
// without a data section, "" for a table that is not listed.
const char* tbl_OwnerName(const char* code) {
  thread_local char name[26];
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Owner o = owner_of(code);
  if (o.what == -1) return nullptr;
  const char* field = o.what == 1 ? o.processor->print_name : o.what == 2 ? o.device->name : "";
  // At most 25 characters are taken, which leaves room for the NUL in the 26-byte buffer even when
  // the field is full.
  size_t n = strnlen(field, 25);
  memcpy(name, field, n);
  name[n] = '\0';
  return name;
}

int tbl_Kind(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Owner o = owner_of(code);
  switch (o.what) {
    case -1: return -1;
    case 1:
      // Compares four characters, so names such as "MODBUS1" count as well; they give 1 whatever
      // their evaluation byte holds.
      if (text_eq(o.processor->name, sizeof o.processor->name, "modb", 4, 4)) return 1;
      // The byte is read as signed: 0 gives 1, 1 gives 2, and 255 is -1 and gives 0.
      return static_cast<int8_t>(o.processor->evaluation) + 1;
    case 2: return o.diagnostics ? 1 : 0;
    default: return 1;
  }
}

// -1 without a data section; device tables and unlisted tables have no flag and give 0.
int tbl_OutputQueueFlag(const char* code) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Owner o = owner_of(code);
  if (o.what == -1) return -1;
  return o.what == 1 ? o.processor->output_queue : 0;
}

void shm_DetachDirectoryForTests() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  for (Directory* d : {&g_devices, &g_processors, &g_loggers, &g_errors_dir}) {
    d->base = nullptr;
    d->length = 0;
  }
  g_errors = ErrorsSection{};
  // The cache goes together with the directories, as its size and indexes derive from them; the
  // next lookup attaches again and sizes a new one.
  free(g_cache);
  g_cache = nullptr;
  g_cache_size = 0;
  shm_DetachTablesForTests();
}
