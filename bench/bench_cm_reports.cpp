// The central manager's CPU while 10,000 machines (WQ_BENCH_REPORTS_MACHINES
// sets another count) report to it at the default intervals. A real
// Waveq_negotiator (through the integration-test harness, with its own
// munged) is configured with that many machines, each on
// its own loopback address; this process plays their start daemons: one
// kept, authenticated connection per machine from that machine's address,
// and on it the machine report a start daemon sends (StartdInfo, the
// machine record), once at start and then every POLLING_FREQUENCY x
// POLLS_PER_UPDATE seconds (the defaults: 5 x 24 = 120 s), the machines'
// reports spread evenly over the interval.
//
// Once every machine is up, the central manager's CPU time (user and
// system, every thread, from /proc) is read over a window of
// WQ_BENCH_REPORTS_SECONDS (default 60: half an interval at the interval's
// rate of reports, and one negotiation cycle of the default 60 s
// interval); cm_cpu_percent is that time over the window's wall time.
// Then the real wqstatus lists every machine, three times:
// wqstatus_ms is the mean wall time of one listing (wqstatus_cpu_ms its
// CPU, cm_cpu_ms_per_wqstatus the central manager's), with the load
// average when the window began. WQ_BENCH_WQSTATUS_WRAP runs each
// wqstatus under a profiler's command line; WQ_BENCH_REPORTS_DEBUG sets the
// central manager's NEGOTIATOR_DEBUG.
//
// To check that a change leaves the listings as they were:
// WQ_BENCH_WQSTATUS_SAVE names a folder where, after the timed listings,
// the standard and the long listing (wqstatus and wqstatus -l) are saved
// as short.txt and long.txt, and, when WQ_BENCH_WQSTATUS_OTHER names
// another wqstatus program (an older build's, say), that program's as
// short.other.txt and long.other.txt, over the same central manager.
// WQ_BENCH_NEGOTIATOR and WQ_BENCH_WQSTATUS run another central manager
// and wqstatus program than this build's (to time an older build's in the
// same run of the machines).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

using Clock = std::chrono::steady_clock;

constexpr int kMachines = 10000;
constexpr int kReportSeconds = 5 * 24;  // POLLING_FREQUENCY x POLLS_PER_UPDATE
constexpr int kWindowSeconds = 60;

std::string machineName(int i) {
    return "node" + std::to_string(i + 1);
}
std::string machineAddress(int i) {
    return i == 0 ? "127.0.0.2" : "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(10 + i % 200);
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// One machine's start daemon: its kept connection to the collector port.
class Reporter {
public:
    Reporter(const std::string& host, int port, int index, std::string* why) : index_(index) {
        String reason;
        Socket* sock = Socket::connect_inet(host.c_str(), port, machineAddress(index).c_str(), 20000, &reason);
        if (!sock) {
            *why = std::string("connect: ") + reason.c_str();
            return;
        }
        stream_ = std::make_unique<WqStream>(sock);
        if (!wq::auth_client_open(*stream_, false)) {
            *why = "the central manager refused the authentication of " + machineName(index);
            stream_.reset();
        }
    }
    ~Reporter() {
        if (!stream_) return;
        unsigned end = 0;
        int version = wq::kProtocolVersion;
        stream_->encode();
        if (wq::route_trans_header(*stream_, end, version)) stream_->endofrecord(true);
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    bool ok() const { return stream_ != nullptr; }

    // The machine record (StartdInfo), as an idle start daemon reports it.
    bool report(std::string* why) {
        WqMachine* m = Machine::get_machine(machineName(index_).c_str());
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
            *why = "the machine record of " + machineName(index_) + " was not encoded";
            return false;
        }
        WqStream& s = *stream_;
        int version = wq::kProtocolVersion;
        s.encode();
        s.set_route_flag(flag);
        bool sent = wq::route_trans_header(s, flag, version);
        if (sent) {
            StreamRoute stamp(s, flag);
            sent = wq::encode_body(s, body);
        }
        body.release();
        if (!sent) *why = "the machine record of " + machineName(index_) + " was not sent";
        return sent;
    }

private:
    int index_;
    std::unique_ptr<WqStream> stream_;
};

// The user and system CPU seconds of the waited commands.
double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Room for a kept connection per machine at both ends, and for the
// harness's port probe, which holds a socket on every machine's address
// for each port it tries until all are chosen (raising the hard limit needs root, as the benchmark runs).
void raiseOpenFileLimit(int machines) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    const rlim_t want = static_cast<rlim_t>(machines) * 32 + 4096;
    if (r.rlim_cur >= want) return;
    r.rlim_cur = want;
    if (r.rlim_max < want) r.rlim_max = want;
    setrlimit(RLIMIT_NOFILE, &r);
}

