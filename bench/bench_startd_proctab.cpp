// The start daemon's process table: one sample of a machine with 2,000
// processes (fixture stat files under a root directory, read the way the
// daemon reads /proc) and the usage of one starter's tree summed from it;
// and the daemon's own samples, which read again only the starters' trees.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "starters/ProcessTable.h"

namespace {

std::string stat_line(int pid, int ppid) {
    std::string s = std::to_string(pid) + " (proc " + std::to_string(pid) + ") S " + std::to_string(ppid);
    for (int i = 4; i < 52; ++i) s += i == 13 ? " 150" : " 0";
    return s + "\n";
}

struct FakeProc {
    std::string root;
    explicit FakeProc(int n) {
        char tmpl[] = "/tmp/wqbenchproc.XXXXXX";
        root = ::mkdtemp(tmpl);
        ::mkdir((root + "/proc").c_str(), 0755);
        // A starter (pid 2) with a tree of 100 processes; the rest are others.
        for (int pid = 2; pid < n + 2; ++pid) {
            const std::string dir = root + "/proc/" + std::to_string(pid);
            ::mkdir(dir.c_str(), 0755);
            const int ppid = pid < 102 && pid > 2 ? pid - 1 : 1;
            std::ofstream(dir + "/stat") << stat_line(pid, ppid);
        }
    }
    ~FakeProc() { std::system(("rm -rf " + root).c_str()); }
};

void BM_ProcessTableSample(benchmark::State& state) {
    FakeProc f(static_cast<int>(state.range(0)));
    ProcessTable t(f.root.c_str());
    for (auto _ : state) {
        if (!t.walk_tree()) {
            state.SkipWithError("no sample");
            return;
        }
        Rusage starter;
        Rusage job;
        t.collect_job_usage(2, starter, job);
        benchmark::DoNotOptimize(job);
    }
    state.counters["processes"] = static_cast<double>(t.sample().size());
}

BENCHMARK(BM_ProcessTableSample)->Arg(2000)->Unit(benchmark::kMillisecond);

// The start daemon's sample: only the trees below the roots are read again;
// what was found outside them is passed over.
void BM_ProcessTableTreesSample(benchmark::State& state) {
    FakeProc f(static_cast<int>(state.range(0)));
    ProcessTable t(f.root.c_str());
    const std::vector<int> roots{2};
    if (!t.walk_trees(roots)) {
        state.SkipWithError("no sample");
        return;
    }
    for (auto _ : state) {
        if (!t.walk_trees(roots)) {
            state.SkipWithError("no sample");
            return;
        }
        Rusage starter;
        Rusage job;
        t.collect_job_usage(2, starter, job);
        benchmark::DoNotOptimize(job);
    }
    state.counters["read"] = static_cast<double>(t.sample().size());
    state.counters["passed"] = t.passed();
}

BENCHMARK(BM_ProcessTableTreesSample)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
