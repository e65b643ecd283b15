// Filter calls, whole-buffer runs and the filtering stream (glibc's fopencookie).
#include "typedata/io/filter.h"

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

namespace {
constexpr size_t FILTER_CHUNK = 1024;

struct FilterStream {
  FILE *fp;  // the underlying stream
  Filter *filter;
  uint8_t writing;
  uint8_t end_seen;  // the underlying stream gave end of file
  int flags;
  int error;  // a failed filter write or end while reading; every later read fails
};

inline int fl_Clamp(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Hands all of data to the filter; -1 with errno (EIO for a filter that takes nothing).
int fl_WriteAll(Filter *f, const unsigned char *data, size_t len) {
  size_t off = 0;
  while (off < len) {
    int w = filter_Write(f, data + off, fl_Clamp(len - off));
    if (w == -1) return -1;
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    off += static_cast<size_t>(w);
  }
  return 0;
}

// Moves the filter's waiting output to the underlying stream; -1 on a failed read or short write.
int fl_Drain(FilterStream *s) {
  unsigned char buf[FILTER_CHUNK];
  for (;;) {
    int r = filter_Read(s->filter, buf, sizeof buf);
    if (r == -1) return -1;
    if (r == 0) return 0;
    if (fwrite(buf, 1, static_cast<size_t>(r), s->fp) != static_cast<size_t>(r)) {
      if (errno == 0) errno = EIO;
      return -1;
    }
  }
}

ssize_t fl_StreamRead(void *cookie, char *buf, size_t size) {
  auto *s = static_cast<FilterStream *>(cookie);
  if (size == 0) return 0;
  size_t done = 0;
  for (;;) {
    int r = filter_Read(s->filter, buf + done, fl_Clamp(size - done));
    if (r == -1) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(r);
    if (done == size) return static_cast<ssize_t>(done);
    // A failed filter write or end first hands out what the filter made before it.
    if (s->error) {
      errno = s->error;
      return done ? static_cast<ssize_t>(done) : -1;
    }
    if (s->end_seen) return static_cast<ssize_t>(done);
    // At least one byte: an estimate of 0 would never move on.
    size_t want = filter_ConvertLength(s->filter, size - done, 0);
    if (want < 1) want = 1;
    if (want > FILTER_CHUNK) want = FILTER_CHUNK;
    unsigned char chunk[FILTER_CHUNK];
    clearerr(s->fp);
    size_t n = fread(chunk, 1, want, s->fp);
    if (n == 0) {
      if (ferror(s->fp)) return done ? static_cast<ssize_t>(done) : -1;
      s->end_seen = 1;
      if (filter_End(s->filter) == -1) s->error = errno ? errno : EIO;
      continue;
    }
    // Every byte read goes into the filter: one it did not take would be lost.
    if (fl_WriteAll(s->filter, chunk, n) == -1) s->error = errno ? errno : EIO;
  }
}

// glibc's convention: the count written, 0 (never -1) on failure with errno set.
ssize_t fl_StreamWrite(void *cookie, const char *data, size_t len) {
  auto *s = static_cast<FilterStream *>(cookie);
  int w = filter_Write(s->filter, data, fl_Clamp(len));
  if (w == -1) return 0;
  if (w == 0 && len > 0) {
    errno = EIO;
    return 0;
  }
  if (fl_Drain(s) == -1) return 0;
  return w;
}

int fl_StreamClose(void *cookie) {
  auto *s = static_cast<FilterStream *>(cookie);
  bool failed = false;
  int err = 0;
  auto fail = [&] {
    if (!failed) err = errno;
    failed = true;
  };
  if (s->writing) {
    if (filter_End(s->filter) == -1) fail();
    if (fl_Drain(s) == -1) fail();
    if (fflush(s->fp) != 0) fail();
  }
  if (!(s->flags & FILTER_KEEP_STREAM) && fclose(s->fp) != 0) fail();
  if (!(s->flags & FILTER_KEEP_FILTER)) filter_Destroy(&s->filter);
  typed_mem_Release("filter_stream", s);
  if (failed) {
    errno = err;
    return EOF;
  }
  return 0;
}
}  // namespace

int filter_Read(Filter *f, void *buf, int size) { return f->read(f, buf, size); }
int filter_Write(Filter *f, const void *data, int len) { return f->write(f, data, len); }
int filter_End(Filter *f) { return f->end(f); }
size_t filter_ConvertLength(Filter *f, size_t count, int forward) {
  return f->convert(f, count, forward);
}
void filter_Destroy(Filter **fp) {
  if (*fp) (*fp)->destroy(fp);
}

int filter_RunBuffer(Filter *f, const void *input, size_t len, int final, char **outp,
                     const char *mtype) {
  *outp = nullptr;
  size_t est = filter_ConvertLength(f, len, 1);
  if (est > static_cast<size_t>(INT_MAX) - 10) {
    errno = ERANGE;
    return -1;
  }
  // olen: the capacity; r: the output so far, which must stay below it for the zero.
  size_t olen = est + 10;
  auto *out = static_cast<char *>(typed_mem_Resize(mtype, nullptr, olen));
  if (!out) return -1;
  const auto *in = static_cast<const unsigned char *>(input);
  size_t r = 0;
  size_t off = 0;
  auto read_some = [&]() -> int {
    int n = filter_Read(f, out + r, fl_Clamp(olen - r));
    if (n == -1) return -1;
    r += static_cast<size_t>(n);
    DOVU_ASSERT(r < olen);
    return n;
  };
  while (off < len) {
    size_t chunk = len - off < FILTER_CHUNK ? len - off : FILTER_CHUNK;
    int w = filter_Write(f, in + off, static_cast<int>(chunk));
    if (w == 0) errno = EIO;
    if (w <= 0 || read_some() == -1) goto fail;
    off += static_cast<size_t>(w);
  }
  if (final) {
    if (filter_End(f) == -1) goto fail;
    for (;;) {
      int n = read_some();
      if (n == -1) goto fail;
      if (n == 0) break;
    }
  }
  out[r] = '\0';
  *outp = out;
  return static_cast<int>(r);
fail:
  typed_mem_Release(mtype, out);
  return -1;
}

FILE *filter_OpenStream(Filter *f, int flags, FILE *fp, const char *mode) {
  bool writing;
  if (strcmp(mode, "r") == 0) {
    writing = false;
  } else if (strcmp(mode, "w") == 0) {
    writing = true;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  auto *s = static_cast<FilterStream *>(typed_mem_Zeroed("filter_stream", 1, sizeof(FilterStream)));
  if (!s) return nullptr;
  s->fp = fp;
  s->filter = f;
  s->writing = writing ? 1 : 0;
  s->flags = flags;
  cookie_io_functions_t io = {};
  if (writing)
    io.write = fl_StreamWrite;
  else
    io.read = fl_StreamRead;
  io.close = fl_StreamClose;
  FILE *stream = fopencookie(s, mode, io);
  if (!stream) {
    int e = errno;
    typed_mem_Release("filter_stream", s);
    errno = e ? e : ENOMEM;
    return nullptr;
  }
  return stream;
}
