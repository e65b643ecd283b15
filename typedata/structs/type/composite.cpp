// Structures, variable arrays and fixed arrays.
#include "typedata/structs/type/composite.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "typedata/structs/structs_internal.h"
#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

namespace {

// The items of a composite value: a structure's fields or an array's elements.
struct Items {
  const StructsField *fields;  // null for arrays
  const StructsType *etype;    // element type of arrays
  char *base;
  size_t count;
};

// Counts the fields up to the entry with a null name, which must end the list. The const is cast
// away so that one Items serves readers and writers alike; an Items made from const data may only
// go to helpers that read.
Items sc_Fields(const StructsType *type, const void *data) {
  const auto *f = static_cast<const StructsField *>(type->args[0].ptr);
  size_t n = 0;
  while (f[n].name) n++;
  return {f, nullptr, static_cast<char *>(const_cast<void *>(data)), n};
}

// The base may be null when count is 0, because no item is addressed then.
Items sc_Elems(const StructsType *type, const void *base, size_t count) {
  return {nullptr, structs_ArgType(type, 0), static_cast<char *>(const_cast<void *>(base)), count};
}

const StructsType *sc_Type(const Items &it, size_t i) {
  return it.fields ? it.fields[i].type : it.etype;
}
// Fields sit at their described offsets, elements back to back: with an element size of 12,
// element 3 starts at byte 36.
char *sc_Item(const Items &it, size_t i) {
  return it.fields ? it.base + it.fields[i].offset : it.base + i * it.etype->size;
}

// Releases items first..0 (those done before a failure), in reverse order; errno survives.
void sc_Undo(const Items &it, size_t done) {
  while (done-- > 0) structs_UninitKeep(sc_Type(it, done), sc_Item(it, done));
}

// Calls uninit directly, so errno may change here; callers save it before or set it afterwards.
void sc_FreeAll(const Items &it) {
  for (size_t i = 0; i < it.count; i++) sc_Type(it, i)->uninit(sc_Type(it, i), sc_Item(it, i));
}

// Takes the count from a alone, so the caller must make sure that b has as many items. Two empty
// values are equal.
int sc_EqualAll(const Items &a, const Items &b) {
  for (size_t i = 0; i < a.count; i++) {
    const StructsType *t = sc_Type(a, i);
    if (t->equal(t, sc_Item(a, i), sc_Item(b, i)) == 0) return 0;
  }
  return 1;
}

// The target items are treated as raw storage. If item 3 fails, items 2, 1 and 0 of the target are
// released and the source stays as it was; item 3 itself is left to the copy method that failed.
int sc_CopyAll(const Items &from, const Items &to) {
  for (size_t i = 0; i < from.count; i++) {
    const StructsType *t = sc_Type(from, i);
    if (t->copy(t, sc_Item(from, i), sc_Item(to, i)) == -1) {
      sc_Undo(to, i);
      return -1;
    }
  }
  return 0;
}

// A default value of the type in a temporary; null on failure.
void *sc_NewDefault(const StructsType *t) {
  void *d = typed_mem_Resize("TEMPORARY", nullptr, t->size);
  // A value whose init failed is not uninitialised, only its memory is released.
  if (d && t->init(t, d) == -1) {
    typed_mem_Release("TEMPORARY", d);
    return nullptr;
  }
  return d;
}

void sc_FreeDefault(const StructsType *t, void *d) {
  if (!d) return;
  structs_UninitKeep(t, d);
  typed_mem_Release("TEMPORARY", d);
}

// Code of the items: head (the array count, or nothing), bitmap, then the codes of the items
// that differ from their default. Arrays compare against one shared default element.
int sc_Encode(const Items &it, const unsigned char *head, size_t hlen, const char *mtype,
              structs_data *code) {
  // Rounds up without an addition that could wrap: 10 items give 1 + 1 = 2 bytes, 16 items give 2
  // + 0 = 2.
  size_t blen = it.count / 8 + (it.count % 8 != 0);
  auto *bits = static_cast<unsigned char *>(typed_mem_Zeroed("TEMPORARY", 1, blen));
  // Zeroed so that the cleanup finds null data for items that were skipped or not reached.
  auto *codes = static_cast<structs_data *>(typed_mem_Zeroed("TEMPORARY", it.count,
                                                             sizeof(structs_data)));
  void *shared = nullptr;
  int r = -1;
  size_t total = hlen + blen;
  if (!bits || !codes) goto done;
  // An empty array needs no default element, so none is built and no init can fail.
  if (!it.fields && it.count && !(shared = sc_NewDefault(it.etype))) goto done;
  for (size_t i = 0; i < it.count; i++) {
    const StructsType *t = sc_Type(it, i);
    void *def = shared;
    // Fields differ in type, so each gets its own default. It is freed right after the comparison,
    // which leaves only the shared one for the cleanup at the end.
    if (it.fields && !(def = sc_NewDefault(t))) goto done;
    int eq = t->equal(t, sc_Item(it, i), def);
    if (it.fields) sc_FreeDefault(t, def);
    // Only an exact 1 leaves the item out. With any other answer its full code is written, which
    // costs space but loses nothing.
    if (eq == 1) continue;
    // Item 10, for example, sets bit 2 of byte 1.
    bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    if (t->encode(t, "TEMPORARY", &codes[i], sc_Item(it, i)) == -1) goto done;
    total += codes[i].length;
  }
  // The length field of the result has 32 bits, so this must be settled before the total is
  // narrowed below.
  if (total > UINT32_MAX) {
    errno = ERANGE;
    goto done;
  }
  {
    // The block keeps these variables out of the scope that the earlier gotos jump across; C++
    // does not allow a jump past an initialised variable.
    auto *out = static_cast<unsigned char *>(typed_mem_Resize(mtype, nullptr, total));
    if (!out) goto done;
    unsigned char *p = out;
    if (hlen) memcpy(p, head, hlen), p += hlen;
    if (blen) memcpy(p, bits, blen), p += blen;
    for (size_t i = 0; i < it.count; i++) {
      // Item codes follow each other with no length between them, so decoding relies on each
      // type's decode to report exactly the bytes its encode wrote.
      if (codes[i].length) memcpy(p, codes[i].data, codes[i].length), p += codes[i].length;
    }
    code->data = out;
    code->length = static_cast<uint32_t>(total);
    r = 0;
  }
done:
  // Success and failure both pass through here; r tells them apart, and the finished buffer
  // already belongs to code.
  if (codes) {
    for (size_t i = 0; i < it.count; i++) typed_mem_Release("TEMPORARY", codes[i].data);
  }
  typed_mem_Release("TEMPORARY", codes);
  typed_mem_Release("TEMPORARY", bits);
  if (shared) sc_FreeDefault(it.etype, shared);
  return r;
}

// Decodes the bitmap at code and the items behind it; the bytes used, or -1 with every item
// done before the failure released.
long sc_Decode(const Items &it, const unsigned char *code, size_t cmax, char *ebuf, size_t emlen,
               const char *truncated) {
  // The same rounding as in sc_Encode, and the two must change together. Spare bits in the last
  // byte are not looked at: with 10 items these are bits 2 to 7 of byte 1.
  size_t blen = it.count / 8 + (it.count % 8 != 0);
  if (cmax < blen) {
    structs_Error(ebuf, emlen, "%s", truncated);
    errno = EINVAL;
    return -1;
  }
  size_t used = blen;
  for (size_t i = 0; i < it.count; i++) {
    const StructsType *t = sc_Type(it, i);
    // A set bit means a code follows for this item, a clear one that it takes its default through
    // init. Either way the item is written as raw storage, so the target must not hold live
    // values.
    if (structs_BitIsSet(code, i)) {
      int n = t->decode(t, code + used, cmax - used, sc_Item(it, i), ebuf, emlen);
      if (n == -1) {
        sc_Undo(it, i);
        return -1;
      }
      // A larger n would make cmax - used wrap at the next item and let its decode read past the
      // end of the code.
      DOVU_ASSERT(n >= 0 && static_cast<size_t>(n) <= cmax - used);
      used += static_cast<size_t>(n);
    } else if (t->init(t, sc_Item(it, i)) == -1) {
      sc_Undo(it, i);
      return -1;
    }
  }
  return static_cast<long>(used);
}

// Narrows the byte count to the int that decode methods return; a -1 from sc_Decode passes through
// with its errno.
int sc_Result(long used) {
  if (used > INT_MAX) {
    errno = ERANGE;
    return -1;
  }
  return static_cast<int>(used);
}

bool sc_Is(const StructsType *type, uint32_t tclass) { return type->tclass == tclass; }

int sc_Refuse() {
  errno = EINVAL;
  return -1;
}

// Bytes of count elements, refused when they do not fit.
bool sc_Bytes(size_t count, size_t esize, size_t *bytes) {
  // Divides because the product could wrap and pass for a small size, giving a buffer too short
  // for the elements. Size 0 skips the division.
  if (esize && count > SIZE_MAX / esize) {
    errno = ENOMEM;
    return false;
  }
  *bytes = count * esize;
  return true;
}

}  // namespace

