// Generic methods shared by many type records, the synthetic item types and the helpers of the
// library's own methods.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "typedata/structs/structs_internal.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

// Supplies ready-made functions for the method slots of StructsType records: methods that treat a
// value as type->size plain bytes, codecs that copy or reverse those bytes, and stubs that fail
// with ENOSYS. They take the size, and any other slot they call, from the record passed in, so one
// function serves many types. Failures set errno and return -1 or null, with any message going
// through structs_Error. The two records at the end combine these functions to describe items that
// path lookup makes up.
void structs_Error(char *ebuf, size_t emlen, const char *fmt, ...) {
  if (!ebuf || emlen == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(ebuf, emlen, fmt, args);
  va_end(args);
}

void structs_ErrorText(char *ebuf, size_t emlen, int err) {
  char buf[128];
  // GNU strerror_r: thread-safe, may return a static text instead of filling buf.
  const char *text = strerror_r(err, buf, sizeof buf);
  // Passed as an argument rather than as the format, so a % in the text is printed as it stands.
  structs_Error(ebuf, emlen, "%s", text);
}

locale_t structs_CLocale() {
  static locale_t loc;
  static std::once_flag once;
  // Concurrent first callers wait for the one newlocale; all callers share its result, so none may
  // free it.
  std::call_once(once, [] { loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0)); });
  return loc;
}

bool structs_EqualNoCase(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned char ca = structs_Lower(static_cast<unsigned char>(*a));
    unsigned char cb = structs_Lower(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    // Reached only when both bytes match, so both strings end here; "ab" against "abc" already
    // failed above on 0 against 'c'.
    if (ca == 0) return true;
  }
}

void structs_UninitKeep(const StructsType *type, void *data) {
  // Lets a failure path clean up and still report the error that caused it.
  int saved = errno;
  type->uninit(type, data);
  errno = saved;
}

void structs_FreeTexts(char **list, size_t count, const char *mtype) {
  if (!list) return;
  for (size_t i = 0; i < count; i++) typed_mem_Release(mtype, list[i]);
  // The array goes last, as the loop reads the text pointers from it.
  typed_mem_Release(mtype, list);
}

int structs_ZeroInit(const StructsType *type, void *data) {
  if (type->size) memset(data, 0, type->size);
  return 0;
}

// A shallow copy: it fits only types that own no memory, since a pointer inside would end up
// shared by both values.
int structs_CopyBytes(const StructsType *type, const void *from, void *to) {
  if (type->size) memcpy(to, from, type->size);
  return 0;
}

int structs_EqualBytes(const StructsType *type, const void *a, const void *b) {
  // Compares the stored bytes, so padding counts too and pointers are compared as addresses, not
  // by what they point to.
  return type->size == 0 || memcmp(a, b, type->size) == 0;
}

int structs_CopyViaText(const StructsType *type, const void *from, void *to) {
  char *text = type->ascify(type, "TEMPORARY", from);
  if (!text) return -1;
  // Works only if binify accepts what ascify produced; with no buffer given, a failure is told by
  // errno alone.
  int r = type->binify(type, text, to, nullptr, 0);
  typed_mem_Release("TEMPORARY", text);
  return r;
}

char *structs_TextUnsupported(const StructsType *, const char *, const void *) {
  errno = ENOSYS;
  return nullptr;
}

int structs_ParseUnsupported(const StructsType *, const char *, void *, char *ebuf,
                             size_t emlen) {
  structs_Error(ebuf, emlen, "%s", "parsing from ASCII is not supported by this structs type");
  // Set after the message, because formatting may change errno.
  errno = ENOSYS;
  return -1;
}

// The overloads share one name; the signature of the slot being filled picks the right one.
int structs_Unsupported(const StructsType *, void *) {
  errno = ENOSYS;
  return -1;
}
int structs_Unsupported(const StructsType *, const void *, void *) {
  errno = ENOSYS;
  return -1;
}
int structs_Unsupported(const StructsType *, const void *, const void *) {
  errno = ENOSYS;
  return -1;
}
int structs_Unsupported(const StructsType *, const char *, structs_data *, const void *) {
  errno = ENOSYS;
  return -1;
}

int structs_DecodeUnsupported(const StructsType *, const unsigned char *, size_t, void *,
                              char *ebuf, size_t emlen) {
  structs_Error(ebuf, emlen, "%s", "binary decoding is not supported by this structs type");
  errno = ENOSYS;
  return -1;
}

int structs_EncodeRaw(const StructsType *type, const char *mtype, structs_data *code,
                      const void *data) {
  auto *buf = static_cast<unsigned char *>(typed_mem_Resize(mtype, nullptr, type->size));
  if (!buf) return -1;
  if (type->size) memcpy(buf, data, type->size);
  code->data = buf;
  code->length = type->size;
  return 0;
}

int structs_DecodeRaw(const StructsType *type, const unsigned char *code, size_t cmax, void *data,
                      char *ebuf, size_t emlen) {
  // Only too few bytes are an error; extra ones are left to the caller, who learns from the result
  // how many were used.
  if (cmax < type->size) {
    structs_Error(ebuf, emlen, "%s", "encoded data is truncated");
    errno = EINVAL;
    return -1;
  }
  if (type->size) memcpy(data, code, type->size);
  return static_cast<int>(type->size);
}

int structs_EncodeNet(const StructsType *type, const char *mtype, structs_data *code,
                      const void *data) {
  auto *buf = static_cast<unsigned char *>(typed_mem_Resize(mtype, nullptr, type->size));
  if (!buf) return -1;
  const auto *src = static_cast<const unsigned char *>(data);
  // The value 0x01020304 lies in memory as 04 03 02 01 and is written as 01 02 03 04.
  for (uint32_t i = 0; i < type->size; i++) buf[i] = src[type->size - 1 - i];
  code->data = buf;
  code->length = type->size;
  return 0;
}

int structs_DecodeNet(const StructsType *type, const unsigned char *code, size_t cmax, void *data,
                      char *ebuf, size_t emlen) {
  // Refused by errno alone; structs_DecodeItem finds ebuf still empty and puts the text of errno
  // there.
  if (type->size > 16) {
    errno = ERANGE;
    return -1;
  }
  if (cmax < type->size) {
    structs_Error(ebuf, emlen, "%s", "encoded data is truncated");
    errno = EINVAL;
    return -1;
  }
  auto *dst = static_cast<unsigned char *>(data);
  for (uint32_t i = 0; i < type->size; i++) dst[i] = code[type->size - 1 - i];
  return static_cast<int>(type->size);
}

void structs_UninitNothing(const StructsType *, void *) {}

// Init and copy work here because copying a length out needs copy; sx_ReadOnly stops the writes
// that would use them, while parsing and decoding fail by themselves.
const StructsType LengthItemType = {
    4, "uint", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes, structs_EqualBytes,
    structs_IntAscify, structs_ParseUnsupported, structs_EncodeNet, structs_DecodeUnsupported,
    structs_UninitNothing, {STRUCTS_ARG_NUM(2), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}};

// The item is the pointer inside the union, and the text belongs to the member list, so uninit has
// nothing to release.
const StructsType FieldNameItemType = {
    sizeof(char *), "string", STRUCTS_TYPE_PRIMITIVE, structs_Unsupported, structs_Unsupported,
    structs_StringEqual, structs_StringAscify, structs_ParseUnsupported, structs_Unsupported,
    structs_DecodeUnsupported, structs_UninitNothing,
    {STRUCTS_ARG_PTR("union field_name"), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}};
