// Structures and arrays: binary codes against python3, rollback under failure, array operations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "td_fixture.h"
#include "td_util.h"

namespace {

// Encodes one instance and gives its code as hex text, or "<fail>", which no hex text can equal.
// The encoder gets the memory type "td_code" for its output, so the block must be released under
// that same name.
std::string td_Code(const StructsType *t, const void *data) {
  structs_data code = {0, nullptr};
  if (t->encode(t, "td_code", &code, data) == -1) return "<fail>";
  std::string s = td_Hex(code);
  typed_mem_Release("td_code", code.data);
  return s;
}

// Decodes a code into fresh storage, compares it with the original, releases it.
void td_DecodeEqual(const StructsType *t, const void *orig, const std::string &hex) {
  std::vector<unsigned char> bytes = td_Bytes(hex);
  // Storage is t->size bytes because the caller knows the instance only through its type.
  std::vector<unsigned char> fresh(t->size, 0);
  char ebuf[64] = "";
  // The decoder returns how many bytes it consumed, which must be the whole code. A failed ASSERT
  // leaves the function here, so equal and uninit never run on storage that was not built.
  ASSERT_EQ(t->decode(t, bytes.data(), bytes.size(), fresh.data(), ebuf, sizeof ebuf),
            static_cast<int>(bytes.size()))
      << ebuf;
  EXPECT_EQ(t->equal(t, orig, fresh.data()), 1);
  // Gives back what the decoder allocated, such as the text of a string field; otherwise the
  // callers' final check for zero live blocks would fail.
  t->uninit(t, fresh.data());
}

// The field table below repeats this layout by hand: 4 bytes at 0, 4 at 4 and an 8-byte pointer at
// 8. Change the two together.
struct S3 {
  uint32_t a, b;
  char *c;
};
// Each entry is name, type, size and offset; the empty entry ends the table.
const StructsField S3Fields[] = {{"a", &UintType, 4, 0}, {"b", &UintType, 4, 4},
                                 {"c", &StringType, 8, 8}, {}};
const StructsType S3Type = STRUCTS_STRUCT_TYPE(sizeof(S3), S3Fields);

// Element buffers of this list belong to the memory type "td_u16", so a test that builds one by
// hand must allocate it under that name for structs_ArrayFree to release it.
const StructsType U16List = STRUCTS_ARRAY_TYPE(&Uint16Type, "td_u16", "v");
const StructsType U16x3 = STRUCTS_FIXEDARRAY_TYPE(&Uint16Type, 2, 3);

const StructsType PortType = STRUCTS_FIXEDSTRING_TYPE(6);
const StructsField ConfigFields[] = {{"ScanRate", &Uint32Type, 4, 0},
                                     {"Com Port", &PortType, 6, 4}, {}};
// The instance is 704 bytes although its two fields cover only the first 10; the code of an
// instance carries the fields alone.
const StructsType ConfigType = STRUCTS_STRUCT_TYPE(704, ConfigFields);

TEST(Composite, CodesAgainstPython) {
  S3 s{};
  ASSERT_EQ(structs_StructInit(&S3Type, &s), 0);
  s.a = 5;
  ASSERT_EQ(structs_ReleaseItem(&S3Type, "c", &s), 0);  // parsing does not release
  ASSERT_EQ(structs_ItemFromText(&S3Type, "c", "x", &s, nullptr, 0), 0);
  std::string s3 = td_Code(&S3Type, &s);
  // The first byte is a bitmap of the fields that differ from their default: 05 has bits 0 and 2
  // set, for a and c. The zero b is left out. Then follow a as four bytes, high byte first, and
  // "x" with its terminating zero.
  EXPECT_EQ(s3, "05 00 00 00 05 78 00");

  uint16_t three[3] = {0, 7, 0};
  void *buf = typed_mem_Resize("td_u16", nullptr, sizeof three);
  memcpy(buf, three, sizeof three);
  StructsArray arr = {3, buf};
  std::string a3 = td_Code(&U16List, &arr);
  // A list starts with its count in four bytes. Bitmap 02 marks element 1, the only nonzero one,
  // and just its value 00 07 follows.
  EXPECT_EQ(a3, "00 00 00 03 02 00 07");
  // The plain C array is itself the instance. Its code has no count, since the type already fixes
  // the length at 3.
  std::string f3 = td_Code(&U16x3, three);
  EXPECT_EQ(f3, "02 00 07");

  unsigned char cfg[704];
  ASSERT_EQ(structs_StructInit(&ConfigType, cfg), 0);
  ASSERT_EQ(structs_ItemFromText(&ConfigType, "ScanRate", "1000", cfg, nullptr, 0), 0);
  ASSERT_EQ(structs_ItemFromText(&ConfigType, "Com Port", "COM1", cfg, nullptr, 0), 0);
  std::string c = td_Code(&ConfigType, cfg);
  // 1000 is 0x3e8. The port text takes five bytes with its terminating zero, not the six bytes of
  // its field.
  EXPECT_EQ(c, "03 00 00 03 e8 43 4f 4d 31 00");

  // Ten elements: the bitmap spans two bytes, least significant bit first.
  uint16_t ten[10] = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0x1234};
  void *tbuf = typed_mem_Resize("td_u16", nullptr, sizeof ten);
  memcpy(tbuf, ten, sizeof ten);
  StructsArray arr10 = {10, tbuf};
  // Elements 0 and 9 are set: bit 0 of the first byte, and bit 9 - 8 = 1 of the second, so the
  // bitmap is 01 02.
  std::string a10 = td_Code(&U16List, &arr10);