// ---- Structure.

int structs_StructInit(const StructsType *type, void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_STRUCTURE)) return sc_Refuse();
  memset(data, 0, type->size);
  Items it = sc_Fields(type, data);
  for (size_t i = 0; i < it.count; i++) {
    const StructsField *field = &it.fields[i];
    // The methods of a type work with its own size, so a description that disagrees could let one
    // field run into the next.
    DOVU_ASSERT(field->size == field->type->size);
    if (field->type->init(field->type, sc_Item(it, i)) == -1) {
      // Only the fields before i are released; the failed init of field i must have cleaned up
      // after itself.
      sc_Undo(it, i);
      // Wipes what the released fields left behind, such as pointers to freed memory.
      memset(data, 0, type->size);
      return -1;
    }
  }
  return 0;
}

int structs_StructCopy(const StructsType *type, const void *from, void *to) {
  if (!sc_Is(type, STRUCTS_TYPE_STRUCTURE)) return sc_Refuse();
  // The target is overwritten without an uninit, so whatever it owned must have been released
  // before the call.
  memset(to, 0, type->size);
  if (sc_CopyAll(sc_Fields(type, from), sc_Fields(type, to)) == -1) {
    memset(to, 0, type->size);
    return -1;
  }
  return 0;
}

// A type that is not a structure gives 0, which reads as unequal; errno is not set.
int structs_StructEqual(const StructsType *type, const void *a, const void *b) {
  if (!sc_Is(type, STRUCTS_TYPE_STRUCTURE)) return 0;
  return sc_EqualAll(sc_Fields(type, a), sc_Fields(type, b));
}

