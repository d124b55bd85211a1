// The wall time of the real wqq listing every step of a real
// Waveq_negotiator that holds 100,000 idle steps (10,000 five-step jobs
// from each of two schedule daemons, sent as JobNew; WQ_BENCH_WQQ_JOBS
// sets the jobs per daemon for a quick look), and the command's peak
// resident memory (peak_rss_kb, from the rusage of the waited command),
// with the CPU time each run cost the command (wqq_cpu_ms) and the central
// manager (cm_cpu_ms), and the load average when it began.
// WQ_BENCH_WQQ_WRAP runs each wqq under a profiler's command line;
// WQ_BENCH_WQQ_COMPARE names another wqq (another build's), whose output
// over the same steps must be the same, byte for byte (other_ms and
// other_cpu_ms give its wall and CPU time, run by turns with this one).
// Then wqq -s over 10,000 steps on 1,000 machines, each made known by a
// start daemon's machine record (two classes of two initiators, state
// Idle) sent from its own address: the analysis gathers every job and
// every machine, then analyses the first job's five steps, or the first
// 100 jobs' 500 steps; each passes every check and is placed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "ProcStat.h"
#include "Process.h"
#include "SentJobs.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

constexpr int kSchedds = 2;
constexpr int kJobs = 1000;
constexpr int kListingJobs = 10000;
constexpr int kStepsPerJob = 5;

const char* const kHosts[kSchedds] = {"node1", "node2"};
const char* const kAddresses[kSchedds] = {"127.0.0.2", "127.0.0.3"};

// The machines of the large cluster past the two schedule daemons' own.
std::string machineName(int i) {
    return i < kSchedds ? kHosts[i] : "node" + std::to_string(i + 1);
}
std::string machineAddress(int i) {
    return i < kSchedds ? kAddresses[i] : "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(10 + i % 200);
}

// The start daemon's machine record of `name` (StartdInfo) sent from
// `source` to the collector port.
bool sendMachine(const std::string& host, int port, const std::string& source, const std::string& name,
                 std::string* why) {
    String reason;
    Socket* sock = Socket::connect_inet(host.c_str(), port, source.c_str(), 20000, &reason);
    if (!sock) {
        *why = std::string("connect: ") + reason.c_str();
        return false;
    }
    WqStream s(sock);
    if (!wq::auth_client_open(s, false)) {
        *why = "the central manager refused the connection's authentication";
        return false;
    }
    WqMachine* m = Machine::get_machine(name.c_str());
    m->set_startd_state("Idle");
    m->set_startd_runs_here(1);
    m->set_max_starters(4);
    m->set_machine_mode("general");
    m->clear_run_classes();
    m->add_run_class("small", 2, 0, 0);
    m->add_run_class("No_Class", 2, 0, 0);
    unsigned flag = sentjobs::report_flag(wq::TC_StartdInfo);
    wq::StartdInfoBody body;
    if (body.set_machine(m, flag) != 1) {
        *why = "the machine record of " + name + " was not encoded";
        return false;
    }
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    bool sent = wq::route_trans_header(s, flag, version);
    if (sent) {
        StreamRoute stamp(s, flag);
        sent = wq::encode_body(s, body);
    }
    body.release();
    unsigned end = 0;
    s.encode();
    if (sent && wq::route_trans_header(s, end, version)) s.endofrecord(true);
    if (!sent) *why = "the machine record of " + name + " was not sent";
    return sent;
}

// A central manager on node1 holding `jobs` five-step jobs from each
// schedule daemon; `why` says what failed. With `machines` it also hears
// that many start daemons.
class WqqCluster {
public:
    explicit WqqCluster(int machines, int jobs) : jobs_(jobs) {
        wqtest::ClusterSpec spec;
        spec.machine(kHosts[0], kAddresses[0], "true");
        spec.machine(kHosts[1], kAddresses[1]);
        for (int i = kSchedds; i < machines; ++i) spec.machine(machineName(i), machineAddress(i));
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
        ready_ = announce(log) && fill() && hear(log, machines);
    }

    bool ready() const { return ready_; }
    double cmCpuSeconds() const { return benchproc::cpu_seconds(cm_->pid()); }
    wqtest::RunResult wqq(std::vector<std::string> args = {}, const char* program = WQQ_PATH) {
        args.insert(args.begin(), program);
        // A profiler's command line (WQ_BENCH_WQQ_WRAP, words split at
        // blanks) runs the command under it.
        if (const char* wrap = std::getenv("WQ_BENCH_WQQ_WRAP")) {
            std::vector<std::string> words;
            std::istringstream in(wrap);
            for (std::string w; in >> w;) words.push_back(w);
            args.insert(args.begin(), words.begin(), words.end());
        }
        return cluster_->run(kHosts[0], args, wqtest::Ms(600000));
    }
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

