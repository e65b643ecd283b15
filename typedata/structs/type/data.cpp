// The "data" value type.
#include "typedata/structs/type/data.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "typedata/io/base64.h"
#include "typedata/io/filter.h"
#include "typedata/structs/structs_internal.h"
#include "typedata/util/typed_mem.h"

// Holds a counted run of bytes as a value type, with a text form and a binary code. The type's
// args[0] picks the text form: an alphabet that is present but empty means hex, anything else goes
// to the base64 filters. Its args[1] names the allocation type under which a value's bytes are
// allocated and released. The methods move the length and pointer pair in and out of the record by
// dt_Load and dt_Store, and those that fill a value store it only once nothing can fail any more.
const StructsType DataType = STRUCTS_DATA_TYPE(nullptr, "structs_data");
const StructsType DataHexType = STRUCTS_DATA_TYPE("", "structs_data");

namespace {

// Storage inside a record may be unaligned.
structs_data dt_Load(const void *data) {
  structs_data d;
  memcpy(&d, data, sizeof d);
  return d;
}
// Overwrites the pair without releasing the old bytes, and the record owns the new ones from here
// on.
void dt_Store(void *data, uint32_t length, unsigned char *bytes) {
  structs_data d = {length, bytes};
  memcpy(data, &d, sizeof d);
}

inline const char *dt_Alphabet(const StructsType *t) { return structs_ArgText(t, 0); }
inline bool dt_IsHex(const StructsType *t) {
  const char *a = dt_Alphabet(t);
  return a && *a == '\0';
}

// The terminator also gives -1, so the end of the text cannot pass for a digit.
int dt_HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digit pairs with optional white space between them, but not inside a pair. For "0a ff" it
// reserves 3 bytes and fills 2, with the values 10 and 255.
int dt_HexBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                 size_t emlen) {
  const char *mtype = structs_ArgText(type, 1);
  size_t tlen = strlen(ascii);
  // Two digits make one byte, so half the text length, rounded up, is an upper bound; white space
  // only leaves room unused.
  auto *buf = static_cast<unsigned char *>(typed_mem_Resize(mtype, nullptr, (tlen + 1) / 2));
  if (!buf) return -1;
  size_t n = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(ascii);
  const char *error = nullptr;
  for (;;) {
    while (structs_IsSpace(*s)) s++;
    if (*s == '\0') break;
    int hi = dt_HexDigit(s[0]);
    if (hi < 0) {
      error = "non-hex character seen";
      break;
    }
    // Gives a lone last digit its own message, before s[1] is judged as a digit.
    if (s[1] == '\0') {
      error = "odd length hex sequence";
      break;
    }
    int lo = dt_HexDigit(s[1]);
    if (lo < 0) {
      error = "non-hex character seen";
      break;
    }
    buf[n++] = static_cast<unsigned char>(hi << 4 | lo);
    s += 2;
  }
  // All errors meet here, so the buffer is released in one place and data stays untouched.
  if (error || n > UINT32_MAX) {
    typed_mem_Release(mtype, buf);
    structs_Error(ebuf, emlen, "%s", error ? error : "encoded data is corrupted");
    errno = EINVAL;
    return -1;
  }
  dt_Store(data, static_cast<uint32_t>(n), buf);
  return 0;
}

}  // namespace

int structs_DataCopy(const StructsType *type, const void *from, void *to) {
  structs_data d = dt_Load(from);
  if (d.length == 0) {
    // An empty value is stored with a null pointer, even if the source holds a buffer of length 0.
    dt_Store(to, 0, nullptr);
    return 0;
  }
  auto *p = static_cast<unsigned char *>(typed_mem_Resize(structs_ArgText(type, 1), nullptr, d.length));
  if (!p) return -1;
  memcpy(p, d.data, d.length);
  dt_Store(to, d.length, p);
  return 0;
}

int structs_DataEqual(const StructsType *, const void *a, const void *b) {
  structs_data x = dt_Load(a), y = dt_Load(b);
  if (x.length != y.length) return 0;
  // With length 0 the pointers may be null, so memcmp is not called.
  return x.length == 0 || memcmp(x.data, y.data, x.length) == 0;
}

