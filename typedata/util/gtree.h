// Red-black tree of caller items (opaque, non-null pointers) ordered by a caller comparison.
// The tree owns its nodes, never the items. It has no lock: the caller serialises all operations
// on one tree; the busy flag only guards against re-entry from the tree's own callbacks, which
// get EBUSY when they put or remove. Each tree has its own sentinel, so different trees may be
// used from different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Gtree;

// Negative: item1 sorts before item2; 0 equal; positive after.
using gtree_cmp_t = int(Gtree *g, const void *item1, const void *item2);
// Told after an item entered the tree / when it leaves it.
using gtree_add_t = void(Gtree *g, void *item);
using gtree_del_t = void(Gtree *g, void *item);
// Text of an item for gtree_Print.
using gtree_print_t = const char *(Gtree *g, const void *item);
// Walk callback: -1 stops the walk.
using gtree_walk_t = int(Gtree *g, void *item);

struct GtreeNode {
  uint32_t color;  // 1 red, 0 black
  GtreeNode *left;
  GtreeNode *right;
  GtreeNode *parent;  // null at the root
  void *item;
};

struct Gtree {
  void *arg;  // the caller's context value
  gtree_cmp_t *cmp;
  gtree_add_t *add;
  gtree_del_t *del;
  gtree_print_t *print;  // null: node addresses
  uint32_t size;
  GtreeNode *root;     // the sentinel when empty
  const char *mtype;   // null, or mtype_buf
  char mtype_buf[24];  // allocation type name of the tree and its nodes, cut to 23 characters
  uint8_t locked;      // busy: an operation that calls back is under way
  GtreeNode nil;       // this tree's sentinel
};

// A new empty tree allocated under mtype (null: untagged); null callbacks take the defaults
// (address order, nothing told). Null with errno on exhausted memory.
Gtree *gtree_New(void *arg, const char *mtype, gtree_cmp_t *cmp, gtree_add_t *add,
                 gtree_del_t *del, gtree_print_t *print);
// Removes every item (del told of each), releases the tree, sets *gp null. Not from callbacks.
void gtree_Destroy(Gtree **gp);
// The stored item equal to item, or null.
void *gtree_Get(Gtree *g, const void *item);
// 0 inserted, 1 replaced an equal item (del told of the old, add of the new), -1 with errno.
int gtree_Put(Gtree *g, void *item);
// As gtree_Put, with node memory of gtree_NodeSize() bytes allocated under the tree's mtype (or
// null); memory not needed (a replacement) is released.
int gtree_PutWithNode(Gtree *g, void *item, GtreeNode *node);
// 1 removed, 0 not stored, -1 with errno.
int gtree_Remove(Gtree *g, const void *item);
uint32_t gtree_Size(const Gtree *g);
size_t gtree_NodeSize();
void *gtree_First(Gtree *g);
void *gtree_Last(Gtree *g);
// The item after / before the stored item equal to item; null at the end or when not stored.
void *gtree_Next(Gtree *g, const void *item);
void *gtree_Prev(Gtree *g, const void *item);
// Count of items, with a new array of them in order under mtype in *listp; -1 on no memory.
int gtree_ItemArray(Gtree *g, void ***listp, const char *mtype);
// Calls walk for each item in order; 0 at the end, -1 when walk returned -1 (or EBUSY).
int gtree_Walk(Gtree *g, gtree_walk_t *walk);
// The tree's shape, one line per node, depth first.
void gtree_Print(Gtree *g, FILE *fp);
