// Variable arrays named by a path inside an instance.
#include <cerrno>
#include <climits>
#include <cstring>

#include "typedata/structs/structs_internal.h"
#include "typedata/structs/type/composite.h"
#include "typedata/util/typed_mem.h"

namespace {

// The storage of the variable array named by the path, or null (EINVAL when the item is
// something else). It may lie at any offset of a record: read and written through copies.
void *ao_Find(const StructsType **type, const char *name, void *data, int sw) {
  const StructsType *t = structs_LookupItem(*type, name, &data, sw);
  if (!t) return nullptr;
  if (t->tclass != STRUCTS_TYPE_ARRAY) {
    errno = EINVAL;
    return nullptr;
  }
  *type = t;
  return data;
}

int ao_Insert(const StructsType *type, void *arrp, uint32_t index) {
  const StructsType *etype = structs_ArgType(type, 0);
  size_t esize = etype->size;
  StructsArray arr = structs_LoadArray(arrp);
  if (index > arr.length) {
    errno = EDOM;
    return -1;
  }
  if (arr.length == UINT32_MAX || (esize && size_t{arr.length} + 2 > SIZE_MAX / esize)) {
    errno = ENOMEM;
    return -1;
  }
  void *buf = typed_mem_Resize(structs_ArgText(type, 1), arr.elems, (size_t{arr.length} + 2) * esize);
  if (!buf) return -1;
  structs_StoreArray(arrp, arr.length, buf);
  char *base = static_cast<char *>(buf);
  // The new element is built in the spare slot behind the length, then moved into place.
  char *spare = base + (size_t{arr.length} + 1) * esize;
  if (etype->init(etype, spare) == -1) return -1;
  memmove(base + (size_t{index} + 1) * esize, base + size_t{index} * esize,
          (size_t{arr.length} - index) * esize);
  memmove(base + size_t{index} * esize, spare, esize);
  structs_StoreArray(arrp, arr.length + 1, buf);
  return 0;
}

// An index component: decimal digits up to the next '.' or the end; saturated.
bool ao_Index(const char *comp, uint64_t *index) {
  const char *end = strchr(comp, '.');
  size_t len = end ? static_cast<size_t>(end - comp) : strlen(comp);
  if (len == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (comp[i] < '0' || comp[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(comp[i] - '0');
    // Capping at 2^32 keeps v * 10 + 9 within 64 bits however many digits follow, and still
    // exceeds every possible length.
    if (v > UINT32_MAX) v = uint64_t{UINT32_MAX} + 1;
  }
  *index = v;
  return true;
}

}  // namespace

int structs_ArrayLength(const StructsType *type, const char *name, const void *data) {
  void *arrp = ao_Find(&type, name, const_cast<void *>(data), 0);
  if (!arrp) return -1;
  uint32_t length = structs_LoadArray(arrp).length;
  if (length > INT_MAX) {
    errno = ERANGE;
    return -1;
  }
  return static_cast<int>(length);
}

int structs_ArrayInsert(const StructsType *type, const char *name, uint32_t index, void *data) {
  void *arrp = ao_Find(&type, name, data, 0);
  return arrp ? ao_Insert(type, arrp, index) : -1;
}

int structs_ArrayDelete(const StructsType *type, const char *name, uint32_t index, void *data) {
  void *arrp = ao_Find(&type, name, data, 0);
  if (!arrp) return -1;
  StructsArray arr = structs_LoadArray(arrp);
  if (index >= arr.length) {
    errno = EDOM;
    return -1;
  }
  const StructsType *etype = structs_ArgType(type, 0);
  size_t esize = etype->size;
  char *base = static_cast<char *>(arr.elems);
  structs_UninitKeep(etype, base + size_t{index} * esize);
  arr.length--;
  structs_StoreArray(arrp, arr.length, arr.elems);
  memmove(base + size_t{index} * esize, base + (size_t{index} + 1) * esize,
          (size_t{arr.length} - index) * esize);
  return 0;
}

int structs_ArrayReset(const StructsType *type, const char *name, void *data) {
  void *arrp = ao_Find(&type, name, data, 1);
  if (!arrp) return -1;
  structs_ArrayFree(type, arrp);
  return 0;
}

int structs_ArraySetLength(const StructsType *type, const char *name, uint32_t length, void *data,
                           int do_init) {
  void *arrp = ao_Find(&type, name, data, 0);
  if (!arrp) return -1;
  StructsArray arr = structs_LoadArray(arrp);
  if (length == arr.length) return 0;
  const char *mtype = structs_ArgText(type, 1);
  if (length == 0) {
    typed_mem_Release(mtype, arr.elems);
    structs_StoreArray(arrp, 0, nullptr);
    return 0;
  }
  const StructsType *etype = structs_ArgType(type, 0);
  size_t esize = etype->size;
  if (esize && length > SIZE_MAX / esize) {
    errno = ENOMEM;
    return -1;
  }
  void *buf = typed_mem_Resize(mtype, arr.elems, size_t{length} * esize);
  if (!buf) return -1;
  structs_StoreArray(arrp, arr.length, buf);
  char *base = static_cast<char *>(buf);
  if (length > arr.length) {
    memset(base + size_t{arr.length} * esize, 0, (size_t{length} - arr.length) * esize);
    if (do_init) {
      // Only initialised elements may belong to the array.
      for (uint32_t i = arr.length; i < length; i++) {
        if (etype->init(etype, base + size_t{i} * esize) == -1) {
          structs_StoreArray(arrp, i, buf);
          return -1;
        }
      }
    }
  }
  structs_StoreArray(arrp, length, buf);
  return 0;
}

int structs_ArrayPreparePath(const StructsType *type, const char *name, void *data) {
  if (!name || !*name) return 0;
  char *path = typed_mem_StrCopy("TEMPORARY", name);
  if (!path) return -1;
  int r = 0;
  // Each position: the start, then every '.'; the prefix before it names an item.
  for (char *pos = path; pos; pos = strchr(pos + 1, '.')) {
    bool start = pos == path;
    char saved = *pos;
    *pos = '\0';
    void *item = data;
    const StructsType *t = structs_LookupItem(type, path, &item, 1);
    *pos = saved;
    if (!t) {
      r = -1;
      break;
    }
    if (t->tclass != STRUCTS_TYPE_ARRAY) continue;
    uint64_t index;
    const char *comp = start ? pos : pos + 1;
    uint32_t length = structs_LoadArray(item).length;
    if (!ao_Index(comp, &index) || index > length) {
      errno = ENOENT;
      r = -1;
      break;
    }
    if (index == length && ao_Insert(t, item, static_cast<uint32_t>(index)) == -1) {
      r = -1;
      break;
    }
  }
  typed_mem_Release("TEMPORARY", path);
  return r;
}
