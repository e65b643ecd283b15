#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "typedata/util/typed_mem_track.h"

// Two threads may allocate at once (the scanner has two); relaxed order is enough for flags that
// only ever go from false to true.
std::atomic<bool> typed_mem_tracking{false};
std::atomic<bool> typed_mem_used{false};

#ifdef TYPED_MEM_FAIL_HOOK
namespace {
std::atomic<unsigned> tm_fail_at{0};
std::atomic<unsigned long> tm_allocs{0};
std::atomic<long> tm_live{0};

// True when this allocation is the one the test asked to fail.
bool tm_TestFails() {
  tm_allocs.fetch_add(1, std::memory_order_relaxed);
  unsigned n = tm_fail_at.load(std::memory_order_relaxed);
  while (n != 0) {
    if (tm_fail_at.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}
}  // namespace

void typed_mem_TestFailAt(unsigned n) { tm_fail_at.store(n); }
unsigned long typed_mem_TestAllocCount() { return tm_allocs.load(); }
long typed_mem_TestLiveBlocks() { return tm_live.load(); }
#define TM_TEST_FAILS() tm_TestFails()
#define TM_LIVE(d) tm_live.fetch_add((d), std::memory_order_relaxed)
#else
#define TM_TEST_FAILS() false
#define TM_LIVE(d) static_cast<void>(0)
#endif

void *typed_mem_Resize(const char *mtype, void *mem, size_t size) {
  typed_mem_used.store(true, std::memory_order_relaxed);
  if (TM_TEST_FAILS()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (typed_mem_tracking.load(std::memory_order_relaxed)) {
    if (mtype) {
      void *t = typed_mem_TrackedResize(mtype, mem, size);
      if (t && !mem) TM_LIVE(1);
      return t;
    }
    // A tracked block handed to realloc without its name would be resized at a wrong address.
    if (mem) typed_mem_TrackedCheckUntagged("REALLOC", mem);
  }
  // realloc(p, 0) frees p and returns null, which callers would take for a failure and free
  // again: every block keeps at least one byte.
  void *p = realloc(mem, size ? size : 1);
  if (p && !mem) TM_LIVE(1);
  return p;
}

void typed_mem_Release(const char *mtype, void *mem) {
  if (!mem) return;
  int saved = errno;
  typed_mem_used.store(true, std::memory_order_relaxed);
  if (mtype && typed_mem_tracking.load(std::memory_order_relaxed)) {
    typed_mem_TrackedRelease(mtype, mem);
  } else {
    if (typed_mem_tracking.load(std::memory_order_relaxed))
      typed_mem_TrackedCheckUntagged("FREE", mem);
    free(mem);
  }
  TM_LIVE(-1);
  errno = saved;
}

void *typed_mem_ResizeOrRelease(const char *mtype, void *mem, size_t size) {
  void *p = typed_mem_Resize(mtype, mem, size);
  if (!p) typed_mem_Release(mtype, mem);  // keeps the resize's errno
  return p;
}

char *typed_mem_StrCopy(const char *mtype, const char *text) {
  if (!text) text = "";
  size_t len = strlen(text);
  char *s = static_cast<char *>(typed_mem_Resize(mtype, nullptr, len + 1));
  if (s) memcpy(s, text, len + 1);
  return s;
}

void *typed_mem_Zeroed(const char *mtype, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = typed_mem_Resize(mtype, nullptr, count * size);
  if (p) memset(p, 0, count * size);
  return p;
}

int typed_mem_VPrintf(const char *mtype, char **out, const char *fmt, va_list args) {
  *out = nullptr;
  // The text is a block of the module like any other: tracking can't start after it.
  typed_mem_used.store(true, std::memory_order_relaxed);
  if (TM_TEST_FAILS()) {
    errno = ENOMEM;
    return -1;
  }
  char *s = nullptr;
  int len = vasprintf(&s, fmt, args);
  if (len < 0) {
    if (errno == 0) errno = ENOMEM;
    return -1;
  }
  TM_LIVE(1);
  if (mtype && typed_mem_tracking.load(std::memory_order_relaxed)) {
    // Tracked blocks must carry their type: hand out a tagged copy.
    char *t = static_cast<char *>(typed_mem_Resize(mtype, nullptr, static_cast<size_t>(len) + 1));
    if (!t) {
      typed_mem_Release(nullptr, s);
      return -1;
    }
    memcpy(t, s, static_cast<size_t>(len) + 1);
    typed_mem_Release(nullptr, s);
    s = t;
  }
  *out = s;
  return len;
}

int typed_mem_Printf(const char *mtype, char **out, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = typed_mem_VPrintf(mtype, out, fmt, args);
  va_end(args);
  return r;
}
