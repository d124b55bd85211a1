// The starter of a parallel step in real processes, as root, with a user
// made for the test: Waveq_starter as the start daemon starts it, the test
// daemons of FakeDaemons.h, and the test itself in the start daemon's part
// of a task start: it hands a connection to the starter's hand-off
// listener (the starter takes hand-offs only from the process that
// launched it, which the test is), then plays the task launcher on the
// other end of that connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cluster.h"
#include "FakeDaemons.h"
#include "StarterFixture.h"
#include "TestTools.h"
#include "fwork/NetProcess.h"
#include "net/Auth.h"
#include "net/HandOff.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "trans/TransAction.h"

using namespace std::chrono_literals;
using startertest::FakeSchedd;
using startertest::FakeStartd;
using startertest::readFile;
using startertest::Report;
using startertest::StepSpec;

namespace {

// ---- the task launcher's end of a handed-over connection (XDR records) ----

void putInt(std::string& b, int v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    b.append(reinterpret_cast<const char*>(&n), 4);
}

void putString(std::string& b, const std::string& s) {
    putInt(b, static_cast<int>(s.size()));
    b += s;
    b.append((4 - s.size() % 4) % 4, '\0');
}

bool sendRecord(int fd, const std::string& body) {
    std::string r;
    putInt(r, static_cast<int>(0x80000000u | static_cast<uint32_t>(body.size())));
    r += body;
    return ::send(fd, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size());
}

// Reads exactly n bytes (bounded wait); false on end or timeout.
bool readExactly(int fd, char* p, size_t n, int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0 || ::poll(&pf, 1, left) <= 0) return false;
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One record holding one int.
bool readIntRecord(int fd, int* v) {
    char b[8];
    if (!readExactly(fd, b, 8)) return false;
    uint32_t mark, val;
    std::memcpy(&mark, b, 4);
    std::memcpy(&val, b + 4, 4);
    if (ntohl(mark) != (0x80000000u | 4u)) return false;
    *v = static_cast<int>(ntohl(val));
    return true;
}

// What the task wrote on the connection until `text` is in it.
std::string readUntil(int fd, const std::string& text, int ms = 30000) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 200) <= 0) continue;
        char b[512];
        ssize_t got = ::read(fd, b, sizeof b);
        if (got <= 0) break;
        all.append(b, static_cast<size_t>(got));
    }
    return all;
}

// True once `fd`'s peer has closed (bounded wait).
bool peerClosed(int fd, int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 200) <= 0) continue;
        char b[256];
        if (::read(fd, b, sizeof b) <= 0) return true;
    }
    return false;
}

// One connection handed over to the starter; `launcher` is the test's end.
struct HandedOff {
    int launcher = -1;
    int rc = -1;
    ~HandedOff() {
        if (launcher >= 0) ::close(launcher);
    }
};

std::unique_ptr<HandedOff> handOff(const std::string& posPath, int command) {
    auto h = std::make_unique<HandedOff>();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return h;
    h->launcher = sv[0];
    h->rc = wq::hand_off_connection(posPath.c_str(), command, sv[1], 10000);
    ::close(sv[1]);
    return h;
}

// A task start for `taskId` on a PassOpenSocket connection; the reply.
int startTask(const std::string& posPath, int taskId, const std::string& command, std::unique_ptr<HandedOff>* keep) {
    auto h = handOff(posPath, wq::TC_PassOpenSocketStartd);
    if (h->rc != wq::kHandOffOk) return 100 + h->rc;
    std::string body;
    putInt(body, taskId);
    putString(body, command);
    int reply = 99;
    if (!sendRecord(h->launcher, body) || !readIntRecord(h->launcher, &reply)) return 99;
    *keep = std::move(h);
    return reply;
}

