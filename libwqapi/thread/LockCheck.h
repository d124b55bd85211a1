// The per-thread record of ranked locks held (see thread/LockRanks.h); used
// by SemInternal only in builds with WQ_LOCK_CHECK.
#pragma once

struct LockRank;

namespace lockcheck {

// Before a blocking take of `lock` with rank `r` (null or rank 0: not
// checked): ends the process when this thread holds the lock itself or one
// that ranks after it.
void before_take(const void* lock, const LockRank* r);
// After the take: the lock is held by this thread.
void taken(const void* lock, const LockRank* r);
// One hold of `lock` ends (nothing when this thread does not hold it).
void released(const void* lock);

}  // namespace lockcheck
