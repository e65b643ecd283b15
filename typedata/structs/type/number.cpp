// Booleans, integers, floats and enumerated ids.
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "typedata/structs/structs_internal.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

namespace {

// Converts booleans, integers, floats and enumerated ids between stored bytes and text. The ascify
// functions load the value and return a string allocated under the caller's mtype. The binify
// functions parse text, check the range and store only once the whole text is accepted, so a
// refused text leaves the data as it was. Which storage, word pair, size class or id list applies
// comes from the args of the type record, and the integer and id code shares the two load and
// store helpers.
const char *const sn_BoolWords[][2] = {
    {"False", "True"}, {"No", "Yes"}, {"Off", "On"}, {"Disabled", "Enabled"}, {"0", "1"},
    {nullptr, nullptr},
};
// Must equal the number of word pairs in the table, without the closing null pair: ascify checks
// its pair index against this, while the parse loop stops at the null.
constexpr uintptr_t SN_BOOL_PAIRS = 5;

// Tells whether nothing but white space follows a number, which is how "12 " passes and "12x"
// fails.
bool sn_OnlySpace(const char *s) {
  while (structs_IsSpace(static_cast<unsigned char>(*s))) s++;
  return *s == '\0';
}

// Reads an unsigned value of 1, 2, 4 or 8 bytes (zero-extended).
uint64_t sn_LoadUnsigned(const void *data, uint32_t size) {
  // The copies go through memcpy, so data needs no particular alignment. Widths other than 1, 2
  // and 4 are handled as 8 bytes, so callers must pass one of the four.
  switch (size) {
    case 1: { uint8_t v; memcpy(&v, data, 1); return v; }
    case 2: { uint16_t v; memcpy(&v, data, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, data, 4); return v; }
    default: { uint64_t v; memcpy(&v, data, 8); return v; }
  }
}

// Stores the low bytes of a value.
void sn_StoreLow(void *data, uint32_t size, uint64_t v) {
  switch (size) {
    case 1: { uint8_t b = static_cast<uint8_t>(v); memcpy(data, &b, 1); break; }
    case 2: { uint16_t b = static_cast<uint16_t>(v); memcpy(data, &b, 2); break; }
    case 4: { uint32_t b = static_cast<uint32_t>(v); memcpy(data, &b, 4); break; }
    default: memcpy(data, &v, 8); break;
  }
}

// Width in bytes by size class. Class 3, "long", has 4 bytes whatever the platform's own long is.
constexpr uint32_t sn_IntBytes[8] = {1, 2, 4, 4, 1, 2, 4, 8};

}  // namespace

// ---- Boolean.

char *structs_BooleanAscify(const StructsType *type, const char *mtype, const void *data) {
  uintptr_t storage = type->args[0].num, pair = type->args[1].num;
  if (storage > 1 || pair >= SN_BOOL_PAIRS) {
    errno = EDOM;
    return nullptr;
  }
  // Nonzero storage of whatever value prints as the true word, so a byte holding 7 reads the same
  // as one holding 1.
  bool value = storage == 0 ? *static_cast<const unsigned char *>(data) != 0
                            : structs_LoadU32(data) != 0;
  return typed_mem_StrCopy(mtype, sn_BoolWords[pair][value ? 1 : 0]);
}

// Trims white space at both ends, then compares the word with both words of each pair, ignoring
// case. The position within the pair is the value stored: "off" matches pair 2 at index 0 and
// stores 0.
int structs_BooleanBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                          size_t emlen) {
  uintptr_t storage = type->args[0].num;
  if (storage > 1) {
    errno = EDOM;
    return -1;
  }
  while (structs_IsSpace(static_cast<unsigned char>(*ascii))) ascii++;
  size_t len = strlen(ascii);
  while (len > 0 && structs_IsSpace(static_cast<unsigned char>(ascii[len - 1]))) len--;
  char word[64];
  // Cutting a long text to 63 characters cannot make it match, because the longest word in the
  // table has 8.
  if (len > sizeof word - 1) len = sizeof word - 1;
  memcpy(word, ascii, len);
  word[len] = '\0';
  for (int i = 0; sn_BoolWords[i][0]; i++) {
    for (int v = 0; v < 2; v++) {
      if (!structs_EqualNoCase(word, sn_BoolWords[i][v])) continue;
      if (storage == 0)
        *static_cast<unsigned char *>(data) = static_cast<unsigned char>(v);
      else
        structs_StoreU32(data, static_cast<uint32_t>(v));
      return 0;
    }
  }
  structs_Error(ebuf, emlen, "%s", "invalid Boolean value");
  errno = EINVAL;
  return -1;
}

