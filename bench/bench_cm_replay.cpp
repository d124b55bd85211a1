// A workload trace replayed through the central manager's real scheduler,
// model and queues in one process, on the clock the replay moves (see
// Replay.h), once under each scheduler of this build: HOLD_AND_DEFER and
// BACKFILL. For each it prints the mean wait, the mean bounded slowdown
// (10 s bound), the utilisation and the longest dispatch cycle.
//
//   bench_cm_replay [trace.swf] [machines]
//
// Without a trace it replays bench/replay_small.swf (made by
// bench/make_swf.py); the build writes a trace of the KTH SP2 log's size
// and shape beside this program, replay_kth_like.swf (its seed is in
// bench/cm_replay.cmake); without a machine count, the trace's MaxProcs (else
// its largest job). Each scheduler runs in a process of its own, since the
// daemon and its model are the process's. Google Benchmark's options, as
// scripts/bench passes them, are ignored. The daemon's log goes to
// standard error only with WQ_REPLAY_LOG set; WQ_REPLAY_ONLY=<scheduler>
// runs that one alone; with WQ_REPLAY_PACKED set every step is placed by
// packing (unlimited blocking) instead of node by node.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Replay.h"
#include "log/Debug.h"
#include "scheduler/Scheduler.h"

#ifndef REPLAY_DEFAULT_TRACE
#define REPLAY_DEFAULT_TRACE "replay_small.swf"
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark", 11) != 0) args.emplace_back(argv[i]);
    const std::string path = args.size() > 0 ? args[0] : REPLAY_DEFAULT_TRACE;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "bench_cm_replay: cannot read %s\n", path.c_str());
        return 2;
    }
    replay::Trace trace;
    std::string error;
    if (!replay::parse_swf(in, &trace, &error)) {
        std::fprintf(stderr, "bench_cm_replay: %s: %s\n", path.c_str(), error.c_str());
        return 2;
    }
    int machines = args.size() > 1 ? std::atoi(args[1].c_str()) : trace.max_procs;
    if (machines <= 0)
        for (const replay::TraceJob& j : trace.jobs) machines = std::max(machines, j.procs);
    if (machines <= 0) {
        std::fprintf(stderr, "bench_cm_replay: %s has no job to replay\n", path.c_str());
        return 2;
    }
    std::printf("trace %s: %zu jobs (%d lines skipped), %d machines of one initiator\n", path.c_str(),
                trace.jobs.size(), trace.skipped, machines);
    std::fflush(stdout);
    int failed = 0;
    for (int kind : {static_cast<int>(Scheduler::HOLD_AND_DEFER), static_cast<int>(Scheduler::BACKFILL)}) {
        const char* name = kind == Scheduler::BACKFILL ? "BACKFILL" : "HOLD_AND_DEFER";
        if (const char* only = std::getenv("WQ_REPLAY_ONLY"); only && std::strcmp(only, name) != 0) continue;
        const pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            // The daemon's log lines go nowhere: a replay writes thousands.
            if (!std::getenv("WQ_REPLAY_LOG")) {
                const int null = open("/dev/null", O_WRONLY);
                if (null >= 0) dup2(null, STDERR_FILENO);
            }
            replay::Figures f;
            std::string why;
            if (!replay::run(trace, kind, machines, &f, &why)) {
                std::printf("%-15s not run: %s\n", name, why.c_str());
                std::fflush(stdout);
                _exit(3);
            }
            std::printf(
                "%-15s started %d/%d  mean wait %.1f s  mean bounded slowdown %.2f  utilisation %.3f  "
                "longest dispatch cycle %.3f ms (%lld cycles, span %lld s)\n",
                name, f.started, f.jobs, f.mean_wait_s, f.mean_bounded_slowdown, f.utilisation,
                f.longest_cycle_s * 1000.0, f.cycles, f.span_s);
            std::fflush(stdout);
            _exit(f.started == f.jobs ? 0 : 4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)) ++failed;
    }
    return failed ? 1 : 0;
}
