// Scalar types: text forms both ways, binary forms, boundaries, against python3 as the oracle.
#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"
#include "td_util.h"
#include "typedata/structs/type/scalar.h"

namespace {

// One text to parse and its outcome. A non-null stored means success and gives the expected bytes
// in memory order; otherwise msg and err describe the failure.
struct ParseCase {
  const StructsType *type;
  const char *text;
  const char *stored;  // hex of the storage after a successful parse, or null on failure
  const char *msg;     // on failure: the method's own message ("" for none)
  int err = EINVAL;
};

// Parses each case into a storage pre-filled with 0xEE: nothing is stored on failure.
void td_CheckParses(const std::vector<ParseCase> &cases) {
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(std::string(c.type->name) + " \"" + c.text + "\"");
    // Large enough for the widest type parsed here, which takes 8 bytes.
    unsigned char buf[16];
    memset(buf, 0xee, sizeof buf);
    // A known text in the message buffer tells a method that wrote no message from one that wrote
    // an empty one.
    char ebuf[80] = "untouched";
    errno = 0;
    // The method is called directly, so the errno text that structs_ItemFromText would fill in
    // does not appear here.
    int r = c.type->binify(c.type, c.text, buf, ebuf, sizeof ebuf);
    if (c.stored) {
      EXPECT_EQ(r, 0) << ebuf;
      EXPECT_EQ(td_Hex(buf, c.type->size), c.stored);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.err);
      EXPECT_STREQ(ebuf, *c.msg ? c.msg : "untouched");
      // Builds the dump of an unchanged storage: two digits per byte and a blank between them, so
      // 4 bytes need 4 * 3 - 1 = 11 characters.
      std::string ee(c.type->size * 3 - 1, ' ');
      for (size_t i = 0; i < c.type->size; i++) ee.replace(i * 3, 2, "ee");
      EXPECT_EQ(td_Hex(buf, c.type->size), ee);
    }
  }
}

std::string td_Text(const StructsType *t, const void *data) {
  return td_Take(t->ascify(t, "TEMPORARY", data));
}

std::string td_Encode(const StructsType *t, const void *data) {
  structs_data code = {0, nullptr};
  // The marker contains characters no hex dump has, so a failed encode cannot match an expected
  // code.
  if (t->encode(t, "TEMPORARY", &code, data) == -1) return "<fail>";
  std::string s = td_Hex(code);
  typed_mem_Release("TEMPORARY", code.data);
  return s;
}

