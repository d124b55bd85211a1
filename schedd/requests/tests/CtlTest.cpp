// Start verification, drain/flush/resume and the compression arithmetic,
// in-process: the test stands in for the start daemons' queues and
// records what the daemon queued there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "config/ConfigSnapshot.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "daemon/Timers.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "requests/ControlTransactions.h"
#include "store/JobQueue.h"
#include "traffic/JobStartTransactions.h"
#include "xdr/WqStream.h"

namespace {

struct Queued {
    int code;
    std::string machine;
};
// Guards g_queued and g_held. Orders can arrive from a thread the daemon starts, as after
// noVerification, while the test thread is counting.
std::mutex g_mutex;
// Outlives each test because it has file scope, so SetUp empties it. Counts within one test add up
// across its steps.
std::vector<Queued> g_queued;

// Installed as daemon.startdQueueOverride, so an order ends here instead of in a machine's queue.
// The code and name must be read before drop_unsent, since the transaction may not be used after
// that. The result 1 is the same as hold's.
int capture(OutboundTransAction* t, WqMachine* m) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_queued.push_back({t->code(), m ? m->name().c_str() : ""});
    wq::drop_unsent(t);
    return 1;
}

// The same, but the orders stay queued (as on a machine that does not
// answer yet) until release_held.
std::vector<OutboundTransAction*> g_held;

// The reference taken here keeps the transaction alive after the call returns; release_held gives
// it back. A test that installs hold must therefore call release_held before it ends, as SetUp
// clears g_queued but not g_held.
int hold(OutboundTransAction* t, WqMachine* m) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_queued.push_back({t->code(), m ? m->name().c_str() : ""});
    t->get_ref(nullptr);
    g_held.push_back(t);
    return 1;
}

// Ends the life of held requests as if the machines had dealt with them. Letting go of a request
// is also what clears its machine's ORDER_VERIFY_QUEUED mark on the step.
void release_held() {
    std::vector<OutboundTransAction*> held;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        // The list is swapped out under the lock and the references are dropped after it. Dropping
        // the last one runs the transaction's clean-up, and if that came back to a function here
        // that takes g_mutex, the thread would block on itself.
        held.swap(g_held);
    }
    for (OutboundTransAction* t : held) t->rel_ref(nullptr);
}

size_t queued_count(int code) {
    std::lock_guard<std::mutex> g(g_mutex);
    size_t n = 0;
    // The comparison binds tighter than +=, so each match adds 1 and each mismatch 0.
    for (const Queued& q : g_queued) n += q.code == code;
    return n;
}

// Gives each test a daemon of its own with an empty job queue in a temporary spool directory. The
// configuration store and the recorded orders are shared by the whole process, so SetUp installs
// and clears them afresh.
class CtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array. The
        // result points into it, hence the copy into spool.
        char tmpl[] = "/tmp/wqctl.XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        spool = d;
        ConfigErrors errors;
        auto snap = ConfigSnapshot::fromText("NEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n", kAdmin,
                                             ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        // Installed before the job queue is created. The daemon object itself is older: fixture
        // members are constructed before SetUp runs.
        ConfigStore::global().install(std::move(snap));
        daemon.setSpoolDirectory(String(spool.c_str()));
        // Returns an error text; empty means that the queue was created.
        ASSERT_TRUE(daemon.createJobQueue().empty());
        daemon.startdQueueOverride = &capture;
        std::lock_guard<std::mutex> g(g_mutex);
        g_queued.clear();
    }
    // Runs before the daemon member is destroyed, so the directory goes while the daemon object
    // still exists.
    void TearDown() override { std::filesystem::remove_all(spool); }

    static constexpr const char* kAdmin =
        "cm1: type = machine\n\tcentral_manager = true\n"
        "node2: type = machine\nnode3: type = machine\nnode4: type = machine\n";

    // A filed job of one step in `state` on `machines`, each with machine
    // status `status`; the step's record with one reference for the test.
    ScheddStep* newStep(int number, int state, const std::vector<std::string>& machines, int status) {
        auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
        kx->setScheddHost("host.ctl");
        kx->setNumber(number);
        kx->setName("ctl");
        // The queue key is the job number, so steps made in one test need different numbers.
        kx->setQueueKey(number);
        auto* s = new Step;
        s->setNumber(0);
        s->setState(state);
        for (const std::string& m : machines) s->addMachine(Machine::get_machine(m.c_str()));
        // The step has to be part of the job before insertJob, because findStep below looks up the
        // record made for it.
        kx->addStep(s);
        // An ended step is filed as the start-up scan files it, so that its
        // job is not terminated under the test.
        const bool ended = state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOT_RUN;
        EXPECT_EQ(daemon.insertJob(kx, ended ? 1 : 0), 0);
        ScheddStep* ss = daemon.findStep(s, "test");
        EXPECT_NE(ss, nullptr);
        // The machine list is built and filled under the step's lock. Slot i stands for the i-th
        // name in `machines`; with no names the loop does nothing and the step has no machine.
        ss->lockStep("test");
        ss->createMachineList();
        for (int i = 0; i < ss->machineCount(); ++i) ss->enqueueStep(i, status);
        ss->unlockStep("test");
        // The reference that came with findStep passes to the caller, who gives it back with
        // rel_stepRef.
        return ss;
    }

    std::string spool;
    KxDaemon daemon;
};