// A start of every ready task on a SpawnParallelTaskManager connection:
// the early acknowledgement, then the reply.
int startAll(const std::string& posPath, const std::string& command, std::unique_ptr<HandedOff>* keep, int* early) {
    auto h = handOff(posPath, wq::TC_SpawnParallelTaskManager);
    if (h->rc != wq::kHandOffOk) return 100 + h->rc;
    *early = 99;
    if (!readIntRecord(h->launcher, early)) return 98;
    std::string body;
    putString(body, command);
    int reply = 99;
    if (!sendRecord(h->launcher, body) || !readIntRecord(h->launcher, &reply)) return 99;
    *keep = std::move(h);
    return reply;
}

// One transaction with no body to the starter's order listener.
bool order(const std::string& path, int code) {
    return startertest::sendToStarter(path, code, nullptr, 0, nullptr);
}

// A parallel step: the master task (when `master`), and one task of
// `tasks` instances, task ids 0.. on node1 and then one on node3.
Job* parallelJob(const StepSpec& sp, bool master, int tasks) {
    Job* job = startertest::makeJob(sp);
    Step* st = job->step(0);
    st->setMode(Step::PARALLEL);
    Node* n = st->nodes()[0];
    if (!master) {
        // What a machine without the master task is sent.
        n->tasks().clear();
    }
    auto* t = new Task;
    t->setParallelType(Task::PARALLEL);
    t->setNumTasks(tasks);
    for (int i = 0; i < tasks; ++i) t->addInstance("node1", i);
    t->addInstance("node3", tasks);
    n->addTask(t);
    return job;
}

bool anyAlive(const std::vector<pid_t>& pids) {
    for (pid_t p : pids)
        if (startertest::alive(p)) return true;
    return false;
}

}  // namespace

class StarterParallel : public startertest::StarterFixture {
protected:
    StarterParallel() : StarterFixture("wqp") {}

    void makeCluster(const char* scheduler) {
        wqtest::ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true", {});
        spec.machine("node2", "127.0.0.4", "", {{"STARTD_RUNS_HERE", "false"}});
        spec.machine("node3", "127.0.0.5", "", {{"STARTD_RUNS_HERE", "false"}});
        spec.set("STARTER_DEBUG", "D_FULLDEBUG D_STARTER");
        spec.set("SCHEDULER_TYPE", scheduler);
        startCluster(spec);
    }

    std::string comm() const { return cluster_->dirs("node1").comm; }
    std::string posPath(pid_t starter) const { return comm() + "/." + std::to_string(starter) + "_pos_sun"; }
    std::string orderPath(pid_t starter) const { return comm() + "/." + std::to_string(starter) + "_startd_sun"; }

    bool waitState(int state) {
        return startd_->waitFor(
            [state](const std::vector<Report>& r) { return !r.empty() && r.back().state == state; });
    }

    // The pid a task printed as "pid=<n>" on its connection.
    static pid_t printedPid(const std::string& out) {
        size_t at = out.find("pid=");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(out.c_str() + at + 4));
    }
};

