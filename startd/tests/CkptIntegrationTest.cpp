// Checkpoints through the real Waveq_startd (StepFixture.h): a peer plays
// the step's schedule daemon, which orders checkpoints (CkptOrder 94) and
// hears the updates; the test starter plays the starter, which takes the
// order and reports its checkpoint (CkptUpdate 93) as the file
// teststarter.ckpt says.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StepFixture.h"
#include "records/CkptParms.h"
#include "trans/BodiesUserCommand.h"

namespace {

using namespace startd_test;

struct Order {
    std::string step;
    int type = CkptParms::CKPT_AND_CONTINUE;
    long long hard = -1;
    long long soft = -1;
    int privileged = 0;
};

// The order record as a schedule daemon sends it (UserCommandBody 94).
std::string ckpt_order_hex(const Order& o) {
    auto* p = new CkptParms(94);
    p->get_ref("CkptTest");
    p->stepId = o.step.c_str();
    p->type = o.type;
    p->ckptTimeLimit.set(o.hard, o.soft);
    p->privileged = o.privileged;
    p->text = "alice";
    p->replyHost = kSchedd;
    p->replyPort = 40001;
    wq::UserCommandBody body(94);
    body.parms = p;
    const std::string out = body_hex(body, 0x24000000u | 94u);
    body.parms = nullptr;
    p->rel_ref("CkptTest");
    return out;
}

// What the schedule daemon's side reads: status reports (63), the usage
// at the end (60), each answered 1, and checkpoint updates (93), which
// have no answer.
std::string schedd_script(const std::vector<int>& codes, int port) {
    std::string script = "listen " + std::string(kScheddAddr) + " " + std::to_string(port) + "\n";
    for (int code : codes) {
        script += "expect-header " + std::to_string(code) + "\n";
        if (code == 93) {
            script += "read-body 93\n";
            continue;
        }
        script += "read string\n";
        if (code == 63) script += "read int\n";
        script += "read-record\nreply int 1\nreply end\n";
    }
    return script;
}

// The events of the updates the schedule daemon's side read, in order.
std::vector<int> update_events(const std::string& out) {
    std::vector<int> events;
    for (size_t at = out.find("44002 = "); at != std::string::npos; at = out.find("44002 = ", at + 1))
        events.push_back(std::stoi(out.substr(at + 8)));
    return events;
}

struct CkptFixture : StepFixture {
    // As StepFixture::start, with the class "small" limiting checkpoints
    // to 10 minutes (soft 5).
    void startCkpt(const std::string& ckpt, const Settings& extra = {}) {
        Settings all = kExactReports;
        all.push_back({"STARTD_DEBUG", "D_STARTD D_CKPT"});
        all.insert(all.end(), extra.begin(), extra.end());
        ClusterSpec spec = cluster("0", all);
        spec.stanza("small", "class", {{"ckpt_time_limit", "10:00,5:00"}});
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        std::string why;
        ASSERT_TRUE(c->linkProgram("Waveq_starter", TEST_STARTER_PATH, &why)) << why;
        std::ofstream(comm() + "/teststarter.mode") << "run\n";
        std::ofstream(comm() + "/teststarter.ckpt") << ckpt << "\n";
        log = std::make_unique<LogWatch>(c->logPath(kNode, Daemon::Startd));
        d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        ASSERT_NE(d, nullptr);
    }
    Process* scheddSide(const std::vector<int>& codes) {
        return start_listening_peer(*c, schedd_script(codes, c->port(Port::ScheddStream)), "schedd");
    }
    // The order from `address` (the step's schedule daemon unless told);
    // `answered`: it must be answered 1.
    RunResult ckptOrder(const Order& o, bool answered = true, const char* machine = kSchedd,
                        const char* address = kScheddAddr) {
        return c->runPeer(machine, "connect " + std::string(kNodeAddress) + " " +
                                       std::to_string(c->port(Port::StartdStream)) + " from=" + address +
                                       "\nsend 94 kinds=2,4\nbytes-hex " + ckpt_order_hex(o) + "\nend\n" +
                                       (answered ? "expect-body Ack value=1\n" : "") + "eot\n");
    }
    void running(int number, const std::string& jobClass = "No_Class", long long ckptHard = -1, long long ckptSoft = -1,
                 long long wallHard = -1) {
        StartOrder o;
        o.number = number;
        o.wallHard = wallHard;
        o.jobClass = jobClass;
        o.ckptHard = ckptHard;
        o.ckptSoft = ckptSoft;
        orderOf(o);
        ASSERT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 4 answered 1") >= 1; }, Ms(20000),
                               "the step running", d));
    }
    void finish() { std::ofstream(comm() + "/teststarter.finish") << "\n"; }
};

