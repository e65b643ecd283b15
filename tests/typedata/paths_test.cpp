// Item paths, the item operations and the leaf walk.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "td_fixture.h"
#include "td_util.h"

namespace {

// Every test starts from the same values: a is 1, ab is 2, arr holds 10 to 16, the union holds
// member a with 77, and list has the elements {n0, 100} and {n1, 101}. Expected texts below derive
// from these, so changing one here changes many cases. The field p stays null until a test points
// it at pointed.
class Paths : public testing::Test {
 protected:
  TdTop top{};
  TdItem pointed{};
  void SetUp() override {
    ASSERT_EQ(structs_StructInit(&TdTopType, &top), 0);
    top.a = 1;
    top.ab = 2;
    for (int i = 0; i < 7; i++) top.arr[i] = 10 + i;
    ASSERT_EQ(structs_ItemFromText(&TdTopType, "u.a", "77", &top, nullptr, 0), 0);
    // The two calls make list elements 0 and 1 exist. An index at or past the length fails with
    // EDOM, as list.2 does in the lookup table, so the parses below depend on them.
    ASSERT_EQ(structs_ArrayPreparePath(&TdTopType, "list.0.v", &top), 0);
    ASSERT_EQ(structs_ArrayPreparePath(&TdTopType, "list.1.v", &top), 0);
    for (int i = 0; i < 2; i++) {
      std::string p = "list." + std::to_string(i);
      // Releasing leaves a null name, and the parse that follows writes over that null.
      ASSERT_EQ(structs_ReleaseItem(&TdTopType, (p + ".name").c_str(), &top), 0);
      ASSERT_EQ(structs_ItemFromText(&TdTopType, (p + ".name").c_str(), ("n" + std::to_string(i)).c_str(),
                                     &top, nullptr, 0), 0);
      ASSERT_EQ(structs_ItemFromText(&TdTopType, (p + ".v").c_str(), std::to_string(100 + i).c_str(),
                                     &top, nullptr, 0), 0);
    }
    ASSERT_EQ(structs_StructInit(&TdItemType, &pointed), 0);
    pointed.v = 55;
  }
  void TearDown() override {
    // The field p may point at the fixture's own member, which is not a heap block and has its own
    // free call below. Cutting the link first keeps the two releases apart.
    top.p = nullptr;
    structs_StructFree(&TdTopType, &top);
    structs_StructFree(&TdItemType, &pointed);
    // Each test must therefore release its own copies, lists and texts before it returns.
    EXPECT_EQ(typed_mem_TestLiveBlocks(), 0);
  }
};

// One lookup and its outcome. A found case with a null text checks that the path resolves and
// skips the text comparison.
struct LookupCase {
  const char *path;
  int err;           // 0: found
  const char *text;  // its text form when found
};

TEST_F(Paths, LookupGrammar) {
  top.p = &pointed;
  const LookupCase cases[] = {
      {"a", 0, "1"},
      {"a.", 0, "1"},
      {"ab", 0, "2"},  // "a" is a prefix of "ab" but not followed by '.' or the end
      {"abc", ENOENT, nullptr},
      {"a.x", ENOENT, nullptr},  // a primitive has no items
      {"arr.3", 0, "13"},
      {"arr.3.", 0, "13"},
      {"arr.6", 0, "16"},
      {"arr.7", EDOM, nullptr},
      {"arr.99999999999999999999", EDOM, nullptr},  // saturates, never wraps
      {"arr.+1", ENOENT, nullptr},
      {"arr. 1", ENOENT, nullptr},
      {"arr.1x", ENOENT, nullptr},
      {"arr.0x1", ENOENT, nullptr},
      {"arr.", 0, nullptr},  // the array itself
      {"arr.length", 0, "7"},
      {"arr.length.x", ENOENT, nullptr},
      {"list.length", 0, "2"},
      {"list.1.name", 0, "n1"},
      {"list.01.v", 0, "101"},
      {"list.2", EDOM, nullptr},
      {"list.0.nosuch", ENOENT, nullptr},
      {"u.a", 0, "77"},
      {"u.field_name", 0, "a"},
      {"u.b", ENOENT, nullptr},  // not current, no switching
      {"u.b.x", ENOENT, nullptr},
      {"p.v", 0, "55"},  // pointers are followed
      {"p.x", ENOENT, nullptr},
      {"nosuch", ENOENT, nullptr},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.path);
    // The pointer goes in as the start of the structure and comes back as the address of the item,
    // so it is set afresh for each case.
    void *d = &top;
    errno = 0;
    const StructsType *t = structs_LookupItem(&TdTopType, c.path, &d, 0);
    if (c.err) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(errno, c.err);
      // A failed lookup leaves the caller's pointer where it was, even when part of the path had
      // already matched.
      EXPECT_EQ(d, &top);
    } else {
      ASSERT_NE(t, nullptr);
      if (c.text) {
        EXPECT_EQ(td_Take(t->ascify(t, "TEMPORARY", d)), c.text);
      }
    }
  }
  void *d = &top;
  // A null path and an empty path both name the whole structure, so the type comes back unchanged
  // and the pointer does not move.
  EXPECT_EQ(structs_LookupItem(&TdTopType, nullptr, &d, 0), &TdTopType);
  EXPECT_EQ(structs_LookupItem(&TdTopType, "", &d, 0), &TdTopType);
  EXPECT_EQ(d, &top);
  EXPECT_EQ(structs_LookupItem(&TdTopType, "arr.length", &d, 0), &LengthItemType);
  // The assignment inside the argument resets d and yields d itself, whose address is then passed.
  // The lookup before it had moved d to the array's length.
  EXPECT_EQ(structs_LookupItem(&TdTopType, "p", &(d = &top), 0), &TdItemPtrType);  // not followed
  top.p = nullptr;
  errno = 0;
  EXPECT_EQ(structs_LookupItem(&TdTopType, "p.v", &(d = &top), 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Paths, IndexWithLeadingZeroOnALongerArray) {
  static const StructsType Big = STRUCTS_FIXEDARRAY_TYPE(&UintType, 4, 10);
  // Each value equals its index, so the text 7 shows that element 7 was reached.
  uint32_t v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(td_ToText(&Big, "07", v), "7");
  EXPECT_EQ(td_ToText(&Big, "length", v), "10");
}

TEST_F(Paths, UnionSwitchesOnlyWhenTheWholePathExists) {
  char ebuf[80];
  // Taken while the union holds a, this is the base for both block counts below.
  long live = typed_mem_TestLiveBlocks();
  // The rest of the path is missing in b: the union still holds a, the fresh b is gone.
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "u.b.nosuch", "5", &top, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(ebuf, strerror(ENOENT));
  EXPECT_EQ(td_ToText(&TdTopType, "u.field_name", &top), "a");
  EXPECT_EQ(td_ToText(&TdTopType, "u.a", &top), "77");
  // An unchanged count shows that the storage built for b during the failed attempt was given
  // back.
  EXPECT_EQ(typed_mem_TestLiveBlocks(), live);

  // Here x exists in b, so the switch completes: b replaces a, its string starts empty and x takes
  // the parsed 5.
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "u.b.x", "5", &top, ebuf, sizeof ebuf), 0);
  EXPECT_STREQ(top.u.field_name, "b");
  EXPECT_EQ(td_ToText(&TdTopType, "u.b.x", &top), "5");
  EXPECT_EQ(td_ToText(&TdTopType, "u.b.s", &top), "");
  // b's storage and its string, less a's storage: the name is the descriptor's text, no copy.
  EXPECT_EQ(typed_mem_TestLiveBlocks(), live + 1);

  // The current member's name can be read and compared but not written.
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "u.field_name", "a", &top, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_STREQ(ebuf, "parsing from ASCII is not supported by this structs type");
  TdTop other{};
  ASSERT_EQ(structs_StructInit(&TdTopType, &other), 0);
  // The other structure has just been initialised and its union does not hold b, so the names
  // differ. Once x is written through u.b below they match, although the x values are 5 and 1,
  // because the name alone is compared.
  EXPECT_EQ(structs_ItemsEqual(&TdTopType, "u.field_name", &top, &other), 0);
  ASSERT_EQ(structs_ItemFromText(&TdTopType, "u.b.x", "1", &other, nullptr, 0), 0);
  EXPECT_EQ(structs_ItemsEqual(&TdTopType, "u.field_name", &top, &other), 1);
  structs_StructFree(&TdTopType, &other);
}

