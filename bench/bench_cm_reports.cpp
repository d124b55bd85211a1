// The central manager's CPU while 1,000 machines report to it at the
// default intervals. A real Waveq_negotiator (through the integration-test
// harness, with its own munged) is configured with 1,000 machines, each on
// its own loopback address; this process plays their start daemons: one
// kept, authenticated connection per machine from that machine's address,
// and on it the machine report a start daemon sends (StartdInfo, the
// machine record), once at start and then every POLLING_FREQUENCY x
// POLLS_PER_UPDATE seconds (the defaults: 5 x 24 = 120 s), the machines'
// reports spread evenly over the interval.
//
// Once every machine is up, the central manager's CPU time (user and
// system, every thread, from /proc) is read over a window of
// WQ_BENCH_REPORTS_SECONDS (default 120: one whole interval, every machine
// reporting once and two negotiation cycles of the default 60 s interval);
// cm_cpu_percent is that time over the window's wall time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cluster.h"
#include "Process.h"
#include "SentJobs.h"
#include "fwork/Auth.h"
#include "fwork/BodiesSchedd.h"
#include "fwork/Socket.h"
#include "fwork/TransAction.h"
#include "util/Machine.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMachines = 1000;
constexpr int kReportSeconds = 5 * 24;  // POLLING_FREQUENCY x POLLS_PER_UPDATE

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

// user + system CPU seconds of a process, every thread.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> words;
    std::string w;
    for (size_t i = close + 2; i < text.size(); ++i) {
        if (text[i] == ' ') {
            words.push_back(w);
            w.clear();
        } else {
            w += text[i];
        }
    }
    // After the name: state is word 0, utime word 11, stime word 12.
    if (words.size() < 13) return -1;
    return (std::atof(words[11].c_str()) + std::atof(words[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

void BM_ThousandMachinesReporting(benchmark::State& state) {
    wqtest::ClusterSpec spec;
    for (int i = 0; i < kMachines; ++i) spec.machine(machineName(i), machineAddress(i), i == 0 ? "true" : "");
    spec.stanza("small", "class");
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
    wqtest::Process* cm = cluster.startAndWait(machineName(0), wqtest::Daemon::Negotiator, &log, &why, NEGOTIATOR_PATH);
    if (!cm) {
        state.SkipWithError(why.c_str());
        return;
    }
    wq::auth_set_munge_socket(String(cluster.mungeSocket().c_str()));
    const int collector = cluster.port(wqtest::Port::NegotiatorCollector);

    // Every start daemon comes up: its connection, its first report.
    std::vector<std::unique_ptr<Reporter>> machines;
    std::vector<std::string> up;
    for (int i = 0; i < kMachines; ++i) {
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

    const int window = env_int("WQ_BENCH_REPORTS_SECONDS", kReportSeconds);
    const auto gap = std::chrono::duration<double>(static_cast<double>(kReportSeconds) / kMachines);
    int sent = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds(cm->pid());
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
            next = (next + 1) % kMachines;
        }
        std::this_thread::sleep_until(end);
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpu_seconds(cm->pid()) - cpu0;
    }
    if (!cm->running()) {
        state.SkipWithError("the central manager ended during the run");
        return;
    }
    state.counters["machines"] = kMachines;
    state.counters["reports_sent"] = sent;
    state.counters["window_s"] = wall;
    state.counters["cm_cpu_s"] = cpu;
    state.counters["cm_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["cm_cpu_ms_per_report"] = sent > 0 ? 1000.0 * cpu / sent : 0;
}
BENCHMARK(BM_ThousandMachinesReporting)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
