// Red-black tree: random operations against std::set with a full invariant check, callbacks,
// boundaries, printing, and two trees used from two threads at once.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "typedata/util/gtree.h"
#include "typedata/util/typed_mem.h"

namespace {

// Items are small integers carried in the pointer (never 0).
void *I(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t V(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Black height of the subtree, or -1 when a rule is broken (reported through *err).
int td_Check(const Gtree *g, const GtreeNode *n, const GtreeNode *parent, std::string *err) {
  // The sentinel ends the recursion and counts as black height 1. It is compared by address
  // because each tree embeds its own nil.
  if (n == &g->nil) return 1;
  // td_Valid passes a null parent for the root, so the root's parent link has to be null and not
  // the sentinel.
  if (n->parent != parent) *err = "parent link";
  if (n->color == 1 && ((n->left != &g->nil && n->left->color == 1) ||
                        (n->right != &g->nil && n->right->color == 1)))
    *err = "red node with a red child";
  // Both calls share one err string, so a breach found later overwrites an earlier one and a
  // single text reaches the report.
  int l = td_Check(g, n->left, n, err), r = td_Check(g, n->right, n, err);
  if (l != r) *err = "black heights differ";
  // Colour 0 is black and adds one level: a black node above two sentinels returns 2, a red one
  // returns 1.
  return l + (n->color == 0 ? 1 : 0);
}

// Root black, no red-red, equal black heights, parent links, in-order equal to the oracle.
::testing::AssertionResult td_Valid(Gtree *g, const std::set<uintptr_t> &want) {
  std::string err;
  if (g->root != &g->nil && g->root->color != 0) err = "red root";
  if (g->nil.color != 0) err = "red sentinel";
  td_Check(g, g->root, nullptr, &err);
  if (g->size != want.size()) err = "size";
  std::vector<uintptr_t> got;
  // The walk steps from item to item and ends at null, which is why a stored item cannot be the
  // null pointer.
  for (void *p = gtree_First(g); p; p = gtree_Next(g, p)) got.push_back(V(p));
  if (got != std::vector<uintptr_t>(want.begin(), want.end())) err = "in-order walk";
  std::vector<uintptr_t> back;
  // Inserting at the front turns the descending walk back into ascending order: visiting 9, 5, 2
  // builds 2, 5, 9, which compares directly with got.
  for (void *p = gtree_Last(g); p; p = gtree_Prev(g, p)) back.insert(back.begin(), V(p));
  if (back != got) err = "reverse walk";
  if (err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err;
}

// A random sequence of puts and removes, checked after every step.
void td_RandomRun(unsigned start, int steps, int range, bool check_each) {
  // With no comparison callback the tree orders by pointer value, which is the same order std::set
  // gives the integers behind the pointers.
  Gtree *g = gtree_New(nullptr, "td_tree", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  std::set<uintptr_t> want;
  std::mt19937 rng(start);
  for (int i = 0; i < steps; i++) {
    // The 1 keeps values in 1..range, because 0 would become the null item that gtree_Put refuses.
    // A range small against the number of steps makes duplicate puts frequent.
    uintptr_t v = 1 + rng() % range;
    if (rng() % 3 != 0) {
      int r = gtree_Put(g, I(v));
      // The expected result is read from the oracle before the insert below; afterwards count
      // would be 1 for every value.
      ASSERT_EQ(r, want.count(v) ? 1 : 0);
      want.insert(v);
    } else {
      int r = gtree_Remove(g, I(v));
      ASSERT_EQ(r, static_cast<int>(want.erase(v)));
    }
    if (check_each) {
      ASSERT_TRUE(td_Valid(g, want)) << "step " << i;
    }
  }
  // When check_each is false this is the first look at the tree's structure, since the loop has
  // compared return codes alone.
  ASSERT_TRUE(td_Valid(g, want));
  // Drain in random order.
  std::vector<uintptr_t> rest(want.begin(), want.end());
  // Shuffling with the same generator keeps the run repeatable while removals hit inner nodes as
  // well as the ends.
  std::shuffle(rest.begin(), rest.end(), rng);
  for (uintptr_t v : rest) {
    ASSERT_EQ(gtree_Remove(g, I(v)), 1);
    want.erase(v);
    if (check_each) {
      ASSERT_TRUE(td_Valid(g, want));
    }
  }
  EXPECT_EQ(g->root, &g->nil);
  gtree_Destroy(&g);
  EXPECT_EQ(g, nullptr);
}

// An ASSERT inside td_RandomRun returns from that helper alone, leaving its tree allocated, so a
// failed run also shows up in the live block count here.
TEST(Gtree, RandomOperationsAgainstStdSet) {
  for (unsigned start : {1u, 2u, 3u}) td_RandomRun(start, 4000, 600, true);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Gtree, TwoTreesFromTwoThreads) {
  // Each tree has its own sentinel: removals in different trees do not meet.
  std::thread a([] { td_RandomRun(11, 60000, 3000, false); });
  std::thread b([] { td_RandomRun(12, 60000, 3000, false); });
  a.join();
  b.join();
  // The block count covers both threads' trees, so it means something once both joins have
  // returned.
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

// Event record for the callbacks, which find it through g->arg; a tree using td_Add or td_Del must
// therefore be created with a Log as its first argument.
struct Log {
  std::vector<std::string> ev;
};
void td_Add(Gtree *g, void *item) {
  static_cast<Log *>(g->arg)->ev.push_back("add " + std::to_string(V(item) >> 8));
}
void td_Del(Gtree *g, void *item) {
  static_cast<Log *>(g->arg)->ev.push_back("del " + std::to_string(V(item) >> 8));
}
// Orders by the high bits only: items 0x100 and 0x101 are equal but distinct pointers.
int td_Cmp(Gtree *, const void *a, const void *b) {
  uintptr_t x = V(a) >> 8, y = V(b) >> 8;
  // Comparing avoids a subtraction, which would wrap for unsigned values when x is smaller than y.
  return x < y ? -1 : x > y;
}
// The returned text lives in a per-thread buffer and lasts until the next call on that thread. 24
// bytes hold the 20 digits of the largest 64-bit number and the ending zero.
const char *td_Print(Gtree *, const void *item) {
  thread_local char buf[24];
  snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(V(item) >> 8));
  return buf;
}

TEST(Gtree, CallbacksOnReplaceRemoveAndDestroy) {
  Log log;
  Gtree *g = gtree_New(&log, "td_tree", td_Cmp, td_Add, td_Del, td_Print);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(gtree_Put(g, I(0x100)), 0);
  EXPECT_EQ(gtree_Put(g, I(0x200)), 0);
  EXPECT_EQ(gtree_Put(g, I(0x101)), 1);  // replaces: del old, add new, same size
  EXPECT_EQ(gtree_Size(g), 2u);
  // 0x1ff shares the high part 1 with the stored item, so the lookup succeeds and shows that the
  // pointer kept is the replacement 0x101.
  EXPECT_EQ(gtree_Get(g, I(0x1ff)), I(0x101));
  // Node memory handed in for an item already stored is released (the sanitizer sees a leak).
  auto *node = static_cast<GtreeNode *>(typed_mem_Resize("td_tree", nullptr, gtree_NodeSize()));
  EXPECT_EQ(gtree_PutWithNode(g, I(0x202), node), 1);
  node = static_cast<GtreeNode *>(typed_mem_Resize("td_tree", nullptr, gtree_NodeSize()));
  EXPECT_EQ(gtree_PutWithNode(g, I(0x300), node), 0);
  log.ev.clear();
  EXPECT_EQ(gtree_Remove(g, I(0x400)), 0);  // not stored: nothing told
  EXPECT_TRUE(log.ev.empty());
  EXPECT_EQ(gtree_Remove(g, I(0x100)), 1);
  EXPECT_EQ(log.ev, std::vector<std::string>{"del 1"});
  log.ev.clear();
  gtree_Destroy(&g);
  // A multiset compares the events without fixing the order in which destroying the tree visits
  // its items.
  std::multiset<std::string> dels(log.ev.begin(), log.ev.end());
  EXPECT_EQ(dels, (std::multiset<std::string>{"del 2", "del 3"}));
  gtree_Destroy(&g);  // null: nothing
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Gtree, WalkIsBusyForPutsAndStopsOnMinusOne) {
  Gtree *g = gtree_New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (uintptr_t v = 1; v <= 6; v++) ASSERT_EQ(gtree_Put(g, I(v * 16)), 0);
  // The callback is a lambda without captures, so its results travel through statics. They outlive
  // the test body, hence the reset of calls below.
  static int calls;
  static int put_result, put_errno, rm_result;
  calls = 0;
  auto cb = [](Gtree *t, void *item) -> int {
    calls++;
    errno = 0;
    put_result = gtree_Put(t, I(999));
    // Saved at once, because the gtree_Remove that follows may set errno itself.
    put_errno = errno;
    rm_result = gtree_Remove(t, item);
    EXPECT_EQ(gtree_Get(t, item), item);  // reads still work
    return calls == 3 ? -1 : 0;
  };
  EXPECT_EQ(gtree_Walk(g, cb), -1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(put_result, -1);
  EXPECT_EQ(put_errno, EBUSY);
  EXPECT_EQ(rm_result, -1);
  EXPECT_EQ(gtree_Size(g), 6u);
  calls = -100;
  EXPECT_EQ(gtree_Walk(g, [](Gtree *, void *) { return calls++, 0; }), 0);
  // Six items raise the counter from -100 to -94, so the second walk ran to its end after the
  // first was cut short.
  EXPECT_EQ(calls, -94);
  errno = 0;
  EXPECT_EQ(gtree_Put(g, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  gtree_Destroy(&g);
}

TEST(Gtree, BoundariesAndEmptyTree) {
  Gtree *g = gtree_New(nullptr, "td_tree", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(gtree_First(g), nullptr);
  EXPECT_EQ(gtree_Last(g), nullptr);
  void **list = nullptr;
  EXPECT_EQ(gtree_ItemArray(g, &list, "td_list"), 0);
  typed_mem_Release("td_list", list);
  // The callback would return -1 if it were called, so a result of 0 shows that an empty tree
  // calls nothing.
  EXPECT_EQ(gtree_Walk(g, [](Gtree *, void *) { return -1; }), 0);
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  gtree_Print(g, f);
  // The stream has to be closed before text is read: open_memstream brings the pointer and length
  // up to date on a flush or close.
  fclose(f);
  EXPECT_STREQ(text, "ROOT: NIL\n");
  free(text);

  // Default order is by address.
  std::vector<int> objs(5);
  // Inserting from the highest address down shows that the order below comes from comparison and
  // not from insertion.
  for (int i = 4; i >= 0; i--) ASSERT_EQ(gtree_Put(g, &objs[i]), 0);
  EXPECT_EQ(gtree_First(g), &objs[0]);
  EXPECT_EQ(gtree_Last(g), &objs[4]);
  for (int &o : objs) EXPECT_EQ(gtree_Get(g, &o), &o);
  EXPECT_EQ(gtree_Next(g, &objs[4]), nullptr);
  EXPECT_EQ(gtree_Prev(g, &objs[0]), nullptr);
  int other;
  EXPECT_EQ(gtree_Next(g, &other), nullptr);
  EXPECT_EQ(gtree_Get(g, &other), nullptr);
  ASSERT_EQ(gtree_ItemArray(g, &list, "td_list"), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(list[i], &objs[i]);
  typed_mem_Release("td_list", list);
  gtree_Destroy(&g);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Gtree, PrintShowsShapeDepthFirst) {
  Gtree *g = gtree_New(nullptr, nullptr, td_Cmp, nullptr, nullptr, td_Print);
  // Values are shifted because td_Cmp and td_Print drop the low 8 bits. After 2, 1, 3 the children
  // 1 and 3 are red; adding 4 under 3 meets a red parent and a red uncle, so both turn black and 4
  // stays red.
  for (uintptr_t v : {2, 1, 3, 4}) ASSERT_EQ(gtree_Put(g, I(v << 8)), 0);
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  gtree_Print(g, f);
  fclose(f);
  EXPECT_STREQ(text,
               "ROOT: 2 BLACK\n"
               "  LEFT: 1 BLACK\n"
               "  RIGHT: 3 BLACK\n"
               "    RIGHT: 4 RED\n");
  free(text);
  gtree_Destroy(&g);
}

TEST(Gtree, NoMemoryLeavesTreeUnchanged) {
  // Makes the next allocation fail once; the second gtree_New below succeeds without disarming
  // anything.
  typed_mem_TestFailAt(1);
  errno = 0;
  EXPECT_EQ(gtree_New(nullptr, "td_tree", nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  Gtree *g = gtree_New(nullptr, "td_tree", nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(gtree_Put(g, I(8)), 0);
  typed_mem_TestFailAt(1);
  errno = 0;
  EXPECT_EQ(gtree_Put(g, I(16)), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_TRUE(td_Valid(g, {8}));
  EXPECT_EQ(gtree_Put(g, I(16)), 0);  // not left busy
  gtree_Destroy(&g);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(GtreeDeathTest, DestroyFromCallback) {
  Gtree *g = gtree_New(nullptr, nullptr, nullptr, nullptr,
                       [](Gtree *t, void *) { gtree_Destroy(&t); }, nullptr);
  ASSERT_EQ(gtree_Put(g, I(8)), 0);
  // The death runs in a child process, so in this process the tree still holds item 8 and stays
  // unlocked.
  EXPECT_DEATH(gtree_Remove(g, I(8)), "!g->locked");
  // Destroying the tree reports item 8 to del, and the original callback would then stop this
  // process too.
  g->del = [](Gtree *, void *) {};
  gtree_Destroy(&g);
}

}  // namespace
