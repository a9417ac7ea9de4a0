/*
 * Keeps object pointers ordered by resource handle in a tree that random node priorities tend to
 * keep shallow. The recursive steps work on a link, the slot that holds a node, so a rotation or
 * removal rewrites the parent's pointer or tree->root in place. insert adds a leaf and rotates it
 * up on the way back; remove rotates a node down until it has at most one child, then unlinks it.
 * key_of and rst_compare give the order that searches and changes rely on. rst_init has to run
 * before anything else on a tree, since it also sets the node pool's element size.
 */
#include "cdb/rst.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

namespace {

// The result points into the object, or into the control block it refers to. Both must outlive
// their stay in the tree, and the handle must not change meanwhile, or searches take the wrong
// branch.
const pv_resource_handle_t *key_of(const rst_tree_t *tree, void *object) {
    if (tree->key_kind == RST_KEY_HANDLE) return static_cast<const pv_resource_handle_t *>(object);
    rsrc_hndl_cb *cb;
    std::memcpy(&cb, static_cast<const char *>(object) + kRstRhcbOffset, sizeof cb);
    return &cb->handle;
}

// One operation on one tree: what the recursive steps share.
struct op {
    rst_tree_t *tree;
    void *object;  // the search key, then the stored object
    const pv_resource_handle_t *key;
};

bool tracing() { return trc_level(TRC_RSTREE) >= 2; }

void trace_step(const rst_tree_t *tree, const char *step) {
    if (!tracing()) return;
    tr_record_printf_1(HUBD_TRC, "---- %s (%d).\n", step, static_cast<int>(tree->key_kind));
    int rc = rst_print(tree);
    if (rc != 0) tr_record_printf_1(HUBD_TRC, "**** rst_print() returned %d.\n", rc);
    tr_record_printf_1(HUBD_TRC, "\n");
}

// link holds node; its child comes up.
void rotate_right(rst_node_t **link) {
    rst_node_t *node = *link, *child = node->left;
    // child->right holds the keys between child and node, so it can hang to node's left without
    // disturbing the key order. node->left must not be null.
    node->left = child->right;
    child->right = node;
    *link = child;
}
void rotate_left(rst_node_t **link) {
    rst_node_t *node = *link, *child = node->right;
    node->right = child->left;
    child->left = node;
    *link = child;
}

int insert(op &o, rst_node_t **link) {
    rst_node_t *node = *link;
    if (node == nullptr) {
        node = static_cast<rst_node_t *>(alloc_element(POOL_RS_NODE));
        node->priority = static_cast<pv_uint32_t>(rand_r(&o.tree->random_state));
        node->object = o.object;
        node->left = node->right = nullptr;
        *link = node;
        ++o.tree->count;
        trace_step(o.tree, "post-insert");
        return 1;
    }
    int c = rst_compare(o.key, key_of(o.tree, node->object));
    if (c == 0) {
        // The stored object goes back to the caller, and 0 lets the outer steps skip their
        // rotation checks, as nothing changed.
        o.object = node->object;
        return 0;
    }
    if (c < 0) {
        if (insert(o, &node->left) == 0) return 0;
        // The subtree may have a new top now. With node at 50 and its left child at 20, the child
        // must rise; equal priorities stay as they are.
        if (node->priority > node->left->priority) {
            rotate_right(link);
            trace_step(o.tree, "post-insert right rotation");
        }
    } else {
        if (insert(o, &node->right) == 0) return 0;
        if (node->priority > node->right->priority) {
            rotate_left(link);
            trace_step(o.tree, "post-insert left rotation");
        }
    }
    return 1;
}

int remove(op &o, rst_node_t **link) {
    rst_node_t *node = *link;
    if (node == nullptr) return 0;
    int c = rst_compare(o.key, key_of(o.tree, node->object));
    if (c < 0) return remove(o, &node->left);
    if (c > 0) return remove(o, &node->right);
    if (node->left != nullptr && node->right != nullptr) {
        // The child of smaller priority comes up; ties bring up the right one.
        if (node->left->priority >= node->right->priority) {
            trace_step(o.tree, "pre-delete left rotation");
            // With children of 30 on the left and 20 on the right, 20 comes up and stays above 30.
            // The node is now the left child of the one that rose, where the search meets it again
            // by the same key.
            rotate_left(link);
            return remove(o, &(*link)->left);
        }
        trace_step(o.tree, "pre-delete right rotation");
        rotate_right(link);
        return remove(o, &(*link)->right);
    }
    const char *step = "post-delete";
    if (node->left != nullptr) {
        *link = node->left;
        step = "post-delete right rotation";
    } else if (node->right != nullptr) {
        *link = node->right;
        step = "post-delete left rotation";
    } else {
        *link = nullptr;
    }
    o.object = node->object;
    free_element(POOL_RS_NODE, node);
    --o.tree->count;
    trace_step(o.tree, step);
    return 1;
}

void collect(const rst_node_t *node, void **array, pv_uint32_t *at) {
    // Iterative in-order walk: a degenerate tree must not exhaust the stack.
    const rst_node_t *stack[64];
    int depth = 0;
    while (node != nullptr || depth > 0) {
        while (node != nullptr) {
            // 64 nodes are waiting on the left path. The call walks the whole subtree with a stack
            // of its own, and the null node then lets the loop go on with the last waiting one.
            if (depth == 64) {
                collect(node, array, at);  // rare: deeper than the local stack
                node = nullptr;
                break;
            }
            stack[depth++] = node;
            node = node->left;
        }
        if (depth == 0) break;
        node = stack[--depth];
        array[(*at)++] = node->object;
        node = node->right;
    }
}

void clean(rst_node_t *node) {
    while (node != nullptr) {
        clean(node->left);
        rst_node_t *right = node->right;
        // Whatever still holds the node sees no priority and no object.
        node->priority = 0;
        node->object = nullptr;
        free_element(POOL_RS_NODE, node);
        node = right;
    }
}

char tabs[kRstMaxLevels + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

// Right subtree, node, left subtree: the dump reads as the tree turned left.
int print(const rst_tree_t *tree, const rst_node_t *node, pv_uint32_t level) {
    if (node == nullptr) return 0;
    // Level 25 would put the start of the tab string before the array. At level 3 it starts at
    // tabs + 21 and gives three tabs and the NUL, 4 bytes.
    if (level > kRstMaxLevels) return 1;
    int deeper = print(tree, node->right, level + 1);
    const pv_resource_handle_t *h = key_of(tree, node->object);
    tr_record_data_1(HUBD_TRC, 333, 4, &level, 4, tabs + kRstMaxLevels - level,
                     static_cast<int>(level + 1), &node->priority, 4, h,
                     static_cast<int>(sizeof *h));
    return print(tree, node->left, level + 1) | deeper;
}

}  // namespace

int rst_compare(const pv_resource_handle_t *a, const pv_resource_handle_t *b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    pv_uint16_t wa = static_cast<pv_uint16_t>(a->header), wb = static_cast<pv_uint16_t>(b->header);
    if (int c = cmp(wa, wb)) return c;
    // The low words are equal here, so testing a's bit alone gives the same answer as testing b's.
    if (wa & 0x4000)
        if (int c = cmp(a->header >> 16, b->header >> 16)) return c;
    // id2 is the upper half: id2 = 1, id1 = 0 sorts after id2 = 0, id1 = 0xFFFFFFFF.
    auto high = [](const pv_resource_handle_t *h) {
        return (std::uint64_t{h->id.id2} << 32) | h->id.id1;
    };
    auto low = [](const pv_resource_handle_t *h) {
        return (std::uint64_t{h->id.id4} << 32) | h->id.id3;
    };
    if (int c = cmp(high(a), high(b))) return c;
    return cmp(low(a), low(b));
}

// Forgets whatever root pointed to, so a tree that still holds nodes goes through rst_clean first.
void rst_init(rst_tree_t *tree, pv_uint32_t key_kind) {
    pool_set_element_size(POOL_RS_NODE, sizeof(rst_node_t));
    tree->root = nullptr;
    tree->count = 0;
    tree->random_state =
        static_cast<pv_uint32_t>(reinterpret_cast<std::uintptr_t>(tree) & 0xFFFFFFFFu);
    tree->key_kind = key_kind;
}

int rst_insert(rst_tree_t *tree, void **object) {
    op o{tree, *object, key_of(tree, *object)};
    trace_step(tree, "pre-insert");
    // On a duplicate the caller's own object is not in the tree and stays the caller's to deal
    // with.
    int rc = insert(o, &tree->root);
    *object = o.object;
    return rc;
}

int rst_find(rst_tree_t *tree, void **object) {
    const pv_resource_handle_t *key = key_of(tree, *object);
    for (rst_node_t *node = tree->root; node != nullptr;) {
        int c = rst_compare(key, key_of(tree, node->object));
        if (c == 0) {
            *object = node->object;
            return 1;
        }
        node = c < 0 ? node->left : node->right;
    }
    return 0;
}

int rst_delete(rst_tree_t *tree, void **object) {
    op o{tree, *object, key_of(tree, *object)};
    trace_step(tree, "pre-delete");
    int rc = remove(o, &tree->root);
    if (rc) *object = o.object;
    return rc;
}

void rst_array(rst_tree_t *tree, void ***array, pv_uint32_t *count) {
    *count = tree->count;
    if (tree->count == 0) {
        *array = nullptr;
        return;
    }
    *array = static_cast<void **>(hubd_malloc(sizeof(void *) * tree->count));
    pv_uint32_t at = 0;
    collect(tree->root, *array, &at);
    hubd_assert(at == tree->count, at, tree->count, "rst_array count");
}

// key_kind and random_state stay, so the tree can be filled again without rst_init.
void rst_clean(rst_tree_t *tree) {
    clean(tree->root);
    tree->root = nullptr;
    tree->count = 0;
}

int rst_print(const rst_tree_t *tree) {
    int rc = print(tree, tree->root, 1);
    if (rc != 0)
        tr_record_printf_1(HUBD_TRC,
                           "**** Not all levels printed; there are more than %d levels.\n",
                           kRstMaxLevels);
    return rc;
}
