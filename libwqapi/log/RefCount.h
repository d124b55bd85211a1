// The reference count of every counted object (records, transactions,
// machine queues, printers, the schedule daemon's jobs and steps).
//
// The count is atomic: no lock guards it. up() and down() return the count
// their own change produced, and only that value may decide what happens
// next (delete at zero, the trace line): a separate read can see another
// holder's change. A count below zero is a programming error; the process
// ends with a line naming the object, on standard error and in the log.
//
// The trace hook: up(trace) and down(..., trace) call trace(n) with the
// count the change produced, so each object keeps its own trace line text.
// After down() returned a count above zero the object may already be gone
// (another holder released the last reference): a trace of a down() must
// use copies of what it prints, taken before.
#pragma once

#include <atomic>

class RefCount {
public:
    explicit RefCount(int initial = 0) : n_(initial) {}
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // One reference more; the new count.
    int up() { return n_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // One reference fewer; the new count. Below zero: a line "Reference
    // count of <what> [<id>] fell below zero (<n>)" and abort.
    int down(const char* what, const char* id = nullptr) { return drop(what, id, true); }
    // down() for the log's own printer, which cannot log its fault: the line
    // goes to standard error only.
    int downUnlogged(const char* what, const char* id = nullptr) { return drop(what, id, false); }

    template <class Trace>
    int up(Trace&& trace) {
        int n = up();
        trace(n);
        return n;
    }
    template <class Trace>
    int down(const char* what, const char* id, Trace&& trace) {
        int n = down(what, id);
        trace(n);
        return n;
    }

    // The count now, for log lines and tests only.
    int value() const { return n_.load(std::memory_order_relaxed); }

private:
    int drop(const char* what, const char* id, bool log) {
        // Release and acquire: whoever reaches zero sees every write the
        // other holders made before they let go.
        int n = n_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n < 0) belowZero(what, id, n, log);
        return n;
    }
    [[noreturn]] static void belowZero(const char* what, const char* id, int n, bool log);

    std::atomic<int> n_;
};
