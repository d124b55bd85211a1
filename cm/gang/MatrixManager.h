// The gang matrices a gang scheduler has sent and that no newer committed
// matrix has superseded, newest first, with the set of machines each
// covers. It answers the per-machine lookups of the matrix query, gives a
// matrix back when its delivery failed, and builds the order that sends a
// start daemon every matrix naming its machine again.
//
// Pruning: for every machine the newest committed matrix that names it and
// every matrix not yet committed stay; a committed matrix whose machines
// are all covered by newer committed ones goes. The time is the settable
// clock's (thread/Clock.h).
//
// Lock: "Matrix Manager List" (shared for the lookups and the resend
// order, exclusive for the rest); nothing else is taken under it.
#pragma once

#include <memory>
#include <vector>

#include "base/String.h"
#include "thread/RankedMutex.h"

class GangSchedulingMatrix;
class NodeSchedule;
class SendGangSchedulingMatrixOut;

class MatrixManager {
public:
    MatrixManager() = default;
    ~MatrixManager();
    MatrixManager(const MatrixManager&) = delete;
    MatrixManager& operator=(const MatrixManager&) = delete;

    // The machine of index `index` is named `name` (the central manager's
    // machine table). A matrix's machine set is as wide as the table is
    // when the matrix is added.
    void registerMachine(int index, const String& name);
    // Takes a counted reference, puts the matrix at the head and prunes.
    void addMatrix(GangSchedulingMatrix* matrix);
    void processList();
    // The machine's row in the newest managed matrix that has one, with a
    // counted reference for the caller; null when none has.
    NodeSchedule* getExpandedNodeSchedule(const String& machine);
    // The matrix of that identifier with a counted reference for the
    // caller, the list unchanged; null when none.
    GangSchedulingMatrix* locate(long long id);
    // Unlinks it: the list's reference passes to the caller; null when none.
    GangSchedulingMatrix* remove(long long id);
    // The order (code 105) that sends `machine` every managed matrix naming
    // it; the caller queues it on the machine's start-daemon queue.
    std::unique_ptr<SendGangSchedulingMatrixOut> refreshOrder(const String& machine);

    // The identifier times, newest first (tests, the log).
    std::vector<long long> ids();

private:
    struct Managed {
        GangSchedulingMatrix* matrix;
        std::vector<bool> nodes;  // bit i: the machine of index i is in it
    };
    void processListLocked();

    RankedSharedMutex lock_{"Matrix Manager List"};
    std::vector<Managed> managed_;  // newest first
    std::vector<String> names_;     // by machine index
};
