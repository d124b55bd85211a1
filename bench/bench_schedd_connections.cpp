// A real Waveq_schedd holding many idle connections while submitters work:
// jobs accepted per second by 8 concurrent submitters (GetJobid and
// JobArrived with one executable and the job command file, a new
// authenticated connection per job, as one wqsubmit run makes it) while the
// given number of other connections stand authenticated and idle, and the
// daemon's resident memory and thread count with them.
//
// The idle connections come from the daemon's own machine, so the address
// cap is raised for the run (MAX_CONNECTIONS_PER_ADDRESS). No central
// manager listens: the new-job reports wait in the daemon's queue, which is
// not part of what is measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Cluster.h"
#include "fwork/Auth.h"
#include "fwork/Socket.h"
#include "util/Credential.h"
#include "util/Job.h"
#include "util/Step.h"
#include "util/SubmitClient.h"
#include "util/WqStream.h"

namespace {

const char* const kMachine = "node1";
const char* const kAddress = "127.0.0.2";

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

struct Daemon {
    Daemon() {
        wqtest::ClusterSpec spec;
        spec.machine(kMachine, kAddress, "true", {{"MAX_CONNECTIONS_PER_ADDRESS", "2000"}});
        wqtest::ClusterOptions opt;
        opt.failed = [this] { return !ready; };
        cluster = std::make_unique<wqtest::Cluster>(spec, opt);
        if (!cluster->ok()) {
            why = cluster->error();
            return;
        }
        if (cluster->startMunge(&why) != wqtest::Cluster::MungeState::Started) return;
        process = cluster->startDaemon(kMachine, wqtest::Daemon::Schedd, SCHEDD_PATH);
        if (!process || !cluster->waitForPort(kMachine, wqtest::Port::ScheddStream, process)) {
            why = "the schedule daemon did not start";
            return;
        }
        wq::auth_set_munge_socket(String(cluster->mungeSocket().c_str()));
        exe = cluster->outDir() + "/exe";
        jcf = cluster->outDir() + "/job.cmd";
        std::ofstream(exe) << "#!/bin/sh\necho hello\n";
        std::ofstream(jcf) << "# @ executable = exe\n# @ queue\n";
        port = cluster->port(wqtest::Port::ScheddStream);
        ready = true;
    }

    // Makes the idle connections number `n` (opened and authenticated).
    bool hold_idle(size_t n, std::string* error) {
        std::lock_guard<std::mutex> g(mutex);
        while (idle.size() > n) idle.pop_back();
        while (idle.size() < n) {
            String w;
            Socket* s = Socket::connect_inet(kAddress, port, kAddress, 5000, &w);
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

    std::unique_ptr<wqtest::Cluster> cluster;
    wqtest::Process* process = nullptr;
    std::string why;
    std::string exe, jcf;
    int port = 0;
    bool ready = false;
    std::mutex mutex;
    std::vector<std::unique_ptr<WqStream>> idle;
};

Daemon& daemon_instance() {
    static Daemon d;
    return d;
}

// state.range(0): the idle connections held meanwhile.
void BM_JobsAcceptedBesideIdleConnections(benchmark::State& state) {
    Daemon& d = daemon_instance();
    if (!d.ready) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    std::string error;
    if (!d.hold_idle(static_cast<size_t>(state.range(0)), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<Credential> self(Credential::fromProcess());
    std::vector<String> exes{String(d.exe.c_str())};
    String jcf(d.jcf.c_str());
    int64_t accepted = 0;
    for (auto _ : state) {
        SubmitClient client(kAddress, d.port);
        client.setSourceAddress(kAddress);
        String host, err;
        int number = -1;
        if (client.getJobid(host, number, err) != 0) {
            state.SkipWithError(err.c_str());
            break;
        }
        Job* job = Job::_allocFcn();
        job->get_ref(nullptr);
        job->setScheddHost(host);
        job->setNumber(number);
        job->setQueueKey(number);
        job->setName("bench");
        job->setCredential(new Credential(self->uname(), self->uid(), self->gname(), self->gid()));
        Step* st = Step::_allocFcn();
        st->setNumber(0);
        job->addStep(st);
        int rc = client.sendJob(*job, exes, jcf, err);
        job->rel_ref(nullptr);
        if (rc != 0) {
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
