// Chained hash set of caller items (opaque, non-null pointers). The table owns its chain
// entries, bucket array and iterators, never the items. It grows by its load factor and shrinks
// after removals. No lock: the caller serialises all operations on one table; the busy flag only
// guards against re-entry from the table's own callbacks (puts and removals there get EBUSY).
// Any put or removal ends every iterator and walk, except an iterator's own removal for itself.
#pragma once

#include <cstdint>

struct Ghash;
struct GhashEntry;
struct GhashIter;

using ghash_hash_t = uint32_t(Ghash *g, const void *item);
// Non-zero when the two items are the same item for the table.
using ghash_equal_t = int(Ghash *g, const void *item1, const void *item2);
using ghash_add_t = void(Ghash *g, void *item);
using ghash_del_t = void(Ghash *g, void *item);

struct Ghash {
  void *arg;  // the caller's context value
  ghash_hash_t *hash;
  ghash_equal_t *equal;
  ghash_add_t *add;
  ghash_del_t *del;
  uint32_t load;     // percent
  uint32_t mods;     // + 1 for every put and removal
  uint32_t size;     // items
  uint32_t maxload;  // load * nbuckets / 100, at least 1
  uint32_t minload;  // nbuckets / 20
  uint32_t nbuckets;
  uint32_t iter_count;  // live iterators
  GhashEntry **buckets;
  // Allocation type names: the table's, "%s.gent", "%s.iter", "%s.buckets"; all null without one.
  const char *mtype;
  const char *mtype_gent;
  const char *mtype_iter;
  const char *mtype_buckets;
  char mtype_buf[4][24];
  uint8_t locked;  // busy
};

// A walk: the caller's storage.
struct GhashWalk {
  uint32_t mods;
  uint32_t bucket;
  GhashEntry *next;
};

// A new empty table of at least 31 buckets (initial count below 31: 31); load 0 means 75.
// Null callbacks take the defaults (hash of the address, pointer identity, nothing told).
Ghash *ghash_New(void *arg, uint32_t isize, uint32_t load, const char *mtype, ghash_hash_t *hash,
                 ghash_equal_t *equal, ghash_add_t *add, ghash_del_t *del);
// Removes every item (del told of each), releases the table, sets *gp null. Not from callbacks,
// not with live iterators.
void ghash_Destroy(Ghash **gp);
// The stored item that is the same pointer or that equal accepts; null (also for a null item).
void *ghash_Get(Ghash *g, const void *item);
// 0 added, 1 replaced an equal item (del told of the old, add of the new), -1 with errno.
int ghash_Put(Ghash *g, void *item);
// 1 removed, 0 not stored (or null item), -1 with errno.
int ghash_Remove(Ghash *g, const void *item);
uint32_t ghash_EntryCount(const Ghash *g);
// Count of items, with a new array of them in bucket order under mtype in *listp; -1 on no memory.
int ghash_ItemArray(Ghash *g, void ***listp, const char *mtype);

GhashIter *ghash_IterNew(Ghash *g);
void ghash_IterDestroy(GhashIter **iterp);
// Non-zero when ghash_IterNext is to be called (also when the table changed, so that the next
// call reports it).
int ghash_IterHasNext(GhashIter *iter);
// The next item in bucket order; null with EINVAL past the end or after a change of the table.
void *ghash_IterNext(GhashIter *iter);
// Removes the item last returned; the iteration goes on with the items not yet returned.
int ghash_IterRemove(GhashIter *iter);

void ghash_WalkInit(Ghash *g, GhashWalk *walk);
// The next item; null with ENOENT at the end, EINVAL after a change of the table.
void *ghash_WalkNext(Ghash *g, GhashWalk *walk);
