// Which of the central manager's queues a step belongs on in each state:
// one table, read by the function that moves a step between states
// (cmQueues::move_step) to check what it filed, by the daemon's queue log
// and by the tests. A state change is a move: the step leaves the queues of
// its old state and is filed on the queues its new row names.
//
// Beyond these, every filed step stays in its user's and group's class
// queues (the admitted or the held-back ones) and in the step indexes until
// it is terminated; the reservation filing is the reservations' own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "records/Step.h"

namespace step_states {

// The queues a step state decides.
enum Queue : int {
    kClassQueue,       // its class's queue of admitted idle steps
    kClassNotQueued,   // its class's queue of steps held back
    kGlobalWait,       // the idle steps that wait without a reservation
    kMinimum,          // idle steps short of their maximum machines
    kAssigned,         // idle steps holding part of their machines, until the parallel hold interval ends
    kHold,             // the hold list
    kDeferred,         // the deferred queue, by start date
    kPending,          // the pending tree of its first machine
    kRunning,          // the running tree of its first machine
    kRecovery,         // the dispatched steps on the recovery path
    kCompleted,        // the completed list
    kUserPreempted,    // preempted by a user
    kSystemPreempted,  // preempted by the system (for a step it names)
    kWallClockHard,    // timed to its hard wall-clock end
    kWallClockSoft,    // timed to its soft wall-clock end
    kImmediate,        // the immediate list the negotiation dispatches first
    kQueueCount
};

// A state's word on one queue.
enum class Member : uint8_t {
    Off,   // never on it
    On,    // always on it
    If,    // on it exactly when the queue's condition holds (queue_condition)
    May,   // the state allows it; other work puts it there and takes it off
    Kept,  // a move into the state leaves it as it was
};

struct Row {
    bool filed;  // a state the queues file a step in
    Member queue[kQueueCount];
};

namespace detail {
constexpr Row row(std::initializer_list<std::pair<Queue, Member>> members, bool filed = true) {
    Row r{filed, {}};
    for (Member& m : r.queue) m = Member::Off;
    for (const auto& [q, m] : members) r.queue[q] = m;
    return r;
}
// The wall-clock timers run while the step is dispatched or running, stop
// when it leaves execution, and stay as they were in the states between.
constexpr Member kTimed = Member::If;
constexpr Member kUntimed = Member::Off;
constexpr Member kBetween = Member::Kept;

constexpr Row make(int state) {
    using M = Member;
    switch (state) {
        case Step::IDLE:
            return row({{kClassQueue, M::On},
                        {kGlobalWait, M::If},
                        {kMinimum, M::May},
                        {kAssigned, M::May},
                        {kImmediate, M::May},
                        {kWallClockHard, kUntimed},
                        {kWallClockSoft, kUntimed}});
        case Step::PENDING:
            return row({{kPending, M::On},
                        {kRecovery, M::If},
                        {kImmediate, M::May},
                        {kWallClockHard, kTimed},
                        {kWallClockSoft, kTimed}});
        case Step::STARTING:
        case Step::RESUME_PENDING:
            return row({{kPending, M::On},
                        {kRecovery, M::If},
                        {kImmediate, M::May},
                        {kWallClockHard, kBetween},
                        {kWallClockSoft, kBetween}});
        case Step::RUNNING:
            return row({{kRunning, M::On},
                        {kRecovery, M::If},
                        {kImmediate, M::May},
                        {kWallClockHard, kTimed},
                        {kWallClockSoft, kTimed}});
        case Step::VACATE_PENDING:
            return row(
                {{kRunning, M::On}, {kImmediate, M::May}, {kWallClockHard, kBetween}, {kWallClockSoft, kBetween}});
        case Step::REMOVE_PENDING:
            return row(
                {{kCompleted, M::On}, {kImmediate, M::May}, {kWallClockHard, kBetween}, {kWallClockSoft, kBetween}});
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOT_RUN:
            return row({{kCompleted, M::On}, {kWallClockHard, kUntimed}, {kWallClockSoft, kUntimed}});
        case Step::TERMINATED:
            return row({});
        case Step::HOLD:
            return row({{kHold, M::On}, {kImmediate, M::May}, {kWallClockHard, kUntimed}, {kWallClockSoft, kUntimed}});
        case Step::DEFERRED:
            return row(
                {{kDeferred, M::On}, {kImmediate, M::May}, {kWallClockHard, kUntimed}, {kWallClockSoft, kUntimed}});
        case Step::NOT_QUEUED:
            return row({{kClassNotQueued, M::On},
                        {kImmediate, M::May},
                        {kWallClockHard, kUntimed},
                        {kWallClockSoft, kUntimed}});
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            return row({{kUserPreempted, M::If},
                        {kSystemPreempted, M::If},
                        {kImmediate, M::May},
                        {kWallClockHard, kBetween},
                        {kWallClockSoft, kBetween}});
        default:
            // Complete Pending, Reject Pending, Rejected, Vacated,
            // Unexpanded, Submission Error: reports, not filings.
            return row({}, false);
    }
}

struct Table {
    Row rows[Step::kStateCount];
};
constexpr Table make_table() {
    Table t{};
    for (int s = 0; s < Step::kStateCount; ++s) t.rows[s] = make(s);
    return t;
}
}  // namespace detail

// The table, by state code.
inline constexpr detail::Table kTable = detail::make_table();

constexpr bool in_range(int state) {
    return state >= 0 && state < Step::kStateCount;
}
// Whether the queues file a step in `state`.
constexpr bool filed(int state) {
    return in_range(state) && kTable.rows[state].filed;
}
constexpr Member member(int state, Queue q) {
    return in_range(state) ? kTable.rows[state].queue[q] : Member::Off;
}

// Whether two states are filed on the same queues (a change between them
// needs no requeue).
constexpr bool same_filing(int a, int b) {
    if (!filed(a) || !filed(b)) return false;
    for (int i = 0; i < kQueueCount; ++i)
        if (member(a, static_cast<Queue>(i)) != member(b, static_cast<Queue>(i))) return false;
    return true;
}
static_assert(same_filing(Step::REMOVED, Step::CANCELED));
static_assert(same_filing(Step::PREEMPT_PENDING, Step::PREEMPTED));

// The conditions of the If entries.
struct Facts {
    bool reservation = false;       // the step requests or holds a reservation
    bool recovery = false;          // on the recovery path
    bool system_preempted = false;  // a preempting step is named
    bool hard_limit = false;        // a hard wall-clock limit is set (not -1)
    bool soft_limit = false;        // a soft one is set
    bool timed_by_queues = true;    // the scheduler in use times steps through the wall-clock queues
};
constexpr bool queue_condition(Queue q, const Facts& f) {
    switch (q) {
        case kGlobalWait:
            return !f.reservation;
        case kRecovery:
            return f.recovery;
        case kUserPreempted:
            return !f.system_preempted;
        case kSystemPreempted:
            return f.system_preempted;
        case kWallClockHard:
            return f.timed_by_queues && f.hard_limit;
        case kWallClockSoft:
            return f.timed_by_queues && f.soft_limit;
        default:
            return true;
    }
}

using QueueSet = uint32_t;
constexpr QueueSet bit(Queue q) {
    return QueueSet{1} << q;
}

// What the table asks of a step in `state` with `facts`, having been on
// `before` when the move began: `required` it must be on, `allowed` it may
// be on (required ones included); anything else it must not be on.
struct Demand {
    QueueSet required = 0;
    QueueSet allowed = 0;
    constexpr bool met_by(QueueSet on) const { return (on & required) == required && (on & ~allowed) == 0; }
};
constexpr Demand demand(int state, const Facts& facts, QueueSet before) {
    Demand d;
    for (int i = 0; i < kQueueCount; ++i) {
        const auto q = static_cast<Queue>(i);
        bool must = false, may = false;
        switch (member(state, q)) {
            case Member::Off:
                break;
            case Member::On:
                must = may = true;
                break;
            case Member::If:
                must = may = queue_condition(q, facts);
                break;
            case Member::May:
                may = true;
                break;
            case Member::Kept:
                must = may = (before & bit(q)) != 0;
                break;
        }
        if (must) d.required |= bit(q);
        if (may) d.allowed |= bit(q);
    }
    return d;
}

// The queue's name in the queue log ("pending", "wallclockhard", ...).
constexpr const char* queue_name(Queue q) {
    constexpr const char* kNames[kQueueCount] = {"class",           "classnotqueued", "globalwait",    "minimum",
                                                 "assigned",        "hold",           "deferred",      "pending",
                                                 "running",         "recovery",       "completed",     "userpreempted",
                                                 "systempreempted", "wallclockhard",  "wallclocksoft", "immediate"};
    return q >= 0 && q < kQueueCount ? kNames[q] : "?";
}

}  // namespace step_states
