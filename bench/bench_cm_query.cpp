// The time of one QueryJobs for every job over 10,000 idle steps held by a
// real Waveq_negotiator (started through the integration-test harness with
// its own munged; the steps arrive as JobNew of 10,000 one-step jobs from 4
// schedule daemons first), and the size of its answer: answer_bytes is the
// answer's records and ending integer in plain XDR, without record marks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"
#include "CmqQuery.h"
#include "Process.h"
#include "SentJobs.h"
#include "fwork/Auth.h"
#include "fwork/BodiesQuery.h"
#include "util/CmdParms.h"
#include "util/Credential.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace {

constexpr int kSenders = 4;
constexpr int kJobsPerSender = 2500;

std::string machine_name(int i) {
    return "node" + std::to_string(i + 1);
}
std::string machine_address(int i) {
    return "127.0.0." + std::to_string(i + 2);
}

struct CmWithSteps {
    CmWithSteps() {
        wqtest::ClusterSpec spec;
        for (int i = 0; i < kSenders; ++i) spec.machine(machine_name(i), machine_address(i), i == 0 ? "true" : "");
        spec.stanza("small", "class");
        cluster = std::make_unique<wqtest::Cluster>(spec);
        if (!cluster->ok()) {
            why = cluster->error();
            return;
        }
        if (cluster->startMunge(&why) != wqtest::Cluster::MungeState::Started) return;
        wqtest::LogWatch log(cluster->logPath(machine_name(0), wqtest::Daemon::Negotiator));
        process = cluster->startAndWait(machine_name(0), wqtest::Daemon::Negotiator, &log, &why, NEGOTIATOR_PATH);
        if (!process) return;
        wq::auth_set_munge_socket(String(cluster->mungeSocket().c_str()));
        port = cluster->port(wqtest::Port::NegotiatorStream);
        const int collector = cluster->port(wqtest::Port::NegotiatorCollector);
        for (int i = 0; i < kSenders; ++i) {
            sentjobs::Sender s(machine_address(0), collector, machine_address(i), &why);
            if (!s.ok() || !s.notice(wq::TC_ScheddReset)) return;
            if (!log.waitFor("Schedd on machine " + machine_name(i) + " is up", wqtest::Ms(20000), process)) {
                why = "the schedule daemon " + machine_name(i) + " did not come up";
                return;
            }
        }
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

    std::unique_ptr<wqtest::Cluster> cluster;
    wqtest::Process* process = nullptr;
    std::string why;
    int port = 0;
    bool ready = false;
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
        const std::string failed = cmqtest::ask(machine_address(0), d.port, machine_address(0), wq::TC_QueryJobs, q,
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
