// Allocation tracking: guard words around every tagged block, a record per block and per type
// name in two red-black trees, misuse diagnostics and usage statistics. One recursive mutex
// guards it all: collecting statistics allocates its result while holding it. The tracker's own
// records and tree nodes are untagged blocks, so they never recurse into tracking.
#include "typedata/util/typed_mem_track.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "typedata/structs/structs.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/dovu_assert.h"
#include "typedata/util/gtree.h"
#include "typedata/util/typed_mem.h"

// The row of nulls ends the table. The 24 given for the name must stay equal to TM_NAME, because
// collected names are copied from records of that width.
const StructsField TypedMemStatsEntryFields[] = {
    {"type", &FixedString24Type, 24, offsetof(TypedMemStatsEntry, type)},
    {"allocs", &Uint32Type, 4, offsetof(TypedMemStatsEntry, allocs)},
    {"bytes", &Uint32Type, 4, offsetof(TypedMemStatsEntry, bytes)},
    {nullptr, nullptr, 0, 0},
};
const StructsType TypedMemStatsEntryType =
    STRUCTS_STRUCT_TYPE(sizeof(TypedMemStatsEntry), TypedMemStatsEntryFields);
const StructsType TypedMemStatsType =
    STRUCTS_ARRAY_TYPE(&TypedMemStatsEntryType, "typed_mem_stats", "type");

namespace {

constexpr size_t TM_NAME = 24;  // type names are cut to 23 characters
// Guards sit on both sides, so a request for 10 bytes takes 26: head at 0 to 7, caller's bytes at
// 8 to 17, tail at 18 to 25.
constexpr size_t TM_GUARD = 8;

// Found by name, so the name must not change while the record is in the tree. Names that agree in
// their first 23 characters share one record.
struct TypedMemType {
  char name[TM_NAME];
  uint32_t count;  // live blocks
  uint32_t total;  // bytes the callers asked for over the live blocks
};

// Ordered by memory, which may change only while the record is out of the tree.
struct TypedMemBlock {
  unsigned char *memory;  // start of the underlying allocation
  uint32_t size;          // the size the caller asked for
  TypedMemType *type;
};

pthread_mutex_t tm_mutex;
unsigned char tm_guard[TM_GUARD];
Gtree *tm_blocks;
Gtree *tm_types;
// Read once in tm_Ready so that tm_ResizeBlock can allocate a tree node ahead of need.
size_t tm_node_size;

void tm_Lock() {
  int r = pthread_mutex_lock(&tm_mutex);
  DOVU_ASSERT(r == 0);
}
void tm_Unlock() {
  int r = pthread_mutex_unlock(&tm_mutex);
  DOVU_ASSERT(r == 0);
}

// Compares addresses as integers, since ordering pointers into unrelated allocations is not
// defined. A subtraction could overflow the int result.
int tm_BlockCmp(Gtree *, const void *a, const void *b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(static_cast<const TypedMemBlock *>(a)->memory);
  uintptr_t y = reinterpret_cast<uintptr_t>(static_cast<const TypedMemBlock *>(b)->memory);
  return x < y ? -1 : x > y ? 1 : 0;
}
// The text lasts until the same thread's next call.
const char *tm_BlockPrint(Gtree *, const void *item) {
  thread_local char buf[32];
  snprintf(buf, sizeof buf, "%p",
           static_cast<void *>(static_cast<const TypedMemBlock *>(item)->memory));
  return buf;
}
int tm_TypeCmp(Gtree *, const void *a, const void *b) {
  return strcmp(static_cast<const TypedMemType *>(a)->name,
                static_cast<const TypedMemType *>(b)->name);
}
const char *tm_TypePrint(Gtree *, const void *item) {
  return static_cast<const TypedMemType *>(item)->name;
}

// Both trees, at the first tracked call; false with errno.
bool tm_Ready() {
  // tm_types is assigned last, so when it is set tm_blocks and tm_node_size are too. Callers hold
  // the mutex.
  if (tm_types) return true;
  Gtree *blocks = gtree_New(nullptr, nullptr, tm_BlockCmp, nullptr, nullptr, tm_BlockPrint);
  if (!blocks) return false;
  Gtree *types = gtree_New(nullptr, nullptr, tm_TypeCmp, nullptr, nullptr, tm_TypePrint);
  if (!types) {
    int e = errno;
    gtree_Destroy(&blocks);
    errno = e;
    return false;
  }
  tm_node_size = gtree_NodeSize();
  tm_blocks = blocks;
  tm_types = types;
  return true;
}

// The record of the block handed out at mem, or null.
TypedMemBlock *tm_Find(const void *mem) {
  if (!tm_blocks) return nullptr;
  TypedMemBlock key{};
  // Callers hold the address after the head guard, records the one before it: 0x1008 is looked up
  // as 0x1000. Integer arithmetic keeps this defined for any pointer, null included.
  key.memory = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(mem) - TM_GUARD);
  return static_cast<TypedMemBlock *>(gtree_Get(tm_blocks, &key));
}

