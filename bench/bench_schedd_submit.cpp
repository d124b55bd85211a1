// Jobs accepted per second by a real Waveq_schedd. The harness makes a
// one-machine cluster in a temporary directory, starts munged and the
// daemon; each benchmark thread is one submitter: a job number, then a
// one-step job with a small executable and its job command file, on a new
// authenticated connection per job (as one wqsubmit run makes it) or on
// one connection kept by the submitter. A job counts once its
// second acknowledgement arrived, which the daemon sends only after the job
// is in the job queue store and both files are on disk.
//
// No central manager listens: the new-job reports wait in the daemon's
// queue, which is not part of what is measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"
#include "fwork/Auth.h"
#include "util/Credential.h"
#include "util/Job.h"
#include "util/Step.h"
#include "util/SubmitClient.h"

namespace {

const char* const kMachine = "node1";
const char* const kAddress = "127.0.0.2";

struct Daemon {
    Daemon() {
        wqtest::ClusterSpec spec;
        spec.machine(kMachine, kAddress, "true");
        wqtest::ClusterOptions opt;
        opt.failed = [this] { return !ready; };
        cluster = std::make_unique<wqtest::Cluster>(spec, opt);
        if (!cluster->ok()) {
            why = cluster->error();
            return;
        }
        if (cluster->startMunge(&why) != wqtest::Cluster::MungeState::Started) return;
        wqtest::Process* s = cluster->startDaemon(kMachine, wqtest::Daemon::Schedd, SCHEDD_PATH);
        if (!s || !cluster->waitForPort(kMachine, wqtest::Port::ScheddStream, s)) {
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
    std::unique_ptr<wqtest::Cluster> cluster;
    std::string why;
    std::string exe, jcf;
    int port = 0;
    bool ready = false;
};

Daemon& daemon_instance() {
    static Daemon d;
    return d;
}

// state.range(0): 1 opens a connection per job (as one wqsubmit run does),
// 0 keeps one per submitter.
void BM_JobsAccepted(benchmark::State& state) {
    Daemon& d = daemon_instance();
    if (!d.ready) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    SubmitClient client(kAddress, d.port);
    client.setSourceAddress(kAddress);
    std::unique_ptr<Credential> self(Credential::fromProcess());
    std::vector<String> exes{String(d.exe.c_str())};
    String jcf(d.jcf.c_str());
    int64_t accepted = 0;
    for (auto _ : state) {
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
