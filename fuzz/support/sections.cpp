/*
 * Builds table sections as plain bytes, writes them where the framework opens its sections, and
 * fences their ends with AddressSanitizer. Within one input the order is fz_DetachAll, fz_Put,
 * then fz_Attach. g_poisoned ties these together: attaching records each fenced mapping there, and
 * detaching uses the list to lift the poison.
 */
#include "fuzz/support/sections.h"

#include "framework/shm/directory.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"

#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>
#include <unistd.h>

namespace {
struct Poisoned {
  unsigned char* at;
  size_t size;
};
std::vector<Poisoned> g_poisoned;

size_t page() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}
}  // namespace

std::string fz_Table(const char* name, uint32_t length, const std::string& user) {
  ShmTableLayout l;
  FUZZ_CHECK(shm_TableLayout(length, 2, &l) == 0);
  std::string b(SHM_HEADER_SIZE + l.data_size, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(b.data());
  le_SetU16At(p, offsetof(SectionHeader, magic), SHM_MAGIC);
  le_SetU32At(p, offsetof(SectionHeader, data_size), l.data_size);
  le_SetU32At(p, offsetof(SectionHeader, name_offset), SHM_NAME_OFFSET);
  le_SetU32At(p, offsetof(SectionHeader, data_offset), SHM_DATA_OFFSET);
  memcpy(p + SHM_NAME_OFFSET, name, strnlen(name, SHM_NAME_SIZE - 1));
  le_SetU32At(p, SHM_TC_LENGTH, l.length);
  le_SetU32At(p, SHM_TC_SLOTS, l.slots);
  le_SetU32At(p, SHM_TC_NOTIFY, l.notify);
  // Longer user data is cut to the table's length, shorter data leaves zeros behind it.
  memcpy(p + SHM_USER_OFFSET, user.data(), user.size() < length ? user.size() : length);
  return b;
}

void fz_Put(const char* name, std::string bytes) {
  if (bytes.size() % page() == 0) bytes.push_back('\0');
  fuzz_WriteFile(std::string("run/Global/") + name, bytes.data(), bytes.size());
}

void* fz_Attach(const char* name) {
  void* b = shm_Open(name);
  if (b == kShmFailed) return nullptr;
  for (const Poisoned& p : g_poisoned)
    if (p.at <= static_cast<unsigned char*>(b) && static_cast<unsigned char*>(b) < p.at + p.size)
      return b;  // attached before in this input
  uint64_t end = uint64_t{le_U32At(b, offsetof(SectionHeader, data_size))} + SHM_HEADER_SIZE;
  unsigned char* from = static_cast<unsigned char*>(b) + end;
  // Rounds up to the next page boundary: with pages of 4096 bytes, an end at offset 5000 is fenced
  // from 5000 to 8192.
  unsigned char* to = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<uintptr_t>(from) + page() - 1) & ~(page() - 1));
  ASAN_POISON_MEMORY_REGION(from, static_cast<size_t>(to - from));
  g_poisoned.push_back({static_cast<unsigned char*>(b), static_cast<size_t>(to - static_cast<unsigned char*>(b))});
  return b;
}

void fz_DetachAll() {
  // Poison belongs to addresses, not to mappings, so it is lifted before the sections are dropped;
  // a later mapping at the same place would otherwise report false errors.
  for (const Poisoned& p : g_poisoned) ASAN_UNPOISON_MEMORY_REGION(p.at, p.size);
  g_poisoned.clear();
  shm_DetachDirectoryForTests();
}

void fz_MakeMutexes(const char* const* names, int n) {
  for (int i = 0; i < n; ++i) FUZZ_CHECK(shm_CreateTable(names[i], 16) != nullptr);
  fz_DetachAll();
  // The files are removed after the detach, so each input starts from what fz_Put writes.
  for (int i = 0; i < n; ++i) {
    std::string path = fuzz_Root() + "/run/Global/" + names[i];
    unlink(path.c_str());
  }
}
