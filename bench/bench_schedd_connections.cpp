// A real Waveq_schedd (see ScheddBench.h) holding many idle connections
// while submitters work: jobs accepted per second by 8 concurrent
// submitters (a new authenticated connection per job, as one wqsubmit run
// makes it) while the given number of other connections stand
// authenticated and idle, and the daemon's resident memory and thread count
// with them.
//
// The idle connections come from the daemon's own machine, so the address
// cap is raised for the run (MAX_CONNECTIONS_PER_ADDRESS).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScheddBench.h"
#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace {

using wqbench::kAddress;

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

struct Busy {
    wqbench::ScheddUnderBench daemon{{{"MAX_CONNECTIONS_PER_ADDRESS", "2000"}}};
    std::mutex mutex;
    std::vector<std::unique_ptr<WqStream>> idle;

    // Makes the idle connections number `n` (opened and authenticated).
    bool hold_idle(size_t n, std::string* error) {
        std::lock_guard<std::mutex> g(mutex);
        while (idle.size() > n) idle.pop_back();
        while (idle.size() < n) {
            String w;
            Socket* s = Socket::connect_inet(kAddress, daemon.port, kAddress, 5000, &w);
            if (!s) {
                *error = w.c_str();
                return false;
            }
            auto stream = std::make_unique<WqStream>(s);
            if (!wq::auth_client_open(*stream, false)) {
                *error = "an idle connection's opening was refused";
                return false;
            }
            idle.push_back(std::move(stream));
        }
        return true;
    }
};

Busy& busy_instance() {
    static Busy b;
    return b;
}

// state.range(0): the idle connections held meanwhile.
void BM_JobsAcceptedBesideIdleConnections(benchmark::State& state) {
    Busy& b = busy_instance();
    const wqbench::ScheddUnderBench& d = b.daemon;
    if (!d.ready) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    std::string error;
    if (!b.hold_idle(static_cast<size_t>(state.range(0)), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<Credential> self(Credential::fromProcess());
    int64_t accepted = 0;
    for (auto _ : state) {
        SubmitClient client(kAddress, d.port);
        client.setSourceAddress(kAddress);
        String err;
        if (!d.submit(client, *self, err)) {
            state.SkipWithError(err.c_str());
            break;
        }
        ++accepted;
    }
    state.SetItemsProcessed(accepted);
    if (state.thread_index() == 0) {
        state.counters["idle"] = static_cast<double>(state.range(0));
        state.counters["rss_MiB"] = status_kib(d.process->pid(), "VmRSS:") / 1024.0;
        state.counters["threads"] = static_cast<double>(status_kib(d.process->pid(), "Threads:"));
    }
}

BENCHMARK(BM_JobsAcceptedBesideIdleConnections)
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(1000)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

// The daemon is started before any benchmark thread: the harness's children
// end with the thread that started them (PR_SET_PDEATHSIG), and a benchmark
// thread ends with its run.
int main(int argc, char** argv) {
    busy_instance();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
