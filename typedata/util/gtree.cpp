// Red-black tree with a sentinel of its own per tree.
#include "typedata/util/gtree.h"

#include <cerrno>
#include <cstring>

#include "typedata/util/dovu_assert.h"
#include "typedata/util/typed_mem.h"

namespace {

// Black is 0, so a zeroed node reads as black.
constexpr uint32_t GT_RED = 1;
constexpr uint32_t GT_BLACK = 0;

// Compares instead of subtracting, since the difference of two addresses need not fit an int.
int gt_DefaultCmp(Gtree *, const void *a, const void *b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
void gt_Nothing(Gtree *, void *) {}

// The sentinel is a member of the Gtree, so leaf links point into the tree's own block and a Gtree
// must not be copied or moved by value.
inline GtreeNode *gt_Nil(Gtree *g) { return &g->nil; }

// The node holding an item equal to item, or the sentinel; *parentp the last node visited.
GtreeNode *gt_Find(Gtree *g, const void *item, GtreeNode **parentp) {
  // Stays null when the tree is empty or the root itself matches; gtree_PutWithNode takes a null
  // parent without a match to mean that the new node becomes the root.
  GtreeNode *parent = nullptr;
  GtreeNode *n = g->root;
  while (n != gt_Nil(g)) {
    int c = g->cmp(g, item, n->item);
    if (c == 0) break;
    parent = n;
    n = c < 0 ? n->left : n->right;
  }
  if (parentp) *parentp = parent;
  return n;
}

// Needs a real right child: y takes x's place and x becomes its left child. The order of items is
// unchanged.
void gt_RotateLeft(Gtree *g, GtreeNode *x) {
  GtreeNode *y = x->right;
  x->right = y->left;
  // The sentinel's parent must not be written here: gt_RemoveFixup may be holding the sentinel as
  // x and reads x->parent again after rotating the sibling.
  if (y->left != gt_Nil(g)) y->left->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    g->root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void gt_RotateRight(Gtree *g, GtreeNode *x) {
  GtreeNode *y = x->left;
  x->left = y->right;
  if (y->right != gt_Nil(g)) y->right->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    g->root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

// Repairs a red x under a red parent. A red parent is never the root, which is kept black, so gp
// exists. Example: putting 1, 2, 3 leaves red 3 under red 2; 2 turns black, 1 red, and a left
// rotation at 1 makes 2 the root over red 1 and 3.
void gt_InsertFixup(Gtree *g, GtreeNode *x) {
  while (x != g->root && x->parent->color == GT_RED) {
    GtreeNode *p = x->parent, *gp = p->parent;
    if (p == gp->left) {
      GtreeNode *u = gp->right;
      // With a red uncle recolouring is enough: black counts stay equal, but gp is now red and may
      // clash with its own parent, so the loop goes on two levels higher.
      if (u->color == GT_RED) {
        p->color = GT_BLACK;
        u->color = GT_BLACK;
        gp->color = GT_RED;
        x = gp;
      } else {
        // An inner grandchild is first turned into an outer one. With gp 3, p 1 and x 2, the
        // rotation puts 2 above 1 and x becomes 1, so the steps below lift 2 over 1 and 3.
        if (x == p->right) {
          x = p;
          gt_RotateLeft(g, x);
        }
        x->parent->color = GT_BLACK;
        x->parent->parent->color = GT_RED;
        gt_RotateRight(g, x->parent->parent);
      }
    } else {
      GtreeNode *u = gp->left;
      if (u->color == GT_RED) {
        p->color = GT_BLACK;
        u->color = GT_BLACK;
        gp->color = GT_RED;
        x = gp;
      } else {
        if (x == p->left) {
          x = p;
          gt_RotateRight(g, x);
        }
        x->parent->color = GT_BLACK;
        x->parent->parent->color = GT_RED;
        gt_RotateLeft(g, x->parent->parent);
      }
    }
  }
  // Covers both a first node, which arrives red, and a root reddened by the recolouring.
  g->root->color = GT_BLACK;
}

// Paths through x are one black node short. x may be the sentinel, so its parent must have been
// set by gt_Unlink. The sibling w is always a real node, because its side has at least one black
// more.
void gt_RemoveFixup(Gtree *g, GtreeNode *x) {
  while (x != g->root && x->color == GT_BLACK) {
    if (x == x->parent->left) {
      GtreeNode *w = x->parent->right;
      // A red sibling is rotated above the parent, which gives x a black sibling and a red parent
      // for the cases below.
      if (w->color == GT_RED) {
        w->color = GT_BLACK;
        x->parent->color = GT_RED;
        gt_RotateLeft(g, x->parent);
        w = x->parent->right;
      }
      // Reddening w makes both sides equally short, so the shortage moves to the parent. If that
      // is red, the loop ends and the last line blackens it.
      if (w->left->color == GT_BLACK && w->right->color == GT_BLACK) {
        w->color = GT_RED;
        x = x->parent;
      } else {
        // Only the near child of w is red: rotating at w brings a red node to the far side, which
        // the final rotation needs.
        if (w->right->color == GT_BLACK) {
          w->left->color = GT_BLACK;
          w->color = GT_RED;
          gt_RotateRight(g, w);
          w = x->parent->right;
        }
        w->color = x->parent->color;
        x->parent->color = GT_BLACK;
        w->right->color = GT_BLACK;
        gt_RotateLeft(g, x->parent);
        // The rotation has supplied the missing black, so setting x to the root just ends the
        // loop.
        x = g->root;
      }
    } else {
      GtreeNode *w = x->parent->left;
      if (w->color == GT_RED) {
        w->color = GT_BLACK;
        x->parent->color = GT_RED;
        gt_RotateRight(g, x->parent);
        w = x->parent->left;
      }
      if (w->right->color == GT_BLACK && w->left->color == GT_BLACK) {
        w->color = GT_RED;
        x = x->parent;
      } else {
        if (w->left->color == GT_BLACK) {
          w->right->color = GT_BLACK;
          w->color = GT_RED;
          gt_RotateLeft(g, w);
          w = x->parent->left;
        }
        w->color = x->parent->color;
        x->parent->color = GT_BLACK;
        w->left->color = GT_BLACK;
        gt_RotateRight(g, x->parent);
        x = g->root;
      }
    }
  }
  x->color = GT_BLACK;
}

// Unlinks the item of node z (del already told), releases the unlinked node.
void gt_Unlink(Gtree *g, GtreeNode *z) {
  GtreeNode *nil = gt_Nil(g);
  GtreeNode *y = z;
  // With two children, the in-order successor's node is taken out instead; it has no left child,
  // so at most one real child has to be relinked.
  if (z->left != nil && z->right != nil) {
    y = z->right;
    while (y->left != nil) y = y->left;
  }
  GtreeNode *x = y->left != nil ? y->left : y->right;
  x->parent = y->parent;  // also into the sentinel: the fix-up climbs from it
  if (!y->parent)
    g->root = x;
  else if (y == y->parent->left)
    y->parent->left = x;
  else
    y->parent->right = x;
  // Items move between nodes, so the node released may not be z. Removing 2 from 2 over 1 and 3
  // puts item 3 in the root node and frees the node that held 3. Node pointers must not be kept
  // across a removal.
  if (y != z) z->item = y->item;
  // Taking out a red node changes no black count.
  if (y->color == GT_BLACK) gt_RemoveFixup(g, x);
  typed_mem_Release(g->mtype, y);
  g->size--;
}

GtreeNode *gt_Min(Gtree *g, GtreeNode *n) {
  while (n->left != gt_Nil(g)) n = n->left;
  return n;
}
GtreeNode *gt_Max(Gtree *g, GtreeNode *n) {
  while (n->right != gt_Nil(g)) n = n->right;
  return n;
}
// Without a right subtree, the successor is the first ancestor reached from its left side. In 2
// over 1 and 3, 1 leads to 2, while 3 climbs past the root and gives null.
GtreeNode *gt_Succ(Gtree *g, GtreeNode *n) {
  if (n->right != gt_Nil(g)) return gt_Min(g, n->right);
  GtreeNode *p = n->parent;
  while (p && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}
GtreeNode *gt_Pred(Gtree *g, GtreeNode *n) {
  if (n->left != gt_Nil(g)) return gt_Max(g, n->left);
  GtreeNode *p = n->parent;
  while (p && n == p->left) {
    n = p;
    p = p->parent;
  }
  return p;
}

// Recursion goes only as deep as the tree is high. Each level indents by two spaces, and sentinel
// children are not printed.
void gt_PrintNode(Gtree *g, FILE *fp, GtreeNode *n, int depth, const char *label) {
  for (int i = 0; i < depth; i++) fputs("  ", fp);
  fprintf(fp, "%s: ", label);
  if (g->print)
    fprintf(fp, "%s", g->print(g, n->item));
  else
    fprintf(fp, "%p", static_cast<void *>(n));
  fprintf(fp, " %s\n", n->color == GT_RED ? "RED" : "BLACK");
  if (n->left != gt_Nil(g)) gt_PrintNode(g, fp, n->left, depth + 1, "LEFT");
  if (n->right != gt_Nil(g)) gt_PrintNode(g, fp, n->right, depth + 1, "RIGHT");
}

}  // namespace

Gtree *gtree_New(void *arg, const char *mtype, gtree_cmp_t *cmp, gtree_add_t *add,
                 gtree_del_t *del, gtree_print_t *print) {
  // Zeroing also sets size, the busy flag, the type name and the sentinel's parent to their
  // starting values.
  auto *g = static_cast<Gtree *>(typed_mem_Zeroed(mtype, 1, sizeof(Gtree)));
  if (!g) return nullptr;
  g->arg = arg;
  g->cmp = cmp ? cmp : gt_DefaultCmp;
  g->add = add ? add : gt_Nothing;
  g->del = del ? del : gt_Nothing;
  g->print = print;
  if (mtype) {
    snprintf(g->mtype_buf, sizeof g->mtype_buf, "%s", mtype);
    g->mtype = g->mtype_buf;
  }
  g->nil.color = GT_BLACK;
  g->nil.left = g->nil.right = gt_Nil(g);
  g->root = gt_Nil(g);
  return g;
}

void gtree_Destroy(Gtree **gp) {
  Gtree *g = *gp;
  if (!g) return;
  DOVU_ASSERT(!g->locked);
  // Starts from the root again each round, because gt_Unlink may free a different node than the
  // one passed and rebalances the tree.
  while (g->root != gt_Nil(g)) {
    g->locked = 1;
    GtreeNode *r = g->root;
    g->del(g, r->item);
    gt_Unlink(g, r);
    g->locked = 0;
  }
  // The tree's name lives inside it: keep a copy for its own release.
  char mtype[sizeof g->mtype_buf];
  // Stays null for an untagged tree, so that it is released untagged as well.
  const char *name = nullptr;
  if (g->mtype) {
    memcpy(mtype, g->mtype_buf, sizeof mtype);
    name = mtype;
  }
  typed_mem_Release(name, g);
  *gp = nullptr;
}

void *gtree_Get(Gtree *g, const void *item) {
  GtreeNode *n = gt_Find(g, item, nullptr);
  return n != gt_Nil(g) ? n->item : nullptr;
}

// On -1 a supplied node still belongs to the caller; on 0 the tree owns it, on 1 it has been
// released. Its contents need not be initialised.
int gtree_PutWithNode(Gtree *g, void *item, GtreeNode *node) {
  if (!item) {
    errno = EINVAL;
    return -1;
  }
  if (g->locked) {
    errno = EBUSY;
    return -1;
  }
  // Set before the search, so that cmp too is barred from putting or removing while nodes are
  // being visited.
  g->locked = 1;
  GtreeNode *parent;
  GtreeNode *n = gt_Find(g, item, &parent);
  if (n != gt_Nil(g)) {
    // The new item takes over the old one's node, so shape and colours stay as they are. During
    // del the old item is still the stored one.
    g->del(g, n->item);
    n->item = item;
    g->add(g, item);
    g->locked = 0;
    typed_mem_Release(g->mtype, node);
    return 1;
  }
  if (!node) {
    node = static_cast<GtreeNode *>(typed_mem_Resize(g->mtype, nullptr, sizeof(GtreeNode)));
    if (!node) {
      g->locked = 0;
      return -1;
    }
  }
  node->color = GT_RED;
  node->left = node->right = gt_Nil(g);
  node->parent = parent;
  node->item = item;
  g->size++;
  if (!parent)
    g->root = node;
  else if (g->cmp(g, item, parent->item) < 0)
    parent->left = node;
  else
    parent->right = node;
  gt_InsertFixup(g, node);
  // Told only after rebalancing, so the callback can already look the item up.
  g->add(g, item);
  g->locked = 0;
  return 0;
}

int gtree_Put(Gtree *g, void *item) { return gtree_PutWithNode(g, item, nullptr); }

int gtree_Remove(Gtree *g, const void *item) {
  if (g->locked) {
    errno = EBUSY;
    return -1;
  }
  g->locked = 1;
  GtreeNode *n = gt_Find(g, item, nullptr);
  if (n == gt_Nil(g)) {
    g->locked = 0;
    return 0;
  }
  // Must come before gt_Unlink, which may overwrite n->item or free n.
  g->del(g, n->item);
  gt_Unlink(g, n);
  g->locked = 0;
  return 1;
}

uint32_t gtree_Size(const Gtree *g) { return g->size; }
size_t gtree_NodeSize() { return sizeof(GtreeNode); }

void *gtree_First(Gtree *g) {
  return g->root == gt_Nil(g) ? nullptr : gt_Min(g, g->root)->item;
}
void *gtree_Last(Gtree *g) {
  return g->root == gt_Nil(g) ? nullptr : gt_Max(g, g->root)->item;
}

// Searches afresh on each call and keeps no position, so the tree may change between calls as long
// as an item equal to the given one is still stored.
void *gtree_Next(Gtree *g, const void *item) {
  GtreeNode *n = gt_Find(g, item, nullptr);
  if (n == gt_Nil(g)) return nullptr;
  n = gt_Succ(g, n);
  return n ? n->item : nullptr;
}
void *gtree_Prev(Gtree *g, const void *item) {
  GtreeNode *n = gt_Find(g, item, nullptr);
  if (n == gt_Nil(g)) return nullptr;
  n = gt_Pred(g, n);
  return n ? n->item : nullptr;
}

int gtree_ItemArray(Gtree *g, void ***listp, const char *mtype) {
  // An empty tree still yields an array, since a size of 0 is served as 1 byte; the caller
  // releases it in that case too.
  auto **list = static_cast<void **>(typed_mem_Resize(mtype, nullptr, g->size * sizeof(void *)));
  if (!list) return -1;
  uint32_t i = 0;
  if (g->root != gt_Nil(g)) {
    for (GtreeNode *n = gt_Min(g, g->root); n && i < g->size; n = gt_Succ(g, n)) list[i++] = n->item;
  }
  DOVU_ASSERT(i == g->size);
  *listp = list;
  return static_cast<int>(i);
}

int gtree_Walk(Gtree *g, gtree_walk_t *walk) {
  if (g->locked) {
    errno = EBUSY;
    return -1;
  }
  if (g->root == gt_Nil(g)) return 0;
  // Keeps the callback from putting or removing, so n is still valid when gt_Succ steps on from
  // it.
  g->locked = 1;
  int r = 0;
  for (GtreeNode *n = gt_Min(g, g->root); n; n = gt_Succ(g, n)) {
    // Only -1 stops the walk; other values, negative ones included, let it go on.
    if (walk(g, n->item) == -1) {
      r = -1;
      break;
    }
  }
  g->locked = 0;
  return r;
}

void gtree_Print(Gtree *g, FILE *fp) {
  if (g->root == gt_Nil(g)) {
    fprintf(fp, "%s: ", "ROOT");
    fputs("NIL\n", fp);
    return;
  }
  gt_PrintNode(g, fp, g->root, 0, "ROOT");
}
