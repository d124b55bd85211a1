// Jobs accepted per second by a real Waveq_schedd (see ScheddBench.h); each
// benchmark thread is one submitter, on a new authenticated connection per
// job (as one wqsubmit run makes it) or on one connection kept by the
// submitter. A job counts once its second acknowledgement arrived, which
// the daemon sends only after the job is in the job queue store and both
// files are on disk.
#include <benchmark/benchmark.h>

#include <memory>

#include "ScheddBench.h"

namespace {

using wqbench::kAddress;

wqbench::ScheddUnderBench& daemon_instance() {
    static wqbench::ScheddUnderBench d;
    return d;
}

// state.range(0): 1 opens a connection per job (as one wqsubmit run does),
// 0 keeps one per submitter.
void BM_JobsAccepted(benchmark::State& state) {
    wqbench::ScheddUnderBench& d = daemon_instance();
    if (!d.ready) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    SubmitClient client(kAddress, d.port);
    client.setSourceAddress(kAddress);
    std::unique_ptr<Credential> self(Credential::fromProcess());
    int64_t accepted = 0;
    for (auto _ : state) {
        String err;
        if (!d.submit(client, *self, err)) {
            state.SkipWithError(err.c_str());
            break;
        }
        ++accepted;
        if (state.range(0)) client.close();
    }
    state.SetItemsProcessed(accepted);
}

BENCHMARK(BM_JobsAccepted)
    ->ArgName("new_connection")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
