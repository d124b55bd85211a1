// The central manager the cm benchmarks measure: a real Waveq_negotiator
// started through the integration-test harness with its own munged, and
// 4 schedule daemons (node1..node4 on 127.0.0.2..5, node1 the central
// manager's machine) announced to it as they announce themselves when
// they start. The test directory is kept when it did not come up.
//
// Header only: the daemon's path is each benchmark's NEGOTIATOR_PATH.
#pragma once

#include <memory>
#include <string>

#include "Cluster.h"
#include "Process.h"
#include "SentJobs.h"
#include "net/Auth.h"
#include "net/TransactionCodes.h"

namespace cmbench {

inline constexpr int kSenders = 4;
inline constexpr int kJobsPerSender = 2500;

inline std::string machine_name(int i) {
    return "node" + std::to_string(i + 1);
}
inline std::string machine_address(int i) {
    return "127.0.0." + std::to_string(i + 2);
}

struct CmUnderBench {
    CmUnderBench() {
        wqtest::ClusterSpec spec;
        for (int i = 0; i < kSenders; ++i) spec.machine(machine_name(i), machine_address(i), i == 0 ? "true" : "");
        spec.stanza("small", "class");
        wqtest::ClusterOptions opt;
        opt.failed = [this] { return !ready; };
        cluster = std::make_unique<wqtest::Cluster>(spec, opt);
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
        ready = true;
    }

    std::unique_ptr<wqtest::Cluster> cluster;
    wqtest::Process* process = nullptr;
    std::string why;
    int port = 0;
    bool ready = false;
};

}  // namespace cmbench
