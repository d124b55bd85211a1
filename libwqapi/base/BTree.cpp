// A B-tree of element pointers. Every element appears once, in a leaf or in
// an inner node; each node records the number of elements in its subtree,
// which lets a path be rebuilt by rank after a deletion has rebalanced the
// nodes it went through.
#include "base/BTree.h"

#include <new>

// Keeps elements in linked nodes and moves a caller's path stack over them. The locate functions
// write one stack entry per level from the root down, and insert_element and delete_element then
// use those entries as parent links, since a node does not point to its parent. An inner node with
// n elements has n + 1 children, and kids[i] holds what lies between keys[i - 1] and keys[i]. A
// change updates the subtree sizes along the path, repairs overfull or underfull nodes from the
// leaf upward and raises the tree's generation, which makes other paths stale.
struct BTreeNode {
    int n;     // elements in this node
    int size;  // elements in this subtree
    bool leaf;
    void** keys;       // width slots: width - 1 plus one while splitting
    BTreeNode** kids;  // width + 1 slots; null in a leaf
};

namespace {
// The kind is kept in the index of entry 0 and tells how to read the index i of the last entry: as
// an element it is keys[i], as a gap it is the place just before keys[i], so a gap index may equal
// n.
enum : int { kGap = 0, kElement = 1 };
using Stack = BT_Path::Stack;
using PList = BT_Path::PList;
}  // namespace

struct BTreeOps {
    static BTreeNode* new_node(BTree& t, bool leaf) {
        const size_t w = static_cast<size_t>(t.width_);
        // Node, element slots and child slots share one allocation, so a single operator delete
        // frees them all. A leaf has no child slots, and its kids must not be read.
        size_t bytes = sizeof(BTreeNode) + w * sizeof(void*) + (leaf ? 0 : (w + 1) * sizeof(BTreeNode*));
        auto* nd = new (::operator new(bytes)) BTreeNode{0, 0, leaf, nullptr, nullptr};
        nd->keys = reinterpret_cast<void**>(nd + 1);
        nd->kids = leaf ? nullptr : reinterpret_cast<BTreeNode**>(nd->keys + w);
        ++t.nodes_;
        return nd;
    }
    static void free_node(BTree& t, BTreeNode* nd) {
        --t.nodes_;
        ::operator delete(nd);
    }
    // Children go before their parent, because the parent's child pointers are needed to reach
    // them.
    static void free_tree(BTree& t, BTreeNode* nd) {
        if (!nd) return;
        if (!nd->leaf)
            for (int i = 0; i <= nd->n; ++i) free_tree(t, nd->kids[i]);
        free_node(t, nd);
    }
    static int kid_size(const BTreeNode* nd, int i) { return nd->leaf ? 0 : nd->kids[i]->size; }

    // Path stack helpers. Entries below size() are read and written in
    // place; growth goes through insert so that a full stack is noticed.
    static bool valid(const BTree& t, Stack& p) { return p.size() >= 1 && p[0].stamp == t.generation_; }
    // Entry 0 is the header, so this is also the index of the last node entry; 0 means that the
    // path holds no node.
    static int levels(Stack& p) { return p.size() - 1; }
    static void truncate(Stack& p, int n) {
        if (n < p.size()) p.resize(n);
    }
    static bool push(Stack& p, BTreeNode* nd, int idx) { return p.insert(PList{nd, idx, 0}) >= 0; }
    // Drops the old path and writes a header with the present generation; the caller then pushes
    // the nodes.
    static bool start(const BTree& t, Stack& p, int kind) {
        BT_Path::reset(p);
        return p.insert(PList{nullptr, kind, t.generation_}) >= 0;
    }
    static void fail(Stack& p) { BT_Path::reset(p); }

