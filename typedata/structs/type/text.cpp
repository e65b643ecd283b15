// Heap strings, fixed-size strings and fixed-size binary data.
#include <cerrno>
#include <climits>
#include <cstring>

#include "typedata/structs/structs_internal.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

namespace {
// A null pointer is the empty text, whatever the record says: zero-filled storage holds one.
const char *st_Text(const void *data) {
  const char *s = structs_LoadPtr(data);
  return s ? s : "";
}
}  // namespace

// ---- Heap string.

int structs_StringInit(const StructsType *type, void *data) {
  char *s = nullptr;
  // Without the null option even an empty string is an allocation, so initialising can fail; with
  // it, null is stored and nothing is allocated.
  if (!type->args[1].num && !(s = typed_mem_StrCopy(structs_ArgText(type, 0), ""))) return -1;
  structs_StorePtr(data, s);
  return 0;
}

// Compares through st_Text, so a null pointer equals an allocated empty text.
int structs_StringEqual(const StructsType *, const void *a, const void *b) {
  return strcmp(st_Text(a), st_Text(b)) == 0;
}

char *structs_StringAscify(const StructsType *, const char *mtype, const void *data) {
  return typed_mem_StrCopy(mtype, st_Text(data));
}

// Stores a new copy and does not release the pointer already in data, so a text owned there must
// be freed beforehand. When the copy fails, data is unchanged.
int structs_StringBinify(const StructsType *type, const char *ascii, void *data, char *,
                         size_t) {
  char *s = nullptr;
  if (!ascii) ascii = "";
  // With the null option an empty text is stored as null instead of a one-byte allocation.
  if (!(type->args[1].num && *ascii == '\0') &&
      !(s = typed_mem_StrCopy(structs_ArgText(type, 0), ascii)))
    return -1;
  structs_StorePtr(data, s);
  return 0;
}

void structs_StringFree(const StructsType *type, void *data) {
  typed_mem_Release(structs_ArgText(type, 0), structs_LoadPtr(data));
  // The null left behind reads as the empty text afterwards and keeps no pointer to the released
  // string.
  structs_StorePtr(data, nullptr);
}

// Goes through the record's own ascify, which is why heap and fixed strings can share it. The text
// buffer itself becomes the code, so the caller then owns it under mtype; "abc" gives a length of
// 4, the zero included.
int structs_StringEncode(const StructsType *type, const char *mtype, structs_data *code,
                         const void *data) {
  char *s = type->ascify(type, mtype, data);
  if (!s) return -1;
  size_t len = strlen(s) + 1;
  if (len > UINT32_MAX) {
    typed_mem_Release(mtype, s);
    errno = ERANGE;
    return -1;
  }
  code->data = reinterpret_cast<unsigned char *>(s);
  code->length = static_cast<uint32_t>(len);
  return 0;
}

int structs_StringDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                         void *data, char *ebuf, size_t emlen) {
  // Looking for the zero within cmax first matters: binify reads the code in place as a C string
  // and knows no length limit.
  const void *zero = cmax ? memchr(code, 0, cmax) : nullptr;
  if (!zero) {
    structs_Error(ebuf, emlen, "%s", "encoded string is truncated");
    errno = EINVAL;
    return -1;
  }
  // Counts the zero too: for "ab", a zero and further bytes, 3 is returned and the rest is left
  // for the caller.
  size_t used = static_cast<size_t>(static_cast<const unsigned char *>(zero) - code) + 1;
  // The number of bytes used is returned as an int, so a larger count could not be reported.
  if (used > INT_MAX) {
    errno = ERANGE;
    return -1;
  }
  if (type->binify(type, reinterpret_cast<const char *>(code), data, ebuf, emlen) == -1)
    return -1;
  return static_cast<int>(used);
}

// ---- Fixed string.

int structs_FixedStringEqual(const StructsType *type, const void *a, const void *b) {
  // Bytes after the first zero do not count, and the size bounds the comparison if a buffer has no
  // zero.
  return strncmp(static_cast<const char *>(a), static_cast<const char *>(b), type->size) == 0;
}

char *structs_FixedStringAscify(const StructsType *type, const char *mtype, const void *data) {
  // Bounded by the size, so a buffer filled without a zero still yields a terminated text.
  size_t len = strnlen(static_cast<const char *>(data), type->size);
  char *s = static_cast<char *>(typed_mem_Resize(mtype, nullptr, len + 1));
  if (!s) return nullptr;
  if (len) memcpy(s, data, len);
  s[len] = '\0';
  return s;
}

int structs_FixedStringBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                              size_t emlen) {
  size_t len = strlen(ascii);
  // The zero needs a place as well: a size of 24 takes 23 characters and refuses 24. Bytes behind
  // the copied zero keep their old content.
  if (len >= type->size) {
    structs_Error(ebuf, emlen, "%s", "string is too long for bounded length buffer");
    errno = EINVAL;
    return -1;
  }
  memcpy(data, ascii, len + 1);
  return 0;
}

// ---- Fixed data.

char *structs_FixedDataAscify(const StructsType *type, const char *mtype, const void *data) {
  static const char digits[] = "0123456789abcdef";
  const auto *bytes = static_cast<const unsigned char *>(data);
  // Two digits per byte and a zero; widening to size_t first keeps the doubling from wrapping at
  // 32 bits.
  char *s = static_cast<char *>(typed_mem_Resize(mtype, nullptr, 2 * size_t{type->size} + 1));
  if (!s) return nullptr;
  for (uint32_t i = 0; i < type->size; i++) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  s[2 * size_t{type->size}] = '\0';
  return s;
}

namespace {
int st_HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Reads two digits per byte, high half first, and needs exactly the type's size in bytes. White
// space may stand anywhere, even between the two digits of a byte.
int structs_FixedDataBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                            size_t emlen) {
  auto *bytes = static_cast<unsigned char *>(data);
  const auto *s = reinterpret_cast<const unsigned char *>(ascii);
  const char *msg = nullptr;
  for (uint32_t i = 0; i < type->size && !msg; i++) {
    // Cleared because the halves are OR-ed in: "a7" gives 0xa0, then 0xa7.
    bytes[i] = 0;
    for (int half = 0; half < 2; half++) {
      while (structs_IsSpace(*s)) s++;
      if (*s == '\0') {
        msg = "hex string is too short";
        break;
      }
      int v = st_HexValue(*s);
      if (v < 0) {
        msg = "non-hex character seen";
        break;
      }
      bytes[i] |= static_cast<unsigned char>(half == 0 ? v << 4 : v);
      s++;
    }
  }
  if (!msg) {
    while (structs_IsSpace(*s)) s++;
    if (*s != '\0') msg = "hex string is too long";
  }
  if (msg) {
    structs_Error(ebuf, emlen, "%s", msg);
    errno = EINVAL;
    return -1;
  }
  return 0;
}