// ---- Integer.

char *structs_IntAscify(const StructsType *type, const char *mtype, const void *data) {
  uintptr_t sclass = type->args[0].num, flavour = type->args[1].num;
  if (sclass > 7) {
    errno = EDOM;
    return nullptr;
  }
  uint32_t size = sn_IntBytes[sclass];
  uint64_t u = sn_LoadUnsigned(data, size);
  char buf[32];
  // Signed output must narrow the zero-extended value first to bring the sign back: the byte 0xFF
  // loads as 255, becomes -1 as int8_t, and prints "-1".
  if (flavour == 1) {
    int64_t s;
    switch (size) {
      case 1: s = static_cast<int8_t>(u); break;
      case 2: s = static_cast<int16_t>(u); break;
      case 4: s = static_cast<int32_t>(u); break;
      default: s = static_cast<int64_t>(u); break;
    }
    snprintf(buf, sizeof buf, "%" PRId64, s);
  } else if (flavour == 2) {
    // One-byte values are padded to two digits, so 5 prints as "0x05"; wider ones are not padded
    // and give "0x5".
    snprintf(buf, sizeof buf, size == 1 ? "0x%02" PRIx64 : "0x%" PRIx64, u);
  } else {
    snprintf(buf, sizeof buf, "%" PRIu64, u);
  }
  return typed_mem_StrCopy(mtype, buf);
}

// Converts with strtoll_l in base 0, so the prefix picks the notation: "0x10" is 16 and "010" is
// 8. The range test then depends on the width, and on the flavour only for negative numbers.
int structs_IntBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                      size_t emlen) {
  uintptr_t sclass = type->args[0].num, flavour = type->args[1].num;
  if (sclass > 7) {
    errno = EDOM;
    return -1;
  }
  uint32_t size = sn_IntBytes[sclass];
  char *end;
  errno = 0;  // the overflow report must come from this conversion alone
  long long v = strtoll_l(ascii, &end, 0, structs_CLocale());
  // Saved at once, since later calls may change errno before the range test reads it.
  int err = errno;
  if (end == ascii) {
    structs_Error(ebuf, emlen, "%s", "invalid integer value");
    errno = EINVAL;
    return -1;
  }
  if (!sn_OnlySpace(end)) {
    errno = EINVAL;  // the item operation supplies the text
    return -1;
  }
  // Unsigned decimal refuses negatives, while the other flavours take the signed and unsigned
  // spans together. A signed byte thus accepts 200, stores 0xC8 and prints it back as "-56".
  bool out = err == ERANGE || (flavour == 0 && v < 0);
  if (!out) {
    switch (size) {
      case 1: out = v < -128 || v > 255; break;
      case 2: out = v < -32768 || v > 65535; break;
      case 4: out = v < -2147483648LL || v > 4294967295LL; break;
      // Eight bytes need no test here: long long already bounds the value, and strtoll_l reports
      // an excess as ERANGE.
      default: break;
    }
  }
  if (out) {
    structs_Error(ebuf, emlen, "%s", "integer value is out of range");
    errno = EINVAL;
    return -1;
  }
  // The unsigned conversion wraps modulo 2^64, so the low bytes are the two's complement form: -2
  // in two bytes is stored as 0xFFFE.
  sn_StoreLow(data, size, static_cast<uint64_t>(v));
  return 0;
}

// ---- Float.

namespace {
// A record with another args[0] stops the process here, unlike the boolean and integer methods,
// which return EDOM.
bool sn_IsDouble(const StructsType *type) {
  DOVU_ASSERT(type->args[0].num <= 1);
  return type->args[0].num == 1;
}
}  // namespace

// Compares numbers, not bytes: 0 and -0 are equal, and a NaN differs even from itself.
int structs_FloatEqual(const StructsType *type, const void *a, const void *b) {
  if (sn_IsDouble(type)) {
    double x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x == y;
  }
  float x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x == y;
}