    // Descends from nd to its first (or last) element.
    static void* leftmost(Stack& p, BTreeNode* nd) {
        while (!nd->leaf) {
            if (!push(p, nd, 0)) return fail(p), nullptr;
            nd = nd->kids[0];
        }
        if (!push(p, nd, 0)) return fail(p), nullptr;
        // The header may still say gap from the caller, so it is set once the descent has reached
        // an element.
        p[0].index = kElement;
        return nd->keys[0];
    }
    static void* rightmost(Stack& p, BTreeNode* nd) {
        while (!nd->leaf) {
            if (!push(p, nd, nd->n)) return fail(p), nullptr;
            nd = nd->kids[nd->n];
        }
        if (!push(p, nd, nd->n - 1)) return fail(p), nullptr;
        p[0].index = kElement;
        return nd->keys[nd->n - 1];
    }

    // From the end of the subtree at the top entry, up to the first
    // ancestor with an element after it; null (path untouched) when none.
    static void* ascend_next(Stack& p) {
        // An ancestor's index is the child taken, and the element after child i is keys[i]. The
        // index therefore stays as it is when that entry becomes the last one; an index equal to n
        // means that the last child was taken and the search goes higher.
        for (int k = levels(p) - 1; k >= 1; --k) {
            PList e = p[k];
            if (e.index < e.node->n) {
                truncate(p, k + 1);
                p[0].index = kElement;
                return e.node->keys[e.index];
            }
        }
        return nullptr;
    }
    static void* ascend_prev(Stack& p) {
        for (int k = levels(p) - 1; k >= 1; --k) {
            PList e = p[k];
            if (e.index > 0) {
                truncate(p, k + 1);
                // The element before child i is keys[i - 1], so here the index has to step back,
                // unlike in ascend_next.
                p[k].index = e.index - 1;
                p[0].index = kElement;
                return e.node->keys[e.index - 1];
            }
        }
        return nullptr;
    }

    // Number of elements before the element the path is on.
    static int rank(Stack& p) {
        int r = 0;
        const int top = levels(p);
        for (int k = 1; k <= top; ++k) {
            const BTreeNode* nd = p[k].node;
            const int idx = p[k].index;
            // Counts the children left of the path and the element that follows each of them. With
            // child sizes 3 and 4, index 1 at the root and index 2 in the leaf give (3 + 1) + 2 =
            // 6. When the path ends on an inner element, the child just before it counts too.
            for (int j = 0; j < idx; ++j) r += kid_size(nd, j) + 1;
            if (k == top && !nd->leaf) r += nd->kids[idx]->size;
        }
        return r;
    }

    // Puts the path on the gap with r elements before it.
    static void gap_at(const BTree& t, Stack& p, int r) {
        if (!start(t, p, kGap)) return;
        BTreeNode* nd = t.root_;
        while (nd) {
            if (nd->leaf) {
                if (!push(p, nd, r)) fail(p);
                return;
            }
            int j = 0;
            // Skips a child and its separator while more elements than the child holds must come
            // before the gap. With child sizes 3 and 4, r = 6 becomes 2 in the second child, while
            // r = 3 stays in the first child, at the gap after its last element.
            while (j < nd->n && r > nd->kids[j]->size) {
                r -= nd->kids[j]->size + 1;
                ++j;
            }
            if (!push(p, nd, j)) return fail(p);
            nd = nd->kids[j];
        }
    }

    // Walks the subtree in order; seen, last and have_last are carried through the whole
    // recursion, so that order is also compared across node borders. The root alone may hold fewer
    // than min_keys_ elements, but not zero.
    static bool check_node(const BTree& t, const BTreeNode* nd, int level, bool is_root, int& seen, void*& last,
                           bool& have_last, BTree::Compare order) {
        if (nd->n > t.width_ - 1 || nd->n < (is_root ? 1 : t.min_keys_)) return false;
        if (nd->leaf != (level == t.depth_)) return false;
        int size = nd->n;
        for (int i = 0; i <= nd->n; ++i) {
            if (!nd->leaf) {
                if (!check_node(t, nd->kids[i], level + 1, false, seen, last, have_last, order)) return false;
                size += nd->kids[i]->size;
            }
            if (i == nd->n) break;
            // Equal neighbours fail as well, since the order must be strict.
            if (order && have_last && order(last, nd->keys[i]) >= 0) return false;
            last = nd->keys[i];
            have_last = true;
            ++seen;
        }
        return size == nd->size;
    }
};

