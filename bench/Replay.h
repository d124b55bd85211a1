// A workload trace replayed through the central manager's own scheduler,
// model and queues in this process, on a clock the replay moves: each job
// of the trace is one step of one node whose instances are its processors,
// on machines of one initiator each, filed at its submit time; a started
// step completes at its start plus its run time. The daemon's start order
// is replaced by the schedule daemon's two answers (started now, completed
// later); everything between is the daemon's.
//
// The trace is in the Standard Workload Format: one job a line, fields
// separated by white space (1 job number, 2 submit time, 4 run time,
// 5 allocated processors, 8 requested processors, 9 requested time,
// 12 user), -1 for a field not known; lines beginning ';' are comments,
// of which "; MaxProcs: N" gives the cluster's size.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace replay {

struct TraceJob {
    long long number = 0;
    long long submit = 0;  // seconds from the trace's start
    long long run = 0;
    int procs = 0;
    long long limit = 0;  // the requested time, else the run time
    int user = 0;
};

struct Trace {
    std::vector<TraceJob> jobs;  // by submit time
    int max_procs = 0;           // from the header, 0 when it names none
    int skipped = 0;             // lines that are no job we can run
};

// False, with the line's number in `error`, for a line that is not SWF.
bool parse_swf(std::istream& in, Trace* trace, std::string* error);

struct Figures {
    int jobs = 0;
    int started = 0;
    double mean_wait_s = 0;
    double mean_bounded_slowdown = 0;  // 10 s bound
    double utilisation = 0;            // busy processor time over machines x span
    double longest_cycle_s = 0;        // the longest dispatch cycle, wall time
    long long cycles = 0;
    long long span_s = 0;  // first submit to last end
};

// Replays `trace` on `machines` machines under the scheduler `kind`
// (Scheduler::Kind numbering). False, with the reason in `why`, when this
// build has no scheduler of that kind. Once per process: the daemon and
// its model are the process's.
bool run(const Trace& trace, int kind, int machines, Figures* out, std::string* why);

}  // namespace replay
