// What the schedule daemon's benchmarks share: a one-machine cluster made by
// the integration-test harness with its own munged and a real
// Waveq_schedd (SCHEDD_PATH, each benchmark's compile definition, or
// WQ_BENCH_SCHEDD from the environment, for comparisons), ready
// to take jobs; and one job submitted as one wqsubmit run submits it (a job
// number, then a one-step job with a small executable and its job command
// file, acknowledged once durable).
//
// No central manager listens: the new-job reports wait in the daemon's
// queue, which is not part of what is measured.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"
#include "net/Auth.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "submit/SubmitClient.h"

namespace wqbench {

inline const char* const kMachine = "node1";
inline const char* const kAddress = "127.0.0.2";

struct ScheddUnderBench {
    // `keywords` go into the machine's stanza.
    explicit ScheddUnderBench(wqtest::Keywords keywords = {}) {
        wqtest::ClusterSpec spec;
        spec.machine(kMachine, kAddress, "true", std::move(keywords));
        wqtest::ClusterOptions opt;
        opt.failed = [this] { return !ready; };
        cluster = std::make_unique<wqtest::Cluster>(spec, opt);
        if (!cluster->ok()) {
            why = cluster->error();
            return;
        }
        if (cluster->startMunge(&why) != wqtest::Cluster::MungeState::Started) return;
        const char* program = std::getenv("WQ_BENCH_SCHEDD");
        process = cluster->startDaemon(kMachine, wqtest::Daemon::Schedd, program && *program ? program : SCHEDD_PATH);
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

    // GetJobid and JobArrived of one one-step job owned by `self` through
    // `client`; false with the reason in `err`.
    bool submit(SubmitClient& client, const Credential& self, String& err) const {
        String host;
        int number = -1;
        if (client.getJobid(host, number, err) != 0) return false;
        Job* job = Job::_allocFcn();
        job->get_ref(nullptr);
        job->setScheddHost(host);
        job->setNumber(number);
        job->setQueueKey(number);
        job->setName("bench");
        job->setCredential(new Credential(self.uname(), self.uid(), self.gname(), self.gid()));
        Step* st = Step::_allocFcn();
        st->setNumber(0);
        job->addStep(st);
        std::vector<String> exes{String(exe.c_str())};
        int rc = client.sendJob(*job, exes, String(jcf.c_str()), err);
        job->rel_ref(nullptr);
        return rc == 0;
    }

    std::unique_ptr<wqtest::Cluster> cluster;
    wqtest::Process* process = nullptr;
    std::string why;
    std::string exe, jcf;
    int port = 0;
    bool ready = false;
};

}  // namespace wqbench
