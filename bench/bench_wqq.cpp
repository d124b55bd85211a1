// The wall time of the real wqq listing every step of a real
// Waveq_negotiator that holds 10,000 idle steps (1,000 five-step jobs from
// each of two schedule daemons, sent as JobNew), and the command's peak
// resident memory (peak_rss_kb, from the rusage of the waited command).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Process.h"
#include "SentJobs.h"
#include "fwork/Auth.h"
#include "util/TransactionCodes.h"

namespace {

constexpr int kSchedds = 2;
constexpr int kJobs = 1000;
constexpr int kStepsPerJob = 5;

const char* const kHosts[kSchedds] = {"node1", "node2"};
const char* const kAddresses[kSchedds] = {"127.0.0.2", "127.0.0.3"};

// A central manager on node1 holding the steps; `why` says what failed.
class WqqCluster {
public:
    WqqCluster() {
        wqtest::ClusterSpec spec;
        spec.machine(kHosts[0], kAddresses[0], "true");
        spec.machine(kHosts[1], kAddresses[1]);
        spec.stanza("small", "class");
        cluster_ = std::make_unique<wqtest::Cluster>(spec);
        if (!cluster_->ok()) {
            why = cluster_->error();
            return;
        }
        if (cluster_->startMunge(&why) != wqtest::Cluster::MungeState::Started) return;
        wqtest::LogWatch log(cluster_->logPath(kHosts[0], wqtest::Daemon::Negotiator));
        cm_ = cluster_->startAndWait(kHosts[0], wqtest::Daemon::Negotiator, &log, &why, NEGOTIATOR_PATH);
        if (!cm_) return;
        wq::auth_set_munge_socket(String(cluster_->mungeSocket().c_str()));
        ready_ = announce(log) && fill();
    }

    bool ready() const { return ready_; }
    wqtest::RunResult wqq() { return cluster_->run(kHosts[0], {WQQ_PATH}, wqtest::Ms(120000)); }
    std::string why;

private:
    // Each schedule daemon says it is up, as a real one does first.
    bool announce(wqtest::LogWatch& log) {
        const int collector = cluster_->port(wqtest::Port::NegotiatorCollector);
        for (int i = 0; i < kSchedds; ++i) {
            sentjobs::Sender s(kAddresses[0], collector, kAddresses[i], &why);
            if (!s.ok() || !s.notice(wq::TC_ScheddReset)) return false;
            if (!log.waitFor("Schedd on machine " + std::string(kHosts[i]) + " is up", wqtest::Ms(20000), cm_)) {
                why = std::string("no schedule daemon up on ") + kHosts[i];
                return false;
            }
        }
        return true;
    }

    bool fill() {
        std::vector<sentjobs::StepSpec> steps;
        for (int n = 0; n < kStepsPerJob; ++n) steps.push_back(sentjobs::StepSpec().numbered(n));
        const int stream = cluster_->port(wqtest::Port::NegotiatorStream);
        for (int i = 0; i < kSchedds; ++i) {
            sentjobs::Sender s(kAddresses[0], stream, kAddresses[i], &why);
            if (!s.ok()) return false;
            for (int n = 1; n <= kJobs; ++n) {
                Job* j = sentjobs::make_job(kHosts[i], n, "alice", "crew", steps);
                const bool sent = s.send(j);
                j->rel_ref(nullptr);
                if (!sent) {
                    why = "a JobNew was not answered";
                    return false;
                }
            }
        }
        return true;
    }

    std::unique_ptr<wqtest::Cluster> cluster_;
    wqtest::Process* cm_ = nullptr;
    bool ready_ = false;
};

void BM_WqqTenThousandSteps(benchmark::State& state) {
    WqqCluster c;
    if (!c.ready()) {
        state.SkipWithError(c.why.c_str());
        return;
    }
    for (auto _ : state) {
        wqtest::RunResult r = c.wqq();
        if (!r.status.exitedWith(0)) {
            state.SkipWithError(r.describe().c_str());
            return;
        }
        state.PauseTiming();
        size_t lines = 0;
        for (char ch : r.out) lines += ch == '\n';
        state.counters["output_lines"] = static_cast<double>(lines);
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        state.counters["peak_rss_kb"] = static_cast<double>(u.ru_maxrss);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_WqqTenThousandSteps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
