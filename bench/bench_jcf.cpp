// Parser throughput: a typical serial file, a parallel file with a network
// and resources, a job of many steps, and a file that is mostly script.
// Each reports bytes per second and files (items) per second.
#include <benchmark/benchmark.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"

namespace {

// The closing null marks the end, since JcfOptions receives only the pointer and no count.
const char* const kEnv[] = {"HOME=/home/alice", "PATH=/bin:/usr/bin", "LANG=C", nullptr};

std::string serial() {
    return "#!/bin/ksh\n"
           "# @ job_name = nightly\n"
           "# @ job_type = serial\n"
           "# @ executable = /bin/date\n"
           "# @ arguments = -u\n"
           "# @ output = $(job_name).$(jobid).$(stepid).out\n"
           "# @ error = $(job_name).$(jobid).$(stepid).err\n"
           "# @ initialdir = /tmp\n"
           "# @ class = small\n"
           "# @ notification = complete\n"
           "# @ checkpoint = no\n"
           "# @ requirements = (Arch == \"x86\") && (OpSys == \"Linux\")\n"
           "# @ wall_clock_limit = 1:00:00,50:00\n"
           "# @ environment = COPY_ALL; !LANG; MODE=fast\n"
           "# @ queue\n"
           "echo done\n";
}

std::string parallel() {
    return "#!/bin/ksh\n"
           "# @ job_type = parallel\n"
           "# @ executable = /usr/bin/env\n"
           "# @ node = 4,8\n"
           "# @ tasks_per_node = 2\n"
           "# @ network.MPI = sn_single,not_shared,US,HIGH,instances=2\n"
           "# @ resources = ConsumableCpus(1) ConsumableMemory(256 mb)\n"
           "# @ requirements = (Memory >= 512) && (Feature == \"gpu\")\n"
           "# @ Cpu_Limit = 2:00:00\n"
           "# @ Data_Limit = 2gb,1gb\n"
           "# @ queue\n";
}

// Builds a chain in which each step but the first depends on the one before it. For n = 3 the
// steps are s0, s1 with (s0 == 0) and s2 with (s1 == 0), so a longer file also has more
// dependencies to resolve.
std::string steps(int n) {
    std::string t = "# @ job_name = chain\n";
    for (int i = 0; i < n; ++i) {
        t += "# @ step_name = s" + std::to_string(i) + "\n";
        t += "# @ executable = /bin/true\n";
        t += "# @ output = out.$(stepid)\n";
        if (i > 0) t += "# @ dependency = (s" + std::to_string(i - 1) + " == 0)\n";
        t += "# @ queue\n";
    }
    return t;
}

// The added lines come after the queue statement and lack the "# @" prefix, so they are plain
// script text. The job statements stay those of serial(), and the extra cost is that of passing
// over script.
std::string scripted(int lines) {
    std::string t = serial();
    for (int i = 0; i < lines; ++i) t += "echo line " + std::to_string(i) + " of a long job script\n";
    return t;
}

// The text is built by the caller before the loop, so the timed part is the parse and the release
// of its job. A refused text stops the run with the parser's message, before any rates are set.
void run(benchmark::State& state, const std::string& text, bool withConfig) {
    static Credential owner("alice", 1001, "staff", 50);
    // Built once, on the first call, and shared by all the benchmarks. The snapshot is released
    // from its smart pointer and kept until the process ends, so the raw pointer in the options
    // stays valid.
    static const ConfigSnapshot* config = [] {
        ConfigErrors errors;
        return ConfigSnapshot::fromText("ADMIN_FILE = admin\nSCHEDULER_TYPE = BACKFILL\n",
                                        "alice: type = user\n  default_class = small\n"
                                        "small: type = class\n  wall_clock_limit = 4:00:00\n"
                                        "m1: type = machine\n  resources = ConsumableCpus(4) ConsumableMemory(4 gb)\n",
                                        ReadOptions{}, errors)
            .release();
    }();
    JcfOptions o;
    o.owner = &owner;
    // A null config parses the file without the administration records above, which lets
    // BM_JcfSerial compare the two cases.
    o.config = withConfig ? config : nullptr;
    o.submitHost = "sub.example.com";
    o.scheddHost = "sched.example.com";
    o.jobNumber = 42;
    o.submitCwd = "/tmp";
    o.environment = kEnv;
    o.checkFiles = false;
    for (auto _ : state) {
        // Errors and job pointer start afresh in each pass, so nothing carries over from the parse
        // before.
        JcfErrors errors;
        Job* job = nullptr;
        if (jcf_parse_text(text, "bench.cmd", o, &job, errors) != 0) {
            state.SkipWithError(jcf_errors_text(errors).c_str());
            return;
        }
        // Drops the reference to the parsed job; without this every iteration would leave another
        // job in memory.
        job->rel_ref("bench");
    }
    // Both factors are widened to 64 bits before multiplying. A 500-byte text parsed 1,000 times
    // counts as 500,000 bytes and 1,000 items.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_JcfSerial(benchmark::State& state) {
    run(state, serial(), state.range(0) != 0);
}
BENCHMARK(BM_JcfSerial)->Arg(0)->Arg(1);

void BM_JcfParallel(benchmark::State& state) {
    run(state, parallel(), true);
}
BENCHMARK(BM_JcfParallel);

// An item is still one file here, not one step: with argument 100, each item covers 100 steps.
void BM_JcfManySteps(benchmark::State& state) {
    run(state, steps(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_JcfManySteps)->Arg(10)->Arg(100);

void BM_JcfLongScript(benchmark::State& state) {
    run(state, scripted(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_JcfLongScript)->Arg(10000);

}  // namespace
