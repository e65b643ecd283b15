// Type records and item access of the structured data library.
//
// A type record (StructsType) is static, read-only data describing one value type by its size,
// its class and eight methods. Records are handed between separately built modules (a plug-in
// returns its own records, whose methods are its own code), so the layouts below are fixed.
// Items inside an instance are named by dotted paths: field names, array indexes in decimal,
// union member names, and the synthetic items "length" (arrays) and "field_name" (unions).
//
// Failures return -1 (or null) with a standard errno value: ENOENT (no such item), EDOM (index at
// or past the end), EINVAL (parse and truncation errors), ERANGE, ENOSYS (not supported by the
// type), or the allocator's ENOMEM. Parse messages go into a caller's buffer (ebuf, at most
// emlen bytes with the terminating zero, truncated like snprintf; nothing written for emlen 0).
// Release paths never change errno.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

struct StructsType;

// Binary code of an item: its bytes are allocated under the type name given to the encoder.
struct structs_data {
  uint32_t length;
  unsigned char *data;
};

// One type-specific parameter: a number or a pointer (type record, field list, allocation type
// name, alphabet), hence pointer-width.
union StructsArg {
  const void *ptr;
  uintptr_t num;
};

// Methods. "data" is the item's storage; the contracts every type honours:
//  init:   uninitialised storage becomes the default value; 0, or -1 leaving no owned memory.
//  copy:   "to" is uninitialised; on success it holds an independent copy of "from"; 0 or -1.
//  equal:  1 equal, 0 not; -1 (ENOSYS) when the type cannot compare.
//  ascify: a new text under mtype, or null.
//  binify: parses into storage taken to hold no owned memory; 0, or -1 with a message.
//  encode: fills code with a new buffer under mtype; 0 or -1.
//  decode: reads at most cmax bytes into uninitialised storage, returns the bytes used; -1 with
//          a message, the storage then holding nothing to release.
//  uninit: releases what the instance owns; cannot fail, keeps errno.
using structs_init_t = int(const StructsType *type, void *data);
using structs_copy_t = int(const StructsType *type, const void *from, void *to);
using structs_equal_t = int(const StructsType *type, const void *a, const void *b);
using structs_ascify_t = char *(const StructsType *type, const char *mtype, const void *data);
using structs_binify_t = int(const StructsType *type, const char *ascii, void *data, char *ebuf,
                             size_t emlen);
using structs_encode_t = int(const StructsType *type, const char *mtype, structs_data *code,
                             const void *data);
using structs_decode_t = int(const StructsType *type, const unsigned char *code, size_t cmax,
                             void *data, char *ebuf, size_t emlen);
using structs_uninit_t = void(const StructsType *type, void *data);

// Classes.
constexpr uint32_t STRUCTS_TYPE_PRIMITIVE = 0;
constexpr uint32_t STRUCTS_TYPE_POINTER = 1;     // args[0] pointed-to type
constexpr uint32_t STRUCTS_TYPE_ARRAY = 2;       // args[0] element type, [1] buffer mtype, [2] element name
constexpr uint32_t STRUCTS_TYPE_FIXEDARRAY = 3;  // args[0] element type, [2] element count
constexpr uint32_t STRUCTS_TYPE_STRUCTURE = 4;   // args[0] StructsField list
constexpr uint32_t STRUCTS_TYPE_UNION = 5;       // args[0] StructsUnionField list, [1] member mtype

struct StructsType {
  uint32_t size;     // bytes of one instance
  const char *name;  // "uint", "structure", ...
  uint32_t tclass;   // STRUCTS_TYPE_*
  structs_init_t *init;
  structs_copy_t *copy;
  structs_equal_t *equal;
  structs_ascify_t *ascify;
  structs_binify_t *binify;
  structs_encode_t *encode;
  structs_decode_t *decode;
  structs_uninit_t *uninit;
  StructsArg args[3];
};

// A structure's field; a list ends with a null name. size equals the field type's size.
struct StructsField {
  const char *name;
  const StructsType *type;
  uint16_t size;
  uint16_t offset;
};

// A union's member; a list ends with a null name.
struct StructsUnionField {
  const char *name;
  const StructsType *type;
  uintptr_t spare;
};

// One name of an enumeration ("id" type, word lists); a list ends with a null name.
struct StructsIdEntry {
  const char *name;
  uint32_t value;
  uint32_t imatch;  // non-zero: matched without regard to (ASCII) case when parsing
};

// Variable array value: length elements back to back; empty is {0, null}.
struct StructsArray {
  uint32_t length;
  void *elems;
};

// Union value: field_name points at the current member's name text in its StructsUnionField
// (never a copy); un is the member's storage, allocated under the union's args[1].
struct StructsUnion {
  const char *field_name;
  void *un;
};

static_assert(sizeof(void *) == 8, "layouts below are pinned for 64-bit Linux");
static_assert(sizeof(StructsType) == 112 && offsetof(StructsType, name) == 8 &&
              offsetof(StructsType, tclass) == 16 && offsetof(StructsType, init) == 24 &&
              offsetof(StructsType, copy) == 32 && offsetof(StructsType, equal) == 40 &&
              offsetof(StructsType, ascify) == 48 && offsetof(StructsType, binify) == 56 &&
              offsetof(StructsType, encode) == 64 && offsetof(StructsType, decode) == 72 &&
              offsetof(StructsType, uninit) == 80 && offsetof(StructsType, args) == 88);
static_assert(sizeof(StructsField) == 24 && offsetof(StructsField, type) == 8 &&
              offsetof(StructsField, size) == 16 && offsetof(StructsField, offset) == 18);
static_assert(sizeof(StructsUnionField) == 24 && offsetof(StructsUnionField, spare) == 16);
static_assert(sizeof(StructsIdEntry) == 16 && offsetof(StructsIdEntry, value) == 8 &&
              offsetof(StructsIdEntry, imatch) == 12);
