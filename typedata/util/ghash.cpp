// Chained hash set.
#include "typedata/util/ghash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

// Keeps a set of item pointers in chained buckets, with hashing, equality and the add and del
// notifications supplied as callbacks. Puts grow the bucket array and removals shrink it, each
// relinking the existing entries. The locked flag refuses puts and removals made from inside a
// callback. Every change also moves the mods counter, by which iterators and walks notice that
// their position is no longer valid. Iterators must be destroyed before the table.
struct GhashEntry {
  void *item;
  GhashEntry *next;
};

struct GhashIter {
  Ghash *g;
  // The table's mods value this iterator agrees with; only its own removals move both together.
  uint32_t mods;
  uint32_t bucket;
  uint32_t count;     // items returned
  GhashEntry **link;  // holds the current entry; null before the first item
  uint8_t removed;    // the current item was removed through this iterator
  // After a shrink caused by this iterator's own removal, bucket positions mean nothing: the
  // items not yet returned were copied aside (under "%s.iter") and come from here.
  void **rest;
  uint32_t nrest;
  uint32_t rpos;
};

namespace {

constexpr uint32_t GH_MIN_BUCKETS = 31;

// Uses the low 32 bits of the address, which fits the default equality, where only the same
// pointer matches.
uint32_t gh_DefaultHash(Ghash *, const void *item) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item));
}
int gh_DefaultEqual(Ghash *, const void *a, const void *b) { return a == b; }
void gh_Nothing(Ghash *, void *) {}

// The pointer test comes first, so an item always matches itself without a call to equal.
inline bool gh_Same(Ghash *g, const void *item, const void *stored) {
  return item == stored || g->equal(g, item, stored);
}

inline uint32_t gh_Bucket(Ghash *g, const void *item, uint32_t n) { return g->hash(g, item) % n; }

void gh_SetMarks(Ghash *g) {
  // The load is a percentage: 31 buckets at 75 give a maxload of 23 and a minload of 1. The 64-bit
  // product cannot overflow.
  uint64_t maxload = static_cast<uint64_t>(g->load) * g->nbuckets / 100;
  if (maxload < 1) maxload = 1;
  if (maxload > UINT32_MAX) maxload = UINT32_MAX;
  g->maxload = static_cast<uint32_t>(maxload);
  g->minload = g->nbuckets / 20;
}

// A failed allocation leaves the table as it is: a later put or removal tries again.
void gh_Resize(Ghash *g, uint32_t new_nbuckets) {
  DOVU_ASSERT(new_nbuckets > 0);
  auto **nb = static_cast<GhashEntry **>(
      typed_mem_Zeroed(g->mtype_buckets, new_nbuckets, sizeof(GhashEntry *)));
  if (!nb) return;
  for (uint32_t i = 0; i < g->nbuckets; i++) {
    // Moves the entries themselves, so nothing can fail after the new array exists. The order
    // within chains may change, which is why positions held by an iterator do not survive.
    while (GhashEntry *e = g->buckets[i]) {
      g->buckets[i] = e->next;
      uint32_t b = gh_Bucket(g, e->item, new_nbuckets);
      e->next = nb[b];
      nb[b] = e;
    }
  }
  typed_mem_Release(g->mtype_buckets, g->buckets);
  g->buckets = nb;
  g->nbuckets = new_nbuckets;
  gh_SetMarks(g);
}

bool gh_ShrinkDue(const Ghash *g) { return g->size < g->minload && g->size > GH_MIN_BUCKETS; }