    // Each machine's start daemon reports; its record is awaited before the
    // next, as the records are handled on threads of their own.
    bool hear(wqtest::LogWatch& log, int machines) {
        const int collector = cluster_->port(wqtest::Port::NegotiatorCollector);
        for (int i = 0; i < machines; ++i) {
            if (!sendMachine(kAddresses[0], collector, machineAddress(i), machineName(i), &why)) return false;
            if (!log.waitFor("Startd on machine " + machineName(i) + " is up", wqtest::Ms(20000), cm_)) {
                why = "no start daemon up on " + machineName(i);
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
            for (int n = 1; n <= jobs_; ++n) {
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

    int jobs_;
    std::unique_ptr<wqtest::Cluster> cluster_;
    wqtest::Process* cm_ = nullptr;
    bool ready_ = false;
};

// The user and system CPU seconds of the waited commands.
double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int listingJobs() {
    const char* v = std::getenv("WQ_BENCH_WQQ_JOBS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : kListingJobs;
}

void BM_WqqHundredThousandSteps(benchmark::State& state) {
    WqqCluster c(0, listingJobs());
    if (!c.ready()) {
        state.SkipWithError(c.why.c_str());
        return;
    }
    double wqqCpu = 0, cmCpu = 0, otherWall = 0, otherCpu = 0;
    state.counters["load_average"] = benchproc::load_average();
    for (auto _ : state) {
        const double children0 = childrenCpuSeconds();
        const double cm0 = c.cmCpuSeconds();
        wqtest::RunResult r = c.wqq();
        if (!r.status.exitedWith(0)) {
            state.SkipWithError(r.describe().c_str());
            return;
        }
        state.PauseTiming();
        wqqCpu += childrenCpuSeconds() - children0;
        cmCpu += c.cmCpuSeconds() - cm0;
        if (const char* other = std::getenv("WQ_BENCH_WQQ_COMPARE")) {
            const double otherChildren0 = childrenCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            wqtest::RunResult o = c.wqq({}, other);
            otherWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            otherCpu += childrenCpuSeconds() - otherChildren0;
            if (o.out != r.out || o.err != r.err || !o.status.exitedWith(0)) {
                state.SkipWithError((std::string("the output differs from that of ") + other).c_str());
                return;
            }
        }
        size_t lines = 0;
        for (char ch : r.out) lines += ch == '\n';
        state.counters["output_lines"] = static_cast<double>(lines);
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        state.counters["peak_rss_kb"] = static_cast<double>(u.ru_maxrss);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["wqq_cpu_ms"] = 1000 * wqqCpu / runs;
    state.counters["cm_cpu_ms"] = 1000 * cmCpu / runs;
    if (std::getenv("WQ_BENCH_WQQ_COMPARE")) {
        state.counters["other_ms"] = 1000 * otherWall / runs;
        state.counters["other_cpu_ms"] = 1000 * otherCpu / runs;
    }
}

BENCHMARK(BM_WqqHundredThousandSteps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// wqq -s of node1's first state.range(0) jobs over 10,000 idle steps and
// 1,000 machines; steps_placed counts the steps told that the cluster has
// what they need.
void BM_WqqWhyNotStarted(benchmark::State& state) {
    WqqCluster c(1000, kJobs);
    if (!c.ready()) {
        state.SkipWithError(c.why.c_str());
        return;
    }
    std::vector<std::string> args = {"-s"};
    for (int n = 1; n <= state.range(0); ++n) args.push_back(std::string(kHosts[0]) + "." + std::to_string(n));
    for (auto _ : state) {
        wqtest::RunResult r = c.wqq(args);
        if (!r.status.exitedWith(0) || r.out.find("EVALUATIONS FOR JOB STEP") == std::string::npos) {
            state.SkipWithError(r.describe().c_str());
            return;
        }
        state.PauseTiming();
        auto count = [&](const char* text) {
            size_t n = 0;
            for (size_t at = 0; (at = r.out.find(text, at)) != std::string::npos; ++at) ++n;
            return static_cast<double>(n);
        };
        state.counters["output_lines"] = count("\n");
        state.counters["steps_analysed"] = count("EVALUATIONS FOR JOB STEP");
        state.counters["steps_placed"] = count("has sufficient resources to run this job step");
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        state.counters["peak_rss_kb"] = static_cast<double>(u.ru_maxrss);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_WqqWhyNotStarted)->Arg(1)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
