// The filtering stream over glibc's fopencookie, and whole-buffer runs with filters that bend
// the contract.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/testenv.h"
#include "td_util.h"
#include "typedata/io/base64.h"
#include "typedata/io/filter.h"
#include "typedata/util/typed_mem.h"

namespace {

std::string td_Shell(const std::string &cmd) {
  FILE *f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) pclose(f);
  return out;
}
std::string td_Base64(const std::string &data, int wrap) {
  std::string path = test_Root() + "/stream.in";
  test_WriteFile(path, data);
  return td_Shell("base64 -w" + std::to_string(wrap) + " " + path);
}
std::string td_Random(size_t n, unsigned start) {
  std::mt19937 rng(start);
  std::string b(n, '\0');
  for (char &c : b) c = static_cast<char>(rng());
  return b;
}
std::string td_ReadAll(FILE *f, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  size_t n;
  while ((n = fread(buf.data(), 1, piece, f)) > 0) out.append(buf.data(), n);
  return out;
}

TEST(FilterStream, WriteThroughEncoderIntoTmpfile) {
  std::string in = td_Random(5000, 1);
  FILE *tmp = tmpfile();
  ASSERT_NE(tmp, nullptr);
  FILE *s = filter_OpenStream(base64_NewEncoder(nullptr), FILTER_KEEP_STREAM, tmp, "w");
  ASSERT_NE(s, nullptr);
  // Odd pieces, and one larger than the stream's own buffer.
  size_t off = 0, piece = 1;
  while (off < in.size()) {
    size_t n = std::min(piece, in.size() - off);
    ASSERT_EQ(fwrite(in.data() + off, 1, n, s), n);
    off += n;
    piece = piece * 3 + 1;
  }
  EXPECT_EQ(fclose(s), 0);
  rewind(tmp);  // kept open
  EXPECT_EQ(td_ReadAll(tmp, 4096), td_Base64(in, 0));
  fclose(tmp);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(FilterStream, ReadWrappedTextThroughLenientDecoder) {
  for (size_t len : {0, 1, 2, 3, 57, 4000}) {
    std::string in = td_Random(len, static_cast<unsigned>(len));
    std::string text = td_Base64(in, 76);  // line breaks every 76 characters
    FILE *mem = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
    if (text.empty()) fgetc(mem);  // an empty stream
    FILE *s = filter_OpenStream(base64_NewDecoder(nullptr, 0), 0, mem, "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(td_ReadAll(s, 7), in) << len;
    EXPECT_TRUE(feof(s));
    EXPECT_EQ(fclose(s), 0);  // closes the memory stream and destroys the decoder
  }
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(FilterStream, StrictDecoderDeliversWhatCameBeforeABadCharacter) {
  std::string text = "QUJDREVG!QUJD";
  FILE *mem = fmemopen(text.data(), text.size(), "r");
  FILE *s = filter_OpenStream(base64_NewDecoder(nullptr, 1), 0, mem, "r");
  char buf[32];
  EXPECT_EQ(fread(buf, 1, sizeof buf, s), 6u);
  EXPECT_EQ(std::string(buf, 6), "ABCDEF");
  EXPECT_TRUE(ferror(s));
  clearerr(s);
  errno = 0;
  EXPECT_EQ(fread(buf, 1, sizeof buf, s), 0u);  // the fault stays
  EXPECT_EQ(errno, EINVAL);
  fclose(s);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(FilterStream, ModesAndKeepFlags) {
  Filter *e = base64_NewEncoder(nullptr);
  for (const char *mode : {"rb", "r+", "wb", "a", ""}) {
    errno = 0;
    EXPECT_EQ(filter_OpenStream(e, 0, stdout, mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL);
  }
  char *text = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&text, &len);
  FILE *s = filter_OpenStream(e, FILTER_KEEP_STREAM | FILTER_KEEP_FILTER, mem, "w");
  fputs("AB", s);
  EXPECT_EQ(fclose(s), 0);
  // Both still alive: the stream takes more, the filter was ended by the close.
  fputs("|", mem);
  errno = 0;
  EXPECT_EQ(filter_Write(e, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  filter_Destroy(&e);
  fclose(mem);
  EXPECT_STREQ(text, "QUI=|");
  free(text);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

// An underlying stream whose writes fail after limit bytes.
struct Sink {
  size_t limit;
  std::string got;
};
FILE *td_FailingSink(Sink *sink) {
  cookie_io_functions_t io = {};
  io.write = [](void *c, const char *buf, size_t n) -> ssize_t {
    auto *k = static_cast<Sink *>(c);
    if (k->got.size() + n > k->limit) {
      errno = EIO;
      return 0;
    }
    k->got.append(buf, n);
    return static_cast<ssize_t>(n);
  };
  return fopencookie(sink, "w", io);
}

TEST(FilterStream, CloseReportsOutputThatWasLost) {
  // Nothing fits: the final flush fails, and fclose says so.
  Sink none{0, {}};
  FILE *s = filter_OpenStream(base64_NewEncoder(nullptr), 0, td_FailingSink(&none), "w");
  fputs("ABCD", s);
  EXPECT_EQ(fclose(s), EOF);
  // The same output into a sink with room: 0.
  Sink room{100, {}};
  s = filter_OpenStream(base64_NewEncoder(nullptr), 0, td_FailingSink(&room), "w");
  fputs("ABCD", s);
  EXPECT_EQ(fclose(s), 0);
  EXPECT_EQ(room.got, "QUJDRA==");
  // A write that the underlying stream refuses part of is an error of the adaptor's write.
  Sink part{4, {}};
  FILE *sink = td_FailingSink(&part);
  setvbuf(sink, nullptr, _IONBF, 0);
  s = filter_OpenStream(base64_NewEncoder(nullptr), 0, sink, "w");
  setvbuf(s, nullptr, _IONBF, 0);
  EXPECT_EQ(fwrite("ABCDEFGHIJKL", 1, 12, s), 0u);
  EXPECT_TRUE(ferror(s));
  fclose(s);  // that loss was reported by the write
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

// An identity filter that takes at most `take` bytes per write and estimates 0 input for any
// output: the stream must still move on and lose nothing.
struct Stingy {
  Filter ops;
  size_t take;
  std::string buf;
  size_t forward_estimate;
};
Filter *td_Stingy(size_t take, size_t forward_estimate) {
  auto *f = new Stingy;
  f->take = take;
  f->forward_estimate = forward_estimate;
  f->ops.read = [](Filter *fl, void *out, int size) {
    auto *s = reinterpret_cast<Stingy *>(fl);
    size_t n = std::min(static_cast<size_t>(size), s->buf.size());
    memcpy(out, s->buf.data(), n);
    s->buf.erase(0, n);
    return static_cast<int>(n);
  };
  f->ops.write = [](Filter *fl, const void *data, int len) {
    auto *s = reinterpret_cast<Stingy *>(fl);
    size_t n = std::min(static_cast<size_t>(len), s->take);
    s->buf.append(static_cast<const char *>(data), n);
    return static_cast<int>(n);
  };
  f->ops.end = [](Filter *) { return 0; };
  f->ops.convert = [](Filter *fl, size_t count, int forward) -> size_t {
    return forward ? reinterpret_cast<Stingy *>(fl)->forward_estimate + count : 0;
  };
  f->ops.destroy = [](Filter **fp) {
    delete reinterpret_cast<Stingy *>(*fp);
    *fp = nullptr;
  };
  return &f->ops;
}

TEST(FilterStream, ReadLoopsUntilTheFilterTookEveryByte) {
  std::string in = td_Random(3000, 4);
  FILE *mem = fmemopen(in.data(), in.size(), "r");
  FILE *s = filter_OpenStream(td_Stingy(1, 0), 0, mem, "r");
  EXPECT_EQ(td_ReadAll(s, 100), in);
  EXPECT_EQ(fclose(s), 0);
}

TEST(FilterRun, ShortWritesAdvanceAndAFilterThatTakesNothingFails) {
  Filter *f = td_Stingy(7, 0);
  char *out = nullptr;
  std::string in = td_Random(2500, 6);
  ASSERT_EQ(filter_RunBuffer(f, in.data(), in.size(), 0, &out, "td_out"), 2500);
  EXPECT_EQ(std::string(out, 2500), in);
  typed_mem_Release("td_out", out);
  filter_Destroy(&f);
  f = td_Stingy(0, 0);
  errno = 0;
  out = reinterpret_cast<char *>(1);
  EXPECT_EQ(filter_RunBuffer(f, "abc", 3, 1, &out, "td_out"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(out, nullptr);
  filter_Destroy(&f);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(FilterRunDeathTest, OutputBeyondTheEstimateStops) {
  // Estimates 10 bytes short of the output: the +10 slack is all gone, no room for the zero.
  Filter *f = td_Stingy(1 << 20, 0);
  reinterpret_cast<Stingy *>(f)->forward_estimate = 0;
  f->convert = [](Filter *, size_t count, int) -> size_t { return count - 10; };
  std::string in(100, 'x');
  char *out = nullptr;
  EXPECT_DEATH(filter_RunBuffer(f, in.data(), in.size(), 1, &out, "td_out"), "r < olen");
  filter_Destroy(&f);
}

}  // namespace