// A count that holds the items at about half the load factor; never below the creation minimum.
uint32_t gh_ShrinkTarget(const Ghash *g) {
  // With 40 items and a load of 75 this is 53 * 2 + 1 = 107 buckets, whose maxload is 80. The gap
  // keeps a few further puts from growing the table again.
  uint64_t n = static_cast<uint64_t>(g->size) * 100 / g->load * 2 + 1;
  if (n < GH_MIN_BUCKETS) n = GH_MIN_BUCKETS;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

void gh_MaybeShrink(Ghash *g) {
  if (!gh_ShrinkDue(g)) return;
  uint32_t n = gh_ShrinkTarget(g);
  // With a low load factor the target can exceed the present count, and then nothing is done.
  if (n < g->nbuckets) gh_Resize(g, n);
}

// The link holding the entry of item (the same pointer or equal), or null.
GhashEntry **gh_FindLink(Ghash *g, const void *item) {
  // Returns the address of the pointer to the entry rather than the entry, so unlinking works the
  // same at the head of a chain and inside it.
  GhashEntry **link = &g->buckets[gh_Bucket(g, item, g->nbuckets)];
  for (; *link; link = &(*link)->next)
    if (gh_Same(g, item, (*link)->item)) return link;
  return nullptr;
}

// Unlinks and releases the entry held by link; returns its item.
void *gh_Unlink(Ghash *g, GhashEntry **link) {
  // Neither del nor mods is touched here; the caller sees to both where they are needed.
  GhashEntry *e = *link;
  void *item = e->item;
  *link = e->next;
  typed_mem_Release(g->mtype_gent, e);
  g->size--;
  return item;
}

}  // namespace

Ghash *ghash_New(void *arg, uint32_t isize, uint32_t load, const char *mtype, ghash_hash_t *hash,
                 ghash_equal_t *equal, ghash_add_t *add, ghash_del_t *del) {
  auto *g = static_cast<Ghash *>(typed_mem_Zeroed(mtype, 1, sizeof(Ghash)));
  if (!g) return nullptr;
  g->arg = arg;
  g->hash = hash ? hash : gh_DefaultHash;
  g->equal = equal ? equal : gh_DefaultEqual;
  g->add = add ? add : gh_Nothing;
  g->del = del ? del : gh_Nothing;
  g->load = load ? load : 75;
  g->nbuckets = isize < GH_MIN_BUCKETS ? GH_MIN_BUCKETS : isize;
  // The names are kept inside the table, each with its own suffix; without an mtype all of them
  // stay null.
  if (mtype) {
    snprintf(g->mtype_buf[0], sizeof g->mtype_buf[0], "%s", mtype);
    snprintf(g->mtype_buf[1], sizeof g->mtype_buf[1], "%s.gent", mtype);
    snprintf(g->mtype_buf[2], sizeof g->mtype_buf[2], "%s.iter", mtype);
    snprintf(g->mtype_buf[3], sizeof g->mtype_buf[3], "%s.buckets", mtype);
    g->mtype = g->mtype_buf[0];
    g->mtype_gent = g->mtype_buf[1];
    g->mtype_iter = g->mtype_buf[2];
    g->mtype_buckets = g->mtype_buf[3];
  }
  gh_SetMarks(g);
  g->buckets =
      static_cast<GhashEntry **>(typed_mem_Zeroed(g->mtype_buckets, g->nbuckets, sizeof(GhashEntry *)));
  if (!g->buckets) {
    typed_mem_Release(mtype, g);
    return nullptr;
  }
  return g;
}

void ghash_Destroy(Ghash **gp) {
  Ghash *g = *gp;
  if (!g) return;
  DOVU_ASSERT(!g->locked);
  DOVU_ASSERT(g->iter_count == 0);
  // Stays set to the end, so a del callback that tries to put or remove gets EBUSY.
  g->locked = 1;
  for (uint32_t i = 0; i < g->nbuckets; i++) {
    while (g->buckets[i]) g->del(g, gh_Unlink(g, &g->buckets[i]));
  }
  typed_mem_Release(g->mtype_buckets, g->buckets);
  // The name lies in the memory about to be released, so it is copied out first.
  char mtype[sizeof g->mtype_buf[0]];
  const char *name = nullptr;
  if (g->mtype) {
    memcpy(mtype, g->mtype_buf[0], sizeof mtype);
    name = mtype;
  }
  typed_mem_Release(name, g);
  *gp = nullptr;
}

void *ghash_Get(Ghash *g, const void *item) {
  if (!item) return nullptr;
  GhashEntry **link = gh_FindLink(g, item);
  return link ? (*link)->item : nullptr;
}

