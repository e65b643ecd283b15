// Base64 filters and whole-buffer runs against coreutils base64 and python3.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"
#include "td_util.h"
#include "typedata/io/base64.h"
#include "typedata/io/filter.h"
#include "typedata/util/typed_mem.h"

namespace {

using Bytes = std::string;

std::string td_Shell(const std::string &cmd) {
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return "<no shell>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// coreutils base64 of the bytes; wrap 0 gives one line without its newline.
std::string td_Coreutils(const Bytes &data, int wrap = 0) {
  std::string path = test_Root() + "/b64.in";
  test_WriteFile(path, data);
  std::string out = td_Shell("base64 -w" + std::to_string(wrap) + " " + path);
  if (wrap == 0) return out;
  return out;
}

Bytes td_Random(size_t n, unsigned start) {
  std::mt19937 rng(start);
  Bytes b(n, '\0');
  for (char &c : b) c = static_cast<char>(rng());
  return b;
}

std::string td_HexOf(const Bytes &b) {
  std::string s;
  char x[3];
  for (unsigned char c : b) {
    snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// The whole input through a fresh filter; "<fail errno>" when the run fails.
std::string td_Run(Filter *f, const Bytes &in) {
  char *out = reinterpret_cast<char *>(1);
  int n = filter_RunBuffer(f, in.data(), in.size(), 1, &out, "td_out");
  std::string s = n < 0 ? "<fail " + std::to_string(errno) + ">" : std::string(out, static_cast<size_t>(n));
  if (n < 0) {
    EXPECT_EQ(out, nullptr);
  } else {
    EXPECT_EQ(out[n], '\0');
  }
  typed_mem_Release("td_out", out);
  filter_Destroy(&f);
  return s;
}
std::string td_Encode(const Bytes &in, const char *alphabet = nullptr) {
  return td_Run(base64_NewEncoder(alphabet), in);
}
std::string td_Decode(const std::string &in, int strict, const char *alphabet = nullptr) {
  return td_Run(base64_NewDecoder(alphabet, strict), in);
}

TEST(Base64, AgainstCoreutilsBothWays) {
  Bytes all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  std::vector<Bytes> inputs = {"", "A", "AB", "ABC", "ABCD", "ABCDE", std::string("\0\xff", 2),
                               all, td_Random(3000, 1), td_Random(4097, 2)};
  for (const Bytes &in : inputs) {
    SCOPED_TRACE(in.size());
    std::string want = td_Coreutils(in);
    std::string got = td_Encode(in);
    EXPECT_EQ(got, want);
    EXPECT_EQ(td_Decode(got, 1), in);
    EXPECT_EQ(td_Decode(got, 0), in);
    // Wrapped lines pass a lenient decoder only.
    std::string wrapped = td_Coreutils(in, 76);
    EXPECT_EQ(td_Decode(wrapped, 0), in);
    if (in.size() > 57) {
      EXPECT_EQ(td_Decode(wrapped, 1), "<fail " + std::to_string(EINVAL) + ">");
    }
  }
  // Pads: one byte gives 2 digits and 2 pads, two bytes 3 and 1, three bytes none.
  EXPECT_EQ(td_Encode("A"), "QQ==");
  EXPECT_EQ(td_Encode("AB"), "QUI=");
  EXPECT_EQ(td_Encode("ABC"), "QUJD");
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Base64, CustomAlphabetAgainstPython) {
  // Digits in another order and a pad above 0x7f: the decoder's map is indexed unsigned.
  const char alphabet[] =
      "zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA9876543210-_\xa7";
  ASSERT_EQ(base64_CheckAlphabet(alphabet), 0);
  for (const Bytes &in : {Bytes("A"), Bytes("AB"), td_Random(200, 3)}) {
    std::string want = td_Python(
        "import base64,binascii; std=b\"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\"; "
        "alt=b\"zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA9876543210-_\\xa7\"; "
        "print(base64.b64encode(bytes.fromhex(\"" + td_HexOf(in) + "\")).translate(bytes.maketrans(std, alt)).hex(), end=\"\")");
    std::string got = td_Encode(in, alphabet);
    EXPECT_EQ(td_HexOf(got), want);
    EXPECT_EQ(td_Decode(got, 1, alphabet), in);
  }
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Base64, DecoderRules) {
  const std::string bad = "<fail " + std::to_string(EINVAL) + ">";
  struct {
    const char *text;
    int strict;
    std::string want;
  } cases[] = {
      {"QQ==", 1, "A"},
      {"QUI=", 1, "AB"},
      {"QUJD", 1, "ABC"},
      {"QU=JD", 1, "ABC"},      // a pad inside is skipped
      {"==QUJD==", 1, "ABC"},
      {"Q", 1, "\x40"},         // a lone final digit: its six bits and two zero bits
      {"QUJDR", 1, "ABC\x44"},
      {"QUJDRA", 1, "ABCD"},
      {"QUJD RA==", 1, bad},    // strict: a space is no digit
      {"QUJD\nRA==", 1, bad},
      {"QUJD\r\n RA==", 0, "ABCD"},
      {"Q!U*J.D", 0, "ABC"},
      {"", 1, ""},
      {"====", 1, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(td_Decode(c.text, c.strict), c.want) << c.text;
  // Strict oracle: what python's validating decoder accepts, ours gives alike.
  for (const char *t : {"QUJDRA==", "AAAA", "//79"}) {
    std::string want = td_Python(std::string("import base64; print(base64.b64decode(\"") + t +
                                 "\", validate=True).hex(), end=\"\")");
    EXPECT_EQ(td_HexOf(td_Decode(t, 1)), want) << t;
  }
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Base64, StrictWriteStopsBeforeTheBadCharacter) {
  Filter *d = base64_NewDecoder(nullptr, 1);
  errno = 0;
  EXPECT_EQ(filter_Write(d, "QUJD!xyz", 8), 4);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(filter_Write(d, "!xyz", 4), -1);
  EXPECT_EQ(errno, EINVAL);
  char buf[8];
  EXPECT_EQ(filter_Read(d, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "ABC");
  filter_Destroy(&d);
  EXPECT_EQ(d, nullptr);
  filter_Destroy(&d);  // null: nothing
}

TEST(Base64, AlphabetsMustBe65DistinctCharacters) {
  std::string std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::string &a : {std64, std64 + "+", std64 + "=="}) {
    errno = 0;
    EXPECT_EQ(base64_CheckAlphabet(a.c_str()), -1) << a;
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(base64_NewEncoder(a.c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(base64_NewDecoder(a.c_str(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(base64_CheckAlphabet((std64 + "=").c_str()), 0);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Base64, EndWriteAfterEndAndEstimates) {
  for (int dec = 0; dec < 2; dec++) {
    Filter *f = dec ? base64_NewDecoder(nullptr, 1) : base64_NewEncoder(nullptr);
    ASSERT_EQ(filter_Write(f, "QQ", 2), 2);
    ASSERT_EQ(filter_End(f), 0);
    errno = 0;
    EXPECT_EQ(filter_Write(f, "QQ", 2), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(filter_End(f), 0);
    char buf[8];
    // The output stays readable after end.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(filter_Read(f, buf, sizeof buf))),
              dec ? "A" : "UVE=");
    EXPECT_EQ(filter_Read(f, buf, sizeof buf), 0);
    filter_Destroy(&f);
  }
  Filter *e = base64_NewEncoder(nullptr);
  Filter *d = base64_NewDecoder(nullptr, 0);
  struct {
    size_t n, to_chars, to_bytes;
  } cases[] = {{0, 0, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}, {4, 6, 3}, {100, 134, 75},
               // No overflow at the top: (4n + 2) / 3 and (3n + 3) / 4 computed exactly.
               {SIZE_MAX, static_cast<size_t>((static_cast<unsigned __int128>(SIZE_MAX) * 4 + 2) / 3),
                static_cast<size_t>((static_cast<unsigned __int128>(SIZE_MAX) * 3 + 3) / 4)}};
  for (auto c : cases) {
    if (c.n != SIZE_MAX) {
      EXPECT_EQ(filter_ConvertLength(e, c.n, 1), c.to_chars) << c.n;
      EXPECT_EQ(filter_ConvertLength(d, c.n, 0), c.to_chars) << c.n;
    }
    EXPECT_EQ(filter_ConvertLength(e, c.n, 0), c.to_bytes) << c.n;
    EXPECT_EQ(filter_ConvertLength(d, c.n, 1), c.to_bytes) << c.n;
  }
  filter_Destroy(&e);
  filter_Destroy(&d);
}

TEST(Base64, NoMemoryLosesNothing) {
  // Constructors: every allocation in turn fails, nothing stays behind.
  for (unsigned n = 1; n <= 2; n++) {
    typed_mem_TestFailAt(n);
    EXPECT_EQ(base64_NewEncoder(nullptr), nullptr) << n;
    typed_mem_TestFailAt(n);
    Filter *d = base64_NewDecoder(nullptr, 0);
    if (n == 1) {
      EXPECT_EQ(d, nullptr);
    }
    filter_Destroy(&d);
    EXPECT_EQ(typed_mem_TestLiveBlocks(), 0) << n;
  }
  typed_mem_TestFailAt(0);
  // Encoder: the group that cannot be appended is not taken; the rest follows later.
  Filter *e = base64_NewEncoder(nullptr);
  typed_mem_TestFailAt(1);
  errno = 0;
  EXPECT_EQ(filter_Write(e, "ABC", 3), 2);
  EXPECT_EQ(errno, ENOMEM);
  typed_mem_TestFailAt(1);
  EXPECT_EQ(filter_Write(e, "C", 1), -1);
  EXPECT_EQ(filter_Write(e, "CD", 2), 2);
  typed_mem_TestFailAt(1);  // the output has room: end needs no memory
  EXPECT_EQ(filter_End(e), 0);
  typed_mem_TestFailAt(0);
  char buf[16];
  EXPECT_EQ(std::string(buf, static_cast<size_t>(filter_Read(e, buf, sizeof buf))), "QUJDRA==");
  filter_Destroy(&e);
  // Decoder: the same, and an end that fails leaves the filter open.
  Filter *d = base64_NewDecoder(nullptr, 1);
  typed_mem_TestFailAt(1);
  EXPECT_EQ(filter_Write(d, "QUJDRA", 6), 3);
  EXPECT_EQ(filter_Write(d, "DRA", 3), 3);
  typed_mem_TestFailAt(0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(filter_Read(d, buf, 3))), "ABC");
  EXPECT_EQ(filter_Read(d, buf, 3), 0);
  filter_Destroy(&d);
  e = base64_NewEncoder(nullptr);
  ASSERT_EQ(filter_Write(e, "A", 1), 1);
  typed_mem_TestFailAt(1);
  EXPECT_EQ(filter_End(e), -1);
  EXPECT_EQ(filter_Write(e, "B", 1), 1);  // still open
  EXPECT_EQ(filter_End(e), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(filter_Read(e, buf, sizeof buf))), "QUI=");
  filter_Destroy(&e);
  // A whole run: its own buffer failing fails it; a failed growth of the filter's output only
  // makes a write take less, and the run goes on to the right text. Nothing is kept either way.
  Bytes in = td_Random(2000, 5);
  std::string want = td_Coreutils(in);
  for (unsigned n = 1; n <= 4; n++) {
    e = base64_NewEncoder(nullptr);
    typed_mem_TestFailAt(n);
    std::string got = td_Run(e, in);
    if (n == 1) {
      EXPECT_EQ(got, "<fail " + std::to_string(ENOMEM) + ">");
    } else {
      EXPECT_EQ(got, want) << n;
    }
  }
  typed_mem_TestFailAt(0);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Base64, OneThreadWritesWhileAnotherReads) {
  Bytes in = td_Random(300000, 9);
  Filter *e = base64_NewEncoder(nullptr);
  std::atomic<bool> done{false};
  std::string out;
  std::thread reader([&] {
    char buf[777];
    for (;;) {
      bool was_done = done.load();
      int n = filter_Read(e, buf, sizeof buf);
      ASSERT_GE(n, 0);
      out.append(buf, static_cast<size_t>(n));
      if (n == 0 && was_done) break;
      if (n == 0) std::this_thread::yield();
    }
  });
  // One long write: the encoder lets the reader in between groups.
  EXPECT_EQ(filter_Write(e, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
  EXPECT_EQ(filter_End(e), 0);
  done.store(true);
  reader.join();
  EXPECT_EQ(out, td_Coreutils(in));
  filter_Destroy(&e);
}

}  // namespace
