// The job modify request on the real Waveq_negotiator. A test peer plays
// node1's schedule daemon: it takes the resynchronisation and then reads
// the modify orders the central manager forwards. Its job node1.5 has an
// Idle step and a Running one (on node2, with wall-clock limits of 3600 s
// hard and 1800 s soft) and belongs to a user made for the test; node1.6
// belongs to another user. The requests come from a client run as root (an
// administrator) or as the test user.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "SentJobs.h"
#include "records/Node.h"
#include "records/StepVars.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.2";
constexpr const char* kNode1Address = "127.0.0.3";

int run_tool(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class JobModify : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
        std::random_device rd;
        user_ = "wqm" + std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
        ASSERT_EQ(run_tool("/usr/sbin/useradd -M -N -s /bin/sh " + user_), 0);
        made_ = true;

        ClusterSpec spec;
        spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
        spec.machine("node1", kNode1Address);
        spec.machine("node2", "127.0.0.4");
        spec.stanza("small", "class", {{"maxjobs", "4"}});
        spec.stanza("closed", "class", {{"include_users", "nobody"}});
        spec.stanza("wide", "class", {{"maxjobs", "4"}});
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        log = std::make_unique<LogWatch>(c->logPath(kCm, Daemon::Negotiator));
        cm = c->startAndWait(kCm, Daemon::Negotiator, log.get(), nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
    }
    void TearDown() override {
        c.reset();
        if (made_) {
            EXPECT_EQ(run_tool("/usr/sbin/userdel " + user_), 0);
        }
    }

    // node1's schedule daemon: the resynchronisation, then `orders`.
    Process* schedd(const std::string& orders) {
        Process* p =
            c->startPeer("node1",
                         "listen " + std::string(kNode1Address) + " " + std::to_string(c->port(Port::ScheddStream)) +
                             "\n" + sentjobs::kNoJobsAnswer + sentjobs::kQueueEnabled + orders,
                         "schedd");
        EXPECT_TRUE(peer_listening(p));
        return p;
    }
    std::string connect() const {
        return "connect " + std::string(kCmAddress) + " " + std::to_string(c->port(Port::NegotiatorStream)) +
               " from=" + kNode1Address + "\n";
    }
    // node1 comes up, then sends its two jobs.
    void jobs() {
        RunResult r = c->runPeer("node1", connect() + "send 22 kinds=2,3\nend\neot\n");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        ASSERT_TRUE(log->waitFor(sentjobs::resync_done("node1"), Ms(20000), cm));
        Job* mine =
            sentjobs::make_job("node1", 5, user_, "crew",
                               {sentjobs::StepSpec(), sentjobs::StepSpec().numbered(1).in(Step::RUNNING).on("node2")});
        Step* running = mine->step(1);
        running->stepVars().wallClockLimit.set(3600, 1800);
        running->stepVars().origWallClockLimit.set(3600, 1800);
        // Dispatched now: neither limit is reached yet.
        running->dispatchTime = static_cast<int>(time(nullptr));
        Job* other =
            sentjobs::make_job("node1", 6, "dave", "crew",
                               {sentjobs::StepSpec(), sentjobs::StepSpec().numbered(1).in(Step::RUNNING).on("node2")});
        r = c->runPeer("node1", connect() + sentjobs::send_job_lines(mine) + sentjobs::send_job_lines(other) + "eot\n");
        mine->rel_ref(nullptr);
        other->rel_ref(nullptr);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        ASSERT_TRUE(log->waitFor("Step node1.6.1 enqueued", Ms(20000), cm));
    }
    // The client's answer line for one request, as root or as the user.
    std::string modify(bool asUser, int kind, const std::string& step, long long number, const std::string& text = "") {
        std::vector<std::string> argv;
        if (asUser) argv = {"setpriv", "--reuid=" + user_, "--regid=nogroup", "--clear-groups"};
        for (const std::string& w :
             {std::string(CLIENT_PATH), std::string(kCmAddress), std::to_string(c->port(Port::NegotiatorStream)),
              std::string(kNode1Address), std::to_string(kind), step, std::to_string(number), text})
            argv.push_back(w);
        RunResult r = c->run("node1", argv, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        return r.out;
    }

    std::string user_;
    bool made_ = false;
    std::unique_ptr<Cluster> c;
    std::unique_ptr<LogWatch> log;
    Process* cm = nullptr;
};

// Each request: who asks, what, and the answer. The accepted ones reach
// the schedule daemon as orders, in this order.
TEST_F(JobModify, RightsAndStatesDecideAndAcceptedChangesReachTheScheduleDaemon) {
    // The orders: the account, the fixed system priority, the wall-clock
    // extension (its kind word carrying both limits' bits), then the
    // preemption of dave's step on node2 for the step made unpreemptable,
    // and that change.
    const std::string order = "expect-header 35 kinds=3,2\nread-body ModifyJob\n";
    const std::string preempt = "expect-header 95 kinds=3,2\nread-body PreemptJob\nreply body Ack value=1\nreply end\n";
    // Then the owner's class and consumable CPUs of the waiting step, and
    // the administrator's preemptable mark.
    Process* daemon = schedd(order + order + order + preempt + order + order + order + order);
    ASSERT_NE(daemon, nullptr);
    ASSERT_NO_FATAL_FAILURE(jobs());
    const std::string idle = "node1.5.0", running = "node1.5.1", others = "node1.6.0";
    struct Case {
        bool asUser;
        int kind;
        std::string step;
        long long number;
        std::string text;
        std::string answer;
    };
    const Case cases[] = {
        // The owner may change the account of a waiting step...
        {true, 5, idle, 0, "acct9", "ack=0\n"},
        // ...but not of a running one, nor of another user's step, and no
        // administrator's kind at all.
        {true, 5, running, 0, "acct9", "ack=-1 code=-12 subject=" + running + "\n"},
        {true, 5, others, 0, "acct9", "ack=-1 code=-14 subject=" + others + "\n"},
        {true, 7, idle, 50, "", "ack=-1 code=-13 subject=" + idle + "\n"},
        // An administrator fixes a system priority.
        {false, 7, idle, 50, "", "ack=0\n"},
        // A wall-clock limit grows only while the step runs.
        {false, 3, idle, 10, "", "ack=-1 code=-16 subject=" + idle + "\n"},
        {false, 3, running, 10, "", "ack=0\n"},
        // Unpreemptable: the other step on node2 is preempted for it.
        {false, 0, running, 99, "", "ack=0\n"},
        {true, 4, idle, 0, "wide", "ack=0\n"},
        {true, 1, idle, 3, "", "ack=0\n"},
        {false, 6, idle, 0, "", "ack=0\n"},
        // A class closed to the owner names the owner.
        {false, 4, idle, 0, "closed", "ack=-1 code=-17 subject=" + user_ + "\n"},
        {false, 0, idle, 99, "", "ack=-1 code=-11 subject=" + idle + "\n"},
        {false, 1, "node1.77.0", 2, "", "ack=-1 code=-15 subject=node1.77.0\n"},
        // A kind outside 0 to 7 gets no answer.
        {false, 8, idle, 0, "", "no answer\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.kind) + " " + k.step + (k.asUser ? " as the user" : " as root"));
        EXPECT_EQ(modify(k.asUser, k.kind, k.step, k.number, k.text), k.answer);
    }
    EXPECT_TRUE(log->waitFor("Current Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec.", Ms(10000), cm));
    EXPECT_TRUE(log->waitFor("Current Soft Wall Clock Limit: old:  1800 sec. new: 2400 sec.", Ms(10000), cm));
    EXPECT_TRUE(log->waitFor("Step node1.6.1 to be system-preeempted by unpreemptable step node1.5.1.", Ms(10000), cm));
    ASSERT_TRUE(ends_ok(daemon, Ms(60000)));
    const std::string out = daemon->output();
    // The account, then the priority, then WCLIMIT_ADD_MIN with 0x10000
    // (hard) and 0x100000 (soft) set: 0x110003.
    const size_t account = out.find("\"acct9\"");
    const size_t prio = out.find("45351 = [7]");
    const size_t clock = out.find("45351 = [1114115]");
    EXPECT_NE(account, std::string::npos) << out;
    EXPECT_NE(prio, std::string::npos) << out;
    EXPECT_NE(clock, std::string::npos) << out;
    EXPECT_LT(account, prio);
    EXPECT_LT(prio, clock);
    const size_t preempted = out.find("body PreemptJob step=\"node1.6.1\" preempting_step=\"node1.5.1\"");
    EXPECT_NE(preempted, std::string::npos) << out;
    EXPECT_LT(clock, preempted);
    // The class change re-files the step in its new class's queues.
    EXPECT_TRUE(log->waitFor("Modify JOB_CLASS to be wide", Ms(10000), cm));
    const size_t cls = out.find("\"wide\"");
    const size_t cpus = out.find("45351 = [1]");
    const size_t mark = out.find("45351 = [6]");
    EXPECT_NE(cls, std::string::npos) << out;
    EXPECT_NE(cpus, std::string::npos) << out;
    EXPECT_NE(mark, std::string::npos) << out;
    EXPECT_LT(preempted, cls);
    EXPECT_LT(cls, cpus);
    EXPECT_LT(cpus, mark);
    EXPECT_TRUE(c->stop(cm).ok());
    // Under the thread checker: no report and no lock taken out of order.
    const std::string err = read_file(cm->stderrPath());
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("taken while"), std::string::npos) << err;
}

}  // namespace
