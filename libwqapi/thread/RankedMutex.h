// std::mutex and std::shared_mutex that take part in the lock order
// (thread/LockRanks.h): each is given a name from the table of named locks,
// and builds with the check end the process on a take against the order,
// as for a named Semaphore. Without the check they cost what the standard
// types cost. They meet the standard's lockable requirements, so
// std::lock_guard, std::unique_lock and std::shared_lock take them; a wait
// on one uses std::condition_variable_any, which releases and retakes it
// through the same checked calls.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "thread/LockRanks.h"

namespace lockcheck {
// The entry of a lock name; in builds with the check a name outside the
// table ends the process (an unchecked lock would go unnoticed).
const LockRank* named(const char* name);
}  // namespace lockcheck

class RankedMutex {
public:
    explicit RankedMutex(const char* name) : rank_(lockcheck::named(name)) {}
    ~RankedMutex() {
        if constexpr (lock_check_enabled()) lockcheck::released(this);
    }
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        if constexpr (lock_check_enabled()) lockcheck::before_take(this, rank_);
        m_.lock();
        if constexpr (lock_check_enabled()) lockcheck::taken(this, rank_);
    }
    // A take that cannot wait cannot deadlock: recorded, not checked.
    bool try_lock() {
        if (!m_.try_lock()) return false;
        if constexpr (lock_check_enabled()) lockcheck::taken(this, rank_);
        return true;
    }
    void unlock() {
        if constexpr (lock_check_enabled()) lockcheck::released(this);
        m_.unlock();
    }
    const LockRank* rank() const { return rank_; }

private:
    std::mutex m_;
    const LockRank* const rank_;
};

class RankedSharedMutex {
public:
    explicit RankedSharedMutex(const char* name) : rank_(lockcheck::named(name)) {}
    ~RankedSharedMutex() {
        if constexpr (lock_check_enabled()) lockcheck::released(this);
    }
    RankedSharedMutex(const RankedSharedMutex&) = delete;
    RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

    void lock() {
        if constexpr (lock_check_enabled()) lockcheck::before_take(this, rank_);
        m_.lock();
        if constexpr (lock_check_enabled()) lockcheck::taken(this, rank_);
    }
    bool try_lock() {
        if (!m_.try_lock()) return false;
        if constexpr (lock_check_enabled()) lockcheck::taken(this, rank_);
        return true;
    }
    void unlock() {
        if constexpr (lock_check_enabled()) lockcheck::released(this);
        m_.unlock();
    }
    void lock_shared() {
        if constexpr (lock_check_enabled()) lockcheck::before_take(this, rank_);
        m_.lock_shared();
        if constexpr (lock_check_enabled()) lockcheck::taken(this, rank_, true);
    }
    bool try_lock_shared() {
        if (!m_.try_lock_shared()) return false;
        if constexpr (lock_check_enabled()) lockcheck::taken(this, rank_, true);
        return true;
    }
    void unlock_shared() {
        if constexpr (lock_check_enabled()) lockcheck::released(this);
        m_.unlock_shared();
    }
    const LockRank* rank() const { return rank_; }

private:
    std::shared_mutex m_;
    const LockRank* const rank_;
};
