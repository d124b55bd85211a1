// Work for many keys on a few threads, each key's work in the order it was
// posted and never two pieces of one key at once. The schedule daemon runs
// the start daemons' status reports on it (the key is the step), so that a
// slow step end (store commits, the history record) no longer holds the
// reports of every other step that came on the same connection, and the
// owners' mail (the mail program may take tens of milliseconds).
//
// Before start() and after stop() a posted piece runs at once on the
// caller's thread, so nothing posted is ever dropped, and code that runs
// without the daemon's threads (in-process tests) sees its effect at once.
// stop() runs what was posted before it and then ends the threads.
//
// A piece must not wait for another piece of the same lanes (it would
// wait for ever once all threads do so); it may post more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "thread/RankedMutex.h"

class SerialLanes {
public:
    // `name` prefixes the log lines.
    explicit SerialLanes(const char* name) : name_(name) {}
    ~SerialLanes();
    SerialLanes(const SerialLanes&) = delete;
    SerialLanes& operator=(const SerialLanes&) = delete;

    // Starts `threads` threads (at least one); a second start does nothing.
    void start(int threads);
    // Runs what is queued, then ends and joins the threads; logs the
    // counts. Later posts run on the caller's thread.
    void stop();
    bool running() const;

    // Queues `work` behind the pieces of `key` not yet run.
    void post(const std::string& key, std::function<void()> work);
    // The pieces of `key` queued behind its first (from a piece that runs:
    // the ones that will follow it). 0 when nothing of `key` is queued.
    int queuedBehind(const std::string& key) const;

    struct Counts {
        long long posted = 0;   // through the threads
        long long inline_ = 0;  // on the caller's thread (not started, or stopped)
        long long waitUs = 0;   // sum of the times from post to start
        long long longestWaitUs = 0;
        size_t deepest = 0;  // most pieces queued at once
    };
    Counts counts() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Piece {
        std::function<void()> work;
        Clock::time_point posted;
    };
    void loop();

    const char* name_;
    mutable RankedMutex lock_{"serial lane"};
    std::condition_variable_any wake_;
    // Each key with pieces has its queue here; its front runs or waits.
    std::unordered_map<std::string, std::deque<Piece>> keys_;
    // Keys whose front piece may run now, in the order they became ready.
    std::deque<std::string> ready_;
    std::vector<std::thread> threads_;
    bool started_ = false;
    bool stopping_ = false;
    size_t queued_ = 0;
    Counts counts_;
};