// The text is allocated under the caller's mtype, not under the type's own name. Hex puts the high
// half of a byte first: the value 10 becomes "0a".
char *structs_DataAscify(const StructsType *type, const char *mtype, const void *data) {
  structs_data d = dt_Load(data);
  if (dt_IsHex(type)) {
    static const char digits[] = "0123456789abcdef";
    auto *s = static_cast<char *>(typed_mem_Resize(mtype, nullptr, 2 * static_cast<size_t>(d.length) + 1));
    if (!s) return nullptr;
    for (uint32_t i = 0; i < d.length; i++) {
      s[2 * i] = digits[d.data[i] >> 4];
      s[2 * i + 1] = digits[d.data[i] & 15];
    }
    s[2 * static_cast<size_t>(d.length)] = '\0';
    return s;
  }
  Filter *enc = base64_NewEncoder(dt_Alphabet(type));
  if (!enc) return nullptr;
  char *out = nullptr;
  // An empty value may have a null pointer, so the filter gets a valid address instead, with
  // length 0.
  int r = filter_RunBuffer(enc, d.length ? d.data : reinterpret_cast<const unsigned char *>(""),
                           d.length, 1, &out, mtype);
  // Destroying the filter may change errno, so the result of the run is kept across it.
  int e = errno;
  filter_Destroy(&enc);
  errno = e;
  return r == -1 ? nullptr : out;
}

int structs_DataBinify(const StructsType *type, const char *ascii, void *data, char *ebuf,
                       size_t emlen) {
  // A null text is replaced here, because both branches take its length with strlen.
  if (!ascii) ascii = "";
  if (dt_IsHex(type)) return dt_HexBinify(type, ascii, data, ebuf, emlen);
  Filter *dec = base64_NewDecoder(dt_Alphabet(type), 1);
  if (!dec) return -1;
  char *out = nullptr;
  int r = filter_RunBuffer(dec, ascii, strlen(ascii), 1, &out, structs_ArgText(type, 1));
  int e = errno;
  filter_Destroy(&dec);
  if (r == -1) {
    structs_Error(ebuf, emlen, "%s", "invalid encoded binary data");
    // Set last, since both the destroy and the message writing above may have changed errno.
    errno = e;
    return -1;
  }
  dt_Store(data, static_cast<uint32_t>(r), reinterpret_cast<unsigned char *>(out));
  return 0;
}

int structs_DataEncode(const StructsType *, const char *mtype, structs_data *code,
                       const void *data) {
  structs_data d = dt_Load(data);
  // Keeps length + 4 within 32 bits; the greatest length let through gives exactly UINT32_MAX.
  if (d.length > UINT32_MAX - 4) {
    errno = ERANGE;
    return -1;
  }
  auto *buf = static_cast<unsigned char *>(typed_mem_Resize(mtype, nullptr, d.length + 4u));
  if (!buf) return -1;
  buf[0] = static_cast<unsigned char>(d.length >> 24);
  buf[1] = static_cast<unsigned char>(d.length >> 16);
  buf[2] = static_cast<unsigned char>(d.length >> 8);
  buf[3] = static_cast<unsigned char>(d.length);
  if (d.length) memcpy(buf + 4, d.data, d.length);
  code->data = buf;
  code->length = d.length + 4;
  return 0;
}

int structs_DataDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                       void *data, char *ebuf, size_t emlen) {
  // Stays 0 when fewer than 4 bytes are there, so the prefix is not read past the end. The check
  // below tests cmax < 4 first, which keeps cmax - 4 from wrapping: with cmax 10 a length of 6
  // passes and 7 is refused.
  uint32_t n = 0;
  if (cmax >= 4)
    n = static_cast<uint32_t>(code[0]) << 24 | static_cast<uint32_t>(code[1]) << 16 |
        static_cast<uint32_t>(code[2]) << 8 | code[3];
  // The bytes used are returned as an int: a length beyond that is no code of ours.
  if (cmax < 4 || n > cmax - 4 || n > static_cast<uint32_t>(INT_MAX) - 4) {
    structs_Error(ebuf, emlen, "%s", "encoded data is corrupted");
    errno = EINVAL;
    return -1;
  }
  // Stays null for length 0, so an empty value owns no buffer.
  unsigned char *p = nullptr;
  if (n) {
    p = static_cast<unsigned char *>(typed_mem_Resize(structs_ArgText(type, 1), nullptr, n));
    if (!p) return -1;
    memcpy(p, code + 4, n);
  }
  dt_Store(data, n, p);
  return static_cast<int>(n + 4);
}

// Releases the pointer whatever the length says, since hex text without digits can leave a buffer
// of length 0. The pair is then reset, so a second call does not meet the released bytes.
void structs_DataFree(const StructsType *type, void *data) {
  structs_data d = dt_Load(data);
  typed_mem_Release(structs_ArgText(type, 1), d.data);
  dt_Store(data, 0, nullptr);
}
