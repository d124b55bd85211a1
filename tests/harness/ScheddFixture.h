// What the tests of a real schedule daemon share: the one-machine cluster
// it runs on (the machine is its own central manager), the test peer in
// the central manager's place, the daemon started until it is ready and
// stopped, and jobs put into or read from its store.
//
//   wqtest::Cluster c(wqtest::one_machine_cluster("D_SCHEDD"));
//   ASSERT_TRUE(c.ok()) << c.error();
//   WQ_START_MUNGE(c);
//   wqtest::LogWatch log(c.logPath(wqtest::kScheddMachine, wqtest::Daemon::Schedd));
//   wqtest::Process* s = wqtest::start_schedd(c, SCHEDD_PATH, &log);
//   ASSERT_NE(s, nullptr);
//   ...
//   EXPECT_TRUE(wqtest::stop_schedd(s));
//
// Header only: the daemon's path is each test's own compile definition.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "store/JobQueue.h"

namespace wqtest {

inline const char* const kScheddMachine = "node1";
inline const char* const kScheddAddress = "127.0.0.2";
// The line of the start-up banner that says the daemon is ready.
inline const char* const kScheddBanner = "**          WAVEQ_SCHEDD STARTING UP          **";

// The cluster of one machine, whose stanza has SCHEDD_DEBUG `debug` and
// then `keywords`; `config` goes into "Waveq_config".
inline ClusterSpec one_machine_cluster(const std::string& debug, Keywords keywords = {}, Keywords config = {}) {
    keywords.insert(keywords.begin(), {"SCHEDD_DEBUG", debug});
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", std::move(keywords));
    for (auto& [k, v] : config) spec.set(k, v);
    return spec;
}

// A test peer script that listens on the machine's address at the port
// the configuration gives `p`, then runs `steps` ("expect-header 22\n").
inline std::string cm_script(const Cluster& c, Port p, const std::string& steps) {
    return "listen " + std::string(kScheddAddress) + " " + std::to_string(c.port(p)) + "\n" + steps;
}

// Waits until a peer started with a "listen" script listens.
inline ::testing::AssertionResult peer_listening(Process* peer) {
    if (!peer) return ::testing::AssertionFailure() << "no peer";
    LogWatch w(peer->stdoutPath());
    return w.waitFor("listening", Ms(20000), peer);
}

// The test peer with `script` on the machine, once it listens; null (with
// a test failure) when it does not come up.
inline Process* start_listening_peer(Cluster& c, const std::string& script, const std::string& label) {
    Process* peer = c.startPeer(kScheddMachine, script, label);
    if (!peer) return nullptr;
    if (auto ok = peer_listening(peer); !ok) {
        ADD_FAILURE() << label << ": " << ok.message();
        return nullptr;
    }
    return peer;
}

// Starts the schedule daemon `program` on the machine and waits until it is
// ready (Cluster::startAndWait: the banner past the position of `log`, its
// stream and status ports). Null (with a test failure) when it is not.
inline Process* start_schedd(Cluster& c, const std::string& program, LogWatch* log = nullptr) {
    return c.startAndWait(kScheddMachine, Daemon::Schedd, log, nullptr, program);
}

// Waits for the end of `p` with status 0: a peer that ran its script
// through, a daemon told to stop. The failure shows what it wrote.
inline ::testing::AssertionResult ends_ok(Process* p, Ms timeout = Ms(30000)) {
    if (!p) return ::testing::AssertionFailure() << "no process";
    auto end = p->wait(scaled(timeout));
    if (!end) return ::testing::AssertionFailure() << p->label() << " still runs";
    if (!end->ok())
        return ::testing::AssertionFailure() << p->label() << " ended with " << end->text() << "\n"
                                             << p->errors() << p->output();
    return ::testing::AssertionSuccess();
}

// Sends `sig` to the daemon and waits for its end with status 0.
inline ::testing::AssertionResult stop_schedd(Process* s, int sig = SIGTERM, Ms timeout = Ms(20000)) {
    if (!s) return ::testing::AssertionFailure() << "no schedule daemon";
    if (!s->signal(sig)) return ::testing::AssertionFailure() << "the schedule daemon had ended already";
    return ends_ok(s, timeout);
}

// ---- the job store --------------------------------------------------------------

inline std::string job_queue_path(const Cluster& c) {
    return c.dirs(kScheddMachine).spool + "/job_queue";
}

// A job as the daemon stores it, referenced once ("test"): number and queue
// key `number`, name "job<number>", submitted on the machine to `host`,
// owned by `owner` (taken), with `steps` steps "step<i>" in `state`.
inline Job* make_job(const String& host, int number, int steps, int state, Credential* owner) {
    Job* job = Job::_allocFcn();
    job->get_ref("test");
    job->setNumber(number);
    job->setName(String::format("job%d", number));
    job->setScheddHost(host);
    job->setSubmitHost(kScheddMachine);
    job->setQueueKey(number);
    job->setQueueTime(1700000000 + number);
    job->setCredential(owner);
    for (int i = 0; i < steps; ++i) {
        Step* step = Step::_allocFcn();
        step->setNumber(i);
        step->setName(String::format("step%d", i));
        step->setState(state);
        job->addStep(step);
    }
    return job;
}

// Puts make_job's job of this machine into the store, as an earlier run of
// the daemon would have left it.
inline ::testing::AssertionResult store_job(const Cluster& c, int number, int steps, int state, Credential* owner) {
    JobQueue q(job_queue_path(c).c_str(), O_RDWR | O_CREAT, 0660);
    Job* job = make_job(kScheddMachine, number, steps, state, owner);
    int rc = q.store(*job);
    job->rel_ref("test");
    if (rc != 0) return ::testing::AssertionFailure() << "job " << number << " not stored: " << rc;
    return ::testing::AssertionSuccess();
}

// The stored job `id` (null when the store does not have it), read from
// the store beside the daemon or after it.
inline std::shared_ptr<Job> stored_job(const Cluster& c, const std::string& id) {
    JobQueue q(job_queue_path(c).c_str(), O_RDONLY, 0);
    Job* j = q.fetch(String(id.c_str()));
    if (j == nullptr) return nullptr;
    j->get_ref("test");
    return std::shared_ptr<Job>(j, [](Job* p) { p->rel_ref("test"); });
}

inline int stored_count(const Cluster& c) {
    JobQueue q(job_queue_path(c).c_str(), O_RDONLY, 0);
    return q.count();
}

}  // namespace wqtest
