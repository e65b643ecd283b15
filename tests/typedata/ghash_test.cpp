// Hash table: sizing, random operations against std::unordered_set with growth and shrink,
// iterators (also removing through them while the table shrinks), walks, callbacks.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "typedata/util/ghash.h"
#include "typedata/util/typed_mem.h"

namespace {

// Drives the hash table with small integers disguised as item pointers; the table is handed only
// these values, and the hash and equality callbacks here work on the number itself. The larger
// tests keep a standard set in step with the table, then compare the two through a walk, lookups
// and the entry count. Others use fixed hashes to force chains and a known order, or make chosen
// allocations fail. Iterators count as users of a table, so they must be destroyed before it, and
// the tests follow that order. Many tests end by checking that no allocated block is left.
void *I(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t V(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Every item reachable by a walk, each once, and found by a get.
::testing::AssertionResult td_Same(Ghash *g, const std::unordered_set<uintptr_t> &want) {
  if (ghash_EntryCount(g) != want.size()) return ::testing::AssertionFailure() << "size";
  // A multiset keeps duplicates, so an item that the walk returns twice makes the comparison fail;
  // a plain set would hide it.
  std::multiset<uintptr_t> seen;
  GhashWalk w;
  ghash_WalkInit(g, &w);
  while (void *p = ghash_WalkNext(g, &w)) seen.insert(V(p));
  // The walk returns null both at its regular end and when a change cut it short. Only ENOENT
  // means that everything was visited; after a change errno is EINVAL.
  if (errno != ENOENT) return ::testing::AssertionFailure() << "walk end errno " << errno;
  if (seen != std::multiset<uintptr_t>(want.begin(), want.end()))
    return ::testing::AssertionFailure() << "walk";
  for (uintptr_t v : want)
    if (ghash_Get(g, I(v)) != I(v)) return ::testing::AssertionFailure() << "get " << v;
  // This also limits where the helper can be used: a table whose growth failed for lack of memory
  // may hold more than maxload items until a later put grows it.
  if (g->size > 0 && g->size > g->maxload) return ::testing::AssertionFailure() << "over load";
  return ::testing::AssertionSuccess();
}

// The product is cut to 32 bits. As the multiplier is odd, different values below 2^32 always get
// different hashes, so items share a bucket only through the reduction to the bucket count.
uint32_t td_Mix(Ghash *, const void *p) { return static_cast<uint32_t>(V(p) * 2654435761u); }

TEST(Ghash, SizingAndGrowth) {
  // Requests below 31 are raised to 31, while larger ones such as 100 are used as they are.
  struct {
    uint32_t isize, want;
  } cases[] = {{0, 31}, {10, 31}, {30, 31}, {31, 31}, {100, 100}};
  for (auto c : cases) {
    Ghash *g = ghash_New(nullptr, c.isize, 0, "td_hash", nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->nbuckets, c.want) << c.isize;
    // A load of 0 in the call selects the default of 75 percent.
    EXPECT_EQ(g->load, 75u);
    ghash_Destroy(&g);
  }
  Ghash *g = ghash_New(nullptr, 0, 0, "td_hash", nullptr, nullptr, nullptr, nullptr);
  // The limit for 31 buckets is 31 * 75 / 100 = 23 after rounding down, so these puts just fill
  // the table without growth.
  for (uintptr_t v = 1; v <= 23; v++) ASSERT_EQ(ghash_Put(g, I(v * 8)), 0);
  EXPECT_EQ(g->nbuckets, 31u);
  ASSERT_EQ(ghash_Put(g, I(24 * 8)), 0);  // the 24th passes 75% of 31
  EXPECT_EQ(g->nbuckets, 61u);
  // 61 * 75 / 100 is 45.75, rounded down to 45.
  EXPECT_EQ(g->maxload, 45u);
  EXPECT_EQ(g->minload, 3u);
  EXPECT_STREQ(g->mtype_buckets, "td_hash.buckets");
  ghash_Destroy(&g);
  EXPECT_EQ(g, nullptr);
  // Derived names are cut to 23 characters.
  g = ghash_New(nullptr, 0, 0, "abcdefghijklmnopqrstuvwxyz", nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(g->mtype, "abcdefghijklmnopqrstuvw");
  EXPECT_STREQ(g->mtype_gent, "abcdefghijklmnopqrstuvw");
  ghash_Destroy(&g);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Ghash, RandomOperationsWithGrowthAndShrink) {
  Ghash *g = ghash_New(nullptr, 0, 0, "td_hash", td_Mix, nullptr, nullptr, nullptr);
  std::unordered_set<uintptr_t> want;
  std::mt19937 rng(7);
  uint32_t most = 0;
  bool shrunk = false;
  // Phases: grow well past 640 buckets, then drain to few items, then mixed.
  for (int phase = 0; phase < 3; phase++) {
    for (int i = 0; i < (phase == 1 ? 16000 : 6000); i++) {
      // Adding 1 keeps the value away from 0, which would be a null item and be refused by put.
      uintptr_t v = 1 + rng() % 4000;
      // The share of puts is 90 percent in the first phase, 2 percent in the second and half in
      // the third. Values repeat often, so replacing puts and removals of absent items occur too.
      bool put = phase == 0 ? rng() % 10 < 9 : phase == 1 ? rng() % 50 == 0 : rng() % 2;
      if (put) {
        // Put returns 1 when it replaced an equal item and 0 when it added a new one. The set must
        // be asked before the insert below changes the answer.
        ASSERT_EQ(ghash_Put(g, I(v)), want.count(v) ? 1 : 0);
        want.insert(v);
      } else {
        // Both sides give the number of items removed, 0 or 1.
        ASSERT_EQ(ghash_Remove(g, I(v)), static_cast<int>(want.erase(v)));
      }
      // Holds the highest bucket count before this operation, so a smaller count now proves that
      // the table has shrunk.
      uint32_t before = most;
      most = std::max(most, g->nbuckets);
      if (g->nbuckets < before) shrunk = true;
      if (i % 97 == 0) {
        ASSERT_TRUE(td_Same(g, want)) << phase << "/" << i;
      }
    }
    ASSERT_TRUE(td_Same(g, want));
  }
  EXPECT_GT(most, 640u);
  EXPECT_TRUE(shrunk);
  EXPECT_GE(g->nbuckets, 31u);
  ghash_Destroy(&g);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Ghash, ReplaceRemoveAndCallbacks) {
  struct Log {
    std::vector<uintptr_t> add, del;
  } log;
  // Items equal when they agree above the low 4 bits.
  auto eq = [](Ghash *, const void *a, const void *b) -> int { return (V(a) >> 4) == (V(b) >> 4); };
  // The hash must drop the same low 4 bits as the comparison, or equal items could land in
  // different buckets. 0x10, 0x11 and 0x1f all hash to 1, and 0x20 hashes to 2.
  auto hash = [](Ghash *, const void *a) { return static_cast<uint32_t>(V(a) >> 4); };
  auto add = [](Ghash *g, void *p) { static_cast<Log *>(g->arg)->add.push_back(V(p)); };
  auto del = [](Ghash *g, void *p) { static_cast<Log *>(g->arg)->del.push_back(V(p)); };
  Ghash *g = ghash_New(&log, 0, 0, "td_hash", hash, eq, add, del);
  EXPECT_EQ(ghash_Put(g, I(0x10)), 0);
  uint32_t mods = g->mods;
  EXPECT_EQ(ghash_Put(g, I(0x11)), 1);
  // A replacement counts as a modification although the number of entries stays the same; that is
  // what ends iterators and walks in progress.
  EXPECT_EQ(g->mods, mods + 1);
  EXPECT_EQ(ghash_EntryCount(g), 1u);
  EXPECT_EQ(log.add, (std::vector<uintptr_t>{0x10, 0x11}));
  EXPECT_EQ(log.del, (std::vector<uintptr_t>{0x10}));
  // The lookup key only has to be equal: 0x1f finds the stored 0x11.
  EXPECT_EQ(ghash_Get(g, I(0x1f)), I(0x11));
  EXPECT_EQ(ghash_Get(g, nullptr), nullptr);
  EXPECT_EQ(ghash_Remove(g, nullptr), 0);
  EXPECT_EQ(ghash_Remove(g, I(0x20)), 0);
  errno = 0;
  EXPECT_EQ(ghash_Put(g, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ghash_Put(g, I(0x20)), 0);
  // Cleared so that the log then holds only the deletions made by the destroy, one for each
  // remaining item.
  log.del.clear();
  ghash_Destroy(&g);
  std::sort(log.del.begin(), log.del.end());
  EXPECT_EQ(log.del, (std::vector<uintptr_t>{0x11, 0x20}));
  ghash_Destroy(&g);  // null: nothing
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Ghash, CallbackThatPutsGetsEbusy) {
  // Static, because a lambda converted to a plain function pointer cannot capture local variables.
  static int r, e;
  auto add = [](Ghash *g, void *) {
    errno = 0;
    r = ghash_Put(g, I(0x999));
    e = errno;
    EXPECT_EQ(ghash_Remove(g, I(0x8)), -1);
    EXPECT_NE(ghash_Get(g, I(0x8)), nullptr);  // lookups work
  };
  Ghash *g = ghash_New(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(ghash_Put(g, I(0x8)), 0);
  // Installed only after the first put, so that 0x8 is already in the table when the callback
  // looks it up.
  g->add = add;
  ASSERT_EQ(ghash_Put(g, I(0x10)), 0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(e, EBUSY);
  EXPECT_EQ(ghash_EntryCount(g), 2u);
  g->add = [](Ghash *, void *) {};
  ghash_Destroy(&g);
}

TEST(Ghash, IteratorAndWalkEndAfterChanges) {
  Ghash *g = ghash_New(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (uintptr_t v = 1; v <= 5; v++) ghash_Put(g, I(v * 8));
  // Each change: a new item, a replacing put (same pointer), a removal.
  void (*changes[])(Ghash *) = {[](Ghash *t) { ghash_Put(t, I(0x800)); },
                                [](Ghash *t) { ghash_Put(t, I(8)); },
                                [](Ghash *t) { ghash_Remove(t, I(16)); }};
  for (auto change : changes) {
    GhashIter *it = ghash_IterNew(g);
    GhashIter *other = ghash_IterNew(g);
    GhashWalk w;
    ghash_WalkInit(g, &w);
    ASSERT_NE(ghash_IterNext(it), nullptr);
    ASSERT_NE(ghash_WalkNext(g, &w), nullptr);
    change(g);
    // After a change this still reports more items, so a loop guarded by it alone would not stop;
    // the null from ghash_IterNext has to be checked as well.
    EXPECT_NE(ghash_IterHasNext(it), 0);
    errno = 0;
    EXPECT_EQ(ghash_IterNext(it), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ghash_IterRemove(it), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ghash_WalkNext(g, &w), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // An iterator's own removal ends the others.
    ASSERT_NE(ghash_IterNext(other = (ghash_IterDestroy(&other), ghash_IterNew(g))), nullptr);
    // Created before the removal below, so it is an iterator that the removal must end, although
    // it has not returned anything yet.
    GhashIter *third = ghash_IterNew(g);
    ASSERT_EQ(ghash_IterRemove(other), 0);
    EXPECT_EQ(ghash_IterNext(third), nullptr);
    ghash_IterDestroy(&third);
    ghash_IterDestroy(&other);
    ghash_IterDestroy(&it);
    EXPECT_EQ(it, nullptr);
  }
  // An iterator that was ended by a change still counts until it is destroyed, so this reaches
  // zero only because each round destroys all of its iterators.
  EXPECT_EQ(g->iter_count, 0u);
  errno = 0;
  EXPECT_EQ(ghash_IterNew(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ghash_Destroy(&g);
}

TEST(Ghash, IteratorRemovalInOneChain) {
  // A constant hash puts every item into the same bucket, so the iterator has to move along one
  // chain.
  Ghash *g = ghash_New(nullptr, 0, 0, nullptr, [](Ghash *, const void *) { return 5u; }, nullptr,
                       nullptr, nullptr);
  for (uintptr_t v : {8, 16, 24}) ghash_Put(g, I(v));
  GhashIter *it = ghash_IterNew(g);
  errno = 0;
  EXPECT_EQ(ghash_IterRemove(it), -1);  // nothing returned yet
  EXPECT_EQ(errno, EINVAL);
  void *a = ghash_IterNext(it);
  void *b = ghash_IterNext(it);
  // Takes out b, the item returned last, from the middle of the chain. The iterator must already
  // know what follows, because c is still to come.
  ASSERT_EQ(ghash_IterRemove(it), 0);
  errno = 0;
  EXPECT_EQ(ghash_IterRemove(it), -1);  // already removed
  EXPECT_EQ(errno, EINVAL);
  void *c = ghash_IterNext(it);
  EXPECT_EQ(ghash_IterHasNext(it), 0);
  errno = 0;
  // Running past the end gives EINVAL here, unlike a walk, which ends with ENOENT.
  EXPECT_EQ(ghash_IterNext(it), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::set<void *> seen{a, b, c};
  EXPECT_EQ(seen, (std::set<void *>{I(8), I(16), I(24)}));
  EXPECT_EQ(ghash_Get(g, b), nullptr);
  EXPECT_EQ(ghash_EntryCount(g), 2u);
  // Removing the last of a chain, then the first: the iteration still ends cleanly.
  ghash_IterDestroy(&it);
  it = ghash_IterNew(g);
  while (ghash_IterHasNext(it)) {
    ASSERT_NE(ghash_IterNext(it), nullptr);
    ASSERT_EQ(ghash_IterRemove(it), 0);
  }
  EXPECT_EQ(ghash_EntryCount(g), 0u);
  ghash_IterDestroy(&it);
  ghash_Destroy(&g);
}

// Removal through an iterator while the table shrinks under it: every item exactly once. With
// fail set, the n-th allocation of each removal fails: 1 the copy of the items still to come
// (the shrink is skipped), 2 the smaller bucket array (the table keeps its buckets).
TEST(Ghash, IteratorRemovalWhileShrinking) {
  struct {
    // start selects the random sequence and fail the allocation to refuse, with 0 for none.
    unsigned start, fail;
  } runs[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}};
  for (auto [start, fail] : runs) {
    Ghash *g = ghash_New(nullptr, 0, 0, "td_hash", td_Mix, nullptr, nullptr, nullptr);
    std::unordered_set<uintptr_t> want;
    for (uintptr_t v = 1; v <= 3000; v++) {
      ASSERT_EQ(ghash_Put(g, I(v)), 0);
      want.insert(v);
    }
    uint32_t start_buckets = g->nbuckets;
    std::mt19937 rng(start);
    GhashIter *it = ghash_IterNew(g);
    std::multiset<uintptr_t> returned;
    int removed = 0;
    while (ghash_IterHasNext(it)) {
      void *p = ghash_IterNext(it);
      ASSERT_NE(p, nullptr);
      // Recorded before the decision to remove, so kept and removed items alike must show up
      // exactly once.
      returned.insert(V(p));
      // Remove most, so that the table shrinks several times under the iterator.
      if (rng() % 100 < 97) {
        typed_mem_TestFailAt(fail);
        // Removal succeeds even when its allocation is refused, since shrinking is optional and
        // the item is gone either way.
        ASSERT_EQ(ghash_IterRemove(it), 0);
        typed_mem_TestFailAt(0);
        want.erase(V(p));
        removed++;
      }
    }
    ghash_IterDestroy(&it);
    std::multiset<uintptr_t> all;
    for (uintptr_t v = 1; v <= 3000; v++) all.insert(v);
    EXPECT_EQ(returned, all) << start;
    // Without failures the table must end up smaller. With either allocation refused in each
    // removal, no shrink can complete and the bucket count stays as it was.
    if (fail == 0) {
      EXPECT_LT(g->nbuckets, start_buckets);
    } else {
      EXPECT_EQ(g->nbuckets, start_buckets);
    }
    ASSERT_TRUE(td_Same(g, want));
    ghash_Destroy(&g);
  }
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Ghash, ItemArrayAndWalkOrder) {
  // The hash is the value itself, so the bucket can be worked out by hand: with 31 buckets, 33 %
  // 31 = 2, next to item 2.
  Ghash *g = ghash_New(nullptr, 0, 0, "td_hash", [](Ghash *, const void *p) {
    return static_cast<uint32_t>(V(p));
  }, nullptr, nullptr, nullptr);
  for (uintptr_t v : {3, 1, 2, 33}) ghash_Put(g, I(v));  // 33 shares bucket 2, at its head
  void **list = nullptr;
  ASSERT_EQ(ghash_ItemArray(g, &list, "td_list"), 4);
  std::vector<uintptr_t> got;
  for (int i = 0; i < 4; i++) got.push_back(V(list[i]));
  // Buckets are visited in rising order and each chain from its head, so 33, which was put last,
  // comes before 2. The walk and the iterator below must give the same order.
  EXPECT_EQ(got, (std::vector<uintptr_t>{1, 33, 2, 3}));
  typed_mem_Release("td_list", list);
  GhashWalk w;
  ghash_WalkInit(g, &w);
  got.clear();
  while (void *p = ghash_WalkNext(g, &w)) got.push_back(V(p));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(got, (std::vector<uintptr_t>{1, 33, 2, 3}));
  GhashIter *it = ghash_IterNew(g);
  got.clear();
  while (ghash_IterHasNext(it)) got.push_back(V(ghash_IterNext(it)));
  EXPECT_EQ(got, (std::vector<uintptr_t>{1, 33, 2, 3}));
  ghash_IterDestroy(&it);
  ghash_Destroy(&g);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Ghash, NoMemoryLeavesTableUnchanged) {
  // Creation needs more than one allocation. With n = 2 the first one succeeded and has to be
  // released again.
  for (unsigned n = 1; n <= 2; n++) {
    typed_mem_TestFailAt(n);
    EXPECT_EQ(ghash_New(nullptr, 0, 0, "td_hash", nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
  }
  typed_mem_TestFailAt(0);
  Ghash *g = ghash_New(nullptr, 0, 0, "td_hash", nullptr, nullptr, nullptr, nullptr);
  std::unordered_set<uintptr_t> want;
  for (uintptr_t v = 1; v <= 23; v++) {
    ghash_Put(g, I(v * 8));
    want.insert(v * 8);
  }
  // The growth's bucket array fails: the put still succeeds in the old buckets.
  typed_mem_TestFailAt(1);
  EXPECT_EQ(ghash_Put(g, I(24 * 8)), 0);
  want.insert(24 * 8);
  EXPECT_EQ(g->nbuckets, 31u);
  // The entry fails: nothing added, the table not left busy.
  typed_mem_TestFailAt(2);
  errno = 0;
  // The table is above its limit, so this put first grows it, and that allocation succeeds. The
  // second allocation, for the entry, is the one that fails, which is why the bucket count changes
  // although the item is not added.
  EXPECT_EQ(ghash_Put(g, I(25 * 8)), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(g->nbuckets, 61u);
  ASSERT_TRUE(td_Same(g, want));
  // The same put now goes through, which shows that the failed one cleared its busy mark.
  EXPECT_EQ(ghash_Put(g, I(25 * 8)), 0);
  typed_mem_TestFailAt(1);
  EXPECT_EQ(ghash_IterNew(g), nullptr);
  // A failed creation must not leave the table counting an iterator that nobody can destroy.
  EXPECT_EQ(g->iter_count, 0u);
  ghash_Destroy(&g);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(GhashDeathTest, DestroyWithLiveIterator) {
  Ghash *g = ghash_New(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  GhashIter *it = ghash_IterNew(g);
  // The death check runs the statement in a child process, so the table and iterator here are
  // still intact and are released below in the proper order.
  EXPECT_DEATH(ghash_Destroy(&g), "g->iter_count == 0");
  ghash_IterDestroy(&it);
  ghash_Destroy(&g);
}

}  // namespace