TEST_F(Paths, UnionSwitchRollsBackOnAllocationFailure) {
  // 1: the member's storage, 2: its string's init.
  for (unsigned n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    long live = typed_mem_TestLiveBlocks();
    typed_mem_TestFailAt(n);
    // With n at 1 nothing of b exists yet; with n at 2 its storage exists and has to be released
    // again. Both must end with a in place, its value 77 and the same number of blocks.
    EXPECT_EQ(structs_ItemFromText(&TdTopType, "u.b.x", "5", &top, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(top.u.field_name, "a");
    EXPECT_EQ(td_ToText(&TdTopType, "u.a", &top), "77");
    EXPECT_EQ(typed_mem_TestLiveBlocks(), live);
  }
  // Zero disarms the failure counter, so that no later allocation is hit.
  typed_mem_TestFailAt(0);
}

TEST_F(Paths, LengthItemsAreReadOnly) {
  uint32_t four = 4;
  for (const char *p : {"arr.length", "list.length"}) {
    SCOPED_TRACE(p);
    errno = 0;
    EXPECT_EQ(structs_InitItem(&TdTopType, p, &top), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(structs_ResetItem(&TdTopType, p, &top), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(structs_CopyItemIn(&TdTopType, &four, p, &top), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(structs_ItemFromText(&TdTopType, p, "3", &top, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
  }
  // A fixed array keeps its element count in the type record, so a write through arr.length would
  // alter the type for every user of it. The count of list lives in the value instead.
  EXPECT_EQ(TdArr7Type.args[2].num, 7u);
  EXPECT_EQ(top.list.length, 2u);
}

TEST_F(Paths, ReplaceOperations) {
  // Reset: the old text is released, the default takes its place.
  EXPECT_EQ(structs_ResetItem(&TdTopType, "list.1.name", &top), 0);
  // The conditional guards the element access, so a lost array shows up as a failed comparison and
  // not as a null dereference.
  EXPECT_STREQ(top.list.elems ? static_cast<TdItem *>(top.list.elems)[1].name : "?", "");
  // Copy out and in, and compare.
  TdItem copy;
  // The target needs no initialisation beforehand, but it then owns its own strings and has to be
  // freed with structs_StructFree, as is done below.
  ASSERT_EQ(structs_CopyItemOut(&TdTopType, "list.0", &top, &copy), 0);
  EXPECT_STREQ(copy.name, "n0");
  // Different addresses with equal text show that the name was duplicated and is not shared with
  // the list.
  EXPECT_NE(copy.name, static_cast<TdItem *>(top.list.elems)[0].name);
  EXPECT_EQ(structs_ItemsEqual(&TdTopType, "list.0", &top, &top), 1);
  ASSERT_EQ(structs_CopyItemIn(&TdTopType, &copy, "list.1", &top), 0);
  TdTop *t = &top;
  EXPECT_EQ(structs_ItemsEqual(&TdItemListType, "0", &t->list, &t->list), 1);
  // structs_ItemsEqual applies one path to two structures. Comparing two elements of the same list
  // takes two lookups, each with its own pointer, and the type's equal method.
  void *e0 = &top, *e1 = &top;
  const StructsType *it = structs_LookupItem(&TdTopType, "list.0", &e0, 0);
  structs_LookupItem(&TdTopType, "list.1", &e1, 0);
  EXPECT_EQ(it->equal(it, e0, e1), 1);
  structs_StructFree(&TdItemType, &copy);
  // A path that cannot be resolved gives -1, which callers must keep apart from 0 for unequal.
  EXPECT_EQ(structs_ItemsEqual(&TdTopType, "nosuch", &top, &top), -1);

  // Release keeps errno; a failed lookup reports its own.
  errno = EDOM;
  EXPECT_EQ(structs_ReleaseItem(&TdTopType, "list.1.name", &top), 0);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(static_cast<TdItem *>(top.list.elems)[1].name, nullptr);
  EXPECT_EQ(structs_ReleaseItem(&TdTopType, "list.9", &top), -1);
  EXPECT_EQ(errno, EDOM);
  // The null pointer left behind reads as the empty text and parses over.
  EXPECT_EQ(td_ToText(&TdTopType, "list.1.name", &top), "");
  // Null is accepted as the text here, and the item still reads as empty afterwards.
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "list.1.name", nullptr, &top, nullptr, 0), 0);
  EXPECT_EQ(td_ToText(&TdTopType, "list.1.name", &top), "");
}

TEST_F(Paths, ReplaceFailuresLeaveTheItem) {
  // The second field has a type whose operations fail, which lets a replacement break off while
  // the field already holds a value.
  struct R {
    uint32_t ok;
    uint32_t bad;
  } r = {5, 6};
  static const StructsField fields[] = {
      {"ok", &UintType, 4, 0}, {"bad", &TdFailType, 4, 4}, {nullptr, nullptr, 0, 0}};
  static const StructsType RType = STRUCTS_STRUCT_TYPE(8, fields);
  uint32_t nine = 9;
  EXPECT_EQ(structs_ResetItem(&RType, "bad", &r), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(structs_CopyItemIn(&RType, &nine, "bad", &r), -1);
  // The old 6 survives because a new value has to be complete before it takes the item's place.
  EXPECT_EQ(r.bad, 6u);
  // Allocation failure of the temporary.
  typed_mem_TestFailAt(1);
  EXPECT_EQ(structs_ResetItem(&TdTopType, "list.0.name", &top), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The reset gave up at its first allocation, before the old name was released.
  EXPECT_EQ(td_ToText(&TdTopType, "list.0.name", &top), "n0");
  // The first allocation is the temporary element, the second the copied name, so this failure
  // comes with the new element half built.
  typed_mem_TestFailAt(2);  // the copy's text
  TdItem item = {nullptr, 3};
  EXPECT_EQ(structs_CopyItemIn(&TdTopType, &item, "list.0", &top), -1);
  EXPECT_EQ(td_ToText(&TdTopType, "list.0.name", &top), "n0");
}

TEST_F(Paths, TextErrorsFallBackOnTheErrnoText) {
  char ebuf[64];
  // The parser has no message of its own for trailing characters, so the buffer receives the
  // system's text for EINVAL. The out of range case below brings its own message.
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "a", "12abc", &top, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(ebuf, strerror(EINVAL));
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "a", "-1", &top, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "integer value is out of range");
  // Truncated like snprintf.
  EXPECT_EQ(structs_ItemFromText(&TdTopType, "a", "-1", &top, ebuf, 8), -1);
  EXPECT_STREQ(ebuf, "integer");
  EXPECT_EQ(top.a, 1u);
  // The empty path selects the whole structure, which has no text form, so the result is null with
  // ENOSYS.
  EXPECT_EQ(structs_ItemToText(&TdTopType, "", &top, "TEMPORARY"), nullptr);
  EXPECT_EQ(errno, ENOSYS);
}

TEST_F(Paths, EncodeAndDecodeItems) {
  // Length and pointer start as junk to show that a failed encode clears both; the pointer value 1
  // is not meant to be read.
  structs_data code = {9, reinterpret_cast<unsigned char *>(1)};
  EXPECT_EQ(structs_EncodeItem(&TdTopType, "u", &top, "TEMPORARY", &code), -1);
  EXPECT_EQ(code.length, 0u);
  EXPECT_EQ(code.data, nullptr);
  ASSERT_EQ(structs_EncodeItem(&TdTopType, "arr.1", &top, "TEMPORARY", &code), 0);
  // Element 1 holds 11, written as four bytes with the most significant first: 00 00 00 0b.
  EXPECT_EQ(td_Hex(code), "00 00 00 0b");
  typed_mem_Release("TEMPORARY", code.data);

  char ebuf[64];
  unsigned char bytes[] = {0, 0, 1, 0, 0xee};
  // Two bytes are fewer than the four a uint needs, so decoding must fail and leave a at 1.
  structs_data in = {2, bytes};
  EXPECT_EQ(structs_DecodeItem(&TdTopType, "a", &in, &top, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(ebuf, "encoded data is truncated");
  EXPECT_EQ(top.a, 1u);
  EXPECT_EQ(structs_DecodeItem(&TdTopType, "zz", &in, &top, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, strerror(ENOENT));
  EXPECT_EQ(structs_DecodeItem(&TdTopType, "zz", &in, &top, nullptr, 10), -1);  // no buffer
  in.length = 5;  // bytes after the used ones are no error
  // The result is the number of bytes used, not the number offered: 00 00 01 00 gives 256 and the
  // fifth byte is ignored.
  EXPECT_EQ(structs_DecodeItem(&TdTopType, "a", &in, &top, ebuf, sizeof ebuf), 4);
  EXPECT_EQ(top.a, 256u);
  // Replacing a string item releases the old text.
  unsigned char str[] = {'h', 'i', 0};
  in = {3, str};
  // Three bytes are used: two letters and the zero that ends the string.
  EXPECT_EQ(structs_DecodeItem(&TdTopType, "list.0.name", &in, &top, ebuf, sizeof ebuf), 3);
  EXPECT_EQ(td_ToText(&TdTopType, "list.0.name", &top), "hi");
}

std::vector<std::string> td_List(const StructsType *t, const void *d, int *n) {
  // Starting from a junk pointer shows that structs_ListPaths overwrites it even when there is
  // nothing to return.
  char **list = reinterpret_cast<char **>(1);
  *n = structs_ListPaths(t, d, &list, "td_paths");
  std::vector<std::string> v;
  for (int i = 0; i < *n; i++) v.emplace_back(list[i]);
  if (*n <= 0) {
    EXPECT_EQ(list, nullptr);
  }
  // With no paths the list is null, so there is nothing to hand to the release.
  if (*n > 0) td_FreePaths(list, *n, "td_paths");
  return v;
}

TEST_F(Paths, LeafPathsInWalkOrder) {
  top.p = &pointed;
  int n;
  std::vector<std::string> want = {"a", "ab", "arr.0", "arr.1", "arr.2", "arr.3", "arr.4",
                                   "arr.5", "arr.6", "u.a", "list.0.name", "list.0.v",
                                   "list.1.name", "list.1.v", "p.name", "p.v"};
  EXPECT_EQ(td_List(&TdTopType, &top, &n), want);
  // The sum is 2 for a and ab, 7 for arr, 1 for the union's current member, 4 for the two list
  // elements and 2 behind p. The length items and field_name are not leaves.
  EXPECT_EQ(n, 16);

  // The example: {a: uint, b: array of 2 structures {x, y}}.
  struct XY { uint32_t x, y; };
  static const StructsField xyf[] = {{"x", &UintType, 4, 0}, {"y", &UintType, 4, 4}, {}};
  static const StructsType XYType = STRUCTS_STRUCT_TYPE(8, xyf);
  static const StructsType XYArr = STRUCTS_FIXEDARRAY_TYPE(&XYType, 8, 2);
  static const StructsField exf[] = {{"a", &UintType, 4, 0}, {"b", &XYArr, 16, 4}, {}};
  // The size is 4 bytes for a plus 2 elements of 8 bytes each, and b therefore starts at offset 4.
  static const StructsType ExType = STRUCTS_STRUCT_TYPE(20, exf);
  unsigned char ex[20] = {};
  EXPECT_EQ(td_List(&ExType, ex, &n),
            (std::vector<std::string>{"a", "b.0.x", "b.0.y", "b.1.x", "b.1.y"}));

  uint32_t prim = 0;
  // A primitive is its own single leaf, and its path is the empty text.
  EXPECT_EQ(td_List(&UintType, &prim, &n), std::vector<std::string>{""});
  EXPECT_EQ(n, 1);
  StructsArray empty = {0, nullptr};
  EXPECT_EQ(td_List(&TdItemListType, &empty, &n).size(), 0u);
  EXPECT_EQ(n, 0);
}

TEST_F(Paths, LeafListGrowsPast64AndRollsBack) {
  static const StructsType Big = STRUCTS_FIXEDARRAY_TYPE(&UintType, 4, 65);
  uint32_t v[65] = {};
  int n;
  std::vector<std::string> got = td_List(&Big, v, &n);
  ASSERT_EQ(n, 65);
  EXPECT_EQ(got[0], "0");
  EXPECT_EQ(got[64], "64");
  // Every allocation of the walk in turn fails: -1, no list, nothing left behind.
  for (unsigned k = 1;; k++) {
    long live = typed_mem_TestLiveBlocks();
    typed_mem_TestFailAt(k);
    char **list = reinterpret_cast<char **>(1);
    int r = structs_ListPaths(&Big, v, &list, "td_paths");
    // On the successful round the counter is still armed, so it is cleared before anything else
    // allocates.
    typed_mem_TestFailAt(0);
    if (r == 65) {
      td_FreePaths(list, r, "td_paths");
      // 65 leaves at two texts each are 130 allocations, so the first round that passes must come
      // after k = 130.
      EXPECT_GT(k, 130u);  // two texts per leaf and two list sizes
      break;
    }
    ASSERT_EQ(r, -1) << k;
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(typed_mem_TestLiveBlocks(), live) << k;
  }
}

// ---- Broken invariants stop the process with the expression.

int td_DecodeTooMuch(const StructsType *, const unsigned char *, size_t cmax, void *, char *,
                     size_t) {
  // Claims one byte more than was offered, so 4 bytes yield 5, which breaks the rule that a
  // decoder uses at most its input.
  return static_cast<int>(cmax) + 1;
}

TEST(PathsDeathTest, InvariantsStopTheProcess) {
  static const StructsType Greedy = {
      4, "uint", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes, structs_EqualBytes,
      structs_IntAscify, structs_IntBinify, structs_EncodeNet, td_DecodeTooMuch,
      structs_UninitNothing, {STRUCTS_ARG_NUM(2), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}};
  uint32_t v = 0;
  unsigned char b[4] = {};
  structs_data code = {4, b};
  EXPECT_DEATH(structs_DecodeItem(&Greedy, "", &code, &v, nullptr, 0), "clen");

  // The kind 9 stands where other records carry a value such as STRUCTS_TYPE_PRIMITIVE. Both the
  // lookup and the leaf walk stop on a kind they do not handle.
  static const StructsType Odd = {
      4, "odd", 9, structs_ZeroInit, structs_CopyBytes, structs_EqualBytes, structs_IntAscify,
      structs_IntBinify, structs_EncodeNet, structs_DecodeNet, structs_UninitNothing,
      STRUCTS_ARGS_NONE};
  EXPECT_DEATH(structs_LookupItem(&Odd, "x", reinterpret_cast<void **>(&(code.data)), 0),
               "assertion \"0\" failed");
  char **list;
  EXPECT_DEATH(structs_ListPaths(&Odd, &v, &list, "td_paths"), "assertion \"0\" failed");

  // The union names a current member that its type does not list, so neither the lookup nor the
  // walk can find a type for the stored data.
  StructsUnion u = {"nosuch", nullptr};
  void *d = &u;
  EXPECT_DEATH(structs_LookupItem(&TdUnionType, "a", &d, 0), "assertion \"0\" failed");
  EXPECT_DEATH(structs_ListPaths(&TdUnionType, &u, &list, "td_paths"), "assertion \"0\" failed");
}

}  // namespace

// Records laid out for files and shared memory pack their fields without gaps: a variable array
// at offset 1 and a union at an odd offset are walked, grown, switched and freed like aligned
// ones (the sanitizer build stops at the first misaligned load or store).
TEST(PathsUnaligned, ArrayAndUnionAtOddOffsets) {
  static const StructsField fields[] = {
      {"tag", &Uint8Type, 1, 0},
      {"list", &TdItemListType, 16, 1},
      {"u", &TdUnionType, 16, 19},
      {nullptr, nullptr, 0, 0},
  };
  static const StructsType OddType = STRUCTS_STRUCT_TYPE(35, fields);
  alignas(16) unsigned char rec[35];  // offsets 1 and 19 stay misaligned for any word
  const long live = typed_mem_TestLiveBlocks();
  ASSERT_EQ(structs_StructInit(&OddType, rec), 0);
  char ebuf[80];
  ASSERT_EQ(structs_ArrayPreparePath(&OddType, "list.0.v", rec), 0);
  ASSERT_EQ(structs_ArrayInsert(&OddType, "list", 1, rec), 0);
  ASSERT_EQ(structs_ItemFromText(&OddType, "list.0.v", "7", rec, ebuf, sizeof ebuf), 0) << ebuf;
  ASSERT_EQ(structs_ReleaseItem(&OddType, "list.1.name", rec), 0);  // parsing overwrites
  ASSERT_EQ(structs_ItemFromText(&OddType, "list.1.name", "second", rec, ebuf, sizeof ebuf), 0) << ebuf;
  EXPECT_EQ(structs_ArrayLength(&OddType, "list", rec), 2);
  EXPECT_EQ(td_ToText(&OddType, "list.length", rec), "2");
  EXPECT_EQ(td_ToText(&OddType, "list.0.v", rec), "7");
  EXPECT_EQ(td_ToText(&OddType, "u.field_name", rec), "a");
  ASSERT_EQ(structs_ItemFromText(&OddType, "u.b.x", "5", rec, ebuf, sizeof ebuf), 0) << ebuf;
  EXPECT_EQ(td_ToText(&OddType, "u.field_name", rec), "b");
  EXPECT_EQ(td_ToText(&OddType, "u.b.x", rec), "5");
  int n = 0;
  EXPECT_EQ(td_List(&OddType, rec, &n),
            (std::vector<std::string>{"tag", "list.0.name", "list.0.v", "list.1.name", "list.1.v",
                                      "u.b.x", "u.b.s"}));
  ASSERT_EQ(structs_ArrayDelete(&OddType, "list", 0, rec), 0);
  EXPECT_EQ(td_ToText(&OddType, "list.0.name", rec), "second");
  ASSERT_EQ(structs_ArraySetLength(&OddType, "list", 3, rec, 1), 0);
  EXPECT_EQ(structs_ArrayLength(&OddType, "list", rec), 3);
  ASSERT_EQ(structs_ArrayReset(&OddType, "list", rec), 0);
  EXPECT_EQ(structs_ArrayLength(&OddType, "list", rec), 0);
  structs_StructFree(&OddType, rec);
  EXPECT_EQ(typed_mem_TestLiveBlocks(), live);
}
