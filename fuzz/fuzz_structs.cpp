// The structured data library on one composite type with every scalar kind, strings, the
// "data" types, fixed and variable arrays, nested structures:
//   mode 0: "path\0text" pairs set items from text; what was set prints a text that parses and
//           prints the same;
//   mode 1: the bytes decode as the whole type; the re-encoding decodes and re-encodes to
//           itself (a canonical code gives back the same code), and the leaf
//           paths of the result all read as text and parse back to equal items;
//   mode 2: the text through every scalar type and both "data" types: a parsed value prints
//           a text that parses and prints the same.
#include "fuzz/support/env.h"

#include "typedata/td_fixture.h"
#include "typedata/structs/type/data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Arrays of both kinds (the union and pointer classes have no codes of their own).
struct FzNest {
  uint32_t arr[7];
  StructsArray list;
};
const StructsField kNestFields[] = {
    {"arr", &TdArr7Type, 28, offsetof(FzNest, arr)},
    {"list", &TdItemListType, 16, offsetof(FzNest, list)},
    {nullptr, nullptr, 0, 0},
};
const StructsType kNest = STRUCTS_STRUCT_TYPE(sizeof(FzNest), kNestFields);

struct FzAll {
  uint8_t b8;
  uint32_t bi;
  uint8_t b01;
  uint32_t onoff;
  uint8_t u8;
  int8_t i8;
  uint8_t h8;
  uint16_t u16;
  int16_t i16;
  uint16_t h16;
  uint32_t u32;
  int32_t i32;
  uint32_t h32;
  uint64_t u64;
  int64_t i64;
  uint64_t h64;
  float f;
  double d;
  char* s;
  char* sn;
  char fixed[24];
  structs_data data;
  structs_data hex;
  TdItem item;
  FzNest top;
};

const StructsField kFields[] = {
    {"b8", &BooleanCharType, 1, offsetof(FzAll, b8)},
    {"bi", &BooleanIntType, 4, offsetof(FzAll, bi)},
    {"b01", &Boolean01CharType, 1, offsetof(FzAll, b01)},
    {"onoff", &BooleanOnOffIntType, 4, offsetof(FzAll, onoff)},
    {"u8", &Uint8Type, 1, offsetof(FzAll, u8)},
    {"i8", &Int8Type, 1, offsetof(FzAll, i8)},
    {"h8", &Hint8Type, 1, offsetof(FzAll, h8)},
    {"u16", &Uint16Type, 2, offsetof(FzAll, u16)},
    {"i16", &Int16Type, 2, offsetof(FzAll, i16)},
    {"h16", &Hint16Type, 2, offsetof(FzAll, h16)},
    {"u32", &Uint32Type, 4, offsetof(FzAll, u32)},
    {"i32", &Int32Type, 4, offsetof(FzAll, i32)},
    {"h32", &Hint32Type, 4, offsetof(FzAll, h32)},
    {"u64", &Uint64Type, 8, offsetof(FzAll, u64)},
    {"i64", &Int64Type, 8, offsetof(FzAll, i64)},
    {"h64", &Hint64Type, 8, offsetof(FzAll, h64)},
    {"f", &FloatType, 4, offsetof(FzAll, f)},
    {"d", &DoubleType, 8, offsetof(FzAll, d)},
    {"s", &StringType, 8, offsetof(FzAll, s)},
    {"sn", &StringOrNullType, 8, offsetof(FzAll, sn)},
    {"fixed", &FixedString24Type, 24, offsetof(FzAll, fixed)},
    {"data", &DataType, sizeof(structs_data), offsetof(FzAll, data)},
    {"hex", &DataHexType, sizeof(structs_data), offsetof(FzAll, hex)},
    {"item", &TdItemType, sizeof(TdItem), offsetof(FzAll, item)},
    {"top", &kNest, sizeof(FzNest), offsetof(FzAll, top)},
    {nullptr, nullptr, 0, 0},
};
const StructsType kAll = STRUCTS_STRUCT_TYPE(sizeof(FzAll), kFields);

