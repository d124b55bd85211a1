// The table of named locks and the run-time check of their order (see
// thread/LockRanks.h).
#include "thread/LockRanks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "LockCheck.h"
#include "util/Debug.h"

namespace {

// Outer locks first. Each program uses its own rows and the library's; the
// rows of different programs never meet in one process, so their relative
// ranks only keep the shared rows ("Configuration", "MachineSync", "Step",
// "count_lock") consistent for all of them.
constexpr LockRank kTable[] = {
    // -- every daemon --
    // Read for the length of a configuration use, written by a reread.
    {"Configuration", 10, false},

    // -- master --
    {"shutting_down_lock", 20, false},
    {"daemon_list_lock", 30, false},

    // -- central manager --
    {"serverpath", 100, false},
    {"Update Queues", 110, false},
    {"JobStartPreemptCollection", 120, false},
    {"Gdisjsetpath", 130, false},
    // The step and job indexes: searched inside "Update Queues", the step
    // index before the job index.
    {"global_steppath", 140, false},
    {"jobpath", 150, false},
    {"Sys recovery path lock", 160, false},
    {"Sys preempted path lock", 161, false},

    // -- start daemon --
    {"shutdown_lock", 200, false},
    {"Gee Matrix List", 210, false},
    {"Time Slice Timer", 220, false},
    {"Gee Step List", 230, false},
    {"Prestarted Starters Table", 240, false},

    // -- schedule daemon --
    {"ScheddJob lock", 300, false},
    // Held only inside the tree operations; never both at once.
    {"globalScheddTreeLock", 310, false},
    {"globalScheddReservationTreeLock", 311, false},
    // A thread may hold several steps' locks, which it takes in tree order.
    {"ScheddStep lock", 320, true},
    // The step and performance counters (also the start daemon's counters).
    {"count_lock", 330, false},
    // A machine's step queue; its holder never waits for a "ScheddStep lock".
    {"step queue lock", 340, false},
    {"activeTransactions lock", 350, false},
    {"executable lock", 360, false},
    // Never held with another lock.
    {"switchTableIndexLock", 370, false},

    // -- library records and files --
    // The schedule daemon's two history objects (a std::shared_mutex, so
    // documented here but not checked): appends hold it shared around the
    // history file's own lock.
    {"historyObjectsLock", 399, false},
    {"History File Lock", 400, false},
    {"Job History File Lock", 401, false},
    {"Reservation History File Lock", 402, false},
    // The machine registry: after the daemons' queue locks, before any one
    // machine's lock.
    {"MachineSync", 500, false},
    // One machine's lock in the central manager and the start daemon.
    {"cm_machine", 510, true},
    {"Machine", 511, false},
    {"classpath", 520, false},
    {"schedd_steppath", 530, false},
    {"globalwaitpath", 540, false},
    // A step record's own lock; further steps are taken while holding the
    // first, one at a time.
    {"Step", 550, true},
    {"Reservation", 560, true},
    {"Update MachineNumber", 570, false},
    {"job key lock", 580, false},
    {"jobid lock", 590, false},
    // A timer queue's lock: its holders take nothing else.
    {"interval timer lock", 600, false},
    // One machine's protocol versions: innermost.
    {"protocol lock", 610, false},

    // -- leaves with no order of their own: taken with nothing else --
    {"bad adapters lock", 900, false},
    {"shutdown_sync", 900, false},
    // The schedule daemon's handed-out job numbers (a std::mutex, not
    // checked): innermost.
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
};

// Deeper nesting than this is not tracked (and would be a fault of its own).
constexpr int kMaxHeld = 32;
thread_local Held t_held[kMaxHeld];
thread_local int t_count = 0;

[[noreturn]] void order_fault(const char* fmt, const char* a, int ra, const char* b, int rb) {
    char line[512];
    std::snprintf(line, sizeof line, fmt, a, ra, b, rb);
    std::fprintf(stderr, "%s", line);
    std::fflush(stderr);
    dprintfx(D_ALWAYS, "%s", line);
    std::abort();
}

}  // namespace

namespace lockcheck {

void before_take(const void* lock, const LockRank* r) {
    if (!r || r->rank == 0) return;
    for (int i = 0; i < t_count && i < kMaxHeld; ++i) {
        const Held& h = t_held[i];
        if (h.lock == lock)
            order_fault("Lock order fault: %s (rank %d) taken again while this thread holds %s (rank %d)\n", r->name,
                        r->rank, h.rank->name, h.rank->rank);
        bool nested = h.rank == r && r->nests;
        if (r->rank < h.rank->rank || (r->rank == h.rank->rank && !nested))
            order_fault("Lock order fault: %s (rank %d) taken while this thread holds %s (rank %d)\n", r->name, r->rank,
                        h.rank->name, h.rank->rank);
    }
}

void taken(const void* lock, const LockRank* r) {
    if (!r || r->rank == 0) return;
    if (t_count < kMaxHeld) t_held[t_count] = Held{lock, r};
    ++t_count;
}

void released(const void* lock) {
    // The latest hold first: releases mostly come in reverse order.
    int n = t_count < kMaxHeld ? t_count : kMaxHeld;
    for (int i = n - 1; i >= 0; --i) {
        if (t_held[i].lock != lock) continue;
        for (int j = i + 1; j < n; ++j) t_held[j - 1] = t_held[j];
        --t_count;
        return;
    }
    // Not held by this thread: a wake-up post, or an unranked lock.
}

}  // namespace lockcheck

int lock_ranks_held() {
    return t_count;
}