static_assert(sizeof(StructsArray) == 16 && offsetof(StructsArray, elems) == 8);
static_assert(sizeof(StructsUnion) == 16 && offsetof(StructsUnion, un) == 8);
static_assert(sizeof(structs_data) == 16 && offsetof(structs_data, data) == 8);
// The read-only "length" item of a fixed array is the low 32 bits of args[2].
static_assert(std::endian::native == std::endian::little);

// Builders of the args of a record.
#define STRUCTS_ARG_NUM(n) {.num = static_cast<uintptr_t>(n)}
#define STRUCTS_ARG_PTR(p) {.ptr = (p)}
#define STRUCTS_ARGS_NONE {STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}

// ---- Item operations. Each resolves the path (null or "" names the whole instance) and applies
// one method of the item's type. Unions are switched only where stated.

// The item's type record, with *datap replaced by the item's storage; null with errno and *datap
// unchanged. With set_union non-zero a union whose current member differs from the path's is
// switched to that member (the old member released) once the rest of the path is found in it.
const StructsType *structs_LookupItem(const StructsType *type, const char *name, void **datap,
                                      int set_union);
// The item's init, its storage taken as uninitialised. The "length" items are read-only: every
// write to them (init, reset, copy in) is refused with ENOSYS.
int structs_InitItem(const StructsType *type, const char *name, void *data);
// Replaces the item by its default value; on failure the item is untouched.
int structs_ResetItem(const StructsType *type, const char *name, void *data);
// The item's uninit; 0 with errno unchanged, or -1 with the lookup's errno.
int structs_ReleaseItem(const StructsType *type, const char *name, void *data);
// Copies the item into "to", uninitialised storage of the item's type.
int structs_CopyItemOut(const StructsType *type, const char *name, const void *from, void *to);
// Replaces the item with a copy of "from" (a value of the item's type); on failure untouched.
int structs_CopyItemIn(const StructsType *type, const void *from, const char *name, void *to);
// The item's equal on the same item of two instances; -1 when a lookup fails.
int structs_ItemsEqual(const StructsType *type, const char *name, const void *a, const void *b);
// The item's text form, a new text under mtype.
char *structs_ItemToText(const StructsType *type, const char *name, const void *data,
                         const char *mtype);
// Parses text (null: the empty text) straight into the item, switching unions on the way. The
// old value is overwritten in place, not released: types whose storage is part of a wider word
// rely on that. A caller parsing into an item that owns memory (heap string, array) releases the
// old value first. On failure the effect is that of the type's parse; ebuf gets its message,
// or the text of errno. ebuf may be null.
int structs_ItemFromText(const StructsType *type, const char *name, const char *ascii, void *data,
                         char *ebuf, size_t emlen);
// structs_ItemFromText for an item already looked up (structs_LookupItem): leaf is its type
// record, item its storage. For callers that parse the same items of many records.
int structs_LeafFromText(const StructsType *leaf, const char *ascii, void *item, char *ebuf,
                         size_t emlen);
// The item's binary code under mtype; on failure code is {0, null}.
int structs_EncodeItem(const StructsType *type, const char *name, const void *data,
                       const char *mtype, structs_data *code);
// Decodes code into a temporary and replaces the item with it; the bytes used (bytes after them
// are no error), or -1 with the item untouched and a message in ebuf (null ebuf: no message).
int structs_DecodeItem(const StructsType *type, const char *name, const structs_data *code,
                       void *data, char *ebuf, size_t emlen);
// The leaf paths of the instance in walk order: *listp receives a new array of texts, array and
// texts allocated under mtype; returns their number. No leaves: 0 and *listp null. A top-level
// primitive yields one empty path. -1 with nothing allocated.
int structs_ListPaths(const StructsType *type, const void *data, char ***listp, const char *mtype);

// ---- Generic methods shared by many type records.
int structs_ZeroInit(const StructsType *type, void *data);
int structs_CopyBytes(const StructsType *type, const void *from, void *to);
int structs_EqualBytes(const StructsType *type, const void *a, const void *b);
int structs_CopyViaText(const StructsType *type, const void *from, void *to);
char *structs_TextUnsupported(const StructsType *type, const char *mtype, const void *data);
int structs_ParseUnsupported(const StructsType *type, const char *ascii, void *data, char *ebuf,
                             size_t emlen);
// Every int-returning slot: ENOSYS, -1.
int structs_Unsupported(const StructsType *type, void *data);
int structs_Unsupported(const StructsType *type, const void *from, void *to);
int structs_Unsupported(const StructsType *type, const void *a, const void *b);
int structs_Unsupported(const StructsType *type, const char *mtype, structs_data *code,
                        const void *data);
int structs_DecodeUnsupported(const StructsType *type, const unsigned char *code, size_t cmax,
                              void *data, char *ebuf, size_t emlen);
int structs_EncodeRaw(const StructsType *type, const char *mtype, structs_data *code,
                      const void *data);
int structs_DecodeRaw(const StructsType *type, const unsigned char *code, size_t cmax, void *data,
                      char *ebuf, size_t emlen);
// Most significant byte first (the host is little-endian).
int structs_EncodeNet(const StructsType *type, const char *mtype, structs_data *code,
                      const void *data);
int structs_DecodeNet(const StructsType *type, const unsigned char *code, size_t cmax, void *data,
                      char *ebuf, size_t emlen);
void structs_UninitNothing(const StructsType *type, void *data);

// Types of the synthetic items: an array's "length" (u32, read-only) and a union's
// "field_name" (the current member's name, read-only).
extern const StructsType LengthItemType;
extern const StructsType FieldNameItemType;
