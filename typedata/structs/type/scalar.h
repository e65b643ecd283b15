// Scalar (primitive) value types: booleans, integers, floats, enumerated ids, heap strings,
// fixed-size strings and fixed-size binary data. Text forms never depend on the locale.
#pragma once

#include "typedata/structs/structs.h"

// ---- Methods (the slots not named here use the generic methods of structs.h).

// Boolean: args[0] storage (0 one byte, 1 a 32-bit word), args[1] output word pair (0 False/True,
// 1 No/Yes, 2 Off/On, 3 Disabled/Enabled, 4 0/1). Parsing accepts any of the ten words in any
// case, white space around. A record with other args fails with EDOM.
char *structs_BooleanAscify(const StructsType *type, const char *mtype, const void *data);
int structs_BooleanBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                          size_t emlen);

// Integer: args[0] size class (0 char, 1 short, 2 int, 3 long = 4 bytes, 4 int8, 5 int16,
// 6 int32, 7 int64; above 7: EDOM), args[1] flavour (0 unsigned decimal, 1 signed decimal,
// 2 hexadecimal). Parsing takes C notation (0x hex, leading 0 octal) and accepts the span of the
// size whatever the flavour; an 8-byte value is limited to the signed 64-bit range, so an
// 8-byte "uint" or "hint" holding 2^63 or more prints but does not parse back.
char *structs_IntAscify(const StructsType *type, const char *mtype, const void *data);
int structs_IntBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                      size_t emlen);

// Float: args[0] 0 single, 1 double. Text "%.16g"; each value's own text parses back. A float
// refuses magnitudes that would round to infinity or are below 2^-127 + 2^-149.
int structs_FloatEqual(const StructsType *type, const void *a, const void *b);
char *structs_FloatAscify(const StructsType *type, const char *mtype, const void *data);
int structs_FloatBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                        size_t emlen);

// Id: args[0] the StructsIdEntry list; size 1, 2 or 4 is the width of the stored value. Init
// stores the first entry's value; an unknown value reads "INVALID".
int structs_IdInit(const StructsType *type, void *data);
char *structs_IdAscify(const StructsType *type, const char *mtype, const void *data);
int structs_IdBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                     size_t emlen);

// Heap string: one pointer to a text owned by the instance, allocated under args[0]; args[1]
// non-zero makes null a legal value meaning the empty text. A null pointer is read as the empty
// text by every method whatever args[1] says.
int structs_StringInit(const StructsType *type, void *data);
int structs_StringEqual(const StructsType *type, const void *a, const void *b);
char *structs_StringAscify(const StructsType *type, const char *mtype, const void *data);
int structs_StringBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                         size_t emlen);
void structs_StringFree(const StructsType *type, void *data);
// Text encoding of heap and fixed strings: the type's text form and its zero byte; decoding
// parses the text before the first zero byte with the type's own binify.
int structs_StringEncode(const StructsType *type, const char *mtype, structs_data *code,
                         const void *data);
int structs_StringDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                         void *data, char *ebuf, size_t emlen);

// Fixed string: a buffer of the type's size holding at most size - 1 characters and a zero.
int structs_FixedStringEqual(const StructsType *type, const void *a, const void *b);
char *structs_FixedStringAscify(const StructsType *type, const char *mtype, const void *data);
int structs_FixedStringBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                              size_t emlen);

// Fixed data: the type's size in raw bytes, text as lower-case hexadecimal. A failed parse
// leaves the bytes before the fault changed.
char *structs_FixedDataAscify(const StructsType *type, const char *mtype, const void *data);
int structs_FixedDataBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                            size_t emlen);

// ---- Record builders, for constant-initialised static records of other modules.
#define STRUCTS_BOOLEAN_TYPE(size, storage, pair)                                            \
  {(size), "boolean", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes,           \
   structs_EqualBytes, structs_BooleanAscify, structs_BooleanBinify, structs_EncodeNet,      \
   structs_DecodeNet, structs_UninitNothing,                                                 \
   {STRUCTS_ARG_NUM(storage), STRUCTS_ARG_NUM(pair), STRUCTS_ARG_NUM(0)}}
#define STRUCTS_INTEGER_TYPE(size, name, sclass, flavour)                                    \
  {(size), (name), STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes,              \
   structs_EqualBytes, structs_IntAscify, structs_IntBinify, structs_EncodeNet,              \
   structs_DecodeNet, structs_UninitNothing,                                                 \
   {STRUCTS_ARG_NUM(sclass), STRUCTS_ARG_NUM(flavour), STRUCTS_ARG_NUM(0)}}
#define STRUCTS_FLOAT_TYPE(size, name, dbl)                                                  \
  {(size), (name), STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes,              \
   structs_FloatEqual, structs_FloatAscify, structs_FloatBinify, structs_EncodeNet,          \
   structs_DecodeNet, structs_UninitNothing,                                                 \
   {STRUCTS_ARG_NUM(dbl), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}}
#define STRUCTS_ID_TYPE(size, list)                                                          \
  {(size), "id", STRUCTS_TYPE_PRIMITIVE, structs_IdInit, structs_CopyBytes,                  \
   structs_EqualBytes, structs_IdAscify, structs_IdBinify, structs_EncodeNet,                \
   structs_DecodeNet, structs_UninitNothing,                                                 \
   {STRUCTS_ARG_PTR(list), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}}
#define STRUCTS_STRING_TYPE(mtype, null_ok)                                                  \
  {sizeof(char *), "string", STRUCTS_TYPE_PRIMITIVE, structs_StringInit,                     \
   structs_CopyViaText, structs_StringEqual, structs_StringAscify, structs_StringBinify,      \
   structs_StringEncode, structs_StringDecode, structs_StringFree,                           \
   {STRUCTS_ARG_PTR(mtype), STRUCTS_ARG_NUM(null_ok), STRUCTS_ARG_NUM(0)}}
#define STRUCTS_FIXEDSTRING_TYPE(size)                                                       \
  {(size), "fixedstring", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes,       \
   structs_FixedStringEqual, structs_FixedStringAscify, structs_FixedStringBinify,           \
   structs_StringEncode, structs_StringDecode, structs_UninitNothing, STRUCTS_ARGS_NONE}
#define STRUCTS_FIXEDDATA_TYPE(size)                                                         \
  {(size), "fixeddata", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes,         \
   structs_EqualBytes, structs_FixedDataAscify, structs_FixedDataBinify, structs_EncodeRaw,  \
   structs_DecodeRaw, structs_UninitNothing, STRUCTS_ARGS_NONE}

// ---- Predefined records.
extern const StructsType BooleanCharType, BooleanIntType;          // False/True
extern const StructsType Boolean01CharType, Boolean01IntType;      // 0/1
extern const StructsType BooleanOnOffCharType, BooleanOnOffIntType;  // Off/On

extern const StructsType UcharType, CharType, HcharType;
extern const StructsType UshortType, ShortType, HshortType;
extern const StructsType UintType, IntType, HintType;
extern const StructsType UlongType, LongType, HlongType;  // "long" is 4 bytes
extern const StructsType Uint8Type, Int8Type, Hint8Type;
extern const StructsType Uint16Type, Int16Type, Hint16Type;
extern const StructsType Uint32Type, Int32Type, Hint32Type;
extern const StructsType Uint64Type, Int64Type, Hint64Type;

extern const StructsType FloatType, DoubleType;

extern const StructsType StringType;        // "structs_type_string"
extern const StructsType StringOrNullType;  // "structs_type_string", null as empty

extern const StructsType FixedString24Type;