// Returns 0 for a new entry, 1 when an equal item was replaced, and -1 on failure. A replacement
// reuses the entry, so size and chains stay as they are.
int ghash_Put(Ghash *g, void *item) {
  if (!item) {
    errno = EINVAL;
    return -1;
  }
  if (g->locked) {
    errno = EBUSY;
    return -1;
  }
  g->locked = 1;
  if (GhashEntry **link = gh_FindLink(g, item)) {
    GhashEntry *e = *link;
    g->del(g, e->item);
    e->item = item;
    g->add(g, item);
    g->locked = 0;
    g->mods++;
    return 1;
  }
  // Grows before inserting: with 31 buckets the 24th item leads to 61. The limit on nbuckets keeps
  // the doubling within 32 bits, and if growing fails the item still goes into the old array.
  if (static_cast<uint64_t>(g->size) + 1 > g->maxload && g->nbuckets <= UINT32_MAX / 2)
    gh_Resize(g, 2 * g->nbuckets - 1);
  // Computed after the possible resize, since the bucket depends on the new count.
  uint32_t b = gh_Bucket(g, item, g->nbuckets);
  // Counted before the entry is allocated: even if that fails, the resize may have rearranged the
  // chains.
  g->mods++;
  auto *e = static_cast<GhashEntry *>(typed_mem_Resize(g->mtype_gent, nullptr, sizeof(GhashEntry)));
  if (!e) {
    g->locked = 0;
    return -1;
  }
  g->add(g, item);
  e->item = item;
  e->next = g->buckets[b];
  g->buckets[b] = e;
  g->size++;
  g->locked = 0;
  return 0;
}

int ghash_Remove(Ghash *g, const void *item) {
  if (!item) return 0;
  if (g->locked) {
    errno = EBUSY;
    return -1;
  }
  g->locked = 1;
  GhashEntry **link = gh_FindLink(g, item);
  if (!link) {
    g->locked = 0;
    return 0;
  }
  // The entry leaves the chain before del runs, so a lookup from the callback no longer finds it.
  void *stored = gh_Unlink(g, link);
  g->del(g, stored);
  g->mods++;
  gh_MaybeShrink(g);
  g->locked = 0;
  return 1;
}

uint32_t ghash_EntryCount(const Ghash *g) { return g->size; }

// Fills a new array with the stored pointers in bucket order and returns their number. The array
// is allocated under the caller's mtype; the items still belong to the set.
int ghash_ItemArray(Ghash *g, void ***listp, const char *mtype) {
  auto **list = static_cast<void **>(typed_mem_Resize(mtype, nullptr, g->size * sizeof(void *)));
  if (!list) return -1;
  uint32_t num = 0;
  for (uint32_t i = 0; i < g->nbuckets; i++) {
    for (GhashEntry *e = g->buckets[i]; e && num < g->size; e = e->next) list[num++] = e->item;
  }
  DOVU_ASSERT(num == g->size);
  *listp = list;
  return static_cast<int>(num);
}

// ---- Iterators.

GhashIter *ghash_IterNew(Ghash *g) {
  if (!g) {
    errno = EINVAL;
    return nullptr;
  }
  auto *it = static_cast<GhashIter *>(typed_mem_Zeroed(g->mtype_iter, 1, sizeof(GhashIter)));
  if (!it) return nullptr;
  it->g = g;
  it->mods = g->mods;
  g->iter_count++;
  return it;
}

void ghash_IterDestroy(GhashIter **iterp) {
  GhashIter *it = *iterp;
  if (!it) return;
  it->g->iter_count--;
  typed_mem_Release(it->g->mtype_iter, it->rest);
  typed_mem_Release(it->g->mtype_iter, it);
  *iterp = nullptr;
}

int ghash_IterHasNext(GhashIter *it) {
  // Says yes after a foreign change, so that the caller goes on to IterNext and gets its EINVAL
  // instead of taking the change for a normal end.
  if (it->mods != it->g->mods) return 1;
  return it->count < it->g->size;
}