// The road of a good checkpoint: the order reaches the starter with the
// step's limits, the starter's request is granted, its start and end are
// timed, recorded and passed on to the schedule daemon in that order.
TEST_F(CkptFixture, AnOrderedCheckpointIsCarriedOutTimedRecordedAndReported) {
    startCkpt("end");
    Process* schedd = scheddSide({63, 63, 93, 93, 60, 63});
    ASSERT_NE(schedd, nullptr);
    running(41, "No_Class", 600, 300, 3600);
    RunResult r = ckptOrder({"node2.41.0", CkptParms::CKPT_AND_CONTINUE});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("order 94 type 1 step node2.41.0 command 94 hard 600 soft 300"));
    EXPECT_TRUE(starterSays("ckpt request answered 1"));
    EXPECT_TRUE(starterSays("ckpt start sent"));
    EXPECT_TRUE(starterSays("ckpt end sent"));
    EXPECT_TRUE(log->waitForAll(
        {"node2.41.0 Sending response (1) for checkpoint request.",
         "node2.41.0 Timer for hard checkpoint time limit started, hard limit = 600.",
         "node2.41.0 Timer for soft checkpoint time limit started, soft limit = 300.",
         "Step node2.41.0 removed from ckpt hard limit queue.", "Step node2.41.0 removed from ckpt soft limit queue.",
         "The accounting event checkpoint_start of step node2.41.0 is recorded.",
         "The accounting event checkpoint_end of step node2.41.0 is recorded.",
         "node2.41.0 Checkpoint end sent to the schedd."},
        Ms(20000), d));
    finish();
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_EQ(update_events(out), (std::vector<int>{1, 3})) << out;
    // The start carries the wall clock left on the hour's limit.
    const size_t left = out.find("44011 = ");
    ASSERT_NE(left, std::string::npos) << out;
    const int seconds = std::stoi(out.substr(left + 8));
    EXPECT_GT(seconds, 3000) << out;
    EXPECT_LE(seconds, 3600) << out;
    EXPECT_NE(out.find("string \"node2.41.0\""), std::string::npos) << out;
}