char *structs_FloatAscify(const StructsType *type, const char *mtype, const void *data) {
  double v;
  if (sn_IsDouble(type)) {
    memcpy(&v, data, sizeof v);
  } else {
    float f;
    memcpy(&f, data, sizeof f);
    // Widening is exact, so 16 digits show the float's real value: 0.1f prints as
    // "0.1000000014901161".
    v = f;
  }
  // to_chars with a precision is printf's "%.16g" in the C locale.
  char buf[48];
  // to_chars writes no terminator, so the last byte of the buffer is held back for the zero stored
  // next.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::general, 16);
  *res.ptr = '\0';
  return typed_mem_StrCopy(mtype, buf);
}

// Parses as a double, then narrows if the record asks for a float. A null msg means the value is
// still acceptable; every refusal falls through to the single error exit at the end.
int structs_FloatBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                        size_t emlen) {
  bool dbl = sn_IsDouble(type);
  char *end;
  errno = 0;
  double v = strtod_l(ascii, &end, structs_CLocale());
  int err = errno;
  const char *msg = nullptr;
  if (end == ascii || !sn_OnlySpace(end)) {
    msg = "invalid floating point value";
  } else if (err == ERANGE && v == 0) {
    msg = "floating point value underflow";
  } else if (err == ERANGE && std::isinf(v)) {
    // The largest double's own text ("%.16g" rounds it up) names the largest double.
    long double wide = strtold_l(ascii, nullptr, structs_CLocale());
    if (dbl && std::fabs(wide) <= 1.797693134862316e308L)
      v = std::signbit(v) ? -DBL_MAX : DBL_MAX;
    else
      msg = "floating point value overflow";
  }
  // A range error with a finite non-zero result is a subnormal double: a value like any other.
  if (!msg && dbl) {
    memcpy(data, &v, sizeof v);
    return 0;
  }
  if (!msg) {
    float f;
    double mag = std::fabs(v);
    if (std::isnan(v)) {
      f = static_cast<float>(v);
    } else if (v == 0) {
      f = 0.0f;  // also for -0
    } else if (mag < 0x1.000004p-127) {  // 2^-127 + 2^-149
      msg = "floating point value underflow";
    } else if (mag >= 0x1.ffffffp127) {
      // From here on the value rounds to infinity; anything below rounds to a finite float, so
      // the largest float reads back from its own text.
      msg = "floating point value overflow";
    } else {
      f = static_cast<float>(v);
    }
    if (!msg) {
      memcpy(data, &f, sizeof f);
      return 0;
    }
  }
  structs_Error(ebuf, emlen, "%s", msg);
  errno = EINVAL;
  return -1;
}

// ---- Id.

namespace {
// Id methods take the width from the record's size, and a width other than 1, 2 or 4 stops the
// process.
uint32_t sn_IdSize(const StructsType *type) {
  DOVU_ASSERT(type->size == 1 || type->size == 2 || type->size == 4);
  return type->size;
}
// The list ends at an entry whose name is null.
const StructsIdEntry *sn_IdList(const StructsType *type) {
  return static_cast<const StructsIdEntry *>(type->args[0].ptr);
}
}  // namespace

// Reads entry 0 without looking at its name, so a list must have at least one real entry.
int structs_IdInit(const StructsType *type, void *data) {
  sn_StoreLow(data, sn_IdSize(type), sn_IdList(type)[0].value);
  return 0;
}

char *structs_IdAscify(const StructsType *type, const char *mtype, const void *data) {
  uint64_t v = sn_LoadUnsigned(data, sn_IdSize(type));
  // The first entry with the value supplies the name. The comparison uses the entry's full value,
  // so each value must fit the stored width to be found again.
  for (const StructsIdEntry *e = sn_IdList(type); e->name; e++) {
    if (e->value == v) return typed_mem_StrCopy(mtype, e->name);
  }
  return typed_mem_StrCopy(mtype, "INVALID");
}

// Entries are tried in list order, and the first match wins: an earlier entry with imatch set
// beats a later exact one. White space is not trimmed, and "INVALID" parses only if the list has
// it as a name.
int structs_IdBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                     size_t emlen) {
  uint32_t size = sn_IdSize(type);
  for (const StructsIdEntry *e = sn_IdList(type); e->name; e++) {
    if (strcmp(e->name, ascii) == 0 || (e->imatch && structs_EqualNoCase(e->name, ascii))) {
      sn_StoreLow(data, size, e->value);
      return 0;
    }
  }
  structs_Error(ebuf, emlen, "invalid value \"%s\"", ascii);
  errno = EINVAL;
  return -1;
}
