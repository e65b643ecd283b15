// Allocation tracking. Tracking can only start in a process that has not used typed allocation
// yet; ctest runs every case in a process of its own (death tests re-run the case afresh).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "td_util.h"
#include "typedata/structs/structs.h"
#include "typedata/structs/type/composite.h"
#include "typedata/util/typed_mem.h"
#include "typedata/util/typed_mem_track.h"

namespace {

// Starts tracking ahead of every case built on it. Starting must come before the first typed
// allocation of the process, so no case may allocate typed memory before SetUp has run.
class Tracking : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "threadsafe" style launches the test binary again for each death check, so the child
    // passes through SetUp itself and starts its own tracking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Typed memory used with tracking off would make the start below return -1 with EBUSY. Use
    // with tracking already on is fine, since a repeated start returns 0.
    if (typed_mem_used.load() && !typed_mem_tracking.load())
      GTEST_SKIP() << "tracking needs a process of its own (run the case alone)";
    ASSERT_EQ(typed_mem_StartTracking(), 0);
    ASSERT_EQ(typed_mem_StartTracking(), 0);  // a second start changes nothing
  }
};
using TrackingDeathTest = Tracking;

// Captures the usage table in a memory stream and returns it as a string.
std::string td_Usage() {
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  typed_mem_PrintUsage(f);
  // The stream must be closed before text is read: open_memstream only guarantees the pointer and
  // length after a flush or close. The buffer then belongs to the caller and goes back with plain
  // free, not through the typed allocator.
  fclose(f);
  std::string s = text;
  free(text);
  return s;
}

struct Stat {
  std::string type;
  // Live blocks and the bytes requested for them. Guards are not counted: blocks of 10 and 20
  // bytes give 2 and 30.
  uint32_t allocs, bytes;
  bool operator==(const Stat &) const = default;
};
// The collected array is itself typed memory, so every result includes a "typed_mem_stats" row.
// Rows are copied out before uninit releases the array, which keeps one call from adding to the
// next.
std::vector<Stat> td_Stats() {
  StructsArray a;
  EXPECT_EQ(typed_mem_CollectStats(&a), 0);
  std::vector<Stat> v;
  auto *e = static_cast<TypedMemStatsEntry *>(a.elems);
  for (uint32_t i = 0; i < a.length; i++) v.push_back({e[i].type, e[i].allocs, e[i].bytes});
  TypedMemStatsType.uninit(&TypedMemStatsType, &a);
  return v;
}
// Returns the block's type name, or the error text in angle brackets, so one string comparison
// covers both outcomes. The buffer holds 23 characters and the terminator.
std::string td_TypeOf(const void *p) {
  char buf[24];
  return typed_mem_BlockTypeName(p, buf) ? buf : "<" + std::string(strerror(errno)) + ">";
}

// Uses plain TEST, without the fixture, because tracking has to be off when the first allocation
// happens.
TEST(TrackingOff, StartAfterUseIsRefusedAndQueriesSayNotEnabled) {
  void *p = typed_mem_Resize("A", nullptr, 4);
  errno = 0;
  EXPECT_EQ(typed_mem_StartTracking(), -1);
  EXPECT_EQ(errno, EBUSY);
  StructsArray a = {7, p};
  // Cleared so that the ENXIO below cannot be confused with the EBUSY left by the refused start.
  errno = 0;
  EXPECT_EQ(typed_mem_CollectStats(&a), -1);
  EXPECT_EQ(errno, ENXIO);
  char buf[24];
  errno = 0;
  EXPECT_EQ(typed_mem_BlockTypeName(p, buf), nullptr);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(td_Usage(), "Typed memory is not enabled.\n");
  typed_mem_Release("A", p);
}