// Must not return: tm_CheckBlock goes on to use the record after its tests.
[[noreturn]] void tm_Stop(const char *expr) {
  fflush(stderr);
  dovu_AssertFailed(expr, __FILE__, __LINE__);
}

// The record of a block about to be resized or released; misuse stops the process.
TypedMemBlock *tm_CheckBlock(void *mem, const char *mtype, const char *caller) {
  TypedMemBlock *info = tm_Find(mem);
  if (!info) {
    fprintf(stderr, "%s() of unallocated block: ptr=%p type=\"%s\"\n", caller, mem, mtype);
    tm_Stop("block is allocated");
  }
  // Compares only the 23 characters that a record can keep, so a longer name still matches its own
  // cut form.
  if (strncmp(info->type->name, mtype, TM_NAME - 1) != 0) {
    fprintf(stderr, "%s() with wrong type: ptr=%p \"%s\" != \"%s\"\n", caller, mem, mtype,
            info->type->name);
    tm_Stop("type name matches");
  }
  DOVU_ASSERT(info->type->count > 0);
  if (memcmp(info->memory, tm_guard, TM_GUARD) != 0) {
    fprintf(stderr, "%s(): %s guard violated ptr=%p type=\"%s\"\n", caller, "head", mem,
            info->type->name);
    tm_Stop("head guard intact");
  }
  // The tail starts right after the requested size, not at an aligned offset, hence the bytewise
  // compare.
  if (memcmp(info->memory + TM_GUARD + info->size, tm_guard, TM_GUARD) != 0) {
    fprintf(stderr, "%s(): %s guard violated ptr=%p type=\"%s\"\n", caller, "tail", mem,
            info->type->name);
    tm_Stop("tail guard intact");
  }
  return info;
}

// Adds the block to its type's figures and writes both guards. Memory, size and type must be set
// already, and a resized block must first have been taken out of the figures.
void *tm_Finish(TypedMemBlock *info) {
  info->type->total += info->size;
  info->type->count++;
  memcpy(info->memory, tm_guard, TM_GUARD);
  memcpy(info->memory + TM_GUARD + info->size, tm_guard, TM_GUARD);
  return info->memory + TM_GUARD;
}

// Builds the record, the memory and the type record in turn, and enters the block in the tree
// last. A failure at any step undoes the earlier ones and returns null. The caller has limited
// size, so adding the guards cannot overflow.
void *tm_NewBlock(const char *mtype, uint32_t size) {
  auto *info =
      static_cast<TypedMemBlock *>(typed_mem_Resize(nullptr, nullptr, sizeof(TypedMemBlock)));
  if (!info) return nullptr;
  info->size = size;
  info->memory = static_cast<unsigned char *>(typed_mem_Resize(nullptr, nullptr, size + 2 * TM_GUARD));
  if (!info->memory) {
    typed_mem_Release(nullptr, info);
    return nullptr;
  }
  TypedMemType key{};
  // Cutting the name before the lookup makes a long name find the record stored under its cut
  // form.
  snprintf(key.name, sizeof key.name, "%s", mtype);
  auto *type = static_cast<TypedMemType *>(gtree_Get(tm_types, &key));
  bool created = false;
  if (!type) {
    type = static_cast<TypedMemType *>(typed_mem_Resize(nullptr, nullptr, sizeof(TypedMemType)));
    if (type) {
      *type = key;
      created = true;
      if (gtree_Put(tm_types, type) == -1) {
        typed_mem_Release(nullptr, type);
        type = nullptr;
      }
    }
  }
  if (type) {
    info->type = type;
    if (gtree_Put(tm_blocks, info) != -1) return tm_Finish(info);
    // Only a type record made by this call is dropped; an older one still counts other live
    // blocks.
    if (created) {
      int e = errno;
      gtree_Remove(tm_types, type);
      typed_mem_Release(nullptr, type);
      errno = e;
    }
  }
  typed_mem_Release(nullptr, info->memory);
  typed_mem_Release(nullptr, info);
  return nullptr;
}