// Keeps errno, so it can be called on an error path. The zeroing leaves no pointers to released
// memory in the record.
void structs_StructFree(const StructsType *type, void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_STRUCTURE)) return;
  int saved = errno;
  sc_FreeAll(sc_Fields(type, data));
  memset(data, 0, type->size);
  errno = saved;
}

int structs_StructEncode(const StructsType *type, const char *mtype, structs_data *code,
                         const void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_STRUCTURE)) return sc_Refuse();
  // No head is written, since the field list fixes the count. Decoding therefore needs the same
  // fields in the same order.
  return sc_Encode(sc_Fields(type, data), nullptr, 0, mtype, code);
}

int structs_StructDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                         void *data, char *ebuf, size_t emlen) {
  if (!sc_Is(type, STRUCTS_TYPE_STRUCTURE)) return sc_Refuse();
  return sc_Result(
      sc_Decode(sc_Fields(type, data), code, cmax, ebuf, emlen, "encoded structure is truncated"));
}

// ---- Variable array.

int structs_ArrayCopy(const StructsType *type, const void *from, void *to) {
  if (!sc_Is(type, STRUCTS_TYPE_ARRAY)) return sc_Refuse();
  structs_StoreArray(to, 0, nullptr);
  StructsArray src = structs_LoadArray(from);
  if (src.length == 0) return 0;
  const StructsType *etype = structs_ArgType(type, 0);
  const char *mtype = structs_ArgText(type, 1);
  size_t bytes;
  if (!sc_Bytes(src.length, etype->size, &bytes)) return -1;
  void *buf = typed_mem_Resize(mtype, nullptr, bytes);
  if (!buf) return -1;
  if (sc_CopyAll(sc_Elems(type, src.elems, src.length), sc_Elems(type, buf, src.length)) == -1) {
    typed_mem_Release(mtype, buf);
    return -1;
  }
  structs_StoreArray(to, src.length, buf);
  return 0;
}

int structs_ArrayEqual(const StructsType *type, const void *a, const void *b) {
  if (!sc_Is(type, STRUCTS_TYPE_ARRAY)) return 0;
  StructsArray x = structs_LoadArray(a), y = structs_LoadArray(b);
  if (x.length != y.length) return 0;
  return sc_EqualAll(sc_Elems(type, x.elems, x.length), sc_Elems(type, y.elems, y.length));
}

void structs_ArrayFree(const StructsType *type, void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_ARRAY)) return;
  int saved = errno;
  StructsArray a = structs_LoadArray(data);
  sc_FreeAll(sc_Elems(type, a.elems, a.length));
  typed_mem_Release(structs_ArgText(type, 1), a.elems);
  structs_StoreArray(data, 0, nullptr);
  errno = saved;
}