TEST_F(CtlTest, AnActiveStepIsVerifiedOnEachMachineOnceAtATime) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // The requests must stay outstanding for the second verification to find their marks still
    // set; hold keeps them so until release_held.
    daemon.startdQueueOverride = &hold;
    ScheddStep* ss = newStep(1, Step::RUNNING, {"node2", "node3", "node4"}, Status::RUNNING);
    ss->lockStep("test");
    // Slot 1 is node3. Marking it by hand makes it look as if an earlier request were still queued
    // there, so the first verification asks node2 and node4 and skips node3.
    ss->setMachineOrders(1, ScheddStep::ORDER_VERIFY_QUEUED);
    // Called with the step's lock held, here and in the tests below; noVerification is called
    // without it.
    daemon.verifyJobStatus(ss);
    ss->unlockStep("test");
    EXPECT_EQ(queued_count(wq::TC_VerifyJob), 2u);
    EXPECT_EQ(log.count("verifyJobStatus: Verifying status of step host.ctl.1.0 with startd."), 1);
    EXPECT_EQ(log.count("verifyJobStatus: Step host.ctl.1.0 previous request still queued to node3. Not queuing new "
                        "one."),
              1);
    EXPECT_EQ(log.count("verifyJobStatus: host.ctl.1.0 Requesting state from node2"), 1);
    EXPECT_EQ(log.count("verifyJobStatus: host.ctl.1.0 Requesting state from node4"), 1);
    // A second verification while the first requests are out asks nobody.
    ss->lockStep("test");
    daemon.verifyJobStatus(ss);
    ss->unlockStep("test");
    EXPECT_EQ(queued_count(wq::TC_VerifyJob), 2u);
    // Once the requests are done with, each machine may be asked again.
    release_held();
    // Slot 0 is node2, whose mark was set by the request just released.
    EXPECT_EQ(ss->machineOrdersAt(0) & ScheddStep::ORDER_VERIFY_QUEUED, 0u);
    ss->lockStep("test");
    // The mark on node3 was set by hand, so no request will clear it when released.
    ss->clearMachineOrders(1, ScheddStep::ORDER_VERIFY_QUEUED);
    daemon.verifyJobStatus(ss);
    ss->unlockStep("test");
    // The two requests from before plus one for each of the three machines.
    EXPECT_EQ(queued_count(wq::TC_VerifyJob), 5u);
    release_held();
    ss->rel_stepRef("test");
}