void *tm_ResizeBlock(const char *mtype, void *mem, uint32_t size) {
  TypedMemBlock *info = tm_CheckBlock(mem, mtype, "REALLOC");
  // Allocated before the block is touched: once the memory has moved, putting the record back must
  // not fail for want of a node.
  auto *node = static_cast<GtreeNode *>(typed_mem_Resize(nullptr, nullptr, tm_node_size));
  if (!node) return nullptr;
  auto *moved = static_cast<unsigned char *>(
      typed_mem_Resize(nullptr, info->memory, size + 2 * TM_GUARD));
  if (!moved) {
    typed_mem_Release(nullptr, node);
    return nullptr;
  }
  // tm_Finish adds both back with the new size: going from 100 to 40 bytes changes the total by
  // -100, then +40. The count may pass through zero here without the type record being dropped, as
  // only a release does that.
  info->type->total -= info->size;
  info->type->count--;
  info->size = size;
  if (moved != info->memory) {
    // The record is keyed by its address: out under the old one, in under the new one.
    bool removed = gtree_Remove(tm_blocks, info) == 1;
    DOVU_ASSERT(removed);
    info->memory = moved;
    removed = gtree_PutWithNode(tm_blocks, info, node) == 0;
    DOVU_ASSERT(removed);
  } else {
    typed_mem_Release(nullptr, node);
  }
  return tm_Finish(info);
}

}  // namespace