int structs_ArrayEncode(const StructsType *type, const char *mtype, structs_data *code,
                        const void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_ARRAY)) return sc_Refuse();
  StructsArray a = structs_LoadArray(data);
  unsigned char head[4] = {static_cast<unsigned char>(a.length >> 24),
                           static_cast<unsigned char>(a.length >> 16),
                           static_cast<unsigned char>(a.length >> 8),
                           static_cast<unsigned char>(a.length)};
  return sc_Encode(sc_Elems(type, a.elems, a.length), head, 4, mtype, code);
}

int structs_ArrayDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                        void *data, char *ebuf, size_t emlen) {
  if (!sc_Is(type, STRUCTS_TYPE_ARRAY)) return sc_Refuse();
  static const char truncated[] = "encoded array is truncated";
  if (cmax < 4) {
    structs_Error(ebuf, emlen, "%s", truncated);
    errno = EINVAL;
    return -1;
  }
  uint32_t count = (uint32_t{code[0]} << 24) | (uint32_t{code[1]} << 16) |
                   (uint32_t{code[2]} << 8) | code[3];
  // The bitmap must be there before anything is allocated for the count.
  if (cmax - 4 < size_t{count} / 8 + (count % 8 != 0)) {
    structs_Error(ebuf, emlen, "%s", truncated);
    errno = EINVAL;
    return -1;
  }
  const StructsType *etype = structs_ArgType(type, 0);
  const char *mtype = structs_ArgText(type, 1);
  void *buf = nullptr;
  size_t bytes;
  if (count) {
    if (!sc_Bytes(count, etype->size, &bytes)) return -1;
    if (!(buf = typed_mem_Resize(mtype, nullptr, bytes))) return -1;
  }
  long used = sc_Decode(sc_Elems(type, buf, count), code + 4, cmax - 4, ebuf, emlen, truncated);
  if (used == -1 || used + 4 > INT_MAX) {
    if (used != -1) {
      sc_FreeAll(sc_Elems(type, buf, count));
      errno = ERANGE;
    }
    typed_mem_Release(mtype, buf);
    return -1;
  }
  structs_StoreArray(data, count, buf);
  return static_cast<int>(used + 4);
}

// ---- Fixed array.

int structs_FixedArrayInit(const StructsType *type, void *data) {
  // The elements lie in the record itself, so there is no buffer to allocate, and the count is
  // fixed by args[2].
  Items it = sc_Elems(type, data, type->args[2].num);
  for (size_t i = 0; i < it.count; i++) {
    if (it.etype->init(it.etype, sc_Item(it, i)) == -1) {
      sc_Undo(it, i);
      return -1;
    }
  }
  return 0;
}

int structs_FixedArrayCopy(const StructsType *type, const void *from, void *to) {
  if (!sc_Is(type, STRUCTS_TYPE_FIXEDARRAY)) return sc_Refuse();
  return sc_CopyAll(sc_Elems(type, from, type->args[2].num), sc_Elems(type, to, type->args[2].num));
}

int structs_FixedArrayEqual(const StructsType *type, const void *a, const void *b) {
  if (!sc_Is(type, STRUCTS_TYPE_FIXEDARRAY)) return 0;
  return sc_EqualAll(sc_Elems(type, a, type->args[2].num), sc_Elems(type, b, type->args[2].num));
}

// Unlike the structure, the storage is not zeroed afterwards; the elements stay as their own
// uninit leaves them.
void structs_FixedArrayFree(const StructsType *type, void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_FIXEDARRAY)) return;
  int saved = errno;
  sc_FreeAll(sc_Elems(type, data, type->args[2].num));
  errno = saved;
}

// The code carries no count, so changing the count in the type changes the layout: 8 elements take
// one bitmap byte, 9 take two.
int structs_FixedArrayEncode(const StructsType *type, const char *mtype, structs_data *code,
                             const void *data) {
  if (!sc_Is(type, STRUCTS_TYPE_FIXEDARRAY)) return sc_Refuse();
  return sc_Encode(sc_Elems(type, data, type->args[2].num), nullptr, 0, mtype, code);
}

int structs_FixedArrayDecode(const StructsType *type, const unsigned char *code, size_t cmax,
                             void *data, char *ebuf, size_t emlen) {
  if (!sc_Is(type, STRUCTS_TYPE_FIXEDARRAY)) return sc_Refuse();
  return sc_Result(sc_Decode(sc_Elems(type, data, type->args[2].num), code, cmax, ebuf, emlen,
                             "encoded array is truncated"));
}