// The step is RUNNING in each round, which would call for a request; the machine's status alone
// holds it back. Adding the status to 10 gives each step its own job number.
TEST_F(CtlTest, MachinesWithoutStatusOrEndedAreNotAsked) {
    for (int status : {Status::NO_STATUS, Status::COMPLETED, Status::REMOVED}) {
        ScheddStep* ss = newStep(10 + status, Step::RUNNING, {"node2"}, status);
        ss->lockStep("test");
        daemon.verifyJobStatus(ss);
        ss->unlockStep("test");
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(queued_count(wq::TC_VerifyJob), 0u);
}

// The reverse of the test before: the machine status RUNNING would allow a request, but the step's
// state decides first, and one doTellCM line is logged instead.
TEST_F(CtlTest, EndedAndIdleStepsAreToldToTheCentralManagerNotAsked) {
    int n = 20;
    for (int state : {Step::COMPLETED, Step::IDLE, Step::REMOVED, Step::NOT_RUN}) {
        // A new capture per state, so that each count covers just this round's lines.
        LogCapture log(D_ALWAYS | D_SCHEDD);
        const int number = n++;
        ScheddStep* ss = newStep(number, state, {"node2"}, Status::RUNNING);
        ss->lockStep("test");
        daemon.verifyJobStatus(ss);
        ss->unlockStep("test");
        const std::string report = "doTellCM: Step host.ctl." + std::to_string(number) + ".0 ";
        EXPECT_EQ(log.count(report), 1) << Step::stateName(state);
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(queued_count(wq::TC_VerifyJob), 0u);
}

TEST_F(CtlTest, AnUnknownPendingStepGetsItsStartOrderAgainOnlyWhileStillAccepted) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    ScheddStep* ss = newStep(30, Step::PENDING, {"node2"}, Status::START_ACCEPTED);
    daemon.noVerification(ss, 0);
    // The order is sent from another thread, so the test has to wait for it instead of counting at
    // once.
    ASSERT_TRUE(eventually([] { return queued_count(wq::TC_JobStart) == 1; }));
    EXPECT_TRUE(log.wait_for("RESTART: Step host.ctl.30.0 start order sent again to node2."));

    // The machine moved on before the thread ran: nothing is sent.
    ScheddStep* moved = newStep(31, Step::PENDING, {"node2"}, Status::READY);
    // Taken before the call as the mark to return to: the work on the other thread holds a
    // reference to the step while it lasts.
    const int refs = moved->stepRefCount();
    daemon.noVerification(moved, 0);
    ASSERT_TRUE(eventually([&] { return moved->stepRefCount() == refs; }));
    // Still the one order of step 30. Checked after the reference count has settled, since a count
    // taken earlier could pass before the thread had decided.
    EXPECT_EQ(queued_count(wq::TC_JobStart), 1u);
    ss->rel_stepRef("test");
    moved->rel_stepRef("test");
}

// The repair depends on how far the step had come: a starting step is rejected, a running or
// vacating one vacated, and one being removed is removed. None of these sends a start order again,
// which the last check confirms.
TEST_F(CtlTest, AFailedVerificationRepairsTheStepByItsState) {
    struct Case {
        int state;
        const char* line;
    } cases[] = {{Step::STARTING, "successfully started to reject step."},
                 {Step::RUNNING, "successfully started to vacate step."},
                 {Step::VACATE_PENDING, "successfully started to vacate step."},
                 {Step::REMOVE_PENDING, "successfully started to remove step."}};
    int n = 40;
    for (const Case& c : cases) {
        LogCapture log(D_ALWAYS | D_SCHEDD);
        ScheddStep* ss = newStep(n++, c.state, {"node2"}, Status::RUNNING);
        daemon.noVerification(ss, 0);
        EXPECT_EQ(log.count(c.line), 1) << c.line;
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(queued_count(wq::TC_JobStart), 0u);
}

// The drain state as this test walks it: with no active step, drain gives 1 and flush 3; with one
// still active, drain gives 2 and flush 4. checkDrained moves 2 to 1 once the active step has
// ended, and resume returns to 0 from either kind.
TEST_F(CtlTest, DrainAndFlushDependOnActiveStepsAndResumeClears) {
    EXPECT_TRUE(daemon.scheddIsIdle());
    daemon.drainCommand();
    EXPECT_EQ(daemon.getDrainState(), 1);
    daemon.flushCommand();
    EXPECT_EQ(daemon.getDrainState(), 3);
    daemon.resumeCommand();
    EXPECT_EQ(daemon.getDrainState(), 0);

    // Idle and held steps do not count; a running one does.
    ScheddStep* idle = newStep(50, Step::IDLE, {}, Status::NO_STATUS);
    EXPECT_TRUE(daemon.scheddIsIdle());
    ScheddStep* running = newStep(51, Step::RUNNING, {"node2"}, Status::RUNNING);
    EXPECT_FALSE(daemon.scheddIsIdle());
    daemon.drainCommand();
    EXPECT_EQ(daemon.getDrainState(), 2);
    // With the running step still active, the check must leave the state at 2.
    daemon.checkDrained();
    EXPECT_EQ(daemon.getDrainState(), 2);
    daemon.flushCommand();
    EXPECT_EQ(daemon.getDrainState(), 4);
    // Turns the flush back into a drain, so that the check after the step's end arrives at 1.
    daemon.drainCommand();
    running->lockStep("test");
    // Ends the one active step; the step's lock is held around the call. The idle step left behind
    // does not keep the daemon from being drained.
    daemon.requeueStep(running, Step::COMPLETED);
    running->unlockStep("test");
    daemon.checkDrained();
    EXPECT_EQ(daemon.getDrainState(), 1);
    daemon.resumeCommand();
    EXPECT_EQ(daemon.getDrainState(), 0);
    idle->rel_stepRef("test");
    running->rel_stepRef("test");
}

// A purge by a user outside WAVEQ_ADMIN: the answer is 0 (it follows the
// check) and no machine is purged; an administrator's gets 1. The user is
// the connection's authenticated one, whatever the parameters claim.
TEST_F(CtlTest, APurgeIsAnsweredByTheAuthorisationOfTheAuthenticatedUser) {
    ConfigErrors errors;
    // Replaces the configuration from SetUp for this test, naming root as the administrator.
    auto snap = ConfigSnapshot::fromText("WAVEQ_ADMIN = root\n", kAdmin, ReadOptions{}, errors);
    ASSERT_NE(snap, nullptr);
    ConfigStore::global().install(std::move(snap));
    for (uid_t uid : {static_cast<uid_t>(54321), static_cast<uid_t>(0)}) {
        LogCapture log(D_ALWAYS);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        WqStream server(new Socket(sv[0], Socket::kUnixStream));
        WqStream client(new Socket(sv[1], Socket::kUnixStream));
        PeerIdentity id;
        // The identity is set on the server's end directly, in place of an authentication
        // exchange. Uid 54321 must be turned away and uid 0 accepted.
        id.authenticated = true;
        id.uid = uid;
        server.set_peer_identity(&id);
        CtlParms parms;
        parms.hosts.insert(String("node2"));
        client.encode();
        ASSERT_TRUE(parms.route(client));
        // Sends the record before anything reads it. One thread can play both sides because the
        // socket pair buffers a message this small.
        ASSERT_TRUE(client.endofrecord(true));
        server.decode();
        auto* t = new ControlInboundTransaction(server, nullptr);
        // The transaction is counted by reference: the test holds it through do_command and lets
        // go with rel_ref instead of deleting it.
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
        int answer = -1;
        client.decode();
        ASSERT_TRUE(client.route(answer));
        EXPECT_EQ(answer, uid == 0 ? 1 : 0) << uid;
        EXPECT_EQ(log.count("PURGE: Purging machine node2."), uid == 0 ? 1 : 0) << uid;
        EXPECT_EQ(log.count("PURGE: Only WQ admin is permitted to issue control commands"), uid == 0 ? 0 : 1) << uid;
        // Takes the identity off the stream while `id` still exists; `id` is declared after
        // `server` and so is destroyed first.
        server.set_peer_identity(nullptr);
    }
}

// A new list belongs to the administrator; one that exists keeps its owner.
TEST_F(CtlTest, ANewCheckpointListBelongsToTheAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    UserIdentity nobody;
    if (lookupUser("nobody", nobody) != 0) GTEST_SKIP() << "no user nobody";
    ConfigErrors errors;
    // Two administrators are named, and the new file is expected to belong to the first.
    auto snap = ConfigSnapshot::fromText(
        "NEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\nWAVEQ_ADMIN = nobody, root\n", kAdmin,
        ReadOptions{}, errors);
    ASSERT_NE(snap, nullptr);
    ConfigStore::global().install(std::move(snap));
    const std::string list = daemon.ckptListPath();
    EXPECT_EQ(daemon.recordCkptFile(String("job000001.ckpt.0")), 0);
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    // The mask strips the file type and leaves the permission bits with the set-id and sticky
    // bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Hands the existing list to root. If the second recording gave the file away again, the owner
    // would be nobody once more.
    ASSERT_EQ(::chown(list.c_str(), 0, 0), 0);
    EXPECT_EQ(daemon.recordCkptFile(String("job000002.ckpt.0")), 0);
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    std::ifstream in(list);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "job000001.ckpt.0\njob000002.ckpt.0\n");
}

// The list has no escaping, so a name with a newline would be read back as two entries. That name
// and the empty one are refused with -1 and one log line each, and leave nothing in the file.
TEST_F(CtlTest, TheCheckpointListTakesOneNameALineAndRefusesANewline) {
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(daemon.recordCkptFile(String("job000001.ckpt.0")), 0);
    EXPECT_EQ(daemon.recordCkptFile(String("evil\n/etc/passwd")), -1);
    EXPECT_EQ(daemon.recordCkptFile(String("")), -1);
    EXPECT_EQ(daemon.recordCkptFile(String("job000002.ckpt.1")), 0);
    EXPECT_EQ(log.count("CkptFileCleanup: The checkpoint file name"), 2);
    const std::string list = daemon.ckptListPath();
    // What a cleanup program left is appended after the names recorded
    // meanwhile.
    const std::string left = spool + "/left";
    FILE* f = std::fopen(left.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("job000000.ckpt.3\n", f);
    std::fclose(f);
    // The first argument is the list that grows, the second the file read from. The names already
    // in the list stay ahead of the one from `left`.
    daemon.copyList(list, left);
    std::string text;
    if (FILE* in = std::fopen(list.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
        std::fclose(in);
    }
    EXPECT_EQ(text, "job000001.ckpt.0\njob000002.ckpt.1\njob000000.ckpt.3\n");
}

// An interval of 0 means different things for the two settings: SCHEDD_INTERVAL falls back to 120,
// while CKPT_CLEANUP_INTERVAL logs no line at all.
TEST_F(CtlTest, TimerPeriodsComeFromTheConfiguration) {
    struct Case {
        const char* config;
        const char* line;
        bool ckptLine;
    } cases[] = {
        {"SCHEDD_INTERVAL = 60\nCKPT_CLEANUP_INTERVAL = 0\n", "init_wakeup_timers: Set SCHEDD_INTERVAL to 60.", false},
        {"SCHEDD_INTERVAL = 0\nCKPT_CLEANUP_INTERVAL = 600\n", "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.",
         true},
    };
    for (const Case& c : cases) {
        ConfigErrors errors;
        auto snap = ConfigSnapshot::fromText(
            std::string("NEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n") + c.config, kAdmin,
            ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        ConfigStore::global().install(std::move(snap));
        LogCapture log(D_ALWAYS);
        // The lines are logged while starting; stopping at once keeps timers of one case from
        // running into the next.
        daemon.startTimers();
        daemon.stopTimers();
        EXPECT_EQ(log.count(c.line), 1) << c.config;
        EXPECT_EQ(log.count("init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 600."), c.ckptLine ? 1 : 0) << c.config;
        // Searches for the bare name, so with an interval of 0 any other message about it would
        // fail the test too.
        EXPECT_EQ(log.count("CKPT_CLEANUP_INTERVAL"), c.ckptLine ? 1 : 0) << c.config;
    }
}

// periodAt is given the current period and returns the next, so the result is fed back in. From
// 60000 ms it holds until beat 14, is 120000 from 15, 300000 from 30 and 600000 from 42 up to the
// last beat tried.
TEST(HeartbeatTest, ThePeriodGrowsAtBeatsFifteenThirtyAndFortyTwo) {
    int period = 60000;
    std::vector<std::pair<int, int>> changes;
    for (int beats = 2; beats <= 60; ++beats) {
        int next = HeartbeatTimer::periodAt(beats, period);
        if (next != period) changes.emplace_back(beats, next);
        period = next;
    }
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{15, 120000}, {30, 300000}, {42, 600000}}));
}

// A beat towards the submitting API process: answered, nothing happens;
// not answered three times, the job is completed on a thread of its own.
TEST(HeartbeatTest, AnApiProcessThatNeverAnswersHasItsJobCompleted) {
    KxDaemon daemon;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one, for
    // setApiPort.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Nothing calls accept. The kernel completes connections to a listening socket by itself,
    // which is enough for the first beat to count as answered.
    ASSERT_EQ(::listen(listener, 4), 0);
    Machine::get_machine("localhost");
    auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
    kx->setScheddHost("host.hb");
    kx->setNumber(7);
    kx->setJobType(Job::INTERACTIVE_JOB);
    kx->setSubmitHost("localhost");
    kx->setApiPort(ntohs(a.sin_port));
    auto* sj = new ScheddJob(kx);
    sj->get_ref("test");
    {
        // The inner block destroys the timer before the test gives up its reference to the job the
        // timer works on.
        HeartbeatTimer beat(sj);
        beat.update_interval(60000);
        LogCapture log(D_ALWAYS | D_DAEMON | D_NLS);
        beat.IntervalAction();
        EXPECT_EQ(log.count("not responding"), 0);
        // One action brings the count to 2, which is why the period test above starts at beat 2.
        EXPECT_EQ(beat.beats(), 2);
        ::close(listener);
        // With the listener closed, connections are refused. Three attempts with waits of 1 and 2
        // seconds between them make this call last about three seconds.
        beat.IntervalAction();
        EXPECT_EQ(log.count("Delaying 1 seconds and retrying"), 1);
        EXPECT_EQ(log.count("Delaying 2 seconds and retrying"), 1);
        EXPECT_EQ(log.count("HEARTBEAT: API Process not responding. Job host.hb.7 submission time"), 1);
        // The job is then completed as its submitter would complete it.
        EXPECT_TRUE(log.wait_for("CompleteJobCmd: "));
        beat.stop();
    }
    sj->rel_ref("test");
}

// Dead space is 100 minus the efficiency. At 80 per cent dead the period shrinks to two thirds
// (43200000 to 28800000) and 4000000, which would become 2666666, is raised to 3600000. At 24 per
// cent it grows by half (to 64800000), and 1500000000 stops at the largest int instead of reaching
// 2250000000. At 30 or 51 per cent it stays. Compression needs both more dead space than the
// threshold and a size above 20000.
TEST(JobQueueTimerTest, CompressionAndPeriodFollowTheDeadSpace) {
    // Twelve hours in milliseconds.
    constexpr int kHalfDay = 43200000;
    struct Case {
        int efficiency;
        long long size;
        int period;
        bool compress;
        int next;
    } cases[] = {
        {50, 100000, kHalfDay, false, kHalfDay},      // 50 per cent dead: not above the threshold
        {40, 20000, kHalfDay, false, kHalfDay},       // a small file is left alone
        {49, 20001, kHalfDay, true, kHalfDay},        // compressed, period kept
        {20, 100000, kHalfDay, true, 28800000},       // 80 per cent dead: 8 hours
        {20, 100000, 4000000, true, 3600000},         // never below an hour
        {76, 100000, kHalfDay, false, 64800000},      // 24 per cent dead: 18 hours
        {70, 100000, kHalfDay, false, kHalfDay},      // between: unchanged
        {90, 100000, 1500000000, false, 2147483647},  // saturates
    };
    for (const Case& c : cases) {
        // Starts as false for each case, so a true result must have been set by this call.
        bool compress = false;
        EXPECT_EQ(JobQueueTimer::nextPeriod(50, c.efficiency, c.size, c.period, compress), c.next) << c.efficiency;
        EXPECT_EQ(compress, c.compress) << c.efficiency;
    }
    // The constructor keeps the threshold between 10 and 90: 5 is raised, 95 lowered and 50 taken
    // as given.
    EXPECT_EQ(JobQueueTimer(5, nullptr).threshold(), 10);
    EXPECT_EQ(JobQueueTimer(95, nullptr).threshold(), 90);
    EXPECT_EQ(JobQueueTimer(50, nullptr).threshold(), 50);
}

}  // namespace