int typed_mem_StartTracking() {
  if (typed_mem_tracking.load()) return 0;
  // Blocks handed out earlier have no record or guards, and a later tagged release of one would
  // stop the process as unallocated.
  if (typed_mem_used.load()) {
    errno = EBUSY;
    return -1;
  }
  pthread_mutexattr_t attr;
  int r = pthread_mutexattr_init(&attr);
  if (r == 0) {
    r = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (r == 0) r = pthread_mutex_init(&tm_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (r != 0) {
    // The pthread calls return their error code instead of setting errno.
    errno = r;
    return -1;
  }
  const uint32_t word = 0x9F718E34u;  // stored least significant byte first, twice
  // The shifts run 0, 8, 16, 24 and repeat, giving 34 8E 71 9F 34 8E 71 9F whatever the machine's
  // byte order.
  for (size_t i = 0; i < TM_GUARD; i++) tm_guard[i] = static_cast<unsigned char>(word >> (8 * (i % 4)));
  // Stored last, so a thread that sees the flag set also finds the mutex and guard bytes ready.
  typed_mem_tracking.store(true);
  return 0;
}

// A null mem allocates, anything else resizes. A size of 0 still yields a block, made of the two
// guards alone. On failure the result is null and an existing block keeps its record.
void *typed_mem_TrackedResize(const char *mtype, void *mem, size_t size) {
  tm_Lock();
  void *p = nullptr;
  if (!mem && !tm_Ready()) {
    // errno from the failed tree
  } else if (size > UINT32_MAX - 2 * TM_GUARD) {
    // An oversized request still checks the block, so misuse is reported before the size is
    // refused.
    if (mem) tm_CheckBlock(mem, mtype, "REALLOC");
    errno = ENOMEM;
  } else if (mem) {
    p = tm_ResizeBlock(mtype, mem, static_cast<uint32_t>(size));
  } else {
    p = tm_NewBlock(mtype, static_cast<uint32_t>(size));
  }
  tm_Unlock();
  return p;
}

void typed_mem_TrackedRelease(const char *mtype, void *mem) {
  tm_Lock();
  TypedMemBlock *info = tm_CheckBlock(mem, mtype, "FREE");
  info->type->total -= info->size;
  // The last block of a type takes the type record with it. It leaves the tree before its memory
  // is released, because the tree compares by its name. The block's own removal below compares
  // addresses only and never reads the type.
  if (--info->type->count == 0) {
    DOVU_ASSERT(info->type->total == 0);
    bool removed = gtree_Remove(tm_types, info->type) == 1;
    DOVU_ASSERT(removed);
    typed_mem_Release(nullptr, info->type);
  }
  bool removed = gtree_Remove(tm_blocks, info) == 1;
  DOVU_ASSERT(removed);
  typed_mem_Release(nullptr, info->memory);
  typed_mem_Release(nullptr, info);
  tm_Unlock();
}

// Pointers without a record pass. The tracker's own calls pass a block's head address, which is
// looked up 8 bytes lower and so matches no record.
void typed_mem_TrackedCheckUntagged(const char *caller, void *mem) {
  tm_Lock();
  if (TypedMemBlock *info = tm_Find(mem)) {
    fprintf(stderr, "%s() with wrong type: ptr=%p \"%s\" != \"%s\"\n", caller, mem, "",
            info->type->name);
    tm_Stop("type name matches");
  }
  tm_Unlock();
}

// buf must hold at least 24 bytes. errno tells tracking being off (ENXIO) from an unknown block
// (ENOENT).
char *typed_mem_BlockTypeName(const void *mem, char *buf) {
  if (!typed_mem_tracking.load()) {
    errno = ENXIO;
    return nullptr;
  }
  tm_Lock();
  TypedMemBlock *info = tm_Find(mem);
  // Copied under the lock, since another thread could release the type record as soon as it is
  // dropped.
  if (info) snprintf(buf, TM_NAME, "%s", info->type->name);
  tm_Unlock();
  if (!info) {
    errno = ENOENT;
    return nullptr;
  }
  return buf;
}

int typed_mem_CollectStats(StructsArray *stats) {
  if (!typed_mem_tracking.load()) {
    errno = ENXIO;
    return -1;
  }
  tm_Lock();
  // Cleared first, so a failed allocation leaves an empty array. Old elements are overwritten, not
  // released.
  stats->length = 0;
  stats->elems = nullptr;
  // One entry more: this very buffer may add its own type record.
  size_t n = (tm_types ? gtree_Size(tm_types) : 0) + 1;
  // The tagged buffer counts itself. With three other types live, n is 4 and all four entries are
  // filled; if the buffer's type already had a record, one entry stays spare. Success also means
  // that tm_types exists for the loop below.
  auto *elems = static_cast<TypedMemStatsEntry *>(
      typed_mem_Resize("typed_mem_stats", nullptr, n * sizeof(TypedMemStatsEntry)));
  if (!elems) {
    tm_Unlock();
    return -1;
  }
  uint32_t i = 0;
  for (auto *t = static_cast<TypedMemType *>(gtree_First(tm_types)); t && i < n;
       t = static_cast<TypedMemType *>(gtree_Next(tm_types, t))) {
    // Clears the bytes behind a short name, so no stale memory reaches the caller.
    memset(&elems[i], 0, sizeof elems[i]);
    snprintf(elems[i].type, sizeof elems[i].type, "%s", t->name);
    elems[i].allocs = t->count;
    elems[i].bytes = t->total;
    i++;
  }
  // The number of entries written, which can be one less than n.
  stats->length = i;
  stats->elems = elems;
  tm_Unlock();
  return 0;
}

void typed_mem_PrintUsage(FILE *fp) {
  if (!typed_mem_tracking.load()) {
    fprintf(fp, "Typed memory is not enabled.\n");
    return;
  }
  fprintf(fp, "   %-28s %10s %10s\n", "Type", "Count", "Total");
  fprintf(fp, "   %-28s %10s %10s\n", "----", "-----", "-----");
  unsigned long count = 0, total = 0;
  tm_Lock();
  // Before the first tracked call there is no tree, and the table shows zero totals.
  if (tm_types) {
    for (auto *t = static_cast<TypedMemType *>(gtree_First(tm_types)); t;
         t = static_cast<TypedMemType *>(gtree_Next(tm_types, t))) {
      fprintf(fp, "   %-28s %10u %10lu\n", t->name, t->count,
              static_cast<unsigned long>(t->total));
      count += t->count;
      total += t->total;
    }
  }
  tm_Unlock();
  fprintf(fp, "   %-28s %10s %10s\n", "", "-----", "-----");
  fprintf(fp, "   %-28s %10lu %10lu\n", "Totals", count, total);
}