const StructsType* const kScalars[] = {
    &BooleanCharType, &BooleanIntType, &Boolean01CharType, &Boolean01IntType,
    &BooleanOnOffCharType, &BooleanOnOffIntType, &UcharType, &CharType, &HcharType, &UshortType,
    &ShortType, &HshortType, &UintType, &IntType, &HintType, &UlongType, &LongType, &HlongType,
    &Uint8Type, &Int8Type, &Hint8Type, &Uint16Type, &Int16Type, &Hint16Type, &Uint32Type,
    &Int32Type, &Hint32Type, &Uint64Type, &Int64Type, &Hint64Type, &FloatType, &DoubleType,
    &StringType, &StringOrNullType, &FixedString24Type, &DataType, &DataHexType};

// Parses text into an item the way a caller must: the old value released first, and a failed
// parse followed by the item's init, so that the instance stays whole.
bool set_text(const StructsType* type, const char* path, const char* text, void* data) {
  void* item = data;
  // Reaching the item switches the unions on the way to it.
  if (!structs_LookupItem(type, path, &item, 1)) return false;
  if (structs_ReleaseItem(type, path, data) != 0) return false;
  char ebuf[128];
  if (structs_ItemFromText(type, path, text, data, ebuf, sizeof ebuf) == 0) return true;
  structs_InitItem(type, path, data);
  return false;
}

// Text of an item, then parsed into a fresh instance's item: it prints the same text.
void text_round_trip(const StructsType* type, const char* path, const void* data) {
  char* text = structs_ItemToText(type, path, data, "fz_text");
  if (!text) return;  // a path to a part without a text form
  alignas(16) unsigned char other[sizeof(FzAll) > 256 ? sizeof(FzAll) : 256];
  FUZZ_CHECK(type->size <= sizeof other);
  FUZZ_CHECK(type->init(type, other) == 0);
  // A path into an array element or union member the fresh instance lacks does not parse.
  // Compared as text: a decoded Boolean byte of 0x41 prints "True" and parses as 1.
  if (set_text(type, path, text, other)) {
    char* again = structs_ItemToText(type, path, other, "fz_text");
    FUZZ_CHECK(again != nullptr);
    // A parse may make a value canonical (a float's -0 is stored as 0): then the canonical
    // text stays what it is.
    if (strcmp(again, text) != 0) {
      char* third = nullptr;
      if (set_text(type, path, again, other)) third = structs_ItemToText(type, path, other, "fz_text");
      if (!third || strcmp(third, again) != 0) {
        fprintf(stderr, "item %s printed as \"%s\" parses to \"%s\", then to \"%s\"\n", path,
                text, again, third ? third : "(none)");
        fuzz_Fail("an item's text parses back to the same text");
      }
      typed_mem_Release("fz_text", third);
    }
    typed_mem_Release("fz_text", again);
  }
  type->uninit(type, other);
  typed_mem_Release("fz_text", text);
}

void all_paths(const FzAll* all) {
  char** list = nullptr;
  int n = structs_ListPaths(&kAll, all, &list, "fz_paths");
  FUZZ_CHECK(n >= 0);
  for (int i = 0; i < n; ++i) {
    text_round_trip(&kAll, list[i], all);
    typed_mem_Release("fz_paths", list[i]);
  }
  typed_mem_Release("fz_paths", list);
}

}  // namespace

