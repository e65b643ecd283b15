/*
 * Creates and attaches named shared sections and remembers each mapping in a per-process registry
 * keyed by name and by base address. Opening looks in the registry first, then maps the kernel
 * object, checks its announced size and registers it; creating writes the header and the caller's
 * content through a callback, then registers the result. The table code keeps its mutex handle in
 * an entry's user word and bounds its views by the size recorded here. One lock guards the
 * registry and a second one guards the shared security attributes.
 */
#include "framework/shm/section.h"

#include "framework/sys/le.h"
#include "platform/section.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// Entries are moved with memcpy when the array grows, so they must stay plain data.
struct SectionRegistryEntry {
  char name[SHM_NAME_SIZE];
  void* base;
  uint64_t size;  // bytes checked as mapped at the attach; 0 when not known
  intptr_t user;
  OsSection mapping;  // what shm_Open or shm_Create mapped; fd -1 for a base registered by hand
};

constexpr uint32_t kGrowBy = 20;

// The registry is process-wide; one lock keeps it whole for callers on several threads and
// makes an attach (look up, map, register) one step.
std::mutex g_lock;
// Growth moves this array, so a pointer into it may be used only while g_lock is held.
SectionRegistryEntry* g_entries = nullptr;
uint32_t g_count = 0;
uint32_t g_capacity = 0;

std::mutex g_sa_lock;
SecurityAttributes g_sa;
bool g_sa_built = false;

bool name_ok(const char* name) {
  return name && name[0] != '\0' && strnlen(name, SHM_NAME_SIZE) < SHM_NAME_SIZE;
}

// The prefix takes 7 characters and a checked name at most 31, so with the NUL 39 of the 42 bytes
// are used.
void kernel_name(const char* name, char out[SHM_KERNEL_NAME_SIZE]) {
  snprintf(out, SHM_KERNEL_NAME_SIZE, "Global\\%s", name);
}

SectionRegistryEntry* find_name(const char* name) {
  for (uint32_t i = 0; i < g_count; ++i)
    if (strcmp(g_entries[i].name, name) == 0) return &g_entries[i];
  return nullptr;
}

SectionRegistryEntry* find_base(const void* base) {
  for (uint32_t i = 0; i < g_count; ++i)
    if (g_entries[i].base == base) return &g_entries[i];
  return nullptr;
}

// The caller holds g_lock, as std::mutex cannot be taken twice by one thread. Capacity goes 0, 20,
// 40 and so on.
int register_locked(const char* name, void* base, uint64_t size,
                    const OsSection* mapping = nullptr) {
  if (find_name(name)) return 0;
  if (g_count == g_capacity) {
    uint32_t cap = g_capacity + kGrowBy;
    auto* grown = static_cast<SectionRegistryEntry*>(malloc(cap * sizeof(SectionRegistryEntry)));
    if (!grown) return -1;  // the existing entries (and their mutex handles) stay usable
    if (g_count) memcpy(grown, g_entries, g_count * sizeof(SectionRegistryEntry));
    memset(grown + g_count, 0, (cap - g_count) * sizeof(SectionRegistryEntry));
    free(g_entries);
    g_entries = grown;
    g_capacity = cap;
  }
  SectionRegistryEntry* e = &g_entries[g_count];
  // A slot may be reused after a detach, so the old name is cleared whole; copying at most 31
  // characters then leaves a NUL at the end.
  memset(e->name, 0, sizeof e->name);
  strncpy(e->name, name, SHM_NAME_SIZE - 1);
  e->base = base;
  e->size = size;
  e->user = 0;
  e->mapping = mapping ? *mapping : OsSection{nullptr, 0, -1};
  ++g_count;
  return 0;
}

struct HeaderFill {
  const char* name;
  uint32_t size;
  ShmFill fill;
  void* ctx;
};

// Runs as the creation callback. The name is copied without its NUL, which the zeroed section
// already supplies.
void write_header(void* base, uint64_t, void* ctx) {
  const HeaderFill* h = static_cast<const HeaderFill*>(ctx);
  unsigned char* b = static_cast<unsigned char*>(base);
  le_SetU16At(b, offsetof(SectionHeader, magic), SHM_MAGIC);
  le_SetU32At(b, offsetof(SectionHeader, data_size), h->size);
  le_SetU32At(b, offsetof(SectionHeader, name_offset), SHM_NAME_OFFSET);
  le_SetU32At(b, offsetof(SectionHeader, data_offset), SHM_DATA_OFFSET);
  memcpy(b + SHM_NAME_OFFSET, h->name, strnlen(h->name, SHM_NAME_SIZE - 1));
  if (h->fill) h->fill(b, h->ctx);
}
}  // namespace