  // Python packs the values independently, but the bitmaps are written out by hand. It prints one
  // code a line, in the order in which the comparison below joins them.
  std::string want = td_Python(
      "import struct\n"
      "h=lambda b: b.hex(\" \")\n"
      "print(h(bytes([5])+struct.pack(\">I\",5)+b\"x\\0\"))\n"
      "print(h(struct.pack(\">I\",3)+bytes([2])+struct.pack(\">H\",7)))\n"
      "print(h(bytes([2])+struct.pack(\">H\",7)))\n"
      "print(h(bytes([3])+struct.pack(\">I\",1000)+b\"COM1\\0\"))\n"
      "print(h(struct.pack(\">I\",10)+bytes([1,2])+struct.pack(\">HH\",9,0x1234)))\n");
  EXPECT_EQ(s3 + "\n" + a3 + "\n" + f3 + "\n" + c + "\n" + a10 + "\n", want);

  td_DecodeEqual(&S3Type, &s, s3);
  td_DecodeEqual(&U16List, &arr, a3);
  td_DecodeEqual(&U16x3, three, f3);
  td_DecodeEqual(&ConfigType, cfg, c);
  td_DecodeEqual(&U16List, &arr10, a10);
  // Through the item operations, as a configuration loader would read it back.
  EXPECT_EQ(td_ToText(&ConfigType, "ScanRate", cfg), "1000");
  EXPECT_EQ(td_ToText(&ConfigType, "Com Port", cfg), "COM1");

