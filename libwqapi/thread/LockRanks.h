// The named locks of every program and the order they are taken in.
//
// Each named lock has a rank: a thread that holds a lock may only take one
// of a higher rank. Locks of one kind (several machines' locks, several
// steps' locks) share an entry; the entry says whether a thread may hold
// more than one of them, which the owning code then takes in an order of
// its own (tree order, node order). The table is in LockRanks.cpp, outer
// locks first; a lock order written anywhere else points here.
//
// A Semaphore takes its rank from its name: the name given to its
// constructor, or else the name it is locked under through the lock trace
// helpers (thread/LockTrace.h). A Semaphore without a name in this table,
// and every wake-up semaphore, is not checked. A daemon's std::mutex or
// std::shared_mutex is a RankedMutex or RankedSharedMutex
// (thread/RankedMutex.h), named and checked the same way. Every row of the
// table names a lock of the code (a check over the sources proves it).
//
// The check runs in builds with WQ_LOCK_CHECK (debug, sanitizer and the
// default test builds; never Release): each thread keeps the ranked locks
// it holds, and a lock taken against the order ends the process with both
// names on standard error and in the log.
#pragma once

#include <cstddef>

struct LockRank {
    // The name the lock trace lines print.
    const char* name;
    // Outer locks have lower ranks. 0: a wake-up semaphore, never checked.
    int rank;
    // A thread may hold several locks of this entry at once.
    bool nests;
    // Entries with the same guard may be taken in either order among
    // themselves while this thread holds the guard (a named lock) for
    // writing: the guard lets one thread at a time hold any two of them.
    // Null: the rank alone decides.
    const char* guard = nullptr;
};

// The entry of a lock name, or null when the name is not in the table.
const LockRank* lock_rank_of(const char* name);

// The table, outer locks first, and its length.
const LockRank* lock_rank_table(size_t* count);

// Whether this build checks the order at run time.
constexpr bool lock_check_enabled() {
#ifdef WQ_LOCK_CHECK
    return true;
#else
    return false;
#endif
}

// Ranked locks the calling thread holds now (0 when the check is off).
int lock_ranks_held();

// The per-thread record of ranked locks held, kept by Semaphore and the
// ranked mutexes in builds with WQ_LOCK_CHECK.
namespace lockcheck {

// Before a blocking take of `lock` with rank `r` (null or rank 0: not
// checked): ends the process when this thread holds the lock itself or one
// that ranks after it.
void before_take(const void* lock, const LockRank* r);
// After the take: the lock is held by this thread (`shared`: for reading).
void taken(const void* lock, const LockRank* r, bool shared = false);
// One hold of `lock` ends (nothing when this thread does not hold it).
void released(const void* lock);

}  // namespace lockcheck
