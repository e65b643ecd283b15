// Base64 filters.
#include "typedata/io/base64.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

namespace {

// Turns bytes into base64 text and back through two filter objects that callers drive by the
// function table at the head of each. Writes collect input in a small pending group, and each full
// group is converted into a growing output buffer that reads drain from the front. Ending a filter
// converts a partial group and refuses later writes, while output still waiting stays readable.
// Both directions share the buffer, mutex and length helpers, and the constructors check the
// alphabet before they allocate anything.
const char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr size_t B64_ALPHABET = 65;
constexpr unsigned char B64_PAD = 254;
constexpr unsigned char B64_NONE = 255;

// The output buffer shared by both filters, grown under the filter's own name.
struct B64Out {
  unsigned char *buf;
  // Bytes waiting to be read, starting at buf[0]; len never exceeds cap, so cap - len in b64_Room
  // cannot wrap.
  size_t len;
  size_t cap;
};

// Room for need more bytes: the capacity becomes 2 x length + 31 when short. False with errno.
bool b64_Room(B64Out *o, size_t need, const char *mtype) {
  if (o->cap - o->len >= need) return true;
  // With need at most 4 this is always enough, since it leaves len + 31 free: an empty buffer gets
  // 31 bytes, one holding 40 gets 111. On failure the buffer and its fields stay as they were.
  size_t cap = 2 * o->len + 31;
  void *p = typed_mem_Resize(mtype, o->buf, cap);
  if (!p) return false;
  o->buf = static_cast<unsigned char *>(p);
  o->cap = cap;
  return true;
}

// Returns 0 when nothing is waiting or size is not positive; 0 therefore does not mean that the
// filter has ended.
int b64_Take(B64Out *o, void *buf, int size) {
  size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  if (n > o->len) n = o->len;
  if (n) {
    memcpy(buf, o->buf, n);
    // The rest moves to the front so that buf[0] is again the next byte to read; the ranges may
    // overlap, hence memmove.
    memmove(o->buf, o->buf + n, o->len - n);
    o->len -= n;
  }
  return static_cast<int>(n);
}

void b64_Lock(pthread_mutex_t *m) {
  int r = pthread_mutex_lock(m);
  DOVU_ASSERT(r == 0);
}
void b64_Unlock(pthread_mutex_t *m) {
  int r = pthread_mutex_unlock(m);
  DOVU_ASSERT(r == 0);
}

// Exact integer forms of (4n + 2) / 3 and (3n + 3) / 4 that cannot overflow.
size_t b64_ToChars(size_t n) { return n / 3 * 4 + (n % 3 * 4 + 2) / 3; }
// Both round up and leave pads out: 1 byte counts as 2 characters, though the encoder writes 4
// with its pads, and 2 characters count as 2 bytes, though they decode to 1.
size_t b64_ToBytes(size_t n) { return n / 4 * 3 + (n % 4 * 3 + 3) / 4; }

// ---- Encoder.

struct B64Encoder {
  // Must stay the first member: the methods cast the Filter pointer straight to the encoder.
  Filter ops;
  pthread_mutex_t mutex;
  char *alphabet;  // 65 characters: the digits, then the pad
  unsigned char pending[3];
  // Between calls this is 0 to 2, because a third byte is stored only once its group can be
  // written.
  uint32_t npending;
  B64Out out;
  uint8_t ended;
};
const char *const ENC = "base64_encoder";

// Splits 24 bits into four 6-bit digits; the caller must have made room for 4 characters. Bytes
// 77, 97, 110 give digits 19, 22, 5, 46, "TWFu" in the standard alphabet. With pads = 2 only b[0]
// counts and the others must be zero: 77 alone gives "TQ==".
void enc_Group(B64Encoder *e, const unsigned char b[3], int pads) {
  const char *a = e->alphabet;
  unsigned char *o = e->out.buf + e->out.len;
  o[0] = static_cast<unsigned char>(a[b[0] >> 2]);
  o[1] = static_cast<unsigned char>(a[((b[0] & 3) << 4) | (b[1] >> 4)]);
  o[2] = static_cast<unsigned char>(pads >= 2 ? a[64] : a[((b[1] & 15) << 2) | (b[2] >> 6)]);
  o[3] = static_cast<unsigned char>(pads >= 1 ? a[64] : a[b[2] & 63]);
  e->out.len += 4;
}

int enc_Write(Filter *f, const void *data, int len) {
  auto *e = reinterpret_cast<B64Encoder *>(f);
  const auto *in = static_cast<const unsigned char *>(data);
  b64_Lock(&e->mutex);
  if (e->ended) {
    b64_Unlock(&e->mutex);
    errno = EPIPE;
    return -1;
  }
  int taken = 0;
  while (taken < len) {
    if (e->npending < 2) {
      e->pending[e->npending++] = in[taken++];
      continue;
    }
    // The byte that completes a group counts as taken once its characters are out.
    if (!b64_Room(&e->out, 4, ENC)) {
      b64_Unlock(&e->mutex);
      // A count short of len tells the caller where to resume; the two pending bytes are kept, so
      // resending from there loses nothing.
      return taken ? taken : -1;
    }
    e->pending[2] = in[taken++];
    enc_Group(e, e->pending, 0);
    e->npending = 0;
    // Lets a waiting reader in. It may shift the output meanwhile, so no pointer into the buffer
    // is kept across this gap.
    b64_Unlock(&e->mutex);
    b64_Lock(&e->mutex);
    if (e->ended) break;  // ended by another thread between groups
  }
  b64_Unlock(&e->mutex);
  return taken;
}

int enc_End(Filter *f) {
  auto *e = reinterpret_cast<B64Encoder *>(f);
  b64_Lock(&e->mutex);
  if (!e->ended && e->npending) {
    // Room comes before any change of state: on failure the group is still pending and the filter
    // not ended, so the call can be repeated.
    if (!b64_Room(&e->out, 4, ENC)) {
      b64_Unlock(&e->mutex);
      return -1;
    }
    unsigned char b[3] = {0, 0, 0};
    memcpy(b, e->pending, e->npending);
    enc_Group(e, b, 3 - static_cast<int>(e->npending));
    e->npending = 0;
  }
  e->ended = 1;
  b64_Unlock(&e->mutex);
  return 0;
}

int enc_Read(Filter *f, void *buf, int size) {
  auto *e = reinterpret_cast<B64Encoder *>(f);
  b64_Lock(&e->mutex);
  int n = b64_Take(&e->out, buf, size);
  b64_Unlock(&e->mutex);
  return n;
}

size_t enc_Convert(Filter *, size_t count, int forward) {
  return forward ? b64_ToChars(count) : b64_ToBytes(count);
}

void enc_Destroy(Filter **fp) {
  auto *e = reinterpret_cast<B64Encoder *>(*fp);
  pthread_mutex_destroy(&e->mutex);
  typed_mem_Release(ENC, e->alphabet);
  typed_mem_Release(ENC, e->out.buf);
  typed_mem_Release(ENC, e);
  *fp = nullptr;
}

// ---- Decoder.

struct B64Decoder {
  // First member for the same cast as in the encoder.
  Filter ops;
  pthread_mutex_t mutex;
  unsigned char map[256];  // 0-63 digit value, 254 pad, 255 not in the alphabet
  unsigned char pending[4];
  uint32_t npending;
  B64Out out;
  uint8_t ended;
  uint8_t strict;
};
const char *const DEC = "base64_decoder";

// Reverses enc_Group; the casts drop the bits that belong to the previous byte. Digits 19, 22, 5,
// 46 give 77, 97, 110: the second is 22 << 4 | 5 >> 2 = 353, cut to 97.
void dec_Bytes(B64Decoder *d, const unsigned char v[4], size_t nbytes) {
  unsigned char b[3] = {static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
                        static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
                        static_cast<unsigned char>((v[2] << 6) | v[3])};
  memcpy(d->out.buf + d->out.len, b, nbytes);
  d->out.len += nbytes;
}

int dec_Write(Filter *f, const void *data, int len) {
  auto *d = reinterpret_cast<B64Decoder *>(f);
  const auto *in = static_cast<const unsigned char *>(data);
  b64_Lock(&d->mutex);
  if (d->ended) {
    b64_Unlock(&d->mutex);
    errno = EPIPE;
    return -1;
  }
  int taken = 0;
  while (taken < len) {
    unsigned char val = d->map[in[taken]];
    if (val == B64_NONE) {
      if (d->strict) {
        // Characters before the bad one stay accepted; a call that starts at the bad one gets -1.
        b64_Unlock(&d->mutex);
        errno = EINVAL;
        return taken ? taken : -1;
      }
      taken++;  // line breaks and spaces pass a lenient decoder
      continue;
    }
    if (val == B64_PAD) {
      // A pad does not close a group: pending digits wait for more digits or for dec_End.
      taken++;
      continue;
    }
    DOVU_ASSERT(val < 64);
    if (d->npending < 3) {
      d->pending[d->npending++] = val;
      taken++;
      continue;
    }
    // The digit that completes a group counts as taken once its bytes are out, so that no
    // full group is ever left pending.
    if (!b64_Room(&d->out, 3, DEC)) {
      b64_Unlock(&d->mutex);
      return taken ? taken : -1;
    }
    d->pending[3] = val;
    taken++;
    dec_Bytes(d, d->pending, 3);
    d->npending = 0;
    b64_Unlock(&d->mutex);
    b64_Lock(&d->mutex);
    if (d->ended) break;
  }
  b64_Unlock(&d->mutex);
  return taken;
}

int dec_End(Filter *f) {
  auto *d = reinterpret_cast<B64Decoder *>(f);
  b64_Lock(&d->mutex);
  if (!d->ended && d->npending) {
    if (!b64_Room(&d->out, 2, DEC)) {
      b64_Unlock(&d->mutex);
      return -1;
    }
    unsigned char v[4] = {0, 0, 0, 0};
    memcpy(v, d->pending, d->npending);
    // Three digits carry 18 bits, hence 2 bytes; two carry 12, hence 1. A lone digit 19 becomes
    // the byte 76, its missing low bits zero.
    dec_Bytes(d, v, d->npending == 3 ? 2 : 1);
    d->npending = 0;
  }
  d->ended = 1;
  b64_Unlock(&d->mutex);
  return 0;
}

int dec_Read(Filter *f, void *buf, int size) {
  auto *d = reinterpret_cast<B64Decoder *>(f);
  b64_Lock(&d->mutex);
  int n = b64_Take(&d->out, buf, size);
  b64_Unlock(&d->mutex);
  return n;
}

size_t dec_Convert(Filter *, size_t count, int forward) {
  return forward ? b64_ToBytes(count) : b64_ToChars(count);
}

void dec_Destroy(Filter **fp) {
  auto *d = reinterpret_cast<B64Decoder *>(*fp);
  pthread_mutex_destroy(&d->mutex);
  typed_mem_Release(DEC, d->out.buf);
  typed_mem_Release(DEC, d);
  *fp = nullptr;
}

// Default attributes; false with errno = the mutex library's code.
bool b64_InitMutex(pthread_mutex_t *m) {
  // The pthread calls return their error code instead of setting errno.
  int r = pthread_mutex_init(m, nullptr);
  if (r != 0) errno = r;
  return r == 0;
}

}  // namespace

