// Item paths and the item operations.
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstring>

#include "typedata/structs/structs_internal.h"
#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

namespace {

// Does the path start with this name, followed by its end or a '.'? The rest is set after it.
bool sx_MatchName(const char *path, const char *name, const char **rest) {
  size_t n = strlen(name);
  // The byte after the name must end the component, so the name "a" matches "a" and "a.b" but not
  // "ab". For "a.b" the rest is "b"; for "a" it is null.
  if (strncmp(path, name, n) != 0 || (path[n] != '\0' && path[n] != '.')) return false;
  *rest = path[n] == '.' ? path + n + 1 : nullptr;
  return true;
}

// An array index: decimal digits only, up to the '.' or the end. Saturates, so that a huge index
// lands past any length (EDOM) instead of wrapping.
bool sx_ParseIndex(const char *comp, size_t len, uint32_t *index) {
  if (len == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (comp[i] < '0' || comp[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(comp[i] - '0');
    // Clamping in each round also keeps the next multiplication within 64 bits: "4294967296"
    // becomes 4294967295, and further digits leave it there.
    if (v > UINT32_MAX) v = UINT32_MAX;
  }
  *index = static_cast<uint32_t>(v);
  return true;
}

// The member of a union that is current; a union naming none of its members is broken.
const StructsUnionField *sx_CurrentMember(const StructsType *type, const StructsUnion &un) {
  const auto *f = static_cast<const StructsUnionField *>(type->args[0].ptr);
  for (; f->name; f++) {
    if (un.field_name && strcmp(un.field_name, f->name) == 0) return f;
  }
  DOVU_ASSERT(0);
}

const StructsType *sx_Lookup(const StructsType *type, const char *path, void **datap, int sw) {
  void *data = *datap;
  for (;;) {
    if (!path || !*path) {
      *datap = data;
      return type;
    }
    if (type->tclass == STRUCTS_TYPE_PRIMITIVE) {
      errno = ENOENT;
      return nullptr;
    }
    while (type->tclass == STRUCTS_TYPE_POINTER) {
      data = structs_LoadPtr(data);
      type = structs_ArgType(type, 0);
      if (!data) {  // nothing is there to name
        errno = ENOENT;
        return nullptr;
      }
    }
    const char *dot = strchr(path, '.');
    const char *next = dot ? dot + 1 : nullptr;
    size_t clen = dot ? static_cast<size_t>(dot - path) : strlen(path);
    switch (type->tclass) {
      case STRUCTS_TYPE_PRIMITIVE:
        errno = ENOENT;
        return nullptr;
      case STRUCTS_TYPE_ARRAY:
      case STRUCTS_TYPE_FIXEDARRAY: {
        bool fixed = type->tclass == STRUCTS_TYPE_FIXEDARRAY;
        if (strcmp(path, "length") == 0) {
          // The fixed array's count lies in its (read-only) type record. A variable array may
          // lie at any offset: its length word is named by its place, not through the record.
          *datap = fixed ? const_cast<uintptr_t *>(&type->args[2].num)
                         : static_cast<void *>(static_cast<char *>(data) +
                                               offsetof(StructsArray, length));
          return &LengthItemType;
        }
        uint32_t index;
        if (!sx_ParseIndex(path, clen, &index)) {
          errno = ENOENT;
          return nullptr;
        }
        const StructsType *etype = structs_ArgType(type, 0);
        uint64_t length;
        char *base;
        if (fixed) {
          length = type->args[2].num;
          base = static_cast<char *>(data);
        } else {
          StructsArray arr = structs_LoadArray(data);
          length = arr.length;
          base = static_cast<char *>(arr.elems);
        }
        if (index >= length) {
          errno = EDOM;
          return nullptr;
        }
        data = base + static_cast<size_t>(index) * etype->size;
        type = etype;
        path = next;
        break;
      }
      case STRUCTS_TYPE_STRUCTURE: {
        const auto *f = static_cast<const StructsField *>(type->args[0].ptr);
        const char *rest = nullptr;
        while (f->name && !sx_MatchName(path, f->name, &rest)) f++;
        if (!f->name) {
          errno = ENOENT;
          return nullptr;
        }
        data = static_cast<char *>(data) + f->offset;
        type = f->type;
        path = rest;
        break;
      }
      case STRUCTS_TYPE_UNION: {
        if (strcmp(path, "field_name") == 0) {
          *datap = static_cast<char *>(data) + offsetof(StructsUnion, field_name);
          return &FieldNameItemType;
        }
        const StructsUnion un = structs_LoadUnion(data);
        const StructsUnionField *cur = sx_CurrentMember(type, un);
        const char *rest = nullptr;
        if (sx_MatchName(path, cur->name, &rest)) {
          data = un.un;
          type = cur->type;
          path = rest;
          break;
        }
        if (!sw) {
          errno = ENOENT;
          return nullptr;
        }
        const auto *f = static_cast<const StructsUnionField *>(type->args[0].ptr);
        while (f->name && !sx_MatchName(path, f->name, &rest)) f++;
        if (!f->name) {
          errno = ENOENT;
          return nullptr;
        }
        // Build the new member completely, the rest of the path found in it, before the old one
        // goes: a failure leaves the union as it was.
        const char *mtype = structs_ArgText(type, 1);
        void *mem = typed_mem_Resize(mtype, nullptr, f->type->size);
        if (!mem) return nullptr;
        if (f->type->init(f->type, mem) == -1) {
          typed_mem_Release(mtype, mem);
          return nullptr;
        }
        void *item = mem;
        const StructsType *itype = sx_Lookup(f->type, rest, &item, 1);
        if (!itype) {
          structs_UninitKeep(f->type, mem);
          typed_mem_Release(mtype, mem);
          return nullptr;
        }
        structs_UninitKeep(cur->type, un.un);
        typed_mem_Release(mtype, un.un);
        structs_StoreUnion(data, f->name, mem);
        *datap = item;
        return itype;
      }
      default:
        DOVU_ASSERT(0);
    }
  }
}

// Writes to the synthetic "length" items would change a read-only type record or the length
// word of a live array behind its elements' back.
bool sx_ReadOnly(const StructsType *type) {
  // Recognised by the record's address. The "field_name" record needs no such test, as its own
  // init and copy slots already fail with ENOSYS.
  if (type != &LengthItemType) return false;
  errno = ENOSYS;
  return true;
}

// Moves a finished temporary value over the item: the old value released, ownership moved.
void sx_Replace(const StructsType *type, void *item, void *temp) {
  // The old value must be released before the copy below overwrites the only pointers to its
  // memory.
  structs_UninitKeep(type, item);
  memcpy(item, temp, type->size);
  // Only the block is released, without uninit: the memory the value owns now belongs to the item
  // and would otherwise be freed twice.
  typed_mem_Release("TEMPORARY", temp);
}

}  // namespace

const StructsType *structs_LookupItem(const StructsType *type, const char *name, void **datap,
                                      int set_union) {
  return sx_Lookup(type, name, datap, set_union);
}

int structs_InitItem(const StructsType *type, const char *name, void *data) {
  // Lookup must come first: it replaces type and data by those of the item, and the read-only test
  // looks at the item's type.
  if (!(type = structs_LookupItem(type, name, &data, 0)) || sx_ReadOnly(type)) return -1;
  return type->init(type, data);
}

int structs_ResetItem(const StructsType *type, const char *name, void *data) {
  if (!(type = structs_LookupItem(type, name, &data, 0)) || sx_ReadOnly(type)) return -1;
  void *temp = typed_mem_Zeroed("TEMPORARY", 1, type->size);
  if (!temp) return -1;
  // The default is built aside, so a failing init leaves the item as it was. By contract a failed
  // init owns nothing, so releasing the block is enough.
  if (type->init(type, temp) == -1) {
    typed_mem_Release("TEMPORARY", temp);
    return -1;
  }
  sx_Replace(type, data, temp);
  return 0;
}

int structs_ReleaseItem(const StructsType *type, const char *name, void *data) {
  if (!(type = structs_LookupItem(type, name, &data, 0))) return -1;
  // Afterwards the item counts as uninitialised storage and needs an init or a copy into it before
  // its next use.
  structs_UninitKeep(type, data);
  return 0;
}

int structs_CopyItemOut(const StructsType *type, const char *name, const void *from, void *to) {
  // The const is dropped only to fit the lookup's signature; with set_union 0 the lookup does not
  // write to the instance.
  void *item = const_cast<void *>(from);
  if (!(type = structs_LookupItem(type, name, &item, 0))) return -1;
  return type->copy(type, item, to);
}

int structs_CopyItemIn(const StructsType *type, const void *from, const char *name, void *to) {
  if (!(type = structs_LookupItem(type, name, &to, 0)) || sx_ReadOnly(type)) return -1;
  void *temp = typed_mem_Resize("TEMPORARY", nullptr, type->size);
  if (!temp) return -1;
  // The copy is complete before the old value is released, so "from" may be the item itself or
  // refer to memory it owns.
  if (type->copy(type, from, temp) == -1) {
    typed_mem_Release("TEMPORARY", temp);
    return -1;
  }
  sx_Replace(type, to, temp);
  return 0;
}

int structs_ItemsEqual(const StructsType *type, const char *name, const void *a, const void *b) {
  void *ia = const_cast<void *>(a);
  void *ib = const_cast<void *>(b);
  const StructsType *ta = structs_LookupItem(type, name, &ia, 0);
  // A path through a union member that only one of the instances currently holds fails here, so
  // the result is -1 and not 0.
  if (!ta || !structs_LookupItem(type, name, &ib, 0)) return -1;
  return ta->equal(ta, ia, ib);
}

char *structs_ItemToText(const StructsType *type, const char *name, const void *data,
                         const char *mtype) {
  void *item = const_cast<void *>(data);
  if (!(type = structs_LookupItem(type, name, &item, 0))) return nullptr;
  return type->ascify(type, mtype, item);
}

int structs_LeafFromText(const StructsType *leaf, const char *ascii, void *item, char *ebuf,
                         size_t emlen) {
  char own[1];
  if (!ascii) ascii = "";
  // Without a caller's buffer a one-byte one stands in, so binify is handed a valid pointer;
  // messages are then cut to the empty text.
  if (!ebuf) {
    ebuf = own;
    emlen = 1;
  }
  // Emptied first, so that after a failure an empty buffer shows that binify left no message and
  // the text of errno is needed.
  if (emlen) ebuf[0] = '\0';
  // A null leaf counts as a failed parse with EINVAL, so the result of a failed lookup can be
  // passed in directly.
  if (!leaf || leaf->binify(leaf, ascii, item, ebuf, emlen) == -1) {
    // Kept in a variable because producing the message may change errno.
    int err = leaf ? errno : EINVAL;
    if (emlen && ebuf[0] == '\0') structs_ErrorText(ebuf, emlen, err);
    errno = err;
    return -1;
  }
  return 0;
}

int structs_ItemFromText(const StructsType *type, const char *name, const char *ascii, void *data,
                         char *ebuf, size_t emlen) {
  char own[1];
  if (!ebuf) {
    ebuf = own;
    emlen = 1;
  }
  // A union on the path is switched before the text is parsed: if "b" is parsed while "a" is
  // current, the union holds "b" afterwards even when the parse fails.
  if (!(type = structs_LookupItem(type, name, &data, 1))) {
    int err = errno;
    if (emlen) structs_ErrorText(ebuf, emlen, err);
    errno = err;
    return -1;
  }
  return structs_LeafFromText(type, ascii, data, ebuf, emlen);
}

int structs_EncodeItem(const StructsType *type, const char *name, const void *data,
                       const char *mtype, structs_data *code) {
  void *item = const_cast<void *>(data);
  // Cleared before the lookup, so that a path that is not found also leaves the empty code.
  code->length = 0;
  code->data = nullptr;
  if (!(type = structs_LookupItem(type, name, &item, 0))) return -1;
  if (type->encode(type, mtype, code, item) == -1) {
    // Drops what a failing encoder may have stored. Nothing is released here, so the encoder must
    // have freed its own buffer before it failed.
    code->length = 0;
    code->data = nullptr;
    return -1;
  }
  return 0;
}

int structs_DecodeItem(const StructsType *type, const char *name, const structs_data *code,
                       void *data, char *ebuf, size_t emlen) {
  // With emlen 0 the later tests need to look only at the length, not at the pointer as well.
  if (!ebuf) emlen = 0;
  if (emlen) ebuf[0] = '\0';
  if (!(type = structs_LookupItem(type, name, &data, 0))) {
    int err = errno;
    structs_ErrorText(ebuf, emlen, err);
    errno = err;
    return -1;
  }
  void *temp = typed_mem_Zeroed("TEMPORARY", 1, type->size);
  if (!temp) return -1;
  // Decoding goes into a temporary, so truncated or bad code never touches the item. A failed
  // decode leaves nothing owned in it, and only the block is released.
  int clen = type->decode(type, code->data, code->length, temp, ebuf, emlen);
  if (clen == -1) {
    int err = errno;
    typed_mem_Release("TEMPORARY", temp);
    if (emlen && ebuf[0] == '\0') structs_ErrorText(ebuf, emlen, err);
    errno = err;
    return -1;
  }
  // Holds the type's decode to its contract: for 6 bytes of code a 4-byte type may report 4,
  // leaving 2 to the caller, but never 7.
  DOVU_ASSERT(clen >= 0 && static_cast<uint32_t>(clen) <= code->length);
  sx_Replace(type, data, temp);
  return clen;
}

// ---- Leaf paths.

namespace {

// The result under construction: the first count of cap slots hold texts. Array and texts use the
// same mtype, so structs_FreeTexts can release a partial list as well as a full one.
struct PathList {
  char **list;
  size_t count;
  size_t cap;
  const char *mtype;
};

// Declared ahead because the walk is mutually recursive: sx_Walk calls the two helpers below, and
// they lead back to it for each child.
int sx_Walk(PathList *pl, const StructsType *type, const void *data, const char *path);

// Walks one child item under the path prefix.sub (the prefix's "." left out at the top).
int sx_WalkChild(PathList *pl, const StructsType *type, const void *data, const char *prefix,
                 const char *sub, uint32_t index) {
  char *path;
  // Under the prefix "a" the field "x" gives "a.x" and the element 2 gives "a.2"; at the top the
  // same children are "x" and "2". A null sub selects the index.
  int r = sub ? typed_mem_Printf(pl->mtype, &path, "%s%s%s", prefix, *prefix ? "." : "", sub)
              : typed_mem_Printf(pl->mtype, &path, "%s%s%u", prefix, *prefix ? "." : "", index);
  if (r == -1) return -1;
  r = sx_Walk(pl, type, data, path);
  // Released whatever the result, since sx_Walk keeps its own copy of the path for each leaf.
  typed_mem_Release(pl->mtype, path);
  return r;
}

int sx_WalkElems(PathList *pl, const StructsType *etype, const char *base, uint64_t length,
                 const char *path) {
  // For an empty array the loop does not run, so its null elems pointer is not used.
  for (uint64_t i = 0; i < length; i++) {
    if (sx_WalkChild(pl, etype, base + static_cast<size_t>(i) * etype->size, path, nullptr,
                     static_cast<uint32_t>(i)) == -1)
      return -1;
  }
  return 0;
}

int sx_Walk(PathList *pl, const StructsType *type, const void *data, const char *path) {
  while (type->tclass == STRUCTS_TYPE_POINTER) {
    data = structs_LoadPtr(data);
    type = structs_ArgType(type, 0);
    if (!data) return 0;  // nothing there, so no leaves
  }
  switch (type->tclass) {
    case STRUCTS_TYPE_PRIMITIVE: {
      if (pl->count == pl->cap) {
        if (pl->cap > (SIZE_MAX / sizeof(char *) - 64) / 2) {
          errno = ENOMEM;
          return -1;
        }
        size_t cap = pl->cap * 2 + 64;
        void *list = typed_mem_Resize(pl->mtype, pl->list, cap * sizeof(char *));
        if (!list) return -1;
        pl->list = static_cast<char **>(list);
        pl->cap = cap;
      }
      char *copy = typed_mem_StrCopy(pl->mtype, path);
      if (!copy) return -1;
      pl->list[pl->count++] = copy;
      return 0;
    }
    case STRUCTS_TYPE_ARRAY: {
      const StructsArray arr = structs_LoadArray(data);
      return sx_WalkElems(pl, structs_ArgType(type, 0), static_cast<const char *>(arr.elems),
                          arr.length, path);
    }
    case STRUCTS_TYPE_FIXEDARRAY:
      return sx_WalkElems(pl, structs_ArgType(type, 0), static_cast<const char *>(data),
                          type->args[2].num, path);
    case STRUCTS_TYPE_STRUCTURE: {
      for (const auto *f = static_cast<const StructsField *>(type->args[0].ptr); f->name; f++) {
        if (sx_WalkChild(pl, f->type, static_cast<const char *>(data) + f->offset, path,
                         f->name, 0) == -1)
          return -1;
      }
      return 0;
    }
    case STRUCTS_TYPE_UNION: {
      const StructsUnion un = structs_LoadUnion(data);
      const StructsUnionField *cur = sx_CurrentMember(type, un);
      return sx_WalkChild(pl, cur->type, un.un, path, cur->name, 0);
    }
    default:
      DOVU_ASSERT(0);
  }
}

}  // namespace

int structs_ListPaths(const StructsType *type, const void *data, char ***listp, const char *mtype) {
  PathList pl = {nullptr, 0, 0, mtype};
  // The count is returned as an int, so a list too long for one is discarded with ERANGE.
  if (sx_Walk(&pl, type, data, "") == -1 || pl.count > INT_MAX) {
    // Taken before the cleanup and restored after it, so the caller sees the reason the walk
    // failed.
    int err = pl.count > INT_MAX ? ERANGE : errno;
    structs_FreeTexts(pl.list, pl.count, mtype);
    *listp = nullptr;
    errno = err;
    return -1;
  }
  *listp = pl.list;
  return static_cast<int>(pl.count);
}
