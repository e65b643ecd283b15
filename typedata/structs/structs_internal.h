// Helpers shared by the library's own type methods; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale.h>

#include "typedata/structs/structs.h"

// Writes a message into a caller's error buffer, truncated like snprintf; nothing for emlen 0.
void structs_Error(char *ebuf, size_t emlen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The standard library's text of an errno value into ebuf.
void structs_ErrorText(char *ebuf, size_t emlen, int err);

// The C locale, made once: number text never follows the user's locale.
locale_t structs_CLocale();

inline bool structs_IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline unsigned char structs_Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
// ASCII-only case-insensitive equality of two texts.
bool structs_EqualNoCase(const char *a, const char *b);

inline const StructsType *structs_ArgType(const StructsType *t, int i) {
  return static_cast<const StructsType *>(t->args[i].ptr);
}
inline const char *structs_ArgText(const StructsType *t, int i) {
  return static_cast<const char *>(t->args[i].ptr);
}

// Storage of a text pointer (heap strings, union names) may be unaligned.
inline char *structs_LoadPtr(const void *data) {
  char *p;
  memcpy(&p, data, sizeof p);
  return p;
}
inline void structs_StorePtr(void *data, const void *p) { memcpy(data, &p, sizeof p); }

// Array and union values lie at any offset of a record: their words are copied in and out.
inline StructsArray structs_LoadArray(const void *data) {
  StructsArray a;
  memcpy(&a, data, sizeof a);
  return a;
}
inline void structs_StoreArray(void *data, uint32_t length, void *elems) {
  StructsArray a = {length, elems};
  memcpy(data, &a, sizeof a);
}
inline StructsUnion structs_LoadUnion(const void *data) {
  StructsUnion u;
  memcpy(&u, data, sizeof u);
  return u;
}
inline void structs_StoreUnion(void *data, const char *field_name, void *un) {
  StructsUnion u = {field_name, un};
  memcpy(data, &u, sizeof u);
}

inline uint32_t structs_LoadU32(const void *data) {
  uint32_t v;
  memcpy(&v, data, sizeof v);
  return v;
}
inline void structs_StoreU32(void *data, uint32_t v) { memcpy(data, &v, sizeof v); }

// Uninit on a cleanup path: whatever the method does, the failure's errno survives.
void structs_UninitKeep(const StructsType *type, void *data);

// Releases a list of texts and the list itself.
void structs_FreeTexts(char **list, size_t count, const char *mtype);

// Presence bitmap of the composite encodings: least significant bit first in each byte.
inline bool structs_BitIsSet(const unsigned char *bits, size_t i) {
  return (bits[i / 8] >> (i % 8)) & 1u;
}
