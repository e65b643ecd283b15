// Between typed allocation and allocation tracking: the module flags and the tracked paths.
// Internal to the library.
#pragma once

#include <atomic>
#include <cstddef>

// Set once tracking is on; never cleared.
extern std::atomic<bool> typed_mem_tracking;
// Set by the first allocation or release through the module; tracking cannot start after it.
extern std::atomic<bool> typed_mem_used;

// The tracked paths (only reached with tracking on and a type name).
void *typed_mem_TrackedResize(const char *mtype, void *mem, size_t size);
void typed_mem_TrackedRelease(const char *mtype, void *mem);
// With tracking on, an untagged resize or release of a block (caller "REALLOC" or "FREE"): a
// tracked block given without its name stops the process with the wrong-type diagnostic.
void typed_mem_TrackedCheckUntagged(const char *caller, void *mem);