// A formatted text is an untracked block like any other: once one was made, tracking can no
// longer start (releasing it under tracking would stop the process as an unknown block).
TEST(TrackingOff, FormattedTextCountsAsUse) {
  if (typed_mem_used.load()) GTEST_SKIP() << "needs a process that has not used typed allocation";
  char *s = nullptr;
  ASSERT_EQ(typed_mem_Printf("A", &s, "%s-%d", "text", 42), 7);
  errno = 0;
  EXPECT_EQ(typed_mem_StartTracking(), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(typed_mem_tracking.load());
  typed_mem_Release("A", s);
}

TEST_F(Tracking, StatisticsAndUsageTable) {
  void *a1 = typed_mem_Resize("A", nullptr, 10);
  void *a2 = typed_mem_Resize("A", nullptr, 20);
  void *b = typed_mem_Resize("B", nullptr, 5);
  ASSERT_TRUE(a1 && a2 && b);
  // Its own element buffer, (2 + 1) x 32 bytes, already counts.
  EXPECT_EQ(td_Stats(), (std::vector<Stat>{{"A", 2, 30}, {"B", 1, 5}, {"typed_mem_stats", 1, 96}}));
  // No "typed_mem_stats" row appears, because td_Stats has already released its array: 2 + 1
  // blocks and 30 + 5 bytes make the totals.
  EXPECT_EQ(td_Usage(),
            "   Type                              Count      Total\n"
            "   ----                              -----      -----\n"
            "   A                                     2         30\n"
            "   B                                     1          5\n"
            "                                     -----      -----\n"
            "   Totals                                3         35\n");
  typed_mem_Release("A", a1);
  typed_mem_Release("B", b);
  // A type whose last block is gone loses its row instead of showing zeros. The buffer is now (1 +
  // 1) x 32 = 64 bytes.
  EXPECT_EQ(td_Stats(), (std::vector<Stat>{{"A", 1, 20}, {"typed_mem_stats", 1, 64}}));
  typed_mem_Release("A", a2);
  EXPECT_EQ(td_Stats(), (std::vector<Stat>{{"typed_mem_stats", 1, 32}}));
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 2);  // the tracker's two trees
}

TEST_F(Tracking, GuardsNamesAndUntaggedBlocks) {
  auto *p = static_cast<unsigned char *>(typed_mem_Resize("A", nullptr, 10));
  ASSERT_NE(p, nullptr);
  const std::string guard = "34 8e 71 9f 34 8e 71 9f";
  EXPECT_EQ(td_Hex(p - 8, 8), guard);
  // The tail guard follows the tenth byte directly, with no padding, so an overrun of a single
  // byte is noticed.
  EXPECT_EQ(td_Hex(p + 10, 8), guard);
  EXPECT_EQ(td_TypeOf(p), "A");
  memset(p, 0xee, 10);  // all of its own bytes are the caller's
  typed_mem_Release("A", p);
  EXPECT_EQ(td_TypeOf(p), "<" + std::string(strerror(ENOENT)) + ">");

  // Names agreeing in their first 23 characters are one name.
  void *q = typed_mem_Resize("abcdefghijklmnopqrstuvwXYZ", nullptr, 3);
  // The 26-letter name is cut after "w", its 23rd character. The release below passes with another
  // ending because the difference starts after that point.
  EXPECT_EQ(td_TypeOf(q), "abcdefghijklmnopqrstuvw");
  typed_mem_Release("abcdefghijklmnopqrstuvw-other", q);

  // Untagged blocks stay plain, also with tracking on.
  void *u = typed_mem_Resize(nullptr, nullptr, 8);
  EXPECT_EQ(td_TypeOf(u), "<" + std::string(strerror(ENOENT)) + ">");
  u = typed_mem_Resize(nullptr, u, 64);
  typed_mem_Release(nullptr, u);

  // Formatted texts carry their type.
  char *s = nullptr;
  ASSERT_EQ(typed_mem_Printf("P", &s, "%s-%d", "x", 5), 3);
  EXPECT_STREQ(s, "x-5");
  EXPECT_EQ(td_TypeOf(s), "P");
  typed_mem_Release("P", s);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 2);  // the tracker's two trees
}