// The wqstatus program timed: this build's, or WQ_BENCH_WQSTATUS.
std::string wqstatusProgram() {
    const char* other = std::getenv("WQ_BENCH_WQSTATUS");
    return other && *other ? other : WQSTATUS_PATH;
}

// wqstatus, under a profiler's command line when WQ_BENCH_WQSTATUS_WRAP
// gives one (words split at blanks).
std::vector<std::string> wqstatusCommand() {
    std::vector<std::string> words;
    if (const char* wrap = std::getenv("WQ_BENCH_WQSTATUS_WRAP")) {
        std::istringstream in(wrap);
        for (std::string w; in >> w;) words.push_back(w);
    }
    words.push_back(wqstatusProgram());
    return words;
}

// The listings saved for a byte-compare (WQ_BENCH_WQSTATUS_SAVE); false
// when one did not end well.
bool saveListings(wqtest::Cluster& cluster, const std::string& machine, std::string* why) {
    const char* dir = std::getenv("WQ_BENCH_WQSTATUS_SAVE");
    if (!dir || !*dir) return true;
    std::vector<std::pair<std::string, std::string>> programs = {{wqstatusProgram(), ""}};
    if (const char* other = std::getenv("WQ_BENCH_WQSTATUS_OTHER"); other && *other)
        programs.emplace_back(other, ".other");
    for (const auto& [program, suffix] : programs) {
        for (const char* listing : {"short", "long"}) {
            std::vector<std::string> words{program};
            if (std::string(listing) == "long") words.push_back("-l");
            wqtest::RunResult r = cluster.run(machine, words, wqtest::Ms(600000));
            if (!r.status.exitedWith(0)) {
                *why = r.describe();
                return false;
            }
            std::ofstream(std::string(dir) + "/" + listing + suffix + ".txt", std::ios::binary) << r.out;
        }
    }
    return true;
}