  structs_StructFree(&S3Type, &s);
  structs_ArrayFree(&U16List, &arr);
  structs_ArrayFree(&U16List, &arr10);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

TEST(Composite, DefaultsAndTruncatedCodes) {
  // Nine fields are one more than a bitmap byte can hold, so f8 falls into a second byte and even
  // an all-default instance encodes to two bytes.
  static const StructsField nine[] = {
      {"f0", &UintType, 4, 0},  {"f1", &UintType, 4, 4},  {"f2", &UintType, 4, 8},
      {"f3", &UintType, 4, 12}, {"f4", &UintType, 4, 16}, {"f5", &UintType, 4, 20},
      {"f6", &UintType, 4, 24}, {"f7", &UintType, 4, 28}, {"f8", &StringType, 8, 32}, {}};
  static const StructsType Nine = STRUCTS_STRUCT_TYPE(40, nine);
  unsigned char v[40];
  ASSERT_EQ(structs_StructInit(&Nine, v), 0);
  EXPECT_EQ(td_Code(&Nine, v), "00 00");
  unsigned char zeros[2] = {0, 0};
  unsigned char w[40];
  // The fill shows that decoding writes the defaults too: a field left untouched would hold 0xee
  // bytes and differ from v.
  memset(w, 0xee, sizeof w);
  char ebuf[64];
  EXPECT_EQ(Nine.decode(&Nine, zeros, 2, w, ebuf, sizeof ebuf), 2);
  EXPECT_EQ(Nine.equal(&Nine, v, w), 1);
  EXPECT_EQ(Nine.decode(&Nine, zeros, 1, w, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded structure is truncated");
  EXPECT_EQ(errno, EINVAL);
  structs_StructFree(&Nine, v);
  // The final block count holds only if the string built by the first decode is still released, so
  // the refused decode must not have lost it.
  structs_StructFree(&Nine, w);

  // The count is 16, which needs two bitmap bytes, and only one follows. The second attempt passes
  // 3 bytes, less than the count itself.
  std::vector<unsigned char> c16 = td_Bytes("00 00 00 10 ff");
  StructsArray a = {0, nullptr};
  EXPECT_EQ(U16List.decode(&U16List, c16.data(), c16.size(), &a, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded array is truncated");
  EXPECT_EQ(U16List.decode(&U16List, c16.data(), 3, &a, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded array is truncated");
  // A huge count must be backed by its bitmap before anything is allocated.
  std::vector<unsigned char> huge = td_Bytes("ff ff ff ff 00");
  // 0xffffffff elements would need 536870912 bitmap bytes; one is there.
  EXPECT_EQ(U16List.decode(&U16List, huge.data(), huge.size(), &a, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded array is truncated");
  // Bitmap 07 announces three values, six bytes, but one byte follows. With length 0 the bitmap is
  // missing and the array reports it; with length 2 the bitmap is read and the message is about
  // the element's data.
  std::vector<unsigned char> f = td_Bytes("07 00");
  uint16_t out[3];
  EXPECT_EQ(U16x3.decode(&U16x3, f.data(), 0, out, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded array is truncated");
  EXPECT_EQ(U16x3.decode(&U16x3, f.data(), f.size(), out, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded data is truncated");
  // The wrong class.
  EXPECT_EQ(structs_StructInit(&U16List, v), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(structs_ArrayDecode(&S3Type, f.data(), 2, &a, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // The same array is passed on both sides, so the 0 comes from the type not being an array and
  // not from a difference.
  EXPECT_EQ(structs_ArrayEqual(&S3Type, &a, &a), 0);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

// The failing field comes last on purpose: both strings are already built when it fails, so there
// is something to roll back.
TEST(Composite, FailingFieldsRollBackWhatWasBuilt) {
  struct R {
    char *s1;
    char *s2;
    uint32_t bad;
  };
  static const StructsField rf[] = {{"s1", &StringType, 8, 0}, {"s2", &StringType, 8, 8},
                                    {"bad", &TdFailType, 4, 16}, {}};
  static const StructsType RType = STRUCTS_STRUCT_TYPE(sizeof(R), rf);
  R r;
  // Filled with 0xee so that the comparison with zero proves the failed call cleared the instance,
  // leaving no pointer to a released string.
  memset(&r, 0xee, sizeof r);
  EXPECT_EQ(structs_StructInit(&RType, &r), -1);
  EXPECT_EQ(errno, ENOSYS);
  R zero{};
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);  // s1 and s2 were released

  char *one = typed_mem_StrCopy("structs_type_string", "one");
  R src = {one, nullptr, 3};
  memset(&r, 0xee, sizeof r);
  EXPECT_EQ(structs_StructCopy(&RType, &src, &r), -1);
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
  // The one remaining block is the source's own text; the copy made of it before the failure is
  // gone.
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 1);
  // Encoding needs a default of every field: the failing init fails the encode.
  structs_data code = {0, nullptr};
  EXPECT_EQ(structs_StructEncode(&RType, "td_code", &code, &src), -1);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 1);
  typed_mem_Release("structs_type_string", one);

  // A decode failing at the third field releases the first two.
  std::vector<unsigned char> c = {0x07, 'a', 0, 'b', 0, 0, 0};
  char ebuf[64];
  EXPECT_EQ(RType.decode(&RType, c.data(), c.size(), &r, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "encoded data is truncated");
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
  c[0] = 0x03;  // the third field left at its default: its init fails
  EXPECT_EQ(RType.decode(&RType, c.data(), c.size(), &r, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
}

// Runs op with each allocation failing in turn until it succeeds: every failure is ENOMEM and
// leaves no block behind (undo() puts back what a success built).
void td_UnderEveryFailure(const std::function<int()> &op, const std::function<void()> &undo) {
  // An operation with four allocations fails for k = 1 to 4 and succeeds at k = 5, where the armed
  // failure is never reached.
  for (unsigned k = 1;; k++) {
    SCOPED_TRACE(k);
    long live = typed_mem_TestLiveBlocks();
    typed_mem_TestFailAt(k);
    // Cleared each round, so that ENOMEM left from the round before cannot pass for this one's.
    errno = 0;
    int r = op();
    // Disarmed before undo and the checks, which must not meet the failure themselves.
    typed_mem_TestFailAt(0);
    if (r != -1) {
      undo();
      EXPECT_EQ(typed_mem_TestLiveBlocks(), live);
      // Success in the first round would mean that the operation allocated nothing and no failure
      // was tested.
      EXPECT_GT(k, 1u);
      return;
    }
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(typed_mem_TestLiveBlocks(), live);
    // Ends the loop when the operation fails for a reason other than the armed allocation.
    ASSERT_LT(k, 1000u);
  }
}

// Every test starts with a list of three elements named "abc" and a union whose member b is in
// use. The teardown frees the instance and counts blocks, so each test must leave top in a state
// that can be freed.
class CompositeAlloc : public testing::Test {
 protected:
  TdTop top{};
  void SetUp() override {
    ASSERT_EQ(structs_StructInit(&TdTopType, &top), 0);
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(structs_ArrayInsert(&TdTopType, "list", i, &top), 0);
      std::string p = "list." + std::to_string(i) + ".name";
      // The insert gave the name a default text of its own. Parsing overwrites the pointer without
      // releasing it, so that text has to go first.
      ASSERT_EQ(structs_ReleaseItem(&TdTopType, p.c_str(), &top), 0);
      ASSERT_EQ(structs_ItemFromText(&TdTopType, p.c_str(), "abc", &top, nullptr, 0), 0);
    }
    ASSERT_EQ(structs_ItemFromText(&TdTopType, "u.b.x", "4", &top, nullptr, 0), 0);
  }
  void TearDown() override {
    structs_StructFree(&TdTopType, &top);
    EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
  }
};

TEST_F(CompositeAlloc, CopyEncodeDecodeRollBack) {
  TdTop copy;
  td_UnderEveryFailure([&] { return structs_StructCopy(&TdItemType, top.list.elems, &copy); },
                       [&] { structs_StructFree(&TdItemType, &copy); });
  StructsArray arr;
  td_UnderEveryFailure([&] { return structs_ArrayCopy(&TdItemListType, &top.list, &arr); },
                       [&] { structs_ArrayFree(&TdItemListType, &arr); });
  structs_data code = {0, nullptr};
  td_UnderEveryFailure(
      [&] { return structs_EncodeItem(&TdTopType, "list", &top, "td_code", &code); },
      [&] { typed_mem_Release("td_code", code.data); });
  // Encoded once more because the undo step above released the code, and the decodes below need
  // one.
  ASSERT_EQ(structs_EncodeItem(&TdTopType, "list", &top, "td_code", &code), 0);
  td_UnderEveryFailure([&] { return structs_ArrayDecode(&TdItemListType, code.data,
                                                        code.length, &arr, nullptr, 0); },
                       [&] { structs_ArrayFree(&TdItemListType, &arr); });
  // Decodes over the live list. Nothing needs undoing: on success the old list is replaced by an
  // equal one, so the block count stays the same. After a failure the old list must still be
  // whole, as the next round and the name check below use it.
  td_UnderEveryFailure(
      [&] { return structs_DecodeItem(&TdTopType, "list", &code, &top, nullptr, 0); }, [&] {});
  typed_mem_Release("td_code", code.data);
  EXPECT_EQ(td_ToText(&TdTopType, "list.2.name", &top), "abc");
  td_UnderEveryFailure([&] { return structs_ArrayInsert(&TdTopType, "list", 1, &top); },
                       [&] { structs_ArrayDelete(&TdTopType, "list", 1, &top); });
  EXPECT_EQ(top.list.length, 3u);
}

TEST_F(CompositeAlloc, SetLengthKeepsOnlyInitialisedElements) {
  StructsArray &a = top.list;
  // Allocation 1 resizes the buffer, 2 and 3 are the names of elements 3 and 4.
  typed_mem_TestFailAt(3);
  EXPECT_EQ(structs_ArraySetLength(&TdTopType, "list", 6, &top, 1), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The three old elements and element 3 count; element 4, whose name could not be allocated, does
  // not. The length thus never covers an element that was not initialised.
  EXPECT_EQ(a.length, 4u);
  EXPECT_EQ(td_ToText(&TdTopType, "list.3.name", &top), "");
  // The armed failure was used up by the call above, so this call goes on from length 4 to 6.
  ASSERT_EQ(structs_ArraySetLength(&TdTopType, "list", 6, &top, 1), 0);
  EXPECT_EQ(td_ToText(&TdTopType, "list.5.v", &top), "0");
  // Without init the new elements are zero-filled (a null name reads as the empty text).
  ASSERT_EQ(structs_ArraySetLength(&TdTopType, "list", 7, &top, 0), 0);
  EXPECT_EQ(static_cast<TdItem *>(a.elems)[6].name, nullptr);
  EXPECT_EQ(td_ToText(&TdTopType, "list.6.name", &top), "");
  // Shrinking drops elements without releasing them: release first.
  for (int i = 6; i >= 2; i--) ASSERT_EQ(structs_ReleaseItem(&TdTopType, ("list." + std::to_string(i)).c_str(), &top), 0);
  ASSERT_EQ(structs_ArraySetLength(&TdTopType, "list", 2, &top, 0), 0);
  EXPECT_EQ(structs_ArrayLength(&TdTopType, "list", &top), 2);
  EXPECT_EQ(structs_ArraySetLength(&TdTopType, "list", 2, &top, 0), 0);
  EXPECT_EQ(structs_ArrayLength(&TdTopType, "a", &top), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CompositeAlloc, InsertDeleteAndReset) {
  StructsArray &a = top.list;
  // With three elements, 0 to 3 are valid places to insert, 3 meaning append. For a delete the
  // index must be below the length, so 5 is refused further down when there are five elements.
  EXPECT_EQ(structs_ArrayInsert(&TdTopType, "list", 4, &top), -1);
  EXPECT_EQ(errno, EDOM);
  ASSERT_EQ(structs_ArrayInsert(&TdTopType, "list", 3, &top), 0);  // appends a default
  EXPECT_EQ(td_ToText(&TdTopType, "list.3.name", &top), "");
  // The value 9 marks this element, so its moves can be followed: to index 1 after the insert at
  // 0, and back to 0 after that element is deleted.
  ASSERT_EQ(structs_ItemFromText(&TdTopType, "list.0.v", "9", &top, nullptr, 0), 0);
  ASSERT_EQ(structs_ArrayInsert(&TdTopType, "list", 0, &top), 0);  // moves the others up
  EXPECT_EQ(td_ToText(&TdTopType, "list.1.v", &top), "9");
  EXPECT_EQ(td_ToText(&TdTopType, "list.0.name", &top), "");
  EXPECT_EQ(a.length, 5u);
  void *buf = a.elems;
  EXPECT_EQ(structs_ArrayDelete(&TdTopType, "list", 5, &top), -1);
  EXPECT_EQ(errno, EDOM);
  ASSERT_EQ(structs_ArrayDelete(&TdTopType, "list", 4, &top), 0);
  EXPECT_EQ(a.length, 4u);
  EXPECT_EQ(a.elems, buf);  // the buffer is not shrunk
  ASSERT_EQ(structs_ArrayDelete(&TdTopType, "list", 0, &top), 0);
  EXPECT_EQ(td_ToText(&TdTopType, "list.0.v", &top), "9");
  ASSERT_EQ(structs_ArrayReset(&TdTopType, "list", &top), 0);
  EXPECT_EQ(a.length, 0u);
  EXPECT_EQ(a.elems, nullptr);
  // Reset resolves its path with union switching: the union holds b afterwards.
  ASSERT_EQ(structs_ItemFromText(&TdTopType, "u.a", "1", &top, nullptr, 0), 0);
  // The call fails because x is not an array, but the path has been resolved by then, so the
  // failed call still leaves the union switched from a to b.
  EXPECT_EQ(structs_ArrayReset(&TdTopType, "u.b.x", &top), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(top.u.field_name, "b");
}

TEST_F(CompositeAlloc, PreparePathAppendsOnlyAtTheEnd) {
  structs_ArrayDelete(&TdTopType, "list", 2, &top);
  structs_ArrayDelete(&TdTopType, "list", 1, &top);
  ASSERT_EQ(top.list.length, 1u);
  // With one element, index 2 would leave a gap at 1. The call refuses and adds nothing, not even
  // the element that could be appended.
  EXPECT_EQ(structs_ArrayPreparePath(&TdTopType, "list.2.name", &top), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(top.list.length, 1u);
  ASSERT_EQ(structs_ArrayInsert(&TdTopType, "list", 1, &top), 0);
  // Now the length is 2, so index 2 is exactly the end and one default element is appended. The
  // repeated call finds it there and adds no other.
  ASSERT_EQ(structs_ArrayPreparePath(&TdTopType, "list.2.name", &top), 0);
  EXPECT_EQ(top.list.length, 3u);
  EXPECT_EQ(structs_ArrayPreparePath(&TdTopType, "list.2.name", &top), 0);
  EXPECT_EQ(top.list.length, 3u);
  EXPECT_EQ(structs_ArrayPreparePath(&TdTopType, "list.x", &top), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(structs_ArrayPreparePath(&TdTopType, "", &top), 0);
  // An array at the top of the instance.
  ASSERT_EQ(structs_ArrayPreparePath(&TdItemListType, "3", &top.list), 0);
  // The list itself is the instance here, so the path is the bare index; 3 equals the length and
  // appends.
  EXPECT_EQ(top.list.length, 4u);
}

// Stands in for an element comparison that must not be reached: calling it would end the test
// program.
int td_EqualAborts(const StructsType *, const void *, const void *) { abort(); }

TEST(Composite, ArraysOfDifferentLengthsDifferWithoutLookingAtElements) {
  static const StructsType Elem = {
      4, "uint", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes, td_EqualAborts,
      structs_IntAscify, structs_IntBinify, structs_EncodeNet, structs_DecodeNet,
      structs_UninitNothing, {STRUCTS_ARG_NUM(2), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}};
  static const StructsType List = STRUCTS_ARRAY_TYPE(&Elem, "td_e", "e");
  uint32_t v[2] = {1, 2};
  // Both arrays share one buffer, so only their lengths differ. The empty pair below must compare
  // equal, again without a call for an element.
  StructsArray a = {2, v}, b = {1, v};
  EXPECT_EQ(List.equal(&List, &a, &b), 0);
  StructsArray e1 = {0, nullptr}, e2 = {0, nullptr};
  EXPECT_EQ(List.equal(&List, &e1, &e2), 1);
}

TEST(CompositeDeathTest, FieldSizeMustMatchItsType) {
  // The table says 2 bytes for a type of 4. The mismatch is caught when the type is first used,
  // here by the init, and the pattern below is the condition that the dying child process prints.
  static const StructsField bad[] = {{"a", &UintType, 2, 0}, {}};
  static const StructsType Bad = STRUCTS_STRUCT_TYPE(4, bad);
  uint32_t v;
  EXPECT_DEATH(structs_StructInit(&Bad, &v), "field->size == field->type->size");
}

}  // namespace