TEST_F(Tracking, ResizeMovesRecordAndStatistics) {
  auto *p = static_cast<unsigned char *>(typed_mem_Resize("A", nullptr, 16));
  for (int i = 0; i < 16; i++) p[i] = static_cast<unsigned char>(i);
  void *pin = typed_mem_Resize("A", nullptr, 1);  // keeps the block from growing in place
  auto *q = static_cast<unsigned char *>(typed_mem_Resize("A", p, 1 << 20));
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q, p);
  for (int i = 0; i < 16; i++) ASSERT_EQ(q[i], i);
  EXPECT_EQ(td_TypeOf(q), "A");
  EXPECT_EQ(td_Hex(q + (1 << 20), 8), "34 8e 71 9f 34 8e 71 9f");
  // 1048576 bytes for the moved block plus 1 for pin. The count stays at 2, since a resize
  // replaces the old size and adds no block.
  EXPECT_EQ(td_Stats()[0], (Stat{"A", 2, (1u << 20) + 1}));
  q = static_cast<unsigned char *>(typed_mem_Resize("A", q, 4));  // shrink in place or not
  EXPECT_EQ(td_Stats()[0], (Stat{"A", 2, 5}));
  typed_mem_Release("A", q);
  typed_mem_Release("A", pin);
  EXPECT_EQ(td_Stats(), (std::vector<Stat>{{"typed_mem_stats", 1, 32}}));
}

TEST_F(Tracking, NothingHalfDoneStaysBehind) {
  // The first tracked call creates the trees; either failing leaves nothing.
  for (unsigned n : {2u, 3u}) {
    typed_mem_TestFailAt(n);
    errno = 0;
    EXPECT_EQ(typed_mem_Resize("W", nullptr, 4), nullptr) << n;
    EXPECT_EQ(errno, ENOMEM);
    // Zero, not the usual two trees: when one tree cannot be created, the other must not remain
    // either.
    EXPECT_EQ(typed_mem_TestLiveBlocks(), 0) << n;
  }
  void *w = typed_mem_Resize("W", nullptr, 4);
  ASSERT_NE(w, nullptr);
  // New block: every step in turn fails until the call goes through.
  long base = typed_mem_TestLiveBlocks();
  void *p = nullptr;
  unsigned n = 1;
  // The increment also runs after the successful pass, so n ends one past the value that let the
  // call through.
  for (; !p; n++) {
    typed_mem_TestFailAt(n);
    errno = 0;
    p = typed_mem_Resize("N", nullptr, 10);
    // Disarmed at once, because td_Stats below allocates too and would otherwise run into a
    // failure still pending.
    typed_mem_TestFailAt(0);
    if (!p) {
      EXPECT_EQ(errno, ENOMEM) << n;
      EXPECT_EQ(typed_mem_TestLiveBlocks(), base) << n;
      char buf[24];
      EXPECT_EQ(typed_mem_BlockTypeName(w, buf), buf);
      // A leftover "N" row, even one with zero counts, would make this 3.
      EXPECT_EQ(td_Stats().size(), 2u) << n;  // W and the statistics' own buffer only
    }
  }
  EXPECT_GE(n, 7u);  // call, record, block, type record, two tree nodes
  // Resize: failures keep the block as it was.
  memset(p, 0x5a, 10);
  void *q = nullptr;
  for (n = 1; !q; n++) {
    typed_mem_TestFailAt(n);
    q = typed_mem_Resize("N", p, 1 << 20);
    typed_mem_TestFailAt(0);
    if (!q) {
      // Row 0 is "N" although "W" was allocated first: the index relies on rows being ordered by
      // name. Reading p is valid only here, where the resize failed and the old block still
      // stands.
      EXPECT_EQ(td_Stats()[0], (Stat{"N", 1, 10})) << n;
      EXPECT_EQ(static_cast<unsigned char *>(p)[9], 0x5a);
    }
  }
  // Reached when at least the pass with n = 1 failed: success at 2 leaves n at 3.
  EXPECT_GE(n, 3u);
  typed_mem_Release("N", q);
  typed_mem_Release("W", w);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 2);  // the two trees
}

