// Checkpoints of a running step with the real schedule daemon and central
// manager, a test peer playing the start daemon of the step's machine, and
// the library's checkpoint call (wqckptcall) waiting for the outcome: the
// order of the step's owner reaches the start daemon and the updates that
// start daemon sends come back to the waiting call, are stored and reach
// the central manager's listing; orders the schedule daemon refuses come
// back to the call with the reason.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.4";
constexpr const char* kNode = "node1";
constexpr const char* kNodeAddress = "127.0.0.5";
constexpr const char* kExec = "node2";
constexpr const char* kExecAddress = "127.0.0.6";

ClusterSpec ckpt_cluster() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_QUEUE D_NEGOTIATE"}});
    spec.machine(kNode, kNodeAddress, "", {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG D_CKPT"}});
    spec.machine(kExec, kExecAddress);
    spec.stanza("small", "class", {{"maxjobs", "4"}});
    spec.set("NEGOTIATOR_INTERVAL", "1");
    spec.set("NEGOTIATOR_RESCAN_QUEUE", "2");
    return spec;
}

std::string hex_of(const char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[static_cast<unsigned char>(p[i]) >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string startd_info_script(const Cluster& c) {
    WqMachine* m = Machine::get_machine(kExec);
    m->set_cpus(2);
    m->set_load_average(0.0);
    m->set_startd_state("Idle");
    m->set_startd_config_time(1000);
    m->set_disk(1 << 20);
    m->set_real_memory(1024);
    wq::StartdInfoBody info;
    EXPECT_EQ(info.set_machine(m, wq::TC_StartdInfo), 1);
    const std::string record = hex_of(info.record.bytes, info.record.size);
    info.release();
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + kExecAddress + "\nsend 20\nopaque-hex " + record + "\nend\neot\n";
}

std::string status_lines(const std::string& step, int code) {
    return "send JobStatus kinds=4,2\nstring \"" + step + "\"\nint 0\nrecord 132\nfield 41002\nelem int " +
           std::to_string(code) + "\nrecord-end\nend\nexpect body Ack value=1\nnext\n";
}

// A checkpoint update of the start daemon: `event` with its times.
std::string update_lines(const std::string& step, int event, int rc, int start, int end, const std::string& text) {
    std::string s = "send 93 kinds=4,2\nrecord 84\nfield 44001\nelem string \"" + step + "\"\nfield 44002\nelem int " +
                    std::to_string(event) + "\nfield 44004\nelem int " + std::to_string(rc) +
                    "\nfield 44005\nelem string \"" + text + "\"\nfield 44006\nelem int " + std::to_string(start) +
                    "\nfield 44007\nelem int " + std::to_string(end) + "\nrecord-end\nend\n";
    return s;
}

class Ckpt : public ::testing::Test {
protected:
    void start() {
        cluster = std::make_unique<Cluster>(ckpt_cluster());
        ASSERT_TRUE(cluster->ok()) << cluster->error();
        WQ_START_MUNGE(*cluster);
        cmLog = std::make_unique<LogWatch>(cluster->logPath(kCm, Daemon::Negotiator));
        cm = cluster->startAndWait(kCm, Daemon::Negotiator, cmLog.get(), nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        scheddLog = std::make_unique<LogWatch>(cluster->logPath(kNode, Daemon::Schedd));
        schedd = cluster->startAndWait(kNode, Daemon::Schedd, scheddLog.get(), nullptr, SCHEDD_PATH);
        ASSERT_NE(schedd, nullptr);
        ASSERT_TRUE(cmLog->waitFor("Schedd on machine node1 is up", Ms(20000), cm));
    }
    void stopAll() {
        EXPECT_TRUE(stop_schedd(schedd));
        EXPECT_TRUE(cluster->stop(cm).ok());
    }
    // The start daemon of the step's machine: takes the start order, then
    // runs `then` on the next connection.
    Process* startdPeer(const std::string& then) {
        Process* p = cluster->startPeer(
            kExec,
            "timeout 90000\nlisten " + std::string(kExecAddress) + " " +
                std::to_string(cluster->port(Port::StartdStream)) +
                "\nexpect-header 3 kinds=2,4\nnext\nreply body Ack value=1\nreply end\nclose\n" + then,
            "startd");
        EXPECT_TRUE(peer_listening(p));
        return p;
    }
    // One step of a job with `extra` keywords, running on the peer's
    // machine; its identifier.
    std::string runningStep(const std::string& extra) {
        const std::string jcf = "# @ executable = /bin/true\n# @ class = small\n" + extra + "# @ queue\n";
        const std::string path = write_out_file(*cluster, "job.cmd", jcf);
        RunResult r = cluster->run(kNode, {WQSUBMIT_PATH, path}, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string prefix = "wqsubmit: The job \"node1.";
        const size_t at = r.out.find(prefix);
        if (at == std::string::npos) return std::string();
        job = "node1." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
        const std::string step = job + ".0";
        EXPECT_TRUE(cmLog->waitFor("Adding new step " + step + " to system", Ms(30000), cm));
        RunResult up = cluster->runPeer(kExec, startd_info_script(*cluster));
        EXPECT_TRUE(up.status.ok()) << up.describe();
        EXPECT_TRUE(scheddLog->waitFor(step + " state change Idle(old)->Idle(cur)->Pending(new)", Ms(30000), schedd));
        EXPECT_TRUE(report(status_lines(step, 2)));
        EXPECT_TRUE(report(status_lines(step, 4)));
        EXPECT_TRUE(scheddLog->waitFor("->Running(new)", Ms(30000), schedd));
        return step;
    }
    ::testing::AssertionResult report(const std::string& lines) {
        const std::string script = "connect " + std::string(kNodeAddress) + " " +
                                   std::to_string(cluster->port(Port::ScheddStream)) + " from=" + kExecAddress + "\n" +
                                   lines + "eot\n";
        RunResult r = cluster->runPeer(kExec, script);
        if (!r.status.ok()) return ::testing::AssertionFailure() << r.describe();
        return ::testing::AssertionSuccess();
    }
    RunResult ckpt(const std::string& step, int type = 1) {
        return cluster->run(kNode, {CKPT_CALL_PATH, step, std::to_string(type), "60"}, Ms(90000));
    }
    std::shared_ptr<Job> stored() { return stored_job(*cluster, job); }

    std::unique_ptr<Cluster> cluster;
    std::unique_ptr<LogWatch> cmLog, scheddLog;
    Process* cm = nullptr;
    Process* schedd = nullptr;
    std::string job;
};

// A plain step cannot be checkpointed: the waiting call is told so by
// the schedule daemon, and the step is left as it was, so that the same
// order later gets the same answer (not "already in progress"). An
// unknown step is answered too.
TEST_F(Ckpt, AnOrderForAPlainRunningStepComesBackRefusedToTheWaitingCall) {
    ASSERT_NO_FATAL_FAILURE(start());
    Process* startd = startdPeer("");
    const std::string step = runningStep("");
    ASSERT_FALSE(step.empty());
    for (int attempt = 0; attempt < 2; ++attempt) {
        RunResult r = ckpt(step);
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        EXPECT_NE(r.out.find("ckpt rc=-2 event=4"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Request to checkpoint job step " + step +
                             " is ignored because checkpointing is not enabled for the job step."),
                  std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(scheddLog->waitFor(step + " Checkpoint request is ignored, step is not enabled for checkpointing.",
                                   Ms(30000), schedd));
    RunResult unknown = ckpt(job + ".7");
    EXPECT_NE(unknown.out.find("ckpt rc=-2 event=4"), std::string::npos) << unknown.out;
    EXPECT_NE(unknown.out.find("is ignored, job step not found."), std::string::npos) << unknown.out;
    std::shared_ptr<Job> j = stored();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->step(0)->ckpt().ckptInProgress, 0);
    EXPECT_EQ(j->step(0)->ckpt().ckptReplyPort, -1);
    // Nothing went on to the start daemon.
    EXPECT_EQ(read_file(cluster->logPath(kNode, Daemon::Schedd)).find("Queuing checkpoint order"), std::string::npos);
    EXPECT_TRUE(ends_ok(startd, Ms(30000)));
    stopAll();
}

// A checkpointable step: another user's order is refused at the schedule
// daemon; the owner's reaches the start daemon, whose start and end come
// back to the waiting call, are stored with the step (restart from the
// checkpoint) and reach the central manager, whose listing shows them.
TEST_F(Ckpt, TheOwnersOrderReachesTheStartDaemonAndItsUpdatesComeBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    Process* startd = startdPeer(
        "accept\nexpect-header 94 kinds=2,4\nread-body CkptOrder\n"
        "reply body Ack value=1\nreply end\nclose\n");
    const std::string step = runningStep("# @ checkpoint = yes\n# @ ckpt_file = /tmp/ckpt.file\n");
    ASSERT_FALSE(step.empty());

    if (running_as_root()) {
        TestUser other("wqk");
        ASSERT_TRUE(other.ok()) << other.error();
        const std::string dir = cluster->dir() + "/other";
        ASSERT_TRUE(make_user_dir(other, dir));
        RunResult r = run_as(*cluster, other, kNode, {CKPT_CALL_PATH, step, "1", "5"}, dir, Ms(90000));
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        EXPECT_EQ(r.out.find("ckpt rc=0"), std::string::npos) << r.out;
        EXPECT_TRUE(scheddLog->waitFor(
            step + " User " + other.name() + " is not authorized to request checkpoint operation for this job.",
            Ms(30000), schedd));
    }

    Process* call = cluster->start(kNode, {CKPT_CALL_PATH, step, "1", "60"}, "ckptcall");
    ASSERT_NE(call, nullptr);
    LogWatch peerOut(startd->stdoutPath());
    ASSERT_TRUE(peerOut.waitFor("header code=94", Ms(30000), startd));
    ASSERT_TRUE(peerOut.waitFor("\"" + step + "\"", Ms(30000), startd));
    // While it is pending a second order is refused, and the first stays.
    RunResult second = ckpt(step);
    EXPECT_NE(second.out.find("ckpt rc=-2 event=4"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("is ignored, a checkpoint is pending or already in progress."), std::string::npos)
        << second.out;
    ASSERT_TRUE(report(update_lines(step, 1, 0, 1700000000, 0, "") +
                       update_lines(step, 3, 0, 1700000000, 1700000030, "checkpoint written")));
    std::optional<ExitStatus> ended = call->wait(Ms(60000));
    ASSERT_TRUE(ended && ended->exitedWith(0));
    const std::string out = read_file(call->stdoutPath());
    EXPECT_NE(out.find("ckpt rc=0 event=3 return_code=0 start=1700000000 end=1700000030"), std::string::npos) << out;
    EXPECT_NE(out.find("message: checkpoint written"), std::string::npos) << out;
    EXPECT_TRUE(scheddLog->waitFor(step + " Checkpoint file /tmp/ckpt.file recorded", Ms(30000), schedd));

    // Stored: the checkpoint's times, nothing pending, and the next start
    // restarts from the checkpoint.
    EXPECT_TRUE(cluster->waitFor(
        [&] {
            std::shared_ptr<Job> j = stored();
            return j && j->step(0)->ckpt().goodCkptTime == 1700000030;
        },
        Ms(30000), "the checkpoint stored", schedd));
    std::shared_ptr<Job> j = stored();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->step(0)->ckpt().ckptElapseTime, 30);
    EXPECT_EQ(j->step(0)->ckpt().ckptInProgress, 0);
    EXPECT_EQ(j->step(0)->ckpt().ckptReplyPort, -1);
    EXPECT_TRUE(j->step(0)->stepVars().restartFromCkpt());

    // The central manager's step shows it in the long listing.
    std::string listing;
    EXPECT_TRUE(cluster->waitFor(
        [&] {
            RunResult q = cluster->run(kNode, {WQQ_PATH, "-l", step}, Ms(30000));
            listing = q.out;
            return q.out.find("   Ckpt Elapse Time: 30 seconds") != std::string::npos;
        },
        Ms(30000), "the checkpoint in wqq -l", cm))
        << listing;
    EXPECT_EQ(listing.find("Good Ckpt Time/Date: \n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("    Ckpt Accum Time: 30 seconds"), std::string::npos) << listing;
    EXPECT_TRUE(ends_ok(startd, Ms(30000)));
    stopAll();
}

// A checkpoint result for another cluster's command (RemoteCkptUpdate
// 146) is acknowledged once read, whatever becomes of it; one without the
// command's routing, or whose command's cluster is not configured, goes
// nowhere and says so.
TEST_F(Ckpt, ARemoteUpdateIsAcknowledgedAndGoesNowhereWithoutARouteToTheCommandsCluster) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto remote = [](const std::string& routing) {
        return std::string(
                   "send 146 kinds=2,2\nrecord 84\nfield 44001\nelem string \"node1.9.0\"\nfield 44002\n"
                   "elem int 3\nfield 44004\nelem int 0\nfield 44005\nelem string \"written\"\n") +
               routing + "record-end\nend\nexpect int 1\nnext\n";
    };
    ASSERT_TRUE(report(remote("")));
    EXPECT_TRUE(
        scheddLog->waitFor("node1.9.0 RemoteCkptUpdate without the command's routing is dropped.", Ms(30000), schedd));
    ASSERT_TRUE(
        report(remote("field 44013\nrecord 136\nfield 45651\nelem string \"nocluster\"\nfield 45654\n"
                      "elem string \"127.0.0.9\"\nfield 45656\nelem string \"127.0.0.9\"\nfield 45659\n"
                      "elem int 40000\nrecord-end\n")));
    EXPECT_TRUE(scheddLog->waitFor(
        "node1.9.0 Unable to send the checkpoint result to the outbound Schedd 127.0.0.9 of cluster nocluster.",
        Ms(30000), schedd));
    stopAll();
}

}  // namespace
