// Start orders carried out per second by a real Waveq_startd (started
// through the integration-test harness with its own munged): one schedule
// daemon sends start orders for 200 one-step jobs on one authenticated
// connection; a step counts once its newly launched starter (the tests'
// stand-in starter, which reports the step completed at once) has fetched
// it from the start daemon.
#include <benchmark/benchmark.h>

#include <rpc/xdr.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Cluster.h"
#include "Process.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

constexpr int kSteps = 200;

Job* make_job(int number) {
    auto* job = new Job;
    job->get_ref("bench");
    job->setNumber(number);
    job->setName("j");
    job->setScheddHost("node2");
    job->setSubmitHost("node2");
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    Step* step = Step::_allocFcn();
    step->setName("0");
    step->setNumber(0);
    step->dispatchTime = 1700000000 + number;
    // The job command file's default class, which every machine runs.
    step->stepVars().jobClass = "No_Class";
    job->addStep(step);
    step->addMachine(Machine::get_machine("node1"));
    return job;
}

size_t delivered(const std::string& log) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    size_t n = 0;
    for (size_t at = text.find("SEND_JOB_STEP: Step "); at != std::string::npos;
         at = text.find("SEND_JOB_STEP: Step ", at + 1))
        ++n;
    return n;
}

void BM_StartOrdersToLaunchedStarters(benchmark::State& state) {
    wqtest::ClusterSpec spec;
    spec.machine("cm1", "127.0.0.2", "true");
    spec.machine("node1", "127.0.0.3", "", {{"PRESTARTED_STARTERS", "0"}, {"MAX_STARTERS", "100000"}});
    spec.machine("node2", "127.0.0.4", "", {{"STARTD_RUNS_HERE", "false"}});
    wqtest::Cluster c(spec);
    std::string why;
    if (!c.ok() || c.startMunge(&why) != wqtest::Cluster::MungeState::Started ||
        !c.linkProgram("Waveq_starter", TEST_STARTER_PATH, &why)) {
        state.SkipWithError(why.empty() ? c.error().c_str() : why.c_str());
        return;
    }
    std::ofstream(c.dirs("node1").comm + "/teststarter.mode") << "complete\n";
    // WQ_BENCH_STARTD_PROGRAM: another program to run as the start daemon
    // (a script that executes it under a profiler, for instance).
    const char* program = std::getenv("WQ_BENCH_STARTD_PROGRAM");
    wqtest::Process* d =
        c.startAndWait("node1", wqtest::Daemon::Startd, nullptr, &why, program && *program ? program : STARTD_PATH);
    if (!d) {
        state.SkipWithError(why.c_str());
        return;
    }
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    const std::string log = c.logPath("node1", wqtest::Daemon::Startd);
    for (auto _ : state) {
        String reason;
        Socket* sock =
            Socket::connect_inet("127.0.0.3", c.port(wqtest::Port::StartdStream), "127.0.0.4", 20000, &reason);
        if (!sock) {
            state.SkipWithError(reason.c_str());
            break;
        }
        WqStream s(sock);
        if (!wq::auth_client_open(s, false)) {
            state.SkipWithError("the start daemon refused the connection");
            break;
        }
        int accepted = 0;
        for (int n = 1; n <= kSteps; ++n) {
            Job* job = make_job(n);
            unsigned flag = 0x24000003;
            int version = wq::kProtocolVersion;
            s.encode();
            s.set_route_flag(flag);
            wq::StartdJobStartBody body;
            body.job = job;
            wq::AckBody ack(-9);
            if (wq::route_trans_header(s, flag, version) && wq::encode_body(s, body) && wq::decode_body(s, ack) &&
                ack.value == 1)
                ++accepted;
            s.skiprecord();
            job->rel_ref("bench");
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (delivered(log) < static_cast<size_t>(accepted) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.counters["accepted"] = accepted;
        state.counters["delivered"] = static_cast<double>(delivered(log));
        state.SetItemsProcessed(accepted);
    }
    c.stop(d, wqtest::Ms(60000));
}

BENCHMARK(BM_StartOrdersToLaunchedStarters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