void* shm_Open(const char* name) {
  if (!name_ok(name)) {
    os_Fail(0);
    return kShmFailed;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (SectionRegistryEntry* e = find_name(name)) return e->base;
  char kname[SHM_KERNEL_NAME_SIZE];
  kernel_name(name, kname);
  OsSection s;
  if (os_SectionOpen(kname, &s) != 0) {
    // Turns "not found" into errno 0, so callers can tell an absent section from a real failure.
    if (errno == static_cast<int>(winerr::FILE_NOT_FOUND)) os_Fail(0);
    return kShmFailed;
  }
  // The size field is another process's word: the file must really hold what it announces,
  // or touching the data would fault. What it announced now is what every view is bounded by
  // later: the word may be rewritten at any time.
  uint64_t announced = s.size < SHM_HEADER_SIZE
                           ? 0
                           : uint64_t{le_U32At(s.base, offsetof(SectionHeader, data_size))} + SHM_HEADER_SIZE;
  // With 900 data bytes announced the section needs 1008, so a mapping of 1000 is refused. Below
  // 108 bytes the size field is not even read.
  if (s.size < SHM_HEADER_SIZE || announced > s.size) {
    os_SectionClose(&s);
    os_Fail(winerr::INVALID_DATA);
    return kShmFailed;
  }
  register_locked(name, s.base, announced, &s);  // unregistered, it is simply mapped again next time
  return s.base;
}

void* shm_Create(const char* name, uint32_t size) {
  return shm_CreateWith(name, size, nullptr, nullptr);
}

// The fill callback runs while g_lock is held, so it must not call back into the registry
// functions.
void* shm_CreateWith(const char* name, uint32_t size, ShmFill fill, void* ctx) {
  if (!name_ok(name)) {
    os_Fail(0);
    return kShmFailed;
  }
  const SecurityAttributes* sa = sys_SharedSecurity();
  if (!sa) return kShmFailed;
  // Keeps size + 108 within 32 bits.
  if (size > UINT32_MAX - SHM_HEADER_SIZE) {
    os_Fail(winerr::INVALID_PARAMETER);
    return kShmFailed;
  }
  char kname[SHM_KERNEL_NAME_SIZE];
  kernel_name(name, kname);
  std::lock_guard<std::mutex> guard(g_lock);
  HeaderFill hf{name, size, fill, ctx};
  OsSection s;
  if (os_SectionCreate(kname, static_cast<uint64_t>(size) + SHM_HEADER_SIZE, sa->descriptor,
                       write_header, &hf, &s) != 0)
    return kShmFailed;
  register_locked(name, s.base, uint64_t{size} + SHM_HEADER_SIZE, &s);
  return s.base;
}

int shm_Register(const char* name, void* base) {
  if (!name) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  return register_locked(name, base, 0);
}

void* shm_Lookup(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  SectionRegistryEntry* e = find_name(name);
  return e ? e->base : nullptr;
}

// The first stored word wins, and 0 is returned even when this one was not kept. Callers must read
// it back with shm_GetUser to learn whose word is in place, as table_mutex does.
int shm_SetUser(const void* base, intptr_t user) {
  std::lock_guard<std::mutex> guard(g_lock);
  SectionRegistryEntry* e = find_base(base);
  if (!e) return -1;
  if (e->user == 0) e->user = user;
  return 0;
}

int shm_GetName(const void* base, char out[SHM_NAME_SIZE]) {
  std::lock_guard<std::mutex> guard(g_lock);
  SectionRegistryEntry* e = find_base(base);
  if (!e) return -1;
  memcpy(out, e->name, SHM_NAME_SIZE);
  return 0;
}

// A base registered by hand also gives 0, which makes its user length in the table code 0.
uint64_t shm_MappedSize(const void* base) {
  std::lock_guard<std::mutex> guard(g_lock);
  SectionRegistryEntry* e = find_base(base);
  return e ? e->size : 0;
}

intptr_t shm_GetUser(const void* base) {
  std::lock_guard<std::mutex> guard(g_lock);
  SectionRegistryEntry* e = find_base(base);
  if (!e || e->user == 0) return -1;
  return e->user;
}

// A failure is not remembered, so the next call tries again.
const SecurityAttributes* sys_SharedSecurity() {
  std::lock_guard<std::mutex> guard(g_sa_lock);
  if (g_sa_built) return &g_sa;
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec) return nullptr;  // errno and the last error are 1332
  g_sa.length = sizeof(SecurityAttributes);
  g_sa.descriptor = sec;
  g_sa.inherit = 0;
  g_sa_built = true;
  return &g_sa;
}

void shm_DetachAllForTests(void (*release)(intptr_t user)) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (uint32_t i = 0; i < g_count; ++i) {
    SectionRegistryEntry* e = &g_entries[i];
    // The user word is released before its section is unmapped. g_lock is held here, so release
    // must not use the registry.
    if (release && e->user) release(e->user);
    if (e->mapping.fd >= 0) os_SectionClose(&e->mapping);
  }
  // The array and its capacity are kept for later registrations.
  g_count = 0;
}
