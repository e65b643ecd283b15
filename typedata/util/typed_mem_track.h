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
