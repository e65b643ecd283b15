// Typed allocation: every block the structured data library and its users allocate is tagged
// with an allocation type name ("TEMPORARY", "structs_type_string", ...). With tracking off,
// the state of every program of this system, the tag is ignored and these are realloc and free.
// A null type name always means an untagged block.
#pragma once

#include <cstdarg>
#include <cstddef>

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

#ifdef TYPED_MEM_FAIL_HOOK
// Test builds only: the n-th allocation from now (1 = the next one) fails with ENOMEM; 0 turns
// the hook off. Allocations are typed_mem_Resize calls and formatted texts.
void typed_mem_TestFailAt(unsigned n);
// Allocations made since the process started.
unsigned long typed_mem_TestAllocCount();
// Blocks handed out and not yet released.
long typed_mem_TestLiveBlocks();
#endif