TEST(Scalar, Booleans) {
  std::string w70(70, 'x');
  // Four letters and 59 blanks make 63 characters. The blanks are dropped and the word is
  // accepted, whereas the 70 letters above are refused.
  std::string t63 = "True" + std::string(59, ' ');
  td_CheckParses({
      {&BooleanCharType, " on ", "01", nullptr},
      {&BooleanCharType, "YES", "01", nullptr},
      {&BooleanCharType, "disabled", "00", nullptr},
      {&BooleanCharType, "\tFalse\n", "00", nullptr},
      {&BooleanOnOffCharType, "1", "01", nullptr},  // any word whatever the output pair
      {&BooleanIntType, "Enabled", "01 00 00 00", nullptr},
      {&Boolean01IntType, "no", "00 00 00 00", nullptr},
      {&BooleanCharType, "2", nullptr, "invalid Boolean value"},
      {&BooleanCharType, "", nullptr, "invalid Boolean value"},
      {&BooleanCharType, "tru", nullptr, "invalid Boolean value"},
      {&BooleanCharType, w70.c_str(), nullptr, "invalid Boolean value"},
      {&BooleanCharType, t63.c_str(), "01", nullptr},
  });
  uint32_t seven = 7;
  // Any non-zero value reads as true, but the encoded form keeps the stored 7 and does not reduce
  // it to 1.
  EXPECT_EQ(td_Text(&BooleanIntType, &seven), "True");
  EXPECT_EQ(td_Encode(&BooleanIntType, &seven), "00 00 00 07");
  unsigned char zero = 0, one = 1;
  EXPECT_EQ(td_Text(&BooleanOnOffCharType, &zero), "Off");
  EXPECT_EQ(td_Text(&Boolean01CharType, &one), "1");
  EXPECT_EQ(td_Text(&BooleanCharType, &one), "True");
  // A record outside the word table fails cleanly.
  static const StructsType Bad = STRUCTS_BOOLEAN_TYPE(1, 0, 5);
  // The middle argument selects the storage class and the last one the pair of output words. Bad
  // has a pair outside the table, so writing text fails; this record has a storage class outside
  // it, so parsing fails.
  static const StructsType BadStorage = STRUCTS_BOOLEAN_TYPE(1, 2, 0);
  EXPECT_EQ(Bad.ascify(&Bad, "TEMPORARY", &one), nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(BadStorage.binify(&BadStorage, "On", &one, nullptr, 0), -1);
  EXPECT_EQ(errno, EDOM);
}

TEST(Scalar, IntegerParse) {
  // The base follows the prefix as in C: 0x10 is 16 and 010 is 8, while 08 stops after the 0 and
  // fails on the rest. The narrow signed types take the unsigned range too, so Int8Type accepts
  // -128 to 255 and stores 200 as c8.
  td_CheckParses({
      {&UintType, "0x10", "10 00 00 00", nullptr},
      {&UintType, "010", "08 00 00 00", nullptr},
      {&UintType, " 12 ", "0c 00 00 00", nullptr},
      {&UintType, "4294967295", "ff ff ff ff", nullptr},
      {&UintType, "-1", nullptr, "integer value is out of range"},
      {&UintType, "4294967296", nullptr, "integer value is out of range"},
      {&UintType, "12abc", nullptr, ""},
      {&UintType, "0x", nullptr, ""},  // the conversion stops after the "0"
      {&UintType, "08", nullptr, ""},
      {&UintType, "", nullptr, "invalid integer value"},
      {&UintType, "  ", nullptr, "invalid integer value"},
      {&UintType, "x1", nullptr, "invalid integer value"},
      {&Int8Type, "-129", nullptr, "integer value is out of range"},
      {&Int8Type, "256", nullptr, "integer value is out of range"},
      {&Int8Type, "255", "ff", nullptr},
      {&Int8Type, "200", "c8", nullptr},
      {&Int8Type, "-128", "80", nullptr},
      {&Hint16Type, "-1", "ff ff", nullptr},
      {&ShortType, "65535", "ff ff", nullptr},
      {&ShortType, "-32769", nullptr, "integer value is out of range"},
      {&LongType, "-2147483648", "00 00 00 80", nullptr},
      {&UlongType, "4294967296", nullptr, "integer value is out of range"},
      {&Int64Type, "9223372036854775808", nullptr, "integer value is out of range"},
      {&Int64Type, "-9223372036854775808", "00 00 00 00 00 00 00 80", nullptr},
      {&Uint64Type, "9223372036854775807", "ff ff ff ff ff ff ff 7f", nullptr},
      {&Uint64Type, "-1", nullptr, "integer value is out of range"},
      {&Hint64Type, "0x7fffffffffffffff", "ff ff ff ff ff ff ff 7f", nullptr},
  });
  unsigned char ff = 0xff;
  // The same byte ff reads as -1, 255 or 0xff depending on the record's output form.
  EXPECT_EQ(td_Text(&Int8Type, &ff), "-1");
  EXPECT_EQ(td_Text(&Uint8Type, &ff), "255");
  EXPECT_EQ(td_Text(&Hint8Type, &ff), "0xff");
  uint16_t ten = 10;
  // Two-byte hex text is not padded, while the one-byte form below is filled up to two digits.
  EXPECT_EQ(td_Text(&HshortType, &ten), "0xa");
  unsigned char ten8 = 10;
  EXPECT_EQ(td_Text(&HcharType, &ten8), "0x0a");
  uint32_t sixteen = 16;
  EXPECT_EQ(td_Encode(&UintType, &sixteen), "00 00 00 10");
  // A size class beyond the table.
  static const StructsType Bad = STRUCTS_INTEGER_TYPE(4, "uint", 8, 0);
  // The record names size class 8, which has no table entry, so both directions must fail with
  // EDOM before the storage is touched.
  EXPECT_EQ(Bad.ascify(&Bad, "TEMPORARY", &sixteen), nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(Bad.binify(&Bad, "1", &sixteen, nullptr, 0), -1);
  EXPECT_EQ(errno, EDOM);
}

// The 24 integer records over the ends of their spans: text and network-order code after a
// parse, as python3 formats and packs the stored value.
TEST(Scalar, IntegerBoundariesAgainstPython) {
  // Each row is one size class and its columns are the unsigned, signed and hexadecimal forms. The
  // column number is handed to the python program as f, so the order matters.
  const StructsType *recs[8][3] = {
      {&UcharType, &CharType, &HcharType},       {&UshortType, &ShortType, &HshortType},
      {&UintType, &IntType, &HintType},          {&UlongType, &LongType, &HlongType},
      {&Uint8Type, &Int8Type, &Hint8Type},       {&Uint16Type, &Int16Type, &Hint16Type},
      {&Uint32Type, &Int32Type, &Hint32Type},    {&Uint64Type, &Int64Type, &Hint64Type},
  };
  // Must stay in step with the rows above. The fourth row is the long class, which has 4 bytes
  // here.
  const int sizes[8] = {1, 2, 4, 4, 1, 2, 4, 8};
  // One stream collects a python program, the other this library's output. Both grow in the same
  // loop, so their lines match up one to one.
  std::ostringstream prog, mine;
  prog << "import struct\nfor s,f,v in [";
  for (int c = 0; c < 8; c++) {
    int n = sizes[c];
    // The span runs from the signed minimum to the unsigned maximum: -128 to 255 for one byte.
    // Eight bytes are handled apart, since shifting a 64-bit one by 64 is undefined and parsing
    // goes no higher than the signed maximum.
    long long lo = n == 8 ? INT64_MIN : -(1LL << (8 * n - 1));
    long long hi = n == 8 ? INT64_MAX : static_cast<long long>((1ULL << (8 * n)) - 1);
    for (int f = 0; f < 3; f++) {
      const StructsType *t = recs[c][f];
      EXPECT_EQ(t->size, static_cast<uint32_t>(n));
      // The values sit where the forms change: for one byte hi / 2 is 127 and the next is 128,
      // which the signed form prints as -128.
      for (long long v : {lo, lo + 1, -1LL, 0LL, 1LL, hi / 2, hi / 2 + 1, hi - 1, hi}) {
        // The unsigned records refuse negative numbers, so these values have no line in either
        // stream.
        if (f == 0 && v < 0) continue;
        unsigned char buf[8] = {};
        std::string text = std::to_string(v);
        ASSERT_EQ(t->binify(t, text.c_str(), buf, nullptr, 0), 0) << t->name << n << " " << v;
        mine << td_Text(t, buf) << " " << td_Encode(t, buf) << "\n";
        prog << "(" << n << "," << f << "," << v << "),";
      }
      // One beyond each end of the span is refused.
      unsigned char buf[8] = {};
      // With 8 bytes, hi + 1 and lo - 1 would overflow long long, so the ends of that size are
      // left to the parse table.
      if (n < 8) {
        EXPECT_EQ(t->binify(t, std::to_string(hi + 1).c_str(), buf, nullptr, 0), -1);
        EXPECT_EQ(t->binify(t, std::to_string(lo - 1).c_str(), buf, nullptr, 0), -1);
      }
    }
  }
  // The program masks each value to its size and undoes that for the signed form: with s = 1, -1
  // becomes 255, its top bit is set, and 255 - 256 gives -1 again.
  prog << "]:\n"
          "  m=(1<<(8*s))-1; u=v&m; b=struct.pack(\">\"+{1:\"B\",2:\"H\",4:\"I\",8:\"Q\"}[s],u)\n"
          "  t=str(u) if f==0 else (str(u-(m+1)) if f==1 and u>>(8*s-1) else str(u) if f==1 "
          "else (\"0x%02x\"%u if s==1 else \"0x%x\"%u))\n"
          "  print(t, \" \".join(\"%02x\"%x for x in b))\n";
  EXPECT_EQ(mine.str(), td_Python(prog.str()));
}

TEST(Scalar, FloatParse) {
  td_CheckParses({
      {&FloatType, "1e-39", nullptr, "floating point value underflow"},
      {&DoubleType, "1e-39", "83 2d 55 b1 2f c7 d5 37", nullptr},
      {&FloatType, "3.5e38", nullptr, "floating point value overflow"},
      {&FloatType, "inf", nullptr, "floating point value overflow"},
      {&FloatType, "-inf", nullptr, "floating point value overflow"},
      {&DoubleType, "inf", "00 00 00 00 00 00 f0 7f", nullptr},
      {&FloatType, "-0", "00 00 00 00", nullptr},
      {&DoubleType, "-0", "00 00 00 00 00 00 00 80", nullptr},
      {&FloatType, "3.4028235677973366e38", nullptr, "floating point value overflow"},
      {&FloatType, "3.4028235677973362e38", "ff ff 7f 7f", nullptr},  // rounds to the largest
      {&FloatType, "3.4028234663852886e38", "ff ff 7f 7f", nullptr},
      {&FloatType, "5.877473155409902e-39", "01 00 40 00", nullptr},
      {&FloatType, "5.8774731554099e-39", nullptr, "floating point value underflow"},
      {&DoubleType, "1e400", nullptr, "floating point value overflow"},
      {&DoubleType, "1.797693134862316e308", "ff ff ff ff ff ff ef 7f", nullptr},
      {&DoubleType, "-1.797693134862316e+308", "ff ff ff ff ff ff ef ff", nullptr},
      {&DoubleType, "1.7976931348623161e308", nullptr, "floating point value overflow"},
      {&DoubleType, "1e-400", nullptr, "floating point value underflow"},
      {&FloatType, "1e-400", nullptr, "floating point value underflow"},
      {&DoubleType, "4e-320", "a0 1f 00 00 00 00 00 00", nullptr},  // subnormal: kept
      {&DoubleType, "0x1p4", "00 00 00 00 00 00 30 40", nullptr},
      {&DoubleType, " 2.5 ", "00 00 00 00 00 00 04 40", nullptr},
      {&DoubleType, "abc", nullptr, "invalid floating point value"},
      {&DoubleType, "1.5x", nullptr, "invalid floating point value"},
      {&DoubleType, "", nullptr, "invalid floating point value"},
  });
  float f;
  ASSERT_EQ(FloatType.binify(&FloatType, "16777217", &f, nullptr, 0), 0);
  // 16777217 is 2^24 + 1, one bit more than a float's significand holds, so it is stored as
  // 16777216.
  EXPECT_EQ(td_Text(&FloatType, &f), "16777216");
  ASSERT_EQ(FloatType.binify(&FloatType, "0.1", &f, nullptr, 0), 0);
  // A float is printed with 16 digits, enough to show that the nearest float to 0.1 lies slightly
  // above it. The double below prints as plain 0.1.
  EXPECT_EQ(td_Text(&FloatType, &f), "0.1000000014901161");
  double d;
  ASSERT_EQ(DoubleType.binify(&DoubleType, "0.1", &d, nullptr, 0), 0);
  EXPECT_EQ(td_Text(&DoubleType, &d), "0.1");
  // Not-a-number is stored and equals nothing; the zeros are equal.
  ASSERT_EQ(FloatType.binify(&FloatType, "nan", &f, nullptr, 0), 0);
  EXPECT_TRUE(std::isnan(f));
  // Even the same storage compared with itself is unequal, so equality follows floating point
  // rules and not the bytes.
  EXPECT_EQ(FloatType.equal(&FloatType, &f, &f), 0);
  // Infinities and not-a-number read back from their own texts where they may be stored.
  EXPECT_EQ(td_Text(&FloatType, &f), "nan");
  d = -HUGE_VAL;
  std::string ninf = td_Text(&DoubleType, &d);
  EXPECT_EQ(ninf, "-inf");
  // Cleared first, so that the infinity checked below must come from the parse.
  d = 0;
  ASSERT_EQ(DoubleType.binify(&DoubleType, ninf.c_str(), &d, nullptr, 0), 0);
  EXPECT_EQ(d, -HUGE_VAL);
  d = std::nan("");
  // The temporary text lasts until the end of the full expression, so the parser can read it while
  // writing over d.
  ASSERT_EQ(DoubleType.binify(&DoubleType, td_Text(&DoubleType, &d).c_str(), &d, nullptr, 0), 0);
  EXPECT_TRUE(std::isnan(d));
  double pz = 0.0, nz = -0.0;
  // The two zeros differ in their sign bit yet compare equal, while the encoded form below keeps
  // that bit as 80.
  EXPECT_EQ(DoubleType.equal(&DoubleType, &pz, &nz), 1);
  EXPECT_EQ(td_Encode(&DoubleType, &nz), "80 00 00 00 00 00 00 00");
}

// Each value reads back from its own text, the largest finite ones included; text and code as
// python3 gives them ('%.16g' and struct.pack, most significant byte first).
TEST(Scalar, FloatRoundTripAgainstPython) {
  // The text has 16 significant digits, and some doubles need 17 to read back exactly, so a value
  // added here must survive the shorter form. DBL_MAX prints as 1.797693134862316e+308, slightly
  // above itself, and must still parse back to DBL_MAX.
  const double doubles[] = {0.1, -2.25, 1e300, DBL_MAX, -DBL_MAX, 4.9406564584124654e-324,
                            123456789.125, 1.0 / 3};
  // The last entry is subnormal, below FLT_MIN. A float needs at most 9 digits, so 16 are enough
  // for each of them.
  const float floats[] = {0.1f, -2.25f, FLT_MAX, -FLT_MAX, FLT_MIN, 16777216.0f, 1.0f / 3,
                          5.877473155409902e-39f};
  std::ostringstream mine, prog;
  prog << "import struct\n";
  for (double v : doubles) {
    std::string t = td_Text(&DoubleType, &v);
    double back = 0;
    ASSERT_EQ(DoubleType.binify(&DoubleType, t.c_str(), &back, nullptr, 0), 0) << t;
    // Bytes are compared, so a lost sign or a change in the last bit is caught.
    EXPECT_EQ(memcmp(&back, &v, 8), 0) << t;
    mine << t << " " << td_Encode(&DoubleType, &v) << "\n";
    char hex[40];
    // Hexadecimal notation is exact, so python rebuilds the same value without passing through a
    // decimal rounding.
    snprintf(hex, sizeof hex, "%a", v);
    prog << "v=float.fromhex(\"" << hex << "\"); print(\"%.16g\"%v, struct.pack(\">d\",v).hex(\" \"))\n";
  }
  for (float v : floats) {
    std::string t = td_Text(&FloatType, &v);
    float back = 0;
    ASSERT_EQ(FloatType.binify(&FloatType, t.c_str(), &back, nullptr, 0), 0) << t;
    EXPECT_EQ(memcmp(&back, &v, 4), 0) << t;
    mine << t << " " << td_Encode(&FloatType, &v) << "\n";
    char hex[40];
    // The conversion to double loses nothing, because every float is also a double.
    snprintf(hex, sizeof hex, "%a", static_cast<double>(v));
    prog << "v=float.fromhex(\"" << hex << "\"); print(\"%.16g\"%v, struct.pack(\">f\",v).hex(\" \"))\n";
  }
  EXPECT_EQ(mine.str(), td_Python(prog.str()));
}

// The user's locale (a decimal comma) must not reach number text or parsing.
TEST(Scalar, NumberTextIgnoresTheLocale) {
  std::string dir = test_Root() + "/locale";
  std::string cmd = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  // Building the locale needs the localedef tool and its source data; a machine without them skips
  // the test and does not fail it.
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "no de_DE locale source";
  // The C library consults LOCPATH when it loads a locale, so the variable has to be set before
  // setlocale is called.
  setenv("LOCPATH", dir.c_str(), 1);
  if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale not loadable";
  // Confirms that the comma is really in force, without which the checks below would prove
  // nothing.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  double d = 0;
  EXPECT_EQ(DoubleType.binify(&DoubleType, "0.5", &d, nullptr, 0), 0);
  EXPECT_EQ(d, 0.5);
  d = 0.1;
  EXPECT_EQ(td_Text(&DoubleType, &d), "0.1");
  uint32_t u = 0;
  EXPECT_EQ(UintType.binify(&UintType, " 42 ", &u, nullptr, 0), 0);
  EXPECT_EQ(u, 42u);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  setlocale(LC_ALL, "C");
}

TEST(Scalar, Ids) {
  // Each entry is a name, its value and a flag that makes matching ignore case; a null name ends
  // the list.
  static const StructsIdEntry exact[] = {{"AI", 0, 0}, {"DI", 1, 0}, {nullptr, 0, 0}};
  static const StructsIdEntry folded[] = {{"AI", 3, 1}, {"DI", 1, 1}, {nullptr, 0, 0}};
  static const StructsType Exact = STRUCTS_ID_TYPE(1, exact);
  // The first argument is the storage size, here two bytes, so a match stores 01 00 in memory and
  // encodes with the high byte first.
  static const StructsType Folded = STRUCTS_ID_TYPE(2, folded);
  td_CheckParses({
      {&Exact, "DI", "01", nullptr},
      {&Exact, "di", nullptr, "invalid value \"di\""},
      {&Exact, " DI", nullptr, "invalid value \" DI\""},
      {&Folded, "di", "01 00", nullptr},
      {&Folded, "aI", "03 00", nullptr},
  });
  unsigned char v = 0xee;
  EXPECT_EQ(Exact.init(&Exact, &v), 0);
  // Initialising takes the value of the first entry, which is 0 here and 3 for the folded list. It
  // is not simply a zero fill.
  EXPECT_EQ(v, 0);
  uint16_t w;
  EXPECT_EQ(Folded.init(&Folded, &w), 0);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(td_Encode(&Folded, &w), "00 03");
  v = 7;
  // A stored value without an entry still yields a text and does not fail.
  EXPECT_EQ(td_Text(&Exact, &v), "INVALID");
  v = 1;
  EXPECT_EQ(td_Text(&Exact, &v), "DI");
  // The message is cut to the buffer.
  char ebuf[10];
  EXPECT_EQ(Exact.binify(&Exact, "a very long name", &v, ebuf, sizeof ebuf), -1);
  // Ten bytes hold nine characters of the message and the ending zero.
  EXPECT_STREQ(ebuf, "invalid v");
}

TEST(Scalar, HeapStrings) {
  // The junk pointer shows that parsing overwrites the storage without releasing what was there;
  // an owner must release an old string first.
  char *s = reinterpret_cast<char *>(1);
  // Null as empty: the empty text is null, which reads as the empty text.
  ASSERT_EQ(StringOrNullType.binify(&StringOrNullType, "", &s, nullptr, 0), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(td_Text(&StringOrNullType, &s), "");
  char *e = nullptr;
  ASSERT_EQ(StringType.init(&StringType, &e), 0);
  ASSERT_NE(e, nullptr);  // the plain string's init allocates an empty text
  EXPECT_STREQ(e, "");
  // A null pointer and an allocated empty text count as the same value.
  EXPECT_EQ(StringOrNullType.equal(&StringOrNullType, &s, &e), 1);
  ASSERT_EQ(StringOrNullType.init(&StringOrNullType, &s), 0);
  EXPECT_EQ(s, nullptr);

  char *x = nullptr;
  ASSERT_EQ(StringType.binify(&StringType, "x", &x, nullptr, 0), 0);
  EXPECT_EQ(StringType.equal(&StringType, &x, &e), 0);
  // The code of a string is its bytes followed by the zero: 78 for x, then 00.
  EXPECT_EQ(td_Encode(&StringType, &x), "78 00");
  char *copy = nullptr;
  ASSERT_EQ(StringType.copy(&StringType, &x, &copy), 0);
  // The copy has its own block, so both pointers have to be released below.
  EXPECT_NE(copy, x);
  EXPECT_EQ(StringType.equal(&StringType, &x, &copy), 1);
  // A plain string holding null (zero-filled storage) is read as the empty text.
  char *null_str = nullptr;
  EXPECT_EQ(td_Text(&StringType, &null_str), "");
  EXPECT_EQ(StringType.equal(&StringType, &null_str, &e), 1);
  EXPECT_EQ(td_Encode(&StringType, &null_str), "00");

  unsigned char code[] = {'h', 'i', 0, 'z'};
  char *d = nullptr;
  char ebuf[64];
  // Decoding ends at the first zero and reports 3 bytes used; the z behind it belongs to whatever
  // comes next.
  EXPECT_EQ(StringType.decode(&StringType, code, 4, &d, ebuf, sizeof ebuf), 3);
  EXPECT_STREQ(d, "hi");
  // Two bytes hold the letters but no zero, so the string counts as truncated. An empty input
  // below fails in the same way.
  EXPECT_EQ(StringType.decode(&StringType, code, 2, &null_str, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded string is truncated");
  EXPECT_EQ(StringType.decode(&StringType, code, 0, &null_str, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, EINVAL);

  typed_mem_TestFailAt(1);
  char *f = nullptr;
  EXPECT_EQ(StringType.init(&StringType, &f), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The list includes null_str, which still holds null, so uninit has to accept that. The pointer
  // f is left out because its init failed.
  for (char **p : {&e, &x, &copy, &d, &null_str}) StringType.uninit(&StringType, p);
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Scalar, FixedStrings) {
  static const StructsType Port = STRUCTS_FIXEDSTRING_TYPE(6);
  // Six bytes hold at most five characters and the zero: COM12 fits, and COM123 is one too long.
  td_CheckParses({
      {&Port, "COM12", "43 4f 4d 31 32 00", nullptr},
      {&Port, "", "00 ee ee ee ee ee", nullptr},  // the bytes behind are left as they were
      {&Port, "COM123", nullptr, "string is too long for bounded length buffer"},
  });
  char com1[6] = {'C', 'O', 'M', '1', 0, 'q'};
  // Encoding stops after the zero, so the q left behind it in the buffer does not appear.
  EXPECT_EQ(td_Encode(&Port, com1), "43 4f 4d 31 00");
  EXPECT_EQ(td_Text(&Port, com1), "COM1");
  // Full buffers without a zero byte: never read past the size (the sanitizer watches).
  auto *a = static_cast<char *>(malloc(6));
  // Blocks of exactly six bytes put any read beyond the size outside the allocation.
  auto *b = static_cast<char *>(malloc(6));
  memcpy(a, "COM123", 6);
  memcpy(b, "COM123", 6);
  EXPECT_EQ(Port.equal(&Port, a, b), 1);
  EXPECT_EQ(td_Text(&Port, a), "COM123");
  // The change is in the last byte, so the comparison has to cover the whole size to see it.
  b[5] = '4';
  EXPECT_EQ(Port.equal(&Port, a, b), 0);
  char ebuf[64];
  char out[6];
  // The input fills all six bytes with letters, so no ending zero is found within its length.
  EXPECT_EQ(Port.decode(&Port, reinterpret_cast<unsigned char *>(a), 6, out, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded string is truncated");
  free(a);
  free(b);
  unsigned char code[] = {'C', 'O', 'M', '2', 0};
  EXPECT_EQ(Port.decode(&Port, code, 5, out, ebuf, sizeof ebuf), 5);
  EXPECT_STREQ(out, "COM2");
  EXPECT_EQ(FixedString24Type.size, 24u);
}

TEST(Scalar, FixedData) {
  static const StructsType Two = STRUCTS_FIXEDDATA_TYPE(2);
  td_CheckParses({
      {&Two, "a1 B2", "a1 b2", nullptr},
      {&Two, " a 1\nb 2 ", "a1 b2", nullptr},
  });
  // Failures after the first byte leave the bytes before them changed.
  unsigned char buf[2] = {0xee, 0xee};
  char ebuf[64];
  EXPECT_EQ(Two.binify(&Two, "a1xx", buf, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "non-hex character seen");
  // The first pair a1 had been stored before the bad character was met, so a caller that needs the
  // old bytes after a failure must parse into a temporary.
  EXPECT_EQ(td_Hex(buf, 2), "a1 00");
  EXPECT_EQ(Two.binify(&Two, "a1b2c3", buf, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "hex string is too long");
  // Three digits make one byte and a half, which is reported as too short and not padded.
  EXPECT_EQ(Two.binify(&Two, "a1b", buf, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "hex string is too short");
  unsigned char v[2] = {0xa1, 0xb2};
  EXPECT_EQ(td_Text(&Two, v), "a1b2");
  EXPECT_EQ(td_Encode(&Two, v), "a1 b2");
  unsigned char out[2];
  EXPECT_EQ(Two.decode(&Two, v, 1, out, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded data is truncated");
  EXPECT_EQ(Two.decode(&Two, v, 2, out, ebuf, sizeof ebuf), 2);
}

TEST(Scalar, NetworkDecodeLimitsAndRecordLayouts) {
  static const StructsType Wide = STRUCTS_FIXEDDATA_TYPE(17);
  unsigned char bytes[17] = {};
  unsigned char out[17];
  // All 17 bytes are supplied, so the refusal comes from the width of the type and not from a
  // short input; that case is checked next with EINVAL.
  EXPECT_EQ(structs_DecodeNet(&Wide, bytes, 17, out, nullptr, 0), -1);
  EXPECT_EQ(errno, ERANGE);
  uint32_t v;
  EXPECT_EQ(structs_DecodeNet(&UintType, bytes, 3, &v, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  unsigned char be[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(structs_DecodeNet(&UintType, be, 4, &v, nullptr, 0), 4);
  // The first byte is the most significant one, whatever the byte order of the machine.
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(UlongType.size, 4u);  // the "long" class is 32 bits
  EXPECT_EQ(StringType.size, sizeof(char *));
  EXPECT_STREQ(static_cast<const char *>(StringType.args[0].ptr), "structs_type_string");
  EXPECT_EQ(StringOrNullType.args[1].num, 1u);
  EXPECT_STREQ(BooleanOnOffIntType.name, "boolean");
  // The first argument is the storage class and the second the word pair, the same two numbers
  // that the Boolean test drives out of range.
  EXPECT_EQ(BooleanOnOffIntType.args[0].num, 1u);
  EXPECT_EQ(BooleanOnOffIntType.args[1].num, 2u);
}

TEST(ScalarDeathTest, BrokenRecordsStop) {
  static const StructsIdEntry list[] = {{"A", 0, 0}, {nullptr, 0, 0}};
  // A size of 3 fits none of the storage widths an id type allows, so touching the value stops at
  // the size assertion.
  static const StructsType Id3 = STRUCTS_ID_TYPE(3, list);
  static const StructsType Float2 = STRUCTS_FLOAT_TYPE(4, "float", 2);
  unsigned char buf[8] = {};
  EXPECT_DEATH(Id3.init(&Id3, buf), "type->size == 1");
  // The expected text is a regular expression, so the brackets of the asserted expression are
  // escaped.
  EXPECT_DEATH(Float2.ascify(&Float2, "TEMPORARY", buf), "args\\[0\\].num <= 1");
}

}  // namespace