// What is refused, each told to the schedule daemon as a start failure
// with its reason, except the orders nobody waits for: another machine's
// order, and an abort of a step that does not checkpoint.
TEST_F(CkptFixture, RefusedOrdersAreToldToTheScheddAsStartFailures) {
    startCkpt("hold");
    Process* schedd = scheddSide({63, 63, 93, 93, 93, 93, 60, 63});
    ASSERT_NE(schedd, nullptr);
    running(42);
    // Not the step's schedule daemon: no answer, nothing done.
    RunResult r = ckptOrder({"node2.42.0"}, false, "cm1", "127.0.0.2");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("CkptOrder: The order for step node2.42.0 from cm1 is refused: not the step's schedd.",
                             Ms(20000), d));
    // A step that is not here is not running.
    r = ckptOrder({"node2.97.0"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("node2.97.0 Checkpoint start failure sent to the schedd.", Ms(20000), d));
    // An abort while nothing is checkpointed is only logged.
    r = ckptOrder({"node2.42.0", CkptParms::ABORT});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor(
        "node2.42.0 Request to abort checkpoint operation is ignored, job step is not currently checkpointing.",
        Ms(20000), d));
    r = ckptOrder({"node2.42.0"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("node2.42.0 Checkpoint start sent to the schedd.", Ms(20000), d));
    // A second order while the checkpoint runs.
    r = ckptOrder({"node2.42.0"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("node2.42.0 Checkpoint start failure sent to the schedd.", Ms(20000), d));
    std::ofstream(comm() + "/teststarter.ckptend") << "\n";
    EXPECT_TRUE(log->waitFor("node2.42.0 Checkpoint end sent to the schedd.", Ms(20000), d));
    finish();
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_EQ(update_events(out), (std::vector<int>{4, 1, 4, 3})) << out;
    EXPECT_NE(out.find("Request to checkpoint job step node2.97.0 is ignored because the job step is not running, "
                       "current state = <unknown>."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Request to checkpoint job step node2.42.0 is ignored, a checkpoint is pending or already in "
                       "progress."),
              std::string::npos)
        << out;
    // The starter was given one order.
    EXPECT_EQ(count_of(starterLog(), "order 94 "), 1u);
}

// The starter's start failure and failed end go on to the schedule daemon;
// after either the step can be checkpointed again.
TEST_F(CkptFixture, AStartFailureAndAFailedEndReachTheScheddAndTheStepMayBeAskedAgain) {
    startCkpt("startfail");
    Process* schedd = scheddSide({63, 63, 93, 93, 93, 60, 63});
    ASSERT_NE(schedd, nullptr);
    running(45);
    RunResult r = ckptOrder({"node2.45.0"});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("node2.45.0 Checkpoint start failure sent to the schedd.", Ms(20000), d));
    std::ofstream(comm() + "/teststarter.ckpt") << "fail\n";
    r = ckptOrder({"node2.45.0"});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("node2.45.0 Checkpoint failed sent to the schedd.", Ms(20000), d));
    finish();
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_EQ(update_events(out), (std::vector<int>{4, 1, 2})) << out;
    EXPECT_NE(out.find("the test starter cannot checkpoint"), std::string::npos) << out;
    EXPECT_NE(out.find("the test checkpoint failed"), std::string::npos) << out;
}

// An order's time limits replace the step's where it may set them: an
// administrator's (privileged) any it gives (above 0), another's only
// within the class (small: 10 minutes, soft 5).
TEST_F(CkptFixture, AnOrdersTimeLimitsAreBoundByTheClassUnlessItIsPrivileged) {
    startCkpt("end");
    running(43, "small", 120, 60);
    struct Case {
        Order order;
        const char* limits;  // as the starter is given them
    } cases[] = {
        {{"node2.43.0", 1, 500, 400, 0}, "hard 500 soft 60"}, {{"node2.43.0", 1, 700, 200, 0}, "hard 120 soft 200"},
        {{"node2.43.0", 1, 0, 900, 1}, "hard 120 soft 900"},  {{"node2.43.0", 1, 9000, -1, 1}, "hard 9000 soft 60"},
        {{"node2.43.0", 1, -5, 0, 0}, "hard 120 soft 60"},
    };
    int n = 0;
    for (const Case& k : cases) {
        RunResult r = ckptOrder(k.order);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        ++n;
        EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "ckpt end sent") == static_cast<size_t>(n); },
                               Ms(20000), "the checkpoint's end", d));
        EXPECT_NE(starterLog().find("order 94 type 1 step node2.43.0 command 94 " + std::string(k.limits)),
                  std::string::npos)
            << k.limits << "\n"
            << starterLog();
        // The end has reloaded the step's own limit before the next order.
        // The starter's start and end reach the daemon on connections of
        // their own and may be taken in either order (a start after its end
        // is ignored), so the end's own record is what shows it applied.
        EXPECT_TRUE(c->waitFor(
            [&] {
                return count_of(file_text(c->logPath(kNode, Daemon::Startd)),
                                "The accounting event checkpoint_end of step node2.43.0 is recorded.") ==
                       static_cast<size_t>(n);
            },
            Ms(20000), "the end applied", d));
    }
}

