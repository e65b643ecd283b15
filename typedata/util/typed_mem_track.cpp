// Tracked paths of typed allocation. Nothing in this system switches tracking on, so until the
// tracker proper is built these are unreachable; reaching one is a broken invariant.
#include "typedata/util/typed_mem_track.h"

#include "typedata/util/dovu_assert.h"

void *typed_mem_TrackedResize(const char *, void *, size_t) {
  DOVU_ASSERT(!typed_mem_tracking.load());
  return nullptr;
}

void typed_mem_TrackedRelease(const char *, void *) { DOVU_ASSERT(!typed_mem_tracking.load()); }
