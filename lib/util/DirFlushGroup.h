// One directory flush shared by the callers that need it at the same time.
//
// A caller that has created, renamed or removed files in a directory asks
// for a flush of it and waits. A flush that began after the caller asked
// covers its changes; so whichever waiting caller finds no flush under way
// runs the next one, and every caller that asked before that flush began is
// answered by it. A flush already under way when a caller asks may have
// begun before the caller's changes and does not count for it: the caller
// waits for the next one. Concurrent arrivals of jobs in one spool
// directory thus cost one directory flush per round instead of one each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class DirFlushGroup {
public:
    // Flushes the directory `dir`: 0, or the errno.
    using FlushFn = int (*)(const char* dir);

    explicit DirFlushGroup(std::string dir, FlushFn flush = nullptr);
    DirFlushGroup(const DirFlushGroup&) = delete;
    DirFlushGroup& operator=(const DirFlushGroup&) = delete;

    // Returns once a flush of the directory that began after this call has
    // ended: 0, or the errno of a failed flush (a failure of any flush from
    // that one on counts, so a failure is never missed). `shared`, when
    // given, gets the number of callers the covering flush answered (0 when
    // this caller did not run it).
    int sync(int* shared = nullptr);

    // Flushes run so far, and callers that asked so far.
    uint64_t flushes() const;
    uint64_t asked() const;
    const std::string& dir() const { return dir_; }

    // The group of directory `dir`, made on first use and kept for the
    // process's life (one per spool directory).
    static DirFlushGroup& of(const std::string& dir);

private:
    const std::string dir_;
    const FlushFn flush_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    uint64_t started_ = 0;   // flushes begun
    uint64_t finished_ = 0;  // the last flush ended (they run one at a time)
    uint64_t failedAt_ = 0;  // the last flush that failed, 0 none
    int failedErrno_ = 0;
    uint64_t asked_ = 0;  // callers that asked so far
    uint64_t askedAtLastStart_ = 0;
    bool running_ = false;
};
