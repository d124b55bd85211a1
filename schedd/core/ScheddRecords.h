// The schedule daemon's indexes of its run-time records, and small record
// helpers the daemon shares.
//
// Three ordered trees, each a B-tree body and a BTreePath (a cursor bound
// to the body, with a path stack of its own for walks made under the
// tree's lock):
//   ScheddJobTree          ScheddJob*    by job identifier   (sj_compare)
//   ScheddStepTree         ScheddStep*   by step identifier  (ss_compare)
//   ScheddReservationTree  Reservation*  by reservation id   (reservation_id_compare)
// The first two are guarded by KxDaemon::globalScheddTreeLock, the third by
// KxDaemon::globalScheddReservationTreeLock. The job tree holds one
// reference on every ScheddJob in it, the step tree one on every
// ScheddStep, the reservation tree one on every Reservation.
//
// Order: plain byte order of the identifier texts, so job 10 of a host
// sorts before job 9 of the same host.
#pragma once

#include "base/BTree.h"
#include "base/SimpleVector.h"
#include "base/String.h"
#include "core/KxDaemon.h"
#include "thread/Semaphore.h"

// A cursor bound to one tree body, with the path stack that walks made
// under the tree's lock may use. The tree operations use stacks of their
// own.
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree* tree) : BT_Path(tree), stack(0, 5) {}
    Stack stack;
};

// Orders reservations by identifier: element first, key (a String*) second.
int reservation_id_compare(void* element, void* key);

struct KxDaemon::ScheddTrees {
    // Node width of the trees: 64 children, so at least 32 in every node
    // below the root.
    static constexpr int kWidth = 64;

    ScheddTrees();
    ScheddTrees(const ScheddTrees&) = delete;
    ScheddTrees& operator=(const ScheddTrees&) = delete;

    BTree ScheddReservationTree;
    BTreePath globalScheddReservationTreePath;
    BTree ScheddStepTree;
    BTreePath ScheddStepTreePath;
    BTree ScheddJobTree;
    BTreePath ScheddJobTreePath;
};

// The value that lock trace lines print for a lock: 1 while it is free,
// 0 while it is held (exclusively or shared).
int lock_value(const Semaphore& s);

// The trace lines of a named lock at D_LOCKING in the schedule daemon's
// form, the shared helper's LockTraceForm::Value (thread/LockTrace.h):
// "%s: Attempting to get <name>, value = %d", "%s: Got <name>, value = %d",
// "%s: Releasing <name>, value = %d"; the shared form reads "Getting share
// of" and "Got share of".
void schedd_write_lock(Semaphore& s, const char* caller, const char* name);
void schedd_read_lock(Semaphore& s, const char* caller, const char* name);
void schedd_unlock(Semaphore& s, const char* caller, const char* name);

// The trace lines of globalScheddTreeLock, whose texts differ a little
// from the general form ("Got globalScheddTreeLock lock", "Got share of
// globalScheddTreeLock lock").
void schedd_tree_lock(Semaphore& s, const char* caller);
void schedd_tree_lock_shared(Semaphore& s, const char* caller);
void schedd_tree_unlock(Semaphore& s, const char* caller);
