// The table of named locks and the run-time check of their order (see
// thread/LockRanks.h).
#include "thread/LockRanks.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/Debug.h"

namespace {

// Outer locks first. Each program uses its own rows and the library's; the
// rows of different programs never meet in one process, so their relative
// ranks only keep the shared rows ("Configuration", "MachineSync", "Step",
// "count_lock") consistent for all of them.
// The central manager's records and indexes are used under "Update Queues"
// held for writing, and some paths take them in an order of their own there
// (a step before its machines when it counts them, a machine before its
// steps in the cycle): they share that guard.
constexpr const char* kQueues = "Update Queues";

constexpr LockRank kTable[] = {
    // -- every daemon --
    // Read for the length of a configuration use, written by a reread.
    {"Configuration", 10, false},

    // -- master --
    // The central manager's failover state; its holder looks at the daemon
    // table and stops or starts daemons.
    {"master failover", 20, false},
    // The daemon table, then one daemon's own record.
    {"master daemon table", 30, false},
    {"master daemon", 40, false},
    // The active schedule daemons, then the turn among them.
    {"master schedd list", 50, false},
    {"master schedd rotation", 60, false},

    // -- central manager --
    {"serverpath", 100, false},
    {"Update Queues", 110, false},
    // The gang scheduler's tree of disjoint machine sets: held through its
    // cycle (after the two above) and while a machine joins a set or the
    // matrix query reads the sets; before every set, class, machine and
    // step lock.
    {"Gdisjsetpath", 115, false},
    // The backfill scheduler's starting steps and their victims; taken
    // before any step or machine.
    {"JobStartPreemptCollection", 120, false},
    // The step index: searched inside "Update Queues" (the job index
    // "jobpath" ranks after the job's counters, which take it).
    {"global_steppath", 140, false, kQueues},

    // -- start daemon --
    // The restart's rebuild thread.
    {"StarterTable rebuild", 200, false},
    // The usage sample: the process table is read under it, then each
    // step's status lock is taken in turn.
    {"StarterTable usage", 220, false},
    {"ProcessTable", 225, false},
    // The gang executor's step lists: held while its steps are stopped and
    // resumed, so before each step's own locks.
    {"Gee Step List", 230, false},
    // One step's status; its holder may take the step record's "Step" lock,
    // the machine's and the step list.
    {"StartdStep status", 240, false},

    // -- schedule daemon --
    {"ScheddJob lock", 300, false},
    // Held only inside the tree operations; never both at once.
    {"globalScheddTreeLock", 310, false},
    {"globalScheddReservationTreeLock", 311, false},
    // A thread may hold several steps' locks, which it takes in tree order.
    {"ScheddStep lock", 320, true},
    // The step and performance counters.
    {"count_lock", 330, false},
    // A machine's step queue; its holder never waits for a "ScheddStep lock".
    {"step queue lock", 340, false},
    // Also the list of a central manager's step's queued orders: a leaf,
    // which an order queued under the step's own lock takes there.
    {"activeTransactions lock", 350, false, kQueues},
    {"executable lock", 360, false},
    // Never held with another lock.
    {"switchTableIndexLock", 370, false},

    // -- library records and files --
    // The schedule daemon's two history objects (a shared mutex): appends
    // hold it shared around the history file's own lock.
    {"historyObjectsLock", 399, false},
    {"History File Lock", 400, false},
    {"Job History File Lock", 401, false},
    {"Reservation History File Lock", 402, false},
    // The machine registry: after the daemons' queue locks, before any one
    // machine's lock.
    {"MachineSync", 500, false, kQueues},
    // One machine's lock in the central manager and the start daemon.
    {"cm_machine", 510, true, kQueues},
    {"Machine", 511, false},
    // Concurrent queries' fills of a machine's query-only part, each under
    // the machine's lock taken shared.
    {"query_fill_lock", 515, false},
    {"classpath", 520, false, kQueues},
    {"schedd_steppath", 530, false, kQueues},
    // A step record's own lock; further steps are taken while holding the
    // first, one at a time.
    {"Step", 550, true, kQueues},
    {"Reservation", 560, true},
    // The central manager's machine table, and one job's step counters.
    {"Update MachineNumber", 570, false},
    {"cmJob count lock", 575, false, kQueues},
    {"jobpath", 578, false},
    {"job key lock", 580, false},
    {"jobid lock", 590, false},
    // A timer queue's lock: its holders take nothing else.
    {"interval timer lock", 600, false},
    // One machine's protocol versions: innermost.
    {"protocol lock", 610, false},

    // -- start daemon: its holders take no other lock --
    // One step's queue to its starter.
    {"StartdStep queue", 870, false},
    // The step list (a shared mutex): held only to copy or change the list.
    {"StarterTable steps", 880, false},
    // The prestarted starters' pool.
    {"StarterTable prestarted", 885, false},
    // The gang executor's matrices, then its timers (a cancellation that
    // empties the list stops the slice timer under the list's lock).
    {"Gee Matrix List", 890, false},
    {"Time Slice Timer", 895, false},
    {"Gee instance", 900, false},

    // -- leaves: their holders take no other lock --
    // Central manager: the START expression kept for the last text, the
    // end of the negotiation thread, the re-sorting threads of serverpath.
    {"START expression cache", 900, false},
    // The gang matrices a central manager has sent.
    {"Matrix Manager List", 900, false},
    {"negotiation thread end", 900, false},
    {"serverpath threads", 900, false},
    // Schedule daemon: a lane's queue of work, the checkpoint list file.
    {"serial lane", 900, false},
    {"ckptCleanupLock", 900, false},
    // Start daemon: the timer periods, a starter ping's end, the reports'
    // wake-up, the directories waiting for their starter's end.
    {"startd periods", 900, false},
    {"starter ping end", 900, false},
    {"startd reports", 900, false},
    // The switch adapters that failed: held only to copy or change the list.
    {"startd bad adapters", 900, false},
    {"execute dirs waiting", 900, false},
    // Starter: the work handed to its main thread.
    {"starter work", 900, false},
    // The schedule daemon's job numbers: a block is taken from the store
    // with no other lock held, then the handed-out list (innermost).
    {"numberBlockLock", 940, false},
    {"handedOutLock", 950, false},

    // -- wake-up semaphores: posted by one thread, waited on by another --
    {"interval timer synch", 0, false},
};

const std::unordered_map<std::string_view, const LockRank*>& by_name() {
    static const auto* m = [] {
        auto* map = new std::unordered_map<std::string_view, const LockRank*>;
        for (const LockRank& r : kTable) map->emplace(r.name, &r);
        return map;
    }();
    return *m;
}

}  // namespace