int base64_CheckAlphabet(const char *alphabet) {
  bool seen[256] = {};
  size_t n = 0;
  for (; alphabet[n] != '\0' && n <= B64_ALPHABET; n++) {
    auto c = static_cast<unsigned char>(alphabet[n]);
    if (seen[c]) break;
    seen[c] = true;
  }
  // Both tests are needed: a repeated character at index 65 stops the loop with n = 65, and only
  // the missing terminator there shows that the text is too long.
  if (n != B64_ALPHABET || alphabet[n] != '\0') {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

Filter *base64_NewEncoder(const char *alphabet) {
  if (!alphabet) alphabet = kStandardAlphabet;
  if (base64_CheckAlphabet(alphabet) == -1) return nullptr;
  auto *e = static_cast<B64Encoder *>(typed_mem_Zeroed(ENC, 1, sizeof(B64Encoder)));
  if (!e) return nullptr;
  e->ops = {enc_Read, enc_Write, enc_End, enc_Convert, enc_Destroy};
  e->alphabet = typed_mem_StrCopy(ENC, alphabet);
  // The mutex is initialised last, so the failure path has none to destroy.
  if (!e->alphabet || !b64_InitMutex(&e->mutex)) {
    typed_mem_Release(ENC, e->alphabet);
    typed_mem_Release(ENC, e);
    return nullptr;
  }
  return &e->ops;
}

Filter *base64_NewDecoder(const char *alphabet, int strict) {
  if (!alphabet) alphabet = kStandardAlphabet;
  if (base64_CheckAlphabet(alphabet) == -1) return nullptr;
  auto *d = static_cast<B64Decoder *>(typed_mem_Zeroed(DEC, 1, sizeof(B64Decoder)));
  if (!d) return nullptr;
  d->ops = {dec_Read, dec_Write, dec_End, dec_Convert, dec_Destroy};
  d->strict = strict ? 1 : 0;
  // Everything starts as foreign; the loop then enters the 64 digits and the pad. Since the
  // characters are distinct, no entry is overwritten.
  memset(d->map, B64_NONE, sizeof d->map);
  for (size_t i = 0; i < B64_ALPHABET; i++)
    d->map[static_cast<unsigned char>(alphabet[i])] =
        i == 64 ? B64_PAD : static_cast<unsigned char>(i);
  if (!b64_InitMutex(&d->mutex)) {
    typed_mem_Release(DEC, d);
    return nullptr;
  }
  return &d->ops;
}
