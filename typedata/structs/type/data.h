// The value type "data": variable-length binary data in a structs_data that owns its bytes
// (allocated under args[1]; length 0 goes with a null or an empty buffer). args[0] selects the
// text form: the empty text hexadecimal, null standard base64, any other text a base64 alphabet
// of 65 characters. Binary code: the length as a u32, most significant byte first, then the
// bytes. The text parse is strict: base64 with line breaks or spaces is refused.
#pragma once

#include "typedata/structs/structs.h"

int structs_DataCopy(const StructsType *type, const void *from, void *to);
int structs_DataEqual(const StructsType *type, const void *a, const void *b);
char *structs_DataAscify(const StructsType *type, const char *mtype, const void *data);
int structs_DataBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                       size_t emlen);
int structs_DataEncode(const StructsType *type, const char *mtype, structs_data *code,
                       const void *data);
int structs_DataDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                       void *data, char *ebuf, size_t emlen);
void structs_DataFree(const StructsType *type, void *data);

#define STRUCTS_DATA_TYPE(alphabet, mtype)                                                  \
  {sizeof(structs_data), "data", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_DataCopy, \
   structs_DataEqual, structs_DataAscify, structs_DataBinify, structs_DataEncode,           \
   structs_DataDecode, structs_DataFree,                                                     \
   {STRUCTS_ARG_PTR(alphabet), STRUCTS_ARG_PTR(mtype), STRUCTS_ARG_NUM(0)}}

extern const StructsType DataType;     // base64, standard alphabet; bytes under "structs_data"
extern const StructsType DataHexType;  // hexadecimal; bytes under "structs_data"