// The master's machine: the step is ready (and its hand-off listener open)
// before the master starts, and the master starts only on InitiateExec;
// tasks start on handed-over requests as the owner with the connection as
// their standard files, are refused as the reply codes say, start again
// after they ended while the master goes on, and are all ended when the
// master ends, whose exit status the step completes with.
TEST_F(StarterParallel, TheMastersMachineRunsTheMasterOnItsOrderAndTheTasksOnRequests) {
    makeCluster("GANG");
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    const std::string done = home_ + "/master.done";
    Job* job = parallelJob(stepSpec("-c 'echo master=$$; while [ ! -f " + done +
                                    " ]; do sleep 0.1; done; echo list=$WAVEQ_PROCESSOR_LIST; exit 5'"),
                           true, 2);
    schedd_->setFullJob(parallelJob(stepSpec(""), true, 2));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(waitState(Status::READY)) << starterLog();
    EXPECT_EQ(schedd_->jobRequests(), 1);
    const std::string pos = posPath(s->pid());
    struct stat st;
    ASSERT_EQ(stat(pos.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing runs before the order; then the master, registered with the
    // start daemon (gang). A second order is ignored: the step is no
    // longer ready.
    EXPECT_EQ(readFile(home_ + "/out.txt").find("master="), std::string::npos);
    ASSERT_TRUE(order(orderPath(s->pid()), wq::TC_InitiateExec));
    ASSERT_TRUE(
        cluster_->waitFor([&] { return readFile(home_ + "/out.txt").find("master=") != std::string::npos; }, 30000ms))
        << starterLog();
    ASSERT_TRUE(cluster_->waitFor([&] { return !startd_->masterPids().empty(); }, 30000ms)) << starterLog();
    ASSERT_TRUE(waitState(Status::SOME_RUNNING)) << starterLog();
    ASSERT_TRUE(order(orderPath(s->pid()), wq::TC_InitiateExec));
    ASSERT_TRUE(cluster_->waitFor(
        [&] {
            return starterLog().find("Ignoring request to start executable because step is not in a READY state") !=
                   std::string::npos;
        },
        30000ms));

    // The tasks, as the owner, with the connection as their standard files.
    std::unique_ptr<HandedOff> t0, t1, bad;
    const std::string task =
        "/bin/sh -c 'echo pid=$$ uid=$(id -u) gang=$GANG_SCHEDULER step=$WAVEQ_STEP_ID type=$WAVEQ_STEP_TYPE; exec "
        "cat'";
    ASSERT_EQ(startTask(pos, 0, task, &t0), 0) << starterLog();
    std::string out0 = readUntil(t0->launcher, "type=PARALLEL");
    // Under the gang scheduler the parallel environment is told the step
    // may be preempted.
    EXPECT_NE(out0.find("uid=" + std::to_string(who_.uid) + " gang=enabled step=node2.1.0 type=PARALLEL"),
              std::string::npos)
        << out0;
    const pid_t p0 = printedPid(out0);
    ASSERT_GT(p0, 0) << out0;

    // The refusals: a task that runs (-2), an unknown id (-1), another
    // machine's task (-1). (The command line is the shell's to read: the
    // starter refuses none for its words.)
    struct Refusal {
        int id;
        std::string command;
        int reply;
    } const refusals[] = {{0, "/bin/true", -2}, {7, "/bin/true", -1}, {2, "/bin/true", -1}};
    for (const Refusal& r : refusals) EXPECT_EQ(startTask(pos, r.id, r.command, &bad), r.reply) << r.id;

    // The one process for every ready task: task 1. Every task runs now.
    int early = 99;
    ASSERT_EQ(startAll(pos, task, &t1, &early), 0) << starterLog();
    EXPECT_EQ(early, 0);
    std::string out1 = readUntil(t1->launcher, "type=PARALLEL");
    const pid_t p1 = printedPid(out1);
    ASSERT_GT(p1, 0) << out1;
    ASSERT_TRUE(waitState(Status::RUNNING)) << starterLog();
    // Nothing is ready any more.
    EXPECT_EQ(startAll(pos, task, &bad, &early), -2);
    EXPECT_EQ(early, 0);

    // Task 0 ends: it is ready again and starts again.
    ::close(t0->launcher);  // cat ends with its input
    t0->launcher = -1;
    ASSERT_TRUE(cluster_->waitFor([&] { return !startertest::alive(p0); }, 30000ms));
    ASSERT_TRUE(waitState(Status::SOME_RUNNING)) << starterLog();
    std::unique_ptr<HandedOff> again;
    ASSERT_EQ(startTask(pos, 0, task, &again), 0) << starterLog();
    const pid_t p2 = printedPid(readUntil(again->launcher, "type=PARALLEL"));
    ASSERT_GT(p2, 0);

    // The master ends: the tasks are ended, then the step completes with
    // the master's exit status.
    std::ofstream(done) << "x";
    auto end = s->wait(120000ms);
    ASSERT_TRUE(end.has_value()) << starterLog();
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_FALSE(anyAlive({p1, p2})) << starterLog();
    EXPECT_TRUE(peerClosed(t1->launcher));
    Report last = startd_->reports().back();
    EXPECT_EQ(last.state, Status::COMPLETED);
    EXPECT_EQ(last.exitStatus, 5 << 8);
    EXPECT_EQ(startd_->tasksTerminated(), 1);
    std::string out = readFile(home_ + "/out.txt");
    // The host list is the whole job's: every machine's tasks in id order.
    EXPECT_NE(out.find("list=node1 node1 node3"), std::string::npos) << out;
    const std::string log = starterLog();
    EXPECT_NE(log.find("taskCompletes: master task has not completed, resetting task state"), std::string::npos);
    EXPECT_NE(log.find("taskCompletes: master task and all other tasks have completed."), std::string::npos);
}

// A machine without the master: the step is ready without a privilege
// check, InitiateExec starts nothing, and the step ends only by an order,
// which ends every task; a hand-off from a process that is not the
// starter's start daemon is refused and starts nothing.
TEST_F(StarterParallel, AMachineWithoutTheMasterEndsItsTasksOnTheOrderOnly) {
    makeCluster("BACKFILL");
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    Job* job = parallelJob(stepSpec(""), false, 2);
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(waitState(Status::READY)) << starterLog();
    EXPECT_EQ(schedd_->jobRequests(), 0);
    const std::string pos = posPath(s->pid());

    // Another process (a child of the test, not its launcher) hands a
    // connection over: refused, the connection closed, nothing started.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int rc = wq::hand_off_connection(pos.c_str(), wq::TC_PassOpenSocketStartd, sv[1], 10000);
        ::_exit(rc == wq::kHandOffOk ? 0 : 1);
    }
    ::close(sv[1]);
    int ws = 0;
    ASSERT_EQ(::waitpid(child, &ws, 0), child);
    EXPECT_TRUE(peerClosed(sv[0]));
    ::close(sv[0]);
    ASSERT_TRUE(cluster_->waitFor(
        [&] { return starterLog().find("not this starter's start daemon") != std::string::npos; }, 30000ms));

    ASSERT_TRUE(order(orderPath(s->pid()), wq::TC_InitiateExec));
    ASSERT_TRUE(cluster_->waitFor(
        [&] { return starterLog().find("The master task does not run on this machine.") != std::string::npos; },
        30000ms))
        << starterLog();
    std::unique_ptr<HandedOff> t0, t1;
    const std::string task = "/bin/sh -c 'echo pid=$$ gang=$GANG_SCHEDULER.; exec sleep 300'";
    ASSERT_EQ(startTask(pos, 0, task, &t0), 0) << starterLog();
    ASSERT_EQ(startTask(pos, 1, task, &t1), 0) << starterLog();
    const std::string out0 = readUntil(t0->launcher, ".");
    const pid_t p0 = printedPid(out0);
    // Not under the backfill scheduler without preemption switched on.
    EXPECT_NE(out0.find("gang=."), std::string::npos) << out0;
    const pid_t p1 = printedPid(readUntil(t1->launcher, "pid="));
    ASSERT_GT(p0, 0);
    ASSERT_GT(p1, 0);
    ASSERT_TRUE(waitState(Status::RUNNING)) << starterLog();
    EXPECT_TRUE(startd_->masterPids().empty());

    // Task 1 ends by itself: the step goes on, the task is ready again.
    ::kill(p1, SIGKILL);
    ASSERT_TRUE(waitState(Status::SOME_RUNNING)) << starterLog();

    // The remove order (the start daemon's SIGQUIT) ends the rest.
    ASSERT_TRUE(s->signal(SIGQUIT));
    auto end = s->wait(120000ms);
    ASSERT_TRUE(end.has_value()) << starterLog();
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_FALSE(anyAlive({p0, p1}));
    EXPECT_EQ(startd_->reports().back().state, Status::REMOVED);
}