// Four threads allocate and release under the same five names, so they compete for the same
// statistics rows. A lost update would leave a row behind or upset the final comparison.
TEST_F(Tracking, ThreadsShareTheTracker) {
  auto run = [](unsigned start) {
    std::mt19937 rng(start);
    std::vector<std::pair<void *, std::string>> live;
    for (int i = 0; i < 3000; i++) {
      // Allocates on about two draws in three, and whenever nothing is live, so the release branch
      // never takes a remainder by zero.
      if (live.empty() || rng() % 3) {
        std::string name = "T" + std::to_string(rng() % 5);
        // The size may be 0, and even then a non-null block is expected. The name is stored beside
        // the pointer because the release has to give the same one.
        void *p = typed_mem_Resize(name.c_str(), nullptr, rng() % 100);
        ASSERT_NE(p, nullptr);
        live.emplace_back(p, name);
      } else {
        size_t k = rng() % live.size();
        typed_mem_Release(live[k].second.c_str(), live[k].first);
        live.erase(live.begin() + static_cast<long>(k));
      }
    }
    for (auto &b : live) typed_mem_Release(b.second.c_str(), b.first);
  };
  std::vector<std::thread> ts;
  for (unsigned s = 1; s <= 4; s++) ts.emplace_back(run, s);
  for (auto &t : ts) t.join();
  // Collected only after all joins, when each thread has drained its own list, so just the 32-byte
  // statistics buffer is left.
  EXPECT_EQ(td_Stats(), (std::vector<Stat>{{"typed_mem_stats", 1, 32}}));
}

// Misuse: each case prints its diagnostic and stops the process.
struct Misuse {
  const char *name;
  // A plain function pointer: the lambdas capture nothing, and each creates the block it misuses.
  void (*act)();
  // A regular expression matched against the child's error output, hence the escaped parentheses
  // and the pattern for the varying address.
  const char *message;
};
const Misuse kMisuse[] = {
    {"tail overrun",
     [] {
       auto *p = static_cast<char *>(typed_mem_Resize("A", nullptr, 10));
       // The eleventh byte replaces the guard's first byte, 34 hex, with 'x', 78 hex. The write
       // itself goes unnoticed until the release checks the guard.
       memset(p, 'x', 11);
       typed_mem_Release("A", p);
     },
     "FREE\\(\\): tail guard violated ptr=0x[0-9a-f]+ type=\"A\""},
    {"head overwrite",
     [] {
       auto *p = static_cast<char *>(typed_mem_Resize("A", nullptr, 10));
       // Changes the last byte of the head guard from 9f to 0, which the following resize detects
       // before handing back a block.
       p[-1] = 0;
       p = static_cast<char *>(typed_mem_Resize("A", p, 20));
     },
     "REALLOC\\(\\): head guard violated"},
    {"wrong type",
     [] { typed_mem_Release("B", typed_mem_Resize("A", nullptr, 10)); },
     "FREE\\(\\) with wrong type: ptr=0x[0-9a-f]+ \"B\" != \"A\""},
    {"double release",
     [] {
       void *p = typed_mem_Resize("A", nullptr, 10);
       typed_mem_Release("A", p);
       typed_mem_Release("A", p);
     },
     "FREE\\(\\) of unallocated block: ptr=0x[0-9a-f]+ type=\"A\""},
    {"released without its name",
     [] { typed_mem_Release(nullptr, typed_mem_Resize("A", nullptr, 10)); },
     "FREE\\(\\) with wrong type: ptr=0x[0-9a-f]+ \"\" != \"A\""},
    {"resized without its name",
     [] { (void)typed_mem_Resize(nullptr, typed_mem_Resize("A", nullptr, 10), 30); },
     "REALLOC\\(\\) with wrong type: ptr=0x[0-9a-f]+ \"\" != \"A\""},
    {"resize of an unknown block",
     [] {
       // Static storage never came from the allocator, so no record matches it. The offset of 8
       // keeps the space in front of the pointer, where a head guard would lie, inside the array.
       static char other[32];
       (void)typed_mem_Resize("A", other + 8, 30);
     },
     "REALLOC\\(\\) of unallocated block"},
};

TEST_F(TrackingDeathTest, MisuseStopsWithDiagnostic) {
  for (const Misuse &m : kMisuse) {
    SCOPED_TRACE(m.name);
    // The misuse happens in a child process, so the loop goes on to the next entry after each
    // expected death.
    EXPECT_DEATH(m.act(), m.message);
  }
}

}  // namespace