// FUZZ_WRITE_CORPUS=folder: writes the binary corpus file, the code of an instance with every part set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  FzAll all;
  FUZZ_CHECK(kAll.init(&kAll, &all) == 0);
  const char* const sets[][2] = {
      {"u8", "200"},  {"i64", "-9223372036854775808"}, {"f", "1.5e-3"}, {"d", "-2.25"},
      {"s", "hello"}, {"sn", "x"}, {"data", "SGVsbG8="}, {"hex", "a0b1"}, {"fixed", "twenty"},
      {"b8", "True"}, {"h32", "0xdeadbeef"}, {"item.name", "it"}, {"item.v", "7"},
      {"top.arr.3", "77"}};
  for (const auto& kv : sets) FUZZ_CHECK(set_text(&kAll, kv[0], kv[1], &all));
  FUZZ_CHECK(structs_ArrayInsert(&kAll, "top.list", 0, &all) == 0);
  FUZZ_CHECK(set_text(&kAll, "top.list.0.name", "first", &all));
  structs_data code{0, nullptr};
  FUZZ_CHECK(structs_EncodeItem(&kAll, "", &all, "fz_code", &code) == 0);
  fuzz_WriteCorpusFile(dir, "binary", std::string("\x01") +
                                    std::string(reinterpret_cast<char*>(code.data), code.length));
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  int mode = in.u8() % 3;
  FzAll all;
  FUZZ_CHECK(kAll.init(&kAll, &all) == 0);
  char ebuf[128];
  if (mode == 0) {
    for (int k = 0; k < 16 && in.n; ++k) {
      std::string path = in.piece('\0');
      std::string text = in.piece('\0');
      if (set_text(&kAll, path.c_str(), text.c_str(), &all))
        text_round_trip(&kAll, path.c_str(), &all);
      void* item = &all;
      structs_LookupItem(&kAll, path.c_str(), &item, 0);
      structs_ArrayInsert(&kAll, path.c_str(), 0, &all);
      structs_ArrayDelete(&kAll, path.c_str(), 0, &all);
      structs_ResetItem(&kAll, path.c_str(), &all);
    }
    all_paths(&all);
  } else if (mode == 1) {
    std::string bytes = in.rest();
    structs_data code{static_cast<uint32_t>(bytes.size()),
                      reinterpret_cast<unsigned char*>(bytes.data())};
    int used = structs_DecodeItem(&kAll, "", &code, &all, ebuf, sizeof ebuf);
    if (used >= 0) {
      FUZZ_CHECK(static_cast<size_t>(used) <= bytes.size());
      structs_data again{0, nullptr};
      FUZZ_CHECK(structs_EncodeItem(&kAll, "", &all, "fz_code", &again) == 0);
      // A code may mark a field present that holds its default, or carry a Boolean byte other
      // than 0 and 1; its re-encoding is the canonical code, which decodes and re-encodes to
      // itself.
      FzAll second;
      FUZZ_CHECK(kAll.init(&kAll, &second) == 0);
      FUZZ_CHECK(structs_DecodeItem(&kAll, "", &again, &second, ebuf, sizeof ebuf) ==
                 static_cast<int>(again.length));
      structs_data third{0, nullptr};
      FUZZ_CHECK(structs_EncodeItem(&kAll, "", &second, "fz_code", &third) == 0);
      FUZZ_CHECK(third.length == again.length &&
                 memcmp(third.data, again.data, again.length) == 0);
      typed_mem_Release("fz_code", third.data);
      kAll.uninit(&kAll, &second);
      typed_mem_Release("fz_code", again.data);
      all_paths(&all);
    }
  } else {
    std::string text = in.rest();
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    for (const StructsType* t : kScalars) {
      alignas(16) unsigned char a[64], b[64];
      // Parsing takes storage that owns nothing.
      memset(a, 0, sizeof a);
      memset(b, 0, sizeof b);
      if (t->binify(t, text.c_str(), a, ebuf, sizeof ebuf) == 0) {
        char* printed = t->ascify(t, "fz_scalar", a);
        FUZZ_CHECK(printed != nullptr);
        uint64_t u64;
        memcpy(&u64, a, 8);
        // An 8-byte uint or hint parses only up to 2^63 - 1, and prints what lies above.
        bool above = t->size == 8 && t->ascify == structs_IntAscify && (u64 >> 63) != 0 &&
                     strcmp(t->name, "int") != 0;
        if (t->binify(t, printed, b, ebuf, sizeof ebuf) != 0 && !above) {
          fprintf(stderr, "%s: \"%s\" printed as \"%s\" does not parse: %s\n", t->name,
                  text.c_str(), printed, ebuf);
          fuzz_Fail("a printed value parses back");
        }
        // A double prints 16 significant digits, which may name a neighbour: the text printed
        // again is the same.
        if (!above) {
          char* again = t->ascify(t, "fz_scalar", b);
          FUZZ_CHECK(again != nullptr);
          if (strcmp(again, printed) != 0) {
            fprintf(stderr, "%s: \"%s\" printed as \"%s\" parses to \"%s\"\n", t->name,
                    text.c_str(), printed, again);
            fuzz_Fail("a printed value parses back to the same text");
          }
          typed_mem_Release("fz_scalar", again);
        }
        typed_mem_Release("fz_scalar", printed);
      }
      t->uninit(t, a);
      t->uninit(t, b);
    }
  }
  kAll.uninit(&kAll, &all);
  return 0;
}
