// The "data" value type: text forms against python3, the hex parse, the binary code, item
// access through a record, and rollback under allocation failure.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "td_util.h"
#include "typedata/structs/structs.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/data.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

namespace {

// Takes byte strings through the data types' function tables and checks the results against
// python3, fixed literals or the input itself. The small helpers turn a std::string into an owned
// structs_data and back, and a parse helper folds both outcomes, bytes or error text, into one
// string that can be compared directly. Tests first call the types on their own, then reach them
// by field name through a packed record. Buffers come from a counting allocator, so whatever a
// test obtains must be released before its closing check for zero live blocks.
structs_data td_Data(const std::string &bytes) {
  structs_data d = {0, nullptr};
  if (!bytes.empty()) {
    d.data = static_cast<unsigned char *>(typed_mem_Resize("structs_data", nullptr, bytes.size()));
    memcpy(d.data, bytes.data(), bytes.size());
    d.length = static_cast<uint32_t>(bytes.size());
  }
  return d;
}
std::string td_Str(const structs_data &d) {
  return d.length ? std::string(reinterpret_cast<const char *>(d.data), d.length) : "";
}
std::string td_HexOf(const std::string &b) {
  return td_Hex(reinterpret_cast<const unsigned char *>(b.data()), b.size());
}
std::string td_Compact(const std::string &b) {
  std::string s = td_HexOf(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Parses text with the type; the bytes, or "<error text>".
std::string td_Parse(const StructsType *t, const char *text) {
  // The result starts out with a length of 7 and an address that must not be touched, so a binify
  // that read or released the old contents would crash here instead of passing by luck.
  structs_data d = {7, reinterpret_cast<unsigned char *>(1)};
  char ebuf[64] = "";
  // After a failure nothing is uninitialised, because binify owes the caller nothing then. A block
  // left behind by a failed parse shows up in the live-block check of the calling test.
  if (t->binify(t, text, &d, ebuf, sizeof ebuf) == -1) return std::string("<") + ebuf + ">";
  std::string s = td_Str(d);
  t->uninit(t, &d);
  return s;
}

TEST(Data, TextFormsAgainstPython) {
  std::mt19937 rng(3);
  std::string big(300, '\0');
  for (char &c : big) c = static_cast<char>(rng());
  // Lengths 1, 2 and 3 cover the base64 endings with two, one and no padding characters: "A" gives
  // "QQ==", "AB" gives "QUI=", "ABC" gives "QUJD". The input with a zero byte needs its explicit
  // length, or the string would end before its first byte.
  for (const std::string &in : {std::string(), std::string("A"), std::string("AB"),
                                std::string("ABC"), std::string("\x00\xff\x10", 3), big}) {
    SCOPED_TRACE(in.size());
    std::string prog = "import base64,binascii; b=bytes.fromhex(\"" + td_Compact(in) +
                       "\"); print(base64.b64encode(b).decode(), binascii.hexlify(b).decode())";
    std::string want = td_Python(prog);
    structs_data d = td_Data(in);
    std::string b64 = td_Take(DataType.ascify(&DataType, "TEMPORARY", &d));
    std::string hex = td_Take(DataHexType.ascify(&DataHexType, "TEMPORARY", &d));
    // Python's print puts one space between the two texts and a newline after them. For empty
    // input both sides are therefore just " \n".
    EXPECT_EQ(b64 + " " + hex + "\n", want);
    EXPECT_EQ(td_Parse(&DataType, b64.c_str()), in);
    EXPECT_EQ(td_Parse(&DataHexType, hex.c_str()), in);
    DataType.uninit(&DataType, &d);
    EXPECT_EQ(d.length, 0u);
    EXPECT_EQ(d.data, nullptr);
  }
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Data, ParseRules) {
  // Text in angle brackets is an expected error from td_Parse. White space is skipped between hex
  // pairs but not inside one, so "0 A" is a bad character, while "ab c" reads one byte and then
  // lacks a digit. The base64 side skips the "=" inside "QU=JD" but rejects white space. A lone
  // "Q" has the value 16, six bits 010000, which fill the top of one byte: 01000000, or 0x40.
  struct {
    const StructsType *type;
    const char *text;
    std::string want;
  } cases[] = {
      {&DataHexType, "0A 0b\n0c", "\x0a\x0b\x0c"},
      {&DataHexType, "  DEADbeef  ", "\xde\xad\xbe\xef"},
      {&DataHexType, "", ""},
      {&DataHexType, " \t\n", ""},
      {&DataHexType, "0 A", "<non-hex character seen>"},
      {&DataHexType, "0g", "<non-hex character seen>"},
      {&DataHexType, "x0", "<non-hex character seen>"},
      {&DataHexType, "abc", "<odd length hex sequence>"},
      {&DataHexType, "ab c", "<odd length hex sequence>"},
      {&DataType, "", ""},
      {&DataType, "QU=JD", "ABC"},
      {&DataType, "Q", "\x40"},
      {&DataType, "QUJD\nRA==", "<invalid encoded binary data>"},
      {&DataType, "QUJD RA==", "<invalid encoded binary data>"},
      {&DataType, "QUJD*", "<invalid encoded binary data>"},
  };
  for (const auto &c : cases) EXPECT_EQ(td_Parse(c.type, c.text), c.want) << c.text;
  // A null text is the empty text.
  EXPECT_EQ(td_Parse(&DataHexType, nullptr), "");
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Data, BinaryCode) {
  struct {
    std::string in, code;
  } cases[] = {{"", "00 00 00 00"}, {"ABC", "00 00 00 03 41 42 43"}};
  for (const auto &c : cases) {
    structs_data d = td_Data(c.in), code = {0, nullptr};
    ASSERT_EQ(DataType.encode(&DataType, "td_code", &code, &d), 0);
    EXPECT_EQ(td_Hex(code), c.code);
    // Bytes after the used ones are the caller's.
    std::vector<unsigned char> more(code.data, code.data + code.length);
    more.push_back(0x99);
    // Left uninitialised on purpose: decode has to set both members without looking at them.
    structs_data back;
    char ebuf[64] = "";
    // The return value is the number of bytes used, not the number offered: for "ABC" it is 4 for
    // the length plus 3, so 7 of the 8 bytes.
    EXPECT_EQ(DataType.decode(&DataType, more.data(), more.size(), &back, ebuf, sizeof ebuf),
              static_cast<int>(code.length));
    EXPECT_EQ(DataType.equal(&DataType, &d, &back), 1);
    DataType.uninit(&DataType, &back);
    DataType.uninit(&DataType, &d);
    typed_mem_Release("td_code", code.data);
  }
  // Corrupted codes: too short, a length beyond what follows, a length no int can return.
  const unsigned char c1[] = {0, 0, 0};
  const unsigned char c2[] = {0, 0, 0, 4, 1, 2, 3};
  const unsigned char c3[] = {0x7f, 0xff, 0xff, 0xfc};
  // With c3 the claimed length is 0x7ffffffc, and adding the 4 length bytes gives 0x80000000, one
  // more than INT_MAX. Its cmax is SIZE_MAX so that the check against the available bytes cannot
  // reject it first. The row with cmax 0 has a valid pointer but no byte that may be read.
  struct {
    const unsigned char *code;
    size_t cmax;
  } bad[] = {{c1, 3}, {c2, 7}, {c2, 0}, {c3, SIZE_MAX}};
  for (const auto &b : bad) {
    structs_data out = {0, nullptr};
    char ebuf[64] = "";
    errno = 0;
    EXPECT_EQ(DataType.decode(&DataType, b.code, b.cmax, &out, ebuf, sizeof ebuf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(ebuf, "encoded data is corrupted");
  }
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Data, CopyEqualAndEmptyForms) {
  structs_data a = td_Data("xyz"), b, e1 = {0, nullptr};
  ASSERT_EQ(DataType.copy(&DataType, &a, &b), 0);
  EXPECT_NE(b.data, a.data);
  EXPECT_EQ(DataType.equal(&DataType, &a, &b), 1);
  // Changing the copy must not reach the original, so "xyz" and "xyZ" now differ. With a shared
  // buffer they would still compare equal.
  b.data[2] = 'Z';
  EXPECT_EQ(DataType.equal(&DataType, &a, &b), 0);
  // Empty data: a null pointer and an empty buffer are the same value.
  unsigned char one = 0;
  // This value points at a stack byte, so it must not be passed to uninit.
  structs_data e2 = {0, &one};
  EXPECT_EQ(DataType.equal(&DataType, &e1, &e2), 1);
  // Stale contents again: copy must overwrite them without releasing the old pointer, and must
  // give the null form even though its source has a non-null one.
  structs_data e3 = {5, reinterpret_cast<unsigned char *>(1)};
  ASSERT_EQ(DataType.copy(&DataType, &e2, &e3), 0);
  EXPECT_EQ(e3.length, 0u);
  EXPECT_EQ(e3.data, nullptr);
  EXPECT_EQ(DataType.equal(&DataType, &a, &e1), 0);
  EXPECT_EQ(td_Take(DataType.ascify(&DataType, "TEMPORARY", &e2)), "");
  EXPECT_EQ(td_Take(DataHexType.ascify(&DataHexType, "TEMPORARY", &e2)), "");
  DataType.uninit(&DataType, &a);
  DataType.uninit(&DataType, &b);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

// A record with a data field at an unaligned offset.
struct __attribute__((packed)) TdRec {
  // One byte in front puts blob at offset 1, where a structs_data would not be aligned, so the
  // item functions cannot simply use a structs_data pointer into the record.
  uint8_t tag;
  unsigned char blob[16];
};
// Each row holds name, type, size and offset, and must agree with the layout of TdRec. The row
// with the null name ends the table.
const StructsField TdRecFields[] = {{"tag", &Uint8Type, 1, 0},
                                    {"blob", &DataHexType, 16, 1},
                                    {nullptr, nullptr, 0, 0}};
const StructsType TdRecType = STRUCTS_STRUCT_TYPE(sizeof(TdRec), TdRecFields);

TEST(Data, ItemAccessThroughARecord) {
  TdRec r;
  ASSERT_EQ(structs_StructInit(&TdRecType, &r), 0);
  EXPECT_EQ(td_ToText(&TdRecType, "blob", &r), "");
  ASSERT_EQ(structs_ItemFromText(&TdRecType, "blob", "c0ffee", &r, nullptr, 0), 0);
  EXPECT_EQ(td_ToText(&TdRecType, "blob", &r), "c0ffee");
  structs_data code = {0, nullptr};
  ASSERT_EQ(structs_EncodeItem(&TdRecType, "blob", &r, "td_code", &code), 0);
  EXPECT_EQ(td_Hex(code), "00 00 00 03 c0 ff ee");
  typed_mem_Release("td_code", code.data);
  char ebuf[64] = "";
  // The old value is given up before the next parse stores into the field.
  ASSERT_EQ(structs_ReleaseItem(&TdRecType, "blob", &r), 0);
  EXPECT_EQ(structs_ItemFromText(&TdRecType, "blob", "c0f", &r, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "odd length hex sequence");
  TdRec copy;
  // The failed parse before this left the field with nothing to release, so it can be set again
  // directly.
  ASSERT_EQ(structs_ItemFromText(&TdRecType, "blob", "0102", &r, nullptr, 0), 0);
  ASSERT_EQ(structs_StructCopy(&TdRecType, &r, &copy), 0);
  EXPECT_EQ(structs_StructEqual(&TdRecType, &r, &copy), 1);
  structs_StructFree(&TdRecType, &copy);
  structs_StructFree(&TdRecType, &r);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Data, NoMemoryKeepsNothing) {
  structs_data d = td_Data(std::string(2000, 'q'));
  // Each round makes the n-th allocation of an operation fail. When n is larger than the number of
  // allocations made, the operation succeeds, so both outcomes have to be handled below.
  for (unsigned n = 1; n <= 4; n++) {
    SCOPED_TRACE(n);
    // The block held by d is already counted here, which is why the round compares with this
    // number and not with zero.
    long live = typed_mem_TestLiveBlocks();
    structs_data out = {0, nullptr}, code = {0, nullptr};
    typed_mem_TestFailAt(n);
    char *t = DataType.ascify(&DataType, "TEMPORARY", &d);
    // Switched off before the checks, since td_Parse allocates as well and must not hit the
    // failure.
    typed_mem_TestFailAt(0);
    if (t) {
      EXPECT_EQ(td_Parse(&DataType, t), td_Str(d));
      typed_mem_TestFailAt(n);
      int r = DataType.binify(&DataType, t, &out, nullptr, 0);
      typed_mem_TestFailAt(0);
      if (r == 0) DataType.uninit(&DataType, &out);
      typed_mem_Release("TEMPORARY", t);
    }
    // Arming again restarts the count, so copy and encode each see their own n-th allocation fail,
    // whatever the previous call used up.
    typed_mem_TestFailAt(n);
    if (DataType.copy(&DataType, &d, &out) == 0) DataType.uninit(&DataType, &out);
    typed_mem_TestFailAt(n);
    if (DataType.encode(&DataType, "td_code", &code, &d) == 0) typed_mem_Release("td_code", code.data);
    typed_mem_TestFailAt(0);
    EXPECT_EQ(typed_mem_TestLiveBlocks(), live);
  }
  typed_mem_TestFailAt(1);
  EXPECT_EQ(DataType.ascify(&DataType, "TEMPORARY", &d), nullptr);  // the encoder itself
  typed_mem_TestFailAt(0);
  DataType.uninit(&DataType, &d);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

}  // namespace
