// The timeline of the jobs of an end-to-end run, read back from the
// daemons' logs (written with WQ_LOG_MS=1 stamps; the central manager and
// the schedule daemon at D_FULLDEBUG, the central manager also at
// D_NEGOTIATE for its cycles). Each job's moments along the road are the
// first log line that marks them; a stage is the time from one moment to
// the next, and the table gives its median and 99th percentile over the
// jobs that have both moments.
//
// The lines read: the step events of every daemon ("EVENT step S submitted",
// "placed", "starter_has", "history"; docs/events.md), and by daemon:
//   schedule daemon  (with D_FULLDEBUG) "JOB_START: Step id S received from
//                    CM.", "S state change ..->Running(new)", "S state change
//                    ..->Completed(new)"
//   central manager  "Received Job J from schedd", "Sent JOB_START (3) for S",
//                    "Received ack=1 from JOB_START for S", "Got JobStarted
//                    command for S", "Got JobCompleted command for S";
//                    "Dispatching.", "Do_negotiations time = ..",
//                    "Dispatching event wait was interrupted" / "timed out"
//   start daemon     "JOB_START: Step S of U accepted.", "JOB_STATUS: Status
//                    RUNNING|COMPLETED, received from Step id S."
//   starter          "S Task exited"
// and the history records, as the reader of the history file stamps them
// (mark). Jobs are one-step jobs: a step id "J.0" counts for its job J.
#pragma once

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

enum Mark {
    Stored,           // in the schedule daemon's job queue
    CmNew,            // the central manager has the job
    Placed,           // a cycle gave the step its machine
    OrderSent,        // the start order left the central manager
    ScheddOrder,      // the schedule daemon has the start order
    OrderAcked,       // the central manager has the schedule daemon's ack
    StartdOrder,      // the start daemon accepted the start order
    StarterHas,       // the starter has the step
    TaskEnd,          // the task exited
    StartdRunning,    // the start daemon has RUNNING from the starter
    StartdCompleted,  // the start daemon has COMPLETED from the starter
    ScheddRunning,    // the schedule daemon has the step Running
    ScheddCompleted,  // the schedule daemon has the step Completed
    CmRunning,        // the central manager has JobStarted
    CmCompleted,      // the central manager has JobCompleted
    History,          // the job's history record is written
    kMarks
};

// What the central manager's cycles did.
struct Cycles {
    int cycles = 0;                 // "Dispatching."
    int placing = 0;                // cycles that placed at least one step
    int most_placed = 0;            // the most steps one cycle placed
    int woken = 0;                  // waits ended by a request
    int timed_out = 0;              // waits ended by the interval
    std::vector<double> durations;  // ms, one per cycle
};

class Timeline {
public:
    enum class Source { Schedd, Negotiator, Startd, Starter };

    // Reads one log (lines without a millisecond stamp are passed over).
    void readLog(const std::string& path, Source source);
    // Reads one line, as readLog does.
    void readLine(const std::string& line, Source source);

    // `id` (a job's or a step's) reached `m` at `ms`; the earliest counts.
    void mark(const std::string& id, Mark m, long long ms);

    // When `job` reached `mark`, in ms (of an arbitrary epoch), or -1.
    long long at(const std::string& job, Mark mark) const;
    const Cycles& cycles() const { return cycles_; }
    size_t jobs() const { return marks_.size(); }

    // Milliseconds a waiting step stood between a starter's freeing (the
    // central manager's JobCompleted while the machine had `starters` steps)
    // and the next placement.
    std::vector<double> freedToPlaced(int starters) const;

    // Milliseconds from its arrival at the central manager to its placement
    // of each step that arrived while a starter was free and no step
    // waited.
    std::vector<double> arrivalToPlaced(int starters) const;

    // The stage table, the central manager's figures.
    void print(std::ostream& out, int starters) const;

private:
    std::map<std::string, std::array<long long, kMarks>> marks_;
    Cycles cycles_;
    long long cycle_start_ = -1;
    int cycle_placed_ = 0;
};

// The first step id "<machine>.<job>.<step>" in a history record's bytes
// (its strings are stored whole), or empty.
std::string stepInRecord(const std::string& bytes, const std::string& machine);

// Now, counted as stampMs counts a log line's stamp (local time).
long long nowMs();

// The stamp of a log line, "MM/DD/YYYY HH:MM:SS.mmm ", in ms; -1 without.
long long stampMs(const std::string& line);

}  // namespace e2e
