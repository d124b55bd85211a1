// An ordered set of untyped element pointers, ordered by a comparison
// function, with cursor operations driven by a per-walk path stack.
//
// BTree holds the nodes; BT_Path walks them. The walk's whole state lives
// in the caller's path stack (SimpleVector<BT_Path::PList>), so any number
// of readers may walk one tree at once with their own stacks. A path taken
// before the tree was changed through another path is stale: the cursor
// operations treat it as not positioned, and insert and delete refuse it.
//
// A path is at one of:
//   - not positioned (an empty stack);
//   - an element (what locate_value finds, locate_first/next/... return);
//   - a gap between two elements: where locate_value found nothing (the
//     place the sought key belongs) and where delete_element removed one.
//     From a gap, locate_next gives the element after it and
//     locate_previous the element before it.
// locate_next on an empty (never positioned, or reset) path starts at the
// first element, locate_previous at the last; at either end they return
// null and leave the path where it is.
#pragma once

#include "base/SimpleVector.h"

struct BTreeNode;
class BT_Path;

class BTree {
public:
    using Compare = int (*)(void*, void*);

    // width: most children of a node (width - 1 elements), at least 4.
    // Nodes other than the root keep at least half of that.
    explicit BTree(Compare cmp, int width = 64);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int count() const { return count_; }
    // Levels below the root; -1 when the tree is empty.
    int depth() const { return depth_; }
    int width() const { return width_; }
    int nodes() const { return nodes_; }
    Compare compare() const { return cmp_; }
    // Changes with every insertion and deletion; paths remember it.
    unsigned generation() const { return generation_; }

    // Frees every node (not the elements); every path becomes stale.
    void clear();

    // Verifies the structure: fill levels, equal leaf depth, subtree sizes,
    // counts, and (when order is given) strictly ascending elements.
    bool check(Compare order = nullptr) const;

private:
    friend class BT_Path;
    friend struct BTreeOps;

    int width_;        // 64
    int depth_;        // -1: empty
    int count_;        // elements
    BTreeNode* root_;  // null when empty
    int nodes_;        // nodes allocated
    unsigned generation_;
    int min_children_;  // 32: children (elements + 1) of a non-root node
    int min_keys_;      // 31: elements of a non-root node
    Compare cmp_;
};

class BT_Path {
public:
    // One entry of a path stack. Entry 0 is the walk's header (node null,
    // index the position kind, stamp the tree generation it was taken at);
    // entries 1.. go from the root down: the node and the child taken, or
    // at the last entry the element or gap index.
    struct PList {
        BTreeNode* node;
        int index;
        unsigned stamp;
    };
    using Stack = SimpleVector<PList>;

    explicit BT_Path(BTree* tree) : tree_(tree) {}

    BTree* tree() const { return tree_; }

    // Finds the element that compares equal to key (cmp(key, element), the
    // tree's comparison when cmp is null) and puts the path on it; when
    // there is none, returns null with the path on the gap where key
    // belongs. A stack that cannot grow leaves the path not positioned.
    void* locate_value(Stack& path, void* key, BTree::Compare cmp = nullptr) const;
    void* locate_first(Stack& path) const;
    void* locate_last(Stack& path) const;
    void* locate_next(Stack& path) const;
    void* locate_previous(Stack& path) const;
    // The element the path is on; null on a gap or when not positioned.
    void* current(Stack& path) const;

    // Inserts elem at the gap the path is on (any path into an empty tree)
    // and puts the path on it. 1 on success; 0 when the path is not on a
    // gap of the present tree. The caller makes sure elem belongs there.
    int insert_element(Stack& path, void* elem) const;
    // Deletes the element the path is on, leaving the path on the gap it
    // leaves. 1 on success; 0 when the path is not on an element.
    int delete_element(Stack& path) const;

    static void reset(Stack& path) {
        if (path.size() > 0) path.resize(0);
    }

private:
    BTree* tree_;
};
