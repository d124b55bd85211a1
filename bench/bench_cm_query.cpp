// The time of one QueryJobs for every job over 10,000 idle steps held by a
// real Waveq_negotiator (started through the integration-test harness with
// its own munged; the steps arrive as JobNew of 10,000 one-step jobs from 4
// schedule daemons first), and the size of its answer: answer_bytes is the
// answer's records and ending integer in plain XDR, without record marks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "QueryAsk.h"
#include "SentJobs.h"
#include "bench_cm_cluster.h"
#include "net/Auth.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

using namespace cmbench;

// The central manager with 10,000 idle steps: 2,500 one-step jobs from
// each schedule daemon.
struct CmWithSteps : CmUnderBench {
    CmWithSteps() {
        if (!ready) return;
        ready = false;
        for (int i = 0; i < kSenders; ++i) {
            sentjobs::Sender s(machine_address(0), port, machine_address(i), &why);
            if (!s.ok()) return;
            for (int n = 1; n <= kJobsPerSender; ++n) {
                Job* j = sentjobs::make_job(machine_name(i), n, "alice", "crew", {sentjobs::StepSpec()});
                bool ok = s.send(j);
                j->rel_ref(nullptr);
                if (!ok) {
                    why = "JobNew was not answered";
                    return;
                }
            }
        }
        ready = true;
    }
};

// Bytes of the answer's objects and ending integer in plain XDR.
size_t answer_bytes(wq::QueryAnswerBody& a) {
    std::vector<char> buf(64 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    size_t n = 0;
    {
        WqStream s(&x);
        StreamRoute scope(s, wq::kQueryJobsRouteFlag);
        wq::StreamBodyRoute r(s);
        if (a.route(r)) n = xdr_getpos(&x);
    }
    xdr_destroy(&x);
    return n;
}

void BM_QueryJobsAll(benchmark::State& state) {
    CmWithSteps d;
    if (!d.ready) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    std::unique_ptr<Credential> self(Credential::fromProcess());
    for (auto _ : state) {
        auto* q = new QueryParms(wq::TC_QueryJobs);
        q->get_ref(nullptr);
        q->flags = QueryParms::QUERY_ALL;
        q->text = self ? self->uname() : String();
        wq::QueryAnswerBody answer;
        wq::BodyFree freed(answer);
        const std::string failed = queryask::ask(machine_address(0), d.port, machine_address(0), wq::TC_QueryJobs, q,
                                                 wq::kQueryJobsRouteFlag, answer);
        q->rel_ref(nullptr);
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        state.PauseTiming();
        state.counters["jobs"] = static_cast<double>(answer.objects.size());
        state.counters["answer_bytes"] = static_cast<double>(answer_bytes(answer));
        state.ResumeTiming();
    }
}

BENCHMARK(BM_QueryJobsAll)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
