// Typed allocation: every block the structured data library and its users allocate is tagged
// with an allocation type name ("TEMPORARY", "structs_type_string", ...). With tracking off,
// the state of every program of this system, the tag is ignored and these are realloc and free.
// A null type name always means an untagged block.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// New block (mem null) or resized block; null with errno, the old block unchanged. A size of 0
// is served as 1 byte, so that a result is always a live block.
void *typed_mem_Resize(const char *mtype, void *mem, size_t size);
// Frees a block (null: nothing); errno is the same after the call as before it.
void typed_mem_Release(const char *mtype, void *mem);
// As typed_mem_Resize, but on failure the old block is released; null with the resize's errno.
void *typed_mem_ResizeOrRelease(const char *mtype, void *mem, size_t size);
// A copy of the text (a null text is copied as the empty text), or null.
char *typed_mem_StrCopy(const char *mtype, const char *text);
// count * size zero bytes; a product that does not fit is refused with ENOMEM.
void *typed_mem_Zeroed(const char *mtype, size_t count, size_t size);
// Formats into a new block; returns its length, or -1 with *out null.
int typed_mem_Printf(const char *mtype, char **out, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int typed_mem_VPrintf(const char *mtype, char **out, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

// ---- Allocation tracking. Once switched on (before any other use of the module, never off),
// every tagged block carries 8 guard bytes before and after it, blocks and type names are
// recorded, and misuse (releasing an unknown block, under another name or without a name; an
// overwritten guard) prints a diagnostic on stderr and stops the process. Tracked blocks are
// 8-byte aligned only, and hold at most 4 GiB - 17 bytes.
struct StructsType;
struct StructsArray;

// 0 (also when already on), or -1 with EBUSY when the module was used before.
int typed_mem_StartTracking();
// The block's type name in buf (24 characters); null with ENXIO (tracking off) or ENOENT.
char *typed_mem_BlockTypeName(const void *mem, char *buf);
// Usage per type name in name order, a value of TypedMemStatsType; 0, or -1 with errno (ENXIO:
// tracking off). Release it with the type's uninit.
int typed_mem_CollectStats(StructsArray *stats);
// A usage table on fp.
void typed_mem_PrintUsage(FILE *fp);

// One entry of the statistics: "type" fixedstring[24], "allocs", "bytes".
struct TypedMemStatsEntry {
  char type[24];
  uint32_t allocs;
  uint32_t bytes;
};
static_assert(sizeof(TypedMemStatsEntry) == 32 && offsetof(TypedMemStatsEntry, allocs) == 24 &&
              offsetof(TypedMemStatsEntry, bytes) == 28);
extern const StructsType TypedMemStatsEntryType;
// Variable array of TypedMemStatsEntry, elements under "typed_mem_stats", element name "type".
extern const StructsType TypedMemStatsType;

#ifdef TYPED_MEM_FAIL_HOOK
// Test builds only: the n-th allocation from now (1 = the next one) fails with ENOMEM; 0 turns
// the hook off. Allocations are typed_mem_Resize calls and formatted texts.
void typed_mem_TestFailAt(unsigned n);
// Allocations made since the process started.
unsigned long typed_mem_TestAllocCount();
// Blocks handed out and not yet released.
long typed_mem_TestLiveBlocks();
#endif
