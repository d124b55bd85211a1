// Steps filed per second by a real Waveq_negotiator (started through the
// integration-test harness with its own munged): 4 schedule daemons, each
// on its own address and its own authenticated connection, send JobNew of
// 2,500 one-step jobs at once. A job counts once the central manager
// answered it, which it does after the step is filed (idle, in its class
// queue). The central manager's resident memory is read before and after:
// its growth per idle step is reported as rss_per_idle_step (bytes).
#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_cm_cluster.h"

namespace {

using namespace cmbench;

// VmRSS of the process in kB; -1 when it cannot be read.
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BM_JobNewFiled(benchmark::State& state) {
    CmUnderBench d;
    if (!d.ready) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<Job*>> jobs(kSenders);
        for (int i = 0; i < kSenders; ++i)
            for (int n = 1; n <= kJobsPerSender; ++n)
                jobs[i].push_back(sentjobs::make_job(machine_name(i), n, "alice", "crew", {sentjobs::StepSpec()}));
        const long before = rss_kb(d.process->pid());
        std::atomic<int> answered{0};
        std::vector<std::string> errors(kSenders);
        state.ResumeTiming();

        std::vector<std::thread> senders;
        for (int i = 0; i < kSenders; ++i)
            senders.emplace_back([&, i] {
                sentjobs::Sender s(machine_address(0), d.port, machine_address(i), &errors[i]);
                if (!s.ok()) return;
                for (Job* j : jobs[i]) {
                    if (!s.send(j)) {
                        errors[i] = "no answer to JobNew of " + std::string(j->id().c_str());
                        return;
                    }
                    answered.fetch_add(1, std::memory_order_relaxed);
                }
            });
        for (std::thread& t : senders) t.join();

        state.PauseTiming();
        const long after = rss_kb(d.process->pid());
        for (auto& list : jobs)
            for (Job* j : list) j->rel_ref(nullptr);
        for (const std::string& e : errors)
            if (!e.empty()) state.SkipWithError(e.c_str());
        const int steps = answered.load();
        state.SetItemsProcessed(steps);
        state.counters["steps"] = steps;
        state.counters["rss_before_kB"] = static_cast<double>(before);
        state.counters["rss_after_kB"] = static_cast<double>(after);
        if (steps > 0 && before > 0 && after > 0)
            state.counters["rss_per_idle_step"] = static_cast<double>(after - before) * 1024.0 / steps;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_JobNewFiled)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
