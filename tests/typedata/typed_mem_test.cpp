// Typed allocation with tracking off.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "typedata/util/typed_mem.h"
#include "typedata/util/typed_mem_track.h"

// Under AddressSanitizer an impossible size must fail like glibc's realloc, not stop the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

TEST(TypedMem, BlocksAreFreedUnderAnyNameAndZeroSizeStaysLive) {
  char *p = static_cast<char *>(typed_mem_Resize("A", nullptr, 10));
  ASSERT_NE(p, nullptr);
  memset(p, 'x', 10);
  // Resizing to 0 keeps a usable block: realloc(p, 0) would free it behind the caller's back.
  p = static_cast<char *>(typed_mem_Resize("A", p, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 'y';
  typed_mem_Release("B", p);
  void *q = typed_mem_Resize(nullptr, nullptr, 0);
  ASSERT_NE(q, nullptr);
  typed_mem_Release(nullptr, q);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(TypedMem, ReleaseKeepsErrnoAndNullDoesNotMarkUse) {
  errno = EDOM;
  typed_mem_Release("A", nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_FALSE(typed_mem_used.load());
  void *p = typed_mem_Resize("A", nullptr, 4);
  EXPECT_TRUE(typed_mem_used.load());
  errno = ERANGE;
  typed_mem_Release("A", p);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_FALSE(typed_mem_tracking.load());
}

TEST(TypedMem, ImpossibleSizesFailWithEnomem) {
  void *p = typed_mem_Resize("A", nullptr, 16);
  ASSERT_NE(p, nullptr);
  // Above PTRDIFF_MAX glibc refuses at once; the old block stays valid.
  errno = 0;
  EXPECT_EQ(typed_mem_Resize("A", p, SIZE_MAX - 64), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  static_cast<char *>(p)[15] = 1;
  // The releasing form frees the block (a leak or double free shows under the sanitizer).
  errno = 0;
  EXPECT_EQ(typed_mem_ResizeOrRelease("A", p, SIZE_MAX - 64), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // A product that does not fit is refused rather than wrapped.
  errno = 0;
  EXPECT_EQ(typed_mem_Zeroed("A", SIZE_MAX / 4, 8), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(TypedMem, ZeroedStrCopyAndPrintf) {
  auto *z = static_cast<unsigned char *>(typed_mem_Zeroed("A", 3, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 24; i++) EXPECT_EQ(z[i], 0) << i;
  typed_mem_Release("A", z);

  char *s = typed_mem_StrCopy("A", "COM1");
  ASSERT_STREQ(s, "COM1");
  typed_mem_Release("A", s);
  s = typed_mem_StrCopy("A", nullptr);
  ASSERT_STREQ(s, "");
  typed_mem_Release("A", s);

  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(typed_mem_Printf("A", &out, "%s.%d", "arr", 12), 6);
  EXPECT_STREQ(out, "arr.12");
  typed_mem_Release("A", out);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(TypedMem, FailureHookFailsExactlyTheNthAllocation) {
  typed_mem_TestFailAt(2);
  void *a = typed_mem_Resize("A", nullptr, 1);
  errno = 0;
  void *b = typed_mem_Resize("A", nullptr, 1);
  EXPECT_EQ(errno, ENOMEM);
  void *c = typed_mem_Resize("A", nullptr, 1);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  typed_mem_TestFailAt(1);
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(typed_mem_Printf("A", &out, "x"), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(errno, ENOMEM);
  typed_mem_Release("A", a);
  typed_mem_Release("A", c);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}