// A checkpoint that outlasts its limits: the soft one and then the hard
// one are told to the starter (JobLimit kinds 5 and 4), once each.
TEST_F(CkptFixture, ACheckpointOverItsTimeLimitsIsToldToTheStarter) {
    startCkpt("hold");
    running(44, "No_Class", 3, 1);
    RunResult r = ckptOrder({"node2.44.0"});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("ckpt start sent"));
    EXPECT_TRUE(starterSays("order 78 limit 5"));
    EXPECT_TRUE(starterSays("order 78 limit 4"));
    const std::string text = starterLog();
    EXPECT_LT(text.find("order 78 limit 5"), text.find("order 78 limit 4")) << text;
    EXPECT_TRUE(log->waitForAll({"Step node2.44.0: the starter's children exceeded the soft CHECKPOINT TIME limit of 1 "
                                 "seconds.",
                                 "Step node2.44.0: the starter's children exceeded the hard CHECKPOINT TIME limit of 3 "
                                 "seconds."},
                                Ms(20000), d));
    std::ofstream(comm() + "/teststarter.ckptend") << "\n";
    EXPECT_TRUE(starterSays("ckpt end sent"));
    EXPECT_EQ(count_of(starterLog(), "order 78 limit 4"), 1u);
    EXPECT_EQ(count_of(starterLog(), "order 78 limit 5"), 1u);
}

// While a checkpoint runs, each status report to the schedule daemon is
// followed by its start once more (a schedule daemon that lost it hears
// it); once it has ended, a report goes alone.
TEST_F(CkptFixture, AStatusReportIsFollowedByTheRunningCheckpointsStart) {
    startCkpt("hold");
    Process* schedd = scheddSide({63, 63, 93, 63, 93, 93, 63, 60, 63});
    ASSERT_NE(schedd, nullptr);
    running(48);
    auto verify = [&] {
        return c->runPeer(kSchedd, "connect " + std::string(kNodeAddress) + " " +
                                       std::to_string(c->port(Port::StartdStream)) + " from=" + kScheddAddr +
                                       "\nsend VerifyJob kinds=2,4 step=node2.48.0 dispatch_time=1700000148\n"
                                       "expect-body Ack value=1\neot\n");
    };
    auto sent = [&](const std::string& what, size_t n) {
        return c->waitFor([&] { return count_of(file_text(c->logPath(kNode, Daemon::Startd)), what) == n; }, Ms(20000),
                          what, d);
    };
    RunResult r = ckptOrder({"node2.48.0"});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(sent("node2.48.0 Checkpoint start sent to the schedd.", 1));
    r = verify();
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(sent("node2.48.0 Checkpoint start sent to the schedd.", 2));
    std::ofstream(comm() + "/teststarter.ckptend") << "\n";
    EXPECT_TRUE(sent("node2.48.0 Checkpoint end sent to the schedd.", 1));
    r = verify();
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(sent("QUEUED_STATUS: Step node2.48.0 queueing status to schedd", 4));
    finish();
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_EQ(update_events(out), (std::vector<int>{1, 1, 3})) << out;
}

// A starter speaks only of its own step: an update about another step that
// runs here is ignored, one about a step that is not here is dropped.
TEST_F(CkptFixture, AStartersUpdateAboutAnotherStepIsIgnored) {
    startCkpt("forge node2.47.0");
    running(46);
    StartOrder o;
    o.number = 47;
    orderOf(o);
    ASSERT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 4 answered 1") >= 2; }, Ms(20000),
                           "both steps running", d));
    RunResult r = ckptOrder({"node2.46.0"});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitForMatch("CkptUpdate: Starter [0-9]+ does not run step node2.47.0; its start is ignored.",
                                  Ms(20000), d));
    std::ofstream(comm() + "/teststarter.ckpt") << "forge node2.96.0\n";
    r = ckptOrder({"node2.47.0"});
    // node2.46.0 still counts as checkpointing (its starter never reported).
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        log->waitFor("CkptUpdate: Step node2.96.0 is not in the starter table; its start is dropped.", Ms(20000), d));
    EXPECT_EQ(file_text(c->logPath(kNode, Daemon::Startd)).find("node2.47.0 Timer for hard checkpoint"),
              std::string::npos);
}

}  // namespace