void BM_MachinesReporting(benchmark::State& state) {
    const int machineCount = env_int("WQ_BENCH_REPORTS_MACHINES", kMachines);
    raiseOpenFileLimit(machineCount);
    wqtest::ClusterSpec spec;
    for (int i = 0; i < machineCount; ++i) spec.machine(machineName(i), machineAddress(i), i == 0 ? "true" : "");
    spec.stanza("small", "class");
    // Every machine's connection is kept: the daemons' share of a listener
    // (1,024 by default) must hold them all.
    spec.set("MAX_CONNECTIONS_PER_LISTENER", std::to_string(machineCount + 1024));
    // The central manager's debug categories, to see what its CPU goes to.
    if (const char* debug = std::getenv("WQ_BENCH_REPORTS_DEBUG")) spec.set("NEGOTIATOR_DEBUG", debug);
    wqtest::Cluster cluster(spec);
    std::string why;
    if (!cluster.ok()) {
        state.SkipWithError(cluster.error().c_str());
        return;
    }
    if (cluster.startMunge(&why) != wqtest::Cluster::MungeState::Started) {
        state.SkipWithError(why.c_str());
        return;
    }
    wqtest::LogWatch log(cluster.logPath(machineName(0), wqtest::Daemon::Negotiator));
    const char* negotiator = std::getenv("WQ_BENCH_NEGOTIATOR");
    wqtest::Process* cm = cluster.startAndWait(machineName(0), wqtest::Daemon::Negotiator, &log, &why,
                                               negotiator && *negotiator ? negotiator : NEGOTIATOR_PATH);
    if (!cm) {
        state.SkipWithError(why.c_str());
        return;
    }
    wq::auth_set_munge_socket(String(cluster.mungeSocket().c_str()));
    const int collector = cluster.port(wqtest::Port::NegotiatorCollector);

    // Every start daemon comes up: its connection, its first report.
    std::vector<std::unique_ptr<Reporter>> machines;
    std::vector<std::string> up;
    for (int i = 0; i < machineCount; ++i) {
        machines.push_back(std::make_unique<Reporter>(machineAddress(0), collector, i, &why));
        if (!machines.back()->ok() || !machines.back()->report(&why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        up.push_back("Startd on machine " + machineName(i) + " is up");
    }
    if (!log.waitForAll(up, wqtest::Ms(300000), cm)) {
        state.SkipWithError("not every start daemon came up");
        return;
    }

    const int window = env_int("WQ_BENCH_REPORTS_SECONDS", kWindowSeconds);
    const auto gap = std::chrono::duration<double>(static_cast<double>(kReportSeconds) / machineCount);
    state.counters["load_average"] = benchproc::load_average();
    int sent = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = benchproc::cpu_seconds(cm->pid());
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::seconds(window);
        int next = 0;
        for (auto at = t0; at < end; at += std::chrono::duration_cast<Clock::duration>(gap)) {
            std::this_thread::sleep_until(at);
            if (!machines[next]->report(&why)) {
                state.SkipWithError(why.c_str());
                return;
            }
            ++sent;
            next = (next + 1) % machineCount;
        }
        std::this_thread::sleep_until(end);
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = benchproc::cpu_seconds(cm->pid()) - cpu0;
    }
    if (!cm->running()) {
        state.SkipWithError("the central manager ended during the run");
        return;
    }
    // wqstatus over every machine, while the reports go on being due.
    constexpr int kListings = 3;
    double listWall = 0, listCpu = 0, listCm = 0;
    size_t lines = 0;
    for (int i = 0; i < kListings; ++i) {
        const double children0 = childrenCpuSeconds();
        const double cm0 = benchproc::cpu_seconds(cm->pid());
        const auto t0 = Clock::now();
        wqtest::RunResult r = cluster.run(machineName(0), wqstatusCommand(), wqtest::Ms(600000));
        listWall += std::chrono::duration<double>(Clock::now() - t0).count();
        listCpu += childrenCpuSeconds() - children0;
        listCm += benchproc::cpu_seconds(cm->pid()) - cm0;
        if (!r.status.exitedWith(0)) {
            state.SkipWithError(r.describe().c_str());
            return;
        }
        lines = 0;
        for (char ch : r.out) lines += ch == '\n';
    }
    if (!saveListings(cluster, machineName(0), &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["wqstatus_ms"] = 1000 * listWall / kListings;
    state.counters["wqstatus_cpu_ms"] = 1000 * listCpu / kListings;
    state.counters["cm_cpu_ms_per_wqstatus"] = 1000 * listCm / kListings;
    state.counters["wqstatus_lines"] = static_cast<double>(lines);
    state.counters["machines"] = machineCount;
    state.counters["reports_sent"] = sent;
    state.counters["window_s"] = wall;
    state.counters["cm_cpu_s"] = cpu;
    state.counters["cm_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["cm_cpu_ms_per_report"] = sent > 0 ? 1000.0 * cpu / sent : 0;
}
BENCHMARK(BM_MachinesReporting)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
