// Composite value types: structures, variable arrays and fixed arrays. They have no text form;
// records are converted to text item by item along their leaf paths. Their binary code is a
// presence bitmap (least significant bit first) followed by the codes of the items that differ
// from their default; a variable array's code starts with its count, most significant byte
// first. Decoding bounds a count by the bitmap that must follow it, yet a bitmap of zeros makes
// N bytes of input create 8N default elements: mind that with codes from outside.
#pragma once

#include "typedata/structs/structs.h"

// Structure (class 4, args[0] the StructsField list). Copy, compare and code cover the described
// fields only; bytes of the record outside them are zero after init and copy.
int structs_StructInit(const StructsType *type, void *data);
int structs_StructCopy(const StructsType *type, const void *from, void *to);
int structs_StructEqual(const StructsType *type, const void *a, const void *b);
int structs_StructEncode(const StructsType *type, const char *mtype, structs_data *code,
                         const void *data);
int structs_StructDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                         void *data, char *ebuf, size_t emlen);
void structs_StructFree(const StructsType *type, void *data);

// Variable array (class 2, a StructsArray; args[0] element type, args[1] allocation type name of
// the element buffer, args[2] element name). Init is structs_ZeroInit.
int structs_ArrayCopy(const StructsType *type, const void *from, void *to);
int structs_ArrayEqual(const StructsType *type, const void *a, const void *b);
int structs_ArrayEncode(const StructsType *type, const char *mtype, structs_data *code,
                        const void *data);
int structs_ArrayDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                        void *data, char *ebuf, size_t emlen);
void structs_ArrayFree(const StructsType *type, void *data);

// Fixed array (class 3; args[0] element type, args[2] element count, elements in place).
int structs_FixedArrayInit(const StructsType *type, void *data);
int structs_FixedArrayCopy(const StructsType *type, const void *from, void *to);
int structs_FixedArrayEqual(const StructsType *type, const void *a, const void *b);
int structs_FixedArrayEncode(const StructsType *type, const char *mtype, structs_data *code,
                             const void *data);
int structs_FixedArrayDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                             void *data, char *ebuf, size_t emlen);
void structs_FixedArrayFree(const StructsType *type, void *data);

// ---- Variable arrays named by a path; the item must be a variable array (else EINVAL).
// The length.
int structs_ArrayLength(const StructsType *type, const char *name, const void *data);
// A new default element at index (0 .. length; length appends; beyond: EDOM). The buffer keeps
// room for one element more than the length.
int structs_ArrayInsert(const StructsType *type, const char *name, uint32_t index, void *data);
// Releases the element at index and closes the gap; the buffer is not shrunk.
int structs_ArrayDelete(const StructsType *type, const char *name, uint32_t index, void *data);
// Releases every element and the buffer: {0, null}. Switches unions on the path.
int structs_ArrayReset(const StructsType *type, const char *name, void *data);
// Sets the length in place. A raw primitive: elements dropped by shrinking (or length 0) are
// NOT released, so release them first. Grown elements are zero-filled and, with do_init, each
// initialised; when an init fails the array keeps the elements initialised so far (-1).
int structs_ArraySetLength(const StructsType *type, const char *name, uint32_t length, void *data,
                           int do_init);
// Makes every array index of the path exist: an index equal to an array's length appends a
// default element, a larger one fails with ENOENT. Switches unions. Elements appended at
// earlier levels of the path stay when a later level fails (they are valid defaults).
int structs_ArrayPreparePath(const StructsType *type, const char *name, void *data);

// ---- Record builders.
#define STRUCTS_STRUCT_TYPE(size, fields)                                                     \
  {(size), "structure", STRUCTS_TYPE_STRUCTURE, structs_StructInit, structs_StructCopy,       \
   structs_StructEqual, structs_TextUnsupported, structs_ParseUnsupported,                    \
   structs_StructEncode, structs_StructDecode, structs_StructFree,                             \
   {STRUCTS_ARG_PTR(fields), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}}
#define STRUCTS_ARRAY_TYPE(etype, mtype, ename)                                               \
  {sizeof(StructsArray), "array", STRUCTS_TYPE_ARRAY, structs_ZeroInit, structs_ArrayCopy,    \
   structs_ArrayEqual, structs_TextUnsupported, structs_ParseUnsupported,                     \
   structs_ArrayEncode, structs_ArrayDecode, structs_ArrayFree,                               \
   {STRUCTS_ARG_PTR(etype), STRUCTS_ARG_PTR(mtype), STRUCTS_ARG_PTR(ename)}}
// esize must be the element type's size.
#define STRUCTS_FIXEDARRAY_TYPE(etype, esize, count)                                          \
  {(esize) * (count), "array", STRUCTS_TYPE_FIXEDARRAY, structs_FixedArrayInit,               \
   structs_FixedArrayCopy, structs_FixedArrayEqual, structs_TextUnsupported,                  \
   structs_ParseUnsupported, structs_FixedArrayEncode, structs_FixedArrayDecode,              \
   structs_FixedArrayFree, {STRUCTS_ARG_PTR(etype), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(count)}}
