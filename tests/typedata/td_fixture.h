// Fixture type records of the structured data library tests.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "typedata/structs/structs.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

// Item {name: string, v: uint}
struct TdItem {
  char *name;
  uint32_t v;
};
inline const StructsField TdItemFields[] = {
    {"name", &StringType, 8, offsetof(TdItem, name)},
    {"v", &UintType, 4, offsetof(TdItem, v)},
    {nullptr, nullptr, 0, 0},
};
inline const StructsType TdItemType = STRUCTS_STRUCT_TYPE(sizeof(TdItem), TdItemFields);
inline const StructsType TdItemListType = STRUCTS_ARRAY_TYPE(&TdItemType, "td_items", "item");
inline const StructsType TdArr7Type = STRUCTS_FIXEDARRAY_TYPE(&UintType, 4, 7);

// Union members: "a" a uint, "b" a structure {x: uint, s: string}.
struct TdB {
  uint32_t x;
  char *s;
};
inline const StructsField TdBFields[] = {
    {"x", &UintType, 4, offsetof(TdB, x)},
    {"s", &StringType, 8, offsetof(TdB, s)},
    {nullptr, nullptr, 0, 0},
};
inline const StructsType TdBType = STRUCTS_STRUCT_TYPE(sizeof(TdB), TdBFields);
inline const StructsUnionField TdUnionFields[] = {
    {"a", &UintType, 0},
    {"b", &TdBType, 0},
    {nullptr, nullptr, 0},
};

// The library has no union methods: the tests bring their own (first member by default). A
// union may lie at any offset of a record: its words are copied, never read through a pointer.
inline int td_UnionInit(const StructsType *type, void *data) {
  const auto *f = static_cast<const StructsUnionField *>(type->args[0].ptr);
  const char *mtype = static_cast<const char *>(type->args[1].ptr);
  void *m = typed_mem_Resize(mtype, nullptr, f->type->size);
  if (!m) return -1;
  if (f->type->init(f->type, m) == -1) {
    typed_mem_Release(mtype, m);
    return -1;
  }
  StructsUnion u = {f->name, m};
  memcpy(data, &u, sizeof u);
  return 0;
}
inline void td_UnionFree(const StructsType *type, void *data) {
  StructsUnion u;
  memcpy(&u, data, sizeof u);
  const char *mtype = static_cast<const char *>(type->args[1].ptr);
  for (const auto *f = static_cast<const StructsUnionField *>(type->args[0].ptr); f->name; f++) {
    if (u.field_name && strcmp(u.field_name, f->name) == 0) f->type->uninit(f->type, u.un);
  }
  typed_mem_Release(mtype, u.un);
  memset(data, 0, sizeof u);
}
inline const StructsType TdUnionType = {
    sizeof(StructsUnion), "union", STRUCTS_TYPE_UNION, td_UnionInit, structs_Unsupported,
    structs_Unsupported, structs_TextUnsupported, structs_ParseUnsupported, structs_Unsupported,
    structs_DecodeUnsupported, td_UnionFree,
    {STRUCTS_ARG_PTR(TdUnionFields), STRUCTS_ARG_PTR("td_member"), STRUCTS_ARG_NUM(0)}};

// Pointer to an item (the pointer class is followed by lookup and walk only).
inline const StructsType TdItemPtrType = {
    sizeof(void *), "pointer", STRUCTS_TYPE_POINTER, structs_ZeroInit, structs_CopyBytes,
    structs_EqualBytes, structs_TextUnsupported, structs_ParseUnsupported, structs_Unsupported,
    structs_DecodeUnsupported, structs_UninitNothing,
    {STRUCTS_ARG_PTR(&TdItemType), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}};

// Top {a, ab, arr[7], u, list, p}
struct TdTop {
  uint32_t a;
  uint32_t ab;
  uint32_t arr[7];
  StructsUnion u;
  StructsArray list;
  TdItem *p;
};
inline const StructsField TdTopFields[] = {
    {"a", &UintType, 4, offsetof(TdTop, a)},
    {"ab", &UintType, 4, offsetof(TdTop, ab)},
    {"arr", &TdArr7Type, 28, offsetof(TdTop, arr)},
    {"u", &TdUnionType, 16, offsetof(TdTop, u)},
    {"list", &TdItemListType, 16, offsetof(TdTop, list)},
    {"p", &TdItemPtrType, 8, offsetof(TdTop, p)},
    {nullptr, nullptr, 0, 0},
};
inline const StructsType TdTopType = STRUCTS_STRUCT_TYPE(sizeof(TdTop), TdTopFields);

// A type whose init and copy always fail: shows the rollback of everything built before it.
inline const StructsType TdFailType = {
    4, "uint", STRUCTS_TYPE_PRIMITIVE, structs_Unsupported, structs_Unsupported,
    structs_EqualBytes, structs_IntAscify, structs_IntBinify, structs_EncodeNet, structs_DecodeNet,
    structs_UninitNothing, {STRUCTS_ARG_NUM(2), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}};