// A width below 4 is raised to 4 first, and both minimums follow from the raised value: 64 gives
// 32 children and 31 elements, 4 gives 2 and 1.
BTree::BTree(Compare cmp, int width)
    : width_(width < 4 ? 4 : width),
      depth_(-1),
      count_(0),
      root_(nullptr),
      nodes_(0),
      generation_(0),
      min_children_((width_ + 1) / 2),
      min_keys_(min_children_ - 1),
      cmp_(cmp) {}

BTree::~BTree() {
    clear();
}

void BTree::clear() {
    BTreeOps::free_tree(*this, root_);
    root_ = nullptr;
    depth_ = -1;
    count_ = 0;
    // The nodes that old paths point to are gone, so the generation must change even though no
    // single element was deleted.
    ++generation_;
}

bool BTree::check(Compare order) const {
    if (!root_) return count_ == 0 && depth_ == -1 && nodes_ == 0;
    int seen = 0;
    void* last = nullptr;
    bool have_last = false;
    if (!BTreeOps::check_node(*this, root_, 0, true, seen, last, have_last, order)) return false;
    return seen == count_ && root_->size == count_;
}

// Does a binary search in each node on the way down. A match may end the path in an inner node;
// without a match the path always ends in a leaf, at the first element greater than key or behind
// the last one. In an empty tree only the header is left, marked as a gap.
void* BT_Path::locate_value(Stack& path, void* key, BTree::Compare cmp) const {
    using Ops = BTreeOps;
    if (!cmp) cmp = tree_->cmp_;
    if (!Ops::start(*tree_, path, kGap)) return nullptr;
    BTreeNode* nd = tree_->root_;
    while (nd) {
        int lo = 0, hi = nd->n;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int c = cmp(key, nd->keys[mid]);
            if (c == 0) {
                if (!Ops::push(path, nd, mid)) return Ops::fail(path), nullptr;
                path[0].index = kElement;
                return nd->keys[mid];
            }
            if (c > 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (!Ops::push(path, nd, lo)) return Ops::fail(path), nullptr;
        if (nd->leaf) return nullptr;
        nd = nd->kids[lo];
    }
    return nullptr;
}

void* BT_Path::locate_first(Stack& path) const {
    if (!BTreeOps::start(*tree_, path, kGap) || !tree_->root_) return nullptr;
    return BTreeOps::leftmost(path, tree_->root_);
}

void* BT_Path::locate_last(Stack& path) const {
    if (!BTreeOps::start(*tree_, path, kGap) || !tree_->root_) return nullptr;
    return BTreeOps::rightmost(path, tree_->root_);
}

void* BT_Path::locate_next(Stack& path) const {
    using Ops = BTreeOps;
    if (path.size() == 0) return locate_first(path);
    if (!Ops::valid(*tree_, path)) return nullptr;
    const int top = Ops::levels(path);
    if (top == 0) return nullptr;
    BTreeNode* nd = path[top].node;
    const int i = path[top].index;
    if (path[0].index == kGap) {
        // The element after gap i is keys[i] itself, so only the kind changes, not the index.
        if (i < nd->n) {
            path[0].index = kElement;
            return nd->keys[i];
        }
        return Ops::ascend_next(path);
    }
    // The successor of an inner element is the first element of the child to its right. That child
    // is recorded as the one taken before the descent.
    if (!nd->leaf) {
        path[top].index = i + 1;
        return Ops::leftmost(path, nd->kids[i + 1]);
    }
    if (i + 1 < nd->n) {
        path[top].index = i + 1;
        return nd->keys[i + 1];
    }
    return Ops::ascend_next(path);
}

void* BT_Path::locate_previous(Stack& path) const {
    using Ops = BTreeOps;
    if (path.size() == 0) return locate_last(path);
    if (!Ops::valid(*tree_, path)) return nullptr;
    const int top = Ops::levels(path);
    if (top == 0) return nullptr;
    BTreeNode* nd = path[top].node;
    const int i = path[top].index;
    // The predecessor of inner element i is the last element of kids[i], so the entry's index
    // already names the child to take.
    if (path[0].index == kElement && !nd->leaf) {
        return Ops::rightmost(path, nd->kids[i]);
    }
    // Serves both kinds of position in a leaf: the element before element i and the element before
    // gap i are both keys[i - 1].
    if (i > 0) {
        path[top].index = i - 1;
        path[0].index = kElement;
        return nd->keys[i - 1];
    }
    return Ops::ascend_prev(path);
}

void* BT_Path::current(Stack& path) const {
    using Ops = BTreeOps;
    if (!Ops::valid(*tree_, path) || path[0].index != kElement || Ops::levels(path) == 0) return nullptr;
    const PList& e = path[Ops::levels(path)];
    return e.node->keys[e.index];
}

int BT_Path::insert_element(Stack& path, void* elem) const {
    using Ops = BTreeOps;
    BTree& t = *tree_;
    if (!t.root_) {
        if (!Ops::start(t, path, kElement)) return 0;
        BTreeNode* nd = Ops::new_node(t, true);
        // The node is linked into the tree only after the path has taken it, so a failure here
        // leaves the tree empty and unchanged.
        if (!Ops::push(path, nd, 0)) {
            Ops::free_node(t, nd);
            Ops::fail(path);
            return 0;
        }
        nd->keys[0] = elem;
        nd->n = nd->size = 1;
        t.root_ = nd;
        t.depth_ = 0;
        t.count_ = 1;
        path[0].stamp = ++t.generation_;
        return 1;
    }
    // If locate_value found an equal element, the path is on that element and not on a gap, so
    // inserting a duplicate after such a search is refused here.
    if (!Ops::valid(t, path) || path[0].index != kGap || Ops::levels(path) == 0) return 0;
    int top = Ops::levels(path);
    // A root split adds one entry: make room before anything changes.
    if (path.resize(top + 2) < 0) return 0;
    path.resize(top + 1);

    BTreeNode* leaf = path[top].node;
    const int at = path[top].index;
    // The leaf may hold width elements for a moment; the extra slot in keys exists for this, and
    // the steps below bring it back to width - 1.
    for (int j = leaf->n; j > at; --j) leaf->keys[j] = leaf->keys[j - 1];
    leaf->keys[at] = elem;
    ++leaf->n;
    // All subtrees on the path gain the element now; the later steps only move counts between
    // siblings.
    for (int k = 1; k <= top; ++k) ++path[k].node->size;
    ++t.count_;
    path[0].index = kElement;
    path[0].stamp = ++t.generation_;

    const int maxkeys = t.width_ - 1;
    // A full leaf first hands its first element up and the separator down
    // to a left sibling with room, instead of splitting: insertions in
    // ascending order (arrival order, identifiers) then leave full leaves
    // behind them rather than half-full ones. (Not when the new element is
    // that first one: the path stays in the leaf.)
    if (leaf->leaf && leaf->n > maxkeys && top >= 2 && at > 0 && path[top - 1].index > 0) {
        BTreeNode* parent = path[top - 1].node;
        const int pidx = path[top - 1].index;
        BTreeNode* left = parent->kids[pidx - 1];
        if (left->n < maxkeys) {
            // With width 4, left [1,2], separator 3 and leaf [4,5,6,7] become [1,2,3], 4 and
            // [5,6,7]. The parent keeps its element count and size, and the leaf is back at its
            // limit, so the split loop does not run.
            left->keys[left->n++] = parent->keys[pidx - 1];
            ++left->size;
            parent->keys[pidx - 1] = leaf->keys[0];
            for (int j = 0; j < leaf->n - 1; ++j) leaf->keys[j] = leaf->keys[j + 1];
            --leaf->n;
            --leaf->size;
            path[top].index = at - 1;
        }
    }
    int level = top;  // the level the new element sits at
    // A split puts one more element into the parent, which may overflow in turn, so the loop
    // climbs until a node is within its limit or the root itself has been split.
    for (int k = top; k >= 1 && path[k].node->n > maxkeys; --k) {
        BTreeNode* nd = path[k].node;
        // An overfull node has width elements: with 64, 31 stay, one moves up and 32 go to the new
        // right node, so both halves meet the minimum.
        const int mid = t.min_keys_;
        BTreeNode* right = Ops::new_node(t, nd->leaf);
        right->n = nd->n - mid - 1;
        for (int j = 0; j < right->n; ++j) right->keys[j] = nd->keys[mid + 1 + j];
        right->size = right->n;
        if (!nd->leaf)
            for (int j = 0; j <= right->n; ++j) {
                right->kids[j] = nd->kids[mid + 1 + j];
                right->size += right->kids[j]->size;
            }
        void* median = nd->keys[mid];
        nd->n = mid;
        // Takes off the right half and the median; the parent's size already covers all of them.
        nd->size -= right->size + 1;

        if (k == 1) {
            BTreeNode* root = Ops::new_node(t, false);
            root->n = 1;
            root->keys[0] = median;
            root->kids[0] = nd;
            root->kids[1] = right;
            root->size = nd->size + right->size + 1;
            t.root_ = root;
            ++t.depth_;
            // Shift the levels down by one; room was made above.
            const int n = path.size();
            path[n] = path[n - 1];
            for (int j = n - 1; j > 1; --j) path[j] = path[j - 1];
            // The old root is child 0 of the new one and its entry is now one level lower, so k
            // and level move along to keep naming the same nodes.
            path[1] = PList{root, 0, 0};
            ++k;
            ++level;
        } else {
            BTreeNode* parent = path[k - 1].node;
            const int pidx = path[k - 1].index;
            for (int j = parent->n; j > pidx; --j) {
                parent->keys[j] = parent->keys[j - 1];
                parent->kids[j + 1] = parent->kids[j];
            }
            parent->keys[pidx] = median;
            parent->kids[pidx + 1] = right;
            ++parent->n;
        }

        // Keep the path on the new element.
        const int j = path[k].index;
        // The new element is itself the median and has moved up to the parent at the index the
        // path already holds there, so dropping this entry is enough. The test on level matters:
        // higher up, index mid means child mid, which stays in the left node.
        if (level == k && j == mid) {
            Ops::truncate(path, k);
            level = k - 1;
        } else if (j > mid) {
            // The position went to the right half. With mid = 31, index 40 becomes 8 there, and
            // the parent's index moves on to the new right child.
            path[k] = PList{right, j - mid - 1, 0};
            ++path[k - 1].index;
        }
    }
    return 1;
}

int BT_Path::delete_element(Stack& path) const {
    using Ops = BTreeOps;
    BTree& t = *tree_;
    if (!Ops::valid(t, path) || path[0].index != kElement || Ops::levels(path) == 0) return 0;
    // The rank is taken while the path still matches the tree; rebalancing may move or free the
    // nodes on it, but the number of elements before the gap stays the same.
    const int r = Ops::rank(path);
    int top = Ops::levels(path);
    BTreeNode* nd = path[top].node;
    int i = path[top].index;
    if (!nd->leaf) {
        // Replace the element by its predecessor, then delete that from its leaf.
        BTreeNode* inner = nd;
        const int slot = i;
        // Extends the path down to the predecessor's leaf, so that the removal and the repair
        // below start from a leaf in both cases. Nothing in the tree has changed yet if this
        // fails.
        Ops::rightmost(path, nd->kids[i]);
        if (path.size() == 0) return 0;  // the stack could not grow
        top = Ops::levels(path);
        nd = path[top].node;
        i = path[top].index;
        inner->keys[slot] = nd->keys[i];
    }
    for (int j = i; j < nd->n - 1; ++j) nd->keys[j] = nd->keys[j + 1];
    --nd->n;
    for (int k = 1; k <= top; ++k) --path[k].node->size;
    --t.count_;
    ++t.generation_;

    // The root is left out because it has no minimum. Any other node has at least one sibling,
    // since its parent holds at least one element.
    for (int k = top; k > 1 && path[k].node->n < t.min_keys_; --k) {
        BTreeNode* node = path[k].node;
        BTreeNode* parent = path[k - 1].node;
        const int ci = path[k - 1].index;
        BTreeNode* left = ci > 0 ? parent->kids[ci - 1] : nullptr;
        BTreeNode* right = ci < parent->n ? parent->kids[ci + 1] : nullptr;
        // Borrowing turns through the parent: the separator comes down to the front of node and
        // left's last element replaces it. The parent keeps its count, so the repair ends here.
        if (left && left->n > t.min_keys_) {
            for (int j = node->n; j > 0; --j) node->keys[j] = node->keys[j - 1];
            if (!node->leaf)
                for (int j = node->n + 1; j > 0; --j) node->kids[j] = node->kids[j - 1];
            node->keys[0] = parent->keys[ci - 1];
            parent->keys[ci - 1] = left->keys[left->n - 1];
            int moved = 0;
            if (!node->leaf) {
                // Left's last child goes along with the borrowed element, and its whole subtree
                // must be counted in both sizes.
                node->kids[0] = left->kids[left->n];
                moved = node->kids[0]->size;
            }
            --left->n;
            ++node->n;
            left->size -= moved + 1;
            node->size += moved + 1;
            break;
        }
        // The mirror case: the separator goes to the end of node, and right's first element takes
        // its place.
        if (right && right->n > t.min_keys_) {
            node->keys[node->n] = parent->keys[ci];
            parent->keys[ci] = right->keys[0];
            int moved = 0;
            if (!node->leaf) {
                node->kids[node->n + 1] = right->kids[0];
                moved = right->kids[0]->size;
            }
            for (int j = 0; j < right->n - 1; ++j) right->keys[j] = right->keys[j + 1];
            if (!right->leaf)
                for (int j = 0; j < right->n; ++j) right->kids[j] = right->kids[j + 1];
            --right->n;
            ++node->n;
            right->size -= moved + 1;
            node->size += moved + 1;
            break;
        }
        // Merge with a sibling through the separator between them.
        BTreeNode* a = left ? left : node;
        // b is always the right one of the two, so appending the separator and then b to a keeps
        // the order. Neither sibling could lend, so the result fits: with width 64 it is 30 + 1 +
        // 31 = 62 elements, and 63 are allowed.
        BTreeNode* b = left ? node : right;
        const int sep = left ? ci - 1 : ci;
        a->keys[a->n] = parent->keys[sep];
        for (int j = 0; j < b->n; ++j) a->keys[a->n + 1 + j] = b->keys[j];
        if (!a->leaf)
            for (int j = 0; j <= b->n; ++j) a->kids[a->n + 1 + j] = b->kids[j];
        a->n += 1 + b->n;
        a->size += 1 + b->size;
        // Closes the gap left by the separator and by b, the child after it. The parent has lost
        // an element and may now be too small, which the next turn of the loop checks.
        for (int j = sep; j < parent->n - 1; ++j) {
            parent->keys[j] = parent->keys[j + 1];
            parent->kids[j + 1] = parent->kids[j + 2];
        }
        --parent->n;
        Ops::free_node(t, b);
    }

    BTreeNode* root = t.root_;
    // An empty root leaf means that the last element is gone. An inner root without elements has
    // one child left from a merge, which becomes the root, and the tree gets one level lower.
    if (root->n == 0) {
        if (root->leaf) {
            t.root_ = nullptr;
            t.depth_ = -1;
        } else {
            t.root_ = root->kids[0];
            --t.depth_;
        }
        Ops::free_node(t, root);
    }
    // The old entries may name freed nodes, so the path is built anew from the rank and gets the
    // present generation; the caller can go on with locate_next or insert at this place.
    Ops::gap_at(t, path, r);
    return 1;
}