const LockRank* lock_rank_of(const char* name) {
    if (!name) return nullptr;
    auto it = by_name().find(name);
    return it == by_name().end() ? nullptr : it->second;
}

const LockRank* lock_rank_table(size_t* count) {
    if (count) *count = sizeof(kTable) / sizeof(kTable[0]);
    return kTable;
}

// ---- the check -------------------------------------------------------------

namespace {

struct Held {
    const void* lock;
    const LockRank* rank;
    bool shared;
};

// Every hold is tracked, however many: a placement locks all of its
// machines at once, and a hold left out of the table would be taken for
// one still held once it is released.
thread_local std::vector<Held> t_held;

[[noreturn]] void order_fault(const char* fmt, const char* a, int ra, const char* b, int rb) {
    char line[512];
    std::snprintf(line, sizeof line, fmt, a, ra, b, rb);
    std::fprintf(stderr, "%s", line);
    std::fflush(stderr);
    dprintfx(D_ALWAYS, "%s", line);
    std::abort();
}

// Whether this thread holds the lock named `guard` for writing.
bool holds_for_writing(const char* guard) {
    for (const Held& h : t_held)
        if (!h.shared && std::strcmp(h.rank->name, guard) == 0) return true;
    return false;
}

}  // namespace

namespace lockcheck {

void before_take(const void* lock, const LockRank* r) {
    if (!r || r->rank == 0) return;
    for (const Held& h : t_held) {
        if (h.lock == lock)
            order_fault("Lock order fault: %s (rank %d) taken again while this thread holds %s (rank %d)\n", r->name,
                        r->rank, h.rank->name, h.rank->rank);
        bool nested = h.rank == r && r->nests;
        if (r->rank < h.rank->rank || (r->rank == h.rank->rank && !nested)) {
            bool guarded =
                r->guard && h.rank->guard && std::strcmp(r->guard, h.rank->guard) == 0 && holds_for_writing(r->guard);
            if (guarded) continue;
            order_fault("Lock order fault: %s (rank %d) taken while this thread holds %s (rank %d)\n", r->name, r->rank,
                        h.rank->name, h.rank->rank);
        }
    }
}

void taken(const void* lock, const LockRank* r, bool shared) {
    if (!r || r->rank == 0) return;
    t_held.push_back(Held{lock, r, shared});
}

void released(const void* lock) {
    // The latest hold first: releases mostly come in reverse order.
    for (size_t i = t_held.size(); i-- > 0;) {
        if (t_held[i].lock != lock) continue;
        t_held.erase(t_held.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    // Not held by this thread: a wake-up post, or an unranked lock.
}

}  // namespace lockcheck

int lock_ranks_held() {
    return static_cast<int>(t_held.size());
}
