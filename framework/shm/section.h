// Named shared sections of the suite: the header that opens every section, creating and
// attaching sections, the per-process registry of mapped sections with one user word each,
// and the one set of security attributes for everything the framework creates.
#pragma once

#include "platform/security.h"

#include <cstddef>
#include <cstdint>

// A section name is 1 to 31 characters; its kernel object is "Global\<name>".
constexpr uint32_t SHM_NAME_SIZE = 32;
constexpr uint32_t SHM_KERNEL_NAME_SIZE = 42;

constexpr uint16_t SHM_MAGIC = 0x4AFC;
constexpr uint32_t SHM_HEADER_SIZE = 108;
constexpr uint32_t SHM_NAME_OFFSET = 76;
constexpr uint32_t SHM_DATA_OFFSET = 108;

// The first 108 bytes of every section, little-endian; every byte not named here is zero.
// Read and written through the le_ helpers at these offsets (the struct pins the layout).
struct SectionHeader {
  uint16_t magic;           // 0x4AFC
  uint8_t zero2[2];
  uint32_t data_size;       // bytes after the header; the section is data_size + 108 long
  uint32_t name_offset;     // always 76
  uint8_t zero12[20];
  uint32_t data_offset;     // always 108
  uint8_t zero36[40];
  char name[SHM_NAME_SIZE]; // as passed, without "Global\", NUL-terminated
};
static_assert(sizeof(SectionHeader) == 108);
static_assert(offsetof(SectionHeader, magic) == 0);
static_assert(offsetof(SectionHeader, zero2) == 2);
static_assert(offsetof(SectionHeader, data_size) == 4);
static_assert(offsetof(SectionHeader, name_offset) == 8);
static_assert(offsetof(SectionHeader, zero12) == 12);
static_assert(offsetof(SectionHeader, data_offset) == 32);
static_assert(offsetof(SectionHeader, zero36) == 36);
static_assert(offsetof(SectionHeader, name) == SHM_NAME_OFFSET);

// The failure result of shm_Open and shm_Create (not NULL).
inline void* const kShmFailed = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Attaches a section that another process created (never creates one); a name already in the
// registry gives its base without a second mapping. kShmFailed with errno: 0 for a name that
// is empty or 32 characters or more and for a section that does not exist, 13 for an object
// shorter than its header says, else the Windows error.
void* shm_Open(const char* name);
// Creates the section with `size` data bytes after the header, zeroed and with its header
// written before any other process can see it. kShmFailed with errno: 0 for a bad name length,
// 183 when the name exists, 87 for a size above 4 GiB - 109, else the Windows error.
void* shm_Create(const char* name, uint32_t size);
// Writes the rest of a new section after its header, before any other process can see it.
typedef void (*ShmFill)(void* base, void* ctx);
// shm_Create that lets fill (may be NULL) complete the section before it is published.
void* shm_CreateWith(const char* name, uint32_t size, ShmFill fill, void* ctx);

// Adds (name, base) to the registry: 0, also when the name is registered already (nothing
// changes then); -1 when the registry cannot grow (its entries stay as they were). Its size is
// not known: no view of it is served (shm_MappedSize 0).
int shm_Register(const char* name, void* base);
// The base registered under exactly this name (case-sensitive, first match), or NULL.
void* shm_Lookup(const char* name);
// Stores the user word of a registered base unless one is stored already: 0, or -1 when the
// base is not registered.
int shm_SetUser(const void* base, intptr_t user);
// The name under which a base is registered, NUL-terminated, into out: 0, or -1 when the base
// is not registered.
int shm_GetName(const void* base, char out[SHM_NAME_SIZE]);
// The bytes of a registered section that its attach (or creation) found mapped: data size + 108
// as the header announced it then. 0 when the base is not registered. Every view of a section is
// bounded by this, never by the live header, which any member of the suite may rewrite.
uint64_t shm_MappedSize(const void* base);
// The user word of a registered base; -1 when the base is not registered or the word is 0.
intptr_t shm_GetUser(const void* base);

// Tests only: unmaps every section that shm_Open or shm_Create mapped and empties the registry,
// handing each user word to release (may be NULL) first, so that a long-running test process can
// attach new sections under the same names. No pointer into a section may be used afterwards.
void shm_DetachAllForTests(void (*release)(intptr_t user));

// The Linux form of the process-wide security attributes: the shared rights of the platform
// layer (owner and the suite group), never inherited by child processes.
struct SecurityAttributes {
  uint32_t length;               // sizeof(SecurityAttributes)
  const OsSecurity* descriptor;  // folders 02770, files and sockets 0660, the suite group
  int32_t inherit;               // 0: every descriptor is opened close-on-exec
};
// Built once; the same record on every call after the first success. NULL with errno 1332
// when the configured suite group (KESTRAVA_GROUP) does not resolve.
const SecurityAttributes* sys_SharedSecurity();