void *ghash_IterNext(GhashIter *it) {
  Ghash *g = it->g;
  if (it->mods != g->mods || it->count >= g->size) {
    errno = EINVAL;
    return nullptr;
  }
  it->count++;
  if (it->rest) {
    it->removed = 0;
    return it->rest[it->rpos++];
  }
  GhashEntry **link = it->link;
  uint32_t b = it->bucket;
  // After a removal the link already holds the follower: in a chain A, B, removing A leaves it at
  // B, and stepping on would skip B.
  if (link && !it->removed) link = &(*link)->next;  // past the current entry
  it->removed = 0;
  if (!link || !*link) {
    // From the next bucket on (from bucket 0 before the first item).
    b = link ? b + 1 : 0;
    while (!g->buckets[b]) b++;  // count < size: an entry lies ahead
    link = &g->buckets[b];
  }
  it->link = link;
  it->bucket = b;
  return (*link)->item;
}

namespace {
// Copies the items not yet returned aside before a shrink rehashes the chains; false when that
// fails (the shrink is then skipped).
bool gh_IterSetAside(GhashIter *it) {
  Ghash *g = it->g;
  // Count excludes removed items, so the difference is just what is still to be returned.
  uint32_t n = g->size - it->count;
  auto **rest = static_cast<void **>(typed_mem_Resize(g->mtype_iter, nullptr, n * sizeof(void *)));
  if (!rest) return false;
  uint32_t k = 0;
  if (it->rest) {
    while (it->rpos < it->nrest) rest[k++] = it->rest[it->rpos++];
  } else {
    // The current entry is already unlinked, so the link starts at the first item not yet
    // returned.
    if (it->link) {
      for (GhashEntry *e = *it->link; e; e = e->next) rest[k++] = e->item;
    }
    for (uint32_t b = it->link ? it->bucket + 1 : 0; b < g->nbuckets; b++) {
      for (GhashEntry *e = g->buckets[b]; e; e = e->next) rest[k++] = e->item;
    }
  }
  DOVU_ASSERT(k == n);
  typed_mem_Release(g->mtype_iter, it->rest);
  it->rest = rest;
  it->nrest = n;
  it->rpos = 0;
  return true;
}
}  // namespace

// Removes the item last returned by IterNext, once; a second call without a new IterNext gives
// EINVAL.
int ghash_IterRemove(GhashIter *it) {
  Ghash *g = it->g;
  if (it->count == 0 || it->removed || it->mods != g->mods) {
    errno = EINVAL;
    return -1;
  }
  if (g->locked) {
    errno = EBUSY;
    return -1;
  }
  g->locked = 1;
  void *item;
  if (it->rest) {
    // The current item's entry, by identity.
    void *cur = it->rest[it->rpos - 1];
    GhashEntry **link = &g->buckets[gh_Bucket(g, cur, g->nbuckets)];
    while ((*link)->item != cur) link = &(*link)->next;
    item = gh_Unlink(g, link);
  } else {
    item = gh_Unlink(g, it->link);  // the link now holds the entry that followed
  }
  it->removed = 1;
  // Size fell by one as well, so the remainder is unchanged: 4 returned of 10 becomes 3 of 9, with
  // 6 to come.
  it->count--;
  g->mods++;
  // Keeps this iterator valid while other iterators and walks on the table become stale.
  it->mods++;
  g->del(g, item);
  if (gh_ShrinkDue(g) && gh_ShrinkTarget(g) < g->nbuckets && gh_IterSetAside(it))
    gh_Resize(g, gh_ShrinkTarget(g));
  g->locked = 0;
  return 0;
}

// ---- Walks.

void ghash_WalkInit(Ghash *g, GhashWalk *walk) {
  // A walk lives in the caller's struct, so it allocates nothing and needs no closing call.
  walk->mods = g->mods;
  walk->bucket = 0;
  walk->next = nullptr;
}

void *ghash_WalkNext(Ghash *g, GhashWalk *walk) {
  // Tested before the saved next pointer is used, because a removal may have released that entry.
  // EINVAL marks a changed table, ENOENT the normal end.
  if (walk->mods != g->mods) {
    errno = EINVAL;
    return nullptr;
  }
  GhashEntry *e = walk->next;
  if (!e) {
    while (walk->bucket < g->nbuckets && !g->buckets[walk->bucket]) walk->bucket++;
    if (walk->bucket >= g->nbuckets) {
      errno = ENOENT;
      return nullptr;
    }
    // The bucket index moves on at once; the rest of this chain is followed through next.
    e = g->buckets[walk->bucket++];
  }
  walk->next = e->next;
  return e->item;
}
