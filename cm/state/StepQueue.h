// An ordered queue of steps that holds no references: a plain B-tree with
// its cursor and path stack. The class queues, the per-user and per-group
// class queues and a machine's step trees are of this kind; their users
// hold the locks that guard them ("Update Queues", or the machine's lock).
#pragma once

#include "base/BTree.h"

class cmStep;

class StepQueue {
public:
    using Compare = int (*)(void*, void*);
    StepQueue(Compare order, int width) : tree_(order, width), cursor_(&tree_), path_(0, 5) {}
    StepQueue(const StepQueue&) = delete;
    StepQueue& operator=(const StepQueue&) = delete;

    // 1 when inserted; 0 when the step (or one that orders equal) is there.
    int insert(cmStep* s);
    // 1 when the step was there and is taken out.
    int remove(cmStep* s);
    bool contains(cmStep* s);
    // The step just before (after) s in queue order; null at either end or
    // when s is not there.
    cmStep* before(cmStep* s) const { return neighbour(s, false); }
    cmStep* after(cmStep* s) const { return neighbour(s, true); }
    int count() const { return tree_.count(); }
    // The cycle's stretch in which a running limit passed every step here
    // over (DefaultCycle.cpp); 0 is none.
    unsigned long long held_epoch = 0;
    // fn(step) for every step in queue order; fn must not change the queue.
    template <class F>
    void for_each(F fn) const {
        BT_Path::Stack p(0, 5);
        for (void* e = cursor_.locate_first(p); e; e = cursor_.locate_next(p)) fn(static_cast<cmStep*>(e));
    }
    // fn(step) in queue order while it returns true; fn must not change
    // the queue.
    template <class F>
    void for_each_while(F fn) const {
        BT_Path::Stack p(0, 5);
        for (void* e = cursor_.locate_first(p); e; e = cursor_.locate_next(p))
            if (!fn(static_cast<cmStep*>(e))) return;
    }
    cmStep* first() const {
        BT_Path::Stack p(0, 5);
        return static_cast<cmStep*>(cursor_.locate_first(p));
    }

private:
    cmStep* neighbour(cmStep* s, bool forward) const;

    BTree tree_;
    BT_Path cursor_;
    BT_Path::Stack path_;
};
