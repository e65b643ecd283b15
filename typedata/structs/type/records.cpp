// The library's predefined scalar type records.
#include "typedata/structs/type/scalar.h"

// Defines the ready-made type records by filling in the builder macros from scalar.h. Each record
// ties a byte size and args to a set of methods, so the two must describe the same storage.
const StructsType BooleanCharType = STRUCTS_BOOLEAN_TYPE(1, 0, 0);
const StructsType BooleanIntType = STRUCTS_BOOLEAN_TYPE(4, 1, 0);
const StructsType Boolean01CharType = STRUCTS_BOOLEAN_TYPE(1, 0, 4);
const StructsType Boolean01IntType = STRUCTS_BOOLEAN_TYPE(4, 1, 4);
const StructsType BooleanOnOffCharType = STRUCTS_BOOLEAN_TYPE(1, 0, 2);
const StructsType BooleanOnOffIntType = STRUCTS_BOOLEAN_TYPE(4, 1, 2);

#define INTEGER_RECORDS(U, S, H, size, sclass)                    \
  const StructsType U = STRUCTS_INTEGER_TYPE(size, "uint", sclass, 0); \
  const StructsType S = STRUCTS_INTEGER_TYPE(size, "int", sclass, 1);  \
  const StructsType H = STRUCTS_INTEGER_TYPE(size, "hint", sclass, 2);

// The last two numbers are size and size class. The size must equal sn_IntBytes[sclass], because
// the integer text methods take the width from the class and never look at the record's size.
INTEGER_RECORDS(UcharType, CharType, HcharType, 1, 0)
INTEGER_RECORDS(UshortType, ShortType, HshortType, 2, 1)
INTEGER_RECORDS(UintType, IntType, HintType, 4, 2)
INTEGER_RECORDS(UlongType, LongType, HlongType, 4, 3)
INTEGER_RECORDS(Uint8Type, Int8Type, Hint8Type, 1, 4)
INTEGER_RECORDS(Uint16Type, Int16Type, Hint16Type, 2, 5)
INTEGER_RECORDS(Uint32Type, Int32Type, Hint32Type, 4, 6)
INTEGER_RECORDS(Uint64Type, Int64Type, Hint64Type, 8, 7)

const StructsType FloatType = STRUCTS_FLOAT_TYPE(4, "float", 0);
// The final 1 makes the float methods read and write 8 bytes, so it must go with size 8.
const StructsType DoubleType = STRUCTS_FLOAT_TYPE(8, "double", 1);

const StructsType StringType = STRUCTS_STRING_TYPE("structs_type_string", 0);
const StructsType StringOrNullType = STRUCTS_STRING_TYPE("structs_type_string", 1);

// Holds up to 23 characters and the closing zero.
const StructsType FixedString24Type = STRUCTS_FIXEDSTRING_TYPE(24);
