// Byte-stream filters: an object that takes bytes in, gives converted bytes out and estimates
// how long the output of a given input may be. Every filter is made by its own constructor and
// destroyed through its destroy operation.
#pragma once

#include <cstddef>
#include <cstdio>

struct Filter;

// Moves up to size bytes of output into buf: the count (0 when nothing waits), -1 with errno.
using filter_read_t = int(Filter *f, void *buf, int size);
// Gives the filter input: the count taken (may be less than len), -1 with errno.
using filter_write_t = int(Filter *f, const void *data, int len);
// No more input: the filter emits what it still holds; 0 or -1.
using filter_end_t = int(Filter *f);
// forward non-zero: an estimate of the output of count input bytes; zero: of the input needed
// for count output bytes.
using filter_convert_t = size_t(Filter *f, size_t count, int forward);
// Releases everything and sets *fp null.
using filter_destroy_t = void(Filter **fp);

// The operations, in this order; a filter's own state follows them.
struct Filter {
  filter_read_t *read;
  filter_write_t *write;
  filter_end_t *end;
  filter_convert_t *convert;
  filter_destroy_t *destroy;
};

int filter_Read(Filter *f, void *buf, int size);
int filter_Write(Filter *f, const void *data, int len);
int filter_End(Filter *f);
size_t filter_ConvertLength(Filter *f, size_t count, int forward);
// Nothing when *fp is already null.
void filter_Destroy(Filter **fp);

// Runs len input bytes through the filter (ending it when final is set): the output length,
// with the output in a new zero-terminated buffer under mtype in *outp; -1 with *outp null.
// The output buffer is sized once from the filter's estimate; a filter whose output exceeds it
// breaks its contract and stops the process. A filter that takes nothing from input without
// failing fails the run with EIO.
int filter_RunBuffer(Filter *f, const void *input, size_t len, int final, char **outp,
                     const char *mtype);

// Flags of filter_OpenStream.
constexpr int FILTER_KEEP_STREAM = 1;  // closing leaves the underlying stream open
constexpr int FILTER_KEEP_FILTER = 2;  // closing leaves the filter alive

// A new stream ("r" or "w", nothing else: EINVAL) that reads the filter's output of what it
// reads from fp, or writes what it is given through the filter into fp. Closing it ends the
// filter (writing), writes the rest out and flushes, closes fp and destroys the filter unless
// the flags keep them; fclose then reports EOF when any of that failed. Null with errno.
FILE *filter_OpenStream(Filter *f, int flags, FILE *fp, const char *mode);
